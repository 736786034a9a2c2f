/*
 * Tests the checkpoint helpers, the coordinator and the Checkpoint RPC with fake managers,
 * scripted runtime handlers and real directories below a temporary one. The pure functions come
 * first, then path checks and clean-up, then the Firecracker slot and memory headroom, then whole
 * checkpoints through checkpointSandbox and Checkpoint. Tests of concurrent checkpoints park the
 * first one inside its handler with a pair of promises, run the second meanwhile, and then let the
 * first go on. Many expectations compare full error texts and gRPC codes, so a change of wording
 * or of the order of checks shows up here.
 */
#include "pkg/errord/grpc.h"
#include "service/checkpoint/checkpoint.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/fakes/neighbour_fakes.h"
#include "test/support/temp_dir.h"

namespace corvalod::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr int64_t kMiB = 1024 * 1024;
// The ceiling at which the saturating arithmetic stops.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Gives the code a client would see. Errors of the path helpers go through ToGRPC first, while the
// request checks, checkpointSandbox and Checkpoint return errors that are already converted.
grpc::StatusCode codeOf(const errord::Error& err) { return errord::ToStatus(err).error_code(); }

// The temporary stream is closed at the end of the statement, so the file is complete on disk when
// this returns.
void touch(const std::string& path) { std::ofstream(path) << "x"; }

// A runtime handler with the abilities a checkpoint can use; Checkpoint runs `onCheckpoint`.
class CheckpointingHandler : public runtime::Handler,
                             public runtime::CheckpointHandler,
                             public runtime::HostResourcesProvider {
 public:
  // Succeeds without writing anything unless a test replaces it. Replace it only while no
  // checkpoint is running, because a checkpoint may call it from another thread.
  std::function<errord::Error(const util::Context&, const runtime::CheckpointConfig&)> onCheckpoint =
      [](const util::Context&, const runtime::CheckpointConfig&) { return errord::Error(); };
  // Atomic because some tests run the checkpoint on a std::async thread while the test body goes
  // on.
  std::atomic<int> checkpoints{0};

  errord::Error Delete(const util::Context&, const std::string&) override { return {}; }
  errord::Result<std::vector<runtime::State>> List(const util::Context&) override {
    return std::vector<runtime::State>{};
  }
  errord::Error Start(const util::Context&, const runtime::StartConfig&) override { return {}; }
  errord::Result<runtime::Exit> Wait(const util::Context&, const std::string&) override {
    return runtime::Exit{};
  }
  errord::Error Checkpoint(const util::Context& ctx, const runtime::CheckpointConfig& c) override {
    // Counted before the scripted part runs, so failed attempts count too and zero proves that the
    // handler was not reached.
    ++checkpoints;
    return onCheckpoint(ctx, c);
  }
  errord::Error Restore(const util::Context&, const runtime::StartConfig&) override { return {}; }
  // Firecracker's VMM allowance.
  std::optional<v1::LinuxSandboxResources> HostResources(
      const std::optional<v1::LinuxSandboxResources>& r) const override {
    if (!r) return std::nullopt;
    auto host = *r;
    // A limit of zero or less is passed on unchanged. Adding the allowance to 0 would turn "no
    // limit given" into a 64 MiB limit.
    if (host.memory_limit_in_bytes() > 0) {
      host.set_memory_limit_in_bytes(saturatingAdd(host.memory_limit_in_bytes(), 64 * kMiB));
    }
    return host;
  }
};

// Does not implement runtime::CheckpointHandler, which is what the capability check looks for. It
// stands for a runtime that is loaded but cannot checkpoint.
class PlainHandler : public runtime::Handler {
 public:
  errord::Error Delete(const util::Context&, const std::string&) override { return {}; }
  errord::Result<std::vector<runtime::State>> List(const util::Context&) override {
    return std::vector<runtime::State>{};
  }
  errord::Error Start(const util::Context&, const runtime::StartConfig&) override { return {}; }
  errord::Result<runtime::Exit> Wait(const util::Context&, const std::string&) override {
    return runtime::Exit{};
  }
};

// Resources with nothing but a memory limit, as guest or host side input.
v1::LinuxSandboxResources memory(int64_t bytes) {
  v1::LinuxSandboxResources r;
  r.set_memory_limit_in_bytes(bytes);
  return r;
}

TEST(HeadroomTest, Numbers) {
  CheckpointingHandler handler;
  struct Case {
    int64_t guest, host, headroom, expanded;
  };
  // The first row is above the minimum: 4096 + 64 = 4160 MiB on the host, plus half of it (2080)
  // gives a headroom of 6240, and 4160 + 6240 = 10400. In the second, 192 + 96 = 288 MiB is below
  // the minimum, so 512 is used and the sum is 704.
  for (const auto& c : std::vector<Case>{{4096 * kMiB, 4160 * kMiB, 6240 * kMiB, 10400 * kMiB},
                                         {128 * kMiB, 192 * kMiB, 512 * kMiB, 704 * kMiB}}) {
    SCOPED_TRACE(c.guest);
    int64_t host = handler.HostResources(memory(c.guest))->memory_limit_in_bytes();
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(firecrackerCheckpointHeadroom(host), c.headroom);
    EXPECT_EQ(addResourceMemory(memory(host), c.headroom).memory_limit_in_bytes(), c.expanded);
  }
  // Half of 1 rounds down to 0, so the computed headroom is 1 byte and the minimum takes over.
  EXPECT_EQ(firecrackerCheckpointHeadroom(1), minimumFirecrackerCheckpointHeadroom);
  // The value is a little more than two thirds of the maximum, so adding its half would pass the
  // maximum by a few bytes. Dividing before multiplying keeps the test's own expression from
  // overflowing.
  EXPECT_EQ(firecrackerCheckpointHeadroom(kMax / 3 * 2 + 10), kMax);
  EXPECT_EQ(saturatingAdd(kMax - 1, 5), kMax);
  EXPECT_EQ(addResourceMemory(memory(kMax - 1), 5).memory_limit_in_bytes(), kMax);
  EXPECT_EQ(firecrackerCheckpointReservationOwner("sbox-1"), "firecracker-checkpoint:sbox-1");
}

