#include "ai/ai_service_client.hpp"

#include "fakes/fake_ai_service.hpp"
#include "fakes/loop_runner.hpp"
#include "platform/base/files.hpp"
#include "platform/base/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace qb {
namespace {

using fakes::FakeAIReply;
using fakes::FakeAIService;

const std::string kToken = "SENTINEL-tok-7f3a91c2e5";
constexpr int64_t kUser = 4242;

using qb::testing::run;

double secs(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

class AIServiceClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("AI_SERVICE_BASE_URL");
    root_ = fs::temp_directory_path() /
            ("ai_service_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    fake_.set_valid_token(kToken);
    config_ = {{"ai_service", {{"api_base_url", fake_.base_url() + "/"}}}, {"ui", {{"language", "en"}}}};
    tokens_ = std::make_shared<FunctionAITokenSource>([this](int64_t) -> asio::awaitable<Json> {
      ++token_calls_;
      Json ans = {{"ok", true}, {"result", "ok"}, {"message", ""}, {"session_token", "  " + kToken + " "}};
      if (expires_at_) ans["session_expires_at"] = *expires_at_;
      co_return ans;
    });
  }
  void TearDown() override { fs::remove_all(root_); }

  std::unique_ptr<AIServiceClient> make_client() {
    return std::make_unique<AIServiceClient>(config_, nullptr, root_, tokens_, &clock_);
  }
  Json state_file() const {
    auto raw = read_file(root_ / "data/ai_service_state.json");
    return raw ? Json::parse(*raw) : Json::object();
  }
  static Json probe_payload_providers(bool openai, bool gemini) {
    return {{"openai_enabled", openai}, {"gemini_enabled", gemini}};
  }

  asio::io_context ioc_;
  ManualClock clock_;
  FakeAIService fake_;
  fs::path root_;
  Json config_;
  int token_calls_ = 0;
  std::optional<std::string> expires_at_;
  std::shared_ptr<AITokenSource> tokens_;
};

// ---------------------------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------------------------
TEST(AIServiceSettingsTest, CoercionAndClampingTable) {
  struct Case {
    Json section;
    std::function<void(const AIServiceSettings&)> check;
  };
  std::vector<Case> cases = {
      {Json::object(),
       [](const AIServiceSettings& s) {
         EXPECT_EQ(s.api_base_url, "");
         EXPECT_EQ(s.ai_proxy_chat_path, "/api/v1/ai/proxy/chat");
         EXPECT_EQ(s.preflight_path, "/api/v1/client/prestart_check");
         EXPECT_DOUBLE_EQ(s.request_timeout_sec, 7.0);
         EXPECT_DOUBLE_EQ(s.ai_proxy_request_timeout_sec, 70.0);
         EXPECT_DOUBLE_EQ(s.preflight_request_timeout_sec, 30.0);
         EXPECT_EQ(s.preflight_probe_retry_attempts, 2);
         EXPECT_EQ(s.preflight_probe_gemini_retry_attempts, 4);
         EXPECT_DOUBLE_EQ(s.preflight_probe_retry_delay_sec, 0.6);
         EXPECT_DOUBLE_EQ(s.preflight_probe_gemini_retry_delay_sec, 1.2);
         EXPECT_EQ(s.preflight_probe_gemini_model, "gemini-2.5-flash");
         EXPECT_EQ(s.retry_attempts, 3);
         EXPECT_DOUBLE_EQ(s.retry_backoff_sec, 0.8);
         EXPECT_TRUE(s.preflight_enabled);
         EXPECT_TRUE(s.preflight_fallback_to_ai_proxy);
         EXPECT_EQ(s.storage_file, "data/ai_service_state.json");
       }},
      {"not a mapping", [](const AIServiceSettings& s) { EXPECT_EQ(s.retry_attempts, 3); }},
      {{{"api_base_url", "  http://h:1/// "}}, [](const AIServiceSettings& s) { EXPECT_EQ(s.api_base_url, "http://h:1"); }},
      {{{"preflight_path", "/API/v1/client/Preflight"}},
       [](const AIServiceSettings& s) { EXPECT_EQ(s.preflight_path, "/api/v1/client/prestart_check"); }},
      {{{"preflight_path", "/custom"}}, [](const AIServiceSettings& s) { EXPECT_EQ(s.preflight_path, "/custom"); }},
      {{{"ai_proxy_request_timeout_sec", 5}, {"request_timeout_sec", 7}},
       [](const AIServiceSettings& s) { EXPECT_DOUBLE_EQ(s.ai_proxy_request_timeout_sec, 7.0); }},
      {{{"http_timeout_sec", "12,5"}, {"preflight_request_timeout_sec", "3"}},
       [](const AIServiceSettings& s) {
         EXPECT_DOUBLE_EQ(s.request_timeout_sec, 12.5);
         EXPECT_DOUBLE_EQ(s.preflight_request_timeout_sec, 12.5);
       }},
      {{{"request_timeout_sec", "abc"}, {"http_timeout_sec", 9}},
       [](const AIServiceSettings& s) { EXPECT_DOUBLE_EQ(s.request_timeout_sec, 7.0); }},
      {{{"retry_attempts", "2.9"}, {"retry_backoff_sec", 0.01}},
       [](const AIServiceSettings& s) {
         EXPECT_EQ(s.retry_attempts, 2);
         EXPECT_DOUBLE_EQ(s.retry_backoff_sec, 0.1);
       }},
      {{{"retry_attempts", 0}, {"preflight_probe_retry_attempts", -3}},
       [](const AIServiceSettings& s) {
         EXPECT_EQ(s.retry_attempts, 1);
         EXPECT_EQ(s.preflight_probe_retry_attempts, 1);
       }},
      {{{"preflight_probe_retry_attempts", 6}, {"preflight_probe_gemini_retry_attempts", 3}},
       [](const AIServiceSettings& s) { EXPECT_EQ(s.preflight_probe_gemini_retry_attempts, 6); }},
      {{{"preflight_probe_retry_delay_sec", 0.05}, {"preflight_probe_gemini_retry_delay_sec", "0,1"}},
       [](const AIServiceSettings& s) {
         EXPECT_DOUBLE_EQ(s.preflight_probe_retry_delay_sec, 0.2);
         EXPECT_DOUBLE_EQ(s.preflight_probe_gemini_retry_delay_sec, 0.2);
       }},
      {{{"retry_attempts", true}, {"retry_backoff_sec", "x"}},
       [](const AIServiceSettings& s) {
         EXPECT_EQ(s.retry_attempts, 3);
         EXPECT_DOUBLE_EQ(s.retry_backoff_sec, 0.8);
       }},
      {{{"preflight_enabled", " OFF "}, {"preflight_fallback_to_ai_proxy", "n"}},
       [](const AIServiceSettings& s) {
         EXPECT_FALSE(s.preflight_enabled);
         EXPECT_FALSE(s.preflight_fallback_to_ai_proxy);
       }},
      {{{"preflight_enabled", "maybe"}, {"preflight_fallback_to_ai_proxy", 0}},
       [](const AIServiceSettings& s) {
         EXPECT_TRUE(s.preflight_enabled);
         EXPECT_FALSE(s.preflight_fallback_to_ai_proxy);
       }},
      {{{"preflight_enabled", 2}, {"preflight_fallback_to_ai_proxy", nullptr}},
       [](const AIServiceSettings& s) {
         EXPECT_TRUE(s.preflight_enabled);
         EXPECT_TRUE(s.preflight_fallback_to_ai_proxy);
       }},
      {{{"storage_path", "state/x.json"}}, [](const AIServiceSettings& s) { EXPECT_EQ(s.storage_file, "state/x.json"); }},
      {{{"storage_file", "a.json"}, {"storage_path", "b.json"}},
       [](const AIServiceSettings& s) { EXPECT_EQ(s.storage_file, "a.json"); }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i) + ": " + cases[i].section.dump());
    cases[i].check(AIServiceSettings::from_section(cases[i].section, std::string()));
  }
}

