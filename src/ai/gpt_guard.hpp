#pragma once
// The AI guard: the one object through which the bot talks to language models. Its settings come
// from the "ai_assistant" section; every model call goes through the bound AIServiceClient's chat
// proxy. This header holds the trade guard (call gate, prompts, reply parser, decision) and the
// proxy call with its answer extraction.
#include "ai/ai_votes.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"

#include <boost/asio/awaitable.hpp>
#include <spdlog/fwd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qb {

class AIServiceClient;

struct TradeGuardConfig {
  bool enabled = false;
  std::string mode = "advisory";
  double min_rr = 1.5;
  long long max_calls_per_minute = 30;
  bool force_call = false;
  std::string log_level = "info";
  bool allow_missing_stats = true;
  bool reject_on_high_news_risk = true;
  std::vector<std::string> news_risk_block_levels = {"high", "critical"};
};

struct UniverseSelectorConfig {
  bool enabled = false;
  long long max_symbols = 20;
  std::string run_mode = "on_search";
  double min_24h_volume_usd = 20000000.0;
};

struct DialogConfig {
  bool enabled = false;
  long long max_questions_per_day = 20;
  long long max_questions_per_day_vip = 100;
  bool allow_statistics_analysis = true;
  bool allow_symbol_analysis = true;
};

struct AIAssistantConfig {
  bool enabled = false;
  std::string runtime_model = "gpt-5.1-mini";
  std::optional<std::string> dialog_model;
  double request_timeout_sec = 5.0;
  long long max_retries = 2;
  bool provider_openai_enabled = true;
  bool provider_gemini_enabled = true;
  bool provider_cryptoquant_enabled = true;
  TradeGuardConfig trade_guard;
  UniverseSelectorConfig universe_selector;
  DialogConfig dialog;
};

// A settings value that cannot be converted (a number field holding letters).
class AIConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The trade guard reply parser's normalised record.
struct ParsedGuardReply {
  std::string decision = "unknown";  // approve, warn, reject, unknown
  std::string comment;
  std::optional<double> confidence;
  std::vector<std::string> reasons;
  std::vector<std::string> recommendations;
  std::optional<std::string> reason_code;
  std::vector<std::string> blockers;
  std::vector<std::string> warnings;  // parser notes
  Json raw_json = nullptr;            // the object read, or null
  bool parsed_ok = false;
  Json to_json() const;
};

// The trade guard's verdict.
struct AIDecision {
  bool enabled = false;
  bool skipped = true;
  bool called = false;
  std::optional<std::string> skip_reason;
  std::string mode = "advisory";
  std::string ai_decision = "approve";
  std::string effective_decision = "approve";  // also "effective" and "ai_effective"
  std::string comment;
  std::optional<std::string> raw;
  std::optional<std::string> model;
  std::vector<std::string> reasons;
  std::vector<std::string> recommendations;
  std::optional<std::string> reason_code;
  std::optional<std::string> reason;
  std::optional<std::string> telegram_text;
  std::optional<ParsedGuardReply> parsed;
  Json raw_json = nullptr;
  std::optional<double> confidence;
  // Set when the proxy call returned a result whose raw reply is a mapping.
  std::optional<Json> contexts, provider_outputs, aggregator, final_decision, attribution;
  std::optional<std::string> news_risk;
  std::optional<Json> provider_snapshot;
  std::vector<ProviderVote> provider_votes;
  std::optional<ProviderScore> provider_score;
  std::optional<std::string> provider_score_line;
  std::optional<bool> dual_ai_consensus_ok;
  // Not part of the mapping: how long the model call held the caller.
  std::chrono::steady_clock::duration call_elapsed{};

  bool is_reject() const { return effective_decision == "reject"; }
  // The AIDecision mapping (with its ai_* copies).
  Json to_json() const;
};

