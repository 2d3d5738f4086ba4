/*
 * Checks the texts that tell an operator about entries, and the rules on how often each may go
 * out: refusals, the open banner, spoken sentences and chart photos. The fixture builds a whole
 * OrderManager over a temporary journal, a manual clock and a fake bot API, and tests reach the
 * notices through it. Queued text is read back from the shared LOG_QUEUE, photos from the fake
 * API's recorded calls, and speech from a list filled by a replaced speaker. The last test wires
 * EntryNotices directly to OperatorNotices, without a manager.
 */
#include "fakes/fake_bot_api.hpp"
#include "fakes/fixture_helpers.hpp"
#include "fakes/loop_runner.hpp"
#include "platform/base/files.hpp"
#include "runtime/telegram_logger.hpp"
#include "trading/notices/entry_notices.hpp"
#include "trading/notices/operator_notices.hpp"
#include "trading/order_manager.hpp"
#include "trading/trading_components.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <optional>

using namespace qb;
using qb::testing::run;
namespace fs = std::filesystem;

namespace {

// The manager gets a pointer to cfg_, so a test can edit cfg_ after SetUp and the next notice sees
// the change.
class EntryNoticesTest : public ::testing::Test {
 protected:
  // The Telegram environment is pointed at the fake API before the manager is built. The queue is
  // cleared last, so a test starts without lines left by construction or by an earlier test.
  void SetUp() override {
    telegram_env_.emplace(bot_api_.base_url());
    dir_ = qb::testing::fresh_test_dir("qb_om_notices");
    logger_ = qb::testing::string_logger("om_notices", logs_);
    cfg_ = Json{{"runtime", {{"intent_db_path", (dir_ / "j.sqlite3").string()}}}};
    om_ = std::make_unique<OrderManager>(nullptr, nullptr, &cfg_, logger_);
    om_->set_clock(clock_);
    // Replaces real speech with a recorder. It runs on the speaking threads, so spoken_ is written
    // under mu_ and the waiting test is woken through cv_.
    om_->voice().set_speaker([this](const std::string& s, const Json& v) {
      std::lock_guard lk(mu_);
      spoken_.push_back({s, v});
      cv_.notify_all();
    });
    LOG_QUEUE.clear();
  }
  // The manager goes first, because its journal file lies in the folder that is removed at the
  // end.
  void TearDown() override {
    LOG_QUEUE.clear();
    om_.reset();
    telegram_env_.reset();
    fs::remove_all(dir_);
  }
  // The speaking threads are detached: wait until `n` sentences arrived.
  std::vector<std::pair<std::string, Json>> spoken(std::size_t n) {
    // On a timeout this returns whatever has arrived, possibly fewer than n sentences, so callers
    // must assert the size before indexing.
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(60), [&] { return spoken_.size() >= n; });
    return spoken_;
  }

  boost::asio::io_context ioc_;
  ManualClock clock_;
  fakes::FakeBotApi bot_api_;
  std::optional<qb::testing::ScopedTelegramEnv> telegram_env_;
  fs::path dir_;
  std::ostringstream logs_;
  std::shared_ptr<spdlog::logger> logger_;
  Json cfg_;
  // Declared before the mutex and the recorder, which would therefore be destroyed first; the
  // reset in TearDown ends the manager while they still exist.
  std::unique_ptr<OrderManager> om_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> spoken_;
};

