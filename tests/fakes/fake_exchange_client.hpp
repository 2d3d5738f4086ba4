#pragma once
// Points the process-wide exchange client at a fake exchange for one test: clears the exchange
// variables and the .env loader, gives the client the test's clock, starts the fake and publishes
// its address and keys. The destructor undoes all of it (close the clients on the loop first).
#include "fakes/fake_exchange.hpp"
#include "market/client.hpp"

#include <cstdlib>

namespace qb::testing {

// Options of a fake exchange whose wall clock is `clock`.
inline fakes::FakeExchangeOptions fake_exchange_options(const Clock& clock) {
  fakes::FakeExchangeOptions o;
  o.clock = &clock;
  return o;
}

class ScopedFakeExchangeClient {
 public:
  ScopedFakeExchangeClient(fakes::FakeExchange& fake, const Clock& clock) {
    for (const char* v : {"BINANCE_API_KEY", "BINANCE_KEY", "BINANCE_API_SECRET", "BINANCE_TESTNET", "BINANCE_TLD"})
      ::unsetenv(v);
    set_dotenv_loader(nullptr);
    reset_binance_client_state_for_tests();
    FuturesClientOptions base;
    base.clock = &clock;
    set_binance_client_base_options(base);
    fake.start();
    fake.install_env();
  }
  ~ScopedFakeExchangeClient() {
    reset_binance_client_state_for_tests();
    set_binance_client_base_options({});
    for (const char* v : {"BINANCE_API_KEY", "BINANCE_API_SECRET", "QUORVEL_EXCHANGE_REST_URL", "QUORVEL_SPOT_REST_URL"})
      ::unsetenv(v);
  }
  ScopedFakeExchangeClient(const ScopedFakeExchangeClient&) = delete;
  ScopedFakeExchangeClient& operator=(const ScopedFakeExchangeClient&) = delete;
};

}  // namespace qb::testing
