// A log file that rotates by size.
//
// Before a write would make the file grow past `max_bytes`, the file is moved aside to
// "<name>-<UTC time>.<ext>" (time as 2025-03-05T14-07-09.042), a new file with the old one's mode
// and owner takes its place, and the moved file is compressed to ".gz" in the background. At most
// `max_backups` rotated files are kept, and those older than `max_age` (by the time in their name)
// are deleted. A new log file is created with mode 0600, its directory with 0755.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/errord/errord.h"

namespace corvalod::logging {

class RotatingFile {
 public:
  struct Options {
    uint64_t max_bytes = 256ull * 1024 * 1024;
    int max_backups = 5;
    std::chrono::hours max_age = std::chrono::hours(24 * 30);
  };

  static errord::Result<std::unique_ptr<RotatingFile>> Open(const std::string& path, Options opts);
  ~RotatingFile();

  // Writes `data` (one or more whole lines), rotating first when needed.
  errord::Error Write(std::string_view data);
  void Flush();

  // Blocks until the background compression has caught up (tests).
  void WaitIdle();

 private:
  RotatingFile(std::string path, Options opts);
  errord::Error OpenCurrent();
  errord::Error Rotate();
  void Mill(std::stop_token st);
  void Prune();

  const std::string path_;
  const Options opts_;
  std::mutex mu_;  // guards file_ and size_
  FILE* file_ = nullptr;
  uint64_t size_ = 0;

  std::mutex mill_mu_;  // guards pending_ and busy_
  std::condition_variable_any mill_cv_;
  std::deque<std::string> pending_;  // rotated files waiting for compression
  bool busy_ = false;
  std::jthread mill_;
};

// The rotated name of `path` for time `t`: "dir/name-2025-03-05T14-07-09.042.ext".
std::string BackupName(const std::string& path, std::chrono::system_clock::time_point t);

}  // namespace corvalod::logging
