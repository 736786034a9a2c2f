// Trees that are removed off every road someone waits on.
//
// A tree a sandbox filled (a writable root, an overlay's upper folder, a bundle) can hold millions
// of entries, and removing it takes as long as `rm -rf` of the same tree. Nothing that answers a
// request, starts the daemon or ends it may wait for that: such a tree is moved aside at once, by
// a rename into a bin folder on its own file system, and a task of the bin removes it later. The
// bin folders are named by the daemon's configuration, so the next start finds what a crash or a
// shutdown left in them and removes it too, without waiting for it.
//
// A tree is removed in place, through util::RemoveTree, wherever a rename cannot take it: no bin
// folder lies on its file system, the rename fails (another mount of the same file system gives
// EXDEV), or it holds a mount (which must never move into the bin, where nobody would unmount it).
// It is also removed in place on a memory file system (tmpfs, ramfs): its pages are charged to the
// cgroup of whoever wrote them, so a tree left for later would keep charging a pooled cgroup that
// the next sandbox already uses.
//
// The bin keeps up or pushes back. A few workers remove trees at once, each its own. When the
// backlog (the trees in the bin not removed yet) reaches its bound, or the file system of the bin
// folder is low on free inodes or space while anything waits there, a Discard takes no more trees
// in: it removes the tree in place on its caller's road, so whoever makes trees faster than the
// workers remove them pays for their removal, and the backlog stays bounded. Nothing in the bin
// is counted by its inodes (they are known only once a tree is walked): the bound is on trees,
// and the watermark on the file system's own free figures (statfs), which count what the bin
// still holds whatever its trees' sizes. While the task does not run (before Start, after Stop,
// and once StopPushingBack was called, as the shutdown does), nothing pushes back: nothing drains
// the bin then, and what waits is for the next Start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <deque>
#include <map>

#include "internal/util/fsutil.h"
#include "pkg/errord/errord.h"

namespace corvalod::util {

// A Discard with WhenFull::kKeep found the bin full and left the tree where it is.
inline constexpr errord::Sentinel ErrGarbageBinFull{"garbage bin is full"};

class GarbageBin {
 public:
  // The bound of the backlog when Options leave it 0.
  static constexpr size_t kDefaultMaxEntries = 16;
  // The most workers when Options leave their number 0 (fewer on a host with fewer CPUs).
  static constexpr size_t kDefaultMostWorkers = 4;
  static constexpr unsigned kDefaultMinFreePercent = 5;

  // What a Discard does with a tree it takes no more in (see the file comment).
  enum class WhenFull {
    kRemoveInPlace,  // removes it in place, on the caller's road
    kKeep,           // leaves it where it is and answers ErrGarbageBinFull (for a caller that
                     // comes back later, such as a periodic pass that must stay short)
  };

  // How a worker removes a tree: RemoveTree, or a stand-in a test makes slow. It honours
  // `options.stop` (ending with ErrRemoveStopped) and fills `options.stats`.
  using Remover = std::function<errord::Error(const std::string& path, const RemoveTreeOptions& options)>;

  struct Options {
    // The bin folders, at most one used per file system (the first one named). Each is made
    // private (MkdirPrivate) when missing. A folder on a memory file system is passed over.
    std::vector<std::string> dirs;
    // Told of every tree the task could not remove (it is tried again later) and of removals in
    // place that left something; may be empty.
    std::function<void(const errord::Error&)> onError;
    // How long the task waits before it tries a tree that failed once more.
    std::chrono::milliseconds retryInterval = std::chrono::minutes(1);
    // Trees removed at once, each by a worker of its own; 0: min(kDefaultMostWorkers, CPUs).
    size_t workers = 0;
    // The backlog at which Discard takes no more trees in; 0: kDefaultMaxEntries. The backlog
    // counts every tree in the bin not removed yet: waiting, under removal, failed and waiting
    // for its next try.
    size_t maxEntries = 0;
    // The share of its inodes and of its space, in percent, that the file system of a bin folder
    // keeps free: below either, Discard takes no more trees into that folder while one waits
    // there. 0: no such watermark.
    unsigned minFreePercent = kDefaultMinFreePercent;
    // Told the backlog each time it changes, with the bin's lock held (so the values arrive in
    // order): it must not call back into the bin. May be empty.
    std::function<void(size_t backlog)> onBacklog;
    // Told how many entries (files, links, folders) a removal took away: a worker's
    // (`pushedBack` false) or that of a Discard that removed its tree in place because the bin
    // took no more in (true). May be empty.
    std::function<void(uint64_t removed, bool pushedBack)> onRemoved;
    // Empty: RemoveTree.
    Remover remove;
  };

