#include "tarvik-spread/slot_transfer_driver.hpp"

#include <thread>

namespace tarvik::spread {

namespace {

std::vector<KeyMaybeValue> as_writes(std::vector<KeyValue> page) {
  std::vector<KeyMaybeValue> out;
  out.reserve(page.size());
  for (auto& [k, v] : page) out.emplace_back(std::move(k), std::move(v));
  return out;
}

// An import goes in parts of bounded size: one answer of a source may hold more than one
// request to the destination can carry (one mesh frame, with every byte of a row written as up
// to four characters of JSON). Each part overwrites or deletes, so a part sent again does no harm.
SqlResult<void> import_in_parts(SlotTransfer& destination, std::vector<KeyMaybeValue> entries,
                                std::size_t part_bytes) {
  std::vector<KeyMaybeValue> part;
  std::size_t bytes = 0;
  for (auto& e : entries) {
    const std::size_t size = e.first.size() + (e.second ? e.second->size() : 0);
    if (!part.empty() && bytes + size > part_bytes) {
      TARVIK_TRY(destination.import(part));
      part.clear();
      bytes = 0;
    }
    bytes += size;
    part.push_back(std::move(e));
  }
  if (!part.empty()) TARVIK_TRY(destination.import(part));
  return {};
}

// Deletes the slots' rows on the source after a move; refusals (the source has not yet
// installed the layout in which it gave the slots away) are retried, and rows left behind
// are harmless: the source no longer serves them.
SqlResult<void> drop_on_source(SlotTransfer& source, const std::vector<std::uint64_t>& slots,
                               const TransferTiming& timing) {
  for (int i = 0; i < timing.source_drop_attempts; ++i) {
    if (TARVIK_TRY(source.drop_slots(slots))) return {};
    std::this_thread::sleep_for(timing.source_drop_retry);
  }
  return {};
}

}  // namespace

SqlResult<std::uint64_t> transfer_slots(SlotTransfer& source, SlotTransfer& destination,
                                        const std::vector<std::uint64_t>& slots, TransferSteps& steps, bool is_copy,
                                        const TransferTiming& timing) {
  const auto clean_until = std::chrono::steady_clock::now() + timing.destination_wait;
  while (!TARVIK_TRY(destination.drop_slots(slots))) {
    if (std::chrono::steady_clock::now() >= clean_until)
      return std::unexpected(SqlError{std::string(sqlstate::invalid_parameter_value), "the destination already holds these slots"});
    std::this_thread::sleep_for(timing.destination_retry);
  }
  const std::uint64_t id = TARVIK_TRY(source.export_begin(slots));

  // Before the freeze: nothing of the transfer is in the layout yet.
  auto give_up_early = [&](SqlError e) -> SqlResult<std::uint64_t> {
    (void)source.export_end(id);
    (void)destination.drop_slots(slots);
    return std::unexpected(std::move(e));
  };
  // After the freeze: the layout has to be given back too.
  auto give_up = [&](SqlError e, bool ended) -> SqlResult<std::uint64_t> {
    if (!ended) (void)source.export_end(id);
    (void)steps.abandon(slots);
    (void)destination.drop_slots(slots);
    return std::unexpected(std::move(e));
  };

  std::uint64_t count = 0;
  std::optional<std::string> cursor;
  for (;;) {
    const auto page_began = std::chrono::steady_clock::now();
    auto page = source.export_page(id, cursor, timing.page_size);
    if (!page) return give_up_early(std::move(page.error()));
    if (page->empty()) break;
    cursor = page->back().first;
    count += page->size();
    if (auto r = import_in_parts(destination, as_writes(std::move(*page)), timing.import_bytes); !r)
      return give_up_early(std::move(r.error()));
    if (timing.bulk_rest > 0)
      std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(
          (std::chrono::steady_clock::now() - page_began) * timing.bulk_rest));
  }
  if (auto r = steps.freeze(slots); !r) return give_up_early(std::move(r.error()));

  // Once quiet, the source hands the written keys over in parts until it answers an empty list.
  const auto quiet_until = std::chrono::steady_clock::now() + timing.quiet_wait;
  for (;;) {
    auto dirty = source.export_dirty(id);
    if (!dirty) return give_up(std::move(dirty.error()), false);
    if (*dirty) {
      if ((*dirty)->empty()) break;
      if (auto r = import_in_parts(destination, std::move(**dirty), timing.import_bytes); !r)
        return give_up(std::move(r.error()), false);
      continue;
    }
    if (std::chrono::steady_clock::now() >= quiet_until)
      return give_up(SqlError{"55P03", "the slots did not quiet down in time; the move was given up"}, false);
    std::this_thread::sleep_for(timing.quiet_retry);
  }

  auto completed = steps.complete();
  (void)source.export_end(id);
  if (!completed) {
    // The change may have been applied with only its answer lost. Then the destination owns
    // the slots, and cleaning it (on a member that has not installed that layout yet) would
    // delete the only rows the new owner has: ask the cluster state before undoing anything.
    auto recorded = steps.recorded();
    if (!recorded || !*recorded) return give_up(std::move(completed.error()), true);
  }
  if (!is_copy) TARVIK_TRY(drop_on_source(source, slots, timing));
  return count;
}

}  // namespace tarvik::spread
