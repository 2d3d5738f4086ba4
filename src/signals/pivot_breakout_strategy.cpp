// The strategy object: construction with preset selection, shared state, column suffixes, the
// stop-distance cap and the skip-reason counters.
#include "signals/pivot_breakout_strategy.hpp"

#include "config/config.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "signals/pivot_breakout_detail.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <cctype>

namespace qb {

using namespace pb_detail;

// ---- row ranges ----

FrameRows::FrameRows(const frame::Frame& f, std::size_t b, std::size_t e) : frame(&f) {
  end = std::min(e, f.size());
  begin = std::min(b, end);
}

namespace {

// A frame's column by name. Positions of the columns last found are kept per frame and name; a
// position is taken only when the frame still holds that name there (names are unique in a frame).
const frame::Column* frame_rows_column(const frame::Frame& f, std::string_view name) {
  struct Slot {
    const frame::Frame* frame = nullptr;
    std::size_t pos = 0;
  };
  thread_local std::array<Slot, 256> slots;
  // A cheap mix of the name's length and edge characters: the slot is checked by name anyway.
  uint64_t h = name.size();
  if (!name.empty())
    h = h * 1315423911u + static_cast<unsigned char>(name.front()) * 31u + static_cast<unsigned char>(name.back()) * 131u +
        static_cast<unsigned char>(name[name.size() / 2]) * 7u + (name.size() > 1 ? static_cast<unsigned char>(name[name.size() - 2]) : 0u);
  h ^= reinterpret_cast<std::uintptr_t>(&f) >> 4;
  // Two slots per name (two parts of the mixed hash): names whose first slots collide do not
  // push each other out on every look-up.
  const uint64_t m = h * 0x9E3779B97F4A7C15ull;
  Slot& a = slots[m >> 56];
  Slot& b = slots[(m >> 48) & 0xff];
  const auto& names = f.columns();
  if (a.frame == &f && a.pos < names.size() && names[a.pos] == name) return &f.at(a.pos);
  if (b.frame == &f && b.pos < names.size() && names[b.pos] == name) return &f.at(b.pos);
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) {
      // The first slot unless another name of this frame holds it.
      (a.frame == &f && a.pos < names.size() ? b : a) = Slot{&f, i};
      return &f.at(i);
    }
  return nullptr;
}

}  // namespace

std::span<const double> FrameRows::col(std::string_view name) const {
  if (!frame) return {};
  const frame::Column* c = frame_rows_column(*frame, name);
  if (!c) return {};
  return std::span<const double>(c->data() + begin, end - begin);
}

bool FrameRows::has(std::string_view name) const { return frame && frame_rows_column(*frame, name); }

std::ptrdiff_t column_position(const frame::Frame& f, std::string_view name) {
  const auto& names = f.columns();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

FrameRows FrameRows::tail(std::size_t n) const {
  FrameRows r = *this;
  if (n < size()) r.begin = end - n;
  return r;
}

FrameRows FrameRows::sub(std::size_t b, std::size_t e) const {
  FrameRows r = *this;
  r.end = begin + std::min(e, size());
  r.begin = begin + std::min(b, r.end - begin);
  return r;
}

// ---- suffixes and durations ----

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool unit_letter(char c) { return c == 's' || c == 'm' || c == 'h' || c == 'd'; }

std::string strip_zeros(std::string_view digits) {
  std::size_t i = 0;
  while (i + 1 < digits.size() && digits[i] == '0') ++i;
  return std::string(digits.substr(i));
}

std::string trim_inner(std::string_view s) { return text::trim(s); }

// (letter, digits) of "5m", "m5", "5 m", "m 5"; nullopt otherwise.
std::optional<std::pair<char, std::string>> split_tf(std::string_view t) {
  if (t.size() < 2) return std::nullopt;
  if (unit_letter(t.front())) {
    std::string rest = trim_inner(t.substr(1));
    if (all_digits(rest)) return std::make_pair(t.front(), rest);
  }
  if (unit_letter(t.back())) {
    std::string rest = trim_inner(t.substr(0, t.size() - 1));
    if (all_digits(rest)) return std::make_pair(t.back(), rest);
  }
  return std::nullopt;
}

}  // namespace

std::string _get_tf_suffix(std::string_view tf_str) {
  const std::string t = text::to_lower(text::trim(tf_str));
  if (t.empty()) return "m1";
  if (t.size() >= 2 && unit_letter(t[0]) && all_digits(std::string_view(t).substr(1))) return t;
  if (auto p = split_tf(t)) return std::string(1, p->first) + strip_zeros(p->second);
  if (all_digits(t)) return "m" + strip_zeros(t);
  return "m1";
}

std::string _get_tf_suffix(const Json& tf_str) {
  if (!tf_str.is_string()) return "m1";
  return _get_tf_suffix(std::string_view(tf_str.get_ref<const std::string&>()));
}

