// A small iptables client: one rule at a time, through the iptables program, IPv4 only.
//
// Each invocation passes -w, so concurrent callers (here or in other programs) wait for the
// xtables lock instead of failing while someone else holds it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/util/process.h"
#include "pkg/errord/errord.h"

namespace corvalod::networkmanager::bridge {

// Runs one iptables command line; replaceable so tests can inject failures.
using Runner = std::function<util::ProcessResult(const util::Command&)>;

class IPTables {
 public:
  // A client for the iptables program found in $PATH; the lookup's error when there is none.
  // An empty runner runs the program for real.
  [[nodiscard]] static errord::Result<IPTables> New(Runner runner = nullptr);

  // Whether the rule is present: iptables -C exits 1 for an absent rule; any other failure is an
  // error.
  [[nodiscard]] errord::Result<bool> Exists(const std::string& table, const std::string& chain,
                                            const std::vector<std::string>& rule) const;
  [[nodiscard]] errord::Error Append(const std::string& table, const std::string& chain,
                                     const std::vector<std::string>& rule) const;
  [[nodiscard]] errord::Error Delete(const std::string& table, const std::string& chain,
                                     const std::vector<std::string>& rule) const;
  // Check, then append only when absent.
  [[nodiscard]] errord::Error AppendUnique(const std::string& table, const std::string& chain,
                                           const std::vector<std::string>& rule) const;
  // The chain's rules as `iptables -S` prints them, without the policy line.
  [[nodiscard]] errord::Result<std::vector<std::string>> List(const std::string& table,
                                                              const std::string& chain) const;
  // Check, then delete only when present.
  [[nodiscard]] errord::Error DeleteIfExists(const std::string& table, const std::string& chain,
                                             const std::vector<std::string>& rule) const;

  const std::string& path() const { return path_; }

 private:
  IPTables(std::string path, Runner runner) : path_(std::move(path)), runner_(std::move(runner)) {}
  // Runs `-w -t table action chain rule...`; the result for the caller to judge.
  util::ProcessResult Invoke(const std::string& table, const std::string& action,
                             const std::string& chain, const std::vector<std::string>& rule,
                             std::vector<std::string>* argv) const;
  [[nodiscard]] errord::Error Run(const std::string& table, const std::string& action,
                                  const std::string& chain,
                                  const std::vector<std::string>& rule) const;

  std::string path_;
  Runner runner_;
};

}  // namespace corvalod::networkmanager::bridge
