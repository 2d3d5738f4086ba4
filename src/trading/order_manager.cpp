/*
 * Builds the trading components owned by one order manager, joins them through callbacks, and
 * forwards the manager's public calls to them. The constructor works in dependency order: a
 * component gets raw pointers to those built before it, and reaches later ones through lambdas
 * that look up the member only when called. Those callbacks capture `this`, so the manager must
 * stay at one address, and the ones that reach later components must not run until the constructor
 * has finished. The book, the journal and the exchange session are shared: entries, protection,
 * stream events, closes and the reconciler work on the same objects. Closing fills reported by
 * entry, stream events or reconciler all end in the close manager's one finalization routine.
 */
#include "trading/order_manager.hpp"

#include "trading/trading_components.hpp"
#include "trading/lifecycle/entry_close.hpp"
#include "trading/lifecycle/entry_close.hpp"

#include "config/config.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "runtime/runtime_paths.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace qb {

namespace {

// Top-level whole number: absent or null gives the default; anything unreadable stops construction.
int64_t top_level_int(const Json& cfg, const char* key, int64_t fallback) {
  // A configuration that is not a mapping counts as one with no keys, so the default is used
  // instead of an exception.
  if (!cfg.is_object()) return fallback;
  auto it = cfg.find(key);
  if (it == cfg.end() || it->is_null()) return fallback;
  // Booleans are settled before the general conversion: true gives 1 and false gives 0. No floor
  // is applied in this function, so a configured 0 or -1 comes back unchanged, unlike in
  // bounded_int.
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  auto v = json_to_int(*it);
  // The exception passes through the wiring function and out of the constructor, so no manager
  // exists afterwards. The message carries the key and the offending value as JSON text.
  if (!v) throw std::invalid_argument(fmt::format("invalid literal for int() for '{}': {}", key, it->dump()));
  return *v;
}

// Returns a reference, either into `parent` or to one shared empty object, so callers can look up
// keys without testing whether the section exists. A result that points into `parent` is valid
// only while that mapping lives and the section is not erased.
const Json& section(const Json& parent, const char* key) {
  static const Json empty = Json::object();
  if (!parent.is_object()) return empty;
  auto it = parent.find(key);
  if (it == parent.end() || !it->is_object()) return empty;
  return *it;
}

// A whole-number setting: a fraction truncated, an unreadable value giving the default, then the floor.
int64_t bounded_int(const Json& node, const char* key, int64_t fallback, int64_t floor) {
  // The floor is applied last and so also covers the default. With a default of 20 and a floor of
  // 0, a missing key gives 20, a configured -5 gives max(-5, 0) = 0, and a null or unreadable
  // value gives 20 again.
  int64_t v = fallback;
  auto it = node.find(key);
  if (it != node.end() && !it->is_null()) {
    if (auto x = json_to_int(*it)) v = *x;
  }
  return std::max(v, floor);
}

// Section orders: the open guard's settings (a missing key is logged at debug).
OpenGuard::Settings guard_settings(const Json& cfg, spdlog::logger& logger) {
  const Json& orders = section(cfg, "orders");
  OpenGuard::Settings gs;
  // Only an absent key is logged. A key that is present but null goes to the other branch, where
  // bounded_int turns it into the same 20 without a message.
  if (!orders.contains("symbol_open_cooldown_sec")) {
    logger.debug("[CONFIG] orders.symbol_open_cooldown_sec is missing; using default=20");
    gs.symbol_open_cooldown_sec = 20;
  } else {
    gs.symbol_open_cooldown_sec = bounded_int(orders, "symbol_open_cooldown_sec", 20, 0);
  }
  if (!orders.contains("allow_pyramiding")) {
    logger.debug("[CONFIG] orders.allow_pyramiding is missing; using default=False");
    gs.allow_pyramiding = false;
  } else {
    // Indexing the const mapping is valid only because contains() has just confirmed the key: a
    // const lookup cannot insert a missing one. A value that cannot be read as a boolean leaves
    // pyramiding off.
    gs.allow_pyramiding = json_to_bool(orders["allow_pyramiding"]).value_or(false);
  }
  return gs;
}

}  // namespace

