// The resumable, non-recursive MessagePack state machine.
#include <utility>

#include "decoder/wire.h"

namespace {

// Whether the value now being read is a map key (its str may come from the cache).
inline bool reading_key(const stack_entry* stack, uint32_t depth) {
  return depth && stack[depth - 1].container_type == EXPECT_KEY;
}

void discard_built(decoder_ctx* ctx, uint32_t depth) {
  for (uint32_t i = 0; i < depth; i++) {
    Py_CLEAR(ctx->stack[i].container);
    Py_CLEAR(ctx->stack[i].pending_key);
    ctx->stack[i].presized = 0;
  }
  ctx->presized_open = 0;
  ctx->discarding = true;
}

// The payload the Unpacker filled, completed by its last byte.
PyObject* finish_payload(decoder_ctx* ctx, unsigned char last) {
  PyObject* bytes = std::exchange(ctx->payload, nullptr);
  PyBytes_AS_STRING(bytes)[PyBytes_GET_SIZE(bytes) - 1] = static_cast<char>(last);
  return bytes;
}

template <bool construct>
int run(decoder_ctx* ctx, const char* data, Py_ssize_t len, Py_ssize_t* off) {
  const unsigned char* const start = reinterpret_cast<const unsigned char*>(data);
  const unsigned char* p = start + *off;
  const unsigned char* const e = start + len;
  if (p >= e) return DECODE_NEED_MORE;
  uint32_t state = ctx->state;
  uint64_t segment_len = ctx->segment_len;
  uint32_t depth = ctx->depth;
  PyObject* value = nullptr;  // owned: the value being delivered
  uint64_t count = 0;         // the count of a container being started
  bool is_map = false;
  int code = DECODE_ERROR;
  // Held in a register: hooks called below could otherwise make every access reload it.
  stack_entry* stack = ctx->stack;

  if (state == STATE_DELIVER_NOTHING) {
    // Left by a construct-mode failure for the driver to finish in skip mode.
    if (construct) {
      PyErr_SetString(PyExc_RuntimeError, "a failed item must be skipped before the next");
      return DECODE_ERROR;
    }
    state = S_HEADER;
    goto deliver;
  }
  if (state != S_HEADER) goto segment;

header : {
  unsigned b = *p;
  const HeaderAction& action = headers.at[b];
  switch (action.kind) {
    case H_POSFIX:
      if (construct && !(value = PyLong_FromLong(b))) goto fail;
      goto deliver;
    case H_NEGFIX:
      if (construct && !(value = PyLong_FromLong(static_cast<long>(b) - 256))) goto fail;
      goto deliver;
    case H_FIXMAP:
      count = b & 0x0f;
      is_map = true;
      goto container;
    case H_FIXARRAY:
      count = b & 0x0f;
      is_map = false;
      goto container;
    case H_EMPTY_STR:
      if (construct && !(value = make_str(ctx, "", 0, reading_key(stack, depth)))) goto fail;
      goto deliver;
    case H_NIL:
      if (construct) value = Py_NewRef(Py_None);
      goto deliver;
    case H_FALSE:
      if (construct) value = Py_NewRef(Py_False);
      goto deliver;
    case H_TRUE:
      if (construct) value = Py_NewRef(Py_True);
      goto deliver;
    case H_NEVER_USED: code = DECODE_MALFORMED; goto fail_sticky;
    case H_NUMBER:
      // Numbers fill array-heavy documents: one whole in the input skips the
      // segment's bookkeeping.
      if (static_cast<uint64_t>(e - p) > action.segment_len) [[likely]] {
        if (construct && !(value = make_number(action.state, p + 1, action.segment_len))) goto fail;
        p += action.segment_len;
        goto deliver;
      }
      [[fallthrough]];
    case H_SEGMENT:
      state = action.state;
      segment_len = action.segment_len;
      p++;
      goto segment;
  }
}

segment : {
  if (static_cast<uint64_t>(e - p) < segment_len) {
    ctx->state = state;
    ctx->segment_len = segment_len;
    ctx->depth = depth;
    *off = p - start;
    return DECODE_NEED_MORE;
  }
  const unsigned char* seg = p;
  p += segment_len - 1;
  switch (state) {
    case S_BIN8_LEN:
    case S_BIN16_LEN:
    case S_BIN32_LEN:
    case S_STR8_LEN:
    case S_STR16_LEN:
    case S_STR32_LEN: {
      uint64_t n = load_be(seg, segment_len);
      bool is_bin = state <= S_BIN32_LEN;
      if (n == 0) {
        if (construct) {
          value = is_bin ? make_bin(ctx, "", 0) : make_str(ctx, "", 0, reading_key(stack, depth));
          if (!value) goto fail;
        }
        goto deliver;
      }
      state = is_bin ? S_BIN_BODY : S_STR_BODY;
      segment_len = n;
      p++;
      goto segment;
    }
    case S_EXT8_LEN:
    case S_EXT16_LEN:
    case S_EXT32_LEN:
      segment_len = load_be(seg, segment_len) + 1;  // the type byte, then the data
      state = S_EXT_BODY;
      p++;
      goto segment;
    case S_FLOAT32:
    case S_FLOAT64:
    case S_UINT8:
    case S_UINT16:
    case S_UINT32:
    case S_UINT64:
    case S_INT8:
    case S_INT16:
    case S_INT32:
    case S_INT64:
      if (construct && !(value = make_number(state, seg, segment_len))) goto fail;
      goto deliver;
    case S_ARRAY16_LEN:
    case S_ARRAY32_LEN:
    case S_MAP16_LEN:
    case S_MAP32_LEN:
      count = load_be(seg, segment_len);
      is_map = state >= S_MAP16_LEN;
      goto container;
    case S_STR_BODY:
      if (construct && !(value = make_str(ctx, reinterpret_cast<const char*>(seg), segment_len,
                                          reading_key(stack, depth))))
        goto fail;
      goto deliver;
    case S_BIN_BODY:
      if (construct) {
        value = ctx->payload ? finish_payload(ctx, *seg)
                             : make_bin(ctx, reinterpret_cast<const char*>(seg), segment_len);
        if (!value) goto fail;
      }
      goto deliver;
    case S_EXT_BODY:
      if (construct && !(value = make_ext(ctx, reinterpret_cast<const char*>(seg), segment_len)))
        goto fail;
      goto deliver;
    default:
      PyErr_Format(PyExc_RuntimeError, "Invalid state: %d", static_cast<int>(state));
      goto fail;
  }
}

container : {
  if (depth == ctx->max_depth) {
    code = DECODE_TOO_DEEP;
    goto fail_sticky;
  }
  if (depth == ctx->stack_capacity) {
    if (grow_stack(ctx) < 0) goto fail_sticky;
    stack = ctx->stack;
  }
  PyObject* made = nullptr;
  uint64_t presized = 0;
  if (construct) {
    // What follows the header bounds how many items can really come.
    made = open_container(ctx, is_map, count, static_cast<uint64_t>(e - p - 1), &presized);
    if (!made) goto fail_container;
  }
  if (count == 0) {
    if (construct && !(value = is_map ? end_map(ctx, made) : end_array(ctx, made))) goto fail;
    goto deliver;
  }
  stack_entry& entry = stack[depth++];
  entry.container = made;
  entry.size = count;
  entry.count = 0;
  entry.container_type = is_map ? EXPECT_KEY : EXPECT_ITEM;
  entry.pending_key = nullptr;
  entry.presized = presized;
  goto next;
}

deliver:
  for (;;) {
    if (depth == 0) {
      ctx->result = construct ? value : Py_NewRef(Py_None);
      ctx->depth = 0;
      *off = p + 1 - start;
      return DECODE_COMPLETE;
    }
    stack_entry& entry = stack[depth - 1];
    switch (entry.container_type) {
      case EXPECT_ITEM:
        if (construct) {
          PyObject* item = value;
          value = nullptr;
          if (set_array_item(entry.container, entry.count, item) < 0) goto fail;
        }
        if (++entry.count < entry.size) goto next;
        value = entry.container;
        entry.container = nullptr;
        if (entry.presized) [[unlikely]]
          ctx->presized_open -= entry.presized;
        depth--;
        if (construct && !(value = end_array(ctx, value))) goto fail;
        continue;
      case EXPECT_KEY:
        entry.pending_key = value;
        value = nullptr;
        entry.container_type = EXPECT_VALUE;
        goto next;
      case EXPECT_VALUE: {
        PyObject* key = entry.pending_key;
        entry.pending_key = nullptr;
        if (construct) {
          PyObject* v = value;
          value = nullptr;
          if (set_map_item(ctx, entry.container, entry.count, key, v) < 0) goto fail;
        }
        if (++entry.count < entry.size) {
          entry.container_type = EXPECT_KEY;
          goto next;
        }
        value = entry.container;
        entry.container = nullptr;
        if (entry.presized) [[unlikely]]
          ctx->presized_open -= entry.presized;
        depth--;
        if (construct && !(value = end_map(ctx, value))) goto fail;
        continue;
      }
      default:
        PyErr_Format(PyExc_RuntimeError, "Invalid container type: %u",
                     static_cast<unsigned>(entry.container_type));
        goto fail;
    }
  }

next:
  p++;
  state = S_HEADER;
  if (p == e) {
    ctx->state = S_HEADER;
    ctx->segment_len = segment_len;
    ctx->depth = depth;
    *off = len;
    return DECODE_NEED_MORE;
  }
  goto header;

// The item ending at p is consumed but built nothing. In construct mode what
// was built of the enclosing items is dropped and the rest of them is left to
// be skipped, so that no value is ever read from the middle of a failed one.
fail:
  Py_XDECREF(value);
  if (construct) {
    discard_built(ctx, depth);
    state = STATE_DELIVER_NOTHING;
  }
  ctx->state = state;
  ctx->segment_len = segment_len;
  ctx->depth = depth;
  *off = p - start;
  return code;

// A container header consumed whose container could not be made: its items
// are skipped as if it had been.
fail_container:
  if (count == 0) goto fail;
  {
    stack_entry& entry = ctx->stack[depth++];
    entry = {nullptr, count, 0, is_map ? EXPECT_KEY : EXPECT_ITEM, nullptr, 0};
  }
  discard_built(ctx, depth);
  ctx->state = S_HEADER;
  ctx->segment_len = 0;
  ctx->depth = depth;
  *off = p + 1 - start;
  return DECODE_ERROR;

// Nothing at p is consumed: the next run meets the same byte, and the same error.
fail_sticky:
  if (state != S_HEADER) {
    p -= segment_len - 1;  // back to the start of the header's length bytes
  }
  ctx->state = state;
  ctx->segment_len = segment_len;
  ctx->depth = depth;
  *off = p - start;
  return code;
}

// A container's header alone: its fix kind, or the 16- and 32-bit forms whose
// states are `len16` and `len16 + 1`.
int read_header(decoder_ctx* ctx, const char* data, Py_ssize_t len, Py_ssize_t* off,
                HeaderKind fix_kind, State len16) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data) + *off;
  Py_ssize_t avail = len - *off;
  unsigned b = p[0];
  const HeaderAction& action = headers.at[b];
  uint64_t n;
  Py_ssize_t size;
  if (action.kind == fix_kind) {
    n = b & 0x0f;
    size = 1;
  } else if (action.kind == H_SEGMENT && (action.state == len16 || action.state == len16 + 1)) {
    size = 1 + action.segment_len;
    if (avail < size) return DECODE_NEED_MORE;
    n = load_be(p + 1, action.segment_len);
  } else {
    PyErr_SetString(PyExc_ValueError, "Unexpected type header on stream");
    return DECODE_ERROR;
  }
  PyObject* count = PyLong_FromUnsignedLongLong(n);
  if (!count) return DECODE_ERROR;
  ctx->result = count;
  *off += size;
  return DECODE_COMPLETE;
}

}  // namespace

int run_decoder(bool construct, decoder_ctx* ctx, const char* data, Py_ssize_t len,
                Py_ssize_t* off) {
  return construct ? run<true>(ctx, data, len, off) : run<false>(ctx, data, len, off);
}

int decode_construct(decoder_ctx* ctx, const char* data, Py_ssize_t len, Py_ssize_t* off) {
  return run<true>(ctx, data, len, off);
}

int decode_skip(decoder_ctx* ctx, const char* data, Py_ssize_t len, Py_ssize_t* off) {
  return run<false>(ctx, data, len, off);
}

int decode_array_header(decoder_ctx* ctx, const char* data, Py_ssize_t len, Py_ssize_t* off) {
  return read_header(ctx, data, len, off, H_FIXARRAY, S_ARRAY16_LEN);
}

int decode_map_header(decoder_ctx* ctx, const char* data, Py_ssize_t len, Py_ssize_t* off) {
  return read_header(ctx, data, len, off, H_FIXMAP, S_MAP16_LEN);
}
