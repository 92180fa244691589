#pragma once

// Which context a database's Redis connections run on. Every command of a cache takes the
// store's one lock, so connections of one database spread over several threads spend much of
// their time handing that lock, and the store's memory, from one processor to another, while on
// one thread they take their turns without either: a request then costs the server less, and a
// thread still serves a pipelining client's commands as fast as two that contend would. So a
// database has a home context while it has connections: its first connection picks the context
// that serves the fewest connections (the one it came in on when that is among them), and the
// later ones follow it there. Databases spread over the contexts as they come; one that loses
// its last connection picks afresh with its next.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarvik::server {

class DatabaseHomes {
 public:
  explicit DatabaseHomes(std::size_t contexts) : load_(contexts, 0) {}

  // A connection's place at its database's home, held for the connection's life.
  class Stay {
   public:
    Stay() = default;
    Stay(Stay&& o) noexcept : homes_(std::move(o.homes_)), database_(std::move(o.database_)), index_(o.index_) {}
    Stay& operator=(Stay&& o) noexcept {
      if (this != &o) {
        leave();
        homes_ = std::move(o.homes_);
        database_ = std::move(o.database_);
        index_ = o.index_;
      }
      return *this;
    }
    ~Stay() { leave(); }
    // The home context's index among the contexts.
    std::size_t index() const { return index_; }

   private:
    friend class DatabaseHomes;
    Stay(std::shared_ptr<DatabaseHomes> homes, std::string database, std::size_t index)
        : homes_(std::move(homes)), database_(std::move(database)), index_(index) {}
    void leave();
    std::shared_ptr<DatabaseHomes> homes_;
    std::string database_;
    std::size_t index_ = 0;
  };

  // A connection of `database` that came in on context `current`.
  static Stay enter(const std::shared_ptr<DatabaseHomes>& homes, const std::string& database, std::size_t current);

  std::size_t contexts() const { return load_.size(); }

 private:
  struct Home {
    std::size_t index = 0;
    std::size_t connections = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Home> homes_;
  std::vector<std::size_t> load_;  // connections per context
};

}  // namespace tarvik::server
