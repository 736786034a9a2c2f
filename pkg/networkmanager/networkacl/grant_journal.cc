/*
 * Turns domain-grant changes into checksummed frames, appends them durably to one file and replays
 * them over stored entries. Changes go out through encodeJournalRecord and Append; they come back
 * through Open, which has decodeJournal read the bytes and returns records in the form
 * replayJournal takes. The file and size_ move together: size_ is the length of the header plus
 * whole records, and each append lands there. Once broken_ is set, Append refuses until a Reset
 * succeeds.
 */
#include "pkg/networkmanager/networkacl/grant_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <tuple>

#include <nlohmann/json.hpp>

#include "internal/logging/logging.h"
#include "pkg/errord/format.h"
#include "pkg/networkmanager/networkacl/acl_manager.h"
#include "pkg/networkmanager/networkacl/ipv4.h"
#include "pkg/networkmanager/networkacl/json_fields.h"

namespace corvalod::networkacl {

namespace {

using nlohmann::ordered_json;
using namespace json_fields;

constexpr char kJournalMagic[grantJournal::kHeaderSize + 1] = "CVGJ0001";
// Larger than any record the manager writes (4,096 grants of names up to 253 bytes).
constexpr uint32_t kMaxJournalPayload = 8u << 20;

// Each entry is the remainder of one byte value after eight shift steps, which lets crc32c take a
// whole byte per lookup. Entry 128 shifts down to 1 in seven steps, and the eighth turns it into
// 0x82F63B78.
std::array<uint32_t, 256> MakeCRC32CTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    table[i] = c;
  }
  return table;
}

void PutLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Needs at + 4 <= data.size(); nothing is checked here. The inner cast to uint8_t keeps a byte
// such as 0xFF from sign-extending into the higher bytes.
uint32_t GetLE32(std::string_view data, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(data[at + i])) << (8 * i);
  return v;
}

// pwrite may take fewer bytes than asked, so the loop goes on with the rest at the advanced
// offset. After an error, bytes already written stay in the file.
errord::Error WriteAll(int fd, std::string_view data, off_t at) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errord::Error::FromErrno(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  return {};
}

// A new file's name is durable only once its directory is synced. The directory is cut from the
// path: "/a/b" gives "/a", "/b" gives "/", and "b" gives ".".
errord::Error SyncDirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errord::Errorf("open %s: %w", dir, errord::Error::FromErrno(errno));
  errord::Error err;
  if (::fsync(fd) != 0) err = errord::Errorf("sync %s: %w", dir, errord::Error::FromErrno(errno));
  ::close(fd);
  return err;
}

}  // namespace

