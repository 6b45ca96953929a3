// The catalog blob kept between versions: the writer's encoder re-encodes only changed rows,
// a follower's decoder decodes only changed rows; both must give what a whole encode or
// decode gives.
#include <gtest/gtest.h>

#include "core/catalog_decoder.h"
#include "core/catalog_encoder.h"
#include "core/record_codec.h"

#include <algorithm>
#include <functional>
#include <string>

namespace ormel {
namespace {

using Rows = std::vector<CatalogEntry>;

CatalogEntry row(uint64_t n) {
  return CatalogEntry{(u128{n} << 64) | (n * 7919), 9 + n, 1, static_cast<uint32_t>(600 + n), false,
                      1'700'000'000 + static_cast<int64_t>(n), static_cast<uint32_t>(n % 5)};
}

Rows rows_of(std::span<const uint8_t> bytes) {
  auto decoded = decode_catalog(bytes);
  EXPECT_TRUE(decoded);
  return decoded ? *decoded : Rows{};
}

uint64_t live(const Rows& r) {
  return static_cast<uint64_t>(std::count_if(r.begin(), r.end(), [](const CatalogEntry& e) { return !e.deleted; }));
}

Rows rows(uint64_t n) {
  Rows out;
  for (uint64_t i = 0; i < n; ++i) out.push_back(row(i));
  return out;
}

// Each case starts from a catalog, encodes it, changes it the way a store operation would and
// encodes again: both blobs must be what a full encode gives, and the live count a recount.
// A decoder given the first blob and then the second reads each as the rows encoded.
TEST(CatalogBlob, EveryChangeEncodesAndDecodesLikeAWholeBlob) {
  const struct {
    std::string name;
    uint64_t start;
    std::function<void(Rows&)> change;
  } cases[] = {
      {"nothing changed", 40, [](Rows&) {}},
      {"rows appended", 40,
       [](Rows& r) {
         r.push_back(row(40));
         r.push_back(row(41));
       }},
      {"first row appended to an empty catalog", 0, [](Rows& r) { r.push_back(row(0)); }},
      {"access fields of a middle row, same widths", 40,
       [](Rows& r) {
         r[17].accessed_at += 5;
         r[17].access_count = 3;
       }},
      {"access count alone, the row's last byte", 40, [](Rows& r) { r[21].access_count = 4; }},
      {"access count widens in a middle row", 40, [](Rows& r) { r[3].access_count = 128; }},
      {"accessed_at narrows in the first row", 40, [](Rows& r) { r[0].accessed_at = 4; }},
      {"deleted row brought back, another deleted", 40,
       [](Rows& r) {
         r[2].deleted = false;
         r[9].deleted = true;
       }},
      {"deleted and a record moved", 40,
       [](Rows& r) {
         r[39].deleted = true;
         r[5].start_page = 1u << 20;
       }},
      {"array marker widens at 16 rows", 15, [](Rows& r) { r.push_back(row(15)); }},
      {"array marker widens at 65536 rows", 65535, [](Rows& r) { r.push_back(row(65535)); }},
      {"array marker narrows", 16, [](Rows& r) { r.pop_back(); }},
      {"rows dropped from the end", 40, [](Rows& r) { r.resize(30); }},
      {"emptied", 40, [](Rows& r) { r.clear(); }},
      {"whole list replaced by a snapshot's", 40,
       [](Rows& r) {
         r = rows(25);
         for (auto& e : r) e.accessed_at = -e.accessed_at;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rows catalog = rows(c.start);
    for (size_t i = 2; i < catalog.size(); i += 5) catalog[i].deleted = true;
    CatalogEncoder encoder;
    std::span<const uint8_t> first = encoder.encode(catalog);
    EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.end()), encode_catalog(catalog));
    EXPECT_EQ(encoder.live_rows(), live(catalog));
    c.change(catalog);
    const std::vector<uint8_t> first_bytes(first.begin(), first.end());
    const Rows before = rows_of(first_bytes);
    std::span<const uint8_t> second = encoder.encode(catalog);
    EXPECT_EQ(std::vector<uint8_t>(second.begin(), second.end()), encode_catalog(catalog));
    EXPECT_EQ(encoder.live_rows(), live(catalog));
    CatalogDecoder decoder;
    auto decoded = decoder.decode(first_bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, before);
    decoded = decoder.decode({second.begin(), second.end()});
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, catalog);
  }
}

// A long run of small changes, each encoded and decoded: an error in the kept offsets would
// surface as a wrong byte in a later encode or a wrong row in a later decode. The catalog
// spans many of the blocks the decoder compares at once.
TEST(CatalogBlob, ManySuccessiveChangesStayExact) {
  Rows catalog = rows(2000);
  CatalogEncoder encoder;
  CatalogDecoder decoder;
  for (uint64_t step = 0; step < 300; ++step) {
    CatalogEntry& touched = catalog[(step * 37) % catalog.size()];
    touched.access_count = static_cast<uint32_t>(touched.access_count * 3 + step);  // widths change often
    touched.accessed_at += static_cast<int64_t>(step);
    if (step % 3 == 0) catalog.push_back(row(2000 + step));
    if (step % 50 == 49) catalog[step % 7].deleted = true;
    if (step % 70 == 69) catalog[step % 7].deleted = false;
    if (step % 90 == 89) catalog.resize(catalog.size() - 10);
    std::span<const uint8_t> bytes = encoder.encode(catalog);
    ASSERT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), encode_catalog(catalog)) << "step " << step;
    ASSERT_EQ(encoder.live_rows(), live(catalog)) << "step " << step;
    auto decoded = decoder.decode({bytes.begin(), bytes.end()});
    ASSERT_TRUE(decoded);
    ASSERT_EQ(*decoded, catalog) << "step " << step;
  }
}

