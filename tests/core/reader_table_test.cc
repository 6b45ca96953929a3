// The reader table: slots claimed and pinned by handles (two in one process are distinct
// holders), freed when their holder goes or its process dies, a table full of them, slots
// of another file and bytes that are no slot at all; and the followers of a store that
// register there, move their pin on refresh, or hold the shared lock where they cannot.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/byte_order.h"
#include "core/reader_table.h"
#include "tests/core/support/store_fixture.h"
#include "tests/core/support/temp_dir.h"

namespace ormel {
namespace {

using testing::ForwardingEnv;
using testing::ForwardingFile;
using testing::kDbPath;
using testing::kDims;
using testing::kPassphrase;
using testing::MemEnv;
using testing::sample_memory;

const std::string kTablePath = std::string(kDbPath) + "-readers";

FileInfo db_info(Env& env, const std::string& path = kDbPath) {
  auto info = env.info(path);
  EXPECT_TRUE(info) << info.error().message();
  return info ? *info : FileInfo{};
}

// A database file for the table's own tests: its contents do not matter there.
FileInfo make_db(MemEnv& env) {
  env.write_file(kDbPath, {});
  return db_info(env);
}

ReaderSlot must_claim(Env& env, const FileInfo& db, const std::string& path = kDbPath) {
  auto slot = ReaderSlot::claim(env, path, db);
  EXPECT_TRUE(slot && *slot) << (slot ? "no table" : slot.error().message());
  return std::move(slot.value().value());
}

std::optional<uint64_t> oldest(Env& env, const FileInfo& db, const std::string& path = kDbPath) {
  auto found = oldest_reader_txn(env, path, db);
  EXPECT_TRUE(found) << found.error().message();
  return found ? *found : std::optional<uint64_t>(12345);
}

TEST(ReaderTable, HandlesInOneProcessHoldSlotsOfTheirOwnUntilTheyGo) {
  MemEnv env;
  const FileInfo db = make_db(env);
  EXPECT_EQ(oldest(env, db), std::nullopt);
  EXPECT_FALSE(env.exists(kTablePath));  // the writer's look never creates the table

  std::optional<ReaderSlot> a = must_claim(env, db);
  EXPECT_EQ(oldest(env, db), 0u);  // opening: holds back every state
  ASSERT_TRUE(a->pin(7));
  EXPECT_EQ(oldest(env, db), 7u);
  std::optional<ReaderSlot> b = must_claim(env, db);  // opening the table again keeps a's slot
  EXPECT_EQ(oldest(env, db), 0u);
  ASSERT_TRUE(b->pin(5));
  EXPECT_EQ(oldest(env, db), 5u);
  ASSERT_TRUE(b->pin(9));
  EXPECT_EQ(oldest(env, db), 7u);

  a.reset();
  EXPECT_EQ(oldest(env, db), 9u);
  std::optional<ReaderSlot> moved(std::move(*b));
  b.reset();  // the moved-from slot frees nothing
  EXPECT_EQ(oldest(env, db), 9u);
  moved.reset();
  EXPECT_EQ(oldest(env, db), std::nullopt);
  EXPECT_EQ(env.read_file(kTablePath), std::vector<uint8_t>(2 * kReaderSlotBytes, 0));  // cleared as it goes
}

TEST(ReaderTable, OnlySlotsNamingTheFileCount) {
  MemEnv env;
  const FileInfo db = make_db(env);
  const FileInfo renamed_away{db.device, db.inode + 1};
  const FileInfo other_device{db.device + 1, db.inode};
  ReaderSlot current = must_claim(env, db);
  ReaderSlot old = must_claim(env, renamed_away);
  ReaderSlot elsewhere = must_claim(env, other_device);
  ASSERT_TRUE(current.pin(8));
  ASSERT_TRUE(old.pin(2));
  ASSERT_TRUE(elsewhere.pin(3));
  EXPECT_EQ(oldest(env, db), 8u);
  EXPECT_EQ(oldest(env, renamed_away), 2u);
  EXPECT_EQ(oldest(env, other_device), 3u);
}

TEST(ReaderTable, CreatedWithTheDatabaseFilesAccess) {
  MemEnv env;
  make_db(env);
  const FileInfo access{0, 0, 0640, 7, 9};
  {
    auto file = env.open_locked(kDbPath, {.write = true});
    ASSERT_TRUE(file && (*file)->copy_access(access));
  }
  ReaderSlot slot = must_claim(env, db_info(env));
  const FileInfo table = db_info(env, kTablePath);
  EXPECT_EQ(std::tuple(table.mode, table.owner, table.group), std::tuple(0640u, 7u, 9u));
}

TEST(ReaderTable, AFullTableRefusesTheNextReaderUntilOneGoes) {
  MemEnv env;
  const FileInfo db = make_db(env);
  std::vector<ReaderSlot> held;
  for (uint32_t i = 0; i < kReaderSlots; ++i) {
    held.push_back(must_claim(env, db));
    ASSERT_TRUE(held.back().pin(100 + i));
  }
  auto refused = ReaderSlot::claim(env, kDbPath, db);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), OrmelError::io(std::string(kTooManyReaders)));
  EXPECT_EQ(refused.error().message(), "io error: too many readers follow this database (64)");
  EXPECT_EQ(oldest(env, db), 100u);

