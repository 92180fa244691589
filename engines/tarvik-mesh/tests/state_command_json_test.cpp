/*
 * Checks the JSON form of a proposal, a request id `rid` together with one Command, in both
 * directions. Commands are serialized and compared with literal text, then decoded from that text
 * and compared with the original value. Other tests feed decode_proposal hand-written input,
 * either odd but accepted or refused with an exact message, and one applies decoded proposals to a
 * ClusterState. The helpers share the request id 77, so the text built by with_cmd lines up with
 * what written produces. The expected strings are compared byte for byte, so a change in field
 * order, spacing or wording fails here.
 */
#include <gtest/gtest.h>

#include <limits>

#include "state_test_support.hpp"
#include "tarvik-mesh/state/command_json.hpp"

using namespace tarvik::mesh;
using namespace tarvik::mesh::testing;

namespace {

using C = Command;

// Must stay equal to what member(101) serializes to, because it is spliced into the Init and Join
// rows. Its keys are camelCase (`meshAddr`, `joinedMs`), while the commands' own fields around it
// are snake_case (`token_sha256`, `now_ms`).
const std::string kMember101 =
    R"({"id":101,"name":"server-101","meshAddr":"10.0.0.101:7901","apiUrl":"https://10.0.0.101:7901",)"
    R"("version":"1.0","joinedMs":1101,"certSha256":"cert-101"})";
// The same seven values by position, in the order of the object above. An array has no keys, so
// swapping two entries here would change their meaning.
const std::string kMember101Array =
    R"([101,"server-101","10.0.0.101:7901","https://10.0.0.101:7901","1.0",1101,"cert-101"])";
// The written form of layout(5, {5, 7}). Unset parts are still written, as null or []. The Spread
// row's array form stops after the version, [5,[5,7],500,1], and must decode to the same layout,
// so the four trailing parts may be left out on reading.
const std::string kLayout = R"({"home":5,"slots":[5,7],"createdMs":500,"version":1,"moving":null,)"
                            R"("frozen":[],"copies":[],"copying":null})";

// Serializes under rid 77, the same id that with_cmd writes, which is what lets the two results be
// compared directly.
std::string written(const Command& c) {
  std::string out;
  Proposal{77, c}.serialize(out);
  return out;
}

// The error text as a proposer would see it, or "ok".
std::string decode_text(std::string_view bytes) {
  auto p = decode_proposal(bytes);
  return p ? "ok" : json_error_text(p.error());
}
// Leaves out the line and column that decode_text includes, so the table of refusals does not
// depend on byte positions.
std::string decode_message(std::string_view bytes) {
  auto p = decode_proposal(bytes);
  return p ? "ok" : p.error().message;
}

// Pastes cmd in unquoted and unchecked, so callers can pass broken JSON on purpose: with_cmd("5")
// gives {"rid":77,"cmd":5}.
std::string with_cmd(std::string_view cmd) { return R"({"rid":77,"cmd":)" + std::string(cmd) + "}"; }

}  // namespace

