#include "trading/ai_decision_texts.hpp"

#include "ai/ai_votes.hpp"
#include "ai/gpt_guard_detail.hpp"
#include "platform/base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <set>

namespace qb::ai_decision_texts {

using namespace guard_detail;

namespace {

std::string key_of(const Json& v) { return lower_u(text::trim(jtext(v))); }

std::string join_lines(const std::vector<std::string>& lines, const char* sep = "\n") {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? sep : "") + lines[i];
  return out;
}

std::vector<std::string> text_list(const Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const Json& item : v) {
    std::string t = text::trim(jtext(item));
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

bool is_true(const Json& v) { return v.is_boolean() && v.get<bool>(); }
bool is_false(const Json& v) { return v.is_boolean() && !v.get<bool>(); }

}  // namespace

std::string _ai_reason_code_ru(const Json& code) {
  static const std::map<std::string, std::string> t = [] {
    std::map<std::string, std::string> m(ai_votes::_reason_code_table().begin(), ai_votes::_reason_code_table().end());
    m["consensus_disagreement"] = "модели разошлись по итоговому выводу";
    return m;
  }();
  std::string given = text::trim(jtext(code));
  if (given.empty()) return "не указана";
  auto it = t.find(lower_u(given));
  return it != t.end() ? it->second : given;
}

std::string _ai_provider_status_ru(const Json& status) {
  std::string k = key_of(status);
  return k.empty() ? "нет данных" : ai_votes::_provider_status_ru(k);
}

std::string _ai_decision_ru(const Json& decision) {
  static const std::map<std::string, std::string> t = {{"approve", "одобрить"}, {"warn", "осторожно"},
                                                       {"reject", "отклонить"}, {"unknown", "нет решения"},
                                                       {"n/a", "нет решения"}};
  std::string k = key_of(decision);
  if (k.empty()) return "нет решения";
  auto it = t.find(k);
  return it != t.end() ? it->second : k;
}

std::string _ai_provider_label(const Json& provider) { return ai_votes::_provider_label(jtext(provider)); }

bool _looks_like_ai_code_text(const Json& v) {
  std::string s = key_of(v);
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '-' || c == '.' || c == '/';
  });
}

std::string _normalize_ai_comment_text(const Json& comment) {
  std::string t = text::trim(jtext(comment));
  if (_looks_like_ai_code_text(t)) return _ai_reason_code_ru(t);
  return t;
}

std::string _build_ai_provider_score_line_from_votes(const Json& votes) {
  try {
    if (!votes.is_array() || votes.empty()) return "";
    std::map<std::string, const Json*> by;
    std::vector<std::string> order;
    for (const Json& v : votes) {
      if (!v.is_object()) continue;
      std::string p = key_of(jget(v, "provider"));
      if (p.empty()) continue;
      if (!by.count(p)) order.push_back(p);
      by[p] = &v;
    }
    if (by.empty()) return "";
    std::vector<std::string> providers = {"openai", "gemini"};
    for (const auto& p : order)
      if (p != "openai" && p != "gemini") providers.push_back(p);
    std::vector<std::string> lines;
    std::vector<std::pair<std::string, double>> counted;
    int n = 0;
    for (const auto& p : providers) {
      ++n;
      auto it = by.find(p);
      if (it == by.end()) {
        lines.push_back(fmt::format("Модель {} ({}): статус=нет данных, решение=нет решения, уверенность=нет данных", n,
                                    _ai_provider_label(p)));
        continue;
      }
      const Json& v = *it->second;
      auto conf = finite_of(jget(v, "confidence"));
      double c = conf && *conf != 0.0 ? *conf : 0.5;
      std::string dec = key_of(jget(v, "decision"));
      std::string reason = text::trim(jtext(jget(v, "reason_code")));
      if (reason.empty()) reason = text::trim(jtext(jget(v, "message")));
      lines.push_back(fmt::format("Модель {} ({}): статус={}, решение={}, уверенность={}, причина={}", n,
                                  _ai_provider_label(p), _ai_provider_status_ru(jget(v, "status")),
                                  _ai_decision_ru(dec.empty() ? Json("unknown") : Json(dec)), text::fmt_fixed(c, 2),
                                  _ai_reason_code_ru(reason)));
      if (dec == "approve" || dec == "warn" || dec == "reject") counted.emplace_back(dec, c);
    }
    if (counted.empty()) {
      lines.push_back("Консенсус: нет решения (балл +0)");
    } else {
      double sum = 0, min_conf = 1e9;
      bool all_approve = true, any_reject = false;
      for (const auto& [dec, c] : counted) {
        sum += dec == "approve" ? 100 * c : dec == "reject" ? -100 * c : 0;
        all_approve = all_approve && dec == "approve";
        any_reject = any_reject || dec == "reject";
        min_conf = std::min(min_conf, c);
      }
      double score = sum / static_cast<double>(counted.size());
      std::string consensus = all_approve && min_conf >= 0.7 ? "approve"
                              : score <= -25                 ? "reject"
                              : score >= 65 && !any_reject   ? "approve"
                                                             : "warn";
      lines.push_back(fmt::format("Консенсус: {} (балл {:+d})", _ai_decision_ru(consensus),
                                  static_cast<long long>(text::round_half_even(score))));
    }
    return join_lines(lines);
  } catch (const std::exception&) {
    return "";
  }
}

