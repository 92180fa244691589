#include <gtest/gtest.h>

#include "tarvik-mesh/join_records.hpp"

using namespace tarvik::mesh;

namespace {

const std::string kHex48(48, 'a');
const std::string kHex64(64, 'c');

Health health() { return Health{"0.9.1", 60, 12.5, 40, 500, 900, 3}; }
JoinRequest request() { return JoinRequest{kHex48, "db-2", 7960, std::nullopt, std::nullopt, "0.9.1"}; }
NodeCert cert() { return NodeCert{"-----BEGIN CERTIFICATE-----\nMII\n", "-----BEGIN PRIVATE KEY-----\nMC4\n"}; }
JoinGrant grant() {
  return JoinGrant{5, "0123456789abcdef", "CA\n", cert(), "10.0.0.5:7960", {{10, "h10:1"}, {2, "h2:1"}}};
}
Invitation invitation() {
  return Invitation{1, "0123456789abcdef", {"h3:7960", "h5:7960"}, kHex64, kHex48, std::nullopt, 1700000000000,
                    std::nullopt, "x86_64"};
}

template <class T, class C = tarvik::json::JsonCodec<T>>
std::string error_of(std::string_view text) {
  auto r = decode_mesh<T, C>(text);
  return r ? std::string("ok") : json_error_text(r.error());
}

}  // namespace

TEST(MeshJoinRecords, WriteByteExactAndReadBack) {
  const std::string cert_json = R"({"cert_pem":"-----BEGIN CERTIFICATE-----\nMII\n","key_pem":"-----BEGIN PRIVATE KEY-----\nMC4\n"})";
  EXPECT_EQ(encode_mesh(health()),
            R"({"version":"0.9.1","uptimeSeconds":60,"cpuPercent":12.5,"memoryPercent":40.0,"diskFreeBytes":500,"diskTotalBytes":900,"databases":3})");
  EXPECT_EQ(encode_mesh(request()), R"({"token":")" + kHex48 +
                                        R"(","name":"db-2","meshPort":7960,"advertise":null,"apiUrl":null,"version":"0.9.1"})");
  EXPECT_EQ(encode_mesh(grant()), R"({"nodeId":5,"clusterId":"0123456789abcdef","caCertPem":"CA\n","cert":)" + cert_json +
                                      R"(,"meshAddr":"10.0.0.5:7960","members":{"2":"h2:1","10":"h10:1"}})");
  const std::string inv = R"({"v":1,"cluster":"0123456789abcdef","mesh":["h3:7960","h5:7960"],"ca":")" + kHex64 +
                          R"(","token":")" + kHex48 + R"(","api":null,"expiresMs":1700000000000,"arch":"x86_64"})";
  EXPECT_EQ(encode_mesh(invitation()), inv);
  Invitation with_bin = invitation();
  with_bin.bin = kHex64;
  EXPECT_NE(encode_mesh(with_bin).find(R"("expiresMs":1700000000000,"bin":")" + kHex64 + R"(","arch")"), std::string::npos);

  EXPECT_EQ(decode_mesh<Health>(encode_mesh(health())), health());
  EXPECT_EQ(decode_mesh<JoinRequest>(encode_mesh(request())), request());
  EXPECT_EQ(decode_mesh<JoinGrant>(encode_mesh(grant())), grant());
  EXPECT_EQ(decode_invitation_json(inv), invitation());
  EXPECT_EQ(decode_invitation_json(encode_mesh(with_bin)), with_bin);

  JoinResult ok = grant(), refused = std::unexpected("not the leader");
  EXPECT_EQ((encode_mesh<JoinResult, JoinResultCodec>(refused)), R"({"Err":"not the leader"})");
  EXPECT_EQ((decode_mesh<JoinResult, JoinResultCodec>(encode_mesh<JoinResult, JoinResultCodec>(ok)).value()), ok);
  EXPECT_EQ((decode_mesh<JoinResult, JoinResultCodec>(R"({"Err":"not the leader"})").value()), refused);
}

