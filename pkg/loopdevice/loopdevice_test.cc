// The manager's decisions against a scripted kernel: states a real kernel cannot be driven into
// on demand (a device that stays busy, a node that appears between two calls, failing closes).
#include "pkg/loopdevice/loopdevice.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvalod::loopdevice {
namespace {

using errord::Error;
using ::testing::HasSubstr;

// A kernel stand-in: every path opens to a fresh descriptor unless a hook says otherwise, and
// every call is recorded.
class FakeOps : public operations {
 public:
  // Taken by `clear`, `close` and `open`, the other calls run without it. Hooks of those three run
  // with the lock held, so they must not call back into them: the mutex is not recursive.
  std::mutex mu;
  // Numbers are handed out once and never reused, so a stale descriptor cannot be mistaken for a
  // newer one. They start above the 42 and 43 that the Device tests pass in by hand.
  int next_fd = 100;
  // Descriptors opened and not yet closed. An empty set after a failed call means nothing leaked.
  std::set<int> open_fds;
  std::vector<std::string> opened;  // paths, in order
  // Keeps repeats, so closing the same descriptor twice shows here although `open_fds` would hide
  // it.
  std::vector<int> closed;
  std::vector<std::pair<std::string, int>> made;
  int get_free_calls = 0;
  int clears = 0;
  loop_config last_config{};
  loop_info64 last_status_set{};

  // The default device number, and the reason the expected paths below read /fake/dev/loop3.
  std::function<errord::Result<int>()> get_free = [] { return 3; };
  // In the hooks that return Error, a default-constructed one means success. It tests as false,
  // hence the EXPECT_FALSE checks on successful calls.
  std::function<Error(const std::string&)> open_hook = [](const std::string&) { return Error(); };
  std::function<Error(const std::string&, int)> make_hook = [](const std::string&, int) {
    return Error();
  };
  std::function<Error()> configure_hook = [] { return Error(); };
  std::function<Error()> set_fd_hook = [] { return Error(); };
  std::function<Error()> set_status_hook = [] { return Error(); };
  std::function<Error()> clear_hook = [] { return Error(); };
  std::function<Error()> close_hook = [] { return Error(); };
  std::function<errord::Result<loop_info64>()> status_hook = [] { return loop_info64{}; };
  // Handed out by `fstat` as the identity of the backing file, which Adopt is expected to match
  // against the device and inode in the loop status.
  struct stat backing_stat {};

