#pragma once

// The subcommands that work on a data directory, and the opening of the SQL engine over it
// that serve shares with them.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "console/console_store.hpp"
#include "tarvik-storage/engine.hpp"
#include "tarvik-server/serve_config.hpp"

namespace tarvik::server {

// Every file and folder this process makes is its owner's alone: data files, journals, the
// cluster's store, identity and key files hold what no other local user may read.
void keep_new_files_private();
// Takes the data directory away from other users (0700), whatever it was made with.
void make_data_dir_private(const std::filesystem::path& data);

// The engine over --data with the master key of --key-file; the error is a `die` text.
std::expected<std::unique_ptr<Engine>, std::string> open_data_dir(const ServeConfig& config);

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

// The engine's error as the command line shows it: its message and, in parentheses, its code.
std::string engine_error_text(const values::SqlError& e);

}  // namespace tarvik::server
