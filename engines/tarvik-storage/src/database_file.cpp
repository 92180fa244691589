/*
 * Creates, opens and re-keys single-file stores, which may be encrypted in two layers. A random
 * data key seals secrets inside the file, and the master key seals only that data key, kept among
 * the meta records. Creation writes its meta records in one commit, so a file without the
 * "initialized" record was never finished, and opening refuses it. The same label must be given
 * when a value is sealed and when it is opened again.
 */
#include "tarvik-storage/database_file.hpp"

#include <filesystem>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tarvik-values/datetime.hpp"
#include "tarvik-storage/internal_fault.hpp"
#include "tarvik-text/bytes.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::inline storage {

namespace {

// Additional data of the sealed data key: one fixed label for every store and server.
const std::string kDataKeyLabel = "tarvik-data-key";
const std::string kTokenSecret = "token_secret";

// Links are not followed, so a dangling symlink still counts as existing. A path that cannot be
// examined counts as absent.
bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found &&
         !ec;
}

}  // namespace

// The count is in bytes, and each byte becomes two hex digits: random_hex(32) gives 64 characters.
std::string random_hex(std::size_t n) {
  std::string bytes(n, '\0');
  random_bytes(bytes.data(), n);
  return lower_hex(bytes);
}

std::expected<StorageTx, SqlError> begin_store_write(vellistor::Store& store,
                                                     std::shared_ptr<const ValueCipher> cipher) {
  auto w = store.begin_write();
  if (!w) return std::unexpected(sql_error_from_store(w.error()));
  return StorageTx::direct(std::move(*w), std::move(cipher));
}

std::expected<std::shared_ptr<Database>, SqlError> init_database_file(
    const std::string& path, const std::optional<Key32>& master_key, std::shared_ptr<StatementEngine> statements) {
  return contain_faults([&]() -> std::expected<std::shared_ptr<Database>, SqlError> {
    if (exists(path)) return std::unexpected(SqlError{sqlstate::duplicate_object, path + " already exists"});
    auto store = TARVIK_TRY(from_store(vellistor::Store::create_path(path)));
    auto db = Database::make(std::move(store), nullptr, std::move(statements));
    std::shared_ptr<const ValueCipher> data_cipher;
    auto initialize = [&]() -> std::expected<void, SqlError> {
      // One transaction carries the sealed data key, the "initialized" mark and the token secret,
      // so a crash before the commit leaves none of them behind.
      StorageTx tx = TARVIK_TRY(begin_store_write(db->store(), nullptr));
      if (master_key) {
        Key32 data_key = random_key();
        data_cipher = ValueCipher::make(data_key);
        ValueCipher master(*master_key);
        std::string plain(reinterpret_cast<const char*>(data_key.data()), data_key.size());
        TARVIK_TRY(tx.put_meta("data_key", master.seal(plain, kDataKeyLabel)));
        TARVIK_TRY(tx.put_meta("encryption", "aes-256-gcm"));
      }
      TARVIK_TRY(tx.put_meta("initialized", format_timestamp(now_micros())));
      std::string secret = random_hex(32);
      // Sealed by hand because this transaction was begun without a cipher; read_token_secret
      // opens it by hand to match.
      if (data_cipher) secret = data_cipher->seal(secret, kTokenSecret);
      TARVIK_TRY(tx.put_meta(kTokenSecret, secret));
      return std::move(tx).commit();
    };
    if (auto done = initialize(); !done) {
      // The file is this call's own and holds no meta records: left behind (by a full disk,
      // say), every later open would refuse it as uninitialized and every create of its name
      // would find it in the way, so it goes with the failure.
      db.reset();
      // A failed removal is ignored: the caller gets the error that stopped the initialization.
      std::error_code ec;
      std::filesystem::remove(path, ec);
      return std::unexpected(std::move(done).error());
    }
    // Installed only after the commit, so the handle never carries a data key that its file does
    // not hold.
    if (data_cipher) db->set_cipher(data_cipher);
    return db;
  });
}

// Engine::init deletes the file when this returns true, so every doubtful case answers false: a
// file that cannot be opened, a symlink, a failed read. True needs either an unlocked regular file
// of zero bytes or a store that opens but lacks the "initialized" record.
bool unfinished_data_file(const std::string& path) {
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st {};
    // The creator locks the file as soon as it has made it.
    const bool empty = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                       st.st_size == 0;
    ::close(fd);
    // The descriptor is closed by now, and its lock with it, before the store is opened below.
    if (empty) return true;
  }
  return contain_faults([&]() -> std::expected<bool, SqlError> {
           auto opened = vellistor::Store::open_path(path);
           if (!opened) return false;
           StorageTx snap = StorageTx::snapshot(opened->begin_read(), nullptr);
           return !TARVIK_TRY(snap.get_meta("initialized")).has_value();
         })
      .value_or(false);
}

