// Record summaries: reading and decoding the records that recall and search score, one at
// a time, or all missing ones at once (the first scan after opening) on every core.
//
// The bulk path runs in rounds of consecutive missing records, two rounds in flight: while
// worker threads decrypt and decode one round, the calling thread reads the next one from
// the file, helps finish the decoding, then adds the round's summaries while the workers
// decode the next.
//
// Invariants:
//   1. Summaries of missing rows are added in catalog order, so arena slots follow the
//      order in which scans visit the catalog.
//   2. The bulk path gives exactly what summary_of gives row by row: the same payloads
//      (a cached page first, else the file's page, authenticated under the same rule) and
//      the same decoder. A record that fails to authenticate or decode fails the call with
//      the error of the first such row in catalog order, the rows before it summarised; a
//      round that cannot be read fails it once the rounds before it are summarised.
//   3. Only the calling thread touches the file, the cache and the summaries; worker
//      threads decrypt and decode into the buffers of the round they work on, which the
//      calling thread does not touch until they are done with it.
//   4. No round's workers outlive the call.
//   5. A page that records share (packed records, one after another) has one slot in a
//      round's buffers and is fetched and opened once: the first thread that needs it
//      claims it and opens it, any other waits for that one's answer (the opened payload or
//      its error), so every record reads the same payload or fails with the same error.
#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "core/parallel.h"
#include "core/store_state.h"

