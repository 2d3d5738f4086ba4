// The AI coin analysis through the menu's coin picker, the real guard and AI service client (fake
// AI service) and the fake Bot API; the coin gate and the local coin report.
#include "telegram_bot/ai/ai_coin_analysis.hpp"

#include "fakes/loop_runner.hpp"
#include "platform/base/text.hpp"
#include "platform/exchange/futures_client.hpp"
#include "telegram_bot/ai/ai_answer.hpp"
#include "telegram_bot/ai/ai_context_refresh.hpp"
#include "telegram_bot/ai/ai_dialog_fixture.hpp"
#include "telegram_bot/ai/ai_dialogs.hpp"
#include "telegram_bot/ai/ai_stats.hpp"
#include "telegram_bot/ai/ai_summaries.hpp"
#include "telegram_bot/backtest/backtest_run.hpp"

#include <boost/asio/co_spawn.hpp>

namespace qb {
namespace {

using namespace qb::testing;
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace keys = ai_context_keys;
using fakes::CannedDialog;
using fakes::FakeAIReply;
using fakes::FakeAIService;

// Checks the analysis of one coin, from the picker's button to the report in the chat. A pick
// normalises the symbol, sends a progress reply, refreshes the market data, asks the AI and shows
// either its answer or a local report when the answer fails the gate. The gate and the local
// report are also tested directly, the report with its data sources switched on and off. A busy
// mark in the user's data spans an analysis, and the tests wait for it to go. Cards and selected
// symbols are process-wide, so the fixture saves and restores them.
constexpr const char* ANALYSIS_CHAT = FakeAIService::CHAT_PATH;

// The risk and filter settings are there for the local report, which prints them as "fixed / 10"
// and as the state of the ML filter.
std::string coin_yaml(const std::string& lang) {
  return ai_dialog_yaml(lang,
                        "risk_management:\n"
                        "  risk_mode: fixed\n"
                        "  risk_amount: 10\n"
                        "filters_enabled:\n"
                        "  ml_signal_filter: true\n");
}

// The gate looks for these six headings by their wording, so changing one here turns a full answer
// into a rejected one.
const std::vector<std::string> kRuHeads = {"Краткий вывод",      "Что видно по боту/конфигу", "Что видно по live-статистике",
                                           "Что видно по рынку", "Основные риски",            "Итоговая рекомендация"};
const std::vector<std::string> kEnHeads = {"Short conclusion",
                                           "What is visible in the bot/config",
                                           "What is visible in live statistics",
                                           "What is visible in the market",
                                           "Main risks",
                                           "Final recommendation"};

// Six headings, each with one long line (12 lines, about 2000 characters), then `closing`.
std::string coin_answer(const std::vector<std::string>& heads, const std::string& filler, const std::string& closing) {
  // The filler is repeated until the line has 300 characters. The Russian one has 81, so with its
  // space four copies are needed: 328, or 327 once trimmed. Six such lines give 1962 characters,
  // above the gate's 1800 before the headings are counted.
  std::string s;
  for (const auto& h : heads) {
    s += "**" + h + "**\n";
    std::string line;
    while (text::utf8_length(line) < 300) line += filler + " ";
    s += text::trim(line) + "\n";
  }
  // The closing sentence is the thirteenth line. Tests vary it to add or leave out the order-book
  // and market words.
  return s + closing;
}
const std::string kRuFiller = "Пробой уровня подтверждается объёмом, вход только после закрытия свечи выше зоны.";
const std::string kEnFiller = "The level breakout is confirmed by volume, enter only after a candle closes above the zone.";
// Built at start-up from the headings and the filler above. Constants in one source file are
// initialised in the order they are written, so this has to stay below them.
const std::string kRuFull = coin_answer(kRuHeads, kRuFiller, "Стакан плотный, рынок спокойный.");

// Gives each test its own trade history, a fixed clock for the statistics and an empty call log,
// with the refresh replaced by a recorder.
class CoinAnalysisTest : public AIDialogTest {
 protected:
  explicit CoinAnalysisTest(const std::string& lang = "ru") : AIDialogTest(coin_yaml(lang)) {
    install_ai_dialog_handlers();
    AIDialogHooks hooks;
    hooks.statistics.history_path = root / "trades.csv";
    // The clock is a member of the fixture, which is one more reason for the destructor to reset
    // the hooks.
    hooks.statistics.clock = &data_clock;
    hooks.statistics.tz = "UTC";
    hooks.prefetch = [this](telegram::Context&, std::vector<std::string> micro) -> asio::awaitable<void> {
      prefetched.push_back(std::move(micro));
      co_return;
    };
    set_ai_dialog_hooks_for_tests(hooks);
    // Copies of the process-wide values. Tests overwrite them, and later tests must not see those
    // changes.
    saved_cards = OPTIMAL_PARAMS_MAP();
    saved_selected = SELECTED_SYMBOLS();
    // The passport is stored under "5m" and the sample trade carries the same entry_tf, so the
    // three have to agree.
    store->set(store_keys::ENTRY_TF, std::string("5m"));
    feed(tg_message("/ai"));  // builds and binds the guard
    fake.clear_calls();
  }
  ~CoinAnalysisTest() override {
    // Removes the hooks first, while the recorder and the clock they point to still exist.
    set_ai_dialog_hooks_for_tests({});
    OPTIMAL_PARAMS_MAP() = saved_cards;
    SELECTED_SYMBOLS() = saved_selected;
  }

