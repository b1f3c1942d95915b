// The Packer class: construction, header methods, output access and exports.
#include "_cquoril/args.h"
#include "_cquoril/class_parts.h"
#include "_cquoril/compat.h"
#include "_cquoril/ft.h"
#include "_cquoril/module.h"
#include "_packer/packer.h"

#include <iterator>
#include <new>

namespace {

// Called under the Packer's critical section by every writing method. While any buffer view from
// packer_getbuf is held (exports above zero), a write could move or change the block the view
// points into, so each write is refused with BufferError until packer_releasebuf brings the count
// back to zero.
int check_exports_locked(PackerObject* self) {
  if (self->exports) {
    PyErr_SetString(PyExc_BufferError, "Existing exports of data: Packer cannot be changed");
    return -1;
  }
  return 0;
}

// The allocation step reads only buf_size. packer_vectorcall hands it the same argument vector
// that packer_init_parsed then parses for the options.
const char* const cinit_names[] = {"buf_size"};
Params cinit_params("__cinit__", cinit_names, 1, 0, true);

// clang-format off
const char* const init_names[] = {"default", "use_single_float", "autoreset", "use_bin_type",
                                  "strict_types", "datetime", "unicode_errors", "buf_size",
                                  "sort_keys"};
// clang-format on
Params init_params("__init__", init_names, 0, 0);
// The same names as __init__, under the name packb, so packb takes exactly the Packer's keywords.
// parse_encode_options picks this set or init_params by its caller.
Params packb_params("packb", init_names, 0, 0);
// clang-format off
enum {
  // Indexes into the slots that parse_args fills, in the order of init_names. The five booleans
  // from P_USE_SINGLE_FLOAT up to P_UNICODE_ERRORS must stay consecutive, as the static_assert in
  // parse_encode_options requires.
  P_DEFAULT, P_USE_SINGLE_FLOAT, P_AUTORESET, P_USE_BIN_TYPE, P_STRICT_TYPES, P_DATETIME,
  P_UNICODE_ERRORS, P_BUF_SIZE, P_SORT_KEYS,
};
// clang-format on

const char* const obj_names[] = {"obj"};
Params pack_params("pack", obj_names, 1, 1);
const char* const ext_names[] = {"typecode", "data"};
Params pack_ext_params("pack_ext_type", ext_names, 2, 2);
const char* const size_names[] = {"size"};
Params array_header_params("pack_array_header", size_names, 1, 1);
Params map_header_params("pack_map_header", size_names, 1, 1);
const char* const pairs_names[] = {"pairs"};
Params pairs_params("pack_map_pairs", pairs_names, 1, 1);
// These three sets name no parameters, so their methods are parsed for arguments and fill no
// slots.
Params reset_params("reset");
Params bytes_params("bytes");
Params getbuffer_params("getbuffer");

// The cast is valid for PackerType and its subclasses, the only types these functions are
// installed on.
PackerObject* as_packer(PyObject* op) { return reinterpret_cast<PackerObject*>(op); }

// The allocation step: the object and its block of buf_size bytes.
PyObject* packer_alloc(PyTypeObject* type, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  // One slot, for buf_size. When it is not given, DEFAULT_PACKER_BUF_SIZE is used, and any given
  // value must convert to an unsigned integer.
  PyObject* slots[1];
  if (parse_args(cinit_params, args, nargs, kwnames, slots) < 0) return nullptr;
  unsigned long long buf_size = DEFAULT_PACKER_BUF_SIZE;
  if (slots[0] && convert_unsigned(slots[0], "size_t", &buf_size) < 0) return nullptr;
  Ref self(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  PackerObject* p = as_packer(self.get());
  // The documented defaults hold from here, so that a Packer whose __init__
  // never ran (a subclass that skips it, Packer.__new__) packs as Packer() does.
  new (&p->options) EncodeOptions();
  // The write functions read use_bin_type from the buffer, so it is copied from the options here.
  // apply_options_locked keeps the two in step afterwards.
  p->buffer.use_bin_type = p->options.use_bin_type;
  // The options are constructed before this allocation can fail. On failure, dropping `self` runs
  // packer_dealloc, which then destroys constructed options and frees a null block.
  p->buffer.buf = static_cast<char*>(PyMem_Malloc(buf_size));
  if (!p->buffer.buf) {
    PyErr_SetString(PyExc_MemoryError, "Unable to allocate internal buffer.");
    return nullptr;
  }
  p->buffer.capacity = buf_size;
  return self.release();
}

// The tuple-and-dict form of a call is flattened into the vector form, so one parser serves
// tp_new, tp_init and packer_vectorcall.
PyObject* packer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  FlatArgs flat;
  if (flatten_args(args, kwargs, &flat) < 0) return nullptr;
  return packer_alloc(type, flat.array(), flat.nargs, flat.kwnames.get());
}

// The booleans are stored first and stay when `default` is refused, which
// keeps the previous `default` and `unicode_errors`.
int apply_options_locked(PackerObject* self, EncodeOptions& given) {
  // The swaps put the new `default` and `unicode_errors` in place and the old ones into `given`.
  // `given` is destroyed in packer_init_parsed after the critical section has ended, so the old
  // references are released outside the lock.
  EncodeOptions& o = self->options;
  o.use_single_float = given.use_single_float;
  o.autoreset = given.autoreset;
  o.use_bin_type = self->buffer.use_bin_type = given.use_bin_type;
  o.strict_types = given.strict_types;
  o.datetime = given.datetime;
  o.sort_keys = given.sort_keys;
  if (check_default(given) < 0) return -1;
  std::swap(o.default_, given.default_);
  std::swap(o.unicode_errors, given.unicode_errors);
  return take_errors_text(&o);
}

// The buf_size slot is parsed and ignored here, since the allocation step has already used it. The
// new options go through the same parser packb uses.
int packer_init_parsed(PackerObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  EncodeOptions given;
  PyObject* buf_size;  // the allocation step's
  if (parse_encode_options(EncodeCaller::PACKER_INIT, args, nargs, kwnames, &given, &buf_size) < 0)
    return -1;
  CriticalSection cs(reinterpret_cast<PyObject*>(self));
  // A `default` or other Python code run during pack() could call __init__ on the same Packer and
  // change its options in the middle of the encode, so this is refused.
  if (self->packing) {
    PyErr_SetString(PyExc_RuntimeError,
                    "Packer.__init__() cannot be called while packing is in progress");
    return -1;
  }
  return apply_options_locked(self, given);
}

int packer_init(PyObject* op, PyObject* args, PyObject* kwargs) {
  FlatArgs flat;
  if (flatten_args(args, kwargs, &flat) < 0) return -1;
  return packer_init_parsed(as_packer(op), flat.array(), flat.nargs, flat.kwnames.get());
}

// Calling the exact class runs both steps straight from the vector.
PyObject* packer_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) {
  // Subclasses go through the generic type call, so their own __new__ and __init__ run. The exact
  // class skips building a tuple and dict: both steps parse the same vector.
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(type);
  if (tp != &PackerType) return call_type_generic(type, args, nargs, kwnames);
  Ref self(packer_alloc(tp, args, nargs, kwnames));
  if (!self) return nullptr;
  if (packer_init_parsed(as_packer(self.get()), args, nargs, kwnames) < 0) return nullptr;
  return self.release();
}

