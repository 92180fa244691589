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
  // Work that the server's own stop ended: the request was sound, and once the server is back
  // the same request can succeed, so clients and proxies are told to ask again, not to give up.
  if (code == sqlstate::admin_shutdown) return http::status::service_unavailable;
  return http::status::bad_request;
}

std::string error_log_note(std::string_view code, std::string_view message) {
  std::string log(code);
  log += ' ';
  // The reader of a request body quotes the value it could not take ("invalid type: integer
  // `123...`, expected a string"), and bodies carry passwords, key secrets and source URLs: the
  // caller is told the value, the log keeps only where the body went wrong.
  constexpr std::string_view body_fault = "invalid request body: ";
  if (code == sqlstate::protocol_violation && message.starts_with(body_fault)) {
    log += body_fault.substr(0, body_fault.size() - 2);
    if (auto at = message.rfind(" at line "); at != std::string_view::npos && at >= body_fault.size())
      log += message.substr(at);
    return log;
  }
  log += utf8_prefix(message, 200);
  return log;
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
  r.error_log = error_log_note(code, note.message);
  if (status == http::status::unauthorized) r.msg.set(http::field::www_authenticate, "Bearer");
  // Not ready yet (a member catching up with its cluster) or stopping: worth asking again shortly.
  if (status == http::status::service_unavailable) r.msg.set(http::field::retry_after, "1");
  return r;
}

}  // namespace tarvik::server
