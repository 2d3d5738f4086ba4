/*
 * Turns the progress of a running backtest into a Telegram status message and keeps that message
 * up to date. An update first goes into the chat's run slot through bt_push_progress_text, which
 * also estimates the percent and the time left and renders the text. Ordinary texts then go to
 * BacktestStatusEditor::request, which holds the newest one and spaces out the edits, while the
 * closing text goes through finish, which shuts the queue and retries under flood control. Between
 * updates the heartbeat loop renders the same slot again with fresh elapsed times.
 */
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "telegram_bot/backtest/backtest_run.hpp"
#include "telegram_bot/handlers_registry.hpp"

#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace qb {

namespace {

std::shared_ptr<spdlog::logger> btp_log() { return get_logger("telegram_bot.backtest"); }

// Seconds on the monotonic clock, meaningful only as differences. The heartbeat treats slot times
// of zero or below as not set.
double btp_now(const Clock& c) {
  return std::chrono::duration<double>(c.monotonic().time_since_epoch()).count();
}

// Under the default rounding mode, halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
long long btp_round(double v) { return static_cast<long long>(std::nearbyint(v)); }

struct BtpPhase {
  const char* key;
  const char* ru;
  const char* en;
};
// The order matters: the text formatter takes index 4, running_symbols, for a phase it does not
// find here.
constexpr BtpPhase BTP_PHASES[] = {
    {"accepted", "✅ Команда принята. Бэктест поставлен в очередь.", "✅ Command accepted. Backtest was queued."},
    {"preparing_config", "⚙️ Подготовка effective config для бэктеста...", "⚙️ Preparing effective backtest config..."},
    {"loading_data", "📥 Загрузка рыночных данных...", "📥 Loading market data..."},
    {"loading_data_completed", "📦 Рыночные данные загружены, стартует расчёт.",
     "📦 Market data loaded, starting calculations."},
    {"running_symbols", "🔄 Идёт расчёт бэктеста по монетам...", "🔄 Running the backtest across symbols..."},
    {"building_report", "🧾 Формирование итогового отчёта...", "🧾 Building the final report..."},
    {"sending_report", "📤 Отправка отчёта и графиков...", "📤 Sending report and charts..."},
    {"runner_completed", "✅ Расчёт завершён. Подготавливаю вывод в Telegram...",
     "✅ Calculations finished. Preparing Telegram output..."},
    {"completed", "✅ Бэктест завершён.", "✅ Backtest completed."},
    {"failed", "❌ Бэктест завершился с ошибкой.", "❌ Backtest failed."},
    {"cancelled", "⛔ Бэктест остановлен пользователем.", "⛔ Backtest stopped by user."},
};

// One step in the work on a single symbol. expected is its usual length in seconds; lo and hi
// bound the share of the symbol's work it covers, from 0 to 1.
struct BtpStage {
  const char* key;
  const char* ru;
  const char* en;
  double expected;  // < 0: by formula
  double lo, hi;
};
// The two stages with a negative expected value have their own formulas in
// _estimate_backtest_detail_expected_seconds, which handles them before it looks here. Ranges may
// overlap, since a symbol can take different ML paths.
constexpr BtpStage BTP_STAGES[] = {
    {"symbol_prepare", "подготовка символа", "preparing symbol", 4.0, 0.02, 0.06},
    {"symbol_config_ready", "effective config готов", "effective config ready", 5.0, 0.06, 0.10},
    {"symbol_data_ready", "данные символа готовы", "symbol data ready", 6.0, 0.10, 0.15},
    {"ml_prepare", "подготовка ML-профиля", "preparing ML profile", 8.0, 0.15, 0.21},
    {"ml_reuse_check", "проверка совместимости ML-модели", "checking ML model compatibility", 12.0, 0.21, 0.28},
    {"ml_reuse", "используется готовая ML-модель", "reusing existing ML model", 6.0, 0.28, 0.38},
    {"ml_training", "обучение ML-модели", "training ML model", -1, 0.28, 0.50},
    {"ml_ready", "ML-модель готова", "ML model ready", 4.0, 0.50, 0.57},
    {"ml_skipped", "ML-фильтр пропущен", "ML filter skipped", 4.0, 0.32, 0.40},
    {"backtester_running", "расчёт сделок и equity", "calculating trades and equity", -1, 0.57, 0.96},
    {"symbol_completed", "символ рассчитан", "symbol completed", 1.0, 0.98, 1.00},
    {"symbol_failed", "ошибка расчёта символа", "symbol failed", 1.0, 0.98, 1.00},
};

const BtpStage* btp_stage(const std::optional<std::string>& key) {
  if (!key) return nullptr;
  for (const auto& s : BTP_STAGES)
    if (*key == s.key) return &s;
  return nullptr;
}

// Scales an estimate by timeframe, with 5m as the unit. A timeframe not in the table counts as
// 1.0. Shorter candles cost more: for the same days, 1m is put at 2.3 times the 5m calculation.
double btp_tf_mult(const std::string& tf, bool training) {
  struct M {
    const char* tf;
    double train, bt;
  };
  static const M rows[] = {{"1m", 1.25, 2.3}, {"3m", 1.1, 1.5},  {"5m", 1.0, 1.0},  {"15m", 0.85, 0.55},
                           {"30m", 0.75, 0.35}, {"1h", 0.6, 0.16}, {"4h", 0.5, 0.1}, {"1d", 0.4, 0.05}};
  for (const auto& r : rows)
    if (tf == r.tf) return training ? r.train : r.bt;
  return 1.0;
}

// A whole number above 0 from a number or a text holding one.
std::optional<int> btp_usable_weeks(const Json* v) {
  if (!v || v->is_null() || v->is_boolean()) return std::nullopt;
  if (v->is_number()) {
    const double d = v->get<double>();
    // The upper bound keeps the cast within int. Fractions are cut, so 12.9 gives 12, while 0.5
    // gives 0 and is refused below.
    if (d > 0 && std::isfinite(d) && d < 1e9) {
      const int w = static_cast<int>(d);
      if (w > 0) return w;
    }
    return std::nullopt;
  }
  if (v->is_string()) {
    const std::string s = text::trim(v->get<std::string>());
    // Nine digits at most cannot overflow stoi. Signs and decimal points are refused, so "12.5"
    // gives no value instead of 12.
    if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    const int w = std::stoi(s);
    if (w > 0) return w;
  }
  return std::nullopt;
}

// Needs year, month and day joined by dashes; text after the day is ignored, so a timestamp works
// as well. Dates that do not exist, such as 30 February, are rejected by ok().
std::optional<std::chrono::sys_days> btp_date(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  const std::string s = text::trim(v->get<std::string>());
  int y = 0, m = 0, d = 0;
  char a = 0, b = 0;
  if (std::sscanf(s.c_str(), "%d%c%d%c%d", &y, &a, &m, &b, &d) != 5 || a != '-' || b != '-') return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd};
}

