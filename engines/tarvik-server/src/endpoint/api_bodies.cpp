#include "endpoint/api_bodies.hpp"

#include <charconv>
#include <cmath>

#include "http/json_out.hpp"
#include "tarvik-server/wire/frontend.hpp"
#include "tarvik-json/number_text.hpp"
#include "tarvik-json/writer.hpp"

namespace tarvik::server {

using json::Absent;
using json::field;

namespace {

// Reads "params" as any list of JSON values is read, noting each number, whether a parameter
// or inside an object or array one, whose float is not the number its text writes (more
// digits than a float keeps, an integer past 64 bits, one nearer zero than a float holds).
json::JsonResult<void> read_params(json::JsonReader& r, StatementIn& s) {
  s.params.clear();
  s.param_notes.clear();
  TARVIK_TRY(r.begin_array());
  std::vector<std::string_view> inexact;
  // The reader is the whole body's: it looks at numbers only while a parameter is read.
  struct Noting {
    json::JsonReader& r;
    ~Noting() { r.note_inexact_numbers(nullptr); }
  } noting{r};
  for (bool first = true;; first = false) {
    if (!TARVIK_TRY(r.next_element(first))) break;
    r.peek();
    const char* at = r.position();
    json::JsonValue v;
    inexact.clear();
    r.note_inexact_numbers(&inexact);
    TARVIK_TRY(json::JsonCodec<json::JsonValue>::read(r, v));
    r.note_inexact_numbers(nullptr);
    // JSON keeps an integer up to 2^64 - 1, but a parameter past the signed 64-bit range
    // becomes a float, which holds few of those integers.
    if (v.kind() == json::JsonValue::Kind::U64 && v.as_u64() > static_cast<std::uint64_t>(INT64_MAX)) {
      const double d = v.number_as_double();
      if (!(d < 18446744073709551616.0 && static_cast<std::uint64_t>(d) == v.as_u64()))
        inexact.push_back(std::string_view(at, static_cast<std::size_t>(r.position() - at)));
    }
    if (inexact.empty()) {
      s.params.push_back(std::move(v));
      continue;
    }
    const std::string param = "the parameter $" + std::to_string(s.params.size() + 1);
    // An object or array may hold many: the first few are named, the rest counted.
    constexpr std::size_t kNamed = 3;
    for (std::size_t i = 0; i < inexact.size() && i < kNamed; ++i) {
      const std::string_view n = inexact[i];
      if (n.data() == at) {
        // A float parameter, in the float's shortest text.
        char buf[32];
        auto end = std::to_chars(buf, buf + sizeof buf, v.number_as_double()).ptr;
        s.param_notes.push_back(param + " " + std::string(n) + " is read as the 64-bit float " + std::string(buf, end));
      } else {
        s.param_notes.push_back(param + " holds the number " + std::string(n) + ", read as the 64-bit float " +
                                json::float_text(n));
      }
    }
    if (inexact.size() > kNamed)
      s.param_notes.push_back(param + " holds " + std::to_string(inexact.size() - kNamed) +
                              " more numbers that their 64-bit floats do not keep as written");
    s.params.push_back(std::move(v));
  }
  return {};
}

}  // namespace

const json::JsonRecord<StatementIn>& StatementIn::json_record() {
  static const json::JsonRecord<StatementIn> r(
      "struct StatementIn", {
                                field("sql", &StatementIn::sql),
                                json::custom_field<StatementIn>(
                                    "params", read_params,
                                    [](json::JsonWriter& w, const StatementIn& s) {
                                      json::JsonCodec<std::vector<json::JsonValue>>::write(w, s.params);
                                    })
                                    .when_absent(Absent::fill_default),
                                field("as", &StatementIn::as).when_absent(Absent::fill_default),
                            });
  return r;
}

const json::JsonRecord<TransactionIn>& TransactionIn::json_record() {
  static const json::JsonRecord<TransactionIn> r("struct In", {field("statements", &TransactionIn::statements)});
  return r;
}

const json::JsonRecord<TokenIn>& TokenIn::json_record() {
  static const json::JsonRecord<TokenIn> r("struct In", {
                                                            field("role", &TokenIn::role),
                                                            field("tenant", &TokenIn::tenant),
                                                            field("userId", &TokenIn::user_id),
                                                            field("ttlSeconds", &TokenIn::ttl_seconds),
                                                        });
  return r;
}

const json::JsonRecord<NewKeyIn>& NewKeyIn::json_record() {
  static const json::JsonRecord<NewKeyIn> r(
      "struct NewKey", {
                           field("name", &NewKeyIn::name),
                           field("role", &NewKeyIn::role).when_absent(Absent::fill_default),
                           field("tenant", &NewKeyIn::tenant),
                           field("userId", &NewKeyIn::user_id),
                           field("admin", &NewKeyIn::admin).when_absent(Absent::fill_default),
                       });
  return r;
}

const json::JsonRecord<DatabaseIn>& DatabaseIn::json_record() {
  static const json::JsonRecord<DatabaseIn> r("struct In", {field("name", &DatabaseIn::name)});
  return r;
}

std::expected<std::vector<values::Value>, ErrorNote> params_to_values(const std::vector<json::JsonValue>& params) {
  std::vector<values::Value> out;
  out.reserve(params.size());
  for (const auto& p : params) {
    // A text holds what the PostgreSQL front can hold, and is refused the way it refuses one:
    // a zero byte would be stored, and cut short by every client that reads the value there.
    if (p.kind() == json::JsonValue::Kind::String)
      if (auto refusal = pg_utf8_refusal(p.as_string()))
        return std::unexpected(ErrorNote{std::move(*refusal), kCharacterNotInRepertoire});
    out.push_back(values::Value::from_json(p));
  }
  return out;
}

std::string query_result_json(const StatementResult& result) {
  json::JsonWriter w;
  w.begin_object();
  w.key("columns");
  w.begin_array();
  for (const auto& c : result.columns) {
    w.begin_object();
    w.key("name");
    w.string(c.name);
    w.key("type");
    w.string(c.type);
    w.end_object();
  }
  w.end_array();
  w.key("command");
  w.string(result.command);
  w.key("rowCount");
  w.u64(result.row_count);
  w.key("rows");
  w.begin_array();
  for (const auto& row : result.rows) {
    w.begin_array();
    for (const auto& v : row) w.value(v.to_json());
    w.end_array();
  }
  w.end_array();
  w.end_object();
  return std::move(w).take();
}

void collect_warnings(const StatementResult& result, std::vector<std::string>& into) {
  for (const auto& w : result.warnings) into.push_back("01000 " + w);
  // JSON has no number for NaN or the infinities: such a float goes out as null, and is named
  // once per column so that it is not taken for a NULL.
  for (std::size_t c = 0; c < result.columns.size(); ++c) {
    for (const auto& row : result.rows) {
      if (c >= row.size() || row[c].kind() != values::Value::Kind::Float || std::isfinite(row[c].as_float())) continue;
      const double f = row[c].as_float();
      const char* spelled = std::isnan(f) ? "NaN" : f > 0 ? "Infinity" : "-Infinity";
      into.push_back(std::string("01000 the column \"") + result.columns[c].name + "\" holds the float " + spelled +
                     ", which JSON cannot write: it is sent as null");
      break;
    }
  }
}

void collect_param_notes(const StatementIn& statement, std::vector<std::string>& into) {
  for (const auto& n : statement.param_notes) into.push_back("01000 " + n);
}

void add_warnings(std::string& answer, const std::vector<std::string>& warnings) {
  if (warnings.empty() || answer.empty() || answer.back() != '}') return;
  std::string joined;
  for (const auto& w : warnings) {
    if (!joined.empty()) joined += "; ";
    joined += w;
  }
  answer.pop_back();
  answer += ",\"warning\":" + json_string(joined) + "}";
}

void add_unconfirmed_warning(std::string& answer, const std::optional<std::string>& unconfirmed) {
  if (unconfirmed) add_warnings(answer, {"01000 " + *unconfirmed});
}

}  // namespace tarvik::server
