/*
 * Runs the configuration loader, the AI override merge and the savers against files in a temporary
 * folder. A test typically writes files and environment variables, calls a load or a save, and
 * then compares the global CONFIG(), the files on disk and the captured log lines. CONFIG(), its
 * side containers, the process environment and the YAML back end are shared by the whole process,
 * so the fixture resets the configuration and clears the variables around each test. Variables
 * have to be set before the load that should see them, and before a reset where they decide the
 * file paths.
 */
#include "config/config.hpp"
#include "platform/base/log.hpp"
#include "platform/dotenv/dotenv.hpp"
#include "platform/yaml/yaml.hpp"
#include "runtime/runtime_paths.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

namespace fs = std::filesystem;
using qb::CONFIG;
using qb::ConfigError;
using qb::Json;

namespace {

// Keeps level and text of what the shared sink receives. base_sink serialises the writes; the
// tests read lines unlocked, which holds as long as loads and saves run on the test's own thread,
// as they do here, coroutines included.
class ConfigCaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;

 protected:
  // The copy is required: the payload is a view that is valid for the duration of this call.
  void sink_it_(const spdlog::details::log_msg& m) override {
    lines.emplace_back(m.level, std::string(m.payload.data(), m.payload.size()));
  }
  void flush_() override {}
};

// Cleared before and after each test. A load copies ".env" entries into the process environment,
// so without this list one test's tokens would reach the next. A variable that a test sets, or
// puts into a ".env", belongs here too.
const char* const kEnvVars[] = {
    "BOT_CONFIG",        "CONFIG_PATH",     "CONFIG_FILE",      "ALLOW_JSON_CONFIG", "ALLOW_DUPLICATE_YAML_KEYS",
    "BINANCE_API_KEY",   "BINANCE_API_SECRET", "BINANCE_TESTNET", "TELEGRAM_TOKEN",  "TELEGRAM_CHAT_ID",
    "LOG_BOT_TOKEN",     "LOG_CHAT_ID",     "SUPPORT_BOT_TOKEN", "SUPPORT_CHAT_ID",  "AI_SERVICE_TOKEN",
    "QB_CFG_TEST_DOTENV", "QUORVEL_HOME",
};

// Binary mode keeps the bytes as they are for exact comparisons. A file that cannot be opened
// gives an empty string and no error.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ConfigTest : public ::testing::Test {
 protected:
  // The environment and the folder overrides are settled before the reset, and the capture sink is
  // added last, so a test sees the lines of its own calls.
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("qb_config_test_" + std::to_string(rd()) + std::to_string(rd()));
    app_ = root_ / "app";
    user_ = root_ / "user";
    fs::create_directories(app_);
    fs::create_directories(user_);
    for (const char* v : kEnvVars) ::unsetenv(v);
    ::setenv("QUORVEL_USER_DATA_DIR", user_.c_str(), 1);
    qb::set_runtime_overrides_for_tests(false, app_, app_);
    qb::reset_config_for_tests();
    sink_ = std::make_shared<ConfigCaptureSink>();
    qb::shared_log_sink()->add_sink(sink_);
  }
  // Undoes SetUp on the process-wide state. The variables are cleared again because both setenv
  // calls and a loaded ".env" leave values behind.
  void TearDown() override {
    qb::shared_log_sink()->remove_sink(sink_);
    qb::reset_config_for_tests();
    qb::set_runtime_overrides_for_tests(std::nullopt, std::nullopt);
    for (const char* v : kEnvVars) ::unsetenv(v);
    ::unsetenv("QUORVEL_USER_DATA_DIR");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Creates missing parent folders, so tests can name nested paths directly. The temporary stream
  // is closed at the end of the statement, and the text is on disk before the next call reads it.
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  void write_config(const std::string& text) { write(user_ / "config.yaml", text); }

  // Counts lines that contain the text, not occurrences within a line. Without a level, lines of
  // any level count.
  std::size_t count_logs(const std::string& part, std::optional<spdlog::level::level_enum> level = std::nullopt) const {
    std::size_t n = 0;
    for (const auto& [lv, msg] : sink_->lines)
      if (msg.find(part) != std::string::npos && (!level || lv == *level)) ++n;
    return n;
  }
  bool has_log(const std::string& part) const { return count_logs(part) > 0; }
  // Returns the reason of a refused load, or "" when it succeeded. Only ConfigError is caught, so
  // a different exception type fails the test instead of being taken for a refusal.
  std::string load_error(bool quiet = false) {
    try {
      qb::load_config(quiet);
    } catch (const ConfigError& e) {
      return e.what();
    }
    return {};
  }

  fs::path root_, app_, user_;
  std::shared_ptr<ConfigCaptureSink> sink_;
};

// ---------- loading ----------

TEST_F(ConfigTest, MissingFilesFailWithTheExactText) {
  EXPECT_EQ(load_error(),
            "Остановка бота: невозможно загрузить config: Файл конфигурации config.yaml не найден или "
            "YAML-библиотека недоступна. Мигрируйте c JSON в YAML.");
  // The reason is logged under a prefix of its own, besides being thrown.
  EXPECT_TRUE(has_log("Не удалось загрузить конфиг: Файл конфигурации config.yaml не найден"));
}

// Walks through three states in one test: both files present, JSON alone without permission, and
// JSON alone with permission. The value of orders.a tells which file was read: 1 comes from YAML,
// 2 from JSON.
TEST_F(ConfigTest, LegacyJsonPolicy) {
  // Both files, no permission: YAML wins, the legacy file is reported (not on a quiet reload).
  write_config("orders: {a: 1}\n");
  write(user_ / "config.json", R"({"orders": {"a": 2}})");
  qb::load_config();
  EXPECT_EQ(CONFIG()["orders"]["a"], 1);
  EXPECT_EQ(count_logs("[CONFIG] Обнаружен устаревший файл config.json - он будет проигнорирован. Перенесите "
                       "настройки в config.yaml."),
            1u);
  qb::load_config(true);
  // The count stays at 1 because it covers both loads, and the quiet one adds nothing.
  EXPECT_EQ(count_logs("Обнаружен устаревший файл"), 1u);

  // Only JSON, no permission: critical line, refusal, CONFIG untouched.
  fs::remove(user_ / "config.yaml");
  EXPECT_EQ(load_error(), "Загрузка config.json запрещена политикой. Требуется config.yaml.");
  EXPECT_EQ(count_logs("[CONFIG] JSON-конфиг обнаружен, но загрузка из JSON запрещена. Создайте config.yaml",
                       spdlog::level::critical),
            1u);
  // Still the value of the earlier YAML load: the refusal leaves the running configuration in
  // place.
  EXPECT_EQ(CONFIG()["orders"]["a"], 1);

  // Permission with blanks and upper case: the JSON is read, also quietly with its warning.
  ::setenv("ALLOW_JSON_CONFIG", " TRUE ", 1);
  // The permission is trimmed and its case ignored, so " TRUE " counts as yes. The warning about
  // the temporary permission is logged on a quiet load as well.
  qb::load_config(true);
  EXPECT_EQ(CONFIG()["orders"]["a"], 2);
  EXPECT_EQ(qb::loaded_config_format(), "json");
  EXPECT_TRUE(has_log("[CONFIG] Временное разрешение: загружаю config.json (ALLOW_JSON_CONFIG=1). Рекомендуется "
                      "мигрировать в config.yaml."));
}

// The switch ignores case but is not trimmed: "TRUE" allows duplicates, " true" with its leading
// blank does not.
TEST_F(ConfigTest, DuplicateKeysStrictUnlessAllowed) {
  write_config("orders:\n  a: 1\n  a: 2\n");
  struct Case {
    const char* value;
    bool lenient;
  } cases[] = {{nullptr, false}, {" true", false}, {"TRUE", true}, {"yes", true}, {"1", true}};
  for (const auto& c : cases) {
    if (c.value) ::setenv("ALLOW_DUPLICATE_YAML_KEYS", c.value, 1);
    else ::unsetenv("ALLOW_DUPLICATE_YAML_KEYS");
    std::string err = load_error();
    if (c.lenient) {
      EXPECT_EQ(err, "") << (c.value ? c.value : "unset");
      EXPECT_EQ(CONFIG()["orders"]["a"], 1);
    } else {
      EXPECT_NE(err.find("Остановка бота: невозможно загрузить config: "), std::string::npos) << err;
      // The message gives the line of the repeated key, not of its first occurrence.
      EXPECT_NE(err.find("duplicate key \"a\" at line 3"), std::string::npos) << err;
    }
  }
  EXPECT_TRUE(has_log("[CONFIG][YAML]"));
}

