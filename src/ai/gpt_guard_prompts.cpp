// The trade guard's two chat messages and the reply parser.
#include "ai/gpt_guard.hpp"

#include "ai/gpt_guard_detail.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "runtime/i18n.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>

namespace qb {

using namespace guard_detail;

namespace {

// A prompt value: n/a for null and NaN, %.10g numbers (booleans as 1 and 0), kind and size of
// containers, texts clipped to 300 characters.
std::string pval(const Json& v) {
  // Null and NaN are tested first so that a missing value never reaches fmt_g. Containers give
  // only their kind and entry count, so a three-entry object prints as <dict:3> and its contents
  // stay out of the prompt.
  if (null_or_nan(v)) return "n/a";
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  if (v.is_number()) return text::fmt_g(v.get<double>(), 10);
  if (v.is_object()) return "<dict:" + std::to_string(v.size()) + ">";
  if (v.is_array()) return "<list:" + std::to_string(v.size()) + ">";
  return clip_text(jtext(v), 300);
}

// The first key present (even with a null value), else null.
const Json& present(const Json& m, std::initializer_list<const char*> keys) {
  // A null under an earlier key stops the search. With stop_price null and sl_price 5 the result
  // is null, which the prompt shows as n/a. Use non_null where a later alias should take over
  // instead.
  for (const char* k : keys)
    if (jhas(m, k)) return jget(m, k);
  return jget(m, "");
}

// The first key whose value is not null.
const Json& non_null(const Json& m, std::initializer_list<const char*> keys) {
  // Unlike present(), a null moves on to the next alias, while false and 0 are accepted as
  // answers. That matters for fields such as ml_passed, where false must reach the prompt as 0.
  for (const char* k : keys)
    if (!jget(m, k).is_null()) return jget(m, k);
  return jget(m, "");
}

// Emptiness as first_filled and flag_of use it: null, "", an empty container, false and 0 count as
// empty. A string holding only blanks counts as filled, since nothing is trimmed here.
bool non_empty_value(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  return true;
}

// The first key with a non-empty value.
const Json& first_filled(const Json& m, std::initializer_list<const char*> keys) {
  // Since false and 0 count as empty here, this lookup suits texts and containers, not flags or
  // measurements whose zero has a meaning.
  for (const char* k : keys)
    if (non_empty_value(jget(m, k))) return jget(m, k);
  return jget(m, "");
}

// Truth of a flag: booleans, non-zero numbers, the boolean words; other texts when non-empty.
bool flag_of(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) {
    // Words are compared in lower case, so "Off" and "NO" read as false. A text outside the list,
    // "0.0" included, reads as true.
    std::string s = lower_of(v);
    if (s == "false" || s == "0" || s == "no" || s == "off" || s == "n" || s.empty()) return false;
    return true;
  }
  return non_empty_value(v);
}

// The value as trimmed text, or the fallback when nothing but blanks is left, so the prompt never
// shows an empty symbol, side or timeframe.
std::string ptext(const Json& v, const char* fallback) {
  std::string t = text::trim(jtext(v));
  return t.empty() ? fallback : t;
}

// Returns a reference to the argument itself or to the shared empty object and copies nothing, so
// the argument must outlive the result. Passing a temporary would leave the reference dangling.
const Json& as_map(const Json& v) { return v.is_object() ? v : empty_object(); }

}  // namespace

