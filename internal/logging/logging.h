// The process-wide levelled logger.
//
// Every entry is one line of key=value pairs: time (local, with milliseconds), level, msg, then the
// entry's fields in alphabetical order of their keys:
//   time="2026-12-15 08:00:00.042" level=info msg="set log level to info"
//   time="2026-12-15 08:00:01.007" level=warning msg="rollback runtime" TRACEID=ab12 error="boom"
// A value with anything but letters, digits and - . _ / @ ^ + is double-quoted with Go's escapes.
//
// Entries go through spdlog's default logger, so plain spdlog::info("...") calls get the same
// line format (without fields). Messages are formatted with errord's Go-style formatter:
//   logging::Infof("stop monitor sandbox %s", id);
//   logging::WithField("error", err).Warnf("failed to remove socket %s", path);
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errord/errord.h"
#include "pkg/errord/format.h"

namespace corvalod::logging {

enum class Level { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace"; "unknown" for anything else.
std::string_view LevelName(Level level);
// Accepts panic, fatal, error, warn, warning, info, debug and trace in any letter case.
errord::Result<Level> ParseLevel(std::string_view text);

void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);

struct Field {
  std::string key;
  std::string value;
};

// A set of fields to attach to one entry.
class Entry {
 public:
  Entry() = default;
  Entry WithField(std::string key, const errord::FormatArg& value) const;
  Entry WithError(const errord::Error& err) const { return WithField("error", err); }

  void Log(Level level, std::string_view msg) const;
  template <typename... A>
  void Logf(Level level, std::string_view fmt, const A&... a) const {
    if (Enabled(level)) Log(level, errord::Sprintf(fmt, a...));
  }
  template <typename... A>
  void Tracef(std::string_view fmt, const A&... a) const { Logf(Level::kTrace, fmt, a...); }
  template <typename... A>
  void Debugf(std::string_view fmt, const A&... a) const { Logf(Level::kDebug, fmt, a...); }
  template <typename... A>
  void Infof(std::string_view fmt, const A&... a) const { Logf(Level::kInfo, fmt, a...); }
  template <typename... A>
  void Warnf(std::string_view fmt, const A&... a) const { Logf(Level::kWarning, fmt, a...); }
  template <typename... A>
  void Errorf(std::string_view fmt, const A&... a) const { Logf(Level::kError, fmt, a...); }
  // Logs, flushes and ends the process with status 1.
  template <typename... A>
  [[noreturn]] void Fatalf(std::string_view fmt, const A&... a) const {
    Log(Level::kFatal, errord::Sprintf(fmt, a...));
    ExitFatal();
  }

  const std::vector<Field>& fields() const { return fields_; }

 private:
  [[noreturn]] static void ExitFatal();
  std::vector<Field> fields_;
};

inline Entry WithField(std::string key, const errord::FormatArg& value) {
  return Entry().WithField(std::move(key), value);
}
inline Entry WithError(const errord::Error& err) { return Entry().WithError(err); }

template <typename... A>
void Tracef(std::string_view fmt, const A&... a) { Entry().Tracef(fmt, a...); }
template <typename... A>
void Debugf(std::string_view fmt, const A&... a) { Entry().Debugf(fmt, a...); }
template <typename... A>
void Infof(std::string_view fmt, const A&... a) { Entry().Infof(fmt, a...); }
template <typename... A>
void Warnf(std::string_view fmt, const A&... a) { Entry().Warnf(fmt, a...); }
template <typename... A>
void Errorf(std::string_view fmt, const A&... a) { Entry().Errorf(fmt, a...); }
template <typename... A>
[[noreturn]] void Fatalf(std::string_view fmt, const A&... a) { Entry().Fatalf(fmt, a...); }

// Formats one line (without the newline) as the logger writes it; `time_text` is the time field.
std::string FormatLine(std::string_view time_text, Level level, std::string_view msg,
                       std::vector<Field> fields);
// Quotes `value` when it holds anything outside the plain set.
std::string QuoteValue(std::string_view value);

// Installs the line format on spdlog's default logger, writing to standard error. Idempotent;
// called implicitly by the first entry.
void Install();
// Sends the output to a size-rotating file (see rotating_file.h) instead of standard error.
[[nodiscard]] errord::Error UseRotatingFile(const std::string& path);
// Captures every line in memory (tests). Returns a handle that gives the lines written so far.
class Capture {
 public:
  Capture();
  ~Capture();
  std::vector<std::string> Lines() const;
};

}  // namespace corvalod::logging