// Inputs of one trade guard decision.
struct TradeGuardRequest {
  std::string symbol;
  std::string side;  // BUY or SELL
  Json entry_price = nullptr, sl_price = nullptr, tp_price = nullptr;
  Json rr = nullptr;      // gross reward-to-risk of the take profit
  Json rr_net = nullptr;  // after fees
  Json filters_snapshot = nullptr;
  Json ml_info = nullptr;
  Json extra = nullptr;
  Json stats_ctx = nullptr;
  Json orderbook_ctx = nullptr;
  std::optional<std::string> mode_override;
};

// Options of one proxy chat call (_call_openai_chat).
struct ChatCallOptions {
  std::optional<std::string> model;
  std::string kind = "dialog";
  Json messages = Json::array();
  std::string task_type;
  Json symbol = nullptr;
  std::optional<double> timeout;
  std::optional<long long> max_retries;
  Json extra_fields = Json::object();  // further payload fields; null values are left out
  // One budget for the whole call (every request, the retry waits and the session refresh), on
  // the guard's clock; the dialog sets it. Unset: each request waits its full time-out.
  std::optional<std::chrono::steady_clock::duration> deadline;
  // How long each request of the call waits for the service, in place of the client's chat
  // setting (the dialog waits its own time-out plus a margin). Unset: the setting.
  std::optional<double> request_wait_sec;
};

// The outcome of one AI dialog request. `reason`: ok, ai_disabled, limit_reached, ai_error, ai_empty.
struct DialogAnswer {
  bool ok = false;
  std::string reason;
  std::string answer;
  Json raw_response = nullptr;
  std::string task_type;
  std::optional<std::string> symbol;
  // The reply's structured fields (null when absent).
  Json final_decision = nullptr, provider_outputs = nullptr, aggregator = nullptr, contexts = nullptr,
       attribution = nullptr, usage = nullptr;
  std::optional<std::string> model;
  // The mapping with the fields of its reason.
  Json to_json() const;
};

class GPTGuard {
 public:
  // `config`: the configuration mapping (copied; null or a non-mapping reads as empty).
  // Throws AIConfigError when a settings value cannot be converted.
  explicit GPTGuard(const Json* config = nullptr, std::shared_ptr<spdlog::logger> logger_obj = nullptr,
                    Clock* clock = nullptr);

  static AIAssistantConfig _parse_ai_config(const Json& node);
  void set_ai_service_client(AIServiceClient* client);
  AIServiceClient* ai_service_client() const { return client_; }
  // Re-points the configuration reference the prompt language is read from (the AI menu hands
  // the live CONFIG); null goes back to the guard's own copy.
  void set_config_reference(const Json* config);
  const Json& config() const { return *config_; }
  Clock& clock() const { return *clock_; }

  // ---- trade guard ----------------------------------------------------------------------------
  boost::asio::awaitable<AIDecision> trade_guard_decide(TradeGuardRequest req);
  std::pair<bool, std::string> _can_call_trade_guard(const Json& rr);
  Json _build_trade_guard_prompts(const Json& trade_ctx, const Json& filters_ctx, const Json& ml_ctx,
                                  const Json& stats_ctx, const Json& orderbook_ctx, const std::string& mode) const;
  ParsedGuardReply _parse_trade_guard_response(const std::string& text) const;
  void _log_trade_guard_decision(const std::string& symbol, const std::string& side, double rr, const std::string& mode,
                                 const std::string& verdict, const std::string& effective, const std::string& comment,
                                 const std::optional<std::string>& ob_line) const;
  // The upstream time-out the trade guard's call asks of the service (its payload's timeout_sec).
  double trade_guard_timeout_sec() const;

  // ---- AI dialog ------------------------------------------------------------------------------
  // Never raises for an AI failure: every outcome is a DialogAnswer.
  boost::asio::awaitable<DialogAnswer> dialog_ask(std::string user_id, std::string question, std::string kind = "generic",
                                                  Json meta = nullptr, bool is_vip = false);
  bool _dialog_can_ask(const std::string& user_id, bool is_vip);
  void _dialog_increment(const std::string& user_id);
  Json _get_server_ai_usage_snapshot() const;
  static std::optional<long long> _safe_int_or_none(const Json& value);
  std::pair<std::string, std::optional<std::string>> _resolve_dialog_task_context(const std::string& kind,
                                                                                  const Json& meta) const;
  // (system text, user text)
  std::pair<std::string, std::string> _build_dialog_prompts(const std::string& question, const std::string& kind,
                                                            const Json& meta) const;
  // The AI module's state as plain text (31 lines). Throws when a number setting does not convert.
  std::string get_status_summary() const;

