// Classic filter chain, filter details, the filter summary and the ML decision line.
#include "platform/base/log.hpp"
#include "signals/ml_manager.hpp"
#include "signals/pivot_breakout_detail.hpp"
#include "signals/pivot_breakout_strategy.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <iterator>

namespace qb {

using namespace pb_detail;

namespace {

// Threshold: the switches' number (not a boolean), else the timeframe node's, else the default.
double flt_threshold(const Json& flags, const Json& tf_node, const char* key, double fallback) {
  // A number among the switches is taken as it stands and wins over the node. A boolean is not a
  // JSON number, so `adx_threshold_h1: true` falls through to the timeframe node, whose value must
  // be finite, and then to the fallback.
  if (const Json* v = cfg_child(flags, key); v && v->is_number()) return v->get<double>();
  if (auto v = number_at(tf_node, key); v && std::isfinite(*v)) return *v;
  return fallback;
}

// Returns a reference into cfg, or the shared empty object when a level is missing or is no
// object, so callers can look keys up without a null check. The result must not outlive cfg.
const Json& flt_pb(const Json& cfg) {
  const Json* sc = cfg_child_obj(cfg, "strategies_config");
  const Json* pb = sc ? cfg_child_obj(*sc, "pivot_breakout") : nullptr;
  return pb ? *pb : empty_object();
}

// An absent or non-string active_tf comes back as an empty string, which callers read as "no
// timeframe named".
std::string flt_active_tf(const Json& pb) {
  const Json* a = cfg_child(pb, "active_tf");
  return a && a->is_string() ? a->get<std::string>() : std::string();
}

// The chain's timeframe node: named by active_tf (as written, lower, upper), else the node itself.
const Json& flt_chain_node(const Json& pb) {
  // An empty name skips the search, and a name without a matching child also ends at pb itself, so
  // thresholds written directly under pivot_breakout still apply.
  const std::string a = flt_active_tf(pb);
  if (!a.empty())
    if (const Json* n = tf_child_obj(pb, a)) return *n;
  return pb;
}

// The details' timeframe node: named by the entry timeframe, else by active_tf (exact), else the node.
const Json& flt_details_node(const Json& pb, const std::string& tf) {
  // The entry timeframe comes first here, while flt_chain_node looks at active_tf alone. If the
  // two name different nodes, the details can show other thresholds than the chain compared with.
  if (const Json* n = cfg_child_obj(pb, tf)) return *n;
  if (const Json* n = cfg_child_obj(pb, flt_active_tf(pb))) return *n;
  return pb;
}

// Member under the first of the names that is present.
const Json* flt_first(const Json& node, std::initializer_list<const char*> names) {
  // Presence decides, not content: an empty string under the first name hides a number under the
  // second. Callers test the result with flt_blank.
  for (const char* n : names)
    if (const Json* v = cfg_child(node, n)) return v;
  return nullptr;
}

// Blank means absent, null or an empty string. `false` and 0 are not blank, so a recorded
// `ml_passed: false` still counts as an answer.
bool flt_blank(const Json* v) {
  return !v || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty());
}

// Gives a value only if it is finite, so callers can compare and format the result without testing
// for NaN or infinity.
std::optional<double> flt_num(const Json* v) {
  if (flt_blank(v)) return std::nullopt;
  auto d = number(*v);
  return d && std::isfinite(*d) ? d : std::nullopt;
}

}  // namespace

// An absent switch counts as off.
bool PivotBreakoutStrategy::ml_filter_switch_on(const Json& flags) {
  const Json* v = cfg_child(flags, "ml_signal_filter");
  return v && cfg_truthy(*v);
}

// Picks one source of switches and returns a copy of it; the sources are not merged here. The
// chain, the details and their flags copies all rest on this choice.
Json PivotBreakoutStrategy::_filter_switches(const std::string& symbol, const Json& cfg) const {
  // Runtime switches replace the others outright, but an empty runtime object counts as unset and
  // lets the next source answer.
  if (filters_enabled_runtime.is_object() && !filters_enabled_runtime.empty()) return filters_enabled_runtime;
  try {
    Json f = _compose_effective_filters_for_runtime(symbol);
    // An empty composed object is accepted as the answer and leaves all switches off. The
    // configuration's own filters_enabled is reached only if composing raises or yields something
    // other than an object.
    if (f.is_object()) return f;
  } catch (const std::exception&) {
  }
  const Json* fe = cfg_child_obj(cfg, "filters_enabled");
  return fe ? *fe : Json::object();
}

