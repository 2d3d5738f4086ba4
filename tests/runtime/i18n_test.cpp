/*
 * Checks how the interface language is chosen, stored and used for texts. A setting read from JSON
 * is used directly or, when it is "auto", resolved from environment variables; other tests write
 * the setting back or look up translations and labels. The fixture clears the language variables
 * through EnvGuard before a test body runs, so the machine's own locale variables do not decide a
 * result. The last test replaces the global configuration instead and must put it back.
 */
#include "runtime/i18n.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace {

using qb::Json;

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  void set(const std::string& name, std::optional<std::string> value) {
    // Only the first change of a name records its value. A test that sets LANG several times still
    // gets back what was there before the test.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      // The text is copied at once because a later setenv may invalidate the pointer from getenv.
      // An absent variable is kept as nullopt, so it is unset again later and not left as an empty
      // string.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  // Runs when gtest destroys the fixture after the test, so the variables are restored after a
  // failed assertion too.
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class I18nTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"APP_UI_LANGUAGE", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) env.set(n, std::nullopt);
  }
  EnvGuard env;
};

// A valid ui.language wins, after trimming and lower-casing. Otherwise the legacy flag decides,
// with "ai" read ahead of "ai_assistant", and only a real boolean false selects English: the
// string "false" gives "ru", as does the unsupported "de".
TEST_F(I18nTest, UiLanguageFromSettingAndLegacyFlags) {
  struct Case {
    const char* config;
    const char* expected;
  };
  const Case cases[] = {
      {R"({})", "ru"},
      {R"({"ui": {"language": "EN "}})", "en"},
      {R"({"ui": {"language": "de"}})", "ru"},
      {R"({"ui": {"language": null}, "ai_assistant": {"trade_guard": {"russian_language": false}}})", "en"},
      {R"({"ai_assistant": {"trade_guard": {"russian_language": "false"}}})", "ru"},
      {R"({"ai": {"trade_guard": {"russian_language": true}}, "ai_assistant": {"trade_guard": {"russian_language": false}}})", "ru"},
      {R"({"russian_language": false})", "en"},
      {R"({"ui": {"language": "ru"}, "russian_language": false})", "ru"},
  };
  for (const auto& c : cases) {
    Json cfg = Json::parse(c.config);
    EXPECT_EQ(qb::get_ui_language(&cfg), c.expected) << c.config;
  }
}

TEST_F(I18nTest, AutoDetectionFromEnvironment) {
  Json cfg = Json::parse(R"({"ui": {"language": "auto"}})");
  env.set("LANG", "uk_UA.UTF-8");
  EXPECT_EQ(qb::get_ui_language(&cfg), "ru");
  env.set("LANG", "de_DE.UTF-8");
  env.set("LC_ALL", "de_DE");
  EXPECT_EQ(qb::get_ui_language(&cfg), "en");  // nothing decides (or the system says en)
  // The application's own variable outranks LANG: en-US wins here over ru_RU.
  env.set("APP_UI_LANGUAGE", "en-US");
  env.set("LANG", "ru_RU.UTF-8");
  EXPECT_EQ(qb::get_ui_language(&cfg), "en");
  env.set("APP_UI_LANGUAGE", std::nullopt);
  env.set("LC_ALL", std::nullopt);
  env.set("LANGUAGE", "ru:en");  // a list is not recognised; LANG decides
  EXPECT_EQ(qb::get_ui_language(&cfg), "ru");
  // Belarusian, like Ukrainian above, resolves to Russian.
  env.set("LANG", "be_BY");
  EXPECT_EQ(qb::get_ui_language(&cfg), "ru");
}

TEST_F(I18nTest, SettingIsNeverResolved) {
  Json cfg = Json::parse(R"({"ui": {"language": "Auto"}})");
  EXPECT_EQ(qb::get_ui_language_setting(&cfg), "auto");
  Json legacy = Json::parse(R"({"russian_language": false})");
  EXPECT_EQ(qb::get_ui_language_setting(&legacy), "en");
}

TEST_F(I18nTest, ToggleCyclesAutoRuEn) {
  // Makes "auto" resolve to English, so the second toggle below can return "en" while it stores
  // "auto". The return value is the language in effect, not the stored setting.
  env.set("APP_UI_LANGUAGE", "en_GB");
  Json cfg = Json::parse(R"({"ui": {"language": "ru"}})");
  EXPECT_EQ(qb::toggle_ui_language(&cfg), "en");
  EXPECT_EQ(cfg["ui"]["language"], "en");
  EXPECT_EQ(qb::toggle_ui_language(&cfg), "en");  // auto, detected en
  EXPECT_EQ(cfg["ui"]["language"], "auto");
  EXPECT_EQ(qb::toggle_ui_language(&cfg), "ru");
  EXPECT_EQ(cfg["ui"]["language"], "ru");
}