  // Every message after the progress reply, joined: the report.
  std::string report_text() {
    // Starts at index 1 to skip the progress reply. The parts are joined without a separator,
    // since a long report can be split over several messages.
    std::string s;
    const auto sent = fake.calls("sendMessage");
    for (std::size_t i = 1; i < sent.size(); ++i) s += sent[i].param("text");
    return s;
  }
  // Presses the picker's button and then runs the loop until the busy mark is gone. Don't use it
  // while another analysis holds the mark, as the wait would have nothing to end it.
  void pick(const std::string& raw) {
    feed(tg_press("ai_symbol_pick:" + raw));
    run_until([&] { return !user_data().contains(AI_BUSY_KEY); });
  }

  // Sources of the local report: a passport with level and entry items, a live trade, a backtest
  // run, and the market, order-book and derivatives caches.
  void add_passport() {
    // The nesting is symbol, timeframe, "pb" and then the sections. A single pair needs the
    // doubled braces to become an object instead of an array.
    OPTIMAL_PARAMS_MAP() = Json{{"BTCUSDT",
                                 {{"5m",
                                   {{"pb",
                                     {{"level_finding", {{"timeframe", "15m"}, {"min_touches", 3}, {"proximity_pct", 0.2}}},
                                      {"entry_logic", {{"breakout_epsilon_pct", 0.05}}}}}}}}}};
  }
  void add_live() {
    // One closed trade of March 30, the day before the fixture's clock. The two header strings
    // join into one line of twelve columns, and the row has to keep their order.
    atomic_write_file(root / "trades.csv",
                      "symbol,side,entry_time,entry_price,exit_time,exit_price,pnl_net,reason,order_id,entry_tf,"
                      "exit_kind,quantity\n"
                      "BTCUSDT,BUY,2025-03-30T08:00:00+00:00,1,2025-03-30T09:30:00+00:00,1,12.5,TP,1,5m,tp,1\n");
  }
  void add_bt() {
    // Started on 2025-03-20, eleven days before the fixture's clock and so inside the 90-day
    // window.
    const Json run = {{"run_id", "tg_a"},
                      {"run_started_at", "2025-03-20T10:00:00"},
                      {"results", Json::array({Json{{"symbol", "BTCUSDT"}, {"total_pnl_usd", 10}, {"profit_factor", 2},
                                                    {"win_rate_pct", 60}, {"trades_total", 5}}})}};
    atomic_write_file(backtest_history_path(), Json{{"555", Json::array({run})}}.dump());  // where the run writes it
  }
  void add_market() {
    // Switches on three sources at once: the snapshot here, then the order book and the
    // derivatives data in the runtime cache.
    store->set<Json>(keys::UNIVERSE_SNAPSHOT, Json{{"BTCUSDT", {{"last", 60000.5}, {"price_ch_24h", 1.2},
                                                                {"vol_quote_24h", 1.5e9}}}});
    // The order-book values appear both with the fut_ prefix and without it. They agree with each
    // other: 0.5 on 60000 is about 0.08 basis points, given as 0.1.
    store->set<Json>(keys::SYMBOL_RUNTIME_CACHE,
                     Json{{"BTCUSDT",
                           {{"symbol", "BTCUSDT"}, {"has_fut_orderbook", true}, {"has_futures_orderbook", true},
                            {"fut_best_bid", 60000.0}, {"fut_best_ask", 60000.5}, {"fut_spread_bps", 0.1},
                            {"fut_imbalance", 0.1}, {"best_bid", 60000.0}, {"best_ask", 60000.5}, {"spread_bps", 0.1},
                            {"imbalance", 0.1}, {"markPrice", "60000.2"}, {"fundingRate", 0.0001},
                            {"openInterest", 1000}}}});
  }
  // Builds the report without the chat or the AI, from the same history file and clock, over 90
  // days.
  std::string local_report(const std::string& symbol = "BTCUSDT") {
    AICoinContextSources src;
    src.trade_history_path = root / "trades.csv";
    src.clock = &data_clock;
    return _build_ai_symbol_local_fallback(*store, app->bot_data(), symbol, 90, src);
  }

