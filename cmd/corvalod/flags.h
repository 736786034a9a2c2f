// The command line, parsed with Go's flag rules: -name or --name, a value after "=" or as the
// next word, booleans without a value (or with =true/=false); parsing stops at the first word
// that is not a flag ("-" alone or anything not starting with "-"), and "--" ends the flags.
#pragma once

#include <string>
#include <vector>

namespace corvalod::cmd {

struct Flags {
  bool version = false;
  std::string root = "/home/vostrel/corvalod";
  std::string config;
  std::string socket = "/run/corvalod/corvalod.sock";
  std::string log_level = "info";
  std::string log_file = "./corvalod.log";
  std::string http_address = "127.0.0.1:23001";
  std::string pprof_address;
};

struct ParseOutcome {
  enum Kind { kOk, kHelp, kError } kind = kOk;
  std::string message;  // the parser's message for kError
};

// Parses `args` (the words after the program name) into `flags`.
ParseOutcome ParseFlags(const std::vector<std::string>& args, Flags* flags);

// The configuration file: `config` when set, else "config.toml" in `root`, joined as a path is
// (an empty root means the working directory, not "/").
std::string ConfigPathOf(const Flags& flags);

// The usage text, as printed for -h and after a parse error.
std::string Usage(const std::string& program);

}  // namespace corvalod::cmd
