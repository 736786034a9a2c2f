/*
 * Generates the hosts, hostname, resolver and image-process files of one sandbox and appends a
 * read-only bind mount for each to the mounts it was given. prepareSandboxFiles drives the
 * sequence: it checks the host name, works out which targets no mount covers, clears what an
 * earlier attempt left, then writes and mounts file by file, taking its directories away again on
 * failure. The request validators stand apart so that a conflict can be refused before anything is
 * on disk. Host names and resolver lines are decoded as UTF-8 by Go's rules, and generated files
 * appear only by rename.
 */
#include "service/sandboxfiles/sandbox_files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "internal/util/client_text.h"
#include "internal/util/fileutil.h"
#include "internal/util/json.h"
#include "internal/util/netaddr.h"
#include "internal/util/scope_guard.h"
#include "internal/util/unique_fd.h"
#include "pkg/errord/format.h"

namespace corvalod::server {
namespace {

constexpr char kSandboxFilesDir[] = "sandbox-files";
constexpr char kLoopbackHostname[] = "localhost";
constexpr char kDefaultResolvConf[] = "/etc/resolv.conf";
constexpr char kHostsTarget[] = "/etc/hosts";
constexpr char kHostnameTarget[] = "/etc/hostname";
constexpr char kResolvTarget[] = "/etc/resolv.conf";
// Counted in bytes, not characters: 33 two-byte letters make 66 bytes and are refused.
constexpr size_t kMaxHostnameBytes = 64;
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

v1::Mount readOnlyBind(const std::string& source, const std::string& target) {
  v1::Mount m;
  m.set_type("bind");
  m.set_target(target);
  m.add_options("bind");
  m.add_options("ro");
  m.set_host_path(source);
  return m;
}

// Decodes one UTF-8 character at `i` the way Go ranges over a string: an invalid or truncated
// sequence reads as U+FFFD and advances by one byte.
char32_t decodeRune(std::string_view s, size_t& i) {
  // Unsigned on purpose: where char is signed, a byte from 0x80 up would be negative and pass the
  // ASCII test below.
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    i += 1;
    return b0;
  }
  int len = 0;
  // min is the smallest code point that needs the chosen length. The bytes C3 BC start with cp
  // 0x03 and end at 0xFC, above min 0x80; the overlong C0 AF ends at 0x2F, below it, and is
  // rejected.
  char32_t cp = 0, min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    i += 1;
    return 0xFFFD;
  }
  // Tested before the continuation bytes are read, since a sequence cut off at the end would send
  // the loop past the view.
  if (i + len > s.size()) {
    i += 1;
    return 0xFFFD;
  }
  for (int k = 1; k < len; k++) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      i += 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Besides overlong forms this rejects values beyond Unicode's range and surrogates: ED A0 80 has
  // a valid shape but decodes to 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    i += 1;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

// The Unicode White_Space property.
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Covers NUL, newline, DEL and the range 0x80 to 0x9F, so validateSandboxHostname needs no
// separate test for them.
bool isLatin1Control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Go's strings.Fields: split at runs of Unicode white space.
std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < line.size()) {
    // decodeRune moves i past the character, so its start is kept here: a field must end before
    // the white space, which may take several bytes. In "a", U+00A0, "b" the space starts at 1 and
    // the next field at 3.
    size_t at = i;
    char32_t c = decodeRune(line, i);
    if (isWhiteSpace(c)) {
      if (start != std::string_view::npos) {
        out.emplace_back(line.substr(start, at - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  // A field that runs to the end of the line has no white space after it to close it.
  if (start != std::string_view::npos) out.emplace_back(line.substr(start));
  return out;
}

// The address in its usual text form, or none when `text` is not an address. An IPv4-mapped IPv6
// address reads as the IPv4 address, as the endpoint records it.
std::optional<std::string> canonicalIP(const std::string& text) {
  // Sized for IPv6; an IPv4 address fills only the first four bytes.
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
    if (inet_ntop(AF_INET, buf, out, sizeof(out)) == nullptr) return std::nullopt;
    return std::string(out);
  }
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(buf, buf + 12, kMapped)) {
      if (inet_ntop(AF_INET, buf + 12, out, sizeof(out)) == nullptr) return std::nullopt;
    } else if (inet_ntop(AF_INET6, buf, out, sizeof(out)) == nullptr) {
      return std::nullopt;
    }
    return std::string(out);
  }
  return std::nullopt;
}

// A path that does not exist counts as success, so callers need not check for it first.
errord::Error removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) {
    return errord::Errorf("unlinkat %s: %w", path, errord::Error::FromErrno(ec.value()));
  }
  return {};
}

