// The catalog run, in both layouts (rows with access fields, and the older five-field rows),
// and a follower's row-by-row decoding of one catalog after another: the input read whole,
// then after its first part, must decode exactly as decode_catalog has it.
#include <algorithm>

#include "core/catalog_decoder.h"
#include "core/records.h"
#include "core/store_state.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ormel;

namespace {

void expect_same(const Result<std::vector<CatalogEntry>>& got, const Result<std::vector<CatalogEntry>>& whole) {
  if (got.has_value() != whole.has_value()) fuzz::fail("a follower's decode and a whole decode disagree");
  if (whole ? *got != *whole : got.error().message() != whole.error().message()) {
    fuzz::fail("a follower's decode gives another result than a whole decode");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  const auto whole = decode_catalog(input);
  if (whole) {
    fuzz::expect_stable(*whole, encode_catalog, decode_catalog);
    build_id_index(*whole);
  }
  // As a pair: the first two bytes (little-endian) give the earlier catalog's length; the
  // seeds follow it with a version of it in which some rows changed.
  if (size > 2) {
    const size_t split = std::min<size_t>(size - 2, data[0] | size_t{data[1]} << 8);
    CatalogDecoder decoder;
    const auto earlier = input.subspan(2, split), later = input.subspan(2 + split);
    expect_same(decoder.decode({earlier.begin(), earlier.end()}), decode_catalog(earlier));
    expect_same(decoder.decode({later.begin(), later.end()}), decode_catalog(later));
  }
  expect_same(CatalogDecoder{}.decode({input.begin(), input.end()}), whole);
  if (auto rows = decode_catalog_v4(input)) fuzz::expect_stable(*rows, encode_catalog_v4, decode_catalog_v4);
  return 0;
}
