// Pages handed out again in version 9 files: the free set's extents, files that stop
// growing once their history is full, recall over records placed where others lay, and
// followers whose pinned state holds reuse back.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/free_pages.h"
#include "core/store.h"
#include "core/store_state.h"
#include "tests/core/support/store_fixture.h"

namespace ormel {
namespace {

using testing::kDbPath;
using testing::kDims;
using testing::kPassphrase;
using testing::MemEnv;
using testing::sample_memory;

TEST(FreePages, TakesTheLowestExtentThatHoldsTheRequest) {
  FreePages free;
  // Pages 2, 3, 5, 6, 7 and 9 are free (page 0 and 1 lie before `from`).
  free.assign({false, false, false, false, true, false, false, false, true, false}, 2);
  ASSERT_EQ(free.pages(), 6u);
  EXPECT_EQ(free.extents(), (std::map<uint64_t, uint64_t>{{2, 2}, {5, 3}, {9, 1}}));

  struct Step {
    uint64_t count;
    std::optional<uint64_t> start;
  };
  for (const Step& step : {Step{3, 5}, Step{3, std::nullopt}, Step{0, std::nullopt}, Step{1, 2}, Step{1, 3},
                           Step{1, 9}, Step{1, std::nullopt}}) {
    SCOPED_TRACE(step.count);
    EXPECT_EQ(free.take(step.count), step.start);
  }
  EXPECT_TRUE(free.empty());
  EXPECT_EQ(free.pages(), 0u);
}

TEST(FreePages, TakesARangeOnlyWhenEveryPageIsFree) {
  struct Case {
    uint64_t start, count;
    bool taken;
    std::map<uint64_t, uint64_t> left;
  };
  const std::map<uint64_t, uint64_t> all{{4, 4}, {10, 2}};
  for (const Case& c : {Case{4, 4, true, {{10, 2}}}, Case{5, 2, true, {{4, 1}, {7, 1}, {10, 2}}},
                        Case{6, 2, true, {{4, 2}, {10, 2}}}, Case{7, 2, false, all}, Case{3, 1, false, all},
                        Case{8, 1, false, all}, Case{11, 1, true, {{4, 4}, {10, 1}}}, Case{12, 1, false, all},
                        Case{4, 0, false, all}}) {
    SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.count));
    FreePages free;
    std::vector<bool> reached(12, true);
    for (uint64_t p : {4, 5, 6, 7, 10, 11}) reached[p] = false;
    free.assign(reached, 1);
    EXPECT_EQ(free.take_range(c.start, c.count), c.taken);
    EXPECT_EQ(free.extents(), c.left);
    uint64_t pages = 0;
    for (const auto& [start, length] : c.left) pages += length;
    EXPECT_EQ(free.pages(), pages);
  }
}

std::unique_ptr<Ormel> open_v9(Env& env) {
  auto db = Ormel::open(kDbPath, kPassphrase, kDims, false, &env, PAGED_FORMAT_VERSION);
  EXPECT_TRUE(db) << db.error().message();
  return db ? std::move(*db) : nullptr;
}

// Memory `i` of agent "a" (even i) or "b" (odd i), with an importance of its own.
Memory agent_memory(uint32_t i) {
  Memory m = sample_memory(i);
  m.agent_id = i % 2 == 0 ? "a" : "b";
  m.scope = Scope::Private;
  m.importance = static_cast<float>(i % 10) / 10.0f;
  return m;
}

// What a recall over everything finds, best first (in `agent`'s view when given).
std::vector<RecallResult> recall_all(Ormel& db, std::optional<std::string> agent = std::nullopt) {
  RecallRequest req;
  req.query = sample_memory(0).vector;
  req.agent_id = std::move(agent);
  req.top_k = 1000;
  req.track_access = false;
  auto hits = db.recall(req);
  EXPECT_TRUE(hits) << hits.error().message();
  return hits ? std::move(*hits) : std::vector<RecallResult>{};
}

// The ids and importances recall finds in `agent`'s view, sorted by id.
std::vector<std::pair<MemoryId, float>> recalled(Ormel& db, const std::string& agent) {
  std::vector<std::pair<MemoryId, float>> out;
  for (const RecallResult& hit : recall_all(db, agent)) out.emplace_back(hit.memory.id, hit.memory.importance);
  std::ranges::sort(out);
  return out;
}

// The ids and scores of a recall over everything, best first.
std::vector<std::pair<MemoryId, float>> ranked(Ormel& db) {
  std::vector<std::pair<MemoryId, float>> out;
  for (const RecallResult& hit : recall_all(db)) out.emplace_back(hit.memory.id, hit.score);
  return out;
}

