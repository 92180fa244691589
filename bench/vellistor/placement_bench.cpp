// Where small commits put their pages, and what the file and its free list come to over a
// long mix of them. The device flushes pages that lie together far faster than as many
// scattered ones, while a placement that only ever takes runs grows the file and leaves every
// commit a longer free list to write; this shows both sides of that trade.
//
//   placement_bench [rows per commit] [commits per phase]     (defaults 16 and 20000)
//
// A table of random keys and a change log of growing keys, trimmed to its last 20,000 entries,
// take commits of [rows per commit] rows each: first inserts alone, then a mix of inserts
// (50%), updates (30%) and deletes (20%) of random rows. A snapshot is held and renewed every 8
// commits, as readers hold freed pages back. For every phase it prints per commit the pages
// written, the runs of neighbouring pages they form and the 512 KiB stretches of the file they
// touch, then the file's pages, its free pages and the pages of its free list, at the phase's
// end and at most during it. With PLACEMENT_FILE=path the store is that file (made anew) and
// each commit durable, and the mean time of a flush is printed as well.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "memory_disk.hpp"
#include "vellistor/disk.hpp"
#include "vellistor/store.hpp"

namespace {

[[noreturn]] void die(const std::string& m) {
  std::fprintf(stderr, "placement_bench: %s\n", m.c_str());
  std::exit(1);
}

template <class T>
T must(vellistor::Result<T> r) {
  if (!r) die(r.error().message);
  return std::move(*r);
}
void must(vellistor::Result<void> r) {
  if (!r) die(r.error().message);
}

// What the pages written between two flushes looked like, summed over the flushes.
struct Written {
  std::uint64_t flushes = 0, pages = 0, runs = 0, stretches = 0, calls = 0;
  double flush_seconds = 0;
};

// A disk that passes everything on and keeps, for every flush, which pages were written
// before it (the headers apart).
class RecordingDisk final : public vellistor::Disk {
 public:
  explicit RecordingDisk(std::unique_ptr<vellistor::Disk> inner) : inner_(std::move(inner)) {}
  Written totals;

  vellistor::Result<void> read_at(std::uint64_t page, std::span<std::uint8_t> buf) override {
    return inner_->read_at(page, buf);
  }
  vellistor::Result<void> write_at(std::uint64_t page, std::span<const std::uint8_t> bytes) override {
    if (page >= 2) {
      note(page, bytes.data());
      ++totals.calls;
    }
    return inner_->write_at(page, bytes);
  }
  vellistor::Result<void> write_pages(std::uint64_t first, std::span<const std::uint8_t* const> pages) override {
    for (std::size_t i = 0; i < pages.size(); ++i) note(first + i, pages[i]);
    ++totals.calls;
    return inner_->write_pages(first, pages);
  }
  vellistor::Result<void> sync() override {
    const auto t = std::chrono::steady_clock::now();
    auto r = inner_->sync();
    totals.flush_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    std::sort(pages_.begin(), pages_.end());
    pages_.erase(std::unique(pages_.begin(), pages_.end()), pages_.end());
    if (!pages_.empty()) {
      ++totals.flushes;
      totals.pages += pages_.size();
      for (std::size_t i = 0; i < pages_.size(); ++i) {
        totals.runs += i == 0 || pages_[i - 1] + 1 != pages_[i];
        totals.stretches += i == 0 || pages_[i - 1] / 64 != pages_[i] / 64;
      }
    }
    pages_.clear();
    list_pages = list_written_;
    list_written_ = 0;
    return r;
  }
  // Pages of the free list the last flush wrote: every commit writes the whole list again.
  std::uint64_t list_pages = 0;
  vellistor::Result<std::uint64_t> len_pages() override { return inner_->len_pages(); }
  vellistor::Result<void> set_len_pages(std::uint64_t pages) override { return inner_->set_len_pages(pages); }
  std::optional<Mapped> mapped_page(std::uint64_t page) override { return inner_->mapped_page(page); }
  void start_writeback() override { inner_->start_writeback(); }