// Unlike bt_is_end_phase, includes runner_completed: the calculation is over, so the time left and
// the stop button go, but the status message is still being edited.
bool btp_stop_phase(const std::string& phase) {
  return phase == "failed" || phase == "cancelled" || phase == "completed" || phase == "runner_completed";
}

}  // namespace

bool bt_is_end_phase(const std::string& phase) {
  return phase == "failed" || phase == "cancelled" || phase == "completed";
}

// Without a language the current UI language is used; anything other than "en" gets the Russian
// label.
Json build_backtest_running_keyboard(std::optional<std::string> lang) {
  const std::string l = lang ? text::to_lower(text::trim(*lang)) : _ui_lang();
  return telegram::inline_keyboard_markup(
      {{telegram::inline_keyboard_button(l == "en" ? "⛔ Stop BT" : "⛔ Прервать БТ", "bt_cancel_run")}});
}

// Returns an empty string for values that round to zero or below and for non-finite ones, and
// callers then leave the line out. 125 gives "2 min 5 sec"; from an hour up the seconds are
// dropped, so 3725 gives "1 hr 2 min".
std::string _format_backtest_duration(double seconds, bool en) {
  const long long s = btp_round(std::isfinite(seconds) ? seconds : 0.0);
  if (s <= 0) return {};
  const char* sec = en ? "sec" : "сек";
  const char* min = en ? "min" : "мин";
  const char* hr = en ? "hr" : "ч";
  if (s < 60) return std::to_string(s) + " " + sec;
  if (s < 3600) {
    std::string out = std::to_string(s / 60) + " " + min;
    if (s % 60) out += " " + std::to_string(s % 60) + " " + sec;
    return out;
  }
  std::string out = std::to_string(s / 3600) + " " + hr;
  if ((s % 3600) / 60) out += " " + std::to_string((s % 3600) / 60) + " " + min;
  return out;
}

