#include "endpoint/api_bodies.hpp"

#include "http/json_out.hpp"
#include "tarvik-json/writer.hpp"

namespace tarvik::server {

using json::Absent;
using json::field;

const json::JsonRecord<StatementIn>& StatementIn::json_record() {
  static const json::JsonRecord<StatementIn> r(
      "struct StatementIn", {
                                field("sql", &StatementIn::sql),
                                field("params", &StatementIn::params).when_absent(Absent::fill_default),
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

std::vector<values::Value> params_to_values(const std::vector<json::JsonValue>& params) {
  std::vector<values::Value> out;
  out.reserve(params.size());
  for (const auto& p : params) out.push_back(values::Value::from_json(p));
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

}  // namespace tarvik::server
