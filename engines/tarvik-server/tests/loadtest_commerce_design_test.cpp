// Where a commerce run's store comes from, through a chat-completions stub on loopback over
// HTTPS: the designed store when the service answers, the built-in one after a warning when it
// fails, no store at all when it refuses the key or the payment; and a designed store, however
// untidy its coupons, is seeded into a real server.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "loadtest/commerce/store_design.hpp"
#include "loadtest/commerce/store_setup.hpp"
#include "loadtest_stub.hpp"
#include "tarvik-json/reader.hpp"
#include "tarvik_process.hpp"

namespace {

using namespace tarvik::server;
namespace commerce = tarvik::server::commerce;
using tarvik::json::JsonValue;
using tarvik_test::AiStub;
using tarvik_test::completion;

// Five products in two subcategories and two regions, shared by the tests below. The coupons are
// untidy on purpose: "TUNE10" and "tune-10" are the same once case and punctuation are dropped,
// and "!!!" has nothing left at all.
const std::string designed_store =
    R"({"store":"Fernhollow Strings","regions":["Coast","Hills"],)"
    R"("categories":[{"name":"Guitars","children":["Acoustic","Electric"]}],)"
    R"("products":[{"name":"Parlour Guitar","category":"Acoustic","description":"A small bodied guitar","price":349.0,"tax_rate":0.2},)"
    R"({"name":"Travel Guitar","category":"Acoustic","description":"Folds into a backpack","price":199.5,"tax_rate":0.2},)"
    R"({"name":"Hollow Body","category":"Electric","description":"Warm jazz tone","price":899,"tax_rate":0.2},)"
    R"({"name":"Solid Body","category":"Electric","description":"Bright and loud","price":649,"tax_rate":0.2},)"
    R"({"name":"String Set","category":"Acoustic","description":"Phosphor bronze strings","price":12.9,"tax_rate":0.2}],)"
    R"("warehouses":["Harbour Depot Portmere","Ridge Store Aldwick"],"suppliers":["Tonewood Ltd"],)"
    R"("carriers":["Swiftpost"],"coupons":[{"code":"TUNE10","percent":10},{"code":"tune-10","percent":15},)"
    R"({"code":"!!!","percent":5},{"code":"SOLO20","percent":20}],"customers":["Ada Bright"],"cities":["Portmere"]})";

TEST(CommerceStoreDesign, TheServiceDesignsTheStoreOrTheBuiltInOneServes) {
  tarvik_test::TempDir dir;
  const JsonValue builtin = commerce::seed_catalogue();
  // A failure to deliver a usable design (a 500, or text that isn't JSON) still gives a store, the
  // built-in one, plus a warning. A refusal of the key or the payment (401, 402) gives an error
  // instead, and no fallback warning. The designed answer is wrapped in a code fence, which must
  // be stripped before parsing.
  struct Case {
    const char* name;
    tarvik_test::StubAnswer answer;
    std::optional<std::string> store;  // the design's "store"; none: the run cannot start
    std::string warning;               // the last log line, "" for none
  } cases[] = {
      {"designed", {200, completion("```json\n" + designed_store + "\n```")}, "Fernhollow Strings", ""},
      {"service failing", {500, "overloaded"}, builtin.find("store")->as_string(),
       "AI catalog failed (HTTP 500: overloaded); using the built-in store"},
      {"not JSON", {200, completion("a guitar shop")}, builtin.find("store")->as_string(), "AI catalog failed (the answer"},
      {"payment refused", {402, "insufficient balance"}, std::nullopt, ""},
      {"key refused", {401, "bad key"}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AiStub ai({c.answer});
    // Each case gets its own run, so the log line read below belongs to this case's request.
    auto run = std::make_shared<LoadRun>(dir.path(), nullptr, Settings{});
    auto got = commerce::obtain_store_design(*run, commerce::AiService{ai.url(), "model-s", "sk-store-key"}, ai.trust());
    ASSERT_EQ(got.has_value(), c.store.has_value()) << (got ? got->dump() : got.error());
    if (got) {
      EXPECT_EQ(got->find("store")->as_string(), *c.store);
    } else {
      // The provider's status and body are passed on in the error, for example "the AI provider
      // refused: HTTP 402: insufficient balance".
      EXPECT_EQ(got.error(), "the AI provider refused: HTTP " + std::to_string(c.answer.status) + ": " + c.answer.body);
    }
    const auto lines = run->log_after(0);
    const std::string last = lines.empty() ? "" : lines.back().msg;
    if (c.warning.empty()) {
      EXPECT_EQ(last.find("AI catalog failed"), std::string::npos) << last;
    } else {
      // Compared by prefix because the table gives only the beginning of the warning for the
      // answer that isn't JSON.
      EXPECT_TRUE(last.starts_with(c.warning)) << last;
      EXPECT_EQ(lines.back().engine, "ai");
      EXPECT_EQ(lines.back().level, "warn");
    }

    // One design request, for a store of one of the themes, under the run's key and model.
    const auto seen = ai.requests();
    // Exactly one request in every case, so a 500 leads straight to the built-in store without a
    // second try.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/chat/completions");
    EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer sk-store-key");
    const auto body = tarvik::json::parse_json_value(seen[0].body);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->find("model")->as_string(), "model-s");
    // The prompt is the second message; at(1) throws if the request carries only one.
    const std::string prompt = body->find("messages")->as_array().at(1).find("content")->as_string();
    // The test doesn't know which theme was picked, so the prompt has to equal, in full, the one
    // that store_prompt builds for some theme in the list.
    EXPECT_TRUE(std::ranges::any_of(commerce::store_themes, [&](std::string_view theme) {
      return prompt == commerce::store_prompt(theme);
    })) << prompt;
  }

  // Without the service's settings nothing is asked and the built-in store serves.
  auto run = std::make_shared<LoadRun>(dir.path(), nullptr, Settings{});
  const auto plain = commerce::obtain_store_design(*run, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(*plain == builtin);
}

TEST(CommerceStoreDesign, TheRequestHasItsSevenLines) {
  const std::string p = commerce::store_prompt("musical instruments");
  EXPECT_TRUE(p.starts_with("Invent a realistic online marketplace for a database load test, selling musical "
                            "instruments. Answer with JSON exactly in this shape:\n{\"store\""));
  // The text doesn't end in a newline, so six newlines separate seven lines.
  EXPECT_EQ(std::ranges::count(p, '\n'), 6);
  EXPECT_TRUE(p.ends_with("\nGive 5 to 7 categories and 45 to 60 products with varied prices. Coupons: 4 to 6, "
                          "percent 5 to 30."));
}

TEST(CommerceStoreDesign, ADesignedStoreIsSeededEvenWithCouponsThatCleanAlike) {
  tarvik_test::Server server({}, {{"TARVIK_LOADTEST_HOST_PAUSE", "off"}});
  ASSERT_TRUE(server.started());
  // The database has to exist before setup_commerce can create and fill its tables; a status of
  // 400 or more stops the test here.
  ASSERT_LT(make_loadtest_database(server), 400);
  // The same design as in the first test but without the code fence, so both forms of answer are
  // accepted.
  AiStub ai({{200, completion(designed_store)}});
  auto load = std::make_shared<LoadRun>(server.data_dir() / "loadtest", nullptr, Settings{});
  auto design = commerce::obtain_store_design(*load, commerce::AiService{ai.url(), "m", "k"}, ai.trust());
  ASSERT_TRUE(design);
  // From here on the requests go to the real server and not to a stub. It is reached over plain
  // HTTP, so the default trust is enough.
  LoadClient client("http://127.0.0.1:" + std::to_string(server.port()), server.admin_key(), AgentTrust{});
  auto store = commerce::setup_commerce(*load, client, 1, *design);
  ASSERT_TRUE(store) << store.error();

  EXPECT_EQ(store->store_name, "Fernhollow Strings");
  // Region names are stored in lower case, while the store's name and the product names keep the
  // design's spelling.
  EXPECT_EQ(store->regions, (std::vector<std::string>{"coast", "hills"}));
  // Each of the two regions gets its own entries for the five designed products: 2 x 5 = 10.
  ASSERT_EQ(store->products.size(), 10u);  // five a region
  EXPECT_EQ(store->products[0].name, "Parlour Guitar");
  // "TUNE10" and "tune-10" are one code; a code of no letters or digits gets one of its own.
  for (const auto& coupons : store->region_coupons) {
    std::set<std::string> codes;
    // Only the part before the first dash is compared. The dash in the designed "tune-10" must
    // already be gone by then, or the cut would leave just the letters before it. A code with no
    // dash is kept whole, since substr then runs to the end.
    for (const auto& c : coupons) codes.insert(c.code.substr(0, c.code.find('-')));
    EXPECT_EQ(codes, (std::set<std::string>{"TUNE10", "SAVE", "SOLO20"}));
    // The set above would hide a repeated code, so the size is checked too: four designed coupons
    // become three in each region.
    EXPECT_EQ(coupons.size(), 3u);
  }
  auto seeded = client.query("SELECT count(*) FROM c1_coupons");
  ASSERT_TRUE(seeded) << seeded.error();
  const JsonValue& cell = seeded->find("rows")->as_array().at(0).as_array().at(0);
  // Three coupons in each of two regions make 6 rows. The count may arrive as a JSON string or as
  // a number; dump() on a string would add quotes, so the two are read differently.
  EXPECT_EQ(cell.is_string() ? cell.as_string() : cell.dump(), "6");
}

}  // namespace
