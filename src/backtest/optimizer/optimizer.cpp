// The optimiser's run: search space, coordinate search, candidate evaluation with the cache,
// progress texts and the final message.
#include "backtest/optimizer/optimizer.hpp"

#include "backtest/optimizer/optimizer_progress.hpp"
#include "backtest/optimizer/optimizer_values.hpp"

#include "config/config.hpp"
#include "platform/base/async.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace qb::optimizer {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> opt_log() { return get_logger("optimizer"); }

// Guards env_slot(); both are function-local statics, so they are built on first use and do not
// depend on static initialisation order between translation units.
std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}
OptimizerEnv& env_slot() {
  static OptimizerEnv e;
  return e;
}

// Uses the same error code that a cancelled asio operation reports, so callers can tell a stopped
// run from a failed one with a single test.
[[noreturn]] void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted, "optimizer cancelled");
}

// Needed after a parallel group that waits for all: it hands errors back as values, so a
// cancellation would otherwise look like an ordinary set of results.
asio::awaitable<void> throw_if_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw_aborted();
}

std::string utc_date(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  // gmtime_r fills a caller-owned struct, so concurrent callers do not share the static buffer
  // that gmtime uses.
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// One dotted path inside a node: read (null when a step is missing) and write (steps created).
const Json* path_get(const Json& node, const std::string& dotted) {
  const Json* cur = &node;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = dotted.find('.', start);
    const std::string step = dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // A scalar or array in the middle of the path ends the search just as a missing key does. For
    // "level_finding.min_touches" the first step must be an object, while the last may be of any
    // type.
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(step);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (dot == std::string::npos) return cur;
    start = dot + 1;
  }
}

void path_set(Json& node, const std::string& dotted, const Json& value) {
  Json* cur = &node;
  std::size_t start = 0;
  while (true) {
    // A non-object met on the way is replaced by an empty object, so its old value is lost; this
    // also turns a null node created by the step before into a container.
    if (!cur->is_object()) *cur = Json::object();
    const std::size_t dot = dotted.find('.', start);
    const std::string step = dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (dot == std::string::npos) {
      (*cur)[step] = value;
      return;
    }
    cur = &(*cur)[step];
    start = dot + 1;
  }
}

// A grid value: booleans and numbers stay; text is trimmed and read as a boolean word, a real
// (when it holds "."), a whole number, or kept.
Json normalize_candidate(const Json& v) {
  // Examples: " TRUE " gives true, "0.5" gives the real 0.5, "12" gives the whole number 12, and "
  // abc " gives the text "abc". Text with a "." that does not read as a real stays text, without a
  // try as a whole number.
  if (!v.is_string()) return v;
  const std::string s = text::trim(v.get<std::string>());
  const std::string low = text::to_lower(s);
  if (low == "true") return true;
  if (low == "false") return false;
  if (s.find('.') != std::string::npos) {
    if (auto d = as_real(Json(s))) return *d;
  } else if (auto i = as_whole(Json(s))) {
    return *i;
  }
  return s;
}

// Keeps the first of equal values and their order, which matters because candidate order numbers
// the runs and decides ties.
void push_unique(std::vector<Json>& out, const Json& v) {
  for (const Json& have : out)
    if (have == v) return;
  out.push_back(v);
}

// Turns nested objects into dotted keys: {"level_finding": {"min_touches": [2, 3]}} becomes the
// axis "level_finding.min_touches" with candidates 2 and 3. A single value that is no array
// becomes an axis with one candidate.
void flatten_grid(const Json& node, const std::string& prefix, SearchSpace& out) {
  for (auto it = node.begin(); it != node.end(); ++it) {
    const std::string key = prefix.empty() ? it.key() : prefix + "." + it.key();
    const Json& v = it.value();
    if (v.is_object()) {
      flatten_grid(v, key, out);
      continue;
    }
    // The prediction threshold is not searched through the grid; trials keep the value that
    // base_params put into their "ml" part.
    if (key == "ml.prediction_threshold") continue;
    std::vector<Json> cands;
    if (v.is_array())
      for (const Json& c : v) push_unique(cands, normalize_candidate(c));
    else
      push_unique(cands, normalize_candidate(v));
    out.emplace_back(key, std::move(cands));
  }
}

// The starting point of the search, split into "pb" and "ml", the two branches that _get_param and
// _set_param address. Training weeks are made effective here, so the cache key built from these
// parameters already holds the value in force.
Json base_params(const Json& config, std::string_view tf, const Json& settings) {
  Json ml = _base_ml_part(config, tf);
  ml["training_weeks"] = _effective_training_weeks(tf, settings, ml["training_weeks"]);
  return Json{{"pb", _base_strategy_node(config, tf)}, {"ml", std::move(ml)}};
}

// ---- the run's shared state (loop-owned; workers see only their request) ----

struct RunState {
  OptimizerEnv env;
  Clock* clock = nullptr;
  asio::any_io_executor loop_ex, trial_ex;
  asio::any_io_executor file_writes;  // a strand on trial_ex: the cache and card files, in order
  ProgressTextCallback progress;
  Json config, settings;
  std::string tf, mode, metric, start_date, end_date;
  // `R` is the planned number of runs per symbol, `N` the number of symbols and `T` their product,
  // at least 1; progress and time estimates are measured against `T`.
  long long days = 0, R = 1, T = 1, N = 0;
  SearchSpace space;
  bool cache_enabled = true;
  Json cache = Json::object();
  // Set when loading reported the cache file as broken; it is handed to the first save and then
  // cleared.
  bool cache_broken = false;
  std::string context_hash;
  // Both are fixed before the first trial: the average run time found in the cache for this
  // context, and that average times `T`. They stay empty when the cache offers no figure.
  std::optional<double> cached_average, first_total_estimate;
  // Durations of all symbols together, so a symbol's estimate also learns from the runs of the
  // others.
  std::vector<double> durations;
  long long finished = 0, cache_hits = 0;
  std::chrono::steady_clock::time_point started;
  double heartbeat_sec = 180;
  // One read-only candle set per symbol (and one history frame per frame configuration) for every trial.
  std::shared_ptr<BacktestCandleShare> candles = std::make_shared<BacktestCandleShare>();

