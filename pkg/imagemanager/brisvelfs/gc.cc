/*
 * Runs an external program on the chunk database, turns its JSON report into a ChunkDBStats and
 * decides whether the database needs collecting. chunkDBCleanupCycle drives the rest:
 * checkChunkDBStats runs the program and parses its standard output, parseUsagePercent turns the
 * usage text into a number, and a value above the limit leads to gcChunkDB and a second look. The
 * helpers hand failures back as errord results, while the cycle returns nothing, so its outcome
 * shows only in the log.
 */
#include "pkg/imagemanager/brisvelfs/gc.h"

#include <charconv>
#include <ctime>

#include <nlohmann/json.hpp>

#include "internal/util/process.h"

namespace corvalod::imagemanager::brisvelfs {
namespace {

using errord::Error;
using errord::Errorf;
using json = nlohmann::json;

// A member of `obj` into `out`; absent or null leaves it as it is, a wrong type throws.
template <typename T>
void readMember(const json& obj, const char* key, T& out) {
  if (!obj.is_object()) return;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) throw json::type_error::create(302, std::string(key) + " must be a string", nullptr);
  } else {
    // True for signed and unsigned integers but not for floats, so 7.5 is refused here; `get`
    // alone would cut it to 7.
    if (!it->is_number_integer()) throw json::type_error::create(302, std::string(key) + " must be an integer", nullptr);
  }
  out = it->get<T>();
}

const json& section(const json& obj, const char* key) {
  // Static because the function returns a reference, and a local object would be gone by then.
  // readMember finds no key in it, so a missing section leaves the defaults in place.
  static const json empty = json::object();
  if (!obj.is_object()) return empty;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return empty;
  if (!it->is_object()) throw json::type_error::create(302, std::string(key) + " must be an object", nullptr);
  // This points into `obj`, so the parsed document must outlive every use of the section.
  return *it;
}

std::string localTime(int64_t epochSecs) {
  const time_t t = static_cast<time_t>(epochSecs);
  // localtime_r fills the caller's struct, where localtime would share one static buffer between
  // threads. The result is in the process's time zone.
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

errord::Result<ChunkDBStats> parseChunkDBStats(const std::string& text) {
  // Both the syntax errors of json::parse and the type errors thrown by readMember and section end
  // in the catch below. One bad member therefore fails the whole report, and no half-filled stats
  // get out.
  try {
    const json j = json::parse(text);
    if (!j.is_object()) return Errorf("expected a JSON object");
    ChunkDBStats s;
    const json& at = section(j, "access_time");
    readMember(at, "newest_epoch_secs", s.access_time.newest_epoch_secs);
    readMember(at, "oldest_epoch_secs", s.access_time.oldest_epoch_secs);
    readMember(section(j, "chunks"), "total_count", s.chunks.total_count);
    const json& rd = section(j, "readers");
    readMember(rd, "current", s.readers.current);
    readMember(rd, "max", s.readers.max);
    readMember(rd, "stale_cleared", s.readers.stale_cleared);
    const json& st = section(j, "storage");
    readMember(st, "free_size_bytes", s.storage.free_size_bytes);
    readMember(st, "total_size_bytes", s.storage.total_size_bytes);
    readMember(st, "usage_percent", s.storage.usage_percent);
    readMember(st, "used_size_bytes", s.storage.used_size_bytes);
    return s;
  } catch (const json::exception& e) {
    return Errorf("%s", e.what());
  }
}

std::string formatBytes(int64_t bytes) {
  // Negative counts take this branch too: -5 gives "-5 B".
  if (bytes < 1024) return errord::Sprintf("%d B", bytes);
  static const char* units[] = {"KB", "MB", "GB", "TB"};
  int k = 1;
  double div = 1024;
  // `div` is the size of units[k - 1]. 1536 stays at 1024 and gives "1.50 KB"; 1048576 takes one
  // step and gives "1.00 MB". The bound on `k` keeps the index inside the table.
  while (k < 4 && static_cast<double>(bytes) >= div * 1024) {
    k++;
    div *= 1024;
  }
  return errord::Sprintf("%.2f %s", static_cast<double>(bytes) / div, units[k - 1]);
}

std::string formatChunkDBStats(const ChunkDBStats& s) {
  return errord::Sprintf(
      "chunks=%d, readers=%d/%d(stale_cleared=%d), usage=%s%%, used=%s, free=%s, total=%s, access_time=[%s ~ %s]",
      s.chunks.total_count, s.readers.current, s.readers.max, s.readers.stale_cleared, s.storage.usage_percent,
      formatBytes(s.storage.used_size_bytes), formatBytes(s.storage.free_size_bytes),
      formatBytes(s.storage.total_size_bytes), localTime(s.access_time.oldest_epoch_secs),
      localTime(s.access_time.newest_epoch_secs));
}

std::string stripANSI(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) j++;
      // Only a complete sequence is skipped: for ESC "[31m" at 0, `j` stops at 4 and `i` moves to
      // 5. Otherwise `i` has not moved, and the ESC is copied like any other character.
      if (j < text.size() && ((text[j] >= 'a' && text[j] <= 'z') || (text[j] >= 'A' && text[j] <= 'Z'))) {
        i = j + 1;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

errord::Result<double> parseUsagePercent(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) i++;
  if (i == text.size()) return Errorf("EOF");
  const char* begin = text.data() + i;
  // from_chars takes a leading minus but no plus.
  if (*begin == '+') begin++;
  double v = 0;
  // The fixed format reads no exponent, so "1e3" gives 1, and "12.25%" gives 12.25. Unlike strtod,
  // it does not depend on the locale.
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || end == begin) return Errorf("expected a decimal number");
  return v;
}