TEST(AIServiceSettingsTest, EnvironmentBaseUrlWins) {
  auto s = AIServiceSettings::from_section({{"api_base_url", "http://cfg"}}, std::string(" http://env:9/ "));
  EXPECT_EQ(s.api_base_url, "http://env:9");
  s = AIServiceSettings::from_section({{"api_base_url", "http://cfg"}}, std::string("  "));
  EXPECT_EQ(s.api_base_url, "http://cfg");
}

// ---------------------------------------------------------------------------------------------
// Usage counters
// ---------------------------------------------------------------------------------------------
TEST(AIServiceUsageTest, ExtractionTable) {
  struct Case {
    Json reply;
    Json expected;  // subset of counters; null means none
  };
  std::vector<Case> cases = {
      {{{"ai_requests_count", "12"}, {"data", {{"ai_requests_total", 99}}}}, {{"ai_requests_total", 12}}},
      {{{"data", {{"requests_today", 3}}}, {"usage", {{"ai_requests_today", 9}}}}, {{"ai_requests_today", 3}}},
      {{{"ai_requests_total", ""}, {"usage", {{"total_requests", 7}}}}, {{"ai_requests_total", 7}}},
      {{{"quota", {{"max_requests_per_day", "50.7"}, {"ai_daily_used", 10}}}},
       {{"ai_daily_limit", 50}, {"ai_requests_today", 10}, {"ai_daily_remaining", 40}}},
      {{{"limits", {{"daily_limit", 100}, {"used_today", 120}}}}, {{"ai_daily_remaining", 0}}},
      {{{"daily_limit", 0}, {"used_today", 5}, {"remaining_today", 3}},
       {{"ai_daily_limit", nullptr}, {"ai_daily_remaining", nullptr}, {"ai_requests_today", 5}}},
      {{{"daily_limit", 0}, {"remaining_today", 0}, {"limit_reached", "yes"}},
       {{"ai_daily_limit", nullptr}, {"ai_daily_remaining", 0}, {"ai_limit_blocked", true}}},
      {{{"meta", {{"resets_at", "  2026-01-02T00:00:00Z "}, {"blocked", "nope"}}}},
       {{"ai_daily_reset_at", "2026-01-02T00:00:00Z"}, {"ai_limit_blocked", nullptr}}},
      {{{"ai_usage", {{"requests_remaining", 4}}}, {"data", "x"}}, {{"ai_daily_remaining", 4}}},
      {Json::object(), {{"ai_requests_total", nullptr}, {"ai_limit_blocked", nullptr}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i) + ": " + cases[i].reply.dump());
    Json got = ai_service_detail::extract_usage_counters(cases[i].reply);
    for (auto& [k, v] : cases[i].expected.items()) EXPECT_EQ(got[k], v) << k;
  }
}

