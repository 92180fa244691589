/*
 * Creates a business in the database under test, retires it again, and refills the pool of notes.
 * design_business takes a number, gets a design from the AI service or the built-in ones, clears
 * leftovers of the same names, creates the schema and first rows, and only then puts the business
 * on the live list. When that list was full, the oldest entry is taken off and passed to
 * retire_business. An error returned from here ends the run, so lesser AI failures are noted
 * instead. Locks are held just for the changes to shared lists, not while requests run.
 */
#include <algorithm>

#include "loadtest/generic/generic_workload.hpp"
#include "loadtest/generic/text_cleaning.hpp"

namespace tarvik::server {

namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view sep, bool quoted) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += quoted ? sql_literal(parts[i]) : parts[i];
  }
  return out;
}

// The statements that make a business's schema, in order, run as one transaction.
std::vector<std::string> schema_statements(const Business& b) {
  // The order below follows the references: parent, record, then line table, the function before
  // the trigger that calls it, and the view, policies and grants after the tables they name.
  const std::string A = b.parent_table(), B = b.record_table(), C = b.line_table();
  std::vector<std::string> s;
  s.push_back("CREATE TABLE " + A + " (id SERIAL PRIMARY KEY, tenant TEXT NOT NULL, " + b.label_column +
              " TEXT NOT NULL, city TEXT, created_at TIMESTAMPTZ NOT NULL DEFAULT now())");
  // The reference column takes the parent's base name without the prefix: parent "riders" gives
  // riders_id. Deleting a customer deletes its records, and through the line table's own reference
  // their lines.
  s.push_back("CREATE TABLE " + B + " (id SERIAL PRIMARY KEY, tenant TEXT NOT NULL, " + b.parent + "_id INT NOT NULL REFERENCES " +
              A + "(id) ON DELETE CASCADE, status TEXT NOT NULL CHECK (status IN (" + joined(b.statuses, ", ", true) +
              ")), " + b.amount_column + " NUMERIC(14,2) NOT NULL DEFAULT 0, " + b.text_column +
              " TEXT, created_at TIMESTAMPTZ NOT NULL DEFAULT now(), updated_at TIMESTAMPTZ NOT NULL DEFAULT now())");
  s.push_back("CREATE TABLE " + C + " (tenant TEXT NOT NULL, " + b.record + "_id INT NOT NULL REFERENCES " + B +
              "(id) ON DELETE CASCADE, line_no INT NOT NULL, " + b.item_column +
              " TEXT NOT NULL, qty INT NOT NULL CHECK (qty > 0), price NUMERIC(12,2) NOT NULL CHECK (price >= 0), "
              "PRIMARY KEY (" + b.record + "_id, line_no))");
  // The line table needs no such index, because its primary key already begins with the record's
  // id.
  s.push_back("CREATE INDEX " + B + "_parent_idx ON " + B + " (" + b.parent + "_id)");
  s.push_back("CREATE INDEX " + B + "_open_idx ON " + B + " (created_at) WHERE status <> " + sql_literal(b.statuses.back()));
  s.push_back("CREATE INDEX " + A + "_label_idx ON " + A + " (lower(" + b.label_column + "))");
  // The total is summed afresh from the lines, not adjusted by a difference. Lines of 2 x 10.00
  // and 1 x 5.50 give 25.50; with the second deleted the sum is 20.00, and with no line left
  // COALESCE turns null into 0. A deleted row exists only as OLD, hence the branch. The return
  // value of a row trigger that fires after the change is ignored, so NULL will do.
  s.push_back("CREATE FUNCTION " + B + "_total() RETURNS trigger LANGUAGE plpgsql AS $$ DECLARE rid INT; BEGIN IF TG_OP = "
              "'DELETE' THEN rid := OLD." + b.record + "_id; ELSE rid := NEW." + b.record + "_id; END IF; UPDATE " + B +
              " SET " + b.amount_column + " = (SELECT COALESCE(sum(qty * price), 0) FROM " + C + " WHERE " + b.record +
              "_id = rid), updated_at = now() WHERE id = rid; RETURN NULL; END $$");
  s.push_back("CREATE TRIGGER " + C + "_total AFTER INSERT OR UPDATE OR DELETE ON " + C +
              " FOR EACH ROW EXECUTE FUNCTION " + B + "_total()");
  s.push_back("CREATE VIEW " + B + "_summary AS SELECT tenant, status, count(*) AS records, sum(" + b.amount_column +
              ") AS total FROM " + B + " GROUP BY tenant, status");
  for (const std::string& t : {A, B, C}) {
    s.push_back("CREATE POLICY " + t + "_tenant ON " + t +
                " USING (tenant = current_setting('tarvik.tenant')) WITH CHECK (tenant = current_setting('tarvik.tenant'))");
    s.push_back("GRANT SELECT, INSERT, UPDATE, DELETE ON " + t + " TO app");
  }
  return s;
}

