/*
 * Turns recent closed trades into small, bounded configuration steps. Data flows one way: the
 * trade history becomes a metrics record, the metrics pick a direction (tighten, loosen or
 * nothing), the direction yields a list of changes, and that list must pass an allow list and
 * value ranges before it reaches the configuration. Analysis and apply are linked only through
 * `state_`, a JSON object saved to disk: analysis stores the last proposal there and apply takes
 * it from there. Settings must be read before the state is loaded, since they name the state file.
 */
#include "ai/llm_autotuner.hpp"

#include "accounting/statistics.hpp"
#include "config/config.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/files.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "runtime/runtime_paths.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace qb {
namespace {

// Length limit of `rollback_stack`; the oldest entries are dropped first.
constexpr std::size_t ROLLBACK_KEEP = 10;
// Shared by the default allow list and the active timeframe check in `_build_proposal`, so a new
// entry here extends both.
const char* const TIMEFRAMES[] = {"1m", "5m", "15m"};

// Gives two fixed paths plus two per timeframe, eight in all. The per-timeframe texts must match
// those built in `_build_proposal`, or its changes fail the allow list check.
std::vector<std::string> default_allowed_paths() {
  std::vector<std::string> out = {"ai_assistant.trade_guard.min_rr", "strategies_config.pivot_breakout.active_tf"};
  for (const char* tf : TIMEFRAMES) {
    out.push_back(fmt::format("strategies_config.pivot_breakout.{}.entry_logic.breakout_epsilon_pct", tf));
    out.push_back(fmt::format("strategies_config.pivot_breakout.{}.ml_infer.threshold", tf));
  }
  return out;
}

// A setting as a number: the default when missing or null; text that is no number throws.
double setting_number(const Json& section, const char* key, double fallback) {
  auto it = section.find(key);
  if (it == section.end() || it->is_null()) return fallback;
  auto v = json_to_double(*it);
  // NaN and infinity are refused too: `read_settings` casts these results to long long, which is
  // undefined for such values.
  if (!v || !std::isfinite(*v)) throw std::runtime_error(fmt::format("autotuner setting {} is not a number: {}", key, it->dump()));
  return *v;
}

// More lenient than `setting_number`: a value that cannot be read as a boolean gives the default
// instead of throwing.
bool setting_bool(const Json& section, const char* key, bool fallback) {
  auto it = section.find(key);
  if (it == section.end() || it->is_null()) return fallback;
  return json_to_bool(*it).value_or(fallback);
}

// Relative paths hang below the writable code directory, so the result does not depend on the
// working directory; absolute paths stay as they are.
fs::path from_code_root(const std::string& p) {
  fs::path path(p);
  return path.is_relative() ? get_writable_code_dir() / path : path;
}

// A configuration value at a dotted path (null when a step is missing).
Json value_at(const Json& root, const std::string& dotted) {
  const Json* v = cfg_find(root, dotted);
  return v ? *v : Json();
}

// The current value of a threshold: `fallback` when missing, null or zero ("empty" in the
// original's sense); text that is no number throws.
double current_or(const Json& root, const std::string& dotted, double fallback) {
  const Json v = value_at(root, dotted);
  if (v.is_null()) return fallback;
  auto d = json_to_double(v);
  if (!d) throw std::runtime_error(fmt::format("{} is not a number: {}", dotted, v.dump()));
  // Zero counts as unset. With a fallback of 0.001, an epsilon of 0 is tuned as if it were 0.001.
  return *d == 0 ? fallback : *d;
}

double round_to(double v, int decimals) { return text::round_half_even(v, decimals); }

// A net result: the trimmed text as a number, 0 otherwise.
double result_of(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole trimmed text must be consumed, so "12.5abc" gives 0 and not 12.5. NaN also becomes
  // 0, since one NaN would spoil the sum and the average of the whole record.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || std::isnan(v)) return 0.0;
  return v;
}

// Has the same keys and value types as the full record, so `run_analysis` can read and log its
// fields without checking for an empty history.
Json zero_metrics(long long lookback_days) {
  return Json{{"lookback_days", lookback_days}, {"total_trades", 0}, {"wins", 0},           {"losses", 0},
              {"win_rate", 0.0},                {"pnl_total", 0.0},  {"avg_pnl", 0.0}, {"max_losing_streak", 0}};
}

// Sets `value` at the dotted path of `root`, creating mappings on the way.
void set_at(Json& root, const std::string& dotted, const Json& value) {
  // Walks down one segment at a time. On an empty object, "a.b" with value 1 gives {"a":{"b":1}}.
  // The pointer stays valid because after each step only the content below it is changed.
  Json* node = &root;
  std::size_t from = 0;
  while (true) {
    const std::size_t dot = dotted.find('.', from);
    const std::string key = dotted.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
    if (dot == std::string::npos) {
      (*node)[key] = value;
      return;
    }
    Json& next = (*node)[key];
    // A scalar or null in the middle of the path is replaced by an object, and its old value is
    // lost.
    if (!next.is_object()) next = Json::object();
    node = &next;
    from = dot + 1;
  }
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

LLMAutoTuner::LLMAutoTuner(Json* config, std::shared_ptr<spdlog::logger> logger, const Clock& clock,
                           std::optional<fs::path> trade_history)
    : config_(config), log_(logger ? std::move(logger) : get_logger("llm_autotuner")), clock_(clock),
      trade_history_(std::move(trade_history)) {
  // The order matters: the settings supply the state file path and the flags, the stored state is
  // then laid over the defaults, and `write_flags` puts the configured flags back over the stored
  // ones before the save. The clock is held by reference and the configuration by plain pointer,
  // so both must outlive this object.
  read_settings();
  load_state();
  write_flags();
  save_state();
}

Json& LLMAutoTuner::config() const { return config_ ? *config_ : CONFIG(); }

void LLMAutoTuner::read_settings() {
  const Json* node = cfg_find(config(), "ai_assistant.autotuner");
  // Works on a copy; a missing section or one that is not a mapping acts as empty, which gives
  // each setting its default.
  const Json section = node && node->is_object() ? *node : Json::object();
  enabled = setting_bool(section, "enabled", false);
  auto_apply = setting_bool(section, "auto_apply", false);
  // Multiplies before truncating, so fractions of a minute count: 2.5 gives 150 seconds. The floor
  // is one minute: 0.5 gives 30, raised to 60.
  interval_sec = std::max<long long>(60, static_cast<long long>(setting_number(section, "interval_min", 180) * 60));
  // Fractions are cut off and the floor is 1, so 0.9 becomes 0 and then 1. The next two settings
  // follow the same rule.
  lookback_days = std::max<long long>(1, static_cast<long long>(setting_number(section, "lookback_days", 14)));
  min_trades = std::max<long long>(1, static_cast<long long>(setting_number(section, "min_trades", 20)));
  max_changes_per_run = std::max<long long>(1, static_cast<long long>(setting_number(section, "max_changes_per_run", 3)));
  allowed_paths.clear();
  if (auto it = section.find("allowed_paths"); it != section.end() && it->is_array()) {
    for (const Json& p : *it) {
      std::string s = text::trim(json_to_string(p).value_or(""));
      if (!s.empty()) allowed_paths.push_back(std::move(s));
    }
  }
  // A list that is missing, not an array or made up of blank entries falls back to the defaults;
  // an empty list therefore does not mean that nothing may be changed.
  if (allowed_paths.empty()) allowed_paths = default_allowed_paths();
  state_file = from_code_root(cfg_get<std::string>(section, "state_file", "data/llm_autotuner_state.json"));
  history_file = from_code_root(cfg_get<std::string>(section, "history_file", "bot_logs/llm_autotuner_events.jsonl"));
}

// Starts from a full default record and lays the stored keys over it, so keys absent from an older
// file still exist and unknown keys survive the next save. An unreadable or unparsable file is
// logged and the defaults are used.
void LLMAutoTuner::load_state() {
  Json st = {{"enabled", enabled},      {"auto_apply", auto_apply}, {"last_run_at", nullptr},
             {"last_result", "init"},   {"last_metrics", Json::object()}, {"last_proposal", nullptr},
             {"last_safety", nullptr},  {"last_apply", nullptr},   {"last_rollback", nullptr},
             {"last_error", nullptr},   {"rollback_stack", Json::array()}};
  // The error code overloads keep directory and existence checks from throwing here; a location
  // that cannot be written shows up later in `save_state`.
  std::error_code ec;
  if (state_file.has_parent_path()) fs::create_directories(state_file.parent_path(), ec);
  if (fs::exists(state_file, ec)) {
    std::string err;
    auto bytes = read_file(state_file);
    std::optional<Json> loaded = bytes ? try_parse_json(*bytes, &err) : std::nullopt;
    if (!bytes) err = "cannot read " + state_file.string();
    if (!loaded) {
      log_->warn("[AUTOTUNER] Failed to read state: {}", err);
    } else if (loaded->is_object()) {
      for (auto& [k, v] : loaded->items()) st[k] = v;
      // `apply_last_proposal` calls push_back on this value, which throws on a string, number or
      // object.
      if (!st["rollback_stack"].is_array()) st["rollback_stack"] = Json::array();
    }
  }
  state_ = std::move(st);
}

void LLMAutoTuner::write_flags() {
  state_["enabled"] = enabled;
  state_["auto_apply"] = auto_apply;
}

void LLMAutoTuner::save_state() { atomic_write_file(state_file, state_.dump(2)); }

// Callers save the state before they append, so a throw here leaves the state already on disk. The
// compact dump escapes line breaks inside strings, which keeps each event on one line.
void LLMAutoTuner::append_event(const std::string& event, const Json& payload) {
  if (history_file.has_parent_path()) fs::create_directories(history_file.parent_path());
  std::ofstream out(history_file, std::ios::binary | std::ios::app);
  out << Json{{"ts", now_iso()}, {"event", event}, {"payload", payload}}.dump() << '\n';
  // Flushing first brings out errors still hidden in the stream buffer, so the check below sees
  // them.
  out.flush();
  if (!out) throw std::runtime_error("cannot append to " + history_file.string());
}

std::string LLMAutoTuner::now_iso() const { return format_iso_utc(clock_.now()); }

Json LLMAutoTuner::_collect_metrics() const {
  const fs::path path = trade_history_ ? *trade_history_ : qb::history_file();
  std::error_code ec;
  // `ec` is tested last so that a failed size query also ends in the zero record.
  if (!fs::exists(path, ec) || fs::file_size(path, ec) == 0 || ec) return zero_metrics(lookback_days);
  const auto rows = read_csv_rows(path);
  if (!rows || rows->empty()) return zero_metrics(lookback_days);

  const std::vector<std::string>& header = rows->front();
  // Header names are compared after trimming and the first match wins.
  auto column = [&header](const char* name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < header.size(); ++i)
      if (text::trim(header[i]) == name) return i;
    return std::nullopt;
  };
  const auto exit_col = column("exit_time");
  // The net result is preferred and `pnl_usd` stands in when that column is absent. With neither
  // column, each kept row still counts as a trade with result 0.
  auto pnl_col = column("pnl_net");
  if (!pnl_col) pnl_col = column("pnl_usd");
  const UtcTime cutoff = clock_.now() - std::chrono::hours(24) * lookback_days;

  std::vector<double> results;
  for (std::size_t r = 1; r < rows->size(); ++r) {
    const auto& row = (*rows)[r];
    if (row.size() > header.size()) continue;  // a malformed line
    // A row shorter than the header is kept and its absent fields read as empty text. The view
    // points into `rows`, which outlives its use.
    auto field = [&row](std::optional<std::size_t> c) { return c && *c < row.size() ? std::string_view(row[*c]) : std::string_view(); };
    // Without an exit time column there is no time filter and the lookback has no effect. With
    // one, a row whose time cannot be parsed is dropped.
    if (exit_col) {
      const auto t = parse_utc_time(field(exit_col));
      if (!t || *t < cutoff) continue;
    }
    results.push_back(pnl_col ? result_of(field(pnl_col)) : 0.0);
  }
  if (results.empty()) return zero_metrics(lookback_days);

  long long wins = 0, losses = 0, streak = 0, max_streak = 0;
  double sum = 0;
  // A zero result is neither win nor loss, but it counts in the total and ends a losing streak.
  // Results -1, -2, 0, -3, 4 give 1 win, 3 losses, a longest streak of 2 and a win rate of 1 / 5 =
  // 20.0. Streaks follow the row order of the file.
  for (double p : results) {
    sum += p;
    wins += p > 0;
    losses += p < 0;
    streak = p < 0 ? streak + 1 : 0;
    max_streak = std::max(max_streak, streak);
  }
  const double n = static_cast<double>(results.size());
  return Json{{"lookback_days", lookback_days},
              {"total_trades", static_cast<long long>(results.size())},
              {"wins", wins},
              {"losses", losses},
              {"win_rate", round_to(static_cast<double>(wins) / n * 100.0, 2)},
              {"pnl_total", round_to(sum, 4)},
              {"avg_pnl", round_to(sum / n, 4)},
              {"max_losing_streak", max_streak}};
}

Json LLMAutoTuner::_build_proposal(const Json& metrics) const {
  const long long trades = metrics.value("total_trades", 0LL);
  if (trades < min_trades) return nullptr;
  const Json& cfg = config();

  std::string tf = text::to_lower(text::trim(json_to_string(value_at(cfg, "strategies_config.pivot_breakout.active_tf")).value_or("")));
  // An unknown or missing timeframe is tuned as "1m".
  if (std::find(std::begin(TIMEFRAMES), std::end(TIMEFRAMES), tf) == std::end(TIMEFRAMES)) tf = "1m";
  const std::string rr_path = "ai_assistant.trade_guard.min_rr";
  const std::string eps_path = fmt::format("strategies_config.pivot_breakout.{}.entry_logic.breakout_epsilon_pct", tf);
  const std::string ml_path = fmt::format("strategies_config.pivot_breakout.{}.ml_infer.threshold", tf);

  const double rr = current_or(cfg, rr_path, 0.0);
  const double eps = current_or(cfg, eps_path, 0.001);
  // Unlike the other two thresholds this one has no fallback: when it is absent, its rule is
  // skipped and the key is not created.
  std::optional<double> ml;
  if (const Json v = value_at(cfg, ml_path); !v.is_null()) {
    ml = json_to_double(v);
    if (!ml) throw std::runtime_error(fmt::format("{} is not a number: {}", ml_path, v.dump()));
  }

  const double pnl = metrics.value("pnl_total", 0.0), win_rate = metrics.value("win_rate", 0.0);
  std::string reason;
  int dir = 0;  // +1 de-risk (tighten), -1 expand (loosen)
  // Either sign of trouble is enough to tighten, while loosening needs both conditions. A profit
  // of 10 with a win rate of 44 tightens; a profit with 50, or a zero result with 60, proposes
  // nothing.
  if (pnl < 0 || win_rate < 45.0) {
    reason = "de_risk_after_drawdown";
    dir = 1;
  } else if (pnl > 0 && win_rate >= 58.0) {
    reason = "controlled_expand_after_stable_profit";
    dir = -1;
  } else {
    return nullptr;
  }

  // Each rule moves its setting one way only: tightening raises min RR and the ML threshold and
  // narrows epsilon; expanding does the opposite. A cap or floor that would move a setting the
  // other way (min RR 3.0 under de-risk) is no change.
  Json changes = Json::array();
  // `tighten_sign` is the direction in which this setting gets stricter, so its product with `dir`
  // is the one move allowed. For epsilon under de-risk that is -1 * 1 = -1, meaning down.
  auto consider = [&](const std::string& path, double cur, double next, int decimals, int tighten_sign,
                      const char* why) {
    // Compares at the precision of the new value, so that rounding alone is no change. A min RR of
    // 2.4996 steps to 2.6, is capped at 2.5 and equals its own rounded value, so nothing is
    // proposed.
    const double old_rounded = round_to(cur, decimals);
    if (next == old_rounded) return;
    const int moves = next > old_rounded ? 1 : -1;  // +1 up, -1 down
    if (moves != tighten_sign * dir) return;
    changes.push_back({{"path", path}, {"old", cur}, {"new", next}, {"reason", why}});
  };
  // Example: min RR 1.5 becomes 1.6, epsilon 0.001 becomes 0.0009 and the ML threshold 0.6 becomes
  // 0.62. The caps only limit the far end: a threshold of 0.3 becomes 0.32, which `safety_check`
  // then refuses as below 0.45.
  if (dir > 0) {
    consider(rr_path, rr, std::min(2.5, round_to(rr + 0.1, 3)), 3, 1, "Повышаем min_rr после просадки.");
    consider(eps_path, eps, std::max(0.00005, round_to(eps * 0.9, 6)), 6, -1, "Сужаем epsilon для более строгого пробоя.");
    if (ml) consider(ml_path, *ml, std::min(0.85, round_to(*ml + 0.02, 3)), 3, 1, "Повышаем ML-порог.");
  } else {
    // Loosening steps are half as large as tightening ones: 1.5 becomes 1.45, 0.001 becomes
    // 0.00105 and 0.6 becomes 0.59. A missing min RR counts as 0, and the floor of 0.2 would raise
    // it, so `consider` drops it.
    consider(rr_path, rr, std::max(0.2, round_to(rr - 0.05, 3)), 3, 1, "Снижаем min_rr для мягкого расширения входов.");
    consider(eps_path, eps, std::min(0.01, round_to(eps * 1.05, 6)), 6, -1, "Немного расширяем epsilon.");
    if (ml) consider(ml_path, *ml, std::max(0.55, round_to(*ml - 0.01, 3)), 3, 1, "Немного снижаем ML-порог.");
  }
  // The order of the `consider` calls is also the priority: the surplus is cut from the end, so
  // with a limit of 1 a min RR change wins over the other two.
  if (changes.empty()) return nullptr;
  while (static_cast<long long>(changes.size()) > max_changes_per_run) changes.erase(changes.end() - 1);

  Json patch = Json::object();
  for (const Json& c : changes) set_at(patch, c["path"].get<std::string>(), c["new"]);
  // The id has a resolution of one second, so proposals built within the same second share it.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  return Json{{"proposal_id", fmt::format("autotuner-{}", secs)},
              {"created_at", now_iso()},
              {"reason", reason},
              {"active_tf", tf},
              {"changes", changes},
              {"patch", patch}};
}

