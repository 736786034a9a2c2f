// util::RemoveTree of a folder of many empty sibling folders against GNU `rm -rf` of an
// identical one, on the file system of the bench's temporary folder ($TMPDIR or /tmp).
//
//   rmtree_bench [folders] [rounds]   (default 160,000 folders, 1 round; RMTREE_BENCH_FOLDERS
//                                      sets the folders too)
//
// Each round makes two identical trees, syncs, then removes one with RemoveTree and the other
// with `rm -rf` (in an order that alternates from round to round) and prints both times, their
// ratio and what RemoveTree read (getdents64 calls, entries, the most passes over one folder).
// No root needed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/util/context.h"
#include "internal/util/fsutil.h"
#include "internal/util/process.h"
#include "internal/util/unique_fd.h"
#include "test/support/temp_dir.h"

namespace corvalod {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool MakeSiblings(const std::string& dir, long count) {
  if (::mkdir(dir.c_str(), 0755) != 0) return false;
  util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  for (long i = 0; i < count; ++i) {
    if (::mkdirat(fd.Get(), ("s" + std::to_string(i)).c_str(), 0755) != 0) return false;
  }
  return true;
}

const char* FsName(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return "unknown";
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0xEF53: return "ext4";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x01021994: return "tmpfs";
    case 0x794c7630: return "overlayfs";
    default: return "other";
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Main(int argc, char** argv) {
  long folders = 160'000;
  if (const char* env = std::getenv("RMTREE_BENCH_FOLDERS")) folders = std::atol(env);
  if (argc > 1) folders = std::atol(argv[1]);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  if (folders <= 0) {
    std::fprintf(stderr, "usage: rmtree_bench [folders] [rounds]\n");
    return 2;
  }
  testsupport::TempDir dir;
  std::printf("rmtree_bench: %ld empty sibling folders in %s (%s), %d round(s), %ld CPUs\n", folders,
              dir.path().c_str(), FsName(dir.path()), rounds, ::sysconf(_SC_NPROCESSORS_ONLN));
  std::vector<double> ours, theirs, ratios;
  for (int round = 0; round < rounds; ++round) {
    const std::string a = dir.Sub("ours" + std::to_string(round));
    const std::string b = dir.Sub("rm" + std::to_string(round));
    if (!MakeSiblings(a, folders) || !MakeSiblings(b, folders)) {
      std::perror("make the trees");
      return 1;
    }
    ::sync();
    double tOurs = 0, tRm = 0;
    util::RemoveTreeStats stats;
    auto runOurs = [&] {
      const auto start = Clock::now();
      auto err = util::RemoveTree(a, {.stats = &stats});
      tOurs = Seconds(Clock::now() - start);
      if (err) std::fprintf(stderr, "RemoveTree: %s\n", err.Message().c_str());
      return !err;
    };
    auto runRm = [&] {
      const auto start = Clock::now();
      auto res = util::Run(util::Background(), {.args = {"rm", "-rf", "--one-file-system", b}});
      tRm = Seconds(Clock::now() - start);
      if (res.err) std::fprintf(stderr, "rm -rf: %s: %s\n", res.err.Message().c_str(), res.stderr_data.c_str());
      return !res.err;
    };
    const bool ok = round % 2 == 0 ? runOurs() && runRm() : runRm() && runOurs();
    if (!ok) return 1;
    std::printf("round %d: RemoveTree %.2f s, rm -rf %.2f s, ratio %.2f; RemoveTree read %llu entries in %llu "
                "getdents64 calls, at most %u passes over one folder\n",
                round + 1, tOurs, tRm, tOurs / tRm, static_cast<unsigned long long>(stats.entriesRead),
                static_cast<unsigned long long>(stats.reads), stats.mostPasses);
    std::fflush(stdout);
    ours.push_back(tOurs);
    theirs.push_back(tRm);
    ratios.push_back(tOurs / tRm);
  }
  if (rounds > 1) {
    std::printf("median: RemoveTree %.2f s, rm -rf %.2f s, ratio of the medians %.2f, median ratio %.2f\n",
                Median(ours), Median(theirs), Median(ours) / Median(theirs), Median(ratios));
  }
  return 0;
}

}  // namespace
}  // namespace corvalod

int main(int argc, char** argv) { return corvalod::Main(argc, argv); }