// The arguments are the normal, the expanded and the live limit. Just the two known values are
// accepted; anything in between means that something else has changed the cgroup, and guessing
// could lower or inflate a limit.
TEST(HeadroomTest, ShouldRaise) {
  EXPECT_TRUE(shouldRaiseFirecrackerCheckpointMemoryLimit(100, 200, 100).value());
  EXPECT_FALSE(shouldRaiseFirecrackerCheckpointMemoryLimit(100, 200, 200).value());
  EXPECT_EQ(shouldRaiseFirecrackerCheckpointMemoryLimit(100, 200, 150).error().Message(),
            "unexpected live limit 150; expected normal 100 or expanded 200");
  EXPECT_EQ(shouldRaiseFirecrackerCheckpointMemoryLimit(0, 200, 0).error().Message(),
            "invalid expected limits: normal=0 expanded=200");
  // When saturation has pushed both limits to the maximum there is no room between them, and the
  // pair is refused even though the live limit matches.
  EXPECT_EQ(shouldRaiseFirecrackerCheckpointMemoryLimit(kMax, kMax, kMax).error().Message(),
            errord::Sprintf("invalid expected limits: normal=%d expanded=%d", kMax, kMax));
}

// Walks through the ways a limit can be absent: no linux section, no specification at all, and a
// limit of 0. A positive limit alone yields resources.
TEST(HeadroomTest, GuestLimitFromSpec) {
  runtime::Spec spec;
  EXPECT_FALSE(checkpointGuestMemoryResources(&spec).has_value());
  EXPECT_FALSE(checkpointGuestMemoryResources(nullptr).has_value());
  // Each emplace creates the next optional level, so the path to the limit exists and its value is
  // the one thing under test.
  spec.linux.emplace().resources.emplace().memory.emplace().limit = 0;
  EXPECT_FALSE(checkpointGuestMemoryResources(&spec).has_value());
  spec.linux->resources->memory->limit = 256 * kMiB;
  EXPECT_EQ(checkpointGuestMemoryResources(&spec)->memory_limit_in_bytes(), 256 * kMiB);
}

class CheckpointPathTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
};

