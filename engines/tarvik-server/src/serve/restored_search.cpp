#include "serve/restored_search.hpp"

#include "search/search_service.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::server {

namespace {

// Beyond any sequence a change log reaches, and far enough from the top that no reader's
// position arithmetic overflows.
constexpr std::uint64_t past_every_log = std::uint64_t{1} << 62;

}  // namespace

std::expected<void, values::SqlError> rebuild_search_after_restore(const std::filesystem::path& data,
                                                                   const std::string& name) {
  const std::filesystem::path file = search_file_path(data, name);
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return {};
  auto index = search::SearchIndex::open(file.string());
  if (!index) return {};
  if (auto set = (*index)->set_checkpoint(past_every_log); !set)
    return std::unexpected(values::SqlError{sqlstate::io_error, "cannot mark the search indexes of \"" + name +
                                                                    "\" to be built again: " + set.error()});
  return {};
}

}  // namespace tarvik::server
