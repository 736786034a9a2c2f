/*
 * Exercises the file helpers against real temporary directories, looking at content, exact
 * permission bits and the names left behind. Most checks on writing list the directory afterwards,
 * since a stray temporary file would show up there as an extra entry. Tests that depend on
 * permission bits set the process umask for their own scope, and the one that needs a failing
 * write runs it in a forked child. The path tests work on strings alone and touch no files.
 */
#include "internal/util/fileutil.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::util {
namespace {

// Lists hidden names too, which is what reveals a leftover ".tmp-" file. A directory that cannot
// be opened gives the empty set, just like an empty one.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.insert(n);
  }
  closedir(d);
  return out;
}

using testsupport::ReadText;

// Keeps the set-ID and sticky bits besides the permissions. A failed stat gives 0, which matches
// none of the modes expected here. Links are followed, so this reports the target's mode.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The umask belongs to the whole process, so it is put back on every way out of the scope, a
// failed ASSERT included.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(umask(m)) {}
  ~ScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

TEST(AtomicWriteFile, GivesExactModeWhateverTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // Each umask of 077 or 022 would strip bits from the wanted mode if it were only passed to open:
  // 0666 under 022 would come out as 0644. The cases with umask 0 check the opposite, that nothing
  // is added.
  for (const Case& c : {Case{077, 0644}, Case{077, 0755}, Case{0, 0600}, Case{0, 0640},
                        Case{022, 0666}}) {
    testsupport::TempDir dir;
    const std::string path = dir.Sub("status");
    // Declared after the temporary directory, so the old umask is back before that directory is
    // destroyed.
    ScopedUmask um(c.umask);
    ASSERT_FALSE(AtomicWriteFile(path, "data", c.mode));
    EXPECT_EQ(ModeOf(path), c.mode) << std::oct << "umask " << c.umask << " mode " << c.mode;
    EXPECT_EQ(ReadText(path), "data");
    EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"status"});
  }
}

TEST(AtomicWriteFile, ReplacesContentAndLeavesNoTemporaryFile) {
  testsupport::TempDir dir;
  const std::string path = dir.Sub("config.json");
  // Longer than what follows, so writing over it in place without truncating would leave a visible
  // tail.
  ASSERT_FALSE(AtomicWriteFile(path, "old content that is longer", 0644));
  // The explicit length of 7 keeps the zero byte and the three letters after it; without it the
  // string would end at "new".
  ASSERT_FALSE(AtomicWriteFile(path, std::string("new\0bin", 7), 0600));
  EXPECT_EQ(ReadText(path), std::string("new\0bin", 7));
  EXPECT_EQ(ModeOf(path), 0600u);
  ASSERT_FALSE(AtomicWriteFile(path, "", 0644));
  EXPECT_EQ(ReadText(path), "");
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"config.json"});
}

TEST(PreparedFile, ContentAppearsOnlyAtCommitAndAnUncommittedOneLeavesNothing) {
  testsupport::TempDir dir;
  const std::string path = dir.Sub("meta.pb");
  ASSERT_FALSE(AtomicWriteFile(path, "old", 0644));
  {
    auto prepared = PreparedFile::Write(path, "new", 0600);
    ASSERT_TRUE(prepared) << prepared.error().Message();
    // Until the commit a reader sees the old content, the new one under a temporary name.
    EXPECT_EQ(ReadText(path), "old");
    // The target and the temporary file beside it.
    EXPECT_EQ(Entries(dir.path()).size(), 2u);
    // The commit goes through the moved-to object, while the emptied source is still destroyed at
    // the end of the block and must not remove anything.
    PreparedFile moved = std::move(*prepared);
    ASSERT_FALSE(moved.Commit());
    EXPECT_EQ(ReadText(path), "new");
    EXPECT_EQ(ModeOf(path), 0600u);
    // The first Commit gave up the temporary name, so the second has nothing to rename and reports
    // an error.
    EXPECT_FALSE(moved.Commit().Message().empty());
  }
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"meta.pb"});
  {
    // Left uncommitted on purpose: its destructor has to remove the temporary file at the end of
    // the block, while the next one is removed by an explicit Discard.
    auto dropped = PreparedFile::Write(path, "never", 0600);
    ASSERT_TRUE(dropped);
    auto discarded = PreparedFile::Write(path, "never either", 0600);
    ASSERT_TRUE(discarded);
    discarded->Discard();
    EXPECT_FALSE(discarded->Commit().Message().empty());
  }
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"meta.pb"});
  EXPECT_EQ(ReadText(path), "new");
  // The temporary file goes beside the target, so a missing directory already fails the first
  // step.
  EXPECT_FALSE(PreparedFile::Write(dir.Sub("missing/meta.pb"), "x", 0600));
}

