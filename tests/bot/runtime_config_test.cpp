#include "bot/runtime_config.hpp"

#include "bot/trading_control.hpp"
#include "fakes/runtime_folders.hpp"
#include "market/websocket.hpp"
#include "runtime/runtime_context.hpp"
#include "signals/ml_manager.hpp"
#include "signals/pivot_breakout_strategy.hpp"
#include "trading/order_manager.hpp"
#include "trading/trading_components.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using namespace qb;
namespace k = qb::store_keys;

namespace {

TEST(RuntimeTf, Normalisation) {
  struct Case {
    Json in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", "1m"},          {nullptr, "1m"},        {0, "1m"},           {false, "1m"},     {"M15", "15m"},
      {"m15", "15m"},      {"15M", "15m"},         {"15 minutes", "15m"}, {15, "15m"},     {"  15 min ", "15m"},
      {"m05", "5m"},       {"015M", "15m"},        {"h4", "4h"},        {"4 hr", "4h"},    {"4H", "4h"},
      {"1 m", "1m"},       {"D1", "1d"},           {"1 day", "1d"},     {"1w", "1w"},      {"1month", "1month"},
      {"abc", "abc"},      {"15 weeks", "15 weeks"}, {"1M", "1m"},
  };
  for (const auto& c : cases) EXPECT_EQ(_normalize_runtime_tf(c.in), c.out) << c.in.dump();
  // The trading start's variant leaves day forms other than 1d as written.
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"d1", "d1"}, {"1 day", "1 day"}, {"01d", "01d"}, {"1d", "1d"}, {"M5", "5m"}})
    EXPECT_EQ(_normalize_runtime_tf(in, "1m", false), out) << in;
  EXPECT_EQ(_normalize_runtime_tf("", "5m"), "5m");
}

TEST(RuntimeCards, LookupAndSplit) {
  const Json cfg = {{"optimal_params_map",
                     {{"BTCUSDT", {{"5m", {{"risk", 1}}}}},
                      {"ETHUSDT", {{"5M", {{"risk", 1}}}, {"1m", Json::object()}}},
                      {"solusdt", {{"1m", {{"x", 1}}}}},
                      {"XRPUSDT", "not a mapping"}}}};
  struct Case {
    std::string sym;
    Json tf;
    bool card;
  };
  for (const auto& c : std::vector<Case>{{"btcusdt", "M5", true},
                                         {" ETHUSDT ", "5m", true},
                                         {"ETHUSDT", "1m", false},  // empty card
                                         {"SOLUSDT", nullptr, true},  // stored under the lower-case name
                                         {"XRPUSDT", "1m", false},
                                         {"", "5m", false},
                                         {"BTCUSDT", "15m", false}})
    EXPECT_EQ(_has_runtime_symbol_card(cfg, c.sym, c.tf), c.card) << c.sym << " " << c.tf.dump();
  EXPECT_FALSE(_has_runtime_symbol_card(Json{{"optimal_params_map", "x"}}, "BTCUSDT", "5m"));

  const auto [with, without] = _split_symbols_by_card(cfg, {"ethusdt", "ETHUSDT", " btcusdt ", "", "ADAUSDT"}, "5m");
  EXPECT_EQ(with, (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));
  EXPECT_EQ(without, (std::vector<std::string>{"ADAUSDT"}));
}

TEST(RuntimeCards, Preview) {
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back("S" + std::to_string(i));
  EXPECT_EQ(_preview_runtime_symbols({}), "—");
  EXPECT_EQ(_preview_runtime_symbols(ten), "S0, S1, S2, S3, S4, S5, S6, S7, … +2");
  ten.resize(8);
  EXPECT_EQ(_preview_runtime_symbols(ten), "S0, S1, S2, S3, S4, S5, S6, S7");
  EXPECT_EQ(_preview_runtime_symbols({"A", "B", "C"}, 2), "A, B, … +1");
}

