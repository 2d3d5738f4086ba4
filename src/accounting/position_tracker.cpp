/*
 * Keeps the bot's open positions in memory and answers which orders and symbols belong to them and
 * whether a symbol may be entered again. Records sit in one ordered map, and two order indexes (id
 * to key, key to ids) plus a symbol index point into it by key. Registration fills the indexes,
 * the update methods move order links along with a record's ids, and removal takes the record out
 * first and then clears what referred to it. Registration also stamps the symbol's last trade
 * time, which the cooldown check reads later. Values arrive as loose JSON and pass through shared
 * normalising helpers before they reach a record.
 */
#include "accounting/position_tracker.hpp"

#include "accounting/statistics.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"

#include <spdlog/spdlog.h>

#include <cmath>
#include <exception>

namespace qb {

// ---- PositionMap ---------------------------------------------------------------------------

PositionRecord* PositionMap::find(const std::string& key) {
  // The index stores list iterators, so a lookup costs one hash probe and the pointer returned
  // stays valid until that key is taken out, whatever else is added or removed.
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &it->second->second;
}

const PositionRecord* PositionMap::find(const std::string& key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &it->second->second;
}

PositionRecord& PositionMap::insert_or_assign(const std::string& key, PositionRecord rec) {
  auto it = index_.find(key);
  if (it != index_.end()) {
    // Assigning into the existing list node keeps both the key's place in the order and the
    // record's address, so pointers handed out earlier now see the new contents.
    it->second->second = std::move(rec);
    return it->second->second;
  }
  items_.emplace_back(key, std::move(rec));
  // A std::list iterator survives later insertions and erasures of other nodes, which is what
  // allows it to be kept in the index.
  auto pos = std::prev(items_.end());
  index_.emplace(key, pos);
  return pos->second;
}

std::optional<PositionRecord> PositionMap::take(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  // The record is moved out before its node is erased, and the list node goes before the index
  // entry because the iterator to it is read from that entry.
  PositionRecord rec = std::move(it->second->second);
  items_.erase(it->second);
  index_.erase(it);
  return rec;
}

// Returns copies in registration order, so a caller can add or remove positions while walking the
// result.
std::vector<std::string> PositionMap::keys() const {
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& kv : items_) out.push_back(kv.first);
  return out;
}

// ---- PositionRecord ------------------------------------------------------------------------

namespace {

Json time_or_null(const std::optional<UtcTime>& t) { return t ? Json(format_iso_utc(*t)) : Json(nullptr); }
Json id_or_null(const std::optional<int64_t>& id) { return id ? Json(*id) : Json(nullptr); }

}  // namespace

// The core fields are written each time, with order ids as null when missing. The rest appear only
// when they differ from empty, false, zero or none, so a reader has to treat an absent key as that
// default.
Json PositionRecord::to_json() const {
  Json j = Json::object();
  j["position_key"] = position_key;
  j["symbol_key"] = symbol_key;
  j["symbol"] = symbol;
  j["side"] = side;
  j["quantity"] = quantity;
  j["entry_price"] = entry_price;
  j["entry_id"] = id_or_null(entry_id);
  j["sl_id"] = id_or_null(sl_id);
  j["tp_id"] = id_or_null(tp_id);
  j["entry_time"] = format_iso_utc(entry_time);
  j["commission_entry"] = commission_entry;
  j["risk_usd"] = risk_usd;
  j["margin_used"] = margin_used;
  j["sl_price_for_check"] = sl_price_for_check;
  j["tp_price_for_check"] = tp_price_for_check;
  auto put_str = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  auto put_bool = [&](const char* k, bool v) {
    if (v) j[k] = true;
  };
  auto put_time = [&](const char* k, const std::optional<UtcTime>& v) {
    if (v) j[k] = time_or_null(v);
  };
  put_str("sl_cid", sl_cid);
  put_str("tp_cid", tp_cid);
  put_str("entry_tf", entry_tf);
  put_str("tp_mode_used", tp_mode_used);
  put_str("tp_details", tp_details);
  put_bool("opened_notified", opened_notified);
  put_bool("be_done", be_done);
  put_str("sl_move_source", sl_move_source);
  put_time("sl_moved_at", sl_moved_at);
  put_time("tp_removed_at", tp_removed_at);
  put_bool("protection_algo_failed", protection_algo_failed);
  put_str("protection_algo_status", protection_algo_status);
  put_str("protection_algo_reason", protection_algo_reason);
  put_time("protection_algo_failed_at", protection_algo_failed_at);
  put_bool("protection_trigger_reject", protection_trigger_reject);
  put_str("protection_trigger_reject_reason", protection_trigger_reject_reason);
  if (!close_fills_seen.empty()) {
    Json seen = Json::object();
    for (const auto& [oid, f] : close_fills_seen) seen[oid] = {{"qty", f.qty}, {"fee", f.fee}, {"value", f.value}};
    j["close_fills_seen"] = seen;
  }
  if (realized_partial_pnl != 0.0) j["realized_partial_pnl"] = realized_partial_pnl;
  if (realized_partial_gross != 0.0) j["realized_partial_gross"] = realized_partial_gross;
  put_time("last_partial_exit_time", last_partial_exit_time);
  if (last_partial_exit_price != 0.0) j["last_partial_exit_price"] = last_partial_exit_price;
  if (finalize_inflight) j["finalize_inflight"] = true;
  put_bool("close_text_sent", close_text_sent);
  put_bool("close_chart_sent", close_chart_sent);
  put_bool("csv_written", csv_written);
  put_bool("finalized_full", finalized_full);
  // Extra fields go in last, so one that shares a name with a field above replaces its value in
  // the output.
  for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
  return j;
}