// Builds the message line by line, leaving out lines that have no data. An unknown phase shows the
// running_symbols heading, and a detail missing from the stage table gets no step line.
std::string _format_backtest_progress_text(const BacktestProgressText& p) {
  const bool en = text::to_lower(text::trim(p.lang)) == "en";
  std::string phase = text::to_lower(text::trim(p.phase));
  if (phase.empty()) phase = "running_symbols";
  const BtpPhase* line = nullptr;
  for (const auto& ph : BTP_PHASES)
    if (phase == ph.key) line = &ph;
  if (!line) line = &BTP_PHASES[4];
  std::string out = en ? line->en : line->ru;
  auto add = [&](const char* ru, const char* eng, const std::string& value) {
    out += "\n" + std::string(en ? eng : ru) + ": " + value;
  };
  add("Прогресс", "Progress", std::to_string(std::clamp(p.percent, 0, 100)) + "%");
  if (const BtpStage* st = btp_stage(p.detail)) add("Этап", "Step", en ? st->en : st->ru);
  if (p.detail_current && p.detail_total) {
    const bool bars = p.detail_unit && *p.detail_unit == "bars";
    add("Прогресс этапа", "Stage progress",
        std::to_string(*p.detail_current) + "/" + std::to_string(*p.detail_total) + " " +
            (bars ? (en ? "bars" : "баров") : (en ? "steps" : "шагов")));
  }
  if (p.completed && p.total && *p.total != 0)
    add("Монеты", "Symbols", std::to_string(*p.completed) + "/" + std::to_string(*p.total));
  if (p.symbol && !p.symbol->empty()) add("Последняя монета", "Last symbol", text::to_upper(*p.symbol));
  if (const auto d = _format_backtest_duration(p.eta_seconds.value_or(0), en); !d.empty())
    add("Осталось примерно", "Approx. remaining", d);
  if (const auto d = _format_backtest_duration(p.elapsed_seconds.value_or(0), en); !d.empty())
    add("Прошло", "Elapsed", d);
  // Shows how long ago the last real update came; pointless once the run has ended, so end phases
  // leave it out.
  if (const auto d = _format_backtest_duration(p.heartbeat_age_seconds.value_or(0), en);
      !d.empty() && !bt_is_end_phase(phase))
    add("Без нового шага", "No new internal update", d);
  return out;
}

// Takes the first usable value, with top-level keys before raw_params. A zero or malformed value
// does not stop the search, it falls through to the next key; 12 is the last resort.
int _extract_backtest_training_weeks(const Json& params) {
  if (!params.is_object()) return 12;
  for (const char* k : {"weeks_effective", "weeks_requested", "training_weeks", "ml_training_weeks", "ml_train_weeks"})
    if (auto w = btp_usable_weeks(cfg_child(params, k))) return *w;
  const Json* raw = cfg_child_obj(params, "raw_params");
  if (raw) {
    for (const char* k : {"training_weeks", "ml_training_weeks"})
      if (auto w = btp_usable_weeks(cfg_child(*raw, k))) return *w;
    if (auto w = btp_usable_weeks(cfg_find(*raw, "temp_config.ml_params.training_data_weeks"))) return *w;
  }
  return 12;
}

std::string _extract_backtest_active_tf(const Json& params) {
  if (!params.is_object()) return "1m";
  for (const Json* v : {cfg_child(params, "active_tf"), cfg_find(params, "raw_params.active_tf")}) {
    if (v && v->is_string()) {
      const std::string tf = text::to_lower(text::trim(v->get<std::string>()));
      if (!tf.empty()) return tf;
    }
  }
  return "1m";
}

// Counts both end days: 1 to 31 January is 30 days apart and gives 31. An end before the start
// gives 1, and a date that is missing or does not parse gives 30.
int _estimate_backtest_days(const Json& params) {
  if (!params.is_object()) return 30;
  const Json* raw = cfg_child_obj(params, "raw_params");
  auto pick = [&](const char* k) {
    const Json* v = cfg_child(params, k);
    // raw_params stands in only for a missing or null value; a top-level value that is not a date
    // is not replaced.
    if ((!v || v->is_null()) && raw) v = cfg_child(*raw, k);
    return btp_date(v);
  };
  const auto s = pick("start_date");
  const auto e = pick("end_date");
  if (!s || !e) return 30;
  const long long days = (*e - *s).count();
  return static_cast<int>(std::max(0LL, days)) + 1;
}

