// Risk and limit settings checked at every load against the one table of ranges, and unknown keys
// of a known section reported with the nearest known key.
#include "config/config_limits.hpp"

#include "config/config.hpp"
#include "platform/base/log.hpp"
#include "runtime/runtime_paths.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>

namespace fs = std::filesystem;
using qb::CONFIG;
using qb::ConfigError;
using qb::Json;

namespace {

// base_sink calls sink_it_ while it holds its own mutex, so the overrides add no locking. The
// tests read lines without that mutex, which is fine because they do so after the load has
// returned on the same thread.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;

 protected:
  // Stores the raw payload, before any pattern adds a time or level, so tests can compare whole
  // messages. The payload is a view into the logger's buffer and has to be copied before the call
  // ends.
  void sink_it_(const spdlog::details::log_msg& m) override {
    lines.emplace_back(m.level, std::string(m.payload.data(), m.payload.size()));
  }
  void flush_() override {}
};

class ConfigLimitsTest : public ::testing::Test {
 protected:
  // Two random numbers in the folder name keep test processes that run at the same time apart. The
  // reset comes after the variables and folder overrides, so the configuration starts out from
  // this test's folders.
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("qb_config_limits_test_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_ / "app");
    fs::create_directories(root_ / "user");
    // An inherited value could point the loader at another file, and what write_config puts in the
    // user folder would then go unread.
    for (const char* v : {"BOT_CONFIG", "CONFIG_PATH", "CONFIG_FILE"}) ::unsetenv(v);
    ::setenv("QUORVEL_USER_DATA_DIR", (root_ / "user").c_str(), 1);
    qb::set_runtime_overrides_for_tests(false, root_ / "app", root_ / "app");
    qb::reset_config_for_tests();
    sink_ = std::make_shared<CaptureSink>();
    qb::shared_log_sink()->add_sink(sink_);
  }
  // The shared sink outlives the fixture, so the capture sink is taken off it first. The
  // error_code form of remove_all keeps a failed cleanup from throwing.
  void TearDown() override {
    qb::shared_log_sink()->remove_sink(sink_);
    qb::reset_config_for_tests();
    qb::set_runtime_overrides_for_tests(std::nullopt, std::nullopt);
    ::unsetenv("QUORVEL_USER_DATA_DIR");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void write_config(const std::string& text) { std::ofstream(root_ / "user" / "config.yaml", std::ios::binary) << text; }
  // Turns a refused load into its text and a successful one into "". Exceptions of other types
  // pass through and fail the test.
  std::string load_error(bool quiet) {
    try {
      qb::load_config(quiet);
    } catch (const ConfigError& e) {
      return e.what();
    }
    return {};
  }
  // Narrows the capture to unknown-key warnings, in the order logged, so other lines of the same
  // load do not disturb an exact comparison.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& [lv, msg] : sink_->lines)
      if (lv == spdlog::level::warn && msg.find("Unknown key") != std::string::npos) out.push_back(msg);
    return out;
  }

  fs::path root_;
  std::shared_ptr<CaptureSink> sink_;
};

