#include <gtest/gtest.h>

#include <string>

#include "tarvik-mesh/frame.hpp"

namespace tarvik::mesh {
namespace {

Health sample_health() { return Health{"0.9.0", 60, 12.5, 40, 1000, 4000, 3}; }
const char* kHealthText =
    R"({"version":"0.9.0","uptimeSeconds":60,"cpuPercent":12.5,"memoryPercent":40.0,"diskFreeBytes":1000,"diskTotalBytes":4000,"databases":3})";

JoinGrant sample_grant() { return JoinGrant{9, "00ff", "CA", NodeCert{"C", "K"}, "10.0.0.9:7960", {{1, "a:1"}, {9, "b:2"}}}; }

TEST(FrameJson, EachFrameHasOneTextAndReadsBack) {
  struct Case {
    Frame frame;
    std::string text;
  };
  const Case cases[] = {
      {frames::Hello{7}, R"({"Hello":{"from":7}})"},
      {frames::Hello{UINT64_MAX}, R"({"Hello":{"from":18446744073709551615}})"},
      {frames::Raft{Envelope{7, 9, VoteReply{5, true}}},
       R"({"Raft":{"from":7,"to":9,"msg":{"VoteReply":{"term":5,"granted":true}}}})"},
      {frames::Health{7, 900, sample_health()}, std::string(R"({"Health":{"from":7,"at_ms":900,"health":)") + kHealthText + "}}"},
      {frames::Join{JoinRequest{"t0k", "box", 7960, std::nullopt, std::nullopt, "0.9.0"}},
       R"({"Join":{"token":"t0k","name":"box","meshPort":7960,"advertise":null,"apiUrl":null,"version":"0.9.0"}})"},
      {frames::JoinReply{std::unexpected("not the leader"), "10.0.0.2:7960"},
       R"({"JoinReply":{"result":{"Err":"not the leader"},"leader":"10.0.0.2:7960"}})"},
      {frames::JoinReply{std::unexpected("the cluster has no authority yet"), std::nullopt},
       R"({"JoinReply":{"result":{"Err":"the cluster has no authority yet"},"leader":null}})"},
      {frames::JoinReply{sample_grant(), std::nullopt},
       R"({"JoinReply":{"result":{"Ok":{"nodeId":9,"clusterId":"00ff","caCertPem":"CA","cert":{"cert_pem":"C","key_pem":"K"},"meshAddr":"10.0.0.9:7960","members":{"1":"a:1","9":"b:2"}}},"leader":null}})"},
      {frames::Propose{9, 42, Proposal{77, Command{Command::Leave{9}}}}, R"({"Propose":{"from":9,"id":42,"prop":{"rid":77,"cmd":{"Leave":{"id":9}}}}})"},
      {frames::ProposeReply{42, Unit{}}, R"({"ProposeReply":{"id":42,"result":{"Ok":null}}})"},
      {frames::ProposeReply{42, std::unexpected("the leader changed; try again")},
       R"({"ProposeReply":{"id":42,"result":{"Err":"the leader changed; try again"}}})"},
      {frames::Removed{}, R"("Removed")"},
      {frames::Call{9, 43, ""}, R"({"Call":{"from":9,"id":43,"body":""}})"},
      {frames::Call{9, 43, "AAEC/w"}, R"({"Call":{"from":9,"id":43,"body":"AAEC/w"}})"},
      {frames::CallReply{43, std::string("b2s")}, R"({"CallReply":{"id":43,"result":{"Ok":"b2s"}}})"},
      {frames::CallReply{43, std::unexpected("this server does not take calls yet")},
       R"({"CallReply":{"id":43,"result":{"Err":"this server does not take calls yet"}}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_frame(c.frame), c.text);
    std::string appended = "xx";
    serialize_frame(c.frame, appended);
    EXPECT_EQ(appended, "xx" + c.text);
    auto back = decode_frame(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << json_error_text(back.error());
    EXPECT_EQ(*back, c.frame) << c.text;
  }
}

// What a reader takes beyond the writer's own output.
TEST(FrameJson, ReadersAcceptEveryEquivalentForm) {
  struct Case {
    const char* text;
    Frame frame;
  };
  const Case cases[] = {
      {R"({"Removed":null})", frames::Removed{}},
      {" \t\"Removed\"\r\n", frames::Removed{}},
      {R"({"Hello":{"from":7,"note":[1,{"a":null}]}})", frames::Hello{7}},
      {R"({"Hello":{"\u0066rom":7}})", frames::Hello{7}},
      {R"({"Hello":[7]})", frames::Hello{7}},
      {"{\"Hello\":{\"from\":7}}\n", frames::Hello{7}},
      {R"({"JoinReply":{"result":{"Err":"not the leader"}}})", frames::JoinReply{std::unexpected("not the leader"), {}}},
      {R"({"JoinReply":[{"Err":"x"},null]})", frames::JoinReply{std::unexpected("x"), {}}},
      {R"({"Raft":[7,9,{"Vote":[5,17,3]}]})", frames::Raft{Envelope{7, 9, Vote{5, 17, 3}}}},
      {R"({"CallReply":{"result":{"Ok":"AA=="},"id":3}})", frames::CallReply{3, std::string("AA==")}},
  };
  for (const Case& c : cases) {
    auto back = decode_frame(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << json_error_text(back.error());
    EXPECT_EQ(*back, c.frame) << c.text;
  }
}

}  // namespace
}  // namespace tarvik::mesh