namespace {
// The 21 keys of kFltSnapKeys plus three spare places, so that a few keys added after the write do
// not make the object's storage grow.
constexpr std::size_t kSnapshotKeys = 24;

// The metric columns of the chain: per metric its names in order of preference. The details read
// the first name of a metric.
constexpr const char* kFltCols[] = {"adx_1h",       "adx_h1",       "adx_m5",           "adx_5m",
                                    "h1_ema_short", "ema_short_1h", "ema_1h_short",     "h1_ema_long",
                                    "ema_long_1h",  "ema_1h_long",  "h4_ema_short",     "ema_short_4h",
                                    "ema_4h_short", "h4_ema_long",  "ema_long_4h",      "ema_4h_long",
                                    "hourly_pct_change", "pct_change_1h", "pct_change_h1", "daily_pct_change",
                                    "pct_change_1d", "pct_change_d1"};
constexpr std::size_t kFltNCols = std::size(kFltCols);
// The order must follow the groups in kFltCols, since a metric's number is its index into
// kFltFirst.
enum FltMetric : std::size_t { kFltAdxH1, kFltAdxM5, kFltEmaH1S, kFltEmaH1L, kFltEmaH4S, kFltEmaH4L, kFltHourly, kFltDaily, kFltNMetrics };
// Metric m owns columns kFltFirst[m] up to, but not including, kFltFirst[m + 1]. kFltEmaH1S is 2,
// so it owns columns 4 to 6: h1_ema_short, ema_short_1h and ema_1h_short. The closing 22 equals
// the number of columns and ends the last group. Adding a name shifts every later bound by one.
constexpr std::size_t kFltFirst[kFltNMetrics + 1] = {0, 2, 4, 7, 10, 13, 16, 19, 22};

// Positions of the metric columns in the frame's layout (the names never change).
const std::array<std::ptrdiff_t, kFltNCols>& flt_positions(const frame::Frame& f) {
  // One set of slots per thread, so threads running filters at the same time do not share it and
  // no lock is taken here.
  thread_local ColumnSlots<kFltNCols> slots;
  return slots.of(f, [&](std::size_t i) { return column_position(f, kFltCols[i]); });
}

// The metric's first column whose last-row value is a number.
std::optional<double> flt_metric(const FrameRows& f, const std::array<std::ptrdiff_t, kFltNCols>& pos, FltMetric m) {
  // A column that is absent, or whose last value is not finite, gives way to the next name. With
  // adx_1h ending in NaN and adx_h1 ending in 31 the result is 31.
  for (std::size_t i = kFltFirst[m]; i < kFltFirst[m + 1]; ++i) {
    auto v = f.col_at(pos[i]);
    if (!v.empty() && std::isfinite(v.back())) return v.back();
  }
  return std::nullopt;
}

// The last-row value of the metric's first column, when a number.
std::optional<double> flt_first_col(const FrameRows& f, const std::array<std::ptrdiff_t, kFltNCols>& pos, FltMetric m) {
  // No second name is tried here. In the same case of adx_1h ending in NaN, the details would
  // report 0 while the snapshot holds the 31 found under adx_h1.
  auto v = f.col_at(pos[kFltFirst[m]]);
  return !v.empty() && std::isfinite(v.back()) ? std::optional<double>(v.back()) : std::nullopt;
}

// Equal in type and value down to the bits of numbers (`==` takes 1 for 1.0 and 0.0 for -0.0).
bool flt_same(const Json& a, const Json& b) {
  // The type test also tells an integer 1 from a float 1.0, which would be written out
  // differently. A difference here merely costs a copy in flt_write_snapshot.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // Members are compared pairwise in stored order, so equal members in another order count as
    // different. That keeps the snapshot's key order the same as in the switches it mirrors.
    const auto &x = a.get_ref<const Json::object_t&>(), &y = b.get_ref<const Json::object_t&>();
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
      if (i->first != j->first || !flt_same(i->second, j->second)) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!flt_same(a[i], b[i])) return false;
    return true;
  }
  // Comparing bits also makes a NaN equal to an identical NaN. With `==` it would differ from
  // itself and force a fresh copy each time.
  if (a.is_number_float()) return std::bit_cast<uint64_t>(a.get<double>()) == std::bit_cast<uint64_t>(b.get<double>());
  return a == b;
}

// What the chain reads from the configuration for a symbol and entry timeframe.
struct FltChainSettings {
  // A copy of the switches owned by the settings, so it stays valid when the settings are kept for
  // later calls.
  Json flags;
  double adx_h1_thr = 0, adx_m5_thr = 0, hourly_thr = 0, daily_thr = 0;
  bool adx = false, adx_m5 = false, hourly = false, daily = false, multi_tf = false, h4 = false;  // switches on
  std::string etf;
  bool impulse = false, quality = false;  // enabled
  bool quality_error = false;             // reading the floor's settings raised (the floor passes)
  double atr_floor_abs = 0, atr_floor_pct = 0, min_rvol_m5 = 0, min_rvol_h1 = 0;
  std::string quality_suffix;
  // Filled only for an ADX filter that is on. They are formatted when the settings are read, so a
  // rejected bar just copies the text.
  std::string adx_h1_reason, adx_m5_reason;  // the rejections' texts, with their thresholds
};

// The snapshot's values.
struct FltSnapshotValues {
  // Anything but SELL is recorded as BUY.
  bool sell = false;
  double adx_h1 = 0, adx_h1_thr = 0, adx_m5 = 0, adx_m5_thr = 0;
  double ema_h1_short = 0, ema_h1_long = 0, ema_h4_short = 0, ema_h4_long = 0;
  // Optional, unlike the ADX and EMA values: a missing change must pass its trend filter, and a
  // plain 0 would be below a positive threshold and reject the signal.
  std::optional<double> hourly_pct, daily_pct;
  double hourly_thr = 0, daily_thr = 0;
  // The defaults describe a check that did not run: not checked, yet ok. This also holds when an
  // earlier filter has already rejected the signal.
  bool impulse_checked = false, impulse_ok = true, quality_checked = false, quality_ok = true;
  std::string reason;  // empty: passed
};

