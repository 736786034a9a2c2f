/*
 * Runs the ID, name and key-splitting functions on fixed inputs; the two key tests walk tables,
 * one of keys that split and one of keys refused with an exact message.
 */
#include "pkg/imagemanager/brisvelfs/ids.h"

#include <gtest/gtest.h>

#include "pkg/imagemanager/oci/manager.h"

namespace corvalod::imagemanager::brisvelfs {
namespace {

TEST(DaemonIDs, JoinsThePartsBareAndHashes) {
  const std::string id = OSSDaemonID("oss.example", "bkt", "dir/file");
  EXPECT_EQ(id, oci::Sha256Hex("v2:oss.examplebktdir/file"));
  EXPECT_TRUE(ValidDaemonID(id));
  // Both sides hash "v2:edata2x/f"; a separator between the parts would make them differ.
  EXPECT_EQ(OSSDaemonID("e", "data", "2x/f"), OSSDaemonID("e", "data2", "x/f"));
  EXPECT_EQ(NydusDaemonName("reg:5000/a/b:1"), "reg:5000_a_b:1");
  for (const char* bad : {"", "ABCDEF", "xyz", "0123"}) EXPECT_FALSE(ValidDaemonID(bad)) << bad;
  EXPECT_FALSE(ValidDaemonID(std::string(64, 'A')));
  // 63 + 1 gives the right length, so only the character test can refuse this; '/' sits just below
  // '0' in ASCII.
  EXPECT_FALSE(ValidDaemonID(std::string(63, 'a') + "/"));
}

TEST(SplitObject, PrefixAndName) {
  struct Case {
    const char* key;
    const char* prefix;
    const char* name;
  } cases[] = {
      {"a/b/c.tar", "a/b/", "c.tar"},
      {"c.tar", "", "c.tar"},
      {"dir/sub/file", "dir/sub/", "file"},
      {"a//b/./c", "a/b/", "c"},
      {"a/x/../c", "a/", "c"},
      {"/top", "/", "top"},
  };
  for (const auto& c : cases) {
    auto p = splitObject(c.key);
    // Ends the test on an error, since the lines below read the value; p.error() is evaluated only
    // on failure.
    ASSERT_TRUE(p) << c.key << ": " << p.error().Message();
    EXPECT_EQ(p->prefix, c.prefix) << c.key;
    EXPECT_EQ(p->name, c.name) << c.key;
  }
}

TEST(SplitObject, BadKeys) {
  struct Case {
    const char* key;
    const char* err;
  } cases[] = {
      {"", "empty object"},
      {"dir/", "object should not end with '/'"},
      {"/", "object should not end with '/'"},
      {".", "invalid object: ."},
      {"a/..", "invalid object: a/.."},
      // A name of ".." would put the object's file above the mount point.
      {"..", "invalid object: .."},
      {"a/../..", "invalid object: a/../.."},
  };
  for (const auto& c : cases) {
    auto p = splitObject(c.key);
    ASSERT_FALSE(p) << c.key;
    // The text must quote the key as given, "a/../..", not its cleaned form.
    EXPECT_EQ(p.error().Message(), c.err) << c.key;
  }
}

}  // namespace
}  // namespace corvalod::imagemanager::brisvelfs