// Usual length of a stage in seconds, or nothing for an unknown stage. Training on 12 weeks of 5m
// data gives 35 + 11 * 12 = 167; weeks above 72 add nothing more. A calculation over 30 days gives
// 18 + 30 = 48 on 5m, and on 1d 18 + 1.5 is raised to the floor of 25.
std::optional<double> _estimate_backtest_detail_expected_seconds(const std::string& detail, const Json& params) {
  if (detail == "ml_training") {
    const int weeks = std::min(_extract_backtest_training_weeks(params), 72);
    return (35.0 + 11.0 * weeks) * btp_tf_mult(_extract_backtest_active_tf(params), true);
  }
  if (detail == "backtester_running")
    return std::max(25.0, 18.0 + _estimate_backtest_days(params) * btp_tf_mult(_extract_backtest_active_tf(params), false));
  const BtpStage* st = btp_stage(detail);
  if (!st) return std::nullopt;
  return st->expected;
}

// Share of the stage done, taken from counts when there is a positive total and from time
// otherwise. By time, the assumed length grows with an overrun, so the bar does not reach the end
// early: with 4 seconds expected, 2 elapsed give 0.5, while 10 elapsed are divided by 12 and give
// about 0.83.
std::optional<double> _estimate_backtest_stage_ratio(const std::optional<std::string>& detail,
                                                     std::optional<long long> current, std::optional<long long> total,
                                                     std::optional<double> elapsed, const Json& params) {
  if (!detail || detail->empty()) return std::nullopt;
  if (current && total && *total > 0)
    return std::clamp(static_cast<double>(*current) / static_cast<double>(*total), 0.0, 1.0);
  const auto expected = _estimate_backtest_detail_expected_seconds(*detail, params);
  if (!expected || !elapsed) return std::nullopt;
  return std::clamp(*elapsed / std::max(*expected, 1.2 * *elapsed), 0.0, 0.97);
}

// Time left in the current stage, not in the whole run. With counts it extends the pace so far: 20
// of 100 after 10 seconds gives 10 / 20 * 80 = 40. A current of 0 is divided as 1 to avoid
// division by zero. Without usable counts it takes the expected length, stretched on an overrun:
// 48 expected and 60 elapsed give 72 - 60 = 12.
std::optional<double> _estimate_backtest_remaining_seconds(const std::string& phase,
                                                           const std::optional<std::string>& detail,
                                                           std::optional<long long> current,
                                                           std::optional<long long> total,
                                                           std::optional<double> stage_elapsed, const Json& params) {
  if (phase != "running_symbols" || !detail || detail->empty()) return std::nullopt;
  if (current && total && *total > *current && *current >= 0 && stage_elapsed && *stage_elapsed > 0)
    return *stage_elapsed / static_cast<double>(std::max(1LL, *current)) * static_cast<double>(*total - *current);
  const auto expected = _estimate_backtest_detail_expected_seconds(*detail, params);
  if (!expected) return std::nullopt;
  const double el = stage_elapsed.value_or(0.0);
  return std::max(*expected, 1.2 * el) - el;
}

int _estimate_backtest_display_percent(const BacktestDisplayInputs& in, const Json& params) {
  const int base = std::clamp(in.percent, 0, 100);
  if (in.phase != "running_symbols") return base;
  // When both times are known they decide alone: 30 seconds elapsed and 90 left give 25. The
  // bounds of 1 and 99 keep a running backtest from showing as not started or finished.
  if (in.run_elapsed && in.remaining && *in.run_elapsed > 0 && *in.remaining > 0)
    return static_cast<int>(
        std::clamp(btp_round(*in.run_elapsed / (*in.run_elapsed + *in.remaining) * 100.0), 1LL, 99LL));
  if (!in.completed || !in.total) return base;
  const long long total = std::max(1LL, *in.total);
  const long long completed = std::clamp(*in.completed, 0LL, total);
  const BtpStage* st = btp_stage(in.detail);
  if (!st) return base;
  auto ratio = _estimate_backtest_stage_ratio(in.detail, in.detail_current, in.detail_total, in.stage_elapsed, params);
  // With no ratio from the stage itself, the time since the last push stands in as stage time.
  // Counts are left out, as they gave nothing the first time.
  if (!ratio && in.since_push && *in.since_push > 0)
    ratio = _estimate_backtest_stage_ratio(in.detail, std::nullopt, std::nullopt, in.since_push, params);
  const double frac = std::clamp(ratio.value_or(0.0), 0.0, 1.0);
  const double sym = st->lo + frac * (st->hi - st->lo);
  // The two closing stages use the completed count alone, with no added share for the symbol at
  // hand.
  double overall = (in.detail && (*in.detail == "symbol_completed" || *in.detail == "symbol_failed"))
                       ? static_cast<double>(completed) / static_cast<double>(total)
                       : (static_cast<double>(completed) + sym) / static_cast<double>(total);
  overall = std::clamp(overall, 0.0, 1.0);
  // The symbols fill the span from 35 to 90 percent. With 2 of 4 symbols completed and
  // symbol_data_ready half done, sym is 0.125, overall is 2.125 / 4 = 0.531, and the result is 64.
  return static_cast<int>(std::clamp(btp_round(35.0 + overall * 55.0), 0LL, 99LL));
}

