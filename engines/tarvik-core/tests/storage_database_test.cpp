#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "storage_test_util.hpp"
#include "tarvik-json/reader.hpp"
#include "tarvik-storage/changes.hpp"
#include "tarvik-core/session/commit_queue.hpp"
#include "tarvik-storage/audit_trim.hpp"
#include "tarvik-storage/database.hpp"
#include "tarvik-storage/log_tails.hpp"
#include "tarvik-text/bytes.hpp"
#include "tarvik-values/datetime.hpp"
#include "test_executor.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = Database::make(fresh_store(dir), nullptr, test_executor());
  }
  std::optional<std::string> get(const std::string& k) {
    return db->begin_snapshot().value().get("t", k).value();
  }
  TempDir dir;
  std::shared_ptr<Database> db;
  Principal user;
};

}  // namespace

TEST_F(DatabaseTest, OneStatementPerRun) {
  for (std::string empty : {"", "  ;  ; "}) {
    auto r = db->run_sql(user, empty);
    EXPECT_EQ(r.error().code, "42601");
    EXPECT_EQ(r.error().message, "empty statement");
  }
  const std::string two = "send one statement per query; use a transaction to run several";
  EXPECT_EQ(db->run_sql(user, "GET a; GET b").error().message, two);
  EXPECT_EQ(db->explain(user, "GET a; GET b").error().message, two);
  std::vector<std::string> texts;
  const auto list = test_executor()->parse_statements("GET a; GET  b").value();
  for (const auto& st : list) texts.push_back(st.to_sql());
  EXPECT_EQ(texts, (std::vector<std::string>{"GET a", "GET b"}));
}

TEST_F(DatabaseTest, QueriesReadSnapshotsAndWritesGoThroughTheQueue) {
  ASSERT_TRUE(db->run_sql(user, "PUT a 1"));
  auto q = db->run_sql(user, "GET a").value();
  ASSERT_EQ(q.rows.size(), 1u);
  EXPECT_EQ(q.rows[0][0].as_text(), "1");
  EXPECT_EQ(commit_queue(*db).commits.load(), 1u);  // the query did not commit
  // A query parsed as one that writes goes to the queue at once and runs there once.
  auto w = db->run_sql(user, "QPUT b 2");
  ASSERT_TRUE(w.has_value()) << w.error().message;
  EXPECT_EQ(get("b"), "2");
  EXPECT_EQ(commit_queue(*db).commits.load(), 2u);
  EXPECT_EQ(commit_queue(*db).commit_requests.load(), 2u);
  // One parsed as a read runs on its snapshot alone: its write fails there and is not tried
  // again as a write.
  EXPECT_EQ(db->run_sql(user, "SPUT c 3").error().code, "25006");
  EXPECT_EQ(get("c"), std::nullopt);
  EXPECT_EQ(commit_queue(*db).commit_requests.load(), 2u);
}

