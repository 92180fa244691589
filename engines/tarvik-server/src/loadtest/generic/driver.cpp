/*
 * Runs one load test from start to end and returns the reason it ended. The first business is made
 * before any worker starts; then the workers step through the workload, another thread adds
 * businesses and notes, and the calling thread samples the host, ships the log and watches the
 * data size. The threads share the workload and its stop flag, and the AI thread hands over its
 * reason for ending through a slot. At the end the flag is set, the threads are joined and the
 * remaining businesses are retired, in that order.
 */
#include <cstdio>
#include <thread>

#include "loadtest/ai_client.hpp"
#include "loadtest/generic_workload.hpp"
#include "loadtest/host_load.hpp"
#include "loadtest/prepare_run.hpp"
#include "runtime/app_state.hpp"
#include "loadtest/generic/generic_workload.hpp"
#include "loadtest/generic/run_rules.hpp"

namespace tarvik::server {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct IntensityRow {
  std::string_view name;
  unsigned workers;
  std::chrono::seconds new_business;
  std::chrono::seconds notes;
};

// The numeric value of the intensity is the index into this table, so the rows must stay in the
// enumeration's order.
constexpr IntensityRow intensity_rows[] = {
    {"light", 4, 600s, 60s},
    {"medium", 12, 240s, 20s},
    {"heavy", 24, 90s, 8s},
};

constexpr auto tick = 2s;
constexpr auto budget_every = 30s;
constexpr std::uint64_t data_budget_mb = 2048;

// The reason the AI thread gives for ending the run.
struct ReasonSlot {
  std::mutex mu;
  std::optional<std::string> reason;
  void put(std::string r) {
    std::lock_guard lock(mu);
    reason = std::move(r);
  }
  std::optional<std::string> take() {
    // Empties the slot while reading it, so a reason is delivered once.
    std::lock_guard lock(mu);
    return std::exchange(reason, std::nullopt);
  }
};

void ai_thread(GenericWorkload& w, const std::optional<AiConfig>& ai, double budget, ReasonSlot& slot) {
  const IntensityRow& row = intensity_rows[static_cast<int>(w.intensity)];
  // The clocks start at the present, because the run has just made its first business and read its
  // balance.
  SteadyTime last_balance = Clock::now(), last_business = Clock::now(), last_notes = Clock::now();
  while (!w.run->stop.load()) {
    std::this_thread::sleep_for(500ms);
    std::optional<std::string> reason;
    if (ai && Clock::now() - last_balance > 60s) {
      last_balance = Clock::now();
      // A balance that cannot be read is passed over; the next try comes after another minute.
      if (const auto b = check_ai_balance(ai->url, ai->key)) {
        const auto at_start = w.run->with_stats([&](RunStats& s) {
          s.balance = *b;
          return s.balanceAtStart;
        });
        reason = ai_credit_reason(*b, at_start, budget);
      }
    }
    // Once there is a reason to end, this step and the next are skipped, so no further AI request
    // is made.
    if (!reason && Clock::now() - last_business > row.new_business) {
      last_business = Clock::now();
      if (auto r = design_business(w, ai); !r) reason = r.error();
    }
    if (!reason && ai && Clock::now() - last_notes > row.notes) {
      last_notes = Clock::now();
      if (auto r = write_ai_notes(w, ai); !r) reason = r.error();
    }
    if (reason) {
      slot.put(std::move(*reason));
      return;
    }
  }
}

}  // namespace