TEST_F(AIServiceClientTest, UsageCountersStoredFromChatReplies) {
  auto client = make_client();
  Json r1 = FakeAIService::chat_ok();
  r1["server_time"] = " 2026-02-01T10:00:00Z ";
  r1["ai_requests_total"] = 10;
  r1["data"] = {{"ai_daily_limit", 100}, {"ai_requests_total", 99}};
  r1["usage"] = {{"daily_requests", "7"}};
  fake_.script(FakeAIService::CHAT_PATH, FakeAIReply::json(r1));
  auto rep = run(ioc_, client->ai_proxy_chat(kUser, {{"task_type", "dialog"}}));
  ASSERT_TRUE(rep.ok) << rep.to_json().dump();
  Json st = state_file();
  EXPECT_EQ(st["tg_user_id"], kUser);
  EXPECT_EQ(st["ai_requests_total"], 10);
  EXPECT_EQ(st["ai_requests_today"], 7);
  EXPECT_EQ(st["ai_daily_limit"], 100);
  EXPECT_EQ(st["ai_daily_remaining"], 93);
  EXPECT_EQ(st["ai_usage_source"], "ai_proxy");
  EXPECT_EQ(st["ai_usage_server_time"], "2026-02-01T10:00:00Z");
  EXPECT_TRUE(st.contains("ai_usage_synced_at"));
  EXPECT_EQ(client->get_saved_tg_user_id(), kUser);

  // Limit 0 leaves the stored limit alone; a failed reply with a body still updates.
  fake_.script(FakeAIService::CHAT_PATH,
               FakeAIReply::json({{"result", "quota_exceeded"}, {"daily_limit", 0}, {"used_today", 5}}));
  rep = run(ioc_, client->ai_proxy_chat(kUser, {{"task_type", "dialog"}}));
  EXPECT_FALSE(rep.ok);
  EXPECT_EQ(rep.result, "quota_exceeded");
  EXPECT_EQ(rep.message, "quota_exceeded");
  st = state_file();
  EXPECT_EQ(st["ai_requests_today"], 5);
  EXPECT_EQ(st["ai_daily_limit"], 100);
  Json snap = client->get_ai_usage_snapshot();
  EXPECT_EQ(snap["ai_requests_today"], 5);
  EXPECT_EQ(snap["ai_daily_limit"], 100);
  EXPECT_EQ(snap.size(), 9u);
}

// ---------------------------------------------------------------------------------------------
// Chat and status mapping
// ---------------------------------------------------------------------------------------------
TEST_F(AIServiceClientTest, ChatSendsRequestRecordWithBearer) {
  auto client = make_client();
  Json payload = {{"payload", {{"task_type", "trade_guard"}, {"symbol", "ETHUSDT"}, {"kind", "runtime"}}}};
  auto rep = run(ioc_, client->ai_proxy_chat(kUser, payload));
  ASSERT_TRUE(rep.ok);
  EXPECT_EQ(rep.result, "ok");
  ASSERT_TRUE(rep.data);
  EXPECT_EQ((*rep.data)["final_decision"]["decision"], "approve");
  auto reqs = fake_.requests(FakeAIService::CHAT_PATH);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].authorization, "Bearer " + kToken);
  EXPECT_EQ(reqs[0].body["session_token"], kToken);
  EXPECT_EQ(reqs[0].body["tg_user_id"], kUser);
  EXPECT_EQ(reqs[0].body["payload"], payload["payload"]);
  EXPECT_EQ(token_calls_, 1);

  // A reply without result is a success; the held session is reused.
  fake_.script(FakeAIService::CHAT_PATH, FakeAIReply::json(FakeAIService::chat_choices("hi")));
  rep = run(ioc_, client->ai_proxy_chat(0, {{"task_type", "dialog"}}));
  EXPECT_TRUE(rep.ok);
  EXPECT_EQ(token_calls_, 1);
  EXPECT_FALSE(fake_.requests(FakeAIService::CHAT_PATH)[1].body.contains("tg_user_id"));
}

