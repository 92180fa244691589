/*
 * Runs transfer_slots and copy_slots between two real shares in one process and checks which rows
 * each share holds afterwards. The fixture fills the source, a LocalParticipant wraps each share,
 * and Steps plays the layout changes by installing them straight into both shares. Its
 * before_freeze hook lets a test write to the source while the slots still accept writes, and its
 * flags make the completion fail or go unapplied. Two tests put their own SlotTransfer in front of
 * the destination, to answer differently or to measure the imports.
 */
#include "tarvik-spread/slot_transfer_driver.hpp"

#include <gtest/gtest.h>

#include "spread_test_support.hpp"

namespace tarvik::spread {
namespace {

using namespace testing;
using namespace std::chrono_literals;

const std::vector<std::uint64_t> kMoved = {1, 2};

// Keys of the moved slots, and of a slot that stays.
std::vector<std::string> keys_in_moved(int n) {
  // The scan starts at r0 on each call, so a shorter list is a prefix of a longer one:
  // keys_in_moved(1) is a row SetUp imported, while keys_in_moved(4501).back() is the first key it
  // did not.
  std::vector<std::string> out;
  for (int i = 0; static_cast<int>(out.size()) < n; ++i)
    if (std::string k = "r" + std::to_string(i); data_slot(k) == 1 || data_slot(k) == 2) out.push_back(k);
  return out;
}

// The layout changes of a move or copy of slots 1 and 2 from `src` to `dst`, made directly in
// the two shares; each step can be told to fail.
class Steps : public TransferSteps {
 public:
  // Building a Steps resets both shares: the source owns every slot, the destination none, and
  // nothing is frozen. A test that wants another starting layout must install it after this.
  Steps(SpreadStore& src, SpreadStore& dst, bool copy) : src_(src), dst_(dst), copy_(copy) { lay_out(false, false); }

  SqlResult<void> freeze(const std::vector<std::uint64_t>&) override {
    // Runs under the old layout, so a write made here is still accepted and has to reach the
    // destination as a later change.
    if (before_freeze) before_freeze();
    lay_out(false, true);
    return {};
  }
  SqlResult<void> complete() override {
    // The two flags are independent: applied and failing is a lost answer, while not applied and
    // failing is a real failure. Only `done`, read through recorded(), tells them apart.
    if (complete_applies) {
      lay_out(true, false);
      done = true;
    }
    if (complete_fails) return std::unexpected(SqlError{"08006", "the answer was lost"});
    return {};
  }
  SqlResult<void> abandon(const std::vector<std::uint64_t>&) override {
    ++abandoned;
    lay_out(false, false);
    return {};
  }
  SqlResult<bool> recorded() override { return done; }

  std::function<void()> before_freeze;
  bool complete_applies = true;
  bool complete_fails = false;
  bool done = false;
  int abandoned = 0;

 private:
  // Builds the whole layout afresh from the two flags, so abandon() undoes a freeze simply by
  // passing false twice. A move takes ownership from the source; a copy leaves it there and only
  // marks the slots as copied on the destination.
  void lay_out(bool handed, bool frozen) {
    std::vector<std::uint8_t> src_owned(kSlotCount, 1), dst_owned(kSlotCount, 0), dst_copy(kSlotCount, 0);
    std::vector<std::uint8_t> freeze(kSlotCount, 0);
    for (auto s : kMoved) {
      if (handed && !copy_) {
        src_owned[s] = 0;
        dst_owned[s] = 1;
      }
      if (handed && copy_) dst_copy[s] = 1;
      if (frozen) freeze[s] = 1;
    }
    // The version is raised here and reused on the next line, so both shares get the same one; the
    // order of the two calls matters.
    src_.install_layout(++version_, src_owned, std::vector<std::uint8_t>(kSlotCount), freeze);
    dst_.install_layout(version_, dst_owned, dst_copy, freeze);
  }
  SpreadStore& src_;
  SpreadStore& dst_;
  bool copy_;
  std::uint64_t version_ = 0;
};

class SlotTransferDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    src = open_share(dir.file("src.vell"));
    dst = open_share(dir.file("dst.vell"));
    std::vector<KeyMaybeValue> rows;
    for (const auto& k : keys_in_moved(4500)) rows.emplace_back(k, "v");
    // A row outside the moved slots, to show that a transfer neither carries nor deletes it.
    rows.emplace_back(kSlot0Key, "stays");
    ASSERT_TRUE(src->import(rows));
  }
  std::uint64_t rows_in_moved(SpreadStore& s) {
    auto c = *s.key_counts();
    // The indexes are the slots of kMoved and must change with it.
    return c[1] + c[2];
  }
  TransferTiming quick() {
    TransferTiming t;
    // Short waits, so that the cases which end in giving up do so quickly.
    t.destination_wait = 300ms;
    t.quiet_wait = 300ms;
    t.source_drop_attempts = 3;
    return t;
  }

