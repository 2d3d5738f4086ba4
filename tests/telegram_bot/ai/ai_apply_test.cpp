/*
 * Presses the bot's ai_bt_apply button through the dialog fixture and checks what the press leaves
 * behind: the selected symbols, the overrides file, CONFIG, a running session's configuration and
 * the reply. A test prepares the exchange, the held symbols and a stored shortlist, in any case
 * before the press, and then reads those places back. The risk limits are also tested by calling
 * their checking function directly. Results depend on the starting risk values below and on the
 * fixture's clock, which supplies the time written to the file.
 */
#include "telegram_bot/ai/ai_apply.hpp"

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "telegram_bot/dialog_fixture.hpp"

namespace qb {
namespace {

using namespace qb::testing;

// Risk shares are fractions here, 0.004 being 0.4 %, while a shortlist gives percent. Several
// tests depend on these starting values to tell an applied value from a refused one.
const char* const kYaml =
    "ui:\n"
    "  language: ru\n"
    "risk_management:\n"
    "  risk_percent: 0.004\n"
    "  max_open_positions: 3\n"
    "  max_total_risk_exposure_percent: 0.02\n";

// Key order does not matter for these comparisons.
nlohmann::json plain(const Json& v) { return nlohmann::json::parse(v.dump()); }

// A file that cannot be read gives a null value, so a comparison with the expected content fails.
// Text that is not JSON throws.
Json read_json(const std::filesystem::path& p) {
  auto t = read_file(p);
  return t ? Json::parse(*t) : Json();
}

class ApplyTest : public DialogTest {
 protected:
  ApplyTest() : DialogTest(kYaml) {}

