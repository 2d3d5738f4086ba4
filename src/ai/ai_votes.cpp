#include "ai/ai_votes.hpp"

#include "ai/gpt_guard_detail.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>

namespace qb {

using namespace guard_detail;

Json ProviderVote::to_json() const {
  return {{"provider", provider},
          {"status", status},
          {"decision", decision ? Json(*decision) : Json(nullptr)},
          {"confidence", confidence ? Json(*confidence) : Json(nullptr)},
          {"reason_code", reason_code ? Json(*reason_code) : Json(nullptr)},
          {"message", message}};
}

Json ProviderScore::to_json() const {
  Json vs = Json::array();
  for (const auto& v : votes) {
    vs.push_back({{"provider", v.provider},
                  {"decision", v.decision},
                  {"confidence", v.confidence},
                  {"points", v.points},
                  {"status", v.status},
                  {"reason_code", v.reason_code ? Json(*v.reason_code) : Json(nullptr)},
                  {"message", v.message}});
  }
  Json j = {{"decision", decision}, {"score_sum", score_sum}, {"score_avg", score_avg}, {"votes", vs}};
  if (reason_code) j["reason_code"] = *reason_code;
  return j;
}

namespace ai_votes {

namespace {

// (name, node) pairs of provider outputs: a mapping by key, a list by the name keys given.
std::vector<std::pair<std::string, const Json*>> provider_nodes(const Json& outputs,
                                                                std::initializer_list<const char*> name_keys) {
  std::vector<std::pair<std::string, const Json*>> out;
  if (outputs.is_object()) {
    for (auto it = outputs.begin(); it != outputs.end(); ++it) {
      if (!it->is_object()) continue;
      out.emplace_back(lower_u(text::trim(it.key())), &*it);
    }
  } else if (outputs.is_array()) {
    for (const Json& node : outputs) {
      if (!node.is_object()) continue;
      std::string name;
      for (const char* k : name_keys) {
        name = lower_of(jget(node, k));
        if (!name.empty()) break;
      }
      out.emplace_back(name, &node);
    }
  }
  return out;
}

std::string first_text(const Json& node, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    const Json& v = jget(node, k);
    if (v.is_null()) continue;
    std::string t = text::trim(jtext(v));
    if (!t.empty()) return t;
  }
  return "";
}

std::string node_status(const Json& node) {
  std::string s = lower_of(jget(node, "status"));
  if (s.empty()) s = lower_of(jget(node, "result"));
  return s.empty() ? "unknown" : s;
}

std::string node_message(const Json& node) { return first_text(node, {"message", "reason", "reason_code", "code"}); }

std::size_t text_len(const Json& v, int depth = 0);

std::size_t text_len_in_map(const Json& m, int depth) {
  for (const char* k : {"text", "content", "answer", "output_text", "message", "summary", "analysis", "final_text",
                        "value", "output", "parts", "items", "messages", "choices", "data", "raw", "response"}) {
    const Json& v = jget(m, k);
    if (v.is_null()) continue;
    std::size_t n = text_len(v, depth + 1);
    if (n > 0) return n;
  }
  return 0;
}

std::size_t text_len(const Json& v, int depth) {
  if (depth > 16) return 0;
  if (v.is_string()) return text::utf8_length(text::trim(v.get<std::string>()));
  if (v.is_array()) {
    for (const Json& item : v) {
      std::size_t n = text_len(item, depth + 1);
      if (n > 0) return n;
    }
    return 0;
  }
  if (v.is_object()) return text_len_in_map(v, depth);
  return 0;
}

const std::vector<std::pair<std::vector<const char*>, const char*>>& vote_table() {
  static const std::vector<std::pair<std::vector<const char*>, const char*>> t = {
      {{"approve", "approved", "ok", "allow", "accept"}, "approve"},
      {{"warn", "warning", "caution", "maybe"}, "warn"},
      {{"reject", "rejected", "deny", "block", "forbid"}, "reject"},
  };
  return t;
}

std::string fmt_conf(double c) { return text::fmt_fixed(c, 2); }

}  // namespace

Json _provider_consensus_snapshot(const Json& provider_outputs) {
  Json snap = Json::object();
  try {
    for (const auto& [name, node] : provider_nodes(provider_outputs, {"provider", "name", "id"})) {
      if (name.empty()) continue;
      std::size_t len = 0;
      for (const char* k : {"content", "text", "answer", "output_text", "data", "raw", "response"}) {
        const Json& v = jget(*node, k);
        if (v.is_null()) continue;
        len = text_len(v);
        if (len > 0) break;
      }
      snap[name] = {{"status", node_status(*node)}, {"message", node_message(*node)}, {"text_len", len}};
    }
  } catch (const std::exception&) {
  }
  return snap;
}

bool _provider_is_ok(const Json& snapshot, const std::string& provider) {
  const Json& node = jget(snapshot, provider);
  if (!node.is_object()) return false;
  static const char* const ok_words[] = {"ok", "ready", "healthy", "success", "available"};
  std::string st = lower_of(jget(node, "status"));
  bool ok = std::any_of(std::begin(ok_words), std::end(ok_words), [&](const char* w) { return st == w; });
  auto len = number_of(jget(node, "text_len"));
  return ok && len && *len > 0;
}

std::optional<std::string> _norm_vote_decision(const Json& value) {
  if (!value.is_string() && !value.is_number() && !value.is_boolean()) return std::nullopt;
  std::string s = lower_of(value);
  if (s.empty()) return std::nullopt;
  for (const auto& [entries, dec] : vote_table())
    for (const char* e : entries)
      if (s == e) return std::string(dec);
  for (const auto& [entries, dec] : vote_table())
    for (const char* e : entries)
      if (s.rfind(e, 0) == 0) return std::string(dec);
  return std::nullopt;
}

std::optional<double> _norm_confidence(const Json& value) {
  auto d = finite_of(value);
  if (!d) return std::nullopt;
  return std::clamp(*d, 0.0, 1.0);
}

std::vector<ProviderVote> _extract_provider_votes(const Json& provider_outputs) {
  std::vector<ProviderVote> out;
  try {
    for (const auto& [name, node] : provider_nodes(provider_outputs, {"provider", "name", "id", "engine"})) {
      ProviderVote v;
      v.provider = name.empty() ? "unknown" : name;
      v.status = node_status(*node);
      v.message = node_message(*node);
      std::vector<const Json*> scopes{node};
      for (const char* k : {"data", "final_decision", "response", "raw"}) {
        const Json& sub = jget(*node, k);
        if (sub.is_object()) scopes.push_back(&sub);
      }
      bool have_reason = false;
      for (const Json* sc : scopes) {
        if (!v.decision) {
          for (const char* k : {"decision", "action", "verdict", "result", "final_decision"}) {
            if (auto d = _norm_vote_decision(jget(*sc, k))) {
              v.decision = d;
              break;
            }
          }
        }
        if (!v.confidence) {
          for (const char* k : {"confidence", "conf", "score", "probability", "p"}) {
            if (auto c = _norm_confidence(jget(*sc, k))) {
              v.confidence = c;
              break;
            }
          }
        }
        if (!have_reason) {
          for (const char* k : {"reason_code", "code"}) {
            if (!jhas(*sc, k)) continue;
            const Json& rv = jget(*sc, k);
            if (rv.is_null()) continue;
            have_reason = true;
            std::string t = text::trim(jtext(rv));
            if (!t.empty()) v.reason_code = t;
            break;
          }
        }
      }
      if (!v.decision) {
        for (const char* k : {"text", "answer", "content"}) {
          if (!jhas(*node, k)) continue;
          v.decision = _norm_vote_decision(jget(*node, k));
          break;
        }
      }
      out.push_back(std::move(v));
    }
  } catch (const std::exception&) {
  }
  return out;
}

std::optional<ProviderScore> _score_provider_votes(const std::vector<ProviderVote>& votes) {
  if (votes.empty()) return std::nullopt;
  // One vote per provider: a later vote replaces an earlier one, in the earlier one's place.
  std::vector<const ProviderVote*> counted;
  for (const auto& v : votes) {
    auto same = std::find_if(counted.begin(), counted.end(),
                             [&](const ProviderVote* c) { return c->provider == v.provider; });
    if (same != counted.end()) *same = &v;
    else counted.push_back(&v);
  }
  ProviderScore s;
  std::vector<const ProviderScore::Vote*> valid;
  for (const ProviderVote* vp : counted) {
    const ProviderVote& v = *vp;
    ProviderScore::Vote sv;
    sv.provider = v.provider;
    auto dec = v.decision ? _norm_vote_decision(Json(*v.decision)) : std::nullopt;
    sv.decision = dec.value_or("unknown");
    sv.confidence = v.confidence ? std::clamp(*v.confidence, 0.0, 1.0) : 0.5;
    sv.points = sv.decision == "approve" ? 100.0 * sv.confidence : sv.decision == "reject" ? -100.0 * sv.confidence : 0.0;
    sv.status = v.status;
    sv.reason_code = v.reason_code;
    sv.message = v.message;
    s.votes.push_back(std::move(sv));
  }
  for (const auto& sv : s.votes)
    if (sv.decision != "unknown") valid.push_back(&sv);
  if (valid.empty()) {
    s.decision = "warn";
    s.reason_code = "no_valid_provider_answer";
    return s;
  }
  bool all_approve = true, any_reject = false;
  double min_conf = 1.0;
  for (const auto* v : valid) {
    s.score_sum += v->points;
    all_approve = all_approve && v->decision == "approve";
    any_reject = any_reject || v->decision == "reject";
    min_conf = std::min(min_conf, v->confidence);
  }
  s.score_avg = s.score_sum / static_cast<double>(valid.size());
  if (all_approve && min_conf >= 0.7) s.decision = "approve";
  else if (s.score_avg <= -25) s.decision = "reject";
  else if (s.score_avg >= 65 && !any_reject) s.decision = "approve";
  else s.decision = "warn";
  return s;
}

std::string _provider_label(const std::string& provider) {
  std::string l = lower_u(text::trim(provider));
  if (l == "openai") return "OpenAI";
  if (l == "gemini") return "Gemini";
  std::string t = text::trim(provider);
  return t.empty() ? "Unknown" : t;
}

std::string _provider_status_ru(const std::string& status) {
  static const std::map<std::string, std::string> t = {
      {"ok", "ок"},           {"error", "ошибка"},        {"timeout", "таймаут"},
      {"unreachable", "нет связи"}, {"unavailable", "недоступен"}, {"temporary_unavailable", "временно недоступен"},
      {"unknown", "нет данных"},    {"n/a", "нет данных"},         {"", "нет данных"}};
  std::string k = lower_u(text::trim(status));
  auto it = t.find(k);
  return it != t.end() ? it->second : status;
}

std::string _decision_ru(const std::string& decision) {
  static const std::map<std::string, std::string> t = {{"approve", "одобрено"}, {"warn", "осторожно"},
                                                       {"reject", "отклонено"}, {"unknown", "нет решения"},
                                                       {"n/a", "нет решения"}, {"", "нет решения"}};
  std::string k = lower_u(text::trim(decision));
  auto it = t.find(k);
  return it != t.end() ? it->second : decision;
}

const std::vector<std::pair<std::string, std::string>>& _reason_code_table() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"error", "ошибка агрегатора"},
      {"consensus_match", "модели согласованы"},
      {"provider_score_fallback", "итог получен по fallback-оценке провайдеров"},
      {"consensus_not_reached", "консенсус не достигнут"},
      {"dual_ai_consensus_not_reached", "консенсус двух моделей не достигнут"},
      {"consensus_requires_two_providers", "нужны ответы от двух провайдеров"},
      {"corrector_warn_blocks_entry", "в режиме corrector решение «осторожно» блокирует вход"},
      {"fallback_single_provider", "использован ответ одного провайдера"},
      {"no_valid_provider_answer", "ни один AI-провайдер не дал валидный ответ"},
      {"fallback_consistent", "использован fallback по согласованным данным"},
      {"ai_empty", "AI вернул пустой ответ"},
      {"upstream_error", "ошибка внешнего AI-провайдера"},
      {"upstream_temporary_unavailable", "внешний AI-провайдер временно недоступен"},
      {"empty_max_tokens", "ответ пуст из-за ограничения токенов"},
      {"timeout", "таймаут ответа AI"},
      {"unreachable", "нет связи с AI-провайдером"},
  };
  return table;
}

