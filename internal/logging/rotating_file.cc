/*
 * Appends to a size-limited log file and hands full ones to a background thread. Write and Rotate
 * run under mu_; Rotate queues the backup's name under mill_mu_, and Mill compresses it and then
 * prunes old backups with neither lock held, so slow disk work doesn't block writers. Prune finds
 * backups by scanning the directory and parsing their names, so those left by earlier runs count
 * too. On destruction the queue is drained and the thread joined before the file is closed.
 */
#include "internal/logging/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <vector>

#include "internal/util/unique_fd.h"

namespace corvalod::logging {

namespace fs = std::filesystem;

namespace {

// BackupName writes this format and BackupTime reads it back, so they must change together. It
// gives 19 characters for a four-digit year; ".042" makes 23.
constexpr const char* kBackupTimeFormat = "%Y-%m-%dT%H-%M-%S";

// The dot stays with the extension: "corvalod.log" gives "corvalod" and ".log". A name whose only
// dot is the first character has no extension.
std::pair<std::string, std::string> SplitExt(const std::string& base) {
  auto dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return {base, ""};
  return {base.substr(0, dot), base.substr(dot)};
}

// Parses the time out of a backup's file name; false when the name is not one of ours.
bool BackupTime(const std::string& file, const std::string& prefix, const std::string& ext,
                std::chrono::system_clock::time_point* out) {
  std::string name = file;
  // Stripped so that compressed and still uncompressed backups are both recognised.
  if (name.size() > 3 && name.ends_with(".gz")) name.resize(name.size() - 3);
  if (!name.starts_with(prefix) || !name.ends_with(ext)) return false;
  std::string ts = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
  // 2025-03-05T14-07-09.042
  if (ts.size() != 23 || ts[19] != '.') return false;
  std::tm tm{};
  if (strptime(ts.substr(0, 19).c_str(), kBackupTimeFormat, &tm) == nullptr) return false;
  int ms = std::atoi(ts.substr(20).c_str());
  // Backup names are in UTC; mktime would read the fields as local time.
  time_t secs = timegm(&tm);
  *out = std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(ms);
  return true;
}

// Replaces src with src.gz. The source is removed only after gzclose succeeds; if compression
// fails, the partial output is deleted and the source stays.
errord::Error GzipFile(const std::string& src) {
  std::string dst = src + ".gz";
  FILE* in = fopen(src.c_str(), "rb");
  if (in == nullptr) return errord::Errorf("open %s: %w", src, errord::Error::FromErrno(errno));
  auto fd = util::OpenFd(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (!fd) {
    fclose(in);
    return fd.error();
  }
  struct stat st {};
  // The output was created with mode 0600, so the source's mode and owner are copied to it.
  if (fstat(fileno(in), &st) == 0) {
    (void)fchmod(fd->Get(), st.st_mode & 07777);
    (void)fchown(fd->Get(), st.st_uid, st.st_gid);
  }
  gzFile gz = gzdopen(fd->Get(), "wb");
  if (gz == nullptr) {
    // A failed gzdopen doesn't take over the descriptor, so it is still closed here.
    fd->Reset();
    fclose(in);
    return errord::Errorf("compress %s: gzdopen failed", src);
  }
  (void)fd->Release();  // gz owns it now
  char buf[1 << 16];
  size_t n;
  bool ok = true;
  while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
    // gzwrite returns the number of uncompressed bytes taken, or 0 on error. n is at most 65536,
    // so both casts fit.
    if (gzwrite(gz, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  fclose(in);
  // gzclose writes out the remaining compressed data and the trailer, so a write error may first
  // show here.
  if (gzclose(gz) != Z_OK) ok = false;
  if (!ok) {
    unlink(dst.c_str());
    return errord::Errorf("compress %s: write failed", src);
  }
  unlink(src.c_str());
  return {};
}

}  // namespace

std::string BackupName(const std::string& path, std::chrono::system_clock::time_point t) {
  fs::path p(path);
  auto [stem, ext] = SplitExt(p.filename().string());
  time_t secs = std::chrono::system_clock::to_time_t(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, kBackupTimeFormat, &tm);
  char full[80];
  snprintf(full, sizeof full, "%s.%03d", buf, static_cast<int>(ms));
  return (p.parent_path() / (stem + "-" + full + ext)).string();
}

// mill_ is the last member declared, so the mutexes, queue and flag exist before its thread starts
// using them.
RotatingFile::RotatingFile(std::string path, Options opts)
    : path_(std::move(path)), opts_(opts), mill_([this](std::stop_token st) { Mill(st); }) {}

errord::Result<std::unique_ptr<RotatingFile>> RotatingFile::Open(const std::string& path,
                                                                 Options opts) {
  std::unique_ptr<RotatingFile> f(new RotatingFile(path, opts));
  // Declared after f, so on an error return it unlocks before f's destructor locks the same mutex.
  std::lock_guard<std::mutex> g(f->mu_);
  if (auto err = f->OpenCurrent()) return std::unexpected(err);
  return f;
}

RotatingFile::~RotatingFile() {
  mill_.request_stop();
  mill_cv_.notify_all();
  // Mill finishes the queued files before it returns, so this can take as long as their
  // compression.
  if (mill_.joinable()) mill_.join();
  std::lock_guard<std::mutex> g(mu_);
  if (file_ != nullptr) fclose(file_);
}

// Called with mu_ held and file_ null. On failure file_ stays null, which makes the next Write try
// again through Rotate.
errord::Error RotatingFile::OpenCurrent() {
  fs::path dir = fs::path(path_).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return errord::Errorf("can't make directories for new logfile: %s", ec.message());
    (void)chmod(dir.c_str(), 0755);
  }
  auto fd = util::OpenFd(path_, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (!fd) return fd.error();
  struct stat st {};
  fstat(fd->Get(), &st);
  file_ = fdopen(fd->Get(), "a");
  if (file_ == nullptr) {
    // The errno of fdopen, before the descriptor is closed.
    return errord::Errorf("open %s: %w", path_, errord::Error::FromErrno(errno));
  }
  (void)fd->Release();  // file_ owns it now
  // An existing file is appended to, so its present length counts towards the limit.
  size_ = static_cast<uint64_t>(st.st_size);
  return {};
}

errord::Error RotatingFile::Write(std::string_view data) {
  std::lock_guard<std::mutex> g(mu_);
  // Too big even for an empty file, so rotating wouldn't help.
  if (data.size() > opts_.max_bytes) {
    return errord::Errorf("write length %d exceeds maximum file size %d", data.size(),
                          opts_.max_bytes);
  }
  // Filling the file exactly is allowed: with a limit of 100 and 61 bytes written, 39 more fit and
  // 40 rotate.
  if (file_ == nullptr || size_ + data.size() > opts_.max_bytes) {
    if (auto err = Rotate()) return err;
  }
  size_t n = fwrite(data.data(), 1, data.size(), file_);
  size_ += n;
  if (n != data.size()) return errord::Errorf("write %s: short write", path_);
  return {};
}

void RotatingFile::Flush() {
  std::lock_guard<std::mutex> g(mu_);
  if (file_ != nullptr) fflush(file_);
}

errord::Error RotatingFile::Rotate() {
  struct stat st {};
  bool have_old = false;
  if (file_ != nullptr) {
    fflush(file_);
    // Read while the old file is still open, so its mode and owner can be put on the new one.
    have_old = fstat(fileno(file_), &st) == 0;
    fclose(file_);
    file_ = nullptr;
  }
  std::string backup = BackupName(path_, std::chrono::system_clock::now());
  // ENOENT means the log was already gone from its path; a new one is opened all the same.
  if (rename(path_.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    return errord::Errorf("can't rename log file: %w", errord::Error::FromErrno(errno));
  }
  if (auto err = OpenCurrent()) return err;
  if (have_old) {
    (void)fchmod(fileno(file_), st.st_mode & 07777);
    (void)fchown(fileno(file_), st.st_uid, st.st_gid);
  }
  {
    // Taken while mu_ is held. Mill doesn't take mu_, so the two locks can't deadlock.
    std::lock_guard<std::mutex> g(mill_mu_);
    pending_.push_back(backup);
  }
  mill_cv_.notify_all();
  return {};
}

void RotatingFile::Mill(std::stop_token st) {
  std::unique_lock<std::mutex> lock(mill_mu_);
  while (true) {
    // Wakes for a queued file or a stop request. After a stop it returns at once, so the loop
    // still drains the queue.
    mill_cv_.wait(lock, st, [&] { return !pending_.empty(); });
    if (pending_.empty()) return;  // stop requested with nothing left to compress
    std::string next = pending_.front();
    pending_.pop_front();
    // Set before unlocking, or WaitIdle could see an empty queue while a file is still being
    // compressed.
    busy_ = true;
    lock.unlock();
    (void)GzipFile(next);
    Prune();
    lock.lock();
    busy_ = false;
    mill_cv_.notify_all();
  }
}

void RotatingFile::Prune() {
  fs::path p(path_);
  auto [stem, ext] = SplitExt(p.filename().string());
  std::string prefix = stem + "-";
  std::vector<std::pair<std::chrono::system_clock::time_point, fs::path>> backups;
  std::error_code ec;
  for (const auto& de : fs::directory_iterator(p.parent_path().empty() ? "." : p.parent_path(), ec)) {
    std::chrono::system_clock::time_point t;
    if (BackupTime(de.path().filename().string(), prefix, ext, &t)) backups.emplace_back(t, de.path());
  }
  // Newest first, so the index below is the number of newer backups: with max_backups 2, index 2
  // and up are removed.
  std::sort(backups.begin(), backups.end(), [](auto& a, auto& b) { return a.first > b.first; });
  auto cutoff = std::chrono::system_clock::now() - opts_.max_age;
  for (size_t i = 0; i < backups.size(); ++i) {
    if (static_cast<int>(i) >= opts_.max_backups || backups[i].first < cutoff) {
      fs::remove(backups[i].second, ec);
    }
  }
}

void RotatingFile::WaitIdle() {
  std::unique_lock<std::mutex> lock(mill_mu_);
  mill_cv_.wait(lock, [&] { return pending_.empty() && !busy_; });
}

}  // namespace corvalod::logging
