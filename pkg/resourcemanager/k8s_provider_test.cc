// The Kubernetes capacity provider: quantities and pod requests as tables, then the provider's
// client, snapshots, watches and loops against the API server stand-in on loopback over TLS.
#include "pkg/resourcemanager/k8s_provider.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/resourcemanager/k8s_quantity.h"
#include "test/fakes/kubernetes/fake_apiserver.h"
#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::resourcemanager {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
// The int64_t base carries into products such as 2 * kGiB * 1000, which would overflow a 32-bit
// int.
constexpr int64_t kGiB = int64_t{1} << 30;

// Runs each string through both conversions, which round up independently: "2.5" is exactly 2500
// milli-units but 3 whole units, and "0.1m" is a tenth of a milli-unit and still gives 1 and 1.
TEST(K8sQuantity, Table) {
  struct {
    const char* q;
    int64_t milli;  // -1: refused
    // Whole units, rounded up. Rows with milli -1 leave this unread.
    int64_t value;
  } cases[] = {
      {"500m", 500, 1},          {"1", 1000, 1},
      {"2.5", 2500, 3},          {"0.1m", 1, 1},
      {"100n", 1, 1},            {"1u", 1, 1},
      {"0", 0, 0},               {"1k", 1000000, 1000},
      {"2Gi", 2 * kGiB * 1000, 2 * kGiB},
      {"1.5Gi", 1536LL * 1024 * 1024 * 1000, 1536LL * 1024 * 1024},
      {"3Ki", 3072000, 3072},    {"1Mi", 1048576000, 1048576},
      {"1e3", 1000000, 1000},    {"1E3", 1000000, 1000},
      {"12e-3", 12, 1},          {"1E", std::numeric_limits<int64_t>::max(), 1000000000000000000},
      {"8Ei", std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()},
      {"+5", 5000, 5},           {".5", 500, 1},
      {"5.", 5000, 5},           {"0.0000000000000000000000000000000001", 1, 1},
      {"", -1, 0},               {"m", -1, 0},
      {"5Z", -1, 0},             {"1.2.3", -1, 0},
      {"5 Gi", -1, 0},           {"1Gib", -1, 0},
      {"1e", -1, 0},
  };
  for (const auto& c : cases) {
    // The limits differ by scale: "1E" is 10^18, which fits as whole units but saturates as 10^21
    // milli-units. "8Ei" is 2^63, one above the int64 maximum, so both results saturate.
    auto milli = quantityMilli(c.q);
    auto value = quantityValue(c.q);
    // Malformed text must be refused at either scale; the continue keeps the dereferences below
    // away from an error result.
    if (c.milli < 0) {
      EXPECT_FALSE(milli) << c.q;
      EXPECT_FALSE(value) << c.q;
      continue;
    }
    ASSERT_TRUE(milli) << c.q << ": " << milli.error().Message();
    EXPECT_EQ(*milli, c.milli) << c.q;
    ASSERT_TRUE(value) << c.q;
    EXPECT_EQ(*value, c.value) << c.q;
  }
}

// An empty cpu or mem leaves the key out altogether, which means "no request"; writing "" instead
// would give the quantity parser text that it refuses. A null restart likewise leaves
// restartPolicy unset, as for an ordinary container.
json container(const std::string& cpu, const std::string& mem, const char* restart = nullptr) {
  json c = {{"name", "c"}, {"resources", {{"requests", json::object()}}}};
  if (!cpu.empty()) c["resources"]["requests"]["cpu"] = cpu;
  if (!mem.empty()) c["resources"]["requests"]["memory"] = mem;
  if (restart) c["restartPolicy"] = restart;
  return c;
}

json pod(const std::string& name, const std::string& node, const std::string& phase,
         json containers, json initContainers = json::array(), json overhead = nullptr) {
  json p = {{"metadata", {{"namespace", "default"}, {"name", name}}},
            {"spec", {{"nodeName", node}, {"containers", containers}}},
            {"status", {{"phase", phase}}}};
  // Both keys are left out unless given, so the tables also cover pods that lack them.
  if (!initContainers.empty()) p["spec"]["initContainers"] = initContainers;
  if (!overhead.is_null()) p["spec"]["overhead"] = overhead;
  return p;
}

