// The symbol-card map and the evaluation cache of the optimiser, with the cache keys.
#include "backtest/optimizer/optimizer_cache.hpp"

#include "backtest/optimizer/optimizer_values.hpp"

#include "ai/ai_service_client.hpp"
#include "backtest/bt_config_detail.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/files.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "runtime/runtime_paths.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

namespace qb::optimizer {

namespace fs = std::filesystem;

namespace {

// Scores backtest metrics, derives the cache key of a trial, and reads and writes two JSON files,
// one with the symbol cards and one with evaluated trials. A context hash covers the configuration
// a trial depends on; the trial's key then joins that hash with symbol, timeframe, days and
// parameters. Results go into the cache through _build_cache_entry and come back through
// _eval_result_from_cache, while _build_saved_entry turns the best one into a card. The loaders
// report an unreadable file as broken, and the caller hands that flag to the matching save, which
// moves the old file aside before writing.
std::shared_ptr<spdlog::logger> cache_log() { return get_logger("optimizer"); }

// ---- the compact JSON of the stable hash ----

// Next code point of UTF-8 text; an invalid byte comes back as itself (0x80..0xFF).
uint32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  // Reads without a bounds check, so call it only after cont(k) has confirmed that the byte exists
  // and is a continuation byte.
  auto byte = [&](std::size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms, so they are refused here. Example:
  // C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if ((b0 & 0xE0) == 0xC0 && b0 >= 0xC2 && cont(1)) {
    const uint32_t cp = ((b0 & 0x1Fu) << 6) | byte(1);
    i += 2;
    return cp;
  }
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    const uint32_t cp = ((b0 & 0x0Fu) << 12) | (byte(1) << 6) | byte(2);
    // An overlong form such as E0 80 AF decodes to 0x2F, fails this test and drops to the end,
    // where only its first byte is consumed.
    if (cp >= 0x800) {
      i += 3;
      return cp;
    }
  }
  if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    const uint32_t cp = ((b0 & 0x07u) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      i += 4;
      return cp;
    }
  }
  // The index moves on even for a bad byte; the loop in write_ascii_string has no step of its own
  // and would otherwise never end.
  ++i;
  return b0;
}

void append_u_escape(std::string& out, uint32_t unit) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(unit));
  out += buf;
}

// Writes a quoted JSON string in pure ASCII, so the hashed text does not depend on how other
// characters are encoded. Each continue in the switch goes to the next character of the loop; only
// characters without a short escape reach the code below it.
void write_ascii_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const uint32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp <= 0x7E) {
      out.push_back(static_cast<char>(cp));
    } else if (cp > 0xFFFF) {
      // Code points above 0xFFFF need a surrogate pair. Example: U+1F600 gives v = 0xF600, whose
      // upper bits 0x3D make d83d and whose lower ten bits 0x200 make de00.
      const uint32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
  }
  out.push_back('"');
}

// Rounds to ten decimals before printing, so arithmetic noise does not change a cache key: 0.1 +
// 0.2 and 0.3 give the same text. NaN and the infinities are written as fixed words before the
// rounding is reached.
void write_hash_real(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "Infinity" : "-Infinity";
    return;
  }
  out += text::py_float(text::round_half_even(v, 10));
}

void write_hash_json(std::string& out, const Json& v) {
  static constexpr bt_detail::SortedJsonStyle kStyle{&write_hash_real, &write_ascii_string};
  bt_detail::write_sorted_json(out, v, kStyle);
}

// Treats an explicit null like an absent key, so callers fall back to their defaults in both
// cases. The pointer refers into node and is valid only while node lives unchanged.
const Json* member(const Json& node, std::string_view key) {
  const Json* v = cfg_child(node, key);
  return v && !v->is_null() ? v : nullptr;
}

fs::path against_app_dir(const std::string& p) {
  fs::path path(p);
  return path.is_absolute() ? path : get_app_dir() / path;
}

// A value that is absent, null or only whitespace yields the default, so a blank path in the
// settings cannot replace the default file name.
std::string text_setting(const Json& settings, std::string_view key, std::string_view dflt) {
  const Json* v = member(settings, key);
  if (!v) return std::string(dflt);
  std::string s = text::trim(json_scalar_text(*v));
  return s.empty() ? std::string(dflt) : s;
}

