/*
 * Runs the migrate command line: arguments become options, the database URL becomes a client, and
 * one function per form talks to the server's migration endpoints. The forms share a single
 * blocking HTTP call and, for start, cutover and cancel, a polling loop that prints the job's log
 * until the awaited phase. Errors travel up as text in `std::expected` and are not printed here,
 * while normal output goes to stdout. The server holds the job's state, so each form can run in a
 * separate process, linked by the migration id.
 */
#include "migrate/migrate_command.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <curl/curl.h>

#include "tarvik-json/reader.hpp"
#include "tarvik-base/hex_digit.hpp"
#include "tarvik-text/bytes.hpp"

namespace tarvik::server {
namespace {

using json::JsonValue;

// Adjacent literals join into one text, so each output line needs its own "\n". The last has none,
// and the help path adds it when printing.
constexpr std::string_view usage_text =
    "Usage:\n"
    "  tarvik migrate --from <source URL> --to <database URL> [--copy-only] [--prefix <p>] [--tables <a,b>] [--yes]\n"
    "  tarvik migrate status   --to <database URL> [--id <id>]\n"
    "  tarvik migrate cutover  --to <database URL> --id <id> [--no-fence] [--force]\n"
    "  tarvik migrate rollback --to <database URL> --id <id>\n"
    "  tarvik migrate cancel   --to <database URL> --id <id>\n"
    "\n"
    "The database URL is the one Tarvik shows for the database: tarvik://<db>:<secret>@host/<db>\n"
    "(tarvik+http:// for a server without TLS). TARVIK_URL may hold it instead of --to.\n"
    "Sources: postgres://, mysql://, sqlite://<file>, redis://, rediss://, kafka://host:port, "
    "s3://KEY:SECRET@host/bucket";

// 10 MiB. The message for CURLE_WRITE_ERROR spells out the same number and has to change with it.
constexpr std::size_t reply_limit = 10485760;
// One hour for a whole transfer. It is a `long` because `curl_easy_setopt` is variadic and reads
// this option as one.
constexpr long request_seconds = 3600;
constexpr auto poll_pause = std::chrono::milliseconds(500);

// Decodes %XX pairs: in "a%40b" the digits 4 and 0 give 4 * 16 + 0 = 64, which is "@", so the
// result is "a@b". A "%" without two hex digits after it stays as it is, and "+" is not turned
// into a space. Bytes are gathered first and treated as UTF-8 only at the end, because one
// character may span several escapes.
std::string percent_decode(std::string_view s) {
  std::string bytes;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_digit(s[i + 1]);
      const int lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        // The loop's own increment steps over the third character.
        i += 2;
        continue;
      }
    }
    bytes.push_back(s[i]);
  }
  return lossy_utf8(bytes);
}

// What each request needs: `base_url` already ends in the database's path, so callers add only
// "/migrations...". `database` serves just the confirmation question.
struct MigrateClient {
  std::string base_url;
  std::string database;
  std::string secret;
};

// libcurl calls this once per piece of the reply, so the limit applies to the running total. A
// piece that would cross it is refused whole. `user` must be the string set as CURLOPT_WRITEDATA.
size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  const std::size_t bytes = size * n;
  if (out->size() + bytes > reply_limit) return 0;  // ends the transfer with a write error
  out->append(data, bytes);
  return bytes;
}

