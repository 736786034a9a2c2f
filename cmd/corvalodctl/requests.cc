/*
 * Turns the words of the command line into the protobuf StartRequest sent to the daemon.
 * BuildStartRequest drives it: it takes options one after another, hands each value with a syntax
 * of its own to a parser here, and returns the first error, dropping the half-built request. The
 * parsers depend only on their arguments, and their errors quote the text as the user typed it.
 * What has to come from outside, such as a new id, an environment variable, a folder check or a
 * file's content, is asked of the StartContext.
 */
#include "cmd/corvalodctl/requests.h"

#include <cmath>
#include <filesystem>
#include <utility>
#include <vector>

#include <google/protobuf/util/json_util.h>

#include "internal/util/strings.h"
#include "pkg/errord/format.h"

namespace corvalod::ctl {
namespace {

errord::Error Invalid(const std::string& message) { return errord::Error::New(message); }

bool IsDigits(std::string_view s) {
  // An empty string is refused too, so std::stoll and std::stod are not called on text without a
  // digit.
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A non-negative decimal: digits with at most one "." between or after them. Refuses what strtod
// would also take (signs, exponents, "inf", hexadecimal).
std::optional<double> Decimal(std::string_view s) {
  // Splits at the first dot, and each side must then be digits: "0.5" and "12" pass, ".5" and "5."
  // do not. A second dot, as in "1.2.3", ends up in the fraction and fails there.
  const size_t dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? "" : s.substr(dot + 1);
  if (!IsDigits(whole) || (dot != std::string_view::npos && !IsDigits(fraction))) {
    return std::nullopt;
  }
  return std::stod(std::string(s));
}

// "KEY=VALUE" with a non-empty key.
errord::Result<std::pair<std::string, std::string>> KeyValue(const std::string& text,
                                                              std::string_view option) {
  // Splits at the first "=", so the value may hold more of them: "a=b=c" gives "a" and "b=c". "a="
  // gives an empty value.
  const size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) {
    return errord::Unexpected(Invalid(errord::Sprintf("invalid --%s %q: want KEY=VALUE", option, text)));
  }
  return std::make_pair(text.substr(0, eq), text.substr(eq + 1));
}

// A root filesystem named by a path, not by an image reference.
bool LooksLikePath(const std::string& text) {
  // Goes by spelling alone and does not look at the disk. A bare "a/b" is not a path here, since
  // an image reference can look the same; BuildStartRequest settles that case by asking whether
  // such a folder exists.
  return text.starts_with("/") || text == "." || text == ".." || text.starts_with("./") ||
         text.starts_with("../");
}

}  // namespace

std::string AbsolutePath(const std::string& path, const std::string& cwd) {
  namespace fs = std::filesystem;
  // Joining with an absolute path drops cwd, so "/srv" stays "/srv", while "../x" from "/home/u"
  // becomes "/home/x". The dots are resolved on the text alone, without following links. An empty
  // path gives cwd itself, and the result is absolute only if cwd is.
  std::string out = (fs::path(cwd) / fs::path(path)).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

errord::Result<int64_t> ParseMillicores(const std::string& text) {
  const auto bad = [&] {
    return errord::Unexpected(Invalid(errord::Sprintf(
        "invalid --cpus %q: want a number of CPUs (\"0.5\") or millicores (\"500m\")", text)));
  };
  int64_t millicores = 0;
  if (text.ends_with("m")) {
    const std::string digits = text.substr(0, text.size() - 1);
    // Twelve digits at most keeps std::stoll within int64_t. The "m" form takes whole numbers
    // only: "0.5m" is refused.
    if (!IsDigits(digits) || digits.size() > 12) return bad();
    millicores = std::stoll(digits);
  } else {
    auto cpus = Decimal(text);
    // The bound keeps the product below at 1e12 or less, well inside what llround can return.
    if (!cpus || *cpus > 1e9) return bad();
    // Rounds to the nearest millicore, which also absorbs floating-point error: "0.5" gives 500
    // and "1.2346" gives 1235.
    millicores = std::llround(*cpus * 1000);
  }
  // Checked after rounding, so it catches "0.0004", which rounds to 0, as well as "0" and "0m".
  if (millicores < 1) {
    return errord::Unexpected(Invalid(errord::Sprintf("invalid --cpus %q: less than 1 millicore", text)));
  }
  return millicores;
}

// Splits the text into a number and a unit, scales the number to MiB and accepts only a whole
// result: "1.5g" is 1.5 * 1024 = 1536, and a bare "512" is already MiB.
errord::Result<int64_t> ParseMemoryMiB(const std::string& text) {
  const auto bad = [&] {
    return errord::Unexpected(Invalid(errord::Sprintf(
        "invalid --memory %q: want MiB (\"512\") or a size with k, m, g or t (\"512m\", \"2g\")",
        text)));
  };
  const size_t unit_at = text.find_first_not_of("0123456789.");
  auto number = Decimal(std::string_view(text).substr(0, unit_at));
  // Applied before the unit is known. Even with "t" the result is at most 1e12 * 1048576, about
  // 1.05e18, which still fits int64_t for the cast at the end.
  if (!number || *number > 1e12) return bad();
  std::string unit = util::ToLower(unit_at == std::string::npos ? "" : text.substr(unit_at));
  // A lone "b" means bytes and must keep its letter; longer units lose their "ib" or "b", so "GiB"
  // and "gb" both become "g".
  if (unit.size() > 1 && unit != "b") {
    // "kb", "kib", "mb", "mib", ...: all binary, as docker reads them.
    if (unit.ends_with("ib")) {
      unit.resize(unit.size() - 2);
    } else if (unit.ends_with("b")) {
      unit.pop_back();
    }
  }
  double mib = 0;
  if (unit.empty() || unit == "m") {
    mib = *number;
  } else if (unit == "b") {
    mib = *number / (1024.0 * 1024.0);
  } else if (unit == "k") {
    mib = *number / 1024.0;
  } else if (unit == "g") {
    mib = *number * 1024.0;
  } else if (unit == "t") {
    mib = *number * 1024.0 * 1024.0;
  } else {
    return bad();
  }
  // Refuses rather than rounds: "2048k" is 2 MiB, but "1536k" would be 1.5.
  if (mib != std::floor(mib)) {
    return errord::Unexpected(
        Invalid(errord::Sprintf("invalid --memory %q: not a whole number of MiB", text)));
  }
  // Only zero can still get here, since fractions were refused above.
  if (mib < 1) {
    return errord::Unexpected(Invalid(errord::Sprintf("invalid --memory %q: less than 1 MiB", text)));
  }
  return static_cast<int64_t>(mib);
}

errord::Result<std::chrono::milliseconds> ParseDuration(const std::string& text) {
  const auto bad = [&] {
    return errord::Unexpected(Invalid(errord::Sprintf(
        "invalid duration %q: want seconds (\"30\") or a duration such as \"90s\", \"5m\", "
        "\"1h30m\"", text)));
  };
  double ms = 0;
  // A plain number is seconds, fractions included: "1.5" gives 1500 ms. Anything else is read
  // below as number and unit pairs that add up: "1h30m" is 3,600,000 + 1,800,000 = 5,400,000 ms.
  if (auto seconds = Decimal(text)) {
    ms = *seconds * 1000;
  } else {
    std::string_view rest = text;
    // Without this, empty text would skip the loop and be reported as out of range instead of
    // malformed.
    if (rest.empty()) return bad();
    while (!rest.empty()) {
      const size_t unit_at = rest.find_first_not_of("0123456789.");
      // Zero means a unit without a number, npos a number without a unit. So "1h30" is refused
      // rather than guessed at.
      if (unit_at == 0 || unit_at == std::string_view::npos) return bad();
      auto number = Decimal(rest.substr(0, unit_at));
      if (!number) return bad();
      rest.remove_prefix(unit_at);
      // The unit runs to the next digit or dot, so "ms" is compared whole and not taken for
      // minutes.
      const size_t unit_end = rest.find_first_of("0123456789.");
      const std::string_view unit = rest.substr(0, unit_end);
      rest.remove_prefix(unit.size());
      if (unit == "ms") {
        ms += *number;
      } else if (unit == "s") {
        ms += *number * 1000;
      } else if (unit == "m") {
        ms += *number * 60'000;
      } else if (unit == "h") {
        ms += *number * 3'600'000;
      } else {
        return bad();
      }
    }
  }
  // A bound far beyond any wait that still fits the clocks' arithmetic.
  if (ms < 1 || ms > 1e13) {
    return errord::Unexpected(Invalid(errord::Sprintf("invalid duration %q: out of range", text)));
  }
  return std::chrono::milliseconds(std::llround(ms));
}

// Brings both accepted spellings to PROTOCOL:HOSTPORT:SANDBOXPORT: "8080:80" becomes "tcp:8080:80"
// and "53:53/UDP" becomes "udp:53:53".
errord::Result<std::string> ParsePublish(const std::string& text) {
  const auto bad = [&] {
    return errord::Unexpected(Invalid(errord::Sprintf(
        "invalid --publish %q: want HOSTPORT:SANDBOXPORT[/PROTOCOL] or PROTOCOL:HOSTPORT:SANDBOXPORT",
        text)));
  };
  std::string ports = text;
  std::string protocol = "tcp";
  if (const size_t slash = text.find('/'); slash != std::string::npos) {
    ports = text.substr(0, slash);
    protocol = util::ToLower(text.substr(slash + 1));
    if (protocol.empty()) return bad();
  }
  const auto parts = util::Split(ports, ':');
  if (parts.size() == 3 && ports.size() == text.size() && !parts[0].empty() &&
      parts[0].find('.') == std::string_view::npos) {
    // The daemon's own form, its protocol by name or number; the daemon checks the rest. (A
    // host address in front, as docker takes one, is not.)
    return text;
  }
  // Checks that the ports are digits, not that they are in range.
  if (parts.size() != 2 || !IsDigits(parts[0]) || !IsDigits(parts[1])) return bad();
  return protocol + ":" + std::string(parts[0]) + ":" + std::string(parts[1]);
}

errord::Result<v1::Mount> ParseVolume(const std::string& text, const std::string& cwd) {
  const auto parts = util::Split(text, ':');
  // A third part can only be "ro" or "rw", so other mount options are refused here and a path
  // containing ":" cannot be given.
  if (parts.size() < 2 || parts.size() > 3 || parts[0].empty() || parts[1].empty() ||
      (parts.size() == 3 && parts[2] != "ro" && parts[2] != "rw")) {
    return errord::Unexpected(Invalid(
        errord::Sprintf("invalid --volume %q: want HOSTPATH:TARGET, with \":ro\" or \":rw\" after it", text)));
  }
  v1::Mount mount;
  mount.set_type("bind");
  // A relative host path is a folder below cwd, not a named volume: "data:/srv" from "/home/u"
  // mounts "/home/u/data".
  mount.set_host_path(AbsolutePath(std::string(parts[0]), cwd));
  // The target is the daemon's to check: it refuses one that is not absolute and clean.
  mount.set_target(std::string(parts[1]));
  // A recursive bind, so what is mounted below the host folder shows up in the sandbox too.
  mount.add_options("rbind");
  mount.add_options(parts.size() == 3 ? std::string(parts[2]) : "rw");
  return mount;
}

errord::Result<v1::NetworkPolicy> ParseNetworkPolicy(const std::string& json,
                                                     const std::string& source) {
  v1::NetworkPolicy policy;
  google::protobuf::util::JsonParseOptions options;
  // A misspelt key in the policy must be an error; if ignored, the sandbox would start without the
  // rule the user wrote.
  options.ignore_unknown_fields = false;
  const auto status = google::protobuf::util::JsonStringToMessage(json, &policy, options);
  if (!status.ok()) {
    return errord::Unexpected(Invalid(errord::Sprintf("read network policy %s: %s", source,
                                                     std::string(status.message()))));
  }
  return policy;
}

errord::Result<v1::StartRequest> BuildStartRequest(const Options& options,
                                                   const std::vector<std::string>& command,
                                                   const StartContext& ctx) {
  v1::StartRequest req;
  // A new id is drawn only when the user gave none.
  req.set_sandbox_id(options.Has("id") ? options.Get("id") : ctx.new_id());
  req.set_runtime(options.Get("runtime", std::string(kDefaultRuntime)));

  const std::string rootfs = options.Get("rootfs");
  if (rootfs.empty()) {
    return errord::Unexpected(Invalid("--rootfs is required: a folder of this host or an image reference"));
  }
  auto* root = req.mutable_rootfs();
  // A path by spelling is LOCAL even if nothing exists there, so a mistyped "./rootfs" is not sent
  // as an image reference. A bare name is LOCAL only when it is a folder below cwd, and that
  // folder then wins over an image of the same name.
  if (LooksLikePath(rootfs) || ctx.is_directory(AbsolutePath(rootfs, ctx.cwd))) {
    root->set_type(v1::LOCAL);
    root->set_path(AbsolutePath(rootfs, ctx.cwd));
  } else {
    root->set_type(v1::IMAGE);
    root->set_image_url(rootfs);
  }
  root->set_readonly(options.Has("read-only"));

  for (const auto& word : command) req.add_command(word);
  req.set_cwd(options.Get("workdir"));

  // "KEY=VALUE" sets the value, and "KEY" alone passes on the client's own variable. One the
  // client does not have is left out without an error. A repeated key keeps the value handled
  // last.
  for (const auto& e : options.All("env")) {
    const size_t eq = e.find('=');
    if (eq != std::string::npos) {
      (*req.mutable_envs())[e.substr(0, eq)] = e.substr(eq + 1);
    } else if (auto value = ctx.getenv(e)) {
      (*req.mutable_envs())[e] = *value;
    }
  }
  // The resource values carry no unit, so the key implies it: "CPU" is in millicores and "Memory"
  // in MiB. "--cpus 0.5" is sent as 500. An option not given leaves its key out of the map.
  if (options.Has("cpus")) {
    auto millicores = ParseMillicores(options.Get("cpus"));
    if (!millicores) return errord::Unexpected(millicores.error());
    (*req.mutable_resources())["CPU"] = static_cast<double>(*millicores);
  }
  if (options.Has("memory")) {
    auto mib = ParseMemoryMiB(options.Get("memory"));
    if (!mib) return errord::Unexpected(mib.error());
    (*req.mutable_resources())["Memory"] = static_cast<double>(*mib);
  }
  for (const auto& v : options.All("volume")) {
    auto mount = ParseVolume(v, ctx.cwd);
    if (!mount) return errord::Unexpected(mount.error());
    *req.add_mounts() = std::move(*mount);
  }
  for (const auto& p : options.All("publish")) {
    auto port = ParsePublish(p);
    if (!port) return errord::Unexpected(port.error());
    req.add_ports(*port);
  }
  for (const auto& l : options.All("label")) {
    // Unlike an environment variable, a label needs its "=", because there is nowhere to look up a
    // missing value.
    auto kv = KeyValue(l, "label");
    if (!kv) return errord::Unexpected(kv.error());
    (*req.mutable_labels())[kv->first] = kv->second;
  }
  if (options.Has("network-policy")) {
    const std::string file = options.Get("network-policy");
    // "-" goes to read_file as it is; made absolute, it would name a file called "-" in cwd.
    const std::string path = file == "-" ? file : AbsolutePath(file, ctx.cwd);
    auto text = ctx.read_file(path);
    if (!text) {
      return errord::Unexpected(errord::Errorf("read network policy %s: %w", file, text.error()));
    }
    auto policy = ParseNetworkPolicy(*text, file);
    if (!policy) return errord::Unexpected(policy.error());
    *req.mutable_network_policy() = std::move(*policy);
  }
  for (const char* stream : {"stdout", "stderr"}) {
    if (!options.Has(stream)) continue;
    const std::string file = options.Get(stream);
    // Has to come before AbsolutePath, which would turn an empty name into cwd, a folder.
    if (file.empty()) return errord::Unexpected(Invalid(errord::Sprintf("--%s is empty", stream)));
    const std::string path = AbsolutePath(file, ctx.cwd);
    std::string_view(stream) == "stdout" ? req.set_stdout(path) : req.set_stderr(path);
  }
  return req;
}

}  // namespace corvalod::ctl