namespace {
std::string provider_block(const Json& score_line, const Json& votes) {
  std::string b = text::trim(jtext(score_line));
  if (!b.empty()) return b;
  return text::trim(_build_ai_provider_score_line_from_votes(votes));
}
}  // namespace

std::string _build_ai_comment_block(const Json& ai_comment, const Json& ai_provider_score_line,
                                    const Json& ai_provider_votes) {
  try {
    std::string block = provider_block(ai_provider_score_line, ai_provider_votes);
    std::string comment = text::trim(jtext(ai_comment));
    if (_looks_like_ai_code_text(comment)) {
      comment = _ai_reason_code_ru(comment);
      if (!block.empty() && block.find(comment) != std::string::npos) comment.clear();
    }
    if (block.empty()) return comment;
    if (comment.empty()) return block;
    if (comment.find(block) != std::string::npos) return comment;
    return comment + "\n" + block;
  } catch (const std::exception&) {
    return "";
  }
}

std::string _build_ai_ml_summary_line(const Json& signal) {
  try {
    const Json& pv = jget(signal, "ml_proba");
    const Json& tv = jget(signal, "ml_threshold_used").is_null() ? jget(signal, "ml_thr") : jget(signal, "ml_threshold_used");
    if (!pv.is_number() || !tv.is_number()) return "";
    double p = pv.get<double>(), t = tv.get<double>();
    if (!std::isfinite(p) || !std::isfinite(t)) return "";
    std::string line = "ML: " + text::fmt_fixed(p, 3) + " (" + (p >= t ? ">=" : "<") + " " + text::fmt_fixed(t, 2) + ")";
    const Json& src = jget(signal, "ml_threshold_source").is_null() ? jget(signal, "ml_source") : jget(signal, "ml_threshold_source");
    std::string s = text::trim(jtext(src));
    if (!s.empty()) line += " | src=" + s;
    const Json& fp = jget(signal, "ml_features_present");
    const Json& ft = jget(signal, "ml_features_total");
    if (!fp.is_null() && !ft.is_null()) line += " | feat " + jtext(fp) + "/" + jtext(ft);
    return line;
  } catch (const std::exception&) {
    return "";
  }
}

bool _has_meaningful_ai_context_value(const Json& value) {
  static const std::set<std::string> meta = {"err",    "code",   "kind",    "error",    "scope",      "reason",
                                             "source", "status", "message", "provider", "reason_code"};
  if (value.is_null()) return false;
  if (value.is_string()) return !text::trim(value.get<std::string>()).empty();
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (meta.count(lower_u(text::trim(it.key())))) continue;
      if (_has_meaningful_ai_context_value(*it)) return true;
    }
    return false;
  }
  if (value.is_array()) return std::any_of(value.begin(), value.end(), [](const Json& i) { return _has_meaningful_ai_context_value(i); });
  return true;
}

