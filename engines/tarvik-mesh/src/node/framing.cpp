// Frames on every mesh connection: a 4-byte big-endian body length, then the compact JSON of
// one Frame. A reader checks the length against its limit before it allocates anything, so a
// caller can make this member hold at most one limit's worth of memory per connection (and
// one read buffer).

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "node/node_detail.hpp"

namespace tarvik::mesh {

std::string over_frame_limit_text(std::string_view what, std::size_t size, std::uint32_t limit) {
  return std::string(what) + " is " + std::to_string(size) + " bytes as a frame, " + std::string(kOverFrameLimit) +
         " of " + std::to_string(limit) + " bytes";
}

}  // namespace tarvik::mesh

namespace tarvik::mesh::node_detail {

namespace {

constexpr std::size_t kKeptBuffer = 256 * 1024;

std::expected<Frame, std::string> decoded(std::string_view body) {
  auto frame = decode_frame(body);
  if (!frame) return std::unexpected(json_error_text(frame.error()));
  return std::move(*frame);
}

}  // namespace

bool append_frame(std::string& out, const Frame& frame) {
  const std::size_t at = out.size();
  out.append(4, '\0');
  serialize_frame(frame, out);
  const std::size_t len = out.size() - at - 4;
  if (len > 0xffffffffu) {
    out.resize(at);
    return false;
  }
  out[at] = static_cast<char>(len >> 24);
  out[at + 1] = static_cast<char>(len >> 16);
  out[at + 2] = static_cast<char>(len >> 8);
  out[at + 3] = static_cast<char>(len);
  return true;
}

std::string_view frame_name(const Frame& f) {
  return std::visit([]<class F>(const F&) { return F::kVariant; }, f);
}

void drop_frames_over(std::string& batch, std::uint32_t limit) {
  std::size_t at = 0;
  std::size_t kept = 0;
  while (batch.size() - at >= 4) {
    const std::uint32_t len = frame_length(batch.data() + at);
    const std::size_t next = std::min(batch.size(), at + 4 + std::size_t{len});
    if (len <= limit) {
      if (kept != at) std::memmove(batch.data() + kept, batch.data() + at, next - at);
      kept += next - at;
    }
    at = next;
  }
  batch.resize(kept);
}

std::vector<std::uint64_t> call_ids_within(std::string_view batch) {
  std::vector<std::uint64_t> ids;
  std::size_t at = 0;
  while (batch.size() - at >= 4) {
    const std::size_t len = frame_length(batch.data() + at);
    if (batch.size() - at - 4 < len) break;
    if (auto frame = decode_frame(batch.substr(at + 4, len)))
      if (const auto* call = std::get_if<frames::Call>(&*frame)) ids.push_back(call->id);
    at += 4 + len;
  }
  return ids;
}

std::size_t whole_frames_within(std::string_view batch, std::size_t sent) {
  std::size_t end = 0;
  while (batch.size() - end >= 4) {
    const std::size_t next = end + 4 + frame_length(batch.data() + end);
    if (next > sent || next > batch.size()) break;
    end = next;
  }
  return end;
}

asio::awaitable<std::expected<Frame, std::string>> FrameReader::next(TlsStream& stream, std::uint32_t limit) {
  using R = std::expected<Frame, std::string>;
  // Until the head and then the whole body are in the buffer: at most one read per missing
  // part, each taking what the connection has.
  std::size_t need = 4;
  for (;;) {
    const std::size_t have = end_ - begin_;
    if (have >= 4) {
      const std::uint32_t len = frame_length(buf_.data() + begin_);
      if (len > limit) co_return R(std::unexpected(std::string(kFrameTooLarge)));
      need = 4 + std::size_t{len};
      if (have >= need) {
        R frame = decoded(std::string_view(buf_.data() + begin_ + 4, len));
        begin_ += need;
        if (begin_ == end_) {
          begin_ = end_ = 0;
          // A large frame's room is not held for the small ones after it.
          if (buf_.size() > kKeptBuffer) std::string().swap(buf_);
        }
        co_return frame;
      }
    }
    // Room for the rest of this frame and a chunk more: what is held moves to the front first.
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, have);
      begin_ = 0;
      end_ = have;
    }
    const std::size_t want = std::max(need, have + kReadChunk);
    if (buf_.size() < want) buf_.resize(want);
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_), use_tuple);
    if (ec) co_return R(std::unexpected(ec.message()));
    end_ += n;
  }
}

asio::awaitable<std::expected<Frame, std::string>> read_frame(TlsStream& stream, std::uint32_t limit) {
  using R = std::expected<Frame, std::string>;
  std::array<unsigned char, 4> head{};
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(head), use_tuple);
  if (ec) co_return R(std::unexpected(ec.message()));
  const std::uint32_t len = frame_length(reinterpret_cast<const char*>(head.data()));
  if (len > limit) co_return R(std::unexpected(std::string(kFrameTooLarge)));
  std::string body(len, '\0');
  if (len > 0) {
    auto [ec2, n2] = co_await asio::async_read(stream, asio::buffer(body), use_tuple);
    if (ec2) co_return R(std::unexpected(ec2.message()));
  }
  co_return decoded(body);
}

asio::awaitable<std::expected<void, std::string>> write_bytes(TlsStream& stream, std::string_view bytes,
                                                              std::size_t* written) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), use_tuple);
  if (written) *written = n;
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> write_frame(TlsStream& stream, const Frame& frame) {
  std::string buf;
  buf.reserve(128);
  if (!append_frame(buf, frame)) co_return std::unexpected(std::string(kFrameTooLarge));
  co_return co_await write_bytes(stream, buf);
}

}  // namespace tarvik::mesh::node_detail
