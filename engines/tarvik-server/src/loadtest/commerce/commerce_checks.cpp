// The invariant checks of a commerce run: three that also run while users are active, and
// the final set after the pipeline has drained. Each is one aggregate statement on the
// server, so only counts cross the API.

#include <functional>

#include "loadtest/commerce/commerce_run.hpp"
#include "loadtest/commerce/commerce_text.hpp"

namespace tarvik::server::commerce {

namespace {

using json::JsonObject;
using json::JsonValue;

// A missing row or column reads as 0, which a count check takes as a pass, so the callers rule out
// an empty answer before they read cells.
std::int64_t cell(const std::vector<JsonValue>& rows, std::size_t col) {
  if (rows.empty() || !rows[0].is_array() || col >= rows[0].as_array().size()) return 0;
  return json_i64(rows[0].as_array()[col]);
}

// Where an evaluation goes: straight to the scoreboard while the run goes on, through the
// final checks at its end.
using Record = std::function<void(std::string_view rule, bool passed, const std::string& detail)>;

Record on_scoreboard(CommerceRun& run) {
  return [&run](std::string_view rule, bool passed, const std::string& detail) {
    run.scoreboard->record_check(rule, passed, detail);
  };
}

Record on_final(FinalChecks& verdict) {
  return [&verdict](std::string_view rule, bool passed, const std::string& detail) {
    verdict.record(rule, passed, detail);
  };
}

// The rows of a final query that must answer one row; none (the rule not run) otherwise.
std::optional<std::vector<JsonValue>> one_row(CommerceRun& run, FinalChecks& verdict, std::string_view rule,
                                              const std::string& sql) {
  // Two ways to end without rows: the query failed, or it succeeded with no row, and only the
  // second is logged here. Both mark the rule not run, so callers need only skip their check.
  auto rows = run_final_check_query(*run.client, *run.load_run, sql);
  if (!rows || rows->empty()) {
    if (rows) run.load_run->log("error", "halvenrow", "final check query failed: no row for " + sql);
    verdict.not_run(rule);
    return std::nullopt;
  }
  return rows;
}

// A count check: passes at 0; the detail carries the count in place of "{}".
void count_check(CommerceRun& run, FinalChecks& verdict, std::string_view name, const std::string& sql,
                 std::string_view detail) {
  auto rows = one_row(run, verdict, name, sql);
  if (!rows) return;
  const std::int64_t n = cell(*rows, 0);
  std::string text(detail);
  // The detail must contain "{}": without it find gives npos and replace throws. With a count of
  // 3, "{} postings do not balance" becomes "3 postings do not balance".
  text.replace(text.find("{}"), 2, std::to_string(n));
  verdict.record(name, n == 0, text);
}

// A stock row with 5 on hand and 6 reserved is counted, as is one with either number below zero.
// An error is returned only when the query fails; a broken rule goes to record and the return is
// still a success.
Outcome oversell(CommerceRun& run, const Record& record) {
  auto answer = run.client->query("SELECT count(*) FILTER (WHERE on_hand < 0 OR reserved < 0 OR reserved > on_hand), "
                                  "count(*) FROM " +
                                  run.table("stock"));
  if (!answer) return std::unexpected(answer.error());
  const std::int64_t n = json_i64(json_cell(*answer, 0, 0));
  record("no-oversell", n == 0, std::to_string(n) + " stock rows below zero or over-reserved");
  return {};
}

Outcome trial_balance(CommerceRun& run, const Record& record) {
  auto answer = run.client->query("SELECT sum(debit) - sum(credit), count(*) FROM " + run.table("ledger"));
  if (!answer) return std::unexpected(answer.error());
  const std::int64_t cents = json_cents(json_cell(*answer, 0, 0));
  record("ledger-balances", cents == 0, "the trial balance is off by " + money_text(cents));
  return {};
}

// Asks with the region's own token, so the count shows what that region can see, and a row of
// another tenant breaks the rule. Each table gives its own record under the one rule name; the
// first failed query ends the walk before the later tables.
Outcome tenant_isolation(CommerceRun& run, std::size_t region, bool recent, const Record& record) {
  auto token = region_token(run, region);
  if (!token) return std::unexpected(token.error());
  const std::string& name = run.store.regions[region];
  for (std::string_view base : {"orders", "ledger", "stock", "customers"}) {
    const std::string t = run.table(base);
    std::string source = t;
    // With recent set, the query looks at 500 rows at most: those with the highest ids, or for
    // stock whichever come first, as no order is asked.
    if (recent)
      source = base == "stock" ? "(SELECT tenant FROM " + t + " LIMIT 500) x"
                               : "(SELECT tenant FROM " + t + " ORDER BY id DESC LIMIT 500) x";
    JsonObject body;
    body.set("sql", JsonValue("SELECT count(*) FILTER (WHERE tenant <> " + sql_literal(name) + ") FROM " + source));
    auto answer = run.client->request(*token, "POST", "/v1/db/" + run.client->database() + "/query", JsonValue(std::move(body)));
    if (!answer) return std::unexpected(answer.error());
    const std::int64_t n = json_i64(json_cell(*answer, 0, 0));
    record("tenant-isolation", n == 0,
           "a " + name + " token sees " + std::to_string(n) + " rows of other regions in " + std::string(base));
  }
  return {};
}

std::string json_quoted(std::string_view s) { return JsonValue(s).dump(); }

}  // namespace

// The map's key order makes the text stable, as in {"paid": 3, "shipped": 2}; an empty map gives
// {}.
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

Outcome check_no_oversell(CommerceRun& run) { return oversell(run, on_scoreboard(run)); }

Outcome check_trial_balance(CommerceRun& run) { return trial_balance(run, on_scoreboard(run)); }

Outcome check_tenant_isolation(CommerceRun& run, std::size_t region, bool recent) {
  return tenant_isolation(run, region, recent, on_scoreboard(run));
}

// Goes on after a rule fails, so the verdict covers the whole set; a rule whose query gets no
// answer is marked not run instead of passed or failed. The run must be quiet first: an order
// change whose notification is still to be written would break events-complete.
FinalChecks run_final_checks(CommerceRun& run) {
  FinalChecks verdict(*run.scoreboard, *run.load_run);
  const Record record = on_final(verdict);
  const std::string stock = run.table("stock"), movements = run.table("stock_movements"), orders = run.table("orders"),
                    lines = run.table("order_lines"), invoices = run.table("invoices"), payments = run.table("payments"),
                    coupons = run.table("coupons"), customers = run.table("customers"),
                    notifications = run.table("notifications"), ledger = run.table("ledger");
  if (!oversell(run, record)) verdict.not_run("no-oversell");
  if (!trial_balance(run, record)) verdict.not_run("ledger-balances");
  // The total above can be 0 while postings are wrong: one group 10 over in debit and another 10
  // over in credit cancel out. This counts such groups, here 2, under the same rule name.
  count_check(run, verdict, "ledger-balances",
              "SELECT count(*) FROM (SELECT entry_group FROM " + ledger +
                  " GROUP BY entry_group HAVING sum(debit) <> sum(credit)) x",
              "{} postings do not balance");
  // On hand must be the sum of qty, and reserved the negated sum of reserved_delta, so deltas of
  // -3 and +1 mean 2 reserved. Through the left join and COALESCE, a stock row without movements
  // must be 0 in both.
  count_check(run, verdict, "stock-matches-movements",
              "SELECT count(*) FROM " + stock +
                  " s LEFT JOIN (SELECT product_id, warehouse_id, sum(qty) AS q, sum(reserved_delta) AS r FROM " +
                  movements +
                  " GROUP BY product_id, warehouse_id) m ON m.product_id = s.product_id AND m.warehouse_id = "
                  "s.warehouse_id WHERE s.on_hand <> COALESCE(m.q, 0) OR s.reserved <> -COALESCE(m.r, 0)",
              "{} stock rows differ from their movements");
  // Only orders in status 'paid' hold stock: paid lines of 2 and 3 for one product and warehouse
  // need reserved to be 5, and a stock row with no such line needs 0.
  count_check(run, verdict, "reserved-matches-open-orders",
              "SELECT count(*) FROM " + stock +
                  " s LEFT JOIN (SELECT l.product_id, l.warehouse_id, sum(l.qty) AS q FROM " + lines + " l JOIN " +
                  orders +
                  " o ON o.id = l.order_id WHERE o.status = 'paid' GROUP BY l.product_id, l.warehouse_id) x ON "
                  "x.product_id = s.product_id AND x.warehouse_id = s.warehouse_id WHERE s.reserved <> COALESCE(x.q, 0)",
              "{} stock rows reserve a different quantity than open orders");
  // For a subtotal of 100, tax of 20 and discount of 10, the order, its invoice and its payment
  // must each say 110. Lines are summed per order before the join, so subtotal and tax are
  // compared with one sum per order.
  count_check(run, verdict, "order-money",
              "SELECT count(*) FROM " + orders +
                  " o JOIN (SELECT order_id, sum(qty * price) AS sub, sum(tax) AS tax FROM " + lines +
                  " GROUP BY order_id) l ON l.order_id = o.id JOIN " + invoices + " i ON i.order_id = o.id JOIN " +
                  payments +
                  " p ON p.order_id = o.id WHERE o.subtotal <> l.sub OR o.tax <> l.tax OR o.total <> o.subtotal + "
                  "o.tax - o.discount OR i.total <> o.total OR p.amount <> o.total",
              "{} orders whose total, invoice or payment disagree");
  // A cancelled order gives its use back: with 4 orders on a code and 1 of them cancelled, used
  // must be 3, and it may not exceed max_uses.
  count_check(run, verdict, "coupons",
              "SELECT count(*) FROM " + coupons + " c LEFT JOIN (SELECT coupon_code, count(*) AS n FROM " + orders +
                  " WHERE coupon_code IS NOT NULL AND status <> 'cancelled' GROUP BY coupon_code) x ON x.coupon_code = "
                  "c.code WHERE c.used <> COALESCE(x.n, 0) OR c.used > c.max_uses",
              "{} coupons whose use count is wrong");
  // Cancelled orders earn no points here either, and a customer without orders must have 0.
  count_check(run, verdict, "loyalty",
              "SELECT count(*) FROM " + customers + " c LEFT JOIN (SELECT customer_id, sum(points) AS p FROM " + orders +
                  " WHERE status <> 'cancelled' GROUP BY customer_id) x ON x.customer_id = c.id WHERE "
                  "c.loyalty_points <> COALESCE(x.p, 0)",
              "{} customers with the wrong loyalty points");
  if (auto rows =
          one_row(run, verdict, "idempotency", "SELECT count(*), count(DISTINCT idempotency_key) FROM " + orders)) {
    // 10 orders with 9 distinct keys mean that one key made two orders. COUNT DISTINCT skips
    // nulls, so an order without a key fails the rule as well.
    const std::int64_t all = cell(*rows, 0), keys = cell(*rows, 1);
    verdict.record("idempotency", all == keys,
                   std::to_string(all) + " orders for " + std::to_string(keys) + " idempotency keys");
  }
  // An order's version is taken as its number of changes, and the notifications must match the
  // sum: versions 1 and 3 need 4 notifications with 4 distinct event ids. A repeated event makes
  // the count exceed the distinct count.
  auto changes = run_final_check_query(*run.client, *run.load_run, "SELECT COALESCE(sum(version), 0) FROM " + orders);
  auto notes = run_final_check_query(*run.client, *run.load_run,
                                     "SELECT count(*), count(*) FILTER (WHERE status = 'queued'), count(DISTINCT "
                                     "event_id) FROM " +
                                         notifications);
  if (changes && notes && !changes->empty() && !notes->empty()) {
    const std::int64_t v = cell(*changes, 0), n = cell(*notes, 0), q = cell(*notes, 1), d = cell(*notes, 2);
    verdict.record("events-complete", n == v && d == n,
                   std::to_string(v) + " order changes, " + std::to_string(n) + " notifications (" +
                       std::to_string(d) + " distinct)");
    verdict.record("deliveries-settle", q == 0,
                   std::to_string(q) + " notifications still queued after the pipeline drained");
  } else {
    verdict.not_run("events-complete");
    verdict.not_run("deliveries-settle");
  }
  auto status_rows = run_final_check_query(*run.client, *run.load_run,
                                           "SELECT status, count(*) FROM " + orders + " GROUP BY status ORDER BY status");
  if (!status_rows) {
    verdict.not_run("analytics-matches");
  } else {
    std::map<std::string, std::int64_t> sql;
    for (const JsonValue& r : *status_rows) {
      if (!r.is_array()) continue;
      const auto& a = r.as_array();
      const std::string k = !a.empty() && a[0].is_string() ? a[0].as_string() : std::string();
      sql[k] = a.size() > 1 ? json_i64(a[1]) : 0;
    }
    std::lock_guard lock(run.analytics_mu);
    std::map<std::string, std::int64_t> events;
    // Each entry counts once, under the status in its second member. A status with no orders
    // appears in neither map, since GROUP BY yields no zero rows, so the maps can be compared
    // whole.
    for (const auto& [_, e] : run.analytics) ++events[e.second];
    verdict.record("analytics-matches", events == sql,
                   "events say " + status_map_text(events) + ", SQL says " + status_map_text(sql));
  }
  // A region left unchecked leaves the rule unchecked; the other regions are still looked at.
  for (std::size_t r = 0; r < run.store.regions.size(); ++r)
    if (!tenant_isolation(run, r, false, record)) verdict.not_run("tenant-isolation");
  // With no regions the loop above records nothing, so the rule is marked not run here instead of
  // being left without a result.
  if (run.store.regions.empty()) verdict.not_run("tenant-isolation");
  return verdict;
}

}  // namespace tarvik::server::commerce
