// Adaptive epsilon gate: the signal bar's close must lie within epsilon (times the slack) of the level.
#include "platform/base/log.hpp"
#include "signals/pivot_breakout_detail.hpp"
#include "signals/pivot_breakout_strategy.hpp"

#include <algorithm>

namespace qb {

using namespace pb_detail;

namespace {

// A number setting; an empty text counts as 0, null or missing as the default, nullopt when unreadable.
std::optional<double> eps_num_opt(const Json& node, const char* key, double fallback) {
  const Json* c = cfg_child(node, key);
  if (!c || c->is_null()) return fallback;
  if (c->is_string() && c->get_ref<const std::string&>().empty()) return 0.0;
  if (c->is_boolean()) return c->get<bool>() ? 1.0 : 0.0;
  auto v = json_to_double(*c);
  // Infinity and NaN count as unreadable, so they never reach the width arithmetic.
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// Here an unreadable value becomes the default. The adaptive settings use eps_num_opt instead,
// because there an unreadable value must turn the adaptive width off.
double eps_num(const Json& node, const char* key, double fallback) { return eps_num_opt(node, key, fallback).value_or(fallback); }

// A shallow merge: a nested mapping in src replaces the one in dst whole, and a null overwrites as
// well.
void eps_merge_keys(Json& dst, const Json* src) {
  if (!src || !src->is_object()) return;
  for (auto it = src->begin(); it != src->end(); ++it) dst[it.key()] = it.value();
}

// What the gate reads of the configuration for a symbol and entry timeframe.
struct EpsSettings {
  bool card_error = false;  // reading the cards failed: the base settings are used
  std::string col_close, col_atr;  // suffixed names
  // base_pct and abs_min_frac are fractions of the level, tick and tick_floor are price distances,
  // and k_min and k_max are multiples of the ATR.
  double base_pct = 0, abs_min_frac = 0, tick = 0, tick_floor = 0, k_min = 0, k_max = 0;
  long long nudge = 0;
  bool ae_on = false;
  // k_atr and mult multiply the ATR; min_pct and max_pct bound a fraction of the level, so 0.004
  // means 0.4%. slack ends up between 1 and 2.
  double k_atr = 0, min_pct = 0, max_pct = 0, slack = 1, mult = 0;
  // Positions of close_ + suffix, close, atr_ + suffix, atr.
  mutable ColumnSlots<4> slots;
};

// Reads only the configuration, no bar, so the result can be kept for as long as the configuration
// is frozen.
EpsSettings read_eps_settings(const Json& cfg, const std::string& symbol, const std::string& entry_tf) {
  EpsSettings st;
  const std::string tf = text::to_lower(entry_tf);

  // Branch and card overrides.
  const Json& br = signal_branch(cfg, tf);
  // Copies, so that merging the cards leaves the configuration untouched.
  Json el = cfg_child_obj(br, "entry_logic") ? br["entry_logic"] : Json::object();
  Json fallback_mult = cfg_child(br, "atr_epsilon_multiplier") ? br["atr_epsilon_multiplier"] : Json(nullptr);
  Json ae_card = Json::object();
  try {
    if (const Json* cards = cfg_child_obj(cfg, "optimal_params_map"); cards && !cards->empty()) {
      // The order is the precedence, as later merges overwrite: a breakout_epsilon_pct of 0.001 on
      // GLOBAL and 0.002 on the symbol's card gives 0.002.
      for (const std::string& name : {std::string("GLOBAL"), std::string("__GLOBAL__"), text::to_upper(symbol)}) {
        const Json* card = cfg_child_obj(*cards, name);
        if (!card) continue;
        const Json* node = nullptr;
        // For each spelling of the timeframe, a node directly on the card comes before one under
        // pivot_breakout, or under pb when there is no pivot_breakout mapping.
        for (const std::string& k : {entry_tf, text::to_lower(entry_tf), text::to_upper(entry_tf)}) {
          if ((node = cfg_child_obj(*card, k))) break;
          const Json* pb = cfg_child_obj(*card, "pivot_breakout");
          if (!pb) pb = cfg_child_obj(*card, "pb");
          if (pb && (node = cfg_child_obj(*pb, k))) break;
        }
        if (!node) continue;
        // The timeframe's node may hold its settings directly or inside a pb mapping.
        const Json& src = cfg_child_obj(*node, "pb") ? (*node)["pb"] : *node;
        eps_merge_keys(el, cfg_child_obj(src, "entry_logic"));
        if (const Json* adv = cfg_child_obj(src, "advanced_settings")) eps_merge_keys(ae_card, cfg_child_obj(*adv, "adaptive_epsilon"));
        if (const Json* m = cfg_child(src, "atr_epsilon_multiplier"); m && !m->is_null()) fallback_mult = *m;
      }
    }
  } catch (const std::exception&) {
    st.card_error = true;
  }

  const std::string suf = _get_tf_suffix(entry_tf);
  st.col_close = "close_" + suf, st.col_atr = "atr_" + suf;

  // Base fraction and floors. epsilon_abs_min is a fraction of the level price (as the breakout
  // scan and the retest check read it); here it becomes the price distance |level| x value.
  const double base_pct = cfg_child(el, "retest_epsilon_pct") && !el["retest_epsilon_pct"].is_null()
                        ? eps_num(el, "retest_epsilon_pct", 0.0005)
                        : eps_num(el, "breakout_epsilon_pct", 0.0005);
  const double abs_min_frac = eps_num(el, "epsilon_abs_min", 0);
  const double tick = symbol_tick_size(cfg, symbol, true);
  const Json* opv = cfg_child_obj(cfg, "order_price_validation");
  const long long nudge = opv ? static_cast<long long>(eps_num(*opv, "nudge_ticks_towards_market", 0)) : 0;
  // At least one tick when the tick is known: a tick of 0.1 gives 0.3 with a nudge of 3, and 0.1
  // with a nudge of 0 or less.
  const double tick_floor = tick > 0 ? tick * static_cast<double>(nudge > 0 ? nudge : 1) : 0;
  double k_min = eps_num(el, "epsilon_atr_mult_min", 0), k_max = eps_num(el, "epsilon_atr_mult_max", 0);
  // Reversed bounds are put in order. A k_max of 0 means no upper bound, so k_min then stays as it
  // is.
  if (k_max > 0 && k_min > k_max) std::swap(k_min, k_max);

  // Adaptive settings: section, per-timeframe node, card overrides (copies; the configuration stays).
  const Json* adv = cfg_child_obj(cfg, "advanced_settings");
  const Json& sec = adv && cfg_child_obj(*adv, "adaptive_epsilon") ? (*adv)["adaptive_epsilon"] : empty_object();
  Json per_tf = Json::object();
  if (const Json* ov = cfg_child_obj(sec, "per_tf_overrides")) eps_merge_keys(per_tf, cfg_child_obj(*ov, tf));
  // Merged last, so a card's value beats the per-timeframe node, and both beat the section.
  eps_merge_keys(per_tf, &ae_card);
  bool ae_on = false;
  double k_atr = 0, min_pct = 0, max_pct = 0, slack = 1;
  {
    // A key present in per_tf hides the section's even when null, which gives the default. An
    // empty text counts as 0 in per_tf but as the default in the section.
    auto pick = [&](const char* k, double d) -> std::optional<double> {
      if (cfg_child(per_tf, k)) return eps_num_opt(per_tf, k, d);
      const Json* s = cfg_child(sec, k);
      if (!s || (s->is_string() && s->get_ref<const std::string&>().empty())) return d;
      return eps_num_opt(sec, k, d);
    };
    const Json* en = cfg_child(per_tf, "enabled") ? cfg_child(per_tf, "enabled") : cfg_child(sec, "enabled");
    ae_on = en && cfg_truthy(*en);
    auto ka = pick("k_atr", 0), mn = pick("min_pct", 0), mx = pick("max_pct", 0), sl = pick("runtime_slack_mult", 1);
    // One unreadable number turns the adaptive width off, and the slack then stays 1 even if its
    // own value could be read.
    if (!ka || !mn || !mx || !sl) {
      ae_on = false;
    } else {
      k_atr = *ka, min_pct = *mn, max_pct = *mx, slack = *sl;
    }
    if (!sl) slack = 1;
    if (max_pct > 0 && min_pct > max_pct) std::swap(min_pct, max_pct);
    if (!std::isfinite(slack) || slack < 1) slack = 1;
    // With the line before, 0.5 becomes 1 and 3 becomes 2. The slack widens the limit for each
    // width source, also with the adaptive width off.
    if (slack > 2) slack = 2;
  }
  // 0 switches the fallback multiplier off; a null or unreadable value ends there too.
  const double mult = fallback_mult.is_null() ? 0 : json_to_double(fallback_mult).value_or(0);

  st.base_pct = base_pct, st.abs_min_frac = abs_min_frac, st.tick = tick, st.tick_floor = tick_floor;
  st.k_min = k_min, st.k_max = k_max, st.nudge = nudge;
  st.ae_on = ae_on, st.k_atr = k_atr, st.min_pct = min_pct, st.max_pct = max_pct, st.slack = slack, st.mult = mult;
  return st;
}

}  // namespace

Json EpsilonDiagnostics::to_json() const {
  auto opt = [](const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"entry_tf", entry_tf},         {"side", side},
              {"close_price", close_price},   {"level_price", level_price},
              {"dist", dist},                 {"epsilon_val", epsilon_val},
              {"epsilon_limit", epsilon_limit}, {"effective_eps_pct", opt(effective_eps_pct)},
              {"effective_limit_pct", opt(effective_limit_pct)}, {"eps_src", eps_src},
              {"slack_mult", slack_mult},     {"base_eps_pct", base_eps_pct},
              {"eps_abs_min", eps_abs_min},   {"atr_val", opt(atr_val)},
              {"k_min", k_min},               {"k_max", k_max},
              {"tick_size", tick_size},       {"nudge_ticks", nudge_ticks},
              {"passed", passed}};
}

// Judges only the last row of `bar`. The width comes from the adaptive ATR fraction, else the
// fallback multiplier, else the base width, and the close passes when its distance from the level
// is within that width times the slack.
bool PivotBreakoutStrategy::_apply_adaptive_epsilon_filter(const FrameRows& bar, double level_price,
                                                           const std::string& side, const std::string& symbol,
                                                           const std::string& entry_tf, const Json& cfg_in) {
  const Json& cfg = cfg_in.is_object() && !cfg_in.empty() ? cfg_in : *config;

  // Settings: under a frozen configuration read once per symbol and timeframe.
  auto* frozen = static_cast<FrozenConfig*>(_frozen_config.get());
  // Holds the settings when no frozen scope applies, so that `st` refers to something that lives
  // until the end of the call. The scope's configuration is matched by address.
  std::optional<EpsSettings> own;
  const EpsSettings& st = frozen && frozen->cfg == &cfg
                              ? frozen->read<EpsSettings>({"epsilon", symbol, entry_tf},
                                                          [&] { return read_eps_settings(cfg, symbol, entry_tf); })
                              : own.emplace(read_eps_settings(cfg, symbol, entry_tf));
  if (st.card_error)
    QB_LOG_DEBUG(logger, "[EpsFilter] Ошибка применения optimal_params_map; использую базовые epsilon-настройки.");

  // Close and level.
  double close = frame::NaN;
  std::optional<double> atr;
  if (bar.frame && !bar.empty()) {
    const std::size_t last = bar.size() - 1;
    const auto& pos = st.slots.of(*bar.frame, [&](std::size_t i) {
      const std::string_view names[4] = {st.col_close, "close", st.col_atr, "atr"};
      return column_position(*bar.frame, names[i]);
    });
    auto c = bar.col_at(pos[0]);
    // The plain column stands in only when the suffixed one yields no data; a NaN in the suffixed
    // column is not replaced.
    if (c.empty()) c = bar.col_at(pos[1]);
    if (!c.empty()) close = c[last];
    auto a = bar.col_at(pos[2]);
    if (a.empty()) a = bar.col_at(pos[3]);
    // An ATR that is zero, negative or not finite is left unset, which leaves the base width
    // unclamped.
    if (!a.empty() && std::isfinite(a[last]) && a[last] > 0) atr = a[last];
  }
  const double level = level_price;
  // This exit comes before the diagnostics are stored, so the symbol keeps those of its previous
  // check.
  if (!std::isfinite(close) || !std::isfinite(level) || close <= 0) {
    QB_LOG_DEBUG(logger, "[{}] EpsFilter skip: bad close/level (close={}, level={})", symbol, close, level);
    return false;
  }

  // Base fraction and floors. epsilon_abs_min is a fraction of the level price (as the breakout
  // scan and the retest check read it); here it becomes the price distance |level| x value.
  const double base_pct = st.base_pct, abs_min_frac = st.abs_min_frac, tick = st.tick, tick_floor = st.tick_floor;
  const double k_min = st.k_min, k_max = st.k_max;
  const long long nudge = st.nudge;
  const double abs_min = std::max(0.0, abs_min_frac) * std::fabs(level);
  // The widest of three price distances: level 100 with base_pct 0.0005, abs_min_frac 0.0002 and a
  // tick floor of 0.01 gives max(0.05, 0.02, 0.01) = 0.05.
  const double base_eps = std::max({std::fabs(level) * std::max(0.0, base_pct), abs_min, tick_floor});
  const bool ae_on = st.ae_on;
  const double k_atr = st.k_atr, min_pct = st.min_pct, max_pct = st.max_pct, slack = st.slack, mult = st.mult;

  // Width.
  double eps = base_eps;
  std::string src = "base";
  if (atr && ae_on && k_atr > 0 && level > 0) {
    // The ATR as a fraction of the level: k_atr 0.5, ATR 2 and level 100 give 0.01; a max_pct of
    // 0.004 cuts that to 0.004, so the width is 0.4. The floors apply after the cap and can exceed
    // it.
    double frac = k_atr * *atr / level;
    if (max_pct > 0) frac = std::min(frac, max_pct);
    if (min_pct > 0) frac = std::max(frac, min_pct);
    eps = std::max({frac * std::fabs(level), abs_min, tick_floor});
    src = "atr(k=" + short_decimal(k_atr) + ")";
  } else if (atr && mult > 0 && level > 0) {
    // Here k_min and k_max bound the multiplier: mult 0.8 with k_max 0.5 and ATR 2 gives a width
    // of 1. base_pct plays no part.
    double k = mult;
    if (k_max > 0) k = std::min(k, k_max);
    if (k_min > 0) k = std::max(k, k_min);
    eps = std::max({k * *atr, abs_min, tick_floor});
    src = "atr_fallback(k=" + short_decimal(k) + ")";
  } else if (atr) {
    if (k_min > 0) eps = std::max(eps, k_min * *atr);
    // The upper bound comes last, with no floor after it: a base width of 0.05 with k_max 0.1 and
    // ATR 0.2 becomes 0.02.
    if (k_max > 0) eps = std::min(eps, k_max * *atr);
    if (k_min > 0 || k_max > 0) src = "base_clamped(k_min=" + short_decimal(k_min) + ",k_max=" + short_decimal(k_max) + ")";
  }

  // Decision; the distance is compared with a tolerance far below a tick (or relative 1e-12).
  const double dist = std::fabs(close - level);
  const double limit = eps * slack;
  // Absorbs rounding in the subtraction: 100.7 - 100 gives about 0.7000000000000028, which would
  // miss a limit of 0.7. With a tick of 0.1 the tolerance is 1e-7.
  const double tol = tick > 0 ? tick * 1e-6 : std::fabs(level) * 1e-12;
  const bool passed = dist <= limit + tol;

  EpsilonDiagnostics d;
  d.entry_tf = entry_tf, d.side = side, d.close_price = close, d.level_price = level, d.dist = dist;
  d.epsilon_val = eps, d.epsilon_limit = limit;
  // Both stay empty for a level of 0, which would divide by zero, and to_json writes them as null.
  if (level != 0) d.effective_eps_pct = eps / std::fabs(level), d.effective_limit_pct = limit / std::fabs(level);
  d.eps_src = src, d.slack_mult = slack, d.base_eps_pct = base_pct, d.eps_abs_min = abs_min_frac, d.atr_val = atr;
  d.k_min = k_min, d.k_max = k_max, d.tick_size = tick, d.nudge_ticks = nudge, d.passed = passed;
  // Stored for passes and rejections alike under the upper-cased symbol, replacing the symbol's
  // earlier entry.
  _last_epsilon_diag_by_symbol[text::to_upper(symbol)] = d;
  // Turns a price distance into a percent of the level for the log: at level 100 a width of 0.05
  // shows as 0.0500%.
  const double pl = level != 0 ? 100.0 / std::fabs(level) : 0.0;
  QB_LOG_DEBUG(logger,
               "[{}] EpsFilter {} | tf={} side={} close={:.6f} lvl={:.6f} dist={:.8f} eps={:.8f} (≈{:.4f}%) "
               "limit={:.8f} (≈{:.4f}%) slack={:.3f}x src={} | base_pct={:.6f} abs_min={:.8f} ATR={} k_min={} "
               "k_max={} tick={} nudge_ticks={}",
               symbol, passed ? "PASS" : "REJECT", entry_tf, side, close, level, dist, eps, eps * pl, limit, limit * pl,
               slack, src, base_pct, abs_min, atr ? fmt::format("{}", *atr) : std::string("n/a"), k_min, k_max, tick,
               nudge);
  return passed;
}

}  // namespace qb
