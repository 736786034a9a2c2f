// runc's command line, as the daemon uses it to query, signal and delete containers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/util/context.h"
#include "pkg/errord/errord.h"

namespace corvalod::runtime::runc {

// One container as runc prints it ("list --format json" and "state").
struct State {
  std::string id;
  int64_t pid = 0;
  std::string status;
  std::string bundle;
  std::string created;

  bool operator==(const State&) const = default;
};

// The runc operations the handler needs; replaceable as a whole.
class runcClient {
 public:
  virtual ~runcClient() = default;
  [[nodiscard]] virtual errord::Error Delete(const util::Context& ctx, const std::string& id,
                                             bool force) = 0;
  [[nodiscard]] virtual errord::Error Kill(const util::Context& ctx, const std::string& id,
                                           const std::string& signal, bool all) = 0;
  [[nodiscard]] virtual errord::Result<std::vector<runc::State>> List(
      const util::Context& ctx) = 0;
  [[nodiscard]] virtual errord::Result<runc::State> State(const util::Context& ctx,
                                                          const std::string& id) = 0;
};

// Runs `binary --root <root> ...` under the caller's context (killed when it ends). A failure
// carries runc's trimmed standard output and error after the run error.
class Client final : public runcClient {
 public:
  Client(std::string binary, std::string root)
      : binary_(std::move(binary)), root_(std::move(root)) {}

  errord::Error Delete(const util::Context& ctx, const std::string& id, bool force) override;
  errord::Error Kill(const util::Context& ctx, const std::string& id, const std::string& signal,
                     bool all) override;
  errord::Result<std::vector<runc::State>> List(const util::Context& ctx) override;
  errord::Result<runc::State> State(const util::Context& ctx, const std::string& id) override;

  const std::string& binary() const { return binary_; }
  const std::string& root() const { return root_; }

 private:
  // runc's standard output, or the failure.
  errord::Result<std::string> run(const util::Context& ctx, std::vector<std::string> args) const;

  const std::string binary_;
  const std::string root_;
};

// Marks an error of a runc program that never ran (missing, not executable): such an error is
// never taken for runc's own "does not exist", whatever its text says.
inline constexpr errord::Sentinel errRuncDidNotRun{"runc did not run"};

// Whether runc said the container does not exist ("does not exist", "not found", "no such file"
// in any letter case). False for no error and for a runc that could not be run at all.
bool IsNotFound(const errord::Error& err);
// IsNotFound, or runc said the container is not running.
bool IsNotRunning(const errord::Error& err);

}  // namespace corvalod::runtime::runc