// Memories come and go, each recalled while it lives (so its record is summarised); with
// two snapshots kept, the file stops growing, records land where deleted ones lay, and
// recall in each agent's view finds exactly the live memories with their own fields.
TEST(PageReuse, RecallSeesRecordsPlacedWhereOthersLay) {
  MemEnv env;
  auto db = open_v9(env);
  ASSERT_TRUE(db);
  db->set_max_snapshots(2);
  std::set<uint32_t> live;
  std::set<uint64_t> addresses, reused;
  uint64_t size_at_100 = 0;
  for (uint32_t i = 0; i < 400; ++i) {
    ASSERT_TRUE(db->remember(agent_memory(i)));
    live.insert(i);
    if (i >= 6) {
      ASSERT_TRUE(db->delete_memory(agent_memory(i - 6).id));
      live.erase(i - 6);
    }
    ASSERT_TRUE(db->flush());
    (void)recalled(*db, i % 2 == 0 ? "a" : "b");  // summarised while it lives
    const auto row = db->state().id_index.find(agent_memory(i).id);
    ASSERT_NE(row, db->state().id_index.end());
    const uint64_t address = db->state().catalog[row->second].start_page;
    if (!addresses.insert(address).second) reused.insert(address);
    if (i == 100) size_at_100 = env.read_file(kDbPath).size();
  }
  EXPECT_FALSE(reused.empty()) << "no record was placed where another lay";
  EXPECT_LE(env.read_file(kDbPath).size(), size_at_100 + 96 * PAGE_SIZE);
  for (const std::string agent : {"a", "b"}) {
    std::vector<std::pair<MemoryId, float>> expected;
    for (uint32_t i : live) {
      const Memory m = agent_memory(i);
      if (m.agent_id == agent) expected.emplace_back(m.id, m.importance);
    }
    std::ranges::sort(expected);
    EXPECT_EQ(recalled(*db, agent), expected) << agent;
  }
  // What reuse leaves in the file reopens as it is, snapshots included.
  const testing::ObservedState before = *testing::observe(*db);
  db.reset();
  db = open_v9(env);
  ASSERT_TRUE(db);
  EXPECT_EQ(*testing::observe(*db), before);
  for (const SnapshotInfo& snap : db->snapshots()) {
    ASSERT_TRUE(db->restore_to(snap.txn_id));
  }
  auto report = db->verify_all();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->memories.empty() && report->structures.empty());
}

// A sweep marks what it remembers of the leaves it read before instead of reading them
// again; it must find exactly the free pages a sweep that reads every leaf finds, while
// commits replace leaves, change logs fold into new bases, snapshots are pruned and cache
// entries come and go. Records packed by a bulk load (some spanning pages) give leaves whose
// rows name runs of neighbouring pages.
TEST(PageReuse, RememberedLeavesFindWhatReadingEveryLeafFinds) {
  MemEnv env;
  auto db = open_v9(env);
  ASSERT_TRUE(db);
  db->set_max_snapshots(3);
  auto memory = [](uint32_t i) {
    Memory m = agent_memory(i);
    m.content.assign(i % 5 == 0 ? 9000 : 200 + i % 300, static_cast<char>('a' + i % 26));
    return m;
  };
  for (uint32_t i = 0; i < 300; ++i) ASSERT_TRUE(db->remember(memory(i)));
  ASSERT_TRUE(db->flush());
  StoreState& s = db->state();
  int checked = 0;
  for (uint32_t i = 300; i < 700; ++i) {
    ASSERT_TRUE(db->remember(memory(i)));
    if (i % 3 == 0) ASSERT_TRUE(db->delete_memory(agent_memory(i - 300).id));
    for (uint32_t k = 0; k < 3; ++k) {
      const std::string key = "k" + std::to_string(3 * i + k);
      ASSERT_TRUE(db->cache_put("ns", key, std::vector<uint8_t>(100 + i % 7, 1), "text/plain", std::nullopt));
    }
    ASSERT_TRUE(db->flush());
    RecallRequest touch;  // access stamps change rows all over the catalog
    touch.query = agent_memory(i).vector;
    touch.top_k = 30;
    ASSERT_TRUE(db->recall(touch));
    ASSERT_TRUE(db->flush());
    if (s.reuse.swept_at != s.header.txn_id) continue;  // no sweep after this commit
    const auto remembered = s.reuse.free.extents();
    auto leaves = s.reuse.leaves;
    s.reuse.leaves.clear();
    ASSERT_TRUE(sweep_free_pages(s));
    ASSERT_EQ(s.reuse.free.extents(), remembered) << "after commit " << s.header.txn_id;
    s.reuse.leaves = std::move(leaves);  // later sweeps go on from what was remembered
    ++checked;
  }
  EXPECT_GE(checked, 5) << "too few sweeps to compare";
  auto report = db->verify_all();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->memories.empty() && report->structures.empty());
}