TEST(AtomicReplaceFile, ReplacesContentWithExactModeAndLeavesNoTemporaryFile) {
  testsupport::TempDir dir;
  const std::string path = dir.Sub("runc-shim.pid");
  // Under this umask a file created with 0644 would end up 0600, so the mode check below depends
  // on the separate chmod.
  ScopedUmask um(077);
  ASSERT_FALSE(AtomicReplaceFile(path, "old content", 0600));
  ASSERT_FALSE(AtomicReplaceFile(path, "4242", 0644));
  EXPECT_EQ(ReadFile(path), "4242");
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"runc-shim.pid"});
  EXPECT_TRUE(AtomicReplaceFile(dir.Sub("missing/file"), "x", 0644));
}

TEST(AtomicWriteFile, MissingDirectoryFailsAndCreatesNothing) {
  testsupport::TempDir dir;
  const std::string path = dir.Sub("missing/status");
  auto err = AtomicWriteFile(path, "x", 0644);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errord::IsErrno(err, ENOENT));
  // The error shows the name's fixed prefix and a "*" in place of the random suffix, which makes
  // the whole text predictable.
  EXPECT_EQ(err.Message(),
            "createtemp " + dir.Sub("missing/.tmp-status*") + ": no such file or directory");
  EXPECT_TRUE(Entries(dir.path()).empty());
}

TEST(AtomicWriteFile, FailedRenameRemovesTemporaryFile) {
  testsupport::TempDir dir;
  // A non-empty directory in the target's place makes the last step fail.
  const std::string path = dir.Sub("target");
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  ASSERT_FALSE(AtomicWriteFile(path + "/keep", "kept", 0644));
  auto err = AtomicWriteFile(path, "x", 0644);
  ASSERT_TRUE(err);
  // The temporary name ends in a random number, so only the beginning of the message can be
  // compared.
  EXPECT_TRUE(err.Message().starts_with("rename " + dir.Sub(".tmp-target"))) << err.Message();
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"target"});
  EXPECT_EQ(ReadText(path + "/keep"), "kept");
}

TEST(AtomicWriteFile, FailedWriteKeepsOldContentAndRemovesTemporaryFile) {
  testsupport::TempDir dir;
  const std::string path = dir.Sub("status");
  ASSERT_FALSE(AtomicWriteFile(path, "old", 0644));
  // The file-size limit makes write(2) fail with EFBIG; it is process-wide, hence the child.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default this signal would kill the child; once it is ignored, write returns EFBIG
    // instead.
    signal(SIGXFSZ, SIG_IGN);
    // With a limit of 8 bytes, the first write of the 4096 can store only 8, and the next one,
    // starting at the limit, fails. The temporary file is therefore partly written when it has to
    // be removed.
    struct rlimit lim = {8, 8};
    setrlimit(RLIMIT_FSIZE, &lim);
    auto err = AtomicWriteFile(path, std::string(4096, 'n'), 0644);
    const bool want = err && errord::IsErrno(err, EFBIG) && err.Message().starts_with("write ");
    // _exit ends the child without running the destructors and exit handlers it copied from the
    // parent; the exit status carries the verdict back.
    _exit(want ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  // The exit status means something only if the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "the write did not fail with EFBIG as expected";
  EXPECT_EQ(ReadText(path), "old");
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"status"});
}

