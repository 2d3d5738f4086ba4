/*
 * Starts and stops trading and changes its set of symbols while it runs, working on state shared
 * through the RuntimeStore: the trading and stop flags, the active symbols, the watchdog task and
 * a run number. A start reloads the configuration, resolves the settings, refreshes data, trains
 * or checks models, and only then marks trading as on, restarts the streams and sends the report.
 * Adding symbols prepares them in tasks that a stop can cancel. Both take the run number on entry
 * and compare it before activating, so a stop in between wins. The operations are published in the
 * store as callbacks bound to one TradingServices object.
 */
#include "bot/trading_control.hpp"

#include "backtest/bt_config_detail.hpp"
#include "bot/long_report.hpp"
#include "bot/runtime_config.hpp"
#include "bot/startup_report.hpp"
#include "config/config.hpp"
#include "market/data_handler.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/frame/frame.hpp"
#include "platform/telegram/bot_api.hpp"
#include "runtime/i18n.hpp"
#include "runtime/runtime_context.hpp"
#include "runtime/telegram_logger.hpp"
#include "signals/pivot_breakout_detail.hpp"
#include "accounting/position_tracker.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/core/demangle.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>
#include <variant>

namespace qb {

namespace {

namespace k = store_keys;
using namespace boost::asio::experimental::awaitable_operators;

// Reason given for a symbol that was not sent to training and whose model is missing when it is
// checked again.
constexpr const char* NO_MODEL_REASON = "модель отсутствует (проверка существующего файла)";

std::shared_ptr<spdlog::logger> control_log() { return get_logger("kelvost_bot"); }

// Picks one of two texts by language, the Russian one first and the English one second. The choice
// is fixed when the object is made, so a later configuration change does not reach it.
struct Rt {
  bool en;
  std::string operator()(std::string_view ru, std::string_view eng) const { return std::string(en ? eng : ru); }
};
Rt rt(const TradingServices& s) { return Rt{get_ui_language(&s.config) == "en"}; }

// Without a send_log callback the message is dropped silently. The callback takes the text first
// and the level second, the reverse of the order here.
void notify(TradingServices& s, std::string_view level, const std::string& msg) {
  if (s.send_log) s.send_log(msg, level);
}

bool flag(const RuntimeStore& st, const char* key) { return st.get_or<bool>(key, false); }

// Gives a copy of the set, so a change takes effect only once it is written back with set().
ActiveSymbols active_symbols(const RuntimeStore& st) { return st.get_or<ActiveSymbols>(k::ACTIVE_TRADING_SYMBOLS, {}); }

// The quote goes around each item, not around the whole: A and B with ", " and a backtick give
// `A`, `B`. An empty list gives an empty string.
std::string joined(const std::vector<std::string>& v, std::string_view sep, std::string_view quote = "") {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? std::string(sep) : "") + std::string(quote) + v[i] + std::string(quote);
  return out;
}

// The set sorts and drops duplicates after trimming and upper-casing, so " abc" and "ABC" become
// one entry; blank entries vanish.
std::vector<std::string> sorted_unique_upper(const std::vector<std::string>& in) {
  std::set<std::string> s;
  for (const auto& x : in)
    if (auto v = text::to_upper(text::trim(x)); !v.empty()) s.insert(std::move(v));
  return {s.begin(), s.end()};
}

// Takes the dynamic type of the exception and cuts everything up to the last "::", so
// boost::system::system_error is shown as system_error.
std::string type_name(const std::exception& e) {
  std::string n = boost::core::demangle(typeid(e).name());
  const auto p = n.rfind("::");
  return p == std::string::npos ? n : n.substr(p + 2);
}

// Keeps the first ten characters, the length of a YYYY-MM-DD date, so the time of day is lost and
// history is requested by whole days.
std::string ymd(int64_t ms) { return frame::format_utc(ms, false).substr(0, 10); }

double number_setting(const Json& node, std::string_view path, double fallback) {
  return cfg_get<double>(node, path, fallback);
}

// Splits off the symbols that fail the symbol check and warns about them.
std::vector<std::string> checked_symbols(TradingServices& s, const std::vector<std::string>& symbols, const Rt& L) {
  // Both lists keep the incoming order. The rejected names go to the log and to the user, and the
  // caller goes on with the rest, which may be empty.
  std::vector<std::string> ok, bad;
  for (const auto& sym : symbols) (is_listed_symbol(s.config, sym) ? ok : bad).push_back(sym);
  if (!bad.empty()) {
    QB_LOG_WARNING(control_log(), "[RUNTIME] Символы отклонены проверкой формата/списка биржи: {}", joined(bad, ", "));
    notify(s, "WARNING", L("⚠️ Неизвестные символы пропущены: ", "⚠️ Unknown symbols skipped: ") + joined(bad, ", ", "`"));
  }
  return ok;
}

// The reason code of a failed training: the passport's, else by the training's own answer.
std::string failure_code(MLManager& ml, const std::string& sym, const std::string& tf, bool trained_ok) {
  // Called once a training is known to have left no usable model. Only a non-empty string in the
  // passport counts; otherwise a training that reported success must have failed at saving, and
  // one that did not is a plain failure.
  const Json meta = ml.get_last_train_meta(sym, tf);
  if (const Json* r = cfg_child(meta, "failure_reason"); r && r->is_string() && !r->get<std::string>().empty())
    return r->get<std::string>();
  return trained_ok ? "model_not_saved" : "training_failed";
}

// The map is ordered by symbol, so the lines come out alphabetically whatever order the symbols
// failed in.
std::string excluded_lines(const std::map<std::string, std::string>& excluded) {
  std::vector<std::string> lines;
  for (const auto& [sym, reason] : excluded) lines.push_back("• " + sym + ": " + reason);
  return joined(lines, "\n");
}

// Turns a failure of the operation into a normal end and keeps the exception in `error`, which
// must outlive this coroutine; within() holds it in its own frame.
boost::asio::awaitable<void> catching(boost::asio::awaitable<void> op, std::exception_ptr& error) {
  try {
    co_await std::move(op);
  } catch (...) {
    error = std::current_exception();
  }
}

// True when the operation finished within the limit; its own error is rethrown. (The race of
// `||` waits for the first success, so a failing operation must not count as unfinished.)
boost::asio::awaitable<bool> within(Clock& clock, std::chrono::seconds limit, boost::asio::awaitable<void> op) {
  std::exception_ptr error;
  // Index 0 means the operation ended first, index 1 the timer. The operator cancels the loser and
  // waits for it to end before the race returns.
  auto r = co_await (catching(std::move(op), error) || clock.sleep(limit));
  if (r.index() != 0) co_return false;
  // Looked at only when the operation ended first. After a time-out the stored exception may just
  // be the cancellation of the loser, so it is left aside.
  if (error) std::rethrow_exception(error);
  co_return true;
}

// A handle that is finished or cancelled counts as not running, so the next start spawns a new
// watchdog instead of relying on a dead one.
bool watchdog_running(const RuntimeStore& st) {
  const auto* t = st.get<TaskHandle>(k::WS_WATCHDOG_TASK);
  return t && t->valid() && !t->done() && !t->cancelled();
}

// Open positions of the tracker as (key, symbol).
std::vector<std::pair<std::string, std::string>> open_positions(TradingServices& s) {
  std::vector<std::pair<std::string, std::string>> out;
  // Without a tracker the result is empty, which callers treat as no open positions.
  if (!s.position_tracker) return out;
  for (const auto& [key, rec] : s.position_tracker->get_all_positions()) {
    std::string sym = rec.symbol;
    // A record without a symbol takes the part of its key before the first underscore: ABC_1 gives
    // ABC. A key with no underscore is used whole, because find() then returns npos.
    if (sym.empty()) sym = key.substr(0, key.find('_'));
    out.emplace_back(key, sym);
  }
  return out;
}

}  // namespace