// The snapshot's keys, in the order they are written.
constexpr const char* kFltSnapKeys[] = {
    "side",         "eff_flags",   "flags",       "adx_h1",     "adx_h1_thr",      "adx_m5",     "adx_m5_thr",
    "ema_h1_short", "ema_h1_long", "ema_h4_short", "ema_h4_long", "hourly_pct",    "hourly_thr", "daily_pct",
    "daily_thr",    "impulse_checked", "impulse_ok", "quality_checked", "quality_ok", "reason",   "passed"};

// The snapshot of the values. One that holds these keys first (the summary and the check add
// keys after them) takes the new values in place and loses the added keys: the same mapping as
// one made anew, without making its keys and the two copies of the switches again.
void flt_write_snapshot(Json& snap, FltSnapshotValues& v, const Json& flags) {
  // The reuse test compares keys by position, since the values below are written by index. One key
  // out of place would put a value under the wrong name, so any mismatch leads to a rebuild.
  // Indexing from begin() relies on an object type that stores its members in a row, in insertion
  // order.
  constexpr std::size_t n = std::size(kFltSnapKeys);
  bool in_place = snap.is_object() && snap.size() >= n;
  if (in_place) {
    const auto& o = snap.get_ref<const Json::object_t&>();
    for (std::size_t i = 0; i < n && in_place; ++i) in_place = o.begin()[static_cast<std::ptrdiff_t>(i)].first == kFltSnapKeys[i];
  }
  if (!in_place) {
    // All keys are created first with null values, which gives the index-based writes below their
    // places.
    snap = Json::object();
    auto& o = snap.get_ref<Json::object_t&>();
    o.reserve(kSnapshotKeys);  // its keys, and the two the check adds
    for (const char* k : kFltSnapKeys) o.emplace_back(k, nullptr);
  }
  // Fetched again because the rebuild replaces the object. Members past the 21st, such as a
  // summary_msg from the previous run, are dropped next, so an old text cannot be taken for this
  // run's.
  auto& o = snap.get_ref<Json::object_t&>();
  while (o.size() > n) o.pop_back();
  // The index is the position in kFltSnapKeys. Inserting or moving a key there means renumbering
  // the assignments below.
  auto at = [&](std::size_t i) -> Json& { return o.begin()[static_cast<std::ptrdiff_t>(i)].second; };
  auto opt = [](const std::optional<double>& x) { return x ? Json(*x) : Json(nullptr); };
  at(0) = v.sell ? "SELL" : "BUY";
  // eff_flags and flags hold the same switches. Comparing first avoids two deep copies per call
  // while the switches stay unchanged.
  if (!flt_same(at(1), flags)) at(1) = flags;
  if (!flt_same(at(2), flags)) at(2) = flags;
  at(3) = v.adx_h1, at(4) = v.adx_h1_thr, at(5) = v.adx_m5, at(6) = v.adx_m5_thr;
  at(7) = v.ema_h1_short, at(8) = v.ema_h1_long, at(9) = v.ema_h4_short, at(10) = v.ema_h4_long;
  at(11) = opt(v.hourly_pct), at(12) = v.hourly_thr, at(13) = opt(v.daily_pct), at(14) = v.daily_thr;
  at(15) = v.impulse_checked, at(16) = v.impulse_ok, at(17) = v.quality_checked, at(18) = v.quality_ok;
  // Read before the reason is moved out below, as a moved-from string can no longer tell whether
  // the signal passed.
  const bool passed = v.reason.empty();
  if (passed) at(19) = nullptr;
  else at(19) = std::move(v.reason);
  at(20) = passed;
}

}  // namespace