// What is left of a business whose run ended without retiring it; dropped before the same
// names are created again, so that a later run never trips over an earlier one's tables.
std::vector<std::string> drop_statements(const Business& b, bool if_exists) {
  // Dependants go first: the line table refers to the record table, the view reads it, and the
  // record table refers to the parent. The function goes last, since the trigger on the line table
  // uses it until that table is gone.
  const std::string ie = if_exists ? "IF EXISTS " : "";
  return {"DROP TABLE " + ie + b.line_table(), "DROP VIEW " + ie + b.record_table() + "_summary",
          "DROP TABLE " + ie + b.record_table(), "DROP TABLE " + ie + b.parent_table(),
          "DROP FUNCTION " + ie + b.record_table() + "_total"};
}

JsonValue args_body(std::vector<std::string> args) {
  JsonValue::Array a;
  for (std::string& s : args) a.emplace_back(std::move(s));
  JsonObject o;
  o.set("args", JsonValue(std::move(a)));
  return JsonValue(std::move(o));
}

}  // namespace

std::expected<void, std::string> design_business(GenericWorkload& w, const std::optional<AiConfig>& ai) {
  // The number is taken before the AI is asked and is not given back, so a refusal or a failed
  // transaction leaves a gap.
  const std::uint64_t number = w.run->with_stats([](RunStats& s) { return ++s.businessCounter; });
  Business b;
  if (!ai) {
    b = business_schema_text(number);
  } else {
    const std::string request =
        design_prompt() + "\nThis time the business is in: " + std::string(design_sector(random_below(~0ull))) + ".";
    auto answer = ask_ai(w, *ai, request);
    if (answer) {
      b = business_catalogue(number, *answer);
    } else if (answer.error().refused) {
      // Only a refusal gives up here; after other failures a built-in design takes the place of
      // the AI's.
      return std::unexpected("the AI provider refused: " + answer.error().text);
    } else {
      w.run->note_ai_failure(answer.error().text);
      b = business_schema_text(number);
    }
  }

  GenericClient c(w);
  // Business numbers start at 1 with every run, so an earlier run that ended with live
  // businesses left tables of these very names behind; they are not this run's data.
  for (const std::string& sql : drop_statements(b, true)) (void)c.query(sql);
  const JsonValue del_top = args_body({"DEL", b.top_key()});
  (void)c.db("POST", "cache/command", &del_top);
  if (auto r = c.transaction(schema_statements(b)); !r)
    return std::unexpected("could not create the business's tables: " + r.error());

  std::vector<std::string> batch;
  for (std::size_t i = 0; i < b.names.size(); ++i) {
    // Tenants take turns: with three of them, names 0 to 4 go to tenants 0, 1, 2, 0, 1. The city
    // is drawn at random.
    batch.push_back("INSERT INTO " + b.parent_table() + " (tenant, " + b.label_column + ", city) VALUES (" +
                    sql_literal(b.tenants[i % b.tenants.size()]) + ", " + sql_literal(b.names[i]) + ", " +
                    sql_literal(b.cities[random_below(b.cities.size())]) + ")");
    if (batch.size() == 90 || i + 1 == b.names.size()) {
      if (auto r = c.transaction(batch); !r) return std::unexpected("could not add " + b.parent + ": " + r.error());
      batch.clear();
    }
  }

  // The answers to the index, stream and bucket requests are ignored, so the business goes live
  // even when one of them fails.
  JsonObject index;
  index.set("table", b.record_table());
  index.set("fields", JsonValue(JsonValue::Array{JsonValue(b.text_column)}));
  index.set("tenantColumn", "tenant");
  const JsonValue index_body(std::move(index));
  (void)c.db("POST", "search/indexes", &index_body);
  JsonObject stream;
  stream.set("name", b.stream_name());
  stream.set("partitions", 3);
  const JsonValue stream_body(std::move(stream));
  (void)c.db("POST", "streams", &stream_body);
  JsonObject bucket;
  bucket.set("name", std::string(loadtest_docs_bucket));
  const JsonValue bucket_body(std::move(bucket));
  (void)c.db("POST", "buckets", &bucket_body);

  {
    std::lock_guard lock(w.ctx->notes_mu);
    w.ctx->notes.insert(w.ctx->notes.end(), b.phrases.begin(), b.phrases.end());
  }
  w.run->log("info", "halvenrow",
             "business #" + std::to_string(b.number) + ": " + b.name + " \u2014 tables " + b.parent_table() + ", " +
                 b.record_table() + ", " + b.line_table() + "; " + std::to_string(b.tenants.size()) +
                 " tenants; statuses " + joined(b.statuses, " \u2192 ", false) + "; trigger keeps " + b.record_table() +
                 "." + b.amount_column + " = sum of lines");
  std::shared_ptr<Business> removed;
  {
    std::lock_guard lock(w.ctx->businesses_mu);
    const bool full = w.ctx->businesses.size() >= live_business_limit;
    // Added only now that the tables exist, since other threads find businesses through this list.
    // Whether it was full is read before the push, and the front entry leaves under the same lock,
    // so others do not see it over the limit.
    w.ctx->businesses.push_back(std::make_shared<Business>(b));
    if (full) {
      removed = std::move(w.ctx->businesses.front());
      w.ctx->businesses.erase(w.ctx->businesses.begin());
    }
  }
  w.run->with_stats([&](RunStats& s) {
    s.scenario = b.name;
    ++s.scenarios;
  });
  // Done after the lock is released, because retiring sends requests and takes other locks.
  if (removed) retire_business(w, c, *removed);
  return {};
}