// A follower pinned at a state older than the writer's last sweep holds reuse back:
// everything it reads stays as it was while the writer's history moves far past it. One
// that keeps up (refreshing after every commit) holds nothing back for long.
TEST(PageReuse, AFollowerHoldsBackThePagesOfTheStateItReads) {
  MemEnv env;
  auto writer = open_v9(env);
  ASSERT_TRUE(writer);
  writer->set_max_snapshots(2);
  for (uint32_t i = 0; i < 8; ++i) {
    Memory m = sample_memory(i);
    m.content.assign(3000, static_cast<char>('a' + i));  // over several pages
    ASSERT_TRUE(writer->remember(m));
  }
  ASSERT_TRUE(writer->flush());
  auto opened = Ormel::open_following(kDbPath, kPassphrase, &env);
  ASSERT_TRUE(opened) << opened.error().message();
  std::unique_ptr<Ormel> follower = std::move(*opened);
  follower->set_cache_capacity(1);  // every read goes to the file
  const testing::ObservedState pinned = *testing::observe(*follower);

  // Every memory the follower holds is replaced, again and again.
  auto churn = [&](uint32_t rounds, uint32_t from) {
    for (uint32_t r = 0; r < rounds; ++r) {
      for (uint32_t i = 0; i < 8; ++i) {
        Memory m = sample_memory(from + r * 8 + i);
        m.id = sample_memory(i).id;
        ASSERT_TRUE(writer->remember(m));
      }
      ASSERT_TRUE(writer->flush());
    }
  };
  churn(150, 1000);  // past a fold of the catalog's change log
  const uint64_t held_back = env.read_file(kDbPath).size();
  EXPECT_EQ(*testing::observe(*follower), pinned);
  churn(150, 2000);
  EXPECT_GT(env.read_file(kDbPath).size(), held_back) << "pages the follower reads were handed out";
  EXPECT_EQ(*testing::observe(*follower), pinned);

  auto keep_up = [&](uint32_t rounds, uint32_t from) {
    for (uint32_t r = 0; r < rounds; ++r) {
      churn(1, from + r * 8);
      auto moved = follower->refresh();
      ASSERT_TRUE(moved && *moved);
      ASSERT_EQ(*testing::observe(*follower), *testing::observe(*writer));
      ASSERT_EQ(ranked(*follower), ranked(*writer));
    }
  };
  keep_up(60, 3000);
  const uint64_t settled = env.read_file(kDbPath).size();
  keep_up(120, 4000);
  EXPECT_LE(env.read_file(kDbPath).size(), settled + 48 * PAGE_SIZE);
}

// A follower that recalls after every refresh has summarised records that its next state no
// longer names; the writer may place others at their addresses once the follower's pin has
// moved on, so those summaries must be gone by then (a stale one scores a record by the
// vector of the one that lay there before).
TEST(PageReuse, AFollowerForgetsTheSummariesOfRecordsItLeftBehind) {
  MemEnv env;
  auto writer = open_v9(env);
  ASSERT_TRUE(writer);
  writer->set_max_snapshots(1);
  for (uint32_t i = 0; i < 8; ++i) ASSERT_TRUE(writer->remember(sample_memory(i)));
  ASSERT_TRUE(writer->flush());
  auto opened = Ormel::open_following(kDbPath, kPassphrase, &env);
  ASSERT_TRUE(opened) << opened.error().message();
  std::unique_ptr<Ormel> follower = std::move(*opened);
  ASSERT_EQ(ranked(*follower), ranked(*writer));
  for (uint32_t r = 0; r < 200; ++r) {
    for (uint32_t i = 0; i < 8; ++i) {  // every record moves: same ids, other vectors
      Memory m = sample_memory(100 + 8 * r + i);
      m.id = sample_memory(i).id;
      ASSERT_TRUE(writer->remember(m));
    }
    ASSERT_TRUE(writer->flush());
    auto moved = follower->refresh();
    ASSERT_TRUE(moved && *moved);
    ASSERT_EQ(ranked(*follower), ranked(*writer)) << "round " << r;
  }
}

}  // namespace
}  // namespace ormel
