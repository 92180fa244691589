// The order write path of the commerce workload: the interactive transaction with its retry,
// order placement, the shopper's checkout around it, the resubmit proof of idempotency, and
// the follow-ups (ship, cancel, deliver, return, receive stock, my orders).

#include <algorithm>
#include <thread>

#include "access/crypto.hpp"
#include "loadtest/commerce/commerce_run.hpp"
#include "loadtest/commerce/commerce_text.hpp"
#include "loadtest/value_helpers.hpp"

namespace tarvik::server::commerce {

namespace {

using json::JsonObject;
using json::JsonValue;

using Step = std::expected<void, OrderOutcome>;

// A refusal is a business answer, such as no stock. It is not retried, and callers tell refusals
// apart by this exact text.
OrderOutcome refused(std::string why) { return {OrderOutcome::Kind::refused, 0, 0, std::move(why)}; }
// The error text is kept from its first character, because the retry recognises a serialization
// failure by its leading 40001.
OrderOutcome failed(std::string why) { return {OrderOutcome::Kind::failed, 0, 0, std::move(why)}; }

// One statement inside the transaction; an error ends the sequence with it.
std::expected<JsonValue, OrderOutcome> tx(CommerceRun& run, const std::string& id, const std::string& sql) {
  auto answer = run.client->tx_query(id, sql);
  if (!answer) return std::unexpected(failed(answer.error()));
  return std::move(*answer);
}

// Builds the request body for one cache command: the words DEL and k become {"args": ["DEL",
// "k"]}.
JsonValue cache_args(std::initializer_list<std::string_view> words) {
  JsonValue::Array a;
  for (std::string_view w : words) a.emplace_back(w);
  JsonObject o;
  o.set("args", JsonValue(std::move(a)));
  return JsonValue(std::move(o));
}

ClientResult cache(CommerceRun& run, std::initializer_list<std::string_view> words) {
  return run.client->db_request("POST", "cache/command", cache_args(words));
}

// The ledger rows of one posting joined into one insert.
std::string ledger_insert(CommerceRun& run, const std::vector<std::string>& rows) {
  // Each row is a ready-made group in the column order tenant, entry group, account, debit,
  // credit. At least one row is needed, since an empty list would leave VALUES with nothing after
  // it.
  std::string sql = "INSERT INTO " + run.table("ledger") + " (tenant, entry_group, account, debit, credit) VALUES ";
  for (std::size_t i = 0; i < rows.size(); ++i) sql += (i ? ", " : "") + rows[i];
  return sql;
}

// Takes the oldest entry, or none when the queue is empty. Reading and removing happen under one
// lock, so two threads cannot get the same order.
template <class Q>
std::optional<typename Q::value_type> take_front(std::mutex& mu, Q& q) {
  std::lock_guard lock(mu);
  if (q.empty()) return std::nullopt;
  auto v = q.front();
  q.pop_front();
  return v;
}

}  // namespace

std::uint64_t draw() { return random_u64(); }
std::uint64_t draw_below(std::uint64_t n) { return n == 0 ? 0 : random_u64() % n; }

std::string CommerceRun::stream(std::string_view base) const { return dashed_name(store.prefix, base); }

// Each attempt runs the body again from its first statement in a new transaction. A body must
// therefore overwrite, not add to, anything it keeps outside itself, and its effects count only
// once the commit has succeeded.
OrderOutcome interactive_tx_with_retry(CommerceRun& run, const TxBody& body) {
  for (int retry = 0;; ++retry) {
    // Starts as placed, and each error path below replaces it. The order number and total stay 0
    // here; place_order fills them in afterwards.
    OrderOutcome outcome{OrderOutcome::Kind::placed, 0, 0, {}};
    auto begun = run.client->db_request("POST", "tx", JsonValue(JsonObject{}));
    if (!begun) {
      outcome = failed(begun.error());
    } else if (const JsonValue* id = begun->find("id"); !id || !id->is_string()) {
      outcome = failed("no transaction id");
    } else {
      const std::string tx_id = id->as_string();
      // The answer to the rollback is ignored because the body's own refusal or error is what the
      // caller needs. A commit can fail with 40001 too, so its error goes through the same retry
      // test.
      if (auto done = body(tx_id); !done) {
        (void)run.client->request(std::nullopt, "POST", "/v1/tx/" + tx_id + "/rollback", std::nullopt);
        outcome = std::move(done.error());
      } else if (auto committed = run.client->request(std::nullopt, "POST", "/v1/tx/" + tx_id + "/commit", std::nullopt);
                 !committed) {
        outcome = failed(committed.error());
      }
    }
    // 40001 is the SQLSTATE for a serialization failure, where the same work may succeed when run
    // again. Retry counts from 0, so giving up at 9 makes ten attempts.
    const bool serialization = outcome.kind == OrderOutcome::Kind::failed && outcome.text.starts_with("40001");
    if (!serialization || retry >= 9) return outcome;
    // The wait grows by 20 ms per attempt plus 0 to 49 ms at random: 20 to 69 ms after the first
    // attempt, 180 to 229 ms after the ninth. The random part keeps transactions that clashed from
    // meeting again at the same moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * (retry + 1) + draw() % 50));
  }
}

std::optional<CatalogueProduct> pick_product(CommerceRun& run, std::size_t region) {
  if (region >= run.store.region_products.size()) return std::nullopt;
  const auto& list = run.store.region_products[region];
  if (list.empty()) return std::nullopt;
  std::vector<std::size_t> scarce;
  for (std::size_t i : list)
    if (run.store.products[i].scarce) scarce.push_back(i);
  // One draw in three is confined to the scarce products, and the rest use the full list, which
  // contains them as well. With 2 scarce products out of 10, a scarce one comes up with chance 1/3
  // + 2/3 * 2/10, or about 47%, so that shoppers compete for them.
  const auto& from = !scarce.empty() && draw() % 3 == 0 ? scarce : list;
  return run.store.products[from[draw() % from.size()]];
}

// Reserves stock, takes the coupon, writes the order and its dependent rows, and posts the ledger,
// all in one transaction, so a refusal at any step undoes the steps before it. The region must be
// a valid index and there must be at least one line, since the lines become the VALUES of an
// insert.
OrderOutcome place_order(CommerceRun& run, std::size_t region, std::int64_t customer, const std::vector<CartLine>& lines,
                         const std::optional<Coupon>& coupon, const std::string& key) {
  const std::string T = sql_literal(run.store.regions[region]);
  std::int64_t placed_id = 0, placed_total = 0;
  auto body = [&](const std::string& id) -> Step {
    struct Reserved {
      std::int64_t product, warehouse, qty, price, tax;
    };
    std::vector<Reserved> reserved;
    for (const CartLine& l : lines) {
      // Looks for the lowest-numbered warehouse that can cover the whole quantity; a line is not
      // split. For 3 pieces, a warehouse with 5 on hand and 4 reserved is passed over for one with
      // 5 on hand and 1 reserved.
      auto found = tx(run, id,
                      "SELECT warehouse_id FROM " + run.table("stock") + " WHERE product_id = " +
                          std::to_string(l.product.id) + " AND on_hand - reserved >= " + std::to_string(l.qty) +
                          " ORDER BY warehouse_id LIMIT 1");
      if (!found) return std::unexpected(found.error());
      if (json_rows(*found).empty()) return std::unexpected(refused("out of stock"));
      const std::int64_t warehouse = json_i64(json_cell(*found, 0, 0));
      // The availability condition is repeated because another transaction may have reserved the
      // same pieces since the SELECT. Then no row matches, and the order is refused instead of
      // reserving more than there is.
      auto held = tx(run, id,
                     "UPDATE " + run.table("stock") + " SET reserved = reserved + " + std::to_string(l.qty) +
                         " WHERE product_id = " + std::to_string(l.product.id) + " AND warehouse_id = " +
                         std::to_string(warehouse) + " AND on_hand - reserved >= " + std::to_string(l.qty));
      if (!held) return std::unexpected(held.error());
      if (json_row_count(*held) != 1) return std::unexpected(refused("out of stock"));
      // Tax in minor units, rounded to the nearest with halves up: 2 pieces at 1999 and 1800 basis
      // points give (7196400 + 5000) / 10000 = 720, from an exact 719.64.
      const std::int64_t line_tax = (l.qty * l.product.price * l.product.tax_bp + 5000) / 10000;
      reserved.push_back({l.product.id, warehouse, l.qty, l.product.price, line_tax});
    }
    std::int64_t subtotal = 0, tax = 0;
    for (const Reserved& r : reserved) {
      subtotal += r.qty * r.price;
      tax += r.tax;
    }
    std::int64_t discount = 0;
    if (coupon) {
      // The test and the increment are one statement, so two orders cannot both take the last use.
      // If the order is refused later, the rollback gives the use back.
      auto used = tx(run, id,
                     "UPDATE " + run.table("coupons") + " SET used = used + 1 WHERE code = " + sql_literal(coupon->code) +
                         " AND used < max_uses");
      if (!used) return std::unexpected(used.error());
      if (json_row_count(*used) != 1) return std::unexpected(refused("coupon used up"));
      // Taken from the subtotal before tax and rounded down: 15% of 3998 is 599.
      discount = subtotal * coupon->percent / 100;
    }
    // With subtotal 3998, tax 720 and discount 599 the total is 4119. A customer earns one point
    // per full 100 minor units, here 41.
    const std::int64_t total = subtotal + tax - discount;
    const std::int64_t points = total / 100;
    // Calls the client directly because the error must be looked at before it is wrapped. 23505 is
    // the SQLSTATE for a unique violation, taken here as an idempotency key that was already used;
    // the rollback then also frees the stock and the coupon use taken above.
    auto inserted = run.client->tx_query(
        id, "INSERT INTO " + run.table("orders") +
                " (tenant, customer_id, status, subtotal, tax, discount, total, points, coupon_code, idempotency_key, "
                "version, updated_at) VALUES (" +
                T + ", " + std::to_string(customer) + ", 'paid', " + money_text(subtotal) + ", " + money_text(tax) +
                ", " + money_text(discount) + ", " + money_text(total) + ", " + std::to_string(points) + ", " +
                (coupon ? sql_literal(coupon->code) : std::string("NULL")) + ", " + sql_literal(key) +
                ", 1, now()) RETURNING id");
    if (!inserted) {
      if (inserted.error().starts_with("23505")) return std::unexpected(refused("duplicate"));
      return std::unexpected(failed(inserted.error()));
    }
    const std::int64_t order = json_i64(json_cell(*inserted, 0, 0));
    const std::string O = std::to_string(order);
    std::string lines_sql, moves_sql;
    for (std::size_t i = 0; i < reserved.size(); ++i) {
      const Reserved& r = reserved[i];
      lines_sql += (i ? ", (" : "(") + T + ", " + O + ", " + std::to_string(i + 1) + ", " + std::to_string(r.product) +
                   ", " + std::to_string(r.warehouse) + ", " + std::to_string(r.qty) + ", " + money_text(r.price) +
                   ", " + money_text(r.tax) + ")";
      // A reservation moves no goods, so qty is 0 and reserved_delta is minus the quantity.
      // Shipping 2 pieces later writes -2 and +2, so over both rows the reservation cancels out
      // and 2 pieces have left the warehouse.
      moves_sql += (i ? ", (" : "(") + T + ", " + std::to_string(r.product) + ", " + std::to_string(r.warehouse) +
                   ", 0, -" + std::to_string(r.qty) + ", 'reserve', " + O + ")";
    }
    constexpr std::string_view methods[] = {"card", "upi", "wallet", "netbanking"};
    std::string upper = run.store.regions[region];
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string group = sql_literal("ord-" + O);
    // The group has to balance: 4119 debited to cash equals 3399 credited to sales (3998 less the
    // discount of 599) plus 720 of tax. Without tax that row is left out and the group still
    // balances.
    std::vector<std::string> ledger = {"(" + T + ", " + group + ", 'cash', " + money_text(total) + ", 0)",
                                       "(" + T + ", " + group + ", 'sales', 0, " + money_text(subtotal - discount) + ")"};
    if (tax > 0) ledger.push_back("(" + T + ", " + group + ", 'tax_payable', 0, " + money_text(tax) + ")");
    // These rows all refer to the order number returned by the insert, so they come after it. They
    // run in the listed order and the first error ends the transaction.
    for (const std::string& sql : {
             "INSERT INTO " + run.table("order_lines") +
                 " (tenant, order_id, line_no, product_id, warehouse_id, qty, price, tax) VALUES " + lines_sql,
             "INSERT INTO " + run.table("stock_movements") +
                 " (tenant, product_id, warehouse_id, qty, reserved_delta, reason, ref_id) VALUES " + moves_sql,
             "INSERT INTO " + run.table("payments") + " (tenant, order_id, amount, method, status) VALUES (" + T + ", " +
                 O + ", " + money_text(total) + ", " + sql_literal(methods[draw() & 3]) + ", 'captured')",
             "INSERT INTO " + run.table("invoices") + " (tenant, order_id, number, total) VALUES (" + T + ", " + O +
                 ", " + sql_literal("INV-" + upper + "-" + O) + ", " + money_text(total) + ")",
             ledger_insert(run, ledger),
             "UPDATE " + run.table("customers") + " SET loyalty_points = loyalty_points + " + std::to_string(points) +
                 " WHERE id = " + std::to_string(customer)}) {
      if (auto done = tx(run, id, sql); !done) return std::unexpected(done.error());
    }
    // Set after the last statement and overwritten by a later attempt, so the values that remain
    // belong to the attempt that committed.
    placed_id = order;
    placed_total = total;
    return {};
  };
  OrderOutcome outcome = interactive_tx_with_retry(run, body);
  if (outcome.kind == OrderOutcome::Kind::placed) {
    outcome.order_id = placed_id;
    outcome.total = placed_total;
  }
  return outcome;
}

// Places a new one-line order under a key that an earlier checkout has used. The product may
// differ from the first order's, because it is the key alone that must block the second one.
Outcome resubmit_order(CommerceRun& run) {
  std::optional<RecentKey> entry;
  {
    std::lock_guard lock(run.recent_mu);
    // The entry is copied out so that the lock is free again before any request is made.
    if (!run.recent_keys.empty()) entry = run.recent_keys[draw() % run.recent_keys.size()];
  }
  if (!entry) return {};
  auto product = pick_product(run, entry->region);
  if (!product) return {};
  const std::string count_sql =
      "SELECT count(*) FROM " + run.table("orders") + " WHERE idempotency_key = " + sql_literal(entry->key);
  auto before = run.client->query(count_sql);
  if (!before) return std::unexpected(before.error());
  const std::int64_t b = json_i64(json_cell(*before, 0, 0));
  const OrderOutcome outcome = place_order(run, entry->region, entry->customer, {{*product, 1}}, std::nullopt, entry->key);
  auto after = run.client->query(count_sql);
  if (!after) return std::unexpected(after.error());
  const std::int64_t a = json_i64(json_cell(*after, 0, 0));
  // Passes when nothing was placed, the count did not change and there were fewer than two orders
  // to begin with. The result is recorded before a failed placement is returned as an error below.
  run.scoreboard->record_check("idempotency", outcome.kind != OrderOutcome::Kind::placed && b < 2 && a == b,
                               "key " + entry->key + ": " + std::to_string(b) + " orders before, " + std::to_string(a) +
                                   " after a resubmit");
  // Only the key's own refusal proves the duplicate was blocked; stock running out on the
  // resubmitted line proves nothing.
  if (outcome.kind == OrderOutcome::Kind::refused && outcome.text == "duplicate")
    run.scoreboard->add(BusinessCounter::duplicatesBlocked);
  if (outcome.kind == OrderOutcome::Kind::failed) return std::unexpected(outcome.text);
  return {};
}

// Fills a cart, takes a cache lock if the cart holds a scarce product, places the order, releases
// the lock, and then does the bookkeeping that other actions depend on. Finding the lock taken
// ends the checkout quietly, without an order or an error.
Outcome shopper_checkout(CommerceRun& run, std::size_t user, std::size_t region, std::int64_t customer) {
  const auto& region_list = run.store.region_products[region];
  if (region_list.empty()) return {};
  std::vector<CartLine> cart;
  // A draw of 0 to 3 asks for one product more than its value: 2 means a cart of three. A region
  // with just two products stops at two, and a product already in the cart is not added again.
  const std::uint64_t target = draw() & 3;
  // Bounded: a region of few products may keep repeating its picks.
  for (int tries = 0; tries < 64; ++tries) {
    auto p = pick_product(run, region);
    if (!p) return {};
    if (std::none_of(cart.begin(), cart.end(), [&](const CartLine& l) { return l.product.id == p->id; }))
      cart.push_back({*p, 1});
    if (cart.size() > target || cart.size() >= region_list.size()) break;
  }
  for (CartLine& l : cart) l.qty = static_cast<std::int64_t>(draw() % 3 + 1);
  std::optional<Coupon> coupon;
  // About one checkout in four tries a coupon, if the region has any.
  if ((draw() & 3) == 0 && !run.store.region_coupons[region].empty()) {
    const auto& list = run.store.region_coupons[region];
    coupon = list[draw() % list.size()];
  }
  std::uint64_t cart_adds = 0;
  {
    // The user list is shared between threads, so the count is copied under its lock. A user
    // number past the end counts as 0.
    std::lock_guard lock(run.users_mu);
    if (user < run.users.size()) cart_adds = run.users[user].cart_adds;
  }
  // For user 7 after 3 cart additions the key starts with u7-c3-. The random tail separates
  // checkouts made with the same count.
  const std::string key = "u" + std::to_string(user) + "-c" + std::to_string(cart_adds) + "-" +
                          hex_of(draw() & 0xffffffffu);

  std::optional<std::string> lock_key;
  std::string token;
  // Only the first scarce product is locked; the break at the end leaves the loop. As a checkout
  // holds at most one such lock, two of them cannot each wait for the other's.
  for (const CartLine& l : cart) {
    if (!l.product.scarce) continue;
    lock_key = run.store.prefix + "lock:" + std::to_string(l.product.id);
    token = hex_of(draw());
    // NX sets the key only when it is absent, and PX lets it expire after 15000 ms even if this
    // holder never releases it. The random token marks whose lock it is; a null result means
    // another holder has it.
    auto granted = cache(run, {"SET", *lock_key, token, "NX", "PX", "15000"});
    if (!granted) return std::unexpected(granted.error());
    const JsonValue* result = granted->find("result");
    if (!result || result->is_null()) return {};
    const auto now = Clock::now();
    std::lock_guard lock(run.held_mu);
    // An entry still in the map means that an earlier holder has not released its lock here. After
    // 14800 ms or more that is put down to expiry, with 200 ms allowed for timing differences;
    // after 6000 ms, say, the cache has granted one lock twice and the check fails.
    if (auto it = run.held_locks.find(*lock_key); it == run.held_locks.end()) {
      run.scoreboard->record_check("cache-consistency", true);
    } else {
      const auto held = now - it->second.granted;
      if (held >= std::chrono::milliseconds(14800)) {
        run.scoreboard->add(CacheCounter::lockExpiredWhileHeld);
      } else {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(held).count();
        run.scoreboard->record_check("cache-consistency", false,
                                     "lock " + *lock_key + " granted while another holder had it for " +
                                         std::to_string(ms) + " ms of its 15000 ms");
      }
    }
    // Replaces the entry of a holder whose lock ran out. That holder compares tokens before
    // erasing, so it will leave this newer entry alone.
    run.held_locks[*lock_key] = HeldLock{token, now};
    break;
  }

  // Should the lock run out during this call, the stock is still guarded by the condition in the
  // reserving UPDATE.
  const OrderOutcome outcome = place_order(run, region, customer, cart, coupon, key);

  if (lock_key) {
    {
      // The map entry goes before the cache key. In the other order, another shopper could be
      // granted the lock in between, find this entry still here and record a failed check.
      std::lock_guard lock(run.held_mu);
      if (auto it = run.held_locks.find(*lock_key); it != run.held_locks.end() && it->second.token == token)
        run.held_locks.erase(it);
    }
    // Compare and delete in one step on the cache's side: a GET then DEL could delete a lock
    // that expired in between and went to another shopper.
    (void)cache(run, {"EVAL", release_lock_script, "1", *lock_key, token});
  }

  // The known refusals are expected under load, so they are counted and the step succeeds. A
  // refusal with any other text is reported as an error.
  switch (outcome.kind) {
    case OrderOutcome::Kind::refused:
      if (outcome.text == "out of stock") run.scoreboard->add(BusinessCounter::outOfStock);
      else if (outcome.text == "coupon used up") run.scoreboard->add(BusinessCounter::couponExhausted);
      else if (outcome.text == "duplicate") run.scoreboard->add(BusinessCounter::duplicatesBlocked);
      else return std::unexpected("order refused: " + outcome.text);
      return {};
    case OrderOutcome::Kind::failed:
      return std::unexpected(outcome.text);
    case OrderOutcome::Kind::placed:
      break;
  }
  run.scoreboard->transactions.fetch_add(1);
  run.scoreboard->add(BusinessCounter::orders);
  {
    // Added after the commit, so that an order found in this queue is already stored as paid.
    // Shipping takes from the front and cancelling from the back.
    std::lock_guard lock(run.paid_mu);
    run.paid_orders.push_back({outcome.order_id, region});
  }
  {
    std::lock_guard lock(run.recent_mu);
    run.recent_keys.push_back({key, region, customer});
    // Keeps the latest 500 keys for resubmit_order to draw from.
    if (run.recent_keys.size() > 500) run.recent_keys.pop_front();
  }
  const std::string& region_name = run.store.regions[region];
  (void)cache(run, {"ZINCRBY", run.store.prefix + "best:" + region_name, std::to_string(cart.size()),
                    std::to_string(cart.front().product.id)});
  (void)cache(run, {"DEL", run.store.prefix + "cart:" + std::to_string(user)});
  // Dropped after the commit: removed earlier, a card could be filled again from the old rows. The
  // answers are ignored, since a cache error must not turn a committed order into a failed one.
  for (const CartLine& l : cart) (void)cache(run, {"DEL", run.store.prefix + "p:" + std::to_string(l.product.id)});

  // Only about half of the orders get an invoice document.
  if (draw() & 1) return {};
  JsonObject doc;
  doc.set("customer", JsonValue(customer));
  JsonValue::Array doc_lines;
  for (const CartLine& l : cart) {
    JsonObject line;
    line.set("price", JsonValue(money_text(l.product.price)));
    line.set("product", JsonValue(l.product.name));
    line.set("qty", JsonValue(l.qty));
    doc_lines.emplace_back(std::move(line));
  }
  doc.set("lines", JsonValue(std::move(doc_lines)));
  doc.set("order", JsonValue(outcome.order_id));
  doc.set("store", JsonValue(run.store.store_name));
  doc.set("tenant", JsonValue(region_name));
  doc.set("total", JsonValue(money_text(outcome.total)));
  const std::string text = JsonValue(std::move(doc)).dump();
  // Hashes the very text that is uploaded, so that ship_order can compare the stored bytes with it
  // later.
  const std::string digest = sha256_hex(text);
  const std::string object = object_key({region_name, std::to_string(outcome.order_id) + ".json"});
  auto put = run.client->send_raw("PUT",
                                  "/v1/db/" + run.client->database() + "/objects/" + run.stream("invoices") + "/" + object,
                                  {{"content-type", "application/json"}}, text);
  if (!put) return std::unexpected(put.error());
  // An HTTP error status arrives as an ordinary answer, so it has to be tested separately. The
  // order itself stands even when the upload fails.
  if (put->status >= 400) return std::unexpected("object PUT " + std::to_string(put->status));
  std::lock_guard lock(run.invoices_mu);
  run.invoice_docs.emplace_back(object, digest);
  // Past 2000 documents the oldest digest is dropped, and shipping that order then skips the
  // comparison.
  if (run.invoice_docs.size() > 2000) run.invoice_docs.pop_front();
  return {};
}

// Takes the oldest paid order and moves it to shipped, with its stock, movements and shipment in
// one transaction. The order has left the queue by then and is not put back on a refusal or an
// error.
Outcome ship_order(CommerceRun& run) {
  const auto entry = take_front(run.paid_mu, run.paid_orders);
  if (!entry) return {};
  const std::string O = std::to_string(entry->id);
  const std::string T = sql_literal(run.store.regions[entry->region]);
  if (run.store.carriers.empty()) return {};
  const std::string carrier = run.store.carriers[draw() % run.store.carriers.size()];
  auto body = [&](const std::string& id) -> Step {
    // The status condition makes the change happen once: if the order is no longer paid, no row
    // comes back and the transaction is refused. The version goes up with the status because the
    // drain compares version sums.
    auto shipped = tx(run, id,
                      "UPDATE " + run.table("orders") +
                          " SET status = 'shipped', version = version + 1, updated_at = now() WHERE id = " + O +
                          " AND status = 'paid' RETURNING id");
    if (!shipped) return std::unexpected(shipped.error());
    if (json_rows(*shipped).empty()) return std::unexpected(refused("not paid"));
    auto lines = tx(run, id, "SELECT product_id, warehouse_id, qty FROM " + run.table("order_lines") + " WHERE order_id = " + O);
    if (!lines) return std::unexpected(lines.error());
    for (const JsonValue& row : json_rows(*lines)) {
      if (!row.is_array() || row.as_array().size() < 3) continue;
      const std::string p = std::to_string(json_i64(row.as_array()[0]));
      const std::string w = std::to_string(json_i64(row.as_array()[1]));
      const std::string q = std::to_string(json_i64(row.as_array()[2]));
      // Both figures fall together: with 10 on hand and 3 reserved, shipping 2 leaves 8 and 1, and
      // the 7 pieces free for others stay 7. The movement row records the same step as -2 and +2.
      for (const std::string& sql :
           {"UPDATE " + run.table("stock") + " SET on_hand = on_hand - " + q + ", reserved = reserved - " + q +
                " WHERE product_id = " + p + " AND warehouse_id = " + w,
            "INSERT INTO " + run.table("stock_movements") +
                " (tenant, product_id, warehouse_id, qty, reserved_delta, reason, ref_id) VALUES (" + T + ", " + p +
                ", " + w + ", -" + q + ", " + q + ", 'ship', " + O + ")"})
        if (auto done = tx(run, id, sql); !done) return std::unexpected(done.error());
    }
    // Four hex digits and the closing zero fit in the 8 bytes.
    char tail[8];
    std::snprintf(tail, sizeof tail, "%04x", static_cast<unsigned>(draw() & 0xffff));
    auto made = tx(run, id,
                   "INSERT INTO " + run.table("shipments") + " (tenant, order_id, carrier, tracking, status) VALUES (" + T +
                       ", " + O + ", " + sql_literal(carrier) + ", " + sql_literal("TRK" + O + tail) + ", 'in_transit')");
    if (!made) return std::unexpected(made.error());
    return {};
  };
  const OrderOutcome outcome = interactive_tx_with_retry(run, body);
  if (outcome.kind == OrderOutcome::Kind::refused) return {};
  if (outcome.kind == OrderOutcome::Kind::failed) return std::unexpected(outcome.text);
  run.scoreboard->add(BusinessCounter::shipped);
  run.scoreboard->transactions.fetch_add(1);
  {
    // Queued after the commit, so that deliver_order finds the status already changed to shipped.
    std::lock_guard lock(run.shipped_mu);
    run.shipped_orders.push_back(*entry);
  }
  // Must be built from the same region and order number as in shopper_checkout, or the digest
  // would not be found.
  const std::string object = object_key({run.store.regions[entry->region], O + ".json"});
  std::optional<std::string> digest;
  {
    std::lock_guard lock(run.invoices_mu);
    for (const auto& [k, d] : run.invoice_docs)
      if (k == object) {
        // Copied so that the list is unlocked before the document is fetched.
        digest = d;
        break;
      }
  }
  if (!digest) return {};
  auto got = run.client->send_raw(
      "GET", "/v1/db/" + run.client->database() + "/objects/" + run.stream("invoices") + "/" + object, {}, std::nullopt);
  if (!got) return std::unexpected(got.error());
  run.scoreboard->record_check("cache-consistency", sha256_hex(got->body) == *digest,
                               "invoice document " + object + " changed");
  return {};
}

// Takes the newest paid order, while shipping takes the oldest, so the two work from opposite ends
// of the queue. Everything the placement did is reversed in one transaction.
Outcome cancel_order(CommerceRun& run) {
  std::optional<OrderRef> entry;
  {
    std::lock_guard lock(run.paid_mu);
    if (!run.paid_orders.empty()) {
      entry = run.paid_orders.back();
      run.paid_orders.pop_back();
    }
  }
  if (!entry) return {};
  const std::string O = std::to_string(entry->id);
  const std::string T = sql_literal(run.store.regions[entry->region]);
  auto body = [&](const std::string& id) -> Step {
    // The stored amounts come back with the status change, and the reversal uses them instead of
    // calculating again. That way it matches the rounding and the discount of the original
    // posting.
    auto row = tx(run, id,
                  "UPDATE " + run.table("orders") +
                      " SET status = 'cancelled', version = version + 1, updated_at = now() WHERE id = " + O +
                      " AND status = 'paid' RETURNING customer_id, subtotal, tax, discount, total, points, coupon_code");
    if (!row) return std::unexpected(row.error());
    if (json_rows(*row).empty()) return std::unexpected(refused("not paid"));
    const std::int64_t customer = json_i64(json_cell(*row, 0, 0));
    const std::int64_t subtotal = json_cents(json_cell(*row, 0, 1));
    const std::int64_t tax = json_cents(json_cell(*row, 0, 2));
    const std::int64_t discount = json_cents(json_cell(*row, 0, 3));
    const std::int64_t total = json_cents(json_cell(*row, 0, 4));
    const std::int64_t points = json_i64(json_cell(*row, 0, 5));
    const JsonValue& code = json_cell(*row, 0, 6);
    auto lines = tx(run, id, "SELECT product_id, warehouse_id, qty FROM " + run.table("order_lines") + " WHERE order_id = " + O);
    if (!lines) return std::unexpected(lines.error());
    std::vector<std::string> st;
    for (const JsonValue& l : json_rows(*lines)) {
      if (!l.is_array() || l.as_array().size() < 3) continue;
      const std::string p = std::to_string(json_i64(l.as_array()[0]));
      const std::string w = std::to_string(json_i64(l.as_array()[1]));
      const std::string q = std::to_string(json_i64(l.as_array()[2]));
      // The goods never left, so only the reservation falls: 10 on hand and 3 reserved become 10
      // and 1 for a line of 2.
      st.push_back("UPDATE " + run.table("stock") + " SET reserved = reserved - " + q + " WHERE product_id = " + p +
                   " AND warehouse_id = " + w);
      st.push_back("INSERT INTO " + run.table("stock_movements") +
                   " (tenant, product_id, warehouse_id, qty, reserved_delta, reason, ref_id) VALUES (" + T + ", " + p +
                   ", " + w + ", 0, " + q + ", 'release', " + O + ")");
    }
    // The code is null for an order without a coupon. Otherwise the use is given back, and another
    // order can take it.
    if (code.is_string())
      st.push_back("UPDATE " + run.table("coupons") + " SET used = used - 1 WHERE code = " + sql_literal(code.as_string()));
    const std::string group = sql_literal("cxl-" + O);
    // The placement's posting with its sides swapped: for the total of 4119, sales 3399 and tax
    // 720 are debited and cash 4119 is credited.
    std::vector<std::string> ledger = {"(" + T + ", " + group + ", 'sales', " + money_text(subtotal - discount) + ", 0)",
                                       "(" + T + ", " + group + ", 'cash', 0, " + money_text(total) + ")"};
    if (tax >= 1) ledger.push_back("(" + T + ", " + group + ", 'tax_payable', " + money_text(tax) + ", 0)");
    st.push_back(ledger_insert(run, ledger));
    st.push_back("UPDATE " + run.table("customers") + " SET loyalty_points = loyalty_points - " + std::to_string(points) +
                 " WHERE id = " + std::to_string(customer));
    st.push_back("UPDATE " + run.table("payments") + " SET status = 'refunded' WHERE order_id = " + O);
    // The statements were collected first and now run in that order; the first error ends the
    // transaction and undoes the cancellation too.
    for (const std::string& sql : st)
      if (auto done = tx(run, id, sql); !done) return std::unexpected(done.error());
    return {};
  };
  const OrderOutcome outcome = interactive_tx_with_retry(run, body);
  if (outcome.kind == OrderOutcome::Kind::refused) return {};
  if (outcome.kind == OrderOutcome::Kind::failed) return std::unexpected(outcome.text);
  run.scoreboard->add(BusinessCounter::cancelled);
  run.scoreboard->transactions.fetch_add(1);
  return {};
}

// Takes the oldest shipped order and changes the order and its shipment together.
Outcome deliver_order(CommerceRun& run) {
  const auto entry = take_front(run.shipped_mu, run.shipped_orders);
  if (!entry) return {};
  const std::string O = std::to_string(entry->id);
  // The order must move from 'shipped' in this very transaction; one that had moved on keeps
  // its shipment as it was and counts nothing.
  auto body = [&](const std::string& id) -> Step {
    auto moved = tx(run, id,
                    "UPDATE " + run.table("orders") +
                        " SET status = 'delivered', version = version + 1, updated_at = now() WHERE id = " + O +
                        " AND status = 'shipped'");
    if (!moved) return std::unexpected(moved.error());
    if (json_row_count(*moved) != 1) return std::unexpected(refused("not shipped"));
    auto shipment = tx(run, id, "UPDATE " + run.table("shipments") + " SET status = 'delivered' WHERE order_id = " + O);
    if (!shipment) return std::unexpected(shipment.error());
    return {};
  };
  const OrderOutcome outcome = interactive_tx_with_retry(run, body);
  if (outcome.kind == OrderOutcome::Kind::refused) return {};
  if (outcome.kind == OrderOutcome::Kind::failed) return std::unexpected(outcome.text);
  run.scoreboard->add(BusinessCounter::delivered);
  run.scoreboard->transactions.fetch_add(1);
  std::lock_guard lock(run.delivered_mu);
  // Queued after the commit for return_order to pick from. Past 5000 the oldest leave the list and
  // can no longer be returned.
  run.delivered_orders.push_back(*entry);
  if (run.delivered_orders.size() > 5000) run.delivered_orders.pop_front();
  return {};
}

// Picks a delivered order at random and takes back its first line in full. The order is removed
// from the list as it is picked, so it is tried once from here.
Outcome return_order(CommerceRun& run) {
  std::optional<OrderRef> entry;
  {
    std::lock_guard lock(run.delivered_mu);
    if (!run.delivered_orders.empty()) {
      const auto at = run.delivered_orders.begin() + static_cast<std::ptrdiff_t>(draw() % run.delivered_orders.size());
      entry = *at;
      run.delivered_orders.erase(at);
    }
  }
  if (!entry) return {};
  const std::string O = std::to_string(entry->id);
  const std::string T = sql_literal(run.store.regions[entry->region]);
  auto body = [&](const std::string& id) -> Step {
    // The lowest line number makes the choice the same on every attempt, so a retry returns the
    // same line.
    auto line = tx(run, id,
                   "SELECT line_no, product_id, warehouse_id, qty, price, tax FROM " + run.table("order_lines") +
                       " WHERE order_id = " + O + " ORDER BY line_no LIMIT 1");
    if (!line) return std::unexpected(line.error());
    if (json_rows(*line).empty()) return std::unexpected(refused("no lines"));
    const std::string n = std::to_string(json_i64(json_cell(*line, 0, 0)));
    const std::string p = std::to_string(json_i64(json_cell(*line, 0, 1)));
    const std::string w = std::to_string(json_i64(json_cell(*line, 0, 2)));
    const std::int64_t qty = json_i64(json_cell(*line, 0, 3));
    // The price and tax are the ones stored with the line. For 2 pieces at 1999 with 720 tax the
    // amount is 3998 and the refund 4718.
    const std::int64_t price = json_cents(json_cell(*line, 0, 4));
    const std::int64_t tax = json_cents(json_cell(*line, 0, 5));
    const std::int64_t amount = price * qty;
    const std::int64_t refund = amount + tax;
    const std::string q = std::to_string(qty);
    // A unique violation here means that the line already has a return, which is a refusal and no
    // error. The client is called directly so that the code can be seen before the text is
    // wrapped.
    auto back = run.client->tx_query(id, "INSERT INTO " + run.table("returns") +
                                             " (tenant, order_id, line_no, qty, refund) VALUES (" + T + ", " + O + ", " +
                                             n + ", " + q + ", " + money_text(refund) + ")");
    if (!back) {
      if (back.error().starts_with("23505")) return std::unexpected(refused("already returned"));
      return std::unexpected(failed(back.error()));
    }
    const std::string group = sql_literal("ret-" + O + "-" + n);
    // Balances like the other groups: 3998 of returns and 720 of tax debited against 4718 of cash
    // credited.
    std::vector<std::string> ledger = {"(" + T + ", " + group + ", 'sales_returns', " + money_text(amount) + ", 0)",
                                       "(" + T + ", " + group + ", 'cash', 0, " + money_text(refund) + ")"};
    if (tax > 0) ledger.push_back("(" + T + ", " + group + ", 'tax_payable', " + money_text(tax) + ", 0)");
    // Only the stock on hand rises, because the reservation already ended when the order was
    // shipped.
    for (const std::string& sql :
         {"UPDATE " + run.table("stock") + " SET on_hand = on_hand + " + q + " WHERE product_id = " + p +
              " AND warehouse_id = " + w,
          "INSERT INTO " + run.table("stock_movements") +
              " (tenant, product_id, warehouse_id, qty, reserved_delta, reason, ref_id) VALUES (" + T + ", " + p + ", " +
              w + ", " + q + ", 0, 'return', " + O + ")",
          ledger_insert(run, ledger)})
      if (auto done = tx(run, id, sql); !done) return std::unexpected(done.error());
    // The return stands only with its order's change to 'returned'.
    auto moved = tx(run, id,
                    "UPDATE " + run.table("orders") +
                        " SET status = 'returned', version = version + 1, updated_at = now() WHERE id = " + O +
                        " AND status = 'delivered'");
    if (!moved) return std::unexpected(moved.error());
    if (json_row_count(*moved) != 1) return std::unexpected(refused("not delivered"));
    return {};
  };
  const OrderOutcome outcome = interactive_tx_with_retry(run, body);
  if (outcome.kind == OrderOutcome::Kind::refused) return {};
  if (outcome.kind == OrderOutcome::Kind::failed) return std::unexpected(outcome.text);
  run.scoreboard->add(BusinessCounter::returned);
  run.scoreboard->transactions.fetch_add(1);
  return {};
}

// Runs the query with the region's own token. The statement filters by customer and not by tenant,
// so it can show whether rows of another region come through.
Outcome list_my_orders(CommerceRun& run, std::size_t region, std::int64_t customer) {
  auto token = region_token(run, region);
  if (!token) return std::unexpected(token.error());
  JsonObject body;
  body.set("sql", JsonValue("SELECT id, tenant, status, total FROM " + run.table("orders") +
                            " WHERE customer_id = " + std::to_string(customer) + " ORDER BY id DESC LIMIT 20"));
  auto answer = run.client->request(*token, "POST", "/v1/db/" + run.client->database() + "/query", JsonValue(std::move(body)));
  if (!answer) return std::unexpected(answer.error());
  std::uint64_t foreign = 0;
  const std::string& name = run.store.regions[region];
  for (const JsonValue& row : json_rows(*answer)) {
    // A row that is too short, or whose tenant is not text, counts as foreign as well, so a
    // malformed answer cannot pass the check. An answer without rows passes.
    const bool own = row.is_array() && row.as_array().size() >= 2 && row.as_array()[1].is_string() &&
                     row.as_array()[1].as_string() == name;
    if (!own) ++foreign;
  }
  run.scoreboard->record_check("tenant-isolation", foreign == 0,
                               "a " + name + " user saw " + std::to_string(foreign) + " rows of other regions");
  return {};
}

// Books a delivery from a supplier into one warehouse: purchase order, lines, stock, movements and
// ledger in one transaction. A region without warehouses or suppliers has nothing to do.
Outcome receive_stock(CommerceRun& run, std::size_t region) {
  const auto& warehouses = run.store.region_warehouses[region];
  const auto& suppliers = run.store.region_suppliers[region];
  if (warehouses.empty() || suppliers.empty()) return {};
  const std::int64_t warehouse = warehouses[draw() % warehouses.size()];
  const std::int64_t supplier = suppliers[draw() % suppliers.size()];
  std::vector<CartLine> lines;
  const std::uint64_t n = draw() % 3 + 1;
  // One to three picks of 5 to 34 pieces each. The same product may be picked twice; it then gets
  // two lines with different numbers, and both quantities are added to the stock.
  for (std::uint64_t i = 0; i < n; ++i)
    if (auto p = pick_product(run, region)) lines.push_back({*p, static_cast<std::int64_t>(draw() % 30 + 5)});
  if (lines.empty()) return {};
  const std::string T = sql_literal(run.store.regions[region]);
  const std::string W = std::to_string(warehouse);
  auto body = [&](const std::string& id) -> Step {
    auto po = tx(run, id,
                 "INSERT INTO " + run.table("purchase_orders") + " (tenant, supplier_id, warehouse_id, status) VALUES (" +
                     T + ", " + std::to_string(supplier) + ", " + W + ", 'received') RETURNING id");
    if (!po) return std::unexpected(po.error());
    const std::string PO = std::to_string(json_i64(json_cell(*po, 0, 0)));
    std::int64_t total = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const CartLine& l = lines[i];
      // The cost is 60% of the sale price, rounded down: 1999 gives 1199. The total is summed from
      // this rounded unit cost, so it agrees with the lines written.
      const std::int64_t unit = l.product.price * 6 / 10;
      total += l.qty * unit;
      const std::string p = std::to_string(l.product.id);
      const std::string q = std::to_string(l.qty);
      if (auto done = tx(run, id,
                         "INSERT INTO " + run.table("po_lines") + " (tenant, po_id, line_no, product_id, qty, cost) VALUES (" +
                             T + ", " + PO + ", " + std::to_string(i + 1) + ", " + p + ", " + q + ", " + money_text(unit) + ")");
          !done)
        return std::unexpected(done.error());
      auto raised = tx(run, id,
                       "UPDATE " + run.table("stock") + " SET on_hand = on_hand + " + q + " WHERE product_id = " + p +
                           " AND warehouse_id = " + W);
      if (!raised) return std::unexpected(raised.error());
      // No row changed means that the product has no stock row in this warehouse yet, so one is
      // created with nothing reserved.
      if (json_row_count(*raised) == 0)
        if (auto done = tx(run, id,
                           "INSERT INTO " + run.table("stock") +
                               " (tenant, product_id, warehouse_id, on_hand, reserved) VALUES (" + T + ", " + p + ", " +
                               W + ", " + q + ", 0)");
            !done)
          return std::unexpected(done.error());
      if (auto done = tx(run, id,
                         "INSERT INTO " + run.table("stock_movements") +
                             " (tenant, product_id, warehouse_id, qty, reserved_delta, reason, ref_id) VALUES (" + T +
                             ", " + p + ", " + W + ", " + q + ", 0, 'receive', " + PO + ")");
          !done)
        return std::unexpected(done.error());
    }
    const std::string group = sql_literal("po-" + PO);
    // Posted after the loop because the total is complete only then. Inventory and payable get the
    // same amount on opposite sides.
    auto posted = tx(run, id,
                     ledger_insert(run, {"(" + T + ", " + group + ", 'inventory', " + money_text(total) + ", 0)",
                                         "(" + T + ", " + group + ", 'payable', 0, " + money_text(total) + ")"}));
    if (!posted) return std::unexpected(posted.error());
    return {};
  };
  const OrderOutcome outcome = interactive_tx_with_retry(run, body);
  // The body has no refusals of its own, so any outcome other than placed is an error.
  if (outcome.kind != OrderOutcome::Kind::placed) return std::unexpected(outcome.text);
  run.scoreboard->add(BusinessCounter::received);
  run.scoreboard->transactions.fetch_add(1);
  return {};
}

}  // namespace tarvik::server::commerce
