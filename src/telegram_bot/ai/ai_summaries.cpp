/*
 * Builds the plain-text context sent along with an AI question: market data, runtime state, a
 * configuration extract, recent statistics and a list of verified facts. The text comes from the
 * runtime store, the configuration and the statistics report, and missing values are skipped or
 * shown as a placeholder, so a summary can be built before the data has arrived.
 * _build_ai_dialog_meta_common puts three of the summaries together with the request limits, and
 * callers add their own keys to it. The last two functions keep a busy label in the user's data: a
 * dialog claims it before its work and releases it with the same label.
 */
#include "telegram_bot/ai/ai_summaries.hpp"

#include "accounting/position_tracker.hpp"
#include "accounting/statistics.hpp"
#include "bot/trading_control.hpp"
#include "config/config.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/text.hpp"
#include "runtime/runtime_context.hpp"
#include "telegram_bot/ai/ai_answer.hpp"
#include "telegram_bot/ai/ai_context.hpp"
#include "telegram_bot/ai/ai_context_refresh.hpp"
#include "telegram_bot/ai/ai_lookup.hpp"
#include "telegram_bot/handlers_registry.hpp"
#include "telegram_bot/symbol_cards.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qb {
namespace ai_summaries_detail {

namespace keys = ai_context_keys;

// A configuration value in its plain form: booleans True/False, text as it is.
std::string plain_value(const Json& v) {
  if (v.is_boolean()) return text::py_bool(v.get<bool>());
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  // Floats get the Python text form instead of the JSON one; null, arrays and objects fall through
  // to the JSON dump.
  if (v.is_number_float()) return text::py_float(v.get<double>());
  return v.dump();
}

// Items follow the order of `names`, not that of the configuration. Absent and null keys are
// skipped, but false, 0 and empty text are kept: {"risk_percent": 2, "risk_mode": null} adds just
// "risk_percent=2". A null section adds nothing, so callers can pass a failed lookup straight in.
void add_items(std::vector<std::string>& items, const Json* section, std::initializer_list<const char*> names) {
  if (!section || !section->is_object()) return;
  for (const char* n : names) {
    auto it = section->find(n);
    if (it == section->end() || it->is_null()) continue;
    items.push_back(std::string(n) + "=" + plain_value(*it));
  }
}

// A stored JSON null counts as absent. The pointer refers to the store's own value, so it must not
// be kept past a change of that entry.
const Json* summary_store_json(const RuntimeStore& store, const char* key) {
  const Json* v = store.get<Json>(key);
  return v && !v->is_null() ? v : nullptr;
}

// The first snapshot that is present and not empty wins, in this order; a raw snapshot of {} falls
// through to the next key.
const Json* summary_snapshot(const RuntimeStore& store) {
  for (const char* k : {keys::UNIVERSE_SNAPSHOT_RAW, keys::UNIVERSE_SNAPSHOT, keys::MARKET_SNAPSHOT}) {
    const Json* v = summary_store_json(store, k);
    if (v && !v->empty()) return v;
  }
  return nullptr;
}

std::string upper_symbol_field(const Json& node) {
  if (!node.is_object()) return {};
  for (const char* k : {"symbol", "s"}) {
    auto it = node.find(k);
    // The first key present decides, even when it is unusable: {"symbol": 5, "s": "btcusdt"} gives
    // an empty string, not BTCUSDT.
    if (it != node.end()) return it->is_string() ? text::to_upper(it->get<std::string>()) : std::string();
  }
  return {};
}

// Accepts three shapes: an object keyed by symbol, a single ticker object and an array of tickers.
// For {"BTCUSDT": {...}} it returns the inner object, for a lone ticker the snapshot itself. The
// result points into the snapshot and lives only as long as it does.
const Json* btc_node(const Json* snapshot) {
  if (!snapshot) return nullptr;
  if (snapshot->is_object()) {
    if (auto it = snapshot->find("BTCUSDT"); it != snapshot->end() && it->is_object()) return &*it;
    return upper_symbol_field(*snapshot) == "BTCUSDT" ? snapshot : nullptr;
  }
  if (snapshot->is_array())
    for (const Json& item : *snapshot)
      if (item.is_object() && upper_symbol_field(item) == "BTCUSDT") return &item;
  return nullptr;
}

std::vector<std::string> active_symbols_sorted(const RuntimeStore& store, std::size_t limit) {
  std::vector<std::string> out;
  // Symbols are upper-cased before sorting, so "btcusdt" and "BTCUSDT" become equal neighbours,
  // and unique removes only neighbours. The cut comes last, so the limit counts distinct symbols
  // and keeps the alphabetically first ones.
  if (const auto* a = store.get<ActiveSymbols>(store_keys::ACTIVE_TRADING_SYMBOLS))
    for (const auto& s : *a) out.push_back(text::to_upper(s));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.size() > limit) out.resize(limit);
  return out;
}

