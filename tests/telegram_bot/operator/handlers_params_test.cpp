#include "telegram_bot/operator/handlers_params.hpp"

#include "backtest/presets.hpp"
#include "config/config.hpp"
#include "fakes/fake_bot_api.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/files.hpp"
#include "runtime/logging_config.hpp"
#include "runtime/runtime_paths.hpp"
#include "telegram_bot/handlers_registry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace qb {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using telegram::Update;

constexpr int64_t MAIN = 555;
constexpr int64_t USER = 9;

Json message(const std::string& text) {
  return Json{{"update_id", 1},
              {"message",
               {{"message_id", 10},
                {"from", {{"id", USER}, {"is_bot", false}}},
                {"chat", {{"id", MAIN}, {"type", "private"}}},
                {"text", text}}}};
}
Json press(const std::string& data) {
  return Json{{"update_id", 2},
              {"callback_query",
               {{"id", "q"},
                {"from", {{"id", USER}}},
                {"data", data},
                {"message", {{"message_id", 77}, {"chat", {{"id", MAIN}}}, {"text", "m"}}}}}};
}

const char* const kYaml =
    "# settings\n"
    "ui:\n"
    "  language: ru\n"
    "risk_management:\n"
    "  risk_percent: 0.01\n"
    "filters_enabled:\n"
    "  adx_h1: true\n"
    "  multi_tf_trend: false\n"
    "strategies_config:\n"
    "  pivot_breakout:\n"
    "    active_tf: 15m\n"
    "    15m:\n"
    "      entry_logic:\n"
    "        confirm_on_retest: true\n";