TEST_F(CheckpointPathTest, RefusedPaths) {
  // Sets up one obstacle of each kind: a link to a directory, a plain file, and a directory that
  // already has an entry.
  std::filesystem::create_directories(tmp_.Sub("real/inner"));
  std::filesystem::create_directory_symlink(tmp_.Sub("real"), tmp_.Sub("link"));
  touch(tmp_.Sub("file"));
  std::filesystem::create_directories(tmp_.Sub("full"));
  touch(tmp_.Sub("full/entry"));
  struct Case {
    std::string path;
    std::string message;
    grpc::StatusCode code;
  };
  const std::string invalid = ": invalid argument";
  // Some rows depend on details. A leading space is not trimmed, so " /tmp/x" counts as relative.
  // "/tmp/.." becomes the root once cleaned. For a path through a link or a file, the message
  // names the offending component, not the whole path. A missing parent gives the plain lstat
  // error, which maps to UNKNOWN because it carries none of the errord classes.
  const std::vector<Case> cases = {
      {"relative/dir", "checkpoint directory must be an absolute path" + invalid,
       grpc::StatusCode::INVALID_ARGUMENT},
      {"", "checkpoint directory must be an absolute path" + invalid,
       grpc::StatusCode::INVALID_ARGUMENT},
      {" /tmp/x", "checkpoint directory must be an absolute path" + invalid,
       grpc::StatusCode::INVALID_ARGUMENT},
      {"/", "checkpoint directory cannot be root" + invalid, grpc::StatusCode::INVALID_ARGUMENT},
      {"/tmp/..", "checkpoint directory cannot be root" + invalid,
       grpc::StatusCode::INVALID_ARGUMENT},
      {tmp_.Sub("link/inner/out"),
       "checkpoint path " + tmp_.Sub("link") + " is a symbolic link" + invalid,
       grpc::StatusCode::INVALID_ARGUMENT},
      {tmp_.Sub("link"), "checkpoint path " + tmp_.Sub("link") + " is a symbolic link" + invalid,
       grpc::StatusCode::INVALID_ARGUMENT},
      {tmp_.Sub("missing/out"),
       "inspect checkpoint path " + tmp_.Sub("missing") + ": lstat " + tmp_.Sub("missing") +
           ": no such file or directory",
       grpc::StatusCode::UNKNOWN},
      {tmp_.Sub("file"), "checkpoint path " + tmp_.Sub("file") + " is not a directory" + invalid,
       grpc::StatusCode::INVALID_ARGUMENT},
      {tmp_.Sub("file/out"),
       "checkpoint path " + tmp_.Sub("file") + " is not a directory" + invalid,
       grpc::StatusCode::INVALID_ARGUMENT},
      {tmp_.Sub("full"),
       "checkpoint directory " + tmp_.Sub("full") + " is not empty: failed precondition",
       grpc::StatusCode::FAILED_PRECONDITION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = prepareCheckpointOutputDirectory(c.path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.message);
    // The helper returns an unconverted error, so the conversion for the client is done here.
    EXPECT_EQ(codeOf(errord::ToGRPC(got.error())), c.code);
  }
  // Nothing was created anywhere along the way.
  EXPECT_FALSE(std::filesystem::exists(tmp_.Sub("real/inner/out")));
  // A refused path must not leave its missing parent behind as a side effect.
  EXPECT_FALSE(std::filesystem::exists(tmp_.Sub("missing")));
}

TEST_F(CheckpointPathTest, OutputDirectoryCreatedOrReused) {
  // With a known umask the mode check below does not depend on the environment: a directory
  // requested with 0777 would come out as 0755 and fail it. The umask belongs to the whole
  // process, so it is restored before the first assertion can leave the test.
  mode_t old = umask(022);
  // The path is cleaned before its components are examined. "sub" does not exist, so an uncleaned
  // walk would stop there with a missing component.
  auto created = prepareCheckpointOutputDirectory(tmp_.path() + "//./sub/../new/");
  umask(old);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_EQ(created->path, tmp_.Sub("new"));
  EXPECT_TRUE(created->created);
  struct stat st;
  ASSERT_EQ(stat(tmp_.Sub("new").c_str(), &st), 0);
  // The mask 07777 also covers the set-id and sticky bits, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  std::filesystem::create_directory(tmp_.Sub("empty"));
  auto reused = prepareCheckpointOutputDirectory(tmp_.Sub("empty"));
  ASSERT_TRUE(reused.has_value());
  // An existing empty directory is accepted but not marked as created, which later decides how
  // much cleanup() may remove.
  EXPECT_FALSE(reused->created);
}

TEST_F(CheckpointPathTest, InputDirectory) {
  std::filesystem::create_directory(tmp_.Sub("empty"));
  // The trailing slash is cleaned away, as the path in the expected message shows.
  auto empty = validateCheckpointInputDirectory(tmp_.Sub("empty/"));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(),
            "checkpoint directory " + tmp_.Sub("empty") + " is empty: failed precondition");
  EXPECT_EQ(codeOf(errord::ToGRPC(empty.error())), grpc::StatusCode::FAILED_PRECONDITION);

  // One entry is enough to make the same directory acceptable for a restore. Its content is not
  // looked at here.
  touch(tmp_.Sub("empty/state"));
  EXPECT_EQ(validateCheckpointInputDirectory(tmp_.Sub("empty")).value(), tmp_.Sub("empty"));

  // Unlike the output side, which may create the last component, the input side refuses a missing
  // one.
  auto missing = validateCheckpointInputDirectory(tmp_.Sub("gone"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(), HasSubstr("inspect checkpoint path"));
  std::filesystem::create_directory_symlink(tmp_.Sub("empty"), tmp_.Sub("link"));
  EXPECT_EQ(codeOf(errord::ToGRPC(validateCheckpointInputDirectory(tmp_.Sub("link")).error())),
            grpc::StatusCode::INVALID_ARGUMENT);
}

// Covers four states of the output directory: created by the checkpoint, existing before it,
// replaced by a link, and gone.
TEST_F(CheckpointPathTest, Cleanup) {
  // "made" did not exist, so created is true and cleanup() takes the directory itself along with
  // the nested tree.
  auto created = prepareCheckpointOutputDirectory(tmp_.Sub("made")).value();
  std::filesystem::create_directories(tmp_.Sub("made/sub/deeper"));
  touch(tmp_.Sub("made/sub/deeper/f"));
  EXPECT_FALSE(created.cleanup());
  EXPECT_FALSE(std::filesystem::exists(tmp_.Sub("made")));

  std::filesystem::create_directory(tmp_.Sub("kept"));
  // "kept" existed before, so its entries go and the directory stays for its owner.
  auto existing = prepareCheckpointOutputDirectory(tmp_.Sub("kept")).value();
  std::filesystem::create_directories(tmp_.Sub("kept/sub"));
  touch(tmp_.Sub("kept/f"));
  // A link inside is removed as a link; what it points to stays.
  std::filesystem::create_directory(tmp_.Sub("outside"));
  touch(tmp_.Sub("outside/precious"));
  std::filesystem::create_directory_symlink(tmp_.Sub("outside"), tmp_.Sub("kept/link"));
  EXPECT_FALSE(existing.cleanup());
  EXPECT_TRUE(std::filesystem::is_directory(tmp_.Sub("kept")));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.Sub("kept")));
  EXPECT_TRUE(std::filesystem::exists(tmp_.Sub("outside/precious")));

  // The directory was swapped for a link: nothing is removed.
  std::filesystem::remove(tmp_.Sub("kept"));
  std::filesystem::create_directory_symlink(tmp_.Sub("outside"), tmp_.Sub("kept"));
  // Following the new link would empty "outside", so the path is examined again at clean-up time
  // and the swap is reported as an error.
  EXPECT_EQ(existing.cleanup().Message(), "checkpoint path changed during cleanup");
  EXPECT_TRUE(std::filesystem::exists(tmp_.Sub("outside/precious")));

  std::filesystem::remove(tmp_.Sub("kept"));
  // A directory that is already gone leaves nothing to do and is not an error.
  EXPECT_FALSE(existing.cleanup());
}

TEST(CheckpointRequestTest, Checks) {
  EXPECT_EQ(validateCheckpointRequest(nullptr).Message(),
            "checkpoint request is nil: invalid argument");
  v1::CheckpointRequest req;
  // Blanks count as an empty id. The timeout is still zero as well, so this also shows that the id
  // is checked before the timeout.
  req.set_id(" \t");
  EXPECT_EQ(validateCheckpointRequest(&req).Message(), "sandbox ID is required: invalid argument");
  // With a valid id the check goes on to the timeout, whose unset value is zero.
  req.set_id("sbox-1");
  auto err = validateCheckpointRequest(&req);
  EXPECT_EQ(err.Message(),
            "checkpoint timeout_seconds must be greater than zero: invalid argument");
  EXPECT_EQ(codeOf(err), grpc::StatusCode::INVALID_ARGUMENT);
  req.set_timeout_seconds(1);
  EXPECT_FALSE(validateCheckpointRequest(&req));
  // The system calls would cut the path at the NUL and write into the directory before it.
  req.set_checkpoint_dir(std::string("/tmp/ck\0x", 9));
  err = validateCheckpointRequest(&req);
  EXPECT_EQ(err.Message(), "checkpoint_dir \"/tmp/ck\\x00x\" holds a NUL byte: invalid argument");
  EXPECT_EQ(codeOf(err), grpc::StatusCode::INVALID_ARGUMENT);
}

