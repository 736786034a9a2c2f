// For tests: the fake VMM started the way the runtime starts a VMM, with its control file and
// request log in a directory of the test's own.
//
//   FakeVMMProcess vmm(dir.path(), "sbox-1", FAKE_FIRECRACKER_PATH);
//   vmm.SetKnobs({{"api", {{"PUT /actions", {{"status", 400}}}}}});
//   ASSERT_FALSE(vmm.Start());
//   ... vmm.APISocket(), vmm.Log() ...
//
// The process leads a group of its own; the harness kills the group and reaps it when it goes.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/util/process.h"
#include "test/fakes/firecracker/knobs.h"

extern char** environ;

namespace corvalod::fakes::firecracker {

class FakeVMMProcess {
 public:
  // `dir` holds "api.sock", "agent.vsock", "control.json", "requests.log" and "output.log", and
  // is the VMM's working directory.
  FakeVMMProcess(std::string dir, std::string id, std::string binary)
      : dir_(std::move(dir)), id_(std::move(id)), binary_(std::move(binary)) {
    SetKnobs(nlohmann::json::object());
  }
  ~FakeVMMProcess() { Kill(); }

  // Replaces this sandbox's knobs; the VMM reads them at its next request.
  void SetKnobs(const nlohmann::json& knobs) {
    std::ofstream(dir_ + "/control.json.tmp") << nlohmann::json{{id_, knobs}}.dump();
    ::rename((dir_ + "/control.json.tmp").c_str(), (dir_ + "/control.json").c_str());
  }

  [[nodiscard]] errord::Error Start(std::vector<std::string> extra_args = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; e++) env.emplace_back(*e);
    env.push_back(std::string(kControlEnv) + "=" + dir_ + "/control.json");
    env.push_back(std::string(kLogEnv) + "=" + dir_ + "/requests.log");
    std::vector<std::string> args{binary_, "--api-sock", APISocket(), "--id", id_};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    util::Command cmd{.args = args,
                      .env = env,
                      .dir = dir_,
                      .stdout_to = util::Output::File(dir_ + "/output.log", true),
                      .stderr_to = util::Output::File(dir_ + "/output.log", true),
                      .new_process_group = true};
    auto proc = util::Start(util::Background(), cmd);
    if (!proc) return proc.error();
    proc_ = std::move(*proc);
    return {};
  }

  std::string APISocket() const { return dir_ + "/api.sock"; }
  std::string VsockSocket() const { return dir_ + "/agent.vsock"; }
  std::string Output() const { return read(dir_ + "/output.log"); }
  pid_t Pid() const { return proc_ ? proc_->Pid() : -1; }
  util::Process* Process() { return proc_.get(); }

  // The entries of the request log, in order.
  std::vector<nlohmann::json> Log() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read(dir_ + "/requests.log"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  // Waits for the VMM to end (its group is then no longer killed on the harness's way out).
  errord::Result<util::ExitStatus> Wait(const util::Context& ctx) {
    auto st = proc_->Wait(ctx);
    if (st) reaped_ = true;
    return st;
  }

  // Kills the VMM's whole group and reaps it.
  void Kill() {
    if (!proc_) return;
    if (!reaped_) ::kill(-proc_->Pid(), SIGKILL);
    (void)proc_->Wait(util::Background());
    proc_.reset();
  }

 private:
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  std::string id_;
  std::string binary_;
  std::unique_ptr<util::Process> proc_;
  bool reaped_ = false;
};

}  // namespace corvalod::fakes::firecracker