class ParamsTest : public ::testing::Test {
 protected:
  ParamsTest() {
    root = fs::temp_directory_path() / ("qb_params_" + std::to_string(std::random_device{}()));
    fs::create_directories(root / "app");
    fs::create_directories(root / "user");
    fs::create_directories(root / "presets");
    old_cwd = fs::current_path();
    fs::current_path(root);
    ::unsetenv("TELEGRAM_TOKEN");
    ::unsetenv("TELEGRAM_CHAT_ID");
    ::setenv("QUORVEL_USER_DATA_DIR", (root / "user").c_str(), 1);
    set_runtime_overrides_for_tests(false, root / "app", root / "app");
    set_log_dirs_for_tests(root / "logs", root / "bt_logs");
    reset_session_log_for_tests();  // the session file in this case's folder, not an earlier case's
    reset_config_for_tests();
    atomic_write_file(root / "user" / "config.yaml", kYaml);
    atomic_write_file(root / "user" / ".env", "TELEGRAM_TOKEN=1:secret-token\nTELEGRAM_CHAT_ID=555\n");
    load_config();
    set_presets_folder_for_tests(root / "presets");
    set_params_config_hook([this](RuntimeStore&, const Json& cfg) { handed = cfg; });

    telegram::ApplicationOptions o;
    o.token = "1:t";
    o.bot.base_url = fake.base_url();
    o.clock = &clock;
    app = std::make_unique<telegram::Application>(io.get_executor(), o);
    register_handlers(*app);
  }
  ~ParamsTest() override {
    set_params_config_hook({});
    set_presets_folder_for_tests(std::nullopt);
    reset_config_for_tests();
    set_log_dirs_for_tests(std::nullopt, std::nullopt);
    reset_session_log_for_tests();
    set_runtime_overrides_for_tests(std::nullopt, std::nullopt);
    ::unsetenv("QUORVEL_USER_DATA_DIR");
    ::unsetenv("TELEGRAM_TOKEN");
    ::unsetenv("TELEGRAM_CHAT_ID");
    fs::current_path(old_cwd);
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void feed(Json u) {
    std::exception_ptr err;
    asio::co_spawn(io, app->process_update(Update(std::move(u))), [&](std::exception_ptr e) { err = e; });
    io.run();
    io.restart();
    if (err) std::rethrow_exception(err);
  }
  fakes::FakeBotCall last_edit() {
    auto c = fake.calls("editMessageText");
    EXPECT_FALSE(c.empty());
    return c.empty() ? fakes::FakeBotCall{} : c.back();
  }
  std::string file_text() { return *read_file(root / "user" / "config.yaml"); }

  fs::path root, old_cwd;
  Json handed;
  fakes::FakeBotApi fake;
  ManualClock clock;
  asio::io_context io;
  std::unique_ptr<telegram::Application> app;
};

TEST_F(ParamsTest, ToggleIsSavedAsAPatchOverChangesMadeMeanwhile) {
  feed(message("/params"));
  ASSERT_EQ(fake.call_count("sendMessage"), 1u);
  const std::string menu = fake.calls("sendMessage")[0].param("reply_markup");
  EXPECT_NE(menu.find("✅ ADX фильтр"), std::string::npos);  // the alias counts for its canonical key
  EXPECT_NE(menu.find("ТФ: 15M"), std::string::npos);

  feed(press("params_toggle|filters_enabled|multi_tf_trend"));
  EXPECT_NE(last_edit().param("reply_markup").find("✅ МультиТФ тренд"), std::string::npos);
  EXPECT_EQ(CONFIG()["filters_enabled"]["multi_tf_trend"], false);  // only the draft changed

  // The auto-tuner changes another key while the menu is open.
  update_and_save_config({{"risk_management", {{"risk_percent", 0.02}}}});
  feed(press("params_action_save"));

  EXPECT_EQ(last_edit().param("text"),
            "✅ Настройки сохранены и применены!\nБот продолжит работу с новой конфигурацией.");
  EXPECT_EQ(CONFIG()["risk_management"]["risk_percent"], 0.02);
  EXPECT_EQ(CONFIG()["filters_enabled"].size(), 2u);  // canonical keys only
  EXPECT_EQ(CONFIG()["filters_enabled"]["adx_filter"], true);
  EXPECT_EQ(CONFIG()["filters_enabled"]["multi_tf_trend"], true);
  const std::string saved = file_text();
  EXPECT_NE(saved.find("risk_percent: 0.02"), std::string::npos);
  EXPECT_NE(saved.find("multi_tf_trend: true"), std::string::npos);
  EXPECT_EQ(saved.find("adx_h1"), std::string::npos);
  EXPECT_EQ(saved.find("secret-token"), std::string::npos);
  EXPECT_NE(saved.find("# settings"), std::string::npos);
  EXPECT_TRUE(fs::exists(root / MODELS_STALE_FLAG));
  EXPECT_EQ(handed["risk_management"]["risk_percent"], 0.02);
  EXPECT_FALSE(app->user_data(USER).contains(PARAMS_PATCH_KEY));
}

TEST_F(ParamsTest, MenuTogglesAndCancel) {
  feed(message("/params"));
  feed(press("params_toggle_tf"));  // 15m -> 1m
  EXPECT_NE(last_edit().param("reply_markup").find("ТФ: 1M"), std::string::npos);
  feed(press("params_toggle_retest"));  // the 1m branch, missing: true -> false
  feed(press("params_toggle_sides"));
  feed(press("params_log|file_level"));  // a missing file level is shown as DEBUG and written as DEBUG
  feed(press("params_toggle|risk_management|risk_percent"));  // not a menu key: only redraws
  feed(press("noop"));
  feed(press("params_ui_lang"));  // ru -> en: the menu is drawn in English at once
  const std::string kb = last_edit().param("reply_markup");
  EXPECT_NE(kb.find("TF: 1M"), std::string::npos);
  EXPECT_NE(kb.find("↔️ Long & Short"), std::string::npos);
  EXPECT_NE(kb.find("☑️ Level Retest"), std::string::npos);
  EXPECT_NE(kb.find("File: DEBUG"), std::string::npos);
  const Json patch = app->user_data(USER)[PARAMS_PATCH_KEY];
  EXPECT_EQ(patch["strategies_config"]["pivot_breakout"]["active_tf"], "1m");
  EXPECT_EQ(patch["strategies_config"]["pivot_breakout"]["1m"]["entry_logic"]["confirm_on_retest"], false);
  EXPECT_EQ(patch["logging"]["file_level"], "DEBUG");
  EXPECT_FALSE(patch.contains("risk_management"));

  const std::string before = file_text();
  feed(press("params_action_cancel"));
  EXPECT_EQ(last_edit().param("text"), "❌ Changes cancelled.");
  EXPECT_EQ(file_text(), before);
  EXPECT_FALSE(fs::exists(root / MODELS_STALE_FLAG));
  fake.clear_calls();
  feed(press("params_toggle_tf"));  // the dialog has ended
  EXPECT_EQ(fake.call_count("editMessageText"), 0u);
}

TEST_F(ParamsTest, PresetsByNameAndForgedNamesRefused) {
  atomic_write_file(root / "presets" / "neutral.json", R"({"filters_enabled": {"daily_trend_filter": true}})");
  atomic_write_file(root / "config.json", R"({"x": 1})");
  feed(message("/params"));
  feed(press("params_toggle|position_management|break_even_enabled"));

  for (const char* forged : {"params_presets|load|../config", "params_presets|load|custom",
                             "params_presets|load_snapshot|../config.yaml",
                             "params_presets|load_snapshot|001_2025-01-01_000000.json"}) {
    const std::string before = file_text();
    feed(press(forged));
    const auto e = last_edit();
    EXPECT_EQ(e.param("text").rfind("❌ Ошибка: `", 0), 0u) << forged;
    EXPECT_TRUE(e.param("text").find("Файл пресета не найден") != std::string::npos ||
                e.param("text").find("Snapshot not found") != std::string::npos)
        << e.param("text");
    EXPECT_EQ(file_text(), before) << forged;
  }

  feed(press("params_presets|load|neutral"));
  EXPECT_EQ(last_edit().param("text"), "✅ Пресет «neutral» применён и сохранён.");
  EXPECT_EQ(last_edit().param("parse_mode"), "Markdown");
  EXPECT_EQ(CONFIG()["filters_enabled"]["daily_trend_filter"], true);  // neutral 15m row
  EXPECT_EQ(CONFIG()["strategies_config"]["pivot_breakout"]["15m"]["ml_infer"]["threshold"], 0.63);
  EXPECT_EQ(app->user_data(USER)[PARAMS_PATCH_KEY], Json::object());  // the draft starts afresh
  EXPECT_NE(file_text().find("ml_signal_filter: true"), std::string::npos);
}

TEST_F(ParamsTest, SnapshotsSavedListedAndLoadedOnlyWhenListed) {
  feed(message("/params"));
  feed(press("params_presets|list"));
  EXPECT_EQ(last_edit().param("text"), "📂 Снапшоты не найдены.");

  feed(press("params_presets|save"));
  const auto names = list_snapshots(root / "presets");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(last_edit().param("text"), "💾 Конфиг сохранён как: `" + names[0] + "`");
  EXPECT_EQ(read_file(root / "presets" / names[0])->find("secret-token"), std::string::npos);

  // A second snapshot with other risk settings, then the live risk changes.
  Json snap = *try_parse_json(*read_file(root / "presets" / names[0]));
  snap["risk_management"]["risk_percent"] = 0.5;
  snap["filters_enabled"] = {{"h4_trend_filter", true}};
  const std::string second = save_config_snapshot(snap, std::nullopt, root / "presets").filename().string();

  feed(press("params_presets|load_snapshot|" + second));  // not listed yet
  EXPECT_NE(last_edit().param("text").find("Snapshot not found"), std::string::npos);

  feed(press("params_presets|list"));
  EXPECT_EQ(last_edit().param("text"), "📂 Выберите файл для загрузки:");
  const std::string kb = last_edit().param("reply_markup");
  EXPECT_LT(kb.find(second), kb.find(names[0]));
  feed(press("params_presets|load_snapshot|" + second));
  EXPECT_EQ(last_edit().param("text"), "✅ Загружен снапшот: `" + second + "`");
  EXPECT_EQ(CONFIG()["filters_enabled"]["h4_trend_filter"], true);
  EXPECT_EQ(CONFIG()["risk_management"]["risk_percent"], 0.01);  // risk stays
}

TEST(ParamsHelpersTest, NormalizeFiltersAndTimeframeCycle) {
  EXPECT_EQ(_normalize_filters({{"adx_h1", "yes"}, {"adx_filter", false}, {"epsilon", true}, {"other", 0}}),
            Json({{"adx_filter", true}, {"adaptive_epsilon", true}, {"other", false}}));
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"1m", "5m"}, {"M5", "15m"}, {"15m", "1m"}, {"1h", "1m"}, {"", "1m"}})
    EXPECT_EQ(_next_active_tf(in), out) << in;
  const Json live = {{"a", {{"b", 1}, {"c", 2}}}, {"d", 1}};
  Json after = live;
  after["a"]["b"] = 5;
  after.erase("d");
  const Json diff = params_diff(live, after);
  EXPECT_EQ(diff, Json({{"a", {{"b", 5}}}, {"d", nullptr}}));
  EXPECT_EQ(params_view(live, diff), after);
}

}  // namespace
}  // namespace qb
