// One-shot decoding: unpackb and default_read_extended_type.
#include "_cquoril/args.h"
#include "_cquoril/module.h"
#include "_unpacker/input.h"
#include "decoder/ctx.h"
#include "decoder/options.h"

#include <new>

int get_data_from_buffer(PyObject* obj, Py_buffer* view, const char** buf, Py_ssize_t* buf_len) {
  if (PyBytes_CheckExact(obj)) {
    // Immutable and kept alive by the caller: no export is needed to read it.
    view->obj = nullptr;
    view->buf = PyBytes_AS_STRING(obj);
    view->len = PyBytes_GET_SIZE(obj);
    *buf = PyBytes_AS_STRING(obj);
    *buf_len = PyBytes_GET_SIZE(obj);
    return 1;
  }
  if (PyObject_GetBuffer(obj, view, PyBUF_FULL_RO) < 0) return 0;
  if (view->itemsize != 1) {
    PyBuffer_Release(view);
    PyErr_SetString(PyExc_BufferError, "cannot unpack from multi-byte object");
    return 0;
  }
  if (!PyBuffer_IsContiguous(view, 'A')) {
    PyBuffer_Release(view);
    Ref copy(PyMemoryView_GetContiguous(obj, PyBUF_READ, 'C'));
    if (!copy || PyObject_GetBuffer(copy.get(), view, PyBUF_SIMPLE) < 0) return 0;
  }
  *buf = static_cast<const char*>(view->buf);
  *buf_len = view->len;
  return 1;
}

void raise_for_result(int code) {
  if (code == DECODE_MALFORMED)
    raise_by_name("FormatError", nullptr);
  else if (code == DECODE_TOO_DEEP)
    raise_by_name("StackError", nullptr);
  else
    PyErr_Format(PyExc_ValueError, "Unpack failed: error = %d", code);
}

