// The guard's model call through the AI service's chat proxy (with its transient retries and the
// one session refresh) and the extraction of the answer text.
#include "ai/gpt_guard.hpp"

#include "ai/ai_service_client.hpp"
#include "ai/gpt_guard_detail.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <set>

namespace qb {

using namespace guard_detail;

namespace {

// Words that stand for no real verdict, kept lowercase because lookups use lowercased text. A
// match alone discards nothing: the checks below also want a telltale reason or, for decisions, a
// confidence of zero or less, so a reasoned "skip" gets through.
const std::set<std::string>& service_actions() {
  static const std::set<std::string> s = {"na", "none", "null", "skip", "warn", "empty", "unset", "skipped", "unknown", "n/a"};
  return s;
}
// One non-blank string under any of these keys marks an object as real content and overrides its
// placeholder signs.
const char* const kRichKeys[] = {"answer", "text", "content", "summary", "analysis", "comment", "final_text", "output_text"};

bool blank_str(const Json& v) { return !v.is_string() || text::trim(v.get<std::string>()).empty(); }

// Key order is priority: null and empty values are passed over, so {"decision": "", "action":
// "Skip"} read with decision before action gives "skip".
std::string first_nonblank_lower(const Json& m, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    const Json& v = jget(m, k);
    if (v.is_null()) continue;
    std::string t = lower_of(v);
    if (!t.empty()) return t;
  }
  return "";
}

bool any_rich_text(const Json& m) {
  for (const char* k : kRichKeys)
    if (!blank_str(jget(m, k))) return true;
  return false;
}

bool is_placeholder_text(const Json& v) {
  if (!v.is_string()) return false;
  std::string s = text::trim(v.get<std::string>());
  if (s.empty()) return false;
  std::string l = lower_u(s);
  // Matched on the raw text before any parsing, so it also catches stubs that are not valid JSON,
  // such as ones written with single quotes.
  if (l.find("fallback_single_provider") != std::string::npos && l.find("action") != std::string::npos &&
      (l.find("\"n/a\"") != std::string::npos || l.find("'n/a'") != std::string::npos ||
       l.find("\"na\"") != std::string::npos || l.find("'na'") != std::string::npos))
    return true;
  if (s.front() == '{' && s.back() == '}') {
    auto obj = try_parse_json(s);
    if (obj && obj->is_object()) {
      if (any_rich_text(*obj)) return false;
      std::string action = first_nonblank_lower(*obj, {"action", "decision", "result"});
      std::string reason = first_nonblank_lower(*obj, {"reason", "reason_code", "code"});
      bool placeholder_reason = false;
      for (const char* m : {"fallback", "single_provider", "degraded", "ai_empty", "upstream_error", "empty"})
        if (reason.find(m) != std::string::npos) placeholder_reason = true;
      // A telltale reason is required, while a missing action is tolerated:
      // {"action":"skip","reason":"ai_empty"} is a placeholder,
      // {"action":"buy","reason":"fallback"} is not.
      return placeholder_reason && (action.empty() || service_actions().count(action));
    }
  }
  return false;
}

// Accepts a decision as an object or as text. Text that parses to a JSON object is judged again as
// that object, and the recursion ends there because the second call takes the object branch.
bool is_placeholder_decision(const Json& v) {
  if (v.is_string()) {
    std::string s = text::trim(v.get<std::string>());
    if (s.empty()) return false;
    if (is_placeholder_text(v)) return true;
    if (s.front() == '{' && s.back() == '}') {
      auto obj = try_parse_json(s);
      if (obj && obj->is_object()) return is_placeholder_decision(*obj);
    }
    return false;
  }
  if (!v.is_object()) return false;
  if (any_rich_text(v)) return false;
  std::string decision;
  for (const char* k : {"decision", "verdict", "action", "result"}) {
    const Json& d = jget(v, k);
    if (d.is_null()) continue;
    std::string t = lower_of(d);
    if (!t.empty()) {
      decision = t;
      break;
    }
  }
  // A node with no decision word, or with one outside the service list, counts as real whatever
  // its reason or confidence.
  if (decision.empty() || !service_actions().count(decision)) return false;
  std::string reason = first_nonblank_lower(v, {"reason", "reason_code", "code"});
  for (const char* m : {"fallback", "single_provider", "degraded"})
    if (reason.find(m) != std::string::npos) return true;
  // Without a telltale reason the confidence decides: "skip" with 0 is a placeholder, "skip" with
  // 0.4 or with no usable confidence is kept.
  auto conf = finite_of(jget(v, "confidence"));
  return conf && *conf <= 0;
}

// Drops blank pieces and repeats that directly follow each other; later repeats stay. "a", "a ",
// "b", "a" becomes a, b, a with a blank line between them.
std::string join_pieces(const std::vector<std::string>& pieces) {
  std::vector<std::string> kept;
  for (const auto& p : pieces) {
    std::string t = text::trim(p);
    if (t.empty() || (!kept.empty() && kept.back() == t)) continue;
    kept.push_back(t);
  }
  if (kept.size() == 1) return kept[0];
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) out += (i ? "\n\n" : "") + kept[i];
  return out;
}