// Blank entries are left out but duplicates are not merged: "BTCUSDT", "BTCUSDT" and " " count as
// 2.
std::size_t selected_count() {
  std::size_t n = 0;
  for (const auto& s : SELECTED_SYMBOLS())
    if (!text::trim(s).empty()) ++n;
  return n;
}

bool cards_on(const RuntimeStore& store) {
  // Without a stored flag the cards count as on.
  if (const bool* b = store.get<bool>(store_keys::RUNTIME_APPLY_SYMBOL_CARDS)) return *b;
  return true;
}

std::string guard_mode_label() {
  // A missing setting is passed through the same normaliser as a configured one, with "advisory"
  // as its input.
  const Json* mode = cfg_find(CONFIG(), "ai_assistant.trade_guard.mode");
  return _ai_trade_guard_mode_label(Json(_normalize_ai_trade_guard_mode(mode ? *mode : Json("advisory"))));
}

// No tracker, a null tracker and a tracker that raises all read as 0, so the summary is still
// built.
std::size_t open_positions(const RuntimeStore& store) {
  try {
    if (const auto* pt = store.get<std::shared_ptr<PositionTracker>>(store_keys::POSITION_TRACKER); pt && *pt)
      return (*pt)->get_open_positions_count();
  } catch (...) {
  }
  return 0;
}

}  // namespace ai_summaries_detail

using namespace ai_summaries_detail;

