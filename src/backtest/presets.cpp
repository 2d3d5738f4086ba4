#include "backtest/presets.hpp"

#include "config/config.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/files.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "runtime/runtime_paths.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fmt/format.h>

namespace qb {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> plog() { return get_logger("presets"); }

bool is_tf_key(const std::string& k) { return k == "1m" || k == "5m" || k == "15m"; }

// A file name without any folder part.
bool is_bare_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  return true;
}

Json read_json_object(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) throw std::runtime_error("Cannot read " + path.string());
  std::string_view s(*bytes);
  if (s.size() >= 3 && s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  Json j = parse_json(s);
  if (!j.is_object()) throw std::runtime_error("Not a JSON object: " + path.string());
  return j;
}

// Every TF branch that is missing (or not a mapping) becomes a copy of the root's other keys.
void ensure_tf_branches(Json& root) {
  if (!root.is_object()) root = Json::object();
  Json common = Json::object();
  for (auto it = root.begin(); it != root.end(); ++it)
    if (!is_tf_key(it.key()) && it.key() != "active_tf") common[it.key()] = it.value();
  for (const char* tf : REQUIRED_TFS)
    if (!root.contains(tf) || !root[tf].is_object()) root[tf] = common;
}

void normalize_branch_names(Json& branch) {
  if (!branch.contains("level_finding") || !branch["level_finding"].is_object()) branch["level_finding"] = Json::object();
  Json& lf = branch["level_finding"];
  static const std::pair<const char*, const char*> kMoves[] = {{"min_touch_count", "min_touches"},
                                                               {"min_distance_bars", "min_bar_distance"},
                                                               {"price_allowance_atr", "proximity_pct"},
                                                               {"cluster_merge_atr", "merge_within_pct"}};
  for (const auto& [from, to] : kMoves) {
    if (!lf.contains(from) || lf.contains(to)) continue;
    lf[to] = lf[from];
    lf.erase(from);
  }
}

void propagate_shortcuts(Json& branch) {
  // A copy: adding keys to the branch moves its entries.
  const Json lf = branch.contains("level_finding") && branch["level_finding"].is_object() ? branch["level_finding"]
                                                                                           : Json::object();
  auto first = [&](const char* a, const char* b) -> const Json* {
    if (lf.contains(a)) return &lf[a];
    if (lf.contains(b)) return &lf[b];
    return nullptr;
  };
  if (!branch.contains("T"))
    if (const Json* v = first("min_touches", "min_touch_count"))
      if (auto n = json_to_int(*v)) branch["T"] = *n;
  if (!branch.contains("D"))
    if (const Json* v = first("min_bar_distance", "min_distance_bars"))
      if (auto n = json_to_int(*v)) branch["D"] = *n;
  if (!branch.contains("PA"))
    if (const Json* v = first("proximity_pct", "price_allowance_atr"))
      if (auto d = json_to_double(*v)) branch["PA"] = *d;
  if (!branch.contains("C")) {
    bool second = false;
    if (branch.contains("confirmation") && branch["confirmation"].is_object() &&
        branch["confirmation"].contains("need_second_close_beyond"))
      second = json_to_bool(branch["confirmation"]["need_second_close_beyond"]).value_or(false);
    branch["C"] = second ? 2 : 1;
  }
}

// A top-level preset section that must be a mapping when present.
const Json* mapping_section(const Json& preset, const char* key) {
  if (!preset.contains(key) || preset[key].is_null()) return nullptr;
  if (!preset[key].is_object()) throw std::invalid_argument(std::string("Preset section '") + key + "' is not a mapping");
  return &preset[key];
}

void merge_toplevel_safe(Json& out, const Json& preset) {
  if (const Json* f = mapping_section(preset, "filters_enabled")) {
    if (!out.contains("filters_enabled") || !out["filters_enabled"].is_object()) out["filters_enabled"] = Json::object();
    _deep_update(out["filters_enabled"], *f);
  }
  if (const Json* a = mapping_section(preset, "advanced_settings")) {
    Json allowed = Json::object();
    for (const auto& k : ADV_ALLOWED_KEYS())
      if (a->contains(k)) allowed[k] = (*a)[k];
    if (!allowed.empty()) {
      if (!out.contains("advanced_settings") || !out["advanced_settings"].is_object())
        out["advanced_settings"] = Json::object();
      _deep_update(out["advanced_settings"], allowed);
    }
  }
  if (const Json* p = mapping_section(preset, "position_management")) {
    if (!out.contains("position_management") || !out["position_management"].is_object())
      out["position_management"] = Json::object();
    _deep_update(out["position_management"], *p);
  }
}

