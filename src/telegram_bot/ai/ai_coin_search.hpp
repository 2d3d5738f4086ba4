#pragma once
// The AI coin search: the portfolio and the exchange scan as candidates with their live,
// cooldown, backtest and market figures (one text line each), the AI's shortlist cleaned against
// them (or a local scoring of the same figures), its display, the stored records and the apply
// button.
#include "platform/base/json.hpp"
#include "platform/telegram/application.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qb {

// ---- candidates and data ------------------------------------------------------------------------

struct AIUniverseSettings {
  std::string btc_symbol = "BTCUSDT";  // empty: no correlation
  double min_vol_quote_24h = 20'000'000;
  double min_abs_price_ch_24h = 5.0;
  bool compute_corr_btc_7d = true;
  int corr_limit = 20;
};
AIUniverseSettings _ai_universe_settings(const Json& cfg);

// Portfolio market statistics and raw snapshots older than this are not used.
inline constexpr double AI_UNIVERSE_CACHE_MAX_AGE_SEC = 120.0;
// Stamp (seconds since the epoch) of the cached portfolio statistics.
inline constexpr const char* AI_UNIVERSE_STATS_TS_KEY = "universe_market_stats_port_ts";

// The backtest aggregate of the candidates over the history file's runs.
struct AIUniverseBacktest {
  Json aggregate = Json::object();  // symbol -> {pnl, trades, win_rate, pf}
  std::vector<std::string> run_ids;
  int runs_selected = 0;  // before the timeframe check
  bool fallback = false;  // no run in the window: the newest of all were used
};
// `history`: the parsed history file (mapping or list); `now_sec`: seconds since the epoch.
AIUniverseBacktest _ai_universe_backtest_aggregate(const Json& history, const std::string& chat_key,
                                                   const std::set<std::string>& candidate_set,
                                                   const std::string& entry_tf, int days, int max_runs,
                                                   double now_sec);
// Seconds since the epoch of a run (first time field present); nullopt without one.
std::optional<double> _ai_universe_run_time(const Json& run);

std::vector<double> _closes_from_klines(const Json& rows);
std::vector<double> _returns_from_closes(const std::vector<double>& closes);
std::optional<double> _pearson(const std::vector<double>& a, const std::vector<double>& b);

// What one search gathered.
struct AIUniverseData {
  std::string entry_tf;
  std::set<std::string> candidate_set;  // selected symbols and override keys, normalised
  std::vector<std::string> portfolio_syms, scan_syms, candidates;
  Json live = Json::object();      // symbol -> {total_trades, total_pnl, win_rate, zone}
  Json cooldown = Json::object();  // symbol -> {allowed, reason}
  AIUniverseBacktest backtest;
  Json market = Json::object();  // symbol -> market entry
  Json overrides = Json::object();
  int mkt_nonzero = 0;
  // The TRADING USDT perpetuals an AI answer may name (else the loaded symbol_info); nullopt: none known.
  std::optional<std::set<std::string>> allowed_universe;
  std::string header;  // "# DEBUG: ..."
  std::string block;   // header and one line per candidate
};

// Requests of one search, as the search made them (tests and the benchmark read it).
struct AIUniverseProbe {
  int ticker_calls = 0;
  int exchange_info_calls = 0;
  int kline_calls = 0;
  int klines_in_flight_max = 0;
};

// Steps up to the candidate lines; every source is optional. `probe` may be null.
boost::asio::awaitable<AIUniverseData> _ai_universe_collect(telegram::Context& ctx, std::string chat_key, int days,
                                                            int max_runs, int max_candidates,
                                                            AIUniverseProbe* probe = nullptr);

// "- SYM (src=PORT): live[...] | btNd[...] | mkt[...] | ov[...] | allow=OK"
std::string _ai_universe_candidate_line(const AIUniverseData& d, const std::string& symbol, int days);
// Group and risk multiplier of a candidate from the overrides.
std::pair<std::string, double> _pick_overrides_for_symbol(const Json& overrides, const std::string& symbol);

// ---- shortlist and display ----------------------------------------------------------------------

// The 43-line question around the candidates block (`lang` "en" or else Russian).
std::string _build_ai_universe_prompt(const std::string& block, const std::string& lang);

// The AI's object cleaned against the candidates; nullopt for something that is no object.
std::optional<Json> _sanitize_ai_json(Json obj, const std::vector<std::string>& candidates);

struct AIUniverseLocalInputs {
  std::vector<std::string> allowed_syms, portfolio_syms, scan_syms;
  Json bt_agg = Json::object(), live_by_symbol = Json::object(), market_stats = Json::object(),
       cooldown_by_symbol = Json::object();
};
Json _build_ai_universe_local_fallback_json(const AIUniverseLocalInputs& in);

std::string _build_ai_universe_result_summary_html(const Json& shortlist, const std::string& entry_tf, int days,
                                                   int max_runs, const std::vector<std::string>& scan_syms,
                                                   const std::string& lang);
std::string _build_ai_universe_shortlist_commentary_html(const Json& shortlist,
                                                         const std::vector<std::string>& scan_syms,
                                                         const std::string& lang);

// The coin search of the AI menu. A second search of the same chat while one runs gets the busy text.
boost::asio::awaitable<void> ai_universe_search_cmd(telegram::Update& u, telegram::Context& ctx, int days = 90,
                                                    int max_runs = 20, int max_candidates = 60);

}  // namespace qb
