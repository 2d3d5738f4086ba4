#include "telegram_bot/ai/ai_coin_context.hpp"

#include "accounting/statistics.hpp"
#include "bot/trading_control.hpp"
#include "config/config.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/files.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/telegram/bot_api.hpp"
#include "runtime/runtime_context.hpp"
#include "telegram_bot/ai/ai_answer.hpp"
#include "telegram_bot/ai/ai_context_refresh.hpp"
#include "telegram_bot/ai/ai_lookup.hpp"
#include "telegram_bot/ai/ai_summaries.hpp"
#include "telegram_bot/backtest/backtest_run.hpp"
#include "telegram_bot/handler_constants.hpp"
#include "telegram_bot/handlers_registry.hpp"
#include "telegram_bot/symbol_cards.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <set>

namespace qb {

namespace fs = std::filesystem;

namespace ai_coin_context_detail {

namespace keys = ai_context_keys;



double number_or_zero(const Json& node, std::initializer_list<const char*> names) {
  return _ai_first_number(node, names).value_or(0.0);
}

bool blank(const Json* v) {
  return v == nullptr || v->is_null() || (v->is_string() && v->get<std::string>().empty());
}

const Json* cc_member(const Json& node, const char* key) {
  if (!node.is_object()) return nullptr;
  auto it = node.find(key);
  return it == node.end() ? nullptr : &*it;
}

// A stored value as it is written: text as it is, other values as JSON.
std::string as_written(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return text::py_bool(v.get<bool>());
  if (v.is_number_float()) return text::py_float(v.get<double>());
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string signed_fixed(double v, int decimals) { return fmt::format("{:+.{}f}", v, decimals); }

std::string fixed(double v, int decimals) { return fmt::format("{:.{}f}", v, decimals); }

void history_runs_of(const Json& history, std::vector<const Json*>& out) {
  if (!history.is_object()) return;
  for (auto it = history.begin(); it != history.end(); ++it)
    if (it->is_array())
      for (const Json& run : *it) out.push_back(&run);
}

std::string run_start_text(const Json& run) {
  for (const char* k : {"run_started_at", "run_ts"})
    if (const Json* v = cc_member(run, k); !blank(v)) return json_scalar_text(*v);
  return {};
}

std::string run_id_text(const Json& run) {
  for (const char* k : {"run_id", "id"})
    if (const Json* v = cc_member(run, k); !blank(v)) return json_scalar_text(*v);
  return {};
}

UtcTime clock_now(const AICoinContextSources& src) { return src.clock ? src.clock->now() : system_clock().now(); }

// "2025-03-01 12:34:56+00:00"
std::string utc_text(UtcTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S+00:00", &tm);
  return buf;
}

std::shared_ptr<spdlog::logger> coin_log() { return get_logger("telegram_bot.ai"); }

}  // namespace ai_coin_context_detail

using namespace ai_coin_context_detail;

// ---- backtest history and symbol sources ------------------------------------------------------

Json _load_backtest_history_from_disk(const std::optional<fs::path>& path_in) {
  const fs::path path = path_in ? *path_in : backtest_history_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) return Json::object();
  auto bytes = read_file(path);
  if (!bytes) {
    QB_LOG_WARNING(coin_log(), "[AI] backtest history unreadable: {}", path.string());
    return Json::object();
  }
  std::string error;
  auto parsed = try_parse_json(*bytes, &error);
  if (!parsed) {
    QB_LOG_WARNING(coin_log(), "[AI] backtest history unreadable: {}: {}", path.string(), error);
    return Json::object();
  }
  return parsed->is_object() ? std::move(*parsed) : Json::object();
}

Json _ai_memory_backtest_history(const telegram::DataMap& bot_data) {
  if (const auto* st = bot_data.get<std::shared_ptr<BacktestHistoryStore>>(BT_HISTORY_KEY); st && *st)
    return (*st)->to_json();
  if (const Json* h = bot_data.get<Json>(BT_HISTORY_KEY); h && h->is_object()) return *h;
  return Json::object();
}

AISymbolSources _ai_symbol_sources(const RuntimeStore& store, const telegram::DataMap& bot_data,
                                   const std::optional<fs::path>& history_path) {
  AISymbolSources s;
  s.selected_symbols = SELECTED_SYMBOLS();
  if (const auto* a = store.get<ActiveSymbols>(store_keys::ACTIVE_TRADING_SYMBOLS))
    s.active_trading_symbols.assign(a->begin(), a->end());
  const Json& cards = _passport_map();
  if (cards.is_object())
    for (auto it = cards.begin(); it != cards.end(); ++it) s.card_symbols.push_back(it.key());
  s.snapshot_raw = _ai_store_json(store, keys::UNIVERSE_SNAPSHOT_RAW);
  s.snapshot = _ai_store_json(store, keys::UNIVERSE_SNAPSHOT);
  s.market_snapshot = _ai_store_json(store, keys::MARKET_SNAPSHOT);
  s.memory_backtest_history = _ai_memory_backtest_history(bot_data);
  s.disk_backtest_history = _load_backtest_history_from_disk(history_path);
  s.btc_symbol = cfg_get<std::string>(CONFIG(), "market.btc_symbol", "BTCUSDT");
  if (s.btc_symbol.empty()) s.btc_symbol = "BTCUSDT";
  return s;
}

// ---- picker --------------------------------------------------------------------------------------

std::string _build_ai_symbol_picker_text(const RuntimeStore& store, const std::vector<std::string>& candidates) {
  const bool en = _ui_lang() == "en";
  const std::string tf = _ai_entry_tf(store);
  std::size_t with_passport = 0;
  for (const auto& c : candidates)
    if (_has_symbol_passport(c, tf)) ++with_passport;
  std::vector<std::string> first(candidates.begin(), candidates.begin() + std::min<std::size_t>(8, candidates.size()));
  std::vector<std::string> lines = {
      en ? "📊 <b>AI Coin Analysis</b>" : "📊 <b>AI-анализ монеты</b>",
      "",
      en ? "Choose a coin from the list below or enter it manually."
         : "Выбери монету из списка ниже или введи её вручную.",
      "Entry-TF: <code>" + text::html_escape(tf.empty() ? std::string("n/a") : tf) + "</code>",
      std::string(en ? "Candidates in list" : "Кандидатов в списке") + ": <b>" + std::to_string(candidates.size()) + "</b>",
      std::string(en ? "With passport" : "С паспортом") + ": <b>" + std::to_string(with_passport) + "</b>",
      "",
      en ? "AI will collect local live stats, BT history, the coin passport,"
         : "AI соберёт локальную статистику торговли, историю БТ, паспорт монеты,",
      en ? "runtime market cache, and external symbol context from AI providers."
         : "рыночный кэш, а также запросит внешний контекст по символу у AI-провайдеров.",
      "",
      std::string(en ? "First candidates" : "Первые кандидаты") + ": " +
          (first.empty() ? std::string(en ? "none" : "нет") : text::html_escape(_ai_join(first, ", "))),
  };
  return _ai_join(lines, "\n");
}

Json _build_ai_symbol_picker_markup(const RuntimeStore& store, const std::vector<std::string>& candidates) {
  using telegram::inline_keyboard_button;
  const bool en = _ui_lang() == "en";
  const std::string tf = _ai_entry_tf(store);
  std::vector<std::vector<Json>> rows;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string& s = candidates[i];
    Json b = inline_keyboard_button((_has_symbol_passport(s, tf) ? "🟢 " : "⚪ ") + s, "ai_symbol_pick:" + s);
    if (i % 2 == 0) rows.push_back({b});
    else rows.back().push_back(b);
  }
  rows.push_back({inline_keyboard_button(en ? "⌨️ Enter manually" : "⌨️ Ввести вручную", "ai_symbol_manual")});
  rows.push_back({inline_keyboard_button(en ? "⬅️ Back" : "⬅️ Назад", "ai_symbol_back")});
  return telegram::inline_keyboard_markup(rows);
}

