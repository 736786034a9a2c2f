// The iptables, ip6tables and ipset programs as the iptables access-control backend drives them.
//
// Every operation runs one command (argv only, never a shell) on the given table with "-w", so a
// concurrent iptables user on the host makes it wait instead of fail. Tests replace the clients
// to inject failures.
#pragma once

#include <map>
#include <memory>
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
  // The whole table in rule-specification form; clients that cannot answer at once refuse.
  [[nodiscard]] virtual errord::Result<std::vector<std::string>> ListTable(const std::string& table);
  // Applies the commands (one rule-specification command per line, such as "-A CHAIN -j X") to
  // the table in one transaction: all of them or, on an error, none. Clients that cannot refuse.
  [[nodiscard]] virtual errord::Error ApplyBatch(const std::string& table,
                                                 const std::vector<std::string>& commands);
};

// A snapshot of one table that answers the reads of the iptables backend and queues its writes,
// so that many dispatcher switches reach the kernel in one transaction (Commit). Reads of rules
// that the snapshot holds in another spelling (iptables prints "-s 10.0.0.2/32" for "-s
// 10.0.0.2") are asked of the live client; anything the snapshot cannot vouch for fails, and the
// caller then does the work one command at a time instead.
class iptablesBatch final : public iptablesClient {
 public:
  [[nodiscard]] static errord::Result<std::unique_ptr<iptablesBatch>> Begin(
      iptablesClient& live, const std::string& table);

  errord::Error Append(const std::string& table, const std::string& chain,
                       const ruleSpec& rule) override;
  errord::Result<bool> ChainExists(const std::string& table, const std::string& chain) override;
  errord::Error ClearChain(const std::string& table, const std::string& chain) override;
  errord::Error Delete(const std::string& table, const std::string& chain,
                       const ruleSpec& rule) override;
  errord::Error DeleteChain(const std::string& table, const std::string& chain) override;
  errord::Error DeleteIfExists(const std::string& table, const std::string& chain,
                               const ruleSpec& rule) override;
  errord::Result<bool> Exists(const std::string& table, const std::string& chain,
                              const ruleSpec& rule) override;
  errord::Error Insert(const std::string& table, const std::string& chain, int position,
                       const ruleSpec& rule) override;
  errord::Result<std::vector<std::string>> List(const std::string& table,
                                                const std::string& chain) override;
  errord::Result<std::vector<std::string>> ListChains(const std::string& table) override;
  errord::Error NewChain(const std::string& table, const std::string& chain) override;

  // Applies every queued command in one transaction through the live client.
  [[nodiscard]] errord::Error Commit();
  size_t queued() const { return commands_.size(); }

 private:
  struct chainState {
    std::string header;               // "-N CHAIN" or "-P CHAIN ACCEPT"
    std::vector<std::string> rules;   // the text after "-A CHAIN "
    bool authoritative = false;       // flushed or made in this batch: the live table is stale
    std::vector<std::string> deleted; // rules deleted in this batch
  };
  iptablesBatch(iptablesClient& live, std::string table) : live_(live), table_(std::move(table)) {}
  errord::Result<std::string> text(const std::string& table, const ruleSpec& rule) const;

  iptablesClient& live_;
  std::string table_;
  std::vector<std::string> order_;  // chain names as listed
  std::map<std::string, chainState> chains_;
  std::vector<std::string> commands_;
};

class ipsetClient {
 public:
  virtual ~ipsetClient() = default;
  [[nodiscard]] virtual errord::Error Run(const std::vector<std::string>& args) = 0;
  [[nodiscard]] virtual errord::Result<std::string> Output(const std::vector<std::string>& args) = 0;
  // Runs the commands in order (each line the words of one command), stopping at the first
  // failure. Commands before it keep their effect.
  [[nodiscard]] virtual errord::Error RunBatch(const std::vector<std::vector<std::string>>& commands);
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
