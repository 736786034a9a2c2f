/*
 * Changes iptables rules and ipset sets by running the command-line tools as child processes, and
 * can gather edits to one table in memory before applying them. The live clients turn failed runs
 * into errors, with a sentinel marking missing rules and chains. A batch begins by parsing a table
 * listing into chains and rules; later edits change that model and queue matching command text, so
 * later calls see earlier edits. Commit passes the queue to the live client, whose command-line
 * form pipes it into the restore program. Until then the running table stays as it was.
 */
#include "pkg/networkmanager/networkacl/iptables_client.h"

#include <algorithm>
#include <memory>

#include "internal/util/context.h"
#include "internal/util/process.h"
#include "internal/util/strings.h"
#include "pkg/errord/format.h"

namespace corvalod::networkacl {

namespace {

// Attached as a cause by both the live client and the batch, so callers can recognise a missing
// rule or chain through isIPTablesNotExist without matching message text.
inline constexpr errord::Sentinel errIPTablesNotExist{"iptables: no such rule or chain"};

// An empty err means success. out is filled on failure too, so that error messages can quote what
// the program printed.
struct runResult {
  errord::Error err;
  std::string out;
};

// With combined set, both streams share one capture and keep the order in which they were written;
// otherwise stderr is appended after stdout.
runResult RunProgram(const std::vector<std::string>& argv, bool combined) {
  util::Command cmd;
  cmd.args = argv;
  cmd.stdout_to = util::Output::Capture();
  cmd.stderr_to = combined ? util::Output::SameAsStdout() : util::Output::Capture();
  auto res = util::Run(util::Background(), cmd);
  return {res.err, combined ? res.stdout_data : res.stdout_data + res.stderr_data};
}

// Keeps no state besides the program path, so an answer reflects the running table at the time of
// the call. Single operations go through run(), while ApplyBatch starts the restore program
// itself.
class commandIPTables final : public iptablesClient {
 public:
  explicit commandIPTables(std::string path) : path_(std::move(path)) {}

