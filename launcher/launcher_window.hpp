#pragma once
// QuorvelLauncher: the launcher's one window and its controller. Every widget, the working
// configuration, the field bindings and the process record belong to the window thread.
#include "diagnostics/diagnostics_bundle.hpp"
#include "launcher/dialog_service.hpp"
#include "launcher/env_editor.hpp"
#include "launcher/field_catalogue.hpp"
#include "launcher/launcher_paths.hpp"
#include "launcher/process_control.hpp"
#include "launcher/text_var.hpp"
#include "platform/base/json.hpp"

#include <QCheckBox>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QProcessEnvironment>
#include <QSize>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProcess;
class QPushButton;
class QScrollArea;
class QShortcut;
class QSlider;
class QTabWidget;
class QTimer;
class QVBoxLayout;

namespace qb::launcher {

class LauncherDelayedTooltip;
class WheelRouter;

// Where a support upload went: the chat and topic, and whether that chat is the support chat (not
// the user's own chat used when no support chat is configured).
struct SupportDeliveryResult {
  std::string chat_id;
  std::optional<std::string> thread_id;
  bool support_chat = true;
};
// Uploads a built bundle: (bundle, case type, source, user context).
using SupportSender = std::function<SupportDeliveryResult(const diagnostics::SupportBundle&, const std::string&,
                                                          const std::string&, const Json&)>;

// What the window is given at construction.
struct LauncherOptions {
  LauncherPaths paths;
  std::string app_version = LAUNCHER_DEFAULT_VERSION;
  // The shared configuration module failed to load with this text; nullopt when it is available.
  std::optional<std::string> runtime_config_error;
  // The user data folder could not be prepared (or the launcher log opened) with this text.
  std::optional<std::string> data_folder_error;
  // The environment the bot inherits: the launcher's own, before ".env" was read into it.
  QProcessEnvironment child_base_environment = QProcessEnvironment::systemEnvironment();
  std::shared_ptr<DialogService> dialogs;  // the real dialogs when null
  std::optional<QStringList> bot_command;  // instead of the resolved bot command
  StopTimings stop_timings;
  std::optional<QSize> screen_size;  // instead of the primary screen's size
  bool start_timers = true;          // the 4 s status loop and the installed-files check
  double network_timeout_sec = 6.0;  // each connection-check request
  std::filesystem::path code_root;   // the launcher's own code folder; empty: the install folder
  SupportSender support_sender;      // the support delivery; none: the Bot API upload
  // Builds a bundle (off the window thread for Diagnostics); none: create_support_bundle.
  std::function<diagnostics::SupportBundle(const diagnostics::SupportBundleOptions&)> bundle_builder;
};

// The Bot API upload of the diagnostics library, with its target.
SupportSender bot_api_support_sender();

// The window size for a screen size (1280 x 860 when it reports 0) and the minimum size.
struct WindowSize {
  QSize size;
  QSize minimum;
};
WindowSize launcher_window_size(QSize screen);

// The status line as the footer shows it: "Ready" for nothing, the missing-config text, at most 140 characters.
std::string _launcher_compact_status_text_v2(std::string_view language, std::string_view text);

class QuorvelLauncher : public QWidget {
 public:
  static constexpr int REFRESH_INTERVAL_MS = 4000;
  static constexpr double NETWORK_TIMEOUT_SEC = 6.0;
  static constexpr int LAUNCHER_TOOLTIP_DELAY_MS = 2000;
  static constexpr int PREVIEW_REFRESH_DELAY_MS = 220;
  // A started bot that ends within this time failed to start.
  static constexpr int EARLY_EXIT_WINDOW_MS = 20000;

  explicit QuorvelLauncher(LauncherOptions options, QWidget* parent = nullptr);
  ~QuorvelLauncher() override;