// The writing methods' shared ending: hand out the output when autoreset.
PyObject* finish_write_locked(PackerObject* self) {
  // Without autoreset the output stays in the buffer and the caller reads it with bytes(),
  // getbuffer() or a memoryview. With autoreset the contents are copied out and the length returns
  // to zero.
  if (!self->options.autoreset) Py_RETURN_NONE;
  PyObject* out = PyBytes_FromStringAndSize(self->buffer.buf, self->buffer.length);
  // Emptied even when the result could not be made: the item is lost with
  // its error rather than handed out in front of the next one.
  self->buffer.length = 0;
  return out;
}

// The packing flag is set by PackingScope. A nested call, from a `default` callback for example,
// fails here instead of writing into the middle of the outer item.
int refuse_reentry_locked(PackerObject* self) {
  if (!self->packing) return 0;
  PyErr_SetString(PyExc_RuntimeError,
                  "Packer cannot be called recursively while packing is in progress");
  return -1;
}

// Re-entry is tested first, so a nested call reports that it is recursive even when views also
// exist.
int begin_write_locked(PackerObject* self) {
  if (refuse_reentry_locked(self) < 0) return -1;
  return check_exports_locked(self);
}

// Marks a serializing call for its whole duration, whatever path leaves it.
struct PackingScope {
  PackerObject* self;
  // The flag is cleared in the destructor, so every return path, error or not, lets later calls
  // in.
  explicit PackingScope(PackerObject* p) : self(p) { self->packing = 1; }
  ~PackingScope() { self->packing = 0; }
};

