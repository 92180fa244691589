/*
 * Pins the JSON form of the cluster state and of a member's certificate pair, comparing written
 * text exactly and refusals by their message. Small helpers write a state to a string or decode
 * text into a state or an error message, and the tests build on them. Reading is looser than
 * writing: some fields may be absent and arrays may replace objects, yet whatever was read is
 * written back in one full form. Tests are independent and share only constant texts.
 */
#include <gtest/gtest.h>

#include "state_test_support.hpp"
#include "tarvik-mesh/state/cluster_state_json.hpp"

using namespace tarvik::mesh;
using namespace tarvik::mesh::testing;

namespace {

const std::string kToken(64, 'a');

// serialize adds to the string it is given, so each call starts from an empty one.
std::string written(const ClusterState& s) {
  std::string out;
  s.serialize(out);
  return out;
}

// Keeps only the message and drops the position, so the refusal table need not carry line and
// column numbers. Accepted input gives "ok", which matches none of the expected messages and so
// fails the case.
std::string decode_message(std::string_view bytes) {
  auto s = decode_cluster_state(bytes);
  return s ? "ok" : s.error().message;
}

// The check is non-fatal because gtest's fatal assertions need a function returning void. On
// failure an empty state is returned instead of dereferencing an absent value, and the caller's
// own comparisons go on.
ClusterState decoded(std::string_view bytes) {
  auto s = decode_cluster_state(bytes);
  EXPECT_TRUE(s) << json_error_text(s.error());
  return s ? *s : ClusterState{};
}

// Holds just the three keys that must be present; leaving out any one of them is refused further
// down.
const std::string kSmallest = R"({"clusterId":"c","members":{},"invites":{}})";
// The writer leaves no key out: an absent ca becomes null, and the other absent fields become
// empty maps or lists.
const std::string kSmallestWritten =
    R"({"clusterId":"c","ca":null,"members":{},"invites":{},"revoked":{},"spread":{},"draining":[],"recent":[]})";

}  // namespace

// A state with something in every field: members 9 and 10 in numeric order, text keys in
// byte order (capitals first), PEM line breaks escaped, a copy running, two outcomes.
TEST(StateClusterStateJson, FullStateWrittenExactlyAndReadBack) {
  ClusterState s;
  s.cluster_id = "c7";
  s.ca = Ca{"-----BEGIN-----\nMIIB\n-----END-----\n", "-----BEGIN KEY-----\nMC4\n", "tarvik \"ca\""};
  // Member 10 goes in before member 9, but 9 must be written first. Sorting the keys as text would
  // put "10" ahead of "9", so the expected text tells the two orders apart.
  s.members.emplace(10, member(10));
  s.members.emplace(9, Member{9, "nine", "h9:1", std::nullopt, "1.0", 500, "f9"});
  s.invites.emplace(kToken, Invite{500, 600});
  s.revoked.emplace("f3", 3);
  // This layout has a copy running and no move, while the next has a move and no copy. Between
  // them both optional records are seen as an object and as null.
  SpreadDb orders{9, {9, 10, 9, 10}, 500, 2, std::nullopt, {0, 5}, {}, SlotMove{{0, 5}, 9, 10, 800}};
  s.spread.emplace("orders", orders);
  s.spread.emplace("Users", SpreadDb{10, {10}, 1, 4, SlotMove{{0}, 10, 9, 2}, {0}, {9}, std::nullopt});
  // Given as 10, 9 and expected as 9, 10, since draining is a set. The slots above keep their
  // order and repeats.
  s.draining = {10, 9};
  // A success carries no value and is written as Ok with null; a failure is written as Err with
  // its text.
  s.recent = {{77, {}}, {78, std::unexpected(std::string("no such member"))}};

  // In these raw strings \n is a backslash and an n, the escaped form that JSON needs, whereas the
  // same characters in the ca record above are real line breaks. Splitting the literal adds
  // nothing to the text, as adjacent pieces are joined.
  const std::string text =
      R"({"clusterId":"c7",)"
      R"("ca":{"cert_pem":"-----BEGIN-----\nMIIB\n-----END-----\n","key_pem":"-----BEGIN KEY-----\nMC4\n","name":"tarvik \"ca\""},)"
      R"("members":{"9":{"id":9,"name":"nine","meshAddr":"h9:1","apiUrl":null,"version":"1.0","joinedMs":500,"certSha256":"f9"},)"
      R"("10":{"id":10,"name":"server-10","meshAddr":"10.0.0.10:7901","apiUrl":"https://10.0.0.10:7901","version":"1.0",)"
      R"("joinedMs":1010,"certSha256":"cert-10"}},)"
      R"("invites":{")" + kToken + R"(":{"createdMs":500,"expiresMs":600}},)"
      R"("revoked":{"f3":3},)"
      R"("spread":{"Users":{"home":10,"slots":[10],"createdMs":1,"version":4,)"
      R"("moving":{"slots":[0],"from":10,"to":9,"startedMs":2},"frozen":[0],"copies":[9],"copying":null},)"
      R"("orders":{"home":9,"slots":[9,10,9,10],"createdMs":500,"version":2,"moving":null,"frozen":[0,5],"copies":[],)"
      R"("copying":{"slots":[0,5],"from":9,"to":10,"startedMs":800}}},)"
      R"("draining":[9,10],)"
      R"("recent":[[77,{"Ok":null}],[78,{"Err":"no such member"}]]})";
  EXPECT_EQ(written(s), text);
  // Comparing the decoded state as a whole also covers what the text check cannot: that each value
  // lands in the field it came from.
  EXPECT_EQ(decoded(text), s);
  // serialize appends: a snapshot's bytes may follow a header of the caller's.
  std::string out = "head:";
  s.serialize(out);
  EXPECT_EQ(out, "head:" + text);
}

