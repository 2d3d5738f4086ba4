/*
 * Turns the AI shortlist kept in the user's data into a saved symbol selection and a per-symbol
 * overrides document when the apply button is pressed. ai_bt_apply_callback copies the shortlist
 * through read_shortlist, obtains the symbol universe, and passes the AI's names through one
 * AISymbolGate, which also collects the refused ones for the reply. The three groups are resolved
 * first, then merged with earlier overrides and per-symbol profiles into entries, while
 * ai_checked_risk_profile filters the global risk numbers. Saving the selection, writing the file
 * and merging into the configuration can fail independently, and the closing message says which of
 * them did.
 */
#include "telegram_bot/ai/ai_apply.hpp"

#include "config/config.hpp"
#include "config/config_limits.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/files.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "runtime/runtime_context.hpp"
#include "telegram_bot/ai/ai_context.hpp"
#include "telegram_bot/ai/ai_menu.hpp"
#include "telegram_bot/handlers_registry.hpp"
#include "telegram_bot/operator/handlers_search.hpp"

#include <boost/system/system_error.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>

namespace qb {

namespace asio = boost::asio;
using telegram::Context;
using telegram::HandlerResult;
using telegram::Update;

namespace {

std::shared_ptr<spdlog::logger> apply_log() { return get_logger("telegram_bot.ai"); }

// Anything but a JSON string gives an empty name, so admit can refuse numbers, nulls and objects
// without a type check of its own.
std::string apply_norm_symbol(const Json& v) {
  if (!v.is_string()) return {};
  return text::to_upper(text::trim(v.get_ref<const std::string&>()));
}

// How a refused name is shown: one line, printable, at most 40 characters.
std::string apply_shown_name(const Json& v) {
  // A name that is not a string is shown as its JSON text, so a bare 123 still appears among the
  // refusals. Invalid bytes are replaced before the cut, which therefore counts characters of
  // valid UTF-8.
  const std::string raw = v.is_string() ? v.get<std::string>() : v.dump();
  return text::py_repr(text::utf8_truncate(text::utf8_replace_invalid(text::trim(raw)), 40));
}

// Returns a reference into `node` or to a shared static null, so lookups can run through missing
// or wrongly typed levels without checks. The reference lives no longer than the node: passing a
// temporary would leave it dangling.
const Json& apply_member(const Json& node, const char* key) {
  static const Json none;
  if (!node.is_object()) return none;
  auto it = node.find(key);
  return it == node.end() ? none : *it;
}

Json apply_object_or_empty(const Json& v) { return v.is_object() ? v : Json::object(); }

// This factor is multiplied by the one for the risk level: caution with low risk gives 0.7 * 0.5 =
// 0.35, main with high risk gives 1.0 * 1.5 = 1.5, and exclude gives 0 at any level. Unknown words
// count as 1.0.
double group_multiplier(const std::string& g) { return g == "caution" ? 0.7 : g == "exclude" ? 0.0 : 1.0; }
double risk_level_multiplier(const std::string& r) { return r == "low" ? 0.5 : r == "high" ? 1.5 : 1.0; }
std::string group_gate_mode(const std::string& g) {
  return g == "caution" ? "strict" : g == "exclude" ? "off" : "normal";
}
// Reads the filter word given for a single symbol. For other words nullopt lets the caller fall
// back to the mode of the symbol's group.
std::optional<std::string> level_gate_mode(const std::string& level) {
  if (level == "soft") return "soft";
  if (level == "medium") return "normal";
  if (level == "hard") return "strict";
  return std::nullopt;
}
std::string lower_trim_text(const Json& v) {
  return v.is_string() ? text::to_lower(text::trim(v.get_ref<const std::string&>())) : std::string();
}

// gmtime_r keeps the time in UTC whatever the host's zone, which the literal "Z" relies on, and
// fills a local buffer instead of the static one that gmtime shares between threads.
std::string utc_iso_seconds(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", tm);
}

// Room for each list of the apply reply, so that the reply stays one Telegram message.
constexpr std::size_t SELECTION_CHARS = 1500;
// Bounds three lists: excluded, dropped and refused names. Together with the selection that is
// 1500 + 3 * 600 = 3300 characters, which leaves room for the fixed text under Telegram's limit of
// 4096.
constexpr std::size_t NAMES_CHARS = 600;

// The names HTML-escaped and joined within `max_chars`.
std::string shown_names(const std::vector<std::string>& names, std::size_t max_chars) {
  std::vector<std::string> escaped;
  escaped.reserve(names.size());
  for (const auto& n : names) escaped.push_back(text::html_escape(n, false));
  return _ai_join_bounded(escaped, ", ", max_chars);
}

// Used for log lines, so nothing is escaped. With the default limit, 25 names give the first 20
// followed by ", … +5".
std::string join_names(const std::vector<std::string>& v, std::size_t limit = 20) {
  std::string out;
  for (std::size_t i = 0; i < v.size() && i < limit; ++i) out += (i ? ", " : "") + v[i];
  if (v.size() > limit) out += ", … +" + std::to_string(v.size() - limit);
  return out;
}

// Holds copies rather than references into user_data, so the handler can suspend on the exchange
// request without depending on the user's data staying unchanged.
struct ShortlistInput {
  Json shortlist = Json::object();
  Json days = nullptr;
  Json run_ids = Json::array();
  std::string source = "ai_bt";
};

enum class ShortlistState { ok, missing, malformed };

// Prefers "ai_bt_last_reco" and reads "bt_ai_recommendations" when the former is not an object. An
// absent "symbols" node still counts as ok with an empty shortlist, while one of another type is
// malformed. `in` is filled in the ok case.
ShortlistState read_shortlist(const Json& ud, ShortlistInput& in) {
  const Json& cur = apply_member(ud, "ai_bt_last_reco");
  if (cur.is_object()) {
    const Json& sl = apply_member(cur, "symbols");
    if (!sl.is_null() && !sl.is_object()) return ShortlistState::malformed;
    in.shortlist = sl.is_object() ? sl : Json::object();
    in.days = apply_member(cur, "days");
    const Json& ids = apply_member(cur, "run_ids");
    in.run_ids = ids.is_array() ? ids : Json::array();
    const Json& src = apply_member(cur, "source");
    if (src.is_string() && !src.get<std::string>().empty()) in.source = src.get<std::string>();
    return ShortlistState::ok;
  }
  const Json& old = apply_member(ud, "bt_ai_recommendations");
  if (old.is_object()) {
    // The older record keeps the three lists under "groups" but the risk profile and per-symbol
    // data beside them. They are brought into one flat object here, so the handler deals with a
    // single layout. Missing parts become null, which the later readers treat as empty.
    const Json& groups = apply_member(old, "groups");
    Json sl = Json::object();
    for (const char* g : {"main", "caution", "exclude"}) sl[g] = apply_member(groups, g);
    sl["risk_profile"] = apply_member(old, "risk_profile");
    sl["per_symbol"] = apply_member(old, "per_symbol");
    in.shortlist = std::move(sl);
    in.source = "legacy_bt_ai";
    return ShortlistState::ok;
  }
  // A value that is present but not an object means damaged data, which gets a different message
  // from having no recommendation at all.
  if (!cur.is_null() || !old.is_null()) return ShortlistState::malformed;
  return ShortlistState::missing;
}

}  // namespace

std::optional<std::string> AISymbolGate::admit(const Json& raw) {
  const std::string s = apply_norm_symbol(raw);
  if (!s.empty() && is_valid_search_symbol_format(s) && universe_ && universe_->count(s)) return s;
  // Duplicates are recognised by the shown text, not the normalised symbol, so two spellings of
  // one refused name that differ in case are both listed.
  const std::string shown = apply_shown_name(raw);
  if (std::find(dropped_.begin(), dropped_.end(), shown) == dropped_.end()) dropped_.push_back(shown);
  return std::nullopt;
}

std::vector<std::string> AISymbolGate::admit_list(const Json& list, const std::set<std::string>* also_allowed) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& x : list) {
    std::optional<std::string> s;
    const std::string n = apply_norm_symbol(x);
    // The caller passes the user's current list for the exclude group, so a symbol the exchange no
    // longer lists can still be removed. Such a name skips admit and is not recorded as dropped.
    if (also_allowed && also_allowed->count(n) && is_valid_search_symbol_format(n)) s = n;
    else s = admit(x);
    if (s && std::find(out.begin(), out.end(), *s) == out.end()) out.push_back(*s);
  }
  return out;
}

