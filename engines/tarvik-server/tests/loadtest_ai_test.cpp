/*
 * Tests the load test's AI client and its stored settings against local stub services that give
 * prepared answers. The client tests send a request through a LoadRun and then check the answer,
 * the request the stub saw, and the run's token counts and answer limit. The settings tests cover
 * the trimming of input, the sealing of the key and the file on disk. The change tests join these:
 * a change is normalised, checked through a callback and saved, and the run's memory must agree
 * with the file afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "loadtest/ai_client.hpp"
#include "loadtest/ai_settings.hpp"
#include "loadtest/load_run.hpp"
#include "loadtest_stub.hpp"
#include "tarvik-storage/value_cipher.hpp"
#include "tarvik-json/reader.hpp"
#include "tarvik_process.hpp"
#include "vellistor/folder_sync.hpp"

namespace {

using namespace tarvik::server;
using tarvik::json::JsonValue;
using tarvik_test::StubAnswer;
using tarvik_test::StubRequest;
using tarvik_test::AiStub;
using tarvik_test::completion;
using tarvik_test::TempDir;

// A run over an empty folder, so it starts from the default settings with zeroed statistics. `dir`
// is declared first because loading `run` uses its path, and it is removed only after `run` is
// released.
struct Fixture {
  TempDir dir;
  std::shared_ptr<LoadRun> run = load_ai_settings(dir.path(), "secret");
};

TEST(AiClient, DesignSendsTheRequestAndReadsTheFencedAnswer) {
  // The JSON comes wrapped in a Markdown fence marked json, which the client has to strip before
  // parsing.
  AiStub ai({{200, completion("```json\n{\"business\":\"Bakery\"}\n```")}});
  Fixture f;
  auto got = design_with_ai(*f.run, ai.url(), "sk-test-key-0000", "model-x", "design a business", ai.trust());
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->dump(), R"({"business":"Bakery"})");
  auto seen = ai.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/chat/completions");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer sk-test-key-0000");
  auto body = tarvik::json::parse_json_value(seen[0].body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->find("model")->as_string(), "model-x");
  // The answer limit a run starts with; the token maximum test below shows how a refusal lowers
  // it.
  EXPECT_EQ(body->find("max_tokens")->as_u64(), 393216u);
  EXPECT_EQ(body->find("temperature")->as_f64(), 1.1);
  EXPECT_EQ(body->find("response_format")->dump(), R"({"type":"json_object"})");
  const auto& messages = body->find("messages")->as_array();
  ASSERT_EQ(messages.size(), 2u);
  // Only the length of the first message is pinned, so any edit that changes its size in bytes has
  // to change this number too. The caller's prompt travels unchanged as the second message.
  EXPECT_EQ(messages[0].find("content")->as_string().size(), 163u);
  EXPECT_EQ(messages[1].find("content")->as_string(), "design a business");
  f.run->with_stats([](RunStats& s) {
    EXPECT_EQ(s.calls, 1u);
    EXPECT_EQ(s.tokensIn, 11u);
    EXPECT_EQ(s.tokensOut, 7u);
  });
}

TEST(AiClient, AStatedTokenMaximumShrinksTheLimitAndTriesOnce) {
  Fixture f;
  {
    // The first answer refuses the starting limit of 393216 and names 8192. The client has to
    // store that on the run and repeat the request with it, which is why the stub holds two
    // answers and sees two requests.
    AiStub ai({{400, R"(max_tokens must be in [1, 8192])"}, {200, completion("{}")}});
    auto got = design_with_ai(*f.run, ai.url(), "k", "m", "p", ai.trust());
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(f.run->maxAnswerTokens.load(), 8192u);
    auto seen = ai.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[1].body.find("\"max_tokens\":8192"), std::string::npos);
    EXPECT_EQ(f.run->log_after(0).back().msg, "the provider allows answers up to 8192 tokens; using that");
  }
  {
    // Two refusals in a row, each lower: the limit drops twice and the call gives up.
    AiStub ai({{400, "bad max_tokens, 4096]"}, {400, "bad max_tokens, 1000"}});
    // The run is shared by the three blocks, so this call starts at 8192 and goes to 4096 and then
    // 1000. The second refusal ends the call, yet the lowered limit stays for the next one.
    auto got = design_with_ai(*f.run, ai.url(), "k", "m", "p", ai.trust());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "the provider refused every answer length");
    EXPECT_TRUE(got.error().recoverable);
    EXPECT_EQ(f.run->maxAnswerTokens.load(), 1000u);
  }
  {
    // A stated maximum that is not below the limit is an ordinary error.
    AiStub ai({{400, "max_tokens, 5000]"}});
    // The limit is 1000 by now, so a stated 5000 offers nothing smaller to try and the 400 is
    // reported as it came.
    auto got = design_with_ai(*f.run, ai.url(), "k", "m", "p", ai.trust());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "HTTP 400: max_tokens, 5000]");
    EXPECT_EQ(f.run->maxAnswerTokens.load(), 1000u);
  }
  // Without a usable number the result falls back to 8192. A plus sign and surrounding spaces are
  // accepted, as in ", +77 ]". In "a, x, 5" the text after the first comma is no number, and the 5
  // further on is not used.
  EXPECT_EQ(stated_token_maximum("max_tokens too large"), 8192u);
  EXPECT_EQ(stated_token_maximum("a, +77 ]"), 77u);
  EXPECT_EQ(stated_token_maximum("a, x, 5"), 8192u);
}

TEST(AiClient, FailuresSayWhetherTheRunCanGoOn) {
  struct Case {
    StubAnswer answer;
    // Left empty where the text ends in a JSON parser's wording; the loop then checks only how the
    // message starts.
    std::string message;
    bool recoverable;
  };
  // A refused key or an empty balance would fail again on the next call, so 401 and 402 end the
  // run, while a 500 or a poor answer may pass. The last two rows show which fences are not
  // stripped: one without the json mark, and one that follows the JSON instead of opening it.
  const Case cases[] = {
      {{401, "bad key"}, "HTTP 401: bad key", false},
      {{402, "Insufficient Balance"}, "HTTP 402: Insufficient Balance", false},
      {{500, "down"}, "HTTP 500: down", true},
      {{200, completion("  \n ", "")}, "the model gave no answer (finish reason unknown, 0 of 7 tokens spent reasoning)", true},
      {{200, completion("```\n{}\n```")}, "", true},
      {{200, completion("{\"a\":1}```json")}, "", true},
  };
  for (const auto& c : cases) {
    // A new run for each case, so that the token count below starts at zero and shows this answer
    // alone.
    Fixture f;
    AiStub ai({c.answer});
    auto got = design_with_ai(*f.run, ai.url(), "k", "m", "p", ai.trust());
    ASSERT_FALSE(got.has_value()) << c.answer.body;
    if (!c.message.empty()) EXPECT_EQ(got.error().message, c.message);
    else EXPECT_TRUE(got.error().message.starts_with("the answer was not JSON (")) << got.error().message;
    EXPECT_EQ(got.error().recoverable, c.recoverable) << c.answer.body;
    // Tokens count for every 200 answer, and for no other.
    f.run->with_stats([&](RunStats& s) { EXPECT_EQ(s.tokensOut, c.answer.status == 200 ? 7u : 0u); });
  }
  Fixture f;
  // Nothing is expected to listen on port 1, so the connection itself fails; that too leaves the
  // run able to go on.
  auto unreachable = design_with_ai(*f.run, "https://127.0.0.1:1", "k", "m", "p");
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(unreachable.error().recoverable);
}


// A service that takes the request and never answers must not hold a stopped run for the ten
// minutes of the exchange's limit: the stub keeps the request until the test lets it go, and
// the call has to come back before that.
TEST(AiClient, AStopEndsAnExchangeThatGetsNoAnswer) {
  TempDir certs;
  tarvik_test::write_stub_certificate(certs.path() / "cert.pem", certs.path() / "key.pem");
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by `mu`: `holding` tells the test that the request has arrived,
  // `let_go` tells the stub's handler that it may answer.
  bool let_go = false, holding = false;
  tarvik_test::StubServer stub(
      [&](const StubRequest&) {
        std::unique_lock lock(mu);
        holding = true;
        cv.notify_all();
        // The wait is bounded so that a call which ignores the stop still gets its 200 after 60
        // seconds; the test then fails on the result instead of hanging.
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return let_go; });
        return StubAnswer{200, completion("{}")};
      },
      certs.path() / "cert.pem", certs.path() / "key.pem");
  Fixture f;
  // The outer optional tells whether the call returned at all, the inner expected how it ended.
  // The thread writes it and the test reads it only after the join.
  std::optional<std::expected<JsonValue, tarvik::server::AiError>> got;
  std::thread call([&] {
    got = design_with_ai(*f.run, stub.url(), "k", "m", "p", {certs.path() / "cert.pem", true});
  });
  {
    std::unique_lock lock(mu);
    // The stop must fall in the middle of the exchange. Set before the request reached the stub,
    // it could end the call early and the wait for an answer would go untested.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return holding; }));
  }
  f.run->stop = true;
  call.join();
  bool answered = false;
  {
    std::lock_guard lock(mu);
    answered = let_go;
    // Releases the handler at once, so that taking down the stub need not sit out the rest of its
    // 60 seconds.
    let_go = true;
  }
  cv.notify_all();
  EXPECT_FALSE(answered);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().message, tarvik::server::stopped_text);
  EXPECT_TRUE(got->error().recoverable);
}
TEST(AiClient, OnlyADollarBalanceIsTaken) {
  struct Case {
    std::string body;
    std::optional<double> want;
  };
  // The USD entry is found wherever it stands in the list, and its amount may be a JSON string or
  // a number. A list without dollars, an amount that is not numeric and a body that is not JSON
  // all give no balance.
  const Case cases[] = {
      {R"({"balance_infos":[{"currency":"CNY","total_balance":"70.00"},{"currency":"USD","total_balance":"9.50"}]})", 9.5},
      {R"({"balance_infos":[{"currency":"USD","total_balance":9.5}]})", 9.5},
      {R"({"balance_infos":[{"currency":"CNY","total_balance":"70.00"}]})", std::nullopt},
      {R"({"balance_infos":[]})", std::nullopt},
      {R"({"balance_infos":[{"currency":"USD","total_balance":"lots"}]})", std::nullopt},
      {R"(not json)", std::nullopt},
  };
  for (const auto& c : cases) {
    AiStub ai({{200, c.body}});
    EXPECT_EQ(check_ai_balance(ai.url(), "k", ai.trust()), c.want) << c.body;
    EXPECT_EQ(ai.requests().at(0).target, "/user/balance");
  }
  AiStub refused({{401, "{}"}});
  EXPECT_EQ(check_ai_balance(refused.url(), "k", refused.trust()), std::nullopt);
}

TEST(AiClient, KeyCheckAcceptsOnlyA200) {
  AiStub ok({{200, ""}});
  EXPECT_TRUE(check_ai_key(ok.url(), "sk-key", ok.trust()).has_value());
  EXPECT_EQ(ok.requests().at(0).target, "/models");
  EXPECT_EQ(ok.requests().at(0).headers["authorization"], "Bearer sk-key");
  AiStub refused({{401, std::string(300, 'x')}});
  auto got = check_ai_key(refused.url(), "sk-key", refused.trust());
  ASSERT_FALSE(got.has_value());
  // The body of a refusal is quoted only up to 200 characters: of the 300 sent, 100 are dropped.
  EXPECT_EQ(got.error(), "HTTP 401 " + std::string(200, 'x'));
  // The stub's certificate is not among the system's roots: an untrusted service is refused.
  AiStub untrusted({{200, ""}});
  EXPECT_FALSE(check_ai_key(untrusted.url(), "sk-key").has_value());
}

TEST(AiSettings, MembersAreTrimmedAndChecked) {
  struct Case {
    // The three normalisers share this signature, so one table can drive them all.
    std::expected<std::optional<std::string>, std::string> (*check)(std::string_view);
    std::string given;
    std::optional<std::string> want;  // none: left as it was
    std::string error;
  };
  const std::string model100(100, 'm');
  const Case cases[] = {
      {normalise_ai_url, "  https://ai.example.com/v1/// ", "https://ai.example.com/v1", ""},
      {normalise_ai_url, "   ", std::nullopt, ""},
      {normalise_ai_url, "http://ai.example.com", std::nullopt, "the AI address must start with https://"},
      {normalise_ai_url, "HTTPS://ai.example.com", std::nullopt, "the AI address must start with https://"},
      {normalise_ai_model, model100, model100, ""},
      {normalise_ai_model, model100 + "m", std::nullopt, "that is not a model name"},
      {normalise_ai_model, "my model", std::nullopt, "that is not a model name"},
      {normalise_ai_model, " org/model-1.5:latest_x ", "org/model-1.5:latest_x", ""},
      {normalise_ai_key, std::string(15, 'k'), std::nullopt, "that does not look like an API key"},
      {normalise_ai_key, "  " + std::string(16, 'k') + "  ", std::string(16, 'k'), ""},
      {normalise_ai_key, std::string(300, 'k'), std::string(300, 'k'), ""},
      {normalise_ai_key, std::string(301, 'k'), std::nullopt, "that does not look like an API key"},
      {normalise_ai_key, "sk-0123456 789abcdef", std::nullopt, "that does not look like an API key"},
      {normalise_ai_key, "sk-0123456\x01" "789abcdef", std::nullopt, "that does not look like an API key"},
      {normalise_ai_key, "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = c.check(c.given);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.given;
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << c.given;
      // `*got` is itself an optional: empty here means the input was accepted but sets nothing.
      EXPECT_EQ(*got, c.want) << c.given;
    }
  }
  EXPECT_EQ(ai_key_hint("abcdefghijklmnop"), "abc\u2026mnop");
  // The hint keeps three characters from the front and four from the back, counted as characters
  // and not bytes. Each accented letter here takes two bytes in UTF-8, so a cut by bytes would
  // split one.
  EXPECT_EQ(ai_key_hint("\u00e9\u00e9\u00e9-middle-\u00fc\u00fc\u00fc\u00fc"), "\u00e9\u00e9\u00e9\u2026\u00fc\u00fc\u00fc\u00fc");
}

TEST(AiSettings, TheKeyIsSealedAndADamagedSealOpensAsNoKey) {
  TempDir dir;
  auto run = load_ai_settings(dir.path(), "secret");
  const std::string sealed = seal_ai_key(*run->keyCipher, "sk-0123456789abcdef");
  // The key has 19 bytes and sealing adds 28; written as two hex digits each, that makes 94
  // characters.
  EXPECT_EQ(sealed.size(), 2u * (19 + 28));
  EXPECT_EQ(open_sealed_key(*run->keyCipher, sealed), "sk-0123456789abcdef");
  std::string altered = sealed;
  // Swaps one hex digit for another that is sure to differ. The text still decodes, so it is the
  // cipher that has to notice the change.
  altered[30] = altered[30] == 'a' ? 'b' : 'a';
  // In turn: an odd number of digits, characters that are not hex, a text cut to 20 bytes, which
  // is less than sealing alone adds, and the altered digit.
  for (const std::string& bad : {sealed.substr(1), std::string("zz") + sealed.substr(2), sealed.substr(0, 40), altered})
    EXPECT_EQ(open_sealed_key(*run->keyCipher, bad), std::nullopt) << bad;
  // Another token secret derives another key.
  TempDir other;
  EXPECT_EQ(open_sealed_key(*load_ai_settings(other.path(), "other secret")->keyCipher, sealed), std::nullopt);
}

TEST(AiSettings, TheFileIsWrittenByRenameAndReadLeniently) {
  TempDir dir;
  Settings s{"https://ai.example.com", "m1", "00ff", "abc\u2026wxyz"};
  // The folder made, the text before the rename and the name after it reach the device: a
  // power loss leaves the settings whole.
  std::vector<std::filesystem::path> synced;
  vellistor::watch_syncs([&](const std::filesystem::path& p) { synced.push_back(p.lexically_normal()); });
  ASSERT_TRUE(save_ai_settings(dir.path() / "loadtest", s).has_value());
  // Ends the watch before `synced` goes out of scope, since the callback holds a reference to it,
  // and keeps later syncs out of the list compared below.
  vellistor::watch_syncs({});
  const std::vector<std::filesystem::path> lasting{dir.path().lexically_normal(),
                                                   (dir.path() / "loadtest" / "settings.json.tmp").lexically_normal(),
                                                   (dir.path() / "loadtest").lexically_normal()};
  EXPECT_EQ(synced, lasting);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "loadtest" / "settings.json.tmp"));
  EXPECT_EQ(load_ai_settings(dir.path() / "loadtest", "secret")->settings(), s);
  // Pins the file's exact text: the order of the members, two spaces of indent, the ellipsis
  // written as itself and no newline at the end.
  EXPECT_EQ(settings_file_text(s),
            "{\n  \"url\": \"https://ai.example.com\",\n  \"model\": \"m1\",\n  \"key_sealed\": \"00ff\",\n"
            "  \"key_hint\": \"abc\u2026wxyz\"\n}");
  // The two key members may be missing and read as empty, but a text without a model is refused as
  // a whole.
  auto no_key = read_settings_text(R"({"url":"https://a","model":"b"})");
  ASSERT_TRUE(no_key.has_value());
  EXPECT_TRUE(no_key->key_sealed.empty() && no_key->key_hint.empty());
  EXPECT_EQ(read_settings_text(R"({"url":"https://a","key_sealed":"00"})"), std::nullopt);
  TempDir empty;
  EXPECT_EQ(load_ai_settings(empty.path(), "secret")->settings(), default_ai_settings());
}

// Lets any address and key pass, for a change that is meant to fail only when it is written.
std::expected<void, std::string> accept(const std::string&, const std::string&) { return {}; }

TEST(AiSettingsChange, ANewAddressWithoutANewKeyForgetsTheStoredKey) {
  TempDir dir;
  auto run = load_ai_settings(dir.path(), "secret");
  std::vector<std::string> checked;
  // Records what the service would be asked. The recorded text shows that the check gets the
  // normalised values, without the trailing slash and the spaces given below.
  auto check = [&](const std::string& url, const std::string& key) -> std::expected<void, std::string> {
    checked.push_back(url + " " + key);
    return {};
  };
  ASSERT_TRUE(change_ai_settings(*run, {"https://a.example.com/", std::nullopt, " sk-0123456789abcdef "}, check));
  EXPECT_EQ(checked, std::vector<std::string>{"https://a.example.com sk-0123456789abcdef"});
  EXPECT_EQ(unseal_ai_key(*run), "sk-0123456789abcdef");
  // Stands for a limit learned from the old model's refusals; the change of model has to put it
  // back to the starting 393216.
  run->maxAnswerTokens = 100;
  // Only the model: the key stays and the service is not asked.
  ASSERT_TRUE(change_ai_settings(*run, {std::nullopt, "m2", std::nullopt}, check));
  EXPECT_EQ(checked.size(), 1u);
  EXPECT_EQ(unseal_ai_key(*run), "sk-0123456789abcdef");
  EXPECT_EQ(run->maxAnswerTokens.load(), 393216u);
  // The same address again keeps it too.
  ASSERT_TRUE(change_ai_settings(*run, {"https://a.example.com", std::nullopt, std::nullopt}, check));
  EXPECT_EQ(unseal_ai_key(*run), "sk-0123456789abcdef");
  // Another address: the key is not sent where it was never checked.
  ASSERT_TRUE(change_ai_settings(*run, {"https://b.example.com", std::nullopt, std::nullopt}, check));
  EXPECT_EQ(unseal_ai_key(*run), std::nullopt);
  EXPECT_EQ(run->settings().key_hint, "");
  // Settings whose key was forgotten must survive the file format too, with both key members
  // empty.
  EXPECT_EQ(read_settings_text(settings_file_text(run->settings())), run->settings());

  // Refusals change nothing, in memory or on disk.
  const Settings before = run->settings();
  auto refuse = [](const std::string&, const std::string&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("HTTP 401 nope"));
  };
  // The new model m3 comes with a refused key, and neither may be applied: a change is taken whole
  // or not at all.
  auto refused = change_ai_settings(*run, {std::nullopt, "m3", "sk-0123456789abcdef"}, refuse);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "the provider refused the key: HTTP 401 nope");
  EXPECT_EQ(refused.error().code, "22023");
  auto bad_url = change_ai_settings(*run, {"http://plain.example.com", "m4", std::nullopt}, check);
  ASSERT_FALSE(bad_url.has_value());
  EXPECT_EQ(bad_url.error().message, "the AI address must start with https://");
  EXPECT_EQ(run->settings(), before);
  // Loads the folder afresh, so this compares the file, where the line before compares memory.
  EXPECT_EQ(load_ai_settings(dir.path(), "secret")->settings(), before);
}

// Two changes that overlap are applied one after the other: memory and file end alike, with
// the later change's settings.
TEST(AiSettingsChange, OverlappingChangesAreSerialised) {
  TempDir dir;
  auto run = load_ai_settings(dir.path(), "secret");
  // Raised inside the check, which tells the test that the first change is under way and has not
  // saved yet.
  std::atomic<bool> checking{false};
  auto slow = [&](const std::string&, const std::string&) -> std::expected<void, std::string> {
    checking = true;
    // Holds the first change open long enough for the removal to arrive during it. Were the two
    // not serialised, the removal could finish first and the change would then bring the key back.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return {};
  };
  std::thread first([&] { (void)change_ai_settings(*run, {"https://a.example.com", std::nullopt, "sk-0123456789abcdef"}, slow); });
  // Waits up to five seconds, 500 steps of 10 ms, for the first change to reach its check.
  for (int i = 0; i < 500 && !checking; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(checking.load());
  ASSERT_TRUE(forget_ai_key(*run).has_value());
  first.join();
  EXPECT_EQ(run->settings().key_sealed, "") << "the removal came second and stands";
  // The removal drops only the key; the address saved by the first change stays.
  EXPECT_EQ(run->settings().url, "https://a.example.com");
  EXPECT_EQ(load_ai_settings(dir.path(), "secret")->settings(), run->settings());
  const auto lines = run->log_after(0);
  // The order of the log lines shows which change was applied first.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].msg, "AI settings saved");
  EXPECT_EQ(lines[1].msg, "AI key removed; built-in businesses will be used");
}

TEST(AiSettingsChange, AFailedWriteAnswers58030AndIsLogged) {
  TempDir dir;
  // A regular file stands at the path of the settings folder, so the folder cannot be made
  // whatever rights the test runs with. Loading from there still works and gives the defaults.
  std::ofstream(dir.path() / "blocker") << "a file where the folder should be";
  auto run = load_ai_settings(dir.path() / "blocker", "secret");
  auto failed = change_ai_settings(*run, {std::nullopt, "m2", std::nullopt}, accept);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "58030");
  // Memory keeps the old settings when the write fails, so it never runs ahead of the file.
  EXPECT_EQ(run->settings(), default_ai_settings());
  ASSERT_FALSE(run->log_after(0).empty());
  EXPECT_TRUE(run->log_after(0).back().msg.starts_with("could not save the AI settings: "));
  // Removing the key writes the file as well, so it fails with the same code even though no key
  // was stored.
  EXPECT_EQ(forget_ai_key(*run).error().code, "58030");
}

}  // namespace
