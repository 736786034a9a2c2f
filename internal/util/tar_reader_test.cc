/*
 * Checks TarReader against archives that Python's tarfile writes at run time, so python3 must be
 * available. PyTar runs a script body and returns the archive's bytes; ReadAll feeds them to a
 * reader in small chunks and collects every header with its content. The single test walks through
 * a pax archive, a GNU one, then damaged and empty input.
 */
#include "internal/util/tar_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "internal/util/fileutil.h"
#include "test/support/command.h"
#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::util {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// An archive written by Python's tarfile.
std::string PyTar(const testsupport::TempDir& dir, const std::string& body) {
  const std::string script = dir.Sub("mk.py");
  testsupport::WriteText(script, "import tarfile, io, sys\n" + body + "\n");
  auto res = testsupport::RunCommand({"python3", script, dir.Sub("out.tar")});
  EXPECT_TRUE(res.ok()) << res.output;
  return testsupport::ReadText(dir.Sub("out.tar"));
}

struct Entry {
  TarHeader h;
  std::string content;
};

// The default chunk of 7 never delivers a whole 512-byte block at once, so headers and records
// have to be assembled from many short reads. Once pos reaches the end, take is 0, which the
// reader sees as the end of the source.
errord::Result<std::vector<Entry>> ReadAll(const std::string& data, size_t chunk = 7) {
  size_t pos = 0;
  TarReader r([&](char* buf, size_t n) -> errord::Result<size_t> {
    const size_t take = std::min({n, chunk, data.size() - pos});
    std::memcpy(buf, data.data() + pos, take);
    pos += take;
    return take;
  });
  std::vector<Entry> out;
  for (;;) {
    auto h = r.Next();
    if (!h) return h.error();
    if (!*h) return out;
    Entry e{**h, ""};
    char buf[100];
    for (;;) {
      auto n = r.Read(buf, sizeof buf);
      if (!n) return n.error();
      if (*n == 0) break;
      e.content.append(buf, *n);
    }
    out.push_back(std::move(e));
  }
}

TEST(TarReaderTest, FormatsTypesAndRecords) {
  testsupport::TempDir dir;
  // The name is 271 bytes and its last part alone is 120, too long for the 100-byte name field
  // even with a ustar prefix. That forces a pax "path" record here and an 'L' record in the GNU
  // archive.
  const std::string longName = std::string(150, 'n') + "/" + std::string(120, 'm');
  const std::string pax = PyTar(dir, R"(
t = tarfile.open(sys.argv[1], "w", format=tarfile.PAX_FORMAT, pax_headers={"comment": "global"})
i = tarfile.TarInfo(")" + longName + R"("); i.size = 3; i.mtime = 1700000000.25; i.mode = 0o4755
i.pax_headers = {"SCHILY.xattr.user.k": "v"}
t.addfile(i, io.BytesIO(b"abc"))
c = tarfile.TarInfo("cont"); c.type = tarfile.CONTTYPE; c.size = 2; t.addfile(c, io.BytesIO(b"xy"))
d = tarfile.TarInfo("dev/null"); d.type = tarfile.CHRTYPE; d.devmajor = 1; d.devminor = 3; t.addfile(d)
l = tarfile.TarInfo("hl"); l.type = tarfile.LNKTYPE; l.linkname = "cont"; t.addfile(l)
t.close())");
  auto entries = ReadAll(pax);
  ASSERT_TRUE(entries) << entries.error().Message();
  // The global record, the file, "cont", the device and the hard link. The 'x' records are merged
  // into their entries and not counted.
  ASSERT_EQ(entries->size(), 5u);
  EXPECT_EQ((*entries)[0].h.typeflag, 'g');
  EXPECT_THAT((*entries)[0].h.pax, ElementsAre(Pair("comment", "global")));
  const TarHeader& f = (*entries)[1].h;
  EXPECT_EQ(f.name, longName);
  EXPECT_EQ(f.mode, 04755);
  EXPECT_EQ(f.mtime.tv_sec, 1700000000);
  EXPECT_EQ(f.mtime.tv_nsec, 250000000);
  EXPECT_THAT(f.xattrs, ElementsAre(Pair("user.k", "v")));
  EXPECT_EQ((*entries)[1].content, "abc");
  EXPECT_EQ((*entries)[2].h.typeflag, '7');  // handed over as it stands
  EXPECT_EQ((*entries)[2].content, "xy");
  EXPECT_EQ((*entries)[3].h.devmajor, 1);
  EXPECT_EQ((*entries)[3].h.devminor, 3);
  EXPECT_EQ((*entries)[4].h.linkname, "cont");

  // GNU: long names through 'L' and 'K', base-256 numbers.
  const std::string gnu = PyTar(dir, R"(
t = tarfile.open(sys.argv[1], "w", format=tarfile.GNU_FORMAT)
i = tarfile.TarInfo(")" + longName + R"("); i.type = tarfile.SYMTYPE; i.linkname = ")" + longName +
                                 R"("; i.uid = 9000000000; t.addfile(i)
t.close())");
  entries = ReadAll(gnu, 512);
  ASSERT_TRUE(entries) << entries.error().Message();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].h.name, longName);
  EXPECT_EQ((*entries)[0].h.linkname, longName);
  // Seven octal digits reach only 2097151, so this uid has to be stored in base-256.
  EXPECT_EQ((*entries)[0].h.uid, 9000000000);

  // Cut short inside content, and a damaged header.
  auto cut = ReadAll(pax.substr(0, 2048 + 100));
  // The cut leaves four whole blocks and 100 bytes of a fifth (4 * 512 + 100), so the source ends
  // in the middle of a block, not at a boundary where it could pass for a clean end.
  ASSERT_FALSE(cut);
  EXPECT_TRUE(errord::Is(cut.error(), ErrTarUnexpectedEOF)) << cut.error().Message();
  std::string bad = gnu;
  // This byte lies in the name field of a header, the third block, so the stored checksum no
  // longer matches.
  bad[1030] ^= 0x55;
  EXPECT_FALSE(ReadAll(bad));
  EXPECT_TRUE(ReadAll("")->empty());
}

}  // namespace
}  // namespace corvalod::util