  // The fake exchange lists BTCUSDT, ETHUSDT, SOLUSDT and XRPUSDT as TRADING USDT perpetuals.
  void with_exchange() { exchange_up(); }
  // The field called symbols takes the whole shortlist, with its groups, risk_profile and
  // per_symbol, and not a list of names. The other defaults reappear as the meta block of the
  // overrides file.
  void set_reco(Json shortlist, Json days = 30, Json run_ids = Json::array({"r1"}), Json source = "universe") {
    user_data()["ai_bt_last_reco"] = Json{{"symbols", std::move(shortlist)}, {"days", days}, {"run_ids", run_ids},
                                          {"source", source}};
  }
  Json overrides() { return read_json(AI_BT_OVERRIDES_PATH()); }
  // Returns the text of the last edited message. The stored shortlist outlasts the press, so a
  // test can call this again to apply the same one twice.
  std::string apply() {
    feed(tg_press("ai_bt_apply"));
    return last_text("editMessageText");
  }
};

TEST_F(ApplyTest, OnlyListedWellFormedSymbolsReachTheListAndTheFile) {
  with_exchange();
  // OLDUSDT is no longer listed: an exclude may still take it off the list.
  save_selected_symbols(std::vector<std::string>{"XRPUSDT", "ADAUSDC", "OLDUSDT"});
  // Each bad name has its own defect: a path, a tag, a line break, a coin the exchange does not
  // list, a number instead of text. The lower-case names with or without blanks are good ones and
  // must be recognized.
  set_reco({{"main", {"BTCUSDT", "../../MODELS/XUSDT", "<b>FOOUSDT", "BTCUSDT\nETHUSDT", "DOGEUSDT", " ethusdt "}},
            {"caution", {"SOLUSDT", 7}},
            {"exclude", {"XRPUSDT", "../EVILUSDT", "oldusdt"}},
            {"per_symbol", {{"../../x/ZZUSDT", {{"risk", "low"}}}}}});
  const std::string reply = apply();

  // XRPUSDT and OLDUSDT leave through the exclude group. ADAUSDC leaves although no group names
  // it, and the list comes out sorted.
  EXPECT_EQ(SELECTED_SYMBOLS(), (std::vector<std::string>{"BTCUSDT", "ETHUSDT", "SOLUSDT"}));
  EXPECT_EQ(read_json(SELECTED_SYMBOLS_PATH()), Json::array({"BTCUSDT", "ETHUSDT", "SOLUSDT"}));
  Json keys = Json::array();
  const Json doc = overrides();
  for (const auto& [k, v] : doc["symbols"].items()) keys.push_back(k);
  // Excluded coins have entries too, so the file holds five symbols while only three are selected.
  EXPECT_EQ(keys, Json::array({"BTCUSDT", "ETHUSDT", "OLDUSDT", "SOLUSDT", "XRPUSDT"}));
  EXPECT_EQ(CONFIG()["ai_bt_overrides"]["symbols"].size(), 5u);

  // Every refused name once, escaped, on one line.
  EXPECT_EQ(reply.find("<b>FOOUSDT"), std::string::npos) << reply;
  const auto line_at = reply.find("Отброшены символы");
  ASSERT_NE(line_at, std::string::npos) << reply;
  // Only this one line is searched, so a refused name printed elsewhere in the reply cannot
  // satisfy the check.
  const std::string line = reply.substr(line_at, reply.find('\n', line_at) - line_at);
  // Names are shown in quotes with the line break written as a backslash and n; a real one would
  // end the line early. The number 7 appears as text.
  for (const char* shown : {"'../../MODELS/XUSDT'", "'&lt;b&gt;FOOUSDT'", "'BTCUSDT\\nETHUSDT'", "'DOGEUSDT'", "'7'",
                            "'../EVILUSDT'", "'../../x/ZZUSDT'"})
    EXPECT_NE(line.find(shown), std::string::npos) << shown << "\n" << line;
  EXPECT_EQ(reply.rfind("✅ Рекомендации AI применены.", 0), 0u) << reply;
}

TEST_F(ApplyTest, WithoutAnExchangeListTheLoadedSymbolInfoDecidesAndWithNeitherNothingIsAdded) {
  exchange_down();
  save_selected_symbols(std::vector<std::string>{"XRPUSDT"});
  set_reco({{"main", {"BTCUSDT", "ETHUSDT"}}});
  // Stands in for the exchange list. ETHUSDT is absent from it and so is not added, while the
  // badly formed key must not become a symbol merely because it is present.
  CONFIG()["symbol_info"] = Json{{"BTCUSDT", Json::object()}, {"../X", Json::object()}};
  apply();
  // XRPUSDT is not in the symbol info either, yet it stays: the list decides what may be added,
  // and a coin already held needs no confirmation.
  EXPECT_EQ(SELECTED_SYMBOLS(), (std::vector<std::string>{"BTCUSDT", "XRPUSDT"}));

  // With this source gone as well, the same shortlist adds nothing, and the reply has to say why.
  CONFIG().erase("symbol_info");
  save_selected_symbols(std::vector<std::string>{"XRPUSDT"});
  const std::string reply = apply();
  EXPECT_EQ(SELECTED_SYMBOLS(), (std::vector<std::string>{"XRPUSDT"}));
  EXPECT_NE(reply.find("Список символов биржи недоступен"), std::string::npos) << reply;
  // Earlier entries of a well-formed symbol are kept although no list confirms them.
  EXPECT_TRUE(overrides()["symbols"].contains("BTCUSDT")) << overrides().dump();
}

TEST_F(ApplyTest, FileAsTheTablesGiveAndASecondApplyGivesTheSameEntries) {
  with_exchange();
  save_selected_symbols(std::vector<std::string>{"XRPUSDT", "OLDUSDC"});
  // An earlier file with an adx filter and a coin the new shortlist does not mention.
  atomic_write_file(AI_BT_OVERRIDES_PATH(),
                    Json{{"symbols",
                          {{"btcusdt", {{"group", "main"}, {"note", "keep"}, {"filters", {{"adx", {{"h1_min", 20}, {"m5_min", 18}}}}}}},
                           {"XRPUSDT", {{"group", "weird"}, {"risk_multiplier", 0.3}}}}}}
                        .dump());
  // Loaded again so that CONFIG as well as the file starts from the earlier entries.
  load_config();
  // Coins stand in two groups on purpose. SOLUSDT ends as exclude although main names it, and
  // BTCUSDT ends as main although caution names it. The numbers mix decimal commas and plain
  // numbers.
  set_reco({{"main", {"BTCUSDT", "SOLUSDT"}},
            {"caution", {"ETHUSDT", "BTCUSDT"}},
            {"exclude", {"SOLUSDT"}},
            {"risk_profile", {{"base_risk_pct", "0,5"}, {"max_positions", "3,0"}, {"max_total_risk_pct", 3}, {"note", "x"}}},
            {"per_symbol",
             {{"BTCUSDT", {{"filters", "soft"}}}, {"ETHUSDT", {{"risk", "high"}, {"filters", "hard"}}}, {"xrpusdt", {{"risk", "low"}}}}}});
  const std::string reply = apply();

  // The multiplier joins group and risk: ETHUSDT gets 0.7 for caution times 1.5 for high. XRPUSDT
  // gets 0.5 for low, not a product with its earlier 0.3, and its unknown group becomes other.
  // BTCUSDT keeps its note and adx filter from the earlier file. The product stays unevaluated
  // because doubles are compared exactly and a typed 1.05 could differ in the last bit.
  const Json expected_symbols = {
      {"BTCUSDT",
       {{"group", "main"},
        {"note", "keep"},
        {"filters", {{"adx", {{"h1_min", 20}, {"m5_min", 18}}}, {"ml_gate", {{"mode", "soft"}, {"thr", nullptr}}}, {"smart_sl", {{"enabled", true}}}}},
        {"risk_multiplier", 1.0}}},
      {"ETHUSDT",
       {{"filters", {{"ml_gate", {{"mode", "strict"}, {"thr", nullptr}}}, {"smart_sl", {{"enabled", true}}}}},
        {"group", "caution"},
        {"risk_multiplier", 0.7 * 1.5}}},
      {"SOLUSDT",
       {{"filters", {{"ml_gate", {{"mode", "off"}, {"thr", nullptr}}}, {"smart_sl", {{"enabled", false}}}}},
        {"group", "exclude"},
        {"risk_multiplier", 0.0}}},
      {"XRPUSDT",
       {{"group", "other"},
        {"risk_multiplier", 0.5},
        {"filters", {{"ml_gate", {{"mode", "normal"}, {"thr", nullptr}}}, {"smart_sl", {{"enabled", true}}}}}}}};
  const Json doc = overrides();
  EXPECT_EQ(plain(doc["meta"]), plain(Json{{"bt_days", 30}, {"bt_run_ids", {"r1"}}, {"generated_at", "2025-03-12T15:00:00Z"}, {"source", "universe"}}));
  // The profile is stored just as it was given, commas included; the block checked next holds the
  // same values parsed into numbers, with 3,0 turned into the integer 3.
  EXPECT_EQ(plain(doc["risk_profile"]),
            plain(Json{{"base_risk_pct", "0,5"}, {"max_positions", "3,0"}, {"max_total_risk_pct", 3}, {"note", "x"}}));
  EXPECT_EQ(plain(doc["global_risk"]),
            plain(Json{{"risk_per_trade_pct", 0.5}, {"max_open_positions", 3}, {"max_risk_per_symbol_pct", 3.0}}));
  for (const auto& [k, v] : expected_symbols.items()) EXPECT_EQ(plain(doc["symbols"][k]), plain(v)) << k << " " << doc["symbols"][k].dump();
  // Four entries mean that the lower-case btcusdt of the earlier file was merged into BTCUSDT and
  // did not stay beside it.
  EXPECT_EQ(doc["symbols"].size(), 4u);
  EXPECT_EQ(doc["per_symbol"], doc["symbols"]);
  EXPECT_EQ(SELECTED_SYMBOLS(), (std::vector<std::string>{"BTCUSDT", "ETHUSDT", "XRPUSDT"}));
  // Percent units in the file, fractions in CONFIG, after the apply and after a reload.
  EXPECT_DOUBLE_EQ(CONFIG()["risk_management"]["risk_percent"].get<double>(), 0.005);
  EXPECT_DOUBLE_EQ(CONFIG()["risk_management"]["max_total_risk_exposure_percent"].get<double>(), 0.03);
  // After the reload the value can only come from the overrides file. A second division by 100
  // would show as 0.00005.
  load_config();
  EXPECT_DOUBLE_EQ(CONFIG()["risk_management"]["risk_percent"].get<double>(), 0.005);
  EXPECT_EQ(CONFIG()["ai_bt_overrides"]["symbols"]["SOLUSDT"]["group"], "exclude");

  const std::string esc_path = text::html_escape(AI_BT_OVERRIDES_PATH().string(), false);
  EXPECT_NE(reply.find("<b>Overrides</b> сохранены в <code>" + esc_path + "</code> и применены в рантайме."),
            std::string::npos)
      << reply;
  EXPECT_NE(reply.find("\n<b>Исключены (exclude)</b>: SOLUSDT\n"), std::string::npos) << reply;
  const auto back = last_buttons("editMessageText");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]["text"], "⬅ Назад в AI-меню");
  EXPECT_EQ(back[0]["callback_data"], "ai_status");

