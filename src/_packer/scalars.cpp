// The encoder's scalar types beyond the plain ones: ints past 64 bits and int
// and float subclasses, strs through a codec, binary data, extension types,
// timestamps and datetimes.
#include "_cquoril/dt.h"
#include "_cquoril/ft.h"
#include "_packer/encoder.h"

namespace {

// An OverflowError while converting an int: route the int to `default`, or
// replace the error by ours with the original as its context.
int int_overflow(bool default_allowed) {
  if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return -1;
  if (default_allowed) {
    PyErr_Clear();
    return NOT_HANDLED;
  }
  PyObject* caught = PyErr_GetRaisedException();
  PyErr_SetString(PyExc_OverflowError, "Integer value out of range");
  PyObject* raised = PyErr_GetRaisedException();
  PyException_SetContext(raised, caught);
  PyErr_SetRaisedException(raised);
  return -1;
}

// Out of line, so that the common path needs no frame for a Ref.
[[gnu::noinline]] int pack_str_with_errors(const MayRunPython& py, PyObject* obj) {
  Ref encoded(PyUnicode_AsEncodedString(obj, nullptr, py.options().errors));
  if (!encoded) return -1;
  size_t n = PyBytes_GET_SIZE(encoded.get());
  if (n > SIZE_LIMIT) return raise_too_large("unicode string is too large");
  if (write_str_header(py.buf(), n) < 0) return -1;
  return buffer_append(py.buf(), PyBytes_AS_STRING(encoded.get()), n);
}

}  // namespace

int raise_too_large(const char* message) {
  PyErr_SetString(PyExc_ValueError, message);
  return -1;
}

int pack_int(const MayRunPython& py, PyObject* obj, bool default_allowed) {
  pack_buffer* b = py.buf();
  int positive;
  if (PyLong_CheckExact(obj)) {  // past write_exact_int's reach
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (!overflow) {
      if (v == -1 && PyErr_Occurred()) return -1;
      return write_int64(b, v);
    }
    positive = overflow > 0;
  } else {
    Ref zero(PyLong_FromLong(0));
    Ref gt(PyObject_RichCompare(obj, zero.get(), Py_GT));
    if (!gt) return int_overflow(default_allowed);
    positive = PyObject_IsTrue(gt.get());
    if (positive < 0) return int_overflow(default_allowed);
  }
  if (positive) {
    unsigned long long u = PyLong_AsUnsignedLongLong(obj);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred())
      return int_overflow(default_allowed);
    return write_uint64(b, u);
  }
  long long v = PyLong_AsLongLong(obj);
  if (v == -1 && PyErr_Occurred()) return int_overflow(default_allowed);
  return write_int64(b, v);
}

// A float subclass: an exact float is written by its kind.
int pack_float(const MayRunPython& py, PyObject* obj) {
  double x = PyFloat_AsDouble(obj);
  if (x == -1.0 && PyErr_Occurred()) return -1;
  return write_double(py.call()->plain, x);
}

int pack_bin(pack_buffer* b, PyObject* obj, const char* data, size_t n) {
  if (n > SIZE_LIMIT) {
    PyErr_Format(PyExc_ValueError, "%.200s object is too large", Py_TYPE(obj)->tp_name);
    return -1;
  }
  if (write_bin_header(b, n) < 0) return -1;
  return buffer_append(b, data, n);
}

int write_cached_str(const PlainWriter& w, PyObject* obj) {
  // A compact ASCII str keeps no UTF-8 pointer: its data is its UTF-8 form.
  if (w.has_errors || !PyUnicode_IS_COMPACT(obj) || PyUnicode_IS_ASCII(obj)) return NOT_HANDLED;
  Py_ssize_t n;
  const char* data = cached_utf8(obj, &n);
  if (!data) return NOT_HANDLED;
  if (static_cast<size_t>(n) > SIZE_LIMIT) return raise_too_large("unicode string is too large");
  return write_str(w.buf, data, static_cast<size_t>(n));
}