namespace {

using enum DecodeParam;
// clang-format off
constexpr DecodeParams unpackb_layout({
    PACKED, OBJECT_HOOK, LIST_HOOK, USE_LIST, RAW, TIMESTAMP, STRICT_MAP_KEY, UNICODE_ERRORS,
    OBJECT_PAIRS_HOOK, EXT_HOOK, MAX_STR_LEN, MAX_BIN_LEN, MAX_ARRAY_LEN, MAX_MAP_LEN,
    MAX_EXT_LEN});
// clang-format on
Params unpackb_params("unpackb", unpackb_layout.names, 1, 1);

const char* const ext_names[] = {"typecode", "data"};
Params read_ext_params("default_read_extended_type", ext_names, 2, 2);

// The options of a call that gives none, and the context filled from them:
// made once by module exec, read-only afterwards (their limits are derived
// per call, in the call's own copy). Never destroyed: they live as long as
// the process.
alignas(DecodeOptions) unsigned char default_options_storage[sizeof(DecodeOptions)];
decoder_ctx default_ctx;

// Releases the key cache and the view on every path out of unpackb. The
// descent leaves nothing else in the context: the caller takes the result.
struct DecodeScope {
  decoder_ctx* ctx;
  Py_buffer* view;
  bool done = false;
  void release() {
    if (done) return;
    done = true;
    if (ctx->keys_holder) key_cache_release(ctx);
    if (view->obj) PyBuffer_Release(view);  // none for bytes
  }
  ~DecodeScope() { release(); }
};

PyObject* extra_data(PyObject* obj, const char* rest, Py_ssize_t n) {
  Ref owned(obj);
  Ref extra(PyBytes_FromStringAndSize(rest, n));
  if (!extra) return nullptr;
  Ref args(PyTuple_Pack(2, obj, extra.get()));
  if (args) raise_by_name("ExtraData", args.get());
  return nullptr;
}

// Decodes the whole input; the context is filled from `options` once the
// input is in hand, or is already filled where they are null.
PyObject* decode(decoder_ctx& ctx, PyObject* source, const DecodeOptions* options) {
  Py_buffer view;
  const char* buf;
  Py_ssize_t buf_len;
  if (!get_data_from_buffer(source, &view, &buf, &buf_len)) return nullptr;
  key_cache_for_call(&ctx);
  DecodeScope scope{&ctx, &view};
  if (options && fill_ctx(&ctx, *options) < 0) return nullptr;
  derive_ctx_limits(&ctx, buf_len);
  Py_ssize_t off = 0;
  int ret = decode_whole(&ctx, buf, buf_len, &off);
  if (ret == DECODE_COMPLETE) {
    PyObject* obj = ctx.result;
    ctx.result = nullptr;
    if (off == buf_len) return obj;
    return extra_data(obj, buf + off, buf_len - off);
  }
  if (ret == DECODE_ERROR) return nullptr;
  scope.release();
  if (ret == DECODE_NEED_MORE)
    PyErr_SetString(PyExc_ValueError, "Unpack failed: incomplete input");
  else
    raise_for_result(ret);
  return nullptr;
}

PyObject* unpackb(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // A bare call, the common one, needs no parse: every option is its default.
  if (nargs == 1 && (!kwnames || !PyTuple_GET_SIZE(kwnames))) {
    if (check_stack_room() < 0) return nullptr;  // what parsing would have checked
    decoder_ctx ctx = default_ctx;
    return decode(ctx, args[0], nullptr);
  }
  PyObject* source = nullptr;  // packed is required
  DecodeOptions o;
  if (parse_decode_options(unpackb_params, unpackb_layout, args, nargs, kwnames, &source, &o) < 0)
    return nullptr;
  if (take_errors_text(&o) < 0) return nullptr;
  decoder_ctx ctx;
  ctx.result = nullptr;
  ctx.payload = nullptr;
  put_at_rest(&ctx);
  return decode(ctx, source, &o);
}

PyObject* default_read_extended_type(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  PyObject* a[2];
  if (parse_args(read_ext_params, args, nargs, kwnames, a) < 0) return nullptr;
  Ref format(PyUnicode_FromString("Cannot decode extended type with typecode=%d"));
  if (!format) return nullptr;
  Ref message(PyUnicode_Format(format.get(), a[0]));
  if (!message) return nullptr;
  PyErr_SetObject(PyExc_NotImplementedError, message.get());
  return nullptr;
}

}  // namespace

int unpackb_params_init() { return params_init({&unpackb_params, &read_ext_params}); }

int unpackb_defaults_init() {
  auto* o = new (default_options_storage) DecodeOptions();
  return fill_ctx(&default_ctx, *o);
}

PyMethodDef unpackb_def = {
    "unpackb", FASTCALL(unpackb), METH_FASTCALL | METH_KEYWORDS,
    "unpackb(packed, *, object_hook=None, list_hook=None, bool use_list=True, bool raw=False, "
    "int timestamp=0, bool strict_map_key=True, unicode_errors=None, object_pairs_hook=None, "
    "ext_hook=ExtType, Py_ssize_t max_str_len=-1, Py_ssize_t max_bin_len=-1, "
    "Py_ssize_t max_array_len=-1, Py_ssize_t max_map_len=-1, Py_ssize_t max_ext_len=-1)\n"
    "\n"
    "Unpack packed_bytes to object. Returns an unpacked object.\n"
    "\n"
    "Raises ``ExtraData`` when *packed* contains extra bytes.\n"
    "Raises ``ValueError`` when *packed* is incomplete.\n"
    "Raises ``FormatError`` when *packed* is not valid quoril.\n"
    "Raises ``StackError`` when *packed* contains too nested.\n"
    "Other exceptions can be raised during unpacking.\n"
    "\n"
    "See :class:`Unpacker` for options.\n"
    "\n"
    "*max_xxx_len* options are configured automatically from ``len(packed)``."};

PyMethodDef default_read_extended_type_def = {
    "default_read_extended_type", FASTCALL(default_read_extended_type),
    METH_FASTCALL | METH_KEYWORDS, "default_read_extended_type(typecode, data)"};