// A write that finds the queue idle is committed and answered on its caller's thread, its
// failure included; one that finds a commit under way is queued, answered later from the
// commit thread in its order, and one that finds the writer slot taken waits for it.
TEST_F(DatabaseTest, WritesCommitOnTheCallerWhenIdleAndQueueOtherwise) {
  using Got = std::pair<std::expected<StatementResult, SqlError>, std::thread::id>;
  auto submit = [&](const std::string& sql) {
    auto p = std::make_shared<std::promise<Got>>();
    auto f = p->get_future();
    db->run_sql_transaction(user, sql, {}, [p](std::expected<StatementResult, SqlError> a) {
      p->set_value({std::move(a), std::this_thread::get_id()});
    });
    return f;
  };
  auto first = submit("PUT a 1");
  ASSERT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto [put, put_thread] = first.get();
  EXPECT_TRUE(put.has_value());
  EXPECT_EQ(put_thread, std::this_thread::get_id());
  auto failing = submit("FAIL 23505");
  ASSERT_EQ(failing.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto [failed, failed_thread] = failing.get();
  EXPECT_EQ(failed.error().code, "23505");
  EXPECT_EQ(failed_thread, std::this_thread::get_id());
  EXPECT_EQ(db->run_sql(user, "ADD a 1").value().rows[0][0].as_text(), "2");
  EXPECT_FALSE(commit_queue(*db).running());

  // The next write's commit is held inside the store commit while others arrive.
  FirstCommitHold hold;
  hold.install(db->store());
  auto held = std::async(std::launch::async, [&] { return db->run_sql(user, "ADD a 1"); });
  hold.wait_until_entered();
  std::vector<std::future<Got>> later;
  for (int i = 0; i < 3; ++i) later.push_back(submit("ADD a 1"));
  for (auto& f : later) EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  hold.release();
  EXPECT_EQ(held.get().value().rows[0][0].as_text(), "3");
  for (std::size_t i = 0; i < later.size(); ++i) {
    auto [a, thread] = later[i].get();
    ASSERT_TRUE(a.has_value()) << a.error().message;
    EXPECT_EQ(a->rows[0][0].as_text(), std::to_string(i + 4));
    EXPECT_NE(thread, std::this_thread::get_id());
  }
  db->store().set_commit_hook({});
  EXPECT_EQ(get("a"), "6");
}

TEST_F(DatabaseTest, ExplainAnalyzeAlwaysRollsBack) {
  auto plain_r = db->run_sql(user, "EXPLAIN PUT a 1");
  ASSERT_TRUE(plain_r.has_value()) << plain_r.error().message;
  auto plain = *plain_r;
  EXPECT_EQ(plain.command, "EXPLAIN");
  EXPECT_EQ(plain.columns[0].name, "QUERY PLAN");
  ASSERT_EQ(plain.rows.size(), 1u);

  auto analyzed_r = db->run_sql(user, "EXPLAIN ANALYZE PUT a 1");
  ASSERT_TRUE(analyzed_r.has_value()) << analyzed_r.error().message;
  auto analyzed = *analyzed_r;
  ASSERT_EQ(analyzed.rows.size(), 2u);
  const std::string last = analyzed.rows[1][0].as_text();
  EXPECT_TRUE(last.starts_with("Execution: 1 rows in ")) << last;
  EXPECT_TRUE(last.ends_with(" ms; changes rolled back")) << last;
  EXPECT_EQ(get("a"), std::nullopt);
  EXPECT_EQ(db->store().stats().generation, 0u);

  auto query = db->run_sql(user, "EXPLAIN ANALYZE GET a").value();
  EXPECT_TRUE(query.rows.back()[0].as_text().ends_with(" ms")) << query.rows.back()[0].as_text();

  auto failed = db->run_sql(user, "EXPLAIN ANALYZE FAIL 22012");
  EXPECT_EQ(failed.error().code, "22012");
  EXPECT_EQ(db->explain(user, "DO  $$ begin\tnull end $$").value(),
            (std::vector<std::string>{"DO $$ begin (no plan)"}));
}

TEST_F(DatabaseTest, AdminQueriesLeaveAnAuditEntry) {
  Principal admin;
  admin.admin = true;
  admin.role = "admin";
  admin.label = "key_0123456789abcdef";
  ASSERT_TRUE(db->run_sql(admin, "GET a"));
  ASSERT_TRUE(db->run_sql(user, "GET a"));
  db->parts().runner->wait_idle();  // the entry is written by the commit thread
  auto audit = db->begin_snapshot().value().scan_tree("audit").value();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].first, be64(1));
  auto entry = parse_json_value(audit[0].second).value();
  EXPECT_EQ(entry.find("action")->as_string(), "admin.query");
  EXPECT_EQ(entry.find("keyId")->as_string(), "key_0123456789abcdef");
  EXPECT_EQ(entry.find("detail")->find("command")->as_string(), "SELECT");
}

