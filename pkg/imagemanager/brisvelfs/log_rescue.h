// Daemon log rescue: before a removed daemon's directory goes, its log is moved to the staging
// directory, and a task of its own writes each distinct warning and error of it once to the
// program's log, with a count, and one summary line. Other lines of the daemon's log are dropped.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/logging/logging.h"

namespace corvalod::imagemanager::brisvelfs {

inline constexpr const char* kLogStagingDir = "daemon_log_staging";

// The tasks that boil rescued logs down. The owner's destructor waits for them, so no task
// outlives the manager that started it.
class rescueTasks {
 public:
  rescueTasks() = default;
  rescueTasks(const rescueTasks&) = delete;
  rescueTasks& operator=(const rescueTasks&) = delete;
  ~rescueTasks() { Wait(); }

  void Go(std::function<void()> task);
  // Returns once every task started so far has finished.
  void Wait();

 private:
  struct task {
    std::thread thread;
    bool done = false;
  };
  void reapLocked();

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<task> tasks_;  // guarded by mu_
};

// Moves `logPath` (a daemon's log) to <root>/daemon_log_staging/<id>.log and starts its reading in
// `tasks`. An empty path does nothing; a failed move (no log, among others) is a Debug line.
void rescueDaemonLog(const std::string& root, const std::string& id, const std::string& logPath,
                     const logging::Entry& fields, rescueTasks& tasks);

// Reads the staged file, logs its warnings and errors with `fields`, and deletes the file on every
// way out.
void processDaemonLog(const std::string& stagedPath, const logging::Entry& fields);

enum class rescuedLevel { kNone, kWarn, kError };
struct classifiedLine {
  rescuedLevel level = rescuedLevel::kNone;
  std::string message;  // trimmed, still beginning with its level word
  std::string key;      // the message without its trailing key=value pairs
};
// A leading "YYYY-MM-DDTHH:MM:SS.fffZ " timestamp is dropped; then "WARN " or "ERROR " (exactly)
// gives the level.
classifiedLine classifyLogLine(std::string_view line);

// The length of the leading UTC timestamp with fractional seconds and the white space after it
// (`timestampPrefixRe`), or 0.
size_t timestampPrefixLen(std::string_view s);
// Where the run of blank-separated key=value pairs that ends `s` begins (`trailingKVRe`), or
// s.size() when there is none. Scanned by hand: a regular-expression engine that backtracks would
// recurse once per character of a megabyte line.
size_t trailingKVStart(std::string_view s);

}  // namespace corvalod::imagemanager::brisvelfs