// A missing file is a normal first start and leaves broken unset. A file that exists but cannot be
// read, does not parse or holds something other than an object sets broken, and data is then left
// at its initial value. The warning text must have one placeholder for the path.
LoadedFile load_json_object(const fs::path& path, const char* warning) {
  LoadedFile out;
  std::error_code ec;
  if (!fs::exists(path, ec)) return out;
  auto body = read_file(path);
  std::string why;
  std::optional<Json> parsed;
  if (body) parsed = try_parse_json(*body, &why);
  if (!parsed || !parsed->is_object()) {
    QB_LOG_WARNING(cache_log(), fmt::runtime(warning), path.string());
    if (!why.empty()) QB_LOG_DEBUG(cache_log(), "[OPTIMIZER] {}: {}", path.string(), why);
    out.broken = true;
    return out;
  }
  out.data = std::move(*parsed);
  return out;
}

void write_json_file(const fs::path& path, const Json& doc, bool broken_at_load,
                     std::chrono::system_clock::time_point now) {
  // The old file must be moved away before the write, which would otherwise replace its content.
  // If keep_broken_file throws, nothing is written and the unreadable file stays where it is.
  if (broken_at_load) {
    if (auto kept = keep_broken_file(path, now))
      QB_LOG_WARNING(cache_log(), "[OPTIMIZER] unreadable {} kept as {}", path.string(), kept->string());
  }
  atomic_write_file(path, doc.dump(2));
}

}  // namespace

// ---- metrics and score ----

Json Metrics::to_json() const {
  return Json{{"pnl", pnl}, {"profit_factor", profit_factor}, {"winrate", winrate},
              {"max_drawdown_pct", max_drawdown_pct}, {"trades", trades}};
}

// Accepts several spellings per metric; the first one present and not null wins. If that value
// does not convert, the result is 0 and later spellings are not tried. Only pnl may be negative;
// the other metrics are floored at 0.
Metrics _extract_metrics(const Json& m) {
  auto first = [&](std::initializer_list<const char*> keys) -> const Json* {
    if (!m.is_object()) return nullptr;
    for (const char* k : keys)
      if (const Json* v = member(m, k)) return v;
    return nullptr;
  };
  auto real = [&](std::initializer_list<const char*> keys) {
    const Json* v = first(keys);
    return v ? as_real(*v).value_or(0.0) : 0.0;
  };
  Metrics out;
  out.pnl = real({"pnl", "net_pnl", "total_pnl", "total_pnl_usd"});
  out.profit_factor = std::max(0.0, real({"profit_factor", "pf"}));
  out.winrate = std::max(0.0, real({"winrate", "win_rate", "win_rate_pct"}));
  out.max_drawdown_pct = std::max(0.0, real({"max_drawdown_pct", "drawdown_pct", "max_dd_pct"}));
  const Json* t = first({"total_trades", "trades", "num_trades"});
  out.trades = std::max(0LL, t ? as_whole(*t).value_or(0) : 0);
  return out;
}

// An empty or unknown metric name selects the blended formula at the end; the named metrics are
// returned unweighted.
double _compute_score(const Metrics& m, std::string_view metric_name) {
  std::string name = text::to_lower(text::trim(metric_name));
  if (name.empty()) name = "robust_score";
  if (name == "pf" || name == "profit_factor") return m.profit_factor;
  if (name == "pnl" || name == "profit" || name == "net_pnl") return m.pnl;
  if (name == "winrate" || name == "win_rate") return m.winrate;
  if (name == "count" || name == "trades") return static_cast<double>(m.trades);
  const double trades = static_cast<double>(m.trades);
  const double raw = m.pnl * 1.0 + std::max(m.profit_factor - 1.0, 0.0) * 20.0 + m.winrate * 0.3 -
                     m.max_drawdown_pct * 0.8 + trades * 0.2;
  // Fewer than eight trades scale the score down in proportion. Example: pnl 50, profit factor
  // 1.5, winrate 60, drawdown 10 and 4 trades give 50 + 10 + 18 - 8 + 0.8 = 70.8, halved to 35.4.
  // Zero trades give 0.
  return raw * std::min(1.0, trades / 8.0);
}

Json EvalResult::to_json() const {
  return Json{{"symbol", symbol},     {"entry_tf", entry_tf},         {"lookback_days", lookback_days},
              {"score", score},       {"params", params},             {"metrics", metrics.to_json()},
              {"run_id", run_id},     {"duration_sec", duration_sec}, {"from_cache", from_cache}};
}

// Normal form for timeframe lookups and comparisons: " 15M " becomes "15m", and blank text becomes
// "5m".
std::string tf_key(std::string_view tf) {
  std::string k = text::to_lower(text::trim(tf));
  return k.empty() ? "5m" : k;
}