// The configuration, data handler, tracker, Telegram application and performance manager arrive as
// plain pointers and are not owned here; they must outlive their use by the components. The order
// of the wiring calls below matters, because each function passes on raw pointers that earlier
// ones created.
OrderManager::OrderManager(DataHandler* data_handler_, PositionTracker* position_tracker_, Json* config_,
                           std::shared_ptr<spdlog::logger> logger_adapter, bool is_backtest_,
                           ManagePositionCallback manage_position_callback_, telegram::Application* telegram_app_,
                           SymbolPerformanceManager* symbol_perf_manager_) {
  given_.data_handler = data_handler_;
  given_.position_tracker = position_tracker_;
  given_.logger = logger_adapter ? std::move(logger_adapter) : get_logger("OrderManager");
  given_.telegram_app = telegram_app_;
  given_.symbol_perf_manager = symbol_perf_manager_;
  given_.manage_position_callback = std::move(manage_position_callback_);
  given_.is_backtest = is_backtest_;

  // 1. Configuration: the given mapping, else CONFIG; an empty one becomes a mapping of our own.
  Json* chosen = config_;
  // CONFIG() may throw; that is treated like having no configuration at all, and the check below
  // then falls back to the manager's own mapping.
  if (!chosen) {
    try {
      chosen = &CONFIG();
    } catch (...) {
      chosen = nullptr;
    }
  }
  // The pointer is kept, not a copy, so later edits to a non-empty mapping are seen by the
  // components. An empty mapping is dropped here: if the caller fills it afterwards, nothing
  // changes until it is passed to set_config.
  if (!chosen || !chosen->is_object() || chosen->empty()) chosen = &own_config_;
  given_.config = chosen;
  const Json& cfg = *given_.config;

  // 2. The book and the intent journal (live only: a backtest never touches the journal's files).
  book_ = std::make_unique<PositionBook>();
  // The journal takes the book's raw pointer, so the book must already exist. The session's cancel
  // callback, wired further down, uses the book as well.
  wire_journal(cfg);

  // 3. Section orders: the open guard.
  wire_open_guard(cfg);

  // 4. Exchange session, operator notices and the rejected-signal observer.
  wire_session(cfg);
  wire_notices(cfg);
  wire_observer(cfg);

  // 5. Entry, protection and the position lifecycle.
  wire_planner(cfg);
  // Entry copies the raw pointers of the session, book, journal and notices. Moving this call
  // above their wiring would hand it null pointers that are never refreshed.
  wire_entry(cfg);
  wire_entry_notices(cfg);
  wire_protection(cfg);
  wire_events(cfg);
  // Closes must be wired before the reconciler, which reads the trade history path out of the
  // finished close manager while it is being built.
  wire_closes(cfg);
  wire_reconciler(cfg);

  // 6. The entry routine's own closes are booked by the close finalization, as manual exits.
  entry_->set_close_booking([this](EntryCloseBooking b) {
    // The empty optional is the profit override, so finalization receives no ready-made figure.
    // "manual" is the exit kind, and the last parameter, the take-profit link, is left at its
    // default.
    return closes_->_finalize_position_from_order_fill(b.position_key, b.symbol, b.filled_qty, b.exit_price, b.when,
                                                       b.reason, b.order_id, b.full_close, std::nullopt, "manual");
  });
}

// ---- one wiring function per component: what it is given, and its settings -----------------------

// What every component is given alike: the running configuration, the clock and the logger, and the
// position tracker where it reads one (all set after construction may change: read at each call).
template <class D>
void OrderManager::give_common(D& d) {
  // The accessor goes back to the manager on each call, which is how a mapping swapped in by
  // set_config reaches components that were built long before. Storing a reference to the mapping
  // here would tie them to the old one.
  d.config = [this]() -> const Json& { return this->cfg(); };
  d.clock = [this]() -> Clock& { return clock(); };
  d.logger = given_.logger;
  // Decided at compile time: a Deps type without a `tracker` member skips this line. Renaming that
  // member in a Deps type would therefore still compile, but leave its tracker unset.
  if constexpr (requires { d.tracker; }) d.tracker = [this] { return given_.position_tracker; };
}