// The request is the larger of two totals: the containers plus all sidecars, or the peak during
// initialisation, where an init container runs beside the sidecars started before it. In the first
// row the containers need 300m + 200m = 500m, but the last init container needs 1000m + 200m =
// 1200m, so 1200 is expected. Overhead is added on top of the larger total: 1500m + 250m = 1750m.
TEST(K8sPodRequest, SidecarsInitContainersAndOverhead) {
  struct {
    const char* what;
    json pod;
    podResourceRequest want;
  } cases[] = {
      {"the sidecar example",
       pod("p", "n", "Running", {container("300m", "")},
           {container("500m", ""), container("200m", "", "Always"), container("1000m", "")}),
       {1200, 0}},
      {"an init container above all containers",
       pod("p", "n", "Pending", {container("100m", "64Mi"), container("100m", "64Mi")},
           {container("2", "1Gi")}),
       {2000, kGiB}},
      {"containers above init containers, with overhead",
       pod("p", "n", "Running", {container("1500m", "1Gi")}, {container("1", "512Mi")},
           {{"cpu", "250m"}, {"memory", "128Mi"}}),
       {1750, kGiB + (128 << 20)}},
      {"sidecars count with the containers",
       pod("p", "n", "Running", {container("1", "1Gi")},
           {container("", "", "Always"), container("500m", "2Gi", "Always")}),
       {1500, 3 * kGiB}},
      {"a restart policy other than Always is an ordinary init container",
       pod("p", "n", "Running", {container("100m", "")}, {container("400m", "", "OnFailure")}),
       {400, 0}},
      {"no requests", pod("p", "n", "Running", {json{{"name", "c"}}}), {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(calcPodRequest(c.pod), c.want) << c.what;

  // Finished pods hold no capacity, so Succeeded and Failed are left out, while a phase not yet
  // set counts like Running. A pod with no node, or with another node, is not charged to "n".
  struct {
    std::string node, phase;
    bool counted;
  } counting[] = {{"n", "Running", true},  {"n", "Pending", true},   {"n", "", true},
                  {"n", "Succeeded", false}, {"n", "Failed", false}, {"other", "Running", false},
                  {"", "Pending", false}};
  for (const auto& c : counting) {
    EXPECT_EQ(shouldCountPod(pod("p", c.node, c.phase, json::array()), "n"), c.counted)
        << c.node << " " << c.phase;
  }
  EXPECT_EQ(podKey(pod("web", "n", "Running", json::array())), "default/web");
  // Pairs of current and next wait: 0 starts at 1 s, then the wait doubles, and 32 s goes to the
  // 60 s limit instead of 64 s.
  std::chrono::nanoseconds waits[] = {0s, 1s, 2s, 32s, 60s};
  std::chrono::nanoseconds next[] = {1s, 2s, 4s, 60s, 60s};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(nextRetryInterval(waits[i]), next[i]);
}

// The stand-in with its own CA, and the provider's settings pointing at it.
struct apiFixture {
  // The order matters: the certificate files must exist before the server is built from them, and
  // the port is read once the server has started. Googletest's ASSERT macros cannot be used in a
  // constructor, so tests check pkiOK themselves.
  apiFixture() {
    std::string why;
    pkiOK = fakes::MakeTestPKI(tmp.path(), &why);
    EXPECT_TRUE(pkiOK) << why;
    // The server expects the bare token, so the provider has to trim the spaces and the newline
    // before sending it.
    testsupport::WriteText(tmp.Sub("token"), "  secret-token\n");
    server = std::make_unique<fakes::FakeAPIServer>(tmp.Sub("server.crt"), tmp.Sub("server.key"),
                                                    "secret-token");
    EXPECT_TRUE(server->Start());
    env["NODE_NAME"] = "node-a";
    env["KUBERNETES_SERVICE_HOST"] = "127.0.0.1";
    env["KUBERNETES_SERVICE_PORT"] = std::to_string(server->Port());
    // The baseline for the sums in the tests: 4000 millicores and 8 GiB, less whatever the pods
    // request.
    server->SetNode(node("node-a", "4", "8Gi"));
  }

  static json node(const std::string& name, const std::string& cpu, const std::string& mem) {
    return {{"metadata", {{"name", name}}},
            {"status", {{"allocatable", {{"cpu", cpu}, {"memory", mem}}}}}};
  }

  // The callbacks capture this fixture, so it must outlive every provider built from the options.
  // The tests declare the fixture before the provider, which destroys the provider first.
  k8sProviderOptions options() {
    k8sProviderOptions o;
    // Looks names up in the env map at call time, so a later change to the map shows through
    // options already handed out.
    o.getenv = [this](const std::string& name) -> std::optional<std::string> {
      std::lock_guard lock(mu);
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    o.tokenPath = tmp.Sub("token");
    o.caPath = tmp.Sub("ca.crt");
    // The pod loop's waits are recorded (the node loop may also wait when its stream breaks on a
    // loaded machine), and every wait is taken at a thousandth of its length.
    o.waitForRetry = [this](const util::Context& ctx, const std::string& resource, std::chrono::nanoseconds d) {
      if (resource == "pods") {
        // The test thread reads waits while the provider's loops may still be adding to it.
        std::lock_guard lock(mu);
        waits.push_back(d);
      }
      // What was recorded above is the full length, so tests compare against 1 s or 60 s although
      // the sleep lasts 1 ms or 60 ms.
      return !ctx.Sleep(std::chrono::duration_cast<util::Clock::duration>(d / 1000));
    };
    return o;
  }

  // Returns a copy taken under the lock, which the caller can walk while the loops go on
  // recording.
  std::vector<std::chrono::nanoseconds> waitsSoFar() {
    std::lock_guard lock(mu);
    return waits;
  }

  // Declared before the server and therefore destroyed after it, so the certificate files outlast
  // the server that was given their paths.
  testsupport::TempDir tmp;
  bool pkiOK = false;
  std::unique_ptr<fakes::FakeAPIServer> server;
  std::mutex mu;
  std::map<std::string, std::string> env;
  std::vector<std::chrono::nanoseconds> waits;
};

// Polls `pred` for up to 20 s.
template <typename F>
bool eventually(F pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the final sleep, so a condition met during those 10 ms still counts.
  return pred();
}

// Dereferences the result without checking it, so it suits places where a value is certain to be
// there.
AvailableResource avail(k8sWatchResourceManager& p) { return *p.GetAvailableResource(); }

// Each row removes one variable from a complete environment and compares the whole message, which
// pins the wrapping prefixes as well as the cause.
TEST(K8sProvider, ConstructionErrors) {
  apiFixture f;
  struct {
    std::function<void()> change;
    std::string want;
  } cases[] = {
      {[&] { f.env.erase("NODE_NAME"); }, "failed to build node k8s client: need NODE_NAME"},
      {[&] { f.env.erase("KUBERNETES_SERVICE_HOST"); },
       "failed to build node k8s client: failed to build client config: need KUBERNETES_SERVICE_HOST"},
      {[&] { f.env.erase("KUBERNETES_SERVICE_PORT"); },
       "failed to build node k8s client: failed to build client config: need KUBERNETES_SERVICE_PORT"},
  };
  for (auto& c : cases) {
    // Restored at the end of the row, so that each row lacks just its own variable.
    const auto keep = f.env;
    c.change();
    auto p = newK8sWatchResourceManager(f.options());
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), c.want);
    f.env = keep;
  }
  // NODE_NAME is checked before any file is read.
  f.env.erase("NODE_NAME");
  auto o = f.options();
  o.tokenPath = f.tmp.Sub("missing-token");
  EXPECT_EQ(newK8sWatchResourceManager(o).error().Message(),
            "failed to build node k8s client: need NODE_NAME");
  // The same options now see NODE_NAME again, because their getenv reads f.env when called.
  // Construction gets past the name and fails on the token file.
  f.env["NODE_NAME"] = "node-a";
  auto missing = newK8sWatchResourceManager(o);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "failed to build node k8s client: failed to build client config: failed to read token "
            "from " + f.tmp.Sub("missing-token") + ": open " + f.tmp.Sub("missing-token") +
                ": no such file or directory");
  o = f.options();
  o.caPath = f.tmp.Sub("missing-ca");
  // Matches only a part, since the text around the CA path is not fixed by this test.
  EXPECT_TRUE(newK8sWatchResourceManager(o).error().Message().find(
                  "failed to read CA certificate from " + f.tmp.Sub("missing-ca")) != std::string::npos);
}

// Follows one provider through pod and node changes. Each step picks amounts that give a CPU
// figure different from the one before, so polling for that figure shows that the new event has
// been applied.
TEST(K8sProvider, SnapshotsWatchesAndCounting) {
  apiFixture f;
  ASSERT_TRUE(f.pkiOK);
  // Both pods exist before construction, so they must come from the first list and not from a
  // watch.
  f.server->SetPod(pod("early", "node-a", "Running", {container("500m", "512Mi")}));
  f.server->SetPod(pod("elsewhere", "node-b", "Running", {container("3", "4Gi")}));
  auto made = newK8sWatchResourceManager(f.options());
  ASSERT_TRUE(made) << made.error().Message();
  auto& p = **made;
  // 8 GiB less 512 MiB in whole GiB; the other node's pod is not counted.
  EXPECT_EQ(avail(p).cpuMilli, 3500);
  EXPECT_EQ(avail(p).memBytes, 7 * kGiB);
  const auto seen = f.server->SeenOf("pods");
  EXPECT_EQ(seen.userAgent, "CorvalodNode");
  // Shows that the trimmed token was accepted.
  EXPECT_FALSE(seen.unauthorized);
  // Changes made below are delivered through the watches, so both must be open before the first
  // one.
  ASSERT_TRUE(eventually([&] { return f.server->OpenWatches("pods") == 1 && f.server->OpenWatches("nodes") == 1; }));

  // Changes through the watches.
  f.server->SetPod(pod("web", "node-a", "Pending", {container("1", "1Gi")}));
  ASSERT_TRUE(eventually([&] { return avail(p).cpuMilli == 2500; }));
  // Checked without polling: it relies on the memory figure changing together with the CPU figure
  // just seen.
  EXPECT_EQ(avail(p).memBytes, 6 * kGiB);  // 6.5 GiB
  // The phase alone gives the capacity back; the pod object is still there.
  f.server->SetPod(pod("web", "node-a", "Succeeded", {container("1", "1Gi")}));
  ASSERT_TRUE(eventually([&] { return avail(p).cpuMilli == 3500; }));
  f.server->SetPod(pod("pending", "node-a", "Pending", {container("250m", "")}));
  ASSERT_TRUE(eventually([&] { return avail(p).cpuMilli == 3250; }));
  f.server->DeletePod("default", "pending");
  ASSERT_TRUE(eventually([&] { return avail(p).cpuMilli == 3500; }));
  // Requests above allocatable report 0.
  f.server->SetPod(pod("huge", "node-a", "Running", {container("64", "64Gi")}));
  ASSERT_TRUE(eventually([&] { return avail(p).cpuMilli == 0 && avail(p).memBytes == 0; }));
  f.server->DeletePod("default", "huge");
  // The node's allocatable changes; 3.5 GiB free is reported as 3 GiB, 0.9 GiB as 0.
  f.server->SetNode(apiFixture::node("node-a", "2", "4Gi"));
  // The 500m of "early" is taken from the new 2000m.
  ASSERT_TRUE(eventually([&] { return avail(p).cpuMilli == 1500; }));
  EXPECT_EQ(avail(p).memBytes, 3 * kGiB);
  f.server->SetNode(apiFixture::node("node-a", "2", "1433Mi"));  // 1433 - 512 = 921 MiB
  // CPU staying at 1500 shows that the 0 comes from rounding 921 MiB down to whole GiB, not from a
  // lost node.
  ASSERT_TRUE(eventually([&] { return avail(p).memBytes == 0 && avail(p).cpuMilli == 1500; }));
  // A bookmark moves the resource version the next watch starts from.
  f.server->Bookmark("pods");
  // A deleted node reports 0 and 0.
  f.server->DeleteNode("node-a");
  ASSERT_TRUE(eventually([&] { return avail(p).cpuMilli == 0 && avail(p).memBytes == 0; }));
  f.server->SetNode(apiFixture::node("node-a", "4", "8Gi"));
  // 3500 and not 4000: "early" is still counted after the node went away and came back.
  ASSERT_TRUE(eventually([&] { return avail(p).cpuMilli == 3500; }));

  // Stop ends the watches under way at once.
  const auto t0 = std::chrono::steady_clock::now();
  p.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // A second Stop must be harmless.
  p.Stop();
}

TEST(K8sProvider, RelistsAfterExpiryClosesAndBrokenEvents) {
  apiFixture f;
  ASSERT_TRUE(f.pkiOK);
  auto made = newK8sWatchResourceManager(f.options());
  ASSERT_TRUE(made) << made.error().Message();
  auto& p = **made;
  // Makes sure that the watch counted as the first is open, so the one after the expiry is number
  // 2.
  ASSERT_TRUE(eventually([&] { return f.server->OpenWatches("pods") == 1; }));

  // An ERROR 410 ends the watch; the loop re-lists and, after 1 s, watches from the new list's
  // version.
  f.server->SetPod(pod("a", "node-a", "Running", {container("1", "")}));
  f.server->ExpireWatches("pods");
  ASSERT_TRUE(eventually([&] { return f.server->SeenOf("pods").watches == 2; }));
  auto seen = f.server->SeenOf("pods");
  // The list made at construction and the one after the 410.
  EXPECT_EQ(seen.lists, 2);
  EXPECT_FALSE(seen.watchVersions[1].empty());
  // Exactly one wait so far, at the shortest length, because the re-list succeeded.
  EXPECT_EQ(f.waitsSoFar(), std::vector<std::chrono::nanoseconds>{1s});
  EXPECT_EQ(avail(p).cpuMilli, 3000);

  // While the server cannot be listed, the watch goes on from the version it started from, which
  // the server no longer keeps (410 at once), and the waits grow to 60 s; a good re-list brings
  // them back to 1 s.
  f.server->Compact();
  // Lists must fail before the watches close; otherwise the loop could re-list successfully and
  // the waits would not grow.
  f.server->FailLists("pods", true);
  f.server->CloseWatches("pods");
  // Doubling from 1 s reaches the limit at the seventh wait (1, 2, 4, 8, 16, 32, 60), so nine
  // leave room for it.
  ASSERT_TRUE(eventually([&] { return f.waitsSoFar().size() >= 9; }));
  f.server->FailLists("pods", false);
  ASSERT_TRUE(eventually([&] {
    auto w = f.waitsSoFar();
    // After the climb, a last wait of 1 s can only come from the reset.
    return w.size() >= 10 && w.back() == 1s;
  }));
  auto waits = f.waitsSoFar();
  bool reachedCap = false;
  for (size_t i = 1; i < waits.size(); ++i) {
    EXPECT_LE(waits[i], 60s);
    if (waits[i] == 60s) reachedCap = true;
    // A longer wait must be double the one before it or sit at the limit; 1 s may follow anything,
    // since that is a reset.
    if (waits[i] > 1s) {
      EXPECT_TRUE(waits[i] == 2 * waits[i - 1] || waits[i] == 60s) << i;
    }
  }
  EXPECT_TRUE(reachedCap);

  // A malformed event ends the stream, which re-lists.
  const int lists = f.server->SeenOf("pods").lists;
  // The injected line needs an open stream to travel on, and the watch count is taken once that
  // stream is up.
  ASSERT_TRUE(eventually([&] { return f.server->OpenWatches("pods") == 1; }));
  const int watches = f.server->SeenOf("pods").watches;
  f.server->InjectLine("pods", "{this is no json\n");
  ASSERT_TRUE(eventually([&] { return f.server->SeenOf("pods").lists >= lists + 1; }));
  // The stand-in keeps no history: the change comes once the next watch is open.
  ASSERT_TRUE(eventually([&] { return f.server->SeenOf("pods").watches > watches; }));
  f.server->SetPod(pod("b", "node-a", "Running", {container("1", "")}));
  // Pods "a" and "b" take 1000m each from 4000m, so the earlier pod survived the re-lists.
  ASSERT_TRUE(eventually([&] { return avail(p).cpuMilli == 2000; }));
  p.Stop();
}

// Failing first lists must not fail construction: the provider reports 0 until it learns of the
// node, then recovers by itself.
TEST(K8sProvider, StartsWithoutTheServerAndNeverFails) {
  apiFixture f;
  ASSERT_TRUE(f.pkiOK);
  f.server->FailLists("nodes", true);
  f.server->FailLists("pods", true);
  auto made = newK8sWatchResourceManager(f.options());
  ASSERT_TRUE(made) << made.error().Message();
  auto& p = **made;
  // An unknown node is a valid result with zeros, not an error.
  auto r = p.GetAvailableResource();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cpuMilli, 0);
  EXPECT_EQ(r->memBytes, 0);
  // The watches go on from no version, which starts them with the current objects.
  ASSERT_TRUE(eventually([&] { return avail(p).cpuMilli == 4000; }));
  // With no list to take a version from, the first watch is sent with an empty one.
  EXPECT_EQ(f.server->SeenOf("nodes").watchVersions.front(), "");
  p.Stop();

  // A server with another CA is refused: nothing is learnt, nothing fails.
  apiFixture other;
  ASSERT_TRUE(other.pkiOK);
  auto o = f.options();
  // The other fixture's CA did not sign this server's certificate, so verification must fail.
  o.caPath = other.tmp.Sub("ca.crt");
  auto distrusted = newK8sWatchResourceManager(o);
  ASSERT_TRUE(distrusted);
  // The one list counted is the first provider's, from above.
  EXPECT_EQ(f.server->SeenOf("nodes").lists, 1);  // the TLS handshake failed before any request
  EXPECT_EQ(avail(**distrusted).cpuMilli, 0);
  const auto t0 = std::chrono::steady_clock::now();
  (*distrusted)->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// An API server that takes the connection and never answers: the first lists give up at their
// deadline, so construction returns, and Stop ends the watches that wait on it.
TEST(K8sProvider, StartsWhenTheServerNeverAnswers) {
  // Both calls block until their context ends, so they return only through a deadline or a
  // cancellation.
  class silentAPI final : public k8sAPI {
   public:
    errord::Result<k8sList> List(const util::Context& ctx, const std::string&,
                                 const std::string&) override {
      return errord::Unexpected(ctx.WaitDone());
    }
    errord::Error Watch(const util::Context& ctx, const std::string&, const std::string&,
                        const std::string&, const std::function<bool(const k8sEvent&)>&,
                        bool* opened) override {
      *opened = false;
      // Stop has to cancel this context, or the watch loop would not come back.
      return ctx.WaitDone();
    }
  };
  apiFixture f;
  auto o = f.options();
  // Replaces the real client and ignores the configuration built for it, so no connection is made.
  o.newClient = [](k8sClientConfig) -> errord::Result<std::unique_ptr<k8sAPI>> {
    return std::unique_ptr<k8sAPI>(std::make_unique<silentAPI>());
  };
  // Keeps the wait for the unanswered first lists short.
  o.startupListTimeout = 50ms;
  auto made = newK8sWatchResourceManager(o);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(avail(**made).cpuMilli, 0);
  (*made)->Stop();
}

}  // namespace
}  // namespace corvalod::resourcemanager