// Creates `path` and its missing parents with `mode` (`privateDir`, the sandbox's bundle directory,
// with util::kPrivateDirMode), appending to `created` each directory this call made itself,
// outermost first, so that a failure can take exactly those away again.
errord::Error makeDirs(const std::string& path, mode_t mode, const std::string& privateDir,
                       std::vector<std::string>* created) {
  std::vector<std::string> missing;  // innermost first
  // Climbs until something exists. With only /data present, /data/containers/s1/sandbox-files
  // collects sandbox-files, s1 and containers, which the second loop makes in reverse. stat
  // follows symbolic links, so a link to a directory counts as existing.
  for (std::string p = util::CleanPath(path);;) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return errord::Errorf("mkdir %s: %w", p, errord::Error::FromErrno(ENOTDIR));
      }
      break;
    }
    if (errno != ENOENT) break;  // mkdir below reports it
    missing.push_back(p);
    std::string parent = std::filesystem::path(p).parent_path().string();
    // Stops a relative path at its first component, whose parent is empty, and an absolute one at
    // "/", which is its own parent.
    if (parent.empty() || parent == p) break;
    p = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // A plain string comparison, so privateDir has to be spelled in the same clean form as the
    // collected paths. A directory that already existed keeps its mode.
    if (::mkdir(it->c_str(), *it == privateDir ? util::kPrivateDirMode : mode) == 0) {
      created->push_back(*it);
      continue;
    }
    int err = errno;
    struct stat st;
    // Someone else may have made it in the meantime; it is theirs.
    if (err == EEXIST && ::lstat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return errord::Errorf("mkdir %s: %w", *it, errord::Error::FromErrno(err));
  }
  return {};
}

// Undoes makeDirs: removes `root` with its contents, then each parent that was created, innermost
// first, as long as it is empty (another sandbox may have put something into a shared one).
void removeMadeDirs(const std::string& root, const std::vector<std::string>& created) {
  (void)removeAll(root);
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    // removeAll has already taken root away; rmdir would fail on it and the break below would then
    // leave its parents behind.
    if (*it == util::CleanPath(root)) continue;
    // A parent that stays keeps its own ancestors from being empty, so going further up is
    // pointless.
    if (::rmdir(it->c_str()) != 0) break;
  }
}

std::string hostsContent(const std::string& ip, const std::string& hostname) {
  return errord::Sprintf("127.0.0.1 %s\n::1 %s ip6-%s ip6-loopback\n%s %s\n", kLoopbackHostname,
                         kLoopbackHostname, kLoopbackHostname, ip, hostname);
}

}  // namespace

errord::Result<std::string> marshalImageProcessSpec(const imageProcessSpec& spec) {
  // ordered_json writes keys in the order of insertion; the plain json type would sort them and
  // put version last.
  nlohmann::ordered_json doc;
  doc["version"] = spec.version;
  // Set explicitly so that a process without arguments gives [] and not null.
  doc["args"] = nlohmann::ordered_json::array();
  for (const auto& a : spec.args) doc["args"].push_back(a);
  doc["cwd"] = spec.cwd;
  doc["user"] = spec.user;
  return util::UnescapedMarshal(doc);
}

errord::Result<imageProcessSpec> buildImageProcessSpec(
    const std::optional<imageconfig::Process>& process) {
  if (!process) return errord::Unexpected(errord::Error::New("image process config is unavailable"));
  imageProcessSpec spec;
  spec.args = process->Entrypoint;
  spec.args.insert(spec.args.end(), process->Cmd.begin(), process->Cmd.end());
  // An image with neither entrypoint nor command passes with empty args; only a list that starts
  // with an empty string is refused.
  if (!spec.args.empty() && spec.args[0].empty()) {
    return errord::Unexpected(errord::Error::New("image process argv[0] is empty"));
  }
  // A NUL would cut the argument short wherever it is handled as a C string.
  for (const auto& a : spec.args) {
    if (a.find('\0') != std::string::npos) {
      return errord::Unexpected(errord::Error::New("image process argument contains NUL"));
    }
  }
  // The default also guarantees that cwd[0] exists for the test below. A relative directory is
  // refused, not resolved.
  spec.cwd = process->Cwd.empty() ? "/" : process->Cwd;
  if (spec.cwd[0] != '/' || spec.cwd.find('\0') != std::string::npos) {
    return errord::Unexpected(errord::Errorf("image working directory %q is invalid", spec.cwd));
  }
  if (process->User.find('\0') != std::string::npos) {
    return errord::Unexpected(errord::Error::New("image user contains NUL"));
  }
  spec.user = process->User;
  return spec;
}

