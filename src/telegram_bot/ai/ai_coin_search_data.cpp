/*
 * Gathers what an AI coin search is told about its candidate symbols and renders it as a text
 * block with a header and a line per candidate. The collecting coroutine fills one data object in
 * order: portfolio symbols, live statistics and cooldowns, backtest totals, market statistics, a
 * scan for further coins, volume ranks, BTC correlations, and the symbols an answer may name.
 * Later steps read what earlier ones stored, so ranks need the final candidate list and the text
 * needs the rest. Exchange replies go through one shared read record, so the portfolio, scan and
 * listing steps use the same answers. An ordinary failure leaves its part empty and the search
 * goes on, while a cancelled operation is thrown on to the caller.
 */
#include "accounting/statistics.hpp"
#include "accounting/symbol_performance.hpp"
#include "config/config.hpp"
#include "market/market_scanner.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/files.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/exchange/futures_client.hpp"
#include "runtime/runtime_context.hpp"
#include "telegram_bot/ai/ai_apply.hpp"
#include "telegram_bot/ai/ai_coin_search.hpp"
#include "telegram_bot/ai/ai_context.hpp"
#include "telegram_bot/backtest/backtest_run.hpp"
#include "telegram_bot/handlers_registry.hpp"
#include "telegram_bot/operator/handlers_search.hpp"
#include "telegram_bot/symbol_cards.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cmath>
#include <map>

