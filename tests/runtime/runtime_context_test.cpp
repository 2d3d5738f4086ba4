#include "runtime/runtime_context.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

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