// Blobs the engine never writes (another form of a row, nesting, bytes after the array, a
// damaged row) decode, after any earlier blob, exactly as decode_catalog has them: the same
// rows or the same error; and the decoder goes on decoding well after an error.
TEST(CatalogBlob, AnyBlobDecodesAsAWholeDecodeHasIt) {
  const std::vector<uint8_t> base = encode_catalog(rows(20));
  auto with_row = [&](size_t at, std::vector<uint8_t> replacement) {
    std::vector<uint8_t> out = encode_catalog(rows(at));
    out[0] = base[0];  // 20 rows
    out.insert(out.end(), replacement.begin(), replacement.end());
    const std::vector<uint8_t> tail = encode_catalog(rows(20));
    const std::vector<uint8_t> upto = encode_catalog(rows(at + 1));
    out.insert(out.end(), tail.begin() + static_cast<ptrdiff_t>(upto.size()), tail.end());
    return out;
  };
  const std::vector<uint8_t> one = encode_record(row(7));
  std::vector<uint8_t> as_map = pack_to_bytes([&](Packer& pk) {
    pk.pack_map(2);
    pk.pack(std::string("start_page"));
    pk.pack_uint64(16);
    pk.pack(std::string("len"));
    pk.pack_uint64(5);
  });
  std::vector<uint8_t> nested = one;
  nested[0] = static_cast<uint8_t>(nested[0] + 1);  // one field more: an array
  nested.push_back(0x91);
  nested.push_back(0x01);
  std::vector<uint8_t> trailing = base;
  trailing.push_back(0xC0);
  std::vector<uint8_t> truncated(base.begin(), base.end() - 3);
  const struct {
    std::string name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"a row as a map", with_row(7, as_map)},
      {"a row with a nested field", with_row(7, nested)},
      {"a row of the wrong length", with_row(7, {0x92, 0x01, 0x02})},
      {"a row that is no array", with_row(0, {0xC0})},
      {"bytes after the array", trailing},
      {"cut short", truncated},
      {"no array", {0xC3}},
      {"an array longer than the bytes", {0xDD, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto whole = decode_catalog(c.bytes);
    for (const bool after_base : {false, true}) {
      CatalogDecoder decoder;
      if (after_base) ASSERT_TRUE(decoder.decode(base));
      const auto got = decoder.decode(c.bytes);
      ASSERT_EQ(got.has_value(), whole.has_value());
      if (whole) {
        EXPECT_EQ(*got, *whole);
      } else {
        EXPECT_EQ(got.error().message(), whole.error().message());
      }
      auto again = decoder.decode(base);
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, rows(20));
    }
  }
}

}  // namespace
}  // namespace ormel