// One request under the base URL: the reply's JSON on a 2xx status, else the error text.
std::expected<JsonValue, std::string> migrate_http(const MigrateClient& client, const char* method,
                                                   const std::string& path, const std::optional<JsonValue>& body) {
  // The static makes libcurl's global setup run once per process, before the first handle. A
  // failure is remembered too, and later calls return the same error.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!ready) return std::unexpected(std::string("the HTTP client could not start"));
  const std::string url = client.base_url + path;
  // The secret has been percent-decoded, so a "%0A" in the URL is a real line break by now and
  // would split the authorization header in two.
  for (char c : client.secret)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return std::unexpected(std::string("the database URL's secret holds a control character"));
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string("the HTTP client could not start"));
  const std::string auth = "authorization: Bearer " + client.secret;
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  headers = curl_slist_append(headers, "content-type: application/json");
  // libcurl does not copy the header list, so this owner must live until the transfer is done. The
  // same holds for `payload`, `reply` and `error` below, whose addresses are given to the handle.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(headers, curl_slist_free_all);
  const std::string payload = body ? body->dump() : std::string();
  std::string reply;
  char error[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, request_seconds);
  // Keeps libcurl from using signals for its timeouts, which matters once a process has several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  // Other methods always carry a body, an empty one when the caller gave none. A GET must skip
  // this, as setting POSTFIELDS switches the handle to a POST with a body. The explicit size means
  // the payload is not measured by its terminating zero.
  if (std::strcmp(method, "GET") != 0) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_URL_MALFORMAT) return std::unexpected(std::string(curl_easy_strerror(rc)));
  if (rc == CURLE_WRITE_ERROR) return std::unexpected(url + ": the reply is longer than 10485760 bytes");
  // The buffer holds the more detailed message but may stay empty, hence the generic text as a
  // fallback.
  if (rc != CURLE_OK) return std::unexpected(url + ": " + (error[0] ? std::string(error) : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Parsed whatever the status, since a refusal's text is also read from the JSON. A reply that is
  // not JSON therefore ends in the parse error.
  auto parsed = json::parse_json_value(reply);
  if (!parsed) return std::unexpected(url + ": " + parsed.error().to_string());
  if (status >= 200 && status <= 299) return std::move(*parsed);
  return std::unexpected(reply_error_text(*parsed));
}

// Fetches one job. A reply without "migration" gives a null value, not an error, and `wait_for`
// takes that as a reason to poll again.
std::expected<JsonValue, std::string> migrate_api_path(const MigrateClient& client, const std::string& id) {
  auto reply = migrate_http(client, "GET", "/migrations/" + id, std::nullopt);
  if (!reply) return std::unexpected(reply.error());
  const JsonValue* job = reply->find("migration");
  return job ? *job : JsonValue();
}

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed each time so that progress shows at once even when stdout is a pipe or a file.
  std::fflush(stdout);
}

// A missing or non-text phase becomes an empty string, which matches none of the phases compared
// here.
std::string phase_of(const JsonValue& job) {
  const JsonValue* p = job.find("phase");
  return p && p->is_string() ? p->as_string() : std::string();
}

// Phases that end any wait. "cutOver" is among them although a rollback can still follow it.
bool final_phase(const std::string& phase) {
  return phase == "cutOver" || phase == "rolledBack" || phase == "cancelled" || phase == "failed";
}

// The phase a caller waits for. `cancelled` needs no test of its own in `wait_for`, because it is
// a final phase and those end every wait.
enum class WaitFor { copied, cut_over, cancelled };

// Polls the job every 500 ms, printing the log lines it has not printed yet, until the wait's
// end or any final phase. The cut-over wait also ends on a refusal logged after `since`.
std::expected<JsonValue, std::string> wait_for(const MigrateClient& client, const std::string& id, WaitFor what,
                                               const std::vector<std::string>& since = {}) {
  // Two followers because they start at different points: `printed` begins empty and shows the
  // job's log from the start, while `after_request` begins at `since`, so an older refusal does
  // not end a new cutover.
  LogFollower printed;
  LogFollower after_request(since);
  for (;;) {
    auto job = migrate_api_path(client, id);
    if (!job) return std::unexpected(job.error());
    if (!job->is_null()) {
      const std::vector<std::string> log = job_log(*job);
      // Printed before the phase is examined, so the last lines still appear when this round
      // returns.
      for (const std::string& line : printed.next(log)) print("  " + line + "\n");
      const std::string phase = phase_of(*job);
      // Must come before the `final_phase` test, which also accepts "failed" and would hand the
      // job back as a success.
      if (phase == "failed") {
        const JsonValue* error = job->find("error");
        return std::unexpected(error && error->is_string() ? error->as_string() : std::string("the migration failed"));
      }
      if (final_phase(phase)) return std::move(*job);
      // A job that follows changes has its initial copy behind it, so "following" ends this wait
      // as well as "copied".
      if (what == WaitFor::copied && (phase == "copied" || phase == "following")) return std::move(*job);
      if (what == WaitFor::cut_over)
        for (const std::string& line : after_request.next(log))
          if (line.find("cutover refused") != std::string::npos) return std::move(*job);
    }
    std::this_thread::sleep_for(poll_pause);
  }
}

std::string id_of(const JsonValue& job) {
  const JsonValue* id = job.find("id");
  return id && id->is_string() ? id->as_string() : std::string();
}

// Used by cutover, rollback and cancel. The status form does without it, since there a missing id
// means listing all jobs.
std::expected<std::string, std::string> require_migration_id(const std::optional<std::string>& id) {
  if (!id) return std::unexpected(std::string("--id <migration id> is required"));
  return *id;
}

