// The close of an unprotected entry: alarm, reduce-only MARKET close, booking, or the position
// kept unprotected with its intent marked for attention.
#include "trading/lifecycle/entry_close.hpp"

#include "accounting/position_tracker.hpp"
#include "platform/base/cfg.hpp"
#include "platform/exchange/exchange_error.hpp"
#include "runtime/helpers.hpp"
#include "runtime/i18n.hpp"
#include "trading/book/position_book.hpp"
#include "trading/journal/client_order_id.hpp"
#include "trading/journal/trade_journal.hpp"
#include "trading/notices/operator_notices.hpp"
#include "trading/session/exchange_records.hpp"
#include "trading/session/exchange_session.hpp"
#include "trading/trade_parameters.hpp"
#include "trading/trading_util.hpp"

#include <spdlog/spdlog.h>

#include <cmath>
#include <exception>

namespace qb {

namespace {

// The quantity is passed as text already rounded by the caller. `reduceOnly` keeps the order from
// opening a position on the other side if the entry has meanwhile shrunk or gone. The client id is
// added per attempt by emergency_close.
Json ec_close_params(const std::string& symbol, const std::string& side, const std::string& qty) {
  Json p = Json::object();
  p["symbol"] = symbol;
  p["side"] = side;
  p["type"] = "MARKET";
  p["quantity"] = qty;
  p["reduceOnly"] = true;
  return p;
}

}  // namespace

// Sends the alarm, closes, books, and then judges the outcome by whether the tracker still holds
// the position, not by what the close returned. The strings are taken by value because the
// coroutine suspends many times; `w` is a reference and must outlive the whole call.
boost::asio::awaitable<bool> EntryClose::close_unprotected(const EntryWork& w, std::string position_key,
                                                           std::string entry_cid, std::string what, double qty,
                                                           double avg) {
  auto& logger = deps_.logger;
  Clock& clock = deps_.clock();
  OperatorNotices& notices = *deps_.notices;
  const std::string& sym = w.symbol;
  std::string alarm = "🔥 **АВАРИЯ!** Не удалось выставить " + what + " для `" + sym +
                      "`. ENTRY уже есть, защиты нет.\nCID: `" + entry_cid + "`";
  if (w.intent_id) alarm += "\nIntent: `" + *w.intent_id + "`";
  alarm += "\nПытаюсь закрыть позицию рыночным reduceOnly!";
  co_await notices._tg_send_text(alarm, "CRITICAL");
  double close_avg = 0.0;
  const std::optional<int64_t> close_id = co_await emergency_close(w, qty, &close_avg);
  // The booking is called whatever the close returned; an empty `order_id` tells it that no filled
  // order is known.
  EntryCloseBooking b;
  b.position_key = position_key;
  b.symbol = sym;
  b.filled_qty = qty;
  // `close_avg` stays 0 when no fill price came back, and the entry's own average then stands in.
  b.exit_price = close_avg > 0 ? close_avg : avg;
  b.when = clock.now();
  b.reason = "Аварийное закрытие (нет SL/TP)";
  b.order_id = close_id;
  b.full_close = true;
  std::string err;
  try {
    // Two things can be empty: the accessor itself and the function it returns. In either case the
    // position is removed here directly.
    if (deps_.booking && deps_.booking()) {
      co_await deps_.booking()(b);
    } else {
      logger->warn("[{}] no close finalization installed: {} removed without booking", sym, position_key);
      if (PositionTracker* t = deps_.tracker()) t->remove_position(position_key);
    }
  } catch (const std::exception& e) {
    // Any error but an abort is kept as text, so that the check of the tracker below still runs
    // and a position that was not booked ends up marked.
    if (is_operation_aborted(std::current_exception())) throw;
    err = e.what();
  }
  if (!err.empty()) logger->error("[{}] Ошибка финализации после аварийного закрытия: {}", sym, err);
  // A close that is not booked did not happen as far as anyone knows: the position stays in the
  // book, marked unprotected, and the checks place its protection again (or close it).
  PositionTracker* tracker = deps_.tracker();
  // Asked for again after the awaits, since the booking may have removed the position. Having no
  // tracker also ends as true, because there is no record left to mark.
  if (!tracker || !tracker->get_position(position_key)) co_return true;
  // The marks are set before `keep_unprotected` is called, so the record already says what is
  // missing when the entry routine takes it over.
  tracker->modify(position_key, [&](PositionRecord& r) {
    r.extra["protection_missing"] = what;
    r.extra["protection_close_failed"] = true;
  });
  if (deps_.keep_unprotected) deps_.keep_unprotected(position_key, w, entry_cid, what);
  if (w.intent_id) {
    // The id and message are copied into the lambda, so the stored operation does not depend on
    // `w`, whose intent id could otherwise be needed after it is gone.
    const std::string id = *w.intent_id;
    const std::string msg = "emergency close failed, position kept unprotected: " + what;
    std::function<boost::asio::awaitable<void>(TradeIntentStore&)> op = [id, msg](TradeIntentStore& s) {
      return s.set_needs_attention(id, msg);
    };
    co_await deps_.journal->_intent_op("set_needs_attention", std::move(op));
  }
  std::string text;
  if (get_ui_language(&deps_.config()) == "en")
    text = "🔥 **EMERGENCY!** The emergency close of `" + sym + "` failed: the position is still open without " + what +
           ".\nCID: `" + entry_cid + "`\nIts protection is placed again at every check until the exchange shows it "
           "protected or flat.";
  else
    text = "🔥 **АВАРИЯ!** Аварийное закрытие `" + sym + "` не удалось: позиция остаётся открытой без " + what +
           ".\nCID: `" + entry_cid + "`\nЗащита выставляется заново при каждой проверке, пока биржа не покажет "
           "позицию защищённой или закрытой.";
  logger->error("[{}] emergency close failed: {} stays open without {}", sym, position_key, what);
  co_await notices._tg_send_text(text, "CRITICAL");
  co_return false;
}

// Settles the quantity, then sends up to four orders. Only a -2027 refusal leads to another send;
// every other outcome returns. An order whose answer was lost is looked up by client id before
// anything else is decided, so that it is not sent a second time.
boost::asio::awaitable<std::optional<int64_t>> EntryClose::emergency_close(const EntryWork& w, double filled_qty,
                                                                           double* close_avg_price) {
  auto& logger = deps_.logger;
  ExchangeSession& session = *deps_.session;
  Clock& clock = deps_.clock();
  const std::string& sym = w.symbol;
  const bool buy = w.side == "BUY";
  // The entry's own quantity; the exchange may hold less of it (never more: what it shows beside
  // it on that side is someone else's).
  double qty = filled_qty, held = 0.0;
  try {
    Json pi = co_await session._rest_call_by_name("futures_position_information", trading_util::symbol_params(sym));
    if (pi.is_array() && !pi.empty()) {
      const double amt = json_field_finite(pi[0], "positionAmt").value_or(0.0);
      // `positionAmt` is signed, negative for a short. Flipping it for SELL makes `held` positive
      // on the entry's side: -0.5 becomes 0.5. A position on the opposite side comes out negative
      // and leaves the quantity alone.
      held = buy ? amt : -amt;
      // With 0.5 filled and 0.3 held, 0.3 is closed. A zero or an unreadable position does not
      // lower the quantity; the close is still tried, and `reduceOnly` limits what it can do.
      if (held > 0 && held < qty) qty = held;
    }
  } catch (const std::exception& e) {
    if (is_operation_aborted(std::current_exception())) throw;
  }
  // Rounding to the step can leave zero, in which case no order is sent.
  qty = round_step_size(qty, w.step);
  if (!(qty > 0)) co_return std::nullopt;
  // Half a step of slack keeps rounding noise from raising the notice: with step 0.001 and 0.5 to
  // close, 0.5004 held is silent, while 0.502 reports a rest of 0.002.
  if (held > qty + std::max(w.step, 1e-12) / 2) {
    const std::string rest = decimal_text(round_step_size(dec_sub(held, qty), w.step));
    logger->warn("[{}] emergency close of the bot's own {}: {} more on the exchange is not the bot's and stays open", sym,
                 decimal_text(qty), rest);
    const std::string text =
        get_ui_language(&deps_.config()) == "en"
            ? "ℹ️ " + sym + ": only the bot's own quantity " + decimal_text(qty) + " is closed; " + rest +
                  " on the exchange is not the bot's and stays open."
            : "ℹ️ " + sym + ": закрывается только количество бота " + decimal_text(qty) + "; " + rest +
                  " на бирже — не бота и остаётся открытым.";
    co_await deps_.notices->_tg_send_text(text, "WARNING");
  }
  const std::string close_side = buy ? "SELL" : "BUY";
  const std::string prefix = client_order_id_prefix(deps_.config());
  for (int attempt = 0; attempt < 4; ++attempt) {
    int code = 0;
    std::string api_err, other_err;
    bool api = false, unknown = false;
    // A fresh id per attempt: an id once sent is never sent again.
    const std::string cid = ids_.next(prefix, sym, "E", clock.now_ms());
    // Noted before the send, so the book already knows this client id if news of the order arrives
    // ahead of the answer.
    if (deps_.book) deps_.book->note_close(cid, PositionBook::BotClose{sym, "Аварийное закрытие (нет SL/TP)", true});
    std::optional<CloseOrderState> sent;
    try {
      Json p = ec_close_params(sym, close_side, decimal_text(qty));
      p["newClientOrderId"] = cid;
      Json r = co_await session._rest_call_by_name("futures_create_order", std::move(p));
      logger->warn("[{}] Аварийное reduceOnly MARKET закрытие отправлено на {}.", sym, decimal_text(qty));
      sent = close_order_state(r, cid);
    } catch (const ExchangeApiError& e) {
      // Separates an exchange error, whose code picks the next step below, from other failures,
      // which end the close.
      api = true;
      code = e.code_or_zero();
      api_err = e.what();
      // -4116: the id is in use, so this very order was placed (a send repeated by the transport).
      unknown = code == -4116 || ExchangeSession::outcome_unknown(std::current_exception());
    } catch (const std::exception& e) {
      if (is_operation_aborted(std::current_exception())) throw;
      other_err = e.what();
      unknown = ExchangeSession::outcome_unknown(std::current_exception());
    }
    // Only an unclear outcome is looked up; a plain refusal goes straight to the code checks.
    if (!sent && unknown) {
      // The answer was lost: the exchange is asked for the order by its client id.
      for (int i = 0; i < 3 && !sent; ++i) {
        if (i) co_await clock.sleep(std::chrono::milliseconds(500));
        // Three results: an order with an id is taken as sent, one without an id means not placed
        // and ends the search, and no result is asked for again after 500 ms, up to three times.
        auto found = co_await look_up_close_order(session, sym, cid);
        if (found && found->order_id) sent = found;
        else if (found) break;  // not placed
      }
      if (sent) logger->warn("[{}] emergency close {}: its answer was lost, the exchange holds it as order {}", sym, cid,
                             sent->order_id);
    }
    if (sent) {
      CloseOrderState st = *sent;
      // The first answer may show an order still working, and its executed quantity is not final
      // until the order ends or the follow limit is reached.
      if (!st.ended()) st = co_await follow_close_order(session, clock, sym, st, follow_bound, follow_every);
      if (deps_.book) deps_.book->close_followed(cid);
      if (!st.ended())
        logger->error("[{}] emergency close {} (order {}): its outcome is still unknown after {} s; filled so far {}",
                      sym, cid, st.order_id, follow_bound.count() / 1000, decimal_text(st.executed));
      if (!(st.executed > 0)) {
        if (st.ended())
          logger->warn("[{}] emergency close {} (order {}) ended {} without a fill", sym, cid, st.order_id, st.status);
        co_return std::nullopt;
      }
      // Written only when something filled, which lets close_unprotected read its initial 0 as "no
      // price".
      if (close_avg_price) *close_avg_price = st.avg_price;
      // A fill without a usable order id still delivers its price, so an empty result alone does
      // not prove that nothing was closed.
      if (st.order_id > 0) co_return st.order_id;
      co_return std::nullopt;
    }
    // No order was confirmed for this id, so the book's note on it is ended before a retry uses a
    // fresh one.
    if (deps_.book) deps_.book->close_followed(cid);
    if (!api) {
      logger->error("[{}] Ошибка аварийного закрытия: {}", sym, other_err);
      co_return std::nullopt;
    }
    // Each -2027 scales the quantity by 0.85 and fits it to the step: with step 0.01, 1.00 becomes
    // 0.85. Four sends allow three reductions, down to about 61% of the start.
    if (code == -2027) {
      const double next = scale_to_step(qty, 0.85, w.step);
      if (!(next > 0)) {
        logger->error("[{}] Аварийное закрытие: qty→0 после даунскейла — прекращаю попытки.", sym);
        co_return std::nullopt;
      }
      logger->warn("[{}] Аварийное закрытие -2027 → qty 0.85x: {} → {}", sym, decimal_text(qty), decimal_text(next));
      qty = next;
      continue;
    }
    // Taken as a sign that the position may be gone already, so it is logged as information and
    // not retried. Whether the position stays in the book is settled by close_unprotected.
    if (code == -4164 || code == -2022) {
      logger->info("[{}] reduceOnly MARKET reject на аварийном закрытии (code {}). Возможно, позиции уже нет.", sym, code);
      co_return std::nullopt;
    }
    logger->error("[{}] Аварийное закрытие не удалось: {}", sym, api_err);
    co_return std::nullopt;
  }
  // Reached when the fourth send was refused with -2027 as well.
  co_return std::nullopt;
}

}  // namespace qb