// Telegram rejects an edit that would change nothing; that one error counts as success. Other
// errors, flood control among them, go to the caller.
asio::awaitable<void> _safe_backtest_status_edit(telegram::Bot& bot, int64_t chat_id, int64_t message_id,
                                                 std::string text, std::optional<Json> keyboard) {
  telegram::EditMessageOptions o;
  o.reply_markup = std::move(keyboard);
  bool not_modified = false;
  try {
    co_await bot.edit_message_text(chat_id, message_id, std::move(text), o);
  } catch (const telegram::BadRequest& e) {
    if (text::to_lower(e.what()).find("message is not modified") == std::string::npos) throw;
    not_modified = true;
  }
  (void)not_modified;
}

BacktestStatusEditor::BacktestStatusEditor(telegram::Bot& bot, int64_t chat_id, int64_t message_id, Clock& clock)
    : bot_(bot), chat_id_(chat_id), message_id_(message_id), clock_(clock) {}

// Holds a single waiting text, so a newer request replaces an older unsent one. A text refused
// during a flood hold is not lost for good: the run slot already has the state, and a later
// heartbeat renders it again. No lock is taken, so this must not run in parallel with drain() or
// finish() on another thread.
void BacktestStatusEditor::request(std::string text, std::optional<Json> keyboard, const char* what) {
  if (closed_) return;
  // While flood control holds, pushes only update the slot.
  if (clock_.monotonic() < flood_until_) return;
  latest_ = Pending{std::move(text), std::move(keyboard), what};
  if (draining_) return;
  // Set before the coroutine starts, so a second request in the meantime does not spawn another
  // one. self keeps the editor alive until drain() ends, which requires the editor to be owned by
  // a shared_ptr.
  draining_ = true;
  auto self = shared_from_this();
  asio::co_spawn(bot_.get_executor(), [self]() -> asio::awaitable<void> { co_await self->drain(); }, asio::detached);
}

// Copies the text and keyboard, so finish() can send the same Pending again after a flood wait.
asio::awaitable<void> BacktestStatusEditor::send(const Pending& p) {
  co_await _safe_backtest_status_edit(bot_, chat_id_, message_id_, p.text, p.keyboard);
}

asio::awaitable<void> BacktestStatusEditor::drain() {
  const auto gap = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(BT_STATUS_EDIT_GAP_SECONDS));
  while (latest_ && !closed_) {
    // One edit per gap: the text waiting when it has passed is the newest one. The wait holds no
    // lock, so the final text is never held up by it.
    if (last_sent_) {
      const auto now = clock_.monotonic();
      if (now < *last_sent_ + gap) {
        co_await clock_.sleep(*last_sent_ + gap - now);
        // Goes back to the loop condition, since finish() may have closed the editor during the
        // sleep.
        continue;
      }
    }
    auto guard = co_await mu_.lock();
    // Checked again because waiting for the lock may have let finish() close the editor and clear
    // the text.
    if (!latest_ || closed_) break;
    Pending p = std::move(*latest_);
    // Emptied before sending, so a request arriving during the edit fills it again and the loop
    // takes another turn.
    latest_.reset();
    // Reached when a text was queued while the edit before it ran into flood control. That text is
    // dropped and the loop ends; the first request after the hold starts a new one.
    if (clock_.monotonic() < flood_until_) break;
    // Taken before the send, so failed edits count towards the gap as well.
    last_sent_ = clock_.monotonic();
    try {
      co_await send(p);
    } catch (const telegram::RetryAfter& e) {
      flood_until_ = clock_.monotonic() + std::chrono::seconds(std::max(0, e.retry_after().value_or(0)));
      QB_LOG_DEBUG(btp_log(), "[BT][STATUS] {}: {}", p.what, e.what());
    } catch (...) {
      if (is_operation_aborted(std::current_exception())) break;
      QB_LOG_DEBUG(btp_log(), "[BT][STATUS] {}: {}", p.what, exception_text(std::current_exception()));
    }
  }
  if (closed_) latest_.reset();
  // Lets the next request start a new drain.
  draining_ = false;
}