// The journal is filled by hand, not through give_common: it is given a logger, the book and the
// tracker, but no configuration or clock accessor. Its path is read once, so a later set_config
// does not move the journal.
void OrderManager::wire_journal(const Json& cfg) {
  TradeJournal::Deps jd;
  jd.logger = given_.logger;
  jd.book = book_.get();
  jd.tracker = [this] { return given_.position_tracker; };
  TradeJournal::Settings js;
  // A backtest never touches the live journal's files.
  if (!given_.is_backtest)
    js.intent_db_path = cfg_get<std::string>(cfg, "runtime.intent_db_path", TradeIntentStore::DEFAULT_PATH);
  journal_ = std::make_unique<TradeJournal>(std::move(jd), std::move(js));
}

void OrderManager::wire_open_guard(const Json& cfg) {
  const auto& logger = given_.logger;
  OpenGuard::Deps gd;
  gd.config = [this]() -> const Json& { return this->cfg(); };
  gd.clock = [this]() -> Clock& { return clock(); };
  gd.tracker = [this] { return given_.position_tracker; };
  // Lists the symbols of entries still pending in the book, by value, so the result stays valid
  // when the book changes. Protection orders and abandoned entries are left out. A symbol appears
  // once per pending entry: two live entries on BTCUSDT and one abandoned on ETHUSDT give BTCUSDT
  // twice.
  gd.pending_entry_symbols = [this] {
    std::vector<std::string> out;
    if (book_)
      for (const auto& [cid, m] : book_->pending_by_cid())
        if (m.type == "ENTRY" && !m.abandoned) out.push_back(m.symbol);
    return out;
  };
  gd.logger = logger;
  // The reconciler is the last component built, hence the null test: until it exists the answer is
  // false and no symbol counts as blocked.
  gd.entries_blocked = [this](const std::string& symbol) { return reconciler_ && reconciler_->entries_blocked(symbol); };
  open_guard_ = std::make_unique<OpenGuard>(std::move(gd), guard_settings(cfg, *logger));
}

void OrderManager::wire_session(const Json& cfg) {
  ExchangeSession::Deps sd;
  give_common(sd);
  ExchangeSession::Settings ss;
  // An unreadable value throws here, before the session is created. The setting is copied into the
  // session, so a later change of configuration does not alter it.
  ss.default_recv_window_ms = top_level_int(cfg, "default_recv_window_ms", 5000);
  // Every cancel the bot sends is noted in the book before it goes out: the stream's report of
  // it is then known as the bot's own.
  sd.cancel_sent = [this](const std::string&, const Json& p) {
    // Brings the request parameters into one form for matching: a symbol given as " btcusdt " is
    // stored as "BTCUSDT". A cancel may name its order by order id, algo id or client id, so
    // whatever is present is noted.
    PositionBook::CancelAsked c;
    c.symbol = text::to_upper(text::trim(json_field_text(p, "symbol")));
    c.order_id = json_field_whole(p, "orderId");
    c.algo_id = json_field_whole(p, "algoId");
    c.client_id = text::trim(json_field_text(p, "origClientOrderId"));
    // Ordinary and algo orders carry the client id under different parameter names. The ordinary
    // name wins, and the algo name is read only when the first is blank after trimming.
    if (c.client_id.empty()) c.client_id = text::trim(json_field_text(p, "clientAlgoId"));
    c.at_ms = clock().now_ms();
    book_->note_cancel_asked(std::move(c));
  };
  session_ = std::make_unique<ExchangeSession>(std::move(sd), ss);
}

void OrderManager::wire_notices(const Json&) {
  OperatorNotices::Deps nd;
  give_common(nd);
  notices_ = std::make_unique<OperatorNotices>(std::move(nd));
  // The announcer takes just two accessors, filled by position: configuration first, then clock.
  // Like the shared ones, they are looked up again at each call.
  voice_ = std::make_unique<VoiceAnnouncer>(VoiceAnnouncer::Deps{[this]() -> const Json& { return this->cfg(); },
                                                                 [this]() -> Clock& { return clock(); }});
}

