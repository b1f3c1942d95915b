// Growth of the output block and the hand-over of a one-shot result. A one-shot
// result grows with _PyBytes_Resize, documented C API on every version despite
// its name: a copy in its place made a large result fault in three times its size.
#include "_packer/buffer.h"

int buffer_grow(pack_buffer* b, size_t required) {
  size_t capacity = required * 2;
  if (capacity < required) return -1;
  return buffer_grow_to(b, capacity);
}

int buffer_grow_to(pack_buffer* b, size_t capacity) {
  if (capacity > static_cast<size_t>(PY_SSIZE_T_MAX)) return -1;
  if (b->in_scratch) {
    b->bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
    if (!b->bytes) return -1;
    std::memcpy(PyBytes_AS_STRING(b->bytes), b->buf, b->length);
    b->in_scratch = false;
    b->buf = PyBytes_AS_STRING(b->bytes);
    b->capacity = capacity;
    return 0;
  }
  if (b->bytes) {
    if (_PyBytes_Resize(&b->bytes, static_cast<Py_ssize_t>(capacity)) < 0) return -1;
    b->buf = PyBytes_AS_STRING(b->bytes);
    b->capacity = capacity;
    return 0;
  }
  char* grown = static_cast<char*>(PyMem_Realloc(b->buf, capacity));
  if (!grown) return -1;
  b->buf = grown;
  b->capacity = capacity;
  return 0;
}

int buffer_try_grow_to(pack_buffer* b, size_t capacity) {
  if (!b->bytes) return buffer_grow_to(b, capacity);
  if (capacity > static_cast<size_t>(PY_SSIZE_T_MAX)) return -1;
  PyObject* grown = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
  if (!grown) return -1;
  std::memcpy(PyBytes_AS_STRING(grown), b->buf, b->length);
  Py_SETREF(b->bytes, grown);
  b->buf = PyBytes_AS_STRING(grown);
  b->capacity = capacity;
  return 0;
}

// glibc maps blocks from 128 KiB up; from a MiB, the faults of a fresh mapping cost
// more than the copy that avoids them, which below it would slow documents.
constexpr size_t MAPPED_RESULT = size_t{1} << 20;

PyObject* buffer_take_result(pack_buffer* b) {
  auto length = static_cast<Py_ssize_t>(b->length);
  if (!b->bytes) return PyBytes_FromStringAndSize(b->buf, length);
  if (b->length >= MAPPED_RESULT && b->capacity - b->length > b->length / 4) {
    // glibc maps a block this large afresh unless one at least as large was freed
    // before, and shrinking the grown block in place taught it a size the next
    // growth passes, so that every call faulted its pages in anew.
    PyObject* exact = PyBytes_FromStringAndSize(b->buf, length);
    Py_CLEAR(b->bytes);
    return exact;
  }
  if (_PyBytes_Resize(&b->bytes, length) < 0) return nullptr;
  return std::exchange(b->bytes, nullptr);
}
