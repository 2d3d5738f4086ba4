/*
 * Repairs Russian backtest report text garbled by a wrong code page, rewrites its labels in
 * English on request, and composes a short ML diagnostics message. Report text first goes through
 * a whole-text Windows-1251 round trip, then through a few fixed symbol replacements; for "en" the
 * label table and finally the per-line margin rules follow. That order matters, because the
 * table's keys match readable Russian only. The UTF-8 helpers underneath let the replacement code
 * look at whole characters around a match. The diagnostics part is separate: it walks the JSON
 * results, turns reason codes into phrases and shares just the language fallback with the report
 * part.
 */
#include "telegram_bot/backtest/backtest_localize.hpp"

#include "platform/base/text.hpp"
#include "telegram_bot/handlers_registry.hpp"

#include <array>
#include <regex>
#include <string_view>
#include <utility>

namespace qb {

namespace {

// Windows-1251 bytes 0x80..0xFF as Unicode code points (0: no character).
constexpr std::array<char32_t, 128> BT_CP1251_HIGH = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

// Russian report labels and their English text, longer keys before the keys they contain.
constexpr std::pair<std::string_view, std::string_view> BT_EN_TABLE[] = {
    {"Режим БТ: Портфельный overlay (общий счёт, fixed-risk); Экви: общая по счёту", "BT mode: Portfolio overlay (shared account, fixed-risk); Equity output: portfolio"},
    {"<b>— 📊 Итоги Бэктеста", "<b>— 📊 Backtest Results"},
    {"Капитал: ", "Capital: "},
    {"Плечо: ", "Leverage: "},
    {"ТФ: ", "TF: "},
    {"Риск: ", "Risk: "},
    {"Фикс: ", "Fixed: "},
    {"Проц: ", "Percent: "},
    {"Продв. фильтры: ", "Advanced filters: "},
    {"УмныйSL: ", "Smart SL: "},
    {"Управление позицией: ", "Position management: "},
    {"Карты монет: ", "Symbol cards: "},
    {"не применять", "ignore"},
    {"применять", "apply"},
    {"Классич. фильтры: ", "Classic filters: "},
    {"Настройки ML: ", "ML settings: "},
    {"Обучение=", "Training="},
    {"нед.", "wk."},
    {"Порог=", "Threshold="},
    {"Отбор уровней: ", "Level gating: "},
    {"ML-паспорт: ", "ML passport: "},
    {"фич: ", "feats: "},
    {"топ-5: ", "top-5: "},
    {"✅ Да", "✅ Yes"},
    {"❌ Нет", "❌ No"},
    {"Сделок:", "Trades:"},
    {"Винрейт:", "Win rate:"},
    {"Выходы:", "Exits:"},
    {"Лимиты:", "Limits:"},
    {"глоб.=", "global="},
    {"на монету=", "per symbol="},
    {"Параметры:", "Parameters:"},
    {"ИТОГ:", "TOTAL:"},
    {"Независимый по монетам", "Independent by symbol"},
    {"по каждой монете", "per symbol"},
    {"Макс. пиковая маржа по монете: ", "Max peak margin per symbol: "},
    {"нет данных", "no data"},
    {"вкл", "on"},
    {"выкл", "off"},
    {"есть", "yes"},
    {"нет", "no"},
    {"Прибыльных", "Profitable"},
    {"Убыточных", "Losing"},
    {"Средний PF", "Average PF"},
    {"Средний WinRate", "Average Win Rate"},
    {"Лучший символ", "Best symbol"},
    {"Худший символ", "Worst symbol"},
    {"Период", "Period"},
    {"Символ", "Symbol"},
    {" часов", " hours"},
    {" час", " hour"},
    {" дн.", " days"},
    {" мин", " min"},
    {"⚠ мало статистики", "⚠ low sample size"},
    {"⚠ выборка небольшая", "⚠ small sample"},
    {" сд, PnL:", " tr, PnL:"},
    {"• TP-режимы: ", "• TP modes: "},
    {"• Качество бара: ", "• Bar quality: "},
    {"от цены", "of price"},
    {"• Экви-коэф (оптима): ", "• Equity coefficient (optima): "},
    {" | Зона: ", " | Zone: "},
    {"• Отбраковано: ML: ", "• Rejected: ML: "},
    {" из ", " of "},
    {" | Классика: ", " | Classic: "},
    {"• ML-модель: ", "• ML model: "},
    {"причина=", "reason="},
    {"Окно обучения ML", "ML trained window"},
    {"Окно запроса BT", "BT requested window"},
    {"Fingerprint модели", "Model fingerprint"},
    {"<b>— 📈 Общий итог —</b>", "<b>— 📈 Overall Summary —</b>"},
    {"BT-контекст: ", "BT context: "},
    {"BT-исполнение: ", "BT execution: "},
    {"BT-снимок: ", "BT snapshot: "},
    {"Режим БТ: ", "BT mode: "},
    {"Экви: ", "Equity output: "},
    {"Портфельный overlay (общий счёт, fixed-risk)", "Portfolio overlay (shared account, fixed-risk)"},
    {"общая по счёту", "portfolio"},
    {"— 📈 Портфельный overlay —", "— 📈 Portfolio Overlay Summary —"},
    {"Сделок принято в общий счёт: ", "Trades accepted into shared account: "},
    {"Пиковая маржа портфеля: ", "Portfolio peak margin: "},
    {"Макс. одновременных позиций портфеля: ", "Portfolio max concurrent positions: "},
    {"Макс. просадка портфеля (realized): ", "Portfolio max DD (realized): "},
    {"PnL портфеля: ", "Portfolio PnL: "},
    {"Итоговая equity портфеля: ", "Portfolio equity end: "},
    {"Справочно: сумма независимых БТ: ", "Reference independent-symbol sum: "},
    {"Примечание: overlay построен поверх карт сделок независимых БТ при fixed-risk настройках", "Mode note: overlay built from independent symbol trade maps with fixed-risk settings"},
    {"Версия бота: ", "Bot version: "},
    {"????. ??????? ????? ?? ??????: ", "Max peak margin per symbol: "},
    {"Всего сделок: ", "Total trades: "},
    {"Макс. одновременных ордеров: ", "Max concurrent orders: "},
    {"Макс. время жизни сделки: ", "Max trade lifetime: "},
    {"<b>Общий PnL: ", "<b>Total PnL: "},
};

// Decodes one UTF-8 code point at s[i]; advances i. Invalid input: nullopt.
std::optional<char32_t> bt_next_cp(std::string_view s, std::size_t& i) {
  // Plain char may be signed, so the byte is made unsigned before it is compared with the UTF-8
  // ranges. The caller must pass i below s.size(), since nothing here checks it before the read.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = 0;
  char32_t cp = 0;
  // Lead bytes start at 0xC2 because 0xC0 and 0xC1 could encode nothing but overlong forms of
  // ASCII. The masks keep the payload bits: for D0 A0, 0xD0 & 0x1F gives 0x10, and the loop below
  // turns it into (0x10 << 6) | 0x20 = 0x0420, the letter "Р".
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return std::nullopt;
  }
  // The length is checked before the loop reads the continuation bytes, so a sequence cut off at
  // the end of the text is rejected and not read past.
  if (i + static_cast<std::size_t>(len) > s.size()) return std::nullopt;
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The bit pattern alone would still admit overlong three- and four-byte forms, UTF-16 surrogates
  // and values above 0x10FFFF, so these are refused by value.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return std::nullopt;
  // The index moves only once the whole sequence is accepted; on failure the caller finds it where
  // it was.
  i += static_cast<std::size_t>(len);
  return cp;
}

// True for an empty string. The loop has no increment of its own: each successful decode moves i
// by at least one byte, and a failed one returns at once.
bool bt_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (!bt_next_cp(s, i)) return false;
  return true;
}

