// The invariant checks of a commerce run: three that also run while users are active, and
// the final set after the pipeline has drained. Each is one aggregate statement on the
// server, so only counts cross the API.

#include "loadtest/commerce/commerce_run.hpp"
#include "loadtest/commerce/commerce_text.hpp"
#include "loadtest/final_checks.hpp"

namespace tarvik::server::commerce {

namespace {

using json::JsonObject;
using json::JsonValue;

std::int64_t cell(const std::vector<JsonValue>& rows, std::size_t col) {
  if (rows.empty() || !rows[0].is_array() || col >= rows[0].as_array().size()) return 0;
  return json_i64(rows[0].as_array()[col]);
}

// A count check: passes at 0; the detail carries the count in place of "{}".
void count_check(CommerceRun& run, std::string_view name, const std::string& sql, std::string_view detail) {
  auto rows = run_final_check_query(*run.client, *run.load_run, sql);
  if (!rows) return;
  const std::int64_t n = cell(*rows, 0);
  std::string text(detail);
  text.replace(text.find("{}"), 2, std::to_string(n));
  run.scoreboard->record_check(name, n == 0, text);
}

std::string json_quoted(std::string_view s) { return JsonValue(s).dump(); }

}  // namespace

std::string status_map_text(const std::map<std::string, std::int64_t>& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += json_quoted(k) + ": " + std::to_string(v);
  }
  return out + "}";
}

Outcome check_no_oversell(CommerceRun& run) {
  auto answer = run.client->query("SELECT count(*) FILTER (WHERE on_hand < 0 OR reserved < 0 OR reserved > on_hand), "
                                  "count(*) FROM " +
                                  run.table("stock"));
  if (!answer) return std::unexpected(answer.error());
  const std::int64_t n = json_i64(json_cell(*answer, 0, 0));
  run.scoreboard->record_check("no-oversell", n == 0, std::to_string(n) + " stock rows below zero or over-reserved");
  return {};
}

Outcome check_trial_balance(CommerceRun& run) {
  auto answer = run.client->query("SELECT sum(debit) - sum(credit), count(*) FROM " + run.table("ledger"));
  if (!answer) return std::unexpected(answer.error());
  const std::int64_t cents = json_cents(json_cell(*answer, 0, 0));
  run.scoreboard->record_check("ledger-balances", cents == 0, "the trial balance is off by " + money_text(cents));
  return {};
}

Outcome check_tenant_isolation(CommerceRun& run, std::size_t region, bool recent) {
  auto token = region_token(run, region);
  if (!token) return std::unexpected(token.error());
  const std::string& name = run.store.regions[region];
  for (std::string_view base : {"orders", "ledger", "stock", "customers"}) {
    const std::string t = run.table(base);
    std::string source = t;
    if (recent)
      source = base == "stock" ? "(SELECT tenant FROM " + t + " LIMIT 500) x"
                               : "(SELECT tenant FROM " + t + " ORDER BY id DESC LIMIT 500) x";
    JsonObject body;
    body.set("sql", JsonValue("SELECT count(*) FILTER (WHERE tenant <> " + sql_literal(name) + ") FROM " + source));
    auto answer = run.client->request(*token, "POST", "/v1/db/" + run.client->database() + "/query", JsonValue(std::move(body)));
    if (!answer) return std::unexpected(answer.error());
    const std::int64_t n = json_i64(json_cell(*answer, 0, 0));
    run.scoreboard->record_check("tenant-isolation", n == 0,
                                 "a " + name + " token sees " + std::to_string(n) + " rows of other regions in " +
                                     std::string(base));
  }
  return {};
}

