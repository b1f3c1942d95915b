// The object encoder's rules, shared by its files: what a value is to it, the
// plain writes a container walk may make under its lock, the one way into code
// that may run Python, and the nesting allowance.
#pragma once
#include "_cquoril/args.h"
#include "_cquoril/compat.h"
#include "_cquoril/ft.h"
#include "_cquoril/module.h"
#include "_packer/packer.h"

// Not an error: the value is not this path's to pack.
constexpr int NOT_HANDLED = -2;

// The nesting levels a value may still open; a container's items have one
// fewer. A value whose allowance is exceeded fails the call.
struct Allowance {
  int left;
  constexpr Allowance items() const { return {left - 1}; }
  constexpr bool exceeded() const { return left < 0; }
};
constexpr Allowance TOP_ALLOWANCE{DEFAULT_NEST_LIMIT};

// Proof that the call counted an entry to code that may run Python: hooks,
// subclasses' methods, a codec's error handler. Such code can replace items
// of a list being walked, so a walk holding items ahead must look again. The
// functions that may call out take one; enter_python is the only way to get
// one, and the plain writes cannot reach it.
class MayRunPython {
 public:
  MayRunPython(const MayRunPython&) = delete;
  MayRunPython& operator=(const MayRunPython&) = delete;
  EncodeCall* call() const { return call_; }
  const EncodeOptions& options() const { return *call_->options; }
  pack_buffer* buf() const { return call_->plain.buf; }

 private:
  explicit MayRunPython(EncodeCall* c) : call_(c) { c->slow_entries++; }
  friend MayRunPython enter_python(EncodeCall* c);
  EncodeCall* call_;
};

inline MayRunPython enter_python(EncodeCall* c) { return MayRunPython(c); }

int raise_too_large(const char* message);

// Plain writes: no Python, no lock.

inline bool is_plain_str(const PlainWriter& w, PyObject* obj) {
  return !w.has_errors && PyUnicode_IS_COMPACT_ASCII(obj);
}

inline int write_plain_str(const PlainWriter& w, PyObject* obj) {
  size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(obj));
  if (n > SIZE_LIMIT) [[unlikely]]
    return raise_too_large("unicode string is too large");
  return write_str(w.buf, static_cast<const char*>(PyUnicode_DATA(obj)), n);
}

inline int write_double(const PlainWriter& w, double x) {
  return w.use_single_float ? write_float32(w.buf, x) : write_float64(w.buf, x);
}

// An exact int that fits 64 bits, or NOT_HANDLED for pack_int.
[[gnu::always_inline]] inline int write_exact_int(const PlainWriter& w, PyObject* obj) {
  auto* number = reinterpret_cast<PyLongObject*>(obj);
  if (PyUnstable_Long_IsCompact(number))
    return write_int64(w.buf, PyUnstable_Long_CompactValue(number));
  int64_t value;
  int read = long_as_int64_uncompact(obj, &value);
  if (read > 0) return write_int64(w.buf, value);
  return read < 0 ? -1 : NOT_HANDLED;
}

// What a value is to the encoder, from its exact type alone. No exact built-in
// type is an ExtType, so settling these ahead of the fixed test order
// (pack_by_kind) changes nothing; RARE is everything else: subclasses, the
// extension types, memoryview, datetime and what goes to `default`.
enum class Kind : uint8_t { STR, FLOAT, INT, NIL, BOOL, DICT, LIST, TUPLE, BYTES, RARE };

// The scalar kinds, which are most of what documents hold; RARE for the rest.
[[gnu::always_inline]] inline Kind scalar_kind(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  if (type == &PyUnicode_Type) return Kind::STR;
  if (type == &PyFloat_Type) return Kind::FLOAT;
  if (type == &PyLong_Type) return Kind::INT;
  if (obj == Py_None) return Kind::NIL;
  if (type == &PyBool_Type) return Kind::BOOL;
  return Kind::RARE;
}

[[gnu::always_inline]] inline Kind kind_of(PyObject* obj) {
  Kind kind = scalar_kind(obj);
  if (kind != Kind::RARE) return kind;
  PyTypeObject* type = Py_TYPE(obj);
  if (type == &PyDict_Type) return Kind::DICT;
  if (type == &PyList_Type) return Kind::LIST;
  if (type == &PyTuple_Type) return Kind::TUPLE;
  if (type == &PyBytes_Type) return Kind::BYTES;
  return Kind::RARE;
}

// An item a container walk found not plain: containers above all.
[[gnu::always_inline]] inline Kind held_kind(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  if (type == &PyDict_Type) return Kind::DICT;
  if (type == &PyList_Type) return Kind::LIST;
  return kind_of(obj);
}

// A plain value written, or NOT_HANDLED for any other.
[[gnu::always_inline]] inline int pack_plain(const PlainWriter& w, PyObject* obj) {
  switch (scalar_kind(obj)) {
    case Kind::STR: return is_plain_str(w, obj) ? write_plain_str(w, obj) : NOT_HANDLED;
    case Kind::FLOAT: return write_double(w, PyFloat_AS_DOUBLE(obj));
    case Kind::INT: return write_exact_int(w, obj);
    case Kind::NIL: return write_nil(w.buf);
    case Kind::BOOL: return obj == Py_True ? write_true(w.buf) : write_false(w.buf);
    default: return NOT_HANDLED;
  }
}

