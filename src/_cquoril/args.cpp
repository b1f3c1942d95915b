/*
 * Sorts the arguments of fastcall-with-keywords callables into one slot per parameter, and
 * converts Python values to C values. parse_args is the core: it first checks the thread's C
 * stack, then places positional values, matches keyword names against the names params_init
 * interned, and finally checks required parameters. flatten_args and parse_tuple_dict turn a
 * tuple-and-dict call into the same vectorcall layout. Converters return 0, or -1 with an
 * exception set, and choose between the interpreter's own overflow message and their own by
 * magnitude. The stack floor is worked out once per thread, on its first check.
 */
#include "_cquoril/args.h"
#include "_cquoril/ft.h"

#include <pthread.h>

#include <cstring>

namespace {

// Room kept below the check for what runs before the next one: a hook's
// frames, the interpreter's own calls, raising and unwinding.
constexpr uintptr_t STACK_RESERVE = 64 * 1024;

// The low end of the thread's own stack; 0 when unknown.
thread_local uintptr_t stack_low [[gnu::tls_model("initial-exec")]] = 0;

// The floor is the stack's low end plus the reserve, e.g. low 0x7f0000000000 gives 0x7f0000010000.
// It stays 1 when the bounds are unknown or the stack is no larger than the reserve, so no frame
// address falls below it. stack_low is set only when the bounds are found; otherwise it stays 0
// and the switched-stack test never fires.
uintptr_t find_stack_floor() {
  uintptr_t floor = 1;  // unknown bounds: never refuse
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* low;
    size_t size;
    if (pthread_attr_getstack(&attr, &low, &size) == 0 && size > STACK_RESERVE) {
      stack_low = reinterpret_cast<uintptr_t>(low);
      floor = stack_low + STACK_RESERVE;
    }
    pthread_attr_destroy(&attr);
  }
  return floor;
}

}  // namespace

// The lowest address this thread's calls may reach, plus the reserve; the
// highest address until first asked. A fact about the thread, found once.
thread_local uintptr_t stack_floor [[gnu::tls_model("initial-exec")]] = UINTPTR_MAX;

// Reached when the frame is at or below stack_floor. On a thread's first call the floor is still
// UINTPTR_MAX, so every address lands here; the real floor is computed and the check is tried
// again.
int check_stack_room_slow() {
  if (stack_floor == UINTPTR_MAX) {
    stack_floor = find_stack_floor();
    // If even the first check finds too little room, control falls through to the switched-stack
    // test and the error.
    if (check_stack_room() == 0) return 0;
  }
  // Below the thread's own stack: running on one switched to by a coroutine
  // library, whose bounds are unknown here.
  if (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < stack_low) return 0;
  PyErr_SetString(PyExc_RecursionError,
                  "maximum recursion depth exceeded: too little C stack left for a nested call");
  return -1;
}

// Entries that are already interned are skipped, so a list shared by both classes (the pickling
// hooks) can be passed more than once. After a failure, earlier entries stay interned and a later
// call resumes at the null one.
int params_init(ParamList* pl) {
  for (int i = 0; i < pl->nparams; i++) {
    if (pl->interned[i]) continue;
    pl->interned[i] = PyUnicode_InternFromString(pl->names[i]);
    if (!pl->interned[i]) return -1;
  }
  return 0;
}

int params_init(std::initializer_list<ParamList*> lists) {
  for (ParamList* pl : lists)
    if (params_init(pl) < 0) return -1;
  return 0;
}

// "%.1s" adds the plural: expected 2, given 3, how "at most" gives "f() takes at most 2 positional
// arguments (3 given)".
static void raise_count(const ParamList* pl, const char* how, Py_ssize_t expected,
                        Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               pl->fname, how, expected, expected == 1 ? "" : "s", given);
}

// Returns the index, -1 for no match, or -2 on a comparison error. The identity pass catches
// interned keyword names cheaply. The content pass handles the rest; PyUnicode_Compare returns -1
// for both "less" and an error, hence the PyErr_Occurred test.
static int find_param(const ParamList* pl, PyObject* key) {
  for (int i = 0; i < pl->nparams; i++)
    if (pl->interned[i] == key) return i;
  for (int i = 0; i < pl->nparams; i++) {
    int eq = PyUnicode_Compare(key, pl->interned[i]);
    if (eq == 0) return i;
    if (eq == -1 && PyErr_Occurred()) return -2;
  }
  return -1;
}

