#pragma once

// Runs the real tarvik executable for black-box tests: one-shot commands with their output and
// status, and a serving process on a free loopback port with a temporary data directory.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace tarvik_test {

std::filesystem::path tarvik_binary();

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs tarvik with the arguments and exactly the given environment (plus PATH).
RunResult run_tarvik(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});

// `tarvik init` on the directory, encrypted under `key_file` when one is named (created when
// missing); returns the server admin key it printed (empty on failure).
std::string init_data_dir(const std::filesystem::path& dir, const std::string& key_file = "");

// A copy of a data directory's files and folders; the socket a running server listens on
// there is not a file and is left behind, and so is a file that goes away while it is copied.
void copy_data_dir(const std::filesystem::path& from, const std::filesystem::path& to);

// A temporary directory removed with its contents at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A tmpfs of `size` (mount's form: "8m") mounted over `at` for the scope, the full disk of
// the tests that need one; mounting needs root, so a test skips when `mounted()` is false.
class SmallDisk {
 public:
  SmallDisk(std::filesystem::path at, const std::string& size);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path at_;
  std::string error_;
};

struct ServeOptions {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  // Another server's directory (kept when this one ends), for restarts; else a fresh one.
  std::optional<std::filesystem::path> data_dir;
  bool init = true;  // run `tarvik init` on the directory first
  std::string listen = "127.0.0.1:0";
  std::chrono::milliseconds start_limit{10000};
};

// `tarvik serve` on 127.0.0.1 with an OS-chosen port, read back from its listening notice.
class Server {
 public:
  explicit Server(std::vector<std::string> extra_args = {}, std::map<std::string, std::string> env = {});
  explicit Server(ServeOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool started() const { return port_ != 0; }
  unsigned short port() const { return port_; }
  const std::filesystem::path& data_dir() const { return shared_dir_ ? *shared_dir_ : data_.path(); }
  pid_t pid() const { return pid_; }
  // The server admin key that `init` printed for the data directory.
  const std::string& admin_key() const { return admin_key_; }
  // Waits until standard output holds the text; returns all output so far when it does.
  std::optional<std::string> wait_for_output(const std::string& text,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::string output();
  // Sends the signal and waits for the exit status (-1 when it did not end within the limit).
  int stop(int signal_number, std::chrono::milliseconds limit = std::chrono::seconds(15));

 private:
  TempDir data_;
  std::optional<std::filesystem::path> shared_dir_;
  std::string admin_key_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  unsigned short port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool eof_ = false;
  std::thread reader_;
  std::optional<int> status_;
};

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A TCP connection to 127.0.0.1:port, or -1 when it cannot be made.
int connect_loopback(unsigned short port);
// The same from a source address of the loopback range (such as 127.0.0.2); empty: any.
int connect_loopback_from(unsigned short port, const std::string& source);

// One HTTP/1.1 request on a fresh connection to 127.0.0.1:port ("connection: close").
HttpResponse http_request(unsigned short port, const std::string& method, const std::string& target,
                          const std::string& body = {},
                          const std::vector<std::pair<std::string, std::string>>& headers = {});

// http_request() from a source address of the loopback range (connect_loopback_from).
HttpResponse http_request_from(const std::string& source, unsigned short port, const std::string& method,
                               const std::string& target, const std::string& body = {},
                               const std::vector<std::pair<std::string, std::string>>& headers = {});

// http_request() with "authorization: Bearer <credential>" added; none for an empty credential.
HttpResponse bearer_request(unsigned short port, const std::string& method, const std::string& target,
                            const std::string& credential, const std::string& body = {},
                            std::vector<std::pair<std::string, std::string>> headers = {});

// The standard error answer of the HTTP API, whole.
std::string error_body(const std::string& code, const std::string& message);
// The first group of the pattern's first match in the text; empty when it does not match.
std::string capture(const std::string& text, const std::string& pattern);
// The string value of the first member of that name in a JSON text; empty when there is none.
std::string string_member(const std::string& json, const std::string& name);
// Makes the database through the API with a server admin key and gives the secret of its key
// ("" when that failed).
std::string make_database_key(unsigned short port, const std::string& admin, const std::string& name = "shop");

}  // namespace tarvik_test