// ---- store blocks ------------------------------------------------------------------------------

AIBlock _build_ai_symbol_market_context_summary(const RuntimeStore& store, const std::string& symbol) {
  const Json* node = _extract_symbol_market_snapshot(store, symbol);
  if (!node) return {"Локальный market snapshot по " + symbol + " сейчас недоступен.", false};
  const auto last = _ai_first_number(*node, {"lastPrice", "last", "price", "close"});
  const auto ch24 = _ai_first_number(*node, {"priceChangePercent", "changePercent", "ch24_pct", "price_ch_24h"});
  const auto ch7 = _ai_first_number(*node, {"ch7_pct", "price_ch_7d"});
  const auto vol = _ai_first_number(*node, {"quoteVolume", "volumeQuote", "vol_quote_24h", "quoteVol24", "vol24_quote"});
  const auto rank = _ai_first_number(*node, {"vol_rank", "volume_rank", "volRank"});
  const auto corr = _ai_first_number(*node, {"corrBTC7d", "corr_btc_7d", "corr_btc"});
  const auto funding = _ai_first_number(*node, {"fundingRate", "funding_rate", "funding"});
  const auto oi = _ai_first_number(*node, {"openInterest", "oi", "open_interest"});
  std::vector<std::string> parts = {symbol};
  if (last) parts.push_back("last=" + text::thousands(*last, 6));
  if (ch24) parts.push_back("ch24=" + signed_fixed(*ch24, 2) + "%");
  if (ch7) parts.push_back("ch7=" + signed_fixed(*ch7, 2) + "%");
  if (vol) parts.push_back("quoteVol24=" + text::thousands(*vol, 0));
  if (rank) parts.push_back("volRank=" + fixed(*rank, 2));
  if (corr) parts.push_back("corrBTC7d=" + fixed(*corr, 2));
  if (funding) parts.push_back("funding=" + signed_fixed(*funding, 4));
  if (oi) parts.push_back("OI=" + text::thousands(*oi, 0));
  std::string out = _ai_join(parts, "; ");
  const std::string note = "\n• Примечание: ";
  if (rank)
    out += note +
           "volRank — это относительный ранг quoteVol24 внутри текущего набора символов: 0.00 означает нижний край "
           "выборки, а не нулевой объём сам по себе.";
  if (ch7 && std::fabs(*ch7) < 0.005 && vol && *vol > 0)
    out += note + "ch7≈0.00% здесь означает нейтральную или округлённую 7д динамику, а не отсутствие торгов.";
  if (vol && *vol > 0 && rank && *rank <= 0.05)
    out += note +
           "Низкий volRank сам по себе не доказывает плохую ликвидность: его нужно читать вместе с quoteVol24, спредами "
           "и open interest.";
  return {out, true};
}

