// AI answers on the Telegram side: rendering, footer, lists, cuts, mode words, the shortlist
// split, cleaning, the precision rewrite and the quality gates, with hostile answers.
#include "telegram_bot/ai/ai_answer.hpp"

#include "ai/gpt_guard.hpp"
#include "platform/base/text.hpp"

#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <string>

namespace qb {
namespace {

// UTF-8 bytes read as Windows-1251: how a mis-encoded Russian answer arrives.
std::string mis_encode(const std::string& utf8) {
  // ICU decodes each byte as one Windows-1251 character, and the result is written back as UTF-8.
  // The letter К, bytes D0 9A, thus becomes the two characters Р and љ.
  icu::UnicodeString us(utf8.data(), static_cast<int32_t>(utf8.size()), "windows-1251");
  std::string out;
  us.toUTF8String(out);
  return out;
}

// Balanced tags and no bare "<" or "&": what Telegram's HTML parser accepts.
bool valid_telegram_html(const std::string& s, std::string* where = nullptr) {
  // Names of the tags still open, innermost last. A closing tag must match the last entry, so
  // overlapping pairs such as b, i, /b, /i are rejected as well as missing ones.
  std::vector<std::string> open;
  auto bad = [&](std::size_t i) {
    // Keeps an excerpt of at most 160 bytes that starts up to 80 bytes before the failing
    // position, enough to find the place in a very long answer.
    if (where) *where = s.substr(i > 80 ? i - 80 : 0, 160);
    return false;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      std::size_t semi = s.find(';', i);
      // An early way out for a bare ampersand with a semicolon far behind it. The longest accepted
      // entities have theirs five bytes after the ampersand, and the exact comparison below
      // decides the rest.
      if (semi == std::string::npos || semi - i > 6) return bad(i);
      std::string ent = s.substr(i, semi - i + 1);
      if (ent != "&amp;" && ent != "&lt;" && ent != "&gt;" && ent != "&quot;" && ent != "&#x27;" && ent != "&#39;")
        return bad(i);
    } else if (s[i] == '<') {
      std::size_t close = s.find('>', i);
      if (close == std::string::npos) return bad(i);
      std::string tag = s.substr(i + 1, close - i - 1);
      // The markdown renderer writes line breaks as br, which has no closing partner and so must
      // not go on the stack.
      if (tag == "br") {
        i = close;
        continue;
      }
      bool closing = !tag.empty() && tag[0] == '/';
      std::string name = closing ? tag.substr(1) : tag;
      // The name is everything between the brackets, so a permitted tag that carries an attribute
      // fails here too, as does a link.
      if (name != "b" && name != "i" && name != "code" && name != "pre") return bad(i);
      if (closing) {
        if (open.empty() || open.back() != name) return bad(i);
        open.pop_back();
      } else {
        open.push_back(name);
      }
      // Jumps to the closing bracket of the tag, which would otherwise be reported as a bare one
      // on the next pass.
      i = close;
    } else if (s[i] == '>') {
      return bad(i);
    }
  }
  // Reached only when each tag read was acceptable by itself. What remains on the stack was never
  // closed, and the end of the text is reported since there is no single failing position.
  if (!open.empty() && where) *where = "unclosed " + open.back() + " at end: " + s.substr(s.size() > 300 ? s.size() - 300 : 0);
  return open.empty();
}

// Besides the plain rules the rows hold the edges: four hashes are no heading, a blank line gives
// two breaks, the language word after a fence is dropped, quotes inside a code block are escaped,
// and a fence without a partner stays as text.
TEST(AiAnswerRender, MarkdownTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"## Итог", "<b>Итог</b>"},
      {"#### Итог", "#### Итог"},
      {"a **b** c **d**", "a <b>b</b> c <b>d</b>"},
      {"---", "────────"},
      {"- пункт\n- ещё", "• пункт<br>• ещё"},
      {"a\n\nb\nc", "a<br><br>b<br>c"},
      {"x < y & z", "x &lt; y &amp; z"},
      {"```json\n{\"a\": 1}\n```", "<pre><code>{&quot;a&quot;: 1}</code></pre>"},
      {"open ``` only", "open ``` only"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(_beautify_ai_markdown(in), want) << in;
}

TEST(AiAnswerRender, FooterNamesProvidersEscaped) {
  // A null pointer means no result at all. It gets the same neutral footer as the empty object at
  // the end of this test.
  EXPECT_EQ(_build_ai_response_footer_html(static_cast<const Json*>(nullptr)), "<i>Источник ответа: AI-модуль.</i>");
  // Here provider_outputs is an object keyed by provider, and the error entry keeps gemini out of
  // the list. The failed result below uses the other accepted shape, an array whose entries carry
  // their name under provider or under name.
  Json r = {{"provider_outputs", {{"openai", {{"status", "ok"}}}, {"gemini", {{"error", "x"}}}}},
            {"aggregator", {{"selected_provider", "openai"}, {"policy", "fallback"}}},
            {"model", "gpt-5"}};
  EXPECT_EQ(_build_ai_response_footer_html(&r),
            "<i>Провайдеры: OpenAI. Агрегация: fallback. Итоговый ответ: OpenAI. model=<code>gpt-5</code>.</i>");
  // All failed: the attempted providers are named.
  Json failed = {{"provider_outputs", Json::array({{{"provider", "OpenAI"}, {"status", "fail"}},
                                                    {{"name", "gemini"}, {"status", "timeout"}}})}};
  EXPECT_EQ(_build_ai_response_footer_html(&failed), "<i>Провайдеры: OpenAI + Gemini.</i>");
  // A hostile provider key from the service is text, not a link.
  Json hostile = {{"provider_outputs", {{"<a href=\"http://x\">x</a>", {{"status", "ok"}}}}},
                  {"aggregator", {{"winner", "<b>"}, {"policy", "<script>"}}},
                  {"model", "m<&>"}};
  std::string f = _build_ai_response_footer_html(&hostile);
  EXPECT_EQ(f.find("<a "), std::string::npos) << f;
  EXPECT_TRUE(valid_telegram_html(f)) << f;
  EXPECT_EQ(_build_ai_response_footer_html(&empty_object()), "<i>Источник ответа: AI-модуль.</i>");
}

TEST(AiAnswerRender, SymbolListsAndCuts) {
  std::vector<std::string> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back("c" + std::to_string(i) + "usdt");
  // The same coin as c0usdt once trimmed and put in capitals. Twelve distinct coins remain, ten
  // are shown and two are counted as the rest; a missed duplicate would make that three.
  twelve.push_back(" C0USDT ");
  std::string html = _format_ai_symbol_list_html(twelve);
  EXPECT_EQ(html.rfind("<code>C0USDT</code>, <code>C1USDT</code>", 0), 0u);
  EXPECT_NE(html.find("<code>C9USDT</code> и ещё 2"), std::string::npos) << html;
  EXPECT_EQ(_format_ai_symbol_list_plain({"btcusdt", "", "BTCUSDT"}), "BTCUSDT");
  // An empty list reads differently in the two formats: a word in plain text, a dash in HTML. A
  // list holding only blanks counts as empty.
  EXPECT_EQ(_format_ai_symbol_list_plain({}), "нет");
  EXPECT_EQ(_format_ai_symbol_list_html({" "}), "—");
  // Capitals come before escaping. In the other order the entity names themselves would be put in
  // capitals and no longer match the wanted text.
  EXPECT_EQ(_format_ai_symbol_list_html({"<b>"}), "<code>&lt;B&gt;</code>");

  std::string cut = _truncate_ai_context_text(std::string(5000, 'x'), 1800);
  // The finished text, marker included, stays at least three below the limit: 1800 - 3 = 1797. The
  // marker itself takes nine bytes, a newline and eight characters.
  EXPECT_LE(cut.size(), 1797u);
  EXPECT_EQ(cut.substr(cut.size() - 9), "\n...[cut]");
  // Characters, not bytes: a Cyrillic cut stays valid UTF-8.
  std::string ru;
  for (int i = 0; i < 3000; ++i) ru += "ж";
  std::string ru_cut = _truncate_ai_context_text(ru, 100);
  // The same sum in characters: 100 - 3 = 97, of which the marker takes nine, so 88 letters
  // survive. Counted in bytes, the text would hold only about half as many.
  EXPECT_EQ(text::utf8_length(ru_cut), 97u);
  // Replacing invalid sequences would alter the text if the cut had split one of these two-byte
  // letters, so equality serves as the validity check.
  EXPECT_EQ(text::utf8_replace_invalid(ru_cut), ru_cut);
  // Line endings are unified even when the text is far too short to be cut.
  EXPECT_EQ(_truncate_ai_context_text("a\r\nb\rc"), "a\nb\nc");
  std::string huge(1 << 20, 'y');
  std::string bounded = _bound_ai_answer_text(huge);
  // The bound holds for the finished answer, so room for the marker has to come out of the limit
  // and not be added to it.
  EXPECT_LE(text::utf8_length(bounded), AI_ANSWER_MAX_CHARS);
  EXPECT_EQ(bounded.substr(bounded.size() - 8), "...[cut]");
  EXPECT_EQ(_bound_ai_answer_text("short"), "short");
}

TEST(AiAnswerModes, WordsLabelsCycle) {
  EXPECT_EQ(_normalize_ai_trade_guard_mode(Json("  Strict ")), "strict");
  EXPECT_EQ(_normalize_ai_trade_guard_mode(Json("HARD")), "corrector");
  // A missing setting falls back to advisory, while off is kept as a mode of its own.
  EXPECT_EQ(_normalize_ai_trade_guard_mode(Json(nullptr)), "advisory");
  EXPECT_EQ(_normalize_ai_trade_guard_mode(Json("Советчик")), "advisory");
  EXPECT_EQ(_normalize_ai_trade_guard_mode(Json("off")), "off");
  // Although off survives normalizing, it has no label of its own and is shown as the advisor mode
  // in both languages.
  EXPECT_EQ(_ai_trade_guard_mode_label(Json("off"), "en"), "Advisor");
  EXPECT_EQ(_ai_trade_guard_mode_label(Json("off"), "ru"), "Советчик");
  EXPECT_EQ(_ai_trade_guard_mode_label(Json("str"), "en"), "Strict");
  EXPECT_EQ(_ai_trade_guard_mode_label(Json("корректор"), "ru"), "Корректор");
  // The cycle runs advisory, corrector, strict and back to advisory. The off mode joins it at
  // advisory, and no step checked here leads back to off.
  EXPECT_EQ(_next_ai_trade_guard_mode(Json("off")), "advisory");
  EXPECT_EQ(_next_ai_trade_guard_mode(Json("strict")), "advisory");
  EXPECT_EQ(_next_ai_trade_guard_mode(Json("corr")), "strict");
  EXPECT_EQ(_next_ai_trade_guard_mode(Json("advisory")), "corrector");
}

TEST(AiAnswerShortlist, SplitTable) {
  const std::string sl = R"({"main":["BTCUSDT"],"caution":[],"exclude":["XUSDT"]})";
  // One answer, the text that should remain for the reader, and whether an object should be split
  // off. When none is, the remaining text keeps its braces or its JSON label, as the foo row and
  // the row without braces show.
  struct Case {
    std::string in, human;
    bool has_obj;
  };
  // An object is taken only if its keys are known ones, so foo stays in the text while a decision
  // counts. The row with a brace inside a string shows that braces cannot simply be counted, and
  // the row with trailing words shows that text after the object is dropped.
  const Case cases[] = {
      {sl, "", true},
      {"Отчёт.\nJSON:\n" + sl, "Отчёт.", true},
      {"Отчёт.\n```json\n" + sl + "\n```", "Отчёт.", true},
      {"Отчёт. " + sl + " конец", "Отчёт.", true},
      {"Отчёт. {\"foo\": 1}", "Отчёт. {\"foo\": 1}", false},
      {"Итог {\"decision\":\"approve\",\"confidence\":0.7}", "Итог", true},
      {"Текст без скобок\nJSON:", "Текст без скобок\nJSON:", false},
      {"Итог: {\"main\":[\"A\"],\"per_symbol\":{\"A\":{\"risk\":\"low\",\"filters\":{\"x\":1}}}}", "Итог:", true},
      {"note {\"text\": \"a } b\", \"main\": [\"C\"]}", "note", true},
      {"   ", "", false},
  };
  for (const auto& c : cases) {
    auto [human, obj] = _parse_ai_json_tail(c.in);
    EXPECT_EQ(human, c.human) << c.in;
    EXPECT_EQ(!obj.is_null(), c.has_obj) << c.in;
  }
  // Index 7 is the row with nested objects, so a row inserted above it shifts this check. Finding
  // per_symbol proves that the outermost object came back and not one of those inside it.
  auto [h, nested] = _parse_ai_json_tail(cases[7].in);
  EXPECT_TRUE(nested.contains("per_symbol"));
  EXPECT_TRUE(_has_nonempty_ai_shortlist(Json::parse(sl)));
  Json verdict = {{"decision", "approve"}, {"confidence", 0.7}};
  // A verdict is split off by the parser like a shortlist, yet it names no coins, so callers need
  // this second question.
  EXPECT_FALSE(_has_nonempty_ai_shortlist(verdict));
  // Has the keys of a shortlist but no usable name: an empty list, a blank and a null. It
  // therefore looks like a shortlist and is still empty.
  Json blank = {{"main", Json::array()}, {"caution", Json::array({" "})}, {"exclude", nullptr}};
  EXPECT_TRUE(_looks_like_ai_shortlist_json(blank));
  EXPECT_FALSE(_has_nonempty_ai_shortlist(blank));
  EXPECT_FALSE(_has_nonempty_ai_shortlist(Json("main")));
  // A group may also be an object keyed by symbol, and its keys then count as the names.
  EXPECT_TRUE(_has_nonempty_ai_shortlist(Json{{"exclude", {{"ETHUSDT", 1}}}}));
}

// Deeply nested, unclosed and repeated braces: linear work, no crash.
TEST(AiAnswerShortlist, HostileBraces) {
  // 20,000 openings of five bytes make 100,000 bytes with no closing brace. A scan that began
  // again at each brace would read about a billion bytes in all, and one that recursed for each
  // level could run out of stack.
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "{\"a\":";
  auto [h1, o1] = _parse_ai_json_tail("text " + many);
  EXPECT_TRUE(o1.is_null());
  // The opposite load: each pair is balanced, so each is a candidate, but none is JSON. The text
  // must come back instead of being lost with the failed candidates.
  std::string repeated;
  for (int i = 0; i < 20000; ++i) repeated += "{x} ";
  auto [h2, o2] = _parse_ai_json_tail(repeated);
  EXPECT_TRUE(o2.is_null());
  EXPECT_FALSE(h2.empty());
}

TEST(AiAnswerQuality, CleaningRepairsMisEncodedRussian) {
  // Most Russian letters have D0 or D1 as their first UTF-8 byte, which Windows-1251 shows as Р
  // and С. Mis-encoded Russian is therefore crowded with these two capitals.
  const std::string ru = "Краткий вывод: Рынок Стабилен, Риск Средний, Стоп Рядом";
  EXPECT_EQ(_normalize_ai_user_text(mis_encode(ru)), ru);
  // A genuine answer with many capitals Р and С stays as it is.
  const std::string genuine = "РСРСРС Рост Спроса Рынка";
  EXPECT_EQ(_normalize_ai_user_text(genuine), genuine);
  EXPECT_EQ(_normalize_ai_user_text(mis_encode("AI не вернул ответ. Попробуйте ещё раз позже.")),
            "AI не вернул ответ. Попробуйте ещё раз позже.");
  // A JSON label or an opened fence with nothing after it is removed here, whereas the splitting
  // function above leaves such a label in place when it finds no object.
  EXPECT_EQ(_normalize_ai_user_text("Ответ.\nJSON:"), "Ответ.");
  EXPECT_EQ(_normalize_ai_user_text("Ответ.\r\n```json  "), "Ответ.");
  EXPECT_EQ(_normalize_ai_user_value(Json(nullptr)), "");
  // An answer that is nothing but a shortlist leaves no words for the reader, so the result is
  // empty and not the raw JSON.
  EXPECT_EQ(_extract_ai_human_answer_text(R"({"main":["A"]})"), "");
  EXPECT_EQ(_extract_ai_human_answer_text("Просто текст"), "Просто текст");
}

// Latin-1 reading of UTF-8 bytes ("Ð\u009aÑ\u0080…").
std::string mis_encode_latin1(const std::string& utf8) {
  // Latin-1 maps each byte to the code point of the same number, so 9A becomes a control character
  // here and not љ as in Windows-1251. A repair that knew only one of the two code pages would
  // miss this form.
  icu::UnicodeString us(utf8.data(), static_cast<int32_t>(utf8.size()), "ISO-8859-1");
  std::string out;
  us.toUTF8String(out);
  return out;
}

TEST(AiAnswerQuality, MisEncodingRepairOnlyWhenTheWholeTextConverts) {
  // The dash, the quotes and the number sign have lead bytes other than D0 and D1, so the repair
  // must handle more than Cyrillic pairs.
  const std::string ru = "Рынок Стабилен, Риск Средний, Стоп Рядом — «итог» №1";
  const std::string long_ru = [] {
    std::string s;
    for (int i = 0; i < 400; ++i) s += "Рост Спроса на Рынке Сейчас. ";
    // Each repeat ends in a space, and the rows compare the cleaned text with this one exactly, so
    // the last space has to go.
    return qb::text::trim(s);
  }();
  const std::string cut = mis_encode(ru) + " Р";  // a lone lead byte once converted
  // Rows that must stay untouched repeat their input as the result. The repair is all or nothing:
  // one character that cannot be converted leaves the other, repairable words as they are.
  const struct {
    std::string in, out;
  } rows[] = {
      {mis_encode(ru), ru},
      {mis_encode_latin1(ru), ru},
      {"English intro, then " + mis_encode(ru), "English intro, then " + ru},
      {mis_encode(long_ru), long_ru},
      {long_ru, long_ru},                                  // ordinary Russian stays untouched
      {mis_encode(ru) + " 🚀", mis_encode(ru) + " 🚀"},  // a character outside both code pages
      {cut, cut},                                          // bytes that are no valid UTF-8
      {mis_encode("Рост"), mis_encode("Рост")},           // too few markers
  };
  for (const auto& r : rows) EXPECT_EQ(_normalize_ai_user_text(r.in), r.out) << r.in.substr(0, 60);
}

TEST(AiAnswerQuality, PrecisionRewrite) {
  // Both numbers and the word between them disappear together; replacing only the first would
  // leave the second as a precise recommendation.
  const std::string in = "Стоит снизить `prediction_threshold` до 0.6 или 0.55.";
  EXPECT_EQ(_sanitize_ai_recommendation_precision(in, "stats"),
            "Стоит снизить `prediction_threshold` без фиксации точного числа, только как гипотезу для A/B БТ.");
  // A number inside the stretch ends it: nothing to rewrite.
  const std::string dotted = "Стоит снизить prediction_threshold с 0.62 до 0.6.";
  EXPECT_EQ(_sanitize_ai_recommendation_precision(dotted, "stats"), dotted);
  // The kind of answer is compared without regard to case or outer blanks, and generic is treated
  // like stats. For symbol the same sentence passes unchanged.
  EXPECT_EQ(_sanitize_ai_recommendation_precision(in, " Generic "),
            _sanitize_ai_recommendation_precision(in, "stats"));
  EXPECT_EQ(_sanitize_ai_recommendation_precision(in, "symbol"), in);
  EXPECT_EQ(_sanitize_ai_recommendation_precision("Можно снизить prediction_threshold (например 0.55).", "stats"),
            "Можно снизить prediction_threshold (только как гипотезу для A/B БТ, без готового числа до накопления "
            "статистики).");
  // The range and its currency are replaced as one piece, so neither the 7 nor USD is left hanging
  // behind the new wording.
  EXPECT_EQ(_sanitize_ai_recommendation_precision("Увеличить risk_amount до 5-7 USD.", "stats"),
            "Увеличить risk_amount после отдельной проверки на БТ/форварде и привязки к депозиту, без точного числа.");
  // Only the number goes. The proposed mode stays, since percent names a way of counting and not a
  // precise value.
  EXPECT_EQ(_sanitize_ai_recommendation_precision("Перейти на risk_mode: percent и risk_percent: 0.5", "generic"),
            "Перейти на risk_mode: percent и risk_percent только как отдельную гипотезу после привязки к депозиту и "
            "проверки на БТ");
  // This sentence already speaks of a hypothesis, and its bracket gets a shorter wording than the
  // one in the sentence with the plain verb above.
  EXPECT_EQ(_sanitize_ai_recommendation_precision(
                "Рассмотреть гипотезу о снижении prediction_threshold (например 0.5)", "stats"),
            "Рассмотреть гипотезу о снижении prediction_threshold (без точного числа, только как гипотезу для A/B БТ)");
}

TEST(AiAnswerQuality, RiskyAndTruncatedTables) {
  // A setting name needs a number within reach to count as risky. A full stop between them breaks
  // the link, a name without a number is harmless, and a factor such as twice counts like a value.
  const std::pair<std::string, bool> risky[] = {
      {"Поставьте prediction_threshold = 0.55", true},
      {"predict_threshold около 0.6", true},
      {"risk_amount 10-15 usd", true},
      {"risk_percent 0.5", true},
      {"Стоит снизить risk_amount в 2 раза", true},
      {"prediction_threshold. Потом 0.5", false},
      {"risk_amount стоит пересмотреть", false},
      {"", false},
  };
  for (const auto& [t, want] : risky) EXPECT_EQ(_contains_risky_precise_config_changes(t), want) << t;
  // A final full stop is not enough to pass, as the row of 90 letters shows, and bold text counts
  // against an answer only when its markers are unpaired. Empty text is not called truncated.
  const std::pair<std::string, bool> truncated[] = {
      {"", false},
      {"Нормальный ответ.", false},
      {"Итог:", true},
      {"Последняя строка про trade", true},
      {"и дальше", true},
      {"При этом всё", true},
      {"т только", true},
      {"**жирный без конца", true},
      {std::string(90, 'a') + " конец.", true},
      {"Ответ с **жирным** текстом.", false},
  };
  for (const auto& [t, want] : truncated) EXPECT_EQ(_looks_like_truncated_ai_fragment(t), want) << t;
}

// Builds an answer that passes the statistics gate, so a test can spoil one property at a time.
// The extra text goes before the filler and should end in a newline; the closing sentence keeps
// the whole from looking cut off.
std::string long_stats_answer(const std::string& extra) {
  std::string a = "Краткий вывод: торговля стабильна.\n";
  a += "Что видно по качеству исполнения: stop и проскальзывание в норме.\n";
  a += "Какие монеты сильнее: BTCUSDT.\n";
  a += "Какие параметры риска проверить: лимиты.\n";
  a += "Практический план: наблюдать orderbook.\n";
  a += extra;
  // Length is counted in characters. Cyrillic letters take two bytes, so a byte count would end
  // the filler at little more than half the length.
  for (int i = 0; text::utf8_length(a) < 3000; ++i) a += "Строка пояснения номер " + std::to_string(i) + " с деталями анализа.\n";
  return a + "Конец анализа.";
}

TEST(AiAnswerQuality, Gates) {
  EXPECT_FALSE(_should_use_local_stats_fallback(long_stats_answer("")));
  // Long and complete like the line above; the single risky line is what turns the result.
  EXPECT_TRUE(_should_use_local_stats_fallback(long_stats_answer("Поставить risk_percent 0.5 сразу.\n")));
  EXPECT_TRUE(_should_use_local_stats_fallback("Короткий ответ."));
  EXPECT_TRUE(_should_use_local_stats_fallback(R"({"main":["A"]})"));
  EXPECT_TRUE(_should_use_local_generic_fallback(long_stats_answer("") + "\nитог про trade"));
  std::string bt = long_stats_answer("");
  // The text that satisfied the statistics gate fails this one, so the gates cannot stand in for
  // each other.
  EXPECT_TRUE(_should_use_local_bt_fallback(bt));  // no metric words
  std::string bt_ok = "Краткий вывод.\nСимволы: BTCUSDT.\nМетрики: avg_pf 1.4, winrate 55.\nЧто пересмотреть: фильтры.\n"
                      "Нужен дополнительный БТ.\n";
  // Counted in bytes here, unlike the helper above. The filler repeats runs and pnl, and the
  // closing word is added only in the check so that the answer ends as a sentence.
  for (int i = 0; bt_ok.size() < 2600; ++i) bt_ok += "Пояснение " + std::to_string(i) + " по runs и pnl.\n";
  EXPECT_FALSE(_should_use_local_bt_fallback(bt_ok + "Итог."));
  // The local text takes the place of the AI answer, with the reason in front. Without a local
  // text, as in the next check, the cleaned AI answer is returned and the reason is dropped.
  EXPECT_EQ(_merge_ai_answer_with_local_fallback("AI", " local ", " Reason. "), "Reason.\n\nlocal");
  EXPECT_EQ(_merge_ai_answer_with_local_fallback(" AI\nJSON:", "  ", "r"), "AI");
}

// A 32,000-character hostile answer goes through the whole pipeline into valid HTML.
TEST(AiAnswerQuality, HostileAnswerPipeline) {
  std::string hostile;
  // Built beyond the limit so that the bound really cuts, and the cut may fall inside any of the
  // repeated constructs.
  while (text::utf8_length(hostile) < 40000)
    hostile += "<a href=\"http://evil\">click</a> & ``` {{{ \"main\": [\"../../X\"] ```json\n**bold** ### h\n- item <b>\n";
  // The order matters: bounding first limits the work of the later steps, and the HTML is made
  // last because the steps before it read and rewrite plain text.
  std::string bounded = _bound_ai_answer_text(hostile);
  std::string human = _extract_ai_human_answer_text(bounded);
  std::string safe = _sanitize_ai_recommendation_precision(human, "generic");
  std::string html = _beautify_ai_markdown(safe);
  std::string where;
  EXPECT_TRUE(valid_telegram_html(html, &where)) << where;
  EXPECT_EQ(html.find("<a "), std::string::npos);
  // Valid HTML says nothing about the content: the same answer still has to be handed to the local
  // fallback.
  EXPECT_TRUE(_should_use_local_generic_fallback(human));
}

}  // namespace
}  // namespace qb