TEST(FirecrackerSlotTest, WaitsUntilTheDeadline) {
  checkpointCoordinator coord;
  // Takes the free slot at once and holds it, so that the next two requests have to wait.
  auto first = coord.acquireFirecrackerCheckpointMemorySlot(util::Background());
  ASSERT_TRUE(first.has_value());
  // Taken before the deadline is set: the wait ends 100 ms after that, whatever the scheduler did
  // in between.
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = util::WithTimeout(util::Background(), std::chrono::milliseconds(100));
  auto second = coord.acquireFirecrackerCheckpointMemorySlot(ctx);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(errord::IsDeadlineExceeded(second.error()));
  // Allows 10 ms less than the timeout, as slack for timer granularity. It shows that the call
  // really waited and did not fail at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  cancel();

  // A waiter gets the slot as soon as it is freed.
  auto waiter = std::async(std::launch::async, [&] {
    return coord.acquireFirecrackerCheckpointMemorySlot(util::Background()).has_value();
  });
  // A timeout here means that the waiter is still blocked after 100 ms. This is an EXPECT, not an
  // ASSERT: leaving now would destroy the std::async future, whose destructor waits for a task
  // that needs the slot freed below.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  (*first)();
  EXPECT_TRUE(waiter.get());
}

// Runs the memory guard against a fake cgroup pool and a fake resource module. The operation
// passed in records what both look like while it runs, since the reservation is gone again once
// the guard returns.
class TransientMemoryTest : public ::testing::Test {
 protected:
  checkpointCoordinator make(bool unified) {
    // The coordinator holds mutexes and can be neither copied nor moved, so it has to be built
    // directly in the return statement. It takes the managers the fixture holds at this moment; a
    // test that swaps module_ must do so before calling make.
    return checkpointCoordinator({cgroups_, module_, [unified] { return unified; }});
  }
  // With the default guest of 128 MiB the handler's allowance makes the normal limit 192 MiB, and
  // the 512 MiB minimum headroom makes the expanded one 704 MiB. The tests below rely on these
  // numbers.
  errord::Error run(checkpointCoordinator& c, bool checkpoint, int64_t guest = 128 * kMiB) {
    return c.withTransientFirecrackerCheckpointMemory(
        util::Background(), "firecracker", "sbox-1", "/sandbox/cg", memory(guest), &handler_,
        checkpoint, [this] {
          // Stays false when the guard refuses, which is how the tests tell a refusal before the
          // operation from a failure after it. Reset it before a second run in the same test.
          ran_ = true;
          live_during_ = cgroups_->memoryLimit("/sandbox/cg");
          reserved_during_ = module_->reservations();
          return errord::Error();
        });
  }
  std::shared_ptr<fakes::FakeCgroupManager> cgroups_ = std::make_shared<fakes::FakeCgroupManager>();
  std::shared_ptr<fakes::FakeResourceModule> module_ = std::make_shared<fakes::FakeResourceModule>();
  CheckpointingHandler handler_;
  bool ran_ = false;
  int64_t live_during_ = 0;
  std::map<std::string, int64_t> reserved_during_;
};

TEST_F(TransientMemoryTest, OtherRuntimesJustRun) {
  // No pool, no module, no cgroup path and no guest limit: none of them may be asked for when the
  // runtime is not Firecracker.
  checkpointCoordinator coord({nullptr, nullptr, [] { return false; }});
  bool ran = false;
  EXPECT_FALSE(coord.withTransientFirecrackerCheckpointMemory(
      util::Background(), "runsc", "sbox-1", "", std::nullopt, &handler_, false, [&] {
        ran = true;
        return errord::Error();
      }));
  EXPECT_TRUE(ran);
}

TEST_F(TransientMemoryTest, UnifiedCheckpointNeedsNothing) {
  // On a unified host writing a checkpoint needs no headroom, so the missing managers and the
  // empty cgroup path do not matter.
  checkpointCoordinator coord({nullptr, nullptr, [] { return true; }});
  bool ran = false;
  EXPECT_FALSE(coord.withTransientFirecrackerCheckpointMemory(
      util::Background(), "firecracker", "sbox-1", "", std::nullopt, &handler_, true, [&] {
        ran = true;
        return errord::Error();
      }));
  EXPECT_TRUE(ran);
  // A restore needs the pool on every host.
  EXPECT_EQ(coord.withTransientFirecrackerCheckpointMemory(util::Background(), "firecracker",
                                                           "sbox-1", "/sandbox/cg", memory(kMiB),
                                                           &handler_, false,
                                                           [] { return errord::Error(); })
                .Message(),
            "Firecracker checkpoint requires a managed cgroup");
  // Has a pool but no resource module. With a cgroup path the missing module is what gets
  // reported; with an empty path the complaint is about the cgroup, so that check comes first.
  checkpointCoordinator no_module({cgroups_, nullptr, [] { return true; }});
  EXPECT_EQ(run(no_module, false).Message(),
            "Firecracker checkpoint requires node memory reservation");
  EXPECT_EQ(no_module
                .withTransientFirecrackerCheckpointMemory(
                    util::Background(), "firecracker", "sbox-1", "", std::nullopt, &handler_,
                    false, [] { return errord::Error(); })
                .Message(),
            "Firecracker checkpoint requires a managed cgroup");
}