  double elapsed() const { return std::chrono::duration<double>(clock->monotonic() - started).count(); }
  // Mean of the positive durations, for example {10, 0, 20} gives 15; until one exists, the
  // average taken from the cache stands in, which may itself be empty.
  std::optional<double> average() const {
    double sum = 0;
    long long n = 0;
    for (double d : durations)
      if (d > 0) {
        sum += d;
        ++n;
      }
    if (n > 0) return sum / static_cast<double>(n);
    return cached_average;
  }
  // Scales one run's average to the whole job: 12 s with T = 40 gives 480 s.
  std::optional<double> total_from(std::optional<double> avg) const {
    if (!avg) return std::nullopt;
    return *avg * static_cast<double>(T);
  }
  // Fills what all progress texts share; the caller adds run number, completed count, percentages,
  // estimates and status.
  ProgressView view(const std::string& symbol, long long index) const {
    ProgressView v;
    v.symbol = symbol;
    v.symbol_index = index;
    v.symbol_count = N;
    v.tf = tf;
    v.days = days;
    v.runs_per_symbol = R;
    v.total = T;
    v.elapsed_sec = elapsed();
    return v;
  }
};

// Progress is a side channel: a failing callback is logged and the search goes on. The state comes
// by reference, so the caller must hold it across the await.
asio::awaitable<void> send_progress(RunState& st, const ProgressView& v) {
  if (!st.progress) co_return;
  std::string text = _format_progress_text(v);
  try {
    co_await st.progress(std::move(text));
  } catch (const std::exception& e) {
    // A cancellation that surfaces inside the callback belongs to the run, so it must pass and not
    // be swallowed as a callback failure.
    if (is_operation_aborted(std::current_exception())) throw;
    QB_LOG_DEBUG(opt_log(), "[OPTIMIZER] progress callback failed: {}", e.what());
  }
}

// Both indexes count from 1, and run 1 is the symbol's baseline with unchanged parameters. The
// parameters are a full copy, so parallel trials do not share any.
struct Trial {
  std::string symbol;
  long long symbol_index = 0;
  long long run_index = 0;
  Json params;
};

// Heartbeat beside a fresh candidate: its first text after 30 s, then one every interval.
asio::awaitable<void> heartbeat(std::shared_ptr<RunState> st, Trial t, double run_estimate,
                                std::optional<double> avg, std::chrono::steady_clock::time_point run_start) {
  if (!st->progress) co_return;
  const double interval = st->heartbeat_sec;
  auto secs = [](double s) { return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s)); };
  co_await st->clock->sleep(secs(std::min(30.0, interval)));
  // The loop has no exit of its own; it ends when the operator in run_trial_with_heartbeat cancels
  // it after the trial has delivered its result, or when the run is cancelled.
  while (true) {
    const double run_elapsed = std::chrono::duration<double>(st->clock->monotonic() - run_start).count();
    ProgressView v = st->view(t.symbol, t.symbol_index);
    v.run_index = t.run_index;
    v.completed = st->finished;
    v.run_percent = _run_percent(run_elapsed, run_estimate);
    v.remaining_sec = _estimate_remaining_seconds(v.completed, st->T, avg, run_elapsed, run_estimate, true);
    // Prefers the estimate made from the cache at the start, so the total shown during a run stays
    // steady; the running average serves only when the cache gave none.
    v.total_estimate_sec = st->first_total_estimate ? st->first_total_estimate : st->total_from(st->average());
    v.status = "идет прогон";
    co_await send_progress(*st, v);
    co_await st->clock->sleep(secs(interval));
  }
}

// Each trial gets its own strand, so its handlers do not overlap even on a thread pool while other
// trials run in parallel. The runner is taken by value because its copy lives in this coroutine's
// frame until the spawned call has ended, which keeps any captured state alive.
asio::awaitable<BacktestRunOutput> run_trial_on(asio::any_io_executor ex, BacktestRunner runner, BacktestRunRequest req) {
  auto strand = asio::make_strand(ex);
  BacktestRunOutput out = co_await asio::co_spawn(strand, runner(std::move(req)), asio::use_awaitable);
  co_return out;
}

asio::awaitable<BacktestRunOutput> run_trial_with_heartbeat(std::shared_ptr<RunState> st, Trial t, BacktestRunRequest req,
                                                            double run_estimate, std::optional<double> avg,
                                                            std::chrono::steady_clock::time_point run_start) {
  using namespace asio::experimental::awaitable_operators;
  // An awaitable is lazy: nothing runs until it is awaited below, either alone or together with
  // the heartbeat.
  auto trial = run_trial_on(st->trial_ex, st->env.runner, std::move(req));
  // Without a listener the heartbeat would return at once and win the race against the trial, so
  // the trial is awaited alone.
  if (!st->progress) {
    BacktestRunOutput out = co_await std::move(trial);
    co_return out;
  }
  auto beat = heartbeat(st, t, run_estimate, avg, run_start);
  std::variant<BacktestRunOutput, std::monostate> done;
  try {
    // The first operand to succeed wins and the other is cancelled. Index 0 holds the trial's
    // output, index 1 the heartbeat's empty value.
    done = co_await (std::move(trial) || std::move(beat));
  } catch (const asio::multiple_exceptions& e) {
    // Both ended with an error (a cancellation ends both): the trial's error is the one that counts.
    std::rethrow_exception(e.first_exception());
  }
  // The heartbeat returns normally only without a progress callback, a case already handled above,
  // so this guards the std::get<0> below.
  if (done.index() != 0) throw std::runtime_error("heartbeat ended before the backtest");
  co_return std::move(std::get<0>(done));
}