constexpr const char* TRADING_RUN_KEY = "trading_run";
constexpr const char* SYMBOL_PREPARATIONS_KEY = "symbol_preparations";

// A store without the key counts as run 0.
uint64_t trading_run(const RuntimeStore& store) { return store.get_or<uint64_t>(TRADING_RUN_KEY, 0); }

// Called when a start activates and on every stop. A preparation that finds a different number
// from the one it took on entry knows that trading changed under it and gives up.
void next_trading_run(RuntimeStore& store) { store.set(TRADING_RUN_KEY, trading_run(store) + 1); }

// Ids only grow and are not reused after a removal, so a late remove() cannot hit another
// preparation's entry.
uint64_t SymbolPreparations::add(Entry e) {
  entries_.emplace(++next_id_, std::move(e));
  return next_id_;
}

void SymbolPreparations::remove(uint64_t id) { entries_.erase(id); }

// Cancels the work and also wakes its waiter, so the waiter need not depend on how soon the task
// ends. Entries stay in the map; each run_preparation removes its own on the way out.
void SymbolPreparations::cancel_all() {
  for (auto& [id, e] : entries_) {
    e.task.cancel();
    if (e.stopped) e.stopped->cancel();
  }
}

// Creates the registry on first use and also replaces a null pointer. The shared pointer lets a
// waiting preparation keep the registry alive by itself.
std::shared_ptr<SymbolPreparations> symbol_preparations(RuntimeStore& store) {
  if (auto* p = store.get<std::shared_ptr<SymbolPreparations>>(SYMBOL_PREPARATIONS_KEY); p && *p) return *p;
  auto made = std::make_shared<SymbolPreparations>();
  store.set(SYMBOL_PREPARATIONS_KEY, made);
  return made;
}

namespace {

// Ends when the timer is cancelled (a stop), without an error.
boost::asio::awaitable<void> until_woken(std::shared_ptr<boost::asio::steady_timer> t) {
  // The abort that cancel() causes is turned into a normal end, because the `||` race in
  // run_preparation waits for a success and would not count an error as one. The timer is held by
  // value so that it lives as long as the wait.
  try {
    co_await t->async_wait(boost::asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::operation_aborted) throw;
  }
}

}  // namespace

// Runs `work` as a task that a stop can reach. Gives true when it finished and false when a stop
// ended it; the work's own error and a cancellation of the caller come out as exceptions.
boost::asio::awaitable<bool> run_preparation(RuntimeStore& store, boost::asio::awaitable<void> work, std::string name) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto preparations = symbol_preparations(store);
  // The expiry is the largest time point, so the timer does not run out in practice; it serves as
  // a signal that cancel_all() raises by cancelling it.
  auto stopped = std::make_shared<boost::asio::steady_timer>(ex, boost::asio::steady_timer::time_point::max());
  TaskHandle task = spawn_task(ex, std::move(work), std::move(name));
  // Registered before the wait begins, so that a stop arriving during the wait finds the entry.
  const uint64_t id = preparations->add({task, stopped});
  // The destructor takes the entry out on every way of leaving: normal return, exception or
  // cancellation. Without it the registry would keep handles of finished work.
  struct Unregister {
    std::shared_ptr<SymbolPreparations> p;
    uint64_t id;
    ~Unregister() { p->remove(id); }
  } unregister{preparations, id};
  std::variant<std::monostate, std::monostate> first;
  try {
    // Index 0 is the end of the task, index 1 the wake-up by a stop.
    first = co_await (task.wait() || until_woken(stopped));
  } catch (...) {
    // The task runs on its own, so leaving this coroutine does not end it; it has to be cancelled
    // by hand.
    task.cancel();
    throw;
  }
  // cancel_all() cancels the task before the timer, so the task's end may win the race. A
  // cancelled task therefore counts as a stop just like index 1.
  if (first.index() == 1 || task.cancelled()) {
    task.cancel();
    // Woken by the caller's own cancellation rather than a stop: pass it on.
    const auto cs = co_await boost::asio::this_coro::cancellation_state;
    // Cancelling the caller also aborts the timer wait, which until_woken reports as a normal
    // wake-up. The cancellation state tells the two apart; without this check the caller would
    // take its own cancellation for a stop and carry on.
    if (cs.cancelled() != boost::asio::cancellation_type::none)
      throw boost::system::system_error(boost::asio::error::operation_aborted, "run_preparation");
    co_return false;
  }
  // The work's failure is read from the handle, so a result of true means that the work ended
  // without an error.
  if (auto e = task.error()) std::rethrow_exception(e);
  co_return true;
}