// Assumes nothing about the shape of the proposal, which may come from the state file, and gathers
// the issues of all changes instead of stopping at the first. An empty issue list is what makes
// the result ok.
Json LLMAutoTuner::safety_check(const Json* proposal) {
  const Json& p = proposal ? *proposal : state_["last_proposal"];
  Json issues = Json::array();
  Json out = {{"ok", false}, {"issues", nullptr}, {"checked_at", now_iso()}};
  const Json* changes = p.is_object() && p.contains("changes") && p["changes"].is_array() ? &p["changes"] : nullptr;
  if (!p.is_object()) {
    issues.push_back("proposal_missing");
  } else if (!changes || changes->empty()) {
    issues.push_back("proposal_has_no_changes");
  } else {
    // Checked again although the builder already trims the list, because a stored proposal may be
    // older than the current limit.
    if (static_cast<long long>(changes->size()) > max_changes_per_run) issues.push_back("too_many_changes");
    for (const Json& c : *changes) {
      const std::string path = c.is_object() ? text::trim(json_to_string(c.value("path", Json())).value_or("")) : "";
      if (path.empty()) {
        issues.push_back("empty_path");
        continue;
      }
      // An allowed path covers itself and whatever lies below it. The dot test keeps the match on
      // whole segments: "a.b" admits "a.b.c" but not "a.bc".
      const bool allowed = std::any_of(allowed_paths.begin(), allowed_paths.end(), [&path](const std::string& a) {
        return path == a || (path.size() > a.size() && path.compare(0, a.size(), a) == 0 && path[a.size()] == '.');
      });
      if (!allowed) {
        issues.push_back("path_not_allowed:" + path);
        continue;
      }
      struct Range {
        const char* ending;
        const char* name;
        double lo, hi;
      };
      // Matched by path ending, so one row serves all timeframes. The bounds are wider than the
      // caps used in `_build_proposal`; narrowing them below those caps would make its own
      // proposals fail.
      static const Range ranges[] = {{"min_rr", "min_rr", 0.0, 4.0},
                                     {"breakout_epsilon_pct", "epsilon", 0.00005, 0.02},
                                     {"ml_infer.threshold", "ml_threshold", 0.45, 0.95}};
      for (const Range& r : ranges) {
        if (!ends_with(path, r.ending)) continue;
        const Json nv = c.value("new", Json());
        // Numeric text is accepted, but a boolean, null or container is reported as not numeric.
        const auto v = nv.is_number() || nv.is_string() ? json_to_double(nv) : std::nullopt;
        // The range test is a negated "inside" test so that NaN, for which both comparisons are
        // false, is reported as out of range.
        if (!v) issues.push_back(fmt::format("{}_not_numeric", r.name));
        else if (!(*v >= r.lo && *v <= r.hi)) issues.push_back(fmt::format("{}_out_of_range:{}", r.name, text::py_float(*v)));
        break;
      }
    }
  }
  out["ok"] = issues.empty();
  out["issues"] = issues;
  if (changes && !changes->empty()) out["proposal_id"] = p.value("proposal_id", Json());
  return out;
}