// One candidate: from the cache, else one runner call.
asio::awaitable<EvalResult> evaluate(std::shared_ptr<RunState> st, Trial t) {
  // The coroutine holds its own shared_ptr, so this reference stays valid across its suspensions.
  RunState& s = *st;
  char idx[32];
  // Pads the run number to three digits: run 7 gives an id ending in "_007".
  std::snprintf(idx, sizeof idx, "%03lld", t.run_index);
  EvalResult cand;
  // Carries the identity and parameters of the candidate; both the cached and the fresh result are
  // built on it.
  cand.symbol = t.symbol;
  cand.entry_tf = s.tf;
  cand.lookback_days = s.days;
  cand.params = t.params;
  cand.run_id = "opt_" + t.symbol + "_" + s.tf + "_" + idx;
  QB_LOG_INFO(opt_log(), "[OPTIMIZER] run {}/{} | symbol={} tf={} days={}", t.run_index, s.R, t.symbol, s.tf, s.days);
  // The key combines symbol, timeframe, window length, parameters and the context hash, so a
  // change in one of these inputs leads to a different entry instead of reusing an old result.
  const std::string key = _build_eval_cache_key(t.symbol, s.tf, s.days, t.params, s.context_hash);

  EvalResult r;
  bool cached = false;
  if (s.cache_enabled)
    if (const Json* entry = cfg_child_obj(s.cache, key)) {
      QB_LOG_INFO(opt_log(), "[OPTIMIZER] cache hit | symbol={} tf={} days={} run={}/{}", t.symbol, s.tf, s.days,
                  t.run_index, s.R);
      // The current metric is passed along with the stored entry. A hit skips the runner, the
      // start text and the heartbeat, yet still counts as a finished run below.
      r = _eval_result_from_cache(*entry, cand, s.metric);
      cached = true;
      ++s.cache_hits;
    }
  if (!cached) {
    // Taken once before the run, so the start text and the heartbeat work with the same figure
    // even when parallel trials finish meanwhile.
    const std::optional<double> avg = s.average();
    const Json* weeks = cfg_find(t.params, "ml.training_weeks");
    // Stays empty in the mode without ML, so the run estimate receives no training length there.
    std::optional<long long> capped;
    if (_optimizer_uses_ml(s.mode))
      capped = _effective_training_weeks(s.tf, s.settings, weeks ? *weeks : Json(nullptr));
    const double run_estimate = _estimate_run_seconds(s.tf, s.days, capped, avg, s.mode);
    {
      ProgressView v = s.view(t.symbol, t.symbol_index);
      v.run_index = t.run_index;
      v.completed = s.finished;
      v.run_percent = 0;
      v.remaining_sec = _estimate_remaining_seconds(v.completed, s.T, avg, 0, run_estimate, true);
      v.total_estimate_sec = s.first_total_estimate ? s.first_total_estimate : s.total_from(avg);
      v.status = "выполняю прогон";
      co_await send_progress(s, v);
    }
    BacktestRunRequest req;
    // One symbol per request, which is why the first result is the only one looked at afterwards.
    req.symbols = {t.symbol};
    req.start_date_str = s.start_date;
    req.end_date_str = s.end_date;
    req.temp_config_overrides = _build_overrides(s.tf, t.params, s.settings, s.mode, s.config);
    req.run_id_for_log = cand.run_id;
    // All trials share this candle set, so the input data need not be held once per candidate.
    req.candle_share = s.candles;
    const auto run_start = s.clock->monotonic();
    BacktestRunOutput out = co_await run_trial_with_heartbeat(st, t, std::move(req), run_estimate, avg, run_start);
    r = cand;
    // Wall time around the whole call, so time spent waiting for a free worker counts too; that
    // suits estimates of when the job will end.
    r.duration_sec = std::chrono::duration<double>(s.clock->monotonic() - run_start).count();
    // No result is a normal outcome, not an error: the trial goes on as a candidate that cannot
    // lead, with the first skipped document's message, or else its error code, as the reason.
    if (out.results.empty()) {
      r.has_result = false;
      for (const BacktestErrorDoc& d : out.skipped)
        if (!d.message.empty() || !d.error.empty()) {
          r.skip_message = !d.message.empty() ? d.message : d.error;
          break;
        }
    } else {
      r.metrics = metrics_of(out.results.front());
      r.score = _compute_score(r.metrics, s.metric);
    }
    destroy_on(s.trial_ex, std::move(out));  // trades and configurations are freed off the loop
    // Runs without a result are not stored, so a later optimisation tries them again.
    if (r.has_result && s.cache_enabled) {
      const auto now = s.clock->now();
      s.cache[key] = _build_cache_entry(r, s.context_hash, now);
      // Serialised and written off the loop, from a copy.
      auto save = [settings = s.settings, entries = s.cache, broken = s.cache_broken, now] {
        _save_eval_cache(settings, entries, broken, now);
      };
      // Cleared before the await because other trials can run during it; the flag has to reach
      // exactly one save, whose lambda already holds its copy.
      s.cache_broken = false;
      // The strand writes the snapshots in the order they were queued. Each one is a full copy of
      // a cache that only grows during the run, so the last write holds the entries of all earlier
      // ones.
      co_await run_blocking_on(s.file_writes, std::move(save));
    }
  }
  if (r.duration_sec > 0) s.durations.push_back(r.duration_sec);
  // Reached by cached and fresh results alike, but not by an evaluation that throws, so failed
  // trials do not raise the completed count.
  ++s.finished;
  co_return r;
}

