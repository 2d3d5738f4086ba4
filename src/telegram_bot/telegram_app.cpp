#include "telegram_bot/telegram_app.hpp"

#include "config/config.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/dotenv/dotenv.hpp"
#include "platform/net/http_client.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace qb {

namespace {

std::shared_ptr<spdlog::logger> slog() { return get_logger("telegram_bot.bot_setup"); }

std::chrono::milliseconds timeout_ms(const Json& req, const char* key) {
  const Json* v = req.is_object() && req.contains(key) ? &req.at(key) : nullptr;
  std::optional<double> d;
  if (v && !v->is_boolean()) d = json_to_double(*v);
  if (!d || !std::isfinite(*d) || *d < 0)
    throw std::invalid_argument(std::string("Telegram request setting ") + key + " is not a number");
  return std::chrono::milliseconds(static_cast<long long>(std::llround(*d * 1000.0)));
}

}  // namespace

void _ensure_tg_env_loaded() {
  try {
    if (auto f = dotenv::find_dotenv_upward(std::filesystem::current_path())) dotenv::load_dotenv(*f);
  } catch (...) {
  }
}

std::optional<std::string> _resolve_token(const Json& cfg, bool load_env) {
  if (load_env) _ensure_tg_env_loaded();
  if (const char* env = std::getenv("TELEGRAM_TOKEN"); env && *env) return std::string(env);
  for (const char* path : {"telegram.token", "telegram_token", "env.telegram.token"})
    if (auto s = cfg_read(cfg, path, json_nonempty_text)) return s;
  return std::nullopt;
}

Json _resolve_request_cfg(const Json& cfg) {
  Json merged = {{"read_timeout_sec", 60.0},
                 {"connect_timeout_sec", 60.0},
                 {"write_timeout_sec", 60.0},
                 {"pool_timeout_sec", 60.0},
                 {"proxy_url", nullptr}};
  if (!cfg.is_object()) return merged;
  auto overlay = [&merged](const Json* section) {
    if (!section || !section->is_object()) return;
    for (auto it = section->begin(); it != section->end(); ++it) merged[it.key()] = it.value();
  };
  overlay(cfg.contains("telegram_request") ? &cfg.at("telegram_request") : nullptr);
  overlay(cfg_find(cfg, "telegram.request"));
  return merged;
}

std::shared_ptr<telegram::Application> build_telegram_app(boost::asio::any_io_executor ex, const std::string& token,
                                                          const Json& cfg) {
  const Json req = _resolve_request_cfg(cfg);
  telegram::ApplicationOptions opts;
  opts.token = token;
  opts.concurrent_updates = true;
  if (auto proxy = cfg_read(req, "proxy_url", json_nonempty_text)) {
    ::setenv("HTTPS_PROXY", proxy->c_str(), 1);
    ::setenv("HTTP_PROXY", proxy->c_str(), 1);
    QB_LOG_INFO(slog(), "[TG] Используется прокси для Telegram: {}", net::mask_url(*proxy));
    opts.bot.proxy_url = *proxy;
  }
  opts.bot.timeouts.read = timeout_ms(req, "read_timeout_sec");
  opts.bot.timeouts.connect = timeout_ms(req, "connect_timeout_sec");
  opts.bot.timeouts.write = timeout_ms(req, "write_timeout_sec");
  opts.bot.timeouts.pool = timeout_ms(req, "pool_timeout_sec");
  return std::make_shared<telegram::Application>(ex, std::move(opts));
}

std::shared_ptr<telegram::Application> setup_telegram_app(boost::asio::any_io_executor ex,
                                                          telegram::AppHook on_startup,
                                                          telegram::AppHook on_shutdown) {
  const Json cfg = CONFIG().is_object() ? CONFIG() : Json::object();
  const auto token = _resolve_token(cfg);
  if (!token) {
    QB_LOG_CRITICAL(slog(), "Токен Telegram бота не найден (ENV TELEGRAM_TOKEN или CONFIG).");
    return nullptr;
  }
  std::shared_ptr<telegram::Application> app;
  try {
    app = build_telegram_app(ex, *token, cfg);
  } catch (const std::exception& e) {
    QB_LOG_CRITICAL(slog(), "Не удалось создать Telegram Application: {}", e.what());
    return nullptr;
  }
  if (on_startup) app->set_post_init(std::move(on_startup));
  if (on_shutdown) app->set_post_shutdown(std::move(on_shutdown));
  QB_LOG_INFO(slog(), "Telegram бот инициализирован (Application готов).");
  return app;
}

}  // namespace qb