void OrderManager::wire_observer(const Json& cfg) {
  RejectedSignalObserver::Deps obs;
  // The lambda is not a coroutine: it passes back the session's awaitable, and the observer awaits
  // it. This adds no coroutine frame that would depend on the lambda object staying alive.
  obs.rest_call = [this](std::string name, Json params) {
    return session_->_rest_call_by_name(std::move(name), std::move(params));
  };
  obs.send_notice = [this](std::string text, std::string level) {
    return notices_->_tg_send_text(std::move(text), std::move(level));
  };
  obs.clock = [this]() -> Clock& { return clock(); };
  obs.code_dir = [] { return get_writable_code_dir(); };
  obs.logger = given_.logger;
  obs.is_backtest = given_.is_backtest;
  // The observer is given its settings parsed from the configuration of this moment; replacing the
  // mapping through set_config does not parse them again.
  observer_ = std::make_unique<RejectedSignalObserver>(std::move(obs), RejectedSignalObserverSettings::from_config(cfg));
}

void OrderManager::wire_planner(const Json&) {
  TradePlanner::Deps pd;
  give_common(pd);
  pd.symbol_perf = [this] { return given_.symbol_perf_manager; };
  pd.session = session_.get();
  pd.notices = notices_.get();
  // Erases the key from the running configuration itself, which is usually the caller's mapping,
  // so other readers lose it too and references into that subtree become invalid. The type test
  // matters because erasing by key throws on a value that is not an object.
  pd.drop_bt_overrides = [this] {
    if (given_.config->is_object()) given_.config->erase("ai_bt_overrides");
  };
  pd.is_backtest = given_.is_backtest;
  planner_ = std::make_unique<TradePlanner>(std::move(pd));
}

