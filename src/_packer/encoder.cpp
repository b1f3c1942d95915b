// The object encoder's dispatch: the fixed order of type tests for what the
// kind did not settle, `default`, and the entry points.
#include "_cquoril/dt.h"
#include "_packer/encoder.h"

namespace {

bool is_aware_datetime(const EncodeOptions& o, PyObject* obj) {
  return o.datetime && Py_TYPE(obj) == dt_api()->DateTimeType &&
         PyDateTime_DATE_GET_TZINFO(obj) != Py_None;
}

int unsupported(const EncodeOptions& o, PyObject* obj, bool default_allowed) {
  if (default_allowed) return NOT_HANDLED;
  if (o.datetime && Py_TYPE(obj) == dt_api()->DateTimeType) {
    PyErr_Format(PyExc_ValueError, "can not serialize '%.200s' object where tzinfo=None",
                 Py_TYPE(obj)->tp_name);
    return -1;
  }
  PyErr_Format(PyExc_TypeError, "can not serialize '%.200s' object", Py_TYPE(obj)->tp_name);
  return -1;
}

int pack_str(const MayRunPython& py, PyObject* obj) {
  const PlainWriter& w = py.call()->plain;
  return is_plain_str(w, obj) ? write_plain_str(w, obj) : pack_str_general(py.call(), obj);
}

// The type tests in their fixed order, for everything a value's kind did not
// settle; NOT_HANDLED, when `default_allowed`, for what they do not take.
int pack_by_kind(const MayRunPython& py, PyObject* obj, bool default_allowed, Allowance a) {
  const EncodeOptions& o = py.options();
  pack_buffer* b = py.buf();
  PyTypeObject* type = Py_TYPE(obj);
  bool strict = o.strict_types;
  if (obj == Py_None) return write_nil(b);
  if (obj == Py_True) return write_true(b);
  if (obj == Py_False) return write_false(b);
  if (strict ? type == &PyLong_Type : PyLong_Check(obj)) return pack_int(py, obj, default_allowed);
  if (strict ? type == &PyFloat_Type : PyFloat_Check(obj)) return pack_float(py, obj);
  if (strict ? type == &PyBytes_Type : PyBytes_Check(obj))
    return pack_bin(b, obj, PyBytes_AS_STRING(obj), PyBytes_GET_SIZE(obj));
  if (strict ? type == &PyByteArray_Type : PyByteArray_Check(obj))
    return pack_bin(b, obj, PyByteArray_AS_STRING(obj), PyByteArray_GET_SIZE(obj));
  if (strict ? type == &PyUnicode_Type : PyUnicode_Check(obj)) return pack_str(py, obj);
  if (strict ? type == &PyDict_Type : PyDict_Check(obj)) return pack_mapping(py, obj, a);
  int is_ext = strict ? reinterpret_cast<PyObject*>(type) == module_globals.ext_type
                      : PyObject_IsInstance(obj, module_globals.ext_type);
  if (is_ext < 0) return -1;
  if (is_ext) return pack_ext(py, obj);
  if (reinterpret_cast<PyObject*>(type) == module_globals.timestamp_type)
    return pack_timestamp(py, obj);
  if (strict ? type == &PyList_Type : (PyList_Check(obj) || PyTuple_Check(obj)))
    return pack_sequence(py, obj, a);
  if (type == &PyMemoryView_Type) return pack_memoryview(py, obj);
  if (is_aware_datetime(o, obj)) return pack_datetime(py, obj);
  return unsupported(o, obj, default_allowed);
}

}  // namespace

int pack_value_slow(EncodeCall* c, PyObject* obj, Allowance a) {
  MayRunPython py = enter_python(c);
  if (a.exceeded()) {
    PyErr_SetString(PyExc_ValueError, "recursion limit exceeded.");
    return -1;
  }
  PyObject* default_ = c->options->default_.get();
  if (!default_) return pack_by_kind(py, obj, false, a);
  int r = pack_by_kind(py, obj, true, a);
  if (r != NOT_HANDLED) return r;
  Ref replacement(PyObject_CallOneArg(default_, obj));
  if (!replacement) return -1;
  // Packed with the allowance of the object it replaces, and never given to
  // `default` again.
  PyObject* value = replacement.get();
  return pack_kind(c, value, kind_of(value), a, [&] { return pack_by_kind(py, value, false, a); });
}

// pack_value, but for the list at the top, whose output is sized from its items.
int pack_object(EncodeCall* c, PyObject* obj) {
  Kind kind = kind_of(obj);
  if (kind == Kind::LIST) return pack_top_list(c, obj);
  return pack_kind(c, obj, kind, TOP_ALLOWANCE,
                   [&] { return pack_value_slow(c, obj, TOP_ALLOWANCE); });
}
