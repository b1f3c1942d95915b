// The encoder's containers: dicts, lists and tuples, other mappings and
// sequences, and pack_map_pairs's pairs. Every header is followed by exactly
// the items it announced; a container that yields more or fewer while it is
// walked fails the call.
#include "_cquoril/ft.h"
#include "_packer/encoder.h"

#include <algorithm>
#include <cstring>

namespace {

int raise_changed_size(const char* message) {
  PyErr_SetString(PyExc_RuntimeError, message);
  return -1;
}

int raise_miscounted(PyObject* container) {
  if (PyDict_Check(container))
    return raise_changed_size("dictionary keys changed during iteration");
  PyErr_Format(PyExc_RuntimeError, "%.200s changed size during iteration",
               Py_TYPE(container)->tp_name);
  return -1;
}

int raise_unpack_count(Py_ssize_t got) {
  if (got > 2)
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
  else
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got,
                 got == 1 ? "" : "s");
  return -1;
}

// Splits one pair as `k, v = item` would. `sized` says whether a sequence of
// the wrong length is refused from its size rather than by iterating it.
int unpack_pair(const MayRunPython&, PyObject* item, bool sized, Ref* key, Ref* value) {
  if (sized && PyTuple_Check(item)) {
    // A tuple's items cannot change while it is held.
    Py_ssize_t n = PyTuple_GET_SIZE(item);
    if (n != 2) return raise_unpack_count(n);
    *key = Ref::borrow(PyTuple_GET_ITEM(item, 0));
    *value = Ref::borrow(PyTuple_GET_ITEM(item, 1));
    return 0;
  }
  if (sized) {
    // Another thread may rebind a list's items: read both under its lock.
    CriticalSection cs(item);
    Py_ssize_t n = PyList_GET_SIZE(item);
    if (n != 2) return raise_unpack_count(n);
    *key = Ref::borrow(PyList_GET_ITEM(item, 0));
    *value = Ref::borrow(PyList_GET_ITEM(item, 1));
    return 0;
  }
  Ref it(PyObject_GetIter(item));
  if (!it) return -1;
  Ref got[2];
  for (int i = 0; i < 2; i++) {
    got[i] = Ref(PyIter_Next(it.get()));
    if (!got[i]) return PyErr_Occurred() ? -1 : raise_unpack_count(i);
  }
  Ref extra(PyIter_Next(it.get()));
  if (extra) return raise_unpack_count(3);
  if (PyErr_Occurred()) return -1;
  *key = std::move(got[0]);
  *value = std::move(got[1]);
  return 0;
}

// Exact dicts and lists are walked under their own critical section. Plain
// items are written borrowed in the section; any other is held and packed
// outside it, as packing it may run code that changes the container or drops
// the item. A list holds a run of such items at once: on a free-threaded
// build whose lists cannot be read without their lock, that saves entering the
// section again after every nested container (the lists of array-heavy
// documents); on the default build a section costs nothing and a run is one
// item. 3.13t reads a list's slots without its lock (pack_list_items_unlocked).
constexpr Py_ssize_t HELD_RUN = FREE_THREADED ? 16 : 1;

// Strong references taken in a section, released together once packed.
template <Py_ssize_t N>
struct HeldRun {
  PyObject* items[N];
  Py_ssize_t count = 0;
  HeldRun() = default;
  HeldRun(const HeldRun&) = delete;
  HeldRun& operator=(const HeldRun&) = delete;
  ~HeldRun() {
    if constexpr (N == 1) {
      if (count) Py_DECREF(items[0]);
    } else {
      for (Py_ssize_t i = 0; i < count; i++) Py_DECREF(items[i]);
    }
  }
  bool full() const { return count == N; }
  void hold(PyObject* borrowed) { items[count++] = Py_NewRef(borrowed); }
};

int pack_dict_items(EncodeCall* c, PyObject* dict, Py_ssize_t size, Allowance items) {
  const PlainWriter& w = c->plain;
  Py_ssize_t pos = 0, started = 0;
  for (;;) {
    PyObject *k, *v;
    Ref key, value;
    {
      CriticalSection cs(dict);
      // Plain steps run no code and the section keeps other threads out, so
      // the dict can only have changed since the section was last entered.
      if (PyDict_GET_SIZE(dict) != size)
        return raise_changed_size("dictionary changed size during iteration");
      for (;;) {
        // Keys replaced under the walk can shift what the positions hold.
        if (!PyDict_Next(dict, &pos, &k, &v)) return started == size ? 0 : raise_miscounted(dict);
        if (started++ == size) return raise_miscounted(dict);
        if (!items.exceeded() && PyUnicode_CheckExact(k) && is_plain_str(w, k)) {
          if (write_plain_str(w, k) < 0) return -1;
          int r = pack_plain(w, v);
          if (r == NOT_HANDLED) r = write_held_if_plain(w, v);
          if (r == NOT_HANDLED) break;  // the key is written, the value is not
          if (r < 0) return -1;
          continue;
        }
        key = Ref::borrow(k);
        break;
      }
      value = Ref::borrow(v);
    }
    if (key && pack_value(c, key.get(), items) < 0) return -1;
    // After a plain key the value is known not to be plain.
    if ((key ? pack_value(c, value.get(), items) : pack_container(c, value.get(), items)) < 0)
      return -1;
  }
}