std::expected<Key32, SqlError> unseal_data_key(const std::string& sealed, const Key32& master_key) {
  ValueCipher master(master_key);
  std::string plain = TARVIK_TRY(master.open(sealed, kDataKeyLabel));
  // Checked before the copy, which writes as many bytes into the key as the text holds.
  if (plain.size() != 32) return std::unexpected(SqlError{sqlstate::io_error, "the stored data key is malformed"});
  Key32 k;
  std::copy(plain.begin(), plain.end(), reinterpret_cast<char*>(k.data()));
  return k;
}

std::expected<std::shared_ptr<Database>, SqlError> open_database_file(
    const std::string& path, const std::optional<Key32>& master_key, std::shared_ptr<StatementEngine> statements,
    const std::optional<Key32>& rotating_to) {
  return contain_faults([&]() -> std::expected<std::shared_ptr<Database>, SqlError> {
    if (!exists(path))
      return std::unexpected(SqlError{sqlstate::io_error, "no Tarvik data at " + path + "; run `tarvik init` first"});
    auto opened = vellistor::Store::open_path(path);
    if (!opened) {
      // A directory holds several such files: the refusal says which one it is about.
      SqlError e = sql_error_from_store(opened.error());
      e.message = path + ": " + e.message;
      return std::unexpected(std::move(e));
    }
    auto store = std::move(*opened);
    std::optional<std::string> initialized, data_key;
    {
      // Read without a cipher, since the data key needed to build one is itself among these
      // records.
      StorageTx snap = StorageTx::snapshot(store.begin_read(), nullptr);
      initialized = TARVIK_TRY(snap.get_meta("initialized"));
      data_key = TARVIK_TRY(snap.get_meta("data_key"));
    }
    if (!initialized)
      return std::unexpected(SqlError{sqlstate::io_error, path + " is not an initialized Tarvik data file"});
    // The presence of this record alone decides whether the file is encrypted; the "encryption"
    // record is not consulted.
    if (!data_key) {
      if (master_key)
        return std::unexpected(SqlError{sqlstate::invalid_parameter_value, path + " is not encrypted; do not pass a key file"});
      return Database::make(store, nullptr, std::move(statements));
    }
    if (!master_key)
      return std::unexpected(SqlError{sqlstate::invalid_parameter_value, path + " is encrypted; pass its master key file"});
    auto key = unseal_data_key(*data_key, *master_key);
    // A rotation goes file by file, so one that stopped midway leaves two master keys in use. If
    // it re-sealed the system store but not a database, the first opens with rotating_to and the
    // second with master_key.
    if (!key && rotating_to) key = unseal_data_key(*data_key, *rotating_to);
    if (!key) return std::unexpected(SqlError{sqlstate::invalid_authorization_specification, "the master key does not match " + path});
    return Database::make(store, ValueCipher::make(*key), std::move(statements));
  });
}

// Only the seal around the data key changes. The data key stays the same, so whatever it sealed
// remains readable and the open handle keeps its cipher.
std::expected<void, SqlError> rewrap_data_key(Database& db, const Key32& new_key,
                                              const Key32& current_key) {
  return contain_faults([&]() -> std::expected<void, SqlError> {
    // The old seal is read and replaced within one write transaction, so the new seal is made from
    // the record it replaces.
    StorageTx tx = TARVIK_TRY(begin_store_write(db.store(), db.cipher()));
    auto sealed = TARVIK_TRY(tx.get_meta("data_key"));
    if (!sealed) return std::unexpected(SqlError{sqlstate::invalid_parameter_value, "this data file is not encrypted"});
    auto key = unseal_data_key(*sealed, current_key);
    if (!key && unseal_data_key(*sealed, new_key)) {
      // Re-sealed by an earlier run of a rotation that stopped on a later file.
      std::move(tx).abort();
      return {};
    }
    if (!key) return std::unexpected(SqlError{sqlstate::invalid_authorization_specification, "the current master key does not match"});
    ValueCipher fresh(new_key);
    std::string plain(reinterpret_cast<const char*>(key->data()), key->size());
    TARVIK_TRY(tx.put_meta("data_key", fresh.seal(plain, kDataKeyLabel)));
    return std::move(tx).commit();
  });
}

std::expected<std::string, SqlError> read_token_secret(Database& db) {
  return contain_faults([&]() -> std::expected<std::string, SqlError> {
    StorageTx snap = TARVIK_TRY(db.begin_snapshot());
    auto v = TARVIK_TRY(snap.get_meta(kTokenSecret));
    if (!v) return std::unexpected(SqlError{sqlstate::internal_error, "token secret is missing"});
    // Sealed under the data key, not the master key, so a rotation leaves the secret as it is.
    if (db.cipher()) return db.cipher()->open(*v, kTokenSecret);
    return *v;
  });
}

}  // namespace tarvik::storage
