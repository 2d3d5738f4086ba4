// The AI dialog: one question or analysis of the Telegram AI menu through the proxy call, with the
// local daily limit, the service quota, time-out and budget sizing, provider consensus, recovery of
// an empty or cut-off answer and the sticky model fallback.
#include "ai/gpt_guard.hpp"

#include "ai/ai_service_client.hpp"
#include "ai/gpt_guard_detail.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>
#include <set>

namespace qb {

using namespace guard_detail;

namespace {

// An object whose filled keys all belong to this set is taken for a decision record, not for
// prose. Names must be lower case here, since non_empty_keys lower-cases what it is compared with.
const std::set<std::string>& machine_keys() {
  static const std::set<std::string> s = {"code",     "action",    "reason",    "result",     "status",
                                          "winner",   "verdict",   "decision",  "provider",   "consensus",
                                          "confidence", "reason_code", "selected_provider"};
  return s;
}
// Fields that can hold readable text; one non-blank string among them keeps an object from being
// dropped as a bare decision.
const char* const kDialogRichKeys[] = {"answer", "text", "content", "summary", "analysis", "comment", "final_text", "output_text"};

const char* const kAiErrorText = "При обращении к AI произошла ошибка. Попробуйте позже.";
const char* const kNoReplyText = "AI не вернул ответ. Попробуйте ещё раз позже.";
const char* const kEmptyText = "AI вернул пустой ответ. Попробуйте еще раз через 10-20 секунд.";
const char* const kConsensusText =
    "Не удалось получить консенсус OpenAI+Gemini по этому запросу. Повторите запрос через 20-40 секунд.";
const char* const kLimitText =
    "Лимит AI-запросов на сегодня исчерпан. Попробуйте завтра или увеличьте лимит в настройках.";

// Expects a lower-cased code. A match selects the limit message in dialog_ask and turns off text
// recovery from the failed reply.
bool is_quota_code(const std::string& code) {
  return code == "limit_reached" || code == "quota_exceeded" || code == "daily_limit_reached";
}

// Together with good_state this picks the provider for the single-provider retry. "unknown" is in
// neither set, so a provider without a node or a state does not start that retry.
bool bad_state(const std::string& s) {
  return s == "fail" || s == "error" || s == "failed" || s == "timeout" || s == "unreachable";
}
bool good_state(const std::string& s) {
  static const std::set<std::string> good = {"ok",      "warn",    "ready",   "reject",
                                             "approve", "healthy", "success", "available"};
  return good.count(s) > 0;
}

// Numbers and booleans count as filled whatever their value; strings, lists and objects must have
// content.
bool dlg_filled(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// The pointer leads into the given vector, which must outlive it and stay unchanged meanwhile.
// Names are compared exactly, so the caller passes them in lower case.
const Json* find_node(const std::vector<std::pair<std::string, Json>>& nodes, const std::string& name) {
  for (const auto& [n, v] : nodes)
    if (n == name) return &v;
  return nullptr;
}

std::string node_state(const Json* node) {
  if (!node) return "unknown";
  // An error field outranks the status: {"status": "ok", "error": "x"} gives "error".
  if (dlg_filled(jget(*node, "error")) || dlg_filled(jget(*node, "exception"))) return "error";
  for (const char* k : {"status", "result"}) {
    std::string s = lower_of(jget(*node, k));
    if (!s.empty()) return s;
  }
  return "unknown";
}

// Accepts an integer, a finite float or a text of digits: "429" gives 429, "4xx" gives nothing.
std::optional<long long> dlg_upstream_status(const Json* node) {
  if (!node) return std::nullopt;
  const Json& v = jget(*node, "upstream_status");
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float() && std::isfinite(v.get<double>())) return static_cast<long long>(v.get<double>());
  if (v.is_string()) {
    std::string t = text::trim(v.get<std::string>());
    if (!t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
        t.size() < 10)
      return std::stoll(t);
  }
  return std::nullopt;
}

// The first non-blank key wins, so an explicit selection goes before the winner and the generic
// provider fields. An empty string means that the aggregator named nobody.
std::string preferred_provider(const Json& aggregator) {
  if (!aggregator.is_object()) return "";
  for (const char* k : {"selected_provider", "winner", "provider", "primary_provider"}) {
    std::string t = lower_of(jget(aggregator, k));
    if (!t.empty()) return t;
  }
  return "";
}

double dlg_seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Keys of an object that hold something, trimmed and lower-cased, joined for the log.
std::vector<std::string> non_empty_keys(const Json& obj) {
  // The caller must pass an object, because it.key() is not available on other JSON types.
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const Json& v = *it;
    // Empty members are left out so that {"action": "skip", "comment": ""} still counts as a bare
    // decision.
    bool empty = v.is_null() || (v.is_string() && v.get<std::string>().empty()) ||
                 ((v.is_array() || v.is_object()) && v.empty());
    if (!empty) keys.push_back(lower_u(text::trim(it.key())));
  }
  return keys;
}
std::string join_keys(const std::vector<std::string>& v, const char* sep = ",") {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : sep) + s;
  return out;
}

bool rich_text(const Json& obj) {
  for (const char* k : kDialogRichKeys) {
    const Json& v = jget(obj, k);
    if (v.is_string() && !text::trim(v.get<std::string>()).empty()) return true;
  }
  return false;
}

// Keys are tried in the given order, and a blank value falls through to the next one.
std::string first_lower(const Json& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    std::string t = lower_of(jget(obj, k));
    if (!t.empty()) return t;
  }
  return "";
}

bool all_machine(const std::vector<std::string>& keys) {
  // An object with nothing filled in is not a decision, so it is not dropped on this ground.
  if (keys.empty()) return false;
  for (const auto& k : keys)
    if (!machine_keys().count(k)) return false;
  return true;
}

}  // namespace

