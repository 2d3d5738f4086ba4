// Operations of the basic and expert views, the help texts, the secrets editor, the connection and
// installed-files checks, the Overview tab, the file shortcuts, diagnostics and the voice preview.
// Until those are built they keep the form whole and do nothing else.
#include "launcher/launcher_window.hpp"

#include "launcher/field_values.hpp"
#include "launcher/launcher_window_parts.hpp"
#include "platform/base/text.hpp"

namespace qb::launcher {

void QuorvelLauncher::_ensure_mode_state() {
  const std::string mode = text::to_lower(text::trim(ui_mode));
  ui_mode = mode == "expert" ? "expert" : "basic";
  if (!_tooltip_controller) _tooltip_controller = std::make_unique<LauncherDelayedTooltip>(this, LAUNCHER_TOOLTIP_DELAY_MS);
}

void QuorvelLauncher::_on_mode_changed(int) {}

std::string QuorvelLauncher::_launcher_mode_name_v1(const std::string& mode) const {
  return mode == "expert" ? _ui("Экспертный", "Expert") : _ui("Обычный", "Basic");
}

void QuorvelLauncher::_launcher_update_header_mode_text_v1() {}

std::vector<FieldSpec> QuorvelLauncher::_visible_specs_for_tab(const std::string& tab) {
  std::vector<FieldSpec> out;
  for (auto& s : _field_specs())
    if (s.tab == tab) out.push_back(std::move(s));
  return out;
}

void QuorvelLauncher::_launcher_refresh_form_tab_visibility_v1(const std::string&) {}
void QuorvelLauncher::_launcher_sync_risk_mode_ui_v1() {}
void QuorvelLauncher::_launcher_sync_retest_toggle_v1(const std::string&) {}

std::string QuorvelLauncher::_launcher_short_help_v1(const FieldSpec&) { return {}; }
std::string QuorvelLauncher::_launcher_field_unit_v1(const FieldSpec&) { return {}; }
std::string QuorvelLauncher::_launcher_full_tooltip_text_v1(const FieldSpec&) { return {}; }

// Without the system voice list: the configured voice, else the field's default, so that the value
// the card shows is always one the save accepts.
ChoiceList QuorvelLauncher::_voice_choices() {
  std::string name = text::trim(value_text(deep_get_value(current_config, "voice.voice_name", Json(""))));
  if (name.empty() || name == "None") name = "Irina";
  return {{name, name}};
}

void QuorvelLauncher::_launcher_preview_voice_v5() {}

void QuorvelLauncher::_build_overview_tab(QWidget*) {}
void QuorvelLauncher::_build_integrations_tab(QWidget*) {}
void QuorvelLauncher::save_env_changes() {}
void QuorvelLauncher::_launcher_refresh_env_status() {}
void QuorvelLauncher::_run_connection_checks_async() {}
void QuorvelLauncher::_start_hash_check() {}
void QuorvelLauncher::send_diagnostics() {}
void QuorvelLauncher::send_to_support() {}
void QuorvelLauncher::open_logs() {}
void QuorvelLauncher::open_trade_history() {}
void QuorvelLauncher::open_trade_charts() {}
void QuorvelLauncher::open_autotuner_state() {}

}  // namespace qb::launcher
