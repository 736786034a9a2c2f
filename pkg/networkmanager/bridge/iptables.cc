/*
 * Turns each rule operation into one run of the iptables program. Public methods choose the action
 * flag, Invoke builds the command line and hands it to the runner, and CommandError turns a failed
 * run into an error that quotes that command line. Exists reads the process result itself because
 * one kind of failure is an answer there. AppendUnique and DeleteIfExists are built from Exists
 * followed by a plain Append or Delete. The object holds just the resolved program path and the
 * runner, and no method here changes either.
 */
#include "pkg/networkmanager/bridge/iptables.h"

#include "internal/util/strings.h"

namespace corvalod::networkmanager::bridge {
namespace {

// Joins with single spaces and no quoting, so the result is for messages; an argument that itself
// contains a space can't be told apart in it.
std::string JoinArgs(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

errord::Error CommandError(const std::vector<std::string>& argv, const util::ProcessResult& res) {
  // Standard output stands in only when standard error has no bytes at all. Trimming drops the
  // trailing newline so the message stays on one line's end.
  std::string output(
      util::TrimASCIISpace(res.stderr_data.empty() ? res.stdout_data : res.stderr_data));
  // Both forms wrap res.err with %w, which keeps the cause reachable for callers that inspect the
  // error.
  if (output.empty()) return errord::Errorf("running [%s]: %w", JoinArgs(argv), res.err);
  return errord::Errorf("running [%s]: %w: %s", JoinArgs(argv), res.err, output);
}

}  // namespace

errord::Result<IPTables> IPTables::New(Runner runner) {
  // The lookup comes before the runner is considered, so even a replaced runner needs an iptables
  // program in the path.
  auto path = util::LookPath("iptables");
  if (!path) return errord::Unexpected(path.error());
  if (!runner) {
    runner = [](const util::Command& cmd) { return util::Run(util::Context::Background(), cmd); };
  }
  return IPTables(*path, std::move(runner));
}

util::ProcessResult IPTables::Invoke(const std::string& table, const std::string& action,
                                     const std::string& chain,
                                     const std::vector<std::string>& rule,
                                     std::vector<std::string>* argv) const {
  *argv = {path_, "-w", "-t", table, action, chain};
  // Every rule element stays a separate argument: table nat, action -C, chain POSTROUTING and rule
  // {-j, MASQUERADE} give "-w -t nat -C POSTROUTING -j MASQUERADE" after the path. A flag and its
  // value must therefore be two elements.
  argv->insert(argv->end(), rule.begin(), rule.end());
  util::Command cmd{.args = *argv};
  return runner_(cmd);
}

errord::Error IPTables::Run(const std::string& table, const std::string& action,
                            const std::string& chain, const std::vector<std::string>& rule) const {
  std::vector<std::string> argv;
  auto res = Invoke(table, action, chain, rule, &argv);
  if (res.err) return CommandError(argv, res);
  return {};
}

errord::Result<bool> IPTables::Exists(const std::string& table, const std::string& chain,
                                      const std::vector<std::string>& rule) const {
  std::vector<std::string> argv;
  auto res = Invoke(table, "-C", chain, rule, &argv);
  if (!res.err) return true;
  // The exit code counts only if the process started; a failed launch has to surface as an error
  // and not as an absent rule.
  if (res.started && res.status.exit_code == 1) return false;
  return errord::Unexpected(CommandError(argv, res));
}

errord::Error IPTables::Append(const std::string& table, const std::string& chain,
                               const std::vector<std::string>& rule) const {
  return Run(table, "-A", chain, rule);
}

// iptables removes the first matching rule per run, so a duplicate of it stays in the chain.
errord::Error IPTables::Delete(const std::string& table, const std::string& chain,
                               const std::vector<std::string>& rule) const {
  return Run(table, "-D", chain, rule);
}

errord::Error IPTables::AppendUnique(const std::string& table, const std::string& chain,
                                     const std::vector<std::string>& rule) const {
  auto exists = Exists(table, chain, rule);
  // When the check itself fails, nothing is appended, since the rule may already be there.
  if (!exists) return exists.error();
  if (*exists) return {};
  return Append(table, chain, rule);
}

errord::Result<std::vector<std::string>> IPTables::List(const std::string& table,
                                                        const std::string& chain) const {
  std::vector<std::string> argv;
  auto res = Invoke(table, "-S", chain, {}, &argv);
  if (res.err) return errord::Unexpected(CommandError(argv, res));
  std::vector<std::string> rules;
  size_t start = 0;
  const std::string& out = res.stdout_data;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // The last line may lack a newline; end then becomes the size, and start moves past it, which
    // ends the loop.
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    // Keeps "-A INPUT -j ACCEPT" and drops "-P INPUT ACCEPT" and "-N" lines. Entries still carry
    // "-A" and the chain name, which Delete adds in its own form, so they can't be passed back as
    // a rule unchanged.
    if (line.starts_with("-A ")) rules.push_back(std::move(line));
    start = end + 1;
  }
  return rules;
}

errord::Error IPTables::DeleteIfExists(const std::string& table, const std::string& chain,
                                       const std::vector<std::string>& rule) const {
  auto exists = Exists(table, chain, rule);
  if (!exists) return exists.error();
  // An absent rule counts as success, so repeated cleanup doesn't fail.
  if (!*exists) return {};
  return Delete(table, chain, rule);
}

}  // namespace corvalod::networkmanager::bridge