// Covers three sources of refusal text in turn: a text already prepared in the signal, an AI
// verdict, and a risk rule. The prepared out-parameter tells the caller which kind it got.
TEST_F(EntryNoticesTest, RefusalNoticeForms) {
  bool prepared = false;
  // The guard's own text wins and is sent as it is.
  Json sig = {{"tg_reject_text", "  prepared text  "}, {"ai_effective", "reject"}};
  // rfind with position 0 is a starts-with test, so it proves that the leading blanks were
  // trimmed.
  EXPECT_EQ(om_->entry_notices()._entry_refusal_text(sig, "XUSDT", "BUY", "strict", prepared).rfind("prepared text", 0), 0u);
  EXPECT_TRUE(prepared);

  // AI refusal without model, called flag, code or confidence: no item line.
  sig = {{"ai_effective", "reject"}, {"ai_decision", "warn"}, {"price", 100.5}, {"rr", 2.0},
         {"ai_reasons", {"too volatile", "", "late"}}, {"ai_reason", "volatility"},
         {"orderbook_ctx", {{"spread_bps", 1.234}, {"imbalance", -0.256}}}, {"stats_ctx", {{"has_data", false}}}};
  std::string t = om_->entry_notices()._entry_refusal_text(sig, "XUSDT", "SELL", "corrector", prepared);
  // The flag was left true by the call before, so this also proves that the function writes false
  // itself.
  EXPECT_FALSE(prepared);
  // The empty middle reason is skipped without leaving a gap in the numbering. Spread 1.234 is
  // shown with one decimal as 1.2, imbalance -0.256 with two as -0.26.
  EXPECT_EQ(t.rfind("⛔️ Вход отменён AI Trade Guard\n\nСимвол: `XUSDT`\nСторона: `SELL`\nРежим: `corrector`\n"
                    "Решение: `warn` → итог: `reject`\nRR=2.0\nEntry: `100.5`\n\nПричины:\n1) too volatile\n2) late\n\n"
                    "Стакан: spread=1.2bps | imb=-0.26\nСтатистика: нет данных\n\nКомментарий AI:\nvolatility",
                    0),
            0u)
      << t;
  EXPECT_EQ(t.find("model="), std::string::npos);

  // A risk rule's refusal.
  sig = {{"price", 100.0}, {"stop_loss_price", 98.0}, {"reject_code", "qty_below_min"}, {"reject_text", "Объём мал."},
         {"filters_msg", "EMA ok"}};
  t = om_->entry_notices()._entry_refusal_text(sig, "XUSDT", "BUY", "strict", prepared);
  // Compared in full, because here the absence of further lines matters too: no take profit was
  // given, so none is printed.
  EXPECT_EQ(t, "⛔️ Вход отменён (технический риск-фильтр)\n\nСимвол: `XUSDT`\nСторона: `BUY`\nРежим: `strict`\n"
               "AI: не вызывался для этого отклонения\nEntry: `100.0`\nSL: `98.0`\nПричина: Объём мал.\n"
               "code=qty_below_min source=risk_engine\n\n🧰 EMA ok");
}

// The banner is checked as exact text first, then sent twice under one key to show that queue and
// voice get it once.
TEST_F(EntryNoticesTest, OpenBannerTrailingFormAndOncePerKey) {
  cfg_["leverage"] = 5;
  cfg_["position_management"] = {{"trailing_stop_enabled", true}, {"trailing_stop_distance_atr", 1.5},
                                 {"break_even_enabled", true}, {"break_even_activation_rr", 1}};
  cfg_["voice"] = {{"enabled", true}};
  Json sig = {{"ml_proba", 0.71}, {"ml_threshold_used", 0.6}};
  EntryWork w;
  w.symbol = "XUSDT";
  w.side = "SELL";
  // The work item holds only a pointer, so sig has to outlive each use of w.
  w.signal = &sig;
  w.precision = 2;
  w.sl_str = "102.00";
  // A take profit is set, yet the expected trailing form has no line for it; it names the trailing
  // distance and the break-even point instead.
  w.tp_str = "96.00";
  w.params.margin_used = 20;
  w.params.rr = 2;
  w.params.rr_net = 1.9;
  // Worked numbers: 1.5 at 100.00 gives 150.00 USDT, and the margin of $10.00 equals margin_used
  // 20 times the 0.5 argument. The entry price is printed with w.precision decimals, and the
  // leverage comes from cfg_.
  EXPECT_EQ(om_->entry_notices()._open_banner_text(w, 1.5, 100.0, 0.5, "CID1"),
            "✅ SL/TP выставлены\n🔵 Открыта новая позиция\n\nСимвол: `XUSDT`\nСторона: `SELL`\n"
            "Объем: `1.5` (150.00 USDT)\nЦена входа: `100.00`\n\nПлечо: `5x`\nМаржа: `$10.00`\n\n"
            "Stop-Loss (начальный): `102.00`\nТрейлинг-стоп: режим: ATR, дистанция: 1.50×ATR, BE после 1.00R "
            "(RR=2.00; RR_net=1.90)\nML-фильтр: 0.710 (>= 0.60)\nCID: `CID1`");
  for (int i = 0; i < 2; ++i) run(ioc_, om_->entry_notices()._send_open_banner(w, "XUSDT_1_7", 7, 1.5, 100.0, 0.5, "CID1"));
  auto q = LOG_QUEUE.snapshot();
  // Counts by prefix rather than comparing the whole queue, so other lines queued during the send
  // do not disturb the check.
  EXPECT_EQ(std::count_if(q.begin(), q.end(), [](auto& s) { return s.rfind("IMPORTANT: ✅ SL/TP", 0) == 0; }), 1);
  auto said = spoken(1);
  ASSERT_EQ(said.size(), 1u);
  // Speech drops the padding zeros: the price is "100" here but `100.00` in the banner.
  EXPECT_EQ(said[0].first, "Открыта сделка по монете XUSDT. Цена входа 100. Направление продажа.");
}

