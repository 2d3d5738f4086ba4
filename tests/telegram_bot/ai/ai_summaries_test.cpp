// Text blocks given with AI questions: market context of the store, configuration snapshot,
// runtime summary, verified facts, the consulting minimum RR and the per-user busy mark.
#include "telegram_bot/ai/ai_summaries.hpp"

#include "bot/trading_control.hpp"
#include "config/config.hpp"
#include "fakes/fake_bot_api.hpp"
#include "fakes/loop_runner.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/text.hpp"
#include "runtime/runtime_context.hpp"
#include "telegram_bot/ai/ai_context_refresh.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb {
namespace {

namespace keys = ai_context_keys;

// Looks for the UTF-8 lead bytes 0xD0 and 0xD1, which start the Russian letters: "П" is D0 9F.
// Continuation bytes lie in 80 to BF and cannot be mistaken for them, and the bullet sign starts
// with E2. Writing i + 1 < size() keeps the last byte out, as a lead byte needs a successor, and
// does not underflow on an empty string.
bool has_cyrillic(const std::string& s) {
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0xD0 || c == 0xD1) return true;
  }
  return false;
}

// The text builders read the process-wide configuration and symbol list as well as the store they
// are given. Each test therefore starts with Russian texts, no selected symbols and an empty
// store_, and TearDown puts the two globals back.
class AISummariesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_config_ = CONFIG();
    saved_selected_ = SELECTED_SYMBOLS();
    CONFIG() = Json{{"ui", {{"language", "ru"}}}};
    SELECTED_SYMBOLS().clear();
  }
  void TearDown() override {
    CONFIG() = saved_config_;
    SELECTED_SYMBOLS() = saved_selected_;
  }
  // Takes effect with the next builder call, as the language is read from CONFIG() each time.
  // TearDown undoes it.
  void lang(const char* l) { CONFIG()["ui"]["language"] = l; }

  Json saved_config_;
  std::vector<std::string> saved_selected_;
  RuntimeStore store_;
};

TEST_F(AISummariesTest, MarketSummaryOfEmptyStoreBothLanguages) {
  // A null store is allowed and reads like an empty one. The Russian half passes null and the
  // English half an empty store, so both inputs are covered.
  EXPECT_EQ(_build_ai_market_context_summary(nullptr),
            "Рыночный кэш по BTCUSDT сейчас недоступен в памяти бота.\n\n"
            "Доступность доп. контекста в памяти бота:\n"
            "• market snapshot symbols: нет\n"
            "• orderbook-cache: нет локального стакана в runtime-кэше\n"
            "• on-chain / derivatives cache: нет локального on-chain/derivatives кэша\n\n"
            "Примечание: локальный market/orderbook/on-chain контекст сейчас не собран в runtime-кэше, поэтому AI "
            "опирается только на доступные BT/live/общерыночные данные.");
  lang("en");
  const std::string en = _build_ai_market_context_summary(&store_);
  EXPECT_EQ(en,
            "The BTCUSDT market snapshot is currently unavailable in the bot runtime cache.\n\n"
            "Additional context currently available in the bot runtime cache:\n"
            "• market snapshot symbols: нет\n"
            "• orderbook-cache: no local orderbook snapshot in the runtime cache\n"
            "• on-chain / derivatives cache: no local on-chain / derivatives cache\n\n"
            "Note: local market / orderbook / on-chain context is not currently populated in the runtime cache, so AI "
            "can rely only on the available BT, live, and broader market data.");
}

TEST_F(AISummariesTest, MarketSummaryFilledStore) {
  // Raw tickers: every part of the BTC line.
  store_.set<Json>(keys::UNIVERSE_SNAPSHOT_RAW,
                   Json::array({Json{{"symbol", "ETHUSDT"}, {"lastPrice", "3000"}},
                                Json{{"symbol", "btcusdt"}, {"lastPrice", "60123,456"}, {"priceChangePercent", "-1.5"},
                                     {"highPrice", "61000"}, {"lowPrice", "59000.5"}, {"quoteVolume", "1234567.6"}}}));
  // ETHUSDT has a bid and a mark price and appears in both cache lines. SOLUSDT holds only an
  // error for the futures data, so it is listed for the order book but not for derivatives.
  store_.set<Json>(keys::SYMBOL_RUNTIME_CACHE,
                   Json{{"ETHUSDT", {{"symbol", "ETHUSDT"}, {"best_bid", 1}, {"markPrice", 2}}},
                        {"SOLUSDT", {{"symbol", "SOLUSDT"}, {"fut_err", "NetError"}}}});
  EXPECT_EQ(_build_ai_market_context_summary(&store_),
            "BTCUSDT; last=60,123.46; ch24=-1.50%; range24=59,000.50-61,000.00; quoteVol24=1,234,568\n\n"
            "Доступность доп. контекста в памяти бота:\n"
            "• market snapshot symbols: 2\n"
            "• orderbook-cache: ETHUSDT, SOLUSDT\n"
            "• on-chain / derivatives cache: ETHUSDT");

  // A MarketSnapshot mapping shows only the price and the quote volume.
  RuntimeStore s2;
  // The change, the high and the low are filled in on purpose: their absence from the expected
  // line then shows that they are left out, not that they were missing.
  s2.set<Json>(keys::UNIVERSE_SNAPSHOT, Json{{"BTCUSDT", {{"last", 60000.0}, {"vol_quote_24h", 5e9}, {"price_ch_24h", 2.0},
                                                          {"high_24h", 1.0}, {"low_24h", 1.0}}}});
  const std::string text = _build_ai_market_context_summary(&s2);
  EXPECT_EQ(text.substr(0, text.find('\n')), "BTCUSDT; last=60,000.00; quoteVol24=5,000,000,000");
  EXPECT_NE(text.find("• market snapshot symbols: 1"), std::string::npos);
}

