// The node-resource module with scripted providers: the figures, storage, reservations, health on
// a scaled clock, and the endpoint on a Unix socket.
#include "pkg/resourcemanager/module.h"

#include <httplib.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::resourcemanager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stands in for the capacity source. `mu` covers the figures, the error and the call count because
// a started module calls GetAvailableResource from its refresh task while the test thread uses set
// and callCount.
class scriptedProvider final : public NodeResourceManager {
 public:
  errord::Result<AvailableResource> GetAvailableResource() override {
    std::lock_guard lock(mu);
    // Counted before the error check, so failed refreshes count as calls too.
    ++calls;
    if (!err.empty()) return errord::Unexpected(errord::Error::New(err));
    return figures;
  }
  // A counter rather than a flag, so a second Stop that reached the provider would show as 2.
  void Stop() override { stops.fetch_add(1); }

  // Leaving out `e` clears an earlier error, so setting plain figures also brings a failed
  // provider back.
  void set(AvailableResource f, std::string e = "") {
    std::lock_guard lock(mu);
    figures = f;
    err = std::move(e);
  }
  int callCount() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::mutex mu;
  AvailableResource figures;
  std::string err;
  int calls = 0;
  std::atomic<int> stops{0};
};

// Needs no lock: the test that uses it never starts the module, so the calls come from the test's
// own thread.
class scriptedStorage final : public EphemeralStorageProvider {
 public:
  errord::Result<resourcemanager::EphemeralStorageCapacity> EphemeralStorageCapacity() override {
    if (fail) return errord::Unexpected(errord::Error::New("statfs failed"));
    return figures;
  }
  // The two figures differ so that the body shows which one is reported: "storage" is 3000, the
  // allocatable one.
  resourcemanager::EphemeralStorageCapacity figures{.capacity = 4000, .allocatable = 3000};
  bool fail = false;
};

// Only Resources matters here. The IDs 0 and 2 leave a gap, which shows that the body lists the
// IDs themselves and not a count or a range.
class scriptedGPUs final : public xpumanager::Manager {
 public:
  std::vector<xpumanager::Resource> Resources() const override {
    return {{.Type = "gpu", .ProductModel = "Tesla T4", .DeviceIDs = {0, 2}}};
  }
  errord::Result<std::optional<runtime::SpecUpdates>> Acquire(
      const std::string&, const std::vector<v1::XpuAllocation>&) override {
    return std::optional<runtime::SpecUpdates>();
  }
  void Release(const std::string&) override {}
};

// A module over a scripted provider and a clock the test moves by hand. The clock's lambda
// captures `this`, so a fixture must stay where it was built.
struct fixture {
  explicit fixture(std::string sock = "", ModuleOptions o = {}) {
    auto p = std::make_unique<scriptedProvider>();
    // Taken before the move: the module owns the provider from then on, and this pointer is valid
    // only while the module lives.
    provider = p.get();
    if (!o.nowNanos) o.nowNanos = [this] { return now.load(); };
    module = std::make_shared<nodeResourceModule>(std::move(sock), std::move(p), std::move(o));
  }
  scriptedProvider* provider;
  // Starts far more than 30 s above the 0 that `lastRefresh_` begins with. Declared before
  // `module`, so it is destroyed after it and a refresh task still running can read the clock
  // until the module is gone.
  std::atomic<int64_t> now{1'700'000'000'000'000'000};
  std::shared_ptr<nodeResourceModule> module;
};

TEST(NodeResourceProvider, Names) {
  struct {
    std::string in;
    std::string want;  // empty: refused
  } cases[] = {
      {"cgroup", "cgroup"},         {" Cgroup\t", "cgroup"}, {"KUBERNETES", "kubernetes"},
      {"", "kubernetes"},           {"  ", "kubernetes"},    {" docker ", ""},
      {"cgroup2", ""},
  };
  for (const auto& c : cases) {
    auto got = normalizeProvider(c.in);
    // The whole message is compared, so the name must be quoted untrimmed: " docker " keeps both
    // blanks.
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), "unsupported node-resource provider \"" + c.in +
                                           "\" (supported: kubernetes, cgroup)");
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
  // The same refusal must come through NewModule unchanged, with the blank and the capital of "
  // Docker" kept.
  auto unknown = NewModule("/nonexistent/rm.sock", " Docker");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(),
            "unsupported node-resource provider \" Docker\" (supported: kubernetes, cgroup)");
  // The empty name selects kubernetes, so the error must come from building that provider and not
  // from the name check. It needs a host where that creation fails; only the prefix is compared,
  // since the cause behind it varies.
  auto k8s = NewModule("/nonexistent/rm.sock", "");
  ASSERT_FALSE(k8s);
  EXPECT_TRUE(k8s.error().Message().starts_with("failed to create Kubernetes resource manager: "))
      << k8s.error().Message();
}