// All computing comes before the first write to `state_`, so an exception from the metrics, the
// rules or the check leaves the previous state untouched.
Json LLMAutoTuner::run_analysis() {
  const Json metrics = _collect_metrics();
  const Json proposal = _build_proposal(metrics);
  const Json safety = proposal.is_null() ? Json() : safety_check(&proposal);
  state_["last_run_at"] = now_iso();
  state_["last_metrics"] = metrics;
  // Also stored when null, which clears an older proposal so that a later apply cannot pick it up.
  state_["last_proposal"] = proposal;
  state_["last_safety"] = safety;
  state_["last_result"] = proposal.is_null() ? "no_proposal" : "proposal_ready";
  state_["last_error"] = nullptr;
  write_flags();
  save_state();
  const bool safety_ok = safety.is_object() && safety.value("ok", false);
  const Json proposal_id = proposal.is_null() ? Json() : proposal["proposal_id"];
  append_event("analysis", {{"metrics", metrics},
                            {"proposal_id", proposal_id},
                            {"proposal_ready", !proposal.is_null()},
                            {"safety_ok", safety_ok}});
  log_->info("[AUTOTUNER] analysis done trades={} pnl={:.4f} win_rate={:.2f} proposal={} safety_ok={}",
             metrics["total_trades"].get<long long>(), metrics["pnl_total"].get<double>(),
             metrics["win_rate"].get<double>(), proposal_id.is_string() ? proposal_id.get<std::string>() : "None",
             text::py_bool(safety_ok));
  return {{"ok", true}, {"metrics", metrics}, {"proposal", proposal}, {"safety", safety}};
}