TEST_F(ConfigLimitsTest, OutOfRangeRefusesTheStartAndTheReloadNamingKeyValueAndRange) {
  struct Case {
    const char* yaml;
    const char* error;  // empty: the load succeeds
  };
  // The message quotes the value as the user wrote it: '1,5' is read as 1.5, which is above 1, but
  // is reported with its comma. Whole-number settings are cut before the check, so 0.5 becomes 0
  // and falls below 1, while 50.9 becomes 50 and passes.
  const Case cases[] = {
      {"risk_management:\n  risk_amount: 1e308\n", "[CONFIG] 'risk_management.risk_amount'=1e+308 is out of range 0.01..100000"},
      {"risk_management:\n  max_open_positions: -1\n", "[CONFIG] 'risk_management.max_open_positions'=-1 is out of range 1..50"},
      {"risk_management:\n  risk_percent: 50\n", "[CONFIG] 'risk_management.risk_percent'=50 is out of range 0..1"},
      {"leverage: 1000000\n", "[CONFIG] 'leverage'=1000000 is out of range 1..200"},
      {"risk_management:\n  risk_percent: '1,5'\n", "[CONFIG] 'risk_management.risk_percent'=1,5 is out of range 0..1"},
      {"risk_management:\n  max_open_positions: 0.5\n", "[CONFIG] 'risk_management.max_open_positions'=0.5 is out of range 1..50"},
      {"risk_management:\n  trade_cooldown_minutes: 1441\n",
       "[CONFIG] 'risk_management.trade_cooldown_minutes'=1441 is out of range 0..1440"},
      {"risk_management:\n  max_margin_allocation_percent: .nan\n",
       "[CONFIG] 'risk_management.max_margin_allocation_percent'=nan is out of range 0..1"},
      // Values that are not numbers are refused the same way, with what is expected.
      {"risk_management:\n  risk_amount: abc\n",
       "[CONFIG] 'risk_management.risk_amount'=abc is not a number; expected a number in 0.01..100000"},
      {"risk_management:\n  max_open_positions: many\n",
       "[CONFIG] 'risk_management.max_open_positions'=many is not a number; expected a whole number in 1..50"},
      {"risk_management:\n  risk_percent: \"5%\"\n",
       "[CONFIG] 'risk_management.risk_percent'=5% is not a number; expected a number in 0..1"},
      {"leverage: [5]\n", "[CONFIG] 'leverage'=[5] is not a number; expected a whole number in 1..200"},
      // The edges, whole numbers given as 50.9 (read as 50), numbers as text (a comma decimal too),
      // and unset (null, blank) or yes/no values pass.
      {"risk_management:\n  risk_amount: 0.01\n  risk_percent: 1\n  max_open_positions: 50.9\nleverage: 200\n", ""},
      {"risk_management:\n  risk_amount: ' 7,5 '\n  risk_percent: '0,004'\n  max_open_positions: '3'\n", ""},
      {"risk_management:\n  risk_amount: null\n  risk_percent: ' '\nleverage: true\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    write_config("ui:\n  language: en\n");
    ASSERT_EQ(load_error(false), "");
    // CONFIG() returns a reference to the live object, so a copy is needed to notice a change.
    const Json before = CONFIG();
    write_config(std::string("ui:\n  language: en\n") + c.yaml);
    for (bool reload : {false, true}) {
      const std::string e = load_error(reload);
      // The accepted cases stop here, because a successful load replaces CONFIG() and it no longer
      // has to equal the copy.
      if (!*c.error) {
        EXPECT_EQ(e, "");
        continue;
      }
      EXPECT_EQ(e, std::string("Остановка бота: некорректный config: ") + c.error);
      EXPECT_EQ(CONFIG(), before);  // a refused reload keeps the running configuration
    }
  }

  // Both bad keys are reported in one message, joined by "; ", so the check does not stop at the
  // first.
  write_config("risk_management:\n  risk_percent: 2\n  max_open_positions: 0\n");
  EXPECT_EQ(load_error(false),
            "Остановка бота: некорректный config: [CONFIG] 'risk_management.risk_percent'=2 is out of range 0..1; "
            "[CONFIG] 'risk_management.max_open_positions'=0 is out of range 1..50");
}

// The check covers sections the loader knows: risk_mode is a known key and stays silent, and
// some_section is not a known section, so its key is not reported either.
TEST_F(ConfigLimitsTest, UnknownKeyOfAKnownSectionWarnsWithTheNearestKnownKey) {
  write_config(
      "risk_management:\n  riks_amount: 5\n  max_open_positon: 2\n  risk_mode: amount\n"
      "some_section:\n  anything: 1\n");
  EXPECT_EQ(load_error(true), "");  // a warning, not a refusal; also on a quiet reload
  // Comparing the whole list also fixes the number of warnings and their order.
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "[CONFIG] Unknown key 'risk_management.riks_amount'; nearest known key: 'risk_amount'.",
                            "[CONFIG] Unknown key 'risk_management.max_open_positon'; nearest known key: "
                            "'max_open_positions'.",
                        }));
}

}  // namespace