// An empty file counts as an empty mapping, not as an error. The loader then adds the sections
// listed below as objects and fills in defaults, so code that reads CONFIG() finds these nodes
// present.
TEST_F(ConfigTest, EmptyFileIsNormalised) {
  write_config("");
  qb::load_config();
  for (const char* s : {"runtime", "risk_management", "orders", "strategies_config", "ai_assistant", "websocket_settings"})
    EXPECT_TRUE(CONFIG()[s].is_object()) << s;
  EXPECT_EQ(CONFIG()["risk_management"]["trade_cooldown_minutes"], 2);
  EXPECT_EQ(CONFIG()["runtime"]["keep_symbol_info_on_reload"], true);
  EXPECT_TRUE(has_log("[CONFIG][BRANCH] 'risk_management.trade_cooldown_minutes' not set; defaulting to 2."));
  EXPECT_TRUE(has_log("[CONFIG_TRACE] 'ml_params' отсутствует в конфиге."));
}

// Two kinds of refusal with different openings: a file whose top level is a list cannot be loaded
// at all, while a file that reads well but has a number where a section belongs is reported as an
// invalid config.
TEST_F(ConfigTest, TopLevelMustBeAMapping) {
  write_config("- a\n- b\n");
  EXPECT_EQ(load_error(),
            "Остановка бота: невозможно загрузить config: config.yaml должен содержать объект верхнего уровня (mapping).");
  write_config("orders: 5\n");
  EXPECT_EQ(load_error(), "Остановка бота: некорректный config: [CONFIG] 'orders' must be a mapping/dict, got int");
}

// A token written under 'secrets' in the file must not survive. The section is dropped and built
// again from the environment.
TEST_F(ConfigTest, SecretsSectionIsDroppedAndRebuiltFromEnv) {
  write_config("secrets:\n  TELEGRAM_TOKEN: from-file\n");
  ::setenv("TELEGRAM_TOKEN", "tok-env-123456", 1);
  qb::load_config();
  EXPECT_TRUE(has_log("[SECURITY] В файле конфигурации обнаружена секция 'secrets' - удаляю из памяти. Секреты "
                      "должны приходить только из ENV."));
  // Equality with a one-key object shows that variables which are not set leave no empty entries
  // behind.
  EXPECT_EQ(CONFIG()["secrets"], Json::parse(R"({"TELEGRAM_TOKEN": "tok-env-123456"})"));
  EXPECT_EQ(qb::get_env_secrets()["telegram"]["token"], "tok-env-123456");
}

// A value in the file wins over the variable, and the variable fills what the file leaves out. In
// the last case testnet stays the text "maybe" although BINANCE_TESTNET is "1", while api_key,
// missing from the file, comes from the environment.
TEST_F(ConfigTest, EnvironmentMerge) {
  struct Case {
    const char* file;
    const char* testnet_var;
    Json api_key;
    Json testnet;
  } cases[] = {
      {"env:\n  binance:\n    api_key: FILEKEY\n", "TRUE", "FILEKEY", true},
      {"orders: {}\n", nullptr, "ENVKEY", false},
      {"orders: {}\n", " yes", "ENVKEY", false},  // not trimmed
      {"env:\n  binance:\n    testnet: maybe\n", "1", "ENVKEY", "maybe"},
  };
  for (const auto& c : cases) {
    ::setenv("BINANCE_API_KEY", "ENVKEY", 1);
    if (c.testnet_var) ::setenv("BINANCE_TESTNET", c.testnet_var, 1);
    else ::unsetenv("BINANCE_TESTNET");
    write_config(c.file);
    qb::load_config();
    EXPECT_EQ(CONFIG()["env"]["binance"]["api_key"], c.api_key) << c.file;
    EXPECT_EQ(CONFIG()["env"]["binance"]["testnet"], c.testnet) << c.file;
    // The secrets node mirrors the merged value, so it holds FILEKEY in the first case and not the
    // variable's ENVKEY.
    EXPECT_EQ(CONFIG()["secrets"]["BINANCE_API_KEY"], c.api_key);
  }
}

