// The corvalod daemon.
#include <string>
#include <vector>

#include "cmd/corvalod/daemon.h"

// Passes all words, the program name included, to Main and returns its status.
int main(int argc, char** argv) {
  return corvalod::cmd::Main(std::vector<std::string>(argv, argv + argc));
}
