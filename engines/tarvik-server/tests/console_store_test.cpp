/*
 * Exercises the console's account store against a real engine in a temporary directory: link
 * codes, the first account, sign-in, sessions, recovery and password changes. Each test gets its
 * own engine and works on its system database, so no state passes between tests. The usual path is
 * a setup code, then an account made with it, then sessions or a recovery code for that account.
 * Many calls answer in two layers: the outer one fails with an error code, the inner one is empty
 * or false when a code, password or token is simply refused. Checks that dereference once
 * therefore look at a refusal, not at an error.
 */
#include <gtest/gtest.h>

#include <memory>

#include "access/console_store.hpp"
#include "tarvik_process.hpp"
#include "access/tokens.hpp"
#include "tarvik-core/exec/install.hpp"
#include "tarvik-json/record.hpp"
#include "tarvik-storage/key_store.hpp"
#include "tarvik-storage/database_file.hpp"
#include "tarvik-storage/engine.hpp"

namespace tarvik::server {
namespace {

// Long enough for the 12-character rule, so tests that pass it fail only for the reason they are
// after.
const std::string password = "correct horse battery";

class ConsoleStoreTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests may use the engine without
  // checking it. Only the first half of what init returns is kept.
  void SetUp() override {
    auto made = Engine::init(dir.path(), std::nullopt, core::sql_statement_engine());
    ASSERT_TRUE(made) << made.error().message;
    engine = std::move(made->first);
  }
  Database& sys() { return engine->system(); }
  // Every call replaces the pending setup code, so a code obtained earlier stops working. The
  // check is an EXPECT because ASSERT needs a function that returns void.
  std::string setup_code() {
    auto link = ConsoleStore::make_link(sys(), LinkPurpose::setup, std::nullopt);
    EXPECT_TRUE(link);
    return link ? link->code : "";
  }
  // Spends a setup code, and works once per test: a second setup is refused while an account
  // exists.
  values::Operator make_account() {
    auto op = ConsoleStore::setup(sys(), setup_code(), "Ops@Example.com", "Ops", password);
    EXPECT_TRUE(op && *op);
    return **op;
  }
  // A pending code of the purpose with the given expiry, as make_link would store it.
  void put_code(LinkPurpose purpose, const std::string& code, std::uint64_t expires,
                std::optional<std::string> operator_id) {
    auto tx = begin_store_write(sys().store(), sys().cipher());
    ASSERT_TRUE(tx);
    // The record holds the hash of the code, not its text, so a presented code has to be hashed
    // before it is compared.
    values::LinkCode record{text::sha256_hex(code), expires, std::move(operator_id)};
    // Each purpose has a single slot under its own key. Writing a code overwrites the pending one
    // of that purpose and leaves the other purpose alone.
    ASSERT_TRUE(tx->put_meta(purpose == LinkPurpose::setup ? "console_setup_code" : "console_recovery_code",
                             json::encode_json(record)));
    ASSERT_TRUE(std::move(*tx).commit());
  }

  // Members are destroyed in reverse order, so the engine goes before the directory it has open.
  // Keep this order.
  tarvik_test::TempDir dir;
  std::unique_ptr<Engine> engine;
};

TEST_F(ConsoleStoreTest, SetupCodeIsUsedOnceAndTheRulesComeBeforeIt) {
  const std::string code = setup_code();
  // Refusals of the request leave the code usable for the corrected one.
  struct Bad {
    std::string email, name, password, message;
  } bad[] = {
      {"ops@example.com", "   ", password, "a name of 1\u2013200 characters is needed"},
      {"ops@example.com", "Ops", "elevenchars", "passwords need at least 12 characters"},
      {"not-an-address", "Ops", password, "enter a valid email address"},
  };
  // All three refusals use the same code, and the accepted call below uses it again. "elevenchars"
  // is one character short of the limit.
  for (const Bad& b : bad) {
    auto r = ConsoleStore::setup(sys(), code, b.email, b.name, b.password);
    ASSERT_FALSE(r) << b.message;
    EXPECT_EQ(r.error().code, "22023");
    EXPECT_EQ(r.error().message, b.message);
  }
  // The code is accepted with blanks and a line break around it, as a pasted one may have. Email
  // and name are trimmed too, and the email is stored in lower case.
  auto op = ConsoleStore::setup(sys(), "  " + code + "\n", " Ops@Example.COM ", " Ops ", password);
  ASSERT_TRUE(op && *op);
  EXPECT_EQ((*op)->email, "ops@example.com");
  EXPECT_EQ((*op)->name, "Ops");
  EXPECT_TRUE((*op)->id.starts_with("op_"));

  // The code is spent by now, yet the answer is the existing account and not a refused code: that
  // check comes first.
  auto again = ConsoleStore::setup(sys(), code, "b@example.com", "B", password);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "42710");
  EXPECT_EQ(again.error().message, "this server already has its account; sign in instead");
  auto link = ConsoleStore::make_link(sys(), LinkPurpose::setup, std::nullopt);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().code, "42710");
}

