/*
 * Exercises both ends of the exchange between members: the client object that turns method calls
 * into requests, and the server functions that turn a request body into a reply. The client tests
 * install a layout straight on member 2's share and then act through world.remote, so each result
 * has crossed the exchange. Hooks in the world replace replies, take a member offline, shrink the
 * frame limit or log the calls made. The server tests skip the client and pass JSON bodies to
 * serve_spread_request or serve_spread_request_now. Throughout, a failed call, an error reply and
 * an answer of no are three different outcomes, and the tests tell them apart.
 */
#include "tarvik-spread/remote_member.hpp"

#include <gtest/gtest.h>

#include <map>

#include "member_world.hpp"
#include "tarvik-spread/request_server.hpp"

namespace tarvik::spread {
namespace {

using namespace testing;

// The steps build on each other: the rows and the layout left by one block are what the next one
// expects, so inserting or reordering a write changes the later counts.
TEST(RemoteMember, RunsEveryOperationOnTheOtherMembersShare) {
  MemberWorld world;
  auto& two = world.add(2);
  // The arrays are the owned, copied and frozen slots. Member 2 owns them all at version 4, the
  // version the client below sends, so placement refuses nothing until the stale client appears.
  two.share->install_layout(4, slots_with(1), slots_with(0), slots_with(0));
  auto there = world.remote(2, 4);

  // An id above 64 bits shows that none of it is cut off on the way there or in the pending list.
  const TxId big = (TxId{1} << 100) + 5;
  // A check with no hash asks that the key be absent. The outer result says whether the call
  // worked and the inner bool is the vote, hence the dereference inside the assertion.
  ASSERT_TRUE(*there->prepare(big, 2, {KeyCheck{"data", "a", std::nullopt}}, {{"data", "a", std::string("1")}}));
  auto pending = *there->pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].txid, big);
  EXPECT_EQ(pending[0].primary, 2u);
  // The prepared transaction still holds key "a", so this write is answered no rather than
  // failing. The read after the commit finds "1", which shows that "2" was not stored.
  EXPECT_FALSE(*there->commit_one({}, {{"data", "a", std::string("2")}}));
  ASSERT_TRUE(there->commit(big));
  EXPECT_EQ(*there->get("data", "a"), "1");
  EXPECT_EQ(*there->get("data", "none"), std::nullopt);
  EXPECT_TRUE(*there->validate({KeyCheck{"data", "a", key_hash("1")}}));
  // An empty string is a stored value, unlike nullopt, which stands for no value. The scan below
  // therefore counts two rows, "a" and "b".
  EXPECT_TRUE(*there->commit_one({}, {{"data", "b", std::string()}}));
  EXPECT_EQ(*there->get("data", "b"), "");
  EXPECT_EQ(there->scan("data", Bound::unbounded(), Bound::unbounded(), false, 10)->size(), 2u);
  // The transaction is already committed here, and the answer is no whichever flag is passed.
  EXPECT_FALSE(*there->decide(big, false));
  EXPECT_FALSE(*there->decide(big, true));
  // Reserving returns the first number after the counter's current one: 1 on a fresh counter, and
  // 101 once it has been set to 100, whatever was reserved before.
  EXPECT_EQ(*there->reserve("seq", 10, 0), 1);
  ASSERT_TRUE(there->set_counter("seq", 100));
  EXPECT_EQ(*there->reserve("seq", 1, 0), 101);
  EXPECT_EQ(*there->trim("changes", 5), 0u);
  EXPECT_EQ(*world.remote(2)->count(), 2u);