  // Moves the clock so that the new time stamp proves the file was written again.
  clock.advance(std::chrono::seconds(61));
  apply();
  const Json again = overrides();
  // The multipliers are computed afresh on each press. Building on the stored values would turn
  // the 1.05 of ETHUSDT into 1.575.
  EXPECT_EQ(again["symbols"], doc["symbols"]);
  EXPECT_EQ(again["meta"]["generated_at"], "2025-03-12T15:01:01Z");
  EXPECT_EQ(SELECTED_SYMBOLS(), (std::vector<std::string>{"BTCUSDT", "ETHUSDT", "XRPUSDT"}));
}

// A value passes if it lies in its range and is either below a high level or no higher than the
// configured value. With 0.4 % configured, 0.9 % passes although it is an increase, because it is
// below the level of 1 %; 1 % itself is refused. With 2 % configured, 2 % passes.
TEST_F(ApplyTest, RiskValuesAreCheckedAgainstRangesHighLevelsAndTheConfiguredValue) {
  struct Case {
    const char* name;
    Json profile;
    Json configured;  // risk_management
    std::vector<std::string> kept;
  };
  const Json cfg = {{"risk_percent", 0.004}, {"max_open_positions", 3}, {"max_total_risk_exposure_percent", 0.02}};
  // The profile is in percent and the configured value a fraction, so 0.02 equals 2 and the 5 in
  // the range row means 500 %. That row shows that the range holds even when the configured value
  // is higher still.
  const Case cases[] = {
      {"80 % per trade", {{"base_risk_pct", 80}}, cfg, {}},
      {"zero", {{"base_risk_pct", 0}}, cfg, {}},
      {"negative", {{"base_risk_pct", -0.5}}, cfg, {}},
      {"not a number", {{"base_risk_pct", "abc"}}, cfg, {}},
      {"below 1 %", {{"base_risk_pct", "0,9"}}, cfg, {"base_risk_pct"}},
      {"1 % raises the configured value", {{"base_risk_pct", 1}}, cfg, {}},
      {"2 % is not above a configured 2 %", {{"base_risk_pct", 2}}, {{"risk_percent", 0.02}}, {"base_risk_pct"}},
      {"above the range although configured higher", {{"base_risk_pct", 150}}, {{"risk_percent", 5}}, {}},
      {"four positions", {{"max_positions", 4}}, cfg, {"max_positions"}},
      {"five positions raise three", {{"max_positions", 5}}, cfg, {}},
      {"five positions keep six", {{"max_positions", "5,0"}}, {{"max_open_positions", 6}}, {"max_positions"}},
      {"sixty positions out of range", {{"max_positions", 60}}, {{"max_open_positions", 80}}, {}},
      {"total 4 %", {{"max_total_risk_pct", 4}}, cfg, {"max_total_risk_pct"}},
      {"total 5 % raises 2 %", {{"max_total_risk_pct", 5}}, cfg, {}},
      {"other keys pass", {{"style", "calm"}}, cfg, {"style"}},
  };
  for (const auto& c : cases) {
    std::vector<AIRiskRefusal> refused;
    const Json out = ai_checked_risk_profile(c.profile, Json{{"risk_management", c.configured}}, refused);
    std::vector<std::string> kept;
    for (const auto& [k, v] : out.items()) kept.push_back(k);
    EXPECT_EQ(kept, c.kept) << c.name;
    // Each key is either kept or refused once, so the two counts add up to the size of the
    // profile.
    EXPECT_EQ(refused.size(), c.profile.size() - c.kept.size()) << c.name;
  }
}