namespace qb {

namespace asio = boost::asio;
using telegram::Context;

namespace ai_coin_search_data_detail {

std::shared_ptr<spdlog::logger> us_log() { return get_logger("telegram_bot.ai"); }

std::string us_sym(const std::string& s) { return text::to_upper(text::trim(s)); }
std::string us_sym(const Json& v) { return v.is_string() ? us_sym(v.get<std::string>()) : std::string(); }
// The size test refuses the bare text "USDT", which has no base coin in front of the suffix.
bool us_is_usdt(const std::string& s) { return s.size() > 4 && s.compare(s.size() - 4, 4, "USDT") == 0; }

// A missing key and an unreadable value both become 0, so callers cannot tell them from a real
// zero and treat 0 as "no data".
double us_num(const Json* v) { return v ? _ai_coerce_float(*v).value_or(0.0) : 0.0; }


// The first of `keys` whose value reads as a non-zero number (0 when none).
double us_first_nonzero(const Json& node, std::initializer_list<const char*> keys) {
  // A key holding 0 does not end the search: {"total_pnl_usd": 0, "pnl": 3} gives 3 when both keys
  // are asked for in that order.
  for (const char* k : keys)
    if (double v = us_num(cfg_child(node, k)); v != 0.0) return v;
  return 0.0;
}
// The first of `keys` present (read as a number).
double us_first_present(const Json& node, std::initializer_list<const char*> keys) {
  // Unlike the non-zero variant, the first key that is not null decides even when it reads as 0,
  // so a real zero is not replaced by a later alias.
  for (const char* k : keys)
    if (const Json* v = cfg_child(node, k); v && !v->is_null()) return us_num(v);
  return 0.0;
}

std::string us_tf(const Json* v) { return v && v->is_string() ? text::to_lower(text::trim(v->get<std::string>())) : ""; }

// It just reports whether the error is a cancellation; the rethrow is the bare throw in the
// caller's catch block. Swallowing a cancellation there would let a search that was told to stop
// carry on with its next request.
bool us_rethrow_if_aborted(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

// The first of "data", "result", "rows", "items", "tickers" holding a non-empty list or mapping.
const Json& us_unwrap(const Json& reply) {
  // Returns a reference into the argument, or the argument itself when no wrapper key fits, so the
  // reply has to outlive the result. An empty container is passed over: {"data": [], "rows": [1]}
  // yields the rows list.
  if (reply.is_object())
    for (const char* k : {"data", "result", "rows", "items", "tickers"})
      if (const Json* v = cfg_child(reply, k); v && (v->is_array() || v->is_object()) && !v->empty()) return *v;
  return reply;
}

// Entries with a positive volume.
bool us_valid_stats(const Json& stats) {
  if (!stats.is_object() || stats.empty()) return false;
  // One entry with volume is enough to accept the whole mapping; zero volume throughout counts as
  // no usable market data.
  for (auto it = stats.begin(); it != stats.end(); ++it)
    if (us_num(cfg_child(*it, "vol_quote_24h")) > 0) return true;
  return false;
}

// Normalised entries of the symbols the ticker mapping holds.
Json us_normalized_for(const Json& mapping, const std::vector<std::string>& symbols, const std::string& btc) {
  // Symbols without a ticker are dropped before normalising, and with none left the result is an
  // empty object, which callers read as "nothing found".
  std::vector<std::string> present;
  present.reserve(symbols.size());
  for (const auto& s : symbols)
    if (mapping.contains(s)) present.push_back(s);
  Json out = Json::object();
  if (present.empty()) return out;
  for (const auto& [sym, snap] : normalize_market_snapshot(mapping, present, btc)) out[sym] = snap.to_json();
  return out;
}

bool us_fresh(const Json* stamp, double now) {
  if (!stamp) return false;
  const auto t = _ai_coerce_float(*stamp);
  // The age is bounded on both sides: a stamp slightly ahead of the clock passes, but one further
  // ahead than the maximum age is refused, so a clock set back cannot keep a cache alive
  // indefinitely. Zero, negative and unreadable stamps count as stale.
  return t && *t > 0 && now - *t <= AI_UNIVERSE_CACHE_MAX_AGE_SEC && now - *t >= -AI_UNIVERSE_CACHE_MAX_AGE_SEC;
}

// The exchange replies of one search, each read at most once.
struct UsReads {
  std::shared_ptr<FuturesClient> client;
  AIUniverseProbe* probe = nullptr;
  bool tickers_read = false;
  std::optional<Json> tickers_reply;  // as sent
  Json tickers_map = Json::object();  // SYMBOL -> ticker
  bool info_read = false;
  std::optional<Json> info_reply;
};

asio::awaitable<void> us_read_tickers(UsReads& r, RuntimeStore& store) {
  if (r.tickers_read || !r.client) co_return;
  // Set before the request, so a failure or an exchange without this operation is also remembered
  // and later callers return at once with the empty map.
  r.tickers_read = true;
  if (!r.client->has_operation("futures_ticker")) co_return;
  try {
    if (r.probe) ++r.probe->ticker_calls;
    Json reply = co_await r.client->futures_ticker();
    // The payload is a reference into the reply, so the stored copy and the symbol map have to be
    // made before the reply is moved away below.
    const Json& payload = us_unwrap(reply);
    store.set<Json>(store_keys::UNIVERSE_MARKET_SNAPSHOT_RAW, payload);
    r.tickers_map = _ai_coerce_snapshot_dict(payload);
    r.tickers_reply = std::move(reply);
  } catch (const boost::system::system_error& e) {
    if (us_rethrow_if_aborted(e)) throw;
    QB_LOG_WARNING(us_log(), "[AI][UNIVERSE] 24h tickers failed: {}", e.what());
  } catch (const std::exception& e) {
    QB_LOG_WARNING(us_log(), "[AI][UNIVERSE] 24h tickers failed: {}", e.what());
  }
}

asio::awaitable<void> us_read_info(UsReads& r) {
  if (r.info_read || !r.client) co_return;
  // Marked before the await for the same reason as the tickers: the scan and the later symbol
  // listing both ask for this reply, and the second call has to be a no-op even after a failure.
  r.info_read = true;
  try {
    if (r.probe) ++r.probe->exchange_info_calls;
    Json reply = co_await r.client->futures_exchange_info();
    r.info_reply = std::move(reply);
  } catch (const boost::system::system_error& e) {
    if (us_rethrow_if_aborted(e)) throw;
    QB_LOG_WARNING(us_log(), "[AI][UNIVERSE] exchangeInfo failed: {}", e.what());
  } catch (const std::exception& e) {
    QB_LOG_WARNING(us_log(), "[AI][UNIVERSE] exchangeInfo failed: {}", e.what());
  }
}

// Market entries of `symbols` from the search's one ticker read; without it, the scanner's
// sources for at most 400 symbols. Empty on failure.
asio::awaitable<Json> us_fetch_market(UsReads& r, RuntimeStore& store, const std::vector<std::string>& symbols,
                                      const std::string& btc) {
  if (!r.client || symbols.empty()) co_return Json::object();
  // Costs a request on the first call of a search; afterwards the portfolio and the scan are both
  // served from the same ticker map.
  co_await us_read_tickers(r, store);
  Json out = us_normalized_for(r.tickers_map, symbols, btc);
  if (us_valid_stats(out)) co_return out;
  // If a ticker reply did arrive but gave these symbols no volume, the answer stays empty and the
  // scanner is not asked. The scanner route is left for a missing reply, and the limit of 400
  // symbols bounds the work it can cause.
  if (r.tickers_reply || symbols.size() > 400) co_return Json::object();
  try {
    std::vector<std::string> syms = symbols;
    std::string b = btc.empty() ? std::string("BTCUSDT") : btc;
    MarketSnapshots snaps = co_await fetch_universe_market_stats_from_exchange(std::move(syms), r.client, std::move(b));
    Json j = Json::object();
    for (const auto& [sym, snap] : snaps) j[sym] = snap.to_json();
    co_return j;
  } catch (const boost::system::system_error& e) {
    if (us_rethrow_if_aborted(e)) throw;
  } catch (const std::exception&) {
  }
  co_return Json::object();
}

// Failure and an unexpected reply shape both give an empty array, which later yields no closes, so
// one bad symbol just goes without a correlation. Cancellation still propagates.
asio::awaitable<Json> us_fetch_klines(std::shared_ptr<FuturesClient> client, std::string symbol) {
  try {
    // Seven days of hourly candles: 7 * 24 = 168.
    Json params{{"symbol", symbol}, {"interval", "1h"}, {"limit", 168}};
    Json reply = co_await client->futures_klines(std::move(params));
    // Copied out of the reply, because the unwrapped list is a reference into it.
    Json rows = us_unwrap(reply);
    if (rows.is_array()) co_return rows;
  } catch (const boost::system::system_error& e) {
    if (us_rethrow_if_aborted(e)) throw;
  } catch (const std::exception&) {
  }
  co_return Json::array();
}

// Work list shared by reference between the workers. The rows have the same length as the symbols
// and rows[i] belongs to symbols[i]; next is the first index not yet taken.
struct UsKlineJobs {
  std::shared_ptr<FuturesClient> client;
  std::vector<std::string> symbols;
  std::vector<Json> rows;
  std::size_t next = 0;
  int in_flight = 0;
  AIUniverseProbe* probe = nullptr;
};

asio::awaitable<void> us_kline_worker(UsKlineJobs& jobs) {
  while (jobs.next < jobs.symbols.size()) {
    // The index is taken and advanced with no co_await in between, so workers that interleave on
    // one thread do not fetch the same symbol twice. The in-flight count likewise goes up before
    // the request and down after it, which is what makes the recorded maximum meaningful.
    const std::size_t i = jobs.next++;
    ++jobs.in_flight;
    if (jobs.probe) {
      ++jobs.probe->kline_calls;
      jobs.probe->klines_in_flight_max = std::max(jobs.probe->klines_in_flight_max, jobs.in_flight);
    }
    Json rows = co_await us_fetch_klines(jobs.client, jobs.symbols[i]);
    --jobs.in_flight;
    // Written by index and not appended, since the requests may finish in a different order from
    // the one they were started in.
    jobs.rows[i] = std::move(rows);
  }
}

// Klines of every symbol, at most six requests at a time, in the symbols' order.
asio::awaitable<std::vector<Json>> us_klines_of(std::shared_ptr<FuturesClient> client,
                                                std::vector<std::string> symbols, AIUniverseProbe* probe) {
  using namespace asio::experimental::awaitable_operators;
  // Lives in this coroutine's frame, which stays suspended until the workers are done, so their
  // references remain valid.
  UsKlineJobs jobs;
  jobs.client = std::move(client);
  // Sized before the symbols are moved away on the next line; afterwards their count could no
  // longer be read from the parameter.
  jobs.rows.assign(symbols.size(), Json::array());
  jobs.symbols = std::move(symbols);
  jobs.probe = probe;
  // The number of workers is the limit on parallel requests. The && operator waits for them
  // together and cancels the rest if one throws; with fewer than six symbols the spare workers
  // find no index left and return.
  co_await (us_kline_worker(jobs) && us_kline_worker(jobs) && us_kline_worker(jobs) && us_kline_worker(jobs) &&
            us_kline_worker(jobs) && us_kline_worker(jobs));
  co_return std::move(jobs.rows);
}

// Accepts a plain list of runs, or an object searched in order: the chat's own list, then "runs",
// then the lists under its other keys together. A chat whose own list is empty gets no runs and
// not those of others. The pointers refer into the history, which has to outlive them.
std::vector<const Json*> us_history_runs(const Json& history, const std::string& chat_key) {
  std::vector<const Json*> out;
  auto take = [&](const Json& list) {
    for (const Json& r : list)
      if (r.is_object()) out.push_back(&r);
  };
  if (history.is_array()) {
    take(history);
  } else if (history.is_object()) {
    if (const Json* v = cfg_child(history, chat_key.c_str()); v && v->is_array()) take(*v);
    else if (const Json* runs = cfg_child(history, "runs"); runs && runs->is_array()) take(*runs);
    else
      for (auto it = history.begin(); it != history.end(); ++it)
        if (it->is_array()) take(*it);
  }
  return out;
}

// Running sums for one symbol. Win rates are held multiplied by their trades until the end, and
// profit factors are kept one by one for a plain mean.
struct UsAgg {
  double pnl = 0, trades = 0, wr_weighted = 0;
  std::vector<double> pfs;
};

void us_add(std::map<std::string, UsAgg>& agg, const std::string& sym, double pnl, double trades, double wr,
            double pf) {
  UsAgg& a = agg[sym];
  a.pnl += pnl;
  a.trades += trades;
  // Weighting by trades keeps a tiny run from counting as much as a large one: 10 trades at 0.6
  // and 30 at 0.4 add up to 6 + 12 = 18, and 18 / 40 gives 0.45, not the plain mean of 0.5.
  a.wr_weighted += wr * trades;
  // A profit factor of 0 also stands for a missing one, so it is left out of the mean instead of
  // pulling it down.
  if (pf > 0) a.pfs.push_back(pf);
}

}  // namespace ai_coin_search_data_detail

using namespace ai_coin_search_data_detail;

// A value replaces the default in the settings type when it is present and readable; a missing or
// malformed entry leaves that default in place.
AIUniverseSettings _ai_universe_settings(const Json& cfg) {
  AIUniverseSettings s;
  if (const Json* b = cfg_find(cfg, "market.btc_symbol"); b && !b->is_null())
    s.btc_symbol = us_sym(json_scalar_text(*b));
  if (const Json* scan = cfg_child_obj(cfg, "ai_universe_scan")) {
    if (const Json* v = cfg_child(*scan, "min_vol_quote_24h"))
      if (auto d = _ai_coerce_float(*v)) s.min_vol_quote_24h = *d;
    if (const Json* v = cfg_child(*scan, "min_abs_price_ch_24h"))
      if (auto d = _ai_coerce_float(*v)) s.min_abs_price_ch_24h = *d;
    if (const Json* v = cfg_child(*scan, "compute_corr_btc_7d"); v && !v->is_null()) s.compute_corr_btc_7d = cfg_truthy(*v);
    // Clamped while still a double, so a huge number cannot overflow the conversion to int: 5000
    // becomes 1000, -5 becomes 0 and 2.7 is cut to 2. A limit of 0 leaves no coins to correlate.
    if (const Json* v = cfg_child(*scan, "corr_limit"))
      if (auto d = _ai_coerce_float(*v)) s.corr_limit = static_cast<int>(std::max(0.0, std::min(*d, 1000.0)));
  }
  return s;
}

// The first key that is not null decides alone. If its value cannot be read as a time, the run
// counts as undated and the remaining keys are not tried.
std::optional<double> _ai_universe_run_time(const Json& run) {
  for (const char* k : {"run_started_at", "run_finished_at", "finished_at", "timestamp", "created_at", "dt", "time",
                        "finished"}) {
    const Json* v = cfg_child(run, k);
    if (!v || v->is_null()) continue;
    if (v->is_number() && !v->is_boolean()) {
      double t = v->get<double>();
      if (!std::isfinite(t)) return std::nullopt;
      // Numbers above ten billion are taken as milliseconds: 1700000000000 becomes 1700000000
      // seconds, while 1700000000 is kept as it is.
      return t > 10'000'000'000.0 ? t / 1000.0 : t;
    }
    if (v->is_string()) {
      if (auto t = parse_utc_time(v->get<std::string>())) return to_epoch_seconds(*t);
      return std::nullopt;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Selects runs by date, adds up their results per candidate symbol, and turns the sums into
// averages at the end. The history may be null, which gives an empty result.
AIUniverseBacktest _ai_universe_backtest_aggregate(const Json& history, const std::string& chat_key,
                                                   const std::set<std::string>& candidate_set,
                                                   const std::string& entry_tf, int days, int max_runs,
                                                   double now_sec) {
  AIUniverseBacktest out;
  const std::vector<const Json*> runs = us_history_runs(history, chat_key);
  if (runs.empty()) return out;
  const std::size_t limit = static_cast<std::size_t>(max_runs > 0 ? max_runs : 5);
  // With seven days and a current time of 1,000,000 the cutoff is 1,000,000 - 604,800 = 395,200,
  // and a run stamped exactly there is still inside.
  const double cutoff = now_sec - static_cast<double>(days) * 86400.0;
  std::vector<std::pair<double, const Json*>> timed, in_window;
  for (const Json* r : runs) {
    const auto t = _ai_universe_run_time(*r);
    // Undated runs get time 0 and so sort behind the dated ones; they can be chosen through the
    // full list but not through the window.
    timed.emplace_back(t.value_or(0.0), r);
    if (t && *t >= cutoff) in_window.emplace_back(*t, r);
  }
  auto newest_first = [](const auto& a, const auto& b) { return a.first > b.first; };
  // If no run lies in the window, the newest runs of the whole history are used instead, and the
  // fallback flag lets the header say so.
  std::vector<std::pair<double, const Json*>>& chosen = in_window.empty() ? timed : in_window;
  out.fallback = in_window.empty();
  // Stable, so runs with equal times, including the undated ones, keep their order from the
  // history.
  std::stable_sort(chosen.begin(), chosen.end(), newest_first);
  // The cut comes before the timeframe check below, so the count of selected runs also includes
  // runs that are then passed over.
  if (chosen.size() > limit) chosen.resize(limit);
  out.runs_selected = static_cast<int>(chosen.size());

  std::map<std::string, UsAgg> agg;
  for (const auto& [t, run] : chosen) {
    std::string tf;
    const Json* params = cfg_child(*run, "params");
    // The run's parameters are asked before its top level, and the first non-empty timeframe is
    // the one compared.
    for (const Json* v : {params ? cfg_child(*params, "active_tf") : nullptr,
                          params ? cfg_child(*params, "entry_tf") : nullptr, cfg_child(*run, "entry_tf"),
                          cfg_child(*run, "active_tf")}) {
      tf = us_tf(v);
      if (!tf.empty()) break;
    }
    // A run that names no timeframe is kept; one is dropped when it names a different one.
    if (!tf.empty() && tf != entry_tf) continue;
    for (const char* k : {"run_id", "id"}) {
      const Json* v = cfg_child(*run, k);
      if (!v || v->is_null()) continue;
      const std::string id = text::trim(json_scalar_text(*v));
      if (!id.empty()) out.run_ids.push_back(id);
      break;
    }
    const Json* results = cfg_child(*run, "results");
    // A non-empty result list takes precedence over the per-symbol mappings, and the continue
    // after the loop keeps a run that carries both from being counted twice.
    if (results && results->is_array() && !results->empty()) {
      for (const Json& res : *results) {
        if (!res.is_object() || res.contains("error")) continue;
        std::string sym;
        for (const char* k : {"symbol", "sym", "ticker"})
          if (const Json* v = cfg_child(res, k); v && v->is_string()) {
            sym = us_sym(*v);
            break;
          }
        if (!candidate_set.count(sym)) continue;
        const double pnl = us_first_nonzero(res, {"total_pnl_usd", "total_pnl", "pnl_usd", "pnl"});
        const double trades = us_first_nonzero(res, {"total_trades", "trades", "n_trades"});
        // The win rate is wanted as a fraction, so the sources are tried in turn: a direct rate,
        // then a percentage (55 becomes 0.55), then wins over trades (11 of 20 is also 0.55). The
        // last one needs a trade count other than 0 to divide by.
        double wr = us_first_nonzero(res, {"win_rate", "wr", "winrate"});
        if (wr == 0.0) wr = us_num(cfg_child(res, "win_rate_pct")) / 100.0;
        if (wr == 0.0 && trades != 0.0) wr = us_first_nonzero(res, {"wins", "n_wins"}) / trades;
        const double pf = us_first_present(res, {"profit_factor", "pf"});
        us_add(agg, sym, pnl, trades, wr, pf);
      }
      continue;
    }
    // Without a result list, the first of these keys that holds an object is used, with symbols as
    // its keys; a run with neither form adds nothing.
    const Json* per = nullptr;
    for (const char* k : {"per_symbol", "symbols", "stats_by_symbol"})
      if (const Json* v = cfg_child(*run, k); v && v->is_object()) {
        per = v;
        break;
      }
    if (!per) continue;
    for (auto it = per->begin(); it != per->end(); ++it) {
      const std::string sym = us_sym(it.key());
      if (!candidate_set.count(sym) || !it->is_object()) continue;
      us_add(agg, sym, us_first_nonzero(*it, {"pnl", "pnl_usd", "total_pnl", "pnl_total"}),
             us_first_nonzero(*it, {"trades", "total_trades", "n_trades"}), us_first_nonzero(*it, {"win_rate", "wr"}),
             us_first_present(*it, {"profit_factor", "pf"}));
    }
  }
  for (const auto& [sym, a] : agg) {
    // The profit factor is a plain mean over the entries that had one: 1.0 and 2.0 give 1.5
    // whatever their trade counts. It stays 0 when there was none.
    double pf = 0;
    for (double p : a.pfs) pf += p;
    if (!a.pfs.empty()) pf /= static_cast<double>(a.pfs.size());
    out.aggregate[sym] = Json{{"pnl", a.pnl},
                              {"trades", a.trades},
                              {"win_rate", a.trades != 0 ? a.wr_weighted / a.trades : 0.0},
                              {"pf", pf}};
  }
  return out;
}

// Takes the fifth element of a candle row as its close. Short rows and unreadable closes are
// skipped, so the result can be shorter than the input and its positions need not match the rows.
std::vector<double> _closes_from_klines(const Json& rows) {
  std::vector<double> out;
  if (!rows.is_array()) return out;
  out.reserve(rows.size());
  for (const Json& row : rows) {
    if (!row.is_array() || row.size() < 5) continue;
    if (auto c = _ai_coerce_float(row[4])) out.push_back(*c);
  }
  return out;
}

// Gives simple relative changes: closes 100, 110, 99 become 0.1 and -0.1. A step from a zero or
// negative close is left out because it cannot be divided by, and fewer than two closes give an
// empty list.
std::vector<double> _returns_from_closes(const std::vector<double>& closes) {
  std::vector<double> out;
  for (std::size_t i = 1; i < closes.size(); ++i)
    if (closes[i - 1] > 0) out.push_back((closes[i] - closes[i - 1]) / closes[i - 1]);
  return out;
}

std::optional<double> _pearson(const std::vector<double>& a, const std::vector<double>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n < 10) return std::nullopt;
  // The series are lined up at their newest ends: with lengths 167 and 50, the last 50 values of
  // both are compared. A coin listed for a few days is thus matched with the same number of recent
  // BTC hours.
  const double* x = a.data() + (a.size() - n);
  const double* y = b.data() + (b.size() - n);
  double mx = 0, my = 0;
  for (std::size_t i = 0; i < n; ++i) {
    mx += x[i];
    my += y[i];
  }
  mx /= static_cast<double>(n);
  my /= static_cast<double>(n);
  double cov = 0, vx = 0, vy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    cov += (x[i] - mx) * (y[i] - my);
    vx += (x[i] - mx) * (x[i] - mx);
    vy += (y[i] - my) * (y[i] - my);
  }
  // A constant series has no variance and would divide by zero, so there is no correlation to
  // report. The sums are not divided by n because that factor cancels out in the ratio.
  if (vx == 0 || vy == 0) return std::nullopt;
  const double r = cov / std::sqrt(vx * vy);
  if (!std::isfinite(r)) return std::nullopt;
  return r;
}

std::pair<std::string, double> _pick_overrides_for_symbol(const Json& overrides, const std::string& symbol) {
  std::string group = "other";
  double rm = 1.0;
  const Json* symbols = cfg_child(overrides, "symbols");
  const Json* entry = symbols && symbols->is_object() ? cfg_child(*symbols, symbol.c_str()) : nullptr;
  // An entry under "symbols" settles the matter alone, even if it lacks a field; the defaults
  // "other" and 1.0 fill the gap and the "per_symbol" section is not consulted.
  if (entry && entry->is_object()) {
    if (const Json* g = cfg_child(*entry, "group"); g && g->is_string() && !text::trim(g->get<std::string>()).empty())
      group = text::trim(g->get<std::string>());
    if (const Json* m = cfg_child(*entry, "risk_multiplier"))
      if (auto d = _ai_coerce_float(*m)) rm = *d;
    return {group, rm};
  }
  const Json* per = cfg_child(overrides, "per_symbol");
  const Json* p = per && per->is_object() ? cfg_child(*per, symbol.c_str()) : nullptr;
  if (p && p->is_object()) {
    const Json* risk = cfg_child(*p, "risk");
    const std::string r = risk && risk->is_string() ? text::to_lower(text::trim(risk->get<std::string>())) : "";
    // The older word scale maps to multipliers 0.5, 1.0 and 1.5, and an absent or unknown word
    // counts as 1.0. The group stays "other" on this path.
    rm = r == "low" ? 0.5 : r == "high" ? 1.5 : 1.0;
  }
  return {group, rm};
}

// Builds one line from data already collected, for instance "- ABCUSDT (src=PORT): live[pnl=+12.3,
// wr=0.55, tr=20, zone=?] | bt7d[n/a] | mkt[n/a] | ov[group=other, rm=1.00] | allow=OK". Missing
// live statistics show as zeros, whereas a missing backtest or market entry shows as n/a.
std::string _ai_universe_candidate_line(const AIUniverseData& d, const std::string& sym, int days) {
  const bool port = std::find(d.portfolio_syms.begin(), d.portfolio_syms.end(), sym) != d.portfolio_syms.end();
  const Json* live = cfg_child(d.live, sym.c_str());
  const double lpnl = live ? us_num(cfg_child(*live, "total_pnl")) : 0.0;
  const double lwr = live ? us_num(cfg_child(*live, "win_rate")) : 0.0;
  const double ltr = live ? us_num(cfg_child(*live, "total_trades")) : 0.0;
  std::string zone = "?";
  if (live)
    if (const Json* z = cfg_child(*live, "zone"); z && z->is_string() && !z->get<std::string>().empty())
      zone = z->get<std::string>();
  // Adding 0.0 turns a negative zero into a positive one, so the signed format prints +0.0 and not
  // -0.0 for an exact zero.
  std::string line = "- " + sym + " (src=" + (port ? "PORT" : "SCAN") + "): live[pnl=" +
                     fmt::format("{:+.1f}", lpnl + 0.0) + ", wr=" + fmt::format("{:.2f}", lwr) +
                     ", tr=" + fmt::format("{:.0f}", ltr) + ", zone=" + zone + "] | bt" + std::to_string(days) + "d";
  if (const Json* bt = cfg_child(d.backtest.aggregate, sym.c_str())) {
    line += "[pnl=" + fmt::format("{:+.1f}", us_num(cfg_child(*bt, "pnl")) + 0.0) +
            ", pf=" + fmt::format("{:.2f}", us_num(cfg_child(*bt, "pf"))) +
            ", wr=" + fmt::format("{:.2f}", us_num(cfg_child(*bt, "win_rate"))) +
            ", tr=" + fmt::format("{:.0f}", us_num(cfg_child(*bt, "trades"))) + "]";
  } else {
    line += "[n/a]";
  }
  if (const Json* m = cfg_child(d.market, sym.c_str()); m && m->is_object()) {
    const Json* corr = cfg_child(*m, "corr_btc_7d");
    const auto c = corr ? _ai_coerce_float(*corr) : std::nullopt;
    line += " | mkt[vol24=" + fmt::format("{:.0f}", us_num(cfg_child(*m, "vol_quote_24h"))) +
            ", ch24=" + fmt::format("{:+.1f}%", us_num(cfg_child(*m, "price_ch_24h")) + 0.0) +
            ", ch7=" + fmt::format("{:+.1f}%", us_num(cfg_child(*m, "price_ch_7d")) + 0.0) +
            ", volRank=" + fmt::format("{:.2f}", us_num(cfg_child(*m, "vol_rank"))) +
            ", corrBTC7d=" + (c ? fmt::format("{:+.2f}", *c + 0.0) : std::string("n/a")) + "]";
  } else {
    line += " | mkt[n/a]";
  }
  const auto [group, rm] = _pick_overrides_for_symbol(d.overrides, sym);
  line += " | ov[group=" + group + ", rm=" + fmt::format("{:.2f}", rm) + "]";
  // Allowed unless a cooldown entry says otherwise. Scanned coins have none, because cooldowns are
  // looked up for the portfolio alone, so they show OK.
  bool allowed = true;
  if (const Json* cd = cfg_child(d.cooldown, sym.c_str()))
    if (const Json* a = cfg_child(*cd, "allowed"); a && a->is_boolean()) allowed = a->get<bool>();
  line += std::string(" | allow=") + (allowed ? "OK" : "COOLDOWN");
  return line;
}

asio::awaitable<AIUniverseData> _ai_universe_collect(Context& ctx, std::string chat_key, int days, int max_runs,
                                                     int max_candidates, AIUniverseProbe* probe) {
  AIUniverseData d;
  auto store = get_app(ctx);
  const double now = ctx.application.clock().now_seconds();
  const AIUniverseSettings st = _ai_universe_settings(CONFIG());
  const std::string btc = st.btc_symbol;
  try {
    d.entry_tf = text::to_lower(text::trim(_get_entry_tf_from_config()));
  } catch (const std::exception&) {
  }
  // Also reached when reading the configured timeframe threw, as the field is then still empty.
  if (d.entry_tf.empty()) d.entry_tf = "1m";

  // Exchange client of the store, else of the bot data.
  UsReads reads;
  reads.probe = probe;
  for (const char* k : {store_keys::EXCHANGE, store_keys::BINANCE_FUTURES, store_keys::BINANCE_CLIENT})
    if (auto* c = store->get<std::shared_ptr<FuturesClient>>(k); c && *c) {
      reads.client = *c;
      break;
    }
  if (!reads.client)
    if (auto* c = ctx.bot_data.get<std::shared_ptr<FuturesClient>>("exchange"); c && *c) reads.client = *c;

  // Portfolio: the selected symbols and the overrides' keys.
  if (const Json* ov = cfg_child_obj(CONFIG(), "ai_bt_overrides")) d.overrides = *ov;
  // The candidate set holds the trimmed, upper-case names of the whole portfolio, whatever their
  // quote currency; just those ending in USDT go on into the portfolio list. The set still filters
  // statistics and keeps its members out of the scan.
  for (const auto& s : SELECTED_SYMBOLS())
    if (auto n = us_sym(s); !n.empty()) d.candidate_set.insert(n);
  for (const char* k : {"symbols", "per_symbol"})
    if (const Json* m = cfg_child(d.overrides, k); m && m->is_object())
      for (auto it = m->begin(); it != m->end(); ++it)
        if (auto n = us_sym(it.key()); !n.empty()) d.candidate_set.insert(n);
  for (const auto& s : d.candidate_set)
    if (us_is_usdt(s)) d.portfolio_syms.push_back(s);

  // Live statistics and cooldowns.
  std::shared_ptr<SymbolPerformanceManager> perf;
  for (const char* k : {store_keys::SYMBOL_PERF_MANAGER, "symbol_performance_manager"})
    if (auto* m = store->get<std::shared_ptr<SymbolPerformanceManager>>(k); m && *m) {
      perf = *m;
      break;
    }
  if (perf) {
    try {
      for (const auto& [key, s] : perf->get_all_stats()) {
        const std::string sym = us_sym(key.first);
        if (!d.candidate_set.count(sym)) continue;
        // The entry timeframe's entry wins; else the first other one.
        const bool own_tf = text::to_lower(text::trim(key.second)) == d.entry_tf;
        if (d.live.contains(sym) && (!own_tf || d.live[sym].value("_own_tf", false))) continue;
        d.live[sym] = Json{{"total_trades", s.total_trades}, {"total_pnl", s.total_pnl}, {"win_rate", s.win_rate},
                           {"zone", s.zone}, {"_own_tf", own_tf}};
      }
      for (auto it = d.live.begin(); it != d.live.end(); ++it) it->erase("_own_tf");
      for (const auto& sym : d.portfolio_syms) {
        // Caught per symbol, so one failing lookup falls back to "allowed" and the other symbols
        // still get their real state.
        try {
          const auto [allowed, reason] = perf->is_symbol_allowed(sym, d.entry_tf);
          d.cooldown[sym] = Json{{"allowed", allowed}, {"reason", reason}};
        } catch (const std::exception&) {
          d.cooldown[sym] = Json{{"allowed", true}, {"reason", "n/a"}};
        }
      }
    } catch (const std::exception& e) {
      // Both tables are cleared together, so a failure halfway does not leave some symbols with
      // statistics and others without.
      d.live = Json::object();
      d.cooldown = Json::object();
      QB_LOG_WARNING(us_log(), "[AI][UNIVERSE] live stats failed: {}", e.what());
    }
  }

  // Backtest runs of the history file.
  {
    // Stays null when the file is missing or cannot be parsed, and the aggregation then returns an
    // empty result.
    Json history;
    if (auto textv = read_file(backtest_history_path())) {
      try {
        history = Json::parse(*textv);
      } catch (const std::exception& e) {
        QB_LOG_WARNING(us_log(), "[AI][UNIVERSE] backtest history unreadable: {}", e.what());
      }
    }
    d.backtest = _ai_universe_backtest_aggregate(history, chat_key, d.candidate_set, d.entry_tf, days, max_runs, now);
  }

  // Market statistics of the portfolio: a cache or a snapshot at most 120 s old, else the exchange.
  Json port_stats = Json::object();
  bool port_from_cache = false;
  if (us_fresh(store->get<Json>(AI_UNIVERSE_STATS_TS_KEY), now)) {
    for (const char* k : {store_keys::UNIVERSE_MARKET_STATS_PORT, store_keys::UNIVERSE_MARKET_STATS_LAST})
      if (const Json* c = store->get<Json>(k); c && us_valid_stats(*c)) {
        port_stats = *c;
        port_from_cache = true;
        break;
      }
  }
  if (!port_from_cache && !d.portfolio_syms.empty() &&
      us_fresh(store->get<Json>(store_keys::UNIVERSE_MARKET_SNAPSHOT_TS), now)) {
    for (const char* k : {store_keys::UNIVERSE_MARKET_SNAPSHOT, "market_universe", store_keys::MARKET_SNAPSHOT}) {
      const Json* raw = store->get<Json>(k);
      // An empty snapshot lets the search move to the next key, but the first one with content is
      // the last looked at, even if it has no usable volume; the exchange is asked afterwards in
      // that case.
      if (!raw || raw->is_null() || raw->empty()) continue;
      Json mapping = _ai_coerce_snapshot_dict(*raw);
      Json normalized = us_normalized_for(mapping, d.portfolio_syms, btc);
      if (us_valid_stats(normalized)) {
        port_stats = std::move(normalized);
        store->set<Json>(store_keys::UNIVERSE_MARKET_SNAPSHOT, mapping);
      }
      break;
    }
  }
  if (!port_from_cache && port_stats.empty()) port_stats = co_await us_fetch_market(reads, *store, d.portfolio_syms, btc);
  // Remembers whether the statistics are newly obtained. Entries reused from the cache must not
  // renew its time stamp at the end, or frequent searches would keep extending the life of old
  // figures.
  const bool port_stamp = !port_from_cache && !port_stats.empty();

  // Scan: liquid, moving coins of the exchange outside the portfolio.
  const int cap = max_candidates > 0 ? max_candidates : 60;
  // The scan gets what the portfolio leaves free, up to 30: with a cap of 60, a portfolio of 45
  // leaves 15, one of 10 leaves 50 and so takes 30, and one of 70 leaves 0 and skips the scan.
  const int places = std::max(0, cap - static_cast<int>(d.portfolio_syms.size()));
  const int scan_take = std::min(30, places);
  Json scan_market = Json::object();
  if (scan_take > 0 && reads.client) {
    co_await us_read_tickers(reads, *store);
    co_await us_read_info(reads);
    SymbolUniverseReplies replies;
    // A failed read is passed on as null, while the ticker field is left untouched when there is
    // no ticker reply.
    replies.exchange_info = reads.info_reply ? *reads.info_reply : Json(nullptr);
    if (reads.tickers_reply) replies.tickers_24h = *reads.tickers_reply;
    std::vector<std::string> all_usdt;
    try {
      const auto listed = co_await get_all_usdt_futures_symbols_from_exchange(ctx, true, replies);
      for (const auto& s : listed)
        if (auto n = us_sym(s); us_is_usdt(n)) all_usdt.push_back(n);
    } catch (const boost::system::system_error& e) {
      if (us_rethrow_if_aborted(e)) throw;
    } catch (const std::exception&) {
    }
    const bool one_shot = reads.client->has_operation("futures_ticker");
    QB_LOG_INFO(us_log(),
                "[AI][UNIVERSE][SCAN] scan_take={} all_usdt={} exch_type={} has_exinfo={} has_ticker24={} "
                "has_ticker={} has_batch={}",
                scan_take, all_usdt.size(), "FuturesClient",
                text::py_bool(reads.client->has_operation("futures_exchange_info")), text::py_bool(one_shot),
                text::py_bool(reads.client->has_operation("futures_symbol_ticker")), text::py_bool(false));
    // Matches the 400-symbol limit in us_fetch_market, which would return nothing for such a list;
    // checking here as well puts the reason in the log.
    if (all_usdt.size() > 400 && !one_shot) {
      QB_LOG_WARNING(us_log(),
                     "[AI][UNIVERSE] Skip SCAN market fetch: too many symbols={} and no one-shot/batch ticker on "
                     "exch={}",
                     all_usdt.size(), "FuturesClient");
    } else if (!all_usdt.empty()) {
      Json market_all = co_await us_fetch_market(reads, *store, all_usdt, btc);
      // Counts volumes in the first 80 entries for the log line; the selection below goes through
      // the whole mapping.
      int nonzero = 0;
      std::size_t seen = 0;
      for (auto it = market_all.begin(); it != market_all.end() && seen < 80; ++it, ++seen)
        if (us_num(cfg_child(*it, "vol_quote_24h")) > 0) ++nonzero;
      QB_LOG_INFO(us_log(), "[AI][UNIVERSE][SCAN] market_all={} nonzero_vol={} sample={}", market_all.size(), nonzero,
                  market_all.empty() ? std::string("None") : market_all.begin().value().dump());
      std::vector<std::pair<double, std::string>> scored;
      for (auto it = market_all.begin(); it != market_all.end(); ++it) {
        const std::string sym = it.key();
        if (d.candidate_set.count(sym)) continue;
        const double vol = us_num(cfg_child(*it, "vol_quote_24h"));
        const double ch = std::fabs(us_num(cfg_child(*it, "price_ch_24h")));
        // Both thresholds have to be met, and a fall counts like a rise because the change is
        // absolute. A volume of 1,000,000 with a 5 percent move scores 700,000 + 1,500 = 701,500,
        // so volume dominates and the move mainly separates coins of similar volume.
        if (vol >= st.min_vol_quote_24h && ch >= st.min_abs_price_ch_24h)
          scored.emplace_back(0.7 * vol + 300.0 * ch, sym);
      }
      // Equal scores are ordered by name, descending, so the same data gives the same selection.
      std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second > b.second;
      });
      QB_LOG_INFO(us_log(), "[AI][UNIVERSE][SCAN] thresholds: min_vol={} min_abs_ch24={} scored_now={}",
                  text::fmt_g(st.min_vol_quote_24h), text::fmt_g(st.min_abs_price_ch_24h), scored.size());
      for (std::size_t i = 0; i < scored.size() && static_cast<int>(i) < scan_take; ++i) {
        d.scan_syms.push_back(scored[i].second);
        scan_market[scored[i].second] = market_all[scored[i].second];
      }
    }
  }

