#include "internal/util/stream_relay.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/util/fileutil.h"
#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::util {
namespace {

void WriteAll(int fd, const std::string& text) {
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

void RunToEnd(StreamRelay& relay) {
  while (!relay.Done()) relay.Poll({}, 5000);
}

TEST(StreamRelay, CopiesEachPipeIntoItsFileInOrderUntilBothEnd) {
  testsupport::TempDir dir;
  auto out = MakePipe();
  auto err = MakePipe();
  auto dropped = MakePipe();
  ASSERT_TRUE(out && err && dropped);
  auto outFile = OpenFd(dir.Sub("out"), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  auto errFile = OpenFd(dir.Sub("err"), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_TRUE(outFile && errFile);
  StreamRelay relay;
  relay.Add(std::move(out->read), std::move(*outFile));
  relay.Add(std::move(err->read), std::move(*errFile));
  relay.Add(std::move(dropped->read), UniqueFd());
  // More than one read's worth, so the copy takes several rounds.
  const std::string big(200 * 1024, 'x');
  for (int i = 0; i < 3; ++i) {
    WriteAll(out->write.Get(), "line " + std::to_string(i) + "\n");
    WriteAll(err->write.Get(), "err " + std::to_string(i) + "\n");
  }
  WriteAll(dropped->write.Get(), "nowhere\n");
  // What the pipes hold now is in the files after a drain, before any pipe has ended.
  relay.Drain();
  EXPECT_EQ(testsupport::ReadText(dir.Sub("out")), "line 0\nline 1\nline 2\n");
  EXPECT_FALSE(relay.Done());
  std::thread writer([&] {
    WriteAll(out->write.Get(), big);
    out->write.Reset();
  });
  err->write.Reset();
  dropped->write.Reset();
  RunToEnd(relay);
  writer.join();
  EXPECT_EQ(testsupport::ReadText(dir.Sub("out")), "line 0\nline 1\nline 2\n" + big);
  EXPECT_EQ(testsupport::ReadText(dir.Sub("err")), "err 0\nerr 1\nerr 2\n");
}

// A file that stops taking data (a FIFO whose reader went) gets nothing more, but its pipe is
// still read to its end, so the writer is never held up; the other stream goes on.
TEST(StreamRelay, AFileThatTakesNoMoreDropsOnlyItsStream) {
  // As in the programs that relay: a write to a FIFO without a reader fails instead of killing.
  signal(SIGPIPE, SIG_IGN);
  testsupport::TempDir dir;
  ASSERT_EQ(mkfifo(dir.Sub("fifo").c_str(), 0644), 0);
  UniqueFd reader(open(dir.Sub("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  auto fifo = OpenFd(dir.Sub("fifo"), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_TRUE(reader && fifo);
  auto a = MakePipe();
  auto b = MakePipe();
  ASSERT_TRUE(a && b);
  auto file = OpenFd(dir.Sub("b"), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_TRUE(file);
  StreamRelay relay;
  relay.Add(std::move(a->read), std::move(*fifo));
  relay.Add(std::move(b->read), std::move(*file));
  reader.Reset();
  // Far more than a pipe holds: a writer that nobody drained would block here.
  const std::string big(512 * 1024, 'y');
  std::thread writer([&] {
    WriteAll(a->write.Get(), big);
    a->write.Reset();
  });
  WriteAll(b->write.Get(), "still here\n");
  b->write.Reset();
  RunToEnd(relay);
  writer.join();
  EXPECT_EQ(testsupport::ReadText(dir.Sub("b")), "still here\n");
}

// What was read but did not fit into a slow file goes out on FlushRead, once the file takes it
// again; what the pipe got since stays unread.
TEST(StreamRelay, FlushReadWritesOutWhatWasReadAndReadsNoMore) {
  auto source = MakePipe();
  auto slow = MakePipe();
  ASSERT_TRUE(source && slow);
  ASSERT_GT(fcntl(slow->write.Get(), F_SETPIPE_SZ, 4096), 0);
  const int room = fcntl(slow->write.Get(), F_GETPIPE_SZ);
  StreamRelay relay;
  relay.Add(std::move(source->read), std::move(slow->write));
  const std::string first(static_cast<size_t>(room) * 2, 'a');
  WriteAll(source->write.Get(), first);
  relay.Drain();  // reads it all, and the slow pipe takes only `room` bytes of it
  WriteAll(source->write.Get(), "later\n");
  std::string got(first.size() + 64, '\0');
  ASSERT_EQ(read(slow->read.Get(), got.data(), got.size()), room);
  relay.FlushRead();
  ASSERT_EQ(read(slow->read.Get(), got.data(), got.size()), room);
  EXPECT_EQ(got.substr(0, static_cast<size_t>(room)), first.substr(static_cast<size_t>(room)));
  ASSERT_EQ(fcntl(slow->read.Get(), F_SETFL, O_NONBLOCK), 0);
  EXPECT_EQ(read(slow->read.Get(), got.data(), got.size()), -1);
  EXPECT_EQ(errno, EAGAIN);
  // It was still in the pipe.
  relay.Drain();
  ASSERT_EQ(read(slow->read.Get(), got.data(), got.size()), 6);
  EXPECT_EQ(got.substr(0, 6), "later\n");
}

TEST(OpenFdNonBlocking, AFIFOWithoutAReaderFailsAtOnceAndTheFlagIsCleared) {
  testsupport::TempDir dir;
  const std::string fifo = dir.Sub("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  auto none = OpenFdNonBlocking(fifo, O_WRONLY | O_CLOEXEC);
  ASSERT_FALSE(none);
  EXPECT_TRUE(errord::IsErrno(none.error(), ENXIO)) << none.error().Message();
  UniqueFd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  auto writer = OpenFdNonBlocking(fifo, O_WRONLY | O_CLOEXEC);
  ASSERT_TRUE(writer) << writer.error().Message();
  EXPECT_EQ(fcntl(writer->Get(), F_GETFL) & O_NONBLOCK, 0);
  // A FIFO is no regular file: read without waiting for a writer, and refused.
  auto read = ReadRegularFile(fifo);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "read " + fifo + ": not a regular file");
}

// Only the directories MkdirParents made go again, with the files made in them; one that someone
// else filled stays.
TEST(MkdirParents, AnswersWhatItMadeAndRemoveMadeDirsTakesOnlyThat) {
  testsupport::TempDir dir;
  const std::string file = dir.Sub("a/b/c/out");
  auto made = MkdirParents(file, 0755);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(*made, (std::vector<std::string>{dir.Sub("a"), dir.Sub("a/b"), dir.Sub("a/b/c")}));
  testsupport::WriteText(file, "x");
  auto again = MkdirParents(dir.Sub("a/b/other"), 0755);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  testsupport::WriteText(dir.Sub("a/b/other"), "someone else's");
  RemoveMadeDirs({file}, *made);
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("a/b/c")));
  EXPECT_EQ(testsupport::ReadText(dir.Sub("a/b/other")), "someone else's");
  // Nothing made: nothing removed, the file included.
  testsupport::WriteText(dir.Sub("kept"), "k");
  RemoveMadeDirs({dir.Sub("kept")}, {});
  EXPECT_TRUE(std::filesystem::exists(dir.Sub("kept")));
  // Two files in one directory that the first call made (the second made none): both go, and the
  // directory with them; a third call's directory below it goes first.
  const std::string out = dir.Sub("s/t/out"), err = dir.Sub("s/t/err"), deep = dir.Sub("s/t/u/log");
  std::vector<std::string> all;
  for (const auto& path : {out, err, deep}) {
    auto dirs = MkdirParents(path, 0755);
    ASSERT_TRUE(dirs) << dirs.error().Message();
    all.insert(all.end(), dirs->begin(), dirs->end());
    testsupport::WriteText(path, "made");
  }
  EXPECT_EQ(all, (std::vector<std::string>{dir.Sub("s"), dir.Sub("s/t"), dir.Sub("s/t/u")}));
  RemoveMadeDirs({out, err, deep}, all);
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("s")));
  auto blocked = MkdirParents(dir.Sub("kept/x/y"), 0755);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(errord::IsErrno(blocked.error(), ENOTDIR)) << blocked.error().Message();
}

}  // namespace
}  // namespace corvalod::util