  // Makes the bin folders. The task does not run until Start.
  [[nodiscard]] static errord::Result<std::shared_ptr<GarbageBin>> Open(Options options);
  // Adds a bin folder as Open does, for a file system that comes later (one mounted once the
  // configuration's volumes are set up). Safe while the task runs.
  [[nodiscard]] errord::Error AddFolder(const std::string& dir);

  // Stops the task.
  ~GarbageBin();
  GarbageBin(const GarbageBin&) = delete;
  GarbageBin& operator=(const GarbageBin&) = delete;

  // Takes `path` off its place: moves it into the bin of its file system, where the task removes
  // it, or removes it in place (with `inPlace`) where it cannot be moved (see the file comment)
  // or where the bin takes no more in (unless `whenFull` keeps it). A missing `path` is success;
  // so is a plain file or a link, which is unlinked. Once this returns without an error, nothing
  // is at `path` any more. Safe to call from any thread, also before Start and after Stop.
  [[nodiscard]] errord::Error Discard(const std::string& path, const RemoveTreeOptions& inPlace = {},
                                      WhenFull whenFull = WhenFull::kRemoveInPlace);

  // Starts the task's workers: they remove what the bin folders hold, also what an earlier run
  // left there, and then what Discard moves in. From now on Discard pushes back. Returns at once.
  void Start();
  // Ends the workers between two entries of a removal and joins them; what they had not removed
  // yet stays in the bin for the next Start.
  void Stop();
  // From now on Discard takes every tree in whatever the backlog, and a Discard that is removing
  // its tree in place stops and moves the rest in: for the shutdown, whose Deletes must not wait
  // for removals, and whose trees the next start removes. The workers go on.
  void StopPushingBack();

  // The trees in the bin that this run knows of and has not removed yet.
  size_t Backlog() const;
  // True when nothing waits in the bin folders; waits up to `timeout` for it. For tests.
  bool WaitEmpty(std::chrono::milliseconds timeout);
  // The bin folders in use (those on a memory file system left out).
  std::vector<std::string> Dirs() const;

 private:
  struct Folder {
    std::string path;
    uint64_t dev;
  };

  using Clock = std::chrono::steady_clock;
  struct Failed {
    Clock::time_point retryAt;
    std::string path;
  };

  explicit GarbageBin(Options options);
  // One worker: takes the oldest tree nobody removes and removes it, until stopped.
  void Work(std::stop_token stop);
  // Lists the bin folders and queues what the run does not know of yet (an earlier run's trees).
  void Rescan(std::unique_lock<std::mutex>& lock);
  // Whether a tree may go into `folder` now (always, unless `bounded`); if so, it holds a place in
  // the backlog (reserved_) until the Discard has moved it in or given up.
  bool Admit(const Folder& folder, bool bounded);
  // The trees known in the folder on `dev`; mu_ held.
  size_t BacklogOn(uint64_t dev) const;
  // Tells onBacklog; mu_ held.
  void Published() const;
  bool Empty() const;
  std::vector<Folder> Folders() const;
  void Report(const errord::Error& err) const {
    if (options_.onError) options_.onError(err);
  }

  const Options options_;
  const size_t workerCount_;
  const size_t maxEntries_;

  // Guards the fields below it; never held across a removal, a rename or a listing.
  mutable std::mutex mu_;
  std::vector<Folder> folders_;
  std::condition_variable_any wake_;  // the workers wait on it for a tree or a rescan
  // Every tree in the bin this run knows of and has not removed yet, by its path, with the device
  // of its folder: the backlog.
  std::map<std::string, uint64_t> known_;
  std::deque<std::string> queue_;  // known trees nobody removes, oldest first
  std::vector<Failed> failed_;     // known trees whose removal failed, until their next try
  size_t reserved_ = 0;            // places held by Discards between Admit and their rename
  bool rescan_ = false;            // a folder came (or the workers start): list the folders
  bool pushBack_ = false;          // from Start until Stop or StopPushingBack
  std::stop_source pushBackStop_;  // stops the removals in place of pushed-back Discards
  uint64_t seq_ = 0;               // makes the names in the bin unique within this run

  // Start and Stop come from the owner's thread only.
  std::vector<std::jthread> workers_;
};

// Takes `path` off its place through `bin`, or, without a bin, removes it in place with
// RemoveTree and `inPlace`: the one form of every removal that may go into the bin.
[[nodiscard]] errord::Error DiscardTree(GarbageBin* bin, const std::string& path,
                                        const RemoveTreeOptions& inPlace = {},
                                        GarbageBin::WhenFull whenFull = GarbageBin::WhenFull::kRemoveInPlace);

}  // namespace corvalod::util
