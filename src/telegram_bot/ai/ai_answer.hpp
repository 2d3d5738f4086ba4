#pragma once
// What the Telegram side does with an AI answer before it is shown: cleaning and repair of
// mis-encoded Russian, the human part apart from a trailing JSON shortlist or machine reply, the
// cautious rewrite of precise risky advice, the quality gates, the Telegram HTML rendering with
// its provider footer, and the trade-guard mode words. All functions are pure.
#include "platform/base/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb {

struct DialogAnswer;

// ---- rendering ----------------------------------------------------------------------------------
std::string _beautify_ai_markdown(std::string_view text);
// Telegram's HTML has no line-break tag: every "<br>" ("<br/>", "<br />") becomes a line break.
std::string ai_html_line_breaks(std::string html);
// One italic HTML line naming the providers and model of the answer (Russian only).
std::string _build_ai_response_footer_html(const DialogAnswer* answer);
std::string _build_ai_response_footer_html(const Json* result);  // the DialogAnswer mapping
std::string _ai_provider_label(std::string_view key);
// Provider key (trimmed, lower-cased) -> node, in node order.
std::vector<std::pair<std::string, Json>> _ai_provider_nodes(const Json& provider_outputs);
std::string _ai_provider_state(const Json& node);
std::string _format_ai_symbol_list_html(const std::vector<std::string>& symbols, std::size_t limit = 10);
std::string _format_ai_symbol_list_plain(const std::vector<std::string>& symbols, std::size_t limit = 10);
// Characters, not bytes: a cut Cyrillic text stays valid UTF-8.
std::string _truncate_ai_context_text(std::string_view text, std::size_t maximum = 1800);
// The bound of an answer before it is split, gated and rendered.
inline constexpr std::size_t AI_ANSWER_MAX_CHARS = 32000;
std::string _bound_ai_answer_text(std::string_view text);

// ---- trade-guard modes -------------------------------------------------------------------------
std::string _normalize_ai_trade_guard_mode(const Json& value);
std::string _ai_trade_guard_mode_label(const Json& mode, std::optional<std::string> language = std::nullopt);
std::string _next_ai_trade_guard_mode(const Json& mode);

// ---- shortlist ---------------------------------------------------------------------------------
// (human text, trailing universe or service object or null)
std::pair<std::string, Json> _parse_ai_json_tail(std::string_view answer);
std::string _cleanup_human_part(std::string_view text);
bool _looks_like_ai_shortlist_json(const Json& value);
bool _has_nonempty_ai_shortlist(const Json& value);

// ---- answer quality ----------------------------------------------------------------------------
std::string _normalize_ai_user_value(const Json& value);  // any value: null gives ""
std::string _normalize_ai_user_text(std::string_view value);
std::string _extract_ai_human_answer_text(std::string_view answer);
std::string _sanitize_ai_recommendation_precision(std::string_view text, std::string_view kind);
bool _contains_risky_precise_config_changes(std::string_view text);
bool _looks_like_truncated_ai_fragment(std::string_view text);
bool _should_use_local_stats_fallback(std::string_view answer);
bool _should_use_local_generic_fallback(std::string_view answer);
bool _should_use_local_bt_fallback(std::string_view answer);
// The coin review: all six headings, an order-book / liquidity word and a market word.
bool _should_use_local_symbol_fallback(std::string_view answer);
std::string _merge_ai_answer_with_local_fallback(std::string_view ai_text, std::string_view local_text,
                                                 std::string_view reason);

}  // namespace qb
