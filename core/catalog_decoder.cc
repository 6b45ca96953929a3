#include "core/catalog_decoder.h"

#include <algorithm>
#include <cstring>

#include "core/msgpack_cursor.h"
#include "core/record_codec.h"

namespace ormel {
namespace {

// Whether the value at the cursor is an array of scalars; moves past it when it is.
bool skip_flat_array(MsgCursor& c) {
  const std::optional<uint32_t> n = c.array();
  if (!n) return false;
  for (uint32_t k = 0; k < *n; ++k) {
    const MsgKind kind = c.kind();
    if (kind == MsgKind::Array || kind == MsgKind::Map || !c.skip()) return false;
  }
  return true;
}

// The offsets of each row of a blob that decode_catalog accepted; nullopt when a row does
// not read as a flat array (then nothing is kept for the next call).
std::optional<std::vector<size_t>> row_starts(std::span<const uint8_t> bytes) {
  MsgCursor c(bytes);
  const std::optional<uint32_t> n = c.array();
  if (!n) return std::nullopt;
  std::vector<size_t> starts;
  starts.reserve(*n);
  for (uint32_t i = 0; i < *n; ++i) {
    starts.push_back(static_cast<size_t>(c.position() - bytes.data()));
    if (!skip_flat_array(c)) return std::nullopt;
  }
  return starts;
}

// How many leading bytes `a` and `b` share: whole blocks compared first, then bytes.
size_t common_prefix(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  constexpr size_t kBlock = 4096;
  const size_t n = std::min(a.size(), b.size());
  size_t k = 0;
  while (k + kBlock <= n && std::memcmp(a.data() + k, b.data() + k, kBlock) == 0) k += kBlock;
  while (k < n && a[k] == b[k]) ++k;
  return k;
}

}  // namespace

size_t CatalogDecoder::old_end(size_t i) const { return i + 1 < starts_.size() ? starts_[i + 1] : bytes_.size(); }

bool CatalogDecoder::decode_by_row(std::span<const uint8_t> bytes, std::vector<size_t>& starts) {
  MsgCursor c(bytes);
  const std::optional<uint32_t> n = c.array();
  if (!n || *n > bytes.size()) return false;
  const size_t old_rows = starts_.size();
  rows_.resize(*n);
  starts.resize(*n);
  size_t at = static_cast<size_t>(c.position() - bytes.data());
  for (size_t i = 0; i < *n;) {
    if (i < old_rows) {
      // The rows from i on whose old bytes recur here, shifted as row i is, keep their values.
      const size_t old_at = starts_[i];
      const size_t same = common_prefix(bytes.subspan(at), std::span<const uint8_t>(bytes_).subspan(old_at));
      size_t j = i;
      for (; j < std::min<size_t>(old_rows, *n) && old_end(j) - old_at <= same; ++j) starts[j] = starts_[j] - old_at + at;
      if (j > i) {
        at += old_end(j - 1) - old_at;
        i = j;
        continue;
      }
    }
    MsgCursor row_cursor(bytes.subspan(at));
    if (!skip_flat_array(row_cursor)) return false;
    const size_t len = static_cast<size_t>(row_cursor.position() - (bytes.data() + at));
    auto row = decode_record<CatalogEntry>(bytes.subspan(at, len));
    if (!row) return false;
    starts[i] = at;
    rows_[i] = *row;
    at += len;
    ++i;
  }
  return at == bytes.size();
}

Result<std::vector<CatalogEntry>> CatalogDecoder::decode(std::vector<uint8_t> bytes) {
  std::vector<size_t> starts;
  if (!decode_by_row(bytes, starts)) {
    auto whole = decode_catalog(bytes);
    std::optional<std::vector<size_t>> found = whole ? row_starts(bytes) : std::nullopt;
    if (!found) {
      bytes_.clear();
      starts_.clear();
      rows_.clear();
      return whole;
    }
    rows_ = std::move(*whole);
    starts = std::move(*found);
  }
  bytes_ = std::move(bytes);
  starts_ = std::move(starts);
  return rows_;
}

}  // namespace ormel
