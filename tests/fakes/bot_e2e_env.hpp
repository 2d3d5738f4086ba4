#pragma once
// What the end-to-end tests of the real program share: the environment that points it at the
// loopback fakes, and the buttons it sent to a chat.
#include "fakes/bot_program.hpp"
#include "fakes/fake_ai_service.hpp"
#include "fakes/fake_bot_api.hpp"
#include "fakes/fake_exchange.hpp"

#include <map>
#include <optional>
#include <string>

namespace qb::testing {

inline std::map<std::string, std::string> bot_env(const BotProcess& bot, const fakes::FakeExchange& exchange,
                                                  const fakes::FakeBotApi& tg, const fakes::FakeAIService& ai) {
  return {{"QUORVEL_USER_DATA_DIR", bot.user_dir().string()},
          {"QUORVEL_EXCHANGE_REST_URL", exchange.http_base()},
          {"QUORVEL_SPOT_REST_URL", exchange.http_base()},
          {"QUORVEL_EXCHANGE_WS_URL", exchange.ws_base()},
          {"QUORVEL_TELEGRAM_API_URL", tg.base_url()},
          {"AI_SERVICE_BASE_URL", ai.base_url()},
          {"AI_SERVICE_TOKEN", "e2e-ai-token"},
          {"ASAN_OPTIONS", "detect_leaks=1"},
          {"LSAN_OPTIONS", std::string("suppressions=") + QB_SOURCE_DIR + "/tests/lsan.supp"}};
}

// The callback data of the first button in `chat` whose data starts with `prefix`.
inline std::optional<std::string> chat_button(const fakes::FakeBotApi& tg, int64_t chat, const std::string& prefix) {
  for (const auto& c : tg.calls())
    if (c.param("chat_id") == std::to_string(chat) && c.has("reply_markup")) {
      Json markup = c.params["reply_markup"];
      if (markup.is_string()) markup = Json::parse(markup.get<std::string>());
      for (const auto& row : markup.value("inline_keyboard", Json::array()))
        for (const auto& b : row)
          if (b.value("callback_data", std::string()).rfind(prefix, 0) == 0) return b["callback_data"].get<std::string>();
    }
  return std::nullopt;
}

}  // namespace qb::testing
