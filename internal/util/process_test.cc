/*
 * Runs real programs such as sh, cat, sleep and ls through the process API and compares exit
 * status, error text, captured bytes and descriptor lists with exact expectations. The Run cases
 * get a finished result from one call. The Start cases hold a handle and drive the child step by
 * step, because the outcome of Wait, Signal and Release depends on what was called before. The
 * pidfd case forks by hand and controls the child's end through a pipe. Liveness is checked by
 * pid, so cases that leave a process running must kill it, and reap it where it is the test's own
 * child.
 */
#include "internal/util/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::util {
namespace {

using namespace std::chrono_literals;

// The script is a single argument, so variables, redirections and `&` in it are interpreted by the
// child sh and not by Run.
Command Sh(const std::string& script) { return Command{.args = {"sh", "-c", script}}; }

// Signal 0 delivers nothing and only checks that the pid exists. A zombie still counts as
// existing, so false for a child means it was reaped as well as ended.
bool Alive(pid_t pid) { return kill(pid, 0) == 0; }

using testsupport::ReadText;

TEST(Run, ExitStatusesAndSignals) {
  struct Case {
    std::string script;
    std::string want_err;  // empty: success
    int exit_code;
    int signal;
  };
  // `$$` is the shell's own pid, so the shell itself dies of the signal. That gives exit_code -1
  // plus the signal number, not an ordinary exit code.
  const Case cases[] = {
      {"exit 0", "", 0, 0},
      {"exit 3", "exit status 3", 3, 0},
      {"kill -TERM $$", "signal: terminated", -1, SIGTERM},
      {"kill -KILL $$", "signal: killed", -1, SIGKILL},
  };
  for (const auto& c : cases) {
    auto res = util::Run(Background(), Sh(c.script));
    EXPECT_TRUE(res.started);
    EXPECT_EQ(res.err.Message(), c.want_err) << c.script;
    EXPECT_EQ(res.status.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(res.status.signal, c.signal) << c.script;
  }
}

TEST(Run, SeparateAndCombinedCapture) {
  auto sep = util::Run(Background(), Sh("echo out; echo err >&2; echo out2"));
  ASSERT_FALSE(sep.err) << sep.err.Message();
  EXPECT_EQ(sep.stdout_data, "out\nout2\n");
  EXPECT_EQ(sep.stderr_data, "err\n");

  Command combined = Sh("echo out; echo err >&2; echo out2");
  // Both streams now share one destination, so the sequential echoes keep their order: out, err,
  // out2. Two separate captures could not show how the lines were interleaved.
  combined.stderr_to = Output::SameAsStdout();
  auto comb = util::Run(Background(), combined);
  ASSERT_FALSE(comb.err);
  EXPECT_EQ(comb.stdout_data, "out\nerr\nout2\n");
  EXPECT_EQ(comb.stderr_data, "");
}

TEST(Run, LargeInputAndOutputDoNotDeadlock) {
  std::string input;
  // This makes about 2.3 MB, far more than a pipe buffers by default. cat stops reading once its
  // output pipe is full, so writing all the input before reading any output would leave both sides
  // blocked.
  for (int i = 0; i < 200000; ++i) input += "line " + std::to_string(i) + "\n";
  Command cat{.args = {"cat"}, .stdin_data = input};
  auto res = util::Run(Background(), cat);
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(res.stdout_data, input);

  // A child that never reads its input must neither block the call nor raise SIGPIPE here.
  Command ignore{.args = {"true"}, .stdin_data = input};
  // `true` exits 0 with nearly all of the input unwritten, and the broken pipe on the writing side
  // must not turn that success into an error.
  auto ignored = util::Run(Background(), ignore);
  EXPECT_FALSE(ignored.err) << ignored.err.Message();
}

TEST(Run, EnvironmentAndWorkingDirectory) {
  testsupport::TempDir dir;
  // The given environment replaces the daemon's entirely: HOME is unset and expands to nothing
  // after the colon. The quotes in the script keep the spaces of FOO together.
  Command cmd{.args = {"sh", "-c", "echo \"$FOO:$HOME\"; pwd"}, .env = {{"FOO=b a r"}},
              .dir = dir.path()};
  auto res = util::Run(Background(), cmd);
  ASSERT_FALSE(res.err) << res.err.Message();
  // PWD is not in the child's environment either, so the shell works out its directory itself. The
  // comparison therefore needs dir.path() to be free of symlinks.
  EXPECT_EQ(res.stdout_data, "b a r:\n" + dir.path() + "\n");

  // Arguments reach the program as they are: no shell reads them.
  Command literal{.args = {"echo", "$(id)", "a;b", "*"}};
  auto lit = util::Run(Background(), literal);
  EXPECT_EQ(lit.stdout_data, "$(id) a;b *\n");
}

TEST(Run, OutputToFilesAndFds) {
  testsupport::TempDir dir;
  const std::string log = dir.Sub("log");
  Command first = Sh("echo one; echo e1 >&2");
  first.stdout_to = Output::File(log);
  // Sharing the destination also shares the file offset, so e1 lands after one. A second,
  // independent open without append would start at offset 0 and overwrite it.
  first.stderr_to = Output::SameAsStdout();
  ASSERT_FALSE(util::Run(Background(), first).err);
  Command second = Sh("echo two");
  // Append keeps the two lines of the first run; a truncating open would leave only two.
  second.stdout_to = Output::File(log, /*append=*/true);
  second.stderr_to = Output::Null();
  ASSERT_FALSE(util::Run(Background(), second).err);
  EXPECT_EQ(ReadText(log), "one\ne1\ntwo\n");

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Command to_fd = Sh("echo via-fd >&2");
  to_fd.stderr_to = Output::Fd(p[1]);
  ASSERT_FALSE(util::Run(Background(), to_fd).err);
  close(p[1]);
  char buf[64] = {};
  // Run has returned, so the child's 7 bytes ("via-fd" and a newline) are already in the pipe and
  // one read gets them all. Reading at most 63 bytes into the zeroed buffer keeps the terminator
  // that the string comparison needs.
  ASSERT_EQ(read(p[0], buf, sizeof(buf) - 1), 7);
  close(p[0]);
  EXPECT_STREQ(buf, "via-fd\n");
}

TEST(Run, ContextEndKillsTheChild) {
  auto [ctx, cancel] = WithTimeout(Background(), 100ms);
  auto begin = Clock::now();
  auto res = util::Run(ctx, Command{.args = {"sleep", "30"}});
  // The sleep would last 30 s and the context ends after 100 ms; the 10 s bound proves the kill
  // while leaving room for a slow machine.
  EXPECT_LT(Clock::now() - begin, 10s);
  EXPECT_TRUE(res.started);
  EXPECT_EQ(res.err.Message(), "signal: killed");
  // The message names only the signal, but the error also wraps the context's, so callers can tell
  // a timeout from a kill that came from elsewhere.
  EXPECT_TRUE(errord::IsDeadlineExceeded(res.err));
  EXPECT_EQ(res.status.signal, SIGKILL);

  auto [done, cancel_done] = WithCancel(Background());
  // The context has ended before Run is called, so no child may be started and the error is the
  // cancellation itself.
  cancel_done();
  auto never = util::Run(done, Command{.args = {"true"}});
  EXPECT_FALSE(never.started);
  EXPECT_TRUE(errord::IsCanceled(never.err));
}

TEST(Run, GrandchildHoldingThePipeDoesNotOutliveTheContext) {
  // The background sleep inherits stdout and outlives the killed shell. The context ends only
  // once the shell has started it (its pid is in the marker), so a slow machine cannot end the
  // shell before there is a grandchild to hold the pipe.
  testsupport::TempDir dir;
  const std::string marker = dir.Sub("grandchild");
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([&, cancel = cancel](std::stop_token stop) {
    // The stop request covers a shell that fails before writing the marker: Run then returns by
    // itself, and without this condition the join below would wait forever.
    while (!stop.stop_requested() && ReadText(marker).find('\n') == std::string::npos) {
      std::this_thread::sleep_for(5ms);
    }
    cancel();
  });
  // The pid is written to a temporary name and then renamed, so the polling thread never reads a
  // half-written marker. The final `wait` keeps the shell alive until the context kills it.
  auto res = util::Run(ctx, Sh("sleep 20 & echo $! >" + marker + ".tmp && mv " + marker +
                               ".tmp " + marker + "; wait"));
  canceller.request_stop();
  canceller.join();
  EXPECT_EQ(res.err.Message(), "signal: killed");
  pid_t grandchild = static_cast<pid_t>(std::atoi(ReadText(marker).c_str()));
  // An empty marker would parse as 0, and kill with pid 0 signals the test's own process group, so
  // the test must stop here in that case.
  ASSERT_GT(grandchild, 0);
  // Run returned while the grandchild still holds the pipe's write end.
  EXPECT_TRUE(Alive(grandchild));
  kill(grandchild, SIGKILL);
}

TEST(Run, ProgramMissingIsTellableFromProgramFailing) {
  auto missing = util::Run(Background(), Command{.args = {"runcx-no-such-program"}});
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.err.Message(),
            R"(exec: "runcx-no-such-program": executable file not found in $PATH)");
  EXPECT_TRUE(errord::Is(missing.err, ErrExecutableNotFound));
  EXPECT_TRUE(errord::IsErrno(missing.err, ENOENT));

  // The slash bypasses the $PATH search, so this failure comes from the exec itself and has the
  // other error text, with the same errno.
  auto by_path = util::Run(Background(), Command{.args = {"/x/y"}});
  EXPECT_FALSE(by_path.started);
  EXPECT_EQ(by_path.err.Message(), "fork/exec /x/y: no such file or directory");
  EXPECT_TRUE(errord::IsErrno(by_path.err, ENOENT));

  testsupport::TempDir dir;
  const std::string plain = dir.Sub("not-executable");
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is executed.
  std::ofstream(plain) << "#!/bin/sh\n";
  // With no execute bit set for anyone, exec is refused even for root, so the result does not
  // depend on which user runs the tests.
  chmod(plain.c_str(), 0644);
  auto denied = util::Run(Background(), Command{.args = {plain}});
  EXPECT_FALSE(denied.started);
  EXPECT_EQ(denied.err.Message(), "fork/exec " + plain + ": permission denied");
  EXPECT_TRUE(errord::IsErrno(denied.err, EACCES));

  auto no_args = util::Run(Background(), Command{});
  EXPECT_TRUE(errord::IsInvalidArgument(no_args.err));
}

// The start into a cgroup (clone3) on a descriptor that is no cgroup directory: the kernel's
// refusal comes back as a start failure. (The start that succeeds needs a cgroup of its own and is
// tested with the daemon cgroup.)
TEST(Run, StartIntoACgroupThatIsNoneFails) {
  testsupport::TempDir dir;
  UniqueFd fd(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  auto res = util::Run(Background(), Command{.args = {"true"}, .cgroup_fd = fd.Get()});
  EXPECT_FALSE(res.started);
  EXPECT_TRUE(res.err.Message().starts_with("fork/exec ")) << res.err.Message();
  EXPECT_NE(res.err.Errno(), 0);
}

TEST(Run, ChildInheritsOnlyItsThreeStreams) {
  int leak[2];
  // Both ends would survive an exec, so if they were not closed in the child, the listing would
  // show further numbers after 3.
  ASSERT_EQ(pipe(leak), 0);  // without close-on-exec
  auto res = util::Run(Background(), Command{.args = {"ls", "/proc/self/fd"}});
  close(leak[0]);
  close(leak[1]);
  ASSERT_FALSE(res.err) << res.err.Message();
  // 0, 1, 2 and the directory ls reads.
  EXPECT_EQ(res.stdout_data, "0\n1\n2\n3\n");
}

// The extra descriptors arrive as 3, 4, ... whatever numbers they had here (even ones that are
// among the targets), and nothing else does.
TEST(Run, ExtraDescriptorsArriveInOrderAfterTheStreams) {
  auto first = MakePipe();
  auto second = MakePipe();
  ASSERT_TRUE(first && second);
  // Swapped on purpose: the second goes to 3 and the first to 4.
  auto res = util::Run(Background(),
                       Command{.args = {"sh", "-c", "echo to-3 >&3; echo to-4 >&4; ls /proc/self/fd"},
                               .extra_fds = {second->write.Get(), first->write.Get()}});
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(res.stdout_data, "0\n1\n2\n3\n4\n5\n");  // and the directory ls reads
  // The caller's write ends stay open across Run. Closing them before reading means a child that
  // wrote nothing produces end of file, and so a failed comparison, where the read would otherwise
  // block.
  second->write.Reset();
  first->write.Reset();
  char buf[16];
  ssize_t n = read(second->read.Get(), buf, sizeof(buf));
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "to-3\n");
  n = read(first->read.Get(), buf, sizeof(buf));
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "to-4\n");
}

