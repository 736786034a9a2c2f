// runc sandbox latency through the daemon, side by side with bare runc on the same bundle.
//
//   runc_bench [iterations]        (as root; default 30)
//   RUNC_BENCH_STRACE=1 runc_bench  also counts the daemon's fsync-class calls in one Start and
//                                   one Delete (strace attached to the daemon for that call)
//   RUNC_BENCH_SECCOMP=0 runc_bench  the daemon (through a basic_spec) and bare runc both on the
//                                   base specification without its seccomp filter
//   RUNC_BENCH_BURST=1 runc_bench    only 100 concurrent Starts against 100 concurrent bare
//                                   create + start (with RUNC_BENCH_START_CONCURRENCY=N, the
//                                   daemon's start_concurrency; with
//                                   RUNC_BENCH_BARE_SHARED_CGROUP=1 the bare containers share one
//                                   cgroup; with RUNC_BENCH_LOG=FILE the daemon's log is kept)
//   RUNC_BENCH_DAEMON=FILE RUNC_BENCH_SHIM=FILE runc_bench   the daemon and shim of another build
//
// In an isolated network and mount namespace (its cgroups under a root of its own), it starts the
// daemon with runc, the cgroup pool and the interface pool, warms the pools, then measures, each
// next to bare runc on the same busybox root filesystem and the daemon's base specification:
//   - the whole life (Start, Wait, Delete of `true`) against runc create + start + delete (the
//     container's process waited for with a pidfd) and against one `runc run`;
//   - Start alone (returns once the sandbox's process runs) against create + start;
//   - Delete of an exited sandbox against `runc delete` of a stopped container;
//   - Delete of a running process that ends on TERM against runc kill TERM + delete;
//   - 20 and 100 concurrent Starts then Deletes (p50, p99, throughput, failures, containers left)
//     against as many concurrent create + start;
//   - the daemon's RSS idle and with 100 running sandboxes, its CPU over 30 s with them idle;
//   - after the daemon is killed (SIGKILL) over 10 running sandboxes and started again, the time
//     until a Start succeeds and until its health answers SERVING.
// The daemon and the bare arms alternate within every iteration (their order rotating), and each
// figure gives the ratio of the medians and the median of the per-iteration ratios. Last, bare
// `runc run` of the base specification with its seccomp filter against the same without it, for
// `true` and for a process that makes 400,000 read and write calls: what the filter costs; and
// `runc run` of `true` with the mounts a container expects (/dev/shm, /dev/mqueue, the cgroup
// view and its namespace) against the same without them: what they cost at start.
#include <signal.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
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

// A daemon figure next to the bare runc figure of the same run, the ratio of their medians (and
// p99s), and, when both were measured in the same iterations, the median of the per-iteration
// ratios.
void Compare(const char* what, const std::vector<double>& daemon, const std::vector<double>& bare,
             bool paired = false) {
  const auto a = Summarize(daemon), b = Summarize(bare);
  std::printf("  %-38s daemon %8.2f ms (p99 %8.2f)   bare %8.2f ms (p99 %8.2f)   ratio %5.2f (p99 %5.2f)",
              what, a.median, a.p99, b.median, b.p99, b.median > 0 ? a.median / b.median : 0,
              b.p99 > 0 ? a.p99 / b.p99 : 0);
  if (paired && daemon.size() == bare.size() && !daemon.empty()) {
    std::vector<double> ratios;
    for (size_t i = 0; i < daemon.size(); ++i) ratios.push_back(daemon[i] / bare[i]);
    const auto r = Summarize(ratios);
    std::printf("   per-iteration ratio median %5.2f", r.median);
  }
  std::printf("\n");
}

// A pidfd of the process whose id runc wrote to `pidFile`: readable once the process has ended.
util::UniqueFd OpenPidfd(const std::string& pidFile) {
  std::ifstream in(pidFile);
  pid_t pid = 0;
  in >> pid;
  auto fd = util::OpenPidfd(pid);
  return fd ? std::move(*fd) : util::UniqueFd();
}

