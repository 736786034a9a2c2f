/*
 * Turns a daemon's log into a short report in the program's log. rescueDaemonLog renames the file
 * into the staging directory on the caller's thread, then hands processDaemonLog to a rescueTasks
 * thread, so the caller does not wait for the reading. That task splits the file into lines,
 * classifyLogLine gives each a level and a key, and lines with equal keys share one map entry
 * until the entries are written out at the end. The list of threads is guarded by mu_, and
 * finished ones are joined by a later Go or Wait.
 */
#include "pkg/imagemanager/brisvelfs/log_rescue.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>

#include "internal/util/path.h"
#include "internal/util/unique_fd.h"

namespace corvalod::imagemanager::brisvelfs {
namespace {

// The reading limits of a staged log: the line buffer starts at 64 KiB and grows to 1 MiB.
constexpr size_t kInitialLineBuffer = 64 * 1024;
constexpr size_t kMaxLineLength = 1024 * 1024;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
// The white space of the log format's patterns: blank, tab, newline, form feed, carriage return.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isWord(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Whether `tok` (no white space in it) reads key=value: word characters, "=", one or more more.
bool isKV(std::string_view tok) {
  size_t i = 0;
  while (i < tok.size() && isWord(tok[i])) i++;
  return i > 0 && i < tok.size() && tok[i] == '=' && i + 1 < tok.size();
}

// Stands for all lines with one key; level and message come from the first of them.
struct logAggEntry {
  rescuedLevel level;
  std::string message;
  int count = 0;
};

}  // namespace

// ---- the tasks --------------------------------------------------------------------------------

void rescueTasks::reapLocked() {
  // The caller holds mu_. A task sets done under mu_ as its last step, so join meets only threads
  // that no longer need the lock and cannot deadlock.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void rescueTasks::Go(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  // Joins what has finished, so threads do not pile up between calls to Wait.
  reapLocked();
  // A list keeps this reference valid while other tasks are added or erased; the thread writes
  // through it later.
  task& t = tasks_.emplace_back();
  t.thread = std::thread([this, &t, fn = std::move(fn)] {
    fn();
    // Taken only after fn, so tasks run side by side. Go holds mu_ while it assigns t.thread, so
    // done cannot be set before that.
    std::lock_guard inner(mu_);
    t.done = true;
    cv_.notify_all();
  });
}

void rescueTasks::Wait() {
  std::unique_lock lock(mu_);
  // An empty list passes at once. A task must not call Wait, since its own done stays false until
  // fn returns.
  cv_.wait(lock, [this] {
    for (const task& t : tasks_) {
      if (!t.done) return false;
    }
    return true;
  });
  reapLocked();
}

// ---- classification ---------------------------------------------------------------------------

size_t timestampPrefixLen(std::string_view s) {
  // \d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}
  static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd";
  if (s.size() < shape.size()) return 0;
  for (size_t i = 0; i < shape.size(); i++) {
    // Checks for digits, not ranges, so a month of 99 passes.
    if (shape[i] == 'd' ? !isDigit(s[i]) : s[i] != shape[i]) return 0;
  }
  size_t i = shape.size();
  // \.\d+Z\s+
  if (i >= s.size() || s[i] != '.') return 0;
  i++;
  const size_t digits = i;
  while (i < s.size() && isDigit(s[i])) i++;
  if (i == digits || i >= s.size() || s[i] != 'Z') return 0;
  i++;
  const size_t blanks = i;
  while (i < s.size() && isSpace(s[i])) i++;
  // At least one blank must follow the Z: "2026-01-02T03:04:05.1Z WARN x" gives 19 + 3 + 1 = 23.
  return i == blanks ? 0 : i;
}

// Walks back from the end, one token at a time. In "WARN k=v x z=1", z=1 moves start from 14 to
// 10, then x is no pair and stops the walk, so k=v stays. A trailing blank would stop it at once,
// so the caller trims first.
size_t trailingKVStart(std::string_view s) {
  size_t start = s.size();
  size_t end = s.size();
  while (end > 0) {
    size_t tokBegin = end;
    while (tokBegin > 0 && !isSpace(s[tokBegin - 1])) tokBegin--;
    if (tokBegin == end || !isKV(s.substr(tokBegin, end - tokBegin))) break;
    size_t spaceBegin = tokBegin;
    while (spaceBegin > 0 && isSpace(s[spaceBegin - 1])) spaceBegin--;
    if (spaceBegin == tokBegin) break;  // a token at the very start has no blank before it
    start = spaceBegin;
    end = spaceBegin;
  }
  return start;
}

classifiedLine classifyLogLine(std::string_view line) {
  classifiedLine out;
  line.remove_prefix(timestampPrefixLen(line));
  if (line.starts_with("WARN ")) {
    out.level = rescuedLevel::kWarn;
  } else if (line.starts_with("ERROR ")) {
    out.level = rescuedLevel::kError;
  } else {
    return out;
  }
  const std::string_view msg = trimSpace(line);
  out.message = std::string(msg);
  // The key keeps the level word, so a warning and an error with the same text never share an
  // entry.
  out.key = std::string(msg.substr(0, trailingKVStart(msg)));
  return out;
}

// ---- the rescue -------------------------------------------------------------------------------

void rescueDaemonLog(const std::string& root, const std::string& id, const std::string& logPath,
                     const logging::Entry& fields, rescueTasks& tasks) {
  if (logPath.empty()) return;
  const std::string staged = util::Join(root, kLogStagingDir, id + ".log");
  // The staging directory must exist on the same file system, or the rename fails; a staged log
  // with the same id is replaced.
  if (::rename(logPath.c_str(), staged.c_str()) != 0) {
    fields.WithError(errord::Errorf("rename %s %s: %w", logPath, staged, errord::Error::FromErrno(errno)))
        .Debugf("skipping daemon log extraction: rename failed");
    return;
  }
  // Captures copies, because the task may still run after this function has returned.
  tasks.Go([staged, fields] { processDaemonLog(staged, fields); });
}

void processDaemonLog(const std::string& stagedPath, const logging::Entry& fields) {
  auto fd = util::OpenFd(stagedPath, O_RDONLY | O_CLOEXEC);
  if (!fd) {
    logging::WithError(fd.error()).Warnf("failed to open staged daemon log for extraction");
    ::unlink(stagedPath.c_str());
    return;
  }
  std::map<std::string, logAggEntry> entries;
  int warnTotal = 0, errorTotal = 0;
  auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    classifiedLine c = classifyLogLine(line);
    if (c.level == rescuedLevel::kNone) return;
    (c.level == rescuedLevel::kWarn ? warnTotal : errorTotal)++;
    // An existing entry is left alone, so the first message stays: "WARN retry" with chunk=1, 2
    // and 3 is kept as chunk=1 with count 3.
    auto [it, fresh] = entries.try_emplace(c.key, logAggEntry{c.level, c.message, 0});
    it->second.count++;
  };