TEST(LookPath, SearchesAbsoluteEntriesOfPath) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.has_value());
  // Relative $PATH entries are skipped, so a name found by the search always yields an absolute
  // path.
  EXPECT_EQ(sh->front(), '/');
  EXPECT_EQ(LookPath("./local").value_or(""), "./local");
}

TEST(Start, WaitSignalAndReap) {
  // Both outputs are set because the default is capture, which Start rejects.
  auto p = Start(Background(), Command{.args = {"sleep", "30"}, .stdout_to = Output::Null(),
                                       .stderr_to = Output::Null()});
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  Process& proc = **p;
  EXPECT_TRUE(Alive(proc.Pid()));

  auto [ctx, cancel] = WithTimeout(Background(), 50ms);
  auto early = proc.Wait(ctx);
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(errord::IsDeadlineExceeded(early.error()));
  EXPECT_TRUE(Alive(proc.Pid())) << "giving up the wait must leave the child running";

  ASSERT_FALSE(proc.Signal(SIGTERM));
  auto st = proc.Wait(Background());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_EQ(st->Err().Message(), "signal: terminated");
  // A child can be reaped only once, so this second Wait must answer from the stored status.
  EXPECT_EQ(proc.Wait(Background())->signal, SIGTERM);
  EXPECT_EQ(proc.Signal(SIGTERM).Message(), "os: process already finished");
}

