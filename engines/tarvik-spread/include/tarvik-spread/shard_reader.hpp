#pragma once

// The routing view of one spread database under one layout version: the owner of each slot,
// the holder of its copy, and the participant through which each member is reached (this
// member's own share directly, every other member over the mesh). It never changes once
// built; a new layout gets a new reader.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvik-storage/shard.hpp"
#include "tarvik-mesh/state/spread_db.hpp"
#include "tarvik-spread/member_link.hpp"
#include "tarvik-spread/participant.hpp"
#include "tarvik-spread/remote_member.hpp"

namespace tarvik::spread {

class SpreadShardReader final : public ShardReader {
 public:
  SpreadShardReader(std::string db, std::uint64_t version, std::vector<MemberId> slots, std::vector<MemberId> copies,
                    MemberId me, std::shared_ptr<SpreadStore> local, std::shared_ptr<MemberLink> link);

  MemberId owner(const std::string& tree, const std::string& key) const override;
  std::vector<MemberId> members(const std::string& tree) const override;
  std::shared_ptr<tarvik::Participant> participant(MemberId member) const override;
  std::optional<MemberId> copy_holder(const std::string& tree, const std::string& key) const override;
  bool ready() const override { return !slots_.empty(); }

  // The same participant with the whole of the commit's operations.
  std::shared_ptr<Participant> spread_participant(MemberId member) const;
  // False while a member not heard from lately holds a copy, or owns a slot that has one.
  bool copies_reachable() const;

  std::uint64_t version() const { return version_; }
  MemberId me() const { return me_; }

 private:
  std::uint64_t version_;
  std::vector<MemberId> slots_;
  std::vector<MemberId> copies_;
  MemberId me_;
  std::shared_ptr<LocalParticipant> local_;
  std::map<MemberId, std::shared_ptr<RemoteMember>> remotes_;
  std::shared_ptr<MemberLink> link_;
};

class SpreadStores;

// Whether the layout gives the member any part in the database: home, slot owner, copy holder,
// or source or destination of a running move or copy.
bool involves(const mesh::SpreadDb& layout, MemberId member);

// The reader of `name` under `layout` for this member, over this member's own share.
SqlResult<std::shared_ptr<SpreadShardReader>> build_shard_reader(std::shared_ptr<MemberLink> link, MemberId me,
                                                                 SpreadStores& shares, const std::string& name,
                                                                 const mesh::SpreadDb& layout);

}  // namespace tarvik::spread
