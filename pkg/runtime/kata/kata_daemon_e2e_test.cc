// Kata sandboxes through the daemon process: Debian's runc shim behind the wrapper of
// test/fakes/kata in its relay mode (which checks the Create as a Kata shim does, records it and
// relays it without the runtime options the runc shim cannot decode), the fake sandbox logger, the cgroup pool and the interface pool with its TAP
// endpoints. The daemon runs in the isolation helper's network and mount namespaces, its cgroups
// under a root of the test's own that the test removes.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test/support/client/api_client.h"
#include "test/support/daemon.h"
#include "test/support/files.h"
#include "test/support/fixtures.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<int> ProcessesMentioning(const std::string& needle) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = testsupport::ReadText("/proc/" + pid + "/cmdline");
    for (auto& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    if (cmdline.find(needle) != std::string::npos) out.push_back(std::stoi(pid));
  }
  return out;
}

// The parent of `pid` from its stat line (whose command name may hold spaces and parentheses),
// or -1 when it has ended.
int ParentOf(int pid) {
  const std::string stat = testsupport::ReadText("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  int ppid = -1;
  fields >> state >> ppid;
  return ppid;
}

// Kills every process whose working directory lies under `dir` (the shims and tasks of a test
// that failed half-way; a shim works in its bundle).
void killProcessesUnder(const std::string& dir) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const std::string cwd = fs::read_symlink(e.path() / "cwd", ec).string();
    if (!ec && cwd.rfind(dir + "/", 0) == 0) ::kill(std::stoi(pid), SIGKILL);
  }
}