// Ranks a text by its length in characters, then shifts the rank by how finished it looks. "Buy
// now" scores 7 + 400 = 407 while "buy now" scores 7 - 250 = -243, so a short proper sentence can
// beat a much longer fragment.
long long candidate_score(const std::string& t) {
  long long score = static_cast<long long>(text::utf8_length(t));
  if (!t.empty()) {
    int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(t.data()), i, static_cast<int32_t>(t.size()), c);
    // A capital, a digit, a bullet, a quote mark or an opening bracket suggests the start of an
    // answer; a lowercase letter suggests a piece cut from the middle. Scripts without case get
    // neither adjustment, and neither does malformed UTF-8, for which U8_NEXT yields a negative
    // code.
    bool lead = u_isupper(c) || u_isdigit(c) || c == 0x2022 || c == '*' || c == '-' || c == 0x00AB || c == '"' || c == '(';
    if (lead) score += 400;
    else if (u_islower(c)) score -= 250;
  }
  std::size_t d = 0;
  while (d < t.size() && std::isdigit(static_cast<unsigned char>(t[d]))) ++d;
  // Numbered openings earn this on top of the leading digit bonus: "1. Buy" scores 6 + 400 + 250 =
  // 656. The bound on d + 1 keeps the look at the following character inside the string.
  if (d > 0 && d + 1 < t.size() && (t[d] == '.' || t[d] == ')') && std::isspace(static_cast<unsigned char>(t[d + 1])))
    score += 250;
  if (lower_u(t).find("краткий вывод") != std::string::npos) score += 180;
  if (t.find("\n\n") != std::string::npos || t.find("\n• ") != std::string::npos ||
      t.find("────────") != std::string::npos)
    score += 120;
  return score;
}

std::string choose_best(const std::vector<std::string>& candidates) {
  std::string best;
  long long best_score = 0;
  bool have = false;
  for (const auto& c : candidates) {
    std::string t = text::trim(c);
    if (t.empty()) continue;
    long long s = candidate_score(t);
    // The have flag is needed because scores can be negative: a lone candidate at -243 would
    // otherwise lose to the initial 0. On equal scores the longer text wins, and on equal length
    // the earlier one stays.
    if (!have || s > best_score || (s == best_score && text::utf8_length(t) > text::utf8_length(best))) {
      best = t;
      best_score = s;
      have = true;
    }
  }
  return best;
}

// Declared ahead because pick_text calls it before its definition.
std::string collect_fragments(const Json& v, int depth);

// Entry point for reading prose out of a node. Objects are tried under a short list of text keys
// plus "data"; what lies under the text keys goes to collect_fragments, which also knows wrapper
// keys such as "parts" and "choices". Anything nested beyond kMaxJsonDepth yields empty text,
// which bounds the recursion.
std::string pick_text(const Json& node, int depth) {
  if (depth > kMaxJsonDepth) return "";
  if (node.is_string()) return is_placeholder_text(node) ? "" : text::trim(node.get<std::string>());
  if (node.is_object()) {
    std::vector<std::string> cands;
    for (const char* k : {"final_text", "output_text", "content", "message", "summary", "analysis", "text", "answer", "comment"}) {
      if (!jhas(node, k)) continue;
      // Candidates from all keys compete by score, so the order of the key list matters only for a
      // complete tie.
      std::string f = collect_fragments(jget(node, k), depth + 1);
      if (!f.empty()) cands.push_back(f);
    }
    const Json& data = jget(node, "data");
    if (!data.is_null() && &data != &node) {
      std::string f = pick_text(data, depth + 1);
      if (!f.empty()) cands.push_back(f);
    }
    return choose_best(cands);
  }
  if (node.is_array()) {
    std::vector<std::string> pieces;
    for (const Json& item : node) pieces.push_back(pick_text(item, depth + 1));
    return join_pieces(pieces);
  }
  return "";
}