int parse_args(const ParamList* pl, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** slots) {
  // Comes before any work, so every entry point refuses deep recursion through its argument
  // parsing.
  if (check_stack_room() < 0) return -1;
  if (nargs > pl->npos) {
    raise_count(pl, pl->npos == pl->nreq ? "exactly" : "at most", pl->npos, nargs);
    return -1;
  }
  // Unfilled slots start null, which lets the keyword pass spot duplicates and the required pass
  // spot gaps.
  for (int i = 0; i < pl->nparams; i++) slots[i] = i < nargs ? args[i] : nullptr;
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; k++) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", pl->fname);
      return -1;
    }
    int i = find_param(pl, key);
    if (i == -2) return -1;
    if (i == -1) {
      if (pl->ignore_unknown) continue;
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", pl->fname, key);
      return -1;
    }
    if (slots[i]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", pl->fname,
                   key);
      return -1;
    }
    // Keyword values follow the positional ones, so name k's value is args[nargs + k].
    slots[i] = args[nargs + k];
  }
  // The first empty required slot reports i as "given". With nreq 2, slot 0 filled and slot 1
  // empty, the message reads "takes exactly 2 positional arguments (1 given)".
  for (int i = 0; i < pl->nreq; i++) {
    if (!slots[i]) {
      raise_count(pl, "exactly", pl->nreq, i);
      return -1;
    }
  }
  return 0;
}

// Without keywords, the args tuple itself serves as storage and kwnames stays null. With keywords,
// new tuples of values and names hold their own references, so the values outlive any change to
// the dict while parsing.
int flatten_args(PyObject* args, PyObject* kwargs, FlatArgs* out) {
  Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  out->nargs = nargs;
  if (!kwargs || !PyDict_GET_SIZE(kwargs)) {
    out->storage = Ref::borrow(args);
    return 0;
  }
  CriticalSection locked(kwargs);
  // The size is read again under the lock, because another thread may have changed the dict since
  // the emptiness test. The tuples are sized to the same count that PyDict_Next then walks.
  Py_ssize_t nkw = PyDict_GET_SIZE(kwargs);
  Ref values(PyTuple_New(nargs + nkw));
  Ref names(PyTuple_New(nkw));
  if (!values || !names) return -1;
  for (Py_ssize_t i = 0; i < nargs; i++)
    PyTuple_SET_ITEM(values.get(), i, Py_NewRef(PyTuple_GET_ITEM(args, i)));
  Py_ssize_t pos = 0, k = 0;
  PyObject *key, *value;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    PyTuple_SET_ITEM(names.get(), k, Py_NewRef(key));
    PyTuple_SET_ITEM(values.get(), nargs + k, Py_NewRef(value));
    k++;
  }
  out->storage = std::move(values);
  out->kwnames = std::move(names);
  return 0;
}

int parse_tuple_dict(const ParamList* pl, PyObject* args, PyObject* kwargs, FlatArgs* keep,
                     PyObject** slots) {
  if (flatten_args(args, kwargs, keep) < 0) return -1;
  // The slots borrow from keep's storage, so keep must outlive their use.
  return parse_args(pl, keep->array(), keep->nargs, keep->kwnames.get(), slots);
}

int convert_bool(PyObject* obj, bool* out) {
  if (obj == Py_True) {
    *out = true;
    return 0;
  }
  if (obj == Py_False || obj == Py_None) {
    *out = false;
    return 0;
  }
  // Any other object goes through its truth test, which may run __bool__ or __len__ and fail.
  int truth = PyObject_IsTrue(obj);
  if (truth < 0) return -1;
  *out = truth != 0;
  return 0;
}

// An int object for obj: obj itself when it is an int, else what __int__ gives.
static Ref int_value(PyObject* obj) {
  // An int subclass is used as it is; nb_int is consulted only for non-ints.
  if (PyLong_Check(obj)) return Ref::borrow(obj);
  PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
  if (!nb || !nb->nb_int) {
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    return Ref();
  }
  Ref result(nb->nb_int(obj));
  if (!result || PyLong_CheckExact(result.get())) return result;
  if (!PyLong_Check(result.get())) {
    PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                 Py_TYPE(result.get())->tp_name);
    return Ref();
  }
  // A strict int subclass from __int__ is accepted with a DeprecationWarning, which fails the call
  // if warning filters turn it into an error.
  if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                       "__int__ returned non-int (type %.200s).  The ability to return an "
                       "instance of a strict subclass of int is deprecated, and may be "
                       "removed in a future version of Python.",
                       Py_TYPE(result.get())->tp_name) < 0)
    return Ref();
  return result;
}

// From this magnitude on, an int too large for a C int gets the interpreter's
// own message; below it, the converter's "value too large".
constexpr long long INTERPRETER_OVERFLOW_FROM = 1LL << 60;

// The interpreter's own error for an int that overflows a C int.
static int raise_c_int_overflow(PyObject* value) {
  // The conversion runs only for the exception it raises. If none is set, one with the same text
  // is raised, so the result is always -1 with an error.
  int ignored = PyLong_AsInt(value);
  (void)ignored;
  if (!PyErr_Occurred())
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
  return -1;
}

// An int in [lo, hi]. Beyond [own_lo, own_hi] the error is the interpreter's
// own, between the two ranges the converter's, naming `ctype`.
static int convert_bounded(PyObject* obj, long long own_lo, long long own_hi, long long lo,
                           long long hi, const char* ctype, long long* out) {
  Ref value = int_value(obj);
  if (!value) return -1;
  int overflow = 0;
  // overflow is nonzero only beyond long long, which always lies outside the own range.
  long long v = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return -1;
  if (overflow || v < own_lo || v > own_hi) return raise_c_int_overflow(value.get());
  if (v < lo || v > hi) {
    PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", ctype);
    return -1;
  }
  *out = v;
  return 0;
}

