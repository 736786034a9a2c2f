// A structural check of an LMDB file before LMDB maps it.
//
// LMDB trusts what it finds in its file: a page number beyond the end of the file, a node whose
// sizes run past its page or a page size of zero make it fault (SIGBUS, SIGSEGV, SIGFPE) instead
// of returning an error, and a free list that names pages still in use makes the next write
// overwrite other records. The store reads its file through this check first, so a damaged file
// gives an error and is left as it is.
//
// The check knows the on-disk format of LMDB 0.9 (data version 1) on 64-bit Linux: two meta pages,
// then B-tree pages (branch, leaf, overflow). It walks the free-page tree and the main tree with
// every named database below it, and requires every page it reaches to lie inside the file, to
// be reached once only, and every node and value to lie inside its page or its overflow pages.
// Headers it cannot read are left to LMDB, whose own header checks report them.
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/errord/errord.h"

namespace corvalod::store {

// What the check read from the meta page that LMDB will use.
struct LmdbLayout {
  bool checked = false;  // false: empty file, or a header left to LMDB's own checks
  uint64_t page_size = 0;
  uint64_t last_page = 0;
};

// Checks the whole file content `file`. An error describes the damage.
[[nodiscard]] errord::Result<LmdbLayout> CheckLmdbFile(std::string_view file);

}  // namespace corvalod::store