  errord::Error Append(const std::string& table, const std::string& chain,
                       const ruleSpec& rule) override {
    return run(table, {"-A", chain}, rule).err;
  }
  errord::Result<bool> ChainExists(const std::string& table, const std::string& chain) override {
    // Compares whole names from the listing, so a chain "AB" does not make "A" exist. A failed
    // listing is an error, not a "no".
    auto chains = ListChains(table);
    if (!chains) return errord::Unexpected(chains.error());
    for (const auto& c : *chains) {
      if (c == chain) return true;
    }
    return false;
  }
  errord::Error ClearChain(const std::string& table, const std::string& chain) override {
    // Flushing a missing chain fails in iptables, so the chain is created instead. Either way,
    // success leaves an existing, empty chain.
    auto exists = ChainExists(table, chain);
    if (!exists) return exists.error();
    if (!*exists) return NewChain(table, chain);
    return run(table, {"-F", chain}, {}).err;
  }
  errord::Error Delete(const std::string& table, const std::string& chain,
                       const ruleSpec& rule) override {
    return run(table, {"-D", chain}, rule).err;
  }
  errord::Error DeleteChain(const std::string& table, const std::string& chain) override {
    return run(table, {"-X", chain}, {}).err;
  }
  errord::Error DeleteIfExists(const std::string& table, const std::string& chain,
                               const ruleSpec& rule) override {
    // Checking first makes an absent rule or chain a success, where a bare -D would report an
    // error.
    auto exists = Exists(table, chain, rule);
    if (!exists) return exists.error();
    if (!*exists) return {};
    return Delete(table, chain, rule);
  }
  errord::Result<bool> Exists(const std::string& table, const std::string& chain,
                              const ruleSpec& rule) override {
    // -C only checks for the rule and changes nothing. A missing chain also ends up as false,
    // because run() marks it with the same sentinel; other failures stay errors so they are not
    // mistaken for absence.
    auto r = run(table, {"-C", chain}, rule);
    if (!r.err) return true;
    if (isIPTablesNotExist(r.err)) return false;
    return errord::Unexpected(r.err);
  }
  errord::Error Insert(const std::string& table, const std::string& chain, int position,
                       const ruleSpec& rule) override {
    // iptables counts positions from 1, so 1 puts the rule at the head of the chain. The range is
    // left for iptables to check.
    return run(table, {"-I", chain, std::to_string(position)}, rule).err;
  }
  errord::Result<std::vector<std::string>> List(const std::string& table,
                                                const std::string& chain) override {
    // The listing starts with the chain's own -N or -P line, followed by its -A rules;
    // iptablesBatch::List returns the same shape.
    auto r = run(table, {"-S", chain}, {});
    if (r.err) return errord::Unexpected(r.err);
    std::vector<std::string> lines;
    for (auto line : util::Split(r.out, '\n')) {
      if (!util::TrimASCIISpace(line).empty()) lines.emplace_back(util::TrimASCIISpace(line));
    }
    return lines;
  }
  errord::Result<std::vector<std::string>> ListChains(const std::string& table) override {
    auto r = run(table, {"-S"}, {});
    if (r.err) return errord::Unexpected(r.err);
    std::vector<std::string> chains;
    for (auto line : util::Split(r.out, '\n')) {
      auto f = util::Fields(line);
      // -N declares a user chain and -P a built-in one with its policy: "-P INPUT ACCEPT" yields
      // "INPUT". Rule lines start with -A and are skipped.
      if (f.size() >= 2 && (f[0] == "-N" || f[0] == "-P")) chains.emplace_back(f[1]);
    }
    return chains;
  }
  errord::Error NewChain(const std::string& table, const std::string& chain) override {
    return run(table, {"-N", chain}, {}).err;
  }
  errord::Result<std::vector<std::string>> ListTable(const std::string& table) override {
    // Without a chain name, -S prints the chain declarations before the rules.
    // iptablesBatch::Begin depends on that order.
    auto r = run(table, {"-S"}, {});
    if (r.err) return errord::Unexpected(r.err);
    std::vector<std::string> lines;
    for (auto line : util::Split(r.out, '\n')) {
      if (!util::TrimASCIISpace(line).empty()) lines.emplace_back(util::TrimASCIISpace(line));
    }
    return lines;
  }
  errord::Error ApplyBatch(const std::string& table,
                           const std::vector<std::string>& commands) override {
    // With nothing to change, no process is started.
    if (commands.empty()) return {};
    // The restore program of the same family sits beside the program ("iptables-restore").
    util::Command cmd;
    // --noflush keeps the table's existing contents; without it, restore would empty the table
    // before applying these lines. -w waits for the xtables lock instead of failing while another
    // process holds it.
    cmd.args = {path_ + "-restore", "-w", "--noflush"};
    // For table "filter" and the single command "-N X", the input becomes "*filter", "-N X" and
    // "COMMIT", one per line. The changes take effect at COMMIT, so a line rejected before it
    // leaves the table unchanged.
    std::string input = "*" + table + "\n";
    for (const auto& c : commands) input += c + "\n";
    input += "COMMIT\n";
    cmd.stdin_data = std::move(input);
    auto res = util::Run(util::Background(), cmd);
    if (res.err) {
      return errord::Errorf("running %s -w --noflush (%d commands): %w: %s", cmd.args[0],
                            commands.size(), res.err,
                            std::string(util::TrimASCIISpace(res.stderr_data)));
    }
    return {};
  }

 private:
  // Builds "PATH -t TABLE -w OP... RULE..." as separate arguments with no shell, so rule words
  // need no quoting here.
  runResult run(const std::string& table, const std::vector<std::string>& op,
                const ruleSpec& rule) {
    std::vector<std::string> argv = {path_, "-t", table, "-w"};
    argv.insert(argv.end(), op.begin(), op.end());
    argv.insert(argv.end(), rule.begin(), rule.end());
    util::Command cmd;
    cmd.args = argv;
    auto res = util::Run(util::Background(), cmd);
    // Only stdout is returned as output, so warnings on stderr cannot be parsed as rules or chains
    // by the listing methods. stderr goes into the error message instead.
    runResult out{{}, res.stdout_data};
    if (res.err) {
      const std::string stderrText(util::TrimASCIISpace(res.stderr_data));
      std::string msg = errord::Sprintf("running %v: %s: %s", util::JoinStrings(argv, " "),
                                        res.err.Message(), stderrText);
      // Both the exit code and the text must match. "Bad rule" is what -C and -D print for an
      // absent rule; the other text covers a missing chain, but also a missing target or match
      // extension.
      const bool notExist = res.status.exit_code == 1 &&
                            (stderrText.find("Bad rule") != std::string::npos ||
                             stderrText.find("No chain/target/match") != std::string::npos);
      // The process error stays the first cause and the sentinel is added beside it, so callers
      // can test for either one.
      std::vector<errord::Error> causes = {res.err};
      if (notExist) causes.push_back(errord::Error(errIPTablesNotExist));
      out.err = errord::Error::Wrap(std::move(msg), std::move(causes));
    }
    return out;
  }

