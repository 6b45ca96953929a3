// CatalogDecoder: the catalog a handle that follows a writer last decoded, kept with the
// bytes it came from, so that the next version of the catalog (a version 8 writer rewrites
// it whole at every commit, and a follower reads it again at every refresh) has only the
// rows whose bytes changed decoded.
//
// Contract:
// - decode(bytes) returns exactly decode_catalog(bytes), value or error, whatever it was
//   given before. A row whose bytes, at its position, begin with the bytes the row at the
//   same position had last time is that row: a MessagePack value is never the prefix of
//   another, so those bytes are its whole encoding (the old and new bytes are compared a
//   block at a time from a row on, so a stretch of unchanged rows costs a memcmp). Any other row is decoded alone when it
//   is an array of scalars (nothing nested, so the whole blob's nesting limit cannot
//   apply), and anything else (another form, trailing bytes, a row that fails alone) has
//   the whole blob decoded, which gives decode_catalog's result and error.
// - The bytes and rows kept are dropped after an error.
//
// Invariants (between calls):
//   1. rows_ is decode_catalog(bytes_); all three are empty after an error or before a call.
//   2. starts_[i] is the offset in bytes_ of row i's encoding; starts_.size() == rows_.size().
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/records.h"

namespace ormel {

class CatalogDecoder {
 public:
  Result<std::vector<CatalogEntry>> decode(std::vector<uint8_t> bytes);

 private:
  // Brings rows_ to `bytes` row by row as the contract says, with each row's offset in
  // `starts`; false to decode whole (rows_ may then be changed in part: the caller sets it).
  bool decode_by_row(std::span<const uint8_t> bytes, std::vector<size_t>& starts);
  size_t old_end(size_t i) const;  // where old row i's bytes end in bytes_

  std::vector<uint8_t> bytes_;
  std::vector<size_t> starts_;
  std::vector<CatalogEntry> rows_;
};

}  // namespace ormel
