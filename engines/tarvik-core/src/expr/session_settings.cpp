/*
 * Keeps a session's settings by name, with one mutex held through each method's whole body, so
 * concurrent calls take turns.
 */
#include "tarvik-core/expr/session_settings.hpp"

namespace tarvik::core {

std::optional<std::string> SessionSettings::get(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  // Copied out under the lock, so a later set or reset cannot change what the caller holds.
  return it->second;
}

void SessionSettings::set(std::string name, std::string value) {
  std::lock_guard lock(mutex_);
  values_.insert_or_assign(std::move(name), std::move(value));
}

void SessionSettings::reset(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (auto it = values_.find(name); it != values_.end()) values_.erase(it);
}

void SessionSettings::reset_all() {
  std::lock_guard lock(mutex_);
  values_.clear();
}

}  // namespace tarvik::core
