// Bot API answers and updates: an answer body gives its result or the Bot API error class it
// names; every update of a getUpdates result answers the accessors the handlers use.
#include "platform/telegram/application.hpp"
#include "platform/telegram/bot_api.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace qb;
using namespace qb::telegram;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (int status : {400, 429, 502}) {
    try {
      (void)read_answer(status, text, "123:secret");
    } catch (const TelegramError&) {
    }
  }
  Json list;
  try {
    list = read_answer(200, text, "123:secret");
  } catch (const TelegramError&) {
    auto body = try_parse_json(text);  // a bare list of updates
    if (!body) return 0;
    list = std::move(*body);
  }
  if (!list.is_array()) return 0;
  for (const Json& raw : list) {
    const Update u(raw);
    (void)u.update_id();
    (void)u.message();
    (void)u.callback_query();
    (void)u.chat_id();
    (void)u.user_id();
    (void)u.text();
    (void)u.command();
    (void)u.command_args();
    (void)u.callback_data();
    (void)u.callback_query_id();
    (void)u.message_id();
  }
  return 0;
}