AIBlock _build_ai_symbol_orderbook_context_summary(const RuntimeStore& store, const std::string& symbol) {
  const Json* node = _extract_symbol_orderbook_context(store, symbol);
  if (!node) return {"Локальный стакан по " + symbol + " сейчас недоступен.", false};
  std::vector<std::string> lines = {"Локальный стакан по " + symbol + ":"};
  bool data = false;
  auto side_line = [&](const char* label, const char* prefix, bool fallback) {
    auto value = [&](const char* field) {
      auto v = _ai_first_number(*node, {(std::string(prefix) + field).c_str()});
      if (!v && fallback) v = _ai_first_number(*node, {field});
      return v;
    };
    const auto bid = value("best_bid");
    const auto ask = value("best_ask");
    const auto spread = value("spread_bps");
    const auto imb = value("imbalance");
    std::vector<std::string> items;
    if (bid && ask) items.push_back("bid/ask=" + text::thousands(*bid, 6) + "/" + text::thousands(*ask, 6));
    else if (bid) items.push_back("bid=" + text::thousands(*bid, 6));
    else if (ask) items.push_back("ask=" + text::thousands(*ask, 6));
    if (spread) items.push_back("spread=" + fixed(*spread, 2) + " bps");
    if (imb) items.push_back("imbalance=" + signed_fixed(*imb, 2));
    if (items.empty()) return;
    lines.push_back(std::string("• ") + label + ": " + _ai_join(items, "; "));
    data = true;
  };
  side_line("Futures", "fut_", true);
  side_line("Spot", "spot_", false);
  if (const Json* h = cc_member(*node, "wall_hint"); h && h->is_string() && !h->get<std::string>().empty()) {
    lines.push_back("• Wall hint: " + h->get<std::string>());
    data = true;
  }
  std::vector<std::string> walls;
  for (const char* k : {"bid_wall", "ask_wall"})
    if (const Json* w = cc_member(*node, k); w && !w->is_null()) walls.push_back(std::string(k) + "=" + as_written(*w));
  if (!walls.empty()) {
    lines.push_back("• Walls: " + _ai_join(walls, "; "));
    data = true;
  }
  if (const Json* bands = cc_member(*node, "bands"); bands && bands->is_object() && !bands->empty()) {
    std::vector<std::string> items;
    std::size_t n = 0;
    for (auto it = bands->begin(); it != bands->end() && n < 4; ++it, ++n)
      if (!blank(&*it) && !(it->is_structured() && it->empty())) items.push_back(it.key() + "=" + as_written(*it));
    if (!items.empty()) {
      lines.push_back("• Bands: " + _ai_join(items, "; "));
      data = true;
    }
  }
  std::vector<std::string> errors;
  for (const char* k : {"err", "error", "spot_err", "fut_err"})
    if (const Json* e = cc_member(*node, k); e && py_truthy(*e)) errors.push_back(std::string(k) + "=" + as_written(*e));
  if (!errors.empty()) lines.push_back("• Ошибки: " + _ai_join(errors, "; "));
  if (!data) return {"Локальный стакан по " + symbol + " пока не содержит пригодных полей.", false};
  return {_ai_join(lines, "\n"), true};
}

