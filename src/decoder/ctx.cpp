// The decoder context: options, the state put at rest, the container stack.
#include "decoder/ctx.h"

#include "_cquoril/module.h"
#include "decoder/options.h"

#include <cstring>

namespace {

// Returns 0 when the hook is callable; otherwise it sets a TypeError carrying `message` and
// returns -1, so callers test the result with `< 0`.
int require_callable(PyObject* hook, const char* message) {
  if (PyCallable_Check(hook)) return 0;
  PyErr_SetString(PyExc_TypeError, message);
  return -1;
}

}  // namespace

// Only entries still equal to LIMIT_DERIVED change. For example, with a bound of 100 the map limit
// becomes 50 and the other derived limits become 100.
void derive_limits(ItemLimits& limits, Py_ssize_t bound) {
  for (int kind = 0; kind < LIMIT_KINDS; kind++)
    limits[kind] = derived_limit(limits[kind], static_cast<LimitKind>(kind), bound);
}

// Releases the references held by the `depth` open entries, the result and the payload. The stack
// storage itself stays; release_stack frees it.
void reset_ctx(decoder_ctx* ctx) {
  for (uint32_t i = 0; i < ctx->depth; i++) {
    Py_CLEAR(ctx->stack[i].pending_key);
    Py_CLEAR(ctx->stack[i].container);
  }
  Py_CLEAR(ctx->result);
  Py_CLEAR(ctx->payload);
  put_at_rest(ctx);
}

int grow_stack(decoder_ctx* ctx) {
  // The new block always holds STACK_DEPTH entries. The old entries are copied before
  // release_stack runs, because it frees the old block when that block is on the heap.
  auto* grown = static_cast<stack_entry*>(PyMem_Malloc(STACK_DEPTH * sizeof(stack_entry)));
  if (!grown) {
    PyErr_NoMemory();
    return -1;
  }
  std::memcpy(grown, ctx->stack, ctx->stack_capacity * sizeof(stack_entry));
  release_stack(ctx);
  ctx->stack = grown;
  ctx->stack_capacity = STACK_DEPTH;
  ctx->stack_on_heap = true;
  return 0;
}

void release_stack(decoder_ctx* ctx) {
  if (ctx->stack_on_heap) PyMem_Free(ctx->stack);
  ctx->stack_on_heap = false;
}

// Result and payload are cleared first, so an early -1 leaves nothing to release. The context
// keeps a pointer to `o`, so `o` must outlive it. The copied limits may still be LIMIT_DERIVED.
int fill_ctx(decoder_ctx* ctx, const DecodeOptions& o) {
  ctx->result = nullptr;
  ctx->payload = nullptr;
  put_at_rest(ctx);
  ctx->options = &o;
  ctx->max_depth = STACK_DEPTH;
  ctx->use_list = o.use_list;
  ctx->raw = o.raw;
  ctx->strict_map_key = o.strict_map_key;
  ctx->max_str_len = o.limits[LIMIT_STR];
  ctx->max_bin_len = o.limits[LIMIT_BIN];
  ctx->max_array_len = o.limits[LIMIT_ARRAY];
  ctx->max_map_len = o.limits[LIMIT_MAP];
  ctx->max_ext_len = o.limits[LIMIT_EXT];
  ctx->map_as_pairs = false;
  ctx->timestamp = TIMESTAMP_AS_OBJECT;
  if (o.object_hook && o.object_pairs_hook) {
    PyErr_SetString(PyExc_TypeError, "object_pairs_hook and object_hook are mutually exclusive.");
    return -1;
  }
  if (o.object_hook && require_callable(o.object_hook.get(), "object_hook must be a callable.") < 0)
    return -1;
  if (o.object_pairs_hook) {
    if (require_callable(o.object_pairs_hook.get(), "object_pairs_hook must be a callable.") < 0)
      return -1;
    ctx->map_as_pairs = true;
  }
  if (o.list_hook && require_callable(o.list_hook.get(), "list_hook must be a callable.") < 0)
    return -1;
  if (o.ext_hook && require_callable(o.ext_hook.get(), "ext_hook must be a callable.") < 0)
    return -1;
  // When this range check fails, ctx->timestamp keeps the TIMESTAMP_AS_OBJECT value set above.
  if (o.timestamp < TIMESTAMP_AS_OBJECT || o.timestamp > TIMESTAMP_AS_DATETIME) {
    PyErr_SetString(PyExc_ValueError, "timestamp must be 0..3");
    return -1;
  }
  ctx->timestamp = o.timestamp;
  return 0;
}