TEST(Start, ContextEndAndHandleDestructionKill) {
  auto [ctx, cancel] = WithCancel(Background());
  Command sleep{.args = {"sleep", "30"}, .stdout_to = Output::Null(), .stderr_to = Output::Null()};
  auto p = Start(ctx, sleep);
  ASSERT_TRUE(p.has_value());
  cancel();
  // Waiting on a context that has not ended makes Wait reap the child and report how it died; with
  // the cancelled one it could return the context's error instead.
  auto st = (*p)->Wait(Background());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGKILL);

  pid_t pid;
  {
    // The inner scope destroys the handle without a Wait, so its destructor has to both kill and
    // reap the child before the pid is checked.
    auto q = Start(Background(), sleep);
    ASSERT_TRUE(q.has_value());
    pid = (*q)->Pid();
  }
  EXPECT_FALSE(Alive(pid)) << "the dropped handle left its child running or unreaped";

  auto capture = Start(Background(), Command{.args = {"true"}});
  ASSERT_FALSE(capture.has_value());
  EXPECT_TRUE(errord::IsInvalidArgument(capture.error()));
}

TEST(Start, ProcessGroupStdinFdAndRelease) {
  // The child reports its own pid and process group, reading what to print from the given fd.
  auto in = MakePipe();
  ASSERT_TRUE(in.has_value());
  ASSERT_EQ(write(in->write.Get(), "hello\n", 6), 6);
  // The 6 bytes fit in the pipe, so they can be written before a reader exists. Closing the write
  // end here leaves the child with one line followed by end of file.
  in->write.Reset();
  testsupport::TempDir dir;
  const std::string out = dir.Sub("out");
  // Field 5 of the stat file is the process group. `$$` remains the shell's pid even inside the
  // command substitution, so a group of its own shows as the same number printed twice.
  Command cmd = Sh("read line; echo \"$line $$ $(cut -d' ' -f5 /proc/$$/stat)\"");
  cmd.stdin_fd = in->read.Get();
  cmd.new_process_group = true;
  cmd.stdout_to = Output::File(out);
  cmd.stderr_to = Output::Null();
  auto p = Start(Background(), cmd);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  ASSERT_TRUE((*p)->Wait(Background()).has_value());
  const std::string pid = std::to_string((*p)->Pid());
  EXPECT_EQ(ReadText(out), "hello " + pid + " " + pid + "\n");
  EXPECT_EQ(fcntl(in->read.Get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "the caller's fd stays its own";

  Command both = Sh("true");
  both.stdin_fd = in->read.Get();
  both.stdin_data = "x";
  EXPECT_TRUE(errord::IsInvalidArgument(util::Run(Background(), both).err));

  // A released child outlives its handle and its Context; the caller reaps it.
  auto [ctx, cancel] = WithCancel(Background());
  auto q = Start(ctx, Command{.args = {"sleep", "30"}, .stdout_to = Output::Null(),
                              .stderr_to = Output::Null()});
  ASSERT_TRUE(q.has_value());
  Process::Released child = (*q)->Release();
  EXPECT_EQ(child.pid, (*q)->Pid());
  ASSERT_TRUE(child.pidfd.Valid());
  EXPECT_EQ((*q)->Signal(SIGTERM).Message(), "os: process released");
  EXPECT_FALSE((*q)->Wait(Background()).has_value());
  // Dropping the handle and then cancelling the start context are the two events that normally
  // kill a child; after Release neither may do so.
  q->reset();
  cancel();
  EXPECT_TRUE(Alive(child.pid));
  // The child has not been reaped yet, so its pid cannot have been reused and signalling by number
  // hits the right process.
  ASSERT_EQ(kill(child.pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
  EXPECT_TRUE(WIFSIGNALED(status));
}


// A pid watched through its pidfd: a process still blocked is not reported ended by a zero timeout
// or an ended Context; it is once it exits, and a reaped pid has no pidfd.
TEST(Pidfd, WaitsForAProcessByItsPid) {
  int pipefd[2];
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child closes its own copy of the write end, as otherwise its read would never see end of
  // file. It then blocks until the parent closes the other copy, and `_exit` leaves without
  // running the test program's exit handlers.
  if (pid == 0) {
    ::close(pipefd[1]);
    char c;
    (void)!::read(pipefd[0], &c, 1);
    ::_exit(0);
  }
  ::close(pipefd[0]);
  auto fd = OpenPidfd(pid);
  ASSERT_TRUE(fd) << fd.error().Message();
  EXPECT_FALSE(WaitPidfd(fd->Get(), Background(), std::chrono::milliseconds(0)));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(WaitPidfd(fd->Get(), ctx));
  ::close(pipefd[1]);
  // The child's read has now seen end of file, so it exits. WaitPidfd does not reap it, which is
  // why the waitpid below still finds it.
  EXPECT_TRUE(WaitPidfd(fd->Get(), Background()));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A pidfd that is already open keeps reporting the end after the reap, whereas opening a new one
  // for the same pid fails with ESRCH.
  EXPECT_TRUE(WaitPidfd(fd->Get(), Background(), std::chrono::milliseconds(0)));
  auto gone = OpenPidfd(pid);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(errord::IsErrno(gone.error(), ESRCH)) << gone.error().Message();
  EXPECT_FALSE(OpenPidfd(0));
}

}  // namespace
}  // namespace corvalod::util
