/*
 * Exercises GPTGuard at two levels. The plain tests call its settings, prompt, parser and
 * extraction functions directly with literal JSON. The GuardTest cases run whole coroutines
 * against a scripted HTTP fake. There, a test queues replies, make() builds a client and a guard
 * on the test's config, decide() runs one request to its end, and the checks read the decision,
 * the recorded requests, the recorded sleeps and the captured log. Replies have to be queued
 * before the call that consumes them. Time comes from a manual clock, so retry delays and the rate
 * window are tested without waiting.
 */
#include "ai/gpt_guard.hpp"

#include "ai/ai_service_client.hpp"
#include "fakes/fake_ai_service.hpp"
#include "fakes/loop_runner.hpp"
#include "platform/base/files.hpp"
#include "platform/base/log.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace qb {
namespace {

using fakes::FakeAIReply;
using fakes::FakeAIService;
using qb::testing::run;

// The fake accepts this value as the valid token and the token source hands it out. Being
// distinctive text, it can also be searched for in logs, decisions and files.
const std::string kGuardToken = "SENTINEL-guard-tok-5d1e77a0c3";

// Turns clock ticks into fractional seconds, so that a delay can be compared with a literal such
// as 0.6 whatever unit the steady clock uses.
double guard_secs(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Builds the smallest config that switches both the assistant and its trade guard on. Entries of
// tg_extra are laid over the defaults key by key, so a test can replace force_call and leave the
// mode as it is.
Json guard_config(const std::string& mode, Json tg_extra = Json::object(), const std::string& lang = "ru") {
  Json tg = {{"enabled", true}, {"mode", mode}, {"force_call", true}};
  for (auto& [k, v] : tg_extra.items()) tg[k] = v;
  return {{"ai_assistant", {{"enabled", true}, {"trade_guard", tg}}}, {"ui", {{"language", lang}}}};
}

// A chat reply of the service: the final decision and the providers' outputs.
Json guard_reply(Json final_decision, Json outputs = nullptr, Json contexts = Json::object()) {
  // Null stands for two agreeing votes. Their mean (0.8 + 0.75) / 2 = 0.775 is what appears as
  // "+78" in the consensus line that several tests look for, so changing these numbers breaks
  // those checks.
  if (outputs.is_null()) {
    outputs = {{"openai", {{"status", "ok"}, {"decision", "approve"}, {"confidence", 0.8}, {"text", "ok"}}},
               {"gemini", {{"status", "ok"}, {"decision", "approve"}, {"confidence", 0.75}, {"text", "ok"}}}};
  }
  // final_decision goes in untouched, so a test may pass an object or a string holding JSON text.
  // The contexts node is where the news gate test puts its risk level.
  return {{"result", "ok"},
          {"final_decision", final_decision},
          {"provider_outputs", outputs},
          {"aggregator", {{"policy", "consensus"}, {"selected_provider", "openai"}}},
          {"contexts", contexts}};
}

// Votes inside each output's data node only: the reply carries no answer text.
Json votes_only(Json openai, Json gemini) {
  // A null argument leaves that provider out of the reply entirely, which is different from a
  // provider that is present with an error status.
  Json outs = Json::object();
  if (!openai.is_null()) outs["openai"] = openai;
  if (!gemini.is_null()) outs["gemini"] = gemini;
  return {{"result", "ok"}, {"final_decision", nullptr}, {"provider_outputs", outs}, {"contexts", Json::object()}};
}
// The decision sits under "data" and there is no "text" key, so the guard finds a vote to count
// but no answer to parse.
Json vote(const std::string& decision, double conf) {
  return {{"status", "ok"}, {"data", {{"decision", decision}, {"confidence", conf}}}};
}

// The baseline request passes the usual gates: rr is (104 - 100) / (100 - 98) = 2.0, above the
// default min_rr of 1.5, and statistics are present, so the missing-statistics rule stays out of
// play until a test clears stats_ctx. Log and message checks quote these numbers literally.
TradeGuardRequest sample_request() {
  TradeGuardRequest r;
  r.symbol = "BTCUSDT";
  r.side = "BUY";
  r.entry_price = 100.0;
  r.sl_price = 98.0;
  r.tp_price = 104.0;
  r.rr = 2.0;
  r.rr_net = 1.88;
  r.filters_snapshot = {{"passed", true}};
  r.ml_info = {{"proba", 0.62}, {"threshold", 0.55}, {"passed", true}, {"source", "per_symbol"}};
  r.extra = {{"entry_tf", "5m"}, {"leverage", 10}};
  r.stats_ctx = {{"symbol_trades_count", 12}, {"symbol_winrate", 0.5}, {"has_data", true}};
  r.orderbook_ctx = {{"has_fut_orderbook", true}, {"best_bid", 99.9}, {"best_ask", 100.1}, {"kind", "fut"}};
  return r;
}

// Owns everything a guard call touches. Members are destroyed in reverse order of declaration, so
// guard_ goes before client_, and both go before the clock, the fake and the config they were
// given. Keep that order when adding fields, because the guard holds a raw pointer to the client.
class GuardTest : public ::testing::Test {
 protected:
  // Clears the environment first, since a value left in the developer's shell could change the
  // outcome: AI_DEBUG_RAW, for one, makes extraction return the raw reply where it would otherwise
  // return nothing.
  void SetUp() override {
    ::unsetenv("AI_SERVICE_BASE_URL");
    ::unsetenv("AI_DEBUG_RAW");
    // The process id and the test name together keep tests that run in parallel processes out of
    // each other's directory.
    root_ = fs::temp_directory_path() / ("gpt_guard_test_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run may have left a directory behind under a reused process id, so it is emptied
    // before use.
    fs::remove_all(root_);
    fs::create_directories(root_ / "data");
    // The client needs a user id for a chat call. Without this file the call ends in
    // missing_tg_user_id before any request is sent, as LocalFailuresSendNothing shows.
    atomic_write_file(root_ / "data/ai_service_state.json", R"({"tg_user_id": 4242})");
    fake_.set_valid_token(kGuardToken);
    // Each call hands out the same valid token, so a rejected session in these tests comes from a
    // scripted 401 and not from a wrong token. The counter tells a reused session from a refreshed
    // one. The coroutine reads its captured pointer from the stored lambda, so tokens_ has to stay
    // alive while a call is running.
    tokens_ = std::make_shared<FunctionAITokenSource>([this](int64_t) -> asio::awaitable<Json> {
      ++token_calls_;
      co_return Json{{"ok", true}, {"result", "ok"}, {"message", ""}, {"session_token", kGuardToken}};
    });
    // The sink keeps a reference to this stream, not a copy, so the stream must outlive the sink's
    // use.
    logs_ = std::make_shared<std::ostringstream>();
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(*logs_);
    shared_log_sink()->add_sink(sink_);
  }
  void TearDown() override {
    // The shared sink lives on after the fixture. If this sink stayed attached, later log lines
    // would be written to a stream that no longer exists.
    shared_log_sink()->remove_sink(sink_);
    fs::remove_all(root_);
  }

  // Replaces config, client and guard, while the fake, the clock, the token counter and the log
  // text carry over. A reference returned earlier dangles after the next call, so loops must take
  // the new one. A new guard also starts with an empty rate window.
  GPTGuard& make(Json cfg) {
    cfg["ai_service"] = {{"api_base_url", fake_.base_url()}};
    config_ = cfg;
    client_ = std::make_unique<AIServiceClient>(config_, nullptr, root_, tokens_, &clock_);
    guard_ = std::make_unique<GPTGuard>(&config_, nullptr, &clock_);
    // Passes a plain pointer; client_ remains the owner. Tests may set it to null and back to play
    // out a missing client.
    guard_->set_ai_service_client(client_.get());
    return *guard_;
  }
  // Runs the coroutine to completion on ioc_ before returning, so the fake's requests and the log
  // are final when the checks start. The request is taken by value, which lets a caller alter its
  // copy and use it again.
  AIDecision decide(GPTGuard& g, TradeGuardRequest r = sample_request()) { return run(ioc_, g.trade_guard_decide(std::move(r))); }
  // Returns all text captured since SetUp. It is not cleared between loop rounds, so a check that
  // something is absent covers the earlier rounds too.
  std::string logs() const { return logs_->str(); }
  // Queues one reply for one chat request. Replies are used up in the order they were queued, and
  // a request that finds the queue empty gets the fake's own successful answer, which some tests
  // rely on.
  void ai_reply(const Json& body) { fake_.script(FakeAIService::CHAT_PATH, FakeAIReply::json(body)); }

  asio::io_context ioc_;
  // Records requested sleeps instead of waiting, and moves only when told to. The client and the
  // guard share it, so both see the same time.
  ManualClock clock_;
  FakeAIService fake_;
  fs::path root_;
  Json config_;
  // Counts over the whole test and is not reset by make() or clear_requests(), so expected values
  // add up across the steps.
  int token_calls_ = 0;
  std::shared_ptr<AITokenSource> tokens_;
  std::unique_ptr<AIServiceClient> client_;
  std::unique_ptr<GPTGuard> guard_;
  std::shared_ptr<std::ostringstream> logs_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// ---------------------------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------------------------
TEST(GuardSettingsTest, ParsingTable) {
  auto parse = [](Json node) { return GPTGuard::_parse_ai_config(node); };
  // An empty section has to give a complete set of defaults, with the assistant itself off.
  // dialog_model stays unset here; filling it is left to the constructor.
  auto d = parse(Json::object());
  EXPECT_FALSE(d.enabled);
  EXPECT_EQ(d.runtime_model, "gpt-5.1-mini");
  EXPECT_FALSE(d.dialog_model);
  EXPECT_DOUBLE_EQ(d.trade_guard.min_rr, 1.5);
  EXPECT_EQ(d.trade_guard.max_calls_per_minute, 30);
  EXPECT_EQ(d.trade_guard.mode, "advisory");

  // Three inputs that are easily confused: an explicit 0 is kept as a real threshold, null counts
  // as absent and gives the default 1.5, and a decimal comma is read as a point, so "2,5" becomes
  // 2.5.
  EXPECT_DOUBLE_EQ(parse({{"trade_guard", {{"min_rr", 0}}}}).trade_guard.min_rr, 0.0);
  EXPECT_DOUBLE_EQ(parse({{"trade_guard", {{"min_rr", nullptr}}}}).trade_guard.min_rr, 1.5);
  EXPECT_DOUBLE_EQ(parse({{"trade_guard", {{"min_rr", "2,5"}}}}).trade_guard.min_rr, 2.5);
  // Switch words: the text "false" is off (not the truth value of a non-empty text).
  EXPECT_FALSE(parse({{"enabled", "false"}}).enabled);
  EXPECT_FALSE(parse({{"trade_guard", {{"enabled", "off"}}}}).trade_guard.enabled);
  EXPECT_TRUE(parse({{"enabled", "Yes"}}).enabled);
  EXPECT_FALSE(parse({{"trade_guard", {{"allow_missing_stats", "0"}}}}).trade_guard.allow_missing_stats);
  // A word that is neither on nor off leaves the news gate on and raises no error, unlike an
  // unreadable number.
  EXPECT_TRUE(parse({{"trade_guard", {{"reject_on_high_news_risk", "maybe"}}}}).trade_guard.reject_on_high_news_risk);
  EXPECT_EQ(parse({{"trade_guard", {{"mode", "STRICT"}}}}).trade_guard.mode, "strict");
  EXPECT_EQ(parse({{"trade_guard", {{"mode", ""}}}}).trade_guard.mode, "advisory");
  EXPECT_EQ(parse({{"runtime_model", ""}}).runtime_model, "gpt-5.1-mini");
  // The text form is split at commas, trimmed and lower-cased, and the empty piece after the last
  // comma is dropped. " High, CRITICAL ," therefore gives two entries, not three.
  EXPECT_EQ(parse({{"trade_guard", {{"news_risk_block_levels", " High, CRITICAL ,"}}}}).trade_guard.news_risk_block_levels,
            (std::vector<std::string>{"high", "critical"}));
  // An empty list falls back to the default pair, so clearing the list does not turn the gate off;
  // the separate reject_on_high_news_risk switch does that.
  EXPECT_EQ(parse({{"trade_guard", {{"news_risk_block_levels", Json::array()}}}}).trade_guard.news_risk_block_levels,
            (std::vector<std::string>{"high", "critical"}));
  EXPECT_EQ(parse({{"trade_guard", {{"news_risk_block_levels", {"medium"}}}}}).trade_guard.news_risk_block_levels,
            (std::vector<std::string>{"medium"}));
  // Lookup runs per key: the providers node first, then the section, then the default. Gemini is
  // therefore off despite the section's true, and cryptoquant, named in neither place, stays on.
  auto p = parse({{"gemini_enabled", true}, {"openai_enabled", false}, {"providers", {{"gemini_enabled", false}}}});
  EXPECT_FALSE(p.provider_gemini_enabled);
  EXPECT_FALSE(p.provider_openai_enabled);  // the providers node lacks it: the section's key
  EXPECT_TRUE(p.provider_cryptoquant_enabled);
  // Text that is no number is refused and not replaced by a default, so a mistyped limit shows up
  // at start instead of silently changing the guard's behaviour.
  EXPECT_THROW(parse({{"trade_guard", {{"min_rr", "abc"}}}}), AIConfigError);
  EXPECT_THROW(parse({{"max_retries", "two"}}), AIConfigError);
}

TEST(GuardSettingsTest, ConstructorCopies) {
  Json cfg = {{"ai_assistant",
               {{"enabled", "true"},
                {"max_timeout_sec", 0},
                {"trade_guard", {{"enabled", true}, {"mode", " Corrector "}, {"min_rr", "x1"}}}}}};
  // The parser's exception has to leave the constructor, so that no guard exists with half-read
  // settings. The same JSON is then corrected and used again below.
  EXPECT_THROW(GPTGuard g(&cfg), AIConfigError);
  cfg["ai_assistant"]["trade_guard"]["min_rr"] = 2;
  GPTGuard g(&cfg);
  EXPECT_TRUE(g.enabled);
  // The mode was given as " Corrector ": spaces and case are removed before it is stored, so later
  // comparisons can use the plain lower-case word.
  EXPECT_EQ(g.trade_guard_mode, "corrector");
  // A maximum of 0 is not taken literally, as it would leave no time for a call; 600 seconds is
  // used instead.
  EXPECT_DOUBLE_EQ(g.max_timeout_sec, 600.0);
  // The config names no dialog model, which parsing alone reports as unset. The constructor fills
  // the gap, here with the same name as the default runtime model.
  EXPECT_EQ(g.ai_cfg.dialog_model, "gpt-5.1-mini");
  EXPECT_DOUBLE_EQ(g.trade_guard_timeout_sec(), 10.0);  // 5 s setting, never below 10 s
  // 25 is above the floor of 10, so it passes through unchanged. A new guard is built to pick up
  // the edited setting.
  cfg["ai_assistant"]["request_timeout_sec"] = 25;
  EXPECT_DOUBLE_EQ(GPTGuard(&cfg).trade_guard_timeout_sec(), 25.0);
}

TEST(GuardSettingsTest, NewsRiskGateTable) {
  Json cfg = Json::object();
  GPTGuard g(&cfg);
  auto level = [&](Json ctx) { return g._extract_news_risk_gate(ctx); };
  // Synonyms are folded into the known levels before the blocking test, so "SEVERE" becomes "high"
  // and blocks just as "high" would.
  EXPECT_EQ(level({{"news", {{"risk_level", "SEVERE"}}}}), Json({{"risk_level", "high"}, {"should_block", true}}));
  EXPECT_EQ(level({{"critical_news", true}})["risk_level"], "critical");
  // A null risk_level does not end the search: the severity beside it is tried next, and
  // "moderate" folds to "medium".
  EXPECT_EQ(level({{"news", {{"risk_level", nullptr}, {"severity", "moderate"}}}})["risk_level"], "medium");
  // The top-level field outranks the news node even when its word is not a known level. The word
  // is returned as it stands and does not block, although the nested level is high.
  EXPECT_EQ(level({{"risk_level", "n/a"}, {"news", {{"risk_level", "high"}}}}),
            Json({{"risk_level", "n/a"}, {"should_block", false}}));
  // A context that is no object gives "unknown" and lets the trade through, so absent news data is
  // not treated as risk.
  EXPECT_EQ(level(Json::array()), Json({{"risk_level", "unknown"}, {"should_block", false}}));
  // Changed after construction on purpose: the gate reads this member on each call, so even a
  // critical level stops blocking at once.
  g.trade_guard_reject_on_high_news_risk = false;
  EXPECT_FALSE(level({{"news_risk", "critical"}})["should_block"].get<bool>());
  EXPECT_EQ(GPTGuard::_normalize_news_risk_level(" None "), "low");
}

TEST(GuardSettingsTest, StructuredFieldsUsage) {
  // Input that is no object yields an empty object, not null, so a caller can look up keys in the
  // result directly.
  EXPECT_EQ(GPTGuard::_extract_proxy_structured_fields("x"), Json::object());
  auto f = GPTGuard::_extract_proxy_structured_fields({{"usage", {{"a", 1}}}});
  EXPECT_EQ(f["usage"], Json({{"a", 1}}));
  // With no usage node, one is assembled from the flat counters. The null limit is left out, so a
  // reader can tell "not supplied" from a number.
  f = GPTGuard::_extract_proxy_structured_fields({{"ai_requests_today", 3}, {"ai_daily_limit", nullptr}});
  EXPECT_EQ(f["usage"], Json({{"ai_requests_today", 3}}));
  // Indexing a mutable JSON object adds a null entry for an absent key, so this check holds both
  // when usage is missing and when it is set to null.
  EXPECT_TRUE(GPTGuard::_extract_proxy_structured_fields(Json::object())["usage"].is_null());
}

// ---------------------------------------------------------------------------------------------
// Prompts
// ---------------------------------------------------------------------------------------------
TEST(GuardPromptsTest, MessagesTable) {
  Json cfg = {{"ui", {{"language", "en"}}}};
  GPTGuard g(&cfg);
  Json flags = Json::object();
  // Twelve entries make the flags collapse to the marker "<dict:12>" in the prompt, so a large
  // filter map does not swell the message.
  for (int i = 0; i < 12; ++i) flags["f" + std::to_string(i)] = true;
  // The input mixes awkward values: lower-case side, a tiny price, a NaN ratio, null statistics,
  // an empty ML node, and an error text with a line break. NaN has to be shown as n/a, as it
  // cannot be given to the model as a number.
  Json msgs = g._build_trade_guard_prompts(
      {{"symbol", "ethusdt"}, {"side", "sell"}, {"entry_tf", "15m"}, {"entry_price", 0.00001}, {"sl_price", 2.5},
       {"rr", 2}, {"rr_net", std::nan("")}},
      {{"flags", flags}, {"passed", true}, {"summary_text", std::string(800, 's')}}, Json::object(), nullptr,
      {{"enabled", false}, {"fut_err", "timeout\nagain"}}, "CORRECTOR");
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["role"], "system");
  std::string sys = msgs[0]["content"];
  std::string user = msgs[1]["content"];
  EXPECT_NE(sys.find("5) If orderbook data is missing, say so explicitly in English in the output."), std::string::npos);
  EXPECT_NE(sys.find("  \"comment\": \"<one short English paragraph, up to 520 chars>\",\n"), std::string::npos);
  EXPECT_NE(sys.find("- Missing trade statistics alone must not force warn/reject."), std::string::npos);
  // Nearly all fragments end in a line break, so "rr_gross=2" cannot pass by matching the start of
  // "rr_gross=2.5". The error text "timeout\nagain" must come out as "timeout again", because the
  // prompt is read line by line and a raw break would start a false line.
  for (const char* line : {"Bot mode: corrector (corrector)\n", "symbol=ethusdt\n", "side=SELL\n", "timeframe=15m\n",
                           "entry_price=1e-05\n", "stop_price=2.5\n", "rr_gross=2\n", "rr_net=n/a\n",
                           "risk_pct=n/a position_notional=n/a leverage=n/a\n", "filters_flags=<dict:12>\n",
                           "filters_passed=1 reason=n/a\n", "stats_available=0\nstats_note=no_data\n",
                           "orderbook_available=0\norderbook_note=no_data\n"
                           "orderbook_missing_reason=disabled_in_config; fut_err=timeout again\n",
                           "ml_proba=n/a ml_threshold=n/a src=n/a ml_passed=n/a\n", "Return exactly one JSON object."}) {
    EXPECT_NE(user.find(line), std::string::npos) << line;
  }
  // The limit is 700 characters with the ellipsis counted in: of 800 characters, 697 are kept and
  // three dots follow.
  EXPECT_NE(user.find("filters_summary_text=" + std::string(697, 's') + "...\n"), std::string::npos);

  Json ru = {{"ui", {{"language", "ru"}}}};
  GPTGuard gr(&ru);
  // With every context empty and an unknown mode, the builder still has to produce a full prompt.
  // The mode falls back to advisory and the missing fields to UNKNOWN and 1m.
  std::string sys_ru = gr._build_trade_guard_prompts({}, {}, {}, {}, {}, "weird")[0]["content"];
  EXPECT_NE(sys_ru.find("must be in Russian."), std::string::npos);
  std::string user_ru = gr._build_trade_guard_prompts({}, {}, {}, {}, {}, "weird")[1]["content"];
  // rfind with position 0 can match only at the start, so this is a prefix test; later tests use
  // the same form on comments and messages.
  EXPECT_EQ(user_ru.rfind("Bot mode: advisor (advisory)\n", 0), 0u);
  EXPECT_NE(user_ru.find("symbol=UNKNOWN\nside=UNKNOWN\ntimeframe=1m\n"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Reply parser
// ---------------------------------------------------------------------------------------------
TEST(GuardParserTest, RealLookingAnswersTable) {
  Json cfg = Json::object();
  GPTGuard g(&cfg);
  // notes holds the parser's warnings, compared as a whole and in order, so an extra warning fails
  // a row as surely as a missing one. An empty confidence means none was usable, which differs
  // from 0.0.
  struct Case {
    std::string answer;
    std::string decision;
    std::vector<std::string> notes;
    std::optional<double> confidence;
  };
  // For warn and reject, the notes tell where the reasons came from: supplied reasons add no note,
  // a lone comment is turned into reasons, and neither is reported as missing. Confidence accepts
  // numbers and numeric text, so "0,6" gives 0.6; 1.7 is clamped to 1.0 with a note, while true
  // and NaN count as no confidence at all.
  std::vector<Case> cases = {
      // fenced JSON with prose before and after
      {"Here is my view:\n```json\n{\"decision\": \"APPROVED\", \"comment\": \"Trend aligned\", \"confidence\": 0.8}\n```\nGood luck",
       "approve", {}, 0.8},
      {"```\n{'decision': 'reject', 'reason_code': 'rr_low'}\n```", "reject", {"single_quotes_fixed", "missing_reasons_for_warn_reject"}, std::nullopt},
      // JSON with prose around it, no fence
      {"Analysis done. {\"verdict\": \"warn\", \"comment\": \"ADX weak; volume thin\", \"confidence\": \"0,6\"} Thanks.",
       "warn", {"reasons_derived_from_comment"}, 0.6},
      {"[{\"decision\": \"no\", \"reasons\": \"a; b; c\"}]", "reject", {"json_is_list_take_first"}, std::nullopt},
      // decision words: exact entries, then the first entry the text starts with
      {"{\"decision\": \"none\"}", "reject", {"missing_reasons_for_warn_reject"}, std::nullopt},
      {"{\"decision\": \"normal setup\"}", "reject", {"missing_reasons_for_warn_reject"}, std::nullopt},
      {"{\"decision\": \"approve - no trade blockers\"}", "approve", {}, std::nullopt},
      {"{\"decision\": \"OK, but do not chase\"}", "approve", {}, std::nullopt},
      {"{\"decision\": \"maybe later\", \"comment\": \"x\"}", "warn", {"reasons_derived_from_comment"}, std::nullopt},
      {"{\"decision\": \"не входить\", \"comment\": \"тренд против\"}", "reject", {"reasons_derived_from_comment"}, std::nullopt},
      {"{\"decision\": \"Не входить\"}", "reject", {"missing_reasons_for_warn_reject"}, std::nullopt},
      {"{\"decision\": \"можно входить\"}", "approve", {}, std::nullopt},
      {"{\"decision\": \"не одобрено\"}", "reject", {"missing_reasons_for_warn_reject"}, std::nullopt},
      {"{\"decision\": \"do not enter\"}", "unknown", {}, std::nullopt},
      {"{\"decision\": \"not approved\"}", "reject", {"missing_reasons_for_warn_reject"}, std::nullopt},
      {"{\"decision\": \"okay\", \"confidence\": 1.7}", "approve", {"confidence_clamped_high"}, 1.0},
      {"{\"decision\": \"approve\", \"confidence\": true}", "approve", {}, std::nullopt},
      // keyword-only answers in both languages (no JSON object at all): unreadable, the guard warns
      {"I would reject this trade: the trend is against it.", "unknown", {"json_parse_error"}, std::nullopt},
      {"Отклонить: тренд против, не входить.", "unknown", {"json_parse_error"}, std::nullopt},
      // a decision key holding a number: keyword inference over the whole answer
      {"{\"decision\": 5, \"comment\": \"Setup looks fine, approve\"}", "approve", {"decision_inferred_approve"}, std::nullopt},
      {"{\"decision\": 5, \"comment\": \"Вход разрешён, всё ок\"}", "approve", {"decision_inferred_approve"}, std::nullopt},
      {"{\"decision\": 5, \"comment\": \"Осторожно: высокий риск\"}", "warn",
       {"decision_inferred_warn", "reasons_derived_from_comment"}, std::nullopt},
      {"{\"decision\": 5, \"comment\": \"Лучше не входить сейчас\"}", "reject",
       {"decision_inferred_reject", "reasons_derived_from_comment"}, std::nullopt},
      {"{\"comment\": \"Checked RR, trend and book: no trade conflicts found; approve.\"}", "approve",
       {"decision_inferred_approve"}, std::nullopt},
      {"{\"decision\": 5, \"comment\": \"Do not trade this, block it\"}", "reject",
       {"decision_inferred_reject", "reasons_derived_from_comment"}, std::nullopt},
      // "ok" inside a word is no approval; "orderbook" and "token" hold no keyword
      {"{\"decision\": 5, \"comment\": \"orderbook token\"}", "unknown", {}, std::nullopt},
      {"{\"blockers\": [\"news\"]}", "reject", {"decision_inferred_reject", "reasons_derived_from_comment"}, std::nullopt},
      // number words and numbers beyond range; a list whose first item is no object
      {"{\"decision\": \"reject\", \"confidence\": NaN, \"reasons\": [\"RR low\"]}", "reject", {}, std::nullopt},
      {"{\"decision\": \"approve\", \"confidence\": 1e999}", "approve", {"confidence_clamped_high"}, 1.0},
      {"{\"decision\": \"approve\", \"confidence\": -Infinity}", "approve", {"confidence_clamped_low"}, 0.0},
      {"{\"decision\": \"approve\", \"confidence\": \"1e999\"}", "approve", {"confidence_clamped_high"}, 1.0},
      {"[\"x\", {\"decision\": \"warn\", \"comment\": \"thin book; wide spread\"}]", "warn",
       {"reasons_derived_from_comment"}, std::nullopt},
      // empty answers
      {"   ", "unknown", {"empty_raw_text"}, std::nullopt},
      {"{oops", "unknown", {"json_parse_error"}, std::nullopt},
      {"Prose {with a brace} then {\"decision\": \"approve\"}", "unknown", {"json_parse_error"}, std::nullopt},
  };
  // The answer text is streamed with each check because the rows have no names, and a failure
  // would otherwise not say which one it was.
  for (const auto& c : cases) {
    ParsedGuardReply r = g._parse_trade_guard_response(c.answer);
    EXPECT_EQ(r.decision, c.decision) << c.answer;
    EXPECT_EQ(r.warnings, c.notes) << c.answer;
    EXPECT_EQ(r.confidence, c.confidence) << c.answer;
  }
  // An empty answer and broken JSON both end as unknown, but their fixed comments differ, so a
  // user can tell a silent model from a garbled one.
  auto empty = g._parse_trade_guard_response("");
  EXPECT_EQ(empty.comment, "empty_response: модель вернула пустой ответ.");
  EXPECT_FALSE(empty.parsed_ok);
  auto bad = g._parse_trade_guard_response("{oops");
  EXPECT_EQ(bad.comment, "parse_error: модель вернула некорректный JSON.");
  // Reasons given as one string are split at the semicolons, so they reach the caller in the same
  // list form as an array would.
  auto list = g._parse_trade_guard_response("[{\"decision\": \"no\", \"reasons\": \"a; b; c\"}]");
  EXPECT_EQ(list.reasons, (std::vector<std::string>{"a", "b", "c"}));
  // In a mapping, an empty value falls back to its key: "trend" has no text and is kept by name,
  // while "rr" gives its text "RR low". Bullet marks are stripped from the recommendations. As no
  // comment was sent, one is made by joining the reasons with " ; ".
  auto mapping = g._parse_trade_guard_response(
      R"({"decision": "warn", "reasons": {"trend": "", "rr": "RR low"}, "recommendations": "- wait\n* retry", "reason_code": "  rr_low "})");
  EXPECT_EQ(mapping.reasons, (std::vector<std::string>{"trend", "RR low"}));
  EXPECT_EQ(mapping.recommendations, (std::vector<std::string>{"wait", "retry"}));
  EXPECT_EQ(mapping.reason_code, "rr_low");
  EXPECT_EQ(mapping.comment, "trend ; RR low");
  // The bare word NaN is not valid JSON and has to become null before parsing, but the same word
  // inside a quoted comment must survive. A plain text replacement over the whole answer would
  // break the second case.
  auto words =
      g._parse_trade_guard_response(R"({"decision": "approve", "comment": "NaN or Infinity: none", "p": NaN})");
  EXPECT_EQ(words.comment, "NaN or Infinity: none");
  EXPECT_EQ(words.raw_json, Json({{"decision", "approve"}, {"comment", "NaN or Infinity: none"}, {"p", nullptr}}));
  // The comment limit is 900 characters including the dots: 950 are sent, 897 are kept, plus
  // three.
  auto longc = g._parse_trade_guard_response("{\"decision\": \"approve\", \"comment\": \"" + std::string(950, 'x') + "\"}");
  EXPECT_EQ(longc.comment, std::string(897, 'x') + "...");
}

// ---------------------------------------------------------------------------------------------
// Answer extraction
// ---------------------------------------------------------------------------------------------
TEST(GuardExtractionTest, RepliesTable) {
  auto x = [](Json raw, bool prefer = false) { return GPTGuard::_extract_text_from_raw_response(raw, prefer); };
  Json placeholder = {{"decision", "warn"}, {"reason", "fallback_single_provider"}, {"confidence", 0}};
  // The placeholder carries no real verdict, so the search goes past final_decision and takes the
  // provider's text.
  EXPECT_EQ(x({{"final_decision", placeholder}, {"provider_outputs", {{"openai", {{"text", "OpenAI answer"}}}}}}),
            "OpenAI answer");
  Json fd = {{"decision", "approve"}, {"comment", "Fine setup"}};
  // With the preference set, the whole decision object comes back as JSON, which the reply parser
  // can read field by field. Without it, only the readable comment is returned.
  EXPECT_EQ(x({{"final_decision", fd}}, true), fd.dump());
  EXPECT_EQ(x({{"final_decision", fd}}), "Fine setup");
  // The aggregator's winner is matched without regard to case and outranks the provider order;
  // otherwise OpenAI's text would be returned here.
  EXPECT_EQ(x({{"aggregator", {{"winner", "Gemini"}}},
               {"provider_outputs", {{"openai", {{"text", "From OpenAI"}}}, {"gemini", {{"text", "From Gemini"}}}}}}),
            "From Gemini");
  // A lower-case fragment loses to a formatted answer unless it is at least 1020 characters longer.
  std::string formatted = "1. Point\n\nmore";
  // Builds a fragment exactly `longer` characters longer than the formatted text: one "c" plus
  // size + longer - 1 times "a". The formatted text has 14 characters, so 1019 gives 1033 and
  // loses, and 1020 gives 1034 and wins.
  auto winner = [&](std::size_t longer) {
    std::string frag = "c" + std::string(formatted.size() + longer - 1, 'a');
    return x({{"final_decision", {{"message", frag}, {"summary", formatted}}}}) == formatted ? "formatted" : "fragment";
  };
  EXPECT_EQ(winner(1019), std::string("formatted"));
  EXPECT_EQ(winner(1020), std::string("fragment"));
  // The placeholder rule does not reach output_text: the same kind of filler is returned unchanged
  // when it arrives there.
  EXPECT_EQ(x({{"output_text", R"({"action": "n/a", "reason": "fallback_single_provider"})"}}),
            R"({"action": "n/a", "reason": "fallback_single_provider"})");
  // "response" is not among the fields searched, so its text is ignored and the result is empty,
  // not an error.
  EXPECT_EQ(x({{"response", "plain"}}), "");
  // This row and the next cover the two nested reply shapes, choices with a message and output
  // with content parts. The text is trimmed on the way out.
  EXPECT_EQ(x({{"choices", Json::array({{{"message", {{"content", " Hi "}}}}})}}), "Hi");
  EXPECT_EQ(x({{"output", Json::array({{{"content", Json::array({{{"text", "from output"}}})}}})}}), "from output");
  EXPECT_EQ(x(nullptr), "");
  ::setenv("AI_DEBUG_RAW", "1", 1);
  // The variable takes effect on a call made after it is set. A failed EXPECT lets the test go on,
  // so the variable is still cleared afterwards; an ASSERT here could leave it set for later
  // tests.
  EXPECT_EQ(x({{"nothing", 1}}), R"({"nothing":1})");
  ::unsetenv("AI_DEBUG_RAW");
  EXPECT_EQ(GPTGuard::_normalize_task_type(" Statistics "), "stats_analysis");
  EXPECT_EQ(GPTGuard::_normalize_task_type("whatever"), "dialog");
  // Two characters are too few for a symbol, so there is no hint at all. A longer text is trimmed
  // and upper-cased with its dash kept.
  EXPECT_EQ(GPTGuard::_extract_symbol_hint("ab"), std::nullopt);
  EXPECT_EQ(GPTGuard::_extract_symbol_hint(" eth-usdt "), "ETH-USDT");
  EXPECT_EQ(GPTGuard::_pick_effective_model("  ", "runtime"), "gpt-5");
}

// ---------------------------------------------------------------------------------------------
// Proxy call
// ---------------------------------------------------------------------------------------------
TEST_F(GuardTest, TransientAnswersRetryTwiceOnTheInjectedClock) {
  // Three failures use up the first request and both retries. If a further attempt were made, it
  // would meet an empty queue and get a successful answer, so the failure checks also guard the
  // retry limit.
  GPTGuard& g = make(guard_config("advisory"));
  fake_.script(FakeAIService::CHAT_PATH, FakeAIReply::http_status(504));
  fake_.script(FakeAIService::CHAT_PATH, FakeAIReply::http_status(502));
  fake_.script(FakeAIService::CHAT_PATH, FakeAIReply::http_status(504));
  ChatCallOptions o;
  o.kind = "runtime";
  // The short name is an alias and must leave as "trade_guard". The symbol below likewise has to
  // be trimmed and upper-cased before it is sent.
  o.task_type = "guard";
  o.symbol = " btcusdt ";
  // The accented letter checks that text outside ASCII survives serialisation on the way to the
  // service.
  o.messages = Json::array({{{"role", "system"}, {"content", "sys"}}, {{"role", "user"}, {"content", "user text é"}}});
  Json res = run(ioc_, g._call_openai_chat(o));
  EXPECT_EQ(res["ok"], false);
  // The code describes the last attempt, a 504. The 502 in between is classed as "unreachable",
  // which only the log shows.
  EXPECT_EQ(res["error_code"], "timeout");
  EXPECT_EQ(res["error"], "upstream_timeout");
  EXPECT_EQ(res["model"], "gpt-5.1-mini");
  auto reqs = fake_.requests(FakeAIService::CHAT_PATH);
  ASSERT_EQ(reqs.size(), 3u);
  auto sleeps = clock_.sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  // The delay doubles from one retry to the next, 0.6 s and then 1.2 s. There are two sleeps for
  // three requests, as nothing is waited for after the final failure.
  EXPECT_DOUBLE_EQ(guard_secs(sleeps[0]), 0.6);
  EXPECT_DOUBLE_EQ(guard_secs(sleeps[1]), 1.2);
  // Each attempt is checked, not just the first, because a payload that was moved from or altered
  // when sent would show up only on a retry.
  for (const auto& r : reqs) {
    const Json& p = r.body["payload"];
    EXPECT_EQ(p["messages"][1]["content"], "user text é");
    EXPECT_EQ(p["task_type"], "trade_guard");
    EXPECT_EQ(p["symbol"], "BTCUSDT");
    EXPECT_EQ(p["kind"], "runtime");
    EXPECT_EQ(p["providers"], Json({{"openai_enabled", true}, {"gemini_enabled", true}, {"cryptoquant_enabled", true}}));
    EXPECT_EQ(r.authorization, "Bearer " + kGuardToken);
  }
  EXPECT_NE(logs().find("[AI] AI proxy transient error=timeout, retry 1/2 in 0.6s"), std::string::npos);
  EXPECT_NE(logs().find("[AI] AI proxy transient error=unreachable, retry 2/2 in 1.2s"), std::string::npos);
  // Time-outs say nothing about the session, so the token fetched for the first request is reused
  // for both retries.
  EXPECT_EQ(token_calls_, 1);
}

TEST_F(GuardTest, RejectedSessionRefreshesOnce) {
  GPTGuard& g = make(guard_config("advisory"));
  // Only the first request is refused; the second finds no script and succeeds, which shows that
  // the refresh repeats the call by itself.
  fake_.script(FakeAIService::CHAT_PATH, FakeAIReply::http_status(401));
  Json res = run(ioc_, g._call_openai_chat({}));
  EXPECT_EQ(res["ok"], true);
  EXPECT_EQ(fake_.requests(FakeAIService::CHAT_PATH).size(), 2u);
  EXPECT_EQ(token_calls_, 2);  // first session, then the forced refresh
  // A refused session is repeated at once. The growing delay belongs to transient errors only.
  EXPECT_TRUE(clock_.sleeps().empty());

  // A timeout, then a rejected session: the refresh is the third and last request.
  fake_.clear_requests();
  // Traced: the 504 leads to a retry, the retry's 401 to a refresh, and the 401 after the refresh
  // ends the call. Without that end, a service that refuses every token would be asked again and
  // again.
  fake_.script(FakeAIService::CHAT_PATH, FakeAIReply::http_status(504));
  fake_.script(FakeAIService::CHAT_PATH, FakeAIReply::http_status(401));
  fake_.script(FakeAIService::CHAT_PATH, FakeAIReply::http_status(401));
  res = run(ioc_, g._call_openai_chat({}));
  EXPECT_EQ(res["ok"], false);
  EXPECT_EQ(res["error_code"], "session_invalid");
  EXPECT_EQ(fake_.requests(FakeAIService::CHAT_PATH).size(), 3u);
  EXPECT_EQ(token_calls_, 3);  // the session held, then the refresh
  EXPECT_NE(logs().find("[AI] AI proxy failed after rebootstrap: "), std::string::npos);
}

// A failed reply with a usable provider text counts as an answer for the dialog, not for the guard.
TEST_F(GuardTest, FailedReplyWithTextIsADialogAnswerOnly) {
  GPTGuard& g = make(guard_config("advisory"));
  Json failed = {{"result", "upstream_error"}, {"provider_outputs", {{"openai", {{"status", "ok"}, {"text", "Answer"}}}}}};
  ai_reply(failed);
  ChatCallOptions dialog;
  // This is a dialog task, so any readable provider text is worth showing, and the request asks
  // the service for the "fallback" policy.
  dialog.task_type = "stats_analysis";
  Json res = run(ioc_, g._call_openai_chat(dialog));
  EXPECT_EQ(res["ok"], true);
  EXPECT_EQ(fake_.requests(FakeAIService::CHAT_PATH).back().body["payload"]["aggregator_policy"], "fallback");
  // The first call used up the scripted reply, so the same body is queued again. Only the kind of
  // call differs between the two halves.
  ai_reply(failed);
  ChatCallOptions runtime;
  runtime.kind = "runtime";
  res = run(ioc_, g._call_openai_chat(runtime));
  EXPECT_EQ(res["ok"], false);
  EXPECT_EQ(res["error_code"], "upstream_error");
  // The failed body is passed on unchanged, so a caller can still look at the provider outputs.
  EXPECT_EQ(res["raw"], failed);
}

TEST_F(GuardTest, LocalFailuresSendNothing) {
  GPTGuard& g = make(guard_config("advisory"));
  // A missing client is reported through the result's error code and not by an exception, so
  // callers need only one way of handling failures.
  g.set_ai_service_client(nullptr);
  EXPECT_EQ(run(ioc_, g._call_openai_chat({}))["error_code"], "ai_service_unavailable");
  g.set_ai_service_client(client_.get());
  // The file goes away after the client was built, so this also shows that the user id is looked
  // up at call time.
  fs::remove(root_ / "data/ai_service_state.json");
  EXPECT_EQ(run(ioc_, g._call_openai_chat({}))["error"], "missing_tg_user_id");
  EXPECT_TRUE(fake_.requests().empty());
}

// The guard's time-out only tells the service its upstream budget: a service that spends 11 s per
// answer is still waited for (each request gets the client's 70 s), through the retry, and its
// reject blocks the entry.
TEST_F(GuardTest, SlowServiceIsWaitedForEachRequest) {
  for (const std::string mode : {"strict", "corrector"}) {
    SCOPED_TRACE(mode);
    fake_.clear_requests();
    GPTGuard& g = make(guard_config(mode));
    // Each request moves the manual clock by 11 s while it is being served, which looks like a
    // slow service to the guard but costs the test no real time.
    fake_.on_request([this](const fakes::FakeAIRequest&) { clock_.advance(11s); });
    fake_.script(FakeAIService::CHAT_PATH, FakeAIReply::http_status(504));
    fake_.script(FakeAIService::CHAT_PATH,
                 FakeAIReply::json(guard_reply({{"decision", "reject"}, {"reason_code", "trend_conflict"},
                                                {"comment", "Trend against"}, {"reasons", {"trend against"}}})));
    AIDecision d = decide(g);
    const auto reqs = fake_.requests(FakeAIService::CHAT_PATH);
    ASSERT_EQ(reqs.size(), 2u);
    // The guard's own setting is raised to the floor of 10 s, and that figure travels in the
    // payload, separate from the transport's limit.
    for (const auto& r : reqs) EXPECT_EQ(r.body["payload"]["timeout_sec"], 10.0);
    EXPECT_EQ(d.ai_decision, "reject");
    EXPECT_EQ(d.effective_decision, "reject");
    // Two requests of 11 s make 22 s. The check is a lower bound because the retry delay may be
    // added to it.
    EXPECT_GE(guard_secs(d.call_elapsed), 22.0);
    // "attempt=1/1" shows that the client sends each request once; repeating it is the guard's
    // work, so the two layers do not multiply their retries.
    EXPECT_NE(logs().find("/api/v1/ai/proxy/chat attempt=1/1 tg_user_id=4242 auth=true timeout=70.0s"),
              std::string::npos)
        << logs();
    EXPECT_EQ(logs().find("timeout=10.0s"), std::string::npos);
  }
}

// ---------------------------------------------------------------------------------------------
// Decisions
// ---------------------------------------------------------------------------------------------
TEST_F(GuardTest, ModesOverApproveWarnRejectAnswers) {
  struct Case {
    std::string mode, answer, effective;
  };
  // The table is the core rule of the modes: advisory lets every answer through, strict blocks on
  // reject, and corrector blocks on warn as well. The AI's own verdict is kept in each case, and
  // only the effective one changes.
  std::vector<Case> cases = {
      {"advisory", "approve", "approve"}, {"advisory", "warn", "approve"}, {"advisory", "reject", "approve"},
      {"strict", "approve", "approve"},   {"strict", "warn", "approve"},   {"strict", "reject", "reject"},
      {"corrector", "approve", "approve"}, {"corrector", "warn", "reject"}, {"corrector", "reject", "reject"},
  };
  for (const auto& c : cases) {
    GPTGuard& g = make(guard_config(c.mode));
    Json final_obj = {{"decision", c.answer}, {"comment", "Setup check"}, {"reasons", {"trend ok"}}, {"confidence", 0.7}};
    if (c.answer != "approve") final_obj["reason_code"] = "trend_conflict";
    fake_.script(FakeAIService::CHAT_PATH, FakeAIReply::json(guard_reply(final_obj)));
    AIDecision d = decide(g);
    SCOPED_TRACE(c.mode + "/" + c.answer);
    EXPECT_TRUE(d.called);
    EXPECT_EQ(d.mode, c.mode);
    EXPECT_EQ(d.ai_decision, c.answer);
    EXPECT_EQ(d.effective_decision, c.effective);
    // In this table a user message exists exactly when the entry is blocked.
    EXPECT_EQ(d.telegram_text.has_value(), c.effective == "reject");
    // The final decision's own confidence is reported, not a mean of the providers' 0.8 and 0.75.
    EXPECT_EQ(d.confidence, 0.7);
    EXPECT_EQ(d.model, "gpt-5.1-mini");
    // The consensus line is worked out from the provider votes alone, so it reads "approved, +78"
    // even in rows where the final decision is reject.
    EXPECT_NE(d.comment.find("Консенсус: одобрено (балл +78)"), std::string::npos) << d.comment;
    if (c.mode == "advisory" && c.answer != "approve") {
      EXPECT_NE(d.comment.find("\nРежим «Советчик»: вход не блокируется, решение AI используется как предупреждение."),
                std::string::npos);
    }
    Json j = d.to_json();
    // The effective verdict is written under two keys, and both have to agree for readers that use
    // either one.
    EXPECT_EQ(j["ai_effective"], c.effective);
    EXPECT_EQ(j["effective"], c.effective);
    EXPECT_EQ(j["ai_called"], true);
    const Json payload = fake_.requests(FakeAIService::CHAT_PATH).back().body["payload"];
    EXPECT_EQ(payload["require_provider_consensus"], false);
    EXPECT_EQ(payload["task_type"], "trade_guard");
  }
}

// Approvals worded with a trailing "no ...", or with a NaN confidence, pass in the blocking modes.
TEST_F(GuardTest, ApprovalsPassTheBlockingModes) {
  // The third answer is a string, not an object, because a bare NaN cannot be part of a valid JSON
  // body. It reaches the parser as text, which has to cope with it.
  const std::vector<Json> answers = {
      {{"decision", "approve - no trade blockers"}, {"confidence", 0.8}},
      {{"comment", "Checked RR, trend and book: no trade conflicts found; approve."}},
      "{\"decision\": \"approve\", \"comment\": \"Trend aligned\", \"confidence\": NaN}",
  };
  for (const std::string mode : {"strict", "corrector"}) {
    for (const Json& a : answers) {
      SCOPED_TRACE(mode + " " + a.dump());
      GPTGuard& g = make(guard_config(mode));
      ai_reply(guard_reply(a));
      AIDecision d = decide(g);
      EXPECT_EQ(d.ai_decision, "approve");
      EXPECT_EQ(d.effective_decision, "approve");
      EXPECT_FALSE(d.telegram_text);
    }
  }
}

TEST_F(GuardTest, CorrectorWarnAndMissingStatistics) {
  GPTGuard& g = make(guard_config("corrector"));
  fake_.script(FakeAIService::CHAT_PATH,
               FakeAIReply::json(guard_reply({{"decision", "warn"}, {"comment", "ADX weak"}, {"reasons", {"ADX weak"}}})));
  AIDecision d = decide(g);
  EXPECT_EQ(d.effective_decision, "reject");
  ASSERT_FALSE(d.reasons.empty());
  // The blocking rule is put ahead of the model's own reasons, so the first line a user reads
  // explains why a mere warning stopped the trade.
  EXPECT_EQ(d.reasons[0], "В режиме «Корректор» сигнал «warn» блокирует вход.");
  EXPECT_EQ(d.reason_code, "corrector_warn_blocks_entry");
  ASSERT_TRUE(d.telegram_text);
  // Prefix test over the fixed head of the message. Ratios are shown with two decimals, while the
  // entry price of 100.0 is shown as "100".
  EXPECT_EQ(d.telegram_text->rfind("⛔️ Вход отменен AI-защитой\n\nСимвол: `BTCUSDT`\nСторона: `BUY`\nРежим: `корректор`\n"
                                   "Решение: `warn` -> итог: `reject`\nRR: `2.00` • RR_net: `1.88`\nВход: `100`\n",
                                   0),
            0u)
      << *d.telegram_text;
  EXPECT_NE(d.telegram_text->find("ML: `0.620` >= `0.55` | src=per_symbol"), std::string::npos);
  EXPECT_NE(d.telegram_text->find("called=True model=gpt-5.1-mini code=corrector_warn_blocks_entry"), std::string::npos);

  // No statistics, a warn for missing data: approved by the missing-statistics rule.
  auto r = sample_request();
  // Both conditions are set up here: the request has no statistics, and the model gives exactly
  // that as its reason for the warning.
  r.stats_ctx = nullptr;
  fake_.script(FakeAIService::CHAT_PATH,
               FakeAIReply::json(guard_reply({{"decision", "warn"}, {"reason_code", "data_missing"}, {"comment", "Нет статистики"}})));
  d = decide(g, r);
  EXPECT_EQ(d.ai_decision, "approve");
  EXPECT_EQ(d.effective_decision, "approve");
  // The code and the reasons have to be cleared along with the verdict, or an approved trade would
  // still carry the cause of a warning.
  EXPECT_FALSE(d.reason_code);
  EXPECT_TRUE(d.reasons.empty());
  EXPECT_EQ(d.comment.rfind("Статистика: нет данных — не блокируем по правилу пропуска без статистики. Нет статистики", 0), 0u);

  // A comment that is only a code while votes exist: its Russian text, and the votes decide.
  fake_.script(FakeAIService::CHAT_PATH,
               FakeAIReply::json(guard_reply({{"decision", "reject"}, {"comment", "consensus_not_reached"}})));
  d = decide(g);
  EXPECT_EQ(d.ai_decision, "approve");
  EXPECT_EQ(d.comment.rfind("консенсус не достигнут", 0), 0u);
  EXPECT_EQ(d.reason_code, "provider_score_fallback");

  // Garbled JSON: warn with the parser's comment, which corrector blocks.
  fake_.script(FakeAIService::CHAT_PATH, FakeAIReply::json(guard_reply("{\"decision\": \"approve\",")));
  d = decide(g);
  EXPECT_EQ(d.ai_decision, "warn");
  EXPECT_EQ(d.effective_decision, "reject");
  EXPECT_EQ(d.comment.rfind("parse_error: модель вернула некорректный JSON.", 0), 0u);
}

TEST_F(GuardTest, VoteFallbackWhenNoAnswerText) {
  struct Case {
    std::string mode;
    Json reply;
    std::string verdict, effective;
    std::string must_contain;
  };
  Json agree = votes_only(vote("approve", 0.8), vote("approve", 0.75));
  // A reject counts as negative: (-0.6 + 0.9) / 2 = 0.15, shown as +15, which is too weak for an
  // approval and ends as warn.
  Json disagree = votes_only(vote("reject", 0.6), vote("approve", 0.9));
  // The failed provider is left out of the score and not counted as a vote against, so the single
  // approval at 0.9 is enough.
  Json one_fails = votes_only({{"status", "error"}, {"error", "upstream_error"}}, vote("approve", 0.9));
  // An answer with status ok but no decision scores 0 and gives warn, which corrector blocks.
  Json no_decision = votes_only({{"status", "ok"}, {"data", {{"note", "x"}}}}, nullptr);
  std::vector<Case> cases = {
      {"corrector", agree, "approve", "approve", "Консенсус: одобрено (балл +78)"},
      {"corrector", disagree, "warn", "reject", "Консенсус: осторожно (балл +15)"},
      {"strict", disagree, "warn", "approve", "Модель 1 (OpenAI): статус=ок, решение=отклонено, уверенность=0.60"},
      {"advisory", disagree, "warn", "approve", "Модель 2 (Gemini): статус=ок, решение=одобрено, уверенность=0.90"},
      {"strict", one_fails, "approve", "approve",
       "Примечание: не получен валидный ответ от OpenAI. Итоговый вывод дан по доступным данным."},
      {"corrector", no_decision, "warn", "reject", "Консенсус: осторожно (балл +0)"},
  };
  for (const auto& c : cases) {
    GPTGuard& g = make(guard_config(c.mode));
    fake_.script(FakeAIService::CHAT_PATH, FakeAIReply::json(c.reply));
    AIDecision d = decide(g);
    SCOPED_TRACE(c.mode + " " + c.reply.dump());
    EXPECT_EQ(d.ai_decision, c.verdict);
    EXPECT_EQ(d.effective_decision, c.effective);
    // Unlike a reject based on a real answer, a block that rests only on the vote fallback
    // produces no user message, as the corrector rows with warn show.
    EXPECT_FALSE(d.telegram_text);
    EXPECT_EQ(d.comment.rfind("AI не вернул полноценный итоговый вердикт. Применён fallback по доступным голосам провайдеров.\n", 0), 0u);
    EXPECT_NE(d.comment.find(c.must_contain), std::string::npos) << d.comment;
    EXPECT_NE(d.comment.find("Причина консенсуса: "), std::string::npos);
    EXPECT_EQ(d.reason_code, "consensus_disagreement");
  }
  // No client at all: approve in every mode, both providers without data.
  GPTGuard& g = make(guard_config("corrector"));
  // Without a client the outcome is approve even in corrector mode, unlike the row above, where
  // the service answered without a decision. An outage on this side does not stop trading.
  g.set_ai_service_client(nullptr);
  AIDecision d = decide(g);
  EXPECT_EQ(d.effective_decision, "approve");
  // The decision still counts as called, although nothing could be sent; a skipped call is
  // reported differently, as the call gate test shows.
  EXPECT_TRUE(d.called);
  EXPECT_NE(d.comment.find("Модель 1 (OpenAI): статус=нет данных, решение=нет решения, уверенность=нет данных\n"
                           "Модель 2 (Gemini): статус=нет данных, решение=нет решения, уверенность=нет данных\n"
                           "Консенсус: нет решения (балл +0)\nПричина консенсуса: AI вернул пустой ответ"),
            std::string::npos)
      << d.comment;
  EXPECT_FALSE(d.reason_code);
}

TEST_F(GuardTest, NewsGateRejectsInEveryMode) {
  GPTGuard& g = make(guard_config("advisory"));
  // The model approves and the mode is the mildest one, so the reject can come only from the risk
  // level in the reply's contexts.
  fake_.script(FakeAIService::CHAT_PATH,
               FakeAIReply::json(guard_reply({{"decision", "approve"}}, nullptr, {{"news", {{"risk_level", "high"}}}})));
  AIDecision d = decide(g);
  EXPECT_EQ(d.effective_decision, "reject");
  EXPECT_EQ(d.reason_code, "news_risk_high");
  EXPECT_EQ(d.reasons.at(0), "news_risk=high");
  // The gate's text replaces the whole comment, including the consensus lines that other decisions
  // carry.
  EXPECT_EQ(d.comment, "Высокий новостной риск из server context. Новые сделки временно блокируются.");
  EXPECT_EQ(d.news_risk, "high");
  ASSERT_TRUE(d.telegram_text);
  // The final decision gave no confidence, so the message leaves the field out instead of printing
  // an empty one.
  EXPECT_EQ(d.telegram_text->find("conf="), std::string::npos);
}

TEST_F(GuardTest, CallGateAndRateWindowAcrossCalls) {
  // force_call is switched off so that both gates apply, and the limit of 2 makes the window fill
  // after two calls.
  GPTGuard& g = make(guard_config("advisory", {{"force_call", false}, {"min_rr", 1.5}, {"max_calls_per_minute", 2}}));
  auto r = sample_request();
  r.rr = 1.2;
  AIDecision d = decide(g, r);
  EXPECT_FALSE(d.called);
  EXPECT_TRUE(d.skipped);
  EXPECT_EQ(d.skip_reason, "RR=1.20 ниже порога min_rr=1.50; AI Trade Guard не вызывается.");
  EXPECT_EQ(d.comment, "RR=1.20 ниже порога min_rr=1.50; AI Trade Guard не вызывается.");
  EXPECT_TRUE(g._trade_guard_calls_window.empty());  // refused before the rate count

  // The clock stands at 0 s here and at 30 s for the second call. The default request has an rr of
  // 2.0, so only the rate limit can refuse what follows.
  EXPECT_TRUE(decide(g).called);
  clock_.advance(30s);
  EXPECT_TRUE(decide(g).called);
  clock_.advance(30s);  // the first call is exactly 60 s old: it still counts
  d = decide(g);
  EXPECT_FALSE(d.called);
  EXPECT_EQ(d.skip_reason, "Достигнут лимит вызовов AI Trade Guard: 2/2 за последнюю минуту.");
  EXPECT_EQ(d.comment, "Достигнут лимит вызовов AI Trade Guard: 2/2 за последнюю минуту.");
  // The refused call sent nothing, so the service has still seen just two requests.
  EXPECT_EQ(fake_.requests(FakeAIService::CHAT_PATH).size(), 2u);
  // At 61 s the first call has left the window. The second, 31 s old, still counts, so one place
  // is free.
  clock_.advance(1s);
  EXPECT_TRUE(decide(g).called);
  EXPECT_EQ(fake_.requests(FakeAIService::CHAT_PATH).size(), 3u);
  EXPECT_NE(logs().find("[AI_TRADE_GUARD] BTCUSDT BUY RR=2.00 | режим=advisory | AI=approve | итог=approve | комментарий: "),
            std::string::npos);
  // The context line repeats the request's figures and switches, so a decision can be traced from
  // the log alone. Its wording is fixed here, and a change to the format has to be made in both
  // places.
  EXPECT_NE(logs().find("[AI_TRADE_GUARD_CTX] BTCUSDT BUY mode=advisory rr=2.00 rr_net=1.88 filters_passed=True "
                        "ml=0.620/0.55 ml_passed=True stats=True orderbook=kind=fut bid=99.9 ask=100.1 "
                        "providers=openai:True gemini:True cryptoquant:True consensus=False msg_count=2"),
            std::string::npos)
      << logs();
}

TEST_F(GuardTest, TokenNeverInLogsOrSavedFiles) {
  GPTGuard& g = make(guard_config("strict"));
  // The service itself echoes the token in its error texts, first in a 401 body and then in the
  // message of a denied reply, the two places from which it could be copied into a log line.
  fake_.script(FakeAIService::CHAT_PATH, FakeAIReply::http_status(401, "bad session " + kGuardToken));
  fake_.script(FakeAIService::CHAT_PATH, FakeAIReply::json({{"result", "denied"}, {"message", "token " + kGuardToken}}));
  AIDecision d = decide(g);
  // One 504 is scripted and the retry gets the default answer, so this covers the token in a body
  // that causes only a transient warning.
  fake_.script(FakeAIService::CHAT_PATH, FakeAIReply::http_status(504, kGuardToken));
  d = decide(g);
  fake_.script(FakeAIService::CHAT_PATH,
               FakeAIReply::json(guard_reply({{"decision", "reject"}, {"comment", "echo"}}, nullptr)));
  d = decide(g);
  EXPECT_EQ(d.effective_decision, "reject");
  EXPECT_EQ(d.to_json().dump().find(kGuardToken), std::string::npos);
  std::string text = logs();
  // Shows first that the capture holds the guard's lines; without this, an empty log would pass
  // the next check for the wrong reason.
  EXPECT_NE(text.find("[AI_TRADE_GUARD]"), std::string::npos);
  EXPECT_EQ(text.find(kGuardToken), std::string::npos);
  // Walks the whole test directory, so any file the client writes below its root is searched,
  // whatever its name.
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    if (!e.is_regular_file()) continue;
    auto raw = read_file(e.path());
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->find(kGuardToken), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace qb
