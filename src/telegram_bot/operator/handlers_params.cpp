/*
 * Runs the /params dialog, where toggle presses build up a draft of configuration changes that is
 * written only on Save. The draft is a JSON merge patch in the dialog's user_data; a toggle press
 * lays it over the live configuration, changes a copy, and folds the difference back into the
 * draft before the menu is redrawn. Save lays the draft over the configuration of that moment,
 * stores the result and then passes the configuration to logging and the registered hook. The
 * presets submenu works past the draft: loading a preset or snapshot saves straight away and
 * empties the draft.
 */
#include "telegram_bot/operator/handlers_params.hpp"

#include "backtest/presets.hpp"
#include "config/config.hpp"
#include "platform/base/async.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "runtime/i18n.hpp"
#include "runtime/logging_config.hpp"
#include "telegram_bot/handler_constants.hpp"
#include "telegram_bot/handler_replies.hpp"
#include "telegram_bot/handlers_registry.hpp"

#include <array>
#include <fstream>
#include <set>

namespace qb {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using telegram::Context;
using telegram::HandlerResult;
using telegram::Update;

namespace {

std::shared_ptr<spdlog::logger> plog() { return get_logger("telegram_bot.params"); }

ParamsConfigHook& config_hook() {
  static ParamsConfigHook h;
  return h;
}
std::optional<fs::path>& presets_folder_override() {
  static std::optional<fs::path> p;
  return p;
}

// Serves both as the button order and as the list of filter keys a press may change. The keyboard
// reads them in pairs without a bounds check, so the count has to stay even.
constexpr std::array<const char*, 8> FILTER_KEYS = {"adaptive_epsilon",    "multi_tf_trend",     "adx_filter",
                                                    "adx_m5_filter",       "hourly_trend_filter", "daily_trend_filter",
                                                    "h4_trend_filter",     "ml_signal_filter"};
// Each key also needs an entry in pos_text in build_params_keyboard, where at() throws for an
// unknown one.
constexpr std::array<const char*, 3> POSITION_KEYS = {"break_even_enabled", "trailing_stop_enabled",
                                                      "time_exit_enabled"};

// Node under `key` of an object, made a mapping when missing or of another kind.
Json& object_at(Json& parent, const std::string& key) {
  if (!parent.is_object()) parent = Json::object();
  Json& n = parent[key];
  if (!n.is_object()) n = Json::object();
  return n;
}

// Yields a reference into parent, or the shared empty object when the key is missing, so look-ups
// can be chained without checks. A missing node thus looks like an object, and callers test for
// the type they want. The parent has to outlive the result: a temporary works only inside a single
// expression.
const Json& child(const Json& parent, const std::string& key) {
  if (!parent.is_object()) return empty_object();
  auto it = parent.find(key);
  return it == parent.end() ? empty_object() : *it;
}

bool flag(const Json& v, bool fallback) { return json_to_bool(v).value_or(fallback); }

std::string strategy_name(const Json& cfg) {
  const Json& n = child(cfg, "active_strategy");
  return n.is_string() && !n.get<std::string>().empty() ? n.get<std::string>() : std::string("pivot_breakout");
}

// The TF branch a timeframe names: the lower-case branch when only that one exists.
std::string branch_name(const Json& strategy, const std::string& tf) {
  // For " 5M " this gives "5m" when the strategy has only that branch. If it has both or neither,
  // the trimmed spelling stays, so a write may create a "5M" branch.
  const std::string t = text::trim(tf);
  const std::string low = text::to_lower(t);
  if (strategy.is_object() && !strategy.contains(t) && strategy.contains(low)) return low;
  return t;
}

// active_tf names the branch, but the label comes from that branch's entry_logic.timeframe when it
// holds text. With active_tf "5m" and a timeframe of "15m" inside that branch, the button shows
// 15m; without such text active_tf itself is shown, and 5m when that is missing too.
std::string shown_timeframe(const Json& view) {
  const Json& strat = child(child(view, "strategies_config"), strategy_name(view));
  const Json& at = child(strat, "active_tf");
  std::string tf = at.is_string() && !at.get<std::string>().empty() ? at.get<std::string>() : std::string("5m");
  for (const std::string& name : {text::to_lower(tf), tf}) {
    const Json& br = child(strat, name);
    if (!br.is_object()) continue;
    const Json& t = child(child(br, "entry_logic"), "timeframe");
    if (t.is_string() && !t.get<std::string>().empty()) return t.get<std::string>();
    break;
  }
  return tf;
}

std::string retest_tf(const Json& strat) {
  const Json& at = child(strat, "active_tf");
  const std::string tf = at.is_string() && !text::trim(at.get<std::string>()).empty() ? at.get<std::string>() : "1m";
  return branch_name(strat, tf);
}

// A missing or empty node under key hands over to the legacy one, so a configuration that has only
// the legacy name still shows its state. Once the node under key has content it decides alone,
// even when it lacks "enabled" and so reads as off.
bool advanced_flag(const Json& view, const char* key, const char* legacy) {
  const Json& adv = child(view, "advanced_settings");
  const Json& node = child(adv, key);
  const Json& src = node.is_object() && !node.empty() ? node : child(adv, legacy);
  return flag(child(src, "enabled"), false);
}

Json button(const std::string& text, const std::string& data) { return telegram::inline_keyboard_button(text, data); }
std::string marked(bool on, const std::string& label) { return (on ? "✅ " : "☑️ ") + label; }

fs::path presets_folder() {
  if (presets_folder_override()) return *presets_folder_override();
  return _presets_root();
}

// The draft lives in user_data, which carries it from one press to the next. The result is a live
// reference, so assigning to it resets the draft.
Json& patch_of(Context& ctx) {
  if (!ctx.user_data.is_object()) ctx.user_data = Json::object();
  Json& p = ctx.user_data[PARAMS_PATCH_KEY];
  if (!p.is_object()) p = Json::object();
  return p;
}

// Applies one menu press to a copy of the view; false when the data names nothing the menu has.
bool apply_toggle(Json& d, const std::vector<std::string>& parts) {
  const std::string& action = parts[0];
  const std::string strat = strategy_name(d);
  if (action == "params_toggle_tf") {
    Json& s = object_at(object_at(d, "strategies_config"), strat);
    std::string cur;
    // active_tf is used when it is text, otherwise the strategy-level entry_logic.timeframe; an
    // empty result counts as 1m, so the next value is 5m.
    if (s.contains("active_tf") && s["active_tf"].is_string()) cur = s["active_tf"].get<std::string>();
    else if (const Json* t = cfg_find(s, "entry_logic.timeframe"); t && t->is_string()) cur = t->get<std::string>();
    if (cur.empty()) cur = "1m";
    const std::string next = _next_active_tf(cur);
    s["active_tf"] = next;
    if (s.contains("entry_logic") && s["entry_logic"].is_object() && s["entry_logic"].contains("timeframe"))
      s["entry_logic"]["timeframe"] = next;
    return true;
  }
  if (action == "params_toggle_sides") {
    static const std::vector<std::string> cycle = {"both", "long_only", "short_only", "auto"};
    const Json& cur = child(d, "trade_sides");
    const std::string c = cur.is_string() ? text::to_lower(cur.get<std::string>()) : std::string();
    // A value outside the cycle, or none, leads to "both"; "auto" wraps round to it through the
    // modulo, as (3 + 1) % 4 is 0.
    std::string next = "both";
    for (std::size_t i = 0; i < cycle.size(); ++i)
      if (cycle[i] == c) next = cycle[(i + 1) % cycle.size()];
    d["trade_sides"] = next;
    return true;
  }
  if (action == "params_ui_lang") {
    toggle_ui_language(&d);
    return true;
  }
  if (action == "params_toggle_retest") {
    try {
      Json& s = object_at(object_at(d, "strategies_config"), strat);
      const std::string tf = retest_tf(s);
      Json& el = object_at(object_at(s, tf), "entry_logic");
      el["confirm_on_retest"] = !flag(child(el, "confirm_on_retest"), true);
    } catch (const std::exception& e) {
      QB_LOG_WARNING(plog(), "[PARAMS] Retest toggle error: {}", e.what());
    }
    return true;
  }
  if (action == "params_adv_toggle" && parts.size() >= 2) {
    std::string key = parts[1];
    // The legacy names are accepted too and mapped to the two keys handled here; any other name
    // ends with a null legacy and is refused.
    if (key == "pre_blowoff_filter" || key == "pre_break_exhaustion_filter") key = "prebreak_exhaustion_filter";
    if (key == "impulse_filter") key = "breakout_impulse_check";
    const char* legacy = key == "prebreak_exhaustion_filter" ? "pre_blowoff_filter"
                         : key == "breakout_impulse_check"   ? "impulse_filter"
                                                             : nullptr;
    if (!legacy) return false;
    const bool next = !advanced_flag(d, key.c_str(), legacy);
    Json& adv = object_at(d, "advanced_settings");
    object_at(adv, key)["enabled"] = next;
    // An existing legacy node gets the same value, so readers of either name agree.
    if (adv.contains(legacy) && adv[legacy].is_object()) adv[legacy]["enabled"] = next;
    return true;
  }
  if (action == "params_toggle" && parts.size() == 3) {
    const std::string& bucket = parts[1];
    std::string key = parts[2];
    if (bucket == "filters_enabled") {
      // Aliases are resolved before the check against FILTER_KEYS, so a press can name either form
      // but only a known filter is written.
      if (auto it = _ALIAS_TO_CANON().find(key); it != _ALIAS_TO_CANON().end()) key = it->second;
      if (std::find(FILTER_KEYS.begin(), FILTER_KEYS.end(), key) == FILTER_KEYS.end()) return false;
      // The flag as the menu shows it (aliases folded in), flipped; aliases and "epsilon" go.
      const bool cur = flag(child(_normalize_filters(child(d, "filters_enabled")), key), false);
      Json& f = object_at(d, "filters_enabled");
      // The aliases have to go because _normalize_filters ORs them together: an alias left at true
      // would keep the filter on after it is set to false. params_diff records the removals as
      // nulls, which carries them through the draft to the saved configuration.
      for (const auto& [alias, canon] : _ALIAS_TO_CANON())
        if (canon == key) f.erase(alias);
      f.erase("epsilon");
      f[key] = !cur;
      return true;
    }
    const bool known = (bucket == "position_management" &&
                        std::find(POSITION_KEYS.begin(), POSITION_KEYS.end(), key) != POSITION_KEYS.end()) ||
                       (bucket == "ob_stop" && key == "enabled");
    if (!known) return false;
    Json& b = object_at(d, bucket);
    b[key] = !flag(child(b, key), false);
    return true;
  }
  if (action == "params_log" && parts.size() >= 2 && (parts[1] == "console_level" || parts[1] == "file_level")) {
    Json& lg = object_at(d, "logging");
    const Json& cur = child(lg, parts[1]);
    const std::string c = cur.is_string() ? text::to_upper(cur.get<std::string>()) : std::string("INFO");
    // Two-way switch: INFO becomes DEBUG and every other level becomes INFO, so WARNING goes to
    // INFO first.
    lg[parts[1]] = c == "INFO" ? "DEBUG" : "INFO";
    return true;
  }
  return false;
}

// Cuts at the first max_parts - 1 bars and leaves the rest in the last part: with 3,
// "params_presets|load_snapshot|a|b" ends in "a|b". There is at least one part even for empty
// data, which is why callers can read parts[0] without a size check.
std::vector<std::string> split_data(const std::string& data, std::size_t max_parts) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (parts.size() + 1 < max_parts) {
    const auto bar = data.find('|', start);
    if (bar == std::string::npos) break;
    parts.push_back(data.substr(start, bar - start));
    start = bar + 1;
  }
  parts.push_back(data.substr(start));
  return parts;
}

// Takes the view by reference and is called with temporaries, which is valid because the caller
// awaits it in the same expression. Telegram refuses an edit that changes nothing, as after a
// press on a heading; that error is dropped quietly, and other Telegram errors are logged without
// ending the dialog.
asio::awaitable<void> redraw_menu(Context& ctx, Update& u, const Json& view) {
  const std::string lang = get_ui_language(&view);
  telegram::EditMessageOptions o;
  o.reply_markup = build_params_keyboard(view);
  try {
    co_await ctx.edit_message_text(u, tr("params.title", lang), o);
  } catch (const telegram::TelegramError& e) {
    if (!is_message_not_modified(std::current_exception()))
      QB_LOG_WARNING(plog(), "[PARAMS] Menu update failed: {}", e.what());
  }
}

// Opening in append mode creates the file if missing and keeps its content, but nothing is
// written, so the time is set explicitly. The inner block closes the stream before that. The path
// depends on the current working directory.
void touch_stale_flag() {
  const fs::path p = fs::current_path() / MODELS_STALE_FLAG;
  { std::ofstream out(p, std::ios::app | std::ios::binary); if (!out) throw std::runtime_error("Cannot write " + p.string()); }
  fs::last_write_time(p, fs::file_time_type::clock::now());
}

// The saved configuration reaches logging and the running components.
void after_save(Context& ctx) {
  setup_logging(CONFIG());
  if (config_hook()) {
    auto store = get_app(ctx);
    config_hook()(*store, CONFIG());
  }
}

// Without an explicit keyboard the presets menu is attached, so an error or a result still leaves
// the operator a way on. Like redraw_menu, it must be awaited where it is called, since its string
// arguments are references, often to temporaries.
asio::awaitable<void> presets_reply(Context& ctx, Update& u, const std::string& text, const std::string& lang,
                                    bool markdown, std::optional<Json> keyboard = std::nullopt) {
  telegram::EditMessageOptions o;
  if (markdown) o.parse_mode = "Markdown";
  o.reply_markup = keyboard ? *keyboard : build_presets_keyboard(lang);
  co_await edit_with_plain_retry(ctx, u, text, o);
}

// One named value; kept out of co_await expressions (g++ 12 cannot hold an initializer list there).
std::string tr1(const char* key, const std::string& lang, const char* name, const std::string& value) {
  return tr(key, lang, {{name, value}});
}

std::string trace_of(const std::exception_ptr& e) { return exception_text(e); }

// Serves the presets submenu. Exceptions from file and configuration work are caught into err and
// answered further down, because co_await is not allowed inside a catch block. The outcome goes
// into the message, so the dialog stays open after such a failure.
asio::awaitable<void> handle_presets(Context& ctx, Update& u, const std::vector<std::string>& parts) {
  const std::string sub = parts.size() >= 2 && !parts[1].empty() ? parts[1] : "menu";
  const std::string arg = parts.size() >= 3 ? parts[2] : std::string();
  // Texts in the draft's language, like the menu.
  const Json view = params_view(CONFIG(), patch_of(ctx));
  const std::string lang = get_ui_language(&view);

  if (sub == "menu") {
    co_await presets_reply(ctx, u, tr("params.presets.title", lang) + "\n\n" + tr("params.presets.warning", lang), lang,
                           true);
    co_return;
  }
  if (sub == "back") {
    co_await redraw_menu(ctx, u, params_view(CONFIG(), patch_of(ctx)));
    co_return;
  }
  if (sub == "list") {
    std::vector<std::string> names;
    std::exception_ptr err;
    try {
      names = list_snapshots(presets_folder());
    } catch (...) {
      err = std::current_exception();
    }
    if (err) {
      QB_LOG_ERROR(plog(), "[PARAMS] Snapshot list failed: {}", trace_of(err));
      co_await presets_reply(ctx, u, tr1("params.presets.error", lang, "error", exception_text(err)), lang, true);
      co_return;
    }
    Json listed = Json::array();
    for (const auto& n : names) listed.push_back(n);
    // A later list replaces this one, and params_cmd drops it, so a button on an old keyboard may
    // name a snapshot that load_snapshot no longer accepts.
    ctx.user_data[PARAMS_LISTED_SNAPSHOTS_KEY] = listed;
    if (names.empty()) {
      co_await presets_reply(ctx, u, tr("params.presets.none", lang), lang, false);
    } else {
      co_await presets_reply(ctx, u, tr("params.presets.select", lang), lang, false,
                             _build_snapshot_list_keyboard(names, lang));
    }
    co_return;
  }
  if (sub == "save") {
    std::string file;
    std::exception_ptr err;
    try {
      const fs::path folder = presets_folder();
      const std::string name = generate_snapshot_filename(folder);
      file = save_config_snapshot(get_sanitized_config_snapshot(), name, folder).filename().string();
    } catch (...) {
      err = std::current_exception();
    }
    if (err) {
      QB_LOG_ERROR(plog(), "[PARAMS] Snapshot save failed: {}", trace_of(err));
      co_await presets_reply(ctx, u, tr1("params.presets.error", lang, "error", exception_text(err)), lang, false);
    } else {
      co_await presets_reply(ctx, u, tr1("params.presets.saved_snapshot", lang, "filename", file), lang, true);
    }
    co_return;
  }
  if (sub != "load" && sub != "load_snapshot") co_return;

  std::string done;
  std::exception_ptr err;
  try {
    const fs::path folder = presets_folder();
    Json next;
    if (sub == "load") {
      const std::string name = text::to_lower(text::trim(arg));
      // Only the preset names and their synonyms reach the file look-up.
      if (!canonical_preset_name(name))
        throw PresetNotFoundError("Файл пресета не найден: " + (folder / (name + ".json")).string());
      // Presets are laid over CONFIG(), not over the draft, so pending toggles play no part in the
      // result and are dropped once it is saved.
      next = apply_factory_preset(name, CONFIG(), folder);
      done = tr1("params.presets.loaded_factory", lang, "preset", name);
    } else {
      // Only a snapshot name that the last list showed.
      bool listed = false;
      const Json& shown = child(ctx.user_data, PARAMS_LISTED_SNAPSHOTS_KEY);
      if (shown.is_array())
        for (const Json& n : shown)
          if (n.is_string() && n.get<std::string>() == arg) listed = true;
      if (!listed || !is_snapshot_name(arg))
        throw PresetNotFoundError("Snapshot not found: " + (folder / fs::path(arg)).lexically_normal().string());
      next = apply_preset_to_config(CONFIG(), load_snapshot(arg, folder));
      done = tr1("params.presets.loaded_snapshot", lang, "filename", arg);
    }
    // Order matters: the draft is emptied only after saving and passing on have both succeeded, so
    // a load that fails leaves the pending toggles intact.
    save_full_config(next);
    after_save(ctx);
    ctx.user_data[PARAMS_PATCH_KEY] = Json::object();  // a fresh draft of the saved configuration
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    QB_LOG_ERROR(plog(), "[PARAMS] Preset/snapshot load failed: {}", trace_of(err));
    co_await presets_reply(ctx, u, tr1("params.presets.error", lang, "error", exception_text(err)), lang, true);
  } else {
    // The language is read again because the loaded preset may have changed it; the message text
    // was made earlier, in the draft's language.
    co_await presets_reply(ctx, u, done, get_ui_language(&CONFIG()), true);
  }
}

}  // namespace