// Builds a two-element array: the system message from the lines in s and the user message from the
// lines in u. An input that is not an object is treated as an empty one, so its section is still
// printed with n/a or no_data and the section numbering stays fixed. The reply asked for here is
// read by _parse_trade_guard_response, so the schema and the parser's key lists have to change
// together.
Json GPTGuard::_build_trade_guard_prompts(const Json& trade_in, const Json& filters_in, const Json& ml_in,
                                          const Json& stats_in, const Json& ob_in, const std::string& mode_in) const {
  // These references point into the caller's arguments or the shared empty object. Most values
  // below are references into them too, so nothing here may modify the inputs.
  const Json& trade = as_map(trade_in);
  const Json& filters = as_map(filters_in);
  const Json& ml = as_map(ml_in);
  const Json& stats = as_map(stats_in);
  const Json& ob = as_map(ob_in);

  std::string mode = lower_u(text::trim(mode_in));
  // An unknown or blank mode falls back to advisory, the mode whose rules allow all three
  // decisions.
  if (mode != "advisory" && mode != "strict" && mode != "corrector") mode = "advisory";
  // Only advisory has a separate label: the user message opens with "advisor (advisory)", but with
  // "strict (strict)" for strict.
  std::string label = mode == "advisory" ? "advisor" : mode;
  // The interface language decides the language of the answer's texts only. The instructions
  // themselves stay in English, and any setting other than "en" asks for Russian, which is why the
  // parser knows stems of both languages.
  bool en = get_ui_language(config_root_) == "en";
  std::string lang = en ? "English" : "Russian";

  std::vector<std::string> s;
  s.push_back("You are Trade Guard for a crypto breakout trading bot.");
  s.push_back("Your task is to assess whether a new trade should be approved based only on the provided data.");
  s.push_back("");
  s.push_back("Operating modes:");
  s.push_back("- advisory: approve, warn and reject are all allowed.");
  s.push_back("- strict: warn means the setup is borderline and the client may treat it as a block.");
  s.push_back(
      "- corrector: prefer approve or reject. Use warn only for a specific named but non-fatal risk; the client may "
      "block warn entries.");
  s.push_back("");
  s.push_back("Hard rules:");
  s.push_back("1) Use only the data in the prompt. Do not invent missing data.");
  s.push_back("2) If filters_passed=true and ml_passed=true but you still choose warn/reject, the reasons must be concrete.");
  s.push_back(
      "3) In corrector mode, if filters_passed=true, ml_passed=true and rr_net>=2.0 with no explicit contradiction in "
      "trend, liquidity, orderbook or stats, prefer approve.");
  s.push_back(
      "4) Missing extra confirmation, generic uncertainty or a merely borderline setup is not enough for warn in "
      "corrector mode.");
  s.push_back("5) If orderbook data is missing, say so explicitly in " + lang + " in the output.");
  s.push_back("6) If trade statistics are missing, say so explicitly in " + lang + " in the output.");
  s.push_back("7) If orderbook walls, bands or wall hints are present, account for them explicitly.");
  s.push_back("8) Return exactly one JSON object. No markdown. No prose outside JSON.");
  s.push_back("");
  s.push_back("Required JSON schema:");
  s.push_back("{");
  // The key names in this schema are the first ones the parser looks up; its other names are
  // aliases for models that stray from the schema. The three decision words are entries of
  // decision_groups, so a compliant reply is matched exactly.
  s.push_back("  \"decision\": \"approve|reject|warn\",");
  // The lengths requested are tighter than those the parser applies: 520 characters here against
  // 900 there for the comment, and 120 against 160 for a reason. A slightly long answer is
  // therefore kept whole.
  s.push_back("  \"comment\": \"<one short " + lang + " paragraph, up to 520 chars>\",");
  s.push_back(
      "  \"reason_code\": \"<trend_conflict|rr_low|vol_spike|liq_risk|stats_bad|ml_weak|ob_wall|choppy|data_missing>\",");
  s.push_back("  \"reasons\": [\"<0..5 short " + lang + " reasons, each up to 120 chars>\"],");
  s.push_back("  \"recommendations\": [\"<0..4 short " + lang + " recommendations>\"],");
  s.push_back("  \"confidence\": 0.0");
  s.push_back("}");
  s.push_back("");
  s.push_back("Output rules:");
  s.push_back("- comment, reasons and recommendations must be in " + lang + ".");
  s.push_back("- approve: reasons may be empty, but include them if there are meaningful supporting facts.");
  s.push_back("- warn/reject: provide at least one reason and a non-empty reason_code.");
  s.push_back("- confidence must be a number from 0 to 1.");
  // The configuration picks one of two opposite instructions on missing statistics. The choice
  // lives only in the prompt text; the parser does not enforce it.
  s.push_back(ai_cfg.trade_guard.allow_missing_stats
                  ? "- Missing trade statistics alone must not force warn/reject."
                  : "- If trade statistics are missing, warn/reject with reason_code=data_missing is allowed.");

  // Trade setup.
  std::string symbol = ptext(jget(trade, "symbol"), "UNKNOWN");
  std::string side = text::to_upper(ptext(jget(trade, "side"), "UNKNOWN"));
  // An empty "timeframe" falls through to "tf" and then "entry_tf"; with none of them filled the
  // prompt states 1m.
  std::string tf = ptext(first_filled(trade, {"timeframe", "tf", "entry_tf"}), "1m");
  std::vector<std::string> u;
  u.push_back("Bot mode: " + label + " (" + mode + ")");
  u.push_back("");
  u.push_back("=== 1) Trade setup ===");
  u.push_back("symbol=" + symbol);
  u.push_back("side=" + side);
  u.push_back("timeframe=" + tf);
  u.push_back("entry_price=" + pval(jget(trade, "entry_price")));
  // The older-style aliases here are chosen by presence, not by value, so an explicit null under
  // the first name prints as n/a even when the second name holds a number.
  u.push_back("stop_price=" + pval(present(trade, {"stop_price", "sl_price"})));
  u.push_back("take_profit_price=" + pval(present(trade, {"take_profit_price", "tp_price"})));
  u.push_back("rr_gross=" + pval(present(trade, {"rr_gross", "rr"})));
  u.push_back("rr_net=" + pval(jget(trade, "rr_net")));
  u.push_back("risk_pct=" + pval(jget(trade, "risk_pct")) + " position_notional=" + pval(jget(trade, "position_notional")) +
              " leverage=" + pval(jget(trade, "leverage")));
  u.push_back("ch24_pct=" + pval(jget(trade, "ch24_pct")) + " vol24_quote=" + pval(jget(trade, "vol24_quote")));
  u.push_back("");

  // Filters.
  const Json& flags_v = first_filled(filters, {"flags", "eff_flags"});
  // Absent or empty flags become an empty object, so the line reads <dict:0> and not n/a. With
  // three flags it reads <dict:3>: the model sees the count, not the names.
  Json flags = flags_v.is_null() ? Json::object() : flags_v;
  // Tested for null and not with first_filled, because false counts as empty there and a failed
  // filter would print as n/a. Here passed=false prints as 0, and filters_passed is used only when
  // passed is null or absent.
  const Json& passed = jget(filters, "passed").is_null() ? jget(filters, "filters_passed") : jget(filters, "passed");
  const Json& reason = first_filled(filters, {"reason", "filters_reason"});
  const Json& summary = first_filled(filters, {"summary_text", "filters_summary_text"});
  u.push_back("=== 2) Filters and trend ===");
  u.push_back("adx_h1=" + pval(jget(filters, "adx_h1")) + " thr=" + pval(jget(filters, "adx_h1_thr")) +
              "; adx_m5=" + pval(jget(filters, "adx_m5")) + " thr=" + pval(jget(filters, "adx_m5_thr")));
  u.push_back("hourly_pct=" + pval(jget(filters, "hourly_pct")) + " thr=" + pval(jget(filters, "hourly_thr")) +
              "; daily_pct=" + pval(jget(filters, "daily_pct")) + " thr=" + pval(jget(filters, "daily_thr")));
  u.push_back("ema_h1_short=" + pval(jget(filters, "ema_h1_short")) + " ema_h1_long=" + pval(jget(filters, "ema_h1_long")) +
              "; ema_h4_short=" + pval(jget(filters, "ema_h4_short")) + " ema_h4_long=" +
              pval(jget(filters, "ema_h4_long")));
  u.push_back("filters_flags=" + pval(flags));
  u.push_back("filters_passed=" + pval(passed) + " reason=" + pval(reason));
  // Clipped directly to 700 because pval would cut the summary at 300. The line is left out
  // altogether when there is no summary.
  if (!summary.is_null()) u.push_back("filters_summary_text=" + clip_text(jtext(summary), 700));
  u.push_back("");

  // ML.
  u.push_back("=== 3) ML ===");
  // The ML fields are accepted with or without the ml_ prefix. The unprefixed name wins unless it
  // is null, and a false or 0 under it is final.
  u.push_back("ml_enabled=" + pval(non_null(ml, {"enabled", "ml_enabled"})));
  u.push_back("ml_proba=" + pval(non_null(ml, {"proba", "ml_proba"})) + " ml_threshold=" +
              pval(non_null(ml, {"threshold", "ml_threshold"})) + " src=" + pval(non_null(ml, {"source", "ml_source"})) +
              " ml_passed=" + pval(non_null(ml, {"passed", "ml_passed"})));
  u.push_back("ml_features_present=" + pval(non_null(ml, {"features_present", "ml_features_present"})) +
              " / ml_features_total=" + pval(non_null(ml, {"features_total", "ml_features_total"})));
  u.push_back("");

  // Statistics.
  Json trades = jget(stats, "symbol_trades_count"), winrate = jget(stats, "symbol_winrate"),
       avg_rr = jget(stats, "symbol_avg_rr"), streak = jget(stats, "losing_streak");
  // The two global figures are only read, so references do. The four symbol figures above are
  // copies because the perf fallback below may overwrite them.
  const Json& gw = jget(stats, "global_winrate");
  const Json& ga = jget(stats, "global_avg_rr");
  // The perf block is used only when all five main figures are null. A single one, say
  // global_winrate alone, keeps perf out, so the section never mixes figures from the two sources.
  // The losing streak is not part of the test.
  if (trades.is_null() && winrate.is_null() && avg_rr.is_null() && gw.is_null() && ga.is_null() &&
      jget(stats, "perf").is_object()) {
    const Json& perf = jget(stats, "perf");
    trades = present(perf, {"total_trades", "window_trades"});
    winrate = jget(perf, "win_rate");
    // When perf has no avg_rr key its expectancy is printed in that place, under the label
    // symbol_avg_rr.
    avg_rr = present(perf, {"avg_rr", "expectancy"});
    // A streak from the outer object survives unless perf has its own key: {losing_streak: 3,
    // perf: {win_rate: 0.5}} keeps 3. A plain assignment would replace it with null.
    if (jhas(perf, "losing_streak")) streak = jget(perf, "losing_streak");
  }
  bool stats_ok = false;
  // One usable figure is enough, the streak included. A zero counts as data, so
  // symbol_trades_count=0 gives stats_available=1, whereas NaN counts as missing. The copies are
  // stable by now, so taking their addresses is fine.
  for (const Json* v : std::initializer_list<const Json*>{&trades, &winrate, &avg_rr, &gw, &ga, &streak})
    if (!null_or_nan(*v)) stats_ok = true;
  u.push_back("=== 4) Trade statistics ===");
  u.push_back(std::string("stats_available=") + (stats_ok ? "1" : "0"));
  if (stats_ok) {
    u.push_back("symbol_trades=" + pval(trades) + " symbol_winrate=" + pval(winrate) + " symbol_avg_rr=" + pval(avg_rr) +
                " losing_streak=" + pval(streak));
    u.push_back("global_winrate=" + pval(gw) + " global_avg_rr=" + pval(ga));
  } else {
    // Says outright that there is nothing, which gives system rule 6 a line to act on instead of a
    // row of n/a values.
    u.push_back("stats_note=no_data");
  }
  u.push_back("");

  // Orderbook.
  auto first_flag = [&](std::initializer_list<const char*> keys) {
    // The first non-null key decides even when it is false: has_fut_orderbook=false with
    // has_fut_ob=true gives false. With no usable key the flag is false.
    for (const char* k : keys)
      if (!jget(ob, k).is_null()) return flag_of(jget(ob, k));
    return false;
  };
  bool has_fut = first_flag({"has_fut_orderbook", "has_futures_orderbook", "has_futures_ob", "has_fut_ob"});
  bool has_spot = first_flag({"has_spot_orderbook", "has_spot_ob"});
  // The unprefixed names stand for the futures book. The spot values have no such alias, so a bare
  // best_bid is never taken for a spot price.
  const Json& fbid = present(ob, {"fut_best_bid", "best_bid"});
  const Json& fask = present(ob, {"fut_best_ask", "best_ask"});
  const Json& fimb = present(ob, {"fut_imbalance", "imbalance"});
  const Json& fspr = present(ob, {"fut_spread_bps", "spread_bps"});
  const Json& sbid = jget(ob, "spot_best_bid");
  const Json& sask = jget(ob, "spot_best_ask");
  const Json& simb = jget(ob, "spot_imbalance");
  const Json& sspr = jget(ob, "spot_spread_bps");
  // Either flag or any single usable value makes the book available. A flag alone therefore gives
  // orderbook_available=1 with n/a for the prices.
  bool ob_ok = has_fut || has_spot;
  for (const Json* v : {&fbid, &fask, &fimb, &fspr, &sbid, &sask, &simb, &sspr})
    if (!null_or_nan(*v)) ob_ok = true;
  u.push_back("=== 5) Orderbook and liquidity ===");
  u.push_back(std::string("orderbook_available=") + (ob_ok ? "1" : "0"));
  const Json& enabled_v = jget(ob, "enabled");
  if (ob_ok) {
    u.push_back(std::string("has_fut_ob=") + (has_fut ? "1" : "0") + " fut_best_bid=" + pval(fbid) +
                " fut_best_ask=" + pval(fask) + " fut_spread_bps=" + pval(fspr) + " fut_imbalance=" + pval(fimb));
    u.push_back(std::string("has_spot_ob=") + (has_spot ? "1" : "0") + " spot_best_bid=" + pval(sbid) +
                " spot_best_ask=" + pval(sask) + " spot_spread_bps=" + pval(sspr) + " spot_imbalance=" + pval(simb));
    const Json& kind = jget(ob, "kind");
    const Json& bands = jget(ob, "bands");
    const Json& walls = jget(ob, "walls");
    std::string hint = text::trim(jtext(jget(ob, "wall_hint")));
    // The extra lines appear when at least one of the five fields carries something. For enabled
    // the test is non-null and not non-empty, so enabled=false is still reported.
    if (non_empty_value(kind) || !enabled_v.is_null() || !hint.empty() || non_empty_value(bands) ||
        non_empty_value(walls)) {
      u.push_back("orderbook_kind=" + pval(kind) + " enabled=" + pval(enabled_v));
      if (!hint.empty()) u.push_back("wall_hint=" + clip_text(hint, 240));
      // Bands must be an object and walls an array to be printed, and pval gives just their sizes.
      // The wall_hint text is the one field here that describes a wall in words.
      if (bands.is_object()) u.push_back("bands=" + pval(bands));
      if (walls.is_array()) u.push_back("walls=" + pval(walls));
    }
  } else {
    u.push_back("orderbook_note=no_data");
    std::vector<std::string> parts;
    // Only an explicit boolean false is reported as disabled; a null, absent or non-boolean value
    // gives no reason.
    if (enabled_v.is_boolean() && !enabled_v.get<bool>()) parts.push_back("disabled_in_config");
    std::string se = text::trim(jtext(jget(ob, "spot_err")));
    std::string fe = text::trim(jtext(jget(ob, "fut_err")));
    if (!se.empty()) parts.push_back("spot_err=" + clip_text(se, 180));
    if (!fe.empty()) parts.push_back("fut_err=" + clip_text(fe, 180));
    if (!parts.empty()) {
      std::string joined;
      // The separator goes before every part but the first, for example "disabled_in_config;
      // spot_err=timeout".
      for (const auto& p : parts) joined += (joined.empty() ? "" : "; ") + p;
      u.push_back("orderbook_missing_reason=" + joined);
    }
  }
  u.push_back("");

  u.push_back("=== 6) Task ===");
  u.push_back("Assess the trade using RR, trend alignment, ADX, EMA, 24h regime, statistics, ML and orderbook data.");
  u.push_back("If there is a contradiction between filters, trend regime, ML or liquidity, call it out explicitly.");
  u.push_back(
      "In corrector mode, prefer approve for a coherent setup. Use warn only when you can name a specific non-fatal "
      "risk. Do not downgrade to warn only because the setup is borderline or lacks extra confirmation.");
  u.push_back("Return exactly one JSON object.");

  auto join = [](const std::vector<std::string>& lines) {
    std::string out;
    // Line breaks go between lines and not after the last, so each "" pushed above becomes one
    // blank line in the message.
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
  };
  // The JSON library turns each inner list of key and value pairs into an object, so the result is
  // an array of two objects, each with role and content.
  return Json::array({{{"role", "system"}, {"content", join(s)}}, {{"role", "user"}, {"content", join(u)}}});
}