[[gnu::noinline]] int pack_str_general(EncodeCall* c, PyObject* obj) {
  if (c->plain.has_errors) return pack_str_with_errors(enter_python(c), obj);
  Py_ssize_t n;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &n);
  if (!data) return -1;
  if (static_cast<size_t>(n) > SIZE_LIMIT) return raise_too_large("unicode string is too large");
  return write_str(c->plain.buf, data, n);
}

int pack_ext(const MayRunPython& py, PyObject* obj) {
  Ref data(PyObject_GetAttr(obj, module_globals.str_data));
  if (!data) return -1;
  const char* bytes;
  Py_ssize_t n;
  if (convert_byte_string(data.get(), &bytes, &n) < 0) return -1;
  Py_ssize_t declared = PyObject_Size(data.get());
  if (declared < 0) return -1;
  if (static_cast<size_t>(declared) > SIZE_LIMIT) return raise_too_large("EXT data is too large");
  Ref code_obj(PyObject_GetAttr(obj, module_globals.str_code));
  if (!code_obj) return -1;
  long long code;
  if (convert_long(code_obj.get(), &code) < 0) return -1;
  return write_ext_item(py.buf(), static_cast<int8_t>(code & 0xff), data.get());
}

int pack_timestamp(const MayRunPython& py, PyObject* obj) {
  Ref seconds_obj(PyObject_GetAttr(obj, module_globals.str_seconds));
  if (!seconds_obj) return -1;
  long long seconds;
  if (convert_long(seconds_obj.get(), &seconds) < 0) return -1;
  Ref nanos_obj(PyObject_GetAttr(obj, module_globals.str_nanoseconds));
  if (!nanos_obj) return -1;
  unsigned long long nanoseconds;
  if (convert_unsigned(nanos_obj.get(), "unsigned long", &nanoseconds) < 0) return -1;
  return write_timestamp(py.buf(), seconds, static_cast<uint32_t>(nanoseconds));
}

int pack_memoryview(const MayRunPython& py, PyObject* obj) {
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) < 0) return -1;
  int rc;
  if (static_cast<size_t>(view.len) > SIZE_LIMIT) {
    PyBuffer_Release(&view);
    return raise_too_large("memoryview is too large");
  }
  rc = write_bin_header(py.buf(), view.len);
  if (rc == 0) rc = buffer_append(py.buf(), static_cast<const char*>(view.buf), view.len);
  PyBuffer_Release(&view);
  return rc;
}

int pack_datetime(const MayRunPython& py, PyObject* obj) {
  Ref delta(PyNumber_Subtract(obj, module_globals.epoch));
  if (!delta) return -1;
  if (Py_TYPE(delta.get()) != dt_api()->DeltaType) {
    PyErr_SetString(PyExc_ValueError, "failed to calculate delta");
    return -1;
  }
  int64_t seconds = static_cast<int64_t>(PyDateTime_DELTA_GET_DAYS(delta.get())) * SECONDS_PER_DAY +
                    PyDateTime_DELTA_GET_SECONDS(delta.get());
  uint32_t nanoseconds =
      PyDateTime_DELTA_GET_MICROSECONDS(delta.get()) * NANOSECONDS_PER_MICROSECOND;
  return write_timestamp(py.buf(), seconds, nanoseconds);
}

int write_ext_item(pack_buffer* b, int8_t code, PyObject* data) {
  // Taken after every conversion that may run code, so that the header gives
  // the length of the bytes that follow it, not what __len__ once said.
  const char* bytes;
  Py_ssize_t n;
  if (convert_byte_string(data, &bytes, &n) < 0) return -1;
  if (static_cast<size_t>(n) > SIZE_LIMIT) return raise_too_large("EXT data is too large");
  if (write_ext_header(b, code, static_cast<size_t>(n)) < 0) return -1;
  return buffer_append(b, bytes, n);
}