  // Candidates and their market entries.
  d.candidates = d.portfolio_syms;
  for (const auto& s : d.scan_syms)
    if (std::find(d.candidates.begin(), d.candidates.end(), s) == d.candidates.end()) d.candidates.push_back(s);
  if (static_cast<int>(d.candidates.size()) > cap) d.candidates.resize(static_cast<std::size_t>(cap));
  // Copied and not moved, because the portfolio entries are needed again when the cache is
  // written.
  d.market = port_stats;
  for (auto it = scan_market.begin(); it != scan_market.end(); ++it) d.market[it.key()] = it.value();

  // Volume rank over the candidates with a market entry.
  {
    // The rank scales volume between the lowest and highest candidate: 100, 300 and 500 become 0,
    // 0.5 and 1. It has to wait for the final candidate list, and it replaces a rank carried over
    // from a cache. A single entry or equal volumes give 0.
    double lo = 0, hi = 0;
    bool any = false;
    for (const auto& s : d.candidates)
      if (const Json* m = cfg_child(d.market, s.c_str())) {
        const double v = us_num(cfg_child(*m, "vol_quote_24h"));
        lo = any ? std::min(lo, v) : v;
        hi = any ? std::max(hi, v) : v;
        any = true;
      }
    for (const auto& s : d.candidates)
      if (d.market.contains(s)) {
        const double v = us_num(cfg_child(d.market[s], "vol_quote_24h"));
        d.market[s]["vol_rank"] = hi > lo ? (v - lo) / (hi - lo) : 0.0;
      }
  }

