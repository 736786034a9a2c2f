/*
 * Parses a tar stream in 512-byte blocks, turning headers into TarHeader values and leaving
 * content in the source until it is asked for. Next skips whatever the previous entry left unread,
 * then loops over headers, collecting 'x', 'L' and 'K' records in locals until an ordinary entry
 * arrives to apply them to. It finishes by setting remaining_ and padding_: Read counts the first
 * down, and the following Next skips what is left of both. An entry's content must therefore be
 * read before Next is called again. The free functions decode the numeric and pax fields and turn
 * malformed text into errors.
 */
#include "internal/util/tar_reader.h"

#include <algorithm>
#include <cstring>

namespace corvalod::util {
namespace {

using errord::Error;
using errord::Errorf;

constexpr size_t kBlock = 512;

Error HeaderError(std::string_view why) { return Errorf("archive/tar: invalid tar header: %s", why); }

// A field that fills its whole width has no terminating NUL, so a 100-byte name in a 100-byte
// field is taken in full.
std::string CString(const char* p, size_t n) {
  const char* end = static_cast<const char*>(std::memchr(p, 0, n));
  return std::string(p, end == nullptr ? n : static_cast<size_t>(end - p));
}

// An octal field, or a base-256 one (the high bit of its first byte set).
errord::Result<int64_t> Number(const char* p, size_t n) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  // The top bit marks base-256 and the next bit is the sign. Negative values are two's complement,
  // so the bytes are inverted while reading and the result is -v - 1: a field of all 0xff bytes
  // gives v = 0 and the value -1.
  if (n > 0 && (u[0] & 0x80) != 0) {
    const bool negative = (u[0] & 0x40) != 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      unsigned char c = i == 0 ? static_cast<unsigned char>(u[0] & 0x7f) : u[i];
      if (negative) c = static_cast<unsigned char>(~c) & (i == 0 ? 0x7f : 0xff);
      // Checked before the shift, which would otherwise push the top eight bits out and let an
      // oversized number wrap unnoticed.
      if (v >> 56 != 0) return HeaderError("base-256 number out of range");
      v = (v << 8) | c;
    }
    if (v > static_cast<uint64_t>(INT64_MAX)) return HeaderError("base-256 number out of range");
    return negative ? -static_cast<int64_t>(v) - 1 : static_cast<int64_t>(v);
  }
  size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == '\0')) ++i;
  int64_t v = 0;
  bool any = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    // With v at most INT64_MAX >> 3, v * 8 + 7 is at most INT64_MAX, so the next step cannot
    // overflow. A field of only spaces and NULs never gets here and yields 0.
    if (v > (INT64_MAX >> 3)) return HeaderError("octal number out of range");
    v = v * 8 + (p[i] - '0');
    any = true;
  }
  for (; i < n; ++i) {
    if (p[i] != ' ' && p[i] != '\0') return HeaderError("bad octal number");
  }
  (void)any;
  return v;
}

bool AllZero(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// "seconds[.fraction]" of a pax time record.
errord::Result<timespec> PaxTime(const std::string& s) {
  timespec ts{};
  const size_t dot = s.find('.');
  const std::string secs = s.substr(0, dot);
  if (secs.empty() || secs.find_first_not_of("-0123456789") != std::string::npos) {
    return HeaderError("bad pax time");
  }
  try {
    ts.tv_sec = static_cast<time_t>(std::stoll(secs));
  } catch (const std::exception&) {
    return HeaderError("bad pax time");
  }
  if (dot != std::string::npos) {
    std::string frac = s.substr(dot + 1);
    if (frac.find_first_not_of("0123456789") != std::string::npos) return HeaderError("bad pax time");
    // Padding with zeros and cutting to nine digits turns the fraction into nanoseconds: "25"
    // becomes "250000000", and digits past the ninth are dropped.
    frac = (frac + "000000000").substr(0, 9);
    ts.tv_nsec = std::stol(frac);
    // tv_nsec counts forward from tv_sec, so a negative time moves one second back: "-1.25"
    // becomes -2 seconds plus 750000000 nanoseconds.
    if (ts.tv_sec < 0 && ts.tv_nsec != 0) {
      ts.tv_sec -= 1;
      ts.tv_nsec = 1000000000 - ts.tv_nsec;
    }
  }
  return ts;
}

// "%d %s=%s\n" records.
errord::Result<std::map<std::string, std::string>> ParsePax(const std::string& data) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t sp = data.find(' ', pos);
    if (sp == std::string::npos) return HeaderError("bad pax record");
    size_t len = 0;
    for (size_t i = pos; i < sp; ++i) {
      if (data[i] < '0' || data[i] > '9') return HeaderError("bad pax record length");
      len = len * 10 + static_cast<size_t>(data[i] - '0');
      // Testing after each digit stops a long run of digits before len can overflow.
      if (len > data.size()) return HeaderError("bad pax record length");
    }
    // The length counts the whole record, its own digits, the space and the newline included: "11
    // path=ab\n" is 11 bytes. The first test also keeps the substr length below from wrapping
    // under zero.
    if (len <= sp - pos + 1 || pos + len > data.size() || data[pos + len - 1] != '\n') {
      return HeaderError("bad pax record");
    }
    const std::string rec = data.substr(sp + 1, pos + len - 1 - (sp + 1));
    // The first '=' ends the key, so a value may contain more of them. A repeated key keeps its
    // last value, and an empty value is stored as such.
    const size_t eq = rec.find('=');
    if (eq == std::string::npos || eq == 0) return HeaderError("bad pax record");
    out[rec.substr(0, eq)] = rec.substr(eq + 1);
    pos += len;
  }
  return out;
}