// The module is never started, so figures change only where the test calls refreshOnce or a
// setter. The blocks build on each other's figures.
TEST(NodeResourceModule, FiguresStorageAndAccelerators) {
  fixture f;
  auto& m = *f.module;
  // Before the first refresh.
  EXPECT_EQ(m.resourceBody(), R"({"cpu":0,"mem":0,"xpu":[],"features":[]})");
  EXPECT_FALSE(m.Healthy());
  EXPECT_EQ(m.Capacity().cpuMilli, 0);

  // 3999 millicores become 3 whole cores in the body, and Capacity turns those back into 3000, not
  // 3999. The memory stays exact: 5 << 20 is 5242880.
  f.provider->set({.cpuMilli = 3999, .memBytes = 5 << 20});
  m.refreshOnce();
  EXPECT_EQ(m.resourceBody(), R"({"cpu":3,"mem":5242880,"xpu":[],"features":[]})");
  EXPECT_EQ(m.Capacity().cpuMilli, 3000);
  EXPECT_EQ(m.Capacity().memBytes, 5 << 20);
  EXPECT_TRUE(m.Healthy());

  // A storage provider answers at once; a failing one keeps the last good figures.
  auto storage = std::make_shared<scriptedStorage>();
  // No refreshOnce follows before the body is checked, so the setter itself has to fetch the
  // storage figures.
  m.SetEphemeralStorageProvider(storage);
  m.SetXPUProvider(std::make_shared<scriptedGPUs>());
  const std::string withStorage =
      R"({"cpu":3,"mem":5242880,"xpu":[{"type":"gpu","product_model":"Tesla T4","device_ids":[0,2]}],)"
      R"("storage":3000,"features":["storage-quota-v1"]})";
  EXPECT_EQ(m.resourceBody(), withStorage);
  // The capacity refresh still succeeds in this round; only the storage call fails.
  storage->fail = true;
  m.refreshOnce();
  EXPECT_EQ(m.resourceBody(), withStorage);

  // A failed capacity refresh keeps the figures; the storage is not asked then.
  storage->fail = false;
  // Each changed value would be visible if it leaked through: "storage":1 if the storage were
  // asked, "cpu":8 and "mem":1 if the failed refresh were stored.
  storage->figures.allocatable = 1;
  f.provider->set({.cpuMilli = 8000, .memBytes = 1}, "cgroup file unreadable");
  m.refreshOnce();
  EXPECT_EQ(m.resourceBody(), withStorage);
}

