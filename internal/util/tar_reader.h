// A streaming reader of tar archives: POSIX ustar, GNU long names ('L', 'K') and base-256
// numbers, and pax extended headers ('x' for the next entry, 'g' global).
//
// Each entry is handed over with its own type byte, whatever it is, so callers decide what a type
// means (general-purpose readers turn unknown types into regular files). 'x', 'L' and 'K' records
// are consumed and applied to the entry that follows; a 'g' record is handed over as an entry of
// its own, with its records. Content is read on demand from the source, never held whole.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "pkg/errord/errord.h"

namespace corvalod::util {

// An archive cut short: at a header, inside one, or inside an entry's content.
inline constexpr errord::Sentinel ErrTarUnexpectedEOF{"unexpected EOF"};

struct TarHeader {
  char typeflag = '0';
  std::string name;
  std::string linkname;
  int64_t size = 0;
  int64_t mode = 0;  // permission and set-ID/sticky bits as the archive gives them
  int64_t uid = 0;
  int64_t gid = 0;
  std::string uname;
  std::string gname;
  timespec mtime{};
  std::optional<timespec> atime;
  int64_t devmajor = 0;
  int64_t devminor = 0;
  // The pax records that applied to this entry (for 'g', the global records themselves).
  std::map<std::string, std::string> pax;
  // Extended attributes from "SCHILY.xattr." pax records.
  std::map<std::string, std::string> xattrs;
};

class TarReader {
 public:
  // `read` fills up to n bytes and returns how many; 0 at the end of the source.
  using Source = std::function<errord::Result<size_t>(char* buf, size_t n)>;
  explicit TarReader(Source read) : read_(std::move(read)) {}
  // `max_meta` bounds a long name or a pax record block (1 MiB by default).
  TarReader(Source read, int64_t max_meta) : read_(std::move(read)), maxMeta_(max_meta) {}

  // The next entry, or none at the end of the archive. The rest of the previous entry's content
  // is skipped.
  [[nodiscard]] errord::Result<std::optional<TarHeader>> Next();
  // Up to n bytes of the current entry's content; 0 at its end.
  [[nodiscard]] errord::Result<size_t> Read(char* buf, size_t n);
  // Reads the rest of the source, after the end of the archive (so a verifying source sees its
  // end).
  [[nodiscard]] errord::Error Drain();

 private:
  errord::Error ReadFull(char* buf, size_t n, bool* eofAtStart);
  errord::Error Skip(int64_t n);
  errord::Result<std::string> ReadContent(int64_t size);

  Source read_;
  int64_t maxMeta_ = int64_t(1) << 20;
  int64_t remaining_ = 0;  // content bytes left in the current entry
  int64_t padding_ = 0;    // padding after it
  bool ended_ = false;
};

}  // namespace corvalod::util