// The evaluations of several candidates at once; each result or error in the candidates' order.
asio::awaitable<std::vector<std::pair<EvalResult, std::exception_ptr>>> evaluate_all(std::shared_ptr<RunState> st,
                                                                                      std::vector<Trial> trials) {
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, evaluate(st, Trial{}), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(trials.size());
  // With the deferred token nothing starts here; the group below launches all operations together.
  // The trial is moved into the coroutine's own frame, so `trials` need not outlive this loop.
  for (Trial& t : trials) ops.push_back(asio::co_spawn(ex, evaluate(st, std::move(t)), asio::deferred));
  // Waits for all, so one failing trial does not cancel its siblings. Errors come back as
  // exception pointers instead of being thrown.
  auto [order, errors, values] =
      co_await asio::experimental::make_parallel_group(std::move(ops)).async_wait(asio::experimental::wait_for_all(),
                                                                                   asio::use_awaitable);
  (void)order;
  std::vector<std::pair<EvalResult, std::exception_ptr>> out;
  out.reserve(values.size());
  // Both arrays follow launch order, not completion order, so entry i belongs to trial i. Where an
  // error is set, the paired result is only a default value.
  for (std::size_t i = 0; i < values.size(); ++i) out.emplace_back(std::move(values[i]), errors[i]);
  co_return out;
}

// The comparison is strict, so a tie keeps the present leader: with an incumbent at 1.20 and two
// candidates at 1.35, the first of the two wins. Any result beats a leader without one.
bool leads(const EvalResult& cand, const EvalResult& leader) {
  if (!cand.has_result) return false;
  return !leader.has_result || cand.score > leader.score;
}

// Signals that no candidate of a symbol gave a result; run_symbol catches it and turns its text
// into that symbol's failure entry.
class SymbolFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The symbol's progress text after one candidate.
asio::awaitable<void> after_candidate(RunState& s, const Trial& t, std::optional<double> best) {
  // Unlike the start and heartbeat texts, the total here follows the running average, so it shifts
  // as real durations come in.
  ProgressView v = s.view(t.symbol, t.symbol_index);
  v.run_index = t.run_index;
  v.completed = s.finished;
  v.run_percent = 100;
  v.remaining_sec = _estimate_remaining_seconds(v.completed, s.T, s.average());
  v.total_estimate_sec = s.total_from(s.average());
  v.status = "прогон завершен";
  v.best_score = best;
  co_await send_progress(s, v);
}

// Coordinate search in a single pass: the baseline runs first, then the axes are taken in order,
// changing one key at a time around the best parameters so far. The winner of an axis is the base
// for the next one, so axis order can influence the outcome.
asio::awaitable<EvalResult> optimize_single_symbol(std::shared_ptr<RunState> st, std::string symbol, long long index) {
  RunState& s = *st;
  // Ordered by run number, so begin() later gives the reason from the earliest run that had one,
  // often the baseline's.
  std::map<long long, std::string> skip_messages;
  auto note = [&](const Trial& t, const EvalResult& r) {
    if (!r.has_result && !r.skip_message.empty()) skip_messages.emplace(t.run_index, r.skip_message);
  };
  long long run_index = 1;
  Trial base{symbol, index, run_index, base_params(s.config, s.tf, s.settings)};
  EvalResult best = co_await evaluate(st, base);
  note(base, best);
  co_await after_candidate(s, base, best.has_result ? std::optional<double>(best.score) : std::nullopt);

  for (const auto& [key, candidates] : s.space) {
    // A copy, so the trials of this axis start from the same parameters and differ in this key
    // alone.
    const EvalResult incumbent = best;
    const Json current = _get_param(incumbent.params, key);
    std::vector<Trial> trials;
    for (const Json& c : candidates) {
      // The incumbent already has this value and its score is known, so running it again would add
      // nothing.
      if (c == current) continue;
      Trial t{symbol, index, ++run_index, incumbent.params};
      _set_param(t.params, key, c);
      trials.push_back(std::move(t));
    }
    // Happens when an axis offers nothing but the current value; the incumbent then moves on
    // unchanged.
    if (trials.empty()) continue;
    // Progress after each candidate goes out as it finishes; the leader is chosen in candidate order.
    std::vector<Trial> order = trials;
    // Returns when all trials of the axis are over, so the loop below goes through them in
    // candidate order and the choice does not depend on which finished first.
    auto results = co_await evaluate_all(st, std::move(trials));
    co_await throw_if_cancelled();
    // The score shown to the user is a running maximum that starts from the incumbent, so it does
    // not drop when a candidate does worse.
    std::optional<double> shown = incumbent.has_result ? std::optional<double>(incumbent.score) : std::nullopt;
    EvalResult leader = incumbent;
    std::exception_ptr first_error;
    for (std::size_t i = 0; i < results.size(); ++i) {
      auto& [r, err] = results[i];
      if (err) {
        // A cancellation leaves at once, while another error is kept until the remaining
        // candidates have been noted and reported.
        if (is_operation_aborted(err)) std::rethrow_exception(err);
        if (!first_error) first_error = err;
        continue;
      }
      note(order[i], r);
      if (r.has_result) shown = shown ? std::max(*shown, r.score) : r.score;
      co_await after_candidate(s, order[i], shown);
      if (leads(r, leader)) leader = r;
    }
    // One failed candidate fails the whole symbol, even if others gave results, because the axis
    // was not fully compared.
    if (first_error) std::rethrow_exception(first_error);
    best = leader;
  }
  // Reached without a result only when neither the baseline nor a later candidate gave one; the
  // baseline alone having none does not stop the search.
  if (!best.has_result)
    throw SymbolFailure(skip_messages.empty() ? std::string("нет результата бэктеста") : skip_messages.begin()->second);
  co_return best;
}

