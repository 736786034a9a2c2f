/*
 * Lays out, seals, opens and unpacks checkpoints on disk, which are either a directory of
 * component files with a JSON manifest or a single tar archive, gzipped or not. A directory is
 * prepared first, filled by the snapshot, then finalized; the manifest comes last, so its presence
 * marks a complete checkpoint. Opening looks for the archive first and otherwise checks the
 * manifest against the files. Digesting and extraction share one chunked copy loop over reader and
 * writer closures, whose descriptors the callers keep open. Computed digests are kept in a
 * mutex-guarded cache.
 */
#include "pkg/runtime/firecracker/checkpoint_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/evp.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "internal/util/fileutil.h"
#include "internal/util/path.h"
#include "internal/util/rfc3339.h"
#include "internal/util/undo.h"
#include "internal/util/unique_fd.h"
#include "pkg/runtime/firecracker/storage.h"

namespace corvalod::runtime::firecracker {

using errord::Error;
using errord::Errorf;
using Json = nlohmann::ordered_json;

namespace {

Error errnoError() { return Error::FromErrno(errno); }

std::string join(const std::string& dir, const char* name) { return dir + "/" + name; }

// lstat(2) as a result; the error keeps errno.
errord::Result<struct stat> lstatPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errord::Unexpected(errnoError());
  return st;
}

// Sizes from 1 byte up to the component limit pass. The callers fill `st` with lstat, so a
// symbolic link fails here even when its target is a regular file.
bool boundedRegular(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_size >= 1 && st.st_size <= firecrackerCheckpointMaxComponent;
}

// One integer in place of two fields, so that the digest cache can compare modification times
// directly: 2 s and 5 ns become 2000000005.
int64_t modTimeNs(const struct stat& st) {
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + int64_t(st.st_mtim.tv_nsec);
}

// Borrows the descriptor, which must stay open as long as the reader is used. A result of 0 means
// end of file; an interrupted read is repeated and not reported.
checkpointReader fdReader(int fd) {
  return [fd](char* buf, size_t n) -> errord::Result<size_t> {
    for (;;) {
      const ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return size_t(got);
      if (errno != EINTR) return errord::Unexpected(errnoError());
    }
  };
}

// Repeats partial writes until all n bytes are out. A count below n is returned when write()
// reports 0, so callers compare the count as well as the error.
checkpointWriter fdWriter(int fd) {
  return [fd](const char* buf, size_t n) -> errord::Result<size_t> {
    size_t done = 0;
    while (done < n) {
      const ssize_t put = ::write(fd, buf + done, n - done);
      if (put < 0) {
        if (errno == EINTR) continue;
        return errord::Unexpected(errnoError());
      }
      if (put == 0) break;
      done += size_t(put);
    }
    return done;
  };
}

// Lowercase alone is accepted, which is the form firecrackerSHA256::hex produces. Digests are
// compared as plain strings, so another case would not match.
bool isSHA256Hex(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool isRFC3339(const std::string& s) {
  // Built once, on the first call. The zone is mandatory, as Z or a numeric offset, and a seconds
  // value of 60 is let through for leap seconds.
  static const std::regex re(
      R"(^\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])[Tt]([01]\d|2[0-3]):[0-5]\d:([0-5]\d|60)(\.\d+)?([Zz]|[+-]([01]\d|2[0-3]):[0-5]\d)$)");
  return std::regex_match(s, re);
}

// A JSON value of the expected kind, or an error naming the key; null counts as absent.
template <typename T>
Error takeField(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  // An absent key leaves `out` as it was, so the default of the manifest field stands.
  if (it == j.end() || it->is_null()) return {};
  bool ok = false;
  if constexpr (std::is_same_v<T, std::string>) {
    ok = it->is_string();
  } else if constexpr (std::is_same_v<T, bool>) {
    ok = it->is_boolean();
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    // The range is checked before the conversion, which would otherwise drop the high bits
    // silently: 4294967296 would turn into 0. Negative numbers fail because they are not stored as
    // unsigned.
    ok = it->is_number_unsigned() && it->template get<uint64_t>() <= UINT32_MAX;
  } else {
    // Values above INT64_MAX are held as unsigned and would turn negative on conversion. A number
    // written with a fraction, such as 3.0, is a float and is refused too.
    ok = it->is_number_integer() &&
         (!it->is_number_unsigned() || it->template get<uint64_t>() <= uint64_t(INT64_MAX));
  }
  if (!ok) return Errorf("manifest key %q has the wrong type", key);
  out = it->template get<T>();
  return {};
}

}  // namespace

// ---- the manifest ----

errord::Result<std::string> encodeFirecrackerCheckpointManifest(const firecrackerCheckpointManifest& m) {
  try {
    // An ordered JSON object keeps insertion order, so the order of the assignments below is the
    // order of the keys in the file.
    Json j;
    j["version"] = m.Version;
    j["snapshot_type"] = m.SnapshotType;
    j["memory_size"] = m.MemorySize;
    // Fields at their empty value are left out, and decoding then leaves the defaults in place.
    if (!m.BaseMemory.empty()) j["base_memory"] = m.BaseMemory;
    if (m.VirtioFS) j["virtio_fs"] = true;
    if (m.Compat) {
      const auto& c = *m.Compat;
      // Made an object explicitly: with all fields empty it is written as {}, whereas a default
      // JSON value would be written as null and read back as no compat at all.
      Json cj = Json::object();
      if (!c.Arch.empty()) cj["arch"] = c.Arch;
      if (!c.Firecracker.empty()) cj["firecracker"] = c.Firecracker;
      if (!c.VirtioFSD.empty()) cj["virtiofsd"] = c.VirtioFSD;
      if (!c.Kernel.empty()) cj["kernel"] = c.Kernel;
      if (!c.Initrd.empty()) cj["initrd"] = c.Initrd;
      if (c.Vcpus != 0) cj["vcpus"] = c.Vcpus;
      if (!c.KernelArgs.empty()) cj["kernel_args"] = c.KernelArgs;
      j["compat"] = std::move(cj);
    }
    j["created_at"] = m.CreatedAt;
    Json digests = Json::object();
    for (const auto& [name, digest] : m.Digests) digests[name] = digest;  // std::map: sorted
    j["digests"] = std::move(digests);
    return j.dump(2) + "\n";
  } catch (const std::exception& e) {
    return errord::Unexpected(Errorf("%s", e.what()));
  }
}

errord::Result<firecrackerCheckpointManifest> decodeFirecrackerCheckpointManifest(std::string_view text) {
  firecrackerCheckpointManifest m;
  try {
    const Json j = Json::parse(text);
    if (!j.is_object()) return errord::Unexpected(Errorf("manifest is not a JSON object"));
    // All six fields are taken before the loop looks at the results; the first error in this order
    // is the one returned. Keys not asked for here are passed over without an error.
    for (Error err : {takeField(j, "version", m.Version), takeField(j, "snapshot_type", m.SnapshotType),
                      takeField(j, "memory_size", m.MemorySize), takeField(j, "base_memory", m.BaseMemory),
                      takeField(j, "virtio_fs", m.VirtioFS), takeField(j, "created_at", m.CreatedAt)}) {
      if (err) return errord::Unexpected(err);
    }
    if (auto it = j.find("compat"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return errord::Unexpected(Errorf("manifest key %q has the wrong type", "compat"));
      firecrackerCheckpointCompat c;
      for (Error err : {takeField(*it, "arch", c.Arch), takeField(*it, "firecracker", c.Firecracker),
                        takeField(*it, "virtiofsd", c.VirtioFSD), takeField(*it, "kernel", c.Kernel),
                        takeField(*it, "initrd", c.Initrd), takeField(*it, "vcpus", c.Vcpus),
                        takeField(*it, "kernel_args", c.KernelArgs)}) {
        if (err) return errord::Unexpected(err);
      }
      m.Compat = c;
    }
    if (auto it = j.find("digests"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return errord::Unexpected(Errorf("manifest key %q has the wrong type", "digests"));
      // The names are not checked against the known components. Verification looks digests up by
      // component name, so an entry under another name has no effect there.
      for (const auto& [name, value] : it->items()) {
        if (!value.is_string()) return errord::Unexpected(Errorf("manifest digest %q is not a string", name));
        m.Digests[name] = value.get<std::string>();
      }
    }
  } catch (const std::exception& e) {
    return errord::Unexpected(Errorf("%s", e.what()));
  }
  if (!isRFC3339(m.CreatedAt)) {
    return errord::Unexpected(Errorf("created_at %q is not an RFC 3339 time", m.CreatedAt));
  }
  return m;
}

// ---- laying out and sealing ----

Error checkFirecrackerCheckpointDirVacant(const std::string& dir) {
  // Either file marks a complete checkpoint. The look does not follow links, so even a dangling
  // symbolic link of that name counts as occupied. Component files left without a manifest do not.
  for (const char* name : {firecrackerCheckpointManifestName, firecrackerCheckpointArchiveName}) {
    auto st = lstatPath(join(dir, name));
    if (st) return Errorf("Firecracker checkpoint directory %s already contains a complete checkpoint", dir);
    // Absence is the one good outcome; other errors, such as a denied permission, leave the
    // question open and therefore fail.
    if (!errord::IsErrno(st.error(), ENOENT)) {
      return Errorf("inspect Firecracker checkpoint directory: %w", st.error());
    }
  }
  return {};
}

std::pair<firecrackerCheckpointFiles, Error> prepareFirecrackerCheckpointV2(const std::string& dir,
                                                                            const std::string& base_memory,
                                                                            int64_t memory_size) {
  firecrackerCheckpointFiles files;
  // 0700 for the directory and the parents made here; one that exists keeps its mode.
  if (auto err = util::Os().MkdirAll(dir, 0700)) {
    return {files, Errorf("create Firecracker checkpoint directory: %w", err)};
  }
  if (auto err = checkFirecrackerCheckpointDirVacant(dir)) return {files, err};
  files.State = join(dir, firecrackerCheckpointStateName);
  files.Memory = join(dir, firecrackerCheckpointMemoryName);
  files.Overlay = join(dir, firecrackerCheckpointOverlayName);
  // With a base, the memory file starts as a copy of it and `memory_size` is ignored; Checkpoint
  // passes both and relies on the base winning.
  if (!base_memory.empty()) return {files, cloneFileOpts(base_memory, files.Memory)};
  // Neither base nor size: the path is returned but no file is made, and the snapshot has to
  // create it.
  if (memory_size <= 0) return {files, {}};
  auto fd = util::OpenFd(files.Memory, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!fd) return {files, Errorf("create Firecracker checkpoint memory: %w", fd.error())};
  Error result;
  // Sets the length without writing data, so the file reads as zeros throughout until the snapshot
  // fills it in.
  if (::ftruncate(fd->Get(), off_t(memory_size)) != 0) {
    result = Errorf("preallocate Firecracker checkpoint memory: %w", errnoError());
  }
  // The close is checked too, and its error is joined to an earlier one instead of replacing it.
  return {files, errord::Join(result, fd->Close())};
}

Error finalizeFirecrackerCheckpointV2(const util::Context& ctx, firecrackerCheckpointManifest m,
                                      const firecrackerCheckpointFiles& files) {
  // Version, creation time and digests are set here, whatever the caller put into its manifest;
  // `m` is a copy, so the caller does not see the changes.
  m.Version = firecrackerCheckpointVersion2;
  m.CreatedAt = util::FormatRFC3339Nano(std::chrono::system_clock::now(), 0);
  // The flag and the path must agree: a flag without a file would send the opener looking for a
  // component that does not exist, and a file without the flag would be ignored.
  if (m.VirtioFS != !files.VirtioFSState.empty()) {
    return Errorf("Firecracker checkpoint virtio-fs manifest does not match its components");
  }
  // Zero or less means the caller did not give the size, and the file's present length is taken
  // instead.
  if (m.MemorySize < 1) {
    auto st = lstatPath(files.Memory);
    if (!st) return Errorf("inspect Firecracker checkpoint memory: %w", st.error());
    m.MemorySize = st->st_size;
  }
  m.Digests.clear();
  // The VM state and, when there is one, the virtio-fs state are hashed. Memory and writable layer
  // get no digest entry, and verification passes over components without one.
  std::vector<std::pair<const char*, std::string>> components{
      {firecrackerCheckpointStateName, files.State}};
  if (!files.VirtioFSState.empty()) components.emplace_back(firecrackerCheckpointVirtioFSName, files.VirtioFSState);
  for (const auto& [name, path] : components) {
    auto digest = digestFirecrackerCheckpointComponent(ctx, name, path);
    if (!digest) return digest.error();
    m.Digests[name] = *digest;
  }
  auto text = encodeFirecrackerCheckpointManifest(m);
  if (!text) return Errorf("encode Firecracker checkpoint manifest: %w", text.error());
  const std::string path = join(util::Dir(files.State), firecrackerCheckpointManifestName);
  // Created last, after the digests succeeded. O_EXCL makes a second sealing of the same directory
  // fail rather than overwrite the first manifest.
  auto fd = util::OpenFd(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!fd) return Errorf("create Firecracker checkpoint manifest: %w", fd.error());
  Error result;
  auto put = fdWriter(fd->Get())(text->data(), text->size());
  if (!put) {
    result = Errorf("write Firecracker checkpoint manifest: %w", put.error());
  } else if (*put != text->size()) {
    result = Errorf("write Firecracker checkpoint manifest: %w", Error::New("short write"));
  }
  return errord::Join(result, fd->Close());
}

// ---- opening ----

errord::Result<firecrackerCheckpointManifest> readFirecrackerCheckpointManifest(const std::string& dir) {
  auto data = util::ReadRegularFile(join(dir, firecrackerCheckpointManifestName));
  if (!data) return errord::Unexpected(Errorf("read Firecracker checkpoint manifest: %w", data.error()));
  auto m = decodeFirecrackerCheckpointManifest(*data);
  if (!m) return errord::Unexpected(Errorf("decode Firecracker checkpoint manifest: %w", m.error()));
  if (m->Version != firecrackerCheckpointVersion2) {
    return errord::Unexpected(Errorf("unsupported Firecracker checkpoint manifest version %d", m->Version));
  }
  if (m->SnapshotType != "Full" && m->SnapshotType != "SoftDirty" && m->SnapshotType != "Incremental") {
    return errord::Unexpected(Errorf("invalid Firecracker checkpoint snapshot type %q", m->SnapshotType));
  }
  // Bounds the size before anything is allocated or compared by it. The opener later requires the
  // memory file to have exactly this length.
  if (m->MemorySize < 1 || m->MemorySize > firecrackerCheckpointMaxComponent) {
    return errord::Unexpected(
        Errorf("Firecracker checkpoint manifest has unbounded memory size %d", m->MemorySize));
  }
  if (m->Compat) {
    const auto& c = *m->Compat;
    const std::vector<std::pair<const char*, const std::string*>> digests{
        {"firecracker", &c.Firecracker}, {"virtiofsd", &c.VirtioFSD}, {"kernel", &c.Kernel}, {"initrd", &c.Initrd}};
    for (const auto& [key, value] : digests) {
      // An empty digest means that the component was not recorded and passes. Anything else must
      // have the full form of 64 lowercase hex digits.
      if (!value->empty() && !isSHA256Hex(*value)) {
        return errord::Unexpected(
            Errorf("Firecracker checkpoint compat %s digest %q is not a sha256 hex string", key, *value));
      }
    }
  }
  return m;
}

errord::Result<firecrackerCheckpointArtifact> openFirecrackerCheckpoint(const std::string& dir) {
  firecrackerCheckpointArtifact a;
  a.Dir = dir;
  // The archive is looked for first and wins if a manifest is there as well. Its contents are not
  // read here and the artifact carries no manifest, which makes digest verification return at
  // once.
  if (auto st = lstatPath(join(dir, firecrackerCheckpointArchiveName))) {
    if (!S_ISREG(st->st_mode)) {
      return errord::Unexpected(Errorf("Firecracker checkpoint archive is not a regular file"));
    }
    a.Layout = firecrackerCheckpointLayoutV1Archive;
    return a;
  } else if (!errord::IsErrno(st.error(), ENOENT)) {
    return errord::Unexpected(Errorf("inspect Firecracker checkpoint directory: %w", st.error()));
  }
  auto m = readFirecrackerCheckpointManifest(dir);
  if (!m) return errord::Unexpected(m.error());
  a.Layout = firecrackerCheckpointLayoutV2Directory;
  a.Files.State = join(dir, firecrackerCheckpointStateName);
  a.Files.Memory = join(dir, firecrackerCheckpointMemoryName);
  a.Files.Overlay = join(dir, firecrackerCheckpointOverlayName);
  // The path is set when the manifest says so, and this is what later adds the virtio-fs state to
  // the components to verify.
  if (m->VirtioFS) a.Files.VirtioFSState = join(dir, firecrackerCheckpointVirtioFSName);
  std::vector<std::pair<const char*, std::string>> components{
      {firecrackerCheckpointStateName, a.Files.State},
      {firecrackerCheckpointMemoryName, a.Files.Memory},
      {firecrackerCheckpointOverlayName, a.Files.Overlay}};
  if (m->VirtioFS) components.emplace_back(firecrackerCheckpointVirtioFSName, a.Files.VirtioFSState);
  for (const auto& [name, path] : components) {
    auto st = lstatPath(path);
    if (!st) return errord::Unexpected(Errorf("inspect Firecracker checkpoint component %s: %w", name, st.error()));
    // Links, devices, empty files and files over the limit are refused here, before a restore
    // opens them.
    if (!boundedRegular(*st)) {
      return errord::Unexpected(Errorf("Firecracker checkpoint component %s is not a bounded regular file", name));
    }
  }
  auto mem = lstatPath(a.Files.Memory);
  if (!mem) return errord::Unexpected(Errorf("inspect Firecracker checkpoint memory: %w", mem.error()));
  // Catches a memory file that was cut or extended after sealing without reading it: a manifest of
  // 536870912 bytes with 536866816 on disk fails.
  if (int64_t(mem->st_size) != m->MemorySize) {
    return errord::Unexpected(Errorf("Firecracker checkpoint memory is %d bytes, manifest expects %d",
                                     int64_t(mem->st_size), m->MemorySize));
  }
  a.Manifest = std::move(*m);
  return a;
}

// ---- digests ----

std::pair<int64_t, Error> copyFirecrackerCheckpoint(const util::Context& ctx, const checkpointWriter& dst,
                                                    const checkpointReader& src) {
  std::vector<char> buf(firecrackerCheckpointCopyChunk);
  int64_t written = 0;
  for (;;) {
    // Cancellation is noticed between chunks, so at most one more chunk is handled after it. What
    // was copied before stays in the destination, and the count tells how much.
    if (ctx.Done()) return {written, ctx.Err()};
    auto got = src(buf.data(), buf.size());
    if (!got) return {written, got.error()};
    if (*got == 0) return {written, {}};
    auto put = dst(buf.data(), *got);
    if (!put) return {written, put.error()};
    // Counted before the short-write check, so that the returned total includes the part of the
    // last chunk that was taken.
    written += int64_t(*put);
    if (*put != *got) return {written, Error::New("short write")};
  }
}

firecrackerSHA256::firecrackerSHA256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
}

firecrackerSHA256::~firecrackerSHA256() { EVP_MD_CTX_free(ctx_); }

void firecrackerSHA256::update(const char* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }

// Ends the digest, so call it once and after the last update. Each byte gives two digits, high
// half first: 0xa7 becomes "a7", and the 32 bytes of SHA-256 become 64 characters.
std::string firecrackerSHA256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, md, &len);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; i++) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

