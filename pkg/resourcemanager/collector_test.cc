// The metrics collector on a scaled clock with scripted cgroup figures and sandbox lists, its
// exports decoded by the OTLP receiver stand-in on loopback.
#include "pkg/resourcemanager/collector.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include <gtest/gtest.h>
#include <httplib.h>

#include "pkg/resourcemanager/module.h"
#include "pkg/resourcemanager/otlp/metrics_service.pb.h"
#include "test/fakes/otlp/fake_receiver.h"
#include "test/support/hex.h"

namespace corvalod::resourcemanager {
namespace {

using namespace std::chrono_literals;
using fakes::PointsOf;
using Attrs = std::map<std::string, std::string>;

class fixedCapacity final : public CapacityProvider {
 public:
  AvailableResource Capacity() const override {
    std::lock_guard lock(mu);
    return figures;
  }
  void set(AvailableResource f) {
    std::lock_guard lock(mu);
    figures = f;
  }
  // Mutable because the const Capacity() has to lock it; with a running reader, Capacity() is
  // called from the reader's thread.
  mutable std::mutex mu;
  AvailableResource figures{.cpuMilli = 3000, .memBytes = int64_t{2} << 30};
};

// A registry whose list the test replaces between steps. The list is copied out under the lock, so
// a later replacement cannot disturb a collection that is already working through it.
class listedSandboxes final : public sandbox::SandboxMetricsSource {
 public:
  std::vector<sandbox::MetricsTarget> SandboxMetricsTargets() const override {
    std::lock_guard lock(mu);
    return targets;
  }
  mutable std::mutex mu;
  std::vector<sandbox::MetricsTarget> targets;
};

struct collectorFixture {
  // The default member initializers have run before this body, so source is non-null and the clock
  // stands at its base time when the collector is built.
  collectorFixture() {
    CollectorOptions o;
    o.now = [this] { return now.load(); };
    o.hostname = [] { return std::string("host-x"); };
    // The second path does not exist, which gives the disk gauges one path to report and one to
    // drop.
    o.diskPaths = {"/", "/no/such/path"};
    collector = std::make_unique<Collector>(&capacity, o);
    collector->SetCgroupStatsReader([this](const std::string& path) -> errord::Result<cgroupmanager::Stats> {
      std::lock_guard lock(mu);
      auto it = stats.find(path);
      // A path that was not scripted reads as a failed lookup, so a test gets a vanished cgroup
      // simply by never calling setStats for it.
      if (it == stats.end()) return errord::Unexpected(errord::Error::New("no such cgroup"));
      return it->second;
    });
    // The fixture keeps its own reference to the source, so list() can change what the collector
    // sees without installing a new one.
    collector->SetSandboxMetricsSource(source);
  }
  void setStats(const std::string& path, uint64_t cpu, uint64_t mem, uint64_t limit) {
    std::lock_guard lock(mu);
    stats[path] = cgroupmanager::Stats{.CPUUsageNanos = cpu, .MemoryUsageBytes = mem,
                                       .MemoryLimitBytes = limit};
  }
  void list(std::vector<sandbox::MetricsTarget> t) {
    // The list has its own mutex inside the source; mu guards only the scripted statistics.
    std::lock_guard lock(source->mu);
    source->targets = std::move(t);
  }
  // Advances the clock first and collects afterwards, so the first collection of a test happens 5
  // s after the base time and two default steps are 5 s apart. That spacing is the divisor in
  // every CPU rate expected below. On a decoding failure the test is marked failed and an empty
  // request is returned.
  fakes::ExportRequest step(std::chrono::nanoseconds d = 5s) {
    // The cast is needed where the system clock ticks more coarsely than nanoseconds, since such a
    // narrowing is not implicit. The separate load and store are enough because only the test's
    // thread moves the clock.
    now = now.load() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    // Through the wire: the stand-in's own reading of the schema sees what a receiver would.
    std::string why;
    auto decoded = fakes::DecodeExport(collector->collect().SerializeAsString(), &why);
    EXPECT_TRUE(decoded) << why;
    if (!decoded) return {};
    EXPECT_EQ(decoded->unknown, std::vector<std::string>{});
    return *decoded;
  }