TEST_F(ApplyTest, RefusedRiskValuesStayOutOfTheFileAndConfigAndAreNamed) {
  with_exchange();
  set_reco({{"main", {"BTCUSDT"}}, {"risk_profile", {{"base_risk_pct", 80}, {"max_positions", 2}}}});
  const std::string reply = apply();
  EXPECT_EQ(overrides()["risk_profile"], (Json{{"max_positions", 2}}));
  // The refused key is absent altogether, not written as null or zero, and one refusal does not
  // hold back the valid value beside it.
  EXPECT_EQ(overrides()["global_risk"], (Json{{"max_open_positions", 2}}));
  // Still the value of the starting configuration; 80 % would have shown as 0.8.
  EXPECT_DOUBLE_EQ(CONFIG()["risk_management"]["risk_percent"].get<double>(), 0.004);
  EXPECT_EQ(CONFIG()["risk_management"]["max_open_positions"], 2);
  EXPECT_NE(reply.find("Не применены значения риска"), std::string::npos) << reply;
  EXPECT_NE(reply.find("base_risk_pct='80'"), std::string::npos) << reply;
}

TEST_F(ApplyTest, MissingOrMalformedShortlistChangesNothing) {
  struct Case {
    const char* name;
    Json user_data;
    std::string text;
  };
  const std::string none = "Нет сохранённых рекомендаций AI для применения.\nСначала запусти AI-анализ.";
  const std::string bad = "Формат сохранённых рекомендаций AI повреждён.\nПопробуй заново запустить анализ.";
  // Nothing stored and something unusable stored get different replies. The second row has a list
  // where the object with the groups belongs, the third has text in place of the whole record.
  const Case cases[] = {
      {"nothing stored", Json::object(), none},
      {"shortlist is a list", {{"ai_bt_last_reco", {{"symbols", {"BTCUSDT"}}}}}, bad},
      {"record is text", {{"ai_bt_last_reco", "x"}}, bad},
  };
  save_selected_symbols(std::vector<std::string>{"XRPUSDT"});
  for (const auto& c : cases) {
    // Replaces all of the user's data, so no record from the row before can be found.
    user_data() = c.user_data;
    feed(tg_press("ai_bt_apply"));
    EXPECT_EQ(last_text("editMessageText"), c.text) << c.name;
    // Checked after each row: an overrides file left by one row would also fail the rows after it.
    EXPECT_FALSE(std::filesystem::exists(AI_BT_OVERRIDES_PATH())) << c.name;
    EXPECT_EQ(SELECTED_SYMBOLS(), (std::vector<std::string>{"XRPUSDT"})) << c.name;
  }
}

