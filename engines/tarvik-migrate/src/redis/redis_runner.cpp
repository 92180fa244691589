// The runner of a Redis-source job, from inspection to the cut-over. The job's mutex is held
// only to read or change the record, never across an exchange with the source or the cache.

#include "tarvik-migrate/redis_runner.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "redis/key_comparison.hpp"
#include "redis/keyspace_follower.hpp"
#include "redis/redis_probe.hpp"
#include "redis/round_reader.hpp"
#include "redis/source_database.hpp"
#include "redis/source_fence.hpp"
#include "sql/runner_support.hpp"
#include "tarvik-migrate/source_io.hpp"

namespace tarvik::inline migrate {
namespace {

using namespace std::chrono_literals;
using Step = std::expected<void, std::string>;

constexpr std::string_view kSettingPrefix = "notify-keyspace-events@";
// How long a cancelled job waits on any one answer of its source to set its notifications
// back. A source that answers at all answers a CONFIG SET in far less, so longer only keeps
// the cancel waiting on one that hangs; what it could not set back is named in the issues.
constexpr std::chrono::seconds kCleanUpWait{1};
constexpr std::size_t kChunk = 1000;

struct RunningFlag {
  std::atomic<bool>& flag;
  explicit RunningFlag(std::atomic<bool>& f) : flag(f) { flag = true; }
  ~RunningFlag() { flag = false; }
};

std::int64_t tolerance_of(const RedisProbe& p) { return p.absolute_expiry ? 1 : 1000; }

// An error issue stops a run, unless it concerns a database the job's filter leaves out.
const Issue* blocking_issue(const SourceSchema& schema, const std::vector<std::string>& only) {
  for (const auto& i : schema.issues) {
    if (i.level != Level::Error) continue;
    const bool is_table = std::ranges::any_of(schema.tables, [&](const SourceTable& t) { return t.name == i.object; });
    if (is_table && !only.empty() && std::ranges::find(only, i.object) == only.end()) continue;
    return &i;
  }
  return nullptr;
}

class RedisRun {
 public:
  RedisRun(SharedJob& shared, cache::CacheStore target, const std::string& url, const SaveFn& save)
      : shared_(shared), target_(std::move(target)), url_(url), save_(save) {}

  Step run();
  void stop_follower() {
    if (follower_) follower_->stop();
    follower_.reset();
  }
  void after_failure(const std::string& message);

 private:
  void change(const std::function<void(Job&)>& fn) { update_job(shared_, save_, fn); }
  void log(const std::string& line) {
    change([&](Job& j) { j.push_log(line); });
  }

  Step notifications_on();
  Step copy_table(const TableProgress& table);
  Step apply_changes();
  void set_notifications(const std::vector<RedisUrl>& targets);
  Step cancel();
  Step wait_loop();
  Step cutover();
  std::expected<std::uint64_t, std::string> repair();
  std::expected<Verification, std::string> verify();
  // Lifts the pause of a fenced cut-over that failed: the application still runs on the source.
  void unpause(const std::vector<RedisUrl>& paused);

