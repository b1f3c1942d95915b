// The one converter of the decode options.
#include "_unpacker/decode_options.h"

namespace {

// Stores one argument in its field of `out`. PACKED and FILE_LIKE both land in `source`; the hooks
// and unicode_errors are stored as given, with no new reference taken here. Booleans, the
// timestamp and the sizes go through converters, and a negative result from one is passed back.
int convert_one(DecodeParam param, PyObject* value, DecodeOptions* out) {
  switch (param) {
    case DecodeParam::PACKED:
    case DecodeParam::FILE_LIKE: out->source = value; return 0;
    case DecodeParam::OBJECT_HOOK: out->object_hook = value; return 0;
    case DecodeParam::OBJECT_PAIRS_HOOK: out->object_pairs_hook = value; return 0;
    case DecodeParam::LIST_HOOK: out->list_hook = value; return 0;
    case DecodeParam::EXT_HOOK: out->ext_hook = value; return 0;
    case DecodeParam::UNICODE_ERRORS: out->unicode_errors = value; return 0;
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
  // Reached only for a value outside the listed cases; `out` is then left unchanged.
  return 0;
}

}  // namespace

// `order` and `slots` run in step, so slot i holds the value of parameter order[i]. A null slot
// means the argument was not given, and its field keeps what `out` already held. The walk stops at
// the first failed conversion, and fields written before it stay written. For example, order
// {USE_LIST, RAW} with slots {nullptr, True} sets only `raw`.
int convert_decode_options(const DecodeParam* order, size_t count, PyObject* const* slots,
                           DecodeOptions* out) {
  for (size_t i = 0; i < count; i++)
    if (slots[i] && convert_one(order[i], slots[i], out) < 0) return -1;
  return 0;
}
