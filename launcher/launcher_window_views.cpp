// The basic and expert views: the mode preference file, which cards and sections each view shows,
// the risk-size and retest reactions, and the card texts (summary, unit, tooltip).
#include "launcher/launcher_window.hpp"

#include "launcher/field_help.hpp"
#include "launcher/field_values.hpp"
#include "launcher/launcher_window_parts.hpp"
#include "launcher/text_util.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"

#include <QComboBox>
#include <QLayoutItem>
#include <QVBoxLayout>

namespace fs = std::filesystem;

namespace qb::launcher {
namespace {

const std::set<std::string>& basic_paths() {
  static const std::set<std::string> kPaths = {
      "leverage", "trade_sides", "active_strategy", "backtest_initial_capital",
      "voice.enabled", "voice.voice_name", "voice.rate", "voice.volume",
      "strategies_config.pivot_breakout.active_tf",
      "risk_management.risk_mode", "risk_management.risk_amount", "risk_management.risk_percent",
      "risk_management.max_open_positions", "risk_management.trade_cooldown_minutes",
      "risk_management.risk_per_trade_pct", "risk_management.max_margin_allocation_percent",
      "risk_management.max_total_risk_exposure_percent",
      "transaction_costs.commission_rate", "transaction_costs.stop_slippage_pct",
      "transaction_costs.backtest_slippage_multiplier",
      "filters_enabled.adaptive_epsilon", "filters_enabled.multi_tf_trend", "filters_enabled.adx_filter",
      "filters_enabled.adx_m5_filter", "filters_enabled.hourly_trend_filter", "filters_enabled.daily_trend_filter",
      "filters_enabled.h4_trend_filter", "filters_enabled.ml_signal_filter",
      "ai_assistant.enabled", "ai_assistant.mode", "ai_assistant.trade_guard.enabled",
      "ai_assistant.trade_guard.min_rr", "ai_assistant.providers.openai_enabled",
      "ai_assistant.providers.gemini_enabled", "ai_assistant.providers.cryptoquant_enabled",
      "position_management.break_even_enabled", "position_management.break_even_activation_rr",
      "position_management.trailing_stop_enabled", "position_management.trailing_mode",
      "position_management.trailing_stop_distance_atr", "position_management.time_exit_enabled",
      "position_management.time_exit_minutes", "ob_stop.enabled",
  };
  return kPaths;
}

const std::set<std::string>& basic_strategy_suffixes() {
  static const std::set<std::string> kSuffixes = {
      "level_finding.timeframe", "level_finding.min_touches", "level_finding.proximity_pct",
      "level_finding.lookback_period", "level_finding.min_bar_distance", "entry_logic.breakout_epsilon_pct",
      "entry_logic.confirm_on_retest", "entry_logic.retest_epsilon_pct", "entry_logic.retest_timeout_bars",
      "entry_logic.retest_confirmation_bars", "entry_logic.breakout_confirm_by_close",
  };
  return kSuffixes;
}

constexpr std::string_view kBranch = "strategies_config.pivot_breakout.";

std::string normalized_risk_mode(const Json& v) {
  std::string m = text::to_lower(text::trim(v.is_string() ? v.get<std::string>() : value_text(v)));
  if (m.empty() || (m != "amount" && m != "percent")) return "amount";
  return m;
}

}  // namespace

// ---- preference file ----

Json QuorvelLauncher::_launcher_load_ui_prefs_v1() {
  const fs::path p = paths().launcher_ui_prefs_path();
  std::error_code ec;
  if (!fs::exists(p, ec)) return Json::object();
  try {
    auto bytes = read_file(p);
    if (!bytes) throw std::runtime_error("cannot read " + p.string());
    Json j = parse_json(*bytes);
    return j.is_object() ? j : Json::object();
  } catch (const std::exception& e) {
    log()->warn("launcher ui prefs read failed: {}", e.what());
    return Json::object();
  }
}

void QuorvelLauncher::_launcher_save_ui_prefs_v1(const Json& prefs) {
  try {
    atomic_write_file(paths().launcher_ui_prefs_path(), prefs.dump(2, ' ', false, Json::error_handler_t::replace));
  } catch (const std::exception& e) {
    log()->warn("launcher ui prefs save failed: {}", e.what());
  }
}

// ---- mode ----

void QuorvelLauncher::_ensure_mode_state() {
  const std::string mode = text::to_lower(text::trim(ui_mode));
  if (mode != "basic" && mode != "expert") {
    const Json prefs = _launcher_load_ui_prefs_v1();
    const Json stored = prefs.value("ui_mode", Json(""));
    const std::string s = text::to_lower(text::trim(stored.is_string() ? stored.get<std::string>() : ""));
    ui_mode = s == "expert" ? "expert" : "basic";
  }
  if (!_tooltip_controller) _tooltip_controller = std::make_unique<LauncherDelayedTooltip>(this, LAUNCHER_TOOLTIP_DELAY_MS);
}

void QuorvelLauncher::_set_ui_mode(const std::string& mode) {
  const std::string m = text::to_lower(text::trim(mode));
  ui_mode = m == "expert" ? "expert" : "basic";
  Json prefs = _launcher_load_ui_prefs_v1();
  prefs["ui_mode"] = ui_mode;
  _launcher_save_ui_prefs_v1(prefs);
}

void QuorvelLauncher::_on_mode_changed(int index) {
  if (!header_mode_combo) return;
  auto it = header_mode_map.find(header_mode_combo->itemText(index));
  if (it == header_mode_map.end()) return;
  _capture_widget_values_to_working_config();
  _set_ui_mode(it->second);
  set_status(_ui("Режим launcher изменён", "Launcher mode changed"));
  after_idle([this] { _refresh_mode_views(); });
}

void QuorvelLauncher::_refresh_mode_views() {
  _capture_widget_values_to_working_config();
  _launcher_update_header_mode_text_v1();
  for (const auto& tab : FORM_TABS())
    if (_built_tabs.count(tab)) _launcher_refresh_form_tab_visibility_v1(tab);
  try {
    _refresh_validation_summary();
  } catch (const std::exception&) {
  }
  _launcher_schedule_preview_refresh_v1();
}

std::string QuorvelLauncher::_launcher_mode_name_v1(const std::string& mode) const {
  return mode == "expert" ? _ui("Экспертный", "Expert") : _ui("Обычный", "Basic");
}

void QuorvelLauncher::_launcher_update_header_mode_text_v1() {
  header_mode_status_var->set(_ui("Текущий режим:", "Current mode:") + " " + _launcher_mode_name_v1(ui_mode));
}

// ---- what a view shows ----

std::string QuorvelLauncher::_launcher_active_strategy_tf_v1() {
  // A timeframe chosen on its card but not saved yet counts; the other cards are not copied here,
  // so building a tab never writes the defaults its cards show into the working configuration.
  const std::string path = "strategies_config.pivot_breakout.active_tf";
  const Json v = _launcher_read_normalized_binding_value_v1(path).value_or(deep_get_value(current_config, path, Json("1m")));
  std::string tf = text::to_lower(text::trim(v.is_string() ? v.get<std::string>() : value_text(v)));
  return tf == "5m" || tf == "15m" ? tf : "1m";
}

std::optional<Json> QuorvelLauncher::_launcher_read_normalized_binding_value_v1(const std::string& path) {
  FieldBinding* b = binding(path);
  if (!b || !b->widget) return std::nullopt;
  if (b->field_spec.kind == FieldKind::boolean) return Json(b->toggle_state);
  if (b->field_spec.kind == FieldKind::choice) {
    const std::string shown = text::trim(static_cast<QComboBox*>(b->widget)->currentText().toStdString());
    auto it = b->display_to_value.find(shown);
    return Json(it == b->display_to_value.end() ? shown : it->second);
  }
  ParseResult r = parse_field_value(b->field_spec, binding_raw_value(*b), active_language);
  if (!r.ok) return std::nullopt;
  return r.value;
}

std::string QuorvelLauncher::_launcher_normalized_risk_mode_v1() {
  if (auto v = _launcher_read_normalized_binding_value_v1("risk_management.risk_mode")) return normalized_risk_mode(*v);
  return normalized_risk_mode(deep_get_value(current_config, "risk_management.risk_mode", Json("amount")));
}

bool QuorvelLauncher::_launcher_field_visible_in_current_view_v1(const FieldSpec& field_spec, const std::string& active_tf,
                                                                  const std::string& risk_mode) {
  bool pass = ui_mode == "expert" || basic_paths().count(field_spec.path) > 0;
  if (!pass) {
    const std::string head = std::string(kBranch) + active_tf + ".";
    pass = field_spec.path.rfind(head, 0) == 0 && basic_strategy_suffixes().count(field_spec.path.substr(head.size())) > 0;
  }
  if (!pass) return false;
  if (field_spec.path == "risk_management.risk_amount") return risk_mode == "amount";
  if (field_spec.path == "risk_management.risk_percent") return risk_mode == "percent";
  return true;
}

std::vector<FieldSpec> QuorvelLauncher::_visible_specs_for_tab(const std::string& tab) {
  const std::string mode =
      normalized_risk_mode(deep_get_value(current_config, "risk_management.risk_mode", Json("amount")));
  std::vector<FieldSpec> out;
  for (auto& s : _field_specs()) {
    if (s.tab != tab) continue;
    if (ui_mode != "expert" && !basic_paths().count(s.path)) continue;
    if (tab == "risk" && mode == "percent" && s.path == "risk_management.risk_amount") continue;
    if (tab == "risk" && mode != "percent" && s.path == "risk_management.risk_percent") continue;
    out.push_back(std::move(s));
  }
  return out;
}

void QuorvelLauncher::_launcher_refresh_form_tab_visibility_v1(const std::string& tab) {
  if (tab.empty()) return;
  auto it = _tab_form_meta.find(tab);
  if (it == _tab_form_meta.end()) return;
  FormRecord& form = it->second;
  const std::string tf = _launcher_active_strategy_tf_v1();
  const std::string risk = _launcher_normalized_risk_mode_v1();
  std::string upper = text::to_upper(tf);
  if (ui_mode == "expert")
    form.intro_var->set(_ui("Экспертный режим показывает расширенные параметры стратегии, фильтров, AI и исполнения. "
                            "Меняйте их только если понимаете влияние на торговлю.",
                            "Expert mode exposes deeper strategy, filter, AI, and execution parameters. Change them "
                            "only if you understand their trading impact."));
  else
    form.intro_var->set(_ui("Обычный режим показывает только часто используемые параметры. Для вкладки стратегии "
                            "показывается активная ветка " + upper + ".",
                            "Basic mode shows only the most frequently used settings. On the Strategy tab, only the "
                            "active " + upper + " branch is shown."));
  std::map<std::string, bool> shown;
  for (auto& [path, rec] : form.fields) {
    const bool v = _launcher_field_visible_in_current_view_v1(rec.field_spec, tf, risk);
    shown[path] = v;
    if (rec.holder) rec.holder->setVisible(v);
  }
  // Sections below the intro line: the shown ones in creation order, 12 px apart.
  QVBoxLayout* col = form.layout;
  if (!col) return;
  while (col->count() > 2) {
    QLayoutItem* item = col->takeAt(2);
    if (QWidget* w = item->widget()) w->hide();
    delete item;
  }
  for (const auto& name : form.section_order) {
    SectionRecord& s = form.sections[name];
    int visible = 0;
    for (const auto& p : s.paths) visible += shown[p] ? 1 : 0;
    s.count_var->set(_ui("Показано полей:", "Visible fields:") + " " + std::to_string(visible) + _ui(" из ", " of ") +
                     std::to_string(s.paths.size()));
    if (visible > 0 && s.frame) {
      col->addWidget(s.frame);
      s.frame->show();
      col->addSpacing(12);
    }
  }
  col->addStretch(1);
}

// ---- reactions ----

void QuorvelLauncher::_launcher_sync_risk_mode_ui_v1() {
  if (auto v = _launcher_read_normalized_binding_value_v1("risk_management.risk_mode"))
    deep_set_value(current_config, "risk_management.risk_mode", normalized_risk_mode(*v));
  for (const char* path : {"risk_management.risk_amount", "risk_management.risk_percent"}) {
    FieldBinding* b = binding(path);
    if (!b) continue;
    ParseResult r = parse_field_value(b->field_spec, binding_raw_value(*b), active_language);
    if (r.ok) deep_set_value(current_config, path, std::move(r.value));
  }
}

void QuorvelLauncher::_launcher_sync_retest_toggle_v1(const std::string& path) {
  const std::string marker = ".entry_logic.confirm_on_retest";
  const auto at = path.find(marker);
  const std::string head = "pivot_breakout.";
  const auto tf_at = path.find(head);
  if (at == std::string::npos || tf_at == std::string::npos || tf_at + head.size() > at) return;
  const std::string tf = path.substr(tf_at + head.size(), at - tf_at - head.size());
  Json value;
  if (FieldBinding* b = binding(path)) value = b->toggle_state;
  else value = py_truthy(deep_get_value(current_config, path, Json(false)));
  deep_set_value(current_config, path, value);
  deep_set_value(current_config, std::string(kBranch) + tf + ".retest.enabled", value);
}

// ---- card texts ----

std::string QuorvelLauncher::_launcher_short_help_v1(const FieldSpec& field_spec) { return short_help(field_spec); }
std::string QuorvelLauncher::_launcher_field_unit_v1(const FieldSpec& field_spec) {
  return plain_field_unit(field_spec, active_language);
}
std::string QuorvelLauncher::_launcher_full_tooltip_text_v1(const FieldSpec& field_spec) {
  return full_tooltip_text(field_spec, current_config, _launcher_default_value_for_spec(field_spec), active_language);
}

}  // namespace qb::launcher
