/*
 * Keeps a replica's position on disk as one small JSON file. A save replaces the file whole by
 * writing a neighbour and renaming it over the old one. Forgetting a position goes through the
 * same save with an empty run and then syncs the result to the device, which an ordinary save does
 * not do.
 */
#include "replication/place.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace tarvik::server {

const json::JsonRecord<Place>& Place::json_record() {
  static const json::JsonRecord<Place> r("struct Place", {
                                                             json::field("run", &Place::run),
                                                             json::field("lsn", &Place::lsn),
                                                         });
  return r;
}

std::filesystem::path place_path(const std::filesystem::path& data) { return data / "replication" / "place.json"; }

std::error_code save_place(const std::filesystem::path& data, const std::string& run, std::uint64_t lsn) {
  const std::filesystem::path dir = data / "replication";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::filesystem::path tmp = dir / "place.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << json::encode_json(Place{run, lsn});
    out.flush();
    // The flush comes before this check because a buffered write error would otherwise surface
    // only as the stream closes. A directory that could not be created ends here too, as a failed
    // open.
    if (!out) return std::make_error_code(std::errc::io_error);
  }
  ec.clear();
  std::filesystem::rename(tmp, place_path(data), ec);
  return ec;
}

namespace {

std::error_code sync_to_device(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code ec;
  // errno is copied before close, which may overwrite it.
  if (::fsync(fd) != 0) ec = {errno, std::generic_category()};
  ::close(fd);
  return ec;
}

}  // namespace

std::error_code forget_place(const std::filesystem::path& data) {
  std::error_code ec;
  if (!std::filesystem::exists(place_path(data), ec)) return ec;
  if ((ec = save_place(data, "", 0))) return ec;
  // The file is synced first, then its directory: the rename itself is sure to survive a power
  // loss only once the directory is on the device.
  if ((ec = sync_to_device(place_path(data), O_RDONLY))) return ec;
  return sync_to_device(data / "replication", O_RDONLY | O_DIRECTORY);
}

std::optional<Place> load_place(const std::filesystem::path& data) {
  std::ifstream in(place_path(data), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  auto p = json::decode_json<Place>(text.str());
  if (!p) return std::nullopt;
  return std::move(*p);
}

}  // namespace tarvik::server
