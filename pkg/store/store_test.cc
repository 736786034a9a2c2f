#include "pkg/store/store.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/duration.pb.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::store {
namespace {

using ::testing::HasSubstr;
using errord::Error;
using testsupport::TempDir;

using testsupport::ReadText;
using testsupport::WriteText;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(StoreImpTest, FirstCallCreatesOwnerOnlyFileWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    const std::string path = dir.Sub("metadata.db");
    {
      UmaskScope scope(mask);
      StoreImp reader(path);
      auto got = reader.LoadRaw("cgroup");
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(errord::IsNotFound(got.error())) << got.error().Message();
      EXPECT_THAT(got.error().Message(), HasSubstr(path));
    }
    EXPECT_EQ(ModeOf(path), 0600);
    // The call lock is a flock on the store file itself, so LMDB's lock file never appears.
    EXPECT_FALSE(std::filesystem::exists(path + "-lock"));

    // The reader left a valid empty store behind.
    StoreImp writer(path);
    ASSERT_FALSE(writer.StoreRaw("cgroup", "{}"));
    EXPECT_EQ(writer.LoadRaw("cgroup").value(), "{}");
    EXPECT_EQ(ModeOf(path), 0600);
  }
}

TEST(StoreImpTest, RecordsAreReplacedCopiedAndIndependentPerKey) {
  TempDir dir;
  StoreImp store(dir.Sub("metadata.db"));

  std::string buffer = "first";
  ASSERT_FALSE(store.StoreRaw("sandboxFSState", buffer));
  buffer = "changed";
  EXPECT_EQ(store.LoadRaw("sandboxFSState").value(), "first");

  auto held = store.LoadRaw("sandboxFSState").value();
  ASSERT_FALSE(store.StoreRaw("sandboxFSState", "second"));
  EXPECT_EQ(held, "first");
  EXPECT_EQ(store.LoadRaw("sandboxFSState").value(), "second");

  ASSERT_FALSE(store.StoreRaw("cgroup", std::string("bin\0ary", 7)));
  EXPECT_EQ(store.LoadRaw("sandboxFSState").value(), "second");
  EXPECT_EQ(store.LoadRaw("cgroup").value(), std::string("bin\0ary", 7));
  EXPECT_TRUE(errord::IsNotFound(store.LoadRaw("bridgeIp").error()));

  // An empty record is a record, not an absent one.
  ASSERT_FALSE(store.StoreRaw("networkACLState", ""));
  EXPECT_EQ(store.LoadRaw("networkACLState").value(), "");

  // A second instance on the same path sees the same records.
  StoreImp other(dir.Sub("metadata.db"));
  EXPECT_EQ(other.LoadRaw("sandboxFSState").value(), "second");
}

TEST(StoreImpTest, LargeRecordsSurvive) {
  TempDir dir;
  StoreImp store(dir.Sub("metadata.db"));
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_FALSE(store.StoreRaw("sandboxFSState", big));
  EXPECT_EQ(store.LoadRaw("sandboxFSState").value(), big);
}

TEST(StoreImpTest, KeysThatCannotNameABucketAreRefused) {
  TempDir dir;
  StoreImp store(dir.Sub("metadata.db"));
  for (const std::string& key : {std::string(), std::string("cg\0roup", 7)}) {
    Error err = store.StoreRaw(key, "x");
    EXPECT_TRUE(errord::IsInvalidArgument(err)) << err.Message();
    auto got = store.LoadRaw(key);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(errord::IsInvalidArgument(got.error()));
  }
  // Nothing was written under the truncated name either.
  EXPECT_TRUE(errord::IsNotFound(store.LoadRaw("cg").error()));
}

