// The flow's events, ring and broadcast in process: numbering across databases, the bounds of
// the ring, what a subscriber that falls behind is told, and the two JSON writers.

#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "runtime/app_state.hpp"
#include "flow/change_event.hpp"
#include "flow/flow_change_reader.hpp"
#include "flow/flow_hub.hpp"
#include "flow/flow_producers.hpp"
#include "serve/request_layer.hpp"
#include "tarvik-json/reader.hpp"

namespace tarvik::server {
namespace {

// The two ends are the fixed names "a" and "b", since these tests care about ids and order. The id
// is set later, by the registry's publish or by hand.
ChangeEvent plain(std::string kind = "write") { return make_change_event(std::move(kind), "a", "b"); }

// Ids come from one counter for the registry, while each database has a ring of its own.
TEST(FlowHub, IdsAreSharedByAllDatabasesAndTheRingKeepsTheNewest) {
  FlowRegistry flows;
  flows.publish("shop", plain());
  flows.publish("blog", plain());
  EXPECT_EQ(flows.recent("shop", 300).at(0)->id, 1u);
  EXPECT_EQ(flows.recent("blog", 300).at(0)->id, 2u);
  // Asking for a database that never published gives an empty list, not an error.
  EXPECT_TRUE(flows.recent("never", 300).empty());

  // Two ids are already used, so these events take 3 to 20003. The ring holds 20000, one fewer
  // than were sent.
  for (int i = 0; i < 20001; ++i) flows.publish("bulk", plain());
  auto kept = flows.recent("bulk", 300);
  ASSERT_EQ(kept.size(), 20000u);
  EXPECT_EQ(kept.front()->id, 4u);  // the first of "bulk" (id 3) is the one dropped
  EXPECT_EQ(kept.back()->id, 20003u);
}

// Four threads publish to one database at once. Taking an id and storing the event must act as one
// step, or a later id could land ahead of an earlier one.
TEST(FlowHub, ConcurrentPublishersLeaveTheRingAndTheBroadcastInIdOrder) {
  FlowRegistry flows;
  // Subscribed before the threads start, because a subscriber gets only what is sent after it
  // joins. The 2000 events are fewer than the broadcast holds, so none is missed.
  auto sub = flows.hub_for("shop")->broadcast->subscribe();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) flows.publish("shop", plain());
    });
  for (auto& t : threads) t.join();
  auto ring = flows.recent("shop", 300);
  ASSERT_EQ(ring.size(), 2000u);
  // Strictly ascending, which rules out duplicate ids too.
  for (std::size_t i = 1; i < ring.size(); ++i) ASSERT_LT(ring[i - 1]->id, ring[i]->id);
  std::uint64_t last = 0;
  for (int i = 0; i < 2000; ++i) {
    auto item = sub->try_receive();
    ASSERT_TRUE(std::holds_alternative<SharedEvent>(item));
    ASSERT_GT(std::get<SharedEvent>(item)->id, last);
    last = std::get<SharedEvent>(item)->id;
  }
}

TEST(FlowBroadcast, ASubscriberThatFellBehindIsToldWhatItMissedThenGetsTheNewest) {
  auto b = FlowBroadcast::make();
  auto early = b->subscribe();
  for (std::uint64_t i = 1; i <= 5000; ++i) {
    auto e = std::make_shared<ChangeEvent>(plain());
    // The broadcast does not number events itself, so the ids are set by hand to make the gap
    // measurable.
    e->id = i;
    b->send(std::move(e));
  }
  auto late = b->subscribe();  // sees nothing sent before it
  EXPECT_TRUE(std::holds_alternative<FlowBroadcast::Empty>(late->try_receive()));

  auto first = early->try_receive();
  ASSERT_TRUE(std::holds_alternative<FlowBroadcast::Lagged>(first));
  // The broadcast keeps the newest 4096 events: 5000 - 4096 = 904 are lost, and reading goes on at
  // 905.
  EXPECT_EQ(std::get<FlowBroadcast::Lagged>(first).missed, 904u);
  for (std::uint64_t id = 905; id <= 5000; ++id) {
    auto item = early->try_receive();
    ASSERT_TRUE(std::holds_alternative<SharedEvent>(item));
    ASSERT_EQ(std::get<SharedEvent>(item)->id, id);
  }
  EXPECT_TRUE(std::holds_alternative<FlowBroadcast::Empty>(early->try_receive()));

  int woken = 0;
  // The count is read straight after the send without waiting, so the waker has to have run by the
  // time send returns.
  late->set_waker([&] { ++woken; });
  b->send(std::make_shared<ChangeEvent>(plain()));
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(std::holds_alternative<SharedEvent>(late->try_receive()));
}