  held.erase(held.begin() + 10);  // slot 10 goes
  ReaderSlot again = must_claim(env, db);
  ASSERT_TRUE(again.pin(50));
  EXPECT_EQ(oldest(env, db), 50u);
}

using SlotBytes = std::array<uint8_t, kReaderSlotBytes>;

SlotBytes slot_bytes(const char (&magic)[5], uint32_t version, const FileInfo& names, uint64_t txn) {
  SlotBytes bytes{};
  std::copy(magic, magic + 4, bytes.begin());
  store_le(bytes.data() + 4, version);
  store_le(bytes.data() + 8, names.device);
  store_le(bytes.data() + 16, names.inode);
  store_le(bytes.data() + 24, txn);
  return bytes;
}

struct TableCase {
  const char* name;
  std::vector<std::pair<uint32_t, SlotBytes>> slots;  // what lies at which slot (the rest: 0xFF)
  std::vector<uint32_t> held;                        // slots some other handle holds locked
  size_t size;                                       // the table's length in bytes
  std::optional<uint64_t> oldest;
};

// A table whose bytes were left by anything: only held slots naming the file in this
// table's version count, and what lies past the file's end reads as zeros.
TEST(ReaderTable, BytesThatAreNoSlotOfTheFileNeverCount) {
  MemEnv env;
  const FileInfo db = make_db(env);
  const FileInfo other_inode{db.device, db.inode + 1};
  const FileInfo other_device{db.device + 1, db.inode};
  const uint32_t kAll = kReaderSlots * kReaderSlotBytes;
  const TableCase cases[] = {
      {"empty", {}, {}, 0, std::nullopt},
      {"every slot garbage and held", {}, {0, 1, 2, 31, 63}, kAll, std::nullopt},
      {"a slot of the file nobody holds", {{4, slot_bytes("ORRD", 1, db, 3)}}, {}, kAll, std::nullopt},
      {"held, of another inode", {{4, slot_bytes("ORRD", 1, other_inode, 3)}}, {4}, kAll, std::nullopt},
      {"held, of another device", {{4, slot_bytes("ORRD", 1, other_device, 3)}}, {4}, kAll, std::nullopt},
      {"held, another magic", {{4, slot_bytes("ORRX", 1, db, 3)}}, {4}, kAll, std::nullopt},
      {"held, another version", {{4, slot_bytes("ORRD", 2, db, 3)}}, {4}, kAll, std::nullopt},
      {"held, beyond the last slot", {}, {kReaderSlots}, kAll + kReaderSlotBytes, std::nullopt},
      {"held among garbage", {{5, slot_bytes("ORRD", 1, db, 8)}, {9, slot_bytes("ORRD", 1, db, 4)}}, {0, 5, 7}, kAll,
       8},
      {"held, txn past the file's end", {{1, slot_bytes("ORRD", 1, db, 6)}}, {1}, kReaderSlotBytes + 24, 0},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> table(std::max<size_t>(c.size, kAll + kReaderSlotBytes), 0xFF);
    // Beyond the last slot, a slot of the file that must not be read either.
    const SlotBytes beyond = slot_bytes("ORRD", 1, db, 1);
    std::copy(beyond.begin(), beyond.end(), table.begin() + kAll);
    for (const auto& [slot, bytes] : c.slots) {
      std::copy(bytes.begin(), bytes.end(), table.begin() + slot * kReaderSlotBytes);
    }
    table.resize(c.size);
    env.write_file(kTablePath, table);
    auto holder = env.open_locked(kTablePath, {.lock = false});
    ASSERT_TRUE(holder);
    for (uint32_t slot : c.held) ASSERT_TRUE((*holder)->try_lock_range(slot * kReaderSlotBytes, kReaderSlotBytes));
    EXPECT_EQ(oldest(env, db), c.oldest);

    // A reader claims a free slot whatever it held before, and counts from then on.
    {
      ReaderSlot claimed = must_claim(env, db);
      ASSERT_TRUE(claimed.pin(2));
      EXPECT_EQ(oldest(env, db), std::min(c.oldest.value_or(2), uint64_t{2}));
    }
    EXPECT_EQ(oldest(env, db), c.oldest);
  }
}

