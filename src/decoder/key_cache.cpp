// The decoder's cache of short map keys.
#include "decoder/key_cache.h"

#include "_cquoril/ft.h"
#include "_cquoril/module.h"
#include "decoder/values.h"

#include <cstring>

namespace {

// The input that pays for each further slot.
constexpr Py_ssize_t INPUT_BYTES_PER_KEY_SLOT = 16;

bool same_bytes(const void* a, const char* b, Py_ssize_t n) {
  auto* x = static_cast<const unsigned char*>(a);
  auto* y = reinterpret_cast<const unsigned char*>(b);
  if (n < 4) return std::memcmp(x, y, n) == 0;
  return each_word(x, n, [&](uint64_t w, Py_ssize_t at) {
    uint64_t v = n >= 8 ? load64(y + at) : load32(y) | (load32(y + n - 4) << 32);
    return w == v;
  });
}

uint32_t key_hash(const unsigned char* p, Py_ssize_t n, bool* ascii) {
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ static_cast<uint64_t>(n);
  uint64_t high = 0;
  each_word(p, n, [&](uint64_t w, Py_ssize_t) {
    high |= w;
    h = (h ^ w) * 0xff51afd7ed558ccdULL;
    h ^= h >> 29;
    return true;
  });
  *ascii = (high & HIGH_BITS) == 0;
  return static_cast<uint32_t>(h ^ (h >> 32));
}

}  // namespace

namespace {

// A thread's cache. The thread holds one reference, through a pointer in its
// C++ thread-local storage, so that a call reaches it without a lookup; each
// call using it holds another, so that hook code clearing the thread-state
// dict cannot free the slots under a running decoder. Only its own thread
// ever touches it.
struct ThreadKeys {
  PyObject* slots[KEY_CACHE_SLOTS];
  Py_ssize_t refs;
};

thread_local ThreadKeys* thread_keys [[gnu::tls_model("initial-exec")]] = nullptr;

void release_thread_cache(ThreadKeys* keys) {
  if (--keys->refs) return;
  for (PyObject*& slot : keys->slots) Py_CLEAR(slot);
  PyMem_Free(keys);
}

// The thread's reference is let go when the thread state's dict drops the
// guard capsule kept there (the thread ends, or code clears the dict). A
// guard dropped on another thread (at finalisation, or moved there by hostile
// code) leaves the cache alone: it must not touch another thread's storage.
void drop_guard(PyObject* guard) {
  auto* keys = static_cast<ThreadKeys*>(PyCapsule_GetPointer(guard, nullptr));
  if (PyCapsule_GetContext(guard) != &thread_keys || thread_keys != keys) return;
  thread_keys = nullptr;
  release_thread_cache(keys);
}

// The thread's cache with a reference for the caller, made on first use; null
// with an exception set when it cannot be had.
ThreadKeys* take_thread_cache() {
  if (ThreadKeys* keys = thread_keys) {
    keys->refs++;
    return keys;
  }
  PyObject* state = PyThreadState_GetDict();
  if (!state) return nullptr;
  auto* keys = static_cast<ThreadKeys*>(PyMem_Calloc(1, sizeof(ThreadKeys)));
  if (!keys) return nullptr;
  keys->refs = 1;
  Ref guard(PyCapsule_New(keys, nullptr, drop_guard));
  if (!guard || PyCapsule_SetContext(guard.get(), &thread_keys) < 0) {
    PyMem_Free(keys);
    return nullptr;
  }
  // The caller's reference first: storing the guard may drop what was there
  // before, which may run code that clears the dict and drops the guard again.
  keys->refs = 2;
  thread_keys = keys;
  if (PyDict_SetItem(state, module_globals.thread_cache_key, guard.get()) < 0) {
    guard.reset();  // lets go of the thread's reference
    release_thread_cache(keys);
    return nullptr;
  }
  return keys;
}

bool attach_thread_cache(decoder_ctx* ctx) {
  ThreadKeys* keys = take_thread_cache();
  if (!keys) {
    PyErr_Clear();  // the cache is an optimisation; the key is made without it
    return false;
  }
  ctx->keys_holder = keys;
  ctx->keys = keys->slots;
  ctx->key_cache_mask = KEY_CACHE_SLOTS - 1;
  return true;
}

}  // namespace

// Short ASCII keys go through a direct-mapped cache, so that the keys of a
// document (or of a stream) are one object each and dict lookups hit on
// identity; on the default build the cached keys are interned as well.
PyObject* make_key_str_slow(decoder_ctx* ctx, const char* p, Py_ssize_t n) {
  auto* u = reinterpret_cast<const unsigned char*>(p);
  uint32_t h;
  uint64_t word = 0;  // a key shorter than a word: all of it, read as short_word does
  if (n < 8) {
    if (n) word = short_word(u, n);
    if (word & HIGH_BITS) return PyUnicode_DecodeUTF8(p, n, ctx->options->errors);
    h = word_hash(word, n);
  } else {
    bool ascii;
    h = key_hash(u, n, &ascii);
    if (!ascii) return PyUnicode_DecodeUTF8(p, n, ctx->options->errors);
  }
  if (!ctx->keys && !attach_thread_cache(ctx)) [[unlikely]] {
    PyObject* key = PyUnicode_New(n, ASCII_MAX);
    if (key) std::memcpy(PyUnicode_DATA(key), p, n);
    return key;
  }
  PyObject** slot = &ctx->keys[h & ctx->key_cache_mask];
  PyObject* cached = *slot;
  if (cached && PyUnicode_GET_LENGTH(cached) == n) {
    // Every cached key is ASCII, so its length is its size in bytes.
    auto* data = static_cast<const unsigned char*>(PyUnicode_DATA(cached));
    if (n < 8 ? (!n || short_word(data, n) == word) : same_bytes(data, p, n))
      return Py_NewRef(cached);
  }
  PyObject* key = PyUnicode_New(n, ASCII_MAX);
  if (!key) return nullptr;
  std::memcpy(PyUnicode_DATA(key), p, n);
  intern_fresh_key(&key);
  replace_field(slot, Py_NewRef(key));
  return key;
}

void key_cache_init(decoder_ctx* ctx, PyObject** storage, uint32_t capacity,
                    Py_ssize_t expected_bytes) {
  ctx->keys = storage;
  ctx->keys_owned = true;
  ctx->keys_holder = nullptr;
  uint32_t slots = KEY_CACHE_MIN_SLOTS;
  while (slots < capacity &&
         static_cast<Py_ssize_t>(slots) * INPUT_BYTES_PER_KEY_SLOT < expected_bytes)
    slots *= 2;
  ctx->key_cache_mask = slots - 1;
}

void key_cache_for_call(decoder_ctx* ctx) {
  ctx->keys = nullptr;
  ctx->keys_owned = false;
  ctx->keys_holder = nullptr;
  ctx->key_cache_mask = 0;
}

void key_cache_release(decoder_ctx* ctx) {
  if (ctx->keys_holder) {
    release_thread_cache(static_cast<ThreadKeys*>(ctx->keys_holder));
    ctx->keys_holder = nullptr;
    ctx->keys = nullptr;
    return;
  }
  if (!ctx->keys_owned) return;
  // Read once: clearing a slot may run code, which the compiler must assume writes ctx.
  PyObject** keys = ctx->keys;
  uint32_t slots = ctx->key_cache_mask + 1;
  for (uint32_t i = 0; i < slots; i++) Py_CLEAR(keys[i]);
}