  SharedJob& shared_;
  cache::CacheStore target_;
  const std::string& url_;
  const SaveFn& save_;
  RedisProbe probe_;
  std::unique_ptr<KeyspaceFollower> follower_;
  std::vector<std::uint32_t> dbs_;
  std::int64_t tolerance_ = 1000;
  std::map<std::string, std::uint64_t> module_keys_;
  bool refused_ = false;  // the last cut-over was refused: the job goes on
};

Step RedisRun::run() {
  auto probe = probe_redis_source(url_);
  if (!probe) return std::unexpected(probe.error());
  probe_ = std::move(*probe);
  const SourceSchema schema = redis_inspection(probe_, &target_);
  Job j = snapshot_job(shared_);
  if (const Issue* i = blocking_issue(schema, j.only)) return std::unexpected(i->message);
  const bool first_run = j.tables.empty();
  bool lift_pause = false;

  change([&](Job& job) {
    if (!job.schema)
      job.push_log(fill("inspected {}: {} databases, {} issues",
                        {schema.version, std::to_string(schema.tables.size()), std::to_string(schema.issues.size())}));
    job.schema = schema;
    if (job.follow && !schema.changeCapture) {
      job.push_log("changes cannot be followed: " + schema.changeCaptureNote);
      job.follow = false;
    }
    if (job.tables.empty()) {
      for (const auto& t : schema.tables) {
        if (!job.only.empty() && std::ranges::find(job.only, t.name) == job.only.end()) continue;
        job.tables.push_back({t.name, t.name, t.estimatedRows, 0, std::nullopt, false, std::nullopt});
      }
      job.phase = Phase::Copying;
    }
    if (job.phase == Phase::CuttingOver) {
      // Stopped inside a cut-over: whether the source was paused is not known here, and the
      // cut-over request is not remembered, so the operator asks again.
      job.phase = job.follow ? Phase::Following : Phase::Copied;
      job.push_log("the cut-over was interrupted by a restart; ask for it again");
      // A pause set before the restart would hold the application's writes for 30 days
      // while the job goes on without a cut-over. Only an unfenced cut-over, logged as
      // such, is known to have set none.
      const std::string unfenced = " fence: " + std::string(kNotFenced);
      const auto began = std::ranges::find_if(job.log.rbegin(), job.log.rend(),
                                              [](const std::string& l) { return l.ends_with(" cutting over"); });
      lift_pause = std::find_if(job.log.rbegin(), began, [&](const std::string& l) { return l.ends_with(unfenced); }) == began;
    }
  });
  if (lift_pause) unpause(probe_.targets);
  j = snapshot_job(shared_);

  if (j.follow) {
    if (auto on = notifications_on(); !on) return on;
    auto f = KeyspaceFollower::start(probe_.targets);
    if (!f) return std::unexpected(f.error());
    follower_ = std::move(*f);
  }

  for (const auto& t : j.tables) {
    if (t.done) continue;
    if (auto c = copy_table(t); !c) return c;
    if (snapshot_job(shared_).phase == Phase::Cancelled) return {};
  }
  if (!module_keys_.empty())
    change([&](Job& job) {
      for (const auto& [type, n] : module_keys_)
        job.push_log(fill("{} keys of module type {} were not copied", {std::to_string(n), type}));
    });

  for (const auto& t : j.tables) dbs_.push_back(database_number(t.name));
  tolerance_ = tolerance_of(probe_);

  if (!first_run) {
    auto n = repair();
    if (!n) return std::unexpected(n.error());
    log(fill("resumed: {} keys that changed while the job was down were brought up to date", {std::to_string(*n)}));
  }

  if (snapshot_job(shared_).phase == Phase::Copying) {
    const bool follow = snapshot_job(shared_).follow;
    change([&](Job& job) {
      job.phase = follow ? Phase::Following : Phase::Copied;
      job.push_log(follow ? "copied; following changes" : "copied");
    });
    if (!follow) {
      auto v = verify();
      if (!v) return std::unexpected(v.error());
      change([&](Job& job) {
        job.push_log(std::string("verified: ") + (v->ok ? "every key matches" : "differences found"));
        job.verification = std::move(*v);
      });
    }
  }
  return wait_loop();
}

Step RedisRun::notifications_on() {
  for (const auto& target : probe_.targets) {
    auto conn = RedisConn::connect(target);
    if (!conn) return std::unexpected(conn.error());
    const std::string label = conn->label();
    auto got = conn->query({"CONFIG", "GET", "notify-keyspace-events"});
    if (!got) return std::unexpected(got.error());
    if (got->is_error()) return std::unexpected(label + ": CONFIG GET: " + got->text);
    if (!got->is_array() || got->elements.size() != 2)
      return std::unexpected(label + ": CONFIG GET answered " + describe_reply(*got));
    const std::string current = got->elements[1].is_bulk() ? lossy_utf8(got->elements[1].text) : std::string();
    if (notifications_cover(current)) continue;
    const std::string name = std::string(kSettingPrefix) + label;
    change([&](Job& job) {
      if (std::ranges::none_of(job.sourceSettings, [&](const TextPair& p) { return p.first == name; }))
        job.sourceSettings.push_back({name, current});
    });
    std::string wanted;
    for (const char c : current)
      if (c != 'K' && c != 'A') wanted += c;
    wanted += "KA";
    auto set = conn->query({"CONFIG", "SET", "notify-keyspace-events", wanted});
    if (!set) return std::unexpected(set.error());
    if (set->is_error()) return std::unexpected(label + ": CONFIG SET notify-keyspace-events: " + set->text);
    log(fill("{}: keyspace notifications turned on ({}, was {})", {label, wanted, current}));
  }
  return {};
}

Step RedisRun::copy_table(const TableProgress& table) {
  const std::uint32_t n = database_number(table.name);
  // One connection walks the keys, two read them.
  std::vector<SourceDatabase> sources;
  for (int i = 0; i < 3; ++i) {
    auto source = SourceDatabase::open(probe_, n);
    if (!source) return std::unexpected(source.error());
    sources.push_back(std::move(*source));
  }
  LocalDatabase local(target_, static_cast<std::uint8_t>(n));
  ScanState scan;
  if (table.lastKey && !table.lastKey->empty()) {
    const JsonValue& first = (*table.lastKey)[0];
    if (first.kind() == JsonValue::Kind::U64) scan.index = static_cast<std::size_t>(first.as_u64());
    else if (first.kind() == JsonValue::Kind::I64 && first.as_i64() >= 0) scan.index = static_cast<std::size_t>(first.as_i64());
    scan.cursor = table.lastKey->size() > 1 && (*table.lastKey)[1].is_string() ? (*table.lastKey)[1].as_string() : "0";
  }
  RoundReader reader(std::move(sources), scan, shared_.cancel);
  for (;;) {
    if (shared_.cancel) return cancel();
    auto round = reader.next();
    if (!round) return std::unexpected(round.error());
    if (!*round) {
      if (shared_.cancel) return cancel();
      break;
    }
    const ReadRound& r = **round;
    std::int64_t copied = 0;
    for (const auto& d : r.dumps) {
      if (d)
        if (const auto* m = std::get_if<DumpModule>(&d->value)) ++module_keys_[m->type];
      if (d && !std::holds_alternative<DumpModule>(d->value)) ++copied;
    }
    // Keys gone since SCAN are deleted here too (their commands are a DEL); module types
    // give no commands and are left alone.
    if (auto w = local.write_keys(r.keys, r.dumps); !w) return std::unexpected(w.error());
    change([&](Job& job) {
      for (auto& t : job.tables)
        if (t.name == table.name) {
          t.rowsCopied += copied;
          t.lastKey = std::vector<JsonValue>{JsonValue(static_cast<std::uint64_t>(r.after.index)),
                                             JsonValue(r.after.cursor.empty() ? std::string("0") : r.after.cursor)};
          t.done = r.after.done;
        }
    });
  }
  change([&](Job& job) {
    for (const auto& t : job.tables)
      if (t.name == table.name) job.push_log(fill("{}: {} keys copied", {t.name, std::to_string(t.rowsCopied)}));
  });
  return {};
}

Step RedisRun::apply_changes() {
  if (!follower_) return {};
  const auto changed = follower_->take();
  if (changed.empty()) return {};
  std::map<std::uint32_t, std::vector<RedisBytes>> by_db;
  for (const auto& [db, key] : changed)
    if (std::ranges::find(dbs_, db) != dbs_.end()) by_db[db].push_back(key);
  std::uint64_t applied = 0;
  for (const auto& [n, keys] : by_db) {
    auto source = SourceDatabase::open(probe_, n);
    if (!source) return std::unexpected(source.error());
    LocalDatabase local(target_, static_cast<std::uint8_t>(n));
    for (std::size_t at = 0; at < keys.size(); at += kChunk) {
      const std::vector<RedisBytes> chunk(keys.begin() + static_cast<std::ptrdiff_t>(at),
                                          keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), at + kChunk)));
      auto dumps = source->dump_batch(chunk);
      if (!dumps) return std::unexpected(dumps.error());
      for (const auto& d : *dumps)
        if (!d || !std::holds_alternative<DumpModule>(d->value)) ++applied;
      if (auto w = local.write_keys(chunk, *dumps); !w) return std::unexpected(w.error());
    }
  }
  change([&](Job& job) {
    job.changesApplied += applied;
    job.lastChangeAt = now_rfc3339();
  });
  return {};
}