// Checks the sentence builders as plain functions first, then the switch and the cooldown through
// the manual clock.
TEST_F(EntryNoticesTest, VoiceSentencesSwitchAndCooldownPerKind) {
  // Prices are spoken without trailing zeros, and small ones without an exponent. The side is
  // accepted in lower case as well.
  for (auto [price, text] : std::vector<std::pair<double, const char*>>{{2.5, "2.5"}, {100.0, "100"}, {0.000123, "0.000123"}})
    EXPECT_EQ(VoiceAnnouncer::_voice_open_sentence("BTCUSDT", "buy", price),
              std::string("Открыта сделка по монете BTCUSDT. Цена входа ") + text + ". Направление покупка.");
  // The sign becomes a word and the amount is spoken as a magnitude with two decimals, so -1.234
  // gives "убыток 1.23". Zero counts as a loss.
  for (auto [pnl, text] : std::vector<std::pair<double, const char*>>{
           {-1.234, "убыток 1.23"}, {0.0, "убыток 0.00"}, {5.0, "прибыль 5.00"}})
    EXPECT_EQ(VoiceAnnouncer::_voice_close_sentence("ETHUSDT", pnl),
              std::string("Сделка по монете ETHUSDT закрыта. Результат: ") + text + " доллара.");

  // Off: nothing spoken, no stamp.
  om_->voice()._say_trade_open("A", "BUY", 1);
  // A stamp left by the silent call would put the next one, made at the same clock time, inside
  // the cooldown and swallow it.
  EXPECT_FALSE(om_->voice().announced("open_trade"));
  cfg_["voice"] = {{"enabled", true}, {"volume", 1.5}};
  om_->voice()._say_trade_open("A", "BUY", 1);
  clock_.advance(std::chrono::seconds(1));
  om_->voice()._say_trade_open("B", "BUY", 1);   // within the open cooldown: dropped
  om_->voice()._say_trade_close("A", 1.0);       // another kind: spoken
  clock_.advance(std::chrono::seconds(2));
  // On the manual clock A opens at 0 s, B at 1 s and C at 3 s. B is dropped and C is spoken, so
  // three sentences are expected: two opens and one close.
  om_->voice()._say_trade_open("C", "BUY", 1);
  auto said = spoken(3);
  ASSERT_EQ(said.size(), 3u);
  // Each sentence comes from its own detached thread and the arrival order is not fixed, so B is
  // looked for by content and not by position.
  EXPECT_EQ(std::count_if(said.begin(), said.end(), [](auto& p) { return p.first.find("монете B.") != std::string::npos; }), 0);
  EXPECT_EQ(said[0].second["volume"], 1.5);  // the engine step clamps it
}

