// The convergence check's comparison on a table of snapshots: exactly one covering stop per
// position, a missing stop placed again (or the position closed when it is crossed), a missing
// take-profit reported only, the bot's positions outside the book adopted, nothing of the bot's on
// a flat symbol, and someone else's positions and orders left alone.
#include "trading/journal/client_order_id.hpp"
#include "trading/reconcile/convergence.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qb;

namespace {

// One fixed moment in milliseconds, given to the check as its current time and to the builder of
// replacement ids, so the tests do not take the time from the machine.
constexpr int64_t kNow = 1'760'000'000'000;

// By default a reduce-only SELL stop for 1.0, the full size of the tracked() long, so it covers
// that position; a short needs side "BUY". Whose order it is follows from the client id: "QK_"
// marks the bot's, while "web_1" or "qk-1" is someone else's.
ExchangeOrder stop(int64_t id, const std::string& cid, double px, double qty = 1.0, const std::string& side = "SELL") {
  ExchangeOrder o;
  o.symbol = "ETHUSDT";
  o.id = id;
  o.algo = true;
  o.type = "STOP_MARKET";
  o.side = side;
  o.reduce_only = true;
  o.stop_price = px;
  o.qty = qty;
  o.client_id = cid;
  return o;
}

// Differs from stop() in its type alone, so the trigger price of a take-profit is in stop_price as
// well.
ExchangeOrder target(int64_t id, const std::string& cid, double px) {
  ExchangeOrder o = stop(id, cid, px);
  o.type = "TAKE_PROFIT_MARKET";
  return o;
}

// Takes the order by value, so the caller's original keeps its own symbol.
ExchangeOrder on(ExchangeOrder o, const std::string& symbol) {
  o.symbol = symbol;
  return o;
}

// A negative amount is a short. The mark price is what decides whether a missing stop can still be
// placed or has been crossed; at the default of 100 a long's stop at 95 is still ahead.
ExchangePosition held(double amount, double mark = 100.0, const std::string& symbol = "ETHUSDT") {
  return ExchangePosition{symbol, amount, 100.0, mark};
}

// A long of 1.0 whose order ids, 11 for the stop and 12 for the take-profit, match the orders the
// tables build. With both orders in the snapshot the position is fully protected and no action is
// expected; each case then departs from that state.
TrackedPosition tracked(double stop_px = 95.0, const std::string& stop_cid = "QK_ETHUSDT_B_1_S", int64_t stop_id = 11) {
  TrackedPosition p;
  p.key = "ETHUSDT_1";
  p.symbol = "ETHUSDT";
  p.side = "BUY";
  p.qty = 1.0;
  p.stop_price = stop_px;
  p.stop_client_id = stop_cid;
  p.stop_id = stop_id;
  p.tp_price = 110.0;
  p.tp_id = 12;
  p.intent_id = "i1";
  return p;
}

// One expected action, by what identifies it.
struct Want {
  // Kind and symbol are always compared. The other fields are compared only when they are set, so
  // zero or an empty text means "not checked": {Cancel, "ETHUSDT", 11} says nothing about price or
  // reason, and a case cannot demand that a price is 0.
  ConvergeKind kind;
  std::string symbol = "ETHUSDT";
  int64_t order_id = 0;   // Cancel/AdoptStop
  double price = 0;       // PlaceStop/CloseAtMarket/AdoptStop
  std::string what = {};  // Alert/PlaceStop
  double qty = 0;         // PlaceStop/CloseAtMarket/BookClose/GrowPosition
};

// The expected list is complete and ordered: an extra action fails the case as much as a missing
// one, and so does the right action in the wrong place.
struct Case {
  const char* name;
  ExchangeSnapshot ex;
  BotView bot;
  std::vector<Want> want;
};

ExchangeSnapshot snap(std::vector<ExchangePosition> p, std::vector<ExchangeOrder> o) {
  ExchangeSnapshot s;
  s.positions = std::move(p);
  s.orders = std::move(o);
  // Without this flag an order absent from the list cannot be taken as gone; the cases about
  // unread orders turn it off.
  s.all_orders_read = true;
  return s;
}

BotView view(std::vector<TrackedPosition> p = {}) {
  BotView v;
  v.positions = std::move(p);
  // Quantity steps for the two symbols the tables use; a case on another symbol would have to add
  // its own.
  v.steps["ETHUSDT"] = 0.001;
  v.steps["BTCUSDT"] = 0.001;
  return v;
}

// Runs the check on one case and compares the actions pairwise. The ASSERT macros leave this
// function only, so the remaining cases of a table still run after a failure.
void expect(const Case& c) {
  SCOPED_TRACE(c.name);
  ConvergeSettings st;
  st.now_ms = kNow;
  const auto got = converge(c.ex, c.bot, st);
  // The counts must agree before the loop indexes both lists. The lambda lists the actions
  // actually returned and is evaluated only when the assertion fails.
  ASSERT_EQ(got.size(), c.want.size()) << [&] {
    std::string s;
    for (const auto& a : got) s += std::string(converge_kind_name(a.kind)) + " " + a.symbol + " " + a.what + "; ";
    return s;
  }();
  for (std::size_t i = 0; i < got.size(); ++i) {
    const ConvergeAction& a = got[i];
    const Want& w = c.want[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(a.kind, w.kind) << converge_kind_name(a.kind);
    EXPECT_EQ(a.symbol, w.symbol);
    if (w.order_id) {
      // Asserted, not just expected, because the next line dereferences the order.
      ASSERT_TRUE(a.order.has_value());
      EXPECT_EQ(a.order->id, w.order_id);
    }
    if (w.price) {
      EXPECT_DOUBLE_EQ(a.price, w.price);
    }
    if (!w.what.empty()) {
      EXPECT_EQ(a.what, w.what);
    }
    if (w.qty) {
      EXPECT_DOUBLE_EQ(a.qty, w.qty);
    }
    if (a.kind == ConvergeKind::PlaceStop) {
      // A fresh id of the bot's, never one already used on the exchange.
      EXPECT_TRUE(has_own_prefix(a.client_id, "QK")) << a.client_id;
      // The exchange limits the length of a client id, and a longer one would have the stop
      // refused.
      EXPECT_LE(a.client_id.size(), CLIENT_ORDER_ID_MAX_LEN);
      for (const auto& o : c.ex.orders) EXPECT_NE(a.client_id, o.client_id);
      // Checked apart from the snapshot: when the stop is missing its id is no longer among the
      // orders, yet it has been used.
      EXPECT_NE(a.client_id, "QK_ETHUSDT_B_1_S");
    }
  }
}

}  // namespace

// Exactly one covering stop per position: the journal's current one; when the journal lags, the
// most protective live one (named in the book); the bot's other stops on the symbol cancelled.
TEST(Convergence, EachPositionKeepsExactlyOneCoveringStop) {
  // Present in nearly all cases so that no tp_missing alert joins the expected actions.
  const auto tp = target(12, "QK_ETHUSDT_B_1_T", 110.0);
  // For a long the most protective stop is the highest. Where the journal names order 7 at 90
  // while 95 and 100 are live, order 21 at 100 is adopted and order 11 cancelled; the same happens
  // when the journal names the live stop at 95. Adoption comes before the cancel, so the book
  // names the surviving stop before the other one goes. An undersized stop of 0.4 is not cancelled
  // in the check that places the full one, so the position is never without any stop in between.
  for (const Case& c : std::vector<Case>{
           {"protected: nothing to do", snap({held(1)}, {stop(11, "QK_ETHUSDT_B_1_S", 95.0), tp}), view({tracked()}), {}},
           {"a move killed before the old stop's cancel: the journal's new one kept",
            snap({held(1)}, {stop(11, "QK_ETHUSDT_B_1_S", 95.0), stop(21, "QK_ETHUSDT_SL_9_01000000", 100.0), tp}),
            view({tracked(100.0, "QK_ETHUSDT_SL_9_01000000", 21)}),
            {{ConvergeKind::Cancel, "ETHUSDT", 11}}},
           {"the journal lags the move: the most protective kept and named",
            snap({held(1)}, {stop(11, "QK_ETHUSDT_B_1_S", 95.0), stop(21, "QK_ETHUSDT_SL_9_01000000", 100.0), tp}),
            view({tracked(90.0, "QK_ETHUSDT_B_0_S", 7)}),
            {{ConvergeKind::AdoptStop, "ETHUSDT", 21, 100.0}, {ConvergeKind::Cancel, "ETHUSDT", 11}}},
           {"the journal's current is live, a tighter one of the bot's too: the journal lags, the tighter kept",
            snap({held(1)}, {stop(11, "QK_ETHUSDT_B_1_S", 95.0), stop(21, "QK_ETHUSDT_SL_9_01000000", 100.0), tp}),
            view({tracked()}),
            {{ConvergeKind::AdoptStop, "ETHUSDT", 21, 100.0}, {ConvergeKind::Cancel, "ETHUSDT", 11}}},
           {"a short keeps its lowest stop",
            snap({held(-1)}, {stop(31, "QK_ETHUSDT_SL_1_0", 104.0, 1, "BUY"), stop(32, "QK_ETHUSDT_SL_2_0", 102.0, 1, "BUY")}),
            [] {
              // The journal's stop, order 5 at 105, is not live. A short is hit by a rising price,
              // so of 104 and 102 the lower one protects most and is kept.
              auto p = tracked(105.0, "QK_old", 5);
              p.side = "SELL";
              // Zero means that no take-profit is expected, so its absence from the snapshot
              // raises no alert.
              p.tp_price = 0;
              return view({p});
            }(),
            {{ConvergeKind::AdoptStop, "ETHUSDT", 32, 102.0}, {ConvergeKind::Cancel, "ETHUSDT", 31}}},
           {"an undersized stop does not cover: a full one placed, the small one kept until then",
            snap({held(1)}, {stop(11, "QK_ETHUSDT_B_1_S", 95.0, 0.4), tp}), view({tracked()}),
            {{ConvergeKind::PlaceStop, "ETHUSDT", 0, 95.0, "stop_short", 1.0}}},
           {"a person's look-alike stops (another case, a dash) are not a second stop of the bot's",
            snap({held(1)}, {stop(11, "QK_ETHUSDT_B_1_S", 95.0), stop(51, "qk-1", 100.0), stop(52, "qk_2", 99.0),
                             stop(53, "QK-3", 98.0), tp}),
            view({tracked()}), {}},
           {"a stop move in flight is left to itself",
            snap({held(1)}, {stop(11, "QK_ETHUSDT_B_1_S", 95.0), stop(21, "QK_ETHUSDT_SL_9_0", 100.0), tp}),
            [] {
              auto p = tracked();
              // The same orders without this flag give an adoption and a cancel, as in the earlier
              // case with a tighter stop. While a move is under way both stops are normal, and
              // acting here would interfere with it.
              p.busy = true;
              return view({p});
            }(),
            {}},
       })
    expect(c);
}

// A stop that went missing (cancelled by someone else, expired) is placed again at the position's
// current stop price, or the position is closed at market when the price is already past it; a
// missing take-profit is only reported.
TEST(Convergence, AMissingStopIsPlacedAgainOrThePositionClosed) {
  const auto tp = target(12, "QK_ETHUSDT_B_1_T", 110.0);
  // The mark price separates the first two cases. A stop at 100 with the mark at 101 can still be
  // placed; a long's stop at 95 with the mark at 94 is already passed, so the position is closed.
  // The stop "web_1" at 96 would cover the size but is not the bot's, so the bot's own is placed
  // all the same. With no known stop price there is nothing to place or to compare with the mark,
  // which leaves an alert.
  for (const Case& c : std::vector<Case>{
           {"stop gone: placed again at the current (moved) price", snap({held(1, 101.0)}, {tp}),
            view({tracked(100.0, "QK_ETHUSDT_SL_9_0", 21)}), {{ConvergeKind::PlaceStop, "ETHUSDT", 0, 100.0, "stop_missing"}}},
           {"stop gone and crossed: closed at market", snap({held(1, 94.0)}, {tp}), view({tracked()}),
            {{ConvergeKind::CloseAtMarket, "ETHUSDT", 0, 95.0, "stop_missing"}}},
           {"a foreign stop does not cover the bot's quantity", snap({held(1)}, {stop(50, "web_1", 96.0), tp}),
            view({tracked()}), {{ConvergeKind::PlaceStop, "ETHUSDT", 0, 95.0}}},
           {"take-profit gone: reported only", snap({held(1)}, {stop(11, "QK_ETHUSDT_B_1_S", 95.0)}), view({tracked()}),
            {{ConvergeKind::Alert, "ETHUSDT", 0, 110.0, "tp_missing"}}},
           {"no stop price known: reported", snap({held(1)}, {tp}), view({tracked(0.0)}),
            {{ConvergeKind::Alert, "ETHUSDT", 0, 0, "no_stop_price"}}},
           {"orders of the symbol not read: nothing assumed",
            [] {
              auto s = snap({held(1)}, {});
              // An empty list here means "not read". Taken at face value it would yield a second
              // stop and a false take-profit alert.
              s.all_orders_read = false;
              return s;
            }(),
            view({tracked()}), {}},
       })
    expect(c);
}

// A position the exchange shows closed or reduced is booked first; what is left is protected in
// the same check.
TEST(Convergence, AClosedOrReducedPositionIsBooked) {
  // Booking comes first, so that the stop placed after it has the size that is left: 0.6, not the
  // recorded 1.0. In the flat case the leftover stop is not cancelled in the same check, because
  // the book still holds the position.
  for (const Case& c : std::vector<Case>{
           {"flat", snap({}, {stop(11, "QK_ETHUSDT_B_1_S", 95.0)}), view({tracked()}), {{ConvergeKind::BookClose}}},
           {"reduced, nothing of its protection left", snap({held(0.6)}, {}), view({tracked()}),
            {{ConvergeKind::BookClose},
             {ConvergeKind::PlaceStop, "ETHUSDT", 0, 95.0, "stop_missing", 0.6},
             {ConvergeKind::Alert, "ETHUSDT", 0, 110.0, "tp_missing"}}},
           {"a hand add counts", snap({held(1.3)}, {stop(11, "QK_ETHUSDT_B_1_S", 95.0), target(12, "QK_T", 110)}),
            [] {
              auto p = tracked();
              // Together 1.0 of the bot's and 0.5 added by hand make 1.5, so 1.3 held is a
              // reduction, even though it is more than the bot's own size.
              p.external_qty = 0.5;
              return view({p});
            }(),
            {{ConvergeKind::BookClose}}},
       })
    expect(c);
}

// A reduction the bot was not told of is booked, and the same check protects what is left with
// the exchange's size: no action on a symbol keeps the check from that symbol's stop. What a person
// added by hand is taken first by a reduction; only the rest is the bot's to book.
TEST(Convergence, AReductionNotToldOfIsBookedAndTheStopFollowsTheSize) {
  const auto tp = target(12, "QK_ETHUSDT_B_1_T", 110.0);
  const auto sl = stop(11, "QK_ETHUSDT_B_1_S", 95.0);
  // The bot's quantity stays at 1.0; ext is what a person added on top, so the exchange is
  // expected to hold 1.0 + ext.
  auto with_external = [](double ext) {
    auto p = tracked();
    p.external_qty = ext;
    return view({p});
  };
  // The quantity of a booking is what the bot has left, not what was taken: the smaller of its
  // size and the amount held. With 0.5 added by hand, 1.3 held leaves the bot 1.0, as the missing
  // 0.2 comes out of the person's part; 0.8 held leaves it 0.8. An oversized stop is replaced at
  // the price it has on the exchange, 96, not at the book's 95. With 1.5 held and a stop for 1.0
  // nothing is done, since the rest is not the bot's to cover.
  for (const Case& c : std::vector<Case>{
           {"reduced, its stop still there: booked, a stop of what is left replaces the larger one at its price",
            snap({held(0.6)}, {stop(11, "QK_ETHUSDT_B_1_S", 96.0), tp}), view({tracked()}),
            {{ConvergeKind::BookClose, "ETHUSDT", 0, 0, "reduced", 0.6},
             {ConvergeKind::PlaceStop, "ETHUSDT", 0, 96.0, "stop_oversize", 0.6}}},
           {"the replacement placed: the larger stop is a second stop", snap({held(0.6)}, {sl, stop(13, "QK_ETHUSDT_R_2_S", 95.0, 0.6), tp}),
            [] {
              auto p = tracked();
              // The state one check later: the book has the reduced size and names the
              // replacement, order 13. Order 11 sits at the same price but is too large, and now
              // that the replacement is live it can be cancelled.
              p.qty = 0.6;
              p.stop_client_id = "QK_ETHUSDT_R_2_S";
              p.stop_id = 13;
              return view({p});
            }(),
            {{ConvergeKind::Cancel, "ETHUSDT", 11}}},
           {"reduced and its stop cancelled: booked, a stop of what is left placed", snap({held(0.6)}, {tp}),
            view({tracked()}),
            {{ConvergeKind::BookClose, "ETHUSDT", 0, 0, "reduced", 0.6},
             {ConvergeKind::PlaceStop, "ETHUSDT", 0, 95.0, "stop_missing", 0.6}}},
           {"reduced, its stop cancelled and crossed: booked, what is left closed", snap({held(0.6, 94.0)}, {tp}),
            view({tracked()}),
            {{ConvergeKind::BookClose, "ETHUSDT", 0, 0, "reduced", 0.6},
             {ConvergeKind::CloseAtMarket, "ETHUSDT", 0, 95.0, "stop_missing", 0.6}}},
           {"flat: booked, nothing to protect", snap({}, {tp}), view({tracked()}),
            {{ConvergeKind::BookClose, "ETHUSDT", 0, 0, "flat"}}},
           {"a person's added part reduced, the stop cancelled: the bot's size covered", snap({held(1.3)}, {tp}),
            with_external(0.5),
            {{ConvergeKind::BookClose, "ETHUSDT", 0, 0, "reduced", 1.0},
             {ConvergeKind::PlaceStop, "ETHUSDT", 0, 95.0, "stop_missing", 1.0}}},
           {"reduced past a person's added part: the bot keeps what is held", snap({held(0.8)}, {tp}), with_external(0.5),
            {{ConvergeKind::BookClose, "ETHUSDT", 0, 0, "reduced", 0.8},
             {ConvergeKind::PlaceStop, "ETHUSDT", 0, 95.0, "stop_missing", 0.8}}},
           {"a person's quantity beside the bot's: the bot's stop covers the bot's size only",
            snap({held(1.5)}, {stop(11, "QK_ETHUSDT_B_1_S", 95.0, 1.0), tp}), with_external(0.5), {}},
       })
    expect(c);
}

// An entry still open when its position was registered fills further while the stream is away:
// its executed quantity is the bot's, the book and the stop grow to it; only what the exchange
// holds beyond it is a person's.
TEST(Convergence, AnEntrysLaterFillIsTheBotsAndCovered) {
  const auto tp = target(12, "QK_ETHUSDT_B_1_T", 110.0);
  // A position registered after part of its entry had filled. The open flag and the entry's client
  // id mark it as one whose executed quantity may still grow.
  auto open_entry = [](double qty) {
    auto p = tracked();
    p.qty = qty;
    p.entry_open = true;
    p.entry_client_id = "QK_ETHUSDT_B_1";
    return view({p});
  };
  auto read = [](ExchangeSnapshot s, double executed, bool open) {
    // Keyed by the position's key, not by its symbol. The price of 100 given here is the one
    // expected on each GrowPosition action.
    s.entry_fills["ETHUSDT_1"] = ExchangeSnapshot::EntryFill{executed, 100.0, open};
    return s;
  };
  // The entry's executed quantity sets the limit of the growth, not the amount held: with 1.5 held
  // and 1.0 executed the position grows to 1.0, and 0.5 stays a person's. If the entry executed
  // just the 0.4 already booked, the extra 0.6 held is not the bot's and nothing is done. In the
  // last case the growth to 1.0 precedes the booking down to 0.8, and a single stop for the final
  // 0.8 follows; one placed between those steps would have the wrong size.
  for (const Case& c : std::vector<Case>{
           {"the rest filled: grown, a stop of the whole size replaces the small one",
            read(snap({held(1.0)}, {stop(11, "QK_ETHUSDT_B_1_S", 95.0, 0.4), tp}), 1.0, false), open_entry(0.4),
            {{ConvergeKind::GrowPosition, "ETHUSDT", 0, 100.0, "entry_filled", 1.0},
             {ConvergeKind::PlaceStop, "ETHUSDT", 0, 95.0, "stop_short", 1.0}}},
           {"partly filled further, still open", read(snap({held(0.7)}, {stop(11, "QK_ETHUSDT_B_1_S", 95.0, 0.4), tp}), 0.7, true),
            open_entry(0.4),
            {{ConvergeKind::GrowPosition, "ETHUSDT", 0, 100.0, "entry_filled", 0.7},
             {ConvergeKind::PlaceStop, "ETHUSDT", 0, 95.0, "stop_short", 0.7}}},
           {"a person's quantity beyond the entry's: the bot's part only",
            read(snap({held(1.5)}, {stop(11, "QK_ETHUSDT_B_1_S", 95.0, 0.4), tp}), 1.0, false), open_entry(0.4),
            {{ConvergeKind::GrowPosition, "ETHUSDT", 0, 100.0, "entry_filled", 1.0},
             {ConvergeKind::PlaceStop, "ETHUSDT", 0, 95.0, "stop_short", 1.0}}},
           {"the entry explains nothing more: someone else's, left alone",
            read(snap({held(1.0)}, {stop(11, "QK_ETHUSDT_B_1_S", 95.0, 0.4), tp}), 0.4, true), open_entry(0.4), {}},
           {"filled further, then reduced by hand: grown, booked, the stop of what is held",
            read(snap({held(0.8)}, {stop(11, "QK_ETHUSDT_B_1_S", 95.0, 0.4), tp}), 1.0, false), open_entry(0.4),
            {{ConvergeKind::GrowPosition, "ETHUSDT", 0, 100.0, "entry_filled", 1.0},
             {ConvergeKind::BookClose, "ETHUSDT", 0, 0, "reduced", 0.8},
             {ConvergeKind::PlaceStop, "ETHUSDT", 0, 95.0, "stop_short", 0.8}}},
       })
    expect(c);
}

// The bot's positions on the exchange that the book lacks are registered and protected: by their
// intent, their pending entry (looked up once its sender gave it up), or an entry order carrying
// the bot's prefix; someone else's are left alone.
TEST(Convergence, TheBotsPositionsOutsideTheBookAreAdopted) {
  // Applies one change to a view with an empty book, so each case shows just the fact that decides
  // it.
  auto with = [](auto f) {
    BotView v = view();
    f(v);
    return v;
  };
  auto owner = [](bool own) {
    auto s = snap({held(1)}, {});
    // Three states count: no entry for the symbol asks for an ownership check, true leads to
    // adoption, and false leaves the position alone.
    s.entry_owner["ETHUSDT"] = own;
    return s;
  };
  // The book is empty and ETHUSDT is held in each case, so what else is known of the symbol
  // decides. For a pending entry it is the last field: true means the sender gave it up and it is
  // looked up, false leaves it to the sender. An open entry in progress, or a startup recovery
  // that has not run, holds back all action, because the position may be about to be registered by
  // others.
  for (const Case& c : std::vector<Case>{
           {"an unfinished intent", snap({held(1)}, {}),
            with([](BotView& v) { v.intents.push_back({"i9", "ETHUSDT", "entry_sent"}); }), {{ConvergeKind::RecoverIntent}}},
           {"a pending entry given up", snap({held(1)}, {}),
            with([](BotView& v) { v.pending.push_back({"QK_ETHUSDT_B_5_1", "ETHUSDT", "BUY", 5, true}); }),
            {{ConvergeKind::LookUpEntry}}},
           {"a pending entry still with its sender", snap({held(1)}, {}),
            with([](BotView& v) { v.pending.push_back({"QK_ETHUSDT_B_5_1", "ETHUSDT", "BUY", 5, false}); }), {}},
           {"an entry being opened", snap({held(1)}, {}), with([](BotView& v) { v.busy_symbols.insert("ETHUSDT"); }), {}},
           {"owner not known yet", snap({held(1)}, {}), view(), {{ConvergeKind::CheckOwner}}},
           {"the bot's entry order", owner(true), view(), {{ConvergeKind::Adopt}}},
           {"someone else's position and its orders", [&] {
              auto s = owner(false);
              // An order that is not the bot's, on a position that is not the bot's: neither may
              // be cancelled or covered.
              s.orders.push_back(stop(60, "web_stop", 90.0));
              return s;
            }(),
            view(), {}},
           {"the startup recovery has not run yet", snap({held(1)}, {}), with([](BotView& v) { v.recovery_done = false; }), {}},
       })
    expect(c);
}

// Nothing of the bot's stays on a flat symbol (neither the exchange nor the book holds a position
// and no entry is on its way); someone else's orders stay, and a manual position elsewhere leaves
// the bot's protected position untouched.
TEST(Convergence, NothingOfTheBotsStaysOnAFlatSymbol) {
  const auto tp = target(12, "QK_ETHUSDT_B_1_T", 110.0);
  // Built from a stop and turned into an opening order: a LIMIT buy that is not reduce-only, with
  // the bot's prefix.
  ExchangeOrder entry = on(stop(70, "QK_BTCUSDT_B_1_0", 0), "BTCUSDT");
  entry.type = "LIMIT";
  entry.reduce_only = false;
  entry.side = "BUY";
  // In the first case orders 41 and 42 carry the bot's prefix and go, while "web_x" stays. The
  // look-alikes "qk-1" and "Qk_" stay too, because the prefix is matched with its case and the
  // underscore.
  for (const Case& c : std::vector<Case>{
           {"leftover stop and take-profit after a close", snap({}, {on(stop(41, "QK_BTCUSDT_B_1_S", 95.0), "BTCUSDT"),
                                                                     on(target(42, "QK_BTCUSDT_B_1_T", 110), "BTCUSDT"),
                                                                     on(stop(43, "web_x", 95.0), "BTCUSDT")}),
            view(), {{ConvergeKind::Cancel, "BTCUSDT", 41, 0, "flat_leftover"}, {ConvergeKind::Cancel, "BTCUSDT", 42}}},
           {"a person's look-alike orders on a flat symbol stay",
            snap({}, {on(stop(44, "qk-1", 95.0), "BTCUSDT"), on(target(45, "Qk_BTCUSDT_1_T", 110), "BTCUSDT")}), view(), {}},
           {"an entry order of an unfinished intent stays", snap({}, {entry}),
            [] {
              auto v = view();
              // The unfinished intent is what keeps the entry order: the symbol is flat because
              // the entry has not filled yet.
              v.intents.push_back({"i2", "BTCUSDT", "entry_sent"});
              return v;
            }(),
            {}},
           {"an entry of unknown outcome on a flat symbol is looked up, its symbol left alone",
            snap({}, {on(stop(41, "QK_BTCUSDT_B_1_S", 95.0), "BTCUSDT")}),
            [] {
              auto v = view();
              // Still with its sender, but 200 here leads to a look-up where the 1 of the next
              // case does not. The bot's stop on the symbol stays in both, since the entry may yet
              // turn out to have filled.
              v.pending.push_back({"QK_BTCUSDT_B_2_0", "BTCUSDT", "BUY", 200, false});
              return v;
            }(),
            {{ConvergeKind::LookUpEntry, "BTCUSDT"}}},
           {"a pending entry's symbol is left alone", snap({}, {on(stop(41, "QK_BTCUSDT_B_1_S", 95.0), "BTCUSDT")}),
            [] {
              auto v = view();
              v.pending.push_back({"QK_BTCUSDT_B_2_0", "BTCUSDT", "BUY", 1, false});
              return v;
            }(),
            {}},
           {"orders not read there: nothing assumed",
            [] {
              auto s = snap({}, {on(stop(41, "QK_BTCUSDT_B_1_S", 95.0), "BTCUSDT")});
              s.all_orders_read = false;
              // Only ETHUSDT is marked as read, so the bot's leftover on BTCUSDT is not touched
              // although it is in the list.
              s.orders_read = {"ETHUSDT"};
              return s;
            }(),
            view(), {}},
           {"a manual position on another symbol and one added by hand on the bot's",
            [&] {
              // ETHUSDT holds the bot's 1.0 plus 0.5 by hand, matching external_qty below, so
              // there is neither growth nor reduction.
              auto s = snap({held(1.5), held(2, 100, "BTCUSDT")},
                            {stop(11, "QK_ETHUSDT_B_1_S", 95.0), tp, on(stop(44, "web_b", 90), "BTCUSDT")});
              // Without this answer the unknown BTCUSDT position would call for an ownership
              // check.
              s.entry_owner["BTCUSDT"] = false;
              return s;
            }(),
            [] {
              auto p = tracked();
              p.external_qty = 0.5;
              return view({p});
            }(),
            {}},
       })
    expect(c);
}

TEST(Convergence, ReplacementClientIdsAreFreshAndTheBots) {
  // A long symbol, to put the length limit under some strain; the second id is made one
  // millisecond later and must already differ.
  const std::string a = make_replacement_client_id("QK", "1000SHIBUSDT", "S", kNow);
  const std::string b = make_replacement_client_id("QK", "1000SHIBUSDT", "S", kNow + 1);
  EXPECT_NE(a, b);
  EXPECT_LE(a.size(), CLIENT_ORDER_ID_MAX_LEN);
  // Ownership has to be recognised from an algo order's clientAlgoId field too, or the bot would
  // treat its own replacement stop as foreign.
  EXPECT_TRUE(is_own_order(Json{{"clientAlgoId", a}}, "QK", {}));
  EXPECT_TRUE(has_own_prefix(a, "QK"));
  // Only the prefix as the bot writes it: the same case, then "_".
  for (const char* other : {"QKX_1", "qk-1", "qk_1", "QK-1", "Qk_1", "QK"})
    EXPECT_FALSE(has_own_prefix(other, "QK")) << other;
  // The comparison is exact in both directions: with "qk" as the prefix, "qk_1" belongs to the bot
  // and an id starting with "QK_" does not.
  EXPECT_FALSE(has_own_prefix(a, "qk"));
  EXPECT_TRUE(has_own_prefix("qk_1", "qk"));
}

TEST(Convergence, ExchangeAnswersAreReadOnce) {
  // The order type comes from orderType, not from algoType, the symbol is put in upper case, and
  // numbers sent as text are parsed.
  const auto algo = exchange_algo_order_of(Json{{"algoId", 7}, {"symbol", "ethusdt"}, {"algoType", "CONDITIONAL"},
                                                {"orderType", "STOP_MARKET"}, {"side", "SELL"}, {"quantity", "1.5"},
                                                {"triggerPrice", "95.5"}, {"reduceOnly", true}, {"clientAlgoId", "QK_a"}});
  ASSERT_TRUE(algo);
  EXPECT_TRUE(algo->algo && algo->reduce_only);
  EXPECT_EQ(algo->symbol, "ETHUSDT");
  EXPECT_EQ(algo->type, "STOP_MARKET");
  EXPECT_DOUBLE_EQ(algo->stop_price, 95.5);
  EXPECT_DOUBLE_EQ(algo->qty, 1.5);
  // The quantity is what is still open, 2 - 0.5 = 1.5. An order that closes the whole position
  // counts as reduce-only even when the exchange answers reduceOnly false.
  const auto reg = exchange_order_of(Json{{"orderId", 8}, {"symbol", "ETHUSDT"}, {"type", "LIMIT"}, {"side", "SELL"},
                                          {"origQty", "2"}, {"executedQty", "0.5"}, {"price", "110"},
                                          {"reduceOnly", false}, {"closePosition", true}, {"clientOrderId", "x"}});
  ASSERT_TRUE(reg);
  EXPECT_TRUE(reg->reduce_only && reg->close_position);
  EXPECT_DOUBLE_EQ(reg->qty, 1.5);
  // An answer without an order id gives no order.
  EXPECT_FALSE(exchange_order_of(Json{{"symbol", "ETHUSDT"}}));
  // A zero amount is no position at all, so a symbol that went flat does not appear as one of size
  // 0.
  EXPECT_FALSE(exchange_position_of(Json{{"symbol", "ETHUSDT"}, {"positionAmt", "0.000"}}));
  EXPECT_DOUBLE_EQ(exchange_position_of(Json{{"symbol", "ETHUSDT"}, {"positionAmt", "-0.5"}, {"markPrice", "99"}})->mark_price,
                   99.0);
}