// An empty root, as in a default-constructed value, removes nothing. Parent directories stay,
// unlike with removeMadeDirs, and a root that was never made is no error.
errord::Error preparedSandboxFiles::Rollback() const {
  if (root.empty()) return {};
  return removeAll(root);
}

bool mountDestinationsOwn(const std::vector<std::string>& destinations, std::string_view path) {
  std::string p = util::CleanPath(path);
  for (const auto& d : destinations) {
    std::string c = util::CleanPath(d);
    // For /etc/hosts, "/etc" matches because the character after the prefix is a slash, while
    // "/et" does not because it is "c". "/" needs its own test, since the character after it is
    // never a slash in a clean path.
    if (c == p || c == "/" || (p.size() > c.size() && p.compare(0, c.size(), c) == 0 &&
                               p[c.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// The name becomes a field of the hosts file and a line of the hostname file, so white space or a
// newline in it would add fields or lines there.
errord::Error validateSandboxHostname(std::string_view name) {
  if (name.empty()) return errord::Error::New("sandbox hostname is empty");
  if (name.size() > kMaxHostnameBytes) {
    return errord::Errorf("sandbox hostname %q exceeds %d bytes", name, kMaxHostnameBytes);
  }
  for (size_t i = 0; i < name.size();) {
    char32_t c = decodeRune(name, i);
    if (isWhiteSpace(c) || isLatin1Control(c) || c == U'/' || c == U'\\') {
      return errord::Errorf("sandbox hostname %q contains an invalid character", name);
    }
  }
  return {};
}

// With access control on, prepareSandboxFiles mounts its resolver even where another mount covers
// the path, so a request mount at /etc/resolv.conf, /etc or "/" has to be refused beforehand.
errord::Error validateManagedResolverMounts(const std::vector<v1::Mount>& mounts) {
  for (const auto& m : mounts) {
    if (mountDestinationsOwn({m.target()}, kResolvTarget)) {
      return errord::Errorf("mount target %q conflicts with managed DNS", util::ClientText(m.target()));
    }
  }
  return {};
}

errord::Error validateImageProcessTarget(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos || path[0] != '/') {
    return errord::Errorf("inject_entrypoint path %q must be absolute", util::ClientText(path));
  }
  // Cleaning must leave the path unchanged, so "/run/../init.json" is refused rather than
  // rewritten.
  if (path == "/" || util::CleanPath(path) != path) {
    return errord::Errorf("inject_entrypoint path %q must be a canonical file path",
                          util::ClientText(path));
  }
  return {};
}

// Looks at the request's mounts only; prepareSandboxFiles repeats the test with the runtime's own
// destinations added.
errord::Error validateImageProcessMounts(const std::vector<v1::Mount>& mounts,
                                         const std::string& path) {
  for (const auto& m : mounts) {
    if (mountDestinationsOwn({m.target()}, path)) {
      return errord::Errorf("mount target %q conflicts with managed image process config at %s",
                            util::ClientText(m.target()), util::ClientText(path));
    }
  }
  return {};
}

errord::Result<std::string> managedResolverContent(const std::string& bridgeAddress,
                                                   const std::string& sourcePath) {
  std::ifstream in(sourcePath, std::ios::binary);
  if (!in) {
    auto cause = errord::Errorf("open %s: %w", sourcePath, errord::Error::FromErrno(errno));
    return errord::Unexpected(errord::Errorf("read resolver source %s: %w", sourcePath, cause));
  }
  std::stringstream buf;
  // An empty source sets the fail bit on buf, not on in, so it is no read error and the result is
  // the nameserver line alone.
  buf << in.rdbuf();
  if (in.bad()) {
    auto cause = errord::Errorf("read %s: %w", sourcePath, errord::Error::FromErrno(EIO));
    return errord::Unexpected(errord::Errorf("read resolver source %s: %w", sourcePath, cause));
  }
  std::string source = buf.str();

  std::string out = "nameserver " + bridgeAddress + "\n";
  size_t start = 0;
  // start may equal the size after a final newline; that gives one empty line without fields, and
  // start then becomes size + 1, which ends the loop.
  while (start <= source.size()) {
    size_t end = source.find('\n', start);
    if (end == std::string::npos) end = source.size();
    // A carriage return counts as white space, so files with CRLF line ends and indented keywords
    // match too.
    auto f = fields(std::string_view(source).substr(start, end - start));
    if (!f.empty() && (f[0] == "domain" || f[0] == "search" || f[0] == "options")) {
      std::string line;
      for (size_t i = 0; i < f.size(); i++) {
        if (i > 0) line += ' ';
        line += f[i];
      }
      out += line + "\n";
    }
    start = end + 1;
  }
  return out;
}

errord::Error atomicWriteSandboxFile(const std::string& target, std::string_view content) {
  // rename works only within one filesystem, hence a temporary file beside the target. Readers see
  // the old content or the new, not a part of it.
  std::string dir = std::filesystem::path(target).parent_path().string();
  if (dir.empty()) dir = ".";
  thread_local std::mt19937 rng{std::random_device{}()};
  std::string tmp;
  util::UniqueFd fd;
  for (int attempt = 0; attempt < 10000; attempt++) {
    tmp = dir + "/.sandbox-file-" + std::to_string(rng());
    // O_EXCL refuses a name that exists, even as a symbolic link. Only that collision is tried
    // again with another number; other errors end the loop at once.
    fd.Reset(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd || errno != EEXIST) break;
  }
  if (!fd) return errord::Errorf("open %s: %w", tmp, errord::Error::FromErrno(errno));

  // Until the rename, a failure leaves no temporary file behind.
  util::ScopeGuard remove_tmp([&tmp] { ::unlink(tmp.c_str()); });
  // fchmod ignores the umask, which the mode given to open does not.
  if (::fchmod(fd.Get(), kFileMode) != 0) {
    return errord::Errorf("chmod %s: %w", tmp, errord::Error::FromErrno(errno));
  }
  // write may take fewer bytes than asked, so off advances by what was taken. Empty content skips
  // the loop and leaves an empty file.
  for (size_t off = 0; off < content.size();) {
    ssize_t n = ::write(fd.Get(), content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errord::Errorf("write %s: %w", tmp, errord::Error::FromErrno(errno));
    }
    off += static_cast<size_t>(n);
  }
  // Closed before the rename, so that an error reported only at close keeps the old target in
  // place.
  if (auto err = fd.Close()) return errord::Errorf("close %s: %w", tmp, err);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return errord::Errorf("rename %s %s: %w", tmp, target, errord::Error::FromErrno(errno));
  }
  // After the rename the temporary name no longer belongs to this call, so the guard must not
  // unlink it.
  remove_tmp.Dismiss();
  return {};
}

errord::Result<preparedSandboxFiles> prepareSandboxFiles(
    const sandboxFilesEnv& env, const std::string& sandboxID,
    const runtime::SandboxDefaults& defaults, bool aclEnabled, const std::string& networkIP,
    const std::vector<v1::Mount>& mounts, const std::optional<imageProcessSpec>& imageProcess,
    const std::string& imageProcessTarget) {
  std::string hostname =
      defaults.Hostname.empty() ? std::string(runtime::kDefaultSandboxHostname) : defaults.Hostname;
  if (auto err = validateSandboxHostname(hostname)) return errord::Unexpected(err);

  auto dir = util::JoinWithinRoot(env.rootDir, "containers", sandboxID, kSandboxFilesDir);
  if (!dir) {
    return errord::Unexpected(errord::Errorf("resolve sandbox file directory: %w", dir.error()));
  }

  preparedSandboxFiles result;
  result.root = *dir;
  result.mounts = mounts;

  // Both the runtime's destinations and the given mounts count as providers of a path.
  std::vector<std::string> owners = defaults.MountDestinations;
  for (const auto& m : mounts) owners.push_back(m.target());

  // Returns directly instead of through fail, because nothing has been created yet.
  if (imageProcess && mountDestinationsOwn(owners, imageProcessTarget)) {
    return errord::Unexpected(errord::Errorf(
        "mount target conflicts with managed image process config at %s", imageProcessTarget));
  }

  bool needHosts = !mountDestinationsOwn(owners, kHostsTarget);
  bool needHostname = !mountDestinationsOwn(owners, kHostnameTarget);
  // With a given mount at /etc and access control off, none of the three is needed, and without an
  // image process the call returns before touching the disk.
  bool needResolver = aclEnabled || !mountDestinationsOwn(owners, kResolvTarget);
  if (!needHosts && !needHostname && !needResolver && !imageProcess) return result;

  // Files of an earlier attempt under the same identifier must not survive beside the new ones.
  if (auto err = removeAll(result.root)) {
    return errord::Unexpected(errord::Errorf("remove stale sandbox files: %w", err));
  }
  std::vector<std::string> created;
  // Every error from here on goes through fail, which deletes root and those parents that makeDirs
  // recorded in created.
  auto fail = [&](errord::Error err) -> errord::Result<preparedSandboxFiles> {
    removeMadeDirs(result.root, created);
    return errord::Unexpected(std::move(err));
  };
  // The first to make the sandbox's bundle directory, it makes it private as every maker does.
  if (auto err = makeDirs(result.root, kDirMode, util::Dir(result.root), &created)) {
    return fail(errord::Errorf("create sandbox file directory: %w", err));
  }
  // mkdir's mode is narrowed by the umask: under 077 the directory would be 0700. chmod sets the
  // full 0755.
  if (::chmod(result.root.c_str(), kDirMode) != 0) {
    return fail(errord::Errorf("create sandbox file directory: %w",
                               errord::Errorf("chmod %s: %w", result.root,
                                              errord::Error::FromErrno(errno))));
  }

  if (needHosts) {
    // The address matters only when the hosts file is generated; a sandbox whose mounts provide
    // /etc/hosts may come without one.
    auto ip = networkIP.empty() ? std::nullopt : canonicalIP(networkIP);
    if (!ip) return fail(errord::Error::New("sandbox network IP is required for /etc/hosts"));
    std::string path = result.root + "/hosts";
    if (auto err = atomicWriteSandboxFile(path, hostsContent(*ip, hostname))) {
      return fail(errord::Errorf("write sandbox hosts: %w", err));
    }
    result.mounts.push_back(readOnlyBind(path, kHostsTarget));
  }

  if (needHostname) {
    std::string path = result.root + "/hostname";
    if (auto err = atomicWriteSandboxFile(path, hostname + "\n")) {
      return fail(errord::Errorf("write sandbox hostname: %w", err));
    }
    result.mounts.push_back(readOnlyBind(path, kHostnameTarget));
  }

  if (needResolver) {
    std::string source = env.resolvConfPath.empty() ? kDefaultResolvConf : env.resolvConfPath;
    struct stat st;
    // stat follows links, so a symbolic link is accepted if it leads to a regular file.
    if (::stat(source.c_str(), &st) != 0) {
      auto cause = errord::Errorf("stat %s: %w", source, errord::Error::FromErrno(errno));
      return fail(errord::Errorf("inspect resolver source %s: %w", source, cause));
    }
    if (!S_ISREG(st.st_mode)) {
      return fail(errord::Errorf("resolver source %s is not a regular file", source));
    }
    if (aclEnabled) {
      std::optional<uint32_t> bridge;
      // Without an interface pool bridge stays empty and ends in the same error as an address that
      // does not parse.
      if (env.interfaces != nullptr) bridge = util::ParseIPv4(env.interfaces->BridgeIp());
      if (!bridge) {
        return fail(errord::Error::New("sandbox bridge IPv4 address is required for managed DNS"));
      }
      auto content = managedResolverContent(util::FormatIPv4(*bridge), source);
      if (!content) return fail(content.error());
      std::string path = result.root + "/resolv.conf";
      if (auto err = atomicWriteSandboxFile(path, *content)) {
        return fail(errord::Errorf("write managed resolver: %w", err));
      }
      result.mounts.push_back(readOnlyBind(path, kResolvTarget));
    } else {
      // The source file itself is mounted here, not a copy, so it lies outside root and Rollback
      // leaves it alone.
      result.mounts.push_back(readOnlyBind(source, kResolvTarget));
    }
  }

  // Unlike the other files, this one is mounted at a path chosen by the request; its conflict with
  // existing mounts was ruled out above.
  if (imageProcess) {
    auto doc = marshalImageProcessSpec(*imageProcess);
    if (!doc) return fail(errord::Errorf("marshal image process config: %w", doc.error()));
    std::string path = result.root + "/image-process.json";
    if (auto err = atomicWriteSandboxFile(path, *doc)) {
      return fail(errord::Errorf("write image process config: %w", err));
    }
    result.mounts.push_back(readOnlyBind(path, imageProcessTarget));
  }
  return result;
}

}  // namespace corvalod::server