  // One binding per built field card.
  struct FieldBinding {
    FieldSpec field_spec;
    QWidget* widget = nullptr;  // toggle button, drop-down, entry or slider
    QLabel* volume_label = nullptr;
    bool toggle_state = false;
    TextVarPtr error_var = make_var();
    TextVarPtr warning_var = make_var();
    QLabel* error_label = nullptr;
    QLabel* warning_label = nullptr;
    std::vector<Choice> options;                        // drop-down: (value, label) in list order
    std::map<std::string, std::string> display_to_value;  // drop-down only
    std::map<std::string, std::string> value_to_display;  // drop-down only
    Json shown_at_build;  // the card's value when it was built; a different value is a user's edit
  };
  struct SectionRecord {
    QWidget* frame = nullptr;
    TextVarPtr count_var = make_var();
    std::vector<std::string> paths;
    int columns = 1;
  };
  struct FieldRecord {
    QWidget* holder = nullptr;
    FieldSpec field_spec;
    std::string section;
  };
  struct FormRecord {
    TextVarPtr intro_var = make_var();
    QVBoxLayout* layout = nullptr;  // the tab's column of intro and sections
    std::map<std::string, SectionRecord> sections;
    std::vector<std::string> section_order;
    std::map<std::string, FieldRecord> fields;
  };

  // ---- texts and language ----
  std::string _ui(std::string_view ru, std::string_view en) const;
  QString ui(std::string_view ru, std::string_view en) const { return QString::fromStdString(_ui(ru, en)); }
  void _sync_active_language();

  // ---- building the window ----
  void _build_ui();
  void _rebuild_ui() { _build_ui(); }
  std::string _current_tab_key() const;
  void _build_tab_content(const std::string& key);
  void _on_notebook_tab_changed(int index);
  std::vector<std::pair<std::string, std::string>> _launcher_tab_definitions_v1();
  void _load_logo_assets();

  // ---- unsaved state, title, status ----
  bool has_pending_changes() const { return unsaved_changes || env_dirty; }
  std::string _dirty_state_text() const;
  const char* _dirty_state_colour() const;
  std::string _window_title() const;
  void _update_window_title();
  void refresh_dirty_state(const std::string& status_text = {});
  void _set_unsaved(bool flag, const std::string& status_text = {});
  void _mark_dirty();
  void set_status(const std::string& text) { bottom_status_var->set(text); }
  void _on_header_language_changed(int index);
  // The close request: true when the window may close.
  bool on_close();
  void _launcher_schedule_preview_refresh_v1();
  void _launcher_open_external_url_v1(const QString& url);
  QString _launcher_telegram_channel_url_v1() const;

  // ---- field catalogue, cards, values ----
  std::vector<FieldSpec> _field_specs();
  void _build_form_tab(QWidget* parent, const std::string& tab);
  void _build_compact_field_card(QWidget* parent, const FieldSpec& field_spec, bool wide);
  Json _format_config_value(const FieldSpec& field_spec) const;
  FieldBinding* binding(const std::string& path);
  // The card's value as the capture reads it: truth value, option value, or stripped text / slider value.
  Json binding_raw_value(const FieldBinding& b) const;
  // Whether the card's value belongs in the configuration: its key is there already, or the user
  // changed the card. An untouched card of an absent key leaves the key absent.
  bool binding_writes(const FieldBinding& b, const Json& config) const;
  void _launcher_on_field_change_v5(const std::string& path);
  void _launcher_on_field_commit(const std::string& path);
  void _set_field_error(const std::string& path, const std::string& message = {});
  void _clear_field_errors();
  void _launcher_apply_toggle_button_v2(QPushButton* button, bool on) const;
  std::string _launcher_toggle_text_v2(bool on) const;

  // ---- validation ----
  void _update_field_warning(const std::string& path, const Json& stored);
  bool validate_single_field(const std::string& path);
  void _refresh_validation_summary();
  void _ensure_feedback_state();