// Runs the filters in a fixed order and stops testing at the first that rejects; its text becomes
// the snapshot's reason. Whatever the verdict, the symbol's snapshot is rewritten, which
// _log_filter_summary reads afterwards. A rejection also raises rejected_by_classic_filters.
bool PivotBreakoutStrategy::_apply_filters(const FrameRows& frame, const std::string& side_in,
                                           const std::string& symbol, const Json* config_override) {
  // With no rows the answer is false, but neither the counter nor the snapshot changes, so the
  // symbol's snapshot still describes an earlier call.
  if (!frame.frame || frame.empty()) return false;
  // An empty override counts as none; otherwise it replaces the whole configuration rather than
  // being laid over it.
  const Json& cfg = config_override && config_override->is_object() && !config_override->empty() ? *config_override : *config;
  // Gathers everything that depends on configuration but not on the bar, which is what lets the
  // result be reused for many bars.
  auto read_settings = [&] {
    FltChainSettings s;
    s.flags = _filter_switches(symbol, cfg);
    const Json& pb = flt_pb(cfg);
    const Json& node = flt_chain_node(pb);
    s.adx_h1_thr = flt_threshold(s.flags, node, "adx_threshold_h1", 25.0);
    s.adx_m5_thr = flt_threshold(s.flags, node, "adx_threshold_m5", 20.0);
    s.hourly_thr = flt_threshold(s.flags, node, "hourly_change_min_pct", 0.25);
    s.daily_thr = flt_threshold(s.flags, node, "daily_change_min_pct", 1.0);
    auto on = [&](const char* k) { const Json* v = cfg_child(s.flags, k); return v && cfg_truthy(*v); };
    s.adx = on("adx_filter"), s.adx_m5 = on("adx_m5_filter"), s.hourly = on("hourly_trend_filter");
    s.daily = on("daily_trend_filter"), s.multi_tf = on("multi_tf_trend"), s.h4 = on("h4_trend_filter");
    // A threshold of 25 gives the text "adx_h1<25.00".
    if (s.adx) s.adx_h1_reason = fmt::format("adx_h1<{:.2f}", s.adx_h1_thr);
    if (s.adx_m5) s.adx_m5_reason = fmt::format("adx_m5<{:.2f}", s.adx_m5_thr);
    // The first non-empty name wins: the strategy's entry timeframe, its active timeframe, the
    // configured active_tf, then "1m". The impulse check and the quality suffix both use it.
    s.etf = !entry_tf.empty() ? entry_tf : !active_tf.empty() ? active_tf : flt_active_tf(pb);
    if (s.etf.empty()) s.etf = "1m";
    const Json* adv = cfg_child_obj(cfg, "advanced_settings");
    const Json* imp = adv ? cfg_child_obj(*adv, "impulse_filter") : nullptr;
    // A missing section or a missing `enabled` leaves the check off.
    s.impulse = imp && bool_setting(*imp, "enabled", false);
    const Json* q = adv ? cfg_child_obj(*adv, "quality_floor") : nullptr;
    s.quality = q && bool_setting(*q, "enabled", false);
    if (s.quality) {
      try {
        // A floor that is absent, blank or not finite becomes 0.
        auto z = [&](const char* k) { return flt_num(cfg_child(*q, k)).value_or(0); };
        s.atr_floor_abs = z("atr_floor_abs"), s.atr_floor_pct = z("atr_floor_pct");
        s.min_rvol_m5 = z("min_rvol_m5"), s.min_rvol_h1 = z("min_rvol_h1");
        s.quality_suffix = _get_tf_suffix(s.etf);
      } catch (const std::exception&) {
        s.quality_error = true;
      }
    }
    return s;
  };
  // Under a frozen configuration read once per symbol and entry timeframe.
  auto* frozen = static_cast<FrozenConfig*>(_frozen_config.get());
  std::optional<FltChainSettings> own;  // read for this call only without a frozen configuration
  // The stored settings are used only if cfg is the very object that was frozen, compared by
  // address. An override with equal content is still read anew. The key includes both timeframes
  // because s.etf depends on them. `own` is declared outside the expression so that the reference
  // stays valid to the end of the function.
  const FltChainSettings& st = frozen && frozen->cfg == &cfg
                                      ? frozen->read<FltChainSettings>({"filters", symbol, entry_tf, active_tf}, read_settings)
                                      : own.emplace(read_settings());

  const auto& pos = flt_positions(*frame.frame);
  FltSnapshotValues v;
  v.adx_h1_thr = st.adx_h1_thr, v.adx_m5_thr = st.adx_m5_thr, v.hourly_thr = st.hourly_thr, v.daily_thr = st.daily_thr;
  // A missing ADX becomes 0 and so fails any positive threshold once its filter is on. For the
  // EMAs below, 0 has the opposite effect: ema_fails takes it as no data and lets the signal
  // through.
  v.adx_h1 = flt_metric(frame, pos, kFltAdxH1).value_or(0);
  v.adx_m5 = flt_metric(frame, pos, kFltAdxM5).value_or(0);
  v.ema_h1_short = flt_metric(frame, pos, kFltEmaH1S).value_or(0);
  v.ema_h1_long = flt_metric(frame, pos, kFltEmaH1L).value_or(0);
  v.ema_h4_short = flt_metric(frame, pos, kFltEmaH4S).value_or(0);
  v.ema_h4_long = flt_metric(frame, pos, kFltEmaH4L).value_or(0);
  v.hourly_pct = flt_metric(frame, pos, kFltHourly);
  v.daily_pct = flt_metric(frame, pos, kFltDaily);
  // Case and outer blanks are ignored, so " sell " is a sale; every other text, even an empty one,
  // is treated as BUY.
  const bool sell = v.sell = text::to_upper(std::string(text::trim(side_in))) == "SELL";
  static const std::string kSell = "SELL", kBuy = "BUY";
  const std::string& side = sell ? kSell : kBuy;

  // Doubles as the chain's state: empty means nothing has rejected so far, and each later step
  // tests it before doing any work.
  std::string& reason = v.reason;
  // 1. impulse (anti-chase); an error counts as a pass.
  if (st.impulse) {
    bool ok = true;
    try {
      // Gets the same cfg as the rest of the chain, so an override reaches this check too.
      ok = _apply_impulse_filter(frame, side, symbol, st.etf, &cfg);
    } catch (const std::exception&) {
      ok = true;
    }
    v.impulse_checked = true, v.impulse_ok = ok;
    if (!ok) reason = "impulse_filter";
  }
  // 2. quality floor; an error counts as a pass.
  if (reason.empty() && st.quality) {
    bool ok = true;
    // If the settings could not be read, the check itself is skipped, yet the snapshot still
    // records it as checked and ok.
    if (!st.quality_error) try {
        ok = _quality_floor_ok(frame, st.quality_suffix, st.atr_floor_abs, st.atr_floor_pct, st.min_rvol_m5,
                               st.min_rvol_h1);
      } catch (const std::exception&) {
        ok = true;
      }
    v.quality_checked = true, v.quality_ok = ok;
    if (!ok) reason = "quality_floor";
  }
  // The threshold is mirrored for sales. With 0.25, a BUY fails at 0.10 and passes at 0.25; a SELL
  // fails at -0.10 and passes at -0.25. No value means no rejection.
  auto trend_fails = [&](const std::optional<double>& x, double thr) {
    return x && (sell ? *x > -thr : *x < thr);
  };
  // Judges only when both averages are above 0; equal averages pass for either side.
  auto ema_fails = [&](double s, double l) { return s > 0 && l > 0 && (sell ? s > l : s < l); };
  // The comparison is strict, so an ADX exactly at the threshold passes. The order of these lines
  // decides which reason is reported when several filters would reject.
  if (reason.empty() && st.adx && v.adx_h1 < st.adx_h1_thr) reason = st.adx_h1_reason;
  if (reason.empty() && st.adx_m5 && v.adx_m5 < st.adx_m5_thr) reason = st.adx_m5_reason;
  if (reason.empty() && st.hourly && trend_fails(v.hourly_pct, st.hourly_thr)) reason = "hourly_trend";
  if (reason.empty() && st.daily && trend_fails(v.daily_pct, st.daily_thr)) reason = "daily_trend";
  if (reason.empty() && st.multi_tf && ema_fails(v.ema_h1_short, v.ema_h1_long)) reason = "ema_h1_misaligned";
  if (reason.empty() && st.h4 && ema_fails(v.ema_h4_short, v.ema_h4_long)) reason = "ema_h4_misaligned";

  // Must be taken before flt_write_snapshot, which moves the text out of v.reason.
  const bool passed = reason.empty();
  if (!passed) ++rejected_by_classic_filters;
  flt_write_snapshot(_filters_snapshot[symbol], v, st.flags);
  return passed;
}

