// Unpacking layer archives written by Python's tarfile: as root, and again in a user namespace
// that may neither make device nodes nor set trusted attributes (the fallbacks).
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "internal/util/fileutil.h"
#include "pkg/imagemanager/oci/unpack.h"
#include "test/support/command.h"
#include "test/support/files.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::oci {
namespace {

namespace fs = std::filesystem;

// Start of each generated script. RunCases replaces the word GLOBAL with a pax header dictionary,
// then appends the case's add() calls. Every member gets the same fixed mtime, which a check below
// relies on.
const char* kPrelude = R"(import tarfile, io, sys
t = tarfile.open(sys.argv[1], "w", format=tarfile.PAX_FORMAT, pax_headers=GLOBAL)
def add(name, type=tarfile.REGTYPE, data=b"", mode=0o644, link="", major=0, minor=0, uid=0):
    i = tarfile.TarInfo(name); i.type = type; i.mode = mode; i.linkname = link
    i.devmajor = major; i.devminor = minor; i.mtime = 1700000000; i.uid = uid; i.gid = uid
    if type in (tarfile.REGTYPE, tarfile.CONTTYPE):
        i.size = len(data); t.addfile(i, io.BytesIO(data))
    else:
        t.addfile(i)
)";

// Reads the attribute of the link itself, not its target. A missing attribute and one longer than
// 16 bytes both come back as "", which is enough for the one-letter values tested here.
std::string Xattr(const std::string& path, const std::string& name) {
  char buf[16];
  const ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// One archive and its check. The name also serves as the case's directory below the root, so it
// must be unique and fit in a path.
struct Case {
  std::string name;
  std::string entries;  // Python calls of add()
  // Checks the unpacked tree (dest) and the result; returns what is wrong, or "".
  std::function<std::string(const std::string& dir, const std::string& dest, const errord::Result<int64_t>&,
                            bool privileged)>
      check;
};

// Leaves the enclosing check with the text of the failed condition. A string is used instead of a
// gtest assertion so that the forked child can hand its failures to the parent. The checks end
// with an explicit std::string() so that every return has the same deduced type.
#define REQUIRE(cond) \
  if (!(cond)) return std::string(#cond)

std::vector<Case> Cases() {
  return {
      {"traversal", R"(add("../../escape", data=b"x"); add("/abs/file", data=b"yy"))",
       [](auto& dir, auto& dest, auto& r, bool) {
         // One byte for "x" plus two for "yy".
         REQUIRE(r && *r == 3);
         REQUIRE(fs::exists(dest + "/escape") && fs::exists(dest + "/abs/file"));
         REQUIRE(!fs::exists(dir + "/escape") && fs::is_empty(dir + "/sentinel"));
         return std::string();
       }},
      {"through-symlinks",
       R"(add("up", tarfile.SYMTYPE, link="../.."); add("up/through", data=b"z"); add("root", tarfile.SYMTYPE, link="/"); add("root/sentinel/rooted", data=b"w"); add("h", tarfile.LNKTYPE, link="up/through"))",
       [](auto& dir, auto& dest, auto& r, bool) {
         REQUIRE(r);
         // "up" points above the destination but stops at its root, so "up/through" lands in
         // dest/through. "root" points to "/", which also means dest, so dest/sentinel is created
         // there while the sentinel directory beside dest stays empty.
         REQUIRE(fs::exists(dest + "/through") && fs::exists(dest + "/sentinel/rooted"));
         REQUIRE(fs::is_empty(dir + "/sentinel") && !fs::exists(dir + "/through"));
         // The link source "up/through" passes through the same symbolic link and reaches
         // dest/through, giving that inode its second name.
         REQUIRE(fs::hard_link_count(dest + "/h") == 2);
         return std::string();
       }},
      {"contiguous", R"(add("cont", tarfile.CONTTYPE, data=b"q"))",
       [](auto&, auto&, auto& r, bool) {
         // 55 is the character code of '7', the type that tarfile writes for CONTTYPE.
         REQUIRE(!r && r.error().Message() == "unsupported tar entry type 55 for cont");
         return std::string();
       }},
      {"whiteouts", R"(add("dir/", tarfile.DIRTYPE, mode=0o755); add("dir/.wh..wh..opq"); add(".wh.gone"); add("dir/.wh..wh.x"))",
       [](auto&, auto& dest, auto& r, bool privileged) {
         REQUIRE(r && *r == 0);
         REQUIRE(!fs::exists(dest + "/dir/.wh..wh..opq"));
         struct stat st {};
         // lstat looks at the marker itself without following links.
         REQUIRE(::lstat((dest + "/gone").c_str(), &st) == 0);
         // Only the first prefix is cut off, so ".wh..wh.x" leaves a marker for a file really
         // called ".wh.x".
         REQUIRE(fs::exists(dest + "/dir/.wh.x"));
         if (privileged) {
           REQUIRE(S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0) && (st.st_mode & 07777) == 0600);
           REQUIRE(Xattr(dest + "/dir", "trusted.overlay.opaque") == "y");
         } else {
           // Kernels let a user namespace make the whiteout device itself; elsewhere the marked
           // empty file stands in for it.
           const bool node = S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0);
           const bool file = S_ISREG(st.st_mode) && st.st_size == 0 && Xattr(dest + "/gone", "user.overlay.whiteout") == "y";
           REQUIRE((node || file) && (st.st_mode & 07777) == 0600);
           REQUIRE(Xattr(dest + "/dir", "user.overlay.opaque") == "y");
         }
         return std::string();
       }},
      {"hardlink-without-source", R"(add("h", tarfile.LNKTYPE, link="nosrc"))",
       [](auto&, auto&, auto& r, bool) {
         // Only the start is compared, as the rest of the message contains the temporary
         // directory's path.
         REQUIRE(!r && r.error().Message().starts_with("failed to create hardlink "));
         return std::string();
       }},
      {"file-over-dir", R"(add("d/", tarfile.DIRTYPE); add("d/child", data=b"c"); add("d", data=b"file"))",
       [](auto&, auto& dest, auto& r, bool) {
         // One byte for "c" plus four for "file": the total counts bytes written, even those of a
         // child deleted when "d" was replaced.
         REQUIRE(r && *r == 5);
         REQUIRE(testsupport::ReadText(dest + "/d") == "file");
         return std::string();
       }},
      {"totals", R"(add("a", data=b"12345"); add("b", tarfile.LNKTYPE, link="a"); add("s", tarfile.SYMTYPE, link="a"); add("dd", tarfile.DIRTYPE); add("f", tarfile.FIFOTYPE))",
       [](auto&, auto& dest, auto& r, bool) {
         // Only the five bytes of "a" count; the hard link, symbolic link, directory and FIFO add
         // nothing.
         REQUIRE(r && *r == 5);
         REQUIRE(fs::hard_link_count(dest + "/a") == 2 && fs::read_symlink(dest + "/s") == "a");
         REQUIRE(fs::is_fifo(dest + "/f"));
         return std::string();
       }},
      {"invalid-whiteouts", R"(add("sub/keep", data=b"k"); add("sub/.wh.."))",
       [](auto&, auto& dest, auto& r, bool) {
         // Without its prefix ".wh.." is ".", which would name "sub" itself. The refusal comes
         // before any removal, so "keep" must survive.
         REQUIRE(!r && r.error().Message() == "invalid whiteout entry sub/.wh..");
         REQUIRE(fs::exists(dest + "/sub/keep"));
         return std::string();
       }},
      {"invalid-whiteout-top", R"(add("keep", data=b"k"); add(".wh..."))",
       [](auto&, auto& dest, auto& r, bool) {
         // Here the remainder is "..", the parent directory, refused in the same way.
         REQUIRE(!r && r.error().Message() == "invalid whiteout entry .wh...");
         REQUIRE(fs::exists(dest + "/keep"));
         return std::string();
       }},
      {"devices-and-mode-bits",
       R"(add("dev/null", tarfile.CHRTYPE, mode=0o666, major=1, minor=3); add("tmp/", tarfile.DIRTYPE, mode=0o1777); add("suid", data=b"#", mode=0o4755))",
       [](auto&, auto& dest, auto& r, bool privileged) {
         REQUIRE(r);
         struct stat st {};
         REQUIRE(::lstat((dest + "/dev/null").c_str(), &st) == 0);
         if (privileged) {
           REQUIRE(S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3));
         } else {
           // mknod is denied in the namespace, so the empty regular file stands in for the device.
           REQUIRE(S_ISREG(st.st_mode));
         }
         // mkdirat is given only the 0777 bits, so the sticky bit proves that the later mode
         // change ran; the set-ID bit below shows the same for a file.
         REQUIRE(::lstat((dest + "/tmp").c_str(), &st) == 0 && (st.st_mode & 07777) == 01777);
         REQUIRE(::lstat((dest + "/suid").c_str(), &st) == 0 && (st.st_mode & 07777) == 04755);
         REQUIRE(st.st_mtime == 1700000000);
         return std::string();
       }},
  };
}

