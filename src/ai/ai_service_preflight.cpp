// The pre-start check of the AI service: endpoint candidates, the probe fall-back through the chat
// endpoint, normalisation into a PreflightSnapshot and the provider recovery probes.
#include "ai/ai_service_client.hpp"

#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "runtime/i18n.hpp"

#include <algorithm>
#include <regex>

namespace qb {

namespace asio = boost::asio;
using namespace ai_service_detail;

namespace {

// These two names are also the keys of the status and model maps and the prefix of the "_enabled"
// flags. Another provider would need matching entries in label_of, provider_of_name,
// extract_provider_models and provider_flags.
const char* const kProviders[] = {"openai", "gemini"};

std::string label_of(const std::string& provider) { return provider == "openai" ? "OpenAI" : "Gemini"; }

// Lookup that never throws for a missing key or a non-object: both yield a shared static null. The
// result is a reference into `obj`, so `obj` has to outlive its use.
const Json& get(const Json& obj, const char* key) {
  static const Json null_json = nullptr;
  if (!obj.is_object()) return null_json;
  auto it = obj.find(key);
  return it == obj.end() ? null_json : *it;
}

// Counts only a real JSON true as enabled, so a word such as "yes" reads as disabled here.
// client_preflight therefore turns its input into booleans with provider_flags first.
bool flag(const Json& flags, const std::string& provider) {
  const Json& v = get(flags, (provider + "_enabled").c_str());
  return v.is_boolean() && v.get<bool>();
}

// Provider a key or name belongs to ("" when neither).
std::string provider_of_name(const std::string& name) {
  // The match is by substring, so a key like "openai_main" still finds its provider. A name
  // holding both words goes to "openai", which is tested first.
  std::string l = text::to_lower(name);
  if (l.find("openai") != std::string::npos) return "openai";
  if (l.find("gemini") != std::string::npos) return "gemini";
  return "";
}

std::string node_name(const Json& node) {
  if (!node.is_object()) return "";
  std::string n = lower_text(get(node, "provider"));
  if (n.empty()) n = lower_text(get(node, "name"));
  return n;
}

// Tells an upstream failure that may pass from a lasting one, by status code first and by message
// fragments second. status_from_node uses it to choose between "temporary_unavailable" and
// "error".
bool is_transient(const Json& node) {
  auto up = coerce_int(get(node, "upstream_status"));
  if (up && (*up == 500 || *up == 429 || *up == 502 || *up == 503 || *up == 504)) return true;
  std::string msg = lower_text(get(node, "message"));
  for (const char* m : {"high demand", "temporar", "upstream_error", "upstream_temporary_unavailable", "empty_max_tokens",
                        "resource_exhausted"}) {
    if (msg.find(m) != std::string::npos) return true;
  }
  return false;
}

// Reduces one provider node to a status word, trying the strongest evidence first: an error field,
// then "status", then "result", then the presence of reply text. A node with status "ok" and a
// filled "error" is thus still a failure. An unlisted status falls through to "result", while an
// unlisted result is returned as it stands.
std::string status_from_node(const Json& node) {
  if (!node.is_object()) return "unknown";
  bool transient = is_transient(node);
  if (non_empty(get(node, "error")) || non_empty(get(node, "exception")))
    return transient ? "temporary_unavailable" : "error";
  std::string st = lower_text(get(node, "status"));
  if (st == "ok" || st == "ready" || st == "healthy" || st == "success" || st == "available") return "ok";
  if (st == "fail" || st == "error" || st == "failed") return transient ? "temporary_unavailable" : "error";
  if (st == "timeout" || st == "unreachable") return st;
  if (st == "skipped" || st == "disabled") return "disabled";
  std::string res = lower_text(get(node, "result"));
  if (res == "ok" || res == "warn" || res == "reject" || res == "approve" || res == "success") return "ok";
  if (res == "fail" || res == "error" || res == "failed") return transient ? "temporary_unavailable" : "error";
  if (res == "timeout" || res == "unreachable") return res;
  if (res == "skipped" || res == "disabled") return "disabled";
  if (!res.empty()) return res;
  for (const char* k : {"answer", "text", "content"})
    if (non_empty(get(node, k))) return "ok";
  return "unknown";
}

Json extract_provider_status(const Json& reply, const Json& flags) {
  Json out = Json::object();
  // A provider that was not requested starts as "disabled" and keeps that value, since every later
  // write checks its flag. "unknown" marks a requested provider without evidence yet.
  for (const char* p : kProviders) out[p] = flag(flags, p) ? "unknown" : "disabled";
  const Json& outputs = get(reply, "provider_outputs");
  if (outputs.is_object()) {
    for (const char* p : kProviders)
      if (flag(flags, p) && outputs.contains(p)) out[p] = status_from_node(outputs[p]);
  } else if (outputs.is_array()) {
    // With several nodes for one provider the last one wins here, unlike in the "providers" list
    // below, where the scan stops at the first status other than "unknown".
    for (const Json& node : outputs) {
      std::string n = node_name(node);
      if ((n == "openai" || n == "gemini") && flag(flags, n)) out[n] = status_from_node(node);
    }
  }
  const Json& provs = get(reply, "providers");
  for (const char* p : kProviders) {
    // "providers" is only a second source: it fills what "provider_outputs" left "unknown" and
    // never overrides a status already found.
    if (!flag(flags, p) || out[p] != "unknown") continue;
    std::string pk = p;
    if (provs.is_object()) {
      // The short form "<provider>_ok" takes precedence over a full node. A value that cannot be
      // read as a boolean counts as "error", so {"openai_ok": null} does not pass as healthy.
      if (provs.contains(pk + "_ok")) {
        out[p] = json_word_bool(provs[pk + "_ok"]).value_or(false) ? "ok" : "error";
      } else if (provs.contains(pk)) {
        out[p] = status_from_node(provs[pk]);
      }
    } else if (provs.is_array()) {
      for (const Json& node : provs) {
        if (out[p] != "unknown") break;
        if (node_name(node) == pk) out[p] = status_from_node(node);
      }
    }
  }
  return out;
}

std::string model_of(const Json& node) {
  if (node.is_string()) return text::trim(node.get<std::string>());
  if (!node.is_object()) return "";
  // The keys are tried in order and the first nonblank text wins. "name" comes last because
  // node_name also reads it as the provider's name, so it serves only when no model key has text.
  for (const char* k :
       {"model", "model_name", "selected_model", "runtime_model", "dialog_model", "provider_model", "name"}) {
    if (auto t = json_nonblank_text(get(node, k))) return *t;
  }
  return "";
}

Json extract_provider_models(const Json& reply) {
  Json out = {{"openai", ""}, {"gemini", ""}};
  auto fill = [&](const std::string& provider, const std::string& model) {
    if (provider.empty() || model.empty()) return;
    // The first model found for a provider stays, which makes the order of the reads below the
    // order of precedence: provider_outputs, attribution models, attribution providers,
    // attribution label, then providers.
    if (out[provider].get<std::string>().empty()) out[provider] = model;
  };
  auto read_nodes = [&](const Json& nodes) {
    if (nodes.is_object()) {
      for (auto& [k, v] : nodes.items()) fill(provider_of_name(k), model_of(v));
    } else if (nodes.is_array()) {
      for (const Json& node : nodes) fill(provider_of_name(node_name(node)), model_of(node));
    }
  };
  const Json& outputs = get(reply, "provider_outputs");
  if (outputs.is_object()) {
    for (const char* p : kProviders)
      if (outputs.contains(p)) fill(p, model_of(outputs[p]));
  } else if (outputs.is_array()) {
    for (const Json& node : outputs) fill(provider_of_name(node_name(node)), model_of(node));
  }
  const Json& attr = get(reply, "attribution");
  if (attr.is_object()) {
    const Json& models = get(attr, "models");
    if (models.is_object())
      for (auto& [k, v] : models.items()) fill(provider_of_name(k), model_of(v));
    read_nodes(get(attr, "providers"));
    if (auto label = json_nonblank_text(get(attr, "label"))) {
      // Picks models out of display text. For example "OpenAI(m1) + Gemini (m2)" gives m1 for
      // openai and m2 for gemini; case and spaces before the bracket do not matter.
      static const std::regex re(R"((openai|gemini)\s*\(([^)]*)\))", std::regex::icase);
      for (auto it = std::sregex_iterator(label->begin(), label->end(), re); it != std::sregex_iterator(); ++it) {
        fill(provider_of_name((*it)[1].str()), text::trim((*it)[2].str()));
      }
    }
  }
  read_nodes(get(reply, "providers"));
  return out;
}

// An empty or absent context is unhealthy. An object is judged by its "status", or by "result"
// when the status is blank, and fails only on the listed words. Other non-empty values, such as
// plain text or a list, count as healthy.
bool context_healthy(const Json& node) {
  if (!non_empty(node)) return false;
  if (node.is_object()) {
    std::string st = lower_text(get(node, "status"));
    if (st.empty()) st = lower_text(get(node, "result"));
    for (const char* bad : {"fail", "empty", "error", "failed", "timeout", "disabled", "unavailable", "unreachable"})
      if (st == bad) return false;
  }
  return true;
}

// Returns a reference into `obj`, or a static null when every key is empty, so the caller can test
// the result without a separate presence check. Earlier keys take precedence over later aliases.
const Json& first_non_empty(const Json& obj, std::initializer_list<const char*> keys) {
  static const Json null_json = nullptr;
  for (const char* k : keys)
    if (non_empty(get(obj, k))) return get(obj, k);
  return null_json;
}

// Without a "contexts" object the defaults are returned, so the four keys are present in either
// case. The context names are sorted to keep the list in a fixed order.
Json extract_context_health(const Json& reply) {
  Json out = {{"has_contexts", false}, {"cryptoquant_ok", false}, {"news_ok", false}, {"context_keys", Json::array()}};
  const Json& ctx = get(reply, "contexts");
  if (!ctx.is_object()) return out;
  out["has_contexts"] = !ctx.empty();
  out["cryptoquant_ok"] = context_healthy(first_non_empty(ctx, {"cryptoquant", "cq", "onchain"}));
  out["news_ok"] = context_healthy(first_non_empty(ctx, {"news", "market_news"}));
  std::vector<std::string> keys;
  for (auto& [k, v] : ctx.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  out["context_keys"] = keys;
  return out;
}

// Folds synonyms into low, medium, high and critical. Blank input becomes "unknown", and an
// unlisted word passes through lower-cased; such a word does not block trades, because only "high"
// and "critical" do.
std::string normalise_level(const Json& v) {
  std::string s = lower_text(v);
  if (s.empty()) return "unknown";
  if (s == "low" || s == "normal" || s == "ok" || s == "none" || s == "safe") return "low";
  if (s == "medium" || s == "moderate" || s == "warn" || s == "warning" || s == "elevated") return "medium";
  if (s == "high" || s == "risk_high" || s == "severe") return "high";
  if (s == "critical" || s == "extreme" || s == "panic") return "critical";
  return s;
}

std::string extract_news_risk_level(const Json& reply) {
  if (!reply.is_object()) return "unknown";
  // Scopes run from the reply itself through "contexts" to the single news blocks, and the first
  // known level ends the search. It is the first, not the highest: a top-level "low" is returned
  // even if a news block says "critical".
  std::vector<const Json*> scopes{&reply};
  const Json& ctx = get(reply, "contexts");
  if (ctx.is_object()) {
    scopes.push_back(&ctx);
    for (const char* k : {"news", "market_news", "macro_news"})
      if (get(ctx, k).is_object()) scopes.push_back(&get(ctx, k));
  }
  auto is_true = [](const Json& v) { return v.is_boolean() && v.get<bool>(); };
  for (const Json* scope : scopes) {
    for (const char* k : {"news_risk", "news_risk_level", "risk_level", "severity", "impact_level"}) {
      if (!scope->contains(k)) continue;
      std::string lvl = normalise_level((*scope)[k]);
      if (lvl != "unknown") return lvl;
    }
    // The boolean markers count only when no level key of the same scope gave an answer. Each of
    // them must be a real JSON true.
    if (is_true(get(*scope, "high_impact_news")) || is_true(get(*scope, "important_news"))) return "high";
    if (is_true(get(*scope, "critical_news"))) return "critical";
  }
  // No scope named a level, so the news block itself is the evidence. Its status may say high or
  // critical, a failed block stays "unknown", and other non-empty news counts as "low".
  if (ctx.is_object()) {
    const Json& news = first_non_empty(ctx, {"news", "market_news", "macro_news"});
    if (non_empty(news)) {
      if (news.is_object()) {
        std::string st = lower_text(get(news, "status"));
        if (st == "high" || st == "critical") return st;
        if (st == "error" || st == "failed" || st == "unavailable") return "unknown";
      }
      return "low";
    }
  }
  return "unknown";
}

// Rebuilds both lists from provider_status and provider_models, which must already be in the
// snapshot. It replaces the old lists, so it can run again after a recovery. An enabled provider
// with status "ok" but no model appears as "OpenAI(-)" among the active models and is left out of
// the connected ones.
void fill_model_lists(Json& snap, const Json& flags) {
  Json connected = Json::array();
  Json active = Json::array();
  for (const char* p : kProviders) {
    if (!flag(flags, p)) continue;
    std::string model = snap["provider_models"][p].get<std::string>();
    if (!model.empty()) connected.push_back(label_of(p) + "(" + model + ")");
    if (snap["provider_status"][p] == "ok") active.push_back(label_of(p) + "(" + (model.empty() ? "-" : model) + ")");
  }
  snap["connected_models"] = connected;
  snap["active_models"] = active;
}

// Passes true as the default for both providers and yields real booleans, the only form that
// flag() accepts as enabled.
Json provider_flags(const Json& providers) {
  auto read = [&](const char* k) { return cfg_get_as(providers, k, true, json_word_bool); };
  return {{"openai_enabled", read("openai_enabled")}, {"gemini_enabled", read("gemini_enabled")}};
}

// Gives strings without the quotes that dump() would add, and null as empty text. It is needed
// because a snapshot's "message" keeps whatever JSON type the service sent.
std::string text_of(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

}  // namespace

Json AIServiceClient::_normalize_preflight_response(int64_t tg_user_id, const Json& flags, const Json& reply_in,
                                                    const std::string& source) const {
  static const Json empty = Json::object();
  // A reply that is not an object is treated as an empty one, so the snapshot still gets its full
  // set of keys.
  const Json& reply = reply_in.is_object() ? reply_in : empty;
  std::string result = lower_text(get(reply, "result"));
  // A missing result counts as "ok", so an empty reply gives ok=true while its requested providers
  // stay "unknown". Callers that go through the chat endpoint therefore also look at the chat's
  // own ok flag.
  if (result.empty()) result = "ok";
  bool ok = result == "ok" || result == "ready" || result == "valid" || result == "success";
  std::string risk = extract_news_risk_level(reply);
  Json snap = Json::object();
  snap["ok"] = ok;
  snap["result"] = result;
  snap["message"] = reply.contains("message") && !reply["message"].is_null() ? reply["message"] : Json("");
  snap["source"] = source;
  snap["tg_user_id"] = tg_user_id;
  snap["news_risk"] = risk;
  // Only "high" and "critical" block new trades; "unknown" does not.
  snap["should_block_new_trades"] = risk == "high" || risk == "critical";
  snap["provider_status"] = extract_provider_status(reply, flags);
  snap["provider_models"] = extract_provider_models(reply);
  fill_model_lists(snap, flags);
  snap["context_health"] = extract_context_health(reply);
  snap["providers_requested"] = {{"openai_enabled", flag(flags, "openai")}, {"gemini_enabled", flag(flags, "gemini")}};
  // These parts are copied unchanged, and an absent one is stored as null so that the key exists.
  // The usage counters further down differ: one without a value gets no key.
  for (const char* k : {"attribution", "provider_outputs", "aggregator", "contexts", "server_time"}) snap[k] = get(reply, k);
  snap["checked_at"] = now_iso();
  snap["session_ok"] = true;
  Json counters = extract_usage_counters(reply);
  for (auto& [k, v] : counters.items())
    if (!v.is_null()) snap[k] = v;
  return snap;
}

// Builds a short snapshot without provider, model, context or risk keys, so readers must not
// assume those exist. The message is masked here because the snapshot is saved to the state file
// and logged.
Json AIServiceClient::local_failure(const std::string& result, const std::string& message,
                                    const std::string& source) const {
  return {{"ok", false}, {"result", result}, {"message", mask(message)}, {"source", source}, {"checked_at", now_iso()}};
}

void AIServiceClient::save_preflight(int64_t tg_user_id, const Json& snapshot) {
  // The state is loaded afresh and only the preflight keys change, so other saved keys survive. An
  // id of zero or less leaves the stored user id as it was.
  Json st = load_state();
  if (tg_user_id > 0) st["tg_user_id"] = tg_user_id;
  st["last_preflight"] = snapshot;
  st["last_preflight_at"] = now_iso();
  save_state(st);
}

// Builds the system and user messages of a probe in the interface language, with a shorter wording
// for a single provider. The system texts end in a space because the language instruction is
// appended directly.
Json AIServiceClient::probe_messages(bool single) const {
  std::string lang = get_ui_language(&config());
  std::string instruction = get_ai_language_instruction(lang);
  bool en = lang == "en";
  std::string system = single ? "Health probe only. Return one short sentence. "
                              : "Return a short readiness summary for AI routing. ";
  std::string user;
  if (single) {
    user = en ? "AI channel probe. Reply briefly in English." : "Проверка канала AI. Ответьте коротко на русском.";
  } else {
    user = en ? "Healthcheck only. Return one short sentence." : "Только healthcheck. Верните одно короткое предложение.";
  }
  return Json::array({{{"role", "system"}, {"content", system + instruction}}, {{"role", "user"}, {"content", user}}});
}

asio::awaitable<Json> AIServiceClient::_probe_single_provider_for_preflight(int64_t tg_user_id,
                                                                            const std::string& provider) {
  if (provider != "openai" && provider != "gemini") {
    co_return Json{{"ok", false}, {"provider", provider}, {"status", "unknown"}, {"model", ""},
                   {"message", "unsupported_provider"}};
  }
  // Exactly one provider is enabled, both in the request and in the flags given to the normaliser,
  // so the status read below speaks for this provider alone.
  Json provs = {{"openai_enabled", provider == "openai"}, {"gemini_enabled", provider == "gemini"}};
  Json payload = {{"messages", probe_messages(true)}, {"task_type", "ai_proxy_probe"}, {"kind", "probe"},
                  {"aggregator_policy", "fallback"}, {"symbol", "BTCUSDT"},         {"max_tokens", 1024},
                  {"timeout_sec", 25},               {"providers", provs}};
  if (provider == "gemini" && !settings_.preflight_probe_gemini_model.empty()) {
    payload["model"] = settings_.preflight_probe_gemini_model;
    payload["gemini_model"] = settings_.preflight_probe_gemini_model;
  }
  AIProxyReply chat = co_await ai_proxy_chat(tg_user_id, payload, false);
  // A chat without data is normalised as an empty object. The provider's status then stays
  // "unknown" and the probe reports ok=false.
  Json norm = _normalize_preflight_response(tg_user_id, provs, chat.data ? *chat.data : Json::object(),
                                            "ai_proxy_probe:" + provider);
  std::string status = norm["provider_status"][provider].get<std::string>();
  std::string message = chat.message.value_or("");
  if (message.empty()) message = text_of(norm["message"]);
  // The normalised result is never blank, so the probe ends with some message even when both
  // message fields are empty.
  if (message.empty()) message = text_of(norm["result"]);
  co_return Json{{"ok", chat.ok && status == "ok"},
                 {"provider", provider},
                 {"status", status},
                 {"model", norm["provider_models"][provider]},
                 {"message", message}};
}

// Probes each enabled provider whose status is a failure or "unknown", one after another, and
// merges successes into the snapshot. A probe that fails does not overwrite the old status: a
// provider reported as "timeout" stays so, and the probe's finding appears only under
// "provider_recovery".
asio::awaitable<Json> AIServiceClient::_recover_preflight_provider_statuses(int64_t tg_user_id, const Json& flags,
                                                                            Json snap) {
  std::vector<std::string> failed;
  for (const char* p : kProviders) {
    if (!flag(flags, p)) continue;
    std::string st = snap["provider_status"][p].get<std::string>();
    if (st == "error" || st == "timeout" || st == "unknown" || st == "unreachable" || st == "temporary_unavailable")
      failed.push_back(p);
  }
  // With nothing to recover the snapshot returns untouched and has no "provider_recovery" key.
  if (failed.empty()) co_return snap;
  Json recovery = Json::object();
  bool any_recovered = false;
  for (const std::string& p : failed) {
    bool gemini = p == "gemini";
    int attempts = gemini ? settings_.preflight_probe_gemini_retry_attempts : settings_.preflight_probe_retry_attempts;
    double base = gemini ? settings_.preflight_probe_gemini_retry_delay_sec : settings_.preflight_probe_retry_delay_sec;
    Json last;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      try {
        last = co_await _probe_single_provider_for_preflight(tg_user_id, p);
      } catch (const std::exception& e) {
        // The handler only records the failure, since C++ forbids co_await inside a catch block;
        // the pause before the next attempt therefore comes after it.
        last = {{"ok", false}, {"provider", p}, {"status", "error"}, {"model", ""}, {"message", mask(e.what())}};
      }
      last["attempt"] = attempt;
      if (last["status"] == "ok") break;
      // The pause grows with the attempt number and is skipped after the last one. With the
      // default Gemini settings, 4 attempts and 1.2 s, the pauses are 1.2, 2.4 and 3.6 s; with the
      // default OpenAI settings there is a single pause of 0.6 s.
      if (attempt < attempts)
        co_await clock_->sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(base * attempt)));
    }
    recovery[p] = last;
    if (last["status"] == "ok") {
      any_recovered = true;
      snap["provider_status"][p] = "ok";
      std::string model = last.value("model", "");
      if (!model.empty()) snap["provider_models"][p] = model;
    }
    QB_LOG_INFO(logger_, "[AI_SERVICE] Preflight provider probe provider={} status={} attempt={} message={}", p,
                last["status"].get<std::string>(), last["attempt"].get<int>(), text_of(last["message"]));
  }
  snap["provider_recovery"] = recovery;
  if (!any_recovered) co_return snap;
  fill_model_lists(snap, flags);
  // Only enabled providers count. If all are "ok", the overall result becomes "ok" whatever it
  // was. If only some are, a result of "error" or "unknown" becomes "partial" while "ok" stays
  // false; other results are kept.
  bool all_ok = true;
  bool one_ok = false;
  for (const char* p : kProviders) {
    if (!flag(flags, p)) continue;
    if (snap["provider_status"][p] == "ok") one_ok = true;
    else all_ok = false;
  }
  if (all_ok) {
    snap["ok"] = true;
    snap["result"] = "ok";
    snap["message"] = "recovered_after_provider_probe";
  } else if (one_ok && (snap["result"] == "error" || snap["result"] == "unknown")) {
    snap["result"] = "partial";
    if (text_of(snap["message"]).empty()) snap["message"] = "partial_provider_recovery";
  }
  co_return snap;
}