// Builds the mapping that is later handed to _log_filter_summary. It reports values and thresholds
// without judging them, and adds a filter's keys only when its switch is on. It neither reads nor
// changes the snapshot.
Json PivotBreakoutStrategy::_collect_filter_details(const FrameRows& frame, const std::string& tf,
                                                    const std::string& side, const Json& cfg_in,
                                                    const std::string& symbol) const {
  // Callers get an empty object when there is no bar to describe, without even the side or the
  // flags.
  if (!frame.frame || frame.empty()) return Json::object();
  const Json& cfg = cfg_in.is_object() && !cfg_in.empty() ? cfg_in : *config;
  const Json flags = _filter_switches(symbol, cfg);
  const Json& node = flt_details_node(flt_pb(cfg), tf);
  Json d = Json::object();
  d.get_ref<Json::object_t&>().reserve(32);  // its keys and the ones the check adds
  d["side"] = side, d["entry_tf"] = tf, d["flags"] = flags;
  // The last row's time goes under both names; _log_filter_summary uses it to recognise a repeated
  // signal.
  const int64_t t = frame.time(frame.size() - 1);
  d["signal_ts"] = t, d["bar_open_time"] = t;
  // Stricter than the chain: a switch that is not a JSON boolean adds no keys here, whatever
  // cfg_truthy makes of it there.
  auto exactly_true = [&](const char* k) { const Json* v = cfg_child(flags, k); return v && v->is_boolean() && v->get<bool>(); };
  const auto& pos = flt_positions(*frame.frame);
  auto val = [&](FltMetric m) { return flt_first_col(frame, pos, m); };
  if (exactly_true("adx_filter"))
    d["adx_h1"] = val(kFltAdxH1).value_or(0), d["adx_h1_thr"] = flt_threshold(flags, node, "adx_threshold_h1", 25.0);
  if (exactly_true("adx_m5_filter"))
    d["adx_m5"] = val(kFltAdxM5).value_or(0), d["adx_m5_thr"] = flt_threshold(flags, node, "adx_threshold_m5", 20.0);
  if (exactly_true("hourly_trend_filter")) {
    auto v = val(kFltHourly);
    // A missing change stays null, so the summary prints N/A instead of a made-up 0.
    d["hourly_pct"] = v ? Json(*v) : Json(nullptr), d["hourly_thr"] = flt_threshold(flags, node, "hourly_change_min_pct", 0.25);
  }
  if (exactly_true("daily_trend_filter")) {
    auto v = val(kFltDaily);
    d["daily_pct"] = v ? Json(*v) : Json(nullptr), d["daily_thr"] = flt_threshold(flags, node, "daily_change_min_pct", 1.0);
  }
  if (exactly_true("multi_tf_trend"))
    d["ema_h1_short"] = val(kFltEmaH1S).value_or(0), d["ema_h1_long"] = val(kFltEmaH1L).value_or(0);
  if (exactly_true("h4_trend_filter"))
    d["ema_h4_short"] = val(kFltEmaH4S).value_or(0), d["ema_h4_long"] = val(kFltEmaH4L).value_or(0);
  return d;
}