  // A member under another layout refuses reads with the member's own words.
  auto stale = world.remote(2, 3);
  auto refused = stale->get("data", "a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (SqlError{"40001", "the database's layout changed (version 4 here, 3 asked); run again"}));
  // A vote under the wrong layout version comes back as no, while the read above comes back as an
  // error. Callers have to handle both shapes.
  EXPECT_FALSE(*stale->prepare(7, 2, {}, {}));

  // Slot transfer over the same exchange.
  auto mover = world.remote(2);
  // The two slots cover both stored rows, so the page holds two. Once export_end has run, the id
  // is forgotten and a further page is refused with 22023.
  const auto id = *mover->export_begin({data_slot("a"), data_slot("b")});
  EXPECT_EQ(mover->export_page(id, std::nullopt, 10)->size(), 2u);
  EXPECT_EQ(*mover->export_dirty(id), std::nullopt);
  ASSERT_TRUE(mover->export_end(id));
  EXPECT_EQ(mover->export_page(id, std::nullopt, 1).error(), (SqlError{"22023", "no such export"}));
  // An entry without a value removes its key: "c" arrives and "a" goes, leaving "b" and "c".
  ASSERT_TRUE(mover->import({{"c", std::string("3")}, {"a", std::nullopt}}));
  // The installed layout still gives member 2 this slot. The answer is no and "c" stays, which is
  // why the count below is still 2.
  EXPECT_FALSE(*mover->drop_slots({data_slot("c")}));
  EXPECT_EQ(*world.remote(2)->count(), 2u);
}

// A scan whose page would not fit in one frame gets the same rows in smaller pages, in order
// either way and stopping where the range or the limit ends; a single row over the limit is
// still refused, naming it.
TEST(RemoteMember, AScanPageOverTheFrameLimitComesInSmallerPages) {
  MemberWorld world;
  auto& two = world.add(2);
  two.share->install_layout(4, slots_with(1), slots_with(0), slots_with(0));
  auto there = world.remote(2, 4);
  std::vector<std::pair<std::string, std::string>> rows;
  for (char k = 'a'; k <= 'j'; ++k) rows.emplace_back(std::string(1, k), std::string(300, k));
  std::vector<Write> writes;
  for (const auto& [k, v] : rows) writes.push_back({"data", k, v});
  // The rows are written before the frame limit is lowered, so that only the scans meet the small
  // limit.
  ASSERT_TRUE(*there->commit_one({}, writes));
  const auto reversed = std::vector(rows.rbegin(), rows.rend());
  world.frame_limit = 3000;  // about two of these rows an answer
  struct Case {
    Bound start, end;
    bool reverse;
    std::size_t limit;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // Takes up to n rows starting at from. The end is clamped to the size but from is not, so it
  // must not exceed the number of rows.
  const auto part = [](const auto& all, std::size_t from, std::size_t n) {
    return std::vector(all.begin() + from, all.begin() + std::min(all.size(), from + n));
  };
  // The limit counts rows over the whole scan, not per page: 7 must give a to g although a page
  // holds about two. The last case walks [c, i) backwards with limit 3, so it gives h, g, f, which
  // is what skipping j and i in the reversed list leaves.
  for (const Case& c : {Case{Bound::unbounded(), Bound::unbounded(), false, 100, rows},
                        Case{Bound::unbounded(), Bound::unbounded(), true, 100, reversed},
                        Case{Bound::unbounded(), Bound::unbounded(), false, 7, part(rows, 0, 7)},
                        Case{Bound::excluded("b"), Bound::included("h"), false, 100, part(rows, 2, 6)},
                        Case{Bound::included("c"), Bound::excluded("i"), true, 3, part(reversed, 2, 3)}}) {
    auto got = there->scan("data", c.start, c.end, c.reverse, c.limit);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want) << c.reverse << " " << c.limit;
  }
  world.frame_limit = 500;  // not even one row
  auto refused = there->scan("data", Bound::unbounded(), Bound::unbounded(), false, 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "54000");
}

// A vote too large for one call goes in parts, more than one under way at a time: every part
// is staged before the vote, and the answer is that of the first part that fails, with no
// vote asked for then.
TEST(RemoteMember, AVoteInPartsStagesEveryPartAndFailsAsItsFirstFailingPart) {
  MemberWorld world;
  auto& two = world.add(2);
  two.share->install_layout(4, slots_with(1), slots_with(0), slots_with(0));
  auto there = world.remote(2, 4);
  // Each value counted as up to 800 KB of JSON: four to a part, six parts.
  std::vector<Write> writes;
  // 200,000 bytes at up to four characters each make the 800 KB. Four values come to 3.2 MB and 24
  // values fill six parts. Each value has its own letter, so the read-back after the commit would
  // notice a value stored under the wrong key.
  for (int i = 0; i < 24; ++i)
    writes.push_back({"data", "k" + std::to_string(i), std::string(200'000, static_cast<char>('a' + i))});

  struct Case {
    std::vector<int> failing;
    std::string error;  // none: the vote is yes
  };
  // Parts are numbered from 0 to 5. With {1, 2} failing, the error must be that of part 1 even if
  // part 2's failure arrives earlier.
  const Case cases[] = {{{}, ""}, {{1}, "stage 1 lost"}, {{1, 2}, "stage 1 lost"}, {{0, 3}, "stage 0 lost"}, {{5}, "stage 5 lost"}};
  TxId txid = 100;
  for (const auto& c : cases) {
    // Returning nullopt lets the member serve the request itself. The match on the opening brace
    // and name keeps PrepareStaged out, and the comma after the number makes it match the whole
    // part number, not just its first digit.
    two.answer = [&](std::string_view request) -> std::optional<mesh::CallOutcome> {
      if (!request.starts_with(R"({"Stage")")) return std::nullopt;
      for (int p : c.failing)
        if (request.find("\"part\":" + std::to_string(p) + ",") != std::string_view::npos)
          return write_reply_err("58030", "stage " + std::to_string(p) + " lost");
      return std::nullopt;
    };
    // Taking the log empties it, so the counts below cover this vote alone and not the commits,
    // reads or aborts of the case before.
    world.take_log();
    auto vote = there->prepare(++txid, 2, {}, writes);
    std::map<std::string, int> calls;
    for (const auto& [m, what] : world.take_log()) ++calls[what];
    if (c.error.empty()) {
      ASSERT_TRUE(vote && *vote) << (vote ? "no" : vote.error().message);
      EXPECT_EQ(calls["Stage"], 6);
      EXPECT_EQ(calls["PrepareStaged"], 1);
      ASSERT_TRUE(there->commit(txid));
      for (const auto& w : writes) EXPECT_EQ(*there->get("data", w.key), w.value) << w.key;
    } else {
      ASSERT_FALSE(vote) << c.error;
      EXPECT_EQ(vote.error(), (SqlError{"58030", c.error}));
      // The number of Stage calls is not checked here, because several are under way at a time and
      // how many started before the failure is not fixed.
      EXPECT_EQ(calls["PrepareStaged"], 0) << c.error;
      // Parts that did arrive remain staged after a failed vote until the abort clears them. The
      // count of zero below holds for both endings, commit and abort.
      ASSERT_TRUE(there->abort(txid));
    }
    EXPECT_EQ(two.share->staged_count(), 0u) << c.error;
  }
}

// A vote on reads too large for one call is asked in parts, in order; the first part that
// answers no ends the vote, with no further part asked.
TEST(RemoteMember, AVoteOnReadsTooLargeForOneCallIsAskedInParts) {
  MemberWorld world;
  auto& two = world.add(2);
  two.share->install_layout(4, slots_with(1), slots_with(0), slots_with(0));
  auto there = world.remote(2, 4);
  ASSERT_TRUE(*there->commit_one({}, {{"data", "held", std::string("1")}}));
  // Absent keys of 1900 bytes, each counted as about 7.7 KB of JSON: three parts.
  std::vector<Check> checks;
  // 1,200 checks of about 7.7 KB come to some 9.2 MB, which takes three calls. The number at the
  // end makes each key different.
  for (int i = 0; i < 1200; ++i) checks.push_back(KeyCheck{"data", std::string(1900, 'k') + std::to_string(i), std::nullopt});
  struct Case {
    std::optional<std::size_t> changed;  // the check that no longer holds
    bool vote;
    int calls;
  };
  // A failing check at index 0 lies in the first part, so one call settles the vote. At index 1199
  // it lies in the last, so all three are needed.
  for (const Case& c : {Case{std::nullopt, true, 3}, Case{0, false, 1}, Case{1199, false, 3}}) {
    auto asked = checks;
    // The row holds "1" and the check wants the hash of "2", so the member answers no. That is a
    // valid answer, not an error, which is why the result itself must still be true.
    if (c.changed) asked[*c.changed] = KeyCheck{"data", "held", key_hash("2")};
    world.take_log();
    auto vote = there->validate(asked);
    ASSERT_TRUE(vote) << vote.error().message;
    EXPECT_EQ(*vote, c.vote);
    int calls = 0;
    for (const auto& [m, what] : world.take_log()) calls += what == "Validate";
    EXPECT_EQ(calls, c.calls);
  }
}

// Covers what the caller sees when the other member is down, when the call fails, when the reply
// carries an error and when the reply cannot be read.
TEST(RemoteMember, FailuresOfTheExchange) {
  MemberWorld world;
  auto& two = world.add(2);
  auto there = world.remote(2);

  two.online = false;
  auto down = there->get("data", "a");
  EXPECT_EQ(down.error(), (SqlError{"08006", "a server holding part of \"s\" is not answering"}));
  // A member known to be offline is reported without a call being attempted.
  EXPECT_EQ(world.calls, 0);
  two.online = true;

  // A call that fails outright becomes 08006. An error reply with 40001 passes through unchanged,
  // while 42P01 and the four-character code become XX000 with their message kept. Replies of the
  // wrong type or with text after them are XX000 too.
  struct Case {
    mesh::CallOutcome reply;
    SqlError want;
  } cases[] = {
      {std::unexpected(std::string("server 2 did not answer within 30 s")),
       {"08006", "a server holding part of \"s\" did not answer: server 2 did not answer within 30 s"}},
      {R"({"Err":{"code":"40001","message":"run again"}})", {"40001", "run again"}},
      {R"({"Err":{"code":"42P01","message":"no table"}})", {"XX000", "no table"}},
      {R"({"Err":{"code":"4000","message":"short"}})", {"XX000", "short"}},
      {R"({"Ok":"yes"})", {"XX000", "invalid type: string \"yes\", expected a boolean"}},
      {R"({"Ok":true} x)", {"XX000", "trailing characters at line 1 column 13"}},
  };
  for (const auto& c : cases) {
    two.answer = [&](std::string_view) { return c.reply; };
    // An empty list of checks still makes the call, otherwise the prepared reply would not be
    // seen.
    auto r = there->validate({});
    ASSERT_FALSE(r) << c.want.message;
    EXPECT_EQ(r.error(), c.want);
  }

  // For a value that may be missing, null means none. For export_dirty, null and an empty list are
  // different answers and must stay so.
  two.answer = [](std::string_view) -> mesh::CallOutcome { return R"({"Ok":null})"; };
  EXPECT_EQ(*there->get("data", "a"), std::nullopt);
  EXPECT_EQ(*there->export_dirty(1), std::nullopt);
  two.answer = [](std::string_view) -> mesh::CallOutcome { return R"({"Ok":[]})"; };
  EXPECT_EQ(*there->export_dirty(1), std::vector<KeyMaybeValue>{});
  two.answer = [](std::string_view) -> mesh::CallOutcome {
    return R"({"Ok":[[340282366920938463463374607431768211455,7,2500]]})";
  };
  // Each entry is the transaction id, the primary and a time in milliseconds. The id is the
  // largest 128-bit number, so it has to be read as an exact integer.
  auto pending = *there->pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0], (PendingTx{~TxId{0}, 7, std::chrono::milliseconds(2500)}));
}

// A body that cannot be decoded fails the call itself. A request that was understood but refused
// gives a successful call whose reply is an Err object.
TEST(RequestServer, AnswersAndCallLevelFailures) {
  TempDir dir;
  auto share = open_share(dir.file("s.vell"));
  // This member owns no slots, so the read of a data row is refused while the same key in catalog,
  // which placement does not govern, is looked up and found absent.
  share->install_layout(1, slots_with(0), slots_with(0), slots_with(0));
  auto open = [&](const std::string&) -> SqlResult<std::shared_ptr<SpreadStore>> { return share; };
  auto serve = [&](std::string_view body) { return serve_spread_request(body, open, nullptr); };

  EXPECT_EQ(serve("not json").error(), "expected value at line 1 column 1");
  EXPECT_TRUE(serve(R"({"Nothing":{}})").error().starts_with("unknown variant `Nothing`"));
  EXPECT_EQ(*serve(R"({"Get":{"db":"s","tree":"catalog","key":[1]}})"), R"({"Ok":null})");
  EXPECT_EQ(*serve(R"({"Get":{"db":"s","tree":"data","key":[1]}})"),
            R"({"Err":{"code":"40001","message":"this row moved to another server; run again"}})");
  EXPECT_EQ(*serve(R"({"Count":{"db":"s"}})"), R"({"Ok":0})");
  EXPECT_EQ(*serve(R"({"Prepare":{"db":"s","txid":340282366920938463463374607431768211455,"primary":1,"checks":[],"writes":[]}})"),
            R"({"Ok":true})");
  // The empty Prepare above voted yes and stays pending. Only the start of the reply is compared,
  // because the time in the third place varies.
  const std::string pending = *serve(R"({"Pending":{"db":"s"}})");
  EXPECT_TRUE(pending.starts_with(R"({"Ok":[[340282366920938463463374607431768211455,1,)")) << pending;
  EXPECT_EQ(*serve(R"({"Http":{"method":"GET","uri":"/","headers":[],"body":""}})"),
            R"({"Err":{"code":"08006","message":"this server is starting"}})");

  auto missing = [](const std::string& db) -> SqlResult<std::shared_ptr<SpreadStore>> {
    return std::unexpected(SqlError{"3D000", "database \"" + db + "\" does not exist"});
  };
  EXPECT_EQ(*serve_spread_request(R"({"Count":{"db":"x"}})", missing, nullptr),
            R"({"Err":{"code":"3D000","message":"database \"x\" does not exist"}})");
  auto runner = [](const Passed& p) -> std::expected<Answer, std::string> {
    if (p.uri == "/fail") return std::unexpected(std::string("the home did not answer"));
    return Answer{201, {{"x", "y"}}, p.body};
  };
  // The opener that knows no database is passed on purpose: an Http request goes to the runner
  // without opening one. The body travels as base64, where "eA==" is "x".
  EXPECT_EQ(*serve_spread_request(R"({"Http":{"method":"POST","uri":"/","headers":[],"body":"eA=="}})", missing, runner),
            R"({"Ok":{"body":"eA==","headers":[["x","y"]],"status":201}})");
  EXPECT_EQ(*serve_spread_request(R"({"Http":{"method":"POST","uri":"/fail","headers":[],"body":""}})", missing, runner),
            R"({"Err":{"code":"08006","message":"the home did not answer"}})");
}

