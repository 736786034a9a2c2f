/*
 * Drives sandbox Start against a harness of fakes, over gRPC and by calling startSandbox directly,
 * because a gRPC error does not deliver the response record. Refusals are table rows:
 * RunFailureCases builds the request, compares the status and the record, undoes the injected
 * fault and then checks that no lease, registration or bundle directory is left. Successful starts
 * are judged by the configuration the fake runtime received and by the registry. The rollback
 * tests read a log shared by the fakes to pin the order in which completed steps are undone.
 */
#include "pkg/errord/grpc.h"
#include "service/start.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "internal/logging/logging.h"
#include "internal/util/cgroup_mode.h"
#include "internal/util/client_text.h"
#include "internal/util/unique_fd.h"
#include "pkg/runtime/runsc/handler.h"
#include "service/rpc_test_harness.h"
#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::server {
namespace {

using testing::Eventually;
using testing::Harness;
using testing::HarnessOptions;

// Uses EXPECT because ASSERT needs a function that returns void. Text that does not parse marks
// the test as failed, but the caller still gets a message.
v1::NetworkPolicy Policy(const std::string& text) {
  v1::NetworkPolicy p;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &p)) << text;
  return p;
}

// A valid policy, so the rows that use it are refused because of the runtime or the missing access
// control and not because of the policy itself.
const char kAllowAll[] = "traffic { default_action: NETWORK_POLICY_ACTION_ALLOW }";

// ------------------------------------------------------------------------------------------
// extra_config

TEST(DecodeExtraConfigTest, FollowsGoJSONRules) {
  struct Case {
    std::string text;
    std::string networkStack;
    bool enableKVM;
    std::string err;  // empty: accepted
  };
  // Unknown keys are accepted, and null leaves a field at its default, as does null for the whole
  // document. Errors are compared word for word because they reach the client.
  const Case cases[] = {
      {"{}", "", false, ""},
      {"null", "", false, ""},
      {" {\"nativeWritableMounts\": [\"/data\"]} ", "", false, ""},
      {"{\"networkStack\":\"netstack\",\"enableKVM\":true}", "netstack", true, ""},
      // Case-insensitive keys, the last occurrence wins in document order.
      {"{\"NETWORKSTACK\":\"a\",\"networkStack\":\"b\",\"NetworkStack\":\"c\"}", "c", false, ""},
      {"{\"networkStack\":null,\"enableKVM\":null}", "", false, ""},
      {"[]", "", false, "json: cannot unmarshal array into Go value of type server.ExtraConfig"},
      {"\"x\"", "", false, "json: cannot unmarshal string into Go value of type server.ExtraConfig"},
      {"{\"enableKVM\":\"yes\"}", "", false,
       "json: cannot unmarshal string into Go struct field ExtraConfig.enableKVM of type bool"},
      {"{\"networkStack\":1}", "", false,
       "json: cannot unmarshal number into Go struct field ExtraConfig.networkStack of type string"},
      {"{} x", "", false, "invalid character 'x' after top-level value"},
      {"{\"networkStack\":", "", false, "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto got = decodeExtraConfig(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
      EXPECT_EQ(got->networkStack, c.networkStack) << c.text;
      EXPECT_EQ(got->enableKVM, c.enableKVM) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Message(), c.err) << c.text;
    }
  }
}

// ------------------------------------------------------------------------------------------
// The failure table, row by row, over the wire and in the response record.

struct FailureCase {
  std::string row;
  // Called twice for a row, once for each way of starting, so whatever it sets up or breaks must
  // bear repeating.
  std::function<v1::StartRequest(Harness&)> request;
  // The code seen over the wire. In the response record the code of a refusal is -1.
  grpc::StatusCode code;
  std::string status;    // exact, or a prefix when it ends with "*"
  std::string response;  // exact, or a prefix when it ends with "*"
  std::function<void(Harness&)> undo = nullptr;  // restores what the request's set-up changed
  // When set, the row runs on a service of its own, built like the table's and with this change
  // to what its Start uses, made before the service serves (HarnessOptions::adjustStart).
  std::function<void(startCollaborators&)> startSetUp = nullptr;
};

// `want` is exact, "prefix*", "*part*" or "*" (anything).
void ExpectText(const std::string& got, const std::string& want, const std::string& what) {
  if (want == "*") return;
  // Tested before the prefix form, since "*part*" ends with a star as well. The size check keeps
  // substr from being asked for a part that is not there.
  if (want.size() > 2 && want.front() == '*' && want.back() == '*') {
    EXPECT_NE(got.find(want.substr(1, want.size() - 2)), std::string::npos) << what << ": " << got;
  } else if (!want.empty() && want.back() == '*') {
    // A text shorter than the prefix is compared whole and fails, because substr stops at the end
    // of the string.
    EXPECT_EQ(got.substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << what;
  } else {
    EXPECT_EQ(got, want) << what;
  }
}

// Rows run in order on one shared service, so a row that leaves a fault or a lease behind would
// spoil the ones after it. The checks at the end of each turn catch a leak in the row that caused
// it.
void RunFailureCases(Harness& shared, const std::vector<FailureCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    std::unique_ptr<Harness> own;
    if (c.startSetUp) {
      HarnessOptions opts = shared.options();
      // The table's own change is captured before the assignment replaces it and runs first, so
      // the row's change is applied on top and wins.
      opts.adjustStart = [table = opts.adjustStart, row = c.startSetUp](startCollaborators& s) {
        if (table) table(s);
        row(s);
      };
      own = std::make_unique<Harness>(std::move(opts));
      // A fatal failure inside Up leaves just that function. The wrapper stops this one too,
      // before a service that is not up gets used.
      ASSERT_NO_FATAL_FAILURE(own->Up());
    }
    Harness& h = own ? *own : shared;
    v1::StartRequest req = c.request(h);
    auto reply = h.client->Start(req);
    EXPECT_EQ(reply.status.error_code(), c.code) << reply.status.error_message();
    ExpectText(reply.status.error_message(), c.status, "status");
    // The record gRPC does not deliver beside an error.
    req = c.request(h);
    // The request was built afresh for this second start, which also repeats set-up such as a
    // prepared lease text. startSandbox takes a pointer to a mutable request, so the one already
    // sent is not reused.
    startOutcome direct = startSandbox(serviceInternals::start(*h.svc), util::Background(), &req);
    EXPECT_TRUE(direct.err);
    EXPECT_EQ(direct.response.code(), -1);
    ExpectText(direct.response.message(), c.response, "response");
    // Runs once, after both starts. Some rows use it for an extra check instead of a repair.
    if (c.undo) c.undo(h);
    // Nothing stays taken: the identifier is free and no lease is left.
    EXPECT_TRUE(h.cgroup->leased().empty());
    EXPECT_TRUE(h.iface->leased().empty());
    EXPECT_TRUE(serviceInternals::registry(*h.svc).List().empty());
    std::error_code ec;
    // The form with an error code does not throw. One row uses an identifier of more than 4000
    // bytes, which is too long for a file name, and the answer is then simply false.
    EXPECT_FALSE(std::filesystem::exists(h.BundleDir(req.sandbox_id()), ec))
        << "a refused Start leaves no bundle directory";
  }
}

