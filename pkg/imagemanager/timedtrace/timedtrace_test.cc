/*
 * Checks the summary log line and the span traffic of timed operations. A recorder stands in for
 * the tracing facility: spans started through it are kept in a list, so a test can look at a child
 * span after the code under test has finished with it. The log cases capture the logger's output
 * and match only the parts that do not depend on real elapsed time.
 */
#include "pkg/imagemanager/timedtrace/timedtrace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "internal/logging/logging.h"

namespace corvalod::timedtrace {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A tracing facility that records what reaches it.
struct Recorder : std::enable_shared_from_this<Recorder>, TracerProvider {
  // Keeps what it is given in plain vectors without a lock, so it suits these single-threaded
  // tests only.
  struct RecSpan : Span {
    // Weak: the recorder holds its spans, so a strong owner would make a cycle that never frees.
    std::weak_ptr<Recorder> owner;
    std::string tracer, name;
    std::vector<std::string> events;
    std::vector<Attribute> attributes;
    std::vector<std::string> errors;
    bool ended = false;
    bool IsRecording() const override { return true; }
    // Flattens an event to "name key=value ...", so that a test can compare one string. Text and
    // int64_t values are written out; a bool or double would leave nothing after the "=".
    void AddEvent(std::string_view n, const std::vector<Attribute>& a) override {
      std::string e(n);
      for (const auto& at : a) {
        e += " " + at.key + "=";
        if (auto* s = std::get_if<std::string>(&at.value)) e += *s;
        if (auto* i = std::get_if<int64_t>(&at.value)) e += std::to_string(*i);
      }
      events.push_back(e);
    }
    void SetAttributes(const std::vector<Attribute>& a) override {
      attributes.insert(attributes.end(), a.begin(), a.end());
    }
    void RecordError(const errord::Error& err) override { errors.push_back(err.Message()); }
    void End() override { ended = true; }
    // Gives null once the recorder is gone, and Start then makes no child span.
    std::shared_ptr<TracerProvider> Provider() const override { return owner.lock(); }
  };
  std::vector<std::shared_ptr<RecSpan>> spans;
  std::shared_ptr<Span> StartSpan(std::string_view tracer, std::string_view name,
                                  const std::vector<Attribute>& attrs) override {
    auto s = std::make_shared<RecSpan>();
    // shared_from_this needs the recorder to be owned by a shared_ptr already, which is why the
    // test creates it with make_shared.
    s->owner = shared_from_this();
    s->tracer = tracer;
    s->name = name;
    s->attributes = attrs;
    // The order of starting is the index the test relies on: the root span is 0 and the
    // operation's span is 1.
    spans.push_back(s);
    return s;
  }
};

TEST(OperationTest, SummaryLines) {
  // The capture has to exist before the operations end, since End writes the line.
  logging::Capture capture;
  auto [ctx, op] = Start(util::Background(), Config{.Operation = "plain"});
  op.End();
  auto [ctx2, op2] = Start(util::Background(), Config{.Operation = "oci.MountImage",
                                                       .IdentifierKey = "identifier",
                                                       .IdentifierValue = "reg/app:1",
                                                       .LogPrefix = "OCI trace"});
  op2.Stage("fetch_image", 250ms);
  op2.Stage("extract", 0ns);
  op2.End();
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(R"(msg="operation=plain total=)"));
  EXPECT_THAT(lines[1], HasSubstr(R"(msg="OCI trace operation=oci.MountImage identifier=reg/app:1 total=)"));
  // The percentage is left out on purpose: the 250ms is only claimed, not waited for, so its share
  // of the real total varies from run to run.
  EXPECT_THAT(lines[1], HasSubstr(", fetch_image=250ms("));
  EXPECT_THAT(lines[1], HasSubstr(", extract=0s(0.0%)"));

  // Shares against a known total; a total of zero counts as one nanosecond.
  EXPECT_EQ(op2.Summary(1s), "operation=oci.MountImage identifier=reg/app:1 total=1s, "
                             "fetch_image=250ms(25.0%), extract=0s(0.0%)");
  // 250ms is 250000000ns, and divided by the substitute total of 1ns and times 100 that gives
  // 25000000000.0%.
  EXPECT_THAT(op2.Summary(0ns), HasSubstr("fetch_image=250ms(25000000000.0%)"));
}

TEST(OperationTest, SpansFromTheContext) {
  // The root span is started by hand and put in the context, because Start finds the provider only
  // through an existing span.
  auto rec = std::make_shared<Recorder>();
  auto root = rec->StartSpan("t", "request", {});
  auto [ctx, op] = Start(ContextWithSpan(util::Background(), root),
                         Config{.TracerName = "oci", .Operation = "op",
                                .Attributes = {{"oci.operation", std::string("op")}}});
  ASSERT_EQ(rec->spans.size(), 2u);
  auto* span = static_cast<Recorder::RecSpan*>(rec->spans[1].get());
  EXPECT_EQ(span->tracer, "oci");
  EXPECT_EQ(span->name, "op");
  // The returned context must carry the new child, not the root it was started from.
  EXPECT_EQ(SpanFromContext(ctx).get(), span);
  op.Stage("s1", 1500us);
  op.RecordError(errord::Error::New("soft"));
  op.Fail(errord::Error::New("hard"));
  // 1500us is reported as 1, because whole milliseconds are cut, not rounded.
  EXPECT_THAT(span->events, ElementsAre("s1 stage=s1 duration_ms=1"));
  // RecordError leaves the operation running, so the later error from Fail is added after it.
  EXPECT_THAT(span->errors, ElementsAre("soft", "hard"));
  EXPECT_TRUE(span->ended);
  // The first attribute came from the config at the start, and the second was added by End.
  ASSERT_EQ(span->attributes.size(), 2u);
  EXPECT_EQ(span->attributes[1].key, "total_duration_ms");

  // No span in the context: nothing is recorded and nothing breaks.
  auto [plain_ctx, plain] = Start(util::Background(), Config{.Operation = "op"});
  EXPECT_EQ(SpanFromContext(plain_ctx), nullptr);
  plain.Stage("s", 1ms);
  plain.Fail(errord::Error::New("x"));
  // Still the two spans from above, so the operation without a span reached no provider.
  EXPECT_EQ(rec->spans.size(), 2u);
}

}  // namespace
}  // namespace corvalod::timedtrace