// Runs every case; returns the failures, one per line.
std::string RunCases(const std::string& root, bool privileged) {
  std::string failures;
  // A failing case adds a line and the loop goes on, so one run reports them all.
  for (const Case& c : Cases()) {
    const std::string dir = root + "/" + c.name;
    fs::create_directories(dir + "/dest");
    fs::create_directories(dir + "/sentinel");
    // 6 is the length of "GLOBAL". The replacement happens before the entries are appended, so
    // their text is untouched. The final close() writes the archive's end marker.
    testsupport::WriteText(dir + "/mk.py", std::string(kPrelude).replace(std::string(kPrelude).find("GLOBAL"), 6,
                                                                          "{\"comment\": \"g\"}") +
                                               c.entries + "\nt.close()\n");
    auto made = testsupport::RunCommand({"python3", dir + "/mk.py", dir + "/layer.tar"});
    if (!made.ok()) {
      failures += c.name + ": " + made.output + "\n";
      continue;
    }
    auto data = util::ReadFile(dir + "/layer.tar");
    size_t pos = 0;
    util::TarReader reader([&](char* buf, size_t n) -> errord::Result<size_t> {
      // pos never passes the size, so the subtraction cannot wrap; once all is read, take is 0,
      // which signals the end of the data.
      const size_t take = std::min(n, data->size() - pos);
      std::memcpy(buf, data->data() + pos, take);
      pos += take;
      return take;
    });
    auto result = extractLayerTarFrom(reader, dir + "/dest");
    const std::string wrong = c.check(dir, dir + "/dest", result, privileged);
    if (!wrong.empty()) {
      failures += c.name + ": " + wrong + (result ? "" : " (" + result.error().Message() + ")") + "\n";
    }
  }
  return failures;
}