struct ProfileRow {
  double ml_threshold;
  int training_weeks, min_touches, min_bar_distance;
  bool retest_enabled, need_second_close;
  double min_volume_ratio, adx_h1_min, adx_m5_min, hourly_trend_min_abs;
  double breakout_body_min_atr, close_beyond_level_min_atr, max_wick_retrace_atr;
  std::array<bool, 8> filters;  // in FILTER_ORDER
  bool impulse_filter_enabled, breakout_impulse_enabled, smart_sl_enabled;
  int smart_sl_lookback_period;
  double smart_sl_atr_offset_multiplier;
};

constexpr std::array<const char*, 8> FILTER_ORDER = {"adaptive_epsilon",    "multi_tf_trend",     "adx_filter",
                                                     "adx_m5_filter",       "hourly_trend_filter", "daily_trend_filter",
                                                     "h4_trend_filter",     "ml_signal_filter"};
constexpr bool T = true, F = false;

const std::map<std::string, std::map<std::string, ProfileRow>>& MODE_TF_PROFILE() {
  static const std::map<std::string, std::map<std::string, ProfileRow>> m = {
      {"aggressive",
       {{"1m", {0.52, 24, 2, 6, F, F, 1.0, 16.0, 14.0, 0.12, 0.06, 0.04, 0.35, {T, F, F, T, F, F, F, T}, F, F, F, 60, 0.18}},
        {"5m", {0.55, 32, 3, 8, T, F, 1.05, 17.0, 15.0, 0.14, 0.08, 0.06, 0.32, {T, F, T, T, F, F, F, T}, F, F, T, 60, 0.18}},
        {"15m", {0.57, 36, 3, 6, T, F, 1.1, 18.0, 16.0, 0.16, 0.09, 0.07, 0.3, {T, T, T, T, T, F, F, T}, F, F, T, 90, 0.22}}}},
      {"neutral",
       {{"1m", {0.58, 32, 3, 10, T, F, 1.1, 18.0, 15.0, 0.16, 0.09, 0.07, 0.3, {T, F, T, T, T, F, F, T}, F, F, T, 60, 0.18}},
        {"5m", {0.61, 42, 4, 14, T, T, 1.2, 20.0, 17.0, 0.19, 0.1, 0.08, 0.28, {T, T, T, T, T, F, T, T}, F, F, T, 80, 0.2}},
        {"15m", {0.63, 48, 4, 8, T, T, 1.25, 21.0, 18.0, 0.22, 0.11, 0.09, 0.26, {T, T, T, T, T, T, T, T}, T, T, T, 100, 0.24}}}},
      {"conservative",
       {{"1m", {0.64, 48, 4, 16, T, T, 1.4, 22.0, 19.0, 0.23, 0.12, 0.1, 0.22, {T, T, T, T, T, F, T, T}, T, T, T, 90, 0.22}},
        {"5m", {0.67, 52, 5, 22, T, T, 1.7, 24.0, 21.0, 0.27, 0.13, 0.11, 0.2, {T, T, T, T, T, T, T, T}, T, T, T, 110, 0.28}},
        {"15m", {0.69, 52, 5, 10, T, T, 1.8, 25.0, 22.0, 0.3, 0.14, 0.12, 0.18, {T, T, T, T, T, T, T, T}, T, T, T, 120, 0.3}}}},
  };
  return m;
}

std::string utc_stamp(const Clock& clock) {
  const std::time_t t = std::chrono::system_clock::to_time_t(clock.now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H%M%S", &tm);
  return buf;
}

int snapshot_number(const std::string& name) { return std::stoi(name.substr(0, 3)); }

}  // namespace

const std::map<std::string, std::string>& FACTORY_PRESETS() {
  static const std::map<std::string, std::string> m = {
      {"aggressive", "aggressive.json"}, {"neutral", "neutral.json"}, {"conservative", "conservative.json"}};
  return m;
}

