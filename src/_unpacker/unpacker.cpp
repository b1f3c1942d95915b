// The streaming Unpacker: its buffer, its file source and its reading operations.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "_cquoril/args.h"
#include "_cquoril/class_parts.h"
#include "_cquoril/ft.h"
#include "_cquoril/module.h"
#include "_unpacker/input.h"
#include "_unpacker/lent_bytes.h"
#include "decoder/ctx.h"
#include "decoder/options.h"
#include <new>

namespace {

struct UnpackerObject {
  PyObject_HEAD
  decoder_ctx ctx;
  DecodeOptions options;  // what ctx reads its objects through
  char* buffer;
  Py_ssize_t buffer_size;
  // The source's last read, decoded where it lies: head and tail index it
  // while it is set, the buffer otherwise.
  PyObject* chunk;
  Py_ssize_t head;
  Py_ssize_t tail;
  PyObject* file_like;
  PyObject* read_method;
  // The source's readinto, used to fill a large payload in place; None when
  // the source has none that reads what its read would (see readinto_of).
  PyObject* readinto_method;
  // Whether that readinto is C code writing every byte it reports, so that a
  // payload it fills need not be zeroed first (see writes_what_it_reports).
  bool readinto_honest;
  Py_ssize_t read_size;
  Py_ssize_t max_buffer_size;
  uint64_t position;
  // Of a payload filled straight from the input (ctx.payload): the bytes in
  // it so far, which tell() counts once the item is complete.
  Py_ssize_t payload_filled;
  // Of that payload: the bytes from its start zeroed or filled, so that a
  // readinto never sees, nor leaves behind, what the allocator had there.
  Py_ssize_t payload_cleared;
  // A view a readinto kept can still write to that payload: it is copied
  // before anything else is done with it (until a copy could be made).
  bool payload_shared;
  int in_progress;
  stack_entry stack[STACK_DEPTH];        // the context's container stack
  PyObject* key_cache[KEY_CACHE_SLOTS];  // the context's; null from allocation on
};

// Made once, at module exec: a fed stream ends its iteration once a piece.
PyObject* str_readinto;
PyObject* str_mro;
PyObject* str_no_more_data;
// io.BytesIO and io.FileIO: their readinto copies or read(2)s straight into the
// buffer and reports what it wrote. Others, io.BufferedReader among them (its
// raw stream's readinto is looked up by name), run code that could lie.
PyObject* honest_reader_types[2];

UnpackerObject* as_unpacker(PyObject* op) { return reinterpret_cast<UnpackerObject*>(op); }

// A bin payload at least this long, and longer than what is buffered of it,
// is filled straight from the input: copied once, and the buffer does not
// grow to hold it.
constexpr uint64_t DIRECT_PAYLOAD_MIN = 16 * 1024;

// The bytes head and tail index.
const char* input_locked(UnpackerObject* self) {
  return self->chunk ? PyBytes_AS_STRING(self->chunk) : self->buffer;
}

// Moves what is unread of the chunk to the buffer, before anything is
// appended to it; the chunk was no longer than the buffer.
void settle_chunk_locked(UnpackerObject* self) {
  if (!self->chunk) return;
  Ref chunk(std::exchange(self->chunk, nullptr));
  Py_ssize_t unread = self->tail - self->head;
  if (unread) std::memcpy(self->buffer, PyBytes_AS_STRING(chunk.get()) + self->head, unread);
  self->head = 0;
  self->tail = unread;
}

// Drops the chunk and what is unread of it.
void drop_chunk_locked(UnpackerObject* self) { Ref chunk(std::exchange(self->chunk, nullptr)); }

// Lets go of a chunk read to its end: an idle Unpacker keeps no large bytes
// object alive for nothing.
void release_spent_chunk_locked(UnpackerObject* self) {
  if (!self->chunk || self->head != self->tail) return;
  drop_chunk_locked(self);
  self->head = self->tail = 0;
}

// Bytes the pending payload still takes before its last one.
Py_ssize_t payload_wanted_locked(UnpackerObject* self) {
  PyObject* payload = self->ctx.payload;
  return payload ? PyBytes_GET_SIZE(payload) - 1 - self->payload_filled : 0;
}

// How much of `length` new bytes the pending payload takes.
Py_ssize_t payload_share_locked(UnpackerObject* self, Py_ssize_t length) {
  return std::max<Py_ssize_t>(0, std::min(length, payload_wanted_locked(self)));
}

// Moves the head of `data` into the pending payload; returns how much it took.
Py_ssize_t fill_payload_locked(UnpackerObject* self, const char* data, Py_ssize_t length) {
  Py_ssize_t taken = payload_share_locked(self, length);
  if (taken > 0) {
    std::memcpy(PyBytes_AS_STRING(self->ctx.payload) + self->payload_filled, data, taken);
    self->payload_filled += taken;
  }
  return taken;
}

// After a run stopped inside a bin's payload: a large one gets its bytes
// object now, with what is buffered of it. One that max_bin_len or
// max_buffer_size refuses is left to the buffer, to fail as it always has.
int start_direct_payload_locked(UnpackerObject* self) {
  decoder_ctx& ctx = self->ctx;
  if (ctx.state != STATE_BIN_PAYLOAD || ctx.payload || ctx.discarding ||
      ctx.active_entry != decode_construct)
    return 0;
  uint64_t n = ctx.segment_len;
  Py_ssize_t buffered = self->tail - self->head;
  if (n < DIRECT_PAYLOAD_MIN || n <= static_cast<uint64_t>(buffered) || ctx.max_bin_len < 0 ||
      n > static_cast<uint64_t>(ctx.max_bin_len) ||
      n > static_cast<uint64_t>(self->max_buffer_size))
    return 0;
  ctx.payload = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
  if (!ctx.payload) return -1;
  self->payload_filled = self->payload_cleared = 0;
  self->payload_shared = false;
  self->head += fill_payload_locked(self, input_locked(self) + self->head, buffered);
  ctx.segment_len = 1;
  return 0;
}

// With nothing unread, the rest of a bytes object (`owner`, whose bytes
// `data` points into) is decoded where it lies rather than copied.
bool adopt_chunk_locked(UnpackerObject* self, PyObject* owner, const char* data,
                        Py_ssize_t length) {
  if (!owner || !PyBytes_CheckExact(owner) || self->head != self->tail || length == 0 ||
      length > self->buffer_size || length > self->max_buffer_size)
    return false;
  replace_field(&self->chunk, Py_NewRef(owner));
  self->head = data - PyBytes_AS_STRING(owner);
  self->tail = self->head + length;
  return true;
}

// A pending payload takes the head of the data, the buffer the rest; the
// buffer's refusals come first, so that data is appended whole or not at all.
// `owner` is the bytes object `data` points into, if it is one.
int append_buffer(UnpackerObject* self, const char* data, Py_ssize_t length,
                  PyObject* owner = nullptr) {
  settle_chunk_locked(self);
  const char* direct = data;
  Py_ssize_t direct_len = payload_share_locked(self, length);
  data += direct_len;
  length -= direct_len;
  if (adopt_chunk_locked(self, owner, data, length)) {
    fill_payload_locked(self, direct, direct_len);
    return 0;
  }
  Py_ssize_t unread = self->tail - self->head;
  if (self->tail + length > self->buffer_size) {
    if (unread + length <= self->buffer_size) {
      std::memmove(self->buffer, self->buffer + self->head, unread);
    } else {
      if (unread + length > self->max_buffer_size) {
        raise_by_name("BufferFull", nullptr);
        return -1;
      }
      Py_ssize_t size = 2 * (unread + length);
      if (size > self->max_buffer_size) size = self->max_buffer_size;
      char* grown = static_cast<char*>(PyMem_Malloc(size));
      if (!grown) {
        PyErr_SetString(PyExc_MemoryError, "Unable to enlarge internal buffer.");
        return -1;
      }
      if (unread) std::memcpy(grown, self->buffer + self->head, unread);
      PyMem_Free(self->buffer);
      self->buffer = grown;
      self->buffer_size = size;
    }
    self->head = 0;
    self->tail = unread;
  }
  fill_payload_locked(self, direct, direct_len);
  if (length) std::memcpy(self->buffer + self->tail, data, length);
  self->tail += length;
  return 0;
}

// The source has ended: its read or readinto returned nothing.
int end_source_locked(UnpackerObject* self) {
  replace_field(&self->file_like, Py_NewRef(Py_None));
  return 0;
}

// Zeroes the pending payload up to `end`, each byte once: a readinto that
// claims bytes it did not write must leave zeros, not stale heap memory.
void clear_lent_locked(UnpackerObject* self, Py_ssize_t end) {
  if (self->readinto_honest) return;
  Py_ssize_t from = std::max(self->payload_filled, self->payload_cleared);
  if (end > from) std::memset(PyBytes_AS_STRING(self->ctx.payload) + from, 0, end - from);
  self->payload_cleared = std::max(self->payload_cleared, end);
}

// Copies the pending payload if a kept view shares it. A failed copy leaves
// it shared and the item incomplete: the next read tries again.
int unshare_payload_locked(UnpackerObject* self) {
  if (!self->payload_shared || !self->ctx.payload) return 0;
  if (copy_bytes(&self->ctx.payload) < 0) return -1;
  self->payload_shared = false;
  return 0;
}

// Counts the bytes a readinto given `ask` of them says it wrote.
int take_readinto_result_locked(UnpackerObject* self, PyObject* got, Py_ssize_t ask) {
  if (got == Py_None) return end_source_locked(self);
  Py_ssize_t n = PyNumber_AsSsize_t(got, PyExc_OverflowError);
  if (n == -1 && PyErr_Occurred()) return -1;
  if (n < 0 || n > ask) {
    PyErr_Format(PyExc_ValueError, "file_like.readinto() returned %zd for a buffer of %zd bytes", n,
                 ask);
    return -1;
  }
  if (n == 0) return end_source_locked(self);
  self->payload_filled += n;
  return 0;
}

// Fills the pending payload in place with the source's readinto.
int read_into_payload_locked(UnpackerObject* self, Py_ssize_t wanted) {
  Py_ssize_t ask = std::min(wanted, self->read_size);
  clear_lent_locked(self, self->payload_filled + ask);
  Loan loan = lend_bytes(self->ctx.payload, self->payload_filled, ask);
  if (!loan.view) return -1;
  Ref readinto = Ref::borrow(self->readinto_method);
  Ref got(PyObject_CallOneArg(readinto.get(), loan.view.get()));
  if (take_back_bytes(std::move(loan))) {
    // Each kept view costs a copy of the payload: such a source is read with read.
    replace_field(&self->readinto_method, Py_NewRef(Py_None));
    self->readinto_honest = false;
    self->payload_shared = true;
  }
  // Copied before the count is read, which may run code writing through a
  // kept view; a copy that fails is tried again on the next call.
  Ref raised(PyErr_GetRaisedException());
  int copied = unshare_payload_locked(self);
  if (raised) {
    if (copied < 0) PyErr_Clear();
    PyErr_SetRaisedException(raised.release());
    return -1;
  }
  Ref copy_error(copied < 0 ? PyErr_GetRaisedException() : nullptr);
  if (take_readinto_result_locked(self, got.get(), ask) < 0) return -1;
  if (!copy_error) return 0;
  PyErr_SetRaisedException(copy_error.release());
  return -1;
}

// What a read asks for after a large payload's bytes are in: its last byte
// and the next header, with little of what follows, so that a next large
// payload finds little of itself buffered, to be copied twice.
constexpr Py_ssize_t AFTER_PAYLOAD_READ = 4 * 1024;

int read_from_file(UnpackerObject* self) {
  Py_ssize_t wanted = payload_wanted_locked(self);
  if (wanted > 0 && self->readinto_method != Py_None) return read_into_payload_locked(self, wanted);
  Py_ssize_t room = self->max_buffer_size - (self->tail - self->head);
  if (room <= 0) {
    raise_by_name("BufferFull", nullptr);
    return -1;
  }
  Ref read = Ref::borrow(self->read_method);
  Py_ssize_t ask = std::min(room, self->read_size);
  // A pending payload is asked for exactly what it misses.
  if (wanted > 0)
    ask = std::min(ask, wanted);
  else if (self->ctx.payload)
    ask = std::min(ask, AFTER_PAYLOAD_READ);
  Ref chunk(PyObject_CallFunction(read.get(), "n", ask));
  if (!chunk) return -1;
  int truth = PyObject_IsTrue(chunk.get());
  if (truth < 0) return -1;
  if (!truth) return end_source_locked(self);
  char* data;
  Py_ssize_t len;
  if (PyBytes_AsStringAndSize(chunk.get(), &data, &len) < 0) return -1;
  return append_buffer(self, data, len, chunk.get());
}

// Marks the driver as running for its whole duration.
struct RunningScope {
  UnpackerObject* self;
  explicit RunningScope(UnpackerObject* u) : self(u) { self->in_progress = 1; }
  ~RunningScope() { self->in_progress = 0; }
};

// Entry while the driver runs (from a hook, or another thread) is refused.
int refuse_while_running_locked(UnpackerObject* self, const char* message) {
  if (!self->in_progress) return 0;
  PyErr_SetString(PyExc_RuntimeError, message);
  return -1;
}

// One run of `entry` over the unread bytes, with the position kept in step.
int run_once_locked(UnpackerObject* self, decode_entry entry) {
  self->ctx.active_entry = entry;
  Py_ssize_t h0 = self->head;
  bool filling = self->ctx.payload;
  int code = entry(&self->ctx, input_locked(self), self->tail, &self->head);
  self->position += self->head - h0;
  release_spent_chunk_locked(self);
  if (filling && !self->ctx.payload) self->position += self->payload_filled;
  // The caller takes the result.
  if (code == DECODE_COMPLETE) put_at_rest(&self->ctx);
  return code;
}

// After a value failed to build, what is left of its item is skipped as far as
// the buffer goes, so that the next read starts at the next item; a rest not
// yet buffered is skipped by the next read before anything else.
void discard_failed_item_locked(UnpackerObject* self) {
  PyObject* failure = PyErr_GetRaisedException();
  int code = self->head < self->tail ? run_once_locked(self, decode_skip) : DECODE_NEED_MORE;
  if (code == DECODE_COMPLETE) Py_CLEAR(self->ctx.result);
  // A malformed or too deep rest fails the next read at that byte instead.
  if (code == DECODE_ERROR) PyErr_Clear();
  PyErr_SetRaisedException(failure);
}

// Malformed input and nesting past the limit leave the context where they
// stopped, so that reading again raises the same error at the same position.
int fail_run_locked(UnpackerObject* self, int code) {
  if (code == DECODE_ERROR) {
    if (self->ctx.discarding)
      discard_failed_item_locked(self);
    else
      reset_ctx(&self->ctx);
    return -1;
  }
  if (self->ctx.depth == 0 && self->ctx.state == 0) self->ctx.active_entry = nullptr;
  raise_for_result(code);
  return -1;
}

// Runs `entry` to completion, refilling from the source as the decoder asks.
int drive_locked(UnpackerObject* self, decode_entry entry, bool iterating) {
  for (;;) {
    if (self->head < self->tail) {
      int code = run_once_locked(self, entry);
      if (code == DECODE_COMPLETE) return 0;
      if (code != DECODE_NEED_MORE) return fail_run_locked(self, code);
      if (start_direct_payload_locked(self) < 0) return -1;
    }
    if (self->file_like == Py_None) {
      if (iterating)
        PyErr_SetObject(PyExc_StopIteration, str_no_more_data);
      else
        raise_by_name_msg("OutOfData", "No more data to unpack.");
      return -1;
    }
    if (read_from_file(self) < 0) return -1;
  }
}

PyObject* _unpack(UnpackerObject* self, decode_entry entry, bool iterating) {
  if (refuse_while_running_locked(
          self, "Unpacker cannot be called recursively while unpacking is in progress") < 0)
    return nullptr;
  if (!self->ctx.discarding && self->ctx.active_entry && self->ctx.active_entry != entry) {
    PyErr_SetString(PyExc_ValueError,
                    "Cannot switch unpacking methods while an object is incomplete");
    return nullptr;
  }
  if (unshare_payload_locked(self) < 0) return nullptr;
  RunningScope running(self);
  if (self->ctx.discarding) {
    if (drive_locked(self, decode_skip, iterating) < 0) return nullptr;
    Py_CLEAR(self->ctx.result);
  }
  if (drive_locked(self, entry, iterating) < 0) return nullptr;
  return std::exchange(self->ctx.result, nullptr);
}

using enum DecodeParam;
// clang-format off
constexpr DecodeParams init_layout({
    FILE_LIKE, READ_SIZE, USE_LIST, RAW, TIMESTAMP, STRICT_MAP_KEY, OBJECT_HOOK,
    OBJECT_PAIRS_HOOK, LIST_HOOK, UNICODE_ERRORS, MAX_BUFFER_SIZE, EXT_HOOK, MAX_STR_LEN,
    MAX_BIN_LEN, MAX_ARRAY_LEN, MAX_MAP_LEN, MAX_EXT_LEN});
// clang-format on
Params init_params("__init__", init_layout.names, 1, 0);
const char* const feed_names[] = {"next_bytes"};
Params feed_params("feed", feed_names, 1, 1);
const char* const nbytes_names[] = {"nbytes"};
Params read_bytes_params("read_bytes", nbytes_names, 1, 1);
Params unpack_params("unpack");
Params skip_params("skip");
Params array_header_params("read_array_header");
Params map_header_params("read_map_header");
Params tell_params("tell");
Params next_params("__next__");

// Options an Unpacker has before a successful __init__: every limit 0, so
// that nothing can be buffered or decoded, and no hook.
DecodeOptions options_uninitialised() {
  DecodeOptions o;
  o.ext_hook.reset();
  for (Py_ssize_t& limit : o.limits) limit = 0;
  return o;
}

// The context at rest with the options in self->options; a failure, which
// leaves some of them unread, is for the caller to undo.
void set_uninitialised_locked(UnpackerObject* self) {
  // The old options may hold the last reference to code that runs when freed.
  DecodeOptions old = std::exchange(self->options, options_uninitialised());
  (void)fill_ctx(&self->ctx, self->options);
  drop_chunk_locked(self);
  PyMem_Free(self->buffer);
  self->buffer = nullptr;
  self->buffer_size = self->head = self->tail = 0;
  self->read_size = self->max_buffer_size = 0;
  self->position = 0;
  replace_field(&self->file_like, Py_NewRef(Py_None));
  replace_field(&self->read_method, Py_NewRef(Py_None));
  replace_field(&self->readinto_method, Py_NewRef(Py_None));
  self->readinto_honest = false;
}

// `type`'s order, held: a dict lookup below may run a key's __eq__, which can
// reassign __bases__ and free the tuple. Taken through type's own __mro__
// getter, which a metaclass cannot replace and another thread cannot race.
Ref mro_of(PyTypeObject* type) {
  Ref type_dict(PyType_GetDict(&PyType_Type));
  PyObject* getter = nullptr;
  if (!type_dict || PyDict_GetItemRef(type_dict.get(), str_mro, &getter) < 0) return Ref();
  Ref held(getter);
  if (!getter || !Py_TYPE(getter)->tp_descr_get) {
    PyErr_SetString(PyExc_SystemError, "type.__mro__ has no getter");
    return Ref();
  }
  auto* as_object = reinterpret_cast<PyObject*>(type);
  return Ref(Py_TYPE(getter)->tp_descr_get(getter, as_object,
                                           reinterpret_cast<PyObject*>(Py_TYPE(as_object))));
}

// The class first in `type`'s order to define `name`, with what it defines
// there in *attr; null when none does. -1 on error.
int defining_class(PyTypeObject* type, PyObject* name, Ref* owner, Ref* attr) {
  Ref mro = mro_of(type);
  if (!mro) return -1;
  if (!PyTuple_Check(mro.get())) return 0;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); i++) {
    auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i));
    if (!PyType_Check(base)) continue;
    Ref dict(PyType_GetDict(base));
    PyObject* found = nullptr;
    if (dict && PyDict_GetItemRef(dict.get(), name, &found) < 0) return -1;
    if (found) {
      *owner = Ref::borrow(reinterpret_cast<PyObject*>(base));
      *attr = Ref(found);
      return 0;
    }
  }
  return 0;
}