TEST(StoreImpTest, AnyRecords) {
  TempDir dir;
  StoreImp store(dir.Sub("metadata.db"));

  google::protobuf::Duration duration;
  duration.set_seconds(42);
  duration.set_nanos(7);
  ASSERT_FALSE(store.Store("duration", duration));
  auto any = store.Load("duration").value();
  EXPECT_EQ(any.type_url(), "google.protobuf.Duration");
  EXPECT_EQ(any.value(), duration.SerializeAsString());
  // The record is the Any's own encoding.
  EXPECT_EQ(store.LoadRaw("duration").value(), any.SerializeAsString());

  // An Any is kept as it is, not wrapped again.
  google::protobuf::Any given;
  given.set_type_url("type.example.com/x.Y");
  given.set_value("payload");
  ASSERT_FALSE(store.Store("any", given));
  auto loaded = store.Load("any").value();
  EXPECT_EQ(loaded.type_url(), "type.example.com/x.Y");
  EXPECT_EQ(loaded.value(), "payload");

  EXPECT_TRUE(errord::IsNotFound(store.Load("missing").error()));

  // Bytes that are no Any encoding fail to decode; LoadRaw does not interpret them.
  ASSERT_FALSE(store.StoreRaw("raw", "\xff\xff\xff"));
  auto bad = store.Load("raw");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(errord::IsNotFound(bad.error()));
  EXPECT_EQ(store.LoadRaw("raw").value(), "\xff\xff\xff");
}

TEST(StoreImpTest, BucketWithoutEntry) {
  TempDir dir;
  const std::string path = dir.Sub("metadata.db");
  {
    MDB_env* env = nullptr;
    ASSERT_EQ(mdb_env_create(&env), 0);
    ASSERT_EQ(mdb_env_set_maxdbs(env, 4), 0);
    ASSERT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK, 0600), 0);
    MDB_txn* txn = nullptr;
    MDB_dbi dbi = 0;
    ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
    ASSERT_EQ(mdb_dbi_open(txn, "cgroup", MDB_CREATE, &dbi), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    mdb_env_close(env);
  }
  StoreImp store(path);
  auto any = store.Load("cgroup");
  ASSERT_TRUE(any.has_value()) << any.error().Message();
  EXPECT_EQ(any->type_url(), "");
  EXPECT_EQ(any->value(), "");
  EXPECT_TRUE(errord::IsNotFound(store.LoadRaw("cgroup").error()));
}

TEST(StoreImpTest, DamagedOrForeignFileGivesAnErrorNamingItAndIsLeftAlone) {
  TempDir dir;
  std::mt19937 rng(1);
  std::string garbage(64 << 10, '\0');
  for (char& c : garbage) c = static_cast<char>(rng());

  // A valid store cut short after its meta pages: LMDB alone would fault reading missing pages.
  const std::string valid = dir.Sub("valid.db");
  {
    StoreImp store(valid);
    ASSERT_FALSE(store.StoreRaw("cgroup", std::string(256 << 10, 'c')));
    ASSERT_FALSE(store.StoreRaw("sandboxFSState", std::string(256 << 10, 's')));
  }
  std::string truncated = ReadText(valid).substr(0, 3 * 4096);

  struct Case {
    const char* name;
    std::string content;
  };
  for (const Case& c : {Case{"garbage", garbage}, Case{"text", "not a database\n"},
                        Case{"truncated", truncated}}) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Sub(std::string(c.name) + ".db");
    WriteText(path, c.content);
    StoreImp store(path);

    auto got = store.LoadRaw("sandboxFSState");
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(errord::IsNotFound(got.error()));
    EXPECT_THAT(got.error().Message(), HasSubstr(path));
    Error err = store.StoreRaw("cgroup", "{}");
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr(path));
    EXPECT_EQ(ReadText(path), c.content);
  }

  // A directory in place of the file.
  const std::string sub = dir.Sub("adir");
  std::filesystem::create_directory(sub);
  auto got = StoreImp(sub).LoadRaw("cgroup");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), HasSubstr(sub));
}

// Many keys, values below and above a page, overwritten again and again: the file grows branch
// pages, overflow pages and a free list, and every call still passes the structure check.
TEST(StoreImpTest, ChurnKeepsEveryRecord) {
  TempDir dir;
  const std::string path = dir.Sub("metadata.db");
  StoreImp store(path);
  std::map<std::string, std::string> want;
  std::mt19937 rng(7);
  for (int round = 0; round < 1500; ++round) {
    const std::string key = "key-" + std::to_string(rng() % 300);
    const size_t size = rng() % 4 == 0 ? 5000 + rng() % 20000 : rng() % 700;
    std::string value(size, static_cast<char>('a' + round % 26));
    ASSERT_FALSE(store.StoreRaw(key, value)) << round;
    want[key] = value;
  }
  for (const auto& [key, value] : want) {
    auto got = store.LoadRaw(key);
    ASSERT_TRUE(got.has_value()) << key << ": " << got.error().Message();
    EXPECT_EQ(*got, value) << key;
  }

  // The bucket catalogue spans several levels, so branch pages were walked.
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  ASSERT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK | MDB_RDONLY, 0600), 0);
  MDB_stat st{};
  ASSERT_EQ(mdb_env_stat(env, &st), 0);
  mdb_env_close(env);
  EXPECT_GT(st.ms_depth, 1u);
}