Json LLMAutoTuner::apply_last_proposal() {
  // A copy, since `state_` is modified below while the proposal is still in use.
  const Json proposal = state_["last_proposal"];
  if (!proposal.is_object()) return {{"ok", false}, {"error", "proposal_missing"}};
  // Checked afresh instead of relying on the stored `last_safety`, as the settings or the stored
  // proposal may have changed since the analysis.
  const Json safety = safety_check(&proposal);
  state_["last_safety"] = safety;
  if (!safety.value("ok", false)) {
    std::string joined;
    // Joins the issues with commas, for example "safety_failed:too_many_changes,empty_path".
    for (const Json& i : safety["issues"]) joined += (joined.empty() ? "" : ",") + i.get<std::string>();
    state_["last_error"] = "safety_failed:" + joined;
    save_state();
    append_event("apply_rejected", {{"safety", safety}});
    return {{"ok", false}, {"error", "safety_failed"}, {"safety", safety}};
  }

  const Json id = proposal.value("proposal_id", Json());
  Json undo_changes = Json::array();
  // The patch is built from the checked changes alone; the stored `patch` is never written, since
  // the state file can be edited by hand.
  Json patch = Json::object();
  for (const Json& c : proposal["changes"]) {
    // Trimmed exactly as in `safety_check`, so the path written is the path that was checked.
    const std::string path = text::trim(json_to_string(c["path"]).value_or(""));
    set_at(patch, path, c.value("new", Json()));
    // The undo record takes the value in force now, not the proposal's "old", which may be
    // outdated. It must be read before the update below; null marks a setting that was absent.
    const Json* now = cfg_find(config(), path);
    undo_changes.push_back({{"path", path}, {"old", now ? *now : Json()}, {"new", c.value("new", Json())}});
  }
  // Comes before any rollback or apply record is written: if the save throws, the state does not
  // claim a change that never happened.
  update_and_save_config(patch);
  // From here on the tuner follows the global configuration, so the settings read next and the
  // next analysis see the values just applied.
  config_ = &CONFIG();
  read_settings();

  const std::string applied_at = now_iso();
  Json& stack = state_["rollback_stack"];
  stack.push_back({{"applied_at", applied_at}, {"proposal_id", id}, {"changes", undo_changes}});
  while (stack.size() > ROLLBACK_KEEP) stack.erase(stack.begin());
  // Keeps the changes as proposed, whereas the rollback entry above holds the values found at
  // apply time.
  const Json applied = {{"applied_at", applied_at}, {"proposal_id", id}, {"changes", proposal["changes"]}};
  state_["last_apply"] = applied;
  state_["last_result"] = "applied";
  state_["last_error"] = nullptr;
  write_flags();
  save_state();
  append_event("applied", {{"proposal_id", id}, {"changes", proposal["changes"]}});
  log_->info("[AUTOTUNER] applied proposal_id={} changes={}", id.is_string() ? id.get<std::string>() : id.dump(),
             proposal["changes"].dump());
  return {{"ok", true}, {"applied", applied}};
}