void set_params_config_hook(ParamsConfigHook hook) { config_hook() = std::move(hook); }
void set_presets_folder_for_tests(std::optional<fs::path> folder) { presets_folder_override() = std::move(folder); }

// Gives a mapping of filter name to bool under canonical names. When an alias and its canonical
// name both appear, one true is enough to switch the filter on, whatever the order. Values that
// cannot be read as a flag count as false, and input that is not an object gives an empty mapping.
Json _normalize_filters(const Json& flags) {
  Json out = Json::object();
  if (!flags.is_object()) return out;
  for (auto it = flags.begin(); it != flags.end(); ++it) {
    const bool v = flag(it.value(), false);
    std::string key = it.key();
    if (auto a = _ALIAS_TO_CANON().find(key); a != _ALIAS_TO_CANON().end()) key = a->second;
    if (key == "epsilon") continue;
    out[key] = (out.contains(key) && out[key].get<bool>()) || v;
  }
  return out;
}

// Cycles 1m, 5m, 15m and back to 1m after folding other spellings: "M5" is lower-cased to "m5",
// read as "5m" and gives "15m". An unknown value such as "1h" restarts at 1m.
std::string _next_active_tf(const std::string& current) {
  std::string tf = text::to_lower(text::trim(current));
  if (tf == "m1" || tf == "1min") tf = "1m";
  if (tf == "m5" || tf == "5min") tf = "5m";
  if (tf == "m15" || tf == "15min") tf = "15m";
  if (tf == "1m") return "5m";
  if (tf == "5m") return "15m";
  return "1m";
}