const std::vector<std::string>& PB_WHITELIST_SECTION_KEYS() {
  static const std::vector<std::string> v = {"retest",       "scoring",       "breakout",       "ml_infer",
                                             "entry_logic",  "confirmation",  "entry_filters",  "level_finding",
                                             "retest_counter", "signal_filters", "fallback_settings"};
  return v;
}

const std::vector<std::string>& PB_WHITELIST_DIRECT_KEYS() {
  static const std::vector<std::string> v = {"T", "D", "PA", "C", "Brk"};
  return v;
}

const std::vector<std::string>& ADV_ALLOWED_KEYS() {
  static const std::vector<std::string> v = {"impulse_filter", "smart_stop_loss", "breakout_impulse_check"};
  return v;
}

fs::path _presets_root(const std::optional<fs::path>& folder) {
  fs::path root = folder ? *folder : get_writable_code_dir() / "presets";
  fs::create_directories(root);
  return root;
}

std::optional<std::string> canonical_preset_name(std::string_view name) {
  static const std::map<std::string, std::string> table = {
      {"aggressive", "aggressive"},     {"агрессивный", "aggressive"},     {"агрессивная", "aggressive"},
      {"neutral", "neutral"},           {"нейтральный", "neutral"},        {"нейтральная", "neutral"},
      {"conservative", "conservative"}, {"strict", "conservative"},        {"консервативный", "conservative"},
      {"консервативная", "conservative"}};
  // Lower case for the ASCII names; the Cyrillic synonyms are listed in lower case as typed.
  auto it = table.find(text::to_lower(text::trim(name)));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::string _normalize_tf(std::string_view raw) {
  const std::string tf = text::to_lower(text::trim(raw));
  if (tf == "1m" || tf == "m1" || tf == "1min" || tf == "1minute") return "1m";
  if (tf == "5m" || tf == "m5" || tf == "5min" || tf == "5minute") return "5m";
  if (tf == "15m" || tf == "m15" || tf == "15min" || tf == "15minute") return "15m";
  return "5m";
}

Json load_preset_by_name(std::string_view name, const std::optional<fs::path>& folder) {
  const std::string lowered = text::to_lower(text::trim(name));
  const fs::path root = _presets_root(folder);
  const auto canon = canonical_preset_name(lowered);
  const std::string file = canon ? FACTORY_PRESETS().at(*canon) : lowered + ".json";
  const fs::path path = root / file;
  std::error_code ec;
  if (!is_bare_file_name(lowered) || !fs::is_regular_file(path, ec))
    throw PresetNotFoundError("Файл пресета не найден: " + path.string());
  return read_json_object(path);
}

Json apply_preset_to_config(const Json& base_in, const Json& preset_in) {
  Json out = base_in.is_object() ? base_in : Json::object();
  const Json preset = preset_in.is_object() ? preset_in : Json::object();
  if (!out.contains("strategies_config") || !out["strategies_config"].is_object())
    out["strategies_config"] = Json::object();
  Json& sc = out["strategies_config"];
  if (!sc.contains("pivot_breakout") || !sc["pivot_breakout"].is_object()) sc["pivot_breakout"] = Json::object();

  const Json* ppb = cfg_find(preset, "strategies_config.pivot_breakout");
  if (ppb && ppb->is_object() && !ppb->empty()) {
    Json src = *ppb;
    Json result = sc["pivot_breakout"];
    ensure_tf_branches(src);
    ensure_tf_branches(result);
    for (const char* tf : REQUIRED_TFS) {
      const Json& pb = src[tf];
      Json& bb = result[tf];
      for (const auto& k : PB_WHITELIST_SECTION_KEYS())
        if (pb.contains(k) && pb[k].is_object()) bb[k] = pb[k];
      for (const auto& k : PB_WHITELIST_DIRECT_KEYS())
        if (pb.contains(k)) bb[k] = pb[k];
    }
    for (const char* tf : REQUIRED_TFS) normalize_branch_names(result[tf]);
    for (const char* tf : REQUIRED_TFS) propagate_shortcuts(result[tf]);
    sc["pivot_breakout"] = std::move(result);
  } else {
    QB_LOG_WARNING(plog(), "[PRESETS] В пресете нет ветки strategies_config.pivot_breakout — пропущено.");
  }
  merge_toplevel_safe(out, preset);
  QB_LOG_INFO(plog(),
              "[PRESETS] Пресет применён: PB(1m/5m/15m)+safe top-level (filters/advanced/position_mgmt).");
  return out;
}

Json _build_mode_tf_overlay(std::string_view mode_in, std::string_view tf_in) {
  const std::string mode = text::to_lower(text::trim(mode_in));
  const std::string tf = _normalize_tf(tf_in);
  const auto& table = MODE_TF_PROFILE();
  auto mit = table.find(mode);
  const ProfileRow& p = (mit == table.end() ? table.at("neutral") : mit->second).at(tf);

  Json filters = Json::object();
  for (std::size_t i = 0; i < FILTER_ORDER.size(); ++i) filters[FILTER_ORDER[i]] = p.filters[i];
  filters["ml_signal_filter"] = true;

  Json branch = {
      {"ml_infer", {{"enabled", true}, {"threshold", p.ml_threshold}, {"use_calibrated", true}}},
      {"signal_filters",
       {{"ml_gate", {{"enabled", true}, {"threshold", p.ml_threshold}}},
        {"adx_h1", {{"enabled", true}, {"min", p.adx_h1_min}}},
        {"adx_m5", {{"enabled", true}, {"min", p.adx_m5_min}}},
        {"hourly_trend_pct", {{"enabled", true}, {"min_abs", p.hourly_trend_min_abs}}}}},
      {"level_finding", {{"min_touches", p.min_touches}, {"min_bar_distance", p.min_bar_distance}}},
      {"retest", {{"enabled", p.retest_enabled}}},
      {"confirmation", {{"need_second_close_beyond", p.need_second_close}, {"min_volume_ratio", p.min_volume_ratio}}},
      {"entry_filters",
       {{"breakout_body_min_atr", p.breakout_body_min_atr},
        {"close_beyond_level_min_atr", p.close_beyond_level_min_atr},
        {"max_wick_retrace_atr", p.max_wick_retrace_atr}}},
  };
  Json overlay = Json::object();
  overlay["filters_enabled"] = filters;
  overlay["strategies_config"]["pivot_breakout"]["active_tf"] = tf;
  overlay["strategies_config"]["pivot_breakout"][tf] = branch;
  overlay["ml_params"]["feature_sets"]["pivot_breakout"][tf] = {{"prediction_threshold", p.ml_threshold},
                                                                {"training_data_weeks", p.training_weeks}};
  overlay["ml_params"]["training_presets"]["pivot_breakout"][tf] = {{"filters_enabled", filters}};
  overlay["training_quality_gates"][tf] = {
      {"breakout_body_min_atr", p.breakout_body_min_atr},
      {"close_beyond_level_min_atr", p.close_beyond_level_min_atr},
      {"max_wick_retrace_atr", p.max_wick_retrace_atr},
      {"min_adx_h1", p.adx_h1_min},
      {"min_adx_m5", p.adx_m5_min},
      {"require_impulse_pre", {{"enabled", p.impulse_filter_enabled}}},
      {"require_breakout_impulse", {{"enabled", p.breakout_impulse_enabled}}},
      {"level_min_touches", std::max(2, p.min_touches - 1)},
  };
  overlay["advanced_settings"] = {
      {"prebreak_exhaustion_filter", {{"enabled", p.impulse_filter_enabled}}},
      {"breakout_impulse_check", {{"enabled", p.breakout_impulse_enabled}}},
      {"smart_stop_loss",
       {{"enabled", p.smart_sl_enabled},
        {"lookback_period", p.smart_sl_lookback_period},
        {"atr_offset_multiplier", p.smart_sl_atr_offset_multiplier}}},
  };
  return overlay;
}

Json _apply_mode_tf_profile(const Json& cfg, std::string_view mode, std::string_view tf_in) {
  const std::string tf = _normalize_tf(tf_in);
  Json out = cfg.is_object() ? cfg : Json::object();
  _deep_update(out, _build_mode_tf_overlay(mode, tf));
  out["filters_enabled"]["ml_signal_filter"] = true;
  out["strategies_config"]["pivot_breakout"]["active_tf"] = tf;
  return out;
}

std::string _resolve_active_tf_from_config(const Json& cfg) {
  const Json* root = cfg_find(cfg, "strategies_config.pivot_breakout");
  if (!root || !root->is_object()) return "5m";
  const Json* at = root->contains("active_tf") ? &(*root)["active_tf"] : nullptr;
  const std::string tf = _normalize_tf(at && at->is_string() ? at->get<std::string>() : std::string());
  if (root->contains(tf) && (*root)[tf].is_object()) return tf;
  for (const char* t : REQUIRED_TFS)
    if (root->contains(t) && (*root)[t].is_object()) return t;
  return tf;
}

Json apply_factory_preset(std::string_view preset_name, const Json& base, const std::optional<fs::path>& folder) {
  const std::string name = text::trim(preset_name);
  if (name.empty()) throw std::invalid_argument("preset_name is empty");
  const Json preset = load_preset_by_name(name, folder);
  const Json base_copy = base.is_object() ? base : Json::object();
  const std::string tf = _resolve_active_tf_from_config(base_copy);
  Json merged = apply_preset_to_config(base_copy, preset);
  const std::string mode = text::to_lower(name);
  Json out = _apply_mode_tf_profile(merged, mode, tf);
  QB_LOG_WARNING(plog(),
                 "ℹ️ Пресет «{} ({})» загружен. Изменения применятся при следующем запуске торговли/бэктеста.", mode,
                 tf);
  return out;
}

// ---- snapshots ----

bool is_snapshot_name(std::string_view n) {
  // NNN_YYYY-MM-DD_HHMMSS.json
  static constexpr std::string_view shape = "ddd_dddd-dd-dd_dddddd.json";
  if (n.size() != shape.size()) return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(n[i])) : n[i] != shape[i]) return false;
  }
  return true;
}