// Damage anywhere in a valid file gives errors at worst, never a fault: each damaged copy is
// read and written in a child process whose end tells.
TEST(StoreImpTest, RandomDamageNeverCrashes) {
  TempDir dir;
  const std::string valid = dir.Sub("valid.db");
  {
    // Written once each, so that nearly every page is in use rather than free.
    StoreImp store(valid);
    std::mt19937 rng(3);
    for (int i = 0; i < 120; ++i) {
      const size_t size = i % 5 == 0 ? 6000 : 40 + rng() % 400;
      ASSERT_FALSE(store.StoreRaw("k" + std::to_string(i), std::string(size, 'v')));
    }
  }
  const std::string original = ReadText(valid);
  std::mt19937 rng(11);
  int refused = 0;
  for (int trial = 0; trial < 400; ++trial) {
    std::string damaged = original;
    const size_t pages = damaged.size() / 4096;
    if (trial % 3 == 0) {
      // One whole page (a tree page, a free one or a meta page) replaced by noise.
      const size_t page = rng() % pages;
      for (size_t i = 0; i < 4096; ++i) damaged[page * 4096 + i] = static_cast<char>(rng());
    } else {
      // A few bytes: page headers and node pointers most of the time (where damage misleads
      // LMDB), anywhere the rest.
      const int flips = 1 + static_cast<int>(rng() % 8);
      for (int f = 0; f < flips; ++f) {
        const size_t at = trial % 3 == 1 ? (rng() % pages) * 4096 + rng() % 64 : rng() % damaged.size();
        damaged[at] = static_cast<char>(rng());
      }
    }
    const std::string path = dir.Sub("damaged.db");
    WriteText(path, damaged);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      StoreImp store(path);
      int errors = 0;
      for (int i = 0; i < 120; i += 7) errors += store.LoadRaw("k" + std::to_string(i)) ? 0 : 1;
      errors += store.StoreRaw("k3", "new") ? 1 : 0;
      errors += store.StoreRaw("fresh", "new") ? 1 : 0;
      ::_exit(errors > 0 ? 3 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "trial " << trial << " ended by signal " << WTERMSIG(status);
    refused += WEXITSTATUS(status) == 3;
  }
  EXPECT_GT(refused, 0);
}

TEST(StoreImpTest, EveryCallWaitsForTheFileLock) {
  TempDir dir;
  const std::string path = dir.Sub("metadata.db");
  StoreImp store(path);
  ASSERT_FALSE(store.StoreRaw("cgroup", "before"));

  // Another party (standing in for another process) holds the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  std::atomic<bool> wrote{false}, read{false};
  std::jthread writer([&] {
    EXPECT_FALSE(store.StoreRaw("cgroup", "after"));
    wrote = true;
  });
  std::jthread reader([&] {
    (void)store.LoadRaw("cgroup");
    read = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(wrote.load());
  EXPECT_FALSE(read.load());
  ::close(fd);
  writer.join();
  reader.join();
  EXPECT_EQ(store.LoadRaw("cgroup").value(), "after");
}

TEST(StoreImpTest, ConcurrentWritersInThreadsAndProcessesLoseNothing) {
  TempDir dir;
  const std::string path = dir.Sub("metadata.db");
  constexpr int kWriters = 4;
  constexpr int kKeysEach = 20;
  auto key_of = [](const char* who, int w, int k) { return std::string(who) + std::to_string(w) + "-" + std::to_string(k); };
  auto value_of = [](int w, int k) { return std::string(1000 + 37 * k, static_cast<char>('a' + w)); };

  // Processes, each with its own store instance; all also overwrite one shared key.
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      StoreImp store(path);
      int failures = 0;
      for (int k = 0; k < kKeysEach; ++k) {
        if (store.StoreRaw(key_of("proc", w, k), value_of(w, k))) ++failures;
        if (store.StoreRaw("shared", value_of(w, k))) ++failures;
        auto back = store.LoadRaw(key_of("proc", w, k));
        if (!back || *back != value_of(w, k)) ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Threads of this process at the same time, each with its own instance.
  std::vector<std::jthread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      StoreImp store(path);
      for (int k = 0; k < kKeysEach; ++k) {
        EXPECT_FALSE(store.StoreRaw(key_of("thread", w, k), value_of(w, k)));
      }
    });
  }
  threads.clear();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }

  StoreImp store(path);
  for (int w = 0; w < kWriters; ++w) {
    for (int k = 0; k < kKeysEach; ++k) {
      EXPECT_EQ(store.LoadRaw(key_of("proc", w, k)).value_or("<missing>"), value_of(w, k));
      EXPECT_EQ(store.LoadRaw(key_of("thread", w, k)).value_or("<missing>"), value_of(w, k));
    }
  }
  // The shared key holds one writer's last value whole.
  std::string shared = store.LoadRaw("shared").value();
  std::vector<std::string> finals;
  for (int w = 0; w < kWriters; ++w) finals.push_back(value_of(w, kKeysEach - 1));
  EXPECT_THAT(finals, ::testing::Contains(shared));
}