const Json* _pick_first_ai_context_node(const Json& contexts, const std::vector<std::string>& names) {
  if (!contexts.is_object()) return nullptr;
  for (auto it = contexts.begin(); it != contexts.end(); ++it) {
    std::string k = lower_u(text::trim(it.key()));
    if (std::find(names.begin(), names.end(), k) != names.end()) return &*it;
  }
  return nullptr;
}

std::vector<std::string> _extract_ai_context_lines(const Json& ai_contexts, const Json& orderbook_ctx,
                                                   const Json& stats_ctx, const Json& ml_line) {
  std::vector<std::string> lines;
  try {
    if (ai_contexts.is_object()) {
      if (const Json* news = _pick_first_ai_context_node(ai_contexts, {"news", "market_news", "macro_news"});
          news && _has_meaningful_ai_context_value(*news)) {
        std::string risk;
        for (const char* k : {"news_risk", "news_risk_level", "risk_level", "severity", "impact_level"}) {
          risk = text::trim(jtext(jget(*news, k)));
          if (!risk.empty()) break;
        }
        if (risk.empty() && is_true(jget(*news, "critical_news"))) risk = "critical";
        if (risk.empty() && is_true(jget(*news, "high_impact_news"))) risk = "high";
        lines.push_back(risk.empty() ? "Новости и макро: использованы" : "Новости и макро: риск=" + risk);
      }
      auto used = [&](const std::vector<std::string>& names, const char* line) {
        const Json* n = _pick_first_ai_context_node(ai_contexts, names);
        if (n && _has_meaningful_ai_context_value(*n)) lines.push_back(line);
      };
      used({"btc", "btc_context", "btc_market", "btc_data", "market_btc"}, "BTC-контекст: использован");
      used({"symbol", "symbol_context", "symbol_data", "asset", "asset_context", "instrument", "coin", "coin_context"},
           "Контекст монеты: использован");
      used({"cryptoquant", "crypto_quant", "onchain", "on_chain", "cq", "derivatives", "exchange_flows"},
           "CryptoQuant / ончейн: использованы");
    }
    if (orderbook_ctx.is_object() && !orderbook_ctx.empty()) {
      std::string err = text::trim(jtext(jget(orderbook_ctx, "err")));
      if (err.empty()) err = text::trim(jtext(jget(orderbook_ctx, "error")));
      bool data = is_true(jget(orderbook_ctx, "has_data")) || is_true(jget(orderbook_ctx, "has_fut_orderbook")) ||
                  is_true(jget(orderbook_ctx, "has_futures_orderbook")) || is_true(jget(orderbook_ctx, "has_spot_orderbook"));
      for (const char* k : {"best_bid", "best_ask", "spot_best_bid", "spot_best_ask", "fut_best_bid", "fut_best_ask"})
        if (!jget(orderbook_ctx, k).is_null()) data = true;
      if (err.empty()) {
        std::vector<std::string> parts;
        std::string se = text::trim(jtext(jget(orderbook_ctx, "spot_err")));
        std::string fe = text::trim(jtext(jget(orderbook_ctx, "fut_err")));
        if (!se.empty()) parts.push_back("spot=" + se);
        if (!fe.empty()) parts.push_back("futures=" + fe);
        if (!parts.empty() && !data) err = join_lines(parts, "; ");
      }
      if (!err.empty()) lines.push_back("Локальный стакан: ошибка (" + err + ")");
      else if (is_false(jget(orderbook_ctx, "has_data")) || !data) lines.push_back("Локальный стакан: нет данных");
      else lines.push_back("Локальный стакан: использован");
    }
    if (stats_ctx.is_object() && !stats_ctx.empty()) {
      std::string err = text::trim(jtext(jget(stats_ctx, "err")));
      if (err.empty()) err = text::trim(jtext(jget(stats_ctx, "error")));
      if (!err.empty()) lines.push_back("Статистика сделок: ошибка (" + err + ")");
      else if (is_false(jget(stats_ctx, "has_data"))) lines.push_back("Статистика сделок: нет данных");
      else lines.push_back("Статистика сделок: использована");
    }
    std::string ml = text::trim(jtext(ml_line));
    if (!ml.empty()) lines.push_back(ml);
  } catch (const std::exception&) {
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& l : lines) {
    std::string t = text::trim(l);
    if (!t.empty() && seen.insert(lower_u(t)).second) out.push_back(t);
  }
  return out;
}