std::string iso_utc_micro(std::chrono::system_clock::time_point t) { return ai_service_detail::iso_utc(t); }

// ---- hashing ----

std::string _stable_hash_text(const Json& payload) {
  std::string out;
  out.reserve(256);
  write_hash_json(out, payload);
  return out;
}

// Stored cache keys are digests of the text from _stable_hash_text, so a change to its number,
// string or key formatting makes entries already on disk unreachable.
std::string _stable_hash(const Json& payload) { return bt_detail::digest_hex(_stable_hash_text(payload), bt_detail::Digest::sha1); }

// Prefers the non-empty object stored under the timeframe, such as "15m", inside the strategy
// node. Without one the whole strategy node is returned, including any nodes it holds for other
// timeframes.
Json _base_strategy_node(const Json& config, std::string_view tf) {
  const Json* root = cfg_find(config, "strategies_config.pivot_breakout");
  if (!root || !root->is_object()) return Json::object();
  if (const Json* node = cfg_child_obj(*root, tf_key(tf)); node && !node->empty()) return *node;
  return *root;
}

Json _base_ml_part(const Json& config, std::string_view tf) {
  const Json* ml = cfg_child_obj(config, "ml_params");
  const Json* tf_node = ml ? cfg_find(*ml, "feature_sets.pivot_breakout." + tf_key(tf)) : nullptr;
  // The timeframe's own feature set goes before the general ml_params. A value found there that
  // fails to convert gives the built-in default below, not the general value.
  auto pick = [&](const char* key) -> const Json* {
    if (tf_node && tf_node->is_object())
      if (const Json* v = member(*tf_node, key)) return v;
    return ml ? member(*ml, key) : nullptr;
  };
  long long weeks = 24;
  if (const Json* v = pick("training_data_weeks")) weeks = as_whole(*v).value_or(24);
  double threshold = 0.65;
  if (const Json* v = pick("prediction_threshold")) threshold = as_real(*v).value_or(0.65);
  bool filter = true;
  if (const Json* v = cfg_find(config, "filters_enabled.ml_signal_filter"); v && !v->is_null())
    filter = json_to_bool(*v).value_or(true);
  return Json{{"training_weeks", std::max(1LL, weeks)},
              {"threshold", std::clamp(threshold, 0.35, 0.95)},
              {"enable_ml_filter", filter}};
}

// Limits the requested weeks by the cap, with both floored at 1. With no setting, a request of 24
// becomes 12 on "1m" and 16 on other timeframes; a configured cap of 0 counts as 1.
long long _effective_training_weeks(std::string_view tf, const Json& settings, const Json& requested_weeks) {
  const long long requested = std::max(1LL, as_whole(requested_weeks).value_or(24));
  const long long dflt_cap = tf_key(tf) == "1m" ? 12 : 16;
  long long cap = dflt_cap;
  if (const Json* v = member(settings, "max_training_weeks")) cap = as_whole(*v).value_or(dflt_cap);
  return std::min(requested, std::max(1LL, cap));
}

// Collects the inputs shared by the trials of one search, apart from symbol and trial parameters.
// Editing the strategy node, the ML base or the filters changes the hash, so results cached under
// the former configuration are no longer found.
std::string _build_eval_context_hash(std::string_view tf, const Json& days, const Json& settings, std::string_view mode,
                                     const Json& config) {
  const std::string key = tf_key(tf);
  long long cap = 12;
  if (const Json* v = member(settings, "max_training_weeks")) cap = as_whole(*v).value_or(12);
  const Json* filters = cfg_child(config, "filters_enabled");
  Json payload = Json::object();
  payload["entry_tf"] = key;
  payload["lookback_days"] = std::max(1LL, as_whole(days).value_or(30));
  payload["optimizer_mode"] = std::string(mode);
  payload["strategy"] = _base_strategy_node(config, key);
  payload["ml_base"] = _base_ml_part(config, key);
  payload["filters_enabled"] = filters ? *filters : Json::object();
  payload["optimizer_training_cap"] = std::max(1LL, cap);
  return _stable_hash(payload);
}

// The symbol is trimmed and upper-cased, but the timeframe goes in as passed, so a lookup must
// spell it as the store did. Days below 1 count as 1, and a value that is not a number counts as
// 30.
std::string _build_eval_cache_key(std::string_view symbol, std::string_view tf, const Json& days, const Json& params,
                                  std::string_view context_hash) {
  Json payload = Json::object();
  payload["symbol"] = text::to_upper(text::trim(symbol));
  payload["entry_tf"] = std::string(tf);
  payload["lookback_days"] = std::max(1LL, as_whole(days).value_or(30));
  payload["context_hash"] = std::string(context_hash);
  payload["params"] = params;
  return _stable_hash(payload);
}