 private:
  std::unique_ptr<vellistor::Disk> inner_;
  std::vector<std::uint64_t> pages_;
  std::uint64_t list_written_ = 0;
  void note(std::uint64_t page, const std::uint8_t* bytes) {
    pages_.push_back(page);
    list_written_ += bytes[4] == kFreeListKind;
  }
  static constexpr std::uint8_t kFreeListKind = 4;  // the page kind byte of a free-list page
};

std::string be64(std::uint64_t v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) s[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t group = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 16;
  const std::size_t commits = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20000;
  const char* file = std::getenv("PLACEMENT_FILE");
  std::unique_ptr<vellistor::Disk> inner;
  if (file) {
    std::filesystem::remove(file);
    inner = must(vellistor::FileDisk::create(file));
  } else {
    inner = std::make_unique<MemoryDisk>();
  }
  auto owned = std::make_unique<RecordingDisk>(std::move(inner));
  RecordingDisk* disk = owned.get();
  vellistor::Store store = must(vellistor::Store::create(std::move(owned)));

  std::mt19937_64 rng(7);
  std::vector<std::string> live;  // the table's keys
  std::uint64_t log_next = 0, log_first = 0;
  constexpr std::uint64_t kLogKept = 20000;
  const std::string row_value(40, 'r'), log_value(80, 'l');
  std::optional<vellistor::ReadTxn> reader;

  std::printf("%zu rows per commit, %zu commits per phase%s\n", group, commits, file ? ", durable on a file" : "");
  std::printf("%-8s %8s %8s %8s %9s %10s %10s %10s %10s %10s\n", "phase", "pages", "runs", "512KiB", "flush ms",
              "file pgs", "max file", "free pgs", "list pgs", "max list");
  for (int phase = 0; phase < 2; ++phase) {
    disk->totals = {};
    std::uint64_t max_file = 0, max_list = 0;
    for (std::size_t c = 0; c < commits; ++c) {
      if (c % 8 == 0) reader.emplace(store.begin_read());
      auto w = must(store.begin_write());
      for (std::size_t i = 0; i < group; ++i) {
        const auto pick = rng() % 10;
        if (phase == 0 || pick < 5 || live.empty()) {
          live.push_back(be64(rng()));
          must(w.insert("rows", live.back(), row_value));
        } else if (pick < 8) {
          must(w.insert("rows", live[rng() % live.size()], row_value));
        } else {
          const std::size_t at = rng() % live.size();
          must(w.erase("rows", live[at]));
          live[at] = std::move(live.back());
          live.pop_back();
        }
        must(w.insert("log", be64(log_next++), log_value));
      }
      while (log_next - log_first > kLogKept) must(w.erase("log", be64(log_first++)));
      must(w.commit());
      max_file = std::max(max_file, store.stats().page_count);
      max_list = std::max(max_list, disk->list_pages);
    }
    const auto st = store.stats();
    const auto& t = disk->totals;
    const double n = static_cast<double>(std::max<std::uint64_t>(t.flushes, 1));
    std::printf("%-8s %8.1f %8.1f %8.1f %9.3f %10llu %10llu %10llu %10llu %10llu\n", phase == 0 ? "inserts" : "mix",
                static_cast<double>(t.pages) / n, static_cast<double>(t.runs) / n, static_cast<double>(t.stretches) / n,
                t.flush_seconds * 1e3 / n, static_cast<unsigned long long>(st.page_count),
                static_cast<unsigned long long>(max_file), static_cast<unsigned long long>(st.free_pages),
                static_cast<unsigned long long>(disk->list_pages), static_cast<unsigned long long>(max_list));
  }
  reader.reset();
  auto report = must(store.check());
  if (!report.sound()) die("the store is not sound: " + report.problems.front());
  std::printf("in use at the end: %llu pages of %llu\n", static_cast<unsigned long long>(report.pages - report.free_pages),
              static_cast<unsigned long long>(report.pages));
  if (file) std::filesystem::remove(file);
  return 0;
}
