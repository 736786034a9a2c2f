// The journal of domain-grant changes: what DNS answers and the grant sweep changed since the
// stored state was last written whole, appended to a file of its own with one write and one
// fdatasync per commit.
//
// The file is an 8-byte header ("CVGJ0001") and records one after another, each a 4-byte length
// and a 4-byte CRC-32C of its payload (both little-endian) and the payload: a JSON object
// {"sandbox": <ID>, "generation": <n>, "grants": [<domain grant>, ...]}, a grant with
// "expires_at_unix_nano" 0 standing for one that is gone. A record that does not check (a torn
// tail after a crash) ends the journal: it and whatever follows are ignored and cut off when the
// journal is opened.
//
// A record names one sandbox and the policy generation it was made under. It is replayed over
// that sandbox's stored entry only, while the entry has that generation, and only as far as the
// entry's own domain rules admit each grant: no record reaches another sandbox's entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errord/errord.h"
#include "pkg/networkmanager/networkacl/state.h"

namespace corvalod::networkacl {

// One sandbox's grant changes of one commit, in the order they were made.
struct grantJournalRecord {
  std::string SandboxID;
  uint64_t Generation = 0;
  std::vector<persistedDomainGrant> Grants;  // ExpiresAt 0: the grant is gone

  bool operator==(const grantJournalRecord&) const = default;
};

// The CRC-32C (Castagnoli) of `data`.
uint32_t crc32c(std::string_view data);

// A record's frame: length, checksum, payload.
[[nodiscard]] errord::Result<std::string> encodeJournalRecord(const grantJournalRecord& record);

// The records of a journal's bytes up to the first that does not check, and the length of the
// part that does (the header included); a file without the header has none.
struct decodedJournal {
  std::vector<grantJournalRecord> records;
  size_t validLength = 0;
};
decodedJournal decodeJournal(std::string_view data);

// Replays `records` over `entries`: each record changes its own sandbox's grants while the entry
// has the record's generation; a grant that the entry's domain rules do not admit, or past the
// grant limit, is skipped. The grants of a changed entry end deduplicated and sorted.
void replayJournal(std::map<std::string, persistedEntry>& entries,
                   const std::vector<grantJournalRecord>& records);

// The journal file. Not synchronised: its owner serialises the calls.
class grantJournal {
 public:
  ~grantJournal();
  grantJournal(const grantJournal&) = delete;
  grantJournal& operator=(const grantJournal&) = delete;

  // Opens (or creates) the journal at `path` and hands back the records it holds; a torn tail is
  // cut off. A new file, and its entry in the directory, are synced before this returns.
  [[nodiscard]] static errord::Result<std::unique_ptr<grantJournal>> Open(
      const std::string& path, std::vector<grantJournalRecord>* records);

  // Appends the frames (encodeJournalRecord) with one write and one fdatasync. When that fails,
  // the file is cut back to where it was; when even that fails, the journal is broken (see
  // broken()) until the next Reset.
  [[nodiscard]] errord::Error Append(std::string_view frames);
  // Empties the journal down to its header, synced.
  [[nodiscard]] errord::Error Reset();

  // The bytes appended since the last Reset (or the open).
  size_t size() const { return size_ - kHeaderSize; }
  // Whether the file may hold bytes that are not whole records: nothing may be appended before
  // a Reset.
  bool broken() const { return broken_; }

  static constexpr size_t kHeaderSize = 8;

 private:
  grantJournal(int fd, size_t size) : fd_(fd), size_(size) {}

  int fd_ = -1;
  size_t size_ = 0;
  bool broken_ = false;
};

}  // namespace corvalod::networkacl
