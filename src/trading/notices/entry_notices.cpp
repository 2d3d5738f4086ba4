// Trade entry notices: the refusal notice, the phase-one notice, the entry-filled notice, the open
// banner with its voice announcement, the entry chart and the chart photo sender.
#include "accounting/charts.hpp"
#include "market/data_handler.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/text.hpp"
#include "platform/telegram/bot_api.hpp"
#include "runtime/runtime_paths.hpp"
#include "trading/ai_decision_texts.hpp"
#include "trading/trading_util.hpp"
#include "trading/notices/entry_notices.hpp"
#include "trading/notices/operator_notices.hpp"
#include "trading/notices/voice_announcer.hpp"
#include "trading/trade_parameters.hpp"

#include <spdlog/spdlog.h>

#include <cmath>
#include <exception>
#include <filesystem>
#include <regex>
#include <vector>

namespace qb {

namespace fs = std::filesystem;
namespace adt = ai_decision_texts;

namespace {

// Lookup that never throws: a non-object or a missing key yields one shared static null, so
// lookups can be chained, as with filters_snapshot. The result is a reference into `o`, so `o`
// must outlive it.
const Json& nt_field(const Json& o, const char* k) {
  static const Json null_json = nullptr;
  if (!o.is_object()) return null_json;
  auto it = o.find(k);
  return it == o.end() ? null_json : *it;
}

// Decides whether a field counts as filled in. Null, blank text and empty arrays or objects do
// not; `false` and 0 do, so a zero price is still printed.
bool nt_present(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !text::trim(v.get<std::string>()).empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// A value as the notices nt_show it: text as it is, numbers in their shortest form.
std::string nt_show(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return text::py_bool(v.get<bool>());
  // Integers are tested before the general number case because is_number() is true for them as
  // well; in the other order 5 would be formatted as a double.
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number()) return text::py_float(v.get<double>());
  if (v.is_null()) return "None";
  return v.dump();
}

// The order of the keys is their priority, and a key holding blank text or an empty container is
// passed over like a missing one. The callers check the result with nt_present before printing it.
const Json& nt_first_of(const Json& o, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (nt_present(nt_field(o, k))) return nt_field(o, k);
  return nt_field(o, "");
}

// Anything that is not a string comes back as empty text, so a number or an object in a text field
// is treated as missing and the caller's fallback applies.
std::string nt_trimmed(const Json& v) { return v.is_string() ? text::trim(v.get<std::string>()) : std::string(); }

std::string nt_fixed(double v, int d) { return text::fmt_fixed(v, d); }

// Turns a list into numbered lines. Blank entries are dropped without using up a number: ["a", "
// ", "b"] gives "1) a" and "2) b". At most max_n entries are printed and the rest are left out
// silently.
std::string nt_numbered(const Json& items, std::size_t max_n) {
  std::string out;
  std::size_t n = 0;
  if (!items.is_array()) {
    // A single value instead of a list becomes item 1. Non-text values are rendered by nt_show and
    // wrapped in Json again, because nt_trimmed returns text only for strings.
    if (nt_present(items)) out = "1) " + nt_trimmed(items.is_string() ? items : Json(nt_show(items)));
    return out;
  }
  for (const auto& it : items) {
    const std::string t = text::trim(nt_show(it));
    if (t.empty()) continue;
    if (n == max_n) break;
    ++n;
    if (!out.empty()) out += "\n";
    out += std::to_string(n) + ") " + t;
  }
  return out;
}

}  // namespace

// Returns the first non-blank filter text. Fields of the signal itself win over those in its
// snapshot, and in both lists the post_ml variants are tried before the plain ones. Empty when
// there is none, and the callers then leave the block out.
std::string EntryNotices::_entry_filter_summary(const Json& signal) {
  for (const char* k : {"filters_msg_post_ml", "filters_summary_post_ml", "filters_msg", "filters_summary", "filters_text"})
    if (auto t = nt_trimmed(nt_field(signal, k)); !t.empty()) return t;
  // A missing or malformed snapshot needs no check here: nt_field gives null, and every lookup in
  // the second loop then gives blank text.
  const Json& snap = nt_field(signal, "filters_snapshot");
  for (const char* k : {"filters_msg_post_ml", "filters_summary_post_ml", "summary_msg_post_ml", "summary_post_ml",
                        "summary_msg", "filters_msg", "filters_summary", "summary"})
    if (auto t = nt_trimmed(nt_field(snap, k)); !t.empty()) return t;
  return {};
}

// Needs both a probability and a threshold, otherwise it returns empty text. The comparison uses
// the unrounded values while the print rounds them, so 0.5996 against 0.6 reads "0.600 (< 0.60)".
// The leading line break belongs to the result, because the banner appends it directly.
std::string EntryNotices::_ml_filter_line(const Json& signal) {
  auto p = json_finite(nt_field(signal, "ml_proba"));
  auto thr = json_finite(nt_field(signal, "ml_threshold_used"));
  if (!thr) thr = json_finite(nt_field(signal, "ml_thr"));
  if (!p || !thr) return {};
  return "\nML-фильтр: " + nt_fixed(*p, 3) + " (" + (*p >= *thr ? ">=" : "<") + " " + nt_fixed(*thr, 2) + ")";
}

// Collects the optional tail shared by the phase-one notice and the open banner: breakout text,
// filter summary, guard line and guard explanation, each only when it has content. `w.signal` is
// dereferenced unchecked and must be set.
std::string EntryNotices::_entry_extra_blocks(const EntryWork& w) const {
  const Json& sig = *w.signal;
  const Json& af = w.params.ai_fields;
  std::vector<std::string> blocks;
  if (auto b = nt_trimmed(nt_field(sig, "breakout_msg")); !b.empty()) blocks.push_back(b);
  if (auto f = _entry_filter_summary(sig); !f.empty()) blocks.push_back(f);
  std::string decision;
  // The entry parameters' AI fields outrank the signal's, and within each source the effective
  // verdict outranks the raw decision. The value is lowercased because the badge choice below
  // compares with lowercase words.
  for (auto [src, k] : {std::pair{&af, "ai_effective"}, std::pair{&af, "ai_decision"}, std::pair{&sig, "ai_effective"},
                        std::pair{&sig, "ai_decision"}}) {
    decision = text::to_lower(nt_trimmed(nt_field(*src, k)));
    if (!decision.empty()) break;
  }
  if (!decision.empty()) {
    // Only "reject" and "warn" have badges of their own; every other non-empty decision gets the
    // check mark.
    const char* badge = decision == "reject" ? "❌" : (decision == "warn" ? "⚠️" : "✅");
    std::string mode = nt_trimmed(nt_field(af, "ai_mode"));
    if (mode.empty()) mode = nt_trimmed(nt_field(sig, "ai_mode"));
    if (mode.empty()) mode = "advisory";
    std::string line = std::string("AI Trade Guard: ") + badge + " " + decision + " (mode=" + mode + ")";
    std::string model = nt_trimmed(nt_field(af, "ai_model"));
    if (model.empty()) model = nt_trimmed(nt_field(sig, "ai_model"));
    if (!model.empty()) line += " | model=" + model;
    // Here the presence of the key decides, not its content: an `ai_called` in the entry
    // parameters hides the signal's one even when it is null.
    const Json& called = af.is_object() && af.contains("ai_called") ? af["ai_called"] : nt_field(sig, "ai_called");
    // The skip reason is added only for an explicit boolean false. A missing or non-boolean value
    // says nothing about whether the model was asked, so the line stays as it is.
    if (called.is_boolean() && !called.get<bool>()) {
      std::string skip;
      for (auto [src, k] : {std::pair{&af, "ai_skip_reason"}, std::pair{&af, "ai_reason"},
                            std::pair{&sig, "ai_skip_reason"}, std::pair{&sig, "ai_reason"}}) {
        skip = nt_trimmed(nt_field(*src, k));
        if (!skip.empty()) break;
      }
      if (!skip.empty()) line += " | skipped: " + skip;
    }
    blocks.push_back(line);
    // Takes each field on its own from the entry parameters, or from the signal when it is blank
    // there, so one explanation can combine both sources.
    auto pick = [&](const char* k) -> Json {
      if (nt_present(nt_field(af, k))) return nt_field(af, k);
      return nt_field(sig, k);
    };
    adt::ExplanationInput in;
    in.ai_decision = decision;
    in.ai_effective = pick("ai_effective");
    in.ai_reasons = pick("ai_reasons");
    in.ai_recommendations = pick("ai_recommendations");
    in.ai_comment = pick("ai_comment");
    in.ai_provider_score_line = pick("ai_provider_score_line");
    // Votes are chosen by type rather than by content: an array in the entry parameters wins even
    // when it is empty, unlike the fields that go through `pick`.
    in.ai_provider_votes = nt_field(af, "ai_provider_votes").is_array() ? nt_field(af, "ai_provider_votes")
                                                                       : nt_field(sig, "ai_provider_votes");
    in.ai_contexts = pick("ai_contexts");
    in.ai_final_decision = pick("ai_final_decision");
    in.ai_aggregator = pick("ai_aggregator");
    in.orderbook_ctx = nt_field(sig, "orderbook_ctx");
    in.stats_ctx = nt_field(sig, "stats_ctx");
    const std::string ml = _ml_filter_line(sig);
    if (!ml.empty()) in.ml_line = ml;
    in.include_reasons = true;
    in.include_recommendations = true;
    in.include_comment = true;
    const std::string block = adt::_build_ai_decision_explanation_block(in);
    if (!text::trim(block).empty()) blocks.push_back(block);
  }
  std::string out;
  for (const auto& b : blocks) {
    if (!out.empty()) out += "\n";
    out += b;
  }
  return out;
}

// The refusal notice's text; `prepared` tells the guard's own text apart (sent as it is).
std::string EntryNotices::_entry_refusal_text(const Json& sig, const std::string& symbol, const std::string& side,
                                              const std::string& mode, bool& prepared) {
  // Three texts are possible: the signal's ready-made `tg_reject_text`, a technical refusal made
  // without the guard, and the full guard refusal. Only the first sets `prepared`, which the
  // sender uses to choose its route.
  std::string text_out;
  prepared = false;
  const std::string ml_summary = adt::_build_ai_ml_summary_line(sig);
  const std::string filters = _entry_filter_summary(sig);
  // The toolbox sign is put in front only when the summary does not already start with it, so it
  // never appears twice.
  const std::string filters_line =
      filters.empty() ? std::string() : (filters.rfind("🧰", 0) == 0 ? filters : "🧰 " + filters);
  // Reasons, recommendations and comment are switched off in this block because the guard refusal
  // below prints them in sections of its own. `with_ml` is false there for the same reason: that
  // text adds the ML summary itself.
  auto explanation = [&](const Json& comment, bool with_ml) {
    adt::ExplanationInput in;
    in.ai_decision = nt_field(sig, "ai_decision");
    in.ai_effective = nt_field(sig, "ai_effective");
    in.ai_reasons = nt_field(sig, "ai_reasons");
    in.ai_recommendations = nt_field(sig, "ai_recommendations");
    in.ai_comment = comment;
    in.ai_provider_score_line = nt_field(sig, "ai_provider_score_line");
    in.ai_provider_votes = nt_field(sig, "ai_provider_votes");
    in.ai_contexts = nt_field(sig, "ai_contexts");
    in.ai_final_decision = nt_field(sig, "ai_final_decision");
    in.ai_aggregator = nt_field(sig, "ai_aggregator");
    in.orderbook_ctx = nt_field(sig, "orderbook_ctx");
    in.stats_ctx = nt_field(sig, "stats_ctx");
    if (with_ml && !ml_summary.empty()) in.ml_line = ml_summary;
    in.include_reasons = false;
    in.include_recommendations = false;
    in.include_comment = false;
    return adt::_build_ai_decision_explanation_block(in);
  };
  const Json& entry = nt_first_of(sig, {"price", "entry_price", "entry"});
  const Json& sl = nt_first_of(sig, {"stop_loss_price", "sl_price", "sl"});
  const Json& tp = nt_first_of(sig, {"take_profit_price", "tp_price", "tp"});
  const std::string eff = text::to_lower(nt_trimmed(nt_field(sig, "ai_effective")));
  const std::string dec = text::to_lower(nt_trimmed(nt_field(sig, "ai_decision")));

  if (auto t = nt_trimmed(nt_field(sig, "tg_reject_text")); !t.empty()) {
    prepared = true;
    text_out = t;
    const std::string block = explanation(nt_field(sig, "ai_comment"), true);
    if (!text::trim(block).empty()) text_out += "\n\n" + block;
  } else if (eff != "reject" && dec != "warn" && dec != "reject") {
    // Reached when the effective verdict is not "reject" and the raw decision is neither "warn"
    // nor "reject". A signal without AI fields lands here, and so does one whose effective verdict
    // alone is "warn".
    std::vector<std::string> L{"⛔️ Вход отменён (технический риск-фильтр)", "", "Символ: `" + symbol + "`",
                               "Сторона: `" + side + "`", "Режим: `" + mode + "`",
                               "AI: не вызывался для этого отклонения"};
    if (nt_present(entry)) L.push_back("Entry: `" + nt_show(entry) + "`");
    if (nt_present(sl)) L.push_back("SL: `" + nt_show(sl) + "`");
    if (nt_present(tp)) L.push_back("TP: `" + nt_show(tp) + "`");
    // The wording falls back from `reject_text` to `reject_reason` to a fixed sentence, and code
    // and source have defaults too, so the notice always states a reason and its origin.
    std::string reason = nt_trimmed(nt_field(sig, "reject_text"));
    if (reason.empty()) reason = nt_trimmed(nt_field(sig, "reject_reason"));
    if (reason.empty()) reason = "Расчёт параметров входа отклонён до вызова AI.";
    L.push_back("Причина: " + reason);
    std::string code = nt_trimmed(nt_field(sig, "reject_code"));
    if (code.empty()) code = "risk_reject";
    std::string source = nt_trimmed(nt_field(sig, "reject_source"));
    if (source.empty()) source = "risk_engine";
    L.push_back("code=" + code + " source=" + source);
    if (!ml_summary.empty()) {
      L.push_back("");
      L.push_back(ml_summary);
    }
    if (!filters_line.empty()) {
      L.push_back("");
      L.push_back(filters_line);
    }
    for (std::size_t i = 0; i < L.size(); ++i) text_out += (i ? "\n" : "") + L[i];
  } else {
    std::vector<std::string> L{"⛔️ Вход отменён AI Trade Guard", "", "Символ: `" + symbol + "`",
                               "Сторона: `" + side + "`"};
    // The guard's own mode is shown when the signal has one; otherwise the mode given by the
    // caller stands in.
    std::string ai_mode = nt_trimmed(nt_field(sig, "ai_mode"));
    if (ai_mode.empty()) ai_mode = mode;
    L.push_back("Режим: `" + ai_mode + "`");
    // One of the two verdicts is enough to print this line; the other one then shows as "n/a".
    if (nt_present(nt_field(sig, "ai_decision")) || nt_present(nt_field(sig, "ai_effective"))) {
      const std::string d = nt_present(nt_field(sig, "ai_decision")) ? nt_show(nt_field(sig, "ai_decision")) : "n/a";
      const std::string e = nt_present(nt_field(sig, "ai_effective")) ? nt_show(nt_field(sig, "ai_effective")) : "n/a";
      L.push_back("Решение: `" + d + "` → итог: `" + e + "`");
    }
    std::vector<std::string> rr;
    if (nt_present(nt_field(sig, "rr"))) rr.push_back("RR=" + nt_show(nt_field(sig, "rr")));
    if (nt_present(nt_field(sig, "rr_net"))) rr.push_back("RR_net=" + nt_show(nt_field(sig, "rr_net")));
    if (!rr.empty()) L.push_back(rr.size() == 2 ? rr[0] + " • " + rr[1] : rr[0]);
    L.push_back("Entry: `" + (nt_present(entry) ? nt_show(entry) : std::string("n/a")) + "`");
    if (nt_present(sl)) L.push_back("SL: `" + nt_show(sl) + "`");
    if (nt_present(tp)) L.push_back("TP: `" + nt_show(tp) + "`");
    std::vector<std::string> items;
    if (nt_present(nt_field(sig, "ai_model"))) items.push_back("model=" + nt_show(nt_field(sig, "ai_model")));
    if (nt_field(sig, "ai_called").is_boolean())
      items.push_back(std::string("called=") + text::py_bool(nt_field(sig, "ai_called").get<bool>()));
    const Json& code = nt_first_of(sig, {"ai_code", "ai_reason_code", "reason_code"});
    if (nt_present(code)) items.push_back("code=" + nt_show(code));
    // The string check drops confidences given as text, even where they could be read as a number;
    // only real JSON numbers are printed, with two decimals.
    if (auto c = json_finite(nt_field(sig, "ai_confidence")); c && !nt_field(sig, "ai_confidence").is_string())
      items.push_back("conf=" + nt_fixed(*c, 2));
    if (!items.empty()) {
      std::string l;
      for (std::size_t i = 0; i < items.size(); ++i) l += (i ? " " : "") + items[i];
      L.push_back(l);
    }
    if (auto r = nt_numbered(nt_field(sig, "ai_reasons"), 10); !r.empty()) {
      L.push_back("");
      L.push_back("Причины:");
      L.push_back(r);
    }
    // The plural field wins when it has content, then the singular one is tried. Either may be a
    // list or a single text, since nt_numbered handles both.
    const Json& recs = nt_present(nt_field(sig, "ai_recommendations")) ? nt_field(sig, "ai_recommendations")
                                                                  : nt_field(sig, "ai_recommendation");
    if (auto r = nt_numbered(recs, 10); !r.empty()) {
      L.push_back("");
      L.push_back("Рекомендации:");
      L.push_back(r);
    }
    const Json& ob = nt_field(sig, "orderbook_ctx");
    const Json& st = nt_field(sig, "stats_ctx");
    std::string ob_line, st_line;
    if (ob.is_object() && !ob.empty()) {
      std::vector<std::string> parts;
      if (auto s = json_finite(nt_field(ob, "spread_bps"))) parts.push_back("spread=" + nt_fixed(*s, 1) + "bps");
      // The sign is always printed, so the side of the imbalance is visible: 0.25 gives
      // "imb=+0.25" and -0.25 gives "imb=-0.25".
      if (auto im = json_finite(nt_field(ob, "imbalance"))) parts.push_back("imb=" + fmt::format("{:+.2f}", *im));
      if (!parts.empty()) ob_line = "Стакан: " + (parts.size() == 2 ? parts[0] + " | " + parts[1] : parts[0]);
    }
    // "No data" is printed only for an explicit has_data=false. A non-empty context without that
    // flag reads "ok", and an absent or empty context gives no line at all.
    if (st.is_object() && !st.empty())
      st_line = nt_field(st, "has_data").is_boolean() && !nt_field(st, "has_data").get<bool>() ? "Статистика: нет данных"
                                                                                           : "Статистика: ok";
    if (!ob_line.empty() || !st_line.empty()) {
      L.push_back("");
      if (!ob_line.empty()) L.push_back(ob_line);
      if (!st_line.empty()) L.push_back(st_line);
    }
    std::string comment = adt::_build_ai_comment_block(nt_field(sig, "ai_comment"), nt_field(sig, "ai_provider_score_line"),
                                                        nt_field(sig, "ai_provider_votes"));
    // When the comment block comes out blank, the plain reason and then the skip reason take its
    // place, so the section is omitted only if all three are empty.
    if (text::trim(comment).empty()) {
      comment = nt_trimmed(nt_field(sig, "ai_reason"));
      if (comment.empty()) comment = nt_trimmed(nt_field(sig, "ai_skip_reason"));
    }
    if (!text::trim(comment).empty()) {
      L.push_back("");
      L.push_back("Комментарий AI:");
      L.push_back(comment);
    }
    if (!ml_summary.empty()) {
      L.push_back("");
      L.push_back(ml_summary);
    }
    Json cm = nt_present(nt_field(sig, "ai_comment")) ? nt_field(sig, "ai_comment") : nt_field(sig, "ai_reason");
    const std::string block = explanation(cm, false);
    if (!text::trim(block).empty()) {
      L.push_back("");
      L.push_back(block);
    }
    if (!filters_line.empty()) {
      L.push_back("");
      L.push_back(filters_line);
    }
    for (std::size_t i = 0; i < L.size(); ++i) text_out += (i ? "\n" : "") + L[i];
  }
  return text_out;
}

// Builds the text first and sends it afterwards. A failure while building drops the notice without
// a log line, whereas an error from sending reaches the caller. The arguments are references used
// by a coroutine, so they must stay alive until it finishes.
boost::asio::awaitable<void> EntryNotices::_send_entry_refusal_notice(const Json& sig, const std::string& symbol,
                                                                     const std::string& side, const std::string& mode) {
  std::string text_out;
  bool prepared = false;
  try {
    text_out = _entry_refusal_text(sig, symbol, side, mode, prepared);
  } catch (const std::exception&) {
    co_return;
  }
  // A ready-made guard text goes straight to Telegram as it stands; the texts composed here take
  // the general `_notify` route. Both use the WARNING level.
  if (prepared) co_await notices()._tg_send_text(text_out, "WARNING");
  else co_await notices()._notify(text_out, std::string("WARNING"));
}

// Shows the planned quantity, stop and target in the already formatted strings of the entry work,
// before any fill figures. `reused` changes only the heading. Repeated calls are not filtered, so
// each one sends a message.
boost::asio::awaitable<void> EntryNotices::_send_phase_one_notice(const EntryWork& w, const std::string& entry_cid,
                                                                 bool reused) {
  std::string t = reused ? "🟡 Продолжаю сделку по существующему ENTRY…" : "🟡 Открываю позицию…";
  t += "\n\nСимвол: `" + w.symbol + "`\nСторона: `" + w.side + "`\nQty: `" + w.qty_str + "`\nПлан SL: `" + w.sl_str +
       "`\nПлан TP: `" + w.tp_str + "`\nCID: `" + entry_cid + "`\n";
  if (w.intent_id) t += "Intent: `" + *w.intent_id + "`\n";
  const std::string extra = _entry_extra_blocks(w);
  if (!extra.empty()) t += "\n\n" + extra;
  co_await notices()._tg_send_text(t, "IMPORTANT");
}

// Sends one message per distinct fill state. Quantity and average price are part of the key, so
// the same order reported first with 0.5 and later with 1.0 is announced twice, while an identical
// repeat is dropped.
boost::asio::awaitable<void> EntryNotices::_send_entry_filled_notice(const EntryWork& w, int64_t order_id, double qty,
                                                                    double avg, const std::string& entry_cid) {
  const std::string key = w.symbol + "|" + std::to_string(order_id) + "|" + nt_fixed(qty, 8) + "|" + nt_fixed(avg, 10) + "|" +
                          entry_cid;
  if (_entry_filled_sent.count(key)) co_return;
  std::string t = "✅ ENTRY FILLED\n\nСимвол: `" + w.symbol + "`\nСторона: `" + w.side + "`\nQty: `" + nt_fixed(qty, 8) +
                  "`\nAvgPrice: `" + nt_fixed(avg, 10) + "`\norderId: `" + std::to_string(order_id) + "`\nCID: `" +
                  entry_cid + "`\n";
  if (w.intent_id) t += "Intent: `" + *w.intent_id + "`\n";
  co_await notices()._tg_send_text(t, "IMPORTANT");
  // Recorded only after the send returns: if sending throws, the key stays unset and a later call
  // can announce the fill again.
  _entry_filled_sent.insert(key);
}

// Builds the text of the open banner without sending it. Size and entry price come from the actual
// fill, the risk ratios from the plan, and the margin from the plan scaled to the fill.
std::string EntryNotices::_open_banner_text(const EntryWork& w, double qty, double avg, double fill_scale,
                                            const std::string& entry_cid) const {
  const Json& C = cfg();
  const Json& sig = *w.signal;
  const int p = w.precision;
  std::string banner;
  const double size = avg * qty;
  const Json* lev = cfg_find(C, "leverage");
  std::string leverage = "N/A";
  if (lev && !lev->is_null()) leverage = nt_show(*lev);
  // The planned margin covers the full quantity, so it is reduced to the filled share: 100 planned
  // with a fill_scale of 0.4 shows 40.
  const double margin = w.params.margin_used * fill_scale;
  const std::string rr_suffix = " (RR=" + nt_fixed(w.params.rr, 2) + "; RR_net=" + nt_fixed(w.params.rr_net, 2) + ")";
  // The formatted price strings are preferred over the calculated parameters, which serve only
  // when a string does not parse as a number. The banner thus shows the same levels as the
  // phase-one notice.
  const double sl = json_to_double(Json(w.sl_str)).value_or(w.params.sl_price);
  const double tp = json_to_double(Json(w.tp_str)).value_or(w.params.tp_price);
  banner = "✅ SL/TP выставлены\n🔵 Открыта новая позиция\n\nСимвол: `" + w.symbol + "`\nСторона: `" + w.side +
           "`\nОбъем: `" + decimal_text(qty) + "` (" + nt_fixed(size, 2) + " USDT)\nЦена входа: `" + nt_fixed(avg, p) +
           "`\n\nПлечо: `" + leverage + "x`\nМаржа: `$" + nt_fixed(margin, 2) + "`\n\n";
  // With trailing enabled the banner calls the stop initial, describes the trailing and names no
  // take-profit price. Without it, both fixed levels and the take-profit mode are shown.
  if (cfg_get<bool>(C, "position_management.trailing_stop_enabled", false)) {
    banner += "Stop-Loss (начальный): `" + nt_fixed(sl, p) + "`";
    std::vector<std::string> parts;
    std::string mode = text::to_upper(cfg_get<std::string>(C, "position_management.trailing_mode", "ATR"));
    if (mode.empty()) mode = "ATR";
    parts.push_back("режим: " + mode);
    // The distance is measured in ATR, so it is listed only in ATR mode and only when it is a
    // finite number; a distance of 2 prints as "2.00×ATR".
    if (const Json* d = cfg_find(C, "position_management.trailing_stop_distance_atr"); mode == "ATR" && d)
      if (auto v = json_finite(*d)) parts.push_back("дистанция: " + nt_fixed(*v, 2) + "×ATR");
    if (cfg_get<bool>(C, "position_management.break_even_enabled", false))
      if (const Json* r = cfg_find(C, "position_management.break_even_activation_rr"))
        if (auto v = json_finite(*r)) parts.push_back("BE после " + nt_fixed(*v, 2) + "R");
    banner += "\nТрейлинг-стоп: ";
    for (std::size_t i = 0; i < parts.size(); ++i) banner += (i ? ", " : "") + parts[i];
    banner += rr_suffix;
  } else {
    std::string mode = w.params.tp_mode_used;
    if (mode.empty()) mode = nt_trimmed(nt_field(sig, "tp_mode_used"));
    if (mode.empty()) mode = "RR";
    std::string det = w.params.tp_details;
    if (det.empty()) det = nt_trimmed(nt_field(sig, "tp_details"));
    banner += "Take-Profit: `" + nt_fixed(tp, p) + "`\nStop-Loss: `" + nt_fixed(sl, p) + "`";
    banner += "\nTP режим: `" + mode + "`";
    if (!det.empty()) banner += " (" + det + ")";
    banner += rr_suffix;
  }
  // No separator is needed: the ML line brings its own leading line break and is empty when the
  // signal has no ML figures.
  banner += _ml_filter_line(sig);
  banner += "\nCID: `" + entry_cid + "`";
  if (w.intent_id) banner += "\nIntent: `" + *w.intent_id + "`";
  const std::string extra = _entry_extra_blocks(w);
  if (!extra.empty()) banner += "\n\n" + extra;
  return banner;
}

// Announces an opened position once per key of position, order, quantity and average price, first
// in Telegram and then by voice. Errors from building, sending and speaking are caught here, so a
// failed notice does not interrupt the entry that awaits it.
boost::asio::awaitable<void> EntryNotices::_send_open_banner(const EntryWork& w, const std::string& position_key,
                                                            int64_t order_id, double qty, double avg,
                                                            double fill_scale, const std::string& entry_cid) {
  std::string banner;
  std::string key;
  try {
    banner = _open_banner_text(w, qty, avg, fill_scale, entry_cid);
    // The price is rounded to the symbol's precision in the key, so averages that differ only
    // beyond the displayed digits count as the same banner.
    key = position_key + "|" + std::to_string(order_id) + "|" + nt_fixed(qty, 8) + "|" + nt_fixed(avg, w.precision);
  } catch (const std::exception& e) {
    logger->warn("[{}] notices()._tg_send_text(open) failed: {}", w.symbol, e.what());
    co_return;
  }
  if (_open_banners_sent.count(key)) co_return;
  std::string err;
  try {
    co_await notices()._tg_send_text(banner, "IMPORTANT");
  } catch (const std::exception& e) {
    err = e.what();
  }
  if (!err.empty()) {
    logger->warn("[{}] notices()._tg_send_text(open) failed: {}", w.symbol, err);
    // The whole banner goes to the log when Telegram fails, so its content is not lost.
    logger->info("[TG/IMPORTANT] {}", banner);
  }
  // Recorded even after a failed send, unlike the entry-filled notice: the log already holds the
  // text, and a repeated call sends nothing more.
  _open_banners_sent.insert(key);
  // The voice is attempted even when Telegram failed, and its own errors are ignored because it is
  // only an addition to the banner.
  try {
    voice()._say_trade_open(w.symbol, w.side, avg);
  } catch (const std::exception&) {
  }
}

// Draws the entry chart, optionally sends it, and deletes it if it is not to be kept. Both
// `enabled` and a `when` of "entry" or "both" are required, and the defaults turn it off. Errors
// end in the log and do not reach the entry flow.
boost::asio::awaitable<void> EntryNotices::_draw_entry_chart(const EntryWork& w, UtcTime entry_time, double avg) {
  const Json& C = cfg();
  if (!cfg_get<bool>(C, "chart_settings.enabled", false)) co_return;
  const std::string when = text::to_lower(cfg_get<std::string>(C, "chart_settings.when", "off"));
  if (when != "both" && when != "entry") co_return;
  std::string err;
  try {
    fs::path dir = cfg_get<std::string>(C, "chart_settings.charts_directory", "trade_charts");
    // A relative directory is anchored below the writable code directory, so the result does not
    // depend on the process's working directory; an absolute one is used unchanged.
    if (dir.is_relative()) dir = get_writable_code_dir() / dir;
    fs::create_directories(dir);
    // Milliseconds are cut to whole seconds, 1700000000123 becoming 1700000000. The "_entry" in
    // the name matters: `_tg_send_photo_main` derives its tag from the path.
    const fs::path file = dir / (w.symbol + "_" + std::to_string(clock().now_ms() / 1000) + "_entry.png");
    std::shared_ptr<frame::Frame> history = std::make_shared<frame::Frame>();
    if (DataHandler* data_handler = deps_.data_handler ? deps_.data_handler() : nullptr) {
      std::string herr;
      // A failed history request is only logged. The frame stays empty and drawing is still
      // attempted with the entry price and levels.
      try {
        if (auto h = data_handler->get_full_history_for_signal(w.symbol)) *history = std::move(*h);
      } catch (const std::exception& e) {
        herr = e.what();
      }
      if (!herr.empty()) logger->warn("[{}] Не удалось получить историю для графика входа: {}", w.symbol, herr);
    }
    TradeChartOptions opt;
    opt.sl_price = json_to_double(Json(w.sl_str));
    opt.tp_price = json_to_double(Json(w.tp_str));
    if (w.signal->contains("entry_tf") && (*w.signal)["entry_tf"].is_string()) opt.entry_tf = (*w.signal)["entry_tf"];
    opt.output_path = file;
    // The drawing job captures its own copies and shares ownership of the history frame, so it
    // does not depend on `w` or on this coroutine's locals while it runs.
    const std::string symbol = w.symbol, side = w.side;
    auto draw = [history, symbol, side, entry_time, avg, opt] {
      return create_trade_chart("entry", symbol, *history, side, ChartTime(entry_time), avg, opt);
    };
    const bool drawn = co_await run_blocking(std::move(draw));
    if (drawn && cfg_get<bool>(C, "chart_settings.send_to_telegram", false)) {
      // Sending has its own error handling so that a Telegram failure is reported as such and the
      // clean-up below still runs.
      std::string serr;
      try {
        co_await _tg_send_photo_main(file.string(), "📈 Вход по `" + w.symbol + "` (сетап)");
      } catch (const std::exception& e) {
        serr = e.what();
      }
      if (!serr.empty()) logger->error("[{}] Не удалось отправить график входа в Telegram: {}", w.symbol, serr);
    }
    // Must come after the send, which reads the picture from this path. The error_code overload
    // keeps a failed removal from throwing.
    if (drawn && !cfg_get<bool>(C, "chart_settings.save_to_folder", true)) {
      std::error_code ec;
      fs::remove(file, ec);
    }
  } catch (const std::exception& e) {
    err = e.what();
  }
  if (!err.empty()) logger->error("[{}] Не удалось создать/отправить график входа: {}", w.symbol, err);
}

// Converts backtick markup to Telegram HTML. Outside and inside the spans the text is escaped, so
// "a<b `x&y`" becomes "a&lt;b <code>x&amp;y</code>".
std::string EntryNotices::_to_html_safe(const std::string& s) {
  // Code spans are cut out first (``` blocks, then `runs` without line breaks), the rest escaped.
  std::string out;
  std::size_t i = 0;
  std::string plain;
  // Text is gathered unescaped and written out in one go. This has to run before each span is
  // appended, or the span would land ahead of the text preceding it.
  auto flush = [&] {
    out += text::html_escape(plain, true);
    plain.clear();
  };
  while (i < s.size()) {
    if (s.compare(i, 3, "```") == 0) {
      // An opening fence without a closing one is not treated as a block; its backticks fall
      // through to the single-backtick rule below.
      const auto end = s.find("```", i + 3);
      if (end != std::string::npos) {
        flush();
        out += "<pre><code>" + text::html_escape(s.substr(i + 3, end - i - 3), true) + "</code></pre>";
        i = end + 3;
        continue;
      }
    }
    if (s[i] == '`') {
      std::size_t j = i + 1;
      while (j < s.size() && s[j] != '`' && s[j] != '\n') ++j;
      // A span needs its closing backtick on the same line and at least one character inside.
      // Otherwise the backtick is kept as ordinary text, so a stray one cannot swallow the rest of
      // the message.
      if (j < s.size() && s[j] == '`' && j > i + 1) {
        flush();
        out += "<code>" + text::html_escape(s.substr(i + 1, j - i - 1), true) + "</code>";
        i = j + 1;
        continue;
      }
    }
    plain += s[i];
    ++i;
  }
  flush();
  return out;
}

// Sends one picture at most once per path, with up to three attempts. Path and caption are taken
// by value, so they stay valid across the waits between attempts.
boost::asio::awaitable<void> EntryNotices::_tg_send_photo_main(std::string photo_path, std::string caption) {
  auto [bot, chat] = co_await notices()._get_tg_bot("main");
  if (!bot || !chat) {
    logger->info("[TG/PHOTO MAIN] {} — {}", photo_path, caption);
    co_return;
  }
  std::error_code ec;
  // Normalising the path lets different spellings of one file share a key; if that fails, the
  // plain absolute path is used.
  fs::path canon = fs::weakly_canonical(fs::absolute(photo_path), ec);
  if (ec) canon = fs::absolute(photo_path);
  const std::string low = text::to_lower(canon.string());
  // The tag selects which of the two sets remembers the picture. A path containing "entry", such
  // as the names written by `_draw_entry_chart`, goes to the entry set, any other to the close
  // set.
  const std::string tag = low.find("entry") != std::string::npos ? "entry" : "close";
  const std::string key = tag + ":" + canon.string();
  std::set<std::string>& sent = tag == "entry" ? _entry_chart_sent : _close_chart_sent;
  if (sent.count(key)) co_return;

  std::string cap = text::trim(caption);
  // 1021 characters plus the ellipsis make 1022, which stays within Telegram's caption limit of
  // 1024.
  if (text::utf8_length(cap) > 1024) cap = text::utf8_slice(cap, 0, 1021) + "…";
  std::optional<std::string> html;
  if (!cap.empty()) {
    std::string h = _to_html_safe(cap);
    // Tags and escapes lengthen the caption, so the HTML form is measured again. If it is too long
    // it is dropped whole, because cutting it could split a tag; the caption then goes out as
    // plain text with its backticks.
    if (text::utf8_length(h) <= 1024) html = h;
  }
  // Checked before the loop, since repeating the attempt would not bring a missing file back.
  if (!fs::exists(photo_path)) {
    logger->warn("[TG/PHOTO MAIN] file not found: {}", photo_path);
    co_return;
  }
  const std::string name = fs::path(photo_path).filename().string();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // C++ does not allow co_await inside a catch handler, so the handlers only record the delay or
    // the refusal, and the plain resend and the sleep follow after them.
    std::chrono::duration<double> wait{0};
    bool bad_request = false;
    std::string mid;
    try {
      telegram::SendFileOptions o;
      if (html) {
        o.caption = *html;
        o.parse_mode = "HTML";
      } else if (!cap.empty()) {
        o.caption = cap;
      }
      Json r = co_await bot->send_photo(*chat, telegram::InputFile::from_path(photo_path, "image/png"), o);
      mid = nt_show(r.is_object() ? r.value("message_id", Json(nullptr)) : Json(nullptr));
      // Marked only after Telegram accepted the picture, so a call that ran out of attempts does
      // not block a later one for the same file.
      sent.insert(key);
      logger->info("[TG/PHOTO MAIN ok] message_id={} path={}", mid, name);
      co_return;
    } catch (const telegram::RetryAfter& e) {
      // One second is added to the delay Telegram asks for: 5 becomes 6, and a missing value gives
      // 1.
      wait = std::chrono::duration<double>(e.retry_after().value_or(0) + 1);
    } catch (const telegram::BadRequest&) {
      bad_request = true;
    } catch (const telegram::NetworkError&) {
      // The pause grows with the attempt: 1.5 s after the first network failure, 3 s after the
      // second.
      wait = std::chrono::duration<double>(1.5 * attempt);
    } catch (const std::exception& e) {
      logger->warn("[TG/photo] send failed (try {}): {}", attempt, e.what());
      wait = std::chrono::duration<double>(1.0 * attempt);
    }
    // A refused request may be due to the markup, so the picture is resent at once with the
    // original caption cut to 1024 characters and no parse mode.
    if (bad_request) {
      try {
        telegram::SendFileOptions plain;
        if (!caption.empty()) plain.caption = text::utf8_slice(caption, 0, 1024);
        Json r = co_await bot->send_photo(*chat, telegram::InputFile::from_path(photo_path, "image/png"), plain);
        mid = nt_show(r.is_object() ? r.value("message_id", Json(nullptr)) : Json(nullptr));
        sent.insert(key);
        logger->info("[TG/PHOTO MAIN ok/plain] message_id={} path={}", mid, name);
        co_return;
      } catch (const std::exception&) {
      }
      // If the plain resend fails too, the next attempt starts without a pause, since no delay was
      // set for this case.
      continue;
    }
    co_await clock().sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
  }
  logger->warn("[TG/PHOTO MAIN] send failed after retries: {} — {}", photo_path, caption);
}

}  // namespace qb