std::string _consensus_reason_ru(const std::string& code) {
  const auto& table = _reason_code_table();
  std::string low = lower_u(code);
  std::string norm;
  bool blank = false;
  for (char c : low) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '.' || c == '-';
    if (keep) {
      if (blank && !norm.empty()) norm.push_back(' ');
      blank = false;
      norm.push_back(c);
    } else {
      blank = true;
    }
  }
  auto edge = [](char c) { return c == ' ' || c == '_' || c == ':' || c == '.' || c == '-'; };
  while (!norm.empty() && edge(norm.front())) norm.erase(norm.begin());
  while (!norm.empty() && edge(norm.back())) norm.pop_back();
  for (const auto& [k, v] : table)
    if (norm == k) return v;
  if (!norm.empty()) {
    for (const auto& [k, v] : table)
      if (norm.find(k) != std::string::npos) return v;
  }
  std::string given = text::trim(code);
  return given.empty() ? "не указана" : given;
}

std::string _provider_reason_text(const std::optional<std::string>& reason_code, const std::string& message) {
  if (reason_code && !text::trim(*reason_code).empty()) return _consensus_reason_ru(*reason_code);
  if (!text::trim(message).empty()) return _consensus_reason_ru(message);
  return "не указана";
}

std::string _provider_score_text(const std::optional<ProviderScore>& score,
                                 const std::optional<std::string>& consensus_reason,
                                 const std::optional<std::string>& proxy_error) {
  std::vector<std::string> lines;
  std::vector<std::string> order = {"openai", "gemini"};
  std::map<std::string, const ProviderScore::Vote*> by_provider;
  if (score) {
    for (const auto& v : score->votes) {
      by_provider[v.provider] = &v;  // a later vote of the same provider replaces an earlier one
      if (std::find(order.begin(), order.end(), v.provider) == order.end()) order.push_back(v.provider);
    }
  }
  int n = 0;
  bool any_valid = false;
  std::vector<std::string> missing;
  for (const auto& p : order) {
    ++n;
    auto it = by_provider.find(p);
    if (it == by_provider.end()) {
      lines.push_back(fmt::format("Модель {} ({}): статус=нет данных, решение=нет решения, уверенность=нет данных", n,
                                  _provider_label(p)));
      if (p == "openai" || p == "gemini") missing.push_back(_provider_label(p));
      continue;
    }
    const auto& v = *it->second;
    if (v.decision != "unknown") any_valid = true;
    else if (p == "openai" || p == "gemini") missing.push_back(_provider_label(p));
    lines.push_back(fmt::format("Модель {} ({}): статус={}, решение={}, уверенность={}, причина={}", n,
                                _provider_label(p), _provider_status_ru(v.status), _decision_ru(v.decision),
                                fmt_conf(v.confidence), _provider_reason_text(v.reason_code, v.message)));
  }
  if (any_valid && !missing.empty()) {
    std::string joined;
    for (const auto& m : missing) joined += (joined.empty() ? "" : ", ") + m;
    lines.push_back("Примечание: не получен валидный ответ от " + joined + ". Итоговый вывод дан по доступным данным.");
  }
  if (score) {
    lines.push_back(fmt::format("Консенсус: {} (балл {:+d})", _decision_ru(score->decision),
                                static_cast<long long>(text::round_half_even(score->score_avg))));
    std::optional<std::string> reason = consensus_reason && !text::trim(*consensus_reason).empty()
                                            ? consensus_reason
                                            : score->reason_code;
    if (reason && !text::trim(*reason).empty()) lines.push_back("Причина консенсуса: " + _consensus_reason_ru(*reason));
  } else {
    lines.push_back("Консенсус: нет решения (балл +0)");
    if (consensus_reason && !text::trim(*consensus_reason).empty())
      lines.push_back("Причина консенсуса: " + _consensus_reason_ru(*consensus_reason));
  }
  if (proxy_error && !text::trim(*proxy_error).empty()) lines.push_back("Тех.деталь: " + _consensus_reason_ru(*proxy_error));
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

std::string _append_data_notes(const std::string& comment, const Json& stats_ctx, const Json& orderbook_ctx,
                               const Json& spot_err, const Json& fut_err, bool orderbook_parse_flag,
                               const std::vector<std::string>& reasons) {
  try {
    std::vector<std::string> notes;
    bool stats_present = false;
    if (stats_ctx.is_object() && !stats_ctx.empty()) {
      if (jhas(stats_ctx, "has_data")) {
        const Json& hd = jget(stats_ctx, "has_data");
        stats_present = json_to_bool(hd).value_or(false);
      } else {
        for (const char* k : {"symbol_trades_count", "symbol_winrate", "symbol_avg_rr", "global_winrate", "global_avg_rr",
                              "losing_streak"})
          if (!jget(stats_ctx, k).is_null()) stats_present = true;
      }
    }
    if (!stats_present) notes.push_back("Статистика: нет данных");
    if (!orderbook_ctx.is_object() || orderbook_ctx.empty()) {
      notes.push_back("Стакан: нет данных");
    } else {
      bool book = cfg_get<bool>(orderbook_ctx, "has_spot_orderbook", false) ||
                  cfg_get<bool>(orderbook_ctx, "has_fut_orderbook", false) ||
                  cfg_get<bool>(orderbook_ctx, "has_futures_orderbook", false);
      auto is_err = [](const Json& e) { return !e.is_null() && !text::trim(jtext(e)).empty(); };
      int errors = (is_err(spot_err) ? 1 : 0) + (is_err(fut_err) ? 1 : 0);
      bool key_present = jhas(orderbook_ctx, "has_spot_orderbook") || jhas(orderbook_ctx, "has_fut_orderbook") ||
                         jhas(orderbook_ctx, "has_futures_orderbook");
      if (book && errors == 2) notes.push_back("Стакан: ошибка получения");
      else if (book && errors == 1) notes.push_back("Стакан: частично недоступен");
      else if (book) {
      } else if (errors > 0 || orderbook_parse_flag) notes.push_back("Стакан: ошибка получения");
      else if (key_present) notes.push_back("Стакан: отключён");
      else notes.push_back("Стакан: нет данных");
    }
    if (notes.empty()) return comment;
    std::string out = comment;
    std::string ref = comment;
    for (const auto& r : reasons) ref += "\n" + r;
    ref = lower_u(ref);
    for (const auto& note : notes) {
      std::string ln = lower_u(note);
      if (ref.find(ln) != std::string::npos) continue;
      out = out.empty() ? note : out + "\n" + note;
      ref += "\n" + ln;
    }
    return out;
  } catch (const std::exception&) {
    return comment;
  }
}

std::string _strip_parens(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != '(' && c != ')') out.push_back(c);
  return out;
}

