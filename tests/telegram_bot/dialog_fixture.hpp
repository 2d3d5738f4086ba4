#pragma once
// A Telegram application with every registration against the fake Bot API, the configuration
// loaded from a config.yaml in the test's own folder, and helpers to feed updates.
#include "config/config.hpp"
#include "fakes/fake_bot_api.hpp"
#include "fakes/fake_exchange.hpp"
#include "market/client.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/files.hpp"
#include "runtime/logging_config.hpp"
#include "runtime/runtime_context.hpp"
#include "runtime/runtime_paths.hpp"
#include "telegram_bot/handlers_registry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace qb::testing {

inline constexpr int64_t MAIN_CHAT = 555;
inline constexpr int64_t USER_ID = 9;

inline Json tg_message(const std::string& text) {
  return Json{{"update_id", 1},
              {"message",
               {{"message_id", 10},
                {"from", {{"id", USER_ID}, {"is_bot", false}}},
                {"chat", {{"id", MAIN_CHAT}, {"type", "private"}}},
                {"text", text}}}};
}
inline Json tg_press(const std::string& data) {
  return Json{{"update_id", 2},
              {"callback_query",
               {{"id", "q"},
                {"from", {{"id", USER_ID}}},
                {"data", data},
                {"message", {{"message_id", 77}, {"chat", {{"id", MAIN_CHAT}}}, {"text", "m"}}}}}};
}

// Buttons of an inline keyboard (as sent) in order.
inline std::vector<Json> keyboard_buttons(const Json& markup) {
  std::vector<Json> out;
  const Json& kb = markup.is_string() ? Json::parse(markup.get<std::string>()) : markup;
  for (const auto& row : kb.value("inline_keyboard", Json::array()))
    for (const auto& b : row) out.push_back(b);
  return out;
}

class DialogTest : public ::testing::Test {
 protected:
  // `app_clock`: the application's clock instead of `clock` (it must outlive the fixture).
  explicit DialogTest(const std::string& yaml, Clock* app_clock = nullptr) {
    root = std::filesystem::temp_directory_path() / ("qb_dialog_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(root / "app");
    std::filesystem::create_directories(root / "user");
    old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(root);
    ::unsetenv("TELEGRAM_TOKEN");
    ::unsetenv("TELEGRAM_CHAT_ID");
    ::setenv("QUORVEL_USER_DATA_DIR", (root / "user").c_str(), 1);
    set_runtime_overrides_for_tests(false, root / "app", root / "app");
    set_log_dirs_for_tests(root / "logs", root / "bt_logs");
    reset_config_for_tests();
    write_config(yaml);
    atomic_write_file(root / "user" / ".env", "TELEGRAM_CHAT_ID=555\n");
    load_config();
    set_dotenv_loader(nullptr);
    reset_binance_client_state_for_tests();

    telegram::ApplicationOptions o;
    o.token = "1:t";
    o.bot.base_url = fake.base_url();
    o.clock = app_clock ? app_clock : &clock;
    app = std::make_unique<telegram::Application>(io.get_executor(), o);
    register_handlers(*app);
    store = ensure_app_store(*app);
  }
  ~DialogTest() override {
    reset_binance_client_state_for_tests();
    reset_config_for_tests();
    set_log_dirs_for_tests(std::nullopt, std::nullopt);
    set_runtime_overrides_for_tests(std::nullopt, std::nullopt);
    for (const char* v : {"QUORVEL_USER_DATA_DIR", "TELEGRAM_CHAT_ID", "QUORVEL_EXCHANGE_REST_URL",
                          "QUORVEL_SPOT_REST_URL", "BINANCE_API_KEY", "BINANCE_API_SECRET"})
      ::unsetenv(v);
    std::filesystem::current_path(old_cwd);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  void write_config(const std::string& yaml) { atomic_write_file(root / "user" / "config.yaml", yaml); }

  // Points the exchange client at a port where nothing listens.
  void exchange_down() {
    ::setenv("QUORVEL_EXCHANGE_REST_URL", "http://127.0.0.1:9", 1);
    ::setenv("BINANCE_API_KEY", "k-0123456789", 1);
    ::setenv("BINANCE_API_SECRET", "s-0123456789", 1);
  }
  fakes::FakeExchange& exchange_up() {
    exchange = std::make_unique<fakes::FakeExchange>();
    exchange->start();
    exchange->install_env();
    return *exchange;
  }

  // Runs the loop until the update's handler has finished, then what became ready meanwhile
  // (background work that waits on something else stays pending).
  void feed(Json u) {
    std::exception_ptr err;
    bool done = false;
    boost::asio::co_spawn(io, app->process_update(telegram::Update(std::move(u))), [&](std::exception_ptr e) {
      err = e;
      done = true;
    });
    while (!done) {
      io.restart();
      io.run_one();
    }
    io.restart();
    io.poll();
    if (err) std::rethrow_exception(err);
  }
  // Runs the loop until `pred` holds (false after about ten seconds without it).
  template <class Pred>
  bool run_until(Pred pred) {
    // The limit only ends a wait that never would: answers come from the fakes' threads.
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         !pred() && std::chrono::steady_clock::now() < end;) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    return pred();
  }
  Json& user_data() { return app->user_data(USER_ID); }
  fakes::FakeBotCall last(const char* method) {
    auto c = fake.calls(method);
    EXPECT_FALSE(c.empty()) << method;
    return c.empty() ? fakes::FakeBotCall{} : c.back();
  }
  std::string last_text(const char* method) { return last(method).param("text"); }
  std::vector<Json> last_buttons(const char* method) {
    auto c = last(method);
    return c.has("reply_markup") ? keyboard_buttons(c.params["reply_markup"]) : std::vector<Json>{};
  }

  std::filesystem::path root, old_cwd;
  fakes::FakeBotApi fake;
  std::unique_ptr<fakes::FakeExchange> exchange;
  ManualClock clock{std::chrono::system_clock::time_point{std::chrono::seconds{1741791600}}};
  boost::asio::io_context io;
  std::unique_ptr<telegram::Application> app;
  std::shared_ptr<RuntimeStore> store;
};

}  // namespace qb::testing
