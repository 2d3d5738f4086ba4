// The trade guard decision: call gate, model call, news gate, vote fallback, parsing and the mode
// rules, ending in one AIDecision.
#include "ai/gpt_guard.hpp"

#include "ai/gpt_guard_detail.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <regex>

namespace qb {

using namespace guard_detail;
namespace av = ai_votes;

namespace {

// Reduces English and Russian aliases to the three mode names, for example "hard" to corrector. A
// word that matches nothing is returned as it is, and the mode rules of trade_guard_decide then
// treat it like advisory, since they test only for corrector and strict.
std::string norm_mode(const std::string& raw) {
  std::string s = lower_u(text::trim(raw));
  if (s.empty()) return "advisory";
  for (const char* a : {"advisory", "adv", "советник", "советы", "рекомендации"})
    if (s == a) return "advisory";
  for (const char* a : {"strict", "str", "enforce", "строгий"})
    if (s == a) return "strict";
  for (const char* a : {"corrector", "corr", "hard", "корректор", "коррект"})
    if (s == a) return "corrector";
  return s;
}

// Loose truth for flags that may arrive as words: "off", "no" and "0" are false, while a text
// outside the list is true, even "0.0". Null is false, and containers are true when they hold
// something.
bool truth(const Json& x) {
  if (x.is_boolean()) return x.get<bool>();
  if (x.is_number()) return x.get<double>() != 0.0;
  if (x.is_string()) {
    std::string s = lower_of(x);
    return !(s.empty() || s == "false" || s == "0" || s == "no" || s == "off" || s == "n");
  }
  return (x.is_array() || x.is_object()) && !x.empty();
}

// The result is a reference into the mapping, so the mapping must outlive its use.
const Json& first_non_null(const Json& m, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (!jget(m, k).is_null()) return jget(m, k);
  return jget(m, "");
}

// One figure that is present and neither null nor NaN is enough, at the top level or under "perf".
// The answer decides whether the missing-statistics rule of trade_guard_decide may apply.
bool stats_available(const Json& stats) {
  if (!stats.is_object()) return false;
  for (const char* k : {"symbol_trades_count", "symbol_winrate", "symbol_avg_rr", "global_winrate", "global_avg_rr", "losing_streak"})
    if (jhas(stats, k) && !null_or_nan(jget(stats, k))) return true;
  const Json& perf = jget(stats, "perf");
  if (perf.is_object())
    for (const char* k : {"total_trades", "window_trades", "win_rate", "avg_rr", "expectancy", "losing_streak"})
      if (jhas(perf, k) && !null_or_nan(jget(perf, k))) return true;
  return false;
}

// One-line summary of the order-book context; none without book data.
std::optional<std::string> orderbook_line(const Json& ob) {
  if (!ob.is_object() || ob.empty()) return std::nullopt;
  // Takes the first finite value in key order, so futures figures win over the general and the
  // spot ones.
  auto num = [&](std::initializer_list<const char*> keys) -> std::optional<double> {
    for (const char* k : keys)
      if (auto d = finite_of(jget(ob, k))) return d;
    return std::nullopt;
  };
  auto bid = num({"fut_best_bid", "best_bid", "spot_best_bid"});
  auto ask = num({"fut_best_ask", "best_ask", "spot_best_ask"});
  // A flag alone is enough for a line, and so is a single price. With kind "perp", best_bid 100.5
  // and spread_bps 1.5 the line is "kind=perp bid=100.5 spread_bps=1.50"; figures that are absent
  // leave no part behind.
  bool book = truth(jget(ob, "has_fut_orderbook")) || truth(jget(ob, "has_futures_orderbook")) ||
              truth(jget(ob, "has_spot_orderbook"));
  if (!book && !bid && !ask) return std::nullopt;
  std::vector<std::string> parts;
  std::string kind = text::trim(jtext(jget(ob, "kind")));
  parts.push_back("kind=" + (kind.empty() ? std::string("n/a") : kind));
  if (bid) parts.push_back("bid=" + text::fmt_g(*bid, 10));
  if (ask) parts.push_back("ask=" + text::fmt_g(*ask, 10));
  if (auto sp = num({"fut_spread_bps", "spread_bps", "spot_spread_bps"})) parts.push_back("spread_bps=" + text::fmt_fixed(*sp, 2));
  if (auto im = num({"fut_imbalance", "imbalance", "spot_imbalance"})) parts.push_back("imb=" + text::fmt_fixed(*im, 3));
  const Json& walls = jget(ob, "walls");
  if (walls.is_array() && !walls.empty()) parts.push_back("walls=" + std::to_string(walls.size()));
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// The -1 asks the iterator for the text between matches instead of the matches. Neighbouring
// separators can yield empty pieces, which the callers drop after trimming.
std::vector<std::string> split_regex(const std::string& s, const std::regex& re) {
  std::vector<std::string> out;
  std::sregex_token_iterator it(s.begin(), s.end(), re, -1), end;
  for (; it != end; ++it) out.push_back(it->str());
  return out;
}

// Repeats until a pass removes nothing, so mixed markers such as "- • * text" come down to "text".
// The two round bullets take several bytes in UTF-8 and are removed as whole strings, and the
// unsigned char cast keeps isspace defined for such bytes.
std::string strip_leading_bullets(std::string s) {
  while (true) {
    std::size_t n = s.size();
    while (!s.empty() && (std::isspace(static_cast<unsigned char>(s[0])) || s[0] == '-' || s[0] == '*')) s.erase(0, 1);
    for (const char* b : {"•", "·"})
      if (s.rfind(b, 0) == 0) s.erase(0, std::char_traits<char>::length(b));
    if (s.size() == n) return s;
  }
}

// A plain case-sensitive search; the callers lower-case the text first.
bool contains_any(const std::string& s, std::initializer_list<const char*> parts) {
  for (const char* p : parts)
    if (s.find(p) != std::string::npos) return true;
  return false;
}

}  // namespace

double GPTGuard::trade_guard_timeout_sec() const {
  // ai_assistant.request_timeout_sec, 10 s when unset and never below 10 s. It goes to the service
  // only; each request of the call waits the client's ai_proxy_request_timeout_sec.
  double t = ai_cfg.request_timeout_sec;
  // The negated comparison also catches NaN, which a test for t <= 0 would let through. The
  // default setting of 5 gives 10, 25 stays 25, and an infinite value gives 10.
  if (!(t > 0) || !std::isfinite(t)) t = 10.0;
  return std::max(t, 10.0);
}

// Decides only; the caller records the call when the answer is yes. A missing or non-finite rr
// counts as 0 and so fails any positive min_rr: with min_rr=1.5 an rr of 1.2 is refused.
// force_call lifts this check but not the rate limit below.
std::pair<bool, std::string> GPTGuard::_can_call_trade_guard(const Json& rr) {
  double rrv = finite_of(rr).value_or(0.0);
  if (!trade_guard_force_call && trade_guard_min_rr > 0 && rrv < trade_guard_min_rr) {
    return {false, "RR=" + text::fmt_fixed(rrv, 2) + " ниже порога min_rr=" + text::fmt_fixed(trade_guard_min_rr, 2) +
                       "; AI Trade Guard не вызывается."};
  }
  double now = clock_->now_seconds();
  // Drops calls older than a minute from the front, which works because calls are appended in time
  // order. A call exactly 60 seconds old still counts.
  while (!_trade_guard_calls_window.empty() && now - _trade_guard_calls_window.front() > 60.0)
    _trade_guard_calls_window.pop_front();
  long long count = static_cast<long long>(_trade_guard_calls_window.size());
  // A limit of 0 or less switches the rate check off. With 30, the 31st call inside a minute is
  // refused.
  if (trade_guard_max_cpm > 0 && count >= trade_guard_max_cpm) {
    return {false, "Достигнут лимит вызовов AI Trade Guard: " + std::to_string(count) + "/" +
                       std::to_string(trade_guard_max_cpm) + " за последнюю минуту."};
  }
  return {true, ""};
}

void GPTGuard::_log_trade_guard_decision(const std::string& symbol, const std::string& side, double rr,
                                         const std::string& mode, const std::string& verdict,
                                         const std::string& effective, const std::string& comment,
                                         const std::optional<std::string>& ob_line) const {
  // Everything is caught so that a logging failure cannot change or lose the verdict. Line feeds
  // in the comment become spaces to keep the decision on one log line.
  try {
    std::string c = comment;
    std::replace(c.begin(), c.end(), '\n', ' ');
    std::string line = fmt::format("[AI_TRADE_GUARD] {} {} RR={:.2f} | режим={} | AI={} | итог={} | комментарий: {}", symbol,
                                   side, std::isfinite(rr) ? rr : 0.0, mode.empty() ? "n/a" : mode,
                                   verdict.empty() ? "unknown" : verdict, effective.empty() ? "approve" : effective, c);
    if (ob_line && !ob_line->empty()) line += " | OB: " + *ob_line;
    QB_LOG_INFO(logger, "{}", line);
  } catch (...) {
  }
}

// The request is taken by value so that the coroutine frame owns it across the co_await. A fresh
// decision means skipped and approve, and each way out fills it, logs it and returns it; a failed
// model call ends in the vote fallback rather than in an exception to the caller.
boost::asio::awaitable<AIDecision> GPTGuard::trade_guard_decide(TradeGuardRequest req) {
  AIDecision d;
  // 1. Working contexts.
  const std::string mode = norm_mode(req.mode_override ? *req.mode_override : trade_guard_mode);
  d.mode = mode;
  d.enabled = enabled && trade_guard_enabled;
  Json trade_ctx = {{"symbol", req.symbol}, {"side", req.side},   {"entry_price", req.entry_price},
                    {"sl_price", req.sl_price}, {"tp_price", req.tp_price}, {"rr", req.rr}, {"rr_net", req.rr_net}};
  // Extra keys overwrite those set above. An "rr" in `extra` therefore changes what the prompt
  // shows, while the call gate and the log still use req.rr.
  if (req.extra.is_object())
    for (auto it = req.extra.begin(); it != req.extra.end(); ++it) trade_ctx[it.key()] = *it;
  const Json filters_ctx = req.filters_snapshot.is_object() ? req.filters_snapshot : Json::object();
  const Json ml_ctx = req.ml_info.is_object() ? req.ml_info : Json::object();
  // Left unnormalised, unlike the other contexts, and referring into `req`, which lives as long as
  // the coroutine does.
  const Json& stats_ctx = req.stats_ctx;
  const Json ob_ctx = req.orderbook_ctx.is_object() ? req.orderbook_ctx : Json::object();
  const Json spot_err = jget(ob_ctx, "spot_err");
  const Json fut_err = jget(ob_ctx, "fut_err");
  // Tells a context of the wrong type from one that was not given; ob_ctx is an empty mapping in
  // both cases and no longer shows the difference.
  const bool ob_parse_flag = !req.orderbook_ctx.is_null() && !req.orderbook_ctx.is_object();
  const std::optional<std::string> ob_line = orderbook_line(ob_ctx);
  const bool have_stats = stats_available(stats_ctx);
  const double rrv = finite_of(req.rr).value_or(0.0);
  auto notes = [&](const std::string& comment, const std::vector<std::string>& reasons = {}) {
    return av::_append_data_notes(comment, stats_ctx, ob_ctx, spot_err, fut_err, ob_parse_flag, reasons);
  };
  // Captures by reference and reads `d` when it is called, so the verdict and the comment must be
  // filled in before each call.
  auto log_decision = [&] {
    _log_trade_guard_decision(req.symbol, req.side, rrv, d.mode, d.ai_decision, d.effective_decision, d.comment, ob_line);
  };

  // 2. Call gate.
  auto [allowed, why] = _can_call_trade_guard(req.rr);
  // A refusal is not a veto: the decision keeps its defaults, skipped and approve, and the refusal
  // text goes into skip_reason and the comment.
  if (!allowed) {
    d.skip_reason = why.empty() ? "Нельзя вызывать AI-защиту." : why;
    d.comment = notes(*d.skip_reason);
    log_decision();
    co_return d;
  }
  // 3. Record the call (no suspension since the gate).
  _trade_guard_calls_window.push_back(clock_->now_seconds());
  while (_trade_guard_calls_window.size() > 1000) _trade_guard_calls_window.pop_front();

  // 4-6. Prompts, context line, called.
  Json messages = _build_trade_guard_prompts(trade_ctx, filters_ctx, ml_ctx, stats_ctx, ob_ctx, mode);
  // This block only writes a log line, so a failure while reading the contexts or formatting must
  // not stop the model call.
  try {
    // A null or missing "passed" falls back to the longer key name, here and for the ML context.
    const Json& fp = jget(filters_ctx, "passed").is_null() ? jget(filters_ctx, "filters_passed") : jget(filters_ctx, "passed");
    const Json& mp = jget(ml_ctx, "passed").is_null() ? jget(ml_ctx, "ml_passed") : jget(ml_ctx, "passed");
    QB_LOG_INFO(logger,
                "[AI_TRADE_GUARD_CTX] {} {} mode={} rr={:.2f} rr_net={:.2f} filters_passed={} ml={:.3f}/{:.2f} "
                "ml_passed={} stats={} orderbook={} providers=openai:{} gemini:{} cryptoquant:{} consensus={} "
                "msg_count={}",
                req.symbol, req.side, mode, rrv, finite_of(req.rr_net).value_or(0.0), text::py_bool(truth(fp)),
                finite_of(first_non_null(ml_ctx, {"proba", "ml_proba"})).value_or(0.0),
                finite_of(first_non_null(ml_ctx, {"threshold", "ml_threshold_used"})).value_or(0.0),
                text::py_bool(truth(mp)), text::py_bool(have_stats),
                ob_line ? av::_strip_parens(*ob_line) : std::string("off"),
                text::py_bool(ai_cfg.provider_openai_enabled), text::py_bool(ai_cfg.provider_gemini_enabled),
                text::py_bool(ai_cfg.provider_cryptoquant_enabled), text::py_bool(false), messages.size());
  } catch (...) {
  }
  // Set before the call, so a call that fails is still reported as made.
  d.called = true;
  d.skipped = false;

  // 7. Model call.
  const std::string requested = ai_cfg.runtime_model.empty() ? "gpt-5.1-mini" : ai_cfg.runtime_model;
  std::string answer;
  bool call_ok = false;
  std::optional<ProviderScore> score;
  const auto call_started = clock_->monotonic();
  // The try covers both the call and the reading of its reply. On an exception `answer` is still
  // empty, which leads to step 9; `score` may already be filled if the failure came after the
  // votes were counted.
  try {
    ChatCallOptions o;
    o.model = requested;
    o.kind = "runtime";
    o.messages = messages;
    o.task_type = "trade_guard";
    o.symbol = req.symbol;
    o.timeout = trade_guard_timeout_sec();
    // A setting of 0 is read as unset and becomes 2.
    o.max_retries = ai_cfg.max_retries != 0 ? ai_cfg.max_retries : 2;
    o.extra_fields = {{"providers",
                       {{"openai_enabled", ai_cfg.provider_openai_enabled},
                        {"gemini_enabled", ai_cfg.provider_gemini_enabled},
                        {"cryptoquant_enabled", ai_cfg.provider_cryptoquant_enabled}}},
                      {"require_provider_consensus", false}};
    Json res = co_await _call_openai_chat(std::move(o));
    // Taken right after the call returns, so the work on the reply below is not counted.
    d.call_elapsed = clock_->monotonic() - call_started;
    if (res.is_object()) {
      call_ok = jget(res, "ok").is_boolean() && jget(res, "ok").get<bool>();
      std::string m = text::trim(jtext(jget(res, "model")));
      // The name reported by the proxy wins, since it may differ from the model asked for.
      d.model = m.empty() ? requested : m;
      const Json& raw = jget(res, "raw");
      Json fields = _extract_proxy_structured_fields(raw);
      Json gate = _extract_news_risk_gate(jget(fields, "contexts"));
      if (raw.is_object()) {
        d.contexts = jget(fields, "contexts");
        d.provider_outputs = jget(fields, "provider_outputs");
        d.aggregator = jget(fields, "aggregator");
        d.final_decision = jget(fields, "final_decision");
        // Attribution given beside the raw reply wins over the one inside it.
        const Json& own = jget(res, "attribution");
        d.attribution = own.is_object() || own.is_array() || own.is_string() ? own : jget(fields, "attribution");
        d.news_risk = jget(gate, "risk_level").get<std::string>();
      }
      const Json& outs = jget(fields, "provider_outputs");
      Json snap = av::_provider_consensus_snapshot(outs);
      auto votes = av::_extract_provider_votes(outs);
      // Votes are scored before the news gate, so a news reject still carries them. The score is
      // also kept outside the try for the fallback in step 9 and the override in step 14.
      score = av::_score_provider_votes(votes);
      if (!snap.empty()) d.provider_snapshot = snap;
      d.provider_votes = votes;
      if (score) {
        d.provider_score = score;
        d.provider_score_line = av::_provider_score_text(score);
      }
      d.dual_ai_consensus_ok = av::_provider_is_ok(snap, "openai") && av::_provider_is_ok(snap, "gemini");
      // Tested before the answer is extracted: what the model wrote has no say here, and `raw` and
      // `parsed` stay unset. The mode rules of step 21 are not reached, so the advisory mode
      // blocks here as well.
      if (jget(gate, "should_block").get<bool>()) {
        // 8. News-risk gate: a reject in every mode.
        std::string level = jget(gate, "risk_level").get<std::string>();
        d.ai_decision = d.effective_decision = "reject";
        d.reason_code = d.reason = "news_risk_high";
        d.comment = "Высокий новостной риск из server context. Новые сделки временно блокируются.";
        d.reasons = {"news_risk=" + level, "В контексте новостей есть событие высокой важности."};
        d.recommendations = {"Дождаться снижения news_risk до medium/low.", "Проверить новости и повторить вход позже."};
        av::GuardMessageInput in{req.symbol, req.side, mode, "reject", "reject", req.rr, req.rr_net, req.entry_price,
                                req.sl_price, req.tp_price, d.reasons, d.recommendations, d.comment, ml_ctx, filters_ctx,
                                ob_line, d.model, call_ok, std::nullopt, d.reason_code};
        d.telegram_text = av::_format_tg_guard_message(in);
        log_decision();
        co_return d;
      }
      // The flag asks the extraction to prefer decision JSON, which the parser in step 10 can then
      // read.
      answer = _extract_text_from_raw_response(raw, true);
    }
  } catch (const std::exception& e) {
    QB_LOG_ERROR(logger, "[AI_TRADE_GUARD] Ошибка вызова OpenAI для {}: {}", req.symbol, e.what());
    // A zero duration means the call itself threw before the time was taken. If reading the reply
    // threw instead, the time already measured is kept.
    if (d.call_elapsed == std::chrono::steady_clock::duration{}) d.call_elapsed = clock_->monotonic() - call_started;
  }
  // After a failed call no reply has named a model, so the requested one is shown.
  if (!d.model) d.model = requested;

  // 9. Empty answer: the vote fallback.
  if (text::trim(answer).empty()) {
    // Without a score, or with a verdict outside the three known words, the fallback approves: an
    // unreachable model does not block entries by itself.
    std::string verdict = score ? score->decision : "approve";
    if (verdict != "approve" && verdict != "warn" && verdict != "reject") verdict = "approve";
    // The same mapping as in step 21, written for the vote verdict. A warn gives reject in
    // corrector and approve in strict; in any other mode even a reject gives approve.
    std::string eff = mode == "corrector" ? (verdict == "approve" ? "approve" : "reject")
                      : mode == "strict"  ? (verdict == "reject" ? "reject" : "approve")
                                          : "approve";
    d.ai_decision = verdict;
    d.effective_decision = eff;
    std::string block = av::_provider_score_text(score, d.reason_code ? *d.reason_code : std::string("ai_empty"));
    d.provider_score_line = block;
    // The code is set only when votes were there to score; without them reason_code and reason
    // stay empty.
    if (!d.reason_code && score) d.reason_code = d.reason = "consensus_disagreement";
    d.comment = notes(
        "AI не вернул полноценный итоговый вердикт. Применён fallback по доступным голосам провайдеров.\n" + block);
    d.raw = answer;
    log_decision();
    co_return d;
  }

  // 10-11. Parse; verdict and comment.
  ParsedGuardReply parsed = _parse_trade_guard_response(answer);
  // Stays null unless the parser read a mapping; step 18 looks here for a confidence the parser
  // did not deliver.
  if (parsed.raw_json.is_object()) d.raw_json = parsed.raw_json;
  std::string verdict = lower_u(text::trim(parsed.decision));
  if (verdict.empty()) verdict = "approve";
  std::string comment = parsed.comment;
  // Any other word, including the parser's default "unknown", becomes warn. An unreadable answer
  // therefore blocks in corrector mode but not in strict or advisory.
  if (verdict != "approve" && verdict != "reject" && verdict != "warn") {
    verdict = "warn";
    if (text::trim(comment).empty()) comment = "AI-защита: некорректный формат ответа; трактую как сигнал warn.";
  }
  // 12-13. Reason code; a comment that is only a code gets its Russian text.
  std::optional<std::string> reason_code;
  if (parsed.reason_code && !text::trim(*parsed.reason_code).empty()) reason_code = text::trim(*parsed.reason_code);
  // Kept because the next step may replace the comment with Russian text, and step 14 still has to
  // find the English key words in it.
  const std::string original_comment = comment;
  // Matches a comment made only of letters, digits, "_", ":" and "-". "single_provider" is taken
  // as a code, while "spread is wide" is not, because of its blanks.
  static const std::regex code_re("^[a-z0-9_:\\-]+$", std::regex::icase);
  std::string collapsed = clean_ws(comment, 100000);
  if (!collapsed.empty() && std::regex_match(collapsed, code_re)) comment = av::_consensus_reason_ru(collapsed);
  // 14. Score override when the answer itself says it is a consensus or fallback result.
  if (score) {
    // The code and both forms of the comment are joined and searched together. A reason code of
    // "consensus_disagreement" contains "consensus", so the verdict is then replaced by the one of
    // the scored votes; without a score the model's verdict stands.
    std::string probe = lower_u(reason_code.value_or("")) + " " + lower_u(original_comment) + " " + lower_u(comment);
    if (contains_any(probe, {"consensus", "fallback", "single_provider"})) {
      verdict = score->decision;
      if (!reason_code) reason_code = "provider_score_fallback";
    }
  }
  // 15. Score block.
  std::string block = av::_provider_score_text(score, reason_code);
  d.provider_score_line = block;
  // 16. Reasons.
  std::vector<std::string> reasons = dedup_ci(parsed.reasons);
  // The parser gave no reasons, so they are cut from the comment: first by lines, then by
  // separators, and last as the whole comment. This has to come before step 19, or the data notes
  // and the score block would be taken for reasons.
  if (reasons.empty()) {
    std::vector<std::string> lines;
    for (const auto& l : split_regex(comment, std::regex("\r?\n|\r"))) {
      std::string t = text::trim(strip_leading_bullets(l));
      // Counts characters, not bytes, so a Cyrillic word is measured like a Latin one. Scraps
      // shorter than four characters are dropped.
      if (text::utf8_length(t) >= 4) lines.push_back(t);
    }
    // A single line is no list, so the separators are tried instead: "RR низкий; спред широкий"
    // gives two reasons.
    if (lines.size() >= 2) {
      // The min keeps resize from padding a shorter list with empty strings.
      lines.resize(std::min<std::size_t>(lines.size(), 10));
      reasons = lines;
    } else {
      std::vector<std::string> parts;
      for (const auto& p : split_regex(comment, std::regex("\\s*(\\|\\||\\||;|•|·)\\s*"))) {
        std::string t = text::trim(p);
        if (!t.empty()) parts.push_back(t);
      }
      if (parts.size() >= 2) {
        parts.resize(std::min<std::size_t>(parts.size(), 10));
        reasons = parts;
      } else if (!text::trim(comment).empty()) {
        reasons = {text::trim(comment)};
      }
    }
    reasons = dedup_ci(reasons);
  }
  // 17-18. Recommendations and confidence.
  std::vector<std::string> recs = dedup_ci(parsed.recommendations);
  if (recs.size() > 8) recs.resize(8);
  std::optional<double> confidence = parsed.confidence;
  if (!confidence) confidence = finite_of(jget(d.raw_json, "confidence"));
  // 19. Data notes and the score block.
  comment = notes(comment, reasons);
  // The find keeps the block from appearing twice when the comment already holds it. An empty
  // block is found at once, so nothing is added.
  if (comment.find(block) == std::string::npos) comment = text::trim(comment).empty() ? block : comment + "\n" + block;
  // 20. Missing-statistics rule.
  if (trade_guard_allow_missing_stats && !have_stats && (verdict == "warn" || verdict == "reject")) {
    // A warn or reject is waived only when it rests on missing statistics alone. The code
    // data_missing settles that at once; otherwise each non-blank reason must mention it. "нет
    // данных" by itself is waived, but together with "спред широкий" the verdict stands.
    bool stats_only = reason_code && lower_u(*reason_code) == "data_missing";
    if (!stats_only) {
      stats_only = true;
      for (const auto& r : reasons) {
        std::string l = lower_u(text::trim(r));
        if (l.empty()) continue;
        if (!contains_any(l, {"статист", "нет данных", "data_missing"})) stats_only = false;
      }
    }
    if (stats_only) {
      // Done before the mode rules, so the waived verdict does not block in corrector or strict
      // either. Code and reasons are cleared so that the approval does not carry the grounds of a
      // block; the model's own verdict stays readable in d.parsed.
      verdict = "approve";
      reason_code.reset();
      reasons.clear();
      const std::string prefix = "Статистика: нет данных — не блокируем по правилу пропуска без статистики.";
      comment = text::trim(comment).empty() ? prefix : prefix + " " + comment;
    }
  }
  // 21. Mode rules.
  std::string eff = "approve";
  // In corrector both warn and reject block, in strict only reject does, and in any other mode
  // neither does. An approve passes in each of them.
  if (mode == "corrector") {
    if (verdict == "reject" || verdict == "warn") eff = "reject";
    if (verdict == "warn") {
      const std::string first = "В режиме «Корректор» сигнал «warn» блокирует вход.";
      // Put first so that a reader of the block message learns at once why a mere warn stopped the
      // entry. The find avoids a second copy when the model already gave this sentence.
      if (std::find(reasons.begin(), reasons.end(), first) == reasons.end()) reasons.insert(reasons.begin(), first);
      if (!reason_code) reason_code = "corrector_warn_blocks_entry";
    }
  } else if (mode == "strict") {
    if (verdict == "reject") eff = "reject";
  } else if (verdict == "warn" || verdict == "reject") {
    // The verdict itself is kept in ai_decision; only its effect is lifted, and the comment says
    // so.
    const std::string note = "Режим «Советчик»: вход не блокируется, решение AI используется как предупреждение.";
    if (comment.find(note) == std::string::npos) comment += "\n" + note;
  }
  // 22. Fill the decision.
  d.parsed = parsed;
  // This is the verdict after the score override and the statistics rule, so it can differ from
  // d.parsed->decision.
  d.ai_decision = verdict;
  d.effective_decision = eff;
  d.comment = text::trim(comment);
  d.raw = answer;
  d.reasons = reasons;
  d.recommendations = recs;
  d.reason_code = reason_code;
  // The code is preferred, then the first reason; with neither the field stays empty.
  d.reason = reason_code ? reason_code : (reasons.empty() ? std::nullopt : std::optional<std::string>(reasons.front()));
  d.confidence = confidence;
  // 23. Reject text.
  if (eff == "reject") {
    // Filled by position, so the order must follow the fields of GuardMessageInput. It reads
    // reasons, comment and confidence from `d`, which is why step 22 has to come first.
    av::GuardMessageInput in{req.symbol, req.side, mode, verdict, eff, req.rr, req.rr_net, req.entry_price, req.sl_price,
                            req.tp_price, d.reasons, d.recommendations, d.comment, ml_ctx, filters_ctx, ob_line, d.model,
                            call_ok, d.confidence, d.reason_code};
    d.telegram_text = av::_format_tg_guard_message(in);
  }
  // Logged last, so the line shows the verdict and the comment as they are returned.
  log_decision();
  co_return d;
}

}  // namespace qb
