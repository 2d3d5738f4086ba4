/*
 * Runs the /search dialog, in which the operator ticks USDT perpetual futures and saves them as
 * the bot's symbol list. The command fetches the exchange's symbols twice, with and without the
 * configured filters, and keeps both lists in ctx.user_data along with the starting selection.
 * Button presses and typed symbols then change the current selection there, and each handler
 * redraws text and keyboard from that data. Confirming writes the selection through
 * save_selected_symbols and wipes the dialog data. Handlers return the next conversation state,
 * and those states decide which buttons and messages are accepted.
 */
#include "telegram_bot/operator/handlers_search.hpp"

#include "config/config.hpp"
#include "market/client.hpp"
#include "platform/base/async.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "telegram_bot/handler_replies.hpp"
#include "telegram_bot/handlers_registry.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace qb {

namespace asio = boost::asio;
using telegram::Context;
using telegram::HandlerResult;
using telegram::Update;

namespace {

// Limit on symbol buttons in one keyboard; at three per row, 90 symbols take 30 rows. The "info"
// answer in search_toggle_symbol_callback spells the same number out as text, so the two have to
// change together.
constexpr std::size_t SEARCH_MAX_SHOWN = 90;
// Symbols that passed the configured filters; they are the source of the list buttons and of
// "select all".
constexpr const char* K_POOL = "all_available_symbols_for_search";
// Symbols fetched without the user's filters; typed symbols are checked against this list, so one
// hidden by a filter can still be added.
constexpr const char* K_EXCHANGE = "all_exchange_symbols_for_search";
// Selection at the moment the dialog opened, used as the fallback for an empty selection and in
// the merge at confirmation.
constexpr const char* K_INITIAL = "search_initial_selection";
// Symbols typed in during this dialog, including ones that were already selected; confirmation
// uses them to recognise a selection made up of typed symbols alone.
constexpr const char* K_MANUAL = "search_manual_additions";
// True after "clear all", which tells a deliberately emptied selection from one that is merely
// empty.
constexpr const char* K_CLEARED = "search_explicitly_cleared";
constexpr const char* K_CURRENT = "current_selection";

std::shared_ptr<spdlog::logger> search_log() { return get_logger("telegram_bot.search"); }

Json search_to_array(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Anything but an array gives an empty list, and elements that are not strings are skipped.
std::vector<std::string> strings_of(const Json& j) {
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& v : j)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// A list of texts, or one text; upper-cased, blank entries dropped.
std::vector<std::string> word_list(const Json* v) {
  // A null pointer or JSON null gives an empty list. Upper case matters because the words are
  // later compared with upper-cased symbols.
  std::vector<std::string> out;
  if (!v) return out;
  auto add = [&](const Json& x) {
    if (auto s = json_to_string(x)) {
      std::string w = text::to_upper(text::trim(*s));
      if (!w.empty()) out.push_back(std::move(w));
    }
  };
  if (v->is_array()) {
    for (const auto& x : *v) add(x);
  } else if (!v->is_null()) {
    add(*v);
  }
  return out;
}

// The path of `symbol_search.<key>` when that section holds the key, else of the root key.
std::string section_or_root(const Json& cfg, const std::string& key) {
  // Presence decides, not the value: with symbol_search.min_volume set to 0 and a root min_volume
  // of 1000, the path is "symbol_search.min_volume" and the root value is not consulted.
  if (const Json* s = cfg_child_obj(cfg, "symbol_search"); s && s->contains(key)) return "symbol_search." + key;
  return key;
}

// Used for log lines; text shown to the operator is joined separately.
std::string py_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + text::py_repr(v[i]);
  return out + "]";
}

// An envelope object whose member holds the payload.
const Json& unwrap(const Json& j, std::initializer_list<const char*> members) {
  if (!j.is_object()) return j;
  // Names are tried in the order given, and a member counts only when it is an array or object, so
  // a scalar "result" is passed over. One level is peeled off. The returned reference points into
  // j, so the caller must keep j alive while using it.
  for (const char* m : members) {
    auto it = j.find(m);
    if (it != j.end() && (it->is_array() || it->is_object())) return *it;
  }
  return j;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  // The length test comes first because the subtraction is unsigned and would wrap for a symbol
  // shorter than the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const char* type_name(const Json& j) {
  if (j.is_object()) return "dict";
  if (j.is_array()) return "list";
  if (j.is_string()) return "str";
  if (j.is_boolean()) return "bool";
  // Integers are tested before numbers in general, since an integer also satisfies is_number().
  if (j.is_number_integer()) return "int";
  if (j.is_number()) return "float";
  return "NoneType";
}

std::vector<std::string> stored_list(Context& ctx, const char* key) {
  // The key is looked up before indexing because operator[] on a mutable JSON object would insert
  // a missing key.
  if (!ctx.user_data.is_object() || !ctx.user_data.contains(key)) return {};
  return strings_of(ctx.user_data[key]);
}

std::vector<std::string> pool_of(Context& ctx) {
  // A stored array wins even when it is empty; the saved symbols stand in only when the dialog
  // data holds no pool array.
  if (ctx.user_data.is_object() && ctx.user_data.contains(K_POOL) && ctx.user_data[K_POOL].is_array())
    return strings_of(ctx.user_data[K_POOL]);
  return SELECTED_SYMBOLS();
}

telegram::EditMessageOptions with_keyboard(Json kb, std::optional<std::string> parse = std::nullopt) {
  telegram::EditMessageOptions o;
  o.reply_markup = std::move(kb);
  o.parse_mode = std::move(parse);
  return o;
}

}  // namespace

