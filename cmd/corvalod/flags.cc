/*
 * Parses the daemon's command line and prints its usage text from one table of flags. Defs builds
 * that table around a Flags object, and ParseFlags looks each word up in it and writes through the
 * entry's setter. Usage walks the same table bound to a throwaway object, so a new entry is parsed
 * and listed at once. ConfigPathOf reads the fields that parsing has filled in.
 */
#include "cmd/corvalod/flags.h"

#include <functional>

namespace corvalod::cmd {
namespace {

// `default_text` is only printed by Usage; the value a flag has when it is absent comes from the
// initialisers in Flags, so the two must be changed together.
struct Def {
  std::string name;
  bool is_bool;
  std::string usage;
  std::string default_text;
  std::function<void(const std::string&)> set;
};

// The setters keep the pointer `f`, so the Flags object must outlive the returned table.
std::vector<Def> Defs(Flags* f) {
  return {
      {"config", false, "path to config.toml; defaults to <root>/config.toml", "",
       [f](const std::string& v) { f->config = v; }},
      {"http-address", false, "HTTP listen address for Prometheus metrics", "127.0.0.1:23001",
       [f](const std::string& v) { f->http_address = v; }},
      {"log-file", false, "log file path", "./corvalod.log",
       [f](const std::string& v) { f->log_file = v; }},
      {"log-level", false, "log level, include trace, debug, info, warn, error, fatal, panic",
       "info", [f](const std::string& v) { f->log_level = v; }},
      {"pprof-address", false, "HTTP listen address for pprof; empty disables pprof", "",
       [f](const std::string& v) { f->pprof_address = v; }},
      {"root", false, "configuration directory; config defaults to <root>/config.toml",
       "/home/vostrel/corvalod", [f](const std::string& v) { f->root = v; }},
      {"socket", false, "sandbox socket address", "/run/corvalod/corvalod.sock",
       [f](const std::string& v) { f->socket = v; }},
      {"version", true, "print version information and exit", "",
       [f](const std::string& v) { f->version = v == "true"; }},
  };
}

// Go's strconv.ParseBool.
bool ParseBool(const std::string& v, bool* out) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (v == t) {
      *out = true;
      return true;
    }
  }
  for (const char* t : kFalse) {
    if (v == t) {
      *out = false;
      return true;
    }
  }
  // `*out` is left untouched for a word in neither list.
  return false;
}

}  // namespace

std::string Usage(const std::string& program) {
  Flags unused;
  std::string out = "Usage of " + program + ":\n";
  for (const auto& d : Defs(&unused)) {
    out += "  -" + d.name;
    if (!d.is_bool) out += " string";
    out += "\n    \t" + d.usage;
    if (!d.is_bool && !d.default_text.empty()) out += " (default \"" + d.default_text + "\")";
    out += "\n";
  }
  return out;
}

ParseOutcome ParseFlags(const std::vector<std::string>& args, Flags* flags) {
  auto defs = Defs(flags);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty word or "-" alone ends the flags here, before arg[1] is read.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = (arg[1] == '-') ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string name = arg.substr(dashes);
    // "---x" leaves "-x" after two dashes and "-=v" leaves "=v"; both are refused.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {ParseOutcome::kError, "bad flag syntax: " + arg};
    }
    std::string value;
    bool has_value = false;
    // Only the first "=" splits, so "--root=/a=b" gives root the value "/a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") return {ParseOutcome::kHelp, ""};
    const Def* def = nullptr;
    for (const auto& d : defs) {
      if (d.name == name) def = &d;
    }
    if (def == nullptr) return {ParseOutcome::kError, "flag provided but not defined: -" + name};
    // A boolean never takes the next word: in "-version false" the flag becomes true and parsing
    // stops at "false".
    if (def->is_bool) {
      bool b = true;
      if (has_value && !ParseBool(value, &b)) {
        return {ParseOutcome::kError, "invalid boolean value \"" + value + "\" for -" + name +
                                          ": parse error"};
      }
      // The setter compares with "true", so accepted spellings such as "T" or "1" are reduced to
      // that word first.
      def->set(b ? "true" : "false");
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return {ParseOutcome::kError, "flag needs an argument: -" + name};
      // The next word is taken whatever it looks like, even empty or starting with "-".
      value = args[++i];
    }
    def->set(value);
  }
  return {ParseOutcome::kOk, ""};
}

std::string ConfigPathOf(const Flags& flags) {
  if (!flags.config.empty()) return flags.config;
  // This test must come before back(), which is undefined on an empty string.
  if (flags.root.empty()) return "config.toml";
  return flags.root.back() == '/' ? flags.root + "config.toml" : flags.root + "/config.toml";
}

}  // namespace corvalod::cmd