// ---- Normalisation -------------------------------------------------------------------------

namespace {

// Whole number above 0, else none. Booleans, empty text, fractions (5.7), numbers beyond the id
// range and non-numbers give none.
std::optional<int64_t> norm_order_id(const Json& v) {
  if (v.is_null() || v.is_boolean()) return std::nullopt;
  std::optional<long long> id;
  // Text ids are trimmed and then go through the same whole-number check as numeric ones, so " 123
  // " and 123 name the same order.
  if (v.is_string()) id = checked_int<long long>(Json(text::trim(v.get<std::string>())), /*whole_only=*/true);
  else id = checked_int<long long>(v, /*whole_only=*/true);
  // Zero and negative ids count as no order: 0 and -3 both give none.
  if (!id || *id <= 0) return std::nullopt;
  return static_cast<int64_t>(*id);
}

// Float; none, a boolean, a non-finite or an unreadable value give 0.0.
double norm_float(const Json& v) {
  if (v.is_null() || v.is_boolean()) return 0.0;
  auto d = json_to_double(v);
  if (!d || !std::isfinite(*d)) return 0.0;
  return *d;
}

// Null becomes empty text, and a value that json_to_string cannot turn into text falls back to its
// JSON dump, so a non-null value is not silently lost.
std::string json_text(const Json& v) {
  if (v.is_null()) return {};
  auto s = json_to_string(v);
  return s ? *s : v.dump();
}

// Used for the skip message in add_position, where the raw input is shown instead of the 0.0 it
// may have been normalised to.
std::string qty_text(const Json& v) {
  if (v.is_number()) return text::py_float(v.get<double>());
  return json_text(v);
}

}  // namespace

std::string position_key_symbol(const std::string& key) {
  auto pos = key.find('_');
  // Without an underscore, find returns npos and substr takes the whole key. So " btcusdt_LONG"
  // gives "BTCUSDT", "ethusdt" gives "ETHUSDT", and "_LONG" gives empty text, a case add_position
  // handles.
  return text::to_upper(text::trim(key.substr(0, pos)));
}

// ---- PositionTracker -----------------------------------------------------------------------

PositionTracker::PositionTracker(const Json& config, std::shared_ptr<spdlog::logger> logger, const Clock& clock)
    : config_(config), logger_(logger ? std::move(logger) : get_logger("position_tracker")), clock_(clock) {}

PositionRecord* PositionTracker::get_position(const std::string& key) { return positions.find(key); }

