/*
 * Turns the words of a command line into an Invocation and builds the help texts, both from one
 * table of commands. ParseCommandLine reads the words before the command, finds the command in the
 * table and hands the rest to ParseCommandWords, which collects options and arguments and then
 * checks them against the command's limits. GeneralHelp and CommandHelp walk the same table, so an
 * option added there is both parsed and listed. An Invocation points into the table, which
 * Commands builds once and then leaves unchanged.
 */
#include "cmd/corvalodctl/cli.h"

#include <algorithm>

#include "cmd/corvalod/flags.h"
#include "internal/util/strings.h"
#include "pkg/errord/format.h"

namespace corvalod::ctl {
namespace {

// What run, start and restore share: the sandbox's definition.
std::vector<OptionSpec> SandboxOptions() {
  // --id and --name are separate entries so that both are accepted and listed, but the parser
  // stores either under "id"; code that reads the options must ask for "id".
  return {
      {"id", 0, "ID", "the sandbox's identifier, \"sbox-\" and more; a new \"sbox-<uuid>\" when absent"},
      {"name", 0, "ID", "the same as --id"},
      {"runtime", 0, "NAME", "the runtime that runs it (default \"runc\")"},
      {"rootfs", 0, "DIR|IMAGE",
       "its root filesystem: a folder of this host (a path that starts with \"/\" or \".\", or a "
       "folder that exists), else an image reference"},
      {"read-only", 0, "", "the sandbox sees its root filesystem read-only"},
      {"cpus", 0, "CPUS", "CPUs it may use: a decimal (\"0.5\") or millicores (\"500m\")"},
      {"memory", 'm', "SIZE", "its memory limit: MiB, or a number with k, m, g or t (\"512m\", \"2g\")"},
      {"env", 'e', "KEY[=VALUE]",
       "an environment variable; KEY alone takes this shell's value, if it has one", true},
      {"workdir", 'w', "DIR", "the working folder inside the sandbox (default \"/\")"},
      {"volume", 'v', "HOST:TARGET[:ro]",
       "bind the host path HOST at TARGET inside the sandbox, read-only with \":ro\"", true},
      {"publish", 'p', "HOST:SANDBOX[/PROTO]",
       "forward the host port HOST to the sandbox's port SANDBOX (tcp unless PROTO names "
       "another); the daemon's own form \"PROTO:HOST:SANDBOX\" works as well", true},
      {"label", 'l', "KEY=VALUE", "a label, which ps --label selects by", true},
      {"network-policy", 0, "FILE",
       "its network policy: a JSON file in the protobuf JSON form of runtime.v1.NetworkPolicy "
       "(\"-\" reads standard input)"},
      {"stdout", 0, "FILE",
       "the host file that receives its standard output; by default a file in a new folder "
       "below $TMPDIR (or /tmp), which rm and --rm remove with the sandbox"},
      {"stderr", 0, "FILE", "the host file that receives its standard error; the default as for --stdout"},
  };
}

// The options of run alone come first, and the help lists them in this order. FindLetter returns
// the first match, so a short letter added here must not be one that SandboxOptions uses.
std::vector<OptionSpec> RunOptions() {
  std::vector<OptionSpec> options = {
      {"detach", 'd', "", "start it and print its identifier, as start does"},
      {"rm", 0, "", "delete the sandbox once it has ended (or the time-out has passed)"},
      {"timeout", 0, "DURATION",
       "stop waiting after DURATION (\"90s\", \"5m\", \"1h30m\"; plain seconds too) and exit "
       "with status 124; the sandbox keeps running unless --rm is given"},
  };
  auto shared = SandboxOptions();
  options.insert(options.end(), shared.begin(), shared.end());
  return options;
}

const std::vector<OptionSpec> kOutputOption = {
    {"output", 'o', "FORMAT", "\"table\" (the default) or \"json\""},
};

// The numbers that end an entry are min_args, max_args and, where given, command_after. For run,
// `1, -1, 0` means at least one word, no upper limit, and a sandbox command that starts at the
// first argument; for restore, `1, -1, 1` lets DIR come before it. The texts are string views, so
// they must refer to storage that outlives the table, as literals do.
std::vector<CommandSpec> MakeCommands() {
  std::vector<OptionSpec> psOptions = kOutputOption;
  psOptions.push_back({"quiet", 'q', "", "print the identifiers only"});
  psOptions.push_back({"label", 'l', "KEY=VALUE", "only the sandboxes with this label", true});
  return {
      {"run", {}, "[--] COMMAND [ARG...]",
       "Start a sandbox, follow its output until it ends, and exit with its exit code.",
       "The sandbox's standard output and error are printed here as it writes them. Interrupting "
       "the client (SIGINT, SIGTERM) stops following; with --rm the sandbox is deleted, else it "
       "keeps running. Errors of the client or the daemon exit with status 125.",
       RunOptions(), 1, -1, 0},
      {"start", {}, "[--] COMMAND [ARG...]",
       "Start a sandbox in the background and print its identifier (run --detach).", "",
       SandboxOptions(), 1, -1, 0},
      {"wait", {}, "ID [ID...]", "Wait until each sandbox has ended and print its exit code.", "",
       {}, 1, -1},
      {"rm", {"delete"}, "ID [ID...]",
       "Delete sandboxes; a running one only with --force, which kills it.",
       "With --force an identifier the daemon does not know is no error.",
       {{"force", 'f', "", "delete running sandboxes as well, and ignore unknown identifiers"}}, 1,
       -1},
      {"ps", {"ls"}, "", "List the sandboxes.", "", psOptions, 0, 0},
      {"inspect", {}, "ID", "Print what the daemon knows of a sandbox, as JSON.", "", {}, 1, 1},
      {"stats", {}, "ID", "Print a sandbox's CPU and memory counters, as JSON.", "", {}, 1, 1},
      {"checkpoint", {}, "ID DIR", "Write a checkpoint of a sandbox into the folder DIR.",
       "The runtime must support it (see runtimes).",
       {{"timeout", 0, "DURATION", "the time the checkpoint may take (default 5m)"},
        {"compress", 0, "", "ask the runtime to compress the checkpoint"},
        {"leave-running", 0, "", "the sandbox keeps running after the checkpoint"},
        {"snapshot-type", 0, "TYPE", "the kind of snapshot the runtime writes (default a full one)"}},
       2, 2},
      {"restore", {}, "DIR [--] [COMMAND [ARG...]]",
       "Start a sandbox from the checkpoint in the folder DIR and print its identifier.",
       "It takes the options of start: the restored sandbox needs its root filesystem and "
       "runtime again.",
       SandboxOptions(), 1, -1, 1},
      {"policy", {}, "ID FILE",
       "Replace a sandbox's network policy with the one in FILE (\"-\" reads standard input).",
       "FILE holds a runtime.v1.NetworkPolicy in the protobuf JSON form, for example\n"
       "  {\"schema_version\": 2, \"traffic\": {\"ingress_default_action\": "
       "\"NETWORK_POLICY_ACTION_DENY\",\n"
       "   \"egress_default_action\": \"NETWORK_POLICY_ACTION_ALLOW\"}}",
       {}, 2, 2},
      {"runtimes", {}, "", "List the runtimes the daemon has loaded.",
       "The daemon answers once it is ready, about half a minute after its start.", kOutputOption,
       0, 0},
      {"health", {}, "[SERVICE]",
       "Print the daemon's health (SERVING or NOT_SERVING); exit 0 only when it serves.",
       "SERVICE is \"sandbox\" or \"\" (the whole server, the default).", {}, 0, 1},
      {"version", {}, "", "Print the client's version.", "", {}, 0, 0},
  };
}

// The returned pointer refers into `command.options` and is valid only while that vector is
// unchanged.
const OptionSpec* FindOption(const CommandSpec& command, std::string_view name) {
  for (const auto& o : command.options) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

const OptionSpec* FindLetter(const CommandSpec& command, char letter) {
  for (const auto& o : command.options) {
    // An option without a short name holds 0, which must not match anything.
    if (o.letter != 0 && o.letter == letter) return &o;
  }
  return nullptr;
}

errord::Error Refuse(const std::string& message) { return errord::Error::New(message); }

constexpr size_t kHelpWidth = 100;

// `text` in lines of at most kHelpWidth columns, each after `indent` spaces but the first, which
// goes after `first` (padded to the indent, or on a line of its own when it is wider).
std::string Wrap(std::string_view text, size_t indent, std::string first = "") {
  std::string out;
  std::string line = first;
  // A `first` that fills the indent leaves no gap before the text, so it gets its own line. With
  // the indent of 32, "  -p, --publish HOST:SANDBOX[/PROTO]" has 36 columns and stands alone,
  // while "  -l, --label KEY=VALUE" has 23 and is padded.
  if (!line.empty() && line.size() >= indent) {
    out += line + "\n";
    line.clear();
  }
  bool empty = true;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(start, end - start);
    start = end + 1;
    // Runs of spaces give empty words, which are dropped, so spacing inside the text is not kept.
    if (word.empty()) continue;
    // The test is skipped while the line holds no word yet, so a word wider than the limit is put
    // on a line uncut instead of being pushed down forever.
    if (!empty && line.size() + 1 + word.size() > kHelpWidth) {
      out += line + "\n";
      line.clear();
      empty = true;
    }
    if (empty) {
      // Pads whatever is on the line, `first` or nothing, up to the indent.
      line.resize(indent, ' ');
    } else {
      line += ' ';
    }
    line += word;
    empty = false;
  }
  // Empty text still gives a newline, which is how Paragraphs keeps a blank line.
  return out + line + "\n";
}

// Paragraphs of help text, each wrapped; "\n" keeps a line break, an indented line its layout.
std::string Paragraphs(std::string_view text) {
  std::string out;
  for (auto line : util::Split(text, '\n')) {
    // A leading space marks text such as the JSON example of policy, whose layout wrapping would
    // destroy.
    out += line.starts_with(" ") ? std::string(line) + "\n" : Wrap(line, 0);
  }
  return out;
}

// Parses the options and arguments of `command` from `words[i...]` into `inv`.
errord::Error ParseCommandWords(const CommandSpec& command, const std::vector<std::string>& words,
                                size_t i, Invocation& inv) {
  Options& out = inv.options;
  // Each value is appended, even for an option that may be given once; the loop after the parsing
  // looks for conflicts.
  auto set = [&](const OptionSpec& o, std::string value) {
    // Where two names mean one option (--name for --id), the value is kept under the first.
    std::string key(o.name == "name" ? "id" : o.name);
    out.values[key].push_back(std::move(value));
  };
  bool only_args = false;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    // "-" alone is an argument, which policy needs for standard input.
    if (only_args || w.size() < 2 || w[0] != '-') {
      // The count is taken before this word is added. In "restore /ck --id sbox-a sh -c ls", /ck
      // finds 0 arguments and options stay open; sh finds 1, reaches command_after and closes
      // them, so -c goes to the sandbox.
      if (command.command_after >= 0 &&
          static_cast<int>(out.args.size()) >= command.command_after) {
        only_args = true;
      }
      out.args.push_back(w);
      continue;
    }
    // Only the first "--" is dropped; a later one is caught by the branch above and kept as an
    // argument.
    if (w == "--") {
      only_args = true;
      continue;
    }
    // Returns before the argument counts are checked, so "run --help" works without a command.
    // Once the sandbox's command has begun, -h is that command's own.
    if (w == "-h" || w == "--help") {
      inv.help = true;
      return {};
    }
    if (w.starts_with("--")) {
      const size_t eq = w.find('=');
      // For "--id=x" the "=" is at index 4, so the name is the 2 characters after the dashes.
      const std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const OptionSpec* o = FindOption(command, name);
      if (o == nullptr) {
        return Refuse(errord::Sprintf("unknown option --%s for %q", name, command.name));
      }
      // A boolean refuses even "--rm=true". Other options take the text after "=", which may be
      // empty, or else the whole next word, even one that starts with "-".
      if (o->value.empty()) {
        if (eq != std::string::npos) {
          return Refuse(errord::Sprintf("option --%s takes no value", name));
        }
        set(*o, "true");
      } else if (eq != std::string::npos) {
        set(*o, w.substr(eq + 1));
      } else if (i + 1 < words.size()) {
        set(*o, words[++i]);
      } else {
        return Refuse(errord::Sprintf("option --%s needs a value (%s)", name, o->value));
      }
      continue;
    }
    // A cluster of short options: booleans, then at most one that takes the rest of the word (after
    // an optional "=") or the next word as its value.
    for (size_t k = 1; k < w.size(); ++k) {
      const OptionSpec* o = FindLetter(command, w[k]);
      if (o == nullptr) {
        return Refuse(errord::Sprintf("unknown option -%s for %q", std::string(1, w[k]),
                                      command.name));
      }
      if (o->value.empty()) {
        set(*o, "true");
        continue;
      }
      std::string rest = w.substr(k + 1);
      // Only one "=" is removed, so "-e=A=B" gives "A=B".
      if (rest.starts_with("=")) rest.erase(0, 1);
      // The second test covers "-m=": `rest` is empty by then, but the word did carry a value, so
      // the empty value is kept and the next word is not consumed.
      if (!rest.empty() || k + 1 < w.size()) {
        set(*o, rest);
      } else if (i + 1 < words.size()) {
        set(*o, words[++i]);
      } else {
        return Refuse(errord::Sprintf("option -%s needs a value (%s)", std::string(1, w[k]),
                                      o->value));
      }
      // The rest of the word was the value, so its letters must not be read as options: "-dm512m"
      // is -d and then -m with "512m".
      break;
    }
  }
  // "--id a --name b" leaves two different values under "id" and is refused, while "--rm --rm"
  // leaves "true" twice and passes.
  for (const auto& [name, values] : out.values) {
    const OptionSpec* o = FindOption(command, name);
    if (o != nullptr && !o->repeated && values.size() > 1 && values.front() != values.back()) {
      return Refuse(errord::Sprintf("option --%s is given more than once", name));
    }
  }
  const int n = static_cast<int>(out.args.size());
  if (n < command.min_args) {
    return Refuse(errord::Sprintf("%q needs %s", command.name,
                                  command.arguments.empty() ? "no arguments" : command.arguments));
  }
  // A negative max_args sets no limit. A command that takes no arguments names the first stray
  // word, the others show the form they expect.
  if (command.max_args >= 0 && n > command.max_args) {
    return Refuse(command.max_args == 0
                      ? errord::Sprintf("%q takes no arguments, got %q", command.name, out.args[0])
                      : errord::Sprintf("%q takes %s, got %d arguments", command.name,
                                        command.arguments, n));
  }
  return {};
}

}  // namespace

