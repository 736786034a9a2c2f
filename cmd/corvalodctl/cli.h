// The command line of corvalodctl: the commands, their options, and the parser that turns the
// words of a command line into an Invocation. Nothing here talks to the daemon, so the whole
// grammar is tested without one.
//
//   corvalodctl [--socket PATH] COMMAND [OPTIONS] [ARGS...]
//
// Options are written --name VALUE, --name=VALUE, -x VALUE or -x=VALUE; a boolean option takes no
// value, and short booleans may be joined ("-df"). "--" ends the options. The commands that end
// with a sandbox's command line (run, start, restore) also stop at the word that starts it, so
// that word and every word after it belong to the sandbox; the others take options anywhere among
// their arguments.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errord/errord.h"

namespace corvalod::ctl {

// The status of every error of the client itself or of the daemon, as docker's for its own.
inline constexpr int kClientErrorStatus = 125;

struct OptionSpec {
  std::string_view name;   // the long name, without "--"
  char letter = 0;         // the short name, 0 for none
  std::string_view value;  // the value's placeholder in the help ("ID"); empty for a boolean
  std::string_view help;
  bool repeated = false;   // may be given more than once; each value is kept
};

struct CommandSpec {
  std::string_view name;
  std::vector<std::string_view> aliases;
  std::string_view arguments;  // after "corvalodctl NAME [OPTIONS]" in the help
  std::string_view summary;
  std::string_view details;    // further help text, may be empty
  std::vector<OptionSpec> options;
  int min_args = 0;
  int max_args = 0;  // -1: any number
  // After this many arguments, the next word that is not an option starts the sandbox's command
  // line (every word from there on is an argument); -1: options may come anywhere.
  int command_after = -1;
};

// Every command, in the order the help lists them.
const std::vector<CommandSpec>& Commands();
// The command named or aliased `name`, or none.
const CommandSpec* FindCommand(std::string_view name);

// The options given to a command: each value of an option under its long name ("true" for a
// boolean), in the order given, and the arguments.
struct Options {
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::vector<std::string> args;

  bool Has(std::string_view name) const { return values.find(name) != values.end(); }
  // The last value given, or `fallback`.
  std::string Get(std::string_view name, std::string fallback = "") const;
  const std::vector<std::string>& All(std::string_view name) const;
};

// Where the socket path came from, for the message of a client that reaches no daemon.
enum class SocketSource { kFlag, kEnvironment, kDefault };

struct Invocation {
  std::string socket;
  SocketSource socket_source = SocketSource::kDefault;
  // None: the general help was asked for ("corvalodctl", "--help", "help").
  const CommandSpec* command = nullptr;
  // The help of `command` (or the general one) was asked for instead of running it.
  bool help = false;
  Options options;
};

// The daemon's own default socket, which its service unit keeps.
std::string DefaultSocket();

// Parses the words after the program name. The socket is --socket, else `environment_socket`
// (CORVALOD_SOCKET) when it is set and not empty, else DefaultSocket(). An error's message is
// what the client prints before the hint to ask for help.
[[nodiscard]] errord::Result<Invocation> ParseCommandLine(
    const std::vector<std::string>& words, const char* environment_socket);

// The general help and the help of one command.
std::string GeneralHelp();
std::string CommandHelp(const CommandSpec& command);

}  // namespace corvalod::ctl