  // 2025-03-31 00:00 UTC: the fixtures' trades and runs lie within the last 90 days.
  ManualClock data_clock{std::chrono::system_clock::time_point{std::chrono::seconds{1743379200}}};
  // Holds one entry for each refresh asked for, with the symbols it named.
  std::vector<std::vector<std::string>> prefetched;
  Json saved_cards;
  std::vector<std::string> saved_selected;
};

class CoinAnalysisEnTest : public CoinAnalysisTest {
 protected:
  CoinAnalysisEnTest() : CoinAnalysisTest("en") {}
};

// Runs the gate on its own. True means that the answer is rejected and the local report takes its
// place.
TEST(CoinGateTest, SixHeadingsLiquidityAndMarketWordsKeepTheAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    bool local;
  };
  std::string few_lines;
  // All six headings run on in a single line, so the text has only two lines with its closing
  // sentence.
  for (const auto& h : kRuHeads) few_lines += h + ": " + kRuFiller + " " + kRuFiller + " " + kRuFiller + " ";
  few_lines += "\nСтакан плотный, рынок спокойный.";
  // This cuts by bytes and can split a Cyrillic letter, which takes two. The next line repairs the
  // text before cutting it to 400 characters and then adds the order-book and market words.
  std::string short_answer = kRuFull.substr(0, kRuFull.size() / 3);
  short_answer = text::utf8_truncate(text::utf8_replace_invalid(short_answer), 400) + "\nСтакан, рынок.";
  std::vector<std::string> shows = kEnHeads;
  // The meaning is the same but the wording differs, and the gate compares wording.
  shows[1] = "What the bot/config shows";
  // Two cases show what counts as a word. The Russian filler mentions volume, yet the text still
  // lacks a liquidity word. The English headings already contain "market", yet the answer passes
  // only when the closing sentence names BTC.
  const Case cases[] = {
      {"all six headings, order book and market", kRuFull, false},
      {"no order-book or liquidity word", coin_answer(kRuHeads, kRuFiller, "Рынок спокойный."), true},
      {"English with orderbook and BTC", coin_answer(kEnHeads, kEnFiller, "The orderbook is deep and BTC is calm."), false},
      {"English heading worded differently", coin_answer(shows, kEnFiller, "The orderbook is deep and BTC is calm."), true},
      {"English without a market word", coin_answer(kEnHeads, kEnFiller, "The orderbook is deep."), true},
      {"one heading missing",
       coin_answer({kRuHeads[0], kRuHeads[1], kRuHeads[2], kRuHeads[3], kRuHeads[4], "Вывод"}, kRuFiller,
                   "Стакан плотный, рынок спокойный."),
       true},
      {"fewer than ten lines", few_lines, true},
      {"shorter than 1800 characters", short_answer, true},
      {"cut off on a last word", kRuFull + "\nДальше смотреть на trade", true},
      {"empty", "   ", true},
      {"only a machine object", "{\"decision\": \"approve\", \"confidence\": 0.7}", true},
  };
  for (const auto& c : cases) EXPECT_EQ(_should_use_local_symbol_fallback(c.answer), c.local) << c.name;
}

// An answer that passes the gate is shown with its bold marks turned into HTML, under the title
// and with the footer.
TEST_F(CoinAnalysisTest, FullAnswerShownAsWritten) {
  ai_fake.script(ANALYSIS_CHAT, FakeAIReply::json(FakeAIService::dialog_answer(kRuFull)));
  // Given in lower case without the quote currency; the checks below expect BTCUSDT throughout.
  pick("btc");
  const auto sent = fake.calls("sendMessage");
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0].param("text"),
            "🤖 Собрал контекст по <b>BTCUSDT</b>.\nЗапрашиваю AI-анализ по всем доступным источникам...");
  for (const auto& c : sent) EXPECT_EQ(c.param("parse_mode"), "HTML");
  const std::string r = report_text();
  EXPECT_EQ(r.rfind("📊 <b>AI-анализ монеты BTCUSDT</b>\n\n", 0), 0u) << r.substr(0, 200);
  EXPECT_NE(r.find("<b>Что видно по live-статистике</b>"), std::string::npos) << r.substr(0, 400);
  EXPECT_NE(r.find("Стакан плотный, рынок спокойный."), std::string::npos);
  // This phrase opens the replacement report, so its absence shows that the AI's own text was
  // used.
  EXPECT_EQ(r.find("Ниже расширенный локальный срез"), std::string::npos);
  EXPECT_NE(r.find("\n\n<i>"), std::string::npos);  // footer

  // One request of kind "symbol" with the coin's question and snapshot; the refresh was for the coin.
  const auto reqs = ai_fake.requests(ANALYSIS_CHAT);
  // Exactly one request: a good answer must not cause a second one.
  ASSERT_EQ(reqs.size(), 1u);
  const Json p = reqs[0].body["payload"];
  EXPECT_EQ(p["task_type"], "symbol_analysis");
  EXPECT_EQ(p["max_tokens"], 4000);
  EXPECT_GE(p["timeout_sec"].get<double>(), 210.0);
  const std::string messages = p["messages"].dump();
  EXPECT_NE(messages.find("Проанализируй монету BTCUSDT для текущей стратегии пробоя уровней."), std::string::npos);
  EXPECT_NE(messages.find("Символ: BTCUSDT"), std::string::npos);
  // The refresh was asked for once and for this coin only.
  EXPECT_EQ(prefetched, (std::vector<std::vector<std::string>>{{"BTCUSDT"}}));
  EXPECT_FALSE(user_data().contains(AI_BUSY_KEY));
}

