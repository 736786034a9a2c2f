/*
 * Decides from a file's bytes alone whether the LMDB pages in it fit together. CheckLmdbFile reads
 * both meta pages, picks the one with the larger transaction id and gives its two tree roots to
 * one Walker. From a root, Page descends recursively, Overflow resolves values stored outside
 * their leaf, and Entry interprets leaf records, going back into Walk for a named database. Both
 * walks share the seen_ bitmap, so a page that is listed free and also used by a tree is caught.
 * The first error ends the check.
 */
#include "pkg/store/lmdb_check.h"

#include <cstring>
#include <vector>

namespace corvalod::store {
namespace {

using errord::Error;

// LMDB 0.9's on-disk layout (mdb.c), 64-bit build: page numbers and sizes are 8 bytes.
constexpr uint64_t kPageHeader = 16;  // pgno u64, pad u16, flags u16, lower/upper u16 (or pages u32)
constexpr uint64_t kNodeHeader = 8;   // lo u16, hi u16, flags u16, ksize u16
constexpr uint64_t kMetaSize = 152;   // MDB_meta after the page header
constexpr uint64_t kDbRecord = 48;    // MDB_db
constexpr uint32_t kMagic = 0xBEEFC0DE;
constexpr uint32_t kDataVersion = 1;
// LMDB stores this as the root of a tree without pages; Walk accepts it as an empty tree.
constexpr uint64_t kInvalidPage = ~uint64_t{0};
constexpr int kMaxDepth = 32;  // LMDB's cursor stack

constexpr uint16_t kPageBranch = 0x01;
constexpr uint16_t kPageLeaf = 0x02;
constexpr uint16_t kPageOverflow = 0x04;
constexpr uint16_t kPageMeta = 0x08;
constexpr uint16_t kPageLeaf2 = 0x20;
constexpr uint16_t kPageSub = 0x40;

constexpr uint16_t kNodeBigData = 0x01;
constexpr uint16_t kNodeSubData = 0x02;
constexpr uint16_t kNodeDupData = 0x04;

// Copies through memcpy because an offset need not be aligned for T. There is no bounds check, so
// callers must first prove that sizeof(T) bytes exist at the offset.
template <typename T>
T Get(std::string_view bytes, uint64_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

struct Db {
  uint16_t flags = 0;
  uint16_t depth = 0;
  uint64_t root = kInvalidPage;
};

// Needs 48 readable bytes at the offset. A 4-byte pad comes before the flags, and four 8-byte
// counters at 8 to 39 come before the root.
Db ReadDb(std::string_view bytes, uint64_t offset) {
  return Db{Get<uint16_t>(bytes, offset + 4), Get<uint16_t>(bytes, offset + 6),
            Get<uint64_t>(bytes, offset + 40)};
}

struct Meta {
  uint64_t page_size;
  Db free_db, main_db;
  uint64_t last_page;
  uint64_t txnid;
};

// The meta at `offset`, when its page header and meta record are readable and carry LMDB's magic
// and data version.
bool ReadMeta(std::string_view file, uint64_t offset, Meta* meta) {
  // Comparing the offset first keeps the unsigned subtraction from wrapping.
  if (offset > file.size() || file.size() - offset < kPageHeader + kMetaSize) return false;
  if ((Get<uint16_t>(file, offset + 10) & kPageMeta) == 0) return false;
  const uint64_t m = offset + kPageHeader;
  if (Get<uint32_t>(file, m) != kMagic || Get<uint32_t>(file, m + 4) != kDataVersion) return false;
  meta->page_size = Get<uint32_t>(file, m + 24);  // the free database's pad field
  meta->free_db = ReadDb(file, m + 24);
  meta->main_db = ReadDb(file, m + 24 + kDbRecord);
  // Magic, version, address and map size take 24 bytes and the two database records 96, so this
  // field is at 120 and the transaction id at 128.
  meta->last_page = Get<uint64_t>(file, m + 24 + 2 * kDbRecord);
  meta->txnid = Get<uint64_t>(file, m + 24 + 2 * kDbRecord + 8);
  return true;
}

// A power of two shares no bit with its predecessor: 4096 & 4095 is 0, while 6144 & 6143 is 4096.
// Refusing zero also protects the later division by the page size.
bool ValidPageSize(uint64_t size) {
  return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
}

// Tells Entry how to read a leaf record; a named database is walked as kNamed so that it cannot
// contain another.
enum class Tree { kFree, kMain, kNamed };

// The file must hold at least `pages` whole pages, since PageBytes relies on that for full-length
// views.
class Walker {
 public:
  Walker(std::string_view file, uint64_t page_size, uint64_t pages)
      : file_(file), page_size_(page_size), pages_(pages), seen_(pages, false) {}

  Error Walk(const Db& db, Tree tree) {
    if (db.root == kInvalidPage) return Error();
    // This bounds the recursion: Page passes on one level less at each descent and refuses a
    // branch page at depth 1.
    if (db.depth < 1 || db.depth > kMaxDepth) {
      return Corrupt("tree rooted at page %d has depth %d", db.root, db.depth);
    }
    return Page(db.root, db.depth, tree);
  }

 private:
  template <typename... A>
  static Error Corrupt(std::string_view format, const A&... args) {
    return Error::New(errord::Sprintf(format, args...));
  }

  // Claims page `pgno` for one use.
  Error Claim(uint64_t pgno) {
    // Pages 0 and 1 are the meta pages. The range test must come before seen_ is indexed.
    if (pgno < 2 || pgno >= pages_) return Corrupt("page %d outside the file's %d pages", pgno, pages_);
    if (seen_[pgno]) return Corrupt("page %d is used twice", pgno);
    seen_[pgno] = true;
    return Error();
  }

  std::string_view PageBytes(uint64_t pgno) const {
    return file_.substr(pgno * page_size_, page_size_);
  }

  // Claiming the page before reading it keeps the read inside the file and stops a child link that
  // leads back to an ancestor.
  Error Page(uint64_t pgno, int depth, Tree tree) {
    if (Error err = Claim(pgno)) return err;
    std::string_view page = PageBytes(pgno);
    if (Get<uint64_t>(page, 0) != pgno) return Corrupt("page %d is labelled %d", pgno, Get<uint64_t>(page, 0));
    const uint16_t flags = Get<uint16_t>(page, 10);
    if (flags & (kPageLeaf2 | kPageSub)) return Corrupt("page %d has duplicate-sorted layout", pgno);
    const bool branch = flags & kPageBranch;
    const bool leaf = flags & kPageLeaf;
    // The two are equal when neither flag or both flags are set.
    if (branch == leaf || (flags & (kPageOverflow | kPageMeta))) {
      return Corrupt("page %d has flags %x where a tree page belongs", pgno, flags);
    }
    if (branch != (depth > 1)) return Corrupt("page %d lies at the wrong depth", pgno);

    const uint64_t lower = Get<uint16_t>(page, 12);
    const uint64_t upper = Get<uint16_t>(page, 14);
    // The 2-byte node offsets fill the space from the header to `lower`, and nodes start at
    // `upper`. With lower at 22 there are (22 - 16) / 2 = 3 keys.
    if (lower < kPageHeader || lower > upper || upper > page_size_ || (lower - kPageHeader) % 2) {
      return Corrupt("page %d has bounds %d..%d", pgno, lower, upper);
    }
    const uint64_t keys = (lower - kPageHeader) / 2;
    if (branch && keys == 0) return Corrupt("branch page %d is empty", pgno);

    for (uint64_t i = 0; i < keys; ++i) {
      const uint64_t at = Get<uint16_t>(page, kPageHeader + 2 * i);
      if (at < upper || at + kNodeHeader > page_size_) {
        return Corrupt("page %d node %d at offset %d", pgno, i, at);
      }
      const uint64_t lo = Get<uint16_t>(page, at);
      const uint64_t hi = Get<uint16_t>(page, at + 2);
      const uint16_t node_flags = Get<uint16_t>(page, at + 4);
      const uint64_t key_size = Get<uint16_t>(page, at + 6);
      const uint64_t data_at = at + kNodeHeader + key_size;
      if (data_at > page_size_) return Corrupt("page %d node %d key runs past the page", pgno, i);

      if (branch) {
        // Branch nodes have no data size, so the size and flags fields together form a 48-bit page
        // number: lo 5, hi 1 and flags 0 give 65541.
        const uint64_t child = lo | (hi << 16) | (uint64_t{node_flags} << 32);
        if (Error err = Page(child, depth - 1, tree)) return err;
        continue;
      }

      const uint64_t data_size = lo | (hi << 16);
      if (node_flags & kNodeDupData) return Corrupt("page %d node %d has duplicates", pgno, i);
      std::string_view data;
      if (node_flags & kNodeBigData) {
        // The node holds an 8-byte page number in place of the value, while data_size still gives
        // the value's full length.
        if (data_at + 8 > page_size_) return Corrupt("page %d node %d overflow link", pgno, i);
        auto value = Overflow(Get<uint64_t>(page, data_at), data_size);
        if (!value) return value.error();
        data = *value;
      } else {
        if (data_at + data_size > page_size_) {
          return Corrupt("page %d node %d value runs past the page", pgno, i);
        }
        data = page.substr(data_at, data_size);
      }
      if (Error err = Entry(tree, key_size, node_flags, data)) return err;
    }
    return Error();
  }

  // Only the first page of a run has a header, so two 4096-byte pages hold up to 8192 - 16 = 8176
  // bytes. The count is tested for zero and against the remaining pages before the size comparison
  // uses it.
  errord::Result<std::string_view> Overflow(uint64_t pgno, uint64_t data_size) {
    if (Error err = Claim(pgno)) return errord::Unexpected(err);
    std::string_view page = PageBytes(pgno);
    const uint32_t count = Get<uint32_t>(page, 12);
    if (Get<uint64_t>(page, 0) != pgno || (Get<uint16_t>(page, 10) & kPageOverflow) == 0 ||
        count == 0 || count > pages_ - pgno || data_size > count * page_size_ - kPageHeader) {
      return errord::Unexpected(Corrupt("overflow page %d is damaged", pgno));
    }
    // The following pages hold raw value bytes, so they are claimed without looking for a header.
    for (uint64_t p = pgno + 1; p < pgno + count; ++p) {
      if (Error err = Claim(p)) return errord::Unexpected(err);
    }
    return file_.substr(pgno * page_size_ + kPageHeader, data_size);
  }

  Error Entry(Tree tree, uint64_t key_size, uint16_t node_flags, std::string_view data) {
    switch (tree) {
      case Tree::kFree: {
        // Key: a transaction id; value: a count and that many free page numbers.
        if (key_size != 8 || data.size() < 8 || data.size() % 8) {
          return Corrupt("free-page record of %d bytes", data.size());
        }
        const uint64_t count = Get<uint64_t>(data, 0);
        // The count itself takes one 8-byte slot: a 24-byte record can name at most 24 / 8 - 1 = 2
        // pages.
        if (count > data.size() / 8 - 1) return Corrupt("free-page record claims %d pages", count);
        for (uint64_t i = 1; i <= count; ++i) {
          if (Error err = Claim(Get<uint64_t>(data, 8 * i))) return err;
        }
        return Error();
      }
      case Tree::kMain:
        if (node_flags & kNodeSubData) {
          // ReadDb does no bounds check, so the size must be right before the call.
          if (data.size() != kDbRecord) return Corrupt("database record of %d bytes", data.size());
          return Walk(ReadDb(data, 0), Tree::kNamed);
        }
        return Error();
      case Tree::kNamed:
        if (node_flags & kNodeSubData) return Corrupt("nested database");
        return Error();
    }
    return Error();
  }

  // A view only: the caller's bytes must outlive the walker and the views it returns.
  std::string_view file_;
  uint64_t page_size_;
  uint64_t pages_;
  std::vector<bool> seen_;
};

}  // namespace

errord::Result<LmdbLayout> CheckLmdbFile(std::string_view file) {
  // Headers LMDB itself refuses (short, no magic, other version) are left to it.
  Meta first{}, second{};
  if (!ReadMeta(file, 0, &first)) return LmdbLayout{};
  // LMDB finds the second meta one page (as the first meta records it) after the first.
  if (!ValidPageSize(first.page_size)) {
    return errord::Unexpected(Error::New(errord::Sprintf("page size %d", first.page_size)));
  }
  if (!ReadMeta(file, first.page_size, &second)) return LmdbLayout{};
  // On equal transaction ids the first meta page is used.
  const Meta& meta = second.txnid > first.txnid ? second : first;
  if (!ValidPageSize(meta.page_size)) {
    return errord::Unexpected(Error::New(errord::Sprintf("page size %d", meta.page_size)));
  }
  // Division drops a partial last page: 10000 bytes at 4096 per page count as 2.
  const uint64_t pages_in_file = file.size() / meta.page_size;
  // The two meta pages make 1 the lowest possible last page. The upper limit also keeps the + 1
  // below, which turns a page number into a count, from wrapping.
  if (meta.last_page < 1 || meta.last_page >= pages_in_file) {
    return errord::Unexpected(Error::New(errord::Sprintf(
        "file is truncated or damaged: %d bytes hold %d pages, its meta page names page %d",
        file.size(), pages_in_file, meta.last_page)));
  }
  Walker walker(file, meta.page_size, meta.last_page + 1);
  if (Error err = walker.Walk(meta.free_db, Tree::kFree)) return errord::Unexpected(err);
  if (Error err = walker.Walk(meta.main_db, Tree::kMain)) return errord::Unexpected(err);
  return LmdbLayout{true, meta.page_size, meta.last_page};
}

}  // namespace corvalod::store
