/*
 * Holds in-memory maps that tie order ids, client ids and positions together, and answers lookups
 * on them without any I/O. An awaited order can sit in two maps as two separate copies, one by
 * order id and one by client id, so a change to one does not reach the other. The pointers handed
 * out point into the maps and last only until that entry is erased. Close notes and cancel notes
 * are bounded, with the oldest dropped first, while monitors are cancelled before they are
 * replaced.
 */
#include "trading/book/position_book.hpp"

#include "platform/base/cfg.hpp"


namespace qb {

std::optional<std::string> PositionBook::position_of_algo(int64_t algo_id) const {
  auto it = algo_links_.find(algo_id);
  if (it == algo_links_.end()) return std::nullopt;
  return it->second;
}

void PositionBook::unlink_algos_of(const std::string& position_key) {
  // Erasing invalidates only the erased iterator, so the loop goes on from the one erase returns.
  for (auto it = algo_links_.begin(); it != algo_links_.end();)
    it = it->second == position_key ? algo_links_.erase(it) : std::next(it);
}

const PendingOrder* PositionBook::pending(int64_t order_id, const std::string& cid, const std::string& orig_cid) const {
  // The order id is the strongest key and is tried first; empty client ids are skipped.
  if (auto p = pending_by_id_.find(order_id); p != pending_by_id_.end()) return &p->second;
  if (!cid.empty())
    if (auto q = pending_by_cid_.find(cid); q != pending_by_cid_.end()) return &q->second;
  if (!orig_cid.empty())
    if (auto r = pending_by_cid_.find(orig_cid); r != pending_by_cid_.end()) return &r->second;
  return nullptr;
}

PendingOrder* PositionBook::pending_of(int64_t order_id) {
  auto it = pending_by_id_.find(order_id);
  return it == pending_by_id_.end() ? nullptr : &it->second;
}

PendingOrder* PositionBook::pending_cid(const std::string& cid) {
  auto it = pending_by_cid_.find(cid);
  return it == pending_by_cid_.end() ? nullptr : &it->second;
}

void PositionBook::drop_pending(int64_t order_id, const std::string& cid, const std::string& orig_cid) {
  if (auto p = pending_by_id_.find(order_id); p != pending_by_id_.end()) {
    // The client id is copied out first, because erasing the entry destroys the string it lives
    // in.
    const std::string named = p->second.client_order_id;
    pending_by_id_.erase(p);
    if (!named.empty()) pending_by_cid_.erase(named);
  }
  if (!cid.empty()) pending_by_cid_.erase(cid);
  if (!orig_cid.empty()) pending_by_cid_.erase(orig_cid);
}

void PositionBook::note_close(const std::string& client_id, BotClose close) {
  if (client_id.empty()) return;
  // An id noted again gets its new data but keeps its old place in the queue, so close_order_
  // holds no duplicates.
  if (closes_.emplace(client_id, close).second) close_order_.push_back(client_id);
  else closes_[client_id] = std::move(close);
  // Ids of closes long booked are of no further use: the newest thousand are kept.
  while (close_order_.size() > 1000) {
    closes_.erase(close_order_.front());
    close_order_.erase(close_order_.begin());
  }
}

void PositionBook::close_followed(const std::string& client_id) {
  if (auto it = closes_.find(client_id); it != closes_.end()) it->second.followed = false;
}

const PositionBook::BotClose* PositionBook::bot_close(const std::string& cid, const std::string& orig_cid) const {
  for (const std::string* c : {&cid, &orig_cid})
    if (!c->empty())
      if (auto it = closes_.find(*c); it != closes_.end()) return &it->second;
  return nullptr;
}

std::optional<std::string> PositionBook::take_intent(const std::string& position_key) {
  auto it = intents_.find(position_key);
  if (it == intents_.end()) return std::nullopt;
  // The id is moved out before the erase, so a second call for the same position finds nothing.
  std::string id = std::move(it->second);
  intents_.erase(it);
  return id;
}

void PositionBook::set_monitor(const std::string& position_key, TaskHandle task) {
  // Overwriting the handle alone would not cancel the earlier task here.
  cancel_monitor(position_key);
  monitors_[position_key] = std::move(task);
}

void PositionBook::cancel_monitor(const std::string& position_key) {
  auto it = monitors_.find(position_key);
  if (it == monitors_.end()) return;
  if (!it->second.done()) it->second.cancel();
  monitors_.erase(it);
}

bool PositionBook::monitor_running(const std::string& position_key) const {
  auto it = monitors_.find(position_key);
  return it != monitors_.end() && !it->second.done();
}

AsyncMutex& PositionBook::symbol_lock(const std::string& symbol) {
  auto& slot = symbol_locks_[symbol];
  // The lock is created on first use and stays in the map, so the returned reference remains valid
  // and all callers for a symbol share one mutex.
  if (!slot) slot = std::make_shared<AsyncMutex>();
  return *slot;
}

void PositionBook::note_cancel_asked(CancelAsked c) {
  const int64_t now = c.at_ms;
  // Trimming before the push keeps the size within kCancelNotesMax.
  while (!cancels_asked_.empty() &&
         (cancels_asked_.size() >= kCancelNotesMax || now - cancels_asked_.front().at_ms > kCancelNoteMs))
    cancels_asked_.pop_front();
  cancels_asked_.push_back(std::move(c));
}

bool PositionBook::cancel_asked(const std::string& symbol, int64_t order_id, int64_t algo_id, const std::string& client_id,
                                int64_t now_ms) const {
  for (auto it = cancels_asked_.rbegin(); it != cancels_asked_.rend(); ++it) {
    const CancelAsked& c = *it;
    const int64_t age = now_ms - c.at_ms;
    // Notes are scanned newest first, so the first expired one ends the search.
    if (age > kCancelNoteMs) break;
    if (!c.symbol.empty() && !symbol.empty() && c.symbol != symbol) continue;
    const bool whole_symbol = !c.order_id && !c.algo_id && c.client_id.empty();
    if (whole_symbol) {
      // A cancel of the whole symbol counts for a shorter time: at 90 seconds it no longer
      // matches, while a note naming the order still does.
      if (!c.symbol.empty() && age <= kSymbolCancelNoteMs) return true;
      continue;
    }
    if ((order_id && c.order_id == order_id) || (algo_id && c.algo_id == algo_id) ||
        (!client_id.empty() && c.client_id == client_id))
      return true;
  }
  return false;
}

}  // namespace qb
