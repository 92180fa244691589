// Opens arbitrary bytes as a store file, reads every tree and checks it: whatever the bytes,
// the store answers with values or StoreErrors and never crashes.

#include <cstdint>
#include <cstring>
#include <vector>

#include "vellistor/store.hpp"

namespace {

using namespace vellistor;

class BytesDisk final : public Disk {
 public:
  explicit BytesDisk(std::vector<std::uint8_t> b) : b_(std::move(b)) {}
  Result<void> read_at(std::uint64_t page, std::span<std::uint8_t> buf) override {
    if (page > (1u << 20) || page * kPageSize + buf.size() > b_.size())
      return fail(StoreError::io("unexpected end of file"));
    std::memcpy(buf.data(), b_.data() + page * kPageSize, buf.size());
    return {};
  }
  Result<void> write_at(std::uint64_t page, std::span<const std::uint8_t> bytes) override {
    if (page > (1u << 16)) return fail(StoreError::io("too far"));
    if (b_.size() < (page + 1) * kPageSize) b_.resize((page + 1) * kPageSize);
    std::memcpy(b_.data() + page * kPageSize, bytes.data(), bytes.size());
    return {};
  }
  Result<void> sync() override { return {}; }
  Result<std::uint64_t> len_pages() override { return b_.size() / kPageSize; }
  Result<void> set_len_pages(std::uint64_t pages) override {
    if (pages > (1u << 16)) return fail(StoreError::io("too large"));
    b_.resize(pages * kPageSize);
    return {};
  }

 private:
  std::vector<std::uint8_t> b_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto store = Store::open(std::make_unique<BytesDisk>(std::vector<std::uint8_t>(data, data + size)), 16, 16);
  if (!store) return 0;
  {
    auto r = store->begin_read();
    std::vector<Bytes> names;
    (void)r.scan("directory", KeyBound::unbounded(), KeyBound::unbounded(), [&](BytesView k, const ValueRef&) -> Result<bool> {
      names.emplace_back(k);
      return names.size() > 64;
    });
    for (const auto& name : names) {
      std::size_t seen = 0;
      (void)r.scan(name, KeyBound::unbounded(), KeyBound::unbounded(), [&](BytesView k, const ValueRef& v) -> Result<bool> {
        (void)r.read_value(v);
        (void)r.get(name, k);
        return ++seen > 4096;
      });
    }
  }
  (void)store->check();
  // A write on top of whatever was read must fail cleanly or commit.
  if (auto w = store->begin_write()) {
    (void)w->insert("fuzz", "key", "value");
    (void)w->erase("fuzz", "other");
    (void)w->commit();
  }
  return 0;
}
