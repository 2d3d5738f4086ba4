/*
 * Turns finished backtest results into Telegram output: PNG equity charts, then an inline keyboard
 * for choosing which coins to trade. For charts, trades become equity points, a worker-pool job
 * draws them to a file, and the file is sent as a photo. For the coin choice, results are
 * condensed into a map of symbol to key figures, which the keyboard builder renders as buttons.
 * The offer and the button handler share the chat's run slot, which keeps the results, the ticked
 * symbols and the language between taps. Ticks stay in that slot until the save button replaces
 * the global trading list and writes it out.
 */
#include "telegram_bot/backtest/backtest_delivery.hpp"

#include "accounting/charts.hpp"
#include "config/config.hpp"
#include "platform/base/async.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "telegram_bot/backtest/backtest_run.hpp"
#include "telegram_bot/handlers_registry.hpp"
#include "telegram_bot/symbol_cards.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace qb {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> btd_log() { return get_logger("telegram_bot.backtest"); }

using BtdTime = std::chrono::sys_time<std::chrono::microseconds>;

// Formats a time as ISO text without a zone suffix. _bt_parse_ts_local reads zoneless text as UTC,
// so the output parses back to the same instant.
std::string btd_iso(BtdTime t) {
  // floor, unlike a plain cast, rounds towards the past, so a time before 1970 still gets the
  // right date and a time of day that isn't negative.
  const auto days = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{days};
  const std::chrono::hh_mm_ss hms{t - days};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  // The fraction appears only when it isn't zero, and then with six digits: 500000 microseconds
  // becomes ".500000", while a whole second ends at the seconds.
  if (const long long us = hms.subseconds().count(); us > 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", us);
    out += buf;
  }
  return out;
}

// Trimmed text of a field; a missing key gives an empty string, so callers need only one emptiness
// test.
std::string btd_text(const Json& node, const char* key) {
  const Json* v = cfg_child(node, key);
  return v ? text::trim(json_scalar_text(*v)) : std::string();
}

// Two decimals with an explicit sign. A tiny loss such as -0.001 rounds to "-0.00", which is first
// turned into "0.00" and so comes out as "+0.00".
std::string btd_signed(double v) {
  std::string s = text::fmt_fixed(v, 2);
  if (s == "-0.00") s = "0.00";
  return s[0] == '-' ? s : "+" + s;
}

// Looks up a mode in two places: the context recorded with the run wins over the general backtest
// settings. A missing, null or blank value falls through to the next place and finally to the
// fallback. Found values are lower-cased, so callers compare against lower-case literals.
std::string btd_mode(const Json& cfg, const char* ctx_key, const char* settings_key, const char* fallback) {
  for (const Json* v : {cfg_find(cfg, std::string("report_meta.bt_effective_context.") + ctx_key),
                        cfg_find(cfg, std::string("backtest_settings.") + settings_key)}) {
    if (!v || v->is_null()) continue;
    const std::string s = text::trim(json_scalar_text(*v));
    if (!s.empty()) return text::to_lower(s);
  }
  return fallback;
}

// Draws on the worker pool; true when the chart exists afterwards.
asio::awaitable<bool> btd_draw(Json points, std::string title, fs::path path, std::string subtitle) {
  // The job owns copies of everything it reads, so nothing it uses on the worker thread depends on
  // the caller's variables.
  auto job = [points = std::move(points), title = std::move(title), path, subtitle = std::move(subtitle)]() {
    const bool ok = create_backtest_equity_chart(points, title, path, subtitle);
    // The error_code overload reports a file system failure as false instead of throwing.
    std::error_code ec;
    return ok && fs::exists(path, ec);
  };
  co_return co_await run_blocking(std::move(job));
}

asio::awaitable<void> btd_send_photo(telegram::Bot& bot, int64_t chat_id, const fs::path& path, std::string caption) {
  telegram::SendFileOptions o;
  o.caption = std::move(caption);
  co_await bot.send_photo(chat_id, telegram::InputFile::from_path(path, "image/png"), o);
}

// The run id becomes part of a file name, so only ASCII-style word characters and hyphens pass, at
// most 80 of them. Without dots or slashes the name can't point outside the chart directory. The
// cast matters because isalnum is undefined for negative char values.
bool btd_run_id_ok(const std::string& run_id) {
  return !run_id.empty() && run_id.size() <= 80 &&
         std::all_of(run_id.begin(), run_id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; });
}

}  // namespace