std::vector<PositionRecord*> PositionTracker::get_open_positions_for_symbol(const std::string& symbol) {
  std::vector<PositionRecord*> out;
  // The underscore is part of the prefix so that "BTC" looks for "BTC_" and does not pick up
  // "BTCUSDT_LONG".
  const std::string prefix = text::to_upper(symbol) + "_";
  for (auto& [key, rec] : positions) {
    // These pointers lead into the live map and must not be used after the position is removed.
    // Order ids changed through them bypass the order indexes; modify keeps those in step.
    if (key.rfind(prefix, 0) == 0) out.push_back(&rec);
  }
  return out;
}

std::size_t PositionTracker::get_open_positions_count_for_symbol(const std::string& symbol) const {
  auto it = symbol_index.find(text::to_upper(text::trim(symbol)));
  return it == symbol_index.end() ? 0 : it->second.size();
}

// An order id belongs to one position at a time. If 42 is linked to A and is now linked to B, it
// leaves A's set, and A's set is dropped once empty, before both maps are pointed at B. The id
// fields inside A's record are not changed here.
void PositionTracker::link_order(const std::string& key, int64_t id) {
  auto it = order_to_position.find(id);
  if (it != order_to_position.end() && it->second != key) {
    const std::string old_key = it->second;
    logger_->debug("[PT] order {} moved from {} to {}", id, old_key, key);
    auto ids = position_to_orders.find(old_key);
    if (ids != position_to_orders.end()) {
      ids->second.erase(id);
      if (ids->second.empty()) position_to_orders.erase(ids);
    }
  }
  order_to_position[id] = key;
  position_to_orders[key].insert(id);
}

// The two directions are cleared separately. If order 42 has already moved from A to B, unlinking
// it from A must leave the id-to-key entry alone, because that entry now names B.
void PositionTracker::unlink_order(const std::string& key, int64_t id) {
  auto ids = position_to_orders.find(key);
  if (ids != position_to_orders.end()) {
    ids->second.erase(id);
    if (ids->second.empty()) position_to_orders.erase(ids);
  }
  auto it = order_to_position.find(id);
  if (it != order_to_position.end() && it->second == key) order_to_position.erase(it);
}

void PositionTracker::drop_from_symbol_index(const std::string& symbol, const std::string& key) {
  auto it = symbol_index.find(symbol);
  if (it == symbol_index.end()) return;
  it->second.erase(key);
  // Empty sets are removed, so a symbol present in the index has at least one key.
  if (it->second.empty()) symbol_index.erase(it);
}

// Links a raw JSON id without touching the record. An id that does not normalise is ignored, and
// whether the key is currently held is not checked.
void PositionTracker::_index_order(const std::string& key, const Json& order_id) {
  try {
    auto id = norm_order_id(order_id);
    if (!id) return;
    link_order(key, *id);
  } catch (const std::exception& e) {
    logger_->error("[PT] _index_order failed for {}: {}", key, e.what());
  }
}