void OrderManager::wire_entry(const Json& cfg) {
  // Limits: the top-level whole numbers (an unreadable one stops construction).
  EntryExecutor::Settings es;
  // Both limits are read before any entry component is built and are then fixed for the manager's
  // lifetime. Absent or null keys give 20 and 10.
  es.max_open_orders_global = top_level_int(cfg, "max_open_orders_global", 20);
  es.max_orders_per_coin = top_level_int(cfg, "max_orders_per_coin", 10);

  // The close of an unprotected entry: its own component, reached through the entry's functions.
  EntryClose::Deps cd;
  // The entry executor and the unprotected-entry close need each other. The close is built first
  // and reaches the executor through lambdas that read `entry_` when called; the executor, built
  // second, can take a direct pointer to the close.
  give_common(cd);
  cd.session = session_.get();
  cd.journal = journal_.get();
  cd.notices = notices_.get();
  cd.book = book_.get();
  // Returns the booking function held by the executor at the time of the call. It is installed
  // only at the end of the constructor, so a copy taken here would miss it; there is no executor
  // yet at this point anyway.
  cd.booking = [this]() -> const EntryCloseBookingFn& { return entry_->close_booking(); };
  cd.keep_unprotected = [this](const std::string& key, const EntryWork& w, const std::string& cid,
                               const std::string& what) { entry_->keep_unprotected(key, w, cid, what); };
  entry_close_ = std::make_unique<EntryClose>(std::move(cd));
  // The executor's callbacks keep this raw pointer instead of going through the member.
  // `entry_close_` must therefore not be replaced while the executor is in use.
  EntryClose* close = entry_close_.get();

  EntryExecutor::Deps ed;
  give_common(ed);
  ed.session = session_.get();
  ed.book = book_.get();
  ed.journal = journal_.get();
  ed.notices = notices_.get();
  // The entry plans as the manager was built: live, or a backtest's manager driven like the live one.
  ed.plan = [this](std::shared_ptr<FuturesClient> client, Json& signal, const frame::Frame* df) {
    // The mode is the manager's own flag, not a choice of the entry routine. The signal is passed
    // as a mutable reference, so the planner works on the entry's own object and that object must
    // outlive the awaitable.
    return planner_->_calculate_trade_parameters(std::move(client), signal, df, given_.is_backtest);
  };
  ed.structure_stop = [this](std::string symbol, std::string side, double entry, double stop) {
    return planner_->_compute_ob_stop_sl(std::move(symbol), std::move(side), entry, stop);
  };
  ed.size_entry = [this](EntrySizing in) { return planner_->size_entry(std::move(in)); };
  ed.begin_open = [this](const std::string& symbol, const std::string& side, std::optional<double> bar,
                         std::optional<double> level) { return open_guard_->_begin_open_guard(symbol, side, bar, level); };
  ed.end_open = [this](const std::string& symbol, const std::string& key, bool success) {
    open_guard_->_end_open_guard(symbol, key, success);
  };
  ed.open_positions_with_inflight = [this] { return open_guard_->_open_positions_with_inflight(); };
  ed.observe_due = [this](bool have_rest_call) { return observer_->_reject_obs_process_due(have_rest_call); };
  ed.track_rejected = [this](Json signal) { return observer_->_reject_obs_track_signal(std::move(signal)); };
  ed.notify_refusal = [this](const Json& signal, const std::string& symbol, const std::string& side,
                             const std::string& mode) {
    // The entry notices are wired after the executor. This works because the lambda captures
    // `this` and reads the member at the time of the call; capturing the pointer's value now would
    // store null.
    return entry_notices_->_send_entry_refusal_notice(signal, symbol, side, mode);
  };
  ed.notify_phase_one = [this](const EntryWork& w, const std::string& cid, bool reused) {
    return entry_notices_->_send_phase_one_notice(w, cid, reused);
  };
  ed.notify_filled = [this](const EntryWork& w, int64_t order_id, double qty, double avg, const std::string& cid) {
    return entry_notices_->_send_entry_filled_notice(w, order_id, qty, avg, cid);
  };
  ed.notify_opened = [this](const EntryWork& w, const std::string& key, int64_t order_id, double qty, double avg,
                            double fill_scale, const std::string& cid) {
    return entry_notices_->_send_open_banner(w, key, order_id, qty, avg, fill_scale, cid);
  };
  ed.draw_entry_chart = [this](const EntryWork& w, std::chrono::system_clock::time_point at, double avg) {
    return entry_notices_->_draw_entry_chart(w, at, avg);
  };
  // Arguments come by value and are moved on, so the request does not depend on the caller's
  // strings while it is suspended. The take-profit is optional, while the stop is a required
  // string. Several neighbouring parameters are plain strings, so a swapped pair would still
  // compile.
  ed.place_protection = [this](std::shared_ptr<FuturesClient> client, std::string symbol, std::string side,
                               std::string qty, std::string sl, std::optional<std::string> tp, std::string entry_cid,
                               std::string sl_cid, std::string tp_cid, std::string key) {
    return protection_->_place_tp_sl_orders(std::move(client), std::move(symbol), std::move(side), std::move(qty),
                                            std::move(sl), std::move(tp), std::move(entry_cid), std::move(sl_cid),
                                            std::move(tp_cid), std::move(key));
  };
  ed.start_monitor = [this](std::string key) { return protection_->_start_position_monitor(std::move(key)); };
  ed.close_unprotected = [close](const EntryWork& w, std::string key, std::string cid, std::string what, double qty,
                                 double avg) {
    return close->close_unprotected(w, std::move(key), std::move(cid), std::move(what), qty, avg);
  };
  ed.emergency_close = [close](const EntryWork& w, double qty, double* avg) { return close->emergency_close(w, qty, avg); };
  entry_ = std::make_unique<EntryExecutor>(std::move(ed), es);
}

void OrderManager::wire_entry_notices(const Json&) {
  EntryNotices::Deps nd;
  give_common(nd);
  // The data handler is read through the manager at each call, while the notices and the voice
  // announcer are fixed pointers, which is why wire_notices has to run earlier.
  nd.data_handler = [this] { return given_.data_handler; };
  nd.notices = notices_.get();
  nd.voice = voice_.get();
  entry_notices_ = std::make_unique<EntryNotices>(std::move(nd));
}