TEST_F(EntryNoticesTest, ChartPhotoOncePerFileWithCaptionRules) {
  cfg_["telegram"] = {{"token", "555:MAIN"}, {"main_chat_id", "777"}};
  const fs::path png = dir_ / "XUSDT_1_entry.png";
  // A missing file is logged and makes no request. It must not count as sent either, or the same
  // path could not go out below once the file exists.
  run(ioc_, om_->entry_notices()._tg_send_photo_main(png.string(), "cap"));
  EXPECT_EQ(bot_api_.call_count("sendPhoto"), 0u);
  EXPECT_NE(logs_.str().find("[TG/PHOTO MAIN] file not found:"), std::string::npos);
  atomic_write_file(png, "\x89PNG fake");
  run(ioc_, om_->entry_notices()._tg_send_photo_main(png.string(), "📈 Вход по `XUSDT` (сетап) & <x>"));
  run(ioc_, om_->entry_notices()._tg_send_photo_main(png.string(), "again"));
  auto calls = bot_api_.calls("sendPhoto");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].param("chat_id"), "777");
  EXPECT_EQ(calls[0].param("parse_mode"), "HTML");
  // Backticks turn into a code element while the remaining text is escaped, which the HTML parse
  // mode needs to accept a bare & or <.
  EXPECT_EQ(calls[0].param("caption"), "📈 Вход по <code>XUSDT</code> (сетап) &amp; &lt;x&gt;");
  EXPECT_EQ(om_->entry_notices().charts_sent("entry"), 1u);

  const fs::path close_png = dir_ / "XUSDT_2_close.png";
  atomic_write_file(close_png, "\x89PNG fake");
  run(ioc_, om_->entry_notices()._tg_send_photo_main(close_png.string(), std::string(1500, 'a')));
  calls = bot_api_.calls("sendPhoto");
  ASSERT_EQ(calls.size(), 2u);
  // The cut caption is 1021 letters plus an ellipsis of three UTF-8 bytes, 1024 bytes in all.
  EXPECT_EQ(calls[1].param("caption"), std::string(1021, 'a') + "…");
  // This caption is nothing but the letter a, so the kind "close" can only have come from the file
  // name.
  EXPECT_EQ(om_->entry_notices().charts_sent("close"), 1u);

  // Triple backticks become a pre block and single ones inline code, with the content escaped in
  // both. A backtick without a partner stays as it is.
  EXPECT_EQ(EntryNotices::_to_html_safe("a ```x<y``` b `c&d` 'q' \"w\" `open"),
            "a <pre><code>x&lt;y</code></pre> b <code>c&amp;d</code> &#x27;q&#x27; &quot;w&quot; `open");
}

}  // namespace

namespace {

// The entry notices built alone from their Deps with the operator notices below them: the refusal
// goes out as the guard prepared it, once at its level; the filled notice once per fill.
TEST(EntryNoticesAlone, RefusalAndFilledNoticesThroughTheOperatorNotices) {
  Json cfg = Json::object();
  ManualClock clock;
  std::ostringstream logs;
  auto logger = qb::testing::string_logger("entry_notices_alone", logs, "%v");
  OperatorNotices::Deps od;
  // The explicit return type matters: without it the lambda would return a copy of cfg instead of
  // a reference to it.
  od.config = [&]() -> const Json& { return cfg; };
  od.clock = [&]() -> Clock& { return clock; };
  od.logger = logger;
  OperatorNotices operator_notices(std::move(od));
  EntryNotices::Deps d;
  d.config = [&]() -> const Json& { return cfg; };
  d.clock = [&]() -> Clock& { return clock; };
  d.logger = logger;
  // A plain pointer, so operator_notices is declared before notices and is destroyed after it.
  d.notices = &operator_notices;
  EntryNotices notices(std::move(d));
  LOG_QUEUE.clear();
  boost::asio::io_context ioc;
  run(ioc, notices._send_entry_refusal_notice(Json{{"tg_reject_text", " prepared "}}, "XUSDT", "BUY", "strict"));
  // Comparing the whole queue proves the trimming, the level and that nothing else was queued.
  EXPECT_EQ(LOG_QUEUE.snapshot(), (std::vector<std::string>{"WARNING: prepared"}));

  EntryWork w;
  w.symbol = "XUSDT";
  w.side = "BUY";
  run(ioc, notices._send_entry_filled_notice(w, 7, 0.5, 100.0, "cid-1"));
  // Same symbol, identifiers and amounts as the call above, so it must add no second line.
  run(ioc, notices._send_entry_filled_notice(w, 7, 0.5, 100.0, "cid-1"));
  std::size_t filled = 0;
  for (const auto& line : LOG_QUEUE.snapshot()) filled += line.find("✅ ENTRY FILLED") != std::string::npos;
  EXPECT_EQ(filled, 1u);
  LOG_QUEUE.clear();
}

}  // namespace