std::string _build_ai_market_context_summary(const RuntimeStore* store_in) {
  // A null store is treated as an empty one; the static object keeps the reference valid for the
  // whole call.
  static const RuntimeStore kEmpty;
  const RuntimeStore& store = store_in ? *store_in : kEmpty;
  const std::string lang = _ui_lang();
  const Json* snapshot = summary_snapshot(store);
  std::vector<std::string> lines;
  if (const Json* btc = btc_node(snapshot)) {
    std::vector<std::string> parts = {"BTCUSDT"};
    // Snapshots may name the same figure differently, so several keys are offered for each; a
    // figure that is not found simply leaves its part out of the line.
    if (auto v = _ai_first_number(*btc, {"lastPrice", "last", "price", "close"})) parts.push_back("last=" + text::thousands(*v, 2));
    if (auto v = _ai_first_number(*btc, {"priceChangePercent", "changePercent", "ch24_pct"}))
      parts.push_back(fmt::format("ch24={:+.2f}%", *v));
    auto high = _ai_first_number(*btc, {"highPrice", "high"});
    auto low = _ai_first_number(*btc, {"lowPrice", "low"});
    // The range needs both ends; with only a high or only a low it is left out.
    if (high && low) parts.push_back("range24=" + text::thousands(*low, 2) + "-" + text::thousands(*high, 2));
    if (auto v = _ai_first_number(*btc, {"quoteVolume", "volumeQuote", "vol_quote_24h"}))
      parts.push_back("quoteVol24=" + text::thousands(*v, 0));
    lines.push_back(_ai_join(parts, "; "));
  } else {
    lines.push_back(_ui_text("Рыночный кэш по BTCUSDT сейчас недоступен в памяти бота.",
                             "The BTCUSDT market snapshot is currently unavailable in the bot runtime cache.", lang));
  }
  // Counts the symbols of the whole snapshot, so it can be above zero even when the BTCUSDT line
  // above says that no data is available.
  const std::size_t count = snapshot ? _iter_ai_market_snapshot_symbols(*snapshot).size() : 0;
  const auto books = _collect_ai_context_symbols(store, &_looks_like_ai_orderbook_context, 6);
  const auto onchain = _collect_ai_context_symbols(store, &_looks_like_ai_onchain_context, 6);
  lines.push_back("");
  lines.push_back(_ui_text("Доступность доп. контекста в памяти бота:",
                           "Additional context currently available in the bot runtime cache:", lang));
  lines.push_back("• market snapshot symbols: " + (count ? std::to_string(count) : std::string("нет")));
  lines.push_back("• orderbook-cache: " + (books.empty() ? _ui_text("нет локального стакана в runtime-кэше",
                                                                     "no local orderbook snapshot in the runtime cache", lang)
                                                         : _ai_join(books, ", ")));
  lines.push_back("• on-chain / derivatives cache: " +
                  (onchain.empty() ? _ui_text("нет локального on-chain/derivatives кэша",
                                              "no local on-chain / derivatives cache", lang)
                                   : _ai_join(onchain, ", ")));
  // The note appears only when all three sources are empty; a single symbol with an order book is
  // enough to suppress it.
  if (count == 0 && books.empty() && onchain.empty()) {
    lines.push_back("");
    lines.push_back(_ui_text(
        "Примечание: локальный market/orderbook/on-chain контекст сейчас не собран в runtime-кэше, поэтому AI "
        "опирается только на доступные BT/live/общерыночные данные.",
        "Note: local market / orderbook / on-chain context is not currently populated in the runtime cache, so AI can "
        "rely only on the available BT, live, and broader market data.",
        lang));
  }
  return _ai_join(lines, "\n");
}