// ---------------------------------------------------------------------------------------------
// Reply parser
// ---------------------------------------------------------------------------------------------
namespace {

// rfind with position 0 can match only at the start, so this is a prefix test that does not scan
// the rest of the word.
bool starts_word(const std::vector<std::string>& words, const char* stem) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return w.rfind(stem, 0) == 0; });
}
bool has_word(const std::vector<std::string>& words, const char* word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}
bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// A Russian negated approval ("не входить", "не одобрено", "нельзя"): its approving stem must not
// make it an approval.
bool russian_negated_approval(const std::string& lower) {
  // Only the word directly after "не" is examined. "не рекомендую вход" matches through
  // "рекоменд", while a word in between, as in "не очень рекомендую", prevents the match.
  auto w = words_of(lower);
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i] == "нельзя") return true;
    if (w[i] == "не" && i + 1 < w.size()) {
      for (const char* stem : {"вход", "торг", "одобр", "разреш", "рекоменд", "открыв", "стоит", "можно"})
        if (w[i + 1].rfind(stem, 0) == 0) return true;
    }
  }
  return false;
}

// The order of the groups is part of the behaviour, since norm_decision takes the first hit and
// tests prefixes. "okay" becomes approve through "ok", and "not approved" becomes reject through
// "no", because no approve entry starts that text. A new short entry can capture longer words, so
// check it against the groups below it. The table is built once, on first use.
const std::vector<std::pair<std::vector<const char*>, const char*>>& decision_groups() {
  static const std::vector<std::pair<std::vector<const char*>, const char*>> g = {
      {{"approve", "approved", "ok", "allow", "go", "yes", "trade", "enter"}, "approve"},
      {{"reject", "rejected", "deny", "block", "stop", "no", "forbid"}, "reject"},
      {{"warn", "warning", "caution", "risky", "maybe", "careful"}, "warn"},
  };
  return g;
}

