// The /backtest wizard: the symbol step (text and keyboard) over a long symbol list with many
// cards, and the preview (snapshot of the effective run configuration plus its text) at the end.
#include "bt_config_fixture.hpp"
#include "config/config.hpp"
#include "platform/telegram/application.hpp"
#include "telegram_bot/backtest/backtest_wizard.hpp"

#include <boost/asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

using namespace qb;

namespace {

constexpr int LISTED = 500;
constexpr int SELECTED = 40;

std::string sym(int i) { return "S" + std::to_string(i) + "USDT"; }

// A card of the entry timeframe as the optimiser writes it: strategy parameters, ML threshold, score.
Json card(int i) {
  return Json{{"pb",
               {{"level_finding", {{"pivot_left", 4 + i % 3}, {"pivot_right", 4 + i % 3}, {"min_touches", 2}}},
                {"entry_logic", {{"breakout_buffer_atr", 0.1 + 0.01 * (i % 5)}, {"confirm_on_retest", i % 2 == 0}}},
                {"atr_epsilon_multiplier", 0.25}}},
              {"ml", {{"threshold", 0.55 + 0.01 * (i % 10)}, {"use_calibrated", false}}},
              {"score", 1.0 + 0.01 * i},
              {"updated_at", "2024-03-01T00:00:00Z"}};
}

// A loopback application whose bot is never asked anything: the step builders only read the
// dialog data and the process configuration.
struct Dialog {
  boost::asio::io_context ioc;
  telegram::Application app{ioc.get_executor(), [] {
                              telegram::ApplicationOptions o;
                              o.token = "1:bench";
                              o.bot.base_url = "http://127.0.0.1:9";
                              return o;
                            }()};
  Json& user_data = app.user_data(1);
  telegram::Context ctx{app, app.bot(), app.bot_data(), user_data, {}, nullptr};
};

// Step 2 after step 1: 500 listed symbols, 300 with a card of the entry timeframe, 40 selected.
// Arg: 0 all symbols shown, 1 cards only.
void BM_WizardSymbolStep(benchmark::State& state) {
  CONFIG() = bench_data::realistic_config();
  CONFIG()["ui"]["language"] = "en";
  SELECTED_SYMBOLS().clear();
  Json cards = Json::object();
  for (int i = 0; i < LISTED; ++i) {
    SELECTED_SYMBOLS().push_back(sym(i));
    if (i % 5 < 3) cards[sym(i)] = {{"5m", card(i)}};
  }
  OPTIMAL_PARAMS_MAP() = cards;
  Dialog d;
  Json picked = Json::array();
  for (int i = 0; i < SELECTED; ++i) picked.push_back(sym(i * 7));
  d.user_data["backtest_params"] = {
      {"symbols", picked},
      {"temp_config", {{"backtest_settings", {{"execution_mode", "independent"}, {"equity_output_mode", "off"}}}}},
      {"start_date", ""},
      {"end_date", ""},
      {"apply_symbol_cards", true}};
  d.user_data["bt_cards_only"] = state.range(0) == 1;
  std::size_t buttons = 0, chars = 0;
  for (auto _ : state) {
    const Json kb = bt_wizard_detail::symbol_keyboard(d.ctx);
    const std::string text = bt_wizard_detail::symbol_text(d.ctx);
    buttons = 0;
    for (const auto& row : kb["inline_keyboard"]) buttons += row.size();
    chars = text.size();
    benchmark::DoNotOptimize(kb);
  }
  state.counters["buttons"] = static_cast<double>(buttons);
  state.counters["text_bytes"] = static_cast<double>(chars);
  OPTIMAL_PARAMS_MAP() = Json::object();
  SELECTED_SYMBOLS().clear();
}
BENCHMARK(BM_WizardSymbolStep)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The preview after a full pass (15m, a week, 12 training weeks, capital 500, leverage 10, 1 %
// risk, two switches flipped, per-symbol equity) over 20 timeframe branches and 50 cards.
void BM_WizardPreview(benchmark::State& state) {
  std::vector<std::pair<std::string, double>> tfs;
  for (const char* tf : {"1m", "2m", "3m", "4m", "5m", "6m", "10m", "15m", "20m", "30m", "45m", "1h", "2h", "3h", "4h",
                         "6h", "8h", "12h", "1d", "1w"})
    tfs.emplace_back(tf, 0.55 + 0.005 * static_cast<double>(tfs.size()));
  CONFIG() = bench_data::realistic_config(tfs, 150, 50);
  const std::string lang = state.range(0) == 1 ? "en" : "ru";
  CONFIG()["ui"]["language"] = lang;
  OPTIMAL_PARAMS_MAP() = CONFIG()["optimal_params_map"];
  Json picked = Json::array();
  for (int i = 0; i < 10; ++i) picked.push_back("SYM" + std::to_string(i * 3) + "USDT");
  const Json draft = {
      {"symbols", picked},
      {"temp_config",
       {{"backtest_settings", {{"execution_mode", "independent"}, {"equity_output_mode", "per_symbol"}}},
        {"strategies_config",
         {{"pivot_breakout",
           {{"entry_logic", {{"timeframe", "15m"}}},
            {"15m", {{"entry_logic", {{"confirm_on_retest", false}}}, {"retest", {{"enabled", false}}}}}}}}},
        {"ml_params", {{"training_data_weeks", 12}, {"feature_sets", {{"pivot_breakout", {{"15m", {{"training_data_weeks", 12}}}}}}}}},
        {"backtest_initial_capital", 500},
        {"leverage", 10},
        {"risk_management", {{"risk_mode", "percent"}, {"risk_percent", 0.01}}},
        {"filters_enabled", {{"adx_filter", false}}},
        {"position_management", {{"trailing_stop_enabled", false}}}}},
      {"start_date", "2024-03-08"},
      {"end_date", "2024-03-15"},
      {"apply_symbol_cards", true}};
  std::size_t chars = 0;
  for (auto _ : state) {
    const Json snap = _build_backtest_preview_snapshot(draft);
    const std::string text = _render_backtest_preview_text(snap, lang);
    chars = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["text_bytes"] = static_cast<double>(chars);
  OPTIMAL_PARAMS_MAP() = Json::object();
}
BENCHMARK(BM_WizardPreview)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