// An admin query is answered while another writer holds the slot; its entry waits and is
// written, in order of arrival, once the slot comes free.
TEST_F(DatabaseTest, AdminQueryAuditDoesNotWaitForTheWriterSlot) {
  Principal admin;
  admin.admin = true;
  admin.role = "admin";
  {
    auto held = db->store().begin_write();
    ASSERT_TRUE(held.has_value());
    for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(db->run_sql(admin, std::string("GET ") + key));
    EXPECT_TRUE(db->begin_snapshot().value().scan_tree("audit").value().empty());
  }
  db->parts().runner->wait_idle();
  auto audit = db->begin_snapshot().value().scan_tree("audit").value();
  ASSERT_EQ(audit.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    auto entry = parse_json_value(audit[i].second).value();
    EXPECT_EQ(entry.find("seq")->as_u64(), i + 1);
    EXPECT_EQ(entry.find("detail")->find("sql")->as_string(), std::string("GET ") + "abc"[i]);
  }
}

TEST_F(DatabaseTest, ChangeRecordsAreNumberedPerRecordAndPerTransaction) {
  // A transaction without row changes writes no record and wakes nobody.
  std::vector<std::uint64_t> woken;
  db->notify_hub().subscribe([&](std::uint64_t s) { woken.push_back(s); });
  ASSERT_TRUE(db->apply_statements(user, {{"GET a", {}}}));
  EXPECT_TRUE(woken.empty());
  EXPECT_EQ(db->begin_snapshot().value().get_meta("change_commit").value(), std::nullopt);

  ASSERT_TRUE(db->apply_statements(user, {{"PUT a 1", {}}, {"PUT b 1", {}}}));
  ASSERT_TRUE(db->apply_statements(user, {{"PUT a 2", {}}, {"DEL b", {}}}));
  auto c = db->read_changes(0, 10).value();
  ASSERT_EQ(c.size(), 4u);
  std::uint64_t commits[] = {1, 1, 2, 2};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(c[i].seq, static_cast<std::uint64_t>(i + 1));
    EXPECT_EQ(c[i].commit, commits[i]);
  }
  EXPECT_EQ(woken, (std::vector<std::uint64_t>{2, 4}));
  // An insert carries only the new row; its JSON has no "old" member.
  EXPECT_FALSE(c[0].old_row.has_value());
  EXPECT_EQ(c[0].to_json().find("\"old\""), std::string::npos);
  EXPECT_TRUE(c[2].old_row.has_value() && c[2].new_row.has_value());
  EXPECT_TRUE(c[3].old_row.has_value() && !c[3].new_row.has_value());
  EXPECT_TRUE(c[0].to_json().starts_with("{\"seq\":1,\"commit\":1,\"at\":\""));

  EXPECT_EQ(db->read_changes(0, 0).value().size(), 1u);
  EXPECT_TRUE(db->read_changes(UINT64_MAX, 10).value().empty());
  EXPECT_EQ(db->read_changes(2, 10).value().front().seq, 3u);
  EXPECT_EQ(db->latest_change_seq().value(), 4u);
}

// The log writes its records from the captured items themselves; the bytes must be those of
// the Change record, whatever the item holds.
TEST(ChangeRecordText, IsTheChangeRecordByteForByte) {
  const JsonValue row = *parse_json_value(R"({"b":[1,2.5,null],"a":"x\"\n\u0001","c":{"d":true}})");
  struct Case {
    std::optional<JsonValue> old_row, new_row;
    std::optional<std::string> sql;
  };
  const Case cases[] = {
      {std::nullopt, row, std::nullopt},
      {row, row, std::nullopt},
      {row, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::string("CREATE TABLE \"q\" (a int) -- \u00e9\n")},
      {JsonValue(), JsonValue(JsonObject{}), std::string()},
  };
  for (const auto& c : cases) {
    ChangeItem item{"t\u00e9\"", "update", c.old_row, c.new_row, c.sql};
    Change expected{7, 3, "2026-12-20T00:00:00.000000Z", item.table, item.op, c.old_row, c.new_row, c.sql};
    const std::string whole = expected.to_json();
    EXPECT_EQ(change_record_text(7, 3, expected.at, item), whole);
    // The tail kept for a record written at commit is the same record after its head.
    const std::string head = "{\"seq\":7,\"commit\":3,\"at\":\"" + expected.at + "\",";
    ASSERT_TRUE(whole.starts_with(head));
    EXPECT_EQ(change_record_tails({item}), std::vector<std::string>{whole.substr(head.size())});
  }
  // Rows captured as their text are written as the rows they spell, in place of any value.
  const std::string text = encode_json(row);
  const ChangeItem as_text{"t", "update", JsonValue(), std::nullopt, std::nullopt, text, text};
  EXPECT_EQ(change_record_text(1, 2, "at", as_text), (Change{1, 2, "at", "t", "update", row, row, {}}).to_json());
  const ChangeItem new_text{"t", "insert", std::nullopt, std::nullopt, std::string("x"), "", text};
  EXPECT_EQ(change_record_text(1, 2, "at", new_text),
            (Change{1, 2, "at", "t", "insert", std::nullopt, row, std::string("x")}).to_json());
}