// Absent keys of the object form, nulls, and the array form give the same smallest state; the
// keys that came with moves and copies may be missing from an older layout.
TEST(StateClusterStateJson, AbsentFieldsAndArrayForm) {
  // The array stops after four of eight elements, because the fields behind invites may be absent.
  // The third text has an unknown key, which is skipped. Each literal is wrapped in std::string
  // since the list's element type is deduced and must be the same throughout.
  for (const std::string& text : {kSmallest, std::string(R"(["c",null,{},{}])"),
                                  std::string(R"({"clusterId":"c","ca":null,"members":{},"invites":{},"later":[1]})"),
                                  std::string(" \n\t" + kSmallest + " \r\n")}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(written(decoded(text)), kSmallestWritten);
  }

  // Three spellings of one layout: an object with only its required keys, an array cut after
  // createdMs, and an object with explicit nulls. The member leaves out apiUrl, which reads as no
  // value.
  const ClusterState s = decoded(
      R"({"clusterId":"c","members":{"5":{"id":5,"name":"n","meshAddr":"h:1","version":"1","joinedMs":1,"certSha256":"f"}},)"
      R"("invites":{},"spread":{"a":{"home":5,"slots":[5],"createdMs":9},"b":[5,[5],9],)"
      R"("c":{"home":5,"slots":[5],"createdMs":9,"moving":null,"copying":null}}})");
  EXPECT_EQ(s.members.at(5).api_url, std::nullopt);
  // The fourth value is the version: a layout that does not give one reads as version 0.
  const SpreadDb plain{5, {5}, 9, 0, std::nullopt, {}, {}, std::nullopt};
  for (const char* name : {"a", "b", "c"}) EXPECT_EQ(s.spread.at(name), plain) << name;
}