void OrderManager::wire_protection(const Json& cfg) {
  ProtectionManager::Settings ps;
  // A missing or malformed section arrives as an empty mapping. It is read at construction, so
  // replacing the configuration later does not change these price checks.
  ps.order_price_validation = section(cfg, "order_price_validation");
  ProtectionManager::Deps pd;
  give_common(pd);
  pd.session = session_.get();
  pd.book = book_.get();
  pd.journal = journal_.get();
  pd.notices = notices_.get();
  protection_ = std::make_unique<ProtectionManager>(std::move(pd), std::move(ps));
  // A monitor body given at construction (tests) replaces manage_position_task.
  if (given_.manage_position_callback) protection_->set_monitor_body(given_.manage_position_callback);
}

void OrderManager::wire_events(const Json&) {
  OrderEvents::Deps ed;
  give_common(ed);
  ed.session = session_.get();
  ed.book = book_.get();
  ed.notices = notices_.get();
  // Closing fills seen on the user stream go to the finalization routine. The parameters here
  // follow the same order as that routine; the reconciler's version below does not.
  ed.finalize_close = [this](const std::string& key, const std::string& symbol, double qty, double price,
                             UtcTime when, const std::string& reason, std::optional<int64_t> order_id, bool full,
                             std::optional<double> pnl_override, const std::string& exit_kind, bool tp_linked) {
    return closes_->_finalize_position_from_order_fill(key, symbol, qty, price, when, reason, order_id, full,
                                                       pnl_override, exit_kind, tp_linked);
  };
  ed.close_unprotected_entry = [this](EntryWork& w, const std::string& key, const std::string& cid,
                                      const std::string& what, double qty, double avg) {
    return entry_close_->close_unprotected(w, key, cid, what, qty, avg);
  };
  ed.record_stream_fill = [this](int64_t order_id, const std::string& cid, const Json& order, int64_t event_ms) {
    return entry_->record_stream_fill(order_id, cid, order, event_ms);
  };
  // Passes on the caller's `now` flag. The reconciler's callback of the same name gives no
  // argument and so uses the default.
  ed.resolve_pending_entries = [this](bool now) { return entry_->resolve_pending_entries(now); };
  // The reconciler does not exist yet when this is wired and, unlike in the open guard, there is
  // no null test. Stream events may therefore be delivered only after construction has finished.
  ed.position_grew = [this](const std::string& key) { return reconciler_->position_grew(key); };
  ed.stop_removed = [this](const std::string& key, const std::string& cid, int64_t algo_id, const std::string& status) {
    return reconciler_->stop_removed(key, cid, algo_id, status);
  };
  events_ = std::make_unique<OrderEvents>(std::move(ed));
}

void OrderManager::wire_closes(const Json& cfg) {
  CloseManager::Settings cs;
  // Absent or null gives 3, and an unreadable value stops construction. No lower bound is applied
  // here.
  cs.closeall_concurrency = top_level_int(cfg, "closeall_concurrency", 3);
  CloseManager::Deps cd;
  give_common(cd);
  cd.data_handler = [this] { return given_.data_handler; };
  // The constructor does not fill `app_data`. Reading it at each call lets the close manager see a
  // store attached later, where a copy taken now would stay as it is today.
  cd.runtime_store = [this] { return given_.app_data; };
  cd.symbol_perf = [this] { return given_.symbol_perf_manager; };
  cd.session = session_.get();
  cd.book = book_.get();
  cd.journal = journal_.get();
  cd.notices = notices_.get();
  cd.place_protection = [this](const std::shared_ptr<FuturesClient>& client, const std::string& symbol,
                               const std::string& side, const std::string& qty, const std::string& sl,
                               const std::optional<std::string>& tp, const std::string& base_cid,
                               const std::string& sl_cid, const std::string& tp_cid, const std::string& key) {
    return protection_->_place_tp_sl_orders(client, symbol, side, qty, sl, tp, base_cid, sl_cid, tp_cid, key);
  };
  cd.send_photo_main = [this](const std::string& path, const std::string& caption) {
    return entry_notices_->_tg_send_photo_main(path, caption);
  };
  cd.say_trade_close = [this](const std::string& symbol, double pnl_net) { voice_->_say_trade_close(symbol, pnl_net); };
  closes_ = std::make_unique<CloseManager>(std::move(cd), std::move(cs));
}