// With autoreset, the Packer's block can serve pack() as packb's frame block
// serves it: a message that outgrows it moves to the bytes object that becomes
// the result, so a large payload is copied once and the block keeps its size.
class OwnResultScope {
 public:
  // The block and its capacity are saved before in_scratch is set. While in_scratch is set, a
  // message that outgrows the block moves to a bytes object and the block itself is not resized.
  explicit OwnResultScope(pack_buffer* b) : b_(b), block_(b->buf), capacity_(b->capacity) {
    b->in_scratch = true;
  }
  // This runs after buffer_take_result has produced pack()'s return value. It drops any bytes
  // object still held, which on failure is the partial output, points the buffer back at the saved
  // block and empties it.
  ~OwnResultScope() {
    Py_CLEAR(b_->bytes);
    b_->buf = block_;
    b_->capacity = capacity_;
    b_->in_scratch = false;
    b_->length = 0;
  }
  OwnResultScope(const OwnResultScope&) = delete;
  OwnResultScope& operator=(const OwnResultScope&) = delete;

 private:
  pack_buffer* b_;
  char* block_;
  size_t capacity_;
};

// The encode runs with the Packer's own options and buffer. packing is set only for pack_object,
// so the result is built after the flag is cleared.
int pack_call_locked(PackerObject* self, PyObject* obj) {
  PackingScope scope(self);
  EncodeCall call;
  begin_encode_call(&call, &self->buffer, self->options);
  return pack_object(&call, obj);
}

PyObject* packer_pack(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* obj;
  if (parse_args(pack_params, args, nargs, kwnames, &obj) < 0) return nullptr;
  PackerObject* self = as_packer(op);
  CriticalSection cs(op);
  if (begin_write_locked(self) < 0) return nullptr;
  // Taken only with autoreset and when LARGE_REALLOC_REMAPS is set. Otherwise the message is built
  // in the block and copied out by finish_write_locked.
  if (self->options.autoreset && LARGE_REALLOC_REMAPS) {
    OwnResultScope own(&self->buffer);
    if (pack_call_locked(self, obj) < 0) return nullptr;
    return buffer_take_result(&self->buffer);
  }
  if (pack_call_locked(self, obj) < 0) {
    // A failed pack empties the whole buffer, including output that earlier calls left there
    // without autoreset.
    self->buffer.length = 0;
    return nullptr;
  }
  return finish_write_locked(self);
}

// The map of pack_map_pairs, or nothing: a failure leaves the buffer as it was.
int pack_pairs_call_locked(PackerObject* self, PyObject* pairs) {
  // Saved so that a failure in the header or in any pair truncates back to here. Earlier output
  // survives, unlike in packer_pack.
  size_t start = self->buffer.length;
  Py_ssize_t n = PyObject_Size(pairs);
  if (n < 0) return -1;
  // The count is checked against SIZE_LIMIT before it is narrowed to uint32_t for the header. The
  // header is written from PyObject_Size before the pairs are iterated.
  if (static_cast<size_t>(n) > SIZE_LIMIT) {
    PyErr_SetString(PyExc_ValueError, "map too large");
    return -1;
  }
  EncodeCall call;
  begin_encode_call(&call, &self->buffer, self->options);
  if (write_map_header(&self->buffer, static_cast<uint32_t>(n)) < 0 ||
      pack_pairs(&call, pairs, n) < 0) {
    self->buffer.length = start;
    return -1;
  }
  return 0;
}

PyObject* packer_pack_map_pairs(PyObject* op, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  PyObject* pairs;
  if (parse_args(pairs_params, args, nargs, kwnames, &pairs) < 0) return nullptr;
  PackerObject* self = as_packer(op);
  CriticalSection cs(op);
  if (begin_write_locked(self) < 0) return nullptr;
  int rc;
  {
    PackingScope scope(self);
    rc = pack_pairs_call_locked(self, pairs);
  }
  return rc < 0 ? nullptr : finish_write_locked(self);
}