  std::atomic<std::chrono::system_clock::time_point> now{std::chrono::system_clock::time_point(1700000000s)};
  fixedCapacity capacity;
  std::shared_ptr<listedSandboxes> source = std::make_shared<listedSandboxes>();
  std::mutex mu;
  std::map<std::string, cgroupmanager::Stats> stats;
  // Declared last and therefore destroyed first: the collector's callbacks reach into now, mu and
  // stats through this, and it holds a plain pointer to capacity, so all of those must outlive it.
  std::unique_ptr<Collector> collector;
};

sandbox::MetricsTarget target(const std::string& id, const std::string& cgroup, double cpuLimit = 0,
                              std::map<std::string, std::string> labels = {}) {
  return sandbox::MetricsTarget{.SandboxID = id, .RuntimeClass = "runc", .CgroupPath = cgroup,
                                .CPULimit = cpuLimit, .MetricLabels = std::move(labels)};
}

TEST(Collector, NodeAndSandboxGauges) {
  collectorFixture f;
  f.setStats("/", 10'000'000'000, 500 << 20, 0);
  f.setStats("/pool/a", 1'000'000'000, 64 << 20, 128 << 20);
  f.list({target("sb-a", "/pool/a", 1.5)});

  auto first = f.step();
  EXPECT_EQ(fakes::ResourceOf(first), (Attrs{{"host.name", "host-x"}, {"service.name", "resource-manager"}}));
  // Fatal checks guard the sizes here because the next lines index into the vectors.
  ASSERT_EQ(first.resource_metrics.size(), 1u);
  ASSERT_EQ(first.resource_metrics[0].scope_metrics.size(), 1u);
  EXPECT_EQ(first.resource_metrics[0].scope_metrics[0].scope.name, "resource-manager");
  // A usage rate needs two samples. The first collection only stores its reading as the baseline,
  // so the usage gauges have no point yet, while the cumulative sandbox.cpu.total is reported at
  // once.
  EXPECT_TRUE(PointsOf(first, "node.cpu.usage").empty());
  EXPECT_TRUE(PointsOf(first, "sandbox.cpu.usage").empty());
  ASSERT_EQ(PointsOf(first, "node.cpu.limit").size(), 1u);
  // Capacity is given in millicores and reported in cores: 3000 / 1000 = 3.0.
  EXPECT_DOUBLE_EQ(PointsOf(first, "node.cpu.limit")[0].value, 3.0);
  EXPECT_EQ(PointsOf(first, "node.memory.total")[0].asInt, int64_t{2} << 30);
  EXPECT_EQ(PointsOf(first, "node.memory.usage")[0].asInt, 500 << 20);
  // The path that cannot be measured is left out.
  ASSERT_EQ(PointsOf(first, "node.filesystem.capacity").size(), 1u);
  EXPECT_EQ(PointsOf(first, "node.filesystem.capacity")[0].attributes, (Attrs{{"path", "/"}}));
  EXPECT_GT(PointsOf(first, "node.filesystem.capacity")[0].asInt,
            PointsOf(first, "node.filesystem.usage")[0].asInt);
  const Attrs sb{{"runtime_class", "runc"}, {"sandbox_id", "sb-a"}};
  ASSERT_EQ(PointsOf(first, "sandbox.running").size(), 1u);
  EXPECT_EQ(PointsOf(first, "sandbox.running")[0].attributes, sb);
  EXPECT_EQ(PointsOf(first, "sandbox.running")[0].asInt, 1);
  EXPECT_EQ(PointsOf(first, "sandbox.cpu.total")[0].asInt, 1'000'000'000);
  EXPECT_DOUBLE_EQ(PointsOf(first, "sandbox.cpu.limit")[0].value, 1.5);
  EXPECT_EQ(PointsOf(first, "sandbox.memory.usage")[0].asInt, 64 << 20);
  EXPECT_EQ(PointsOf(first, "sandbox.memory.limit")[0].asInt, 128 << 20);
  EXPECT_EQ(fakes::UnitAndDescriptionOf(first, "sandbox.running"),
            (std::pair<std::string, std::string>{
                "{sandbox}", "Whether the sandbox is currently running (1) or stopped (0)"}));
  EXPECT_EQ(fakes::UnitAndDescriptionOf(first, "sandbox.cpu.total").first, "ns");

  // 5 s later: 10 s of node CPU (2 cores) and 2.5 s of the sandbox's (0.5 cores).
  f.setStats("/", 20'000'000'000, 500 << 20, 0);
  f.setStats("/pool/a", 3'500'000'000, 64 << 20, 128 << 20);
  auto second = f.step();
  ASSERT_EQ(PointsOf(second, "node.cpu.usage").size(), 1u);
  EXPECT_DOUBLE_EQ(PointsOf(second, "node.cpu.usage")[0].value, 2.0);
  ASSERT_EQ(PointsOf(second, "sandbox.cpu.usage").size(), 1u);
  EXPECT_DOUBLE_EQ(PointsOf(second, "sandbox.cpu.usage")[0].value, 0.5);
  EXPECT_TRUE(PointsOf(second, "sandbox.cpu.usage")[0].isDouble);
  EXPECT_EQ(fakes::UnitAndDescriptionOf(second, "node.cpu.usage"),
            (std::pair<std::string, std::string>{
                "{cores}", "CPU cores in use (normalized cgroup usage delta / wall time)"}));

  // No CPU limit at 0 millicores, no memory total at 0 bytes.
  f.capacity.set(AvailableResource{});
  auto third = f.step();
  EXPECT_TRUE(PointsOf(third, "node.cpu.limit").empty());
  EXPECT_TRUE(PointsOf(third, "node.memory.total").empty());
}

TEST(Collector, SandboxEdgeCases) {
  collectorFixture f;
  f.setStats("/pool/b", 5'000'000'000, 1, 2);
  // Three cases side by side: no cgroup path at all, a path whose read fails, and a readable one.
  // Being listed is enough to count as running, so a failed read costs a sandbox its figures but
  // not its running point.
  f.list({target("sb-none", ""), target("sb-gone", "/pool/missing"), target("sb-b", "/pool/b")});
  auto first = f.step();
  auto running = PointsOf(first, "sandbox.running");
  ASSERT_EQ(running.size(), 3u);
  for (const auto& p : running) EXPECT_EQ(p.asInt, 1);
  // Only sb-b has figures.
  ASSERT_EQ(PointsOf(first, "sandbox.cpu.total").size(), 1u);
  EXPECT_EQ(PointsOf(first, "sandbox.cpu.total")[0].attributes.at("sandbox_id"), "sb-b");
  EXPECT_TRUE(PointsOf(first, "sandbox.cpu.limit").empty());  // no CPU limit configured

  // A counter going backwards records no usage and starts again from the new sample.
  f.setStats("/pool/b", 1'000'000'000, 1, 2);
  // The counter falls from 5 s to 1 s of CPU time, as when a cgroup is recreated. The unsigned
  // difference would wrap to a huge value if it were taken.
  EXPECT_TRUE(PointsOf(f.step(), "sandbox.cpu.usage").empty());
  f.setStats("/pool/b", 6'000'000'000, 1, 2);
  auto resumed = PointsOf(f.step(), "sandbox.cpu.usage");
  ASSERT_EQ(resumed.size(), 1u);
  // Measured from the lowered sample: (6 s - 1 s) / 5 s = 1.0 core. Had the old 5 s baseline been
  // kept, the difference would be only 1 s and the result far smaller.
  EXPECT_DOUBLE_EQ(resumed[0].value, 1.0);

  // Without a statistics reader only "running" is left.
  f.collector->SetCgroupStatsReader(nullptr);
  auto bare = f.step();
  EXPECT_EQ(PointsOf(bare, "sandbox.running").size(), 3u);
  EXPECT_TRUE(PointsOf(bare, "sandbox.cpu.total").empty());
  EXPECT_TRUE(PointsOf(bare, "node.memory.usage").empty());
}

TEST(Collector, StoppedSandboxesFor15Seconds) {
  collectorFixture f;
  f.setStats("/pool/s", 1, 1, 1);
  f.list({target("sb-s", "/pool/s")});
  f.step();
  // Gives -1 when there is no point, which keeps a forgotten sandbox apart from one reported as
  // stopped (0).
  auto runningOf = [](const fakes::ExportRequest& r) {
    auto p = PointsOf(r, "sandbox.running");
    return p.empty() ? int64_t{-1} : p[0].asInt;
  };
  // The notice is stamped with the fixture's clock, now 5 s past the base time, so its 15 s run
  // out at 20 s unless it is renewed.
  f.collector->MarkSandboxStopped(target("sb-s", "/pool/s"));
  // Still listed by the registry, yet reported stopped, with nothing else.
  auto r = f.step(1s);
  EXPECT_EQ(runningOf(r), 0);
  EXPECT_TRUE(PointsOf(r, "sandbox.cpu.total").empty());
  // With the registry's list empty, the points that follow can come only from the remembered stop
  // notice.
  f.list({});
  EXPECT_EQ(runningOf(f.step(10s)), 0);  // 11 s after the notice
  // A second notice restarts the 15 s.
  f.collector->MarkSandboxStopped(target("sb-s", "/pool/s"));
  EXPECT_EQ(runningOf(f.step(10s)), 0);  // 21 s after the first, 10 s after the second
  EXPECT_EQ(runningOf(f.step(4900ms)), 0);
  // The second notice came at 16 s on the fixture's clock and this step lands on exactly 31 s. The
  // expiry instant itself already counts as expired; 100 ms earlier, at 30.9 s, the sandbox was
  // still reported.
  EXPECT_EQ(runningOf(f.step(100ms)), -1);  // 15 s after the second: forgotten
  EXPECT_EQ(runningOf(f.step()), -1);
}

TEST(Collector, SandboxAttributes) {
  // Dropped are host_name by its name, and the keys that start with a digit, contain a hyphen or a
  // dot, or are empty. Labels called sandbox_id or runtime_class do not win over the target's own
  // fields, so each key appears once with the real value.
  auto attrs = sandboxAttributes(target(
      "sb-1", "", 0,
      {{"host_name", "h"}, {"1abc", "x"}, {"a-b", "x"}, {"a.b", "x"}, {"", "x"},
       {"_ok", "1"}, {"Team9", "blue"}, {"sandbox_id", "forged"}, {"runtime_class", "forged"}}));
  // Sorting is by byte value, so an upper-case letter comes before the underscore and the
  // underscore before lower-case letters: Team9, _ok, runtime_class, sandbox_id.
  EXPECT_EQ(attrs, (std::vector<std::pair<std::string, std::string>>{
                       {"Team9", "blue"}, {"_ok", "1"}, {"runtime_class", "runc"}, {"sandbox_id", "sb-1"}}));
  // The host name falls back to NODE_NAME.
  CollectorOptions o;
  o.hostname = [] { return std::string(); };
  o.getenv = [](const std::string& n) -> std::optional<std::string> {
    return n == "NODE_NAME" ? std::optional<std::string>("node-7") : std::nullopt;
  };
  // A null capacity provider will do here because the constructor starts no reader and the test
  // runs no collection; only buildResource() is called.
  Collector c(nullptr, o);
  // Compared as a vector, so the order counts too: service.name comes first, without the key
  // sorting used for sandbox attributes.
  EXPECT_EQ(c.buildResource(),
            (std::vector<std::pair<std::string, std::string>>{{"service.name", "resource-manager"},
                                                              {"host.name", "node-7"}}));
}

TEST(Collector, ExportsToTheReceiver) {
  fakes::FakeOTLPReceiver receiver;
  // Port 0 lets the system pick a free port; the real one is read back through Port() below.
  ASSERT_TRUE(receiver.Start("127.0.0.1", 0));
  // Declared before the collector, as is the receiver, so both are still alive when the collector
  // is destroyed and its reader thread ends.
  fixedCapacity capacity;
  CollectorOptions o;
  o.port = receiver.Port();
  // Short enough that two exports arrive quickly; the 20 s waits are only upper bounds for a slow
  // machine.
  o.interval = 20ms;
  auto made = NewCollector(util::Background(), &capacity, o);
  ASSERT_TRUE(made) << made.error().Message();
  auto& c = **made;
  ASSERT_TRUE(receiver.WaitForExports(2, 20s));
  EXPECT_EQ(receiver.Rejected(), 0);
  auto first = receiver.Exports()[0];
  EXPECT_EQ(first.unknown, std::vector<std::string>{});
  EXPECT_EQ(receiver.Requests().at(0).content_type, "application/x-protobuf");
  EXPECT_EQ(fakes::ResourceOf(first).at("service.name"), "resource-manager");
  EXPECT_DOUBLE_EQ(PointsOf(first, "node.cpu.limit").at(0).value, 3.0);

  // A receiver that is down costs only its exports.
  receiver.SetDown(true);
  // Spans about five intervals, so several exports are attempted while the receiver is down.
  std::this_thread::sleep_for(100ms);
  // Counted before the receiver comes back. Waiting for kept + 2 therefore requires two new
  // exports, which shows that the reader outlived the failures.
  const size_t kept = receiver.Exports().size();
  receiver.SetDown(false);
  ASSERT_TRUE(receiver.WaitForExports(kept + 2, 20s));

  // A false result means no error. Once Shutdown returns, the export count must stay put for
  // several intervals, and a second call must succeed as well.
  EXPECT_FALSE(c.Shutdown(util::Background()));
  const size_t after = receiver.Exports().size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(receiver.Exports().size(), after);
  EXPECT_FALSE(c.Shutdown(util::Background()));
}

}  // namespace
}  // namespace corvalod::resourcemanager

namespace corvalod::resourcemanager {
namespace {

using testsupport::FromHex;

// One export written byte by byte from the public OTLP schema: a resource with service.name "rm",
// the scope "rm", and the gauge "g" (description "d", unit "By") with one point at time 1 holding
// the integer 5 and the attribute k=v. Fields appear in number order, as protobuf encoders write.
const std::string kGoldenExport = FromHex(
    "0a 4c"                                  // resource_metrics (1), 76 bytes
    "  0a 16"                                // .resource (1)
    "    0a 14"                              //   .attributes (1)
    "      0a 0c 736572766963652e6e616d65"   //     key (1) "service.name"
    "      12 04 0a 02 726d"                 //     value (2) { string_value (1) "rm" }
    "  12 32"                                // .scope_metrics (2)
    "    0a 04 0a 02 726d"                   //   .scope (1) { name (1) "rm" }
    "    12 2a"                              //   .metrics (2)
    "      0a 01 67  12 01 64  1a 02 4279"   //     name (1), description (2), unit (3)
    "      2a 1e 0a 1c"                      //     gauge (5) { data_points (1)
    "        19 0100000000000000"            //       time_unix_nano (3), fixed64 1
    "        31 0500000000000000"            //       as_int (6), sfixed64 5
    "        3a 08 0a 01 6b 12 03 0a 01 76"  //       attributes (7) { k: string_value v }
);

TEST(OTLPWire, GoldenExport) {
  // The exporter's message classes write these bytes...
  namespace pb = opentelemetry::proto;
  pb::collector::metrics::v1::ExportMetricsServiceRequest req;
  auto* rm = req.add_resource_metrics();
  auto* attr = rm->mutable_resource()->add_attributes();
  attr->set_key("service.name");
  attr->mutable_value()->set_string_value("rm");
  auto* sm = rm->add_scope_metrics();
  sm->mutable_scope()->set_name("rm");
  auto* m = sm->add_metrics();
  m->set_name("g");
  m->set_description("d");
  m->set_unit("By");
  auto* dp = m->mutable_gauge()->add_data_points();
  dp->set_time_unix_nano(1);
  dp->set_as_int(5);
  auto* kv = dp->add_attributes();
  kv->set_key("k");
  kv->mutable_value()->set_string_value("v");
  // Byte equality also covers field numbers, wire types and nested lengths, which a round trip
  // through one and the same schema would not reveal as wrong.
  EXPECT_EQ(req.SerializeAsString(), kGoldenExport);

  // ...and the receiver stand-in reads them back field by field.
  std::string why;
  auto got = fakes::DecodeExport(kGoldenExport, &why);
  ASSERT_TRUE(got) << why;
  EXPECT_TRUE(got->unknown.empty());
  EXPECT_EQ(fakes::ResourceOf(*got), (Attrs{{"service.name", "rm"}}));
  ASSERT_EQ(got->resource_metrics[0].scope_metrics.size(), 1u);
  EXPECT_EQ(got->resource_metrics[0].scope_metrics[0].scope.name, "rm");
  EXPECT_EQ(fakes::UnitAndDescriptionOf(*got, "g"), (std::pair<std::string, std::string>{"By", "d"}));
  const auto& point = got->resource_metrics[0].scope_metrics[0].metrics[0].gauge.at(0);
  EXPECT_EQ(point.time_unix_nano, 1u);
  EXPECT_EQ(point.as_int, std::optional<int64_t>(5));
  // The value is either an integer or a double, so a point carrying as_int must leave as_double
  // unset.
  EXPECT_FALSE(point.as_double);
  EXPECT_EQ(fakes::PointsOf(*got, "g").at(0).attributes, (Attrs{{"k", "v"}}));
}

TEST(OTLPWire, ReceiverRefusesWhatACollectorRefuses) {
  // A field at a number the schema lacks is kept aside; a truncated body or a string that is not
  // UTF-8 does not decode.
  std::string renumbered = kGoldenExport;
  // A protobuf tag is the field number shifted left by 3, plus the wire type: 0x0a is field 1 with
  // type 2, 0x12 is field 2 with type 2. The length that follows is untouched, so the decoder can
  // still step over the whole field, and it records it as number/type, "2/2".
  renumbered[0] = 0x12;  // resource_metrics as field 2
  auto got = fakes::DecodeExport(renumbered);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->resource_metrics.empty());
  EXPECT_EQ(got->unknown, std::vector<std::string>{"ExportMetricsServiceRequest.2/2"});
  // The outer field announces 76 bytes, but only 75 are left after the cut.
  EXPECT_FALSE(fakes::DecodeExport(kGoldenExport.substr(0, kGoldenExport.size() - 1)));
  std::string latin1 = kGoldenExport;
  // Overwrites the r of the resource's "rm". 0xe9 opens a three-byte UTF-8 sequence, and the m
  // after it is no continuation byte. The length stays the same, so only the text is invalid, not
  // the framing.
  latin1[latin1.find("rm")] = char(0xe9);
  EXPECT_FALSE(fakes::DecodeExport(latin1));

  fakes::FakeOTLPReceiver receiver;
  ASSERT_TRUE(receiver.Start("127.0.0.1", 0));
  httplib::Client client("127.0.0.1", receiver.Port());
  auto ok = client.Post("/v1/metrics", kGoldenExport, "application/x-protobuf");
  // The client's result is false when no response arrived at all, so this must hold before the
  // status is read.
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->get_header_value("Content-Type"), "application/x-protobuf");
  EXPECT_EQ(ok->body, "");
  // Each of these three posts departs from the accepted one in a single respect: content type,
  // path, then body. Each status therefore points to one cause.
  EXPECT_EQ(client.Post("/v1/metrics", kGoldenExport, "application/json")->status, 415);
  EXPECT_EQ(client.Post("/v1/traces", kGoldenExport, "application/x-protobuf")->status, 404);
  EXPECT_EQ(client.Post("/v1/metrics", latin1, "application/x-protobuf")->status, 400);
  EXPECT_EQ(receiver.Exports().size(), 1u);
  // All three refusals are counted, the wrong path included, and none of them adds to the exports.
  EXPECT_EQ(receiver.Rejected(), 3);
  EXPECT_EQ(receiver.Requests().at(0).body, kGoldenExport);
}

}  // namespace
}  // namespace corvalod::resourcemanager
