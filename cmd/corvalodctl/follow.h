// A sandbox's output on the client's terminal: the folder of output files the client makes when a
// Start names none, and the copy of those files to the client's own outputs as they grow.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "internal/util/unique_fd.h"
#include "pkg/errord/errord.h"

namespace corvalod::ctl {

// A folder of the client's own below $TMPDIR (else /tmp), "corvalodctl-XXXXXX", mode 0700, with
// the empty files "stdout" and "stderr" (0600) for the daemon to append to, and a marker that
// names the sandbox, by which rm knows the folder for the client's and removes it with the
// sandbox. The files are the client's, so a client that is not root still reads them; the daemon,
// root, writes into them. The daemon must see the same /tmp as the client (its service unit keeps
// no private /tmp).
class OutputFolder {
 public:
  [[nodiscard]] static errord::Result<OutputFolder> Create(const std::string& sandbox_id);

  const std::string& path() const { return path_; }
  std::string Stdout() const { return path_ + "/stdout"; }
  std::string Stderr() const { return path_ + "/stderr"; }

 private:
  explicit OutputFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Removes the output folder of the client's that holds `file` when its marker names `sandbox_id`:
// the folder's three files, then the folder (which stays, with the error, when something else was
// put in it). Another folder, or one whose marker names another sandbox, is left as it is. No error
// when there is nothing to remove.
[[nodiscard]] errord::Error RemoveOutputFolderOf(const std::string& file,
                                                 const std::string& sandbox_id);

// Copies what is appended to files to descriptors of the client, from where each file ended when
// the follower was made (a file that does not exist yet is read from its start once it appears).
// Files named twice are read once.
class OutputFollower {
 public:
  struct Stream {
    std::string path;
    int out_fd;  // the client's: 1 or 2
  };
  explicit OutputFollower(const std::vector<Stream>& streams);

  // Copies what was added since the last call. A file that cannot be opened, and a descriptor
  // that can no longer be written (a closed pipe), stop their stream and leave the others going.
  void Pump();

 private:
  struct Followed {
    std::string path;
    int out_fd;
    off_t offset = 0;
    util::UniqueFd in;
    bool done = false;
  };
  void PumpOne(Followed& f);
  std::vector<Followed> followed_;
};

}  // namespace corvalod::ctl
