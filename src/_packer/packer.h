// The options packing runs with, the call that carries them, and the Packer
// object; shared by the object encoder, packb and the class.
#pragma once
#include "_cquoril/args.h"
#include "_packer/buffer.h"

// How to pack. It owns the objects it names, so nothing the encoder reads
// through it can be freed while a call packs; a Packer keeps it as given.
struct EncodeOptions {
  Ref default_;  // null for None
  // As given, until take_errors_text; then the owner of `errors`, or null.
  Ref unicode_errors;
  const char* errors = nullptr;
  bool use_single_float = false;
  bool autoreset = true;
  bool use_bin_type = true;
  bool strict_types = false;
  bool datetime = false;
  // Maps in the bytewise order of their keys' packed forms.
  bool sort_keys = false;

  EncodeOptions() = default;
  EncodeOptions(EncodeOptions&&) = default;
  EncodeOptions& operator=(EncodeOptions&&) = default;
  // Released in the order they are declared, which a hook's __del__ can see.
  ~EncodeOptions() {
    default_.reset();
    unicode_errors.reset();
  }

  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(default_.get());
    Py_VISIT(unicode_errors.get());
    return 0;
  }
};

// Packer.__init__'s and packb's keywords, converted in parameter order, the
// booleans taken by truth value; `*buf_size` is borrowed from the arguments.
// Errors name `caller`.
enum class EncodeCaller { PACKER_INIT, PACKB };
int parse_encode_options(EncodeCaller caller, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, EncodeOptions* out, PyObject** buf_size);
int check_default(const EncodeOptions& o);
inline int take_errors_text(EncodeOptions* o) {
  return take_text_option(&o->unicode_errors, &o->errors);
}

// What writing a plain value reads. A plain value (an exact str in compact
// ASCII, float, int of 64 bits, None, bool) runs no Python and takes no lock,
// so a container walk may write it borrowed under the container's lock; the
// functions that write one take this, which leads nowhere else.
struct PlainWriter {
  pack_buffer* buf;
  bool has_errors;  // a str then goes through the codec and its error handler
  bool use_single_float;
};

// One serializing call: the options, held by their owner for the whole call
// (a Packer refuses __init__ while it packs), and what the encoder keeps.
struct EncodeCall {
  PlainWriter plain;
  const EncodeOptions* options;
  // Entries to code that may run Python (see MayRunPython): a list walk
  // packs the items it holds ahead only while this stays put.
  uint64_t slow_entries = 0;
};

inline void begin_encode_call(EncodeCall* call, pack_buffer* buf, const EncodeOptions& o) {
  call->plain = {buf, o.errors != nullptr, o.use_single_float};
  call->options = &o;
}

// The value at the top of a call, with the whole nesting allowance.
int pack_object(EncodeCall* call, PyObject* obj);
// pack_map_pairs's map items, after its header.
int pack_pairs(EncodeCall* call, PyObject* pairs, Py_ssize_t announced);
int write_ext_item(pack_buffer* b, int8_t code, PyObject* data);

struct PackerObject {
  PyObject_HEAD
  pack_buffer buffer;  // its use_bin_type is the options'
  EncodeOptions options;
  size_t exports;
  // Set while a serializing call runs Python code with the section possibly
  // suspended; re-entry would interleave two outputs in one buffer.
  int packing;
};
