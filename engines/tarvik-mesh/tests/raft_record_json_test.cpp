/*
 * Pins the JSON text of raft records: the messages members send, the envelopes around them, and
 * the stored entries, snapshots and hard states. For messages, envelopes and entries, a table
 * pairs a value with its text, and the encoder and decoder must each turn one into the other.
 * Further tests give the decoders other accepted spellings, then refused input whose message, line
 * and column are all compared. The tests share only a sample snapshot and keep no state between
 * them, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "tarvik-mesh/json.hpp"
#include "tarvik-mesh/raft/raft_json.hpp"

namespace tarvik::mesh {
namespace {

using namespace raft_json;

// The voters are given as 3, 1, 2 on purpose: the expected texts list them as 1, 2, 3, so a config
// that kept its input order would fail. The data is the two bytes of "{}", which appear in JSON as
// the numbers 123 and 125.
Snapshot sample_snapshot() { return Snapshot{40, 4, Config{{3, 1, 2}, {}}, "{}"}; }

TEST(RaftRecordJson, EachMessageHasOneTextAndReadsBack) {
  struct Case {
    Message msg;
    const char* text;
  };
  // The texts fix the key order as well as the key names, since the comparison is by exact string.
  // The second Append has no entries and zero positions, which shows that empty lists and zeros
  // are written out and not left away.
  const Case cases[] = {
      {PreVote{4, 17, 3}, R"({"PreVote":{"term":4,"last_index":17,"last_term":3}})"},
      {PreVoteReply{4, false}, R"({"PreVoteReply":{"term":4,"granted":false}})"},
      {Vote{5, 17, 3}, R"({"Vote":{"term":5,"last_index":17,"last_term":3}})"},
      {VoteReply{5, true}, R"({"VoteReply":{"term":5,"granted":true}})"},
      {Append{5, 17, 3, {Entry{5, 18, Data::noop()}}, 17},
       R"({"Append":{"term":5,"prev_index":17,"prev_term":3,"entries":[{"term":5,"index":18,"data":"Noop"}],"commit":17}})"},
      {Append{1, 0, 0, {}, 0}, R"({"Append":{"term":1,"prev_index":0,"prev_term":0,"entries":[],"commit":0}})"},
      {AppendReply{5, false, 16}, R"({"AppendReply":{"term":5,"success":false,"index":16}})"},
      {InstallSnapshot{5, sample_snapshot()},
       R"({"InstallSnapshot":{"term":5,"snapshot":{"index":40,"term":4,"config":{"voters":[1,2,3],"learners":[]},"data":[123,125]}}})"},
      {SnapshotReply{5, 40}, R"({"SnapshotReply":{"term":5,"index":40}})"},
  };
  // Checking both directions catches a field that the writer and the reader swap in the same way,
  // which a plain round trip would let through.
  for (const Case& c : cases) {
    EXPECT_EQ(encode_message(c.msg), c.text);
    EXPECT_EQ(decode_message(c.text), c.msg) << c.text;
  }
  // The reply sits inside the envelope under its own variant name, so the envelope adds only from
  // and to around the text the message has alone.
  const Envelope env{1, 2, AppendReply{3, true, 17}};
  const char* env_text = R"({"from":1,"to":2,"msg":{"AppendReply":{"term":3,"success":true,"index":17}}})";
  EXPECT_EQ(encode_envelope(env), env_text);
  EXPECT_EQ(decode_envelope(env_text), env);
}

TEST(RaftRecordJson, StoredRecordsKeepTheirText) {
  struct Case {
    Entry entry;
    const char* text;
  };
  // An empty command still becomes an empty list, distinct from Noop, which is a bare string. The
  // last entry holds the largest 64-bit number in both fields; its digits would change if numbers
  // passed through a double on the way.
  const Case entries[] = {
      {{2, 9, Data::make_command("{}")}, R"({"term":2,"index":9,"data":{"Command":[123,125]}})"},
      {{2, 10, Data::make_command("")}, R"({"term":2,"index":10,"data":{"Command":[]}})"},
      {{3, 11, Data::make_config(Config{{2, 1}, {3}})},
       R"({"term":3,"index":11,"data":{"Config":{"voters":[1,2],"learners":[3]}}})"},
      {{UINT64_MAX, UINT64_MAX, Data::noop()},
       R"({"term":18446744073709551615,"index":18446744073709551615,"data":"Noop"})"},
  };
  for (const Case& c : entries) {
    EXPECT_EQ(encode_entry(c.entry), c.text);
    EXPECT_EQ(decode_entry(c.text), c.entry) << c.text;
  }
  // The expected text is the same one that stands inside InstallSnapshot above, so a snapshot has
  // one form whether it is stored or sent.
  EXPECT_EQ(encode_snapshot(sample_snapshot()),
            R"({"index":40,"term":4,"config":{"voters":[1,2,3],"learners":[]},"data":[123,125]})");
  EXPECT_EQ(encode_hard_state({7, 2}), R"({"term":7,"voted_for":2})");
  // A member that has not voted writes an explicit null. The reader also takes the key's absence,
  // but the writer does not use that form.
  EXPECT_EQ(encode_hard_state({7, std::nullopt}), R"({"term":7,"voted_for":null})");
}

// What a reader takes beyond the writer's own output: white space, the array form, keys in any
// order, keys it does not know, a repeated member id, `{"Noop":null}` and an absent vote.
TEST(RaftRecordJson, ReadersAcceptEveryEquivalentForm) {
  // In the array form position replaces the key: term, then index, then data, so 2 is the term and
  // 9 the index.
  EXPECT_EQ(decode_entry(R"([2,9,"Noop"])"), (Entry{2, 9, Data::noop()}));
  // Here index comes before term, so a reader that went by position would give term 2 and index 1.
  // The unknown key holds a nested list and object, which must be skipped whole for the reader to
  // find index after it.
  EXPECT_EQ(decode_entry(R"( {"data":{"Noop":null},"note":[1,{"a":null}],"index":2,"term":1} )" "\n"),
            (Entry{1, 2, Data::noop()}));
  // The config is itself in array form, voters first. Its repeated 3 counts once, leaving voters 1
  // and 3.
  EXPECT_EQ(decode_entry(R"({"term":1,"index":2,"data":{"Config":[[3,3,1],[]]}})"),
            (Entry{1, 2, Data::make_config(Config{{1, 3}, {}})}));
  EXPECT_EQ(decode_hard_state(R"({"term":7})"), (HardState{7, std::nullopt}));
  EXPECT_EQ(decode_hard_state(R"({"term":7,"voted_for":null})"), (HardState{7, std::nullopt}));
  EXPECT_EQ(decode_hard_state(R"([7,null])"), (HardState{7, std::nullopt}));
  EXPECT_EQ(decode_snapshot(R"([40,4,{"voters":[3,2,1,2],"learners":[]},[123,125]])"), sample_snapshot());
  EXPECT_EQ(decode_message(R"({"VoteReply":[5,true]})"), Message(VoteReply{5, true}));
  // The forms can be mixed: an array envelope carries an object message, whose index and term are
  // again found by key.
  EXPECT_EQ(decode_envelope(R"([1,2,{"SnapshotReply":{"index":40,"term":5}}])"),
            (Envelope{1, 2, SnapshotReply{5, 40}}));
}

// Each refusal with its whole text: the message and the place it was found.
TEST(RaftRecordJson, RefusalsNameWhatWasWrong) {
  // The enumerators are unscoped so that the table below can name a reader by its bare word.
  enum Reader { entry, snapshot, hard_state, message, envelope };
  struct Case {
    Reader reader;
    const char* text;
    // Null stands for the unknown message variant, whose expected text the loop builds from the
    // shared variant list.
    const char* error;
  };
  const std::string variants =
      "one of `PreVote`, `PreVoteReply`, `Vote`, `VoteReply`, `Append`, `AppendReply`, `InstallSnapshot`, "
      "`SnapshotReply`";
  // Columns count from 1 and follow the kind of refusal. A value of the wrong type or range is
  // reported where it starts: the 256 in a Command list begins at column 40. A missing field or
  // short array is reported just past the closing bracket, so {} gives column 3 and [2,9] gives
  // column 6. A repeated field is reported past its colon, at column 18 for the second term.
  const Case cases[] = {
      {hard_state, R"({"voted_for":2})", "missing field `term` at line 1 column 16"},
      {entry, R"({"term":1,"term":2,"index":2,"data":"Noop"})", "duplicate field `term` at line 1 column 18"},
      {entry, R"([2,9])", "invalid length 2, expected struct Entry with 3 elements at line 1 column 6"},
      {entry, R"([2,9,"Noop",1])", "trailing characters at line 1 column 13"},
      {entry, R"("Noop")", "invalid type: string \"Noop\", expected struct Entry at line 1 column 1"},
      {entry, "", "EOF while parsing a value at line 1 column 1"},
      {entry, R"({"term":1,"index":2,"data":"Noop"}x)", "trailing characters at line 1 column 35"},
      {snapshot, "{}", "missing field `index` at line 1 column 3"},
      {envelope, "{}", "missing field `from` at line 1 column 3"},
      {entry, "{}", "missing field `term` at line 1 column 3"},
      {entry, R"({"term":1,"index":2,"data":{"Config":{}}})", "missing field `voters` at line 1 column 40"},
      // Data
      {entry, R"({"term":1,"index":2,"data":{"Command":[256]}})",
       "invalid value: integer `256`, expected u8 at line 1 column 40"},
      {entry, R"({"term":1,"index":2,"data":{"Command":[-1]}})",
       "invalid value: integer `-1`, expected u8 at line 1 column 40"},
      {entry, R"({"term":1,"index":2,"data":{"Command":"{}"}})",
       "invalid type: string \"{}\", expected a sequence at line 1 column 39"},
      {entry, R"({"term":1,"index":2,"data":{"Noop":0}})", "invalid type: integer `0`, expected unit at line 1 column 36"},
      {entry, R"({"term":1,"index":2,"data":"Command"})",
       "invalid type: unit variant, expected newtype variant at line 1 column 37"},
      {entry, R"({"term":1,"index":2,"data":"Nop"})",
       "unknown variant `Nop`, expected one of `Noop`, `Command`, `Config` at line 1 column 33"},
      {entry, R"({"term":1,"index":2,"data":{"Noop":null,"x":1}})", "expected value at line 1 column 40"},
      // the numbers
      {hard_state, R"({"term":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 9"},
      {hard_state, R"({"term":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 9"},
      {hard_state, R"({"term":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {hard_state, R"({"term":"7"})", "invalid type: string \"7\", expected u64 at line 1 column 9"},
      {message, R"({"PreVoteReply":{"term":1,"granted":1}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 37"},
      // Message
      {message, R"("PreVote")", "invalid type: unit variant, expected struct variant at line 1 column 10"},
      {message, R"({"Ping":{}})", nullptr},  // the variant list below
      {message, R"({"Vote":{"term":1,"last_index":2,"last_term":3},"x":1})", "expected value at line 1 column 48"},
      {message, "{}", "expected value at line 1 column 2"},
      {message, "7", "expected value at line 1 column 1"},
      {message, R"({7:1})", "key must be a string at line 1 column 2"},
      {message, R"({"Vote")", "EOF while parsing an object at line 1 column 8"},
      {message, R"({"Vote" 1})", "expected `:` at line 1 column 9"},
      {message, R"({"Vote":{"term":1,"last_index":2,"last_term":3})", "EOF while parsing an object at line 1 column 48"},
      {message, R"({"Append":{"term":5,"prev_index":1,"prev_term":1,"commit":1}})",
       "missing field `entries` at line 1 column 61"},
      {message, R"({"Vote":[1,2]})",
       "invalid length 2, expected struct variant Message::Vote with 3 elements at line 1 column 14"},
      {message, R"({"Vote":5})", "invalid type: integer `5`, expected struct variant Message::Vote at line 1 column 9"},
      {envelope, R"({"from":1,"to":2,"msg":{"Append":{"term":1,"prev_index":0,"prev_term":0,"entries":[[1,1]],"commit":0}}})",
       "invalid length 2, expected struct Entry with 3 elements at line 1 column 89"},
  };
  for (const Case& c : cases) {
    std::optional<JsonError> e;
    // The decoders return different result types, so a generic lambda reduces each to an optional
    // error. A successful decode becomes nullopt.
    auto failure = [](const auto& r) { return r ? std::nullopt : std::optional<JsonError>(r.error()); };
    switch (c.reader) {
      case entry: e = failure(decode_entry(c.text)); break;
      case snapshot: e = failure(decode_snapshot(c.text)); break;
      case hard_state: e = failure(decode_hard_state(c.text)); break;
      case message: e = failure(decode_message(c.text)); break;
      case envelope: e = failure(decode_envelope(c.text)); break;
    }
    const std::string want = c.error ? c.error : "unknown variant `Ping`, expected " + variants + " at line 1 column 9";
    // This must be fatal: if the input was accepted there is no error, and the next line would
    // dereference an empty optional.
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(json_error_text(*e), want) << c.text;
  }
}

}  // namespace
}  // namespace tarvik::mesh
