/*
 * Numbers the runs through a counter file and clears away what other runs left behind. Leftovers
 * are recognised purely by the shape of their names: a prefix such as "c3_" for tables and cache
 * keys, "c3-" for streams and buckets. The clean-up goes through search indexes, views, tables,
 * streams, buckets and cache keys in that order. It ignores the outcome of its deletions, and a
 * listing that fails skips just its own step, so one failure does not stop the rest.
 */
#include "loadtest/run_numbering.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <ranges>
#include <set>
#include <sstream>
#include <system_error>

#include <unistd.h>

#include "loadtest/load_client.hpp"
#include "loadtest/load_run.hpp"
#include "loadtest/load_text.hpp"
#include "tarvik-text/text_util.hpp"

namespace tarvik::server {

namespace {

using json::JsonObject;
using json::JsonValue;
using load_text::percent_encode;
using load_text::sql_ident;

// The counter as a person may have left it after editing the file: any Unicode white space
// (a no-break space, an ideographic space) around the number is not part of it.
std::optional<std::uint64_t> parse_counter(std::string_view text) {
  // "+41" with a newline after it reads as 41. Empty text, a minus sign, inner spaces or a number
  // beyond 64 bits give nothing.
  std::string_view digits = trim_white(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace

// The new number is on disk before it is returned, so a run that dies later does not give its
// number to the next one. A failure to record it is an error, not a run without a number.
std::expected<std::uint64_t, std::string> next_run_number(const std::filesystem::path& dir) {
  std::error_code ec;
  // The error is not looked at here: if the directory could not be made, writing the temporary
  // file below fails and reports it.
  std::filesystem::create_directories(dir, ec);
  // Counter files half written by an earlier crash.
  const std::string tmp_prefix = std::string(run_counter_file) + ".tmp";
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.path().filename().string().starts_with(tmp_prefix)) std::filesystem::remove(entry.path(), ec);
  const std::filesystem::path path = dir / run_counter_file;
  std::optional<std::uint64_t> last;
  if (std::ifstream in(path, std::ios::binary); in) {
    std::ostringstream text;
    text << in.rdbuf();
    last = parse_counter(text.str());
  }
  // Adding one to the largest value would wrap to 0 and start the numbers over.
  if (last == std::numeric_limits<std::uint64_t>::max()) return std::unexpected("the run counter is exhausted");
  // A missing or unreadable counter starts at 1.
  const std::uint64_t next = last ? *last + 1 : 1;
  // The process id and a stack address keep writers in different processes or threads from sharing
  // a temporary file. It lies in the same directory because a rename is atomic only within one
  // file system.
  const std::filesystem::path tmp =
      dir / (tmp_prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(&next)));
  {
    // The inner block closes the file before the rename. The flush comes before the check so that
    // a full disk shows up here, while the old counter is still untouched.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << next;
    out.flush();
    if (!out) {
      std::filesystem::remove(tmp, ec);
      return std::unexpected("could not record run number " + std::to_string(next) + " in " + path.string());
    }
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return std::unexpected("could not record run number " + std::to_string(next) + ": " + ec.message());
  }
  return next;
}

// "c3_orders" gives "c3_", underscore included. "c_orders" has no digits and "c3a_x" has a letter
// among them, so neither counts as a run's name.
std::optional<std::string> split_run_prefix(std::string_view name) {
  if (name.size() < 3 || (name[0] != 'c' && name[0] != 's')) return std::nullopt;
  const auto bar = name.find('_');
  if (bar == std::string_view::npos || bar < 2) return std::nullopt;
  for (std::size_t i = 1; i < bar; ++i)
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
  return std::string(name.substr(0, bar + 1));
}

// `keep` must be the whole prefix with its underscore, such as "c4_". It is compared for equality,
// so "c4" would match nothing and the current run's own data would go too. Everything else of that
// shape in the database is removed, not just the last run's, which also picks up what an earlier
// clean-up could not delete.
void drop_previous_run(LoadRun& run, LoadClient& client, std::string_view keep) {
  std::string keep_dashed(keep);
  std::replace(keep_dashed.begin(), keep_dashed.end(), '_', '-');
  // A stream or bucket name carries the dashed prefix: "c3-orders".
  auto dashed_prefix_of = [&](std::string_view name) -> std::optional<std::string> {
    std::string n(name);
    const auto dash = n.find('-');
    if (dash == std::string::npos) return std::nullopt;
    n[dash] = '_';
    // The first dash becomes an underscore so that split_run_prefix can judge the name:
    // "c3-orders" is read as "c3_orders", gives "c3_" and comes back as "c3-".
    auto p = split_run_prefix(n);
    if (!p) return std::nullopt;
    std::replace(p->begin(), p->end(), '_', '-');
    return p;
  };

  // Both are collected before anything is dropped: the tables by full name, and each prefix once
  // for the views, whose names are built from it.
  std::vector<std::string> tables;
  std::set<std::string> prefixes;
  if (auto schema = client.db_request("GET", "schema", std::nullopt); schema) {
    if (const JsonValue* t = schema->find("tables"); t && t->is_array())
      for (const JsonValue& e : t->as_array())
        if (const JsonValue* n = e.find("name"); n && n->is_string())
          if (auto p = split_run_prefix(n->as_string()); p && *p != keep) {
            tables.push_back(n->as_string());
            prefixes.insert(*p);
          }
  }
  // Search indexes first: an index follows its table's changes.
  if (auto listed = client.db_request("GET", "search/indexes", std::nullopt); listed) {
    if (const JsonValue* idx = listed->find("indexes"); idx && idx->is_array())
      for (const JsonValue& e : idx->as_array()) {
        const JsonValue* t = e.find("table");
        if (!t || !t->is_string()) continue;
        if (auto p = split_run_prefix(t->as_string()); p && *p != keep)
          (void)client.db_request("DELETE", "search/indexes/" + percent_encode(t->as_string()), std::nullopt);
      }
  }
  // The views go before the tables. In the passes below, if b references a and c references b,
  // listed as a, b, c, the first pass drops c, the second b and the third a; IF EXISTS makes the
  // repeats harmless for tables already gone.
  for (const std::string& p : prefixes) {
    (void)client.query("DROP MATERIALIZED VIEW IF EXISTS " + sql_ident(p + "sales_summary"));
    (void)client.query("DROP VIEW IF EXISTS " + sql_ident(p + "customer_value"));
  }
  // Tables that others reference go only after those: four passes settle every chain here.
  for (int pass = 0; pass < 4; ++pass)
    for (const std::string& t : tables) (void)client.query("DROP TABLE IF EXISTS " + sql_ident(t));

  if (auto listed = client.db_request("GET", "streams", std::nullopt); listed) {
    if (const JsonValue* s = listed->find("streams"); s && s->is_array())
      for (const JsonValue& e : s->as_array()) {
        const JsonValue* n = e.find("name");
        if (!n || !n->is_string()) continue;
        // Compared with the dashed form, since "c4-" would never equal "c4_" and the current run's
        // streams would be deleted.
        if (auto p = dashed_prefix_of(n->as_string()); p && *p != keep_dashed)
          (void)client.db_request("DELETE", "streams/" + percent_encode(n->as_string()), std::nullopt);
      }
  }
  if (auto listed = client.db_request("GET", "buckets", std::nullopt); listed) {
    if (const JsonValue* b = listed->find("buckets"); b && b->is_array())
      for (const JsonValue& e : b->as_array()) {
        const JsonValue* n = e.find("name");
        if (!n || !n->is_string()) continue;
        const std::string bucket = n->as_string();
        auto p = dashed_prefix_of(bucket);
        if (!p || *p == keep_dashed) continue;
        // A bucket goes only once empty; bounded, a page of objects at a time.
        for (int page = 0; page < 200; ++page) {
          // The first page is asked for each time, because deleting its objects moves the next
          // ones up. At 1000 a page, 200 rounds clear up to 200,000 objects; the bound also ends
          // the loop when deletions keep failing and the same page returns.
          auto objects = client.db_request("GET", "objects/" + percent_encode(bucket) + "?limit=1000", std::nullopt);
          if (!objects) break;
          const JsonValue* list = objects->find("objects");
          if (!list || !list->is_array() || list->as_array().empty()) break;
          for (const JsonValue& o : list->as_array())
            if (const JsonValue* k = o.find("key"); k && k->is_string()) {
              // The key is encoded segment by segment so that its slashes stay path separators:
              // "a/b" becomes two segments, not one with an encoded slash.
              std::string path = "objects/" + percent_encode(bucket);
              for (std::string_view seg : std::views::split(std::string_view(k->as_string()), '/') |
                                              std::views::transform([](auto r) { return std::string_view(r); }))
                path += "/" + percent_encode(seg);
              (void)client.db_request("DELETE", path, std::nullopt);
            }
        }
        (void)client.db_request("DELETE", "buckets/" + percent_encode(bucket), std::nullopt);
      }
  }
  // Cache keys of earlier runs, by their prefix, in one step on the cache's side.
  JsonValue::Array args;
  // The "0" says that no key names follow, which makes `keep` ARGV[1] in the script. The script's
  // pattern accepts the same prefixes as split_run_prefix, so "c12_cart" is tested as "c12_" and
  // keys of another shape are left alone.
  for (std::string_view w : {std::string_view("EVAL"),
                             std::string_view("local n = 0 for _, k in ipairs(redis.call('keys', '*')) do "
                                              "local p = string.match(k, '^[cs]%d+_') "
                                              "if p and p ~= ARGV[1] then redis.call('del', k) n = n + 1 end end "
                                              "return n"),
                             std::string_view("0"), keep})
    args.emplace_back(w);
  JsonObject body;
  body.set("args", JsonValue(std::move(args)));
  (void)client.db_request("POST", "cache/command", JsonValue(std::move(body)));

  if (!tables.empty())
    run.log("info", "halvenrow", "removed the previous run's " + std::to_string(tables.size()) + " tables");
}

}  // namespace tarvik::server