// Lower-case letters fail here, so callers upper-case the symbol first.
bool bt_chart_symbol_ok(const std::string& s) {
  return s.size() >= 2 && s.size() <= 30 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// Strict hand-written parser: the index i walks the text once, and leftover or malformed
// characters give nullopt. For example "2024-03-01T10:00:00.5+03:00" yields 500000 microseconds
// and an offset of 10800 seconds, so the result is 07:00:00.5 UTC. Text without a zone is taken as
// UTC.
std::optional<std::chrono::sys_time<std::chrono::microseconds>> _bt_parse_ts_local(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string s = text::trim(value.get<std::string>());
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  std::size_t i = 0;
  // Reads exactly n decimal digits. On failure i may already have moved, which is harmless because
  // each caller then gives up on the whole text.
  auto digits = [&](int n, int& out) {
    if (i + static_cast<std::size_t>(n) > s.size()) return false;
    out = 0;
    for (int k = 0; k < n; ++k) {
      const char c = s[i++];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  // Consumes the character only when it matches, so it serves both for required separators and for
  // testing optional parts.
  auto lit = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  if (!digits(4, y) || !lit('-') || !digits(2, mo) || !lit('-') || !digits(2, d)) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  // Rejects dates that don't exist, such as 30 February, before they reach the conversion to days.
  if (!ymd.ok()) return std::nullopt;
  long long micros = 0;
  long long offset_s = 0;
  if (i < s.size()) {
    if (!(lit('T') || lit(' '))) return std::nullopt;
    if (!digits(2, h) || !lit(':') || !digits(2, mi)) return std::nullopt;
    // Seconds are optional: "10:30" is accepted, but a second colon must be followed by two
    // digits.
    if (lit(':') && !digits(2, sec)) return std::nullopt;
    if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
    if (lit('.')) {
      int n = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits after the sixth are counted and skipped, which truncates to microseconds and
        // keeps the number from overflowing.
        if (n < 6) micros = micros * 10 + (s[i] - '0');
        ++n;
        ++i;
      }
      if (n == 0) return std::nullopt;
      // Pads a short fraction to microseconds: ".25" is read as 25 with n = 2, and four
      // multiplications make it 250000.
      for (; n < 6; ++n) micros *= 10;
    }
    // A Z means offset zero, which is already the default, so the branch has nothing to do beyond
    // consuming the letter.
    if (lit('Z') || lit('z')) {
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      const int sign = s[i++] == '-' ? -1 : 1;
      int oh = 0, om = 0;
      if (!digits(2, oh)) return std::nullopt;
      // The colon in the offset is optional, so "+03:00" and "+0300" give the same result.
      lit(':');
      if (!digits(2, om)) return std::nullopt;
      offset_s = sign * (oh * 3600LL + om * 60LL);
    }
    if (i != s.size()) return std::nullopt;
  }
  // Local time is UTC plus the offset, so the offset is subtracted to get UTC.
  BtdTime t = std::chrono::sys_days{ymd} + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(sec) +
              std::chrono::microseconds(micros) - std::chrono::seconds(offset_s);
  return t;
}

// Adds up trade results in order of closing and measures the drop from the highest equity so far.
// With a capital of 1000 and trades of +100 and -55, equity goes 1100 then 1045; the peak stays
// 1100, so the drawdown is 0 and then 5 percent.
Json _bt_realized_equity_points_from_trades(const Json& trades, double initial_capital, const Json& start_time,
                                            std::chrono::system_clock::time_point now) {
  Json points = Json::array();
  double equity = initial_capital, peak = initial_capital;
  const auto start = _bt_parse_ts_local(start_time);
  // A readable start time anchors the curve at the initial capital before the first trade.
  if (start) points.push_back(Json{{"time", btd_iso(*start)}, {"equity", initial_capital}, {"drawdown_pct", 0.0}});
  struct Item {
    std::optional<BtdTime> t;
    // Points into the caller's trades array, which must stay unchanged while the items are in use.
    const Json* trade;
  };
  std::vector<Item> items;
  if (trades.is_array())
    for (const auto& tr : trades) {
      if (!tr.is_object()) continue;
      auto t = _bt_parse_ts_local(tr.value("exit_time", Json()));
      // The entry time stands in when the exit time is missing or unreadable.
      if (!t) t = _bt_parse_ts_local(tr.value("entry_time", Json()));
      items.push_back({t, &tr});
    }
  // Undated trades sort first and count as equal to each other, which keeps the comparison a valid
  // ordering for the sort. Stability keeps trades with the same time in their original order, so
  // the curve doesn't vary between runs.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (!a.t || !b.t) return !a.t && b.t;
    return *a.t < *b.t;
  });
  bool made = false;
  for (const auto& it : items) {
    // An undated trade is left out entirely: its result isn't added to the equity either.
    if (!it.t) continue;
    equity += cfg_get<double>(*it.trade, "pnl_usd", 0.0);
    peak = std::max(peak, equity);
    // The guard avoids division by zero or by a negative peak, which can occur when the initial
    // capital isn't positive.
    const double dd = peak > 0 ? (peak - equity) / peak * 100.0 : 0.0;
    points.push_back(Json{{"time", btd_iso(*it.t)}, {"equity", equity}, {"drawdown_pct", dd}});
    made = true;
  }
  // With neither a start point nor a dated trade, one flat point at the current time keeps the
  // result from being empty.
  if (!made && !start) {
    const auto t = std::chrono::time_point_cast<std::chrono::microseconds>(now);
    points.push_back(Json{{"time", btd_iso(t)}, {"equity", initial_capital}, {"drawdown_pct", 0.0}});
  }
  return points;
}