int convert_int(PyObject* obj, int* out) {
  long long v;
  // 2**40 lies inside ±(2**60-1) but above INT32_MAX, so it gets "value too large to convert to
  // int"; 2**61 gets the interpreter's message.
  if (convert_bounded(obj, -INTERPRETER_OVERFLOW_FROM + 1, INTERPRETER_OVERFLOW_FROM - 1, INT32_MIN,
                      INT32_MAX, "int", &v) < 0)
    return -1;
  *out = static_cast<int>(v);
  return 0;
}

int convert_char(PyObject* obj, int8_t* out) {
  long long v;
  // 200 lies within INT32 but above INT8_MAX, so it gets "value too large to convert to char";
  // 2**40 gets the interpreter's message.
  if (convert_bounded(obj, INT32_MIN, INT32_MAX, INT8_MIN, INT8_MAX, "char", &v) < 0) return -1;
  *out = static_cast<int8_t>(v);
  return 0;
}

int convert_long(PyObject* obj, long long* out) {
  Ref value = int_value(obj);
  if (!value) return -1;
  long long v = PyLong_AsLongLong(value.get());
  if (v == -1 && PyErr_Occurred()) return -1;
  *out = v;
  return 0;
}

int convert_unsigned(PyObject* obj, const char* ctype, unsigned long long* out) {
  Ref value = int_value(obj);
  if (!value) return -1;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return -1;
  // overflow < 0 means below LLONG_MIN; both that and a negative value that fits raise an error
  // naming ctype.
  if (overflow < 0 || (!overflow && v < 0)) {
    PyErr_Format(PyExc_OverflowError, "can't convert negative value to %.200s", ctype);
    return -1;
  }
  if (!overflow) {
    *out = static_cast<unsigned long long>(v);
    return 0;
  }
  // Only values above LLONG_MAX reach here. 2**63 converts to 9223372036854775808, while anything
  // past 2**64-1 raises OverflowError.
  unsigned long long u = PyLong_AsUnsignedLongLong(value.get());
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return -1;
  *out = u;
  return 0;
}

int convert_ssize(PyObject* obj, Py_ssize_t* out) {
  // Uses __index__ and raises OverflowError when the value is outside Py_ssize_t.
  Py_ssize_t v = PyNumber_AsSsize_t(obj, PyExc_OverflowError);
  if (v == -1 && PyErr_Occurred()) return -1;
  *out = v;
  return 0;
}

int convert_byte_string(PyObject* obj, const char** data, Py_ssize_t* len) {
  if (PyUnicode_Check(obj)) {
    // A non-ASCII str is encoded only so that the interpreter raises its UnicodeEncodeError.
    if (!PyUnicode_IS_ASCII(obj)) {
      Ref failed(PyUnicode_AsASCIIString(obj));
      if (!failed) return -1;
    }
    *data = PyUnicode_AsUTF8AndSize(obj, len);
    return *data ? 0 : -1;
  }
  if (PyByteArray_Check(obj)) {
    *data = PyByteArray_AS_STRING(obj);
    *len = PyByteArray_GET_SIZE(obj);
    return 0;
  }
  char* p = nullptr;
  // Any type other than str, bytearray and bytes fails here with the interpreter's TypeError.
  if (PyBytes_AsStringAndSize(obj, &p, len) < 0) return -1;
  *data = p;
  return 0;
}

int convert_text_option(PyObject* obj, Ref* owner, const char** text) {
  Ref held = Ref::borrow(obj);
  if (PyByteArray_Check(obj)) {
    // A bytearray can be resized or released while the text is still in use.
    held = Ref(PyBytes_FromStringAndSize(PyByteArray_AS_STRING(obj), PyByteArray_GET_SIZE(obj)));
    if (!held) return -1;
  }
  Py_ssize_t len;
  if (convert_byte_string(held.get(), text, &len) < 0) return -1;
  *owner = std::move(held);
  return 0;
}

PyObject* call_type_generic(PyObject* type, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  Ref tuple(PyTuple_New(nargs));
  if (!tuple) return nullptr;
  for (Py_ssize_t i = 0; i < nargs; i++) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
  Ref kwargs;
  if (kwnames && PyTuple_GET_SIZE(kwnames)) {
    kwargs = Ref(PyDict_New());
    if (!kwargs) return nullptr;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); k++)
      if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0)
        return nullptr;
  }
  // Builds the positional tuple and the keyword dict again, so that type's own call runs tp_new
  // and then tp_init as a normal class call would.
  return PyType_Type.tp_call(type, tuple.get(), kwargs.get());
}

PyObject* refuse_pickling(const ParamList* pl, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, const char* message) {
  PyObject* slots[MAX_PARAMS];
  // Bad arguments get the usual TypeError first; the parsed slots are then discarded.
  if (parse_args(pl, args, nargs, kwnames, slots) < 0) return nullptr;
  PyErr_SetString(PyExc_TypeError, message);
  return nullptr;
}
