// The wire's first bytes and resume states, and the numbers read from them:
// shared by the resumable machine and the whole-input descent.
#pragma once
#include <cstring>
#include <limits>

#include "_cquoril/big_endian.h"
#include "decoder/ctx.h"
#include "decoder/values.h"

// What a first byte asks for.
// clang-format off
enum HeaderKind : uint8_t {
  H_POSFIX, H_NEGFIX, H_FIXMAP, H_FIXARRAY, H_EMPTY_STR, H_NIL, H_FALSE, H_TRUE,
  H_NEVER_USED, H_SEGMENT,
  H_NUMBER,  // a segment too, read in place when the input holds it whole
};
// clang-format on

// The resume states: what the bytes at the read position are. A header's
// state is the low five bits of its first byte (bin 8, 0xc4, is 4), which
// keeps the segment switch one dense jump table; bodies come above them.
// clang-format off
enum State : uint8_t {
  S_HEADER = 0,
  S_BIN8_LEN = 4, S_BIN16_LEN = 5, S_BIN32_LEN = 6,
  S_EXT8_LEN = 7, S_EXT16_LEN = 8, S_EXT32_LEN = 9,
  S_FLOAT32 = 10, S_FLOAT64 = 11,
  S_UINT8 = 12, S_UINT16 = 13, S_UINT32 = 14, S_UINT64 = 15,
  S_INT8 = 16, S_INT16 = 17, S_INT32 = 18, S_INT64 = 19,
  S_STR8_LEN = 25, S_STR16_LEN = 26, S_STR32_LEN = 27,
  S_ARRAY16_LEN = 28, S_ARRAY32_LEN = 29, S_MAP16_LEN = 30, S_MAP32_LEN = 31,
  S_STR_BODY = 32, S_BIN_BODY = STATE_BIN_PAYLOAD, S_EXT_BODY = 34,
};
// clang-format on
static_assert(STATE_DELIVER_NOTHING > S_EXT_BODY);

struct HeaderAction {
  HeaderKind kind;
  uint8_t state;
  uint8_t segment_len;  // the bytes read next: a length, a number, or a fixext's type and data
};

// 0xc0 to 0xdf, in the order of the format's table of first bytes.
inline constexpr HeaderAction ROW_C0[32] = {
    {H_NIL, S_HEADER, 0},             // c0 nil
    {H_NEVER_USED, S_HEADER, 0},      // c1 (never used)
    {H_FALSE, S_HEADER, 0},           // c2 false
    {H_TRUE, S_HEADER, 0},            // c3 true
    {H_SEGMENT, S_BIN8_LEN, 1},       // c4 bin 8
    {H_SEGMENT, S_BIN16_LEN, 2},      // c5 bin 16
    {H_SEGMENT, S_BIN32_LEN, 4},      // c6 bin 32
    {H_SEGMENT, S_EXT8_LEN, 1},       // c7 ext 8
    {H_SEGMENT, S_EXT16_LEN, 2},      // c8 ext 16
    {H_SEGMENT, S_EXT32_LEN, 4},      // c9 ext 32
    {H_NUMBER, S_FLOAT32, 4},         // ca float 32
    {H_NUMBER, S_FLOAT64, 8},         // cb float 64
    {H_NUMBER, S_UINT8, 1},           // cc uint 8
    {H_NUMBER, S_UINT16, 2},          // cd uint 16
    {H_NUMBER, S_UINT32, 4},          // ce uint 32
    {H_NUMBER, S_UINT64, 8},          // cf uint 64
    {H_NUMBER, S_INT8, 1},            // d0 int 8
    {H_NUMBER, S_INT16, 2},           // d1 int 16
    {H_NUMBER, S_INT32, 4},           // d2 int 32
    {H_NUMBER, S_INT64, 8},           // d3 int 64
    {H_SEGMENT, S_EXT_BODY, 1 + 1},   // d4 fixext 1
    {H_SEGMENT, S_EXT_BODY, 1 + 2},   // d5 fixext 2
    {H_SEGMENT, S_EXT_BODY, 1 + 4},   // d6 fixext 4
    {H_SEGMENT, S_EXT_BODY, 1 + 8},   // d7 fixext 8
    {H_SEGMENT, S_EXT_BODY, 1 + 16},  // d8 fixext 16
    {H_SEGMENT, S_STR8_LEN, 1},       // d9 str 8
    {H_SEGMENT, S_STR16_LEN, 2},      // da str 16
    {H_SEGMENT, S_STR32_LEN, 4},      // db str 32
    {H_SEGMENT, S_ARRAY16_LEN, 2},    // dc array 16
    {H_SEGMENT, S_ARRAY32_LEN, 4},    // dd array 32
    {H_SEGMENT, S_MAP16_LEN, 2},      // de map 16
    {H_SEGMENT, S_MAP32_LEN, 4},      // df map 32
};

constexpr HeaderAction header_for(unsigned b) {
  if (b <= 0x7f) return {H_POSFIX, S_HEADER, 0};
  if (b <= 0x8f) return {H_FIXMAP, S_HEADER, 0};
  if (b <= 0x9f) return {H_FIXARRAY, S_HEADER, 0};
  if (b == 0xa0) return {H_EMPTY_STR, S_HEADER, 0};
  if (b <= 0xbf) return {H_SEGMENT, S_STR_BODY, static_cast<uint8_t>(b & 0x1f)};  // fixstr
  if (b <= 0xdf) return ROW_C0[b - 0xc0];
  return {H_NEGFIX, S_HEADER, 0};
}

struct HeaderTable {
  HeaderAction at[256];
  constexpr HeaderTable() : at() {
    for (unsigned b = 0; b < 256; b++) at[b] = header_for(b);
  }
};
inline constexpr HeaderTable headers;

inline PyObject* make_number(uint32_t state, const unsigned char* seg, uint64_t width) {
  uint64_t raw = load_be(seg, width);
  switch (state) {
    case S_FLOAT32: {
      double x = PyFloat_Unpack4(reinterpret_cast<const char*>(seg), 0);
      return make_float(x);
    }
    case S_FLOAT64: {
      // IEEE doubles here: the bits need no conversion, only their byte order.
      static_assert(std::numeric_limits<double>::is_iec559);
      double x;
      std::memcpy(&x, &raw, sizeof x);
      return make_float(x);
    }
    case S_UINT8:
    case S_UINT16: return PyLong_FromLong(static_cast<long>(raw));
    case S_UINT32: return PyLong_FromSize_t(static_cast<size_t>(raw));
    case S_UINT64: return PyLong_FromUnsignedLongLong(raw);
    case S_INT8: return PyLong_FromLong(static_cast<int8_t>(raw));
    case S_INT16: return PyLong_FromLong(static_cast<int16_t>(raw));
    case S_INT32: return PyLong_FromLong(static_cast<int32_t>(raw));
    default: return PyLong_FromLongLong(static_cast<int64_t>(raw));
  }
}
