// runc sandbox latency through the daemon, side by side with bare runc on the same bundle.
//
//   runc_bench [iterations]        (as root; default 30)
//
// In an isolated network and mount namespace (its cgroups under a root of its own), it starts the
// daemon with runc, the cgroup pool and the interface pool, warms the pools, then measures
//   (a) Start (returns once the sandbox's process runs), Wait and Delete through the API, and
//   (b) runc create + runc start + runc delete of the same busybox root filesystem, waiting for
//       the container to stop before the delete,
// and prints the medians, the 99th percentiles and the ratio a/b, and then 20 concurrent Starts.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/util/process.h"
#include "pkg/errord/grpc.h"
#include "pkg/runtime/bundle_loader.h"
#include "test/support/client/api_client.h"
#include "test/support/command.h"
#include "test/support/daemon.h"
#include "test/support/fixtures.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::RunCommand;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Summary {
  double median = 0, p99 = 0;
};
Summary Summarize(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
  };
  return {at(0.5), at(0.99)};
}
void Print(const char* what, const std::vector<double>& v) {
  const auto s = Summarize(v);
  std::printf("  %-34s median %8.2f ms   p99 %8.2f ms   (n=%zu)\n", what, s.median, s.p99, v.size());
}

bool Ok(const grpc::Status& s, const char* what) {
  if (s.ok()) return true;
  std::fprintf(stderr, "%s: %s\n", what, s.error_message().c_str());
  return false;
}