// Whether `method` is the function or method descriptor `attr` bound to `self`.
bool is_bound(PyObject* method, PyObject* self, PyObject* attr) {
  if (PyMethod_Check(method))
    return PyMethod_GET_SELF(method) == self && PyMethod_GET_FUNCTION(method) == attr;
  if (PyCFunction_Check(method) && Py_IS_TYPE(attr, &PyMethodDescr_Type))
    return PyCFunction_GET_SELF(method) == self &&
           reinterpret_cast<PyCFunctionObject*>(method)->m_ml ==
               reinterpret_cast<PyMethodDescrObject*>(attr)->d_method;
  return false;
}

// The source's bound readinto, or None. It is used only when it and `read`
// are defined by one class and reached on the source as they are defined, so
// that a class overriding read alone (or an instance attribute) is still read
// through its read.
PyObject* readinto_of(PyObject* file_like, PyObject* read) {
  // Held: that code may also reassign the source's __class__.
  Ref type_ref = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(file_like)));
  auto* type = reinterpret_cast<PyTypeObject*>(type_ref.get());
  Ref read_owner, readinto_owner, read_attr, readinto_attr;
  if (defining_class(type, module_globals.str_read, &read_owner, &read_attr) < 0 ||
      defining_class(type, str_readinto, &readinto_owner, &readinto_attr) < 0)
    return nullptr;
  PyObject* plain = readinto_attr.get();
  if (!read_owner || read_owner.get() != readinto_owner.get() ||
      !is_bound(read, file_like, read_attr.get()) ||
      !(PyFunction_Check(plain) || Py_IS_TYPE(plain, &PyMethodDescr_Type)))
    return Py_NewRef(Py_None);
  PyObject* readinto = nullptr;
  if (PyObject_GetOptionalAttr(file_like, str_readinto, &readinto) < 0) return nullptr;
  if (readinto && is_bound(readinto, file_like, readinto_attr.get())) return readinto;
  Py_XDECREF(readinto);
  return Py_NewRef(Py_None);
}

