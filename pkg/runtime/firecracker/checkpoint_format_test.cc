// The checkpoint directory: sealing, opening, the digest cache, the layout-1 archive reader (on
// archives that Python's tarfile writes) and the bounded copy.
#include "pkg/runtime/firecracker/checkpoint_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/util/fileutil.h"
#include "test/support/command.h"
#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::runtime::firecracker {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadText;
using testsupport::WriteText;

// "vmstate", "memory" (8 bytes), "overlay.ext4" and, with `virtio_fs`, "virtiofs.state".
firecrackerCheckpointFiles fill(const std::string& dir, bool virtio_fs) {
  auto [files, err] = prepareFirecrackerCheckpointV2(dir, "", 0);
  EXPECT_FALSE(err) << err.Message();
  WriteText(files.State, "state");
  WriteText(files.Memory, std::string(8, 'm'));
  WriteText(files.Overlay, "overlay");
  if (virtio_fs) {
    files.VirtioFSState = dir + "/virtiofs.state";
    WriteText(files.VirtioFSState, "fs");
  }
  return files;
}

firecrackerCheckpointManifest manifest(bool virtio_fs) {
  firecrackerCheckpointManifest m;
  m.SnapshotType = "Full";
  m.VirtioFS = virtio_fs;
  return m;
}

TEST(CheckpointFormat, LayoutGives0700OnlyToTheDirectoriesItMakes) {
  testsupport::TempDir dir;
  fs::create_directories(dir.Sub("out"));
  fs::permissions(dir.Sub("out"), fs::perms(0755));
  auto [own, err] = prepareFirecrackerCheckpointV2(dir.Sub("out"), "", 0);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(fs::status(dir.Sub("out")).permissions(), fs::perms(0755)) << "an existing directory keeps its mode";
  auto [made, merr] = prepareFirecrackerCheckpointV2(dir.Sub("new/parent/cp"), "", 0);
  ASSERT_FALSE(merr) << merr.Message();
  for (const char* d : {"new", "new/parent", "new/parent/cp"}) {
    EXPECT_EQ(fs::status(dir.Sub(d)).permissions(), fs::perms(0700)) << d;
  }
}