// Charts are a side product of the run, so failures are logged here and not passed to the caller;
// cancellation is the exception. The execution mode and output mode must match as a pair, either
// overlay with portfolio or independent with per_symbol; other combinations send nothing and only
// leave a log line.
asio::awaitable<void> _send_backtest_equity_outputs(telegram::Application& app, int64_t chat_id,
                                                    const std::string& run_id, const Json& valid_results,
                                                    const Json& run_config, const std::string& start_date,
                                                    const std::string& end_date) {
  std::exception_ptr err;
  try {
    const std::string mode = btd_mode(run_config, "execution_mode", "execution_mode", "independent");
    // The fallback is "off", so a configuration that names no output mode sends no charts.
    const std::string output = btd_mode(run_config, "equity_output_mode", "equity_output_mode", "off");
    if (output == "off") co_return;
    const fs::path dir = backtest_equity_charts_dir();
    fs::create_directories(dir);
    double capital = cfg_get<double>(run_config, "backtest_initial_capital", 0.0);
    // Zero and non-finite capital both become 1000. NaN passes the first test, since it differs
    // from zero, and is caught by isfinite.
    if (!(capital != 0.0) || !std::isfinite(capital)) capital = 1000.0;
    std::string lang = text::to_lower(text::trim(cfg_get<std::string>(run_config, "ui.language", "")));
    if (lang.empty()) lang = _ui_lang();
    const bool en = lang == "en";
    const std::string cap = text::thousands(capital, 2);
    const std::string period = start_date + " — " + end_date;
    int sent = 0;
    if (!btd_run_id_ok(run_id)) {
      QB_LOG_WARNING(btd_log(), "[BT][EQUITY] run id unfit for a file name, no charts");
    } else if (mode == "portfolio_overlay_fixed" && output == "portfolio") {
      const Json* ov = cfg_find(run_config, "report_meta.portfolio_overlay");
      Json pts = Json::array();
      if (ov && ov->is_object()) {
        const Json* a = cfg_child(*ov, "realized_equity_curve");
        // The realized curve is preferred; a missing, empty or non-array one gives way to the
        // general equity points.
        if (!a || !a->is_array() || a->empty()) a = cfg_child(*ov, "equity_curve_points");
        if (a && a->is_array()) pts = *a;
      }
      if (!pts.empty()) {
        const fs::path path = dir / (run_id + "_portfolio_equity.png");
        // Texts computed first: a ?: inside co_await arguments is miscompiled by g++ 12.
        const std::string title = en ? "Portfolio overlay equity (" + period + ")" : "Общая экви портфельного overlay (" + period + ")";
        const std::string subtitle = en ? "Shared account | fixed-risk | start=$" + cap : "Общий счёт | fixed-risk | старт=$" + cap;
        const std::string caption = en ? "📈 Portfolio equity (overlay)" : "📈 Общая экви по счёту (portfolio overlay)";
        const bool ok = co_await btd_draw(pts, title, path, subtitle);
        if (ok) {
          co_await btd_send_photo(app.bot(), chat_id, path, caption);
          ++sent;
        }
      }
    } else if (mode == "independent" && output == "per_symbol" && valid_results.is_array()) {
      for (const auto& r : valid_results) {
        const std::string sym = text::to_upper(btd_text(r, "symbol"));
        // Only plain symbols name a file.
        if (!bt_chart_symbol_ok(sym)) {
          QB_LOG_WARNING(btd_log(), "[BT][EQUITY] symbol unfit for a file name skipped: {}", text::py_repr(sym));
          continue;
        }
        const Json* trades = cfg_child(r, "trades");
        // Results may carry their trades under either key. If neither exists, an empty array is
        // used and the curve is reduced to its single starting point.
        if (!trades || !trades->is_array()) trades = cfg_child(r, "trades_history");
        const Json pts = _bt_realized_equity_points_from_trades(trades ? *trades : Json::array(), capital,
                                                                Json(start_date), app.clock().now());
        const fs::path path = dir / (run_id + "_" + sym + "_equity.png");
        const std::string title = en ? sym + " equity (" + period + ")" : "Экви " + sym + " (" + period + ")";
        const std::string subtitle = en ? "Independent symbol backtest | start=$" + cap : "Независимый БТ по монете | старт=$" + cap;
        const std::string caption = en ? "📈 Equity: " + sym : "📈 Экви: " + sym;
        const bool ok = co_await btd_draw(pts, title, path, subtitle);
        if (ok) {
          co_await btd_send_photo(app.bot(), chat_id, path, caption);
          ++sent;
        }
      }
    }
    if (sent == 0) QB_LOG_INFO(btd_log(), "[BT][EQUITY] nothing to send | mode={} | output={}", mode, output);
  } catch (...) {
    // Cancellation must travel on so that the surrounding coroutine stops. Other exceptions are
    // stored and logged below; since the try block covers the whole loop, one of them also ends
    // the remaining charts.
    if (is_operation_aborted(std::current_exception())) throw;
    err = std::current_exception();
  }
  if (err) QB_LOG_WARNING(btd_log(), "[BT][EQUITY] Failed to send equity charts: {}", exception_text(err));
}

