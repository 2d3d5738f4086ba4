#include "bot/bot_loops.hpp"

namespace qb {

const Json& ws_settings_section(const Json& cfg) {
  if (cfg.is_object()) {
    auto it = cfg.find("websocket_settings");
    if (it != cfg.end() && it->is_object() && !it->empty()) return *it;
    auto jt = cfg.find("websocket");
    if (jt != cfg.end() && jt->is_object()) return *jt;
  }
  return empty_object();
}

double store_stamp(const RuntimeStore& store, const char* key) {
  if (const double* d = store.get<double>(key)) return *d;
  return 0.0;
}

bool store_is_trading(const RuntimeStore& store) { return store.get_or<bool>(store_keys::IS_TRADING, false); }

std::set<std::string> store_active_symbols(const RuntimeStore& store) {
  if (const auto* s = store.get<std::set<std::string>>(store_keys::ACTIVE_TRADING_SYMBOLS)) return *s;
  return {};
}

}  // namespace qb
