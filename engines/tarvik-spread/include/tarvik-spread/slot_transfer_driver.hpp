#pragma once

// Carries the rows of a set of slots from one member to another while the database stays in
// use: clean the destination, copy a snapshot page by page, freeze the slots, hand over what
// was written meanwhile, and let the cluster layout change hands. For a move the source then
// deletes its rows; for a copy it keeps them.

#include <chrono>
#include <cstdint>
#include <vector>

#include "tarvik-spread/participant.hpp"

namespace tarvik::spread {

// The layout changes at the fixed points of a transfer, supplied by the caller.
class TransferSteps {
 public:
  virtual ~TransferSteps() = default;
  // After success no new write to the slots is accepted.
  virtual SqlResult<void> freeze(const std::vector<std::uint64_t>& slots) = 0;
  // Makes the transfer part of the layout.
  virtual SqlResult<void> complete() = 0;
  // Gives the transfer up and lifts the freeze.
  virtual SqlResult<void> abandon(const std::vector<std::uint64_t>& slots) = 0;
  // Read from the cluster state again: whether the layout records the transfer as done. Asked
  // after a failed `complete`, whose change may have been applied although its answer was lost.
  virtual SqlResult<bool> recorded() = 0;
};

struct TransferTiming {
  std::chrono::milliseconds destination_wait{15'000};
  std::chrono::milliseconds destination_retry{200};
  std::uint64_t page_size = 2000;
  // The most bytes of keys and values sent to the destination in one import.
  std::size_t import_bytes = std::size_t{512} << 10;
  // After each page of the bulk copy the driver rests this share of the time the page took,
  // so that a long copy leaves the source, the destination and the links between them room
  // for the database's own requests.
  double bulk_rest = 0.5;
  std::chrono::milliseconds quiet_wait{60'000};
  std::chrono::milliseconds quiet_retry{50};
  int source_drop_attempts = 200;
  std::chrono::milliseconds source_drop_retry{50};
};

// The number of entries copied from the snapshot, or the first error met.
SqlResult<std::uint64_t> transfer_slots(SlotTransfer& source, SlotTransfer& destination,
                                        const std::vector<std::uint64_t>& slots, TransferSteps& steps, bool is_copy,
                                        const TransferTiming& timing = {});

inline SqlResult<std::uint64_t> copy_slots(SlotTransfer& source, SlotTransfer& destination,
                                           const std::vector<std::uint64_t>& slots, TransferSteps& steps) {
  return transfer_slots(source, destination, slots, steps, true);
}
inline SqlResult<std::uint64_t> move_slots(SlotTransfer& source, SlotTransfer& destination,
                                           const std::vector<std::uint64_t>& slots, TransferSteps& steps) {
  return transfer_slots(source, destination, slots, steps, false);
}

}  // namespace tarvik::spread