// The caller must have taken the business off the live list first, as design_business and the
// driver do, so that is_live already says no when the tables go. Failed requests are ignored, and
// the remaining steps still run.
void retire_business(GenericWorkload& w, GenericClient& c, const Business& b) {
  (void)c.db("DELETE", "search/indexes/" + b.record_table());
  (void)c.transaction(drop_statements(b, false));
  (void)c.db("DELETE", "streams/" + b.stream_name());
  {
    std::lock_guard lock(w.ctx->records_mu);
    w.ctx->records.erase(b.number);
  }
  {
    std::lock_guard lock(w.ctx->documents_mu);
    std::erase_if(w.ctx->documents, [&](const StoredDocument& d) { return d.key.starts_with(b.prefix); });
  }
  const JsonValue del = args_body({"DEL", b.top_key()});
  (void)c.db("POST", "cache/command", &del);
  w.run->log("info", "halvenrow",
             "retired business #" + std::to_string(b.number) + ": " + b.name + " (its tables, stream and index removed)");
}

std::expected<void, std::string> write_ai_notes(GenericWorkload& w, const std::optional<AiConfig>& ai) {
  if (!ai) return {};
  // The shared pointer keeps the business usable after the lock is released, even if another
  // thread retires it meanwhile.
  std::shared_ptr<const Business> newest;
  {
    std::lock_guard lock(w.ctx->businesses_mu);
    if (w.ctx->businesses.empty()) return {};
    newest = w.ctx->businesses.back();
  }
  const std::string request = "For the business \"" + newest->name +
                              "\", write 30 different short notes staff would add to a " + newest->record +
                              " record (6 to 25 words each, varied, realistic, some with numbers or times). Answer as "
                              "JSON: {\"phrases\": [\"...\"]}";
  auto answer = ask_ai(w, *ai, request);
  if (!answer) {
    if (answer.error().refused) return std::unexpected("the AI provider refused: " + answer.error().text);
    w.run->note_ai_failure(answer.error().text);
    return {};
  }
  const std::vector<std::string> texts = read_text_list(answer->find("phrases"), 1, {});
  {
    std::lock_guard lock(w.ctx->notes_mu);
    // New notes go to the end, so the trimming below takes the oldest: a pool 25 over the limit
    // loses its first 25.
    w.ctx->notes.insert(w.ctx->notes.end(), texts.begin(), texts.end());
    if (w.ctx->notes.size() > note_pool_limit)
      w.ctx->notes.erase(w.ctx->notes.begin(), w.ctx->notes.begin() + static_cast<std::ptrdiff_t>(w.ctx->notes.size() - note_pool_limit));
  }
  w.run->log("info", "ai", std::to_string(texts.size()) + " new notes written for " + newest->name);
  return {};
}

}  // namespace tarvik::server