// The old top-level key fills chat_ids.main, and the variable fills chat_ids.logs. Log lines show
// the first and last four characters: -1001234567890 becomes -100...7890 and 987654321 becomes
// 9876...4321.
TEST_F(ConfigTest, ChatIdsFallBackToLegacyKeysAndAreMaskedInLogs) {
  write_config("telegram_main_chat_id: -1001234567890\n");
  ::setenv("LOG_CHAT_ID", "987654321", 1);
  qb::load_config();
  const Json& ids = CONFIG()["env"]["telegram"]["chat_ids"];
  EXPECT_EQ(ids["main"], -1001234567890LL);  // a number from the file stays a number
  EXPECT_EQ(ids["logs"], "987654321");
  // The secrets node holds text, so the same id is a number in one place and a string in the
  // other.
  EXPECT_EQ(CONFIG()["secrets"]["TELEGRAM_CHAT_ID"], "-1001234567890");
  EXPECT_EQ(CONFIG()["secrets"]["LOG_CHAT_ID"], "987654321");
  EXPECT_TRUE(has_log("[CONFIG] Telegram chat_ids (env-merge): {'main': '-100...7890', 'logs': '9876...4321'}"));
  EXPECT_TRUE(has_log("[CONFIG] Binance key: None | testnet=False"));
  // Checks all captured lines, not just the merge line. The id is searched without its minus sign,
  // so it is also found where only the digits were printed.
  for (const auto& [lv, msg] : sink_->lines) {
    EXPECT_EQ(msg.find("1001234567890"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("987654321"), std::string::npos) << msg;
  }
}

// The value ends up as a whole number of minutes that is not negative: '2.9' is cut to 2, -5 is
// raised to 0, true counts as 1 and unreadable text gives 0. A key that is present but null also
// gives 0. Only when the key is absent does the loader turn to signal_cooldown.cooldown_minutes,
// and then to the default of 2.
TEST_F(ConfigTest, TradeCooldownReadings) {
  struct Case {
    const char* yaml;
    Json expected;
  } cases[] = {
      {"risk_management:\n  trade_cooldown_minutes: '2.9'\n", 2},
      {"risk_management:\n  trade_cooldown_minutes: -5\n", 0},
      {"risk_management:\n  trade_cooldown_minutes: null\n", 0},
      {"risk_management:\n  trade_cooldown_minutes: true\n", 1},
      {"risk_management:\n  trade_cooldown_minutes: soon\n", 0},
      {"signal_cooldown:\n  cooldown_minutes: 7\n", 7},
      {"orders: {}\n", 2},
  };
  for (const auto& c : cases) {
    write_config(c.yaml);
    qb::load_config();
    EXPECT_EQ(CONFIG()["risk_management"]["trade_cooldown_minutes"], c.expected) << c.yaml;
  }
  EXPECT_TRUE(has_log("[CONFIG][BRANCH] Missing 'risk_management.trade_cooldown_minutes'; using fallback from "
                      "'signal_cooldown.cooldown_minutes'=7."));
}

// Old section names feed the new ones. Without a new section the old one is copied whole, as with
// websocket and ai. If both exist, only missing keys are taken over: orders gains x from
// order_settings but keeps its own y of 3, and the conflict is logged.
TEST_F(ConfigTest, LegacyBranchesAreMerged) {
  write_config(
      "websocket:\n  a: 1\n  b: 2\n"
      "order_settings:\n  x: 1\n  y: 2\n"
      "orders:\n  y: 3\n"
      "ai:\n  enabled: true\n");
  qb::load_config();
  EXPECT_EQ(CONFIG()["websocket_settings"], Json::parse(R"({"a": 1, "b": 2})"));
  EXPECT_EQ(CONFIG()["orders"], Json::parse(R"({"y": 3, "x": 1})"));
  EXPECT_EQ(CONFIG()["ai_assistant"], Json::parse(R"({"enabled": true})"));
  // The old section stays in memory next to its copy.
  EXPECT_TRUE(CONFIG().contains("websocket"));
  EXPECT_TRUE(has_log("[CONFIG][BRANCH] Conflict for 'orders.y' (legacy 'order_settings'): keeping canonical value."));
  EXPECT_TRUE(has_log("[CONFIG][BRANCH] Using legacy 'websocket' -> canonical 'websocket_settings' (copied)."));
  EXPECT_TRUE(has_log("[CONFIG][BRANCH] Using legacy 'ai' -> canonical 'ai_assistant' (copied)."));
}

// symbol_info lives in memory and may be carried across a reload. The file's version is used only
// when the keep flag is off and the file has one. With the flag off and no symbol_info in the
// file, the old 0.1 stays. The text 'false' turns the flag off just like the boolean.
TEST_F(ConfigTest, SymbolInfoCarryOver) {
  struct Case {
    const char* yaml;
    const char* expected_tick;
  } cases[] = {
      {"runtime:\n  keep_symbol_info_on_reload: false\n", "0.1"},                                   // file has none
      {"runtime:\n  keep_symbol_info_on_reload: 'false'\nsymbol_info:\n  BTCUSDT: {tick: '0.5'}\n", "0.5"},  // file's
      {"symbol_info:\n  BTCUSDT: {tick: '0.5'}\n", "0.1"},                                           // kept by default
  };
  for (const auto& c : cases) {
    write_config("orders: {}\n");
    qb::load_config();
    // Set again for each case, because the second one leaves 0.5 in memory and the next load would
    // carry that over.
    CONFIG()["symbol_info"] = Json::parse(R"({"BTCUSDT": {"tick": "0.1"}})");
    write_config(c.yaml);
    qb::load_config();
    EXPECT_EQ(CONFIG()["symbol_info"]["BTCUSDT"]["tick"], c.expected_tick) << c.yaml;
  }
}

// A load has to refill the shared containers in place, so pointers and references to them stay
// valid across reloads. The symbol list comes from the user folder; the sides map and the optimal
// parameters are found in the app folder, the first under the relative path set in ml_params.
TEST_F(ConfigTest, SharedContainersKeepTheirIdentityAndSideFiles) {
  write_config("ml_params:\n  auto_sides_map_path: maps/sides.json\nfilter_names_display:\n  ml: ML-фильтр\n");
  write(user_ / "selected_symbols.json", R"(["BTCUSDT", "ethusdt"])");
  write(app_ / "maps" / "sides.json", R"({"BTCUSDT": "long_only"})");
  write(app_ / "optimal_params.json", R"({"BTCUSDT": {"5m": {"pb": {}}}})");
  // The addresses are taken before the first load, so both loads below are covered by the
  // comparison.
  Json* cfg = &CONFIG();
  auto* sel = &qb::SELECTED_SYMBOLS();
  Json* sides = &qb::AUTO_SIDES_MAP();
  Json* cards = &qb::OPTIMAL_PARAMS_MAP();
  Json* names = &qb::FILTER_NAMES_DISPLAY();
  qb::load_config();
  EXPECT_EQ(qb::SELECTED_SYMBOLS(), (std::vector<std::string>{"BTCUSDT", "ethusdt"}));
  EXPECT_EQ(qb::AUTO_SIDES_MAP()["BTCUSDT"], "long_only");
  EXPECT_EQ(qb::OPTIMAL_PARAMS_MAP().size(), 1u);
  // The map exists twice, as a container of its own and as a node of CONFIG(), and the two have to
  // stay equal.
  EXPECT_EQ(CONFIG()["optimal_params_map"], qb::OPTIMAL_PARAMS_MAP());
  EXPECT_EQ(qb::FILTER_NAMES_DISPLAY()["ml"], "ML-фильтр");
  EXPECT_TRUE(has_log("Список выбранных символов загружен: 2 шт."));
  EXPECT_TRUE(has_log("Карта авто-выбора направлений загружена: 1 записей."));
  EXPECT_TRUE(has_log("Карта оптимальных параметров загружена: 1 записей."));

  // A side file that has disappeared empties its container. Keeping the old entries would leave
  // the bot working with a list that is no longer on disk.
  fs::remove(user_ / "selected_symbols.json");
  fs::remove(app_ / "optimal_params.json");
  qb::load_config();
  EXPECT_EQ(cfg, &CONFIG());
  EXPECT_EQ(sel, &qb::SELECTED_SYMBOLS());
  EXPECT_EQ(sides, &qb::AUTO_SIDES_MAP());
  EXPECT_EQ(cards, &qb::OPTIMAL_PARAMS_MAP());
  EXPECT_EQ(names, &qb::FILTER_NAMES_DISPLAY());
  EXPECT_TRUE(qb::SELECTED_SYMBOLS().empty());
  EXPECT_TRUE(qb::OPTIMAL_PARAMS_MAP().empty());
  EXPECT_EQ(CONFIG()["optimal_params_map"], Json::object());
  EXPECT_TRUE(has_log("Файл selected_symbols.json не найден."));
  EXPECT_TRUE(has_log("Файл optimal_params.json не найден."));

  // A refill outside a load has to update the node in CONFIG() as well.
  qb::refill_optimal_params_map(Json::parse(R"({"ETHUSDT": {}})"));
  EXPECT_EQ(CONFIG()["optimal_params_map"], qb::OPTIMAL_PARAMS_MAP());
}

// A load can be made quiet in two ways: by its first argument, or by a scope object passed as the
// second. Both drop the loud lines and lower the note about the cooldown default from info to
// debug, but the note about missing ml_params is still logged.
TEST_F(ConfigTest, QuietReloadSkipsTheLoudLines) {
  write_config("orders: {}\n");
  write(user_ / "selected_symbols.json", "[]");
  write(user_ / "config.json", "{}");
  const char* loud[] = {"Загружен конфиг из", "Обнаружен устаревший файл", "Список выбранных символов загружен",
                        "Файл auto_sides_map.json не найден.", "Файл optimal_params.json не найден.",
                        "FILTER_NAMES_DISPLAY загружен", "[CONFIG][AI] Файл AI-оверайдов отсутствует"};
  qb::load_config();
  for (const char* l : loud) EXPECT_EQ(count_logs(l), 1u) << l;
  EXPECT_EQ(count_logs("defaulting to 2.", spdlog::level::info), 1u);

  // Cleared so that the counts below cover just the two quiet loads, which is why they are 2 for
  // lines that remain.
  sink_->lines.clear();
  qb::load_config(true);
  qb::load_config(false, qb::quiet_config_logs());
  for (const char* l : loud) EXPECT_EQ(count_logs(l), 0u) << l;
  EXPECT_EQ(count_logs("defaulting to 2.", spdlog::level::debug), 2u);
  EXPECT_EQ(count_logs("defaulting to 2.", spdlog::level::info), 0u);
  EXPECT_EQ(count_logs("'ml_params' отсутствует"), 2u);
}

// The quiet flow takes its scope and then waits 2 ms, while the loud flow wakes after 1 ms and
// loads in between, on the same thread. A quiet flag kept per process or per thread would silence
// the loud flow too; the scope object travels with its own coroutine.
TEST_F(ConfigTest, QuietScopeFollowsItsOwnFlowAcrossCoAwait) {
  namespace asio = boost::asio;
  write_config("orders: {}\n");
  asio::io_context io;
  // 99 is neither expected count, so a flow that did not get as far as its load shows up in the
  // checks.
  std::size_t quiet_lines = 99, loud_lines = 99;
  // The coroutine reaches its captures through the lambda object, so flow has to stay alive until
  // io.run() has returned. The same goes for the counters behind out.
  auto flow = [&](bool quiet, int delay_ms, std::size_t& out) -> asio::awaitable<void> {
    qb::QuietConfigLogs scope = quiet ? qb::quiet_config_logs() : qb::QuietConfigLogs{};
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(delay_ms));
    co_await t.async_wait(asio::use_awaitable);
    // There is no co_await between this count and the next, so the other flow cannot log in
    // between and the difference belongs to this load.
    std::size_t before = count_logs("Загружен конфиг из");
    qb::load_config(false, scope);
    out = count_logs("Загружен конфиг из") - before;
  };
  // detached drops an exception thrown inside the coroutine; such a flow would be noticed by its
  // counter still being 99.
  asio::co_spawn(io, flow(true, 2, quiet_lines), asio::detached);
  asio::co_spawn(io, flow(false, 1, loud_lines), asio::detached);
  io.run();
  EXPECT_EQ(quiet_lines, 0u);
  EXPECT_EQ(loud_lines, 1u);
}

// A relative path, with its blanks trimmed, resolves to the app folder when the file is there, and
// the JSON path becomes its neighbour with the same stem. A name found nowhere resolves to the
// user folder, and the JSON path is then the ordinary config.json.
TEST_F(ConfigTest, ConfigPathResolution) {
  write(app_ / "conf" / "bot.yaml", "orders: {x: app}\n");
  ::setenv("BOT_CONFIG", " conf/bot.yaml ", 1);
  // SetUp's reset ran before the variable was set, so the paths have to be worked out anew.
  qb::reset_config_for_tests();
  EXPECT_EQ(qb::CONFIG_YAML_PATH(), app_ / "conf" / "bot.yaml");
  EXPECT_EQ(qb::CONFIG_JSON_PATH(), app_ / "conf" / "bot.json");
  qb::load_config();
  EXPECT_EQ(CONFIG()["orders"]["x"], "app");

  ::unsetenv("BOT_CONFIG");
  ::setenv("CONFIG_FILE", "nowhere.cfg", 1);
  qb::reset_config_for_tests();
  EXPECT_EQ(qb::CONFIG_YAML_PATH(), user_ / "nowhere.cfg");
  EXPECT_EQ(qb::CONFIG_JSON_PATH(), user_ / "config.json");
  EXPECT_NE(load_error().find("Файл конфигурации nowhere.cfg не найден"), std::string::npos);
}