TEST(ChangeEventJson, BothWritersAgreeAndTheCompactOneKeepsTheFieldOrder) {
  ChangeEvent e = plain("write");
  e.id = 7;
  e.at_ms = 1700000000000;
  std::string minimal;
  // Unset optional members are left out, while "ok" is written even at its default of true.
  e.write_json(minimal);
  EXPECT_EQ(minimal, R"({"id":7,"atMs":1700000000000,"kind":"write","from":"a","to":"b","ok":true})");

  e.table = "t";
  e.op = "update";
  e.row = "9";
  e.change = 3;
  e.stream = "s";
  e.partition = 2;
  e.offset = -1;
  e.count = 4;
  // A whole number of milliseconds keeps its decimal, so "ms" reads as 1.0 and stays a float when
  // parsed. The comparison at the end relies on that.
  e.ms = 1.0;
  e.ok = false;
  e.detail = "x\"y";
  std::string full;
  e.write_json(full);
  EXPECT_EQ(full,
            R"({"id":7,"atMs":1700000000000,"kind":"write","from":"a","to":"b","table":"t","op":"update",)"
            R"("row":"9","change":3,"stream":"s","partition":2,"offset":-1,"count":4,"ms":1.0,"ok":false,)"
            R"("detail":"x\"y"})");
  // The two writers order members differently, so they are compared as parsed values and not as
  // text.
  auto parsed = json::parse_json_value(full);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, e.to_json());
}

TEST(ChangeEventJson, ParseOptionalU64) {
  struct Case {
    std::optional<std::string_view> text;
    std::optional<std::uint64_t> want;
  };
  // A leading plus is allowed, but a bare sign, a space or a fraction is not. One past the largest
  // 64-bit value gives no number instead of wrapping to 0. Bad text and an absent parameter look
  // the same to the caller.
  const Case cases[] = {
      {"+7", 7},  {"0", 0},     {"", std::nullopt},  {"+", std::nullopt}, {"-", std::nullopt},
      {"-1", std::nullopt},     {"1.5", std::nullopt}, {" 1", std::nullopt},
      {"18446744073709551615", UINT64_MAX},          {"18446744073709551616", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_optional_u64(c.text), c.want) << (c.text ? *c.text : "(absent)");
}

// The parse result is used unchecked, so the text must be valid JSON. The namespace of the same
// name stays reachable, because a lookup before "::" ignores functions.
json::JsonValue json(std::string_view text) { return *json::parse_json_value(text); }

TEST(FlowProducers, RowIdsAndChangedColumns) {
  EXPECT_EQ(event_id_text(json(R"({"id":7,"name":"a"})")), "7");
  EXPECT_EQ(event_id_text(json(R"({"id":true})")), "true");
  EXPECT_EQ(event_id_text(json(R"({"id":"abc"})")), "abc");
  // Long ids are cut to 64 characters, which bounds the size of an event.
  EXPECT_EQ(event_id_text(json(R"({"id":")" + std::string(100, 'x') + "\"}")), std::string(64, 'x'));
  EXPECT_EQ(event_id_text(json(R"({"name":"a"})")), std::nullopt);
  EXPECT_EQ(event_id_text(json(R"([1])")), std::nullopt);

  auto changed = [](std::string_view a, std::string_view b) {
    auto o = json(a), n = json(b);
    // The parsed rows are locals, and the pointers to them are needed only during the call.
    return changed_columns(&o, &n);
  };
  EXPECT_EQ(changed(R"({"id":7,"name":"a","n":1})", R"({"id":7,"name":"b","n":1})"), "name");
  // Columns found only in the new row count as changed, and names are sorted, so "b" precedes "z"
  // although the row lists "z" first.
  EXPECT_EQ(changed(R"({"id":7})", R"({"z":1,"id":7,"b":[1]})"), "b, z");
  EXPECT_EQ(changed(R"({"n":1})", R"({"n":1.0})"), "n");  // a whole number is not a float
  // A column found only in the old row is not reported, and with nothing to report the result is
  // empty, not an empty string.
  EXPECT_EQ(changed(R"({"id":7,"gone":1})", R"({"id":7})"), std::nullopt);
  auto row = json(R"({"id":1})");
  // With one side absent, as for an insert or a delete, there is nothing to compare.
  EXPECT_EQ(changed_columns(nullptr, &row), std::nullopt);
  EXPECT_EQ(changed_columns(&row, nullptr), std::nullopt);
}