// The file stays open between calls, so what others do to it between two calls must still be
// seen: another process's records, damage written in place, a file replaced under the path.
TEST(StoreImpTest, AnOpenStoreSeesWhatOthersDidBetweenCalls) {
  TempDir dir;
  const std::string path = dir.Sub("metadata.db");
  StoreImp store(path);
  ASSERT_FALSE(store.StoreRaw("cgroup", "mine"));

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    StoreImp other(path);
    ::_exit(other.StoreRaw("bridgeIp", "theirs") ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(store.LoadRaw("bridgeIp").value_or("<missing>"), "theirs");
  EXPECT_EQ(store.LoadRaw("cgroup").value_or("<missing>"), "mine");

  // Replaced: the old inode's records are gone with it.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_TRUE(errord::IsNotFound(store.LoadRaw("cgroup").error()));
  ASSERT_FALSE(store.StoreRaw("cgroup", "again"));
  EXPECT_EQ(StoreImp(path).LoadRaw("cgroup").value_or("<missing>"), "again");

  // Damaged in place, same inode and size: an error, never a fault (checked in a child).
  ASSERT_FALSE(store.StoreRaw("big", std::string(64 << 10, 'b')));
  std::string content = ReadText(path);
  pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's own instance, opened and checked before the damage.
    StoreImp store(path);
    if (!store.LoadRaw("big")) ::_exit(3);
    {
      std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
      std::mt19937 rng(5);
      for (size_t page = 2; page < content.size() / 4096; ++page) {
        f.seekp(static_cast<std::streamoff>(page * 4096));
        for (int i = 0; i < 64; ++i) f.put(static_cast<char>(rng()));
      }
    }
    int errors = 0;
    errors += store.LoadRaw("big") ? 0 : 1;
    errors += store.StoreRaw("cgroup", "x") ? 1 : 0;
    ::_exit(errors == 2 ? 0 : 2);
  }
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Writers that meet a busy file are committed together once it is free: far fewer synced
// transactions than writes, and every record is there.
TEST(StoreImpTest, WritersWaitingForTheFileShareOneCommit) {
  TempDir dir;
  const std::string path = dir.Sub("metadata.db");
  StoreImp store(path);
  ASSERT_FALSE(store.StoreRaw("seed", "x"));
  auto lastTxn = [&] {
    MDB_env* env = nullptr;
    EXPECT_EQ(mdb_env_create(&env), 0);
    EXPECT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK | MDB_RDONLY, 0600), 0);
    MDB_envinfo info{};
    EXPECT_EQ(mdb_env_info(env, &info), 0);
    mdb_env_close(env);
    return info.me_last_txnid;
  };
  const size_t before = lastTxn();

  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  constexpr int kWriters = 8;
  std::vector<std::jthread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      StoreImp own(path);
      EXPECT_FALSE(own.StoreRaw("key" + std::to_string(i), std::string(100, 'a' + i)));
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::close(fd);
  writers.clear();

  // The first writer took the file alone; the others queued behind it and went in together.
  EXPECT_LE(lastTxn() - before, 2u);
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_EQ(store.LoadRaw("key" + std::to_string(i)).value_or("<missing>"),
              std::string(100, 'a' + i));
  }
}