std::optional<std::string> _format_ml_line(const Json& ml_ctx) {
  auto first = [&](std::initializer_list<const char*> keys) -> const Json& {
    for (const char* k : keys)
      if (!jget(ml_ctx, k).is_null()) return jget(ml_ctx, k);
    return jget(ml_ctx, "");
  };
  auto proba = finite_of(first({"proba", "ml_proba"}));
  auto thr = finite_of(first({"threshold", "ml_threshold_used"}));
  const Json& pv = first({"proba", "ml_proba"});
  const Json& tv = first({"threshold", "ml_threshold_used"});
  if (!proba || !thr || !pv.is_number() || !tv.is_number()) return std::nullopt;
  std::string line = "ML: `" + text::fmt_fixed(*proba, 3) + "`" + (*proba >= *thr ? " >= " : " < ") + "`" +
                     text::fmt_fixed(*thr, 2) + "`";
  std::string src = text::trim(jtext(first({"source", "threshold_source", "ml_threshold_source"})));
  if (!src.empty()) line += " | src=" + src;
  const Json& fp = first({"features_present", "ml_features_present"});
  const Json& ft = first({"features_total", "ml_features_total"});
  if (!fp.is_null() && !ft.is_null()) line += " | feat " + jtext(fp) + "/" + jtext(ft);
  return line;
}

