/*
 * Keeps one open stream log per database in a map behind a mutex, and adapts a database's value
 * cipher to the sealing interface of the stream engine. For a name not yet in the map, log_for
 * fetches the cipher, wraps it with stream_sealer, opens the file and registers the log only when
 * all of that succeeded.
 */
#include "kafka/stream_logs.hpp"

#include "tarvik-storage/engine.hpp"

namespace tarvik::server {
namespace {

class CipherSealer final : public stream::ValueSealer {
 public:
  explicit CipherSealer(std::shared_ptr<const ValueCipher> cipher) : cipher_(std::move(cipher)) {}

  stream::Bytes seal(stream::ByteView plain, stream::ByteView additional) const override {
    std::string sealed = cipher_->seal(text(plain), text(additional));
    return stream::Bytes(sealed.begin(), sealed.end());
  }

  std::expected<stream::Bytes, std::string> open(stream::ByteView sealed, stream::ByteView additional) const override {
    auto plain = cipher_->open(text(sealed), text(additional));
    if (!plain) return std::unexpected(plain.error().message);
    return stream::Bytes(plain->begin(), plain->end());
  }

 private:
  // Only a view of the same bytes, valid while the caller's buffer lives.
  static std::string_view text(stream::ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
  std::shared_ptr<const ValueCipher> cipher_;
};

}  // namespace

std::shared_ptr<const stream::ValueSealer> stream_sealer(std::shared_ptr<const ValueCipher> cipher) {
  // No cipher means no sealer, and the log is opened without one.
  if (!cipher) return nullptr;
  return std::make_shared<const CipherSealer>(std::move(cipher));
}

std::expected<std::shared_ptr<stream::StreamLog>, std::string> StreamLogs::log_for(const std::string& database) {
  std::lock_guard lock(mu_);
  if (auto it = logs_.find(database); it != logs_.end()) return it->second;
  // Comes before anything touches the disk, so an unknown database leaves neither directory nor
  // file behind.
  auto cipher = lookup_(database);
  if (!cipher) return std::unexpected(cipher.error());
  std::error_code ec;
  // The error code is not looked at; the open that follows decides.
  std::filesystem::create_directories(data_dir_ / "databases", ec);
  auto opened = stream::StreamLog::open(stream_file_path(data_dir_, database).string(),
                                        stream_sealer(std::move(*cipher)));
  if (!opened) return std::unexpected(opened.error().fmt());
  logs_.emplace(database, *opened);
  return *opened;
}

std::vector<std::pair<std::string, std::shared_ptr<stream::StreamLog>>> StreamLogs::snapshot() const {
  std::lock_guard lock(mu_);
  return {logs_.begin(), logs_.end()};
}

void StreamLogs::forget(const std::string& database) {
  std::lock_guard lock(mu_);
  logs_.erase(database);
}

}  // namespace tarvik::server
