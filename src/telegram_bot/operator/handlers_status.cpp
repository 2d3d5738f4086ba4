/*
 * Collects the live state of the bot and the exchange and turns it, together with the
 * configuration, into the status report. status_cmd drives the flow: gather_inputs fills a
 * StatusInputs value, build_status_report formats it as HTML lines without any network access, and
 * the reply goes out as one message or as a long report with the buttons sent separately. A failed
 * source costs its own part of the report, while cancellation is passed on throughout. Replaceable
 * sources kept in one static object can stand in for the autotuner and the strategy diagnostics.
 */
#include "telegram_bot/operator/handlers_status.hpp"

#include "accounting/position_tracker.hpp"
#include "accounting/symbol_performance.hpp"
#include "bot/bot_loops.hpp"
#include "bot/long_message.hpp"
#include "config/config.hpp"
#include "market/client.hpp"
#include "platform/base/async.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/exchange/exchange_error.hpp"
#include "signals/pivot_breakout_strategy.hpp"
#include "telegram_bot/handler_constants.hpp"
#include "telegram_bot/handlers_registry.hpp"
#include "telegram_bot/operator/handlers_params.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <regex>

namespace qb {

namespace asio = boost::asio;
using telegram::Context;
using telegram::HandlerResult;
using telegram::Update;

namespace {

std::shared_ptr<spdlog::logger> status_log() { return get_logger("telegram_bot.status"); }

// Shared by set_status_sources, which assigns it, and gather_inputs, which prefers a source set
// here to the live object.
StatusSources& sources() {
  static StatusSources s;
  return s;
}

std::string T(std::string_view ru, std::string_view en) { return _ui_text(ru, en); }
std::string st_code(const std::string& v) { return "<code>" + text::html_escape(v) + "</code>"; }
std::string heading(const std::string& label) { return "<b>" + label + ":</b>"; }
std::string on_off(bool b) { return b ? "ON" : "OFF"; }
std::string mark(bool b) { return b ? "✅" : "❌"; }
std::string empty_line() { return "  " + T("(нет)", "(none)"); }

// A configured value as the scripting language would print it.
std::string value_text(const Json& v) {
  // Strings are returned bare, because dump() would put quotes around them. Arrays and objects
  // fall through to the last line and appear as JSON.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return text::py_bool(v.get<bool>());
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) return text::py_float(v.get<double>());
  if (v.is_null()) return "None";
  return v.dump();
}

// A key that is present but null counts as missing and gives the fallback. The result is a copy,
// so it does not depend on the configuration staying unchanged.
Json at(const Json& root, std::string_view path, const Json& fallback) {
  const Json* v = cfg_find(root, path);
  return v && !v->is_null() ? *v : fallback;
}

// A number, or throws (a value the report cannot show as a number ends it).
double number_or_throw(const Json& v, std::string_view what) {
  auto d = json_to_double(v);
  if (!d) throw std::invalid_argument("could not convert " + std::string(what) + " to float: " + value_text(v));
  return *d;
}

// Missing, unreadable and non-finite values all become "N/A", so one bad setting does not stop the
// report. The scale turns fractions into percent: 0.35 with 2 decimals, scale 100 and "%" gives
// "35.00%".
std::string fixed_or_na(const Json& v, int decimals, double scale = 1.0, std::string_view suffix = "") {
  auto d = json_to_double(v);
  if (!d || !std::isfinite(*d)) return "N/A";
  return text::fmt_fixed(*d * scale, decimals) + std::string(suffix);
}

// Tries the key as given, then in lower and upper case, and the first hit wins. The pointer refers
// into node and is valid as long as node is; null means no such key or no object at all.
const Json* node_ci(const Json& node, const std::string& key) {
  if (!node.is_object()) return nullptr;
  for (const std::string& k : {key, text::to_lower(key), text::to_upper(key)}) {
    auto it = node.find(k);
    if (it != node.end()) return &*it;
  }
  return nullptr;
}

// Maps the accepted spellings of the mode, Russian and English, to one label. The whole trimmed
// word has to match, and an unknown, empty or non-text value is shown as the advisor mode.
std::string guard_mode_label(const Json& raw) {
  const std::string m = text::to_lower(text::trim(json_to_string(raw).value_or("")));
  static const std::vector<std::pair<std::string, std::string>> words = {
      {"corrector", "corrector"}, {"корректор", "corrector"}, {"коррект", "corrector"}, {"corr", "corrector"},
      {"hard", "corrector"},      {"strict", "strict"},       {"строгий", "strict"},    {"строго", "strict"},
      {"str", "strict"}};
  std::string mode = "advisory";
  for (const auto& [w, canon] : words)
    if (m == w) mode = canon;
  if (mode == "corrector") return T("Корректор", "Corrector");
  if (mode == "strict") return T("Строгий", "Strict");
  return T("Советчик", "Advisor");
}

// Formats a list of two-element arrays: [["adx",5],["ml",2]] becomes "adx=5, ml=2". Malformed
// elements are skipped, and if none is left the result is "n/a", as for an empty list.
std::string pairs_text(const Json& list) {
  if (!list.is_array() || list.empty()) return "n/a";
  std::string out;
  for (const auto& p : list) {
    if (!p.is_array() || p.size() < 2) continue;
    out += (out.empty() ? "" : ", ") + value_text(p[0]) + "=" + value_text(p[1]);
  }
  return out.empty() ? "n/a" : out;
}

// Trailing zeros (and a trailing point) removed from a fixed text.
std::string trim_zeros(std::string s) {
  // Without this exit a whole number such as "100" would lose its zeros. With a point,
  // "0.50000000" becomes "0.5" and "3.00000000" becomes "3".
  if (s.find('.') == std::string::npos) return s;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Number of decimals for the prices of a symbol, from the configured symbol information. An
// unknown symbol, an unreadable value or one outside 0 to 18 gives 6.
int price_precision(const std::string& symbol) {
  const Json* p = cfg_find(CONFIG(), "symbol_info");
  if (p && p->is_object()) {
    auto it = p->find(symbol);
    if (it != p->end() && it->is_object()) {
      auto v = json_to_int(it->value("pricePrecision", Json(6)));
      if (v && *v >= 0 && *v <= 18) return static_cast<int>(*v);
    }
  }
  return 6;
}

// Appends the autotuner section. The caller passes a separate list and discards it if something
// here throws.
void autotuner_lines(std::vector<std::string>& L, const StatusInputs& in) {
  const Json& cfg = CONFIG();
  const Json none = Json::object();
  const Json& snap = in.autotuner_snapshot && in.autotuner_snapshot->is_object() ? *in.autotuner_snapshot : none;
  // The order of sources is the running autotuner's snapshot, then the configuration, then the
  // default. A null in the snapshot counts as missing.
  auto pick = [&](const char* snap_key, const char* cfg_key, const Json& def) -> Json {
    if (snap.contains(snap_key) && !snap[snap_key].is_null()) return snap[snap_key];
    return at(cfg, std::string("ai_assistant.autotuner.") + cfg_key, def);
  };
  const bool enabled = json_to_bool(pick("enabled", "enabled", false)).value_or(false);
  const bool auto_apply = json_to_bool(pick("auto_apply", "auto_apply", false)).value_or(false);
  long long interval = 0;
  if (snap.contains("interval_sec") && !snap["interval_sec"].is_null()) {
    // The snapshot holds seconds and the configuration minutes, so this branch converts: 10800
    // becomes 180. The cast drops the fraction, so less than a minute becomes 0, which is shown as
    // "N/A" like an unreadable value.
    interval = static_cast<long long>(json_to_double(snap["interval_sec"]).value_or(0.0) / 60.0);
  } else {
    interval = static_cast<long long>(json_to_double(at(cfg, "ai_assistant.autotuner.interval_min", 180)).value_or(0.0));
  }
  L.push_back(heading("LLM AutoTuner"));
  L.push_back(T("Состояние", "Status") + ": " + st_code(on_off(enabled)));
  L.push_back(T("Автоприменение", "Auto-apply") + ": " + st_code(on_off(auto_apply)));
  L.push_back(T("Интервал", "Interval") + ": " + st_code(interval == 0 ? std::string("N/A") : std::to_string(interval)) + " " +
              T("мин", "min"));
  L.push_back(T("Окно анализа", "Analysis window") + ": " + st_code(value_text(pick("lookback_days", "lookback_days", 14))) +
              " " + T("дн.", "days"));
  L.push_back(T("Мин. сделок", "Min trades") + ": " + st_code(value_text(pick("min_trades", "min_trades", 20))));
  L.push_back(T("Макс. изменений за цикл", "Max changes per cycle") + ": " +
              st_code(value_text(pick("max_changes_per_run", "max_changes_per_run", 3))));
  // A missing or non-text time becomes an empty string, which _format_autotuner_time shows as "not
  // specified".
  const std::string last_run = snap.contains("last_run_at") ? json_to_string(snap["last_run_at"]).value_or("") : "";
  L.push_back(T("Последний запуск", "Last run") + ": " + st_code(_format_autotuner_time(last_run)));
  std::string last_result = "n/a";
  if (snap.contains("last_result") && !snap["last_result"].is_null()) {
    last_result = value_text(snap["last_result"]);
    if (last_result.empty()) last_result = "n/a";
  }
  L.push_back(T("Последний результат", "Last result") + ": " + st_code(last_result));
  L.push_back("");
  // The metrics line is left out entirely until a run has delivered figures. The win rate is
  // printed unscaled, so the snapshot is expected to hold a percentage, not a fraction.
  if (snap.contains("last_metrics") && snap["last_metrics"].is_object() && !snap["last_metrics"].empty()) {
    const Json& m = snap["last_metrics"];
    L.push_back(heading(T("Метрики", "Metrics")) + " " + T("сделок", "trades") + "=" +
                st_code(value_text(m.value("total_trades", Json(0)))) + " | WR=" +
                st_code(fixed_or_na(m.value("win_rate", Json(0.0)), 2, 1.0, "%")) + " | PnL=" +
                st_code(fixed_or_na(m.value("pnl_total", Json(0.0)), 4)) + " | " + T("серия-убытков", "losing_streak") + "=" +
                st_code(value_text(m.value("max_losing_streak", Json(0)))));
    L.push_back("");
  }
}

// Appends the section on signals that were found or skipped. Without diagnostics an empty object
// is used, so the section is still shown, with zeros and "n/a".
void diagnostics_lines(std::vector<std::string>& L, const StatusInputs& in) {
  const Json d = in.diagnostics && in.diagnostics->is_object() ? *in.diagnostics : Json::object();
  L.push_back(heading(T("Диагностика сигналов", "Signal Diagnostics")));
  L.push_back(T("Найдено сигналов", "Signals found") + ": " + st_code(value_text(d.value("signals_total", Json(0)))));
  L.push_back(T("Пропусков до AI", "Skipped before AI") + ": " + st_code(value_text(d.value("skip_total", Json(0)))));
  L.push_back(T("Топ причин", "Top reasons") + ": " + st_code(pairs_text(d.value("skip_top", Json::array()))));
  L.push_back(T("Топ символов", "Top symbols") + ": " + st_code(pairs_text(d.value("skip_symbols_top", Json::array()))));
  const std::string sym = json_to_string(d.value("last_skip_symbol", Json(""))).value_or("");
  const std::string reason = json_to_string(d.value("last_skip_reason", Json(""))).value_or("");
  std::string last;
  // One of the two texts is enough to show a last skip; with both empty nothing has been skipped
  // so far.
  if (sym.empty() && reason.empty()) {
    last = T("пока нет", "none yet");
  } else {
    last = st_code(sym) + " / " + st_code(reason);
    const double ts = json_to_double(d.value("last_skip_ts", Json(0))).value_or(0.0);
    // The age is shown when there is a timestamp; it is the gap to the time taken at the start of
    // gathering, so 90 seconds give "1.5". A timestamp of 0 stands for none.
    if (ts > 0)
      last += " (" + st_code(text::fmt_fixed((in.now_seconds - ts) / 60.0, 1)) + " " + T("мин назад", "min ago") + ")";
  }
  L.push_back(T("Последний пропуск", "Last skip") + ": " + last);
  L.push_back(T("Причины по последнему символу", "Reasons for last symbol") + ": " +
              st_code(pairs_text(d.value("last_skip_symbol_reasons", Json::array()))));
  L.push_back("");
}

// Appends the five best symbols by window PnL. With no data, or no symbol that has trades in its
// window, it adds nothing, not even a heading.
void perf_lines(std::vector<std::string>& L, const StatusInputs& in) {
  if (!in.symbol_perf || !in.symbol_perf->is_object()) return;
  const Json& perf = *in.symbol_perf;
  std::vector<Json> rows;
  for (const auto& r : perf.value("stats", Json::array()))
    if (json_to_double(r.value("window_trades", Json(0))).value_or(0) > 0) rows.push_back(r);
  if (rows.empty()) return;
  // Highest window PnL first, with unreadable values sorted as 0. Rows with equal values keep the
  // order in which they came.
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    return json_to_double(a.value("window_pnl", Json(0.0))).value_or(0.0) >
           json_to_double(b.value("window_pnl", Json(0.0))).value_or(0.0);
  });
  std::string head = T("Производительность символов", "Symbol Performance") + " (";
  // The heading names the window size when it is known and falls back to a general wording
  // otherwise.
  if (perf.contains("window") && !perf["window"].is_null())
    head += T("последние", "last") + " " + st_code(value_text(perf["window"])) + " " + T("сделок", "trades");
  else
    head += T("локальное окно", "local window");
  L.push_back("<b>" + head + "):</b>");
  for (std::size_t i = 0; i < rows.size() && i < 5; ++i) {
    const Json& r = rows[i];
    L.push_back("  • " + st_code(value_text(r.value("symbol", Json("")))) + "@" + st_code(value_text(r.value("tf", Json("")))) +
                ": " + T("окно", "window") + "=" + st_code(value_text(r.value("window_trades", Json(0)))) + " PnL=" +
                st_code(fixed_or_na(r.value("window_pnl", Json(0.0)), 2)) + " | " + T("всего", "total") + "=" +
                st_code(value_text(r.value("total_trades", Json(0)))) + " PnL=" +
                st_code(fixed_or_na(r.value("total_pnl", Json(0.0)), 2)));
  }
  L.push_back("");
}