TradingServices::TradingServices(RuntimeStore& st, Json& cfg, std::vector<std::string>& selected, const Json& sides)
    : store(st), config(cfg), selected_symbols(selected), auto_sides_map(sides) {}

// Sets only the configuration reload and the message callback. The bot, data handler, ML manager,
// tracker and stream callbacks are left to the caller; the operations below test them before use
// and do without them when absent.
std::unique_ptr<TradingServices> make_trading_services(RuntimeStore& store) {
  auto s = std::make_unique<TradingServices>(store, CONFIG(), SELECTED_SYMBOLS(), AUTO_SIDES_MAP());
  s->reload_config = [] { load_config(); };
  s->send_log = [](std::string_view m, std::string_view l) { send_telegram_log(m, l); };
  return s;
}

// Looks the code up trimmed and lower-cased, so " No_History " finds its text. An unknown code is
// shown as it is in that form, and an empty one gives a general text.
std::string _ml_reason_human(std::string_view reason) {
  static const std::map<std::string, std::string> texts = {
      {"no_raw_signals", "не хватило сырых сигналов для обучения"},
      {"empty_after_labeling", "после разметки не осталось примеров"},
      {"empty_after_dropna", "после очистки признаков не осталось примеров"},
      {"insufficient_features", "недостаточно признаков для обучения"},
      {"no_history", "нет исторических данных для обучения"},
      {"empty_train_window", "пустое окно обучения"},
      {"model_not_saved", "модель не была сохранена на диск"},
      {"training_failed", "обучение завершилось без результата"},
      {"training_exception", "внутренняя ошибка обучения"},
      {"train_wrapper_exception", "внутренняя ошибка обучения"},
  };
  const std::string code = text::to_lower(text::trim(reason));
  if (code.empty()) return "модель недоступна";
  auto it = texts.find(code);
  return it == texts.end() ? code : it->second;
}

// Needs both the format, ASCII capitals and digits only, and an entry in symbol_info. Names must
// arrive upper-cased: "abc" fails even if "ABC" is listed. Without symbol_info every symbol is
// rejected.
bool is_listed_symbol(const Json& config, std::string_view symbol) {
  if (symbol.empty()) return false;
  for (unsigned char c : symbol)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  const Json* si = cfg_child_obj(config, "symbol_info");
  return si && si->contains(std::string(symbol));
}