  TempDir dir;
  std::shared_ptr<SpreadStore> src, dst;
};

TEST_F(SlotTransferDriver, MoveCarriesSnapshotAndLaterWrites) {
  LocalParticipant from(src, 0), to(dst, 0);
  Steps steps(*src, *dst, false);
  const auto extra = keys_in_moved(4501).back();
  const auto gone = keys_in_moved(1).front();
  steps.before_freeze = [&] {
    // A failed ASSERT in this lambda leaves only the lambda; the transfer goes on and the checks
    // below run too.
    ASSERT_TRUE(*src->commit_one(std::nullopt, {}, {{"data", extra, std::string("late")}, {"data", gone, std::nullopt}}));
  };
  // The two later changes are not added to the count: it is 4500, not 4502.
  EXPECT_EQ(*transfer_slots(from, to, kMoved, steps, false), 4500u);
  EXPECT_EQ(rows_in_moved(*dst), 4500u);  // one added, one deleted
  EXPECT_EQ(*dst->get(std::nullopt, "data", extra), "late");
  EXPECT_EQ(dst->store().begin_read().get("data", gone)->has_value(), false);
  EXPECT_EQ(rows_in_moved(*src), 0u);
  EXPECT_EQ(*src->get(std::nullopt, "data", kSlot0Key), "stays");
  EXPECT_EQ(dst->store().begin_read().get("data", kSlot0Key)->has_value(), false);
}

TEST_F(SlotTransferDriver, CopyKeepsTheSourcesRows) {
  LocalParticipant from(src, 0), to(dst, 0);
  Steps steps(*src, *dst, true);
  EXPECT_EQ(*copy_slots(from, to, kMoved, steps), 4500u);
  // The source still owns the slots after a copy, so its rows must stay.
  EXPECT_EQ(rows_in_moved(*src), 4500u);
  EXPECT_EQ(rows_in_moved(*dst), 4500u);
}

TEST_F(SlotTransferDriver, RefusalsAndGivingUp) {
  LocalParticipant from(src, 0), to(dst, 0);
  {
    // The destination still serves the slots: nothing is exported.
    Steps steps(*src, *dst, false);
    // Must follow the construction of `steps`, whose layout would take the slots from the
    // destination again.
    dst->install_layout(99, slots_with(1), {}, {});
    auto r = transfer_slots(from, to, kMoved, steps, false, quick());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (SqlError{"22023", "the destination already holds these slots"}));
    EXPECT_EQ(rows_in_moved(*dst), 0u);
  }
  {
    // A write prepared before the freeze never finishes.
    Steps steps(*src, *dst, false);
    // Transaction 5 is left prepared, so its key stays held and the slots cannot quiet down within
    // quiet_wait.
    steps.before_freeze = [&] { ASSERT_TRUE(*src->prepare(std::nullopt, 5, 1, {}, {{"data", keys_in_moved(1)[0], std::string("x")}})); };
    auto r = transfer_slots(from, to, kMoved, steps, false, quick());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (SqlError{"55P03", "the slots did not quiet down in time; the move was given up"}));
    EXPECT_EQ(steps.abandoned, 1);
    EXPECT_EQ(rows_in_moved(*dst), 0u);  // cleaned
    EXPECT_EQ(rows_in_moved(*src), 4500u);
    // Releases the held key; otherwise the next block's transfer would be stuck on it as well.
    ASSERT_TRUE(src->abort(5));
  }
  {
    // The completion is not applied and its answer says so: given up, destination cleaned.
    Steps steps(*src, *dst, false);
    // With this false, recorded() answers false, so the driver may give up without losing a
    // completed move.
    steps.complete_applies = false;
    steps.complete_fails = true;
    auto r = transfer_slots(from, to, kMoved, steps, false, quick());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "the answer was lost");
    EXPECT_EQ(steps.abandoned, 1);
    EXPECT_EQ(rows_in_moved(*dst), 0u);
    EXPECT_EQ(rows_in_moved(*src), 4500u);
  }
}