TEST(CheckpointFormat, SealWritesTheManifestOnceAndOpens) {
  testsupport::TempDir dir;
  const std::string cp = dir.Sub("a/cp");
  auto files = fill(cp, true);
  EXPECT_EQ(fs::status(cp).permissions() & fs::perms::all, fs::perms::owner_all);
  auto m = manifest(true);
  m.SnapshotType = "SoftDirty";
  m.BaseMemory = "cp-0";
  m.Compat = firecrackerCheckpointCompat{.Arch = "amd64", .Firecracker = std::string(64, 'a'),
                                         .Kernel = std::string(64, 'b'), .Vcpus = 2,
                                         .KernelArgs = "console=ttyS0"};
  ASSERT_FALSE(finalizeFirecrackerCheckpointV2(util::Background(), m, files));
  std::string text = ReadText(cp + "/manifest.json");
  const std::regex created("\"created_at\": \"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d*[1-9])?Z)\"");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(text, match, created)) << text;
  text = std::regex_replace(text, created, "\"created_at\": \"T\"");
  EXPECT_EQ(text, R"({
  "version": 2,
  "snapshot_type": "SoftDirty",
  "memory_size": 8,
  "base_memory": "cp-0",
  "virtio_fs": true,
  "compat": {
    "arch": "amd64",
    "firecracker": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "kernel": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
    "vcpus": 2,
    "kernel_args": "console=ttyS0"
  },
  "created_at": "T",
  "digests": {
    "virtiofs.state": "dce7cce055566bed799f788cd0048e209a27a473c0f48b956fa1f1780e80d2c1",
    "vmstate": "4ba69735ca53765ed6a709edb56c6ea236b7193a3b29a6b390c346f0f4340e4e"
  }
}
)");
  EXPECT_EQ(fs::status(cp + "/manifest.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto opened = openFirecrackerCheckpoint(cp);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->Layout, firecrackerCheckpointLayoutV2Directory);
  EXPECT_EQ(opened->Files.VirtioFSState, cp + "/virtiofs.state");
  EXPECT_EQ(opened->Manifest->Compat, m.Compat);
  checkpointDigestCache cache;
  EXPECT_FALSE(cache.verifyFirecrackerCheckpointDigests(util::Background(), *opened));

  // Sealed once only; and no longer vacant.
  auto again = finalizeFirecrackerCheckpointV2(util::Background(), m, files);
  EXPECT_TRUE(again.Message().starts_with("create Firecracker checkpoint manifest: ")) << again.Message();
  EXPECT_EQ(prepareFirecrackerCheckpointV2(cp, "", 0).second.Message(),
            "Firecracker checkpoint directory " + cp + " already contains a complete checkpoint");

  // Without base, share and compat those keys are left out; "memory_size" comes from the file.
  const std::string plain = dir.Sub("plain");
  auto plain_files = fill(plain, false);
  ASSERT_FALSE(finalizeFirecrackerCheckpointV2(util::Background(), manifest(false), plain_files));
  auto j = nlohmann::json::parse(ReadText(plain + "/manifest.json"));
  EXPECT_FALSE(j.contains("base_memory"));
  EXPECT_FALSE(j.contains("virtio_fs"));
  EXPECT_FALSE(j.contains("compat"));
  EXPECT_EQ(j["memory_size"], 8);
  EXPECT_EQ(j["digests"].size(), 1u);

  // A share that the manifest does not name.
  plain_files.VirtioFSState = plain + "/virtiofs.state";
  EXPECT_EQ(finalizeFirecrackerCheckpointV2(util::Background(), manifest(false), plain_files).Message(),
            "Firecracker checkpoint virtio-fs manifest does not match its components");
}

TEST(CheckpointFormat, LayoutIsVacantUnlessAManifestOrArchiveEntryExists) {
  testsupport::TempDir dir;
  // Leftovers of a failed checkpoint do not count.
  fs::create_directories(dir.Sub("cp"));
  WriteText(dir.Sub("cp/vmstate"), "old");
  WriteText(dir.Sub("cp/memory"), "old");
  EXPECT_FALSE(checkFirecrackerCheckpointDirVacant(dir.Sub("cp")));
  fs::create_symlink("/nonexistent", dir.Sub("cp/manifest.json"));
  EXPECT_EQ(checkFirecrackerCheckpointDirVacant(dir.Sub("cp")).Message(),
            "Firecracker checkpoint directory " + dir.Sub("cp") + " already contains a complete checkpoint");
  fs::create_directories(dir.Sub("v1/checkpoint.img"));
  EXPECT_TRUE(checkFirecrackerCheckpointDirVacant(dir.Sub("v1")));

  // A sparse memory file of the given size, or a copy of the base.
  auto [files, err] = prepareFirecrackerCheckpointV2(dir.Sub("sparse"), "", 1 << 20);
  ASSERT_FALSE(err) << err.Message();
  struct stat st {};
  ASSERT_EQ(::stat(files.Memory.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1 << 20);
  EXPECT_EQ(st.st_blocks, 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  WriteText(dir.Sub("base"), "base memory");
  auto [copied, cerr] = prepareFirecrackerCheckpointV2(dir.Sub("copied"), dir.Sub("base"), 1 << 20);
  ASSERT_FALSE(cerr) << cerr.Message();
  EXPECT_EQ(ReadText(copied.Memory), "base memory");
  // A base that cannot be copied still hands back the paths.
  auto [missing, merr] = prepareFirecrackerCheckpointV2(dir.Sub("missing"), dir.Sub("nope"), 0);
  EXPECT_TRUE(merr);
  EXPECT_EQ(missing.Memory, dir.Sub("missing/memory"));
}

TEST(CheckpointFormat, OpeningRefusesMalformedDirectories) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const std::string& cp)> spoil;
    std::string want;  // empty: opens; a trailing ": " is a prefix
  };
  const std::string big = "Firecracker checkpoint component vmstate is not a bounded regular file";
  auto setManifest = [](const std::string& cp, const std::function<void(nlohmann::ordered_json&)>& edit) {
    auto j = nlohmann::ordered_json::parse(ReadText(cp + "/manifest.json"));
    edit(j);
    WriteText(cp + "/manifest.json", j.dump(2) + "\n");
  };
  const std::vector<Case> cases{
      {"sealed", [](const std::string&) {}, ""},
      {"archive beside the manifest", [](const std::string& cp) { WriteText(cp + "/checkpoint.img", "x"); }, "V1"},
      {"archive link",
       [](const std::string& cp) { fs::create_symlink(cp + "/vmstate", cp + "/checkpoint.img"); },
       "Firecracker checkpoint archive is not a regular file"},
      {"archive directory", [](const std::string& cp) { fs::create_directory(cp + "/checkpoint.img"); },
       "Firecracker checkpoint archive is not a regular file"},
      {"no manifest", [](const std::string& cp) { fs::remove(cp + "/manifest.json"); },
       "read Firecracker checkpoint manifest: "},
      {"not json", [](const std::string& cp) { WriteText(cp + "/manifest.json", "{"); },
       "decode Firecracker checkpoint manifest: "},
      {"bad time",
       [&](const std::string& cp) { setManifest(cp, [](auto& j) { j["created_at"] = "yesterday"; }); },
       "decode Firecracker checkpoint manifest: "},
      {"size as text",
       [&](const std::string& cp) { setManifest(cp, [](auto& j) { j["memory_size"] = "8"; }); },
       "decode Firecracker checkpoint manifest: "},
      {"version 1", [&](const std::string& cp) { setManifest(cp, [](auto& j) { j["version"] = 1; }); },
       "unsupported Firecracker checkpoint manifest version 1"},
      {"lower-case type",
       [&](const std::string& cp) { setManifest(cp, [](auto& j) { j["snapshot_type"] = "full"; }); },
       "invalid Firecracker checkpoint snapshot type \"full\""},
      {"memory size 0", [&](const std::string& cp) { setManifest(cp, [](auto& j) { j["memory_size"] = 0; }); },
       "Firecracker checkpoint manifest has unbounded memory size 0"},
      {"empty kernel digest",
       [&](const std::string& cp) { setManifest(cp, [](auto& j) { j["compat"] = {{"kernel", ""}}; }); }, ""},
      {"upper-case kernel digest",
       [&](const std::string& cp) {
         setManifest(cp, [](auto& j) { j["compat"] = {{"kernel", std::string(64, 'A')}}; });
       },
       "Firecracker checkpoint compat kernel digest \"" + std::string(64, 'A') +
           "\" is not a sha256 hex string"},
      {"empty vmstate", [](const std::string& cp) { WriteText(cp + "/vmstate", ""); }, big},
      {"linked vmstate",
       [](const std::string& cp) {
         fs::rename(cp + "/vmstate", cp + "/real");
         fs::create_symlink(cp + "/real", cp + "/vmstate");
       },
       big},
      {"vmstate directory",
       [](const std::string& cp) {
         fs::remove(cp + "/vmstate");
         fs::create_directory(cp + "/vmstate");
       },
       big},
      {"memory a byte long", [](const std::string& cp) { WriteText(cp + "/memory", std::string(9, 'm')); },
       "Firecracker checkpoint memory is 9 bytes, manifest expects 8"},
      {"share named, missing",
       [&](const std::string& cp) {
         fs::remove(cp + "/virtiofs.state");
         setManifest(cp, [](auto& j) { j["virtio_fs"] = true; });
       },
       "inspect Firecracker checkpoint component virtiofs.state: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cp = dir.Sub("cp" + std::to_string(n++));
    auto files = fill(cp, false);
    WriteText(cp + "/virtiofs.state", "ignored without virtio_fs");
    ASSERT_FALSE(finalizeFirecrackerCheckpointV2(util::Background(), manifest(false), files));
    c.spoil(cp);
    auto opened = openFirecrackerCheckpoint(cp);
    if (c.want.empty()) {
      ASSERT_TRUE(opened) << opened.error().Message();
      EXPECT_EQ(opened->Layout, firecrackerCheckpointLayoutV2Directory);
      EXPECT_TRUE(opened->Files.VirtioFSState.empty());
    } else if (c.want == "V1") {
      ASSERT_TRUE(opened) << opened.error().Message();
      EXPECT_EQ(opened->Layout, firecrackerCheckpointLayoutV1Archive);
    } else {
      ASSERT_FALSE(opened);
      if (c.want.ends_with(": ")) {
        EXPECT_TRUE(opened.error().Message().starts_with(c.want)) << opened.error().Message();
      } else {
        EXPECT_EQ(opened.error().Message(), c.want);
      }
    }
  }
}

TEST(CheckpointFormat, DigestCacheSkipsUnchangedComponentsAndEmptiesWhenFull) {
  testsupport::TempDir dir;
  const std::string cp = dir.Sub("cp");
  auto files = fill(cp, false);
  ASSERT_FALSE(finalizeFirecrackerCheckpointV2(util::Background(), manifest(false), files));
  auto opened = openFirecrackerCheckpoint(cp);
  ASSERT_TRUE(opened);
  checkpointDigestCache cache;
  ASSERT_FALSE(cache.verifyFirecrackerCheckpointDigests(util::Background(), *opened));
  EXPECT_EQ(cache.size(), 1u);

  // Other content of the same size and modification time: the cached digest still counts.
  struct stat st {};
  ASSERT_EQ(::stat(files.State.c_str(), &st), 0);
  WriteText(files.State, "STATE");
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, files.State.c_str(), times, 0), 0);
  EXPECT_FALSE(cache.verifyFirecrackerCheckpointDigests(util::Background(), *opened));
  // A new modification time hashes it again.
  const timespec later[2] = {st.st_atim, {st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, files.State.c_str(), later, 0), 0);
  auto err = cache.verifyFirecrackerCheckpointDigests(util::Background(), *opened);
  EXPECT_TRUE(err.Message().starts_with("Firecracker checkpoint component vmstate digest mismatch: manifest "))
      << err.Message();

  // A digest in upper case never matches.
  WriteText(files.State, "state");
  auto upper = *opened;
  std::string& want = upper.Manifest->Digests["vmstate"];
  const std::string lower = want;
  for (auto& ch : want) ch = char(std::toupper(ch));
  checkpointDigestCache fresh;
  EXPECT_EQ(fresh.verifyFirecrackerCheckpointDigests(util::Background(), upper).Message(),
            "Firecracker checkpoint component vmstate digest mismatch: manifest " + want + ", on disk " + lower);

  // No digests: nothing to verify.
  auto none = *opened;
  none.Manifest->Digests.clear();
  EXPECT_FALSE(fresh.verifyFirecrackerCheckpointDigests(util::Background(), none));

  // 1024 remembered digests, then one more: the cache starts again with that one.
  checkpointDigestCache full;
  for (size_t i = 0; i <= checkpointDigestCacheMaxEntries; i++) {
    firecrackerCheckpointArtifact a;
    a.Files.State = dir.Sub("s" + std::to_string(i));
    WriteText(a.Files.State, "s");
    a.Manifest.emplace();
    a.Manifest->Digests["vmstate"] = "043a718774c572bd8a25adbeb1bfcd5c0256ae11cecf9f9c3f925d0e52beaf89";
    ASSERT_FALSE(full.verifyFirecrackerCheckpointDigests(util::Background(), a));
    EXPECT_EQ(full.size(), i < checkpointDigestCacheMaxEntries ? i + 1 : 1u);
  }
}