TEST(MeshJoinRecords, IdentityFileIsIndentedAndReadEitherWay) {
  Identity id = Identity::from_grant(grant());
  id.seeds = {{3, "h3:7960"}, {5, "h5:7960"}};
  const std::string file = serialize_identity(id);
  EXPECT_EQ(file,
            "{\n"
            "  \"nodeId\": 5,\n"
            "  \"clusterId\": \"0123456789abcdef\",\n"
            "  \"caCertPem\": \"CA\\n\",\n"
            "  \"cert\": {\n"
            "    \"cert_pem\": \"-----BEGIN CERTIFICATE-----\\nMII\\n\",\n"
            "    \"key_pem\": \"-----BEGIN PRIVATE KEY-----\\nMC4\\n\"\n"
            "  },\n"
            "  \"meshAddr\": \"10.0.0.5:7960\",\n"
            "  \"seeds\": {\n"
            "    \"3\": \"h3:7960\",\n"
            "    \"5\": \"h5:7960\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(decode_identity(file), id);
  EXPECT_EQ(decode_identity(file + "\n"), id);
  EXPECT_EQ(decode_identity(encode_mesh(id) + "\n"), id);
  auto stray = decode_identity(file + "x");
  ASSERT_FALSE(stray);
  EXPECT_EQ(json_error_text(stray.error()), "trailing characters at line 14 column 2");
  // A cluster's first server has no seeds: written as an empty object.
  id.seeds.clear();
  EXPECT_NE(serialize_identity(id).find("\"seeds\": {}\n}"), std::string::npos);
}

TEST(MeshJoinRecords, AbsentAndOptionalFields) {
  auto h = decode_mesh<Health>(
      R"({"version":"v","uptimeSeconds":1,"cpuPercent":0,"memoryPercent":0,"diskFreeBytes":0,"diskTotalBytes":0,"databases":0})");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->cpuPercent, 0.0);
  EXPECT_EQ(decode_mesh<Health>(R"(["0.9.1",60,12.5,40,500,900,3])"), health());

  auto jr = decode_mesh<JoinRequest>(R"({"token":"t","name":"n","meshPort":1,"version":"v"})");
  ASSERT_TRUE(jr);
  EXPECT_EQ(encode_mesh(*jr), R"({"token":"t","name":"n","meshPort":1,"advertise":null,"apiUrl":null,"version":"v"})");

  auto inv = decode_invitation_json(R"({"v":2,"cluster":"c","mesh":[],"ca":"a","token":"t","expiresMs":5,"bin":null})");
  ASSERT_TRUE(inv);
  EXPECT_FALSE(inv->api);
  EXPECT_FALSE(inv->bin);
  EXPECT_EQ(encode_mesh(*inv), R"({"v":2,"cluster":"c","mesh":[],"ca":"a","token":"t","api":null,"expiresMs":5})");
  auto seven = decode_invitation_json(R"([1,"c",["m"],"a","t",null,5])");
  ASSERT_TRUE(seven);
  EXPECT_FALSE(seven->bin || seven->arch);

  // Without the map, or with the other record's key for it, the map reads empty.
  auto g = decode_mesh<JoinGrant>(R"({"nodeId":5,"clusterId":"c","caCertPem":"p","cert":["a","b"],"meshAddr":"m","seeds":{"3":"x"}})");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->members.empty());
  auto i = decode_identity(R"([5,"c","p",{"cert_pem":"a","key_pem":"b"},"m"])");
  ASSERT_TRUE(i);
  EXPECT_TRUE(i->seeds.empty());
  auto repeated = decode_identity(R"({"nodeId":5,"clusterId":"c","caCertPem":"p","cert":["a","b"],"meshAddr":"m","seeds":{"3":"a","3":"b"}})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->seeds, (IdMap{{3, "b"}}));
}

TEST(MeshJoinRecords, Refusals) {
  const std::string h = R"({"version":"v","uptimeSeconds":1,"memoryPercent":0,"diskFreeBytes":0,"diskTotalBytes":0)";
  EXPECT_EQ(error_of<Health>(h + R"(,"cpuPercent":0})"), "missing field `databases` at line 1 column 104");
  EXPECT_EQ(error_of<Health>(h + R"(,"cpuPercent":null})"), "invalid type: null, expected f64 at line 1 column 102");
  EXPECT_EQ(error_of<Health>(h + R"(,"cpuPercent":"12.5"})"), "invalid type: string \"12.5\", expected f64 at line 1 column 102");
  EXPECT_EQ(error_of<Health>("true"), "invalid type: boolean `true`, expected struct Health at line 1 column 1");

  EXPECT_EQ(error_of<JoinRequest>(R"({"meshPort":70000})"), "invalid value: integer `70000`, expected u16 at line 1 column 13");
  EXPECT_EQ(error_of<JoinRequest>(R"({"meshPort":-1})"), "invalid value: integer `-1`, expected u16 at line 1 column 13");
  EXPECT_EQ(error_of<JoinRequest>(R"({"meshPort":7960.0})"), "invalid type: floating point `7960.0`, expected u16 at line 1 column 13");
  EXPECT_EQ(error_of<JoinRequest>(R"(["t","n",1,null,null])"),
            "invalid length 5, expected struct JoinRequest with 6 elements at line 1 column 22");
  EXPECT_EQ(error_of<JoinRequest>("{}"), "missing field `token` at line 1 column 3");
  EXPECT_EQ(error_of<JoinRequest>(R"({"token":"t","name":"n"})"), "missing field `meshPort` at line 1 column 25");
  EXPECT_EQ(error_of<JoinRequest>(R"({"token":"t","Token":"u","token":"t"})"), "duplicate field `token` at line 1 column 34");

  EXPECT_EQ(error_of<Invitation>(R"({"v":4294967296})"), "invalid value: integer `4294967296`, expected u32 at line 1 column 6");
  EXPECT_EQ(error_of<Invitation>(R"([1,"c",[],"a","t",null])"),
            "invalid length 6, expected struct Invitation with 9 elements at line 1 column 24");
  EXPECT_EQ(error_of<Invitation>(R"([1,"c",[],"a","t",null,5,null,null,1])"), "trailing characters at line 1 column 36");
  EXPECT_EQ(error_of<Invitation>(R"({"mesh":"h:1"})"), "invalid type: string \"h:1\", expected a sequence at line 1 column 9");

  const std::string id = R"({"nodeId":5,"clusterId":"c","caCertPem":"p","cert":["a","b"],"meshAddr":"m","seeds":)";
  EXPECT_EQ(error_of<Identity>(id + "null}"), "invalid type: null, expected a map at line 1 column 85");
  EXPECT_EQ(error_of<Identity>(id + R"({"x":"a"}})"), "invalid value: expected key to be a number in quotes at line 1 column 87");
  EXPECT_EQ(error_of<Identity>(R"({"nodeId":5,"cert":{"cert_pem":"a"}})"), "missing field `key_pem` at line 1 column 36");
  EXPECT_EQ((error_of<JoinResult, JoinResultCodec>(R"("Ok")")),
            "invalid type: unit variant, expected newtype variant at line 1 column 5");
}
