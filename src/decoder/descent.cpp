// Whole-input decoding by recursive descent, for input known to be complete:
// no resumable state and no explicit stack. Values, hooks, limits and errors
// come from the same operations as the resumable machine's, in the same order.
#include "decoder/wire.h"

#include "_cquoril/args.h"

namespace {

// Levels decoded by recursion. A container deeper than this, or met with
// little C stack left, is decoded by the resumable machine, whose stack is on
// the heap: deep nesting costs no more C stack than the machine alone did.
constexpr uint32_t DESCENT_DEPTH = 32;
constexpr uintptr_t DESCENT_STACK_ROOM = 16 * 1024;

struct Cursor {
  decoder_ctx* ctx;
  const unsigned char* p;  // the next byte to read
  const unsigned char* e;
  int code;  // why the last null came back: a result code of run_decoder
};

bool have(const Cursor& c, uint64_t n) { return static_cast<uint64_t>(c.e - c.p) >= n; }

PyObject* stop(Cursor& c, int code) {
  c.code = code;
  return nullptr;
}

// The item at c.p; null with c.code set when it fails or the input ends in it.
PyObject* item(Cursor& c, uint32_t depth, bool is_key);

bool deep(uint32_t depth) {
  if (depth >= DESCENT_DEPTH) return true;
  auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return here - stack_floor < DESCENT_STACK_ROOM || here < stack_floor;
}

// The container whose header starts at `head`, decoded by the machine.
PyObject* by_machine(Cursor& c, uint32_t depth, const unsigned char* head) {
  decoder_ctx* outer = c.ctx;
  decoder_ctx inner = *outer;  // the options, the key cache and the account of presized slots
  inner.result = nullptr;
  inner.payload = nullptr;
  inner.max_depth = outer->max_depth - depth;
  stack_entry storage[4];
  attach_stack(&inner, storage, 4);
  uint64_t presized_open = outer->presized_open;
  put_at_rest(&inner);
  inner.presized_open = presized_open;
  Py_ssize_t off = 0;
  int code = run_decoder(true, &inner, reinterpret_cast<const char*>(head), c.e - head, &off);
  PyObject* value = nullptr;
  if (code == DECODE_COMPLETE) {
    value = std::exchange(inner.result, nullptr);
    c.p = head + off;
  } else {
    c.code = code;
  }
  // A key cache attached below is the outer context's to release.
  outer->keys = inner.keys;
  outer->keys_holder = inner.keys_holder;
  outer->key_cache_mask = inner.key_cache_mask;
  reset_ctx(&inner);
  release_stack(&inner);
  return value;
}

// Takes the slots the container made ahead back off the account; passes `v` on.
PyObject* close_account(decoder_ctx* ctx, uint64_t presized, PyObject* v) {
  if (presized) [[unlikely]]
    ctx->presized_open -= presized;
  return v;
}

// The number whose `width` bytes follow the header at c.p.
PyObject* number_of(Cursor& c, uint32_t state, uint64_t width) {
  if (!have(c, 1 + width)) return stop(c, DECODE_NEED_MORE);
  const unsigned char* seg = c.p + 1;
  c.p += 1 + width;
  return make_number(state, seg, width);
}

// An array's element, with numbers, which fill number arrays, read without
// the general dispatch: each width is its own case, its reads folded in.
PyObject* element(Cursor& c, uint32_t depth) {
  if (c.p < c.e) {
    unsigned b = *c.p;
    if (b < 0x80) {
      c.p++;
      return PyLong_FromLong(b);
    }
    switch (b) {
      case 0xca: return number_of(c, S_FLOAT32, 4);
      case 0xcb: return number_of(c, S_FLOAT64, 8);
      case 0xcc: return number_of(c, S_UINT8, 1);
      case 0xcd: return number_of(c, S_UINT16, 2);
      case 0xce: return number_of(c, S_UINT32, 4);
      case 0xcf: return number_of(c, S_UINT64, 8);
      case 0xd0: return number_of(c, S_INT8, 1);
      case 0xd1: return number_of(c, S_INT16, 2);
      case 0xd2: return number_of(c, S_INT32, 4);
      case 0xd3: return number_of(c, S_INT64, 8);
      default: break;
    }
  }
  return item(c, depth, false);
}

PyObject* array(Cursor& c, uint32_t depth, uint64_t count, PyObject* made, uint64_t presized) {
  decoder_ctx* ctx = c.ctx;
  for (uint64_t i = 0; i < count; i++) {
    PyObject* v = element(c, depth + 1);
    if (!v || set_array_item(made, i, v) < 0) {
      Py_DECREF(made);
      return close_account(ctx, presized, nullptr);
    }
  }
  return close_account(ctx, presized, end_array(ctx, made));
}

// A key's str straight from the input when it is a fixstr, the common case.
PyObject* key(Cursor& c, uint32_t depth) {
  if (c.p < c.e && (*c.p & 0xe0) == 0xa0) {
    uint64_t n = *c.p & 0x1f;
    if (!have(c, 1 + n)) return stop(c, DECODE_NEED_MORE);
    auto* body = reinterpret_cast<const char*>(c.p + 1);
    c.p += 1 + n;
    return make_str(c.ctx, body, n, true);
  }
  return item(c, depth, true);
}

PyObject* map(Cursor& c, uint32_t depth, uint64_t count, PyObject* made, uint64_t presized) {
  decoder_ctx* ctx = c.ctx;
  for (uint64_t i = 0; i < count; i++) {
    PyObject* k = key(c, depth + 1);
    if (!k) {
      Py_DECREF(made);
      return close_account(ctx, presized, nullptr);
    }
    PyObject* v = item(c, depth + 1, false);
    if (!v) {
      Py_DECREF(k);
      Py_DECREF(made);
      return close_account(ctx, presized, nullptr);
    }
    if (set_map_item(ctx, made, i, k, v) < 0) {
      Py_DECREF(made);
      return close_account(ctx, presized, nullptr);
    }
  }
  return close_account(ctx, presized, end_map(ctx, made));
}

// `depth` containers are open around this one, whose header starts at `head`.
PyObject* container(Cursor& c, uint32_t depth, uint64_t count, bool is_map,
                    const unsigned char* head) {
  if (deep(depth)) [[unlikely]]
    return by_machine(c, depth, head);
  decoder_ctx* ctx = c.ctx;
  uint64_t presized;
  PyObject* made = open_container(ctx, is_map, count, static_cast<uint64_t>(c.e - c.p), &presized);
  if (!made) return nullptr;
  if (count == 0) return is_map ? end_map(ctx, made) : end_array(ctx, made);
  return is_map ? map(c, depth, count, made, presized) : array(c, depth, count, made, presized);
}

// A str, bin or ext whose length is read from the `width` bytes at c.p.
PyObject* sized(Cursor& c, uint32_t state, uint64_t width, bool is_key) {
  uint64_t n = load_be(c.p, width);
  c.p += width;
  bool is_ext = state >= S_EXT8_LEN && state <= S_EXT32_LEN;
  if (is_ext) n++;  // the type byte, then the data
  if (n == 0) {
    return state <= S_BIN32_LEN ? make_bin(c.ctx, "", 0) : make_str(c.ctx, "", 0, is_key);
  }
  if (!have(c, n)) return stop(c, DECODE_NEED_MORE);
  auto* body = reinterpret_cast<const char*>(c.p);
  c.p += n;
  if (is_ext) return make_ext(c.ctx, body, n);
  if (state <= S_BIN32_LEN) return make_bin(c.ctx, body, n);
  return make_str(c.ctx, body, n, is_key);
}

PyObject* segment(Cursor& c, const HeaderAction& action, uint32_t depth, bool is_key,
                  const unsigned char* head) {
  uint64_t len = action.segment_len;
  if (!have(c, len)) return stop(c, DECODE_NEED_MORE);
  const unsigned char* seg = c.p;
  switch (action.state) {
    case S_STR_BODY:
      c.p += len;
      return make_str(c.ctx, reinterpret_cast<const char*>(seg), len, is_key);
    case S_EXT_BODY: c.p += len; return make_ext(c.ctx, reinterpret_cast<const char*>(seg), len);
    case S_ARRAY16_LEN:
    case S_ARRAY32_LEN:
    case S_MAP16_LEN:
    case S_MAP32_LEN:
      c.p += len;
      return container(c, depth, load_be(seg, len), action.state >= S_MAP16_LEN, head);
    default: return sized(c, action.state, len, is_key);
  }
}

PyObject* item(Cursor& c, uint32_t depth, bool is_key) {
  if (c.p == c.e) return stop(c, DECODE_NEED_MORE);
  const unsigned char* head = c.p++;
  unsigned b = *head;
  const HeaderAction& action = headers.at[b];
  switch (action.kind) {
    case H_POSFIX: return PyLong_FromLong(b);
    case H_NEGFIX: return PyLong_FromLong(static_cast<long>(b) - 256);
    case H_FIXMAP: return container(c, depth, b & 0x0f, true, head);
    case H_FIXARRAY: return container(c, depth, b & 0x0f, false, head);
    case H_EMPTY_STR: return make_str(c.ctx, "", 0, is_key);
    case H_NIL: return Py_NewRef(Py_None);
    case H_FALSE: return Py_NewRef(Py_False);
    case H_TRUE: return Py_NewRef(Py_True);
    case H_NEVER_USED: return stop(c, DECODE_MALFORMED);
    case H_NUMBER: {
      if (!have(c, action.segment_len)) return stop(c, DECODE_NEED_MORE);
      const unsigned char* seg = c.p;
      c.p += action.segment_len;
      return make_number(action.state, seg, action.segment_len);
    }
    case H_SEGMENT: return segment(c, action, depth, is_key, head);
  }
  return stop(c, DECODE_MALFORMED);  // unreachable: every kind is handled above
}

}  // namespace

int decode_whole(decoder_ctx* ctx, const char* data, Py_ssize_t len, Py_ssize_t* off) {
  auto* start = reinterpret_cast<const unsigned char*>(data);
  Cursor c{ctx, start + *off, start + len, DECODE_ERROR};
  PyObject* value = item(c, 0, false);
  if (!value) return c.code;
  ctx->result = value;
  *off = c.p - start;
  return DECODE_COMPLETE;
}