PyObject* packer_pack_ext_type(PyObject* op, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  PyObject* slots[2];
  if (parse_args(pack_ext_params, args, nargs, kwnames, slots) < 0) return nullptr;
  PackerObject* self = as_packer(op);
  CriticalSection cs(op);
  if (begin_write_locked(self) < 0) return nullptr;
  // Set before PyObject_Size and write_ext_item, which act on the caller's data object. A call
  // back into this Packer from them is refused.
  PackingScope scope(self);
  Py_ssize_t n = PyObject_Size(slots[1]);
  if (n < 0) return nullptr;
  if (static_cast<size_t>(n) > SIZE_LIMIT) {
    PyErr_SetString(PyExc_ValueError, "ext data too large");
    return nullptr;
  }
  int8_t code;
  // The typecode is converted after the size checks, so an oversized data object is reported even
  // when the code is also out of range.
  if (convert_char(slots[0], &code) < 0) return nullptr;
  size_t start = self->buffer.length;
  if (write_ext_item(&self->buffer, code, slots[1]) < 0) {
    self->buffer.length = start;  // no half-written item is left behind
    return nullptr;
  }
  return finish_write_locked(self);
}

PyObject* write_header(PyObject* op, const Params<1>& params, PyObject* const* args,
                       Py_ssize_t nargs, PyObject* kwnames, bool map) {
  PyObject* size_obj;
  if (parse_args(params, args, nargs, kwnames, &size_obj) < 0) return nullptr;
  long long size;
  if (convert_long(size_obj, &size) < 0) return nullptr;
  PackerObject* self = as_packer(op);
  CriticalSection cs(op);
  if (begin_write_locked(self) < 0) return nullptr;
  // Both checks come before the narrowing to uint32_t. For example, size -1 raises "must be
  // non-negative", and a size past SIZE_LIMIT raises "too large". Only the header is written: the
  // caller must then pack that many items, or that many pairs for a map.
  if (size < 0) {
    PyErr_SetString(PyExc_ValueError,
                    map ? "map size must be non-negative" : "array size must be non-negative");
    return nullptr;
  }
  if (static_cast<unsigned long long>(size) > SIZE_LIMIT) {
    PyErr_SetString(PyExc_ValueError, map ? "map too learge" : "array too large");
    return nullptr;
  }
  int rc = map ? write_map_header(&self->buffer, static_cast<uint32_t>(size))
               : write_array_header(&self->buffer, static_cast<uint32_t>(size));
  if (rc < 0) return nullptr;
  return finish_write_locked(self);
}

PyObject* packer_pack_array_header(PyObject* op, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return write_header(op, array_header_params, args, nargs, kwnames, false);
}

PyObject* packer_pack_map_header(PyObject* op, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return write_header(op, map_header_params, args, nargs, kwnames, true);
}

PyObject* packer_reset(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (parse_args(reset_params, args, nargs, kwnames) < 0) return nullptr;
  PackerObject* self = as_packer(op);
  CriticalSection cs(op);
  if (begin_write_locked(self) < 0) return nullptr;
  // Refused while packing or while views exist, as any write is. The block keeps its capacity and
  // only the length returns to zero.
  self->buffer.length = 0;
  Py_RETURN_NONE;
}

PyObject* packer_bytes(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (parse_args(bytes_params, args, nargs, kwnames) < 0) return nullptr;
  PackerObject* self = as_packer(op);
  CriticalSection cs(op);
  // Only reads, so it takes neither the re-entry nor the export check. It copies the current
  // contents, whatever the autoreset setting.
  return PyBytes_FromStringAndSize(self->buffer.buf, self->buffer.length);
}

PyObject* packer_getbuffer(PyObject* op, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  if (parse_args(getbuffer_params, args, nargs, kwnames) < 0) return nullptr;
  // Goes through packer_getbuf, so the refusal during packing and the export count apply to this
  // view too.
  return PyMemoryView_FromObject(op);
}

// The message for both reduce_method and setstate_method, which make pickling a Packer fail.
constexpr const char NOT_PICKLABLE[] = "no default __reduce__ due to non-trivial __cinit__";

int packer_getbuf(PyObject* op, Py_buffer* view, int flags) {
  if (!view) {
    PyErr_SetString(PyExc_BufferError, "PyObject_GetBuffer: view==NULL argument is obsolete");
    return -1;
  }
  PackerObject* self = as_packer(op);
  CriticalSection cs(op);
  if (self->packing) {
    // An append later in the running call could move the block under the view.
    PyErr_SetString(PyExc_BufferError,
                    "Packer cannot export its buffer while packing is in progress");
    // The buffer protocol expects view->obj to be null when the export fails.
    view->obj = nullptr;
    return -1;
  }
  // The view is read-only (the 1). exports is counted only after a successful fill, so a failed
  // fill leaves no count that a release would never undo.
  if (PyBuffer_FillInfo(view, op, self->buffer.buf, self->buffer.length, 1, flags) < 0) return -1;
  self->exports++;
  return 0;
}

