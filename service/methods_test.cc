/*
 * Checks the read-mostly RPCs, mainly through a client that talks to a service built on fakes, and
 * the two reply builders by direct calls. A typical test brings a harness up, starts long sleeps
 * as sandboxes that stay running, and then compares status codes and exact messages. Where an RPC
 * has several checks, the inputs are chosen so that the answer also reveals which check came
 * first. Pools, handlers and the recovery flag are changed inside the harness to reach failures
 * that a request alone would not cause.
 */
#include "pkg/errord/grpc.h"
#include "service/methods.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "service/rpc_test_harness.h"

namespace corvalod::server {
namespace {

using testing::Eventually;
using testing::Harness;
using testing::HarnessOptions;

// Sorting makes the comparisons independent of the order in which the registry lists its
// sandboxes.
std::vector<std::string> IDs(const v1::ListSandboxesResponse& resp) {
  std::vector<std::string> ids;
  for (const auto& s : resp.sandboxes()) ids.push_back(s.id());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Exit code 137 is 128 + 9, the usual form for a process ended by SIGKILL. The second half clears
// only the flag, which shows that the message follows OOMKilled and is not inferred from the code.
TEST(WaitResponseTest, ReportsAnOOMKillInTheMessage) {
  sandbox::Status st;
  st.ExitCode = 137;
  st.OOMKilled = true;
  v1::WaitResponse resp = waitResponseOf(st);
  EXPECT_EQ(resp.exit_code(), 137);
  EXPECT_EQ(resp.status(), 0);
  EXPECT_EQ(resp.message(), "sandbox was oom-killed by the kernel (memory cgroup limit exceeded)");
  st.OOMKilled = false;
  EXPECT_TRUE(waitResponseOf(st).message().empty());
}

// 08:00:00 at +01:00 is 07:00:00 UTC, or 1797318000, with the fraction dropped; the finish five
// seconds later gives 1797318005. The second round stores the start as decimal text and clears the
// finish. The state then turns from EXITED to RUNNING although ExitCode is still 2, so it depends
// on the finish time and not on the exit code.
TEST(SandboxStatusTest, TimesAreUnixSeconds) {
  v1::SandboxMetadata md;
  md.set_id("sbox-t");
  md.set_runtime_handler("runsc");
  sandbox::Status st;
  st.StartedAt = "2026-12-15T08:00:00.123456789+01:00";
  st.FinishedAt = "2026-12-15T07:00:05Z";
  st.ExitCode = 2;
  v1::SandboxStatus s = sandboxStatusOf(md, st);
  EXPECT_EQ(s.started_at(), 1797318000);
  EXPECT_EQ(s.finished_at(), 1797318005);
  EXPECT_EQ(s.state(), v1::SANDBOX_STATE_EXITED);
  EXPECT_EQ(s.labels_size(), 0);
  st.StartedAt = "1797318000";
  st.FinishedAt.clear();
  s = sandboxStatusOf(md, st);
  EXPECT_EQ(s.started_at(), 1797318000);
  EXPECT_EQ(s.finished_at(), 0);
  EXPECT_EQ(s.state(), v1::SANDBOX_STATE_RUNNING);
}

TEST(ListTest, FiltersByIdentifierOrLabels) {
  Harness h;
  h.Up();
  // ASSERT_TRUE needs a function that returns void, and on failure it leaves this lambda, not the
  // test around it.
  auto start = [&](const std::string& id, std::map<std::string, std::string> labels) {
    v1::StartRequest req = h.Request(id, {"/bin/sleep", "60"});
    for (auto& [k, v] : labels) (*req.mutable_labels())[k] = v;
    auto reply = h.client->Start(req);
    ASSERT_TRUE(reply.ok()) << reply.status.error_message();
  };
  start("sbox-a", {{"team", "a"}});
  start("sbox-b", {{"team", "b"}, {"tier", "x"}});
  start("sbox-n", {});

  auto list = [&](const std::string& id, std::map<std::string, std::string> selector) {
    v1::ListSandboxesRequest req;
    req.set_id(id);
    for (auto& [k, v] : selector) (*req.mutable_selector())[k] = v;
    return h.client->List(req);
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(IDs(list("", {}).response), (V{"sbox-a", "sbox-b", "sbox-n"}));
  EXPECT_EQ(IDs(list("", {{"team", "a"}}).response), (V{"sbox-a"}));
  // An empty selector value asks only for the key: both values of "team" match, while sbox-n,
  // which has no such label, stays out.
  EXPECT_EQ(IDs(list("", {{"team", ""}}).response), (V{"sbox-a", "sbox-b"}));
  EXPECT_EQ(IDs(list("", {{"tier", "x"}, {"team", "b"}}).response), (V{"sbox-b"}));
  // A selector without a match is a successful, empty answer, in contrast to the unknown
  // identifier at the end.
  auto none = list("", {{"team", "c"}});
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.response.sandboxes_size(), 0);
  // The identifier wins over the selector.
  EXPECT_EQ(IDs(list("sbox-n", {{"team", "a"}}).response), (V{"sbox-n"}));
  auto missing = list("sbox-zz", {});
  EXPECT_EQ(missing.status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(missing.status.error_message(), "not found");
}

TEST(StatsTest, Answers) {
  Harness h;
  h.Up();
  ASSERT_TRUE(h.client->Start(h.Request("sbox-s", {"/bin/sleep", "60"})).ok());
  v1::StatsRequest req;
  auto reply = h.client->Stats(req);
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(reply.status.error_message(), "invalid argument");
  req.set_id("sbox-zz");
  reply = h.client->Stats(req);
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::NOT_FOUND);
  // A failure of the pool reaches the client as UNKNOWN with the cause's text, whatever it wraps.
  h.cgroup->failOn("Stats", errord::Errorf("read memory.stat: %w", errord::Error(errord::ErrNotFound)));
  // The injected error wraps ErrNotFound on purpose: if Stats converted it, this registered
  // sandbox would get the same NOT_FOUND as the unknown one above.
  req.set_id("sbox-s");
  reply = h.client->Stats(req);
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(reply.status.error_message(),
            "stat cgroup /sandbox/fake000001 failed: read memory.stat: not found");
}

// The identifier is never registered, so getting FAILED_PRECONDITION and not NOT_FOUND proves that
// the cgroup setting is checked before the registry.
TEST(StatsTest, RefusedWithoutPerSandboxCgroups) {
  Harness h(HarnessOptions{.disableCgroup = true});
  h.Up();
  v1::StatsRequest req;
  req.set_id("sbox-unregistered");
  auto reply = h.client->Stats(req);
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(reply.status.error_message(),
            "sandbox stats require per-sandbox cgroups: failed precondition");
}

TEST(WaitTest, UnknownSandboxAndCallerDeadline) {
  Harness h;
  h.Up();
  v1::WaitRequest req;
  req.set_id("sbox-zz");
  auto reply = h.client->Wait(req);
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::NOT_FOUND);
  ASSERT_TRUE(h.client->Start(h.Request("sbox-w", {"/bin/sleep", "60"})).ok());
  req.set_id("sbox-w");
  // The sandbox sleeps for 60 s and the call may take 200 ms, so the deadline is what ends this
  // wait.
  reply = h.client->Wait(req, {.timeout = std::chrono::milliseconds(200)});
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
}

class CheckpointingHandler : public fakes::StandinHandler,
                             public runtime::CheckpointHandler,
                             public runtime::CheckpointRestoreCapabilitiesProvider {
 public:
  errord::Error Checkpoint(const util::Context&, const runtime::CheckpointConfig&) override {
    return {};
  }
  errord::Error Restore(const util::Context&, const runtime::StartConfig&) override { return {}; }
  runtime::CheckpointRestoreCapabilities CheckpointRestoreCapabilities() const override {
    // The values fill the struct by position: the handoff path comes first, then the restore
    // environment path.
    return {"/run/corvalod/checkpoint", "/run/corvalod/restore-environ"};
  }
};

TEST(ListAvailableRuntimesTest, SortedWithCapabilitiesOnceHealthy) {
  Harness h;
  h.Up();
  // The handler goes straight into the running service's map. The listing reads that map on each
  // call, so no restart is needed for it to show up.
  serviceInternals::handlers(*h.svc).Set("firecracker", std::make_shared<CheckpointingHandler>());
  // The listing is refused while the service is not healthy, so the test polls for readiness
  // before its first call.
  ASSERT_TRUE(Eventually([&] { return h.svc->Ready(); }));
  auto reply = h.client->ListAvailableRuntimes();
  ASSERT_TRUE(reply.ok()) << reply.status.error_message();
  EXPECT_EQ(std::vector<std::string>(reply.response.runtime_classes().begin(),
                                     reply.response.runtime_classes().end()),
            (std::vector<std::string>{"firecracker", "runc", "runsc"}));
  ASSERT_EQ(reply.response.runtimes_size(), 3);
  // The indexes below rely on the sorted order: 0 is firecracker and 1 is runc.
  const auto& fc = reply.response.runtimes(0);
  EXPECT_EQ(fc.runtime_class(), "firecracker");
  EXPECT_TRUE(fc.supports_checkpoint_restore());
  EXPECT_EQ(fc.checkpoint_handoff_path(), "/run/corvalod/checkpoint");
  EXPECT_EQ(fc.restore_env_path(), "/run/corvalod/restore-environ");
  const auto& runc = reply.response.runtimes(1);
  EXPECT_EQ(runc.runtime_class(), "runc");
  EXPECT_FALSE(runc.supports_checkpoint_restore());
  EXPECT_TRUE(runc.checkpoint_handoff_path().empty());

  // Not healthy: the lazy-image recovery has not finished.
  serviceInternals::recoveryReady(*h.svc) = false;
  // The handlers are still in place, so the refusal can only come from the health check, which
  // runs before the map is read.
  reply = h.client->ListAvailableRuntimes();
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(reply.status.error_message(), "sandbox service is not ready: unavailable");
  serviceInternals::recoveryReady(*h.svc) = true;
}

// Builds a request from a policy in protobuf text format. With empty text the policy field is
// never touched and stays absent, which is how the cases below reach the null branch of
// SetNetworkPolicy.
v1::SetNetworkPolicyRequest PolicyRequest(const std::string& id, const std::string& policy = "") {
  v1::SetNetworkPolicyRequest req;
  req.set_sandbox_id(id);
  if (!policy.empty()) {
    EXPECT_TRUE(
        google::protobuf::TextFormat::ParseFromString(policy, req.mutable_network_policy()));
  }
  return req;
}

// Three sandboxes cover the states that matter: sbox-p runs on the default runtime, which takes
// policies, sbox-r runs on runc, which does not, and sbox-x has exited.
TEST(SetNetworkPolicyTest, ChecksInOrder) {
  Harness h(HarnessOptions{.acl = true});
  h.Up();
  ASSERT_TRUE(h.client->Start(h.Request("sbox-p", {"/bin/sleep", "60"})).ok());
  ASSERT_TRUE(h.client->Start(h.Request("sbox-r", {"/bin/sleep", "60"}, "runc")).ok());
  ASSERT_TRUE(h.client->Start(h.Request("sbox-x", {"/bin/true"})).ok());
  v1::WaitRequest wait;
  wait.set_id("sbox-x");
  // Without this wait sbox-x might still count as running when its case comes, and the policy
  // would be accepted.
  ASSERT_TRUE(h.client->Wait(wait, {.timeout = std::chrono::seconds(10)}).ok());

  struct Case {
    std::string name;
    v1::SetNetworkPolicyRequest req;
    grpc::StatusCode code;
    std::string message;
  };
  // The cases share one service and run in sequence, with the two accepted policies last. In the
  // long DNS case, 100 << 10 is 102400 characters, of which the error quotes 64 followed by "...",
  // so the size of a request does not decide the size of its error.
  const std::vector<Case> cases = {
      {"blank id", PolicyRequest(" \t"), grpc::StatusCode::INVALID_ARGUMENT,
       "sandbox ID is required: invalid argument"},
      {"invalid policy", PolicyRequest("sbox-p", "schema_version: 1"),
       grpc::StatusCode::INVALID_ARGUMENT,
       "invalid network policy: network policy schema version must be 2 or omitted for v1: "
       "invalid argument"},
      {"DNS pattern of 100 kB, quoted by its prefix",
       PolicyRequest("sbox-p", "dns { default_action: NETWORK_POLICY_ACTION_ALLOW rules { action: "
                                   "NETWORK_POLICY_ACTION_ALLOW pattern: \"" +
                                   std::string(100 << 10, 'd') + "\" } }"),
       grpc::StatusCode::INVALID_ARGUMENT,
       "invalid network policy: DNS rule 0: domain pattern \"" + std::string(64, 'd') +
           "...\" is invalid: invalid argument"},
      {"leading blank is looked up as it is", PolicyRequest(" sbox-p"), grpc::StatusCode::NOT_FOUND,
       "not found"},
      {"Unicode spaces are no blank", PolicyRequest("\u00a0\u3000"), grpc::StatusCode::NOT_FOUND,
       "not found"},
      {"runc", PolicyRequest("sbox-r"), grpc::StatusCode::FAILED_PRECONDITION,
       "network ACL is not supported by runtime runc: failed precondition"},
      {"exited", PolicyRequest("sbox-x"), grpc::StatusCode::FAILED_PRECONDITION,
       "sandbox sbox-x is not running: failed precondition"},
      {"absent policy replaces the policy with the empty one", PolicyRequest("sbox-p"),
       grpc::StatusCode::OK, ""},
      {"a policy", PolicyRequest("sbox-p", "traffic { default_action: NETWORK_POLICY_ACTION_DENY }"),
       grpc::StatusCode::OK, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = h.client->SetNetworkPolicy(c.req);
    EXPECT_EQ(reply.status.error_code(), c.code);
    EXPECT_EQ(reply.status.error_message(), c.message);
  }
  auto calls = h.acl->calls();
  // The two calls are the absent policy and the deny policy. The invalid ones also name sbox-p but
  // fail in normalization, before access control is called.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetPolicy sbox-p"), 2);

  // Access control has no entry for the sandbox: its own answer, converted.
  ASSERT_FALSE(h.acl->Remove("sbox-p"));
  // The sandbox is still registered and running, so the service's own checks would pass and
  // NOT_FOUND has to come from access control.
  auto reply = h.client->SetNetworkPolicy(PolicyRequest("sbox-p"));
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::NOT_FOUND);
}

// No sandbox is started here, so the answer also shows that disabled access control is reported
// before any lookup of sbox-p.
TEST(SetNetworkPolicyTest, RefusedWithoutAccessControl) {
  Harness h;
  h.Up();
  auto reply = h.client->SetNetworkPolicy(PolicyRequest("sbox-p"));
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(reply.status.error_message(), "network ACL is disabled: failed precondition");
}

// Two requests tell the callbacks apart: the unknown identifier fails in the registry lookup,
// while the registered one gets as far as its handler.
TEST(CheckpointTest, ReachesTheCoordinatorWithTheRegistryAndHandlers) {
  Harness h;
  h.Up();
  ASSERT_TRUE(h.client->Start(h.Request("sbox-c", {"/bin/sleep", "60"})).ok());
  v1::CheckpointRequest req;
  req.set_id("sbox-zz");
  req.set_timeout_seconds(5);
  req.set_checkpoint_dir(h.dir.Sub("cp"));
  auto reply = h.client->Checkpoint(req);
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::NOT_FOUND);
  req.set_id("sbox-c");
  // The default handler does not implement the checkpoint interface, so a known sandbox ends in
  // UNIMPLEMENTED, and the message quotes the runtime name taken from its record.
  reply = h.client->Checkpoint(req);
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(reply.status.error_message(),
            "runtime \"runsc\" does not support checkpoint: not implemented");
}

}  // namespace
}  // namespace corvalod::server
