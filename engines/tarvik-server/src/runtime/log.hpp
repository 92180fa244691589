#pragma once

// The server's log: one text formatter at INFO and above on standard output, coloured unless
// NO_COLOR holds a non-empty value. Events carry a target and named fields:
//   2026-12-18T18:00:00.123456Z  INFO tarvik::api: request method=GET path=/v1/health status=200 ms=0

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tarvik::server {

struct LogField {
  LogField(std::string_view n, std::string_view v) : name(n), value(v), text(true) {}
  LogField(std::string_view n, const char* v) : name(n), value(v), text(true) {}
  LogField(std::string_view n, const std::string& v) : name(n), value(v), text(true) {}
  LogField(std::string_view n, std::uint64_t v) : name(n), value(std::to_string(v)) {}
  LogField(std::string_view n, int v) : name(n), value(std::to_string(v)) {}
  LogField(std::string_view n, unsigned v) : name(n), value(std::to_string(v)) {}
  LogField(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  std::string_view name;
  std::string value;
  bool text = false;  // texts with blanks or quotes are written quoted
};

enum class LogLevel { info, warn, error };

void install_logging();
void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});

inline void log_info(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) {
  log_event(LogLevel::info, target, message, fields);
}
inline void log_warn(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) {
  log_event(LogLevel::warn, target, message, fields);
}
inline void log_error(std::string_view target, std::string_view message,
                      std::initializer_list<LogField> fields = {}) {
  log_event(LogLevel::error, target, message, fields);
}

// Writes "tarvik: <message>" to standard error; returns the exit status of a refusal, 2.
int die(std::string_view message);

}  // namespace tarvik::server
