// A layer archive unpacked into a scratch root: whatever its paths, links, whiteouts, device
// entries and sizes, nothing is written outside that root.
//
// The target first moves itself into a mount namespace of its own in which every mount is
// read-only except a tmpfs for the scratch tree and the working directory (where libFuzzer keeps
// its corpus and findings), so that a fault in the confinement shows up as a finding instead of
// changing the host. It needs root (or an unprivileged user namespace).
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/util/tar_reader.h"
#include "pkg/imagemanager/oci/unpack.h"
#include "test/fuzz/fuzz_check.h"

using namespace corvalod;
namespace fs = std::filesystem;

namespace {

// Scratch layout: <base>/root is the destination, <base>/canary a file and <base>/outside an
// empty directory beside it. Anything else that appears under <base> came from an escape.
std::string base;
const std::string kCanaryText = "canary\n";

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "layer_extract: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

std::vector<std::string> MountPoints() {
  std::ifstream in("/proc/self/mountinfo");
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    // Octal escapes (\040 for a space) are left as they are: such a mount stays writable.
    out.push_back(point);
  }
  return out;
}

void Isolate() {
  const std::string cwd = fs::current_path();
  // Below the working directory, which stays writable: what is left of a run is an empty
  // directory there, never on the host's /tmp.
  std::string tmpl = cwd + "/layer-extract-scratch.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
  base = tmpl;
  if (::unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) Die("unshare");
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("make mounts private");
  for (const std::string& point : MountPoints()) {
    (void)::mount(nullptr, point.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
  }
  // The check: the root of the host refuses writes now.
  if (::access("/", W_OK) == 0 && ::mkdir("/layer-extract-fuzz-probe", 0700) == 0) {
    (void)::rmdir("/layer-extract-fuzz-probe");
    errno = EROFS;
    Die("the host stayed writable");
  }
  // A bind mount starts with its source's flags: read-only until remounted.
  if (::mount(cwd.c_str(), cwd.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, cwd.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr) != 0) {
    Die("keep the working directory writable");
  }
  if (::mount("fuzz-scratch", base.c_str(), "tmpfs", 0, "size=256m,mode=0755") != 0) Die("mount the scratch tmpfs");
  std::ofstream(base + "/canary") << kCanaryText;
  if (::mkdir((base + "/outside").c_str(), 0755) != 0) Die("mkdir outside");
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void CheckNothingEscaped() {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(base)) names.insert(e.path().filename());
  FUZZ_CHECK((names == std::set<std::string>{"canary", "outside", "root"}));
  struct stat st {};
  FUZZ_CHECK(::lstat((base + "/canary").c_str(), &st) == 0);
  FUZZ_CHECK(S_ISREG(st.st_mode));
  FUZZ_CHECK(st.st_nlink == 1);  // no hard link from the root to it
  FUZZ_CHECK(ReadFile(base + "/canary") == kCanaryText);
  FUZZ_CHECK(fs::is_empty(base + "/outside"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Isolate();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string root = base + "/root";
  if (::mkdir(root.c_str(), 0755) != 0) Die("mkdir root");
  size_t pos = 0;
  util::TarReader reader([&](char* buf, size_t n) -> errord::Result<size_t> {
    const size_t take = std::min(n, size - pos);
    std::memcpy(buf, data + pos, take);
    pos += take;
    return take;
  });
  auto written = oci::extractLayerTarFrom(reader, root);
  if (written) FUZZ_CHECK(*written >= 0 && *written <= static_cast<int64_t>(size));
  CheckNothingEscaped();
  // Entries may have left directories without write or search permission; the owner may still
  // change them.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(root.c_str(), 0700);
  fs::remove_all(root, ec);
  if (fs::exists(root)) Die("remove the scratch root");
  return 0;
}