asio::awaitable<std::optional<std::set<std::string>>> ai_apply_symbol_universe(Context& ctx) {
  std::vector<std::string> listed;
  try {
    listed = co_await get_all_usdt_futures_symbols_from_exchange(ctx, false);
  } catch (const boost::system::system_error& e) {
    // A cancelled operation has to propagate so that the coroutine stops. Other system errors
    // leave the list empty, and the symbol_info fallback takes over.
    if (e.code() == asio::error::operation_aborted) throw;
  }
  co_return ai_symbol_universe_of(listed);
}

std::optional<std::set<std::string>> ai_symbol_universe_of(const std::vector<std::string>& listed) {
  std::set<std::string> out;
  for (const auto& s : listed)
    if (is_valid_search_symbol_format(s)) out.insert(s);
  // The fallback is consulted when no listed name has the right form, so the two sources are not
  // mixed. An empty result is returned as nullopt, never as an empty set, which lets the gate's
  // has_universe tell "unknown" from "known".
  if (!out.empty()) return out;
  if (const Json* info = cfg_child_obj(CONFIG(), "symbol_info")) {
    for (const auto& [k, v] : info->items()) {
      const std::string s = text::to_upper(text::trim(k));
      if (is_valid_search_symbol_format(s)) out.insert(s);
    }
  }
  if (!out.empty()) return out;
  return std::nullopt;
}

