#pragma once

// Runs Debian's kcat (over librdkafka) against a Kafka listener, with SASL PLAIN.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tarvik_test {

bool kcat_available();

struct KcatResult {
  int status = -1;  // -1: killed at the time limit
  std::string out;
  std::string err;
};

// kcat -b 127.0.0.1:port with SASL PLAIN (user "kafka"), then `args`; `input` is its standard input.
KcatResult run_kcat(unsigned short port, const std::string& secret, const std::vector<std::string>& args,
                    const std::string& input = {}, std::chrono::milliseconds limit = std::chrono::seconds(20));

// A kcat that keeps running (a group consumer) until stopped; its output is collected.
class KcatProcess {
 public:
  KcatProcess(unsigned short port, const std::string& secret, const std::vector<std::string>& args);
  ~KcatProcess();
  KcatProcess(const KcatProcess&) = delete;
  KcatProcess& operator=(const KcatProcess&) = delete;

  // Collects output for `wait`, then returns every whole line so far.
  std::vector<std::string> lines(std::chrono::milliseconds wait);
  void kill_now();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string out_;
};

std::vector<std::string> lines_of(const std::string& text);

}  // namespace tarvik_test