TEST(CheckpointFormat, CopyStopsWithinOneChunkOfACancel) {
  auto [ctx, cancel] = util::WithCancel(util::Background());
  int reads = 0;
  auto [n, err] = copyFirecrackerCheckpoint(
      ctx, [](const char*, size_t len) -> errord::Result<size_t> { return len; },
      [&](char*, size_t len) -> errord::Result<size_t> {
        reads++;
        cancel();
        return len;
      });
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(n, int64_t(firecrackerCheckpointCopyChunk));
  EXPECT_TRUE(errord::IsCanceled(err)) << err.Message();

  testsupport::TempDir dir;
  WriteText(dir.Sub("vmstate"), "state");
  auto digest = digestFirecrackerCheckpointComponent(ctx, "vmstate", dir.Sub("vmstate"));
  ASSERT_FALSE(digest);
  EXPECT_TRUE(errord::IsCanceled(digest.error())) << digest.error().Message();
  EXPECT_TRUE(digest.error().Message().starts_with("digest Firecracker checkpoint component vmstate: "));

  // A writer that takes less than the chunk.
  auto [m, short_err] = copyFirecrackerCheckpoint(
      util::Background(), [](const char*, size_t len) -> errord::Result<size_t> { return len - 1; },
      [](char*, size_t len) -> errord::Result<size_t> { return len; });
  EXPECT_TRUE(short_err);
}