errord::Result<int64_t> PaxNumber(const std::string& v) {
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return HeaderError("bad pax number");
  try {
    return static_cast<int64_t>(std::stoll(v));
  } catch (const std::exception&) {
    return HeaderError("bad pax number");
  }
}

}  // namespace

// Loops because the source may return fewer bytes than asked. An end before the first byte is
// reported through eofAtStart when the caller passes it; any other early end is
// ErrTarUnexpectedEOF.
Error TarReader::ReadFull(char* buf, size_t n, bool* eofAtStart) {
  size_t done = 0;
  while (done < n) {
    auto got = read_(buf + done, n - done);
    if (!got) return got.error();
    if (*got == 0) {
      if (done == 0 && eofAtStart != nullptr) {
        *eofAtStart = true;
        return Error();
      }
      return ErrTarUnexpectedEOF;
    }
    done += *got;
  }
  return Error();
}

Error TarReader::Skip(int64_t n) {
  char buf[8192];
  while (n > 0) {
    const size_t take = static_cast<size_t>(std::min<int64_t>(n, sizeof buf));
    if (Error err = ReadFull(buf, take, nullptr)) return err;
    n -= static_cast<int64_t>(take);
  }
  return Error();
}

errord::Result<std::string> TarReader::ReadContent(int64_t size) {
  // Tested before the allocation, so a size claimed by a header cannot demand more than maxMeta_
  // bytes of memory.
  if (size < 0 || size > maxMeta_) return HeaderError("metadata entry too large");
  std::string out(static_cast<size_t>(size), '\0');
  if (Error err = ReadFull(out.data(), out.size(), nullptr)) return err;
  // Content is padded to a whole block: 700 bytes leave 188 in the last block, so 324 are skipped.
  // The outer modulo turns 512 into 0 when the size is already a multiple.
  if (Error err = Skip((static_cast<int64_t>(kBlock) - size % static_cast<int64_t>(kBlock)) % static_cast<int64_t>(kBlock))) {
    return err;
  }
  return out;
}

errord::Result<size_t> TarReader::Read(char* buf, size_t n) {
  if (remaining_ <= 0 || n == 0) return size_t{0};
  const size_t take = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(n)));
  auto got = read_(buf, take);
  if (!got) return got.error();
  // Content is still owed at this point, so an end of the source means a truncated archive and
  // must not look like the 0 that marks the entry's end.
  if (*got == 0) return Error(ErrTarUnexpectedEOF);
  remaining_ -= static_cast<int64_t>(*got);
  return got;
}

Error TarReader::Drain() {
  char buf[8192];
  for (;;) {
    auto got = read_(buf, sizeof buf);
    if (!got) return got.error();
    if (*got == 0) return Error();
  }
}

