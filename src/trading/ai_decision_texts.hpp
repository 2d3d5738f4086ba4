#pragma once
// Russian explanation texts of the AI trade guard's verdict for the operator's notices: the
// provider score lines, the comment block, the ML summary, the data lines and the whole block.
// Pure functions over the verdict's fields as the signal carries them; they never raise.
#include "platform/base/json.hpp"

#include <string>
#include <vector>

namespace qb::ai_decision_texts {

std::string _ai_reason_code_ru(const Json& code);
std::string _ai_provider_status_ru(const Json& status);
std::string _ai_decision_ru(const Json& decision);
std::string _ai_provider_label(const Json& provider);
bool _looks_like_ai_code_text(const Json& text);
std::string _normalize_ai_comment_text(const Json& comment);

std::string _build_ai_provider_score_line_from_votes(const Json& votes);
std::string _build_ai_comment_block(const Json& ai_comment, const Json& ai_provider_score_line,
                                    const Json& ai_provider_votes);
// From the signal's ml_proba, ml_threshold_used (else ml_thr), ml_threshold_source (else
// ml_source), ml_features_present and ml_features_total.
std::string _build_ai_ml_summary_line(const Json& signal);

bool _has_meaningful_ai_context_value(const Json& value);
const Json* _pick_first_ai_context_node(const Json& contexts, const std::vector<std::string>& names);
std::vector<std::string> _extract_ai_context_lines(const Json& ai_contexts, const Json& orderbook_ctx = nullptr,
                                                   const Json& stats_ctx = nullptr, const Json& ml_line = nullptr);
std::string _ai_decision_reason_title(const Json& decision, const Json& effective);

struct ExplanationInput {
  Json ai_decision, ai_effective, ai_reasons, ai_recommendations, ai_comment, ai_provider_score_line,
      ai_provider_votes, ai_contexts;
  Json ai_final_decision = nullptr, ai_aggregator = nullptr, orderbook_ctx = nullptr, stats_ctx = nullptr,
       ml_line = nullptr;
  bool include_reasons = true;
  bool include_recommendations = false;
  bool include_comment = true;
  bool include_provider = true;
  bool include_data = true;
};
std::string _build_ai_decision_explanation_block(const ExplanationInput& in);

}  // namespace qb::ai_decision_texts