TEST(KataDaemonE2ETest, StartWaitListDelete) {
  CORVALOD_REQUIRE_ROOT();
  if (!fs::exists("/usr/bin/containerd-shim-runc-v2")) GTEST_SKIP() << "no containerd-shim-runc-v2";
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    std::random_device rd;
    const std::string cgroupRoot = "/corvalod-kata-e2e-" + std::to_string(rd() % 1000000);
    struct Guard {
      std::string root, dir;
      ~Guard() {
        killProcessesUnder(dir);
        testsupport::RemoveCgroupTree(root);
      }
    } guard{cgroupRoot, dir.path()};
    std::string why;
    ASSERT_TRUE(testsupport::MakeBusyboxRootfs(dir.Sub("busybox"), &why)) << why;
    // Kata finds the DAN files where its configuration says.
    std::ofstream(dir.Sub("configuration.toml")) << "[runtime]\ndan_conf = \"" << dir.Sub("dans") << "\"\n";
    fs::create_directories(dir.Sub("record"));
    testsupport::DaemonProcess daemon(
        dir, CORVALOD_BINARY,
        "[plugin.network]\nip_range = \"10.215.0.1/22\"\n"
        "[plugin.runtime.runtime_binary]\nkata = \"" FAKE_KATA_SHIM_PATH "\"\n"
        "[plugin.runtime.kata]\nconfig_path = \"" + dir.Sub("configuration.toml") +
        "\"\nkvm_device = \"/dev/null\"\ndan_config_dir = \"" + dir.Sub("dans") +
        "\"\nlogger_binary = \"" FAKE_SANDBOX_LOGGER_PATH "\"\n"
        "[plugin.resource]\nmax_instance_num = 4\ncgroup_root_name = \"" + cgroupRoot +
        "\"\ncgroup_cache_size = 2\ninterface_cache_size = 1\n");
    daemon.SetEnv("CORVALOD_FAKE_KATA_SHIM_PROXY", "1");
    daemon.SetEnv("CORVALOD_FAKE_KATA_SHIM_RECORD", dir.Sub("record"));
    daemon.Start({"-log-level", "debug"});
    auto dialed = testsupport::ApiClient::Dial(daemon.Socket(), 20s);
    ASSERT_TRUE(dialed.has_value()) << dialed.error().Message() << daemon.Diagnostics();
    auto& client = **dialed;

    const std::string id = "sbox-kata";
    v1::StartRequest req;
    req.set_sandbox_id(id);
    req.set_runtime("kata");
    req.mutable_rootfs()->set_type(v1::LOCAL);
    req.mutable_rootfs()->set_path(dir.Sub("busybox"));
    req.add_command("/bin/sh");
    req.add_command("-c");
    // A mark of this test's own, to find the task among every process of the host.
    const std::string mark = "kata-e2e-task-" + std::to_string(rd());
    req.add_command("trap 'exit 3' TERM; echo hi; while :; do sleep 0.1; done # " + mark);
    req.set_cwd("/");
    (*req.mutable_resources())["CPU"] = 500;
    (*req.mutable_resources())["Memory"] = 128;
    req.set_stdout(dir.Sub("out"));
    req.set_stderr(dir.Sub("err"));
    testsupport::Reply<v1::StartResponse> started;
    for (int i = 0; i < 400; ++i) {
      started = client.Start(req);
      if (started.status.error_code() != grpc::StatusCode::UNAVAILABLE) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
    EXPECT_EQ(started.response.sandbox_ip().rfind("10.215.", 0), 0u);
    const std::string bundle = dir.Sub("state/root/containers/" + id);
    EXPECT_TRUE(fs::exists(dir.Sub("dans/" + id + ".json")));
    EXPECT_TRUE(fs::exists(bundle + "/kata-network.json"));

    // What the shim was given at Create, as the stand-in decoded it: the runtime options naming
    // the configuration, the DAN file of the pooled TAP, the sizing annotations (half a CPU, 128
    // MiB) and a specification without the network namespace or the host-side limits.
    auto created = nlohmann::json::parse(testsupport::ReadText(dir.Sub("record/" + id + ".create.json")));
    EXPECT_EQ(created["refused"], "") << created.dump(2);
    EXPECT_EQ(created["create"]["id"], id);
    EXPECT_EQ(created["create"]["bundle"], bundle);
    EXPECT_EQ(created["create"]["terminal"], false);
    EXPECT_EQ(created["options"]["config_path"], dir.Sub("configuration.toml"));
    EXPECT_EQ(created["annotations"], (nlohmann::json{{"io.katacontainers.config.hypervisor.default_memory", "128"},
                                                      {"io.katacontainers.config.hypervisor.default_vcpus", "1"}}));
    EXPECT_EQ(created["spec"], (nlohmann::json{{"cpu_quota", false}, {"memory_limit", false},
                                               {"network_namespace", false}}));
    const auto& dan = created["dan"]["devices"][0];
    EXPECT_EQ(dan["name"], "eth0");
    EXPECT_EQ(dan["device"]["type"], "host-tap");
    EXPECT_EQ(dan["network_info"]["interface"]["ip_addresses"][0], started.response.sandbox_ip() + "/22");
    EXPECT_EQ(dan["network_info"]["routes"][0]["gateway"], "10.215.0.1");
    std::vector<std::string> methods;
    std::istringstream calls(testsupport::ReadText(dir.Sub("record/" + id + ".calls")));
    for (std::string line; std::getline(calls, line);) methods.push_back(nlohmann::json::parse(line)["method"]);
    ASSERT_GE(methods.size(), 2u);
    EXPECT_EQ(methods[0], "Create");
    EXPECT_EQ(methods[1], "Start");

    auto listed = client.List({});
    ASSERT_TRUE(listed.ok()) << listed.status.error_message();
    ASSERT_EQ(listed.response.sandboxes_size(), 1);
    EXPECT_EQ(listed.response.sandboxes(0).runtime(), "kata");
    for (int i = 0; i < 300 && testsupport::ReadText(dir.Sub("out")).empty(); i++) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(testsupport::ReadText(dir.Sub("out")), "hi\n");

    // The task's shell, found from the host by its command line. A child it has forked for
    // `sleep` and not yet exec'd is a shell with the same command line, whose parent is the task.
    std::vector<int> task;
    for (int i = 0; i < 300 && task.empty(); i++) {
      std::vector<int> shells;
      for (int pid : ProcessesMentioning(mark)) {
        if (testsupport::ReadText("/proc/" + std::to_string(pid) + "/comm") == "sh\n") {
          shells.push_back(pid);
        }
      }
      for (int pid : shells) {
        if (std::find(shells.begin(), shells.end(), ParentOf(pid)) == shells.end()) task.push_back(pid);
      }
      if (task.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(task.size(), 1u) << daemon.Diagnostics();
    ASSERT_EQ(::kill(task[0], SIGTERM), 0);
    v1::WaitRequest wait;
    wait.set_id(id);
    auto waited = client.Wait(wait, {.timeout = 30s});
    ASSERT_TRUE(waited.ok()) << waited.status.error_message() << daemon.Diagnostics();
    EXPECT_EQ(waited.response.exit_code(), 3);

    v1::DeleteRequest del;
    del.set_id(id);
    auto deleted = client.Delete(del);
    ASSERT_TRUE(deleted.ok()) << deleted.status.error_message() << daemon.Diagnostics();
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Diagnostics();

    EXPECT_EQ(ProcessesMentioning("-bundle " + bundle), std::vector<int>{});
    EXPECT_EQ(ProcessesMentioning(mark), std::vector<int>{});
    EXPECT_FALSE(fs::exists(dir.Sub("dans/" + id + ".json")));
    EXPECT_FALSE(fs::exists(bundle + "/kata-network.json"));
    EXPECT_EQ(testsupport::ReadText("/proc/self/mountinfo").find(dir.Sub("state/root/containers")),
              std::string::npos);
    std::error_code ec;
    EXPECT_TRUE(!fs::exists("/run/containerd/s", ec) || fs::is_empty("/run/containerd/s", ec));
  });
}

}  // namespace
}  // namespace corvalod
