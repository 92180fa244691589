// The runner of a Kafka-source job, from inspection to the cut-over. The job's mutex is held
// only to read or change the record, never while the source or the local log works.

#include "tarvik-migrate/kafka_runner.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "kafka/kafka_migration.hpp"
#include "sql/runner_support.hpp"
#include "tarvik-migrate/source_io.hpp"

namespace tarvik::inline migrate {
namespace {

using namespace std::chrono_literals;

constexpr std::int32_t kCopyWaitMs = 100;
constexpr std::int32_t kFollowWaitMs = 300;
constexpr auto kGroupEvery = 5s;
constexpr auto kNap = 200ms;
// A cut-over drains up to the source's end as it stands then; producers that were not stopped
// could keep it going for ever, so it gives up after this many passes and the verification
// shows what differs.
constexpr int kDrainPasses = 10000;

struct RunningFlag {
  std::atomic<bool>& flag;
  explicit RunningFlag(std::atomic<bool>& f) : flag(f) { flag = true; }
  ~RunningFlag() { flag = false; }
};

class KafkaRun {
 public:
  KafkaRun(SharedJob& shared, stream::StreamLog& log, const SaveFn& save, KafkaClient client)
      : shared_(shared), save_(save), client_(std::move(client)), steps_(client_, log) {}

  void run() {
    Job j = snapshot_job(shared_);
    if (shared_.cancel) return KafkaMigration::cancel(shared_, save_);
    if (j.phase == Phase::Inspecting || !j.schema) {
      if (!inspect()) return;
      j = snapshot_job(shared_);
    }
    follow_ = j.follow;
    for (const auto& t : j.tables) topics_.push_back(t.name);
    if (!take_groups()) return;
    if (j.phase == Phase::CuttingOver) {
      const Phase back = j.follow ? Phase::Following : Phase::Copied;
      change([&](Job& job) {
        job.phase = back;
        job.push_log("the cut-over was interrupted by a restart; ask for it again");
      });
      j.phase = back;
    }
    if (!start_partitions()) return;
    if (j.phase == Phase::Copying) {
      if (!copy()) return;
      const Phase next = follow_ ? Phase::Following : Phase::Copied;
      std::uint64_t records = 0;
      for (const auto& t : snapshot_job(shared_).tables) records += static_cast<std::uint64_t>(t.rowsCopied);
      change([&](Job& job) {
        job.phase = next;
        for (auto& t : job.tables) t.done = true;
        job.push_log(fill("copied: {} records in {} topics", {std::to_string(records), std::to_string(job.tables.size())}));
      });
      if (next == Phase::Copied && !verify_and_record()) return;
    }
    wait_loop();
  }

 private:
  void change(const std::function<void(Job&)>& fn) { update_job(shared_, save_, fn); }

  // While following, a failure is kept for the waiting loop, which asks the source again
  // (brokers restart); everywhere else it ends the job.
  void fail(const std::string& message) {
    if (following_) {
      lost_ = message;
      return;
    }
    end_job_failed(shared_, save_, message);
  }

  // The source failed while following: waits a pause that grows with each try (waking for a
  // request) and gives true to try again, or false once it has been lost for too long.
  bool wait_for_source(const std::string& error) {
    return lost_source_.wait([&] { return shared_.cancel || shared_.cutover; }, [&] {
      change([&](Job& job) { job.push_log(fill("lost the source while following ({}); trying again", {error})); });
    });
  }

  void flush_pending() {
    if (pending_.empty()) return;
    change([&](Job& job) {
      for (auto& i : pending_)
        if (std::ranges::find(job.issues, i) == job.issues.end()) job.issues.push_back(std::move(i));
    });
    pending_.clear();
  }

  bool inspect() {
    auto schema = inspect_kafka(client_);
    if (!schema) {
      fail(schema.error());
      return false;
    }
    const Job j = snapshot_job(shared_);
    // Consumers and producers find the topics under their own names, and the rollback writes
    // each local partition back to the source topic of the same name.
    if (!j.prefix.empty()) {
      fail("a Kafka migration keeps the topics' names: start it without a prefix");
      return false;
    }
    for (const auto& name : j.only)
      if (std::ranges::none_of(schema->tables, [&](const SourceTable& t) { return t.name == name; })) {
        // A listing of every topic leaves out those this user may not describe; asked by name,
        // the source tells a refusal from a topic it does not have.
        if (client_.url().topics.empty())
          if (auto named = client_.metadata(std::vector<std::string>{name});
              !named && named.error().find("UNKNOWN_TOPIC_OR_PARTITION") == std::string::npos) {
            fail(named.error());
            return false;
          }
        fail("the source has no topic " + name);
        return false;
      }
    std::vector<TableProgress> tables;
    for (const auto& t : schema->tables) {
      if (!j.only.empty() && std::ranges::find(j.only, t.name) == j.only.end()) continue;
      tables.push_back({t.name, t.name, t.estimatedRows, 0, std::nullopt, false, std::nullopt});
    }
    const std::size_t count = tables.size();
    change([&](Job& job) {
      job.schema = *schema;
      job.tables = std::move(tables);
      for (const auto& i : schema->issues) job.issues.push_back(i);
      job.phase = Phase::Copying;
      job.push_log(fill("inspected {} ({}): {} topics to copy", {schema->kind, schema->version, std::to_string(count)}));
    });
    return true;
  }