TEST_F(AISummariesTest, ConfigSnapshotSummary) {
  // The input mixes values that are shown with values that must be dropped. The null risk_percent,
  // the empty map_path and the key "other" leave no trace in the result. Booleans become вкл or
  // выкл, the feature list is reduced to its length, 2, and the symbol key btcusdt is written in
  // upper case.
  Json sections = {
      {"risk_management", {{"risk_mode", "amount"}, {"risk_amount", 10}, {"risk_percent", nullptr},
                           {"max_open_positions", 3}, {"other", 1}}},
      {"filters_enabled", {{"volume", true}, {"ml_signal_filter", false}, {"atr", true}}},
      {"ml_params", {{"training_controls", {{"per_bar_max_signals", 1}}},
                     {"feature_sets", {{"pivot_breakout", {{"5m", {{"prediction_threshold", 0.55},
                                                                   {"features", Json::array({"a", "b"})}}}}}}}}},
      {"optimizer_params", {{"training_weeks", 12}, {"map_path", ""}}},
      {"smart_stop_loss", {{"enabled", true}, {"mode", "atr"}, {"stop_tf_map", {{"btcusdt", "5m"}}}}},
  };
  EXPECT_EQ(_build_ai_config_snapshot_summary(sections),
            "• Риск: risk_mode=amount, risk_amount=10, max_open_positions=3\n"
            "• Фильтры: volume=вкл, ml_signal_filter=выкл, atr=вкл\n"
            "• ML controls: per_bar_max_signals=1\n"
            "• ML pivot_breakout 5m: prediction_threshold=0.55, features=2\n"
            "• Optimizer: training_weeks=12\n"
            "• Smart SL: enabled=вкл, mode=atr, stop_tf_map=BTCUSDT=5m");
  // No sections at all, an empty object and a section without keys all end in the same fallback
  // line, so the block is not blank.
  for (const Json& empty : {Json(nullptr), Json::object(), Json{{"risk_management", Json::object()}}})
    EXPECT_EQ(_build_ai_config_snapshot_summary(empty), "• Нет релевантных ключей для краткого среза.");
  // A long block is cut with the marker.
  Json many = {{"filters_enabled", Json::object()}};
  // An entry such as "filter_number_0=вкл" takes about 20 characters, so 300 of them come to more
  // than 6,000, well past the limit of 2,200.
  for (int i = 0; i < 300; ++i) many["filters_enabled"]["filter_number_" + std::to_string(i)] = true;
  const std::string cut = _build_ai_config_snapshot_summary(many);
  EXPECT_LE(text::utf8_length(cut), 2200u);
  // The marker is 9 bytes long with its line break, and the limit checked above includes it.
  EXPECT_EQ(cut.substr(cut.size() - 9), "\n...[cut]");
}

TEST_F(AISummariesTest, ConsultingMinRrTable) {
  // The two settings are Json because a configuration may hold a number, a string or null there.
  struct Case {
    Json guard_min_rr, target_min_rr;
    std::string shown;
  };
  // The guard's own value wins if it is a positive number, then the target's, then 1.50. So 2.5
  // beats 3, while 0 gives way to 2. "abc" is no number, so "1,75" is taken and its comma read as
  // a decimal point. With -1 and 0 neither value counts and the default remains.
  const std::vector<Case> cases = {
      {2.5, 3, "2.50"}, {0, 2, "2.00"}, {nullptr, nullptr, "1.50"}, {"abc", "1,75", "1.75"}, {-1, 0, "1.50"},
  };
  for (const auto& c : cases) {
    // Whole sections are assigned, so nothing from the previous case is left behind.
    CONFIG()["ai_assistant"] = {{"trade_guard", {{"min_rr", c.guard_min_rr}, {"mode", "strict"}}}};
    CONFIG()["ml_target"] = {{"min_rr", c.target_min_rr}};
    const std::string facts = _build_ai_verified_facts_summary(store_);
    // The line break after the number makes the match exact: "1.50" could otherwise also match the
    // start of a longer number.
    EXPECT_NE(facts.find("• Trade Guard min_rr: " + c.shown + "\n"), std::string::npos) << facts;
    // Compares everything from the first " / " to the end, so nothing may follow the ratio. The
    // part before it is not checked here.
    EXPECT_EQ(_build_ai_trade_guard_summary().substr(_build_ai_trade_guard_summary().find(" / ")), " / min_rr=" + c.shown);
  }
}

