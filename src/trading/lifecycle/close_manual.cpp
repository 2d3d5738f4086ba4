// Closing on request: one symbol at market, the accounting of its local positions, and the close
// of every bot position with its summary.
#include "accounting/position_tracker.hpp"
#include "accounting/statistics.hpp"
#include "platform/base/log.hpp"
#include "platform/exchange/exchange_error.hpp"
#include "runtime/helpers.hpp"
#include "runtime/i18n.hpp"
#include "trading/book/position_book.hpp"
#include "trading/journal/client_order_id.hpp"
#include "trading/journal/trade_journal.hpp"
#include "trading/lifecycle/close_manager.hpp"
#include "trading/notices/operator_notices.hpp"
#include "trading/session/exchange_records.hpp"
#include "trading/session/exchange_session.hpp"
#include "trading/trading_util.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <variant>

namespace qb {

namespace {

namespace lc = trading_util;
using namespace std::chrono_literals;

// Signed amount of the symbol's exchange position (the first entry above 1e-12, else 0); none
// when the position information cannot be read.
boost::asio::awaitable<std::optional<double>> read_amount_once(const CloseManager::Deps& om, std::string symbol) {
  // Only an abort leaves this function as an exception. Any other REST failure ends at the last
  // co_return as "unknown", so a network error never looks like a flat position.
  try {
    Json a = co_await om.session->_rest_call_by_name("futures_position_information", lc::kv("symbol", symbol));
    if (!a.is_array()) co_return std::nullopt;
    for (const auto& e : a) {
      auto v = json_field_finite(e, "positionAmt");
      // One entry without a finite amount makes the whole reading unknown instead of being
      // skipped, because skipping it could report a held position as 0.
      if (!v) co_return std::nullopt;
      // The first non-zero entry is the result: amounts 0 and -0.5 give -0.5, and later entries
      // are not added to it.
      if (std::fabs(*v) > 1e-12) co_return *v;
    }
    // An empty list or a list of zeros counts as flat.
    co_return 0.0;
  } catch (const std::exception& e) {
    if (lc::is_aborted(e)) throw;
  }
  co_return std::nullopt;
}

// Three tries 0.5 s apart: an unreadable amount is unknown, never flat.
boost::asio::awaitable<std::optional<double>> read_amount(const CloseManager::Deps& om, std::string symbol) {
  // The sleep comes before the second and third tries only, so a first good answer costs no delay
  // and a full failure adds 1 s of waiting.
  for (int i = 0; i < 3; ++i) {
    if (i) co_await om.clock().sleep(500ms);
    if (auto v = co_await read_amount_once(om, symbol)) co_return v;
  }
  QB_LOG_WARNING(om.logger, "[{}] position amount unreadable after 3 tries", symbol);
  co_return std::nullopt;
}

// Log form of a list: A and B become ['A', 'B'], and an empty list becomes a dash.
std::string py_list(const std::vector<std::string>& items) {
  if (items.empty()) return "—";
  std::string s = "[";
  for (std::size_t i = 0; i < items.size(); ++i) s += (i ? ", '" : "'") + items[i] + "'";
  return s + "]";
}

std::string joined(const std::vector<std::string>& items) {
  std::string s;
  for (std::size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + items[i];
  return s;
}

// Marks the positions being closed for as long as the close runs.
struct ClosingMarks {
  // Holds a reference to the book, so the book must outlive the marks.
  PositionBook& book;
  std::vector<std::string> keys;
  // Only keys whose begin() returned true are kept. A mark that was not taken here is therefore
  // not ended here either.
  ClosingMarks(PositionBook& b, const std::vector<std::pair<std::string, PositionRecord>>& snaps) : book(b) {
    for (const auto& [k, r] : snaps)
      if (book.begin(PositionBook::Move::Closing, k)) keys.push_back(k);
  }
  // Runs on each way out of the close, including an exception or a cancelled coroutine, so a
  // position does not stay marked as closing.
  ~ClosingMarks() {
    for (const auto& k : keys) book.end(PositionBook::Move::Closing, k);
  }
  // A copy would end the same marks a second time, while the first owner still counts on them.
  ClosingMarks(const ClosingMarks&) = delete;
  ClosingMarks& operator=(const ClosingMarks&) = delete;
};

// Decimals of the step's own decimal form (0.001 -> 3).
int step_decimals(double step) {
  // Twelve fixed decimals, then the trailing zeros go: 0.001 becomes "0.001", whose length 5 less
  // the dot position 1 less 1 is 3. A step of 1 shrinks to "1." and gives 0.
  std::string t = text::fmt_fixed(step, 12);
  while (!t.empty() && t.back() == '0') t.pop_back();
  const auto dot = t.find('.');
  return dot == std::string::npos ? 0 : static_cast<int>(t.size() - dot - 1);
}

}  // namespace

// Works towards a target amount on the exchange called `keep`: 0 for the whole symbol, or what
// exceeds the bot's quantity. It cancels the bot's orders, sends reduce-only market orders until
// the amount reaches `keep`, then books the local positions. True means the exchange stands at the
// target, even when the booking of a position failed; false means the client, a reading or an
// order failed.
boost::asio::awaitable<bool> CloseManager::close_position_by_symbol(std::string symbol_in, std::string reason,
                                                                    std::shared_ptr<FuturesClient> client_in,
                                                                    CloseScope scope) {
  const std::string sym = text::to_upper(text::trim(symbol_in));
  if (sym.empty()) co_return false;
  // Read once, before the wait for the lock, so the whole call keeps one answer about chat
  // messages even if the mass close ends meanwhile.
  const bool mass = _mass_close_in_progress;
  const bool bot_only = scope == CloseScope::BotQuantity;
  // Held until the coroutine ends, so closes of one symbol run one after another. The snapshots
  // are taken under it and therefore see what the previous close left in the tracker.
  auto guard = co_await book().symbol_lock(sym).lock();
  if (!mass) co_await notices()._tg_send_text(fmt::format("⏳ Закрываю позицию по {}… Ждём финального расчёта на бирже.", sym), "INFO");
  // Copies, not pointers: tracker records can change or vanish during the waits below. A key
  // matches when it is the symbol itself or starts with the symbol and an underscore, so BTCUSDT_1
  // belongs to BTCUSDT and BTCUSDTX does not.
  std::vector<std::pair<std::string, PositionRecord>> snaps;
  if (tracker())
    for (auto& [k, r] : tracker()->get_all_positions())
      if (k == sym || k.rfind(sym + "_", 0) == 0) {
        PositionRecord copy = r;
        // The copy carries the normalised symbol, which _finalize_manual_close prefers over the
        // one read from the key.
        copy.symbol = sym;
        snaps.emplace_back(k, copy);
      }
  bool client_failed = false;
  try {
    // The caller's client is handed to the session because the requests below go through the
    // session, not through the client itself.
    if (client_in) session().use_client(client_in);
    auto c = co_await session()._ensure_shared_client();
    if (!c) c = co_await session()._ensure_client();
    if (!c) throw std::runtime_error("client unavailable");
  } catch (const std::exception& e) {
    if (lc::is_aborted(e)) throw;
    QB_LOG_ERROR(logger, "[{}] Не удалось инициализировать REST-клиент: {}", sym, e.what());
    client_failed = true;
  }
  if (client_failed) co_return false;

  // The symbol's positions are being closed: nothing puts their stops back meanwhile.
  ClosingMarks closing(book(), snaps);
  // From here the stops may be gone, so each later return of false first runs
  // _restore_protection_after_failed_close. A failed cancel is only logged: the close goes on
  // without it.
  try {
    co_await cancel_own_orders_for_symbol(sym);
  } catch (const std::exception& e) {
    if (lc::is_aborted(e)) throw;
    QB_LOG_WARNING(logger, "[{}] Не удалось отменить открытые ордера: {}", sym, e.what());
  }
  co_await clock().sleep(250ms);

  // Quantity grid.
  lc::Grid g = lc::grid_of(cfg(), sym);
  // 0 means "not known" for both values, and the steps below test for it before use.
  double step = 0, min_qty = 0;
  if (const Json* si = cfg_find(cfg(), "symbol_info"); si && si->is_object() && si->contains(sym)) {
    const Json& i = (*si)[sym];
    step = json_field_number(i, "stepSize");
    const double ms = json_field_number(i, "marketStepSize");
    // The finer of the two steps wins: stepSize 0.001 with marketStepSize 0.0001 gives 0.0001.
    if (ms > 0 && (!(step > 0) || ms < step)) step = ms;
    min_qty = json_field_number(i, "minQty");
    const double mmq = json_field_number(i, "marketMinQty");
    // For the minimum the larger value wins, the opposite of the step.
    if (mmq > min_qty) min_qty = mmq;
  }
  // The exchange is asked only when the configuration left one of the two values open. The same
  // rules apply to its filters: a smaller step and a larger minimum replace what is there.
  if (!(step > 0) || !(min_qty > 0)) {
    try {
      Json info = co_await session()._rest_call_by_name("futures_exchange_info");
      if (info.is_object() && info.contains("symbols"))
        for (const auto& s : info["symbols"]) {
          if (json_field_text(s, "symbol") != sym || !s.contains("filters")) continue;
          for (const auto& f : s["filters"]) {
            const std::string t = json_field_text(f, "filterType");
            if (t != "LOT_SIZE" && t != "MARKET_LOT_SIZE") continue;
            if (double st = json_field_number(f, "stepSize"); st > 0 && (!(step > 0) || st < step)) step = st;
            if (double mq = json_field_number(f, "minQty"); mq > min_qty) min_qty = mq;
          }
        }
    } catch (const std::exception& e) {
      // A failed request is not fatal. With an unknown step the order quantity goes out unrounded,
      // and with both values unknown only amounts under 1e-12 count as flat.
      if (lc::is_aborted(e)) throw;
    }
  }
  (void)g;
  // The smaller of step and minimum is the threshold under which a remainder counts as nothing; it
  // stays 0 when neither is known.
  double dust = 0;
  if (step > 0 && min_qty > 0) dust = std::min(step, min_qty);
  else if (step > 0) dust = step;
  else if (min_qty > 0) dust = min_qty;
  // The factor 0.999 keeps a remainder of exactly one step from being taken for dust through
  // floating-point noise. With step and minimum 0.001 the limit is 0.000999: 0.0005 is flat, 0.001
  // is not.
  auto flat = [&](double amt) { return std::fabs(amt) < 1e-12 || (dust > 0 && std::fabs(amt) < 0.999 * dust); };

  // The bot's own quantity on the symbol, signed: its tracked positions.
  double bot_signed = 0;
  // Longs add and SELL positions subtract: a BUY of 0.3 and a SELL of 0.1 give 0.2. A snapshot
  // with no quantity takes the live record's, in case it was filled in after the copy.
  for (auto& [pk, snap] : snaps) {
    double q = std::fabs(snap.quantity);
    if (q <= 1e-12)
      if (const PositionRecord* live = tracker()->get_position(pk); live && live->quantity > q) q = live->quantity;
    bot_signed = dec_add(bot_signed, text::to_upper(snap.side) == "SELL" ? -q : q);
  }
  // A value from an earlier close must not survive, because the mass close compares it with the
  // current exchange amount.
  left_to_others_.erase(sym);

  // The close orders sent are the bot's: while the close follows them, their fills are its to book.
  std::vector<std::string> sent_cids;
  // Releases each client id sent, however the close ends. It is declared after `sent_cids`, so it
  // is destroyed first and its pointer is still valid in the destructor.
  struct Followed {
    PositionBook* book;
    std::vector<std::string>* cids;
    ~Followed() {
      for (const auto& c : *cids) book->close_followed(c);
    }
  } followed{&book(), &sent_cids};
  // Same text as _finalize_manual_close builds, so a fill booked through the book's note and one
  // booked there carry the same reason.
  const std::string close_reason = "MANUAL / manual/market_exit • " + reason;

  // `keep`: what stays on the exchange (signed, not the bot's); `net`: the bot's part of the
  // closing trades; `close_order`: the order booked as the closing one.
  auto finalize_all = [&](double exit_px, UtcTime exit_t, std::optional<double> net, double keep,
                          std::optional<int64_t> close_order) -> boost::asio::awaitable<int> {
    // Counts the finalizations that returned without throwing. The lambda captures by reference
    // and its captures live in the lambda object, not in the coroutine frame, so it has to be
    // awaited while this close is still running.
    int done = 0;
    double total = 0;
    // Each position's share of the closed quantity, used to split the net result: quantities 0.3
    // and 0.1 weigh 0.75 and 0.25, so a net of 8 is booked as 6 and 2. A single position gets all
    // of it, whatever its quantity.
    std::vector<double> w(snaps.size(), 0.0);
    for (std::size_t i = 0; i < snaps.size(); ++i) {
      double q = std::fabs(snaps[i].second.quantity);
      if (q <= 1e-12)
        if (const PositionRecord* live = tracker()->get_position(snaps[i].first); live && live->quantity > q) {
          q = live->quantity;
          snaps[i].second.quantity = q;
        }
      w[i] = q;
      total += q;
    }
    for (std::size_t i = 0; i < snaps.size(); ++i)
      w[i] = snaps.size() == 1 ? 1.0 : (total > 0 ? w[i] / total : 1.0 / snaps.size());
    // What is left on the symbol is someone else's: the finalization books the bot's part only.
    const double others = std::fabs(keep) > 1e-12 ? std::fabs(keep) : 0.0;
    for (std::size_t i = 0; i < snaps.size(); ++i) {
      const auto& [pk, snap] = snaps[i];
      try {
        // A live record already brought to zero gets its snapshot quantity back before it is
        // finalized. The record is looked up again on each round because the await below may have
        // changed the tracker.
        if (const PositionRecord* live = tracker()->get_position(pk); live && live->quantity <= 1e-12 && snap.quantity > 0)
          tracker()->modify(pk, [&](PositionRecord& r) { r.quantity = std::isfinite(snap.quantity) ? snap.quantity : 0.0; });
        // Written when something stays, or to reset a positive value left from before. Records
        // that never had the field do not gain it.
        if (const PositionRecord* live = tracker()->get_position(pk);
            live && (others > 0 || json_field_number(live->extra, "external_qty") > 0))
          tracker()->modify(pk, [&](PositionRecord& r) { r.extra["external_qty"] = others; });
        // Without a net result the share stays empty, which tells the finalization that no PnL was
        // worked out beforehand.
        std::optional<double> share;
        if (net) share = *net * (w[i] > 0 ? w[i] : 1.0 / snaps.size());
        co_await _finalize_manual_close(pk, snap, exit_px, exit_t, reason, share, close_order);
        ++done;
      } catch (const std::exception& e) {
        // An abort must stop the whole close; any other error is logged so the remaining positions
        // still get booked.
        if (lc::is_aborted(e)) throw;
        QB_LOG_ERROR(logger, "[{}] Ошибка финализации {}: {}", sym, pk, e.what());
      }
    }
    co_return done;
  };
  // The bot's quantity closed while someone else's stays: the log and the log chat name it.
  auto tell_left = [&](double closed, double left) -> boost::asio::awaitable<void> {
    // Stored with its sign, because close_all_open_positions subtracts it from the signed exchange
    // amount. The messages show the absolute value.
    left_to_others_[sym] = left;
    QB_LOG_WARNING(logger, "[{}] closed the bot's own {}; {} on the exchange is not the bot's and stays open", sym,
                   lc::plain(closed), lc::plain(left));
    // During a mass close the summary names what was left, so no message per symbol is sent.
    if (mass) co_return;
    const std::string text =
        get_ui_language(&cfg()) == "en"
            ? fmt::format("ℹ️ {}: only the bot's own quantity {} is closed; {} on the exchange is not the bot's and stays open.",
                          sym, lc::plain(closed), lc::plain(std::fabs(left)))
            : fmt::format("ℹ️ {}: закрыто только количество бота {}; {} на бирже — не бота и остаётся открытым.", sym,
                          lc::plain(closed), lc::plain(std::fabs(left)));
    co_await notices()._tg_send_text(text, "WARNING");
  };

  // Nothing is sent on an unknown amount: without it neither the side nor the part that is not the
  // bot's can be worked out.
  const std::optional<double> opening = co_await read_amount(deps_, sym);
  if (!opening) {
    QB_LOG_WARNING(logger, "[{}] Позиция на бирже не читается: закрытие не выполнено.", sym);
    co_await _restore_protection_after_failed_close(sym, snaps);
    co_return false;
  }
  // What the close leaves on the exchange: nothing for the whole symbol; for the bot's quantity,
  // all beyond it (all of it when the exchange holds none on the bot's side).
  double keep = 0;
  if (bot_only) {
    // A positive product means both are on the same side. Exchange 0.5 with bot 0.3 keeps 0.2, and
    // -0.5 with -0.3 keeps -0.2. If the exchange holds only 0.2 of the bot's 0.3, all of it is
    // closed and 0 is kept.
    if (*opening * bot_signed > 0) {
      const double mine = std::min(std::fabs(bot_signed), std::fabs(*opening));
      keep = *opening > 0 ? dec_sub(*opening, mine) : dec_add(*opening, mine);
    } else {
      // The exchange is flat or on the other side, for example -0.2 against a tracked 0.3. Closing
      // that would touch a position the bot does not track, so all of it stays.
      keep = *opening;
    }
  }
  // The exchange already stands at the target, so no order is sent; what remains is to book
  // positions the tracker still holds.
  if (flat(dec_sub(*opening, keep))) {
    if (!flat(keep)) left_to_others_[sym] = keep;
    if (snaps.empty() && !flat(keep)) {
      // Nothing on the symbol is the bot's: it is left as it is.
      QB_LOG_WARNING(logger, "[{}] no bot position on the symbol; {} on the exchange is not the bot's: nothing closed", sym,
                     lc::plain(keep));
      co_return true;
    }
    // No order of this call gives a price here, so the mark price stands in as the exit price, and
    // the finalization gets neither a net result nor an order id.
    const double px = co_await session()._mark_price(sym);
    if (snaps.empty()) {
      if (!mass) co_await notices()._tg_send_text(fmt::format("✅ {}: позиция на бирже уже нулевая. Локальных позиций не найдено.", sym), "INFO");
      co_return true;
    }
    const int done = co_await finalize_all(px, clock().now(), std::nullopt, keep, std::nullopt);
    if (!mass) {
      if (done > 0) co_await notices()._tg_send_text(fmt::format("✅ {}: закрытие завершено.", sym), "INFO");
      else co_await notices()._tg_send_text(fmt::format("⚠️ {}: финализация не сработала.", sym), "WARNING");
    }
    co_return true;
  }

  const std::string prefix = client_order_id_prefix(cfg());
  std::vector<std::pair<int64_t, int64_t>> close_orders;  // id, update time
  std::optional<int64_t> last_filled;
  // Sums for the quantity-weighted exit price: 0.2 at 100 and 0.1 at 103 give 30.3 / 0.3 = 101.
  double px_qty = 0, qty_sum = 0;
  int64_t latest = 0;
  bool order_error = false;
  // Each pass reads the amount afresh and places at most one order, which is followed to its end
  // before the next pass. Later passes pick up partial fills and quantities that had to be
  // lowered.
  for (int pass = 0; pass < 6 && !order_error; ++pass) {
    auto amt = co_await read_amount(deps_, sym);
    // An unreadable amount also ends the loop. That is not taken as success: the reading after the
    // loop decides.
    if (!amt || flat(dec_sub(*amt, keep))) break;
    const double rest = dec_sub(*amt, keep);
    const std::string side = rest > 0 ? "SELL" : "BUY";
    const double qty = step > 0 ? round_step_size(std::fabs(rest), step) : std::fabs(rest);
    // The remainder rounds to nothing that could be ordered, so further passes would change
    // nothing.
    if (!(qty > 0)) break;
    std::optional<CloseOrderState> sent;
    double q_try = qty;
    // A new attempt is made only after -2027, with a smaller quantity; every other outcome leaves
    // this loop.
    for (int attempt = 0; attempt < 4; ++attempt) {
      // Printed with the step's own number of decimals, so binary noise such as
      // 0.30000000000000004 does not reach the order text.
      const std::string qtext = step > 0 ? text::fmt_fixed(round_step_size(q_try, step), step_decimals(step)) : lc::plain(q_try);
      // A fresh client id of the bot's for every order sent.
      const std::string cid = close_ids_.next(prefix, sym, "C", clock().now_ms());
      // Noted before the order is sent: its fill can be reported ahead of the REST answer and must
      // already be known as this close's. The id also goes on the list for release, even if the
      // order is then refused.
      book().note_close(cid, PositionBook::BotClose{sym, close_reason, true});
      sent_cids.push_back(cid);
      // Carries the verdict out of the handlers, because co_await is not allowed inside a catch
      // block and the lookup below has to wait.
      bool unknown = false;
      try {
        Json ans = co_await session()._rest_call_by_name(
            "futures_create_order", lc::kv("symbol", sym, "side", side, "type", "MARKET", "quantity", qtext, "reduceOnly", true,
                                           "newClientOrderId", cid));
        sent = close_order_state(ans, cid);
        if (!sent->order_id) sent.reset();
        break;
      } catch (const ExchangeApiError& e) {
        const int c = e.code_or_zero();
        // A refusal of this kind is no error of the close. `sent` stays empty, and the next pass
        // reads the amount again to see whether anything is left.
        if (c == -4164 || c == -2022 || text::to_lower(e.message).find("reduceonly") != std::string::npos) {
          QB_LOG_INFO(logger, "[{}] reduceOnly MARKET reject (code={}) — вероятно, позиции уже нет/слишком мала.", sym, c);
          break;
        }
        // Each retry takes 85 % of the last quantity: 1 becomes 0.85, then 0.7225, each brought to
        // the step. The part cut off is closed by a later pass. On the fourth attempt the code is
        // handled like any other error.
        if (c == -2027 && attempt < 3) {
          const double lowered = scale_to_step(q_try, 0.85, step);
          QB_LOG_WARNING(logger, "[{}] -2027 on close → qty↓ retry: {} → {}", sym, lc::plain(qty), lc::plain(lowered));
          q_try = lowered;
          if (!(q_try > 0)) break;
          continue;
        }
        // -4116: the id is in use, so this very order was placed (a send repeated by the transport).
        unknown = c == -4116 || ExchangeSession::outcome_unknown(std::current_exception());
        // The order was clearly refused, so the close stops here and the positions get their
        // protection back.
        if (!unknown) {
          QB_LOG_ERROR(logger, "[{}] Ошибка MARKET reduceOnly закрытия: {}", sym, e.what());
          order_error = true;
          break;
        }
      } catch (const std::exception& e) {
        if (lc::is_aborted(e)) throw;
        unknown = ExchangeSession::outcome_unknown(std::current_exception());
        if (!unknown) {
          QB_LOG_ERROR(logger, "[{}] Ошибка MARKET reduceOnly закрытия: {}", sym, e.what());
          order_error = true;
          break;
        }
      }
      // The answer was lost: the exchange is asked for the order by its client id.
      for (int i = 0; i < 3 && !sent; ++i) {
        if (i) co_await clock().sleep(500ms);
        auto found = co_await look_up_close_order(session(), sym, cid);
        if (found && found->order_id) sent = found;
        else if (found) break;  // not placed
      }
      // Without a confirmed order the close ends as failed instead of sending another one, whose
      // fill could come on top of the first.
      if (!sent) {
        QB_LOG_ERROR(logger, "[{}] Ошибка MARKET reduceOnly закрытия: the close {} has no known outcome", sym, cid);
        order_error = true;
      }
      break;
    }
    if (order_error) break;
    // Refused without an error: a short wait, then the next pass rereads the amount. The pass
    // limit keeps repeated refusals from looping forever.
    if (!sent) {
      co_await clock().sleep(150ms);
      continue;
    }
    // Followed by its client id until it ends; one still working after 25 s is cancelled.
    const CloseOrderState st = co_await follow_close_order(session(), clock(), sym, *sent, 25s, 250ms);
    // Kept even when nothing was filled, since the trades of each order are read later for the net
    // result.
    close_orders.emplace_back(st.order_id, st.update_ms);
    // An execution without a price is left out of both sums, because it would pull the average
    // down.
    if (st.executed > 0 && st.avg_price > 0) {
      px_qty += st.executed * st.avg_price;
      qty_sum += st.executed;
      latest = std::max(latest, st.update_ms);
      last_filled = st.order_id;
    }
    if (!st.ended()) {
      // It may still fill: another order beside it could close more than the bot's.
      QB_LOG_ERROR(logger, "[{}] close order {} ({}): its outcome is still unknown, no further order is sent", sym,
                   st.order_id, st.client_id);
      order_error = true;
      break;
    }
    co_await clock().sleep(100ms);
  }
  // Earlier passes may have closed a part. The restore works from the live records, not from the
  // quantities planned here.
  if (order_error) {
    co_await _restore_protection_after_failed_close(sym, snaps);
    co_return false;
  }
  // This reading, not the order answers, decides whether the close succeeded. An unknown amount
  // counts as failure.
  const auto left = co_await read_amount(deps_, sym);
  if (!left || !flat(dec_sub(*left, keep))) {
    QB_LOG_WARNING(logger, "[{}] После закрытия остаток позиции не нулевой: {}.", sym, left ? lc::plain(*left) : "unknown");
    co_await _restore_protection_after_failed_close(sym, snaps);
    co_return false;
  }
  // The average of the fills comes first, then the mark price. If neither is positive, the trades
  // of the last order are polled for up to 2 s.
  double exit_px = qty_sum > 0 ? px_qty / qty_sum : co_await session()._mark_price(sym);
  if (!(exit_px > 0) && !close_orders.empty()) {
    auto f = co_await _wait_and_collect_close_fills(sym, close_orders.back().first, std::fabs(dec_sub(*opening, keep)), 2.0, 0.2);
    if (f.avg_price && *f.avg_price > 0) exit_px = *f.avg_price;
  }
  // The exchange's time of the latest fill is preferred over the local clock, which also counts
  // the waiting done since.
  const UtcTime exit_t = latest > 0 ? lc::from_ms(latest) : clock().now();
  std::optional<double> net;
  if (!close_orders.empty()) {
    try {
      double sum = 0;
      // An order without an update time is looked up around the latest fill time instead.
      for (const auto& [id, t] : close_orders) sum += co_await _net_close_from_trades(sym, id, t > 0 ? t : latest);
      // Of a close that took more than the bot's quantity (the whole symbol), the bot's share.
      const double closed = qty_sum > 0 ? qty_sum : std::fabs(dec_sub(*opening, keep));
      const double bot_abs = std::fabs(bot_signed);
      // With 0.5 closed, 0.3 of it the bot's, and a result of 10, the bot is booked 6.
      if (!snaps.empty() && closed > bot_abs + 1e-12 && bot_abs > 0) sum *= bot_abs / closed;
      net = sum;
    } catch (const std::exception& e) {
      if (lc::is_aborted(e)) throw;
      // `net` stays empty, so the positions are still finalized, only without a PnL worked out
      // beforehand.
      QB_LOG_WARNING(logger, "[{}] Не удалось собрать точный net из трейдов: {}", sym, e.what());
    }
  }
  if (!flat(keep)) co_await tell_left(qty_sum > 0 ? qty_sum : std::fabs(dec_sub(*opening, keep)), keep);
  if (snaps.empty()) {
    if (!mass)
      co_await notices()._tg_send_text(fmt::format("✅ {}: позиция закрыта на бирже. Локальных позиций для финализации не найдено.", sym), "INFO");
    co_return true;
  }
  // No order reported a priced fill, so the last one sent is booked as the closing order.
  if (!last_filled && !close_orders.empty()) last_filled = close_orders.back().first;
  // A remainder that counts as dust is passed as 0, so it is not recorded as someone else's
  // quantity.
  const int done = co_await finalize_all(exit_px, exit_t, net, flat(keep) ? 0.0 : keep, last_filled);
  if (!mass) {
    if (done > 0) co_await notices()._tg_send_text(fmt::format("✅ {}: закрытие завершено. Финальный расчёт и график отправлены.", sym), "INFO");
    else co_await notices()._tg_send_text(fmt::format("⚠️ {}: закрытие на бирже выполнено, но финализация не сработала.", sym), "WARNING");
  }
  co_return true;
}

// Works through the snapshots but trusts only the live records: a position that is gone or at zero
// needs no stop. The others get new protective orders, and success is judged by the stop alone.
// Called while the closing marks are still held.
boost::asio::awaitable<void> CloseManager::_restore_protection_after_failed_close(
    std::string sym, std::vector<std::pair<std::string, PositionRecord>> snaps) {
  for (const auto& [pk, snap] : snaps) {
    const PositionRecord* live = tracker() ? tracker()->get_position(pk) : nullptr;
    if (!live || !(live->quantity > 0)) continue;
    // A copy, because the tracker's record may change or be removed while the orders are being
    // placed.
    const PositionRecord rec = *live;
    bool ok = false;
    // Without a stored stop price there is nothing to place, and the position goes straight to the
    // critical notice.
    if (rec.sl_price_for_check > 0) {
      try {
        // Arguments as locals: g++ 12 destroys temporaries of a co_await argument list twice.
        std::optional<std::string> tp_text;
        if (rec.tp_price_for_check > 0) tp_text = lc::plain(rec.tp_price_for_check);
        std::string qty_text = lc::plain(rec.quantity), sl_text = lc::plain(rec.sl_price_for_check);
        const std::shared_ptr<FuturesClient> no_client;
        auto placing = deps_.place_protection(no_client, sym, rec.side, qty_text, sl_text, tp_text, pk, rec.sl_cid, rec.tp_cid, pk);
        auto ids = co_await std::move(placing);
        // A missing take-profit does not count as failure; its id is then stored as 0.
        if (ids.sl_id) {
          ok = true;
          tracker()->update_sl_tp_ids(pk, *ids.sl_id, ids.tp_id ? Json(*ids.tp_id) : Json(0));
          // The cancelled stop's id is not sent again: the record names the one placed.
          if (!ids.sl_cid.empty()) tracker()->modify(pk, [&](PositionRecord& r) { r.sl_cid = ids.sl_cid; });
          if (ids.tp_id && !ids.tp_cid.empty()) tracker()->modify(pk, [&](PositionRecord& r) { r.tp_cid = ids.tp_cid; });
          // Links the new stop to the position, so a later cancel_own_orders_for_symbol can
          // recognise it as the bot's by its id.
          book().link_algo(*ids.sl_id, pk);
        }
      } catch (const std::exception& e) {
        if (lc::is_aborted(e)) throw;
        QB_LOG_ERROR(logger, "[{}] protection not restored for {}: {}", sym, pk, e.what());
      }
    }
    if (ok) {
      QB_LOG_WARNING(logger, "[{}] close failed; protection of {} placed again", sym, pk);
    } else {
      const std::string msg = fmt::format(
          "🔥 {}: закрытие не удалось, позиция {} открыта без стоп-лосса (защитные ордера отменены). Проверьте позицию!",
          sym, pk);
      QB_LOG_CRITICAL(logger, "{}", msg);
      co_await notices()._tg_send_text(msg, "CRITICAL");
    }
  }
}

// Books one position at most once per key: a key already done or still in flight returns at once.
// The work goes to _finalize_position_from_order_fill; if something throws on the way, the history
// row is written here directly and the position is removed from the tracker.
boost::asio::awaitable<void> CloseManager::_finalize_manual_close(std::string key, PositionRecord snap, double exit_price,
                                                                  std::optional<UtcTime> exit_time, std::string reason,
                                                                  std::optional<double> pnl_close_override,
                                                                  std::optional<int64_t> close_order_id) {
  std::string symbol = !snap.symbol.empty() ? text::to_upper(snap.symbol) : position_key_symbol(key);
  if (_manual_close_done.count(key)) {
    QB_LOG_INFO(logger, "[{}] _finalize_manual_close: already done for {} — skip.", symbol, key);
    co_return;
  }
  // There is no suspension between this test and begin() below, so another coroutine on the same
  // thread cannot slip in between and book the position twice.
  if (book().in_flight(PositionBook::Move::ManualClose, key)) {
    QB_LOG_DEBUG(logger, "[{}] _finalize_manual_close: inflight for {} — skip.", symbol, key);
    co_return;
  }
  book().begin(PositionBook::Move::ManualClose, key);
  const std::string full_reason = "MANUAL / manual/market_exit • " + reason;
  double qty = std::fabs(snap.quantity);
  UtcTime exit_t = exit_time.value_or(clock().now());
  bool failed = false;
  try {
    // The quantity is taken from the snapshot, then from the live record, and last from the
    // exchange. The later sources are asked only when the earlier ones give nothing.
    if (qty <= 1e-12)
      if (const PositionRecord* live = tracker()->get_position(key)) qty = std::fabs(live->quantity);
    if (qty <= 1e-12)
      if (auto amt = co_await read_amount_once(deps_, symbol)) qty = std::fabs(*amt);
    // No source knows a quantity: the key is marked done and no history row is written.
    if (qty <= 1e-12) {
      QB_LOG_DEBUG(logger, "[{}] _finalize_manual_close: nothing to close for {}", symbol, key);
      _manual_close_done.insert(key);
      book().end(PositionBook::Move::ManualClose, key);
      co_return;
    }
    const double coalesce = cfg_get<double>(cfg(), "chart_settings.finalize_coalesce_sec", 0.0);
    if (coalesce > 0)
      co_await clock().sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(coalesce)));
    // Looked at again after the optional wait, during which a fill may have brought the record to
    // zero.
    if (const PositionRecord* live = tracker()->get_position(key); live && live->quantity <= 1e-12)
      tracker()->modify(key, [&](PositionRecord& r) { r.quantity = std::isfinite(qty) ? qty : 0.0; });
    double px = exit_price;
    // Falls back from the given price to the mark price, then to the entry price. With the entry
    // as exit, the price difference is zero.
    if (!(std::isfinite(px) && px > 0)) px = co_await session()._mark_price(symbol);
    if (!(px > 0)) px = snap.entry_price;
    if (!(px > 0))
      if (const PositionRecord* live = tracker()->get_position(key)) px = live->entry_price;
    // The exit kind is passed explicitly, so it is not read from the wording of the reason.
    co_await _finalize_position_from_order_fill(key, symbol, qty, px, exit_t, full_reason, close_order_id, true,
                                                pnl_close_override, "manual");
    _manual_close_done.insert(key);
  } catch (const std::exception& e) {
    // The mark is ended but the key is not put among the done ones, so an aborted booking can be
    // run again.
    if (lc::is_aborted(e)) {
      book().end(PositionBook::Move::ManualClose, key);
      throw;
    }
    QB_LOG_ERROR(logger, "[{}] _finalize_manual_close delegate failed: {}", symbol, e.what());
    // The fallback runs after the handler, because it awaits the history write and a catch block
    // may not contain co_await.
    failed = true;
  }
  if (failed) {
    // Account for the position directly.
    const double entry = snap.entry_price;
    const double px = std::isfinite(exit_price) && exit_price > 0 ? exit_price : entry;
    if (qty <= 1e-12) qty = std::fabs(snap.quantity);
    const std::string side = text::to_upper(snap.side);
    const double rate = cfg_get<double>(cfg(), "transaction_costs.commission_rate", 0.00036);
    const double sign = side == "SELL" || side == "SHORT" ? -1.0 : 1.0;
    // An override is already net and is taken as it is. Otherwise both sides pay the rate: BUY 2
    // from 100 to 110 at 0.00036 is 20 - (0.072 + 0.0792) = 19.8488.
    const double net = pnl_close_override ? *pnl_close_override
                                          : sign * (px - entry) * qty - (entry * qty * rate + px * qty * rate);
    try {
      TradeHistoryRow row;
      row.symbol = symbol;
      row.side = side.empty() ? std::string("BUY") : side;
      // A time of zero means the entry time is not known, and the field is left unset.
      if (snap.entry_time.time_since_epoch().count() != 0) row.entry_time = snap.entry_time;
      const double tick = lc::grid_of(cfg(), symbol).tick;
      row.entry_price = at_tick_precision(entry, tick);
      row.exit_time = exit_t;
      row.exit_price = at_tick_precision(px, tick);
      row.pnl_net = net;
      row.reason = full_reason;
      row.entry_tf = snap.entry_tf;
      row.exit_kind = "manual";
      if (close_order_id) row.order_id = std::to_string(*close_order_id);
      row.quantity = qty;
      co_await _append_history_row(symbol, std::move(row));
    } catch (const std::exception& e) {
      if (lc::is_aborted(e)) throw;
      QB_LOG_ERROR(logger, "[{}] fallback stats write failed: {}", symbol, e.what());
    }
    // Done even if the row could not be written: the position is closed, so the tracker must not
    // keep it as open.
    if (tracker()) tracker()->remove_position(key);
    book().cancel_monitor(key);
    _manual_close_done.insert(key);
  }
  book().end(PositionBook::Move::ManualClose, key);
}