TEST_F(ApplyTest, OlderRecordIsReadWithItsSource) {
  with_exchange();
  // This form lies under another key, calls its groups by that name and has no days or run ids.
  // The number of days is therefore null in the file, and the source tells where the entries came
  // from.
  user_data()["bt_ai_recommendations"] =
      Json{{"groups", {{"main", {"ETHUSDT"}}, {"exclude", {"BTCUSDT"}}}}, {"risk_profile", Json::object()},
           {"per_symbol", Json::object()}};
  apply();
  const Json doc = overrides();
  EXPECT_EQ(doc["meta"]["source"], "legacy_bt_ai");
  EXPECT_TRUE(doc["meta"]["bt_days"].is_null());
  EXPECT_EQ(doc["symbols"]["BTCUSDT"]["group"], "exclude");
  EXPECT_EQ(doc["symbols"]["ETHUSDT"]["group"], "main");
}

TEST_F(ApplyTest, FailedWritesAreReportedAndTheOldFileStays) {
  with_exchange();
  save_selected_symbols(std::vector<std::string>{"XRPUSDT"});
  set_reco({{"main", {"BTCUSDT"}}});
  // Neither file can be replaced: a folder stands where each would go.
  std::filesystem::remove(SELECTED_SYMBOLS_PATH());
  // The folder contains another one because a rename can replace an empty folder on some systems,
  // but not one with content.
  std::filesystem::create_directories(SELECTED_SYMBOLS_PATH() / "x");
  std::filesystem::create_directories(AI_BT_OVERRIDES_PATH() / "x");
  const std::string reply = apply();
  EXPECT_EQ(reply.rfind("⚠️ Рекомендации AI применены не полностью.", 0), 0u) << reply;
  // The reply must not claim success for the overrides while also reporting that the write failed.
  EXPECT_EQ(reply.find("сохранены в"), std::string::npos) << reply;
  EXPECT_NE(reply.find("не удалось записать"), std::string::npos) << reply;
  EXPECT_NE(reply.find("⚠️ Не удалось обновить <code>selected_symbols.json</code>, проверь права на запись и логи."),
            std::string::npos)
      << reply;
  EXPECT_TRUE(std::filesystem::is_directory(AI_BT_OVERRIDES_PATH()));
  // Applied in memory all the same.
  EXPECT_EQ(CONFIG()["ai_bt_overrides"]["symbols"]["BTCUSDT"]["group"], "main");
}