// Builds the one-line summary from details first and the symbol's snapshot second, stores it in
// both, then decides whether it goes out at INFO. The text is returned even when the INFO line is
// held back; nullopt means no logger or an error.
std::optional<std::string> PivotBreakoutStrategy::_log_filter_summary(const std::string& symbol,
                                                                      const std::string& side, Json& details) {
  if (!logger) return std::nullopt;
  try {
    if (!details.is_object()) details = Json::object();
    auto sit = _filters_snapshot.find(symbol);
    // Without a snapshot this refers to the shared empty object, and it still does after an entry
    // for the symbol is created further down.
    const Json& snap = sit != _filters_snapshot.end() ? sit->second : empty_object();
    const Json* fe = cfg_child_obj(*config, "filters_enabled");
    const Json& flags = cfg_child_obj(details, "flags") ? details["flags"]
                        : cfg_child_obj(snap, "flags")  ? snap["flags"]
                                                    : (fe ? *fe : empty_object());
    auto flag = [&](const char* k) { const Json* v = cfg_child(flags, k); return v && cfg_truthy(*v); };
    const Json* mle = cfg_child(details, "ml_enabled");
    // A non-blank ml_enabled in the details overrides the ml_signal_filter switch.
    const bool ml_on = !flt_blank(mle) ? cfg_truthy(*mle) : flag("ml_signal_filter");

    // The snapshot is asked when the details' value is absent or blank. A blank result becomes a
    // null pointer, so one test is enough for callers.
    auto field = [&](std::initializer_list<const char*> names) -> const Json* {
      const Json* v = flt_first(details, names);
      if (flt_blank(v)) v = flt_first(snap, names);
      return flt_blank(v) ? nullptr : v;
    };
    auto proba = flt_num(field({"ml_prob", "ml_proba", "ml_probability", "ml_score", "proba"}));
    auto thr = flt_num(field({"ml_thr", "ml_threshold_used", "ml_threshold", "threshold"}));
    const Json* src_j = field({"ml_thr_src", "ml_threshold_source", "ml_source", "threshold_source"});
    std::optional<std::string> src;
    if (src_j) src = json_to_string(*src_j).value_or(src_j->dump());
    auto fp = flt_num(field({"ml_feat_present", "ml_features_present", "features_present"}));
    auto ft = flt_num(field({"ml_feat_total", "ml_features_total", "features_total"}));
    // Values neither mapping holds come from the ML manager's last prediction.
    if (ml_manager) {
      if (!proba && ml_manager->last_proba && std::isfinite(*ml_manager->last_proba)) proba = ml_manager->last_proba;
      if (!thr && ml_manager->last_threshold && std::isfinite(*ml_manager->last_threshold)) thr = ml_manager->last_threshold;
      if (!src && ml_manager->last_threshold_source && !ml_manager->last_threshold_source->empty())
        src = ml_manager->last_threshold_source;
      // A total of 0 is taken as no counts, so "0/0" is not shown from the manager.
      if (ml_manager->last_features_total > 0) {
        if (!fp) fp = ml_manager->last_features_present;
        if (!ft) ft = ml_manager->last_features_total;
      }
    }
    std::optional<bool> decision;
    // The details win over the snapshot, and a recorded false ends the search just as a true does.
    for (const Json* node : std::initializer_list<const Json*>{&details, &snap}) {
      const Json* v = flt_first(*node, {"ml_passed", "ml_gate_passed"});
      if (!flt_blank(v)) {
        decision = cfg_truthy(*v);
        break;
      }
    }
    // The summary counts as made before ML when ML is on, nothing has been decided, and the
    // probability or the threshold is missing. This choice sets the storage keys, the INFO gate
    // and part of the duplicate key.
    const bool pre_ml = ml_on && (!proba || !thr) && !decision;

    std::string ml_part;
    if (ml_on) {
      std::optional<bool> verdict = decision;
      // A recorded decision beats the comparison. Without one, 0.62 against 0.55 gives
      // "ML=0.620>=0.55✅"; with either number missing the mark stays ❔.
      if (!verdict && proba && thr) verdict = *proba >= *thr;
      const char* mark = !verdict ? "❔" : *verdict ? "✅" : "❌";
      ml_part = fmt::format("ML={}>={}{}", proba ? fmt::format("{:.3f}", *proba) : "—",
                            thr ? fmt::format("{:.2f}", *thr) : "N/A", mark);
      std::vector<std::string> extras;
      if (src) extras.push_back("источник=" + *src);
      if (fp && ft) extras.push_back(fmt::format("признаков {}/{}", static_cast<long long>(*fp), static_cast<long long>(*ft)));
      if (!extras.empty()) ml_part += fmt::format(" ({})", fmt::join(extras, ", "));
    } else {
      ml_part = "ML: ВЫКЛ";
    }

    const bool sell = text::to_upper(side) == "SELL";
    // Unlike `field`, this turns to the snapshot only when the details lack the key. A blank value
    // in the details therefore shows as N/A, even if the snapshot has a number.
    auto value = [&](const char* k) -> std::optional<double> {
      const Json* v = cfg_child(details, k);
      if (!v) v = cfg_child(snap, k);
      return flt_num(v);
    };
    auto mark = [](bool ok) { return ok ? "✅" : "❌"; };
    std::vector<std::string> classic;
    // Prints "off", N/A or the comparison. The mark uses the unrounded values, so 24.96 against 25
    // reads "25.0>=25.0❌".
    auto cmp_part = [&](const char* name, const char* fl, const char* vk, const char* tk) {
      if (!flag(fl)) return classic.push_back(fmt::format("{}: ВЫКЛ", name));
      auto v = value(vk), t = value(tk);
      if (!v || !t) return classic.push_back(fmt::format("{}: N/A", name));
      classic.push_back(fmt::format("{}={:.1f}>={:.1f}{}", name, *v, *t, mark(*v >= *t)));
    };
    // Compares like the chain, with equal averages passing, but has no exemption for 0, which
    // stands for a missing average.
    auto ema_part = [&](const char* name, const char* fl, const char* sk, const char* lk) {
      if (!flag(fl)) return classic.push_back(fmt::format("{}: ВЫКЛ", name));
      auto s = value(sk), l = value(lk);
      if (!s || !l) return classic.push_back(fmt::format("{}: N/A", name));
      classic.push_back(fmt::format("{}={}", name, mark(sell ? *s <= *l : *s >= *l)));
    };
    auto trend_part = [&](const char* name, const char* fl, const char* vk, const char* tk) {
      if (!flag(fl)) return classic.push_back(fmt::format("{}: ВЫКЛ", name));
      auto v = value(vk), t = value(tk);
      if (!v || !t) return classic.push_back(fmt::format("{}: N/A", name));
      // The threshold is printed as configured and negated only in the test: -0.40 against 0.25 on
      // a sale reads "-0.40 vs 0.25(SELL)✅".
      classic.push_back(fmt::format("{}={:.2f} vs {:.2f}({}){}", name, *v, *t, side, mark(sell ? *v <= -*t : *v >= *t)));
    };
    cmp_part("ADX H1", "adx_filter", "adx_h1", "adx_h1_thr");
    cmp_part("ADX M5", "adx_m5_filter", "adx_m5", "adx_m5_thr");
    ema_part("EMA H1 тренд", "multi_tf_trend", "ema_h1_short", "ema_h1_long");
    ema_part("EMA H4 тренд", "h4_trend_filter", "ema_h4_short", "ema_h4_long");
    trend_part("Часовой тренд", "hourly_trend_filter", "hourly_pct", "hourly_thr");
    trend_part("Дневной тренд", "daily_trend_filter", "daily_pct", "daily_thr");

    std::vector<std::string> advanced;
    if (const Json* adv = cfg_child_obj(*config, "advanced_settings")) {
      const std::pair<const char*, const char*> items[] = {
          {"prebreak_exhaustion_filter", "Фильтр предвыдоха перед пробоем"},
          {"breakout_impulse_check", "Импульсный фильтр пробоя"}};
      // A section is listed only if it has an `enabled` key, whether on or off.
      for (const auto& [key, name] : items)
        if (const Json* n = cfg_child_obj(*adv, key); n && cfg_child(*n, "enabled"))
          advanced.push_back(fmt::format("{}: {}", name, cfg_truthy((*n)["enabled"]) ? "ВКЛ" : "ВЫКЛ"));
    }
    std::string blocks = "ML: " + ml_part + " | Классические фильтры: " + fmt::format("{}", fmt::join(classic, " ; "));
    if (!advanced.empty()) blocks += " | Продвинутые фильтры: " + fmt::format("{}", fmt::join(advanced, " ; "));
    std::string suffix;
    // The refusal text needs `passed` to be a literal false; a missing snapshot or a non-boolean
    // value adds nothing.
    if (const Json* p = cfg_child(snap, "passed"); p && p->is_boolean() && !p->get<bool>())
      if (const Json* r = cfg_child(snap, "reason"); r && r->is_string()) {
        const std::string rs(text::trim(r->get<std::string>()));
        if (!rs.empty()) suffix = " | ОТКАЗ: " + rs;
      }
    const std::string up = text::to_upper(side);
    const std::string label = up == "BUY" ? "лонг" : up == "SELL" ? "шорт" : side;
    const std::string text_out = fmt::format("🧰 Фильтры по сигналу {} ({}): {}{}", symbol, label, blocks, suffix);

    // Store. `flags` may point into the snapshot or the details, whose members move as keys are
    // added: it is copied first.
    const Json flags_copy = flags;
    Json& s = _filters_snapshot[symbol];
    if (!s.is_object()) s = Json::object();
    if (!cfg_child(s, "flags")) s["flags"] = flags_copy;
    // Separate keys keep the summary made before ML from being overwritten by the one made after
    // it.
    s[pre_ml ? "summary_msg_pre_ml" : "summary_msg"] = text_out;
    // These two hold the latest text from either stage.
    details["filters_msg"] = text_out, details["filters_summary"] = text_out;
    details[pre_ml ? "filters_msg_pre_ml" : "filters_msg_post_ml"] = text_out;
    if (!cfg_child(details, "flags")) details["flags"] = flags_copy;

    bool dbg = false;
    if (const Json* lg = cfg_child_obj(*config, "logging"))
      for (const char* k : {"console_level", "file_level"})
        if (const Json* v = cfg_child(*lg, k); v && v->is_string() && text::to_upper(v->get<std::string>()) == "DEBUG") dbg = true;
    // At debug level or in training the method ends here: no INFO line is written and the signal
    // is not recorded as logged.
    if (dbg || training_mode) {
      QB_LOG_DEBUG(logger, "[FILTERS] {} {}: {}{}", symbol, side, blocks, suffix);
      return text_out;
    }
    bool info = _filters_logging_enabled;
    // A summary made before ML reaches INFO only when the details ask for it through log_pre_ml.
    if (info && pre_ml) info = cfg_child(details, "log_pre_ml") && cfg_truthy(details["log_pre_ml"]);
    // Besides "all" and "passed_only", every other mode value shows rejected signals only. A
    // snapshot without `passed` counts as rejected.
    if (info && _filters_logging_mode != "all") {
      const Json* p = cfg_child(s, "passed");
      const bool ok = p && cfg_truthy(*p);
      info = _filters_logging_mode == "passed_only" ? ok : !ok;
    }
    // Comes last among the gates, so a signal held back by the earlier ones is not marked as
    // logged. An explicit signal_key takes precedence over a key built from the signal's data.
    if (info && _filters_logging_dedupe) {
      std::string key;
      if (const Json* k = flt_first(details, {"signal_key"}); !flt_blank(k))
        key = "explicit|" + json_to_string(*k).value_or(k->dump());
      else if (const Json* k2 = flt_first(snap, {"signal_key"}); !flt_blank(k2))
        key = "explicit|" + json_to_string(*k2).value_or(k2->dump());
      else {
        auto lvl = flt_num(cfg_child(details, "signal_level"));
        if (!lvl) lvl = flt_num(cfg_child(snap, "signal_level"));
        auto ts = flt_num(cfg_child(details, "signal_ts"));
        if (!ts) ts = flt_num(cfg_child(details, "bar_open_time"));
        if (!ts) ts = flt_num(cfg_child(snap, "signal_ts"));
        // Without both a level and a time no key is built, and the line is logged each time.
        if (lvl && ts) {
          const Json* kind = cfg_child(details, "signal_kind");
          if (flt_blank(kind)) kind = cfg_child(snap, "signal_kind");
          // For example "SYM|BUY|101.5|1700|1m|generic|post_ml". The last part lets the same
          // signal be logged once before ML and once after it.
          key = fmt::format("{}|{}|{}|{}|{}|{}|{}", symbol, up, *lvl, static_cast<long long>(*ts),
                            entry_tf.empty() ? "1m" : entry_tf,
                            flt_blank(kind) ? std::string("generic") : json_to_string(*kind).value_or("generic"),
                            pre_ml ? "pre_ml" : "post_ml");
        }
      }
      if (!key.empty()) {
        if (_logged_filter_signals.count(key)) {
          QB_LOG_DEBUG(logger, "[FILTERS_DEDUP] suppress INFO duplicate for {} {} (key={})", symbol, side, key);
          info = false;
        } else {
          // Bounded: past the cap the oldest key is forgotten (it can only repeat for an old signal).
          _logged_filter_signals.insert(key);
          // The set answers lookups and the queue remembers age. Both must change together, or
          // forgetting the oldest key would leave a stale entry in one of them.
          _logged_filter_order.push_back(key);
          while (_logged_filter_order.size() > kLoggedFilterSignalsCap) {
            _logged_filter_signals.erase(_logged_filter_order.front());
            _logged_filter_order.pop_front();
          }
        }
      }
    }
    // Written even when the INFO line is suppressed, so the debug log keeps every summary that
    // gets this far.
    QB_LOG_DEBUG(logger, "[FILTERS] {} {}: {}{}", symbol, side, blocks, suffix);
    if (info) QB_LOG_INFO(logger, "{}", text_out);
    return text_out;
  } catch (const std::exception& e) {
    // An error while building the summary does not reach the caller. Keys written to the details
    // or the snapshot before it stay there.
    QB_LOG_DEBUG(logger, "[FILTERS_DEBUG] не удалось составить сводку: {}", e.what());
    return std::nullopt;
  }
}

