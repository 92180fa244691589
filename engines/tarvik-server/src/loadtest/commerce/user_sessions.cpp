// The simulated users of a commerce run: the user threads that serve the shared schedule,
// one step of a user (its action by role and a draw, then its think time), the action
// wrapper, the actions that live only here, and the ramp that activates users.

#include <cmath>
#include <thread>

#include "loadtest/commerce/commerce_run.hpp"
#include "loadtest/commerce/commerce_text.hpp"
#include "tarvik-server/version.hpp"

namespace tarvik::server::commerce {

namespace {

using json::JsonObject;
using json::JsonValue;
using namespace std::chrono_literals;

ClientResult cache(CommerceRun& run, std::initializer_list<std::string_view> words) {
  JsonValue::Array a;
  for (std::string_view w : words) a.emplace_back(w);
  JsonObject o;
  o.set("args", JsonValue(std::move(a)));
  return run.client->db_request("POST", "cache/command", JsonValue(std::move(o)));
}

std::string_view engine_of(std::string_view action) {
  if (action == "browse" || action == "cart") return "skelmet";
  if (action == "search") return "miravell";
  return "halvenrow";
}

void run_user_action(CommerceRun& run, std::string_view name, const std::function<Outcome()>& body) {
  const auto started = Clock::now();
  const Outcome outcome = body();
  const std::string_view engine = engine_of(name);
  const bool busy = !outcome && outcome.error().starts_with("55P03");
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  run.scoreboard->record_action(name, ms, outcome.has_value() || busy);
  run.load_run->record_engine_op(engine, started, !outcome.has_value() && !busy);
  if (busy) {
    run.scoreboard->add(BusinessCounter::busy);
    const std::uint64_t n = run.scoreboard->get(BusinessCounter::busy);
    std::uint64_t last = run.last_busy_warning.load();
    const std::uint64_t now = now_unix_ms();
    if (now >= last + 10000 && run.last_busy_warning.compare_exchange_strong(last, now))
      run.load_run->log("warn", engine,
                        std::to_string(n) +
                            " actions so far gave up after 3 retries: the single writer stayed busy past the lock "
                            "wait (55P03). The write queue is full at this many users.");
  } else if (!outcome) {
    run.load_run->log("error", engine, std::string(name) + ": " + outcome.error().substr(0, 300));
  }
}

std::string card_key(CommerceRun& run, std::int64_t product) { return run.store.prefix + "p:" + std::to_string(product); }

Outcome browse(CommerceRun& run, std::size_t user, std::size_t region) {
  auto product = pick_product(run, region);
  if (!product) return {};
  const std::string rate_key =
      run.store.prefix + "rl:" + std::to_string(user) + ":" + std::to_string(now_unix_ms() / 60000);
  auto counted = cache(run, {"INCR", rate_key});
  if (!counted) return std::unexpected(counted.error());
  const JsonValue* c = counted->find("result");
  const std::int64_t count = c ? json_i64(*c) : 0;
  if (count == 1)
    if (auto e = cache(run, {"EXPIRE", rate_key, "70"}); !e) return std::unexpected(e.error());
  if (count > 60) {
    run.scoreboard->add(CacheCounter::rateLimited);
    return {};
  }
  const std::string key = card_key(run, product->id);
  auto got = cache(run, {"GET", key});
  if (!got) return std::unexpected(got.error());
  if (const JsonValue* r = got->find("result"); r && r->is_string()) {
    run.scoreboard->add(CacheCounter::hits);
  } else {
    run.scoreboard->add(CacheCounter::misses);
    const std::string id = std::to_string(product->id);
    auto row = run.client->query("SELECT p.id, p.name, p.price, p.version, COALESCE(sum(s.on_hand - s.reserved), 0) FROM " +
                                 run.table("products") + " p LEFT JOIN " + run.table("stock") +
                                 " s ON s.product_id = p.id WHERE p.id = " + id +
                                 " GROUP BY p.id, p.name, p.price, p.version");
    if (!row) return std::unexpected(row.error());
    if (!json_rows(*row).empty()) {
      JsonObject card;
      constexpr std::string_view names[] = {"id", "name", "price", "version", "available"};
      for (std::size_t i = 0; i < 5; ++i) card.set(std::string(names[i]), json_cell(*row, 0, i));
      if (auto set = cache(run, {"SET", key, JsonValue(std::move(card)).dump(), "EX", "120"}); !set)
        return std::unexpected(set.error());
    }
  }
  if (auto v = cache(run, {"INCR", run.store.prefix + "views:" + std::to_string(product->id)}); !v)
    return std::unexpected(v.error());
  return {};
}

Outcome search(CommerceRun& run, std::size_t region) {
  // A store without words has nothing to look for.
  if (run.store.search_words.empty()) return {};
  auto token = region_token(run, region);
  if (!token) return std::unexpected(token.error());
  const std::string word = percent_encode(run.store.search_words[draw() % run.store.search_words.size()]);
  auto found = run.client->request(*token, "GET", "/v1/db/" + run.client->database() + "/search?q=" + word + "&limit=10",
                                   std::nullopt);
  if (!found) return std::unexpected(found.error());
  return {};
}

Outcome cart(CommerceRun& run, std::size_t user, std::size_t region) {
  auto product = pick_product(run, region);
  if (!product) return {};
  const std::string key = run.store.prefix + "cart:" + std::to_string(user);
  if (auto r = cache(run, {"HINCRBY", key, std::to_string(product->id), "1"}); !r) return std::unexpected(r.error());
  if (auto r = cache(run, {"EXPIRE", key, "3600"}); !r) return std::unexpected(r.error());
  if (auto r = cache(run, {"HGETALL", key}); !r) return std::unexpected(r.error());
  std::lock_guard lock(run.users_mu);
  if (user < run.users.size()) ++run.users[user].cart_adds;
  return {};
}

Outcome refresh_summary(CommerceRun& run) {
  const std::uint64_t now = now_unix_ms();
  std::uint64_t last = run.last_summary_refresh.load();
  if (now >= last + 60000 && run.last_summary_refresh.compare_exchange_strong(last, now)) {
    auto r = run.client->query("REFRESH MATERIALIZED VIEW " + run.table("sales_summary"));
    if (!r) return std::unexpected(r.error());
    return {};
  }
  if (run.store.regions.empty()) return {};
  return manager_report(run, draw() % run.store.regions.size());
}

Outcome price_change(CommerceRun& run, std::size_t region) {
  auto product = pick_product(run, region);
  if (!product) return {};
  const std::string factor = std::to_string(90 + draw() % 21);
  auto row = run.client->query("UPDATE " + run.table("products") + " SET price = round(price * " + factor +
                               " / 100.0, 2), version = version + 1 WHERE id = " + std::to_string(product->id) +
                               " RETURNING price, version");
  if (!row) return std::unexpected(row.error());
  if (json_rows(*row).empty()) return {};
  run.scoreboard->add(BusinessCounter::priceChanges);
  run.scoreboard->transactions.fetch_add(1);
  const JsonValue& version = json_cell(*row, 0, 1);
  JsonObject card;
  card.set("id", JsonValue(product->id));
  card.set("name", JsonValue(product->name));
  card.set("price", json_cell(*row, 0, 0));
  card.set("version", version);
  card.set("written", JsonValue("through"));
  const std::string key = card_key(run, product->id);
  const std::string card_text = JsonValue(std::move(card)).dump();
  const std::string version_text = version.dump();
  if (auto set = cache(run, {"EVAL", write_newer_card_script, "1", key, card_text, version_text, "120"}); !set)
    return std::unexpected(set.error());
  auto got = cache(run, {"GET", key});
  if (!got) return std::unexpected(got.error());
  JsonValue back;
  if (const JsonValue* r = got->find("result"); r && r->is_string())
    if (auto parsed = json::parse_json_value(r->as_string())) back = std::move(*parsed);
  const JsonValue* read_version = back.find("version");
  const bool ok = back.is_null() || (read_version && json_i64(*read_version) >= json_i64(version));
  run.scoreboard->record_check("cache-consistency", ok,
                               "price of product " + std::to_string(product->id) + " written through at version " +
                                   version.dump() + " read back at version " +
                                   (read_version ? read_version->dump() : std::string("null")));
  return {};
}

}  // namespace

std::expected<std::string, std::string> region_token(CommerceRun& run, std::size_t region) {
  {
    std::lock_guard lock(run.tokens_mu);
    if (auto it = run.region_tokens.find(region); it != run.region_tokens.end() && Clock::now() - it->second.second < 1500s)
      return it->second.first;
  }
  JsonObject body;
  body.set("role", JsonValue("shopper"));
  body.set("tenant", JsonValue(run.store.regions[region]));
  body.set("userId", JsonValue("region-" + std::to_string(region)));
  body.set("ttlSeconds", JsonValue(1800));
  auto answer = run.client->db_request("POST", "tokens", JsonValue(std::move(body)));
  if (!answer) return std::unexpected(answer.error());
  const JsonValue* token = answer->find("token");
  if (!token || !token->is_string()) return std::unexpected("no token");
  std::lock_guard lock(run.tokens_mu);
  run.region_tokens[region] = {token->as_string(), Clock::now()};
  return token->as_string();
}

Outcome manager_report(CommerceRun& run, std::size_t region) {
  const std::string T = sql_literal(run.store.regions[region]);
  const std::string orders = run.table("orders"), lines = run.table("order_lines"), products = run.table("products"),
                    categories = run.table("categories"), stock = run.table("stock");
  std::string sql;
  switch (draw() & 3) {
    case 0:
      sql = "SELECT c.name, sum(l.qty * l.price) AS revenue, rank() OVER (ORDER BY sum(l.qty * l.price) DESC) AS place "
            "FROM " + lines + " l JOIN " + products + " p ON p.id = l.product_id JOIN " + categories +
            " c ON c.id = p.category_id WHERE l.tenant = " + T + " GROUP BY c.name ORDER BY place LIMIT 10";
      break;
    case 1:
      sql = "SELECT status, count(*), sum(total), avg(total) FILTER (WHERE discount > 0) FROM " + orders +
            " WHERE tenant = " + T + " GROUP BY status ORDER BY status";
      break;
    case 2:
      sql = "SELECT p.name, sum(s.on_hand) AS units, sum(s.on_hand * p.price) AS value FROM " + stock + " s JOIN " +
            products + " p ON p.id = s.product_id WHERE s.tenant = " + T + " GROUP BY p.name ORDER BY value DESC LIMIT 15";
      break;
    default:
      sql = "WITH recent AS (SELECT * FROM " + orders + " WHERE tenant = " + T +
            " ORDER BY id DESC LIMIT 1000) SELECT customer_id, count(*) AS orders, sum(total) AS spent, lag(sum(total)) "
            "OVER (ORDER BY sum(total) DESC) AS next_higher FROM recent GROUP BY customer_id ORDER BY spent DESC LIMIT 20";
  }
  auto r = run.client->query(sql);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::chrono::milliseconds commerce_user_step(CommerceRun& run, std::size_t user) {
  UserSlot slot;
  {
    std::lock_guard lock(run.users_mu);
    if (user >= run.users.size()) return 1000ms;
    slot = run.users[user];
  }
  const std::uint64_t r = draw() % 100;
  const std::size_t region = slot.region;
  auto act = [&](std::string_view name, const std::function<Outcome()>& body) { run_user_action(run, name, body); };
  switch (slot.role) {
    case Role::shopper:
      if (r < 30) act("browse", [&] { return browse(run, user, region); });
      else if (r < 45) act("search", [&] { return search(run, region); });
      else if (r < 60) act("cart", [&] { return cart(run, user, region); });
      else if (r < 80) act("checkout", [&] { return shopper_checkout(run, user, region, slot.customer); });
      else if (r < 90) act("my-orders", [&] { return list_my_orders(run, region, slot.customer); });
      else if (r < 95) act("resubmit", [&] { return resubmit_order(run); });
      else act("cancel", [&] { return cancel_order(run); });
      return std::chrono::milliseconds(1000 + draw() % 4000);
    case Role::staff:
      if (r < 50) act("ship", [&] { return ship_order(run); });
      else if (r < 80) act("deliver", [&] { return deliver_order(run); });
      else if (r < 95) act("return", [&] { return return_order(run); });
      else if (draw() % 4 == 0) act("receive-stock", [&] { return receive_stock(run, region); });
      return std::chrono::milliseconds(500 + draw() % 1500);
    case Role::manager:
      if (r < 25) act("trial-balance", [&] { return check_trial_balance(run); });
      else if (r < 50) act("reports", [&] { return manager_report(run, region); });
      else if (r < 65) act("refresh-summary", [&] { return refresh_summary(run); });
      else if (r < 85) act("price-change", [&] { return price_change(run, region); });
      else act("isolation", [&] { return check_tenant_isolation(run, region, true); });
      return std::chrono::milliseconds(20000 + draw() % 40000);
  }
  return 1000ms;
}

void run_commerce_user(std::shared_ptr<CommerceRun> shared, std::size_t) {
  CommerceRun& run = *shared;
  while (!run.stopping_users()) {
    if (run.load_run->with_stats([](const RunStats& s) { return s.users_paused; })) {
      std::this_thread::sleep_for(300ms);
      continue;
    }
    std::optional<ScheduleEntry> entry;
    {
      std::lock_guard lock(run.schedule_mu);
      if (!run.schedule.empty() && run.schedule.top().due <= Clock::now()) {
        entry = run.schedule.top();
        run.schedule.pop();
      }
    }
    if (!entry) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    if (!entry_current(run, *entry)) continue;
    run.in_flight.fetch_add(1);
    const auto think = commerce_user_step(run, entry->user);
    run.in_flight.fetch_sub(1);
    const auto delay = run.scoreboard->options().realistic ? think : std::chrono::milliseconds(draw() % 20);
    std::lock_guard lock(run.schedule_mu);
    run.schedule.push({Clock::now() + delay, entry->user, entry->generation});
  }
}

bool entry_current(CommerceRun& run, const ScheduleEntry& entry) {
  if (entry.user >= run.scoreboard->activeUsers.load()) return false;
  // An entry of an earlier activation of this slot: the slot runs under its newer one.
  std::lock_guard lock(run.users_mu);
  return entry.user < run.users.size() && run.users[entry.user].generation == entry.generation;
}

Role role_of(std::uint64_t r, std::uint8_t shoppers, std::uint8_t staff) {
  if (r < shoppers) return Role::shopper;
  if (r < static_cast<std::uint64_t>(shoppers) + staff) return Role::staff;
  return Role::manager;
}

void ramp_commerce_users(CommerceRun& run, Clock::time_point started) {
  Scoreboard& board = *run.scoreboard;
  const std::uint64_t target = std::min<std::uint64_t>(board.targetUsers.load(), max_users);
  const std::uint64_t active = board.activeUsers.load();
  if (active > target) {
    board.activeUsers = target;
    run.load_run->log("info", "server", "users lowered to " + std::to_string(target));
    return;
  }
  if (active == target) return;
  const LoadTestOptions options = board.options();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  const std::uint64_t goal = ramp_goal(elapsed, options.rampSeconds, target);
  if (goal <= active) return;
  const std::uint64_t n = std::min<std::uint64_t>(goal - active, 250);
  std::size_t slots = 0;
  {
    std::lock_guard lock(run.users_mu);
    slots = run.users.size();
  }
  std::vector<UserSlot> fresh;
  std::vector<std::pair<std::size_t, std::size_t>> shoppers;  // (index into fresh, region)
  for (std::uint64_t k = active; k < active + n; ++k) {
    if (k < slots) continue;
    UserSlot s;
    s.role = role_of(draw() % 100, options.shoppers, options.staff);
    s.region = run.store.regions.empty() ? 0 : draw() % run.store.regions.size();
    if (s.role == Role::shopper) shoppers.emplace_back(fresh.size(), s.region);
    fresh.push_back(s);
  }
  const auto& names = run.store.customer_names;
  const auto& cities = run.store.cities;
  std::vector<std::int64_t> ids;
  for (std::size_t at = 0; at < shoppers.size(); at += 90) {
    std::vector<std::string> st;
    for (std::size_t i = at; i < std::min(shoppers.size(), at + 90); ++i) {
      const std::uint64_t k = slots + shoppers[i].first;
      const std::string name = (names.empty() ? std::string("Customer") : names[draw() % names.size()]) + " " + std::to_string(k);
      const std::string email = "user" + std::to_string(k) + "." + hex_of(draw() & 0xffffff) + "@shop.example";
      const std::string city = cities.empty() ? std::string("City") : cities[draw() % cities.size()];
      st.push_back("INSERT INTO " + run.table("customers") + " (tenant, name, email, city, channel) VALUES (" +
                   sql_literal(run.store.regions[shoppers[i].second]) + ", " + sql_literal(name) + ", " +
                   sql_literal(email) + ", " + sql_literal(city) + ", " + sql_literal(channels[draw() % 3]) +
                   ") RETURNING id");
    }
    auto answer = run.client->transaction(st);
    if (!answer) {
      run.load_run->log("error", "halvenrow", "could not add customers: " + answer.error());
      return;
    }
    if (const JsonValue* results = answer->find("results"); results && results->is_array())
      for (const JsonValue& r : results->as_array()) ids.push_back(json_i64(json_cell(r, 0, 0)));
  }
  for (std::size_t i = 0; i < shoppers.size() && i < ids.size(); ++i) fresh[shoppers[i].first].customer = ids[i];
  std::vector<std::uint64_t> generations;
  {
    std::lock_guard lock(run.users_mu);
    for (UserSlot& s : fresh) run.users.push_back(s);
    for (std::uint64_t k = active; k < active + n; ++k) generations.push_back(++run.users[k].generation);
  }
  {
    std::lock_guard lock(run.schedule_mu);
    const auto now = Clock::now();
    for (std::uint64_t k = active; k < active + n; ++k)
      run.schedule.push({now + std::chrono::milliseconds(draw() % 1500), static_cast<std::size_t>(k), generations[k - active]});
    board.activeUsers = active + n;
  }
  if ((active + n) % 500 < n || active + n == target)
    run.load_run->log("info", "server",
                      std::to_string(active + n) + " users active (target " + std::to_string(target) + ")");
}

}  // namespace tarvik::server::commerce