std::optional<std::string> _format_tg_guard_message(const GuardMessageInput& in) {
  try {
    auto num_or_given = [](const Json& v, int dec) {
      auto d = finite_of(v);
      if (d && v.is_number()) return text::fmt_fixed(*d, dec);
      return jtext(v);
    };
    auto price = [](const Json& v) {
      if (v.is_number()) return text::fmt_g(v.get<double>(), 8);
      return jtext(v);
    };
    std::string mode_ru = in.mode == "corrector" ? "корректор" : in.mode == "strict" ? "строгий" : "советчик";
    std::vector<std::string> l;
    l.push_back("⛔️ Вход отменен AI-защитой");
    l.push_back("");
    l.push_back("Символ: `" + in.symbol + "`");
    l.push_back("Сторона: `" + in.side + "`");
    l.push_back("Режим: `" + mode_ru + "`");
    l.push_back("Решение: `" + in.verdict + "` -> итог: `" + in.effective + "`");
    l.push_back("RR: `" + num_or_given(in.rr, 2) + "` • RR_net: `" + num_or_given(in.rr_net, 2) + "`");
    l.push_back("Вход: `" + price(in.entry) + "`");
    l.push_back("SL: `" + price(in.sl) + "`");
    l.push_back("TP: `" + price(in.tp) + "`");
    if (auto ml = _format_ml_line(in.ml_ctx)) l.push_back(*ml);
    if (in.ob_line && !text::trim(*in.ob_line).empty()) l.push_back("Стакан: `" + _strip_parens(*in.ob_line) + "`");
    std::vector<std::string> svc;
    if (in.call_ok) svc.push_back("called=True");
    if (in.model && !in.model->empty()) svc.push_back("model=" + *in.model);
    if (in.reason_code && !in.reason_code->empty()) svc.push_back("code=" + *in.reason_code);
    if (in.confidence) svc.push_back("conf=" + text::fmt_fixed(*in.confidence, 2));
    if (!svc.empty()) {
      std::string s;
      for (const auto& p : svc) s += (s.empty() ? "" : " ") + p;
      l.push_back(s);
    }
    auto numbered = [&](const char* title, const std::vector<std::string>& items) {
      if (items.empty()) return;
      l.push_back("");
      l.push_back(title);
      for (std::size_t i = 0; i < items.size(); ++i) l.push_back(std::to_string(i + 1) + ") " + items[i]);
    };
    numbered("Причины:", in.reasons);
    numbered("Рекомендации:", in.recommendations);
    if (!text::trim(in.comment).empty()) {
      l.push_back("");
      l.push_back("Комментарий: " + in.comment);
    }
    std::string out;
    for (std::size_t i = 0; i < l.size(); ++i) out += (i ? "\n" : "") + l[i];
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace ai_votes
}  // namespace qb