AIBlock _build_ai_symbol_onchain_context_summary(const RuntimeStore& store, const std::string& symbol) {
  const Json* node = _extract_symbol_onchain_context(store, symbol);
  if (!node) return {"Локальный on-chain / derivatives cache по " + symbol + " сейчас недоступен.", false};
  struct Item {
    const char* label;
    std::vector<const char*> names;
  };
  const std::vector<Item> items = {
      {"active_addresses", {"active_addresses", "activeAddresses"}},
      {"exchange_inflow", {"exchange_inflow"}},
      {"exchange_outflow", {"exchange_outflow"}},
      {"exchange_balance", {"exchange_balance"}},
      {"transactions", {"transactions", "tx_count"}},
      {"holders", {"holders"}},
      {"whale_ratio", {"whale_ratio"}},
      {"nvt", {"nvt"}},
      {"mvrv", {"mvrv"}},
      {"sopr", {"sopr"}},
      {"funding_rate", {"funding_rate", "fundingRate", "funding"}},
      {"open_interest", {"open_interest", "openInterest", "oi"}},
      {"mark_price", {"mark_price", "markPrice"}},
  };
  std::vector<std::string> parts;
  for (const auto& item : items)
    for (const char* n : item.names)
      if (const Json* v = cc_member(*node, n); !blank(v)) {
        parts.push_back(std::string(item.label) + "=" + as_written(*v));
        break;
      }
  if (parts.empty()) return {"Локальный on-chain / derivatives cache по " + symbol + " пока не содержит пригодных полей.", false};
  return {symbol + "; " + _ai_join(parts, "; "), true};
}

