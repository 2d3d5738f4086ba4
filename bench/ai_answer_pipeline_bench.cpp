// The Telegram side's handling of one hostile AI answer: bound, cleaning and the human part apart
// from the JSON tail, the three quality gates, the precision rewrite, and the HTML rendering with
// the footer. Target: at most 20 ms for 32 000 characters, linear (8 000 measured too); the
// 1 MiB case shows the bound at work.
#include "ai/gpt_guard.hpp"
#include "fakes/fake_ai_service.hpp"
#include "platform/base/text.hpp"
#include "telegram_bot/ai/ai_answer.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Markdown, HTML and script, fences, mis-encoded Russian, precise risky advice and many unclosed
// braces, repeated to `chars` characters; the text ends with a closing brace, so the JSON tail
// search has work to do.
std::string hostile_answer(std::size_t chars) {
  const std::string block =
      "## 1) Краткий вывод\n**Рынок** в боковике, *осторожно*: `risk_amount` не поднимать.\n" +
      qb::fakes::FakeAIService::hostile_dialog_text() +
      "\n- Можно снизить prediction_threshold (например 0.55).\n"
      "- Поставь risk_amount = 25 и max_orders_per_coin = 4.\n"
      "1. BTCUSDT: стакан плотный, спред 1.2 bps; ETHUSDT — слабее.\n"
      "{ \"universe\": [ { \"symbol\": \"BTCUSDT\", \"score\": 0.7 }, { \"symbol\": \"ETH\n"
      "> цитата с <b>жирным</b> & <i>курсивом\n\n";
  const std::string tail = "\n{\"universe\": [\"BTCUSDT\"], \"status\": \"ok\"}";
  std::string s;
  const std::size_t body = chars > qb::text::utf8_length(tail) ? chars - qb::text::utf8_length(tail) : 0;
  for (std::size_t n = 0, per = qb::text::utf8_length(block); n < body; n += per) s += block;
  return qb::text::utf8_truncate(s, body) + tail;
}

void BM_AnswerPipeline(benchmark::State& state) {
  const std::string answer = hostile_answer(static_cast<std::size_t>(state.range(0)));
  qb::DialogAnswer meta;
  meta.ok = true;
  meta.answer = answer;
  meta.provider_outputs = {{"openai", {{"status", "ok"}}}, {"<a href=\"x\">gemini</a>", {{"status", "ok"}}}};
  meta.model = "gpt-4o-mini";
  std::size_t out_chars = 0;
  for (auto _ : state) {
    const std::string bounded = qb::_bound_ai_answer_text(answer);
    const std::string human = qb::_extract_ai_human_answer_text(bounded);
    benchmark::DoNotOptimize(qb::_should_use_local_stats_fallback(human));
    benchmark::DoNotOptimize(qb::_should_use_local_generic_fallback(human));
    benchmark::DoNotOptimize(qb::_should_use_local_bt_fallback(human));
    const std::string rewritten = qb::_sanitize_ai_recommendation_precision(human, "stats");
    const std::string html = qb::ai_html_line_breaks(qb::_beautify_ai_markdown(rewritten) + "\n\n" +
                                                     qb::_build_ai_response_footer_html(&meta));
    out_chars = qb::text::utf8_length(html);
    benchmark::DoNotOptimize(html.data());
  }
  state.counters["in_chars"] = static_cast<double>(qb::text::utf8_length(answer));
  state.counters["out_chars"] = static_cast<double>(out_chars);
  state.SetComplexityN(state.range(0));
}
// One step alone on the previous steps' output: 0 bound, 1 cleaning and human part, 2 the three
// gates, 3 precision rewrite, 4 rendering with the footer.
void BM_AnswerStep(benchmark::State& state) {
  const std::string answer = hostile_answer(static_cast<std::size_t>(state.range(1)));
  const std::string bounded = qb::_bound_ai_answer_text(answer);
  const std::string human = qb::_extract_ai_human_answer_text(bounded);
  const std::string rewritten = qb::_sanitize_ai_recommendation_precision(human, "stats");
  qb::DialogAnswer meta;
  meta.ok = true;
  meta.model = "gpt-4o-mini";
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0: benchmark::DoNotOptimize(qb::_bound_ai_answer_text(answer)); break;
      case 1: benchmark::DoNotOptimize(qb::_extract_ai_human_answer_text(bounded)); break;
      case 2:
        benchmark::DoNotOptimize(qb::_should_use_local_stats_fallback(human));
        benchmark::DoNotOptimize(qb::_should_use_local_generic_fallback(human));
        benchmark::DoNotOptimize(qb::_should_use_local_bt_fallback(human));
        break;
      case 3: benchmark::DoNotOptimize(qb::_sanitize_ai_recommendation_precision(human, "stats")); break;
      default:
        benchmark::DoNotOptimize(
            qb::ai_html_line_breaks(qb::_beautify_ai_markdown(rewritten) + "\n\n" + qb::_build_ai_response_footer_html(&meta)));
    }
  }
}
BENCHMARK(BM_AnswerStep)->ArgsProduct({{0, 1, 2, 3, 4}, {8000, 32000}})->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_AnswerPipeline)->Arg(8000)->Arg(32000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnswerPipeline)->Name("BM_AnswerPipelineOneMiB")->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