asio::awaitable<Json> AIServiceClient::_preflight_via_ai_proxy(int64_t tg_user_id, const Json& flags) {
  Json payload = {{"messages", probe_messages(false)}, {"task_type", "ai_proxy_probe"}, {"kind", "probe"},
                  {"aggregator_policy", "fallback"},  {"symbol", "BTCUSDT"},         {"max_tokens", 768},
                  {"timeout_sec", 25},                {"providers", flags}};
  AIProxyReply chat = co_await ai_proxy_chat(tg_user_id, payload, false);
  std::string chat_result = text::to_lower(chat.result);
  // Data can come with a failed chat. It is still normalised for its provider details, but the
  // chat's failure then overrides ok, result and, when given, the message.
  if (chat.data && non_empty(*chat.data)) {
    Json snap = _normalize_preflight_response(tg_user_id, flags, *chat.data, "ai_proxy_probe");
    if (!chat.ok) {
      snap["ok"] = false;
      std::string r = !chat_result.empty() ? chat_result : text_of(snap["result"]);
      snap["result"] = r.empty() ? "error" : r;
      if (chat.message && !chat.message->empty()) snap["message"] = *chat.message;
    }
    co_return snap;
  }
  // This short form has no "news_risk" or "should_block_new_trades", which is why the caller reads
  // both with defaults when it logs.
  co_return Json{{"ok", false},
                 {"result", chat_result.empty() ? "error" : chat_result},
                 {"message", chat.message.value_or("")},
                 {"source", "ai_proxy_probe"},
                 {"checked_at", now_iso()}};
}