// How maps, sets and lists read: member-id keys by the integer rules (the key is the member's
// place; the id inside is not compared with it), repeated map keys keep the last value,
// repeated set members count once, and lists keep order and repeats.
TEST(StateClusterStateJson, CollectionsOnReading) {
  // The record says id 5 but is placed under key 7 below, so the test can tell which of the two
  // decides where it is stored.
  const std::string m = R"({"id":5,"name":"n","meshAddr":"h:1","apiUrl":null,"version":"1","joinedMs":1,"certSha256":"f"})";
  const ClusterState s = decoded(R"({"clusterId":"c","members":{"7":)" + m + R"(},"invites":{},)"
                                 R"("spread":{"o":{"home":1,"slots":[1],"createdMs":1},"o":{"home":2,"slots":[2,2,1],"createdMs":2}},)"
                                 R"("revoked":{"f":1,"f":2},"draining":[5,3,5]})");
  ASSERT_EQ(s.members.count(7), 1u);
  EXPECT_EQ(s.members.at(7).id, 5u);
  // The second "o" replaces the first entirely: home is 2 and the slots are those of the second,
  // with nothing merged from the first.
  EXPECT_EQ(s.spread.at("o").home, 2u);
  EXPECT_EQ(s.spread.at("o").slots, (std::vector<std::uint64_t>{2, 2, 1}));
  EXPECT_EQ(s.revoked.at("f"), 2u);
  EXPECT_EQ(s.draining, (std::set<std::uint64_t>{3, 5}));
  // Read as 5, 3, 5 and written as 3, 5, so reading and writing again need not give the same
  // bytes.
  EXPECT_NE(written(s).find(R"("draining":[3,5])"), std::string::npos);

  // The same rule for member-id keys: of two records under 7, the one with id 8 remains.
  const ClusterState last = decoded(R"({"clusterId":"c","members":{"7":)" + m + R"(,"7":)" +
                                    R"({"id":8,"name":"n","meshAddr":"h:1","apiUrl":null,"version":"1","joinedMs":1,"certSha256":"f"}},"invites":{}})");
  EXPECT_EQ(last.members.at(7).id, 8u);
}

// The refusals of the state and of the records inside it, with their texts.
TEST(StateClusterStateJson, Refusals) {
  const std::string m = R"({"id":5,"name":"n","meshAddr":"h:1","apiUrl":null,"version":"1","joinedMs":1,"certSha256":"f"})";
  // The key is pasted between the quotes unchanged, so a case can put spaces, signs or nothing
  // there.
  auto with_members = [](std::string_view key, std::string_view member) {
    return R"({"clusterId":"c","members":{")" + std::string(key) + R"(":)" + std::string(member) + R"(},"invites":{}})";
  };
  // The three required keys come first, so a refusal is due to what the case adds. Adding invites
  // again makes it a repeated field.
  auto with = [](std::string_view rest) { return R"({"clusterId":"c","members":{},"invites":{},)" + std::string(rest) + "}"; };
  struct Case {
    std::string input;
    std::string message;
  };
  // A repeated field of a record is refused, unlike a repeated key of a map, where the last value
  // stays. An array may end only after its last required field: three elements are too few for the
  // state, though four are enough, and the message still names all eight. A quoted member id
  // follows JSON number rules: "07" is no number, "-7" is one but out of range, and in "7 " the
  // closing quote is expected right after the digit.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value"},
      {" \n ", "EOF while parsing a value"},
      {kSmallest + "x", "trailing characters"},
      {kSmallest + kSmallest, "trailing characters"},
      {"\"c\"", "invalid type: string \"c\", expected struct ClusterState"},
      {R"(["c",null,{}])", "invalid length 3, expected struct ClusterState with 8 elements"},
      {R"(["c",null,{},{},{},{},[],[],1])", "trailing characters"},
      {R"({"members":{},"invites":{}})", "missing field `clusterId`"},
      {R"({"clusterId":"c","invites":{}})", "missing field `members`"},
      {R"({"clusterId":"c","members":{}})", "missing field `invites`"},
      {R"({"clusterId":"c","clusterId":"c","members":{},"invites":{}})", "duplicate field `clusterId`"},
      {R"({"clusterId":"c","members":[],"invites":{}})", "invalid type: sequence, expected a map"},
      {with(R"("draining":{})"), "invalid type: map, expected a sequence"},
      {with(R"("ca":5)"), "invalid type: integer `5`, expected struct Ca"},
      {with(R"("ca":{"cert_pem":"a","key_pem":"b"})"), "missing field `name`"},
      {with(R"("ca":["a","b"])"), "invalid length 2, expected struct Ca with 3 elements"},
      // Member-id keys.
      {with_members(" 7", m), "invalid value: expected key to be a number in quotes"},
      {with_members("x", m), "invalid value: expected key to be a number in quotes"},
      {with_members("", m), "invalid value: expected key to be a number in quotes"},
      {with_members("7 ", m), "expected `\"`"},
      {with_members("-7", m), "invalid value: integer `-7`, expected u64"},
      {with_members("07", m), "invalid number"},
      {with_members("7", "\"x\""), "invalid type: string \"x\", expected struct Member"},
      {with_members("7", R"({"id":5})"), "missing field `name`"},
      {with_members("7", R"([5,"n","h:1",null,"1",1])"), "invalid length 6, expected struct Member with 7 elements"},
      {with_members("7", R"({"id":"5"})"), "invalid type: string \"5\", expected u64"},
      // Invites, layouts and moves.
      {with(R"("revoked":{},"invites":{})"), "duplicate field `invites`"},
      {R"({"clusterId":"c","members":{},"invites":{"t":{"createdMs":1}}})", "missing field `expiresMs`"},
      {with(R"("spread":{"o":{"home":1,"slots":[1]}})"), "missing field `createdMs`"},
      {with(R"("spread":{"o":[1,[1]]})"), "invalid length 2, expected struct SpreadDb with 8 elements"},
      {with(R"("spread":{"o":{"home":1,"slots":[1],"createdMs":1,"version":1,"version":1}})"), "duplicate field `version`"},
      {with(R"("spread":{"o":{"home":1,"slots":[1],"createdMs":1,"frozen":[1.5]}})"),
       "invalid type: floating point `1.5`, expected usize"},
      {with(R"("spread":{"o":{"home":1,"slots":[1.5],"createdMs":1}})"), "invalid type: floating point `1.5`, expected u64"},
      {with(R"("spread":{"o":{"home":1,"slots":[1],"createdMs":1,"moving":{"slots":[],"from":1,"to":2}}})"),
       "missing field `startedMs`"},
      {with(R"("spread":{"o":{"home":1,"slots":[1],"createdMs":1,"copying":[[],1,2]}})"),
       "invalid length 3, expected struct SlotMove with 4 elements"},
      // Remembered outcomes.
      {with(R"("recent":[5])"), "invalid type: integer `5`, expected a tuple of size 2"},
      {with(R"("recent":[[5]])"), "invalid length 1, expected a tuple of size 2"},
      {with(R"("recent":[[]])"), "invalid length 0, expected a tuple of size 2"},
      {with(R"("recent":[[5,{"Ok":null},1]])"), "trailing characters"},
      {with(R"("recent":[[5,{"Ok":1}]])"), "invalid type: integer `1`, expected unit"},
      {with(R"("recent":[[5,{"Err":null}]])"), "invalid type: null, expected a string"},
      {with(R"("recent":[[5,{"Maybe":null}]])"), "unknown variant `Maybe`, expected `Ok` or `Err`"},
      {with(R"("recent":[[5,"Ok"]])"), "invalid type: unit variant, expected newtype variant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(decode_message(c.input), c.message);
  }
  // The position is part of json_error_text and not of the message. The smallest text is 43
  // characters long and the space is the 44th, so the stray x stands at column 45.
  auto e = decode_cluster_state(kSmallest + " x");
  ASSERT_FALSE(e);
  EXPECT_EQ(json_error_text(e.error()), "trailing characters at line 1 column 45");
}

