/*
 * Checks how raw AI provider answers become votes, how votes become one score and decision, and
 * how both are put into Russian text for Telegram. Outputs pass through the normalisers into
 * votes, the votes are folded into a signed average, and the text functions print that score or
 * its absence. The tests share no state, so their order does not matter. Expected strings are
 * exact, down to line breaks and signs.
 */
#include "ai/ai_votes.hpp"

#include <gtest/gtest.h>

namespace qb {
namespace {

using namespace ai_votes;

// Leaves reason_code unset, so a test that needs one assigns it afterwards. A nullopt decision or
// confidence stands for a provider that answered ok without a usable value.
ProviderVote make_vote(std::string provider, std::optional<std::string> decision, std::optional<double> conf) {
  ProviderVote v;
  v.provider = std::move(provider);
  v.status = "ok";
  v.decision = std::move(decision);
  v.confidence = conf;
  return v;
}

// Approve counts as +confidence x 100, reject as -confidence x 100, warn or no decision as 0, and
// score_avg is the mean. Reject 0.6 with approve 0.9 gives (-60 + 90) / 2 = 15, a warn. A missing
// confidence weighs 0.5, hence -50 for the bare reject.
TEST(ProviderVotesTest, ScoreTable) {
  struct Case {
    std::vector<ProviderVote> votes;
    std::string decision;
    double avg;
  };
  std::vector<Case> cases = {
      {{make_vote("openai", "approve", 0.8), make_vote("gemini", "approve", 0.75)}, "approve", 77.5},
      {{make_vote("openai", "approve", 0.9), make_vote("gemini", "approve", 0.6)}, "approve", 75},
      {{make_vote("openai", "reject", 0.6), make_vote("gemini", "approve", 0.9)}, "warn", 15},
      {{make_vote("openai", "reject", std::nullopt)}, "reject", -50},
      {{make_vote("openai", "approve", 1.0), make_vote("gemini", "warn", 0.9)}, "warn", 50},
      {{make_vote("openai", std::nullopt, 0.9)}, "warn", 0},
      // a provider twice: its later vote replaces the earlier one
      {{make_vote("openai", "approve", 0.9), make_vote("gemini", "approve", 0.8), make_vote("openai", "reject", 0.8)},
       "warn", 0},
      {{make_vote("openai", "reject", 0.9), make_vote("openai", "approve", 0.8)}, "approve", 80},
  };
  for (const auto& c : cases) {
    auto s = _score_provider_votes(c.votes);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->decision, c.decision);
    EXPECT_DOUBLE_EQ(s->score_avg, c.avg);
  }
  // Votes without a decision still give a score object carrying this reason code; an empty list
  // gives none at all.
  EXPECT_EQ(_score_provider_votes({make_vote("x", std::nullopt, std::nullopt)})->reason_code, "no_valid_provider_answer");
  EXPECT_FALSE(_score_provider_votes({}));
}

TEST(ProviderVotesTest, VotesAndSnapshotFromOutputs) {
  EXPECT_EQ(_norm_vote_decision("Okay then"), "approve");
  EXPECT_EQ(_norm_vote_decision("blocked"), "reject");
  EXPECT_EQ(_norm_vote_decision("MAYBE"), "warn");
  EXPECT_FALSE(_norm_vote_decision(""));
  EXPECT_EQ(_norm_confidence("0.4"), 0.4);
  // Values above 1 are capped, so 3 becomes 1.0 and is not read as 3 percent.
  EXPECT_EQ(_norm_confidence(3), 1.0);

  // Alternative field names: engine names the provider, result gives the status, verdict or text
  // the decision, code the reason. An error status does not stop the text from being searched for
  // a decision.
  Json list = Json::array({{{"engine", "OpenAI"}, {"result", "OK"}, {"verdict", "approve"}, {"conf", 0.9}},
                           {{"engine", "gemini"}, {"status", "error"}, {"text", "reject it"}, {"code", " E1 "}}});
  auto votes = _extract_provider_votes(list);
  ASSERT_EQ(votes.size(), 2u);
  EXPECT_EQ(votes[0].provider, "openai");
  EXPECT_EQ(votes[0].status, "ok");
  EXPECT_EQ(votes[0].decision, "approve");
  EXPECT_EQ(votes[0].confidence, 0.9);
  EXPECT_EQ(votes[1].decision, "reject");  // from its text
  EXPECT_EQ(votes[1].reason_code, "E1");
  EXPECT_TRUE(_provider_consensus_snapshot(list).empty());  // named by engine: not in the snapshot

  Json outs = {{"openai", {{"status", "ok"}, {"content", {{"parts", {"", "answer"}}}}}},
               {"gemini", {{"status", "ok"}, {"text", "  "}}}};
  Json snap = _provider_consensus_snapshot(outs);
  // The empty part adds nothing, so the length is that of "answer" alone. Gemini's blank text
  // makes it not ok in spite of its status.
  EXPECT_EQ(snap["openai"]["text_len"], 6);
  EXPECT_TRUE(_provider_is_ok(snap, "openai"));
  EXPECT_FALSE(_provider_is_ok(snap, "gemini"));
}

TEST(ProviderVotesTest, ScoreBlockAndReasonTable) {
  auto only_openai = _score_provider_votes({make_vote("openai", "approve", 0.8)});
  // Gemini has no vote yet keeps its numbered line. The score prints with a sign and no decimals:
  // 0.8 x 100 becomes +80.
  EXPECT_EQ(_provider_score_text(only_openai, std::string("fallback_single_provider"), std::string("timeout")),
            "Модель 1 (OpenAI): статус=ок, решение=одобрено, уверенность=0.80, причина=не указана\n"
            "Модель 2 (Gemini): статус=нет данных, решение=нет решения, уверенность=нет данных\n"
            "Примечание: не получен валидный ответ от Gemini. Итоговый вывод дан по доступным данным.\n"
            "Консенсус: одобрено (балл +80)\n"
            "Причина консенсуса: использован ответ одного провайдера\n"
            "Тех.деталь: таймаут ответа AI");
  auto other = make_vote("mistral", "reject", 0.2);
  other.reason_code = "upstream_error";
  // Numbers 1 and 2 stay reserved for OpenAI and Gemini, so another provider starts at 3 even when
  // it is the sole voter.
  EXPECT_NE(_provider_score_text(_score_provider_votes({other})).find(
                "Модель 3 (mistral): статус=ок, решение=отклонено, уверенность=0.20, причина=ошибка внешнего AI-провайдера"),
            std::string::npos);
  // The block shows the vote that is counted: the provider's later one, in its first place.
  auto twice = _score_provider_votes({make_vote("openai", std::nullopt, std::nullopt), make_vote("gemini", "approve", 0.8),
                                      make_vote("openai", "approve", 0.9)});
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->votes.size(), 2u);
  // (90 + 80) / 2 = 85. Without a reason argument the reason and technical lines are left out.
  EXPECT_EQ(_provider_score_text(twice),
            "Модель 1 (OpenAI): статус=ок, решение=одобрено, уверенность=0.90, причина=не указана\n"
            "Модель 2 (Gemini): статус=ок, решение=одобрено, уверенность=0.80, причина=не указана\n"
            "Консенсус: одобрено (балл +85)");
  EXPECT_EQ(_provider_score_text(std::nullopt),
            "Модель 1 (OpenAI): статус=нет данных, решение=нет решения, уверенность=нет данных\n"
            "Модель 2 (Gemini): статус=нет данных, решение=нет решения, уверенность=нет данных\n"
            "Консенсус: нет решения (балл +0)");
  // The general text for error codes ignores case, but upstream_error has its own text, which must
  // win over it.
  EXPECT_EQ(_consensus_reason_ru("Weird_ERROR_x"), "ошибка агрегатора");
  EXPECT_EQ(_consensus_reason_ru("upstream_error"), "ошибка внешнего AI-провайдера");
  EXPECT_EQ(_consensus_reason_ru(" (consensus_match). "), "модели согласованы");
  EXPECT_EQ(_consensus_reason_ru("something else"), "something else");
  EXPECT_EQ(_consensus_reason_ru(""), "не указана");
  EXPECT_EQ(_provider_status_ru("temporary_unavailable"), "временно недоступен");
  EXPECT_EQ(_provider_status_ru("busy"), "busy");
  EXPECT_EQ(_provider_label(""), "Unknown");
}

