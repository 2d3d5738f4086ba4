// Diagnostics lines closing each symbol block of the backtest report.
#include "backtest/engine/backtest_report.hpp"

#include "platform/base/text.hpp"
#include "platform/frame/frame.hpp"

#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace qb {

namespace bt_report_diag_impl {

// The language choice is binary: the exact text "en" selects English, and anything else, "EN"
// included, selects Russian. Pass a code already normalised the way _bt_report_lang does it.
bool en(std::string_view lang) { return lang == "en"; }
const char* na(std::string_view lang) { return en(lang) ? "n/a" : "н/д"; }

// Turns a JSON value into display text. Null becomes an empty string, so a lookup such as
// d.value(key, Json()) makes a missing key read as blank, which the callers test for. Arrays and
// objects come out as their JSON dump.
std::string str_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
  if (v.is_number_float()) return frame::format_number(v.get<double>());
  return v.dump();
}

// Reads a counter leniently so that a report line can still be built from partial diagnostics: a
// non-object, a missing key, NaN, infinity or an unconvertible value all give 0.
long long count_of(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key)) return 0;
  const Json& v = obj[key];
  // Numbers pass through double and the cast drops the fraction, so 3.9 is counted as 3.
  if (v.is_number()) {
    double d = v.get<double>();
    return std::isfinite(d) ? static_cast<long long>(d) : 0;
  }
  if (auto n = checked_int<long long>(v)) return *n;
  return 0;
}

// Differs from count_of in the fallback: a value that is not a number keeps its own text instead
// of turning into 0, while 4.0 still prints as "4".
std::string count_text(const Json& v) {
  if (v.is_number()) {
    double d = v.get<double>();
    return std::to_string(std::isfinite(d) ? static_cast<long long>(d) : 0);
  }
  return str_of(v);
}

// "{a}={b}" items of the first five entries that are pairs.
template <class F>
std::string pair_items(const Json& list, F&& label) {
  // An empty result means there is nothing to show, and callers use that to leave out the whole
  // line, prefix included.
  std::string out;
  if (!list.is_array()) return out;
  std::size_t n = 0;
  for (const auto& e : list) {
    // The limit counts entries examined, not items printed. If two of the first five entries are
    // malformed, at most three items appear, even when the list goes on.
    if (n++ >= 5) break;
    if (!e.is_array() || e.size() < 2) continue;
    if (!out.empty()) out += ", ";
    out += label(str_of(e[0])) + "=" + count_text(e[1]);
  }
  return out;
}

bool has_cyrillic(std::string_view s) {
  // U+0400..U+04FF are encoded with lead bytes 0xD0..0xD3.
  for (unsigned char c : s)
    if (c >= 0xD0 && c <= 0xD3) return true;
  return false;
}

// One ML reason: its code plus the wording for each report language. The Russian wording also
// serves as a lookup key in _bt_ml_diag_reason_text.
struct ReasonText {
  const char* code;
  const char* en;
  const char* ru;
};

