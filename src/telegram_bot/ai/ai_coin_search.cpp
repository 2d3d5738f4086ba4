/*
 * Sorts candidate coins into main / caution / exclude groups with an AI model, or by a local score
 * when the model's answer holds no usable group. The command marks the chat as busy, collects
 * candidates, sends them in a prompt, reads the JSON tail of the answer and filters it against the
 * permitted symbols. Either route gives a JSON shortlist, which two builders render as HTML and
 * which is stored in the user's data before the apply button goes out. Symbols are matched as
 * trimmed upper-case text, so lists compared with each other need that form.
 */
#include "telegram_bot/ai/ai_coin_search.hpp"

#include "ai/gpt_guard.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/telegram/bot_api.hpp"
#include "runtime/runtime_context.hpp"
#include "telegram_bot/ai/ai_answer.hpp"
#include "telegram_bot/ai/ai_context.hpp"
#include "telegram_bot/ai/ai_stats.hpp"
#include "telegram_bot/ai/ai_summaries.hpp"
#include "telegram_bot/handlers_registry.hpp"
#include "telegram_bot/operator/handlers_search.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cmath>
#include <map>

namespace qb {

namespace asio = boost::asio;
using telegram::Context;
using telegram::Update;

namespace ai_coin_search_detail {

std::shared_ptr<spdlog::logger> cs_log() { return get_logger("telegram_bot.ai"); }

// The first key that is present and not null decides; later keys are not tried even if its value
// cannot be converted, which gives 0.0. With total_trades null and trades 7 the result is 7. A
// missing number also reads as 0.0, so callers cannot tell it from a real zero.
double cs_num(const Json& node, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (const Json* v = cfg_child(node, k); v && !v->is_null()) return _ai_coerce_float(*v).value_or(0.0);
  return 0.0;
}
// Canonical form for comparing symbols: " btcusdt " becomes "BTCUSDT".
std::string cs_sym(const std::string& s) { return text::to_upper(text::trim(s)); }

// A group's members as texts: list elements, mapping keys (a text has no symbol members).
std::vector<std::string> cs_members(const Json* group) {
  std::vector<std::string> out;
  // A null group yields an empty list, so the result of a failed cfg_child lookup can be passed in
  // directly.
  if (!group) return out;
  if (group->is_array()) {
    // Numbers and booleans are kept as text; nulls and nested containers are skipped without
    // failing the list.
    for (const Json& v : *group)
      if (v.is_string()) out.push_back(v.get<std::string>());
      else if (v.is_number() || v.is_boolean()) out.push_back(json_scalar_text(v));
  } else if (group->is_object()) {
    for (auto it = group->begin(); it != group->end(); ++it) out.push_back(it.key());
  }
  return out;
}

// Normalised, blanks and repeats dropped, order kept.
std::vector<std::string> cs_uniq_keep_order(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& s : items) {
    // Normalising before the blank and repeat tests makes " ethusdt" and "ETHUSDT" one entry, at
    // the position of the first.
    std::string n = cs_sym(s);
    if (!n.empty() && seen.insert(n).second) out.push_back(std::move(n));
  }
  return out;
}

// Strings of an array member exactly as stored. Unlike cs_group it neither normalises nor removes
// repeats, and it ignores mappings, so it suits lists that are already cleaned.
std::vector<std::string> cs_list(const Json& obj, const char* key) {
  std::vector<std::string> out;
  if (const Json* v = cfg_child(obj, key); v && v->is_array())
    for (const Json& s : *v)
      if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

// Starts from Json::array() so that an empty list is written as [] and not as null.
Json cs_array(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Exact, case-sensitive match; both sides must already be in cs_sym form.
bool cs_contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The Russian text comes before the English one. The pointer is handed back as is, so both texts
// must outlive its use; callers pass string literals.
const char* cs_pick(bool en, const char* ru, const char* e) { return en ? e : ru; }

// The backtest-first list shown: the shortlist's "_bt_first" SCAN members, else the SCAN caution members.
std::vector<std::string> cs_bt_first(const Json& sl, const std::vector<std::string>& scan) {
  // An array under "_bt_first" is used even when empty; caution stands in only when that key is
  // missing or not an array.
  std::vector<std::string> src;
  if (const Json* b = cfg_child(sl, "_bt_first"); b && b->is_array()) src = cs_members(b);
  else src = cs_members(cfg_child(sl, "caution"));
  std::vector<std::string> out;
  for (const auto& s : cs_uniq_keep_order(src))
    if (cs_contains(scan, s)) out.push_back(s);
  return out;
}

// Normalised group, whether the shortlist holds it as an array or a mapping; a missing group gives
// an empty list.
std::vector<std::string> cs_group(const Json& sl, const char* key) {
  return cs_uniq_keep_order(cs_members(cfg_child(sl, key)));
}

// _build_ai_universe_local_fallback_json writes this marker, and the HTML builders use it to
// choose their wording.
bool cs_is_local(const Json& sl) {
  const Json* s = cfg_child(sl, "_source");
  return s && s->is_string() && s->get<std::string>() == "local_fallback";
}

// Variable parts of text must already be escaped, as it goes out in HTML parse mode. text and
// markup are taken by value and live in the coroutine frame; ctx and u are references and must
// stay alive until the reply completes.
asio::awaitable<void> cs_reply_html(Context& ctx, const Update& u, std::string text, std::optional<Json> markup = {}) {
  telegram::SendMessageOptions o;
  o.parse_mode = "HTML";
  o.reply_to_message_id = u.message_id();
  if (markup) o.reply_markup = std::move(*markup);
  co_await ctx.reply_text(u, std::move(text), o);
}

// Key in bot_data of the set of chat ids with a search in progress.
inline constexpr const char* CS_RUNNING_KEY = "ai_universe_search_running";

// One running search per chat; released on every way out.
class CsChatMark {
 public:
  // Construction claims nothing; acquire() has to be called and its result checked. data is kept
  // by reference and must outlive the mark.
  CsChatMark(telegram::DataMap& data, int64_t chat) : data_(data), chat_(chat) {}
  // Inserts the chat id and reports whether it was new: the first mark for chat 42 gets true, a
  // second gets false until the first is destroyed. Test and insert have no suspension point
  // between them, so coroutines sharing a thread cannot both pass.
  bool acquire() {
    auto* running = data_.get<std::set<int64_t>>(CS_RUNNING_KEY);
    if (!running) running = &data_.set(CS_RUNNING_KEY, std::set<int64_t>{});
    held_ = running->insert(chat_).second;
    return held_;
  }
  // A mark that failed to acquire must not erase the id, which belongs to the search still
  // running. The set is looked up again, so no pointer into bot_data is kept across suspensions.
  ~CsChatMark() {
    if (!held_) return;
    if (auto* running = data_.get<std::set<int64_t>>(CS_RUNNING_KEY)) running->erase(chat_);
  }
  // A copy would carry held_ along and release the chat while the other mark still needs it.
  CsChatMark(const CsChatMark&) = delete;
  CsChatMark& operator=(const CsChatMark&) = delete;

 private:
  telegram::DataMap& data_;
  int64_t chat_;
  // True only when this object inserted the id and so has to erase it.
  bool held_ = false;
};

// Prompt lines in sending order; the nullptr entry is the slot for the candidate block. Adjacent
// literals without a comma join into one entry, so there are fewer entries than source rows. The
// JSON keys named near the end are the ones _sanitize_ai_json reads, so a renamed key has to
// change in both places.
const char* const kPromptEn[] = {
    "You are the trading AI assistant.",
    "",
    "I have 2 candidate blocks:",
    "A) src=PORT — the current portfolio (loyal list: already traded / manual overrides)",
    "B) src=SCAN — exchange candidates selected by strict market metrics (liquidity / volatility)",
    "",
    "For each symbol I provide:",
    "• live[...] — live execution stats (PnL, win-rate, zone).",
    "• btXd[...] — aggregate of recent backtests (if n/a — no data / not present in the window).",
    "• mkt[...] — market metrics (if n/a — data is unavailable, DO NOT conclude `liquidity=0`).",
    "• ov[...] — current overrides (group, risk_multiplier), allow=OK/COOLDOWN.",
    "",
    "TASK:",
    "1) Split symbols into groups:",
    "   - main: trading core (best / most stable and currently liquid).",
    "   - caution: tradable, but with caution.",
    "   - exclude: temporarily exclude.",
    "2) Respect allow=COOLDOWN: such symbols MUST NOT be in main.",
    "3) Evaluate src=PORT more softly (if BT/live are good, they may stay),",
    "   evaluate src=SCAN more strictly (strong market but no history -> better caution + suggest BT first).",
    "4) In a separate list, propose 5-15 symbols from src=SCAN for backtesting.",
    "5) Aim for 8-20 symbols in main, 0-15 in caution, the rest in exclude.",
    "",
    "TEXT RESPONSE MUST include sections:",
    "• Final choice: explicitly list main / caution / exclude.",
    "• Why: briefly explain why symbols landed in each group.",
    "• What data the analysis is based on: explicitly list live / bt / market / overrides / cooldown.",
    "• What to backtest: list concrete symbols from src=SCAN.",
    "Do not limit yourself to a generic BTC comment — I need concrete symbols and a practical conclusion.",
    "",
    "IMPORTANT:",
    "- The same symbol cannot appear in main, caution, and exclude at the same time.",
    "- DO NOT use zeroes as placeholders in risk_profile. If you are not confident in the numbers, return "
    "\"risk_profile\":{}.",
    "",
    "Candidates:",
    nullptr,
    "",
    "Return:",
    "1) A short textual report.",
    "2) At the very end of the message, REQUIRED: one-line JSON (no Markdown/HTML) strictly in the format:",
    "{\"main\":[...],\"caution\":[...],\"exclude\":[...],\"risk_profile\":{...},\"per_symbol\":{\"XXXUSDT\":{\"risk\":"
    "\"low|medium|high\",\"filters\":\"soft|medium|hard\"}}}",
    "If you do not want to set risk values, leave \"risk_profile\":{}.",
    "In per_symbol include ONLY symbols that are actually present in the candidates.",
};

// Russian counterpart of kPromptEn. Keep its rules, JSON keys and nullptr slot in step with the
// English lines, since the answers to both go through the same parsing.
const char* const kPromptRu[] = {
    "Ты — AI-помощник трейдинга.",
    "",
    "У меня 2 блока кандидатов:",
    "A) src=PORT — текущий портфель (лояльный список: уже торгуемые/ручные overrides)",
    "B) src=SCAN — добор с биржи по строгим рыночным метрикам (ликвидность/волатильность)",
    "",
    "Для каждой монеты я даю:",
    "• live[...] — онлайн-статистика исполнения (PnL, win-rate, zone).",
    "• btXd[...] — агрегат по последним бэктестам (если n/a — данных нет/не попало в окно).",
    "• mkt[...] — рыночные метрики (если n/a — данных нет, НЕ делай вывод 'ликвидность=0').",
    "• ov[...] — текущие overrides (group, risk_multiplier), allow=OK/COOLDOWN.",
    "",
    "КОМАНДА:",
    "1) Разнести монеты по группам:",
    "   - main: ядро торговли (лучшие/стабильные и при этом сейчас ликвидные).",
    "   - caution: можно, но осторожно.",
    "   - exclude: временно исключить.",
    "2) Учитывай allow=COOLDOWN: такие монеты НЕ должны попадать в main.",
    "3) src=PORT оценивай мягче (если БТ/лайв хорошие — можно оставить),",
    "   src=SCAN оценивай строже (рынок сильный, но без истории — лучше caution + предложить БТ).",
    "4) В тексте отдельным списком предложи 5–15 монет из src=SCAN для проведения бэктеста.",
    "5) Старайся брать 8–20 монет в main, 0–15 в caution, остальное exclude.",
    "",
    "В ТЕКСТОВОЙ ЧАСТИ ОБЯЗАТЕЛЬНО сделай разделы:",
    "• Итог выбора: отдельно перечисли main / caution / exclude.",
    "• Почему: коротко объясни, почему монеты попали в каждую группу.",
    "• На каких данных основан анализ: прямо перечисли live / bt / market / overrides / cooldown.",
    "• Что прогнать в БТ: перечисли конкретные символы из src=SCAN.",
    "Не ограничивайся общим комментарием только по BTC — нужны конкретные символы и практический вывод.",
    "",
    "ВАЖНО:",
    "- Не помещай один и тот же символ одновременно в main/caution/exclude.",
    "- НЕ используй нули как заглушку в risk_profile. Если не уверен в числах — верни \"risk_profile\":{}.",
    "",
    "Кандидаты:",
    nullptr,
    "",
    "Верни ответ:",
    "1) Короткий текстовый отчёт.",
    "2) В самом конце сообщения ОБЯЗАТЕЛЬНО однострочный JSON (без Markdown/HTML) строго формата:",
    "{\"main\":[...],\"caution\":[...],\"exclude\":[...],\"risk_profile\":{...},\"per_symbol\":{\"XXXUSDT\":{\"risk\":"
    "\"low|medium|high\",\"filters\":\"soft|medium|hard\"}}}",
    "Если не хочешь задавать риск — оставь \"risk_profile\":{}.",
    "В per_symbol указывай ТОЛЬКО символы, которые реально присутствуют в кандидатах.",
};
// The prompt loop walks either array up to 43, so a line added to one language alone stops the
// build. Adding one to both means changing this number and the loop bound together.
static_assert(std::size(kPromptEn) == 43 && std::size(kPromptRu) == 43);

}  // namespace ai_coin_search_detail

using namespace ai_coin_search_detail;

// Any lang other than "en" selects the Russian lines.
std::string _build_ai_universe_prompt(const std::string& block, const std::string& lang) {
  const bool en = lang == "en";
  std::string out;
  for (std::size_t i = 0; i < 43; ++i) {
    const char* line = en ? kPromptEn[i] : kPromptRu[i];
    // The null test has to come first, because building a std::string from nullptr is undefined
    // behaviour.
    out += line ? std::string(line) : block;
    out += "\n";
  }
  return out;
}

// Reduces the model's groups to known candidates and gives each symbol one group at most. Exclude
// beats main and main beats caution: exclude A, main A, B and caution B, C becomes exclude A, main
// B, caution C. Other keys of obj stay. nullopt is returned only for a non-object; if nothing is
// permitted the groups come back as empty arrays, which the caller has to test for.
std::optional<Json> _sanitize_ai_json(Json obj, const std::vector<std::string>& candidates) {
  if (!obj.is_object()) return std::nullopt;
  std::set<std::string> allowed;
  for (const auto& c : candidates)
    if (auto n = cs_sym(c); !n.empty()) allowed.insert(n);
  auto clean = [&](const char* key) {
    std::vector<std::string> out;
    for (auto& s : cs_uniq_keep_order(cs_members(cfg_child(obj, key))))
      if (allowed.count(s)) out.push_back(std::move(s));
    return out;
  };
  // Cleaned first because both loops below test against it; caution comes last as it also needs
  // the finished main list.
  const std::vector<std::string> exclude = clean("exclude");
  std::vector<std::string> main, caution;
  for (auto& s : clean("main"))
    if (!cs_contains(exclude, s)) main.push_back(std::move(s));
  for (auto& s : clean("caution"))
    if (!cs_contains(exclude, s) && !cs_contains(main, s)) caution.push_back(std::move(s));
  // The three groups are written even if the model left one out, so later readers find arrays.
  obj["main"] = cs_array(main);
  obj["caution"] = cs_array(caution);
  obj["exclude"] = cs_array(exclude);

  Json* rp = obj.contains("risk_profile") ? &obj["risk_profile"] : nullptr;
  if (rp && !rp->is_object()) {
    *rp = Json::object();
  } else if (rp && !rp->empty()) {
    // any tells a profile with none of the three keys, which is left alone, from one whose values
    // are all zero. The prompt forbids zeroes as placeholders, so the latter is emptied rather
    // than kept as a setting.
    bool any = false, all_zero = true;
    for (const char* k : {"base_risk_pct", "max_positions", "max_total_risk_pct"}) {
      const Json* v = cfg_child(*rp, k);
      if (!v) continue;
      any = true;
      const auto d = v->is_boolean() ? std::nullopt : _ai_coerce_float(*v);
      // One non-zero, boolean or unconvertible value keeps the whole profile: 1.5, 0, 0 stays,
      // while 0, 0 with the third key missing is emptied.
      if (!d || *d != 0.0) all_zero = false;
    }
    if (any && all_zero) *rp = Json::object();
  }
  if (obj.contains("per_symbol")) {
    // Rebuilt rather than edited in place, since the keys change to cs_sym form. If two keys
    // normalise to the same symbol, the later one wins. An allowed symbol keeps its entry even if
    // no group names it.
    Json kept = Json::object();
    const Json& per = obj["per_symbol"];
    if (per.is_object())
      for (auto it = per.begin(); it != per.end(); ++it) {
        const std::string s = cs_sym(it.key());
        if (allowed.count(s) && it->is_object()) kept[s] = *it;
      }
    obj["per_symbol"] = std::move(kept);
  }
  return obj;
}

// Selection without the model, from the collected statistics. Each unique symbol meets the hard
// exclusions, then the rule for SCAN coins without history, then a point score that decides its
// group. Ordering and size limits follow after the loop because they depend on the whole set. The
// result has the groups of a sanitised AI shortlist plus "_bt_first" and the "_source" marker.
Json _build_ai_universe_local_fallback_json(const AIUniverseLocalInputs& in) {
  struct Placed {
    std::string sym;
    double score = 0;
  };
  std::vector<Placed> main, caution;
  std::vector<std::string> exclude, bt_first;
  Json per_symbol = Json::object();
  // node_of returns references, so its fallback object must live as long as the function body; a
  // temporary would dangle.
  const Json empty = Json::object();
  auto node_of = [&](const Json& m, const std::string& s) -> const Json& {
    const Json* v = cfg_child(m, s.c_str());
    return v && v->is_object() ? *v : empty;
  };
  for (const auto& sym : cs_uniq_keep_order(in.allowed_syms)) {
    // A missing node becomes the empty object, so its numbers read as 0.0 and the coin counts as
    // having no history instead of causing an error.
    const Json& live = node_of(in.live_by_symbol, sym);
    const Json& bt = node_of(in.bt_agg, sym);
    const Json& mkt = node_of(in.market_stats, sym);
    // Win rates are compared with limits such as 0.45 and 0.55, so they are expected as fractions,
    // not percentages.
    const double lt = cs_num(live, {"total_trades", "trades"}), lp = cs_num(live, {"total_pnl", "pnl"}),
                 lw = cs_num(live, {"win_rate", "wr"});
    std::string zone;
    if (const Json* z = cfg_child(live, "zone"); z && z->is_string()) zone = text::to_upper(text::trim(z->get<std::string>()));
    const double bn = cs_num(bt, {"trades"}), bp = cs_num(bt, {"pnl"}), pf = cs_num(bt, {"pf", "profit_factor"}),
                 bw = cs_num(bt, {"win_rate", "wr"});
    // Price changes lose their sign here: -25 counts as hot just as +25 does.
    const double vol = cs_num(mkt, {"vol_quote_24h"}), rank = cs_num(mkt, {"vol_rank"}),
                 ch24 = std::fabs(cs_num(mkt, {"price_ch_24h"})), ch7 = std::fabs(cs_num(mkt, {"price_ch_7d"}));
    // A coin is allowed unless its cooldown entry holds an explicit boolean false.
    bool allowed = true;
    if (const Json* a = cfg_child(node_of(in.cooldown_by_symbol, sym), "allowed"); a && a->is_boolean())
      allowed = a->get<bool>();
    const bool port = cs_contains(in.portfolio_syms, sym), scan = cs_contains(in.scan_syms, sym);

    // From 4 live or 6 backtest trades a coin has history. The bad verdicts ask for more, 6 and 8,
    // so a coin with 5 losing live trades is not yet live_bad.
    const bool live_hist = lt >= 4, bt_hist = bn >= 6, hist = live_hist || bt_hist;
    // Volume or rank alone is enough for liquid, while thin needs both to be low: volume
    // 10,000,000 with rank 0.3 is neither. Missing market numbers read as 0 and so count as thin.
    const bool liquid = vol >= 20'000'000 || rank >= 0.55;
    // active and hot can hold together, for instance with ch24 = 10 and ch7 = 50; their score
    // terms of +0.7 and -0.7 then cancel out.
    const bool active = (ch24 >= 3 && ch24 <= 18) || (ch7 >= 5 && ch7 <= 40);
    const bool hot = ch24 >= 20 || ch7 >= 45;
    const bool thin = vol < 8'000'000 && rank < 0.25;
    const bool live_good = live_hist && lp > 0 && lw >= 0.5;
    const bool live_bad = lt >= 6 && lp < 0 && lw < 0.45;
    const bool bt_good = bt_hist && bp > 0 && pf >= 1.0;
    const bool bt_strong = bt_hist && bp > 0 && pf >= 1.08 && bw >= 0.52;
    const bool bt_bad = bn >= 8 && bp < 0 && pf < 0.95;

    // Called on each path through the loop body, so excluded symbols get risk and filter labels
    // too.
    auto place = [&](const char* risk, const char* filters) { per_symbol[sym] = Json{{"risk", risk}, {"filters", filters}}; };
    // These cases skip scoring. Bad backtests alone do not exclude a coin; they need bad live
    // results or a thin market beside them. A SCAN coin without history has just its market to go
    // on, so low liquidity or an overheated move is enough.
    if (!allowed || (bt_bad && live_bad) || (bt_bad && thin) || (scan && !hist && (!liquid || hot))) {
      exclude.push_back(sym);
      place("high", "hard");
      continue;
    }
    // The coin is liquid and not hot here, as the test above removed the rest. With no history to
    // score, this branch offers caution at best, and score 0.0 sorts it below coins with a
    // positive score.
    if (scan && !hist) {
      if (liquid && active) {
        caution.push_back({sym, 0.0});
        place("medium", "hard");
      } else {
        exclude.push_back(sym);
        place("high", "hard");
      }
      continue;
    }
    // Example: a PORT coin with 10 profitable live trades, win rate 0.6, zone A, no backtests,
    // volume 30,000,000, rank 0.5 and a 24h change of 5 gets 0.4 + 0.8 + 1.6 + 1.0 + 1.0 + 1.2 +
    // 0.7 = 6.7. That passes 3.3 with history and liquidity, so it lands in main with medium risk
    // and soft filters.
    double score = port ? 0.4 : scan ? 0.2 : 0.0;
    if (live_hist) {
      // Capped at 12 trades, the count adds at most 0.96 and cannot make up for the 1.2 lost on a
      // losing total.
      score += 0.08 * std::min(lt, 12.0);
      score += lp > 0 ? 1.6 : -1.2;
      if (lw >= 0.55) score += 1.0;
      else if (lw < 0.45) score -= 0.8;
      if (zone == "A" || zone == "HOT") score += 1.0;
      else if (zone == "B" || zone == "WARM") score += 0.4;
      else if (zone == "C" || zone == "COLD") score -= 0.7;
    }
    if (bt_hist) {
      score += 0.06 * std::min(bn, 16.0);
      score += bp > 0 ? 1.8 : -1.5;
      // The pf > 0 and bw > 0 tests in the penalty branches keep a missing value, read as 0.0,
      // from costing points.
      if (pf >= 1.1) score += 1.2;
      else if (pf >= 1.0) score += 0.6;
      else if (pf > 0 && pf < 0.95) score -= 1.0;
      if (bw >= 0.55) score += 0.8;
      else if (bw > 0 && bw < 0.45) score -= 0.6;
    }
    if (liquid) score += 1.2;
    if (rank >= 0.75) score += 0.6;
    if (active) score += 0.7;
    if (hot) score -= 0.7;
    if (thin) score -= 0.8;
    if (!allowed) score -= 3.0;
    if (scan && !bt_hist && !cs_contains(bt_first, sym)) bt_first.push_back(sym);
    // Strong backtests, or good live and backtest results together, lead to main whatever the
    // score or liquidity. The score route also asks for liquidity and for either history or a
    // place in PORT.
    if (bt_strong || (live_good && bt_good) || (score >= 3.3 && (hist || port) && liquid)) {
      main.push_back({sym, score});
      place(bt_strong || (live_good && bt_good) ? "low" : "medium", bt_strong || live_good ? "soft" : "medium");
    } else if (score >= 1.3 || port || liquid) {
      // A PORT coin or a liquid one stays in caution even with a low score, so exclusion here
      // takes all three: a score below 1.3, not in PORT and not liquid.
      caution.push_back({sym, score});
      place(bt_good || live_good ? "medium" : "high", bt_good || live_good ? "medium" : "hard");
    } else {
      exclude.push_back(sym);
      place("high", "hard");
    }
  }
  // Best score first; equal scores fall back to the symbol, which makes the order and the cuts
  // below repeatable.
  auto by_score = [](const Placed& a, const Placed& b) { return a.score != b.score ? a.score > b.score : a.sym < b.sym; };
  std::stable_sort(main.begin(), main.end(), by_score);
  std::stable_sort(caution.begin(), caution.end(), by_score);
  std::sort(exclude.begin(), exclude.end());
  exclude.erase(std::unique(exclude.begin(), exclude.end()), exclude.end());
  if (main.size() > 20) {
    // Coins beyond the best 20 move to the head of caution: 23 in main moves 3. The copy has to
    // come before resize, which destroys them. Their per_symbol labels stay as placed.
    caution.insert(caution.begin(), main.begin() + 20, main.end());
    main.resize(20);
  }
  // An empty main takes up to 8 of the best caution coins; with 5 in caution all 5 move and
  // caution ends empty. They keep the labels they got as caution coins.
  if (main.empty() && !caution.empty()) {
    const std::size_t n = std::min<std::size_t>(8, caution.size());
    main.assign(caution.begin(), caution.begin() + static_cast<std::ptrdiff_t>(n));
    caution.erase(caution.begin(), caution.begin() + static_cast<std::ptrdiff_t>(n));
  }
  std::vector<std::string> fm, fc, fe;
  // Holds what has gone into main or caution. This last pass keeps the groups disjoint with the
  // same priority as _sanitize_ai_json: exclude, then main, then caution.
  std::set<std::string> placed;
  for (const auto& p : main)
    if (!cs_contains(exclude, p.sym) && placed.insert(p.sym).second) fm.push_back(p.sym);
  for (const auto& p : caution)
    if (!cs_contains(exclude, p.sym) && placed.insert(p.sym).second) fc.push_back(p.sym);
  for (const auto& s : exclude)
    if (!placed.count(s)) fe.push_back(s);
  std::vector<std::string> first;
  // A backtest suggestion survives only if its coin ended in main or caution.
  for (const auto& s : bt_first)
    if (placed.count(s)) first.push_back(s);
  return Json{{"main", cs_array(fm)},       {"caution", cs_array(fc)},      {"exclude", cs_array(fe)},
              {"_bt_first", cs_array(first)}, {"risk_profile", Json::object()}, {"per_symbol", per_symbol},
              {"_source", "local_fallback"}};
}

// Fixed list of the data used, then each group with its size. entry_tf is escaped because the
// result is sent as HTML.
std::string _build_ai_universe_result_summary_html(const Json& sl, const std::string& entry_tf, int days, int max_runs,
                                                   const std::vector<std::string>& scan_syms, const std::string& lang) {
  const bool en = lang == "en";
  const std::string d = std::to_string(days), r = std::to_string(max_runs);
  std::vector<std::string> lines = {
      cs_pick(en, "<b>На каких данных основан анализ:</b>", "<b>What the analysis is based on:</b>"),
      "• Entry-TF: <code>" + text::html_escape(entry_tf) + "</code>",
      en ? "• latest backtests for " + d + " days (up to " + r + " runs)"
         : "• последние бэктесты за " + d + " дн. (до " + r + " запусков)",
      cs_pick(en, "• live-статистика исполнения по кандидатам", "• live execution statistics for candidates"),
      cs_pick(en, "• рыночные метрики 24ч/7д, overrides, cooldown и разделение PORT / SCAN",
              "• 24h/7d market metrics, overrides, cooldown, and PORT / SCAN split"),
  };
  if (cs_is_local(sl)) {
    lines.emplace_back("");
    lines.emplace_back("<b>Structured selection:</b>");
    lines.emplace_back(cs_pick(en,
                               "• AI не вернул пригодный shortlist, поэтому применен локальный отбор по live / BT / "
                               "market данным.",
                               "• AI did not return a usable shortlist, so a local selection based on live / BT / "
                               "market data was applied."));
  }
  // cs_group removes repeats, so the sizes printed below count unique symbols.
  const auto main = cs_group(sl, "main"), caution = cs_group(sl, "caution"), exclude = cs_group(sl, "exclude");
  lines.emplace_back("");
  lines.emplace_back("<b>Final coin selection:</b>");
  lines.push_back(std::string(cs_pick(en, "• Ядро (", "• Core (")) + std::to_string(main.size()) +
                  "): " + _format_ai_symbol_list_html(main, 12));
  lines.push_back(std::string(cs_pick(en, "• Осторожно (", "• Caution (")) + std::to_string(caution.size()) +
                  "): " + _format_ai_symbol_list_html(caution, 12));
  lines.push_back(std::string(cs_pick(en, "• Исключить (", "• Exclude (")) + std::to_string(exclude.size()) +
                  "): " + _format_ai_symbol_list_html(exclude, 12));
  lines.push_back(std::string(cs_pick(en, "• Из SCAN сначала прогнать БТ: ", "• BT first from SCAN: ")) +
                  _format_ai_symbol_list_html(cs_bt_first(sl, scan_syms), 10));
  return _ai_join(lines, "\n");
}

// Explains the final groups in fixed wording instead of quoting the model, so the text follows the
// shortlist shown above it. An empty group gets no line here, while the summary prints it with a
// size of 0.
std::string _build_ai_universe_shortlist_commentary_html(const Json& sl, const std::vector<std::string>& scan_syms,
                                                         const std::string& lang) {
  const bool en = lang == "en";
  std::vector<std::string> lines;
  if (cs_is_local(sl)) {
    lines.emplace_back(cs_pick(en, "<b>Локальный вывод:</b>", "<b>Local conclusion:</b>"));
    lines.emplace_back(cs_pick(en,
                               "AI не вернул пригодный структурированный комментарий, поэтому ниже показан итог "
                               "локального отбора по данным самого бота.",
                               "AI did not return a usable structured commentary, so the local selection based on bot "
                               "data is shown below."));
  } else {
    lines.emplace_back(cs_pick(en, "<b>Согласованный вывод по shortlist:</b>", "<b>Aligned shortlist conclusion:</b>"));
    lines.emplace_back(cs_pick(en,
                               "Ниже показан единый комментарий по финальным группам main / caution / exclude без "
                               "сырого противоречивого текста модели.",
                               "Below is a unified commentary for the final main / caution / exclude groups without raw "
                               "contradictory model text."));
  }
  lines.emplace_back("");
  lines.emplace_back(cs_pick(en, "<b>Как читать подбор:</b>", "<b>How to read this selection:</b>"));
  lines.emplace_back(cs_pick(en,
                             "• В ядро попали монеты с лучшей комбинацией live-статистики, истории БТ и текущей "
                             "ликвидности.",
                             "• Core includes coins with the best mix of live statistics, BT history, and current "
                             "liquidity."));
  lines.emplace_back(cs_pick(en,
                             "• В «Осторожно» попали монеты со смешанной историей или сильным рынком без достаточной "
                             "собственной истории.",
                             "• Caution includes coins with mixed history or a strong market backdrop but insufficient "
                             "own history."));
  lines.emplace_back(cs_pick(en, "• В «Исключить» попали cooldown-пары, слабые по BT/live или перегретые/тонкие символы.",
                             "• Exclude includes cooldown pairs, weak BT/live candidates, or overheated/thin symbols."));
  const auto main = cs_group(sl, "main"), caution = cs_group(sl, "caution"), exclude = cs_group(sl, "exclude");
  if (!main.empty())
    lines.push_back(std::string(cs_pick(en, "• Ядро сейчас: ", "• Current core: ")) + _format_ai_symbol_list_html(main, 12));
  if (!caution.empty())
    lines.push_back(std::string(cs_pick(en, "• Под вопросом: ", "• Under review: ")) +
                    _format_ai_symbol_list_html(caution, 12));
  if (!exclude.empty())
    lines.push_back(std::string(cs_pick(en, "• Исключить: ", "• Exclude: ")) + _format_ai_symbol_list_html(exclude, 12));
  if (const auto first = cs_bt_first(sl, scan_syms); !first.empty())
    lines.push_back(std::string(cs_pick(en, "• Из новых рыночных кандидатов сначала прогнать БТ: ",
                                        "• BT first from new market candidates: ")) +
                    _format_ai_symbol_list_html(first, 10));
  return _ai_join(lines, "\n");
}

// u and ctx are references used across many suspensions, so the caller must keep both alive until
// the coroutine ends. Early exits send their own reply, except the first, which has no chat or
// message to answer.
asio::awaitable<void> ai_universe_search_cmd(Update& u, Context& ctx, int days, int max_runs, int max_candidates) {
  const auto chat_id = u.chat_id();
  if (!chat_id || (!u.message() && !u.callback_query())) co_return;
  const std::string chat_key = std::to_string(*chat_id);
  // Lives in the coroutine frame, so a co_return or an exception releases the chat. It is taken
  // before the long awaits; otherwise a second command could start while the first is still
  // collecting.
  CsChatMark mark(ctx.bot_data, *chat_id);
  if (!mark.acquire()) {
    co_await cs_reply_html(ctx, u, AI_BUSY_TEXT);
    co_return;
  }
  const std::string lang = _ui_lang();
  const bool en = lang == "en";
  const std::string title = cs_pick(en, "🔍 <b>AI-поиск монет</b>", "🔍 <b>AI Coin Search</b>");

  AIUniverseData d = co_await _ai_universe_collect(ctx, chat_key, days, max_runs, max_candidates);
  {
    const std::string t = std::to_string(d.candidates.size()), p = std::to_string(d.portfolio_syms.size()),
                      s = std::to_string(d.scan_syms.size()), tf = text::html_escape(d.entry_tf),
                      dd = std::to_string(days), r = std::to_string(max_runs);
    // Sent after the collection because it shows the counts, and before the model call so that the
    // user sees progress while waiting.
    std::string progress =
        title + "\n\n" +
        (en ? "Collected candidates: <b>" + t + "</b> (PORT=" + p + ", SCAN=" + s + ")\nEntry TF: <b>" + tf +
                  "</b>\nBacktest window: <b>" + dd + "</b> days (up to <b>" + r + "</b> latest runs)\n\nStarting AI "
                  "analysis…"
            : "Собрал кандидатов: <b>" + t + "</b> (PORT=" + p + ", SCAN=" + s + ")\nEntry-TF: <b>" + tf +
                  "</b>\nБэктест-окно: <b>" + dd + "</b> дн (до <b>" + r + "</b> последних запусков)\n\nЗапускаю "
                  "AI-анализ…");
    co_await cs_reply_html(ctx, u, std::move(progress));
  }

  GPTGuard* guard = _ai_dialog_guard();
  if (!guard) {
    co_await cs_reply_html(ctx, u,
                           cs_pick(en, "❌ GPTGuard не инициализирован. Проверьте настройки OpenAI / ключи.",
                                   "❌ GPTGuard is not initialized. Check OpenAI settings / keys."));
    co_return;
  }

  auto store = get_app(ctx);
  Json meta = _build_ai_dialog_meta_common(*store);
  meta["universe_days"] = days;
  meta["universe_candidates"] = d.candidates.size();
  meta["universe_bt_runs"] = d.backtest.runs_selected;
  meta["universe_port"] = d.portfolio_syms.size();
  meta["universe_scan"] = d.scan_syms.size();
  meta["universe_mkt_nonzero"] = d.mkt_nonzero;
  std::string prompt = _build_ai_universe_prompt(d.block, lang);

  std::optional<DialogAnswer> result;
  // co_await is not allowed inside a catch handler, so the handlers record the error text and the
  // reply is sent after the try block.
  std::optional<std::string> ask_error;
  try {
    std::string user = chat_key;
    result = co_await guard->dialog_ask(std::move(user), std::move(prompt), "universe", std::move(meta));
  } catch (const boost::system::system_error& e) {
    // Cancellation is passed on instead of being reported to the chat as an AI error; unwinding
    // also releases the chat mark.
    if (e.code() == asio::error::operation_aborted) throw;
    ask_error = e.what();
  } catch (const std::exception& e) {
    ask_error = e.what();
  } catch (...) {
    ask_error = "unknown error";
  }
  // A failed call ends the search here. The local selection replaces an unusable answer, not a
  // missing one. The error text goes to the log, while the chat gets a general message.
  if (ask_error) {
    QB_LOG_ERROR(cs_log(), "[AI][UNIVERSE] dialog_ask error: {}", *ask_error);
    co_await cs_reply_html(ctx, u, cs_pick(en, "❌ Ошибка при обращении к AI. Попробуйте позже.",
                                           "❌ Error while contacting AI. Please try again later."));
    co_return;
  }
  // No result, or a failure with neither reason nor text, counts as no response. A failure
  // carrying either one goes on to the branch that shows it with the footer.
  if (!result || (!result->ok && result->reason.empty() && result->answer.empty())) {
    co_await cs_reply_html(ctx, u, cs_pick(en, "❌ AI не вернул ответ.", "❌ AI did not return a response."));
    co_return;
  }

  const std::string answer = _normalize_ai_user_text(_bound_ai_answer_text(result->answer));
  const std::string footer = _build_ai_response_footer_html(&*result);
  // Ends the command without building a shortlist, so recommendations stored in user_data by an
  // earlier search stay in place. The model's text is escaped because it goes into an HTML
  // message.
  if (!result->ok) {
    std::string body = text::trim(answer).empty()
                           ? std::string(cs_pick(en, "AI не смог сформулировать ответ.", "AI could not formulate an answer."))
                           : text::html_escape(answer);
    std::string message = title + "\n\n" + body + "\n\n" + footer;
    co_await _ai_send_long_html(ctx, *chat_id, std::move(message));
    co_return;
  }

  // The AI may name only candidates that are well-formed TRADING USDT perpetuals.
  std::vector<std::string> ai_allowed;
  // Without allowed_universe the list stays empty, so every symbol the model names is dropped and
  // the local selection takes over.
  if (d.allowed_universe)
    for (const auto& s : d.candidates)
      if (is_valid_search_symbol_format(s) && d.allowed_universe->count(s)) ai_allowed.push_back(s);
  auto [human, obj] = _parse_ai_json_tail(answer);
  std::optional<Json> shortlist;
  if (_has_nonempty_ai_shortlist(obj)) {
    // Names about to be dropped are gathered before sanitising removes them. They are model text,
    // so invalid UTF-8 is replaced, the length cut to 40 and the result quoted for the log.
    std::vector<std::string> named;
    for (const char* g : {"main", "caution", "exclude"})
      for (const auto& s : cs_uniq_keep_order(cs_members(cfg_child(obj, g))))
        if (!cs_contains(ai_allowed, s)) named.push_back(text::py_repr(text::utf8_truncate(text::utf8_replace_invalid(s), 40)));
    if (!named.empty()) QB_LOG_WARNING(cs_log(), "[AI][UNIVERSE] dropped symbols: {}", _ai_join(named, ", "));
    // obj is moved from here and must not be read further down.
    shortlist = _sanitize_ai_json(std::move(obj), ai_allowed);
    // Filtering can empty all groups, for instance when the model named only coins outside
    // ai_allowed. That counts as no shortlist.
    if (shortlist && cs_group(*shortlist, "main").empty() && cs_group(*shortlist, "caution").empty() &&
        cs_group(*shortlist, "exclude").empty())
      shortlist.reset();
  }
  if (!shortlist) {
    // Filled by copying, because d is read again below for the message and the run ids.
    AIUniverseLocalInputs in;
    in.allowed_syms = d.candidates;
    in.portfolio_syms = d.portfolio_syms;
    in.scan_syms = d.scan_syms;
    in.bt_agg = d.backtest.aggregate;
    in.live_by_symbol = d.live;
    in.market_stats = d.market;
    in.cooldown_by_symbol = d.cooldown;
    shortlist = _build_ai_universe_local_fallback_json(in);
  }
  const Json& sl = *shortlist;

  std::string message = title + "\n\n" +
                        _build_ai_universe_result_summary_html(sl, d.entry_tf, days, max_runs, d.scan_syms, lang) +
                        "\n\n" + _build_ai_universe_shortlist_commentary_html(sl, d.scan_syms, lang) + "\n\n" + footer;

  // Indexing a JSON array or scalar with a string key throws, so a value of another type is
  // replaced by an empty object first.
  if (!ctx.user_data.is_object()) ctx.user_data = Json::object();
  // This record keeps the whole shortlist with the run ids behind it; the next one holds a fixed
  // shape of groups, risk_profile and per_symbol. Both are written before the sends below, so they
  // are in place when the button appears.
  ctx.user_data["ai_bt_last_reco"] =
      Json{{"symbols", sl}, {"days", days}, {"run_ids", cs_array(d.backtest.run_ids)}, {"source", "universe"}};
  const Json* rp = cfg_child(sl, "risk_profile");
  const Json* per = cfg_child(sl, "per_symbol");
  // Missing or wrongly typed parts become empty arrays or objects, so a reader finds the same
  // three keys each time.
  ctx.user_data["bt_ai_recommendations"] =
      Json{{"groups", {{"main", cs_array(cs_list(sl, "main"))},
                       {"caution", cs_array(cs_list(sl, "caution"))},
                       {"exclude", cs_array(cs_list(sl, "exclude"))}}},
           {"risk_profile", rp && rp->is_object() ? *rp : Json::object()},
           {"per_symbol", per && per->is_object() ? *per : Json::object()}};

  co_await _ai_send_long_html(ctx, *chat_id, std::move(message));
  // An inline keyboard is an array of rows, each an array of buttons. The explicit Json::array
  // calls keep both levels for a single button.
  Json markup{{"inline_keyboard", Json::array({Json::array({telegram::inline_keyboard_button(
                                      cs_pick(en, "⚙️ Применить AI-подбор монет", "⚙️ Apply AI coin shortlist"),
                                      "ai_bt_apply")})})}};
  co_await cs_reply_html(ctx, u,
                         cs_pick(en, "Готово. Если устраивает результат — применяй подбор:",
                                 "Done. If the result looks good, apply the shortlist:"),
                         std::move(markup));
}

}  // namespace qb
