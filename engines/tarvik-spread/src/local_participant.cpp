#include "tarvik-spread/participant.hpp"

namespace tarvik::spread {

SqlResult<std::int64_t> LocalParticipant::reserve(const std::string& name, std::uint64_t count, std::int64_t minimum) {
  // A block larger than the counter's whole range exhausts it like an overflow does.
  if (count > static_cast<std::uint64_t>(INT64_MAX))
    return std::unexpected(SqlError{std::string(sqlstate::numeric_value_out_of_range), "sequence " + name + " is exhausted"});
  return store_->reserve(name, static_cast<std::int64_t>(count), minimum);
}

}  // namespace tarvik::spread