// The table is built once, on the first call. The starting value and the final inversion are both
// all ones, so empty input yields 0.
uint32_t crc32c(std::string_view data) {
  static const std::array<uint32_t, 256> table = MakeCRC32CTable();
  uint32_t c = 0xFFFFFFFFu;
  for (char ch : data) c = table[(c ^ static_cast<uint8_t>(ch)) & 0xff] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

errord::Result<std::string> encodeJournalRecord(const grantJournalRecord& record) {
  std::string payload;
  try {
    ordered_json j = ordered_json::object();
    j["sandbox"] = record.SandboxID;
    j["generation"] = record.Generation;
    auto grants = ordered_json::array();
    for (const auto& g : record.Grants) grants.push_back(g);
    j["grants"] = std::move(grants);
    payload = j.dump(-1, ' ', /*ensure_ascii=*/false, ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return errord::Unexpected(errord::Errorf("json: %s", e.what()));
  }
  // decodeJournal refuses the same length, so a larger record, if written, would end the journal
  // at its own offset and hide the records after it.
  if (payload.size() > kMaxJournalPayload) {
    return errord::Unexpected(errord::Errorf("grant journal record of %d bytes is too large",
                                             payload.size()));
  }
  std::string frame;
  frame.reserve(payload.size() + 8);
  PutLE32(frame, static_cast<uint32_t>(payload.size()));
  PutLE32(frame, crc32c(payload));
  frame += payload;
  return frame;
}

decodedJournal decodeJournal(std::string_view data) {
  decodedJournal out;
  if (data.size() < grantJournal::kHeaderSize ||
      data.substr(0, grantJournal::kHeaderSize) != kJournalMagic) {
    return out;
  }
  size_t at = grantJournal::kHeaderSize;
  out.validLength = at;
  // at does not pass data.size(), so the subtraction cannot wrap. With one 100-byte payload and 5
  // stray bytes the file has 121 bytes: the record ends at 116, 5 is less than 8, and validLength
  // stays 116.
  while (data.size() - at >= 8) {
    const uint32_t length = GetLE32(data, at);
    const uint32_t sum = GetLE32(data, at + 4);
    // Both tests come before substr and the checksum. The loop condition guarantees the 8 bytes
    // subtracted here, and a length running past the end marks a record that was cut short.
    if (length > kMaxJournalPayload || data.size() - at - 8 < length) break;
    const std::string_view payload = data.substr(at + 8, length);
    if (crc32c(payload) != sum) break;
    grantJournalRecord record;
    try {
      auto j = ordered_json::parse(payload);
      RequireObject(j, "grant journal record");
      GetString(j, "sandbox", record.SandboxID);
      GetUnsigned(j, "generation", record.Generation);
      GetList(j, "grants", record.Grants);
    } catch (const std::exception& e) {
      // Checked but not readable: not a record this daemon wrote. The journal ends here.
      logging::Warnf("grant journal record at offset %d is unreadable: %s", at, e.what());
      break;
    }
    out.records.push_back(std::move(record));
    at += 8 + length;
    out.validLength = at;
  }
  return out;
}

// Changes are gathered in touched and written back at the end, so entries stays as it was while
// records are read, and several records for one sandbox build on each other in order.
void replayJournal(std::map<std::string, persistedEntry>& entries,
                   const std::vector<grantJournalRecord>& records) {
  using key = std::tuple<std::string, std::string, uint16_t>;
  std::map<std::string, std::map<key, int64_t>> touched;  // sandbox -> its grants by key
  for (const grantJournalRecord& record : records) {
    auto it = entries.find(record.SandboxID);
    if (it == entries.end() || it->second.Orphaned ||
        it->second.Generation != record.Generation) {
      continue;
    }
    const persistedEntry& entry = it->second;
    auto [slot, first] = touched.try_emplace(record.SandboxID);
    auto& grants = slot->second;
    // The entry's own grants seed the map at its first matching record. Duplicates among them keep
    // the later expiry; a journal record, by contrast, replaces the value even with an earlier
    // one.
    if (first) {
      for (const auto& g : entry.DomainGrants) {
        auto [at, added] = grants.try_emplace(key{g.Question, g.IP, g.RuleIndex}, g.ExpiresAt);
        if (!added) at->second = std::max(at->second, g.ExpiresAt);
      }
    }
    static const std::vector<TrafficRule> kNoRules;
    const auto& rules = entry.Policy.Traffic ? entry.Policy.Traffic->Rules : kNoRules;
    for (const persistedDomainGrant& g : record.Grants) {
      if (g.RuleIndex >= rules.size()) continue;
      const TrafficRule& rule = rules[g.RuleIndex];
      if (rule.PeerDomain.empty() || !domainMatches(g.Question, rule.PeerDomain, rule.PeerWildcard)) {
        continue;
      }
      auto ip = parseACLIPv4(g.IP);
      // The address must be in the text form ipv4Text gives, or one address could sit under two
      // keys.
      if (!ip || ipv4Text(*ip) != g.IP) continue;
      const key k{g.Question, g.IP, g.RuleIndex};
      if (g.ExpiresAt <= 0) {
        grants.erase(k);
        continue;
      }
      // The limit stops new keys. A present key is still updated at the limit, and an erased one
      // makes room.
      auto at = grants.find(k);
      if (at != grants.end()) {
        at->second = g.ExpiresAt;
      } else if (grants.size() < maxDerivedDomainGrants) {
        grants.emplace(k, g.ExpiresAt);
      }
    }
  }
  for (auto& [id, grants] : touched) {
    std::vector<persistedDomainGrant> list;
    list.reserve(grants.size());
    for (const auto& [k, expires] : grants) {
      list.push_back({std::get<0>(k), std::get<1>(k), expires, std::get<2>(k)});
    }
    entries.at(id).DomainGrants = std::move(list);
  }
}

grantJournal::~grantJournal() {
  if (fd_ >= 0) ::close(fd_);
}

errord::Result<std::unique_ptr<grantJournal>> grantJournal::Open(
    const std::string& path, std::vector<grantJournalRecord>* records) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return errord::Unexpected(errord::Errorf("open %s: %w", path, errord::Error::FromErrno(errno)));
  }
  // The object owns fd from here, so each error return below closes it.
  std::unique_ptr<grantJournal> j(new grantJournal(fd, 0));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return errord::Unexpected(errord::Errorf("stat %s: %w", path, errord::Error::FromErrno(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return errord::Unexpected(errord::Errorf("grant journal %s is not a regular file", path));
  }
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return errord::Unexpected(errord::Errorf("read %s: %w", path, errord::Error::FromErrno(errno)));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  data.resize(done);
  decodedJournal decoded = decodeJournal(data);
  if (decoded.validLength == 0) {
    // New, or not a journal: started again with the header alone.
    if (!data.empty()) logging::Warnf("grant journal %s has no journal header; starting it anew", path);
    // Emptied first, so that no old bytes follow the header. The file's data is synced before its
    // name in the directory.
    if (::ftruncate(fd, 0) != 0) {
      return errord::Unexpected(
          errord::Errorf("truncate %s: %w", path, errord::Error::FromErrno(errno)));
    }
    if (auto err = WriteAll(fd, std::string_view(kJournalMagic, kHeaderSize), 0)) {
      return errord::Unexpected(errord::Errorf("write %s: %w", path, err));
    }
    if (::fdatasync(fd) != 0) {
      return errord::Unexpected(errord::Errorf("sync %s: %w", path, errord::Error::FromErrno(errno)));
    }
    if (auto err = SyncDirectoryOf(path)) return errord::Unexpected(err);
    j->size_ = kHeaderSize;
  } else {
    // Append writes at validLength, and a longer old tail left in place could show behind a
    // shorter new record.
    if (decoded.validLength != data.size()) {
      logging::Warnf("grant journal %s: %d bytes after the last whole record ignored", path,
                     data.size() - decoded.validLength);
      if (::ftruncate(fd, static_cast<off_t>(decoded.validLength)) != 0 || ::fdatasync(fd) != 0) {
        return errord::Unexpected(
            errord::Errorf("cut the torn tail of %s: %w", path, errord::Error::FromErrno(errno)));
      }
    }
    j->size_ = decoded.validLength;
  }
  if (records) *records = std::move(decoded.records);
  return j;
}

errord::Error grantJournal::Append(std::string_view frames) {
  if (broken_) return errord::Error::New("grant journal needs a reset after a failed append");
  if (frames.empty()) return {};
  // size_ moves after the sync has succeeded, so a failed append leaves it at the end of the last
  // whole record, the point the cut below returns to. err is taken before ftruncate can change
  // errno.
  errord::Error err = WriteAll(fd_, frames, static_cast<off_t>(size_));
  if (!err && ::fdatasync(fd_) != 0) err = errord::Error::FromErrno(errno);
  if (!err) {
    size_ += frames.size();
    return {};
  }
  // What reached the file may be part of a record: cut back to the last whole one.
  if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0 || ::fdatasync(fd_) != 0) broken_ = true;
  return errord::Errorf("append to grant journal: %w", err);
}

errord::Error grantJournal::Reset() {
  // A failed reset leaves size_ unchanged and broken_ set; a successful one is the one place that
  // clears broken_.
  if (::ftruncate(fd_, static_cast<off_t>(kHeaderSize)) != 0 || ::fdatasync(fd_) != 0) {
    broken_ = true;
    return errord::Errorf("reset grant journal: %w", errord::Error::FromErrno(errno));
  }
  size_ = kHeaderSize;
  broken_ = false;
  return {};
}

}  // namespace corvalod::networkacl