// Condenses raw results to the figures the keyboard shows. Entries with an "error" key or without
// a symbol are dropped, and when a symbol occurs twice the later entry overwrites the earlier one.
Json _build_bt_symbols_map(const Json& results, const std::string& entry_tf) {
  Json map = Json::object();
  if (!results.is_array()) return map;
  for (const auto& r : results) {
    if (!r.is_object() || r.contains("error")) continue;
    const std::string sym = text::to_upper(btd_text(r, "symbol"));
    if (sym.empty()) continue;
    double pnl = 0.0;
    // Takes the first non-zero value among the alternative keys: with total_pnl_usd at 0 and
    // total_pnl at 12.5, the result is 12.5. If none qualifies, it stays 0.
    for (const char* k : {"total_pnl_usd", "total_pnl", "pnl_usd"})
      if (auto v = cfg_read(r, k, json_to_double); v && *v != 0.0) {
        pnl = *v;
        break;
      }
    // A missing coefficient is stored as null, not 0, so the keyboard can leave it out instead of
    // showing a false zero.
    auto coeff = cfg_read(r, "equity_optima", json_to_double);
    if (!coeff) coeff = cfg_read(r, "equity_recent_coeff", json_to_double);
    std::string zone = btd_text(r, "equity_recent_zone");
    if (zone.empty()) zone = btd_text(r, "equity_optima_zone");
    long long trades = 0;
    // An existing total_trades decides even when it can't be read as a number, giving 0; the
    // trades array is counted only when that key is absent.
    if (const Json* t = cfg_child(r, "total_trades")) trades = json_to_int(*t).value_or(0);
    else if (const Json* t2 = cfg_child(r, "trades"); t2 && t2->is_array()) trades = static_cast<long long>(t2->size());
    // Cards are looked up per symbol and timeframe, so without a timeframe the coin is shown as
    // having none.
    const bool passport = !entry_tf.empty() && _has_symbol_passport(sym, entry_tf);
    map[sym] = Json{{"pnl", pnl}, {"equity_optima", coeff ? Json(*coeff) : Json()}, {"zone", zone},
                    {"total_trades", trades}, {"has_passport", passport}};
  }
  return map;
}

// Accepts both the condensed map entry and a raw result's key names. A positive profit is
// required; a coefficient, when present, must also reach 0.30, while a missing one doesn't count
// against the coin.
bool _bt_symbol_is_good(const Json& e) {
  if (!e.is_object()) return false;
  auto pnl = cfg_read(e, "pnl", json_to_double);
  if (!pnl) pnl = cfg_read(e, "pnl_usd", json_to_double);
  auto coeff = cfg_read(e, "equity_optima", json_to_double);
  if (!coeff) coeff = cfg_read(e, "equity_recent_coeff", json_to_double);
  const double p = pnl.value_or(0.0);
  if (!coeff) return p > 0;
  // The tiny tolerance lets a value that is 0.30 apart from floating-point error still pass.
  return p > 0 && *coeff >= 0.30 - 1e-12;
}

