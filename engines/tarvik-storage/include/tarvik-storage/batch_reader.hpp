#pragma once

// A member of a spread database that reads many keys of a tree in one exchange (or a few),
// where reading them one by one would cost a round trip each.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tarvik-values/sql_error.hpp"

namespace tarvik::inline storage {

class BatchReader {
 public:
  virtual ~BatchReader() = default;
  // The keys' values in the keys' order; the same errors as a read of one key.
  virtual std::expected<std::vector<std::optional<std::string>>, SqlError> get_many(
      const std::string& tree, const std::vector<std::string>& keys) = 0;
};

}  // namespace tarvik::storage
