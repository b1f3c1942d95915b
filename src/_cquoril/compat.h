// CPython's private names, each used only under the version that proves it; the public
// API everywhere else.
#pragma once
#include "ref.h"

// Nothing newer than 3.13 is assumed to keep a private name.
#define QUORIL_CPYTHON_313 (PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000)

inline PyObject* dict_new_presized(Py_ssize_t n) {
#if QUORIL_CPYTHON_313
  return _PyDict_NewPresized(n);
#else
  (void)n;
  return PyDict_New();
#endif
}

// The int layout of 3.13, which 3.14 kept (checked against its headers); a version not yet
// released may still change it.
#define QUORIL_LONG_LAYOUT_313 (PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030F0000)

// An exact int that is not compact, as int64 without calling out: 1 with *value set; 0,
// with no error, for one this leaves to the caller; -1 with an error set. Two 30-bit
// digits, every int below 2**60, are read straight from the object, which saves a call per
// element of a large-int array (3.14 packed 40-bit ints at two thirds of a peer's speed
// through the call); elsewhere PyLong_AsLongLongAndOverflow, which costs a fifth of
// PyLong_AsNativeBytes.
inline int long_as_int64_uncompact(PyObject* obj, int64_t* value) {
#if QUORIL_LONG_LAYOUT_313
  static_assert(PyLong_SHIFT == 30 && _PyLong_NON_SIZE_BITS == 3 && _PyLong_SIGN_MASK == 3);
  auto* number = reinterpret_cast<PyLongObject*>(obj);
  uintptr_t tag = number->long_value.lv_tag;
  if ((tag >> _PyLong_NON_SIZE_BITS) != 2) return 0;
  const digit* d = number->long_value.ob_digit;
  auto magnitude = static_cast<int64_t>(d[0] | (static_cast<uint64_t>(d[1]) << 30));
  *value = (tag & _PyLong_SIGN_MASK) == 2 ? -magnitude : magnitude;
  return 1;
#else
  int overflow;
  long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (overflow) return 0;
  if (v == -1 && PyErr_Occurred()) return -1;
  *value = v;
  return 1;
#endif
}
