// Page reuse: pages that no retained state reaches are handed out again, so a file whose
// layout reuses pages (version 9) stops growing once its history is full, without a
// compaction inside a flush.
//
// Invariants:
//  1. A sweep runs only between transactions (nothing staged, no batch open), right after a
//     commit, and marks every page the committed header reaches (page 0, the log region,
//     the lists, the index run, the records and cache entries of live rows) and every page
//     each retained snapshot reaches (its catalog, its index run, its live rows' records).
//     Every other page below page_count is free: no committed state names it, so writing it
//     cannot change what a crash at any point recovers.
//  2. A page is handed out at most once per sweep (take removes it from the set), so the
//     pages of later commits, which may lie in the set's pages, are never in the set.
//  3. Before a set is used, the followers are checked (docs/records-and-transactions.md): a
//     live follower pinned at a state older than the sweep's may read pages of the set (a
//     snapshot keeps only its catalog and index; the state a follower holds also names a
//     snapshot list, a cache directory and cache entries), so while one is, nothing is
//     handed out from it. A follower pinned at the sweep's state or later, or registering
//     after the check, reads a state whose pages are all reached or written since.
//  4. Before a page can be handed out, whatever in memory is keyed by a page number and
//     could name its old contents is forgotten: clean cached pages of the set, and the
//     summaries of records that begin in a page of the set (a record's start page is its
//     key; a record beginning in a reached page keeps that key whatever is placed after it).
//     A follower, which knows no free set, forgets its clean cached pages before it reads
//     the state it moves to (forget_reusable_pages), and once it has read it, while its pin
//     still holds the state it leaves, the summaries of the records that state's catalog
//     named and the new one does not (forget_summaries_left_behind).
//  5. Cost: a sweep reads each run the retained states reach once (states share most of
//     theirs) and decodes the rows of every leaf it reads, except the leaves it remembers
//     (invariant 6). It runs once the pages taken since
//     the last one reach due = max(kSweepMinPages, page_count / kSweepFraction) and fewer
//     than due / 4 free pages are left: the file grows by at most about `due` pages beyond
//     what the retained states reach, and a sweep's reading is spread over `due` pages of
//     writes.
//  6. A sweep remembers, for each leaf it reads, the pages its rows name. A leaf a sweep
//     reaches keeps its bytes until a later sweep no longer reaches it (invariants 1 and 2:
//     only the pages of the last sweep's set are handed out), so a later sweep that reaches
//     the same run marks what it remembers instead of reading it. Each sweep forgets the
//     leaves it did not reach, a failed sweep forgets them all, and a leaf is remembered for
//     the list whose walk read it (a malformed file may name one run in two lists).
#include <unordered_set>

#include "core/reader_table.h"
#include "core/store_state.h"

namespace ormel {
namespace {

constexpr uint64_t kSweepMinPages = 64;
constexpr uint64_t kSweepFraction = 16;

// Marks the pages of every run and row reached; a run met before is not walked again, and a
// leaf remembered from an earlier sweep is not read (invariant 6).
class PageMarks final : public ReachVisitor {
 public:
  using Leaf = StoreState::Reuse::Leaf;

  PageMarks(uint64_t page_count, uint16_t version, StoreState::Reuse& reuse)
      : reached_(page_count), version_(version), reuse_(reuse), sweep_(++reuse.sweeps) {}

  // The list the walks that follow read (invariant 6).
  void walking(int list) { list_ = list; }

