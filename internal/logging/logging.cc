/*
 * Builds one key=value line per log entry and sends it through spdlog's default logger. Log checks
 * the level, leaves the entry's fields and exact level in thread-local pointers and calls spdlog;
 * the sink's formatter reads them on the same thread and hands them to FormatLine. Direct spdlog
 * calls leave the pointers null, so their level is mapped back from spdlog's. The logger holds one
 * distributing sink, and changing the output or capturing lines only swaps that sink's children,
 * under the State mutex. Install must run before those children are touched.
 */
#include "internal/logging/logging.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "internal/logging/rotating_file.h"

namespace corvalod::logging {
namespace {

// Held apart from spdlog's level, which can't tell kPanic from kFatal. Atomic, so Enabled reads it
// without a lock.
std::atomic<Level> g_level{Level::kInfo};

// The entry being written by this thread through our API: its exact level and its fields. The
// logger is synchronous, so the formatter runs on the calling thread and can read them.
thread_local const std::vector<Field>* tl_fields = nullptr;
thread_local const Level* tl_level = nullptr;

spdlog::level::level_enum ToSpd(Level l) {
  switch (l) {
    case Level::kPanic:
    case Level::kFatal:
      return spdlog::level::critical;
    case Level::kError:
      return spdlog::level::err;
    case Level::kWarning:
      return spdlog::level::warn;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kTrace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}

// Used for messages that didn't come through Entry. The mapping isn't a full inverse of ToSpd:
// critical comes back as kFatal, so kPanic survives only through tl_level.
Level FromSpd(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::critical:
      return Level::kFatal;
    case spdlog::level::err:
      return Level::kError;
    case spdlog::level::warn:
      return Level::kWarning;
    case spdlog::level::info:
      return Level::kInfo;
    case spdlog::level::debug:
      return Level::kDebug;
    default:
      return Level::kTrace;
  }
}

std::string TimeText(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  // The %S field stops at whole seconds, so the fraction is computed separately: 1741183629042 ms
  // % 1000 = 42, printed as 042.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  char out[48];
  snprintf(out, sizeof out, "%s.%03d", buf, static_cast<int>(ms));
  return out;
}

class LineFormatter : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    Level level = tl_level ? *tl_level : FromSpd(msg.level);
    std::vector<Field> fields;
    // Copied because FormatLine sorts its vector, while the entry's own fields are const and may
    // be formatted again for another sink.
    if (tl_fields) fields = *tl_fields;
    std::string line = FormatLine(TimeText(msg.time), level,
                                  std::string_view(msg.payload.data(), msg.payload.size()),
                                  std::move(fields));
    line.push_back('\n');
    dest.append(line.data(), line.data() + line.size());
  }
  // spdlog clones a formatter to give each sink its own. This one has no state, so a new instance
  // is as good as a copy.
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

// base_sink holds its mutex around sink_it_ and flush_. Each Write gets one complete line with its
// newline, so a rotation can't split a line between two files.
class FileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FileSink(std::unique_ptr<RotatingFile> file) : file_(std::move(file)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    (void)file_->Write(std::string_view(buf.data(), buf.size()));
  }
  void flush_() override { file_->Flush(); }