  // ---- working configuration ----
  // With `retry_shared_load` (Reload), the shared configuration that failed before is loaded again.
  void _load_runtime_config(bool retry_shared_load = false);
  // Loads the shared configuration again; true when it now loads (its start error is then gone).
  bool _retry_shared_config_load();
  // Why the configuration did not load: the bot's reading of the file (line and column), or the
  // load's own text without the bot's fatal wording.
  std::string _config_problem_reason() const;
  // The footer text of a configuration that did not load, in the window's language; empty when it loaded.
  std::string _config_problem_status() const;
  void _capture_widget_values_to_working_config();
  void _save_config();
  void make_manual_backup();
  void _reload_config_from_disk();
  void _load_config_from_dialog();
  const Json& _launcher_reference_defaults();
  Json _launcher_default_value_for_spec(const FieldSpec& field_spec);
  bool _launcher_apply_default_to_field(const std::string& path);
  void reset_field_to_default(const std::string& path);
  void restore_section_defaults(const std::string& tab, const std::string& section);
  void _build_advanced_tab(QWidget* parent);
  void _refresh_preview();
  void open_config_backups();
  // Opens a file or folder with the desktop, or says that it is missing or could not be opened.
  void _open_path(const std::filesystem::path& path);

  // ---- bot process ----
  void start_bot();
  void stop_bot();
  // The end of the stop sequence that ran off the window thread.
  void _on_bot_stop_finished(std::int64_t pid, bool stopped);
  // The end of a child started here: an end soon after the start is reported as a failed start.
  void _on_bot_process_finished(std::int64_t pid, int exit_code, bool crashed);
  // Start, Stop, Diagnostics and Support as the running stop and bundle build allow.
  void _launcher_apply_busy_buttons(bool bot_running);
  void refresh_status(bool run_connection_checks);
  // The process line of a running bot: "Running (PID n)", or what its log says is wrong.
  std::string _bot_running_text(const Json& record, std::int64_t pid);
  // Why a start ended before the bot wrote a log line: what the bot reads first (the data folder,
  // config.yaml), in the window's language; empty when both are fine.
  std::string _bot_start_problem() const;
  // The Binance card of a bot the exchange refuses ("" while it does not).
  std::string _bot_exchange_card_text() const;
  void _refresh_loop();
  QStringList _resolve_bot_command() const;

  // ---- basic and expert views ----
  void _ensure_mode_state();
  Json _launcher_load_ui_prefs_v1();
  void _launcher_save_ui_prefs_v1(const Json& prefs);
  void _set_ui_mode(const std::string& mode);
  void _on_mode_changed(int index);
  void _refresh_mode_views();
  std::string _launcher_mode_name_v1(const std::string& mode) const;
  void _launcher_update_header_mode_text_v1();
  std::string _launcher_active_strategy_tf_v1();
  std::string _launcher_normalized_risk_mode_v1();
  std::optional<Json> _launcher_read_normalized_binding_value_v1(const std::string& path);
  bool _launcher_field_visible_in_current_view_v1(const FieldSpec& field_spec, const std::string& active_tf,
                                                  const std::string& risk_mode);
  std::vector<FieldSpec> _visible_specs_for_tab(const std::string& tab);
  void _launcher_refresh_form_tab_visibility_v1(const std::string& tab);
  void _launcher_sync_risk_mode_ui_v1();
  void _launcher_sync_retest_toggle_v1(const std::string& path);

  // ---- card texts ----
  std::string _launcher_short_help_v1(const FieldSpec& field_spec);
  std::string _launcher_field_unit_v1(const FieldSpec& field_spec);
  std::string _launcher_full_tooltip_text_v1(const FieldSpec& field_spec);

  // ---- voice ----
  ChoiceList _voice_choices();
  std::pair<double, int> _launcher_resolve_voice_volume_v2();
  void _launcher_preview_voice_v5();

  // ---- tab building blocks ----
  using ButtonRow = std::vector<std::tuple<const char*, const char*, std::function<void()>>>;
  // A titled box added to `column` with 10 px below it.
  QGroupBox* _launcher_titled_box(QWidget* parent, QVBoxLayout* column, const QString& title);
  // One row of buttons (Russian text, English text, action), left-aligned.
  void _launcher_button_row(QWidget* owner, QVBoxLayout* into, const ButtonRow& items);