// Exact types only: a subclass may override readinto. readinto_of has made
// sure the readinto in use is the type's own.
bool writes_what_it_reports(PyObject* file_like) {
  for (PyObject* type : honest_reader_types)
    if (reinterpret_cast<PyObject*>(Py_TYPE(file_like)) == type) return true;
  return false;
}

int init_locked(UnpackerObject* self, DecodeOptions& o, PyObject* file_like) {
  reset_ctx(&self->ctx);
  key_cache_release(&self->ctx);
  key_cache_init(&self->ctx, self->key_cache, KEY_CACHE_SLOTS, PY_SSIZE_T_MAX);
  drop_chunk_locked(self);
  PyMem_Free(self->buffer);
  self->buffer = nullptr;
  // The context reads through the record it is filled from below; until
  // then, nothing decodes (the object is refused while this runs).
  // The old hooks go now, in order (a discarded temporary: clang warns on the bare expression).
  static_cast<void>(DecodeOptions(std::exchange(self->options, std::move(o))));
  DecodeOptions& opts = self->options;
  replace_field(&self->file_like, Py_NewRef(file_like));
  // Any object but None is the source, even one that is false (empty for
  // now); the previous source's read must not outlive a re-initialisation.
  replace_field(&self->read_method, Py_NewRef(Py_None));
  replace_field(&self->readinto_method, Py_NewRef(Py_None));
  self->readinto_honest = false;
  if (PyObject_IsTrue(file_like) < 0) return -1;
  if (file_like != Py_None) {
    PyObject* read = PyObject_GetAttr(file_like, module_globals.str_read);
    if (!read) return -1;
    replace_field(&self->read_method, read);
    if (!PyCallable_Check(read)) {
      PyErr_SetString(PyExc_TypeError, "`file_like.read` must be a callable.");
      return -1;
    }
    PyObject* readinto = readinto_of(file_like, read);
    if (!readinto) {
      // readinto only spares a copy: a source whose lookup fails is read with read.
      if (PyErr_ExceptionMatches(PyExc_MemoryError)) return -1;
      PyErr_Clear();
      readinto = Py_NewRef(Py_None);
    }
    replace_field(&self->readinto_method, readinto);
    self->readinto_honest = readinto != Py_None && writes_what_it_reports(file_like);
  }
  Py_ssize_t limit = opts.max_buffer_size ? opts.max_buffer_size : UNBOUNDED_MAX_BUFFER_SIZE;
  derive_limits(opts.limits, limit);
  if (opts.read_size < 0) {
    PyErr_Format(PyExc_ValueError, "read_size must not be negative, got %zd", opts.read_size);
    return -1;
  }
  if (opts.read_size > limit) {
    PyErr_SetString(PyExc_ValueError, "read_size should be less or equal to max_buffer_size");
    return -1;
  }
  self->max_buffer_size = limit;
  self->read_size = opts.read_size ? opts.read_size : std::min(limit, DEFAULT_READ_SIZE_CAP);
  self->buffer = static_cast<char*>(PyMem_Malloc(self->read_size));
  if (!self->buffer) {
    PyErr_SetString(PyExc_MemoryError, "Unable to allocate internal buffer.");
    return -1;
  }
  self->buffer_size = self->read_size;
  self->position = 0;
  self->head = self->tail = 0;
  if (take_errors_text(&opts) < 0) return -1;
  return fill_ctx(&self->ctx, opts);
}