TEST_F(TransientMemoryTest, LegacyCheckpointRaisesOnceAndReservesEachTime) {
  auto coord = make(/*unified=*/false);
  // The live limit must start at the normal value, 128 + 64 = 192 MiB, or the guard refuses it as
  // unexpected.
  cgroups_->setMemoryLimit("/sandbox/cg", 192 * kMiB);
  ASSERT_FALSE(run(coord, true));
  EXPECT_TRUE(ran_);
  EXPECT_EQ(live_during_, 704 * kMiB);
  EXPECT_THAT(reserved_during_,
              ElementsAre(std::pair<const std::string, int64_t>("firecracker-checkpoint:sbox-1",
                                                                512 * kMiB)));
  // Empty again after the run, while the cgroup limit on the next line stays at 704 MiB: the
  // reservation is transient, the raised limit is not.
  EXPECT_THAT(module_->reservations(), IsEmpty());
  EXPECT_EQ(cgroups_->memoryLimit("/sandbox/cg"), 704 * kMiB);

  // The second finds the raised limit, reserves again and leaves the limit.
  cgroups_->clearCalls();
  ran_ = false;
  ASSERT_FALSE(run(coord, true));
  EXPECT_TRUE(ran_);
  EXPECT_EQ(reserved_during_.size(), 1u);
  EXPECT_THAT(cgroups_->calls(), ElementsAre("ReadMemoryLimit /sandbox/cg"));

  // 300 MiB is neither the normal nor the expanded limit, so the guard stops before the operation.
  cgroups_->setMemoryLimit("/sandbox/cg", 300 * kMiB);
  ran_ = false;
  EXPECT_EQ(run(coord, true).Message(),
            errord::Sprintf("validate Firecracker checkpoint cgroup memory limit for sandbox "
                            "sbox-1: unexpected live limit %d; expected normal %d or expanded %d",
                            300 * kMiB, 192 * kMiB, 704 * kMiB));
  EXPECT_FALSE(ran_);
}

TEST_F(TransientMemoryTest, RefusalsLeaveTheLimit) {
  cgroups_->setMemoryLimit("/sandbox/cg", 192 * kMiB);
  // Room for 100 MiB is less than the 512 MiB needed. The reservation is tried before the limit is
  // raised, so a refusal leaves the cgroup at 192 MiB.
  module_ = std::make_shared<fakes::FakeResourceModule>(100 * kMiB);
  {
    auto small = make(/*unified=*/true);
    EXPECT_EQ(run(small, false).Message(),
              errord::Sprintf("insufficient node memory for Firecracker checkpoint: need %d bytes "
                              "of transient headroom",
                              512 * kMiB));
    EXPECT_FALSE(ran_);
    EXPECT_EQ(cgroups_->memoryLimit("/sandbox/cg"), 192 * kMiB);
  }

  // A module without that bound lets the reservation succeed, so the next failure is in raising
  // the limit.
  module_ = std::make_shared<fakes::FakeResourceModule>();
  auto coord = make(/*unified=*/true);
  // This fails after the memory has been reserved, so the empty reservations below prove that the
  // error path gives them back.
  cgroups_->failOn("Prepare", errord::Error::New("write memory.max: busy"));
  EXPECT_EQ(run(coord, false).Message(),
            "raise Firecracker checkpoint cgroup memory limit: write memory.max: busy");
  EXPECT_FALSE(ran_);
  EXPECT_THAT(module_->reservations(), IsEmpty());

  // An empty error switches the injected failure off again. The run then fails on the guest limit:
  // 0 does not count as one, and without it the normal limit cannot be worked out.
  cgroups_->failOn("Prepare", {});
  EXPECT_EQ(run(coord, false, /*guest=*/0).Message(),
            "Firecracker checkpoint needs the persisted guest memory limit for sandbox sbox-1");
  cgroups_->failOn("ReadMemoryLimit", errord::Error::New("no such cgroup"));
  EXPECT_EQ(run(coord, false).Message(),
            "read Firecracker checkpoint cgroup memory limit for sandbox sbox-1: no such cgroup");

  // The slot is free again after every refusal.
  auto slot = coord.acquireFirecrackerCheckpointMemorySlot(util::Background());
  ASSERT_TRUE(slot.has_value());
  (*slot)();
}

// Runs whole checkpoints against real directories. The coordinator is told that the host is
// unified, so a Firecracker checkpoint takes the node-wide slot but needs no memory headroom.
class CheckpointSandboxTest : public ::testing::Test {
 protected:
  // The timeout is in whole seconds. Five are plenty for handlers that return at once; tests about
  // deadlines pass 1 to keep the wait short.
  v1::CheckpointRequest request(const std::string& id, const std::string& dir,
                                uint32_t timeout = 5) {
    v1::CheckpointRequest r;
    r.set_id(id);
    r.set_checkpoint_dir(dir);
    r.set_timeout_seconds(timeout);
    r.set_leave_running(true);
    r.set_snapshot_type("full");
    return r;
  }
  testsupport::TempDir tmp_;
  std::shared_ptr<fakes::FakeCgroupManager> cgroups_ = std::make_shared<fakes::FakeCgroupManager>();
  std::shared_ptr<fakes::FakeResourceModule> module_ = std::make_shared<fakes::FakeResourceModule>();
  checkpointCoordinator coord_{{cgroups_, module_, [] { return true; }}};
  CheckpointingHandler handler_;
};

