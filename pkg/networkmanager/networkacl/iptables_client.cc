#include "pkg/networkmanager/networkacl/iptables_client.h"

#include <memory>

#include "internal/util/context.h"
#include "internal/util/process.h"
#include "internal/util/strings.h"
#include "pkg/errord/format.h"

namespace corvalod::networkacl {

namespace {

inline constexpr errord::Sentinel errIPTablesNotExist{"iptables: no such rule or chain"};

struct runResult {
  errord::Error err;
  std::string out;
};

runResult RunProgram(const std::vector<std::string>& argv, bool combined) {
  util::Command cmd;
  cmd.args = argv;
  cmd.stdout_to = util::Output::Capture();
  cmd.stderr_to = combined ? util::Output::SameAsStdout() : util::Output::Capture();
  auto res = util::Run(util::Background(), cmd);
  return {res.err, combined ? res.stdout_data : res.stdout_data + res.stderr_data};
}

class commandIPTables final : public iptablesClient {
 public:
  explicit commandIPTables(std::string path) : path_(std::move(path)) {}

  errord::Error Append(const std::string& table, const std::string& chain,
                       const ruleSpec& rule) override {
    return run(table, {"-A", chain}, rule).err;
  }
  errord::Result<bool> ChainExists(const std::string& table, const std::string& chain) override {
    auto chains = ListChains(table);
    if (!chains) return errord::Unexpected(chains.error());
    for (const auto& c : *chains) {
      if (c == chain) return true;
    }
    return false;
  }
  errord::Error ClearChain(const std::string& table, const std::string& chain) override {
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
    auto exists = Exists(table, chain, rule);
    if (!exists) return exists.error();
    if (!*exists) return {};
    return Delete(table, chain, rule);
  }
  errord::Result<bool> Exists(const std::string& table, const std::string& chain,
                              const ruleSpec& rule) override {
    auto r = run(table, {"-C", chain}, rule);
    if (!r.err) return true;
    if (isIPTablesNotExist(r.err)) return false;
    return errord::Unexpected(r.err);
  }
  errord::Error Insert(const std::string& table, const std::string& chain, int position,
                       const ruleSpec& rule) override {
    return run(table, {"-I", chain, std::to_string(position)}, rule).err;
  }
  errord::Result<std::vector<std::string>> List(const std::string& table,
                                                const std::string& chain) override {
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
      if (f.size() >= 2 && (f[0] == "-N" || f[0] == "-P")) chains.emplace_back(f[1]);
    }
    return chains;
  }
  errord::Error NewChain(const std::string& table, const std::string& chain) override {
    return run(table, {"-N", chain}, {}).err;
  }

 private:
  runResult run(const std::string& table, const std::vector<std::string>& op,
                const ruleSpec& rule) {
    std::vector<std::string> argv = {path_, "-t", table, "-w"};
    argv.insert(argv.end(), op.begin(), op.end());
    argv.insert(argv.end(), rule.begin(), rule.end());
    util::Command cmd;
    cmd.args = argv;
    auto res = util::Run(util::Background(), cmd);
    runResult out{{}, res.stdout_data};
    if (res.err) {
      const std::string stderrText(util::TrimASCIISpace(res.stderr_data));
      std::string msg = errord::Sprintf("running %v: %s: %s", util::JoinStrings(argv, " "),
                                        res.err.Message(), stderrText);
      const bool notExist = res.status.exit_code == 1 &&
                            (stderrText.find("Bad rule") != std::string::npos ||
                             stderrText.find("No chain/target/match") != std::string::npos);
      std::vector<errord::Error> causes = {res.err};
      if (notExist) causes.push_back(errord::Error(errIPTablesNotExist));
      out.err = errord::Error::Wrap(std::move(msg), std::move(causes));
    }
    return out;
  }

  std::string path_;
};

class commandIPSet final : public ipsetClient {
 public:
  explicit commandIPSet(std::string path) : path_(std::move(path)) {}
  errord::Error Run(const std::vector<std::string>& args) override {
    auto r = Output(args);
    return r ? errord::Error() : r.error();
  }
  errord::Result<std::string> Output(const std::vector<std::string>& args) override {
    std::vector<std::string> argv = {path_};
    argv.insert(argv.end(), args.begin(), args.end());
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

errord::Result<std::unique_ptr<iptablesClient>> newCommandIPTables(const std::string& program) {
  auto path = util::LookPath(program);
  if (!path) return errord::Unexpected(path.error());
  auto version = RunProgram({*path, "--version"}, true);
  if (version.err) {
    return errord::Unexpected(errord::Errorf("%s --version: %w: %s", *path, version.err,
                                             util::TrimASCIISpace(version.out)));
  }
  return std::unique_ptr<iptablesClient>(new commandIPTables(*path));
}

std::unique_ptr<ipsetClient> newCommandIPSet(const std::string& path) {
  return std::make_unique<commandIPSet>(path);
}

}  // namespace corvalod::networkacl