// ---- files ----

fs::path optimal_map_path(const Json& settings) {
  return against_app_dir(text_setting(settings, "map_path", "optimal_params.json"));
}

// An explicit cache_path wins; otherwise the cache sits in out_dir under a fixed file name.
fs::path eval_cache_path(const Json& settings) {
  const std::string explicit_path = text_setting(settings, "cache_path", "");
  if (!explicit_path.empty()) return against_app_dir(explicit_path);
  return against_app_dir(text_setting(settings, "out_dir", "optimizer_results")) / "eval_cache.json";
}

// Renames the file next to itself with a UTC time stamp and returns the new path, or nothing if
// there is no file. A failed rename throws, which stops write_json_file before it overwrites the
// content.
std::optional<fs::path> keep_broken_file(const fs::path& path, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  const std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
  fs::path target = path;
  target += std::string(".broken-") + stamp;
  // The stamp has a resolution of one second, so a second broken file within that second gets the
  // suffix _1, the next _2, until a free name is found.
  for (int n = 1; fs::exists(target, ec); ++n) {
    target = path;
    target += std::string(".broken-") + stamp + "_" + std::to_string(n);
  }
  fs::rename(path, target, ec);
  if (ec) throw std::runtime_error("cannot keep the unreadable file " + path.string() + ": " + ec.message());
  return target;
}

LoadedFile _load_optimal_map(const Json& settings) {
  return load_json_object(optimal_map_path(settings), "[OPTIMIZER] broken optimal map at {}; starting fresh");
}

fs::path _save_optimal_map(const Json& settings, const Json& cards, bool broken_at_load,
                           std::chrono::system_clock::time_point now) {
  const fs::path path = optimal_map_path(settings);
  write_json_file(path, cards, broken_at_load, now);
  return path;
}

LoadedFile _load_eval_cache(const Json& settings) {
  LoadedFile f = load_json_object(eval_cache_path(settings), "[OPTIMIZER] broken eval cache at {}; starting fresh");
  if (f.broken) return f;
  // Unwraps the form written by _save_eval_cache. A document without an items object is taken as
  // the entry map itself.
  if (const Json* items = cfg_child_obj(f.data, "items")) {
    // items points into f.data, so the entries are copied out before the assignment replaces the
    // tree that holds them.
    Json entries = *items;
    f.data = std::move(entries);
  }
  return f;
}

fs::path _save_eval_cache(const Json& settings, const Json& entries, bool broken_at_load,
                          std::chrono::system_clock::time_point now) {
  const fs::path path = eval_cache_path(settings);
  Json doc = Json::object();
  doc["version"] = 1;
  doc["saved_at"] = iso_utc_micro(now);
  doc["items"] = entries;
  write_json_file(path, doc, broken_at_load, now);
  return path;
}

// Turns the winning trial into a card. Missing or unconvertible ML values take the same defaults
// as _base_ml_part, and the threshold is held within 0.35 to 0.95 whatever the parameters contain.
// Figures in meta are rounded to six decimals, whereas the cache entry keeps the full score.
Json _build_saved_entry(const EvalResult& best, const Json& settings, std::chrono::system_clock::time_point now) {
  const Json* pb = cfg_child(best.params, "pb");
  const Json* ml = cfg_child_obj(best.params, "ml");
  auto ml_value = [&](const char* key) -> const Json* { return ml ? member(*ml, key) : nullptr; };
  double threshold = 0.65;
  if (const Json* v = ml_value("threshold")) threshold = as_real(*v).value_or(0.65);
  threshold = std::clamp(threshold, 0.35, 0.95);
  long long weeks = 24;
  if (const Json* v = ml_value("training_weeks")) weeks = as_whole(*v).value_or(24);
  bool filter = true;
  if (const Json* v = ml_value("enable_ml_filter")) filter = json_to_bool(*v).value_or(true);

  Json card = Json::object();
  card["pb"] = pb ? *pb : Json::object();
  card["ml"] = Json{{"threshold", threshold},
                    {"calibrated_threshold", threshold},
                    {"use_calibrated", false},
                    {"training_weeks", std::max(1LL, weeks)},
                    {"enable_ml_filter", filter}};
  auto r6 = [](double v) { return text::round_half_even(v, 6); };
  card["meta"] = Json{{"entry_tf", best.entry_tf},
                      {"lookback_days", best.lookback_days},
                      {"score", r6(best.score)},
                      {"trades", best.metrics.trades},
                      {"pnl", r6(best.metrics.pnl)},
                      {"profit_factor", r6(best.metrics.profit_factor)},
                      {"winrate", r6(best.metrics.winrate)},
                      {"max_drawdown_pct", r6(best.metrics.max_drawdown_pct)},
                      {"run_id", best.run_id},
                      {"metric_to_optimize", text_setting(settings, "metric_to_optimize", "robust_score")},
                      {"source", "optimizer"},
                      {"saved_at", iso_utc_micro(now)}};
  return card;
}