TEST(JoinWithinRoot, Cases) {
  struct Case {
    std::string root;
    std::vector<std::string> elements;
    std::string want;      // the joined path, or
    std::string want_err;  // the error text
  };
  // The first two cases resolve to the root itself, which is refused because the result must lie
  // strictly below it. "../r2" checks that a sibling sharing the root's leading letters is not
  // taken for a child, and "..x" that a name merely starting with dots is allowed.
  const Case cases[] = {
      {"/r", {}, "", R"(path "/r" escapes root "/r")"},
      {"/r", {"a", ".."}, "", R"(path "/r" escapes root "/r")"},
      {"/r", {"a/../../x"}, "", R"(path "/x" escapes root "/r")"},
      {"/r", {"../r2"}, "", R"(path "/r2" escapes root "/r")"},
      {"/r", {"/etc"}, "/r/etc", ""},
      {"/r", {"..x"}, "/r/..x", ""},
      {"/r/", {"a//b/"}, "/r/a/b", ""},
      {"/r", {"", "a", "/b/./c"}, "/r/a/b/c", ""},
      {"/r", {"a/../../r/b"}, "/r/b", ""},
      {"/", {"etc"}, "/etc", ""},
      {"/", {".."}, "", R"(path "/" escapes root "/")"},
  };
  for (const auto& c : cases) {
    auto got = JoinWithinRoot(c.root, c.elements);
    if (c.want_err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.root << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.root << " gave " << *got;
      EXPECT_EQ(got.error().Message(), c.want_err);
    }
  }
  // Goes through the variadic overload, which packs its arguments into a vector for the one tested
  // above.
  EXPECT_EQ(JoinWithinRoot("/r", "a", "b").value_or(""), "/r/a/b");
}

TEST(JoinWithinRoot, RelativeRootIsTakenFromWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  auto got = JoinWithinRoot("rel/./dir", "x");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, CleanPath(std::string(cwd) + "/rel/dir/x"));
}

TEST(CleanPath, MatchesGo) {
  // Leading ".." parts stay in a relative path, because nothing is known of what lies above it,
  // but vanish at "/", which has no parent.
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},          {"/", "/"},       {"//a//b/", "/a/b"}, {"a/./b/..", "a"},
      {"../../a", "../../a"}, {"/../a", "/a"}, {"a/..", "."},     {"./", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(Os, MkdirAllStatAndWriteFile) {
  testsupport::TempDir dir;
  IoUtil& os = Os();
  // Each call must return the same object, not an equal copy.
  EXPECT_EQ(&os, &Os());
  const std::string deep = dir.Sub("a/b/c");
  // MkdirAll leaves its mode to the umask, so the exact 0750 can be expected only with an empty
  // one.
  ScopedUmask um(0);
  ASSERT_FALSE(os.MkdirAll(deep, 0750));
  EXPECT_EQ(ModeOf(deep), 0750u);
  EXPECT_EQ(ModeOf(dir.Sub("a")), 0750u);
  EXPECT_FALSE(os.MkdirAll(deep, 0750)) << "an existing directory is success";

  ASSERT_FALSE(os.WriteFile(dir.Sub("a/file"), "x", 0600));
  auto st = os.Stat(dir.Sub("a/file"));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->st_size, 1);

  // The parent here is a regular file: the recursion reaches "a/file", finds something that is not
  // a directory and answers ENOTDIR.
  auto err = os.MkdirAll(dir.Sub("a/file/sub"), 0755);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errord::IsErrno(err, ENOTDIR)) << err.Message();

  auto missing = os.Stat(dir.Sub("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errord::IsErrno(missing.error(), ENOENT));
  EXPECT_EQ(missing.error().Message(), "stat " + dir.Sub("nope") + ": no such file or directory");
}

// A folder that an earlier build made 0755 (or that carries a set-group-ID bit) ends up exactly
// 0700; a missing one is made so with its parents 0755; a link in its place is never followed to
// change another directory, unless the configuration named it.
TEST(MkdirPrivate, MakesOrNarrowsTheFolderAndNeverChangesALinksTarget) {
  testsupport::TempDir dir;
  ScopedUmask um(0);
  ASSERT_FALSE(MkdirPrivate(dir.Sub("a/b/c")));
  EXPECT_EQ(ModeOf(dir.Sub("a/b/c")), 0700u);
  EXPECT_EQ(ModeOf(dir.Sub("a")), 0755u);
  EXPECT_EQ(ModeOf(dir.Sub("a/b")), 0755u);

  // 02775 has a bit outside the usual nine, 0500 lacks one that must be added, and 0700 is already
  // right and needs no change.
  for (mode_t before : {0755, 02775, 0500, 0700}) {
    ASSERT_EQ(chmod(dir.Sub("a/b/c").c_str(), before), 0);
    // The trailing slash checks that the path is cleaned before use.
    ASSERT_FALSE(MkdirPrivate(dir.Sub("a/b/c/"))) << std::oct << before;
    EXPECT_EQ(ModeOf(dir.Sub("a/b/c")), 0700u) << std::oct << before;
  }

  ASSERT_EQ(mkdir(dir.Sub("target").c_str(), 0755), 0);
  ASSERT_EQ(symlink(dir.Sub("target").c_str(), dir.Sub("link").c_str()), 0);
  auto refused = MkdirPrivate(dir.Sub("link"));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(errord::IsErrno(refused, ENOTDIR)) << refused.Message();
  EXPECT_EQ(ModeOf(dir.Sub("target")), 0755u);
  // The same link is now followed, and the mode changes on the directory it points to, not on the
  // link.
  ASSERT_FALSE(MkdirPrivate(dir.Sub("link"), PrivateDirLink::kFollow));
  EXPECT_EQ(ModeOf(dir.Sub("target")), 0700u);

  // mkdir does not create through a dangling link but reports that the name exists; the open that
  // follows then refuses the link.
  ASSERT_EQ(symlink(dir.Sub("nowhere").c_str(), dir.Sub("dangling").c_str()), 0);
  EXPECT_TRUE(errord::IsErrno(MkdirPrivate(dir.Sub("dangling")), ENOTDIR));
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("nowhere")));
  EXPECT_TRUE(errord::IsErrno(MkdirPrivate(""), ENOENT)) << "not the working directory";

  testsupport::WriteText(dir.Sub("file"), "x");
  ASSERT_EQ(chmod(dir.Sub("file").c_str(), 0644), 0);
  // The existing name gets past the mkdir step, and the open that demands a directory turns the
  // file down before any mode is changed.
  EXPECT_TRUE(errord::IsErrno(MkdirPrivate(dir.Sub("file")), ENOTDIR));
  EXPECT_EQ(ModeOf(dir.Sub("file")), 0644u);
}

