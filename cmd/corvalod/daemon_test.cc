#include "cmd/corvalod/daemon.h"

#include <gtest/gtest.h>

namespace corvalod::cmd {
namespace {

// The dump of a caught failure must not pass one thread's frames off as the whole process's.
TEST(PanicStackDumpTest, SaysWhichThreadItShows) {
  const std::string dump = PanicStackDump();
  const std::string first = dump.substr(0, dump.find('\n'));
  EXPECT_NE(first.find("only this thread is shown"), std::string::npos) << first;
  EXPECT_GT(dump.size(), first.size() + 1) << "no frame";
  EXPECT_LE(dump.size(), 1u << 20);
}

}  // namespace
}  // namespace corvalod::cmd