// Brings both shapes of provider_outputs, an object keyed by provider or a list of named nodes, to
// one ordered list of lower-cased names and nodes. Entries without a name or that are not objects
// are skipped, and anything else than an object or a list gives an empty result.
std::vector<std::pair<std::string, Json>> reply_provider_nodes(const Json& outputs) {
  std::vector<std::pair<std::string, Json>> out;
  auto put = [&](std::string name, const Json& node) {
    name = lower_u(text::trim(name));
    if (name.empty() || !node.is_object()) return;
    for (auto& [n, v] : out)
      if (n == name) {
        // A repeated name replaces the node but keeps its first position, so names in the result
        // are unique.
        v = node;
        return;
      }
    out.emplace_back(std::move(name), node);
  };
  if (outputs.is_object()) {
    for (auto it = outputs.begin(); it != outputs.end(); ++it) put(it.key(), *it);
  } else if (outputs.is_array()) {
    for (const Json& n : outputs) {
      if (!n.is_object()) continue;
      std::string name;
      // For a list the name comes from the first of these fields with text; without one, put drops
      // the node.
      for (const char* k : {"provider", "name", "id"}) {
        std::string t = text::trim(jtext(jget(n, k)));
        if (!t.empty()) {
          name = t;
          break;
        }
      }
      put(name, n);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Answer record
// ---------------------------------------------------------------------------------------------
Json DialogAnswer::to_json() const {
  // The reason decides which fields appear: failures carry the three basic ones, "ai_empty" adds
  // the provider details, and "ok" adds the raw reply, task, symbol and usage as well.
  Json j = {{"ok", ok}, {"reason", reason}, {"answer", answer}};
  if (reason == "ok") {
    j["raw_response"] = raw_response;
    j["task_type"] = task_type;
    j["symbol"] = symbol ? Json(*symbol) : Json(nullptr);
    j["usage"] = usage;
  }
  if (reason == "ok" || reason == "ai_empty") {
    j["final_decision"] = final_decision;
    j["provider_outputs"] = provider_outputs;
    j["aggregator"] = aggregator;
    j["contexts"] = contexts;
    j["attribution"] = attribution;
    j["model"] = model ? Json(*model) : Json(nullptr);
  }
  return j;
}

// ---------------------------------------------------------------------------------------------
// Limits and quota
// ---------------------------------------------------------------------------------------------
std::string GPTGuard::_local_today() const {
  // The day follows the host's local time zone, so the local counters start anew at local
  // midnight, whatever reset time the service reports.
  std::time_t t = std::chrono::system_clock::to_time_t(clock().now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Fractions are cut toward zero: 12.7 and "12,7" both give 12. Null, blank or non-numeric text and
// non-finite values give nothing.
std::optional<long long> GPTGuard::_safe_int_or_none(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    // The bound lies just under the largest long long (about 9.22e18); casting a double beyond the
    // range would be undefined behaviour.
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  std::string t = text::trim(jtext(value));
  if (t.empty()) return std::nullopt;
  // The trimmed text is wrapped as JSON again so that number_of applies its usual rules, decimal
  // comma included.
  auto d = number_of(Json(t));
  if (!d || !std::isfinite(*d) || std::fabs(*d) > 9.2e18) return std::nullopt;
  return static_cast<long long>(std::trunc(*d));
}

// Translates the service's counters into server_* fields, with null for what is unknown. A missing
// client or a failing call leaves no numbers and no block, so in _dialog_can_ask the local limit
// alone decides then.
Json GPTGuard::_get_server_ai_usage_snapshot() const {
  if (!client_) return Json::object();
  Json counters = Json::object();
  try {
    Json got = client_->get_ai_usage_snapshot();
    if (got.is_object()) counters = std::move(got);
  } catch (const std::exception&) {
    counters = Json::object();
  }
  auto today = _safe_int_or_none(jget(counters, "ai_requests_today"));
  auto limit = _safe_int_or_none(jget(counters, "ai_daily_limit"));
  auto remaining = _safe_int_or_none(jget(counters, "ai_daily_remaining"));
  auto total = _safe_int_or_none(jget(counters, "ai_requests_total"));
  const Json& flag = jget(counters, "ai_limit_blocked");
  bool blocked = false;
  if (flag.is_boolean()) blocked = flag.get<bool>();
  else if (flag.is_string()) {
    std::string f = text::to_lower(text::trim(flag.get<std::string>()));
    // The flag may come as text; other words than these leave it unblocked.
    blocked = f == "1" || f == "on" || f == "yes" || f == "true";
  }
  // A limit of zero or less is treated as no limit, and the remaining count goes with it. When the
  // service says it is blocked, the remaining count is kept for the message to the user.
  if (limit && *limit <= 0) {
    limit.reset();
    if (!blocked) remaining.reset();
  }
  // Derived when the service gives no remaining count: limit 50 with 47 used leaves 3, and 52 used
  // gives 0 rather than -2.
  if (!remaining && limit && today) remaining = std::max(0LL, *limit - *today);
  auto opt = [](const std::optional<long long>& v) { return v ? Json(*v) : Json(nullptr); };
  const Json& reset = jget(counters, "ai_daily_reset_at");
  return {{"server_requests_today", opt(today)},     {"server_daily_limit", opt(limit)},
          {"server_daily_remaining", opt(remaining)}, {"server_requests_total", opt(total)},
          {"server_reset_at", reset},                 {"server_blocked", blocked}};
}

// Decides whether a question may start, from the local count and from the service's quota; either
// one can refuse. It does not count the question: dialog_ask holds it as in flight and calls
// _dialog_increment once there is an answer.
bool GPTGuard::_dialog_can_ask(const std::string& user_id, bool is_vip) {
  const std::string today = _local_today();
  auto& rec = _dialog_usage[user_id];
  // A record from another day is reset on first use, so no timer is needed at midnight.
  if (rec.first != today) rec = {today, 0};
  // Zero or a negative value switches the local limit off.
  long long limit = is_vip ? ai_cfg.dialog.max_questions_per_day_vip : ai_cfg.dialog.max_questions_per_day;
  // With a limit of 20, 18 answered and 2 waiting make 20 and block the next question; without the
  // waiting ones a burst could pass the limit.
  long long pending = 0;
  if (auto it = _dialog_in_flight.find(user_id); it != _dialog_in_flight.end()) pending = it->second;
  // Questions still waiting for their answer count against the limit too.
  bool local_blocked = limit > 0 && rec.second + pending >= limit;

  Json snap = _get_server_ai_usage_snapshot();
  auto s_today = _safe_int_or_none(jget(snap, "server_requests_today"));
  auto s_limit = _safe_int_or_none(jget(snap, "server_daily_limit"));
  auto s_remaining = _safe_int_or_none(jget(snap, "server_daily_remaining"));
  bool server_blocked = jget(snap, "server_blocked").is_boolean() && jget(snap, "server_blocked").get<bool>();
  // An explicit block is final. Otherwise the remaining count is preferred, and today's count
  // against the limit is used when it is missing.
  if (!server_blocked && s_limit && *s_limit > 0) {
    if (s_remaining) server_blocked = *s_remaining <= 0;
    else if (s_today) server_blocked = *s_today >= *s_limit;
  }
  if (!local_blocked && !server_blocked) return true;
  auto show = [](const std::optional<long long>& v) { return v ? std::to_string(*v) : std::string("None"); };
  QB_LOG_INFO(logger,
              "[AI] dialog limit blocked local={} local_count={} local_limit={} server={} server_today={} "
              "server_limit={} server_remaining={}",
              text::py_bool(local_blocked), rec.second, limit, text::py_bool(server_blocked), show(s_today),
              show(s_limit), show(s_remaining));
  return false;
}

// Counts one answered question. The day is checked again here because midnight may have passed
// since _dialog_can_ask looked at the record.
void GPTGuard::_dialog_increment(const std::string& user_id) {
  const std::string today = _local_today();
  auto& rec = _dialog_usage[user_id];
  if (rec.first != today) rec = {today, 0};
  ++rec.second;
  // This total covers all users and is keyed by date, so it needs no reset.
  ++_dialog_usage_by_day[today];
}

// ---------------------------------------------------------------------------------------------
// Task context
// ---------------------------------------------------------------------------------------------
std::pair<std::string, std::optional<std::string>> GPTGuard::_resolve_dialog_task_context(const std::string& kind_in,
                                                                                         const Json& meta) const {
  // The first of these keys with a truthy value decides, even if _extract_symbol_hint finds no
  // symbol in it; later keys are not tried then.
  std::optional<std::string> symbol;
  for (const char* k : {"symbol", "symbol_analysis", "symbol_code", "symbol_u"}) {
    const Json& v = jget(meta, k);
    if (!py_truthy(v)) continue;
    symbol = _extract_symbol_hint(v);
    break;
  }
  std::string kind = lower_u(text::trim(kind_in));
  auto has_any = [&](std::initializer_list<const char*> keys) {
    for (const char* k : keys)
      if (jhas(meta, k)) return true;
    return false;
  };
  std::string task = "dialog";
  // Order matters: a symbol found in the meta wins over the kind, so "stats" with a symbol becomes
  // "symbol_analysis". After that come statistics, backtest and coin search, where the mere
  // presence of a marker key is enough.
  if (kind == "coin" || kind == "symbol" || kind == "symbol_analysis" || symbol) task = "symbol_analysis";
  else if (kind == "stats" || kind == "statistics" || has_any({"stats_days", "stats_mode", "trade_stats", "stats_analysis"}))
    task = "stats_analysis";
  else if (kind == "bt" || kind == "backtest" || kind == "bt_analysis" || has_any({"bt_days", "bt_runs_count", "bt_run_ids"}))
    task = "backtest_analysis";
  else if (kind == "universe" || kind == "coin_search" || kind == "universe_selector" ||
           has_any({"universe_days", "universe_candidates", "universe_scan", "universe_port", "universe_json_repair"}))
    task = "coin_search";
  return {task, symbol};
}

// ---------------------------------------------------------------------------------------------
// Answer helpers
// ---------------------------------------------------------------------------------------------
std::string GPTGuard::_normalize_answer_text(const Json& value, const std::string& task_type) const {
  // An empty result means "no usable answer" to the callers and makes dialog_ask go on to its
  // recovery steps. The text is otherwise returned trimmed, without a trailing decision object if
  // the task is a dialog.
  if (!value.is_string()) return "";
  std::string t = text::trim(value.get<std::string>());
  if (t.empty()) return t;
  const bool dialog = task_type == "dialog";
  // A cheap test before parsing: a JSON object has to fill the whole text. If it does not parse,
  // the text is kept as prose.
  if (t.front() == '{' && t.back() == '}') {
    auto obj = try_parse_json(t);
    if (obj && obj->is_object()) {
      std::string decision = first_lower(*obj, {"action", "decision", "result"});
      std::string reason = first_lower(*obj, {"reason", "reason_code", "code"});
      auto conf = number_of(jget(*obj, "confidence"));
      // A missing or non-numeric confidence is not zero; a number at or below zero is needed to
      // reject the object.
      bool zero_conf = conf && *conf <= 0;
      bool rich = rich_text(*obj);
      auto keys = non_empty_keys(*obj);
      // Restricted to the dialog task, because other tasks may legitimately receive a structured
      // result.
      if (dialog && all_machine(keys) && !rich) {
        QB_LOG_INFO(logger, "[AI] dialog_ask: dialog machine decision payload ignored keys={} reason={}", join_keys(keys),
                    reason);
        return "";
      }
      static const std::set<std::string> placeholders = {"na",    "none",  "null",    "skip",    "warn",
                                                         "empty", "unset", "skipped", "unknown", "n/a"};
      // A placeholder decision is dropped when its reason also tells of a fallback: {"action":
      // "skip", "reason": "single_provider"} goes, while "skip" with a reason such as "low volume"
      // stays.
      bool placeholder_reason = reason.find("fallback") != std::string::npos ||
                                reason.find("single_provider") != std::string::npos ||
                                reason.find("degraded") != std::string::npos;
      // This test holds for all tasks, and readable text in the object does not save it.
      if ((placeholders.count(decision) && placeholder_reason) || zero_conf) {
        QB_LOG_INFO(logger, "[AI] dialog_ask: placeholder decision payload ignored decision={} reason={}", decision,
                    reason);
        return "";
      }
    }
  }
  if (dialog) {
    // A trailing machine decision object after the text is cut off.
    std::size_t cut = std::string::npos;
    // Searching from the end finds the last line break followed, after optional blanks, by an
    // opening brace. Braces in the middle of a line are left alone.
    for (std::size_t i = t.size(); i-- > 0;) {
      if (t[i] != '\n') continue;
      std::size_t j = i + 1;
      while (j < t.size() && std::isspace(static_cast<unsigned char>(t[j]))) ++j;
      if (j < t.size() && t[j] == '{') {
        cut = i;
        break;
      }
    }
    if (cut != std::string::npos) {
      std::string tail = text::trim(std::string_view(t).substr(cut + 1));
      // The object must reach the end of the text; prose after it means that it is part of the
      // answer.
      if (!tail.empty() && tail.front() == '{' && tail.back() == '}') {
        auto obj = try_parse_json(tail);
        if (obj && obj->is_object()) {
          auto keys = non_empty_keys(*obj);
          // Same test as for a whole-text object, so an object with readable text or an unfamiliar
          // key stays in the answer.
          if (all_machine(keys) && !rich_text(*obj)) {
            std::string head = t.substr(0, cut);
            while (!head.empty() && std::isspace(static_cast<unsigned char>(head.back()))) head.pop_back();
            // The cut is made only if prose remains before the object.
            if (!head.empty()) {
              QB_LOG_INFO(logger, "[AI] dialog_ask: stripped trailing decision json keys={} reason={}", join_keys(keys),
                          first_lower(*obj, {"reason", "reason_code", "code"}));
              t = head;
            }
          }
        }
      }
    }
  }
  return t;
}

// Gives one provider's usable text, or an empty string if it has no node, no text or the
// extraction throws. dialog_ask uses it to check consensus, and _recover_provider_answer to
// compare candidates.
std::string GPTGuard::_provider_text_from_meta(const Json& fields, const std::string& provider,
                                               const std::string& task_type) const {
  try {
    auto nodes = reply_provider_nodes(jget(fields, "provider_outputs"));
    const Json* node = find_node(nodes, provider);
    if (!node) return "";
    // A reply holding this provider alone, also named as selected, lets the ordinary extractor and
    // filters do the work, so single providers follow the same rules as full replies.
    Json reply = {{"provider_outputs", {{provider, *node}}}, {"aggregator", {{"selected_provider", provider}}}};
    return _normalize_answer_text(Json(_extract_text_from_raw_response(reply)), task_type);
  } catch (const std::exception&) {
    return "";
  }
}

// Looks for an answer in the separate provider outputs. The aggregator's choice wins if it has
// usable text; otherwise the longest text does.
std::string GPTGuard::_recover_provider_answer(const Json& fields, const std::string& task_type) const {
  auto nodes = reply_provider_nodes(jget(fields, "provider_outputs"));
  if (nodes.empty()) return "";
  std::vector<std::string> order;
  // Keeps the order free of duplicates and of providers without a node, so the three sources below
  // can overlap.
  auto add = [&](const std::string& n) {
    if (n.empty() || !find_node(nodes, n)) return;
    if (std::find(order.begin(), order.end(), n) == order.end()) order.push_back(n);
  };
  std::string preferred = preferred_provider(jget(fields, "aggregator"));
  add(preferred);
  for (const char* n : {"openai", "gemini", "cryptoquant"}) add(n);
  for (const auto& [n, v] : nodes) add(n);
  std::string best;
  std::size_t best_len = 0;
  for (const auto& n : order) {
    std::string t = _provider_text_from_meta(fields, n, task_type);
    if (t.empty()) continue;
    // The preferred provider is first in the order, so this returns before any length is compared.
    if (n == preferred) return t;
    std::size_t len = text::utf8_length(t);
    // A strict comparison, so on equal length the earlier provider stays.
    if (len > best_len) {
      best = t;
      best_len = len;
    }
  }
  return best;
}

// Guesses from the beginning of a text whether its start was lost. Closing punctuation or a
// lower-case first word suggests so: ", then sell" and "btc is rising" are fragments, while "If it
// falls" and "1. Buy" are not. Empty text is not a fragment.
bool GPTGuard::_looks_like_mid_sentence_fragment(const std::string& text_in) {
  std::size_t i = 0;
  while (i < text_in.size() && std::isspace(static_cast<unsigned char>(text_in[i]))) ++i;
  std::string_view t(text_in);
  t.remove_prefix(i);
  if (t.empty()) return false;
  if (std::string_view(",.;:)]}>").find(t.front()) != std::string_view::npos) return true;
  // The closing quote takes several bytes in UTF-8, so it cannot be part of the one-byte search
  // above.
  if (t.rfind("»", 0) == 0) return true;
  auto space_after = [&](std::size_t pos) {
    return pos < t.size() && std::isspace(static_cast<unsigned char>(t[pos]));
  };
  // A list marker followed by a blank is a proper beginning, even when the item itself starts in
  // lower case.
  if ((t.front() == '-' || t.front() == '*') && space_after(1)) return false;
  if (t.rfind("•", 0) == 0 && space_after(std::string_view("•").size())) return false;
  {
    std::size_t d = 0;
    while (d < t.size() && std::isdigit(static_cast<unsigned char>(t[d]))) ++d;
    // The same for numbered items such as "1. " and "12) "; "1.5" has no blank after the point and
    // goes on to the letter test.
    if (d > 0 && d < t.size() && (t[d] == '.' || t[d] == ')') && space_after(d + 1)) return false;
  }
  // The leading run of Latin or Cyrillic letters (UTF-8).
  std::string word;
  // Counts characters, not bytes, since a Cyrillic letter takes two bytes.
  std::size_t letters = 0;
  bool first_lower = false;
  std::size_t p = 0;
  while (p < t.size()) {
    unsigned char c = static_cast<unsigned char>(t[p]);
    if (std::isalpha(c)) {
      if (letters == 0) first_lower = std::islower(c) != 0;
      word += static_cast<char>(c);
      ++letters;
      ++p;
      continue;
    }
    if ((c == 0xD0 || c == 0xD1) && p + 1 < t.size()) {
      // Joins the two UTF-8 bytes into a code point: 0xD1 0x8F gives 0x440 | 0x0F = 0x44F, the
      // last lower-case letter of the basic range.
      unsigned cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(t[p + 1]) & 0x3F);
      // 0x401 and 0x451 lie outside the continuous range and have to be named separately.
      bool cyr = (cp >= 0x410 && cp <= 0x44F) || cp == 0x401 || cp == 0x451;
      if (!cyr) break;
      if (letters == 0) first_lower = (cp >= 0x430 && cp <= 0x44F) || cp == 0x451;
      word += t.substr(p, 2);
      ++letters;
      p += 2;
      continue;
    }
    break;
  }
  // A single letter is too little evidence, and a capital, digit or other sign counts as a normal
  // start.
  if (letters < 2 || !first_lower) return false;
  static const std::set<std::string> starters = {"по",    "для",   "как",   "что",    "это",      "если",
                                                 "итог",  "ниже",  "пока",  "важно",  "далее",    "затем",
                                                 "когда", "нужно", "после", "стоит",  "сейчас",   "например",
                                                 "можно", "if",    "for",   "when",   "because",  "however"};
  // These words often open a sentence even when written in lower case, so they do not mark a
  // fragment.
  return !starters.count(lower_u(word));
}

// Swaps the direct answer for a provider's text when the direct one seems to have lost its
// beginning. In every other case, and for tasks other than a dialog, the answer comes back
// unchanged.
std::string GPTGuard::_prefer_recovered_provider_answer(const std::string& answer, const Json& fields,
                                                        const std::string& task_type) const {
  if (task_type != "dialog") return answer;
  std::string recovered = _recover_provider_answer(fields, task_type);
  if (recovered.empty() || recovered == answer || !_looks_like_mid_sentence_fragment(answer)) return answer;
  // If the recovered text looks cut off as well, it must be at least 24 code points longer to be
  // worth the change: against 100, a length of 123 is refused and 124 accepted.
  if (_looks_like_mid_sentence_fragment(recovered) && text::utf8_length(recovered) < text::utf8_length(answer) + 24)
    return answer;
  QB_LOG_INFO(logger, "[AI] dialog_ask: replaced truncated direct answer with provider text task={}", task_type);
  return recovered;
}

// Adds the result of a consensus retry to the fields of the main call, changing base in place. The
// two kinds of data follow different rules: provider nodes are replaced by newer ones, other
// fields merely fill gaps.
void GPTGuard::_merge_provider_outputs(Json& base, const Json& retry) {
  auto retry_nodes = reply_provider_nodes(jget(retry, "provider_outputs"));
  if (!retry_nodes.empty()) {
    Json merged = Json::object();
    // Base goes in first and the retry second, so for the same provider the retry's node stays.
    // Both lists have lower-cased names, which prevents doubles such as "OpenAI" and "openai".
    for (auto& [n, v] : reply_provider_nodes(jget(base, "provider_outputs"))) merged[n] = v;
    for (auto& [n, v] : retry_nodes) merged[n] = v;
    base["provider_outputs"] = merged;
  }
  // A field already present in the main result is kept, so the decision and usage remain those of
  // the main call.
  for (const char* k : {"aggregator", "contexts", "final_decision", "attribution", "usage"})
    if (jget(base, k).is_null() && !jget(retry, k).is_null()) base[k] = jget(retry, k);
}

// Lists the models for the fallback step in the order of the configuration, without repeats.
std::vector<std::string> GPTGuard::_candidate_model_fallbacks(const std::string& current) const {
  std::vector<std::string> names;
  try {
    const Json& v = jget(jget(config(), "ai_assistant"), "dialog_model_fallbacks");
    names = comma_items(v);
  } catch (const std::exception&) {
    names.clear();
  }
  // The built-in names apply if the setting is missing, empty or unreadable.
  if (names.empty()) names = {"gpt-4o-mini", "gpt-4.1-mini"};
  std::vector<std::string> out;
  // Starting with the current model keeps the one that has just failed out of the list, whatever
  // its letter case.
  std::set<std::string> seen{lower_u(text::trim(current))};
  for (const auto& n : names)
    if (seen.insert(lower_u(n)).second) out.push_back(n);
  return out;
}

// ---------------------------------------------------------------------------------------------
// One request
// ---------------------------------------------------------------------------------------------
boost::asio::awaitable<DialogAnswer> GPTGuard::dialog_ask(std::string user_id, std::string question, std::string kind,
                                                          Json meta, bool is_vip) {
  // The request runs in this order: limits, prompts and sizing, main call, completion of a
  // consensus, then recovery from provider texts, a single-provider retry and other models. The
  // first step that yields usable text ends it. A meta that is not an object is treated as empty.
  if (!meta.is_object()) meta = Json::object();
  // For outcomes without provider details; nothing is counted against the user here.
  auto fail = [](const char* reason, std::string text) {
    DialogAnswer a;
    a.reason = reason;
    a.answer = std::move(text);
    return a;
  };
  if (!ai_cfg.enabled || !ai_cfg.dialog.enabled) co_return fail("ai_disabled", "AI-помощник отключён в конфиге.");
  if (!_dialog_can_ask(user_id, is_vip)) co_return fail("limit_reached", kLimitText);

  // The question is in flight from here on: it counts against the user's limit until it ends.
  ++_dialog_in_flight[user_id];
  // The destructor releases the place on every way out, including exceptions and cancellation. It
  // looks the entry up anew and erases it at zero, so the map holds no idle users. The map belongs
  // to the guard, which must therefore outlive the request.
  struct InFlight {
    std::map<std::string, long long>& m;
    std::string key;
    ~InFlight() {
      if (auto it = m.find(key); it != m.end() && --it->second <= 0) m.erase(it);
    }
  } in_flight{_dialog_in_flight, user_id};

  auto [system_text, user_text] = _build_dialog_prompts(question, kind, meta);
  Json messages = Json::array({{{"role", "system"}, {"content", system_text}}, {{"role", "user"}, {"content", user_text}}});

  std::string requested = text::trim(ai_cfg.dialog_model && !ai_cfg.dialog_model->empty() ? *ai_cfg.dialog_model
                                                                                          : ai_cfg.runtime_model);
  // The override comes from an earlier successful model fallback and is held by the guard, not per
  // user, so it applies to everybody's later questions.
  std::string model = _auto_dialog_model_override ? *_auto_dialog_model_override : requested;
  if (_auto_dialog_model_override && !requested.empty() && *_auto_dialog_model_override != requested)
    QB_LOG_WARNING(logger, "[AI] dialog_ask: using auto dialog model override {} (requested={})",
                   *_auto_dialog_model_override, requested);

  auto [task_type, symbol] = _resolve_dialog_task_context(kind, meta);

  // Time-out.
  double base = ai_cfg.request_timeout_sec == 0.0 ? 60.0 : ai_cfg.request_timeout_sec;
  // Configured values below 60 seconds are raised to 60 before the multipliers apply.
  base = std::max(base, 60.0);
  const std::string kind_exact = kind;
  bool heavy = kind_exact == "stats" || jhas(meta, "bt_days") || jhas(meta, "bt_runs_count") ||
               jhas(meta, "universe_days") || jhas(meta, "universe_candidates");
  // With base 60 a normal question gets 120 seconds and a heavy one 240; with base 90 it is 180
  // and 360.
  double timeout = heavy ? std::max(4 * base, 240.0) : std::max(2 * base, 120.0);
  // The first key with a positive finite number is used, and it can only lengthen the wait: 300
  // raises 120 to 300, while 30 changes nothing but still ends the search.
  for (const char* k : {"ai_timeout_sec", "timeout_sec", "request_timeout_sec"}) {
    if (!jhas(meta, k)) continue;
    const Json& v = jget(meta, k);
    std::optional<double> d;
    if (v.is_string() && text::trim(v.get<std::string>()).empty()) d = 0.0;
    else d = number_of(v);
    if (d && std::isfinite(*d) && *d > 0) {
      timeout = std::max(timeout, *d);
      break;
    }
  }
  const double cap = max_timeout_sec > 0 ? max_timeout_sec : 600.0;
  // Applied last, so neither the multipliers nor the meta can exceed the cap.
  timeout = std::min(timeout, cap);

  // Output budget.
  long long budget = heavy ? 2200 : 1200;
  // Unlike the time-out, a positive value here replaces the default in both directions.
  for (const char* k : {"max_tokens", "max_output_tokens", "output_max_tokens"}) {
    if (!jhas(meta, k)) continue;
    auto n = _safe_int_or_none(jget(meta, k));
    if (n && *n > 0) {
      budget = *n;
      break;
    }
  }
  // Limits the request to a sensible span: 100 becomes 200 and 9000 becomes 4000.
  budget = std::clamp(budget, 200LL, 4000LL);

  // Providers.
  Json overrides = Json::object();
  // Collects the switches that the meta sets explicitly. If reading them fails, all are dropped,
  // so a half-read set is not applied.
  try {
    const Json& provs = jget(meta, "providers");
    if (provs.is_object())
      for (const char* k : {"openai_enabled", "gemini_enabled", "cryptoquant_enabled"})
        if (jhas(provs, k)) overrides[k] = py_truthy(jget(provs, k));
    // These pairs are applied after the nested "providers" object and in this order, so a
    // top-level key beats the nested one and a force_ key beats both.
    const std::pair<const char*, const char*> direct[] = {
        {"openai_enabled", "openai_enabled"},           {"gemini_enabled", "gemini_enabled"},
        {"cryptoquant_enabled", "cryptoquant_enabled"}, {"force_openai_enabled", "openai_enabled"},
        {"force_gemini_enabled", "gemini_enabled"},     {"force_cryptoquant_enabled", "cryptoquant_enabled"}};
    for (const auto& [key, flag] : direct)
      if (jhas(meta, key)) overrides[flag] = py_truthy(jget(meta, key));
  } catch (const std::exception&) {
    overrides = Json::object();
  }
  // An override counts even when it is false; the configured setting is used just where none was
  // given.
  auto effective = [&](const char* flag, bool setting) {
    return jhas(overrides, flag) ? overrides[flag].get<bool>() : setting;
  };
  const bool eff_openai = effective("openai_enabled", ai_cfg.provider_openai_enabled);
  const bool eff_gemini = effective("gemini_enabled", ai_cfg.provider_gemini_enabled);
  const bool eff_cryptoquant = effective("cryptoquant_enabled", ai_cfg.provider_cryptoquant_enabled);
  std::vector<std::string> consensus;
  // Needs a real boolean true; a text or a number does not ask for consensus.
  if (jget(meta, "require_provider_consensus").is_boolean() && jget(meta, "require_provider_consensus").get<bool>()) {
    if (eff_openai) consensus.push_back("openai");
    if (eff_gemini) consensus.push_back("gemini");
  }
  Json extras = Json::object();
  if (!overrides.empty()) extras["providers"] = overrides;
  // Consensus takes two providers. With one of them switched off the request goes out as an
  // ordinary one, and the completion step below is skipped too.
  if (consensus.size() == 2) {
    extras["require_provider_consensus"] = true;
    extras["aggregator_policy"] = "consensus";
    // Without overrides there is no "providers" object yet, so one is made before the flag is set
    // in it.
    if (!extras.contains("providers")) extras["providers"] = Json::object();
    extras["providers"]["consensus_required"] = true;
  } else if (task_type == "coin_search") {
    extras["aggregator_policy"] = "fallback";
  }

  // Every call of this request waits its own time-out plus a margin, and all of them together
  // keep within the guard's cap.
  const auto started = clock().monotonic();
  // The coroutine refers to this lambda and to locals of dialog_ask, so it has to be awaited
  // before dialog_ask ends, as all its uses do. That also keeps use_model alive, which is passed
  // by reference.
  auto call = [&](const std::string& use_model, Json call_extras) -> boost::asio::awaitable<Json> {
    ChatCallOptions o;
    o.model = use_model;
    o.kind = "dialog";
    o.messages = messages;
    o.task_type = task_type;
    o.symbol = symbol ? Json(*symbol) : Json(nullptr);
    o.timeout = timeout;
    o.max_retries = ai_cfg.max_retries;
    // Set on a copy of the extras, so the caller's object can be used again for the next call.
    call_extras["max_tokens"] = budget;
    o.extra_fields = std::move(call_extras);
    o.request_wait_sec = timeout + 10.0;
    // With a cap of 600 seconds and 250 already spent, 350 are left. The monotonic clock keeps
    // this right when the system time is changed.
    double left = cap - dlg_seconds(clock().monotonic() - started);
    o.deadline = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(left, 0.0)));
    co_return co_await _call_openai_chat(std::move(o));
  };
  // Absent fields become null, which is how _merge_provider_outputs recognises a gap.
  auto fields_of = [](const Json& result) {
    Json f = Json::object();
    for (const char* k : {"final_decision", "provider_outputs", "aggregator", "contexts", "attribution", "usage"})
      f[k] = jget(result, k);
    return f;
  };
  // All successful exits pass through here, so a question is counted once however many calls it
  // took.
  auto success = [&](std::string answer, const Json& result, const Json& fields) {
    _dialog_increment(user_id);
    DialogAnswer a;
    a.ok = true;
    a.reason = "ok";
    a.answer = std::move(answer);
    a.raw_response = jget(result, "raw");
    a.task_type = task_type;
    a.symbol = symbol;
    a.final_decision = jget(fields, "final_decision");
    a.provider_outputs = jget(fields, "provider_outputs");
    a.aggregator = jget(fields, "aggregator");
    a.contexts = jget(fields, "contexts");
    // The result's own attribution goes first; the collected fields may have received theirs from
    // a retry.
    a.attribution = !jget(result, "attribution").is_null() ? jget(result, "attribution") : jget(fields, "attribution");
    a.usage = jget(fields, "usage");
    if (jget(result, "model").is_string()) a.model = jget(result, "model").get<std::string>();
    return a;
  };
  // Reports a reply without usable text. It keeps the provider details for diagnosis and does not
  // count the question.
  auto empty_answer = [&](const char* text_for_user, const Json& result, const Json& fields) {
    DialogAnswer a;
    a.reason = "ai_empty";
    a.answer = text_for_user;
    a.final_decision = jget(fields, "final_decision");
    a.provider_outputs = jget(fields, "provider_outputs");
    a.aggregator = jget(fields, "aggregator");
    a.contexts = jget(fields, "contexts");
    a.attribution = !jget(result, "attribution").is_null() ? jget(result, "attribution") : jget(fields, "attribution");
    if (jget(result, "model").is_string()) a.model = jget(result, "model").get<std::string>();
    else a.model = model;
    return a;
  };

  // Anything but a boolean true, including a missing field, is a failed call.
  auto call_ok = [](const Json& r) { return jget(r, "ok").is_boolean() && jget(r, "ok").get<bool>(); };
  auto answer_of = [&](const Json& r) {
    return _normalize_answer_text(Json(_extract_text_from_raw_response(jget(r, "raw"))), task_type);
  };
  // A further call of the chain: one that raises is logged and gives nothing; a cancellation
  // still ends the request.
  auto further_call = [&](const std::string& use_model, Json call_extras,
                          std::string what) -> boost::asio::awaitable<std::optional<Json>> {
    try {
      co_return co_await call(use_model, std::move(call_extras));
    } catch (const boost::system::system_error& e) {
      // A cancellation has to leave the coroutine; taken for a failed call, it would let the chain
      // go on to the next retry. This handler stands before the general one because system_error
      // derives from std::exception.
      if (e.code() == boost::asio::error::operation_aborted) throw;
      QB_LOG_WARNING(logger, "[AI] dialog_ask: {} raised: {}", what, e.what());
    } catch (const std::exception& e) {
      QB_LOG_WARNING(logger, "[AI] dialog_ask: {} raised: {}", what, e.what());
    }
    co_return std::nullopt;
  };

  // Main call.
  Json result;
  // If the main call throws, the request ends with an error; the recovery steps need a result to
  // work from.
  try {
    result = co_await call(model, extras);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    QB_LOG_ERROR(logger, "[AI] dialog_ask: _call_openai_chat raised: {}", e.what());
    co_return fail("ai_error", kAiErrorText);
  } catch (const std::exception& e) {
    QB_LOG_ERROR(logger, "[AI] dialog_ask: _call_openai_chat raised: {}", e.what());
    co_return fail("ai_error", kAiErrorText);
  }
  if (!result.is_object() || result.empty()) co_return fail("ai_error", kNoReplyText);

  if (!(jget(result, "ok").is_boolean() && jget(result, "ok").get<bool>())) {
    std::string err = text::trim(jtext(jget(result, "error")));
    if (err.empty()) err = "unknown error";
    std::string code = lower_of(jget(result, "error_code"));
    // A reply marked as failed may still carry text worth showing. With a quota code this is
    // skipped, so that the user gets the limit message below.
    if (jget(result, "raw").is_object() && !is_quota_code(code)) {
      std::string t = text::trim(_extract_text_from_raw_response(jget(result, "raw")));
      if (!t.empty()) {
        QB_LOG_WARNING(logger, "[AI] dialog_ask: recovered answer after proxy error={} task={}", err, task_type);
        co_return success(t, result, fields_of(result));
      }
    }
    QB_LOG_WARNING(logger, "[AI] dialog_ask: _call_openai_chat failed: {}", err);
    if (!is_quota_code(code)) co_return fail("ai_error", kAiErrorText);
    // The counters are read again after the refusal, and each line of the message is added only if
    // its number is known: 50 used of 50 gives "50/50", and without a limit just "50".
    Json snap = _get_server_ai_usage_snapshot();
    auto used = _safe_int_or_none(jget(snap, "server_requests_today"));
    auto limit = _safe_int_or_none(jget(snap, "server_daily_limit"));
    auto remaining = _safe_int_or_none(jget(snap, "server_daily_remaining"));
    std::string reset = text::trim(jtext(jget(snap, "server_reset_at")));
    std::string text_out = "Дневной лимит AI-запросов исчерпан. Новые запросы будут доступны после сброса лимита.";
    if (used && limit && *limit > 0) text_out += fmt::format("\nИспользовано: {}/{}", *used, *limit);
    else if (used) text_out += fmt::format("\nИспользовано: {}", *used);
    if (remaining) text_out += fmt::format("\nОсталось: {}", *remaining);
    if (!reset.empty()) text_out += "\nСброс: " + reset;
    co_return fail("limit_reached", text_out);
  }

  Json fields = fields_of(result);
  std::string answer = _normalize_answer_text(Json(_extract_text_from_raw_response(jget(result, "raw"))), task_type);

  // Consensus completion.
  if (!answer.empty() && consensus.size() == 2) {
    // A provider that already has usable text is skipped, so a complete main reply costs no extra
    // call.
    for (const auto& prov : consensus) {
      if (!_provider_text_from_meta(fields, prov, task_type).empty()) continue;
      // Of the two consensus providers just the missing one is asked. The consensus flags are left
      // out, since one provider alone could not meet them.
      Json retry_extras = {{"providers",
                            {{"openai_enabled", prov == "openai"},
                             {"gemini_enabled", prov == "gemini"},
                             {"cryptoquant_enabled", eff_cryptoquant}}}};
      auto r = co_await further_call(model, retry_extras, "consensus retry " + prov);
      if (!r) continue;
      if (!call_ok(*r)) {
        QB_LOG_WARNING(logger, "[AI] dialog_ask: consensus retry {} failed: {}", prov, jtext(jget(*r, "error")));
        continue;
      }
      Json rf = fields_of(*r);
      // The retry is merged only if it brought text, so an empty node does not replace what the
      // main call returned.
      if (!_provider_text_from_meta(rf, prov, task_type).empty()) _merge_provider_outputs(fields, rf);
      else QB_LOG_WARNING(logger, "[AI] dialog_ask: consensus retry gave no {} text", prov);
    }
    // Checked again after the retries: if either text is still missing, the user is asked to
    // repeat the question instead of getting a one-sided answer.
    for (const auto& prov : consensus)
      if (_provider_text_from_meta(fields, prov, task_type).empty()) co_return empty_answer(kConsensusText, result, fields);
  }

  if (!answer.empty()) {
    // Runs after the consensus step, so texts gathered by its retries can serve as replacements
    // too.
    answer = _prefer_recovered_provider_answer(answer, fields, task_type);
    co_return success(answer, result, fields);
  }

  // Recovery chain.
  if (std::string rec = _recover_provider_answer(fields, task_type); !rec.empty()) {
    QB_LOG_INFO(logger, "[AI] dialog_ask: recovered answer from provider_outputs task={}", task_type);
    co_return success(rec, result, fields);
  }
  // Must stay in scope while the two node pointers below are in use, because they lead into it.
  auto nodes = reply_provider_nodes(jget(fields, "provider_outputs"));
  const Json* openai_node = find_node(nodes, "openai");
  const Json* gemini_node = find_node(nodes, "gemini");
  std::string s_openai = node_state(openai_node), s_gemini = node_state(gemini_node);
  std::string single;
  // Applies when one provider failed and the other is in a good state; the retry then asks the
  // working one alone. If both failed, this step is skipped.
  if (bad_state(s_openai) && good_state(s_gemini)) single = "gemini";
  else if (bad_state(s_gemini) && good_state(s_openai)) single = "openai";
  if (!single.empty()) {
    Json retry_extras = {{"providers",
                          {{"openai_enabled", single == "openai"},
                           {"gemini_enabled", single == "gemini"},
                           {"cryptoquant_enabled", ai_cfg.provider_cryptoquant_enabled}}}};
    auto r = co_await further_call(model, retry_extras, "single-provider retry " + single);
    if (r && call_ok(*r)) {
      // The retry's text passes the same filters, so a bare decision object does not count as an
      // answer here either.
      std::string t = answer_of(*r);
      if (!t.empty()) co_return success(t, *r, fields_of(*r));
    }
  }
  auto up_gemini = dlg_upstream_status(gemini_node);
  // Another model is tried if OpenAI failed with upstream status 400, or if it failed while Gemini
  // reports "ok" with status 200 or none. A missing OpenAI status does not equal 400, so it leaves
  // the first condition false.
  bool fallback = (s_openai == "error" && dlg_upstream_status(openai_node) == 400) ||
                  (s_openai == "error" && s_gemini == "ok" && (!up_gemini || *up_gemini == 200));
  if (fallback) {
    // The model named in the reply goes first, since it may differ from the requested one; it is
    // the one left out of the candidates.
    std::string current = jget(result, "model").is_string() && !jget(result, "model").get<std::string>().empty()
                              ? jget(result, "model").get<std::string>()
                          : !model.empty() ? model
                                           : requested;
    for (const auto& cand : _candidate_model_fallbacks(current)) {
      // The original extras are used again, so providers and policy stay as in the main call and
      // just the model changes.
      auto r = co_await further_call(cand, extras, "fallback model " + cand);
      if (!r || !call_ok(*r)) continue;
      std::string t = answer_of(*r);
      if (t.empty()) continue;
      // Stored after usable text has arrived, so a candidate that fails or answers with nothing
      // does not become the model for later questions.
      _auto_dialog_model_override = cand;
      QB_LOG_WARNING(logger, "[AI] dialog_ask: auto model fallback succeeded {} -> {}", current, cand);
      co_return success(t, *r, fields_of(*r));
    }
  }
  // If the reply has no raw object, jget gives null at each step and the log shows "<empty>".
  const Json& raw = jget(result, "raw");
  std::string res = text::trim(jtext(jget(raw, "result")));
  std::string msg = text::trim(jtext(jget(raw, "message")));
  if (msg.empty()) msg = text::trim(jtext(jget(raw, "detail")));
  QB_LOG_WARNING(logger, "[AI] dialog_ask: empty answer from proxy model={} result={} message={}",
                 jtext(jget(result, "model")), res.empty() ? "<empty>" : res, msg.empty() ? "<empty>" : msg);
  // All steps are used up. The fields returned are those of the main call, with whatever a
  // consensus retry may have added.
  co_return empty_answer(kEmptyText, result, fields);
}

}  // namespace qb