// Covers U+0400 to U+04FF, the range tested for the neighbours of a match in bt_replace_word.
bool bt_cyrillic(char32_t cp) { return cp >= 0x0400 && cp <= 0x04FF; }
// Used for the edges of a key, which may be Latin as well as Cyrillic. The cp < 0x80 test comes
// first because std::isalpha accepts only values that fit an unsigned char, or EOF.
bool bt_letter(char32_t cp) {
  return bt_cyrillic(cp) || (cp < 0x80 && std::isalpha(static_cast<int>(cp)));
}

// The code point ending just before byte `end`.
std::optional<char32_t> bt_cp_before(std::string_view s, std::size_t end) {
  // Nothing stands before the first byte, so a match at the start of the text has no neighbour to
  // block it.
  if (end == 0) return std::nullopt;
  // Steps back over continuation bytes (10xxxxxx) to the lead byte, then decodes forward from
  // there.
  std::size_t b = end - 1;
  while (b > 0 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
  std::size_t i = b;
  auto cp = bt_next_cp(s, i);
  // The decoded character must finish exactly at `end`; stray continuation bytes after a complete
  // character would otherwise pass as part of it.
  return i == end ? cp : std::nullopt;
}

// Returns nullopt at the end of the text too, which bt_replace_word takes as "no neighbour" when a
// match is the last thing in the string.
std::optional<char32_t> bt_cp_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return std::nullopt;
  return bt_next_cp(s, i);
}

