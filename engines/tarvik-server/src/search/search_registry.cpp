/*
 * Small locked operations over the registry's tables. A task's mark lives from the ticket that
 * `mark_running` hands out until `unmark_running` gets the same ticket back, or until `forget`
 * clears the name.
 */
#include "search_registry.hpp"

#include "tarvik-search/search_index.hpp"

namespace tarvik::server {

std::optional<std::uint64_t> SearchRegistry::mark_running(const std::string& name) {
  std::lock_guard lock(running_mu_);
  // `emplace` leaves an existing entry alone and the counter moves only on success: with ticket 1
  // given out, a second call for that name gets nothing and 2 goes to the next name.
  if (!running_.emplace(name, next_ticket_).second) return std::nullopt;
  return next_ticket_++;
}

void SearchRegistry::unmark_running(const std::string& name, std::uint64_t ticket) {
  std::lock_guard lock(running_mu_);
  if (auto it = running_.find(name); it != running_.end() && it->second == ticket) running_.erase(it);
}

void SearchRegistry::set_last_error(const std::string& name, std::string message) {
  std::lock_guard lock(errors_mu_);
  last_errors_.insert_or_assign(name, std::move(message));
}

void SearchRegistry::clear_last_error(const std::string& name) {
  std::lock_guard lock(errors_mu_);
  last_errors_.erase(name);
}

SearchIndexSummary SearchRegistry::summary(const std::string& name) {
  std::lock_guard running(running_mu_);
  std::lock_guard errors(errors_mu_);
  SearchIndexSummary s;
  s.running = running_.contains(name);
  if (auto it = last_errors_.find(name); it != last_errors_.end()) s.last_error = it->second;
  return s;
}

// Each lock is released before the next is taken, so the order here cannot deadlock with the pair
// `summary` holds.
void SearchRegistry::forget(const std::string& name) {
  {
    std::lock_guard lock(open_mu_);
    open_.erase(name);
  }
  {
    std::lock_guard lock(running_mu_);
    running_.erase(name);
  }
  std::lock_guard lock(errors_mu_);
  last_errors_.erase(name);
}

}  // namespace tarvik::server