  // ---- overview ----
  void _build_overview_tab(QWidget* parent);
  std::string _launcher_status_badge_text(const std::string& level) const;
  QGroupBox* _launcher_status_card(QWidget* parent, QHBoxLayout* row, const QString& title, const TextVarPtr& var,
                                   const QString& description);

  // ---- secrets editor ----
  void _build_integrations_tab(QWidget* parent);
  EnvValues _launcher_get_effective_env_values();
  EnvValues _launcher_snapshot_env_values_v1();
  void _launcher_apply_env_status(const EnvValues& values);
  void _launcher_apply_env_field_diagnostics(const EnvValues& values);
  void _launcher_refresh_env_status();
  void _launcher_load_env_editor_values(bool mark_clean);
  void _launcher_fill_env_entries();
  void _launcher_on_env_field_change(const std::string& key, const QString& text);
  void _launcher_update_env_secret_visibility();
  void save_env_changes();
  void reload_env_changes();

  // ---- checks ----
  void _launcher_ensure_freshness_state();
  void _run_connection_checks_async();
  void _start_hash_check();
  bool refresh_loop_armed() const;

  // ---- file shortcuts and support ----
  void _launcher_open_first_existing_path(const std::vector<std::filesystem::path>& candidates);
  void open_install_dir();
  void open_data_dir();
  void open_env();
  void open_config();
  void open_logs();
  void open_bot_logs();
  void open_launcher_logs();
  void open_backtest_logs();
  void open_trade_history();
  void open_trade_charts();
  void open_autotuner_state();
  Json _launcher_support_config_snapshot();
  Json _launcher_support_user_context() const;
  diagnostics::SupportBundleOptions _launcher_support_bundle_options(const std::string& case_type);
  diagnostics::SupportBundle _launcher_build_support_bundle(const std::string& case_type);
  void send_diagnostics();
  void _on_diagnostics_built(const diagnostics::SupportBundle& bundle, const std::string& error);
  std::optional<std::string> _prompt_support_reason();
  void send_to_support();
  void _on_support_sent(const diagnostics::SupportBundle& bundle, const SupportDeliveryResult& target,
                        const std::string& error);

  // ---- window-thread scheduling ----
  // Runs `fn` on the window thread once pending events are handled.
  void after_idle(std::function<void()> fn);
  // From any thread: schedules `fn` on the window thread of `window`; false when the window is gone.
  static bool post_to_window(const QPointer<QuorvelLauncher>& window, std::function<void()> fn);
  // From any thread: runs `fn` with the window on its thread if it still exists then.
  static bool post_result(const QPointer<QuorvelLauncher>& window, std::function<void(QuorvelLauncher&)> fn);

  // ---- state (window thread only) ----
  LauncherOptions options;
  const LauncherPaths& paths() const { return options.paths; }
  DialogService& dialogs() { return *options.dialogs; }
  std::shared_ptr<spdlog::logger> log() const { return launcher_log(); }

  Json current_config = Json::object();
  std::filesystem::path loaded_from_path;
  std::string last_saved_at, last_backup_path, config_load_error;
  bool unsaved_changes = false;
  bool config_stand_in = false;  // the working configuration is the stand-in of a failed read
  bool suspend_dirty = false;
  bool env_dirty = false;
  bool connection_check_running = false;
  bool diagnostics_running = false;  // a bundle is being built off the window thread
  bool support_running = false;      // a support bundle is being built and sent off the window thread
  bool stop_running = false;         // the stop sequence runs off the window thread
  bool bot_running_shown = false;    // the last status refresh found the bot running
  std::string active_language_setting = "ru";
  std::string active_language = "ru";
  std::string ui_mode;