void RedisRun::set_notifications(const std::vector<RedisUrl>& targets) {
  const auto settings = snapshot_job(shared_).sourceSettings;
  for (const auto& s : settings) {
    if (!s.first.starts_with(kSettingPrefix)) continue;
    const std::string where = s.first.substr(kSettingPrefix.size());
    auto target = std::ranges::find_if(targets, [&](const RedisUrl& u) { return u.label() == where; });
    if (target == targets.end()) continue;
    std::expected<RedisReply, std::string> reply = std::unexpected(std::string());
    auto conn = RedisConn::connect(*target);
    if (!conn) reply = std::unexpected(conn.error());
    else reply = conn->query({"CONFIG", "SET", "notify-keyspace-events", s.second});
    change([&](Job& job) {
      if (reply && reply->kind == RedisReply::Kind::Simple) {
        std::erase_if(job.sourceSettings, [&](const TextPair& p) { return p.first == s.first; });
        job.push_log(fill("{}: notify-keyspace-events set back to {}", {where, s.second}));
      } else {
        job.issues.push_back({Level::Warning, where,
                              fill("notify-keyspace-events was not set back to {}: {}",
                                   {s.second, reply ? describe_reply(*reply) : reply.error()})});
      }
    });
  }
}

Step RedisRun::cancel() {
  {
    const SourceWaitCap cap(kCleanUpWait);
    set_notifications(probe_.targets);
  }
  change([](Job& job) {
    job.phase = Phase::Cancelled;
    job.push_log("cancelled");
  });
  return {};
}