// What a table of an environment cannot do for this process.
enum class Refusal { Open, RangeLocks, Writes };

class RefusingFile final : public ForwardingFile {
 public:
  RefusingFile(std::unique_ptr<File> base, Refusal refusal) : ForwardingFile(std::move(base)), refusal_(refusal) {}
  Status write_at(uint64_t offset, std::span<const uint8_t> data) override {
    if (refusal_ == Refusal::Writes) return fail(OrmelError::io_errno(ENOSPC));
    return ForwardingFile::write_at(offset, data);
  }
  Result<bool> try_lock_range(uint64_t offset, uint64_t len) override {
    if (refusal_ == Refusal::RangeLocks) return File::try_lock_range(offset, len);  // the default: none
    return ForwardingFile::try_lock_range(offset, len);
  }

 private:
  Refusal refusal_;
};

// Refuses what `refusal` says to every reader table; the database file is left alone.
class RefusingTableEnv final : public ForwardingEnv {
 public:
  RefusingTableEnv(Env* base, Refusal refusal) : ForwardingEnv(base), refusal_(refusal) {}
  Result<std::unique_ptr<File>> open_locked(const std::string& path, OpenMode mode) override {
    if (!path.ends_with("-readers")) return ForwardingEnv::open_locked(path, mode);
    if (refusal_ == Refusal::Open) return fail(OrmelError::io_errno(EACCES));
    ORMEL_ASSIGN(auto file, ForwardingEnv::open_locked(path, mode));
    return std::unique_ptr<File>(new RefusingFile(std::move(file), refusal_));
  }

 private:
  Refusal refusal_;
};

const std::pair<const char*, Refusal> kRefusals[] = {
    {"the table cannot be opened", Refusal::Open},
    {"no byte-range locks", Refusal::RangeLocks},
    {"the slot cannot be written", Refusal::Writes},
};

TEST(ReaderTable, NoSlotWhereTheTableCannotServe) {
  auto unsupported = RefusingFile(nullptr, Refusal::RangeLocks).try_lock_range(0, 1);
  EXPECT_EQ(unsupported.error().message(), "io error: byte-range locks are not supported");
  for (const auto& [name, refusal] : kRefusals) {
    SCOPED_TRACE(name);
    MemEnv env;
    const FileInfo db = make_db(env);
    RefusingTableEnv refusing(&env, refusal);
    auto claimed = ReaderSlot::claim(refusing, kDbPath, db);
    ASSERT_TRUE(claimed) << claimed.error().message();
    EXPECT_FALSE(*claimed);
    EXPECT_EQ(oldest(env, db), std::nullopt);  // nothing left held
    ReaderSlot next = must_claim(env, db);     // and slot 0 is free again
    EXPECT_EQ(oldest(env, db), 0u);
  }
}

