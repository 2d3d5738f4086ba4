// Entry fill confirmation over REST: polls the order until a final status or a deadline.
#include "platform/base/cfg.hpp"
#include "platform/base/text.hpp"
#include "trading/journal/client_order_id.hpp"
#include "trading/book/position_book.hpp"
#include "trading/entry/entry_executor.hpp"
#include "trading/session/exchange_records.hpp"
#include "trading/session/exchange_session.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <exception>
#include <random>

namespace qb {

namespace {

double pos_num(const Json& o, const char* k) {
  if (!o.is_object() || !o.contains(k)) return 0.0;
  auto v = json_to_double(o[k]);
  return v && std::isfinite(*v) && *v > 0 ? *v : 0.0;
}

}  // namespace

bool EntryExecutor::record_stream_fill(int64_t order_id, const std::string& client_id, const Json& o, int64_t event_ms) {
  const double z = pos_num(o, "z");
  double ap = pos_num(o, "ap");
  if (!(ap > 0)) ap = pos_num(o, "L");
  const std::string st = text::to_upper(text::trim(json_field_text(o, "X")));
  int64_t t = json_field_whole(o, "T");
  if (t <= 0) t = event_ms;
  std::string cid = text::trim(client_id);
  std::vector<PendingOrder*> metas;
  if (PendingOrder* m = order_id ? book().pending_of(order_id) : nullptr) {
    metas.push_back(m);
    if (cid.empty()) cid = m->client_order_id;
  }
  if (PendingOrder* m = book().pending_cid(cid)) metas.push_back(m);
  for (PendingOrder* m : metas) {
    // Events may come twice or out of order: the larger cumulative quantity stands.
    if (z + 1e-12 < m->stream_executed_qty) continue;
    m->stream_status = st;
    m->stream_executed_qty = z;
    if (ap > 0) m->stream_avg_price = ap;
    m->stream_update_ms = t;
    if (order_id) m->stream_order_id = order_id;
  }
  if (!metas.empty())
    logger->info("[WS-OTU] entry fill recorded on the pending entry: order_id={} cid={} status={} executed={}", order_id,
                 cid, st, decimal_text(z));
  if (_unresolved.count(cid)) return true;
  for (const auto& [k, u] : _unresolved)
    if (order_id && u->e.order_id == order_id) return true;
  return false;
}

Json EntryExecutor::_stream_fill(int64_t order_id, const std::string& client_id) const {
  const PendingOrder* m = book().pending(order_id, client_id);
  if (!m || !m->stream_status) return nullptr;
  Json o = Json::object();
  o["orderId"] = order_id ? order_id : m->stream_order_id;
  o["status"] = *m->stream_status;
  o["executedQty"] = m->stream_executed_qty;
  o["avgPrice"] = m->stream_avg_price;
  o["updateTime"] = m->stream_update_ms;
  return o;
}


Json EntryExecutor::_fill_result(const Json& raw, const std::string& status, int64_t order_id) {
  Json r = {{"status", status}, {"orderId", order_id}, {"executedQty", 0.0}, {"avgPrice", 0.0}, {"updateTime", 0},
            {"raw", raw}};
  if (raw.is_object()) {
    r["executedQty"] = pos_num(raw, "executedQty");
    r["avgPrice"] = order_avg_price(raw);
    double t = pos_num(raw, "updateTime");
    if (!(t > 0)) t = pos_num(raw, "time");
    r["updateTime"] = static_cast<int64_t>(t);
  }
  return r;
}

boost::asio::awaitable<Json> EntryExecutor::_await_entry_fill_via_rest(std::string symbol_in, int64_t order_id,
                                                                      double timeout_s, double poll_interval_s) {
  const std::string symbol = text::to_upper(text::trim(symbol_in));
  const int64_t deadline = session()._now_ts_ms() + static_cast<int64_t>(timeout_s * 1000.0);
  double interval = poll_interval_s;
  Json last = nullptr;
  std::string last_status;
  std::mt19937 rng(static_cast<uint32_t>(order_id));
  std::uniform_real_distribution<double> extra(0.0, 0.05);
  Json params = Json::object();
  params["symbol"] = symbol;
  params["orderId"] = order_id;
  while (session()._now_ts_ms() < deadline) {
    // A fill the stream delivered ends the wait as well (the REST query may be what fails).
    if (Json sf = _stream_fill(order_id, {}); json_field_text(sf, "status") == "FILLED") {
      logger->info("[REST_AWAIT] {}/{}: FILLED on the user stream", symbol, order_id);
      co_return _fill_result(sf, "FILLED", order_id);
    }
    bool unknown = false;
    try {
      Json o = co_await session()._rest_call_by_name("futures_get_order", params);
      if (o.is_null()) o = Json::object();
      last = o;
      const std::string st = text::to_upper(text::trim(json_to_string(o.value("status", Json(""))).value_or("")));
      if (!st.empty()) last_status = st;
      // PARTIALLY_FILLED is not final: the rest of the order may still fill.
      if (st == "FILLED" || st == "CANCELED" || st == "REJECTED" || st == "EXPIRED") {
        Json r = _fill_result(o, st, order_id);
        co_return r;
      }
      if (st == "NEW" || st == "PENDING_NEW") interval = std::min(1.0, interval * 1.2);
    } catch (const ExchangeApiError& e) {
      if (e.code_or_zero() == -2013) unknown = true;
      else logger->debug("[REST_AWAIT] get_order error for {}/{}: {}", symbol, order_id, e.what());
    } catch (const std::exception& e) {
      logger->debug("[REST_AWAIT] get_order error for {}/{}: {}", symbol, order_id, e.what());
    }
    if (unknown) {
      logger->info("[REST_AWAIT] {}/{}: unknown order (-2013) → EXPIRED", symbol, order_id);
      Json r = _fill_result(last, "EXPIRED", order_id);
      co_return r;
    }
    co_await clock().sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(interval + extra(rng))));
  }
  if (last_status.empty()) last_status = "None";
  logger->warn("[REST_AWAIT] timeout for {}/{} after {:.2f}s (last={})", symbol, order_id, timeout_s, last_status);
  std::string final_status = "TIMEOUT";
  if (Json sf = _stream_fill(order_id, {}); pos_num(sf, "executedQty") > pos_num(last, "executedQty")) {
    if (json_field_text(sf, "status") == "FILLED") co_return _fill_result(sf, "FILLED", order_id);
    last = sf;
  }
  if (pos_num(last, "executedQty") > 0) final_status = "PARTIALLY_FILLED";
  Json r = _fill_result(last, final_status, order_id);
  co_return r;
}

}  // namespace qb