  // Correlation with BTC over seven days of hours.
  if (st.compute_corr_btc_7d && reads.client && !btc.empty() && !d.candidates.empty()) {
    try {
      std::vector<std::pair<double, std::string>> by_vol;
      for (const auto& s : d.candidates) {
        const Json* m = cfg_child(d.market, s.c_str());
        by_vol.emplace_back(m ? us_num(cfg_child(*m, "vol_quote_24h")) : 0.0, s);
      }
      std::sort(by_vol.begin(), by_vol.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second > b.second;
      });
      std::vector<std::string> chosen;
      // The highest volumes come first up to the limit. BTC itself is not correlated but still
      // uses its place: a limit of 10 with BTC among them leaves 9 coins.
      for (std::size_t i = 0; i < by_vol.size() && static_cast<int>(i) < st.corr_limit; ++i)
        if (by_vol[i].second != btc) chosen.push_back(by_vol[i].second);
      // The BTC request bypasses the workers, which do their own counting, so it is counted here.
      if (probe) {
        ++probe->kline_calls;
        probe->klines_in_flight_max = std::max(probe->klines_in_flight_max, 1);
      }
      // Fetched before the others, because without BTC returns there is nothing to compare with
      // and the coins' requests can be saved.
      Json btc_rows = co_await us_fetch_klines(reads.client, btc);
      const std::vector<double> btc_ret = _returns_from_closes(_closes_from_klines(btc_rows));
      if (!btc_ret.empty() && !chosen.empty()) {
        const std::vector<Json> rows = co_await us_klines_of(reads.client, chosen, probe);
        for (std::size_t i = 0; i < chosen.size(); ++i) {
          const std::vector<double> closes = _closes_from_klines(rows[i]);
          // With fewer than 20 closes neither the correlation nor the weekly change is filled in.
          if (closes.size() < 20) continue;
          auto it = d.market.find(chosen[i]);
          if (it == d.market.end() || !it->is_object()) continue;
          Json& m = *it;
          // A correlation already present, for example from cached statistics, is kept; a missing
          // or null one is computed here, and stays missing if the series do not allow it.
          if (!m.contains("corr_btc_7d") || m["corr_btc_7d"].is_null())
            if (auto c = _pearson(_returns_from_closes(closes), btc_ret)) m["corr_btc_7d"] = *c;
          // Zero is taken as "not known", and the change is then derived from the oldest and
          // newest close: 50 to 55 gives 10 percent.
          if (us_num(cfg_child(m, "price_ch_7d")) == 0.0 && closes.front() > 0)
            m["price_ch_7d"] = (closes.back() - closes.front()) / closes.front() * 100.0;
        }
      }
    } catch (const boost::system::system_error& e) {
      if (us_rethrow_if_aborted(e)) throw;
    } catch (const std::exception&) {
    }
  }