// Registering a held key is a full replacement: the new record starts from defaults, so
// notification flags, partial-exit figures, seen fills and extra fields of the old one are gone.
bool PositionTracker::add_position(const std::string& key, const Json& side, const Json& quantity, const Json& price,
                                   const PositionOpenArgs& args) {
  try {
    const double qty = norm_float(quantity);
    const double px = norm_float(price);
    // This check comes before any change, so a rejected call leaves an earlier record and its
    // links as they were. Unreadable input has already become 0.0 and is refused here too.
    if (qty <= 0.0 || px <= 0.0) {
      logger_->warn("[PositionTracker] add_position skip: invalid qty/price for {}: qty={}, price={}", key,
                       qty_text(quantity), qty_text(price));
      return false;
    }
    PositionRecord* old = positions.find(key);
    std::string symbol = position_key_symbol(key);
    // A key with no text before its underscore keeps the symbol of the record it replaces, if
    // there is one.
    if (symbol.empty() && old) symbol = old->symbol;

    // Unlink the key's previous orders; ids that meanwhile point elsewhere stay there.
    auto ids_it = position_to_orders.find(key);
    if (ids_it != position_to_orders.end()) {
      // The set is moved out before its map entry is erased, since the loop still needs the ids
      // afterwards.
      std::set<int64_t> ids = std::move(ids_it->second);
      position_to_orders.erase(ids_it);
      for (int64_t id : ids) {
        auto it = order_to_position.find(id);
        if (it != order_to_position.end() && it->second == key) order_to_position.erase(it);
      }
    }
    // Has to run before the record is replaced, because old points at the same storage and would
    // then show the new symbol.
    if (old && old->symbol != symbol) drop_from_symbol_index(old->symbol, key);

    // A missing or unreadable entry time falls back to the current clock time.
    UtcTime entry_time = clock_.now();
    if (auto t = json_to_utc_time(args.entry_time)) entry_time = *t;

    PositionRecord rec;
    rec.position_key = key;
    rec.symbol_key = key;
    rec.symbol = symbol;
    rec.side = text::to_upper(text::trim(json_text(side)));
    if (rec.side.empty()) rec.side = "BUY";
    rec.quantity = qty;
    rec.entry_price = px;
    rec.entry_id = norm_order_id(args.entry_id);
    rec.sl_id = norm_order_id(args.sl_id);
    rec.tp_id = norm_order_id(args.tp_id);
    rec.entry_time = entry_time;
    rec.commission_entry = norm_float(args.commission_entry);
    rec.risk_usd = norm_float(args.risk_usd);
    rec.margin_used = norm_float(args.margin_used);
    rec.sl_price_for_check = norm_float(args.sl_price_for_check);
    rec.tp_price_for_check = norm_float(args.tp_price_for_check);
    const PositionRecord& stored = positions.insert_or_assign(key, std::move(rec));

    symbol_index[symbol].insert(key);
    // Links are made after the record is stored. An id that another position held moves to this
    // key.
    for (const auto& id : {stored.entry_id, stored.sl_id, stored.tp_id}) {
      if (id) link_order(key, *id);
    }
    // The cooldown runs from the entry time, not from the moment of registration. A position
    // registered with an entry 10 minutes ago under a 15-minute cooldown still blocks for 5 more
    // minutes.
    last_trade_timestamps[symbol] = entry_time;
    return true;
  } catch (const std::exception& e) {
    logger_->error("[PT] add_position failed for {}: {}", key, e.what());
    return false;
  }
}

namespace {

// Null clears the field, while a value that cannot be read as a time leaves the previous one in
// place.
void set_time_field(std::optional<UtcTime>& field, const Json& value) {
  if (value.is_null()) {
    field.reset();
    return;
  }
  if (auto t = json_to_utc_time(value)) field = *t;
}

bool set_bool(const Json& v) {
  if (v.is_null()) return false;
  auto b = json_to_bool(v);
  // A non-null value that cannot be read as a boolean counts as true.
  return b.value_or(true);
}

}  // namespace