TEST_F(SlotTransferDriver, ACompletionWhoseAnswerWasLostStillCounts) {
  LocalParticipant from(src, 0), to(dst, 0);
  Steps steps(*src, *dst, false);
  steps.complete_fails = true;  // applied, but the answer never came
  // The destination has not installed the layout that hands it the slots: cleaning it now
  // would delete the new owner's only rows.
  steps.before_freeze = nullptr;
  struct Lagging : SlotTransfer {
    LocalParticipant& inner;
    bool handed = false;
    explicit Lagging(LocalParticipant& i) : inner(i) {}
    SqlResult<std::uint64_t> export_begin(const std::vector<std::uint64_t>& s) override { return inner.export_begin(s); }
    SqlResult<std::vector<KeyValue>> export_page(std::uint64_t id, const std::optional<std::string>& a, std::uint64_t l) override {
      return inner.export_page(id, a, l);
    }
    SqlResult<std::optional<std::vector<KeyMaybeValue>>> export_dirty(std::uint64_t id) override { return inner.export_dirty(id); }
    SqlResult<void> export_end(std::uint64_t id) override { return inner.export_end(id); }
    SqlResult<void> import(const std::vector<KeyMaybeValue>& e) override { return inner.import(e); }
    // Answers as a member that does not serve the slots would, and deletes.
    SqlResult<bool> drop_slots(const std::vector<std::uint64_t>& s) override {
      // Deletes without asking whether the share serves the slots, so a cleanup after the import
      // would empty the destination and fail the row count below.
      TARVIK_TRY(inner.store()->delete_slot_rows(s));
      return true;
    }
  } lagging(to);
  EXPECT_EQ(*transfer_slots(from, lagging, kMoved, steps, false, quick()), 4500u);
  EXPECT_EQ(steps.abandoned, 0);
  EXPECT_EQ(rows_in_moved(*dst), 4500u);
  EXPECT_EQ(rows_in_moved(*src), 0u);
}

// Big rows, in the snapshot and written during the copy: every import sent to the destination
// stays within the bound that one request between members can carry, and all rows arrive.
TEST_F(SlotTransferDriver, ImportsOfBigRowsStayWithinTheirBound) {
  LocalParticipant from(src, 0), to(dst, 0);
  std::vector<Write> big;
  // These 20 keys are among the 4500 already imported, so the rows are replaced and the totals
  // stay the same. Each value is 307200 bytes.
  for (const auto& k : keys_in_moved(20)) big.push_back({"data", k, std::string(300 << 10, 'a')});
  ASSERT_TRUE(*src->commit_one(std::nullopt, {}, big));
  Steps steps(*src, *dst, false);
  steps.before_freeze = [&] {
    // Changes `big` itself, which the last check reuses for its keys.
    for (auto& w : big) w.value = std::string(300 << 10, 'b');
    ASSERT_TRUE(*src->commit_one(std::nullopt, {}, big));
  };
  struct Recording : SlotTransfer {
    LocalParticipant& inner;
    std::size_t largest = 0;
    int imports = 0;
    explicit Recording(LocalParticipant& i) : inner(i) {}
    SqlResult<std::uint64_t> export_begin(const std::vector<std::uint64_t>& s) override { return inner.export_begin(s); }
    SqlResult<std::vector<KeyValue>> export_page(std::uint64_t id, const std::optional<std::string>& a, std::uint64_t l) override {
      return inner.export_page(id, a, l);
    }
    SqlResult<std::optional<std::vector<KeyMaybeValue>>> export_dirty(std::uint64_t id) override { return inner.export_dirty(id); }
    SqlResult<void> export_end(std::uint64_t id) override { return inner.export_end(id); }
    SqlResult<void> import(const std::vector<KeyMaybeValue>& e) override {
      std::size_t bytes = 0;
      // A deletion has no value and counts for its key alone.
      for (const auto& [k, v] : e) bytes += k.size() + (v ? v->size() : 0);
      largest = std::max(largest, bytes);
      ++imports;
      return inner.import(e);
    }
    SqlResult<bool> drop_slots(const std::vector<std::uint64_t>& s) override { return inner.drop_slots(s); }
  } recording(to);
  EXPECT_EQ(*transfer_slots(from, recording, kMoved, steps, false, quick()), 4500u);
  // quick() leaves import_bytes alone, so the default is the bound in force.
  EXPECT_LE(recording.largest, TransferTiming{}.import_bytes);
  EXPECT_GE(recording.imports, 40);  // every big row alone, in the snapshot and once written again
  EXPECT_EQ(rows_in_moved(*dst), 4500u);
  // An 'a' here would mean that a snapshot row had replaced the later write.
  for (const auto& w : big) EXPECT_EQ((*dst->get(std::nullopt, "data", w.key))->front(), 'b');
}

}  // namespace
}  // namespace tarvik::spread
