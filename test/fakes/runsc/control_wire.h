// What the runsc stand-in's sandbox reads on its control socket, from runsc's public JSON request
// protocol and not with the daemon's client: one JSON document a request ({"method","arg"}, with
// descriptors beside it), and the argument of "containerManager.SetNetworkArgs" checked member by member.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace corvalod::fakes::runsc {

// Finds where the first JSON document of a byte stream ends, byte by byte: an object or array is
// complete when its brackets close (strings and their escapes are skipped).
class DocumentEnd {
 public:
  enum class State { kMore, kDone, kInvalid };
  State Feed(char c);

 private:
  int depth_ = 0;
  bool started_ = false;
  bool in_string_ = false;
  bool escaped_ = false;
};

// "" when `arg` is a createLinksAndRoutesArgs that runsc can set up with `files` descriptors;
// otherwise what is wrong with it. Stricter than runsc's decoder, which drops unknown members
// and zeroes missing ones: a member under another name is refused here, where runsc would lose its
// value without a word.
std::string CheckNetworkArgs(const nlohmann::json& arg, size_t files);

}  // namespace corvalod::fakes::runsc