// ---- layout 1 ----

struct Archive {
  testsupport::TempDir dir;
  firecrackerCheckpointFiles dest{.State = dir.Sub("out/vmstate"), .Memory = dir.Sub("out/memory"),
                                  .Overlay = dir.Sub("out/overlay.ext4")};
  Archive() { fs::create_directories(dir.Sub("out")); }

  std::string path() const { return dir.Sub("checkpoint.img"); }
  errord::Error extract() const { return extractFirecrackerCheckpointArchive(util::Background(), path(), dest); }
  bool outEmpty() const { return fs::is_empty(dir.Sub("out")); }
};

// One run of the script for all archives: its start-up costs more than writing them.
void make(const std::vector<std::pair<const Archive*, nlohmann::json>>& archives) {
  nlohmann::json all = nlohmann::json::object();
  for (const auto& [a, spec] : archives) all[a->path()] = spec;
  auto made = testsupport::RunCommand({"python3", CHECKPOINT_ARCHIVE_SCRIPT, all.dump()});
  ASSERT_TRUE(made.ok()) << made.output;
}

nlohmann::json file(const std::string& name, const std::string& data) { return {{"name", name}, {"data", data}}; }
nlohmann::json marker(const std::string& data = "1\n") { return file(".corvalod-checkpoint-format", data); }
nlohmann::json sparse(const std::string& name, int64_t length, const std::vector<std::pair<int64_t, int64_t>>& ex) {
  nlohmann::json j{{"name", name}, {"length", length}, {"extents", nlohmann::json::array()}};
  for (auto [o, n] : ex) j["extents"].push_back({o, n});
  return j;
}