// The decision table: exact entries, then the first entry the text starts with (approve entries
// first, so "approve - no trade blockers" is an approval), then the Russian stems.
std::string norm_decision(const std::string& raw) {
  std::string s = lower_u(text::trim(raw));
  // "unknown" is not a failure: the parser then tries infer_decision on the whole answer.
  if (s.empty()) return "unknown";
  for (const auto& [entries, dec] : decision_groups())
    for (const char* e : entries)
      if (s == e) return dec;
  for (const auto& [entries, dec] : decision_groups())
    for (const char* e : entries)
      if (s.rfind(e, 0) == 0) return dec;
  // Must run before the approving stems: "не входить" contains "входить" and "не разрешено"
  // contains "разреш", so both would otherwise come out as approve.
  if (russian_negated_approval(s)) return "reject";
  for (const char* st : {"одобр", "разреш", "можно", "входить"})
    if (contains(s, st)) return "approve";
  for (const char* st : {"отклон", "запрет", "не вход", "не торг", "блок"})
    if (contains(s, st)) return "reject";
  for (const char* st : {"осторож", "сомнит", "риск", "предуп"})
    if (contains(s, st)) return "warn";
  return "unknown";
}

// Keyword inference over the comment and the whole answer: reject words, then warn words, then
// approve words. English stems match at the start of a word ("ok" only as a whole word, not in
// "orderbook"), Russian stems anywhere.
std::optional<std::string> infer_decision(const std::string& probe) {
  // Expects text already in lower case, as the stems are. Caution wins when several kinds of words
  // occur: "approve, but a wall may block the move" gives reject. No hit gives nullopt, and the
  // caller keeps "unknown".
  auto w = words_of(probe);
  for (const char* st : {"reject", "block", "deny"})
    if (starts_word(w, st)) return "reject";
  for (const char* st : {"отклон", "запрет", "не торг", "не вход"})
    if (contains(probe, st)) return "reject";
  for (const char* st : {"warn", "caution"})
    if (starts_word(w, st)) return "warn";
  for (const char* st : {"осторож", "сомнит", "риск", "предуп"})
    if (contains(probe, st)) return "warn";
  for (const char* st : {"approve", "allow"})
    if (starts_word(w, st)) return "approve";
  if (has_word(w, "ok")) return "approve";
  for (const char* st : {"разреш", "одоб"})
    if (contains(probe, st)) return "approve";
  return std::nullopt;
}

