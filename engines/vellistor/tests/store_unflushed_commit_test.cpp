// Commits whose flush the store's own thread makes after they return: readers see them at
// once, the next writer begins only once the flush has ended, a crash before it leaves the
// generation before, and a flush that fails refuses every later writer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "mem_disk.hpp"
#include "test_util.hpp"
#include "vellistor/store.hpp"

namespace vellistor {
namespace {

using namespace testing;

std::string value_of(const Store& store, const std::string& key) {
  auto v = must(store.begin_read().get("t", key));
  return v ? std::string(v->begin(), v->end()) : std::string("(none)");
}

void put(Store& store, const std::string& key, const std::string& value) {
  auto w = must(store.begin_write());
  must(w.insert("t", key, value));
  must(w.commit());
}

TEST(VellistorUnflushedCommit, ReadersSeeItAtOnceAndTheNextWriterWaitsForItsFlush) {
  auto f = std::make_shared<MemFile>();
  auto store = must(Store::create(mem_disk(f), 16, 16));
  put(store, "k", "v1");
  const std::uint64_t before = store.stats().generation;
  f->start_tracking();

  // The flush the commit leaves is held until the test lets it go.
  std::promise<void> flushing, go;
  auto released = go.get_future().share();
  std::atomic<bool> hold{true};
  f->on_sync = [&] {
    if (!hold.exchange(false)) return;
    flushing.set_value();
    released.wait();
  };
  {
    auto w = must(store.begin_write());
    must(w.insert("t", "k", "v2"));
    must(w.commit_unflushed());
  }
  flushing.get_future().wait();  // the commit returned; its flush has begun and not ended
  EXPECT_EQ(store.stats().generation, before + 1);
  EXPECT_EQ(value_of(store, "k"), "v2");

  // A crash now leaves either generation, never anything between: the durable bytes hold the
  // one before, and with every write of the commit landed, this one.
  {
    auto durable = std::make_shared<MemFile>();
    durable->bytes = f->synced;
    auto reopened = must(Store::open(mem_disk(durable), 16, 16));
    EXPECT_EQ(reopened.stats().generation, before);
    EXPECT_EQ(value_of(reopened, "k"), "v1");
    auto landed = std::make_shared<MemFile>();
    landed->bytes = f->bytes;
    auto whole = must(Store::open(mem_disk(landed), 16, 16));
    EXPECT_EQ(whole.stats().generation, before + 1);
    EXPECT_EQ(value_of(whole, "k"), "v2");
  }

  const int writes = f->writes;
  std::atomic<bool> began{false};
  std::thread next([&] {
    auto w = must(store.begin_write());
    began = true;
    must(w.insert("t", "k", "v3"));
    must(w.commit());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(began.load()) << "a writer began before the last commit was flushed";
  EXPECT_EQ(f->writes, writes);
  go.set_value();
  next.join();
  EXPECT_TRUE(began.load());
  EXPECT_EQ(value_of(store, "k"), "v3");
  EXPECT_EQ(f->unsynced.size(), 0u);

  // A store closed while a flush is owed makes it first.
  {
    auto w = must(store.begin_write());
    must(w.insert("t", "k", "v4"));
    must(w.commit_unflushed());
  }
  store = must(Store::create(mem_disk(std::make_shared<MemFile>()), 16, 16));
  EXPECT_EQ(f->unsynced.size(), 0u);
  EXPECT_EQ(f->synced, f->bytes);
  auto reopened = must(Store::open(mem_disk(f), 16, 16));
  EXPECT_EQ(value_of(reopened, "k"), "v4");
}

TEST(VellistorUnflushedCommit, AFailedFlushRefusesLaterWritersWithItsReason) {
  auto f = std::make_shared<MemFile>();
  auto store = must(Store::create(mem_disk(f), 16, 16));
  put(store, "k", "v1");
  f->fail_sync = true;
  {
    auto w = must(store.begin_write());
    must(w.insert("t", "k", "v2"));
    EXPECT_TRUE(w.commit_unflushed());  // the flush comes after
  }
  auto next = store.begin_write();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind, StoreErrorKind::Failed);
  EXPECT_NE(next.error().message.find("flushing an earlier commit failed (injected sync failure)"), std::string::npos)
      << next.error().message;
  EXPECT_EQ(value_of(store, "k"), "v2");  // readers go on
  f->fail_sync = false;
  EXPECT_FALSE(store.begin_write());
}

}  // namespace
}  // namespace vellistor
