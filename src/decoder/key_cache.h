// Repeated short map keys share one str through this cache (see make_str).
#pragma once
#include "_cquoril/ref.h"

#include <cstdint>

constexpr int KEY_CACHE_SLOTS = 512;
constexpr Py_ssize_t KEY_CACHE_MAX_LEN = 32;
// The smallest cache.
constexpr uint32_t KEY_CACHE_MIN_SLOTS = 8;

struct decoder_ctx;

// The key cache is not part of the state that reset_ctx puts at rest: it
// outlives single items so that a stream's keys stay shared.
// `expected_bytes` sizes the cache to the input, so that a small message does
// not pay for clearing slots it could never fill.
// `storage` holds `capacity` null slots (a power of two, at least KEY_CACHE_MIN_SLOTS;
// key_cache_release leaves them null again), and outlives the context's use of it.
void key_cache_init(decoder_ctx* ctx, PyObject** storage, uint32_t capacity,
                    Py_ssize_t expected_bytes);
void key_cache_release(decoder_ctx* ctx);
// For one-shot decoding: the keys of every call on a thread share one cache,
// so that a stream of small messages does not re-create (and, on the default
// build, re-intern) its keys, nor hash them again for every dict. The
// free-threaded build does not intern them: there interned strings are
// immortal, and a stream of distinct keys would pile up.
// The context starts with none (keys null); the first key attaches the
// thread's cache, which the call then keeps alive until key_cache_release.
void key_cache_for_call(decoder_ctx* ctx);

// The str for a key of n bytes at p, from the cache when it holds it
// (make_key_str in values.h tries the common hit inline first).
PyObject* make_key_str_slow(decoder_ctx* ctx, const char* p, Py_ssize_t n);