TEST(ProviderVotesTest, DataNotes) {
  Json ob = {{"has_fut_orderbook", true}};
  // One order book error beside an existing futures book reads as partly unavailable; errors in
  // both arguments read as a failed fetch.
  EXPECT_EQ(_append_data_notes("Comment", {{"has_data", false}}, ob, "timeout", nullptr, false),
            "Comment\nСтатистика: нет данных\nСтакан: частично недоступен");
  EXPECT_EQ(_append_data_notes("", {{"has_data", false}}, ob, "a", "b", false),
            "Статистика: нет данных\nСтакан: ошибка получения");
  // Already present in the comment or the reasons (ignoring case): not repeated.
  EXPECT_EQ(_append_data_notes("статистика: НЕТ данных", nullptr, {{"has_spot_orderbook", false}}, nullptr, nullptr,
                               false, {"Стакан: отключён"}),
            "статистика: НЕТ данных");
  // These statistics lack has_data but carry symbol_winrate, so no statistics note is added.
  EXPECT_EQ(_append_data_notes("x", {{"symbol_winrate", 0.5}}, nullptr, nullptr, nullptr, true), "x\nСтакан: нет данных");
  EXPECT_EQ(_append_data_notes("x", {{"symbol_winrate", 0.5}}, {{"kind", nullptr}}, nullptr, nullptr, true),
            "x\nСтакан: ошибка получения");
}