TEST_F(AISummariesTest, VerifiedFactsAndRuntimeBothLanguages) {
  CONFIG()["risk_management"] = {{"risk_mode", "percent"}, {"max_open_positions", 2}};
  CONFIG()["filters_enabled"] = {{"ml_signal_filter", true}};
  CONFIG()["ai_assistant"] = {{"autotuner", {{"enabled", true}}}};
  CONFIG()["strategies_config"] = {{"pivot_breakout", {{"entry_logic", {{"timeframe", "5m"}}}}}};
  // One name is in lower case and one is empty. The empty one is skipped, which gives the count 2,
  // and the list reads ETHUSDT, BTCUSDT in the order of selection.
  SELECTED_SYMBOLS() = {"ethusdt", "", "BTCUSDT"};
  store_.set(store_keys::IS_TRADING, true);
  // Differs from the 5m in the configuration on purpose: the store's value has to win. The
  // configured one is tested at the end with an empty store.
  store_.set(store_keys::ENTRY_TF, std::string("15m"));
  store_.set(store_keys::RUNTIME_APPLY_SYMBOL_CARDS, false);
  store_.set(store_keys::ACTIVE_TRADING_SYMBOLS, ActiveSymbols{"solusdt", "BTCUSDT"});
  const std::string facts = _build_ai_verified_facts_summary(store_);
  // The mode is cut out of the text under test and put into the expected string. This fixes the
  // order of the first three lines and the form of the second, but not which mode is shown.
  EXPECT_EQ(facts.substr(0, facts.find("• Trade Guard min_rr")), "• Entry-TF: 15m\n• Trade Guard mode: " +
                                                                     facts.substr(facts.find("mode: ") + 6,
                                                                                  facts.find('\n', facts.find("mode: ")) -
                                                                                      facts.find("mode: ") - 6) +
                                                                     "\n");
  // The settings left out above are checked too: without a risk amount the line says n/a, and
  // without a flag for automatic applying it says выкл. The active symbols come out in upper case
  // with BTCUSDT first, although solusdt was given first.
  for (const char* line : {"• Карты монет: выкл", "• Автотюнер: вкл", "• Auto-apply autotuner: выкл", "• Risk mode: percent",
                           "• Risk amount: n/a", "• Max open positions: 2", "• ML filter: вкл", "• Selected symbols: 2",
                           "• Active symbols: BTCUSDT, SOLUSDT"})
    EXPECT_NE(facts.find(line), std::string::npos) << line << "\n" << facts;
  const std::string runtime = _build_ai_runtime_context_summary(store_);
  // The line breaks inside the fragments fix where each value ends. The last fragment spans
  // several lines and shows that the configuration block follows after one blank line.
  for (const char* line : {"Торговля активна: да\n", "Entry-TF: 15m\n", "Карты монет: выкл\n", "Выбрано монет: 2\n",
                           "Текущие активные символы: BTCUSDT, SOLUSDT\n", "Открытых позиций: 0\n",
                           "Список selected_symbols: ETHUSDT, BTCUSDT\n\nСрез конфига:\n• Риск: risk_mode=percent"})
    EXPECT_NE(runtime.find(line), std::string::npos) << line << "\n" << runtime;

  // Only the language changes; the store and the settings stay as they are, so the same facts are
  // compared in both languages.
  lang("en");
  const std::string facts_en = _build_ai_verified_facts_summary(store_);
  const std::string runtime_en = _build_ai_runtime_context_summary(store_);
  for (const char* line : {"• Coin cards: off", "• Autotuner: on", "• ML filter: on"})
    EXPECT_NE(facts_en.find(line), std::string::npos) << line;
  for (const char* line : {"Trading active: yes\n", "Coin cards: off\n", "Open positions: 0\n", "Config snapshot:\n"})
    EXPECT_NE(runtime_en.find(line), std::string::npos) << line;
  // The English texts carry no Cyrillic apart from the configuration's own on/off words.
  EXPECT_FALSE(has_cyrillic(facts_en)) << facts_en;
  EXPECT_FALSE(has_cyrillic(runtime_en.substr(0, runtime_en.find("Config snapshot:")))) << runtime_en;

  // Entry timeframe from the configuration when the store has none; no active symbols.
  RuntimeStore empty;
  // The first line now takes 5m from the entry logic of the strategy, as this store holds no
  // timeframe.
  const std::string facts2 = _build_ai_verified_facts_summary(empty);
  EXPECT_EQ(facts2.substr(0, facts2.find('\n')), "• Entry-TF: 5m");
  EXPECT_NE(facts2.find("• Active symbols: none"), std::string::npos);
}