// The order of precedence is the process environment, then the user folder's ".env", then the app
// folder's. TELEGRAM_TOKEN is in both the process and a file and keeps the process value;
// LOG_BOT_TOKEN is only in the file and is taken from there.
TEST_F(ConfigTest, DotenvNeverReplacesTheProcessEnvironment) {
  write_config("orders: {}\n");
  write(user_ / ".env", "TELEGRAM_TOKEN=from-dotenv-1\nLOG_BOT_TOKEN=from-dotenv-2\nQB_CFG_TEST_DOTENV=1\n");
  write(app_ / ".env", "QB_CFG_TEST_DOTENV=app\n");
  ::setenv("TELEGRAM_TOKEN", "from-process", 1);
  qb::load_config();
  EXPECT_EQ(CONFIG()["env"]["telegram"]["token"], "from-process");
  EXPECT_EQ(CONFIG()["env"]["telegram"]["log_bot_token"], "from-dotenv-2");
  EXPECT_STREQ(std::getenv("QB_CFG_TEST_DOTENV"), "1");  // the user data folder's file comes first
}

// Each case: <name>.yaml as "config.yaml" is refused; <name>.error holds the start of the reason.
TEST_F(ConfigTest, RefusedFilesNameTheFileAndThePlace) {
  // The folder holds pairs of files: a YAML text to refuse and an .error file with the expected
  // reason. A new case needs just another pair.
  const fs::path dir = fs::path(QB_TEST_DATA_DIR) / "config" / "refused";
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".yaml") continue;
    ++n;
    const std::string name = e.path().stem().string();
    // The final newlines are cut, since the text is compared with the start of a message that may
    // go on after it.
    std::string expected = read_text(dir / (name + ".error"));
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    write_config(read_text(e.path()));
    std::string err = load_error();
    // rfind with position 0 can match only at the beginning, so this is a starts-with check.
    EXPECT_EQ(err.rfind("Остановка бота: невозможно загрузить config: " + expected, 0), 0u) << name << ": " << err;
    // The plain back end refuses the same files.
    qb::set_yaml_backend_for_tests(qb::YamlBackend::plain);
    err = load_error();
    EXPECT_NE(err.find(expected), std::string::npos) << name << " (plain): " << err;
    // The back end is a global setting and has to be switched back before the next file, whose
    // first load is meant for the round-trip reader.
    qb::set_yaml_backend_for_tests(qb::YamlBackend::round_trip);
  }
  // Without a minimum, the test would pass on a folder that has no YAML files in it.
  EXPECT_GE(n, 6u);
}

// Log lines give bare file names. The loop looks for the temporary root in each captured line, so
// a full path in any message fails the test.
TEST_F(ConfigTest, LoadLinesNameTheFiles) {
  write_config("orders: {}\n");
  write(user_ / "bot_logs" / "ai_bt_overrides.json", R"({"per_symbol": {"BTCUSDT": {}}})");
  qb::load_config();
  EXPECT_EQ(count_logs("Загружен конфиг из config.yaml"), 1u);
  EXPECT_EQ(count_logs("[CONFIG][AI] Загружены AI-оверайды из ai_bt_overrides.json (per_symbol=1)."), 1u);
  for (const auto& [lv, msg] : sink_->lines) EXPECT_EQ(msg.find(root_.string()), std::string::npos) << msg;
}

// The three texts fail at different stages: a repeated key, a list that is not closed, and a
// section of the wrong type in a file that otherwise reads. In each case the configuration has to
// stay whole, not half replaced.
TEST_F(ConfigTest, FailedReloadLeavesConfigIntact) {
  write_config("orders:\n  a: 1\n");
  qb::load_config();
  // This node is in memory and not in the file, so it would be lost if a load cleared CONFIG()
  // before it knew that the new file was good.
  CONFIG()["symbol_info"] = Json::parse(R"({"BTCUSDT": {}})");
  const Json before = CONFIG();
  for (const char* broken : {"orders:\n  a: 1\n  a: 2\n", "orders: [1\n", "risk_management: text\n"}) {
    write_config(broken);
    EXPECT_THROW(qb::load_config(), ConfigError) << broken;
    EXPECT_EQ(CONFIG(), before) << broken;
  }
}

// ---------- AI overrides ----------

TEST_F(ConfigTest, AiOverridesMirrorAndConvertPercents) {
  // The AI's risk figures are per cents, while the configuration stores fractions. "0,75" is read
  // with its decimal comma and divided by 100 to 0.0075, 5 becomes 0.05, and 3.9 positions are cut
  // to 3.
  Json cfg = Json::parse(R"({"risk_management": {"risk_per_trade_pct": 0.003}})");
  Json ovr = Json::parse(R"({"per_symbol": {"BTCUSDT": {"group": "main"}},
                             "risk_profile": {"base_risk_pct": "0,75", "max_positions": 3.9, "max_total_risk_pct": 5},
                             "global_risk": {"risk_per_trade_pct": 0.75, "max_open_positions": null}})");
  qb::apply_ai_overrides_to_config(cfg, ovr);
  // The call also changes the overrides object it is given: per_symbol is mirrored as symbols, and
  // the reverse happens for the object with only symbols further down.
  EXPECT_EQ(ovr["symbols"], ovr["per_symbol"]);
  EXPECT_EQ(cfg["ai_bt_overrides"], ovr);
  EXPECT_DOUBLE_EQ(cfg["risk_management"]["risk_percent"].get<double>(), 0.0075);
  // risk_per_trade_pct already had a value and keeps it; the second configuration below has none
  // and receives the converted one.
  EXPECT_DOUBLE_EQ(cfg["risk_management"]["risk_per_trade_pct"].get<double>(), 0.003);
  EXPECT_EQ(cfg["risk_management"]["max_open_positions"], 3);
  EXPECT_DOUBLE_EQ(cfg["risk_management"]["max_total_risk_exposure_percent"].get<double>(), 0.05);
  // The older global_risk block goes to its own section without conversion, so 0.75 stays 0.75,
  // and its null entry is left out.
  EXPECT_EQ(cfg["risk"], Json::parse(R"({"risk_per_trade_pct": 0.75})"));
  EXPECT_TRUE(has_log("[AI][OVR] Применен профиль риска от AI к risk_management: risk_percent=0.0075, "
                      "max_open_positions=3, max_total_risk_exposure_percent=0.05"));
  EXPECT_TRUE(has_log("[AI][OVR] Применены legacy global_risk overrides из AI: risk_per_trade_pct=0.75"));
  EXPECT_TRUE(has_log("[AI][OVR] ai_bt_overrides подмешан в CONFIG: 1 символ(ов)."));

  // An AI answer of 1 (per cent) must never mean the whole balance.
  Json c2 = Json::object();
  Json o2 = Json::parse(R"({"symbols": {}, "risk_profile": {"base_risk_pct": 1}})");
  qb::apply_ai_overrides_to_config(c2, o2, true);
  EXPECT_DOUBLE_EQ(c2["risk_management"]["risk_percent"].get<double>(), 0.01);
  EXPECT_DOUBLE_EQ(c2["risk_management"]["risk_per_trade_pct"].get<double>(), 0.01);
  EXPECT_EQ(o2["per_symbol"], Json::object());
}

// An unusable value is skipped and does not reset what is there: zero positions and a negative
// risk leave the limit at 2. A risk_management that is not a mapping is replaced by one, and of
// its two inputs only "4,0" is usable, giving 4.
TEST_F(ConfigTest, AiOverridesSkipBadValues) {
  struct Case {
    const char* cfg;
    const char* profile;
    const char* expected_rm;
  } cases[] = {
      {R"({"risk_management": {"max_open_positions": 2}})", R"({"max_positions": 0, "base_risk_pct": -1})",
       R"({"max_open_positions": 2})"},
      {R"({"risk_management": {"a": 1}})", "{}", R"({"a": 1})"},
      {R"({"risk_management": "text"})", R"({"max_positions": "4,0", "base_risk_pct": "x"})", R"({"max_open_positions": 4})"},
  };
  for (const auto& c : cases) {
    Json cfg = Json::parse(c.cfg);
    Json ovr = Json::parse(std::string(R"({"risk_profile": )") + c.profile + "}");
    qb::apply_ai_overrides_to_config(cfg, ovr);
    EXPECT_EQ(cfg["risk_management"], Json::parse(c.expected_rm)) << c.profile;
    // The overrides are attached to the configuration even if no risk value could be applied.
    EXPECT_TRUE(cfg.contains("ai_bt_overrides"));
  }
  Json cfg = Json::object();
  // Overrides that are not an object are logged and ignored as a whole, so the configuration gets
  // no node for them.
  Json bad = Json::array();
  qb::apply_ai_overrides_to_config(cfg, bad);
  EXPECT_FALSE(cfg.contains("ai_bt_overrides"));
  EXPECT_TRUE(has_log("[AI][OVR] Некорректный формат overrides (ожидался dict), получено: <class 'list'>"));
}