// What another process would read from the file now: the record of `key`, or none.
// Under the file lock, as the store's own calls, so that no commit runs meanwhile.
class FileLock {
 public:
  explicit FileLock(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << path;
    EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
  }
  ~FileLock() { ::close(fd_); }

 private:
  int fd_;
};

std::optional<std::string> OnDisk(const std::string& path, const std::string& key) {
  FileLock locked(path);
  MDB_env* env = nullptr;
  EXPECT_EQ(mdb_env_create(&env), 0);
  EXPECT_EQ(mdb_env_set_maxdbs(env, 64), 0);
  EXPECT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK | MDB_RDONLY, 0600), 0);
  std::optional<std::string> out;
  MDB_txn* txn = nullptr;
  EXPECT_EQ(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), 0);
  MDB_dbi dbi = 0;
  if (mdb_dbi_open(txn, key.c_str(), 0, &dbi) == 0) {
    MDB_val k{key.size(), const_cast<char*>(key.data())}, v{};
    if (mdb_get(txn, dbi, &k, &v) == 0) out.emplace(static_cast<const char*>(v.mv_data), v.mv_size);
  }
  mdb_txn_abort(txn);
  mdb_env_close(env);
  return out;
}

size_t LastTxn(const std::string& path) {
  FileLock locked(path);
  MDB_env* env = nullptr;
  EXPECT_EQ(mdb_env_create(&env), 0);
  EXPECT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK | MDB_RDONLY, 0600), 0);
  MDB_envinfo info{};
  EXPECT_EQ(mdb_env_info(env, &info), 0);
  mdb_env_close(env);
  return info.me_last_txnid;
}

// A deferred write stays off the disk until the next commit of the file in this process, goes
// out in that commit together with the write that caused it, and is replaced by a later write of
// its key while it waits.
TEST(StoreImpTest, DeferredWritesGoOutWithTheNextCommitNewestFirst) {
  TempDir dir;
  const std::string path = dir.Sub("metadata.db");
  StoreImp store(path);
  ASSERT_FALSE(store.StoreRaw("seed", "x"));
  const size_t before = LastTxn(path);

  auto cgroup = store.StoreRawDeferred("cgroup", "one");
  auto bridge = store.StoreRawDeferred("bridgeIp", "lease");
  auto cgroupAgain = store.StoreRawDeferred("cgroup", "two");
  EXPECT_EQ(OnDisk(path, "cgroup"), std::nullopt);
  EXPECT_EQ(LastTxn(path), before);

  // Another caller's write takes the queue with it: one transaction, every record on disk.
  ASSERT_FALSE(store.StoreRaw("sandboxFSState", "fs"));
  EXPECT_EQ(LastTxn(path), before + 1);
  EXPECT_EQ(OnDisk(path, "cgroup"), "two");
  EXPECT_EQ(OnDisk(path, "bridgeIp"), "lease");
  EXPECT_EQ(OnDisk(path, "sandboxFSState"), "fs");
  // Already durable: the waits cost no commit.
  EXPECT_FALSE(cgroup->Wait());
  EXPECT_FALSE(cgroupAgain->Wait());
  EXPECT_FALSE(bridge->Wait());
  EXPECT_EQ(LastTxn(path), before + 1);

  // A wait commits what nobody committed yet; a read commits the queue before it reads.
  auto alone = store.StoreRawDeferred("cgroup", "three");
  EXPECT_FALSE(alone->Wait());
  EXPECT_EQ(OnDisk(path, "cgroup"), "three");
  (void)store.StoreRawDeferred("cgroup", "four");
  EXPECT_EQ(store.LoadRaw("cgroup").value_or("<missing>"), "four");
  EXPECT_EQ(OnDisk(path, "cgroup"), "four");

  // A deferred write nobody waits for is committed when the last instance goes.
  {
    StoreImp other(dir.Sub("other.db"));
    ASSERT_FALSE(other.StoreRaw("seed", "x"));
    (void)other.StoreRawDeferred("cgroup", "left");
  }
  EXPECT_EQ(OnDisk(dir.Sub("other.db"), "cgroup"), "left");

  // A key that cannot name a bucket is refused by the handle.
  EXPECT_TRUE(errord::Is(store.StoreRawDeferred("", "x")->Wait(), errord::ErrInvalidArgument));
}

