/*
 * Turns a call's context into log identifiers: text there that parses as valid hexadecimal wins,
 * otherwise the one process-wide generator draws a replacement. Replacements are not written back
 * to the context, so repeated lookups without a stored identifier give different values.
 */
#include "internal/trace/ids.h"

#include <sys/random.h>

#include <cstring>
#include <memory>

namespace corvalod::trace {

std::unique_ptr<RandomTraceIDGenerator> RandomTraceIDGenerator::New() {
  uint8_t buf[8] = {};
  uint64_t seed = 0;
  if (getrandom(buf, sizeof(buf), 0) == static_cast<ssize_t>(sizeof(buf))) {
    // Byte 7 goes in first and ends up highest: bytes 1, 2 and six zeros give 0x0201.
    for (int i = 7; i >= 0; --i) seed = (seed << 8) | buf[i];
  }
  return std::make_unique<RandomTraceIDGenerator>(seed);
}

void RandomTraceIDGenerator::Fill(uint8_t* out, size_t n) {
  while (n > 0) {
    uint64_t word = rand_source_();
    const size_t take = n < sizeof(word) ? n : sizeof(word);
    // Takes the low byte first; a 16-byte identifier uses two draws, an 8-byte one a single draw.
    for (size_t i = 0; i < take; ++i) {
      out[i] = static_cast<uint8_t>(word);
      word >>= 8;
    }
    out += take;
    n -= take;
  }
}

std::pair<TraceID, SpanID> RandomTraceIDGenerator::NewIDs(const util::Context&) {
  std::pair<TraceID, SpanID> ids;
  std::lock_guard lock(mu_);
  Fill(ids.first.bytes.data(), ids.first.bytes.size());
  Fill(ids.second.bytes.data(), ids.second.bytes.size());
  return ids;
}

SpanID RandomTraceIDGenerator::NewSpanID(const util::Context&, const TraceID&) {
  SpanID id;
  std::lock_guard lock(mu_);
  Fill(id.bytes.data(), id.bytes.size());
  return id;
}

RandomTraceIDGenerator& DefaultIDGenerator() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static RandomTraceIDGenerator* generator = RandomTraceIDGenerator::New().release();
  return *generator;
}

TraceID GetTraceIdFromContext(const util::Context& ctx) {
  if (auto text = ctx.StringValue(std::string(kTraceIDKey))) {
    if (auto id = TraceID::FromHex(*text)) return *id;
  }
  return DefaultIDGenerator().NewIDs(ctx).first;
}

SpanID GetSpanIdFromContext(const util::Context& ctx) {
  if (auto text = ctx.StringValue(std::string(kSpanIDKey))) {
    if (auto id = SpanID::FromHex(*text)) return *id;
  }
  // Also draws a trace identifier and discards it, advancing the shared sequence by three words.
  return DefaultIDGenerator().NewIDs(ctx).second;
}

std::pair<TraceID, SpanID> GetContextID(const util::Context& ctx) {
  return {GetTraceIdFromContext(ctx), GetSpanIdFromContext(ctx)};
}

}  // namespace corvalod::trace