errord::Result<std::string> digestFirecrackerCheckpointComponent(const util::Context& ctx, const std::string& name,
                                                                 const std::string& path) {
  // The look before opening supplies the size that the number of bytes read is compared with at
  // the end.
  auto st = lstatPath(path);
  if (!st) return errord::Unexpected(Errorf("inspect Firecracker checkpoint component %s: %w", name, st.error()));
  if (!boundedRegular(*st)) {
    return errord::Unexpected(Errorf("Firecracker checkpoint component %s is not a bounded regular file", name));
  }
  // Never waiting on what took the file's place since the look (a FIFO, say).
  auto fd = util::OpenFdNonBlocking(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (!fd) return errord::Unexpected(Errorf("open Firecracker checkpoint component %s: %w", name, fd.error()));
  firecrackerSHA256 h;
  // The hash takes the place of a destination file: its writer accepts each chunk whole, so a
  // short write cannot occur here.
  auto [n, err] = copyFirecrackerCheckpoint(
      ctx,
      [&h](const char* p, size_t len) -> errord::Result<size_t> {
        h.update(p, len);
        return len;
      },
      fdReader(fd->Get()));
  if (err) return errord::Unexpected(Errorf("digest Firecracker checkpoint component %s: %w", name, err));
  // A file that grew or shrank between the look and the end of the read is refused, since its
  // digest would belong to neither state.
  if (n != int64_t(st->st_size)) {
    return errord::Unexpected(Errorf("Firecracker checkpoint component %s changed while reading", name));
  }
  return h.hex();
}

std::optional<std::string> checkpointDigestCache::lookup(const std::string& path, int64_t size,
                                                         int64_t mod_time_ns) const {
  // Does not lock; the caller holds mu_, as verifyFirecrackerCheckpointDigests does. An entry
  // whose size or modification time differs is a miss, and the next remember for the path
  // overwrites it.
  if (!entries_) return std::nullopt;
  auto it = entries_->find(path);
  if (it == entries_->end() || it->second.size != size || it->second.modTimeNs != mod_time_ns) {
    return std::nullopt;
  }
  return it->second.digest;
}

void checkpointDigestCache::remember(const std::string& path, int64_t size, int64_t mod_time_ns,
                                     std::string digest) {
  // Needs mu_ held as well. A full table is emptied as a whole instead of evicting single entries,
  // which bounds the memory and costs no more than hashing some files again.
  if (!entries_ || entries_->size() >= checkpointDigestCacheMaxEntries) entries_.emplace();
  (*entries_)[path] = {size, mod_time_ns, std::move(digest)};
}

size_t checkpointDigestCache::size() const {
  std::lock_guard lock(mu_);
  return entries_ ? entries_->size() : 0;
}

Error checkpointDigestCache::verifyFirecrackerCheckpointDigests(const util::Context& ctx,
                                                                const firecrackerCheckpointArtifact& a) {
  // Held through the hashing too. Concurrent verifications through this cache run one after
  // another, and a later one finds the digests that the earlier one computed.
  std::lock_guard lock(mu_);
  // Archives carry no manifest and have nothing to compare.
  if (!a.Manifest) return {};
  const auto& digests = a.Manifest->Digests;
  std::vector<std::pair<const char*, std::string>> components{
      {firecrackerCheckpointStateName, a.Files.State},
      {firecrackerCheckpointMemoryName, a.Files.Memory},
      {firecrackerCheckpointOverlayName, a.Files.Overlay}};
  if (!a.Files.VirtioFSState.empty()) {
    components.emplace_back(firecrackerCheckpointVirtioFSName, a.Files.VirtioFSState);
  }
  for (const auto& [name, path] : components) {
    auto want = digests.find(name);
    // A component without a recorded digest is passed over, not refused; finalize records none for
    // memory and writable layer.
    if (want == digests.end() || want->second.empty()) continue;
    auto st = lstatPath(path);
    if (!st) return Errorf("inspect Firecracker checkpoint component %s: %w", name, st.error());
    std::string got;
    if (auto cached = lookup(path, st->st_size, modTimeNs(*st))) {
      got = *cached;
    } else {
      auto digest = digestFirecrackerCheckpointComponent(ctx, name, path);
      if (!digest) return digest.error();
      got = *digest;
      // Stored under the size and time taken before the hashing. If the file is changed meanwhile
      // and its time moves, the next look does not match this entry and the file is hashed again.
      remember(path, st->st_size, modTimeNs(*st), got);
    }
    if (got != want->second) {
      return Errorf("Firecracker checkpoint component %s digest mismatch: manifest %s, on disk %s", name,
                    want->second, got);
    }
  }
  return {};
}

// ---- the layout 1 archive ----

namespace {

constexpr std::string_view kPrivatePrefix = "VOSTREL.corvalod.";

// Old tar writers mark a regular file with a NUL type, newer ones with '0'.
bool regularEntry(const util::TarHeader& h) { return h.typeflag == '0' || h.typeflag == '\0'; }

Error invalidEntry(const util::TarHeader& h) { return Errorf("invalid Firecracker checkpoint entry %q", h.name); }

// A decimal without sign, at most 2^44.
std::optional<int64_t> boundedDecimal(std::string_view s) {
  // 20 digits are the most a 64-bit unsigned value can have. from_chars takes no sign or space,
  // and the end pointer check refuses leftovers such as the x in "12x".
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > uint64_t(firecrackerCheckpointMaxComponent)) {
    return std::nullopt;
  }
  return int64_t(v);
}

// The archive's bytes, decompressed when it starts with the gzip magic.
class archiveSource {
 public:
  // Borrows the descriptor. The unread input is the range of avail_ bytes from pos_ in in_; both
  // the plain and the gzip path consume from it.
  explicit archiveSource(int fd) : fd_(fd), in_(4096) {}
  ~archiveSource() {
    if (gzip_) inflateEnd(&zs_);
  }
  // Not copyable: two copies would share zlib's internal state and both would release it.
  archiveSource(const archiveSource&) = delete;
  archiveSource& operator=(const archiveSource&) = delete;

  Error open() {
    // Two bytes decide; a shorter file is read as it is.
    while (avail_ < 2) {
      auto got = fill();
      if (!got) return got.error();
      if (*got == 0) break;
    }
    // The two bytes are looked at but not consumed, so whichever path follows still sees the
    // stream from its first byte.
    if (avail_ >= 2 && uint8_t(in_[pos_]) == 0x1f && uint8_t(in_[pos_ + 1]) == 0x8b) {
      gzip_ = true;
      std::memset(&zs_, 0, sizeof zs_);
      // 15 selects the largest window, and adding 16 tells zlib to expect a gzip wrapper and
      // nothing else.
      if (inflateInit2(&zs_, 15 + 16) != Z_OK) {
        return Errorf("open Firecracker checkpoint compression: %w", Error::New("gzip: init failed"));
      }
      // zlib sets head_.done once the header is complete. Registering it before the first inflate
      // call lets the probe below know when to stop.
      inflateGetHeader(&zs_, &head_);
      // Reading nothing yet still parses the header.
      char probe[1];
      auto got = readGzip(probe, 0, true);
      if (!got) return Errorf("open Firecracker checkpoint compression: %w", got.error());
    }
    return {};
  }

  errord::Result<size_t> read(char* buf, size_t n) {
    if (gzip_) return readGzip(buf, n, false);
    // The bytes buffered by open() are handed out before the descriptor is read again. A result of
    // 0 means the end of the archive.
    if (avail_ == 0) {
      auto got = fill();
      if (!got) return got;
      if (*got == 0) return size_t{0};
    }
    const size_t take = std::min(n, avail_);
    std::memcpy(buf, in_.data() + pos_, take);
    pos_ += take;
    avail_ -= take;
    return take;
  }

 private:
  errord::Result<size_t> fill() {
    // Moves the unread bytes to the front and appends behind them. The callers come here with at
    // most one byte unread, so there is room and a result of 0 really means end of file.
    if (avail_ > 0 && pos_ > 0) std::memmove(in_.data(), in_.data() + pos_, avail_);
    pos_ = 0;
    for (;;) {
      const ssize_t got = ::read(fd_, in_.data() + avail_, in_.size() - avail_);
      if (got >= 0) {
        avail_ += size_t(got);
        return size_t(got);
      }
      if (errno != EINTR) return errord::Unexpected(errnoError());
    }
  }

  // With `header_only`, inflates until the header is parsed (no output is asked for).
  errord::Result<size_t> readGzip(char* buf, size_t n, bool header_only) {
    if (ended_) return size_t{0};
    for (;;) {
      if (avail_ == 0) {
        auto got = fill();
        if (!got) return got;
        if (*got == 0) {
          // An input that ends inside the header is not reported by the probe; the next real read
          // meets the same end and returns the error.
          if (header_only) return size_t{0};
          return errord::Unexpected(Errorf("gzip: unexpected EOF"));
        }
      }
      zs_.next_in = reinterpret_cast<Bytef*>(in_.data() + pos_);
      zs_.avail_in = uInt(avail_);
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = uInt(n);
      // Z_BLOCK makes inflate stop right after the gzip header, so open() can report a bad header
      // before tar parsing begins.
      const int rc = inflate(&zs_, header_only ? Z_BLOCK : Z_NO_FLUSH);
      const size_t used = avail_ - zs_.avail_in;
      pos_ += used;
      avail_ -= used;
      const size_t out = n - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        // Another member may follow.
        if (avail_ == 0) {
          auto got = fill();
          if (!got) return got;
        }
        if (avail_ == 0) {
          ended_ = true;
        } else {
          // Gzip allows several members in a row, read as one stream. Any bytes after a member are
          // therefore taken as the next header, and input that is not gzip gives an error.
          inflateReset(&zs_);
        }
        // A member can end without giving output. Returning 0 then would look like the end of the
        // archive, so the loop goes on with the next member.
        if (out > 0 || ended_) return out;
        continue;
      }
      // Z_BUF_ERROR only says that no progress was possible with the present buffers; the loop
      // refills and tries again.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return errord::Unexpected(Errorf("gzip: %s", zs_.msg != nullptr ? zs_.msg : "invalid data"));
      }
      if (header_only) {
        if (head_.done != 0 || used == 0) return size_t{0};
        continue;
      }
      // Input may be consumed without producing output yet, and 0 is reserved for the end, so the
      // loop continues until there is at least one byte.
      if (out > 0) return out;
    }
  }

  int fd_;
  std::vector<char> in_;
  size_t pos_ = 0;
  size_t avail_ = 0;
  bool gzip_ = false;
  bool ended_ = false;
  z_stream zs_{};
  gz_header head_{};
};