// Closes the symbols the tracker knows, in up to two passes, and then judges by a fresh reading of
// the account, not by the workers' answers. Positions found only on the exchange are named but not
// touched.
boost::asio::awaitable<void> CloseManager::close_all_open_positions(std::string reason, std::optional<bool> allow_charts) {
  using namespace boost::asio::experimental::awaitable_operators;
  QB_LOG_INFO(logger, "Получен запрос на закрытие ВСЕХ открытых позиций...");
  bool no_client = false;
  try {
    auto c = co_await session()._ensure_shared_client();
    if (!c) c = co_await session()._ensure_client();
    if (!c) no_client = true;
  } catch (const std::exception& e) {
    if (lc::is_aborted(e)) throw;
    QB_LOG_ERROR(logger, "[close_all] Не удалось инициализировать REST-клиент: {}", e.what());
    no_client = true;
  }
  if (no_client || !tracker()) {
    QB_LOG_ERROR(logger, "[close_all] Не удалось получить REST-клиент Binance.");
    co_await notices()._tg_send_text("❌ Не удалось получить REST-клиент Binance для close_all", "ERROR");
    co_return;
  }
  // A set, so several positions on one symbol lead to one close, which handles them together.
  std::set<std::string> tracker_syms;
  for (auto& [k, r] : tracker()->get_all_positions())
    tracker_syms.insert(!r.symbol.empty() ? text::to_upper(r.symbol) : position_key_symbol(k));
  // Exchange symbols with a position; none when the account cannot be read.
  auto exchange_syms = [this]() -> boost::asio::awaitable<std::optional<std::map<std::string, double>>> {
    try {
      Json acc = co_await session()._rest_call_by_name("futures_account");
      std::map<std::string, double> out;
      if (acc.is_object() && acc.contains("positions") && acc["positions"].is_array())
        for (const auto& p : acc["positions"])
          if (const double a = json_field_number(p, "positionAmt"); std::fabs(a) > 1e-12) out[lc::upper(p, "symbol")] = a;
      co_return out;
    } catch (const std::exception& e) {
      if (lc::is_aborted(e)) throw;
      QB_LOG_WARNING(logger, "[close_all] Ошибка чтения позиций с биржи: {}", e.what());
    }
    co_return std::nullopt;
  };
  // A failed reading does not stop the close, since the list of symbols comes from the tracker.
  // Only the naming of external positions suffers.
  std::set<std::string> ex_syms;
  {
    auto ex = co_await exchange_syms();
    if (ex)
      for (const auto& [sym, amt] : *ex) ex_syms.insert(sym);
    else QB_LOG_WARNING(logger, "[close_all] Не удалось получить список позиций с биржи: {}", "account unreadable");
  }
  std::vector<std::string> external;
  for (const auto& s : ex_syms)
    if (!tracker_syms.count(s)) external.push_back(s);
  if (!external.empty())
    QB_LOG_WARNING(logger, "[close_all] Обнаружены внешние позиции, они будут проигнорированы: {}", py_list(external));
  const std::vector<std::string> to_close(tracker_syms.begin(), tracker_syms.end());
  // Cleared up front, so an amount recorded by an earlier close cannot hide a leftover of this
  // one.
  for (const auto& s : to_close) left_to_others_.erase(s);
  QB_LOG_INFO(logger, "[close_all] Символы для закрытия: {}", py_list(to_close));
  if (to_close.empty()) {
    const std::string msg = !external.empty()
                                ? "ℹ️ В локальном трекере нет bot-managed позиций для закрытия. Внешние позиции на бирже не трогаю: " +
                                      joined(external)
                                : "ℹ️ Нет открытых bot-managed позиций для закрытия.";
    QB_LOG_INFO(logger, "{}", msg);
    co_await notices()._tg_send_text(msg, "INFO");
    co_return;
  }
  // The caller's choice wins over the configuration; without either, charts are off.
  const bool charts = allow_charts.value_or(cfg_get<bool>(cfg(), "chart_settings.allow_mass_close_charts", false));
  // Set before the workers start, because each symbol's close reads the flag at its beginning to
  // hold back its own messages.
  _mass_close_in_progress = true;
  _mass_close_allow_charts_runtime = charts;
  struct Flags {
    CloseManager* om;
    // Resets both flags on return, on an exception and on cancellation; a flag left set would
    // silence later single closes.
    ~Flags() {
      om->_mass_close_in_progress = false;
      om->_mass_close_allow_charts_runtime = false;
    }
  } flags{this};

  auto run_pass = [this, &reason](std::vector<std::string> syms) -> boost::asio::awaitable<std::map<std::string, bool>> {
    // Results, index and list are shared pointers so that a worker still running keeps them alive,
    // even if this coroutine is destroyed first.
    auto results = std::make_shared<std::map<std::string, bool>>();
    auto next = std::make_shared<std::size_t>(0);
    auto list = std::make_shared<std::vector<std::string>>(syms);
    std::mt19937 rng(static_cast<unsigned>(clock().now_ms()));
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<TaskHandle> workers;
    // At least one worker and no more than there are symbols: with a setting of 3, five symbols
    // get three workers and two symbols get two.
    const int64_t slots = std::max<int64_t>(1, settings.closeall_concurrency);
    for (int64_t w = 0; w < slots && w < static_cast<int64_t>(list->size()); ++w) {
      // A random start delay of 0 to 250 ms spreads the first requests of the workers.
      const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 250)(rng));
      workers.push_back(spawn_task(ex, close_all_worker(list, next, results, reason, delay), "close_all"));
    }
    for (auto& w : workers) co_await w.wait();
    co_return *results;
  };
  auto first = co_await run_pass(to_close);
  std::vector<std::string> leftovers;
  bool unknown = false;
  auto read_leftovers = [&]() -> boost::asio::awaitable<void> {
    leftovers.clear();
    auto now_ex = co_await exchange_syms();
    // `leftovers` is empty in this case too, so it means "nothing left" only together with
    // `unknown` being false.
    if (!now_ex) {
      unknown = true;
      co_return;
    }
    unknown = false;
    std::vector<std::string> others;
    for (const auto& [s, amt] : *now_ex) {
      // What a close left as someone else's on a bot symbol is no leftover of the bot's.
      const auto kept = left_to_others_.find(s);
      // Skipped only while the amount still equals what was left, sign included: 0.2 left and 0.2
      // found is no leftover, 0.5 found is one.
      if (kept != left_to_others_.end() && std::fabs(dec_sub(amt, kept->second)) <= 1e-9) continue;
      if (std::find(to_close.begin(), to_close.end(), s) != to_close.end()) leftovers.push_back(s);
      else others.push_back(s);
    }
    if (!others.empty()) QB_LOG_INFO(logger, "[close_all] Внешние позиции не участвуют во втором проходе: {}", py_list(others));
  };
  co_await read_leftovers();
  std::map<std::string, bool> second;
  // Only symbols that still show an amount are tried again, and the account is read once more
  // afterwards, so the verdict rests on the latest state.
  if (!leftovers.empty()) {
    QB_LOG_WARNING(logger, "[close_all] Остатки после первого прохода: {}. Повторяю попытку...", py_list(leftovers));
    second = co_await run_pass(leftovers);
    co_await read_leftovers();
  }
  // Tracker cleanup only when the exchange was read and shows nothing left.
  if (leftovers.empty() && !unknown) {
    for (const auto& k : tracker()->get_all_positions().keys()) {
      const std::string s = position_key_symbol(k);
      if (tracker_syms.count(s) || ex_syms.count(s)) tracker()->remove_position(k);
    }
  }
  // Read after the cleanup, so a position whose booking failed is not reported when the exchange
  // shows it closed.
  const std::vector<std::string> remaining = tracker()->get_all_positions().keys();
  int ok = 0, bad = 0;
  // One success in either pass is enough. A symbol that timed out first and closed in the second
  // pass counts as a success.
  for (const auto& s : to_close) {
    bool r = first.count(s) && first[s];
    if (second.count(s) && second[s]) r = true;
    (r ? ok : bad)++;
  }
  // Someone else's quantity left on a bot symbol is named with the external positions.
  std::vector<std::string> untouched = external;
  for (const auto& s : to_close)
    if (auto kept = left_to_others_.find(s); kept != left_to_others_.end())
      untouched.push_back(fmt::format("{} ({})", s, lc::plain(std::fabs(kept->second))));
  const std::string ext_note = untouched.empty() ? "" : "\nВнешние позиции на бирже не трогали: " + joined(untouched);
  // All three must hold. The error count may still be above zero here, for example when a close
  // timed out although its order had filled.
  if (leftovers.empty() && remaining.empty() && !unknown) {
    const std::string msg = fmt::format("🧹 Все bot-managed позиции закрыты. Причина: {}\nУспехов: {} • Ошибок: {}{}", reason,
                                        ok, bad, ext_note);
    QB_LOG_INFO(logger, "{}", msg);
    co_await notices()._tg_send_text(msg, "INFO");
  } else {
    std::string exch = unknown ? "не удалось прочитать позиции" : py_list(leftovers);
    const std::string msg = fmt::format(
        "⚠️ После массового закрытия остались bot-managed позиции:\nБиржа: {}\nТрекер: {}\nУспехов: {} • Ошибок: {}{}", exch,
        py_list(remaining), ok, bad, ext_note);
    QB_LOG_WARNING(logger, "{}", msg);
    co_await notices()._tg_send_text(msg, "WARNING");
  }
}