TEST(FlowProducers, RequestActorsWithoutAKeyStore) {
  AppState state("/nonexistent", "secret", 1000);
  auto actor = [&](std::vector<std::pair<std::string, std::string>> hs) {
    boost::beast::http::fields f;
    for (auto& [k, v] : hs) f.set(k, v);
    return request_actor(f, state);
  };
  EXPECT_EQ(actor({}), "Wardhall");
  EXPECT_EQ(actor({{"authorization", "Bearer    "}}), "Wardhall");
  // The scheme is matched by case here: lower-case "bearer" is treated as if no key had been sent.
  EXPECT_EQ(actor({{"authorization", "bearer tk_abc"}}), "Wardhall");
  EXPECT_EQ(actor({{"authorization", "Bearer ts_abc"}}), "Wardhall");
  // The console header takes precedence over the key beside it.
  EXPECT_EQ(actor({{"authorization", "Bearer tk_abc"}, {"x-tarvik-console", "1"}}), "Wardhall");
  EXPECT_EQ(actor({{"authorization", "Bearer tt_abc"}}), "a token");
  // With no store to look the key up in, the prefix alone decides between "a token" and "a key".
  EXPECT_EQ(actor({{"authorization", "Bearer tk_abc"}}), "a key");
}

TEST(FlowProducers, WhichRequestsReachAnEngine) {
  AppState state("/nonexistent", "secret", 1000);
  using boost::beast::http::verb;
  struct Case {
    verb method;
    std::string_view path;
    std::optional<std::pair<std::string_view, std::string_view>> want;  // label, area
  };
  // The area is the path after the database name, kept whole for objects and cache keys. A plain
  // search yields an event but managing its indexes does not, and neither does a path that leads
  // to no database, such as an unknown transaction.
  const Case cases[] = {
      {verb::post, "/v1/db/shop/query", std::pair{"halvenrow", "query"}},
      {verb::get, "/v1/db/shop/search", std::pair{"search", "search"}},
      {verb::post, "/v1/db/shop/search/indexes", std::nullopt},
      {verb::get, "/v1/db/shop/objects/photos/cat.png", std::pair{"objects", "objects/photos/cat.png"}},
      {verb::put, "/v1/db/shop/cache/k", std::pair{"cache", "cache/k"}},
      {verb::get, "/v1/db/shop/streams", std::nullopt},
      {verb::post, "/v1/query", std::nullopt},
      {verb::get, "/v1/db/shop", std::nullopt},
      {verb::post, "/v1/tx/tx_unknown/commit", std::nullopt},
  };
  for (const Case& c : cases) {
    auto t = request_event_target(state, c.method, c.path);
    ASSERT_EQ(t.has_value(), c.want.has_value()) << c.path;
    // Rows that expect no target end here, before the empty optional would be read.
    if (!t) continue;
    EXPECT_EQ(t->database, "shop");
    EXPECT_EQ(t->label, c.want->first) << c.path;
    EXPECT_EQ(t->area, c.want->second) << c.path;
  }
}

}  // namespace
}  // namespace tarvik::server