  TextVarPtr install_path_var = make_var(), data_path_var = make_var(), config_target_var = make_var(),
             config_source_var = make_var(), config_last_saved_var = make_var(), config_backup_var = make_var(),
             env_status_var = make_var(), process_var = make_var(), manifest_var = make_var(),
             binance_status_var = make_var(), tg_bot_status_var = make_var(), tg_logger_status_var = make_var(),
             env_details_var = make_var(), status_refreshed_var, connection_checked_var;
  TextVarPtr bottom_status_var = make_var();
  TextVarPtr unsaved_var = make_var();
  TextVarPtr footer_status_var = make_var();
  TextVarPtr header_mode_status_var = make_var();
  TextVarPtr validation_summary_var;  // created on first need

  // The ".env" editor. Its texts live here, not in the entries, so they outlive a window rebuild.
  struct EnvBinding {
    QPointer<QLineEdit> widget;
    bool secret = false;
  };
  std::map<std::string, EnvBinding> env_field_bindings;
  EnvValues env_editor_values;
  bool env_editor_loaded = false;
  bool _env_editor_loading = false;
  bool env_secrets_visible = false;
  std::string env_read_problem;  // ".env" exists and cannot be read: why
  std::string _env_read_problem_text() const;
  QPointer<QCheckBox> env_secrets_checkbox;
  TextVarPtr env_editor_status_var = make_var(), env_field_binance_var = make_var(),
             env_field_tg_bot_var = make_var(), env_field_tg_logger_var = make_var();

  std::vector<std::unique_ptr<FieldBinding>> binding_order;  // in the order the cards were built
  std::map<std::string, FieldBinding*> field_bindings;
  std::map<std::string, QPushButton*> action_buttons;
  std::map<QString, std::string> header_language_map;
  std::map<QString, std::string> header_mode_map;
  QComboBox* header_language_combo = nullptr;
  QComboBox* header_mode_combo = nullptr;
  QLabel* unsaved_label = nullptr;
  QLabel* footer_status_label = nullptr;
  QTabWidget* notebook = nullptr;
  std::map<std::string, QWidget*> tab_frames;
  std::vector<std::string> tab_order;
  std::set<std::string> _built_tabs;
  std::map<std::string, FormRecord> _tab_form_meta;
  std::map<std::string, QScrollArea*> tab_scroll_areas;
  QPlainTextEdit* preview_widget = nullptr;
  QPixmap logo_image_full, logo_image_header;
  std::unique_ptr<LauncherDelayedTooltip> _tooltip_controller;

  void _launcher_attach_tooltip_tree_v1(QWidget* widget, const std::string& text);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void _build_header(QWidget* parent);
  void _build_footer(QWidget* parent);
  void _launcher_configure_ui_styles_v1();
  void _launcher_register_runtime_bindings_v2();
  QScrollArea* _launcher_make_scrollable_frame_v2(QWidget* parent, const std::string& key, QWidget** inner);
  void sync_message_label(FieldBinding& b);

  QVBoxLayout* root_layout_ = nullptr;
  QWidget* container_ = nullptr;
  QTimer* preview_timer_ = nullptr;
  QTimer* refresh_timer_ = nullptr;
  std::vector<QShortcut*> shortcuts_;
  int footer_watch_id_ = 0;
  std::unique_ptr<WheelRouter> wheel_router_;
  std::optional<Json> reference_defaults_cache_;
  std::unique_ptr<QProcess> bot_process_;
  std::int64_t bot_pid_ = 0;  // of bot_process_
  std::chrono::steady_clock::time_point bot_started_at_;
  std::filesystem::file_time_type bot_started_file_time_;  // a little before the start
  bool bot_stop_requested_ = false;                        // Stop was pressed for bot_process_
  BotLogWatch bot_log_watch_;                              // the running bot's session log
  std::int64_t watched_pid_ = 0;
  std::string bot_exchange_refused_code_;  // the code the running bot's exchange answers its key with
  std::string bot_problems_shown_;         // the "Running with errors" text last put in the footer
  std::string binance_checked_text_;       // what the last connection check said of Binance
};

}  // namespace qb::launcher