void packer_releasebuf(PyObject* op, Py_buffer*) {
  PackerObject* self = as_packer(op);
  CriticalSection cs(op);
  // Pairs with packer_getbuf's increment. When it reaches zero, the writing methods accept calls
  // again.
  self->exports--;
}

int packer_traverse(PyObject* op, visitproc visit, void* arg) {
  // Only the options hold Python references. The block is plain memory.
  return as_packer(op)->options.traverse(visit, arg);
}

int packer_clear(PyObject* op) {
  EncodeOptions& o = as_packer(op)->options;
  // Drops the options' references for the cycle collector. The block stays until packer_dealloc.
  o.errors = nullptr;
  o.default_.reset();
  o.unicode_errors.reset();
  return 0;
}

void packer_dealloc(PyObject* op) {
  dealloc_object(op, [self = as_packer(op)] {
    // The block comes from PyMem_Malloc in packer_alloc. The options were built by placement new
    // there, so they are destroyed by an explicit call.
    PyMem_Free(self->buffer.buf);
    self->buffer.buf = nullptr;
    self->options.~EncodeOptions();
  });
}

PyBufferProcs packer_as_buffer = {packer_getbuf, packer_releasebuf};

// The two pickling entries come first. The table ends with the null sentinel that CPython
// requires.
PyMethodDef packer_methods[] = {
    reduce_method<NOT_PICKLABLE>(),
    setstate_method<NOT_PICKLABLE>(),
    {"pack", FASTCALL(packer_pack), METHOD_FLAGS, "Packer.pack(self, obj)"},
    {"pack_ext_type", FASTCALL(packer_pack_ext_type), METHOD_FLAGS,
     "Packer.pack_ext_type(self, typecode, data)"},
    {"pack_array_header", FASTCALL(packer_pack_array_header), METHOD_FLAGS,
     "Packer.pack_array_header(self, long long size)"},
    {"pack_map_header", FASTCALL(packer_pack_map_header), METHOD_FLAGS,
     "Packer.pack_map_header(self, long long size)"},
    {"pack_map_pairs", FASTCALL(packer_pack_map_pairs), METHOD_FLAGS,
     "Packer.pack_map_pairs(self, pairs)\n\nPack *pairs* as quoril map type.\n\n"
     "*pairs* should be a sequence of pairs.\n"
     "(`len(pairs)` and `for k, v in pairs:` should be supported.)"},
    {"reset", FASTCALL(packer_reset), METHOD_FLAGS,
     "Packer.reset(self)\n\nReset internal buffer.\n\n"
     "This method is useful only when autoreset=False."},
    {"bytes", FASTCALL(packer_bytes), METHOD_FLAGS,
     "Packer.bytes(self)\n\nReturn internal buffer contents as bytes object"},
    {"getbuffer", FASTCALL(packer_getbuffer), METHOD_FLAGS,
     "Packer.getbuffer(self)\n\nReturn memoryview of internal buffer.\n\n"
     "Note: Packer now supports buffer protocol. You can use memoryview(packer)."},
    {nullptr, nullptr, 0, nullptr},
};

