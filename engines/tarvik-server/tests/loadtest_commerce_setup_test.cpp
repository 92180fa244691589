// The rules of a commerce run's set-up that need no server: run numbering, run prefixes,
// how a design's regions and prices are read, the built-in catalogue, the quoting of names
// and values, and the ramp's goal.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "loadtest/commerce/commerce_run.hpp"
#include "loadtest/commerce/commerce_text.hpp"
#include "loadtest/commerce/store_setup.hpp"
#include "tarvik-json/reader.hpp"
#include "tarvik_process.hpp"

namespace {

using tarvik::JsonValue;
namespace commerce = tarvik::server::commerce;

// The bytes are read unchanged, so the comparisons below also catch a stray newline. A file that
// cannot be opened yields an empty string, which then fails the caller's comparison.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text has to be valid JSON, because the parse result is dereferenced without a check.
JsonValue json(std::string_view text) { return *tarvik::parse_json_value(text); }

TEST(CommerceRunNumber, CountsFromTheFileAndRecordsBeforeUse) {
  struct Case {
    std::optional<std::string> file;
    std::uint64_t expected;
  };
  // Text that is no plain unsigned number counts as no earlier run, so the next number is 1. The
  // long value is 2^64 - 2, whose successor is the largest number the counter can hold. The last
  // literal is split in two because a hex escape would otherwise take in the digits "41" that
  // follow it.
  const Case cases[] = {
      {std::nullopt, 1}, {" 41\n", 42}, {"+7", 8}, {"-7", 1}, {"7a", 1}, {"", 1}, {"18446744073709551614", 18446744073709551615u},
      // Unicode white space around the number, as an editor may leave it: no-break space,
      // ideographic space, next line, line separator. Other characters, and a byte that is not
      // UTF-8, are no number.
      {"\u00a041", 42}, {"\u300041\u2028", 42}, {"\u008541\u00a0\n", 42}, {"\u200b41", 1}, {"4\u00a01", 1},
      {"\xa0" "41", 1},
  };
  for (const Case& c : cases) {
    tarvik_test::TempDir dir;
    const auto folder = dir.path() / "loadtest";
    // Without a value not even the folder exists, so next_run_number has to create it as well as
    // the file.
    if (c.file) {
      std::filesystem::create_directories(folder);
      std::ofstream(folder / "commerce-run") << *c.file;
    }
    auto n = commerce::next_run_number(folder);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, c.expected) << c.file.value_or("(no file)");
    // The number handed out must already be in the file when the call returns, as bare decimal
    // digits with nothing after them.
    EXPECT_EQ(read_file(folder / "commerce-run"), std::to_string(c.expected));
  }
}

TEST(CommerceRunNumber, NeverHandsOutANumberTwice) {
  tarvik_test::TempDir dir;
  const auto folder = dir.path() / "loadtest";
  std::filesystem::create_directories(folder);
  // Leftovers of a crash in the middle of a write.
  std::ofstream(folder / "commerce-run.tmp") << "9";
  std::ofstream(folder / "commerce-run.tmp-77-1") << "9";
  // This is 2^64 - 1, which has no successor: the call must fail rather than wrap round to 0. Each
  // of these temporary streams is closed at the end of its statement, so the text is on disk
  // before the next call reads it.
  std::ofstream(folder / "commerce-run") << "18446744073709551615";
  EXPECT_FALSE(commerce::next_run_number(folder));
  // The refusal above is not lasting: once the file holds a usable number, counting goes on from
  // it. An error would turn into 0 here and fail the comparison with 4 or 5.
  std::ofstream(folder / "commerce-run", std::ios::trunc) << "3";
  EXPECT_EQ(commerce::next_run_number(folder).value_or(0), 4u);
  EXPECT_EQ(commerce::next_run_number(folder).value_or(0), 5u);
  // Besides leaving no temporary file of their own, the calls must have cleared away both
  // leftovers planted above.
  for (const auto& e : std::filesystem::directory_iterator(folder))
    EXPECT_EQ(e.path().filename(), "commerce-run") << "left behind: " << e.path();
  // A counter that cannot be written is an error, not a number that the next run gets again.
  if (::geteuid() != 0) {
    // Without the write bit no file can be created or renamed in the folder. Root ignores these
    // bits, so the check would prove nothing for that user.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    EXPECT_FALSE(commerce::next_run_number(folder));
    // Write permission comes back because nothing inside the folder could be deleted without it.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  }
}

TEST(CommerceSetupRules, RunPrefixesOfTableNames) {
  // A prefix is a lower-case c or s, at least one digit and an underscore, and it ends at the
  // first underscore: "c12_order_lines" gives "c12_", not "c12_order_". Ordinary names that merely
  // begin with c, such as "c_orders", have to come out as having no prefix.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"c3_orders", "c3_"}, {"s2_posts", "s2_"},  {"c12_order_lines", "c12_"}, {"orders", std::nullopt},
      {"c_orders", std::nullopt}, {"cx1_orders", std::nullopt}, {"c12", std::nullopt}, {"C12_orders", std::nullopt},
  };
  for (const auto& [name, prefix] : cases) EXPECT_EQ(commerce::split_run_prefix(name), prefix) << name;
}

