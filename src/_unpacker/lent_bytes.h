// Part of a bytes object being built, lent to Python code (a source's
// readinto) as a writable buffer for the length of one call.
#pragma once
#include "_cquoril/ref.h"

// Ready at module exec; -1 with an exception set.
int lent_bytes_ready();

// A memoryview of `len` bytes of `*bytes` from `offset` on, writable until
// take_back_bytes; null with an exception set. The view's exporter holds a
// reference to *bytes.
PyObject* lend_bytes(PyObject* bytes, Py_ssize_t offset, Py_ssize_t len);

// Ends the loan of `view` (which is released here): no new view of it can be
// made; 0. A view the borrower kept could still write, so *bytes is then
// replaced by a copy that no one else reaches; 1, or -1 with an exception set
// if that copy cannot be made, *bytes then cleared.
int take_back_bytes(Ref view, PyObject** bytes);