// Arrays are joined in order, since their items are parts of one text; objects give only their
// best field, since their fields tend to repeat the same answer. For
// {"choices":[{"message":{"content":"Hi"}}]} the descent goes choices, message, content and
// returns "Hi".
std::string collect_fragments(const Json& v, int depth) {
  if (depth > kMaxJsonDepth) return "";
  if (v.is_string()) {
    std::string t = text::trim(v.get<std::string>());
    return t.empty() || is_placeholder_text(v) ? "" : t;
  }
  if (v.is_array()) {
    std::vector<std::string> pieces;
    for (const Json& item : v) pieces.push_back(collect_fragments(item, depth + 1));
    return join_pieces(pieces);
  }
  if (v.is_object()) {
    std::vector<std::string> cands;
    for (const char* k : {"output_text", "content", "message", "summary", "analysis", "final_text", "text", "answer",
                          "value", "comment", "output", "parts", "items", "messages", "choices"})
      if (jhas(v, k)) cands.push_back(collect_fragments(jget(v, k), depth + 1));
    return choose_best(cands);
  }
  return "";
}

// Returns the whole node as JSON, not just the matching field, so the reader of the decision also
// gets its neighbours. A node with none of these keys gives an empty string, which tells the
// caller to try prose instead.
std::string decision_json(const Json& node) {
  if (!node.is_object()) return "";
  for (const char* k : {"decision", "verdict", "action", "result", "comment", "reasons", "recommendations", "reason_code", "code"})
    if (jhas(node, k)) return jdump(node);
  return "";
}

std::string node_text(const Json& node, bool prefer_json) {
  if (prefer_json) {
    std::string j = decision_json(node);
    if (!j.empty()) return j;
  }
  return pick_text(node, 0);
}

// Tries sources from most to least decided and returns the first non-empty text: the final
// decision, the selected provider, the other providers, the aggregator, then the looser response
// shapes. Scores are compared only inside a source, so reordering these blocks changes which
// answer users see.
std::string extract(const Json& raw, bool prefer, int depth) {
  if (raw.is_null() || depth > 8) return "";
  if (!raw.is_object()) return "";
  const Json& fd = jget(raw, "final_decision");
  if (!fd.is_null() && !is_placeholder_decision(fd)) {
    std::string t = prefer ? decision_json(fd) : pick_text(fd, 0);
    // The prefer flag sets only which form is tried first; the other form is the fallback, so a
    // decision that has just one of them is still used.
    if (t.empty()) t = prefer ? pick_text(fd, 0) : decision_json(fd);
    if (!t.empty()) return t;
  }
  std::string preferred;
  const Json& agg = jget(raw, "aggregator");
  // The name comes back lowercased, so the direct lookup finds only a lowercase key in
  // provider_outputs; an output under another spelling is reached by the loop below.
  if (agg.is_object()) preferred = first_nonblank_lower(agg, {"selected_provider", "winner", "provider", "primary_provider"});
  const Json& outs = jget(raw, "provider_outputs");
  if (outs.is_object()) {
    if (!preferred.empty() && jhas(outs, preferred) && !is_placeholder_decision(jget(outs, preferred))) {
      std::string t = node_text(jget(outs, preferred), prefer);
      if (!t.empty()) return t;
    }
    for (auto it = outs.begin(); it != outs.end(); ++it) {
      if (is_placeholder_decision(*it)) continue;
      std::string t = node_text(*it, prefer);
      if (!t.empty()) return t;
    }
  } else if (outs.is_array()) {
    for (const Json& n : outs) {
      if (is_placeholder_decision(n)) continue;
      std::string t = node_text(n, prefer);
      if (!t.empty()) return t;
    }
  }
  if (std::string t = pick_text(agg, 0); !t.empty()) return t;
  if (std::string t = pick_text(jget(raw, "data"), 0); !t.empty()) return t;
  for (const char* k : {"answer", "text", "output_text"}) {
    const Json& v = jget(raw, k);
    // Truth test by type: empty text, empty containers, false and zero count as not filled, and
    // the next key is tried.
    bool filled = v.is_string()                        ? !v.get<std::string>().empty()
                  : v.is_array() || v.is_object()      ? !v.empty()
                  : v.is_boolean()                     ? v.get<bool>()
                  : v.is_number()                      ? v.get<double>() != 0.0
                                                       : false;
    if (!filled) continue;
    if (v.is_string() && !text::trim(v.get<std::string>()).empty() && !is_placeholder_text(v))
      return text::trim(v.get<std::string>());
    // The first filled key settles this step. With {"answer": {"x": 1}, "text": "Hi"} the loop
    // stops at "answer" and does not go on to "text".
    break;
  }
  // A wrapped reply is run through the full order again, with "response" taking precedence over
  // "data". The nested call passes false, so prose is preferred over decision JSON there, and
  // depth stops endless nesting.
  const Json& resp = jget(raw, "response").is_null() ? jget(raw, "data") : jget(raw, "response");
  if (!resp.is_null() && &resp != &raw) {
    if (std::string t = extract(resp, false, depth + 1); !t.empty()) return t;
  }
  if (!blank_str(jget(raw, "output_text"))) return text::trim(jget(raw, "output_text").get<std::string>());
  const Json& output = jget(raw, "output");
  // Shape of the OpenAI Responses API: the first non-blank text part is returned alone, without
  // joining the parts after it.
  if (output.is_array()) {
    for (const Json& item : output) {
      const Json& content = jget(item, "content");
      if (!content.is_array()) continue;
      for (const Json& c : content)
        if (c.is_object() && !blank_str(jget(c, "text"))) return text::trim(jget(c, "text").get<std::string>());
    }
  }
  const Json& choices = jget(raw, "choices");
  // Shape of a chat completion; only the first choice is read, and the emptiness check must
  // precede the index.
  if (choices.is_array() && !choices.empty()) {
    const Json& content = jget(jget(choices[0], "message"), "content");
    if (!blank_str(content)) return text::trim(content.get<std::string>());
  }
  return "";
}

}  // namespace

