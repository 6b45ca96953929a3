// The reader table's slots: claiming one, pinning a transaction in it, and the writer's
// scan for the oldest pin.
//
// Invariants:
// 1. A slot's bytes are written only through the File holding its lock.
// 2. A slot is cleared before its lock is released, so the clearing never touches a slot
//    that another File has claimed since.
// 3. A claim writes the whole slot in one write, txn 0 included: a writer that reads the
//    slot before the write lands sees another file's slot, a free one or the slot of an
//    earlier holder, and the follower has read no header yet; a writer that reads it after
//    holds back every state.
#include "core/reader_table.h"

#include <algorithm>
#include <array>
#include <span>

#include "core/byte_order.h"

namespace ormel {
namespace {

constexpr std::array<uint8_t, 4> kMagic = {'O', 'R', 'R', 'D'};
constexpr uint32_t kTableVersion = 1;
constexpr uint64_t kDeviceAt = 8;
constexpr uint64_t kInodeAt = 16;
constexpr uint64_t kTxnAt = 24;
constexpr size_t kTableBytes = size_t{kReaderSlots} * kReaderSlotBytes;

using SlotBytes = std::array<uint8_t, kReaderSlotBytes>;

uint64_t slot_offset(uint32_t slot) { return uint64_t{slot} * kReaderSlotBytes; }

SlotBytes slot_naming(const FileInfo& db, uint64_t txn) {
  SlotBytes bytes{};
  std::copy(kMagic.begin(), kMagic.end(), bytes.begin());
  store_le(bytes.data() + kMagic.size(), kTableVersion);
  store_le(bytes.data() + kDeviceAt, db.device);
  store_le(bytes.data() + kInodeAt, db.inode);
  store_le(bytes.data() + kTxnAt, txn);
  return bytes;
}

bool names_file(std::span<const uint8_t, kReaderSlotBytes> slot, const FileInfo& db) {
  return std::equal(kMagic.begin(), kMagic.end(), slot.begin()) &&
         load_le<uint32_t>(slot.data() + kMagic.size()) == kTableVersion &&
         load_le<uint64_t>(slot.data() + kDeviceAt) == db.device &&
         load_le<uint64_t>(slot.data() + kInodeAt) == db.inode;
}

// The table opened for writing, created (with the database file's access) when missing.
Result<std::unique_ptr<File>> open_for_writing(Env& env, const std::string& path, const FileInfo& db) {
  constexpr OpenMode kExisting{.write = true, .lock = false};
  if (auto opened = env.open_locked(path, kExisting)) return opened;
  auto created = env.open_locked(path, {.write = true, .create = true, .exclusive = true, .lock = false});
  if (!created) return env.open_locked(path, kExisting);  // another follower created it meanwhile
  ORMEL_TRY((*created)->copy_access(db));
  return created;
}

}  // namespace

std::string reader_table_path(Env& env, const std::string& db_path) {
  // A writer and its followers may name the file through different links; the table
  // belongs beside the file itself.
  auto resolved = env.resolve(db_path);
  return (resolved ? *resolved : db_path) + "-readers";
}

Result<std::optional<ReaderSlot>> ReaderSlot::claim(Env& env, const std::string& db_path, const FileInfo& db) {
  auto table = open_for_writing(env, reader_table_path(env, db_path), db);
  if (!table) return std::nullopt;
  for (uint32_t slot = 0; slot < kReaderSlots; ++slot) {
    auto locked = (*table)->try_lock_range(slot_offset(slot), kReaderSlotBytes);
    if (!locked) return std::nullopt;
    if (!*locked) continue;
    ReaderSlot claimed(std::move(*table), slot);
    if (!claimed.table_->write_at(slot_offset(slot), slot_naming(db, 0))) return std::nullopt;
    return claimed;
  }
  return fail(OrmelError::io(std::string(kTooManyReaders)));
}

ReaderSlot& ReaderSlot::operator=(ReaderSlot&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::move(other.table_);
    slot_ = other.slot_;
  }
  return *this;
}

ReaderSlot::~ReaderSlot() { release(); }

Status ReaderSlot::pin(uint64_t txn) {
  std::array<uint8_t, 8> bytes;
  store_le(bytes.data(), txn);
  return table_->write_at(slot_offset(slot_) + kTxnAt, bytes);
}

void ReaderSlot::release() {
  if (!table_) return;
  // Failing either leaves nothing wrong: closing the table releases the lock anyway, and a
  // slot without its lock does not count, whatever it holds.
  const SlotBytes cleared{};
  (void)table_->write_at(slot_offset(slot_), cleared);
  (void)table_->unlock_range(slot_offset(slot_), kReaderSlotBytes);
  table_.reset();
}

Result<std::optional<uint64_t>> oldest_reader_txn(Env& env, const std::string& db_path, const FileInfo& db) {
  const std::string path = reader_table_path(env, db_path);
  if (!env.exists(path)) return std::nullopt;
  auto table = env.open_locked(path, {.lock = false});
  if (!table) {
    if (!env.exists(path)) return std::nullopt;
    return fail(table.error());
  }
  std::array<uint8_t, kTableBytes> bytes{};  // beyond a short table's end: free slots
  ORMEL_TRY((*table)->read_at(0, bytes));
  std::optional<uint64_t> oldest;
  for (uint32_t slot = 0; slot < kReaderSlots; ++slot) {
    std::span<const uint8_t, kReaderSlotBytes> held(bytes.data() + slot_offset(slot), kReaderSlotBytes);
    if (!names_file(held, db)) continue;
    ORMEL_ASSIGN(bool live, (*table)->range_locked_elsewhere(slot_offset(slot), kReaderSlotBytes));
    if (!live) continue;
    const uint64_t txn = load_le<uint64_t>(held.data() + kTxnAt);
    oldest = std::min(oldest.value_or(txn), txn);
  }
  return oldest;
}

}  // namespace ormel