// Either `best` is set or `failure` holds "symbol: reason"; main sorts the outcomes by testing
// `best`.
struct SymbolOutcome {
  std::optional<EvalResult> best;
  std::string failure;
};

// Turns a symbol's errors into an outcome value so that the other symbols carry on; a cancellation
// is the exception and is thrown on.
asio::awaitable<SymbolOutcome> run_symbol(std::shared_ptr<RunState> st, std::string symbol, long long index, bool dry_run,
                                          std::shared_ptr<Json> cards) {
  RunState& s = *st;
  SymbolOutcome out;
  std::string error;
  try {
    EvalResult best = co_await optimize_single_symbol(st, symbol, index);
    ProgressView v = s.view(symbol, index);
    v.run_index = s.R;
    v.completed = s.finished;
    v.run_percent = 100;
    v.remaining_sec = _estimate_remaining_seconds(v.completed, s.T, s.average());
    v.total_estimate_sec = s.total_from(s.average());
    v.status = "символ завершен: " + symbol;
    v.best_score = best.score;
    co_await send_progress(s, v);
    // The card document is shared by all symbols and changed on the loop. Only this symbol's entry
    // for the current timeframe is replaced, and a dry run leaves the document alone. It must come
    // before `best` is moved away below.
    if (!dry_run) (*cards)[symbol][s.tf] = _build_saved_entry(best, s.settings, s.clock->now());
    out.best = std::move(best);
    co_return out;
  } catch (const std::exception& e) {
    if (is_operation_aborted(std::current_exception())) throw;
    // Only the text is kept, since C++ does not allow co_await inside a catch handler; the log
    // line and the progress text follow after it.
    error = e.what();
  }
  // A stopped run is no failure of its symbols: it ends as one cancellation.
  co_await throw_if_cancelled();
  QB_LOG_ERROR(opt_log(), "[OPTIMIZER] failed for {} {}: {}", symbol, s.tf, error);
  out.failure = symbol + ": " + error;
  ProgressView v = s.view(symbol, index);
  // Zero, because the failure concerns the symbol as a whole and not one particular run.
  v.run_index = 0;
  v.completed = s.finished;
  v.remaining_sec = _estimate_remaining_seconds(v.completed, s.T, s.average());
  v.total_estimate_sec = s.total_from(s.average());
  v.status = "ошибка по " + symbol + ": " + error;
  co_await send_progress(s, v);
  co_return out;
}

std::vector<std::string> clean_symbols(const std::vector<std::string>& symbols) {
  // The set removes duplicates and sorts, so {" b", "A", "B"} gives A, B. Symbol numbers and the
  // order of results follow this sorted order, not the caller's.
  std::set<std::string> seen;
  for (const std::string& raw : symbols) {
    std::string s = text::to_upper(text::trim(raw));
    if (!s.empty()) seen.insert(std::move(s));
  }
  return {seen.begin(), seen.end()};
}

std::string fmt2(double v) { return text::fmt_fixed(v, 2); }

}  // namespace

// ---- environment ----

void set_default_optimizer_env(OptimizerEnv env) {
  std::lock_guard lk(env_mutex());
  env_slot() = std::move(env);
}

OptimizerEnv default_optimizer_env() {
  std::lock_guard lk(env_mutex());
  // Returns a copy made under the lock, so a later change of the default does not affect a run
  // that has already fetched it.
  return env_slot();
}

// ---- pieces ----

std::string _normalize_optimizer_mode(std::string_view mode) {
  // An unknown or misspelt mode falls back to the run without ML instead of raising an error.
  const std::string m = text::to_lower(text::trim(mode));
  if (m == "with_ml_existing" || m == "with_ml_train_if_missing") return m;
  return "strategy_only";
}

bool _optimizer_uses_ml(std::string_view mode) { return _normalize_optimizer_mode(mode) != "strategy_only"; }

SearchSpace _build_search_space(std::string_view tf, const Json& settings, const Json& config) {
  SearchSpace space;
  if (const Json* grid = cfg_find(settings, "grid.pivot_breakout"); grid && grid->is_object())
    flatten_grid(*grid, "", space);
  // A configured grid replaces the built-in space completely; the two are not merged. The axes
  // below serve only when the grid is missing or yields no key.
  if (!space.empty()) return space;

  const Json node = _base_strategy_node(config, tf);
  // A missing, null or unreadable setting gives the default, and the floor is applied last, so a
  // configured value below it is raised.
  auto whole = [&](const char* path, long long dflt, long long floor) {
    const Json* v = path_get(node, path);
    return std::max(floor, v && !v->is_null() ? as_whole(*v).value_or(dflt) : dflt);
  };
  auto real = [&](const char* path, double dflt, double floor) {
    const Json* v = path_get(node, path);
    return std::max(floor, v && !v->is_null() ? as_real(*v).value_or(dflt) : dflt);
  };
  auto add = [&](const char* key, std::vector<Json> values) {
    std::vector<Json> unique;
    // Bounds can make neighbours equal, and duplicates would cost extra runs: with one touch the
    // values 2, 1, 2 shrink to 2, 1.
    for (const Json& v : values) push_unique(unique, v);
    space.emplace_back(key, std::move(unique));
  };
  const long long touches = whole("level_finding.min_touches", 3, 1);
  add("level_finding.min_touches", {std::max(2LL, touches - 1), touches, touches + 1});
  const long long distance = whole("level_finding.min_bar_distance", 7, 1);
  // The default 7 gives 5, 7, 9; a configured 3 gives 3, 3, 5 and so two distinct values, as the
  // lower neighbour stops at 3.
  add("level_finding.min_bar_distance", {std::max(3LL, distance - 2), distance, distance + 2});
  const double eps = real("entry_logic.breakout_epsilon_pct", 0.001, 0.0001);
  // Rounding to six places removes floating-point noise, so candidates compare equal to plain
  // decimal settings. The default 0.001 gives 0.0008, 0.001 and 0.0012.
  auto r6 = [](double v) { return text::round_half_even(v, 6); };
  add("entry_logic.breakout_epsilon_pct", {r6(std::max(0.0001, 0.8 * eps)), r6(eps), r6(1.2 * eps)});
  const long long bars = whole("entry_logic.retest_confirmation_bars", 1, 0);
  // Varies upwards only: the current number of bars and one more.
  add("entry_logic.retest_confirmation_bars", {bars, bars + 1});
  const double atr = real("atr_epsilon_multiplier", 0.4, 0);
  auto r4 = [](double v) { return text::round_half_even(v, 4); };
  // The default 0.4 gives 0.32, 0.4, 0.48. The lower neighbour stops at 0.05, so a configured 0
  // gives the two values 0.05 and 0.
  add("atr_epsilon_multiplier", {r4(std::max(0.05, 0.8 * atr)), r4(atr), r4(1.2 * atr)});
  return space;
}