void OrderManager::wire_reconciler(const Json&) {
  Reconciler::Deps rd;
  give_common(rd);
  rd.app_data = [this] { return given_.app_data; };
  rd.session = session_.get();
  rd.book = book_.get();
  rd.journal = journal_.get();
  rd.notices = notices_.get();
  rd.is_backtest = given_.is_backtest;
  rd.fee_to_usdt = [this](double amount, std::string asset, std::optional<double> price) {
    return session_->_convert_fee_to_usdt(amount, std::move(asset), price);
  };
  rd.mark_price = [this](std::string symbol) { return session_->_mark_price(std::move(symbol)); };
  // Here the profit override comes last, after the exit kind and the take-profit link, while the
  // finalization routine expects it before them. The call below puts the arguments back in the
  // routine's order; keep the two lists in step when changing either one.
  rd.finalize_close = [this](std::string key, std::string symbol, double qty, double price, UtcTime when,
                             std::string reason, std::optional<int64_t> order_id, bool full_close, std::string exit_kind,
                             bool tp_linked, std::optional<double> pnl_override) {
    return closes_->_finalize_position_from_order_fill(std::move(key), std::move(symbol), qty, price, when,
                                                       std::move(reason), order_id, full_close, pnl_override,
                                                       std::move(exit_kind), tp_linked);
  };
  rd.close_symbol = [this](std::string symbol, std::string reason) {
    // The client is passed as null and the scope is fixed to the bot's own quantity. Only callers
    // of the public close method can choose another scope.
    return closes_->close_position_by_symbol(std::move(symbol), std::move(reason), nullptr, CloseScope::BotQuantity);
  };
  rd.close_unprotected = [this](EntryWork& w, std::string key, std::string cid, std::string what, double qty,
                                double avg) {
    return entry_close_->close_unprotected(w, std::move(key), std::move(cid), std::move(what), qty, avg);
  };
  rd.awaits_reprotection = [this](const std::string& key) { return entry_->awaits_reprotection(key); };
  rd.resolve_pending_entries = [this] { return entry_->resolve_pending_entries(); };
  rd.place_protection = [this](std::string symbol, std::string side, std::string qty, std::string sl,
                               std::optional<std::string> tp, std::string base_cid, std::string sl_cid,
                               std::string tp_cid, std::string key) {
    // The reconciler has no client at hand, so null is passed in its place; the remaining
    // arguments match the entry's protection call.
    return protection_->_place_tp_sl_orders(nullptr, std::move(symbol), std::move(side), std::move(qty), std::move(sl),
                                            std::move(tp), std::move(base_cid), std::move(sl_cid), std::move(tp_cid),
                                            std::move(key));
  };
  rd.start_monitor = [this](std::string key) { return protection_->_start_position_monitor(std::move(key)); };
  // Data flows both ways between reconciler and open guard: it reads which symbols are being
  // opened, and through the next callback hands back the position amounts it found on the
  // exchange.
  rd.opening_symbols = [this] { return open_guard_->opening_symbols(); };
  rd.note_exchange_positions = [this](std::map<std::string, double> amounts) {
    open_guard_->note_exchange_positions(std::move(amounts));
  };
  Reconciler::Settings rs;
  // Taken from the built close manager, not read from the configuration again, so both use the
  // same trade history path.
  rs.trade_history_path = closes_->settings.trade_history_path;
  reconciler_ = std::make_unique<Reconciler>(std::move(rd), std::move(rs));
}

// Defined here because deleting through std::unique_ptr needs the full component types, which this
// file includes.
OrderManager::~OrderManager() = default;

// Only the mapping is replaced: the limits and settings read at construction stay in force.
void OrderManager::set_config(Json* config) {
  // Null is ignored and the current mapping stays. Otherwise the pointer is taken as it is,
  // without the constructor's fallback for an empty or non-object mapping, and the mapping must
  // outlive its use here.
  if (config) given_.config = config;
}

void OrderManager::set_manage_position_callback(ManagePositionCallback cb) {
  // Goes straight to the protection manager; the callback stored at construction in `given_` is
  // not updated.
  protection_->set_monitor_body(std::move(cb));
}

