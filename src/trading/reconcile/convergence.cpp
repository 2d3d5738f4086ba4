// The convergence check's comparison: the exchange's snapshot against the book and the journal.
#include "trading/reconcile/convergence.hpp"

#include "platform/base/cfg.hpp"
#include "platform/base/text.hpp"
#include "trading/journal/client_order_id.hpp"

#include <algorithm>
#include <cmath>

namespace qb {

namespace {

bool is_stop_type(const std::string& t) { return t == "STOP_MARKET" || t == "STOP"; }
bool is_take_type(const std::string& t) { return t == "TAKE_PROFIT_MARKET" || t == "TAKE_PROFIT" || t == "LIMIT"; }
std::string closing_side(const std::string& side) { return side == "SELL" ? "BUY" : "SELL"; }

// A is more protective than B for a position on `side`: closer to the price from the loss side.
bool more_protective(const std::string& side, double a, double b) { return side == "SELL" ? a < b : a > b; }

// An action about one tracked position.
ConvergeAction position_action(ConvergeKind kind, const TrackedPosition& p, std::string what = {}) {
  ConvergeAction a;
  a.kind = kind;
  a.symbol = p.symbol;
  a.position_key = p.key;
  a.intent_id = p.intent_id;
  a.side = p.side;
  a.what = std::move(what);
  return a;
}

struct ConvergeSymbol {
  std::vector<const TrackedPosition*> tracked;
  std::vector<const ExchangeOrder*> orders;
  const ExchangePosition* exchange = nullptr;
  std::vector<const PendingEntry*> pending;
  std::vector<const OpenIntent*> intents;
};

}  // namespace

bool has_own_prefix(const std::string& client_id, const std::string& prefix) {
  return has_own_client_id_prefix(client_id, prefix);
}

const char* converge_kind_name(ConvergeKind k) {
  switch (k) {
    case ConvergeKind::PlaceStop: return "place_stop";
    case ConvergeKind::CloseAtMarket: return "close_at_market";
    case ConvergeKind::AdoptStop: return "adopt_stop";
    case ConvergeKind::Cancel: return "cancel";
    case ConvergeKind::BookClose: return "book_close";
    case ConvergeKind::GrowPosition: return "grow_position";
    case ConvergeKind::LookUpEntry: return "look_up_entry";
    case ConvergeKind::RecoverIntent: return "recover_intent";
    case ConvergeKind::CheckOwner: return "check_owner";
    case ConvergeKind::Adopt: return "adopt";
    case ConvergeKind::Alert: return "alert";
  }
  return "?";
}

std::vector<ConvergeAction> converge(const ExchangeSnapshot& ex, const BotView& bot, const ConvergeSettings& st) {
  std::map<std::string, ConvergeSymbol> by;
  for (const auto& p : bot.positions) by[p.symbol].tracked.push_back(&p);
  for (const auto& o : ex.orders) by[o.symbol].orders.push_back(&o);
  for (const auto& p : ex.positions) by[p.symbol].exchange = &p;
  for (const auto& e : bot.pending) by[e.symbol].pending.push_back(&e);
  for (const auto& i : bot.intents) by[i.symbol].intents.push_back(&i);

  std::vector<ConvergeAction> out;
  int64_t seq = st.now_ms;
  auto own = [&](const ExchangeOrder& o) { return has_own_prefix(o.client_id, bot.prefix); };

  for (const auto& [sym, s] : by) {
    const double step = [&] {
      auto it = bot.steps.find(sym);
      return it != bot.steps.end() && it->second > 0 ? it->second : 1e-12;
    }();
    const bool orders_known = ex.orders_known(sym);
    const bool busy_symbol = bot.busy_symbols.count(sym) != 0;
    const double held = s.exchange ? std::fabs(s.exchange->amount) : 0.0;
    const double mark = s.exchange ? s.exchange->mark_price : 0.0;

    // An entry being opened there: its own path registers and protects it.
    if (busy_symbol) continue;
    // Entries of unknown outcome (given up by their sender, or long overdue) are looked up until
    // they are known.
    for (const auto* e : s.pending)
      if (e->unknown || e->age_sec >= st.lookup_after_sec) {
        ConvergeAction a;
        a.kind = ConvergeKind::LookUpEntry;
        a.symbol = sym;
        a.client_id = e->client_id;
        a.side = e->side;
        out.push_back(a);
      }
    // 1. Positions the book tracks.
    if (!s.tracked.empty()) {
      // What the bot holds: the book's quantity, or what its own entry has filled since.
      std::vector<double> own_qty;
      double bot_total = 0, external = 0;
      for (const auto* p : s.tracked) {
        double q = p->qty;
        if (auto f = ex.entry_fills.find(p->key); f != ex.entry_fills.end() && f->second.executed_qty > q + step / 2) {
          ConvergeAction a = position_action(ConvergeKind::GrowPosition, *p, "entry_filled");
          a.qty = f->second.executed_qty;
          a.price = f->second.avg_price;
          out.push_back(a);
          q = f->second.executed_qty;
        }
        own_qty.push_back(q);
        bot_total += q;
        external += std::max(0.0, p->external_qty);
      }
      // Closed or reduced on the exchange: booked, a person's added part taken first. The bot
      // keeps what the exchange still holds of its size, and its protection follows that size.
      const double bot_held = std::min(bot_total, held);
      if (held < bot_total + external - step / 2) {
        ConvergeAction a;
        a.kind = ConvergeKind::BookClose;
        a.symbol = sym;
        a.qty = bot_held;
        a.what = held > step / 2 ? "reduced" : "flat";
        out.push_back(a);
        if (!(held > step / 2)) continue;  // nothing left to protect
      }
      if (!orders_known) continue;
      std::set<int64_t> kept;
      bool any_busy = false;
      double left = bot_held;  // the earlier positions keep their size, a reduction takes the later ones
      for (std::size_t i = 0; i < s.tracked.size(); ++i) {
        const TrackedPosition* p = s.tracked[i];
        const double size = std::min(own_qty[i], std::max(0.0, left));
        left -= size;
        if (p->busy) {
          any_busy = true;
          continue;
        }
        if (!(size > step / 2)) continue;
        const std::string close_side = closing_side(p->side);
        auto covers = [&](const ExchangeOrder& o) {
          return is_stop_type(o.type) && o.side == close_side && o.reduce_only &&
                 (o.close_position || o.qty == 0 || o.qty >= size - step / 2);
        };
        auto is_current = [&](const ExchangeOrder& o) {
          return (p->stop_id && o.id == *p->stop_id) || (!p->stop_client_id.empty() && _cid_equiv(o.client_id, p->stop_client_id));
        };
        // Stops only ever move forward: a live stop of the bot tighter than the journal's current
        // one means the journal lags a move (killed before it was written).
        const ExchangeOrder* keep = nullptr;
        for (const auto* o : s.orders) {
          if (kept.count(o->id) || !covers(*o) || !(is_current(*o) || own(*o))) continue;
          if (!keep || more_protective(p->side, o->stop_price, keep->stop_price) ||
              (o->stop_price == keep->stop_price && is_current(*o) && !is_current(*keep)))
            keep = o;
        }
        if (keep) {
          kept.insert(keep->id);
          if (!keep->close_position && keep->qty > size + step / 2) {
            // Larger than what the bot holds (a reduction): a stop of the bot's size replaces it at
            // the same price, so it never closes more than the bot's.
            ConvergeAction a = position_action(ConvergeKind::PlaceStop, *p, "stop_oversize");
            a.qty = size;
            a.price = keep->stop_price;
            a.mark = mark;
            a.order = *keep;  // cancelled once the replacement is in place
            a.client_id = make_replacement_client_id(bot.prefix, sym, "S", seq++);
            out.push_back(a);
          } else if (!is_current(*keep)) {
            ConvergeAction a = position_action(ConvergeKind::AdoptStop, *p);
            a.price = keep->stop_price;
            a.order = *keep;
            out.push_back(a);
          }
        } else {
          // A stop of the bot's that is live but smaller than the size held: replaced.
          const ExchangeOrder* short_stop = nullptr;
          for (const auto* o : s.orders)
            if (is_stop_type(o->type) && o->side == close_side && o->reduce_only && (is_current(*o) || own(*o)))
              short_stop = o;
          ConvergeAction a = position_action(ConvergeKind::PlaceStop, *p, short_stop ? "stop_short" : "stop_missing");
          a.qty = size;
          a.price = p->stop_price;
          a.mark = mark;
          if (short_stop) a.order = *short_stop;  // cancelled once the replacement is in place
          if (!(p->stop_price > 0)) {
            a.kind = ConvergeKind::Alert;
            a.what = "no_stop_price";
          } else if (mark > 0 && (p->side == "SELL" ? mark >= p->stop_price : mark <= p->stop_price)) {
            a.kind = ConvergeKind::CloseAtMarket;
          } else {
            a.client_id = make_replacement_client_id(bot.prefix, sym, "S", seq++);
          }
          out.push_back(a);
        }
        // The take-profit: a missing one is reported only.
        if (p->tp_price > 0) {
          bool tp_live = false;
          for (const auto* o : s.orders)
            if (is_take_type(o->type) && o->side == close_side && o->reduce_only &&
                ((p->tp_id && o->id == *p->tp_id) || own(*o)))
              tp_live = true;
          if (!tp_live) {
            ConvergeAction a = position_action(ConvergeKind::Alert, *p, "tp_missing");
            a.price = p->tp_price;
            out.push_back(a);
          }
        }
      }
      // The bot's other stops on the symbol (the older one of a move, a duplicate): cancelled,
      // unless a position there is left to its own path right now.
      if (!any_busy && !kept.empty())
        for (const auto* o : s.orders)
          if (own(*o) && is_stop_type(o->type) && !kept.count(o->id)) {
            ConvergeAction a;
            a.kind = ConvergeKind::Cancel;
            a.symbol = sym;
            a.order = *o;
            a.what = "extra_stop";
            out.push_back(a);
          }
      continue;
    }

    // 2. A position of the account the book does not hold.
    if (s.exchange) {
      const std::string side = s.exchange->amount > 0 ? "BUY" : "SELL";
      // An entry on its way or being looked up is what this position may be.
      if (!s.pending.empty() || !bot.recovery_done) continue;
      if (!s.intents.empty()) {
        for (const auto* i : s.intents) {
          ConvergeAction a;
          a.kind = ConvergeKind::RecoverIntent;
          a.symbol = sym;
          a.intent_id = i->id;
          a.side = side;
          a.qty = held;
          out.push_back(a);
        }
        continue;
      }
      auto owner = ex.entry_owner.find(sym);
      ConvergeAction a;
      a.symbol = sym;
      a.side = side;
      a.qty = held;
      a.mark = mark;
      if (owner == ex.entry_owner.end()) a.kind = ConvergeKind::CheckOwner;
      else if (owner->second) a.kind = ConvergeKind::Adopt;
      else continue;  // someone else's: left alone
      out.push_back(a);
      continue;
    }

    // 3. A flat symbol: nothing of the bot's is left there, unless an entry is on its way.
    if (!orders_known || !s.pending.empty()) continue;
    for (const auto* o : s.orders) {
      if (!own(*o)) continue;
      if (!o->reduce_only && !s.intents.empty()) continue;  // an entry order of an unfinished intent
      ConvergeAction a;
      a.kind = ConvergeKind::Cancel;
      a.symbol = sym;
      a.order = *o;
      a.what = "flat_leftover";
      out.push_back(a);
    }
  }
  return out;
}

}  // namespace qb
