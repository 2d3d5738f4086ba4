#include "market/client.hpp"

#include "platform/base/async.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/dotenv/dotenv.hpp"

#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <filesystem>
#include <exception>
#include <stdexcept>

namespace qb {

namespace {

struct ClientModuleState {
  std::shared_ptr<FuturesClient> client;
  AsyncMutex lock;
  bool env_loaded = false;
  std::function<void()> dotenv_loader = [] {
    if (auto file = dotenv::find_dotenv_upward(std::filesystem::current_path())) dotenv::load_dotenv(*file);
  };
  FuturesClientOptions base_options;
};

ClientModuleState& state() {
  static ClientModuleState s;
  return s;
}

std::shared_ptr<spdlog::logger> logger() { return get_logger("core.client"); }

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string _mask_key(std::string_view key) {
  if (key.size() < 8) return "****";
  return std::string(key.substr(0, 4)) + "..." + std::string(key.substr(key.size() - 4));
}

void _ensure_env_loaded() {
  auto& s = state();
  if (s.env_loaded) return;
  s.env_loaded = true;
  if (!s.dotenv_loader) return;
  try {
    s.dotenv_loader();
  } catch (...) {
  }
}

std::shared_ptr<FuturesClient> current_binance_client() { return state().client; }

void set_dotenv_loader(std::function<void()> loader) { state().dotenv_loader = std::move(loader); }

void set_binance_client_base_options(FuturesClientOptions opts) { state().base_options = std::move(opts); }

void reset_binance_client_state_for_tests() {
  state().client.reset();
  state().env_loaded = false;
}

boost::asio::awaitable<void> _close_async_client_resources(std::shared_ptr<FuturesClient> client) {
  if (!client) co_return;
  try {
    client->close_connection();
  } catch (const std::exception& e) {
    try {
      logger()->debug("[BINANCE] {}() close hook failed: {}", "close_connection", e.what());
    } catch (...) {
    }
  }
  co_return;
}

boost::asio::awaitable<std::shared_ptr<FuturesClient>> get_binance_client(const Json& config) {
  auto& s = state();
  if (s.client) co_return s.client;
  _ensure_env_loaded();
  auto guard = co_await s.lock.lock();
  if (s.client) co_return s.client;

  std::string key = env_text("BINANCE_API_KEY");
  if (key.empty()) key = env_text("BINANCE_KEY");
  std::string secret = env_text("BINANCE_API_SECRET");
  if (key.empty() || secret.empty())
    throw std::invalid_argument("Отсутствуют ключи Binance в .env. Нужно задать BINANCE_API_KEY и BINANCE_API_SECRET.");

  const Json* section = config.is_object() ? cfg_find(config, "binance") : nullptr;
  const bool section_ok = section && section->is_object();
  const std::string env_testnet = text::to_lower(env_text("BINANCE_TESTNET").empty() ? "false" : env_text("BINANCE_TESTNET"));
  const Json* testnet_v = section_ok ? cfg_child(*section, "testnet") : nullptr;
  const bool testnet = (testnet_v && cfg_truthy(*testnet_v)) ||
                       env_testnet == "1" || env_testnet == "true" || env_testnet == "yes";
  std::string tld;
  if (section_ok && section->contains("tld")) {
    if (auto t = json_to_string((*section)["tld"])) tld = *t;
  }
  if (tld.empty()) tld = env_text("BINANCE_TLD");

  std::shared_ptr<FuturesClient> created;
  std::exception_ptr failure;
  try {
    FuturesClientOptions opts = s.base_options;
    opts.api_key = key;
    opts.api_secret = secret;
    opts.testnet = testnet;
    if (!tld.empty()) opts.tld = tld;
    auto ex = co_await boost::asio::this_coro::executor;
    created = std::make_shared<FuturesClient>(ex, std::move(opts));
    s.client = created;
    try {
      logger()->debug("[BINANCE] client created | testnet={} | spot={} | futures={} | key={}", testnet,
                      created->spot_base_url(), created->futures_base_url(), _mask_key(key));
    } catch (...) {
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (created) co_await _close_async_client_resources(created);
    s.client.reset();
    std::rethrow_exception(failure);
  }

  std::string ping_error;
  bool ping_failed = false;
  try {
    co_await created->futures_ping();
  } catch (const std::exception& e) {
    ping_failed = true;
    ping_error = e.what();
    failure = std::current_exception();
  }
  if (ping_failed) {
    co_await _close_async_client_resources(created);
    s.client.reset();
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      std::throw_with_nested(std::runtime_error("Binance ping failed: " + ping_error));
    }
  }
  co_return created;
}

boost::asio::awaitable<void> close_binance_client() {
  auto& s = state();
  if (!s.client) co_return;
  auto client = s.client;
  try {
    co_await _close_async_client_resources(client);
    logger()->debug("[BINANCE] client closed");
  } catch (const std::exception& e) {
    try {
      logger()->warn("[BINANCE] close failed: {}", e.what());
    } catch (...) {
    }
  }
  s.client.reset();
}

}  // namespace qb
