// Reserving room for a few more elements at a time without losing geometric growth.
//
// std::vector::reserve(n) and std::unordered_map::reserve(n) give exactly what is asked
// for, so a container reserved for size() + k before each small addition is copied or
// rehashed whole every time (at a million rows, tens of milliseconds for two memories).
// reserve_more grows it by at least half when it must grow at all, as insertion itself
// would, so that many small reservations cost amortised constant time.
#pragma once

#include <algorithm>
#include <cstddef>

namespace ormel {

template <class Container>
void reserve_more(Container& c, size_t more) {
  const size_t need = c.size() + more;
  if constexpr (requires { c.capacity(); }) {
    if (need > c.capacity()) c.reserve(std::max(need, c.capacity() + c.capacity() / 2));
  } else {
    if (static_cast<double>(need) > static_cast<double>(c.bucket_count()) * c.max_load_factor()) {
      c.reserve(std::max(need, c.size() + c.size() / 2));
    }
  }
}

}  // namespace ormel
