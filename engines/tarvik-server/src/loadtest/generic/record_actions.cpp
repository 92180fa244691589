/*
 * Carries a record through the engines and checks what they stored. Creation commits the record
 * and its lines in one transaction, then feeds the cache, the stream and, one time in three, the
 * document bucket; each stage starts after the previous one succeeded, and a late failure leaves
 * the committed rows in place. What was created is remembered in the shared context, from which
 * the delete action, the document check and other workers' steps draw. Each shared lock covers a
 * few accesses to one collection and is released before the next request.
 */
#include <cmath>
#include <cstdio>

#include "access/crypto.hpp"
#include "loadtest/generic/generic_workload.hpp"

namespace tarvik::server {

namespace {

// Keeps the low 48 bits, so the result has at most 12 hex digits and no leading zeros: 255 gives
// "ff".
std::string hex48(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v & 0xFFFFFFFFFFFFull));
  return buf;
}

std::string two_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Builds the body of a cache command, for example {"args":["INCR","key"]}. The strings are moved
// out of the vector, which is passed by value for that reason.
JsonValue args_body(std::vector<std::string> args) {
  JsonValue::Array a;
  for (std::string& s : args) a.emplace_back(std::move(s));
  JsonObject o;
  o.set("args", JsonValue(std::move(a)));
  return JsonValue(std::move(o));
}

}  // namespace