Json _build_cache_entry(const EvalResult& r, std::string_view context_hash, std::chrono::system_clock::time_point now) {
  Json e = Json::object();
  e["symbol"] = text::to_upper(r.symbol);
  e["entry_tf"] = r.entry_tf;
  e["lookback_days"] = std::max(1LL, r.lookback_days);
  // Stored beside the data because the key is a one-way digest; _average_cached_run_seconds needs
  // the hash itself to pick entries of the same context.
  e["context_hash"] = std::string(context_hash);
  e["params"] = r.params;
  e["metrics"] = r.metrics.to_json();
  e["score"] = r.score;
  e["run_id"] = r.run_id;
  e["duration_sec"] = text::round_half_even(r.duration_sec, 3);
  e["saved_at"] = iso_utc_micro(now);
  return e;
}

// Starts from the candidate and replaces a field only where the entry holds a usable value, so a
// partly filled entry still gives a complete result. Metrics are the exception: they come from the
// entry or are reset, never taken from the candidate.
EvalResult _eval_result_from_cache(const Json& entry, const EvalResult& candidate, std::string_view metric_name) {
  EvalResult r = candidate;
  auto text_of = [&](const char* key) -> std::string {
    const Json* v = member(entry, key);
    return v && v->is_string() ? text::trim(v->get<std::string>()) : std::string();
  };
  if (std::string s = text_of("symbol"); !s.empty()) r.symbol = s;
  if (std::string tf = text_of("entry_tf"); !tf.empty()) r.entry_tf = tf_key(tf);
  if (const Json* d = member(entry, "lookback_days"))
    if (auto days = as_whole(*d)) r.lookback_days = std::max(1LL, *days);
  if (const Json* p = member(entry, "params"); p && p->is_object() && !p->empty()) r.params = *p;
  const Json* m = cfg_child_obj(entry, "metrics");
  r.metrics = m ? _extract_metrics(*m) : Metrics{};
  std::optional<double> score;
  if (const Json* s = member(entry, "score")) score = as_real(*s);
  // A stored score is used as it is; metric_name matters only when the entry has no numeric score.
  r.score = score ? *score : _compute_score(r.metrics, metric_name);
  if (std::string id = text_of("run_id"); !id.empty()) r.run_id = id;
  if (const Json* d = member(entry, "duration_sec"))
    if (auto secs = as_real(*d)) r.duration_sec = std::max(0.0, *secs);
  r.from_cache = true;
  r.has_result = true;
  return r;
}

// Averages the durations of entries that match in context, timeframe and days, and returns nothing
// when none qualifies, so callers must handle having no estimate. Stored days are at least 1, so a
// smaller argument finds no entry written by _build_cache_entry.
std::optional<double> _average_cached_run_seconds(const Json& entries, std::string_view context_hash, std::string_view tf,
                                                  long long days) {
  if (!entries.is_object()) return std::nullopt;
  double sum = 0;
  long long n = 0;
  for (const auto& [key, e] : entries.items()) {
    if (!e.is_object()) continue;
    const Json* ch = member(e, "context_hash");
    const Json* etf = member(e, "entry_tf");
    const Json* ed = member(e, "lookback_days");
    const Json* dur = member(e, "duration_sec");
    if (!ch || !ch->is_string() || ch->get<std::string>() != context_hash) continue;
    if (!etf || !etf->is_string() || tf_key(etf->get<std::string>()) != tf_key(tf)) continue;
    if (!ed || as_whole(*ed) != std::optional<long long>(days)) continue;
    const double d = dur ? as_real(*dur).value_or(0.0) : 0.0;
    // Entries without a positive duration are left out of both sum and count: 10, 20 and 0 seconds
    // average to 15, not 10.
    if (d > 0) {
      sum += d;
      ++n;
    }
  }
  if (n == 0) return std::nullopt;
  return sum / static_cast<double>(n);
}

}  // namespace qb::optimizer