// Codes must be written in lower case, since they are compared with lower-cased input. Rewording a
// Russian text means that diagnostics holding the earlier wording no longer map back to their
// code; English texts are output only and can be reworded freely.
constexpr ReasonText kMlReasons[] = {
    {"compatible_window", "compatible trained window", "совместимое окно обучения"},
    {"compatible_fingerprint", "compatible fingerprint", "совместимый fingerprint модели"},
    {"legacy_model_no_meta", "legacy model without trained-window meta", "legacy-модель без trained-window meta"},
    {"legacy_window_only_mode", "legacy reuse by window-only compatibility mode",
     "legacy reuse по режиму window-only compatibility"},
    {"legacy_model_no_fingerprint", "legacy model has no compatibility fingerprint",
     "legacy-модель без compatibility fingerprint"},
    {"missing_model", "model missing", "модель отсутствует"},
    {"missing_model_meta", "model metadata is missing", "отсутствует meta модели"},
    {"missing_trained_window", "model metadata has no trained window", "в meta модели нет trained window"},
    {"invalid_trained_window", "model metadata contains invalid trained window",
     "в meta модели некорректное окно обучения"},
    {"incompatible_window", "trained window mismatch", "окно обучения не совпадает"},
    {"train_missing_or_incompatible_model", "missing or incompatible model, retrained",
     "не было совместимой модели, выполнен retrain"},
    {"train_missing_model", "model missing, retrained", "модель отсутствовала, выполнен retrain"},
    {"train_incompatible_window", "incompatible trained window, retrained",
     "окно модели не совпадало, выполнен retrain"},
    {"active_strategy_changed", "active strategy changed", "изменилась активная стратегия"},
    {"tf_changed", "timeframe changed", "изменился таймфрейм"},
    {"runtime_strategy_hash_changed", "runtime strategy profile changed", "изменилась runtime-стратегия"},
    {"training_strategy_hash_changed", "training strategy profile changed", "изменилась training-стратегия"},
    {"feature_set_hash_changed", "feature set changed", "изменилась feature set"},
    {"threshold_changed", "ML threshold changed", "изменился ML threshold"},
    {"threshold_source_changed", "ML threshold source changed", "изменился источник ML threshold"},
    {"use_calibrated_changed", "use_calibrated changed", "изменился use_calibrated"},
    {"filters_hash_changed", "classic filters changed", "изменились классические фильтры"},
    {"launcher_overrides_hash_changed", "launcher expert overrides changed", "изменились expert overrides launcher"},
    {"disabled", "ML filter disabled", "ML-фильтр выключен"},
    {"not_initialized", "ML manager not initialized", "ML manager не инициализирован"},
    {"train_failed_no_model", "training failed and no model remained", "обучение не удалось и модели не осталось"},
    {"existing_after_failed_train", "training failed, reused existing model",
     "обучение упало, использована старая модель"},
    {"model_not_saved", "training finished but model was not saved", "обучение завершилось без сохранённой модели"},
    {"optimizer_existing_only_missing", "optimizer requires existing model, but none found",
     "режим optimizer требует готовую модель, но её нет"},
    {"optimizer_existing_only_stale", "optimizer requires existing model, but trained window is stale",
     "режим optimizer требует готовую модель, но окно обучения устарело"},
};

// Lower-cases ASCII and the Cyrillic letters А-Я / Ё (two-byte UTF-8).
std::string lower_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      continue;
    }
    // Capital letters А-Я and Ё all have lead byte 0xD0, but part of their lower-case forms sit
    // under 0xD1, hence the separate branches. The length check keeps a truncated final character
    // from reading past the end.
    if ((c == 0xD0) && i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      // The lower-case letter stays under the same lead byte: П is D0 9F and becomes D0 BF.
      if (d >= 0x90 && d <= 0x9F) {  // А..П -> а..п
        out += static_cast<char>(0xD0);
        out += static_cast<char>(d + 0x20);
        ++i;
        continue;
      }
      // Here the lead byte changes as well, so the second byte moves down: Р is D0 A0 and becomes
      // D1 80, Я is D0 AF and becomes D1 8F.
      if (d >= 0xA0 && d <= 0xAF) {  // Р..Я -> р..я
        out += static_cast<char>(0xD1);
        out += static_cast<char>(d - 0x20);
        ++i;
        continue;
      }
      if (d == 0x81) {  // Ё -> ё
        out += static_cast<char>(0xD1);
        out += static_cast<char>(0x91);
        ++i;
        continue;
      }
    }
    // Other bytes are copied unchanged, one per pass. A letter that is already lower case, such as
    // а (D0 B0), goes through here twice, first its lead byte and then its continuation byte.
    out += static_cast<char>(c);
  }
  return out;
}

// Builds a "start -> end" line, or an empty string that tells the caller to skip it.
std::string window_line(const Json& w, const char* en_prefix, const char* ru_prefix, std::string_view lang) {
  if (!w.is_object() || w.empty()) return "";
  const Json s = w.value("start", Json());
  const Json e = w.value("end", Json());
  // The line is dropped when both ends are blank. With one end present it is kept, and
  // _bt_format_diag_dt prints "n/a" for the other.
  if (text::trim(str_of(s)).empty() && text::trim(str_of(e)).empty()) return "";
  return std::string(en(lang) ? en_prefix : ru_prefix) + _bt_format_diag_dt(s) + " -> " + _bt_format_diag_dt(e);
}

}  // namespace bt_report_diag_impl
using namespace bt_report_diag_impl;