  Error clear(int) override {
    std::lock_guard lock(mu);
    ++clears;
    return clear_hook();
  }
  Error close(int fd) override {
    std::lock_guard lock(mu);
    closed.push_back(fd);
    // The descriptor counts as gone even when the hook reports an error, as on Linux, where a
    // failed close still releases it.
    open_fds.erase(fd);
    return close_hook();
  }
  Error configure(int, const loop_config& config) override {
    // Copied before the hook runs, so a configuration that is then refused is recorded too.
    last_config = config;
    return configure_hook();
  }
  Error fstat(int, struct stat* st) override {
    *st = backing_stat;
    return Error();
  }
  errord::Result<int> getFree(int) override {
    // Counted ahead of the hook, so failing requests are included and the count equals the number
    // of allocation attempts.
    ++get_free_calls;
    return get_free();
  }
  Error makeDevice(const std::string& path, int number) override {
    made.emplace_back(path, number);
    return make_hook(path, number);
  }
  errord::Result<int> open(const std::string& path, int flags, mode_t) override {
    std::lock_guard lock(mu);
    EXPECT_TRUE(flags & O_CLOEXEC) << path;
    // Recorded before the hook decides, so `opened` also lists failed opens. A failed open uses up
    // no descriptor number.
    opened.push_back(path);
    if (Error err = open_hook(path)) return errord::Unexpected(err);
    open_fds.insert(next_fd);
    return next_fd++;
  }
  Error setFD(int, int) override { return set_fd_hook(); }
  Error setStatus(int, const loop_info64& info) override {
    last_status_set = info;
    return set_status_hook();
  }
  errord::Result<loop_info64> status(int) override { return status_hook(); }
};

// `ops` has to stay declared before `manager`, whose initializer reads it. The test keeps its own
// pointer to script the hooks and inspect the records.
struct Fixture {
  std::shared_ptr<FakeOps> ops = std::make_shared<FakeOps>();
  Manager manager = NewWithOperations("/fake/dev", ops).value();
};

TEST(NewTest, DeviceDirectoryMustBeAbsoluteAndNotRoot) {
  // Besides relative and empty paths, the list holds spellings of the root: "/dev/.." is absolute
  // but normalizes to "/".
  for (const char* bad : {"", "dev", "./dev", "/", "///", "/dev/.."}) {
    auto m = New(bad);
    ASSERT_FALSE(m.has_value()) << bad;
    EXPECT_EQ(m.error().Message(), "loop device directory must be an absolute non-root path");
  }
  EXPECT_EQ(New("/dev/").value().deviceDir(), "/dev");
  // Repeated slashes collapse, "x/.." cancels out and the final "." is dropped, leaving /srv/dev.
  EXPECT_EQ(New("//srv//x/../dev/.").value().deviceDir(), "/srv/dev");
}

using AttachFn = std::function<errord::Result<std::unique_ptr<Device>>(const Manager&)>;

// One way of attaching, so that the same scenario can run over both. They bind through different
// operations, and a test written against one hook would miss the other.
struct AttachKind {
  const char* name;
  AttachFn attach;
  // Makes the binding step fail with `err`.
  std::function<void(FakeOps&, std::function<Error()>)> fail_bind;
  // Prefix of the error expected when binding fails; the text of the errno follows it.
  const char* bind_message;
};

// Read-only attaches bind with the single `configure` call, writable ones with `setFD`, so
// `fail_bind` has to replace a different hook for each.
std::vector<AttachKind> Kinds() {
  return {
      {"read-only", [](const Manager& m) { return m.AttachReadOnly("/img/a.erofs"); },
       [](FakeOps& o, std::function<Error()> f) { o.configure_hook = std::move(f); },
       "configure loop device /fake/dev/loop3: "},
      {"writable", [](const Manager& m) { return m.AttachWritable("/img/a.erofs"); },
       [](FakeOps& o, std::function<Error()> f) { o.set_fd_hook = std::move(f); },
       "set backing file on loop device /fake/dev/loop3: "},
  };
}

TEST(AttachTest, BusyDevicesAreRetriedUpToTheLimit) {
  for (const AttachKind& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    Fixture f;
    kind.fail_bind(*f.ops, [] { return Error::FromErrno(EBUSY); });
    auto dev = kind.attach(f.manager);
    ASSERT_FALSE(dev.has_value());
    EXPECT_EQ(dev.error().Message(), "allocate loop device: still busy after 64 attempts");
    // One request for a free device per attempt, so the limit of 64 shows up as exactly 64 calls.
    EXPECT_EQ(f.ops->get_free_calls, 64);
    EXPECT_TRUE(f.ops->open_fds.empty()) << "every descriptor the call opened is closed";

    // Busy a few times, then free: the device of the successful attempt is returned open.
    Fixture g;
    // The hook answers EBUSY while the counter reads 3, 2 and 1 and succeeds at 0, which makes the
    // fourth attempt the good one.
    int busy = 3;
    kind.fail_bind(*g.ops, [&busy] { return busy-- > 0 ? Error::FromErrno(EBUSY) : Error(); });
    auto ok = kind.attach(g.manager);
    ASSERT_TRUE(ok.has_value()) << ok.error().Message();
    EXPECT_EQ((*ok)->Path(), "/fake/dev/loop3");
    EXPECT_EQ(g.ops->get_free_calls, 4);
    EXPECT_EQ(g.ops->open_fds.size(), 1u);  // only the device's own descriptor
    EXPECT_FALSE((*ok)->Detach());
    EXPECT_TRUE(g.ops->open_fds.empty());
  }
}

TEST(AttachTest, DeviceTornDownAfterItWasReportedFreeIsSkipped) {
  // Another user's autoclear can still be tearing the reported device down: its open answers
  // ENXIO, and the next free device is asked for instead of failing the attach.
  for (const AttachKind& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    Fixture f;
    // Two opens of the loop node fail and the third succeeds, giving three requests for a free
    // device. The control node and the image are left out of the count by the path check.
    int vanishing = 2;
    f.ops->open_hook = [&vanishing](const std::string& p) {
      if (p == "/fake/dev/loop3" && vanishing > 0) {
        --vanishing;
        return Error::FromErrno(ENXIO);
      }
      return Error();
    };
    auto dev = kind.attach(f.manager);
    ASSERT_TRUE(dev.has_value()) << dev.error().Message();
    EXPECT_EQ(f.ops->get_free_calls, 3);
    EXPECT_FALSE((*dev)->Detach());
    EXPECT_TRUE(f.ops->open_fds.empty());
  }
}

TEST(AttachTest, OtherBindFailuresEndTheCallAtOnce) {
  for (const AttachKind& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    Fixture f;
    // Unlike EBUSY, this error would not go away with another device, so a single request for a
    // free device is expected.
    kind.fail_bind(*f.ops, [] { return Error::FromErrno(EINVAL); });
    auto dev = kind.attach(f.manager);
    ASSERT_FALSE(dev.has_value());
    EXPECT_THAT(dev.error().Message(), ::testing::StartsWith(kind.bind_message));
    EXPECT_TRUE(errord::IsErrno(dev.error(), EINVAL));
    EXPECT_EQ(f.ops->get_free_calls, 1);
    EXPECT_TRUE(f.ops->open_fds.empty());
  }
}

TEST(AttachTest, EarlyFailuresNameWhatFailed) {
  struct Case {
    // An empty string never equals a path being opened here, so such a case fails through its
    // `setup` alone.
    const char* failing_path;  // open fails for this path ("" for none)
    std::function<void(FakeOps&)> setup;
    const char* want;
  };
  std::vector<Case> cases = {
      {"/img/a.erofs", nullptr, "open loop backing file /img/a.erofs: "},
      {"/fake/dev/loop-control", nullptr, "open loop control /fake/dev/loop-control: "},
      {"", [](FakeOps& o) { o.get_free = [] { return errord::Unexpected(Error::FromErrno(ENOSPC)); }; },
       "get free loop device: "},
      {"/fake/dev/loop3", nullptr, "open loop device /fake/dev/loop3: "},
  };
  for (const AttachKind& kind : Kinds()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + " " + c.want);
      Fixture f;
      std::string failing = c.failing_path;
      f.ops->open_hook = [failing](const std::string& p) {
        return p == failing ? Error::FromErrno(EACCES) : Error();
      };
      // A case with nullptr holds an empty std::function, and calling that would throw.
      if (c.setup) c.setup(*f.ops);
      auto dev = kind.attach(f.manager);
      ASSERT_FALSE(dev.has_value());
      EXPECT_THAT(dev.error().Message(), ::testing::StartsWith(c.want));
      // The later a step fails, the more descriptors are already open, and all of them have to be
      // closed on the way out.
      EXPECT_TRUE(f.ops->open_fds.empty());
    }
  }
}