TEST_F(DatabaseTest, TrimKeepsTheNewestAndNeverRestartsTheSequence) {
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(db->run_sql(user, "PUT k" + std::to_string(i) + " 1"));
  EXPECT_EQ(db->trim_changes(6).value(), 0u);
  EXPECT_EQ(db->trim_changes(2).value(), 4u);
  auto left = db->read_changes(0, 10).value();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].seq, 5u);

  // A reader whose cursor stands at 6 must see the next change after a trim emptied the log.
  EXPECT_EQ(db->trim_changes(0).value(), 2u);
  EXPECT_TRUE(db->read_changes(0, 10).value().empty());
  EXPECT_EQ(db->latest_change_seq().value(), 6u);
  ASSERT_TRUE(db->run_sql(user, "PUT later 1"));
  auto after_cursor = db->read_changes(6, 10).value();
  ASSERT_EQ(after_cursor.size(), 1u);
  EXPECT_EQ(after_cursor[0].seq, 7u);
  EXPECT_EQ(after_cursor[0].commit, 7u);
}

TEST_F(DatabaseTest, TrimWaitsForABusyWriterAndRemovesEveryBatch) {
  ASSERT_TRUE(db->run_sql(user, "PUT a 1"));
  {
    // A writer that ends soon is waited for; one that stays past the turn leaves it for later.
    auto busy = db->store().begin_write().value();
    EXPECT_EQ(db->trim_changes(0, std::chrono::milliseconds(50)).value(), 0u);
    std::thread ends([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      busy.abort();
    });
    EXPECT_EQ(db->trim_changes(0).value(), 1u);
    ends.join();
  }
  // More than one batch of changes is trimmed in one pass, down to exactly `keep`.
  std::vector<StatementInput> puts;
  for (int i = 0; i < 25000; ++i) puts.push_back({"PUT many" + std::to_string(i) + " 1", {}});
  auto filled = db->apply_statements(user, puts);
  ASSERT_TRUE(filled) << filled.error().message;
  const std::uint64_t newest = db->latest_change_seq().value();
  auto count_held = [&] {
    std::uint64_t n = 0, after = 0;
    for (auto page = db->read_changes(after, 1000).value(); !page.empty(); page = db->read_changes(after, 1000).value()) {
      n += page.size();
      after = page.back().seq;
    }
    return n;
  };
  const std::uint64_t held = count_held();
  ASSERT_GT(held, 20000u);
  // Asked to stop, a pass ends after the batch it is in; the next pass goes on from there.
  EXPECT_EQ(db->trim_changes(1000, std::chrono::seconds(2), std::chrono::seconds(60), [] { return true; }).value(),
            10000u);
  EXPECT_EQ(count_held(), held - 10000);
  EXPECT_EQ(db->trim_changes(1000).value(), held - 10000 - 1000);
  EXPECT_EQ(count_held(), 1000u);
  EXPECT_EQ(db->read_changes(0, 1).value().front().seq, newest - 999);
}