  // The portfolio's entries, with their ranks and correlations, are the cache of later searches.
  if (!port_stats.empty()) {
    Json cache = Json::object();
    // Written after the ranks and correlations so that these are stored too. It runs over the
    // portfolio's entries, so scanned coins do not enter the cache.
    for (auto it = port_stats.begin(); it != port_stats.end(); ++it)
      cache[it.key()] = d.market.contains(it.key()) ? d.market[it.key()] : it.value();
    store->set<Json>(store_keys::UNIVERSE_MARKET_STATS_PORT, cache);
    store->set<Json>(store_keys::UNIVERSE_MARKET_STATS_LAST, cache);
    if (port_stamp) store->set<Json>(AI_UNIVERSE_STATS_TS_KEY, Json(now));
  }

  // The symbols an AI answer may name.
  {
    std::vector<std::string> listed;
    if (reads.client) {
      // Does nothing if the scan has already tried this read; it matters when the scan was skipped
      // for lack of free places.
      co_await us_read_info(reads);
      SymbolUniverseReplies replies;
      replies.exchange_info = reads.info_reply ? *reads.info_reply : Json(nullptr);
      try {
        listed = co_await get_all_usdt_futures_symbols_from_exchange(ctx, false, replies);
      } catch (const boost::system::system_error& e) {
        if (us_rethrow_if_aborted(e)) throw;
      } catch (const std::exception&) {
      }
    }
    // The list is empty when there is no client or the listing failed, and the conversion is still
    // made from it.
    d.allowed_universe = ai_symbol_universe_of(listed);
  }

