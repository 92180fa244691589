#pragma once

// Database store files and their keys. Every store (each database's and the system store)
// holds in "meta": "initialized" (creation time), "token_secret" (64 hex characters) and, when
// encrypted, "data_key" (its random 32-byte data key sealed under the master key) and
// "encryption" = "aes-256-gcm". The data key never changes; rotating the master key re-seals
// it. In an encrypted store the token secret is sealed with the data key like every other
// secret the store keeps.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "tarvik-storage/value_cipher.hpp"
#include "tarvik-values/sql_error.hpp"
#include "tarvik-storage/database.hpp"
#include "tarvik-storage/storage_tx.hpp"

namespace tarvik::inline storage {

// `statements` runs the database's statements (Database::make).
std::expected<std::shared_ptr<Database>, SqlError> init_database_file(
    const std::string& path, const std::optional<Key32>& master_key, std::shared_ptr<StatementEngine> statements);
// `rotating_to`, while a key rotation runs: a file whose data key that key already seals opens
// too, so a rotation that stopped half way can be run again to its end.
std::expected<std::shared_ptr<Database>, SqlError> open_database_file(
    const std::string& path, const std::optional<Key32>& master_key, std::shared_ptr<StatementEngine> statements,
    const std::optional<Key32>& rotating_to = std::nullopt);

// True for what an init_database_file that was stopped (killed, say) leaves behind: an empty
// file, or a store whose first commit, the one that initializes it, never happened. Such a
// file holds nothing. A file that another process holds open is never taken for one.
bool unfinished_data_file(const std::string& path);

std::expected<Key32, SqlError> unseal_data_key(const std::string& sealed, const Key32& master_key);
// Re-seals the data key under `new_key`; the open database keeps its cipher. A data key that
// `new_key` seals already is left as it is.
std::expected<void, SqlError> rewrap_data_key(Database& db, const Key32& new_key,
                                              const Key32& current_key);

// A direct storage transaction holding the store's writer slot (waits without deadline).
std::expected<StorageTx, SqlError> begin_store_write(vellistor::Store& store,
                                                     std::shared_ptr<const ValueCipher> cipher);

std::expected<std::string, SqlError> read_token_secret(Database& db);

// 2n lower-case hex characters of n random bytes.
std::string random_hex(std::size_t n);

}  // namespace tarvik::storage
