// Part of a bytes object being built, lent to Python code (a source's
// readinto) as a writable buffer for the length of one call.
#pragma once
#include "_cquoril/ref.h"

// Ready at module exec; -1 with an exception set.
int lent_bytes_ready();

// A writable memoryview of `len` bytes of a bytes object from `offset` on,
// and its exporter, which holds a reference to the bytes object. The loan
// keeps the exporter itself: the borrower may release the view.
struct Loan {
  Ref exporter;
  Ref view;
};

// Null views with an exception set on failure.
Loan lend_bytes(PyObject* bytes, Py_ssize_t offset, Py_ssize_t len);

// Ends the loan (its view is released here): no new view can be made. True
// if the borrower kept a view, which could still write: the bytes object is
// then to be replaced with copy_bytes before anyone else reaches it.
bool take_back_bytes(Loan loan);

// Replaces *bytes by a copy that no one else reaches; -1 with an exception
// set, *bytes unchanged, if the copy cannot be made.
int copy_bytes(PyObject** bytes);
