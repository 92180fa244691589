#include "tarvik-mesh/join_records.hpp"

namespace tarvik::mesh {

const JsonRecord<Health>& Health::json_record() {
  static const JsonRecord<Health> r("struct Health", {
      field("version", &Health::version),
      field("uptimeSeconds", &Health::uptimeSeconds),
      field("cpuPercent", &Health::cpuPercent),
      field("memoryPercent", &Health::memoryPercent),
      field("diskFreeBytes", &Health::diskFreeBytes),
      field("diskTotalBytes", &Health::diskTotalBytes),
      field("databases", &Health::databases),
  });
  return r;
}

const JsonRecord<JoinRequest>& JoinRequest::json_record() {
  static const JsonRecord<JoinRequest> r("struct JoinRequest", {
      field("token", &JoinRequest::token),
      field("name", &JoinRequest::name),
      field<U16Codec>("meshPort", &JoinRequest::meshPort),
      field("advertise", &JoinRequest::advertise),
      field("apiUrl", &JoinRequest::apiUrl),
      field("version", &JoinRequest::version),
  });
  return r;
}

const JsonRecord<JoinGrant>& JoinGrant::json_record() {
  static const JsonRecord<JoinGrant> r("struct JoinGrant", {
      field("nodeId", &JoinGrant::nodeId),
      field("clusterId", &JoinGrant::clusterId),
      field("caCertPem", &JoinGrant::caCertPem),
      field("cert", &JoinGrant::cert),
      field("meshAddr", &JoinGrant::meshAddr),
      field<IntegerMapCodec<std::string>>("members", &JoinGrant::members).when_absent(Absent::fill_default),
  });
  return r;
}

const JsonRecord<Invitation>& Invitation::json_record() {
  static const JsonRecord<Invitation> r("struct Invitation", {
      field("v", &Invitation::v),
      field("cluster", &Invitation::cluster),
      field("mesh", &Invitation::mesh),
      field("ca", &Invitation::ca),
      field("token", &Invitation::token),
      field("api", &Invitation::api),
      field("expiresMs", &Invitation::expiresMs),
      field("bin", &Invitation::bin).when_absent(Absent::fill_default).omit_empty(),
      field("arch", &Invitation::arch).when_absent(Absent::fill_default).omit_empty(),
  });
  return r;
}

const JsonRecord<Identity>& Identity::json_record() {
  static const JsonRecord<Identity> r("struct Identity", {
      field("nodeId", &Identity::nodeId),
      field("clusterId", &Identity::clusterId),
      field("caCertPem", &Identity::caCertPem),
      field("cert", &Identity::cert),
      field("meshAddr", &Identity::meshAddr),
      field<IntegerMapCodec<std::string>>("seeds", &Identity::seeds).when_absent(Absent::fill_default),
  });
  return r;
}

Identity Identity::from_grant(const JoinGrant& g) {
  return Identity{g.nodeId, g.clusterId, g.caCertPem, g.cert, g.meshAddr, g.members};
}

JsonResult<Invitation> decode_invitation_json(std::string_view bytes) { return decode_mesh<Invitation>(bytes); }

std::string serialize_identity(const Identity& id) { return indent_json(encode_mesh(id)); }

JsonResult<Identity> decode_identity(std::string_view bytes) { return decode_mesh<Identity>(bytes); }

}  // namespace tarvik::mesh