std::expected<std::uint64_t, std::string> RedisRun::repair() {
  std::uint64_t written = 0;
  for (const auto n : dbs_) {
    auto source = SourceDatabase::open(probe_, n);
    if (!source) return std::unexpected(source.error());
    LocalDatabase local(target_, static_cast<std::uint8_t>(n));
    auto c = compare_keyspaces(*source, local, "db" + std::to_string(n), true, tolerance_, shared_.cancel);
    if (!c) return std::unexpected(c.error());
    written += c->repaired;
  }
  return written;
}

std::expected<Verification, std::string> RedisRun::verify() {
  const auto start = std::chrono::steady_clock::now();
  Verification v;
  for (const auto n : dbs_) {
    auto source = SourceDatabase::open(probe_, n);
    if (!source) return std::unexpected(source.error());
    LocalDatabase local(target_, static_cast<std::uint8_t>(n));
    auto c = compare_keyspaces(*source, local, "db" + std::to_string(n), false, tolerance_, shared_.cancel);
    if (!c) return std::unexpected(c.error());
    v.tables.push_back(std::move(c->check));
  }
  // The job copies the databases that held keys when it began. One the application filled
  // since would be left behind at the source: unless the operator chose the databases, it
  // counts as a difference, so that a cut-over does not report every key as matching.
  if (!probe_.url.db && snapshot_job(shared_).only.empty()) {
    auto counts = source_key_counts(probe_);
    if (!counts) return std::unexpected(counts.error());
    for (const auto& [n, keys] : *counts) {
      if (keys <= 0 || std::ranges::find(dbs_, n) != dbs_.end()) continue;
      const std::string count = std::to_string(keys);
      v.tables.push_back({"db" + std::to_string(n), keys, 0, keys, keys,
                          {fill("database {} holds {} keys and is not copied: it held none when the job began",
                                {std::to_string(n), count})}});
    }
  }
  v.ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  v.ok = std::ranges::all_of(v.tables, [](const TableCheck& t) { return t.mismatched == 0; });
  v.at = now_rfc3339();
  return v;
}

Step RedisRun::wait_loop() {
  while (!shared_.cancel) {
    if (shared_.cutover) {
      auto done = cutover();
      if (!done || !refused_) return done;
      refused_ = false;  // the job goes on in its phase
      continue;
    }
    if (follower_) {
      if (follower_->lost()) {
        stop_follower();
        auto f = KeyspaceFollower::start(probe_.targets);
        if (!f) return std::unexpected(f.error());
        follower_ = std::move(*f);
        auto n = repair();
        if (!n) return std::unexpected(n.error());
        log(fill("the notification connection dropped and was reopened; {} keys brought up to date", {std::to_string(*n)}));
      }
      if (auto a = apply_changes(); !a) return a;
    }
    shared_.stay_if_held();
    std::this_thread::sleep_for(100ms);
  }
  return cancel();
}

void RedisRun::unpause(const std::vector<RedisUrl>& paused) {
  const std::string trouble = lift_source_pause(paused);
  change([&](Job& job) {
    if (trouble.empty()) {
      job.push_log("the source's writes are no longer paused");
    } else {
      job.issues.push_back({Level::Warning, "fence", "the source's writes may still be paused: " + trouble});
      job.push_log("the source's writes may still be paused: " + trouble);
    }
  });
}