// A str that is not compact ASCII, written from the UTF-8 form CPython caches
// once a str has been encoded; NOT_HANDLED while it has none, or with has_errors.
[[gnu::noinline]] int write_cached_str(const PlainWriter& w, PyObject* obj);

// A dict value that pack_plain did not take but that needs no Python either: a
// str with cached UTF-8, an empty exact list or dict (its size is one word:
// read as zero, it was empty then). Else NOT_HANDLED. Written in the dict's
// section, each saves leaving it and a reference. Only dict values are tested,
// so that the loops over long lists pay nothing.
[[gnu::always_inline]] inline int write_held_if_plain(const PlainWriter& w, PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  if (type == &PyDict_Type)
    return size_unlocked(reinterpret_cast<PyDictObject*>(obj)->ma_used)
               ? NOT_HANDLED
               : write_map_header(w.buf, 0);
  if (type == &PyList_Type)
    return size_unlocked(reinterpret_cast<PyVarObject*>(obj)->ob_size)
               ? NOT_HANDLED
               : write_array_header(w.buf, 0);
  return type == &PyUnicode_Type ? write_cached_str(w, obj) : NOT_HANDLED;
}

// What a plain value's kind says, near enough to end a held run: an int past
// 64 bits says yes and is held when the next section reaches it.
inline bool looks_plain(const PlainWriter& w, PyObject* obj) {
  Kind kind = scalar_kind(obj);
  return kind != Kind::RARE && (kind != Kind::STR || is_plain_str(w, obj));
}

// The rest of the encoder (containers.cpp, scalars.cpp, encoder.cpp).

// An exact dict; an exact list or tuple. They check the C stack: every level
// of nesting passes through one of these or their slow counterparts.
int pack_map(EncodeCall* c, PyObject* dict, Allowance a);
int pack_array(EncodeCall* c, PyObject* seq, Allowance a);
// An exact list at the top of a call, whose output is sized from its items.
int pack_top_list(EncodeCall* c, PyObject* list);
// Any other mapping or sequence: walked through its own methods.
int pack_mapping(const MayRunPython& py, PyObject* obj, Allowance a);
int pack_sequence(const MayRunPython& py, PyObject* obj, Allowance a);

int pack_bin(pack_buffer* b, PyObject* obj, const char* data, size_t n);
// A str that is not plain: the UTF-8 codec, or the error handler's.
int pack_str_general(EncodeCall* c, PyObject* obj);
int pack_int(const MayRunPython& py, PyObject* obj, bool default_allowed);
int pack_float(const MayRunPython& py, PyObject* obj);
int pack_ext(const MayRunPython& py, PyObject* obj);
int pack_timestamp(const MayRunPython& py, PyObject* obj);
int pack_memoryview(const MayRunPython& py, PyObject* obj);
int pack_datetime(const MayRunPython& py, PyObject* obj);

// Everything the kind did not settle: `default`, subclasses, the extension
// types, and an exceeded allowance's error.
[[gnu::noinline]] int pack_value_slow(EncodeCall* c, PyObject* obj, Allowance a);

// The one switch over the kinds an exact type settles; `rare` packs the rest.
template <class Rare>
[[gnu::always_inline]] inline int pack_kind(EncodeCall* c, PyObject* obj, Kind kind, Allowance a,
                                            Rare rare) {
  switch (kind) {
    case Kind::STR:
      if (is_plain_str(c->plain, obj)) [[likely]]
        return write_plain_str(c->plain, obj);
      return pack_str_general(c, obj);
    case Kind::FLOAT: return write_double(c->plain, PyFloat_AS_DOUBLE(obj));
    case Kind::INT: {
      int r = write_exact_int(c->plain, obj);
      if (r != NOT_HANDLED) return r;
      break;  // past 64 bits: an overflow, which may go to `default`
    }
    case Kind::NIL: return write_nil(c->plain.buf);
    case Kind::BOOL: return obj == Py_True ? write_true(c->plain.buf) : write_false(c->plain.buf);
    case Kind::DICT: return pack_map(c, obj, a);
    case Kind::LIST: return pack_array(c, obj, a);
    case Kind::TUPLE:
      if (!c->options->strict_types) return pack_array(c, obj, a);
      break;
    case Kind::BYTES:
      return pack_bin(c->plain.buf, obj, PyBytes_AS_STRING(obj), PyBytes_GET_SIZE(obj));
    case Kind::RARE: break;
  }
  return rare();
}

// A value with its allowance.
[[gnu::always_inline]] inline int pack_value(EncodeCall* c, PyObject* obj, Allowance a) {
  if (a.exceeded()) [[unlikely]]
    return pack_value_slow(c, obj, a);
  return pack_kind(c, obj, kind_of(obj), a, [&] { return pack_value_slow(c, obj, a); });
}

// pack_value for an item a walk found not plain.
[[gnu::always_inline]] inline int pack_container(EncodeCall* c, PyObject* obj, Allowance a) {
  if (a.exceeded()) [[unlikely]]
    return pack_value_slow(c, obj, a);
  return pack_kind(c, obj, held_kind(obj), a, [&] { return pack_value_slow(c, obj, a); });
}