std::string Options::Get(std::string_view name, std::string fallback) const {
  auto it = values.find(name);
  return it == values.end() || it->second.empty() ? fallback : it->second.back();
}

// The reference points into `values`, or to a shared empty list for an option that was not given,
// so it must not be used after this object is gone.
const std::vector<std::string>& Options::All(std::string_view name) const {
  static const std::vector<std::string> kNone;
  auto it = values.find(name);
  return it == values.end() ? kNone : it->second;
}

// Built on first use and never changed afterwards, so pointers from FindCommand stay valid while
// the program runs.
const std::vector<CommandSpec>& Commands() {
  static const std::vector<CommandSpec> commands = MakeCommands();
  return commands;
}

// An alias gives the same entry as the name: "delete" returns rm, and later messages say "rm".
const CommandSpec* FindCommand(std::string_view name) {
  for (const auto& c : Commands()) {
    if (c.name == name || std::find(c.aliases.begin(), c.aliases.end(), name) != c.aliases.end()) {
      return &c;
    }
  }
  return nullptr;
}

// Read from the daemon's own Flags, so a new default there reaches the client as well.
std::string DefaultSocket() { return cmd::Flags().socket; }

errord::Result<Invocation> ParseCommandLine(const std::vector<std::string>& words,
                                            const char* environment_socket) {
  Invocation inv;
  // An empty variable counts as unset. In the other branch socket_source keeps its initial
  // kDefault.
  if (environment_socket != nullptr && *environment_socket != '\0') {
    inv.socket = environment_socket;
    inv.socket_source = SocketSource::kEnvironment;
  } else {
    inv.socket = DefaultSocket();
  }
  size_t i = 0;
  // Only words before the command are read here. A --socket after it goes to ParseCommandWords,
  // where no command defines it.
  for (; i < words.size() && words[i].starts_with("-"); ++i) {
    const std::string& w = words[i];
    if (w == "-h" || w == "--help") {
      inv.help = true;
      return inv;
    }
    // Runs the version command; the words after it are not looked at.
    if (w == "--version") {
      inv.command = FindCommand("version");
      return inv;
    }
    if (w == "--socket" || w.starts_with("--socket=")) {
      if (w == "--socket") {
        if (i + 1 == words.size()) {
          return errord::Unexpected(Refuse("option --socket needs a value (PATH)"));
        }
        inv.socket = words[++i];
      } else {
        // 9 is the length of "--socket=".
        inv.socket = w.substr(9);
      }
      // An empty flag is an error, unlike an empty environment variable, which falls back to the
      // default.
      if (inv.socket.empty()) return errord::Unexpected(Refuse("option --socket is empty"));
      inv.socket_source = SocketSource::kFlag;
      continue;
    }
    return errord::Unexpected(Refuse(errord::Sprintf("unknown option %s", w)));
  }
  if (i == words.size()) {
    inv.help = true;
    return inv;
  }
  // "help" is not in the command table, so it must be handled before the lookup below. Without a
  // further word `command` stays null, which selects the general help.
  if (words[i] == "help") {
    inv.help = true;
    if (i + 1 < words.size()) {
      inv.command = FindCommand(words[i + 1]);
      if (inv.command == nullptr) {
        return errord::Unexpected(Refuse(errord::Sprintf("unknown command %q", words[i + 1])));
      }
    }
    return inv;
  }
  inv.command = FindCommand(words[i]);
  if (inv.command == nullptr) {
    return errord::Unexpected(Refuse(errord::Sprintf("unknown command %q", words[i])));
  }
  // Parsing goes on at the word after the command, and inv.command is already set in case the
  // command's own --help ends it early.
  if (auto err = ParseCommandWords(*inv.command, words, i + 1, inv)) return errord::Unexpected(err);
  return inv;
}