std::expected<void, std::string> create_business_record(GenericWorkload& w, GenericClient& c, const Business& b) {
  const std::string tenant = b.tenants[random_below(b.tenants.size())];
  const std::string label = "lt" + hex48(random_below(~0ull));
  std::string note;
  {
    // The note is copied under the lock, so the pool may be refreshed while the requests below
    // run. An empty pool, or an empty text drawn from it, falls back to one of the business's own
    // phrases.
    std::lock_guard lock(w.ctx->notes_mu);
    if (!w.ctx->notes.empty()) note = w.ctx->notes[random_below(w.ctx->notes.size())];
  }
  if (note.empty()) note = b.phrases[random_below(b.phrases.size())];
  // The label makes the text findable: it goes into the table here and into the pending notes
  // after the commit, where the search check picks it up as its search word.
  const std::string text = note + " " + label;

  const SteadyTime started = std::chrono::steady_clock::now();
  // Counted before the transaction opens. The tenant isolation check relies on this: a record that
  // a tenant can see must already be counted as begun.
  w.creates_begun.fetch_add(1);
  bool settled = true;  // false while a commit's outcome is unknown
  const JsonValue empty{JsonObject{}};
  auto opened = c.db("POST", "tx", &empty);
  std::string tx;
  std::expected<void, std::string> sql;
  std::int64_t id = 0;
  std::uint64_t lines = 0;
  double total = 0;
  if (!opened) sql = std::unexpected(opened.error());
  else if (const JsonValue* t = opened->find("id"); !t || !t->is_string()) sql = std::unexpected("no transaction id");
  else tx = t->as_string();

  if (!tx.empty()) {
    sql = [&]() -> std::expected<void, std::string> {
      // The parent is drawn from the same tenant as the record, so a record and its parent share
      // one tenant. A tenant without parent rows ends in an error and a rollback.
      auto parent = c.tx_query(tx, "SELECT id FROM " + b.parent_table() + " WHERE tenant = " + sql_literal(tenant) +
                                       " ORDER BY random() LIMIT 1");
      if (!parent) return std::unexpected(parent.error());
      const auto parent_id = first_int(*parent);
      if (!parent_id) return std::unexpected("no parent row");
      auto inserted = c.tx_query(tx, "INSERT INTO " + b.record_table() + " (tenant, " + b.parent + "_id, status, " +
                                         b.text_column + ") VALUES (" + sql_literal(tenant) + ", " +
                                         std::to_string(*parent_id) + ", " + sql_literal(b.statuses.front()) + ", " +
                                         sql_literal(text) + ") RETURNING id");
      if (!inserted) return std::unexpected(inserted.error());
      const auto record_id = first_int(*inserted);
      if (!record_id) return std::unexpected("no id returned");
      id = *record_id;
      lines = random_below(5) + 1;
      std::string values;
      for (std::uint64_t n = 1; n <= lines; ++n) {
        const std::uint64_t qty = random_below(4) + 1;
        const double price = line_price(b, random_below(1000));
        const std::string& item = b.items[random_below(b.items.size())];
        // The total is worked out here too, for the cache, the event and the document: 2 x 12.50
        // plus 1 x 3.20 gives 28.20.
        total += static_cast<double>(qty) * price;
        if (n > 1) values += ", ";
        values += "(" + sql_literal(tenant) + ", " + std::to_string(id) + ", " + std::to_string(n) + ", " +
                  sql_literal(item) + ", " + std::to_string(qty) + ", " + two_decimals(price) + ")";
      }
      auto added = c.tx_query(tx, "INSERT INTO " + b.line_table() + " (tenant, " + b.record + "_id, line_no, " +
                                      b.item_column + ", qty, price) VALUES " + values);
      if (!added) return std::unexpected(added.error());
      return {};
    }();
    if (sql) {
      // Any error on commit leaves the outcome unknown, so the creation stays counted as begun but
      // not ended. Counting it as ended could make the isolation check report a record that landed
      // late as one too many.
      if (auto done = c.request("POST", "/v1/tx/" + tx + "/commit", nullptr); !done) {
        sql = std::unexpected(done.error());
        settled = false;
      }
    } else {
      (void)c.request("POST", "/v1/tx/" + tx + "/rollback", nullptr);
    }
  }
  if (settled) w.creates_ended.fetch_add(1);
  w.run->record_engine_op("halvenrow", started, !sql.has_value());
  if (!sql) return sql;

  // The record itself plus its lines: three lines count as four rows.
  w.run->with_stats([&](RunStats& s) { s.rowsWritten += lines + 1; });
  {
    // The record enters the pool after its commit, so other workers cannot draw an id that may
    // still be rolled back. At 5001 entries the oldest 1000 are forgotten, leaving 4001; their
    // rows stay in the table.
    std::lock_guard lock(w.ctx->records_mu);
    auto& pool = w.ctx->records[b.number];
    pool.emplace_back(id, tenant);
    if (pool.size() > record_pool_limit) pool.erase(pool.begin(), pool.begin() + record_pool_trim);
  }
  {
    std::lock_guard lock(w.ctx->pending_notes_mu);
    w.ctx->pendingNotes.push_back({label, std::chrono::steady_clock::now(), b.number, 0});
  }

  const std::string first_status = b.statuses.front();
  JsonObject summary;
  summary.set("amount", std::isfinite(total) ? JsonValue(std::round(total * 100) / 100) : JsonValue());
  summary.set("id", id);
  summary.set("status", first_status);
  summary.set("tenant", tenant);
  const std::string id_text = std::to_string(id);
  SteadyTime t = std::chrono::steady_clock::now();
  std::expected<void, std::string> cached;
  // Three commands timed as one operation: the record's summary, kept for 900 seconds, a counter
  // for the first status, and the tenant's score on the leaderboard raised by the total. The first
  // failure skips the rest.
  for (auto args : {std::vector<std::string>{"SET", b.prefix + "rec:" + id_text, JsonValue(summary).dump(), "EX", "900"},
                    std::vector<std::string>{"INCR", b.prefix + "count:" + first_status},
                    std::vector<std::string>{"ZINCRBY", b.top_key(), two_decimals(total), tenant}}) {
    const JsonValue body = args_body(std::move(args));
    if (auto r = c.db("POST", "cache/command", &body); !r) {
      cached = std::unexpected(r.error());
      break;
    }
  }
  w.run->record_engine_op("skelmet", t, !cached.has_value());
  if (!cached) return cached;

  JsonObject data;
  data.set("amount", two_decimals(total));
  data.set("event", "created");
  data.set("id", id);
  data.set("lines", lines);
  data.set("tenant", tenant);
  JsonObject event;
  event.set("data", JsonValue(std::move(data)));
  // The status change sends its events with this same key, so the events of one record can be
  // matched.
  event.set("key", "rec-" + id_text);
  const JsonValue event_body(std::move(event));
  t = std::chrono::steady_clock::now();
  auto sent = c.db("POST", "streams/" + b.stream_name(), &event_body);
  w.run->record_engine_op("orrindel", t, !sent.has_value());
  if (!sent) return std::unexpected(sent.error());

  if (random_below(3) == 0) {
    JsonObject doc;
    doc.set("amount", two_decimals(total));
    doc.set("business", b.name);
    doc.set("note", text);
    doc.set("record", id);
    doc.set("tenant", tenant);
    const std::string bytes = JsonValue(std::move(doc)).dump();
    const std::string key = b.prefix + tenant + "/" + id_text + ".json";
    if (auto put = c.put_document(key, bytes); !put) return put;
    std::lock_guard lock(w.ctx->documents_mu);
    // Remembered once the store has accepted it, with the hash of the exact bytes sent. Past 2000
    // entries the oldest is forgotten, though its document stays in the bucket.
    w.ctx->documents.push_back({key, sha256_hex(bytes), b.number});
    if (w.ctx->documents.size() > stored_document_limit) w.ctx->documents.pop_front();
  }
  return {};
}

