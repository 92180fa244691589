/*
 * Runs one step of a worker: it picks a live business, draws an action by weight, runs it through
 * the client and logs its failure. Actions time their calls per engine with record_engine_op and
 * report broken promises with record_check; a returned error means that a call failed, not that a
 * check did. They meet through the shared context: records to change, tenant tokens and notes
 * waiting to be searched. Other workers act on the same data at the same time, so checks that span
 * several statements must allow for changes in between.
 */
#include <cmath>
#include <cstdio>
#include <thread>

#include "loadtest/generic/generic_workload.hpp"
#include "runtime/text.hpp"

namespace tarvik::server {

namespace {

using namespace std::chrono_literals;
using Step = std::expected<void, std::string>;

// Shorter than the 1800 seconds a token is asked for, so a reused token has about 300 seconds left
// at least.
constexpr auto token_reuse = 1500s;
// The time a new note gets to reach the search index before it is looked for.
constexpr auto search_due = 3s;
// Compared with the tries already made, which start at 0. Misses at 0 to 4 put the note back, and
// the miss at 5 is recorded, so a note is searched for at most six times.
constexpr std::uint8_t search_retries = 4;

// Call this only with an outcome that holds an error; it hands the text on as the step's own
// failure.
Step failed(const Outcome& o) { return std::unexpected(o.error()); }

JsonValue args_body(std::vector<std::string> args) {
  JsonValue::Array a;
  for (std::string& s : args) a.emplace_back(std::move(s));
  JsonObject o;
  o.set("args", JsonValue(std::move(a)));
  return JsonValue(std::move(o));
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Points into the answer, which must outlive the result. Null when "rows" is missing or not an
// array.
const JsonValue::Array* rows_of(const JsonValue& answer) {
  const JsonValue* rows = answer.find("rows");
  return rows && rows->is_array() ? &rows->as_array() : nullptr;
}

const JsonValue* cell(const JsonValue& row, std::size_t i) {
  return row.is_array() && i < row.as_array().size() ? &row.as_array()[i] : nullptr;
}

// Accepts integer values only. A text, a fraction or an unsigned value above INT64_MAX gives
// nothing, so callers choose a fallback that fails their check.
std::optional<std::int64_t> whole(const JsonValue* v) {
  if (!v) return std::nullopt;
  if (v->kind() == JsonValue::Kind::I64) return v->as_i64();
  if (v->kind() == JsonValue::Kind::U64 && v->as_u64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->as_u64());
  return std::nullopt;
}

// Moves a known record to a later status in the table, drops its cached summary and sends an
// event. With no known record it creates one instead. The draw skips index 0, so four statuses
// give 1 to 3; the list needs at least two.
Step change_status(GenericWorkload& w, GenericClient& c, const Business& b) {
  std::optional<std::pair<std::int64_t, std::string>> rec;
  {
    std::lock_guard lock(w.ctx->records_mu);
    auto it = w.ctx->records.find(b.number);
    if (it != w.ctx->records.end() && !it->second.empty()) rec = it->second[random_below(it->second.size())];
  }
  if (!rec) return create_business_record(w, c, b);
  // A record never goes back to the status it was created in.
  const std::string& status = b.statuses[1 + random_below(b.statuses.size() - 1)];
  const std::string id = std::to_string(rec->first);
  SteadyTime t = std::chrono::steady_clock::now();
  auto tx = c.transaction({"UPDATE " + b.record_table() + " SET status = " + sql_literal(status) +
                               ", updated_at = now() WHERE id = " + id,
                           "UPDATE " + b.line_table() + " SET qty = qty + 1 WHERE " + b.record + "_id = " + id +
                               " AND line_no = 1"});
  w.run->record_engine_op("halvenrow", t, !tx.has_value());
  if (!tx) return failed(tx);
  t = std::chrono::steady_clock::now();
  // The cached summary holds the status and amount from creation, so it is dropped rather than
  // rewritten.
  const JsonValue del = args_body({"DEL", b.prefix + "rec:" + id});
  auto dropped = c.db("POST", "cache/command", &del);
  w.run->record_engine_op("skelmet", t, !dropped.has_value());
  if (!dropped) return failed(dropped);
  JsonObject data;
  data.set("event", "status");
  data.set("id", rec->first);
  data.set("status", status);
  data.set("tenant", rec->second);
  JsonObject event;
  event.set("data", JsonValue(std::move(data)));
  event.set("key", "rec-" + id);
  const JsonValue body(std::move(event));
  t = std::chrono::steady_clock::now();
  auto sent = c.db("POST", "streams/" + b.stream_name(), &body);
  w.run->record_engine_op("orrindel", t, !sent.has_value());
  if (!sent) return failed(sent);
  return {};
}

Step totals_check(GenericWorkload& w, GenericClient& c, const Business& b) {
  const SteadyTime t = std::chrono::steady_clock::now();
  // The stored amount and the sum of the lines come from one statement, so they are compared as of
  // the same read. The left join keeps records without lines, whose sum counts as 0.
  auto answer = c.query("SELECT r.id, r." + b.amount_column + ", COALESCE(sum(x.qty * x.price), 0) FROM " +
                        b.record_table() + " r LEFT JOIN " + b.line_table() + " x ON x." + b.record +
                        "_id = r.id GROUP BY r.id, r." + b.amount_column + " ORDER BY r.id DESC LIMIT 50");
  w.run->record_engine_op("halvenrow", t, !answer.has_value());
  if (!answer) return failed(answer);
  const JsonValue::Array* rows = rows_of(*answer);
  if (!rows || rows->empty()) return {};
  std::size_t differ = 0;
  for (const JsonValue& row : *rows) {
    // The two fallbacks differ on purpose: if neither figure can be read, -1 against -2 counts as
    // a difference instead of a match.
    const double total = number_of(cell(row, 1)).value_or(-1);
    const double sum = number_of(cell(row, 2)).value_or(-2);
    // Half a cent of tolerance absorbs floating-point noise: 37.50 against 37.504 passes, against
    // 37.51 it does not.
    if (std::fabs(total - sum) > 0.005) ++differ;
  }
  w.run->record_check("halvenrow", differ == 0,
                      std::to_string(rows->size()) + " " + b.record + " totals equal the sum of their lines (trigger)" +
                          (differ ? ": " + std::to_string(differ) + " differ" : ""));
  return {};
}

Step report_query(GenericWorkload& w, GenericClient& c, const Business& b) {
  const std::string P = b.parent_table(), R = b.record_table();
  std::string sql;
  // Three report shapes, drawn evenly: a ranking of parents within their tenant, figures per
  // tenant over the newest 500 records, and the business's summary relation. Their rows are not
  // examined; only a failing query counts.
  switch (random_below(3)) {
    case 0:
      sql = "SELECT p." + b.label_column + ", sum(r." + b.amount_column +
            ") AS spent, rank() OVER (PARTITION BY p.tenant ORDER BY sum(r." + b.amount_column +
            ") DESC) AS place FROM " + P + " p JOIN " + R + " r ON r." + b.parent + "_id = p.id GROUP BY p.id, p." +
            b.label_column + ", p.tenant ORDER BY place LIMIT 20";
      break;
    case 1:
      sql = "WITH recent AS (SELECT * FROM " + R + " ORDER BY id DESC LIMIT 500) SELECT tenant, count(*) FILTER (WHERE status = " +
            sql_literal(b.statuses.front()) + ") AS new_ones, avg(" + b.amount_column + ") AS average, max(" +
            b.amount_column + ") - min(" + b.amount_column + ") AS spread FROM recent GROUP BY tenant";
      break;
    default:
      sql = "SELECT * FROM " + R + "_summary ORDER BY total DESC NULLS LAST LIMIT 20";
  }
  const SteadyTime t = std::chrono::steady_clock::now();
  auto answer = c.query(sql);
  w.run->record_engine_op("halvenrow", t, !answer.has_value());
  if (!answer) return failed(answer);
  return {};
}

}  // namespace

std::expected<void, std::string> tenant_isolation_check(GenericWorkload& w, GenericClient& c, const Business& b) {
  const std::string tenant = b.tenants[random_below(b.tenants.size())];
  std::string token;
  {
    std::lock_guard lock(w.ctx->tenant_tokens_mu);
    auto it = w.ctx->tenantTokens.find(tenant);
    // The lock is released before a new token is requested, so two workers may both fetch one for
    // the same tenant. Either works, and the later one stored is kept.
    if (it != w.ctx->tenantTokens.end() && std::chrono::steady_clock::now() - it->second.second < token_reuse)
      token = it->second.first;
  }
  if (token.empty()) {
    JsonObject ask;
    ask.set("role", "app");
    ask.set("tenant", tenant);
    ask.set("userId", "loadtest");
    ask.set("ttlSeconds", 1800);
    const JsonValue body(std::move(ask));
    auto got = c.db("POST", "tokens", &body);
    if (!got) return failed(got);
    const JsonValue* t = got->find("token");
    if (!t || !t->is_string()) return std::unexpected("no token");
    token = t->as_string();
    std::lock_guard lock(w.ctx->tenant_tokens_mu);
    w.ctx->tenantTokens[tenant] = {token, std::chrono::steady_clock::now()};
  }
  // The tenant's view and the admin's count are two statements, and other workers add and
  // remove records between them. Removals only lower what the tenant can see; additions are
  // bounded: the tenant may see the admin's earlier count plus the creations that could have
  // committed since (those not yet ended when the count began, and those begun before the
  // tenant's read ended), never more.
  const std::string own_sql = "SELECT count(*) FROM " + b.record_table() + " WHERE tenant = " + sql_literal(tenant);
  const SteadyTime t = std::chrono::steady_clock::now();
  // Must be read before the count. Read after it, a creation that committed and ended in between
  // would be missed, and the tenant would seem to see too much.
  const std::uint64_t ended_before = w.creates_ended.load();
  const Outcome before = c.query(own_sql);
  // Starts as the first answer, so a failed count skips the tenant's query and its error is the
  // one returned.
  Outcome seen = before;
  if (seen) {
    // The query has no tenant condition on purpose: row-level security alone must hide the other
    // tenants' rows, and the second figure counts those that slipped through.
    JsonObject q;
    q.set("sql",
          "SELECT count(*), count(*) FILTER (WHERE tenant <> " + sql_literal(tenant) + ") FROM " + b.record_table());
    const JsonValue body(std::move(q));
    seen = c.request("POST", "/v1/db/loadtest/query", &body, token);
  }
  // Must be read after the tenant's answer, so that each creation it could have seen is included.
  const std::uint64_t begun_after = w.creates_begun.load();
  w.run->record_engine_op("rls", t, !seen.has_value());
  if (!seen) return failed(seen);
  const JsonValue::Array* rows = rows_of(*seen);
  const JsonValue* first = rows && !rows->empty() ? &rows->front() : nullptr;
  const std::int64_t visible = first ? whole(cell(*first, 0)).value_or(-1) : -1;
  const std::int64_t others = first ? whole(cell(*first, 1)).value_or(-1) : -1;
  const std::int64_t counted = first_int(*before).value_or(-2);
  // With 100 ended before and 103 begun after, the count may have grown by 3: from 40 counted, 43
  // visible passes and 44 fails. The min keeps the unsigned subtraction from wrapping.
  const auto could_grow = static_cast<std::int64_t>(begun_after - std::min(begun_after, ended_before));
  // An unreadable count stays negative. Adding the growth could lift -2 to 1 and let the check
  // pass on no evidence.
  const std::int64_t mine = counted < 0 ? counted : counted + could_grow;
  w.run->record_check("rls", visible >= 0 && mine >= visible && others == 0,
                      "tenant " + tenant + " sees " + std::to_string(visible) + " of its own " + b.record + " and " +
                          std::to_string(others) + " of other tenants'");
  return {};
}

namespace {

// Writes a value, reads it back and then reads the leaderboard, all timed as one operation; the
// first failing command ends the chain. Probe keys expire after 120 seconds.
Step cache_probe(GenericWorkload& w, GenericClient& c, const Business& b) {
  const std::string key = b.prefix + "probe:" + std::to_string(random_below(1000));
  const std::string value = std::to_string(random_below(~0ull));
  const SteadyTime t = std::chrono::steady_clock::now();
  const JsonValue set = args_body({"SET", key, value, "EX", "120"});
  auto r = c.db("POST", "cache/command", &set);
  bool matches = false;
  if (r) {
    const JsonValue get = args_body({"GET", key});
    r = c.db("POST", "cache/command", &get);
    // Looks for the value anywhere in the answer's text, so the check does not depend on the shape
    // of the answer.
    if (r) matches = r->dump().find(value) != std::string::npos;
  }
  if (r) {
    // The top five of the leaderboard that record creation feeds. Only the success of the call
    // matters here.
    const JsonValue top = args_body({"ZREVRANGE", b.top_key(), "0", "4", "WITHSCORES"});
    r = c.db("POST", "cache/command", &top);
  }
  w.run->record_engine_op("skelmet", t, !r.has_value());
  if (!r) return failed(r);
  // Failures are always recorded, successes one time in ten.
  if (!matches || random_below(10) == 0)
    w.run->record_check("skelmet", matches, "a value written to " + key + " reads back the same");
  return {};
}

// Reads up to 200 events as the group "auditor" and acknowledges the highest offset of each
// partition: offsets 5 and 7 in partition 0 and 3 in partition 1 are acknowledged as
// {"0":7,"1":3}.
Step group_read(GenericWorkload& w, GenericClient& c, const Business& b) {
  const SteadyTime t = std::chrono::steady_clock::now();
  const JsonValue empty{JsonObject{}};
  auto got = c.db("POST", "streams/" + b.stream_name() + "/groups/auditor/next?limit=200", &empty);
  std::size_t count = 0;
  // Starts as the result of the read: a failed read passes its error on, and a read without
  // messages succeeds with nothing to acknowledge.
  Outcome acked = got;
  if (got) {
    std::map<std::string, std::int64_t> last;
    if (const JsonValue* m = got->find("messages"); m && m->is_array()) {
      count = m->as_array().size();
      for (const JsonValue& msg : m->as_array()) {
        const auto part = whole(msg.find("partition"));
        const std::string p = part && *part >= 0 ? std::to_string(*part) : "0";
        const std::int64_t off = whole(msg.find("offset")).value_or(0);
        // emplace leaves an existing entry alone, so a partition seen before needs the explicit
        // maximum.
        auto [it, fresh] = last.emplace(p, off);
        if (!fresh) it->second = std::max(it->second, off);
      }
    }
    if (!last.empty()) {
      JsonObject offsets;
      for (const auto& [p, off] : last) offsets.set(p, off);
      JsonObject ack;
      ack.set("offsets", JsonValue(std::move(offsets)));
      const JsonValue body(std::move(ack));
      acked = c.db("POST", "streams/" + b.stream_name() + "/groups/auditor/ack", &body);
    }
  }
  w.run->record_engine_op("orrindel", t, !acked.has_value());
  if (!acked) return failed(acked);
  if (count > 0 && random_below(5) == 0)
    w.run->log("info", "orrindel",
               "consumer group read and acknowledged " + std::to_string(count) + " events from " + b.stream_name());
  return {};
}

Step search_check(GenericWorkload& w, GenericClient& c) {
  std::optional<PendingNote> entry;
  const SteadyTime now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(w.ctx->pending_notes_mu);
    // Only the front note is considered. Taking it out under the lock keeps two workers from
    // searching for the same note.
    if (!w.ctx->pendingNotes.empty() && now - w.ctx->pendingNotes.front().written > search_due) {
      entry = std::move(w.ctx->pendingNotes.front());
      w.ctx->pendingNotes.pop_front();
    }
  }
  if (!entry) {
    // With no note due, a fixed search keeps load on the engine; its hits are not checked.
    const SteadyTime t = std::chrono::steady_clock::now();
    auto r = c.db("GET", "search?q=delivery&limit=5");
    w.run->record_engine_op("miravell", t, !r.has_value());
    if (!r) return failed(r);
    return {};
  }
  // Retiring a business removes its search index, so its notes are dropped instead of being
  // reported as missing.
  if (!w.is_live(entry->business)) return {};
  const SteadyTime t = std::chrono::steady_clock::now();
  auto r = c.db("GET", "search?q=" + entry->token + "&limit=5");
  w.run->record_engine_op("miravell", t, !r.has_value());
  // The note has left the queue by now, so a failed search call also ends its check.
  if (!r) return failed(r);
  const JsonValue* hits = r->find("hits");
  const bool found = hits && hits->is_array() && !hits->as_array().empty();
  const double age = std::chrono::duration<double>(std::chrono::steady_clock::now() - entry->written).count();
  if (found) {
    // One success in five is recorded with its text; the others only raise the counter of passed
    // checks.
    if (random_below(5) == 0)
      w.run->record_check("miravell", true,
                          "a note written " + fixed(age, 1) + " s ago is found by search (" + entry->token + ")");
    else
      w.run->with_stats([](RunStats& s) { ++s.checksPassed; });
  } else if (entry->tries > search_retries) {
    w.run->record_check("miravell", false,
                        "a note written " + fixed(age, 0) + " s ago is still not found by search (" + entry->token + ")");
  } else {
    // Due again about a second later.
    entry->tries += 1;
    // Two of the three seconds of search_due are credited in advance, which leaves about one to
    // wait.
    entry->written = std::chrono::steady_clock::now() - 2s;
    std::lock_guard lock(w.ctx->pending_notes_mu);
    w.ctx->pendingNotes.push_back(std::move(*entry));
  }
  return {};
}

}  // namespace

void generic_worker_step(GenericWorkload& w, GenericClient& c) {
  // A paused worker keeps its thread and looks again every half second, so a step already running
  // is finished before the pause takes hold.
  if (w.run->with_stats([](RunStats& s) { return s.users_paused; })) {
    std::this_thread::sleep_for(500ms);
    return;
  }
  // The shared pointer keeps the business's description alive after the lock is released, even if
  // the business is retired during the step.
  std::shared_ptr<const Business> chosen;
  {
    std::lock_guard lock(w.ctx->businesses_mu);
    // With three live businesses the newest gets 3/4 + 1/4 x 1/3, about 83 % of the steps.
    auto& live = w.ctx->businesses;
    // Mostly the newest business, now and then an older one.
    if (!live.empty()) chosen = random_below(4) != 0 ? live.back() : live[random_below(live.size())];
  }
  if (!chosen) {
    std::this_thread::sleep_for(200ms);
    return;
  }
  const Business& b = *chosen;
  // The bounds below are cumulative percentages: 30 to 41 is a status change, a share of 12.
  // Creation gets more than its 30 because a status change or a delete without a usable record
  // creates one.
  const std::uint64_t r = random_below(100);
  // Names the engine in the error log by the step, not by the call that failed: a creation that
  // fails at the cache is still logged under "halvenrow".
  std::string_view label = "halvenrow";
  Step outcome;
  if (r < 30) outcome = create_business_record(w, c, b);
  else if (r < 42) outcome = change_status(w, c, b);
  else if (r < 56) outcome = totals_check(w, c, b);
  else if (r < 64) outcome = report_query(w, c, b);
  else if (r < 69) label = "rls", outcome = tenant_isolation_check(w, c, b);
  else if (r < 77) label = "skelmet", outcome = cache_probe(w, c, b);
  else if (r < 84) label = "orrindel", outcome = group_read(w, c, b);
  else if (r < 89) label = "miravell", outcome = search_check(w, c);
  else if (r < 95) label = "cobbrenn", outcome = check_business_document(w, c);
  else outcome = check_record_delete(w, c, b);
  if (outcome) return;
  // Steps still running on a business that was retired meanwhile find its tables gone.
  if (outcome.error().find("does not exist") != std::string::npos && !w.is_live(b.number)) return;
  w.run->log("error", label, std::string(utf8_prefix(outcome.error(), 300)));
}

}  // namespace tarvik::server