// A member's own certificate and key: compact in a join grant, indented in the identity file,
// and read back from either.
TEST(StateClusterStateJson, NodeCertForms) {
  const NodeCert cert{"-----BEGIN-----\nMIIB\n", "KEY"};
  std::string compact, pretty;
  cert.serialize(compact);
  cert.serialize_pretty(pretty);
  EXPECT_EQ(compact, R"({"cert_pem":"-----BEGIN-----\nMIIB\n","key_pem":"KEY"})");
  // An ordinary literal, so the backslash of the escaped line break is doubled. The indent is two
  // spaces, and no line break follows the closing brace.
  EXPECT_EQ(pretty, "{\n  \"cert_pem\": \"-----BEGIN-----\\nMIIB\\n\",\n  \"key_pem\": \"KEY\"\n}");
  // The array form lists the certificate first and the key second. All three texts must give the
  // same pair, so a reader need not know which form it was handed.
  for (const std::string& text : {compact, pretty, std::string(R"(["-----BEGIN-----\nMIIB\n","KEY"])")}) {
    auto back = decode_mesh<NodeCert>(text);
    ASSERT_TRUE(back) << json_error_text(back.error());
    EXPECT_EQ(*back, cert);
  }
  // Neither field has a default: a pair without its key is refused in the object form and, below,
  // in the array form.
  auto missing = decode_mesh<NodeCert>(R"({"cert_pem":"a"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `key_pem`");
  auto short_array = decode_mesh<NodeCert>(R"(["a"])");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().message, "invalid length 1, expected struct NodeCert with 2 elements");
}