// Every variant: the bytes written (fields in declared order, one-field variants as objects),
// and the same command read back from that text and from the array form of its fields.
TEST(StateCommandJson, EachVariantWrittenAndReadBack) {
  // Both strings hold only the command part; the loop below adds the proposal around them.
  struct Case {
    Command cmd;
    std::string text;
    std::string array_form;
  };
  // Seventeen variants in eighteen rows: Update comes twice, with api_url null and set. MoveStart
  // and CopyStart hold a SlotTransfer, hence the extra braces in C++, yet its fields sit directly
  // in the variant's JSON object with no level of their own. Nothing ties this list to the Command
  // type, so a new variant needs a row added by hand.
  const std::vector<Case> cases = {
      {{C::Init{"c7", Ca{"C", "K", "ca"}, member(101)}},
       R"({"Init":{"cluster_id":"c7","ca":{"cert_pem":"C","key_pem":"K","name":"ca"},"first":)" + kMember101 + "}}",
       R"({"Init":["c7",["C","K","ca"],)" + kMember101Array + "]}"},
      {{C::Invite{"ab", 100, 400}}, R"({"Invite":{"token_sha256":"ab","created_ms":100,"expires_ms":400}})",
       R"({"Invite":["ab",100,400]})"},
      {{C::Join{"ab", member(101), 200}}, R"({"Join":{"token_sha256":"ab","member":)" + kMember101 + R"(,"now_ms":200}})",
       R"({"Join":["ab",)" + kMember101Array + ",200]}"},
      {{C::Leave{5}}, R"({"Leave":{"id":5}})", R"({"Leave":[5]})"},
      {{C::Update{5, "h:1", std::nullopt, "2.0"}}, R"({"Update":{"id":5,"mesh_addr":"h:1","api_url":null,"version":"2.0"}})",
       R"({"Update":[5,"h:1",null,"2.0"]})"},
      {{C::Update{5, "h:1", "https://h", "2.0"}},
       R"({"Update":{"id":5,"mesh_addr":"h:1","api_url":"https://h","version":"2.0"}})",
       R"({"Update":[5,"h:1","https://h","2.0"]})"},
      {{C::Spread{"orders", layout(5, {5, 7})}}, R"({"Spread":{"name":"orders","db":)" + kLayout + "}}",
       R"({"Spread":["orders",[5,[5,7],500,1]]})"},
      {{C::Unspread{"orders"}}, R"({"Unspread":{"name":"orders"}})", R"({"Unspread":["orders"]})"},
      {{C::MoveStart{{"orders", {3, 4, 5}, 5, 7, 300}}},
       R"({"MoveStart":{"name":"orders","slots":[3,4,5],"from":5,"to":7,"now_ms":300}})",
       R"({"MoveStart":["orders",[3,4,5],5,7,300]})"},
      {{C::MoveFreeze{{"orders"}}}, R"({"MoveFreeze":{"name":"orders"}})", R"({"MoveFreeze":["orders"]})"},
      {{C::MoveComplete{{"orders"}}}, R"({"MoveComplete":{"name":"orders"}})", R"({"MoveComplete":["orders"]})"},
      {{C::MoveAbandon{{"orders"}}}, R"({"MoveAbandon":{"name":"orders"}})", R"({"MoveAbandon":["orders"]})"},
      {{C::Drain{5}}, R"({"Drain":{"id":5}})", R"({"Drain":[5]})"},
      {{C::CopyStart{{"orders", {}, 5, 7, 300}}},
       R"({"CopyStart":{"name":"orders","slots":[],"from":5,"to":7,"now_ms":300}})",
       R"({"CopyStart":["orders",[],5,7,300]})"},
      {{C::CopyFreeze{{"orders"}}}, R"({"CopyFreeze":{"name":"orders"}})", R"({"CopyFreeze":["orders"]})"},
      {{C::CopyComplete{{"orders"}}}, R"({"CopyComplete":{"name":"orders"}})", R"({"CopyComplete":["orders"]})"},
      {{C::CopyAbandon{{"orders"}}}, R"({"CopyAbandon":{"name":"orders"}})", R"({"CopyAbandon":["orders"]})"},
      {{C::Promote{5}}, R"({"Promote":{"id":5}})", R"({"Promote":[5]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = with_cmd(c.text);
    EXPECT_EQ(written(c.cmd), text);
    // In the second form the proposal and the fields are both arrays, but the variant stays an
    // object with one key, as in [77,{"Leave":[5]}].
    for (const std::string& form : {text, "[77," + c.array_form + "]"}) {
      auto back = decode_proposal(form);
      // An assertion rather than an expectation, since the next line dereferences the result,
      // which holds no value after a failed decode.
      ASSERT_TRUE(back) << json_error_text(back.error());
      EXPECT_EQ(*back, (Proposal{77, c.cmd}));
    }
  }
}

// What readers tolerate: any member order, white space around and inside, keys that name no
// field at either level (however deep they nest), and an api_url left out.
TEST(StateCommandJson, ReaderTolerances) {
  const Proposal leave{77, {C::Leave{5}}};
  // A well-formed value nested 120 arrays deep. To skip it under an unknown key, the reader has to
  // match all the brackets before it can find the `cmd` that follows.
  const std::string deep = std::string(120, '[') + std::string(120, ']');
  for (const std::string& text : {
           // With `cmd` ahead of `rid`, the command has to be kept until the id has been read.
           std::string(R"({"cmd":{"Leave":{"id":5}},"rid":77})"),
           std::string(" \t\r\n{ \"rid\" : 77 , \"cmd\" : { \"Leave\" : { \"id\" : 5 } } }\n "),
           std::string(R"({"rid":77,"why":)" + deep + R"(,"cmd":{"Leave":{"id":5,"why":"x"}}})"),
           std::string(R"([77,{"Leave":[5]}])"),
       }) {
    SCOPED_TRACE(text);
    auto p = decode_proposal(text);
    ASSERT_TRUE(p) << json_error_text(p.error());
    EXPECT_EQ(*p, leave);
  }
  // A missing api_url reads the same as null. This holds for the object form only: an array of
  // three values for Update is refused in the Refusals test.
  auto u = decode_proposal(with_cmd(R"({"Update":{"id":5,"mesh_addr":"h:1","version":"2.0"}})"));
  ASSERT_TRUE(u) << json_error_text(u.error());
  EXPECT_EQ(u->cmd, (Command{C::Update{5, "h:1", std::nullopt, "2.0"}}));

  // The whole range of a request id and of slot numbers survives the trip.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::string out;
  // The maximum, 2^64 - 1, fits neither a signed 64-bit integer nor a double exactly, so a number
  // path through either of those would alter the digits.
  Proposal{max, {C::CopyStart{{"o", {max, 0}, 1, 3, max}}}}.serialize(out);
  EXPECT_EQ(out, R"({"rid":18446744073709551615,"cmd":{"CopyStart":{"name":"o","slots":[18446744073709551615,0],)"
                 R"("from":1,"to":3,"now_ms":18446744073709551615}}})");
  auto back = decode_proposal(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rid, max);
}

// A decoded proposal is what the driver applies, rid included: the same bytes committed twice
// answer the first outcome and change nothing.
TEST(StateCommandJson, DecodedProposalsApply) {
  std::string init, leave;
  Proposal{77, {C::Init{"c7", Ca{"C", "K", "ca"}, member(101)}}}.serialize(init);
  Proposal{78, {C::Leave{101}}}.serialize(leave);
  ClusterState s;
  // The order matters, as all three act on the same state. A second Init under a new rid would be
  // refused because the cluster exists, so the final "ok" can only be the remembered outcome of
  // rid 77.
  for (const auto& [bytes, outcome] : std::vector<std::pair<std::string, std::string>>{
           {init, "ok"}, {leave, "the last server of a cluster cannot leave it"}, {init, "ok"}}) {
    auto p = decode_proposal(bytes);
    ASSERT_TRUE(p) << json_error_text(p.error());
    EXPECT_EQ(text_of(s.apply_proposal(*p)), outcome);
  }
  EXPECT_EQ(s.members.size(), 1u);
  // Three proposals but two request ids: the refused Leave is remembered too, and the repeat adds
  // no entry.
  EXPECT_EQ(s.recent.size(), 2u);
}

// The refusals, each with its text; the proposer sees it word for word as the entry's outcome.
TEST(StateCommandJson, Refusals) {
  // Part of the expected text for an unknown variant, so the names and their order must match the
  // reader's list exactly.
  const std::string all17 =
      "one of `Init`, `Invite`, `Join`, `Leave`, `Update`, `Spread`, `Unspread`, `MoveStart`, `MoveFreeze`, "
      "`MoveComplete`, `MoveAbandon`, `Drain`, `CopyStart`, `CopyFreeze`, `CopyComplete`, `CopyAbandon`, `Promote`";
  struct Case {
    std::string input;
    std::string message;
  };
  // Some rows fix which complaint wins. A bare "Leave" is a known name with the wrong shape, while
  // "Nope" fails on the name itself. An array that is too short reports its length, but one that
  // is too long reports trailing characters. The repeated api_url is null both times and still a
  // duplicate, so the reader must track that the key was seen, not whether it holds a value. In
  // the Init row `ca` is reported although the empty `first` after it is incomplete as well.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value"},
      {" \n", "EOF while parsing a value"},
      {"7", "invalid type: integer `7`, expected struct Proposal"},
      {"null", "invalid type: null, expected struct Proposal"},
      {"{}", "missing field `rid`"},
      {R"({"rid":1})", "missing field `cmd`"},
      {R"({"rid":1,"rid":1,"cmd":{"Leave":{"id":5}}})", "duplicate field `rid`"},
      {R"({"rid":-1,"cmd":{"Leave":{"id":5}}})", "invalid value: integer `-1`, expected u64"},
      {R"({"rid":1e3,"cmd":{"Leave":{"id":5}}})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"rid":"7","cmd":{"Leave":{"id":5}}})", "invalid type: string \"7\", expected u64"},
      {"[]", "invalid length 0, expected struct Proposal with 2 elements"},
      {"[77]", "invalid length 1, expected struct Proposal with 2 elements"},
      {R"([77,{"Leave":[5]},1])", "trailing characters"},
      {with_cmd(R"({"Leave":{"id":5}})") + "x", "trailing characters"},
      {with_cmd(R"({"Leave":{"id":5}})") + with_cmd(R"({"Leave":{"id":5}})"), "trailing characters"},
      // The command itself.
      {with_cmd(R"("Leave")"), "invalid type: unit variant, expected struct variant"},
      {with_cmd(R"("Nope")"), "unknown variant `Nope`, expected " + all17},
      {with_cmd(R"({"leave":{"id":5}})"), "unknown variant `leave`, expected " + all17},
      {with_cmd("{}"), "expected value"},
      {with_cmd(R"({"Leave":{"id":5},"Drain":{"id":5}})"), "expected value"},
      {with_cmd("5"), "expected value"},
      {with_cmd("[]"), "expected value"},
      {with_cmd("null"), "expected value"},
      {with_cmd(R"({5:1})"), "key must be a string"},
      {with_cmd(R"({"Leave" 5})"), "expected `:`"},
      {R"({"rid":77,"cmd":{"Leave")", "EOF while parsing an object"},
      {R"({"rid":77,"cmd":{"Leave":{"id":5})", "EOF while parsing an object"},
      // A variant's fields.
      {with_cmd(R"({"Leave":[]})"), "invalid length 0, expected struct variant Command::Leave with 1 element"},
      {with_cmd(R"({"Leave":[5,6]})"), "trailing characters"},
      {with_cmd(R"({"Leave":5})"), "invalid type: integer `5`, expected struct variant Command::Leave"},
      {with_cmd(R"({"Leave":{}})"), "missing field `id`"},
      {with_cmd(R"({"Leave":{"id":5,"id":5}})"), "duplicate field `id`"},
      {with_cmd(R"({"Update":{"id":5,"api_url":null,"api_url":null,"mesh_addr":"h","version":"1"}})"),
       "duplicate field `api_url`"},
      {with_cmd(R"({"Update":[5,"h:1","2.0"]})"), "invalid length 3, expected struct variant Command::Update with 4 elements"},
      {with_cmd(R"({"Invite":{"token_sha256":"ab","created_ms":1}})"), "missing field `expires_ms`"},
      {with_cmd(R"({"MoveStart":{"name":"o","slots":[1.5],"from":1,"to":3,"now_ms":1}})"),
       "invalid type: floating point `1.5`, expected usize"},
      {with_cmd(R"({"CopyStart":{"name":"o","slots":[-1],"from":1,"to":3,"now_ms":1}})"),
       "invalid value: integer `-1`, expected usize"},
      {with_cmd(R"({"MoveStart":{"name":"o","slots":3,"from":1,"to":3,"now_ms":1}})"),
       "invalid type: integer `3`, expected a sequence"},
      {with_cmd(R"({"Drain":{"id":1.0}})"), "invalid type: floating point `1.0`, expected u64"},
      {with_cmd(R"({"Unspread":{"name":7}})"), "invalid type: integer `7`, expected a string"},
      // The nested records keep their own texts.
      {with_cmd(R"({"Join":{"token_sha256":"ab","member":[101],"now_ms":1}})"),
       "invalid length 1, expected struct Member with 7 elements"},
      {with_cmd(R"({"Init":{"cluster_id":"c","ca":"x","first":{}}})"), "invalid type: string \"x\", expected struct Ca"},
      {with_cmd(R"({"Spread":{"name":"o","db":{"home":1,"slots":[1]}}})"), "missing field `createdMs`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Input that is wrongly accepted yields "ok" here, which matches no message in the table, so
    // it shows up as an ordinary mismatch and the remaining rows still run.
    EXPECT_EQ(decode_message(c.input), c.message);
  }
  // The place: line 1 and the byte column in a compact document, lines counted otherwise.
  EXPECT_EQ(decode_text(with_cmd(R"({"Leave":{"id":5}})") + "x"), "trailing characters at line 1 column 36");
  EXPECT_EQ(decode_text("{\"rid\":77,\n\"cmd\":\"Leave\"}"),
            "invalid type: unit variant, expected struct variant at line 2 column 14");
}