long long runs_per_symbol(const SearchSpace& space) {
  // One baseline run plus, per axis, its candidates without the one taken as current. The built-in
  // space at its defaults has axes of 3, 3, 3, 2 and 3 values: 1 + 2 + 2 + 2 + 1 + 2 = 10 runs.
  long long r = 1;
  for (const auto& [key, cands] : space) r += std::max<long long>(0, static_cast<long long>(cands.size()) - 1);
  return r;
}

// Keys starting with "ml." lead into the ML branch, others into the strategy branch with an
// optional "pb." prefix. A missing value gives null, so the candidate filter sees it as different
// from a real setting.
Json _get_param(const Json& params, const std::string& key) {
  const Json* v = nullptr;
  if (key.rfind("ml.", 0) == 0) {
    if (const Json* ml = cfg_child_obj(params, "ml")) v = path_get(*ml, key.substr(3));
  } else if (const Json* pb = cfg_child(params, "pb")) {
    v = path_get(*pb, key.rfind("pb.", 0) == 0 ? key.substr(3) : key);
  }
  return v ? *v : Json(nullptr);
}

// Must route keys exactly as _get_param does; otherwise the search would compare one value and
// change another.
void _set_param(Json& params, const std::string& key, const Json& value) {
  if (!params.is_object()) params = Json::object();
  if (key.rfind("ml.", 0) == 0) path_set(params["ml"], key.substr(3), value);
  else path_set(params["pb"], key.rfind("pb.", 0) == 0 ? key.substr(3) : key, value);
}

Json _build_overrides(std::string_view tf_in, const Json& params, const Json& settings, std::string_view mode_in,
                      const Json& config) {
  const std::string tf = tf_key(tf_in);
  const std::string mode = _normalize_optimizer_mode(mode_in);
  const Json* pb_in = cfg_child(params, "pb");
  // A trial without a strategy node, or with an empty one, falls back to the configured node, so
  // the override does not put an empty strategy in its place.
  Json pb = pb_in && pb_in->is_object() && !pb_in->empty() ? *pb_in : _base_strategy_node(config, tf);
  Json& logging = pb["filters_logging"];
  if (!logging.is_object()) logging = Json::object();
  // Filter logging is forced off for trials, while the other two settings are only filled in when
  // absent and keep their configured values.
  logging["enabled"] = false;
  if (!logging.contains("mode")) logging["mode"] = "failed_only";
  if (!logging.contains("dedupe_per_signal")) logging["dedupe_per_signal"] = true;

  const Json* ml_cfg = cfg_child_obj(config, "ml_params");
  const Json* ml_set = cfg_child_obj(params, "ml");
  // The trial's own ML values come before the general configuration, and null counts as not set.
  // The pointer leads into `params` or `config`, so it is valid only while they are.
  auto pick = [&](const char* set_key, const char* cfg_key) -> const Json* {
    if (ml_set)
      if (const Json* v = cfg_child(*ml_set, set_key); v && !v->is_null()) return v;
    if (ml_cfg)
      if (const Json* v = cfg_child(*ml_cfg, cfg_key); v && !v->is_null()) return v;
    return nullptr;
  };
  double threshold = 0.65;
  if (const Json* v = pick("threshold", "prediction_threshold")) threshold = as_real(*v).value_or(0.65);
  // Keeps the threshold within 0.35 to 0.95, so 0.99 becomes 0.95; an unreadable value has already
  // become 0.65.
  threshold = std::clamp(threshold, 0.35, 0.95);
  long long weeks = 24;
  if (const Json* v = pick("training_weeks", "training_data_weeks")) weeks = as_whole(*v).value_or(24);
  weeks = _effective_training_weeks(tf, settings, std::max(1LL, weeks));

  // Starts from a copy of the complete ML section, so settings the search does not touch still
  // reach the trial.
  Json ml = ml_cfg ? *ml_cfg : Json::object();
  ml["prediction_threshold"] = threshold;
  ml["training_data_weeks"] = weeks;
  // Walks down to feature_sets.pivot_breakout.<timeframe>, creating objects where needed. The same
  // two values go in there as at the top level, so an older timeframe-specific figure cannot
  // disagree with the trial.
  Json* node = &ml;
  for (const std::string& step : {std::string("feature_sets"), std::string("pivot_breakout"), tf}) {
    Json& next = (*node)[step];
    if (!next.is_object()) next = Json::object();
    node = &next;
  }
  (*node)["prediction_threshold"] = threshold;
  (*node)["training_data_weeks"] = weeks;

  Json out = Json::object();
  out["strategies_config"]["pivot_breakout"][tf] = std::move(pb);
  out["ml_params"] = std::move(ml);
  // The mode alone decides the ML filter for a trial, whatever the configuration says. At most one
  // of the two model flags below is true, and both are false without ML.
  out["filters_enabled"] = Json{{"ml_signal_filter", _optimizer_uses_ml(mode)}};
  out["optimizer_runtime"] = Json{{"mode", mode},
                                  {"use_existing_model_only", mode == "with_ml_existing"},
                                  {"train_if_missing_once", mode == "with_ml_train_if_missing"},
                                  {"quiet_logging", true},
                                  {"progress_friendly", true}};
  return out;
}