TEST(AttachTest, ReadOnlyConfigurationAndLongNames) {
  Fixture f;
  // 1 + 100 + 6 = 107 characters, well over the 64 bytes of `lo_file_name`.
  const std::string long_path = "/" + std::string(100, 'p') + ".erofs";
  auto dev = f.manager.AttachReadOnly(long_path);
  ASSERT_TRUE(dev.has_value());
  const loop_config& c = f.ops->last_config;
  EXPECT_EQ(c.info.lo_flags, static_cast<uint32_t>(LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR));
  // The explicit length is needed because the name fills the whole array, "/" and 63 times 'p',
  // and leaves no terminating NUL to stop at.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.info.lo_file_name), 64),
            long_path.substr(0, 64));
  // Zero leaves the block size to the kernel, and a zero offset and size limit expose the whole
  // file.
  EXPECT_EQ(c.block_size, 0u);
  EXPECT_EQ(c.info.lo_offset, 0u);
  EXPECT_EQ(c.info.lo_sizelimit, 0u);
}

// A writable attach takes two steps, `setFD` and then `setStatus`. When the second fails the
// device is already bound, so it must be cleared before the descriptor is closed.
TEST(AttachTest, WritableStatusFailureUnbindsAndJoinsErrors) {
  Fixture f;
  f.ops->set_status_hook = [] { return Error::FromErrno(EINVAL); };
  // A different errno from the status failure, so finding EIO in the result proves that the failed
  // unbinding is reported too and not swallowed.
  f.ops->clear_hook = [] { return Error::FromErrno(EIO); };
  auto dev = f.manager.AttachWritable("/img/a.img");
  ASSERT_FALSE(dev.has_value());
  EXPECT_THAT(dev.error().Message(), ::testing::StartsWith("configure loop device /fake/dev/loop3: "));
  EXPECT_TRUE(errord::IsErrno(dev.error(), EIO));
  EXPECT_EQ(f.ops->clears, 1);
  EXPECT_EQ(f.ops->get_free_calls, 1);  // not retried
  EXPECT_TRUE(f.ops->open_fds.empty());

  Fixture g;
  ASSERT_TRUE(g.manager.AttachWritable("/img/a.img").has_value());
  // The exact comparison also rules out the read-only flag.
  EXPECT_EQ(g.ops->last_status_set.lo_flags, static_cast<uint32_t>(LO_FLAGS_AUTOCLEAR));
}

