// The guard object: settings of the "ai_assistant" section, construction, the process-wide
// instance, the structured fields of a proxy reply and the news-risk gate.
#include "ai/gpt_guard.hpp"

#include "ai/ai_service_client.hpp"
#include "ai/gpt_guard_detail.hpp"
#include "config/config.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"

#include <exception>
#include <mutex>

namespace qb {

using namespace guard_detail;
using ai_service_detail::coerce_int;

namespace {

// A value that counts as given: the key present with a non-null value in a mapping.
const Json* given(const Json& node, const char* key) {
  if (!node.is_object()) return nullptr;
  auto it = node.find(key);
  if (it == node.end() || it->is_null()) return nullptr;
  return &*it;
}

// A missing or null key gives `def`, but a given value that does not convert throws AIConfigError
// with the key and the value in its text. A mistyped number therefore stops the construction of
// the guard instead of quietly turning into the default.
double read_number(const Json& node, const char* key, double def) {
  const Json* v = given(node, key);
  if (!v) return def;
  auto d = json_to_double(*v);
  if (!d) throw AIConfigError(std::string("could not convert ai_assistant value to float: ") + key + "=" + jdump(*v));
  return *d;
}

long long read_int(const Json& node, const char* key, long long def) {
  const Json* v = given(node, key);
  if (!v) return def;
  // Booleans are handled here, before coerce_int sees them: true counts as 1 and false as 0.
  auto n = v->is_boolean() ? std::optional<long long>(v->get<bool>() ? 1 : 0) : coerce_int(*v);
  if (!n) throw AIConfigError(std::string("invalid literal for int() in ai_assistant: ") + key + "=" + jdump(*v));
  return *n;
}

// The default covers only a missing or null key. A value whose text is empty is returned as it is,
// so callers that need a non-empty setting check for that themselves.
std::string read_text(const Json& node, const char* key, const std::string& def) {
  const Json* v = given(node, key);
  return v ? jtext(*v) : def;
}

// Returns a reference either into `node` or to the shared empty object, so `node` must outlive the
// result. A section that is missing, of the wrong type or empty reads as empty, which lets every
// later read fall back to its default.
const Json& sub_node(const Json& node, const char* key) {
  const Json& v = jget(node, key);
  if (v.is_object() && !v.empty()) return v;
  return empty_object();
}

// Levels are lower-cased because the news gate compares them with lower-case level names. A list
// without items becomes high and critical, so a blank setting does not switch the gate off; that
// is the job of reject_on_high_news_risk.
std::vector<std::string> block_levels(const Json& v) {
  std::vector<std::string> out;
  for (const auto& item : comma_items(v)) out.push_back(lower_u(item));
  if (out.empty()) out = {"high", "critical"};
  return out;
}

}  // namespace

// Turns the section into typed settings without touching any guard, and throws AIConfigError
// through read_number and read_int. The sub-sections are references into `node_in`, which has to
// stay alive for the length of the call.
AIAssistantConfig GPTGuard::_parse_ai_config(const Json& node_in) {
  const Json& node = node_in.is_object() ? node_in : empty_object();
  const Json& tg = sub_node(node, "trade_guard");
  const Json& us = sub_node(node, "universe_selector");
  const Json& dl = sub_node(node, "dialog");
  const Json& pr = sub_node(node, "providers");
  AIAssistantConfig c;
  c.enabled = cfg_get_as(node, "enabled", false, json_word_bool);
  c.runtime_model = read_text(node, "runtime_model", "gpt-5.1-mini");
  // A given but empty name is replaced too, because this model is also what the constructor falls
  // back on for the dialog.
  if (c.runtime_model.empty()) c.runtime_model = "gpt-5.1-mini";
  // dialog_model stays unset when the key is missing, null or empty; the constructor then fills it
  // with the runtime model.
  if (const Json* dm = given(node, "dialog_model")) {
    std::string t = jtext(*dm);
    if (!t.empty()) c.dialog_model = t;
  }
  c.request_timeout_sec = read_number(node, "request_timeout_sec", 5.0);
  c.max_retries = read_int(node, "max_retries", 2);
  // A provider switch in the "providers" sub-section wins over the same key placed directly in the
  // section, and without either it is on. With providers.openai_enabled=false and
  // openai_enabled=true the result is false; a null in "providers" counts as not given and the
  // outer key decides.
  auto provider = [&](const char* key) {
    if (given(pr, key)) return cfg_get_as(pr, key, true, json_word_bool);
    return cfg_get_as(node, key, true, json_word_bool);
  };
  c.provider_openai_enabled = provider("openai_enabled");
  c.provider_gemini_enabled = provider("gemini_enabled");
  c.provider_cryptoquant_enabled = provider("cryptoquant_enabled");

  // The default is needed twice: read_text applies it to a missing key, and the last line applies
  // it to an empty text. Blanks are not trimmed here, so " Strict " comes out as " strict ".
  auto lowered = [](const Json& n, const char* key, const char* def) {
    std::string t = lower_u(read_text(n, key, def));
    return t.empty() ? std::string(def) : t;
  };
  c.trade_guard.enabled = cfg_get_as(tg, "enabled", false, json_word_bool);
  c.trade_guard.mode = lowered(tg, "mode", "advisory");
  c.trade_guard.min_rr = read_number(tg, "min_rr", 1.5);
  c.trade_guard.max_calls_per_minute = read_int(tg, "max_calls_per_minute", 30);
  c.trade_guard.force_call = cfg_get_as(tg, "force_call", false, json_word_bool);
  c.trade_guard.log_level = lowered(tg, "log_level", "info");
  c.trade_guard.allow_missing_stats = cfg_get_as(tg, "allow_missing_stats", true, json_word_bool);
  c.trade_guard.reject_on_high_news_risk = cfg_get_as(tg, "reject_on_high_news_risk", true, json_word_bool);
  // Without the key the high and critical defaults of the struct remain.
  if (const Json* bl = given(tg, "news_risk_block_levels")) c.trade_guard.news_risk_block_levels = block_levels(*bl);

  c.universe_selector.enabled = cfg_get_as(us, "enabled", false, json_word_bool);
  c.universe_selector.max_symbols = read_int(us, "max_symbols", 20);
  c.universe_selector.run_mode = lowered(us, "run_mode", "on_search");
  c.universe_selector.min_24h_volume_usd = read_number(us, "min_24h_volume_usd", 20000000.0);

  c.dialog.enabled = cfg_get_as(dl, "enabled", false, json_word_bool);
  c.dialog.max_questions_per_day = read_int(dl, "max_questions_per_day", 20);
  c.dialog.max_questions_per_day_vip = read_int(dl, "max_questions_per_day_vip", 100);
  c.dialog.allow_statistics_analysis = cfg_get_as(dl, "allow_statistics_analysis", true, json_word_bool);
  c.dialog.allow_symbol_analysis = cfg_get_as(dl, "allow_symbol_analysis", true, json_word_bool);
  return c;
}

// The configuration is copied, so later edits by the caller do not reach this guard's settings.
// The clock is kept as a plain pointer and must outlive the guard.
GPTGuard::GPTGuard(const Json* config, std::shared_ptr<spdlog::logger> logger_obj, Clock* clock)
    : logger(logger_obj ? std::move(logger_obj) : get_logger("core.gpt_guard")),
      config_copy_(config && config->is_object() ? *config : Json::object()),
      clock_(clock ? clock : &system_clock()) {
  // `node` refers to the guard's own copy, not to the caller's mapping, so it stays valid for the
  // later max_timeout_sec read.
  const Json& node = jget(config_copy_, "ai_assistant");
  ai_cfg = _parse_ai_config(node.is_object() && !node.empty() ? node : empty_object());
  // From here on dialog_model holds a value, which the log line below relies on when it
  // dereferences it.
  if (!ai_cfg.dialog_model) ai_cfg.dialog_model = ai_cfg.runtime_model;
  // The flat members are working copies that can change while the bot runs, while ai_cfg keeps
  // what was parsed. trade_guard_decide takes mode, gate limits and news levels from the flat
  // members, but model, retries and provider switches from ai_cfg, so a change to one copy does
  // not show in the other.
  enabled = ai_cfg.enabled;
  trade_guard_enabled = ai_cfg.trade_guard.enabled;
  // The parser only lower-cases, so surrounding blanks are removed here. A mode made of blanks
  // passes the parser's empty check and becomes advisory only at this point.
  trade_guard_mode = lower_u(text::trim(ai_cfg.trade_guard.mode));
  if (trade_guard_mode.empty()) trade_guard_mode = "advisory";
  trade_guard_min_rr = ai_cfg.trade_guard.min_rr;
  trade_guard_max_cpm = ai_cfg.trade_guard.max_calls_per_minute;
  trade_guard_force_call = ai_cfg.trade_guard.force_call;
  trade_guard_allow_missing_stats = ai_cfg.trade_guard.allow_missing_stats;
  trade_guard_reject_on_high_news_risk = ai_cfg.trade_guard.reject_on_high_news_risk;
  trade_guard_news_risk_block_levels.clear();
  for (const auto& l : ai_cfg.trade_guard.news_risk_block_levels) trade_guard_news_risk_block_levels.insert(l);
  if (trade_guard_news_risk_block_levels.empty()) trade_guard_news_risk_block_levels = {"high", "critical"};
  const Json& mt = jget(node, "max_timeout_sec");
  // A blank text, a value that does not convert and 0 all end as 600 seconds. Unlike the numbers
  // read through read_number, a bad value here does not throw.
  auto mts = mt.is_string() && text::trim(mt.get<std::string>()).empty() ? std::nullopt : json_to_double(mt);
  max_timeout_sec = mts && *mts != 0.0 ? *mts : 600.0;

  QB_LOG_INFO(logger, "[AI] GPTGuard инициализирован: enabled={} runtime_model={} dialog_model={}",
              text::py_bool(enabled), ai_cfg.runtime_model, *ai_cfg.dialog_model);
  if (!enabled) QB_LOG_INFO(logger, "[AI] Секция ai_assistant.enabled=false — AI-модуль в пассивном режиме.");
}

// Binding a different client puts `enabled` back to the configured value, undoing any change made
// to it since. Binding the same client again, or null, leaves `enabled` alone. The guard does not
// own the client.
void GPTGuard::set_ai_service_client(AIServiceClient* client) {
  if (client && client != client_) enabled = ai_cfg.enabled;
  client_ = client;
}

// Only the reference moves: ai_cfg and the flat members are not parsed again, so models, limits
// and mode stay as they were constructed. The mapping is not copied and must live as long as the
// guard refers to it.
void GPTGuard::set_config_reference(const Json* config) {
  config_ = config ? config : &config_copy_;
  config_root_ = config_;
}

namespace {
// `built` is kept apart from `guard` so that a failed build can be told from one not tried yet:
// built=true with a null guard means it failed. The mutex covers all the other fields.
struct ProcessGuardSlot {
  std::mutex m;
  bool built = false;
  std::unique_ptr<GPTGuard> guard;
  uint64_t installs = 0;
};
// A function-local static is created at the first call, under the language's own thread-safe
// initialisation, so the slot is ready even for calls made during the start-up of other globals.
ProcessGuardSlot& process_guard_slot() {
  static ProcessGuardSlot slot;
  return slot;
}
// Builds the guard at the first use; the caller holds the lock.
void build_process_guard_once(ProcessGuardSlot& slot) {
  if (slot.built) return;
  // Set before the attempt, so a constructor that throws is not run again on each later call. The
  // slot then stays null until install_gpt_guard fills it or the test reset clears the flag.
  slot.built = true;
  auto log = get_logger("GPTGuard");
  try {
    slot.guard = std::make_unique<GPTGuard>(&CONFIG(), log);
    QB_LOG_INFO(log, "[AI] Глобальный GPT_GUARD инициализирован.");
  } catch (const std::exception& e) {
    // A bad settings value ends here as a warning: the process goes on without a guard, and
    // GPT_GUARD() returns null.
    QB_LOG_WARNING(log, "[AI] Не удалось создать глобальный GPT_GUARD: {}", e.what());
    slot.guard.reset();
  }
}
}  // namespace

// The lock covers the slot only, not the guard's own state. The pointer stays usable after the
// lock is released because outside the test reset a guard in the slot is not replaced or destroyed
// before the process ends.
GPTGuard* GPT_GUARD() {
  ProcessGuardSlot& slot = process_guard_slot();
  std::lock_guard lock(slot.m);
  build_process_guard_once(slot);
  return slot.guard.get();
}

// The build from CONFIG is tried first, so the offered guard is taken only when that build left
// the slot empty. Otherwise the offered guard is destroyed with the parameter and the caller must
// go on with the returned pointer.
GPTGuard* install_gpt_guard(std::unique_ptr<GPTGuard> guard) {
  ProcessGuardSlot& slot = process_guard_slot();
  std::lock_guard lock(slot.m);
  build_process_guard_once(slot);
  if (!slot.guard && guard) {
    slot.guard = std::move(guard);
    ++slot.installs;
  }
  return slot.guard.get();
}

// Reads the counter without building the guard. A guard built from CONFIG does not count.
uint64_t gpt_guard_installs() {
  ProcessGuardSlot& slot = process_guard_slot();
  std::lock_guard lock(slot.m);
  return slot.installs;
}

// Destroys the guard, so pointers obtained earlier from GPT_GUARD() must no longer be used. The
// install counter is kept, which means it never goes backwards for holders that compare it.
void reset_gpt_guard_for_tests() {
  ProcessGuardSlot& slot = process_guard_slot();
  std::lock_guard lock(slot.m);
  slot.guard.reset();
  slot.built = false;
}

// ---------------------------------------------------------------------------------------------
// Reply helpers
// ---------------------------------------------------------------------------------------------
Json GPTGuard::_extract_proxy_structured_fields(const Json& raw) {
  if (!raw.is_object()) return Json::object();
  Json out = Json::object();
  // Each of these keys is written even when the reply lacks it, so a null here means the field was
  // absent or null in the reply.
  for (const char* k : {"final_decision", "provider_outputs", "aggregator", "contexts", "attribution"}) out[k] = jget(raw, k);
  const Json& usage = jget(raw, "usage");
  // A usage mapping is taken whole. Otherwise the flat counters are gathered into one: a reply
  // with only ai_requests_today=3 gives usage {"ai_requests_today": 3}, and a reply with none of
  // them gives null rather than an empty mapping.
  if (usage.is_object()) {
    out["usage"] = usage;
  } else {
    Json u = Json::object();
    for (const char* k : {"ai_requests_total", "ai_requests_today", "ai_daily_limit", "ai_daily_remaining",
                          "ai_daily_reset_at", "ai_limit_blocked"})
      if (!jget(raw, k).is_null()) u[k] = jget(raw, k);
    out["usage"] = u.empty() ? Json(nullptr) : u;
  }
  return out;
}

// Folds the synonyms into four levels: "severe" becomes high and "panic" becomes critical. A word
// outside the table is returned in lower case, so the block list may name a level of its own;
// empty input gives "unknown".
std::string GPTGuard::_normalize_news_risk_level(const Json& value) {
  std::string s = lower_of(value);
  if (s.empty()) return "unknown";
  static const std::vector<std::pair<std::vector<const char*>, const char*>> table = {
      {{"low", "normal", "ok", "none", "safe"}, "low"},
      {{"medium", "moderate", "warn", "warning", "elevated"}, "medium"},
      {{"high", "risk_high", "severe"}, "high"},
      {{"critical", "extreme", "panic"}, "critical"},
  };
  for (const auto& [names, level] : table)
    for (const char* n : names)
      if (s == n) return level;
  return s;
}

// The first scope that yields a level decides, not the highest level found: the top of the
// contexts is read before news, market_news and macro_news. With risk_level "low" at the top and
// "critical" under news, the result is low.
Json GPTGuard::_extract_news_risk_gate(const Json& contexts) const {
  std::string level = "unknown";
  try {
    if (contexts.is_object()) {
      std::vector<const Json*> scopes{&contexts};
      for (const char* k : {"news", "market_news", "macro_news"})
        if (jget(contexts, k).is_object()) scopes.push_back(&jget(contexts, k));
      bool done = false;
      for (const Json* sc : scopes) {
        for (const char* k : {"news_risk", "news_risk_level", "risk_level", "severity", "impact_level"}) {
          // A key that is present but normalises to "unknown" does not end the search; the next
          // key of the scope is tried.
          if (!jhas(*sc, k)) continue;
          std::string l = _normalize_news_risk_level(jget(*sc, k));
          if (l != "unknown") {
            level = l;
            done = true;
            break;
          }
        }
        if (done) break;
        // The flags count only when the scope gave no level by name, and only as a JSON true; the
        // text "true" or the number 1 is ignored. critical_news is tested first so that it
        // outranks the two flags for high.
        auto is_true = [&](const char* k) { return jget(*sc, k).is_boolean() && jget(*sc, k).get<bool>(); };
        if (is_true("critical_news")) {
          level = "critical";
          break;
        }
        if (is_true("high_impact_news") || is_true("important_news")) {
          level = "high";
          break;
        }
      }
    }
  } catch (const std::exception&) {
    level = "unknown";
  }
  // "unknown" is not in the default block list, so a reply without news data does not block an
  // entry.
  bool block = trade_guard_reject_on_high_news_risk && trade_guard_news_risk_block_levels.count(level) > 0;
  return {{"risk_level", level}, {"should_block", block}};
}

// ---------------------------------------------------------------------------------------------
// Records as mappings
// ---------------------------------------------------------------------------------------------
namespace {
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
// Starts from an explicit array because a default-made Json is null; an empty list must come out
// as [].
Json list(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}
}  // namespace

Json ParsedGuardReply::to_json() const {
  return {{"decision", decision},
          {"comment", comment},
          {"confidence", confidence ? Json(*confidence) : Json(nullptr)},
          {"reasons", list(reasons)},
          {"recommendations", list(recommendations)},
          {"reason_code", opt(reason_code)},
          {"blockers", list(blockers)},
          {"warnings", list(warnings)},
          {"raw_json", raw_json},
          {"parsed_ok", parsed_ok}};
}

// Several keys carry the same field for different readers: effective_decision is written under
// three names, and called, mode, model and reason also under ai_ names. Unset optionals in this
// first block are written as null, so these keys are present in every mapping.
Json AIDecision::to_json() const {
  Json j = {{"enabled", enabled},
            {"skipped", skipped},
            {"called", called},
            {"skip_reason", opt(skip_reason)},
            {"mode", mode},
            {"ai_decision", ai_decision},
            {"effective_decision", effective_decision},
            {"effective", effective_decision},
            {"comment", comment},
            {"raw", opt(raw)},
            {"model", opt(model)},
            {"reasons", list(reasons)},
            {"recommendations", list(recommendations)},
            {"reason_code", opt(reason_code)},
            {"reason", opt(reason)},
            {"telegram_text", opt(telegram_text)},
            {"parsed", parsed ? parsed->to_json() : Json(nullptr)},
            {"raw_json", raw_json},
            {"confidence", confidence ? Json(*confidence) : Json(nullptr)},
            {"ai_effective", effective_decision},
            {"ai_called", called},
            {"ai_mode", mode},
            {"ai_model", opt(model)},
            {"ai_reason", opt(reason)}};
  // From here on a key is written only when its field was set. A field that is set but holds null
  // still gives its key: a mapping reply without an aggregator gives "aggregator": null, whereas a
  // decision skipped at the call gate has no such key.
  if (contexts) j["contexts"] = *contexts;
  if (provider_outputs) j["provider_outputs"] = *provider_outputs;
  if (aggregator) j["aggregator"] = *aggregator;
  if (final_decision) j["final_decision"] = *final_decision;
  if (attribution) j["attribution"] = *attribution;
  if (news_risk) j["news_risk"] = *news_risk;
  if (provider_snapshot) j["provider_snapshot"] = *provider_snapshot;
  if (!provider_votes.empty()) {
    Json a = Json::array();
    for (const auto& v : provider_votes) a.push_back(v.to_json());
    j["provider_votes"] = a;
  }
  if (provider_score) j["provider_score"] = provider_score->to_json();
  if (provider_score_line) j["provider_score_line"] = *provider_score_line;
  if (dual_ai_consensus_ok) j["dual_ai_consensus_ok"] = *dual_ai_consensus_ok;
  return j;
}

}  // namespace qb
