#pragma once

// The data directory: its files kept private, and the SQL engine opened over it, which serve
// and the commands that work on a stopped server share.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "tarvik-storage/engine.hpp"
#include "tarvik-server/serve_config.hpp"

namespace tarvik::server {

// Every file and folder this process makes is its owner's alone: data files, journals, the
// cluster's store, identity and key files hold what no other local user may read.
void keep_new_files_private();
// Puts /dev/null in place of a standard input, output or error that the caller closed: the
// first files this process opens would take those numbers, and the log and the messages
// written there would land in a store's pages.
void hold_standard_descriptors();
// Takes the data directory away from other users (0700), whatever it was made with.
void make_data_dir_private(const std::filesystem::path& data);

// The engine over --data with the master key of --key-file; the error is a `die` text.
// `rotating_to`: the new key of rotate-key (Engine::open).
std::expected<std::unique_ptr<Engine>, std::string> open_data_dir(const ServeConfig& config,
                                                                  const std::optional<Key32>& rotating_to = std::nullopt);

// The engine's error as the command line shows it: its message and, in parentheses, its code.
std::string engine_error_text(const values::SqlError& e);

}  // namespace tarvik::server