// Three ways to end up with the local report. A poor answer and a refusal give different reason
// lines, and none of the AI's text may remain.
TEST_F(CoinAnalysisTest, ThinOrFailedAnswerReplacedByTheLocalReport) {
  struct Case {
    const char* name;
    FakeAIReply reply;
    std::string reason;
    std::string lacks;
  };
  const Case cases[] = {
      {"short answer", FakeAIReply::json(FakeAIService::dialog_answer("Держать, всё <b>хорошо</b>.")),
       "AI вернул слишком краткий или неполный разбор. Ниже расширенный локальный срез по данным бота.", "Держать"},
      {"answer without the order book",
       FakeAIReply::json(FakeAIService::dialog_answer(coin_answer(kRuHeads, kRuFiller, "Рынок спокойный."))),
       "AI вернул слишком краткий или неполный разбор.", "Рынок спокойный."},
      {"quota refusal", FakeAIService::canned_dialog(CannedDialog::quota_without_text),
       "AI не вернул полноценный разбор. Ниже расширенный локальный срез по данным бота.", "<b>"},
  };
  for (const auto& c : cases) {
    fake.clear_calls();
    ai_fake.script(ANALYSIS_CHAT, c.reply);
    pick("BTCUSDT");
    const std::string r = report_text();
    EXPECT_EQ(r.rfind("📊 <b>AI-анализ монеты BTCUSDT</b>\n\n" + c.reason, 0), 0u) << c.name << "\n" << r.substr(0, 300);
    // The search starts at byte 40 because the title has a bold tag of its own at byte 5, which
    // would match in the refusal case.
    EXPECT_EQ(r.find(c.lacks, 40), std::string::npos) << c.name;
    // Sections from the start, middle and end, so a report that was cut short would be noticed.
    for (const char* section : {"1) Краткий вывод по монете.", "4) Что видно по live-статистике и истории БТ.",
                                "8) Какие фильтры, риск или лимиты менять, если монету всё же оставлять."})
      EXPECT_NE(r.find(section), std::string::npos) << c.name << ": " << section;
    EXPECT_FALSE(user_data().contains(AI_BUSY_KEY)) << c.name;
  }
}