// ---- exchange access ----

asio::awaitable<std::shared_ptr<FuturesClient>> _ensure_client() {
  // An unavailable client is reported as a null pointer, so callers have to test the result. The
  // reason goes to the log here.
  try {
    co_return co_await get_binance_client(CONFIG());
  } catch (const boost::system::system_error& e) {
    // Cancellation has to leave the coroutine. Turned into a null pointer, it would let the
    // command carry on after it was told to stop.
    if (e.code() == asio::error::operation_aborted) throw;
    QB_LOG_WARNING(status_log(), "[STATUS] exchange client unavailable: {}", e.what());
  } catch (const std::exception& e) {
    QB_LOG_WARNING(status_log(), "[STATUS] exchange client unavailable: {}", e.what());
  }
  co_return nullptr;
}

// Tells whether an error means a closed connection, which is worth one more try. It rethrows the
// stored exception to look at its type and, for other standard exceptions, at the wording of the
// message. Unknown exception types count as other errors.
bool is_session_error(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const ExchangeSessionClosed&) {
    return true;
  } catch (const std::exception& x) {
    const std::string w = x.what();
    return w.find("Session is closed") != std::string::npos || w.find("ClientConnectorError") != std::string::npos;
  } catch (...) {
  }
  return false;
}

// Makes one exchange call and repeats it once after a session error. The parameters are held by
// value because both attempts use them. The name is a reference, so the call has to be awaited in
// the same expression that creates the name, as is done below.
asio::awaitable<Json> _rest_call(const std::string& name, Json params = Json::object()) {
  auto client = co_await _ensure_client();
  if (!client) throw std::runtime_error("REST client unavailable");
  // The second attempt needs co_await, which is not allowed inside a catch block, so the first
  // error is stored and examined afterwards.
  std::exception_ptr first;
  try {
    co_return co_await client->call(name, params);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    first = std::current_exception();
  } catch (const std::exception&) {
    first = std::current_exception();
  }
  // Errors that a new session cannot cure reach the caller unchanged and without a second request.
  if (!is_session_error(first)) std::rethrow_exception(first);
  auto again = co_await _ensure_client();
  // With no client for the second attempt, the original error tells more than a general message
  // would.
  if (!again) std::rethrow_exception(first);
  co_return co_await again->call(name, params);
}