// The connection's thread answers the short reads as the pool would, byte for byte, and
// leaves every other request (and every one it cannot answer without waiting) to the pool.
TEST(RequestServer, AnswersAtOnceOnlyTheShortReadsAndAsThePoolDoes) {
  TempDir dir;
  auto share = open_share(dir.file("s.vell"));
  share->install_layout(2, slots_with(1), slots_with(0), slots_with(0));
  ASSERT_TRUE(*share->commit_one(std::nullopt, {}, {{"data", "a", std::string("1")}}));
  auto open = [&](const std::string&) -> SqlResult<std::shared_ptr<SpreadStore>> { return share; };
  // Gives the share only if it is already open, and null otherwise. An answer at once must not
  // wait for a database to be opened.
  auto find = [&](const std::string& db) { return db == "s" ? share : nullptr; };

  const KeyCheck a{"data", "a", key_hash("1")};
  // One more than the largest number answered at once, so these lists fall just over the edge.
  const std::vector<Check> many_checks(kAnsweredAtOnceMost + 1, a);
  const std::vector<std::string> many_keys(kAnsweredAtOnceMost + 1, "a");
  struct Case {
    Req request;
    bool at_once;
  };
  // A stale version can be refused straight away, but version 3 asked of a member at 2 may wait
  // for the install, which would hold up the connection's thread.
  const std::vector<Case> cases = {
      {req::Get{"s", 2, "data", "a"}, true},
      {req::Get{"s", 1, "data", "a"}, true},  // a stale layout's refusal
      {req::Get{"s", 3, "data", "a"}, false},  // this member would wait for the layout
      {req::Get{"other", 2, "data", "a"}, false},  // not open here
      {req::GetMany{"s", 2, "data", {"a", "b"}}, true},
      {req::GetMany{"s", 2, "data", many_keys}, false},
      {req::Validate{"s", 2, {a, KeyCheck{"data", "b", std::nullopt}}}, true},
      {req::Validate{"s", 2, {KeyCheck{"data", "a", key_hash("2")}}}, true},
      {req::Validate{"s", 2, many_checks}, false},
      {req::Validate{"s", 2, {RangeCheck{"data", Bound::unbounded(), Bound::unbounded(), Hash16{}}}}, false},
      {req::Count{"s"}, false},
      {req::Scan{"s", 2, "data", Bound::unbounded(), Bound::unbounded(), false, 10}, false},
  };
  for (const auto& c : cases) {
    const std::string body = spread_call_serialize(c.request);
    SCOPED_TRACE(body.substr(0, 120));
    auto now = serve_spread_request_now(body, find);
    ASSERT_EQ(now.has_value(), c.at_once);
    // Compared only for requests answered at once. The one for version 3 would sit through the
    // wait for a newer layout if it were served here.
    if (now) EXPECT_EQ(*now, serve_spread_request(body, open, nullptr));
  }
  EXPECT_FALSE(serve_spread_request_now("{\"Get\":{}}", find).has_value());  // the pool tells what is wrong
}

}  // namespace
}  // namespace tarvik::spread
