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
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/util/fsutil.h"
#include "pkg/errord/errord.h"

namespace corvalod::util {

class GarbageBin {
 public:
  struct Options {
    // The bin folders, at most one used per file system (the first one named). Each is made
    // private (MkdirPrivate) when missing. A folder on a memory file system is passed over.
    std::vector<std::string> dirs;
    // Told of every tree the task could not remove (it is tried again later) and of removals in
    // place that left something; may be empty.
    std::function<void(const errord::Error&)> onError;
    // How long the task waits before it tries a tree that failed once more.
    std::chrono::milliseconds retryInterval = std::chrono::minutes(1);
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
  // it, or removes it in place (with `inPlace`) where it cannot be moved (see the file comment).
  // A missing `path` is success; so is a plain file or a link, which is unlinked. Once this
  // returns without an error, nothing is at `path` any more. Safe to call from any thread, also
  // before Start and after Stop.
  [[nodiscard]] errord::Error Discard(const std::string& path, const RemoveTreeOptions& inPlace = {});

  // Starts the task: it removes what the bin folders hold, also what an earlier run left there,
  // and then what Discard moves in. Returns at once.
  void Start();
  // Ends the task between two entries of a removal and joins it; what it had not removed yet
  // stays in the bin for the next Start.
  void Stop();

  // True when nothing waits in the bin folders; waits up to `timeout` for it. For tests.
  bool WaitEmpty(std::chrono::milliseconds timeout);
  // The bin folders in use (those on a memory file system left out).
  std::vector<std::string> Dirs() const;

 private:
  struct Folder {
    std::string path;
    uint64_t dev;
  };

  explicit GarbageBin(Options options) : options_(std::move(options)) {}
  void Run(std::stop_token stop);
  // Removes everything in the bin folders once; false when something stays.
  bool Sweep(const std::stop_token& stop);
  bool Empty() const;
  std::vector<Folder> Folders() const;
  void Report(const errord::Error& err) const {
    if (options_.onError) options_.onError(err);
  }

  const Options options_;

  // Guards the fields below it; never held across a removal or a rename.
  mutable std::mutex mu_;
  std::vector<Folder> folders_;
  std::condition_variable_any wake_;
  uint64_t discarded_ = 0;  // Discards that moved a tree in, so the task knows to look again
  uint64_t seq_ = 0;        // makes the names in the bin unique within this run

  // Start and Stop come from the owner's thread only.
  std::jthread task_;
};

// Takes `path` off its place through `bin`, or, without a bin, removes it in place with
// RemoveTree and `inPlace`: the one form of every removal that may go into the bin.
[[nodiscard]] errord::Error DiscardTree(GarbageBin* bin, const std::string& path,
                                        const RemoveTreeOptions& inPlace = {});

}  // namespace corvalod::util