TEST_F(AIServiceClientTest, HttpStatusMappingTable) {
  struct Case {
    int status;
    std::string result;
    std::string message_prefix;
    bool clears_session;
  };
  std::vector<Case> cases = {
      {401, "session_invalid", "http_401", true},  {403, "session_invalid", "http_403", true},
      {408, "timeout", "upstream_timeout", false}, {504, "timeout", "upstream_timeout", false},
      {502, "unreachable", "upstream_unreachable", false}, {503, "unreachable", "upstream_unreachable", false},
      {429, "error", "http_429", false},           {500, "error", "http_500: boom", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto client = make_client();
    fake_.clear_requests();
    fake_.script(FakeAIService::CHAT_PATH, FakeAIReply::http_status(c.status, "boom"));
    auto rep = run(ioc_, client->ai_proxy_chat(kUser, {{"task_type", "dialog"}}));
    EXPECT_FALSE(rep.ok);
    EXPECT_EQ(rep.result, c.result);
    ASSERT_TRUE(rep.message);
    EXPECT_EQ(rep.message->rfind(c.message_prefix, 0), 0u) << *rep.message;
    EXPECT_EQ(rep.status_code, c.status);
    EXPECT_EQ(client->get_session_token().empty(), c.clears_session);
    EXPECT_EQ(fake_.requests(FakeAIService::CHAT_PATH).size(), 1u);  // one attempt, no retry
  }
}

TEST_F(AIServiceClientTest, TransportFailures) {
  config_["ai_service"]["request_timeout_sec"] = 0.2;
  config_["ai_service"]["ai_proxy_request_timeout_sec"] = 0.1;
  auto client = make_client();
  EXPECT_DOUBLE_EQ(client->settings().ai_proxy_request_timeout_sec, 0.2);
  fake_.script(FakeAIService::CHAT_PATH, FakeAIReply::dropped());
  auto rep = run(ioc_, client->ai_proxy_chat(kUser, Json::object()));
  EXPECT_EQ(rep.result, "unreachable");
  EXPECT_EQ(rep.message, "upstream_unreachable");
  EXPECT_FALSE(rep.status_code);

  fake_.script(FakeAIService::CHAT_PATH, FakeAIReply::slow(600ms, FakeAIService::chat_ok()));
  rep = run(ioc_, client->ai_proxy_chat(kUser, Json::object()));
  EXPECT_EQ(rep.result, "timeout");
  EXPECT_EQ(rep.message, "upstream_timeout");

  fake_.script(FakeAIService::CHAT_PATH, FakeAIReply::raw("[1,2]"));
  rep = run(ioc_, client->ai_proxy_chat(kUser, Json::object()));
  EXPECT_EQ(rep.result, "error");
  EXPECT_NE(rep.message->find("unexpected JSON payload"), std::string::npos);

  config_["ai_service"]["api_base_url"] = "";
  auto no_base = make_client();
  rep = run(ioc_, no_base->ai_proxy_chat(kUser, Json::object()));
  EXPECT_EQ(rep.result, "error");
  EXPECT_NE(rep.message->find("AI_SERVICE_BASE_URL"), std::string::npos);
  EXPECT_NE(rep.message->find("ai_service.api_base_url"), std::string::npos);
}

// The session token goes in a header: a clear-text base is refused unless the host is loopback
// (0.0.0.0 reaches this machine but is not loopback), before anything is sent.
TEST_F(AIServiceClientTest, ClearTextBaseOnlyForLoopbackHosts) {
  const std::string base = fake_.base_url();
  const std::string port = base.substr(base.rfind(':') + 1);
  config_["ai_service"]["api_base_url"] = "http://0.0.0.0:" + port;
  auto refused = make_client();
  auto rep = run(ioc_, refused->ai_proxy_chat(kUser, Json::object()));
  EXPECT_FALSE(rep.ok);
  EXPECT_EQ(rep.result, "error");
  ASSERT_TRUE(rep.message);
  EXPECT_NE(rep.message->find("clear-text http:// is allowed only for a loopback host"), std::string::npos) << *rep.message;
  EXPECT_TRUE(fake_.requests().empty());

  fake_.script(FakeAIService::CHAT_PATH, FakeAIReply::json(FakeAIService::chat_ok()));
  ::setenv("AI_SERVICE_BASE_URL", ("http://localhost:" + port).c_str(), 1);
  auto local = make_client();
  ::unsetenv("AI_SERVICE_BASE_URL");
  rep = run(ioc_, local->ai_proxy_chat(kUser, Json::object()));
  EXPECT_TRUE(rep.ok) << rep.result;
}

TEST_F(AIServiceClientTest, SessionExpiredClearsSessionAndNextCallBootstraps) {
  auto client = make_client();
  fake_.script(FakeAIService::CHAT_PATH,
               FakeAIReply::json({{"result", "Session_Expired"}, {"detail", "session is over"}}));
  auto rep = run(ioc_, client->ai_proxy_chat(kUser, Json::object()));
  EXPECT_FALSE(rep.ok);
  EXPECT_EQ(rep.result, "session_invalid");
  EXPECT_EQ(rep.message, "session is over");
  ASSERT_TRUE(rep.data);
  EXPECT_EQ((*rep.data)["result"], "Session_Expired");
  EXPECT_EQ(client->get_session_token(), "");
  EXPECT_FALSE(state_file().contains("last_bootstrap_at"));
  EXPECT_EQ(token_calls_, 1);
  rep = run(ioc_, client->ai_proxy_chat(kUser, Json::object()));
  EXPECT_TRUE(rep.ok);
  EXPECT_EQ(token_calls_, 2);
  EXPECT_TRUE(state_file().contains("last_bootstrap_at"));
}

TEST_F(AIServiceClientTest, TokenSourceFailures) {
  auto client = make_client();
  client->set_token_source(std::make_shared<FunctionAITokenSource>([](int64_t) -> asio::awaitable<Json> {
    co_return Json{{"ok", false}, {"result", "USER_BANNED"}, {"message", "no"}};
  }));
  auto rep = run(ioc_, client->ai_proxy_chat(kUser, Json::object()));
  EXPECT_EQ(rep.result, "user_banned");
  EXPECT_EQ(rep.message, "no");
  Json snap = run(ioc_, client->client_preflight(kUser));
  EXPECT_EQ(snap["result"], "user_banned");
  EXPECT_EQ(snap["source"], "bootstrap");

  client->set_token_source(std::make_shared<FunctionAITokenSource>(
      [](int64_t) -> asio::awaitable<Json> { co_return Json{{"ok", false}}; }));
  rep = run(ioc_, client->ai_proxy_chat(kUser, Json::object()));
  EXPECT_EQ(rep.result, "bootstrap_failed");
  EXPECT_EQ(rep.message, "Bootstrap failed for AI proxy.");

  client->set_token_source(std::make_shared<FunctionAITokenSource>(
      [](int64_t) -> asio::awaitable<Json> { co_return Json{{"ok", true}, {"result", "ok"}}; }));
  rep = run(ioc_, client->ai_proxy_chat(kUser, Json::object()));
  EXPECT_EQ(rep.result, "session_missing");
  EXPECT_EQ(rep.message, "Session token is missing after bootstrap.");
  EXPECT_TRUE(fake_.requests().empty());
}

TEST(EnvAITokenSourceTest, ReadsSecretNodeThenEnvironment) {
  asio::io_context ioc;
  ::unsetenv("AI_SERVICE_TOKEN");
  Json env = Json::object();
  EnvAITokenSource src([&]() -> const Json* { return &env; });
  Json ans = run(ioc, src.fetch_session(1));
  EXPECT_FALSE(ans["ok"].get<bool>());
  EXPECT_NE(ans["message"].get<std::string>().find("AI_SERVICE_TOKEN"), std::string::npos);
  ::setenv("AI_SERVICE_TOKEN", " from-env ", 1);
  ans = run(ioc, src.fetch_session(1));
  EXPECT_EQ(ans["session_token"], "from-env");
  env["AI_SERVICE_TOKEN"] = "from-node";
  ans = run(ioc, src.fetch_session(1));
  EXPECT_EQ(ans["session_token"], "from-node");
  ::unsetenv("AI_SERVICE_TOKEN");
}

TEST_F(AIServiceClientTest, SessionValidityWindow) {
  auto client = make_client();
  EXPECT_FALSE(client->has_valid_session());
  auto at = [&](std::chrono::seconds ahead) { return ai_service_detail::iso_utc(clock_.now() + ahead); };
  struct Case {
    std::optional<std::string> expiry;
    bool valid;
  };
  std::vector<Case> cases = {{std::nullopt, true}, {"garbage", true}, {at(10s), false}, {at(60s), true},
                             {at(-5s), false}};
  std::string z = ai_service_detail::iso_utc(clock_.now() + 60s);
  cases.push_back({z.substr(0, 19) + "Z", true});
  cases.push_back({z.substr(0, 19), true});
  cases.push_back({ai_service_detail::iso_utc(clock_.now() + 10s).substr(0, 19), false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expiry.value_or("<none>"));
    expires_at_ = c.expiry;
    auto cl = make_client();
    run(ioc_, cl->ai_proxy_chat(kUser, Json::object(), true));
    EXPECT_EQ(cl->has_valid_session(), c.valid);
  }
}

// ---------------------------------------------------------------------------------------------
// Pre-start check
// ---------------------------------------------------------------------------------------------
TEST_F(AIServiceClientTest, PrestartPathSequenceFallsBackToRoutingProbe) {
  auto client = make_client();
  Json snap = run(ioc_, client->client_preflight(kUser, {{"openai_enabled", true}, {"gemini_enabled", false}}));
  std::vector<std::string> expected = {FakeAIService::PRESTART_PATH, FakeAIService::PREFLIGHT_PATH,
                                       FakeAIService::CHAT_PATH};
  EXPECT_EQ(fake_.paths(), expected);
  auto endpoint = fake_.requests(FakeAIService::PRESTART_PATH)[0];
  EXPECT_EQ(endpoint.authorization, "Bearer " + kToken);
  EXPECT_EQ(endpoint.body, (Json{{"tg_user_id", kUser}, {"session_token", kToken},
                                 {"providers", {{"openai_enabled", true}, {"gemini_enabled", false}}}}));

  Json probe = fake_.requests(FakeAIService::CHAT_PATH)[0].body["payload"];
  Json expected_payload = {
      {"messages",
       Json::array({{{"role", "system"},
                     {"content", "Return a short readiness summary for AI routing. Answer only in English."}},
                    {{"role", "user"}, {"content", "Healthcheck only. Return one short sentence."}}})},
      {"task_type", "ai_proxy_probe"},
      {"kind", "probe"},
      {"aggregator_policy", "fallback"},
      {"symbol", "BTCUSDT"},
      {"max_tokens", 768},
      {"timeout_sec", 25},
      {"providers", {{"openai_enabled", true}, {"gemini_enabled", false}}}};
  EXPECT_EQ(probe, expected_payload);
  EXPECT_TRUE(snap["ok"].get<bool>());
  EXPECT_EQ(snap["source"], "ai_proxy_probe");
  EXPECT_EQ(snap["provider_status"]["gemini"], "disabled");
  EXPECT_EQ(snap["provider_status"]["openai"], "ok");

  fake_.clear_requests();
  snap = run(ioc_, client->client_preflight(kUser));
  EXPECT_EQ(fake_.paths(), std::vector<std::string>{FakeAIService::CHAT_PATH});
  EXPECT_EQ(token_calls_, 1);
  Json st = state_file();
  EXPECT_EQ(st["last_preflight"]["source"], "ai_proxy_probe");
  EXPECT_EQ(st["tg_user_id"], kUser);
  EXPECT_TRUE(st.contains("last_preflight_at"));
}

TEST_F(AIServiceClientTest, RoutingProbeRussianTextsAndFailure) {
  config_["ui"]["language"] = "ru";
  auto client = make_client();
  fake_.script(FakeAIService::CHAT_PATH, FakeAIReply::http_status(503));
  Json snap = run(ioc_, client->client_preflight(kUser));
  Json msgs = fake_.requests(FakeAIService::CHAT_PATH)[0].body["payload"]["messages"];
  EXPECT_EQ(msgs[0]["content"], "Return a short readiness summary for AI routing. Отвечай только на русском языке.");
  EXPECT_EQ(msgs[1]["content"], "Только healthcheck. Верните одно короткое предложение.");
  EXPECT_FALSE(snap["ok"].get<bool>());
  EXPECT_EQ(snap["result"], "unreachable");
  EXPECT_EQ(snap["message"], "upstream_unreachable");
  EXPECT_EQ(snap["source"], "ai_proxy_probe");
}

TEST_F(AIServiceClientTest, ServerErrorThenMissingMarksEndpointMissing) {
  auto client = make_client();
  fake_.script(FakeAIService::PRESTART_PATH, FakeAIReply::http_status(500));
  run(ioc_, client->client_preflight(kUser));
  EXPECT_EQ(fake_.paths().size(), 3u);
  fake_.clear_requests();
  run(ioc_, client->client_preflight(kUser));
  EXPECT_EQ(fake_.paths(), std::vector<std::string>{FakeAIService::CHAT_PATH});
}

TEST_F(AIServiceClientTest, CustomPathTriedSecondAndFirstCandidateAdopted) {
  config_["ai_service"]["preflight_path"] = "/custom/check";
  {
    auto client = make_client();
    fake_.set_default("/custom/check", FakeAIReply::json(FakeAIService::prestart_ok()));
    Json snap = run(ioc_, client->client_preflight(kUser));
    EXPECT_EQ(fake_.paths(), (std::vector<std::string>{FakeAIService::PRESTART_PATH, "/custom/check"}));
    EXPECT_EQ(snap["source"], "preflight_endpoint");
    EXPECT_EQ(client->settings().preflight_path, "/custom/check");
  }
  fake_.clear_requests();
  auto client = make_client();
  fake_.set_default(FakeAIService::PRESTART_PATH, FakeAIReply::json(FakeAIService::prestart_ok()));
  run(ioc_, client->client_preflight(kUser));
  EXPECT_EQ(fake_.paths(), std::vector<std::string>{FakeAIService::PRESTART_PATH});
  EXPECT_EQ(client->settings().preflight_path, "/api/v1/client/prestart_check");
}

TEST_F(AIServiceClientTest, EndpointSnapshotNormalised) {
  auto client = make_client();
  fake_.set_default(FakeAIService::PRESTART_PATH, FakeAIReply::json(FakeAIService::prestart_ok("gpt-5", "gem-x", "high")));
  Json snap = run(ioc_, client->client_preflight(kUser, {{"openai_enabled", "yes"}}));
  EXPECT_TRUE(snap["ok"].get<bool>());
  EXPECT_EQ(snap["result"], "ok");
  EXPECT_EQ(snap["message"], "ready");
  EXPECT_EQ(snap["source"], "preflight_endpoint");
  EXPECT_EQ(snap["tg_user_id"], kUser);
  EXPECT_EQ(snap["news_risk"], "high");
  EXPECT_TRUE(snap["should_block_new_trades"].get<bool>());
  EXPECT_EQ(snap["provider_status"], (Json{{"openai", "ok"}, {"gemini", "ok"}}));
  EXPECT_EQ(snap["provider_models"], (Json{{"openai", "gpt-5"}, {"gemini", "gem-x"}}));
  EXPECT_EQ(snap["connected_models"], Json::array({"OpenAI(gpt-5)", "Gemini(gem-x)"}));
  EXPECT_EQ(snap["active_models"], Json::array({"OpenAI(gpt-5)", "Gemini(gem-x)"}));
  EXPECT_EQ(snap["context_health"], (Json{{"has_contexts", true},
                                          {"cryptoquant_ok", true},
                                          {"news_ok", true},
                                          {"context_keys", Json::array({"cryptoquant", "news"})}}));
  EXPECT_EQ(snap["providers_requested"], (Json{{"openai_enabled", true}, {"gemini_enabled", true}}));
  EXPECT_TRUE(snap["session_ok"].get<bool>());
  EXPECT_EQ(snap["ai_requests_total"], 10);
  EXPECT_EQ(snap["ai_daily_remaining"], 48);
  EXPECT_FALSE(snap.contains("provider_recovery"));
  Json st = state_file();
  EXPECT_EQ(st["ai_usage_source"], "preflight");
  EXPECT_EQ(st["ai_requests_today"], 2);
  EXPECT_EQ(st["last_preflight"], snap);
}

TEST_F(AIServiceClientTest, NewsRiskAndContextTable) {
  auto client = make_client();
  Json both = {{"openai_enabled", true}, {"gemini_enabled", true}};
  struct Case {
    Json reply;
    std::string risk;
    bool block;
  };
  std::vector<Case> cases = {
      {{{"news_risk", "Critical"}}, "critical", true},
      {{{"risk_level", "elevated"}}, "medium", false},
      {{{"severity", "n/a"}}, "n/a", false},
      {{{"news_risk", ""}, {"severity", "SEVERE"}}, "high", true},
      {{{"contexts", {{"news", {{"headline", "x"}}}}}}, "low", false},
      {{{"contexts", {{"news", {{"status", "error"}}}}}}, "unknown", false},
      {{{"contexts", {{"market_news", {{"status", "critical"}}}}}}, "critical", true},
      {{{"critical_news", true}, {"high_impact_news", true}}, "high", true},
      {{{"contexts", {{"macro_news", {{"critical_news", true}}}}}}, "critical", true},
      {{{"contexts", {{"news", {{"impact_level", "extreme"}}}}}}, "critical", true},
      {Json::object(), "unknown", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    Json snap = client->_normalize_preflight_response(kUser, both, c.reply, "preflight_endpoint");
    EXPECT_EQ(snap["news_risk"], c.risk);
    EXPECT_EQ(snap["should_block_new_trades"], c.block);
  }
  Json snap = client->_normalize_preflight_response(
      kUser, both, {{"contexts", {{"cq", {{"status", "timeout"}}}, {"market_news", {1}}}}}, "x");
  EXPECT_FALSE(snap["context_health"]["cryptoquant_ok"].get<bool>());
  EXPECT_TRUE(snap["context_health"]["news_ok"].get<bool>());
  EXPECT_EQ(snap["context_health"]["context_keys"], Json::array({"cq", "market_news"}));
}

TEST_F(AIServiceClientTest, ProviderStatusAndModelsTable) {
  auto client = make_client();
  Json both = {{"openai_enabled", true}, {"gemini_enabled", true}};
  struct Case {
    Json reply;
    Json status;
    Json models;
  };
  std::vector<Case> cases = {
      {{{"provider_outputs", {{"openai", {{"status", "ok"}, {"model", "gpt-5"}}},
                              {"gemini", {{"error", "x"}, {"upstream_status", 503}}}}}},
       {{"openai", "ok"}, {"gemini", "temporary_unavailable"}},
       {{"openai", "gpt-5"}, {"gemini", ""}}},
      {{{"provider_outputs", Json::array({{{"provider", "OpenAI"}, {"status", "failed"}},
                                          {{"name", "gemini"}, {"result", "approve"}, {"model_name", "g1"}},
                                          {{"provider", "openai"}, {"answer", "hi"}, {"runtime_model", "o2"}}})}},
       {{"openai", "ok"}, {"gemini", "ok"}},
       {{"openai", "o2"}, {"gemini", "g1"}}},
      {{{"providers", {{"openai_ok", false}, {"gemini", {{"status", "TIMEOUT"}}}}},
        {"attribution", {{"label", "OpenAI (gpt-4o) + gemini(flash-2)"}}}},
       {{"openai", "error"}, {"gemini", "timeout"}},
       {{"openai", "gpt-4o"}, {"gemini", "flash-2"}}},
      {{{"providers", Json::array({{{"name", "gemini"}, {"message", "High demand"}, {"status", "error"}},
                                   {{"provider", "openai"}, {"result", "weird"}}})},
        {"attribution", {{"models", {{"openai_model", "m-o"}}}, {"providers", {{"gemini", "m-g"}}}}}},
       {{"openai", "weird"}, {"gemini", "temporary_unavailable"}},
       {{"openai", "m-o"}, {"gemini", "m-g"}}},
      {{{"provider_outputs", {{"openai", "text"}, {"gemini", {{"status", "skipped"}}}}}},
       {{"openai", "unknown"}, {"gemini", "disabled"}},
       {{"openai", "text"}, {"gemini", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    Json snap = client->_normalize_preflight_response(kUser, both, c.reply, "preflight_endpoint");
    EXPECT_EQ(snap["provider_status"], c.status);
    EXPECT_EQ(snap["provider_models"], c.models);
  }
  Json only_openai = {{"openai_enabled", true}, {"gemini_enabled", false}};
  Json snap = client->_normalize_preflight_response(
      kUser, only_openai, {{"provider_outputs", {{"gemini", {{"status", "ok"}, {"model", "g"}}}}}}, "x");
  EXPECT_EQ(snap["provider_status"], (Json{{"openai", "unknown"}, {"gemini", "disabled"}}));
  EXPECT_EQ(snap["connected_models"], Json::array());
  EXPECT_EQ(snap["result"], "ok");
}

Json gemini_probe_reply(bool ok) {
  Json node = ok ? Json{{"status", "ok"}, {"model", "gemini-2.5-flash"}} : Json{{"error", "busy"}, {"upstream_status", 503}};
  return {{"result", ok ? "ok" : "error"}, {"provider_outputs", {{"gemini", node}}}};
}

TEST_F(AIServiceClientTest, GeminiRecoveryProbesWithGrowingWaits) {
  auto client = make_client();
  fake_.set_default(FakeAIService::PRESTART_PATH,
                    FakeAIReply::json({{"result", "error"},
                                       {"provider_outputs",
                                        {{"openai", {{"status", "ok"}, {"model", "gpt-5"}}},
                                         {"gemini", {{"error", "x"}, {"upstream_status", 503}}}}}}));
  fake_.script(FakeAIService::CHAT_PATH, FakeAIReply::json(gemini_probe_reply(false)), 3);
  fake_.script(FakeAIService::CHAT_PATH, FakeAIReply::json(gemini_probe_reply(true)));
  Json snap = run(ioc_, client->client_preflight(kUser));
  auto probes = fake_.requests(FakeAIService::CHAT_PATH);
  ASSERT_EQ(probes.size(), 4u);
  Json p = probes[0].body["payload"];
  EXPECT_EQ(p["providers"], (Json{{"openai_enabled", false}, {"gemini_enabled", true}}));
  EXPECT_EQ(p["model"], "gemini-2.5-flash");
  EXPECT_EQ(p["gemini_model"], "gemini-2.5-flash");
  EXPECT_EQ(p["max_tokens"], 1024);
  EXPECT_EQ(p["messages"][1]["content"], "AI channel probe. Reply briefly in English.");
  EXPECT_EQ(p["messages"][0]["content"], "Health probe only. Return one short sentence. Answer only in English.");
  auto sleeps = clock_.sleeps();
  ASSERT_EQ(sleeps.size(), 3u);
  EXPECT_NEAR(secs(sleeps[0]), 1.2, 1e-6);
  EXPECT_NEAR(secs(sleeps[1]), 2.4, 1e-6);
  EXPECT_NEAR(secs(sleeps[2]), 3.6, 1e-6);
  EXPECT_TRUE(snap["ok"].get<bool>());
  EXPECT_EQ(snap["result"], "ok");
  EXPECT_EQ(snap["message"], "recovered_after_provider_probe");
  EXPECT_EQ(snap["provider_status"]["gemini"], "ok");
  EXPECT_EQ(snap["provider_recovery"]["gemini"]["attempt"], 4);
  EXPECT_EQ(snap["active_models"], Json::array({"OpenAI(gpt-5)", "Gemini(gemini-2.5-flash)"}));
}

TEST_F(AIServiceClientTest, RecoveryThatFailsAndPartialRecovery) {
  auto client = make_client();
  fake_.set_default(FakeAIService::PRESTART_PATH,
                    FakeAIReply::json({{"result", "error"},
                                       {"provider_outputs", {{"openai", {{"status", "error"}}}, {"gemini", "x"}}}}));
  // OpenAI: two failed probes (wait 0.6); Gemini: first probe ok.
  fake_.script(FakeAIService::CHAT_PATH, FakeAIReply::http_status(502), 2);
  fake_.script(FakeAIService::CHAT_PATH, FakeAIReply::json(gemini_probe_reply(true)));
  Json snap = run(ioc_, client->client_preflight(kUser));
  EXPECT_EQ(fake_.requests(FakeAIService::CHAT_PATH).size(), 3u);
  auto sleeps = clock_.sleeps();
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_NEAR(secs(sleeps[0]), 0.6, 1e-6);
  EXPECT_FALSE(snap["ok"].get<bool>());
  EXPECT_EQ(snap["result"], "partial");
  EXPECT_EQ(snap["message"], "partial_provider_recovery");
  EXPECT_EQ(snap["provider_recovery"]["openai"]["status"], "unknown");
  EXPECT_EQ(snap["provider_recovery"]["openai"]["message"], "upstream_unreachable");
  EXPECT_EQ(snap["provider_recovery"]["openai"]["attempt"], 2);
  EXPECT_EQ(snap["active_models"], Json::array({"Gemini(gemini-2.5-flash)"}));
}

TEST_F(AIServiceClientTest, LocalFailures) {
  auto client = make_client();
  Json snap = run(ioc_, client->client_preflight(0));
  EXPECT_EQ(snap, (Json{{"ok", false},
                        {"result", "missing_tg_user_id"},
                        {"message", "Telegram user id is required for preflight."},
                        {"source", "local"},
                        {"checked_at", snap["checked_at"]}}));
  EXPECT_TRUE(fake_.requests().empty());

  config_["ai_service"]["preflight_fallback_to_ai_proxy"] = false;
  auto no_fallback = make_client();
  snap = run(ioc_, no_fallback->client_preflight(kUser));
  EXPECT_EQ(snap["result"], "preflight_unavailable");
  EXPECT_EQ(snap["message"], "Preflight endpoint is unavailable and fallback is disabled.");

  auto c401 = make_client();
  fake_.script(FakeAIService::PRESTART_PATH, FakeAIReply::http_status(403));
  snap = run(ioc_, c401->client_preflight(kUser));
  EXPECT_EQ(snap["result"], "session_invalid");
  EXPECT_EQ(snap["source"], "preflight_endpoint");
  EXPECT_EQ(c401->get_session_token(), "");
}

TEST_F(AIServiceClientTest, TransportRetriesWithBackoff) {
  auto client = make_client();
  fake_.script("/x", FakeAIReply::http_status(503));
  fake_.script("/x", FakeAIReply::http_status(500));
  fake_.script("/x", FakeAIReply::json({{"result", "OK"}}));
  AIServiceClient::PostOptions po;
  po.headers = {{"Authorization", "Bearer " + kToken}};
  Json reply = run(ioc_, client->_post_json("x", {{"a", 1}}, po));
  EXPECT_EQ(reply["result"], "OK");
  auto sleeps = clock_.sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_NEAR(secs(sleeps[0]), 0.8, 1e-6);
  EXPECT_NEAR(secs(sleeps[1]), 1.6, 1e-6);

  fake_.script("/q", FakeAIReply::http_status(405));
  po.quiet_statuses = {404, 405, 501};
  EXPECT_THROW(run(ioc_, client->_post_json("/q", Json::object(), po)), AIServiceHttpError);
  EXPECT_EQ(fake_.requests("/q").size(), 1u);
}

TEST_F(AIServiceClientTest, StateFileEdgeCases) {
  auto client = make_client();
  fs::create_directories(root_ / "data");
  for (const std::string& content : {std::string(""), std::string("{broken"), std::string("[1]")}) {
    atomic_write_file(root_ / "data/ai_service_state.json", content);
    EXPECT_EQ(client->get_saved_tg_user_id(), std::nullopt);
  }
  atomic_write_file(root_ / "data/ai_service_state.json", R"({"tg_user_id": "77", "x": "é"})");
  EXPECT_EQ(client->get_saved_tg_user_id(), 77);
  client->clear_session();
  auto raw = read_file(root_ / "data/ai_service_state.json");
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->find("\"x\": \"é\""), std::string::npos);  // indented by 2, non-ASCII as is
  atomic_write_file(root_ / "data/ai_service_state.json", R"({"tg_user_id": 0})");
  EXPECT_EQ(client->get_saved_tg_user_id(), std::nullopt);
}

TEST_F(AIServiceClientTest, SentinelTokenNeverLoggedOrStored) {
  std::ostringstream logs;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logs);
  shared_log_sink()->add_sink(sink);
  {
    auto client = make_client();
    // The service echoes the token in its error bodies.
    fake_.set_default(FakeAIService::PRESTART_PATH, FakeAIReply::http_status(500, "bad token " + kToken));
    fake_.script(FakeAIService::PREFLIGHT_PATH, FakeAIReply::http_status(401, "unknown " + kToken));
    Json snap = run(ioc_, client->client_preflight(kUser));
    EXPECT_EQ(snap["result"], "session_invalid");
    fake_.script(FakeAIService::CHAT_PATH, FakeAIReply::http_status(500, "token=" + kToken));
    auto rep = run(ioc_, client->ai_proxy_chat(kUser, Json::object()));
    EXPECT_EQ(rep.result, "error");
    EXPECT_EQ(rep.message->find(kToken), std::string::npos) << *rep.message;
    fake_.script(FakeAIService::CHAT_PATH, FakeAIReply::json({{"result", "denied"}, {"message", kToken}}));
    rep = run(ioc_, client->ai_proxy_chat(kUser, Json::object()));
    EXPECT_EQ(rep.message->find(kToken), std::string::npos);
    rep = run(ioc_, client->ai_proxy_chat(kUser, Json::object()));
    EXPECT_TRUE(rep.ok);
    EXPECT_EQ(snap.dump().find(kToken), std::string::npos);
  }
  shared_log_sink()->remove_sink(sink);
  std::string text = logs.str();
  EXPECT_NE(text.find("[AI_SERVICE]"), std::string::npos);
  EXPECT_EQ(text.find(kToken), std::string::npos);
  auto raw = read_file(root_ / "data/ai_service_state.json");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->find(kToken), std::string::npos);
  // Every line carries the tag.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) EXPECT_NE(line.find("[AI_SERVICE]"), std::string::npos) << line;
}

// A deeply nested document from the service or in the state file is malformed, not a crash.
TEST_F(AIServiceClientTest, DeeplyNestedRepliesAndStateAreMalformed) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto client = make_client();
  fake_.script(FakeAIService::CHAT_PATH, FakeAIReply::raw(R"({"result":)" + deep + "}"));
  auto rep = run(ioc_, client->ai_proxy_chat(kUser, Json::object()));
  EXPECT_EQ(rep.result, "error");
  EXPECT_NE(rep.message->find("unexpected JSON payload"), std::string::npos);
  fs::create_directories(root_ / "data");
  atomic_write_file(root_ / "data/ai_service_state.json", R"({"tg_user_id": 77, "x": )" + deep + "}");
  EXPECT_EQ(client->get_saved_tg_user_id(), std::nullopt);
}

}  // namespace
}  // namespace qb