// Sets one field by name. Order ids also update the indexes, known fields are converted to their
// own type, and any other name is stored as an extra field. Problems are logged rather than
// thrown.
void PositionTracker::update_position_field(const std::string& key, const std::string& field, const Json& value) {
  try {
    PositionRecord* rec = positions.find(key);
    if (!rec) {
      logger_->warn("[PT] update_position_field: позиция {} не найдена", key);
      return;
    }
    if (field == "entry_id" || field == "sl_id" || field == "tp_id") {
      std::optional<int64_t>& slot = field == "entry_id" ? rec->entry_id : field == "sl_id" ? rec->sl_id : rec->tp_id;
      const auto new_id = norm_order_id(value);
      if (slot == new_id) return;
      // The old id is unlinked while the slot still holds it; after the assignment below it would
      // no longer be known.
      if (slot) unlink_order(key, *slot);
      slot = new_id;
      if (new_id) link_order(key, *new_id);
      return;
    }
    // In fields that go through norm_float, an unreadable value overwrites the old number with
    // 0.0.
    if (field == "quantity") rec->quantity = norm_float(value);
    else if (field == "entry_price") rec->entry_price = norm_float(value);
    else if (field == "sl_price_for_check") rec->sl_price_for_check = norm_float(value);
    else if (field == "tp_price_for_check") rec->tp_price_for_check = norm_float(value);
    else if (field == "realized_partial_pnl") rec->realized_partial_pnl = norm_float(value);
    else if (field == "realized_partial_gross") rec->realized_partial_gross = norm_float(value);
    else if (field == "last_partial_exit_price") rec->last_partial_exit_price = norm_float(value);
    else if (field == "commission_entry") {
      // Commission is stricter than the other numbers: null or a boolean sets 0.0, but unreadable
      // text or a non-finite number keeps the stored fee and logs a warning.
      if (value.is_null() || value.is_boolean()) {
        rec->commission_entry = 0.0;
      } else if (auto d = json_to_double(value); d && std::isfinite(*d)) {
        rec->commission_entry = *d;
      } else {
        logger_->warn("[PT] update_position_field: bad commission_entry {} for {}", value.dump(), key);
      }
    } else if (field == "entry_time") {
      // The entry time is not optional, so null cannot clear it and is treated like any unreadable
      // value.
      if (auto t = json_to_utc_time(value)) rec->entry_time = *t;
      else logger_->debug("[PT] update_position_field: unreadable entry_time {} for {} kept as it was", value.dump(), key);
    } else if (field == "last_partial_exit_time") {
      if (auto t = json_to_utc_time(value)) rec->last_partial_exit_time = *t;
      else if (value.is_null()) rec->last_partial_exit_time.reset();
      else logger_->debug("[PT] update_position_field: unreadable last_partial_exit_time {} for {}", value.dump(), key);
    } else if (field == "risk_usd") rec->risk_usd = norm_float(value);
    else if (field == "margin_used") rec->margin_used = norm_float(value);
    else if (field == "side") rec->side = json_text(value);
    else if (field == "symbol") rec->symbol = json_text(value);
    else if (field == "position_key") rec->position_key = json_text(value);
    else if (field == "symbol_key") rec->symbol_key = json_text(value);
    else if (field == "sl_cid") rec->sl_cid = json_text(value);
    else if (field == "tp_cid") rec->tp_cid = json_text(value);
    else if (field == "entry_tf") rec->entry_tf = json_text(value);
    else if (field == "tp_mode_used") rec->tp_mode_used = json_text(value);
    else if (field == "tp_details") rec->tp_details = json_text(value);
    else if (field == "sl_move_source") rec->sl_move_source = json_text(value);
    else if (field == "protection_algo_status") rec->protection_algo_status = json_text(value);
    else if (field == "protection_algo_reason") rec->protection_algo_reason = json_text(value);
    else if (field == "protection_trigger_reject_reason") rec->protection_trigger_reject_reason = json_text(value);
    else if (field == "opened_notified") rec->opened_notified = set_bool(value);
    else if (field == "be_done") rec->be_done = set_bool(value);
    else if (field == "protection_algo_failed") rec->protection_algo_failed = set_bool(value);
    else if (field == "protection_trigger_reject") rec->protection_trigger_reject = set_bool(value);
    else if (field == "finalize_inflight") rec->finalize_inflight = set_bool(value);
    else if (field == "close_text_sent") rec->close_text_sent = set_bool(value);
    else if (field == "close_chart_sent") rec->close_chart_sent = set_bool(value);
    else if (field == "csv_written") rec->csv_written = set_bool(value);
    else if (field == "finalized_full") rec->finalized_full = set_bool(value);
    else if (field == "sl_moved_at") set_time_field(rec->sl_moved_at, value);
    else if (field == "tp_removed_at") set_time_field(rec->tp_removed_at, value);
    else if (field == "protection_algo_failed_at") set_time_field(rec->protection_algo_failed_at, value);
    else if (field == "close_fills_seen") {
      // The whole map is replaced, not merged, and a value that is not an object leaves it empty.
      rec->close_fills_seen.clear();
      if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
          const Json& f = it.value();
          CloseFillSeen s;
          // An entry that is not an object still keeps its order id, with a default CloseFillSeen;
          // a missing number inside an object becomes 0.0.
          if (f.is_object()) {
            s.qty = norm_float(f.value("qty", Json(0.0)));
            s.fee = norm_float(f.value("fee", Json(0.0)));
            s.value = norm_float(f.value("value", Json(0.0)));
          }
          rec->close_fills_seen[it.key()] = s;
        }
      }
    } else {
      // A misspelled field name also ends up here, and to_json will write it out under that name.
      rec->extra[field] = value;
    }
  } catch (const std::exception& e) {
    logger_->error("[PT] update_position_field failed for {}.{}: {}", key, field, e.what());
  }
}

