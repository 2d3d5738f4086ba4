/*
 * Takes a chat's wizard draft from the Run press to a finished backtest, with its report, history
 * entry and closing status text. The Run handler creates the chat's slot and spawns two tasks that
 * work on it: the run task, which normalises the request, awaits the installed runner, records the
 * outcome and then delivers it, and a heartbeat. The slot is the shared state: `finished` shuts
 * out late progress reports, `recorded` says the history holds the run, and `stop_requested`
 * decides who draws the stopped text. The Stop handler finds both tasks by chat, cancels them and
 * waits for them before its own last edit. Recording comes before delivery, so a run whose
 * messages fail still stays in the history.
 */
#include "telegram_bot/backtest/backtest_run.hpp"

#include "backtest/engine/backtest_report.hpp"
#include "bot/long_message.hpp"
#include "config/config.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "runtime/runtime_context.hpp"
#include "telegram_bot/backtest/backtest_delivery.hpp"
#include "telegram_bot/backtest/backtest_localize.hpp"
#include "telegram_bot/backtest/backtest_wizard.hpp"
#include "telegram_bot/handlers_registry.hpp"
#include "telegram_bot/operator/handlers_train.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <regex>

namespace qb {

namespace {

std::shared_ptr<spdlog::logger> btr_log() { return get_logger("telegram_bot.backtest"); }


// Seconds on the monotonic clock, so differences survive a change of the wall clock. The value
// means nothing as a date and compares only with other readings of the same clock.
double btr_now(const Clock& c) { return std::chrono::duration<double>(c.monotonic().time_since_epoch()).count(); }

// A missing key gives an empty string, which the callers treat as "not given".
std::string btr_str(const Json& node, const char* key) {
  const Json* v = cfg_child(node, key);
  return v ? json_scalar_text(*v) : std::string();
}

// The first candidate that is not blank decides, even when it is neither "ru" nor "en": {"", " EN
// ", "ru"} gives "en", while {"de", "ru"} gives _ui_lang() and never reaches "ru".
std::string btr_lang_choice(std::initializer_list<std::string> candidates) {
  for (const auto& c : candidates) {
    const std::string l = text::to_lower(text::trim(c));
    if (l.empty()) continue;
    return l == "ru" || l == "en" ? l : _ui_lang();
  }
  return _ui_lang();
}

std::string btr_stop_text(const std::string& lang) {
  return lang == "en" ? "Backtest stopped by user." : "Бэктест остановлен пользователем.";
}

// Whole weeks from a JSON value, cut towards zero: 4.9 gives 4, and 0.5 becomes 0 and counts as
// absent. The negated comparison also rejects NaN, and the upper bound keeps the cast within the
// range of int.
std::optional<int> btr_weeks(const Json* v) {
  if (!v) return std::nullopt;
  auto d = json_to_double(*v);
  if (!d || !(*d > 0) || *d > 1e9) return std::nullopt;
  const int w = static_cast<int>(*d);
  return w > 0 ? std::optional<int>(w) : std::nullopt;
}

// Priority lookup: missing nodes, nulls and blank texts are passed over, so the order of the
// arguments is the order of precedence. Empty when nothing qualifies, and the callers then apply
// their own default.
std::string btr_first_text(std::initializer_list<const Json*> nodes) {
  for (const Json* n : nodes) {
    if (!n || n->is_null()) continue;
    const std::string s = text::trim(json_scalar_text(*n));
    if (!s.empty()) return s;
  }
  return {};
}

// Writes the training weeks into the Russian "Настройки ML: Обучение=N нед." text.
std::string btr_weeks_line(const std::string& page, int weeks) {
  // Both patterns number their groups alike: 1 is the text before the number, 3 the old number, 4
  // the unit. The spellings are listed because a char regex works on bytes and does not fold the
  // case of Cyrillic UTF-8 letters.
  static const std::regex with_head("(Настройки ML:\\s*(Обучение|обучение|ОБУЧЕНИЕ)\\s*=\\s*)([0-9]+(?:[.,][0-9]+)?)(\\s*нед\\.)");
  static const std::regex bare("((Обучение|обучение|ОБУЧЕНИЕ)\\s*=\\s*)([0-9]+(?:[.,][0-9]+)?)(\\s*нед\\.)");
  const std::string w = std::to_string(weeks);
  std::smatch m;
  // The headed form is tried first, so a bare match elsewhere on the page does not win over the
  // settings line. One match is replaced: with weeks = 4, "Обучение=6 нед." becomes "Обучение=4
  // нед.", and a page without a match is returned unchanged.
  if (std::regex_search(page, m, with_head) || std::regex_search(page, m, bare))
    return m.prefix().str() + m[1].str() + w + m[4].str() + m.suffix().str();
  return page;
}

// Moves a runner's report onto the given executor instead of touching the slot from the caller.
// The weak pointer keeps a queued report from prolonging the slot's life; `clock` is a raw pointer
// and must outlive the queued work.
void btr_post_progress(asio::any_io_executor ex, std::weak_ptr<BacktestRunSlot> weak, Clock* clock, std::string lang,
                       Json p) {
  asio::post(ex, [weak, clock, lang = std::move(lang), p = std::move(p)] {
    auto slot = weak.lock();
    // A report may still be queued when the run is recorded, stopped or failed. Applying it then
    // would put an old phase over the closing one.
    if (!slot || slot->finished) return;
    BacktestProgressUpdate u;
    auto opt_int = [&](const char* k) -> std::optional<long long> {
      const Json* v = cfg_child(p, k);
      return v ? json_to_int(*v) : std::nullopt;
    };
    // Missing and null both mean "not given", while an empty string is passed on, since the update
    // type tells the two apart for `detail`.
    auto opt_text = [&](const char* k) -> std::optional<std::string> {
      const Json* v = cfg_child(p, k);
      if (!v || v->is_null()) return std::nullopt;
      return json_scalar_text(*v);
    };
    u.completed = opt_int("completed");
    u.total = opt_int("total");
    u.symbol = opt_text("symbol");
    u.detail = opt_text("detail");
    u.detail_current = opt_int("detail_current");
    u.detail_total = opt_int("detail_total");
    u.detail_unit = opt_text("detail_unit");
    const int pct = static_cast<int>(opt_int("percent").value_or(0));
    _push_backtest_progress(*slot, *clock, lang, pct, opt_text("phase").value_or(""), u);
  });
}

// The heartbeat; its registry entry goes when it ends (unless a newer heartbeat took it).
asio::awaitable<void> btr_heartbeat_task(telegram::Application* app, int64_t chat_id, std::string lang,
                                         std::shared_ptr<TaskHandle> self) {
  // The error is held so that the registry cleanup below runs on either exit, cancellation
  // included, before it is thrown again.
  std::exception_ptr err;
  try {
    co_await _backtest_progress_heartbeat_loop(*app, chat_id, lang);
  } catch (...) {
    err = std::current_exception();
  }
  if (auto* m = app->bot_data().get<BacktestHeartbeats>(BT_HEARTBEAT_KEY)) {
    auto it = m->find(chat_id);
    // Compares the task states, not just the chat id: a newer run may already have put its own
    // heartbeat under this chat, and that entry must survive the end of the old one.
    if (it != m->end() && it->second.state() == self->state()) m->erase(it);
  }
  if (err) std::rethrow_exception(err);
}

}  // namespace


// Reads the run id, start time, results, coin map, summary and overlay from the slot, so the
// caller must fill those first. A failed run keeps its request fields but gets null weeks and
// config, an empty coin map, a zero summary and no "portfolio_overlay" key.
BacktestHistoryEntryPtr bt_build_history_entry(const BacktestRunSlot& s, const Json& req, bool ok,
                                               const Json& cfg_snapshot, const std::optional<int>& weeks_eff,
                                               const std::string& error) {
  Json e = Json::object();
  e["run_id"] = s.run_id;
  e["run_started_at"] = s.run_started_at;
  e["start_date"] = req["start_date"];
  e["end_date"] = req["end_date"];
  e["active_tf"] = req["active_tf"];
  e["weeks_requested"] = req["weeks_requested"];
  e["weeks_effective"] = ok && weeks_eff ? Json(*weeks_eff) : Json();
  e["symbols"] = req["symbols"];
  // Stays null here because the results travel as the shared pointer passed to
  // bt_make_history_entry, which spares a deep copy. A failed run passes nullptr.
  e["results"] = nullptr;
  e["config"] = ok ? cfg_snapshot : Json();
  e["symbols_map"] = ok ? s.symbols_map : Json::object();
  if (ok) {
    e["summary"] = s.summary;
    e["portfolio_overlay"] = s.portfolio_overlay;
  } else {
    e["summary"] = Json{{"total_trades", 0}, {"total_pnl_usd", 0.0}, {"symbols_count", 0}};
  }
  e["error"] = ok ? Json() : Json(error);
  return bt_make_history_entry(std::move(e), ok ? s.results : nullptr);
}

// Adds up the per-coin totals, then lets an applied portfolio overlay replace them. Two coins with
// 3 and 5 trades and a PnL of 10 and -4 give 8 trades and 6 in independent mode.
Json bt_build_summary(const Json& valid, const Json& run_config, std::size_t symbols_count) {
  long long trades = 0;
  double pnl = 0.0;
  for (const auto& r : valid) {
    // Without a stored total the length of the coin's "trades" array is counted, so a result
    // listing three trades adds 3.
    trades += cfg_get<long long>(r, "total_trades", static_cast<long long>(r.value("trades", Json::array()).size()));
    pnl += cfg_get<double>(r, "total_pnl_usd", 0.0);
  }
  // The mode the run reports as effective outranks the configured one; with neither present it is
  // "independent".
  std::string mode = btr_first_text({cfg_find(run_config, "report_meta.bt_effective_context.execution_mode"),
                                     cfg_find(run_config, "backtest_settings.execution_mode")});
  mode = text::to_lower(mode.empty() ? "independent" : mode);
  const Json* ov = cfg_find(run_config, "report_meta.portfolio_overlay");
  // All three conditions must hold: the mode, an overlay object and a truthy "applied". Otherwise
  // the per-coin sums are returned and labelled "independent", whatever mode was configured.
  if (mode == "portfolio_overlay_fixed" && ov && ov->is_object() && cfg_truthy(ov->value("applied", Json(false)))) {
    return Json{{"mode", "portfolio_overlay_fixed"},
                {"total_trades", cfg_get<long long>(*ov, "total_trades", trades)},
                {"total_pnl_usd", cfg_get<double>(*ov, "total_pnl_usd", 0.0)},
                {"symbols_count", symbols_count},
                {"equity_end_usd", cfg_get<double>(*ov, "equity_end_usd", 0.0)},
                {"portfolio_peak_margin_usd", cfg_get<double>(*ov, "portfolio_peak_margin_usd", 0.0)},
                {"portfolio_max_concurrent_positions", cfg_get<long long>(*ov, "portfolio_max_concurrent_positions", 0)},
                {"max_drawdown_pct_realized", cfg_get<double>(*ov, "max_drawdown_pct_realized", 0.0)}};
  }
  return Json{{"mode", "independent"}, {"total_trades", trades}, {"total_pnl_usd", pnl}, {"symbols_count", symbols_count}};
}

// The draft is taken by value because the Run handler clears the wizard's user data while this
// task may still be running. The task ends in one of three ways: "completed", "failed" with a
// message and a normal return, or operation_aborted thrown again for a cancelled run.
asio::awaitable<void> _run_and_report_backtest(telegram::Application& app, int64_t chat_id, Json draft,
                                               std::shared_ptr<BacktestRunSlot> slot) {
  Clock& clock = app.clock();
  telegram::Bot& bot = app.bot();
  if (!draft.is_object()) draft = Json::object();
  if (!slot) slot = std::make_shared<BacktestRunSlot>();
  const std::string lang = btr_lang_choice({slot->ui_lang, btr_str(draft, "ui_lang"), btr_str(draft, "language")});

  // Request
  std::vector<std::string> symbols;
  // Symbols may come as an array or as comma-separated text; a missing or empty value falls back
  // to the configured selection. Each is trimmed and upper-cased, and blanks are dropped.
  if (const Json* s = cfg_child(draft, "symbols"); s && s->is_array() && !s->empty()) {
    for (const auto& v : *s)
      if (auto t = text::trim(json_scalar_text(v)); !t.empty()) symbols.push_back(text::to_upper(t));
  } else if (s && s->is_string() && !text::trim(s->get<std::string>()).empty()) {
    const std::string all = s->get<std::string>();
    std::size_t start = 0;
    // "btcusdt,,ethusdt" yields BTCUSDT and ETHUSDT, the empty part between the commas being
    // skipped. The bound includes size() because a trailing comma leaves `start` exactly there,
    // where substr still returns an empty string.
    while (start <= all.size()) {
      const std::size_t c = all.find(',', start);
      const std::string part = text::trim(all.substr(start, c == std::string::npos ? std::string::npos : c - start));
      if (!part.empty()) symbols.push_back(text::to_upper(part));
      if (c == std::string::npos) break;
      start = c + 1;
    }
  } else {
    for (const auto& v : SELECTED_SYMBOLS()) symbols.push_back(text::to_upper(v));
  }
  // Flooring the system clock to days gives the UTC date, so the default period does not depend on
  // the server's time zone.
  const auto today = std::chrono::floor<std::chrono::days>(clock.now());
  auto day_text = [](std::chrono::sys_days d) {
    const std::chrono::year_month_day ymd{d};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return std::string(buf);
  };
  std::string start = bt_pad_date(btr_str(draft, "start_date"));
  std::string end = bt_pad_date(btr_str(draft, "end_date"));
  // Each missing end is filled by itself. With both missing on the 10th of a month, the period
  // runs from the 3rd to the 10th.
  if (start.empty()) start = day_text(today - std::chrono::days(7));
  if (end.empty()) end = day_text(today);
  // A copy: the weeks written into it below do not reach the draft, which is stored unaltered as
  // "raw_params".
  Json overrides = cfg_child_obj(draft, "temp_config") ? draft["temp_config"] : Json::object();
  // The wizard's overrides outrank the global configuration, and within each the explicit active
  // timeframe outranks that of the entry logic.
  std::string active_tf = btr_first_text({cfg_find(overrides, "strategies_config.pivot_breakout.active_tf"),
                                          cfg_find(overrides, "strategies_config.pivot_breakout.entry_logic.timeframe"),
                                          cfg_find(CONFIG(), "strategies_config.pivot_breakout.active_tf"),
                                          cfg_find(CONFIG(), "strategies_config.pivot_breakout.entry_logic.timeframe")});
  if (active_tf.empty()) active_tf = "1m";
  const std::string tf_path = "ml_params.feature_sets.pivot_breakout." + active_tf + ".training_data_weeks";
  std::optional<int> weeks_req;
  // From most to least specific: the override for this timeframe, the general override, then the
  // plain draft keys. The first usable positive number wins, so a zero or a non-numeric value does
  // not block the next source.
  for (const Json* v : {cfg_find(overrides, tf_path), cfg_find(overrides, "ml_params.training_data_weeks"),
                        cfg_child(draft, "training_weeks"), cfg_child(draft, "ml_training_weeks"),
                        cfg_child(draft, "ml_train_weeks")})
    if ((weeks_req = btr_weeks(v))) break;
  // The chosen weeks go to both the general key and the key of the active timeframe. The effective
  // value is later read from the timeframe key first, so setting just the general one could leave
  // an older number in force.
  if (weeks_req) {
    if (!overrides["ml_params"].is_object()) overrides["ml_params"] = Json::object();
    overrides["ml_params"]["training_data_weeks"] = *weeks_req;
    Json* node = &overrides["ml_params"];
    // Walks down to the timeframe node, creating missing levels and replacing any that are not
    // objects, since indexing a scalar by key would throw.
    for (const std::string k : {"feature_sets", "pivot_breakout", active_tf.c_str()}) {
      if (!(*node)[k].is_object()) (*node)[k] = Json::object();
      node = &(*node)[k];
    }
    (*node)["training_data_weeks"] = *weeks_req;
  }
  const auto started = clock.now();
  const std::string run_id = bt_next_run_id(app.bot_data(), chat_id, started);
  const std::string run_started_at = bt_iso_utc(started);
  // Symbol cards apply unless the draft says otherwise; an absent key counts as yes.
  const bool apply_cards = draft.contains("apply_symbol_cards") ? cfg_truthy(draft["apply_symbol_cards"]) : true;
  // Kept apart from the slot so that successful and failed history entries describe the request in
  // the same way.
  Json req = Json{{"symbols", symbols}, {"start_date", start}, {"end_date", end}, {"active_tf", active_tf},
                  {"weeks_requested", weeks_req ? Json(*weeks_req) : Json()}};
  {
    std::string joined;
    for (const auto& s : symbols) joined += (joined.empty() ? "" : ",") + s;
    std::string ov_text;
    // dump throws on invalid UTF-8. This code runs before the main try block, so an escaping
    // exception would end the task with the slot unfinished, for the sake of a log line.
    try {
      ov_text = overrides.dump(-1, ' ', false);
    } catch (const std::exception&) {
      ov_text = "<non-json>";
    }
    QB_LOG_INFO(btr_log(), "[BT][RUN] symbols={} | period={}→{} | ui_overrides={} | weeks_req={} | tf={} | apply_cards={}",
                joined, start, end, ov_text, weeks_req ? std::to_string(*weeks_req) : "None", active_tf,
                apply_cards ? "True" : "False");
  }

  // Errors are only noted in the catch block and handled after it, because C++ does not allow
  // co_await inside a handler.
  std::exception_ptr failure;
  bool cancelled = false;
  // The run's results, shared by the slot and the history entry.
  auto results = std::make_shared<Json>(Json::array());
  // A read-only view of the same array, so what is pushed into `results` below is what the report
  // and the summary see.
  const Json& valid = *results;
  Json run_config = Json::object();
  std::optional<int> weeks_eff;
  try {
    _push_backtest_progress(*slot, clock, lang, 3, "preparing_config");
    const BacktestRunner& runner = installed_backtest_runner();
    BacktestRunRequest rq;
    rq.symbols = symbols;
    rq.start_date_str = start;
    rq.end_date_str = end;
    rq.temp_config_overrides = overrides;
    rq.run_id_for_log = run_id;
    rq.apply_symbol_cards = apply_cards;
    // The callback returns at once and leaves the update to btr_post_progress, so the runner does
    // not wait for the status message. It holds the slot weakly for the same reason as the posted
    // work.
    rq.progress_cb = [ex = app.get_executor(), weak = std::weak_ptr<BacktestRunSlot>(slot), clk = &clock,
                      lang](Json p) -> asio::awaitable<void> {
      btr_post_progress(ex, weak, clk, lang, std::move(p));
      co_return;
    };
    BacktestRunOutput out = co_await runner(std::move(rq));
    run_config = out.run_config.is_object() ? std::move(out.run_config) : Json::object();
    results->get_ref<Json::array_t&>().reserve(out.results.size());
    for (const BacktestResult& r : out.results) results->push_back(r.to_json());

    // The weeks the run really used, by timeframe key, then general key, then 6. The result is
    // always set from here on, which the dereferences below rely on.
    weeks_eff = btr_weeks(cfg_find(run_config, tf_path));
    if (!weeks_eff) weeks_eff = btr_weeks(cfg_find(run_config, "ml_params.training_data_weeks"));
    if (!weeks_eff) weeks_eff = 6;
    // With 4 weeks asked for and 8 in the final configuration this warns, and the report shows 8.
    // Nothing is compared when the user asked for no particular number.
    if (weeks_req && *weeks_req != *weeks_eff)
      QB_LOG_WARNING(btr_log(),
                     "[BT][RUN] Запрошено недель={}, но в конечной конфигурации получилось недель={} (вероятно, "
                     "пресет перезаписывал).",
                     *weeks_req, *weeks_eff);
    Json snapshot = Json::object();
    // A failed snapshot costs the entry its configuration, not the run its record.
    try {
      snapshot = get_sanitized_config_snapshot(&run_config, false);
    } catch (const std::exception&) {
      snapshot = Json::object();
    }

    // Record the run once.
    try {
      // Failure to record is logged and does not stop the delivery. `recorded` then stays false,
      // so the file is not written here, and a later delivery error adds a failed entry instead of
      // a note.
      slot->symbols_map = _build_bt_symbols_map(valid, active_tf);
      slot->selected_symbols.clear();
      // Coins that pass the check start out selected in the offer sent at the end.
      for (auto it = slot->symbols_map.begin(); it != slot->symbols_map.end(); ++it)
        if (_bt_symbol_is_good(it.value())) slot->selected_symbols.push_back(it.key());
      std::string mode = btr_first_text({cfg_find(run_config, "report_meta.bt_effective_context.execution_mode"),
                                         cfg_find(run_config, "backtest_settings.execution_mode")});
      mode = text::to_lower(mode.empty() ? "independent" : mode);
      const Json* ov = cfg_find(run_config, "report_meta.portfolio_overlay");
      if (ov && !ov->is_object()) ov = nullptr;
      Json params = Json{{"raw_params", draft}, {"symbols", symbols}, {"start_date", start}, {"end_date", end},
                         {"active_tf", active_tf}, {"weeks_requested", req["weeks_requested"]},
                         {"weeks_effective", *weeks_eff}, {"overrides", overrides}};
      slot->params = std::move(params);
      // From here the slot and the history entry share this array, so it must no longer be
      // changed; replace the pointer instead.
      slot->results = results;
      slot->config = snapshot;
      slot->run_id = run_id;
      slot->run_started_at = run_started_at;
      const std::string cfg_lang = text::to_lower(text::trim(cfg_get<std::string>(run_config, "ui.language", "")));
      slot->ui_lang = cfg_lang.empty() ? _ui_lang() : cfg_lang;
      // Closes the slot to posted progress reports before delivery begins. The later phases still
      // appear because this task pushes them directly.
      slot->finished = true;
      slot->error.clear();
      // Must precede the history entry, which copies the summary and the overlay from the slot. A
      // null overlay marks a run in another mode, while an empty object is an overlay run without
      // overlay data.
      slot->summary = bt_build_summary(valid, run_config, slot->symbols_map.size());
      slot->portfolio_overlay = mode == "portfolio_overlay_fixed" ? (ov ? *ov : Json::object()) : Json();
      bt_history_append(app.bot_data(), chat_id, bt_build_history_entry(*slot, req, true, snapshot, weeks_eff, ""),
                        clock);
      // Set last, after the append has succeeded. The Stop handler leaves a recorded run alone,
      // and the failure branch uses the flag to annotate the existing entry instead of adding a
      // second one.
      slot->recorded = true;
    } catch (const std::exception& e) {
      QB_LOG_WARNING(btr_log(),
                     "[BT][RUN] Не удалось сохранить результаты в bot_data.backtest_last_runs/backtest_history: {}",
                     e.what());
    }
    // Awaited outside the inner try: a cancellation arrives as a std::exception too, and would be
    // logged there as a recording failure instead of ending the run.
    if (slot->recorded) co_await bt_history_write(bt_history_store(app.bot_data()));

    std::vector<std::string> pages = backtest_report_builder()(valid, run_config, start, end);
    // Done before localisation because the patterns match the Russian wording.
    for (auto& p : pages) p = btr_weeks_line(p, *weeks_eff);
    std::string report_lang = text::to_lower(text::trim(cfg_get<std::string>(run_config, "ui.language", "")));
    if (report_lang.empty()) report_lang = slot->ui_lang.empty() ? _ui_lang() : slot->ui_lang;
    pages = _localize_backtest_report_pages(pages, report_lang);
    const std::string diag = _build_backtest_ml_diag_message(valid, report_lang);
    if (!diag.empty()) co_await bot.send_message(chat_id, diag);
    _push_backtest_progress(*slot, clock, lang, 96, "sending_report");
    co_await long_message::_send_long_report(bot, chat_id, pages, std::nullopt, run_id, &clock);
    co_await _send_backtest_equity_outputs(app, chat_id, run_id, valid, run_config, start, end);
    // Tests the slot's results, not the local ones, so the offer is also skipped when recording
    // broke off before they were stored.
    if (!slot->results->empty()) {
      std::exception_ptr offer_error;
      try {
        co_await bt_send_coin_offer(app, chat_id, *slot);
      } catch (...) {
        // The offer is optional, so other errors are just logged and the run still ends as
        // completed. A cancellation has to get through to the outer handler.
        if (is_operation_aborted(std::current_exception())) throw;
        offer_error = std::current_exception();
      }
      if (offer_error)
        QB_LOG_WARNING(btr_log(), "[BT][RUN] Не удалось отправить клавиатуру выбора монет: {}", exception_text(offer_error));
    }
  } catch (...) {
    if (is_operation_aborted(std::current_exception())) cancelled = true;
    else failure = std::current_exception();
  }

  if (cancelled) {
    slot->finished = true;
    slot->error = btr_stop_text(lang);
    slot->progress_phase = "cancelled";
    slot->progress_updated_at_monotonic = btr_now(clock);
    // After a Stop press the handler waits for this task and then draws the text itself; drawing
    // it here as well would send the final text twice.
    if (!slot->stop_requested && slot->status_editor) {
      // Cancelled by a newer run or at shutdown: the stopped text is drawn apart from this task.
      BacktestProgressUpdate u;
      u.completed = slot->progress_completed;
      u.total = slot->progress_total;
      u.symbol = slot->progress_symbol;
      u.detail = slot->progress_detail;
      auto edit = bt_push_progress_text(*slot, clock, lang, slot->progress_percent, "cancelled", u);
      if (edit) {
        auto editor = slot->status_editor;
        // A separate coroutine is not hit by the cancellation that ended this one. Passing the
        // lambda itself, not the awaitable it returns, lets co_spawn keep the captured editor and
        // text alive until the edit is over.
        asio::co_spawn(
            app.get_executor(),
            [editor, text = std::move(edit->first)]() -> asio::awaitable<void> {
              try {
                co_await editor->finish(text);
              } catch (...) {
              }
            },
            asio::detached);
      }
    }
    // Thrown again so that the task's handle ends as cancelled, not as a normal return.
    throw boost::system::system_error(asio::error::operation_aborted);
  }

  if (failure) {
    const std::string what = exception_text(failure);
    QB_LOG_ERROR(btr_log(), "Критическая ошибка в фоновой задаче бэктеста: {}", what);
    try {
      auto store = bt_history_store(app.bot_data());
      if (slot->recorded) {
        // The run stays recorded once; the failure of its delivery is noted on that entry.
        bt_history_set_field(app.bot_data(), chat_id, run_id, "delivery_error", what);
        slot->error = what;
      } else {
        // A fresh array, since stored results are never altered in place. The run id and start
        // time are set before the append because the entry is built from the slot.
        slot->results = std::make_shared<const Json>(Json::array());
        slot->config = Json::object();
        slot->run_id = run_id;
        slot->run_started_at = run_started_at;
        slot->finished = true;
        slot->error = what;
        bt_history_append(app.bot_data(), chat_id, bt_build_history_entry(*slot, req, false, Json(), std::nullopt, what),
                          clock);
      }
      co_await bt_history_write(store);
    } catch (...) {
      // Errors while storing are dropped so that the user still gets the failure message below;
      // cancellation alone passes through.
      if (is_operation_aborted(std::current_exception())) throw;
    }
    try {
      co_await bt_push_final(*slot, clock, lang, 100, "failed");
      co_await bot.send_message(chat_id, "❌ Произошла критическая ошибка при запуске бэктеста.");
    } catch (...) {
      if (is_operation_aborted(std::current_exception())) throw;
    }
    co_return;
  }
  co_await bt_push_final(*slot, clock, lang, 100, "completed");
}

asio::awaitable<telegram::HandlerResult> backtest_run_confirmed_callback(telegram::Update& u, telegram::Context& ctx) {
  co_await ctx.answer_callback_query(u);
  const auto chat = u.chat_id();
  Json draft = ctx.user_data.is_object() && ctx.user_data.contains("backtest_params") &&
                       ctx.user_data["backtest_params"].is_object()
                   ? ctx.user_data["backtest_params"]
                   : Json::object();
  const Json* ui = cfg_find(draft, "temp_config.ui");
  const std::string lang = btr_lang_choice(
      {btr_str(draft, "ui_lang"), btr_str(draft, "language"), ui ? btr_str(*ui, "language") : std::string()});
  if (!chat) co_return telegram::END;
  auto& app = ctx.application;
  Clock& clock = app.clock();
  BacktestProgressText t;
  t.lang = lang;
  t.percent = 0;
  t.phase = "accepted";
  telegram::EditMessageOptions o;
  o.reply_markup = build_backtest_running_keyboard(lang);
  // Awaited before the slot and its editor exist, so this "accepted" text cannot overtake a later
  // progress edit of the same message.
  co_await ctx.edit_message_text(u, _format_backtest_progress_text(t), o);

  auto slot = std::make_shared<BacktestRunSlot>();
  slot->params = draft;
  slot->ui_lang = lang;
  slot->status_message_id = u.message_id();
  slot->progress_percent = 0;
  slot->progress_phase = "accepted";
  // Both times start equal, so the elapsed time and the age of the last report count from zero
  // together.
  slot->run_started_at_monotonic = slot->progress_updated_at_monotonic = btr_now(clock);
  if (slot->status_message_id)
    slot->status_editor = std::make_shared<BacktestStatusEditor>(ctx.bot, *chat, *slot->status_message_id, clock);
  // Replaces the chat's previous slot. An older run task holds its own shared pointer and finishes
  // on its own slot without touching this one.
  bt_last_runs(app.bot_data())[*chat] = slot;

  auto store = get_app(ctx);
  // The Stop handler builds the same name to find the task, so the two must change together.
  const std::string name = "backtest_task:" + std::to_string(*chat);
  TaskHandle run = spawn_task(app.get_executor(), _run_and_report_backtest(app, *chat, draft, slot), name);
  _track_background_task(*store, name, run);

  // One heartbeat per chat.
  auto* beats = app.bot_data().get<BacktestHeartbeats>(BT_HEARTBEAT_KEY);
  if (!beats) beats = &app.bot_data().set(BT_HEARTBEAT_KEY, BacktestHeartbeats{});
  // The old heartbeat is cancelled but not awaited. Its cleanup then finds another state under
  // this chat and leaves the new entry in place.
  if (auto it = beats->find(*chat); it != beats->end() && !it->second.done()) it->second.cancel();
  // The task receives this handle before the assignment below fills it, and reads it only on its
  // way out, to recognise its own registry entry.
  auto self = std::make_shared<TaskHandle>();
  const int64_t chat_id = *chat;
  auto* app_ptr = &app;
  *self = spawn_task(app.get_executor(), btr_heartbeat_task(app_ptr, chat_id, lang, self),
                     "backtest_heartbeat:" + std::to_string(chat_id));
  (*beats)[chat_id] = *self;

  // Comes last: the draft has already been copied into the slot and the run task.
  if (const auto user = u.user_id()) app.clear_user_data(*user);
  co_return telegram::END;
}

asio::awaitable<telegram::HandlerResult> backtest_cancel_run_callback(telegram::Update& u, telegram::Context& ctx) {
  co_await ctx.answer_callback_query(u);
  const auto chat = u.chat_id();
  if (!chat) co_return std::nullopt;
  auto& app = ctx.application;
  auto slot = bt_slot_of(app.bot_data(), *chat);
  // Without a known run, for example after a restart, a blank slot lets the press still turn the
  // message into the stopped text.
  if (!slot) {
    slot = std::make_shared<BacktestRunSlot>();
    slot->ui_lang.clear();
    slot->progress_phase.clear();
  }
  const std::string lang = btr_lang_choice({slot->ui_lang});
  // A recorded run is being delivered: the press leaves it alone.
  if (slot->recorded) co_return std::nullopt;

  const std::string name = "backtest_task:" + std::to_string(*chat);
  auto store = get_app(ctx);
  if (auto* tasks = store->get<BackgroundTaskMap>(store_keys::BACKGROUND_TASKS)) {
    auto it = tasks->find(name);
    if (it != tasks->end()) {
      // The handle is copied because the map may change while this coroutine waits, leaving the
      // iterator invalid.
      TaskHandle task = it->second;
      if (!task.done()) {
        // Set before the cancel, because the run task reads it in its cancelled branch to leave
        // the drawing to this handler.
        slot->stop_requested = true;
        task.cancel();
      }
      co_await task.wait();
      // Looked up afresh after the wait, and erased only if it is still the same task: a new run
      // may have taken the name in the meantime.
      tasks = store->get<BackgroundTaskMap>(store_keys::BACKGROUND_TASKS);
      if (tasks) {
        auto again = tasks->find(name);
        if (again != tasks->end() && again->second.state() == task.state()) tasks->erase(again);
      }
    }
  }
  // The heartbeat is ended and awaited before the stopped text goes out, so that no later tick
  // competes with it.
  if (auto* beats = app.bot_data().get<BacktestHeartbeats>(BT_HEARTBEAT_KEY)) {
    auto it = beats->find(*chat);
    if (it != beats->end()) {
      TaskHandle beat = it->second;
      if (!beat.done()) beat.cancel();
      co_await beat.wait();
      beats = app.bot_data().get<BacktestHeartbeats>(BT_HEARTBEAT_KEY);
      if (beats) {
        auto again = beats->find(*chat);
        if (again != beats->end() && again->second.state() == beat.state()) beats->erase(again);
      }
    }
  }
  // The run may have been recorded while it was being stopped.
  if (slot->recorded) co_return std::nullopt;
  // Repeats what the run task sets when cancelled, since there may have been no live task to do
  // it.
  slot->progress_phase = "cancelled";
  slot->progress_updated_at_monotonic = btr_now(app.clock());
  slot->finished = true;
  slot->error = btr_stop_text(lang);
  auto& runs = bt_last_runs(app.bot_data());
  // Stored just when the chat has no slot, so a newer run's slot is not replaced by the one
  // stopped here.
  if (!runs.count(*chat)) runs[*chat] = slot;

  BacktestProgressText t;
  t.lang = lang;
  t.percent = slot->progress_percent;
  t.phase = "cancelled";
  t.completed = slot->progress_completed;
  t.total = slot->progress_total;
  t.symbol = slot->progress_symbol;
  t.detail = slot->progress_detail;
  const std::string text_out = _format_backtest_progress_text(t);
  std::optional<int64_t> msg = u.message_id();
  // The pressed message comes first; the id kept in the slot serves when the update carries none.
  if (!msg) msg = slot->status_message_id;
  if (!msg) co_return std::nullopt;
  // The editor orders edits of one message, so it must send the last one if it owns this message.
  // A different message, or a slot without an editor, is edited directly.
  if (slot->status_editor && slot->status_editor->message_id() == *msg) {
    // Last edit of the message; waits for an edit in flight.
    co_await slot->status_editor->finish(text_out);
  } else {
    co_await _safe_backtest_status_edit(ctx.bot, *chat, *msg, text_out, std::nullopt);
  }
  co_return std::nullopt;
}

// Answering clears the waiting indicator Telegram shows on a pressed button; no state changes. The
// data is cut to 64 for the log.
asio::awaitable<telegram::HandlerResult> backtest_stale_button_callback(telegram::Update& u, telegram::Context& ctx) {
  QB_LOG_DEBUG(btr_log(), "[BT] stale button answered: {}", text::py_repr(text::utf8_truncate(u.callback_data(), 64)));
  co_await ctx.answer_callback_query(u);
  co_return std::nullopt;
}

void register_backtest_run_handlers(telegram::Application& app, int place) {
  if (place == 24) set_backtest_run_confirmed_step(backtest_run_confirmed_callback);
  if (place == 24) app.add_handler(telegram::callback_exact("bt_cancel_run", backtest_cancel_run_callback));
  // The "bt_" prefix also matches the coin buttons and "bt_cancel_run", so the catch-all is added
  // after them, at the later place.
  if (place == 25) {
    app.add_handler(telegram::callback_handler(
        telegram::CallbackMatch{{"bt_sym_save", "bt_sym_skip"}, {"bt_sym_toggle:"}, false}, backtest_symbols_callback));
    // A backtest button no step takes any more (after Cancel, a restart or a finished run) is still answered.
    app.add_handler(telegram::callback_prefix("bt_", backtest_stale_button_callback));
  }
}

}  // namespace qb