const char packer_doc[] =
    "Packer(default=None, *, bool use_single_float=False, bool autoreset=True, "
    "bool use_bin_type=True, bool strict_types=False, bool datetime=False, "
    "unicode_errors=None, buf_size=0x40000, bool sort_keys=False)\n"
    "\n"
    "MessagePack Packer\n"
    "\n"
    "Usage::\n"
    "\n"
    "    packer = Packer()\n"
    "    astream.write(packer.pack(a))\n"
    "    astream.write(packer.pack(b))\n"
    "\n"
    "Packer's constructor has some keyword arguments:\n"
    "\n"
    ":param default:\n"
    "    When specified, it should be callable.\n"
    "    Convert user type to builtin type that Packer supports.\n"
    "\n"
    ":param bool use_single_float:\n"
    "    Use single precision float type for float. (default: False)\n"
    "\n"
    ":param bool autoreset:\n"
    "    Reset buffer after each pack and return its content as `bytes`. (default: True).\n"
    "    If set this to false, use `bytes()` to get content and `.reset()` to clear buffer.\n"
    "\n"
    ":param bool use_bin_type:\n"
    "    Use bin type introduced in quoril spec 2.0 for bytes.\n"
    "    It also enables str8 type for unicode. (default: True)\n"
    "\n"
    ":param bool strict_types:\n"
    "    If set to true, types will be checked to be exact. Derived classes\n"
    "    from serializeable types will not be serialized and will be\n"
    "    treated as unsupported type and forwarded to default.\n"
    "    Additionally tuples will not be serialized as lists.\n"
    "    This is useful when trying to implement accurate serialization\n"
    "    for python types.\n"
    "\n"
    ":param bool datetime:\n"
    "    If set to true, datetime with tzinfo is packed into Timestamp type.\n"
    "    Note that the tzinfo is stripped in the timestamp.\n"
    "    You can get UTC datetime with `timestamp=3` option of the Unpacker.\n"
    "\n"
    ":param str unicode_errors:\n"
    "    The error handler for encoding unicode. (default: 'strict')\n"
    "    DO NOT USE THIS!!  This option is kept for very specific usage.\n"
    "\n"
    ":param int buf_size:\n"
    "    The size of the internal buffer. (default: 256*1024)\n"
    "    Useful if serialisation size can be correctly estimated,\n"
    "    avoid unnecessary reallocations.\n"
    "\n"
    ":param bool sort_keys:\n"
    "    Write the keys of every map in the bytewise order of their packed forms,\n"
    "    so that equal maps give equal bytes however they were built. (default: False)";

}  // namespace

int parse_encode_options(EncodeCaller caller, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, EncodeOptions* out, PyObject** buf_size) {
  // Sized from init_names, which both parameter sets share, so the index constants address either
  // set.
  PyObject* slots[std::size(init_names)];
  const auto& params = caller == EncodeCaller::PACKB ? packb_params : init_params;
  if (parse_args(params, args, nargs, kwnames, slots) < 0) return -1;
  // In the order of their parameters, which follow `default`.
  bool* flags[] = {&out->use_single_float, &out->autoreset, &out->use_bin_type, &out->strict_types,
                   &out->datetime};
  // Ties the loop below to the enum: the five flags must fill exactly the slots from
  // P_USE_SINGLE_FLOAT to P_UNICODE_ERRORS.
  static_assert(P_USE_SINGLE_FLOAT + std::size(flags) == size_t{P_UNICODE_ERRORS});
  // An argument that is not given leaves that field at its EncodeOptions default.
  for (size_t i = 0; i < std::size(flags); i++)
    if (slots[P_USE_SINGLE_FLOAT + i] && convert_bool(slots[P_USE_SINGLE_FLOAT + i], flags[i]) < 0)
      return -1;
  if (slots[P_DEFAULT]) out->default_ = option_object(slots[P_DEFAULT]);
  if (slots[P_UNICODE_ERRORS]) out->unicode_errors = option_object(slots[P_UNICODE_ERRORS]);
  *buf_size = slots[P_BUF_SIZE];
  if (slots[P_SORT_KEYS] && convert_bool(slots[P_SORT_KEYS], &out->sort_keys) < 0) return -1;
  return 0;
}

int check_default(const EncodeOptions& o) {
  // An absent `default` passes. Any other value must be callable, and this is tested before it is
  // stored.
  if (!o.default_ || PyCallable_Check(o.default_.get())) return 0;
  PyErr_SetString(PyExc_TypeError, "default must be a callable.");
  return -1;
}

int packer_params_init() {
  // Prepares the parameter sets that name parameters. reset, bytes and getbuffer name none.
  return params_init({&cinit_params, &init_params, &packb_params, &pack_params, &pack_ext_params,
                      &array_header_params, &map_header_params, &pairs_params, &setstate_params});
}

PyTypeObject PackerType = [] {
  // Built once at static initialization. Setting vectorcall sends calls to the exact class through
  // packer_vectorcall.
  PyTypeObject t = class_type({.name = "quoril._cquoril.Packer",
                               .basicsize = sizeof(PackerObject),
                               .doc = packer_doc,
                               .dealloc = packer_dealloc,
                               .traverse = packer_traverse,
                               .clear = packer_clear,
                               .methods = packer_methods,
                               .init = packer_init,
                               .new_ = packer_new,
                               .vectorcall = packer_vectorcall});
  // The buffer procedures are not part of the class_type spec, so they are added to the finished
  // type object.
  t.tp_as_buffer = &packer_as_buffer;
  return t;
}();
