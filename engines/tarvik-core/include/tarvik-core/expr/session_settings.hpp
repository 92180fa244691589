#pragma once

// One session's settings (SET writes them, SHOW reads them). The three built-in settings
// answered from the caller (builtin_setting) are not kept here.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::core {

class SessionSettings {
 public:
  // A copy of the value, taken under the settings' lock.
  std::optional<std::string> get(std::string_view name) const;
  void set(std::string name, std::string value);
  void reset(std::string_view name);
  void reset_all();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace tarvik::core