// A list that is the whole message, when long, has its output sized from its
// first items, so that a large result is allocated once rather than copied at
// every doubling (most of what a list of 60,000 ints cost beyond writing
// them). Nested lists are left to doubling: the sizing would cost every small
// list a test, and the document rows are made of those.
constexpr Py_ssize_t SAMPLED = 16;

// The index at which a walk sizes the rest of its items.
template <bool Sized>
Py_ssize_t sizing_point(Py_ssize_t size) {
  return Sized && size > 4 * SAMPLED ? SAMPLED : size;
}

// Room for the `size - SAMPLED` items left, at the average size of the
// SAMPLED packed since `sample_start`. Only a guess: a hostile list can make
// it reserve up to MOST_RESERVED more than its output needs, and when the room
// cannot be had the block grows by doubling instead.
[[gnu::noinline]] void size_rest(pack_buffer* b, size_t sample_start, Py_ssize_t size) {
  // Beyond it the block grows by doubling as it fills.
  constexpr size_t MOST_RESERVED = size_t{1} << 22;
  size_t per_item = (b->length - sample_start + SAMPLED - 1) / SAMPLED;
  size_t rest = static_cast<size_t>(size - SAMPLED);
  if (per_item > MOST_RESERVED / rest) return;
  size_t wanted = b->length + per_item * rest + per_item * rest / 16;
  if (wanted <= b->capacity) return;
  if (buffer_try_grow_to(b, std::max(wanted, 2 * b->capacity)) < 0) PyErr_Clear();
}

// Read without the list's lock, each item held while it is packed, so that
// threads packing one list run side by side. The slot is read just before
// its item is packed, so what packing an earlier one changed is seen; the size
// is checked before every item and after the last.
template <bool Sized>
int pack_list_items_unlocked(EncodeCall* c, PyObject* list, Py_ssize_t size, Allowance items) {
  share_for_reads(list);
  Py_ssize_t limit = sizing_point<Sized>(size);
  size_t sample_start = c->plain.buf->length;
  for (Py_ssize_t i = 0;; i++) {
    if (i >= limit) [[unlikely]] {
      if (i >= size) break;
      size_rest(c->plain.buf, sample_start, size);
      limit = size;
    }
    if (PyList_GET_SIZE(list) != size) return raise_miscounted(list);
    // A plain item is written without Python running, so a pinned one needs no
    // reference; any other item is held while it is packed.
    PyObject* pinned = list_item_pinned(list, i);
    int r = pinned && !items.exceeded() ? pack_plain(c->plain, pinned) : NOT_HANDLED;
    if (r != NOT_HANDLED) {
      if (r < 0) return -1;
      continue;
    }
    Ref item = pinned ? Ref::borrow(pinned) : Ref{list_item_ref_unlocked(list, i)};
    if (!item) return raise_miscounted(list);
    if (!pinned && !items.exceeded()) r = pack_plain(c->plain, item.get());
    if (r == NOT_HANDLED) r = pack_container(c, item.get(), items);
    if (r < 0) return -1;
  }
  return PyList_GET_SIZE(list) == size ? 0 : raise_miscounted(list);
}