// The steps run in order on one module with 1000 bytes, so each row depends on the grants before
// it: a's 600 leaves 400, b's 401 is refused, b's 400 fits exactly and leaves 0, and then even 1
// byte for c is too much.
TEST(NodeResourceModule, TransientReservations) {
  fixture f;
  auto& m = *f.module;
  f.provider->set({.cpuMilli = 2000, .memBytes = 1000});
  m.refreshOnce();

  struct {
    std::string owner;
    int64_t bytes;
    bool granted;
    // What Capacity reports after the step, whether it was granted or refused.
    int64_t memAfter;
  } steps[] = {
      {"", 10, false, 1000},      {"a", 0, false, 1000},     {"a", -5, false, 1000},
      {"a", 600, true, 400},      {"a", 1, false, 400},      // one reservation per owner
      {"b", 401, false, 400},     {"b", 400, true, 0},       {"c", 1, false, 0},
  };
  // Keeps the granted releases so that they can be called later, in another order than they were
  // taken.
  std::map<std::string, TransientMemoryReservation> held;
  for (const auto& s : steps) {
    auto r = m.ReserveTransientMemory(s.owner, s.bytes);
    EXPECT_EQ(r.granted, s.granted) << s.owner << " " << s.bytes;
    // Checked for refusals too: callers may call `release` without looking at `granted`.
    ASSERT_TRUE(r.release);
    if (r.granted) {
      held[s.owner] = r;
    } else {
      r.release();  // a refusal's release does nothing
    }
    EXPECT_EQ(m.Capacity().memBytes, s.memAfter) << s.owner << " " << s.bytes;
  }
  EXPECT_EQ(m.Capacity().cpuMilli, 2000);

  // The provider's figure falling below the reservations reports 0, never less.
  f.provider->set({.cpuMilli = 2000, .memBytes = 300});
  // Reservations survive a refresh: 300 less a's 600 and b's 400 would be -700, which is reported
  // as 0.
  m.refreshOnce();
  EXPECT_EQ(m.resourceBody(), R"({"cpu":2,"mem":0,"xpu":[],"features":[]})");

  m.ReleaseTransientMemory("nobody");
  m.ReleaseTransientMemory("");
  EXPECT_EQ(m.Capacity().memBytes, 0);
  held["b"].release();
  EXPECT_EQ(m.Capacity().memBytes, 0);  // a's 600 still exceeds 300
  held["a"].release();
  EXPECT_EQ(m.Capacity().memBytes, 300);
  // A release called again drops nothing that the owner took since.
  auto again = m.ReserveTransientMemory("a", 100);
  ASSERT_TRUE(again.granted);
  // This release belongs to a's first reservation and has already run. Were it to remove by owner
  // name alone, the new 100 would go and the figure would be 300 instead of 200.
  held["a"].release();
  EXPECT_EQ(m.Capacity().memBytes, 200);
  again.release();
  again.release();
  EXPECT_EQ(m.Capacity().memBytes, 300);

  // A reservation's release outliving the module does nothing.
  auto late = m.ReserveTransientMemory("late", 1);
  ASSERT_TRUE(late.granted);
  // Drops the test's reference to the module, so `m` and `f.provider` must not be used after this.
  // The release still held must not reach into the destroyed module.
  f.module.reset();
  late.release();
}

// Time passes only when the test sets `now`, so ten minutes cost nothing. The window is the
// default 30 s.
TEST(NodeResourceModule, HealthOnAScaledClock) {
  fixture f;
  auto& m = *f.module;
  f.provider->set({.cpuMilli = 1000, .memBytes = 1});
  m.refreshOnce();
  EXPECT_TRUE(m.Healthy());
  // From here on refreshes fail, and a failure must not renew the health.
  f.provider->set({}, "provider down");
  struct {
    std::chrono::nanoseconds since;
    bool healthy;
  } cases[] = {{1s, true}, {29s, true}, {29999ms, true}, {30s, false}, {10min, false}};
  // Fixed before the loop, so each `since` counts from the last success and the steps do not add
  // up. The window is exclusive: 29999 ms is still healthy, exactly 30 s is not.
  const int64_t last = f.now.load();
  for (const auto& c : cases) {
    f.now = last + c.since.count();
    m.refreshOnce();  // fails: the last success stays the reference
    EXPECT_EQ(m.Healthy(), c.healthy) << c.since.count();
  }
  // One success is enough to recover, even with the clock ten minutes past the previous one.
  f.provider->set({.cpuMilli = 1000, .memBytes = 1});
  m.refreshOnce();
  EXPECT_TRUE(m.Healthy());
}

// The optional is set on both paths; the httplib result inside it is false when the exchange
// failed, hence the double check in the callers. A method other than "POST" is sent as GET.
std::optional<httplib::Result> request(const std::string& sock, const std::string& method,
                                       const std::string& path) {
  httplib::Client c(sock);
  // Makes httplib take the host string as a socket path instead of a host name.
  c.set_address_family(AF_UNIX);
  c.set_connection_timeout(10);
  if (method == "POST") return c.Post(path.c_str(), "ignored", "text/plain");
  return c.Get(path.c_str());
}

// The status line of one request sent as raw bytes, with the connection closed after it.
std::string rawStatusLine(const std::string& sock, const std::string& method, const std::string& path = "/resource") {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Failures come back as a word in place of the status line, so the failed comparison shows which
  // step broke.
  if (fd < 0) return "socket";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Bounded by the size of `sun_path` and always terminated; a longer path would be cut.
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return "connect";
  }
  // "Connection: close" makes the server end the connection after its answer, which is what ends
  // the read loop below.
  const std::string req = method + " " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // Without a line break `find` gives npos and the whole answer is returned, so an empty or cut
  // reply still shows in the comparison.
  return got.substr(0, got.find("\r\n"));
}

