#pragma once
// Helpers shared by the sources of the pivot-breakout strategy.
#include "platform/base/cfg.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qb::pb_detail {

// Key of a timeframe in the ML threshold resolutions ("M5" -> "5m").
std::string threshold_tf_key(const std::string& tf);

// The state of an open FrozenConfigScope: the configuration it froze and what the check and its
// steps have read from it, by a key of their own.
struct FrozenConfig {
  uint64_t id = 0;  // unique per scope, from 1
  const Json* cfg = nullptr;
  std::map<std::string, std::shared_ptr<void>, std::less<>> reads;
  // The check's last symbol as given and upper-cased, its settings, and the settings whose branch
  // `_pb` holds (null: `_pb` was set otherwise).
  std::string check_symbol_in, check_symbol;
  const void* check_settings = nullptr;
  const void* pb_from = nullptr;
  std::string ml_meta_tf;  // the timeframe whose run threshold of the report meta was read
  bool ml_meta_read = false;
  // The last answer of the level cache's look-up for a symbol and level timeframe as given, with
  // the strategy's level-write count it was found at (the cache changes only by counted writes
  // while the scope lives, and its entries stay where they are between writes).
  struct LevelsInPlace {
    bool valid = false;
    uint64_t writes = 0;
    std::string symbol, tf;
    const void *support = nullptr, *resistance = nullptr;  // null: none usable
  } levels_in_place;

  // The read under the key made of `parts`, made by `make` on first use. The last read of each
  // type is remembered with its scope's id and key: reads are never removed while the scope lives.
  template <class T, class Make>
  T& read(std::initializer_list<std::string_view> parts, Make&& make) {
    thread_local struct {
      uint64_t id = 0;
      std::string key;
      T* value = nullptr;
    } last;
    // The last read's key is compared part by part: the key is made only for a look-up.
    auto is_last_key = [&] {
      std::string_view k = last.key;
      for (std::string_view p : parts) {
        if (k.size() <= p.size() || k.compare(0, p.size(), p) != 0 || k[p.size()] != '|') return false;
        k.remove_prefix(p.size() + 1);
      }
      return k.empty();
    };
    if (last.value && last.id == id && is_last_key()) return *last.value;
    thread_local std::string key;  // reused: no allocation per look-up
    key.clear();
    for (std::string_view p : parts) key.append(p).push_back('|');
    auto it = reads.find(std::string_view(key));
    if (it == reads.end()) it = reads.emplace(key, std::make_shared<T>(make())).first;
    last.id = id, last.key = key, last.value = static_cast<T*>(it->second.get());
    return *last.value;
  }
};

// The level finder's settings: `level_finding` of the branch that `active_tf` of
// strategies_config.pivot_breakout names, else (no such branch, or it has none) of pivot_breakout
// itself; null when neither is a mapping.
const Json* level_finding_node(const Json& cfg);

// Mapping under a timeframe key: as written, lower case, upper case.
inline const Json* tf_child_obj(const Json& node, const std::string& tf) {
  for (const std::string& k : {tf, text::to_lower(tf), text::to_upper(tf)})
    if (const Json* c = cfg_child_obj(node, k)) return c;
  return nullptr;
}

// A number: a number or a numeric text (decimal comma accepted); booleans are not numbers.
inline std::optional<double> number(const Json& v) {
  if (v.is_boolean()) return std::nullopt;
  return json_to_double(v);
}

inline std::optional<double> number_at(const Json& node, std::string_view key) {
  const Json* c = cfg_child(node, key);
  return c ? number(*c) : std::nullopt;
}

// A setting read as a number: the default when missing or null; a value that does not convert raises.
inline double num_setting(const Json& node, std::string_view key, double fallback) {
  const Json* c = cfg_child(node, key);
  if (!c || c->is_null()) return fallback;
  if (c->is_boolean()) return c->get<bool>() ? 1.0 : 0.0;
  auto v = json_to_double(*c);
  if (!v) throw std::invalid_argument("could not convert " + std::string(key) + " to float: " + c->dump());
  return *v;
}

// The same for a whole number (fractions truncated).
inline long long int_setting(const Json& node, std::string_view key, long long fallback) {
  const double v = num_setting(node, key, static_cast<double>(fallback));
  auto i = checked_int<long long>(v);
  if (!i) throw std::invalid_argument("invalid integer for " + std::string(key));
  return *i;
}

inline bool bool_setting(const Json& node, std::string_view key, bool fallback) {
  const Json* c = cfg_child(node, key);
  if (!c || c->is_null()) return fallback;
  return cfg_truthy(*c);
}

inline bool finite(double v) { return std::isfinite(v); }

// Member of a mapping by key, exact first, else compared in lower case.
inline const Json* child_ci(const Json& node, std::string_view key) {
  if (!node.is_object()) return nullptr;
  if (auto it = node.find(key); it != node.end()) return &*it;
  const std::string lk = text::to_lower(std::string(key));
  for (auto it = node.begin(); it != node.end(); ++it)
    if (text::to_lower(it.key()) == lk) return &*it;
  return nullptr;
}