// Walked by index with the size checked once per section, a list yields
// exactly the items its header announced, or fails.
template <bool Sized>
int pack_list_items(EncodeCall* c, PyObject* list, Py_ssize_t size, Allowance items) {
  if constexpr (LOCK_FREE_LIST_READS) return pack_list_items_unlocked<Sized>(c, list, size, items);
  const PlainWriter& w = c->plain;
  Py_ssize_t i = 0;
  Py_ssize_t limit = sizing_point<Sized>(size);
  size_t sample_start = w.buf->length;
  for (;;) {
    HeldRun<HELD_RUN> held;
    {
      CriticalSection cs(list);
      if (PyList_GET_SIZE(list) != size) return raise_miscounted(list);
      for (;; i++) {
        if (i >= limit) [[unlikely]] {
          if (i >= size) return 0;
          size_rest(w.buf, sample_start, size);
          limit = size;
        }
        int r = items.exceeded() ? NOT_HANDLED : pack_plain(w, PyList_GET_ITEM(list, i));
        if (r == NOT_HANDLED) break;
        if (r < 0) return -1;
      }
      held.hold(PyList_GET_ITEM(list, i++));
      for (; HELD_RUN > 1 && i < size && !held.full(); i++) {
        PyObject* item = PyList_GET_ITEM(list, i);
        if (looks_plain(w, item)) break;
        held.hold(item);
      }
    }
    // None of them is plain.
    if constexpr (HELD_RUN == 1) {
      if (pack_container(c, held.items[0], items) < 0) return -1;
      continue;
    }
    // Once packing one may have run code, which could have replaced the next
    // in the list, the run ends: the next section goes on from there, seeing
    // what that code left, as one item per section would.
    Py_ssize_t first = i - held.count;
    uint64_t slow_before = c->slow_entries;
    for (Py_ssize_t k = 0; k < held.count; k++) {
      if (c->slow_entries != slow_before) {
        i = first + k;
        break;
      }
      if (pack_container(c, held.items[k], items) < 0) return -1;
    }
  }
}

// Packs each of the `announced` items of any other container with `one`:
// exact lists and tuples by index, anything else through iteration, counting
// what is written against what the header said.
template <class PackOne>
int pack_each(const MayRunPython&, PyObject* container, PyObject* items, Py_ssize_t announced,
              PackOne one) {
  Py_ssize_t written = 0;
  if (PyTuple_CheckExact(items)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items); i++) {
      if (written++ == announced) return raise_miscounted(container);
      if (one(PyTuple_GET_ITEM(items, i)) < 0) return -1;
    }
  } else if (PyList_CheckExact(items)) {
    while (Ref item{list_item_ref(items, written)}) {
      if (written++ == announced) return raise_miscounted(container);
      if (one(item.get()) < 0) return -1;
    }
  } else {
    Ref it(PyObject_GetIter(items));
    if (!it) return -1;
    while (Ref item{PyIter_Next(it.get())}) {
      if (written++ == announced) return raise_miscounted(container);
      if (one(item.get()) < 0) return -1;
    }
    if (PyErr_Occurred()) return -1;
  }
  return written == announced ? 0 : raise_miscounted(container);
}

// The pairs of a map other than an exact dict (`items()` of a mapping, or the
// argument of pack_map_pairs). With `sized_exact`, pairs that are exact tuples
// or lists are split by size; otherwise only tuples are.
int pack_pairs_of(const MayRunPython& py, PyObject* container, PyObject* items,
                  Py_ssize_t announced, bool sized_exact, Allowance each) {
  return pack_each(py, container, items, announced, [&](PyObject* item) {
    bool sized =
        sized_exact ? (PyTuple_CheckExact(item) || PyList_CheckExact(item)) : PyTuple_Check(item);
    Ref key, value;
    if (unpack_pair(py, item, sized, &key, &value) < 0) return -1;
    if (pack_value(py.call(), key.get(), each) < 0) return -1;
    return pack_value(py.call(), value.get(), each);
  });
}

int map_header(pack_buffer* b, Py_ssize_t n) {
  if (static_cast<size_t>(n) > SIZE_LIMIT) return raise_too_large("dict is too large");
  return write_map_header(b, static_cast<uint32_t>(n));
}

int array_header(pack_buffer* b, Py_ssize_t n) {
  if (static_cast<size_t>(n) > SIZE_LIMIT) return raise_too_large("list is too large");
  return write_array_header(b, static_cast<uint32_t>(n));
}

// A map's pairs held for sorting: strong references, key then value. It
// grows as pairs come, so a length that lies reserves nothing.
class HeldPairs {
 public:
  HeldPairs() = default;
  ~HeldPairs() {
    for (Py_ssize_t i = 0; i < 2 * n_; i++) Py_DECREF(items_[i]);
    PyMem_Free(items_);
  }
  HeldPairs(const HeldPairs&) = delete;
  HeldPairs& operator=(const HeldPairs&) = delete;
  // Room for `pairs` more; -1 with MemoryError set.
  int reserve(Py_ssize_t pairs) {
    if (n_ + pairs <= capacity_) return 0;
    Py_ssize_t capacity = std::max(n_ + pairs, 2 * capacity_);
    auto* grown = static_cast<PyObject**>(PyMem_Realloc(items_, 2 * capacity * sizeof(PyObject*)));
    if (!grown) {
      PyErr_NoMemory();
      return -1;
    }
    items_ = grown;
    capacity_ = capacity;
    return 0;
  }
  Py_ssize_t size() const { return n_; }
  PyObject* key(Py_ssize_t i) const { return items_[2 * i]; }
  PyObject* value(Py_ssize_t i) const { return items_[2 * i + 1]; }
  // After reserve.
  void add(Ref key, Ref value) {
    items_[2 * n_] = key.release();
    items_[2 * n_ + 1] = value.release();
    n_++;
  }