// Access control is on, so the rows can reach the registration of a sandbox and its failure. The
// injected faults lie at different depths of the start, and each row must end with everything
// given back.
TEST(StartFailureTest, RowsWithAccessControl) {
  Harness h(HarnessOptions{.acl = true});
  h.Up();
  // Has content, so that it can pass for a checkpoint in the rows that name it.
  const std::string nonEmptyDir = h.dir.Sub("checkpoint");
  std::filesystem::create_directories(nonEmptyDir + "/state");
  auto req = [&h](std::string runtimeName = "runsc") {
    return h.Request("sbox-f", {"/bin/sleep", "60"}, runtimeName);
  };
  auto image = [&h] { return h.ImageRequest("sbox-f", {"/bin/sleep", "60"}); };
  const std::vector<FailureCase> cases = {
      {"F2 recovery incomplete",
       [&](Harness& hh) {
         // The accessor returns a reference to the service's own flag, so the row must set it back
         // or the rows after it would be refused as unavailable.
         serviceInternals::recoveryReady(*hh.svc) = false;
         return req();
       },
       grpc::StatusCode::UNAVAILABLE, "brisvelfs recovery is incomplete: unavailable",
       "brisvelfs recovery is incomplete: unavailable",
       [](Harness& hh) { serviceInternals::recoveryReady(*hh.svc) = true; }},
      {"F3 checkpoint directory",
       [&](Harness&) {
         auto r = req();
         r.mutable_checkpoint_info()->set_checkpoint_dir("relative/dir");
         return r;
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       "checkpoint directory must be an absolute path: invalid argument",
       "checkpoint directory must be an absolute path: invalid argument"},
      {"F3 restore from a directory a checkpoint still writes",
       [&](Harness& hh) {
         (void)serviceInternals::start(*hh.svc).resources->checkpoints()->beginCheckpointDirectory(
             nonEmptyDir);
         auto r = req();
         // The trailing slash is deliberate: the path must match the directory being written
         // although it is spelled differently. The message names it without the slash.
         r.mutable_checkpoint_info()->set_checkpoint_dir(nonEmptyDir + "/");
         return r;
       },
       grpc::StatusCode::FAILED_PRECONDITION,
       "checkpoint directory " + nonEmptyDir +
           " is in use by a checkpoint in progress: failed precondition",
       "checkpoint directory " + nonEmptyDir +
           " is in use by a checkpoint in progress: failed precondition",
       [&](Harness& hh) {
         // One finish frees the directory although begin was called twice, once for each building
         // of the request. The restore row further down relies on its being free.
         serviceInternals::start(*hh.svc).resources->checkpoints()->finishCheckpointDirectory(
             nonEmptyDir);
       }},
      {"F4 policy refused",
       [&](Harness&) {
         auto r = req();
         *r.mutable_network_policy() = Policy("schema_version: 1");
         return r;
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       "invalid network policy: network policy schema version must be 2 or omitted for v1: "
       "invalid argument*",
       "network policy schema version must be 2 or omitted for v1*"},
      {"F5 policy with runc",
       [&](Harness&) {
         // The policy is valid and access control is on, so the runtime alone is the reason for
         // the refusal.
         auto r = req("runc");
         *r.mutable_network_policy() = Policy(kAllowAll);
         return r;
       },
       grpc::StatusCode::FAILED_PRECONDITION,
       "network ACL is not supported by runtime runc: failed precondition",
       "network ACL is not supported by runtime runc"},
      {"F7 mount covers the resolver",
       [&](Harness&) {
         auto r = req();
         auto* m = r.add_mounts();
         // Mounting over the parent directory would hide the managed resolver file inside it, so
         // the check has to look at more than equal paths.
         m->set_target("/etc");
         m->set_host_path("/etc");
         return r;
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       "mount target \"/etc\" conflicts with managed DNS: invalid argument",
       "mount target \"/etc\" conflicts with managed DNS"},
      {"F8 no rootfs",
       [&](Harness&) {
         auto r = req();
         r.clear_rootfs();
         return r;
       },
       grpc::StatusCode::UNKNOWN, "rootfs is required", "rootfs is required"},
      {"F9 injection without image",
       [&](Harness&) {
         auto r = req();
         r.set_inject_entrypoint("/run/process.json");
         return r;
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       "inject_entrypoint requires an OCI or Nydus image rootfs: invalid argument",
       "inject_entrypoint requires an OCI or Nydus image rootfs"},
      {"F10 injection path",
       [&](Harness&) {
         auto r = image();
         r.set_inject_entrypoint("process.json");
         return r;
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       "inject_entrypoint path \"process.json\" must be absolute: invalid argument",
       "inject_entrypoint path \"process.json\" must be absolute"},
      {"F11 mount covers the injection path",
       [&](Harness&) {
         auto r = image();
         r.set_inject_entrypoint("/opt/process.json");
         auto* m = r.add_mounts();
         // "/opt" is a parent of "/opt/process.json". The file would be hidden below the mount and
         // the sandbox would not see its process configuration.
         m->set_target("/opt");
         m->set_host_path("/tmp");
         return r;
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       "mount target \"/opt\" conflicts with managed image process config at /opt/process.json: "
       "invalid argument",
       "mount target \"/opt\" conflicts with managed image process config at /opt/process.json"},
      {"F12 limits disagree",
       [&](Harness&) {
         auto r = req();
         // The limit can be given in two places, and two different values are refused instead of
         // one being preferred. The status says just "invalid argument", so the numbers can be
         // checked in the record alone.
         r.set_writable_layer_limit_bytes(5);
         r.mutable_rootfs()->set_writable_layer_size_bytes(1048576);
         return r;
       },
       grpc::StatusCode::INVALID_ARGUMENT, "invalid argument",
       "conflicting writable layer limits: start request has 5 bytes, rootfs has 1048576 bytes"},
      {"F13 reserved environment key",
       [&](Harness&) {
         auto r = req();
         (*r.mutable_envs())["CUDA_VISIBLE_DEVICES"] = "0";
         return r;
       },
       grpc::StatusCode::INVALID_ARGUMENT, "invalid argument",
       "environment variable \"CUDA_VISIBLE_DEVICES\" is managed by corvalod"},
      {"F14 reserved label",
       [&](Harness&) {
         auto r = req();
         (*r.mutable_labels())["sandbox.corvalod.io/xpu-allocation"] = "x";
         return r;
       },
       grpc::StatusCode::INVALID_ARGUMENT, "invalid argument",
       "label \"sandbox.corvalod.io/xpu-allocation\" is managed by corvalod"},
      {"F14 label in the resource namespace",
       [&](Harness&) {
         // "foo" is no resource the service knows, which shows that the prefix itself is reserved
         // and not a list of names.
         auto r = req();
         (*r.mutable_labels())["sandbox.corvalod.io/resource-foo"] = "bar";
         return r;
       },
       grpc::StatusCode::INVALID_ARGUMENT, "invalid argument",
       "label \"sandbox.corvalod.io/resource-foo\" is managed by corvalod"},
      {"F15 extra config does not decode",
       [&](Harness&) {
         auto r = req();
         r.set_extra_config("[]");
         return r;
       },
       grpc::StatusCode::INVALID_ARGUMENT, "invalid argument",
       "invalid extra config: json: cannot unmarshal array into Go value of type "
       "server.ExtraConfig"},
      {"F16 network stack",
       [&](Harness&) {
         auto r = req();
         r.set_extra_config("{\"networkStack\":\"host\"}");
         return r;
       },
       grpc::StatusCode::INVALID_ARGUMENT, "invalid argument", "unsupported network stack \"host\""},
      {"F17 network stack with runc",
       [&](Harness&) {
         auto r = req("runc");
         // "netstack" is a value that is accepted elsewhere, so the runtime is what makes this
         // request invalid.
         r.set_extra_config("{\"networkStack\":\"netstack\"}");
         return r;
       },
       grpc::StatusCode::INVALID_ARGUMENT, "invalid argument",
       "networkStack is supported only by runtime \"runsc\""},
      {"F18 KVM with runsc",
       [&](Harness&) {
         auto r = req();
         r.set_extra_config("{\"enableKVM\":true}");
         return r;
       },
       grpc::StatusCode::INVALID_ARGUMENT, "invalid argument",
       "enableKVM is supported only by runtime \"runc\""},
      {"F19 GPUs with runc",
       [&](Harness&) {
         auto r = req("runc");
         r.add_xpu_allocations()->set_type("gpu");
         return r;
       },
       grpc::StatusCode::INVALID_ARGUMENT, "invalid argument",
       "XPU allocations require runtime \"runsc\""},
      {"F20 writable limit with runc",
       [&](Harness&) {
         auto r = req("runc");
         // One byte is enough to count as a limit. Zero would be the same as leaving the field
         // out.
         r.set_writable_layer_limit_bytes(1);
         return r;
       },
       grpc::StatusCode::INVALID_ARGUMENT, "invalid argument",
       "writable layer limits require runtime \"runsc\" or \"firecracker\"; runtime \"runc\" is "
       "unsupported"},
      {"F21 writable limit without filestore",
       [](Harness& hh) {
         // The row runs on a service of its own, so the request comes from hh and not from the
         // shared harness that req captures.
         auto r = hh.Request("sbox-f", {"/bin/sleep", "60"});
         r.set_writable_layer_limit_bytes(1);
         return r;
       },
       grpc::StatusCode::FAILED_PRECONDITION, "failed precondition",
       "writable layer limits require plugin.runtime.filestore_dir", nullptr,
       [](startCollaborators& s) { s.settings.filestoreDir.clear(); }},
      {"F23 runtime not loaded",
       [&](Harness&) { return req("kata"); }, grpc::StatusCode::UNKNOWN,
       "runtime handler \"kata\" is not supported",
       "runtime \"kata\" is not available: runtime handler \"kata\" is not supported"},
      {"F26 restore not offered",
       [&](Harness&) {
         auto r = req();
         // The directory exists and no checkpoint is writing to it any more, so the request gets
         // as far as the runtime, which offers no restore.
         r.mutable_checkpoint_info()->set_checkpoint_dir(nonEmptyDir);
         return r;
       },
       grpc::StatusCode::UNIMPLEMENTED, "not implemented",
       "runtime does not support checkpoint restore"},
      {"F27 identifier refused",
       [&](Harness&) { return h.Request("other-name", {"/bin/true"}); },
       grpc::StatusCode::INVALID_ARGUMENT, "sandbox id \"other-name\"*",
       "failed to reserve sandbox id: sandbox id \"other-name\"*"},
      {"F28 preparation failed, both tasks",
       [&](Harness& hh) {
         // Filesystem and resources are prepared as two tasks. With both failing, the status holds
         // both errors on separate lines, the image error first.
         hh.cgroup->failOn("Allocate", errord::Error::New("no cgroup left"));
         hh.images->failOn("MountOCI", errord::Error::New("registry down"));
         return image();
       },
       grpc::StatusCode::UNKNOWN, "*registry down\nallocate resource cgroup failed: no cgroup left*",
       "failed to prepare sandbox: *",
       [](Harness& hh) {
         hh.cgroup->failOn("Allocate", {});
         hh.images->failOn("MountOCI", {});
       }},
      {"F30 GPU allocation refused",
       [&](Harness& hh) {
         hh.xpu->failOn("Acquire", errord::Error::New("no such device"));
         auto r = req();
         // One entry is enough to bring in the allocator, whose refusal comes after preparation
         // has succeeded. The leases taken by then must go back.
         r.add_xpu_allocations()->set_type("gpu");
         return r;
       },
       grpc::StatusCode::INVALID_ARGUMENT, "invalid argument",
       "failed to allocate XPU devices: no such device",
       [](Harness& hh) { hh.xpu->failOn("Acquire", {}); }},
      {"F32 image process refused",
       [&](Harness& hh) {
         // The image has an entry point, but its first word is empty, so the error appears when
         // the final argument list is made and not when the image is mounted.
         hh.images->setImage("registry.test/app:1", {}, imageconfig::Process{.Entrypoint = {""}});
         auto r = image();
         r.set_inject_entrypoint("/run/process.json");
         return r;
       },
       grpc::StatusCode::UNKNOWN, "image process argv[0] is empty",
       "failed to prepare image process: image process argv[0] is empty",
       [](Harness& hh) { hh.images->setImage("registry.test/app:1", {}, std::nullopt); }},
      {"F33 endpoint without a host interface",
       [&](Harness& hh) {
         // An endpoint with an address but no host interface gives access control nothing to
         // attach to. The start must stop there, and the row's last function checks that no
         // registration was made.
         networkmanager::NetResource r;
         r.SchemaVersion = networkmanager::NetResourceSchemaVersion;
         r.EndpointType = "tap";
         r.Ip = "10.0.0.9";
         hh.iface->nextLeaseText(r.ToString());
         return req();
       },
       grpc::StatusCode::UNKNOWN, "allocated network policy endpoint is missing",
       "allocated network policy endpoint is missing",
       [](Harness& hh) { EXPECT_TRUE(hh.acl->registered().empty()); }},
      {"F34 access control refused",
       [&](Harness& hh) {
         hh.acl->failOn("Register", errord::Error::New("nft table busy"));
         return req();
       },
       grpc::StatusCode::UNKNOWN, "nft table busy", "failed to install network ACL: nft table busy",
       [](Harness& hh) { hh.acl->failOn("Register", {}); }},
      {"F36 launch failed",
       [&](Harness& hh) {
         // The cgroup, endpoint, image and access control are in place by now, so this row and
         // those after it exercise most of the undo.
         hh.runtimeOf("runsc")->SetStartError(errord::Error::New("spawn failed"));
         return req();
       },
       grpc::StatusCode::UNKNOWN, "spawn failed", "Failed to start: spawn failed",
       [](Harness& hh) { hh.runtimeOf("runsc")->SetStartError({}); }},
      {"F38 forwarding failed",
       [&](Harness& hh) {
         hh.nat->failOn("SetupDNATRule", errord::Error::New("iptables is gone"));
         auto r = req();
         // The mapping makes the start reach the forwarding step. That step comes after the
         // launch, so the undo must also delete a sandbox that is already running.
         r.add_ports("tcp:18080:80");
         return r;
       },
       grpc::StatusCode::UNKNOWN, "*iptables is gone*", "Failed to setup DNAT rules: *",
       [](Harness& hh) { hh.nat->failOn("SetupDNATRule", {}); }},
      {"F40 metadata not stored",
       [&](Harness& hh) {
         hh.runtimeOf("runsc")->SetStartHook([&hh](const runtime::StartConfig& c) {
           // A non-empty directory in the place of meta.pb makes storing the metadata fail. It is
           // made from the start hook because the failure has to come after the launch.
           std::filesystem::create_directories(hh.BundleDir(c.ID) + "/meta.pb/x");
         });
         return req();
       },
       grpc::StatusCode::UNKNOWN, "save sandbox metadata sbox-f: *",
       "Failed to persist sandbox metadata: save sandbox metadata sbox-f: *",
       [](Harness& hh) { hh.runtimeOf("runsc")->SetStartHook(nullptr); }},
  };
  RunFailureCases(h, cases);
}

// Holds the rows that need access control off, a part of the service missing or a runtime with
// checks of its own. The larger part concerns malformed requests, which are appended below in
// loops.
TEST(StartFailureTest, RowsThatNeedAnotherSetUp) {
  Harness h;  // no access control
  h.Up();
  auto req = [&h](std::string runtimeName = "runsc") {
    return h.Request("sbox-g", {"/bin/sleep", "60"}, runtimeName);
  };
  // A runtime of this build that checks requests itself.
  class validating : public fakes::StandinHandler, public runtime::StartRequestValidator {
   public:
    errord::Error ValidateStartRequest(const v1::StartRequest& r) const override {
      // Returns an error without a code. The expected status shows that the service adds the
      // invalid-argument kind itself.
      return r.command_size() == 0 ? errord::Error::New("kata needs a command") : errord::Error();
    }
  };
  // Makes "kata" a known runtime on this service, so that the request gets past the handler lookup
  // and reaches the validator.
  serviceInternals::handlers(*h.svc).Set("kata", std::make_shared<validating>());

  // Not const, because the loops below append to it. The rows run together at the end of the test.
  std::vector<FailureCase> cases = {
      {"F6 policy without access control",
       [&](Harness&) {
         auto r = req();
         *r.mutable_network_policy() = Policy(kAllowAll);
         return r;
       },
       grpc::StatusCode::FAILED_PRECONDITION, "network ACL is disabled: failed precondition",
       "network ACL is disabled"},
      {"F22 no volume manager",
       [](Harness& hh) {
         auto r = hh.Request("sbox-g", {"/bin/sleep", "60"});
         r.set_writable_layer_limit_bytes(1);
         return r;
       },
       grpc::StatusCode::FAILED_PRECONDITION, "failed precondition",
       "writable layer storage manager is unavailable", nullptr,
       [](startCollaborators& s) { s.volumes = nullptr; }},
      {"F24 runtime's own check",
       [&](Harness&) {
         auto r = req("kata");
         r.clear_command();
         return r;
       },
       grpc::StatusCode::INVALID_ARGUMENT, "kata needs a command: invalid argument",
       "kata needs a command"},
      {"F28 preparation failed, one task",
       [&](Harness& hh) {
         // With a single failing task the error stands alone, without the line break that
         // separates two of them.
         hh.cgroup->failOn("Allocate", errord::Error::New("no cgroup left"));
         return req();
       },
       grpc::StatusCode::UNKNOWN, "allocate resource cgroup failed: no cgroup left",
       "failed to prepare sandbox: allocate resource cgroup failed: no cgroup left",
       [](Harness& hh) { hh.cgroup->failOn("Allocate", {}); }},
      {"F29 no GPU allocator",
       [](Harness& hh) {
         auto r = hh.Request("sbox-g", {"/bin/sleep", "60"});
         r.add_xpu_allocations()->set_type("gpu");
         return r;
       },
       grpc::StatusCode::FAILED_PRECONDITION, "failed precondition",
       "XPU manager is not configured", nullptr, [](startCollaborators& s) { s.gpus = nullptr; }},
      {"F31 image process not resolved",
       [&](Harness& hh) {
         // The mount reports no process here, so the service has to ask for it separately. That
         // question is the call that fails.
         hh.images->setImage("registry.test/app:1", {}, std::nullopt, /*processOnMount=*/false);
         hh.images->failOn("ImageProcess", errord::Error::New("manifest unreadable"));
         auto r = hh.ImageRequest("sbox-g", {"/bin/true"});
         r.set_inject_entrypoint("/run/process.json");
         return r;
       },
       grpc::StatusCode::UNKNOWN, "*manifest unreadable*", "failed to resolve image process: *",
       [](Harness& hh) { hh.images->failOn("ImageProcess", {}); }},
      {"F37 ports without a sandbox address",
       [&](Harness& hh) {
         networkmanager::NetResource r;
         r.SchemaVersion = networkmanager::NetResourceSchemaVersion;
         r.EndpointType = "tap";
         r.Interface = networkmanager::HostInterface{};
         // The endpoint has a host interface but no address. The sandbox can be launched, and the
         // lack shows when forwarding needs a target.
         r.Interface->Name = "tap.noip";
         hh.iface->nextLeaseText(r.ToString());
         auto q = req();
         q.add_ports("tcp:18081:80");
         // The generated hosts file needs the address too, unless a mount provides it.
         auto* m = q.add_mounts();
         m->set_target("/etc/hosts");
         m->set_host_path("/etc/hosts");
         return q;
       },
       grpc::StatusCode::UNKNOWN, "sandbox IP not available", "Failed to get sandbox IP for DNAT"},
      {"limits refused by the cgroup",
       [&](Harness& hh) {
         // The huge CPU amount is accepted and clamped, so it is left to the cgroup to refuse it.
         // The fake plays that part, and the failure surfaces in the launch.
         hh.cgroup->failOn("Prepare", errord::Error::New("write cpu.cfs_quota_us: invalid argument"));
         auto r = req();
         (*r.mutable_resources())["CPU"] = 1e300;
         return r;
       },
       grpc::StatusCode::UNKNOWN, "*write cpu.cfs_quota_us*", "Failed to start: prepare cgroup *",
       [](Harness& hh) { hh.cgroup->failOn("Prepare", {}); }},
      {"relative stdout",
       [&](Harness&) {
         auto r = req();
         r.set_stdout("out.log");
         return r;
       },
       grpc::StatusCode::INVALID_ARGUMENT, "invalid argument",
       "stdout path \"out.log\" must be absolute"},
      {"relative stderr",
       [&](Harness&) {
         auto r = req();
         r.set_stderr("./err.log");
         return r;
       },
       grpc::StatusCode::INVALID_ARGUMENT, "invalid argument",
       "stderr path \"./err.log\" must be absolute"},
      {"identifier runc refuses",
       [&](Harness&) {
         auto r = req("runc");
         // Begins with the required prefix, but has a space and a two-byte UTF-8 letter. The
         // message quotes both as they were sent.
         r.set_sandbox_id("sbox-a b\xc3\xa9");
         return r;
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       "sandbox id \"sbox-a b\xc3\xa9\" is not accepted by runtime runc: only letters, digits "
       "and \"_+-.\" are: invalid argument",
       "sandbox id \"sbox-a b\xc3\xa9\" is not accepted by runtime runc*"},
      {"identifier of 4 KB, quoted by its prefix",
       [&](Harness&) {
         auto r = req();
         // 5 + 4096 = 4101 bytes. The quotation is cut after 64 bytes, which leaves the prefix and
         // 59 letters.
         r.set_sandbox_id("sbox-" + std::string(4096, 'a'));
         return r;
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       "sandbox id \"sbox-" + std::string(59, 'a') +
           "...\" is longer than 250 bytes: invalid argument",
       "sandbox id \"sbox-" + std::string(59, 'a') + "...\" is longer than 250 bytes"},
      {"port out of range",
       [&](Harness&) {
         auto r = req();
         // A port has 16 bits, so 65535 is the largest. A value above it must be refused and not
         // wrapped to another port.
         r.add_ports("tcp:70000:80");
         return r;
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       "invalid port mapping \"tcp:70000:80\": invalid dstPort: 70000, err: strconv.ParseUint: "
       "parsing \"70000\": value out of range: invalid argument",
       "invalid port mapping \"tcp:70000:80\": *"},
      {"port without fields",
       [&](Harness&) {
         auto r = req();
         r.add_ports("tcp:1:2");
         // The first mapping is valid, so the message must name the entry at fault and not simply
         // the first one.
         r.add_ports("bogus");
         return r;
       },
       grpc::StatusCode::INVALID_ARGUMENT, "invalid port mapping \"bogus\": invalid port format*",
       "invalid port mapping \"bogus\": *"},
      {"port with a field too many",
       [&](Harness&) {
         auto r = req();
         // The three fields before the last colon would make a valid mapping, so surplus text must
         // not be ignored.
         r.add_ports("tcp:1:2:3");
         return r;
       },
       grpc::StatusCode::INVALID_ARGUMENT, "invalid port mapping \"tcp:1:2:3\": *",
       "invalid port mapping \"tcp:1:2:3\": *"},
      {"F39 commit failed",
       [&](Harness& hh) {
         const std::string db = hh.dir.Sub("store/metadata.db");
         // remove takes the database file the first time and the empty directory the second time,
         // so the set-up can run for both starts. A directory in its place makes the commit fail.
         std::filesystem::remove(db);
         std::filesystem::create_directories(db);
         return req();
       },
       grpc::StatusCode::UNKNOWN, "*", "Failed to commit filesystem state: *",
       [](Harness& hh) { std::filesystem::remove(hh.dir.Sub("store/metadata.db")); }},
  };
  // Oversized client text comes back cut to its first 64 bytes: whole, the answer would not fit
  // in the client's metadata and it would see RESOURCE_EXHAUSTED instead of the refusal.
  const std::string longName(1 << 20, 'r');
  // With its slash the path has 102401 bytes. It is otherwise an absolute path, so the length is
  // the reason for the refusal.
  const std::string longPath = "/" + std::string(100 << 10, 'o');
  const std::string longPattern(100 << 10, 'd');
  // The status and the record differ in wording, and the name has to be cut in both.
  cases.push_back({"runtime name of 1 MB",
                   [&](Harness&) { return req(longName); },
                   grpc::StatusCode::UNKNOWN,
                   "runtime handler \"" + longName.substr(0, 64) + "...\" is not supported",
                   "runtime \"" + longName.substr(0, 64) + "...\" is not available: *"});
  cases.push_back({"stdout path of 100 kB",
                   [&](Harness&) {
                     auto r = req();
                     r.set_stdout(longPath);
                     return r;
                   },
                   grpc::StatusCode::INVALID_ARGUMENT, "invalid argument",
                   "stdout path \"" + longPath.substr(0, 64) + "...\" is longer than 4095 bytes"});
  cases.push_back({"DNS pattern of 100 kB",
                   [&](Harness&) {
                     auto r = req();
                     auto* dns = r.mutable_network_policy()->mutable_dns();
                     // The rest of the policy is complete, so the pattern is the one thing left to
                     // object to.
                     dns->set_default_action(v1::NETWORK_POLICY_ACTION_ALLOW);
                     auto* rule = dns->add_rules();
                     rule->set_action(v1::NETWORK_POLICY_ACTION_ALLOW);
                     rule->set_pattern(longPattern);
                     return r;
                   },
                   grpc::StatusCode::INVALID_ARGUMENT,
                   "invalid network policy: DNS rule 0: domain pattern \"" +
                       longPattern.substr(0, 64) + "...\" is invalid: invalid argument",
                   "DNS rule 0: domain pattern \"" + longPattern.substr(0, 64) + "...\" is invalid"});
  // A protocol the NAT backend cannot forward is refused before anything is built, not after
  // the sandbox has started.
  for (const std::string protocol : {"xyz", "", "-j", "icmp"}) {
    // Copied into the request function by value: the rows run after this loop has ended, when its
    // variables are gone.
    const std::string port = protocol + ":18093:80";
    cases.push_back(
        {"port of protocol \"" + protocol + "\"",
         [&, port](Harness&) {
           auto r = req();
           // A valid mapping goes first, so the check has to look beyond the first entry.
           r.add_ports("tcp:18092:80");
           r.add_ports(port);
           return r;
         },
         grpc::StatusCode::INVALID_ARGUMENT,
         "invalid port mapping \"" + port + "\": fake NAT cannot forward protocol \"" + protocol +
             "\": invalid argument",
         "invalid port mapping \"" + port + "\": fake NAT cannot forward protocol*"});
  }
  // A mount target outside the root, or the root itself: the runtime would write its own files
  // through the bind into the host directory. Refused before anything is made.
  const std::string hostDir = h.dir.Sub("bound");
  // Exists and stays empty. The end of the test looks into it to see that no refused start wrote
  // through the bind.
  std::filesystem::create_directories(hostDir);
  // Covers the empty path, the root in several spellings, relative paths, a trailing slash and
  // dots in the middle. "/a/../b" amounts to "/b" and is still refused: a target is not tidied up
  // on the client's behalf.
  for (const std::string target : {"", "/", ".", "/..", "etc", "/data/", "/a/../b", "/a/./b"}) {
    cases.push_back(
        {"mount target \"" + target + "\"",
         [&, target](Harness&) {
           auto r = req();
           auto* m = r.add_mounts();
           m->set_target(target);
           m->set_host_path(hostDir);
           m->add_options("rbind");
           return r;
         },
         grpc::StatusCode::INVALID_ARGUMENT,
         "mount target \"" + target + "\" must be an absolute clean path below the root: invalid "
         "argument",
         "mount target \"" + target + "\" must be an absolute clean path below the root"});
  }
  // Port 0 matches nothing a client sends, or forwards to nowhere: refused before anything is
  // built, whatever the backend.
  for (const auto& [port, field] : {std::pair<std::string, std::string>{"tcp:0:80", "dstPort: 0"},
                                    {"udp:18094:0", "targetPort: 0"}}) {
    // The two rows put the zero on either side of the mapping, and the message must say which side
    // it is.
    cases.push_back({"port mapping " + port,
                     [&, port](Harness&) {
                       auto r = req();
                       r.add_ports(port);
                       return r;
                     },
                     grpc::StatusCode::INVALID_ARGUMENT,
                     "invalid port mapping \"" + port + "\": invalid " + field +
                         ", err: port 0 cannot be forwarded: invalid argument",
                     "invalid port mapping \"" + port + "\": invalid " + field +
                         ", err: port 0 cannot be forwarded"});
  }
  // A path with a NUL byte would be cut there by the system calls it reaches and name another
  // file: each is refused before anything is made, and the file before the NUL is not created.
  const std::string cutAt = h.dir.Sub("out");
  // The length is given because the constructor would otherwise stop at the NUL. A system call
  // would read this path as cutAt, which is why the rows check that this file does not appear.
  const std::string withNUL = cutAt + std::string("\0y", 2);
  // The directory named before the NUL exists, so a check that looked at the cut path would find
  // nothing wrong.
  std::filesystem::create_directories(h.dir.Sub("ckpt"));
  // Pairs the name a message uses for a field with a function that spoils that field. The loop
  // further down turns the pairs into rows.
  std::vector<std::pair<std::string, std::function<void(v1::StartRequest&)>>> nulFields = {
      {"stdout", [&](v1::StartRequest& r) { r.set_stdout(withNUL); }},
      {"stderr", [&](v1::StartRequest& r) { r.set_stderr(withNUL); }},
      {"cwd", [&](v1::StartRequest& r) { r.set_cwd(std::string("/w\0x", 4)); }},
      {"rootfs path",
       [&](v1::StartRequest& r) {
         r.mutable_rootfs()->set_path(h.dir.path() + std::string("\0x", 2));
       }},
      {"inject_entrypoint",
       [&](v1::StartRequest& r) { r.set_inject_entrypoint(std::string("/run/p\0x", 8)); }},
      {"checkpoint_dir",
       [&](v1::StartRequest& r) {
         r.mutable_checkpoint_info()->set_checkpoint_dir(h.dir.Sub("ckpt") + std::string("\0x", 2));
       }},
      {"mount 1 source",
       [&](v1::StartRequest& r) {
         // The first mount is sound. The message must therefore carry index 1, the position of the
         // spoiled one.
         r.add_mounts()->set_host_path(hostDir);
         r.mutable_mounts(0)->set_target("/a");
         auto* m = r.add_mounts();
         m->set_host_path(withNUL);
         m->set_target("/data");
         m->add_options("rbind");
       }},
      {"mount 0 target",
       [&](v1::StartRequest& r) {
         auto* m = r.add_mounts();
         m->set_host_path(hostDir);
         m->set_target(std::string("/data\0x", 7));
       }},
  };
  // The object-store fields join into the key of the object's mount with NUL bytes between them:
  // a NUL inside one would make the key unreadable at shutdown and the mount stay behind.
  auto objectOf = [](v1::S3Config* s3) {
    // Fills in the whole configuration, so a row that spoils one field is not refused for another
    // that is missing.
    s3->set_endpoint("https://oss.test");
    s3->set_bucket("b");
    s3->set_object("o");
    s3->set_access_key_id("id");
    s3->set_access_key_secret("secret");
  };
  // Any name outside the four tested gives the secret key, so the callers must spell the names
  // exactly.
  auto s3Field = [](v1::S3Config* s3, const std::string& name) -> std::string* {
    if (name == "endpoint") return s3->mutable_endpoint();
    if (name == "bucket") return s3->mutable_bucket();
    if (name == "object") return s3->mutable_object();
    if (name == "access_key_id") return s3->mutable_access_key_id();
    return s3->mutable_access_key_secret();
  };
  auto objectRootfs = [&](v1::StartRequest& r) -> v1::S3Config* {
    // The harness request has a root filesystem of another type, so the type must change along
    // with the configuration.
    r.mutable_rootfs()->set_type(v1::S3);
    v1::S3Config* s3 = r.mutable_rootfs()->mutable_s3_config();
    objectOf(s3);
    return s3;
  };
  auto objectMount = [&](v1::StartRequest& r) -> v1::S3Config* {
    auto* m = r.add_mounts();
    m->set_target("/data");
    // Mounted read-only, as is the image mount further down, so write access gives no other reason
    // for a refusal.
    m->add_options("ro");
    v1::S3Config* s3 = m->mutable_s3_config();
    objectOf(s3);
    return s3;
  };
  nulFields.push_back({"rootfs image_url", [&](v1::StartRequest& r) {
                         r.mutable_rootfs()->set_type(v1::IMAGE);
                         // The length counts the 19 characters of the image name, the NUL and the
                         // letter after it. A shorter count would drop the part that makes the
                         // name invalid.
                         r.mutable_rootfs()->set_image_url(std::string("registry.test/app:1\0x", 21));
                       }});
  nulFields.push_back({"mount 0 image_url", [&](v1::StartRequest& r) {
                         auto* m = r.add_mounts();
                         m->set_target("/data");
                         m->add_options("ro");
                         m->set_image_url(std::string("registry.test/app:1\0x", 21));
                       }});
  for (const std::string name : {"endpoint", "bucket", "object"}) {
    // The name is copied because the function runs after the loop. The helper fills in a valid
    // object first, and the NUL is then appended to the one field.
    nulFields.push_back({"rootfs s3_config " + name, [&, name](v1::StartRequest& r) {
                           *s3Field(objectRootfs(r), name) += std::string("\0x", 2);
                         }});
    nulFields.push_back({"mount 0 s3_config " + name, [&, name](v1::StartRequest& r) {
                           *s3Field(objectMount(r), name) += std::string("\0x", 2);
                         }});
  }
  // A credential is named, never quoted.
  for (const std::string name : {"access_key_id", "access_key_secret"}) {
    for (const std::string where : {"rootfs", "mount 0"}) {
      const std::string field = where + " s3_config " + name;
      // Added directly and not through nulFields, whose rows expect the value in quotes after the
      // field name. Here the exact text shows that no part of the credential is repeated.
      cases.push_back({field + " with a NUL byte",
                       [&, name, where](Harness&) {
                         auto r = req();
                         v1::S3Config* s3 = where == "rootfs" ? objectRootfs(r) : objectMount(r);
                         *s3Field(s3, name) += std::string("\0x", 2);
                         return r;
                       },
                       grpc::StatusCode::INVALID_ARGUMENT,
                       field + " holds a NUL byte: invalid argument", field + " holds a NUL byte"});
    }
  }
  // The paths differ from run to run, so the status is checked for its fixed part and the record
  // for the field name and the opening quote.
  for (const auto& [field, set] : nulFields) {
    cases.push_back({field + " with a NUL byte",
                     [&, set](Harness&) {
                       auto r = req();
                       set(r);
                       return r;
                     },
                     grpc::StatusCode::INVALID_ARGUMENT, "*holds a NUL byte: invalid argument*",
                     field + " \"*",
                     [&](Harness&) {
                       // Checked after both starts, since either of them could have created the
                       // file.
                       EXPECT_FALSE(std::filesystem::exists(cutAt)) << "the cut path was made";
                     }});
  }
  cases.push_back({"the text of a NUL byte's refusal",
                   [&](Harness&) {
                     auto r = req();
                     // This path is fixed, so the whole message can be compared. It shows that the
                     // NUL is written as \x00 and does not cut the text short.
                     r.set_cwd(std::string("/w\0x", 4));
                     return r;
                   },
                   grpc::StatusCode::INVALID_ARGUMENT,
                   "cwd \"/w\\x00x\" holds a NUL byte: invalid argument",
                   "cwd \"/w\\x00x\" holds a NUL byte"});
  // An environment variable's name ends at its first "=": a name holding one would set another
  // variable (the GPU allocator's among them), and an empty one or one with a NUL no runtime can
  // set.
  for (const auto& [name, why] :
       {std::pair<std::string, std::string>{"NVIDIA_VISIBLE_DEVICES=all",
                                            "\"NVIDIA_VISIBLE_DEVICES=all\" holds \"=\""},
        {"=", "\"=\" holds \"=\""},
        {"", "is empty"},
        {std::string("A\0B", 3), "\"A\\x00B\" holds a NUL byte"}}) {
    // The same words serve as the record and, with the error kind appended, as the status.
    const std::string text = "environment variable name " + why;
    cases.push_back({"environment variable name " + why,
                     [&, name](Harness&) {
                       auto r = req();
                       (*r.mutable_envs())[name] = "all";
                       return r;
                     },
                     grpc::StatusCode::INVALID_ARGUMENT, text + ": invalid argument", text});
  }
  // One host port of one protocol forwards to one place: a request that maps it twice would be
  // launched and then rolled back when its second rule is refused.
  for (const auto& [first, second, number] :
       {std::tuple<std::string, std::string, int>{"tcp:18090:80", "6:18090:81", 6},
        {"udp:18091:53", "UDP:18091:53", 17},
        {"17:18092:53", "udp:18092:54", 17}}) {
    // The expected port comes from the mapping itself: for "tcp:18090:80" the text after the first
    // colon is "18090:80", and stoi stops at the next colon with 18090. Protocols are compared by
    // number, so "tcp" equals "6", "UDP" equals "udp", and "17" equals "udp".
    const std::string text = "invalid port mapping \"" + second + "\": host port " +
                             std::to_string(std::stoi(first.substr(first.find(':') + 1))) +
                             " of protocol " + std::to_string(number) +
                             " is already mapped by \"" + first + "\"";
    cases.push_back({"host port mapped twice: " + first + ", " + second,
                     [&, first, second](Harness&) {
                       auto r = req();
                       // An unrelated mapping stands in front, so the message has to name the
                       // entry that really uses the port and not the first in the list.
                       r.add_ports("tcp:18089:80");
                       r.add_ports(first);
                       r.add_ports(second);
                       return r;
                     },
                     grpc::StatusCode::INVALID_ARGUMENT, text + ": invalid argument", text});
  }
  // Each mapping costs the backend several commands under a lock every Start and Delete shares.
  cases.push_back({"ports beyond the bound",
                   [&](Harness&) {
                     auto r = req();
                     // The host ports run from 20000 to 20256 without a repeat, so the number of
                     // entries is the only thing wrong.
                     for (int i = 0; i < 257; ++i) r.add_ports("tcp:" + std::to_string(20000 + i) + ":80");
                     return r;
                   },
                   grpc::StatusCode::INVALID_ARGUMENT,
                   "ports has 257 entries; maximum is 256: invalid argument",
                   "ports has 257 entries; maximum is 256"});
  // F1 exists only below the wire: gRPC never hands the service a missing request.
  startOutcome none = startSandbox(serviceInternals::start(*h.svc), util::Background(), nullptr);
  EXPECT_EQ(none.err.Message(), "start request is nil");
  EXPECT_EQ(none.response.code(), -1);
  EXPECT_EQ(none.response.message(), "start request is nil");
  // Runs after the nil-request check, with every row appended above. Rows without a service of
  // their own share h.
  RunFailureCases(h, cases);
  EXPECT_TRUE(std::filesystem::is_empty(hostDir)) << "nothing is written into the bound directory";
}

// The bounds are reached, not passed: as many port mappings as allowed, and one host port under
// two protocols, are forwarded.
TEST(StartTest, ForwardsAsManyPortsAsAllowed) {
  Harness h;
  h.Up();
  auto req = h.Request("sbox-m", {"/bin/sleep", "60"});
  // One short of the bound, because the UDP mapping below takes the last place. It reuses host
  // port 20000, which the first of these holds for TCP.
  for (int i = 0; i < maxPortMappings - 1; ++i) req.add_ports("tcp:" + std::to_string(20000 + i) + ":80");
  req.add_ports("udp:20000:53");
  auto reply = h.client->Start(req);
  ASSERT_TRUE(reply.ok()) << reply.status.error_message();
  // Counts the rules kept for the sandbox, so a mapping that was accepted and then dropped would
  // be noticed.
  EXPECT_EQ(serviceInternals::start(*h.svc).network->rulesOf("sbox-m").size(),
            static_cast<size_t>(maxPortMappings));
}

// Here the cgroup support is off for the whole daemon. That removes runc from the loaded runtimes
// but leaves runsc able to start.
TEST(StartFailureTest, DisabledCgroupsRefuseEveryRuntimeButRunsc) {
  Harness h(HarnessOptions{.disableCgroup = true});
  h.Up();
  // runc is not even loaded in this mode.
  auto reply = h.client->Start(h.Request("sbox-h", {"/bin/true"}, "runc"));
  EXPECT_EQ(reply.status.error_message(), "runtime handler \"runc\" is not supported");
  // runsc starts without a cgroup and without limits.
  reply = h.client->Start(h.Request("sbox-h", {"/bin/sleep", "60"}));
  ASSERT_TRUE(reply.ok()) << reply.status.error_message();
  auto cfg = h.runtimeOf("runsc")->StartConfigOf("sbox-h");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_TRUE(cfg->CgroupPath.empty());
  // Limits need a cgroup to be written to, so they are absent altogether and not present with zero
  // values.
  EXPECT_FALSE(cfg->Resources.has_value());
  EXPECT_TRUE(cfg->DisableCgroup);
}

// An output path that is a symbolic link, or a FIFO that no process reads, is refused before
// anything is made, whatever the runtime: every runtime opens its outputs without following a
// link and without waiting for a reader. A FIFO whose reader is waiting starts as any file.
TEST(StartFailureTest, OutputLinksAndUnreadFIFOsAreRefusedForEveryRuntime) {
  Harness h;
  h.Up();
  const std::string unread = h.dir.Sub("unread.fifo");
  const std::string read = h.dir.Sub("read.fifo");
  ASSERT_EQ(::mkfifo(unread.c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(read.c_str(), 0644), 0);
  const std::string link = h.dir.Sub("out.link");
  // The target does not exist. If an output were opened through the link it would be created, and
  // the check after the rows would find it.
  std::filesystem::create_symlink(h.dir.Sub("out.target"), link);
  std::vector<FailureCase> cases;
  // Row F23 shows "kata" refused as not loaded when its request is otherwise good. Getting the
  // path error here means that the outputs are checked before the handler is looked up.
  for (const std::string runtimeName : {"runc", "runsc", "kata", "firecracker"}) {
    for (const std::string field : {"stdout", "stderr"}) {
      auto request = [&h, runtimeName, field](const std::string& path) {
        auto r = h.Request("sbox-out", {"/bin/true"}, runtimeName);
        field == "stdout" ? r.set_stdout(path) : r.set_stderr(path);
        return r;
      };
      // The path goes through the same shortening as in the service, so the expected text holds
      // even when the temporary folder has a long name.
      const std::string fifoText = field + " path \"" + util::ClientText(unread) +
                                   "\" is a FIFO that no process has open for reading";
      // A missing reader is a state that can change, so it is a failed precondition, whereas a
      // link is an invalid argument. The functions copy what they use because they run after the
      // loops.
      cases.push_back({runtimeName + " " + field + " FIFO without a reader",
                       [=](Harness&) { return request(unread); },
                       grpc::StatusCode::FAILED_PRECONDITION, fifoText + ": failed precondition",
                       fifoText});
      const std::string linkText =
          field + " path \"" + util::ClientText(link) + "\" is a symbolic link";
      cases.push_back({runtimeName + " " + field + " symbolic link",
                       [=](Harness&) { return request(link); }, grpc::StatusCode::INVALID_ARGUMENT,
                       linkText + ": invalid argument", linkText});
    }
  }
  RunFailureCases(h, cases);
  EXPECT_FALSE(std::filesystem::exists(h.dir.Sub("out.target"))) << "nothing is made through the link";

  // Opening without blocking returns at once although no writer exists yet. The descriptor must
  // stay open until after the start, since closing it would leave the FIFO without a reader again.
  util::UniqueFd reader(::open(read.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  auto r = h.Request("sbox-read", {"/bin/true"});
  r.set_stdout(read);
  auto started = h.client->Start(r);
  ASSERT_TRUE(started.ok()) << started.status.error_message();
  ASSERT_TRUE(h.runtimeOf("runsc")->StartConfigOf("sbox-read").has_value());
  // The runtime gets the path itself, so it opens the FIFO on its own.
  EXPECT_EQ(h.runtimeOf("runsc")->StartConfigOf("sbox-read")->Stdout, read);
}

// No host path a request gives its sandbox is, lies inside or holds a folder the daemon alone
// owns, compared as the kernel reaches them (a link to such a folder, or a folder configured
// through a link, is caught); a relative one, which the runtime would take from inside rootDir,
// is refused too. Anything else stays the client's choice.
TEST(StartFailureTest, TheDaemonsOwnFoldersAreHandedToNoSandbox) {
  testsupport::TempDir images;
  // The image root is placed outside the harness's folder, so it is not caught merely by lying
  // near one of the others.
  Harness h(HarnessOptions{.extraToml = "[plugin.image]\nroot = \"" + images.Sub("root") + "\"\n"});
  h.Up();
  // The image root is a link to the folder that holds the images (made once the start-up's wipe
  // of a new host's state is done).
  std::filesystem::remove_all(images.Sub("root"));
  std::filesystem::create_directories(images.Sub("real"));
  // The configured path becomes a link to "real". A comparison of the path texts would miss a
  // request for "real", and the row on the image root shows that it is caught.
  std::filesystem::create_directory_symlink(images.Sub("real"), images.Sub("root"));
  const std::string rootDir = h.dir.Sub("root");
  const std::string links = h.HostFolder("links");
  // Lies in a folder that clients may use and points into rootDir, for the rows that come in
  // through a link.
  std::filesystem::create_directory_symlink(rootDir + "/containers", links + "/containers");
  const std::string checkpoint = rootDir + "/checkpoint";
  std::filesystem::create_directories(checkpoint);
  // A checkpoint with content, so that its place inside rootDir is the one objection to restoring
  // from it.
  testsupport::WriteText(checkpoint + "/checkpoint.img", "x");

  // Builds the refusal: the field and path as the client gave them, how the path relates to the
  // folder, then the folder's setting and its configured spelling.
  auto owned = [](const std::string& field, const std::string& path, const std::string& relation,
                  const std::string& name, const std::string& folder) {
    return field + " \"" + util::ClientText(path) + "\" " + relation + " " + name + " \"" + folder +
           "\", a folder the daemon alone owns";
  };
  // Replaces the harness's root filesystem path and leaves the rest valid.
  auto local = [&h](const std::string& path) {
    auto r = h.Request("sbox-own", {"/bin/true"});
    r.mutable_rootfs()->set_path(path);
    return r;
  };
  // A recursive bind without other options, so the source path decides the outcome.
  auto bind = [&h](const std::string& source) {
    auto r = h.Request("sbox-own", {"/bin/true"});
    auto* m = r.add_mounts();
    m->set_type("bind");
    m->set_target("/data");
    m->add_options("rbind");
    m->set_host_path(source);
    return r;
  };
  // Needs no harness argument and no separate status text: the rows share one code, and the status
  // is the record's text with the error kind added.
  struct Row {
    std::string name;
    std::function<v1::StartRequest()> request;
    std::string text;
  };
  // Does not exist yet. The comparison must still place it inside the filestore by the part of the
  // path that is there.
  const std::string inFilestore = h.dir.Sub("filestore") + "/.runc/sbox-other/upper";
  // Taken from the runtime's own function, so the test follows if the place of the folder changes.
  const std::string runscLogs = runtime::runsc::LogFolder(rootDir);
  // The pool's root in the memory hierarchy of a legacy or hybrid host, or in the one tree.
  const std::string cgroupPool = std::string(util::kCgroupMount) +
                                 (util::HostCgroupLayout().mode == util::Unified ? "" : "/memory") +
                                 "/sandbox";
  // The three relations are "is", "contains" and "lies inside". The root directory "/" is refused
  // because it contains rootDir. For a path ending in "..", the link is followed first:
  // "links/containers/.." is rootDir for the kernel, while plain text handling would make it
  // "links".
  const std::vector<Row> rows = {
      {"a LOCAL root of / holds them all", [&] { return local("/"); },
       owned("rootfs path", "/", "contains", "rootDir", rootDir)},
      {"a LOCAL root of rootDir", [&] { return local(rootDir + "/"); },
       owned("rootfs path", rootDir + "/", "is", "rootDir", rootDir)},
      {"the image root, configured through a link", [&] { return local(images.Sub("real")); },
       owned("rootfs path", images.Sub("real"), "is", "plugin.image.root", images.Sub("root"))},
      {"a mount of a folder inside filestore_dir, not there yet", [&] { return bind(inFilestore); },
       owned("mount 0 source", inFilestore, "lies inside", "plugin.runtime.filestore_dir",
             h.dir.Sub("filestore"))},
      {"a mount through a link to the bundles",
       [&] { return bind(links + "/containers/sbox-other"); },
       owned("mount 0 source", links + "/containers/sbox-other", "lies inside", "rootDir",
             rootDir)},
      {"a mount that climbs out of a link to the bundles, as the kernel does",
       [&] { return bind(links + "/containers/.."); },
       owned("mount 0 source", links + "/containers/..", "is", "rootDir", rootDir)},
      {"a mount that climbs into storeDir",
       [&] { return bind(h.HostFolder("data") + "/../../store"); },
       owned("mount 0 source", h.HostFolder("data") + "/../../store", "is", "storeDir",
             h.dir.Sub("store"))},
      {"stdout into storeDir",
       [&] {
         auto r = h.Request("sbox-own", {"/bin/true"});
         // The database is a file inside an owned folder, so an output path is judged by where it
         // lies and not by being a folder itself.
         r.set_stdout(h.dir.Sub("store") + "/metadata.db");
         return r;
       },
       owned("stdout path", h.dir.Sub("store") + "/metadata.db", "lies inside", "storeDir",
             h.dir.Sub("store"))},
      {"stderr into the run-time folder",
       [&] {
         auto r = h.Request("sbox-own", {"/bin/true"});
         r.set_stderr("/run/corvalod/corvalod.sock");
         return r;
       },
       owned("stderr path", "/run/corvalod/corvalod.sock", "lies inside", "the run-time folder",
             "/run/corvalod")},
      {"a restore from inside rootDir",
       [&] {
         auto r = h.Request("sbox-own", {"/bin/true"});
         r.mutable_checkpoint_info()->set_checkpoint_dir(checkpoint);
         return r;
       },
       owned("checkpoint_dir", checkpoint, "lies inside", "rootDir", rootDir)},
      {"a mount inside runsc's log folder", [&] { return bind(runscLogs + "/sbox-other"); },
       owned("mount 0 source", runscLogs + "/sbox-other", "lies inside", "the runsc log folder",
             runscLogs)},
      {"a mount of another sandbox's pooled cgroup", [&] { return bind(cgroupPool + "/sbox-other"); },
       owned("mount 0 source", cgroupPool + "/sbox-other", "lies inside",
             "the cgroup pool /sandbox", cgroupPool)},
      {"a relative LOCAL root", [&] { return local("rootfs"); },
       "rootfs path \"rootfs\" must be an absolute path"},
      {"a relative bind source, which runc takes from the bundle", [&] { return bind("../sbox-other"); },
       "mount 0 source \"../sbox-other\" must be an absolute path"},
  };
  std::vector<FailureCase> cases;
  for (const Row& row : rows) {
    // The request function is copied out of the row, and the case keeps it for both starts.
    cases.push_back({row.name, [request = row.request](Harness&) { return request(); },
                     grpc::StatusCode::INVALID_ARGUMENT, row.text + ": invalid argument", row.text});
  }
  RunFailureCases(h, cases);

  // Any other host path: a root and a mount beside the daemon's folders, one whose name only
  // begins like rootDir's, output files of the test's, and a tmpfs and a sysfs whose sources are
  // labels (the kernel makes those file systems anew; "/sys" holds the eBPF pin folder).
  auto r = h.Request("sbox-other", {"/bin/true"});
  auto* m = r.add_mounts();
  m->set_type("bind");
  m->set_target("/data");
  m->add_options("rbind");
  // Begins with the text of rootDir but is a folder beside it. A comparison that ignored the path
  // separator would refuse it.
  m->set_host_path(h.dir.Sub("root-sibling"));
  auto* t = r.add_mounts();
  t->set_type("tmpfs");
  t->set_target("/scratch");
  // For a tmpfs the source is a label and not a path, so the rule that a source must be absolute
  // does not apply.
  t->set_host_path("tmpfs");
  auto* sys = r.add_mounts();
  sys->set_type("sysfs");
  sys->set_target("/sys");
  sys->set_host_path("/sys");
  r.set_stdout(h.HostFolder("out") + "/stdout");
  auto started = h.client->Start(r);
  ASSERT_TRUE(started.ok()) << started.status.error_message();
}

// ------------------------------------------------------------------------------------------
// Success

TEST(StartTest, CompletesTheRequestAndHandsTheRuntimeItsConfiguration) {
  Harness h(HarnessOptions{.acl = true});
  h.Up();
  // The environment of the image holds a managed key and an entry without "=". Both have to be
  // dropped, and neither may fail the start as it would in a request.
  h.images->setImage("registry.test/app:1",
                     {"PATH=/usr/bin", "CUDA_VISIBLE_DEVICES=3", "BROKEN", "LANG=C"},
                     imageconfig::Process{});
  // The empty identifier and the empty runtime name are to be filled in by the service.
  v1::StartRequest req = h.ImageRequest("", {"/bin/sleep", "60"}, "");
  (*req.mutable_envs())["LANG"] = "en";
  (*req.mutable_labels())["team"] = "a";
  (*req.mutable_metric_labels())["m"] = "1";
  // The limit is given through the root filesystem alone, which avoids the conflict between the
  // two places and shows that either of them is enough.
  req.mutable_rootfs()->set_writable_layer_size_bytes(1048576);
  req.set_extra_config("{\"nativeWritableMounts\":[\"/data\"]}");
  req.add_ports("tcp:18082:80");
  (*req.mutable_resources())["CPU"] = 2000;
  (*req.mutable_resources())["Memory"] = 256;

  auto reply = h.client->Start(req);
  ASSERT_TRUE(reply.ok()) << reply.status.error_message();
  EXPECT_EQ(reply.response.code(), 0);
  EXPECT_EQ(reply.response.message(), "Succeed");
  const std::string id = reply.response.id();
  EXPECT_TRUE(id.starts_with("sbox-")) << id;
  EXPECT_EQ(reply.response.sandbox_ip(), "10.0.0.2");

  // An empty runtime means runsc; the stored metadata says so.
  auto cfg = h.runtimeOf("runsc")->StartConfigOf(id);
  ASSERT_TRUE(cfg.has_value());
  std::vector<std::string> env;
  for (const auto& kv : cfg->Envs) env.push_back(kv.key() + "=" + kv.value());
  // The image's variables come first and the request's after them. LANG is kept twice, with the
  // request's value last.
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/usr/bin", "LANG=C", "LANG=en"}));
  EXPECT_EQ(cfg->Cwd, "/");
  EXPECT_EQ(cfg->Stdout, "/dev/null");
  EXPECT_EQ(cfg->Stderr, "/dev/null");
  // Comes from the root filesystem's size field, since the request left its own limit unset.
  EXPECT_EQ(cfg->WritableLayerLimitBytes, 1048576u);
  // The text is passed on as it was sent, including the key that the service's own decoding
  // accepts without using here.
  EXPECT_EQ(cfg->ExtraConfig, "{\"nativeWritableMounts\":[\"/data\"]}");
  EXPECT_EQ(cfg->Rootfs, h.images->ociPath("registry.test/app:1"));
  EXPECT_EQ(cfg->Hostname, "vostrel");
  EXPECT_FALSE(cfg->CgroupPath.empty());
  // The leased resources travel as annotations beside the client's labels. This is why clients may
  // not use labels with that prefix.
  EXPECT_EQ(cfg->Annotations.at("sandbox.corvalod.io/resource-cgroup"), cfg->CgroupPath);
  EXPECT_EQ(cfg->Annotations.at("team"), "a");
  EXPECT_TRUE(cfg->Annotations.contains("sandbox.corvalod.io/resource-interface"));
  ASSERT_TRUE(cfg->Resources.has_value());
  // Memory is given in MiB: 256 << 20 is 268435456 bytes.
  EXPECT_EQ(cfg->Resources->memory_limit_in_bytes(), 256 << 20);
  // The generated files are bind-mounted after the request's mounts.
  ASSERT_FALSE(cfg->Mounts.empty());
  EXPECT_TRUE(std::filesystem::exists(h.BundleDir(id) + "/sandbox-files"));

  // Access control holds every non-runc sandbox, with or without a policy.
  EXPECT_EQ(h.acl->registered(), (std::set<std::string>{id}));
  // The rule leads from the host port to the address leased for this sandbox, which is the one
  // reported in the response.
  EXPECT_EQ(h.nat->installed(), (std::set<std::string>{"tcp:18082->10.0.0.2:80"}));

  auto record = serviceInternals::registry(*h.svc).Get(id);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Metadata->runtime_handler(), "runsc");
  EXPECT_EQ(record->Metadata->labels().at("team"), "a");
  EXPECT_EQ(record->Metadata->metric_labels().at("m"), "1");
  EXPECT_EQ(record->Metadata->stdout(), "/dev/null");

  // A second Start of the same identifier is refused by the reservation.
  req.set_sandbox_id(id);
  auto again = h.client->Start(req);
  EXPECT_EQ(again.status.error_code(), grpc::StatusCode::ALREADY_EXISTS)
      << again.status.error_message();
  // The refused start must not undo anything of the first one, whose identifier it shares.
  EXPECT_TRUE(serviceInternals::registry(*h.svc).Get(id).has_value());
}

// Two tenants name the same object as root filesystem: each key goes to the image service, and
// one it refuses fails that Start even while the object is mounted for the other.
TEST(StartTest, ObjectRootfsUsesTheRequestsOwnCredentials) {
  Harness h;
  h.Up();
  h.images->denyAccessKey("AK-WRONG");
  auto request = [&h](const std::string& id, const std::string& ak) {
    v1::StartRequest req = h.Request(id, {"/bin/sleep", "60"});
    // Clears the local root filesystem of the harness request, so no path is left beside the
    // object settings.
    req.mutable_rootfs()->Clear();
    req.mutable_rootfs()->set_type(v1::S3);
    auto* cfg = req.mutable_rootfs()->mutable_s3_config();
    cfg->set_endpoint("oss.test");
    cfg->set_bucket("bkt");
    cfg->set_object("images/root.img");
    cfg->set_access_key_id(ak);
    cfg->set_access_key_secret("secret-" + ak);
    return req;
  };
  auto first = h.client->Start(request("sbox-one", "AK-ONE"));
  ASSERT_TRUE(first.ok()) << first.status.error_message();
  auto second = h.client->Start(request("sbox-two", "AK-TWO"));
  ASSERT_TRUE(second.ok()) << second.status.error_message();
  // Two mounts for one object: the second start did not reuse the first mount without showing its
  // own key.
  EXPECT_EQ(h.images->count("MountOSS"), 2);
  auto cfg = h.runtimeOf("runsc")->StartConfigOf("sbox-two");
  ASSERT_TRUE(cfg.has_value());
  // The path depends on the object and not on the key, so both sandboxes use the same file.
  EXPECT_EQ(cfg->Rootfs, h.images->ossFilePath("oss.test", "bkt", "images/root.img"));

  auto refused = h.client->Start(request("sbox-wrong", "AK-WRONG"));
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.status.error_message().find("access denied to bkt/images/root.img"),
            std::string::npos)
      << refused.status.error_message();
  // The third call shows that the image service itself made the refusal.
  EXPECT_EQ(h.images->count("MountOSS"), 3);
  EXPECT_FALSE(serviceInternals::registry(*h.svc).Get("sbox-wrong").has_value());
  // The undo of the refused start must leave alone the mount that the other two sandboxes still
  // use.
  EXPECT_TRUE(h.images->mountedOSS("oss.test", "bkt", "images/root.img"));
}

// ------------------------------------------------------------------------------------------
// The undo: its order for failures at each stage, recorded by the fakes.

TEST(StartRollbackTest, UndoesTheCompletedStepsInTheirFixedOrder) {
  struct Case {
    std::string stage;
    std::function<void(Harness&)> inject;
    std::vector<std::string> undo;  // the log after the injected failure
  };
  const std::string id = "sbox-undo";
  // Steps not reached are missing from the lists: a failed mount comes before the GPU is taken, so
  // there is no xpu.Release, and a failed launch has no runtime.Delete. A failed registration is
  // still removed, and its endpoint is discarded instead of released, since its rules may be
  // incomplete.
  const std::vector<Case> cases = {
      {"filesystem preparation",
       [](Harness& h) { h.images->failOn("MountOCI", errord::Error::New("registry down")); },
       {"iface.Deactivate", "cgroup.Recycle", "iface.Release"}},
      {"access-control registration",
       [](Harness& h) { h.acl->failOn("Register", errord::Error::New("nft busy")); },
       {"acl.Register " + id, "iface.Deactivate", "acl.Remove " + id, "iface.Discard",
        "image.UmountOCI", "cgroup.Recycle", "xpu.Release " + id}},
      {"runtime launch",
       [](Harness& h) { h.runtimeOf("runsc")->SetStartError(errord::Error::New("spawn failed")); },
       {"acl.Register " + id, "iface.Deactivate", "acl.Remove " + id, "image.UmountOCI",
        "cgroup.Recycle", "iface.Release", "xpu.Release " + id}},
      {"port forwarding",
       [](Harness& h) { h.nat->failOn("SetupDNATRule", errord::Error::New("iptables gone")); },
       {"acl.Register " + id, "runtime.Delete " + id, "iface.Deactivate", "acl.Remove " + id,
        "image.UmountOCI", "cgroup.Recycle", "iface.Release", "xpu.Release " + id}},
      {"metadata",
       [id](Harness& h) {
         h.runtimeOf("runsc")->SetStartHook([&h](const runtime::StartConfig& c) {
           std::filesystem::create_directories(h.BundleDir(c.ID) + "/meta.pb/x");
         });
       },
       {"acl.Register " + id, "runtime.Delete " + id, "nat.CleanupDNATRule", "iface.Deactivate",
        "acl.Remove " + id, "image.UmountOCI", "cgroup.Recycle", "iface.Release",
        "xpu.Release " + id}},
      // When the runtime cannot delete the sandbox, it may still run on its endpoint: the
      // endpoint is discarded instead of going back to the pool.
      {"metadata, and the runtime refuses the deletion",
       [id](Harness& h) {
         auto rt = h.runtimeOf("runsc");
         // The sandbox stays in the fake runtime after this, so the start below has to be cleared
         // by hand before the same identifier can be tried again.
         rt->SetDeleteError(errord::Error::New("runtime wedged"));
         rt->SetStartHook([&h](const runtime::StartConfig& c) {
           std::filesystem::create_directories(h.BundleDir(c.ID) + "/meta.pb/x");
         });
       },
       {"acl.Register " + id, "runtime.Delete " + id, "nat.CleanupDNATRule", "iface.Deactivate",
        "acl.Remove " + id, "iface.Discard", "image.UmountOCI", "cgroup.Recycle",
        "xpu.Release " + id}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    // A new harness for each case keeps leases, faults and log entries of one stage out of the
    // next.
    Harness h(HarnessOptions{.acl = true});
    h.Up();
    c.inject(h);
    logging::Capture capture;
    v1::StartRequest req = h.ImageRequest(id, {"/bin/sleep", "60"});
    // With a GPU, a port and an image the request takes one of each kind of resource, so a
    // forgotten step shows as a gap in the log.
    req.add_xpu_allocations()->set_type("gpu");
    req.add_ports("tcp:18083:80");
    // Dropped here so that the list holds just what this start does.
    h.log->Clear();
    auto reply = h.client->Start(req);
    ASSERT_FALSE(reply.ok());
    // Compared as a whole, order included. Deletion by the runtime comes before the endpoint and
    // the image are taken away, because the sandbox may still be using them.
    EXPECT_EQ(h.log->Lines(), c.undo);

    // The identifier is free again, the bundle and the pools hold nothing, no rule is left.
    EXPECT_FALSE(std::filesystem::exists(h.BundleDir(id) + "/sandbox-files"));
    EXPECT_TRUE(h.cgroup->leased().empty());
    EXPECT_TRUE(h.iface->leased().empty());
    EXPECT_TRUE(h.nat->installed().empty());
    EXPECT_TRUE(h.acl->registered().empty());
    EXPECT_FALSE(h.images->mountedOCI("registry.test/app:1"));
    EXPECT_FALSE(serviceInternals::registry(*h.svc).Get(id).has_value());
    // The bundle directory is kept when the runtime could not delete the sandbox, although the
    // generated files in it are gone.
    if (c.stage != "metadata, and the runtime refuses the deletion") {
      EXPECT_FALSE(std::filesystem::exists(h.BundleDir(id)));
    } else {
      bool warned = false;
      // The client is told why the start failed and not that the undo did, so the log is where the
      // second failure can be found.
      for (const auto& line : capture.Lines()) {
        if (line.find("rollback runtime for sandbox sbox-undo: runtime wedged") !=
            std::string::npos) {
          warned = true;
        }
      }
      EXPECT_TRUE(warned);
    }

    // The undo gave everything back, so the same request succeeds now.
    h.images->failOn("MountOCI", {});
    // The faults of the other stages are cleared too. Resetting one that was not set does nothing.
    h.acl->failOn("Register", {});
    h.nat->failOn("SetupDNATRule", {});
    auto rt = h.runtimeOf("runsc");
    rt->SetStartError({});
    rt->SetDeleteError({});
    rt->SetStartHook(nullptr);
    if (c.stage == "metadata, and the runtime refuses the deletion") {
      // Removes first the sandbox and then its bundle directory, so that the retry finds the
      // identifier free in both places.
      ASSERT_FALSE(rt->Delete(util::Background(), id));  // the sandbox the undo left behind
      std::filesystem::remove_all(h.BundleDir(id));
    }
    // The retry uses the same identifier and host port, so it would fail if either were still
    // taken.
    auto retry = h.client->Start(req);
    EXPECT_TRUE(retry.ok()) << retry.status.error_message();
  }
}

TEST(StartRollbackTest, RuntimeDeletionOutlivesTheCaller) {
  Harness h;
  h.Up();
  auto rt = h.runtimeOf("runsc");
  // The caller has gone by the time the undo runs: the deletion still happens.
  auto [ctx, cancel] = util::WithCancel(util::Background());
  // Cancelling from inside the launch means that the sandbox exists and the caller is gone when
  // the metadata fails. An undo that used the caller's context would be cancelled before it began.
  rt->SetStartHook([&h, cancel = cancel](const runtime::StartConfig& c) {
    std::filesystem::create_directories(h.BundleDir(c.ID) + "/meta.pb/x");
    cancel();
  });
  v1::StartRequest req = h.Request("sbox-gone", {"/bin/sleep", "60"});
  // Called directly, so that the test holds the context and can cancel it at an exact point.
  startOutcome out = startSandbox(serviceInternals::start(*h.svc), ctx, &req);
  EXPECT_TRUE(out.err);
  // Exactly one deletion: it is neither skipped for the cancelled context nor tried again.
  EXPECT_EQ(rt->DeleteCalls("sbox-gone"), 1);
  EXPECT_FALSE(rt->Has("sbox-gone"));
  EXPECT_FALSE(std::filesystem::exists(h.BundleDir("sbox-gone")));
}

}  // namespace
}  // namespace corvalod::server
