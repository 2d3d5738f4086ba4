#pragma once
// Provider votes of the AI service's chat proxy and the trade guard's Russian decision texts:
// provider snapshot, votes and their score, the score block, the data notes and the reject text.
// Pure functions; none of them raises.
#include "platform/base/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qb {

struct ProviderVote {
  std::string provider = "unknown";
  std::string status = "unknown";
  std::optional<std::string> decision;  // approve, warn, reject
  std::optional<double> confidence;     // 0..1
  std::optional<std::string> reason_code;
  std::string message;
  Json to_json() const;
};

struct ProviderScore {
  struct Vote {
    std::string provider;
    std::string decision;     // "unknown" without a valid decision
    double confidence = 0.5;  // 0.5 when the vote had none
    double points = 0.0;
    std::string status;
    std::optional<std::string> reason_code;
    std::string message;
  };
  std::string decision = "warn";
  double score_sum = 0.0;
  double score_avg = 0.0;
  std::vector<Vote> votes;
  std::optional<std::string> reason_code;  // "no_valid_provider_answer" without any valid vote
  Json to_json() const;
};

namespace ai_votes {

// provider -> {status, message, text_len}
Json _provider_consensus_snapshot(const Json& provider_outputs);
bool _provider_is_ok(const Json& snapshot, const std::string& provider);

std::vector<ProviderVote> _extract_provider_votes(const Json& provider_outputs);
std::optional<std::string> _norm_vote_decision(const Json& value);
std::optional<double> _norm_confidence(const Json& value);
std::optional<ProviderScore> _score_provider_votes(const std::vector<ProviderVote>& votes);

std::string _provider_score_text(const std::optional<ProviderScore>& score,
                                 const std::optional<std::string>& consensus_reason = std::nullopt,
                                 const std::optional<std::string>& proxy_error = std::nullopt);

std::string _provider_label(const std::string& provider);
std::string _provider_status_ru(const std::string& status);
std::string _decision_ru(const std::string& decision);
std::string _consensus_reason_ru(const std::string& code);
std::string _provider_reason_text(const std::optional<std::string>& reason_code, const std::string& message);

// The comment with the notes on missing statistics and order-book data appended (each once).
std::string _append_data_notes(const std::string& comment, const Json& stats_ctx, const Json& orderbook_ctx,
                               const Json& spot_err, const Json& fut_err, bool orderbook_parse_flag,
                               const std::vector<std::string>& reasons = {});

struct GuardMessageInput {
  std::string symbol, side, mode, verdict, effective;
  Json rr = nullptr, rr_net = nullptr;
  Json entry = nullptr, sl = nullptr, tp = nullptr;
  std::vector<std::string> reasons, recommendations;
  std::string comment;
  Json ml_ctx = Json::object();
  Json filters_ctx = Json::object();
  std::optional<std::string> ob_line;
  std::optional<std::string> model;
  bool call_ok = false;
  std::optional<double> confidence;
  std::optional<std::string> reason_code;
};
// The Telegram Markdown reject text; null when building it failed.
std::optional<std::string> _format_tg_guard_message(const GuardMessageInput& in);
std::optional<std::string> _format_ml_line(const Json& ml_ctx);
std::string _strip_parens(const std::string& s);

}  // namespace ai_votes
}  // namespace qb