// Three early exits, each with its own notice and without a request to the AI.
TEST_F(CoinAnalysisTest, UnrecognisedSymbolMissingGuardAndBusyMark) {
  pick("@@@");
  EXPECT_EQ(last_text("sendMessage"),
            "📊 AI-анализ монеты\n\nНе удалось распознать символ. Введи монету в формате <code>BTCUSDT</code> или просто "
            "<code>BTC</code>.");
  // The symbol is checked before the refresh, so a bad one costs no market calls.
  EXPECT_TRUE(prefetched.empty());

  // Another analysis of the user holds the mark: the busy answer, nothing asked, the mark kept.
  user_data()[AI_BUSY_KEY] = "stats:555:7";
  // Fed directly instead of through pick, which would wait for a mark that this test keeps in
  // place.
  feed(tg_press("ai_symbol_pick:ETH"));
  EXPECT_EQ(last_text("sendMessage"), AI_BUSY_TEXT);
  // An analysis may release only the mark it set itself. Removing another one's would let two run
  // at once.
  EXPECT_EQ(user_data()[AI_BUSY_KEY], "stats:555:7");
  // Cleared by hand so that the next part does not stop at the busy answer.
  user_data().erase(AI_BUSY_KEY);

  // No guard (and none can be built): the notice, the mark released.
  reset_gpt_guard_for_tests();
  // The timeout is not a number, so building a new guard fails and the analysis has none to use.
  CONFIG()["ai_assistant"]["request_timeout_sec"] = "lots";
  telegram::Update u(tg_message("btc"));
  telegram::Context ctx{*app, app->bot(), app->bot_data(), user_data(), {}, nullptr};
  // Runs the analysis itself to its end, without the router or the picker.
  qb::testing::run(io, _ai_analyze_symbol(u, ctx, "btc"));
  EXPECT_EQ(last_text("sendMessage"), "📊 AI-анализ монеты\n\nAI-модуль GPTGuard не инициализирован на сервере.");
  // The mark has to be released on this path too, or the user would stay busy for good.
  EXPECT_FALSE(user_data().contains(AI_BUSY_KEY));
  EXPECT_TRUE(ai_fake.requests(ANALYSIS_CHAT).empty());
}

