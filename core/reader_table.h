// The reader table: where handles that follow a writer say which committed state they
// read, so that the writer reuses no page such a state still reaches.
//
// Contract:
// - The table is the file `<database path, links followed>-readers` beside the database:
//   kReaderSlots slots of kReaderSlotBytes, slot i at i * kReaderSlotBytes, each
//   "ORRD" | version u32 | device u64 | inode u64 | txn u64, little-endian. Only followers
//   write it; the first one creates it with the database file's access. A writer only
//   reads it, and never creates it.
// - A slot counts only while some File holds the byte-range lock on its bytes (see
//   File::try_lock_range): a follower that goes, or whose process dies, frees its slot
//   whatever bytes it leaves.
// - ReaderSlot::claim locks a free slot and writes the database file's identity with txn
//   0: "opening, reaching for the newest state", which holds back every state. The holder
//   then reads the header and pins its transaction. nullopt when this process cannot use
//   a table (it cannot be opened or created for writing, takes no byte-range locks, or
//   refuses the slot's bytes): the caller must keep writers away by other means. Every
//   slot live is the Io error kTooManyReaders.
// - pin(txn) records the transaction the holder reads. A holder moving to a newer state
//   keeps the older pin until it has loaded the newer one: the older pin holds back both.
// - Destroying a ReaderSlot clears its bytes, then releases its lock.
// - oldest_reader_txn: the least txn among live slots naming the database file `db`
//   (device and inode; slots of another file, such as one a compaction renamed away, do
//   not count); nullopt when there is no table or no such slot. Bytes that are not a slot
//   of this file never make it fail.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/file.h"

namespace ormel {

inline constexpr uint32_t kReaderSlots = 64;
inline constexpr uint32_t kReaderSlotBytes = 32;
inline constexpr std::string_view kTooManyReaders = "too many readers follow this database (64)";

// Where the table of the database at `db_path` is (`db_path` with links followed, when it
// resolves, and "-readers" appended).
std::string reader_table_path(Env& env, const std::string& db_path);

class ReaderSlot {
 public:
  static Result<std::optional<ReaderSlot>> claim(Env& env, const std::string& db_path, const FileInfo& db);

  ReaderSlot(ReaderSlot&& other) noexcept = default;
  ReaderSlot& operator=(ReaderSlot&& other) noexcept;
  ~ReaderSlot();

  Status pin(uint64_t txn);

 private:
  ReaderSlot(std::unique_ptr<File> table, uint32_t slot) : table_(std::move(table)), slot_(slot) {}
  void release();

  std::unique_ptr<File> table_;  // null once moved from
  uint32_t slot_ = 0;
};

Result<std::optional<uint64_t>> oldest_reader_txn(Env& env, const std::string& db_path, const FileInfo& db);

}  // namespace ormel