SymbolSearchSettings read_symbol_search_settings(const Json& cfg) {
  SymbolSearchSettings s;
  s.min_volume = cfg_get<double>(cfg, section_or_root(cfg, "min_volume"), 0.0);
  // Zero means the filter is off, so NaN, infinity and negative values all end up as no limit.
  if (!std::isfinite(s.min_volume) || s.min_volume < 0) s.min_volume = 0.0;
  // Read as a double so that the range can be checked before the cast, since converting an
  // out-of-range double to an integer is undefined. A value of 500.9 becomes 500, while -5 or 1e15
  // becomes 0, which is no limit.
  const double trades = cfg_get<double>(cfg, section_or_root(cfg, "min_trades_24h"), 0.0);
  s.min_trades_24h = std::isfinite(trades) && trades > 0 && trades < 1e15 ? static_cast<long long>(trades) : 0;
  // Unlike the two limits above, the age has no root-level fallback. The fraction is dropped here
  // too, so 0.5 becomes 0 and turns the check off.
  const double age = cfg_get<double>(cfg, "symbol_search.min_age_days", 0.0);
  s.min_age_days = std::isfinite(age) && age > 0 && age < 1e9 ? static_cast<long long>(age) : 0;
  // Two spellings of the key are accepted, and either one being true is enough.
  s.ignore_new = cfg_get<bool>(cfg, "symbol_search.ignore_new_listings", false) ||
                 cfg_get<bool>(cfg, "symbol_search.exclude_new_listings", false);
  s.exclude_keywords = word_list(cfg_find(cfg, "symbol_search.exclude_keywords"));
  s.exclude_suffixes = word_list(cfg_find(cfg, "symbol_search.exclude_suffixes"));
  if (const Json* b = cfg_find(cfg, "blacklist"); b && b->is_array())
    for (const auto& x : *b)
      if (auto v = json_to_string(x)) s.blacklist.push_back(*v);
  return s;
}

std::string search_filter_summary(const SymbolSearchSettings& s) {
  // Collects one piece for each limit that is set and joins them with semicolons. With an age of
  // 30 and the keywords UP and DOWN, the English result is " (filters: age ≥ 30 days; exclude: UP,
  // DOWN)". The leading space is there because search_cmd appends the result directly to its
  // heading.
  std::vector<std::string> parts;
  if (s.min_volume > 0) parts.push_back(_ui_text("объём ≥ ", "volume ≥ ") + text::thousands(s.min_volume, 0, " ") + " USDT");
  if (s.min_trades_24h > 0) parts.push_back("trades/24h ≥ " + text::thousands(static_cast<int64_t>(s.min_trades_24h), " "));
  if (s.min_age_days > 0)
    parts.push_back(_ui_text("возраст ≥ ", "age ≥ ") + std::to_string(s.min_age_days) + _ui_text(" дн.", " days"));
  auto joined = [](const std::vector<std::string>& v) {
    std::string o;
    for (std::size_t i = 0; i < v.size(); ++i) o += (i ? ", " : "") + v[i];
    return o;
  };
  if (!s.exclude_keywords.empty()) parts.push_back(_ui_text("без: ", "exclude: ") + joined(s.exclude_keywords));
  if (!s.exclude_suffixes.empty())
    parts.push_back(_ui_text("без суффиксов: ", "exclude suffixes: ") + joined(s.exclude_suffixes));
  if (parts.empty())
    return _ui_text(" (фильтры: без ограничений по объёму/сделкам)", " (filters: no volume/trades limits)");
  std::string o = _ui_text(" (фильтры: ", " (filters: ");
  for (std::size_t i = 0; i < parts.size(); ++i) o += (i ? "; " : "") + parts[i];
  return o + ")";
}

asio::awaitable<std::vector<std::string>> get_all_usdt_futures_symbols_from_exchange(Context& ctx, bool apply_filters) {
  // The temporary is bound to a reference parameter of a coroutine. It stays valid across
  // suspensions because the co_await sits in the same full expression; storing the awaitable and
  // awaiting it later would leave the reference dangling.
  co_return co_await get_all_usdt_futures_symbols_from_exchange(ctx, apply_filters, SymbolUniverseReplies{});
}

