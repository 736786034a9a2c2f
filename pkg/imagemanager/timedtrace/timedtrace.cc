/*
 * Times an operation and reports it twice, as one log line and, where the context has a span, on a
 * child span. Start looks up the current span, asks its provider for a child and returns a context
 * carrying that child, so operations started from it nest below. Stages gather in the operation
 * until End computes the total, logs the summary and closes the span.
 */
#include "pkg/imagemanager/timedtrace/timedtrace.h"

#include <any>

#include "internal/logging/logging.h"

namespace corvalod::timedtrace {
namespace {

constexpr const char* kSpanKey = "timedtrace.span";

}  // namespace

util::Context ContextWithSpan(const util::Context& parent, std::shared_ptr<Span> span) {
  return util::WithValue(parent, kSpanKey, std::move(span));
}

std::shared_ptr<Span> SpanFromContext(const util::Context& ctx) {
  const std::any* v = ctx.Value(kSpanKey);
  if (v == nullptr) return nullptr;
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so a foreign
  // value under this key reads as no span.
  const auto* span = std::any_cast<std::shared_ptr<Span>>(v);
  return span == nullptr ? nullptr : *span;
}

std::pair<util::Context, Operation> Start(const util::Context& ctx, Config config) {
  Operation op;
  util::Context out = ctx;
  if (auto parent = SpanFromContext(ctx)) {
    if (auto provider = parent->Provider()) {
      // This must come before the moves below, which empty the config's strings.
      op.span = provider->StartSpan(config.TracerName.empty() ? "timedtrace" : config.TracerName,
                                    config.Operation, config.Attributes);
      if (op.span) out = ContextWithSpan(ctx, op.span);
    }
  }
  op.operation = std::move(config.Operation);
  op.identifierKey = std::move(config.IdentifierKey);
  op.identifierValue = std::move(config.IdentifierValue);
  op.logPrefix = std::move(config.LogPrefix);
  op.stages.reserve(8);
  // The clock is read last, so that the work of starting the span is not counted in the total.
  op.startTime = std::chrono::steady_clock::now();
  return {std::move(out), std::move(op)};
}

void Operation::Stage(std::string_view name, std::chrono::nanoseconds duration) {
  stages.push_back(stageRecord{std::string(name), duration});
  // The stage is already stored for the summary by now, so a missing or non-recording span costs
  // only the event.
  if (span && span->IsRecording()) {
    span->AddEvent(name, {{"stage", std::string(name)}, {"duration_ms", Milliseconds(duration)}});
  }
}

std::string Operation::Summary(std::chrono::nanoseconds total) const {
  std::string out = errord::Sprintf("operation=%s", operation);
  if (!identifierKey.empty()) out += errord::Sprintf(" %s=%s", identifierKey, identifierValue);
  out += errord::Sprintf(" total=%v", total);
  // A total of zero or less becomes 1, which keeps the division defined. With a total of 1s, a
  // 250ms stage gives 25.0%.
  const double base = static_cast<double>(total.count() > 0 ? total.count() : 1);
  for (const stageRecord& s : stages) {
    out += errord::Sprintf(", %s=%v(%.1f%%)", s.name, s.duration,
                           static_cast<double>(s.duration.count()) / base * 100.0);
  }
  return out;
}

void Operation::End() {
  // The total is taken once, before any logging, so the log line and the span attribute report the
  // same time.
  const auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - startTime);
  const std::string summary = Summary(total);
  if (!logPrefix.empty()) {
    logging::Infof("%s %s", logPrefix, summary);
  } else {
    logging::Infof("%s", summary);
  }
  if (span) {
    span->SetAttributes({{"total_duration_ms", Milliseconds(total)}});
    span->End();
  }
}

void Operation::Fail(const errord::Error& err) {
  // The error has to reach the span before End closes it.
  if (err && span) span->RecordError(err);
  End();
}

void Operation::RecordError(const errord::Error& err) {
  if (span) span->RecordError(err);
}

}  // namespace corvalod::timedtrace
