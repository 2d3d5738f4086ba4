/*
 * Collects a chat's recent backtest runs, asks the AI about their summary, and sends back its text
 * together with an offer to apply the suggested symbols. _ai_analyze_bt_history drives the flow:
 * it gathers runs from memory and the history file, clears the previously saved recommendation,
 * asks, and splits the answer into readable text and a JSON shortlist. _ai_bt_shortlist_records
 * checks that shortlist against the exchange's symbols and builds two records for user_data, which
 * the apply handler reads when the button is pressed. Failures before the records are stored
 * therefore leave nothing to apply.
 */
#include "telegram_bot/ai/ai_bt_analysis.hpp"

#include "accounting/statistics.hpp"
#include "ai/gpt_guard.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/files.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "runtime/runtime_context.hpp"
#include "telegram_bot/ai/ai_answer.hpp"
#include "telegram_bot/ai/ai_apply.hpp"
#include "telegram_bot/ai/ai_coin_context.hpp"
#include "telegram_bot/ai/ai_local_reports.hpp"
#include "telegram_bot/ai/ai_stats.hpp"
#include "telegram_bot/ai/ai_summaries.hpp"
#include "telegram_bot/backtest/backtest_run.hpp"
#include "telegram_bot/handlers_registry.hpp"

#include <algorithm>
#include <map>