// Everything up to the run check is preparation: an early return there leaves trading off, though
// the timeframes in the store and the filters in the configuration may already have been changed.
// After the check the start is active, and later trouble with the watchdog or the report does not
// undo it.
boost::asio::awaitable<void> start_trading(TradingServices& s, StartTradingArgs a) {
  Rt L = rt(s);
  if (flag(s.store, k::STOP_IN_PROGRESS)) {
    notify(s, "WARNING", L("⏳ Остановка торговли еще выполняется. Повторите /start_trade через несколько секунд.",
                           "⏳ Trading shutdown is still in progress. Retry /start_trade in a few seconds."));
    co_return;
  }
  if (flag(s.store, k::IS_TRADING)) {
    notify(s, "WARNING", L("⚠️ Торговля уже запущена.", "⚠️ Trading is already running."));
    co_return;
  }
  // Taken before the first wait, so any stop or activated start from here on is noticed at the
  // check before activation.
  const uint64_t run = trading_run(s.store);
  // The preflight result only produces warnings and does not hold the start back. A missing or
  // non-object entry is passed over, while an object without a true "ok" is reported as a problem.
  if (const Json* pf = s.store.get<Json>(k::AI_PREFLIGHT); pf && pf->is_object()) {
    auto text_or = [&](const char* key, const char* def) {
      const Json* v = cfg_child(*pf, key);
      return v && py_truthy(*v) ? json_scalar_text(*v) : std::string(def);
    };
    if (const Json* b = cfg_child(*pf, "should_block_new_trades"); b && b->is_boolean() && b->get<bool>())
      notify(s, "WARNING", "[AI_SERVICE] Preflight shows elevated news risk (" + text_or("news_risk", "unknown") +
                               "). Trading start is allowed; signal-level guards will block new entries.");
    if (const Json* ok = cfg_child(*pf, "ok"); !(ok && ok->is_boolean() && ok->get<bool>()))
      notify(s, "WARNING", "[AI_SERVICE] Preflight warning: " + text_or("result", "error") + " (" +
                               text_or("message", "no details") + ").");
  }
  notify(s, "IMPORTANT", L("⏳ **Начинаю подготовку к запуску...**", "⏳ **Preparing startup...**"));

  // The reload comes before the language is read again and before the copy below, so both see the
  // fresh configuration.
  if (s.reload_config) s.reload_config();
  L = rt(s);
  // A snapshot that serves as the base for the runtime configuration. `cfg` refers into the object
  // held by `rc`, which must stay alive to the end of the coroutine.
  const Json base = s.config;
  std::shared_ptr<Json> rc = _set_runtime_cards_mode(s, a.apply_symbol_cards, &base);
  Json& cfg = *rc;

  // An override counts even when it is an empty list; it does not fall back to the selected
  // symbols but ends in the empty-list message below.
  std::vector<std::string> symbols = sorted_unique_upper(a.symbols_override ? *a.symbols_override : s.selected_symbols);
  symbols = checked_symbols(s, symbols, L);
  if (symbols.empty()) {
    notify(s, "WARNING", L("⚠️ Список монет пуст. Запуск отменён.", "⚠️ Symbol list is empty. Start cancelled."));
    co_return;
  }

  // The settings in force for the whole start and its report.
  const EffectiveStrategySettings eff = resolve_effective_settings(cfg, a.tf_override);
  const std::string& entry_tf = eff.entry_tf;
  // add_symbols_to_trade reads this value to choose the timeframe of its models.
  s.store.set(k::ENTRY_TF, entry_tf);
  const Json* btf = cfg_child(cfg, "data_handler_base_tf");
  const std::string base_tf = _normalize_runtime_tf(btf ? *btf : Json("1m"), "1m", false);
  s.store.set(k::DATA_BASE_TF, base_tf);
  notify(s, "INFO", fmt::format("{}=`{}`, entry_tf=`{}`, data_base_tf=`{}`", L("🔧 Режим: strategy", "🔧 Mode: strategy"),
                                eff.strategy, entry_tf, base_tf));
  notify(s, "INFO", L("Проверка и дозагрузка актуальных данных...", "Checking and refreshing market data..."));
  // The resolved filters go into both the runtime and the shared configuration.
  // add_symbols_to_trade later reads its ML switch from the shared one, so without the second
  // write it could decide differently from this start.
  cfg["filters_enabled"] = eff.filters_enabled;
  s.config["filters_enabled"] = eff.filters_enabled;

  // The setting alone is not enough: without a manager the start goes on without models and all
  // checked symbols count as ready.
  const bool ml_on = s.ml_manager && eff.ml_configured;
  Clock& clock = s.clk();
  const int64_t now = clock.now_ms();
  const double weeks = number_setting(cfg, "ml_params.training_data_weeks", 4);
  int64_t hist_start = now - static_cast<int64_t>(number_setting(cfg, "data_handler_required_history_days", 35) * frame::DAY_MS);
  // The earlier of the two starts wins. With the defaults, 35 days of history against 4 weeks, or
  // 28 days, it stays at 35 days back; with 8 training weeks it moves to 56.
  if (ml_on) hist_start = std::min(hist_start, now - static_cast<int64_t>(weeks * 7 * frame::DAY_MS));
  if (s.data_handler) co_await s.data_handler->initialize_data(symbols, base_tf, ymd(hist_start), ymd(now));
  notify(s, "INFO", L("✅ Данные актуализированы.", "✅ Market data refreshed."));

  std::vector<std::string> ready;
  if (ml_on) {
    MLManager& ml = *s.ml_manager;
    // The training window ends one day before now. With 4 weeks it runs from 29 days ago to 1 day
    // ago.
    const int64_t train_end = now - frame::DAY_MS;
    const int64_t train_start = train_end - static_cast<int64_t>(weeks * 7 * frame::DAY_MS);
    std::vector<std::string> to_train;
    std::map<std::string, std::string> excluded;
    for (const auto& sym : symbols)
      if (a.force_retrain || !ml.check_model_exists(sym, entry_tf)) to_train.push_back(sym);
    // A forced retrain writes the new model over the old one only when it succeeds, so a failed
    // run keeps the model that was there; the count is of the files replaced.
    std::map<std::string, int> files_before;
    if (a.force_retrain)
      for (const auto& sym : to_train)
        if (auto p = ml._model_paths(sym, entry_tf))
          files_before[sym] = std::filesystem::exists(p->model) + std::filesystem::exists(p->meta);
    // Symbols that need no training are settled first, so `ready` begins with those that already
    // had a model.
    for (const auto& sym : symbols) {
      if (std::find(to_train.begin(), to_train.end(), sym) != to_train.end()) continue;
      if (ml.check_model_exists(sym, entry_tf)) ready.push_back(sym);
      else excluded[sym] = NO_MODEL_REASON;
    }
    if (!to_train.empty()) {
      notify(s, "INFO", fmt::format("{} {} {} (TF: `{}`)…", L("🤖 Запуск последовательного обучения для", "🤖 Starting sequential training for"),
                                    to_train.size(), L("монет", "symbols"), entry_tf));
      // A copy, so the training preset below changes what the training sees and leaves the
      // configuration used for trading as it is.
      Json train_cfg = cfg;
      const Json* presets = cfg_find(cfg, "ml_params.training_presets");
      const Json* by_strategy = presets ? cfg_child_obj(*presets, eff.strategy) : nullptr;
      const Json* preset = by_strategy ? pb_detail::tf_child_obj(*by_strategy, entry_tf) : nullptr;
      if (preset && !preset->empty()) {
        Json rest = *preset;
        // The preset's filters replace the whole filter block, while its other keys are merged
        // into the strategy branch. A preset of {filters_enabled: {a: true}, x: 2} trains with
        // filter a alone and x = 2, and other branch keys stay. The block is copied before the
        // erase, which invalidates the iterator, and erased so that it does not land in the branch
        // as well.
        if (auto it = rest.find("filters_enabled"); it != rest.end()) {
          train_cfg["filters_enabled"] = *it;
          rest.erase(it);
        }
        if (!train_cfg.contains("strategies_config") || !train_cfg["strategies_config"].is_object())
          train_cfg["strategies_config"] = Json::object();
        Json& br = train_cfg["strategies_config"][eff.strategy];
        // Indexing creates a null entry for a missing strategy; it must become an object before
        // anything can be merged into it.
        if (!br.is_object()) br = Json::object();
        _deep_update(br, rest);
      }
      int replaced = 0;
      // Symbols are trained one after another here, unlike in add_symbols_to_trade. One failure
      // only excludes that symbol.
      for (const auto& sym : to_train) {
        QB_LOG_INFO(control_log(), "[ML] Начинаю обучение для {} / TF={} ...", sym, entry_tf);
        bool ok = false;
        std::string reason;
        if (!s.data_handler) {
          reason = _ml_reason_human("no_history");
        } else {
          try {
            ok = co_await ml.train_for_symbol(sym, *s.data_handler, train_start, train_end, entry_tf, s.strategy_class,
                                              &train_cfg);
          } catch (const boost::system::system_error& e) {
            // An aborted operation means that the start itself is being cancelled, so it must
            // leave the loop instead of being noted as one symbol's training error. This handler
            // stands before the general one because system_error derives from std::exception.
            if (e.code() == boost::asio::error::operation_aborted) throw;
            reason = std::string("ошибка обучения: ") + type_name(e);
          } catch (const std::exception& e) {
            reason = std::string("ошибка обучения: ") + type_name(e);
          }
        }
        const bool exists = ml.check_model_exists(sym, entry_tf);
        // All three are needed. After a forced retrain the old model may still exist although the
        // training failed; the symbol is then excluded despite the file.
        if (reason.empty() && ok && exists) {
          ready.push_back(sym);
          // files_before is filled only for a forced retrain, so ordinary trainings add 0. A
          // symbol that had both its model and its meta file adds 2.
          replaced += files_before.count(sym) ? files_before[sym] : 0;
          QB_LOG_INFO(control_log(), "[ML] Обучение для {} завершено.", sym);
          continue;
        }
        // A reason set by an exception or by the absent data handler is kept; only otherwise is
        // the passport asked.
        if (reason.empty()) reason = _ml_reason_human(failure_code(ml, sym, entry_tf, ok));
        excluded[sym] = reason;
        QB_LOG_ERROR(control_log(), "[ML] Не удалось подготовить модель для {} ({}): {}", sym, entry_tf, reason);
      }
      if (replaced > 0) QB_LOG_INFO(control_log(), "[ML] Очищено файлов моделей: {}", replaced);
    }
    if (!excluded.empty())
      notify(s, "CRITICAL",
             L("⛔ [ML] Критично: монеты исключены из торговли из-за отсутствия модели:\n",
               "⛔ [ML] Critical: symbols were excluded from trading because the model is unavailable:\n") +
                 excluded_lines(excluded));
  } else {
    ready = symbols;
  }
  // Sorts again, because trained symbols were appended after those with a model: from A, B, C with
  // only A trained, `ready` is B, C, A until here.
  ready = sorted_unique_upper(ready);
  if (ready.empty()) {
    notify(s, "CRITICAL", L("❌ Нет монет для торговли (модели отсутствуют/обучение не удалось). Запуск отменён.",
                            "❌ No symbols are ready for trading (models missing or training failed). Start cancelled."));
    co_return;
  }
  // A stop that came while this start was downloading or training wins.
  if (trading_run(s.store) != run || flag(s.store, k::STOP_IN_PROGRESS) || flag(s.store, k::IS_TRADING)) {
    QB_LOG_WARNING(control_log(), "[start_trading] Торговля остановлена или запущена заново во время подготовки — запуск не активирован.");
    co_return;
  }

  // Raises the number so that other preparations still under way give up. There is no suspension
  // point between the check above and these writes; an await placed here would let a stop slip in
  // between.
  next_trading_run(s.store);
  s.store.set(k::ACTIVE_TRADING_SYMBOLS, ActiveSymbols(ready.begin(), ready.end()));
  s.store.set(k::IS_TRADING, true);
  // Written again because another start that did not activate may have stored its own timeframe
  // during the waits.
  s.store.set(k::ENTRY_TF, entry_tf);

  // A watchdog that cannot be started is logged and trading goes on without it. One still running
  // is kept rather than doubled.
  try {
    if (s.ws_watchdog && !watchdog_running(s.store)) {
      auto ex = co_await boost::asio::this_coro::executor;
      s.store.set(k::WS_WATCHDOG_TASK, spawn_task(ex, s.ws_watchdog(), "ws_watchdog"));
      QB_LOG_INFO(control_log(), "[WS_WATCHDOG] Задача вотчдога запущена из start_trading().");
    }
  } catch (const std::exception& e) {
    QB_LOG_ERROR(control_log(), "[WS_WATCHDOG] Не удалось запустить вотчдог: {}", e.what());
  }

  // Comes after the active symbols are stored, so the store already holds the new set when the
  // streams restart.
  if (s.restart_streams) co_await s.restart_streams(ready);
  else QB_LOG_WARNING(control_log(), "[start_trading] Коллбэк рестарта WS не найден — подписки не обновлены.");

  if (!s.bot) {
    notify(s, "WARNING", L("✅ Торговля запущена, но не удалось отправить отчёт в основной канал.",
                           "✅ Trading started, but the startup report could not be delivered to the main chat."));
    co_return;
  }
  // Uses the settings and configuration of this very start rather than reading them anew, so the
  // report shows what is in force.
  const std::string plain = generate_startup_report_text(ready, eff, cfg, s.auto_sides_map, L.en ? "en" : "ru");
  const std::string html = startup_report_html(plain);
  bool sent = false;
  try {
    // Measured in characters rather than bytes, since a Cyrillic letter takes two bytes in UTF-8.
    // A text over the limit with no long-report callback leaves `sent` false and falls through to
    // the plain message.
    if (text::utf8_length(html) > TG_MAX) {
      if (s.send_long_report) {
        co_await s.send_long_report(a.chat_id, html);
        sent = true;
      }
    } else {
      telegram::SendMessageOptions o;
      o.parse_mode = "HTML";
      co_await s.bot->send_message(a.chat_id, html, o);
      sent = true;
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
  }
  // Fallback without a parse mode, so a markup error cannot repeat. The flag carries the failure
  // here because co_await is not allowed inside a catch handler. An error of this send goes on to
  // the caller.
  if (!sent) co_await s.bot->send_message(a.chat_id, plain);
}

// Carries on through failures: each step catches its own errors, so a failed close or stream
// restart does not keep the remaining steps from running.
boost::asio::awaitable<void> stop_trading(TradingServices& s, bool close_all) {
  const Rt L = rt(s);
  // For steps without waits only: `fn` is called as an ordinary function. The steps that await
  // have their own try blocks below.
  auto guarded = [](const char* what, auto&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      QB_LOG_WARNING(control_log(), "[stop_trading] {}: {}", what, e.what());
    }
  };
  // Raised before anything else, so a new start is refused for as long as the stop runs.
  guarded("stop_in_progress", [&] { s.store.set(k::STOP_IN_PROGRESS, true); });
  // The flag alone would not do: a preparation that resumes after the stop has finished finds the
  // flag lowered again, but it still sees the changed number.
  guarded("trading_run", [&] { next_trading_run(s.store); });
  guarded("start_task", [&] {
    if (auto* t = s.store.get<TaskHandle>(k::START_TASK); t && t->valid() && !t->done()) {
      t->cancel();
      QB_LOG_INFO(control_log(), "Отменен незавершенный start_task при остановке торговли.");
    }
    s.store.set(k::START_IN_PROGRESS, false);
    s.store.erase(k::START_STARTED_AT);
    s.store.erase(k::START_TASK);
  });
  // Only a warning; the stop goes on, so positions and streams are dealt with even when trading
  // was already off.
  if (!flag(s.store, k::IS_TRADING))
    notify(s, "WARNING", L("⚠️ Торговля уже остановлена.", "⚠️ Trading is already stopped."));
  ActiveSymbols former;
  guarded("active_trading_symbols", [&] {
    s.store.set(k::IS_TRADING, false);
    // Copied before the set is emptied, for the closing log line.
    former = active_symbols(s.store);
    s.store.set(k::ACTIVE_TRADING_SYMBOLS, ActiveSymbols{});
  });
  // Symbols still being prepared for an add: their downloads and trainings end now.
  guarded("symbol_preparations", [&] { symbol_preparations(s.store)->cancel_all(); });
  try {
    if (auto* t = s.store.get<TaskHandle>(k::WS_WATCHDOG_TASK); t && t->valid() && !t->done()) {
      t->cancel();
      QB_LOG_INFO(control_log(), "[stop_trading] ws_watchdog_task отменен (global stop).");
    }
    s.store.erase(k::WS_WATCHDOG_TASK);
  } catch (const std::exception& e) {
    QB_LOG_WARNING(control_log(), "[stop_trading] Ошибка при отмене ws_watchdog_task: {}", e.what());
  }
  notify(s, "IMPORTANT", L("🔴 **Получена команда на полную остановку торговли!**",
                           "🔴 **Received a command to stop trading completely!**"));
  Clock& clock = s.clk();
  if (close_all) {
    // Counted from the local tracker. With zero the close request is not sent at all.
    std::size_t open = 0;
    try {
      open = open_positions(s).size();
    } catch (const std::exception& e) {
      QB_LOG_WARNING(control_log(), "[stop_trading] Не удалось проверить локальные позиции: {}", e.what());
    }
    if (open == 0) {
      notify(s, "INFO", L("ℹ️ Открытых позиций в локальном трекере не обнаружено — массовое закрытие пропущено.",
                          "ℹ️ No open positions were found in the local tracker, so bulk close was skipped."));
    } else {
      notify(s, "INFO", L("⏳ Получен запрос на закрытие ВСЕХ открытых позиций...",
                          "⏳ Received a request to close ALL open positions..."));
      std::string error_type;
      bool in_time = true;
      try {
        // A missing callback is turned into an exception so that it is reported the same way as a
        // failed close.
        if (!s.close_all_positions) throw std::runtime_error("close_all_open_positions is not available");
        // Three outcomes: true when finished, false after 180 seconds, or an exception from the
        // close itself. The stop continues after each of them.
        in_time = co_await within(clock, std::chrono::seconds(180),
                                  s.close_all_positions("Массовое закрытие через stop_trading()", true));
      } catch (const std::exception& e) {
        QB_LOG_ERROR(control_log(), "[stop_trading] Ошибка при массовом закрытии позиций: {}", text::py_repr(e.what()));
        // The user is shown the type of the error only; its full text goes to the log.
        error_type = type_name(e);
      }
      if (!in_time) {
        QB_LOG_WARNING(control_log(), "[stop_trading] Массовое закрытие позиций не уложилось в 180 секунд (Timeout). Продолжаю остановку.");
        notify(s, "WARNING", L("⚠️ Массовое закрытие позиций не уложилось в 180 секунд. Проверьте состояние позиций вручную через /status и терминал.",
                               "⚠️ Bulk position close did not finish within 180 seconds. Check positions manually via /status and the terminal."));
      } else if (!error_type.empty()) {
        notify(s, "ERROR", L("⚠️ Ошибка при массовом закрытии позиций: ", "⚠️ Error during bulk position close: ") + error_type);
      }
    }
  }
  notify(s, "INFO", L("🔌 Останавливаю WebSocket...", "🔌 Stopping WebSocket..."));
  if (s.restart_streams) {
    std::string error_type;
    bool in_time = true;
    try {
      // An empty symbol list leaves nothing to subscribe to. This wait is limited to 25 seconds so
      // that a hanging connection does not hold up the stop.
      in_time = co_await within(clock, std::chrono::seconds(25), s.restart_streams({}));
    } catch (const std::exception& e) {
      QB_LOG_ERROR(control_log(), "[stop_trading] Ошибка при остановке WebSocket: {}", e.what());
      error_type = type_name(e);
    }
    if (!in_time) {
      QB_LOG_WARNING(control_log(), "[stop_trading] Timeout при остановке WebSocket менеджера.");
      notify(s, "WARNING", L("⚠️ WebSocket не остановился за таймаут. Продолжаю остановку, но проверьте логи WS.",
                             "⚠️ WebSocket did not stop before timeout. Continuing shutdown, but check WS logs."));
    } else if (!error_type.empty()) {
      notify(s, "WARNING", L("⚠️ Ошибка при остановке WebSocket: ", "⚠️ Error while stopping WebSocket: ") + error_type);
    }
  }
  std::vector<std::pair<std::string, std::string>> remaining;
  try {
    // Read afresh after the close attempt, so positions that survived it or were never asked to
    // close are both reported.
    remaining = open_positions(s);
  } catch (const std::exception& e) {
    QB_LOG_ERROR(control_log(), "[stop_trading] Ошибка при проверке остаточных позиций: {}", e.what());
  }
  if (!remaining.empty()) {
    // The set shows a symbol with several positions once. If none of the positions has a name, a
    // dash stands in for the list.
    std::set<std::string> syms;
    for (const auto& [key, sym] : remaining)
      if (!sym.empty()) syms.insert(sym);
    const std::string list = syms.empty() ? "—" : joined({syms.begin(), syms.end()}, ", ", "`");
    notify(s, "WARNING",
           L("🛑 Торговля остановлена, но в локальном трекере ещё числятся незакрытые позиции: ",
             "🛑 Trading has been stopped, but the local tracker still shows open positions: ") +
               list + ".\n" + L("Проверь /status и логи.", "Check /status and logs."));
  } else {
    notify(s, "IMPORTANT", L("🛑 **Торговля полностью остановлена. Открытых позиций не осталось (по данным трекера).**",
                             "🛑 **Trading is fully stopped. No open positions remain according to the tracker.**"));
  }
  QB_LOG_INFO(control_log(), "[stop_trading] done. close_all_positions={}, former_active={}, remaining_positions={}",
              text::py_bool(close_all), joined({former.begin(), former.end()}, ","), remaining.size());
  // Lowered last: until here start_trading refuses to run, so a new start cannot overlap with the
  // closing of positions or streams.
  guarded("stop_in_progress", [&] { s.store.set(k::STOP_IN_PROGRESS, false); });
}