// The entry's data, at most `limit` bytes; the copy's own count tells a short entry.
checkpointReader limitedEntry(util::TarReader& tar, int64_t& left) {
  // Both references must outlive the reader. `left` counts down across calls: with 100 left and a
  // buffer of 4096, 100 bytes are asked for, and once they have arrived the next call returns 0
  // and ends the copy.
  return [&tar, &left](char* buf, size_t n) -> errord::Result<size_t> {
    if (left <= 0) return size_t{0};
    auto got = tar.Read(buf, size_t(std::min<int64_t>(left, int64_t(n))));
    if (!got) return got;
    left -= int64_t(*got);
    return got;
  };
}

}  // namespace

Error validateFirecrackerCheckpointMetadata(const util::TarHeader& h, bool marker_seen) {
  // Links, directories and devices are refused, so extraction writes plain files and nothing else.
  if (!regularEntry(h)) return invalidEntry(h);
  bool has_private = false;
  for (const auto& [key, value] : h.pax) {
    if (!std::string_view(key).starts_with(kPrivatePrefix)) continue;
    has_private = true;
    // A record under the private prefix that is not known here is refused rather than ignored,
    // since skipping it could mean misreading the data. Records without the prefix are let
    // through.
    if (key != firecrackerSparseSizeRecord && key != firecrackerSparseMapRecord) return invalidEntry(h);
  }
  // Private records are valid after the format marker alone, which the archive must therefore
  // carry ahead of its first sparse component.
  if (has_private && !marker_seen) return invalidEntry(h);
  return {};
}