Json ai_checked_risk_profile(const Json& risk_profile, const Json& cfg, std::vector<AIRiskRefusal>& refused) {
  Json out = Json::object();
  if (!risk_profile.is_object()) return out;
  struct Rule {
    const char* key;
    const char* setting;  // risk_management.<key>
    double scale;         // AI value -> setting units
    double high;          // the high-risk level in setting units
  };
  static const Rule rules[] = {
      {"base_risk_pct", "risk_management.risk_percent", 0.01, 0.01},
      {"max_positions", "risk_management.max_open_positions", 1.0, 5.0},
      {"max_total_risk_pct", "risk_management.max_total_risk_exposure_percent", 0.01, 0.05},
  };
  // Keys without a rule are copied unchecked. A key with a rule is either kept with its original
  // value or reported in `refused`; values are not clamped.
  for (const auto& [k, v] : risk_profile.items()) {
    const Rule* rule = nullptr;
    for (const Rule& r : rules)
      if (k == r.key) rule = &r;
    if (!rule) {
      out[k] = v;
      continue;
    }
    bool ok = false;
    if (auto n = json_to_double(v); n && std::isfinite(*n)) {
      double value = *n;
      // Position counts are cut to whole numbers before the test: 4.9 is judged as 4, and 0.5
      // becomes 0 and is refused as not positive. The kept value is still the original, so the
      // handler truncates it again.
      if (rule->scale == 1.0) value = std::trunc(value);
      const double setting = value * rule->scale;
      const SettingRange* range = find_setting_range(rule->setting);
      const bool in_range = !range || (setting >= range->min && setting <= range->max);
      const auto configured = json_to_double(cfg_find(cfg, rule->setting) ? *cfg_find(cfg, rule->setting) : Json());
      // Without a usable configured value this is false, and a value at the high-risk level is
      // refused. The tolerance absorbs rounding from the scaling.
      const bool not_raising = configured && setting <= *configured + 1e-12;
      // For base_risk_pct with 0.01 configured, 1 scales to 0.01 and passes, if the range admits
      // it, because it does not raise the setting; 2 scales to 0.02 and is refused. With 0.005
      // configured, 0.9 may raise it to 0.009, since that stays below the level.
      ok = value > 0 && in_range && (setting < rule->high - 1e-12 || not_raising);
    }
    if (ok) out[k] = v;
    else refused.push_back({k, v.is_string() ? v.get<std::string>() : v.dump()});
  }
  return out;
}