namespace qb {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace ai_bt_analysis_detail {

std::shared_ptr<spdlog::logger> bt_analysis_log() { return get_logger("telegram_bot.ai"); }

// Room for the left-out symbols under the offer, which carries the apply button in one message.
constexpr std::size_t LEFT_OUT_CHARS = 1500;

// The first of `keys` that is present and not blank, as text.
std::string bt_first_text(const Json& run, std::initializer_list<const char*> keys) {
  // Blank values are passed over like missing ones, so an empty "run_started_at" falls through to
  // "run_ts". The text found is returned untrimmed, and an empty result means that no key had a
  // usable value.
  for (const char* k : keys) {
    auto it = run.find(k);
    if (it == run.end() || it->is_null()) continue;
    std::string v = json_scalar_text(*it);
    if (!text::trim(v).empty()) return v;
  }
  return {};
}

// Elements that are not objects are left out here, so later code can look up keys in each run
// without checking its type.
void bt_append_runs(const Json& list, Json& out) {
  if (!list.is_array()) return;
  for (const Json& run : list)
    if (run.is_object()) out.push_back(run);
}

// The file's runs of the chat; a file that cannot be read or parsed contributes nothing.
void bt_file_runs(const fs::path& path, const std::string& chat_key, Json& out) {
  // The error_code overload keeps a file system error from throwing. A missing file is an ordinary
  // state and returns silently, while an unreadable or unparsable one is logged.
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  std::string error;
  std::optional<Json> parsed;
  if (auto bytes = read_file(path)) parsed = try_parse_json(*bytes, &error);
  else error = "read failed";
  if (!parsed) {
    QB_LOG_WARNING(bt_analysis_log(), "[AI][BT] Не удалось прочитать bot_logs/backtest_history.json: {}", error);
    return;
  }
  // An object is keyed by chat id, and just this chat's list is taken. An array has no such keys,
  // so its runs are taken as they are.
  if (parsed->is_object()) {
    if (auto it = parsed->find(chat_key); it != parsed->end()) bt_append_runs(*it, out);
  } else if (parsed->is_array()) {
    bt_append_runs(*parsed, out);
  }
}

// Drops the explicit UTC offset: "2024-05-01T10:00:00+00:00" becomes "2024-05-01T10:00:00". Text
// with another ending is returned unchanged.
std::string bt_iso_now(std::chrono::system_clock::time_point now) {
  std::string s = format_iso_utc(now);
  if (s.size() > 6 && s.compare(s.size() - 6, 6, "+00:00") == 0) s.resize(s.size() - 6);
  return s;
}

}  // namespace ai_bt_analysis_detail

using namespace ai_bt_analysis_detail;

Json _ai_collect_bt_history_runs(const telegram::DataMap& bot_data, int64_t chat_id, int days,
                                 std::chrono::system_clock::time_point now, const fs::path& history_file,
                                 std::size_t max_runs) {
  const std::string chat_key = std::to_string(chat_id);
  Json all = Json::array();
  // Memory is appended before the file, so when both hold a run with the same id, the duplicate
  // check below keeps the copy from memory.
  const Json memory = _ai_memory_backtest_history(bot_data);
  if (auto it = memory.find(chat_key); it != memory.end()) bt_append_runs(*it, all);
  bt_file_runs(history_file, chat_key, all);

  const auto cutoff = now - std::chrono::hours(24) * days;
  std::set<std::string> seen;
  // The pointers refer to elements of `all`, which must not change from here until the result is
  // copied out, since growing the array could move them.
  std::vector<std::pair<std::string, const Json*>> kept;  // (order text, run)
  for (const Json& run : all) {
    // A run whose time is missing or cannot be parsed is kept, because its age is unknown. The
    // limit is counted in spans of 24 hours back from `now`, not in calendar days.
    if (auto t = parse_utc_time(bt_first_text(run, {"run_started_at", "run_ts", "ts"})); t && *t < cutoff) continue;
    const std::string id = bt_first_text(run, {"run_id", "id"});
    // Runs without an id cannot be compared and are all kept.
    if (!id.empty() && !seen.insert(id).second) continue;
    kept.emplace_back(bt_first_text(run, {"run_started_at", "run_ts"}), &run);
  }
  // Times are compared as text, which follows time order while they share one ISO format. Runs
  // without a time have an empty key and sort first, and the stable sort leaves equal keys in the
  // order they were collected.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::array();
  // The newest runs are at the end, so the cut removes from the front: with 12 runs and a maximum
  // of 10, copying starts at index 2.
  const std::size_t from = kept.size() > max_runs ? kept.size() - max_runs : 0;
  for (std::size_t i = from; i < kept.size(); ++i) out.push_back(*kept[i].second);
  return out;
}

AIBtRecords _ai_bt_shortlist_records(const Json& shortlist, const std::optional<std::set<std::string>>& universe,
                                     int days, const Json& run_ids, std::chrono::system_clock::time_point now,
                                     std::vector<std::string>& dropped) {
  AIBtRecords rec;
  if (!shortlist.is_object()) return rec;
  // One gate serves the groups and the per-symbol keys, so a name refused in both places is
  // reported once.
  AISymbolGate gate(universe);
  Json groups = Json::object();
  std::map<std::string, std::set<std::string>> members;
  bool any = false;
  for (const char* g : {"main", "caution", "exclude"}) {
    Json list = Json::array();
    if (auto it = shortlist.find(g); it != shortlist.end() && it->is_array())
      for (const Json& raw : *it)
        if (auto s = gate.admit(raw)) {
          list.push_back(*s);
          members[g].insert(*s);
          any = true;
        }
    groups[g] = std::move(list);
  }
  Json raw_per = Json::object();
  Json per = Json::object();
  if (auto it = shortlist.find("per_symbol"); it != shortlist.end() && it->is_object()) {
    for (auto e = it->begin(); e != it->end(); ++e) {
      const auto s = gate.admit(Json(e.key()));
      if (!s) continue;
      // The entry is kept under the normalised symbol exactly as the AI gave it, for the record
      // that the apply handler prefers. The other record gets a version with defaults filled in,
      // and for that the entry must be an object.
      raw_per[*s] = e.value();
      if (!e.value().is_object()) continue;
      const Json& entry = e.value();
      std::string category;
      // Membership in a group decides before the entry's own "category" word, and main is stored
      // as "trade". With neither available the symbol counts as caution.
      if (members["main"].count(*s)) category = "trade";
      else if (members["exclude"].count(*s)) category = "exclude";
      else if (members["caution"].count(*s)) category = "caution";
      else category = bt_first_text(entry, {"category"});
      if (category.empty()) category = "caution";
      std::string risk = bt_first_text(entry, {"risk"});
      std::string filters = bt_first_text(entry, {"filters"});
      per[*s] = Json{{"category", category},
                     {"risk", risk.empty() ? std::string("medium") : risk},
                     {"filters", filters.empty() ? std::string("medium") : filters}};
    }
  }
  // Refusals are handed over before the early return, so the caller can explain an answer in which
  // no symbol was accepted.
  for (const auto& d : gate.dropped())
    if (std::find(dropped.begin(), dropped.end(), d) == dropped.end()) dropped.push_back(d);
  // Only group members count: a shortlist with nothing but per_symbol entries produces no records.
  if (!any) return rec;

  // Taken over unchecked at this stage; ai_checked_risk_profile tests the values when the user
  // applies them.
  Json risk_profile = Json::object();
  if (auto it = shortlist.find("risk_profile"); it != shortlist.end() && it->is_object()) risk_profile = *it;
  rec.recommendations = Json::object();
  rec.recommendations["groups"] = groups;
  rec.recommendations["risk_profile"] = risk_profile;
  rec.recommendations["per_symbol"] = std::move(per);
  rec.recommendations["raw_json"] = shortlist;
  rec.recommendations["days"] = days;
  rec.recommendations["run_ids"] = run_ids;
  rec.recommendations["created_at"] = bt_iso_now(now);
  Json symbols = groups;
  // Moving is possible here because the first record has already copied the profile; the order of
  // these two blocks matters.
  symbols["risk_profile"] = std::move(risk_profile);
  symbols["per_symbol"] = std::move(raw_per);
  rec.last_reco = Json::object();
  rec.last_reco["symbols"] = std::move(symbols);
  rec.last_reco["days"] = days;
  rec.last_reco["run_ids"] = run_ids;
  rec.last_reco["source"] = "backtest_ai";
  return rec;
}

asio::awaitable<void> _ai_analyze_bt_history(telegram::Update& u, telegram::Context& ctx, int days) {
  const auto chat_id = u.chat_id();
  if (!chat_id) co_return;
  const bool en = _ui_lang() == "en";
  const std::string title = en ? "📊 AI Backtest Analysis" : "📊 AI-анализ бэктестов";
  const std::string d = std::to_string(days);
  // One reading of the clock serves both the age limit of the runs and the creation time of the
  // records.
  const auto now = ctx.application.clock().now();

  const Json runs = _ai_collect_bt_history_runs(ctx.bot_data, *chat_id, days, now, backtest_history_path());
  // Leaves before user_data is touched, so a period without backtests does not discard a
  // recommendation saved earlier.
  if (runs.empty()) {
    const std::string notice =
        en ? "No backtests were found for the last <b>" + d +
                 "</b> days.\nRun /backtest first and then repeat the analysis command."
           : "За последние <b>" + d +
                 "</b> дн. не найдено ни одного бэктеста.\nСначала запусти /backtest, а потом повтори команду анализа.";
    co_await _ai_reply_notice(ctx, u, title, notice);
    co_return;
  }
  const std::string summary = _build_ai_bt_compact_summary(runs, days).first;
  {
    std::string progress =
        en ? "🤖 Collected backtest data for the last <b>" + d + "</b> days.\nStarting AI analysis..."
           : "🤖 Собрал данные по бэктестам за последние <b>" + d + "</b> дн.\nНачинаю AI-анализ...";
    co_await _ai_reply_progress(ctx, u, std::move(progress));
  }
  GPTGuard* guard = co_await _ai_guard_or_notice(ctx, u, title);
  if (!guard) co_return;
  // erase with a key throws on a Json that is not an object, so other content is replaced by an
  // empty object first.
  if (!ctx.user_data.is_object()) ctx.user_data = Json::object();
  // Cleared before the question is sent: if the request fails or gives no usable answer, the apply
  // button of an older message finds no recommendation instead of a stale one.
  ctx.user_data.erase("bt_ai_recommendations");
  ctx.user_data.erase("ai_bt_last_reco");
  co_await _ai_prefetch_for_analysis(ctx);

  auto store = get_app(ctx);
  Json meta = _build_ai_dialog_meta_common(*store);
  meta["bt_days"] = days;
  meta["bt_runs_count"] = runs.size();
  meta["bt_summary"] = summary;
  const std::string question =
      en ? "Analyze the strategy backtest history for the last " + d +
               " days and prepare recommendations for symbols, filters, and risk based strictly on BT metrics."
         : "Проанализируй историю бэктестов стратегии за последние " + d +
               " дней и подготовь рекомендации по символам, фильтрам и риску только на основе BT-метрик.";

  AIDialogOutcome outcome = co_await _ai_dialog_ask(*guard, u, question, "bt", std::move(meta));
  const std::optional<std::string>& ask_error = outcome.error;
  const std::optional<DialogAnswer>& result = outcome.result;
  // The error text goes to the log alone, and the user gets a general notice.
  if (ask_error) {
    QB_LOG_ERROR(bt_analysis_log(), "[AI][BT] Ошибка dialog_ask при анализе БТ: {}", *ask_error);
    const std::string notice =
        en ? "An error occurred while contacting AI. Try again later.\n\n<i>Response source: AI module.</i>"
           : "При обращении к AI произошла ошибка. Попробуйте позже.\n\n<i>Источник ответа: AI-модуль.</i>";
    co_await _ai_reply_notice(ctx, u, title, notice);
    co_return;
  }
  if (outcome.empty()) {
    const std::string notice =
        en ? "AI did not return an answer. Try again later.\n\n<i>Response source: AI module.</i>"
           : "AI не вернул ответ. Попробуйте ещё раз позже.\n\n<i>Источник ответа: AI-модуль.</i>";
    co_await _ai_reply_notice(ctx, u, title, notice);
    co_return;
  }

  // The text for display and the JSON shortlist are both taken from this bounded answer, so they
  // cannot come from different cuts of it.
  const std::string bounded = _bound_ai_answer_text(result->answer);
  std::string human = _extract_ai_human_answer_text(bounded);
  const std::string footer = _build_ai_response_footer_html(&*result);
  // An answer marked as not ok is shown as escaped plain text, and no shortlist is read from it.
  if (!result->ok) {
    const std::string body = text::trim(human).empty()
                                 ? std::string(en ? "AI could not formulate an answer for the BT results."
                                                  : "AI не смог сформулировать ответ по результатам БТ.")
                                 : text::html_escape(human);
    co_await _ai_send_long_html(ctx, *chat_id, title + "\n\n" + body + "\n\n" + footer);
    co_return;
  }

  // Parsed from the whole bounded answer, because the human part no longer carries the JSON tail.
  // The local fallback below replaces just the text, so a shortlist found here can still be
  // offered.
  Json shortlist = _parse_ai_json_tail(_normalize_ai_user_text(bounded)).second;
  if (!_has_nonempty_ai_shortlist(shortlist)) shortlist = nullptr;
  if (_should_use_local_bt_fallback(human)) human = _build_ai_bt_local_fallback(store.get(), days, summary);

  AIBtRecords records;
  std::vector<std::string> dropped;
  if (!shortlist.is_null()) {
    Json run_ids = Json::array();
    for (const Json& run : runs)
      if (std::string id = bt_first_text(run, {"run_id", "id"}); !id.empty()) run_ids.push_back(id);
    // The exchange list is requested after a shortlist has been found, so a plain text answer
    // needs no such request.
    const std::optional<std::set<std::string>> universe = co_await ai_apply_symbol_universe(ctx);
    records = _ai_bt_shortlist_records(shortlist, universe, days, run_ids, now, dropped);
    if (!dropped.empty())
      QB_LOG_WARNING(bt_analysis_log(), "[AI][BT] symbols left out of the shortlist: {}", _ai_join(dropped, ", "));
  }
  // The two keys are written or erased together, so they always describe the same answer.
  if (!records.last_reco.is_null()) {
    ctx.user_data["bt_ai_recommendations"] = records.recommendations;
    ctx.user_data["ai_bt_last_reco"] = records.last_reco;
  } else {
    ctx.user_data.erase("bt_ai_recommendations");
    ctx.user_data.erase("ai_bt_last_reco");
  }

  std::string body = _beautify_ai_markdown(human);
  if (text::trim(body).empty())
    body = en ? "AI could not formulate an answer for the backtest results."
              : "AI не смог сформулировать ответ по результатам БТ.";
  // The analysis goes out before the offer, which is a separate message, so the button does not
  // depend on how a long text is sent.
  co_await _ai_send_long_html(ctx, *chat_id, title + "<br><br>" + body + "<br><br>" + footer);

  std::string left_out;
  if (!dropped.empty()) {
    std::vector<std::string> shown;
    // The names come from the AI and go into a message with HTML parse mode, hence the escaping.
    for (const auto& s : dropped) shown.push_back(text::html_escape(s, false));
    left_out = std::string(en ? "⚠️ Left out (not a TRADING USDT perpetual of the exchange): "
                              : "⚠️ Пропущены (нет среди торгуемых USDT-фьючерсов биржи): ") +
               _ai_join_bounded(shown, ", ", LEFT_OUT_CHARS);
  }
  telegram::SendMessageOptions o;
  o.parse_mode = "HTML";
  if (!records.last_reco.is_null()) {
    const std::string offer =
        en ? "I can apply the AI recommendations to the trading coin list (using the main / caution / exclude groups and "
             "risk profile)."
           : "Могу применить рекомендации AI к торговому списку монет (будут использованы группы main / caution / "
             "exclude и профиль риска).";
    // The callback data is the one ai_bt_apply_callback serves. The button carries no symbols: the
    // handler reads them from user_data, so pressing it applies the latest saved recommendation.
    o.reply_markup = Json{{"inline_keyboard",
                           Json::array({Json::array({Json{{"text", en ? "⚙️ Apply AI recommendations"
                                                                      : "⚙️ Применить рекомендации AI"},
                                                          {"callback_data", "ai_bt_apply"}}})})}};
    std::string text = offer;
    if (!left_out.empty()) text += "\n\n" + left_out;
    co_await ctx.reply_text(u, std::move(text), o);
  } else if (!left_out.empty()) {
    co_await ctx.reply_text(u, left_out, o);
  }
}

}  // namespace qb