errord::Result<firecrackerSparseHeader> parseFirecrackerSparseHeader(const util::TarHeader& h) {
  firecrackerSparseHeader out;
  auto size_it = h.pax.find(firecrackerSparseSizeRecord);
  auto map_it = h.pax.find(firecrackerSparseMapRecord);
  // Without either record the entry is stored in full: its tar size is the file length, and an
  // empty one is refused.
  if (size_it == h.pax.end() && map_it == h.pax.end()) {
    if (h.size < 1 || h.size > firecrackerCheckpointMaxComponent) return errord::Unexpected(invalidEntry(h));
    out.length = h.size;
    return out;
  }
  if (size_it == h.pax.end() || map_it == h.pax.end()) return errord::Unexpected(invalidEntry(h));
  // Here a size of 0 is allowed, because a file that is one single hole has no stored data; its
  // length comes from the size record.
  if (h.size < 0 || h.size > firecrackerCheckpointMaxComponent) return errord::Unexpected(invalidEntry(h));
  auto length = boundedDecimal(size_it->second);
  if (!length || *length < 1) return errord::Unexpected(invalidEntry(h));
  out.sparse = true;
  out.length = *length;
  // The map lists extents as offset:length. With length 16384, entry size 8192 and map
  // "0:4096,8192:4096", `end` goes to 4096 and then 12288, `sum` reaches 8192, and the ranges 4096
  // to 8192 and 12288 to 16384 are holes.
  int64_t sum = 0;
  int64_t end = 0;  // where the previous extent ended
  std::string_view rest = map_it->second;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // A trailing comma would otherwise go unnoticed, because the loop ends on an empty rest.
    if (comma != std::string_view::npos && rest.empty()) return errord::Unexpected(invalidEntry(h));
    if (out.extents.size() >= firecrackerCheckpointMaxExtents) return errord::Unexpected(invalidEntry(h));
    const size_t colon = item.find(':');
    if (colon == std::string_view::npos) return errord::Unexpected(invalidEntry(h));
    auto offset = boundedDecimal(item.substr(0, colon));
    auto len = boundedDecimal(item.substr(colon + 1));
    // Extents must be non-empty, ascending, free of overlap and inside the file; touching ones are
    // fine. The sum cannot overflow, as both parts are at most 2^44.
    if (!offset || !len || *len < 1 || *offset < end || *offset + *len > out.length) {
      return errord::Unexpected(invalidEntry(h));
    }
    end = *offset + *len;
    sum += *len;
    out.extents.push_back({*offset, *len});
  }
  // The extents must account for exactly the data stored in the entry, or the copy would stop
  // short or leave bytes unread.
  if (sum != h.size) return errord::Unexpected(invalidEntry(h));
  return out;
}

