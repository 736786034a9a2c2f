// Timed operations: a tracing span plus named stages, ended by one summary log line that gives
// each stage's share of the total time:
//   OCI trace operation=oci.MountImage identifier=reg/app:1 total=1.2s, fetch_image=800ms(66.7%)
//
// Tracing is reached through the small interfaces below, carried in the Context. A context
// without a span records nothing; the log line is written either way.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/util/context.h"
#include "pkg/errord/errord.h"

namespace corvalod::timedtrace {

using AttributeValue = std::variant<std::string, int64_t, bool, double>;
struct Attribute {
  std::string key;
  AttributeValue value;
};

class TracerProvider;

// One span of a tracing facility. Implementations are safe for use from several threads.
class Span {
 public:
  virtual ~Span() = default;
  virtual bool IsRecording() const = 0;
  virtual void AddEvent(std::string_view name, const std::vector<Attribute>& attributes) = 0;
  virtual void SetAttributes(const std::vector<Attribute>& attributes) = 0;
  virtual void RecordError(const errord::Error& err) = 0;
  virtual void End() = 0;
  // The provider this span came from; new spans below it are made there.
  virtual std::shared_ptr<TracerProvider> Provider() const = 0;
};

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  virtual std::shared_ptr<Span> StartSpan(std::string_view tracer, std::string_view name,
                                          const std::vector<Attribute>& attributes) = 0;
};

// A context carrying `span` as its current span.
util::Context ContextWithSpan(const util::Context& parent, std::shared_ptr<Span> span);
// The context's current span, or null.
std::shared_ptr<Span> SpanFromContext(const util::Context& ctx);

struct Config {
  std::string TracerName = "timedtrace";
  std::string Operation;
  std::string IdentifierKey;
  std::string IdentifierValue;
  std::string LogPrefix;
  std::vector<Attribute> Attributes;
};

struct stageRecord {
  std::string name;
  std::chrono::nanoseconds duration{0};
};

// Owned by the task that started it; ended once, by End or Fail.
class Operation {
 public:
  Operation() = default;

  // Records a stage the caller timed itself.
  void Stage(std::string_view name, std::chrono::nanoseconds duration);
  // Logs the summary at info level and ends the span.
  void End();
  // Records `err` (when set) on the span, then ends as End does; the summary does not mention it.
  void Fail(const errord::Error& err);
  // Records `err` on the span only.
  void RecordError(const errord::Error& err);

  // The summary End logs, for the time `total`.
  std::string Summary(std::chrono::nanoseconds total) const;

 private:
  friend std::pair<util::Context, Operation> Start(const util::Context& ctx, Config config);

  std::shared_ptr<Span> span;
  std::string operation;
  std::string identifierKey;
  std::string identifierValue;
  std::string logPrefix;
  std::chrono::steady_clock::time_point startTime;
  std::vector<stageRecord> stages;
};

// Starts an operation; the returned context carries its span (when there is one).
std::pair<util::Context, Operation> Start(const util::Context& ctx, Config config);

// Whole milliseconds of `d`.
inline int64_t Milliseconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace corvalod::timedtrace