// The first key present among `keys` (its value, even null); `found` tells whether one was.
const Json& first_present(const Json& m, std::initializer_list<const char*> keys, bool* found) {
  // As in present(), a null stops the search, but here the caller can tell a null value from a
  // missing key by the flag.
  for (const char* k : keys) {
    if (jhas(m, k)) {
      *found = true;
      return jget(m, k);
    }
  }
  *found = false;
  return jget(m, "");
}

// Strings come back without JSON quotes; other values come back as JSON text, so a numeric reason
// code 7 becomes "7". Null gives an empty text, not the word "null".
std::string value_text(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return jdump(v);
}

std::string strip_bullet(std::string_view piece) {
  std::string s(piece);
  // Repeats until a pass removes nothing, because markers and blanks can alternate. For "- • thin
  // book" the first pass removes "- " and the bullet, the second removes the blank after it, and
  // the third changes nothing and ends the loop.
  while (true) {
    std::size_t n = s.size();
    while (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '-' || s[0] == '*')) s.erase(0, 1);
    for (const char* b : {"•", "·"}) {
      // The bullets take several bytes in UTF-8, so the whole sequence is compared and erased;
      // erasing one byte would leave broken text.
      std::size_t bl = std::char_traits<char>::length(b);
      if (s.compare(0, bl, b) == 0) s.erase(0, bl);
    }
    if (s.size() == n) break;
  }
  return s;
}

// Splits at each single separator character and keeps empty pieces: "a;;b" gives "a", "" and "b",
// and a CR LF pair gives an empty piece between its two characters. Callers drop the blanks.
// Separators have to be ASCII, as the text is walked byte by byte.
std::vector<std::string> split_any(const std::string& s, const std::string& seps) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (seps.find(c) != std::string::npos) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

