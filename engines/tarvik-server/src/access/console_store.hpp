#pragma once

// The one console account of a server, kept in the system store: the operator records, the
// one-time setup and recovery link codes and the session tokens that sign-in hands out.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-values/catalog/records.hpp"
#include "tarvik-values/sql_error.hpp"
#include "tarvik-storage/database.hpp"
#include "tarvik-storage/storage_tx.hpp"

namespace tarvik::server {

enum class LinkPurpose { setup, recover };

struct LinkMade {
  std::string code;      // "su_" or "rc_" and 48 hex digits; never stored
  std::uint64_t expires;  // seconds since 1970
};

struct ConsoleStore {
  // Every operator, by creation time.
  static std::expected<std::vector<values::Operator>, values::SqlError> operators(Database& system);
  static std::expected<std::optional<values::Operator>, values::SqlError> operator_by_id(Database& system,
                                                                                    const std::string& id);
  // Replaces any pending code of the purpose; the code itself is shown once.
  static std::expected<LinkMade, values::SqlError> make_link(Database& system, LinkPurpose purpose,
                                                           const std::optional<std::string>& email);
  // Whether `code` is the pending, unexpired code of the purpose; nothing is taken.
  static std::expected<bool, values::SqlError> link_code_pending(Database& system, LinkPurpose purpose,
                                                                 const std::string& code);
  // The operator of an unexpired session token, or none.
  static std::expected<std::optional<values::Operator>, values::SqlError> session_operator(Database& system,
                                                                                      const std::string& token);

  // The one use of a link code: none when it is refused (unknown, replaced, used or expired),
  // else the operator id stored with it. A code taken here is gone, whatever follows.
  static std::expected<std::optional<std::optional<std::string>>, values::SqlError> take_link_code(
      Database& system, LinkPurpose purpose, const std::string& code);
  // Sign-up with a setup code; none when the code is refused. The rules are checked before
  // the code is looked at, so a corrected request can use the same code.
  static std::expected<std::optional<values::Operator>, values::SqlError> setup(Database& system,
                                                                           const std::string& code,
                                                                           const std::string& email,
                                                                           const std::string& name,
                                                                           const std::string& password);
  static std::expected<values::Operator, values::SqlError> create_operator(Database& system,
                                                                      const Principal& principal,
                                                                      const std::string& email,
                                                                      const std::string& name,
                                                                      const std::string& password);
  // A new password with a recovery code; none when the code is refused.
  static std::expected<std::optional<values::Operator>, values::SqlError> recover(Database& system,
                                                                             const std::string& code,
                                                                             const std::string& new_password);
  // Ends every session of the operator, the asking one included.
  static std::expected<values::Operator, values::SqlError> set_password(Database& system,
                                                                   const Principal& principal,
                                                                   const std::string& operator_id,
                                                                   const std::string& new_password);
  static std::expected<bool, values::SqlError> check_password(Database& system, const std::string& operator_id,
                                                           const std::string& password);
  struct SignedIn {
    values::Operator op;
    std::string token;      // "ts_" and 64 hex digits; only its SHA-256 is stored
    std::uint64_t expires;  // seconds since 1970
  };
  // None for a wrong e-mail or password, which cost the same hashing work.
  static std::expected<std::optional<SignedIn>, values::SqlError> sign_in(Database& system,
                                                                       const std::string& email,
                                                                       const std::string& password);
  static std::expected<void, values::SqlError> sign_out(Database& system, const std::string& token);
  // In the caller's transaction: the operator's sessions and every expired one are removed.
  static std::expected<void, values::SqlError> end_sessions(StorageTx& tx, const std::string& operator_id);
};

inline constexpr std::uint64_t console_session_seconds = 43200;

// Where a link opens the console: the public URL without trailing "/"; else the HTTP listener's
// own address ("https" with a certificate), "<this server>" standing for a wildcard host.
std::string console_link_base(const std::optional<std::string>& public_url, const std::string& listen, bool tls);
// The base, "/", "setup" or "recover", "#" and the code.
std::string link_url(const std::string& base, LinkPurpose purpose, const std::string& code);

// An e-mail as accounts are found by it: trimmed of white space and lower-cased, both the
// Unicode way. Lookups do not validate it, so a malformed address simply finds nobody.
std::string normal_email(std::string_view email);
Principal principal_for_operator(const values::Operator& op);
Principal principal_for_link(LinkPurpose purpose);

}  // namespace tarvik::server