// Works in stages: make sure of a session, try the endpoint paths, then fall back to one chat
// probe. Each return, success or failure, first saves its snapshot through save_preflight, so the
// state file holds the outcome of the last check.
asio::awaitable<Json> AIServiceClient::client_preflight(int64_t tg_user_id, Json providers, bool force_bootstrap) {
  Json flags = provider_flags(providers);
  QB_LOG_INFO(logger_, "[AI_SERVICE] Preflight start tg_user_id={} force_bootstrap={} openai={} gemini={}",
              tg_user_id, force_bootstrap, flag(flags, "openai"), flag(flags, "gemini"));
  auto fail = [&](const std::string& result, const std::string& message, const std::string& source) {
    Json snap = local_failure(result, message, source);
    save_preflight(tg_user_id, snap);
    // The log takes the message from the snapshot, where it is already masked, and not from the
    // raw argument.
    QB_LOG_WARNING(logger_, "[AI_SERVICE] Preflight failed tg_user_id={} result={} source={} message={}", tg_user_id,
                   result, source, text_of(snap["message"]));
    return snap;
  };
  if (tg_user_id <= 0) co_return fail("missing_tg_user_id", "Telegram user id is required for preflight.", "local");

  if (force_bootstrap || !has_valid_session()) {
    Json boot = co_await bootstrap_session(tg_user_id);
    // A missing or unreadable "ok" counts as a failed bootstrap, and the check ends here without
    // trying the endpoint or the fallback.
    if (!json_word_bool(get(boot, "ok")).value_or(false)) {
      std::string res = lower_text(get(boot, "result"));
      co_return fail(res.empty() ? "bootstrap_failed" : res, text_of(get(boot, "message")), "bootstrap");
    }
  }
  std::string token = get_session_token();
  if (token.empty()) co_return fail("session_missing", "Session token is missing for preflight.", "local");

  if (settings_.preflight_enabled && !settings_.preflight_path.empty() && !preflight_endpoint_missing_) {
    std::vector<std::string> candidates;
    // Paths are tried in this order with duplicates dropped; with the default setting, which
    // equals the first entry, two remain. The list holds copies, so changing
    // settings_.preflight_path inside the loop does not disturb it.
    for (const std::string& c :
         {std::string("/api/v1/client/prestart_check"), settings_.preflight_path, std::string("/api/v1/client/preflight")}) {
      if (!c.empty() && std::find(candidates.begin(), candidates.end(), c) == candidates.end()) candidates.push_back(c);
    }
    Json body = {{"tg_user_id", tg_user_id}, {"session_token", token}, {"providers", flags}};
    PostOptions po;
    po.timeout_sec = settings_.preflight_request_timeout_sec;
    // One attempt per path, in place of the general retry setting, because the loop itself moves
    // on to the next candidate.
    po.attempts = 1;
    po.headers = {{"Authorization", "Bearer " + token}};
    // The same three statuses are treated below as "this path is not offered", an expected outcome
    // while probing; keep both places in step.
    po.quiet_statuses = {404, 405, 501};
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const std::string& path = candidates[i];
      bool last = i + 1 == candidates.size();
      Json reply;
      bool got = false;
      // Stays 0 when the failure carried no HTTP status, such as a network error; the warnings
      // below choose their form by it.
      int status = 0;
      std::string err;
      try {
        reply = co_await _post_json(path, body, po);
        got = true;
      } catch (const AIServiceHttpError& e) {
        status = e.status();
        err = mask(e.what());
      } catch (const std::exception& e) {
        err = mask(*e.what() ? e.what() : typeid(e).name());
      }
      // The reply is handled outside the try block, so an exception from the recovery probes or
      // from saving is not mistaken for an endpoint failure.
      if (got) {
        if (path != settings_.preflight_path) {
          settings_.preflight_path = path;
          QB_LOG_INFO(logger_, "[AI_SERVICE] Preflight path upgraded to {} after endpoint probe.", path);
        }
        Json snap = _normalize_preflight_response(tg_user_id, flags, reply, "preflight_endpoint");
        // Recovery runs before the save and the log, so both show the provider statuses after the
        // probes.
        snap = co_await _recover_preflight_provider_statuses(tg_user_id, flags, std::move(snap));
        update_usage(tg_user_id, reply, "preflight");
        save_preflight(tg_user_id, snap);
        QB_LOG_INFO(logger_,
                    "[AI_SERVICE] Preflight done source={} result={} message={} openai={} gemini={} news_risk={} "
                    "should_block_new_trades={}",
                    snap["source"].get<std::string>(), snap["result"].get<std::string>(), text_of(snap["message"]),
                    snap["provider_status"]["openai"].get<std::string>(),
                    snap["provider_status"]["gemini"].get<std::string>(), snap["news_risk"].get<std::string>(),
                    snap["should_block_new_trades"].get<bool>());
        co_return snap;
      }
      // The service refused the session, so other paths and the chat fallback are not tried.
      // Clearing it makes the next check find no valid session and bootstrap a new one.
      if (status == 401 || status == 403) {
        clear_session();
        co_return fail("session_invalid", err, "preflight_endpoint");
      }
      if (status == 404 || status == 405 || status == 501) {
        // Only the last candidate sets the flag, since an earlier path may be missing while a
        // later one exists. While it is set, later checks skip the endpoint stage and go straight
        // to the fallback.
        if (last) {
          preflight_endpoint_missing_ = true;
          QB_LOG_INFO(logger_,
                      "[AI_SERVICE] Preflight endpoint is unavailable (status={}). Switching to ai_proxy probe "
                      "fallback.",
                      status);
        }
        continue;
      }
      // Other failures, such as a 500 or a timeout, are logged and the loop goes on to the next
      // path. They do not mark the endpoint as missing.
      if (status) {
        QB_LOG_WARNING(logger_, "[AI_SERVICE] Preflight endpoint failed tg_user_id={} path={} status={} error={}",
                       tg_user_id, path, status, err);
      } else {
        QB_LOG_WARNING(logger_, "[AI_SERVICE] Preflight endpoint failed tg_user_id={} path={} error={}", tg_user_id,
                       path, err);
      }
    }
  }

  // Reached when the endpoint stage was skipped or no path gave a reply. The snapshot from this
  // route is saved without the recovery probes and without an update_usage call here.
  if (settings_.preflight_fallback_to_ai_proxy) {
    Json snap = co_await _preflight_via_ai_proxy(tg_user_id, flags);
    save_preflight(tg_user_id, snap);
    QB_LOG_INFO(logger_, "[AI_SERVICE] Preflight via ai_proxy result={} news_risk={} should_block_new_trades={}",
                text_of(snap["result"]), snap.contains("news_risk") ? text_of(snap["news_risk"]) : "unknown",
                snap.value("should_block_new_trades", false));
    co_return snap;
  }
  co_return fail("preflight_unavailable", "Preflight endpoint is unavailable and fallback is disabled.", "local");
}

}  // namespace qb