// The busy mark belongs to a user, not to a coin. The same user's second analysis is refused even
// for another coin, while a different user's goes through.
TEST_F(CoinAnalysisTest, SecondAnalysisOfTheUserIsBusyAnotherUserRuns) {
  // A default reply instead of a scripted one, because two analyses will ask.
  ai_fake.set_default(ANALYSIS_CHAT, FakeAIReply::json(FakeAIService::dialog_answer(kRuFull)));
  constexpr int64_t other_user = 10;
  Json other = tg_message("eth");
  // Only the sender changes; this message's analysis is given that user's own data below.
  other["message"]["from"]["id"] = other_user;
  telegram::Update u1(tg_message("btc")), u2(tg_message("eth")), u3(other);
  // The first two contexts share one user's data and so one busy mark.
  telegram::Context c1{*app, app->bot(), app->bot_data(), user_data(), {}, nullptr};
  telegram::Context c2{*app, app->bot(), app->bot_data(), user_data(), {}, nullptr};
  telegram::Context c3{*app, app->bot(), app->bot_data(), app->user_data(other_user), {}, nullptr};
  // The updates and contexts are locals, so the test has to wait for all three analyses to finish
  // before it leaves.
  int done = 0;
  auto count = [&](std::exception_ptr) { ++done; };
  asio::co_spawn(io, _ai_analyze_symbol(u1, c1, "BTCUSDT"), count);
  asio::co_spawn(io, _ai_analyze_symbol(u2, c2, "ETHUSDT"), count);
  asio::co_spawn(io, _ai_analyze_symbol(u3, c3, "ETHUSDT"), count);
  ASSERT_TRUE(run_until([&] { return done == 3; }));
  int busy = 0;
  for (const auto& c : fake.calls("sendMessage")) busy += c.param("text") == AI_BUSY_TEXT;
  EXPECT_EQ(busy, 1);
  // One request for each user; the refused analysis sends none.
  EXPECT_EQ(ai_fake.requests(ANALYSIS_CHAT).size(), 2u);
  EXPECT_FALSE(user_data().contains(AI_BUSY_KEY));
  EXPECT_FALSE(app->user_data(other_user).contains(AI_BUSY_KEY));
}

// Proves the order of two steps: the refresh has to finish before the coin's snapshot is put into
// the prompt.
TEST_F(CoinAnalysisTest, RealRefreshFetchesTheCoinBeforeItsSnapshotIsBuilt) {
  // Starts from the hooks in place, so the history file and the clock stay and only the recorder
  // goes.
  AIDialogHooks hooks = ai_dialog_hooks();
  hooks.prefetch = nullptr;  // the real refresh through the store's exchange client
  set_ai_dialog_hooks_for_tests(hooks);
  auto& ex = exchange_up();
  for (const auto& [sym, price] : std::vector<std::pair<std::string, double>>{{"BTCUSDT", 60000}, {"SOLUSDT", 150}})
    ex.set_price(sym, price);
  FuturesClientOptions o;
  // Both addresses lead to the fake exchange, so futures and spot requests stay within the test.
  o.futures_base_url = ex.http_base();
  o.spot_base_url = ex.http_base();
  auto client = std::make_shared<FuturesClient>(io.get_executor(), o);
  // The refresh takes its exchange client from the store, so the client has to be there before the
  // pick.
  store->set(store_keys::EXCHANGE, client);
  ai_fake.script(ANALYSIS_CHAT, FakeAIReply::json(FakeAIService::dialog_answer(kRuFull)));
  pick("sol");
  client->close_connection();

  // The coin's node and the snapshot hold the coin, so its snapshot reports them.
  EXPECT_GE(ex.count("/fapi/v1/depth"), 1u);
  EXPECT_GE(ex.count("/fapi/v1/premiumIndex"), 1u);
  EXPECT_TRUE(_ai_store_json(*store, keys::SYMBOL_RUNTIME_CACHE).contains("SOLUSDT"));
  const auto reqs = ai_fake.requests(ANALYSIS_CHAT);
  ASSERT_EQ(reqs.size(), 1u);
  const std::string messages = reqs[0].body["payload"]["messages"].dump();
  // Each line says "yes" in the prompt. Nothing put this data in the store beforehand, so a
  // snapshot built too early would say "no".
  for (const char* line :
       {"• Локальный market snapshot: да", "• Локальный orderbook-cache: да", "• Локальный on-chain cache: да"})
    EXPECT_NE(messages.find(line), std::string::npos) << line << "\n" << messages.substr(0, 2000);
}