// The reader separates "nothing usable" from "usable but empty". A missing file, a list or broken
// JSON gives no value, while an empty object, null, 0, false and an empty string give an empty
// object.
TEST_F(ConfigTest, AiOverridesFileReading) {
  write_config("orders: {}\n");
  fs::path f = user_ / "bot_logs" / "ai_bt_overrides.json";
  EXPECT_FALSE(qb::_load_ai_bt_overrides().has_value());
  write(f, "[]");
  EXPECT_FALSE(qb::_load_ai_bt_overrides().has_value());
  EXPECT_TRUE(has_log("содержит не JSON-объект (type=list) — игнорирую."));
  for (const char* empty : {"{}", "null", "0", "false", "\"\""}) {
    write(f, empty);
    EXPECT_EQ(qb::_load_ai_bt_overrides(), Json::object()) << empty;
  }
  write(f, "{broken");
  EXPECT_FALSE(qb::_load_ai_bt_overrides().has_value());
  EXPECT_TRUE(has_log("[CONFIG][AI] Не удалось прочитать"));

  write(f, R"({"per_symbol": {"BTCUSDT": {}, "ETHUSDT": {}}, "risk_profile": {"base_risk_pct": 0.5}})");
  qb::load_config();
  // The file has per_symbol only. Finding symbols here shows that a normal load runs the same
  // merge as the direct calls, as does 0.5 per cent arriving as 0.005.
  EXPECT_EQ(CONFIG()["ai_bt_overrides"]["symbols"].size(), 2u);
  EXPECT_DOUBLE_EQ(CONFIG()["risk_management"]["risk_percent"].get<double>(), 0.005);
  EXPECT_TRUE(has_log("(per_symbol=2)."));
  // The first load logged these texts, so the capture is emptied before checking that the quiet
  // one does not.
  sink_->lines.clear();
  qb::load_config(true);
  EXPECT_FALSE(has_log("[AI][OVR]"));
  EXPECT_FALSE(has_log("Загружены AI-оверайды"));
}

// ---------- saving ----------

TEST_F(ConfigTest, SecretKeyPattern) {
  // Judges by the name alone, ignoring case and accepting underscore, dash or no separator.
  // max_tokens therefore counts as secret here, although it is usually a number; is_secret_entry
  // looks at the value too. Partial words such as "chat" or "api" are not enough.
  const std::pair<const char*, bool> cases[] = {
      {"token", true},          {"TELEGRAM_TOKEN", true},  {"log_bot_token", true}, {"api_key", true},
      {"apiKey", true},         {"API-KEY", true},         {"chat_id", true},       {"main_chat_id", true},
      {"ChatId", true},         {"chat-id", true},         {"client_secret", true}, {"secret_tokens", true},
      {"telegram_main_chat_id", true}, {"max_tokens", true}, {"MAX_TOKENS", true},    {"tokens", true},
      {"risk_percent", false},  {"chat", false},           {"api", false},          {"language", false},
  };
  for (const auto& [name, secret] : cases) EXPECT_EQ(qb::is_secret_like_key(name), secret) << name;
}

