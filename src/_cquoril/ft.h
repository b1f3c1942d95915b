// Everything that differs between the free-threaded and the default build.
#pragma once
#include "compat.h"
#include "ref.h"

#ifdef Py_GIL_DISABLED
constexpr bool FREE_THREADED = true;
#else
constexpr bool FREE_THREADED = false;
#endif

// The default build's allocator grows a large block by remapping its pages;
// the free-threaded build's (mimalloc) copies it into fresh, cold pages. A
// growing bytes object is then the cheaper home for a large result only on
// the default build; on the other, a warm block copied once wins.
constexpr bool LARGE_REALLOC_REMAPS = !FREE_THREADED;

#ifdef Py_GIL_DISABLED
class CriticalSection {
 public:
  explicit CriticalSection(PyObject* op) { PyCriticalSection_Begin(&cs_, op); }
  ~CriticalSection() { PyCriticalSection_End(&cs_); }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

 private:
  PyCriticalSection cs_;
};
#else
class CriticalSection {
 public:
  explicit CriticalSection(PyObject*) {}
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
};
#endif

// A new reference to list[i], or null (no error set) once i is past the end.
// The free-threaded build must not read a slot another thread may be resizing.
inline PyObject* list_item_ref(PyObject* list, Py_ssize_t i) {
#ifdef Py_GIL_DISABLED
  if (i >= PyList_GET_SIZE(list)) return nullptr;
  PyObject* item = PyList_GetItemRef(list, i);
  if (!item) PyErr_Clear();
  return item;
#else
  if (i >= PyList_GET_SIZE(list)) return nullptr;
  return Py_NewRef(PyList_GET_ITEM(list, i));
#endif
}

// Reading a list's slots without its lock, as CPython 3.13's own list reads
// do (list_get_item_ref in Objects/listobject.c), so that threads packing one
// list do not take turns on it. Elsewhere the walk takes the list's lock.
#if defined(Py_GIL_DISABLED) && QUORIL_CPYTHON_313
constexpr bool LOCK_FREE_LIST_READS = true;
constexpr uint8_t GC_BIT_SHARED = 16;

// A thread other than a list's owner may read its slots without the lock
// once the list is marked shared: its item arrays are then freed only after
// every such reader has moved on.
inline void share_for_reads(PyObject* list) {
  if (_Py_IsOwnedByCurrentThread(list) ||
      (__atomic_load_n(&list->ob_gc_bits, __ATOMIC_RELAXED) & GC_BIT_SHARED))
    return;
  CriticalSection cs(list);
  uint8_t bits = __atomic_load_n(&list->ob_gc_bits, __ATOMIC_RELAXED);
  __atomic_store_n(&list->ob_gc_bits, static_cast<uint8_t>(bits | GC_BIT_SHARED), __ATOMIC_RELAXED);
}

