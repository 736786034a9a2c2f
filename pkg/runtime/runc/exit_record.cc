/*
 * Converts exit records to JSON text and back, and parses the times they hold. WriteExit encodes a
 * record and replaces the file; ReadExit loads the file and goes through DecodeExit, which hands a
 * non-empty time to ParseRFC3339. DecodeExit accepts any version and ReadExit alone refuses a
 * foreign one, so a direct caller of DecodeExit must check Version itself.
 */
#include "pkg/runtime/runc/exit_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "internal/util/fileutil.h"
#include "internal/util/json.h"
#include "internal/util/rfc3339.h"
#include "pkg/errord/format.h"

namespace corvalod::runtime::runc {

namespace {

using errord::Error;
using std::chrono::system_clock;

// Digits at text[pos, pos+n) as a number, or -1.
int Digits(std::string_view text, size_t pos, size_t n) {
  // A field past the end gives -1, so callers may ask for one before they know the text is long
  // enough.
  if (pos + n > text.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

}  // namespace

errord::Result<system_clock::time_point> ParseRFC3339(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&] {
    return errord::Unexpected(errord::Errorf("parse time %q as RFC 3339", std::string(text)));
  };
  // The shortest valid form, "2026-12-15T08:00:00Z", has 20 characters; testing the size first
  // keeps the indexing in bounds.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return bad();
  }
  const int y = Digits(text, 0, 4), mo = Digits(text, 5, 2), d = Digits(text, 8, 2);
  const int h = Digits(text, 11, 2), mi = Digits(text, 14, 2), s = Digits(text, 17, 2);
  // The -1 of a malformed field fails these ranges too. Second 60 passes as a leap second and
  // counts as the next minute's first second.
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 ||
      s > 60) {
    return bad();
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // Catches days the month does not have, such as February 30.
  if (!ymd.ok()) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t n = 0;
    // The first digit is worth 100,000,000 ns, so ".5" gives 500,000,000. Digits after the ninth
    // are dropped, not rounded, but still counted in n.
    int64_t scale = 100000000;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      if (n < 9) {
        nanos += (text[pos] - '0') * scale;
        scale /= 10;
      }
      ++n;
      ++pos;
    }
    if (n == 0) return bad();
  }
  int64_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int oh = Digits(text, pos + 1, 2), om = Digits(text, pos + 4, 2);
    if (oh < 0 || om < 0 || pos + 3 >= text.size() || text[pos + 3] != ':') return bad();
    // Local time is ahead of UTC by a positive offset, so it is subtracted below: 10:00:00+02:00
    // less 7200 s is 08:00:00Z.
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  const int64_t secs = static_cast<int64_t>(sys_days{ymd}.time_since_epoch().count()) * 86400 +
                       h * 3600 + mi * 60 + s - offset;
  return system_clock::time_point{
      duration_cast<system_clock::duration>(seconds{secs} + nanoseconds{nanos})};
}

std::string EncodeExit(const ExitRecord& record) {
  // The ordered type keeps insertion order; plain json would sort the members by name.
  nlohmann::ordered_json doc;
  doc["version"] = record.Version;
  doc["started"] = record.Started;
  doc["exit_code"] = record.ExitCode;
  doc["exited_at"] = util::FormatRFC3339Nano(record.ExitedAt, 0);
  if (!record.RuntimeError.empty()) doc["runtime_error"] = record.RuntimeError;
  // Invalid UTF-8 in RuntimeError is replaced; the default handler would throw and the record
  // would be lost.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

errord::Result<ExitRecord> DecodeExit(std::string_view data) {
  ExitRecord r;
  try {
    const auto doc = nlohmann::json::parse(data);
    if (!doc.is_object()) return errord::Unexpected(Error::New("runc exit record is not an object"));
    // A missing version becomes 0, not ExitVersion, so ReadExit refuses such a record. A string in
    // place of the number throws and ends in the catch below.
    r.Version = doc.value("version", 0);
    r.Started = doc.value("started", false);
    r.ExitCode = doc.value("exit_code", 0);
    r.RuntimeError = doc.value("runtime_error", std::string());
    const std::string at = doc.value("exited_at", std::string());
    if (!at.empty()) {
      auto t = ParseRFC3339(at);
      if (!t) return errord::Unexpected(t.error());
      r.ExitedAt = *t;
    }
  } catch (const std::exception& e) {
    return errord::Unexpected(errord::Errorf("decode runc exit record: %s", e.what()));
  }
  return r;
}

errord::Result<ExitRecord> ReadExit(const std::string& path) {
  auto data = util::ReadFile(path);
  // Passed on unchanged: probeExit keeps waiting on ENOENT but reports other errors as the
  // outcome.
  if (!data) return errord::Unexpected(data.error());
  auto record = DecodeExit(*data);
  if (!record) return record;
  if (record->Version != ExitVersion) {
    return errord::Unexpected(
        errord::Errorf("unsupported runc exit record version %d", record->Version));
  }
  return record;
}

errord::Error WriteExit(const std::string& path, const ExitRecord& record) {
  // Readers poll this path, and probeExit would report a half-written record as a failure instead
  // of waiting on.
  return util::AtomicWriteFile(path, EncodeExit(record), 0644);
}

}  // namespace corvalod::runtime::runc