// Plain left-to-right substitution with no look at neighbours. Inserted text is not searched
// again, so a replacement may contain the pattern without causing a loop.
std::string bt_replace_all(std::string s, std::string_view from, std::string_view to) {
  // An empty pattern is found at every position without moving `start`, so the loop below would
  // never finish.
  if (from.empty()) return s;
  std::string out;
  std::size_t start = 0;
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, start)) {
    out.append(s, start, p - start);
    out += to;
    start = p + from.size();
  }
  out.append(s, start);
  return out;
}

// Every occurrence of `key` replaced, except where a key beginning (ending) with a letter sits
// right after (before) a Cyrillic letter: "выкл" is not replaced inside "выключен".
std::string bt_replace_word(const std::string& s, std::string_view key, std::string_view value) {
  // The guards are worked out once from the key's first and last character. " час" starts with a
  // space, so it has no front guard, but its last letter gives it a back guard that leaves "
  // часто" alone.
  std::size_t i0 = 0;
  const auto first = bt_next_cp(key, i0);
  const auto last = bt_cp_before(key, key.size());
  const bool guard_front = first && bt_letter(*first);
  const bool guard_back = last && bt_letter(*last);
  std::string out;
  // `start` marks the first byte not yet copied to the output, `from` the place where the next
  // search begins. They part after a skipped match, whose text is copied later together with what
  // follows it.
  std::size_t start = 0;
  std::size_t from = 0;
  for (std::size_t p = s.find(key, from); p != std::string::npos; p = s.find(key, from)) {
    bool skip = false;
    if (guard_front) {
      const auto before = bt_cp_before(s, p);
      // Keeps "нет" from being replaced inside "монет": the character before the match is "о", a
      // Cyrillic letter. A Latin letter, digit or space before the match does not block it.
      skip = before && bt_cyrillic(*before);
    }
    if (!skip && guard_back) {
      const auto after = bt_cp_at(s, p + key.size());
      skip = after && bt_cyrillic(*after);
    }
    if (skip) {
      // One byte on may be the middle of a character, which does no harm: a valid UTF-8 key cannot
      // begin with a continuation byte, so no match starts there.
      from = p + 1;
      continue;
    }
    out.append(s, start, p - start);
    out += value;
    start = p + key.size();
    from = start;
  }
  out.append(s, start);
  return out;
}