// Real files: a slot held by another process counts until that process exits or is killed.
TEST(ReaderTable, ASlotOfAnotherProcessGoesWithIt) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "exits");
    testing::TempDir dir;
    const std::string path = (dir / "db.ormel").string();
    {
      auto created = posix_env()->open_locked(path, {.write = true, .create = true});
      ASSERT_TRUE(created && (*created)->copy_access(FileInfo{0, 0, 0600, getuid(), getgid()}));
    }
    const FileInfo db = db_info(*posix_env(), path);
    std::optional<ReaderSlot> mine = must_claim(*posix_env(), db, path);
    ASSERT_TRUE(mine->pin(10));
    std::optional<ReaderSlot> beside = must_claim(*posix_env(), db, path);  // another description, same process
    ASSERT_TRUE(beside->pin(12));

    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // _exit runs no destructor: the parent's slots stay as they are.
      auto slot = ReaderSlot::claim(*posix_env(), path, db);
      const char ok = slot && *slot && (*slot)->pin(4) ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      char byte;
      (void)!::read(go[0], &byte, 1);
      ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    EXPECT_EQ(oldest(*posix_env(), db, path), 4u);
    if (killed) {
      ::kill(child, SIGKILL);
    } else {
      ASSERT_EQ(::write(go[1], "x", 1), 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
    EXPECT_EQ(oldest(*posix_env(), db, path), 10u);
    beside.reset();
    EXPECT_EQ(oldest(*posix_env(), db, path), 10u);
    mine.reset();
    EXPECT_EQ(oldest(*posix_env(), db, path), std::nullopt);

    struct stat table;
    ASSERT_EQ(::stat((path + "-readers").c_str(), &table), 0);
    EXPECT_EQ(table.st_mode & 07777, 0600u);
  }
}

// Store followers on MemEnv.

std::unique_ptr<Ormel> must_open_writer(Env& env, uint16_t format_version) {
  auto db = Ormel::open(kDbPath, kPassphrase, kDims, false, &env, format_version);
  EXPECT_TRUE(db) << db.error().message();
  return db ? std::move(*db) : nullptr;
}

std::unique_ptr<Ormel> must_follow(Env& env) {
  auto follower = Ormel::open_following(kDbPath, kPassphrase, &env);
  EXPECT_TRUE(follower) << follower.error().message();
  return follower ? std::move(*follower) : nullptr;
}

Status commit(Ormel& db, uint32_t i) {
  ORMEL_TRY(db.remember(sample_memory(i)));
  return db.flush();
}

uint64_t txn_of(Ormel& db) {
  auto state = testing::observe(db);
  EXPECT_TRUE(state) << state.error().message();
  return state ? state->txn_id : 0;
}

// Notes, at every read of a database's page 0 through it, the oldest pin a writer would
// see at that moment.
class HeaderReadProbe final : public ForwardingEnv {
 public:
  explicit HeaderReadProbe(MemEnv& base) : ForwardingEnv(&base), base_(base) {}
  std::vector<std::optional<uint64_t>> seen;

  void note() { seen.push_back(oldest(base_, db_info(base_))); }

 protected:
  std::unique_ptr<File> wrap(std::unique_ptr<File> file) override;

 private:
  MemEnv& base_;
};

class ProbedFile final : public ForwardingFile {
 public:
  ProbedFile(std::unique_ptr<File> base, HeaderReadProbe& probe) : ForwardingFile(std::move(base)), probe_(probe) {}
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) override {
    if (offset == 0 && buf.size() == PAGE_SIZE) probe_.note();
    return ForwardingFile::read_at(offset, buf);
  }

 private:
  HeaderReadProbe& probe_;
};

std::unique_ptr<File> HeaderReadProbe::wrap(std::unique_ptr<File> file) {
  return std::make_unique<ProbedFile>(std::move(file), *this);
}

struct VersionCase {
  uint16_t format_version;
  bool registers;
};