bool aborted(const std::exception_ptr& e) { return is_operation_aborted(e); }

// Reads the open positions from a list of exchange entries; it serves the position reply and the
// "positions" part of the account reply. Anything that is not an array gives no rows.
std::vector<ExchangePositionRow> position_rows(const Json& list) {
  std::vector<ExchangePositionRow> rows;
  if (!list.is_array()) return rows;
  for (const auto& p : list) {
    try {
      if (!p.is_object()) continue;
      const std::string sym = json_to_string(p.value("symbol", Json(""))).value_or("");
      const auto amt = json_to_double(p.value("positionAmt", Json()));
      // Entries with a zero amount are not open positions. The tolerance also covers tiny
      // leftovers of the number conversion.
      if (sym.empty() || !amt || std::fabs(*amt) < 1e-12) continue;
      ExchangePositionRow r;
      r.symbol = sym;
      r.amount = *amt;
      r.entry_price = json_to_double(p.value("entryPrice", Json(0))).value_or(0.0);
      r.mark_price = json_to_double(p.value("markPrice", Json(0))).value_or(0.0);
      // The exchange's own figure is preferred. Otherwise it is computed from the signed amount,
      // so shorts come out right: -2 × (90 - 100) = 20.
      const auto up = json_to_double(p.value("unRealizedProfit", Json()));
      r.upnl = up && std::isfinite(*up) ? *up : r.amount * (r.mark_price - r.entry_price);
      rows.push_back(r);
    } catch (const std::exception&) {
      // A position whose values cannot be read is skipped.
    }
  }
  return rows;
}