// Inspects the source, asks for confirmation, starts the job and waits for its copy. Nothing is
// started on the server until the report has no blocking error and the user has agreed, or passed
// --yes. It ends by printing the command for the next step and does not cut over itself.
std::expected<void, std::string> start_form(const MigrateClient& client, const MigrateOptions& o) {
  if (!o.from) return std::unexpected("--from <source URL> is required\n\n" + std::string(usage_text));
  json::JsonObject inspect;
  inspect.set("source", *o.from);
  auto inspected = migrate_http(client, "POST", "/migrations/inspect", JsonValue(inspect));
  if (!inspected) return std::unexpected(inspected.error());
  const JsonValue* found = inspected->find("report");
  const JsonValue report = found ? *found : JsonValue();
  print(inspection_text(report));
  // Checked after the report is printed, so the user can see the errors this refusal refers to.
  if (has_error_issue(report, o.tables)) return std::unexpected(std::string("the source has errors to fix first"));
  if (!o.yes) {
    // The question goes to stderr, which keeps it visible when stdout is redirected.
    std::fprintf(stderr, "Move this into database %s? [y/N] ", client.database.c_str());
    std::fflush(stderr);
    std::string line;
    // Cleared so that a value left by an earlier call is not reported as the cause of a failed
    // read. EIO stands in when the read sets none.
    errno = 0;
    if (!std::getline(std::cin, line)) {
      // A read error is told apart from plain end of input, which counts as a "no".
      if (std::cin.bad()) return std::unexpected(std::string(std::strerror(errno ? errno : EIO)));
      return std::unexpected(std::string("not started"));
    }
    const auto first = line.find_first_not_of(" \t\r\n\v\f");
    const auto last = line.find_last_not_of(" \t\r\n\v\f");
    // Trims both ends, so "y\r" from a terminal with CRLF lines still matches: first and last are
    // both 0, giving a length of 1. An empty line means no, and so does "yes", because only the
    // single letter is accepted.
    const std::string answer = first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
    if (answer != "y" && answer != "Y") return std::unexpected(std::string("not started"));
  }
  json::JsonObject start;
  start.set("source", *o.from);
  start.set("follow", o.follow);
  start.set("prefix", o.prefix);
  JsonValue::Array tables;
  // With no --tables option the array is sent empty.
  for (const std::string& t : o.tables) tables.emplace_back(t);
  start.set("tables", std::move(tables));
  auto started = migrate_http(client, "POST", "/migrations", JsonValue(start));
  if (!started) return std::unexpected(started.error());
  const JsonValue* job = started->find("migration");
  const std::string id = job ? id_of(*job) : std::string();
  print("Migration " + id + " started.\n");
  // Can also return a job that someone else cut over, rolled back or cancelled meanwhile, which is
  // why the phase is examined again below.
  auto done = wait_for(client, id, WaitFor::copied);
  if (!done) return std::unexpected(done.error());
  print(verification_text(*done));
  const JsonValue* kind = done->find("kind");
  const std::string k = kind && kind->is_string() ? kind->as_string() : std::string();
  // Changes only the suggested command; the fence itself is decided when the cutover is run.
  const std::string hint = (k == "s3" || k == "kafka" || k == "kafka+ssl" || k == "sqlite") ? " --no-fence" : "";
  const std::string phase = phase_of(*done);
  if (phase == "following") {
    print("Copied; changes keep arriving. When the application is ready to switch:\n  tarvik migrate cutover --to "
          "<database URL> --id " + id + hint + "\n");
  } else if (phase == "copied") {
    print("Copied. To finish:\n  tarvik migrate cutover --to <database URL> --id " + id + hint + "\n");
  } else if (phase == "cutOver") {
    print("Cut over already (from elsewhere). To go back: tarvik migrate rollback --to <database URL> --id " + id +
          "\n");
  } else {
    // Only "rolledBack" and "cancelled" get here: `wait_for` returns "failed" as an error, and the
    // branches above take the rest.
    return std::unexpected("the migration is " + phase + " (from elsewhere) before its copy ended");
  }
  return {};
}

// Asks once and does not poll. Without an id it prints one entry per job, and nothing when the
// list is absent or empty.
std::expected<void, std::string> status_form(const MigrateClient& client, const MigrateOptions& o) {
  if (!o.id) {
    auto reply = migrate_http(client, "GET", "/migrations", std::nullopt);
    if (!reply) return std::unexpected(reply.error());
    if (const JsonValue* jobs = reply->find("migrations"); jobs && jobs->is_array())
      for (const JsonValue& job : jobs->as_array()) print(list_line(job));
    return {};
  }
  auto job = migrate_api_path(client, *o.id);
  if (!job) return std::unexpected(job.error());
  print(status_text(*job));
  return {};
}