  bool take_groups() {
    if (client_.url().groups) {
      groups_ = *client_.url().groups;
      return true;
    }
    auto listed = client_.list_groups();
    if (!listed) {
      fail(listed.error());
      return false;
    }
    groups_ = std::move(*listed);
    return true;
  }

  // Groups made at the source since the job listed them, when its URL names none: their
  // offsets are copied and verified like the others.
  bool pick_up_new_groups() {
    if (client_.url().groups) return true;
    auto listed = client_.list_groups();
    if (!listed) {
      fail(listed.error());
      return false;
    }
    for (auto& g : *listed)
      if (std::ranges::find(groups_, g) == groups_.end()) groups_.push_back(std::move(g));
    return true;
  }

  // The source topics the job copies, as the source describes them now.
  KafkaResult<std::vector<TopicMetadata>> job_topics() {
    auto all = kafka_source_topics(client_);
    if (!all) return all;
    std::erase_if(*all, [&](const TopicMetadata& t) { return std::ranges::find(topics_, t.name) == topics_.end(); });
    return all;
  }

  bool start_partitions() {
    auto topics = job_topics();
    if (!topics) {
      fail(topics.error());
      return false;
    }
    auto started = steps_.start_new_partitions(*topics, pending_);
    flush_pending();
    if (!started) {
      fail(started.error());
      return false;
    }
    return true;
  }

  // Passes until every partition reached the stops read now; false when the job ended.
  bool drain(int limit) {
    auto stops = steps_.stop_offsets();
    if (!stops) {
      fail(stops.error());
      return false;
    }
    for (int n = 0; n < limit && !steps_.reached(*stops); ++n) {
      if (shared_.cancel) {
        KafkaMigration::cancel(shared_, save_);
        return false;
      }
      auto counts = steps_.fetch_pass(*stops, kCopyWaitMs, pending_);
      flush_pending();
      if (!counts) {
        fail(counts.error());
        return false;
      }
      steps_.record_progress(shared_, save_, &*counts);
    }
    return true;
  }

  bool copy() {
    if (!drain(INT32_MAX)) return false;
    return copy_groups();
  }

  bool copy_groups() {
    auto n = steps_.copy_group_offsets(groups_);
    if (!n) {
      fail(n.error());
      return false;
    }
    last_groups_ = std::chrono::steady_clock::now();
    return true;
  }

  // Topics that appeared at the source since the job began, when it copies all topics.
  bool pick_up_new_topics() {
    const Job j = snapshot_job(shared_);
    if (!j.only.empty()) return true;
    auto all = kafka_source_topics(client_);
    if (!all) {
      fail(all.error());
      return false;
    }
    std::vector<TableProgress> added;
    for (const auto& t : *all)
      if (std::ranges::find(topics_, t.name) == topics_.end()) {
        topics_.push_back(t.name);
        added.push_back({t.name, t.name, 0, 0, std::nullopt, true, std::nullopt});
      }
    if (!added.empty())
      change([&](Job& job) {
        for (auto& t : added) {
          job.push_log("new topic " + t.name + ": copying it too");
          job.tables.push_back(std::move(t));
        }
      });
    // New partitions of known topics are picked up alike.
    return start_partitions();
  }

  bool follow_once() {
    const OffsetMap before = steps_.positions();
    auto counts = steps_.fetch_pass(std::nullopt, kFollowWaitMs, pending_);
    flush_pending();
    if (!counts) {
      fail(counts.error());
      return false;
    }
    std::uint64_t n = 0;
    for (const auto& [t, c] : *counts) n += c;
    // A quiet source leaves the job file alone: a pass ends every 300 ms.
    if (n > 0 || steps_.positions() != before) {
      steps_.record_progress(shared_, save_, &*counts);
      if (n > 0)
        change([&](Job& job) {
          job.changesApplied += n;
          job.lastChangeAt = now_rfc3339();
        });
    }
    if (std::chrono::steady_clock::now() - last_groups_ >= kGroupEvery) {
      if (!pick_up_new_groups()) return false;
      if (!copy_groups()) return false;
      if (!pick_up_new_topics()) return false;
    }
    return true;
  }