Error extractFirecrackerCheckpointArchive(const util::Context& ctx, const std::string& archive,
                                          const firecrackerCheckpointFiles& dest) {
  auto st = lstatPath(archive);
  if (!st || !S_ISREG(st->st_mode)) return Errorf("Firecracker checkpoint archive is not a regular file");
  auto fd = util::OpenFdNonBlocking(archive, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (!fd) return Errorf("open Firecracker checkpoint archive: %w", fd.error());

  // The components created so far are removed again when a later one fails.
  util::Undo undo;
  auto fail = [&](Error err) { return undo.Run(std::move(err)); };

  archiveSource source(fd->Get());
  // Nothing has been created at this point, so there is nothing to undo.
  if (auto err = source.open()) return err;
  util::TarReader tar([&source](char* buf, size_t n) { return source.read(buf, n); },
                      int64_t(64) << 20);
  // Maps each accepted name to its destination and to whether it was seen. Paths come from `dest`,
  // not from the archive, so an entry name cannot choose where data is written.
  std::map<std::string, std::pair<std::string, bool>> expected{
      {firecrackerCheckpointStateName, {dest.State, false}},
      {firecrackerCheckpointMemoryName, {dest.Memory, false}},
      {firecrackerCheckpointOverlayName, {dest.Overlay, false}}};
  bool marker = false, any_component = false;
  for (;;) {
    auto next = tar.Next();
    if (!next) return fail(Errorf("read Firecracker checkpoint archive: %w", next.error()));
    if (!*next) break;
    const util::TarHeader& h = **next;
    if (h.name == firecrackerCheckpointFormatMarker) {
      // The marker may appear once and must precede the components, since their sparse records are
      // judged by whether it was seen.
      if (marker || any_component || !regularEntry(h) || h.size != 2) {
        return fail(Errorf("invalid Firecracker checkpoint format marker"));
      }
      char content[2];
      size_t got_total = 0;
      Error read_err;
      // A tar read may return fewer bytes than asked for, even for two.
      while (got_total < 2) {
        auto got = tar.Read(content + got_total, 2 - got_total);
        if (!got) {
          read_err = got.error();
          break;
        }
        if (*got == 0) break;
        got_total += *got;
      }
      if (read_err || got_total != 2 || std::string_view(content, 2) != "1\n") {
        return fail(Errorf("unsupported Firecracker checkpoint format"));
      }
      marker = true;
      continue;
    }
    auto want = expected.find(h.name);
    // Unknown names and repeated components are both refused.
    if (want == expected.end() || want->second.second) return fail(invalidEntry(h));
    if (auto err = validateFirecrackerCheckpointMetadata(h, marker)) return fail(err);
    auto layout = parseFirecrackerSparseHeader(h);
    if (!layout) return fail(layout.error());
    want->second.second = true;
    any_component = true;
    const std::string& path = want->second.first;
    // O_EXCL refuses an existing file. The undo step is added after this succeeds, so a failure
    // removes files made here and not one that was there before.
    auto out = util::OpenFd(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (!out) return fail(Errorf("create Firecracker checkpoint component %s: %w", h.name, out.error()));
    undo.Add([path]() -> Error {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Errorf("remove %s: %w", path, errnoError());
      return {};
    });
    int64_t written = 0;
    Error copy_err;
    const checkpointWriter writer = fdWriter(out->Get());
    if (layout->sparse) {
      // Gives the file its full length first. The gaps between extents, and the part behind the
      // last one, are then holes that read as zeros.
      if (::ftruncate(out->Get(), off_t(layout->length)) != 0) copy_err = errnoError();
      for (const auto& e : layout->extents) {
        if (copy_err) break;
        if (::lseek(out->Get(), off_t(e.Offset), SEEK_SET) < 0) {
          copy_err = errnoError();
          break;
        }
        int64_t left = e.Length;
        auto [n, err] = copyFirecrackerCheckpoint(ctx, writer, limitedEntry(tar, left));
        written += n;
        if (err) {
          copy_err = err;
        } else if (n != e.Length) {
          copy_err = Error(util::ErrTarUnexpectedEOF);
        }
      }
    } else {
      int64_t left = h.size;
      auto [n, err] = copyFirecrackerCheckpoint(ctx, writer, limitedEntry(tar, left));
      written = n;
      copy_err = err;
    }
    Error sync_err;
    // Synced and closed even after a failed copy, with all errors joined, so the descriptor is
    // released before the undo unlinks the file.
    if (::fsync(out->Get()) != 0) sync_err = errnoError();
    if (auto err = errord::Join(copy_err, sync_err, out->Close())) {
      return fail(Errorf("extract Firecracker checkpoint component %s: %w", h.name, err));
    }
    // For an entry stored in full, this is where a short copy is noticed; the copy itself ends
    // without an error when the data runs out.
    if (written != h.size) return fail(Errorf("Firecracker checkpoint component %s has truncated content", h.name));
  }
  // All three components are required, and one missing removes those already extracted.
  for (const auto& [name, want] : expected) {
    if (!want.second) return fail(Errorf("Firecracker checkpoint component %s is missing", name));
  }
  // From here the extracted files belong to the caller.
  undo.Dismiss();
  return {};
}

}  // namespace corvalod::runtime::firecracker