// Works in two passes: exchange info gives the tradable symbols and takes the name and age
// filters, then the tickers narrow them by volume and trade count. Replies passed in replace the
// matching requests. The result is sorted without duplicates, and errors are logged and give an
// empty list, so callers have to treat empty as "nothing found or failed". Cancellation is the
// exception that still gets through.
asio::awaitable<std::vector<std::string>> get_all_usdt_futures_symbols_from_exchange(
    Context& ctx, bool apply_filters, const SymbolUniverseReplies& replies) {
  try {
    try {
      load_config();
    } catch (const std::exception&) {
      // The values in memory are used.
    }
    const SymbolSearchSettings st = read_symbol_search_settings(CONFIG());
    // Shortens the log line to ten entries at most; the filter below uses the full blacklist.
    std::vector<std::string> bl(st.blacklist.begin(), st.blacklist.begin() + std::min<std::size_t>(10, st.blacklist.size()));
    QB_LOG_INFO(search_log(),
                "Параметры фильтрации символов: min_volume={}, min_trades_24h={}, min_age_days={}, ignore_new={}, "
                "exclude_keywords={}, exclude_suffixes={}, blacklist={}",
                text::fmt_fixed(st.min_volume, 0), st.min_trades_24h, st.min_age_days, text::py_bool(st.ignore_new),
                py_list(st.exclude_keywords), py_list(st.exclude_suffixes), py_list(bl));

    std::shared_ptr<FuturesClient> client;
    // Tickers cost a second request, so they are fetched only when a volume or trade limit is in
    // force.
    const bool needs_tickers = apply_filters && (st.min_volume > 0 || st.min_trades_24h > 0);
    // The client is opened only if a needed reply was not passed in. The later co_await calls
    // through client rely on this condition covering both requests.
    if (!replies.exchange_info || (needs_tickers && !replies.tickers_24h)) {
      client = co_await get_binance_client(CONFIG());
      if (!client) co_return std::vector<std::string>{};
    }
    Json info_raw;
    if (replies.exchange_info) info_raw = *replies.exchange_info;
    else info_raw = co_await client->futures_exchange_info();
    // Accepts the symbol rows bare, under "symbols", or with either form inside an envelope
    // member.
    const Json& info = unwrap(info_raw, {"data", "result", "rows", "items"});
    const Json* rows = nullptr;
    if (info.is_object()) {
      auto it = info.find("symbols");
      // A static null gives rows something to point to when "symbols" is absent, so that case is
      // reported by the same array check as a wrongly typed member.
      static const Json none;
      rows = it != info.end() ? &*it : &none;
    } else if (info.is_array()) {
      rows = &info;
    } else {
      QB_LOG_ERROR(search_log(), "[SYMBOLS] futures_exchange_info invalid type: {}", type_name(info));
      co_return std::vector<std::string>{};
    }
    if (!rows->is_array()) {
      QB_LOG_ERROR(search_log(), "[SYMBOLS] futures_exchange_info.symbols invalid type: {}", type_name(*rows));
      co_return std::vector<std::string>{};
    }

    // The clock is read once, so every row's age is measured from the same moment.
    const int64_t now_ms = ctx.application.clock().now_ms();
    const std::set<std::string> blacklist(st.blacklist.begin(), st.blacklist.end());
    std::vector<std::string> basic;
    for (const auto& row : *rows) {
      // The try block sits inside the loop so that one malformed row is logged and skipped without
      // losing the others.
      try {
        if (!row.is_object()) continue;
        // Missing fields read as empty strings and therefore fail the comparison, so an incomplete
        // row is left out.
        if (cfg_get<std::string>(row, "contractType", "") != "PERPETUAL" ||
            cfg_get<std::string>(row, "quoteAsset", "") != "USDT" || cfg_get<std::string>(row, "status", "") != "TRADING")
          continue;
        std::string sym = text::to_upper(cfg_get<std::string>(row, "symbol", ""));
        // These exclusions hold for the unfiltered list too, because they stand before the
        // apply_filters test.
        if (sym.empty() || ends_with(sym, "_PREMIUM") || ends_with(sym, "_OI") || ends_with(sym, "BUSD")) continue;
        if (apply_filters) {
          if (blacklist.count(sym)) continue;
          // A suffix is compared with the end of the whole symbol, quote asset included: "UPUSDT"
          // drops BTCUPUSDT.
          if (std::any_of(st.exclude_suffixes.begin(), st.exclude_suffixes.end(),
                          [&](const std::string& x) { return ends_with(sym, x); }))
            continue;
          // A keyword matches anywhere in the symbol, so "UP" drops BTCUPUSDT and SUPERUSDT as
          // well.
          if (std::any_of(st.exclude_keywords.begin(), st.exclude_keywords.end(),
                          [&](const std::string& x) { return sym.find(x) != std::string::npos; }))
            continue;
          if (st.min_age_days > 0) {
            // Both spellings of the listing date are tried. A symbol whose date is missing or
            // unreadable is kept, because its age can't be judged.
            const Json* od = row.contains("onboardDate") ? &row["onboardDate"] : cfg_find(row, "onboarddate");
            if (od) {
              const auto listed = json_to_double(*od);
              if (listed && std::isfinite(*listed)) {
                // The date is in milliseconds and the age is cut to whole days. With a minimum of
                // 30, a symbol listed 29.9 days ago counts as 29 and is dropped, while exactly 30
                // days passes. A date in the future gives a negative age and is dropped too.
                const double days = std::floor((static_cast<double>(now_ms) - *listed) / 86'400'000.0);
                if (days < static_cast<double>(st.min_age_days)) continue;
              }
            }
          }
        }
        basic.push_back(std::move(sym));
      } catch (const std::exception& e) {
        QB_LOG_WARNING(search_log(), "Ошибка при обработке записи символа в exchange_info: {}", e.what());
      }
    }
    basic = text::sorted_unique(std::move(basic));

    // Starts from the list before ticker filtering, which is already the answer when no tickers
    // are needed.
    std::vector<std::string> result = basic;
    if (needs_tickers) {
      try {
        Json tick_raw;
        if (replies.tickers_24h) tick_raw = *replies.tickers_24h;
        else tick_raw = co_await client->futures_ticker();
        const Json& tickers = unwrap(tick_raw, {"tickers", "data", "result", "rows", "items"});
        if (!tickers.is_array()) throw std::runtime_error(std::string("tickers invalid type: ") + type_name(tickers));
        std::map<std::string, std::pair<double, double>> by_symbol;
        for (const auto& t : tickers) {
          if (!t.is_object()) continue;
          auto sym = json_to_string(t.value("symbol", Json()));
          if (!sym) continue;
          // The first spelling found is used for volume and for trade count; when neither is
          // there, the value is 0.
          const Json qv = t.contains("quoteVolume") ? t["quoteVolume"] : t.value("quoteVol", Json(0));
          const Json cnt = t.contains("count") ? t["count"] : t.value("trades", Json(0));
          // Values that can't be read as numbers count as 0 and so fail a limit that is set. If a
          // symbol appears twice, the later row replaces the earlier one.
          by_symbol[text::to_upper(*sym)] = {json_to_double(qv).value_or(0.0), json_to_double(cnt).value_or(0.0)};
        }
        result.clear();
        for (const auto& s : basic) {
          auto it = by_symbol.find(s);
          // With a ticker filter active, a symbol that has no ticker row can't prove its volume or
          // trades and is dropped.
          if (it == by_symbol.end()) continue;
          // Written as a negated >= so that NaN, for which every comparison is false, is rejected
          // as well.
          if (st.min_volume > 0 && !(it->second.first >= st.min_volume)) continue;
          if (st.min_trades_24h > 0 && !(it->second.second >= static_cast<double>(st.min_trades_24h))) continue;
          result.push_back(s);
        }
      } catch (const boost::system::system_error& e) {
        // Cancellation is not a ticker failure; without this line a cancelled request would go on
        // and return a list.
        if (e.code() == asio::error::operation_aborted) throw;
        QB_LOG_ERROR(search_log(), "Не удалось получить тикеры для фильтрации по объёму/сделкам: {}", e.what());
        // The loop may have cleared or partly filled the result, so it is set back in full. The
        // volume and trade limits are then not applied, while the name and age filters still are.
        result = basic;
      } catch (const std::exception& e) {
        QB_LOG_ERROR(search_log(), "Не удалось получить тикеры для фильтрации по объёму/сделкам: {}", e.what());
        result = basic;
      }
    }
    if (apply_filters)
      QB_LOG_INFO(search_log(), "Найдено {} торгуемых символов после всех фильтров.", result.size());
    else
      QB_LOG_INFO(search_log(), "Найдено {} торгуемых символов на бирже без пользовательских фильтров.", result.size());
    co_return text::sorted_unique(std::move(result));
  } catch (const boost::system::system_error& e) {
    // Passes on the cancellation rethrown by the ticker block, and one raised while opening the
    // client or fetching exchange info.
    if (e.code() == asio::error::operation_aborted) throw;
    QB_LOG_ERROR(search_log(), "Ошибка при получении списка символов: {}", e.what());
  } catch (const std::exception& e) {
    QB_LOG_ERROR(search_log(), "Ошибка при получении списка символов: {}", e.what());
  }
  co_return std::vector<std::string>{};
}