// A new reference to `op`, read from `*slot`, unless it may be freed under us.
inline bool try_incref_from(PyObject** slot, PyObject* op) {
  uint32_t local = __atomic_load_n(&op->ob_ref_local, __ATOMIC_RELAXED) + 1;
  if (local == 0) return true;  // immortal
  if (_Py_IsOwnedByCurrentThread(op)) {
    __atomic_store_n(&op->ob_ref_local, local, __ATOMIC_RELAXED);
    return true;
  }
  Py_ssize_t shared = __atomic_load_n(&op->ob_ref_shared, __ATOMIC_RELAXED);
  do {
    if (shared == 0 || shared == _Py_REF_MERGED) return false;
  } while (!__atomic_compare_exchange_n(&op->ob_ref_shared, &shared,
                                        shared + (1 << _Py_REF_SHARED_SHIFT), false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
  if (op == __atomic_load_n(slot, __ATOMIC_SEQ_CST)) return true;
  Py_DECREF(op);
  return false;
}

// list[i] borrowed, when no other thread can free it before this one next runs
// Python code: an immortal item, or one this thread owns (another thread's
// release of an owned object is only queued for its owner). Else null, for
// list_item_ref_unlocked. After share_for_reads, with i below the size read.
inline PyObject* list_item_pinned(PyObject* list, Py_ssize_t i) {
#ifdef Py_REF_DEBUG
  (void)list;
  (void)i;
  return nullptr;
#else
  PyObject** items =
      __atomic_load_n(&reinterpret_cast<PyListObject*>(list)->ob_item, __ATOMIC_SEQ_CST);
  if (!items || i >= reinterpret_cast<const Py_ssize_t*>(items)[-1]) return nullptr;
  PyObject* item = __atomic_load_n(&items[i], __ATOMIC_SEQ_CST);
  if (!item) return nullptr;
  if (__atomic_load_n(&item->ob_ref_local, __ATOMIC_RELAXED) == UINT32_MAX ||
      _Py_IsOwnedByCurrentThread(item))
    return item;
  return nullptr;
#endif
}

// A new reference to list[i], or null (no error set) once i is past the end.
// After share_for_reads.
inline PyObject* list_item_ref_unlocked(PyObject* list, Py_ssize_t i) {
  if (i >= PyList_GET_SIZE(list)) return nullptr;
    // A debug build counts every reference taken: there CPython's own read takes it.
#ifndef Py_REF_DEBUG
  PyObject** items =
      __atomic_load_n(&reinterpret_cast<PyListObject*>(list)->ob_item, __ATOMIC_SEQ_CST);
  // The array's capacity is stored just before its first slot.
  if (items && i < reinterpret_cast<const Py_ssize_t*>(items)[-1]) {
    PyObject* item = __atomic_load_n(&items[i], __ATOMIC_SEQ_CST);
    if (item && try_incref_from(&items[i], item)) return item;
  }
#endif
  // Under the lock, which also makes the item readable without it next time.
  PyObject* item = PyList_GetItemRef(list, i);
  if (!item) PyErr_Clear();
  return item;
}
#else
constexpr bool LOCK_FREE_LIST_READS = false;
inline void share_for_reads(PyObject*) {}
inline PyObject* list_item_pinned(PyObject*, Py_ssize_t) { return nullptr; }
inline PyObject* list_item_ref_unlocked(PyObject* list, Py_ssize_t i) {
  return list_item_ref(list, i);
}
#endif

// A dict's ma_used or a list's ob_size read without the container's lock:
// CPython's free-threaded build stores both with relaxed atomics.
inline Py_ssize_t size_unlocked(const Py_ssize_t& field) {
#ifdef Py_GIL_DISABLED
  return __atomic_load_n(&field, __ATOMIC_RELAXED);
#else
  return field;
#endif
}

// A compact non-ASCII str's cached UTF-8 form, or null while it has none.
// CPython fills it at most once (under the str's lock on the free-threaded
// build, storing the length and then publishing the pointer with release) and
// frees it only with the str.
inline const char* cached_utf8(PyObject* str, Py_ssize_t* n) {
  auto* s = reinterpret_cast<PyCompactUnicodeObject*>(str);
#ifdef Py_GIL_DISABLED
  const char* utf8 = __atomic_load_n(&s->utf8, __ATOMIC_ACQUIRE);
  if (utf8) *n = __atomic_load_n(&s->utf8_length, __ATOMIC_RELAXED);
#else
  const char* utf8 = s->utf8;
  if (utf8) *n = s->utf8_length;
#endif
  return utf8;
}

// An empty list with room for n items. 3.13's default build keeps a list's items in
// a plain PyMem block, which is made here without zero-filling slots the caller fills
// before they count; elsewhere PyList_New's zeroed block, emptied.
inline PyObject* list_with_room(Py_ssize_t n) {
#if QUORIL_CPYTHON_313 && !defined(Py_GIL_DISABLED)
  if (n > PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(PyObject*))) return PyErr_NoMemory();
  PyObject* list = PyList_New(0);
  if (!list || n == 0) return list;
  auto* items = static_cast<PyObject**>(PyMem_Malloc(static_cast<size_t>(n) * sizeof(PyObject*)));
  if (!items) {
    Py_DECREF(list);
    return PyErr_NoMemory();
  }
  auto* l = reinterpret_cast<PyListObject*>(list);
  l->ob_item = items;
  l->allocated = n;
  return list;
#else
  PyObject* list = PyList_New(n);
  if (list) Py_SET_SIZE(list, 0);  // the room stays allocated
  return list;
#endif
}

// A list being built by the decoder is stored into without a lock. Another
// thread could find it through the garbage collector and resize it meanwhile,
// so the free-threaded build keeps it out of the collector's sight until it
// is complete; its owner's traversal visits what it holds instead.
#if defined(Py_GIL_DISABLED) && QUORIL_CPYTHON_313
// 3.13t keeps "tracked" as the low bit of ob_gc_bits; flipping it in place
// saves two calls per list on array-heavy documents.
constexpr uint8_t GC_BIT_TRACKED = 1;

inline void hide_while_built(PyObject* list) {
  uint8_t bits = __atomic_load_n(&list->ob_gc_bits, __ATOMIC_RELAXED);
  __atomic_store_n(&list->ob_gc_bits, static_cast<uint8_t>(bits & ~GC_BIT_TRACKED),
                   __ATOMIC_RELAXED);
}

inline void show_when_built(PyObject* list) {
  uint8_t bits = __atomic_load_n(&list->ob_gc_bits, __ATOMIC_RELAXED);
  __atomic_store_n(&list->ob_gc_bits, static_cast<uint8_t>(bits | GC_BIT_TRACKED),
                   __ATOMIC_RELAXED);
}
#elif defined(Py_GIL_DISABLED)
inline void hide_while_built(PyObject* list) { PyObject_GC_UnTrack(list); }

inline void show_when_built(PyObject* list) {
  if (!PyObject_GC_IsTracked(list)) PyObject_GC_Track(list);
}
#else
inline void hide_while_built(PyObject*) {}
inline void show_when_built(PyObject*) {}
#endif

// Visits a container held by a decoder, whether or not the collector tracks it.
inline int visit_held(PyObject* container, visitproc visit, void* arg) {
  if (!container) return 0;
  if (PyObject_GC_IsTracked(container)) return visit(container, arg);
  traverseproc traverse = Py_TYPE(container)->tp_traverse;
  return traverse ? traverse(container, visit, arg) : 0;
}

inline void module_declare_no_gil(PyObject* module) {
#ifdef Py_GIL_DISABLED
  PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED);
#else
  (void)module;
#endif
}

// Interning is free-threading-hostile (immortal, process-wide lock), so only
// the default build interns decoded keys; the free-threaded build relies on
// the decoder's key cache alone. `fresh_key` is a new exact str.
inline void intern_fresh_key(PyObject** fresh_key) {
#ifdef Py_GIL_DISABLED
  (void)fresh_key;
#else
  PyUnicode_InternInPlace(fresh_key);
#endif
}

inline void intern_key(PyObject** key) {
#ifdef Py_GIL_DISABLED
  (void)key;
#else
  if (PyUnicode_CheckExact(*key) && !PyUnicode_CHECK_INTERNED(*key)) PyUnicode_InternInPlace(key);
#endif
}
