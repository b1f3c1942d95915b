// The options of decoding, shared by unpackb and the Unpacker, and the one
// converter for both.
#pragma once
#include "_cquoril/args.h"
#include "_cquoril/module.h"
#include "decoder/ctx.h"

#include <cstdint>

// Every parameter of unpackb and Unpacker.__init__. Each callable lists the
// ones it takes in its own order; their names come from here.
// clang-format off
enum class DecodeParam : uint8_t {
  PACKED, FILE_LIKE, READ_SIZE, USE_LIST, RAW, TIMESTAMP, STRICT_MAP_KEY, OBJECT_HOOK,
  OBJECT_PAIRS_HOOK, LIST_HOOK, UNICODE_ERRORS, MAX_BUFFER_SIZE, EXT_HOOK, MAX_STR_LEN,
  MAX_BIN_LEN, MAX_ARRAY_LEN, MAX_MAP_LEN, MAX_EXT_LEN,
};
// clang-format on

constexpr const char* decode_param_name(DecodeParam p) {
  switch (p) {
    case DecodeParam::PACKED: return "packed";
    case DecodeParam::FILE_LIKE: return "file_like";
    case DecodeParam::READ_SIZE: return "read_size";
    case DecodeParam::USE_LIST: return "use_list";
    case DecodeParam::RAW: return "raw";
    case DecodeParam::TIMESTAMP: return "timestamp";
    case DecodeParam::STRICT_MAP_KEY: return "strict_map_key";
    case DecodeParam::OBJECT_HOOK: return "object_hook";
    case DecodeParam::OBJECT_PAIRS_HOOK: return "object_pairs_hook";
    case DecodeParam::LIST_HOOK: return "list_hook";
    case DecodeParam::UNICODE_ERRORS: return "unicode_errors";
    case DecodeParam::MAX_BUFFER_SIZE: return "max_buffer_size";
    case DecodeParam::EXT_HOOK: return "ext_hook";
    case DecodeParam::MAX_STR_LEN: return "max_str_len";
    case DecodeParam::MAX_BIN_LEN: return "max_bin_len";
    case DecodeParam::MAX_ARRAY_LEN: return "max_array_len";
    case DecodeParam::MAX_MAP_LEN: return "max_map_len";
    case DecodeParam::MAX_EXT_LEN: return "max_ext_len";
  }
  return nullptr;
}

// A callable's decode parameters in its order, with their names for Params.
template <size_t N>
struct DecodeParams {
  DecodeParam order[N];
  const char* names[N];
  constexpr explicit DecodeParams(const DecodeParam (&params)[N]) : order{}, names{} {
    for (size_t i = 0; i < N; i++) {
      order[i] = params[i];
      names[i] = decode_param_name(params[i]);
    }
  }
};

// What decoding is asked to do. It owns the objects it names, so whatever a
// decoder context reads through it lives as long as the record; the
// context's copy of the plain values comes from fill_ctx.
struct DecodeOptions {
  // null where the option is None; ext_hook's default is the module's ExtType.
  Ref object_hook;
  Ref object_pairs_hook;
  Ref list_hook;
  Ref ext_hook = Ref::borrow(module_globals.ext_type);
  // As given, until take_errors_text; then the owner of `errors`, or null.
  Ref unicode_errors;
  const char* errors = nullptr;
  bool use_list = true;
  bool raw = false;
  bool strict_map_key = true;
  int timestamp = TIMESTAMP_AS_OBJECT;
  ItemLimits limits = {LIMIT_DERIVED, LIMIT_DERIVED, LIMIT_DERIVED, LIMIT_DERIVED, LIMIT_DERIVED};
  // The Unpacker's own.
  Py_ssize_t read_size = 0;
  Py_ssize_t max_buffer_size = DEFAULT_MAX_BUFFER_SIZE;

  DecodeOptions() = default;
  DecodeOptions(DecodeOptions&&) = default;
  DecodeOptions& operator=(DecodeOptions&&) = default;
  // Released in the order they are declared, which a hook's __del__ can see.
  ~DecodeOptions() {
    object_hook.reset();
    object_pairs_hook.reset();
    list_hook.reset();
    ext_hook.reset();
    unicode_errors.reset();
  }

  int traverse(visitproc visit, void* arg) const {
    for (const Ref* field :
         {&object_hook, &object_pairs_hook, &list_hook, &ext_hook, &unicode_errors})
      Py_VISIT(field->get());
    return 0;
  }
};

// Takes the unicode_errors option as text for as long as the record lives.
inline int take_errors_text(DecodeOptions* o) {
  return take_text_option(&o->unicode_errors, &o->errors);
}

// Checks the options and gives the context what it reads of them; the
// context keeps `o` for its objects, so `o` must outlive its use.
int fill_ctx(decoder_ctx* ctx, const DecodeOptions& o);

// One option from its slot.
inline int convert_decode_option(DecodeParam param, PyObject* value, PyObject** source,
                                 DecodeOptions* out) {
  switch (param) {
    case DecodeParam::PACKED:
    case DecodeParam::FILE_LIKE: *source = value; return 0;
    case DecodeParam::OBJECT_HOOK: out->object_hook = option_object(value); return 0;
    case DecodeParam::OBJECT_PAIRS_HOOK: out->object_pairs_hook = option_object(value); return 0;
    case DecodeParam::LIST_HOOK: out->list_hook = option_object(value); return 0;
    case DecodeParam::EXT_HOOK: out->ext_hook = option_object(value); return 0;
    case DecodeParam::UNICODE_ERRORS: out->unicode_errors = option_object(value); return 0;
    case DecodeParam::USE_LIST: return convert_bool(value, &out->use_list);
    case DecodeParam::RAW: return convert_bool(value, &out->raw);
    case DecodeParam::STRICT_MAP_KEY: return convert_bool(value, &out->strict_map_key);
    case DecodeParam::TIMESTAMP: return convert_int(value, &out->timestamp);
    case DecodeParam::READ_SIZE: return convert_ssize(value, &out->read_size);
    case DecodeParam::MAX_BUFFER_SIZE: return convert_ssize(value, &out->max_buffer_size);
    case DecodeParam::MAX_STR_LEN: return convert_ssize(value, &out->limits[LIMIT_STR]);
    case DecodeParam::MAX_BIN_LEN: return convert_ssize(value, &out->limits[LIMIT_BIN]);
    case DecodeParam::MAX_ARRAY_LEN: return convert_ssize(value, &out->limits[LIMIT_ARRAY]);
    case DecodeParam::MAX_MAP_LEN: return convert_ssize(value, &out->limits[LIMIT_MAP]);
    case DecodeParam::MAX_EXT_LEN: return convert_ssize(value, &out->limits[LIMIT_EXT]);
  }
  return 0;
}

// Parses, then converts the given options in parameter order, so a failure
// is the first bad option's, whichever callable took it. `*source` is
// borrowed from the arguments.
template <size_t N>
int parse_decode_options(const Params<N>& params, const DecodeParams<N>& layout,
                         PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         PyObject** source, DecodeOptions* out) {
  static_assert(N <= 32, "unrolled in full");
  PyObject* slots[N];
  if (parse_args(params, args, nargs, kwnames, slots) < 0) return -1;
    // Unrolled over the constant layout, each option's switch folds away.
#pragma GCC unroll 32
  for (size_t i = 0; i < N; i++)
    if (slots[i] && convert_decode_option(layout.order[i], slots[i], source, out) < 0) return -1;
  return 0;
}