std::string normalize_search_symbol(const std::string& t) { return text::to_upper(text::trim(t)); }

// Expects normalized input, since lower-case letters are refused. The part before USDT must be 1
// to 24 characters from A-Z and 0-9: 1000PEPEUSDT has 12 characters, so its base is 8 and it
// passes, while BTC-USDT fails on the hyphen.
bool is_valid_search_symbol_format(const std::string& symbol) {
  if (symbol.empty() || symbol == "USDT" || !ends_with(symbol, "USDT")) return false;
  // The four characters of "USDT" are known to be there, so this can't wrap below zero.
  const std::size_t base = symbol.size() - 4;
  if (base < 1 || base > 24) return false;
  for (std::size_t i = 0; i < base; ++i) {
    const char c = symbol[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Keeps the order of first appearance: ["ethusdt", " BTCUSDT", "ETHUSDT"] becomes ETHUSDT,
// BTCUSDT. Input that is not an array gives an empty list.
std::vector<std::string> _normalize_search_selection(const Json& items) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  if (!items.is_array()) return out;
  for (const auto& x : items) {
    auto s = json_to_string(x);
    if (!s) continue;
    std::string v = text::to_upper(text::trim(*s));
    // insert() reports false for a value already seen, which drops the duplicate.
    if (v.empty() || !seen.insert(v).second) continue;
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<std::string> _search_initial_selection(const std::vector<std::string>& pool) {
  // With no saved symbols the whole filtered pool starts out ticked.
  return _normalize_search_selection(search_to_array(SELECTED_SYMBOLS().empty() ? pool : SELECTED_SYMBOLS()));
}

// A non-empty stored list is returned as it is. A stored but empty list stays empty after "clear
// all" or when allow_initial_on_empty is false; otherwise the starting selection takes its place.
// When no list is stored at all, the starting selection is used whatever the flag says.
std::vector<std::string> _search_current_selection(Context& ctx, const std::vector<std::string>& pool,
                                                   bool allow_initial_on_empty) {
  const Json& ud = ctx.user_data;
  const bool has_list = ud.is_object() && ud.contains(K_CURRENT) && ud[K_CURRENT].is_array();
  if (has_list) {
    auto cur = _normalize_search_selection(ud[K_CURRENT]);
    if (!cur.empty()) return cur;
    const bool cleared = ud.is_object() && cfg_get<bool>(ud, K_CLEARED, false);
    if (cleared || !allow_initial_on_empty) return {};
  }
  auto initial = ud.is_object() && ud.contains(K_INITIAL) ? _normalize_search_selection(ud[K_INITIAL])
                                                           : std::vector<std::string>{};
  // Dialog data without a starting selection falls back to the saved symbols, or to the pool if
  // there are none.
  if (initial.empty()) initial = _search_initial_selection(pool);
  return initial;
}

std::string build_search_selection_text(const std::vector<std::string>& pool, const std::vector<std::string>& selection) {
  const std::set<std::string> p(pool.begin(), pool.end());
  std::set<std::string> sel;
  for (const auto& s : selection) sel.insert(text::to_upper(s));
  // Selected symbols missing from the filtered pool. Besides typed ones, these can be saved
  // symbols that the current filters now leave out, and they appear under the same label.
  std::vector<std::string> outside;
  for (const auto& s : sel)
    if (!p.count(s)) outside.push_back(s);
  std::string t = _ui_text("Выберите символы для записи.", "Select symbols to save.") + "\n" +
                  _ui_text("Отмечено", "Selected") + ": " + std::to_string(sel.size()) + "\n" +
                  _ui_text("Доступно по фильтрам", "Available after filters") + ": " + std::to_string(p.size()) + "\n" +
                  _ui_text("Ручной ввод: формат XXXXUSDT, например BTCUSDT, 1000PEPEUSDT, 0GUSDT.",
                           "Manual input: use XXXXUSDT format, for example BTCUSDT, 1000PEPEUSDT, 0GUSDT.");
  if (!outside.empty()) {
    t += "\n" + _ui_text("Добавлено вручную", "Added manually") + ": ";
    // Names at most eight to keep the message short; a ninth adds ", ..." after them.
    for (std::size_t i = 0; i < outside.size() && i < 8; ++i) t += (i ? ", " : "") + outside[i];
    if (outside.size() > 8) t += ", ...";
  }
  return t;
}

Json build_search_symbol_keyboard(const std::vector<std::string>& pool, const std::vector<std::string>& selection) {
  using telegram::inline_keyboard_button;
  std::vector<std::vector<Json>> rows;
  // With nothing to tick, the single button carries the cancel data, so pressing it ends the
  // dialog.
  if (pool.empty()) {
    rows.push_back({inline_keyboard_button(_ui_text("Не найдено.", "Nothing found."), "cancel_selection")});
    return telegram::inline_keyboard_markup(rows);
  }
  std::set<std::string> sel;
  for (const auto& s : selection) sel.insert(text::to_upper(s));
  const std::set<std::string> p(pool.begin(), pool.end());
  // Selected symbols go first and unselected pool symbols after them, each group in alphabetical
  // order. When the list is cut at SEARCH_MAX_SHOWN, the ticked ones therefore stay visible
  // longest and can still be unticked.
  std::vector<std::string> items(sel.begin(), sel.end());
  std::size_t outside = 0;
  for (const auto& s : sel)
    if (!p.count(s)) ++outside;
  for (const auto& s : p)
    if (!sel.count(s)) items.push_back(s);
  const std::size_t shown = std::min(items.size(), SEARCH_MAX_SHOWN);
  std::vector<Json> row;
  for (std::size_t i = 0; i < shown; ++i) {
    const bool on = sel.count(items[i]) != 0;
    // The symbol travels in the callback data, which Telegram limits to 64 bytes. The longest
    // symbol the format check accepts is 28 characters, giving 35 with the "toggle|" prefix.
    row.push_back(inline_keyboard_button(std::string(on ? "☑️" : "☐") + " " + items[i], "toggle|" + items[i]));
    // clear() after the move puts the vector into a known empty state, since a moved-from vector
    // has unspecified contents.
    if (row.size() == 3) rows.push_back(std::move(row)), row.clear();
  }
  if (!row.empty()) rows.push_back(std::move(row));
  // With 250 items the extra button reads "Shown 90/250".
  if (items.size() > SEARCH_MAX_SHOWN) {
    const std::string n = std::to_string(shown), total = std::to_string(items.size());
    rows.push_back({inline_keyboard_button(
        _ui_text("Показано " + n + "/" + total + ". Уточните.", "Shown " + n + "/" + total + ". Refine the selection."),
        "info")});
  }
  if (outside > 0)
    rows.push_back({inline_keyboard_button(_ui_text("Добавлено вручную: ", "Added manually: ") + std::to_string(outside),
                                           "info")});
  rows.push_back({inline_keyboard_button(_ui_text("☑️ Выбрать все", "☑️ Select all"), "select_all"),
                  inline_keyboard_button(_ui_text("⬜️ Снять выбор", "⬜️ Clear"), "clear_all")});
  rows.push_back({inline_keyboard_button(_ui_text("⌨️ Ввести символ", "⌨️ Enter symbol"), "manual_add_search"),
                  inline_keyboard_button(_ui_text("💾 Записать", "💾 Save"), "confirm_selection")});
  rows.push_back({inline_keyboard_button(_ui_text("❌ Отмена", "❌ Cancel"), "cancel_selection")});
  return telegram::inline_keyboard_markup(rows);
}

// Both buttons need a handler in the SEARCH_MANUAL_INPUT state, because the dialog is in that
// state while this keyboard is shown.
Json build_search_manual_input_keyboard() {
  using telegram::inline_keyboard_button;
  return telegram::inline_keyboard_markup(
      {{inline_keyboard_button(_ui_text("⬅️ Назад к списку", "⬅️ Back to list"), "search_manual_back")},
       {inline_keyboard_button(_ui_text("❌ Отмена", "❌ Cancel"), "cancel_selection")}});
}

asio::awaitable<HandlerResult> search_cmd(Update& u, Context& ctx) {
  try {
    // A failed reload is ignored here and the search goes on with the configuration in memory.
    load_config();
  } catch (const std::exception&) {
  }
  const SymbolSearchSettings st = read_symbol_search_settings(CONFIG());
  // Sent before the exchange requests so the operator sees at once that the search started and
  // which limits apply.
  co_await ctx.reply_text(u, _ui_text("🔎 Поиск монет…", "🔎 Coin search…") + search_filter_summary(st));

  const auto pool = co_await get_all_usdt_futures_symbols_from_exchange(ctx, true);
  // Ends before any dialog data is written, so a failed search leaves the stored data untouched.
  if (pool.empty()) {
    co_await ctx.reply_text(u, _ui_text("⚠️ Не удалось получить символы (проверьте API/интернет/пороговые значения).",
                                        "⚠️ Failed to fetch symbols (check API/connectivity/filter thresholds)."));
    co_return telegram::END;
  }
  // The second pass leaves out the user's filters and serves only to check typed symbols.
  const auto exchange = co_await get_all_usdt_futures_symbols_from_exchange(ctx, false);
  const auto initial = _search_initial_selection(pool);
  if (!ctx.user_data.is_object()) ctx.user_data = Json::object();
  // All six keys are written together so that nothing from an earlier search, such as typed
  // symbols or the cleared flag, carries over into this one.
  ctx.user_data[K_POOL] = search_to_array(pool);
  ctx.user_data[K_EXCHANGE] = search_to_array(exchange);
  ctx.user_data[K_INITIAL] = search_to_array(initial);
  ctx.user_data[K_CURRENT] = search_to_array(initial);
  ctx.user_data[K_MANUAL] = Json::array();
  ctx.user_data[K_CLEARED] = false;
  QB_LOG_INFO(search_log(), "[SEARCH] start selection: initial={} filtered_pool={} exchange_pool={}", initial.size(),
              pool.size(), exchange.size());
  telegram::SendMessageOptions o;
  o.reply_markup = build_search_symbol_keyboard(pool, initial);
  co_await ctx.reply_text(u, build_search_selection_text(pool, initial), o);
  co_return SEARCH_SELECTING_SYMBOLS;
}

// Handles every button that changes or redraws the list. Each branch answers the query, which ends
// the loading state on the pressed button, and apart from a refused toggle they all continue to
// the common save and redraw at the end.
asio::awaitable<HandlerResult> search_toggle_symbol_callback(Update& u, Context& ctx) {
  const std::string data = u.callback_data();
  if (!ctx.user_data.is_object()) ctx.user_data = Json::object();
  const auto pool = pool_of(ctx);
  // False here keeps an emptied list empty; otherwise the press after unticking the last symbol
  // would start from the initial selection again.
  const auto current = _search_current_selection(ctx, pool, false);
  std::set<std::string> sel(current.begin(), current.end());

  if (data.rfind("toggle|", 0) == 0) {
    const std::string sym = normalize_search_symbol(data.substr(data.find('|') + 1));
    // Button data is client input: only a well-formed symbol that the list shows may change it.
    const bool shown = std::find(pool.begin(), pool.end(), sym) != pool.end() || sel.count(sym) != 0;
    if (!is_valid_search_symbol_format(sym) || !shown) {
      QB_LOG_WARNING(search_log(), "[SEARCH] toggle refused for a symbol the list does not show: {}",
                     text::py_repr(text::utf8_truncate(text::utf8_replace_invalid(sym), 40)));
      co_await ctx.answer_callback_query(u);
      co_return SEARCH_SELECTING_SYMBOLS;
    }
    // erase() returns 0 when the symbol was not selected, and then it is inserted. The cleared
    // flag is left alone, so symbols ticked after "clear all" still count as a deliberate new list
    // at confirmation.
    if (!sel.erase(sym)) sel.insert(sym);
    co_await ctx.answer_callback_query(u);
  } else if (data == "select_all") {
    // Adds the whole pool, including symbols beyond the 90 shown, and keeps selected symbols from
    // outside the pool.
    sel.insert(pool.begin(), pool.end());
    ctx.user_data[K_CLEARED] = false;
    co_await ctx.answer_callback_query(u);
  } else if (data == "clear_all") {
    sel.clear();
    // Without the flag, an empty list would later be replaced by the starting selection when a
    // symbol is typed or the operator returns from manual input.
    ctx.user_data[K_CLEARED] = true;
    co_await ctx.answer_callback_query(u);
  } else if (data == "info") {
    co_await ctx.answer_callback_query(u,
                                       "Всего монет после фильтров: " + std::to_string(pool.size()) +
                                           ".\nПоказаны только первые 90.\nРучной символ можно добавить кнопкой «Ввести символ».",
                                       true);
  } else {
    co_await ctx.answer_callback_query(u);
  }

  const std::vector<std::string> selection(sel.begin(), sel.end());
  // Stored before the message is edited, so a failed edit does not lose the choice.
  ctx.user_data[K_CURRENT] = search_to_array(selection);
  // An edit failure is only logged. Telegram refuses an edit that changes nothing, which happens
  // after "info" or after "select all" with everything already ticked.
  try {
    co_await ctx.edit_message_text(u, build_search_selection_text(pool, selection),
                                   with_keyboard(build_search_symbol_keyboard(pool, selection)));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    QB_LOG_WARNING(search_log(), "search_toggle_symbol_callback edit failed: {}", e.what());
  } catch (const std::exception& e) {
    QB_LOG_WARNING(search_log(), "search_toggle_symbol_callback edit failed: {}", e.what());
  }
  co_return SEARCH_SELECTING_SYMBOLS;
}

asio::awaitable<HandlerResult> search_manual_input_callback(Update& u, Context& ctx) {
  co_await ctx.answer_callback_query(u);
  if (!ctx.user_data.is_object()) ctx.user_data = Json::object();
  // Creates the list only if it is missing, so symbols typed earlier in the same dialog are kept.
  if (!ctx.user_data.contains(K_MANUAL)) ctx.user_data[K_MANUAL] = Json::array();
  const std::string prompt = _ui_text(
      "Введите символ вручную в формате XXXXUSDT.\nПримеры: BTCUSDT, 1000PEPEUSDT, 0GUSDT.\n\n"
      "Символ будет проверен по полному списку фьючерсов Binance.",
      "Enter a symbol manually in XXXXUSDT format.\nExamples: BTCUSDT, 1000PEPEUSDT, 0GUSDT.\n\n"
      "The symbol will be validated against the full Binance futures list.");
  co_await edit_with_plain_retry(ctx, u, prompt, with_keyboard(build_search_manual_input_keyboard()));
  co_return SEARCH_MANUAL_INPUT;
}

// Takes one typed symbol through format check, exchange check and insertion. A refused symbol
// leaves the dialog in SEARCH_MANUAL_INPUT so the operator can simply type again; an accepted one
// returns to the list.
asio::awaitable<HandlerResult> search_manual_symbol_message(Update& u, Context& ctx) {
  const std::string sym = normalize_search_symbol(u.text());
  telegram::SendMessageOptions manual;
  manual.reply_markup = build_search_manual_input_keyboard();
  if (!is_valid_search_symbol_format(sym)) {
    co_await ctx.reply_text(u,
                            _ui_text("Неверный формат символа.\nИспользуйте формат XXXXUSDT, например BTCUSDT или 1000PEPEUSDT.",
                                     "Invalid symbol format.\nUse XXXXUSDT format, for example BTCUSDT or 1000PEPEUSDT."),
                            manual);
    co_return SEARCH_MANUAL_INPUT;
  }
  if (!ctx.user_data.is_object()) ctx.user_data = Json::object();
  const auto exchange = stored_list(ctx, K_EXCHANGE);
  // Looks in the list stored when the dialog opened, so no new request is made. If that list is
  // absent or empty, the symbol is reported as not found.
  if (std::find(exchange.begin(), exchange.end(), sym) == exchange.end()) {
    // Markdown is usable here because the format check has already limited the symbol to letters
    // and digits, so it can't break the backticks around it.
    manual.parse_mode = "Markdown";
    co_await reply_with_plain_retry(ctx, u,
                                    _ui_text("Символ `" + sym + "` не найден среди USDT PERPETUAL на бирже Binance.",
                                             "Symbol `" + sym + "` was not found among Binance USDT perpetual futures."),
                                    manual);
    co_return SEARCH_MANUAL_INPUT;
  }
  const auto pool = pool_of(ctx);
  // True lets a typed symbol join the starting selection when the current one is empty but was not
  // cleared on purpose. After "clear all" the typed symbol stands alone.
  const auto before = _search_current_selection(ctx, pool, true);
  const bool already = std::find(before.begin(), before.end(), sym) != before.end();
  std::set<std::string> after(before.begin(), before.end());
  after.insert(sym);
  const std::vector<std::string> selection(after.begin(), after.end());
  ctx.user_data[K_CURRENT] = search_to_array(selection);
  // Recorded even if the symbol was already selected. Sorting with duplicates removed keeps
  // repeated entries from piling up.
  auto manual_adds = stored_list(ctx, K_MANUAL);
  manual_adds.push_back(sym);
  manual_adds = text::sorted_unique(std::move(manual_adds));
  ctx.user_data[K_MANUAL] = search_to_array(manual_adds);
  QB_LOG_INFO(search_log(), "[SEARCH] manual add symbol={} already_selected={} before={} after={} initial={} explicit_clear={}",
              sym, text::py_bool(already), before.size(), selection.size(), stored_list(ctx, K_INITIAL).size(),
              text::py_bool(cfg_get<bool>(ctx.user_data, K_CLEARED, false)));
  telegram::SendMessageOptions md;
  md.parse_mode = "Markdown";
  const std::string added =
      already ? _ui_text("Символ `" + sym + "` уже был в списке.", "Symbol `" + sym + "` is already in the list.")
              : _ui_text("Символ `" + sym + "` добавлен в список.", "Symbol `" + sym + "` has been added to the list.");
  co_await reply_with_plain_retry(ctx, u, added, md);
  telegram::SendMessageOptions o;
  o.reply_markup = build_search_symbol_keyboard(pool, selection);
  // The list goes out as a new message, since the operator's own text now stands below the old
  // one.
  co_await ctx.reply_text(u, build_search_selection_text(pool, selection), o);
  co_return SEARCH_SELECTING_SYMBOLS;
}

asio::awaitable<HandlerResult> search_manual_back_callback(Update& u, Context& ctx) {
  co_await ctx.answer_callback_query(u);
  if (!ctx.user_data.is_object()) ctx.user_data = Json::object();
  const auto pool = pool_of(ctx);
  // Returns to the list with the same rule as typed input: an empty selection is replaced by the
  // starting one unless it was cleared on purpose.
  const auto selection = _search_current_selection(ctx, pool, true);
  ctx.user_data[K_CURRENT] = search_to_array(selection);
  co_await edit_with_plain_retry(ctx, u, build_search_selection_text(pool, selection),
                                 with_keyboard(build_search_symbol_keyboard(pool, selection)));
  co_return SEARCH_SELECTING_SYMBOLS;
}

asio::awaitable<HandlerResult> search_confirm_selection_callback(Update& u, Context& ctx) {
  co_await ctx.answer_callback_query(u);
  if (!ctx.user_data.is_object()) ctx.user_data = Json::object();
  // The selection went with the dialog data (a cancel elsewhere, a restart): the saved list stays.
  if (!ctx.user_data.contains(K_CURRENT) || !ctx.user_data[K_CURRENT].is_array()) {
    QB_LOG_WARNING(search_log(), "[SEARCH] confirm without a selection: the saved list is kept");
    co_await edit_with_plain_retry(ctx, u,
                                   _ui_text("⚠️ Выбор не найден (диалог был сброшен). Сохранённый список не изменён. "
                                            "Откройте /search заново.",
                                            "⚠️ The selection is gone (the dialog was reset). The saved list was not "
                                            "changed. Open /search again."));
    co_return telegram::END;
  }
  // Normalized again before saving, so blanks and duplicates in the stored data don't reach the
  // saved list.
  std::vector<std::string> final_list = _normalize_search_selection(ctx.user_data[K_CURRENT]);
  const auto initial = _normalize_search_selection(ctx.user_data.value(K_INITIAL, Json::array()));
  const auto manual = _normalize_search_selection(ctx.user_data.value(K_MANUAL, Json::array()));
  const bool cleared = cfg_get<bool>(ctx.user_data, K_CLEARED, false);
  bool merged = false;
  // Guards against typed symbols replacing the list by accident. If every selected symbol was
  // typed and nothing was cleared on purpose, the starting selection is put back: initial BTCUSDT,
  // ETHUSDT with SOLUSDT typed and selected alone saves all three. A single selected symbol that
  // was not typed switches the merge off, and so does "clear all".
  if (!cleared && !initial.empty() && !manual.empty() && !final_list.empty() &&
      std::all_of(final_list.begin(), final_list.end(),
                  [&](const std::string& s) { return std::find(manual.begin(), manual.end(), s) != manual.end(); })) {
    Json both = search_to_array(initial);
    for (const auto& s : final_list) both.push_back(s);
    auto m = _normalize_search_selection(both);
    // The operator is told about a merge only if it added something. With SOLUSDT as both the
    // starting and the final selection, the union is still one symbol and the flag stays false.
    if (m.size() > final_list.size()) {
      QB_LOG_WARNING(search_log(), "[SEARCH] suspicious manual overwrite prevented: initial={} current={} manual={} merged={}",
                     py_list(initial), py_list(final_list), py_list(manual), py_list(m));
      merged = true;
    }
    final_list = std::move(m);
  }
  QB_LOG_INFO(search_log(), "[SEARCH] confirm selection: final={} initial={} manual={} explicit_clear={} auto_merged={}",
              py_list(final_list), py_list(initial), py_list(manual), text::py_bool(cleared), text::py_bool(merged));
  // Saved before the reply is built and sent, so a failed message can't undo the operator's
  // choice. An empty selection is saved as an empty list.
  save_selected_symbols(final_list);

  std::string joined;
  for (std::size_t i = 0; i < final_list.size(); ++i) joined += (i ? ", " : "") + final_list[i];
  std::string t = _ui_text("✅ Список сохранён.", "✅ List saved.") + "\n\n";
  if (merged)
    t += _ui_text("Ручной символ добавлен к исходному списку сессии.",
                  "The manually entered symbol has been merged into the original session list.") +
         "\n\n";
  // The code block keeps Markdown from interpreting characters in the symbol names.
  t += _ui_text("Новый список монет:", "New coin list:") + "\n```\n" +
       (final_list.empty() ? _ui_text("пусто", "empty") : joined) + "\n```";
  telegram::EditMessageOptions o;
  o.parse_mode = "Markdown";
  co_await edit_with_plain_retry(ctx, u, t, o);
  // Replaces the whole dialog data, not just the search keys, and comes last because the lists
  // above are read from it.
  ctx.user_data = Json::object();
  co_return telegram::END;
}

asio::awaitable<HandlerResult> search_cancel_selection_callback(Update& u, Context& ctx) {
  // Cancelling goes through the handler shared with other dialogs and does not save the selection
  // here.
  co_return co_await universal_cancel_conversation(u, ctx);
}

std::shared_ptr<telegram::ConversationHandler> build_search_conversation() {
  using namespace telegram;
  ConversationHandler::Options o;
  o.name = "search_conversation";
  o.entry_points = {command_handler("search", search_cmd)};
  // Three exact values and one prefix cover all the buttons served by
  // search_toggle_symbol_callback; a new list button must be added here as well as in that
  // handler.
  CallbackMatch toggles{{"select_all", "clear_all", "info"}, {"toggle|"}, false};
  o.states[SEARCH_SELECTING_SYMBOLS] = {callback_handler(toggles, search_toggle_symbol_callback),
                                        callback_exact("manual_add_search", search_manual_input_callback),
                                        callback_exact("confirm_selection", search_confirm_selection_callback),
                                        callback_exact("cancel_selection", search_cancel_selection_callback)};
  // Plain text is accepted in this state only, so a symbol typed while the list is showing is not
  // taken as manual input. The list's toggle and save buttons have no handler here, so the
  // operator goes back to the list first.
  o.states[SEARCH_MANUAL_INPUT] = {text_handler(search_manual_symbol_message),
                                   callback_exact("search_manual_back", search_manual_back_callback),
                                   callback_exact("cancel_selection", search_cancel_selection_callback)};
  return std::make_shared<ConversationHandler>(std::move(o));
}

}  // namespace qb
