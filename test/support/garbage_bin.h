// Looks into a daemon's garbage bin for tests: a bin whose task is not started, so what a
// clean-up moves in stays where the test can see it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/util/garbage.h"

namespace corvalod::testsupport {

// A bin over `dirs` (its task not started); null, with a test failure, when it cannot be opened.
std::shared_ptr<util::GarbageBin> OpenBin(const std::vector<std::string>& dirs);
// The trees in `bin`'s folders that were named `name` where they came from.
std::vector<std::string> Binned(const util::GarbageBin& bin, const std::string& name);

}  // namespace corvalod::testsupport