// ---- live and backtest records -----------------------------------------------------------------

AIBlock _build_ai_symbol_live_summary(const std::string& symbol, int days, const AICoinContextSources& src) {
  const bool en = _ui_lang() == "en";
  const fs::path path = src.trade_history_path ? *src.trade_history_path : history_file();
  std::error_code ec;
  if (fs::exists(path, ec) && !read_file(path))
    return {en ? "Local trade history for " + symbol + " is unavailable (failed to read CSV)."
               : "Локальная история сделок по " + symbol + " недоступна (не удалось прочитать CSV).",
            false};
  std::vector<StatViewRow> rows;
  try {
    rows = _to_stat_view(_robust_read_history(path));
  } catch (...) {
    return {en ? "Local trade history for " + symbol + " is unavailable (failed to read CSV)."
               : "Локальная история сделок по " + symbol + " недоступна (не удалось прочитать CSV).",
            false};
  }
  if (rows.empty())
    return {en ? "Local trade history for " + symbol + " is empty." : "Локальная история сделок по " + symbol + " пуста.",
            false};
  const UtcTime cutoff = clock_now(src) - std::chrono::hours(24) * days;
  std::vector<const StatViewRow*> kept;
  for (const auto& r : rows) {
    if (text::to_upper(text::trim(r.symbol)) != symbol) continue;
    if (r.timestamp_utc && *r.timestamp_utc < cutoff) continue;
    kept.push_back(&r);
  }
  const std::string d = std::to_string(days);
  if (kept.empty())
    return {en ? "No live history for " + symbol + " was found for the last " + d + " days."
               : "За последние " + d + " дн. live-история по " + symbol + " не найдена.",
            false};
  double pnl = 0, best = 0, worst = 0;
  int wins = 0, losses = 0;
  std::optional<UtcTime> last;
  std::map<std::string, int> reason_count;
  std::vector<std::string> reason_order;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const double p = kept[i]->pnl_usd.value_or(0.0);
    pnl += p;
    if (i == 0 || p > best) best = p;
    if (i == 0 || p < worst) worst = p;
    if (p > 0) ++wins;
    if (p < 0) ++losses;
    if (kept[i]->timestamp_utc && (!last || *kept[i]->timestamp_utc > *last)) last = kept[i]->timestamp_utc;
    const std::string reason = text::trim(kept[i]->exit_reason);
    if (!reason.empty() && reason_count[reason]++ == 0) reason_order.push_back(reason);
  }
  std::stable_sort(reason_order.begin(), reason_order.end(),
                   [&](const std::string& a, const std::string& b) { return reason_count[a] > reason_count[b]; });
  std::vector<std::string> reasons;
  for (std::size_t i = 0; i < reason_order.size() && i < 3; ++i)
    reasons.push_back(reason_order[i] + "=" + std::to_string(reason_count[reason_order[i]]));
  const double n = static_cast<double>(kept.size());
  std::vector<std::string> lines = {
      en ? "Live statistics for " + symbol + " over the last " + d + " days:"
         : "Live-статистика по " + symbol + " за " + d + " дн.:",
      std::string(en ? "• Trades: " : "• Сделок: ") + std::to_string(kept.size()),
      "• PnL: " + signed_fixed(pnl, 2) + " USD",
      "• Winrate: " + fixed(wins / n * 100.0, 1) + "% (" + std::to_string(wins) + " W / " + std::to_string(losses) + " L)",
      std::string(en ? "• Average PnL per trade: " : "• Средний PnL на сделку: ") + signed_fixed(pnl / n, 2) + " USD",
      std::string(en ? "• Best / worst trade: " : "• Лучший / худший трейд: ") + signed_fixed(best, 2) + " / " +
          signed_fixed(worst, 2) + " USD",
      "• Exit reasons: " + (reasons.empty() ? std::string("n/a") : _ai_join(reasons, ", ")),
  };
  if (last) lines.push_back(std::string(en ? "• Last trade: " : "• Последняя сделка: ") + utc_text(*last));
  return {_ai_join(lines, "\n"), true};
}