// The lists are taken by value because the coroutine uses them after its waits. `retrain` names
// the symbols to be trained even if a model exists.
boost::asio::awaitable<void> add_symbols_to_trade(TradingServices& s, std::vector<std::string> symbols,
                                                  std::vector<std::string> retrain) {
  if (symbols.empty()) co_return;
  const Rt L = rt(s);
  // Compared before the symbols are added, in the same way as in start_trading.
  const uint64_t run = trading_run(s.store);
  notify(s, "IMPORTANT", L("➕ **Добавление монет в торговлю:** ", "➕ **Adding symbols to trading:** ") +
                             joined(symbols, ", ", "`"));
  symbols = checked_symbols(s, symbols, L);
  if (symbols.empty()) co_return;
  auto stopped_meanwhile = [&] {
    QB_LOG_WARNING(control_log(), "[add_symbols_to_trade] Торговля остановлена во время подготовки — монеты не добавлены: {}",
                   joined(symbols, ", "));
  };
  if (s.data_handler) {
    // The lambda captures nothing and takes its data as parameters, which are copied into the
    // coroutine frame. Captures would live in the lambda object, which the task may outlast when
    // this call is cancelled.
    auto load = [](DataHandler* dh, std::vector<std::string> syms) -> boost::asio::awaitable<void> {
      co_await dh->initialize_data(syms);
    };
    if (!co_await run_preparation(s.store, load(s.data_handler, symbols), "add_history")) {
      stopped_meanwhile();
      co_return;
    }
  }
  // The timeframe stored by the last start, so added symbols use models of the same timeframe as
  // the running ones.
  const std::string model_tf = s.store.get_or<std::string>(k::ENTRY_TF, "1m");

  std::vector<std::string> ready;
  const Json* ml_sw = cfg_find(s.config, "filters_enabled.ml_signal_filter");
  // The switch is read from the shared configuration, where start_trading put its resolved
  // filters. When it is off or there is no manager, no models are needed and the symbols are ready
  // at once.
  if (s.ml_manager && ml_sw && strict_switch_on(*ml_sw)) {
    MLManager& ml = *s.ml_manager;
    const int64_t end = s.clk().now_ms() - frame::DAY_MS;
    // The same window as in start_trading: with 4 weeks, from 29 days ago to 1 day ago.
    const int64_t start = end - static_cast<int64_t>(number_setting(s.config, "ml_params.training_data_weeks", 4) * 7 * frame::DAY_MS);
    std::vector<std::string> to_train, to_load;
    for (const auto& sym : symbols) {
      const bool forced = std::find(retrain.begin(), retrain.end(), sym) != retrain.end();
      (forced || !ml.check_model_exists(sym, model_tf) ? to_train : to_load).push_back(sym);
    }
    // Outcomes live beside the tasks, which may outlast this call when it is cancelled.
    struct Outcome {
      bool ok = false;
      std::string raised;
    };
    auto outcomes = std::make_shared<std::map<std::string, Outcome>>();
    // hardware_concurrency() may return 0 when the count is unknown; the lower bound of 2 keeps
    // the semaphore from starting without slots.
    const std::size_t slots = s.worker_pool_size ? s.worker_pool_size : std::max(2u, std::thread::hardware_concurrency());
    auto gate = std::make_shared<AsyncSemaphore>(static_cast<int>(slots));
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<TaskHandle> tasks;
    for (const auto& sym : to_train) {
      // Strings and shared pointers are copied into the frame of each task, but the services and
      // the manager are held by reference and must outlive the trainings.
      auto body = [](TradingServices& sv, MLManager& m, std::string sym, std::string tf, int64_t st, int64_t en,
                     std::shared_ptr<AsyncSemaphore> g,
                     std::shared_ptr<std::map<std::string, Outcome>> out) -> boost::asio::awaitable<void> {
        // Acquired before the guard is made, so a task cancelled while waiting for its turn does
        // not give back a slot it never had.
        co_await g->acquire();
        // Gives the slot back on success, error and cancellation alike; a lost slot would leave
        // the waiting trainings fewer places to run.
        struct Release {
          std::shared_ptr<AsyncSemaphore> g;
          ~Release() { g->release(); }
        } release{g};
        try {
          (*out)[sym].ok = co_await m.train_for_symbol(sym, *sv.data_handler, st, en, tf, sv.strategy_class);
        } catch (const boost::system::system_error& e) {
          // Passed on so that a cancelled training ends as cancelled instead of being recorded as
          // that symbol's error.
          if (e.code() == boost::asio::error::operation_aborted) throw;
          (*out)[sym].raised = type_name(e);
        } catch (const std::exception& e) {
          (*out)[sym].raised = type_name(e);
        }
      };
      // Training needs the data handler, so without one the symbol is marked as failed and no task
      // is spawned.
      if (!s.data_handler) {
        (*outcomes)[sym].raised = "RuntimeError";
        continue;
      }
      tasks.push_back(spawn_task(ex, body(s, ml, sym, model_tf, start, end, gate, outcomes), "train_" + sym));
    }
    // Waits for the tasks in turn; they run meanwhile, so the total is set by the last to finish.
    // It works on copies of the handles, and the originals stay here for cancelling.
    auto wait_all = [](std::vector<TaskHandle> all) -> boost::asio::awaitable<void> {
      for (auto& t : all) co_await t.wait();
    };
    bool finished = false;
    try {
      // What gets registered for a stop is this waiting task, not the trainings behind it. That is
      // why both ways out below cancel each training explicitly.
      finished = co_await run_preparation(s.store, wait_all(tasks), "add_trainings");
    } catch (...) {
      for (auto& t : tasks) t.cancel();
      throw;
    }
    if (!finished) {
      for (auto& t : tasks) t.cancel();
      stopped_meanwhile();
      co_return;
    }
    std::map<std::string, std::string> excluded;
    for (const auto& sym : to_train) {
      const Outcome& o = (*outcomes)[sym];
      // An exception is looked at first: an older model may still be on disk, and its presence
      // must not hide a failed training.
      if (!o.raised.empty()) excluded[sym] = "ошибка обучения: " + o.raised;
      else if (o.ok && ml.check_model_exists(sym, model_tf)) ready.push_back(sym);
      else excluded[sym] = _ml_reason_human(failure_code(ml, sym, model_tf, o.ok));
    }
    for (const auto& sym : to_load) {
      // Checked again because the trainings took time and the file may have gone since the symbols
      // were sorted.
      if (ml.check_model_exists(sym, model_tf)) ready.push_back(sym);
      else excluded[sym] = NO_MODEL_REASON;
    }
    if (!excluded.empty())
      notify(s, "CRITICAL", L("⛔ [ML] Критично: монеты не добавлены, модель недоступна:\n",
                              "⛔ [ML] Critical: symbols were not added because the model is unavailable:\n") +
                                excluded_lines(excluded));
  } else {
    ready = symbols;
  }
  if (ready.empty()) {
    notify(s, "CRITICAL", L("❌ Нет новых монет, готовых к торговле (модели отсутствуют/обучение не удалось).",
                            "❌ No new symbols are ready for trading (models missing or training failed)."));
    co_return;
  }
  // Trading stopped (and maybe started again) while the symbols were being prepared: nothing is added.
  if (trading_run(s.store) != run || !flag(s.store, k::IS_TRADING) || flag(s.store, k::STOP_IN_PROGRESS)) {
    QB_LOG_WARNING(control_log(), "[add_symbols_to_trade] Торговля не запущена — монеты не добавлены: {}", joined(ready, ", "));
    co_return;
  }
  // Read only now, not before the waits, since another add or stop_trade_for_symbol may have
  // changed the set meanwhile. No wait may come between this read and the write below, or such a
  // change would be lost.
  ActiveSymbols active = active_symbols(s.store);
  active.insert(ready.begin(), ready.end());
  s.store.set(k::ACTIVE_TRADING_SYMBOLS, active);
  // The streams get the whole active set, not just the newcomers.
  if (s.restart_streams) co_await s.restart_streams({active.begin(), active.end()});
  notify(s, "IMPORTANT", fmt::format("{} {} {}", L("✅ **Успешно добавлено", "✅ **Successfully added"), ready.size(),
                                     L("монет!**", "symbols!**")));
}