TEST(NodeResourceModule, EndpointOnAUnixSocket) {
  testsupport::TempDir tmp;
  const std::string sock = tmp.Sub("rm.sock");
  // A plain file on the path would make bind fail with "address already in use", so Start has to
  // clear it first.
  testsupport::WriteText(sock, "left by a killed daemon");
  fixture f(sock, ModuleOptions{.refreshInterval = 5ms});
  f.provider->set({.cpuMilli = 2500, .memBytes = 7});
  // An Error converts to true when it holds a failure, so false means that Start succeeded.
  ASSERT_FALSE(f.module->Start());
  struct stat st;
  ASSERT_EQ(lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  // The periodic refresh runs on its own.
  for (int i = 0; i < 2000 && f.provider->callCount() < 3; ++i) std::this_thread::sleep_for(5ms);
  // The wait is bounded at 2000 rounds of 5 ms, about 10 s. Three calls show that the refresh
  // repeats and does not just run once at start-up.
  EXPECT_GE(f.provider->callCount(), 3);
  for (const char* method : {"GET", "POST"}) {
    auto res = request(sock, method, "/resource");
    ASSERT_TRUE(res && *res) << method;
    EXPECT_EQ((*res)->status, 200);
    EXPECT_EQ((*res)->body, R"({"cpu":2,"mem":7,"xpu":[],"features":[]})");
  }
  // Any method the HTTP reader takes gets the same answer, the ones the client library cannot
  // send included.
  for (const char* method : {"PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "CONNECT"}) {
    EXPECT_EQ(rawStatusLine(sock, method), "HTTP/1.1 200 OK") << method;
  }
  // Accepting unusual methods must not widen the paths: another path stays 404.
  EXPECT_EQ(rawStatusLine(sock, "TRACE", "/metrics"), "HTTP/1.1 404 Not Found");
  // The handler reads nothing, so a large body is refused before it is read.
  {
    httplib::Client c(sock);
    c.set_address_family(AF_UNIX);
    auto big = c.Post("/resource", std::string(1 << 20, 'x'), "text/plain");
    // Checks that an answer arrived at all: the client must be able to read the 413 although its 1
    // MiB body was refused.
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
  }
  auto other = request(sock, "GET", "/metrics");
  ASSERT_TRUE(other && *other);
  EXPECT_EQ((*other)->status, 404);
  // A second Start reports an error and leaves the running module alone, which the Stop below
  // still has to end.
  EXPECT_TRUE(f.module->Start());  // once only

  f.module->Stop();
  EXPECT_EQ(f.provider->stops.load(), 1);
  EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
  // Read after Stop has returned, when the refresh must be over. The 20 ms sleep below spans four
  // refresh intervals, so a task still running would move the count.
  const int calls = f.provider->callCount();
  f.module->Stop();
  EXPECT_EQ(f.provider->stops.load(), 1);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.provider->callCount(), calls);
  EXPECT_TRUE(f.module->Start());  // not after Stop
}

TEST(NodeResourceModule, StartFailuresAndEarlyStops) {
  testsupport::TempDir tmp;
  {
    // The parent directory does not exist, so bind fails with ENOENT.
    fixture f(tmp.Sub("missing/rm.sock"));
    auto err = f.module->Start();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "listen unix " + tmp.Sub("missing/rm.sock") +
                                 ": bind: no such file or directory");
    f.module->Stop();  // safe after a failed Start
    // No refresh may begin when the socket could not be bound, so the provider was never asked.
    EXPECT_EQ(f.provider->callCount(), 0);
  }
  {
    // A name of 120 characters cannot fit in `sun_path`, which holds 108 bytes on Linux. The error
    // must name the full path, not a cut one.
    const std::string tooLong = tmp.Sub(std::string(120, 's'));
    fixture f(tooLong);
    auto err = f.module->Start();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "listen unix " + tooLong + ": bind: invalid argument");
  }
  {
    fixture f;  // never started
    f.module->Stop();
    // Stop reaches the provider even when Start never ran.
    EXPECT_EQ(f.provider->stops.load(), 1);
  }
  // A Stop right after Start, before the server's loop runs, still ends it.
  for (int i = 0; i < 20; ++i) {
    // Repeated because the outcome depends on thread timing: Stop may come before or after the
    // serving task enters its loop. A lost stop would hang here.
    fixture f(tmp.Sub("quick.sock"));
    ASSERT_FALSE(f.module->Start());
    f.module->Stop();
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.Sub("quick.sock"))));
  }
}

}  // namespace
}  // namespace corvalod::resourcemanager