// Each directory in the folder is narrowed, and only those: what lies inside them, files beside
// them and whatever a link among them points at keep their modes.
TEST(RestrictSubdirs, NarrowsTheDirectoriesInTheFolderAndNothingElse) {
  testsupport::TempDir dir;
  ScopedUmask um(0);
  const std::string top = dir.Sub("top");
  // The order matters: mkdir makes one level at a time, so each parent comes before its children.
  for (const char* sub : {"top", "top/a", "top/a/inner", "top/b", "outside"}) {
    ASSERT_EQ(mkdir(dir.Sub(sub).c_str(), 0755), 0) << sub;
  }
  // Gives the two directories different starting modes, so both have to be brought to 0700 from
  // different values.
  ASSERT_EQ(chmod(dir.Sub("top/b").c_str(), 0711), 0);
  testsupport::WriteText(dir.Sub("top/file"), "x");
  ASSERT_EQ(chmod(dir.Sub("top/file").c_str(), 0644), 0);
  ASSERT_EQ(symlink(dir.Sub("outside").c_str(), dir.Sub("top/link").c_str()), 0);

  ASSERT_FALSE(RestrictSubdirs(top));
  EXPECT_EQ(ModeOf(dir.Sub("top/a")), 0700u);
  EXPECT_EQ(ModeOf(dir.Sub("top/b")), 0700u);
  EXPECT_EQ(ModeOf(dir.Sub("top/a/inner")), 0755u);
  EXPECT_EQ(ModeOf(dir.Sub("top/file")), 0644u);
  EXPECT_EQ(ModeOf(dir.Sub("outside")), 0755u);
  EXPECT_EQ(ModeOf(top), 0755u) << "the folder itself is its caller's";

  ASSERT_EQ(symlink(top.c_str(), dir.Sub("toplink").c_str()), 0);
  // The starting folder is opened without following a link as well, so a link to a valid folder is
  // still refused.
  EXPECT_TRUE(errord::IsErrno(RestrictSubdirs(dir.Sub("toplink")), ENOTDIR));
  EXPECT_TRUE(errord::IsErrno(RestrictSubdirs(dir.Sub("missing")), ENOENT));
}

}  // namespace
}  // namespace corvalod::util