// Takes one symbol out of trading without closing its positions. Removing the last one turns
// trading off, but the run number stays the same.
boost::asio::awaitable<void> stop_trade_for_symbol(TradingServices& s, std::string symbol) {
  const Rt L = rt(s);
  const std::string sym = text::to_upper(text::trim(symbol));
  ActiveSymbols active = active_symbols(s.store);
  // A symbol that is not active is only logged; the user gets no message and nothing changes.
  if (!active.count(sym)) {
    QB_LOG_WARNING(control_log(), "[stop_trade_for_symbol] Символ {} не найден в списке активных: {}", sym,
                   joined({active.begin(), active.end()}, ", "));
    co_return;
  }
  active.erase(sym);
  s.store.set(k::ACTIVE_TRADING_SYMBOLS, active);
  if (active.empty()) {
    // Adds still in preparation check this flag before activating, so they give up although the
    // run number did not change.
    s.store.set(k::IS_TRADING, false);
    try {
      if (auto* t = s.store.get<TaskHandle>(k::WS_WATCHDOG_TASK); t && t->valid() && !t->done()) {
        t->cancel();
        QB_LOG_INFO(control_log(), "[stop_trade_for_symbol] ws_watchdog_task отменён (последний символ {} остановлен).", sym);
      }
    } catch (const std::exception& e) {
      QB_LOG_WARNING(control_log(), "[stop_trade_for_symbol] Ошибка при отмене ws_watchdog_task: {}", e.what());
    }
  }
  if (s.restart_streams) {
    try {
      // After the last symbol the list is empty, the same call that a full stop makes. A failed
      // restart is logged and the closing message is still sent, while a cancellation goes on to
      // the caller.
      co_await s.restart_streams({active.begin(), active.end()});
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;
      QB_LOG_WARNING(control_log(), "[stop_trade_for_symbol] Ошибка при рестарте WS для {}: {}", sym, e.what());
    } catch (const std::exception& e) {
      QB_LOG_WARNING(control_log(), "[stop_trade_for_symbol] Ошибка при рестарте WS для {}: {}", sym, e.what());
    }
  } else {
    QB_LOG_WARNING(control_log(), "[stop_trade_for_symbol] Коллбэк рестарта WS не найден — подписки не обновлены.");
  }
  notify(s, "IMPORTANT", L("✅ Торговля для `", "✅ Trading for `") + sym + L("` остановлена.", "` has been stopped."));
}