// Collects everything the report needs that is not in the configuration. Each source has its own
// error handling, so a failure leaves that field at an error word or its default and the others
// are still asked. Cancellation is the exception and ends the whole gathering.
asio::awaitable<StatusInputs> gather_inputs(Context& ctx) {
  StatusInputs in;
  auto store = get_app(ctx);
  const Clock& clock = ctx.application.clock();
  // Taken once, so that the ages in the report refer to a single moment.
  in.now_seconds = clock.now_seconds();
  const std::string error_word = T("Ошибка", "Error");

  try {
    // A steady clock is not affected by changes of the system time. The measured span covers the
    // whole _rest_call, including getting the client and a possible repeat.
    const auto t0 = std::chrono::steady_clock::now();
    co_await _rest_call("futures_ping");
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    in.ping = text::fmt_fixed(ms, 0) + " " + T("мс", "ms");
  } catch (...) {
    if (aborted(std::current_exception())) throw;
    in.ping = error_word;
  }
  try {
    const Json bal = co_await _rest_call("futures_account_balance");
    // Set once the call has succeeded: a reply without a USDT entry is shown as "N/A", a failed
    // call as the error word.
    in.balance = "N/A";
    if (bal.is_array())
      for (const auto& e : bal)
        if (e.is_object() && e.value("asset", Json("")) == "USDT") {
          // A USDT entry without a readable number throws and ends in the handler below, so it is
          // shown as an error and not as zero.
          in.balance = text::fmt_fixed(number_or_throw(e.value("balance", Json()), "balance"), 2) + " USDT";
          break;
        }
  } catch (...) {
    if (aborted(std::current_exception())) throw;
    in.balance = error_word;
  }
  // Marks the cases in which the account reply is worth asking instead: a reply that is not a
  // list, or a call refused for its arguments or its name. After other failures the position list
  // stays empty.
  bool type_error = false;
  try {
    const Json pos = co_await _rest_call("futures_position_information");
    if (!pos.is_array()) type_error = true;
    else in.exchange_positions = position_rows(pos);
  } catch (const ExchangeArgumentError&) {
    type_error = true;
  } catch (const UnknownOperationError&) {
    type_error = true;
  } catch (...) {
    if (aborted(std::current_exception())) throw;
  }
  if (type_error) {
    try {
      // The account reply carries the positions as one of its members. If this fails too, the
      // report shows no positions.
      const Json acc = co_await _rest_call("futures_account");
      if (acc.is_object()) in.exchange_positions = position_rows(acc.value("positions", Json::array()));
    } catch (...) {
      if (aborted(std::current_exception())) throw;
    }
  }

  in.is_trading = store->get_or<bool>(store_keys::IS_TRADING, false);
  // The preflight result may be stored as a value or behind a shared pointer, and both forms are
  // accepted. It is copied, so later changes in the store do not affect this report.
  if (const Json* p = store->get<Json>(store_keys::AI_PREFLIGHT)) in.preflight = *p;
  else if (auto* sp = store->get<std::shared_ptr<Json>>(store_keys::AI_PREFLIGHT); sp && *sp) in.preflight = **sp;
  try {
    // A replacement source is asked under the same condition as the live object, namely that the
    // store holds an autotuner. Without one the snapshot stays unset and the section falls back to
    // the configuration.
    if (sources().autotuner_snapshot) {
      if (store->has_value(store_keys::LLM_AUTOTUNER)) in.autotuner_snapshot = sources().autotuner_snapshot(*store);
    } else if (auto* t = store->get<std::shared_ptr<AutoTunerPort>>(store_keys::LLM_AUTOTUNER); t && *t) {
      in.autotuner_snapshot = (*t)->status_snapshot();
    }
  } catch (const std::exception& e) {
    QB_LOG_WARNING(status_log(), "[STATUS] autotuner snapshot failed: {}", e.what());
  }
  try {
    // Works like the autotuner above: the replacement source first, then the strategy object
    // itself, and in both cases just when the store holds a strategy.
    if (sources().runtime_diagnostics) {
      if (store->has_value(store_keys::STRATEGY)) in.diagnostics = sources().runtime_diagnostics(*store, 3);
    } else if (auto* s = store->get<std::shared_ptr<PivotBreakoutStrategy>>(store_keys::STRATEGY); s && *s) {
      in.diagnostics = (*s)->get_runtime_diagnostics(3).to_json();
    }
  } catch (const std::exception& e) {
    QB_LOG_WARNING(status_log(), "[STATUS] runtime diagnostics failed: {}", e.what());
  }
  try {
    if (auto* m = store->get<std::shared_ptr<SymbolPerformanceManager>>(store_keys::SYMBOL_PERF_MANAGER); m && *m) {
      // Converts the map into rows whose keys perf_lines looks up by name, so the two places have
      // to be changed together.
      Json stats = Json::array();
      for (const auto& [key, s] : (*m)->get_all_stats())
        stats.push_back({{"symbol", key.first},          {"tf", key.second},
                         {"window_trades", s.window_trades}, {"window_pnl", s.window_pnl},
                         {"total_trades", s.total_trades},   {"total_pnl", s.total_pnl}});
      in.symbol_perf = Json{{"window", (*m)->window_trades}, {"stats", stats}};
    }
  } catch (const std::exception& e) {
    QB_LOG_WARNING(status_log(), "[STATUS] symbol performance failed: {}", e.what());
  }
  // Without a tracker the keys stay unset, which the report words differently from a tracker that
  // has no positions.
  if (auto* pt = store->get<std::shared_ptr<PositionTracker>>(store_keys::POSITION_TRACKER); pt && *pt)
    in.tracker_keys = (*pt)->get_all_positions().keys();
  co_return in;
}

}  // namespace