bool WaitPidfd(const util::UniqueFd& fd, Clock::duration limit) {
  pollfd p{fd.Get(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())) == 1;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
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
  for (const char* a : {"sh", "true", "sleep", "dd"}) fs::create_symlink("busybox", rootfs + "/bin/" + a);

  // The base specification of both sides: the built-in one, or without its filter.
  const char* seccompKnob = std::getenv("RUNC_BENCH_SECCOMP");
  const bool withFilter = !(seccompKnob && std::string(seccompKnob) == "0");
  runtime::Spec base = runtime::DefaultBaseSpec();
  std::string basicSpec;
  if (!withFilter) {
    base.linux->seccomp.reset();
    std::ofstream(dir.Sub("base-without-filter.json")) << runtime::MarshalSpec(base);
    basicSpec = "[plugin.runtime.basic_spec]\nrunc = \"" + dir.Sub("base-without-filter.json") + "\"\n";
  }
  std::printf("base specification %s its seccomp filter\n", withFilter ? "with" : "without");
  const char* sharedKnob = std::getenv("RUNC_BENCH_BARE_SHARED_CGROUP");
  const bool bareSharedCgroup = sharedKnob && std::string(sharedKnob) == "1";
  const char* burstKnob = std::getenv("RUNC_BENCH_BURST");
  const bool burstOnly = burstKnob && std::string(burstKnob) == "1";
  // RUNC_BENCH_START_CONCURRENCY=N: the daemon's start_concurrency (default: from its processors).
  std::string startConcurrency;
  if (const char* n = std::getenv("RUNC_BENCH_START_CONCURRENCY"); n && *n) {
    startConcurrency = std::string("start_concurrency = ") + n + "\n";
  }

  // RUNC_BENCH_DAEMON and RUNC_BENCH_SHIM: the daemon and shim of another build (copies kept
  // aside), so that two builds can be measured in alternation by the same bench.
  const auto binary = [](const char* knob, const char* built) {
    const char* other = std::getenv(knob);
    return std::string(other && *other ? other : built);
  };
  const std::string daemonBinary = binary("RUNC_BENCH_DAEMON", CORVALOD_BINARY);
  const std::string shimBinary = binary("RUNC_BENCH_SHIM", RUNC_SHIM_PATH);
  std::printf("daemon %s, shim %s\n", daemonBinary.c_str(), shimBinary.c_str());
  testsupport::DaemonProcess daemon(
      dir, daemonBinary,
      "[plugin.network]\nip_range = \"10.213.0.1/22\"\n"
      "[plugin.runtime]\nfilestore_dir = \"" + dir.Sub("state/filestore") + "\"\n" + basicSpec +
      "[plugin.runtime.runtime_binary]\nrunc = \"/usr/sbin/runc\"\n"
      "[plugin.runtime.runc]\nshim_binary = \"" + shimBinary + "\"\n"
      "state_root = \"" + dir.Sub("state/runc") + "\"\n"
      "[plugin.resource]\nmax_instance_num = 128\ncgroup_root_name = \"" + cgroupRoot +
      "\"\ncgroup_cache_size = 24\ninterface_cache_size = 8\n" + startConcurrency);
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
  auto cycle = [&](const std::string& id, double* startMs, double* totalMs, double* deleteMs) {
    const auto t0 = Clock::now();
    auto s = start(request(id, "true"));
    const auto t1 = Clock::now();
    if (!Ok(s.status, "Start")) return false;
    v1::WaitRequest w;
    w.set_id(id);
    if (!Ok(client.Wait(w, {.timeout = 30s}).status, "Wait")) return false;
    v1::DeleteRequest d;
    d.set_id(id);
    const auto t2 = Clock::now();
    if (!Ok(client.Delete(d).status, "Delete")) return false;
    const auto t3 = Clock::now();
    *startMs = Ms(t1 - t0);
    *totalMs = Ms(t3 - t0);
    *deleteMs = Ms(t3 - t2);
    return true;
  };

  // Warm the pools and the page cache.
  for (int i = 0; i < 3; ++i) {
    double a, b, c;
    if (!cycle("sbox-warm-" + std::to_string(i), &a, &b, &c)) return 1;
  }

  // The bare runc bundle: the daemon's own base specification on the same root filesystem.
  const std::string bundle = dir.Sub("bare");
  fs::create_directories(bundle);
  runtime::Spec spec = base;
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
  // The bare side waits for the container's process with a pidfd opened between create and
  // start (no `runc state` calls in the measured time).
  const std::string pidFile = dir.Sub("bare.pid");
  auto bare = [&](const std::string& id, double* totalMs, double* createStartMs, double* deleteMs) {
    const auto t0 = Clock::now();
    if (auto e = runc({"create", "--bundle", bundle, "--pid-file", pidFile, id})) return false;
    util::UniqueFd process = OpenPidfd(pidFile);
    if (!process) return false;
    if (auto e = runc({"start", id})) return false;
    const auto t1 = Clock::now();
    if (!WaitPidfd(process, 30s)) return false;
    const auto t2 = Clock::now();
    if (auto e = runc({"delete", id})) return false;
    const auto t3 = Clock::now();
    *totalMs = Ms(t3 - t0);
    *createStartMs = Ms(t1 - t0);
    *deleteMs = Ms(t3 - t2);
    return true;
  };
  // One `runc run`: create, start, wait and delete in one program.
  auto bareRun = [&](const std::string& id, double* totalMs) {
    const auto t0 = Clock::now();
    if (auto e = runc({"run", "--bundle", bundle, id})) return false;
    *totalMs = Ms(Clock::now() - t0);
    return true;
  };

  // A process that handles TERM and ends at once.
  const std::string termScript = "trap 'exit 0' TERM; sleep 600 & wait";

  // The daemon's fsync-class calls during one Start and one Delete (RUNC_BENCH_STRACE=1): strace
  // attached to the daemon (every thread) for the duration of the call only.
  if (const char* st = std::getenv("RUNC_BENCH_STRACE"); st && std::string(st) == "1") {
    auto traced = [&](const std::string& what, const std::function<bool()>& call) {
      const std::string out = dir.Sub("strace-" + what + ".txt");
      const pid_t tracer = fork();
      if (tracer == 0) {
        const std::string pid = std::to_string(daemon.Pid());
        execlp("strace", "strace", "-f", "-qq", "-y", "-e", "trace=fsync,fdatasync,msync,sync_file_range",
               "-p", pid.c_str(), "-o", out.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      std::this_thread::sleep_for(1500ms);  // let strace seize every thread
      const bool ok = call();
      std::this_thread::sleep_for(300ms);
      kill(tracer, SIGINT);
      waitpid(tracer, nullptr, 0);
      std::ifstream in(out);
      std::map<std::string, int> byFile;
      int total = 0;
      for (std::string line; std::getline(in, line);) {
        if (line.find("resumed") != std::string::npos && line.find("<...") != std::string::npos) continue;
        auto open = line.find('<'), close = line.find('>', open == std::string::npos ? 0 : open);
        if (open == std::string::npos || close == std::string::npos) continue;
        std::string call = line.substr(line.find(' '));
        call = call.substr(call.find_first_not_of(' '));
        call = call.substr(0, call.find('('));
        ++total;
        ++byFile[call + " " + line.substr(open + 1, close - open - 1)];
      }
      std::printf("%s: %d fsync-class calls in the daemon%s\n", what.c_str(), total, ok ? "" : " (call failed)");
      for (const auto& [k, n] : byFile) std::printf("    %3d  %s\n", n, k.c_str());
    };
    traced("Start", [&] { return start(request("sbox-strace", termScript)).status.ok(); });
    traced("Delete of a running sandbox", [&] {
      v1::DeleteRequest d;
      d.set_id("sbox-strace");
      return client.Delete(d).status.ok();
    });
  }

  // A timeline of one Start and one Delete of an exited sandbox (RUNC_BENCH_TRACE=1): perf trace
  // records the whole machine for the duration of each call; the daemon's threads and every
  // process they start are kept, and the programs run (with how long each took), the synced
  // writes, mounts, namespace switches, renames, removals and netlink sends are printed at their
  // time since the client sent the request (the bench unlinks a marker file just before).
  if (const char* tr = std::getenv("RUNC_BENCH_TRACE"); tr && std::string(tr) == "1") {
    auto timeline = [&](const std::string& what, const std::function<bool()>& call) {
      const std::string out = dir.Sub("perf-trace.txt");
      const std::string marker = dir.Sub("trace-marker");
      const pid_t tracer = fork();
      if (tracer == 0) {
        // The bench's own mount namespace may lack the tracing file system.
        (void)::mount("tracefs", "/sys/kernel/tracing", "tracefs", 0, nullptr);
        execlp("perf", "perf", "trace", "-a", "-T", "-m", "1024", "-o", out.c_str(), "-e",
               "execve,exit_group,fsync,fdatasync,mount,umount2,unshare,setns,rename,renameat2,"
               "unlink,unlinkat,rmdir,sendto,sendmsg,flock,kill,pidfd_send_signal,clone,clone3,wait4,"
               "sched:sched_process_fork",
               static_cast<char*>(nullptr));
        _exit(127);
      }
      std::this_thread::sleep_for(2000ms);  // perf is set up
      std::set<std::string> tracked;
      for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(daemon.Pid()) + "/task")) {
        tracked.insert(e.path().filename().string());
      }
      const std::string self = std::to_string(gettid());
      ::unlink(marker.c_str());
      const auto t0 = Clock::now();
      const bool ok = call();
      const double total = Ms(Clock::now() - t0);
      std::this_thread::sleep_for(300ms);
      kill(tracer, SIGINT);
      waitpid(tracer, nullptr, 0);
      std::printf("%s: %.1f ms at the client%s; the daemon's steps (ms since the request):\n",
                  what.c_str(), total, ok ? "" : " (call failed)");
      std::ifstream in(out);
      double first = -1;
      std::map<std::string, double> execAt;  // tid -> time of its execve
      for (std::string line; std::getline(in, line);) {
        // "<time> ( <dur> ms): <comm>/<tid> <call>(<args>) = <ret>"
        const auto colon = line.find("): ");
        if (colon == std::string::npos) continue;
        const double at = std::atof(line.c_str());
        const double dur = std::atof(line.c_str() + line.find('(') + 1);
        std::string rest = line.substr(colon + 3);
        const std::string who = rest.substr(0, rest.find(' '));
        const std::string tid = who.substr(who.rfind('/') + 1);
        rest = rest.substr(rest.find(' ') + 1);
        if (tid == self && rest.starts_with("unlink")) {
          if (first < 0) first = at;
          continue;
        }
        if (first < 0 || !tracked.contains(tid)) continue;
        const double rel = at - first;
        if (rest.starts_with("sched:sched_process_fork")) {
          const auto c = rest.find("child_pid: ");
          if (c != std::string::npos) tracked.insert(rest.substr(c + 11, rest.find(' ', c + 11) - c - 11));
          continue;
        }
        if (rest.starts_with("execve(")) {
          execAt[tid] = rel;
          continue;
        }
        if (rest.starts_with("exit_group(")) {
          if (auto it = execAt.find(tid); it != execAt.end()) {
            std::printf("  %8.2f  %8.2f ms  ran %s\n", it->second, rel - it->second, who.c_str());
          }
          continue;
        }
        if (execAt.contains(tid)) continue;  // inside a program the daemon ran
        if (rest.size() > 100) rest = rest.substr(0, 100) + "...";
        std::printf("  %8.2f  %8.3f ms  %s %s\n", rel, dur, who.c_str(), rest.c_str());
      }
    };
    timeline("Start of true", [&] { return start(request("sbox-trace", "true")).status.ok(); });
    v1::WaitRequest w;
    w.set_id("sbox-trace");
    (void)client.Wait(w, {.timeout = 30s});
    std::this_thread::sleep_for(200ms);
    timeline("Delete of the exited sandbox", [&] {
      v1::DeleteRequest d;
      d.set_id("sbox-trace");
      return client.Delete(d).status.ok();
    });
  }
  if (iterations == 0 && !burstOnly) {
    dialed->reset();
    (void)daemon.Stop();
    return 0;
  }

  // RUNC_BENCH_BURST=1: only the burst of 100 concurrent Starts below.
  if (!burstOnly) {
    std::vector<double> apiStart, apiTotal, apiDeleteExited, apiDeleteRunning;
    std::vector<double> bareCreateStart, bareTotal, bareDelete, bareDeleteRunning;
    auto deleteRunning = [&](const std::string& id, double* ms) {
      if (!Ok(start(request(id, termScript)).status, "Start (TERM)")) return false;
      // Until its shell has set the trap, TERM is lost on a container's first process.
      std::this_thread::sleep_for(100ms);
      const auto t0 = Clock::now();
      v1::DeleteRequest d;
      d.set_id(id);
      if (!Ok(client.Delete(d).status, "Delete (running)")) return false;
      *ms = Ms(Clock::now() - t0);
      return true;
    };
    auto bareRunning = [&](const std::string& id, double* ms) {
      spec.process->args = {"/bin/sh", "-c", termScript};
      std::ofstream(bundle + "/config.json") << runtime::MarshalSpec(spec);
      const bool created = !runc({"create", "--bundle", bundle, "--pid-file", pidFile, id});
      util::UniqueFd process = created ? OpenPidfd(pidFile) : util::UniqueFd();
      const bool started = created && process && !runc({"start", id});
      spec.process->args = {"/bin/sh", "-c", "true"};
      std::ofstream(bundle + "/config.json") << runtime::MarshalSpec(spec);
      if (!started) return false;
      std::this_thread::sleep_for(100ms);  // as above: the trap is set
      const auto t0 = Clock::now();
      if (runc({"kill", id, "TERM"})) return false;
      if (!WaitPidfd(process, 15s)) {
        (void)runc({"delete", "--force", id});
        return false;
      }
      if (runc({"delete", id})) return false;
      *ms = Ms(Clock::now() - t0);
      return true;
    };
    std::vector<double> bareRunTotal;
    for (int i = 0; i < iterations; ++i) {
      // The three arms of the whole life in an order that rotates from iteration to iteration.
      for (int k = 0; k < 3; ++k) {
        const int arm = (i + k) % 3;
        double s, t, d, b, bcs, bd;
        if (arm == 0) {
          if (!cycle("sbox-bench-" + std::to_string(i), &s, &t, &d)) return 1;
          apiStart.push_back(s);
          apiTotal.push_back(t);
          apiDeleteExited.push_back(d);
        } else if (arm == 1) {
          if (!bare("bare-" + std::to_string(i), &b, &bcs, &bd)) {
            std::fprintf(stderr, "bare runc failed; see %s\n", dir.Sub("bare.err").c_str());
            return 1;
          }
          bareTotal.push_back(b);
          bareCreateStart.push_back(bcs);
          bareDelete.push_back(bd);
        } else {
          if (!bareRun("bare-run-" + std::to_string(i), &b)) {
            std::fprintf(stderr, "runc run failed; see %s\n", dir.Sub("bare.err").c_str());
            return 1;
          }
          bareRunTotal.push_back(b);
        }
      }
      double d = 0, bd = 0;
      if (i % 2 == 0) {
        if (!deleteRunning("sbox-term-" + std::to_string(i), &d)) return 1;
      }
      if (!bareRunning("bare-term-" + std::to_string(i), &bd)) {
        std::fprintf(stderr, "bare runc (TERM) failed; see %s\n", dir.Sub("bare.err").c_str());
        return 1;
      }
      if (i % 2 == 1) {
        if (!deleteRunning("sbox-term-" + std::to_string(i), &d)) return 1;
      }
      apiDeleteRunning.push_back(d);
      bareDeleteRunning.push_back(bd);
    }
    std::printf("runc sandbox latency, %d iterations, warm pools; load average %s\n", iterations,
                loadAverage().c_str());
    Compare("whole life (Start, Wait, Delete)", apiTotal, bareTotal, true);
    Compare("whole life / runc run", apiTotal, bareRunTotal, true);
    Compare("Start / create+start", apiStart, bareCreateStart, true);
    Compare("Delete exited / delete", apiDeleteExited, bareDelete, true);
    Compare("Delete running (TERM) / kill+delete", apiDeleteRunning, bareDeleteRunning, true);

    // What the filter costs, bare: one `runc run` of the base with its filter and one without,
    // in turn (their order alternating), for `true` and for 400,000 read and write calls.
    {
      auto filtered = runtime::DefaultBaseSpec(), unfiltered = runtime::DefaultBaseSpec();
      unfiltered.linux->seccomp.reset();
      const std::string withDir = dir.Sub("filter-with"), withoutDir = dir.Sub("filter-without");
      auto write = [&](runtime::Spec s, const std::string& to, const std::string& script) {
        fs::create_directories(to);
        s.root = runtime::Root{.path = rootfs, .readonly = true};
        s.process->args = {"/bin/sh", "-c", script};
        s.process->cwd = "/";
        s.linux->cgroupsPath = cgroupRoot + "/filter";
        std::ofstream(to + "/config.json") << runtime::MarshalSpec(s);
      };
      auto timedRun = [&](const std::string& bundleDir, const std::string& id, std::vector<double>* into) {
        const auto t0 = Clock::now();
        if (auto e = runc({"run", "--bundle", bundleDir, id})) return false;
        into->push_back(Ms(Clock::now() - t0));
        return true;
      };
      for (const auto& [what, script] :
           std::vector<std::pair<std::string, std::string>>{
               {"runc run of true", "true"},
               {"runc run of 400k read+write", "dd if=/dev/zero of=/dev/null bs=1 count=200000 2>/dev/null"}}) {
        write(filtered, withDir, script);
        write(unfiltered, withoutDir, script);
        std::vector<double> with, without;
        for (int i = 0; i < iterations; ++i) {
          const std::string n = std::to_string(i);
          const bool ok = i % 2 == 0 ? timedRun(withDir, "filter-w-" + n, &with) && timedRun(withoutDir, "filter-n-" + n, &without)
                                     : timedRun(withoutDir, "filter-n-" + n, &without) && timedRun(withDir, "filter-w-" + n, &with);
          if (!ok) {
            std::fprintf(stderr, "runc run (filter) failed; see %s\n", dir.Sub("bare.err").c_str());
            return 1;
          }
        }
        std::vector<double> ratios;
        for (size_t i = 0; i < with.size(); ++i) ratios.push_back(with[i] / without[i]);
        const auto a = Summarize(with), b = Summarize(without), r = Summarize(ratios);
        std::printf("  %-38s filter %8.2f ms (p99 %8.2f)   none %8.2f ms (p99 %8.2f)   ratio %5.2f   "
                    "per-iteration ratio median %5.2f\n",
                    what.c_str(), a.median, a.p99, b.median, b.p99, a.median / b.median, r.median);
      }

      // What the mounts a container expects cost at start, bare: `runc run` of `true` on the base
      // against the same base without /dev/shm, /dev/mqueue, /sys/fs/cgroup and the cgroup
      // namespace (both with the filter).
      auto bare = runtime::DefaultBaseSpec();
      std::erase_if(bare.mounts, [](const runtime::Mount& m) {
        return m.destination == "/dev/shm" || m.destination == "/dev/mqueue" ||
               m.destination == "/sys/fs/cgroup";
      });
      std::erase_if(bare.linux->namespaces,
                    [](const runtime::LinuxNamespace& ns) { return ns.type == "cgroup"; });
      const std::string mountsDir = dir.Sub("mounts-with"), noMountsDir = dir.Sub("mounts-without");
      write(filtered, mountsDir, "true");
      write(bare, noMountsDir, "true");
      std::vector<double> with, without;
      for (int i = 0; i < iterations; ++i) {
        const std::string n = std::to_string(i);
        const bool ok = i % 2 == 0 ? timedRun(mountsDir, "mounts-w-" + n, &with) && timedRun(noMountsDir, "mounts-n-" + n, &without)
                                   : timedRun(noMountsDir, "mounts-n-" + n, &without) && timedRun(mountsDir, "mounts-w-" + n, &with);
        if (!ok) {
          std::fprintf(stderr, "runc run (mounts) failed; see %s\n", dir.Sub("bare.err").c_str());
          return 1;
        }
      }
      std::vector<double> diffs;
      for (size_t i = 0; i < with.size(); ++i) diffs.push_back(with[i] - without[i]);
      const auto a = Summarize(with), b = Summarize(without), d = Summarize(diffs);
      std::printf("  %-38s mounts %8.2f ms (p99 %8.2f)   none %8.2f ms (p99 %8.2f)   cost %+6.2f ms   "
                  "per-iteration cost median %+6.2f ms\n",
                  "runc run of true, container mounts", a.median, a.p99, b.median, b.p99,
                  a.median - b.median, d.median);
    }
  }  // !burstOnly

  auto rssKiB = [&] {
    std::ifstream in("/proc/" + std::to_string(daemon.Pid()) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0L;
  };
  auto cpuTicks = [&] {
    std::ifstream in("/proc/" + std::to_string(daemon.Pid()) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> f; ++i) {
      if (i == 14) utime = std::atol(f.c_str());
      if (i == 15) stime = std::atol(f.c_str());
    }
    return utime + stime;
  };
  std::printf("daemon RSS idle: %.1f MiB\n", static_cast<double>(rssKiB()) / 1024);

  // Concurrent Starts of sandboxes that stay up (and end on TERM: a `sleep` as the container's
  // first process ignores it, so its Delete waits out the 10 s grace), then concurrent Deletes of
  // them, next to bare runc doing the same.
  // Waits until the daemon is idle (at most 2 clock ticks of its CPU in half a second), at most
  // 30 s: what it does behind earlier answers (the pools' fill, the teardowns of answered Deletes)
  // must not run beside the side measured next, whichever it is.
  auto settle = [&](const char* before) {
    const auto s0 = Clock::now();
    bool idle = false;
    for (long last = cpuTicks(); !idle && Clock::now() - s0 < 30s;) {
      std::this_thread::sleep_for(500ms);
      const long now = cpuTicks();
      idle = now - last <= 2;
      last = now;
    }
    std::printf("  the daemon %s after %.1f s, before %s\n", idle ? "was idle" : "still worked",
                Ms(Clock::now() - s0) / 1000, before);
  };
  auto concurrent = [&](int n, bool measureIdle) {
    std::vector<double> starts(n, -1), deletes(n, -1), bareStarts(n, -1);
    settle("the daemon's Starts");
    const long cpu0 = cpuTicks();
    const auto c0 = Clock::now();
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
          const auto t0 = Clock::now();
          auto s = start(request("sbox-par-" + std::to_string(i), termScript));
          if (Ok(s.status, "concurrent Start")) starts[i] = Ms(Clock::now() - t0);
        });
      }
    }
    const double startWall = Ms(Clock::now() - c0);
    const double startCpu = static_cast<double>(cpuTicks() - cpu0) * 1000 / static_cast<double>(sysconf(_SC_CLK_TCK));
    if (measureIdle) {
      std::printf("daemon RSS with %d running sandboxes: %.1f MiB\n", n,
                  static_cast<double>(rssKiB()) / 1024);
      const long t0 = cpuTicks();
      std::this_thread::sleep_for(30s);
      const double cpu = static_cast<double>(cpuTicks() - t0) / static_cast<double>(sysconf(_SC_CLK_TCK));
      std::printf("daemon CPU over 30 s with %d idle sandboxes: %.2f %% of a core\n", n, cpu / 30 * 100);
    }
    std::this_thread::sleep_for(100ms);  // every trap is set
    const auto d0 = Clock::now();
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
          const auto t0 = Clock::now();
          v1::DeleteRequest d;
          d.set_id("sbox-par-" + std::to_string(i));
          if (Ok(client.Delete(d).status, "concurrent Delete")) deletes[i] = Ms(Clock::now() - t0);
        });
      }
    }
    const double deleteWall = Ms(Clock::now() - d0);
    // Bare runc: n concurrent create+start of the same process, then forced deletes.
    // Each container in a cgroup of its own, as each sandbox has: runc makes it, as the daemon's
    // pool and runc make the sandbox's (RUNC_BENCH_BARE_SHARED_CGROUP=1: all in one, made once).
    spec.process->args = {"/bin/sh", "-c", termScript};
    for (int i = 0; i < n; ++i) {
      runtime::Spec own = spec;
      if (!bareSharedCgroup) own.linux->cgroupsPath = cgroupRoot + "/bare-par-" + std::to_string(i);
      const std::string b = dir.Sub("bare-par-" + std::to_string(i));
      fs::create_directories(b);
      std::ofstream(b + "/config.json") << runtime::MarshalSpec(own);
    }
    settle("bare runc's");
    const auto b0 = Clock::now();
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
          const std::string id = "bare-par-" + std::to_string(i);
          const auto t0 = Clock::now();
          if (!runc({"create", "--bundle", dir.Sub(id), id}) && !runc({"start", id})) {
            bareStarts[i] = Ms(Clock::now() - t0);
          }
        });
      }
    }
    const double bareWall = Ms(Clock::now() - b0);
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] { (void)runc({"delete", "--force", "bare-par-" + std::to_string(i)}); });
      }
    }
    spec.process->args = {"/bin/sh", "-c", "true"};
    std::ofstream(bundle + "/config.json") << runtime::MarshalSpec(spec);
    auto failures = [](std::vector<double>& v) {
      const auto f = std::count(v.begin(), v.end(), -1.0);
      std::erase(v, -1.0);
      return f;
    };
    const long sf = failures(starts), df = failures(deletes), bf = failures(bareStarts);
    // Containers the daemon's runc still knows of once every Delete has answered.
    util::Command list{.args = {"/usr/sbin/runc", "--root", dir.Sub("state/runc"), "list", "-q"}};
    auto listed = util::Run(util::Background(), list);
    long left = std::count(listed.stdout_data.begin(), listed.stdout_data.end(), '\n');
    std::printf("%d concurrent Starts: wall %.0f ms (%.1f Starts/s), %ld failed; bare create+start: "
                "wall %.0f ms, %ld failed; ratio of walls %.2f\n",
                n, startWall, n / startWall * 1000, sf, bareWall, bf,
                bareWall > 0 ? startWall / bareWall : 0);
    Compare("  per Start / per create+start", starts, bareStarts);
    std::printf("  the daemon's own CPU over the %d Starts: %.0f ms (%.1f ms a Start)\n", n, startCpu,
                startCpu / n);
    std::printf("%d concurrent Deletes: wall %.0f ms (%.1f Deletes/s), %ld failed, %ld containers left\n",
                n, deleteWall, n / deleteWall * 1000, df, left);
    Print("  per Delete", deletes);
    // CLOCK_MONOTONIC, for a profile of the run (perf record -k CLOCK_MONOTONIC) to be cut by.
    const auto secs = [](Clock::time_point t) {
      return std::chrono::duration<double>(t.time_since_epoch()).count();
    };
    std::printf("  monotonic clock: daemon's Starts %.3f to %.3f s, its Deletes %.3f to %.3f s, "
                "bare create+start %.3f to %.3f s\n",
                secs(c0), secs(c0) + startWall / 1000, secs(d0), secs(d0) + deleteWall / 1000,
                secs(b0), secs(b0) + bareWall / 1000);
    return sf + df + left;
  };
  if (burstOnly) {
    std::printf("load average %s\n", loadAverage().c_str());
    const long bad = concurrent(100, false);
    std::printf("load average %s\n", loadAverage().c_str());
    dialed->reset();
    (void)daemon.Stop();
    if (const char* keep = std::getenv("RUNC_BENCH_LOG"); keep && *keep) {
      std::error_code ec;
      fs::copy_file(daemon.LogFile(), keep, fs::copy_options::overwrite_existing, ec);
    }
    return bad == 0 ? 0 : 1;
  }
  long bad = concurrent(20, false);
  bad += concurrent(100, true);

  // The daemon killed over 10 running sandboxes (SIGKILL: nothing of its own shutdown runs, the
  // sandboxes and their shims stay) and started again: how long from the start until a Start
  // succeeds, and until its health answers SERVING.
  for (int i = 0; i < 10; ++i) {
    if (!Ok(start(request("sbox-keep-" + std::to_string(i), termScript)).status, "Start")) return 1;
  }
  dialed->reset();
  daemon.Kill();
  const auto r0 = Clock::now();
  daemon.Start();
  dialed = testsupport::ApiClient::Dial(daemon.Socket(), 60s);
  if (!dialed) {
    std::fprintf(stderr, "dial after restart: %s\n", dialed.error().Message().c_str());
    return 1;
  }
  double firstStart = -1, serving = -1;
  for (auto limit = r0 + 120s; Clock::now() < limit && (firstStart < 0 || serving < 0);) {
    if (firstStart < 0 && (*dialed)->Start(request("sbox-after-restart", termScript)).status.ok()) {
      firstStart = Ms(Clock::now() - r0);
    }
    if (serving < 0) {
      auto h = (*dialed)->Check("", {.timeout = 2s});
      if (h.status.ok() && h.response.status() == grpc::health::v1::HealthCheckResponse::SERVING) {
        serving = Ms(Clock::now() - r0);
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  std::printf("restart after SIGKILL over 10 running sandboxes: first Start succeeded after %.0f ms, "
              "SERVING after %.0f ms\n",
              firstStart, serving);
  for (const std::string id : {"sbox-after-restart"}) {
    v1::DeleteRequest d;
    d.set_id(id);
    (void)(*dialed)->Delete(d);
  }
  for (int i = 0; i < 10; ++i) {
    v1::DeleteRequest d;
    d.set_id("sbox-keep-" + std::to_string(i));
    (void)(*dialed)->Delete(d);
  }
  if (firstStart < 0) ++bad;
  dialed->reset();
  (void)daemon.Stop();
  return bad == 0 ? 0 : 1;
}

}  // namespace
}  // namespace corvalod

int main(int argc, char** argv) {
  if (!corvalod::testsupport::IsRoot()) {
    std::fprintf(stderr, "runc_bench needs root\n");
    return 2;
  }
  // 0 iterations: only the warm-up and the traces asked for.
  const int iterations = argc > 1 ? std::max(0, std::atoi(argv[1])) : 30;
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