TEST_F(ApplyTest, RunningSessionConfigurationTakesTheEntries) {
  with_exchange();
  auto runtime = std::make_shared<Json>(Json{{"risk_management", {{"risk_percent", 0.004}}}});
  auto base = std::make_shared<Json>(Json::object());
  // The store shares these two objects with the test, so changes made by the press can be read
  // through the same pointers.
  store->set(store_keys::RUNTIME_CONFIG, runtime);
  store->set(store_keys::RUNTIME_BASE_CONFIG, base);
  set_reco({{"exclude", {"BTCUSDT"}}, {"risk_profile", {{"base_risk_pct", 0.5}}}});
  apply();
  // Both configurations must receive the entry, the one in use and the base one; an excluded coin
  // has a multiplier of zero.
  EXPECT_EQ((*runtime)["ai_bt_overrides"]["symbols"]["BTCUSDT"]["group"], "exclude");
  EXPECT_EQ((*base)["ai_bt_overrides"]["symbols"]["BTCUSDT"]["risk_multiplier"], 0.0);
  // Risk settings of the running session follow at the next start.
  EXPECT_DOUBLE_EQ((*runtime)["risk_management"]["risk_percent"].get<double>(), 0.004);
}

// Hundreds of coins: everything is applied, and the reply shortens its lists to stay one message.
TEST_F(ApplyTest, LongSymbolListsAreShortenedInTheReplyOnly) {
  with_exchange();
  std::vector<std::string> held;
  // The names run from C1000USDT to C1419USDT. Equal width makes alphabetical order the same as
  // numeric order, so the first names of each sorted list are known.
  for (int i = 0; i < 420; ++i) held.push_back("C" + std::to_string(1000 + i) + "USDT");
  save_selected_symbols(held);
  Json main = Json::array({"BTCUSDT"});
  // None of these is on the exchange list, so they fill the reply's list of refused names and add
  // nothing to the selection.
  for (int i = 0; i < 300; ++i) main.push_back("UNLISTED" + std::to_string(i) + "USDT");
  Json exclude = Json::array();
  for (int i = 0; i < 200; ++i) exclude.push_back(held[i]);
  set_reco({{"main", main}, {"exclude", exclude}});
  const std::string reply = apply();

  // The status shows that the fake Telegram server accepted the edit; the next check measures the
  // text against Telegram's limit of 4,096 characters.
  ASSERT_EQ(last("editMessageText").status, 200) << reply.size();
  EXPECT_LE(text::utf8_length(reply), 4096u);
  EXPECT_EQ(reply.rfind("✅ Рекомендации AI применены.", 0), 0u);
  // 420 held, less 200 excluded, plus BTCUSDT makes 221. The held coins stay although the exchange
  // does not list them.
  ASSERT_EQ(SELECTED_SYMBOLS().size(), 221u);
  EXPECT_EQ(read_json(SELECTED_SYMBOLS_PATH()).size(), 221u);
  EXPECT_EQ(overrides()["symbols"].size(), 201u);  // BTCUSDT and the 200 excluded
  // Each list begins with its first names and counts the rest.
  auto line_after = [&](const std::string& label) {
    const auto at = reply.find(label);
    EXPECT_NE(at, std::string::npos) << label;
    const auto from = at + label.size();
    return reply.substr(from, reply.find('\n', from) - from);
  };
  // Reads the number behind the last ellipsis, where the conversion stops at the first character
  // that is no digit. A list shown in full gives -1, so the checks for more than zero also prove
  // that it was shortened.
  auto left = [](const std::string& line) {
    const auto at = line.rfind("… (+");
    return at == std::string::npos ? -1 : std::stoi(line.substr(at + std::string("… (+").size()));
  };
  const std::string selection = line_after("(старые + main + caution, без exclude):\n");
  EXPECT_EQ(selection.rfind("BTCUSDT, C1200USDT, C1201USDT", 0), 0u) << selection;
  // Counts the items as commas plus one. The ellipsis with its number is the last item, so the
  // names are one fewer, and together with the number left out they must come to 221.
  int shown = 1;
  for (char c : selection) shown += c == ',';
  EXPECT_EQ(shown - 1 + left(selection), 221) << selection;
  const std::string excluded = line_after("<b>Исключены (exclude)</b>: ");
  EXPECT_EQ(excluded.rfind("C1000USDT, C1001USDT", 0), 0u);
  EXPECT_GT(left(excluded), 0);
  EXPECT_GT(left(line_after("торгуемых USDT-perpetual биржи: ")), 0);
}

}  // namespace
}  // namespace qb
