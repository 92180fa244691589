// A source that takes the connection and never answers: every client gives up after the
// source read time-out (or its connect time-out) with a text that says so, and a cancel ends
// a wait on such a source at once.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "silent_listener.hpp"
#include "tarvik-migrate/kafka_runner.hpp"
#include "tarvik-migrate/redis_runner.hpp"
#include "tarvik-migrate/s3_runner.hpp"
#include "tarvik-migrate/source_io.hpp"
#include "tarvik-migrate/sql_source.hpp"

namespace tarvik::migrate {
namespace {

using namespace std::chrono_literals;
using source_servers::FullListener;
using source_servers::SilentListener;

struct ShortTimeout {
  ShortTimeout() { set_source_read_timeout(2s); }
  ~ShortTimeout() { set_source_read_timeout(0ms); }
};

// The inspection (or the opening) of each kind against the silent source.
std::string try_source(const std::string& url) {
  if (url.starts_with("redis")) {
    auto r = inspect_redis_source(url, nullptr);
    return r ? std::string("answered") : r.error();
  }
  if (url.starts_with("kafka")) {
    auto r = inspect_kafka_source(url);
    return r ? std::string("answered") : r.error();
  }
  if (url.starts_with("s3")) {
    // An S3 inspection names what it could not list among its findings.
    auto r = inspect_s3_source(url);
    if (!r) return r.error();
    std::string findings;
    for (const Issue& i : r->issues) findings += i.message + "; ";
    return findings.empty() ? std::string("answered") : findings;
  }
  auto r = open_sql_source(url);
  return r ? std::string("answered") : r.error();
}

TEST(SilentSource, EveryClientGivesUpInBoundedTime) {
  const ShortTimeout limit;
  const SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  const std::string at = silent.address();
  struct Case {
    std::string url, says;
  };
  const Case cases[] = {
      {"redis://:secretpw@" + at, "no answer within 2 s"},
      {"rediss://:secretpw@" + at, "no answer within 2 s"},
      {"kafka+ssl://" + at, "no answer within 2 s"},
      {"kafka://" + at, "no answer within 2 s"},
      {"s3://key:secretpw@" + at + "/bucket?tls=0", ""},
      {"postgres://u:secretpw@" + at + "/db", "no answer within the connect time-out"},
      {"mysql://u:secretpw@" + at + "/db", "cannot connect to the MySQL source at " + at},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto began = std::chrono::steady_clock::now();
    const std::string error = try_source(c.url);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_NE(error, "answered");
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(error.find("secretpw"), std::string::npos) << error;
    EXPECT_LT(took, 8s) << error;
  }
}

// A job's cancel ends a wait on a silent source at once, long before the time-out: a read
// or a TLS handshake on a socket it shuts down, or a connect or login that looks for the
// cancel while it waits. The unreachable source takes no connection at all.
TEST(SilentSource, ACancelEndsTheWaitAtOnce) {
  const SilentListener silent;
  const FullListener unreachable;
  ASSERT_NE(silent.port(), 0);
  ASSERT_NE(unreachable.port(), 0);
  std::vector<std::string> urls;
  for (const std::string& at : {silent.address(), unreachable.address()})
    for (const std::string& url : {"redis://" + at, "kafka://" + at, "s3://key:secretpw@" + at + "/bucket?tls=0",
                                   "postgres://u:secretpw@" + at + "/db", "mysql://u:secretpw@" + at + "/db"})
      urls.push_back(url);
  // A cancel cuts a TLS handshake short; the alert that OpenSSL then writes to the shut
  // socket fails the write and raises no SIGPIPE, which would end the process.
  for (const std::string& at : {silent.address(), unreachable.address()})
    for (const std::string& url : {"rediss://" + at, "kafka+ssl://" + at, "s3://key:secretpw@" + at + "/bucket"})
      urls.push_back(url);
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    SharedJob job(Job::create("mig_s", "shop", url, true, "", {}));
    std::string error;
    std::thread runner([&] {
      const SourceIoScope scope(job.sockets);
      error = try_source(url);
    });
    std::this_thread::sleep_for(300ms);
    const auto began = std::chrono::steady_clock::now();
    job.request_cancel();
    runner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s) << error;
    EXPECT_TRUE(job.cancel);
    EXPECT_NE(error, "answered");
  }
  EXPECT_TRUE(source_io_cancelled() == false);  // this thread has no scope
}

}  // namespace
}  // namespace tarvik::migrate
