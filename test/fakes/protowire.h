// The protobuf binary wire format, read and written field by field, for stand-ins that speak a
// protobuf peer protocol without the daemon's generated message classes: each stand-in names the
// public field numbers itself, so a number the daemon gets wrong shows up as a field the stand-in
// does not know.
//
// Only what the stand-ins need: varint, 64-bit, length-delimited and 32-bit fields (no groups).
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace corvalod::fakes::protowire {

enum WireType : uint8_t { kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5 };

struct Field {
  uint32_t number = 0;
  WireType type = kVarint;
  uint64_t value = 0;      // kVarint, kFixed64 and kFixed32: the raw bits
  std::string_view bytes;  // kLen: the payload
};

// Reads the fields of one message in wire order. Next gives false at the end of the data and on
// malformed input; Failed tells the two apart.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  bool Next(Field* f) {
    if (pos_ == data_.size() || failed_) return false;
    auto tag = varint();
    if (!tag || (*tag >> 3) == 0 || (*tag >> 3) > 0x1fffffff) return fail();
    f->number = static_cast<uint32_t>(*tag >> 3);
    f->bytes = {};
    f->value = 0;
    switch (*tag & 7) {
      case kVarint: {
        auto v = varint();
        if (!v) return fail();
        f->type = kVarint;
        f->value = *v;
        return true;
      }
      case kFixed64:
        if (data_.size() - pos_ < 8) return fail();
        f->type = kFixed64;
        for (int i = 7; i >= 0; i--) f->value = (f->value << 8) | uint8_t(data_[pos_ + i]);
        pos_ += 8;
        return true;
      case kLen: {
        auto n = varint();
        if (!n || *n > data_.size() - pos_) return fail();
        f->type = kLen;
        f->bytes = data_.substr(pos_, *n);
        pos_ += *n;
        return true;
      }
      case kFixed32:
        if (data_.size() - pos_ < 4) return fail();
        f->type = kFixed32;
        for (int i = 3; i >= 0; i--) f->value = (f->value << 8) | uint8_t(data_[pos_ + i]);
        pos_ += 4;
        return true;
      default:
        return fail();
    }
  }
  bool Failed() const { return failed_; }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }
  std::optional<uint64_t> varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ == data_.size()) return std::nullopt;
      const uint8_t b = uint8_t(data_[pos_++]);
      v |= uint64_t(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    return std::nullopt;
  }

  std::string_view data_;
  size_t pos_ = 0;
  bool failed_ = false;
};

inline double AsDouble(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof(d));
  return d;
}

// Proto3 strings must be UTF-8; parsers refuse anything else.
inline bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const uint8_t c = uint8_t(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    if (n == 2 && c < 0xc2) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; k < n; k++) {
      const uint8_t cc = uint8_t(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
      return false;
    }
    i += n;
  }
  return true;
}

// ---- writing ----

inline void PutVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(char(uint8_t(v) | 0x80));
    v >>= 7;
  }
  out->push_back(char(v));
}

inline void PutTag(std::string* out, uint32_t number, WireType type) {
  PutVarint(out, (uint64_t(number) << 3) | type);
}

inline void PutVarintField(std::string* out, uint32_t number, uint64_t v) {
  PutTag(out, number, kVarint);
  PutVarint(out, v);
}

inline void PutBytesField(std::string* out, uint32_t number, std::string_view bytes) {
  PutTag(out, number, kLen);
  PutVarint(out, bytes.size());
  out->append(bytes);
}

}  // namespace corvalod::fakes::protowire
