#pragma once

// The subcommands that work on a data directory: init, backup, restore, rotate-key and the
// console's links.

#include <filesystem>
#include <optional>
#include <string>

#include "access/console_store.hpp"
#include "tarvik-server/serve_config.hpp"

namespace tarvik::server {

int init_command(const ServeConfig& config);
// backup, restore and rotate-key: for a stopped server.
int backup_command(const ServeConfig& config);
int restore_command(const ServeConfig& config);
int rotate_key_command(const ServeConfig& config);
// setup-link and recovery-link, and the end of init.
int console_link_command(const ServeConfig& config, LinkPurpose purpose);

// Writes "Create your account.url" while the console has no account and gives its link;
// removes it otherwise. The console opens at `base` (see console_link_base).
std::optional<std::string> write_setup_shortcut(Database& system, const std::string& base,
                                                const std::filesystem::path& data, bool no_account);

}  // namespace tarvik::server