// Takes the three order ids before and after fn and carries the differences into the indexes. If
// fn changes sl_id from 11 to 12, order 11 is unlinked and 12 linked. fn must not remove this
// position, because the record is read again once it returns.
bool PositionTracker::modify(const std::string& key, const std::function<void(PositionRecord&)>& fn) {
  PositionRecord* rec = positions.find(key);
  if (!rec) {
    logger_->warn("[PT] update_position_field: позиция {} не найдена", key);  // the text callers always logged
    return false;
  }
  const std::optional<int64_t> before[] = {rec->entry_id, rec->sl_id, rec->tp_id};
  fn(*rec);
  const std::optional<int64_t> after[] = {rec->entry_id, rec->sl_id, rec->tp_id};
  for (int i = 0; i < 3; ++i) {
    if (before[i] == after[i]) continue;
    if (before[i]) unlink_order(key, *before[i]);
    if (after[i]) link_order(key, *after[i]);
  }
  return true;
}

std::optional<std::string> PositionTracker::position_of_order(int64_t order_id) const {
  auto it = order_to_position.find(order_id);
  if (it == order_to_position.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> PositionTracker::position_keys_for_symbol(const std::string& symbol) const {
  auto it = symbol_index.find(text::to_upper(text::trim(symbol)));
  if (it == symbol_index.end()) return {};
  return {it->second.begin(), it->second.end()};
}

// Returns a copy, which may hold more than the record's three ids, since closing orders can be
// linked to the key as well.
std::set<int64_t> PositionTracker::orders_of(const std::string& key) const {
  auto it = position_to_orders.find(key);
  return it == position_to_orders.end() ? std::set<int64_t>{} : it->second;
}

std::optional<UtcTime> PositionTracker::last_trade_timestamp(const std::string& symbol) const {
  // The symbol is looked up exactly as given, while set_last_trade_timestamp stores it trimmed and
  // upper-cased, so callers pass that form.
  auto it = last_trade_timestamps.find(symbol);
  if (it == last_trade_timestamps.end()) return std::nullopt;
  return it->second;
}

// Gives "ok" after an allowed check, "external_position" or "cooldown" after a refusal, and empty
// text for a symbol with no recorded check. The symbol must be in trimmed upper-case form.
std::string PositionTracker::last_open_block_reason(const std::string& symbol) const {
  auto it = _last_open_block_reason_by_symbol.find(symbol);
  return it == _last_open_block_reason_by_symbol.end() ? std::string() : it->second;
}

void PositionTracker::update_sl_tp_ids(const std::string& key, const Json& sl_id, const Json& tp_id) {
  try {
    PositionRecord* rec = positions.find(key);
    if (!rec) {
      logger_->warn("[PT] update_sl_tp_ids: позиция {} не найдена", key);
      return;
    }
    // Re-link the current ids where the indexes lost them.
    for (const auto& id : {rec->sl_id, rec->tp_id}) {
      if (!id) continue;
      auto it = order_to_position.find(*id);
      // Repairs a missing link in either direction, but leaves an id alone when it is linked to
      // another position.
      if (it == order_to_position.end() || it->second == key) link_order(key, *id);
    }
    // Handles one side at a time, so a bad stop id does not prevent the take-profit id from being
    // applied. Integers are decided directly; text and fractional numbers are first classified by
    // their numeric value.
    auto apply = [&](std::optional<int64_t>& slot, const Json& v, const char* which) {
      if (v.is_null() || v.is_boolean()) return;
      if (v.is_number_integer() || v.is_number_unsigned()) {
        auto id = norm_order_id(v);
        if (id) {
          if (slot && *slot != *id) unlink_order(key, *slot);
          slot = id;
          // Linking happens even when the id is unchanged, which is harmless because both maps
          // just keep the same entry.
          link_order(key, *id);
        } else {
          // An integer of 0 or below means the order is gone, so the link and the slot are both
          // cleared.
          if (slot) unlink_order(key, *slot);
          slot.reset();
        }
        return;
      }
      const std::optional<double> d = json_to_double(v);
      if (!d) {
        logger_->warn("[PT] update_sl_tp_ids: {} id {} for {} is not a number, ignored", which, v.dump(), key);
        return;
      }
      if (!std::isfinite(*d)) return;
      // The same clearing rule for text and floats: "0", "-3" and 0.5 all clear the side, whereas
      // "5.7" passes this test and is then ignored with a warning.
      if (*d < 1.0) {
        if (slot) unlink_order(key, *slot);
        slot.reset();
        return;
      }
      // The id is read again from the original value rather than from d, because a double
      // represents whole numbers exactly only up to 2^53.
      const auto id = norm_order_id(v);
      if (!id) {
        logger_->warn("[PT] update_sl_tp_ids: {} id {} for {} is not a whole number, ignored", which, v.dump(), key);
        return;
      }
      if (slot && *slot != *id) unlink_order(key, *slot);
      slot = id;
      link_order(key, *id);
    };
    apply(rec->sl_id, sl_id, "sl");
    apply(rec->tp_id, tp_id, "tp");
  } catch (const std::exception& e) {
    logger_->error("[PT] update_sl_tp_ids failed for {}: {}", key, e.what());
  }
}

std::optional<PositionRecord> PositionTracker::remove_position(const std::string& key_ref) {
  const std::string key = key_ref;  // the caller's key may live in the record taken below
  try {
    std::optional<PositionRecord> rec = positions.take(key);
    if (!rec) {
      logger_->debug("[PT] remove_position: {} not tracked", key);
      return std::nullopt;
    }
    std::set<int64_t> ids;
    // Ids are collected from both the record and the index, so an order known to just one of them
    // is still unlinked.
    for (const auto& id : {rec->entry_id, rec->sl_id, rec->tp_id}) {
      if (id) ids.insert(*id);
    }
    if (auto it = position_to_orders.find(key); it != position_to_orders.end()) {
      ids.insert(it->second.begin(), it->second.end());
      position_to_orders.erase(it);
    }
    for (int64_t id : ids) {
      auto it = order_to_position.find(id);
      // An order that has since moved to another position keeps its link there.
      if (it != order_to_position.end() && it->second == key) order_to_position.erase(it);
    }
    const std::string symbol = !rec->symbol.empty() ? rec->symbol : position_key_symbol(key);
    // The last trade time is left in place, so the symbol's cooldown continues after the position
    // closes.
    drop_from_symbol_index(symbol, key);
    return rec;
  } catch (const std::exception& e) {
    logger_->error("[PT] remove_position failed for {}: {}", key, e.what());
    return std::nullopt;
  }
}

bool PositionTracker::can_open_new_trade(const std::string& symbol, double cooldown_minutes) {
  const std::string sym = text::to_upper(text::trim(symbol));
  // Stores the reason and returns the verdict in one step, so the two cannot disagree.
  auto record = [&](const char* reason, bool allowed) {
    _last_open_block_reason_by_symbol[sym] = reason;
    return allowed;
  };
  try {
    // Checked before the cooldown, so an external position blocks entry even when the cooldown is
    // zero. The set is searched with the normalised symbol and has to hold symbols in that form.
    if (external_symbols.count(sym)) return record("external_position", false);
    // Written as a negated comparison so that NaN, like zero or a negative value, means no
    // cooldown.
    if (!(cooldown_minutes > 0.0)) return record("ok", true);
    auto it = last_trade_timestamps.find(sym);
    if (it == last_trade_timestamps.end()) return record("ok", true);
    double elapsed_min = std::chrono::duration<double>(clock_.now() - it->second).count() / 60.0;
    // A last trade time ahead of the clock counts as no time elapsed, so entry stays blocked.
    if (elapsed_min < 0.0) elapsed_min = 0.0;
    // Reaching the limit exactly is enough: with a 15-minute cooldown, 15.0 minutes allows entry
    // and 14.9 refuses it.
    return elapsed_min >= cooldown_minutes ? record("ok", true) : record("cooldown", false);
  } catch (const std::exception& e) {
    logger_->error("[PT] can_open_new_trade failed for {}: {}", sym, e.what());
    // An error refuses the trade, and the reason recorded by an earlier check stays as it was.
    return false;
  }
}

void PositionTracker::set_last_trade_timestamp(const std::string& symbol, std::optional<UtcTime> when) {
  // Overwrites the stored time even with an earlier one, which can shorten a running cooldown.
  last_trade_timestamps[text::to_upper(text::trim(symbol))] = when ? *when : clock_.now();
}

}  // namespace qb