std::string _ai_decision_reason_title(const Json& decision, const Json& effective) {
  std::string d = key_of(decision), e = key_of(effective);
  if (e == "reject") return "Почему AI не пропустил вход:";
  if (d == "approve") return "Почему AI одобрил вход:";
  if (d == "warn") return "Почему AI пропустил вход с предупреждением:";
  if (d == "reject") return "Почему AI рекомендовал не входить, но режим разрешил сделку:";
  return "Почему AI дал такое решение:";
}

std::string _build_ai_decision_explanation_block(const ExplanationInput& in) {
  try {
    std::vector<std::vector<std::string>> sections;
    auto numbered = [](const std::vector<std::string>& items, std::size_t max) {
      std::vector<std::string> out;
      for (std::size_t i = 0; i < items.size() && i < max; ++i) out.push_back(std::to_string(i + 1) + ") " + items[i]);
      return out;
    };
    if (in.include_reasons) {
      auto reasons = text_list(in.ai_reasons);
      if (!reasons.empty()) {
        std::vector<std::string> s = {_ai_decision_reason_title(in.ai_decision, in.ai_effective)};
        for (auto& l : numbered(reasons, 6)) s.push_back(l);
        sections.push_back(s);
      }
    }
    std::string block = in.include_provider || in.include_comment ? provider_block(in.ai_provider_score_line, in.ai_provider_votes) : "";
    if (in.include_provider) {
      std::vector<std::string> meta;
      if (!text::trim(jtext(in.ai_final_decision)).empty())
        meta.push_back("итог двух AI=" + _ai_decision_ru(in.ai_final_decision));
      std::string agg = text::trim(jtext(in.ai_aggregator));
      if (!agg.empty()) meta.push_back("агрегация=" + agg);
      if (!block.empty() || !meta.empty()) {
        std::vector<std::string> s = {"Оценки двух AI:"};
        if (!meta.empty()) s.push_back(join_lines(meta, "; "));
        std::size_t start = 0;
        while (start <= block.size() && !block.empty()) {
          std::size_t nl = block.find('\n', start);
          std::string l = text::trim(block.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
          if (!l.empty()) s.push_back(l);
          if (nl == std::string::npos) break;
          start = nl + 1;
        }
        sections.push_back(s);
      }
    }
    if (in.include_data) {
      auto data = _extract_ai_context_lines(in.ai_contexts, in.orderbook_ctx, in.stats_ctx, in.ml_line);
      if (!data.empty()) {
        std::vector<std::string> s = {"Анализ проведен по данным:"};
        for (std::size_t i = 0; i < data.size() && i < 8; ++i) s.push_back("- " + data[i]);
        sections.push_back(s);
      }
    }
    if (in.include_comment) {
      std::string c = _normalize_ai_comment_text(in.ai_comment);
      if (!block.empty()) {
        for (std::size_t p; (p = c.find(block)) != std::string::npos;) c.erase(p, block.size());
        c = text::trim(c);
      }
      if (!c.empty()) sections.push_back({"Пояснение AI:", c});
    }
    if (in.include_recommendations) {
      auto recs = text_list(in.ai_recommendations);
      if (!recs.empty()) {
        std::vector<std::string> s = {"Что советует AI:"};
        for (auto& l : numbered(recs, 4)) s.push_back(l);
        sections.push_back(s);
      }
    }
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < sections.size(); ++i) {
      if (i) lines.push_back("");
      for (auto& l : sections[i]) lines.push_back(l);
    }
    return text::trim(join_lines(lines));
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace qb::ai_decision_texts