// Apply runs only with a proposal and with `auto_apply` set. It takes the proposal from `state_`,
// where `run_analysis` has just put it, and its outcome decides the "ok" of the cycle.
Json LLMAutoTuner::run_cycle() {
  Json analysis = run_analysis();
  if (analysis["proposal"].is_null()) return {{"ok", true}, {"mode", "analysis_only"}, {"analysis", analysis}};
  if (!auto_apply) return {{"ok", true}, {"mode", "proposal_only"}, {"analysis", analysis}};
  Json apply = apply_last_proposal();
  const bool ok = apply.value("ok", false);
  return {{"ok", ok}, {"mode", "auto_apply"}, {"analysis", std::move(analysis)}, {"apply", std::move(apply)}};
}

Json LLMAutoTuner::status_snapshot() {
  // The flags are public fields, so they are copied into the state first to show their present
  // values; nothing is saved to disk here.
  write_flags();
  Json out = state_;
  out["interval_sec"] = interval_sec;
  out["lookback_days"] = lookback_days;
  out["min_trades"] = min_trades;
  out["max_changes_per_run"] = max_changes_per_run;
  out["allowed_paths"] = allowed_paths;
  out["state_file"] = state_file.string();
  out["history_file"] = history_file.string();
  return out;
}

// Takes a `run_cycle` result and looks only at its "apply" part; a result of another shape gives
// no notice.
std::optional<AutotunerNotice> autotuner_cycle_notice(const Json& result) {
  if (!result.is_object() || result.value("mode", std::string()) != "auto_apply") return std::nullopt;
  auto it = result.find("apply");
  if (it == result.end() || !it->is_object()) return std::nullopt;
  const Json& apply = *it;
  if (apply.value("ok", false)) {
    // The id may be null or not text when the proposal came from the state file, hence the "n/a".
    const Json* id = cfg_find(apply, "applied.proposal_id");
    const std::string shown = id && id->is_string() ? id->get<std::string>() : "n/a";
    // The running session keeps the runtime configuration it was started with.
    return AutotunerNotice{"IMPORTANT", fmt::format("[AUTOTUNER] Applied proposal: {}. The running guard takes the "
                                                    "change at the next trading start.", shown)};
  }
  const std::string error = apply.contains("error") && apply["error"].is_string() ? apply["error"].get<std::string>() : "unknown";
  return AutotunerNotice{"WARNING", "[AUTOTUNER] Auto-apply rejected: " + error};
}

}  // namespace qb