int unpacker_init_parsed(UnpackerObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  PyObject* file_like = Py_None;
  DecodeOptions o;
  if (parse_decode_options(init_params, init_layout, args, nargs, kwnames, &file_like, &o) < 0)
    return -1;
  CriticalSection cs(reinterpret_cast<PyObject*>(self));
  if (refuse_while_running_locked(
          self, "Unpacker.__init__() cannot be called while unpacking is in progress") < 0)
    return -1;
  // Releasing the old hooks may run code that calls back in while the buffer
  // and context are half replaced.
  RunningScope running(self);
  if (init_locked(self, o, file_like) == 0) return 0;
  PyObject* failure = PyErr_GetRaisedException();
  set_uninitialised_locked(self);
  PyErr_SetRaisedException(failure);
  return -1;
}

int unpacker_init(PyObject* op, PyObject* args, PyObject* kwargs) {
  FlatArgs flat;
  if (flatten_args(args, kwargs, &flat) < 0) return -1;
  return unpacker_init_parsed(as_unpacker(op), flat.array(), flat.nargs, flat.kwnames.get());
}

PyObject* unpacker_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* op = type->tp_alloc(type, 0);
  if (!op) return nullptr;
  UnpackerObject* self = as_unpacker(op);
  new (&self->options) DecodeOptions(options_uninitialised());
  attach_stack(&self->ctx, self->stack, STACK_DEPTH);
  (void)fill_ctx(&self->ctx, self->options);
  self->file_like = Py_NewRef(Py_None);
  self->read_method = Py_NewRef(Py_None);
  self->readinto_method = Py_NewRef(Py_None);
  return op;
}

