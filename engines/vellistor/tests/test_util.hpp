#pragma once

// Temporary store files for the page-store tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "vellistor/store.hpp"

namespace vellistor::testing {

// A fresh directory under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("vellistor-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~TempDir() { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

template <class T>
T must(Result<T> r) {
  if (!r) ADD_FAILURE() << "unexpected store error: " << r.error().message;
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace vellistor::testing

#include <fstream>
#include <iterator>

#include "vellistor/page.hpp"

namespace vellistor::testing {

inline std::string file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

inline PageBuf read_raw(const std::string& path, std::uint64_t page) {
  PageBuf b{};
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(page * kPageSize));
  f.read(reinterpret_cast<char*>(b.data()), kPageSize);
  return b;
}

inline void write_raw(const std::string& path, std::uint64_t page, const PageBuf& b) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(page * kPageSize));
  f.write(reinterpret_cast<const char*>(b.data()), kPageSize);
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The header the store would choose: the valid slot with the greater generation.
inline Header current_header(const std::string& path) {
  std::optional<Header> best;
  for (int s = 0; s < 2; ++s) {
    auto h = Header::decode(read_raw(path, static_cast<std::uint64_t>(s)));
    if (h && *h && (!best || (*h)->generation >= best->generation)) best = **h;
  }
  return best.value_or(Header{});
}

// Rewrites both header slots without their lists of written pages, as if every commit had
// flushed its pages before its header: a test that damages pages of the newest commit by
// hand then sees the damage itself, not a commit that looks unfinished.
inline void forget_written_pages(const std::string& path) {
  for (std::uint64_t s = 0; s < 2; ++s) {
    auto h = Header::decode(read_raw(path, s));
    if (!h || !*h) continue;
    (*h)->written.clear();
    write_raw(path, s, (*h)->encode());
  }
}

}  // namespace vellistor::testing