  std::string path_;
};

// Single commands go through Output, with Run dropping the text. Batches are fed to one "ipset
// restore" process when their words allow it.
class commandIPSet final : public ipsetClient {
 public:
  explicit commandIPSet(std::string path) : path_(std::move(path)) {}
  errord::Error Run(const std::vector<std::string>& args) override {
    auto r = Output(args);
    return r ? errord::Error() : r.error();
  }
  errord::Error RunBatch(const std::vector<std::vector<std::string>>& commands) override {
    if (commands.empty()) return {};
    util::Command cmd;
    cmd.args = {path_, "restore"};
    std::string input;
    for (const auto& c : commands) {
      for (const auto& word : c) {
        // Words are joined with spaces into lines, so an empty word would vanish and one with
        // whitespace or quotes would be read differently. One such word sends the whole batch down
        // the command-by-command path, before any of it has run.
        if (word.empty() || word.find_first_of(" \t\n\"'") != std::string::npos) {
          // The qualified name calls the base version directly; a plain RunBatch call would
          // dispatch back here and recurse without end. The base version then uses this class's
          // Run for each command.
          return ipsetClient::RunBatch(commands);
        }
      }
      input += util::JoinStrings(c, " ") + "\n";
    }
    cmd.stdin_data = std::move(input);
    auto res = util::Run(util::Background(), cmd);
    if (res.err) {
      return errord::Errorf("ipset restore (%d commands): %w: %s", commands.size(), res.err,
                            std::string(util::TrimASCIISpace(res.stderr_data + res.stdout_data)));
    }
    return {};
  }
  errord::Result<std::string> Output(const std::vector<std::string>& args) override {
    std::vector<std::string> argv = {path_};
    argv.insert(argv.end(), args.begin(), args.end());
    // Both streams are captured together, so the error text includes whatever ipset printed. On
    // success the result can likewise contain warnings.
    auto r = RunProgram(argv, true);
    if (r.err) {
      return errord::Unexpected(errord::Errorf("ipset %s: %w: %s", util::JoinStrings(args, " "),
                                               r.err, util::TrimASCIISpace(r.out)));
    }
    return r.out;
  }