// Tries three forms in turn: an exact code, a code followed by details in parentheses, and finally
// the raw text made readable. A blank reason gives the localised "not available" mark.
std::string _bt_runtime_skip_reason_label(const std::string& reason, std::string_view lang) {
  const std::string r = text::trim(reason);
  if (r.empty()) return na(lang);
  // Matching uses the lower-cased copy, while r keeps the original case for whatever part of the
  // reason is printed.
  const std::string low = text::to_lower(r);
  static const std::pair<const char*, std::pair<const char*, const char*>> kTable[] = {
      {"waiting_next_bar_for_retest", {"waiting for next bar after breakout", "ожидание следующего бара после пробоя"}},
      {"retest_already_checked_this_bar", {"retest already checked on this bar", "ретест уже проверялся на этом баре"}},
      {"retest_no_df", {"retest data window is empty", "пустое окно данных для ретеста"}},
      {"no_retest_yet", {"retest not formed yet", "ретест ещё не сформирован"}},
      {"epsilon_reject", {"epsilon filter rejected setup", "epsilon-фильтр отклонил сетап"}},
      {"filters_reject", {"classic filters rejected setup", "классические фильтры отклонили сетап"}},
      {"ml_reject_hard", {"ML filter rejected setup", "ML-фильтр отклонил сетап"}},
      {"cooldown_active", {"cooldown is active", "действует cooldown"}},
  };
  for (const auto& [code, t] : kTable)
    if (low == code) return en(lang) ? t.first : t.second;
  static const std::pair<const char*, std::pair<const char*, const char*>> kDetailed[] = {
      {"retest_timeout(", {"retest timeout ", "таймаут ожидания ретеста "}},
      {"entry_cols_missing(", {"missing entry columns ", "не хватает entry-колонок "}},
      {"level_cols_missing(", {"missing level columns ", "не хватает level-колонок "}},
  };
  for (const auto& [prefix, t] : kDetailed) {
    const std::string_view p(prefix);
    // Cutting at size() - 1 keeps the opening parenthesis. The prefix "retest_timeout(" has 15
    // characters, so "retest_timeout(12)" is cut at 14 and gives "retest timeout (12)". The offset
    // is applied to r, so both copies must have the same byte length.
    if (low.starts_with(p)) return std::string(en(lang) ? t.first : t.second) + r.substr(p.size() - 1);
  }
  // An unknown code is shown in either language with underscores as spaces: "spread_too_wide"
  // becomes "spread too wide".
  std::string out = r;
  for (char& c : out)
    if (c == '_') c = ' ';
  return out;
}

// Any non-empty object yields at least the totals line, with 0 for absent counters. The remaining
// lines appear when their own data is present.
std::vector<std::string> _bt_runtime_diag_lines(const Json& d, std::string_view lang) {
  std::vector<std::string> lines;
  if (!d.is_object() || d.empty()) return lines;
  const bool E = en(lang);
  lines.push_back(std::string(E ? "• Runtime diag: signals=" : "• Runtime-диагностика: сигналов=") +
                  std::to_string(count_of(d, "signals_total")) + (E ? " | skips=" : " | пропусков=") +
                  std::to_string(count_of(d, "skip_total")));
  // Without retest counters the line is left out, so that missing data does not look like a row of
  // real zeros.
  const Json rc = d.value("retest_counters", Json());
  if (rc.is_object() && !rc.empty()) {
    auto c = [&](const char* k) { return std::to_string(count_of(rc, k)); };
    if (E)
      lines.push_back("• Runtime retest: accepted=" + c("signals_from_retest") +
                      " | direct breakout=" + c("signals_from_direct_breakout") +
                      " | waiting next bar=" + c("waiting_next_bar") + " | no signal=" + c("no_signal") +
                      " | timeout=" + c("timeout_reject") + " | close reject=" + c("close_reject") +
                      " | deviation reject=" + c("deviation_reject") + " | impulse reject=" + c("impulse_reject"));
    else
      lines.push_back("• Runtime-картина ретеста: принято=" + c("signals_from_retest") +
                      " | прямой пробой=" + c("signals_from_direct_breakout") +
                      " | ожидание следующей свечи=" + c("waiting_next_bar") + " | нет сигнала=" + c("no_signal") +
                      " | таймаут=" + c("timeout_reject") + " | отказ по close=" + c("close_reject") +
                      " | отказ по deviation=" + c("deviation_reject") +
                      " | отказ по impulse=" + c("impulse_reject"));
  }
  // Reason lists go through the translating label, while symbol names use plain, because the label
  // would lower the underscores in a name to spaces.
  auto label = [&](const std::string& r) { return _bt_runtime_skip_reason_label(r, lang); };
  auto plain = [](const std::string& s) { return s; };
  if (auto items = pair_items(d.value("skip_top", Json()), label); !items.empty())
    lines.push_back(std::string(E ? "• Top runtime skips: " : "• Топ runtime-пропусков: ") + items);
  if (auto items = pair_items(d.value("skip_symbols_top", Json()), plain); !items.empty())
    lines.push_back(std::string(E ? "• Most skipped symbols: " : "• Символы с максимумом пропусков: ") + items);
  const std::string ls = text::trim(str_of(d.value("last_skip_symbol", Json())));
  const std::string lr = str_of(d.value("last_skip_reason", Json()));
  // Either half is enough to print the line. A blank symbol is replaced here, and a blank reason
  // is replaced inside label.
  if (!ls.empty() || !text::trim(lr).empty())
    lines.push_back(std::string(E ? "• Last runtime skip: " : "• Последний runtime-пропуск: ") +
                    (ls.empty() ? std::string(na(lang)) : ls) + " -> " + label(lr));
  if (auto items = pair_items(d.value("last_skip_symbol_reasons", Json()), label); !items.empty())
    lines.push_back(std::string(E ? "• Last symbol skip mix: " : "• Срез причин по последнему символу: ") + items);
  return lines;
}