TEST(RuntimeCards, BuildKeepsRuntimeNodeRules) {
  const Json cards = {{"BTCUSDT", {{"1m", {{"a", 1}}}}}};
  Json no_runtime = {{"optimal_params_map", cards}};
  Json odd_runtime = {{"optimal_params_map", cards}, {"runtime", 5}};
  const Json on = _build_runtime_config(&no_runtime, true, nullptr);
  EXPECT_EQ(on["optimal_params_map"], cards);
  EXPECT_EQ(on["runtime"], (Json{{"apply_symbol_cards", true}}));
  const Json off = _build_runtime_config(&odd_runtime, false, nullptr);
  EXPECT_EQ(off["optimal_params_map"], Json::object());
  EXPECT_EQ(off["runtime"], 5);  // not a mapping: left alone, no flag
  EXPECT_EQ(no_runtime.size(), 1u);  // the source is untouched
  EXPECT_EQ(_build_runtime_config(nullptr, true, nullptr), (Json{{"optimal_params_map", Json::object()}, {"runtime", {{"apply_symbol_cards", true}}}}));
}

// Cards off, then on again without a base: the stored base copy restores the cards; every
// component holds the very mapping returned.
TEST(RuntimeCards, SwitchAndDistribute) {
  const auto root = std::filesystem::temp_directory_path() / ("qb_rtcfg_" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  {
    qb::testing::ScopedRuntimeFolders folders(root);
    RuntimeStore store;
    Json config = {{"optimal_params_map", {{"BTCUSDT", {{"1m", {{"risk", 2}}}}}}},
                   {"ml_params", {{"models_dir", (root / "models").string()}}},
                   {"strategies_config", {{"pivot_breakout", {{"active_tf", "1m"}}}}}};
    std::vector<std::string> selected;
    const Json sides = Json::object();
    TradingServices s(store, config, selected, sides);

    // No base and an empty store: built from the process configuration.
    auto first = _set_runtime_cards_mode(s, true);
    EXPECT_EQ((*first)["optimal_params_map"], config["optimal_params_map"]);

    Json own = config;
    PivotBreakoutStrategy strategy(own);
    MLManager ml(&own);
    OrderManager om(nullptr, nullptr, &own);
    WebSocketManager ws(nullptr, nullptr, &own);
    s.strategy = &strategy;
    s.ml_manager = &ml;
    s.order_manager = &om;
    s.websocket_manager = &ws;

    auto off = _set_runtime_cards_mode(s, false);
    EXPECT_EQ((*off)["optimal_params_map"], Json::object());
    EXPECT_EQ((*off)["runtime"]["apply_symbol_cards"], false);
    EXPECT_EQ((**store.get<std::shared_ptr<Json>>(k::RUNTIME_BASE_CONFIG))["optimal_params_map"],
              config["optimal_params_map"]);
    EXPECT_FALSE(store.get_or<bool>(k::RUNTIME_APPLY_SYMBOL_CARDS, true));
    for (const Json* held : std::initializer_list<const Json*>{strategy.config, &ml.config(), &om.cfg(), ws.config}) EXPECT_EQ(held, off.get());
    EXPECT_EQ(store.get<std::shared_ptr<Json>>(k::RUNTIME_CONFIG)->get(), off.get());

    config["optimal_params_map"] = Json::object();  // later edits of CONFIG do not reach a switch without a base
    auto on = _set_runtime_cards_mode(s, true);
    EXPECT_EQ((*on)["optimal_params_map"]["BTCUSDT"]["1m"]["risk"], 2);
    EXPECT_TRUE(store.get_or<bool>(k::RUNTIME_APPLY_SYMBOL_CARDS, false));
    for (const Json* held : std::initializer_list<const Json*>{strategy.config, &ml.config(), &om.cfg(), ws.config}) EXPECT_EQ(held, on.get());
    EXPECT_EQ((*off)["runtime"]["apply_symbol_cards"], false);  // the previous mapping is still alive

    // A base given wins over the stored one.
    Json fresh = {{"optimal_params_map", {{"ETHUSDT", {{"1m", {{"risk", 1}}}}}}}};
    auto from_base = _set_runtime_cards_mode(s, true, &fresh);
    EXPECT_FALSE((*from_base)["optimal_params_map"].contains("BTCUSDT"));
    EXPECT_TRUE((*from_base)["optimal_params_map"].contains("ETHUSDT"));
  }
  std::filesystem::remove_all(root);
}

}  // namespace