// Rewrites whole margin lines that the label table cannot cover because the words between the
// label and the colon vary. "Макс. пиковая маржа по символу: $1,250.50 USD" becomes "Max peak
// margin per symbol: $1,250.50 USD", with the amount taken over as text. Other lines pass
// unchanged. The static patterns are compiled on first use and then kept.
std::string bt_apply_line_rules(const std::string& text) {
  static const std::regex latin1(
      "^\xC3\x8C\xC3\xA0\xC3\xAA\xC3\xB1\\.\\s+\xC3\xAF\xC3\xA8\xC3\xAA\xC3\xAE\xC3\xA2\xC3\xA0\xC3\xBF\\s+"
      "\xC3\xAC\xC3\xA0\xC3\xB0\xC3\xA6\xC3\xA0\\s+\xC3\xAF\xC3\xAE\\s+.*:\\s*\\$([0-9][0-9.,]*)\\s*USD\\s*$",
      std::regex::icase);
  // Letter cases are spelled out because icase works on single chars, while a Cyrillic letter
  // takes two bytes here. These four groups come before the amount, which makes it m[5], whereas
  // in the pattern above it is m[1]; adding or removing a group shifts that index.
  static const std::regex cyrillic("^(Макс|МАКС|макс)\\.\\s+(пиковая|ПИКОВАЯ|Пиковая)\\s+(маржа|МАРЖА|Маржа)\\s+(по|ПО|По)\\s+"
                                   ".*:\\s*\\$([0-9][0-9.,]*)\\s*USD\\s*$",
                                   std::regex::icase);
  std::string out;
  std::size_t start = 0;
  // The condition includes equality so that text ending in a newline yields one last empty line.
  // The newline is written only when one was found, so the line structure comes out as it went in.
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    std::smatch m;
    if (line.find('$') != std::string::npos && std::regex_match(line, m, latin1))
      out += "Max peak margin per symbol: $" + m[1].str() + " USD";
    else if (line.find('$') != std::string::npos && std::regex_match(line, m, cyrillic))
      out += "Max peak margin per symbol: $" + m[5].str() + " USD";
    else
      out += line;
    if (nl == std::string::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

// A missing or blank language falls back to the UI language; any other value is returned as given,
// without trimming or lowercasing.
std::string bt_lang_or_ui(const std::optional<std::string>& lang) {
  if (lang && !text::trim(*lang).empty()) return *lang;
  return _ui_lang();
}

}  // namespace

// Maps each character back to its single Windows-1251 byte and accepts the bytes only if they form
// valid UTF-8. "Рљ" gives D0 9A, which is "К". Properly encoded "Риск" starts with D0 E8, where E8
// is no continuation byte, so the result is nullopt and the caller keeps its text.
std::optional<std::string> bt_cp1251_round_trip(const std::string& text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = bt_next_cp(text, i);
    if (!cp) return std::nullopt;
    if (*cp < 0x80) {
      bytes += static_cast<char>(*cp);
      continue;
    }
    // The position in the table plus 0x80 is the byte: U+0420 stands at index 0x50, giving 0xD0.
    // The table's 0 entry cannot match here, since U+0000 was already handled as ASCII.
    std::size_t k = 0;
    while (k < BT_CP1251_HIGH.size() && BT_CP1251_HIGH[k] != *cp) ++k;
    // One character outside the table, such as an emoji, makes the whole conversion fail; no
    // partly converted text is returned.
    if (k == BT_CP1251_HIGH.size()) return std::nullopt;
    bytes += static_cast<char>(0x80 + k);
  }
  if (!bt_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

std::string _localize_backtest_report_text(const std::string& text, std::optional<std::string> lang) {
  if (text.empty()) return text;
  const std::string language = bt_lang_or_ui(lang);
  std::string s = text;
  // A marker only prompts an attempt. "Р" and "С" also occur in ordinary Russian, and there the
  // validity check in the round trip decides. The break limits the repair to one pass, whichever
  // marker was found.
  for (const char* marker : {"Р", "С", "рџ", "вљ", "вќ", "РІР‚Сћ"}) {
    if (s.find(marker) == std::string::npos) continue;
    if (auto fixed = bt_cp1251_round_trip(s); fixed && !fixed->empty()) s = std::move(*fixed);
    break;
  }
  // Handles garbled symbols one by one, which still works when the whole-text round trip gave up,
  // for instance because a proper emoji stood in the same text.
  for (const auto& [from, to] : {std::pair<const char*, const char*>{"РІР‚Сћ", "•"}, {"вЂў", "•"}, {"вЂ”", "—"},
                                 {"рџ“€", "📈"}, {"рџ“Љ", "📊"}})
    s = bt_replace_all(std::move(s), from, to);
  // Russian output stops here with the repairs kept. The comparison is exact, so any value other
  // than "en" takes this path.
  if (language != "en") return s;
  // Each key is applied to the result of the keys before it, so table order counts. "не применять"
  // must precede "применять": the space before the shorter key does not block it, and the text
  // would end up as "не apply".
  for (const auto& [key, value] : BT_EN_TABLE) s = bt_replace_word(s, key, value);
  return bt_apply_line_rules(s);
}

// Pages are handled one at a time, keeping their order and number, so a page that cannot be
// repaired does not affect the others.
std::vector<std::string> _localize_backtest_report_pages(const std::vector<std::string>& pages,
                                                         std::optional<std::string> lang) {
  std::vector<std::string> out;
  out.reserve(pages.size());
  for (const auto& p : pages) out.push_back(_localize_backtest_report_text(p, lang));
  return out;
}

// Code and language are trimmed and lowercased before comparison, and a language other than "en"
// gives Russian. An empty code gives "n/a" or "н/д"; an unknown one comes back in its normalized
// form, so a new code still shows up in the message.
std::string _bt_diag_reason_short(const std::string& code, const std::string& lang) {
  struct Row {
    const char* code;
    const char* en;
    const char* ru;
  };
  static const Row rows[] = {
      {"compatible_window", "compatible window", "совместимое окно"},
      {"legacy_model_no_meta", "legacy model without window meta", "legacy-модель без окна"},
      {"missing_model", "model missing", "модель отсутствует"},
      {"incompatible_window", "window mismatch", "окно не совпало"},
      {"train_missing_or_incompatible_model", "missing/incompatible, retrained", "не было модели, retrain"},
      {"train_missing_model", "missing, retrained", "модель отсутствовала, retrain"},
      {"train_incompatible_window", "window mismatch, retrained", "окно не совпало, retrain"},
      {"disabled", "ML filter disabled", "ML-фильтр выключен"},
      {"not_initialized", "ML manager not initialized", "ML manager не инициализирован"},
      {"train_failed_no_model", "training failed, no model left", "обучение не удалось, модели нет"},
      {"existing_after_failed_train", "training failed, reused existing", "обучение упало, reuse старой"},
      {"model_not_saved", "model not saved", "модель не сохранилась"},
      {"optimizer_existing_only_missing", "optimizer needs existing model", "optimizer ждёт готовую модель"},
      {"optimizer_existing_only_stale", "optimizer model is stale", "optimizer-модель устарела"},
  };
  const bool en = text::to_lower(text::trim(lang)) == "en";
  const std::string key = text::to_lower(text::trim(code));
  if (key.empty()) return en ? "n/a" : "н/д";
  for (const auto& r : rows)
    if (key == r.code) return en ? r.en : r.ru;
  return key;
}

// Collects one row per result that carries a non-empty ml_model_diag object and skips the rest.
// Input that is not an array, or that yields no rows, gives an empty string.
std::string _build_backtest_ml_diag_message(const Json& results, std::optional<std::string> lang, int max_symbols) {
  const bool en = text::to_lower(text::trim(bt_lang_or_ui(lang))) == "en";
  if (!results.is_array()) return {};
  struct Row {
    std::string symbol, tf, text;
  };
  std::vector<Row> rows;
  std::vector<std::pair<std::string, int>> counts;
  std::vector<std::string> dirs;
  // Reads a field as text: strings without quotes, other values as their JSON form, so 5 becomes
  // "5". A missing key, a null or a node that is not an object gives an empty string, which the
  // callers below replace with their own defaults.
  auto str_of = [](const Json& node, const char* key) -> std::string {
    if (!node.is_object() || !node.contains(key)) return {};
    const Json& v = node[key];
    if (v.is_null()) return {};
    return v.is_string() ? v.get<std::string>() : v.dump();
  };
  for (const auto& r : results) {
    if (!r.is_object() || !r.contains("ml_model_diag")) continue;
    const Json& d = r["ml_model_diag"];
    if (!d.is_object() || d.empty()) continue;
    std::string action = text::to_lower(text::trim(str_of(d, "action")));
    if (action.empty()) action = "unknown";
    const std::string reason = _bt_diag_reason_short(str_of(d, "reason"), en ? "en" : "ru");
    std::string symbol = text::to_upper(str_of(r, "symbol"));
    if (symbol.empty()) symbol = "?";
    const Json params = r.contains("parameters") ? r["parameters"] : Json::object();
    // entry_tf takes precedence over timeframe, and "?" stands in when neither has text.
    std::string tf = str_of(params, "entry_tf");
    if (tf.empty()) tf = str_of(params, "timeframe");
    if (tf.empty()) tf = "?";
    rows.push_back({symbol, text::to_upper(tf), action + " | " + reason});
    // Tallies are keyed by the normalized action, so " Reuse" and "reuse" count together.
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == action; });
    if (it == counts.end()) counts.emplace_back(action, 1);
    else ++it->second;
    const std::string dir = text::trim(str_of(d, "models_dir"));
    if (!dir.empty() && std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  }
  if (rows.empty()) return {};
  std::string listed;
  // Fixes the order of the summary regardless of the order of the results. An action outside this
  // list still appears in its symbol's row but not in the summary.
  for (const char* a : {"reuse", "retrain", "error", "disabled", "unknown"}) {
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == a; });
    if (it == counts.end() || it->second <= 0) continue;
    listed += (listed.empty() ? "" : " | ") + it->first + "=" + std::to_string(it->second);
  }
  if (listed.empty()) listed = en ? "none" : "нет";
  std::string out = en ? "🧠 ML BT diagnostics" : "🧠 Диагностика ML для БТ";
  out += "\n" + std::string(en ? "Summary: " : "Сводка: ") + listed;
  // Directories were collected without duplicates in order of appearance; at most the first two
  // are printed.
  if (!dirs.empty()) {
    std::string joined = dirs[0];
    if (dirs.size() > 1) joined += ", " + dirs[1];
    out += "\n" + std::string(en ? "Models dir: " : "Папка моделей: ") + joined;
  }
  // At least one row is shown even for a zero or negative limit. With 15 rows and a limit of 12,
  // twelve are listed and the closing line says +3.
  const std::size_t limit = static_cast<std::size_t>(std::max(1, max_symbols));
  for (std::size_t i = 0; i < rows.size() && i < limit; ++i)
    out += "\n• " + rows[i].symbol + " [" + rows[i].tf + "]: " + rows[i].text;
  if (rows.size() > limit)
    out += "\n" + std::string(en ? "• More symbols: +" : "• Ещё символов: +") + std::to_string(rows.size() - limit);
  return out;
}

}  // namespace qb