// Works on a copy, so live stays untouched. merge_patch replaces values key by key, merges nested
// objects and removes a key whose patch value is null, which is how the draft expresses deletions.
Json params_view(const Json& live, const Json& patch) {
  Json v = live.is_object() ? live : Json::object();
  if (patch.is_object() && !patch.empty()) v.merge_patch(patch);
  return v;
}

// Builds the patch that params_view needs to turn before into after, as long as after holds no
// null values, since null means removal here. Equal values are left out. From {"a":1,"b":2} to
// {"a":1,"c":3} the result is {"c":3,"b":null}. Arrays are not compared element by element but
// taken whole.
Json params_diff(const Json& before, const Json& after) {
  Json out = Json::object();
  const Json& a = before.is_object() ? before : empty_object();
  if (!after.is_object()) return out;
  for (auto it = after.begin(); it != after.end(); ++it) {
    auto o = a.find(it.key());
    if (o == a.end()) out[it.key()] = it.value();
    else if (*o != it.value()) {
      if (o->is_object() && it->is_object()) out[it.key()] = params_diff(*o, *it);
      else out[it.key()] = it.value();
    }
  }
  for (auto it = a.begin(); it != a.end(); ++it)
    if (!after.contains(it.key())) out[it.key()] = nullptr;
  return out;
}