// Writes one line per decision and changes no state. Unknown inputs get their own marks, so an
// undecided result is not mistaken for a rejection.
void PivotBreakoutStrategy::_log_ml_decision(const std::string& stage, const std::string& symbol,
                                             const std::string& tf, const std::string& side, const Json& thr,
                                             std::optional<double> proba, std::optional<bool> passed,
                                             const std::optional<std::string>& src,
                                             std::optional<bool> use_calibrated) {
  if (!logger) return;
  auto na = [](const std::string& s) { return s.empty() ? std::string("n/a") : s; };
  // The threshold arrives as Json and may hold no number; the line then shows NaN instead of
  // failing.
  const auto t = number(thr);
  const std::string line = fmt::format(
      "[ML_DECISION] этап={} | {}@{} | сторона={} | proba={} | порог={} | источник={} | решение={} | режим_порога={}",
      na(stage), na(symbol), na(tf), na(side), proba && std::isfinite(*proba) ? fmt::format("{:.4f}", *proba) : "—",
      t && std::isfinite(*t) ? fmt::format("{:.4f}", *t) : "NaN", na(src.value_or("")),
      !passed ? "❔ НЕ РЕШЕНО" : *passed ? "✅ ПРОЙДЕН" : "❌ ОТКЛОНЁН",
      !use_calibrated ? "❔ НЕИЗВЕСТНО" : *use_calibrated ? "🎯 КАЛИБР." : "⚙ ЛОКАЛ.");
  // Training mode or a DEBUG level on either log output moves the line down from INFO to DEBUG; it
  // is written once in both cases.
  bool dbg = training_mode;
  if (const Json* lg = cfg_child_obj(*config, "logging"))
    for (const char* k : {"console_level", "file_level"})
      if (const Json* v = cfg_child(*lg, k); v && v->is_string() && text::to_upper(v->get<std::string>()) == "DEBUG") dbg = true;
  if (dbg)
    QB_LOG_DEBUG(logger, "{}", line);
  else
    QB_LOG_INFO(logger, "{}", line);
}

}  // namespace qb
