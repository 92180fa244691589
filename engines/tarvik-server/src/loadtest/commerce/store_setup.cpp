/*
 * Turns a store design into a populated database for one load run and returns the ids, names and
 * words the run works with. Design values are cleaned, cut and clamped, with defaults where they
 * are unusable, and then written as SQL text. The order is fixed by dependencies: tables first,
 * then warehouses, suppliers and categories, then products and stock that refer to their ids, then
 * coupons, views, search index, streams and bucket. Per-region lists in the result share one index
 * with the region list, so position ties a region to its warehouses, suppliers, products and
 * coupons.
 */
#include "loadtest/commerce/store_setup.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <ranges>
#include <limits>
#include <set>
#include <sstream>
#include <system_error>

#include <unistd.h>

#include "loadtest/commerce/commerce_text.hpp"
#include "loadtest/generic/business.hpp"
#include "loadtest/generic/text_cleaning.hpp"

namespace tarvik::server::commerce {

namespace {

using json::JsonObject;
using json::JsonValue;

// Keep this even: stock rows and their opening movements are sent as neighbouring pairs, and an
// even list size never splits a pair across two transactions.
constexpr std::size_t statements_per_list = 90;

// Sends statements as atomic lists of at most 90; the answers' "results", in order.
std::expected<std::vector<JsonValue>, std::string> send_lists(LoadClient& client,
                                                              const std::vector<std::string>& statements) {
  std::vector<JsonValue> results;
  // For example, 200 statements go out as 90, 90 and 20. Each list commits on its own, so a
  // failure in the third leaves the first two in place. No statements means no request and an
  // empty result.
  for (std::size_t at = 0; at < statements.size(); at += statements_per_list) {
    const std::vector<std::string> part(
        statements.begin() + static_cast<std::ptrdiff_t>(at),
        statements.begin() + static_cast<std::ptrdiff_t>(std::min(statements.size(), at + statements_per_list)));
    auto answer = client.transaction(part);
    if (!answer) return std::unexpected(answer.error());
    // An answer without a results array adds nothing and is not an error here, so the returned
    // vector can be shorter than the statements. Callers that match results to statements by
    // position have to compare the sizes.
    if (const JsonValue* r = answer->find("results"); r && r->is_array())
      for (const JsonValue& one : r->as_array()) results.push_back(one);
  }
  return results;
}

// The code is recognised by shape alone: five characters and a space in front of the text. "23505
// duplicate key" becomes "duplicate key", while a text of six characters or fewer comes back
// whole.
std::string message_of(const std::string& error) {
  // The server's message without its SQLSTATE, as the refusal texts quote it.
  if (error.size() > 6 && error[5] == ' ') return error.substr(6);
  return error;
}

std::vector<std::string> text_list(const JsonValue& design, std::string_view member, std::size_t limit) {
  const JsonValue* v = design.find(member);
  // A missing member and one of the wrong type both give an empty list, which callers take as the
  // sign to use their defaults.
  if (!v || !v->is_array()) return {};
  return clean_json_texts_limited(v->as_array(), limit);
}

// The first `limit` characters (UTF-8 scalars) of a text.
std::string first_chars(std::string_view s, std::size_t limit) {
  std::size_t count = 0, i = 0;
  while (i < s.size() && count < limit) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte tells how long the character is: 0x41 moves on by one byte, 0xC3 by two, 0xE2
    // by three and 0xF0 by four. Cutting on these steps keeps a multi-byte character from being
    // split.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  // A sequence broken off at the end of the text can push the position past the size, hence the
  // minimum.
  return std::string(s.substr(0, std::min(i, s.size())));
}

std::string text_member(const JsonValue& o, std::string_view member, std::size_t limit, std::string_view fallback) {
  const JsonValue* v = o.find(member);
  // The fallback replaces a missing or non-string member only; a string that is present but empty
  // is kept as it is.
  if (!v || !v->is_string()) return std::string(fallback);
  return first_chars(v->as_string(), limit);
}

std::string upper_ascii(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // the bytes of non-ASCII text can be where char is signed.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads the first column of the first row, which is where an INSERT ending in RETURNING id puts
// the new key.
std::int64_t id_of(const JsonValue& result) { return json_i64(json_cell(result, 0, 0)); }

JsonValue text_array(std::initializer_list<std::string_view> items) {
  JsonValue::Array a;
  for (std::string_view s : items) a.emplace_back(s);
  return JsonValue(std::move(a));
}

bool is_alnum_word(std::string_view w) {
  // Letters and digits only: ASCII ones, and every byte of a non-ASCII character (a letter of
  // another script as far as the search index is concerned).
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x80 || std::isalnum(u);
  });
}

// Strips punctuation from both ends but leaves it inside: "(easy-care)," becomes "easy-care",
// which is_alnum_word later rejects because of the hyphen. A word made of punctuation alone
// becomes empty.
std::string trim_non_alnum(std::string_view w) {
  std::size_t b = 0, e = w.size();
  auto keep = [](char c) { return static_cast<unsigned char>(c) >= 0x80 || std::isalnum(static_cast<unsigned char>(c)); };
  while (b < e && !keep(w[b])) ++b;
  while (e > b && !keep(w[e - 1])) --e;
  return std::string(w.substr(b, e - b));
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

// Builds the same document shape that the AI prompt asks for, so setup_commerce can read either
// one with the same code. It also serves there as a source of products alone, when a design brings
// too few.
JsonValue seed_catalogue() {
  JsonObject c;
  c.set("store", JsonValue("Brightfield Home & Outdoor"));
  c.set("regions", text_array({"north", "south", "west"}));
  JsonValue::Array categories;
  const std::array<std::pair<std::string_view, std::array<std::string_view, 3>>, 3> tree{{
      {"Kitchen", {"Cookware", "Knives", "Storage"}},
      {"Outdoors", {"Tents", "Backpacks", "Lighting"}},
      {"Home", {"Bedding", "Lamps", "Decor"}},
  }};
  for (const auto& [name, children] : tree) {
    JsonObject o;
    o.set("name", JsonValue(name));
    o.set("children", text_array({children[0], children[1], children[2]}));
    categories.emplace_back(std::move(o));
  }
  c.set("categories", JsonValue(std::move(categories)));
  constexpr std::string_view names[] = {"Skillet",   "Chef Knife",   "Glass Jar Set", "Two-Person Tent", "Trail Pack 40L",
                                        "Headlamp",  "Linen Sheet Set", "Desk Lamp", "Wall Clock",      "Dutch Oven",
                                        "Paring Knife", "Spice Rack", "Dome Tent",     "Daypack",         "Lantern",
                                        "Duvet",     "Floor Lamp",   "Vase"};
  // These must be subcategory names from the tree above, because products find their category by
  // name. The index modulo 3 drives both this and the tax list, so Cookware goes with 0.05,
  // Backpacks with 0.12 and Decor with 0.18, six products each.
  constexpr std::string_view product_category[] = {"Cookware", "Backpacks", "Decor"};
  constexpr double tax[] = {0.05, 0.12, 0.18};
  JsonValue::Array products;
  for (std::size_t i = 0; i < std::size(names); ++i) {
    JsonObject p;
    p.set("name", JsonValue(names[i]));
    p.set("category", JsonValue(product_category[i % 3]));
    p.set("description", JsonValue("A dependable " + lower_ascii(std::string(names[i])) +
                                   " built for daily use, with sturdy materials, an easy-care finish and a two-year "
                                   "warranty."));
    // Prices climb in even steps from 12.00 for the first product to 139.50 for the eighteenth.
    p.set("price", JsonValue(12.0 + 7.5 * static_cast<double>(i)));
    p.set("tax_rate", JsonValue(tax[i % 3]));
    products.emplace_back(std::move(p));
  }
  c.set("products", JsonValue(std::move(products)));
  c.set("warehouses", text_array({"Guwahati Central", "Pune East", "Kolkata Port", "Delhi North"}));
  c.set("suppliers", text_array({"Ironvale Metalworks", "Loomcraft Textiles", "Ridgeline Outfitters",
                                 "Lumenway Lighting", "Hearthware Kitchen Co"}));
  c.set("carriers", text_array({"SwiftRoute", "Parcelwing", "Northstar Freight"}));
  JsonValue::Array coupons;
  for (const auto& [code, pct] : {std::pair{"WELCOME10", 10}, std::pair{"FESTIVE20", 20}, std::pair{"LOYAL5", 5}}) {
    JsonObject o;
    o.set("code", JsonValue(code));
    o.set("percent", JsonValue(pct));
    coupons.emplace_back(std::move(o));
  }
  c.set("coupons", JsonValue(std::move(coupons)));
  c.set("customers", text_array({"Asha Rao", "Bilal Khan", "Chitra Das", "Dev Mehta", "Esha Nair", "Farid Ali",
                                 "Gita Sen", "Hari Iyer"}));
  c.set("cities", text_array({"Guwahati", "Pune", "Kolkata", "Delhi", "Shillong"}));
  return JsonValue(std::move(c));
}

// Returns 60 statements: 18 tables, 6 indexes, and a policy and a grant per table. That fits into
// one list of send_lists, so the schema is created completely or not at all; growing past 90
// statements would lose this.
std::vector<std::string> schema_statements(std::string_view prefix) {
  const std::string P(prefix);
  // Quotes the prefixed name as one identifier. References between tables must go through this as
  // well, or they would point at names without the run's prefix.
  auto t = [&](std::string_view base) { return sql_ident(P + std::string(base)); };
  std::vector<std::string> s;
  struct Table {
    std::string_view base;
    std::string columns;
  };
  // The order matters: a table comes after the ones its foreign keys name, since statements run
  // from top to bottom. Several rules of the store live in the checks: reserved stock cannot
  // exceed stock on hand, a coupon cannot be used more than max_uses times, and a second order
  // with the same idempotency key is refused. Movements and notifications hold plain ids without
  // foreign keys.
  const std::vector<Table> tables = {
      {"warehouses", "id SERIAL PRIMARY KEY, tenant TEXT NOT NULL, name TEXT NOT NULL, city TEXT"},
      {"suppliers", "id SERIAL PRIMARY KEY, tenant TEXT NOT NULL, name TEXT NOT NULL"},
      {"categories", "id SERIAL PRIMARY KEY, tenant TEXT NOT NULL, name TEXT NOT NULL, parent_id INT REFERENCES " +
                         t("categories") + "(id)"},
      {"products", "id SERIAL PRIMARY KEY, tenant TEXT NOT NULL, category_id INT NOT NULL REFERENCES " +
                       t("categories") + "(id), supplier_id INT REFERENCES " + t("suppliers") +
                       "(id), sku TEXT NOT NULL, name TEXT NOT NULL, description TEXT, price NUMERIC(12,2) NOT NULL "
                       "CHECK (price > 0), tax_rate NUMERIC(5,4) NOT NULL DEFAULT 0, version INT NOT NULL DEFAULT 1, "
                       "UNIQUE (tenant, sku)"},
      {"stock", "tenant TEXT NOT NULL, product_id INT NOT NULL REFERENCES " + t("products") +
                    "(id), warehouse_id INT NOT NULL REFERENCES " + t("warehouses") +
                    "(id), on_hand INT NOT NULL CHECK (on_hand >= 0), reserved INT NOT NULL DEFAULT 0 CHECK (reserved "
                    ">= 0), CHECK (reserved <= on_hand), PRIMARY KEY (product_id, warehouse_id)"},
      {"stock_movements", "id SERIAL PRIMARY KEY, tenant TEXT NOT NULL, product_id INT NOT NULL, warehouse_id INT NOT "
                          "NULL, qty INT NOT NULL, reserved_delta INT NOT NULL DEFAULT 0, reason TEXT NOT NULL, ref_id "
                          "INT, at TIMESTAMPTZ NOT NULL DEFAULT now()"},
      {"customers", "id SERIAL PRIMARY KEY, tenant TEXT NOT NULL, name TEXT NOT NULL, email TEXT NOT NULL UNIQUE, city "
                    "TEXT, channel TEXT NOT NULL, loyalty_points INT NOT NULL DEFAULT 0, created_at TIMESTAMPTZ NOT "
                    "NULL DEFAULT now()"},
      {"coupons", "code TEXT PRIMARY KEY, tenant TEXT NOT NULL, percent INT NOT NULL CHECK (percent BETWEEN 1 AND 90), "
                  "max_uses INT NOT NULL, used INT NOT NULL DEFAULT 0, CHECK (used >= 0 AND used <= max_uses)"},
      {"orders", "id SERIAL PRIMARY KEY, tenant TEXT NOT NULL, customer_id INT NOT NULL REFERENCES " + t("customers") +
                     "(id), status TEXT NOT NULL CHECK (status IN ('paid', 'cancelled', 'shipped', 'delivered', "
                     "'returned')), subtotal NUMERIC(12,2) NOT NULL, tax NUMERIC(12,2) NOT NULL, discount "
                     "NUMERIC(12,2) NOT NULL DEFAULT 0, total NUMERIC(12,2) NOT NULL CHECK (total >= 0), points INT "
                     "NOT NULL DEFAULT 0, coupon_code TEXT REFERENCES " +
                     t("coupons") +
                     "(code), idempotency_key TEXT NOT NULL UNIQUE, version INT NOT NULL DEFAULT 1, placed_at "
                     "TIMESTAMPTZ NOT NULL DEFAULT now(), updated_at TIMESTAMPTZ NOT NULL DEFAULT now()"},
      {"order_lines", "tenant TEXT NOT NULL, order_id INT NOT NULL REFERENCES " + t("orders") +
                          "(id) ON DELETE CASCADE, line_no INT NOT NULL, product_id INT NOT NULL REFERENCES " +
                          t("products") + "(id), warehouse_id INT NOT NULL REFERENCES " + t("warehouses") +
                          "(id), qty INT NOT NULL CHECK (qty > 0), price NUMERIC(12,2) NOT NULL, tax NUMERIC(12,2) NOT "
                          "NULL, PRIMARY KEY (order_id, line_no)"},
      {"payments", "id SERIAL PRIMARY KEY, tenant TEXT NOT NULL, order_id INT NOT NULL REFERENCES " + t("orders") +
                       "(id), amount NUMERIC(12,2) NOT NULL, method TEXT NOT NULL, status TEXT NOT NULL"},
      {"invoices", "id SERIAL PRIMARY KEY, tenant TEXT NOT NULL, order_id INT NOT NULL UNIQUE REFERENCES " +
                       t("orders") + "(id), number TEXT NOT NULL UNIQUE, total NUMERIC(12,2) NOT NULL"},
      {"ledger", "id SERIAL PRIMARY KEY, tenant TEXT NOT NULL, entry_group TEXT NOT NULL, account TEXT NOT NULL, debit "
                 "NUMERIC(14,2) NOT NULL DEFAULT 0 CHECK (debit >= 0), credit NUMERIC(14,2) NOT NULL DEFAULT 0 CHECK "
                 "(credit >= 0), at TIMESTAMPTZ NOT NULL DEFAULT now()"},
      {"shipments", "id SERIAL PRIMARY KEY, tenant TEXT NOT NULL, order_id INT NOT NULL REFERENCES " + t("orders") +
                        "(id), carrier TEXT NOT NULL, tracking TEXT NOT NULL UNIQUE, status TEXT NOT NULL"},
      {"returns", "tenant TEXT NOT NULL, order_id INT NOT NULL REFERENCES " + t("orders") +
                      "(id), line_no INT NOT NULL, qty INT NOT NULL CHECK (qty > 0), refund NUMERIC(12,2) NOT NULL, "
                      "PRIMARY KEY (order_id, line_no)"},
      {"purchase_orders", "id SERIAL PRIMARY KEY, tenant TEXT NOT NULL, supplier_id INT NOT NULL REFERENCES " +
                              t("suppliers") + "(id), warehouse_id INT NOT NULL REFERENCES " + t("warehouses") +
                              "(id), status TEXT NOT NULL"},
      {"po_lines", "tenant TEXT NOT NULL, po_id INT NOT NULL REFERENCES " + t("purchase_orders") +
                       "(id) ON DELETE CASCADE, line_no INT NOT NULL, product_id INT NOT NULL REFERENCES " +
                       t("products") + "(id), qty INT NOT NULL CHECK (qty > 0), cost NUMERIC(12,2) NOT NULL, PRIMARY "
                                       "KEY (po_id, line_no)"},
      {"notifications", "id SERIAL PRIMARY KEY, tenant TEXT NOT NULL, event_id TEXT NOT NULL UNIQUE, order_id INT NOT "
                        "NULL, customer_id INT, channel TEXT NOT NULL, kind TEXT NOT NULL, status TEXT NOT NULL CHECK "
                        "(status IN ('queued', 'delivered', 'dead')), committed_ms BIGINT, delivered_ms BIGINT"},
  };
  for (const Table& table : tables) s.push_back("CREATE TABLE " + t(table.base) + " (" + table.columns + ")");
  auto index = [&](std::string_view base, std::string_view suffix, std::string_view rest) {
    s.push_back("CREATE INDEX " + sql_ident(P + std::string(base) + "_" + std::string(suffix)) + " ON " + t(base) +
                " " + std::string(rest));
  };
  index("orders", "cust", "(customer_id)");
  // A partial index: it holds only orders still in status paid, so it stays small as orders move
  // on, and it serves only queries that carry the same condition.
  index("orders", "open", "(placed_at) WHERE status = 'paid'");
  index("stock_movements", "prod", "(product_id, warehouse_id)");
  index("ledger", "grp", "(entry_group)");
  // The UNIQUE constraint already indexes the email as written; a search on lower(email) needs an
  // index on that very expression.
  index("customers", "email", "(lower(email))");
  index("notifications", "status", "(status) WHERE status = 'queued'");
  for (const Table& table : tables) {
    // The policy ties rows to the session's tarvik.tenant setting. USING limits which existing
    // rows can be seen or changed, and WITH CHECK limits which rows can be written, so a session
    // cannot store a row under another region's name.
    s.push_back("CREATE POLICY " + sql_ident(P + std::string(table.base) + "_region") + " ON " + t(table.base) +
                " USING (tenant = current_setting('tarvik.tenant')) WITH CHECK (tenant = "
                "current_setting('tarvik.tenant'))");
    // The shopper role gets reading rights only; this schema gives it no way to insert, update or
    // delete.
    s.push_back("GRANT SELECT ON " + t(table.base) + " TO shopper");
  }
  return s;
}

// Gives the price in whole cents after the region's factor, or nothing when the design's value is
// unusable, so the caller can put its own default in. A price of 49.90 with factor 0.9 gives 4491.
std::optional<std::int64_t> designed_price_cents(const JsonValue* price, double factor) {
  if (!price || !price->is_number()) return std::nullopt;
  const double p = price->number_as_double();
  // Written as a negated range so that NaN fails too. The upper bound applies before the factor
  // and keeps the result well within NUMERIC(12,2).
  if (!(p > 0 && p < 100000)) return std::nullopt;
  const double cents = std::round(p * factor * 100);
  // A price that rounds to 0.00 would fail the products table's check and with it the whole
  // set-up; it is as unusable as a missing one.
  if (cents < 1) return std::nullopt;
  return static_cast<std::int64_t>(cents);
}

// Always returns two to four distinct names, which the rest of the set-up relies on when it
// indexes by region.
std::vector<std::string> design_regions(const JsonValue& design) {
  // The set removes names that turn into the same slug and also sorts them, so the design's order
  // is lost: slugs west, north and east come out as east, north, west. Position later decides the
  // price factor.
  std::set<std::string> slugs;
  for (const std::string& r : text_list(design, "regions", 20)) {
    const JsonValue v(r);
    slugs.insert(slugify(&v, "main"));
  }
  std::vector<std::string> regions(slugs.begin(), slugs.end());
  // A single region counts as unusable just like none, and the whole list is replaced rather than
  // topped up.
  if (regions.size() <= 1) regions = {"north", "south", "west"};
  if (regions.size() > 4) regions.resize(4);
  return regions;
}

// Errors name the step that failed. Nothing is rolled back here: whatever earlier lists and
// requests have committed stays in the database when a later step returns an error.
std::expected<StoreData, std::string> setup_commerce(LoadRun& run, LoadClient& client, std::uint64_t number,
                                                     const JsonValue& given) {
  // Static, so the reference below stays valid. A design that is not an object is read as an empty
  // one, and each part then takes its default path.
  static const JsonValue empty{JsonObject{}};
  const JsonValue& design = given.is_object() ? given : empty;
  StoreData d;
  d.prefix = "c" + std::to_string(number) + "_";
  const std::string& P = d.prefix;
  auto T = [&](std::string_view base) { return sql_ident(P + std::string(base)); };
  // Must come before the schema is sent: the CREATE statements have no IF NOT EXISTS, so tables
  // left under the same prefix would make them fail.
  drop_previous_run(run, client, P);

  d.regions = design_regions(design);
  if (auto made = send_lists(client, schema_statements(P)); !made)
    return std::unexpected("creating the store's tables: " + message_of(made.error()));

  std::vector<std::string> warehouses = text_list(design, "warehouses", 60);
  // At least two names are needed because each region below takes two or three warehouses.
  if (warehouses.size() < 2) warehouses = {"Central", "East", "West"};
  std::vector<std::string> suppliers = text_list(design, "suppliers", 60);
  if (suppliers.empty()) suppliers = {"Harbourline Trading"};

  const JsonValue* categories = design.find("categories");
  // For each region, the lower-cased category name mapped to its row id. Parents and children
  // share one map, so a product may name either.
  std::vector<std::map<std::string, std::int64_t>> region_categories(d.regions.size());
  for (std::size_t ri = 0; ri < d.regions.size(); ++ri) {
    const std::string tenant = sql_literal(d.regions[ri]);
    // Draws 2 or 3, capped by the names at hand. Regions take names from the front of the same
    // list, so a name can recur in several regions, each time as a separate row with its own id.
    const std::size_t k = std::min<std::size_t>((draw() & 1) + 2, warehouses.size());
    std::vector<std::string> st;
    for (std::size_t w = 0; w < k; ++w) {
      // The city is taken to be the first word of the name: "Pune East" is stored with city
      // "Pune".
      const auto words = words_of(warehouses[w]);
      st.push_back("INSERT INTO " + T("warehouses") + " (tenant, name, city) VALUES (" + tenant + ", " +
                   sql_literal(warehouses[w]) + ", " + sql_literal(words.empty() ? "" : words[0]) + ") RETURNING id");
    }
    for (const std::string& s : suppliers)
      st.push_back("INSERT INTO " + T("suppliers") + " (tenant, name) VALUES (" + tenant + ", " + sql_literal(s) +
                   ") RETURNING id");
    auto ids = send_lists(client, st);
    if (!ids) return std::unexpected("adding warehouses: " + message_of(ids.error()));
    // The split below goes by position, so a missing result would shift supplier ids into the
    // warehouse list; a short answer therefore ends the set-up.
    if (ids->size() < st.size()) return std::unexpected("adding warehouses: the server answered fewer results");
    std::vector<std::int64_t> wh, sup;
    // The first k results belong to the warehouses, the rest to the suppliers, in the order the
    // statements were added.
    for (std::size_t i = 0; i < ids->size(); ++i) (i < k ? wh : sup).push_back(id_of((*ids)[i]));
    d.region_warehouses.push_back(std::move(wh));
    d.region_suppliers.push_back(std::move(sup));

    auto& cats = region_categories[ri];
    if (categories && categories->is_array()) {
      for (const JsonValue& c : categories->as_array()) {
        const std::string name = text_member(c, "name", 60, "General");
        // Parents are inserted one at a time because the statements for the children need the
        // parent's id in their text.
        auto top = client.query("INSERT INTO " + T("categories") + " (tenant, name) VALUES (" + tenant + ", " +
                                sql_literal(name) + ") RETURNING id");
        if (!top) return std::unexpected(message_of(top.error()));
        const std::int64_t parent = id_of(*top);
        // Keys are lower-cased here and at the product lookup, so spelling differences in case do
        // not matter. When a name occurs twice both rows exist, but the later id replaces the
        // earlier one in the map.
        cats[lower_ascii(name)] = parent;
        if (!c.is_object()) continue;
        std::vector<std::string> children = text_list(c, "children", 60);
        if (children.size() > 5) children.resize(5);
        if (children.empty()) continue;
        std::vector<std::string> cs;
        for (const std::string& child : children)
          cs.push_back("INSERT INTO " + T("categories") + " (tenant, name, parent_id) VALUES (" + tenant + ", " +
                       sql_literal(child) + ", " + std::to_string(parent) + ") RETURNING id");
        auto child_ids = send_lists(client, cs);
        if (!child_ids) return std::unexpected(message_of(child_ids.error()));
        for (std::size_t i = 0; i < children.size() && i < child_ids->size(); ++i)
          cats[lower_ascii(children[i])] = id_of((*child_ids)[i]);
      }
    }
    // Guarantees at least one category per region. The product loop falls back to the first map
    // entry, and reading that from an empty map would be undefined.
    if (cats.empty()) {
      auto general = client.query("INSERT INTO " + T("categories") + " (tenant, name) VALUES (" + tenant +
                                  ", 'General') RETURNING id");
      if (!general) return std::unexpected(message_of(general.error()));
      cats["general"] = id_of(*general);
    }
  }

  const JsonValue* designed = design.find("products");
  // Has to stay a local that outlives the loops below, because the source reference may point into
  // it.
  const JsonValue builtin = seed_catalogue();
  // Fewer than five designed products are discarded in favour of the whole built-in list; the two
  // are not mixed.
  const JsonValue::Array& source = designed && designed->is_array() && designed->as_array().size() >= 5
                                       ? designed->as_array()
                                       : builtin.find("products")->as_array();
  std::vector<std::string> words;
  d.region_products.resize(d.regions.size());
  for (std::size_t ri = 0; ri < d.regions.size(); ++ri) {
    const std::string tenant = sql_literal(d.regions[ri]);
    // Gives each region its own price level: 0.90, 0.95, 1.00 and 1.05 for the first to fourth
    // region.
    const double f = 0.9 + 0.05 * static_cast<double>(ri);
    const std::string upper = upper_ascii(d.regions[ri]);
    std::vector<std::string> st;
    std::vector<CatalogueProduct> made;
    // At most 70 inserts stay below the list size of 90, so a region's products go in as one
    // transaction.
    const std::size_t count = std::min<std::size_t>(source.size(), 70);
    for (std::size_t i = 0; i < count; ++i) {
      const JsonValue& p = source[i];
      CatalogueProduct cp;
      cp.name = text_member(p, "name", 80, "Product");
      const std::string description = text_member(p, "description", 400, "");
      // Without a usable price the product costs 19.99 times the factor, which is 1799 cents in
      // the first region.
      cp.price = designed_price_cents(p.find("price"), f).value_or(static_cast<std::int64_t>(std::round(19.99 * f * 100)));
      const JsonValue* tr = p.find("tax_rate");
      // Tax is kept in hundredths of a percent: a rate of 0.18 becomes 1800, and the default 1000
      // means 10 percent. Only rates from 0 up to but not including 0.4 are taken, so a rate
      // written as 18 also ends up at the default.
      cp.tax_bp = 1000;
      if (tr && tr->is_number() && tr->number_as_double() >= 0 && tr->number_as_double() < 0.4)
        cp.tax_bp = static_cast<std::int64_t>(std::round(tr->number_as_double() * 10000));
      const JsonValue* cat = p.find("category");
      const std::string cat_name = cat && cat->is_string() ? lower_ascii(cat->as_string()) : std::string();
      const auto& cats = region_categories[ri];
      const auto found = cats.find(cat_name);
      // An unknown category does not lose the product; it goes to the alphabetically first
      // category of the region, which keeps the NOT NULL foreign key satisfied.
      const std::int64_t category = found != cats.end() ? found->second : cats.begin()->second;
      const auto& sup = d.region_suppliers[ri];
      // Zero stands for no supplier and is written as NULL in the statement below.
      const std::int64_t supplier = sup.empty() ? 0 : sup[draw() % sup.size()];
      char sku[32];
      // Numbers start at 1 and are padded to four digits, so the first product of region north
      // gets "NORTH-0001". The position makes the code unique within a tenant, as the table
      // demands.
      std::snprintf(sku, sizeof sku, "-%04zu", i + 1);
      char rate[32];
      std::snprintf(rate, sizeof rate, "%.4f", static_cast<double>(cp.tax_bp) / 10000);
      st.push_back("INSERT INTO " + T("products") +
                   " (tenant, category_id, supplier_id, sku, name, description, price, tax_rate) VALUES (" + tenant +
                   ", " + std::to_string(category) + ", " + (supplier ? std::to_string(supplier) : "NULL") + ", " +
                   sql_literal(upper + sku) + ", " + sql_literal(cp.name) + ", " + sql_literal(description) + ", " +
                   money_text(cp.price) + ", " + rate + ") RETURNING id");
      // One region is enough for the search words, since all regions are filled from the same
      // product texts. The length test on description words counts punctuation: "oven," passes
      // with five bytes and is stored as "oven".
      if (ri == 0) {
        for (const std::string& w : words_of(description))
          if (w.size() >= 5) words.push_back(lower_ascii(trim_non_alnum(w)));
        for (const std::string& w : words_of(cp.name)) words.push_back(lower_ascii(w));
      }
      made.push_back(std::move(cp));
    }
    auto ids = send_lists(client, st);
    if (!ids) return std::unexpected("adding products: " + message_of(ids.error()));
    std::vector<std::string> stock;
    // Products and returned ids are matched by position, and products beyond the shorter of the
    // two are left out of the run's data.
    const std::size_t paired = std::min(made.size(), ids->size());
    for (std::size_t j = 0; j < paired; ++j) {
      CatalogueProduct& cp = made[j];
      cp.id = id_of((*ids)[j]);
      // Every ninth product, starting with the first, is nearly sold out: positions 0, 9, 18 and
      // so on.
      cp.scarce = j % 9 == 0;
      for (const std::int64_t w : d.region_warehouses[ri]) {
        const std::uint64_t r = draw();
        // Scarce products get 3 to 6 units per warehouse, the others 40 to 199.
        const std::uint64_t q = cp.scarce ? 3 + (r & 3) : 40 + r % 160;
        // The stock row and its opening movement share this text, so the movements add up to the
        // quantity on hand from the start. With the same quantity in both, later totals can be
        // compared.
        const std::string values = tenant + ", " + std::to_string(cp.id) + ", " + std::to_string(w) + ", " + std::to_string(q);
        stock.push_back("INSERT INTO " + T("stock") + " (tenant, product_id, warehouse_id, on_hand, reserved) VALUES (" +
                        values + ", 0)");
        stock.push_back("INSERT INTO " + T("stock_movements") +
                        " (tenant, product_id, warehouse_id, qty, reserved_delta, reason) VALUES (" + values +
                        ", 0, 'opening')");
      }
      // Stores the index the product is about to get in d.products, so this must stay ahead of the
      // push and that vector must not be reordered afterwards.
      d.region_products[ri].push_back(d.products.size());
      d.products.push_back(cp);
    }
    if (auto sent = send_lists(client, stock); !sent) return std::unexpected("adding stock: " + message_of(sent.error()));
    if (d.region_products[ri].empty()) return std::unexpected("adding products: region " + d.regions[ri] + " has no products");
    if (d.region_warehouses[ri].empty()) return std::unexpected("adding warehouses: region " + d.regions[ri] + " has no warehouses");
  }

  // Sized even when the design has no coupons, so that a region's index stays valid and simply
  // finds an empty list.
  d.region_coupons.resize(d.regions.size());
  std::vector<std::string> coupon_statements;
  if (const JsonValue* coupons = design.find("coupons"); coupons && coupons->is_array()) {
    for (std::size_t ri = 0; ri < d.regions.size(); ++ri) {
      const std::size_t n = std::min<std::size_t>(coupons->as_array().size(), 6);
      // Codes are the table's key: two designed codes that clean to the same text would
      // refuse the whole set, so the later one is left out.
      std::set<std::string> taken;
      for (std::size_t i = 0; i < n; ++i) {
        const JsonValue& c = coupons->as_array()[i];
        const JsonValue* code = c.find("code");
        std::string clean;
        // Keeps ASCII letters and digits in upper case, up to 16 of them: "Spring-10" becomes
        // "SPRING10", and with the region added "SPRING10-NORTH". The region suffix keeps codes
        // apart across tenants, since the key spans the whole table.
        for (char ch : code && code->is_string() ? code->as_string() : std::string("SAVE"))
          if (std::isalnum(static_cast<unsigned char>(ch)) && clean.size() < 16)
            clean += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (clean.empty()) clean = "SAVE";
        const std::string full = clean + "-" + upper_ascii(d.regions[ri]);
        if (!taken.insert(full).second) continue;
        const JsonValue* pct = c.find("percent");
        std::int64_t percent = 10;
        // Only whole-number values count; a percent such as 12.5 keeps the default of 10. The
        // clamp to 1 to 60 stays inside the table's check of 1 to 90.
        if (pct && (pct->kind() == JsonValue::Kind::U64 || pct->kind() == JsonValue::Kind::I64))
          percent = std::clamp<std::int64_t>(json_i64(*pct), 1, 60);
        // Each coupon can be used between 10 and 79 times.
        const std::uint64_t max_uses = 10 + draw() % 70;
        coupon_statements.push_back("INSERT INTO " + T("coupons") + " (code, tenant, percent, max_uses) VALUES (" +
                                    sql_literal(full) + ", " + sql_literal(d.regions[ri]) + ", " +
                                    std::to_string(percent) + ", " + std::to_string(max_uses) + ")");
        d.region_coupons[ri].push_back({full, percent});
      }
    }
  }
  // At most six coupons for each of four regions makes 24 statements, so they fit in one
  // transaction without send_lists. With none there is nothing to send.
  if (!coupon_statements.empty())
    if (auto sent = client.transaction(coupon_statements); !sent)
      return std::unexpected("adding coupons: " + message_of(sent.error()));

  // Stream and bucket names carry the prefix with hyphens instead of underscores: "c7_" becomes
  // "c7-", giving names such as "c7-orders".
  const std::string S = [&] {
    std::string s = P;
    std::replace(s.begin(), s.end(), '_', '-');
    return s;
  }();
  // No orders exist at this point, so the summary holds no rows when it is created.
  if (auto v = client.query("CREATE MATERIALIZED VIEW " + T("sales_summary") +
                            " AS SELECT o.tenant, o.status, count(*) AS orders, sum(o.total) AS revenue, avg(o.total) "
                            "AS average FROM " +
                            T("orders") + " o GROUP BY o.tenant, o.status");
      !v)
    return std::unexpected(message_of(v.error()));
  // The LEFT JOIN keeps customers without orders. Counting o.id rather than rows gives them 0, and
  // COALESCE turns their missing sum into 0.
  if (auto v = client.query("CREATE VIEW " + T("customer_value") +
                            " AS SELECT c.id, c.name, c.tenant, count(o.id) AS orders, COALESCE(sum(o.total), 0) AS "
                            "spent FROM " +
                            T("customers") + " c LEFT JOIN " + T("orders") +
                            " o ON o.customer_id = c.id GROUP BY c.id, c.name, c.tenant");
      !v)
    return std::unexpected(message_of(v.error()));
  {
    JsonObject body;
    // The plain prefixed name, without SQL quoting, because it travels as a JSON value and not
    // inside a statement.
    body.set("table", JsonValue(P + "products"));
    body.set("fields", text_array({"name", "description"}));
    body.set("tenantColumn", JsonValue("tenant"));
    if (auto made = client.db_request("POST", "search/indexes", JsonValue(std::move(body))); !made)
      return std::unexpected(message_of(made.error()));
  }
  for (const auto& [name, partitions] : {std::pair{"orders", 3}, std::pair{"notify-email", 2},
                                         std::pair{"notify-sms", 2}, std::pair{"notify-push", 2}}) {
    JsonObject body;
    body.set("name", JsonValue(S + name));
    body.set("partitions", JsonValue(partitions));
    if (auto made = client.db_request("POST", "streams", JsonValue(std::move(body))); !made)
      return std::unexpected(message_of(made.error()));
  }
  {
    JsonObject body;
    // The answer is dropped on purpose by the cast: unlike the index and the streams, a bucket
    // that could not be made does not stop the set-up.
    body.set("name", JsonValue(S + "invoices"));
    (void)client.db_request("POST", "buckets", JsonValue(std::move(body)));
  }

  std::vector<std::string> kept;
  for (std::string& w : words)
    if (w.size() >= 4 && is_alnum_word(w)) kept.push_back(std::move(w));
  // Sorting comes first because unique removes only neighbouring duplicates.
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  // A fixed trio of words stands in when no product text yields a usable one, so the list is never
  // empty.
  d.search_words = kept.empty() ? std::vector<std::string>{"kettle", "lamp", "tent"} : kept;
  d.store_name = text_member(design, "store", 80, "Marketplace");
  d.carriers = text_list(design, "carriers", 40);
  if (d.carriers.empty()) d.carriers = {"Courier"};
  d.customer_names = text_list(design, "customers", 60);
  if (d.customer_names.empty()) d.customer_names = {"Customer"};
  d.cities = text_list(design, "cities", 40);
  if (d.cities.empty()) d.cities = {"City"};
  // Counts rows over all regions, so a name used in three regions counts three times.
  std::size_t warehouse_count = 0;
  for (const auto& w : d.region_warehouses) warehouse_count += w.size();
  // The table and stream counts in this text are written by hand and have to be changed together
  // with schema_statements and the stream list above.
  run.log("info", "halvenrow",
          "store #" + std::to_string(number) + ": " + d.store_name + " \u2014 " + std::to_string(d.regions.size()) +
              " regions, " + std::to_string(d.products.size()) + " products, " + std::to_string(warehouse_count) +
              " warehouses, 18 tables with foreign keys, checks and row-level security, a materialized summary, "
              "search and 4 streams");
  return d;
}

}  // namespace tarvik::server::commerce