std::vector<std::string> list_snapshots(const std::optional<fs::path>& folder) {
  const fs::path root = _presets_root(folder);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root)) {
    std::error_code ec;
    if (!e.is_regular_file(ec)) continue;
    const std::string n = e.path().filename().string();
    if (is_snapshot_name(n)) names.push_back(n);
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const int na = snapshot_number(a), nb = snapshot_number(b);
    if (na != nb) return na > nb;
    return a.substr(4) > b.substr(4);  // date, then time
  });
  return names;
}

std::string generate_snapshot_filename(const std::optional<fs::path>& folder, int width, const Clock& clock) {
  int highest = 0;
  for (const auto& n : list_snapshots(folder)) highest = std::max(highest, snapshot_number(n));
  const int next = highest + 1;
  if (width == 3 && next > 999)
    throw std::runtime_error("Snapshot numbers 001-999 are used up; delete old snapshots first.");
  return fmt::format("{:0{}d}_{}.json", next, width, utc_stamp(clock));
}

fs::path save_config_snapshot(const Json& cfg, std::optional<std::string> file_name, const std::optional<fs::path>& folder,
                              const Clock& clock) {
  const fs::path root = _presets_root(folder);
  std::string name = file_name && !file_name->empty() ? *file_name : generate_snapshot_filename(root, 3, clock);
  if (!is_bare_file_name(name)) throw std::invalid_argument("Snapshot name has a folder part: " + name);

  const std::string body = cfg.dump(2, ' ', false, Json::error_handler_t::replace);
  const fs::path tmp = root / (".snapshot-" + std::to_string(clock.now().time_since_epoch().count()) + ".tmp");
  atomic_write_file(tmp, body);
  // A hard link never replaces an existing file: a name taken meanwhile gets the next free number.
  fs::path path;
  for (int attempt = 0;; ++attempt) {
    path = root / name;
    std::error_code ec;
    fs::create_hard_link(tmp, path, ec);
    if (!ec) break;
    if (ec != std::errc::file_exists || !is_snapshot_name(name) || attempt >= 20) {
      fs::remove(tmp, ec);
      throw fs::filesystem_error("Cannot write snapshot", path, ec ? ec : std::make_error_code(std::errc::file_exists));
    }
    name = generate_snapshot_filename(root, 3, clock);
  }
  std::error_code ec;
  fs::remove(tmp, ec);
  QB_LOG_INFO(plog(), "[PRESETS] Конфиг сохранён: {}", path.string());
  return path;
}

Json load_snapshot(std::string_view file_name, const std::optional<fs::path>& folder) {
  const fs::path root = _presets_root(folder);
  const fs::path path = root / fs::path(std::string(file_name));
  std::error_code ec;
  if (!is_snapshot_name(file_name) || !fs::is_regular_file(path, ec))
    throw PresetNotFoundError("Snapshot not found: " + path.string());
  return read_json_object(path);
}

}  // namespace qb
