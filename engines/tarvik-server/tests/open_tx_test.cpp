#include <gtest/gtest.h>

#include <filesystem>

#include "tarvik-core/exec/install.hpp"
#include "access/audit.hpp"
#include "api/tx_registry.hpp"
#include "tarvik-core/session/commit_queue.hpp"
#include "tarvik-storage/database_file.hpp"
#include "tarvik-storage/storage_tx.hpp"

namespace {

using namespace tarvik::server;
using namespace std::chrono_literals;

struct TempStore {
  TempStore() : path(std::filesystem::temp_directory_path() / ("tarvik-open-tx-" + new_tx_id())) {
    std::filesystem::create_directories(path);
    db = tarvik::init_database_file((path / "db.tarvik").string(), std::nullopt, tarvik::core::sql_statement_engine()).value();
  }
  ~TempStore() {
    db.reset();
    std::filesystem::remove_all(path);
  }
  std::filesystem::path path;
  std::shared_ptr<tarvik::Database> db;
};

tarvik::Principal admin() {
  tarvik::Principal p;
  p.role = "admin";
  p.admin = true;
  p.label = "key_0123456789abcdef";
  return p;
}

TEST(OpenTx, IdleOnlyStrictlyAfterTheLimit) {
  OpenTx tx("shop", "key:k", std::nullopt);
  auto now = OpenTx::Clock::now();
  tx.touch(now);
  EXPECT_FALSE(tx.is_idle(60s, now + 60s));
  EXPECT_TRUE(tx.is_idle(60s, now + 60s + 1ns));
  EXPECT_FALSE(tx.is_idle(1s, now - 5s));  // a clock that reads earlier counts as no time at all
}

TEST(OpenTx, RegistryCountsAndForgets) {
  TxRegistry r;
  EXPECT_TRUE(r.insert("tx_a", std::make_shared<OpenTx>("shop", "key:k", std::nullopt)));
  EXPECT_TRUE(r.insert("tx_b", std::make_shared<OpenTx>("other", "key:k", std::nullopt)));
  EXPECT_EQ(r.len(), 2u);
  EXPECT_EQ(r.database_of("tx_b"), "other");
  EXPECT_EQ(r.database_of("tx_c"), std::nullopt);
  EXPECT_NE(r.remove("tx_a"), nullptr);
  EXPECT_EQ(r.remove("tx_a"), nullptr);
  EXPECT_EQ(r.len(), 1u);
  // A closed registry (a stopping server) keeps nothing more; what it holds stays findable.
  r.close();
  EXPECT_FALSE(r.insert("tx_c", std::make_shared<OpenTx>("shop", "key:k", std::nullopt)));
  EXPECT_EQ(r.len(), 1u);
  EXPECT_NE(r.find("tx_b"), nullptr);
  EXPECT_TRUE(new_tx_id().starts_with("tx_"));
  EXPECT_EQ(new_tx_id().size(), 27u);
  EXPECT_NE(new_tx_id(), new_tx_id());
}

// A commit that arrives after the idle pass (or another ender) has taken and rolled back the
// transaction must not be answered as committed.
TEST(OpenTx, CommitAfterTheSlotWasEmptiedIsNotACommit) {
  TempStore s;
  auto begun = tarvik::core::InteractiveTx::begin(s.db, admin(), 1s);
  ASSERT_TRUE(begun) << begun.error().message;
  OpenTx tx("shop", "key:k", std::move(*begun));
  {
    std::lock_guard lock(tx.slot_mu);
    ASSERT_TRUE(std::move(*tx.slot).rollback());
    tx.slot.reset();
  }
  auto commit = finish_open_tx(tx, true);
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().code, "22023");
  EXPECT_EQ(commit.error().message, "the transaction has ended");
  EXPECT_TRUE(finish_open_tx(tx, false));  // a rollback asked for is what happened
  // The writer slot is free again.
  EXPECT_TRUE(tarvik::core::InteractiveTx::begin(s.db, admin(), 1s));
}

std::size_t audit_entries(tarvik::Database& db) {
  auto snap = db.begin_snapshot().value();
  return snap.scan_tree("audit").value().size();
}

std::size_t pending(tarvik::Database& db) {
  std::lock_guard lock(db.parts().pending_audit->mutex);
  return db.parts().pending_audit->entries.size();
}

TEST(AuditEntries, WaitingEntriesSurviveAFailedWrite) {
  TempStore s;
  // A key that is not eight bytes long makes every append fail.
  {
    auto tx = tarvik::begin_store_write(s.db->store(), s.db->cipher()).value();
    ASSERT_TRUE(tx.put("audit", "bad", "{}"));
    ASSERT_TRUE(std::move(tx).commit());
  }
  {
    std::lock_guard lock(s.db->parts().pending_audit->mutex);
    s.db->parts().pending_audit->entries.push_back({admin(), {{"token.issue", tarvik::json::JsonValue(nullptr)}}});
  }
  auto w = write_audit_entry(*s.db, admin(), "admin.run_as", tarvik::json::JsonValue(nullptr));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, "XX001");
  EXPECT_EQ(pending(*s.db), 1u);  // put back, not lost
}

TEST(AuditEntries, BusySlotParksTheEntryUntilTheNextWriter) {
  TempStore s;
  auto holder = tarvik::core::InteractiveTx::begin(s.db, admin(), 1s);
  ASSERT_TRUE(holder);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(write_audit_entry(*s.db, admin(), "token.issue", tarvik::json::JsonValue(nullptr)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(pending(*s.db), 1u);
  EXPECT_EQ(audit_entries(*s.db), 0u);
  ASSERT_TRUE(std::move(*holder).commit());
  // The holder's commit writes the waiting entry.
  EXPECT_EQ(pending(*s.db), 0u);
  EXPECT_EQ(audit_entries(*s.db), 1u);
  // The commit thread that was asked to write it finds nothing left and ends.
  s.db->parts().runner->wait_idle();
  // With the slot free the next entry is written at once, after the first.
  ASSERT_TRUE(write_audit_entry(*s.db, admin(), "admin.run_as",
                                run_as_to_json("reader", std::string(), std::nullopt, std::string(5000, 'x'))));
  EXPECT_EQ(audit_entries(*s.db), 2u);
}

TEST(AuditEntries, RunAsDetail) {
  std::string sql = std::string(1999, 'a') + "\u00e9\u00e9";
  auto detail = run_as_to_json("reader", std::string(), std::nullopt, sql);
  auto text = detail.as_object().find("sql")->as_string();
  EXPECT_EQ(text, std::string(1999, 'a') + "\u00e9");  // 2000 characters, not bytes
  EXPECT_EQ(detail.as_object().find("tenant")->as_string(), "");
  EXPECT_TRUE(detail.as_object().find("userId")->is_null());
}

}  // namespace
