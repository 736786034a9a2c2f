// Call identifiers: a 16-byte trace identifier per gRPC call, carried in the call's context as 32
// lower-case hexadecimal digits under "TRACEID", and 8-byte span identifiers for the log lines that
// report an operation's outcome. An all-zero identifier is invalid.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "internal/util/context.h"

namespace corvalod::trace {

inline constexpr std::string_view kTraceIDKey = "TRACEID";
inline constexpr std::string_view kSpanIDKey = "SPANID";

template <size_t N>
struct Identifier {
  std::array<uint8_t, N> bytes{};

  bool IsValid() const {
    for (uint8_t b : bytes) {
      if (b != 0) return true;
    }
    return false;
  }
  // 2*N lower-case hexadecimal digits.
  std::string String() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(2 * N, '0');
    for (size_t i = 0; i < N; ++i) {
      out[2 * i] = kHex[bytes[i] >> 4];
      out[2 * i + 1] = kHex[bytes[i] & 0xf];
    }
    return out;
  }
  // Exactly 2*N lower-case hexadecimal digits, not all zero.
  static std::optional<Identifier> FromHex(std::string_view text) {
    if (text.size() != 2 * N) return std::nullopt;
    Identifier id;
    for (size_t i = 0; i < 2 * N; ++i) {
      const char c = text[i];
      int v;
      if (c >= '0' && c <= '9') {
        v = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v = c - 'a' + 10;
      } else {
        return std::nullopt;
      }
      id.bytes[i / 2] = static_cast<uint8_t>(id.bytes[i / 2] | (v << (i % 2 == 0 ? 4 : 0)));
    }
    if (!id.IsValid()) return std::nullopt;
    return id;
  }
  friend bool operator==(const Identifier&, const Identifier&) = default;
};

using TraceID = Identifier<16>;
using SpanID = Identifier<8>;

// The process's identifier generator. Draws come from a seeded pseudo-random generator, not from
// the secure random source, which only seeds it; identifiers need not be reproducible.
class RandomTraceIDGenerator {
 public:
  explicit RandomTraceIDGenerator(uint64_t seed) : rand_source_(seed) {}

  // Seeded with 8 little-endian bytes of the operating system's secure random source (0 when the
  // read fails).
  static std::unique_ptr<RandomTraceIDGenerator> New();

  std::pair<TraceID, SpanID> NewIDs(const util::Context& ctx);
  SpanID NewSpanID(const util::Context& ctx, const TraceID& trace_id);

 private:
  void Fill(uint8_t* out, size_t n);  // requires mu_

  std::mutex mu_;  // guards rand_source_, which is not safe for concurrent use
  std::mt19937_64 rand_source_;
};

RandomTraceIDGenerator& DefaultIDGenerator();

// The context's "TRACEID" when it is a valid trace identifier, else a new random one.
TraceID GetTraceIdFromContext(const util::Context& ctx);
// The context's "SPANID" when it is a valid span identifier, else a new random one.
SpanID GetSpanIdFromContext(const util::Context& ctx);
// Both, for the log lines that report an operation's outcome.
std::pair<TraceID, SpanID> GetContextID(const util::Context& ctx);

}  // namespace corvalod::trace