  // Answer helpers of the dialog.
  std::string _normalize_answer_text(const Json& value, const std::string& task_type) const;
  std::string _provider_text_from_meta(const Json& fields, const std::string& provider, const std::string& task_type) const;
  std::string _recover_provider_answer(const Json& fields, const std::string& task_type) const;
  std::string _prefer_recovered_provider_answer(const std::string& answer, const Json& fields,
                                                const std::string& task_type) const;
  static bool _looks_like_mid_sentence_fragment(const std::string& text);
  static void _merge_provider_outputs(Json& base_fields, const Json& retry_fields);
  std::vector<std::string> _candidate_model_fallbacks(const std::string& current_model) const;
  // The local calendar day of the guard's clock (YYYY-MM-DD).
  std::string _local_today() const;

  // ---- reply helpers --------------------------------------------------------------------------
  static Json _extract_proxy_structured_fields(const Json& raw);
  static std::string _normalize_news_risk_level(const Json& value);
  Json _extract_news_risk_gate(const Json& contexts) const;  // {risk_level, should_block}

  // ---- proxy call -----------------------------------------------------------------------------
  boost::asio::awaitable<Json> _call_openai_chat(ChatCallOptions opts);
  static std::string _normalize_task_type(const std::string& task_type);
  static std::optional<std::string> _extract_symbol_hint(const Json& value);
  static std::string _pick_effective_model(const std::string& requested, const std::string& kind);
  static std::string _extract_text_from_raw_response(const Json& raw, bool prefer_decision_json = false);

  // ---- state ----------------------------------------------------------------------------------
  std::shared_ptr<spdlog::logger> logger;
  AIAssistantConfig ai_cfg;
  bool enabled = false;
  bool trade_guard_enabled = false;
  std::string trade_guard_mode = "advisory";  // the AI menu's mode switch writes it
  double trade_guard_min_rr = 0.0;
  long long trade_guard_max_cpm = 0;
  bool trade_guard_force_call = false;
  bool trade_guard_allow_missing_stats = true;
  bool trade_guard_reject_on_high_news_risk = true;
  std::set<std::string> trade_guard_news_risk_block_levels = {"high", "critical"};
  double max_timeout_sec = 600.0;
  std::deque<double> _trade_guard_calls_window;  // wall-clock seconds of model calls, 1000 newest
  std::map<std::string, std::pair<std::string, long long>> _dialog_usage;
  std::map<std::string, long long> _dialog_usage_by_day;
  std::optional<std::string> _auto_dialog_model_override;
  std::map<std::string, long long> _dialog_in_flight;  // questions of a user not answered yet

 private:
  Json config_copy_;
  const Json* config_ = &config_copy_;
  const Json* config_root_ = &config_copy_;
  AIServiceClient* client_ = nullptr;
  Clock* clock_;
};

// Provider nodes of a reply's `provider_outputs` (a mapping, or a list naming each node by
// provider, name or id), by trimmed lower-cased name in their order; a later node of a name
// replaces an earlier one, nodes that are not mappings are left out.
std::vector<std::pair<std::string, Json>> reply_provider_nodes(const Json& outputs);

// The process-wide guard, built on CONFIG at its first use; null when building it failed.
GPTGuard* GPT_GUARD();
// Makes `guard` the process guard when there is none (an existing guard is never replaced, as its
// users keep pointers to it); returns the process guard.
GPTGuard* install_gpt_guard(std::unique_ptr<GPTGuard> guard);
// How many guards install_gpt_guard has installed: a holder of a null guard looks again when it grows.
uint64_t gpt_guard_installs();
// Forgets the process guard; the next GPT_GUARD() builds it again from CONFIG.
void reset_gpt_guard_for_tests();

}  // namespace qb
