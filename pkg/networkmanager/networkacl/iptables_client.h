// The iptables, ip6tables and ipset programs as the iptables access-control backend drives them.
//
// Every operation runs one command (argv only, never a shell) on the given table with "-w", so a
// concurrent iptables user on the host makes it wait instead of fail. Tests replace the clients
// to inject failures.
#pragma once

#include <string>
#include <vector>

#include "pkg/errord/errord.h"

namespace corvalod::networkacl {

using ruleSpec = std::vector<std::string>;

class iptablesClient {
 public:
  virtual ~iptablesClient() = default;
  [[nodiscard]] virtual errord::Error Append(const std::string& table, const std::string& chain,
                                             const ruleSpec& rule) = 0;
  [[nodiscard]] virtual errord::Result<bool> ChainExists(const std::string& table,
                                                         const std::string& chain) = 0;
  // Flushes the chain, creating it when it does not exist.
  [[nodiscard]] virtual errord::Error ClearChain(const std::string& table,
                                                 const std::string& chain) = 0;
  [[nodiscard]] virtual errord::Error Delete(const std::string& table, const std::string& chain,
                                             const ruleSpec& rule) = 0;
  [[nodiscard]] virtual errord::Error DeleteChain(const std::string& table,
                                                  const std::string& chain) = 0;
  [[nodiscard]] virtual errord::Error DeleteIfExists(const std::string& table,
                                                     const std::string& chain,
                                                     const ruleSpec& rule) = 0;
  [[nodiscard]] virtual errord::Result<bool> Exists(const std::string& table,
                                                    const std::string& chain,
                                                    const ruleSpec& rule) = 0;
  [[nodiscard]] virtual errord::Error Insert(const std::string& table, const std::string& chain,
                                             int position, const ruleSpec& rule) = 0;
  // The chain in rule-specification form: its declaration, then one line per rule.
  [[nodiscard]] virtual errord::Result<std::vector<std::string>> List(
      const std::string& table, const std::string& chain) = 0;
  [[nodiscard]] virtual errord::Result<std::vector<std::string>> ListChains(
      const std::string& table) = 0;
  [[nodiscard]] virtual errord::Error NewChain(const std::string& table,
                                               const std::string& chain) = 0;
};

class ipsetClient {
 public:
  virtual ~ipsetClient() = default;
  [[nodiscard]] virtual errord::Error Run(const std::vector<std::string>& args) = 0;
  [[nodiscard]] virtual errord::Result<std::string> Output(const std::vector<std::string>& args) = 0;
};

// The iptables (or ip6tables) program found on the search path, its version read once.
[[nodiscard]] errord::Result<std::unique_ptr<iptablesClient>> newCommandIPTables(
    const std::string& program);
// The ipset program at `path`.
std::unique_ptr<ipsetClient> newCommandIPSet(const std::string& path);

// Whether a failure of Exists, Delete or List means "no such rule or chain" (exit status 1 with
// the program's not-found texts).
bool isIPTablesNotExist(const errord::Error& err);

}  // namespace corvalod::networkacl
