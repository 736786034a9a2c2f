// The small base primitives: owned descriptors, string and path helpers, the scope guard.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/util/fileutil.h"
#include "internal/util/path.h"
#include "internal/util/scope_guard.h"
#include "internal/util/strings.h"
#include "internal/util/unique_fd.h"
#include "test/support/temp_dir.h"

namespace corvalod::util {
namespace {

// F_GETFD changes nothing and fails for a number that is not open.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhateverPathItTakes) {
  auto p = MakePipe();
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  // The plain numbers are kept so that the descriptors can still be examined after their owners
  // have given them up.
  const int r = p->read.Get();
  const int w = p->write.Get();
  EXPECT_TRUE(fcntl(r, F_GETFD) & FD_CLOEXEC);
  {
    UniqueFd moved = std::move(p->read);
    EXPECT_FALSE(p->read.Valid());
    EXPECT_EQ(moved.Get(), r);
    UniqueFd other;
    other = std::move(moved);
    // Two moves, one by construction and one by assignment, must not have closed the descriptor on
    // the way.
    EXPECT_TRUE(IsOpen(r));
  }
  // The block's end destroyed both moved and other, and just one of them still held the number.
  EXPECT_FALSE(IsOpen(r)) << "the last owner closes";

  int raw = p->write.Release();
  EXPECT_EQ(raw, w);
  EXPECT_FALSE(p->write.Valid());
  EXPECT_TRUE(IsOpen(w)) << "a released descriptor stays open";
  UniqueFd again(raw);
  // Close returns an error value, so false means success here and in the checks below.
  EXPECT_FALSE(again.Close());
  EXPECT_FALSE(IsOpen(w));
  EXPECT_FALSE(again.Close()) << "closing nothing is success";