// Adds a later patch to an earlier one, the later winning. {"logging":{"file_level":"INFO"}} and
// {"logging":{"console_level":"DEBUG"}} give both levels under logging. Nulls are copied as values
// instead of erasing the key, because they still have to remove it from the configuration when the
// draft is applied.
void params_compose(Json& first, const Json& second) {
  if (!first.is_object()) first = Json::object();
  if (!second.is_object()) return;
  for (auto it = second.begin(); it != second.end(); ++it) {
    auto f = first.find(it.key());
    if (it->is_object() && f != first.end() && f->is_object()) params_compose(*f, *it);
    else first[it.key()] = it.value();
  }
}

// Draws its marks from the view passed in, so the caller decides whether the draft is included.
// Headings are buttons carrying "noop", which params_callback receives and apply_toggle refuses,
// so a press on one only redraws the menu.
Json build_params_keyboard(const Json& view) {
  const std::string lang = get_ui_language(&view);
  auto t = [&](const char* key, const TextValues& values = {}) { return tr(key, lang, values); };
  std::vector<std::vector<Json>> rows;
  auto header = [&](const char* key) { rows.push_back({button(t(key), "noop")}); };

  header("params.section.strategy");
  const Json& sides = child(view, "trade_sides");
  const std::string side = sides.is_string() ? text::to_lower(sides.get<std::string>()) : std::string("both");
  const bool known_side = side == "both" || side == "long_only" || side == "short_only" || side == "auto";
  rows.push_back({button(t("params.button.tf", {{"value", text::to_upper(shown_timeframe(view))}}), "params_toggle_tf"),
                  button(known_side ? t(("trade_sides." + side).c_str()) : std::string("N/A"), "params_toggle_sides")});
  const std::string setting = get_ui_language_setting(&view);
  rows.push_back({button(t("params.button.language", {{"value", language_setting_name(setting, lang, lang)}}),
                         "params_ui_lang")});

  header("params.section.filters");
  const Json filters = _normalize_filters(child(view, "filters_enabled"));
  for (std::size_t i = 0; i < FILTER_KEYS.size(); i += 2) {
    std::vector<Json> row;
    for (std::size_t k = i; k < i + 2; ++k)
      row.push_back(button(marked(flag(child(filters, FILTER_KEYS[k]), false), translate_filter_label(FILTER_KEYS[k], {}, lang)),
                           std::string("params_toggle|filters_enabled|") + FILTER_KEYS[k]));
    rows.push_back(std::move(row));
  }

  header("params.section.advanced_filters");
  rows.push_back({button(marked(advanced_flag(view, "prebreak_exhaustion_filter", "pre_blowoff_filter"),
                                t("params.button.prebreak_impulse")),
                         "params_adv_toggle|prebreak_exhaustion_filter")});
  rows.push_back({button(marked(advanced_flag(view, "breakout_impulse_check", "impulse_filter"),
                                t("params.button.breakout_impulse")),
                         "params_adv_toggle|breakout_impulse_check")});
  const Json& strat = child(child(view, "strategies_config"), strategy_name(view));
  // Must use the same branch and the same default, true, as params_toggle_retest, or the mark and
  // the flip would disagree. On an untouched strategy the menu shows it on, and the first press
  // writes false.
  const bool retest = flag(child(child(child(strat, retest_tf(strat)), "entry_logic"), "confirm_on_retest"), true);
  rows.push_back({button(marked(retest, t("params.button.retest")), "params_toggle_retest")});

  header("params.section.position_management");
  const Json& pm = child(view, "position_management");
  static const std::map<std::string, const char*> pos_text = {{"break_even_enabled", "params.button.break_even"},
                                                              {"trailing_stop_enabled", "params.button.trailing_stop"},
                                                              {"time_exit_enabled", "params.button.time_exit"}};
  for (const char* key : POSITION_KEYS)
    rows.push_back({button(marked(flag(child(pm, key), false), translate_position_label(key, t(pos_text.at(key)), lang)),
                           std::string("params_toggle|position_management|") + key)});

  header("params.section.smart_sl");
  rows.push_back({button(marked(flag(child(child(view, "ob_stop"), "enabled"), false), t("params.button.smart_sl")),
                         "params_toggle|ob_stop|enabled")});

  header("params.section.logging");
  const Json& lg = child(view, "logging");
  auto level = [&](const char* key, const char* fallback) {
    const Json& v = child(lg, key);
    return text::to_upper(v.is_string() ? v.get<std::string>() : std::string(fallback));
  };
  rows.push_back({button(t("params.button.console", {{"value", level("console_level", "INFO")}}), "params_log|console_level"),
                  button(t("params.button.file", {{"value", level("file_level", "DEBUG")}}), "params_log|file_level")});

  header("params.section.presets");
  rows.push_back({button(t("params.button.presets"), "params_presets|menu")});
  rows.push_back({button(t("params.button.save"), "params_action_save")});
  rows.push_back({button(t("params.button.cancel"), "params_action_cancel")});
  return telegram::inline_keyboard_markup(rows);
}

