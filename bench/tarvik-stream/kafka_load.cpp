// Kafka load on loopback against a real `tarvik serve`: a librdkafka producer sends 1,000,000
// records of 100 bytes with lz4 in batches, then a consumer reads them from the beginning. For
// the disk's limit, dd writes the same number of bytes with fsync into the data directory in
// the same run. Reports records and bytes a second of each, and the dd rate; then the same
// records once more from four producers at once.
// In the same run the same records go through the HTTP stream endpoints: POSTs of 500 from 16
// connections, read back with GET (limit 10,000) and with a group's next and ack, and one-record
// POSTs for their latency.

#include <benchmark/benchmark.h>

#include <librdkafka/rdkafka.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../http_client.hpp"

namespace {

// With kRecordBytes this makes 100,000,000 bytes of values. The HTTP benchmark relies on the count
// dividing evenly among its connections and posts.
constexpr int kRecords = 1'000'000;
constexpr std::size_t kRecordBytes = 100;

// Runs a program to its end and returns what it wrote to standard output; its standard error is
// discarded. The first argument must be a path, as execv does not search PATH. The exit status is
// not reported, so a caller must judge by the text. The parent closes its write end of the pipe
// before reading, since otherwise the read would never meet the end of the output.
std::string run_capture(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return text;
}

// One request on a connection of its own. It asks the server to close afterwards, so the answer
// can be read up to the end of the stream without parsing its length. The result still holds the
// status line and headers.
std::string http_post(unsigned short port, const std::string& target, const std::string& bearer,
                      const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  std::string req = "POST " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\nauthorization: Bearer " +
                    bearer + "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

// A server started for one benchmark, on a fresh data directory and with ports chosen by the
// system. The constructor returns once both ports are known from the log and the database "bench"
// exists; the destructor stops the server and removes its data.
struct ServerProcess {
  pid_t pid = -1;
  unsigned short http_port = 0, kafka_port = 0;
  std::filesystem::path dir;
  std::string key;

  ServerProcess() {
    dir = std::filesystem::temp_directory_path() / ("tarvik-stream-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string init = run_capture({TARVIK_EXECUTABLE, "init", "--data", dir.string()});
    std::smatch m;
    if (!std::regex_search(init, m, std::regex("Admin key \\(shown once, store it safely\\): (\\S+)"))) std::abort();
    // Copied out at once, because m only points into the init text and is used again for later
    // searches.
    const std::string admin = m[1];
    int out[2];
    if (::pipe(out) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::setenv("NO_COLOR", "1", 1);
      ::setenv("TARVIK_NO_HARDEN", "1", 1);
      ::execl(TARVIK_EXECUTABLE, "tarvik", "serve", "--data", dir.c_str(), "--listen", "127.0.0.1:0",
              "--kafka-listen", "127.0.0.1:0", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    // The ports are asked for as 0, so the log is the one place to learn the real ones. The
    // pattern matches plain text, hence NO_COLOR in the child's environment.
    const std::regex http_line("listening on http addr=127\\.0\\.0\\.1:(\\d+)");
    while (!std::regex_search(text, m, http_line)) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) std::abort();
      text.append(buf, static_cast<std::size_t>(n));
    }
    http_port = static_cast<unsigned short>(std::stoi(m[1]));
    // Searches only the text read so far, so the server must log its Kafka address before, or in
    // the same read as, the HTTP one.
    if (!std::regex_search(text, m, std::regex("Kafka protocol \\(Orrindel\\) listening addr=127\\.0\\.0\\.1:(\\d+)")))
      std::abort();
    kafka_port = static_cast<unsigned short>(std::stoi(m[1]));
    // The request log keeps flowing; drain it so that the server never blocks on its output.
    std::thread([fd = out[0]] {
      char b[65536];
      while (::read(fd, b, sizeof b) > 0) {
      }
      ::close(fd);
    }).detach();
    std::string created = http_post(http_port, "/v1/databases", admin, R"({"name":"bench"})");
    if (!std::regex_search(created, m, std::regex("\"key\":\"([^\"]+)\""))) std::abort();
    // The key of the new database, not the admin key. It serves as the SASL password of the Kafka
    // clients and as the bearer of the HTTP requests.
    key = m[1];
  }
  ~ServerProcess() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // Comes after the wait, when the server has ended and no longer writes into the folder.
    std::filesystem::remove_all(dir);
  }
};

// Settings shared by producer and consumer: where the server is and how to log in, with the
// database name as user and its key as password. The caller adds its own settings and hands the
// result to rd_kafka_new, which takes it over on success.
rd_kafka_conf_t* client_conf(const ServerProcess& server) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char err[512];
  auto set = [&](const char* k, const std::string& v) {
    if (rd_kafka_conf_set(conf, k, v.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) std::abort();
  };
  set("bootstrap.servers", "127.0.0.1:" + std::to_string(server.kafka_port));
  set("security.protocol", "SASL_PLAINTEXT");
  set("sasl.mechanisms", "PLAIN");
  set("sasl.username", "bench");
  set("sasl.password", server.key);
  return conf;
}

// CPU seconds the server process has used so far (user and system): under a loaded machine
// the rates above swing with the scheduler, the server's CPU cost per record does not.
double server_cpu_seconds(pid_t pid) {
  // Gives 0 when the figures cannot be read. Callers subtract two readings, so start-up cost drops
  // out.
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[4096];
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // Fields after the command name, which is in parentheses and may hold spaces.
  const char* p = std::strrchr(buf, ')');
  if (!p) return 0;
  unsigned long long utime = 0, stime = 0;
  // Skipping the parenthesis and a space leads to the state letter. Ten more numbers are passed
  // over before user and system time, which are in clock ticks: 250 and 50 ticks at 100 a second
  // make 3 seconds.
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Bytes of every file in the data directory: what the stored records cost on disk.
double stored_bytes(const std::filesystem::path& dir) {
  std::uintmax_t total = 0;
  std::error_code ec;
  // The server may change the folder during the walk, so the overloads with an error code are
  // used, which do not throw when an entry has vanished. A step that fails ends the walk with the
  // sum so far.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec))
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  return static_cast<double>(total);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One producer's share: `count` records from `first` on, to partition 0 of `topic`.
void produce_range(const ServerProcess& server, const char* topic, int first, int count) {
  rd_kafka_conf_t* conf = client_conf(server);
  char err[512];
  rd_kafka_conf_set(conf, "compression.type", "lz4", err, sizeof err);
  rd_kafka_conf_set(conf, "linger.ms", "5", err, sizeof err);
  rd_kafka_conf_set(conf, "batch.num.messages", "10000", err, sizeof err);
  rd_kafka_conf_set(conf, "queue.buffering.max.messages", "1000000", err, sizeof err);
  rd_kafka_conf_set(conf, "acks", "1", err, sizeof err);
  rd_kafka_t* producer = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (!producer) std::abort();
  std::string value(kRecordBytes, 'x');
  for (int i = first; i < first + count; ++i) {
    // Ten digits and a closing zero byte overwrite the front of the value, while its size stays
    // 100. Record 42 is 0000000042, the zero byte, then 89 times x.
    std::snprintf(value.data(), 11, "%010d", i);
    // RD_KAFKA_MSG_F_COPY is needed because the next turn overwrites the same buffer while earlier
    // records may still be queued. A full local queue is no failure: the loop serves the client
    // for up to 10 ms and offers the same record again.
    while (rd_kafka_producev(producer, RD_KAFKA_V_TOPIC(topic), RD_KAFKA_V_PARTITION(0),
                             RD_KAFKA_V_VALUE(value.data(), value.size()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                             RD_KAFKA_V_END) == RD_KAFKA_RESP_ERR__QUEUE_FULL)
      rd_kafka_poll(producer, 10);
    if (i % 10000 == 0) rd_kafka_poll(producer, 0);
  }
  // Sending is asynchronous, so records are still queued or in flight here. Without this wait the
  // time would leave them out and destroying the producer could lose them.
  if (rd_kafka_flush(producer, 120000) != RD_KAFKA_RESP_ERR_NO_ERROR) std::abort();
  rd_kafka_destroy(producer);
}

// The time runs from before the client is created until its flush returns, so connecting and
// logging in are included.
double produce_all(const ServerProcess& server) {
  auto t0 = std::chrono::steady_clock::now();
  produce_range(server, "load", 0, kRecords);
  return seconds_since(t0);
}

// The same records from several producers at once, each on its own connection: their requests
// meet at the writer and share commits.
constexpr int kProducers = 4;
// Producer 1 of 4 sends records 250,000 to 499,999. They go to a topic of their own, so "load"
// keeps just the records of the single producer.
double produce_parallel(const ServerProcess& server) {
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] { produce_range(server, "load4", p * (kRecords / kProducers), kRecords / kProducers); });
  for (auto& t : producers) t.join();
  return seconds_since(t0);
}

double consume_all(const ServerProcess& server) {
  rd_kafka_conf_t* conf = client_conf(server);
  char err[512];
  rd_kafka_conf_set(conf, "group.id", "bench-reader", err, sizeof err);
  rd_kafka_conf_set(conf, "enable.auto.commit", "false", err, sizeof err);
  rd_kafka_conf_set(conf, "fetch.max.bytes", "52428800", err, sizeof err);
  rd_kafka_t* consumer = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
  if (!consumer) std::abort();
  // Sends the client's other events to the consumer queue too, so that polling the consumer alone
  // serves everything.
  rd_kafka_poll_set_consumer(consumer);
  rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(1);
  // An explicit offset makes the reading start at the first record, whatever the group may have
  // committed.
  rd_kafka_topic_partition_list_add(parts, "load", 0)->offset = RD_KAFKA_OFFSET_BEGINNING;
  // Started after the client is created but before the assignment, so the time covers connecting
  // for the fetches but not the set-up above.
  auto t0 = std::chrono::steady_clock::now();
  rd_kafka_assign(consumer, parts);
  rd_kafka_topic_partition_list_destroy(parts);
  int got = 0;
  while (got < kRecords) {
    rd_kafka_message_t* msg = rd_kafka_consumer_poll(consumer, 1000);
    if (!msg) continue;
    // The poll also hands over errors as messages. They are not counted as records but must be
    // destroyed like them.
    if (!msg->err) ++got;
    rd_kafka_message_destroy(msg);
    if (seconds_since(t0) > 300) std::abort();
  }
  double s = seconds_since(t0);
  rd_kafka_consumer_close(consumer);
  rd_kafka_destroy(consumer);
  return s;
}

// dd writes exactly the produced value bytes (blocks of 1,000,000 bytes, not MiB) into the
// server's data directory, so that it meets the same disk, and waits for them with fsync.
double dd_rate(const std::filesystem::path& dir) {
  // A total that is not a whole number of blocks would make dd write fewer bytes than were
  // produced; here count is 100.
  static_assert(kRecords * kRecordBytes % 1'000'000 == 0);
  std::string cmd = "dd if=/dev/zero of=" + (dir / "dd.bin").string() + " bs=1000000 count=" +
                    std::to_string(kRecords * kRecordBytes / 1'000'000) + " conv=fsync status=none";
  auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) std::abort();
  double s = seconds_since(t0);
  // Removed so that the file does not count as stored data in a later stored_bytes.
  std::filesystem::remove(dir / "dd.bin");
  return static_cast<double>(kRecords * kRecordBytes) / s;
}

// The steps run one after another against one server, with its CPU time read between them, so each
// difference belongs to one step. The parallel producers and dd come after the consumer and do not
// disturb the first two figures.
void BM_KafkaProduceConsume(benchmark::State& state) {
  ServerProcess server;
  for (auto _ : state) {
    const double cpu0 = server_cpu_seconds(server.pid);
    const double disk0 = stored_bytes(server.dir);
    double produced = produce_all(server);
    const double cpu1 = server_cpu_seconds(server.pid);
    // Growth of the data directory in millions of bytes, to be set against 100 for the values as
    // sent, before lz4.
    state.counters["stored_MB"] = (stored_bytes(server.dir) - disk0) / 1e6;
    double consumed = consume_all(server);
    const double cpu2 = server_cpu_seconds(server.pid);
    double parallel = produce_parallel(server);
    const double cpu3 = server_cpu_seconds(server.pid);
    double dd = dd_rate(server.dir);
    const double bytes = static_cast<double>(kRecords * kRecordBytes);
    state.counters["produce_rec_per_s"] = kRecords / produced;
    state.counters["produce_MB_per_s"] = bytes / produced / 1e6;
    state.counters["consume_rec_per_s"] = kRecords / consumed;
    state.counters["dd_fsync_MB_per_s"] = dd / 1e6;
    // Value bytes a second over dd's rate, with the values counted before compression: 100 MB in
    // 0.5 s against a dd rate of 400 MB/s gives 0.5.
    state.counters["produce_share_of_dd"] = (bytes / produced) / dd;
    state.counters["produce_server_cpu_s"] = cpu1 - cpu0;
    state.counters["consume_server_cpu_s"] = cpu2 - cpu1;
    state.counters["produce4_rec_per_s"] = kRecords / parallel;
    state.counters["produce4_share_of_dd"] = (bytes / parallel) / dd;
    state.counters["produce4_server_cpu_s"] = cpu3 - cpu2;
    // Only the single producer and the consumer make up the reported time; the parallel run and dd
    // show in the counters alone.
    state.SetIterationTime(produced + consumed);
  }
}
// One iteration, because the topics keep their records: a second would append to them and the
// consumer would read the first million again.
BENCHMARK(BM_KafkaProduceConsume)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// ---- the same records over HTTP ----

constexpr int kHttpConnections = 16;
// Must divide each connection's share, since a post is not cut short at its end. The share is
// 62,500, so 500 gives 125 posts; 600 would make the last post run into the next connection's
// records.
constexpr int kPerPost = 500;
constexpr int kReadLimit = 10000;

// The answer must hold the blank line that ends the headers.
std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

// The offsets an answer lists: how many records it carried and the last one's offset.
std::pair<int, std::int64_t> counted_offsets(const std::string& answer) {
  // With no record in the answer the result is 0 and -1, and callers stop on the 0.
  int n = 0;
  std::int64_t last = -1;
  for (auto at = answer.find("\"offset\":"); at != std::string::npos; at = answer.find("\"offset\":", at + 1)) {
    ++n;
    // Skips the nine characters of the quoted name and colon to reach the number.
    last = std::atoll(answer.c_str() + at + 9);
  }
  return {n, last};
}

// Each thread keeps one connection for all its posts and sends the next only after the answer to
// the last, so at most 16 requests are under way at once.
double http_publish_all(const ServerProcess& server, const std::string& stream) {
  const std::string target = "/v1/db/bench/streams/" + stream;
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < kHttpConnections; ++c)
    threads.emplace_back([&, c] {
      int fd = tarvik_bench::connect_to(server.http_port);
      std::string buf, value(kRecordBytes, 'x');
      const int share = kRecords / kHttpConnections;
      for (int first = c * share; first < (c + 1) * share; first += kPerPost) {
        std::string body = "{\"records\":[";
        for (int i = first; i < first + kPerPost; ++i) {
          std::snprintf(value.data(), 11, "%010d", i);
          // Puts back the x that snprintf replaced with its closing zero byte, which may not stand
          // unescaped in a JSON string.
          value[10] = 'x';
          if (i > first) body += ',';
          body += "{\"value\":\"" + value + "\"}";
        }
        body += "]}";
        if (!tarvik_bench::round_trip(fd, tarvik_bench::request("POST", target, server.key, body), buf)) std::abort();
      }
      ::close(fd);
    });
  for (auto& t : threads) t.join();
  return seconds_since(t0);
}

double http_read_all(const ServerProcess& server, const std::string& stream) {
  int fd = tarvik_bench::connect_to(server.http_port);
  std::string buf;
  auto t0 = std::chrono::steady_clock::now();
  int got = 0;
  std::int64_t from = 0;
  while (got < kRecords) {
    const std::string target = "/v1/db/bench/streams/" + stream + "?from=" + std::to_string(from) +
                               "&limit=" + std::to_string(kReadLimit);
    if (!tarvik_bench::round_trip(fd, tarvik_bench::request("GET", target, server.key), buf)) std::abort();
    auto [n, last] = counted_offsets(body_of(buf));
    // An empty answer would leave both got and from unchanged, and the loop would ask for the same
    // records for ever.
    if (n == 0) std::abort();
    got += n;
    // Goes on after the last record received, not by a fixed step, so an answer with fewer records
    // than the limit skips nothing. Full answers make it 100 requests.
    from = last + 1;
  }
  ::close(fd);
  return seconds_since(t0);
}

// Reads the stream through a group, two requests a round: next fetches records, and ack names the
// last offset received before more are asked for. The time therefore holds both.
double http_next_ack_all(const ServerProcess& server, const std::string& stream) {
  int fd = tarvik_bench::connect_to(server.http_port);
  std::string buf;
  const std::string group = "/v1/db/bench/streams/" + stream + "/groups/bench-reader";
  auto t0 = std::chrono::steady_clock::now();
  int got = 0;
  while (got < kRecords) {
    const std::string next = group + "/next?limit=" + std::to_string(kReadLimit);
    if (!tarvik_bench::round_trip(fd, tarvik_bench::request("POST", next, server.key, "{}"), buf)) std::abort();
    const std::string body = body_of(buf);
    // Counts only what stands before the "offsets" member, so that nothing in or after it is taken
    // for a record. If there is no such member the whole body is counted.
    auto [n, last] = counted_offsets(body.substr(0, body.find("\"offsets\":")));
    if (n == 0) std::abort();
    got += n;
    const std::string ack = "{\"offset\":" + std::to_string(last) + "}";
    if (!tarvik_bench::round_trip(fd, tarvik_bench::request("POST", group + "/ack", server.key, ack), buf))
      std::abort();
  }
  ::close(fd);
  return seconds_since(t0);
}

// One record a POST on one connection, each waiting for its commit: the latency a producer sees.
std::vector<double> http_single_latencies(const ServerProcess& server, int count) {
  int fd = tarvik_bench::connect_to(server.http_port);
  std::string buf;
  std::vector<double> ms;
  const std::string body = "{\"data\":\"" + std::string(kRecordBytes, 'y') + "\"}";
  for (int i = 0; i < count; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!tarvik_bench::round_trip(fd, tarvik_bench::request("POST", "/v1/db/bench/streams/single", server.key, body),
                                  buf))
      std::abort();
    ms.push_back(seconds_since(t0) * 1e3);
  }
  ::close(fd);
  // Sorted so that the caller can take percentiles by index; the order of sending is lost.
  std::sort(ms.begin(), ms.end());
  return ms;
}

void BM_HttpPublishRead(benchmark::State& state) {
  ServerProcess server;
  for (auto _ : state) {
    double published = http_publish_all(server, "http");
    double read = http_read_all(server, "http");
    double acked = http_next_ack_all(server, "http");
    auto single = http_single_latencies(server, 2000);
    state.counters["publish_rec_per_s"] = kRecords / published;
    state.counters["read_rec_per_s"] = kRecords / read;
    state.counters["next_ack_rec_per_s"] = kRecords / acked;
    state.counters["single_post_p50_ms"] = single[single.size() / 2];
    // Of 2000 sorted latencies this is number 1980 counted from 0, and the median above is number
    // 1000.
    state.counters["single_post_p99_ms"] = single[single.size() * 99 / 100];
    // The group reading and the single posts are left out of the reported time and show only in
    // their counters.
    state.SetIterationTime(published + read);
  }
}
// One iteration, as the stream names are fixed and a second would publish on top of the first
// one's records.
BENCHMARK(BM_HttpPublishRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