void set_status_sources(StatusSources s) { sources() = std::move(s); }

Json _build_status_action_keyboard(std::optional<std::string> lang) {
  using telegram::inline_keyboard_button;
  return telegram::inline_keyboard_markup(
      {{inline_keyboard_button(_ui_text("📈 Производительность символов", "📈 Symbol Performance", lang), "perf_details")},
       {inline_keyboard_button(_ui_text("📦 Диагностика", "📦 Diagnostics", lang), "status_send_diag"),
        inline_keyboard_button(_ui_text("📨 Отправить в поддержку", "📨 Send to Support", lang), "status_send_support")}});
}

// Converts an ISO time into "YYYY-MM-DD HH:MM UTC". A time of 12:30 with zone +03:00 becomes
// 09:30. Text that does not have this form is returned trimmed but otherwise unchanged, so the
// user still sees what was stored.
std::string _format_autotuner_time(const std::string& iso) {
  const std::string s = text::trim(iso);
  if (s.empty()) return T("не указано", "not specified");
  // Seconds, their fraction and the zone are optional, and a space may stand in place of the T.
  // The expression is static because compiling it on each call would be wasted work.
  static const std::regex re(
      R"(^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?(Z|[+-]\d{2}:?\d{2})?$)");
  std::smatch m;
  if (!std::regex_match(s, m, re)) return s;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = m[6].matched ? std::stoi(m[6]) : 0;
  // The pattern checks digits, not ranges. An hour of 25 would otherwise be carried over into the
  // next day and look like a real time.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59) return s;
  // timegm reads the fields as UTC; mktime would apply the zone of the machine.
  long long t = static_cast<long long>(timegm(&tm));
  // A time without a zone is taken as UTC.
  const std::string zone = m[7].matched ? m[7].str() : "Z";
  if (zone != "Z") {
    const int sign = zone[0] == '-' ? -1 : 1;
    // Without the colon "+03:00" and "+0300" have the same layout, so hours and minutes can be cut
    // out at fixed positions.
    const std::string digits = std::regex_replace(zone.substr(1), std::regex(":"), "");
    // The offset is subtracted to get to UTC: +03:00 takes 10800 seconds off, and -05:30 adds
    // 19800.
    t -= sign * (std::stoi(digits.substr(0, 2)) * 3600LL + std::stoi(digits.substr(2, 2)) * 60LL);
  }
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm out{};
  gmtime_r(&tt, &out);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &out);
  return std::string(buf) + " UTC";
}

// Plain form of the report for when Telegram refuses the markup. Tags go first and entities after
// them, so an escaped "&lt;b&gt;" from a value turns into visible text and is not removed as a
// tag.
std::string status_report_plain(const std::string& html) {
  std::string s = html;
  auto replace_all = [&s](const std::string& a, const std::string& b) {
    // The search resumes behind the inserted text, so a replacement is not examined again.
    for (std::size_t p = s.find(a); p != std::string::npos; p = s.find(a, p + b.size())) s.replace(p, a.size(), b);
  };
  replace_all("<b>", "");
  replace_all("</b>", "");
  replace_all("<code>", "`");
  replace_all("</code>", "`");
  replace_all("&lt;", "<");
  replace_all("&gt;", ">");
  replace_all("&quot;", "\"");
  replace_all("&#x27;", "'");
  replace_all("&#39;", "'");
  // Has to come last: decoded earlier, "&amp;lt;" would become "&lt;" and then "<", although the
  // original text was "&lt;".
  replace_all("&amp;", "&");
  return s;
}