TEST(CommerceSetupRules, RegionsOfADesign) {
  // Names are lower-cased, spaces inside them become underscores, duplicates fold together and the
  // result is sorted. Fewer than two distinct names give the three defaults. At most four are
  // kept, and the sort comes before the cut: "f" to "a" gives a, b, c, d, where cutting first
  // would have left c, d, e, f.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {R"({})", {"north", "south", "west"}},
      {R"({"regions":["Only"]})", {"north", "south", "west"}},
      {R"({"regions":["Pune East","pune east","PUNE EAST"]})", {"north", "south", "west"}},
      {R"({"regions":["Pune East","Goa"]})", {"goa", "pune_east"}},
      {R"({"regions":["f","e","d","c","b","a"]})", {"a", "b", "c", "d"}},
      {R"({"regions":[" Lake's End ", 4, ""]})", {"north", "south", "west"}},
  };
  for (const auto& [design, regions] : cases) EXPECT_EQ(commerce::design_regions(json(design)), regions) << design;
}

TEST(CommerceSetupRules, DesignedPricesAndTheirFallback) {
  struct Case {
    const char* price;
    double factor;
    std::optional<std::int64_t> cents;
  };
  // The price is multiplied by the factor and then rounded to whole cents: 19.99 x 0.95 is
  // 18.9905, hence 1899. A price given as a string is refused, unlike in json_cents, and so are
  // zero, negative and very large ones.
  const Case cases[] = {
      {"10", 1.0, 1000},     {"10", 0.9, 900},        {"19.99", 0.95, 1899}, {"\"10\"", 1.0, std::nullopt},
      {"150000", 1.0, std::nullopt}, {"0", 1.0, std::nullopt}, {"-3", 1.0, std::nullopt},
      // Rounds to 0.00: refused here instead of failing the products table's check later.
      {"0.004", 0.9, std::nullopt}, {"0.006", 1.0, 1},
  };
  for (const Case& c : cases) {
    const JsonValue v = json(c.price);
    EXPECT_EQ(commerce::designed_price_cents(&v, c.factor), c.cents) << c.price << " x " << c.factor;
  }
  // A null pointer stands for a design that gives no price, and has the same result as an unusable
  // one.
  EXPECT_EQ(commerce::designed_price_cents(nullptr, 1.0), std::nullopt);
}

TEST(CommerceSetupRules, TheBuiltInCatalogue) {
  const JsonValue c = commerce::seed_catalogue();
  // Two calls must give equal catalogues, so nothing in it may depend on chance or on the time.
  EXPECT_EQ(c, commerce::seed_catalogue());
  EXPECT_EQ(c.find("store")->as_string().size(), 26u);
  // The reference points into c. The size is asserted before the entries are indexed, since a
  // shorter array would make products[17] read past its end.
  const auto& products = c.find("products")->as_array();
  ASSERT_EQ(products.size(), 18u);
  EXPECT_EQ(products[0].find("name")->as_string(), "Skillet");
  EXPECT_DOUBLE_EQ(products[0].find("price")->as_f64(), 12.0);
  EXPECT_EQ(products[0].find("category")->as_string(), "Cookware");
  EXPECT_DOUBLE_EQ(products[0].find("tax_rate")->as_f64(), 0.05);
  EXPECT_EQ(products[1].find("category")->as_string(), "Backpacks");
  EXPECT_EQ(products[17].find("name")->as_string(), "Vase");
  EXPECT_DOUBLE_EQ(products[17].find("price")->as_f64(), 139.5);
  EXPECT_DOUBLE_EQ(products[17].find("tax_rate")->as_f64(), 0.18);
  EXPECT_EQ(products[4].find("description")->as_string(),
            "A dependable trail pack 40l built for daily use, with sturdy materials, an easy-care finish and a "
            "two-year warranty.");
  const auto& customers = c.find("customers")->as_array();
  ASSERT_EQ(customers.size(), 8u);
  // The customers' initials run from A to H in order, so the customer at index 7 must begin with
  // 'H'.
  for (std::size_t i = 0; i < customers.size(); ++i) EXPECT_EQ(customers[i].as_string()[0], static_cast<char>('A' + i));
  EXPECT_EQ(c.find("suppliers")->as_array().size(), 5u);
  EXPECT_EQ(c.find("carriers")->as_array().size(), 3u);
}

