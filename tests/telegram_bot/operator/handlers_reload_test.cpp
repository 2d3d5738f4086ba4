#include "telegram_bot/operator/handlers_reload.hpp"

#include "telegram_bot/dialog_fixture.hpp"

namespace qb {
namespace {

using namespace qb::testing;

class ReloadTest : public DialogTest {
 protected:
  ReloadTest() : DialogTest("ui:\n  language: ru\nleverage: 5\n") {
    store->set(store_keys::SET_RUNTIME_CARDS_MODE_FUNC,
               SetRuntimeCardsModeCall([this](bool cards, std::optional<Json> base) -> std::shared_ptr<Json> {
                 if (fail) throw std::runtime_error("strategy refused the configuration");
                 calls.emplace_back(cards, base ? *base : Json());
                 return std::make_shared<Json>(base ? *base : Json());
               }));
  }
  std::vector<std::pair<bool, Json>> calls;
  bool fail = false;
};

TEST_F(ReloadTest, RebuildsFromTheNewFilesInTheCardModeInForce) {
  struct Case {
    std::optional<bool> stored_mode;
    bool expected_mode;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{false, false}, Case{true, true}}) {
    calls.clear();
    if (c.stored_mode) store->set(store_keys::RUNTIME_APPLY_SYMBOL_CARDS, *c.stored_mode);
    write_config("ui:\n  language: ru\nleverage: 7\n");
    feed(tg_message("/reload_config"));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, c.expected_mode);
    EXPECT_EQ(calls[0].second.value("leverage", 0), 7);
    EXPECT_EQ(last_text("sendMessage"), "✅ Конфигурация успешно перезагружена из файлов.");
  }
}

TEST_F(ReloadTest, LanguageOfTheReloadedFile) {
  write_config("ui:\n  language: en\n");
  feed(tg_message("/reload_config"));
  EXPECT_EQ(last_text("sendMessage"), "✅ Configuration has been reloaded from files successfully.");
}

TEST_F(ReloadTest, BrokenFileRepliesTheLoaderErrorAndRebuildsNothing) {
  write_config("ui: [unclosed\n");
  feed(tg_message("/reload_config"));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(last_text("sendMessage").rfind("❌ Ошибка при перезагрузке конфига: ", 0), 0u) << last_text("sendMessage");
  EXPECT_EQ(CONFIG().value("leverage", 0), 5);
}

TEST_F(ReloadTest, RiskSettingOutOfRangeOrNotANumberRefusesTheReloadWithKeyValueAndRange) {
  const std::pair<const char*, const char*> cases[] = {
      {"leverage: 1000000\n", "[CONFIG] 'leverage'=1000000 is out of range 1..200"},
      {"risk_management:\n  risk_amount: abc\n",
       "[CONFIG] 'risk_management.risk_amount'=abc is not a number; expected a number in 0.01..100000"},
  };
  for (const auto& [yaml, error] : cases) {
    SCOPED_TRACE(yaml);
    write_config(std::string("ui:\n  language: ru\n") + yaml);
    feed(tg_message("/reload_config"));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(last_text("sendMessage"),
              std::string("❌ Ошибка при перезагрузке конфига: Остановка бота: некорректный config: ") + error);
    EXPECT_EQ(CONFIG().value("leverage", 0), 5);  // the running configuration stays
  }
}

TEST_F(ReloadTest, FailedRebuildIsRepliedNotReportedAsSuccess) {
  fail = true;
  feed(tg_message("/reload_config"));
  EXPECT_EQ(last_text("sendMessage"),
            "⚠️ Конфигурация перезагружена из файлов, но runtime-конфиг не пересобран: strategy refused the configuration");
  store->erase(store_keys::SET_RUNTIME_CARDS_MODE_FUNC);
  feed(tg_message("/reload_config"));
  EXPECT_EQ(last_text("sendMessage").rfind("⚠️ Конфигурация перезагружена", 0), 0u);
}

}  // namespace
}  // namespace qb