// Turns whatever the model put under a list key into short texts: an array, an object, one string
// or a bare number. Blank items are dropped and null gives an empty list.
std::vector<std::string> list_items(const Json& v) {
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const Json& item : v) {
      std::string t = clean_ws(item.is_string() ? item.get<std::string>() : jdump(item), 160);
      if (!t.empty()) out.push_back(t);
    }
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::string t = clean_ws(value_text(*it), 160);
      // An object entry with a blank value is represented by its key: {"ob_wall": null} gives
      // "ob_wall", while {"risk": "thin book"} gives "thin book".
      if (t.empty()) t = clean_ws(it.key(), 160);
      if (!t.empty()) out.push_back(t);
    }
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    bool lines = s.find_first_of("\r\n") != std::string::npos;
    // Line breaks take precedence over semicolons, so "a; b" on one line and "c" on the next give
    // two items, "a; b" and "c". Bullets are stripped only from pieces split this way.
    bool semis = !lines && s.find(';') != std::string::npos;
    if (lines || semis) {
      for (const auto& piece : split_any(s, lines ? "\r\n" : ";")) {
        std::string t = strip_bullet(piece);
        std::string collapsed = clean_ws(t, 100000);
        collapsed = text::utf8_slice(collapsed, 0, 160);
        if (!collapsed.empty()) out.push_back(collapsed);
      }
    } else {
      std::string t = clean_ws(s, 160);
      if (!t.empty()) out.push_back(t);
    }
  } else if (!v.is_null()) {
    std::string t = clean_ws(jdump(v), 160);
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

// Merges the items of every alias present, in the order of the keys, where first_present would
// stop at one. The same reason can appear under two aliases, so duplicates are removed after
// merging.
std::vector<std::string> gather(const Json& data, std::initializer_list<const char*> keys) {
  std::vector<std::string> out;
  for (const char* k : keys) {
    if (!jhas(data, k)) continue;
    auto items = list_items(jget(data, k));
    out.insert(out.end(), items.begin(), items.end());
  }
  return dedup_ci(out);
}

// Models write NaN, Infinity and -Infinity as bare words: outside strings they become null and
// numbers beyond double range (which the JSON reader keeps as their text).
std::string bare_numbers_fixed(const std::string& t) {
  std::string out;
  out.reserve(t.size());
  bool in_str = false, esc = false;
  char prev = 0;  // last non-blank character outside strings
  auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    // String contents are copied unchanged, so the word NaN in a comment survives. The esc flag
    // makes an escaped quote stay inside the string and not end it.
    if (in_str) {
      out.push_back(c);
      if (esc) esc = false;
      else if (c == '\\') esc = true;
      else if (c == '"') in_str = false;
      continue;
    }
    // A value can start only after one of these characters in an array or object, so the words are
    // replaced nowhere else.
    if (prev == ':' || prev == ',' || prev == '[') {
      bool done = false;
      for (auto [word, repl] : {std::pair<const char*, const char*>{"NaN", "null"},
                                {"-Infinity", "-1e999"},
                                {"Infinity", "1e999"}}) {
        std::size_t n = std::char_traits<char>::length(word);
        // The next character must not continue an identifier, so a longer word such as NaNs is
        // left alone. "-Infinity" needs its own entry: once the minus was copied, prev would be
        // '-' and "Infinity" would no longer be tested.
        if (t.compare(i, n, word) == 0 && (i + n == t.size() || !ident(t[i + n]))) {
          out += repl;
          // The loop adds the last step itself, hence n - 1. Setting prev to an ordinary character
          // marks the value as written, so nothing more is replaced until the next separator.
          i += n - 1;
          prev = 'x';
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    out.push_back(c);
    if (c == '"') in_str = true;
    if (!std::isspace(static_cast<unsigned char>(c))) prev = c;
  }
  return out;
}

// The entry point for every parse of model text in this parser, so the list check, the main
// attempt and the quote repair all accept the same bare words.
std::optional<Json> read_model_json(const std::string& t, std::string* err = nullptr) {
  return try_parse_json(bare_numbers_fixed(t), err);
}

// A confidence as a number: numbers beyond double range (kept as text by the reader, or given as
// text) read as infinite or zero, so that they clamp.
std::optional<double> confidence_number(const Json& v) {
  // NaN counts as no confidence at all and not as a number to clamp. Ordinary numbers leave here;
  // the rest of the function deals with texts that number_of does not accept.
  if (auto d = number_of(v)) return std::isnan(*d) ? std::nullopt : d;
  if (!v.is_string()) return std::nullopt;
  std::string s = text::trim(v.get<std::string>());
  std::replace(s.begin(), s.end(), ',', '.');
  const char* b = s.data();
  const char* e = b + s.size();
  // from_chars does not accept a leading plus sign.
  if (b != e && *b == '+') ++b;
  double d = 0;
  auto [p, ec] = std::from_chars(b, e, d);
  // Continues only when the whole text is a well-formed number that does not fit a double. Words,
  // trailing characters and everything else give nullopt.
  if (ec != std::errc::result_out_of_range || p != e) return std::nullopt;
  const std::size_t x = s.find_first_of("eE");
  // from_chars reports the same error for too large and too small, so the sign of the exponent
  // tells them apart: 1e-999 becomes 0 and 1e999 becomes infinity, which the caller clamps to 1.
  const bool tiny = x != std::string::npos && x + 1 < s.size() && s[x + 1] == '-';
  if (tiny) return 0.0;
  return s.front() == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
}

// The candidate JSON text of an answer: the fenced piece, then the first balanced object.
std::string json_candidate(const std::string& text) {
  std::string cand = text;
  if (text.find("```") != std::string::npos) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (true) {
      std::size_t f = text.find("```", pos);
      // Splitting at the fence marks leaves the text outside fences at even positions and the text
      // inside at odd ones. A fence that is never closed still puts the rest of the answer at
      // position 1, so a cut-off reply is considered too.
      parts.push_back(text.substr(pos, f == std::string::npos ? std::string::npos : f - pos));
      if (f == std::string::npos) break;
      pos = f + 3;
    }
    std::vector<std::string> pieces;
    for (std::size_t i = 1; i < parts.size(); i += 2) {
      std::string p = text::trim(parts[i]);
      if (p.empty()) continue;
      // The language tag after the opening fence would otherwise stay in front of the JSON, so it
      // goes together with a colon or blanks behind it.
      if (text::starts_with_ci(p, "json")) {
        p.erase(0, 4);
        std::size_t k = 0;
        while (k < p.size() && (p[k] == ':' || p[k] == ' ' || p[k] == '\r' || p[k] == '\n' || p[k] == '\t')) ++k;
        p.erase(0, k);
      }
      pieces.push_back(p);
    }
    if (!pieces.empty()) {
      // Prefers the longest piece that has both braces, so a short example next to the real answer
      // loses; only without such a piece does the longest of any kind win. The pointer refers into
      // pieces, so the text is copied before that vector goes out of scope.
      const std::string* best = nullptr;
      for (const auto& p : pieces)
        if (p.find('{') != std::string::npos && p.find('}') != std::string::npos && (!best || p.size() > best->size()))
          best = &p;
      if (!best)
        for (const auto& p : pieces)
          if (!best || p.size() > best->size()) best = &p;
      cand = *best;
    }
  }
  // A JSON list whose first item is an object stays whole so that the item can be taken; any
  // other list goes to the first-brace scan.
  if (std::string t = text::trim(cand); !t.empty() && t.front() == '[') {
    // Without this check the brace scan would cut the first object out of the list, and the caller
    // could not note json_is_list_take_first.
    auto list = read_model_json(t);
    if (list && list->is_array() && !list->empty() && (*list)[0].is_object()) return t;
  }
  std::size_t open = cand.find('{');
  // With no brace there is nothing to cut, so the text goes back as it is and the caller's parse
  // decides.
  if (open == std::string::npos) return cand;
  int depth = 0;
  // Braces inside strings must not count: in {"comment": "wall } ahead"} the first closing brace
  // belongs to the comment. The scan starts on the opening brace, so depth is 1 after the first
  // character and returns to 0 at its partner.
  bool in_str = false, esc = false;
  for (std::size_t i = open; i < cand.size(); ++i) {
    char c = cand[i];
    if (in_str) {
      if (esc) esc = false;
      else if (c == '\\') esc = true;
      else if (c == '"') in_str = false;
      continue;
    }
    if (c == '"') in_str = true;
    else if (c == '{') ++depth;
    else if (c == '}' && --depth == 0) return cand.substr(open, i - open + 1);
  }
  // The object never closed, as in a truncated reply. The whole candidate is returned and left to
  // the parser to accept or refuse.
  return cand;
}

// The common form of a failed parse: decision "unknown", a readable comment and one
// machine-readable note in warnings. parsed_ok and raw_json are not set here, so they keep their
// defaults.
ParsedGuardReply unknown_reply(const char* comment, const char* note) {
  ParsedGuardReply r;
  r.decision = "unknown";
  r.comment = comment;
  r.warnings = {note};
  return r;
}

}  // namespace

// Cuts out a JSON candidate, parses it, reads each field through its aliases and then fills gaps:
// the decision from the text, the comment from blockers or reasons, the reasons from the comment.
// Repairs and fallbacks such as list unwrapping, clamping and inference leave a note in warnings.
// An unusable answer yields the unknown reply, and standard exceptions are turned into it as well,
// so callers should test parsed_ok and decision and not wait for a throw.
ParsedGuardReply GPTGuard::_parse_trade_guard_response(const std::string& raw_text) const {
  try {
    // The local variable shares its name with the namespace text. This works because a name before
    // :: is looked up only among namespaces, types and templates.
    std::string text = text::trim(raw_text);
    if (text.empty()) return unknown_reply("empty_response: модель вернула пустой ответ.", "empty_raw_text");
    std::string cand = json_candidate(text);
    ParsedGuardReply r;
    Json data;
    std::string err;
    auto parsed = read_model_json(cand, &err);
    if (parsed && parsed->is_object()) {
      data = std::move(*parsed);
    } else if (parsed && parsed->is_array() && !parsed->empty() && (*parsed)[0].is_object()) {
      data = (*parsed)[0];
      r.warnings.push_back("json_is_list_take_first");
    } else {
      // Here the parse itself succeeded, with a scalar or an unsuitable list, so there is no
      // parser message and one is supplied for the log.
      if (parsed) err = "JSON is not an object";
      // Quotes are swapped only when the candidate has no double quote: {'decision':'warn'}
      // becomes valid JSON. With double quotes present, an apostrophe inside a comment would turn
      // into a stray quote.
      if (cand.find('\'') != std::string::npos && cand.find('"') == std::string::npos) {
        std::string swapped = cand;
        std::replace(swapped.begin(), swapped.end(), '\'', '"');
        auto again = read_model_json(swapped);
        if (again && again->is_object()) {
          data = std::move(*again);
          r.warnings.push_back("single_quotes_fixed");
        }
      }
      // data is still null unless one of the branches above filled it, so this one test covers
      // every failed attempt.
      if (!data.is_object()) {
        QB_LOG_WARNING(logger, "[AI_TRADE_GUARD] Не удалось распарсить ответ модели как JSON: {} | raw={}", err,
                       text::py_repr(text::utf8_slice(text, 0, 500)));
        return unknown_reply("parse_error: модель вернула некорректный JSON.", "json_parse_error");
      }
    }

    bool found = false;
    // dv and the other values looked up below are references into data, so data must stay
    // unchanged until the last of them has been read.
    const Json& dv = first_present(data, {"decision", "verdict", "action", "result", "trade_decision", "final_decision"}, &found);
    // A null decision ends the alias search and becomes "unknown". For {"decision": null,
    // "action": "reject"} the action is therefore not read as a field, but the inference below
    // finds the word in the text.
    r.decision = found ? norm_decision(value_text(dv)) : "unknown";
    const Json& cv = first_present(data, {"comment", "reason", "explain", "explanation", "message", "details", "summary"}, &found);
    r.comment = found ? clean_ws(value_text(cv), 900) : "";
    const Json& conf = first_present(data, {"confidence", "conf", "score", "probability", "p"}, &found);
    if (found) {
      if (auto d = confidence_number(conf)) {
        // Out-of-range values are clamped, not rescaled: 72 becomes 1 and -0.2 becomes 0, each
        // with a warning. A value that cannot be read as a number leaves confidence unset and adds
        // no warning.
        if (*d < 0) {
          *d = 0;
          r.warnings.push_back("confidence_clamped_low");
        } else if (*d > 1) {
          *d = 1;
          r.warnings.push_back("confidence_clamped_high");
        }
        r.confidence = *d;
      }
    }
    const Json& rc = first_present(data, {"reason_code", "code", "risk_code", "block_code", "id"}, &found);
    // A null or blank code leaves reason_code untouched, and a code outside the schema's list is
    // accepted as text.
    if (found && !rc.is_null()) {
      std::string t = clean_ws(value_text(rc), 64);
      if (!t.empty()) r.reason_code = t;
    }
    r.reasons = gather(data, {"reasons", "violations", "risk_factors", "risks", "notes", "why", "because"});
    r.blockers = gather(data, {"blockers", "hard_blockers", "reject_reasons", "must_not_trade", "do_not_trade"});
    r.recommendations =
        gather(data, {"recommendations", "recommendation", "actions", "next_steps", "what_to_do", "tips"});

    // Runs only for "unknown", so a decision that was recognised is never overridden by words in
    // the comment.
    if (r.decision == "unknown") {
      std::string probe = lower_u(r.comment + " " + text);
      if (auto inferred = infer_decision(probe)) {
        r.decision = *inferred;
        r.warnings.push_back("decision_inferred_" + *inferred);
      }
    }
    // Has to come before the reasons are derived. With blockers "wide spread" and "thin book" and
    // no comment or reasons, the comment becomes "wide spread ; thin book", and for a reject the
    // next block splits it back into two reasons.
    if (r.comment.empty()) {
      const auto& src = !r.blockers.empty() ? r.blockers : r.reasons;
      std::string joined;
      for (std::size_t i = 0; i < src.size() && i < 4; ++i) joined += (i ? " ; " : "") + src[i];
      r.comment = clean_ws(joined, 900);
    }
    if ((r.decision == "warn" || r.decision == "reject") && r.reasons.empty()) {
      std::vector<std::string> parts;
      for (const auto& p : split_any(r.comment, ";\r\n")) {
        std::string t = clean_ws(p, 160);
        if (!t.empty()) parts.push_back(t);
        // Stops at five, the most the prompt asks for. Reasons that the model supplied itself are
        // not limited in number here.
        if (parts.size() == 5) break;
      }
      if (!parts.empty()) {
        r.reasons = dedup_ci(parts);
        r.warnings.push_back("reasons_derived_from_comment");
      } else {
        // Nothing to derive from: the warn or reject still stands, and only this note tells the
        // caller that it came without an explanation.
        r.warnings.push_back("missing_reasons_for_warn_reject");
      }
    }
    // The move comes last because the references taken above point into data.
    r.raw_json = std::move(data);
    // Means that a JSON object was read, not that a decision was found: decision can still be
    // "unknown" here.
    r.parsed_ok = true;
    return r;
  } catch (const std::exception& e) {
    // Logs raw_text, since the trimmed copy belongs to the try block and is out of scope here. The
    // excerpt is limited to 500 so that a long answer does not flood the log.
    QB_LOG_WARNING(logger, "[AI_TRADE_GUARD] Не удалось распарсить ответ модели как JSON: {} | raw={}", e.what(),
                   text::py_repr(text::utf8_slice(raw_text, 0, 500)));
    return unknown_reply("parse_error: модель вернула некорректный JSON.", "json_parse_error");
  }
}

}  // namespace qb
