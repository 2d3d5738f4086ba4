#include "runtime/runtime_context.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace qb {
namespace {

TEST(RuntimeContextTest, ContractReportDedupesTrimsAndSorts) {
  RuntimeStore store;
  store.set_null("alpha");
  store.set<int>("beta", 0);
  const auto r = build_runtime_contract_report(store, {"alpha", "  ", "alpha", "beta"});
  EXPECT_EQ(r.total_keys, 2);
  EXPECT_EQ(r.present_keys, std::vector<std::string>{"beta"});
  EXPECT_EQ(r.missing_keys, std::vector<std::string>{"alpha"});
  EXPECT_FALSE(r.is_ready());
  EXPECT_EQ(r.as_dict().dump(),
            R"({"present_keys":["beta"],"missing_keys":["alpha"],"total_keys":2,"is_ready":false})");
}

TEST(RuntimeContextTest, EmptyPointersCountAsMissing) {
  RuntimeStore store;
  store.set<std::shared_ptr<int>>("data_handler", nullptr);
  store.set<std::shared_ptr<int>>("strategy", std::make_shared<int>(1));
  store.set<std::function<void()>>("start_trading_func", {});
  store.set<std::function<void()>>("stop_trading_func", [] {});
  store.set<int*>("ml_manager", nullptr);
  const auto r = build_runtime_contract_report(
      store, {"data_handler", "strategy", "start_trading_func", "stop_trading_func", "ml_manager"});
  EXPECT_EQ(r.present_keys, (std::vector<std::string>{"stop_trading_func", "strategy"}));
  EXPECT_EQ(r.missing_keys, (std::vector<std::string>{"data_handler", "ml_manager", "start_trading_func"}));
  EXPECT_TRUE(store.contains("data_handler"));  // present with null, not absent
  EXPECT_FALSE(store.has_value("data_handler"));
}

TEST(RuntimeContractTest, AllRequiredKeysMakeItReady) {
  RuntimeStore store;
  ASSERT_EQ(RUNTIME_REQUIRED_KEYS().size(), 16u);
  auto r = build_runtime_contract_report(store);
  EXPECT_EQ(r.missing_keys.size(), 16u);
  EXPECT_EQ(r.missing_keys.front(), "add_symbols_func");  // sorted
  for (const auto& k : RUNTIME_REQUIRED_KEYS()) store.set<bool>(k, true);
  r = build_runtime_contract_report(store);
  EXPECT_TRUE(r.is_ready());
  EXPECT_EQ(r.present_keys.size(), 16u);
  EXPECT_EQ(r.total_keys, 16);
}

TEST(RuntimeContextTest, EnsureAppStore) {
  telegram::DataMap bot_data;
  bot_data.set<int>("app", 5);  // not a store: replaced
  auto s1 = ensure_app_store(&bot_data);
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->size(), 0u);
  s1->set<bool>("is_trading", true);
  EXPECT_EQ(ensure_app_store(&bot_data), s1);  // same object
  EXPECT_EQ(find_app_store(bot_data), s1);
  EXPECT_THROW(ensure_app_store(nullptr), std::invalid_argument);

  boost::asio::io_context io;
  telegram::ApplicationOptions o;
  o.token = "1:t";
  o.bot.base_url = "http://127.0.0.1:9";
  telegram::Application app(io.get_executor(), o);
  auto s2 = ensure_app_store(app);
  EXPECT_EQ(ensure_app_store(app), s2);
  EXPECT_EQ(find_app_store(app.bot_data()), s2);
}

}  // namespace
}  // namespace qb