asio::awaitable<HandlerResult> ai_bt_apply_callback(Update& u, Context& ctx) {
  if (!u.callback_query()) co_return std::nullopt;
  // Answered before the slow work, because Telegram clients show the button as loading until the
  // callback query is answered.
  co_await ctx.answer_callback_query(u);

  ShortlistInput in;
  const ShortlistState state = read_shortlist(ctx.user_data, in);
  if (state == ShortlistState::missing) {
    co_await ai_edit_html(ctx, u, "Нет сохранённых рекомендаций AI для применения.\nСначала запусти AI-анализ.", std::nullopt);
    co_return std::nullopt;
  }
  if (state == ShortlistState::malformed) {
    co_await ai_edit_html(ctx, u, "Формат сохранённых рекомендаций AI повреждён.\nПопробуй заново запустить анализ.",
                        std::nullopt);
    co_return std::nullopt;
  }

  const auto universe = co_await ai_apply_symbol_universe(ctx);
  // The gate keeps a reference to `universe`, so the optional must stay a named local that
  // outlives it.
  AISymbolGate gate(universe);
  const Json& sl = in.shortlist;

  // The current list is the user's own: only the ending is checked.
  std::set<std::string> current;
  for (const auto& s : SELECTED_SYMBOLS()) {
    const std::string n = text::to_upper(text::trim(s));
    if (n.size() >= 4 && n.compare(n.size() - 4, 4, "USDT") == 0) current.insert(n);
  }
  const auto main = gate.admit_list(apply_member(sl, "main"));
  const auto caution = gate.admit_list(apply_member(sl, "caution"));
  const auto exclude = gate.admit_list(apply_member(sl, "exclude"), &current);

  // Exclusions are erased last and so win over both other groups. With BTCUSDT and ETHUSDT
  // current, SOLUSDT in main and ETHUSDT in exclude, the result is BTCUSDT and SOLUSDT. The set
  // also gives sorted output without duplicates.
  std::set<std::string> selection = current;
  selection.insert(main.begin(), main.end());
  selection.insert(caution.begin(), caution.end());
  for (const auto& s : exclude) selection.erase(s);
  const std::vector<std::string> new_selection(selection.begin(), selection.end());
  const bool selection_saved = save_selected_symbols(new_selection);
  if (!selection_saved) QB_LOG_WARNING(apply_log(), "[AI][APPLY] Не удалось сохранить selected_symbols.json");

  // Earlier entries, with the same check for their keys.
  const Json& prev_node = apply_member(CONFIG(), "ai_bt_overrides");
  const Json* prev_map = cfg_child_obj(prev_node, "symbols");
  if (!prev_map) prev_map = cfg_child_obj(prev_node, "per_symbol");
  // Values are copied, because prev_node points into CONFIG and that node is replaced further
  // down. If two keys normalise to one symbol, the first one met is kept.
  std::map<std::string, Json> earlier;
  if (prev_map) {
    for (const auto& [k, v] : prev_map->items()) {
      if (text::trim(k).empty()) continue;
      // Without a known universe the earlier entries stay (only their form is checked).
      const std::string n = apply_norm_symbol(Json(k));
      if (!gate.has_universe() && is_valid_search_symbol_format(n)) earlier.emplace(n, v);
      else if (auto s = gate.admit(Json(k))) earlier.emplace(*s, v);
    }
  }

  // The way of insertion sets the precedence: emplace does not replace a main entry with caution,
  // while the assignment for exclude overrides both. This agrees with the selection built above.
  std::map<std::string, std::string> groups;
  for (const auto& s : main) groups[s] = "main";
  for (const auto& s : caution) groups.emplace(s, "caution");
  for (const auto& s : exclude) groups[s] = "exclude";

  std::map<std::string, Json> profiles;
  if (const Json* per = cfg_child_obj(sl, "per_symbol")) {
    for (const auto& [k, v] : per->items())
      if (auto s = gate.admit(Json(k))) profiles.emplace(*s, v);
  }

  std::set<std::string> all;
  for (const auto& [s, _] : earlier) all.insert(s);
  for (const auto& [s, _] : groups) all.insert(s);
  for (const auto& [s, _] : profiles) all.insert(s);

  Json entries = Json::object();
  for (const auto& sym : all) {
    auto eit = earlier.find(sym);
    // Starting from the earlier entry preserves fields that this handler does not know about.
    Json entry = eit != earlier.end() && eit->second.is_object() ? eit->second : Json::object();
    Json filters = apply_object_or_empty(apply_member(entry, "filters"));
    const auto git = groups.find(sym);
    // A symbol absent from the new lists keeps its earlier group, and an unknown or missing group
    // word becomes "other".
    std::string group = git != groups.end() ? git->second : lower_trim_text(apply_member(entry, "group"));
    if (group != "main" && group != "caution" && group != "exclude" && group != "other") group = "other";
    const auto pit = profiles.find(sym);
    // Symbols the new shortlist names, in a group or a profile, are recalculated. The others pass
    // through with just a missing group or filters node filled in, so their earlier multiplier
    // survives.
    if (git != groups.end() || pit != profiles.end()) {
      const Json profile = pit != profiles.end() ? apply_object_or_empty(pit->second) : Json::object();
      const double mult = group_multiplier(group) * risk_level_multiplier(lower_trim_text(apply_member(profile, "risk")));
      // The symbol's own filter word goes before the group: a caution symbol with "soft" gets
      // "soft", and without a known word it gets "strict".
      const std::string mode =
          level_gate_mode(lower_trim_text(apply_member(profile, "filters"))).value_or(group_gate_mode(group));
      const bool smart = group != "exclude" && mult > 0;
      // The gate node is replaced as a whole, which resets an earlier threshold to null, whereas
      // smart_sl keeps its other fields and has just its switch set.
      filters["ml_gate"] = Json{{"mode", mode}, {"thr", nullptr}};
      if (!filters["smart_sl"].is_object()) filters["smart_sl"] = Json::object();
      filters["smart_sl"]["enabled"] = smart;
      entry["group"] = group;
      entry["risk_multiplier"] = mult;
      entry["filters"] = std::move(filters);
    } else {
      if (!entry.contains("group")) entry["group"] = group;
      if (!entry.contains("filters")) entry["filters"] = std::move(filters);
    }
    entries[sym] = std::move(entry);
  }

  std::vector<AIRiskRefusal> refused;
  const Json risk_profile = ai_checked_risk_profile(apply_member(sl, "risk_profile"), CONFIG(), refused);
  Json global_risk = Json::object();
  // The contains test is required: operator[] on a const Json must not be used with an absent key,
  // and refused values are absent here.
  if (auto v = risk_profile.contains("base_risk_pct") ? json_to_double(risk_profile["base_risk_pct"]) : std::nullopt)
    global_risk["risk_per_trade_pct"] = *v;
  if (auto v = risk_profile.contains("max_positions") ? json_to_double(risk_profile["max_positions"]) : std::nullopt)
    global_risk["max_open_positions"] = static_cast<long long>(std::trunc(*v));
  if (auto v = risk_profile.contains("max_total_risk_pct") ? json_to_double(risk_profile["max_total_risk_pct"])
                                                           : std::nullopt)
    global_risk["max_risk_per_symbol_pct"] = *v;

  Json doc = Json::object();
  doc["meta"] = Json{{"bt_days", in.days.is_number() ? in.days : Json(nullptr)},
                     {"bt_run_ids", in.run_ids},
                     {"generated_at", utc_iso_seconds(ctx.application.clock().now())},
                     {"source", in.source}};
  doc["risk_profile"] = risk_profile;
  doc["global_risk"] = global_risk;
  // The same entries go under both names; the reading of earlier overrides above takes "symbols"
  // first and "per_symbol" as the alternative.
  doc["symbols"] = entries;
  doc["per_symbol"] = entries;

  const std::filesystem::path path = AI_BT_OVERRIDES_PATH();
  bool written = true;
  try {
    // The replace handler substitutes invalid UTF-8, which may come in with AI text; the default
    // handler would throw and no file would be written.
    atomic_write_file(path, doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
  } catch (const std::exception& e) {
    written = false;
    QB_LOG_WARNING(apply_log(), "[AI][APPLY] Не удалось записать {}: {}", path.string(), e.what());
  }

  bool merged = true;
  try {
    Json merged_doc = doc;
    // Stored in CONFIG as well, so the next press finds these entries as its earlier ones. This
    // runs even after a failed write, and the reply then says that the overrides last until a
    // restart.
    CONFIG()["ai_bt_overrides"] = merged_doc;
    apply_ai_overrides_to_config(CONFIG(), merged_doc);
    // The running session reads its own configuration: entries take effect there at once.
    if (auto store = find_app_store(ctx.bot_data)) {
      for (const char* key : {store_keys::RUNTIME_CONFIG, store_keys::RUNTIME_BASE_CONFIG}) {
        auto* rc = store->get<std::shared_ptr<Json>>(key);
        if (rc && *rc && (*rc)->is_object()) (**rc)["ai_bt_overrides"] = merged_doc;
      }
    }
  } catch (const std::exception& e) {
    merged = false;
    QB_LOG_WARNING(apply_log(), "[AI][APPLY] Не удалось применить overrides к CONFIG: {}", e.what());
  }

  if (!gate.dropped().empty())
    QB_LOG_WARNING(apply_log(), "[AI][APPLY] Отброшены символы не из списка биржи: {}", join_names(gate.dropped(), 50));
  if (!refused.empty()) {
    std::vector<std::string> names;
    for (const auto& r : refused) names.push_back(r.key + "=" + r.value);
    QB_LOG_WARNING(apply_log(), "[AI][APPLY] Не применены значения риска: {}", join_names(names));
  }

  // Dropped symbols and refused risk values do not count as failure here; they get their own
  // warnings below the heading.
  const bool all_ok = selection_saved && written && merged;
  // admit_list keeps the order of the AI's list, so the excluded names are sorted here, while the
  // selection is already ordered by its set.
  std::vector<std::string> excl_sorted(exclude.begin(), exclude.end());
  std::sort(excl_sorted.begin(), excl_sorted.end());
  const std::string esc_path = text::html_escape(path.string(), false);
  std::string msg = all_ok ? "✅ Рекомендации AI применены." : "⚠️ Рекомендации AI применены не полностью.";
  msg += "\n\n<b>Торговый список монет</b> (старые + main + caution, без exclude):\n";
  msg += new_selection.empty() ? std::string("— (пусто)") : shown_names(new_selection, SELECTION_CHARS);
  msg += "\n\n<b>Исключены (exclude)</b>: ";
  msg += excl_sorted.empty() ? std::string("—") : shown_names(excl_sorted, NAMES_CHARS);
  msg += "\n\n";
  if (written && merged) {
    msg += "<b>Overrides</b> сохранены в <code>" + esc_path + "</code> и применены в рантайме.";
  } else if (!written && merged) {
    msg += "⚠️ <b>Overrides</b> не удалось записать в <code>" + esc_path +
           "</code>: применены в рантайме только до перезапуска, проверь права на запись и логи.";
  } else if (written) {
    msg += "⚠️ <b>Overrides</b> сохранены в <code>" + esc_path +
           "</code>, но не применены в рантайме: они вступят в силу после перезапуска, проверь логи.";
  } else {
    msg += "⚠️ <b>Overrides</b> не сохранены в <code>" + esc_path + "</code> и не применены, проверь логи.";
  }
  if (!gate.dropped().empty()) {
    msg += gate.has_universe() ? "\n\n⚠️ Отброшены символы, которых нет среди торгуемых USDT-perpetual биржи: "
                               : "\n\n⚠️ Список символов биржи недоступен, символы от AI не добавлены: ";
    msg += shown_names(gate.dropped(), NAMES_CHARS);
  }
  if (!refused.empty()) {
    std::vector<std::string> names;
    // The value is free text from the AI, so the reply shows it shortened to 40 characters and
    // shown_names escapes it; the log line above carries it in full.
    for (const auto& r : refused) names.push_back(r.key + "=" + apply_shown_name(Json(r.value)));
    msg += "\n\n⚠️ Не применены значения риска (не положительные, вне допустимого диапазона или выше безопасного "
           "уровня): " +
           shown_names(names, NAMES_CHARS);
  }
  if (!selection_saved)
    msg += "\n\n⚠️ Не удалось обновить <code>selected_symbols.json</code>, проверь права на запись и логи.";

  const Json kb = telegram::inline_keyboard_markup({{telegram::inline_keyboard_button("⬅ Назад в AI-меню", "ai_status")}});
  co_await ai_edit_html(ctx, u, std::move(msg), kb);
  co_return std::nullopt;
}

}  // namespace qb