// The callbacks keep a bare pointer to `s`, so it must outlive their use from the store and must
// not be moved to another address.
void install_trading_control(TradingServices& s) {
  TradingServices* p = &s;
  s.store.set(k::START_TRADING_FUNC, StartTradingFn([p](StartTradingArgs a) { return start_trading(*p, std::move(a)); }));
  s.store.set(k::STOP_TRADING_FUNC, StopTradingFn([p](bool close_all) { return stop_trading(*p, close_all); }));
  s.store.set(k::ADD_SYMBOLS_FUNC, AddSymbolsFn([p](std::vector<std::string> syms, std::vector<std::string> retrain) {
                return add_symbols_to_trade(*p, std::move(syms), std::move(retrain));
              }));
  s.store.set(k::STOP_ONE_SYMBOL_FUNC, StopOneSymbolFn([p](std::string sym) { return stop_trade_for_symbol(*p, std::move(sym)); }));
  s.store.set(k::SET_RUNTIME_CARDS_MODE_FUNC, SetRuntimeCardsModeFn([p](bool mode, std::optional<Json> base) {
                // The pointer refers to the lambda's own parameter and is valid only during the
                // call. An absent base is passed as null.
                return _set_runtime_cards_mode(*p, mode, base ? &*base : nullptr);
              }));
}

}  // namespace qb