int64_t _tf_to_duration_ms(std::string_view tf) {
  const std::string t = text::to_lower(text::trim(tf));
  char unit = 0;
  std::string digits;
  if (auto p = split_tf(t)) {
    unit = p->first;
    digits = p->second;
  } else if (t.size() == 1 && unit_letter(t[0])) {
    unit = t[0];
    digits = "1";
  }
  if (!unit || digits.size() > 9) return frame::MINUTE_MS;
  const int64_t n = std::stoll(digits);
  if (n <= 0) return frame::MINUTE_MS;
  switch (unit) {
    case 's': return n * frame::SECOND_MS;
    case 'm': return n * frame::MINUTE_MS;
    case 'h': return n * frame::HOUR_MS;
    default: return n * frame::DAY_MS;
  }
}

std::optional<std::pair<std::string, double>> _pick_signal_sl_distance_cap(std::optional<double> entry_price,
                                                                           std::optional<double> atr_val,
                                                                           double max_dist_pct, double max_atr_mult) {
  std::vector<std::pair<std::string, double>> cands;
  const double entry = entry_price.value_or(0.0);
  if (std::fabs(entry) > 0 && max_dist_pct > 0) cands.emplace_back("pct", std::fabs(entry) * max_dist_pct);
  if (atr_val && *atr_val > 0 && max_atr_mult > 0) cands.emplace_back("atr", *atr_val * max_atr_mult);
  std::optional<std::pair<std::string, double>> best;
  for (auto& c : cands) {
    if (!(c.second > 0) || !std::isfinite(c.second)) continue;
    if (!best || c.second < best->second) best = c;
  }
  return best;
}

// ---- base ----

Json BaseStrategy::base_get_param(const std::vector<std::string>& keys, const Json& fallback) const {
  const Json* node = config;
  for (const std::string& k : keys) {
    if (!node || !node->is_object()) return fallback;
    auto it = node->find(k);
    if (it == node->end() || it->is_null()) return fallback;
    node = &*it;
  }
  return node ? *node : fallback;
}

// ---- construction ----

namespace {

std::optional<std::string> text_at(const Json& node, std::string_view dotted) {
  const Json* v = cfg_find(node, dotted);
  if (!v || !v->is_string()) return std::nullopt;
  std::string s = text::trim(v->get_ref<const std::string&>());
  if (s.empty()) return std::nullopt;
  return s;
}

std::string py_list_of_keys(const Json& node) {
  std::vector<std::string> keys;
  if (node.is_object())
    for (auto it = node.begin(); it != node.end(); ++it) keys.push_back(text::py_repr(it.key()));
  return fmt::format("[{}]", fmt::join(keys, ", "));
}

}  // namespace

PivotBreakoutStrategy::PivotBreakoutStrategy(Json& config, MLManager* ml_manager, bool training_mode,
                                             std::shared_ptr<spdlog::logger> logger_adapter,
                                             PositionTracker* position_tracker, Clock* clk)
    : BaseStrategy(&config),
      logger(logger_adapter ? std::move(logger_adapter) : get_logger("strategies.pivot_breakout")),
      ml_manager(ml_manager),
      position_tracker(position_tracker),
      training_mode(training_mode),
      clock(clk ? clk : &system_clock()) {
  try {
    Json& root = *this->config;
    if (!root.is_object()) throw std::runtime_error("configuration is not a mapping");
    Json& sc = root["strategies_config"];
    if (sc.is_null()) sc = Json::object();
    if (!sc.is_object()) throw std::runtime_error("strategies_config is not a mapping");
    Json& pb = sc["pivot_breakout"];
    if (pb.is_null()) pb = Json::object();
    if (!pb.is_object()) throw std::runtime_error("pivot_breakout is not a mapping");

    std::string tf = text_at(pb, "entry_logic.timeframe").value_or(text_at(pb, "active_tf").value_or("5m"));
    Json preset;
    const bool nested = pb.contains("1m") || pb.contains("3m") || pb.contains("5m") || pb.contains("15m");
    if (nested) {
      const Json* node = cfg_child(pb, tf);
      if (!node || !node->is_object() || node->empty())
        throw std::runtime_error(fmt::format("[pivot_breakout] Не найден пресет для TF='{}'", tf));
      preset = *node;
    } else {
      preset = pb;
    }
    _pb = preset;
    QB_LOG_DEBUG(logger, "[PB_INIT] runtime battle_node keys: {}", py_list_of_keys(_pb));

    entry_tf = text_at(_pb, "entry_logic.timeframe").value_or(tf);
    level_tf = text_at(_pb, "level_finding.timeframe").value_or(entry_tf);
    active_tf = entry_tf;

    _inject_ml_runtime_threshold_from_meta(entry_tf);
    // The derived switches stay with the strategy: CONFIG keeps what the user set.
    filters_enabled_runtime = _compose_effective_filters_for_runtime();

    const Json* fl = cfg_child(_pb, "filters_logging");
    if (fl && !fl->is_null() && !fl->is_object()) {
      QB_LOG_DEBUG(logger, "[INIT] Не удалось прочитать секцию filters_logging, используются значения по умолчанию");
    } else if (fl) {
      _filters_logging_enabled = bool_setting(*fl, "enabled", true);
      std::string mode = "all";
      if (const Json* m = cfg_child(*fl, "mode"); m && m->is_string()) mode = text::to_lower(text::trim(m->get<std::string>()));
      if (mode != "all" && mode != "passed_only" && mode != "failed_only") mode = "all";
      _filters_logging_mode = mode;
      _filters_logging_dedupe = bool_setting(*fl, "dedupe_per_signal", true);
    }
    QB_LOG_INFO(logger, "[FILTERS_LOGGING] enabled={} | mode={} | dedupe_per_signal={}",
                text::py_bool(_filters_logging_enabled), _filters_logging_mode, text::py_bool(_filters_logging_dedupe));

    std::string thr = "N/A";
    if (const Json* t = cfg_find(_pb, "signal_filters.ml_gate.threshold"))
      if (auto v = number(*t); v && std::isfinite(*v)) thr = text::fmt_fixed(*v, 2);
    std::vector<std::string> on;
    for (auto it = filters_enabled_runtime.begin(); it != filters_enabled_runtime.end(); ++it)
      if (cfg_truthy(*it)) on.push_back(it.key());
    QB_LOG_INFO(logger, "[CONSISTENCY] entry_tf={} | level_tf={} | ml_thr={} | filters_on=[{}]", entry_tf, level_tf, thr,
                fmt::join(on, ", "));
  } catch (const std::exception& e) {
    QB_LOG_DEBUG(logger, "[INIT] Нормализация конфигурации не удалась\n{}", e.what());
  }
}

