/*
 * Keeps the shared state's reference to itself and converts numeric socket addresses to and from
 * text. The self-reference must be set before login_elsewhere_for is called, or the function it
 * returns is empty.
 */
#include "runtime/app_state.hpp"

#include <charconv>

namespace tarvik::server {

bool AppState::set_self(const std::shared_ptr<AppState>& self) {
  std::lock_guard lock(self_mu_);
  if (self_) return false;
  // Stored as a weak reference, since an owning one would keep the state alive forever.
  self_ = self;
  return true;
}

std::optional<std::weak_ptr<AppState>> AppState::self() const {
  std::lock_guard lock(self_mu_);
  return self_;
}

std::function<std::optional<std::string>(const std::string&)> AppState::login_elsewhere_for(std::string_view front) const {
  auto self_ref = self();
  if (!cluster || !self_ref) return {};
  // Holding the state weakly, a listener does not prolong its life; `login_elsewhere` is looked up
  // at each call, and none set gives nullopt.
  return [weak = *self_ref, front = std::string(front)](const std::string& credential) -> std::optional<std::string> {
    auto app = weak.lock();
    if (!app || !app->login_elsewhere) return std::nullopt;
    return app->login_elsewhere(front, credential);
  };
}

std::string socket_address_text(const boost::asio::ip::tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  std::string_view host, port;
  if (text.starts_with("[")) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:8080" `close` is 4, so the host is the 3 characters "::1" and the port starts at
    // index 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  }
  // At most five digits, so the value cannot overflow `unsigned`: "99999" parses and is then
  // refused by the range check.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  std::from_chars(port.data(), port.data() + port.size(), value);
  if (value > 65535) return std::nullopt;
  boost::system::error_code ec;
  boost::asio::ip::address address;
  if (text.starts_with("[")) {
    // A scope such as "fe80::1%eth0" is refused here, because make_address_v6 would accept it.
    if (host.find('%') != std::string_view::npos) return std::nullopt;
    address = boost::asio::ip::make_address_v6(std::string(host), ec);
  } else {
    // Dotted quads only, four decimal parts without leading zeros.
    int parts = 0;
    std::size_t start = 0;
    for (;;) {
      auto dot = host.find('.', start);
      std::string_view part = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
      if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
      for (char c : part)
        if (c < '0' || c > '9') return std::nullopt;
      ++parts;
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    if (parts != 4) return std::nullopt;
    address = boost::asio::ip::make_address_v4(std::string(host), ec);
  }
  if (ec) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(value));
}

}  // namespace tarvik::server
