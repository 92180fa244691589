#pragma once

// The one console account of a server, kept in the system store: the operator records, the
// one-time setup and recovery link codes and the session tokens that sign-in hands out.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tarvik-core/catalog/records.hpp"
#include "tarvik-core/sql_error.hpp"
#include "tarvik-core/storage/database.hpp"

namespace tarvik::server {

enum class LinkPurpose { setup, recover };

struct LinkMade {
  std::string code;      // "su_" or "rc_" and 48 hex digits; never stored
  std::uint64_t expires;  // seconds since 1970
};

struct ConsoleStore {
  // Every operator, by creation time.
  static std::expected<std::vector<core::Operator>, core::SqlError> operators(core::Database& system);
  static std::expected<std::optional<core::Operator>, core::SqlError> operator_by_id(core::Database& system,
                                                                                    const std::string& id);
  // Replaces any pending code of the purpose; the code itself is shown once.
  static std::expected<LinkMade, core::SqlError> make_link(core::Database& system, LinkPurpose purpose,
                                                           const std::optional<std::string>& email);
  // The operator of an unexpired session token, or none.
  static std::expected<std::optional<core::Operator>, core::SqlError> session_operator(core::Database& system,
                                                                                      const std::string& token);
};

// The base (the public URL without trailing "/", or "https://<this server>"), "/", "setup" or
// "recover", "#" and the code.
std::string link_url(const std::optional<std::string>& public_url, LinkPurpose purpose, const std::string& code);

core::Principal principal_for_operator(const core::Operator& op);
core::Principal principal_for_link(LinkPurpose purpose);

}  // namespace tarvik::server
