#include "test/support/temp_dir.h"

#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "internal/util/fsutil.h"

namespace corvalod::testsupport {
namespace {

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string Unescape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool AtOrBelow(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return true;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

std::string Canonical(const std::string& path) {
  std::error_code ec;
  auto c = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : c.string();
}

}  // namespace

std::vector<std::string> MountPoints() {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, mount_point;
    if (fields >> id >> parent >> devno >> root >> mount_point) out.push_back(Unescape(mount_point));
  }
  return out;
}

bool IsMountPoint(const std::string& path) {
  const auto mounts = MountPoints();
  return std::find(mounts.begin(), mounts.end(), path) != mounts.end();
}

void UnmountBelow(const std::string& root_in) {
  const std::string root = Canonical(root_in);
  // Stacked mounts need one detach each, and a detach that fails (no privilege) must not loop
  // forever, so the rounds are bounded.
  for (int round = 0; round < 32; ++round) {
    std::vector<std::string> below;
    for (const auto& mp : MountPoints()) {
      if (AtOrBelow(mp, root)) below.push_back(mp);
    }
    if (below.empty()) return;
    std::sort(below.begin(), below.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    bool any = false;
    for (const auto& mp : below) {
      if (umount2(mp.c_str(), MNT_DETACH) == 0) any = true;
    }
    if (!any) return;
  }
}

void RemoveTreeSafely(const std::string& root_in) {
  const std::string root = Canonical(root_in);
  UnmountBelow(root);
  // Whatever could not be detached stays, and so does the path down to it. A test may have left a
  // tree of any depth (a sandbox's work): the daemon's own walker takes it.
  (void)util::RemoveAllOneFilesystem(root);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvalod-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = Canonical(tmpl);
}

TempDir::~TempDir() { RemoveTreeSafely(path_); }

}  // namespace corvalod::testsupport