// A commit that cannot happen (the file was damaged while the writers queued) fails every write it
// would have carried, deferred ones included, and none of them reaches the file.
TEST(StoreImpTest, AFailedGroupCommitIsReportedToEveryWaiter) {
  TempDir dir;
  const std::string path = dir.Sub("metadata.db");
  StoreImp store(path);
  ASSERT_FALSE(store.StoreRaw("seed", std::string(64 << 10, 's')));
  const std::string good = ReadText(path);

  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto deferred = store.StoreRawDeferred("deferred", "d");
  constexpr int kWriters = 6;
  std::vector<Error> results(kWriters);
  std::vector<std::jthread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] { results[i] = store.StoreRaw("key" + std::to_string(i), "v"); });
  }
  // The damage stays, so the outcome does not hang on when each writer queues.
  {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    std::mt19937 rng(5);
    for (size_t page = 2; page < good.size() / 4096; ++page) {
      f.seekp(static_cast<std::streamoff>(page * 4096));
      for (int i = 0; i < 64; ++i) f.put(static_cast<char>(rng()));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::close(fd);
  writers.clear();
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_TRUE(results[i]) << "writer " << i;
    EXPECT_THAT(results[i].Message(), HasSubstr(path)) << "writer " << i;
  }
  EXPECT_TRUE(deferred->Wait());

  // Repaired, the file takes writes again; the failed ones are not in it.
  WriteText(path, good);
  ASSERT_FALSE(store.StoreRaw("after", "a"));
  EXPECT_EQ(OnDisk(path, "deferred"), std::nullopt);
  EXPECT_EQ(OnDisk(path, "key0"), std::nullopt);
  EXPECT_EQ(OnDisk(path, "after"), "a");
}

// Many threads writing and deferring at once: each write is on disk when its call (or its wait)
// returns.
TEST(StoreImpTest, ConcurrentWritersAreDurableWhenTheyReturn) {
  TempDir dir;
  const std::string path = dir.Sub("metadata.db");
  StoreImp store(path);
  ASSERT_FALSE(store.StoreRaw("seed", "x"));
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::atomic<int> notDurable{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      StoreImp own(path);
      for (int r = 0; r < kRounds; ++r) {
        const std::string key = "t" + std::to_string(t);
        const std::string value = std::to_string(r);
        if (r % 2 == 0) {
          EXPECT_FALSE(own.StoreRaw(key, value));
        } else {
          auto pending = own.StoreRawDeferred(key + "-deferred", value);
          EXPECT_FALSE(pending->Wait());
          if (OnDisk(path, key + "-deferred") != value) ++notDurable;
        }
        if (r % 2 == 0 && OnDisk(path, key) != value) ++notDurable;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(notDurable.load(), 0);
}

TEST(NewStoreImpTest, CreatesMissingParentDirectories) {
  TempDir dir;
  const std::string path = dir.Sub("a/b/metadata.db");
  auto store = NewStoreImp(path);
  EXPECT_TRUE(std::filesystem::is_directory(dir.Sub("a/b")));
  EXPECT_FALSE(std::filesystem::exists(path));  // not opened yet
  ASSERT_FALSE(store->StoreRaw("cgroup", "x"));
  EXPECT_EQ(store->LoadRaw("cgroup").value(), "x");
}

TEST(NewStoreImpDeathTest, UncreatableParentEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // /proc refuses new directories.
  EXPECT_EXIT(NewStoreImp("/proc/corvalod-no-such-dir/sub/metadata.db"),
              ::testing::ExitedWithCode(1), "level=fatal msg=\"create parent dir for db file failed: mkdir /proc/corvalod-no-such-dir/sub: .*error=");
}

}  // namespace
}  // namespace corvalod::store