std::string _build_ai_config_snapshot_summary(const Json& sections) {
  std::vector<std::string> lines;
  if (sections.is_object()) {
    // A section without items adds no line, so no label stands alone. `items` is shared by the
    // sections and has to be cleared before each one.
    auto line = [&](const std::string& label, const std::vector<std::string>& items) {
      if (!items.empty()) lines.push_back(label + _ai_join(items, ", "));
    };
    std::vector<std::string> items;
    add_items(items, cfg_child(sections, "risk_management"),
              {"risk_mode", "risk_amount", "risk_percent", "risk_per_trade_pct", "trade_cooldown_minutes",
               "max_open_positions", "max_total_risk_exposure_percent"});
    line("• Риск: ", items);

    items.clear();
    // Every filter that is not null is listed, by truthiness instead of its raw value: {"a": 1,
    // "b": 0} gives "a=вкл, b=выкл".
    if (const Json* f = cfg_child_obj(sections, "filters_enabled"))
      for (auto it = f->begin(); it != f->end(); ++it)
        if (!it->is_null()) items.push_back(it.key() + "=" + (py_truthy(*it) ? "вкл" : "выкл"));
    line("• Фильтры: ", items);

    const Json* ml = cfg_child_obj(sections, "ml_params");
    items.clear();
    // `ml` may be null here; the null section that results is accepted by add_items and gives no
    // line.
    add_items(items, ml ? cfg_child(*ml, "training_controls") : nullptr,
              {"rebuild_levels_every_bars", "min_gap_bars_between_signals", "per_bar_max_signals",
               "per_level_cooldown_bars", "per_symbol_cooldown_bars", "max_signals_per_day"});
    line("• ML controls: ", items);
    const Json* pb = ml ? cfg_find(*ml, "feature_sets.pivot_breakout") : nullptr;
    for (const char* tf : {"1m", "5m", "15m"}) {
      items.clear();
      const Json* branch = pb ? cfg_child_obj(*pb, tf) : nullptr;
      add_items(items, branch, {"prediction_threshold", "labeling_lookahead_bars", "training_data_weeks"});
      // Only the size of the feature list is written, so 24 features give "features=24"; an empty
      // list or another type is left out.
      if (const Json* feats = branch ? cfg_child(*branch, "features") : nullptr; feats && feats->is_array() && !feats->empty())
        items.push_back("features=" + std::to_string(feats->size()));
      line(std::string("• ML pivot_breakout ") + tf + ": ", items);
    }

    items.clear();
    const Json* opt = cfg_child_obj(sections, "optimizer_params");
    add_items(items, opt, {"training_weeks", "backtest_days", "entry_tf", "level_tf"});
    // Handled apart from add_items because an empty path should leave no trace, whereas add_items
    // would write "map_path=".
    if (const Json* mp = opt ? cfg_child(*opt, "map_path") : nullptr; mp && !mp->is_null() && !plain_value(*mp).empty())
      items.push_back("map_path=" + plain_value(*mp));
    line("• Optimizer: ", items);

    items.clear();
    if (const Json* sl = cfg_child_obj(sections, "smart_stop_loss")) {
      if (const Json* en = cfg_child(*sl, "enabled"); en && !en->is_null())
        items.push_back(std::string("enabled=") + (py_truthy(*en) ? "вкл" : "выкл"));
      if (const Json* mode = cfg_child(*sl, "mode"); mode && !mode->is_null() && !plain_value(*mode).empty())
        items.push_back("mode=" + plain_value(*mode));
      if (const Json* m = cfg_child_obj(*sl, "stop_tf_map"); m && !m->empty()) {
        std::vector<std::string> entries;
        // At most six entries are written, with the key upper-cased and the value unchanged:
        // {"1m": "5m"} becomes "1M=5m".
        for (auto it = m->begin(); it != m->end() && entries.size() < 6; ++it)
          entries.push_back(text::to_upper(it.key()) + "=" + plain_value(*it));
        items.push_back("stop_tf_map=" + _ai_join(entries, ", "));
      }
    }
    line("• Smart SL: ", items);
  }
  // Reached when the input is not an object or holds none of the keys above, so the caller still
  // gets a readable line.
  if (lines.empty()) return "• Нет релевантных ключей для краткого среза.";
  return _truncate_ai_context_text(_ai_join(lines, "\n"), 2200);
}

// The running value in the store wins over the configuration; an empty string there counts as not
// set.
std::string _ai_entry_tf(const RuntimeStore& store) {
  const std::string tf = store.get_or<std::string>(store_keys::ENTRY_TF, "");
  return tf.empty() ? _get_entry_tf_from_config() : tf;
}

std::string _build_ai_runtime_context_summary(const RuntimeStore& store) {
  const std::string lang = _ui_lang();
  const bool en = lang == "en";
  auto yes_no = [&](bool v) { return v ? _ui_text("да", "yes", lang) : _ui_text("нет", "no", lang); };
  auto active = active_symbols_sorted(store, 12);
  std::vector<std::string> selected;
  // Unlike the active symbols, this list keeps the configured order and stops at 18 names. The
  // count below still covers the full selection: with 25 selected coins it shows 25 next to 18
  // names.
  for (const auto& s : SELECTED_SYMBOLS()) {
    if (selected.size() == 18) break;
    if (!text::trim(s).empty()) selected.push_back(text::to_upper(text::trim(s)));
  }
  std::vector<std::string> lines = {
      _ui_text("Торговля активна", "Trading active", lang) + ": " + yes_no(store.get_or<bool>(store_keys::IS_TRADING, false)),
      "Entry-TF: " + _ai_entry_tf(store),
      _ui_text("Карты монет", "Coin cards", lang) + ": " + (cards_on(store) ? (en ? "on" : "вкл") : (en ? "off" : "выкл")),
      _ui_text("Режим Trade Guard", "Trade Guard mode", lang) + ": " + guard_mode_label(),
      _ui_text("Выбрано монет", "Selected coins", lang) + ": " + std::to_string(selected_count()),
      _ui_text("Текущие активные символы", "Current active symbols", lang) + ": " +
          (active.empty() ? _ui_text("нет", "none", lang) : _ai_join(active, ", ")),
      _ui_text("Открытых позиций", "Open positions", lang) + ": " + std::to_string(open_positions(store)),
      _ui_text("Список selected_symbols", "selected_symbols list", lang) + ": " +
          (selected.empty() ? _ui_text("пусто", "empty", lang) : _ai_join(selected, ", ")),
  };
  std::string config_block;
  try {
    // The sections are taken from the sanitised snapshot, not from CONFIG() directly, because this
    // text goes into the AI metadata. Only the five listed sections are copied; a new one has to
    // be added here as well as in the summary builder.
    Json sections = Json::object();
    try {
      Json snap = get_sanitized_config_snapshot(&CONFIG(), false);
      for (const char* k : {"risk_management", "filters_enabled", "ml_params", "optimizer_params", "smart_stop_loss"})
        if (snap.is_object() && snap.contains(k)) sections[k] = snap[k];
    } catch (...) {
      // Drops a half-filled copy. The builder then gets an empty object and writes its "no
      // relevant keys" line, while the outer handler removes the whole block if the builder itself
      // raises.
      sections = Json::object();
    }
    config_block = _build_ai_config_snapshot_summary(sections);
  } catch (...) {
    config_block.clear();
  }
  std::string out = _ai_join(lines, "\n");
  if (!config_block.empty()) out += "\n\n" + _ui_text("Срез конфига:", "Config snapshot:", lang) + "\n" + config_block;
  return out;
}

