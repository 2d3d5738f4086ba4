#pragma once
// The Telegram dialog fixture with the AI side: a fake AI service reached through a real
// AIServiceClient that the runtime store holds, a fresh process guard for each test and an empty
// table of AI analyses.
#include "ai/ai_service_client.hpp"
#include "ai/gpt_guard.hpp"
#include "fakes/fake_ai_service.hpp"
#include "telegram_bot/ai/ai_menu.hpp"
#include "telegram_bot/dialog_fixture.hpp"

#include <string>
#include <vector>

namespace qb::testing {

inline constexpr const char* AI_TEST_TOKEN = "session-token-1";

// Any text with a Cyrillic letter.
inline bool has_cyrillic(const std::string& s) {
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    const unsigned char a = static_cast<unsigned char>(s[i]);
    if (a == 0xD0 || a == 0xD1 || a == 0xD2 || a == 0xD3) return true;
  }
  return false;
}

// A configuration with the AI assistant and its dialog switched on, in `lang`, plus `extra` lines.
inline std::string ai_dialog_yaml(const std::string& lang, const std::string& extra = "") {
  return "ui:\n  language: " + lang + "\nai_assistant:\n  enabled: true\n  dialog:\n    enabled: true\n" + extra;
}

inline Json ai_reply(Json final_decision, Json outputs = {{"openai", {{"status", "ok"}, {"text", "x"}}}}) {
  return {{"result", "ok"},
          {"final_decision", std::move(final_decision)},
          {"provider_outputs", std::move(outputs)},
          {"aggregator", {{"selected_provider", "openai"}}}};
}

class AIDialogTest : public DialogTest {
 protected:
  explicit AIDialogTest(const std::string& yaml) : DialogTest(yaml) {
    reset_gpt_guard_for_tests();
    ai_dialog_handlers() = AIDialogHandlers{};
    ai_fake.set_valid_token(AI_TEST_TOKEN);
    std::filesystem::create_directories(root / "aisvc" / "data");
    atomic_write_file(root / "aisvc" / "data" / "ai_service_state.json", Json{{"tg_user_id", 4242}}.dump());
    client_config = {{"ai_service", {{"api_base_url", ai_fake.base_url()}}}};
    auto tokens = std::make_shared<FunctionAITokenSource>([](int64_t) -> boost::asio::awaitable<Json> {
      co_return Json{{"ok", true}, {"result", "ok"}, {"message", ""}, {"session_token", AI_TEST_TOKEN}};
    });
    ai_client = std::make_shared<AIServiceClient>(client_config, nullptr, root / "aisvc", tokens, &clock);
    store->set(store_keys::AI_SERVICE_CLIENT, ai_client);
  }
  ~AIDialogTest() override {
    ai_dialog_handlers() = AIDialogHandlers{};
    reset_gpt_guard_for_tests();
  }

  std::vector<std::string> button_texts(const char* method) {
    std::vector<std::string> out;
    for (const auto& b : last_buttons(method)) out.push_back(b.value("text", ""));
    return out;
  }
  std::vector<std::string> button_data(const char* method) {
    std::vector<std::string> out;
    for (const auto& b : last_buttons(method)) out.push_back(b.value("callback_data", ""));
    return out;
  }
  std::vector<std::string> set_flags() {
    std::vector<std::string> out;
    for (const char* k : {AI_STATS_WAITING_DAYS, AI_BT_WAITING_DAYS, AI_SYMBOL_WAITING_MANUAL, AI_WAITING_QUESTION})
      if (user_data().is_object() && user_data().contains(k)) out.push_back(k);
    return out;
  }

  fakes::FakeAIService ai_fake;
  Json client_config;
  std::shared_ptr<AIServiceClient> ai_client;
};

}  // namespace qb::testing