AIBlock _build_ai_symbol_bt_summary(const telegram::DataMap& bot_data, const std::string& symbol_in, int days,
                                    const AICoinContextSources& src) {
  const bool en = _ui_lang() == "en";
  const std::string normalized = _normalize_ai_symbol_input(symbol_in);
  const std::string& symbol = normalized.empty() ? symbol_in : normalized;
  const std::string d = std::to_string(days);
  const UtcTime cutoff = clock_now(src) - std::chrono::hours(24) * days;
  const Json memory = _ai_memory_backtest_history(bot_data);
  const Json disk = _load_backtest_history_from_disk(src.backtest_history_path);
  std::vector<const Json*> runs;
  history_runs_of(memory, runs);
  history_runs_of(disk, runs);
  struct Record {
    std::string start;
    double pnl, pf, win, trades;
  };
  std::vector<Record> records;
  std::set<std::string> seen_ids;
  for (const Json* run : runs) {
    if (!run->is_object()) continue;
    const std::string id = run_id_text(*run);
    if (!id.empty() && !seen_ids.insert(id).second) continue;
    const std::string start = run_start_text(*run);
    if (auto t = parse_utc_time(start); t && *t < cutoff) continue;
    const Json* results = cc_member(*run, "results");
    if (!results || !results->is_array()) continue;
    for (const Json& row : *results) {
      if (!row.is_object() || _normalize_ai_symbol_input(row.value("symbol", Json(nullptr))) != symbol) continue;
      records.push_back({start, number_or_zero(row, {"total_pnl_usd"}), number_or_zero(row, {"profit_factor"}),
                         number_or_zero(row, {"win_rate_pct"}), number_or_zero(row, {"trades_total", "total_trades"})});
      break;
    }
  }
  if (records.empty())
    return {en ? "No backtest history for " + symbol + " was found for the last " + d + " days."
               : "Бэктест-история по " + symbol + " за последние " + d + " дн. не найдена.",
            false};
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.start < b.start; });
  double pnl = 0, pf = 0, win = 0, trades = 0, best = records[0].pnl, worst = records[0].pnl;
  for (const auto& r : records) {
    pnl += r.pnl;
    pf += r.pf;
    win += r.win;
    trades += r.trades;
    best = std::max(best, r.pnl);
    worst = std::min(worst, r.pnl);
  }
  const double n = static_cast<double>(records.size());
  const Record& latest = records.back();
  std::vector<std::string> lines = {
      en ? "Backtests for " + symbol + " over the last " + d + " days:" : "Бэктесты по " + symbol + " за " + d + " дн.:",
      std::string(en ? "• Runs: " : "• Прогонов: ") + std::to_string(records.size()),
      std::string(en ? "• Total PnL: " : "• Суммарный PnL: ") + signed_fixed(pnl, 2) + " USD",
      std::string(en ? "• Average PF: " : "• Средний PF: ") + fixed(pf / n, 2),
      std::string(en ? "• Average win rate: " : "• Средний winrate: ") + fixed(win / n, 1) + "%",
      std::string(en ? "• Total backtest trades: " : "• Всего сделок по БТ: ") +
          std::to_string(static_cast<long long>(std::llround(trades))),
      std::string(en ? "• Best / worst run: " : "• Лучший / худший прогон: ") + signed_fixed(best, 2) + " / " +
          signed_fixed(worst, 2) + " USD",
      std::string(en ? "• Latest run: " : "• Последний прогон: ") + (latest.start.empty() ? "n/a" : latest.start) +
          "; PnL=" + signed_fixed(latest.pnl, 2) + " USD; PF=" + fixed(latest.pf, 2) + "; Win=" + fixed(latest.win, 1) +
          "%",
  };
  return {_ai_join(lines, "\n"), true};
}