// A version 9 follower is registered (txn 0) before it reads the header it keeps, pins that
// header's transaction, keeps it while refresh() reads a newer one, then pins that. A
// version 8 follower leaves no table behind.
TEST(ReaderTableFollowers, RegisterBeforeReadingAndMoveThePinOnRefresh) {
  for (const VersionCase c : {VersionCase{8, false}, VersionCase{9, true}}) {
    SCOPED_TRACE(c.format_version);
    MemEnv env;
    auto writer = must_open_writer(env, c.format_version);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(commit(*writer, 0));
    const uint64_t opened_at = txn_of(*writer);
    const FileInfo db = db_info(env);

    HeaderReadProbe probe(env);
    auto follower = must_follow(probe);
    ASSERT_TRUE(follower);
    using Seen = std::vector<std::optional<uint64_t>>;
    // The first read only tells the file's version; the one kept comes after the claim.
    EXPECT_EQ(probe.seen, (c.registers ? Seen{std::nullopt, 0} : Seen{std::nullopt}));
    EXPECT_EQ(env.exists(kTablePath), c.registers);
    const std::optional<uint64_t> pinned_open = c.registers ? std::optional(opened_at) : std::nullopt;
    EXPECT_EQ(oldest(env, db), pinned_open);

    ASSERT_TRUE(commit(*writer, 1));
    ASSERT_TRUE(commit(*writer, 2));
    EXPECT_EQ(oldest(env, db), pinned_open);
    probe.seen.clear();
    auto moved = follower->refresh();
    ASSERT_TRUE(moved && *moved);
    EXPECT_EQ(probe.seen, Seen{pinned_open});  // the older pin while the newer state loads
    EXPECT_EQ(txn_of(*follower), txn_of(*writer));
    const std::optional<uint64_t> pinned_now = c.registers ? std::optional(txn_of(*writer)) : std::nullopt;
    EXPECT_EQ(oldest(env, db), pinned_now);

    follower.reset();
    EXPECT_EQ(oldest(env, db), std::nullopt);
  }
}

// After a compaction renames a new file over the path, refresh() registers for the new file
// and frees its slot for the old one.
TEST(ReaderTableFollowers, RefreshToACompactedFileMovesTheSlot) {
  MemEnv env;
  auto writer = must_open_writer(env, 9);
  ASSERT_TRUE(writer);
  for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(commit(*writer, i));
  ASSERT_TRUE(writer->delete_memory(sample_memory(1).id) && writer->flush());
  auto follower = must_follow(env);
  ASSERT_TRUE(follower);
  const FileInfo old_file = db_info(env);
  EXPECT_EQ(oldest(env, old_file), txn_of(*follower));

  auto compacted = writer->compact(false);
  ASSERT_TRUE(compacted) << compacted.error().message();
  const FileInfo new_file = db_info(env);
  ASSERT_FALSE(new_file.same_file(old_file));
  EXPECT_EQ(oldest(env, new_file), std::nullopt);
  EXPECT_EQ(oldest(env, old_file), txn_of(*follower));

  auto moved = follower->refresh();
  ASSERT_TRUE(moved && *moved) << (moved ? "not moved" : moved.error().message());
  EXPECT_EQ(oldest(env, old_file), std::nullopt);
  EXPECT_EQ(oldest(env, new_file), txn_of(*writer));
}

// A follower that cannot use the table holds the shared lock instead: it cannot open
// beside a version 9 writer, and no writer opens beside it. A version 8 file needs neither.
TEST(ReaderTableFollowers, WithoutATableTheSharedLockKeepsWritersAway) {
  for (const auto& [name, refusal] : kRefusals) {
    SCOPED_TRACE(name);
    MemEnv env;
    RefusingTableEnv refusing(&env, refusal);
    uint64_t committed = 0;
    {
      auto writer = must_open_writer(env, 9);
      ASSERT_TRUE(writer && commit(*writer, 0));
      committed = txn_of(*writer);
      auto beside = Ormel::open_following(kDbPath, kPassphrase, &refusing);
      ASSERT_FALSE(beside);
      EXPECT_EQ(beside.error().kind(), ErrorKind::Locked);
    }
    {
      auto follower = must_follow(refusing);
      ASSERT_TRUE(follower);
      EXPECT_EQ(txn_of(*follower), committed);
      auto writer = Ormel::open(kDbPath, kPassphrase, std::nullopt, false, &env);
      ASSERT_FALSE(writer);
      EXPECT_EQ(writer.error().kind(), ErrorKind::Locked);
    }
    EXPECT_TRUE(must_open_writer(env, 9));  // the follower's lock went with it
  }
  MemEnv env;
  RefusingTableEnv refusing(&env, Refusal::Open);
  auto writer = must_open_writer(env, 8);
  ASSERT_TRUE(writer && commit(*writer, 0));
  EXPECT_TRUE(must_follow(refusing));
}

}  // namespace
}  // namespace ormel