PivotBreakoutStrategy::~PivotBreakoutStrategy() = default;

const Json& PivotBreakoutStrategy::process_cfg() const { return process_config ? *process_config : CONFIG(); }

double PivotBreakoutStrategy::now_seconds() const { return clock->now_seconds(); }
double PivotBreakoutStrategy::stamp_seconds() const { return clock->stamp_seconds(); }

// ---- skip reasons ----

const std::string PivotBreakoutStrategy::kSkipLevelDebug = "debug";

void PivotBreakoutStrategy::_log_skip_throttled(const std::string& symbol, const std::string& reason,
                                                double period_sec, const Json* details, const std::string& level) {
  try {
    const double now = stamp_seconds();
    double** log_time = nullptr;  // the key's entry of skip_log_times_, kept by its slot
    if (training_mode) {
      ++_training_skip_reasons[reason];
    } else {
      // The key's counts through its slot: a hit costs two text compares instead of four map
      // look-ups. A slot read under other epochs of the maps takes its pointers again.
      auto& recent = skip_slots_.recent;
      const uint64_t epochs[3] = {_runtime_skip_reasons.epoch(), _runtime_skip_symbols.epoch(),
                                  _runtime_skip_symbol_reasons.epoch()};
      std::size_t i = 0;
      while (i < recent.size() && !(recent[i].reason == reason && recent[i].symbol == symbol)) ++i;
      constexpr std::size_t kSlots = 8;
      if (i == recent.size()) {
        if (recent.size() < kSlots) recent.emplace_back();
        else i = kSlots - 1;
        SkipSlot& s = recent[i];
        s.symbol = symbol, s.reason = reason, s.log_time = nullptr;
        std::fill(std::begin(s.epochs), std::end(s.epochs), UINT64_MAX);  // no pointers yet
      }
      if (i > 0) std::rotate(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(i),
                             recent.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      SkipSlot& slot = recent.front();
      if (!std::equal(std::begin(epochs), std::end(epochs), std::begin(slot.epochs))) {
        slot.by_reason = &_runtime_skip_reasons.slot(reason);
        slot.by_symbol = &_runtime_skip_symbols.slot(symbol);
        slot.by_symbol_reason = &_runtime_skip_symbol_reasons.slot(symbol)[reason];
        std::copy(std::begin(epochs), std::end(epochs), std::begin(slot.epochs));
      }
      ++_runtime_skip_total;
      ++*slot.by_reason;
      ++*slot.by_symbol;
      ++*slot.by_symbol_reason;
      _runtime_last_skip_ts = now;
      _runtime_last_skip_symbol = symbol;
      _runtime_last_skip_reason = reason;
      log_time = &slot.log_time;
    }
    double* last = log_time ? *log_time : nullptr;
    if (!last) {
      thread_local std::pair<std::string, std::string> key;  // reused: no allocation per look-up
      key.first.assign(symbol), key.second.assign(reason);
      auto it = skip_log_times_.find(key);
      const bool seen = it != skip_log_times_.end();
      if (!seen) it = skip_log_times_.emplace(key, now).first;
      last = &it->second;
      if (log_time) *log_time = last;
      if (seen) {
        if (now - *last < period_sec) return;
        *last = now;
      }
    } else {
      if (now - *last < period_sec) return;
      *last = now;
    }
    std::string line = fmt::format("[SIG_SKIP] {}: {}", symbol, reason);
    if (details && !details->is_null()) line += " | " + details->dump();
    const auto lvl = training_mode ? spdlog::level::debug : spdlog::level::from_str(text::to_lower(level));
    QB_LOG(logger, lvl == spdlog::level::off ? spdlog::level::debug : lvl, "{}", line);
  } catch (...) {
  }
}

}  // namespace qb