std::pair<std::string, std::vector<std::string>> _build_ai_bt_compact_summary(const Json& runs, int days,
                                                                              int max_symbols) {
  const bool en = _ui_lang() == "en";
  struct Agg {
    int runs = 0;
    double pnl = 0, trades = 0, pf_sum = 0, win_sum = 0;
    int pf_n = 0, win_n = 0;
    std::size_t order = 0;
  };
  std::map<std::string, Agg> per;
  std::vector<std::string> order;
  std::vector<std::string> run_lines;
  int index = 0;
  if (runs.is_array()) {
    for (const Json& run : runs) {
      if (!run.is_object()) continue;
      ++index;
      auto date = [&](const char* k) {
        const Json* v = cc_member(run, k);
        return blank(v) ? std::string("n/a") : json_scalar_text(*v);
      };
      const Json* summary = cc_member(run, "summary");
      const double run_pnl = summary ? number_or_zero(*summary, {"total_pnl_usd"}) : 0.0;
      const long long run_trades = summary ? static_cast<long long>(number_or_zero(*summary, {"total_trades"})) : 0;
      const Json* best = nullptr;
      const Json* worst = nullptr;
      double best_pnl = 0, worst_pnl = 0;
      if (const Json* results = cc_member(run, "results"); results && results->is_array()) {
        for (const Json& row : *results) {
          if (!row.is_object()) continue;
          const std::string sym = _normalize_ai_symbol_input(row.value("symbol", Json(nullptr)));
          if (sym.empty()) continue;
          const double p = number_or_zero(row, {"total_pnl_usd"});
          if (!best || p > best_pnl) best = &row, best_pnl = p;
          if (!worst || p < worst_pnl) worst = &row, worst_pnl = p;
          auto [it, fresh] = per.try_emplace(sym);
          if (fresh) {
            it->second.order = order.size();
            order.push_back(sym);
          }
          Agg& a = it->second;
          a.runs += 1;
          a.pnl += p;
          a.trades += number_or_zero(row, {"trades_total", "total_trades"});
          if (double pf = number_or_zero(row, {"profit_factor"}); pf > 0) a.pf_sum += pf, ++a.pf_n;
          if (double w = number_or_zero(row, {"win_rate_pct"}); w > 0) a.win_sum += w, ++a.win_n;
        }
      }
      auto extreme = [&](const Json* row, double p) {
        return row ? _normalize_ai_symbol_input(row->value("symbol", Json(nullptr))) + " " + signed_fixed(p, 2) + " USD"
                   : std::string("n/a");
      };
      run_lines.push_back(std::to_string(index) + ". " + date("start_date") + " -> " + date("end_date") +
                          ": pnl=" + signed_fixed(run_pnl, 2) + " USD, trades=" + std::to_string(run_trades) +
                          ", best=" + extreme(best, best_pnl) + ", worst=" + extreme(worst, worst_pnl));
    }
  }
  std::vector<std::string> ranked = order;
  std::stable_sort(ranked.begin(), ranked.end(), [&](const std::string& a, const std::string& b) {
    const Agg& x = per[a];
    const Agg& y = per[b];
    if (x.runs != y.runs) return x.runs > y.runs;
    if (x.pnl != y.pnl) return x.pnl > y.pnl;
    return x.trades > y.trades;
  });
  std::vector<std::string> sym_lines;
  const std::size_t limit = static_cast<std::size_t>(std::max(1, max_symbols));
  for (std::size_t i = 0; i < ranked.size() && i < limit; ++i) {
    const Agg& a = per[ranked[i]];
    sym_lines.push_back(ranked[i] + ": runs=" + std::to_string(a.runs) + ", pnl=" + signed_fixed(a.pnl, 2) +
                        " USD, trades=" + std::to_string(static_cast<long long>(std::llround(a.trades))) +
                        ", avg_pf=" + fixed(a.pf_sum / std::max(1, a.pf_n), 2) +
                        ", avg_win=" + fixed(a.win_sum / std::max(1, a.win_n), 1) + "%");
  }
  const std::string d = std::to_string(days);
  std::vector<std::string> lines = {
      en ? "Backtest analysis window: last " + d + " days." : "Окно анализа БТ: последние " + d + " дн.",
      en ? "Recent runs:" : "Последние прогоны:",
  };
  if (run_lines.empty()) lines.push_back(en ? "no run data" : "нет данных по прогонам");
  else lines.insert(lines.end(), run_lines.begin(), run_lines.end());
  lines.push_back("");
  lines.push_back(en ? "Aggregated by symbol:" : "Агрегированно по символам:");
  if (sym_lines.empty()) lines.push_back(en ? "no symbol data" : "нет данных по символам");
  else lines.insert(lines.end(), sym_lines.begin(), sym_lines.end());
  return {_ai_join(lines, "\n"), ranked};
}