  // Header and lines.
  for (const auto& s : d.candidates)
    if (const Json* m = cfg_child(d.market, s.c_str()); m && us_num(cfg_child(*m, "vol_quote_24h")) > 0) ++d.mkt_nonzero;
  // The counts have different bases: mkt_syms covers the whole market mapping, while mkt_nonzero
  // covers candidates with a positive volume, so the two need not be close even when the data is
  // complete.
  d.header = "# DEBUG: port=" + std::to_string(d.portfolio_syms.size()) + " scan=" + std::to_string(d.scan_syms.size()) +
             " total=" + std::to_string(d.candidates.size()) +
             " | bt_runs_used=" + std::to_string(d.backtest.runs_selected) + (d.backtest.fallback && d.backtest.runs_selected > 0 ? "(fallback)" : "") +
             " | bt_syms=" + std::to_string(d.backtest.aggregate.size()) + " | mkt_syms=" + std::to_string(d.market.size()) +
             " mkt_nonzero=" + std::to_string(d.mkt_nonzero);
  QB_LOG_INFO(us_log(), "[AI][UNIVERSE] {}", d.header);
  if (d.market.empty())
    QB_LOG_WARNING(us_log(), "[AI][UNIVERSE] market_stats EMPTY. exch={} type={} has_24h={}",
                   reads.client ? "'FuturesClient'" : "None", reads.client ? "FuturesClient" : "NoneType",
                   text::py_bool(reads.client && reads.client->has_operation("futures_ticker")));
  d.block = d.header;
  // Comes last because a line draws on the statistics, backtest, market, override and cooldown
  // parts of the finished data.
  for (const auto& s : d.candidates) d.block += "\n" + _ai_universe_candidate_line(d, s, days);
  co_return d;
}

}  // namespace qb