// The order matters: the job's log is read before the request is sent and then given to `wait_for`
// as the part to ignore. Read afterwards, it could already hold the new refusal, and the wait
// would miss it.
std::expected<void, std::string> cutover_form(const MigrateClient& client, const MigrateOptions& o) {
  auto id = require_migration_id(o.id);
  if (!id) return std::unexpected(id.error());
  // A refusal counts only when it was logged after this request.
  auto before = migrate_api_path(client, *id);
  if (!before) return std::unexpected(before.error());
  json::JsonObject body;
  body.set("fence", o.fence);
  body.set("force", o.force);
  if (auto sent = migrate_http(client, "POST", "/migrations/" + *id + "/cutover", JsonValue(body)); !sent)
    return std::unexpected(sent.error());
  auto job = wait_for(client, *id, WaitFor::cut_over, job_log(*before));
  if (!job) return std::unexpected(job.error());
  print(verification_text(*job));
  // `wait_for` also returns normally on a refusal or another final phase, so the phase decides
  // success. The verification is printed first because this message points to it.
  if (phase_of(*job) != "cutOver") return std::unexpected(std::string("the cutover was refused (see above)"));
  const JsonValue* verification = job->find("verification");
  const JsonValue* ok = verification ? verification->find("ok") : nullptr;
  // Only an explicit `false` selects the message about differences. A missing or non-boolean "ok"
  // gets the plain one.
  if (ok && ok->is_bool() && !ok->as_bool())
    print("Cut over with the differences above, as --force asked. To go back: tarvik migrate rollback --to "
          "<database URL> --id " + *id + "\n");
  else
    print("Cut over. Point the application at Tarvik. To go back: tarvik migrate rollback --to <database URL> --id " +
          *id + "\n");
  return {};
}

// Does not poll: the reply to the request itself carries the number of changes written back, shown
// as "null" when it is absent.
std::expected<void, std::string> rollback_form(const MigrateClient& client, const MigrateOptions& o) {
  auto id = require_migration_id(o.id);
  if (!id) return std::unexpected(id.error());
  auto reply = migrate_http(client, "POST", "/migrations/" + *id + "/rollback", std::nullopt);
  if (!reply) return std::unexpected(reply.error());
  const JsonValue* written = reply->find("written");
  print("Rolled back: " + (written ? written->dump() : std::string("null")) + " changes written to the source.\n");
  return {};
}

// Accepting the request is not the end, so the job is followed to a final phase. Another one can
// win, such as "cutOver", and is then reported as an error.
std::expected<void, std::string> cancel_form(const MigrateClient& client, const MigrateOptions& o) {
  auto id = require_migration_id(o.id);
  if (!id) return std::unexpected(id.error());
  if (auto sent = migrate_http(client, "POST", "/migrations/" + *id + "/cancel", std::nullopt); !sent)
    return std::unexpected(sent.error());
  auto job = wait_for(client, *id, WaitFor::cancelled);
  if (!job) return std::unexpected(job.error());
  if (const std::string phase = phase_of(*job); phase != "cancelled")
    return std::unexpected("the migration is " + phase + ", not cancelled");
  print("Cancelled.\n");
  return {};
}

}  // namespace

std::string_view migrate_usage() { return usage_text; }