Metrics metrics_of(const BacktestResult& r) {
  Metrics m;
  // NaN and infinity become 0 so that they cannot distort score comparisons. PnL keeps its sign,
  // while the ratios and the drawdown are also raised to at least 0.
  m.pnl = std::isfinite(r.total_pnl_usd) ? r.total_pnl_usd : 0;
  m.profit_factor = std::isfinite(r.profit_factor) ? std::max(0.0, r.profit_factor) : 0;
  m.winrate = std::isfinite(r.win_rate_pct) ? std::max(0.0, r.win_rate_pct) : 0;
  m.max_drawdown_pct = std::isfinite(r.max_drawdown_pct) ? std::max(0.0, r.max_drawdown_pct) : 0;
  m.trades = std::max(0LL, static_cast<long long>(r.trades.size()));
  return m;
}

std::string _summarize_result(const EvalResult& r) {
  return r.symbol + " " + r.entry_tf + " | score=" + fmt2(r.score) + " | PF=" + fmt2(r.metrics.profit_factor) +
         " | PnL=" + fmt2(r.metrics.pnl) + " | trades=" + std::to_string(r.metrics.trades);
}

// ---- the run ----

asio::awaitable<Json> main(std::vector<std::string> symbols_in, std::string entry_tf, Json lookback_days,
                           ProgressTextCallback progress_cb, bool dry_run, std::string optimizer_mode, OptimizerEnv env) {
  if (!env.runner) throw std::runtime_error("backtest runner is not available");
  // Shared ownership, because the spawned symbol searches and their trials each keep the state
  // alive for themselves.
  auto st = std::make_shared<RunState>();
  RunState& s = *st;
  s.clock = env.clock ? env.clock : &system_clock();
  s.loop_ex = co_await asio::this_coro::executor;
  s.trial_ex = env.trial_executor ? env.trial_executor : s.loop_ex;
  // Has to follow the choice of the trial executor, on which the strand is built.
  s.file_writes = asio::make_strand(s.trial_ex);
  s.progress = std::move(progress_cb);
  s.started = s.clock->monotonic();
  // Configuration is reloaded before it is read, and the state then keeps its own copy, so changes
  // made later do not alter a search in progress.
  if (env.reload_config) env.reload_config();
  else load_config(true);
  // Moved only now because the lines above still read the clock, the executor and the reload hook
  // from `env`.
  s.env = std::move(env);
  s.config = CONFIG();
  if (const Json* op = cfg_child_obj(s.config, "optimizer_params")) s.settings = *op;
  else s.settings = Json::object();

  s.tf = tf_key(entry_tf);
  s.mode = _normalize_optimizer_mode(optimizer_mode);
  // The argument comes first, then duration_days from the settings, then 90; the result is at
  // least 7, so a request for 3 days runs over 7.
  std::optional<long long> days = as_whole(lookback_days);
  if (!days) {
    const Json* dd = cfg_child(s.settings, "duration_days");
    days = dd ? as_whole(*dd) : std::nullopt;
  }
  s.days = std::max(7LL, days.value_or(90));
  s.metric = cfg_get<std::string>(s.settings, "metric_to_optimize", "robust_score");
  if (const Json* hb = cfg_child(s.settings, "progress_heartbeat_sec"); hb && !hb->is_null())
    s.heartbeat_sec = std::max(30.0, as_real(*hb).value_or(180.0));
  // The floor also guarantees that the heartbeat's first wait, the smaller of 30 s and the
  // interval, is a full 30 s.
  s.heartbeat_sec = std::max(30.0, s.heartbeat_sec);
  if (const Json* ce = cfg_child(s.settings, "cache_enabled"); ce && !ce->is_null())
    s.cache_enabled = json_to_bool(*ce).value_or(true);

  const std::vector<std::string> symbols = clean_symbols(symbols_in);
  // Leaves before the cache and card files are loaded; an empty selection is answered with a
  // message, not an exception.
  if (symbols.empty()) co_return Json{{"ok", false}, {"message", "Оптимизатор: не выбраны монеты."}, {"payload", nullptr}};

  // Cut to the UTC day once, so both dates come from the same instant and all trials test the same
  // window even if the search runs past midnight.
  const auto today = std::chrono::floor<std::chrono::days>(s.clock->now());
  s.end_date = utc_date(today);
  s.start_date = utc_date(today - std::chrono::days(s.days));

  s.space = _build_search_space(s.tf, s.settings, s.config);
  s.R = runs_per_symbol(s.space);
  s.N = static_cast<long long>(symbols.size());
  // Needs the search space and the cleaned symbols, and must be set before the total estimate
  // below, which multiplies by it.
  s.T = std::max(1LL, s.R * s.N);

  LoadedFile cache = _load_eval_cache(s.settings);
  s.cache = std::move(cache.data);
  s.cache_broken = cache.broken;
  // The hash comes before the average, which uses it to pick the cache entries of this same
  // context.
  s.context_hash = _build_eval_context_hash(s.tf, s.days, s.settings, s.mode, s.config);
  s.cached_average = _average_cached_run_seconds(s.cache, s.context_hash, s.tf, s.days);
  s.first_total_estimate = s.total_from(s.cached_average);
  {
    ProgressView v;
    v.symbol_count = s.N;
    v.tf = s.tf;
    v.days = s.days;
    v.runs_per_symbol = s.R;
    v.total = s.T;
    v.elapsed_sec = s.elapsed();
    v.remaining_sec = _estimate_remaining_seconds(0, s.T, s.cached_average);
    v.total_estimate_sec = s.first_total_estimate;
    v.status = "подготовка к запуску";
    co_await send_progress(s, v);
  }
  // Existing cards are loaded first and new ones are put into the same document, so saving keeps
  // the cards of symbols and timeframes that were not part of this run.
  LoadedFile card_file = _load_optimal_map(s.settings);
  auto cards = std::make_shared<Json>(std::move(card_file.data));

  // Every symbol's search at once; outcomes in symbol order.
  std::vector<SymbolOutcome> outcomes;
  {
    using Op = decltype(asio::co_spawn(s.loop_ex, run_symbol(st, std::string(), 0, dry_run, cards), asio::deferred));
    std::vector<Op> ops;
    // The results come back in this same order, so the symbol number i + 1 shown in progress
    // matches the position in the outcomes.
    for (std::size_t i = 0; i < symbols.size(); ++i)
      ops.push_back(asio::co_spawn(s.loop_ex, run_symbol(st, symbols[i], static_cast<long long>(i) + 1, dry_run, cards),
                                   asio::deferred));
    auto [order, errors, values] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                       .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    // The trials are over: the shared candles and frames are freed off the loop.
    auto drop = [held = std::exchange(s.candles, nullptr)]() mutable { held.reset(); };
    co_await run_blocking_on(s.trial_ex, std::move(drop));
    // Checked before the individual errors, so a stopped run ends as one cancellation, and before
    // saving, so no cards are written for it.
    co_await throw_if_cancelled();
    // run_symbol already turns ordinary failures into outcomes; an error that still arrives here
    // ends the whole run before anything is saved.
    for (auto& e : errors)
      if (e) std::rethrow_exception(e);
    outcomes = std::move(values);
  }

  std::vector<EvalResult> results;
  std::vector<std::string> failures;
  for (auto& o : outcomes) {
    if (o.best) results.push_back(std::move(*o.best));
    else failures.push_back(o.failure);
  }

  std::optional<std::filesystem::path> saved;
  // A dry run, or a run in which all symbols failed, leaves both the card file and the in-memory
  // map as they were.
  if (!dry_run && !results.empty()) {
    auto save = [settings = s.settings, doc = *cards, broken = card_file.broken, now = s.clock->now()] {
      return _save_optimal_map(settings, doc, broken, now);
    };
    // Uses the same strand as the cache writes, so file work stays in order and off the loop. The
    // lambda owns copies of the document and settings.
    std::filesystem::path written = co_await run_blocking_on(s.file_writes, std::move(save));
    saved = std::move(written);
    // Follows the write, so if saving throws, the map in memory has not yet moved ahead of the
    // file.
    refill_optimal_params_map(*cards);
  }

  Json failures_json = Json::array();
  for (const auto& f : failures) failures_json.push_back(f);
  if (results.empty()) {
    std::string msg = "Оптимизатор: не удалось получить ни одного результата.";
    if (!failures.empty()) {
      std::string joined;
      // At most three reasons go into the text, joined by "; "; the payload carries the full list.
      for (std::size_t i = 0; i < failures.size() && i < 3; ++i) joined += (i ? "; " : "") + failures[i];
      msg += " Ошибки: " + joined;
    }
    co_return Json{{"ok", false}, {"message", msg}, {"payload", Json{{"failures", failures_json}}}};
  }

  std::string msg = "Оптимизатор завершен: сохранено " + std::to_string(results.size()) + " карт(ы) | TF=" + s.tf +
                    " | окно=" + std::to_string(s.days) + " дн. | режим=" + s.mode;
  // The message shows just the file name, while the payload holds the whole path, or null when
  // nothing was written.
  if (saved) msg += "\nФайл карты: " + saved->filename().string();
  if (s.cache_hits > 0) msg += "\nКэш: " + std::to_string(s.cache_hits) + " прогон(ов) взято из кэша.";
  // Lists the first five results in symbol order, not by score; failures are only counted here and
  // their texts go into the payload.
  for (std::size_t i = 0; i < results.size() && i < 5; ++i) msg += "\n• " + _summarize_result(results[i]);
  if (!failures.empty()) msg += "\nОшибки: " + std::to_string(failures.size());

  Json rows = Json::array();
  for (const auto& r : results) rows.push_back(r.to_json());
  Json payload = Json::object();
  payload["entry_tf"] = s.tf;
  payload["lookback_days"] = s.days;
  payload["saved_count"] = results.size();
  payload["saved_path"] = saved ? Json(saved->string()) : Json(nullptr);
  payload["cache_hits"] = s.cache_hits;
  payload["results"] = std::move(rows);
  payload["failures"] = std::move(failures_json);
  payload["dry_run"] = dry_run;
  payload["optimizer_mode"] = s.mode;
  co_return Json{{"ok", true}, {"message", msg}, {"payload", std::move(payload)}};
}

}  // namespace qb::optimizer
