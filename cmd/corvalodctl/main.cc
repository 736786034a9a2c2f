// corvalodctl, the command-line client of the corvalod daemon.
#include <string>
#include <vector>

#include "cmd/corvalodctl/commands.h"

int main(int argc, char** argv) {
  return corvalod::ctl::Main(std::vector<std::string>(argv, argv + argc));
}
