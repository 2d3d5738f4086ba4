// The per-bar signal check: levels, cooldown, retest or breakout-close candidate, gates, record.
#include "platform/base/log.hpp"
#include "signals/pivot_breakout_detail.hpp"
#include "signals/pivot_breakout_strategy.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <limits>
#include <map>
#include <tuple>

namespace qb {

using namespace pb_detail;

namespace {

// A skip reason's text made once, not per call.
template <std::size_t N>
struct ChkLiteral {
  // N counts the literal's closing zero byte, so the copied text stays zero-terminated and can be
  // handed to std::string below without a length.
  char text[N];
  constexpr ChkLiteral(const char (&s)[N]) { std::copy_n(s, N, text); }
};
// The literal is itself the template argument, so each distinct text gets its own instantiation
// with its own static string. The returned reference stays valid between calls, and a skip on a
// hot row allocates nothing for its reason.
template <ChkLiteral L>
const std::string& chk_skip_text() {
  static const std::string s(L.text);
  return s;
}

// A missing child gives the shared empty object instead of a null, so lookups can be chained
// without checks between them. The reference points into node, which must outlive it.
const Json& chk_obj(const Json& node, const char* key) {
  const Json* c = cfg_child_obj(node, key);
  return c ? *c : empty_object();
}

// An empty string counts as unset, just like a missing key or a value of another type, and yields
// the fallback.
std::string chk_text(const Json& node, const char* key, const std::string& fallback) {
  const Json* c = cfg_child(node, key);
  return c && c->is_string() && !c->get_ref<const std::string&>().empty() ? c->get<std::string>() : fallback;
}

// Missing, null, unreadable and non-finite values all become nullopt, so callers need one value_or
// to cover every bad input and no NaN gets through to a comparison.
std::optional<double> chk_num(const Json& node, const char* key) {
  const Json* c = cfg_child(node, key);
  if (!c || c->is_null()) return std::nullopt;
  auto v = number(*c);
  return v && std::isfinite(*v) ? v : std::nullopt;
}

// What a check resolves from the configuration before looking at the rows.
struct CheckSettings {
  // branch is the resolved configuration as found. pb is the copy of the `_pb` member, with
  // signal_filters present, and is filled only when the settings are kept for a frozen
  // configuration, as are thr_key and thr_res.
  Json branch, pb;
  std::string entry_tf, level_tf, esuf, lsuf, thr_key;
  std::string close_entry, close_level;  // close_ with the entry and the level suffix
  bool retest_mode = true;
  double bar_sec = 60;
  double thr = 0.6;
  bool use_cal = false;
  MlThresholdResolution thr_res;
  Json flags;
  bool ml_switch = false;  // ml_filter_switch_on(flags)
  std::string col_open, col_high, col_low, col_close;  // entry prices with the entry suffix
  // Positions of close_entry and close_level, and of the four entry prices.
  mutable ColumnSlots<2> close_slots;
  // Mutable because kept settings are reached through a const pointer, while the looked-up
  // positions still have to be stored in them.
  mutable ColumnSlots<4> price_slots;
};

}  // namespace

// Opens a span in which check_signal may reuse what it resolved from cfg. Only the address of cfg
// is stored, so the object must outlive the scope, and a change made inside it would not reach
// settings already kept. The previous scope is saved in outer_, which lets scopes nest.
PivotBreakoutStrategy::FrozenConfigScope::FrozenConfigScope(PivotBreakoutStrategy& strategy, const Json& cfg)
    : strategy_(strategy), outer_(strategy._frozen_config) {
  // Shared by all strategies and incremented before use, so ids start at 1 and differ between
  // scopes even when they are opened on several threads.
  static std::atomic<uint64_t> scopes{0};
  auto f = std::make_shared<FrozenConfig>();
  f->id = ++scopes;
  f->cfg = &cfg;
  strategy_._frozen_config = std::move(f);
}

// Puts the outer scope back, or none. Nested scopes must therefore close in the reverse order of
// their opening.
PivotBreakoutStrategy::FrozenConfigScope::~FrozenConfigScope() { strategy_._frozen_config = std::move(outer_); }

// Returns a record only when a candidate passes every gate; each skip returns nullopt. In retest
// mode a signal takes at least two calls: one finds the breakout and leaves a setup in
// _active_setups, and a call on a later entry bar checks that setup for a retest.
std::optional<SignalRecord> PivotBreakoutStrategy::check_signal(const FrameRows& frame, const std::string& symbol_in,
                                                                const Json* config_override, bool is_backtest) {
  // An override that is null, not an object or empty is ignored in favour of the strategy's own
  // configuration.
  const Json& cfg = config_override && config_override->is_object() && !config_override->empty() ? *config_override : *config;
  if (!frame.frame || frame.empty()) return std::nullopt;

  FrozenConfig* const scope = static_cast<FrozenConfig*>(_frozen_config.get());
  // The match is by address, not by content: an equal copy of the configuration passed as the
  // override does not use the kept settings.
  FrozenConfig* frozen = scope && scope->cfg == &cfg ? scope : nullptr;
  // Under a frozen configuration the symbol of the last call and its settings are kept.
  std::string sym_own;
  // Compares the raw input with the raw input of the last call, so a run over one symbol skips the
  // trim, the upper-casing and the map lookup. A different spelling, say " btcusdt" after
  // "BTCUSDT", misses here but still finds the same entry by its normalised key.
  const bool same_symbol = frozen && frozen->check_settings && frozen->check_symbol_in == symbol_in;
  if (!same_symbol) sym_own = text::to_upper(text::trim(symbol_in));
  const std::string& sym = same_symbol ? frozen->check_symbol : sym_own;
  const CheckSettings* fs = same_symbol ? static_cast<const CheckSettings*>(frozen->check_settings) : nullptr;
  const std::string frozen_key = frozen && !fs ? "check|" + sym : std::string();
  if (frozen && !fs)
    if (auto it = frozen->reads.find(frozen_key); it != frozen->reads.end())
      fs = static_cast<const CheckSettings*>(it->second.get());
  // Made only when no frozen settings are kept (its strings and JSON would be built per row). Held
  // by pointer: an empty optional of it would still be cleared whole on every call.
  std::unique_ptr<CheckSettings> own_store;
  if (!fs) own_store = std::make_unique<CheckSettings>();
  if (fs) {
    // The timeframes are members that a call for another symbol may have changed, so they are set
    // again even when the settings come from the store.
    entry_tf = fs->entry_tf;
    level_tf = fs->level_tf;
    // `_pb` is written only here while the scope is open.
    if (frozen->pb_from != fs) _pb = fs->pb, frozen->pb_from = fs;
  } else {
    CheckSettings& own = *own_store;
    // This path overwrites `_pb`, possibly for a configuration other than the frozen one. Clearing
    // the marker makes the next call with kept settings copy its own pb back.
    if (scope) scope->pb_from = nullptr;
    // Branch and timeframes.
    const Json& base = [&]() -> const Json& {
      const Json* sc = cfg_child_obj(cfg, "strategies_config");
      const Json* pb = sc ? cfg_child_obj(*sc, "pivot_breakout") : nullptr;
      return pb ? *pb : empty_object();
    }();
    const Json params = _get_strategy_params(&cfg);
    // This timeframe only selects the branch: first the one in the strategy's entry_logic, then
    // active_tf, then 1m. The timeframe really used for entries is read afterwards from the chosen
    // branch.
    std::string rtf = chk_text(chk_obj(params, "entry_logic"), "timeframe", chk_text(base, "active_tf", "1m"));
    own.branch = _resolve_active_pivot_breakout_branch(rtf, &cfg, sym);
    // If no branch resolves, the strategy parameters stand in for it, and if those are empty too,
    // the pivot_breakout section does.
    if (!own.branch.is_object() || own.branch.empty()) own.branch = params.is_object() && !params.empty() ? params : base;
    const Json& el0 = chk_obj(own.branch, "entry_logic");
    entry_tf = chk_text(el0, "timeframe", "1m");
    level_tf = chk_text(chk_obj(own.branch, "level_finding"), "timeframe", "5m");
    _pb = own.branch;
    if (!_pb.contains("signal_filters")) _pb["signal_filters"] = Json::object();
    // Both switches must allow it: with confirm_on_retest true and retest.enabled false the result
    // is false, while a missing retest.enabled does not object. Testing for the key first also
    // keeps operator[] from adding a retest entry to the branch.
    own.retest_mode = bool_setting(el0, "confirm_on_retest", true) &&
                      !(cfg_child(chk_obj(own.branch, "retest"), "enabled") && !bool_setting(own.branch["retest"], "enabled", true));
    own.entry_tf = entry_tf, own.level_tf = level_tf;
    own.esuf = _get_tf_suffix(entry_tf);
    own.lsuf = _get_tf_suffix(level_tf);
    own.close_entry = "close_" + own.esuf, own.close_level = "close_" + own.lsuf;
    own.col_open = "open_" + own.esuf, own.col_high = "high_" + own.esuf, own.col_low = "low_" + own.esuf;
    own.col_close = own.close_entry;
    own.bar_sec = static_cast<double>(_tf_to_duration_ms(entry_tf)) / 1000.0;
  }
  const CheckSettings& st = fs ? *fs : *own_store;
  const Json& branch = st.branch;
  auto el = [&]() -> const Json& { return chk_obj(branch, "entry_logic"); };
  const bool retest_mode = st.retest_mode;
  const std::string& esuf = st.esuf;
  const double bar_sec = st.bar_sec;

  // Signal time: the entry close's last valid row when at most two entry bars back.
  const std::size_t last = frame.size() - 1;
  // Starts as the time of the newest row and may be moved back below. It feeds the cooldown,
  // whereas the record's timestamp keeps the newest row's time.
  int64_t now_ms = frame.time(last);
  const auto& close_pos = st.close_slots.of(*frame.frame, [&](std::size_t i) {
    return column_position(*frame.frame, i == 0 ? st.close_entry : st.close_level);
  });
  if (auto c = frame.col_at(close_pos[0]); !c.empty())
    for (std::size_t i = c.size(); i-- > 0;)
      if (std::isfinite(c[i])) {
        // With 60 s bars the limit is 120000 ms: a close two minutes old still sets the signal
        // time, one three minutes old leaves the newest row's time in place. The loop stops at the
        // newest finite close either way.
        if (static_cast<double>(now_ms - frame.time(i)) <= 2 * bar_sec * 1000) now_ms = frame.time(i);
        break;
      }
  const double now_ts = static_cast<double>(now_ms) / 1000.0;
  // The flag belongs to the strategy object, so the columns are checked on its first non-empty
  // frame only.
  if (!_df_schema_checked) {
    _df_schema_checked = true;
    debug_check_required_columns(frame, cfg, entry_tf, true);
  }
  const bool dbg = logger->should_log(spdlog::level::debug);
  if (dbg) QB_LOG_DEBUG(logger, "[HB] id={} {}@{} bar={}", fmt::ptr(this), sym, entry_tf, frame::format_utc(now_ms));
  // Retests and breakouts are looked for in ef, while the level build, the classic filters, the ML
  // gate and the stop get the original frame.
  const FrameRows ef = _normalize_runtime_entry_frame(frame, entry_tf, sym, is_backtest);
  // Telemetry of the report meta's run threshold: with a frozen configuration it cannot change, so
  // after the first read only its debug line would follow.
  if (!frozen || !frozen->ml_meta_read || frozen->ml_meta_tf != entry_tf || dbg)
    _inject_ml_runtime_threshold_from_meta(entry_tf);
  if (frozen) frozen->ml_meta_read = true, frozen->ml_meta_tf = entry_tf;
  if (fs) {
    // Kept settings bypass _effective_ml_threshold, so the resolution saved after that call is put
    // back. The ML part below reads the threshold source from this map, where another symbol on
    // the same timeframe may have left its own.
    _ml_thr_last_by_tf[fs->thr_key] = fs->thr_res;
    if (frozen && !same_symbol) {
      frozen->check_symbol_in = symbol_in, frozen->check_symbol = sym;
      frozen->check_settings = fs;
    }
  } else {
    CheckSettings& own = *own_store;
    std::tie(own.thr, own.use_cal) = _effective_ml_threshold(entry_tf, &cfg);
    own.flags = _filter_switches(sym, cfg);
    own.ml_switch = ml_filter_switch_on(own.flags);
    if (frozen) {
      own.thr_key = threshold_tf_key(entry_tf);
      // Must follow the _effective_ml_threshold call above, since it saves the resolution found in
      // the map after that call.
      own.thr_res = _ml_thr_last_by_tf[own.thr_key];
      own.pb = _pb;
      // The store gets its own copy, because own_store dies with this call. check_settings then
      // points at the object held by reads and stays valid as long as that entry does.
      auto it = frozen->reads.emplace(frozen_key, std::make_shared<CheckSettings>(own)).first;
      frozen->check_symbol_in = symbol_in, frozen->check_symbol = sym;
      frozen->check_settings = it->second.get();
    }
  }
  const CheckSettings& cs = fs ? *fs : *own_store;
  const double thr = cs.thr;
  const bool use_cal = cs.use_cal;
  const Json& flags = cs.flags;
  // The switch alone is not enough: without an ML manager the gate is treated as disabled and the
  // candidate goes on without a verdict.
  const bool ml_on = cs.ml_switch && ml_manager;
  if (dbg) _log_filters_effective(flags, cs.branch, thr);

  // Levels: rebuilt on a new level bar; live also when the cache is empty and 300 s have passed.
  std::optional<int64_t> level_bar;
  if (auto c = frame.col_at(close_pos[1]); !c.empty())
    for (std::size_t i = c.size(); i-- > 0;)
      if (std::isfinite(c[i])) {
        level_bar = frame.time(i);
        break;
      }
  const auto last_bar_it = level_bar ? _last_level_bar_ts.find(sym) : _last_level_bar_ts.end();
  // Any different time counts as new, an earlier one included, so replaying a symbol from the
  // start of its history rebuilds its levels.
  const bool new_bar = level_bar && (last_bar_it == _last_level_bar_ts.end() || last_bar_it->second != *level_bar);
  // Read by the live timer alone.
  const bool cache_empty = !is_backtest && !_has_levels_for_symbol(sym, level_tf);
  bool rebuild = new_bar;
  // The timer runs only for a symbol whose levels were built before without an exception. If that
  // build at second 1000 left the cache empty, the next attempt without a new level bar comes at
  // second 1300.
  if (!is_backtest && !rebuild && cache_empty && _level_check_wallclock.count(sym))
    rebuild = now_seconds() - _level_check_wallclock[sym] >= 300;
  if (rebuild) {
    try {
      // If this throws, neither the wall clock nor the level bar is updated, so the condition that
      // asked for the rebuild still holds and the next call tries again.
      _ensure_levels_cached(sym, frame, level_tf, true);
      if (!is_backtest) _level_check_wallclock[sym] = now_seconds();
      // The level build leaves this map alone: the iterator found above is still valid.
      if (level_bar) {
        if (last_bar_it != _last_level_bar_ts.end()) last_bar_it->second = *level_bar;
        else _last_level_bar_ts.emplace(sym, *level_bar);
      }
    } catch (const std::exception& e) {
      QB_LOG_ERROR(logger, "[{}] ensure_levels_cached error: {}", sym, e.what());
    }
  } else if (dbg) {
    if (is_backtest) {
      QB_LOG_DEBUG(logger, "[LVL_SKIP] {}@{} | mode=backtest | wait_next_level_bar", sym, level_tf);
    } else {
      const auto lw = _level_check_wallclock.find(sym);
      const double left = cache_empty && lw != _level_check_wallclock.end() ? 300 - (now_seconds() - lw->second)
                                                                            : std::numeric_limits<double>::infinity();
      QB_LOG_DEBUG(logger, "[LVL_SKIP_WAIT] {}@{} | mode=live | next_timer_in≈{}s | cache_empty={}", sym, level_tf,
                   std::isfinite(left) ? fmt::format("{:.1f}", left) : "inf", text::py_bool(cache_empty));
    }
  }
  // Checked after the level step, so levels keep up with new bars while a symbol cools down. The
  // time compared is that of the bars, not the wall clock, which makes history runs behave like
  // live ones.
  if (!_cooldown_ok(sym, now_ts)) {
    _log_skip_throttled(sym, chk_skip_text<"cooldown_active">());
    return std::nullopt;
  }

  // The texts are views: a rejected row makes no string of its own for them.
  auto notify_block = [&](const Json& setup, const std::string& side, double lvl, std::string_view code,
                          std::string_view text) {
    const Json* bt = cfg_child(setup, "breakout_time");
    // One block is reported once per symbol, breakout and reason, with a key such as
    // "BTCUSDT|1700000000000|epsilon_reject". The same breakout stopped later by another gate is
    // reported again.
    std::string key = sym + "|" + (bt && !bt->is_null() ? bt->dump() : "n/a") + "|";
    key.append(code);
    if (_brk_block_notified.count(key)) return;
    _brk_block_notified.insert(key);
    // The set answers the lookup and the queue remembers the order. Both must hold the same keys,
    // or the trimming below would no longer remove the oldest one from the set.
    _brk_block_order.push_back(key);
    while (_brk_block_order.size() > kLoggedFilterSignalsCap) {
      _brk_block_notified.erase(_brk_block_order.front());
      _brk_block_order.pop_front();
    }
    // The line and its epsilon part are made only when a sink keeps info lines.
    if (!logger->should_log(spdlog::level::info)) return;
    std::string extra;
    if (code == "epsilon_reject")
      if (auto it = _last_epsilon_diag_by_symbol.find(sym); it != _last_epsilon_diag_by_symbol.end()) {
        const EpsilonDiagnostics& d = it->second;
        extra = fmt::format(" [tf={}, close={:.6f}, lvl={:.6f}, dist={:.8f}, eps={:.8f}, limit={:.8f}, slack={:.2f}x, eff={}, src={}]",
                            entry_tf, d.close_price, d.level_price, d.dist, d.epsilon_val, d.epsilon_limit, d.slack_mult,
                            d.effective_eps_pct ? fmt::format("{:.4f}%", *d.effective_eps_pct * 100) : "n/a",
                            d.eps_src.empty() ? "n/a" : d.eps_src);
      }
    QB_LOG_INFO(logger, "🚫 {}: пробой {} @ {:.6f} — блокировано [{}]. {}{}", sym, side, lvl, code, text, extra);
  };

  Json cand;
  bool from_retest = false;
  // The breakout path leaves this as the last row of the original frame; the retest path replaces
  // it with the last entry bar. The epsilon gate reads it.
  FrameRows bar = frame.tail(1);
  frame::Frame price_rows;  // rows with every entry price, when some lack one
  // Missing entry price columns, named in the order of the frame they were looked for in.
  auto cols_missing = [&](const FrameRows& rows, std::initializer_list<const char*> order) {
    const auto& pos = st.price_slots.of(*rows.frame, [&](std::size_t i) {
      const std::string* names[4] = {&st.col_open, &st.col_high, &st.col_low, &st.col_close};
      return column_position(*rows.frame, *names[i]);
    });
    // The usual case ends here without building a name. The order argument matters only past this
    // point, where it sets the sequence of names in the skip reason.
    if (pos[0] >= 0 && pos[1] >= 0 && pos[2] >= 0 && pos[3] >= 0) return false;
    std::vector<std::string> miss;
    for (const char* b : order)
      if (const std::string c = b + esuf; !rows.has(c)) miss.push_back(c);
    if (!miss.empty()) {
      std::string list;
      for (const std::string& m : miss) list += (list.empty() ? "" : ",") + m;
      _log_skip_throttled(sym, "entry_cols_missing(" + list + ")");
    }
    return !miss.empty();
  };
  auto setup_it = _active_setups.find(sym);
  // Without retest mode, or with no setup waiting, the call goes to the breakout scan instead.
  if (retest_mode && setup_it != _active_setups.end()) {
    Json& setup = setup_it->second;
    const int64_t cur_bar = ef.time(ef.size() - 1);
    auto lvl_text = [&] {
      const auto p = chk_num(chk_obj(setup, "level"), "price");
      return p ? fmt::format("{:.6f}", *p) : std::string("nan");
    };
    // Looked for from the newest key back: it is added once, after the setup's own keys.
    auto snapshot_logged = [&] {
      if (!setup.is_object()) return false;
      const auto& keys = setup.get_ref<const Json::object_t&>();
      return std::any_of(keys.rbegin(), keys.rend(), [](const auto& kv) { return kv.first == "_snapshot_logged"; });
    };
    if (!snapshot_logged()) {
      setup["_snapshot_logged"] = true;
      if (dbg)
        QB_LOG_DEBUG(logger, "[SETUP_SNAPSHOT] {}@{} side={} lvl={} breakout_ts={}", sym, entry_tf,
                     setup.value("side", std::string("n/a")), lvl_text(),
                     setup.contains("breakout_time") ? setup["breakout_time"].dump() : std::string("n/a"));
    }
    std::optional<int64_t> bt;
    for (const char* k : {"breakout_time", "breakout_bar_ts"})
      if (auto x = chk_num(setup, k)) {
        bt = static_cast<int64_t>(*x);
        break;
      }
    // A frame may be checked many times within one entry bar, yet a failed retest is judged once
    // per bar: the failing paths below store the bar's time here.
    if (auto x = chk_num(setup, "last_retest_checked_ts"); x && static_cast<int64_t>(*x) == cur_bar) {
      _log_skip_throttled(sym, chk_skip_text<"retest_already_checked_this_bar">());
      return std::nullopt;
    }
    // The bar that broke the level cannot also be its retest, so the setup waits for the next one.
    if (bt && *bt == cur_bar) {
      setup["last_retest_checked_ts"] = cur_bar;
      QB_LOG_DEBUG(logger, "[RETEST_BLOCKED] {}@{}: same_bar_as_breakout -> wait_next_bar", sym, entry_tf);
      _log_skip_throttled(sym, chk_skip_text<"waiting_next_bar_for_retest">());
      ++_runtime_retest_waiting_next_bar;
      return std::nullopt;
    }
    // Counts the entry bars newer than the breakout, from the end backwards. A breakout at 12:00
    // with one-minute bars up to 12:03 gives 3. Without a breakout time it stays 0 and both the
    // timeout and the zero-bar check are skipped.
    long long since = 0;
    if (bt)
      for (std::size_t i = ef.size(); i-- > 0 && ef.time(i) > *bt;) ++since;
    const Json& rt = chk_obj(branch, "retest");
    // retest.within_bars wins over entry_logic.retest_timeout_bars. A value that cannot be read as
    // a number becomes 0, which turns the timeout off. With the default of 12, the twelfth bar may
    // still retest and the thirteenth drops the setup.
    double timeout = 12;
    if (const Json* w = cfg_child(rt, "within_bars")) timeout = number(*w).value_or(0);
    else if (const Json* w2 = cfg_child(el(), "retest_timeout_bars")) timeout = number(*w2).value_or(0);
    if (bt && timeout > 0 && static_cast<double>(since) > timeout) {
      QB_LOG_DEBUG(logger, "[RETEST_TIMEOUT] {}@{}: bars_since={} > limit={}", sym, entry_tf, since,
                   static_cast<long long>(timeout));
      _last_retest_diag_reason[sym] = "timeout";
      // The `setup` reference dies with this erase and must not be used afterwards. With the setup
      // gone, the next call can scan for a new breakout.
      _active_setups.erase(setup_it);
      _log_skip_throttled(sym, fmt::format("retest_timeout({}>{})", since, static_cast<long long>(timeout)));
      ++_runtime_retest_timeout_reject;
      return std::nullopt;
    }
    // Since the same-bar case was handled above, this is reached when the breakout time lies after
    // the newest entry bar.
    if (bt && since == 0) {
      setup["last_retest_checked_ts"] = cur_bar;
      QB_LOG_DEBUG(logger, "[RETEST_BLOCKED] {}@{}: zero_bars_since_breakout -> wait", sym, entry_tf);
      _log_skip_throttled(sym, chk_skip_text<"waiting_next_bar_for_retest">());
      ++_runtime_retest_waiting_next_bar;
      return std::nullopt;
    }
    if (cols_missing(ef, {"high_", "low_", "close_", "open_"})) return std::nullopt;
    const FrameRows rf = _rows_with_prices(ef, esuf, price_rows);
    if (rf.empty()) {
      _log_skip_throttled(sym, chk_skip_text<"retest_no_df">());
      return std::nullopt;
    }
    if (dbg)
      QB_LOG_DEBUG(logger, "[RETEST_CHECK] {}@{}: bars_since={} lvl={} side={}", sym, entry_tf, since, lvl_text(),
                   setup.value("side", std::string("n/a")));
    cand = _check_for_retests(rf, sym, entry_tf, &cfg);
    bar = ef.tail(1);
    if (!cand.is_object()) {
      // Looked up again rather than through `setup`, because the retest check works on the same
      // map and may have removed the entry.
      if (auto it = _active_setups.find(sym); it != _active_setups.end()) it->second["last_retest_checked_ts"] = cur_bar;
      // A symbol with no stored reason gets an empty string here, which is counted as no signal.
      const std::string r = _last_retest_diag_reason[sym];
      if (r == "timeout") ++_runtime_retest_timeout_reject;
      else if (r == "close_reject") ++_runtime_retest_close_reject;
      else if (r == "deviation_reject") ++_runtime_retest_deviation_reject;
      else if (r == "impulse_reject") ++_runtime_retest_impulse_reject;
      else ++_runtime_retest_no_signal;
      _log_skip_throttled(sym, chk_skip_text<"no_retest_yet">());
      return std::nullopt;
    }
    from_retest = true;
  } else {
    // Declared outside the branch below because sup and res may point into it for the rest of this
    // path. It is filled only when the levels cannot be read in place.
    LevelLists lv_copy;
    const std::vector<LevelRecord>*sup = &lv_copy.support, *res = &lv_copy.resistance;
    if (auto in_place = _levels_in_place(sym, level_tf)) std::tie(sup, res) = *in_place;
    else lv_copy = _get_levels_for_symbol(sym, level_tf);
    // A skip reason with the level counts, in a buffer reused from row to row.
    thread_local std::string counted_buf;
    thread_local const char* counted_head = nullptr;
    thread_local std::size_t counted_r = 0, counted_s = 0;
    auto counted = [&](const char* head) -> const std::string& {
      // The head is compared by address, which works because callers pass string literals. The
      // text, such as "no_levels[R=0,S=0]", is rebuilt only when the head or a count changes, and
      // that overwrites the string returned before.
      if (counted_head == head && counted_r == res->size() && counted_s == sup->size()) return counted_buf;
      counted_buf.assign(head);
      fmt::format_to(std::back_inserter(counted_buf), "[R={},S={}]", res->size(), sup->size());
      counted_head = head, counted_r = res->size(), counted_s = sup->size();
      return counted_buf;
    };
    if (sup->empty() && res->empty()) {
      _log_skip_throttled(sym, counted("no_levels"));
      return std::nullopt;
    }
    // The scan runs on the entry bars, so that live and history frames (whose rows inside an
    // entry bar differ) show it the same bars.
    if (cols_missing(ef, {"open_", "high_", "low_", "close_"})) return std::nullopt;
    const FrameRows bf = _rows_with_prices(ef, esuf, price_rows);
    if (bf.empty()) {
      _log_skip_throttled(sym, chk_skip_text<"entry_df_empty">());
      return std::nullopt;
    }
    if (dbg) QB_LOG_DEBUG(logger, "[LVL_IN] {}@{} -> R={}, S={}", sym, entry_tf, res->size(), sup->size());
    // The scan's result is not returned but read from _active_setups just below.
    _check_for_breakouts(bf, *sup, *res, sym, entry_tf, &cfg);
    auto it = _active_setups.find(sym);
    // In retest mode the call ends here even if a setup was just created; it becomes a candidate
    // only through the retest path of a later call.
    if (retest_mode || it == _active_setups.end()) {
      _log_skip_throttled(sym, counted("no_breakout_or_retest"));
      return std::nullopt;
    }
    const Json& setup = it->second;
    auto c = frame.col("close_" + esuf);
    if (c.empty()) c = frame.col("close");
    const double close = c.empty() ? 0 : c.back();
    cand = Json::object();
    cand.get_ref<Json::object_t&>().reserve(8);  // its keys and the stop's two
    cand["symbol"] = sym;
    cand["side"] = setup["side"];
    cand["price"] = close;
    cand["pivot_level_for_sl"] = chk_num(chk_obj(setup, "level"), "price").value_or(close);
    cand["next_target_level"] = setup.contains("next_target_level") ? setup["next_target_level"] : Json(nullptr);
  }

  // Gates.
  const Json setup = _active_setups.count(sym) ? _active_setups[sym] : Json::object();
  const std::string side = cand.value("side", std::string("BUY"));
  const double lvl = from_retest ? chk_num(cand, "pivot_level_for_sl").value_or(chk_num(cand, "price").value_or(0))
                                 : chk_num(chk_obj(setup, "level"), "price").value_or(0);
  const std::string kind = from_retest ? "retest" : "breakout_close";
  // The gates run in the order epsilon, classic filters, ML. A rejection by any of them returns
  // before the cooldown is set, so a blocked candidate does not hold back the next one.
  if (!_apply_adaptive_epsilon_filter(bar, lvl, side, sym, entry_tf, cfg)) {
    notify_block(setup, side, lvl, "epsilon_reject",
                 from_retest ? "Цена не попала в допуск ε к уровню ретеста."
                             : "Цена закрытия пробойной свечи далеко от уровня (ε).");
    _log_skip_throttled(sym, chk_skip_text<"epsilon_reject">());
    return std::nullopt;
  }
  const bool filters_ok = _apply_filters(frame, side, sym, &cfg);
  // The details are read by the summary of a passed candidate, and of a rejected one only by the
  // skip line, which is a debug line: without debug lines a rejection makes none.
  const bool want_details = filters_ok || logger->should_log(spdlog::level::debug);
  Json details;
  if (want_details) {
    details = _collect_filter_details(frame, entry_tf, side, cfg, sym);
    details["signal_kind"] = kind;
    details["signal_level"] = lvl;
    if (setup.contains("breakout_time")) details["signal_ts"] = setup["breakout_time"];
    if (setup.contains("signal_key")) details["signal_key"] = setup["signal_key"];
  }
  if (!filters_ok) {
    const Json& snap = _filters_snapshot[sym];
    const std::string reason = snap.contains("reason") && snap["reason"].is_string() ? snap["reason"].get<std::string>() : "filters_reject";
    notify_block(setup, side, lvl, reason, "Классические фильтры не прошли.");
    _log_skip_throttled(sym, chk_skip_text<"filters_reject">(), 60.0, want_details ? &details : nullptr);
    return std::nullopt;
  }
  MlGateVerdict ml;
  if (!ml_on) {
    QB_LOG_INFO(logger, "[ML_DECISION] {} {}@{} side={} ML=disabled thr={:.4f}", kind, sym, entry_tf, side, thr);
  } else {
    ml = _ml_gate_verdict(sym, frame, cfg, entry_tf, thr);
    // A missing source, or the bare word "override", is replaced by the source recorded for this
    // timeframe's threshold, so the log and the record tell where the number came from.
    if (!ml.source || *ml.source == "override")
      if (auto it = _ml_thr_last_by_tf.find(entry_tf); it != _ml_thr_last_by_tf.end()) ml.source = it->second.source;
    _log_ml_decision(kind, sym, entry_tf, side, thr, ml.proba, ml.passed, ml.source.value_or("runtime"), use_cal);
    if (!ml.passed) {
      notify_block(setup, side, lvl, "ml_reject_hard",
                   fmt::format("ML proba={} < thr={:.2f}.", ml.proba ? fmt::format("{:.3f}", *ml.proba) : "nan", thr));
      _log_skip_throttled(sym, chk_skip_text<"ml_reject_hard">());
      return std::nullopt;
    }
  }
  // details is always filled by now, since a candidate that passed the filters always has them
  // collected.
  details["ml_enabled"] = ml_on;
  details["ml_thr"] = thr, details["ml_threshold_used"] = thr;
  if (ml_on) {
    details["ml_prob"] = ml.proba ? Json(*ml.proba) : Json(nullptr);
    details["ml_proba"] = details["ml_prob"];
    if (ml.source) details["ml_thr_src"] = *ml.source, details["ml_source"] = *ml.source;
    details["ml_passed"] = ml.passed;
    if (ml.features_present) details["ml_features_present"] = *ml.features_present;
    if (ml.features_total) details["ml_features_total"] = *ml.features_total;
  }
  std::optional<std::string> summary;
  // The summary is only text for the record: if building it throws, the signal still goes out,
  // without a filter message.
  try {
    summary = _log_filter_summary(sym, side, details);
  } catch (const std::exception&) {
  }
  // Works on cand, so it has to run before the record reads stop_loss_price and sl_reason from it.
  _calculate_smart_stop_loss(frame, cand, entry_tf, cfg);

  // Record.
  SignalRecord rec;
  rec.symbol = sym;
  rec.side = side;
  rec.price = chk_num(cand, "price").value_or(0);
  rec.pivot_level_for_sl = chk_num(cand, "pivot_level_for_sl").value_or(rec.price);
  rec.next_target_level = chk_num(cand, "next_target_level");
  if (from_retest && !rec.next_target_level) rec.next_target_level = chk_num(setup, "next_target_level");
  if (from_retest && !rec.next_target_level) {
    // Last resort for a retest whose candidate and setup name no target: the nearest level beyond
    // the broken one. A BUY at 100 with resistances 99, 103 and 108 gets 103; a sell at 100 with
    // supports 97 and 92 gets 97. With no level on that side the target stays unset.
    const LevelLists lv = _get_levels_for_symbol(sym, level_tf);
    for (const LevelRecord& r : side == "BUY" ? lv.resistance : lv.support) {
      if (side == "BUY" && r.price > lvl && (!rec.next_target_level || r.price < *rec.next_target_level))
        rec.next_target_level = r.price;
      if (side != "BUY" && r.price < lvl && (!rec.next_target_level || r.price > *rec.next_target_level))
        rec.next_target_level = r.price;
    }
  }
  if (from_retest) rec.retest_time = static_cast<int64_t>(chk_num(cand, "retest_time").value_or(0));
  // The fallbacks chain: without a computed stop the pivot level is used, and without that the
  // price itself.
  rec.stop_loss_price = chk_num(cand, "stop_loss_price").value_or(rec.pivot_level_for_sl);
  rec.sl_reason = cand.value("sl_reason", std::string("Pivot Level"));
  rec.timestamp = frame.time(last);
  rec.entry_tf = entry_tf;
  rec.ml_threshold_used = thr;
  if (ml_on) {
    rec.ml_proba = ml.proba, rec.ml_passed = ml.passed, rec.ml_threshold_source = ml.source;
    rec.ml_features_present = ml.features_present, rec.ml_features_total = ml.features_total;
  } else if (auto it = _ml_thr_last_by_tf.find(entry_tf); it != _ml_thr_last_by_tf.end()) {
    rec.ml_threshold_source = it->second.source;
  }
  if (summary && !text::trim(*summary).empty()) {
    const std::string t(text::trim(*summary));
    rec.filters_msg = t, rec.filters_msg_post_ml = t;
    // Written before the snapshot is copied into the record below, so that the copy carries the
    // message too.
    _filters_snapshot[sym]["filters_msg_post_ml"] = t;
    _filters_snapshot[sym]["summary_msg"] = t;
  }
  // Uses the same bar-based time that _cooldown_ok is given at the top. A missing
  // trade_cooldown_bars is passed as 0 bars.
  _set_cooldown(sym, static_cast<long long>(chk_num(el(), "trade_cooldown_bars").value_or(0)), entry_tf, now_ts);
  // Uses up the setup, so one breakout cannot yield a second signal on the next call.
  _active_setups.erase(sym);
  if (auto it = _filters_snapshot.find(sym); it != _filters_snapshot.end()) rec.filters_snapshot = it->second;
  if (setup.contains("breakout_msg") && setup["breakout_msg"].is_string()) rec.breakout_msg = setup["breakout_msg"].get<std::string>();
  if (from_retest)
    ++_runtime_signals_from_retest;
  else
    ++_runtime_signals_from_direct_breakout;
  if (is_backtest) ++_runtime_signals_total, _runtime_last_signal_symbol = sym, _runtime_last_signal_ts = now_ts;
  return rec;
}

}  // namespace qb