TEST(CommerceSetupRules, NamesAndValuesAreQuoted) {
  // A quote inside a value or a name is doubled, so the text cannot end its own quoting: the whole
  // of the second example stays a single identifier.
  EXPECT_EQ(commerce::sql_literal("Lake's End"), "'Lake''s End'");
  EXPECT_EQ(commerce::sql_ident("c1_x\"; DROP TABLE y; --"), "\"c1_x\"\"; DROP TABLE y; --\"");
  // Encoding goes byte by byte over the UTF-8 text, so "ü" becomes the two escapes %C3%BC, while
  // "~" is an unreserved character and stays as it is.
  EXPECT_EQ(commerce::percent_encode("a b/ü~"), "a%20b%2F%C3%BC~");
  EXPECT_EQ(commerce::percent_encode(""), "");
  // Each segment of an object key on its own: a "/" inside a name cannot add a level.
  EXPECT_EQ(commerce::object_key({"north/../x", "42.json"}), "north%2F..%2Fx/42.json");
  // The cents are padded to two digits, and the sign stands once in front of the whole amount:
  // -120 is -1 and 20 cents, written "-1.20".
  for (const auto& [cents, text] : {std::pair{4990, "49.90"}, std::pair{5, "0.05"}, std::pair{-120, "-1.20"}, std::pair{0, "0.00"}})
    EXPECT_EQ(commerce::money_text(cents), text);
  // Halves round away from zero: 0.125 is 12.5 cents and gives 13, and -0.005 is -0.5 cents and
  // gives -1. Numbers inside strings are accepted here, and whatever cannot be read counts as 0.
  const std::pair<const char*, std::int64_t> amounts[] = {{"12.34", 1234}, {"0.125", 13}, {"\"7.5\"", 750}, {"\"x\"", 0}, {"null", 0}, {"-0.005", -1}};
  for (const auto& [v, cents] : amounts) EXPECT_EQ(commerce::json_cents(json(v)), cents) << v;

  // The order of the list matters, since an index or a grant fails if its table does not exist
  // yet. The run prefix goes on tables and indexes alike, whereas the role "shopper" carries none.
  const auto schema = commerce::schema_statements("c7_");
  ASSERT_EQ(schema.size(), 60u);
  EXPECT_EQ(schema[0], "CREATE TABLE \"c7_warehouses\" (id SERIAL PRIMARY KEY, tenant TEXT NOT NULL, name TEXT NOT NULL, city TEXT)");
  EXPECT_EQ(schema[18], "CREATE INDEX \"c7_orders_cust\" ON \"c7_orders\" (customer_id)");
  EXPECT_EQ(schema[59], "GRANT SELECT ON \"c7_notifications\" TO shopper");
}

TEST(CommerceSetupRules, TheRampsGoalAndRoles) {
  using commerce::ramp_goal;
  // The arguments are the seconds elapsed, the length of the ramp and the target. A ramp of length
  // 0 asks for the full target at once. Otherwise the goal is proportional, 2.3 of 10 seconds
  // giving 230 of 1000, but never below 1, so that a run has a user from its first moment.
  EXPECT_EQ(ramp_goal(0.0, 0, 1000), 1000u);
  EXPECT_EQ(ramp_goal(2.3, 10, 1000), 230u);
  EXPECT_EQ(ramp_goal(10.0, 10, 1000), 1000u);
  EXPECT_EQ(ramp_goal(0.0, 10, 1000), 1u);
  EXPECT_EQ(ramp_goal(0.001, 60, 5), 1u);
  using commerce::Role;
  // The first argument is a place within a hundred, and the other two are the percentages of
  // shoppers and staff. With 70 and 20, places 0 to 69 are shoppers, 70 to 89 staff, and the rest
  // managers.
  EXPECT_EQ(commerce::role_of(69, 70, 20), Role::shopper);
  EXPECT_EQ(commerce::role_of(70, 70, 20), Role::staff);
  EXPECT_EQ(commerce::role_of(90, 70, 20), Role::manager);
  EXPECT_EQ(commerce::status_map_text({}), "{}");
  EXPECT_EQ(commerce::status_map_text({{"paid", 2}, {"shipped", 1}}), "{\"paid\": 2, \"shipped\": 1}");
}