errord::Result<std::optional<TarHeader>> TarReader::Next() {
  if (ended_) return std::optional<TarHeader>();
  // Brings the source to the next header; without it, leftover content would be parsed as one.
  if (Error err = Skip(remaining_ + padding_)) return err;
  remaining_ = padding_ = 0;

  std::map<std::string, std::string> pax;
  std::optional<std::string> longName, longLink;
  for (;;) {
    char h[kBlock];
    bool eof = false;
    if (Error err = ReadFull(h, kBlock, &eof)) return err;
    if (eof) {
      ended_ = true;
      return std::optional<TarHeader>();
    }
    if (AllZero(h, kBlock)) {
      // The end: a second zero block normally follows; a source that ends after one is fine.
      char h2[kBlock];
      bool eof2 = false;
      if (Error err = ReadFull(h2, kBlock, &eof2)) return err;
      if (!eof2 && !AllZero(h2, kBlock)) return HeaderError("data after a zero block");
      ended_ = true;
      return std::optional<TarHeader>();
    }
    auto sum = Number(h + 148, 8);
    if (!sum) return sum.error();
    int64_t unsignedSum = 0, signedSum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
      // The checksum is computed with its own eight bytes taken as spaces. Both sums are accepted
      // because some historical tar writers added signed chars; the two differ only when a byte is
      // 0x80 or above.
      const char c = (i >= 148 && i < 156) ? ' ' : h[i];
      unsignedSum += static_cast<unsigned char>(c);
      signedSum += static_cast<signed char>(c);
    }
    if (*sum != unsignedSum && *sum != signedSum) return HeaderError("checksum mismatch");

    TarHeader hdr;
    hdr.typeflag = h[156];
    const std::string magic(h + 257, 8);
    // The explicit lengths keep the embedded NULs, which a plain C string conversion would cut
    // off.
    const bool ustar = magic.compare(0, 6, std::string("ustar\0", 6)) == 0;
    const bool gnu = magic == std::string("ustar  \0", 8);
    hdr.name = CString(h, 100);
    hdr.linkname = CString(h + 157, 100);
    for (auto [field, off, len] : {std::tuple{&hdr.mode, 100, 8}, std::tuple{&hdr.uid, 108, 8},
                                   std::tuple{&hdr.gid, 116, 8}, std::tuple{&hdr.size, 124, 12}}) {
      auto v = Number(h + off, static_cast<size_t>(len));
      if (!v) return v.error();
      *field = *v;
    }
    auto mtime = Number(h + 136, 12);
    if (!mtime) return mtime.error();
    hdr.mtime.tv_sec = static_cast<time_t>(*mtime);
    if (ustar || gnu) {
      hdr.uname = CString(h + 265, 32);
      hdr.gname = CString(h + 297, 32);
      auto major = Number(h + 329, 8);
      auto minor = Number(h + 337, 8);
      if (!major) return major.error();
      if (!minor) return minor.error();
      hdr.devmajor = *major;
      hdr.devminor = *minor;
    }
    // The bytes at 345 mean different things in the two formats, a name prefix in ustar and an
    // access time in GNU, so the magic has to decide. A zeroed GNU field leaves atime unset
    // instead of setting it to 1970.
    if (ustar) {
      const std::string prefix = CString(h + 345, 155);
      if (!prefix.empty()) hdr.name = prefix + "/" + hdr.name;
    } else if (gnu && !AllZero(h + 345, 12)) {
      auto atime = Number(h + 345, 12);
      if (!atime) return atime.error();
      hdr.atime = timespec{static_cast<time_t>(*atime), 0};
    }
    // Octal fields cannot be negative, but base-256 ones can.
    if (hdr.size < 0) return HeaderError("negative size");

    switch (hdr.typeflag) {
      case 'x': {
        auto data = ReadContent(hdr.size);
        if (!data) return data.error();
        auto recs = ParsePax(*data);
        if (!recs) return recs.error();
        for (auto& [k, v] : *recs) pax[k] = v;
        continue;
      }
      case 'L':
      case 'K': {
        auto data = ReadContent(hdr.size);
        if (!data) return data.error();
        (hdr.typeflag == 'L' ? longName : longLink) = CString(data->data(), data->size());
        continue;
      }
      case 'g': {
        auto data = ReadContent(hdr.size);
        if (!data) return data.error();
        auto recs = ParsePax(*data);
        if (!recs) return recs.error();
        hdr.pax = *recs;
        // ReadContent has already consumed the records, so the returned entry has nothing to read.
        // They are not carried over to later entries here; that is up to the caller.
        hdr.size = 0;
        return std::optional<TarHeader>(std::move(hdr));
      }
      default:
        break;
    }

    // Later sources win: the header's own name is replaced by the 'L' name, and that by a pax
    // "path". A pax "size" must also be applied before remaining_ is computed below, since it
    // decides how much content follows.
    if (longName) hdr.name = *longName;
    if (longLink) hdr.linkname = *longLink;
    for (const auto& [k, v] : pax) {
      if (k == "path") {
        hdr.name = v;
      } else if (k == "linkpath") {
        hdr.linkname = v;
      } else if (k == "uname") {
        hdr.uname = v;
      } else if (k == "gname") {
        hdr.gname = v;
      } else if (k == "uid" || k == "gid" || k == "size") {
        auto n = PaxNumber(v);
        if (!n) return n.error();
        (k == "uid" ? hdr.uid : k == "gid" ? hdr.gid : hdr.size) = *n;
      } else if (k == "mtime" || k == "atime") {
        auto t = PaxTime(v);
        if (!t) return t.error();
        if (k == "mtime") {
          hdr.mtime = *t;
        } else {
          hdr.atime = *t;
        }
      } else if (k.starts_with("SCHILY.xattr.")) {
        hdr.xattrs[k.substr(13)] = v;
      }
    }
    hdr.pax = std::move(pax);
    // Links, directories, devices and FIFOs carry no content whatever their size field says.
    const bool content = hdr.typeflag == '0' || hdr.typeflag == '\0' || hdr.typeflag == '7' ||
                         (hdr.typeflag != '1' && hdr.typeflag != '2' && hdr.typeflag != '3' &&
                          hdr.typeflag != '4' && hdr.typeflag != '5' && hdr.typeflag != '6');
    // For 3 bytes of content this gives remaining_ 3 and padding_ 509. hdr.size keeps its stated
    // value even for a type without content, so Read tells what is really there.
    remaining_ = content ? hdr.size : 0;
    padding_ = content ? (static_cast<int64_t>(kBlock) - hdr.size % static_cast<int64_t>(kBlock)) %
                             static_cast<int64_t>(kBlock)
                       : 0;
    return std::optional<TarHeader>(std::move(hdr));
  }
}

}  // namespace corvalod::util