TEST(ProviderVotesTest, RejectTextEndsWithLastPresentLine) {
  GuardMessageInput in;
  in.symbol = "ETHUSDT";
  in.side = "SELL";
  in.mode = "weird";
  in.verdict = "reject";
  in.effective = "reject";
  in.rr = 1.5;
  in.rr_net = "n/a";
  // Prices are rounded to four decimals and lose trailing zeros: this one prints as 2345.1235,
  // while 2400.0 prints as 2400.
  in.entry = 2345.123456789;
  in.sl = 2400.0;
  in.tp = 2200.0;
  in.ml_ctx = {{"ml_proba", 0.4}, {"ml_threshold_used", 0.55}, {"features_present", 18}, {"features_total", 20}};
  // The parentheses must vanish from the output. This is the last filled field, so the message
  // ends with it and has no trailing blank line.
  in.ob_line = "kind=fut (x)";
  auto t = _format_tg_guard_message(in);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t,
            "⛔️ Вход отменен AI-защитой\n\nСимвол: `ETHUSDT`\nСторона: `SELL`\nРежим: `советчик`\n"
            "Решение: `reject` -> итог: `reject`\nRR: `1.50` • RR_net: `n/a`\nВход: `2345.1235`\nSL: `2400`\nTP: `2200`\n"
            "ML: `0.400` < `0.55` | feat 18/20\nСтакан: `kind=fut x`");
  // The same input with its tail filled in: the call line, numbered reasons and comment now
  // follow, each block set off by a blank line.
  in.reasons = {"a", "b"};
  in.comment = "c";
  in.call_ok = true;
  in.confidence = 0.8;
  t = _format_tg_guard_message(in);
  EXPECT_NE(t->find("\ncalled=True conf=0.80\n\nПричины:\n1) a\n2) b\n\nКомментарий: c"), std::string::npos) << *t;
}

}  // namespace
}  // namespace qb
