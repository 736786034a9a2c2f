// For tests of the fake runsc: ends the sandbox processes it left in a runsc root when the scope
// ends, and the stray writers its "stray_writer" knob left, so that a test that fails before its
// Delete leaves no process behind.
#pragma once

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace corvalod::fakes {

class FakeRunscSandboxGuard {
 public:
  explicit FakeRunscSandboxGuard(std::string root) : root_(std::move(root)) {}
  FakeRunscSandboxGuard(const FakeRunscSandboxGuard&) = delete;
  FakeRunscSandboxGuard& operator=(const FakeRunscSandboxGuard&) = delete;
  ~FakeRunscSandboxGuard() { KillAll(); }

  // Kills the process group of every sandbox whose state file is still in the root, and every
  // stray writer.
  void KillAll() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root_, ec)) {
      const std::string name = e.path().filename();
      if (name.ends_with(".stray.pid")) {
        std::ifstream in(e.path());
        long pid = 0;
        if (in >> pid && pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
        continue;
      }
      if (!name.ends_with(".state")) continue;
      std::ifstream in(e.path());
      std::stringstream text;
      text << in.rdbuf();
      const auto state = nlohmann::json::parse(text.str(), nullptr, false);
      if (!state.is_object() || !state.contains("sandbox") || !state["sandbox"].is_object()) continue;
      const long pgid = state["sandbox"].value("pid", 0L);
      if (pgid > 1) ::kill(static_cast<pid_t>(-pgid), SIGKILL);
    }
  }

 private:
  std::string root_;
};

}  // namespace corvalod::fakes