void OrderManager::set_gpt_guard(GPTGuard* guard, bool follow_installs) { planner_->set_gpt_guard(guard, follow_installs); }

void OrderManager::set_stop_fill_sizing(StopFillSizing sizing) {
  planner_->set_stop_fill_sizing(std::move(sizing));
}

boost::asio::awaitable<void> OrderManager::place_trade(std::shared_ptr<FuturesClient> client,
                                                       const SignalRecord& signal,
                                                       std::shared_ptr<const frame::Frame> df_slice) {
  // The record is converted during the call itself, not when the result is awaited, so the
  // caller's SignalRecord need not live until the trade is finished.
  return entry_->place_trade(std::move(client), signal.to_json(), std::move(df_slice));
}

boost::asio::awaitable<void> OrderManager::place_trade(std::shared_ptr<FuturesClient> client, Json signal,
                                                       std::shared_ptr<const frame::Frame> df_slice) {
  return entry_->place_trade(std::move(client), std::move(signal), std::move(df_slice));
}

boost::asio::awaitable<PlanOutcome> OrderManager::_calculate_trade_parameters(
    std::shared_ptr<FuturesClient> client, Json& signal, const frame::Frame* df_slice, bool is_backtest) {
  // Here the caller chooses the mode, whereas the entry routine's own planning uses the manager's
  // flag. The frame is a non-owning pointer and the signal a reference, so both must stay alive
  // until the awaitable completes.
  return planner_->_calculate_trade_parameters(std::move(client), signal, df_slice, is_backtest);
}

boost::asio::awaitable<void> OrderManager::handle_user_update(const UserStreamEvent& item) {
  // No copy of the event is made at this level, so the caller keeps it alive until the awaitable
  // has completed. The same holds for the JSON overload and the order update below.
  return events_->handle_user_update(item);
}

boost::asio::awaitable<void> OrderManager::handle_user_update(const Json& item) { return events_->handle_user_update(item); }

boost::asio::awaitable<void> OrderManager::_handle_order_trade_update(const Json& event) {
  return events_->_handle_order_trade_update(event);
}

std::string OrderManager::order_state(const std::string& symbol, int64_t order_id,
                                      const std::string& client_order_id) const {
  return events_->order_state(symbol, order_id, client_order_id);
}

boost::asio::awaitable<void> OrderManager::user_stream_connected() { return reconciler_->user_stream_connected(); }

boost::asio::awaitable<void> OrderManager::manage_position_task(std::string position_key) {
  return protection_->manage_position_task(std::move(position_key));
}

boost::asio::awaitable<bool> OrderManager::close_position_by_symbol(std::string symbol, std::string reason,
                                                                    std::shared_ptr<FuturesClient> client, CloseScope scope) {
  // The client may be null, as in the reconciler's call. The scope is handed on unchanged, so the
  // caller decides how much of the position is meant.
  return closes_->close_position_by_symbol(std::move(symbol), std::move(reason), std::move(client), scope);
}

boost::asio::awaitable<void> OrderManager::close_all_open_positions(std::string reason, std::optional<bool> allow_charts) {
  return closes_->close_all_open_positions(std::move(reason), allow_charts);
}

boost::asio::awaitable<void> OrderManager::sync_open_positions() { return reconciler_->sync_open_positions(); }

boost::asio::awaitable<void> OrderManager::reconcile_positions_with_exchange() {
  return reconciler_->reconcile_positions_with_exchange();
}

boost::asio::awaitable<void> OrderManager::reconcile_loop() { return reconciler_->reconcile_loop(); }

boost::asio::awaitable<void> OrderManager::_close_shared_client() { return session_->_close_shared_client(); }

boost::asio::awaitable<void> OrderManager::settle_entries_for_stop(std::chrono::milliseconds limit) {
  // This is the file's only coroutine; the other forwarders return the component's awaitable
  // directly. It awaits the executor in its own frame and discards any result, so the caller
  // learns only that the wait has ended.
  co_await entry_->settle_for_stop(limit);
}

}  // namespace qb