// Covers a fixed window of 30 days, cut with a limit of 1800. A failure is returned as text in
// place of the report, so the caller cannot tell the two apart by type.
std::string _build_ai_statistics_context_summary(const AIStatisticsSource& source) {
  try {
    const Clock& clock = source.clock ? *source.clock : system_clock();
    return _truncate_ai_context_text(generate_statistics_report("custom", 30.0, source.history_path, clock, source.tz),
                                     1800);
  } catch (const std::exception& e) {
    return _ui_text("Не удалось получить статистику: ", "Failed to load statistics: ") + e.what();
  }
}

// The first positive value wins, the guard's own setting before the ML target's. A missing or
// non-numeric value reads as 0 and counts as not set: 0 and 2.0 give 2.0, while -1 and nothing
// give 1.5.
double _resolve_ai_consulting_min_rr() {
  auto read = [](const char* path) {
    const Json* v = cfg_find(CONFIG(), path);
    auto d = v ? json_to_double(*v) : std::nullopt;
    return d.value_or(0.0);
  };
  if (double v = read("ai_assistant.trade_guard.min_rr"); v > 0) return v;
  if (double v = read("ml_target.min_rr"); v > 0) return v;
  return 1.5;
}

std::string _build_ai_trade_guard_summary() {
  return guard_mode_label() + " / min_rr=" + fmt::format("{:.2f}", _resolve_ai_consulting_min_rr());
}

