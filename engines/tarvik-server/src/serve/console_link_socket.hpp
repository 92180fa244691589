#pragma once

// How `tarvik setup-link`, `recovery-link`, `replication` and `promote` reach a running server:
// the server holds the data directory's stores, so the command asks it over a Unix socket in
// the directory ("console-link.sock", owner only, and a peer of another user is refused). One
// request per connection: "setup\n", "recover " + e-mail + "\n", "replication\n" or
// "promote\n"; one answer line: "ok " + code + " " + expiry (seconds since 1970) + " " + the
// base the server's own links open (its public URL or the address it listens on) for the
// links, "ok " + one line of JSON for the others, or "error " + message.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "access/console_store.hpp"

namespace tarvik::server {

struct AppState;

// Answers the command's requests for the life of the server; a socket that cannot be made is
// logged and the server goes on without it.
void serve_console_links(boost::asio::io_context& io, std::shared_ptr<AppState> state);

struct LinkRequestError {
  std::string message;
  bool from_server = false;  // false: no server answered
};
// The command's side: the text after "ok " of the running server's answer to one request line.
std::expected<std::string, LinkRequestError> ask_running_server(const std::filesystem::path& data,
                                                                const std::string& line);
struct ServerLink {
  LinkMade made;
  std::optional<std::string> base;  // where the server's own links open; none from a server that does not say
};
// A link code made by the running server of the directory.
std::expected<ServerLink, LinkRequestError> request_console_link(const std::filesystem::path& data,
                                                                LinkPurpose purpose,
                                                                const std::optional<std::string>& email);

}  // namespace tarvik::server
