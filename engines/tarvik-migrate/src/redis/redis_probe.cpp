/*
 * Asks a Redis or Valkey server what it is and holds, then turns the answers into an inspection
 * report. Probing runs over a first connection for the product, the cluster layout and the
 * notification setting, and over a fresh connection to each target for keys, memory and modules.
 * The target list must be settled before that loop, because a cluster replaces the URL given with
 * its primaries. A transport failure ends the probe, while a refused CONFIG is kept as a result
 * that the report explains. The report itself sends nothing to the source: it works from the
 * finished probe and the cache's limits.
 */
#include "redis/redis_probe.hpp"

#include <algorithm>

#include "sql/runner_support.hpp"

namespace tarvik::inline migrate {
namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// A part that is not a plain number, or does not fit in 32 bits, counts as 0, so an empty or odd
// version compares as old instead of failing.
std::uint32_t version_part(std::string_view v) {
  auto n = parse_u64(v, 0xFFFFFFFFu);
  return n ? static_cast<std::uint32_t>(*n) : 0;
}

}  // namespace

// Splits the reply into lines and each line at its first colon, so "db0:keys=5,expires=1" gives
// the name "db0" and the value "keys=5,expires=1". Section titles and blank lines have no colon
// and are skipped. A name that comes twice keeps its last value.
std::expected<InfoSection, std::string> info_section(RedisConn& conn, const std::string& section) {
  auto r = conn.query({"INFO", section});
  if (!r) return std::unexpected(r.error());
  if (r->is_error()) return std::unexpected("INFO " + section + ": " + r->text);
  if (!r->is_bulk()) return std::unexpected("INFO " + section + " answered " + describe_reply(*r));
  InfoSection out;
  const std::string text = lossy_utf8(r->text);
  std::size_t start = 0;
  // A text ending in a newline brings start to exactly text.size(); that last pass sees an empty
  // line, finds no newline and leaves the loop.
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (const auto colon = line.find(':'); colon != std::string_view::npos)
      out.insert_or_assign(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// Compares with 7.minor and ignores the patch number. For minor 4, "7.2.4" gives major 7 and min 2
// and fails, while "8.0.1" passes on its major alone. A version without a dot has minor 0.
bool version_at_least(std::string_view version, std::uint32_t minor) {
  const auto dot = version.find('.');
  const std::uint32_t major = version_part(version.substr(0, dot));
  std::uint32_t min = 0;
  if (dot != std::string_view::npos) {
    std::string_view rest = version.substr(dot + 1);
    min = version_part(rest.substr(0, rest.find('.')));
  }
  return major > 7 || (major == 7 && min >= minor);
}

// K is required because it turns on the keyspace channels; E alone, or an empty setting, does not
// do. "KEA" passes through A, "Kg$lshzxet" passes letter by letter, and "Kg$" fails at the missing
// "l".
bool notifications_cover(std::string_view v) {
  if (v.find('K') == std::string_view::npos) return false;
  if (v.find('A') != std::string_view::npos) return true;
  for (const char c : std::string_view("g$lshzxet"))
    if (v.find(c) == std::string_view::npos) return false;
  return true;
}

namespace {

// Adds the keys of each database that INFO keyspace names on this server to `totals`.
std::expected<void, std::string> add_key_counts(RedisConn& conn, std::map<std::uint32_t, std::int64_t>& totals) {
  // The section is read whole before the first addition, so a failure here leaves totals as it
  // was.
  auto keyspace = info_section(conn, "keyspace");
  if (!keyspace) return std::unexpected(keyspace.error());
  for (const auto& [name, value] : *keyspace) {
    if (!name.starts_with("db")) continue;
    // The bound keeps the later cast to 32 bits from cutting the number. A name such as "dbx" is
    // passed over, not reported.
    auto n = parse_u64(std::string_view(name).substr(2), 0xFFFFFFFFu);
    if (!n) continue;
    std::string_view rest = value;
    // Walks the comma-separated fields until "keys=" is found: "keys=12,expires=3" adds 12 and
    // stops. Adding instead of assigning lets several primaries contribute to the same database.
    while (true) {
      const auto comma = rest.find(',');
      const std::string_view part = rest.substr(0, comma);
      if (part.starts_with("keys=")) {
        if (auto count = parse_i64(part.substr(5))) totals[static_cast<std::uint32_t>(*n)] += *count;
        break;
      }
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  return {};
}

}  // namespace

std::expected<RedisProbe, std::string> probe_redis_source(std::string_view url_text) {
  RedisProbe probe;
  auto url = parse_redis_url(url_text);
  if (!url) return std::unexpected(url.error());
  probe.url = *url;
  auto first = RedisConn::connect(*url);
  if (!first) return std::unexpected(first.error());

  auto server = info_section(*first, "server");
  if (!server) return std::unexpected(server.error());
  auto field = [](const InfoSection& s, std::string_view n) -> const std::string* {
    auto it = s.find(n);
    return it == s.end() ? nullptr : &it->second;
  };
  // These pointers look into the server section, which has to stay alive and unchanged while they
  // are used.
  const std::string* valkey = field(*server, "valkey_version");
  const std::string* redis = field(*server, "redis_version");
  const std::string* server_name = field(*server, "server_name");
  const std::string* mode = field(*server, "redis_mode");
  // Valkey also reports a redis_version for compatibility, so its own version field has to be
  // looked at first.
  probe.version = valkey ? *valkey : redis ? *redis : "";
  probe.name = (valkey || (server_name && *server_name == "valkey")) ? "Valkey" : "Redis";
  probe.absolute_expiry = version_at_least(probe.version, 0);
  probe.field_expiries = version_at_least(probe.version, 4);

  // Outside cluster mode the URL itself is the single target and slots stays empty.
  probe.targets = {*url};
  if (mode && *mode == "cluster") {
    probe.targets.clear();
    auto slots = first->query({"CLUSTER", "SLOTS"});
    if (!slots) return std::unexpected(slots.error());
    if (!slots->is_array()) return std::unexpected("CLUSTER SLOTS answered " + describe_reply(*slots));
    // An entry is the first slot, the last slot, the primary and then its replicas; the replicas
    // are not read. Entries of another shape are skipped.
    for (const auto& e : slots->elements) {
      if (!e.is_array() || e.elements.size() < 3) continue;
      const auto& a = e.elements[0];
      const auto& b = e.elements[1];
      const auto& primary = e.elements[2];
      if (a.kind != RedisReply::Kind::Int || b.kind != RedisReply::Kind::Int || !primary.is_array()) continue;
      if (primary.elements.size() < 2 || primary.elements[1].kind != RedisReply::Kind::Int) continue;
      const RedisReply& h = primary.elements[0];
      // A node may give no host, or "?", when it does not know its own; the host that already
      // answered is used then.
      const std::string host = h.is_bulk() && !h.text.empty() && h.text != "?" ? h.text : url->host;
      const RedisUrl target = url->with_host(host, static_cast<std::uint16_t>(primary.elements[1].integer));
      auto it = std::ranges::find(probe.targets, target);
      // The index is taken before push_back, which may invalidate the iterator. For a new primary
      // it equals the old size, which is where push_back puts it; a primary owning several slot
      // ranges is listed once and its ranges share one index.
      const auto index = static_cast<std::size_t>(it - probe.targets.begin());
      if (it == probe.targets.end()) probe.targets.push_back(target);
      probe.slots.push_back({static_cast<std::uint16_t>(a.integer), static_cast<std::uint16_t>(b.integer), index});
    }
    if (probe.targets.empty()) return std::unexpected("the cluster reports no primaries");
  }

  std::map<std::uint32_t, std::int64_t> totals;
  // Targets made by with_host keep the credentials, TLS settings and database of the URL given, so
  // every primary is reached with the same login. Keys and memory are summed over them.
  for (const auto& target : probe.targets) {
    auto conn = RedisConn::connect(target);
    if (!conn) return std::unexpected(conn.error());
    if (auto counted = add_key_counts(*conn, totals); !counted) return std::unexpected(counted.error());
    auto memory = info_section(*conn, "memory");
    if (!memory) return std::unexpected(memory.error());
    if (auto it = memory->find("used_memory_dataset"); it != memory->end())
      if (auto v = parse_i64(it->second)) probe.memory += *v;
    // An error reply is not an array, so a server that refuses MODULE LIST adds no names and the
    // probe goes on. A failed connection still ends it.
    auto modules = conn->query({"MODULE", "LIST"});
    if (!modules) return std::unexpected(modules.error());
    if (modules->is_array())
      for (const auto& m : modules->elements)
        if (m.kind == RedisReply::Kind::Array && m.elements.size() >= 2 && m.elements[1].is_bulk()) {
          std::string name = lossy_utf8(m.elements[1].text);
          // Primaries of a cluster commonly load the same modules; the search keeps one entry per
          // name.
          if (std::ranges::find(probe.modules, name) == probe.modules.end()) probe.modules.push_back(std::move(name));
        }
  }
  // A database named in the URL is the only one reported, even when it is empty. Otherwise the map
  // gives the databases in ascending order, and a source without keys still yields database 0 so
  // that the list is not empty.
  if (url->db) {
    probe.dbs.push_back({*url->db, totals.contains(*url->db) ? totals[*url->db] : 0});
  } else {
    for (const auto& [n, count] : totals) probe.dbs.push_back({n, count});
    if (probe.dbs.empty()) probe.dbs.push_back({0, 0});
  }

  auto notify = first->query({"CONFIG", "GET", "notify-keyspace-events"});
  if (!notify) return std::unexpected(notify.error());
  // A refusal is stored in notify and the probe still succeeds, since the source can be copied
  // without following changes. An accepted answer is the setting's name followed by its value.
  if (notify->is_error())
    probe.notify = std::unexpected(notify->text);
  else if (notify->is_array() && notify->elements.size() == 2 && notify->elements[1].is_bulk())
    probe.notify = lossy_utf8(notify->elements[1].text);
  else
    probe.notify = std::unexpected(
        "CONFIG GET answered " +
        describe_reply(notify->is_array() && notify->elements.size() == 2 ? notify->elements[1] : *notify));
  return probe;
}

// Builds the report from the probe. Databases appear as tables named "db0", "db1" and so on, with
// their key counts as row estimates. A null local leaves out the comparison with the cache's
// memory limit.
SourceSchema redis_inspection(const RedisProbe& probe, cache::CacheStore* local) {
  SourceSchema s;
  s.kind = "redis";
  s.version = probe.name + " " + probe.version;
  // A cluster with one primary has a single target, so the slots are checked too to tell it from a
  // standalone server.
  if (probe.targets.size() > 1 || !probe.slots.empty())
    s.version += ", cluster of " + std::to_string(probe.targets.size()) + " primaries";
  for (const auto& [n, count] : probe.dbs) {
    SourceTable t;
    t.name = "db" + std::to_string(n);
    t.estimatedRows = count;
    s.tables.push_back(std::move(t));
  }
  if (!probe.modules.empty()) {
    std::string names;
    for (const auto& m : probe.modules) names += (names.empty() ? "" : ", ") + m;
    s.issues.push_back({Level::Warning, "modules",
                        fill("keys of module types ({}) are not copied; each one is listed when met", {names})});
  }
  if (!probe.absolute_expiry)
    s.issues.push_back({Level::Info, "expiries",
                        fill("{} {} has no PEXPIRETIME: expiries are read as the time left, exact to a few milliseconds",
                             {probe.name, probe.version})});
  // These commands empty or swap whole databases without a keyspace event for any key.
  if (probe.notify)
    s.issues.push_back({Level::Info, "following",
                        "FLUSHDB, FLUSHALL and SWAPDB send no keyspace notification: while changes are followed, what "
                        "they change reaches Tarvik only at the cutover, which compares every key"});
  // The local cache numbers its databases in one byte: a larger number would land in another
  // database's keys, so such a database is refused rather than copied.
  for (const auto& [n, count] : probe.dbs)
    if (n >= kLocalDatabases)
      s.issues.push_back({Level::Error, "db" + std::to_string(n),
                          fill("database {} cannot be copied: the cache's databases are numbered 0 to 255",
                               {std::to_string(n)})});
  if (local) {
    const auto limit = local->stats().max_bytes;
    // The check for a positive size comes first so that the cast to unsigned does not see a
    // negative number. The message divides by 1048576: 2147483648 bytes are shown as 2048 MB.
    if (probe.memory > 0 && limit < static_cast<std::uint64_t>(probe.memory))
      s.issues.push_back({Level::Error, "memory",
                          fill("the source holds about {} MB of data; this database's cache is limited to {} MB: raise "
                               "the cache's memory limit first",
                               {std::to_string(probe.memory / 1048576), std::to_string(limit / 1048576)})});
  }
  // There are three outcomes: the setting could not be read, so changes cannot be followed; it
  // already covers what is needed; or it is readable but too narrow, and the note tells that it
  // will be changed for the migration. The error text may be read in the first case alone, the
  // value in the other two.
  if (!probe.notify) {
    s.changeCapture = false;
    s.changeCaptureNote = fill(
        "CONFIG is not allowed here ({}): changes cannot be followed. Set notify-keyspace-events to KEA in the "
        "service's settings, or copy with the application stopped",
        {probe.notify.error()});
  } else if (notifications_cover(*probe.notify)) {
    s.changeCapture = true;
    s.changeCaptureNote = "keyspace notifications are on";
  } else {
    s.changeCapture = true;
    s.changeCaptureNote = fill("keyspace notifications ({}) are turned on with K and A for the migration and set back after",
                               {*probe.notify});
  }
  return s;
}

// Counts again over new connections, using the targets found by the probe. Unlike the probe's dbs,
// the result is not narrowed to the URL's database, and a database that INFO does not list is
// absent instead of 0. One unreachable primary fails the whole count, so a partial sum is not
// returned.
std::expected<std::map<std::uint32_t, std::int64_t>, std::string> source_key_counts(const RedisProbe& probe) {
  std::map<std::uint32_t, std::int64_t> totals;
  for (const auto& target : probe.targets) {
    auto conn = RedisConn::connect(target);
    if (!conn) return std::unexpected(conn.error());
    if (auto counted = add_key_counts(*conn, totals); !counted) return std::unexpected(counted.error());
  }
  return totals;
}

}  // namespace tarvik::migrate