Step RedisRun::cutover() {
  shared_.cutover = false;
  const Phase before = snapshot_job(shared_).phase;
  change([](Job& job) {
    job.phase = Phase::CuttingOver;
    job.push_log("cutting over");
  });
  const bool fenced = shared_.fence;
  std::string fence_text(kNotFenced);
  std::vector<RedisUrl> paused;
  if (fenced) {
    auto p = pause_source_writes(probe_);
    if (!p) return std::unexpected(p.error());
    paused = std::move(*p);
    fence_text = kPausedFence;
  }
  log("fence: " + fence_text);
  auto fail = [&](std::string message) -> Step {
    if (!paused.empty()) unpause(paused);
    return std::unexpected(std::move(message));
  };
  if (follower_)
    if (auto a = apply_changes(); !a) return fail(a.error());
  auto repaired = repair();
  if (!repaired) return fail(repaired.error());
  auto v = verify();
  if (!v) return fail(v.error());
  if (!v->ok && !shared_.force) {
    // The application would move to keys that differ: the source takes its writes again and
    // the job goes on, its verification kept for the operator.
    if (!paused.empty()) unpause(paused);
    change([&](Job& job) {
      job.verification = std::move(*v);
      job.phase = before;
      job.push_log("cutover refused: the verification found differences; mend them, or cut over anyway with --force "
                   "(\"force\": true)");
    });
    refused_ = true;
    return {};
  }
  stop_follower();
  set_notifications(probe_.targets);
  const bool ok = v->ok;
  change([&](Job& job) {
    if (*repaired != 0)
      job.push_log(fill("{} keys differed at the cutover and were brought up to date", {std::to_string(*repaired)}));
    job.verification = std::move(*v);
    job.cutover = Cutover{now_rfc3339(), "", 0, fenced, fence_text};
    job.phase = Phase::CutOver;
    job.push_log(ok ? "cut over: every key matches; point the application at Tarvik"
                    : "cut over with differences, as asked: see the verification before switching the application");
  });
  return {};
}

void RedisRun::after_failure(const std::string& message) {
  // Only settings the job changed are set back: a job that ends before it changed any (one
  // whose source never answered) does not wait on the source once more.
  const auto settings = snapshot_job(shared_).sourceSettings;
  if (!settings.empty()) {
    // A cancel has ended the run's waits on the source; its clean-up opens new connections,
    // which the cancel no longer reaches, so they wait seconds, not the read time-out.
    std::optional<SourceWaitCap> cap;
    if (shared_.cancel) cap.emplace(kCleanUpWait);
    if (auto p = probe_redis_source(url_)) {
      set_notifications(p->targets);
    } else {
      change([&](Job& job) {
        for (const auto& s : settings)
          if (s.first.starts_with(kSettingPrefix))
            job.issues.push_back({Level::Warning, s.first.substr(kSettingPrefix.size()),
                                  fill("notify-keyspace-events was not set back to {}: {}", {s.second, p.error()})});
      });
    }
  }
  end_job_failed(shared_, save_, message);
}

}  // namespace

std::expected<SourceSchema, std::string> inspect_redis_source(const std::string& source_url, cache::CacheStore* local) {
  auto probe = probe_redis_source(source_url);
  if (!probe) return std::unexpected(probe.error());
  SourceSchema schema = redis_inspection(*probe, local);
  // A job makes each cache database a copy of its source database: what it held before is
  // replaced or, at the cutover, removed, so the operator hears of it before starting.
  if (local)
    for (const auto& [n, count] : probe->dbs) {
      if (n >= kLocalDatabases) continue;
      LocalCacheConn conn(*local, static_cast<std::uint8_t>(n));
      auto size = conn.query({"DBSIZE"});
      if (!size || size->kind != RedisReply::Kind::Int || size->integer <= 0) continue;
      schema.issues.push_back(
          {Level::Warning, "db" + std::to_string(n),
           fill("cache database {} here already holds {} keys: the copy replaces those the source also has, and the "
                "cutover removes the others",
                {std::to_string(n), std::to_string(size->integer)})});
    }
  return schema;
}

void run_redis_migration(SharedJob& job, cache::CacheStore target, const std::string& source_url, const SaveFn& save) {
  RunningFlag running(job.running);
  if (!phase_is_running(snapshot_job(job).phase)) return;
  RedisRun run(job, std::move(target), source_url, save);
  auto outcome = run.run();
  run.stop_follower();
  if (!outcome) run.after_failure(outcome.error());
}

}  // namespace tarvik::migrate
