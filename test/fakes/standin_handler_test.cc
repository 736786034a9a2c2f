/*
 * Exercises the handler on real short-lived shell and sleep processes, without TAP mode or a state
 * directory. One test follows a command from Start through its exit to Delete, one deletes a
 * sandbox while another thread waits for it, and one drives the injected errors and the delete
 * delay. Each test builds its own handler, so recorded calls do not carry over.
 */
#include "test/fakes/standin_handler.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/runtime/bundle_loader.h"
#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::fakes {
namespace {

using namespace std::chrono_literals;

using testsupport::ReadText;

// Both streams go to `out`, and an empty `out` discards them. GREETING lets a command show that it
// received the configured environment.
runtime::StartConfig Config(const std::string& id, std::vector<std::string> command,
                            const std::string& out) {
  runtime::StartConfig c;
  c.ID = id;
  c.Command = std::move(command);
  c.Stdout = out;
  c.Stderr = out;
  v1::KeyValue kv;
  kv.set_key("GREETING");
  kv.set_value("hi");
  c.Envs.push_back(kv);
  c.CgroupPath = "/sandbox/a";
  c.Annotations["x/resource-cgroup"] = "/sandbox/a";
  return c;
}

TEST(StandinHandlerTest, RunsTheCommandAsARealChildAndReportsItsExit) {
  testsupport::TempDir dir;
  auto loader = std::make_shared<runtime::BundleLoader>(runtime::DefaultBaseSpec(), dir.Sub("containers"));
  StandinHandler handler(loader);
  auto ctx = util::Background();
  auto err = handler.Start(ctx, Config("sbox-a", {"/bin/sh", "-c", "echo $GREETING; exit 3"},
                                        dir.Sub("out.log")));
  ASSERT_FALSE(err) << err.Message();
  auto exit = handler.Wait(ctx, "sbox-a");
  ASSERT_TRUE(exit.has_value()) << exit.error().Message();
  EXPECT_EQ(exit->ExitCode, 3);
  // Read after Wait, when the shell has exited and its output is complete.
  EXPECT_EQ(ReadText(dir.Sub("out.log")), "hi\n");
  // The bundle is written as a real runtime writes it.
  auto spec = runtime::LoadSpec(dir.Sub("containers/sbox-a/config.json"));
  ASSERT_TRUE(spec.has_value()) << spec.error().Message();
  EXPECT_EQ(spec->annotations["x/resource-cgroup"], "/sandbox/a");

  auto states = handler.List(ctx);
  ASSERT_TRUE(states.has_value());
  ASSERT_EQ(states->size(), 1u);
  EXPECT_EQ((*states)[0].Status, "stopped");

  EXPECT_FALSE(handler.Delete(ctx, "sbox-a"));
  auto again = handler.Delete(ctx, "sbox-a");
  EXPECT_TRUE(errord::IsNotFound(again)) << again.Message();
  // With the id gone from the map, Wait fails at once instead of blocking.
  EXPECT_TRUE(errord::IsNotFound(handler.Wait(ctx, "sbox-a").error()));
}

TEST(StandinHandlerTest, DeleteKillsARunningChildAndWakesItsWaiter) {
  StandinHandler handler;
  auto ctx = util::Background();
  ASSERT_FALSE(handler.Start(ctx, Config("sbox-b", {"/bin/sleep", "60"}, "")));
  auto pid = handler.PidOf("sbox-b");
  ASSERT_GT(pid, 0);
  auto states = handler.List(ctx);
  ASSERT_EQ(states->size(), 1u);
  EXPECT_EQ((*states)[0].Status, "running");

  std::optional<errord::Result<runtime::Exit>> waited;
  // Start and Wait are the two recorded calls here; PidOf and List add none. Wait keeps the lock
  // from recording itself until it sleeps, so once two calls are visible it already holds the
  // child and Delete cannot overtake it.
  std::jthread waiter([&] { waited = handler.Wait(ctx, "sbox-b"); });
  while (handler.calls().size() < 2) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(handler.Delete(ctx, "sbox-b"));
  // The join makes `waited` safe to read from this thread.
  waiter.join();
  ASSERT_TRUE(waited->has_value());
  EXPECT_EQ((*waited)->ExitCode, 128 + SIGKILL);
  // Signal 0 only probes for the pid. Delete has joined the reaper, so not even a zombie remains
  // to answer.
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
}

TEST(StandinHandlerTest, KnobsFailAndSlowDownTheCalls) {
  StandinHandler handler;
  auto ctx = util::Background();
  handler.SetStartError(errord::Error::New("no start"));
  EXPECT_EQ(handler.Start(ctx, Config("sbox-c", {"/bin/true"}, "")).Message(), "no start");
  handler.SetStartError({});
  // The failed Start stored nothing, so the same id can be used again.
  ASSERT_FALSE(handler.Start(ctx, Config("sbox-c", {"/bin/sleep", "60"}, "")));

  handler.SetDeleteDelay(10s);
  // The context ends after 50 ms, long before the 10 s delay, so Delete returns before it touches
  // the child.
  auto [short_ctx, cancel] = util::WithTimeout(ctx, 50ms);
  EXPECT_TRUE(errord::Is(handler.Delete(short_ctx, "sbox-c"), errord::ErrDeadlineExceeded));
  EXPECT_TRUE(handler.Has("sbox-c"));
  handler.SetDeleteDelay(0s);
  handler.SetDeleteError(errord::Error::New("stuck"));
  EXPECT_EQ(handler.Delete(ctx, "sbox-c").Message(), "stuck");
  // The timed-out Delete and the stuck one both count, as each is recorded before it fails.
  EXPECT_EQ(handler.DeleteCalls("sbox-c"), 2);
  EXPECT_EQ(handler.calls(), (std::vector<std::string>{"Start sbox-c", "Start sbox-c",
                                                       "Delete sbox-c", "Delete sbox-c"}));
  // The destructor kills what is left.
}

}  // namespace
}  // namespace corvalod::fakes
