#include "http/error_note.hpp"

#include "http/json_out.hpp"
#include "runtime/text.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::server {

http::status status_of_code(std::string_view code) {
  if (code == sqlstate::invalid_authorization_specification) return http::status::unauthorized;
  if (code == sqlstate::configuration_limit_exceeded) return http::status::too_many_requests;
  if (code == sqlstate::insufficient_privilege) return http::status::forbidden;
  if (code == sqlstate::invalid_catalog_name || code == "404") return http::status::not_found;
  if (code.size() >= 2 && code.starts_with("23")) return http::status::conflict;
  if (code == sqlstate::duplicate_object || code == sqlstate::duplicate_table || code == sqlstate::duplicate_database || code == sqlstate::object_in_use) return http::status::conflict;
  if (code == sqlstate::internal_error || code == sqlstate::io_error) return http::status::internal_server_error;
  if (code == "57P03") return http::status::service_unavailable;  // cannot_connect_now: not ready yet
  return http::status::bad_request;
}

Reply error_note_response(ErrorNote note) {
  http::status status = status_of_code(note.code);
  // A path that no route serves is reported with the SQLSTATE of an undefined object.
  std::string_view code = note.code == "404" ? std::string_view(sqlstate::undefined_object) : note.code;
  std::string body = "{\"error\":{\"code\":";
  json_append_string(body, code);
  body += ",\"message\":";
  json_append_string(body, note.message);
  body += "}}";
  Reply r = json_reply(status, std::move(body));
  std::string log(code);
  log += ' ';
  log += utf8_prefix(note.message, 200);
  r.error_log = std::move(log);
  if (status == http::status::unauthorized) r.msg.set(http::field::www_authenticate, "Bearer");
  // Not ready yet (a member catching up with its cluster): worth asking again shortly.
  if (status == http::status::service_unavailable) r.msg.set(http::field::retry_after, "1");
  return r;
}

}  // namespace tarvik::server