 private:
  std::string path_;
};

}  // namespace

bool isIPTablesNotExist(const errord::Error& err) { return errord::Is(err, errIPTablesNotExist); }

// Runs the commands in order and stops at the first failure; the commands before it stay applied.
errord::Error ipsetClient::RunBatch(const std::vector<std::vector<std::string>>& commands) {
  for (const auto& c : commands) {
    if (auto err = Run(c)) return err;
  }
  return {};
}

// Default for clients without whole-table listing. Begin passes this error on, so no batch can be
// started over such a client.
errord::Result<std::vector<std::string>> iptablesClient::ListTable(const std::string&) {
  return errord::Unexpected(errord::Error::New("iptables client cannot list a whole table"));
}

// Fails even for an empty command list, unlike commandIPTables::ApplyBatch, which treats that as
// success.
errord::Error iptablesClient::ApplyBatch(const std::string&, const std::vector<std::string>&) {
  return errord::Error::New("iptables client cannot apply a batch");
}

// ---- iptablesBatch ----

namespace {

// For requests the batch cannot model or answer. It carries no sentinel, so isIPTablesNotExist is
// false and callers do not take a refusal for absence.
errord::Error batchRefusal(const std::string& what) {
  return errord::Errorf("iptables batch: %s", what);
}

// Carries the same sentinel as the live client's errors, so callers handle a missing rule or chain
// alike with either client.
errord::Error batchNotExist(const std::string& what) {
  return errord::Error::Wrap("iptables batch: " + what, {errord::Error(errIPTablesNotExist)});
}

// How iptables lists a hook rule of the backend's forms ("[[!] -s|-d ADDR] -m physdev OPTS -j T"
// or "-s|-d ADDR -j T"): the address first with its prefix length, the physdev options in the
// order the match prints them. Empty for any other form.
std::string listedSpelling(const ruleSpec& rule) {
  std::vector<std::string> address, physdev;
  std::map<std::string, std::vector<std::string>> options;
  std::string target;
  for (size_t i = 0; i < rule.size();) {
    const bool negated = rule[i] == "!";
    const size_t at = negated ? i + 1 : i;
    // A "!" as the last word has nothing to negate, so the form is unknown.
    if (at >= rule.size()) return "";
    const std::string& word = rule[at];
    // Only one address is accepted; a second -s or -d matches no branch and gives the empty
    // result.
    if ((word == "-s" || word == "-d") && at + 1 < rule.size() && address.empty()) {
      std::string addr = rule[at + 1];
      if (addr.find('/') == std::string::npos) addr += "/32";
      if (negated) address.push_back("!");
      address.insert(address.end(), {word, addr});
      i = at + 2;
    } else if (!negated && word == "-m" && at + 1 < rule.size() && rule[at + 1] == "physdev") {
      physdev = {"-m", "physdev"};
      i = at + 2;
    } else if (!physdev.empty() && (word == "--physdev-in" || word == "--physdev-out") &&
               at + 1 < rule.size()) {
      auto& o = options[word];
      if (negated) o.push_back("!");
      o.insert(o.end(), {word, rule[at + 1]});
      i = at + 2;
    } else if (!physdev.empty() && word == "--physdev-is-bridged") {
      auto& o = options[word];
      if (negated) o.push_back("!");
      o.push_back(word);
      i = at + 1;
    } else if (!negated && word == "-j" && at + 2 == rule.size()) {
      target = rule[at + 1];
      i = rule.size();
    } else {
      return "";
    }
  }
  if (target.empty()) return "";
  std::vector<std::string> out = address;
  out.insert(out.end(), physdev.begin(), physdev.end());
  // The order comes from this list, not from the order in the input or in the map.
  for (const char* name : {"--physdev-in", "--physdev-out", "--physdev-is-bridged"}) {
    auto it = options.find(name);
    if (it != options.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  out.insert(out.end(), {"-j", target});
  return util::JoinStrings(out, " ");
}

}  // namespace

// Takes one snapshot of the table through live. Later edits work on this copy, and only Exists may
// go back to the live client for an answer.
errord::Result<std::unique_ptr<iptablesBatch>> iptablesBatch::Begin(iptablesClient& live,
                                                                    const std::string& table) {
  auto lines = live.ListTable(table);
  if (!lines) return errord::Unexpected(lines.error());
  std::unique_ptr<iptablesBatch> b(new iptablesBatch(live, table));
  for (const auto& line : *lines) {
    auto f = util::Fields(line);
    if (f.size() < 2) continue;
    const std::string chain(f[1]);
    if (f[0] == "-N" || f[0] == "-P") {
      // order_ keeps the listing order for ListChains, since chains_ is looked up by name. The two
      // must always hold the same names.
      if (!b->chains_.contains(chain)) b->order_.push_back(chain);
      // The line is kept as printed: List returns it, and DeleteChain uses its "-N " prefix to
      // tell user chains from built-in ones.
      b->chains_[chain].header = line;
      continue;
    }
    if (f[0] != "-A") continue;
    auto it = b->chains_.find(chain);
    if (it == b->chains_.end()) {
      return errord::Unexpected(batchRefusal("rule of an undeclared chain: " + line));
    }
    // "-A CHAIN rule...": the rule is what follows the chain's name.
    const size_t at = line.find(chain, 2) + chain.size();
    it->second.rules.emplace_back(util::TrimASCIISpace(std::string_view(line).substr(at)));
  }
  return b;
}

// Produces the single-space form used both to compare rules and to build restore lines. Words that
// are empty or hold whitespace or quotes are refused, because their boundaries would be lost in
// the joined text.
errord::Result<std::string> iptablesBatch::text(const std::string& table,
                                                const ruleSpec& rule) const {
  if (table != table_) return errord::Unexpected(batchRefusal("table " + table));
  for (const auto& word : rule) {
    if (word.empty() || word.find_first_of(" \t\n\"'") != std::string::npos) {
      return errord::Unexpected(batchRefusal("rule word " + word));
    }
  }
  return util::JoinStrings(rule, " ");
}

errord::Error iptablesBatch::Append(const std::string& table, const std::string& chain,
                                    const ruleSpec& rule) {
  auto t = text(table, rule);
  if (!t) return t.error();
  auto it = chains_.find(chain);
  if (it == chains_.end()) return batchNotExist("no chain " + chain);
  // The model and the queued command must change together; otherwise later checks would disagree
  // with what Commit sends.
  it->second.rules.push_back(*t);
  commands_.push_back("-A " + chain + " " + *t);
  return {};
}

errord::Result<bool> iptablesBatch::ChainExists(const std::string& table,
                                                const std::string& chain) {
  if (table != table_) return errord::Unexpected(batchRefusal("table " + table));
  return chains_.contains(chain);
}

errord::Error iptablesBatch::ClearChain(const std::string& table, const std::string& chain) {
  if (table != table_) return batchRefusal("table " + table);
  auto it = chains_.find(chain);
  if (it == chains_.end()) return NewChain(table, chain);
  it->second.rules.clear();
  it->second.deleted.clear();
  // From here on rules holds the chain's full contents in the batch's own spelling, so Exists can
  // trust a miss without asking the live table. Earlier deletions no longer matter.
  it->second.authoritative = true;
  commands_.push_back("-F " + chain);
  return {};
}

errord::Error iptablesBatch::Delete(const std::string& table, const std::string& chain,
                                    const ruleSpec& rule) {
  auto t = text(table, rule);
  if (!t) return t.error();
  auto it = chains_.find(chain);
  if (it == chains_.end()) return batchNotExist("no chain " + chain);
  auto& rules = it->second.rules;
  // Removes only the first equal rule, as iptables -D does. With rules A, B, A, deleting A leaves
  // B, A, and Exists still finds A.
  auto r = std::find(rules.begin(), rules.end(), *t);
  if (r == rules.end()) return batchNotExist("no rule " + chain + " " + *t);
  rules.erase(r);
  // Remembered because the live table keeps this rule until Commit and would give an outdated
  // answer about it.
  it->second.deleted.push_back(*t);
  commands_.push_back("-D " + chain + " " + *t);
  return {};
}

errord::Error iptablesBatch::DeleteChain(const std::string& table, const std::string& chain) {
  if (table != table_) return batchRefusal("table " + table);
  auto it = chains_.find(chain);
  if (it == chains_.end()) return batchNotExist("no chain " + chain);
  // iptables refuses -X for a chain that has rules, is built in or is still referenced. Checking
  // here reports it at the call, before a bad line can make the whole restore fail.
  if (!it->second.rules.empty() || it->second.header.rfind("-N ", 0) != 0) {
    return batchRefusal("chain " + chain + " is not an empty user chain");
  }
  for (const auto& [name, c] : chains_) {
    for (const auto& rule : c.rules) {
      auto f = util::Fields(rule);
      for (size_t i = 0; i + 1 < f.size(); ++i) {
        // Both jumps (-j) and gotos (-g) count as references. The scan uses the batch's rules, so
        // a jump deleted earlier in the batch no longer blocks removal.
        if ((f[i] == "-j" || f[i] == "-g") && f[i + 1] == chain) {
          return batchRefusal("chain " + chain + " is referenced from " + name);
        }
      }
    }
  }
  chains_.erase(it);
  order_.erase(std::find(order_.begin(), order_.end(), chain));
  commands_.push_back("-X " + chain);
  return {};
}

errord::Error iptablesBatch::DeleteIfExists(const std::string& table, const std::string& chain,
                                            const ruleSpec& rule) {
  auto exists = Exists(table, chain, rule);
  if (!exists) return exists.error();
  if (!*exists) return {};
  return Delete(table, chain, rule);
}

errord::Result<bool> iptablesBatch::Exists(const std::string& table, const std::string& chain,
                                           const ruleSpec& rule) {
  auto t = text(table, rule);
  if (!t) return errord::Unexpected(t.error());
  auto it = chains_.find(chain);
  // A missing chain cannot hold the rule, so this is a plain false, as with the live client.
  if (it == chains_.end()) return false;
  const auto& c = it->second;
  if (std::find(c.rules.begin(), c.rules.end(), *t) != c.rules.end()) return true;
  // The batch created or cleared this chain, so the text comparison above is conclusive.
  if (c.authoritative) return false;
  // The text is gone from the model but the live table still has it, so neither source can settle
  // whether an equivalent rule remains. The call is refused instead of guessing.
  if (std::find(c.deleted.begin(), c.deleted.end(), *t) != c.deleted.end()) {
    return errord::Unexpected(batchRefusal("rule deleted in this batch: " + *t));
  }
  // Perhaps the same rule in iptables' own spelling: the snapshot loaded it so, and the live table
  // still has what the snapshot loaded for this chain.
  if (const std::string listed = listedSpelling(rule);
      !listed.empty() && std::find(c.rules.begin(), c.rules.end(), listed) != c.rules.end() &&
      std::find(c.deleted.begin(), c.deleted.end(), listed) == c.deleted.end()) {
    return true;
  }
  // A miss in the text is not proof, since iptables may print a rule differently from how it was
  // given. Its own -C check compares parsed rules, and nothing from this batch has reached the
  // live table yet.
  auto live = live_.Exists(table, chain, rule);
  if (!live) return errord::Unexpected(live.error());
  return *live;
}

errord::Error iptablesBatch::Insert(const std::string& table, const std::string& chain,
                                    int position, const ruleSpec& rule) {
  auto t = text(table, rule);
  if (!t) return t.error();
  auto it = chains_.find(chain);
  if (it == chains_.end()) return batchNotExist("no chain " + chain);
  auto& rules = it->second.rules;
  // Positions count from 1, and size + 1 means the end: with two rules, 1 to 3 are valid and 3
  // appends. Zero would put the iterator below before the start of the vector.
  if (position < 1 || static_cast<size_t>(position) > rules.size() + 1) {
    return batchRefusal("position " + std::to_string(position) + " in " + chain);
  }
  rules.insert(rules.begin() + (position - 1), *t);
  commands_.push_back("-I " + chain + " " + std::to_string(position) + " " + *t);
  return {};
}

errord::Result<std::vector<std::string>> iptablesBatch::List(const std::string& table,
                                                             const std::string& chain) {
  if (table != table_) return errord::Unexpected(batchRefusal("table " + table));
  auto it = chains_.find(chain);
  if (it == chains_.end()) return errord::Unexpected(batchNotExist("no chain " + chain));
  // The header comes first, then rules with "-A CHAIN" put back, matching the layout of the live
  // client's List.
  std::vector<std::string> lines = {it->second.header};
  for (const auto& rule : it->second.rules) lines.push_back("-A " + chain + " " + rule);
  return lines;
}

errord::Result<std::vector<std::string>> iptablesBatch::ListChains(const std::string& table) {
  if (table != table_) return errord::Unexpected(batchRefusal("table " + table));
  return order_;
}

errord::Error iptablesBatch::NewChain(const std::string& table, const std::string& chain) {
  if (table != table_) return batchRefusal("table " + table);
  // Refused here because a repeated -N would make the restore fail at Commit.
  if (chains_.contains(chain)) return batchRefusal("chain " + chain + " already exists");
  order_.push_back(chain);
  auto& c = chains_[chain];
  c.header = "-N " + chain;
  // A new chain starts empty, so its contents are known completely from the start.
  c.authoritative = true;
  commands_.push_back("-N " + chain);
  return {};
}

// Sends the commands in the order they were queued, which matters because a chain must be created
// before rules are added to it. The queue is not emptied afterwards, so call this once per batch.
errord::Error iptablesBatch::Commit() { return live_.ApplyBatch(table_, commands_); }

errord::Result<std::unique_ptr<iptablesClient>> newCommandIPTables(const std::string& program) {
  auto path = util::LookPath(program);
  if (!path) return errord::Unexpected(path.error());
  // Running --version shows that the program can actually start, so an unusable binary is reported
  // here and not at the first rule change.
  auto version = RunProgram({*path, "--version"}, true);
  if (version.err) {
    return errord::Unexpected(errord::Errorf("%s --version: %w: %s", *path, version.err,
                                             util::TrimASCIISpace(version.out)));
  }
  return std::unique_ptr<iptablesClient>(new commandIPTables(*path));
}

// Takes the path as given and runs nothing, so a wrong path shows up only when the first command
// is run.
std::unique_ptr<ipsetClient> newCommandIPSet(const std::string& path) {
  return std::make_unique<commandIPSet>(path);
}

}  // namespace corvalod::networkacl