// A run of staff only: the ramp sends no request (no customer rows), so it runs without a
// server.
std::shared_ptr<commerce::CommerceRun> staff_only_run(std::uint64_t users, std::uint64_t ramp_seconds) {
  tarvik::server::LoadTestOptions o;
  o.users = users;
  o.rampSeconds = ramp_seconds;
  o.shoppers = 0;
  o.staff = 100;
  o.managers = 0;
  auto board = std::make_shared<tarvik::server::Scoreboard>(o);
  auto load = std::make_shared<tarvik::server::LoadRun>(std::filesystem::temp_directory_path() / "tarvik-ramp-test",
                                                        nullptr, tarvik::server::Settings{});
  auto client = std::make_shared<tarvik::server::LoadClient>("http://127.0.0.1:9", "k", tarvik::server::AgentTrust{});
  commerce::StoreData store;
  store.prefix = "c1_";
  store.regions = {"north", "south"};
  return std::make_shared<commerce::CommerceRun>(client, board, load, store);
}

// Every entry in the schedule that a user thread would still run, per user.
std::map<std::size_t, int> runnable_entries(commerce::CommerceRun& run) {
  std::map<std::size_t, int> per_user;
  // The queue can only be read by popping it, so a copy is emptied and the run's own schedule
  // stays as it was.
  auto copy = run.schedule;
  while (!copy.empty()) {
    // Entries outdated by a lowering of the users are skipped. A count above 1 would mean that two
    // threads could run the same user at once.
    if (commerce::entry_current(run, copy.top())) ++per_user[copy.top().user];
    copy.pop();
  }
  return per_user;
}

TEST(CommerceUserRamp, ActivatesInStepsAndNeverSchedulesAUserTwice) {
  auto shared = staff_only_run(300, 0);
  commerce::CommerceRun& run = *shared;
  const auto started = commerce::Clock::now();
  commerce::ramp_commerce_users(run, started);
  // One call activates at most 250 users even when the goal is higher, so a target of 300 needs a
  // second call for the last 50.
  EXPECT_EQ(run.scoreboard->activeUsers.load(), 250u);
  commerce::ramp_commerce_users(run, started);
  EXPECT_EQ(run.scoreboard->activeUsers.load(), 300u);
  EXPECT_EQ(run.users.size(), 300u);

  // Lowered to 100, then raised again before the lowered users' entries came due: their old
  // entries stay in the queue, and only the new ones may run.
  run.scoreboard->set_users(100);
  // Lowering is not done in steps: one call takes all 200 surplus users out.
  commerce::ramp_commerce_users(run, started);
  EXPECT_EQ(run.scoreboard->activeUsers.load(), 100u);
  run.scoreboard->set_users(300);
  commerce::ramp_commerce_users(run, started);
  EXPECT_EQ(run.scoreboard->activeUsers.load(), 300u);
  EXPECT_EQ(run.users.size(), 300u) << "slots are reused, not made again";
  // 300 entries from the first ramp plus 200 for the users activated again. The 200 outdated ones
  // are still in the queue, which is why runnable_entries has to tell them apart.
  EXPECT_EQ(run.schedule.size(), 500u);
  const auto per_user = runnable_entries(run);
  EXPECT_EQ(per_user.size(), 300u);
  for (const auto& [user, n] : per_user) EXPECT_EQ(n, 1) << "user " << user << " is scheduled " << n << " times";
  for (const auto& slot : run.users) EXPECT_EQ(slot.role, commerce::Role::staff);

  const std::string log = [&] {
    std::string all;
    for (const auto& e : run.load_run->log_after(0)) all += e.msg + "\n";
    return all;
  }();
  EXPECT_NE(log.find("users lowered to 100"), std::string::npos) << log;
  EXPECT_NE(log.find("300 users active (target 300)"), std::string::npos) << log;
}

TEST(CommerceUserRamp, AGradualRampStartsWithOneUser) {
  auto shared = staff_only_run(1000, 3600);
  // Hardly any of the 3600 seconds has passed, so the proportional goal is below one user and the
  // minimum of 1 decides.
  commerce::ramp_commerce_users(*shared, commerce::Clock::now());
  EXPECT_EQ(shared->scoreboard->activeUsers.load(), 1u);
  // A target above the most users is held to it.
  auto big = staff_only_run(30000, 0);
  // At 250 users a call, 80 calls reach the limit of 20000. The 20 further calls would bring 25000
  // if the target of 30000 were taken as given.
  for (int i = 0; i < 100; ++i) commerce::ramp_commerce_users(*big, commerce::Clock::now());
  EXPECT_EQ(big->scoreboard->activeUsers.load(), 20000u);
}

}  // namespace