TEST_F(DatabaseTest, EncryptedChangeRecordsAreSealedUnderTheirKeys) {
  Key32 k{};
  k[3] = 1;
  TempDir other;
  auto enc = Database::make(fresh_store(other), ValueCipher::make(k), test_executor());
  ASSERT_TRUE(enc->run_sql(user, "PUT secret 42"));
  auto raw = enc->begin_snapshot().value().scan_tree("changes").value();
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].second.find("secret"), std::string::npos);
  EXPECT_EQ(enc->read_changes(0, 10).value().at(0).new_row->find("k")->as_string(), "secret");
}

TEST_F(DatabaseTest, FreezeRefusesLaterWritesButServesQueries) {
  ASSERT_TRUE(db->run_sql(user, "PUT a 1"));
  ASSERT_TRUE(db->freeze_and_copy(dir.file("copy.tarvik")));
  EXPECT_EQ(db->run_sql(user, "PUT b 1").error().code, "40001");
  EXPECT_EQ(db->run_sql(user, "GET a").value().rows.size(), 1u);
  auto copy = vellistor::Store::open_path(dir.file("copy.tarvik")).value();
  EXPECT_EQ(StorageTx::snapshot(copy.begin_read(), nullptr).get("t", "a").value(), "1");
}

TEST_F(DatabaseTest, VerifyReportsTheStatementLayerFindings) {
  ASSERT_TRUE(db->run_sql(user, "PUT a 1"));
  auto v = db->verify().value();
  EXPECT_TRUE(v.issues.empty());
  EXPECT_EQ(v.rows, 1u);
}

// The audit log is trimmed by count and by age, oldest first, and never loses its newest entry,
// so the numbers of later entries go on from it.
TEST_F(DatabaseTest, AuditTrimKeepsTheNewestByCountAndAge) {
  const char* times[] = {"2020-01-01T00:00:00.000000Z", "2020-01-02T00:00:00.000000Z", "2021-06-01T00:00:00.000000Z",
                         "2025-01-01T00:00:00.000000Z", "2025-01-02T00:00:00.000000Z"};
  {
    StorageTx tx = StorageTx::direct(db->store().begin_write().value(), nullptr);
    for (std::uint64_t seq = 1; seq <= 5; ++seq) {
      const std::string entry = "{\"seq\":" + std::to_string(seq) + ",\"at\":\"" + times[seq - 1] +
                                "\",\"keyId\":null,\"role\":\"admin\",\"action\":\"admin.query\",\"detail\":null}";
      ASSERT_TRUE(tx.put("audit", be64(seq), entry));
    }
    ASSERT_TRUE(std::move(tx).commit());
  }
  auto seqs = [&] {
    std::vector<std::uint64_t> out;
    const auto pairs = db->begin_snapshot().value().scan_tree("audit").value();
    for (const auto& [k, v] : pairs) out.push_back(read_be64(k));
    return out;
  };
  const std::int64_t mid_2021 = parse_timestamp("2021-01-01T00:00:00.000000Z").value();
  EXPECT_EQ(trim_audit(*db, 1000, std::nullopt).value(), 0u);
  EXPECT_EQ(trim_audit(*db, 1000, mid_2021).value(), 2u);  // only the two of 2020
  EXPECT_EQ(seqs(), (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_EQ(trim_audit(*db, 2, std::nullopt).value(), 1u);
  EXPECT_EQ(seqs(), (std::vector<std::uint64_t>{4, 5}));
  // Everything is older than the cut and no count is kept: the newest entry still stays.
  EXPECT_EQ(trim_audit(*db, 0, parse_timestamp("2030-01-01T00:00:00.000000Z").value()).value(), 1u);
  EXPECT_EQ(seqs(), (std::vector<std::uint64_t>{5}));
  Principal admin;
  admin.admin = true;
  admin.role = "admin";
  ASSERT_TRUE(db->run_sql(admin, "GET a"));
  db->parts().runner->wait_idle();
  EXPECT_EQ(seqs(), (std::vector<std::uint64_t>{5, 6}));
}