namespace ormel {
namespace {

constexpr size_t kBulkMinimum = 256;     // fewer missing records are read one by one
constexpr uint64_t kRoundPages = 1024;   // pages fetched per round (8 MiB of images)
constexpr size_t kChunk = 16;            // records a thread claims at a time
constexpr unsigned kMaxWorkers = 8;

// One missing record of a round: its catalog row and where its pages sit in the buffers.
struct Pending {
  size_t row;
  uint64_t at;         // index of its first page in the round's buffers
  uint64_t vector_at;  // where its vector goes in the round's vector buffer
};

// Pages of the file that follow each other, at slots that follow each other: one read.
struct Extent {
  uint64_t page, slot, count;
};

// The state of a page slot (invariant 5).
enum SlotState : uint8_t { kSealed, kOpening, kOpen, kFailed };

// A record decoded for its summary: read in place when it has the form the engine writes
// and a vector of the database's width, its vector into `vector`; otherwise by
// decode_memory (with the width check), whose result `general` holds.
struct Decoded {
  std::optional<Result<Memory>> general;
  MemoryFields fields;
};

void decode_for_summary(std::span<const uint8_t> bytes, uint64_t dims, std::span<float> vector, Decoded& out) {
  if (read_memory_fields(bytes, out.fields) && vector_size(out.fields) == dims && vector.size() == dims) {
    read_vector(out.fields, vector);
    out.general.reset();
    return;
  }
  Result<Memory> m = decode_memory(bytes);
  if (m) {
    if (Status width = check_vector_width(*m, dims); !width) m = fail(width.error());
  }
  out.general = std::move(m);
}

// Room for the vector of a record of `len` bytes: a vector of `dims` components takes at
// least 4 bytes each (5 as float 32 items), so a shorter record needs none (the header's width is unauthenticated
// and must not size an allocation on its own).
uint64_t vector_room(uint64_t len, uint64_t dims) { return len / 4 >= dims ? dims : 0; }

// Adds the summary of a decoded record; its error when the record could not be decoded.
Result<uint32_t> add_decoded(RecordSummaries& summaries, uint64_t start_page, Decoded& d,
                             std::span<const float> vector) {
  if (!d.general) return summaries.add(start_page, d.fields, vector, sum_of_squares(vector));
  ORMEL_ASSIGN(const Memory& m, std::move(*d.general));
  return summaries.add(start_page, m);
}

// One round: its records, the buffers they are read and decoded into, and the threads
// decoding it.
struct Round {
  std::vector<Pending> records;
  std::vector<Extent> extents;
  std::vector<uint8_t> images, payloads;
  std::vector<bool> part;
  std::unique_ptr<std::atomic<uint8_t>[]> slots;  // a SlotState each
  std::vector<std::optional<OrmelError>> slot_errors;
  std::vector<float> vectors;
  std::vector<Decoded> decoded;
  Status fetched;                  // the failure to read the round, if any
  std::atomic<size_t> claimed{0};  // records handed out to decoding threads
  std::vector<std::thread> workers;
};

// Opens the page at slot `i` (file page `page`) unless another thread has (invariant 5).
Status open_slot(const StoreState& s, PageCipher& cipher, Round& r, uint64_t i, uint64_t page) {
  std::atomic<uint8_t>& state = r.slots[i];
  uint8_t seen = kSealed;
  if (state.compare_exchange_strong(seen, kOpening, std::memory_order_acquire)) {
    const auto image = std::span<const uint8_t>(r.images).subspan(i * PAGE_SIZE).first<PAGE_SIZE>();
    const auto payload = std::span(r.payloads).subspan(i * PAGE_PAYLOAD).first<PAGE_PAYLOAD>();
    const Status opened = s.pager->open_image(cipher, page, image, payload);
    if (!opened) r.slot_errors[i] = opened.error();
    state.store(opened ? kOpen : kFailed, std::memory_order_release);
    return opened;
  }
  while (seen == kOpening) {
    std::this_thread::yield();
    seen = state.load(std::memory_order_acquire);
  }
  if (seen == kFailed) return fail(*r.slot_errors[i]);
  return {};
}

// Opens the sealed pages of each record of the round and decodes it, claiming records a
// chunk at a time until none remain.
void decode_claimed(const StoreState& s, Round& r) {
  PageCipher cipher(s.pager->dek());
  const std::span<const uint8_t> payloads(r.payloads);
  for (size_t begin = r.claimed.fetch_add(kChunk); begin < r.records.size(); begin = r.claimed.fetch_add(kChunk)) {
    for (size_t k = begin; k < std::min(begin + kChunk, r.records.size()); ++k) {
      const Pending& pending = r.records[k];
      const RecordPlace at = record_place(s.header.format_version, s.catalog[pending.row]);
      Status opened;
      for (uint64_t p = 0; p < at.pages && opened; ++p) opened = open_slot(s, cipher, r, pending.at + p, at.page + p);
      if (!opened) {
        r.decoded[k].general = fail(opened.error());
        continue;
      }
      const auto bytes = placed_bytes(payloads.subspan(pending.at * PAGE_PAYLOAD, at.pages * PAGE_PAYLOAD), at);
      const auto vector = std::span(r.vectors).subspan(pending.vector_at, vector_room(at.len, s.dimensions));
      decode_for_summary(bytes, s.dimensions, vector, r.decoded[k]);
    }
  }
}

// Plans the next round from missing[next] on and reads its pages (pages that follow each
// other on disk in one read, a page that records share once); a failed read is kept in
// r.fetched.
void fill_round(StoreState& s, const std::vector<size_t>& missing, size_t& next, Round& r) {
  r.records.clear();
  r.extents.clear();
  uint64_t pages = 0, floats = 0;
  while (next < missing.size()) {
    const RecordPlace at = record_place(s.header.format_version, s.catalog[missing[next]]);
    // A record that begins in the page the last one ended in shares its slot.
    const bool shares = at.pages > 0 && !r.extents.empty() &&
                        at.page + 1 == r.extents.back().page + r.extents.back().count;
    const uint64_t added = at.pages - (shares ? 1 : 0);
    if (!r.records.empty() && pages + added > kRoundPages) break;
    r.records.push_back({missing[next], shares ? pages - 1 : pages, floats});
    if (added > 0) {
      const uint64_t from = at.page + (shares ? 1 : 0);
      if (!r.extents.empty() && r.extents.back().page + r.extents.back().count == from) {
        r.extents.back().count += added;
      } else {
        r.extents.push_back({from, pages, added});
      }
    }
    pages += added;
    floats += vector_room(at.len, s.dimensions);
    ++next;
  }
  r.images.resize(pages * PAGE_SIZE);
  r.payloads.resize(pages * PAGE_PAYLOAD);
  r.slots = std::make_unique<std::atomic<uint8_t>[]>(pages);
  r.slot_errors.assign(pages, std::nullopt);
  r.vectors.resize(floats);
  r.decoded.assign(r.records.size(), Decoded{});
  r.fetched = {};
  for (const Extent& e : r.extents) {
    const auto images = std::span(r.images).subspan(e.slot * PAGE_SIZE, e.count * PAGE_SIZE);
    const auto payloads = std::span(r.payloads).subspan(e.slot * PAGE_PAYLOAD, e.count * PAGE_PAYLOAD);
    r.fetched = s.pager->fetch_pages(e.page, e.count, images, payloads, r.part);
    if (!r.fetched) break;
    for (uint64_t i = 0; i < e.count; ++i) r.slots[e.slot + i] = r.part[i] ? kSealed : kOpen;
  }
}

// Starts `threads` workers on a read round (none for a round that could not be read). A
// thread that cannot be started leaves its share to the others and to finish_round.
void start_round(const StoreState& s, Round& r, unsigned threads) {
  r.claimed = 0;
  if (!r.fetched) return;
  for (unsigned t = 0; t < threads; ++t) {
    try {
      r.workers.emplace_back([&s, &r] { decode_claimed(s, r); });
    } catch (...) {
      break;
    }
  }
}

void join_workers(Round& r) {
  for (std::thread& t : r.workers) t.join();
  r.workers.clear();
}

// The calling thread decodes what is left of the round, then waits for its workers.
void finish_round(const StoreState& s, Round& r) {
  if (r.fetched) decode_claimed(s, r);
  join_workers(r);
}

// Adds the summaries of a decoded round in catalog order (invariant 1): the records read in
// place together, their vectors placed in the arena at once, a record decode_memory read on
// its own; the first record that failed ends the round with its error, the records before
// it summarised (invariant 2).
Status add_round(StoreState& s, Round& r, std::vector<uint32_t>& positions) {
  std::vector<size_t> rows;
  std::vector<uint64_t> start_pages;
  std::vector<MemoryFields> fields;
  std::vector<std::span<const float>> vectors;
  const auto add_read = [&] {
    s.summaries.add_many(start_pages, fields, vectors);
    for (size_t i = 0; i < rows.size(); ++i) positions[rows[i]] = s.summaries.find(rows[i], start_pages[i]);
    rows.clear();
    start_pages.clear();
    fields.clear();
    vectors.clear();
  };
  for (size_t k = 0; k < r.records.size(); ++k) {
    const Pending& pending = r.records[k];
    const CatalogEntry& entry = s.catalog[pending.row];
    Decoded& d = r.decoded[k];
    const auto vector =
        std::span<const float>(r.vectors).subspan(pending.vector_at, vector_room(entry.len, s.dimensions));
    if (!d.general) {
      rows.push_back(pending.row);
      start_pages.push_back(entry.start_page);
      fields.push_back(d.fields);
      vectors.push_back(vector);
      continue;
    }
    add_read();
    ORMEL_TRY(add_decoded(s.summaries, entry.start_page, d, vector));
    positions[pending.row] = s.summaries.find(pending.row, entry.start_page);
  }
  add_read();
  return {};
}

// Waits for the workers of both rounds however the bulk load ends (invariant 4).
struct JoinRounds {
  Round (&rounds)[2];
  ~JoinRounds() {
    for (Round& r : rounds) join_workers(r);
  }
};

}  // namespace

Result<uint32_t> summary_of(StoreState& s, size_t row) {
  const CatalogEntry& entry = s.catalog[row];
  const uint32_t found = s.summaries.find(row, entry.start_page);
  if (found != RecordSummaries::kNone) return found;
  ORMEL_ASSIGN(const std::vector<uint8_t> bytes, read_record(*s.pager, entry));
  std::vector<float> vector(vector_room(bytes.size(), s.dimensions));
  Decoded decoded;
  decode_for_summary(bytes, s.dimensions, vector, decoded);
  ORMEL_TRY(add_decoded(s.summaries, entry.start_page, decoded, vector));
  return s.summaries.find(row, entry.start_page);
}

Result<std::vector<uint32_t>> live_summaries(StoreState& s) {
  std::vector<uint32_t> positions(s.catalog.size(), RecordSummaries::kNone);
  // Rows whose remembered position holds, found side by side on a large catalog; the rest
  // are looked up (and remembered) on this thread.
  const size_t parts = s.catalog.size() >= kSplitRows ? worker_count() : 1;
  std::vector<std::vector<size_t>> unhinted((s.catalog.size() + kChunkRows - 1) / kChunkRows);  // by chunk
  run_chunks(s.catalog.size(), kChunkRows, parts, [&](size_t begin, size_t end, size_t) {
    for (size_t i = begin; i < end; ++i) {
      if (s.catalog[i].deleted) continue;
      positions[i] = s.summaries.find_hinted(i, s.catalog[i].start_page);
      if (positions[i] == RecordSummaries::kNone) unhinted[begin / kChunkRows].push_back(i);
    }
  });
  std::vector<size_t> missing;
  for (const std::vector<size_t>& rows : unhinted) {
    for (size_t i : rows) {
      positions[i] = s.summaries.find(i, s.catalog[i].start_page);
      if (positions[i] == RecordSummaries::kNone) missing.push_back(i);
    }
  }
  if (missing.size() < kBulkMinimum) {
    for (size_t row : missing) {
      ORMEL_ASSIGN(positions[row], summary_of(s, row));
    }
    return positions;
  }
  s.summaries.reserve(missing.size());
  // The calling thread reads the file and adds the summaries; the rest decode.
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 2u, kMaxWorkers) - 1;
  Round rounds[2];
  const JoinRounds join{rounds};
  Round* current = &rounds[0];
  Round* following = &rounds[1];
  size_t next = 0;
  fill_round(s, missing, next, *current);
  start_round(s, *current, workers);
  fill_round(s, missing, next, *following);
  while (!current->records.empty()) {
    finish_round(s, *current);
    if (!following->records.empty()) start_round(s, *following, workers);
    ORMEL_TRY(current->fetched);
    ORMEL_TRY(add_round(s, *current, positions));
    // The next round but one reuses the buffers just added from.
    fill_round(s, missing, next, *current);
    std::swap(current, following);
  }
  return positions;
}

}  // namespace ormel