TEST(AttachTest, MissingNodeIsCreated) {
  // The node is missing at the first open; mknod succeeds or loses a race (EEXIST) to another
  // process, and either way the node is opened.
  for (int race : {0, EEXIST}) {
    Fixture f;
    // The first open of the loop node sees 1 and fails with ENOENT; the one after mknod sees 0 and
    // succeeds. Other paths short-circuit before the decrement.
    int misses = 1;
    f.ops->open_hook = [&misses](const std::string& p) {
      return p == "/fake/dev/loop3" && misses-- > 0 ? Error::FromErrno(ENOENT) : Error();
    };
    f.ops->make_hook = [race](const std::string&, int) {
      return race ? Error::FromErrno(race) : Error();
    };
    auto dev = f.manager.AttachReadOnly("/img/a.erofs");
    ASSERT_TRUE(dev.has_value()) << dev.error().Message();
    ASSERT_EQ(f.ops->made.size(), 1u);
    // The node is made with the number that `getFree` reported, and under the manager's own
    // directory.
    EXPECT_EQ(f.ops->made[0], std::make_pair(std::string("/fake/dev/loop3"), 3));
  }
  // Any mknod failure other than EEXIST means there is no node to open, so EPERM has to end the
  // attach and reach the caller.
  Fixture f;
  f.ops->open_hook = [](const std::string& p) {
    return p == "/fake/dev/loop3" ? Error::FromErrno(ENOENT) : Error();
  };
  f.ops->make_hook = [](const std::string&, int) { return Error::FromErrno(EPERM); };
  auto dev = f.manager.AttachReadOnly("/img/a.erofs");
  ASSERT_FALSE(dev.has_value());
  EXPECT_THAT(dev.error().Message(), ::testing::StartsWith("create loop device /fake/dev/loop3: "));
  EXPECT_TRUE(errord::IsErrno(dev.error(), EPERM));
  EXPECT_TRUE(f.ops->open_fds.empty());
}