 private:
  std::unique_ptr<RotatingFile> file_;
};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> Lines() {
    // The same base_sink mutex is held during sink_it_, so the copy can't meet a push_back in
    // progress.
    std::lock_guard<std::mutex> g(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

struct State {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist;
  std::shared_ptr<spdlog::sinks::sink> output;  // stderr or the rotating file
  std::shared_ptr<CaptureSink> capture;
};

// Allocated once and not freed, so code that logs during process exit still finds it.
State& GetState() {
  static State* s = new State();
  return *s;
}

std::once_flag g_install_once;

// The caller holds s.mu.
void InstallLocked(State& s) {
  s.dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  s.output = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  s.dist->add_sink(s.output);
  auto logger = std::make_shared<spdlog::logger>("corvalod", s.dist);
  // The distributing sink passes clones to the children it has now. Sinks added later don't
  // inherit the formatter and must be given one before add_sink.
  logger->set_formatter(std::make_unique<LineFormatter>());
  logger->set_level(ToSpd(g_level.load()));
  // Trace is the lowest level, so each logged message is flushed as it is written.
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

errord::Result<Level> ParseLevel(std::string_view text) {
  std::string lower;
  // tolower is undefined for negative values other than EOF, which a plain char may hold, hence
  // the cast.
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "panic") return Level::kPanic;
  if (lower == "fatal") return Level::kFatal;
  if (lower == "error") return Level::kError;
  if (lower == "warn" || lower == "warning") return Level::kWarning;
  if (lower == "info") return Level::kInfo;
  if (lower == "debug") return Level::kDebug;
  if (lower == "trace") return Level::kTrace;
  return std::unexpected(errord::Errorf("not a valid logrus Level: %q", text));
}

void SetLevel(Level level) {
  // Comes first so that the level lands on this logger and not on the default one it replaces.
  Install();
  g_level.store(level);
  spdlog::default_logger()->set_level(ToSpd(level));
}

Level GetLevel() { return g_level.load(); }

// A lower number is more severe: at kInfo (4), kWarning (3) passes and kDebug (5) doesn't.
bool Enabled(Level level) { return static_cast<int>(level) <= static_cast<int>(g_level.load()); }

// Works on a copy, so a base entry can be reused. Setting a key again replaces its value in place,
// which keeps keys unique within an entry.
Entry Entry::WithField(std::string key, const errord::FormatArg& value) const {
  Entry e = *this;
  std::string text = errord::SprintfArgs("%v", {value});
  for (auto& f : e.fields_) {
    if (f.key == key) {
      f.value = std::move(text);
      return e;
    }
  }
  e.fields_.push_back({std::move(key), std::move(text)});
  return e;
}

void Entry::Log(Level level, std::string_view msg) const {
  if (!Enabled(level)) return;
  Install();
  // Both pointers refer to objects that live only for this call. They are cleared below, or the
  // next direct spdlog call on this thread would follow them.
  tl_fields = &fields_;
  tl_level = &level;
  // The text is an argument and not the format string, so braces in it are printed as they are.
  spdlog::default_logger()->log(ToSpd(level), "{}", msg);
  tl_fields = nullptr;
  tl_level = nullptr;
}

// _exit skips exit handlers and leaves stdio buffers unwritten, so both flushes have to come
// first.
void Entry::ExitFatal() {
  spdlog::default_logger()->flush();
  fflush(stderr);
  _exit(1);
}

// One character outside the plain set quotes the whole value. An empty value has none and stays
// bare, giving "key=".
std::string QuoteValue(std::string_view value) {
  for (char ch : value) {
    bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                 ch == '-' || ch == '.' || ch == '_' || ch == '/' || ch == '@' || ch == '^' ||
                 ch == '+';
    if (!plain) return errord::Quote(value);
  }
  return std::string(value);
}

std::string FormatLine(std::string_view time_text, Level level, std::string_view msg,
                       std::vector<Field> fields) {
  // Compares bytes, so capitals come first: TRACEID sorts before error.
  std::sort(fields.begin(), fields.end(),
            [](const Field& a, const Field& b) { return a.key < b.key; });
  std::string line = "time=" + QuoteValue(time_text) + " level=" + std::string(LevelName(level)) +
                     " msg=" + QuoteValue(msg);
  for (const auto& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    line += QuoteValue(f.value);
  }
  return line;
}

void Install() {
  std::call_once(g_install_once, [] {
    State& s = GetState();
    std::lock_guard<std::mutex> g(s.mu);
    InstallLocked(s);
  });
}

errord::Error UseRotatingFile(const std::string& path) {
  Install();
  // Opened before the sinks are touched, so a failure leaves the current output in place.
  auto file = RotatingFile::Open(path, RotatingFile::Options{});
  if (!file) return file.error();
  State& s = GetState();
  std::lock_guard<std::mutex> g(s.mu);
  auto sink = std::make_shared<FileSink>(std::move(*file));
  sink->set_formatter(std::make_unique<LineFormatter>());
  s.dist->remove_sink(s.output);
  s.output = sink;
  s.dist->add_sink(sink);
  return {};
}

Capture::Capture() {
  Install();
  State& s = GetState();
  std::lock_guard<std::mutex> g(s.mu);
  s.capture = std::make_shared<CaptureSink>();
  s.capture->set_formatter(std::make_unique<LineFormatter>());
  // Added beside the output sink, so captured lines still reach the normal output too.
  s.dist->add_sink(s.capture);
}

Capture::~Capture() {
  State& s = GetState();
  std::lock_guard<std::mutex> g(s.mu);
  s.dist->remove_sink(s.capture);
  s.capture.reset();
}

std::vector<std::string> Capture::Lines() const {
  State& s = GetState();
  std::lock_guard<std::mutex> g(s.mu);
  return s.capture ? s.capture->Lines() : std::vector<std::string>{};
}

}  // namespace corvalod::logging