errord::Result<ChunkDBStats> checkChunkDBStats(const util::Context& ctx, const std::string& binPath,
                                               const std::string& chunkDBDir) {
  util::ProcessResult r = util::Run(ctx, util::Command{.args = {binPath, "stats-chunk", "--chunk-db-dir", chunkDBDir}});
  if (r.err) return Errorf("failed to run stats-chunk: %w, stderr: %s", r.err, stripANSI(r.stderr_data));
  auto stats = parseChunkDBStats(r.stdout_data);
  if (!stats) {
    return Errorf("failed to parse stats-chunk output: %w, stdout: %s, stderr: %s", stats.error(),
                  stripANSI(r.stdout_data), stripANSI(r.stderr_data));
  }
  logging::Debugf("stats-chunk: %s", formatChunkDBStats(*stats));
  return stats;
}

Error gcChunkDB(const util::Context& ctx, const std::string& binPath, const std::string& chunkDBDir) {
  // Standard error joins standard output, so stdout_data holds both and the one string serves the
  // error and the success message.
  util::ProcessResult r = util::Run(ctx, util::Command{.args = {binPath, "gc-chunk", "--chunk-db-dir", chunkDBDir},
                                                       .stderr_to = util::Output::SameAsStdout()});
  const std::string output = stripANSI(r.stdout_data);
  if (r.err) return Errorf("failed to run gc-chunk: %w, output: %s", r.err, output);
  logging::Infof("gc-chunk completed successfully, output: %s", output);
  return Error();
}

void chunkDBCleanupCycle(const util::Context& ctx, const std::string& binPath, const std::string& chunkDBDir) {
  auto stats = checkChunkDBStats(ctx, binPath, chunkDBDir);
  if (!stats) {
    logging::Errorf("failed to check ChunkDB stats: %v", stats.error());
    return;
  }
  logging::Infof("ChunkDB stats: %s", formatChunkDBStats(*stats));
  auto usage = parseUsagePercent(stats->storage.usage_percent);
  if (!usage) {
    logging::Errorf("failed to parse usage percent '%s': %v", stats->storage.usage_percent, usage.error());
    return;
  }
  // Exactly 80 is still within the limit; 80.5 goes on to collect.
  if (*usage <= kChunkDBUsageLimit) return;
  logging::Warnf("ChunkDB usage (%.2f%%) exceeds 80%%, triggering cleanup", *usage);
  if (Error err = gcChunkDB(ctx, binPath, chunkDBDir)) {
    logging::Errorf("failed to cleanup ChunkDB: %v", err);
    return;
  }
  logging::Infof("ChunkDB cleanup completed successfully");
  // This look only feeds the log. Usage that is still above the limit does not start another
  // collection in this cycle.
  if (auto after = checkChunkDBStats(ctx, binPath, chunkDBDir)) {
    logging::Infof("ChunkDB stats after cleanup: %s", formatChunkDBStats(*after));
  }
}

}  // namespace corvalod::imagemanager::brisvelfs