TEST_F(AISummariesTest, StatisticsSummaryOverHistoryFile) {
  ManualClock clock;
  AIStatisticsSource src;
  // The name stands for a file that is not there: the summary must still return some text and not
  // throw.
  src.history_path = std::filesystem::temp_directory_path() / "qb_ai_summaries_missing.csv";
  src.clock = &clock;
  src.tz = "UTC";
  const std::string s = _build_ai_statistics_context_summary(src);
  EXPECT_FALSE(s.empty());
  // size() counts bytes and a UTF-8 character takes at most 4, so 1,800 characters can come to
  // 7,200 bytes.
  EXPECT_LE(s.size(), 1800u * 4);
}

// The busy mark through a real Telegram context against the fake Bot API.
class AIBusyTest : public ::testing::Test {
 protected:
  // The application is made in the constructor body because it needs the address of fake_ and the
  // executor of io_. Both are members declared before app_, so they exist by then and are
  // destroyed after it.
  AIBusyTest() {
    telegram::ApplicationOptions o;
    o.token = "1:t";
    o.bot.base_url = fake_.base_url();
    app_ = std::make_unique<telegram::Application>(io_.get_executor(), o);
  }
  // The message id 10 is what the refusal must name as the message it replies to.
  telegram::Update update() {
    return telegram::Update(Json{{"update_id", 1},
                                 {"message",
                                  {{"message_id", 10},
                                   {"from", {{"id", 9}}},
                                   {"chat", {{"id", 555}, {"type", "private"}}},
                                   {"text", "x"}}}});
  }
  boost::asio::io_context io_;
  fakes::FakeBotApi fake_;
  std::unique_ptr<telegram::Application> app_;
  Json user_data_ = Json::object();
};

TEST_F(AIBusyTest, OneRequestPerUserAndReleaseByLabel) {
  // The context works on the fixture's user_data_, so the test can read and set the busy mark
  // there directly.
  telegram::Context ctx{*app_, app_->bot(), app_->bot_data(), user_data_, {}, nullptr};
  auto u = update();
  EXPECT_TRUE(qb::testing::run(io_, _ai_try_acquire_busy(ctx, u, "stats:555:7")));
  // The mark is the caller's label itself and not a plain flag, which lets the release check who
  // holds it.
  EXPECT_EQ(user_data_[AI_BUSY_KEY], "stats:555:7");
  EXPECT_EQ(fake_.call_count("sendMessage"), 0u);
  // A second request of the user is refused with the busy text, replying to its message.
  EXPECT_FALSE(qb::testing::run(io_, _ai_try_acquire_busy(ctx, u, "symbol:555:BTCUSDT")));
  const auto sent = fake_.calls("sendMessage");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].param("text"), AI_BUSY_TEXT);
  EXPECT_EQ(sent[0].param("reply_to_message_id"), "10");
  // The refused request must not overwrite the label, or the first request could no longer release
  // its own mark.
  EXPECT_EQ(user_data_[AI_BUSY_KEY], "stats:555:7");
  // Another label leaves the mark in place; its own label removes it.
  _ai_release_busy(ctx, "symbol:555:BTCUSDT");
  // Releasing with a label that does not match does nothing, so a refused request that cleans up
  // cannot free the lock of the one still running.
  EXPECT_EQ(user_data_[AI_BUSY_KEY], "stats:555:7");
  {
    // The inner braces end the object's life here, and its destructor removes the mark before the
    // next check. A handler that holds such an object frees the lock on each way out, exceptions
    // included.
    AIBusyRelease release(ctx, "stats:555:7");
  }
  EXPECT_FALSE(user_data_.contains(AI_BUSY_KEY));
  // A blank mark does not hold the lock.
  user_data_[AI_BUSY_KEY] = "  ";
  // A mark of blanks alone counts as free, so the new request takes the lock and is not refused.
  EXPECT_TRUE(qb::testing::run(io_, _ai_try_acquire_busy(ctx, u, "generic:555")));
}

}  // namespace
}  // namespace qb
