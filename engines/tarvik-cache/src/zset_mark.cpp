#include "zset_mark.hpp"

#include <iterator>

#include "records.hpp"

namespace tarvik::cache {

ZSetMark::ZSetMark(ZSet& set, std::string image, std::optional<std::uint64_t> expires_at)
    : set_(&set), image_(std::move(image)) {
  // The image will hold every member; its room is made once rather than as it grows.
  image_.reserve(image_.size() + 16 + set.member_bytes() + set.size() * (sizeof(double) + sizeof(std::uint32_t)));
  zset_image_head(image_, expires_at);
  set.mark_ = this;
}

ZSetMark::~ZSetMark() {
  if (set_) set_->mark_ = nullptr;
}

void ZSetMark::before_change(const Bytes& member, std::optional<double> score) {
  // A member the walk has passed is in the image already; the walk must not meet it again
  // where the change puts it.
  const bool passed = score && passed_ && !ZSet::Less()(*passed_, std::pair<double, Bytes>(*score, member));
  before_.try_emplace(member, passed ? std::nullopt : score);
}

bool ZSetMark::take(std::size_t members) {
  if (!set_) return true;
  if (members == 0) return false;
  const ZSet::Ordered& order = set_->ordered_;
  auto it = passed_ ? order.upper_bound(*passed_) : order.begin();
  for (std::size_t n = 0; it != order.end(); ++it) {
    if (n == members) {
      passed_ = *std::prev(it);
      return false;
    }
    if (!before_.empty() && before_.contains(it->second)) continue;
    zset_image_member(image_, it->first, it->second);
    ++n;
  }
  for (const auto& [member, score] : before_)
    if (score) zset_image_member(image_, *score, member);
  before_ = {};
  passed_.reset();
  set_->mark_ = nullptr;
  set_ = nullptr;
  return true;
}

void ZSetMark::finish() { take(static_cast<std::size_t>(-1)); }

}  // namespace tarvik::cache
