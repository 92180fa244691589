/*
 * Turns an ErrorNote into an HTTP reply: its code picks the status, code and message form the JSON
 * body, and a shortened line of both becomes the reply's error log.
 */
#include "error_note.hpp"

#include "json_out.hpp"
#include "text.hpp"

namespace tarvik::server {

http::status status_of_code(std::string_view code) {
  if (code == "28000") return http::status::unauthorized;
  if (code == "53400") return http::status::too_many_requests;
  if (code == "42501") return http::status::forbidden;
  if (code == "3D000" || code == "404") return http::status::not_found;
  if (code.size() >= 2 && code.starts_with("23")) return http::status::conflict;
  if (code == "42710" || code == "42P07" || code == "42P04" || code == "55006") return http::status::conflict;
  if (code == "XX000" || code == "58030") return http::status::internal_server_error;
  // A code matched nowhere above counts as the request's fault: 08P01, for a body that does not
  // parse, gives 400.
  return http::status::bad_request;
}

Reply error_note_response(ErrorNote note) {
  // Taken from the note's own code, before "404" is replaced for the body: 42704 is not in the
  // table and would give 400.
  http::status status = status_of_code(note.code);
  // A path that no route serves is reported with the SQLSTATE of an undefined object.
  std::string_view code = note.code == "404" ? std::string_view("42704") : note.code;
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
  return r;
}

}  // namespace tarvik::server