  bool reach(const RunRef& run) override {
    if (!runs_.insert(run.start).second) return false;
    mark(run.start, run.pages);
    return true;
  }
  bool known_leaf(const RunRef& run) override {
    const auto it = reuse_.leaves.find(run.start);
    if (it == reuse_.leaves.end() || it->second.run != run || it->second.list != list_) {
      leaf_pages_.clear();
      reading_leaf_ = true;
      return false;
    }
    for (const auto& [start, count] : it->second.pages) mark(start, count);
    it->second.sweep = sweep_;
    return true;
  }
  void leaf_read(const RunRef& run) override {
    reuse_.leaves.insert_or_assign(run.start, Leaf{run, list_, std::move(leaf_pages_), sweep_});
    leaf_pages_ = {};
    reading_leaf_ = false;
  }
  void catalog_rows(std::span<const CatalogEntry> rows) override {
    for (const CatalogEntry& row : rows) {
      if (row.deleted) continue;  // nothing reads a deleted row's record
      const RecordPlace at = record_place(version_, row);
      mark_named(at.page, at.pages);
    }
  }
  void directory_rows(std::span<const CacheDirectoryEntry> rows) override {
    for (const CacheDirectoryEntry& row : rows) {
      if (row.deleted) continue;
      const RecordPlace at = entry_place(version_, row);
      mark_named(at.page, at.pages);
    }
  }
  // A page range reached (clipped to the file: a damaged row may name pages beyond it).
  void mark(uint64_t start, uint64_t count) {
    const uint64_t end = start + std::min(count, reached_.size() - std::min<uint64_t>(start, reached_.size()));
    for (uint64_t p = start; p < end; ++p) reached_[p] = true;
  }
  const std::vector<bool>& reached() const { return reached_; }
  // Forgets the leaves this sweep did not reach.
  void forget_unreached_leaves() {
    std::erase_if(reuse_.leaves, [&](const auto& entry) { return entry.second.sweep != sweep_; });
  }

 private:
  // Pages a row names, also remembered for the leaf being read (rows of one leaf mostly
  // name neighbouring pages, so ranges that meet are joined).
  void mark_named(uint64_t start, uint64_t count) {
    mark(start, count);
    if (!reading_leaf_) return;  // rows of a head, not of a leaf
    if (!leaf_pages_.empty()) {
      auto& [last, length] = leaf_pages_.back();
      if (start >= last && start <= last + length) {
        length = std::max(length, start + count - last);
        return;
      }
    }
    leaf_pages_.emplace_back(start, count);
  }

