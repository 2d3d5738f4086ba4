#include "trading/ai_decision_texts.hpp"

#include <gtest/gtest.h>

namespace qb {
namespace {

using namespace ai_decision_texts;

Json v(const std::string& provider, Json decision, Json conf, Json reason = nullptr) {
  return {{"provider", provider}, {"status", "ok"}, {"decision", decision}, {"confidence", conf}, {"reason_code", reason}};
}

TEST(AIDecisionTextsTest, ScoreLinesTable) {
  EXPECT_EQ(_build_ai_provider_score_line_from_votes(Json::array({v("other", "approve", 0.8)})),
            "Модель 1 (OpenAI): статус=нет данных, решение=нет решения, уверенность=нет данных\n"
            "Модель 2 (Gemini): статус=нет данных, решение=нет решения, уверенность=нет данных\n"
            "Модель 3 (other): статус=ок, решение=одобрить, уверенность=0.80, причина=не указана\n"
            "Консенсус: одобрить (балл +80)");
  struct Case {
    Json votes;
    std::string last;
  };
  std::vector<Case> cases = {
      {Json::array({v("openai", "approve", 0.9), v("gemini", "reject", 0.6)}), "Консенсус: осторожно (балл +15)"},
      {Json::array({v("openai", "reject", 0.6), v("gemini", "warn", 0.9)}), "Консенсус: отклонить (балл -30)"},
      {Json::array({v("openai", "approve", 0.9), v("gemini", "approve", 0.6)}), "Консенсус: одобрить (балл +75)"},
      {Json::array({v("openai", "approve", 0)}), "Консенсус: осторожно (балл +50)"},
      {Json::array({v("openai", nullptr, 0.9), v("gemini", "maybe", 0.9)}), "Консенсус: нет решения (балл +0)"},
  };
  for (const auto& c : cases) {
    std::string t = _build_ai_provider_score_line_from_votes(c.votes);
    EXPECT_EQ(t.substr(t.rfind('\n') + 1), c.last) << t;
  }
  EXPECT_NE(_build_ai_provider_score_line_from_votes(Json::array({v("openai", "approve", 0)})).find("уверенность=0.50"),
            std::string::npos);
  EXPECT_EQ(_build_ai_provider_score_line_from_votes(Json::array()), "");
  EXPECT_EQ(_build_ai_provider_score_line_from_votes(Json::array({{{"provider", " "}}})), "");
}

TEST(AIDecisionTextsTest, CommentsCodesAndMl) {
  Json votes = Json::array({v("openai", "approve", 0.9, "timeout")});
  std::string block = _build_ai_provider_score_line_from_votes(votes);
  EXPECT_EQ(_build_ai_comment_block("timeout", nullptr, votes), block);  // "таймаут ответа AI" is in the block
  EXPECT_EQ(_build_ai_comment_block("timeout", nullptr, nullptr), "таймаут ответа AI");
  EXPECT_EQ(_build_ai_comment_block("Upstream error", "Score", nullptr), "Upstream error\nScore");
  EXPECT_EQ(_normalize_ai_comment_text("UPSTREAM_ERROR"), "ошибка внешнего AI-провайдера");
  EXPECT_EQ(_normalize_ai_comment_text("Upstream error"), "Upstream error");
  EXPECT_EQ(_ai_reason_code_ru("Consensus_Disagreement"), "модели разошлись по итоговому выводу");
  EXPECT_EQ(_ai_reason_code_ru(" Some_Error "), "Some_Error");
  EXPECT_EQ(_ai_provider_status_ru("BUSY"), "busy");
  EXPECT_EQ(_ai_decision_ru(""), "нет решения");
  EXPECT_EQ(_build_ai_ml_summary_line({{"ml_proba", 0.6234}, {"ml_thr", 0.55}, {"ml_source", "per_symbol"},
                                       {"ml_features_present", 18}, {"ml_features_total", 20}}),
            "ML: 0.623 (>= 0.55) | src=per_symbol | feat 18/20");
  EXPECT_EQ(_build_ai_ml_summary_line({{"ml_proba", "0.6"}, {"ml_thr", 0.55}}), "");
}

TEST(AIDecisionTextsTest, DataLines) {
  EXPECT_TRUE(_extract_ai_context_lines({{"news", {{"status", "ok"}}}}).empty());
  EXPECT_EQ(_extract_ai_context_lines({{"NEWS", {{"has_data", false}}}}),
            (std::vector<std::string>{"Новости и макро: использованы"}));
  EXPECT_EQ(_extract_ai_context_lines({{"macro_news", {{"severity", "High"}}}, {"btc", {{"trend", "up"}}},
                                       {"coin", "x"}, {"cq", Json::array({1})}}),
            (std::vector<std::string>{"Новости и макро: риск=High", "BTC-контекст: использован",
                                      "Контекст монеты: использован", "CryptoQuant / ончейн: использованы"}));
  EXPECT_EQ(_extract_ai_context_lines(nullptr, {{"spot_err", "timeout"}, {"best_bid", 1.0}}),
            (std::vector<std::string>{"Локальный стакан: использован"}));
  EXPECT_EQ(_extract_ai_context_lines(nullptr, {{"spot_err", "timeout"}, {"has_fut_orderbook", false}}),
            (std::vector<std::string>{"Локальный стакан: ошибка (spot=timeout)"}));
  EXPECT_EQ(_extract_ai_context_lines(nullptr, nullptr, {{"has_data", false}}, " ML: x "),
            (std::vector<std::string>{"Статистика сделок: нет данных", "ML: x"}));
}

TEST(AIDecisionTextsTest, ExplanationBlock) {
  ExplanationInput in;
  in.ai_decision = "warn";
  in.ai_effective = "approve";
  in.ai_reasons = Json::array({"r1", "r2", "r3", "r4", "r5", "r6", "r7"});
  in.ai_recommendations = Json::array({"a", "b", "c", "d", "e"});
  in.ai_provider_votes = Json::array({v("openai", "approve", 0.9)});
  std::string block = _build_ai_provider_score_line_from_votes(in.ai_provider_votes);
  in.ai_comment = "Looks fine.\n" + block;
  in.ai_final_decision = "approve";
  in.ai_aggregator = "consensus, provider=Gemini";
  in.ai_contexts = Json::object();
  in.stats_ctx = {{"has_data", true}};
  in.include_recommendations = true;
  std::string t = _build_ai_decision_explanation_block(in);
  EXPECT_EQ(t,
            "Почему AI пропустил вход с предупреждением:\n1) r1\n2) r2\n3) r3\n4) r4\n5) r5\n6) r6\n\n"
            "Оценки двух AI:\nитог двух AI=одобрить; агрегация=consensus, provider=Gemini\n" +
                block +
                "\n\nАнализ проведен по данным:\n- Статистика сделок: использована\n\n"
                "Пояснение AI:\nLooks fine.\n\n"
                "Что советует AI:\n1) a\n2) b\n3) c\n4) d");
  // The refusal notice: no reasons, recommendations or comment.
  in.include_reasons = in.include_recommendations = in.include_comment = false;
  EXPECT_EQ(_build_ai_decision_explanation_block(in).rfind("Оценки двух AI:", 0), 0u);
  EXPECT_EQ(_ai_decision_reason_title("approve", "reject"), "Почему AI не пропустил вход:");
  EXPECT_EQ(_ai_decision_reason_title("reject", "approve"), "Почему AI рекомендовал не входить, но режим разрешил сделку:");
  EXPECT_EQ(_build_ai_decision_explanation_block({}), "");
}

}  // namespace
}  // namespace qb
