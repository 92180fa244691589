// Savepoints: a stack of page logs that lets a write transaction undo part of its work.
//
// Only the transaction's own pages are logged, each at most once per savepoint (its oldest
// pre-image). Committed pages never need a log: changing one copies it to a page allocated
// after the savepoint, and the committed page's place on the freed list is undone by cutting
// the list back to its remembered length.

#include <algorithm>

#include "msg.hpp"

#include "write_state.hpp"

namespace vellistor {

namespace detail {

Result<void> WriteState::log_page_change(std::uint64_t page, bool freeing) {
  if (savepoints.empty()) return {};
  auto& sp = savepoints.back();
  if (sp.logged.contains(page)) {
    if (freeing) sp.log.push_back({PageLogEntry::Kind::Freed, page, nullptr});
    return {};
  }
  std::shared_ptr<const Page> content;
  if (auto it = dirty.find(page); it != dirty.end()) {
    content = it->second;
  } else {
    Page p = TARVIK_TRY(read_page(*store, page, true));
    content = std::make_shared<const Page>(std::move(p));
  }
  sp.logged.insert(page);
  sp.log.push_back({freeing ? PageLogEntry::Kind::Freed : PageLogEntry::Kind::Modified, page, std::move(content)});
  return {};
}

// Spares are kept only while they are few and small, so that a large transaction's logs are
// not held past it.
constexpr std::size_t kSpareSavepoints = 8;
constexpr std::size_t kSpareLog = 256;

void WriteState::drop_savepoints(std::size_t from) {
  for (std::size_t i = from; i < savepoints.size(); ++i) {
    Savepoint& sp = savepoints[i];
    if (spare_savepoints.size() >= kSpareSavepoints || sp.log.capacity() > kSpareLog) continue;
    // The log's pre-images are let go of now, as they were when a savepoint was destroyed.
    sp.log.clear();
    sp.logged.clear();
    spare_savepoints.push_back(std::move(sp));
  }
  savepoints.resize(std::min(from, savepoints.size()));
}

}  // namespace detail

std::size_t WriteTxn::savepoint() {
  if (finished()) return 0;
  auto& w = *w_;
  if (w.spare_savepoints.empty()) {
    // A statement's savepoint logs the dozen or so pages its change allocates and copies.
    w.spare_savepoints.emplace_back().log.reserve(16);
  }
  detail::Savepoint& sp = w.savepoints.emplace_back(std::move(w.spare_savepoints.back()));
  w.spare_savepoints.pop_back();
  sp.roots = w.roots;
  sp.freed_len = w.freed.size();
  sp.capture_len = w.capture ? w.capture->size() : 0;
  return w.savepoints.size() - 1;
}

Result<void> WriteTxn::rollback_to_savepoint(std::size_t n) {
  if (finished()) return fail(StoreError::invalid("the write transaction has ended"));
  auto& w = *w_;
  if (n >= w.savepoints.size()) return fail(StoreError::invalid(msg("no savepoint {}", n)));
  std::vector<detail::Savepoint> removed(std::make_move_iterator(w.savepoints.begin() + static_cast<std::ptrdiff_t>(n)),
                                         std::make_move_iterator(w.savepoints.end()));
  w.savepoints.resize(n);
  const auto& s = removed.front();
  if (w.capture && w.capture->size() >= s.capture_len) w.capture->resize(s.capture_len);
  using K = detail::PageLogEntry::Kind;
  for (auto sp = removed.rbegin(); sp != removed.rend(); ++sp) {
    for (auto e = sp->log.rbegin(); e != sp->log.rend(); ++e) {
      switch (e->kind) {
        case K::Allocated:
          w.allocated.erase(e->page);
          w.dirty.erase(e->page);
          w.spilled.erase(e->page);
          w.free.insert(e->page);
          break;
        case K::Modified:
          w.dirty[e->page] = std::const_pointer_cast<Page>(e->content);
          break;
        case K::Freed:
          w.free.erase(e->page);
          w.allocated.insert(e->page);
          if (e->content) w.dirty[e->page] = std::const_pointer_cast<Page>(e->content);
          break;
      }
    }
  }
  w.roots = s.roots;
  if (w.freed.size() > s.freed_len) w.freed.resize(s.freed_len);
  detail::Savepoint fresh;
  fresh.roots = s.roots;
  fresh.freed_len = s.freed_len;
  fresh.capture_len = s.capture_len;
  w.savepoints.push_back(std::move(fresh));
  return {};
}

void WriteTxn::release_savepoint(std::size_t n) {
  if (finished()) return;
  auto& w = *w_;
  if (n >= w.savepoints.size()) return;
  if (n > 0) {
    auto& into = w.savepoints[n - 1];
    for (std::size_t i = n; i < w.savepoints.size(); ++i) {
      for (auto& e : w.savepoints[i].log) {
        if (e.kind == detail::PageLogEntry::Kind::Modified && into.logged.contains(e.page)) continue;
        into.logged.insert(e.page);
        into.log.push_back(std::move(e));
      }
    }
  }
  w.drop_savepoints(n);
}

}  // namespace vellistor