// The signal branch of strategies_config.pivot_breakout as configured (no cards): the node named
// like the timeframe, else the one named by active_tf, else the node itself when it holds an
// entry_logic mapping; empty otherwise.
inline const Json& signal_branch(const Json& cfg, const std::string& tf) {
  const Json* sc = cfg_child_obj(cfg, "strategies_config");
  const Json* pb = sc ? cfg_child_obj(*sc, "pivot_breakout") : nullptr;
  if (!pb) return empty_object();
  if (const Json* n = child_ci(*pb, tf); n && n->is_object()) return *n;
  if (const Json* a = cfg_child(*pb, "active_tf"); a && a->is_string())
    if (const Json* n = child_ci(*pb, a->get_ref<const std::string&>()); n && n->is_object()) return *n;
  if (cfg_child_obj(*pb, "entry_logic")) return *pb;
  return empty_object();
}

// Tick size of a symbol from symbol_info (tickSize, else tick_size, else, with price_filter, the
// PRICE_FILTER entry of its filters); 0 when missing or not finite.
inline double symbol_tick_size(const Json& cfg, const std::string& symbol, bool price_filter) {
  const Json* si = cfg_child_obj(cfg, "symbol_info");
  const Json* s = si ? cfg_child_obj(*si, symbol) : nullptr;
  if (!s) return 0;
  auto read = [](const Json& n) -> double {
    for (const char* k : {"tickSize", "tick_size"})
      if (auto v = number_at(n, k); v && std::isfinite(*v) && *v > 0) return *v;
    return 0;
  };
  if (double t = read(*s); t > 0) return t;
  if (!price_filter) return 0;
  const Json* f = cfg_child(*s, "filters");
  if (!f) return 0;
  if (f->is_object()) {
    if (const Json* pf = cfg_child_obj(*f, "PRICE_FILTER")) return read(*pf);
  } else if (f->is_array()) {
    for (const Json& e : *f)
      if (const Json* ft = cfg_child(e, "filterType"); ft && ft->is_string() && *ft == "PRICE_FILTER") return read(e);
  }
  return 0;
}

// Decimal places of a tick size's shortest text (0.0010 gives 3, 0.5 gives 1).
inline int tick_decimals(double tick) {
  std::string t = fmt::format("{}", tick);
  if (t.find('e') != std::string::npos) t = fmt::format("{:.12f}", tick);
  const auto dot = t.find('.');
  if (dot == std::string::npos) return 0;
  std::size_t end = t.size();
  while (end > dot + 1 && t[end - 1] == '0') --end;
  return static_cast<int>(end - dot - 1);
}

// The price on the nearest multiple of the tick, halves away from zero, cleaned to the tick's
// decimals; unchanged without a tick. Scaled-integer arithmetic on doubles: a price within
// 1e-9 tick of a half counts as the half.
// `scale` is 10 to the tick's decimals (tick_scale), for callers that snap many prices to one tick.
inline double snap_to_tick(double price, double tick, double scale) {
  if (!(tick > 0) || !std::isfinite(price)) return price;
  const double q = std::fabs(price) / tick;
  const double n = std::floor(q + 0.5 + 1e-9);
  const double v = std::round(n * tick * scale) / scale;
  return price < 0 ? -v : v;
}
inline double tick_scale(double tick) { return tick > 0 ? std::pow(10.0, tick_decimals(tick)) : 1.0; }
inline double snap_to_tick(double price, double tick) {
  if (!(tick > 0) || !std::isfinite(price)) return price;
  return snap_to_tick(price, tick, tick_scale(tick));
}

// A number as the shortest text that reads back the same, whole numbers with ".0".
inline std::string short_decimal(double v) {
  std::string t = fmt::format("{}", v);
  if (t.find_first_of(".eni") == std::string::npos) t += ".0";
  return t;
}

// A fraction as a percent with 4 decimals: 0.001 gives "0.1000%".
inline std::string pct4(double frac) { return fmt::format("{:.4f}%", frac * 100.0); }

// Texts as a list literal: ['5m', '15m'].
inline std::string py_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + text::py_repr(v[i]);
  return out + "]";
}

}  // namespace qb::pb_detail

#include "signals/pivot_breakout_strategy.hpp"

namespace qb::pb_detail {

// One row per bucket of width w over the rows (the bucket's last row, under the bucket start),
// with the ATR computed on those rows; only the last max_bars buckets when max_bars > 0. The view
// needs its high, low and close columns.
std::optional<TfColumns> collapse_tf_columns(const FrameRows& rows, const TfColumns& v, int64_t w, std::size_t max_bars);

// Positions of N columns in `slots`, each under its suffixed name, else its plain one (-1: neither).
template <std::size_t N>
const std::array<std::ptrdiff_t, N>& suffixed_else_plain(ColumnSlots<N>& slots, const frame::Frame& f,
                                                         const std::array<const std::string*, N>& suffixed,
                                                         const std::array<const char*, N>& plain) {
  return slots.of(f, [&](std::size_t i) {
    const std::ptrdiff_t p = column_position(f, *suffixed[i]);
    return p >= 0 ? p : column_position(f, plain[i]);
  });
}

}  // namespace qb::pb_detail