TEST(UnpackRootTest, FixturesAsRoot) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::TempDir dir;
  EXPECT_EQ(RunCases(dir.path(), true), "");
}

TEST(UnpackRootTest, FixturesInAUserNamespace) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::TempDir dir;
  const std::string report = dir.Sub("report");
  // The namespace change is confined to a child, leaving the test process with its privileges. The
  // child leaves through _exit, so it runs neither gtest's shutdown nor the destructor that would
  // delete the shared temporary directory.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Root mapped to itself, but with capabilities only inside the new namespace: no device
    // nodes, no trusted attributes.
    if (::unshare(CLONE_NEWUSER) != 0) ::_exit(2);
    // The kernel requires this before gid_map can be written by a process without group privileges
    // in the parent namespace.
    testsupport::WriteText("/proc/self/setgroups", "deny");
    // Inside ID 0 maps to outside ID 0 for a length of 1, so no other user exists in the
    // namespace.
    testsupport::WriteText("/proc/self/uid_map", "0 0 1");
    testsupport::WriteText("/proc/self/gid_map", "0 0 1");
    // Failures travel through a file, as the child's memory is not shared with the parent.
    testsupport::WriteText(report, RunCases(dir.Sub("userns"), false));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Status 2 means the namespace could not be created; it fails here, before the report is read.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(testsupport::ReadText(report), "");
}

}  // namespace
}  // namespace corvalod::oci