// Goes through combinations of sources. Missing live trades, backtests, order book, snapshot and
// derivatives data give one risk line each, r1 to r5. A missing passport gives none but changes
// the recommendation.
TEST_F(CoinAnalysisTest, LocalReportRecommendationAndRiskLines) {
  const std::string r1 = "• Нет live-статистики, поэтому качество реального исполнения пока не подтверждено.";
  const std::string r2 = "• Нет серии бэктестов по монете, поэтому устойчивость стратегии не подтверждена.";
  const std::string r3 = "• Нет локального стакана, поэтому нельзя оценить спред, глубину и риск проскальзывания.";
  const std::string r4 =
      "• Нет локального market snapshot по монете, значит не видно текущий режим цены и ликвидности.";
  const std::string r5 = "• Нет локального on-chain / derivatives контекста по монете.";
  // Shown in place of the list when no source is missing.
  const std::string all_there =
      "• Ключевой риск сейчас не в отсутствии данных, а в том, что подтверждений по монете всё ещё мало.";
  struct Case {
    const char* name;
    bool passport, live, bt, market;
    std::string recommendation;
    std::vector<std::string> risks;
  };
  // Live trades with backtests but no passport get the same advice as no data at all, while a
  // passport with backtests is enough for "keep watching".
  const Case cases[] = {
      {"nothing", false, false, false, false, "Сначала прогнать БТ и собрать больше локальных данных по монете.",
       {r1, r2, r3, r4, r5}},
      {"passport only", true, false, false, false, "Сначала прогнать БТ по этой монете, затем решать по включению.",
       {r1, r2, r3, r4, r5}},
      {"passport and backtests", true, false, true, false, "Оставить под наблюдением и прогнать дополнительные бэктесты.",
       {r1, r3, r4, r5}},
      {"live only", false, true, false, false, "Сначала прогнать БТ: live-истории недостаточно для уверенного решения.",
       {r2, r3, r4, r5}},
      {"live and backtests", false, true, true, false, "Сначала прогнать БТ и собрать больше локальных данных по монете.",
       {r3, r4, r5}},
      {"every source", true, true, true, true, "Оставить под наблюдением и прогнать дополнительные бэктесты.", {all_there}},
  };
  for (const auto& c : cases) {
    OPTIMAL_PARAMS_MAP() = Json::object();
    std::error_code ec;
    // The error code keeps a missing file from throwing, as in a round that had no trades or runs
    // before it.
    fs::remove(root / "trades.csv", ec);
    fs::remove(backtest_history_path(), ec);
    // A null value stands for a snapshot that was never taken, and it clears what an earlier round
    // left.
    store->set<Json>(keys::UNIVERSE_SNAPSHOT, Json(nullptr));
    store->set<Json>(keys::SYMBOL_RUNTIME_CACHE, Json(nullptr));
    if (c.passport) add_passport();
    if (c.live) add_live();
    if (c.bt) add_bt();
    if (c.market) add_market();
    const std::string r = local_report();
    // Joins the whole of section 6 to section 7 and the start of section 8. An additional, missing
    // or reordered risk line breaks the match.
    const std::string risks = "6) Основные риски для стратегии пробоя уровней.\n" + _ai_join(c.risks, "\n") +
                              "\n\n7) Итоговая рекомендация.\n" + c.recommendation + "\n\n8) ";
    EXPECT_NE(r.find(risks), std::string::npos) << c.name << "\n" << r;
  }
  // With every source: the availability lines, the passport items and the configuration lines.
  SELECTED_SYMBOLS() = {" btcusdt ", ""};
  const std::string r = local_report();
  EXPECT_EQ(r.rfind("1) Краткий вывод по монете.\nBTCUSDT уже находится в торговом списке. По локальным данным это не "
                    "выглядит как готовый кандидат для агрессивного расширения: есть паспорт, есть подтверждение БТ, "
                    "live-статистика есть, локальный стакан есть.\n\n2) Что видно по боту/конфигу именно для этой "
                    "монеты.\n• Монета в selected_symbols: да\n• Entry-TF: 5m\n• Trade Guard: ",
                    0),
            0u)
      << r;
  // The last passport line repeats the values from add_passport, which ties each field to its
  // place in the report.
  EXPECT_NE(r.find("\n• Карты монет: вкл\n• Паспорт монеты: да\n• ML filter: вкл\n• Risk mode / amount: fixed / 10\n"
                   "• Паспорт PB: TF уровней=15m, min_touches=3, proximity=0.2, breakout_epsilon=0.05\n\n"
                   "3) Доступность ключевых источников для решения.\n• Паспорт монеты: да\n• Live-статистика: да\n"
                   "• История БТ: да\n• Market snapshot: да\n• Стакан / orderbook-cache: да\n"
                   "• On-chain / derivatives cache: да\n\n4) "),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("• Без дополнительного БТ и подтверждённого live-исполнения не ослаблять защитные фильтры"),
            std::string::npos);
  // Switches the cards off while running. ETHUSDT has no data of its own, so the closing advice
  // names the missing order book here.
  store->set(store_keys::RUNTIME_APPLY_SYMBOL_CARDS, false);
  EXPECT_NE(local_report("ETHUSDT").find("• Монета в selected_symbols: нет\n"), std::string::npos);
  EXPECT_NE(local_report("ETHUSDT").find("• Карты монет: выкл\n"), std::string::npos);
  EXPECT_NE(local_report("ETHUSDT").find("• Без дополнительного БТ и локального стакана не ослаблять"), std::string::npos);
}