// Sends the closing text after any edit in flight, then accepts nothing more. closed_ is set
// before waiting for the lock, so drain() gives up its queue, and the lock makes sure an older
// edit cannot land on top of the final text. A second call returns at once, without waiting for
// the first to send. Errors other than RetryAfter reach the caller straight away.
asio::awaitable<void> BacktestStatusEditor::finish(std::string text, std::optional<Json> keyboard) {
  if (closed_) co_return;
  closed_ = true;
  latest_.reset();
  auto guard = co_await mu_.lock();
  // The destructor sets done_ on success and on an exception alike.
  struct DoneMark {
    bool& flag;
    ~DoneMark() { flag = true; }
  } mark{done_};
  Pending p{std::move(text), std::move(keyboard), "final"};
  for (int attempt = 0;; ++attempt) {
    const auto now = clock_.monotonic();
    if (now < flood_until_) co_await clock_.sleep(flood_until_ - now);
    int wait_s = -1;
    try {
      co_await send(p);
      co_return;
    } catch (const telegram::RetryAfter& e) {
      // Attempts run from 0 to 5, so the sixth flood refusal is passed on to the caller.
      if (attempt >= 5) throw;
      wait_s = std::max(0, e.retry_after().value_or(0));
    }
    // One second is added to the requested wait: a retry_after of 3 holds for 4. The sleep itself
    // happens at the top of the loop, because a coroutine cannot co_await inside a catch block.
    flood_until_ = clock_.monotonic() + std::chrono::seconds(wait_s + 1);
  }
}