// A number under a token-like name is taken for a count and kept. Text, lists, booleans and null
// under such a name stay secret, so 800 is kept but "800" is not. A name that also contains
// secret, api_key or chat_id stays secret even with a number.
TEST_F(ConfigTest, TokenCountsAreKeptOtherTokenValuesStaySecret) {
  struct Case {
    const char* name;
    Json value;
    bool secret;
  } cases[] = {
      {"max_tokens", 800, false},         {"max_output_tokens", 1.5, false}, {"tokens_limit", 4000, false},
      {"max_token", 500, false},          {"token", 123456, false},          {"bot_tokens", Json::array({"123:abc"}), true},
      {"max_tokens", "800", true},        {"token", "123:abc", true},        {"tokens", nullptr, true},
      {"use_tokens", true, true},         {"secret_tokens", 5, true},        {"api_key_tokens", 5, true},
      {"chat_id_tokens", 7, true},        {"risk_percent", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(qb::is_secret_entry(c.name, c.value), c.secret) << c.name << " " << c.value;

  write_config("telegram:\n  bot_tokens: [\"123:SENTINEL\"]\n  enabled: true\nai_assistant:\n  max_output_tokens: 900\n"
               "  tokens_limit: 4000\n  max_token: 5\n");
  qb::load_config();
  // Both forms of the snapshot have to apply the same rule; a null pointer makes it read the
  // running configuration.
  for (const Json& snap : {qb::get_sanitized_config_snapshot(), qb::get_sanitized_config_snapshot(nullptr, false)}) {
    EXPECT_FALSE(snap["telegram"].contains("bot_tokens"));
    EXPECT_EQ(snap["ai_assistant"], Json::parse(R"({"max_output_tokens": 900, "tokens_limit": 4000, "max_token": 5})"));
  }
  // The patch does not mention telegram, yet the save has to remove bot_tokens from the file as
  // well.
  qb::update_and_save_config(Json::parse(R"({"orders": {"a": 1}})"));
  std::string yaml = read_text(user_ / "config.yaml");
  EXPECT_EQ(yaml.find("SENTINEL"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("tokens_limit: 4000"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("max_token: 5"), std::string::npos) << yaml;
}

// The rules apply at any depth, inside lists too, and without regard to case: Secrets at the top
// and SYMBOL_INFO two lists down both go. Nodes that live in memory, such as env and symbol_info,
// are dropped together with secret keys, while max_tokens with a number stays.
TEST_F(ConfigTest, SanitiserDropsSecretsAtAnyDepth) {
  Json cfg = Json::parse(R"({
    "env": {"x": 1}, "Secrets": {}, "symbol_info": {}, "optimal_params_map": {}, "ai_bt_overrides": {"a": 1},
    "telegram": {"main_chat_id": 1, "enabled": true},
    "list": [{"api_key": "k", "keep": 1, "env": {}, "deep": [{"SYMBOL_INFO": 1, "token_x": "t-2", "v": 3}]}],
    "ai_assistant": {"max_tokens": 500, "symbol_info": {}}
  })");
  const Json input = cfg;
  Json out = qb::_sanitize_for_disk(cfg);
  // The sanitiser works on a copy; changing its argument would strip secrets from the running
  // configuration.
  EXPECT_EQ(cfg, input);
  EXPECT_EQ(out, Json::parse(R"({"ai_bt_overrides": {"a": 1}, "telegram": {"enabled": true},
                                "list": [{"keep": 1, "deep": [{"v": 3}]}], "ai_assistant": {"max_tokens": 500}})"));
  // By default the snapshot also leaves out ai_bt_overrides, which the sanitiser for disk keeps.
  // Passing false as the second argument keeps them.
  EXPECT_EQ(qb::get_sanitized_config_snapshot(&cfg), Json::parse(R"({"telegram": {"enabled": true},
      "list": [{"keep": 1, "deep": [{"v": 3}]}], "ai_assistant": {"max_tokens": 500}})"));
  EXPECT_TRUE(qb::get_sanitized_config_snapshot(&cfg, false).contains("ai_bt_overrides"));
  EXPECT_FALSE(qb::get_sanitized_config_snapshot(&cfg, false).contains("env"));
}

// Mappings are merged key by key; anything else is replaced. The list [1, 2] becomes [3] and is
// not joined with it, the number b gives way to a mapping, and x, which the patch does not name,
// stays.
TEST_F(ConfigTest, DeepUpdate) {
  Json dst = Json::parse(R"({"a": {"x": 1, "y": [1, 2]}, "b": 1})");
  qb::_deep_update(dst, Json::parse(R"({"a": {"y": [3], "z": {"k": 1}}, "b": {"n": 1}, "c": 2})"));
  EXPECT_EQ(dst, Json::parse(R"({"a": {"x": 1, "y": [3], "z": {"k": 1}}, "b": {"n": 1}, "c": 2})"));
  const Json before = dst;
  // An empty patch and a null one both change nothing; null does not wipe the target.
  qb::_deep_update(dst, Json::object());
  qb::_deep_update(dst, Json());
  EXPECT_EQ(dst, before);
}

// Saves a file after several edits and compares it byte for byte with the expected text, so
// comments, blank lines and key order are covered together with the values.
TEST_F(ConfigTest, RoundTripFixtureKeepsCommentsAndLayout) {
  fs::copy_file(fs::path(QB_TEST_DATA_DIR) / "config" / "roundtrip_config.yaml", user_ / "config.yaml");
  qb::load_config();
  // The edits are made on a copy and become the running configuration through the save, as the
  // language check near the end shows.
  Json cfg = CONFIG();
  cfg["ui"]["language"] = "en";
  cfg["risk_management"]["risk_percent"] = 0.005;
  cfg["strategies_config"]["pivot_breakout"]["level_finding"]["lookback_bars"] = 500;
  cfg["risk_management"]["max_total_risk_exposure_percent"] = 0.02;
  // The full saver replaces the configuration, so a key missing from the new one has to leave the
  // file too. A merge would keep it.
  cfg["runtime"].erase("apply_symbol_cards");
  qb::save_full_config(cfg);
  EXPECT_EQ(read_text(user_ / "config.yaml"),
            read_text(fs::path(QB_TEST_DATA_DIR) / "config" / "roundtrip_expected.yaml"));
  EXPECT_TRUE(has_log("CONFIG полностью заменен и сохранен (yaml). Секреты не записывались на диск."));
  EXPECT_EQ(CONFIG()["ui"]["language"], "en");
  EXPECT_FALSE(fs::exists(user_ / "config.json"));
}

// Every planted secret starts with SENTINEL, so one search per file finds any of them. The secrets
// come from the environment, from an old key in the file and from values added by hand before the
// saves.
TEST_F(ConfigTest, SavesNeverWriteSecrets) {
  const std::map<std::string, std::string> sentinels = {
      {"BINANCE_API_KEY", "SENTINEL_BKEY_4f1c"},  {"BINANCE_API_SECRET", "SENTINEL_BSEC_9a2e"},
      {"TELEGRAM_TOKEN", "SENTINEL_TGTOK_77aa"},  {"TELEGRAM_CHAT_ID", "SENTINEL_TGCHAT_1b"},
      {"LOG_BOT_TOKEN", "SENTINEL_LOGTOK_c3"},    {"LOG_CHAT_ID", "SENTINEL_LOGCHAT_d4"},
      {"SUPPORT_BOT_TOKEN", "SENTINEL_SUPTOK_e5"}, {"SUPPORT_CHAT_ID", "SENTINEL_SUPCHAT_f6"},
      {"AI_SERVICE_TOKEN", "SENTINEL_AITOK_07"},
  };
  for (const auto& [k, v] : sentinels) ::setenv(k.c_str(), v.c_str(), 1);
  write_config("# settings\norders: {a: 1}\ntelegram_main_chat_id: SENTINEL_LEGACY_CHAT\nai_assistant:\n  max_tokens: 900\n");
  write(user_ / "bot_logs" / "ai_bt_overrides.json", R"({"symbols": {"BTCUSDT": {}}})");
  qb::load_config();
  CONFIG()["symbol_info"] = Json::parse(R"({"BTCUSDT": {"tick": "0.1"}})");
  Json full = CONFIG();
  // Places that a check of the top level would miss: a chat id inside a list, an env node nested
  // in another section, and a key spelled with a dash.
  full["telegram"] = Json::parse(R"({"bot_token": "SENTINEL_HAND_TOK", "ids": [{"chat_id": "SENTINEL_IN_LIST"}]})");
  full["extra"] = Json::parse(R"({"env": {"k": "SENTINEL_NESTED_ENV"}, "api-key": "SENTINEL_APIKEY"})");
  qb::save_full_config(full);
  qb::update_and_save_config(Json::parse(R"({"orders": {"b": 2, "secret": "SENTINEL_PATCH"},
                                            "env": {"x": "SENTINEL_PATCH_ENV"}})"));
  write(user_ / "snapshot.json", qb::get_sanitized_config_snapshot().dump());
  write(user_ / "snapshot_ai.json", qb::get_sanitized_config_snapshot(nullptr, false).dump());
  qb::save_selected_symbols(std::vector<std::string>{"btcusdt"});

  std::size_t files = 0;
  for (const fs::path& dir : {user_, app_})
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      // ".env" is skipped because savers move the file's secrets there on purpose, and
      // ai_bt_overrides.json because the test wrote it itself.
      if (!e.is_regular_file() || e.path().filename() == ".env" || e.path().filename() == "ai_bt_overrides.json")
        continue;
      ++files;
      std::string body = read_text(e.path());
      EXPECT_EQ(body.find("SENTINEL"), std::string::npos) << e.path() << "\n" << body;
    }
  // config.yaml, the two snapshots and the symbol list make four, so the search cannot pass merely
  // because no files were found.
  EXPECT_GE(files, 4u);
  std::string yaml = read_text(user_ / "config.yaml");
  EXPECT_NE(yaml.find("max_tokens: 900"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("b: 2"), std::string::npos) << yaml;
  // The newline before the name and the colon after it limit the match to keys at the top level.
  for (const char* node : {"secrets", "env", "symbol_info", "optimal_params_map", "ai_bt_overrides"})
    EXPECT_EQ(yaml.find("\n" + std::string(node) + ":"), std::string::npos) << node;
  // The reload puts the in-memory nodes back.
  for (const char* node : {"env", "secrets", "symbol_info", "optimal_params_map", "ai_bt_overrides"})
    EXPECT_TRUE(CONFIG().contains(node)) << node;
  // An env node in a patch must not slip into the running configuration either.
  EXPECT_FALSE(CONFIG()["env"].contains("x"));
}

// The patch saver merges into the existing settings and skips nodes that live in memory.
// symbol_info stays although the keep flag is off, and the ai_bt_overrides from the patch are not
// taken over.
TEST_F(ConfigTest, PatchSaverKeepsSymbolInfoAndIgnoresInMemoryNodes) {
  write_config("runtime:\n  keep_symbol_info_on_reload: false\norders:\n  a: 1  # note\n");
  qb::load_config();
  CONFIG()["symbol_info"] = Json::parse(R"({"BTCUSDT": {"tick": "0.1"}})");
  qb::update_and_save_config(Json::parse(R"({"orders": {"b": [1, 2]}, "ai_bt_overrides": {"x": 1}})"));
  EXPECT_EQ(CONFIG()["symbol_info"]["BTCUSDT"]["tick"], "0.1");
  EXPECT_FALSE(CONFIG().contains("ai_bt_overrides"));
  EXPECT_EQ(CONFIG()["orders"], Json::parse(R"({"a": 1, "b": [1, 2]})"));
  // Only the tail of the file grows: the comment on a stays, and b follows it in block style.
  // Sections that the load added in memory, including the cooldown default of 2, are written out
  // at the end.
  EXPECT_EQ(read_text(user_ / "config.yaml"),
            "runtime:\n  keep_symbol_info_on_reload: false\norders:\n  a: 1  # note\n  b:\n    - 1\n    - 2\n"
            "risk_management:\n  trade_cooldown_minutes: 2\nstrategies_config: {}\nai_assistant: {}\n"
            "websocket_settings: {}\n");
  EXPECT_TRUE(has_log("CONFIG обновлен и сохранен (yaml). Секреты и symbol_info не записывались на диск."));
}

// Changing an anchored value must not change the places that refer to it. base_lev goes from 10 to
// 20, but leverage, profile_a and orders were 10 in the configuration being saved and have to read
// back as 10.
TEST_F(ConfigTest, AnchorsAndMergeKeysSurviveSaves) {
  write_config(
      "# shared values\n"
      "risk_management:\n  base_lev: &lev 10  # leverage\n  leverage: *lev\n"
      "defaults: &defaults\n  leverage: 10\nprofile_a: *defaults\n"
      "orders:\n  <<: *defaults\n  a: 1\n");
  qb::load_config();
  EXPECT_EQ(CONFIG()["orders"], Json::parse(R"({"leverage": 10, "a": 1})"));
  qb::update_and_save_config(Json::parse(R"({"risk_management": {"base_lev": 20}, "defaults": {"leverage": 20}})"));
  EXPECT_EQ(CONFIG()["risk_management"]["base_lev"], 20);
  EXPECT_EQ(CONFIG()["risk_management"]["leverage"], 10);
  EXPECT_EQ(CONFIG()["profile_a"]["leverage"], 10);
  EXPECT_EQ(CONFIG()["orders"]["leverage"], 10);
  std::string yaml = read_text(user_ / "config.yaml");
  // The anchor name and the trailing comment stay on the edited line.
  EXPECT_NE(yaml.find("base_lev: &lev 20  # leverage\n"), std::string::npos) << yaml;
  EXPECT_EQ(yaml.rfind("# shared values\n", 0), 0u) << yaml;

  Json next = CONFIG();
  // Removes the nodes that held the anchors. A reference left in the file without its anchor would
  // not load, so the values have to stand on their own by then, which the final load confirms.
  next["risk_management"].erase("base_lev");
  next.erase("defaults");
  qb::save_full_config(next);
  EXPECT_EQ(CONFIG()["risk_management"]["leverage"], 10);
  EXPECT_EQ(CONFIG()["orders"]["leverage"], 10);
  EXPECT_NO_THROW(qb::load_config());
}

// A save has to produce a file that can be read again. If it does not, it throws, and both the
// file and CONFIG() stay as they were, with either back end.
TEST_F(ConfigTest, SaveThatDoesNotReadBackLeavesTheFile) {
  for (auto backend : {qb::YamlBackend::round_trip, qb::YamlBackend::plain}) {
    qb::set_yaml_backend_for_tests(backend);
    const std::string original = "# keep\norders:\n  a: 1\n";
    write_config(original);
    qb::load_config();
    const Json before = CONFIG();
    Json next = CONFIG();
    // The byte 0xff cannot occur in valid UTF-8, so the written text would not read back.
    next["orders"]["name"] = std::string("bad \xff byte");
    EXPECT_THROW(qb::save_full_config(next), std::exception);
    Json patch = Json::object();
    patch["orders"]["name"] = next["orders"]["name"];
    EXPECT_THROW(qb::update_and_save_config(patch), std::exception);
    EXPECT_EQ(read_text(user_ / "config.yaml"), original);
    EXPECT_EQ(CONFIG(), before);
    EXPECT_NO_THROW(qb::load_config());
  }
  // Counts temporary files left by the failed saves. Each comparison adds 0 or 1, and the sum has
  // to be 0.
  std::size_t temps = 0;
  for (const auto& e : fs::directory_iterator(user_)) temps += e.path().filename().string().find(".tmp-") != std::string::npos;
  EXPECT_EQ(temps, 0u);
}

// The save has to change the file behind the link. Renaming a new file over the link's own path
// would turn it into a regular file and leave the real one with old values.
TEST_F(ConfigTest, SymlinkedConfigIsWrittenThrough) {
  const fs::path real = root_ / "elsewhere" / "real.yaml";
  write(real, "orders:\n  a: 1  # note\n");
  fs::create_symlink(real, user_ / "config.yaml");
  qb::load_config();
  qb::update_and_save_config(Json::parse(R"({"orders": {"a": 2}})"));
  EXPECT_TRUE(fs::is_symlink(user_ / "config.yaml"));
  // Only the beginning is compared, because the save also appends the sections that the loader
  // added.
  EXPECT_EQ(read_text(real).rfind("orders:\n  a: 2  # note\n", 0), 0u) << read_text(real);
  Json next = CONFIG();
  next["orders"]["a"] = 3;
  qb::save_full_config(next);
  EXPECT_TRUE(fs::is_symlink(user_ / "config.yaml"));
  EXPECT_EQ(CONFIG()["orders"]["a"], 3);
  EXPECT_EQ(read_text(real).rfind("orders:\n  a: 3  # note\n", 0), 0u) << read_text(real);
}

// With config.yaml gone and JSON not permitted, both savers have nowhere to write. They throw the
// same text, log it under their own names, create no file and leave the running value at 1.
TEST_F(ConfigTest, SaversRefuseWithoutYamlOrJsonPermission) {
  write_config("orders: {a: 1}\n");
  qb::load_config();
  fs::remove(user_ / "config.yaml");
  Json next = CONFIG();
  next["orders"]["a"] = 2;
  const std::string refusal =
      "YAML недоступен/отсутствует, а запись JSON запрещена. Создай config.yaml или установи ALLOW_JSON_CONFIG=1 "
      "(временно).";
  try {
    qb::save_full_config(next);
    // Reached only when the save did not throw.
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), refusal);
  }
  try {
    qb::update_and_save_config(next);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), refusal);
  }
  EXPECT_FALSE(fs::exists(user_ / "config.json"));
  EXPECT_EQ(CONFIG()["orders"]["a"], 1);
  EXPECT_TRUE(has_log("Ошибка save_full_config:"));
  EXPECT_TRUE(has_log("Ошибка update_and_save_config:"));

  ::setenv("ALLOW_JSON_CONFIG", "1", 1);
  // With the permission set, the same configuration goes to config.json, and the loaded format
  // changes with it.
  qb::save_full_config(next);
  EXPECT_EQ(Json::parse(read_text(user_ / "config.json"))["orders"]["a"], 2);
  EXPECT_EQ(qb::loaded_config_format(), "json");
}