int Bench(int iterations) {
  testsupport::TempDir dir;
  std::random_device rd;
  const std::string cgroupRoot = "/corvalod-runc-bench-" + std::to_string(rd() % 1000000);
  struct Guard {
    std::string root;
    ~Guard() { testsupport::RemoveCgroupTree(root); }
  } guard{cgroupRoot};

  const std::string rootfs = dir.Sub("busybox");
  fs::create_directories(rootfs + "/bin");
  for (const char* d : {"proc", "sys", "dev", "tmp", "etc"}) fs::create_directories(rootfs + "/" + d);
  fs::copy_file("/bin/busybox", rootfs + "/bin/busybox");
  for (const char* a : {"sh", "true", "sleep"}) fs::create_symlink("busybox", rootfs + "/bin/" + a);

  testsupport::DaemonProcess daemon(
      dir, CORVALOD_BINARY,
      "[plugin.network]\nip_range = \"10.213.0.1/22\"\n"
      "[plugin.runtime]\nfilestore_dir = \"" + dir.Sub("state/filestore") + "\"\n"
      "[plugin.runtime.runtime_binary]\nrunc = \"/usr/sbin/runc\"\n"
      "[plugin.runtime.runc]\nshim_binary = \"" RUNC_SHIM_PATH "\"\n"
      "state_root = \"" + dir.Sub("state/runc") + "\"\n"
      "[plugin.resource]\nmax_instance_num = 64\ncgroup_root_name = \"" + cgroupRoot +
      "\"\ncgroup_cache_size = 24\ninterface_cache_size = 8\n");
  daemon.Start();
  auto dialed = testsupport::ApiClient::Dial(daemon.Socket(), 20s);
  if (!dialed) {
    std::fprintf(stderr, "dial: %s%s\n", dialed.error().Message().c_str(),
                 daemon.Diagnostics().c_str());
    return 1;
  }
  auto& client = **dialed;

  auto request = [&](const std::string& id, const std::string& script) {
    v1::StartRequest req;
    req.set_sandbox_id(id);
    req.set_runtime("runc");
    req.mutable_rootfs()->set_type(v1::LOCAL);
    req.mutable_rootfs()->set_path(rootfs);
    req.add_command("/bin/sh");
    req.add_command("-c");
    req.add_command(script);
    req.set_cwd("/");
    return req;
  };
  auto start = [&](const v1::StartRequest& req) {
    testsupport::Reply<v1::StartResponse> r;
    for (int i = 0; i < 200; ++i) {
      r = client.Start(req);
      if (r.status.error_code() != grpc::StatusCode::UNAVAILABLE) break;
      std::this_thread::sleep_for(50ms);
    }
    return r;
  };
  auto cycle = [&](const std::string& id, double* startMs, double* totalMs) {
    const auto t0 = Clock::now();
    auto s = start(request(id, "true"));
    const auto t1 = Clock::now();
    if (!Ok(s.status, "Start")) return false;
    v1::WaitRequest w;
    w.set_id(id);
    if (!Ok(client.Wait(w, {.timeout = 30s}).status, "Wait")) return false;
    v1::DeleteRequest d;
    d.set_id(id);
    if (!Ok(client.Delete(d).status, "Delete")) return false;
    *startMs = Ms(t1 - t0);
    *totalMs = Ms(Clock::now() - t0);
    return true;
  };

  // Warm the pools and the page cache.
  for (int i = 0; i < 3; ++i) {
    double a, b;
    if (!cycle("sbox-warm-" + std::to_string(i), &a, &b)) return 1;
  }

  // The bare runc bundle: the daemon's own base specification on the same root filesystem.
  const std::string bundle = dir.Sub("bare");
  fs::create_directories(bundle);
  runtime::Spec spec = runtime::DefaultBaseSpec();
  spec.root = runtime::Root{.path = rootfs, .readonly = true};
  spec.process->args = {"/bin/sh", "-c", "true"};
  spec.process->cwd = "/";
  spec.linux->cgroupsPath = cgroupRoot + "/bare";
  std::ofstream(bundle + "/config.json") << runtime::MarshalSpec(spec);
  const std::string state = dir.Sub("bare-state");
  auto runc = [&](std::vector<std::string> args) {
    util::Command c{.args = {"/usr/sbin/runc", "--root", state}};
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.stdout_to = util::Output::Null();  // the container inherits it: never a pipe
    c.stderr_to = util::Output::File(dir.Sub("bare.err"), true);
    return util::Run(util::Background(), c).err;
  };
  auto bare = [&](const std::string& id, double* totalMs) {
    const auto t0 = Clock::now();
    if (auto e = runc({"create", "--bundle", bundle, id})) return false;
    if (auto e = runc({"start", id})) return false;
    for (;;) {
      util::Command c{.args = {"/usr/sbin/runc", "--root", state, "state", id}};
      auto r = util::Run(util::Background(), c);
      if (r.err || r.stdout_data.find("\"stopped\"") != std::string::npos) break;
      std::this_thread::sleep_for(1ms);
    }
    if (auto e = runc({"delete", "--force", id})) return false;
    *totalMs = Ms(Clock::now() - t0);
    return true;
  };

  std::vector<double> apiStart, apiTotal, bareTotal;
  for (int i = 0; i < iterations; ++i) {
    double s, t, b;
    if (!cycle("sbox-bench-" + std::to_string(i), &s, &t)) return 1;
    apiStart.push_back(s);
    apiTotal.push_back(t);
    if (!bare("bare-" + std::to_string(i), &b)) {
      std::fprintf(stderr, "bare runc failed; see %s\n", dir.Sub("bare.err").c_str());
      return 1;
    }
    bareTotal.push_back(b);
  }
  std::printf("runc sandbox latency, %d iterations, warm pools\n", iterations);
  Print("(a) API Start until running", apiStart);
  Print("(a) API Start + Wait + Delete", apiTotal);
  Print("(b) runc create + start + delete", bareTotal);
  std::printf("  ratio a/b (medians)                %8.2f\n",
              Summarize(apiTotal).median / Summarize(bareTotal).median);

  // 20 concurrent Starts of sandboxes that stay up until deleted.
  constexpr int kConcurrent = 20;
  std::vector<double> each(kConcurrent, -1);
  const auto c0 = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kConcurrent; ++i) {
      threads.emplace_back([&, i] {
        const auto t0 = Clock::now();
        auto s = start(request("sbox-par-" + std::to_string(i), "sleep 600"));
        if (Ok(s.status, "concurrent Start")) each[i] = Ms(Clock::now() - t0);
      });
    }
  }
  const double wall = Ms(Clock::now() - c0);
  const auto failed = std::count(each.begin(), each.end(), -1.0);
  std::erase(each, -1.0);
  std::printf("%d concurrent Starts: wall %.2f ms, %ld failed\n", kConcurrent, wall, failed);
  Print("per Start", each);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kConcurrent; ++i) {
      threads.emplace_back([&, i] {
        v1::DeleteRequest d;
        d.set_id("sbox-par-" + std::to_string(i));
        (void)client.Delete(d);
      });
    }
  }
  dialed->reset();
  (void)daemon.Stop();
  return failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace corvalod

int main(int argc, char** argv) {
  if (!corvalod::testsupport::IsRoot()) {
    std::fprintf(stderr, "runc_bench needs root\n");
    return 2;
  }
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  auto status = corvalod::testsupport::RunIsolatedStatus([&] {
    std::fflush(stdout);
    const int rc = corvalod::Bench(iterations);
    std::fflush(stdout);
    if (rc != 0) _exit(rc);
  });
  if (!status.ok()) {
    std::fprintf(stderr, "benchmark failed: %s\n", status.Describe().c_str());
    return 1;
  }
  return 0;
}