TEST(CheckpointArchive, ExtractsPlainGzipAndSparseComponents) {
  Archive plain, gzip, sparse_after_marker;
  const nlohmann::json entries{file("memory", "mem"), file("vmstate", "state"), file("overlay.ext4", "ov")};
  // After a marker: adjacent extents, and a map with no extent at all.
  make({{&plain, {{"entries", entries}}},
        {&gzip, {{"gzip", true}, {"entries", entries}}},
        {&sparse_after_marker,
         {{"entries",
           {marker(), file("vmstate", "state"), sparse("memory", 10, {{2, 3}, {5, 2}}),
            sparse("overlay.ext4", 4096, {})}}}}});
  for (const Archive* a : {&plain, &gzip}) {
    ASSERT_FALSE(a->extract());
    EXPECT_EQ(ReadText(a->dest.State), "state");
    EXPECT_EQ(ReadText(a->dest.Memory), "mem");
    EXPECT_EQ(ReadText(a->dest.Overlay), "ov");
    struct stat st {};
    ASSERT_EQ(::stat(a->dest.Memory.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  ASSERT_FALSE(sparse_after_marker.extract());
  EXPECT_EQ(ReadText(sparse_after_marker.dest.Memory), std::string("\0\0aaabb\0\0\0", 10));
  EXPECT_EQ(ReadText(sparse_after_marker.dest.Overlay), std::string(4096, '\0'));
}

TEST(CheckpointArchive, RefusesMalformedArchivesAndLeavesNothing) {
  const std::string entry = "invalid Firecracker checkpoint entry ";
  const auto vm = file("vmstate", "state");
  const auto mem = file("memory", "mem");
  const auto ov = file("overlay.ext4", "ov");
  struct Case {
    const char* name;
    nlohmann::json entries;
    std::string want;
  };
  nlohmann::json private_before = mem;
  private_before["pax"] = {{"VOSTREL.corvalod.sparse.size", "3"}, {"VOSTREL.corvalod.sparse.map", "0:3"}};
  nlohmann::json unknown_key = mem;
  unknown_key["pax"] = {{"VOSTREL.corvalod.other", "1"}};
  nlohmann::json marker_link = marker();
  marker_link["type"] = "symlink";
  nlohmann::json many{{"name", "memory"}, {"many_extents", firecrackerCheckpointMaxExtents + 1}};
  nlohmann::json vm_dir{{"name", "vmstate"}, {"type", "dir"}};
  const std::vector<Case> cases{
      {"marker after a component", {vm, marker(), mem, ov}, "invalid Firecracker checkpoint format marker"},
      {"marker twice", {marker(), marker(), vm, mem, ov}, "invalid Firecracker checkpoint format marker"},
      {"marker of size 3", {marker("1\n\n"), vm, mem, ov}, "invalid Firecracker checkpoint format marker"},
      {"marker link", {marker_link, vm, mem, ov}, "invalid Firecracker checkpoint format marker"},
      {"marker version 2", {marker("2\n"), vm, mem, ov}, "unsupported Firecracker checkpoint format"},
      {"private records without marker", {vm, private_before, ov}, entry + "\"memory\""},
      {"unknown private key", {marker(), vm, unknown_key, ov}, entry + "\"memory\""},
      {"virtio-fs state", {vm, mem, ov, file("virtiofs.state", "fs")}, entry + "\"virtiofs.state\""},
      {"dotted name", {file("./vmstate", "s"), mem, ov}, entry + "\"./vmstate\""},
      {"directory", {vm_dir, mem, ov}, entry + "\"vmstate/\""},
      {"second memory", {vm, mem, mem, ov}, entry + "\"memory\""},
      {"empty plain component", {vm, file("memory", ""), ov}, entry + "\"memory\""},
      {"too many extents", {marker(), vm, many, ov}, entry + "\"memory\""},
      {"overlapping extents", {marker(), vm, sparse("memory", 10, {{0, 3}, {2, 2}}), ov}, entry + "\"memory\""},
      {"extents out of order", {marker(), vm, sparse("memory", 10, {{5, 1}, {0, 1}}), ov}, entry + "\"memory\""},
      {"extent past the end", {marker(), vm, sparse("memory", 10, {{8, 3}}), ov}, entry + "\"memory\""},
      {"missing overlay", {vm, mem}, "Firecracker checkpoint component overlay.ext4 is missing"},
  };
  std::vector<std::unique_ptr<Archive>> archives;
  std::vector<std::pair<const Archive*, nlohmann::json>> specs;
  for (const auto& c : cases) {
    archives.push_back(std::make_unique<Archive>());
    specs.emplace_back(archives.back().get(), nlohmann::json{{"entries", c.entries}});
  }
  Archive a;
  specs.emplace_back(&a, nlohmann::json{{"entries", {vm, mem, ov}}});
  make(specs);
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(archives[i]->extract().Message(), cases[i].want);
    EXPECT_TRUE(archives[i]->outEmpty());
  }

  // A destination that exists: what was made before it goes again, the existing file stays.
  WriteText(a.dest.Overlay, "mine");
  auto err = a.extract();
  EXPECT_TRUE(err.Message().starts_with("create Firecracker checkpoint component overlay.ext4: ")) << err.Message();
  EXPECT_FALSE(fs::exists(a.dest.State));
  EXPECT_FALSE(fs::exists(a.dest.Memory));
  EXPECT_EQ(ReadText(a.dest.Overlay), "mine");

  // Not gzip after its magic.
  Archive bad;
  WriteText(bad.path(), std::string("\x1f\x8b", 2) + "not a gzip stream");
  err = bad.extract();
  EXPECT_TRUE(err.Message().starts_with("open Firecracker checkpoint compression: ")) << err.Message();
}

}  // namespace
}  // namespace corvalod::runtime::firecracker