 private:
  PyObject** items_ = nullptr;
  Py_ssize_t n_ = 0;
  Py_ssize_t capacity_ = 0;
};

// Where each pair's packed bytes lie in the scratch block: key, then value.
struct PackedPair {
  size_t start, key_end, end;
};

// A block of its own for the packed pairs, freed on every path.
struct ScratchBuffer {
  pack_buffer b{};
  explicit ScratchBuffer(bool use_bin_type) { b.use_bin_type = use_bin_type; }
  ~ScratchBuffer() { PyMem_Free(b.buf); }
};

// Packs into `scratch` for as long as it lives, then into the call's buffer again.
class WritingTo {
 public:
  WritingTo(EncodeCall* c, pack_buffer* scratch) : c_(c), saved_(c->plain.buf) {
    c->plain.buf = scratch;
  }
  ~WritingTo() { c_->plain.buf = saved_; }
  WritingTo(const WritingTo&) = delete;
  WritingTo& operator=(const WritingTo&) = delete;

 private:
  EncodeCall* c_;
  pack_buffer* saved_;
};

int compare_bytes(const char* a, size_t an, const char* b, size_t bn) {
  int r = std::memcmp(a, b, an < bn ? an : bn);
  return r ? r : (an < bn ? -1 : an > bn);
}

// The pairs written after the header, ordered as deterministic CBOR orders a
// map: bytewise by each key's packed form (ties, which only distinct keys
// packing alike can make, by the value's). Nothing reaches the call's buffer
// unless every pair packed.
int pack_sorted_pairs(EncodeCall* c, const HeldPairs& pairs, Allowance items, PyObject* container,
                      int (*check_unchanged)(PyObject*, const HeldPairs&)) {
  Py_ssize_t n = pairs.size();
  ScratchBuffer scratch(c->plain.buf->use_bin_type);
  auto* at = static_cast<PackedPair*>(PyMem_Malloc((n ? n : 1) * sizeof(PackedPair)));
  if (!at) {
    PyErr_NoMemory();
    return -1;
  }
  struct Free {
    void* p;
    ~Free() { PyMem_Free(p); }
  } free_at{at};
  {
    WritingTo into(c, &scratch.b);
    for (Py_ssize_t i = 0; i < n; i++) {
      at[i].start = scratch.b.length;
      if (pack_value(c, pairs.key(i), items) < 0) return -1;
      at[i].key_end = scratch.b.length;
      if (pack_value(c, pairs.value(i), items) < 0) return -1;
      at[i].end = scratch.b.length;
    }
  }
  if (check_unchanged && check_unchanged(container, pairs) < 0) return -1;
  const char* base = scratch.b.buf;
  std::sort(at, at + n, [base](const PackedPair& x, const PackedPair& y) {
    int r = compare_bytes(base + x.start, x.key_end - x.start, base + y.start, y.key_end - y.start);
    if (r) return r < 0;
    return compare_bytes(base + x.key_end, x.end - x.key_end, base + y.key_end, y.end - y.key_end) <
           0;
  });
  if (map_header(c->plain.buf, n) < 0) return -1;
  for (Py_ssize_t i = 0; i < n; i++)
    if (buffer_append(c->plain.buf, base + at[i].start, at[i].end - at[i].start) < 0) return -1;
  return 0;
}

// 0 while a dict holds the keys taken from it, in order; a value replaced
// meanwhile is packed as it was taken.
int check_dict_keys(PyObject* dict, const HeldPairs& pairs) {
  CriticalSection cs(dict);
  if (PyDict_GET_SIZE(dict) != pairs.size())
    return raise_changed_size("dictionary changed size during iteration");
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  for (Py_ssize_t i = 0; PyDict_Next(dict, &pos, &k, &v); i++)
    if (k != pairs.key(i)) return raise_miscounted(dict);
  return 0;
}