TEST_F(CheckpointSandboxTest, RuntimeWithoutCheckpointIsRefusedFirst) {
  PlainHandler plain;
  // The relative directory would be refused with INVALID_ARGUMENT, so UNIMPLEMENTED shows that the
  // capability check comes before the path check.
  auto err = coord_.checkpointSandbox(util::Background(), request("sbox-1", "relative"), "runc",
                                      &plain, nullptr, nullptr);
  EXPECT_EQ(codeOf(err), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(err.Message(), "runtime \"runc\" does not support checkpoint: not implemented");
}

TEST_F(CheckpointSandboxTest, PassesTheRequestOn) {
  runtime::CheckpointConfig seen;
  handler_.onCheckpoint = [&](const util::Context&, const runtime::CheckpointConfig& c) {
    seen = c;
    touch(c.Directory + "/state");
    return errord::Error();
  };
  // The trailing slash checks that the handler receives the cleaned path. The null collector must
  // not be called for a runtime other than Firecracker, which is also why CgroupPath stays empty.
  ASSERT_FALSE(coord_.checkpointSandbox(util::Background(), request("sbox-1", tmp_.Sub("cp/")),
                                        "runsc", &handler_, nullptr, nullptr));
  EXPECT_EQ(seen.ID, "sbox-1");
  EXPECT_EQ(seen.Directory, tmp_.Sub("cp"));
  EXPECT_EQ(seen.CgroupPath, "");
  EXPECT_TRUE(seen.LeaveRunning);
  EXPECT_EQ(seen.SnapshotType, "full");
  EXPECT_TRUE(std::filesystem::exists(tmp_.Sub("cp/state")));

  // The first checkpoint left its state file, so the directory is no longer empty. This also
  // guards a finished checkpoint against being overwritten by a repeated request.
  auto again = coord_.checkpointSandbox(util::Background(), request("sbox-1", tmp_.Sub("cp")),
                                        "runsc", &handler_, nullptr, nullptr);
  EXPECT_EQ(codeOf(again), grpc::StatusCode::FAILED_PRECONDITION);
}

TEST_F(CheckpointSandboxTest, OneCheckpointPerSandbox) {
  // "entered" tells the test that the handler is running, and "proceed" holds it there until the
  // test is done with the second request.
  std::promise<void> entered, proceed;
  auto proceed_future = proceed.get_future().share();
  handler_.onCheckpoint = [&](const util::Context&, const runtime::CheckpointConfig&) {
    entered.set_value();
    proceed_future.wait();
    return errord::Error();
  };
  auto first = std::async(std::launch::async, [&] {
    return coord_.checkpointSandbox(util::Background(), request("sbox-1", tmp_.Sub("a")), "runsc",
                                    &handler_, nullptr, nullptr);
  });
  // From here on the sandbox is surely marked as being checkpointed. Until proceed is set, use
  // EXPECT and not ASSERT: leaving early would destroy the std::async future, which waits for a
  // handler that nobody releases.
  entered.get_future().wait();
  auto second = coord_.checkpointSandbox(util::Background(), request("sbox-1", tmp_.Sub("b")),
                                         "runsc", &handler_, nullptr, nullptr);
  EXPECT_EQ(codeOf(second), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(second.Message(),
            "checkpoint is already in progress for sandbox sbox-1: failed precondition");
  // The refusal comes before the output directory is prepared, so nothing is created for it.
  EXPECT_FALSE(std::filesystem::exists(tmp_.Sub("b")));
  proceed.set_value();
  EXPECT_FALSE(first.get());

  handler_.onCheckpoint = [](const util::Context&, const runtime::CheckpointConfig&) {
    return errord::Error();
  };
  // The same sandbox can be checkpointed again, so the mark was removed when the first attempt
  // ended.
  EXPECT_FALSE(coord_.checkpointSandbox(util::Background(), request("sbox-1", tmp_.Sub("b")),
                                        "runsc", &handler_, nullptr, nullptr));
}

// Two sandboxes checkpointed into one directory at once would write over each other's files (or
// the loser's clean-up would remove the winner's): while one checkpoint uses a directory, by its
// cleaned path, another into it is refused, and so is a restore from it.
TEST_F(CheckpointSandboxTest, OneCheckpointPerDirectory) {
  runtime::Spec spec;
  spec.linux.emplace().resources.emplace().memory.emplace().limit = 128 * kMiB;
  // Stands for the pooled resources of a sandbox. Its "cgroup" entry is what reaches the handler
  // as CgroupPath for Firecracker.
  auto collect = [] {
    return errord::Result<std::map<std::string, std::string>>(
        std::map<std::string, std::string>{{"cgroup", "/sandbox/cg"}});
  };
  auto writes = [](const runtime::CheckpointConfig& c) {
    std::ofstream(c.Directory + "/checkpoint.img") << c.ID;
  };
  // Runs with both runtimes because the Firecracker slot could hide a missing directory check: the
  // second request would then wait for the slot and end with DEADLINE_EXCEEDED, not
  // FAILED_PRECONDITION.
  for (const std::string runtimeName : {"runsc", "firecracker"}) {
    SCOPED_TRACE(runtimeName);
    const std::string dir = tmp_.Sub(runtimeName);
    std::promise<void> entered, proceed;
    auto proceed_future = proceed.get_future().share();
    handler_.onCheckpoint = [&](const util::Context&, const runtime::CheckpointConfig& c) {
      entered.set_value();
      proceed_future.wait();
      // Writes after being released. The directory is thus still empty when the second request
      // arrives, and the emptiness check alone would let that one in.
      writes(c);
      return errord::Error();
    };
    auto first = std::async(std::launch::async, [&] {
      return coord_.checkpointSandbox(util::Background(), request("sbox-1", dir), runtimeName,
                                      &handler_, &spec, collect);
    });
    entered.get_future().wait();

    CheckpointingHandler other;
    other.onCheckpoint = [&](const util::Context&, const runtime::CheckpointConfig& c) {
      writes(c);
      return errord::Error();
    };
    // Another sandbox and another spelling of the path. "//./" is cleaned away, so the comparison
    // has to use cleaned paths to find the clash.
    auto second = coord_.checkpointSandbox(util::Background(), request("sbox-2", dir + "//./", 1),
                                           runtimeName, &other, &spec, collect);
    EXPECT_EQ(codeOf(second), grpc::StatusCode::FAILED_PRECONDITION) << second.Message();
    EXPECT_EQ(second.Message(), "checkpoint directory " + dir +
                                    " is in use by a checkpoint in progress: failed precondition");
    EXPECT_EQ(other.checkpoints.load(), 0);
    proceed.set_value();
    EXPECT_FALSE(first.get());
    std::ifstream written(dir + "/checkpoint.img");
    // The content is the id of the writer, so "sbox-1" and a single entry prove that the second
    // request neither replaced the file nor added one, and that its refusal did not clean the
    // directory.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "sbox-1");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  }
}

TEST_F(CheckpointSandboxTest, DeadlineDecidesAndResidueGoes) {
  // The handler outlives the 1 s timeout, writes something and fails with its own error.
  handler_.onCheckpoint = [](const util::Context& ctx, const runtime::CheckpointConfig& c) {
    touch(c.Directory + "/partial");
    (void)util::WithoutCancel(ctx).Sleep(std::chrono::milliseconds(1200));
    return errord::Error::New("snapshot write failed");
  };
  auto created = coord_.checkpointSandbox(util::Background(), request("sbox-1", tmp_.Sub("new"), 1),
                                          "runsc", &handler_, nullptr, nullptr);
  // The handler's own "snapshot write failed" gives way to the deadline, since the time had run
  // out when the handler failed.
  EXPECT_EQ(codeOf(created), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(created.Message(),
            "checkpoint sandbox sbox-1 failed; source sandbox state is not guaranteed: context "
            "deadline exceeded");
  EXPECT_FALSE(std::filesystem::exists(tmp_.Sub("new")));

  // The same failure with a directory that existed before: the partial file goes, the directory
  // stays.
  std::filesystem::create_directory(tmp_.Sub("old"));
  auto existing = coord_.checkpointSandbox(
      util::Background(), request("sbox-1", tmp_.Sub("old"), 1), "runsc", &handler_, nullptr,
      nullptr);
  EXPECT_EQ(codeOf(existing), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_TRUE(std::filesystem::is_directory(tmp_.Sub("old")));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.Sub("old")));

  // A late success is a success.
  handler_.onCheckpoint = [](const util::Context& ctx, const runtime::CheckpointConfig& c) {
    touch(c.Directory + "/state");
    (void)util::WithoutCancel(ctx).Sleep(std::chrono::milliseconds(1200));
    return errord::Error();
  };
  // The deadline overrides an error but not a success: the checkpoint is complete, so its files
  // are kept although it took longer than the 1 s allowed.
  EXPECT_FALSE(coord_.checkpointSandbox(util::Background(), request("sbox-1", tmp_.Sub("old"), 1),
                                        "runsc", &handler_, nullptr, nullptr));
  EXPECT_TRUE(std::filesystem::exists(tmp_.Sub("old/state")));
}

TEST_F(CheckpointSandboxTest, HandlerErrorKeepsItsCode) {
  handler_.onCheckpoint = [](const util::Context&, const runtime::CheckpointConfig&) {
    // The class is wrapped under a text with %w, and the conversion has to find it there. The
    // handler fails at once, well within the timeout, so its own code is kept.
    return errord::Errorf("snapshot type %q: %w", "bogus", errord::Error(errord::ErrInvalidArgument));
  };
  auto err = coord_.checkpointSandbox(util::Background(), request("sbox-1", tmp_.Sub("x")),
                                      "runsc", &handler_, nullptr, nullptr);
  EXPECT_EQ(codeOf(err), grpc::StatusCode::INVALID_ARGUMENT);
  // The directory was created for this attempt, so it goes with the failure.
  EXPECT_FALSE(std::filesystem::exists(tmp_.Sub("x")));
}

TEST_F(CheckpointSandboxTest, FirecrackerCheckpointsTakeTurns) {
  runtime::Spec spec;
  spec.linux.emplace().resources.emplace().memory.emplace().limit = 128 * kMiB;
  auto collect = [] {
    return errord::Result<std::map<std::string, std::string>>(
        std::map<std::string, std::string>{{"cgroup", "/sandbox/cg"}});
  };
  std::promise<void> entered, proceed;
  auto proceed_future = proceed.get_future().share();
  std::string seen_cgroup;
  handler_.onCheckpoint = [&](const util::Context&, const runtime::CheckpointConfig& c) {
    // Written before "entered" is set and read after first.get(), so the plain string needs no
    // lock.
    seen_cgroup = c.CgroupPath;
    entered.set_value();
    proceed_future.wait();
    return errord::Error();
  };
  auto first = std::async(std::launch::async, [&] {
    return coord_.checkpointSandbox(util::Background(), request("sbox-1", tmp_.Sub("a")),
                                    "firecracker", &handler_, &spec, collect);
  });
  entered.get_future().wait();
  CheckpointingHandler other;
  // Another sandbox and another directory, so neither of those rules applies. What it waits for is
  // the slot, and its 1 s timeout covers that wait as well.
  auto second = coord_.checkpointSandbox(util::Background(), request("sbox-2", tmp_.Sub("b"), 1),
                                         "firecracker", &other, &spec, collect);
  EXPECT_EQ(codeOf(second), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The deadline passed while waiting, so the handler was not called, and no output directory is
  // left behind.
  EXPECT_EQ(other.checkpoints.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(tmp_.Sub("b")));
  proceed.set_value();
  EXPECT_FALSE(first.get());
  EXPECT_EQ(seen_cgroup, "/sandbox/cg");

  // The collection failing cleans the directory and keeps the registry's code.
  auto missing = coord_.checkpointSandbox(
      util::Background(), request("sbox-3", tmp_.Sub("c")), "firecracker", &other, &spec, [] {
        return errord::Result<std::map<std::string, std::string>>(errord::Unexpected(
            errord::Errorf("sandbox sbox-3: %w", errord::Error(errord::ErrNotFound))));
      });
  EXPECT_EQ(codeOf(missing), grpc::StatusCode::NOT_FOUND);
  EXPECT_FALSE(std::filesystem::exists(tmp_.Sub("c")));
}

}  // namespace
}  // namespace corvalod::server

namespace corvalod::server {
namespace {

// Builds what the registry would return. The id inside the metadata is "sbox-1" whatever key the
// record is stored under, while the expected messages name the requested id. With metadata false
// the pointer stays null.
sandbox::Sandbox record(const std::string& runtime, sandbox::Status status, bool metadata = true) {
  sandbox::Sandbox s;
  if (metadata) {
    auto md = std::make_shared<v1::SandboxMetadata>();
    md->set_id("sbox-1");
    md->set_runtime_handler(runtime);
    s.Metadata = md;
  }
  s.Status = std::make_shared<sandbox::statusStorage>("", std::move(status));
  return s;
}

// Running means a start time and no finish time; the tests below change one of the two to get
// other states.
sandbox::Status running() {
  sandbox::Status st;
  st.StartedAt = "2026-12-15T08:00:00Z";
  return st;
}

// Each row fails at a later step than, or in another way from, the one before: lookup, metadata,
// status, handler, capability. No row may create its directory or reach the handler.
TEST(CheckpointRPCTest, RefusalsInOrder) {
  testsupport::TempDir tmp;
  checkpointCoordinator coord({nullptr, nullptr, [] { return true; }});
  auto handler = std::make_shared<CheckpointingHandler>();
  auto plain = std::make_shared<PlainHandler>();
  std::map<std::string, sandbox::Sandbox> registry;
  auto lookup = [&](const std::string& id) -> errord::Result<sandbox::Sandbox> {
    auto it = registry.find(id);
    if (it == registry.end()) return errord::Unexpected(errord::Error(errord::ErrNotFound));
    return it->second;
  };
  // Null stands for a runtime that is not loaded, which gives the bare "not implemented". "runc"
  // is loaded but cannot checkpoint, and its message names the runtime.
  auto handlers = [&](const std::string& name) -> std::shared_ptr<runtime::Handler> {
    if (name == "runsc") return handler;
    if (name == "runc") return plain;
    return nullptr;
  };
  sandbox::Status exited = running();
  exited.FinishedAt = "2026-12-15T08:01:00Z";
  sandbox::Status unknown = running();
  // A start time of "0" has to count as not running, although the field is not empty.
  unknown.StartedAt = "0";
  registry["sbox-nometa"] = record("runsc", running(), /*metadata=*/false);
  registry["sbox-noruntime"] = record("", running());
  registry["sbox-exited"] = record("runsc", exited);
  registry["sbox-unknown"] = record("runsc", unknown);
  registry["sbox-kata"] = record("kata", running());
  registry["sbox-runc"] = record("runc", running());
  registry["sbox-ok"] = record("runsc", running());

  struct Case {
    std::string id;
    grpc::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"sbox-missing", grpc::StatusCode::NOT_FOUND, "not found"},
      {"sbox-nometa", grpc::StatusCode::FAILED_PRECONDITION,
       "sandbox sbox-nometa has no runtime metadata: failed precondition"},
      {"sbox-noruntime", grpc::StatusCode::FAILED_PRECONDITION,
       "sandbox sbox-noruntime has no runtime metadata: failed precondition"},
      {"sbox-exited", grpc::StatusCode::FAILED_PRECONDITION,
       "sandbox sbox-exited is not running: failed precondition"},
      {"sbox-unknown", grpc::StatusCode::FAILED_PRECONDITION,
       "sandbox sbox-unknown is not running: failed precondition"},
      {"sbox-kata", grpc::StatusCode::UNIMPLEMENTED, "not implemented"},
      {"sbox-runc", grpc::StatusCode::UNIMPLEMENTED,
       "runtime \"runc\" does not support checkpoint: not implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    v1::CheckpointRequest req;
    req.set_id(c.id);
    req.set_checkpoint_dir(tmp.Sub(c.id));
    req.set_timeout_seconds(5);
    // The null resource lookup is fine because it would be needed for Firecracker alone.
    auto got = coord.Checkpoint(util::Background(), &req, lookup, handlers, nullptr);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(codeOf(got.error()), c.code);
    EXPECT_EQ(got.error().Message(), c.message);
    EXPECT_FALSE(std::filesystem::exists(tmp.Sub(c.id)));
  }
  EXPECT_EQ(handler->checkpoints.load(), 0);

  v1::CheckpointRequest ok;
  ok.set_id("sbox-ok");
  ok.set_checkpoint_dir(tmp.Sub("out"));
  ok.set_timeout_seconds(5);
  // The counterpart of the table: the same coordinator and lookups accept a good request, and the
  // handler runs once.
  EXPECT_TRUE(coord.Checkpoint(util::Background(), &ok, lookup, handlers, nullptr).has_value());
  EXPECT_EQ(handler->checkpoints.load(), 1);
  // A null request gives an error and must not be read for its id or handed on to the lookup.
  EXPECT_EQ(coord.Checkpoint(util::Background(), nullptr, lookup, handlers, nullptr)
                .error()
                .Message(),
            "checkpoint request is nil: invalid argument");
}

}  // namespace
}  // namespace corvalod::server