Json build_presets_keyboard(const std::string& lang) {
  auto t = [&](const char* key) { return tr(key, lang); };
  return telegram::inline_keyboard_markup({
      {button(t("params.presets.menu_header"), "noop")},
      {button(t("params.presets.factory.aggressive"), "params_presets|load|aggressive"),
       button(t("params.presets.factory.neutral"), "params_presets|load|neutral")},
      {button(t("params.presets.factory.conservative"), "params_presets|load|conservative")},
      {button(t("params.presets.load_file"), "params_presets|list")},
      {button(t("params.presets.save_current"), "params_presets|save")},
      {button(t("params.presets.back"), "params_presets|back")},
  });
}

Json _build_snapshot_list_keyboard(std::vector<std::string> names, const std::string& lang) {
  std::sort(names.begin(), names.end(), std::greater<>());
  std::vector<std::vector<Json>> rows;
  for (std::size_t i = 0; i < names.size(); i += 2) {
    std::vector<Json> row;
    for (std::size_t k = i; k < std::min(i + 2, names.size()); ++k) {
      const std::string& n = names[k];
      // A 40-character name becomes its first 14, three dots and its last 15, 32 in all. Only the
      // label is shortened: the callback data keeps the full name, which load_snapshot compares
      // with the remembered list.
      const std::string label = text::utf8_length(n) > 32
                                    ? text::utf8_slice(n, 0, 14) + "..." + text::utf8_slice(n, text::utf8_length(n) - 15)
                                    : n;
      row.push_back(button(label, "params_presets|load_snapshot|" + n));
    }
    rows.push_back(std::move(row));
  }
  rows.push_back({button(tr("params.presets.back", lang), "params_presets|menu")});
  return telegram::inline_keyboard_markup(rows);
}