// Takes symbols from the shared list until it is used up, so a slow symbol holds up one worker
// while the others go on.
boost::asio::awaitable<void> CloseManager::close_all_worker(std::shared_ptr<std::vector<std::string>> list,
                                                           std::shared_ptr<std::size_t> next,
                                                           std::shared_ptr<std::map<std::string, bool>> results,
                                                           std::string reason, std::chrono::milliseconds delay) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await clock().sleep(delay);
  while (*next < list->size()) {
    // Taken and advanced without a suspension after the size check, so workers on one thread do
    // not get the same symbol.
    const std::string sym = (*list)[(*next)++];
    // Stays false on a timeout or an exception, so the symbol is still entered in the results as
    // failed.
    bool ok = false;
    try {
      // The 30 s cover the whole close, including the wait for the symbol's lock. Whichever side
      // finishes first cancels the other, so a timeout cuts the close off at its current await.
      boost::asio::steady_timer bound(co_await boost::asio::this_coro::executor, 30s);
      auto outcome = co_await (close_position_by_symbol(sym, reason, nullptr, CloseScope::BotQuantity) || bound.async_wait(boost::asio::use_awaitable));
      if (outcome.index() == 0) {
        ok = std::get<0>(outcome);
        if (ok) QB_LOG_INFO(logger, "[close_all] Успешно закрыто по {}", sym);
        else QB_LOG_WARNING(logger, "[close_all] Закрытие по {} завершилось с ошибками", sym);
      } else {
        QB_LOG_ERROR(logger, "[close_all] Таймаут при закрытии позиции по {}", sym);
      }
    } catch (const std::exception& e) {
      // An abort ends the worker with the remaining symbols untouched; any other error costs only
      // this symbol.
      if (lc::is_aborted(e)) throw;
      QB_LOG_ERROR(logger, "[close_all] Ошибка при закрытии {}: {}", sym, e.what());
    }
    (*results)[sym] = ok;
  }
}

}  // namespace qb