TEST(DeviceTest, ReleaseAndDetachRunOnce) {
  // Each close fails with its own errno so the results tell which call did the work.
  struct Case {
    const char* name;
    std::function<Error(Device&)> first, second;
    // 1 where Detach comes first and 0 where Release does: the first call decides whether the
    // device is unbound, and the second cannot change that.
    int want_clears;
  };
  std::vector<Case> cases = {
      {"release then detach", [](Device& d) { return d.Release(); },
       [](Device& d) { return d.Detach(); }, 0},
      {"detach then release", [](Device& d) { return d.Detach(); },
       [](Device& d) { return d.Release(); }, 1},
      {"release twice", [](Device& d) { return d.Release(); },
       [](Device& d) { return d.Release(); }, 0},
      {"detach twice", [](Device& d) { return d.Detach(); },
       [](Device& d) { return d.Detach(); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ops = std::make_shared<FakeOps>();
    int e = EIO;
    // The first close yields EIO and a second one would yield the next errno, so an equal second
    // result means it was remembered and not produced again.
    ops->close_hook = [&e] { return Error::FromErrno(e++); };
    Error first, second;
    {
      // Built directly on descriptor 42, which never went through `open`. The inner scope ends
      // before the checks so that the destructor's effects, if there were any, would be counted.
      Device dev("/fake/dev/loop3", 42, ops);
      first = c.first(dev);
      second = c.second(dev);
    }  // destroying the finished device touches nothing either
    ASSERT_TRUE(first);
    EXPECT_TRUE(first.SameAs(second)) << first.Message() << " / " << second.Message();
    EXPECT_TRUE(errord::IsErrno(first, EIO));
    EXPECT_THAT(first.Message(), HasSubstr("/fake/dev/loop3"));
    // Comparing the whole list catches a missing close as well as a repeated one.
    EXPECT_EQ(ops->closed, std::vector<int>{42});
    EXPECT_EQ(ops->clears, c.want_clears);
  }
}

TEST(DeviceTest, DetachToleratesAnUnboundDeviceAndJoinsBothFailures) {
  auto ops = std::make_shared<FakeOps>();
  // ENXIO says the device has no binding, which is what Detach wants to reach, so it counts as
  // success and the descriptor is still closed.
  ops->clear_hook = [] { return Error::FromErrno(ENXIO); };
  Device unbound("/fake/dev/loop3", 42, ops);
  EXPECT_FALSE(unbound.Detach());
  EXPECT_EQ(ops->closed, std::vector<int>{42});

  // Replacing the hooks affects only `both`, since `unbound` shares the same operations but is
  // already finished.
  ops->clear_hook = [] { return Error::FromErrno(EBUSY); };
  ops->close_hook = [] { return Error::FromErrno(EBADF); };
  Device both("/fake/dev/loop4", 43, ops);
  Error err = both.Detach();
  EXPECT_TRUE(errord::IsErrno(err, EBUSY));
  bool has_ebadf = false;
  // The close failure is joined beside the unbinding failure, so it is searched for among the
  // causes.
  for (const Error& cause : err.Causes()) has_ebadf |= errord::IsErrno(cause, EBADF);
  EXPECT_TRUE(has_ebadf) << err.Message();
}

TEST(DeviceTest, ConcurrentFinishersCloseOnce) {
  auto ops = std::make_shared<FakeOps>();
  std::atomic<int> closes{0};
  ops->close_hook = [&] {
    ++closes;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // callers pile up meanwhile
    return Error();
  };
  Device dev("/fake/dev/loop3", 42, ops);
  std::vector<std::jthread> threads;
  // Four threads call Detach and four Release. Whichever comes first does the work, and the rest
  // must get its successful result.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&dev, i] { EXPECT_FALSE(i % 2 ? dev.Release() : dev.Detach()); });
  }
  // Destroying a jthread joins it, so all callers are done before the count is read.
  threads.clear();
  EXPECT_EQ(closes.load(), 1);
}

TEST(DeviceTest, AbsentDeviceDoesNothing) {
  Device absent;
  EXPECT_FALSE(absent.Release());
  EXPECT_FALSE(absent.Detach());
}

TEST(AdoptTest, SourceMustNameALoopDevice) {
  // These cover a missing number, a letter or sign before the digits, a partition suffix, and
  // 4294967296, which is 2^32 and so one past the largest 32-bit unsigned value.
  for (const char* source : {"/dev/loop-control", "/dev/sda1", "/dev/loop", "/dev/loopx1",
                             "/dev/loop1p1", "/dev/loop+1", "/dev/loop4294967296", ""}) {
    Fixture f;
    auto dev = f.manager.Adopt(source, "/img/a.img", false);
    ASSERT_FALSE(dev.has_value()) << source;
    EXPECT_EQ(dev.error().Message(),
              errord::Sprintf("mount source %q is not a loop device", source));
    // The name is refused before anything is opened.
    EXPECT_TRUE(f.ops->opened.empty());
  }
}

TEST(AdoptTest, ChecksTheBindingAndUsesItsOwnDirectory) {
  struct Case {
    const char* source;
    // What the loop status reports. It is compared with the constants that `backing_stat` is set
    // to, so a row with kIno + 1 or kDev + 1 describes a device bound to another file.
    uint64_t device, inode;
    uint32_t flags;
    bool read_only;
    const char* want;  // "" for success
  };
  const uint64_t kDev = 0x803, kIno = 77;
  // Each refused row departs from a valid binding in one respect. The second row shows that a
  // trailing slash and leading zeros are accepted: "loop007/" is device 7.
  std::vector<Case> cases = {
      {"/dev/loop7", kDev, kIno, LO_FLAGS_AUTOCLEAR, false, ""},
      {"/elsewhere/loop007/", kDev, kIno, LO_FLAGS_AUTOCLEAR | LO_FLAGS_READ_ONLY, true, ""},
      {"/dev/loop7", kDev, kIno + 1, LO_FLAGS_AUTOCLEAR, false,
       "loop device /fake/dev/loop7 does not use backing file /img/a.img"},
      {"/dev/loop7", kDev + 1, kIno, LO_FLAGS_AUTOCLEAR, false,
       "loop device /fake/dev/loop7 does not use backing file /img/a.img"},
      {"/dev/loop7", kDev, kIno, LO_FLAGS_AUTOCLEAR, true,
       "loop device /fake/dev/loop7 read-only state is false, want true"},
      {"/dev/loop7", kDev, kIno, LO_FLAGS_AUTOCLEAR | LO_FLAGS_READ_ONLY, false,
       "loop device /fake/dev/loop7 read-only state is true, want false"},
      {"/dev/loop7", kDev, kIno, 0, false,
       "loop device /fake/dev/loop7 does not have autoclear enabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.want);
    Fixture f;
    f.ops->backing_stat.st_dev = kDev;
    f.ops->backing_stat.st_ino = kIno;
    f.ops->status_hook = [&c] {
      loop_info64 info{};
      info.lo_device = c.device;
      info.lo_inode = c.inode;
      info.lo_flags = c.flags;
      return info;
    };
    auto dev = f.manager.Adopt(c.source, "/img/a.img", c.read_only);
    ASSERT_GE(f.ops->opened.size(), 1u);
    // The manager takes just the number from the source and opens the node in its own directory,
    // even for /elsewhere/loop007/.
    EXPECT_EQ(f.ops->opened[0], "/fake/dev/loop7");
    if (std::string(c.want).empty()) {
      ASSERT_TRUE(dev.has_value()) << dev.error().Message();
      EXPECT_EQ((*dev)->Path(), "/fake/dev/loop7");
      EXPECT_EQ(f.ops->open_fds.size(), 1u);  // the device's; the backing file is closed
    } else {
      ASSERT_FALSE(dev.has_value());
      EXPECT_EQ(dev.error().Message(), c.want);
      EXPECT_TRUE(f.ops->open_fds.empty());
    }
  }

  Fixture f;
  // An unbound device is an error here, whereas Detach accepts the same errno, because there is no
  // binding to adopt.
  f.ops->status_hook = [] { return errord::Unexpected(Error::FromErrno(ENXIO)); };
  auto dev = f.manager.Adopt("/dev/loop7", "/img/a.img", false);
  ASSERT_FALSE(dev.has_value());
  EXPECT_THAT(dev.error().Message(), ::testing::StartsWith("read loop status for /fake/dev/loop7: "));
  EXPECT_TRUE(errord::IsErrno(dev.error(), ENXIO));
  EXPECT_TRUE(f.ops->open_fds.empty());
}

}  // namespace
}  // namespace corvalod::loopdevice
