#pragma once

// Writes of a share from several callers made durable by one commit of its page store. The
// first caller to find no commit running becomes the writer: once it has the store's writer
// slot it takes every write waiting then, its own among them, and commits them together; the
// others wait for it and get their own outcome. The sync a commit waits for is the same for one
// write as for sixteen, so the callers of a busy share share it.
//
// A write that fails leaves the others alone: the group is given up and each of its writes is
// done again in a transaction of its own, so each gets the answer it would have got alone.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "tarvik-values/sql_error.hpp"
#include "vellistor/store.hpp"

namespace tarvik::spread {

class GroupWrite {
 public:
  // Puts the write's changes into the transaction; it may run more than once (a group given
  // up is done again write by write), each time into a transaction without its earlier changes.
  using Fill = std::function<SqlResult<void>(vellistor::WriteTxn&)>;

  explicit GroupWrite(vellistor::Store& store) : store_(store) {}

  // Returns once the write is durable, or with the error that kept it from being so. Without
  // `flush`, once readers see it: the store makes it durable right after, and its next writer
  // waits for that (vellistor::WriteTxn::commit_unflushed); a group flushes when any of its
  // writes asks to.
  SqlResult<void> write(const Fill& fill, bool flush = true);

  // Writes queued for the next commit and not yet taken into one.
  std::size_t waiting();

 private:
  struct Waiting {
    const Fill* fill = nullptr;
    bool flush = true;
    std::optional<SqlResult<void>> result;
    bool done = false;
  };

  void run();

  vellistor::Store& store_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  std::vector<Waiting*> queue_;
};

}  // namespace tarvik::spread