TEST_F(ConsoleStoreTest, CodesAreRefusedWhenReplacedUsedOrExpired) {
  const std::string first = setup_code();
  const std::string second = setup_code();
  // The first code was never used; making the second is what ended it.
  EXPECT_FALSE(*ConsoleStore::take_link_code(sys(), LinkPurpose::setup, first));
  EXPECT_TRUE(*ConsoleStore::take_link_code(sys(), LinkPurpose::setup, second));
  EXPECT_FALSE(*ConsoleStore::take_link_code(sys(), LinkPurpose::setup, second)) << "used up";

  const std::uint64_t now = unix_now_seconds();
  // An expiry equal to the present second already counts as expired. The clock can only move on
  // before the check, so the result does not depend on timing.
  put_code(LinkPurpose::setup, "su_expired", now, std::nullopt);
  EXPECT_FALSE(*ConsoleStore::take_link_code(sys(), LinkPurpose::setup, "su_expired"));
  // A refused code stays in place: it was not taken.
  put_code(LinkPurpose::setup, "su_live", now + 30, std::nullopt);
  // The wrong guess must not clear the slot, which the next line shows by taking the live code.
  EXPECT_FALSE(*ConsoleStore::take_link_code(sys(), LinkPurpose::setup, "su_wrong"));
  EXPECT_TRUE(*ConsoleStore::take_link_code(sys(), LinkPurpose::setup, "su_live"));
  // A code of the other purpose does not open this one.
  put_code(LinkPurpose::recover, "rc_x", now + 30, std::string("op_1"));
  EXPECT_FALSE(*ConsoleStore::take_link_code(sys(), LinkPurpose::setup, "rc_x"));
}

TEST_F(ConsoleStoreTest, SignInSessionsAndSignOut) {
  values::Operator op = make_account();
  // A wrong password and an unknown email give the same empty answer, so a caller cannot tell
  // which one it was.
  EXPECT_FALSE(*ConsoleStore::sign_in(sys(), "ops@example.com", password + "x"));
  EXPECT_FALSE(*ConsoleStore::sign_in(sys(), "nobody@example.com", password));
  auto in = ConsoleStore::sign_in(sys(), "  OPS@example.com ", password);
  ASSERT_TRUE(in && *in);
  // Three characters of prefix and 64 after it.
  EXPECT_EQ((*in)->token.size(), 67u);
  EXPECT_TRUE((*in)->token.starts_with("ts_"));
  EXPECT_TRUE((*in)->op.last_login_at.has_value());
  // The clock is read again after the sign-in, so two seconds of slack are allowed: signed in at
  // 100 and compared at 101, the expiry is 100 plus the session length against 99 plus it.
  EXPECT_GE((*in)->expires, unix_now_seconds() + console_session_seconds - 2);

  const std::string token = (*in)->token;
  auto found = ConsoleStore::session_operator(sys(), token);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, op.id);
  // Read back through the session, so the login time was stored and not merely set on the returned
  // copy.
  EXPECT_EQ((*found)->last_login_at, (*in)->op.last_login_at);
  EXPECT_FALSE(*ConsoleStore::session_operator(sys(), " " + token)) << "a token is looked up as presented";

  EXPECT_TRUE(ConsoleStore::sign_out(sys(), token));
  EXPECT_TRUE(ConsoleStore::sign_out(sys(), token)) << "signing out twice succeeds";
  EXPECT_FALSE(*ConsoleStore::session_operator(sys(), token));
}

TEST_F(ConsoleStoreTest, RecoveryResetsThePasswordAndEndsEverySession) {
  values::Operator op = make_account();
  // Two sessions are open at once; the second sign-in does not end the first, and the recovery
  // below has to end both.
  auto a = ConsoleStore::sign_in(sys(), op.email, password);
  auto b = ConsoleStore::sign_in(sys(), op.email, password);
  ASSERT_TRUE(a && *a && b && *b);

  auto missing = ConsoleStore::make_link(sys(), LinkPurpose::recover, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "a recovery link needs the account's email");
  auto unknown = ConsoleStore::make_link(sys(), LinkPurpose::recover, std::string("x@example.com"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "42704");
  auto link = ConsoleStore::make_link(sys(), LinkPurpose::recover, std::string("OPS@EXAMPLE.COM"));
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->code.starts_with("rc_"));
  // Three characters of prefix and 48 after it.
  EXPECT_EQ(link->code.size(), 51u);

  // The password rule is checked before the code is taken, so the same link still works for the
  // corrected password.
  auto short_pw = ConsoleStore::recover(sys(), link->code, "short");
  ASSERT_FALSE(short_pw);
  EXPECT_EQ(short_pw.error().code, "22023");
  const std::string fresh = "a fresh password!";
  auto done = ConsoleStore::recover(sys(), link->code, fresh);
  ASSERT_TRUE(done && *done) << "the short password did not use the code";
  EXPECT_FALSE(*ConsoleStore::recover(sys(), link->code, fresh)) << "used up";

  EXPECT_FALSE(*ConsoleStore::session_operator(sys(), (*a)->token));
  EXPECT_FALSE(*ConsoleStore::session_operator(sys(), (*b)->token));
  EXPECT_FALSE(*ConsoleStore::check_password(sys(), op.id, password));
  EXPECT_TRUE(*ConsoleStore::check_password(sys(), op.id, fresh));
  // An unknown operator is a plain false, not an error.
  EXPECT_FALSE(*ConsoleStore::check_password(sys(), "op_none", fresh));
}

TEST_F(ConsoleStoreTest, PasswordChangeNeedsAnAdminPrincipal) {
  values::Operator op = make_account();
  // The rights check looks at the caller, not the target: this operator exists and the new
  // password is long enough, so only the role can be what refuses.
  Principal reader;
  reader.role = "reader";
  auto refused = ConsoleStore::set_password(sys(), reader, op.id, "another password");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "42501");
  EXPECT_EQ(refused.error().message, "changing passwords needs admin rights");
  // An operator's own principal passes the rights check, which is why the error is now about the
  // missing operator.
  auto nobody = ConsoleStore::set_password(sys(), principal_for_operator(op), "op_0000", "another password");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().message, "operator op_0000 does not exist");
  auto created = ConsoleStore::create_operator(sys(), reader, "b@example.com", "B", password);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message, "adding console operators needs admin rights");
}

}  // namespace
}  // namespace tarvik::server
