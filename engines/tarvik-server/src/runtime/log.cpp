#include "runtime/log.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace tarvik::server {
namespace {

// Upper-case level names in a fixed width, as operators grep for them.
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view text = msg.level == spdlog::level::warn ? " WARN"
                            : msg.level >= spdlog::level::err ? "ERROR"
                                                              : " INFO";
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// Standard output through stdio's buffer. The library's console sinks flush after every line,
// which makes each request line a write(2) under the sink's lock, one worker at a time; here a
// line is flushed only when the logger asks (warnings, non-request events, once a second).
// Nor does the sink take a lock of its own: each thread formats its lines with a formatter of
// its own and hands each whole line to stdio in one call, whose lock is held only to copy it.
// A thread's lines therefore come out whole and in the order it wrote them.
class ConsoleSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit ConsoleSink(bool color) : color_(color) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    thread_formatter().format(msg, formatted);
    const std::size_t from = msg.color_range_start, to = msg.color_range_end;
    if (!color_ || to <= from || to > formatted.size()) {
      std::fwrite(formatted.data(), 1, formatted.size(), stdout);
      return;
    }
    std::string_view code = msg.level == spdlog::level::info   ? "\033[32m"
                            : msg.level == spdlog::level::warn ? "\033[33m\033[1m"
                                                               : "\033[31m\033[1m";
    spdlog::memory_buf_t line;
    line.append(formatted.data(), formatted.data() + from);
    line.append(code.data(), code.data() + code.size());
    line.append(formatted.data() + from, formatted.data() + to);
    constexpr std::string_view reset = "\033[m";
    line.append(reset.data(), reset.data() + reset.size());
    line.append(formatted.data() + to, formatted.data() + formatted.size());
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  void flush_() override { std::fflush(stdout); }
  void set_formatter_(std::unique_ptr<spdlog::formatter> f) override {
    std::lock_guard lock(formatter_mutex_);
    formatter_ = std::move(f);
    // Numbered across all sinks, so that a thread's copy from a sink that is gone never passes
    // for one of a new sink at the same address.
    static std::atomic<std::uint64_t> versions{0};
    formatter_version_.store(versions.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
  }

 private:
  // A formatter keeps the last second it wrote, so threads cannot share one.
  spdlog::formatter& thread_formatter() {
    struct Copy {
      const ConsoleSink* sink = nullptr;
      std::uint64_t version = 0;
      std::unique_ptr<spdlog::formatter> formatter;
    };
    thread_local Copy copy;
    const std::uint64_t version = formatter_version_.load(std::memory_order_acquire);
    if (copy.sink != this || copy.version != version || !copy.formatter) {
      std::lock_guard lock(formatter_mutex_);
      copy.formatter = formatter_->clone();
      copy.sink = this;
      copy.version = formatter_version_.load(std::memory_order_relaxed);
    }
    return *copy.formatter;
  }

  const bool color_;
  std::mutex formatter_mutex_;  // only while the formatter is replaced or copied
  std::atomic<std::uint64_t> formatter_version_{0};
};

std::shared_ptr<spdlog::logger>& logger() {
  static std::shared_ptr<spdlog::logger> l;
  return l;
}

void append_value(std::string& out, const LogField& f) {
  bool quote = f.text && (f.value.empty() || f.value.find_first_of(" \"=\t\n\\") != std::string::npos);
  if (!quote) {
    out += f.value;
    return;
  }
  out += '"';
  for (char c : f.value) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  out += '"';
}

}  // namespace

void install_logging() {
  const char* no_color = std::getenv("NO_COLOR");
  auto sink = std::make_shared<ConsoleSink>(no_color == nullptr || *no_color == '\0');
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
  sink->set_formatter(std::move(formatter));
  auto l = std::make_shared<spdlog::logger>("tarvik", sink);
  l->set_level(spdlog::level::info);
  // Request lines are flushed in batches: a flush per request would serialise every worker on
  // the sink. Every other event is flushed as it is written (see log_event).
  l->flush_on(spdlog::level::warn);
  logger() = l;
  spdlog::flush_every(std::chrono::seconds(1));
  spdlog::register_logger(l);
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  auto& l = logger();
  if (!l) return;
  std::string line;
  line.reserve(64 + message.size());
  line.append(target).append(": ").append(message);
  for (const LogField& f : fields) {
    line += ' ';
    line.append(f.name);
    line += '=';
    append_value(line, f);
  }
  auto lvl = level == LogLevel::warn    ? spdlog::level::warn
             : level == LogLevel::error ? spdlog::level::err
                                        : spdlog::level::info;
  l->log(lvl, "{}", line);
  if (target != "tarvik::api") l->flush();
}

int die(std::string_view message) {
  std::fflush(stdout);
  std::fprintf(stderr, "tarvik: %.*s\n", static_cast<int>(message.size()), message.data());
  return 2;
}

}  // namespace tarvik::server
