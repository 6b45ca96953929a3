#include "core/free_pages.h"

namespace ormel {

void FreePages::assign(const std::vector<bool>& reached, uint64_t from) {
  clear();
  for (uint64_t p = from; p < reached.size();) {
    if (reached[p]) {
      ++p;
      continue;
    }
    const uint64_t start = p;
    while (p < reached.size() && !reached[p]) ++p;
    extents_.emplace(start, p - start);
    pages_ += p - start;
  }
}

std::optional<uint64_t> FreePages::take(uint64_t count) {
  if (count == 0) return std::nullopt;
  for (auto it = extents_.begin(); it != extents_.end(); ++it) {
    const auto [start, length] = *it;
    if (length < count) continue;
    extents_.erase(it);
    if (length > count) extents_.emplace(start + count, length - count);
    pages_ -= count;
    return start;
  }
  return std::nullopt;
}

bool FreePages::take_range(uint64_t start, uint64_t count) {
  if (count == 0) return false;
  auto it = extents_.upper_bound(start);
  if (it == extents_.begin()) return false;
  --it;
  const auto [from, length] = *it;
  if (start - from >= length || length - (start - from) < count) return false;
  extents_.erase(it);
  if (start > from) extents_.emplace(from, start - from);
  if (from + length > start + count) extents_.emplace(start + count, from + length - (start + count));
  pages_ -= count;
  return true;
}

void FreePages::clear() {
  extents_.clear();
  pages_ = 0;
}

}  // namespace ormel