// Builds the report line by line from the inputs and the configuration, section by section.
// Settings that are missing get a default or "N/A". The preflight, autotuner, diagnostics and
// performance sections are optional: each is collected apart and dropped if it fails. An exception
// elsewhere, such as from an unreadable price threshold, leaves the function and makes status_cmd
// report a failure.
std::string build_status_report(const StatusInputs& in) {
  const Json& cfg = CONFIG();
  // An empty object that the references below can bind to when a node is missing; it has to live
  // as long as they do.
  const Json none = Json::object();
  std::vector<std::string> L;

  std::string strategy = value_text(at(cfg, "active_strategy", "pivot_breakout"));
  const Json* sc = cfg_find(cfg, "strategies_config");
  // The per-strategy settings are nested by strategy name and then by timeframe. A missing or
  // wrongly typed level becomes the empty object, so the lookups below it yield their defaults.
  const Json& snode = sc && sc->is_object() && sc->contains(strategy) && (*sc)[strategy].is_object() ? (*sc)[strategy] : none;
  const std::string active_tf = value_text(at(snode, "active_tf", "1m"));
  const Json& tfnode = snode.contains(active_tf) && snode[active_tf].is_object() ? snode[active_tf] : none;

  std::string risk;
  if (text::to_lower(value_text(at(cfg, "risk_management.risk_mode", "amount"))) == "percent") {
    // The configured percentage is a fraction: 0.01 is shown as "1.00%".
    risk = T("Проц", "Percent") + ": " + fixed_or_na(at(cfg, "risk_management.risk_percent", 0.0), 2, 100.0, "%");
  } else {
    risk = T("Фикс", "Fixed") + ": $" + value_text(at(cfg, "risk_management.risk_amount", "N/A"));
  }

  L.push_back("<b>" + T("— 📊 Статус Бота —", "— 📊 Bot Status —") + "</b>");
  L.push_back(T("Торговля", "Trading") + ": " + (in.is_trading ? T("✅ Включена", "✅ Enabled") : T("❌ Выключена", "❌ Disabled")));
  L.push_back(T("Рабочий ТФ", "Active TF") + ": " + st_code(text::to_upper(active_tf)));
  L.push_back(T("Пинг", "Ping") + ": " + st_code(in.ping));
  L.push_back(T("Баланс", "Balance") + ": " + st_code(in.balance));
  L.push_back(T("Риск", "Risk") + ": " + st_code(risk));
  L.push_back(T("Плечо", "Leverage") + ": " + st_code(value_text(at(cfg, "leverage", "N/A"))) + "x");
  L.push_back("");

  if (in.preflight && in.preflight->is_object() && !in.preflight->empty()) {
    try {
      const Json& p = *in.preflight;
      std::string result = p.contains("result") && !p["result"].is_null() ? value_text(p["result"]) : "";
      // Without a result text the ok flag decides, and a missing flag counts as an error.
      if (result.empty()) result = json_to_bool(p.value("ok", Json(false))).value_or(false) ? "ok" : "error";
      // No AI_SERVICE_TOKEN: the words of the start message.
      if (result == "token_missing") result = T("не настроена", "not configured");
      std::string news = p.contains("news_risk") && !p["news_risk"].is_null() ? value_text(p["news_risk"]) : "";
      if (news.empty()) news = "n/a";
      const bool block = json_to_bool(p.value("should_block_new_trades", Json(false))).value_or(false);
      // The section is collected first and appended in one go, so an exception while reading the
      // values leaves no half-written section behind.
      std::vector<std::string> b = {heading(T("Предстартовая проверка", "Preflight")),
                                    T("Результат", "Result") + ": " + st_code(result),
                                    T("Риск новостей", "News risk") + ": " + st_code(news),
                                    T("Блок новых входов", "Block new entries") + ": " + st_code(block ? T("Да", "Yes") : T("Нет", "No")),
                                    ""};
      L.insert(L.end(), b.begin(), b.end());
    } catch (const std::exception&) {
    }
  }

  L.push_back(heading(T("Активная стратегия", "Active strategy")) + " " + st_code(strategy));
  const Json& lf = tfnode.contains("level_finding") && tfnode["level_finding"].is_object() ? tfnode["level_finding"] : none;
  // proximity_pct takes precedence, and prominence_price_pct is used when it is missing or null.
  // The value is a fraction, so 0.0015 is shown as "0.1500%".
  const Json price_thr = lf.contains("proximity_pct") && !lf["proximity_pct"].is_null() ? lf["proximity_pct"]
                                                                                         : at(lf, "prominence_price_pct", 0.0);
  L.push_back(heading(T("Поиск уровней", "Level finding")));
  L.push_back("  1. " + T("Порог от Цены (%)", "Price threshold (%)") + ": " +
              st_code(text::fmt_fixed(number_or_throw(price_thr, "price threshold") * 100.0, 4) + "%"));
  L.push_back("  2. " + T("Порог от Волатильности (ATR x)", "Volatility threshold (ATR x)") + ": " +
              st_code(value_text(at(lf, "prominence_atr_multiplier", "N/A"))));
  L.push_back("  3. " + T("Min касаний", "Min touches") + ": " + st_code(value_text(at(lf, "min_touches", "N/A"))));
  L.push_back("  4. " + T("Min дистанция между касаниями", "Min distance between touches") + ": " +
              st_code(value_text(at(lf, "min_bar_distance", "N/A"))) + " " + T("свечей", "bars"));
  L.push_back("");

  // Read from the entry logic of the active timeframe but shown further down among the filters.
  // Missing or unreadable counts as switched on.
  const bool retest = json_to_bool(at(tfnode, "entry_logic.confirm_on_retest", true)).value_or(true);
  // Two levels of default: at() covers a missing or null setting, and value_or further down covers
  // one that is not a number. Both use 120, and the multiplier below uses 0.6 in the same way.
  const auto lookback = json_to_int(at(cfg, "ob_stop.lookback", 120));
  const auto min_mult = json_to_double(at(cfg, "position_management.initial_sl.min_atr_mult", 0.6));
  L.push_back(heading("Smart SL"));
  L.push_back(T("УмныйSL", "Smart SL") + ": " + mark(json_to_bool(at(cfg, "ob_stop.enabled", false)).value_or(false)) +
              "  T=" + st_code(value_text(at(cfg, "ob_stop.T", "1h"))) + ", L=" + st_code(std::to_string(lookback.value_or(120))) +
              ", M=" + st_code(text::fmt_fixed(min_mult && std::isfinite(*min_mult) ? *min_mult : 0.6, 2)) +
              ", mode=" + st_code(value_text(at(cfg, "ob_stop.mode", "hybrid"))));
  L.push_back("");

  const Json pe = at(cfg, "advanced_settings.prebreak_exhaustion_filter", none);
  const Json bi = at(cfg, "advanced_settings.breakout_impulse_check", none);
  L.push_back(heading(T("Продвинутые фильтры", "Advanced filters")));
  L.push_back(T("Фильтр импульса до пробоя", "Pre-breakout impulse filter") + ": " +
              mark(json_to_bool(at(pe, "enabled", false)).value_or(false)) + "  (lookback=" +
              st_code(value_text(at(pe, "lookback_bars", 30))) + ", same_color≥" + st_code(value_text(at(pe, "same_color_min", 3))) +
              ", body≥" + st_code(value_text(at(pe, "min_body_k_atr", 0.9))) + "×ATR, cum≥" +
              st_code(value_text(at(pe, "cum_body_k_atr", 2.8))) + "×ATR)");
  // The wick limit is stored as a fraction and shown in percent: 0.35 becomes "35.00%". The body
  // limit is printed as configured.
  L.push_back(T("Импульс на пробое", "Breakout impulse") + ": " + mark(json_to_bool(at(bi, "enabled", false)).value_or(false)) +
              "  (body≥" + st_code(value_text(at(bi, "min_body_to_range", 0.6))) + " от range, wick≤" +
              st_code(fixed_or_na(at(bi, "max_wick_frac", 0.35), 2, 100.0, "%")) + ", rVol≥" +
              st_code(fixed_or_na(at(bi, "min_rvol", 1.5), 2)) + ", ATR×≥" +
              st_code(fixed_or_na(at(bi, "breakout_atr_multiplier", 1.2), 2)) + ")");
  L.push_back("");

  const Json* fs = cfg_find(cfg, "ml_params.feature_sets.pivot_breakout");
  // The timeframe key may be written in either case in the configuration. A null pointer means
  // that there are no settings for this timeframe.
  const Json* fnode = fs ? node_ci(*fs, active_tf) : nullptr;
  // A value set for the timeframe wins over the general one in ml_params; null counts as not set.
  auto ml_value = [&](const char* key) {
    if (fnode && fnode->is_object() && fnode->contains(key) && !(*fnode)[key].is_null()) return value_text((*fnode)[key]);
    return value_text(at(cfg, std::string("ml_params.") + key, "N/A"));
  };
  L.push_back(heading(T("ML-модуль", "ML module")));
  L.push_back("  1. " + T("Количество недель для обучения", "Training weeks") + ": " + st_code(ml_value("training_data_weeks")));
  L.push_back("  2. " + T("Порог уверенности", "Confidence threshold") + ": " + st_code(ml_value("prediction_threshold")));
  L.push_back("");

  L.push_back(heading("AI Trade Guard"));
  L.push_back(T("Состояние", "Status") + ": " +
              st_code(on_off(json_to_bool(at(cfg, "ai_assistant.trade_guard.enabled", false)).value_or(false))));
  L.push_back(T("Режим", "Mode") + ": " + st_code(guard_mode_label(at(cfg, "ai_assistant.trade_guard.mode", "advisory"))));
  L.push_back("");

  // The section goes into a list of its own, so an exception drops it as a whole and the report
  // continues. The diagnostics and performance sections work the same way.
  try {
    std::vector<std::string> block;
    autotuner_lines(block, in);
    L.insert(L.end(), block.begin(), block.end());
  } catch (const std::exception&) {
  }
  try {
    std::vector<std::string> block;
    diagnostics_lines(block, in);
    L.insert(L.end(), block.begin(), block.end());
  } catch (const std::exception&) {
  }

  L.push_back(heading(T("Фильтры", "Filters")));
  L.push_back("  • " + T("Ретест уровня", "Level retest") + ": " + st_code(on_off(retest)));
  const Json raw_filters = at(cfg, "filters_enabled", none);
  Json filters = raw_filters.is_object() ? raw_filters : Json::object();
  // If normalising fails, the filters are shown as they stand in the configuration.
  try {
    filters = _normalize_filters(filters);
  } catch (const std::exception&) {
  }
  // Known filters come in this fixed order. Others found in the configuration are added behind
  // them, so a new filter shows up without a change here.
  std::vector<std::string> order = {"adaptive_epsilon",    "multi_tf_trend",     "adx_filter",      "adx_m5_filter",
                                    "hourly_trend_filter", "daily_trend_filter", "h4_trend_filter", "ml_signal_filter"};
  for (auto it = filters.begin(); it != filters.end(); ++it)
    if (std::find(order.begin(), order.end(), it.key()) == order.end()) order.push_back(it.key());
  for (const auto& k : order) {
    // A known filter that the configuration does not have is left out and not shown as off.
    if (!filters.contains(k)) continue;
    L.push_back("  • " + text::html_escape(get_filter_label(k)) + ": " +
                st_code(on_off(json_to_bool(filters[k]).value_or(false))));
  }
  L.push_back("");

  const bool te = json_to_bool(at(cfg, "position_management.time_exit_enabled", false)).value_or(false);
  const Json te_min = at(cfg, "position_management.time_exit_minutes", 0);
  // The time exit counts as on when it is enabled and its minutes are positive. Enabled with 0
  // minutes it is shown as "OFF (0 min)".
  const bool te_on = te && json_to_double(te_min).value_or(0.0) > 0;
  L.push_back(heading(T("Управление позицией", "Position Management")));
  L.push_back(T("Выход по времени", "Time exit") + ": " + st_code(on_off(te_on)) + " (" + value_text(te_min) + " " +
              T("мин", "min") + ")");
  L.push_back(T("Перевод в Б/У", "Break-even") + ": " +
              st_code(on_off(json_to_bool(at(cfg, "position_management.break_even_enabled", false)).value_or(false))));
  L.push_back(T("Трейлинг-стоп", "Trailing stop") + ": " +
              st_code(on_off(json_to_bool(at(cfg, "position_management.trailing_stop_enabled", false)).value_or(false))));
  L.push_back("");

  try {
    std::vector<std::string> block;
    perf_lines(block, in);
    L.insert(L.end(), block.begin(), block.end());
  } catch (const std::exception&) {
  }

  L.push_back(T("Открытые позиции (ключи трекера):", "Open Positions (tracker keys):"));
  // Tells a missing tracker apart from one without positions, because with the first nothing is
  // known about open positions.
  if (!in.tracker_keys) L.push_back("  " + T("(PositionTracker недоступен)", "(PositionTracker unavailable)"));
  else if (in.tracker_keys->empty()) L.push_back(empty_line());
  else
    for (const auto& k : *in.tracker_keys) L.push_back("  • " + st_code(k));
  L.push_back("");

  L.push_back(T("Позиции на бирже", "Exchange Positions") + ":");
  double total = 0.0;
  if (in.exchange_positions.empty()) L.push_back(empty_line());
  for (const auto& r : in.exchange_positions) {
    const int prec = price_precision(r.symbol);
    // The sign of the amount gives the side and the size is shown without it: -0.5 becomes "SELL
    // 0.5". Eight decimals are printed first and the trailing zeros then removed.
    L.push_back("  • " + st_code(r.symbol) + ": " + st_code(r.amount > 0 ? "BUY" : "SELL") + " " +
                st_code(trim_zeros(text::fmt_fixed(std::fabs(r.amount), 8))) + " @ " + st_code(text::fmt_fixed(r.entry_price, prec)) +
                " → mark " + st_code(text::fmt_fixed(r.mark_price, prec)) + " | UPNL=" + st_code(text::fmt_fixed(r.upnl, 2)) +
                " USDT");
    // Adds the unrounded values, so the total can differ from the sum of the printed rows: two
    // positions of 0.004 are shown as 0.00 each, with a total of 0.01.
    total += r.upnl;
  }
  L.push_back("Σ UPNL: " + st_code(text::fmt_fixed(total, 2)) + " USDT");

  std::string out;
  // Newlines go between the lines, with none before the first or after the last. Empty entries in
  // the list become the blank lines between sections.
  for (std::size_t i = 0; i < L.size(); ++i) out += (i ? "\n" : "") + L[i];
  return out;
}

