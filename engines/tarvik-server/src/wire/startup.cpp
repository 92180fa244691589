/*
 * Decodes the body of a PostgreSQL start-up packet and looks up the settings a client sent in it.
 * pg_read_startup reads the leading four-byte code and picks the request kind by it; a protocol
 * 3.0 body goes on to pg_read_startup_parameters, which fills the map that the StartupMessage
 * lookups read. Malformed input leaves through TARVIK_TRY as an error, while an unknown code is a
 * normal result.
 */
#include "tarvik-server/wire/startup.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "vellistor/try.hpp"

namespace tarvik::server {

// With user=ann and no database the answer is "ann"; a database sent as an empty string is
// returned empty, without the fallback.
std::string StartupMessage::requested_database() const {
  if (auto it = parameters.find("database"); it != parameters.end()) return it->second;
  if (auto it = parameters.find("user"); it != parameters.end()) return it->second;
  return {};
}

std::string StartupMessage::application_name() const {
  auto it = parameters.find("application_name");
  return it == parameters.end() ? std::string() : it->second;
}

namespace {

// The words of "options" as PostgreSQL splits them.
std::vector<std::string> option_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is emptied before the next word.
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\' && i + 1 < text.size()) ++i;
    word += text[i];
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace

// A parameter sent under its own name beats "options"; within "options" the last assignment wins,
// so "-c a=1 -c a=2" gives 2.
std::optional<std::string> StartupMessage::setting(std::string_view name) const {
  if (auto it = parameters.find(std::string(name)); it != parameters.end()) return it->second;
  auto options = parameters.find("options");
  if (options == parameters.end()) return std::nullopt;
  std::optional<std::string> found;
  const std::vector<std::string> words = option_words(options->second);
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string assignment;
    if (words[i] == "-c" && i + 1 < words.size()) {
      assignment = words[++i];
    } else if (words[i].starts_with("-c")) {
      assignment = words[i].substr(2);
    } else if (words[i].starts_with("--")) {
      // A long option writes the name's underscores as dashes.
      assignment = words[i].substr(2);
      // Only the name is rewritten: "--search-path=a-b" becomes "search_path=a-b".
      const std::size_t eq = assignment.find('=');
      for (std::size_t j = 0; j < assignment.size() && j < eq; ++j)
        if (assignment[j] == '-') assignment[j] = '_';
    } else {
      continue;
    }
    const std::size_t eq = assignment.find('=');
    if (eq != std::string::npos && std::string_view(assignment).substr(0, eq) == name) found = assignment.substr(eq + 1);
  }
  return found;
}

std::string UnsupportedProtocol::message() const {
  return "unsupported protocol " + std::to_string(code >> 16) + "." + std::to_string(code & 0xFFFF);
}

WireResult<StartupMessage> pg_read_startup_parameters(std::string_view rest) {
  StartupMessage m;
  BodyCursor cur{rest};
  while (!cur.at_end() && cur.body[cur.pos] != '\0') {
    auto name = TARVIK_TRY(pg_read_cstring(cur));
    auto value = TARVIK_TRY(pg_read_cstring(cur));
    // A name sent twice keeps its last value.
    m.parameters.insert_or_assign(std::move(name), std::move(value));
  }
  return m;
}

WireResult<StartupRequest> pg_read_startup(std::string_view body) {
  BodyCursor cur{body};
  const std::int32_t code = TARVIK_TRY(pg_read_i32(cur));
  switch (code) {
    case kSslRequestCode: return StartupRequest(SslRequest{});
    case kGssEncRequestCode: return StartupRequest(GssEncRequest{});
    case kCancelRequestCode: {
      CancelRequest c;
      c.process_id = TARVIK_TRY(pg_read_i32(cur));
      c.secret = TARVIK_TRY(pg_read_i32(cur));
      return StartupRequest(c);
    }
    // The parameters start after the four bytes of the code, which the read above has proved
    // present.
    case kProtocol30Code: return StartupRequest(TARVIK_TRY(pg_read_startup_parameters(body.substr(4))));
    default: return StartupRequest(UnsupportedProtocol{code});
  }
}

}  // namespace tarvik::server