std::string GeneralHelp() {
  std::string out =
      "Usage:  corvalodctl [--socket PATH] COMMAND [OPTIONS] [ARGS...]\n"
      "\n"
      "The command-line client of the corvalod daemon.\n"
      "\n"
      "Options:\n"
      "      --socket PATH   the daemon's API socket; else CORVALOD_SOCKET, else " +
      DefaultSocket() +
      "\n"
      "  -h, --help          print this help (\"corvalodctl COMMAND --help\" for a command's)\n"
      "\n"
      "Commands:\n";
  for (const auto& c : Commands()) {
    std::string name(c.name);
    for (auto a : c.aliases) name += ", " + std::string(a);
    // Pads the names to 12 columns and leaves at least one space after a longer one: "rm, delete"
    // has 10 characters and gets 2.
    out += "  " + name + std::string(name.size() < 12 ? 12 - name.size() : 1, ' ') +
           std::string(c.summary) + "\n";
  }
  out += "\nErrors of the client or the daemon exit with status 125.\n";
  return out;
}

std::string CommandHelp(const CommandSpec& command) {
  std::string out = "Usage:  corvalodctl " + std::string(command.name);
  if (!command.options.empty()) out += " [OPTIONS]";
  if (!command.arguments.empty()) out += " " + std::string(command.arguments);
  out += "\n\n" + Paragraphs(command.summary);
  if (!command.details.empty()) out += "\n" + Paragraphs(command.details);
  if (!command.aliases.empty()) {
    out += "\nAliases: ";
    for (size_t i = 0; i < command.aliases.size(); ++i) {
      out += (i ? ", " : "") + std::string(command.aliases[i]);
    }
    out += "\n";
  }
  out += "\nOptions:\n";
  // A copy, because the table is shared. The help entry is added for display only; the parser
  // recognises -h and --help by itself.
  auto withHelp = command.options;
  withHelp.push_back({"help", 'h', "", "print this help"});
  for (const auto& o : withHelp) {
    // Both forms are 6 columns wide, so the long names line up with or without a letter.
    std::string left = o.letter ? std::string("  -") + o.letter + ", " : std::string("      ");
    left += "--" + std::string(o.name);
    if (!o.value.empty()) left += " " + std::string(o.value);
    out += Wrap(std::string(o.help) + (o.repeated ? " (repeatable)" : ""), 32, left);
  }
  return out;
}

}  // namespace corvalod::ctl