// A save drops every secret from config.yaml; those the readers took from it go to ".env" first,
// under the variables the loader reads, so neither the running bot nor the next start loses them.
TEST_F(ConfigTest, SavesMoveTheFileSecretsToDotenv) {
  // Secrets sit in three shapes: in the telegram and binance sections, under env, and as a number
  // for the chat id. The neighbours parse_mode and tld are there to show that only the secret keys
  // are removed.
  const std::string file =
      "# my settings\n"
      "telegram:\n  token: \"123456:SECRET-tok\"  # bot\n  chat_id: 424242424\n  parse_mode: HTML\n"
      "binance:\n  api_key: FILE-KEY-0001\n  api_secret: FILE-SEC-0002\n  tld: com\n"
      "env:\n  telegram:\n    log_bot_token: FILE-LOGTOK-77\n"
      "orders:\n  a: 1\n";
  struct Case {
    bool full_saver;
    const char* dotenv;  // nullptr: no ".env" yet
    const char* expected_dotenv;
    const char* expected_secret;
  } cases[] = {
      {true, nullptr,
       "TELEGRAM_TOKEN=123456:SECRET-tok\nLOG_BOT_TOKEN=FILE-LOGTOK-77\nTELEGRAM_CHAT_ID=424242424\n"
       "BINANCE_API_KEY=FILE-KEY-0001\nBINANCE_API_SECRET=FILE-SEC-0002\n",
       "FILE-SEC-0002"},
      // An empty entry gets the value in place; a value ".env" has wins over the file's.
      {false, "# keys\nTELEGRAM_TOKEN=\nBINANCE_API_SECRET=DOTENV-SEC\nOTHER=1\n",
       "# keys\nTELEGRAM_TOKEN=123456:SECRET-tok\nBINANCE_API_SECRET=DOTENV-SEC\nOTHER=1\n"
       "LOG_BOT_TOKEN=FILE-LOGTOK-77\nTELEGRAM_CHAT_ID=424242424\nBINANCE_API_KEY=FILE-KEY-0001\n",
       "DOTENV-SEC"},
  };
  const fs::path env = user_ / ".env";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full_saver ? "full saver" : "patch saver");
    // The previous case left its moved values in the process environment, where they would take
    // precedence over this case's files.
    for (const char* v : kEnvVars) ::unsetenv(v);
    fs::remove(env);
    if (c.dotenv) {
      write(env, c.dotenv);
      // Starts with a ".env" that others may read, so the permission check below shows that the
      // save narrows it to the owner.
      fs::permissions(env, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }
    write_config(file);
    qb::reset_config_for_tests();
    qb::load_config();
    // The load's lines are dropped, so the counts below belong to the save.
    sink_->lines.clear();
    if (c.full_saver) {
      Json next = CONFIG();
      next["orders"]["a"] = 2;
      qb::save_full_config(next);
    } else {
      qb::update_and_save_config(Json::parse(R"({"orders": {"a": 2}})"));
    }

    const std::string yaml = read_text(user_ / "config.yaml");
    for (const char* secret : {"SECRET-tok", "424242424", "FILE-KEY", "FILE-SEC", "FILE-LOGTOK"})
      EXPECT_EQ(yaml.find(secret), std::string::npos) << yaml;
    EXPECT_EQ(yaml.rfind("# my settings\ntelegram:\n", 0), 0u) << yaml;
    EXPECT_NE(yaml.find("  parse_mode: HTML\n"), std::string::npos) << yaml;
    EXPECT_NE(yaml.find("  tld: com\n"), std::string::npos) << yaml;
    // Compares the whole text: in the second case the empty TELEGRAM_TOKEN is filled on its own
    // line, the comment and OTHER stay, and the new variables are added at the end.
    EXPECT_EQ(read_text(env), c.expected_dotenv);
    EXPECT_EQ(fs::status(env).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // One warning per moved key, naming it; no value in any line.
    for (const char* key : {"'telegram.token'", "'telegram.chat_id'", "'binance.api_key'", "'env.telegram.log_bot_token'"})
      EXPECT_EQ(count_logs(std::string("[CONFIG][SECURITY] Секрет ") + key, spdlog::level::warn), 1u) << key;
    // No warning is due when ".env" already has the secret, since nothing is moved then.
    EXPECT_EQ(count_logs("[CONFIG][SECURITY] Секрет 'binance.api_secret'"), c.dotenv ? 0u : 1u);
    for (const auto& [lv, msg] : sink_->lines)
      for (const char* secret : {"SECRET-tok", "424242424", "FILE-KEY-0001", "FILE-SEC-0002", "FILE-LOGTOK", "DOTENV-SEC"})
        EXPECT_EQ(msg.find(secret), std::string::npos) << msg;

    // The running configuration keeps every value, and so does the next start.
    for (int start = 0; start < 2; ++start) {
      // The first pass looks at the configuration right after the save. The end of the loop then
      // clears the variables, resets and loads, as a new process would, and the second pass checks
      // that result.
      const Json& e = CONFIG()["env"];
      EXPECT_EQ(e["telegram"]["token"], "123456:SECRET-tok") << start;
      EXPECT_EQ(e["telegram"]["log_bot_token"], "FILE-LOGTOK-77") << start;
      // The id was a number in config.yaml; from now on it comes from ".env" and is text.
      EXPECT_EQ(e["telegram"]["chat_ids"]["main"], "424242424") << start;
      EXPECT_EQ(e["binance"]["api_key"], "FILE-KEY-0001") << start;
      EXPECT_EQ(e["binance"]["api_secret"], c.expected_secret) << start;
      EXPECT_EQ(CONFIG()["orders"]["a"], 2);
      for (const char* v : kEnvVars) ::unsetenv(v);
      qb::reset_config_for_tests();
      qb::load_config();
    }
  }
}