  std::vector<bool> reached_;
  std::unordered_set<uint64_t> runs_;  // start pages of the runs walked
  uint16_t version_;
  StoreState::Reuse& reuse_;
  uint64_t sweep_;
  int list_ = 0;
  bool reading_leaf_ = false;
  std::vector<std::pair<uint64_t, uint64_t>> leaf_pages_;  // of the leaf being read
};

// Marks what the committed header and every retained snapshot reach.
Status mark_reached(StoreState& s, const ReachableLists& lists, PageMarks& marks) {
  const Header& h = s.header;
  Pager& pager = *s.pager;
  marks.mark(0, 1);
  marks.mark(h.wal_start, h.wal_pages);
  std::vector<RunRef> catalogs{catalog_run(h)};
  marks.reach({h.index_start, h.index_pages, h.index_len});
  for (const Snapshot& snap : s.snapshot_manifest) {
    catalogs.push_back(catalog_run(snap));
    marks.reach({snap.index_start, snap.index_pages, snap.index_len});
  }
  enum List { kCatalogs = 1, kSnapshots, kCacheDirectory };
  marks.walking(kCatalogs);
  ORMEL_TRY(lists.walk_catalogs(pager, catalogs, marks));
  marks.walking(kSnapshots);
  ORMEL_TRY(lists.walk_snapshots(pager, snapshot_list_run(h), marks));
  marks.walking(kCacheDirectory);
  return lists.walk_cache_directory(pager, cache_directory_run(h), marks);
}

// Invariant 4, for the records: only the start pages of `catalog` keep their summaries.
void forget_summaries_outside(StoreState& s, const std::vector<CatalogEntry>& catalog) {
  std::unordered_set<uint64_t> current;
  current.reserve(catalog.size());
  for (const CatalogEntry& row : catalog) current.insert(row.start_page);
  s.summaries.forget_unless([&](uint64_t start_page) { return current.contains(start_page); });
}

}  // namespace

Status sweep_free_pages(StoreState& s) {
  const ReachableLists* lists = s.layout->reachable_lists();
  if (lists == nullptr) return {};
  if (s.batch.depth > 0 || s.pager->cache().dirty_count() != 0) {
    return fail(OrmelError::io("internal error: a sweep with staged changes"));
  }
  s.reuse.free.clear();
  s.reuse.taken = 0;
  PageMarks marks(s.header.page_count, s.header.format_version, s.reuse);
  if (Status reached = mark_reached(s, *lists, marks); !reached) {
    s.reuse.leaves.clear();
    return reached;
  }
  marks.forget_unreached_leaves();
  s.reuse.free.assign(marks.reached(), 1);
  for (const auto& [start, count] : s.reuse.free.extents()) {
    for (uint64_t p = start; p < start + count; ++p) s.pager->cache().evict(p);
  }
  const std::vector<bool>& reached = marks.reached();
  const uint16_t version = s.header.format_version;
  s.summaries.forget_unless([&](uint64_t start_page) {
    const uint64_t page = record_first_page(version, start_page);
    return page >= reached.size() || reached[page];  // not in the free set
  });
  s.reuse.swept_at = s.header.txn_id;
  s.reuse.cleared = false;
  s.reuse.refused_at_txn = 0;
  return {};
}

namespace {

// Invariant 3: whether the free set may be handed out now.
bool free_set_cleared(StoreState& s) {
  StoreState::Reuse& r = s.reuse;
  if (r.cleared) return true;
  if (r.refused_at_txn == s.header.txn_id + 1) return false;  // checked during this transaction
  auto file = s.pager->file().info();
  auto oldest = file ? oldest_reader_txn(*s.env, s.path, *file) : Result<std::optional<uint64_t>>(fail(file.error()));
  r.cleared = oldest && (!*oldest || **oldest >= r.swept_at);
  if (!r.cleared) r.refused_at_txn = s.header.txn_id + 1;
  return r.cleared;
}

}  // namespace

uint64_t take_pages(StoreState& s, uint64_t count) {
  if (!s.reuse.free.empty() && free_set_cleared(s)) {
    if (const auto start = s.reuse.free.take(count)) {
      s.reuse.taken += count;
      return *start;
    }
  }
  const uint64_t start = s.header.page_count;
  s.header.page_count += count;
  s.reuse.taken += count;
  return start;
}

bool take_following(StoreState& s, uint64_t page, uint64_t count) {
  if (page + 1 == s.header.page_count) {
    s.header.page_count += count;
  } else if (s.reuse.free.empty() || !free_set_cleared(s) || !s.reuse.free.take_range(page + 1, count)) {
    return false;
  }
  s.reuse.taken += count;
  return true;
}

void reclaim_if_due(StoreState& s) {
  if (s.layout->reachable_lists() == nullptr || s.batch.depth > 0 || s.pager->cache().dirty_count() != 0) return;
  const uint64_t due = std::max(kSweepMinPages, s.header.page_count / kSweepFraction);
  if (s.reuse.taken < due || s.reuse.free.pages() >= due / 4) return;
  // A sweep that cannot read what a state reaches (a damaged page) hands nothing out; the
  // flush that called it has committed, so its error is not the flush's.
  (void)sweep_free_pages(s);
}

void forget_free_pages(StoreState& s) { s.reuse = StoreState::Reuse{}; }

void forget_reusable_pages(StoreState& s) {
  if (s.layout->reachable_lists() != nullptr) s.pager->cache().evict_clean();
}

void forget_summaries_left_behind(StoreState& s, const std::vector<CatalogEntry>& before,
                                  const std::vector<CatalogEntry>& after, bool kept_in_place) {
  if (s.layout->reachable_lists() == nullptr) return;
  if (!kept_in_place) {
    forget_summaries_outside(s, after);
    return;
  }
  // Rows keep their places: only a row whose record moved leaves a start page behind (which
  // may still be another row's: forgetting a summary only costs its computing again).
  std::unordered_set<uint64_t> left;
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i].start_page != after[i].start_page) left.insert(before[i].start_page);
  }
  if (!left.empty()) s.summaries.forget_unless([&](uint64_t start_page) { return !left.contains(start_page); });
}

}  // namespace ormel