// The rows are fixed, so a missing setting is shown as "n/a" or off instead of being dropped as in
// the configuration extract. Values are read from CONFIG() directly, so a new row should name one
// specific key and not dump a section.
std::string _build_ai_verified_facts_summary(const RuntimeStore& store) {
  const std::string lang = _ui_lang();
  const bool en = lang == "en";
  auto onoff = [&](bool v) { return std::string(v ? (en ? "on" : "вкл") : (en ? "off" : "выкл")); };
  const Json& cfg = CONFIG();
  // A missing section is replaced by the shared empty object, which spares the lookups below a
  // null check. It returns a reference, so the configuration must stay in place while the rows are
  // built.
  auto section = [&](const char* name) -> const Json& {
    const Json* s = cfg_child_obj(cfg, name);
    return s ? *s : empty_object();
  };
  const Json& risk = section("risk_management");
  const Json& filters = section("filters_enabled");
  auto flag = [&](const char* path) {
    const Json* v = cfg_find(cfg, path);
    return v ? cfg_truthy(*v) : false;
  };
  auto or_na = [](const Json* v) { return v && !v->is_null() ? plain_value(*v) : std::string("n/a"); };
  const Json* risk_mode = cfg_child(risk, "risk_mode");
  // Risk mode is handled apart from or_na because its empty text also becomes "n/a"; or_na
  // replaces only a missing or null value.
  std::string mode_text = risk_mode && !risk_mode->is_null() ? plain_value(*risk_mode) : "";
  const Json* ml_filter = cfg_child(filters, "ml_signal_filter");
  auto active = active_symbols_sorted(store, 12);
  std::vector<std::string> rows = {
      "Entry-TF: " + _ai_entry_tf(store),
      "Trade Guard mode: " + guard_mode_label(),
      "Trade Guard min_rr: " + fmt::format("{:.2f}", _resolve_ai_consulting_min_rr()),
      _ui_text("Карты монет", "Coin cards", lang) + ": " + onoff(cards_on(store)),
      _ui_text("Автотюнер", "Autotuner", lang) + ": " + onoff(flag("ai_assistant.autotuner.enabled")),
      "Auto-apply autotuner: " + onoff(flag("ai_assistant.autotuner.auto_apply")),
      "Risk mode: " + (mode_text.empty() ? std::string("n/a") : mode_text),
      "Risk amount: " + or_na(cfg_child(risk, "risk_amount")),
      "Max open positions: " + or_na(cfg_child(risk, "max_open_positions")),
      "ML filter: " + onoff(ml_filter ? cfg_truthy(*ml_filter) : false),
      "Selected symbols: " + std::to_string(selected_count()),
      "Active symbols: " + (active.empty() ? _ui_text("нет", "none", lang) : _ai_join(active, ", ")),
  };
  std::string out;
  // The line break goes before each row but the first, so the text has no trailing newline.
  for (std::size_t i = 0; i < rows.size(); ++i) out += (i ? "\n• " : "• ") + rows[i];
  return out;
}

// The summaries are taken at the moment of the call, so call this after any cache refresh. The
// limits are defaults in a plain object that the caller may extend or overwrite before asking.
Json _build_ai_dialog_meta_common(const RuntimeStore& store) {
  return Json{{"bot_context_summary", _build_ai_runtime_context_summary(store)},
              {"verified_facts_summary", _build_ai_verified_facts_summary(store)},
              {"market_context_summary", _build_ai_market_context_summary(&store)},
              {"max_tokens", 4200},
              {"timeout_sec", 210}};
}

// Claims the user's single AI slot. There is no suspension point between reading the old label and
// writing the new one, so another coroutine on the same executor thread cannot slip in between.
// The label must not be blank, because a blank value reads as free.
boost::asio::awaitable<bool> _ai_try_acquire_busy(telegram::Context& ctx, const telegram::Update& u,
                                                  std::string label) {
  Json& ud = ctx.user_data;
  // User data of another type is replaced by an empty object, which discards its old value; a
  // string key cannot be set on it otherwise.
  if (!ud.is_object()) ud = Json::object();
  auto it = ud.find(AI_BUSY_KEY);
  const std::string held = it == ud.end() ? std::string() : text::trim(json_scalar_text(*it));
  if (held.empty()) {
    ud[AI_BUSY_KEY] = std::move(label);
    co_return true;
  }
  telegram::SendMessageOptions o;
  o.reply_to_message_id = u.message_id();
  // A busy notice that cannot be sent is ignored; the refusal is still returned and the caller
  // stops.
  try {
    co_await ctx.reply_text(u, AI_BUSY_TEXT, o);
  } catch (...) {
  }
  co_return false;
}

void _ai_release_busy(telegram::Context& ctx, const std::string& label) {
  Json& ud = ctx.user_data;
  if (!ud.is_object()) return;
  auto it = ud.find(AI_BUSY_KEY);
  // Only the holder's own label is removed: releasing "stats:42:7" while "stats:42:30" is held
  // changes nothing. A second release is harmless, as the key is already gone.
  if (it != ud.end() && json_scalar_text(*it) == label) ud.erase(AI_BUSY_KEY);
}

}  // namespace qb
