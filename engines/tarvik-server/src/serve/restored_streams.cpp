/*
 * Tests the stream file that stays behind against the cipher of the incoming store, and stops the
 * restore with a message naming a stream that cipher could not open.
 */
#include "serve/restored_streams.hpp"

#include "kafka/stream_logs.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "tarvik-storage/engine.hpp"

namespace tarvik::server {

std::expected<void, values::SqlError> check_streams_stay_readable(const std::filesystem::path& data,
                                                                  const std::string& name, Database& copy) {
  // Taken from the copy's cipher, not the present store's: the copy's key is the one in force once
  // the restore is done.
  const auto sealer = stream_sealer(copy.cipher());
  if (!sealer) return {};  // plain records, as every file of an unencrypted server holds
  const std::filesystem::path file = stream_file_path(data, name);
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return {};
  auto topic = stream::topic_sealed_otherwise(file.string(), *sealer);
  // Two cases pass here: the check itself failed, or it found no topic sealed otherwise.
  if (!topic || !*topic) return {};
  return std::unexpected(values::SqlError{
      sqlstate::invalid_parameter_value,
      "the backup carries another data key than database \"" + name + "\", whose stream \"" + **topic +
          "\" is sealed under its own and could no longer be read; restore the backup into a new database (create "
          "it first), or delete the streams of \"" + name + "\" first"});
}

}  // namespace tarvik::server