// Applies one update to the slot and renders the message from it. The slot changes even when there
// is no status message yet; the return value is then empty. Fields absent from the update mostly
// keep their earlier value, and the code below decides which ones must be cleared and when the
// stage timer starts over.
std::optional<std::pair<std::string, std::optional<Json>>> bt_push_progress_text(BacktestRunSlot& slot, Clock& clock,
                                                                                  const std::string& lang, int percent,
                                                                                  const std::string& phase_in,
                                                                                  const BacktestProgressUpdate& u) {
  const double now = btp_now(clock);
  const int pct = std::clamp(percent, 0, 100);
  std::string phase = text::to_lower(text::trim(phase_in));
  if (phase.empty()) phase = "running_symbols";
  // Earlier values are saved before anything is written, as the restart checks below compare
  // against them.
  const auto prev_detail = slot.progress_detail;
  const auto prev_cur = slot.progress_detail_current;
  const auto prev_tot = slot.progress_detail_total;
  const auto prev_sym = slot.progress_symbol;
  slot.progress_percent = pct;
  slot.progress_phase = phase;
  slot.progress_updated_at_monotonic = now;
  if (u.completed) slot.progress_completed = *u.completed;
  if (u.total) slot.progress_total = *u.total;
  bool restart = false, changed = false;
  if (u.symbol && !u.symbol->empty()) {
    const std::string up = text::to_upper(*u.symbol);
    if (up != prev_sym) restart = true;
    slot.progress_symbol = up;
  }
  if (u.detail) {
    std::string d = text::to_lower(text::trim(*u.detail));
    if (d.empty()) d = "running_symbols";
    // A new stage restarts the timer and marks the old counts and unit as stale, so they are
    // cleared below unless this update brings its own.
    if (d != prev_detail) restart = changed = true;
    slot.progress_detail = d;
  } else if (phase != "running_symbols") {
    slot.progress_detail.reset();
    slot.progress_detail_current.reset();
    slot.progress_detail_total.reset();
    slot.progress_detail_unit.reset();
    slot.progress_detail_started_at_monotonic.reset();
  }
  if (u.detail_current) {
    const long long c = std::max(0LL, *u.detail_current);
    // A count going backwards, say from 40 to 10, means the stage began again; keeping the old
    // start time would spoil the pace.
    if (prev_cur && c < *prev_cur) restart = true;
    slot.progress_detail_current = c;
  } else if (changed) {
    slot.progress_detail_current.reset();
  }
  if (u.detail_total) {
    const long long t = std::max(0LL, *u.detail_total);
    // A first total also counts as a change, so the pace is measured from the moment counting
    // begins.
    if (prev_tot != t) restart = true;
    slot.progress_detail_total = t;
  } else if (changed) {
    slot.progress_detail_total.reset();
  }
  if (u.detail_unit && !u.detail_unit->empty()) slot.progress_detail_unit = text::to_lower(*u.detail_unit);
  else if (changed) slot.progress_detail_unit.reset();
  // Done after the detail block, which may have cleared the timer in this same call.
  if (restart) slot.progress_detail_started_at_monotonic = now;
  std::optional<double> stage_elapsed;
  if (slot.progress_detail_started_at_monotonic) stage_elapsed = std::max(0.0, now - *slot.progress_detail_started_at_monotonic);

  // Three sources in falling order of detail: the counts in this update, the stage estimate from
  // the slot, and last the pace over whole symbols. For the last, 2 of 5 symbols in 60 seconds
  // give 30 * 3 = 90.
  std::optional<double> remaining;
  if (u.detail_current && *u.detail_current > 0 && u.detail_total && *u.detail_total > *u.detail_current &&
      stage_elapsed && *stage_elapsed > 0)
    remaining = *stage_elapsed / static_cast<double>(*u.detail_current) *
                static_cast<double>(*u.detail_total - *u.detail_current);
  if (!remaining && phase == "running_symbols")
    remaining = _estimate_backtest_remaining_seconds(phase, slot.progress_detail, slot.progress_detail_current,
                                                     slot.progress_detail_total, stage_elapsed, slot.params);
  const bool counts_given = u.completed && u.total && *u.total != 0;
  if (!remaining && phase == "running_symbols" && counts_given && *u.completed > 0 && *u.completed < *u.total &&
      slot.run_started_at_monotonic > 0) {
    const double run_el = now - slot.run_started_at_monotonic;
    remaining = run_el / static_cast<double>(*u.completed) * static_cast<double>(*u.total - *u.completed);
  }
  // The stored value is what the heartbeat falls back on. It is cleared when the calculation
  // stops, replaced by a new estimate, and otherwise kept, except in running_symbols without
  // symbol counts, where nothing supports it any more.
  if (btp_stop_phase(phase)) slot.progress_eta_seconds.reset();
  else if (remaining) slot.progress_eta_seconds = remaining;
  else if (phase == "running_symbols" && !counts_given) slot.progress_eta_seconds.reset();

  if (!slot.status_message_id) return std::nullopt;
  const double run_elapsed = now - slot.run_started_at_monotonic;
  BacktestDisplayInputs di;
  di.percent = pct;
  di.phase = phase;
  di.detail = slot.progress_detail;
  di.completed = slot.progress_completed;
  di.total = slot.progress_total;
  di.detail_current = slot.progress_detail_current;
  di.detail_total = slot.progress_detail_total;
  di.run_elapsed = run_elapsed;
  di.remaining = remaining;
  di.stage_elapsed = stage_elapsed;
  // Zero turns off the since_push fallback in the percent estimate, and a zero heartbeat age below
  // leaves out its line: this is itself the new step.
  di.since_push = 0.0;
  BacktestProgressText t;
  t.lang = lang;
  t.percent = _estimate_backtest_display_percent(di, slot.params);
  t.phase = phase;
  // Symbol counts and the symbol name come from this update, so they appear only when it carries
  // them; the heartbeat shows the stored ones.
  t.completed = u.completed;
  t.total = u.total;
  t.symbol = u.symbol;
  t.eta_seconds = remaining;
  t.detail = slot.progress_detail;
  t.detail_current = slot.progress_detail_current;
  t.detail_total = slot.progress_detail_total;
  t.detail_unit = slot.progress_detail_unit;
  t.elapsed_seconds = run_elapsed;
  t.heartbeat_age_seconds = 0.0;
  std::optional<Json> kb;
  // A recorded run can no longer be stopped.
  if (!btp_stop_phase(phase) && !slot.recorded && phase != "sending_report") kb = build_backtest_running_keyboard(lang);
  return std::make_pair(_format_backtest_progress_text(t), std::move(kb));
}

// Updates the slot at once and queues the edit without waiting for it. With no status message or
// no editor, the slot update still takes effect.
void _push_backtest_progress(BacktestRunSlot& slot, Clock& clock, const std::string& lang, int percent,
                             const std::string& phase, const BacktestProgressUpdate& u) {
  auto edit = bt_push_progress_text(slot, clock, lang, percent, phase, u);
  if (!edit || !slot.status_editor) return;
  if (bt_is_end_phase(slot.progress_phase)) {
    // The end-phase edit is awaited by the run (bt_finish_status); here it only closes the queue.
    return;
  }
  slot.status_editor->request(std::move(edit->first), std::move(edit->second), "failed to edit progress message");
}