[[gnu::noinline, gnu::cold]] int pack_sorted_dict(EncodeCall* c, PyObject* dict, Allowance a) {
  Py_ssize_t n = PyDict_GET_SIZE(dict);
  if (static_cast<size_t>(n) > SIZE_LIMIT) return raise_too_large("dict is too large");
  HeldPairs pairs;
  if (pairs.reserve(n) < 0) return -1;
  {
    CriticalSection cs(dict);
    if (PyDict_GET_SIZE(dict) != n)
      return raise_changed_size("dictionary changed size during iteration");
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(dict, &pos, &k, &v)) pairs.add(Ref::borrow(k), Ref::borrow(v));
  }
  // The pairs were taken whole; a dict changed while they were packed fails
  // as a walk that met the change would.
  return pack_sorted_pairs(c, pairs, a.items(), dict, check_dict_keys);
}

// A mapping other than an exact dict: its items(), counted against its size.
[[gnu::noinline, gnu::cold]] int pack_sorted_mapping(const MayRunPython& py, PyObject* obj,
                                                     Py_ssize_t n, Allowance a) {
  Ref items(PyObject_CallMethodNoArgs(obj, module_globals.str_items));
  if (!items) return -1;
  HeldPairs pairs;
  int rc = pack_each(py, obj, items.get(), n, [&](PyObject* item) {
    Ref key, value;
    if (unpack_pair(py, item, PyTuple_Check(item), &key, &value) < 0) return -1;
    if (pairs.reserve(1) < 0) return -1;
    pairs.add(std::move(key), std::move(value));
    return 0;
  });
  if (rc < 0) return -1;
  return pack_sorted_pairs(py.call(), pairs, a.items(), obj, nullptr);
}

}  // namespace

// The nesting allowance alone does not bound the C stack: a thread's may be small.
int pack_map(EncodeCall* c, PyObject* dict, Allowance a) {
  if (check_stack_room() < 0) return -1;
  if (c->options->sort_keys) [[unlikely]]
    return pack_sorted_dict(c, dict, a);
  Py_ssize_t n = PyDict_GET_SIZE(dict);
  if (map_header(c->plain.buf, n) < 0) return -1;
  return pack_dict_items(c, dict, n, a.items());
}

namespace {

template <bool Sized>
int pack_array_as(EncodeCall* c, PyObject* seq, Allowance a) {
  if (check_stack_room() < 0) return -1;
  // Another thread may be resizing a list: read its size as a shared word.
  Py_ssize_t n = PyList_Check(seq) ? PyList_GET_SIZE(seq) : Py_SIZE(seq);
  if (array_header(c->plain.buf, n) < 0) return -1;
  if (PyList_CheckExact(seq)) return pack_list_items<Sized>(c, seq, n, a.items());
  // A tuple's items cannot change while it is held.
  for (Py_ssize_t i = 0; i < n; i++)
    if (pack_value(c, PyTuple_GET_ITEM(seq, i), a.items()) < 0) return -1;
  return 0;
}

}  // namespace

int pack_array(EncodeCall* c, PyObject* seq, Allowance a) {
  return pack_array_as<false>(c, seq, a);
}

int pack_top_list(EncodeCall* c, PyObject* list) {
  return pack_array_as<true>(c, list, TOP_ALLOWANCE);
}

int pack_mapping(const MayRunPython& py, PyObject* obj, Allowance a) {
  if (PyDict_CheckExact(obj)) return pack_map(py.call(), obj, a);
  if (check_stack_room() < 0) return -1;
  Py_ssize_t n = PyObject_Size(obj);
  if (n < 0) return -1;
  if (py.options().sort_keys) {
    if (static_cast<size_t>(n) > SIZE_LIMIT) return raise_too_large("dict is too large");
    return pack_sorted_mapping(py, obj, n, a);
  }
  if (map_header(py.buf(), n) < 0) return -1;
  Ref items(PyObject_CallMethodNoArgs(obj, module_globals.str_items));
  if (!items) return -1;
  return pack_pairs_of(py, obj, items.get(), n, false, a.items());
}

int pack_sequence(const MayRunPython& py, PyObject* obj, Allowance a) {
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) return pack_array(py.call(), obj, a);
  if (check_stack_room() < 0) return -1;
  Py_ssize_t n = PyList_Check(obj) ? PyList_GET_SIZE(obj) : Py_SIZE(obj);
  if (array_header(py.buf(), n) < 0) return -1;
  // Subclasses are walked through their own __iter__, which may disagree with
  // the size the header took.
  return pack_each(py, obj, obj, n,
                   [&](PyObject* item) { return pack_value(py.call(), item, a.items()); });
}

int pack_pairs(EncodeCall* c, PyObject* pairs, Py_ssize_t announced) {
  MayRunPython py = enter_python(c);
  return pack_pairs_of(py, pairs, pairs, announced, true, TOP_ALLOWANCE);
}