  // close(2) of a descriptor that is no longer open reports EBADF.
  auto q = MakePipe();
  ASSERT_TRUE(q.has_value());
  ::close(q->read.Get());
  // The raw close above went behind the owner's back. The owner reports the failure but still
  // gives up the number, so its destructor will not close it again.
  auto err = q->read.Close();
  EXPECT_TRUE(errord::IsErrno(err, EBADF)) << err.Message();
  EXPECT_FALSE(q->read.Valid());
}

TEST(UniqueFd, OpenAndReadFileKeepTheErrno) {
  testsupport::TempDir dir;
  auto missing = OpenFd(dir.Sub("nope"), O_RDONLY | O_CLOEXEC);
  ASSERT_FALSE(missing.has_value());
  // The message is built from the operation, the path and the errno text, while the errno itself
  // stays readable for IsErrno.
  EXPECT_EQ(missing.error().Message(), "open " + dir.Sub("nope") + ": no such file or directory");
  EXPECT_TRUE(errord::IsErrno(missing.error(), ENOENT));

  auto none = ReadFile(dir.Sub("nope"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "open " + dir.Sub("nope") + ": no such file or directory");

  // A directory can be opened for reading, so the failure comes from the read step and the message
  // starts with "read".
  auto of_dir = ReadFile(dir.path());
  ASSERT_FALSE(of_dir.has_value());
  EXPECT_EQ(of_dir.error().Message(), "read " + dir.path() + ": is a directory");
  EXPECT_TRUE(errord::IsErrno(of_dir.error(), EISDIR));

  // Larger than one read, with bytes of every value.
  std::string data;
  // 7 has no common factor with 256, so i * 7 runs through all 256 byte values, zero included,
  // before it repeats.
  for (int i = 0; i < 200000; ++i) data.push_back(static_cast<char>(i * 7));
  ASSERT_FALSE(AtomicWriteFile(dir.Sub("f"), data, 0600));
  auto got = ReadFile(dir.Sub("f"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, data);
  ASSERT_FALSE(AtomicWriteFile(dir.Sub("empty"), "", 0600));
  EXPECT_EQ(ReadFile(dir.Sub("empty")).value(), "");
}

TEST(Strings, Trim) {
  // Each input is trimmed twice: TrimSpace also removes Unicode spaces such as U+00A0 and U+3000,
  // while TrimASCIISpace stops at them.
  const struct {
    std::string_view in, space, ascii;
  } cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {"  a b  ", "a b", "a b"},
      {"\n42\n", "42", "42"},
      {"\u00a0name\u3000 ", "name", "\u00a0name\u3000"},
      {"\u2028\u00a0", "", "\u2028\u00a0"},
      {"x\u00a0y", "x\u00a0y", "x\u00a0y"},
      // A lone lead byte of a multi-byte space is not a space.
      {"\xc2", "\xc2", "\xc2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.space) << c.in;
    EXPECT_EQ(TrimASCIISpace(c.in), c.ascii) << c.in;
  }
  EXPECT_EQ(TrimPrefix("tap.abc", "tap."), "abc");
  EXPECT_EQ(TrimPrefix("abc", "tap."), "abc");
  EXPECT_EQ(TrimSuffix("a.json", ".json"), "a");
  EXPECT_EQ(TrimSuffix("a", ".json"), "a");
  // Lower-casing touches ASCII letters alone; the two bytes of the non-ASCII letter come back
  // unchanged.
  EXPECT_EQ(ToLower("MiXeD-1\xc3\x84"), "mixed-1\xc3\x84");
}

TEST(Strings, SplitFieldsJoin) {
  using V = std::vector<std::string_view>;
  // Split keeps empty parts, so an empty text still gives one; Fields drops them and can return an
  // empty list.
  EXPECT_EQ(Split("", ','), V{""});
  EXPECT_EQ(Split("a,,b,", ','), (V{"a", "", "b", ""}));
  EXPECT_EQ(Split("0-3", ','), V{"0-3"});
  EXPECT_EQ(Fields("  a \t b\n"), (V{"a", "b"}));
  EXPECT_EQ(Fields(" \n "), V{});
  EXPECT_EQ(JoinStrings({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(JoinStrings({}, ","), "");
}

TEST(Path, DirBaseJoinMatchGo) {
  // Dir cleans what stands before the last slash: "a/b/" gives "a/b", and "a/../b" gives ".". Base
  // ignores trailing slashes, so "a/b/" gives "b".
  const struct {
    std::string_view in, dir, base;
  } cases[] = {
      {"", ".", "."},          {"a", ".", "a"},         {"/", "/", "/"},
      {"/a", "/", "a"},        {"/a/b", "/a", "b"},     {"a/b/", "a/b", "b"},
      {"//a//b", "/a", "b"},   {"///", "/", "/"},       {"a/../b", ".", "b"},
      {"./x", ".", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
    EXPECT_EQ(Base(c.in), c.base) << c.in;
  }
  EXPECT_EQ(Join("/run/corvalod", "sandbox", "id"), "/run/corvalod/sandbox/id");
  EXPECT_EQ(Join("/a/", "b"), "/a/b");
  // Empty elements are skipped and add no slash.
  EXPECT_EQ(Join("a", "", "b"), "a/b");
  EXPECT_EQ(Join("", ""), "");
  // The joined path is cleaned as a whole, so ".." in a later element climbs out of the first one.
  EXPECT_EQ(Join("/a", "../b"), "/b");
  EXPECT_EQ(Join("", "/x/"), "/x");
  const std::string dir = "/d";
  // Arguments of different string types can be mixed in one call.
  EXPECT_EQ(Join(dir, std::string_view("f")), "/d/f");
}

TEST(ScopeGuard, RunsUnlessDismissedAndOnlyOnce) {
  int runs = 0;
  { ScopeGuard g([&] { ++runs; }); }
  EXPECT_EQ(runs, 1);
  {
    ScopeGuard g([&] { ++runs; });
    g.Dismiss();
  }
  EXPECT_EQ(runs, 1);
  {
    ScopeGuard g([&] { ++runs; });
    g.Fire();
    EXPECT_EQ(runs, 2);
    // Neither this second Fire nor the destructor at the block's end may run the action again.
    g.Fire();
  }
  EXPECT_EQ(runs, 2);
  {
    // Both guards are destroyed at the end of the block, so a count of one shows that the move
    // disarmed a.
    ScopeGuard a([&] { ++runs; });
    ScopeGuard b = std::move(a);
  }
  EXPECT_EQ(runs, 3) << "a moved guard runs once, from its new owner";
}

}  // namespace
}  // namespace corvalod::util