PyObject* unpacker_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(type);
  if (tp != &UnpackerType) return call_type_generic(type, args, nargs, kwnames);
  Ref self(unpacker_new(tp, nullptr, nullptr));
  if (!self) return nullptr;
  if (unpacker_init_parsed(as_unpacker(self.get()), args, nargs, kwnames) < 0) return nullptr;
  return self.release();
}

PyObject* unpacker_feed(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* next_bytes;
  if (parse_args(feed_params, args, nargs, kwnames, &next_bytes) < 0) return nullptr;
  UnpackerObject* self = as_unpacker(op);
  CriticalSection cs(op);
  if (refuse_while_running_locked(
          self, "Unpacker.feed() cannot be called while unpacking is in progress") < 0)
    return nullptr;
  if (self->file_like != Py_None) {
    PyErr_SetString(PyExc_AssertionError,
                    "unpacker.feed() is not be able to use with `file_like`.");
    return nullptr;
  }
  Py_buffer view;
  const char* data;
  Py_ssize_t len;
  if (!get_data_from_buffer(next_bytes, &view, &data, &len)) return nullptr;
  int rc = append_buffer(self, data, len, next_bytes);
  PyBuffer_Release(&view);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* run_entry(PyObject* op, const Params<0>& params, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, decode_entry entry) {
  if (parse_args(params, args, nargs, kwnames) < 0) return nullptr;
  CriticalSection cs(op);
  return _unpack(as_unpacker(op), entry, false);
}

PyObject* unpacker_unpack(PyObject* op, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return run_entry(op, unpack_params, args, nargs, kwnames, decode_construct);
}

PyObject* unpacker_skip(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Ref done(run_entry(op, skip_params, args, nargs, kwnames, decode_skip));
  if (!done) return nullptr;
  Py_RETURN_NONE;
}

PyObject* unpacker_read_array_header(PyObject* op, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  return run_entry(op, array_header_params, args, nargs, kwnames, decode_array_header);
}

PyObject* unpacker_read_map_header(PyObject* op, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return run_entry(op, map_header_params, args, nargs, kwnames, decode_map_header);
}

PyObject* unpacker_iternext(PyObject* op) {
  if (check_stack_room() < 0) return nullptr;
  CriticalSection cs(op);
  return _unpack(as_unpacker(op), decode_construct, true);
}

PyObject* unpacker_next(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (parse_args(next_params, args, nargs, kwnames) < 0) return nullptr;
  return unpacker_iternext(op);
}

PyObject* unpacker_read_bytes(PyObject* op, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  PyObject* nbytes_obj;
  if (parse_args(read_bytes_params, args, nargs, kwnames, &nbytes_obj) < 0) return nullptr;
  Py_ssize_t nbytes;
  if (convert_ssize(nbytes_obj, &nbytes) < 0) return nullptr;
  if (nbytes < 0) {
    PyErr_Format(PyExc_ValueError, "read_bytes() nbytes must not be negative, got %zd", nbytes);
    return nullptr;
  }
  UnpackerObject* self = as_unpacker(op);
  CriticalSection cs(op);
  if (refuse_while_running_locked(
          self, "Unpacker.read_bytes() cannot be called while unpacking is in progress") < 0)
    return nullptr;
  if (self->ctx.active_entry) {
    PyErr_SetString(PyExc_ValueError,
                    "Cannot switch unpacking methods while an object is incomplete");
    return nullptr;
  }
  Py_ssize_t available = self->tail - self->head;
  Py_ssize_t n = nbytes < available ? nbytes : available;
  const char* input = input_locked(self);
  PyObject* taken = PyBytes_FromStringAndSize(input ? input + self->head : "", n);
  if (!taken) return nullptr;
  self->head += n;
  if (available < nbytes && self->file_like != Py_None) {
    // The put-back below is sound only if nothing replaced the buffer meanwhile.
    RunningScope running(self);
    Ref count(PyLong_FromSsize_t(nbytes - n));
    Ref more(count
                 ? PyObject_CallMethodOneArg(self->file_like, module_globals.str_read, count.get())
                 : nullptr);
    if (more) PyBytes_Concat(&taken, more.get());
    if (!more || !taken) {
      // Put the buffered bytes back so that a failed read loses no stream data.
      Py_XDECREF(taken);
      self->head -= n;
      return nullptr;
    }
    n = PyBytes_GET_SIZE(taken);
  }
  self->position += n;
  release_spent_chunk_locked(self);
  return taken;
}

PyObject* unpacker_tell(PyObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (parse_args(tell_params, args, nargs, kwnames) < 0) return nullptr;
  CriticalSection cs(op);
  return PyLong_FromUnsignedLongLong(as_unpacker(op)->position);
}

constexpr const char NOT_PICKLABLE[] =
    "self.ctx cannot be converted to a Python object for pickling";

int unpacker_traverse(PyObject* op, visitproc visit, void* arg) {
  UnpackerObject* self = as_unpacker(op);
  Py_VISIT(self->file_like);
  Py_VISIT(self->read_method);
  Py_VISIT(self->readinto_method);
  if (int rc = self->options.traverse(visit, arg)) return rc;
  // A partly decoded object can hold a cycle back to this Unpacker.
  for (uint32_t i = 0; i < self->ctx.depth; i++) {
    if (int rc = visit_held(self->ctx.stack[i].container, visit, arg)) return rc;
    Py_VISIT(self->ctx.stack[i].pending_key);
  }
  Py_VISIT(self->ctx.result);
  return 0;
}

int unpacker_clear(PyObject* op) {
  UnpackerObject* self = as_unpacker(op);
  // Releasing the partly decoded object or the hooks may run code that calls back in.
  RunningScope running(self);
  reset_ctx(&self->ctx);
  set_uninitialised_locked(self);
  return 0;
}

void unpacker_dealloc(PyObject* op) {
  if (Py_TYPE(op)->tp_finalize && PyObject_CallFinalizerFromDealloc(op) < 0) return;
  dealloc_object(op, [self = as_unpacker(op)] {
    reset_ctx(&self->ctx);
    key_cache_release(&self->ctx);
    Py_CLEAR(self->chunk);
    PyMem_Free(self->buffer);
    self->buffer = nullptr;
    Py_CLEAR(self->file_like);
    Py_CLEAR(self->read_method);
    Py_CLEAR(self->readinto_method);
    self->options.~DecodeOptions();
  });
}

PyMethodDef unpacker_methods[] = {
    {"feed", FASTCALL(unpacker_feed), METHOD_FLAGS,
     "Unpacker.feed(self, next_bytes)\n\nAppend `next_bytes` to internal buffer."},
    {"read_bytes", FASTCALL(unpacker_read_bytes), METHOD_FLAGS,
     "Unpacker.read_bytes(self, Py_ssize_t nbytes)\n\nRead a specified number of raw bytes from "
     "the stream"},
    {"unpack", FASTCALL(unpacker_unpack), METHOD_FLAGS,
     "Unpacker.unpack(self)\n\nUnpack one object\n\nRaises `OutOfData` when there are no more "
     "bytes to unpack."},
    {"skip", FASTCALL(unpacker_skip), METHOD_FLAGS,
     "Unpacker.skip(self)\n\nRead and ignore one object, returning None\n\nRaises `OutOfData` "
     "when there are no more bytes to unpack."},
    {"read_array_header", FASTCALL(unpacker_read_array_header), METHOD_FLAGS,
     "Unpacker.read_array_header(self)\n\nassuming the next object is an array, return its size "
     "n, such that\nthe next n unpack() calls will iterate over its contents.\n\nRaises "
     "`OutOfData` when there are no more bytes to unpack."},
    {"read_map_header", FASTCALL(unpacker_read_map_header), METHOD_FLAGS,
     "Unpacker.read_map_header(self)\n\nassuming the next object is a map, return its size n, "
     "such that the\nnext n * 2 unpack() calls will iterate over its key-value pairs.\n\nRaises "
     "`OutOfData` when there are no more bytes to unpack."},
    {"tell", FASTCALL(unpacker_tell), METHOD_FLAGS,
     "Unpacker.tell(self)\n\nReturns the current position of the Unpacker in bytes, i.e., the\n"
     "number of bytes that were read from the input, also the starting\nposition of the next "
     "object."},
    {"__next__", FASTCALL(unpacker_next), METHOD_FLAGS | METH_COEXIST, "Implement next(self)."},
    reduce_method<NOT_PICKLABLE>(),
    setstate_method<NOT_PICKLABLE>(),
    {nullptr, nullptr, 0, nullptr},
};

const char unpacker_doc[] =
    "Unpacker(file_like=None, *, read_size=0, use_list=True, raw=False, timestamp=0, "
    "strict_map_key=True, object_hook=None, object_pairs_hook=None, list_hook=None, "
    "unicode_errors=None, max_buffer_size=100*1024*1024, ext_hook=ExtType, max_str_len=-1, "
    "max_bin_len=-1, max_array_len=-1, max_map_len=-1, max_ext_len=-1)\n"
    "\n"
    "Streaming unpacker.\n"
    "\n"
    "Objects are read from `file_like` (anything with a `read(n)` method returning bytes)\n"
    "or from bytes given to `feed()`, and come out of `unpack()` or iteration.\n"
    "\n"
    "When a value cannot be built (invalid UTF-8, a limit, a hook that raises), the\n"
    "whole top-level item it belongs to is dropped: the next read returns the item\n"
    "after it, and `tell()` is where that one starts. Malformed input (FormatError)\n"
    "and nesting too deep (StackError) stay where they failed: reading again raises\n"
    "the same error, and `tell()` does not move.\n"
    "\n"
    ":param file_like: source of bytes; when given, `feed()` is not available.\n"
    ":param int read_size: bytes asked of one `read()` call; 0 means min(1 MiB, max_buffer_size).\n"
    ":param bool use_list: arrays become lists (True) or tuples (False).\n"
    ":param bool raw: strings become bytes instead of str.\n"
    ":param int timestamp: Timestamp values as 0 Timestamp, 1 float, 2 int nanoseconds, "
    "3 aware datetime.\n"
    ":param bool strict_map_key: only str and bytes are accepted as map keys.\n"
    ":param object_hook: called with every decoded dict; its result replaces it.\n"
    ":param object_pairs_hook: called with every map as a list of (key, value) pairs.\n"
    ":param list_hook: called with every decoded array; its result replaces it.\n"
    ":param str unicode_errors: error handler for decoding UTF-8 (default 'strict').\n"
    ":param int max_buffer_size: most unread bytes held at once; 0 means 2**31-1.\n"
    ":param ext_hook: called as ext_hook(code, data) for extension types.\n"
    ":param int max_str_len, max_bin_len, max_array_len, max_map_len, max_ext_len:\n"
    "    limits on single items; -1 derives them from max_buffer_size.";

}  // namespace