// Turns any parsing exception into "no text", so an odd response shape does not break the caller.
std::string GPTGuard::_extract_text_from_raw_response(const Json& raw, bool prefer_decision_json) {
  std::string t;
  try {
    t = extract(raw, prefer_decision_json, 0);
  } catch (const std::exception&) {
    t.clear();
  }
  if (!t.empty()) return t;
  const char* dbg = std::getenv("AI_DEBUG_RAW");
  // Any non-blank value switches this on, "0" included. The caller then receives the dumped
  // response, cut to 2000 characters, where it would otherwise get an empty string, so tests for
  // empty text behave differently in this mode.
  if (dbg && !text::trim(dbg).empty() && !raw.is_null()) {
    std::string s = jdump(raw);
    if (text::utf8_length(s) > 2000) s = text::utf8_slice(s, 0, 2000) + "…";
    return s;
  }
  return "";
}

// Maps aliases to one canonical name after trimming and lowercasing: " BT " gives
// "backtest_analysis". Unknown and empty input become "dialog", so the result is always one of six
// names.
std::string GPTGuard::_normalize_task_type(const std::string& task_type) {
  static const std::vector<std::pair<const char*, std::vector<const char*>>> table = {
      {"trade_guard", {"trade_guard", "guard", "tradeguard", "runtime_guard"}},
      {"coin_search", {"coin_search", "universe", "universe_selector", "symbol_search"}},
      {"stats_analysis", {"stats_analysis", "statistics_analysis", "stats", "statistics", "trade_stats"}},
      {"backtest_analysis", {"backtest_analysis", "bt_analysis", "backtest", "bt"}},
      {"symbol_analysis", {"symbol_analysis", "coin_analysis", "symbol"}},
  };
  std::string s = lower_u(text::trim(task_type));
  for (const auto& [canon, names] : table)
    for (const char* n : names)
      if (s == n) return canon;
  return "dialog";
}

// Gives a symbol only when the whole text looks like one: "btcusdt" becomes "BTCUSDT", while
// "btc/usdt" is refused for its slash. The limits of 3 and 30 count bytes. Without a result the
// caller leaves the symbol out of the request.
std::optional<std::string> GPTGuard::_extract_symbol_hint(const Json& value) {
  if (value.is_null()) return std::nullopt;
  std::string s = text::to_upper(text::trim(jtext(value)));
  if (s.size() < 3 || s.size() > 30) return std::nullopt;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return std::nullopt;
  return s;
}