  void nap() {
    const auto until = std::chrono::steady_clock::now() + kNap;
    while (std::chrono::steady_clock::now() < until && !shared_.cancel && !shared_.cutover) {
      shared_.stay_if_held();
      std::this_thread::sleep_for(10ms);
    }
  }

  void wait_loop() {
    for (;;) {
      if (shared_.cancel) return KafkaMigration::cancel(shared_, save_);
      if (shared_.cutover) {
        if (cut_over()) return;
        continue;
      }
      if (follow_) {
        following_ = true;
        const bool on = follow_once();
        following_ = false;
        if (on) {
          if (lost_source_.lost()) change([](Job& job) { job.push_log("the source answers again"); });
          lost_source_.answered();
          continue;
        }
        if (!lost_) return;
        const std::string error = std::exchange(lost_, std::nullopt).value();
        if (!wait_for_source(error)) return fail(error);
      } else {
        nap();
      }
    }
  }

  bool verify_and_record() {
    auto v = steps_.verify(groups_);
    if (!v) {
      fail(v.error());
      return false;
    }
    change([&](Job& job) {
      job.push_log(std::string("verified: ") + (v->ok ? "every record matches" : "differences found"));
      job.verification = std::move(*v);
    });
    return true;
  }

  // True when the job ended (cut over or failed); false when the cut-over was refused and the
  // job goes on in its phase.
  bool cut_over() {
    shared_.cutover = false;
    const Phase before = snapshot_job(shared_).phase;
    // Kafka has no way to refuse producers: a fence asked for cannot be set, and a cut-over
    // that went on without it would take the application's last records for fenced.
    if (shared_.fence) {
      change([&](Job& job) {
        job.push_log("cutover refused: Kafka cannot refuse writes; stop the producers and cut over without fencing");
      });
      return false;
    }
    change([&](Job& job) {
      job.phase = Phase::CuttingOver;
      job.push_log("cutting over");
      job.push_log("not fenced: the operator stopped the producers");
    });
    if (!drain(kDrainPasses)) return true;
    if (!pick_up_new_groups()) return true;
    if (!copy_groups()) return true;
    auto v = steps_.verify(groups_);
    if (!v) {
      fail(v.error());
      return true;
    }
    if (!v->ok && !shared_.force) {
      change([&](Job& job) {
        job.push_log("verified: differences found");
        job.verification = std::move(*v);
        job.phase = before;
        job.push_log("cutover refused: the verification found differences; mend them, or cut over anyway with --force "
                     "(\"force\": true)");
      });
      return false;
    }
    JsonObject at;
    for (const auto& [key, offset] : steps_.positions()) at.set(partition_name(key), JsonValue(offset));
    Cutover record{now_rfc3339(), JsonValue(std::move(at)).dump(), 0, false, std::string(kNotFenced)};
    const bool ok = v->ok;
    change([&](Job& job) {
      job.push_log(std::string("verified: ") + (ok ? "every record matches" : "differences found"));
      job.verification = std::move(*v);
      job.cutover = std::move(record);
      job.position.reset();
      job.phase = Phase::CutOver;
      job.push_log(ok ? "cut over: every record matches; point the application at Tarvik"
                      : "cut over with differences, as asked: see the verification before switching the application");
    });
    return true;
  }

  SharedJob& shared_;
  const SaveFn& save_;
  KafkaClient client_;
  KafkaMigration steps_;
  bool follow_ = false;
  std::vector<std::string> topics_;
  std::vector<std::string> groups_;
  std::vector<Issue> pending_;
  std::chrono::steady_clock::time_point last_groups_{};
  bool following_ = false;
  std::optional<std::string> lost_;
  LostSource lost_source_;
};

}  // namespace

std::expected<void, std::string> check_kafka_url(const std::string& source_url) {
  auto url = parse_kafka_url(source_url);
  if (!url) return std::unexpected(url.error());
  return {};
}

std::expected<SourceSchema, std::string> inspect_kafka_source(const std::string& source_url) {
  auto client = connect_kafka(source_url);
  if (!client) return std::unexpected(client.error());
  return inspect_kafka(*client);
}

void run_kafka_migration(SharedJob& job, stream::StreamLog& target, const std::string& source_url, const SaveFn& save) {
  RunningFlag running(job.running);
  if (!phase_is_running(snapshot_job(job).phase)) return;
  auto client = connect_kafka(source_url);
  if (!client) {
    end_job_failed(job, save, client.error());
    return;
  }
  KafkaRun(job, target, save, std::move(*client)).run();
}

}  // namespace tarvik::migrate