std::expected<void, std::string> check_record_delete(GenericWorkload& w, GenericClient& c, const Business& b) {
  std::optional<std::pair<std::int64_t, std::string>> victim;
  {
    std::lock_guard lock(w.ctx->records_mu);
    auto it = w.ctx->records.find(b.number);
    // The newest fifty records of a business stay, so that the other actions find some.
    if (it != w.ctx->records.end() && it->second.size() >= 51) {
      // Taken out of the pool before the delete, so that no other worker draws a record about to
      // disappear. It is not put back if the delete fails.
      victim = it->second.front();
      it->second.erase(it->second.begin());
    }
  }
  if (!victim) return create_business_record(w, c, b);
  const std::string id = std::to_string(victim->first);
  const SteadyTime started = std::chrono::steady_clock::now();
  // Deletes the record alone; its lines have to go with it through the database. The count that
  // follows proves it, and both statements are timed as one operation.
  auto deleted = c.query("DELETE FROM " + b.record_table() + " WHERE id = " + id);
  Outcome counted = deleted ? c.query("SELECT count(*) FROM " + b.line_table() + " WHERE " + b.record + "_id = " + id)
                            : Outcome(std::unexpected(deleted.error()));
  w.run->record_engine_op("halvenrow", started, !counted.has_value());
  if (!counted) return std::unexpected(counted.error());
  // An unreadable count becomes -1, which fails the check instead of passing as zero.
  const std::int64_t left = first_int(*counted).value_or(-1);
  w.run->record_check("halvenrow", left == 0,
                      "deleting " + b.record_table() + " #" + id + " removed its lines too (" + std::to_string(left) +
                          " left)");
  return {};
}

std::expected<void, std::string> check_business_document(GenericWorkload& w, GenericClient& c) {
  std::optional<StoredDocument> doc;
  {
    std::lock_guard lock(w.ctx->documents_mu);
    if (!w.ctx->documents.empty()) doc = w.ctx->documents[random_below(w.ctx->documents.size())];
  }
  // No document stored yet is not a failure; the step simply ends.
  if (!doc) return {};
  const SteadyTime started = std::chrono::steady_clock::now();
  auto body = c.get_document(doc->key);
  // A document of a retired business may be gone; that is not the store's fault.
  if (!body && body.error().find("404") != std::string::npos) {
    w.run->record_engine_op("cobbrenn", started, false);
    return {};
  }
  w.run->record_engine_op("cobbrenn", started, !body.has_value());
  if (!body) return std::unexpected(body.error());
  const bool same = sha256_hex(*body) == doc->sha256_hex;
  // A mismatch is recorded each time, a match about one time in eight, which keeps the run's
  // checks from filling with successes.
  if (!same || (random_below(~0ull) & 7) == 0)
    w.run->record_check("cobbrenn", same, "document " + doc->key + " reads back with the same SHA-256");
  return {};
}

}  // namespace tarvik::server