// The second argument has no influence on the choice. The fallback is reached when the caller
// passes a blank model, because a present but blank value also bypasses the configured default.
std::string GPTGuard::_pick_effective_model(const std::string& requested, const std::string&) {
  std::string t = text::trim(requested);
  return t.empty() ? "gpt-5" : t;
}

// Reports service failures as JSON with "ok", "model", "error" and "error_code" rather than by
// throwing. The options are taken by value so that they live in the coroutine frame across every
// suspension; the lambdas below refer to locals of that same frame and are awaited before it ends.
boost::asio::awaitable<Json> GPTGuard::_call_openai_chat(ChatCallOptions o) {
  std::string def_model = ai_cfg.dialog_model && !ai_cfg.dialog_model->empty() ? *ai_cfg.dialog_model
                          : !ai_cfg.runtime_model.empty()                      ? ai_cfg.runtime_model
                                                                               : "gpt-5.1-mini";
  std::string model = _pick_effective_model(o.model.value_or(def_model), o.kind);
  auto failure = [&](const std::string& code) { return Json{{"ok", false}, {"model", model}, {"error", code}, {"error_code", code}}; };
  if (!client_) co_return failure("ai_service_unavailable");
  std::optional<int64_t> uid;
  // A failed lookup is treated like an absent id, so both end in the same error below.
  try {
    uid = client_->get_saved_tg_user_id();
  } catch (const std::exception&) {
    uid.reset();
  }
  if (!uid || *uid <= 0) co_return failure("missing_tg_user_id");

  Json payload = Json::object();
  payload["model"] = model;
  payload["kind"] = o.kind;
  payload["messages"] = o.messages.is_array() ? o.messages : Json::array();
  std::string task = _normalize_task_type(text::trim(o.task_type).empty() ? o.kind : o.task_type);
  payload["task_type"] = task;
  if (auto sym = _extract_symbol_hint(o.symbol)) payload["symbol"] = *sym;
  payload["providers"] = {{"openai_enabled", ai_cfg.provider_openai_enabled},
                          {"gemini_enabled", ai_cfg.provider_gemini_enabled},
                          {"cryptoquant_enabled", ai_cfg.provider_cryptoquant_enabled}};
  // A caller's value is used as given, even zero, whereas a configured zero means "not set" and
  // gives 45; max_retries works the same way with 2.
  payload["timeout_sec"] = o.timeout ? *o.timeout : (ai_cfg.request_timeout_sec != 0.0 ? ai_cfg.request_timeout_sec : 45.0);
  payload["max_retries"] = o.max_retries ? *o.max_retries : (ai_cfg.max_retries != 0 ? ai_cfg.max_retries : 2);
  // Merged after the standard fields, so a caller can replace any of them; nulls are skipped and
  // cannot erase a field. The local model and task keep their earlier values, and those drive the
  // result and the checks below.
  if (o.extra_fields.is_object())
    for (auto it = o.extra_fields.begin(); it != o.extra_fields.end(); ++it)
      if (!it->is_null()) payload[it.key()] = *it;
  static const std::set<std::string> dialog_tasks = {"dialog", "coin_search", "stats_analysis", "symbol_analysis",
                                                     "backtest_analysis"};
  // Read from the payload after the merge, because the flag can arrive through the extra fields.
  // Only a real boolean true counts.
  bool consensus = jget(payload, "require_provider_consensus").is_boolean() &&
                   jget(payload, "require_provider_consensus").get<bool>();
  // Applied only where the caller set no policy and did not ask for consensus. Of the names
  // _normalize_task_type can return, "trade_guard" is the one left out.
  if (o.kind == "dialog" && !consensus && !jhas(payload, "aggregator_policy") && dialog_tasks.count(task))
    payload["aggregator_policy"] = "fallback";

  // Each request waits the client's own chat time-out (or the caller's `request_wait_sec`);
  // `timeout_sec` only tells the service its upstream budget. A caller's `deadline` bounds the
  // whole call: every request, the waits between them and the refresh.
  const auto started = clock_->monotonic();
  // The deadline is a span counted from the start of sending: with 10 s allowed and 7 s gone it
  // returns 3. It turns negative once overrun, and an empty result means no limit.
  auto remaining = [&]() -> std::optional<double> {
    if (!o.deadline) return std::nullopt;
    return std::chrono::duration<double>(*o.deadline - (clock_->monotonic() - started)).count();
  };
  auto send = [&](bool force) -> boost::asio::awaitable<AIProxyReply> {
    std::optional<double> wait = o.request_wait_sec;
    // With a deadline the wait is the smaller of the usual time-out and the time left: 30 s and
    // 4.5 s give 4.5. The 0.05 floor keeps the value positive when time has run out. Without a
    // deadline an unset wait is passed on as unset.
    if (auto left = remaining()) wait = std::max(0.05, std::min(wait.value_or(client_->settings().ai_proxy_request_timeout_sec), *left));
    return client_->ai_proxy_chat(*uid, payload, force, wait);
  };
  auto out_of_time = [&](double needed) {
    auto left = remaining();
    return left && *left <= needed;
  };
  auto success = [&](const AIProxyReply& r) {
    Json out = {{"ok", true}, {"raw", r.data.value_or(Json::object())}, {"model", model}};
    Json fields = _extract_proxy_structured_fields(out["raw"]);
    // Extracted fields are written last, so one that shares a name with an earlier key replaces
    // it.
    for (auto& [k, v] : fields.items()) out[k] = v;
    return out;
  };
  auto with_body = [&](Json out, const AIProxyReply& r) {
    if (r.data) {
      out["raw"] = *r.data;
      Json fields = _extract_proxy_structured_fields(*r.data);
      for (auto& [k, v] : fields.items()) out[k] = v;
    }
    return out;
  };
  auto reason_of = [](const AIProxyReply& r) {
    if (r.message && !r.message->empty()) return *r.message;
    if (!r.result.empty()) return r.result;
    return std::string("ai_proxy_failed");
  };
  // Codes come only from the result, lowercased so callers can compare them; the free-form message
  // goes into "error" alone.
  auto code_of = [](const AIProxyReply& r) { return r.result.empty() ? std::string("ai_proxy_failed") : text::to_lower(r.result); };

  // Sends one forced request and returns whatever comes of it. There is no loop, so a second
  // "session_invalid" is reported as a failure instead of starting another refresh.
  auto refresh = [&]() -> boost::asio::awaitable<Json> {
    if (out_of_time(0.0))
      co_return Json{{"ok", false}, {"model", model}, {"error", "deadline_exceeded"}, {"error_code", "timeout"}};
    AIProxyReply r = co_await send(true);
    if (r.ok) co_return success(r);
    std::string reason = reason_of(r);
    QB_LOG_WARNING(logger, "[AI] AI proxy failed after rebootstrap: {}", reason);
    co_return with_body({{"ok", false}, {"model", model}, {"error", reason}, {"error_code", code_of(r)}}, r);
  };

  AIProxyReply cur = co_await send(false);
  if (cur.ok) co_return success(cur);
  if (cur.result == "session_invalid") co_return co_await refresh();
  // Bounds the call: one request plus two retries, and possibly one forced request after a lost
  // session, make at most four, with 1.8 s of pauses.
  const double delays[] = {0.6, 1.2};
  for (int i = 0; i < 2; ++i) {
    if (cur.result != "timeout" && cur.result != "unreachable") break;
    // Stops when the pause would use up the time left: with 1.0 s remaining before the 1.2 s
    // pause, the last reply is reported instead of waiting for nothing.
    if (out_of_time(delays[i])) break;
    QB_LOG_WARNING(logger, "[AI] AI proxy transient error={}, retry {}/{} in {:.1f}s", cur.result, i + 1, 2, delays[i]);
    co_await clock_->sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(delays[i])));
    cur = co_await send(false);
    if (cur.ok) co_return success(cur);
    if (cur.result == "session_invalid") co_return co_await refresh();
  }
  Json out = {{"ok", false}, {"model", model}, {"error", reason_of(cur)}, {"error_code", code_of(cur)}};
  // An error reply may still carry a usable answer. For dialog tasks such text turns the result
  // into a success; otherwise the failure is returned with the body attached.
  if (cur.data) {
    std::string t;
    try {
      t = _extract_text_from_raw_response(*cur.data);
    } catch (const std::exception&) {
      t.clear();
    }
    // A quota refusal stays a failure even with text: the dialog answers it with the quota notice.
    const std::string code = code_of(cur);
    bool quota = code == "limit_reached" || code == "quota_exceeded" || code == "daily_limit_reached";
    if (o.kind == "dialog" && !t.empty() && dialog_tasks.count(task) && !quota) co_return success(cur);
  }
  co_return with_body(std::move(out), cur);
}

}  // namespace qb