// Awaited counterpart of _push_backtest_progress: returns after the closing text was sent or given
// up. A failed edit is only logged, so it cannot fail the run, but cancellation is passed on.
asio::awaitable<void> bt_push_final(BacktestRunSlot& slot, Clock& clock, const std::string& lang, int percent,
                                    const std::string& phase, const BacktestProgressUpdate& u) {
  auto edit = bt_push_progress_text(slot, clock, lang, percent, phase, u);
  if (!edit || !slot.status_editor) co_return;
  try {
    co_await slot.status_editor->finish(std::move(edit->first), std::move(edit->second));
  } catch (...) {
    if (is_operation_aborted(std::current_exception())) throw;
    QB_LOG_DEBUG(btp_log(), "[BT][STATUS] failed to edit progress message: {}", exception_text(std::current_exception()));
  }
}

// Refreshes the status message at a fixed interval while no updates arrive. It sleeps first, so
// nothing is sent right at the start, and it ends when the slot or its message is gone or the run
// reached an end phase.
asio::awaitable<void> _backtest_progress_heartbeat_loop(telegram::Application& app, int64_t chat_id, std::string lang) {
  Clock& clock = app.clock();
  try {
    while (true) {
      co_await clock.sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(BT_HEARTBEAT_SECONDS)));
      // Looked up again on each turn, since the chat's slot may have changed during the sleep.
      // Nothing below suspends before the next sleep, so the turn works on one consistent state.
      auto slot = bt_slot_of(app.bot_data(), chat_id);
      if (!slot || !slot->status_message_id || bt_is_end_phase(slot->progress_phase)) break;
      const double now = btp_now(clock);
      std::optional<double> run_el, since, stage_el;
      if (slot->run_started_at_monotonic > 0) run_el = now - slot->run_started_at_monotonic;
      if (slot->progress_updated_at_monotonic > 0) since = now - slot->progress_updated_at_monotonic;
      if (slot->progress_detail_started_at_monotonic) stage_el = now - *slot->progress_detail_started_at_monotonic;
      std::optional<double> remaining = slot->progress_eta_seconds;
      if (slot->progress_phase == "running_symbols") {
        // Recomputed as stage time grows; in other phases the value stored by the last push is
        // shown unchanged.
        if (auto r = _estimate_backtest_remaining_seconds(slot->progress_phase, slot->progress_detail,
                                                          slot->progress_detail_current, slot->progress_detail_total,
                                                          stage_el, slot->params)) {
          remaining = r;
          slot->progress_eta_seconds = r;
        }
      }
      BacktestDisplayInputs di;
      di.percent = slot->progress_percent;
      di.phase = slot->progress_phase;
      di.detail = slot->progress_detail;
      di.completed = slot->progress_completed;
      di.total = slot->progress_total;
      di.detail_current = slot->progress_detail_current;
      di.detail_total = slot->progress_detail_total;
      di.run_elapsed = run_el;
      di.remaining = remaining;
      di.stage_elapsed = stage_el;
      di.since_push = since;
      BacktestProgressText t;
      t.lang = slot->ui_lang.empty() ? lang : slot->ui_lang;
      t.percent = _estimate_backtest_display_percent(di, slot->params);
      t.phase = slot->progress_phase;
      t.completed = slot->progress_completed;
      t.total = slot->progress_total;
      t.symbol = slot->progress_symbol;
      t.eta_seconds = remaining;
      t.detail = slot->progress_detail;
      t.detail_current = slot->progress_detail_current;
      t.detail_total = slot->progress_detail_total;
      t.detail_unit = slot->progress_detail_unit;
      t.elapsed_seconds = run_el;
      t.heartbeat_age_seconds = since;
      std::optional<Json> kb;
      // End phases have already left the loop, so only the two late phases before them need a test
      // here.
      const bool stoppable = !slot->recorded && slot->progress_phase != "runner_completed" &&
                             slot->progress_phase != "sending_report";
      if (stoppable) kb = build_backtest_running_keyboard(t.lang);
      if (slot->status_editor)
        slot->status_editor->request(_format_backtest_progress_text(t), std::move(kb), "heartbeat edit failed");
    }
  } catch (...) {
    // Cancellation is the normal way to stop the loop and is not logged. Neither case is rethrown,
    // and after another error the heartbeat stays off.
    if (!is_operation_aborted(std::current_exception())) QB_LOG_DEBUG(btp_log(), "[BT][STATUS] heartbeat loop failed");
  }
}

}  // namespace qb
