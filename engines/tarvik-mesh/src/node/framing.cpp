// Frames on every mesh connection: a 4-byte big-endian body length, then the compact JSON of
// one Frame. A reader checks the length against its limit before it allocates anything, so a
// caller can make this member hold at most one limit's worth of memory per connection.

#include <array>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "node/node_detail.hpp"

namespace tarvik::mesh::node_detail {

asio::awaitable<std::expected<Frame, std::string>> read_frame(TlsStream& stream, std::uint32_t limit) {
  using R = std::expected<Frame, std::string>;
  std::array<unsigned char, 4> head{};
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(head), use_tuple);
  if (ec) co_return R(std::unexpected(ec.message()));
  const std::uint32_t len = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                            (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  if (len > limit) co_return R(std::unexpected(std::string(kFrameTooLarge)));
  std::string body(len, '\0');
  if (len > 0) {
    auto [ec2, n2] = co_await asio::async_read(stream, asio::buffer(body), use_tuple);
    if (ec2) co_return R(std::unexpected(ec2.message()));
  }
  auto frame = decode_frame(body);
  if (!frame) co_return R(std::unexpected(json_error_text(frame.error())));
  co_return R(std::move(*frame));
}

asio::awaitable<std::expected<void, std::string>> write_frame(TlsStream& stream, const Frame& frame) {
  std::string buf;
  buf.reserve(128);
  buf.append(4, '\0');
  serialize_frame(frame, buf);
  const std::size_t len = buf.size() - 4;
  if (len > 0xffffffffu) co_return std::unexpected(std::string(kFrameTooLarge));
  buf[0] = static_cast<char>(len >> 24);
  buf[1] = static_cast<char>(len >> 16);
  buf[2] = static_cast<char>(len >> 8);
  buf[3] = static_cast<char>(len);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(buf), use_tuple);
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

}  // namespace tarvik::mesh::node_detail