// While config.yaml on disk does not read (the user is editing it), no save replaces it.
TEST_F(ConfigTest, SavesRefuseToReplaceAFileThatDoesNotRead) {
  // Contains a token, so that a save which got far enough to move secrets would create a ".env".
  const std::string good = "orders:\n  a: 1\ntelegram:\n  token: TOK-123456789\n";
  // Covers an open list, a repeated key, a wrong top level and an open quote. Parts of some of
  // these would be readable, but no save may go ahead on such a part.
  const char* const broken[] = {
      "orders:\n  a: [1, 2\n",
      "orders:\n  a: 1\n  a: 2\n",  // a repeated key, refused by the strict load
      "- a\n- list\n",
      "orders: {a: 1}\ntelegram:\n  token: 'unterminated\n",
  };
  for (const char* text : broken) {
    SCOPED_TRACE(text);
    write_config(good);
    qb::load_config();
    const Json before = CONFIG();
    // Broken after a good load, so the running configuration is valid and only the file on disk is
    // not.
    write_config(text);
    sink_->lines.clear();
    Json next = CONFIG();
    next["orders"]["a"] = 2;
    for (bool full : {true, false}) {
      try {
        if (full) qb::save_full_config(next);
        else qb::update_and_save_config(Json::parse(R"({"orders": {"a": 2}})"));
        // Records the failure and carries on, so the checks of the file and of CONFIG() still run.
        ADD_FAILURE() << "saved over a broken file";
      } catch (const ConfigError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Сохранение отменено: config.yaml на диске не читается (", 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find("Исправьте файл: он не перезаписан."), std::string::npos) << e.what();
      }
      // The user's unfinished text has to stay byte for byte; replacing it would lose the edit.
      EXPECT_EQ(read_text(user_ / "config.yaml"), text);
      EXPECT_EQ(CONFIG(), before);
    }
    // The refusal has to come before any secret is moved, not after.
    EXPECT_FALSE(fs::exists(user_ / ".env"));
    EXPECT_EQ(count_logs("Ошибка save_full_config: Сохранение отменено: config.yaml", spdlog::level::err), 1u);
    EXPECT_EQ(count_logs("Ошибка update_and_save_config: Сохранение отменено: config.yaml", spdlog::level::err), 1u);
  }
}

// The plain back end keeps values and key order but not comments, so this is the expected loss and
// not the round-trip behaviour.
TEST_F(ConfigTest, PlainBackendWritesWithoutComments) {
  qb::set_yaml_backend_for_tests(qb::YamlBackend::plain);
  write_config("# gone after save\norders:\n  a: 1  # also gone\n");
  qb::load_config();
  Json next = CONFIG();
  next["orders"]["a"] = 3;
  qb::save_full_config(next);
  std::string yaml = read_text(user_ / "config.yaml");
  EXPECT_EQ(yaml.find('#'), std::string::npos) << yaml;
  EXPECT_EQ(yaml.rfind("orders:\n  a: 3\n", 0), 0u) << yaml;
  EXPECT_TRUE(has_log("[CONFIG][YAML]"));

  // Without a YAML reader, a config.yaml that exists gives the same message as a missing one.
  qb::set_yaml_backend_for_tests(qb::YamlBackend::none);
  EXPECT_NE(load_error().find("не найден или YAML-библиотека недоступна"), std::string::npos);
}

// Symbols are put in upper case; order and duplicates are kept. The file is indented by two blanks
// and has no final newline.
TEST_F(ConfigTest, SaveSelectedSymbols) {
  EXPECT_TRUE(qb::save_selected_symbols(std::vector<std::string>{"ethusdt", "BTCUSDT", "ethusdt"}));
  EXPECT_EQ(qb::SELECTED_SYMBOLS(), (std::vector<std::string>{"ETHUSDT", "BTCUSDT", "ETHUSDT"}));
  EXPECT_EQ(read_text(user_ / "selected_symbols.json"), "[\n  \"ETHUSDT\",\n  \"BTCUSDT\",\n  \"ETHUSDT\"\n]");
  EXPECT_TRUE(has_log("Список выбранных символов сохранен: 3 шт."));
  // A failed write is logged, never thrown; the list keeps its new content.
  fs::remove(user_ / "selected_symbols.json");
  // A folder with something in it stands where the file should go, so the write cannot succeed,
  // whatever rights the test runs with.
  fs::create_directories(user_ / "selected_symbols.json" / "blocker");
  // Starts as true, so the false checked below has to come from the call.
  bool written = true;
  EXPECT_NO_THROW(written = qb::save_selected_symbols(std::vector<std::string>{"solusdt"}));
  EXPECT_FALSE(written);
  EXPECT_EQ(qb::SELECTED_SYMBOLS(), std::vector<std::string>{"SOLUSDT"});
  EXPECT_TRUE(has_log("Ошибка сохранения списка символов:"));
}

// The second call must not load again. The number of load lines is noted after the first call and
// has to stay the same.
TEST_F(ConfigTest, InitConfigPreparesFoldersAndLoadsOnce) {
  write_config("orders: {}\n");
  qb::init_config();
  EXPECT_TRUE(fs::is_directory(user_ / "bot_logs"));
  EXPECT_EQ(qb::loaded_config_format(), "yaml");
  std::size_t loads = count_logs("Загружен конфиг из");
  qb::init_config();
  EXPECT_EQ(count_logs("Загружен конфиг из"), loads);
}

// Checks the config.yaml and .env.example that ship with the source. They have to load as they
// are, hold no secret values and survive a save unchanged.
TEST_F(ConfigTest, DefaultFilesLoadAndHoldNoSecrets) {
  const fs::path src(QB_SOURCE_DIR);
  std::string text = read_text(src / "config.yaml");
  Json data = qb::yaml::parse_yaml(text);
  // Equality means the sanitiser found nothing to drop, so the default file has no secret keys and
  // no in-memory nodes.
  EXPECT_EQ(qb::_sanitize_for_disk(data), data);
  // Rendering unchanged data has to give back the same bytes; otherwise the user's first save
  // would reformat the file.
  EXPECT_EQ(qb::yaml::RoundTripDocument::parse(text).render(data), text);
  write_config(text);
  EXPECT_EQ(load_error(), "");
  EXPECT_EQ(CONFIG()["ui"]["language"], "ru");

  auto entries = qb::dotenv::parse_dotenv(read_text(src / ".env.example"));
  std::vector<std::string> keys;
  for (const auto& e : entries) {
    keys.push_back(e.key);
    EXPECT_EQ(e.value, "") << e.key;
  }
  // The full list in its order is compared, so adding, removing or moving a variable in the
  // example needs a change here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"BINANCE_API_KEY", "BINANCE_API_SECRET", "BINANCE_TESTNET", "TELEGRAM_TOKEN",
                                            "TELEGRAM_CHAT_ID", "LOG_BOT_TOKEN", "LOG_CHAT_ID", "SUPPORT_BOT_TOKEN",
                                            "SUPPORT_CHAT_ID", "AI_SERVICE_TOKEN"}));
}

}  // namespace
