// The exporter behind lend_bytes: it counts the buffers it gave out and
// refuses new ones once the loan ends.
#include "_unpacker/lent_bytes.h"

#include "_cquoril/ft.h"

namespace {

// One loan of a slice of a bytes object: `start` and `len` name the slice. `exports` counts
// buffers given out and not yet released, and `ended` is set by take_back_bytes. The reference to
// `bytes` is dropped by whichever comes last, the loan's end or the last release, or else by
// dealloc.
struct LentBytes {
  PyObject_HEAD
  PyObject* bytes;  // owned until the loan ends and the last buffer is released
  char* start;
  Py_ssize_t len;
  Py_ssize_t exports;
  bool ended;
};

LentBytes* as_lent(PyObject* op) { return reinterpret_cast<LentBytes*>(op); }

int lent_getbuffer(PyObject* op, Py_buffer* view, int flags) {
  LentBytes* self = as_lent(op);
  // The section keeps the reads of `ended` and `exports` in step with releasebuffer and
  // take_back_bytes.
  CriticalSection cs(op);
  if (self->ended) {
    PyErr_SetString(PyExc_BufferError, "the Unpacker's payload is no longer lent");
    view->obj = nullptr;
    return -1;
  }
  // The view is read-only (the 0), so no consumer writes into the bytes. `exports` rises only once
  // the fill has succeeded.
  if (PyBuffer_FillInfo(view, op, self->start, self->len, 0, flags) < 0) return -1;
  self->exports++;
  return 0;
}

void lent_releasebuffer(PyObject* op, Py_buffer*) {
  LentBytes* self = as_lent(op);
  PyObject* done = nullptr;
  {
    CriticalSection cs(op);
    // Only the last release of an ended loan gives up the bytes. The exchange leaves the field
    // null, so dealloc's Py_XDECREF does not drop it a second time.
    if (--self->exports == 0 && self->ended) done = std::exchange(self->bytes, nullptr);
  }
  // Released after the section ends, so no deallocation runs while it is held.
  Py_XDECREF(done);
}

void lent_dealloc(PyObject* op) {
  Py_XDECREF(as_lent(op)->bytes);
  Py_TYPE(op)->tp_free(op);
}

PyBufferProcs lent_as_buffer = {lent_getbuffer, lent_releasebuffer};

PyTypeObject LentBytesType = [] {
  PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = "quoril._cquoril.LentBytes";
  t.tp_basicsize = sizeof(LentBytes);
  t.tp_dealloc = lent_dealloc;
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
  t.tp_as_buffer = &lent_as_buffer;
  return t;
}();

}  // namespace

int lent_bytes_ready() { return PyType_Ready(&LentBytesType); }

// The caller keeps offset + len within `bytes`. If allocation fails, the Loan comes back empty. If
// the memoryview fails, `exporter` is set, `view` is null and the error is raised. On success the
// memoryview holds one export, so `exports` is 1.
Loan lend_bytes(PyObject* bytes, Py_ssize_t offset, Py_ssize_t len) {
  Loan loan;
  LentBytes* self = PyObject_New(LentBytes, &LentBytesType);
  if (!self) return loan;
  self->bytes = Py_NewRef(bytes);
  self->start = PyBytes_AS_STRING(bytes) + offset;
  self->len = len;
  self->exports = 0;
  self->ended = false;
  loan.exporter = Ref(reinterpret_cast<PyObject*>(self));
  loan.view = Ref(PyMemoryView_FromObject(loan.exporter.get()));
  return loan;
}

// Drops the loan's own view first, so that its export can be released. The result is true while
// some buffer is still out; the bytes then stay alive until the last release. For example, if
// Python code still holds a memoryview, `exports` is 1 and the result is true.
bool take_back_bytes(Loan loan) {
  loan.view.reset();
  Ref exporter = std::move(loan.exporter);
  LentBytes* self = as_lent(exporter.get());
  PyObject* done = nullptr;
  bool kept;
  {
    CriticalSection cs(exporter.get());
    self->ended = true;
    kept = self->exports > 0;
    if (!kept) done = std::exchange(self->bytes, nullptr);
  }
  Py_XDECREF(done);
  return kept;
}

// On success *bytes is replaced with a new bytes object of equal content. If the allocation fails,
// *bytes is left as it was and -1 is returned.
int copy_bytes(PyObject** bytes) {
  PyObject* copy = PyBytes_FromStringAndSize(PyBytes_AS_STRING(*bytes), PyBytes_GET_SIZE(*bytes));
  if (!copy) return -1;
  replace_field(bytes, copy);
  return 0;
}