void run_final_checks(CommerceRun& run) {
  const std::string stock = run.table("stock"), movements = run.table("stock_movements"), orders = run.table("orders"),
                    lines = run.table("order_lines"), invoices = run.table("invoices"), payments = run.table("payments"),
                    coupons = run.table("coupons"), customers = run.table("customers"),
                    notifications = run.table("notifications"), ledger = run.table("ledger");
  (void)check_no_oversell(run);
  (void)check_trial_balance(run);
  count_check(run, "ledger-balances",
              "SELECT count(*) FROM (SELECT entry_group FROM " + ledger +
                  " GROUP BY entry_group HAVING sum(debit) <> sum(credit)) x",
              "{} postings do not balance");
  count_check(run, "stock-matches-movements",
              "SELECT count(*) FROM " + stock +
                  " s LEFT JOIN (SELECT product_id, warehouse_id, sum(qty) AS q, sum(reserved_delta) AS r FROM " +
                  movements +
                  " GROUP BY product_id, warehouse_id) m ON m.product_id = s.product_id AND m.warehouse_id = "
                  "s.warehouse_id WHERE s.on_hand <> COALESCE(m.q, 0) OR s.reserved <> -COALESCE(m.r, 0)",
              "{} stock rows differ from their movements");
  count_check(run, "reserved-matches-open-orders",
              "SELECT count(*) FROM " + stock +
                  " s LEFT JOIN (SELECT l.product_id, l.warehouse_id, sum(l.qty) AS q FROM " + lines + " l JOIN " +
                  orders +
                  " o ON o.id = l.order_id WHERE o.status = 'paid' GROUP BY l.product_id, l.warehouse_id) x ON "
                  "x.product_id = s.product_id AND x.warehouse_id = s.warehouse_id WHERE s.reserved <> COALESCE(x.q, 0)",
              "{} stock rows reserve a different quantity than open orders");
  count_check(run, "order-money",
              "SELECT count(*) FROM " + orders +
                  " o JOIN (SELECT order_id, sum(qty * price) AS sub, sum(tax) AS tax FROM " + lines +
                  " GROUP BY order_id) l ON l.order_id = o.id JOIN " + invoices + " i ON i.order_id = o.id JOIN " +
                  payments +
                  " p ON p.order_id = o.id WHERE o.subtotal <> l.sub OR o.tax <> l.tax OR o.total <> o.subtotal + "
                  "o.tax - o.discount OR i.total <> o.total OR p.amount <> o.total",
              "{} orders whose total, invoice or payment disagree");
  count_check(run, "coupons",
              "SELECT count(*) FROM " + coupons + " c LEFT JOIN (SELECT coupon_code, count(*) AS n FROM " + orders +
                  " WHERE coupon_code IS NOT NULL AND status <> 'cancelled' GROUP BY coupon_code) x ON x.coupon_code = "
                  "c.code WHERE c.used <> COALESCE(x.n, 0) OR c.used > c.max_uses",
              "{} coupons whose use count is wrong");
  count_check(run, "loyalty",
              "SELECT count(*) FROM " + customers + " c LEFT JOIN (SELECT customer_id, sum(points) AS p FROM " + orders +
                  " WHERE status <> 'cancelled' GROUP BY customer_id) x ON x.customer_id = c.id WHERE "
                  "c.loyalty_points <> COALESCE(x.p, 0)",
              "{} customers with the wrong loyalty points");
  if (auto rows = run_final_check_query(*run.client, *run.load_run,
                                        "SELECT count(*), count(DISTINCT idempotency_key) FROM " + orders)) {
    const std::int64_t all = cell(*rows, 0), keys = cell(*rows, 1);
    run.scoreboard->record_check("idempotency", all == keys,
                                 std::to_string(all) + " orders for " + std::to_string(keys) + " idempotency keys");
  }
  auto changes = run_final_check_query(*run.client, *run.load_run, "SELECT COALESCE(sum(version), 0) FROM " + orders);
  auto notes = run_final_check_query(*run.client, *run.load_run,
                                     "SELECT count(*), count(*) FILTER (WHERE status = 'queued'), count(DISTINCT "
                                     "event_id) FROM " +
                                         notifications);
  if (changes && notes) {
    const std::int64_t v = cell(*changes, 0), n = cell(*notes, 0), q = cell(*notes, 1), d = cell(*notes, 2);
    run.scoreboard->record_check("events-complete", n == v && d == n,
                                 std::to_string(v) + " order changes, " + std::to_string(n) + " notifications (" +
                                     std::to_string(d) + " distinct)");
    run.scoreboard->record_check("deliveries-settle", q == 0,
                                 std::to_string(q) + " notifications still queued after the pipeline drained");
  }
  if (auto rows = run_final_check_query(*run.client, *run.load_run,
                                        "SELECT status, count(*) FROM " + orders + " GROUP BY status ORDER BY status")) {
    std::map<std::string, std::int64_t> sql;
    for (const JsonValue& r : *rows) {
      if (!r.is_array()) continue;
      const auto& a = r.as_array();
      const std::string k = !a.empty() && a[0].is_string() ? a[0].as_string() : std::string();
      sql[k] = a.size() > 1 ? json_i64(a[1]) : 0;
    }
    std::lock_guard lock(run.analytics_mu);
    std::map<std::string, std::int64_t> events;
    for (const auto& [_, e] : run.analytics) ++events[e.second];
    run.scoreboard->record_check("analytics-matches", events == sql,
                                 "events say " + status_map_text(events) + ", SQL says " + status_map_text(sql));
  }
  for (std::size_t r = 0; r < run.store.regions.size(); ++r) (void)check_tenant_isolation(run, r, false);
}

}  // namespace tarvik::server::commerce
