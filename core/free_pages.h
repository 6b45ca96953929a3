// FreePages: the pages a store may hand out again, as extents of consecutive pages.
//
// Contract:
// - assign(reached, from) makes the set every page p with from <= p < reached.size() and
//   !reached[p]; take(n) removes and returns the first page of the lowest extent holding n
//   pages, or nullopt when none holds n. take_range(start, n) removes exactly those pages
//   when the set holds all of them (and says whether it did).
// - pages() is the number of pages in the set; extents() lists them, ascending.
//
// Invariants:
//   1. Extents are non-empty, ascending, and never touch (adjacent free pages form one).
//   2. pages() is the sum of the extents' lengths.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace ormel {

class FreePages {
 public:
  void assign(const std::vector<bool>& reached, uint64_t from);
  std::optional<uint64_t> take(uint64_t count);
  bool take_range(uint64_t start, uint64_t count);
  void clear();
  bool empty() const { return extents_.empty(); }
  uint64_t pages() const { return pages_; }
  const std::map<uint64_t, uint64_t>& extents() const { return extents_; }  // start -> length

 private:
  std::map<uint64_t, uint64_t> extents_;
  uint64_t pages_ = 0;
};

}  // namespace ormel