// Builds one row per coin plus the save and skip rows. The callback strings here must match those
// tested in backtest_symbols_callback.
Json _build_bt_symbols_keyboard(const Json& symbols_map, const std::vector<std::string>& selected,
                                std::optional<std::string> lang) {
  const bool en = (lang && !lang->empty() ? text::to_lower(*lang) : _ui_lang()) == "en";
  std::vector<std::string> syms;
  for (auto it = symbols_map.begin(); it != symbols_map.end(); ++it) syms.push_back(it.key());
  // Sorting by name keeps each button in the same place when the keyboard is redrawn after a tap.
  std::sort(syms.begin(), syms.end());
  std::vector<std::vector<Json>> rows;
  for (const auto& sym : syms) {
    const Json& e = symbols_map[sym];
    const bool ticked = std::any_of(selected.begin(), selected.end(),
                                    [&](const std::string& s) { return text::to_upper(s) == sym; });
    // A label reads, for example, "✅ BTCUSDT (+12.50$, eq=0.45) | 🟢 has card"; the bracket opened
    // here is closed after the optional coefficient and zone.
    std::string label = std::string(ticked ? "✅" : "⬜") + " " + sym + " (" + btd_signed(cfg_get<double>(e, "pnl", 0.0)) + "$";
    if (auto c = cfg_read(e, "equity_optima", json_to_double)) {
      label += ", eq=" + text::fmt_fixed(*c, 2);
      if (const std::string z = btd_text(e, "zone"); !z.empty()) label += " " + text::to_upper(z);
    }
    label += ") | ";
    label += cfg_truthy(e.value("has_passport", Json(false))) ? (en ? "🟢 has card" : "🟢 карта") : (en ? "⚪ no card" : "⚪ без карты");
    const long long n = cfg_get<long long>(e, "total_trades", 0);
    // Few trades make the figures weak evidence: 1 to 14 gets the stronger warning, 15 to 39 the
    // milder one. Zero trades and 40 or more get none.
    if (n >= 1 && n <= 14) label += en ? " ⚠ low sample" : " ⚠ мало сделок";
    else if (n >= 15 && n <= 39) label += en ? " ⚠ small sample" : " ⚠ выборка небольшая";
    rows.push_back({telegram::inline_keyboard_button(label, "bt_sym_toggle:" + sym)});
  }
  rows.push_back({telegram::inline_keyboard_button(en ? "💾 Save selected" : "💾 Сохранить выбранные", "bt_sym_save")});
  rows.push_back({telegram::inline_keyboard_button(en ? "🚫 Skip (do not change)" : "🚫 Пропустить (не менять)", "bt_sym_skip")});
  return telegram::inline_keyboard_markup(rows);
}

// Explains the symbols used in the keyboard labels, so the two must change together. Any language
// other than exactly "en" gets the Russian text.
std::string bt_coin_offer_text(const std::string& lang) {
  if (lang == "en")
    return "💡 Coin selection from backtest results:\n"
           "✅ — the coin will be added to the trading list\n"
           "🟢 — has a symbol card | ⚪ — no symbol card\n"
           "⬜ — the coin will be excluded\n"
           "\n"
           "You can tap coins, then:\n"
           "• `💾 Save selected` — update the list\n"
           "• `🚫 Skip (do not change)` — keep the current list\n"
           "\n"
           "For AI backtest analysis, open /ai → `📊 AI backtest analysis`.";
  return "💡 Выбор монет по результатам бэктеста:\n"
         "✅ — монета попадёт в список для торговли\n"
         "🟢 — есть карта монеты | ⚪ — без карты\n"
         "⬜ — монета будет исключена\n"
         "\n"
         "Можно кликать по монетам, потом:\n"
         "• «💾 Сохранить выбранные» — обновить список\n"
         "• «🚫 Пропустить (не менять)» — ничего не менять\n"
         "\n"
         "Для AI-анализа бэктестов: открой /ai → «📊 AI-анализ БТ».";
}