TEST_F(I18nTest, SetLanguageMirrorsLegacyFlag) {
  Json bare = Json::object();
  EXPECT_EQ(qb::set_ui_language(&bare, "en"), "en");
  EXPECT_EQ(bare, Json::parse(R"({"ui": {"language": "en"}, "ai": {"trade_guard": {"russian_language": false}}})"));

  // A "ui" value that is not an object gets replaced, and the flag is written to both assistant
  // sections when both exist.
  Json both = Json::parse(R"({"ui": "broken", "ai": {"trade_guard": {}}, "ai_assistant": {"trade_guard": {"x": 1}}})");
  EXPECT_EQ(qb::set_ui_language(&both, "RU"), "ru");
  EXPECT_EQ(both["ui"]["language"], "ru");
  EXPECT_EQ(both["ai"]["trade_guard"]["russian_language"], true);
  EXPECT_EQ(both["ai_assistant"]["trade_guard"]["russian_language"], true);

  // A configuration with only the older section must not gain an "ai" section.
  Json only_assistant = Json::parse(R"({"ai_assistant": {"trade_guard": {}}})");
  qb::set_ui_language(&only_assistant, "en");
  EXPECT_FALSE(only_assistant.contains("ai"));
  EXPECT_EQ(only_assistant["ai_assistant"]["trade_guard"]["russian_language"], false);

  // An array cannot hold the setting, so it stays untouched, yet the normalised language is still
  // returned.
  Json not_a_mapping = Json::array();
  EXPECT_EQ(qb::set_ui_language(&not_a_mapping, "en"), "en");
  EXPECT_TRUE(not_a_mapping.empty());
}

TEST_F(I18nTest, TranslationTable) {
  EXPECT_EQ(qb::TEXTS().at("ru").size(), 47u);
  EXPECT_EQ(qb::TEXTS().at("en").size(), 47u);
  // With equal sizes, finding the Russian keys in the English table proves that both hold the same
  // keys. A new text needs both languages and both counts changed.
  for (const auto& [key, _] : qb::TEXTS().at("ru")) EXPECT_TRUE(qb::TEXTS().at("en").count(key)) << key;

  EXPECT_EQ(qb::tr("params.button.tf", "en", {{"value", "5m"}}), "TF: 5m");
  // A placeholder without an argument stays in the text. Below, an unknown language uses the
  // Russian text and an unknown key comes back as itself.
  EXPECT_EQ(qb::tr("params.button.tf", "en"), "TF: {value}");
  EXPECT_EQ(qb::tr("params.button.tf", "de", {{"value", "5m"}}), "ТФ: 5m");
  EXPECT_EQ(qb::tr("no.such.key", "en"), "no.such.key");
  EXPECT_EQ(qb::tr("params.error.save", "ru", {{"error", "disk"}}), "❌ Ошибка при сохранении: `disk`");
}

TEST_F(I18nTest, Labels) {
  EXPECT_EQ(qb::translate_filter_label("adx_filter", "", "en"), "ADX filter");
  EXPECT_EQ(qb::translate_filter_label("adx_filter", "", "ru"), "ADX фильтр");
  // Without a translation or a given label, the key is turned into words with capitals; a given
  // label is used as it is.
  EXPECT_EQ(qb::translate_filter_label("volume_spike", "", "en"), "Volume Spike");
  EXPECT_EQ(qb::translate_filter_label("volume_spike", "Объём", "en"), "Объём");
  EXPECT_EQ(qb::translate_position_label("trailing_stop_enabled", "", "en"), "Trailing Stop");
  EXPECT_EQ(qb::translate_position_label("break_even_enabled", "", "ru"), "Перевод в Б/У");
}

TEST_F(I18nTest, NamesAndInstructions) {
  EXPECT_EQ(qb::language_name("ru", "en"), "Russian");
  EXPECT_EQ(qb::language_name("ru"), "Русский");
  EXPECT_EQ(qb::language_name("en", "ru"), "English");
  // For "auto" the label also shows the language it resolves to, written in the display language.
  EXPECT_EQ(qb::language_setting_name("auto", "ru", "ru"), "Авто -> Русский");
  EXPECT_EQ(qb::language_setting_name("auto", "en"), "Auto -> English");
  EXPECT_EQ(qb::language_setting_name("ru", "en"), "Russian");
  EXPECT_EQ(qb::get_ai_language_instruction("en"), "Answer only in English.");
  EXPECT_EQ(qb::get_ai_language_instruction("ru"), "Отвечай только на русском языке.");
  EXPECT_EQ(qb::normalize_language(Json()), "ru");
  // "auto" is a setting and not a language, so it falls back to "ru" here, while
  // normalize_language_setting keeps it.
  EXPECT_EQ(qb::normalize_language(Json("auto")), "ru");
  EXPECT_EQ(qb::normalize_language_setting(Json(" AUTO ")), "auto");
}

}  // namespace

#include "config/config.hpp"

namespace {

TEST(I18nConfig, NoMappingReadsTheLoadedConfig) {
  // The configuration is shared by the whole process. The checks below are non-fatal, so the
  // restoring line at the end is reached even when one fails.
  qb::Json saved = qb::CONFIG();
  qb::CONFIG() = qb::Json::parse(R"({"ui": {"language": "en"}})");
  EXPECT_EQ(qb::get_ui_language(), "en");
  EXPECT_EQ(qb::tr("params.updated"), "Updated.");
  // An array is treated like a missing argument: the loaded configuration answers "en", not the
  // default "ru".
  qb::Json not_a_mapping = qb::Json::array();
  EXPECT_EQ(qb::get_ui_language(&not_a_mapping), "en");
  qb::CONFIG() = saved;
}

}  // namespace