std::string run_generic_workload_on(const std::shared_ptr<GenericWorkload>& shared) {
  GenericWorkload& w = *shared;
  LoadRun& run = *w.run;
  const IntensityRow& row = intensity_rows[static_cast<int>(w.intensity)];

  std::optional<AiConfig> ai;
  if (auto key = unseal_ai_key(run)) {
    const Settings s = run.settings();
    ai = AiConfig{s.url, s.model, std::move(*key)};
  }
  const double budget = run.budget_usd();
  run.log("info", "server",
          "load test started: " + std::string(row.name) + " (" + std::to_string(row.workers) + " workers)" +
              (ai ? ", AI businesses" : ", built-in businesses (no AI key)") +
              (budget > 0 ? ", budget $" + fixed_decimals(budget, 2) : ""));
  if (ai) {
    const auto balance = check_ai_balance(ai->url, ai->key);
    run.with_stats([&](RunStats& s) {
      s.balanceAtStart = balance;
      s.balance = balance;
    });
    if (balance) run.log("info", "ai", "AI balance at start: $" + fixed_decimals(*balance, 2));
  }
  // Runs before any thread exists, so an error can be returned at once with nothing to join.
  if (auto first = design_business(w, ai); !first) return first.error();

  GenericClient driver(w);
  std::vector<std::thread> workers;
  for (unsigned n = 0; n < row.workers; ++n) {
    try {
      // Each thread holds its own shared pointer, which keeps the workload alive as long as the
      // thread runs.
      workers.emplace_back([shared, n] {
        const std::string name = "loadtest-" + std::to_string(n);
        pthread_setname_np(pthread_self(), name.c_str());
        GenericClient c(*shared);
        while (!shared->run->stop.load()) generic_worker_step(*shared, c);
      });
    } catch (const std::system_error& e) {
      run.log("warn", "server", "worker " + std::to_string(n) + " could not start: " + e.what());
    }
  }
  auto slot = std::make_shared<ReasonSlot>();
  std::thread ai_worker;
  try {
    ai_worker = std::thread([shared, ai, budget, slot] {
      pthread_setname_np(pthread_self(), "loadtest-ai");
      ai_thread(*shared, ai, budget, *slot);
    });
  } catch (const std::system_error& e) {
    // Without it no new businesses come and a spent budget goes unseen: the run ends.
    slot->put(std::string("the AI thread could not start: ") + e.what());
  }

  // Set back by more than budget_every, so the data size is measured on the first pass.
  SteadyTime last_budget = Clock::now() - 60s;
  std::uint64_t shipped = 0;
  {
    const std::uint64_t latest = run.log_page(0, 1).last;
    // Begins ten entries before the latest: 25 gives 15, while 8 gives 0, as the unsigned
    // subtraction must not go below zero.
    shipped = latest > 10 ? latest - 10 : 0;
  }
  HostCpuSampler cpu_sampler;
  std::optional<double> smoothed_cpu;
  HostPause pause;
  std::string reason;
  for (;;) {
    std::this_thread::sleep_for(tick);
    if (run.stop.load()) {
      reason = run.stop_reason();
      break;
    }
    if (auto r = slot->take()) {
      reason = std::move(*r);
      break;
    }
    const double sample = cpu_sampler.sample();
    // A new sample counts for 30 percent: after 50, a sample of 90 gives 35 + 27 = 62. The first
    // one is taken as it is.
    const double cpu = smoothed_cpu ? 0.7 * *smoothed_cpu + 0.3 * sample : sample;
    smoothed_cpu = cpu;
    const double memory = host_memory_percent();
    std::optional<PauseChange> change;
    run.with_stats([&](RunStats& s) {
      s.cpu = cpu;
      s.memory = memory;
      const SteadyTime now = Clock::now();
      // Without an earlier mark there is no rate yet. Later, 500 more operations after 2 seconds
      // give 250 per second; the lower bound of 0.001 keeps the divisor above zero.
      if (s.lastRateAt) {
        const double secs = std::max(std::chrono::duration<double>(now - *s.lastRateAt).count(), 0.001);
        s.opsPerSecond = static_cast<double>(s.ops - s.opsAtLastRate) / secs;
      }
      s.opsAtLastRate = s.ops;
      s.lastRateAt = now;
      change = apply_host_pause(pause, cpu, memory, now);
      s.users_paused = pause.paused;
    });
    if (change) run.log(change->paused ? "warn" : "info", "server", std::move(change->msg));

    if (Clock::now() - last_budget > budget_every) {
      last_budget = Clock::now();
      const std::uint64_t mb = loadtest_data_mb(w.data_dir);
      run.with_stats([&](RunStats& s) { s.diskMb = mb; });
      if (mb > data_budget_mb) {
        std::shared_ptr<Business> oldest;
        {
          std::lock_guard lock(w.ctx->businesses_mu);
          // One business must stay for the workers, so the oldest goes only when there are two or
          // more, and one at most per check.
          if (w.ctx->businesses.size() >= 2) {
            oldest = std::move(w.ctx->businesses.front());
            w.ctx->businesses.erase(w.ctx->businesses.begin());
          }
        }
        run.log("warn", "vellistor",
                "test data at " + std::to_string(mb) + " MB, over the " + std::to_string(data_budget_mb) + " MB budget");
        if (oldest) retire_business(w, driver, *oldest);
      }
    }
    driver.ship_log(shipped);
  }

  driver.ship_log(shipped);
  // Must come before the joins: after a reason from the slot the flag may still be unset, and the
  // workers would loop on.
  run.stop.store(true);
  if (ai_worker.joinable()) ai_worker.join();
  for (std::thread& t : workers) t.join();
  // The businesses still live are retired too: the next run numbers its businesses from 1
  // again and creates tables of the same names.
  std::vector<std::shared_ptr<Business>> live;
  {
    std::lock_guard lock(w.ctx->businesses_mu);
    // With the AI thread and the workers joined, nothing they do can add a business or use its
    // tables while these are dropped.
    live.swap(w.ctx->businesses);
  }
  for (const auto& b : live) retire_business(w, driver, *b);
  return reason;
}

std::string run_generic_workload(const PreparedRun& prepared) {
  auto w = std::make_shared<GenericWorkload>();
  w->run = prepared.run;
  w->ctx = prepared.context;
  w->data_dir = prepared.app->data_dir;
  w->intensity = prepared.intensity;
  return run_generic_workload_on(w);
}

}  // namespace tarvik::server