// Fills the slot's coin map only when it is empty, so an existing map is reused. In the empty case
// slot.results must be set, because it is dereferenced without a check.
asio::awaitable<void> bt_send_coin_offer(telegram::Application& app, int64_t chat_id, BacktestRunSlot& slot) {
  if (!slot.symbols_map.is_object() || slot.symbols_map.empty())
    slot.symbols_map = _build_bt_symbols_map(*slot.results, cfg_get<std::string>(slot.params, "active_tf", ""));
  const std::string lang = text::to_lower(slot.ui_lang.empty() ? _ui_lang() : slot.ui_lang) == "en" ? "en" : "ru";
  telegram::SendMessageOptions o;
  o.reply_markup = _build_bt_symbols_keyboard(slot.symbols_map, slot.selected_symbols, lang);
  co_await app.bot().send_message(chat_id, bt_coin_offer_text(lang), o);
}

// Handles the toggle, save and skip buttons. The coin map is rebuilt from the slot's results on
// each tap, so button data is checked against the run itself; unrecognised data ends without
// effect.
asio::awaitable<telegram::HandlerResult> backtest_symbols_callback(telegram::Update& u, telegram::Context& ctx) {
  // Answering first ends the loading state on the user's button, whichever branch follows.
  co_await ctx.answer_callback_query(u);
  const auto chat = u.chat_id();
  auto slot = chat ? bt_slot_of(ctx.application.bot_data(), *chat) : nullptr;
  // The slot may be gone or hold no results by the time an old button is tapped; the message is
  // then replaced by a notice, which also removes its stale keyboard.
  if (!slot || !slot->results || !slot->results->is_array() || slot->results->empty()) {
    co_await ctx.edit_message_text(u, _ui_text("⚠️ Нет данных последнего бэктеста для этого чата.",
                                               "⚠️ No last backtest data is available for this chat."));
    co_return std::nullopt;
  }
  const std::string lang = text::to_lower(slot->ui_lang.empty() ? _ui_lang() : slot->ui_lang) == "en" ? "en" : "ru";
  const Json map = _build_bt_symbols_map(*slot->results, cfg_get<std::string>(slot->params, "active_tf", ""));
  std::vector<std::string> selection = slot->selected_symbols;
  const std::string data = u.callback_data();
  if (data.rfind("bt_sym_toggle:", 0) == 0) {
    // Upper-cased because the map's keys are upper-case.
    const std::string sym = text::to_upper(data.substr(data.find(':') + 1));
    // Only coins of this run can be ticked.
    if (!map.contains(sym)) {
      QB_LOG_WARNING(btd_log(), "[BT] coin button outside the run ignored: {}", text::py_repr(text::utf8_truncate(sym, 40)));
      co_return std::nullopt;
    }
    auto it = std::find(selection.begin(), selection.end(), sym);
    if (it != selection.end()) selection.erase(it);
    else selection.push_back(sym);
    // The choice is stored before the keyboard is edited, so a failed edit doesn't lose the tap.
    slot->selected_symbols = selection;
    const auto msg = u.message_id();
    // Only the markup is edited, which leaves the explanatory text above the buttons in place.
    if (msg) co_await ctx.bot.edit_message_reply_markup(*chat, *msg, _build_bt_symbols_keyboard(map, selection, lang));
    co_return std::nullopt;
  }
  const bool en = lang == "en";
  if (data == "bt_sym_skip") {
    const std::string skipped = en ? "⏭ Coin selection was left unchanged.\nThe current trading list was not modified."
                                   : "⏭ Выбор монет оставлен без изменений.\nТекущий список для торговли не был изменён.";
    co_await ctx.edit_message_text(u, skipped);
    co_return std::nullopt;
  }
  if (data == "bt_sym_save") {
    std::vector<std::string> list;
    for (const auto& s : selection)
      if (map.contains(s) && std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
    std::sort(list.begin(), list.end());
    // The whole trading list is replaced, not merged: coins that aren't ticked leave it, and an
    // empty selection clears it. The list in memory changes before the file is written, so a
    // failed write still takes effect for the running process, as the warning below tells the
    // user.
    SELECTED_SYMBOLS() = list;
    const bool written = save_selected_symbols();
    std::string joined;
    for (const auto& s : list) joined += (joined.empty() ? "" : ", ") + s;
    if (joined.empty()) joined = en ? "list cleared" : "список очищен";
    std::string out = (en ? "✅ Trading coin list updated:\n" : "✅ Список монет для торговли обновлён:\n") + joined;
    if (!written)
      out += en ? "\n⚠️ selected_symbols.json could not be written: the list applies until restart."
                : "\n⚠️ Файл selected_symbols.json не записан: список действует до перезапуска.";
    co_await ctx.edit_message_text(u, out);
  }
  co_return std::nullopt;
}

}  // namespace qb