asio::awaitable<HandlerResult> params_cmd(Update& u, Context& ctx) {
  if (!u.message()) {
    QB_LOG_ERROR(plog(), "[/params] no message to reply to");
    co_return telegram::END;
  }
  // patch_of also makes user_data an object, which the erase by key below needs. With the draft
  // empty, the menu can be built from CONFIG() directly.
  patch_of(ctx) = Json::object();
  ctx.user_data.erase(PARAMS_LISTED_SNAPSHOTS_KEY);
  const std::string lang = get_ui_language(&CONFIG());
  Json keyboard;
  std::exception_ptr err;
  try {
    keyboard = build_params_keyboard(CONFIG());
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    QB_LOG_ERROR(plog(), "[/params] build_params_keyboard crashed: {}", trace_of(err));
    co_await ctx.reply_text(u, tr1("params.error.menu", lang, "error", exception_text(err)));
    co_return telegram::END;
  }
  telegram::SendMessageOptions o;
  o.reply_markup = keyboard;
  co_await ctx.reply_text(u, tr("params.title", lang), o);
  co_return PARAMS_MENU;
}

asio::awaitable<HandlerResult> params_callback(Update& u, Context& ctx) {
  try {
    co_await ctx.answer_callback_query(u);
  } catch (const telegram::TelegramError& e) {
    QB_LOG_DEBUG(plog(), "[PARAMS] answerCallbackQuery failed: {}", e.what());
  }
  const std::string data = u.callback_data();
  const auto parts = split_data(data, 3);
  // Refers to the node inside user_data, so the cancel and save branches must not use it after
  // erasing the key.
  Json& patch = patch_of(ctx);

  const Json view = params_view(CONFIG(), patch);
  const std::string lang = get_ui_language(&view);

  if (parts[0] == "params_action_cancel") {
    ctx.user_data.erase(PARAMS_PATCH_KEY);
    co_await edit_with_plain_retry(ctx, u, tr("params.cancelled", lang));
    co_return telegram::END;
  }

  if (parts[0] == "params_action_save") {
    QB_LOG_INFO(plog(), "[PARAMS_SAVE] Saving configuration...");
    // The toggles are laid over the configuration as it is now, so changes made meanwhile
    // (auto-tuner, reload, AI mode) survive.
    Json merged = params_view(CONFIG(), patch);
    if (merged.contains("filters_enabled") && merged["filters_enabled"].is_object()) {
      try {
        merged["filters_enabled"] = _normalize_filters(merged["filters_enabled"]);
      } catch (const std::exception& e) {
        QB_LOG_WARNING(plog(), "[PARAMS_SAVE] Normalize filters failed: {}", e.what());
      }
    }
    std::exception_ptr err;
    try {
      save_full_config(merged);
      after_save(ctx);
      touch_stale_flag();
    } catch (...) {
      err = std::current_exception();
    }
    // The draft is dropped on failure too, as the dialog ends either way.
    ctx.user_data.erase(PARAMS_PATCH_KEY);
    const std::string saved_lang = get_ui_language(&CONFIG());
    if (err) {
      QB_LOG_ERROR(plog(), "[PARAMS_SAVE] Save failed: {}", trace_of(err));
      co_await edit_with_plain_retry(ctx, u, tr1("params.error.save", saved_lang, "error", exception_text(err)));
    } else {
      co_await edit_with_plain_retry(ctx, u, tr("params.save_success", saved_lang));
    }
    co_return telegram::END;
  }

  if (parts[0] == "params_presets") {
    co_await handle_presets(ctx, u, parts);
    co_return PARAMS_MENU;
  }

  Json after = view;
  // Only what the press changed enters the draft, as a difference from the view; everything else
  // keeps following CONFIG(). An unknown press leaves the draft alone, yet the menu is redrawn.
  if (apply_toggle(after, parts)) params_compose(patch, params_diff(view, after));
  co_await redraw_menu(ctx, u, params_view(CONFIG(), patch_of(ctx)));
  co_return PARAMS_MENU;
}

std::shared_ptr<telegram::ConversationHandler> build_params_conversation() {
  telegram::ConversationHandler::Options o;
  o.name = "params_conversation";
  o.entry_points = {telegram::command_handler("params", params_cmd)};
  // One handler takes both headings and actions. Callback data added to these keyboards must be
  // "noop" or start with "params_", or it will not get here.
  telegram::CallbackMatch own;
  own.exact = {"noop"};
  own.prefixes = {"params_"};
  o.states[PARAMS_MENU] = {telegram::callback_handler(own, params_callback)};
  o.allow_reentry = false;
  return std::make_shared<telegram::ConversationHandler>(o);
}

}  // namespace qb
