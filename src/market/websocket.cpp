#include "market/websocket.hpp"

#include "market/client.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/exchange/futures_client.hpp"
#include "platform/exchange/stream_manager.hpp"

#include <boost/asio/steady_timer.hpp>

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <random>
#include <typeinfo>

namespace qb {

namespace asio = boost::asio;

namespace {

bool is_aborted(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

std::string exception_type_name(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  char* dem = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = (status == 0 && dem) ? dem : mangled;
  std::free(dem);
  return out;
}

void append_error_trace(std::string& out, const std::exception& e, int depth) {
  out += exception_type_name(e) + ": " + e.what();
  if (depth >= 16) return;
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    out += "\n  caused by ";
    append_error_trace(out, inner, depth + 1);
  } catch (...) {
  }
}

// The error's trace: its type and text, then each error it was raised from.
std::string error_trace(const std::exception& e) {
  std::string out = "Traceback: ";
  append_error_trace(out, e, 0);
  return out;
}

// A text field of an event as it reads (no JSON quotes); other values as JSON.
std::string event_field_text(const Json& ev, const char* key) {
  auto it = ev.find(key);
  if (it == ev.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::optional<int64_t> ms_of(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  return checked_int<int64_t>(*it);
}

double jitter(double upto) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  if (upto <= 0) return 0;
  return std::uniform_real_distribution<double>(0.0, upto)(rng);
}

// Waits up to `limit` for a task; false on a time-out.
asio::awaitable<bool> wait_for(TaskHandle t, std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  const auto end = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(ex);
  while (!t.done()) {
    if (std::chrono::steady_clock::now() >= end) co_return false;
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

}  // namespace

WebSocketManager::WebSocketManager(std::shared_ptr<KlineQueue> dq, std::shared_ptr<UserQueue> uq, Json* cfg,
                                   OrderEventHandler handler, Clock* clk)
    : data_queue(std::move(dq)), user_queue(std::move(uq)), config(cfg), order_event_handler(std::move(handler)),
      clock_(clk ? clk : &system_clock()), log_(get_logger("core.websocket")) {
  if (!config) config = &own_config_;
  if (!config->is_object()) *config = Json::object();
  const Json* sec = nullptr;
  if (config->contains("websocket_settings")) {
    const Json& s = (*config)["websocket_settings"];
    if (s.is_object()) sec = &s;
    else QB_LOG_WARNING(log_, "websocket_settings в конфиге не dict ({}). Игнорирую и создаю пустой dict.", s.type_name());
  }
  const Json empty = Json::object();
  const Json& ws = sec ? *sec : empty;
  auto num = [&](const char* key, double dflt) {
    if (!ws.contains(key)) return dflt;
    auto v = json_to_double(ws[key]);
    return v ? *v : dflt;
  };
  delegate_order_trade_update_in_ws = ws.contains("delegate_order_trade_update_in_ws")
                                          ? json_to_bool(ws["delegate_order_trade_update_in_ws"]).value_or(false)
                                          : false;
  if (ws.contains("only_closed_candles")) only_closed_candles = json_to_bool(ws["only_closed_candles"]).value_or(true);
  disconnect_notify_interval = num("disconnect_notify_interval_sec", 30.0);
  const auto mqs = static_cast<std::size_t>(std::max(1.0, num("max_queue_size", 8000)));
  if (!data_queue) {
    const auto n = static_cast<std::size_t>(std::max(1.0, num("kline_queue_maxsize", static_cast<double>(mqs))));
    data_queue = std::make_shared<KlineQueue>(n);
    QB_LOG_WARNING(log_, "[WS] data_queue отсутствовала — создана с maxsize={}", n);
  }
  if (!user_queue) {
    const auto n = static_cast<std::size_t>(std::max(1.0, num("user_queue_maxsize", static_cast<double>(mqs))));
    user_queue = std::make_shared<UserQueue>(n);
    QB_LOG_WARNING(log_, "[WS] user_queue отсутствовала — создана с maxsize={}", n);
  }
}

WebSocketManager::~WebSocketManager() = default;

double WebSocketManager::mono_sec() const {
  return std::chrono::duration<double>(clock().monotonic().time_since_epoch()).count();
}

Json& WebSocketManager::settings() {
  Json& c = *config;
  if (c.contains("websocket_settings") && !c["websocket_settings"].is_object()) {
    QB_LOG_WARNING(log_, "websocket_settings в конфиге не dict ({}). Игнорирую и создаю пустой dict.",
                   c["websocket_settings"].type_name());
    c["websocket_settings"] = Json::object();
  }
  return c;
}

std::vector<std::string> WebSocketManager::normalize_symbols(const std::vector<std::string>& symbols) {
  std::set<std::string> out;
  for (std::string s : symbols) {
    auto sp = [](unsigned char ch) { return std::isspace(ch) != 0; };
    while (!s.empty() && sp(s.back())) s.pop_back();
    std::size_t b = 0;
    while (b < s.size() && sp(s[b])) ++b;
    s.erase(0, b);
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (!s.empty()) out.insert(s);
  }
  return {out.begin(), out.end()};
}

asio::awaitable<void> WebSocketManager::_ensure_client() {
  if (client) co_return;
  try {
    if (client_provider) client = co_await client_provider();
    else client = co_await get_binance_client(*config);
    owns_client = false;
  } catch (const boost::system::system_error& e) {
    if (is_aborted(e)) throw;
    client.reset();
  } catch (const std::exception&) {
    client.reset();
  }
  if (client) co_return;
  // A client of our own, on the same network (testnet switch, domain) as the process-wide one.
  const Json& c = *config;
  auto key_of = [&](const char* name) -> std::string {
    for (const char* sec : {"secrets", "binance"}) {
      if (c.contains(sec) && c[sec].is_object() && c[sec].contains(name)) {
        if (auto v = json_to_string(c[sec][name]); v && !v->empty()) return *v;
      }
    }
    return {};
  };
  FuturesClientOptions opts;
  opts.api_key = key_of("api_key");
  opts.api_secret = key_of("api_secret");
  if (opts.api_key.empty() || opts.api_secret.empty()) opts.api_key.clear(), opts.api_secret.clear();
  opts.testnet = cfg_get<bool>(c, "binance.testnet", false);
  if (auto tld = cfg_get<std::string>(c, "binance.tld", ""); !tld.empty()) opts.tld = tld;
  auto ex = co_await asio::this_coro::executor;
  client = std::make_shared<FuturesClient>(ex, opts);
  owns_client = true;
}

asio::awaitable<void> WebSocketManager::backoff_sleep(double& backoff, double jitter_div) {
  const double d = backoff + jitter(backoff / jitter_div);
  backoff = std::min(backoff * 2, 90.0);
  co_await clock().sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(d)));
}

asio::awaitable<void> WebSocketManager::start(std::vector<std::string> symbols) {
  if (symbols.empty()) {
    QB_LOG_WARNING(log_, "Список символов для запуска WebSocket пуст.");
    co_return;
  }
  running = true;
  Json& c = settings();
  max_queue_size_ = static_cast<std::size_t>(std::max<long long>(1, cfg_get<long long>(c, "websocket_settings.max_queue_size", 8000)));
  lag_drop_sec_ = cfg_get<double>(c, "websocket_settings.queue_lag_drop_seconds", 40.0);
  if (c.contains("websocket_settings") && c["websocket_settings"].is_object() && !c["websocket_settings"].empty() &&
      !c["websocket_settings"].contains("max_processing_lag_sec"))
    c["websocket_settings"]["max_processing_lag_sec"] = 90;
  const auto syms = normalize_symbols(symbols);
  double backoff = 5.0;
  auto ex = co_await asio::this_coro::executor;
  try {
    while (running) {
      bool pause = false;
      try {
        kline_task = {};
        user_task = {};
        co_await _ensure_client();
        if (!client) {
          QB_LOG_CRITICAL(log_, "Не удалось инициализировать клиент биржи для WebSocket.");
          co_await backoff_sleep(backoff, 4.0);
          co_await _shutdown_streams_and_client();
          continue;
        }
        StreamManagerOptions so;
        so.user_timeout = std::chrono::seconds(60);
        so.max_queue_size = max_queue_size_;
        so.clock = clock_;
        streams_ = std::make_unique<StreamSocketManager>(client, so);
        std::vector<std::string> names;
        for (const auto& s : syms) {
          std::string n = s;
          for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          names.push_back(n + "@kline_1m");
        }
        last_stream_names = names;
        QB_LOG_INFO(log_, "Создание FUTURES мультиплекс-сокета для {} потоков…", names.size());
        auto kline_stream = co_await streams_->futures_multiplex_socket(names);
        auto user_stream = co_await streams_->futures_user_socket();
        user_stream_ = user_stream;
        QB_LOG_INFO(log_, "✅ FUTURES сокеты Kline и User открыты. Запуск обработчиков…");
        backoff = 5.0;
        auto done = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
        auto k_body = [this, done, kline_stream]() -> asio::awaitable<void> {
          try { co_await _kline_handler(kline_stream); } catch (...) { done->expires_at(asio::steady_timer::time_point::min()); throw; }
          done->expires_at(asio::steady_timer::time_point::min());
        };
        auto u_body = [this, done, user_stream]() -> asio::awaitable<void> {
          try { co_await _user_handler(user_stream); } catch (...) { done->expires_at(asio::steady_timer::time_point::min()); throw; }
          done->expires_at(asio::steady_timer::time_point::min());
        };
        kline_task = spawn_task(ex, k_body(), "kline_task");
        user_task = spawn_task(ex, u_body(), "user_task");
        while (!kline_task.done() && !user_task.done()) {
          bool woke = false;
          try {
            co_await done->async_wait(asio::use_awaitable);
          } catch (const boost::system::system_error& e) {
            if (!is_aborted(e)) throw;
            woke = true;
          }
          if (woke) {
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none)
              throw boost::system::system_error(asio::error::operation_aborted);
            if (!kline_task.done() && !user_task.done()) {
              // woken before the task finished unwinding: poll briefly
              asio::steady_timer t(ex);
              t.expires_after(std::chrono::milliseconds(1));
              co_await t.async_wait(asio::use_awaitable);
            }
          }
        }
        const bool k_done = kline_task.done(), u_done = user_task.done();
        if (k_done) _notify_disconnect_once("Kline handler завершился — инициирую реконнект…");
        if (u_done) _notify_disconnect_once("User handler завершился — инициирую реконнект…");
        TaskHandle other = k_done ? user_task : kline_task;
        other.cancel();
        co_await other.wait();
        co_await kline_stream->close();
        co_await user_stream->close();
      } catch (const boost::system::system_error& e) {
        if (is_aborted(e)) throw;
        QB_LOG_CRITICAL(log_, "❌ Ошибка на этапе запуска WebSocket Manager: {}\n{}", e.what(), error_trace(e));
        pause = true;
      } catch (const std::exception& e) {
        QB_LOG_CRITICAL(log_, "❌ Ошибка на этапе запуска WebSocket Manager: {}\n{}", e.what(), error_trace(e));
        pause = true;
      }
      if (pause && running) {
        std::exception_ptr sleep_err;
        try {
          co_await backoff_sleep(backoff, 3.0);
        } catch (...) {
          sleep_err = std::current_exception();
        }
        if (sleep_err) {
          co_await _shutdown_streams_and_client();
          std::rethrow_exception(sleep_err);
        }
      }
      co_await _shutdown_streams_and_client();
    }
  } catch (const boost::system::system_error& e) {
    if (!is_aborted(e)) throw;
    QB_LOG_INFO(log_, "Главная задача WebSocket Manager была отменена.");
    if (kline_task.valid()) kline_task.cancel();
    if (user_task.valid()) user_task.cancel();
    QB_LOG_INFO(log_, "Завершение работы WebSocket Manager (loop stopped).");
    throw;
  }
  QB_LOG_INFO(log_, "Завершение работы WebSocket Manager (loop stopped).");
}

asio::awaitable<void> WebSocketManager::_kline_handler(std::shared_ptr<ExchangeStream> stream) {
  QB_LOG_INFO(log_, "[WS][kline] handler started");
  last_kline_msg_ = mono_sec();
  kline_batch_ = 0;
  kline_total_ = 0;
  kline_batch_start_ = mono_sec();
  try {
    while (running) {
      StreamMessage m = co_await stream->recv(read_timeout);
      if (m.kind == StreamMessage::Kind::timeout) {
        const double gap = mono_sec() - last_kline_msg_;
        if (gap > static_cast<double>(kline_silence_limit.count())) {
          _notify_disconnect_once("Нет kline-сообщений " + std::to_string(static_cast<int64_t>(gap)) + "с. Переподключаюсь…");
          co_return;
        }
        continue;
      }
      if (m.kind == StreamMessage::Kind::closed) {
        _notify_disconnect_once("Потеряно соединение в Kline WebSocket: " + m.text);
        co_return;
      }
      _handle_kline_message(m.text);
    }
  } catch (const boost::system::system_error& e) {
    if (is_aborted(e)) {
      QB_LOG_INFO(log_, "[WS][kline] handler cancelled");
      throw;
    }
    QB_LOG_ERROR(log_, "Критическая ошибка в Kline WebSocket: {}", e.what());
  } catch (const std::exception& e) {
    QB_LOG_ERROR(log_, "Критическая ошибка в Kline WebSocket: {}", e.what());
  }
}

bool WebSocketManager::_handle_kline_message(const std::string& text) {
  JsonParseOptions po;
  po.drop_invalid_utf8 = true;
  auto parsed = try_parse_json(text, nullptr, po);
  if (!parsed) {
    if (json_depth_exceeds(text, kMaxJsonDepth))
      QB_LOG_WARNING(log_, "[WS][kline] malformed message skipped: nested deeper than {} levels ({} bytes)",
                     kMaxJsonDepth, text.size());
    return false;
  }
  const Json& msg = *parsed;
  if (!msg.is_object()) return false;
  auto data = msg.find("data");
  const Json& ev = (data != msg.end() && data->is_object()) ? *data : msg;
  auto e = ev.find("e");
  auto kit = ev.find("k");
  if (e == ev.end() || *e != "kline" || kit == ev.end() || !kit->is_object()) return false;
  const Json& k = *kit;
  last_kline_msg_ = mono_sec();
  auto x = k.find("x");
  const bool closed = x != k.end() && x->is_boolean() && x->get<bool>();
  if (only_closed_candles && !closed) return false;
  std::optional<int64_t> ts = ms_of(ev, "E");
  if (!ts) ts = ms_of(k, "T");
  if (!ts) ts = ms_of(k, "t");
  const double lag =
      ts ? std::max(0.0, (static_cast<double>(clock().now_ms()) - static_cast<double>(*ts)) / 1000.0) : 0.0;
  if (lag_drop_sec_ > 0 && lag > lag_drop_sec_) {
    ++kline_drop_count;
    const double now = mono_sec();
    if (!last_kline_drop_warn_ || now - *last_kline_drop_warn_ > 10.0) {
      last_kline_drop_warn_ = now;
      QB_LOG_WARNING(log_, "[KLINE] Отброшено устаревшее сообщение: lag={:.1f}s (thr={:.1f}s), drop_count={}", lag,
                     lag_drop_sec_, kline_drop_count);
    }
    return false;
  }
  // "s" and "t" fall back to the event's "s" and "E".
  KlineEvent item;
  try {
    item = KlineEvent::from_json(ev);
  } catch (const std::exception& e) {
    QB_LOG_WARNING(log_, "[WS][kline] malformed kline skipped: {}", std::string(e.what()).substr(0, 300));
    return false;
  }
  if (!data_queue->try_put(std::move(item))) {
    ++kline_drop_count;
    const double now = mono_sec();
    if (!last_kline_drop_warn_ || now - *last_kline_drop_warn_ > 10.0) {
      last_kline_drop_warn_ = now;
      QB_LOG_WARNING(log_, "[KLINE] Очередь переполнена (qsize={} / maxsize={}). drop={}", data_queue->size(),
                     data_queue->capacity(), kline_drop_count);
    }
    return false;
  }
  ++kline_total_;
  if (++kline_batch_ >= 200) {
    QB_LOG_DEBUG(log_, "[WS][kline] queued {} klines in {:.2f}s, total={}, qsize={}/{}", kline_batch_,
                 mono_sec() - kline_batch_start_, kline_total_, data_queue->size(), data_queue->capacity());
    kline_batch_ = 0;
    kline_batch_start_ = mono_sec();
  }
  return true;
}

asio::awaitable<void> WebSocketManager::_user_handler(std::shared_ptr<ExchangeStream> stream) {
  QB_LOG_INFO(log_, "[WS][user] handler started");
  std::size_t connections_seen = 0, connections_checked = 0;
  try {
    while (running) {
      if (stream->connections() != connections_seen) {
        if (connections_seen > 0)
          QB_LOG_INFO(log_, "[WS][user] user stream reconnected (connection {})", stream->connections());
        connections_seen = stream->connections();
      }
      if (order_manager && connections_seen != connections_checked) {
        connections_checked = connections_seen;
        connect_check_running_ = true;
        try {
          co_await order_manager->user_stream_connected();
        } catch (const boost::system::system_error& e) {
          connect_check_running_ = false;
          if (is_aborted(e)) throw;
          QB_LOG_ERROR(log_, "[WS][user] error after the user stream connected: {}", e.what());
        } catch (const std::exception& e) {
          QB_LOG_ERROR(log_, "[WS][user] error after the user stream connected: {}", e.what());
        }
        connect_check_running_ = false;
        ++user_connect_checks;
      }
      StreamMessage m = co_await stream->recv(read_timeout);
      if (m.kind == StreamMessage::Kind::timeout || m.kind == StreamMessage::Kind::reconnected) continue;
      if (m.kind == StreamMessage::Kind::closed) {
        _notify_disconnect_once("Потеряно соединение в User WebSocket: " + m.text);
        co_return;
      }
      if (json_depth_exceeds(m.text, kMaxJsonDepth)) {
        QB_LOG_WARNING(log_, "[WS][user] malformed message skipped: nested deeper than {} levels ({} bytes)",
                       kMaxJsonDepth, m.text.size());
        continue;
      }
      UserStreamEvent item = UserStreamEvent::from_text(std::move(m.text));
      if (item.json && item.json->is_object() && item.json->value("e", Json()) == "error") {
        const double now = mono_sec();
        if (!last_keepalive_warn_ || now - *last_keepalive_warn_ > 30.0) {
          last_keepalive_warn_ = now;
          QB_LOG_WARNING(log_, "[WS][user] keepalive error: {} {}", event_field_text(*item.json, "type"),
                         event_field_text(*item.json, "m"));
        }
        continue;
      }
      std::string etype;
      if (item.json && item.json->is_object()) {
        auto e = item.json->find("e");
        if (e != item.json->end() && e->is_string()) etype = e->get<std::string>();
      }
      std::optional<Json> delegated;
      if (delegate_order_trade_update_in_ws && is_ws_delegated_event(item)) delegated = normalize_user_event(item);
      if (!user_queue->try_put(item)) {
        // A lost fill is a close never accounted: wait for room instead of dropping.
        ++user_drop_count;
        const double now = mono_sec();
        if (!last_user_drop_warn_ || now - *last_user_drop_warn_ > 30.0) {
          last_user_drop_warn_ = now;
          QB_LOG_WARNING(log_, "[WS][user] Очередь переполнена, ожидаю место: {}", user_drop_count);
        }
        try {
          co_await user_queue->put(std::move(item));
        } catch (...) {
          ++user_lost_count;
          QB_LOG_CRITICAL(log_, "[WS][user] user event LOST (queue full while stopping), e={} lost={}", etype, user_lost_count);
          throw;
        }
      }
      if (delegated) {
        try {
          co_await _handle_order_trade_update(*delegated);
        } catch (const boost::system::system_error& e) {
          if (is_aborted(e)) throw;
          QB_LOG_ERROR(log_, "[WS][user] error in _handle_order_trade_update: {}", e.what());
        } catch (const std::exception& e) {
          QB_LOG_ERROR(log_, "[WS][user] error in _handle_order_trade_update: {}", e.what());
        }
      }
    }
  } catch (const boost::system::system_error& e) {
    if (is_aborted(e)) {
      QB_LOG_INFO(log_, "[WS][user] handler cancelled");
      throw;
    }
    QB_LOG_CRITICAL(log_, "[WS][user] КРИТИЧЕСКАЯ ОШИБКА в _user_handler: {}", e.what());
  } catch (const std::exception& e) {
    QB_LOG_CRITICAL(log_, "[WS][user] КРИТИЧЕСКАЯ ОШИБКА в _user_handler: {}", e.what());
  }
}

asio::awaitable<void> WebSocketManager::_handle_order_trade_update(const Json& event) {
  const Json o = (event.contains("o") && event["o"].is_object()) ? event["o"] : Json::object();
  const std::string sym = o.contains("s") && o["s"].is_string() ? o["s"].get<std::string>() : "";
  const std::string cid = o.contains("c") && o["c"].is_string() ? o["c"].get<std::string>() : "";
  int64_t oid = 0;
  if (o.contains("i")) {
    auto v = checked_int<int64_t>(o["i"]);
    if (!v) {
      QB_LOG_DEBUG(log_, "[USER_WS] malformed ORDER_TRADE_UPDATE: {}", event.dump());
      co_return;
    }
    oid = *v;
  }
  if (!order_manager && !order_event_handler) {
    QB_LOG_DEBUG(log_, "[USER_WS] no order manager for order event {} {}", sym, oid);
    co_return;
  }
  std::string state = "unknown";
  if (order_manager) {
    state = order_manager->order_state(sym, oid, cid);
  } else if (order_state_probe) {
    state = order_state_probe(sym, oid, cid);
  }
  if (state != "unknown" || unknown_orders_logged_.insert({sym, oid}).second)
    QB_LOG_DEBUG(log_, "[USER_WS] order event {} id={} cid={} X={} x={} -> {}", sym, oid, cid,
                 o.value("X", Json("")).dump(), o.value("x", Json("")).dump(), state);
  try {
    if (order_manager) co_await order_manager->_handle_order_trade_update(event);
    else co_await order_event_handler(event);
  } catch (const boost::system::system_error& e) {
    if (is_aborted(e)) throw;
    QB_LOG_ERROR(log_, "[USER_WS] error delegating ORDER_TRADE_UPDATE to OrderManager: {}", e.what());
  } catch (const std::exception& e) {
    QB_LOG_ERROR(log_, "[USER_WS] error delegating ORDER_TRADE_UPDATE to OrderManager: {}", e.what());
  }
}

void WebSocketManager::request_user_stream_restart(std::string reason) {
  auto stream = user_stream_.lock();
  if (!running || !stream) {
    QB_LOG_INFO(log_, "[WS][user] restart requested ({}) while the user stream is not open: its next connection takes a fresh listen key", reason);
    return;
  }
  if (connect_check_running_) {
    QB_LOG_INFO(log_, "[WS][user] restart requested ({}) by the check after a connection: the stream is fresh, kept", reason);
    return;
  }
  QB_LOG_WARNING(log_, "[WS][user] restart requested: {} — new listen key, reconnecting the user stream now", reason);
  stream->request_reconnect();
}

void WebSocketManager::_notify_disconnect_once(const std::string& message) {
  const double interval = disconnect_notify_interval;
  const double window = std::max(5.0, std::min(interval / 2.0, 30.0));
  const double now = mono_sec();
  auto it = last_notice_by_text_.find(message);
  const bool ok = (!last_notice_ || now - *last_notice_ >= interval) &&
                  (it == last_notice_by_text_.end() || now - it->second >= window);
  if (!ok) {
    ++disconnect_suppressed;
    return;
  }
  if (disconnect_suppressed > 0)
    QB_LOG_ERROR(log_, "{} (подавлено ещё {} похожих уведомл.)", message, disconnect_suppressed);
  else
    QB_LOG_ERROR(log_, "{}", message);
  disconnect_suppressed = 0;
  last_notice_ = now;
  last_notice_by_text_[message] = now;
}

asio::awaitable<void> WebSocketManager::_shutdown_streams_and_client() {
  QB_LOG_INFO(log_, "Завершение работы WebSocket Manager...");
  for (auto* t : {&kline_task, &user_task}) {
    if (t->valid() && !t->done()) {
      QB_LOG_INFO(log_, "Сигнал отмены отправлен {}.", t == &kline_task ? "kline_task" : "user_task");
      t->cancel();
      try { co_await wait_for(*t, std::chrono::seconds(5)); } catch (...) {}
    }
  }
  kline_task = {};
  user_task = {};
  user_stream_.reset();
  if (streams_) {
    auto s = std::move(streams_);
    try { co_await s->close(); } catch (...) {}
  }
  if (client && owns_client) {
    QB_LOG_DEBUG(log_, "[WS] closing own exchange client");
    co_await _close_async_client_resources(client);
  }
  client.reset();
  owns_client = false;
  QB_LOG_INFO(log_, "Ресурсы WebSocket Manager освобождены.");
}

void WebSocketManager::stop() {
  QB_LOG_INFO(log_, "Получена команда на остановку WebSocket Manager.");
  running = false;
  if (kline_task.valid() && !kline_task.done()) kline_task.cancel();
  if (user_task.valid() && !user_task.done()) user_task.cancel();
}

asio::awaitable<void> WebSocketManager::stop_and_await(TaskHandle task, double timeout_sec) {
  stop();
  if (task.valid() && !task.done()) {
    task.cancel();
    try {
      co_await wait_for(task, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(timeout_sec)));
    } catch (...) {}
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
  }
  co_await shutdown();
}

asio::awaitable<void> WebSocketManager::shutdown() {
  QB_LOG_INFO(log_, "Останавливаю вебсокеты и закрываю соединение...");
  running = false;
  for (auto* t : {&kline_task, &user_task}) {
    if (t->valid() && !t->done()) {
      t->cancel();
      bool ok = false;
      try { ok = co_await wait_for(*t, std::chrono::seconds(5)); } catch (...) {}
      if (!ok || t->error()) QB_LOG_DEBUG(log_, "Исключение при остановке задачи WebSocketManager");
    }
  }
  kline_task = {};
  user_task = {};
  co_await _shutdown_streams_and_client();
  QB_LOG_INFO(log_, "Shutdown завершён.");
}

}  // namespace qb