// The timeframe is lower-cased for the file name but the symbol is used as given, so its case
// matters on a case-sensitive file system.
Json _load_model_meta_from_dir(const std::string& folder, const std::string& symbol, const std::string& tf) {
  const std::string path = folder + "/" + symbol + "_" + text::to_lower(tf) + ".meta.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) return Json::object();
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = try_parse_json(body);
  // Returning an empty object for every failure lets callers use value() directly, which would
  // throw on JSON that is not an object.
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

std::optional<std::string> _bt_load_train_quality_note(const std::string& symbol, const std::string& tf,
                                                       const Json& config, std::string_view lang) {
  // The folder is the first non-blank one of ml_params.models_dir, backtest_settings.ml_models_dir
  // and "models/backtest". The last is relative to the working directory of the process.
  std::string folder;
  if (config.is_object()) {
    const Json ml = config.value("ml_params", Json());
    if (ml.is_object()) folder = text::trim(str_of(ml.value("models_dir", Json())));
    if (folder.empty()) {
      const Json bs = config.value("backtest_settings", Json());
      if (bs.is_object()) folder = text::trim(str_of(bs.value("ml_models_dir", Json())));
    }
  }
  if (folder.empty()) folder = "models/backtest";
  const Json meta = _load_model_meta_from_dir(folder, symbol, tf);
  const Json flags = meta.value("train_quality_flags", Json());
  if (!flags.is_array() || flags.empty()) return std::nullopt;
  std::string items;
  for (const auto& f : flags) {
    const std::string whole = str_of(f);
    // A flag may carry details in parentheses, so "low_signals(12)" is matched as "low_signals".
    // With no parenthesis, find returns npos and substr takes the whole text.
    const std::string code = text::trim(whole.substr(0, whole.find('(')));
    // An unrecognised flag is printed as it stands, details included; a recognised one is replaced
    // by its explanation.
    std::string item = whole;
    if (code == "low_signals")
      item = en(lang) ? "few training signals (model may be unstable)"
                      : "мало обучающих сигналов (модель может быть нестабильной)";
    else if (code == "extreme_winrate")
      item = en(lang) ? "extreme baseline win rate (possible overfit/instability)"
                      : "перекошенный базовый винрейт (возможен оверфит/нестабильность)";
    if (!items.empty()) items += "; ";
    items += item;
  }
  return std::string(en(lang) ? "⚠ Training quality: " : "⚠ Качество обучения: ") + items;
}

std::string _bt_ml_diag_reason_text(const std::string& reason, std::string_view lang) {
  std::string r = lower_utf8(text::trim(reason));
  // The first pass turns a stored Russian text back into its code, so the second can give it in
  // the requested language: "модель отсутствует" becomes "missing_model" and then "model missing"
  // in an English report.
  for (const auto& t : kMlReasons)
    if (r == lower_utf8(t.ru)) r = t.code;
  for (const auto& t : kMlReasons)
    if (r == t.code) return en(lang) ? t.en : t.ru;
  if (r.empty()) return na(lang);
  // A Russian text that is not in the table cannot be translated, so an English report gets a
  // neutral placeholder instead of mixed languages.
  if (en(lang) && has_cyrillic(r)) return "localized legacy reason";
  return r;
}

// Blank and unparseable values both give "n/a", so one bad date does not stop the report.
std::string _bt_format_diag_dt(const Json& value) {
  const std::string s = text::trim(str_of(value));
  if (s.empty()) return "n/a";
  auto t = frame::parse_utc(s);
  if (!t) return "n/a";
  // Sixteen characters cover "YYYY-MM-DD HH:MM", which leaves the seconds out.
  return frame::format_utc(*t, false).substr(0, 16) + " UTC";
}

std::vector<std::string> _bt_ml_diag_lines(const Json& d, std::string_view lang, const Json* override_window) {
  std::vector<std::string> lines;
  if (!d.is_object() || d.empty()) return lines;
  const std::string action = text::to_lower(text::trim(str_of(d.value("action", Json()))));
  // A blank action is taken as no ML information at all, and the other fields are then ignored.
  if (action.empty()) return lines;
  const bool E = en(lang);
  std::string shown = action;
  // Three actions have a Russian word; any other is shown as its lower-cased code in both
  // languages.
  if (!E) {
    if (action == "disabled") shown = "выкл";
    else if (action == "error") shown = "ошибка";
    else if (action == "unknown") shown = "неизвестно";
  }
  const std::string reason = _bt_ml_diag_reason_text(str_of(d.value("reason", Json())), lang);
  const std::string dir = d.contains("models_dir") ? str_of(d["models_dir"]) : std::string(na(lang));
  lines.push_back(std::string(E ? "• ML model: action=" : "• ML-модель: action=") + shown +
                  (E ? " | reason=" : " | причина=") + reason + " | dir=" + dir);
  if (auto l = window_line(d.value("trained_window", Json()), "• ML trained window: ", "• Окно обучения ML: ", lang);
      !l.empty())
    lines.push_back(l);
  // A supplied override wins even when it is empty: the window line is then omitted, with no
  // fallback to the window stored in the diagnostics.
  const Json requested = override_window ? *override_window : d.value("requested_window", Json());
  if (auto l = window_line(requested, "• BT requested window: ", "• Окно запроса BT: ", lang); !l.empty())
    lines.push_back(l);
  const std::string fp = text::trim(str_of(d.value("fingerprint_hash", Json())));
  // The first 12 characters identify the model well enough for reading; a shorter fingerprint is
  // shown whole.
  if (!fp.empty()) lines.push_back(std::string(E ? "• Model fingerprint: " : "• Fingerprint модели: ") + fp.substr(0, 12));
  return lines;
}

Json _bt_requested_window_for_period(const std::string& start, const std::string& end) {
  // Trimming has to come before the plain-date test below, where a stray trailing space would pass
  // for a time separator.
  const std::string s = text::trim(start), e = text::trim(end);
  auto ts = frame::parse_utc(s);
  auto te = frame::parse_utc(e);
  if (!ts || !te) throw std::invalid_argument("unreadable backtest period: " + s + " .. " + e);
  // Times are in milliseconds. A plain end date parses as midnight, and adding 86,400,000 - 60,000
  // = 86,340,000 ms moves "2024-03-31" to 23:59 that day. An end that already has a time is left
  // alone.
  if (e.find('T') == std::string::npos && e.find(' ') == std::string::npos) *te += 86'400'000LL - 60'000LL;
  // Position 10 is the separator after the ten-character date; putting "T" there gives the
  // ISO-8601 form.
  auto iso = [](int64_t ms) { return frame::format_utc(ms, true).replace(10, 1, "T"); };
  return Json{{"start", iso(*ts)}, {"end", iso(*te)}};
}

}  // namespace qb