// The first argument may name a form; otherwise `i` stays 0 and it is read as an option of the
// default form. Help is recognised only in first place. Options are not matched against the form
// here, and each form checks for the ones it requires.
std::expected<MigrateOptions, std::string> parse_migrate_args(std::span<const std::string_view> args) {
  MigrateOptions o;
  if (args.empty() || args[0] == "-h" || args[0] == "help" || args[0] == "--help") {
    o.help = true;
    return o;
  }
  std::size_t i = 0;
  // The comma joins two assignments into the one statement the `if` governs, so `i` moves past the
  // form's name only on a match.
  if (args[0] == "status") o.form = MigrateForm::status, i = 1;
  else if (args[0] == "cutover") o.form = MigrateForm::cutover, i = 1;
  else if (args[0] == "rollback") o.form = MigrateForm::rollback, i = 1;
  else if (args[0] == "cancel") o.form = MigrateForm::cancel, i = 1;
  for (; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "-y" || a == "--yes") {
      o.yes = true;
    } else if (a == "--no-fence") {
      o.fence = false;
    } else if (a == "--force") {
      o.force = true;
    } else if (a == "--copy-only") {
      o.follow = false;
    } else if (a == "--to" || a == "--id" || a == "--from" || a == "--prefix" || a == "--tables") {
      // The following argument is taken as the value even if it begins with a dash. A repeated
      // option replaces the earlier value.
      if (i + 1 >= args.size()) return std::unexpected(std::string(a) + " needs a value");
      std::string value(args[++i]);
      if (a == "--to") o.to = value;
      else if (a == "--id") o.id = value;
      else if (a == "--from") o.from = value;
      else if (a == "--prefix") o.prefix = value;
      else {
        // A second --tables starts a new list instead of adding to the first.
        o.tables.clear();
        std::size_t start = 0;
        // "a,,b" yields "a", an empty piece that is dropped, and "b". After a trailing comma
        // `start` equals the size, where `substr` is still valid and gives an empty piece.
        while (start <= value.size()) {
          const auto comma = value.find(',', start);
          const std::string piece = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
          if (!piece.empty()) o.tables.push_back(piece);
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      }
    } else {
      return std::unexpected("unknown option " + std::string(a) + "\n\n" + std::string(usage_text));
    }
  }
  return o;
}

// Splits the URL by hand. With the user part "shop:a%40b" and the rest "host/main?x=1", the
// database is "main", the secret "a@b", and the base URL is https on "host" with the path
// "/v1/db/main". The tarvik+http scheme gives http instead.
std::expected<DatabaseUrl, std::string> parse_database_url(std::string_view url) {
  const auto sep = url.find("://");
  const std::string_view scheme = sep == std::string_view::npos ? std::string_view() : url.substr(0, sep);
  if (sep == std::string_view::npos || (scheme != "tarvik" && scheme != "tarvik+http"))
    return std::unexpected(std::string("the database URL starts with tarvik:// (or tarvik+http://)"));
  const std::string_view rest = url.substr(sep + 3);
  // The last "@" ends the user part and the first ":" divides it, so a secret may contain either
  // character unescaped.
  const auto at = rest.rfind('@');
  const std::string_view user = at == std::string_view::npos ? std::string_view() : rest.substr(0, at);
  const auto colon = user.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos)
    return std::unexpected(std::string("the database URL carries <db>:<secret>@"));
  const std::string_view host_part = rest.substr(at + 1);
  const auto slash = host_part.find('/');
  // Without a slash the count is `npos`, and `substr` takes the whole text. The cut at "?" below
  // relies on the same rule.
  const std::string_view host = host_part.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : host_part.substr(slash + 1);
  path = path.substr(0, path.find('?'));
  DatabaseUrl out;
  // Without a path the user name doubles as the database name. Only the secret is percent-decoded;
  // the name goes into the base URL as written.
  out.database = std::string(path.empty() ? user.substr(0, colon) : path);
  out.secret = percent_decode(user.substr(colon + 1));
  out.base_url = std::string(scheme == "tarvik" ? "https" : "http") + "://" + std::string(host) + "/v1/db/" + out.database;
  return out;
}

std::expected<void, std::string> migrate_command(std::span<const std::string_view> args) {
  auto options = parse_migrate_args(args);
  if (!options) return std::unexpected(options.error());
  // Answered before a database URL is demanded, so help works without one.
  if (options->help) {
    print(std::string(usage_text) + "\n");
    return {};
  }
  std::optional<std::string> to = options->to;
  // The variable is read only when --to is absent, and it is ignored when `lossy_utf8` would alter
  // it, that is, when it is not valid UTF-8.
  if (!to)
    if (const char* env = std::getenv("TARVIK_URL"); env && lossy_utf8(env) == env) to = std::string(env);
  if (!to) return std::unexpected("--to <database URL> is required (or TARVIK_URL)\n\n" + std::string(usage_text));
  auto url = parse_database_url(*to);
  if (!url) return std::unexpected(url.error());
  const MigrateClient client{url->base_url, url->database, url->secret};
  switch (options->form) {
    case MigrateForm::start: return start_form(client, *options);
    case MigrateForm::status: return status_form(client, *options);
    case MigrateForm::cutover: return cutover_form(client, *options);
    case MigrateForm::rollback: return rollback_form(client, *options);
    case MigrateForm::cancel: return cancel_form(client, *options);
  }
  return {};
}

}  // namespace tarvik::server
