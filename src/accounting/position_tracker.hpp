#pragma once
// In-memory registry of the bot's own positions: records by position key, order-id and symbol
// indexes, the per-symbol entry cooldown clock and the external-symbol gate.
#include "accounting/position_record.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"

#include <spdlog/fwd.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace qb {

// Position key -> record in registration order. Records have stable addresses while they are held;
// replacing the record of a key keeps the key's place.
class PositionMap {
 public:
  using value_type = std::pair<const std::string, PositionRecord>;
  using iterator = std::list<value_type>::iterator;
  using const_iterator = std::list<value_type>::const_iterator;

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  bool contains(const std::string& key) const { return index_.count(key) != 0; }
  PositionRecord* find(const std::string& key);
  const PositionRecord* find(const std::string& key) const;
  PositionRecord& insert_or_assign(const std::string& key, PositionRecord rec);
  std::optional<PositionRecord> take(const std::string& key);
  std::vector<std::string> keys() const;

 private:
  std::list<value_type> items_;
  std::unordered_map<std::string, iterator> index_;
};

// Optional registration values of add_position. Json values are normalised like the rest:
// ids must be whole numbers above 0 (else none); entry_time is epoch seconds, ISO-8601 text or null
// (now); numbers that cannot be read become 0.0.
struct PositionOpenArgs {
  Json entry_id;
  Json sl_id;
  Json tp_id;
  Json entry_time;
  Json commission_entry = 0.0;
  Json risk_usd = 0.0;
  Json margin_used = 0.0;
  Json sl_price_for_check = 0.0;
  Json tp_price_for_check = 0.0;
};

class PositionTracker {
 public:
  explicit PositionTracker(const Json& config, std::shared_ptr<spdlog::logger> logger = nullptr,
                           const Clock& clock = system_clock());
  // The configuration is held by reference; a temporary would dangle.
  PositionTracker(Json&&, std::shared_ptr<spdlog::logger> = nullptr, const Clock& = system_clock()) = delete;

  // The live mapping itself, to read (callers copy keys or records before they suspend); records
  // change through modify and the other verbs, which keep the indexes.
  const PositionMap& get_all_positions() const { return positions; }
  PositionRecord* get_position(const std::string& key);
  std::vector<PositionRecord*> get_open_positions_for_symbol(const std::string& symbol);
  std::size_t get_open_positions_count_for_symbol(const std::string& symbol) const;
  std::size_t get_open_positions_count() const { return positions.size(); }

  // Registers or replaces the record of `key`; false when nothing was registered.
  bool add_position(const std::string& key, const Json& side, const Json& quantity, const Json& price,
                    const PositionOpenArgs& args = {});
  void update_position_field(const std::string& key, const std::string& field, const Json& value);
  // Changes the record of `key` in place; the order indexes follow its entry, stop and take-profit
  // ids. False (and `fn` not called) when the key is not held.
  bool modify(const std::string& key, const std::function<void(PositionRecord&)>& fn);
  // The position an order id is linked to (entry, stop, take-profit or a closing order).
  std::optional<std::string> position_of_order(int64_t order_id) const;
  bool order_linked(int64_t order_id) const { return order_to_position.count(order_id) != 0; }
  // Links an order to a position (an id linked elsewhere moves); unlinks it when it names `key`.
  void link_order_id(const std::string& key, int64_t order_id) { link_order(key, order_id); }
  void unlink_order_id(const std::string& key, int64_t order_id) { unlink_order(key, order_id); }
  // Keys of the positions held on a symbol (upper-cased, trimmed), in key order.
  std::vector<std::string> position_keys_for_symbol(const std::string& symbol) const;
  // Symbols where a position not opened by the bot blocks entries.
  void mark_external(const std::string& symbol) { external_symbols.insert(symbol); }
  void set_external_symbols(std::set<std::string> symbols) { external_symbols = std::move(symbols); }
  const std::set<std::string>& external() const { return external_symbols; }
  // Why can_open_new_trade last refused the symbol (empty: it did not).
  std::string last_open_block_reason(const std::string& symbol) const;
  // Each id: null leaves that side as it is; > 0 sets and links; <= 0 clears.
  void update_sl_tp_ids(const std::string& key, const Json& sl_id = nullptr, const Json& tp_id = nullptr);
  std::optional<PositionRecord> remove_position(const std::string& key);
  void _index_order(const std::string& key, const Json& order_id);

  bool can_open_new_trade(const std::string& symbol, double cooldown_minutes);
  void set_last_trade_timestamp(const std::string& symbol, std::optional<UtcTime> when = std::nullopt);

  // What the indexes hold (tests and checks).
  const std::unordered_map<int64_t, std::string>& order_links() const { return order_to_position; }
  std::set<int64_t> orders_of(const std::string& key) const;
  std::optional<UtcTime> last_trade_timestamp(const std::string& symbol) const;

  const Json& config() const { return config_; }
  const std::shared_ptr<spdlog::logger>& logger() const { return logger_; }
  const Clock& clock() const { return clock_; }

 private:
  friend struct PositionTrackerPeer;  // tests that damage the indexes on purpose

  PositionMap positions;
  std::unordered_map<int64_t, std::string> order_to_position;
  std::unordered_map<std::string, std::set<int64_t>> position_to_orders;
  std::map<std::string, std::set<std::string>> symbol_index;
  std::map<std::string, UtcTime> last_trade_timestamps;
  std::set<std::string> external_symbols;
  std::map<std::string, std::string> _last_open_block_reason_by_symbol;

  void link_order(const std::string& key, int64_t id);
  void unlink_order(const std::string& key, int64_t id);
  void drop_from_symbol_index(const std::string& symbol, const std::string& key);

  const Json& config_;
  std::shared_ptr<spdlog::logger> logger_;
  const Clock& clock_;
};

// The symbol part of a position key: text before the first "_", trimmed and upper-cased.
std::string position_key_symbol(const std::string& key);

}  // namespace qb