// The text without the market, order-book and on-chain blocks of section 5 (Russian in both
// languages) and without the footer (Russian too).
std::string without_russian_blocks(std::string r) {
  // If the section's heading is missing, both searches end in npos and nothing is cut, so the
  // Cyrillic check then sees the full text. The cut begins at the line break after the heading and
  // so keeps the heading itself.
  const auto from = r.find("\n", r.find("5) What is visible in the market"));
  const auto to = r.find("\n\n6) ");
  if (from != std::string::npos && to != std::string::npos && to > from) r.erase(from, to - from);
  // Searched from the end, as the footer closes the text; a report without one is left as it is.
  const auto footer = r.rfind("\n\n<i>");
  if (footer != std::string::npos) r.erase(footer);
  return r;
}

TEST_F(CoinAnalysisEnTest, EnglishTextsHaveNoCyrillic) {
  // No source exists yet, so this covers the English lines for missing data. The second report,
  // with all sources, covers the lines that print values.
  std::string r = local_report("ETHUSDT");
  EXPECT_FALSE(has_cyrillic(without_russian_blocks(r))) << r;
  EXPECT_NE(r.find("5) What is visible in the market, liquidity, orderbook, news, and on-chain data."), std::string::npos);
  EXPECT_NE(r.find("Run BT first and collect more local data for the coin."), std::string::npos);
  add_passport();
  add_live();
  add_bt();
  add_market();
  r = local_report();
  EXPECT_FALSE(has_cyrillic(without_russian_blocks(r))) << r;
  EXPECT_NE(r.find("• PB passport: levels TF=15m, min_touches=3"), std::string::npos) << r;

  // The replies of the analysis.
  pick("!!");
  EXPECT_EQ(last_text("sendMessage"),
            "📊 AI Coin Analysis\n\nCould not recognize the symbol. Enter it as <code>BTCUSDT</code> or simply "
            "<code>BTC</code>.");
  fake.clear_calls();
  // Too short for the gate, so the local report is shown and can be checked for Cyrillic from
  // title to advice.
  ai_fake.script(ANALYSIS_CHAT, FakeAIReply::json(FakeAIService::dialog_answer("Fine.")));
  pick("eth");
  const auto sent = fake.calls("sendMessage");
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0].param("text"),
            "🤖 Collected context for <b>ETHUSDT</b>.\nRequesting AI analysis from all available sources...");
  std::string report = report_text();
  EXPECT_EQ(report.rfind("📊 <b>AI Coin Analysis ETHUSDT</b>\n\nAI returned a too-short or incomplete review.", 0), 0u)
      << report;
  EXPECT_FALSE(has_cyrillic(without_russian_blocks(report))) << report;
  const std::string messages = ai_fake.requests(ANALYSIS_CHAT).back().body["payload"]["messages"].dump();
  EXPECT_NE(messages.find("Analyze the coin ETHUSDT for the current breakout strategy."), std::string::npos);
}

}  // namespace
}  // namespace qb