// ---- per-coin snapshot -------------------------------------------------------------------------

std::string _build_ai_symbol_snapshot(const RuntimeStore& store, const telegram::DataMap& bot_data,
                                      const std::string& symbol, const AICoinContextSources& src) {
  const bool en = _ui_lang() == "en";
  const std::string tf = _ai_entry_tf(store);
  std::optional<Json> passport = _passport_payload_for_symbol(symbol, tf);
  std::string passport_text = "нет";
  if (passport) {
    try {
      passport_text = _truncate_ai_context_text(passport->dump(), 1200);
    } catch (...) {
      passport_text = "есть, но не удалось сериализовать";
    }
  }
  const std::string runtime = _truncate_ai_context_text(_build_ai_runtime_context_summary(store), 1800);
  const AIBlock live = _build_ai_symbol_live_summary(symbol, 90, src);
  const AIBlock bt = _build_ai_symbol_bt_summary(bot_data, symbol, 90, src);
  const AIBlock market = _build_ai_symbol_market_context_summary(store, symbol);
  const AIBlock book = _build_ai_symbol_orderbook_context_summary(store, symbol);
  const AIBlock onchain = _build_ai_symbol_onchain_context_summary(store, symbol);
  auto avail = [&](const char* ru, const char* enl, bool v) {
    return std::string("• ") + (en ? enl : ru) + ": " + (v ? (en ? "yes" : "да") : (en ? "no" : "нет"));
  };
  std::vector<std::string> lines = {
      std::string(en ? "Symbol: " : "Символ: ") + symbol,
      "Entry-TF: " + tf,
      "",
      "Source availability:",
      avail("Паспорт монеты", "Coin passport", passport.has_value()),
      avail("Локальная live-статистика", "Local live statistics", live.second),
      avail("Локальная история БТ", "Local BT history", bt.second),
      avail("Локальный market snapshot", "Local market snapshot", market.second),
      avail("Локальный orderbook-cache", "Local orderbook cache", book.second),
      avail("Локальный on-chain cache", "Local on-chain cache", onchain.second),
      en ? "• External AI context for the symbol: request from providers"
         : "• Внешний AI-контекст по символу: запросить у провайдеров",
      "",
      en ? "Bot runtime snapshot:" : "Runtime-срез бота:",
      runtime,
      "",
      en ? "Coin passport:" : "Паспорт монеты:",
      passport_text,
      "",
      live.first,
      "",
      bt.first,
      "",
      en ? "Market snapshot:" : "Рыночный срез:",
      market.first,
      "",
      en ? "Orderbook / liquidity:" : "Стакан / ликвидность:",
      book.first,
      "",
      "On-chain / derivatives:",
      onchain.first,
  };
  return _ai_join(lines, "\n");
}

}  // namespace qb