int unpacker_params_init() {
  if (!str_readinto && !(str_readinto = PyUnicode_InternFromString("readinto"))) return -1;
  if (!str_mro && !(str_mro = PyUnicode_InternFromString("__mro__"))) return -1;
  if (!str_no_more_data &&
      !(str_no_more_data = PyUnicode_InternFromString("No more data to unpack.")))
    return -1;
  if (lent_bytes_ready() < 0) return -1;
  if (!honest_reader_types[0]) {
    Ref io(PyImport_ImportModule("io"));
    if (!io) return -1;
    const char* names[std::size(honest_reader_types)] = {"BytesIO", "FileIO"};
    for (size_t i = 0; i < std::size(names); i++)
      if (!(honest_reader_types[i] = PyObject_GetAttrString(io.get(), names[i]))) return -1;
  }
  return params_init({&init_params, &feed_params, &read_bytes_params, &setstate_params});
}

PyTypeObject UnpackerType = [] {
  PyTypeObject t = class_type({.name = "quoril._cquoril.Unpacker",
                               .basicsize = sizeof(UnpackerObject),
                               .doc = unpacker_doc,
                               .dealloc = unpacker_dealloc,
                               .traverse = unpacker_traverse,
                               .clear = unpacker_clear,
                               .methods = unpacker_methods,
                               .init = unpacker_init,
                               .new_ = unpacker_new,
                               .vectorcall = unpacker_vectorcall});
  t.tp_iter = PyObject_SelfIter;
  t.tp_iternext = unpacker_iternext;
  return t;
}();
