/*
 * Handles the operator's reload command: fresh settings are read first, then pushed to the trading
 * components through a function kept in the runtime store, then applied to logging. A failed push
 * is returned as text and changes the wording of the reply, while a failure elsewhere in the
 * sequence leads to a separate error reply. The order matters because the later steps read
 * CONFIG() as the load left it.
 */
#include "telegram_bot/operator/handlers_reload.hpp"

#include "config/config.hpp"
#include "platform/base/async.hpp"
#include "platform/base/log.hpp"
#include "runtime/logging_config.hpp"
#include "runtime/runtime_context.hpp"
#include "telegram_bot/handlers_registry.hpp"

#include <boost/system/system_error.hpp>

namespace qb {

namespace asio = boost::asio;
using telegram::Context;
using telegram::HandlerResult;
using telegram::Update;

namespace {

std::shared_ptr<spdlog::logger> reload_log() { return get_logger("telegram_bot.reload"); }

// Rebuilds the runtime configuration from the reloaded CONFIG; the error text when it failed.
std::optional<std::string> rebuild_runtime_config(Context& ctx) {
  auto store = get_app(ctx);
  // The cards flag in the store is passed on as it stands, so a reload keeps the current mode; a
  // store without the flag counts as on.
  const bool cards = store->get_or<bool>(store_keys::RUNTIME_APPLY_SYMBOL_CARDS, true);
  try {
    auto* fn = store->get<SetRuntimeCardsModeCall>(store_keys::SET_RUNTIME_CARDS_MODE_FUNC);
    // A missing entry and an empty function both become an exception, so the caller gets them as
    // error text like a failed rebuild.
    if (!fn || !*fn) throw std::runtime_error("set_runtime_cards_mode_func is not available");
    (*fn)(cards, Json(CONFIG()));
    QB_LOG_INFO(reload_log(), "Runtime-конфиг обновлен. Карты монет: {}.", cards ? "on" : "off");
    return std::nullopt;
  } catch (const std::exception& e) {
    QB_LOG_ERROR(reload_log(), "Не удалось пересобрать runtime-конфиг после /reload_config. {}", e.what());
    return std::string(e.what());
  }
}

}  // namespace

asio::awaitable<HandlerResult> reload_config_cmd(Update& u, Context& ctx) {
  std::optional<std::string> failure;
  try {
    QB_LOG_INFO(reload_log(), "Получена команда /reload_config. Перезагрузка конфигурации...");
    load_config(true);
    const auto rebuild_error = rebuild_runtime_config(ctx);
    setup_logging(CONFIG());
    // A failed rebuild leaves the trading components on their previous configuration: say so.
    const std::string reply =
        rebuild_error ? _ui_text("⚠️ Конфигурация перезагружена из файлов, но runtime-конфиг не пересобран: ",
                                 "⚠️ Configuration was reloaded from files, but the runtime config was not rebuilt: ") +
                            *rebuild_error
                      : _ui_text("✅ Конфигурация успешно перезагружена из файлов.",
                                 "✅ Configuration has been reloaded from files successfully.");
    co_await ctx.reply_text(u, reply);
  } catch (const boost::system::system_error& e) {
    // Cancellation must travel on to the caller and not be reported as a configuration error.
    if (e.code() == asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The error reply waits until here because C++ does not allow co_await inside a catch handler.
  if (failure) {
    QB_LOG_ERROR(reload_log(), "Критическая ошибка при перезагрузке конфига: {}", *failure);
    co_await ctx.reply_text(u, _ui_text("❌ Ошибка при перезагрузке конфига: ", "❌ Failed to reload config: ") + *failure);
  }
  co_return std::nullopt;
}

}  // namespace qb