  std::string buf;
  buf.reserve(kInitialLineBuffer);
  errord::Error readErr;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd->Get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      readErr = errord::Errorf("read %s: %w", stagedPath, errord::Error::FromErrno(errno));
      break;
    }
    if (n == 0) {
      // The last line may lack its newline.
      if (!buf.empty()) take(buf);
      break;
    }
    buf.append(chunk, static_cast<size_t>(n));
    size_t from = 0;
    for (size_t nl; (nl = buf.find('\n', from)) != std::string::npos; from = nl + 1) {
      // Leaves from at the overlong line, so the size check after the erase sees it and ends the
      // reading. The longest line taken is 1048575 bytes.
      if (nl - from >= kMaxLineLength) break;
      take(std::string_view(buf).substr(from, nl - from));
    }
    // Carries the unfinished line over to the next chunk.
    buf.erase(0, from);
    if (buf.size() >= kMaxLineLength) {
      readErr = errord::Errorf("token too long");
      break;
    }
  }
  // No return here: what was counted before the error is still reported.
  if (readErr) fields.WithError(readErr).Warnf("error reading staged daemon log");
  (void)fd->Close();
  ::unlink(stagedPath.c_str());

  if (entries.empty()) return;
  const logging::Entry withSource = fields.WithField("source", "brisvel_fs");
  int uniqueWarn = 0, uniqueError = 0;
  // Entries come in key order, so errors precede warnings whatever their order in the log.
  for (const auto& [key, e] : entries) {
    logging::Entry line = e.count > 1 ? withSource.WithField("occurrences", e.count) : withSource;
    if (e.level == rescuedLevel::kWarn) {
      uniqueWarn++;
      line.Log(logging::Level::kWarning, e.message);
    } else {
      uniqueError++;
      line.Log(logging::Level::kError, e.message);
    }
  }
  withSource.Infof("daemon log extraction: %d unique WARN, %d unique ERROR (from %d total WARN, %d total ERROR)",
                   uniqueWarn, uniqueError, warnTotal, errorTotal);
}

}  // namespace corvalod::imagemanager::brisvelfs