// Answers the status command. Errors are logged and answered with a short notice, while
// cancellation is passed on.
asio::awaitable<HandlerResult> status_cmd(Update& u, Context& ctx) {
  bool failed = false;
  try {
    // Covers a command that arrives before any configuration has been loaded.
    if (CONFIG().empty()) load_config();
    const StatusInputs in = co_await gather_inputs(ctx);
    const std::string report = build_status_report(in);
    const auto chat = u.chat_id();
    // A report over the limit needs a known chat, because the long form is sent directly through
    // the bot. Without a chat the single reply is tried whatever the length. The long report
    // carries no buttons, so they follow in a message of their own.
    if (text::utf8_length(report) > static_cast<std::size_t>(MAX_CHUNK) && chat) {
      co_await long_message::_send_long_report(ctx.bot, *chat, report, std::string("HTML"), std::nullopt,
                                                &ctx.application.clock());
      telegram::SendMessageOptions o;
      o.reply_markup = _build_status_action_keyboard();
      co_await ctx.reply_text(u, T("Действия:", "Actions:"), o);
    } else {
      telegram::SendMessageOptions o;
      o.parse_mode = "HTML";
      o.reply_markup = _build_status_action_keyboard();
      // The second reply cannot be awaited inside the catch block, so the refusal is noted and
      // handled behind it.
      bool refused = false;
      try {
        co_await ctx.reply_text(u, report, o);
      } catch (const telegram::BadRequest&) {
        refused = true;
      }
      if (refused) {
        // Without a parse mode the text is not checked for markup, so a tag that Telegram refused
        // cannot fail again. The buttons in the options are kept.
        o.parse_mode.reset();
        co_await ctx.reply_text(u, status_report_plain(report), o);
      }
    }
  } catch (...) {
    // Cancellation is not a failed report: it has to reach the caller, and no notice should be
    // sent for it.
    if (aborted(std::current_exception())) throw;
    QB_LOG_ERROR(status_log(), "Критическая ошибка при выполнении команды /status: {}",
                 exception_text(std::current_exception()));
    failed = true;
  }
  // Sent outside the handler above, because co_await is not allowed there. If the notice cannot be
  // delivered either, that error is dropped, as the first one is already in the log.
  if (failed) {
    try {
      co_await ctx.reply_text(u, T("❌ Произошла ошибка при формировании отчёта. Подробности в лог-файле.",
                                   "❌ Failed to build the report. See the log file for details."));
    } catch (...) {
      if (aborted(std::current_exception())) throw;
    }
  }
  co_return std::nullopt;
}

}  // namespace qb
