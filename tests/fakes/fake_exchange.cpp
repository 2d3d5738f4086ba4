/*
 * Simulates a futures exchange, with a few spot endpoints, in memory behind a loopback HTTP and
 * WebSocket server. An HTTP request enters handle(), which records it and passes it through
 * outage, weight limit, scripted answers, added routes and key and signature checks before an
 * endpoint branch reads or changes the State. The public methods work on that same State under one
 * mutex, so a test can set prices, fill orders or push stream events between requests. Plain
 * orders and algo orders live in separate maps, and triggering an algo order creates a plain child
 * order linked by its id. The constructor loads recorded data and registers the callbacks, start()
 * then runs the server, and the destructor stops it.
 */
#include "fakes/fake_exchange.hpp"

#include "platform/exchange/futures_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

namespace qb::fakes {

namespace {

// Order types that the plain order endpoint refuses with -4120 and the algo endpoint requires.
// Lookups are made with upper-cased text, so entries here must be in upper case.
const std::set<std::string> kConditional = {"STOP", "STOP_MARKET", "TAKE_PROFIT", "TAKE_PROFIT_MARKET",
                                            "TRAILING_STOP_MARKET"};

std::string num(double v) {
  if (!std::isfinite(v)) return "0";
  // Negative zero also compares equal to 0, so it is written as "0" and not "-0".
  if (v == 0) return "0";
  char buf[128];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  // A very large value such as 1e300 needs over 300 digits and does not fit the buffer; to_chars
  // then reports an error and fmt writes the number instead.
  return r.ec == std::errc() ? std::string(buf, r.ptr) : fmt::format("{}", v);
}

// Quantities are kept in whole units of 1e-8 like the exchange's fixed decimals, so that
// 0.3 + 0.4 is 0.7 and 1.0 - 0.7 is 0.3, with no float noise.
int64_t qty_units(double v) { return std::llround(v * 1e8); }
double from_qty_units(int64_t u) { return static_cast<double>(u) / 1e8; }
// Each operand is rounded to whole units before the integer sum, so a part finer than 1e-8 is
// lost: 0.000000004 counts as 0. Pass a negative b to subtract.
double qty_add(double a, double b) { return from_qty_units(qty_units(a) + qty_units(b)); }

// The cast to unsigned char is needed because toupper is undefined for negative char values.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Accepts a parameter only when the whole text is a number; absent, empty and malformed values all
// give nullopt, so callers handle them in one place.
std::optional<double> to_double(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    double d = std::stod(*s, &used);
    // stod stops at the first character it cannot read. For "1.5x" it uses 3 of 4 characters, so
    // the text is refused and not read as 1.5.
    if (used != s->size()) return std::nullopt;
    return d;
  } catch (...) {
    // stod throws both for text with no number and for one out of range; either counts as
    // malformed.
    return std::nullopt;
  }
}

// Follows the same rules as to_double for whole numbers: "1.5" is refused, because stoll uses 1 of
// its 3 characters.
std::optional<int64_t> to_int(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    long long v = std::stoll(*s, &used);
    if (used != s->size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

// "TRUE", "True" and "1" are true; an absent parameter and any other text, such as "yes", are
// false.
bool truthy_text(const std::optional<std::string>& s) {
  if (!s) return false;
  std::string l = *s;
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return l == "true" || l == "1";
}

// A file that cannot be opened and one that does not parse both give nullopt, so the constructor
// can skip it and carry on.
std::optional<Json> read_json_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    return Json::parse(ss.str());
  } catch (...) {
    return std::nullopt;
  }
}

// Removes the signature pair from a raw query/body text; true when one was found.
bool strip_signature(std::string& s, std::string& sig) {
  // The name must stand at the very start or right after '&', so a parameter whose name merely
  // ends in "signature" is not taken for it.
  std::size_t pos = std::string::npos;
  if (s.rfind("signature=", 0) == 0) {
    pos = 0;
  } else {
    auto p = s.find("&signature=");
    if (p != std::string::npos) pos = p;
  }
  if (pos == std::string::npos) return false;
  std::size_t vstart = s.find('=', pos) + 1;
  std::size_t vend = s.find('&', vstart);
  sig = s.substr(vstart, vend == std::string::npos ? std::string::npos : vend - vstart);
  // Inside the text the pair goes together with its leading '&'. For "a=1&signature=ab&b=2", pos
  // is 3 and vend is 16, so characters 3 to 15 go and "a=1&b=2" remains.
  std::size_t erase_end = vend == std::string::npos ? s.size() : vend;
  std::size_t erase_begin = pos;
  // At the start there is no leading '&' to remove, so the one after the value goes:
  // "signature=ab&b=2" becomes "b=2".
  if (pos == 0 && vend != std::string::npos) erase_end = vend + 1;  // "signature=..&rest"
  s.erase(erase_begin, erase_end - erase_begin);
  return true;
}

struct ApiError {
  int code;
  std::string msg;
  int status = 400;
};

}  // namespace

// ---- ScriptedReply / RecordedRequest -------------------------------------------------------------

ScriptedReply ScriptedReply::error(int code, std::string msg, int status) {
  // Only status, code and msg are filled in; handle() builds the JSON error body from code and msg
  // when it answers.
  ScriptedReply r;
  r.status = status;
  r.code = code;
  r.msg = std::move(msg);
  return r;
}

// With the body code the reply is a JSON error -1003; without it the client has nothing but the
// HTTP status and an optional Retry-After header to go by.
ScriptedReply ScriptedReply::rate_limit(std::optional<std::string> retry_after, bool with_body_code, int status) {
  ScriptedReply r;
  r.status = status;
  r.retry_after = std::move(retry_after);
  if (with_body_code) {
    r.code = -1003;
    r.msg = "Too many requests; current limit of IP is 2400 requests per minute.";
  } else {
    // A single space counts as a non-empty body, so handle() sends it as plain text that holds no
    // JSON.
    r.body = " ";
  }
  return r;
}

ScriptedReply ScriptedReply::delayed(std::chrono::milliseconds d) {
  ScriptedReply r;
  r.delay = d;
  // pass_through lets the request reach its endpoint, so it still has its full effect and the
  // response merely carries the delay.
  r.pass_through = true;
  return r;
}

// The request is answered by the script alone and never reaches an endpoint, so no order is placed
// or cancelled by it. Use answer_lost for the case where the effect stays.
ScriptedReply ScriptedReply::dropped() {
  ScriptedReply r;
  r.drop = true;
  return r;
}

// Combines drop and pass_through: the endpoint runs and changes the state, then the connection is
// dropped. A client that sends an order this way must look it up to learn that it exists.
ScriptedReply ScriptedReply::answer_lost(std::chrono::milliseconds d) {
  ScriptedReply r;
  r.delay = d;
  r.drop = true;
  r.pass_through = true;
  return r;
}

// The endpoint runs first, then with_delay() in handle() replaces status and body with this error,
// so an order can exist although the client was told of a failure.
ScriptedReply ScriptedReply::handled_then_error(int code, std::string msg, int status, std::chrono::milliseconds d) {
  ScriptedReply r = error(code, std::move(msg), status);
  r.delay = d;
  r.pass_through = true;
  return r;
}

// Returns a changed copy, so it can be chained onto a factory, as in
// dropped().when_param("symbol"). The script then stays queued until a request carries that
// parameter.
ScriptedReply ScriptedReply::when_param(std::string param) const {
  ScriptedReply r = *this;
  r.only_with_param = std::move(param);
  return r;
}

// When a name is repeated the first value wins, as in the lookup that handle() uses.
std::optional<std::string> RecordedRequest::param(const std::string& name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return std::nullopt;
}

// ---- state -----------------------------------------------------------------------------------------

struct FakeExchange::State {
  // Guards the fields below. It is recursive, so a thread that already holds it can enter another
  // method that locks it.
  mutable std::recursive_mutex mu;
  // Not owned: a clock passed in the options must outlive the fake, since each time reading goes
  // through it.
  const Clock* clock = nullptr;
  // Added to each clock reading, so changing it also moves order times, the weight minute, the
  // listen key's expiry and the end of an outage.
  int64_t offset_ms = 0;
  // Last price per symbol. It serves as the fill price of market orders, the mark price of
  // positions and the centre of computed books.
  std::map<std::string, double> prices;
  Json exchange_info = Json::object();
  // Rows by (symbol, interval). The setters keep a key either here or in generated, never in both.
  std::map<std::pair<std::string, std::string>, Json> klines;
  // Holds just the parameters of a kline series; its rows are computed when a request asks for
  // them, so a long series takes no memory.
  struct Generated {
    int64_t start_ms = 0;
    int count = 0;
    double base_price = 0;
  };
  std::map<std::pair<std::string, std::string>, Generated> generated;
  // A ticker stored here replaces the computed 24-hour ticker of that symbol as a whole.
  std::map<std::string, Json> tickers;
  // Wallet balances without unrealized profit, which is added when an account answer is built.
  // Fills book their result on the USDT entry.
  std::map<std::string, double> balances;
  struct Pos {
    // Signed amount: positive is long, negative is short, zero is flat.
    double amt = 0;
    double entry = 0;
    int64_t update = 0;
  };
  std::map<std::string, Pos> positions;
  // Keyed by an id that only grows, so walking the map forwards gives the order of placement and
  // walking it backwards gives the newest first. Lookups by client id rely on this.
  std::map<int64_t, Json> orders;
  std::map<int64_t, Json> algos;
  std::vector<Json> trades;
  int64_t next_order_id = 1000001;
  int64_t next_algo_id = 5000001;
  int64_t next_trade_id = 1;
  // An empty method matches any HTTP method. remaining counts down with each match, and the script
  // is removed when it reaches zero.
  struct Script {
    std::string path, method;
    ScriptedReply reply;
    int remaining;
  };
  std::deque<Script> scripts;
  std::vector<RecordedRequest> requests;
  std::vector<std::tuple<std::string, std::string, Route>> routes;
  int weight = 0;
  // No real minute number is -1, so the first request starts a fresh count unless
  // set_used_weight_1m ran before it.
  int64_t weight_minute = -1;
  std::map<std::string, double> open_interest;  // symbol -> open interest (default 1000)
  std::map<std::string, Json> spot_books;       // symbol -> spot book {bids, asks}
  bool fill_market = true;
  // REST outage: on, with its end on the fake's clock (0: until turned off); armed after an entry.
  bool outage_on = false;
  int64_t outage_until = 0;
  // Length of an outage that waits for the next market order that is not reduce-only; empty when
  // none is armed.
  std::optional<int64_t> outage_after_entry_ms;
  // There is no timer: the outage ends when the first check at or after outage_until switches it
  // off. Ask here and do not read outage_on directly, which can be out of date.
  bool outage_now() {
    if (outage_on && outage_until > 0 && now() >= outage_until) outage_on = false;
    return outage_on;
  }
  void start_outage(int64_t for_ms) {
    outage_on = true;
    // Turns a length into an end time: at 10000 with 3000 ms the outage ends at 13000. Zero or a
    // negative length leaves it open-ended.
    outage_until = for_ms > 0 ? now() + for_ms : 0;
  }
  double commission_rate = 0.0004;
  std::string commission_asset = "USDT";
  // user-data stream key
  std::string listen_key;
  // In milliseconds on the fake's clock. The key is already gone at this exact moment, because
  // active_key compares with >=.
  int64_t listen_key_expiry = 0;
  std::vector<std::string> issued_keys;
  // WebSocket connections and scripts
  struct WsConn {
    // Filled in when the connection opens. Its open flag is not updated here, so current state
    // must come from is_open().
    WsConnectionInfo info;
    // A weak pointer, so this record does not keep a finished socket alive and can still be listed
    // after it has gone.
    std::weak_ptr<net::ServerWebSocket> ws;
    bool is_open() const {
      auto p = ws.lock();
      return p && p->is_open();
    }
  };
  // Entries are appended at each opening and stay after a close, so this is a history of
  // connections as well as the list of send targets.
  std::vector<WsConn> ws_conns;
  // Each newly opened connection of the matching kind takes one script from the front.
  std::deque<WsScript> market_scripts, user_scripts;

  // The active key, cleared once its validity has run out.
  const std::string& active_key() {
    // Expiry is noticed on access, so code that needs a valid key must come through here. The
    // returned reference points at the live field: copy it before anything clears the key.
    if (!listen_key.empty() && now() >= listen_key_expiry) listen_key.clear();
    return listen_key;
  }

  int64_t now() const { return clock->now_ms() + offset_ms; }

  // Being known is weaker than having a price: a symbol that appears just in the exchange info or
  // in kline data passes here. Code that needs a price has to look it up separately.
  bool symbol_known(const std::string& s) const {
    if (prices.count(s)) return true;
    if (exchange_info.contains("symbols"))
      for (const auto& e : exchange_info["symbols"])
        if (e.value("symbol", "") == s) return true;
    for (const auto& [k, v] : klines)
      if (k.first == s) return true;
    for (const auto& [k, v] : generated)
      if (k.first == s) return true;
    return false;
  }

  // A symbol without an entry gives a flat position of zeros and not an error.
  Json position_json(const std::string& sym) const {
    Pos p;
    if (auto it = positions.find(sym); it != positions.end()) p = it->second;
    // With no price the entry price stands in as the mark, which makes the unrealized profit 0.
    double mark = prices.count(sym) ? prices.at(sym) : p.entry;
    // The signed amount makes the formula work for both directions: short 0.5 from 100 with the
    // mark at 90 gives -0.5 * -10 = 5.
    double upnl = p.amt * (mark - p.entry);
    return Json{{"symbol", sym},
                {"positionAmt", num(p.amt)},
                {"entryPrice", num(p.entry)},
                {"breakEvenPrice", num(p.entry)},
                {"markPrice", num(mark)},
                {"unRealizedProfit", num(upnl)},
                {"liquidationPrice", "0"},
                {"leverage", "10"},
                {"maxNotionalValue", "1000000"},
                {"marginType", "cross"},
                {"isolatedMargin", "0"},
                {"isAutoAddMargin", "false"},
                {"positionSide", "BOTH"},
                {"notional", num(p.amt * mark)},
                {"isolatedWallet", "0"},
                {"updateTime", p.update}};
  }

  // Sums over all positions with the same mark rule as position_json, so account totals agree with
  // the rows of the single positions.
  double unrealized() const {
    double u = 0;
    for (const auto& [s, p] : positions) {
      double mark = prices.count(s) ? prices.at(s) : p.entry;
      u += p.amt * (mark - p.entry);
    }
    return u;
  }

  static bool is_open_status(const std::string& s) { return s == "NEW" || s == "PARTIALLY_FILLED"; }

  // Applies a fill of `qty` at `price` to the order, the position, the balance and the trades.
  void apply_fill(Json& o, double price, double qty) {
    // The order must have the shape new_order gives it, because amounts are read back from their
    // decimal text. Only the passed Json is changed; a caller that works on a copy has to store it
    // afterwards.
    const std::string sym = o["symbol"];
    const bool buy = o["side"] == "BUY";
    const double signed_qty = buy ? qty : -qty;
    // Creates a flat position when the symbol has none yet.
    Pos& p = positions[sym];
    double realized = 0;
    // A flat position, or a fill in the position's own direction, opens or adds; nothing is
    // realized.
    if (p.amt == 0 || (p.amt > 0) == buy) {
      double total = std::fabs(p.amt) + qty;
      // The entry price is the average weighted by size: 1 held at 100 plus 3 bought at 120 gives
      // (100 + 360) / 4 = 115.
      p.entry = total > 0 ? (std::fabs(p.amt) * p.entry + qty * price) / total : 0;
      p.amt = qty_add(p.amt, signed_qty);
    } else {
      // Profit is realized on no more than what is held: selling 5 against a long of 2 closes 2.
      double closing = std::min(std::fabs(p.amt), qty);
      // The last factor turns the sign for shorts: a short from 100 closed at 90 realizes (90 -
      // 100) * -1 = 10 per unit.
      realized = (price - p.entry) * closing * (p.amt > 0 ? 1 : -1);
      double new_amt = qty_add(p.amt, signed_qty);
      if (std::fabs(new_amt) < 1e-12) new_amt = 0;
      // The fill went through zero to the other side. Long 2 minus a sale of 5 leaves short 3, and
      // that rest was opened at this fill's price.
      if (new_amt != 0 && ((new_amt > 0) != (p.amt > 0))) p.entry = price;
      // A closed position keeps its map entry with amount and entry price zero, so readers that
      // want open positions have to filter on the amount.
      if (new_amt == 0) p.entry = 0;
      p.amt = new_amt;
    }
    const int64_t t = now();
    p.update = t;
    // Charged on the notional of each fill: 0.5 at 20000 with a rate of 0.0004 costs 4, which is
    // taken off the balance together with booking the realized result.
    const double commission = qty * price * commission_rate;
    balances["USDT"] += realized - commission;
    // Summing in whole units lets partial fills such as 0.1 and 0.2 reach an original 0.3 exactly,
    // so the last one is seen as completing the order.
    double executed = qty_add(std::stod(o["executedQty"].get<std::string>()), qty);
    double cum = std::stod(o["cumQuote"].get<std::string>()) + qty * price;
    o["executedQty"] = num(executed);
    o["cumQuote"] = num(cum);
    // The average comes from the totals so far: 1 at 100 and 1 at 110 give 210 / 2 = 105.
    o["avgPrice"] = num(executed > 0 ? cum / executed : 0);
    double orig = std::stod(o["origQty"].get<std::string>());
    // An order without an original size counts as filled by its first fill; otherwise the tiny
    // margin absorbs rounding in the comparison.
    o["status"] = (orig <= 0 || executed + 1e-12 >= orig) ? "FILLED" : "PARTIALLY_FILLED";
    o["updateTime"] = t;
    // Appended in the order of filling with rising ids. order_update_of searches from the back to
    // find an order's latest fill.
    trades.push_back(Json{{"symbol", sym},
                          {"id", next_trade_id++},
                          {"orderId", o["orderId"]},
                          {"side", o["side"]},
                          {"price", num(price)},
                          {"qty", num(qty)},
                          {"realizedPnl", num(realized)},
                          {"marginAsset", "USDT"},
                          {"quoteQty", num(qty * price)},
                          {"commission", num(commission)},
                          {"commissionAsset", commission_asset},
                          {"time", t},
                          {"positionSide", "BOTH"},
                          {"buyer", buy},
                          {"maker", o["type"] == "LIMIT"}});
  }

  // Builds the order and uses up an id but does not store it, so the caller can apply a fill or
  // change the status first and then put the finished Json into orders.
  Json new_order(const std::string& sym, const std::string& side, const std::string& type, double qty, double price,
                 const std::string& cid, bool reduce_only, bool close_position, double stop_price,
                 const std::string& tif, const std::string& working_type) {
    const int64_t id = next_order_id++;
    const int64_t t = now();
    return Json{{"orderId", id},
                {"symbol", sym},
                {"status", "NEW"},
                {"clientOrderId", cid.empty() ? fmt::format("fake_{}", id) : cid},
                {"price", num(price)},
                {"avgPrice", "0"},
                {"origQty", num(qty)},
                {"executedQty", "0"},
                {"cumQty", "0"},
                {"cumQuote", "0"},
                {"timeInForce", tif.empty() ? "GTC" : tif},
                {"type", type},
                {"reduceOnly", reduce_only},
                {"closePosition", close_position},
                {"side", side},
                {"positionSide", "BOTH"},
                {"stopPrice", num(stop_price)},
                {"workingType", working_type.empty() ? "CONTRACT_PRICE" : working_type},
                {"priceProtect", false},
                {"origType", type},
                {"time", t},
                {"updateTime", t}};
  }

  // A person's orders (algo?, id) as they were placed, for person_orders_untouched.
  std::vector<std::pair<bool, int64_t>> person_orders;
  // Runs parallel to person_orders: entry i is the Json of order i as placed. Both vectors must be
  // appended to together.
  std::vector<Json> person_snapshots;
  bool reject_used_client_ids = false;  // any earlier order's id, not only an open one's
  // Searches plain and algo orders alike, so the two kinds share one set of client ids. By default
  // a closed order frees its id; with the flag on, an id stays taken.
  bool client_id_in_use(const std::string& cid) const {
    if (reject_used_client_ids) {
      for (const auto& [id, o] : orders)
        if (o["clientOrderId"] == cid) return true;
      for (const auto& [id, a] : algos)
        if (a["clientAlgoId"] == cid) return true;
    }
    for (const auto& [id, o] : orders)
      if (o["clientOrderId"] == cid && is_open_status(o["status"])) return true;
    for (const auto& [id, a] : algos)
      if (a["clientAlgoId"] == cid && a["algoStatus"] == "NEW") return true;
    return false;
  }
};

// ---- construction ------------------------------------------------------------------------------------

FakeExchange::FakeExchange(FakeExchangeOptions opts) : opts_(std::move(opts)), st_(std::make_unique<State>()) {
  st_->clock = opts_.clock ? opts_.clock : &system_clock();
  st_->balances["USDT"] = opts_.usdt_balance;
  st_->commission_rate = opts_.commission_rate;
  std::filesystem::path dir = opts_.data_dir;
  // Without a data directory the path is found from this source file: from tests/fakes up to
  // tests, then data/exchange. The source tree therefore has to be present at run time.
  if (dir.empty()) dir = std::filesystem::path(__FILE__).parent_path().parent_path() / "data" / "exchange";
  if (auto info = read_json_file(dir / "exchange_info.json")) st_->exchange_info = *info;
  // With an error code the iterator of a missing directory is simply empty and nothing is thrown,
  // so the fake starts without recorded data.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("klines_", 0) != 0 || entry.path().extension() != ".json") continue;
    // 7 is the length of "klines_": the file klines_BTCUSDT_1m.json leaves "BTCUSDT_1m".
    std::string stem = entry.path().stem().string().substr(7);  // SYMBOL_interval
    // Splits at the last underscore, so a symbol may contain one itself: "A_B_1m" gives "A_B" and
    // "1m".
    auto us = stem.rfind('_');
    if (us == std::string::npos) continue;
    auto rows = read_json_file(entry.path());
    if (!rows || !rows->is_array()) continue;
    std::string sym = stem.substr(0, us), interval = stem.substr(us + 1);
    // The starting price is the close, at index 4, of the last one-minute row. It has to be read
    // before the rows are moved away on the next line.
    if (!rows->empty() && interval == "1m") st_->prices[sym] = std::stod(rows->back()[4].get<std::string>());
    st_->klines[{sym, interval}] = std::move(*rows);
  }
  server_ = std::make_unique<net::LoopbackServer>();
  // The callbacks capture this and use st_, so the server must be stopped before the fake's
  // members are destroyed.
  server_->on_http([this](const net::ServerRequest& req) { return handle(req); });
  server_->on_ws_open([this](std::shared_ptr<net::ServerWebSocket> ws) { on_ws_open(ws); });
}

// Runs before any member is destroyed, so the callbacks still find their state while the server is
// shutting down.
FakeExchange::~FakeExchange() { stop(); }

void FakeExchange::start() { server_->start(); }
void FakeExchange::stop() {
  if (server_) server_->stop();
}
std::string FakeExchange::http_base() const { return server_->http_base(); }
std::string FakeExchange::ws_base() const { return server_->ws_base(); }
net::LoopbackServer& FakeExchange::server() { return *server_; }

// Changes the environment of the whole process and overwrites values already there. Code that has
// read these variables earlier keeps its old ones, so call this before the client is set up.
void FakeExchange::install_env() const {
  ::setenv("QUORVEL_EXCHANGE_REST_URL", http_base().c_str(), 1);
  ::setenv("QUORVEL_SPOT_REST_URL", http_base().c_str(), 1);
  ::setenv("BINANCE_API_KEY", opts_.api_key.c_str(), 1);
  ::setenv("BINANCE_API_SECRET", opts_.api_secret.c_str(), 1);
}

// ---- public state access -------------------------------------------------------------------------------

void FakeExchange::set_server_time_offset_ms(int64_t offset_ms) {
  std::lock_guard lk(st_->mu);
  st_->offset_ms = offset_ms;
}
int64_t FakeExchange::server_time_ms() const {
  std::lock_guard lk(st_->mu);
  return st_->now();
}
// Changes the price and nothing else: resting orders are not matched and algo orders are not
// triggered by it. Use fill_order and trigger_algo_order for that.
void FakeExchange::set_price(const std::string& symbol, double p) {
  std::lock_guard lk(st_->mu);
  st_->prices[symbol] = p;
}
std::optional<double> FakeExchange::price(const std::string& symbol) const {
  std::lock_guard lk(st_->mu);
  auto it = st_->prices.find(symbol);
  if (it == st_->prices.end()) return std::nullopt;
  return it->second;
}
void FakeExchange::set_exchange_info(Json info) {
  std::lock_guard lk(st_->mu);
  st_->exchange_info = std::move(info);
}
Json FakeExchange::exchange_info() const {
  std::lock_guard lk(st_->mu);
  return st_->exchange_info;
}
// The generated series of this key is dropped because handle() looks there first and would
// otherwise never reach these rows.
void FakeExchange::set_klines(const std::string& symbol, const std::string& interval, Json rows) {
  std::lock_guard lk(st_->mu);
  st_->generated.erase({symbol, interval});
  st_->klines[{symbol, interval}] = std::move(rows);
}
// Replaces stored rows of the same key. The arguments are kept as they are, and rows are worked
// out per request.
void FakeExchange::set_generated_klines(const std::string& symbol, const std::string& interval, int64_t start_ms,
                                        int count, double base_price) {
  std::lock_guard lk(st_->mu);
  st_->klines.erase({symbol, interval});
  st_->generated[{symbol, interval}] = State::Generated{start_ms, count, base_price};
}
void FakeExchange::set_ticker_24h(const std::string& symbol, Json ticker) {
  std::lock_guard lk(st_->mu);
  st_->tickers[symbol] = std::move(ticker);
}

// Returns 0 for an interval that is not listed. The klines endpoint uses that to refuse the
// request, which also keeps a zero step out of its divisions.
int64_t FakeExchange::interval_ms(const std::string& interval) {
  static const std::map<std::string, int64_t> m = {
      {"1m", 60'000},       {"3m", 180'000},      {"5m", 300'000},       {"15m", 900'000},
      {"30m", 1'800'000},   {"1h", 3'600'000},    {"2h", 7'200'000},     {"4h", 14'400'000},
      {"6h", 21'600'000},   {"8h", 28'800'000},   {"12h", 43'200'000},   {"1d", 86'400'000}};
  auto it = m.find(interval);
  return it == m.end() ? 0 : it->second;
}

namespace {
// Depends on nothing but its arguments, so a bar has the same close in every answer. Two sine
// waves of 1% and 0.2% keep it within 1.2% of the base price.
double generated_close(double base_price, int64_t i) {
  const double x = static_cast<double>(i);
  return base_price * (1.0 + 0.01 * std::sin(x / 20.0) + 0.002 * std::sin(x / 3.0));
}
}  // namespace

// Each row is computed from its index alone, so any part of a series equals the same part of the
// full one. An unknown interval falls back to one minute.
Json FakeExchange::generated_kline(const std::string& interval, int64_t start_ms, int64_t i, double base_price) {
  const int64_t step = interval_ms(interval) > 0 ? interval_ms(interval) : 60'000;
  const double close = generated_close(base_price, i);
  // Opens at the close of the bar before, so neighbouring bars join without a gap; bar 0 opens at
  // the base price.
  const double open = i == 0 ? base_price : generated_close(base_price, i - 1);
  // The wicks reach 0.08% beyond the body, so for a positive base price high is above and low is
  // below both open and close.
  const double high = std::max(open, close) * 1.0008;
  const double low = std::min(open, close) * 0.9992;
  // Cycles through 100, 105 and so on up to 145, then starts again every ten bars.
  const double vol = 100.0 + static_cast<double>(i % 10) * 5.0;
  // With start 0 and one-minute bars, bar 2 opens at 120000 and its close time below is 179999,
  // one millisecond before bar 3.
  const int64_t t = start_ms + step * i;
  return Json::array({t, num(open), num(high), num(low), num(close), num(vol), t + step - 1, num(vol * close),
                      50 + i % 7, num(vol / 2), num(vol * close / 2), "0"});
}

Json FakeExchange::generate_klines(const std::string& interval, int64_t start_ms, int count, double base_price) {
  Json rows = Json::array();
  for (int i = 0; i < count; ++i) rows.push_back(generated_kline(interval, start_ms, i, base_price));
  return rows;
}

void FakeExchange::set_balance(const std::string& asset, double wallet_balance) {
  std::lock_guard lk(st_->mu);
  st_->balances[asset] = wallet_balance;
}
double FakeExchange::balance(const std::string& asset) const {
  std::lock_guard lk(st_->mu);
  auto it = st_->balances.find(asset);
  return it == st_->balances.end() ? 0.0 : it->second;
}
// Overwrites the position directly: no trade is recorded and no balance moves. An amount of 0 also
// clears the entry price, as a closing fill does.
void FakeExchange::set_position(const std::string& symbol, double amount, double entry_price) {
  std::lock_guard lk(st_->mu);
  st_->positions[symbol] = State::Pos{amount, amount == 0 ? 0.0 : entry_price, st_->now()};
}
double FakeExchange::position_amount(const std::string& symbol) const {
  std::lock_guard lk(st_->mu);
  auto it = st_->positions.find(symbol);
  return it == st_->positions.end() ? 0.0 : it->second.amt;
}
// Leaves out flat entries, unlike the positionRisk endpoint, which lists them too.
Json FakeExchange::positions() const {
  std::lock_guard lk(st_->mu);
  Json out = Json::array();
  for (const auto& [s, p] : st_->positions)
    if (p.amt != 0) out.push_back(st_->position_json(s));
  return out;
}

std::optional<Json> FakeExchange::order(int64_t id) const {
  std::lock_guard lk(st_->mu);
  auto it = st_->orders.find(id);
  if (it == st_->orders.end()) return std::nullopt;
  return it->second;
}
// Searches from the newest order, because a client id may be used again once the earlier order is
// closed.
std::optional<Json> FakeExchange::order_by_client_id(const std::string& cid) const {
  std::lock_guard lk(st_->mu);
  for (auto it = st_->orders.rbegin(); it != st_->orders.rend(); ++it)
    if (it->second["clientOrderId"] == cid) return it->second;
  return std::nullopt;
}
std::vector<Json> FakeExchange::orders() const {
  std::lock_guard lk(st_->mu);
  std::vector<Json> out;
  for (const auto& [id, o] : st_->orders) out.push_back(o);
  return out;
}
std::optional<Json> FakeExchange::algo_order(int64_t id) const {
  std::lock_guard lk(st_->mu);
  auto it = st_->algos.find(id);
  if (it == st_->algos.end()) return std::nullopt;
  return it->second;
}
// The newest match wins here as well, for the same reason as in order_by_client_id.
std::optional<Json> FakeExchange::algo_order_by_client_id(const std::string& cid) const {
  std::lock_guard lk(st_->mu);
  for (auto it = st_->algos.rbegin(); it != st_->algos.rend(); ++it)
    if (it->second["clientAlgoId"] == cid) return it->second;
  return std::nullopt;
}
std::vector<Json> FakeExchange::algo_orders() const {
  std::lock_guard lk(st_->mu);
  std::vector<Json> out;
  for (const auto& [id, o] : st_->algos) out.push_back(o);
  return out;
}
std::vector<Json> FakeExchange::user_trades() const {
  std::lock_guard lk(st_->mu);
  return st_->trades;
}

// Fills an open order at any price the test chooses, without looking at the order's limit. Gives
// nullopt for an unknown or closed order.
std::optional<Json> FakeExchange::fill_order(int64_t order_id, double price, std::optional<double> qty) {
  std::lock_guard lk(st_->mu);
  auto it = st_->orders.find(order_id);
  if (it == st_->orders.end() || !State::is_open_status(it->second["status"])) return std::nullopt;
  Json& o = it->second;
  double remaining = qty_add(std::stod(o["origQty"].get<std::string>()), -std::stod(o["executedQty"].get<std::string>()));
  // No quantity means all that is left. A larger one is cut: with 1.0 ordered, 0.7 done and 0.5
  // asked, 0.3 is filled.
  double q = qty ? std::min(*qty, remaining) : remaining;
  // For a quantity of zero or less nothing is filled, and the unchanged order is returned.
  if (q > 0) st_->apply_fill(o, price, q);
  return o;
}

// Works on the state directly, so it is not recorded as a request, costs no weight and uses up no
// script. It fills at once, even when set_fill_market_orders is off.
std::optional<Json> FakeExchange::place_market_order(const std::string& symbol, const std::string& side, double qty,
                                                     bool reduce_only, const std::string& client_order_id) {
  std::lock_guard lk(st_->mu);
  auto px = st_->prices.find(symbol);
  // Written as !(qty > 0) so that NaN is refused together with zero and negative sizes.
  if (px == st_->prices.end() || !(qty > 0)) return std::nullopt;
  if (reduce_only) {
    const double amt = st_->positions.count(symbol) ? st_->positions[symbol].amt : 0.0;
    // A reduce-only order has to point against the position; with no position, or one on the same
    // side, nothing is placed.
    if (!((side == "SELL" && amt > 0) || (side == "BUY" && amt < 0))) return std::nullopt;
    qty = std::min(qty, std::fabs(amt));
  }
  // next_order_id is read before new_order uses it, so the number in the generated client id is
  // the order's own id.
  const std::string cid = client_order_id.empty() ? fmt::format("web_{}", st_->next_order_id) : client_order_id;
  Json o = st_->new_order(symbol, side, "MARKET", qty, 0.0, cid, reduce_only, false, 0, "GTC", "");
  // The fill is applied to the local order first, so the copy stored on the next line already has
  // its final status and average price.
  st_->apply_fill(o, px->second, qty);
  st_->orders[o["orderId"].get<int64_t>()] = o;
  return o;
}

// Places a resting order and keeps a snapshot of it for person_orders_untouched. LIMIT becomes a
// plain order; any other type becomes an algo order with price as its trigger.
std::optional<int64_t> FakeExchange::place_person_order(const std::string& symbol, const std::string& side,
                                                       const std::string& type, double qty, double price,
                                                       bool reduce_only, const std::string& client_id) {
  std::lock_guard lk(st_->mu);
  if (!st_->symbol_known(symbol) || !(qty > 0) || !(price > 0)) return std::nullopt;
  if (type == "LIMIT") {
    const std::string cid = client_id.empty() ? fmt::format("web_{}", st_->next_order_id) : client_id;
    Json o = st_->new_order(symbol, side, "LIMIT", qty, price, cid, reduce_only, false, 0, "GTC", "");
    const int64_t id = o["orderId"];
    st_->orders[id] = o;
    st_->person_orders.emplace_back(false, id);
    st_->person_snapshots.push_back(o);
    return id;
  }
  const int64_t id = st_->next_algo_id++;
  const int64_t now = st_->now();
  // The two limit kinds use the one given price both as trigger and as limit; for the market kinds
  // the limit price stays "0".
  const bool limit = type == "STOP" || type == "TAKE_PROFIT";
  Json a{{"algoId", id},
         {"clientAlgoId", client_id.empty() ? fmt::format("web_algo_{}", id) : client_id},
         {"algoType", "CONDITIONAL"},
         {"orderType", type},
         {"symbol", symbol},
         {"side", side},
         {"positionSide", "BOTH"},
         {"timeInForce", "GTC"},
         {"quantity", num(qty)},
         {"algoStatus", "NEW"},
         {"actualOrderId", ""},
         {"actualPrice", "0"},
         {"triggerPrice", num(price)},
         {"price", num(limit ? price : 0.0)},
         {"workingType", "CONTRACT_PRICE"},
         {"priceMatch", "NONE"},
         {"closePosition", false},
         {"priceProtect", false},
         {"reduceOnly", reduce_only},
         {"activatePrice", ""},
         {"callbackRate", ""},
         {"createTime", now},
         {"updateTime", now},
         {"triggerTime", 0},
         {"goodTillDate", 0}};
  st_->algos[id] = a;
  st_->person_orders.emplace_back(true, id);
  st_->person_snapshots.push_back(a);
  return id;
}

// Compares the complete Json, so any changed field counts, updateTime included, and so does a fill
// or trigger made by the test itself. It stops at the first difference and describes it in why, if
// given.
bool FakeExchange::person_orders_untouched(std::string* why) const {
  std::lock_guard lk(st_->mu);
  for (std::size_t i = 0; i < st_->person_orders.size(); ++i) {
    const auto [algo, id] = st_->person_orders[i];
    const auto& now = algo ? st_->algos.at(id) : st_->orders.at(id);
    if (now != st_->person_snapshots[i]) {
      if (why) *why = fmt::format("{} {} was {} and is now {}", algo ? "algo order" : "order", id,
                                  st_->person_snapshots[i].dump(), now.dump());
      return false;
    }
  }
  return true;
}

// Writes the status text as given, without checking it. Position, balance and trades stay as they
// are, which lets a test set a state that no fill led to.
bool FakeExchange::set_order_status(int64_t order_id, const std::string& status) {
  std::lock_guard lk(st_->mu);
  auto it = st_->orders.find(order_id);
  if (it == st_->orders.end()) return false;
  it->second["status"] = status;
  it->second["updateTime"] = st_->now();
  return true;
}

// Changes just the algo order's own status; no child order is created, unlike in
// trigger_algo_order.
bool FakeExchange::set_algo_status(int64_t algo_id, const std::string& status) {
  std::lock_guard lk(st_->mu);
  auto it = st_->algos.find(algo_id);
  if (it == st_->algos.end()) return false;
  it->second["algoStatus"] = status;
  it->second["updateTime"] = st_->now();
  return true;
}

// Turns an algo order into a plain child order. Market kinds are filled at the given price
// straight away; limit kinds leave an open child for fill_order. Each algo order can be triggered
// once, because it must still be NEW.
std::optional<Json> FakeExchange::trigger_algo_order(int64_t algo_id, double price) {
  std::lock_guard lk(st_->mu);
  auto it = st_->algos.find(algo_id);
  if (it == st_->algos.end() || it->second["algoStatus"] != "NEW") return std::nullopt;
  Json& a = it->second;
  const std::string sym = a["symbol"];
  const std::string type = a["orderType"];
  const bool market = type == "STOP_MARKET" || type == "TAKE_PROFIT_MARKET" || type == "TRAILING_STOP_MARKET";
  double qty = std::stod(a["quantity"].get<std::string>());
  // A close-position order takes its size from the position at the moment of triggering, since its
  // stored quantity may be "0".
  if (a["closePosition"].get<bool>()) qty = std::fabs(st_->positions[sym].amt);
  if (a["reduceOnly"].get<bool>()) {  // never more than the position it reduces
    const double amt = st_->positions[sym].amt;
    const bool reduces = (a["side"] == "SELL" && amt > 0) || (a["side"] == "BUY" && amt < 0);
    // A stop for 2 against a long of 0.5 is cut to 0.5. When the position is gone or on the other
    // side the size becomes 0, and the child expires below.
    qty = reduces ? std::min(qty, std::fabs(amt)) : 0.0;
  }
  Json child = st_->new_order(sym, a["side"], market ? "MARKET" : "LIMIT", qty,
                              market ? 0.0 : std::stod(a["price"].get<std::string>()), "", a["reduceOnly"].get<bool>(),
                              a["closePosition"].get<bool>(), std::stod(a["triggerPrice"].get<std::string>()),
                              a["timeInForce"], a["workingType"]);
  // type says what the child now is, MARKET or LIMIT; origType keeps the conditional type it came
  // from.
  child["origType"] = type;
  if (market && qty > 0) st_->apply_fill(child, price, qty);
  // Nothing was left to trade. The child is still stored and linked, so a client following
  // actualOrderId finds an EXPIRED order.
  if (!(qty > 0)) child["status"] = "EXPIRED";
  const int64_t id = child["orderId"];
  a["algoStatus"] = "TRIGGERED";
  // Kept as text, empty until now. algo_update_of turns it back into a number to look up the
  // child.
  a["actualOrderId"] = std::to_string(id);
  a["triggerTime"] = st_->now();
  a["updateTime"] = st_->now();
  st_->orders[id] = child;
  return child;
}

// Triggers the order and returns the stream events that go with it, in this order: TRIGGERING,
// TRIGGERED, child NEW, child's current state, FINISHED. Nothing is sent; the test passes them to
// send_user_event. The list is empty if the order cannot be triggered.
std::vector<Json> FakeExchange::trigger_algo_order_events(int64_t algo_id, double price) {
  std::vector<Json> out;
  // Taken before the trigger, because algo_update_of reads the live order and would afterwards
  // show TRIGGERED and the child's id.
  auto before = algo_update_of(algo_id);
  if (!before) return out;
  auto child = trigger_algo_order(algo_id, price);
  if (!child) return out;
  Json triggering = *before;
  triggering["o"]["X"] = "TRIGGERING";
  out.push_back(triggering);
  out.push_back(*algo_update_of(algo_id));
  const int64_t id = (*child)["orderId"];
  Json fill = *order_update_of(id);
  Json created = fill;
  // The event for the new child is made from the later one by setting the executed amounts, prices
  // and commission back to "0".
  for (const char* k : {"z", "l", "L", "ap", "n"}) created["o"][k] = "0";
  created["o"]["x"] = "NEW";
  created["o"]["X"] = "NEW";
  out.push_back(created);
  out.push_back(fill);
  // The status has to be set before the last event is built, since that event copies it from the
  // stored order.
  set_algo_status(algo_id, "FINISHED");
  out.push_back(*algo_update_of(algo_id));
  return out;
}

// Gives the same events with the child's two order updates ahead of the algo updates, for clients
// that must cope with either sequence. Indexes 2 and 3 are the child's events.
std::vector<Json> FakeExchange::trigger_algo_order_events_fill_first(int64_t algo_id, double price) {
  std::vector<Json> ev = trigger_algo_order_events(algo_id, price);
  // Any other length means the trigger did not happen, so there is nothing to rearrange.
  if (ev.size() != 5) return ev;
  return {ev[2], ev[3], ev[0], ev[1], ev[4]};
}

void FakeExchange::set_commission_asset(const std::string& asset) {
  std::lock_guard lk(st_->mu);
  st_->commission_asset = asset;
}

void FakeExchange::set_reject_used_client_ids(bool on) {
  std::lock_guard lk(st_->mu);
  st_->reject_used_client_ids = on;
}

// While off, market orders sent over HTTP stay NEW and leave the position alone until fill_order
// is called.
void FakeExchange::set_fill_market_orders(bool on) {
  std::lock_guard lk(st_->mu);
  st_->fill_market = on;
}

// Scripts queue up and the oldest matching one answers first. A times value of 0 still answers
// once, because the count is lowered before it is tested.
void FakeExchange::script(const std::string& path, ScriptedReply reply, int times, const std::string& method) {
  std::lock_guard lk(st_->mu);
  st_->scripts.push_back(State::Script{path, method, std::move(reply), times});
}
void FakeExchange::clear_scripts() {
  std::lock_guard lk(st_->mu);
  st_->scripts.clear();
}
void FakeExchange::set_open_interest(const std::string& symbol, double open_interest) {
  std::lock_guard lk(st_->mu);
  st_->open_interest[symbol] = open_interest;
}
void FakeExchange::set_spot_book(const std::string& symbol, Json book) {
  std::lock_guard lk(st_->mu);
  st_->spot_books[symbol] = std::move(book);
}
void FakeExchange::set_rest_outage(bool on, std::chrono::milliseconds for_ms) {
  std::lock_guard lk(st_->mu);
  if (on) st_->start_outage(for_ms.count());
  else st_->outage_on = false;
}
// Arms the outage without starting it. The order that sets it off is still answered normally, and
// the requests after it fail.
void FakeExchange::rest_outage_after_next_entry(std::chrono::milliseconds for_ms) {
  std::lock_guard lk(st_->mu);
  st_->outage_after_entry_ms = for_ms.count();
}
bool FakeExchange::rest_outage_active() const {
  std::lock_guard lk(st_->mu);
  return st_->outage_now();
}
// Continues the count from a chosen value: after 2399, one request of weight 1 reaches 2400 and
// passes, and the next is refused.
void FakeExchange::set_used_weight_1m(int weight) {
  std::lock_guard lk(st_->mu);
  st_->weight = weight;
  // The minute has to be stored along with the weight, or the next request would see a new minute
  // and reset the count to 0.
  st_->weight_minute = st_->now() / 60'000;
}
// Routes are tried in the order they were added and before the key and signature checks, so one
// can also replace a built-in endpoint.
void FakeExchange::add_route(const std::string& method, const std::string& path, Route route) {
  std::lock_guard lk(st_->mu);
  st_->routes.emplace_back(method, path, std::move(route));
}

std::vector<RecordedRequest> FakeExchange::requests() const {
  std::lock_guard lk(st_->mu);
  return st_->requests;
}
// An empty method matches requests of any method; the path must be equal, without the query.
std::vector<RecordedRequest> FakeExchange::requests_to(const std::string& path, const std::string& method) const {
  std::lock_guard lk(st_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : st_->requests)
    if (r.path == path && (method.empty() || r.method == method)) out.push_back(r);
  return out;
}
std::size_t FakeExchange::count(const std::string& path, const std::string& method) const {
  return requests_to(path, method).size();
}
void FakeExchange::clear_requests() {
  std::lock_guard lk(st_->mu);
  st_->requests.clear();
}

net::ServerResponse FakeExchange::json_response(const Json& body, int status) {
  net::ServerResponse r;
  r.status = status;
  r.body = body.dump();
  return r;
}
net::ServerResponse FakeExchange::error_response(int code, const std::string& msg, int status) {
  return json_response(Json{{"code", code}, {"msg", msg}}, status);
}

// ---- user-data stream key and WebSocket streams -------------------------------------------------------

std::string FakeExchange::listen_key() const {
  std::lock_guard lk(st_->mu);
  return st_->active_key();
}
std::vector<std::string> FakeExchange::listen_keys_issued() const {
  std::lock_guard lk(st_->mu);
  return st_->issued_keys;
}
// Ends the key at once. With notify, open user connections that use it are told first; their
// sockets stay open either way.
void FakeExchange::expire_listen_key(bool notify) {
  std::lock_guard lk(st_->mu);
  // Copied, because active_key returns a reference to the field that is cleared at the end.
  const std::string key = st_->active_key();
  if (key.empty()) return;
  if (notify) {
    const std::string text = listen_key_expired_event(key, st_->now()).dump();
    for (const auto& c : st_->ws_conns)
      if (c.info.user && c.info.listen_key == key)
        if (auto ws = c.ws.lock(); ws && ws->is_open()) ws->send(text);
  }
  st_->listen_key.clear();
}

// Sorts a new connection by its path into market or user, records it, and then refuses it or plays
// the next script to it.
void FakeExchange::on_ws_open(const std::shared_ptr<net::ServerWebSocket>& ws) {
  std::lock_guard lk(st_->mu);
  State::WsConn c;
  c.ws = ws;
  c.info.target = ws->target();
  c.info.open = true;
  const auto q = c.info.target.find('?');
  const std::string path = c.info.target.substr(0, q);
  const std::string query = q == std::string::npos ? std::string() : c.info.target.substr(q + 1);
  bool known = true;
  if (path == "/market/stream" || path == "/public/stream" || path == "/stream") {
    std::string names;
    // Walks the '&'-separated pairs of the query and keeps the value of streams; 8 below is the
    // length of "streams=".
    for (std::size_t pos = 0; pos < query.size();) {
      auto amp = query.find('&', pos);
      std::string kv = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
      if (kv.rfind("streams=", 0) == 0) names = kv.substr(8);
      if (amp == std::string::npos) break;
      pos = amp + 1;
    }
    // Splits the list at '/': "btcusdt@kline_1m/ethusdt@kline_1m" gives two entries. The test for
    // empty names avoids storing one blank stream.
    for (std::size_t pos = 0; pos <= names.size() && !names.empty();) {
      auto sl = names.find('/', pos);
      c.info.streams.push_back(names.substr(pos, sl == std::string::npos ? std::string::npos : sl - pos));
      if (sl == std::string::npos) break;
      pos = sl + 1;
    }
  } else if (path.rfind("/private/ws/", 0) == 0 || path.rfind("/ws/", 0) == 0) {
    c.info.user = true;
    c.info.listen_key = path.substr(path.rfind('/') + 1);
    // Judged once, at opening. If the key expires later this flag stays true, while send_to
    // compares against the key active at that time.
    c.info.key_valid = !c.info.listen_key.empty() && c.info.listen_key == st_->active_key();
  } else {
    known = false;
  }
  std::optional<WsScript> script;
  auto& scripts = c.info.user ? st_->user_scripts : st_->market_scripts;
  if (known && !scripts.empty()) {
    script = std::move(scripts.front());
    scripts.pop_front();
  }
  // A refused connection has been accepted by the server already, so it is closed here. It is
  // recorded first, which lets a test see the attempt and its key.
  const bool refuse = !known || (c.info.user && !c.info.key_valid);
  st_->ws_conns.push_back(c);
  if (refuse) {
    ws->close();
    return;
  }
  if (!script) return;
  // All scripted frames go out as soon as the connection opens, in order; close_after takes
  // precedence when both endings are set.
  for (const auto& f : script->frames) ws->send(f);
  if (script->close_after) ws->close();
  else if (script->drop_after) ws->drop();
}

std::vector<WsConnectionInfo> FakeExchange::ws_connections() const {
  std::lock_guard lk(st_->mu);
  std::vector<WsConnectionInfo> out;
  for (const auto& c : st_->ws_conns) {
    WsConnectionInfo i = c.info;
    // Replaces the flag stored at opening with the socket's present state.
    i.open = c.is_open();
    out.push_back(std::move(i));
  }
  return out;
}
// Counts every market connection recorded so far, closed ones included, so a test can use it to
// see reconnects.
std::size_t FakeExchange::market_connection_count() const {
  std::lock_guard lk(st_->mu);
  return static_cast<std::size_t>(
      std::count_if(st_->ws_conns.begin(), st_->ws_conns.end(), [](const auto& c) { return !c.info.user; }));
}
std::size_t FakeExchange::user_connection_count() const {
  std::lock_guard lk(st_->mu);
  return static_cast<std::size_t>(
      std::count_if(st_->ws_conns.begin(), st_->ws_conns.end(), [](const auto& c) { return c.info.user; }));
}
void FakeExchange::set_refuse_ws(bool refuse) { server_->set_accept_websocket(!refuse); }
void FakeExchange::script_market_ws(WsScript script) {
  std::lock_guard lk(st_->mu);
  st_->market_scripts.push_back(std::move(script));
}
void FakeExchange::script_user_ws(WsScript script) {
  std::lock_guard lk(st_->mu);
  st_->user_scripts.push_back(std::move(script));
}

// Sends to the open connections of one kind and returns how many were addressed; 0 tells a test
// that nobody was listening. A non-empty stream limits it to connections that named exactly that
// stream.
std::size_t FakeExchange::send_to(bool user, const std::string& text, const std::string& stream) {
  std::lock_guard lk(st_->mu);
  const std::string key = user ? st_->active_key() : std::string();
  std::size_t n = 0;
  for (const auto& c : st_->ws_conns) {
    if (c.info.user != user) continue;
    // User connections must carry the key that is active now. After an expiry, older sockets get
    // nothing even if they are still open.
    if (user && (key.empty() || c.info.listen_key != key)) continue;
    if (!stream.empty() && std::find(c.info.streams.begin(), c.info.streams.end(), stream) == c.info.streams.end())
      continue;
    if (auto ws = c.ws.lock(); ws && ws->is_open()) {
      ws->send(text);
      ++n;
    }
  }
  return n;
}

std::size_t FakeExchange::send_kline(const FakeKline& k) {
  std::string stream = k.symbol;
  // Stream names use the symbol in lower case, so "BTCUSDT" goes to subscribers of
  // "btcusdt@kline_1m".
  for (auto& ch : stream) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return send_to(false, kline_frame(k), stream + "@kline_1m");
}
std::size_t FakeExchange::send_market_text(const std::string& text) { return send_to(false, text, {}); }
std::size_t FakeExchange::send_user_event(const Json& event) { return send_to(true, event.dump(), {}); }
std::size_t FakeExchange::send_user_text(const std::string& text) { return send_to(true, text, {}); }

void FakeExchange::close_ws(bool user) {
  std::lock_guard lk(st_->mu);
  for (const auto& c : st_->ws_conns)
    if (c.info.user == user)
      if (auto ws = c.ws.lock(); ws && ws->is_open()) ws->close();
}
void FakeExchange::drop_ws(bool user) {
  std::lock_guard lk(st_->mu);
  for (const auto& c : st_->ws_conns)
    if (c.info.user == user)
      if (auto ws = c.ws.lock(); ws && ws->is_open()) ws->drop();
}

std::string FakeExchange::kline_frame(const FakeKline& k) const {
  // Without an explicit event time the fake's own clock is used, including its offset.
  return kline_frame(k, k.event_time_ms ? *k.event_time_ms : server_time_ms());
}

std::string FakeExchange::kline_frame(const FakeKline& k, int64_t event_ms) {
  std::string stream = k.symbol;
  for (auto& ch : stream) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  Json kl = Json::object();
  kl["t"] = k.open_time_ms;
  // The candle is fixed to one minute, and its close time is the last millisecond before the next
  // one opens.
  kl["T"] = k.open_time_ms + 59'999;
  // Can leave the symbol out of the inner object; the one in the surrounding data is sent in any
  // case.
  if (k.with_symbol) kl["s"] = k.symbol;
  kl["i"] = "1m";
  kl["f"] = 100;
  kl["L"] = 100 + k.trades;
  kl["o"] = num(k.open);
  kl["c"] = num(k.close);
  kl["h"] = num(k.high);
  kl["l"] = num(k.low);
  kl["v"] = num(k.volume);
  kl["n"] = k.trades;
  kl["x"] = k.closed;
  // Quote volume is estimated from the close: 2 traded at a close of 100 gives 200. The taker buy
  // shares V and Q are half of the totals.
  kl["q"] = num(k.volume * k.close);
  kl["V"] = num(k.volume / 2);
  kl["Q"] = num(k.volume * k.close / 2);
  kl["B"] = "0";
  Json data{{"e", "kline"}, {"E", event_ms}, {"s", k.symbol}, {"k", std::move(kl)}};
  return Json{{"stream", stream + "@kline_1m"}, {"data", std::move(data)}}.dump();
}

// Starts from a complete event with default values and lays the caller's fields over it, so a test
// names just the keys it cares about.
Json FakeExchange::order_trade_update_event(const Json& fields, int64_t event_ms) {
  Json o{{"s", "BTCUSDT"}, {"c", ""},   {"S", "BUY"},  {"o", "MARKET"},
         {"f", "GTC"},     {"q", "0"},  {"p", "0"},    {"ap", "0"},
         {"sp", "0"},      {"x", "NEW"}, {"X", "NEW"}, {"i", 0},
         {"l", "0"},       {"z", "0"},  {"L", "0"},    {"N", "USDT"},
         {"n", "0"},       {"T", event_ms}, {"t", 0},  {"b", "0"},
         {"a", "0"},       {"m", false}, {"R", false}, {"wt", "CONTRACT_PRICE"},
         {"ot", "MARKET"}, {"ps", "BOTH"}, {"cp", false}, {"rp", "0"},
         {"pP", false},    {"si", 0},   {"ss", 0},     {"V", "EXPIRE_TAKER"},
         {"pm", "NONE"},   {"gtd", 0},  {"er", "0"}};
  // A key in fields replaces the default or adds a new one; anything that is not an object is
  // ignored, leaving all defaults.
  if (fields.is_object()) o.update(fields);
  return Json{{"e", "ORDER_TRADE_UPDATE"}, {"E", event_ms}, {"T", event_ms}, {"o", std::move(o)}};
}

Json FakeExchange::algo_update_event(const Json& fields, int64_t event_ms) {
  Json o{{"caid", ""},   {"aid", 0},    {"at", "CONDITIONAL"}, {"o", "STOP_MARKET"}, {"s", "BTCUSDT"},
         {"S", "SELL"},  {"ps", "BOTH"}, {"f", "GTC"},         {"q", "0"},           {"X", "NEW"},
         {"ai", ""},     {"ap", "0"},   {"aq", "0"},           {"act", "0"},         {"tp", "0"},
         {"p", "0"},     {"V", "EXPIRE_MAKER"}, {"wt", "CONTRACT_PRICE"}, {"pm", "NONE"}, {"cp", false},
         {"pP", false},  {"R", false},  {"tt", 0},             {"gtd", 0},           {"rm", ""}};
  if (fields.is_object()) o.update(fields);
  return Json{{"e", "ALGO_UPDATE"}, {"T", event_ms}, {"E", event_ms}, {"o", std::move(o)}};
}

Json FakeExchange::conditional_order_trigger_reject_event(const Json& fields, int64_t event_ms) {
  Json o{{"s", "BTCUSDT"}, {"i", 0}, {"r", ""}};
  if (fields.is_object()) o.update(fields);
  return Json{{"e", "CONDITIONAL_ORDER_TRIGGER_REJECT"}, {"E", event_ms}, {"T", event_ms}, {"or", std::move(o)}};
}

// The merge works on the top level: a given "B" or "P" replaces the whole default array and is not
// combined with it.
Json FakeExchange::account_update_event(const Json& fields, int64_t event_ms) {
  Json a{{"m", "ORDER"},
         {"B", Json::array({Json{{"a", "USDT"}, {"wb", "0"}, {"cw", "0"}, {"bc", "0"}}})},
         {"P", Json::array()}};
  if (fields.is_object()) a.update(fields);
  return Json{{"e", "ACCOUNT_UPDATE"}, {"E", event_ms}, {"T", event_ms}, {"a", std::move(a)}};
}

Json FakeExchange::listen_key_expired_event(const std::string& key, int64_t event_ms) {
  // The event time is text in this event, while the other events built here carry a number.
  return Json{{"e", "listenKeyExpired"}, {"E", std::to_string(event_ms)}, {"listenKey", key}};
}

// Describes the order as it stands now, not a past step. To report an earlier state, take the
// event before changing the order.
std::optional<Json> FakeExchange::order_update_of(int64_t order_id) const {
  std::lock_guard lk(st_->mu);
  auto it = st_->orders.find(order_id);
  if (it == st_->orders.end()) return std::nullopt;
  const Json& o = it->second;
  const std::string status = o["status"];
  // The execution type follows from the status: both filled states give TRADE, CANCELED and
  // EXPIRED give themselves, and any other status stays NEW.
  std::string exec = "NEW";
  if (status == "FILLED" || status == "PARTIALLY_FILLED") exec = "TRADE";
  else if (status == "CANCELED" || status == "EXPIRED") exec = status;
  Json f{{"s", o["symbol"]},    {"c", o["clientOrderId"]}, {"S", o["side"]},        {"o", o["type"]},
         {"f", o["timeInForce"]}, {"q", o["origQty"]},     {"p", o["price"]},       {"ap", o["avgPrice"]},
         {"sp", o["stopPrice"]}, {"x", exec},              {"X", status},           {"i", o["orderId"]},
         {"z", o["executedQty"]}, {"T", o["updateTime"]},  {"R", o["reduceOnly"]},  {"wt", o["workingType"]},
         {"ot", o["origType"]},  {"ps", o["positionSide"]}, {"cp", o["closePosition"]}};
  // The last-fill fields come from the order's newest trade, so the search runs backwards and
  // stops at the first hit. An order without trades keeps the defaults of
  // order_trade_update_event.
  for (auto t = st_->trades.rbegin(); t != st_->trades.rend(); ++t) {
    if ((*t)["orderId"] != o["orderId"]) continue;
    f["l"] = (*t)["qty"];
    f["L"] = (*t)["price"];
    f["n"] = (*t)["commission"];
    f["t"] = (*t)["id"];
    f["rp"] = (*t)["realizedPnl"];
    f["m"] = (*t)["maker"];
    break;
  }
  return order_trade_update_event(f, st_->now());
}

// Reports the algo order's current state, with the average price and executed quantity taken from
// its child order once there is one.
std::optional<Json> FakeExchange::algo_update_of(int64_t algo_id) const {
  std::lock_guard lk(st_->mu);
  auto it = st_->algos.find(algo_id);
  if (it == st_->algos.end()) return std::nullopt;
  const Json& a = it->second;
  Json f{{"caid", a["clientAlgoId"]}, {"aid", a["algoId"]},     {"at", a["algoType"]},   {"o", a["orderType"]},
         {"s", a["symbol"]},          {"S", a["side"]},          {"ps", a["positionSide"]}, {"f", a["timeInForce"]},
         {"q", a["quantity"]},        {"X", a["algoStatus"]},    {"ai", a["actualOrderId"]}, {"tp", a["triggerPrice"]},
         {"p", a["price"]},           {"wt", a["workingType"]},  {"pm", a["priceMatch"]}, {"cp", a["closePosition"]},
         {"pP", a["priceProtect"]},   {"R", a["reduceOnly"]},    {"tt", a["triggerTime"]}, {"gtd", a["goodTillDate"]}};
  const std::string actual = a["actualOrderId"];
  // Empty until the order is triggered; stoll would throw on empty text.
  if (!actual.empty()) {
    auto child = st_->orders.find(std::stoll(actual));
    if (child != st_->orders.end()) {
      f["ap"] = child->second["avgPrice"];
      f["aq"] = child->second["executedQty"];
      f["act"] = child->second["type"];
    }
  }
  return algo_update_event(f, st_->now());
}

// ---- request handling -----------------------------------------------------------------------------------

namespace {
constexpr int kWeightLimit1m = 2400;

// The exchange's request weight of an endpoint (1 for any not listed).
int request_weight(const std::string& path, bool has_symbol, const std::optional<std::string>& limit_text) {
  // Without a symbol the answer covers all symbols, so it costs 40 and not 1.
  if (path == "/fapi/v1/ticker/24hr" || path == "/api/v3/ticker/24hr") return has_symbol ? 1 : 40;
  int64_t limit = 0;
  // atoll gives 0 for text that is no number, and each branch below then takes its default limit.
  if (limit_text) limit = std::atoll(limit_text->c_str());
  if (path == "/fapi/v1/depth") {
    if (limit <= 0) limit = 500;
    // Without a limit this is 10; a limit of 50 costs 2, 51 costs 5 and 101 costs 10.
    return limit <= 50 ? 2 : limit <= 100 ? 5 : limit <= 500 ? 10 : 20;
  }
  if (path == "/fapi/v1/klines") {
    if (limit <= 0) limit = 500;
    // The first two bounds are exclusive: 99 costs 1, 100 costs 2, 499 still 2 and 500 costs 5.
    // Only above 1000 does it cost 10.
    return limit < 100 ? 1 : limit < 500 ? 2 : limit <= 1000 ? 5 : 10;
  }
  return 1;
}
}  // namespace

net::ServerResponse FakeExchange::handle(const net::ServerRequest& req) {
  State& s = *st_;
  // A unique_lock, because the lock has to be given up before an added route is called.
  std::unique_lock lk(s.mu);
  // Read once, so that all checks and timestamps of one request agree.
  const int64_t now = s.now();
  const auto params = req.params();
  auto P = [&](const std::string& name) -> std::optional<std::string> {
    for (const auto& [k, v] : params)
      if (k == name) return v;
    return std::nullopt;
  };

  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.params = params;
  rec.headers = req.headers;
  rec.server_time_ms = now;
  {
    // Works on copies: the signature pairs are cut out of these texts, while the recorded
    // parameters keep what was sent.
    std::string q = req.query, b = req.body, sig_q, sig_b;
    bool in_q = strip_signature(q, sig_q);
    bool in_b = strip_signature(b, sig_b);
    rec.signed_request = in_q || in_b;
    if (rec.signed_request) {
      // The signed text is the query followed directly by the body, without a separator and
      // without the signature pair itself. Changing the order of the parts or their parameters
      // changes the digest.
      std::string expected = FuturesClient::hmac_sha256_hex(opts_.api_secret, q + b);
      // Both sides are put in upper case, so the client may send its hex digits in either case.
      std::string got = upper(in_q ? sig_q : sig_b);
      rec.signature_ok = got == upper(expected);
    }
  }
  // Recorded before anything can refuse the request, so tests also see the calls that met an
  // outage, a limit or a bad key.
  s.requests.push_back(rec);
  // During an outage no weight is counted, no script is used up and no state of orders or
  // positions changes.
  if (s.outage_now()) return error_response(-1000, "Service Unavailable", 503);

  // Weight is counted per whole minute of the fake's clock: 119999 is minute 1 and 120000 is
  // minute 2, where the count starts again.
  if (s.weight_minute != now / 60'000) {
    s.weight_minute = now / 60'000;
    s.weight = 0;
  }
  // Added before the limit is tested, so refused requests raise the count as well.
  s.weight += request_weight(req.path, P("symbol").has_value(), P("limit"));
  const std::string weight_text = std::to_string(s.weight);
  // Every answer from here on has to pass through finish, which adds the header with the weight
  // including this request.
  auto finish = [&](net::ServerResponse r) {
    r.headers.emplace_back("X-MBX-USED-WEIGHT-1M", weight_text);
    return r;
  };
  // A count of exactly 2400 still passes.
  if (s.weight > kWeightLimit1m) {
    net::ServerResponse r = error_response(-1003, "Too many requests; current limit is 2400 requests per minute.", 429);
    r.headers.emplace_back("Retry-After", "60");
    return finish(std::move(r));
  }

  // Scripted answers.
  std::optional<ScriptedReply> scripted;
  // The oldest script that matches is used. One that waits for a parameter is passed over and
  // stays queued, so a later script can answer in the meantime.
  for (auto it = s.scripts.begin(); it != s.scripts.end(); ++it) {
    if (it->path != req.path || (!it->method.empty() && it->method != req.method)) continue;
    if (!it->reply.only_with_param.empty() && !req.param(it->reply.only_with_param)) continue;
    // Copied before the script may be erased. The loop must end right after the erase, because the
    // iterator is no longer valid then.
    scripted = it->reply;
    if (--it->remaining <= 0) s.scripts.erase(it);
    break;
  }
  // A script without pass_through answers on its own: the routes, the checks and the endpoints
  // below are skipped. An explicit body takes precedence over a code.
  if (scripted && !scripted->pass_through) {
    net::ServerResponse r;
    r.delay = scripted->delay;
    r.drop_connection = scripted->drop;
    r.status = scripted->status;
    if (!scripted->body.empty()) {
      r.body = scripted->body;
      r.content_type = "text/plain";
    } else if (scripted->code) {
      r.body = Json{{"code", *scripted->code}, {"msg", scripted->msg}}.dump();
    }
    if (scripted->retry_after) r.headers.emplace_back("Retry-After", *scripted->retry_after);
    return finish(std::move(r));
  }
  // Wraps the answer of an endpoint in a pass_through script, after the endpoint has had its
  // effect. Without a script it just adds the weight header.
  auto with_delay = [&](net::ServerResponse r) {
    if (scripted) {
      r.delay = scripted->delay;
      r.drop_connection = scripted->drop;  // handled (an order is placed), the answer never arrives
      if (scripted->code) {                // handled, answered with an error
        r.status = scripted->status;
        r.body = Json{{"code", *scripted->code}, {"msg", scripted->msg}}.dump();
      }
    }
    return finish(std::move(r));
  };

  // Extra routes of the suites (called without the lock, so they may use the public methods).
  for (const auto& [m, p, route] : s.routes) {
    if (m == req.method && p == req.path) {
      // Copied while the lock is held, because routes may grow and move once it is released.
      Route r = route;
      lk.unlock();
      net::ServerResponse resp = r(req, *this);
      return with_delay(std::move(resp));
    }
  }

  // Endpoint branches have to return through err or ok; that is how scripted delays, drops and
  // errors and the weight header reach the answer.
  auto err = [&](int code, const std::string& msg, int status = 400) { return with_delay(error_response(code, msg, status)); };
  auto ok = [&](const Json& body) { return with_delay(json_response(body)); };
  auto mandatory = [&](const std::string& name) {
    return err(-1102, fmt::format("Mandatory parameter '{}' was not sent, was empty/null, or malformed.", name));
  };

  const std::string& path = req.path;
  const std::string& method = req.method;

  // Paths that need a key, a timestamp and a signature whatever the method. The listenKey path
  // needs the key alone.
  static const std::set<std::string> kSigned = {
      "/fapi/v1/order",        "/fapi/v1/order/test",     "/fapi/v1/openOrders",   "/fapi/v1/allOpenOrders",
      "/fapi/v1/allOrders",
      "/fapi/v2/positionRisk", "/fapi/v3/positionRisk",   "/fapi/v2/account",      "/fapi/v3/account",
      "/fapi/v2/balance",      "/fapi/v3/balance",        "/fapi/v1/leverageBracket", "/fapi/v1/userTrades",
      "/fapi/v1/algoOrder",    "/fapi/v1/openAlgoOrders", "/fapi/v1/algoOpenOrders"};
  const bool needs_signature = kSigned.count(path) > 0;
  const bool needs_key = needs_signature || path == "/fapi/v1/listenKey";
  if (needs_key) {
    auto key = req.header("X-MBX-APIKEY");
    if (!key || *key != opts_.api_key) return err(-2015, "Invalid API-key, IP, or permissions for action.", 401);
  }
  if (needs_signature) {
    auto ts = to_int(P("timestamp"));
    if (!ts) return mandatory("timestamp");
    if (!rec.signed_request) return mandatory("signature");
    // A missing or malformed recvWindow counts as 5000 ms.
    const int64_t recv = to_int(P("recvWindow")).value_or(5000);
    if (recv <= 0 || recv > 60000) return err(-1131, "recvWindow must be less than 60000");
    // The window is lopsided: at 100000 with recvWindow 5000, timestamps from 95000 to 101000 are
    // accepted.
    if (*ts > now + 1000) return err(-1021, "Timestamp for this request was 1000ms ahead of the server's time.");
    if (*ts < now - recv) return err(-1021, "Timestamp for this request is outside of the recvWindow.");
    // Tested last, so a request that is both stale and wrongly signed is reported as -1021, the
    // timestamp error.
    if (!rec.signature_ok) return err(-1022, "Signature for this request is not valid.");
  }

  // ---- public market data ----
  if (path == "/fapi/v1/ping" || path == "/api/v3/ping") return ok(Json::object());
  if (path == "/fapi/v1/time" || path == "/api/v3/time") return ok(Json{{"serverTime", now}});
  if (path == "/fapi/v1/exchangeInfo") {
    // A copy, so the server time is not written into the stored exchange info that exchange_info()
    // returns.
    Json info = s.exchange_info;
    info["serverTime"] = now;
    return ok(info);
  }
  if (path == "/fapi/v1/klines") {
    auto sym = P("symbol"), interval = P("interval");
    if (!sym) return mandatory("symbol");
    if (!interval) return mandatory("interval");
    if (interval_ms(*interval) == 0) return err(-1120, "Invalid interval.");
    if (!s.symbol_known(*sym)) return err(-1121, "Invalid symbol.");
    int64_t limit = to_int(P("limit")).value_or(500);
    if (limit <= 0) limit = 500;
    // A limit of zero or less becomes 500, and a larger one than 1500 is cut to 1500 without an
    // error.
    limit = std::min<int64_t>(limit, 1500);
    auto start = to_int(P("startTime")), end = to_int(P("endTime"));
    Json rows = Json::array();
    if (auto g = s.generated.find({*sym, *interval}); g != s.generated.end()) {
      // The rows the stored form would give: opening within [start, end], the first `limit` of them
      // from a start, else the last `limit`.
      const State::Generated& gen = g->second;
      const int64_t step = interval_ms(*interval);
      // Rounds up to the first bar that opens at or after t: with start 0 and a step of 60000, t =
      // 60001 gives (60001 + 59999) / 60000 = 2, the bar at 120000.
      auto index_at_or_after = [&](int64_t t) { return t <= gen.start_ms ? int64_t{0} : (t - gen.start_ms + step - 1) / step; };
      int64_t lo = start ? index_at_or_after(*start) : 0;
      // hi is exclusive. A bar opening exactly at the end time is included: end = 120000 gives
      // 120000 / 60000 + 1 = 3, so bars 0 to 2.
      int64_t hi = end ? std::min<int64_t>(gen.count, *end < gen.start_ms ? 0 : (*end - gen.start_ms) / step + 1) : gen.count;
      if (lo < hi) {
        // Without a start time the latest bars are wanted: 1000 bars with a limit of 500 give
        // indexes 500 to 999. With a start, the next line cuts off the later ones instead.
        if (!start && hi - lo > limit) lo = hi - limit;
        hi = std::min(hi, lo + limit);
        for (int64_t i = lo; i < hi; ++i) rows.push_back(generated_kline(*interval, gen.start_ms, i, gen.base_price));
      }
      return ok(rows);
    }
    auto it = s.klines.find({*sym, *interval});
    if (it != s.klines.end()) {
      // Points into the stored rows, so just the rows that are sent get copied. The lock keeps
      // them in place meanwhile.
      std::vector<const Json*> sel;
      for (const auto& row : it->second) {
        const int64_t t = row[0].get<int64_t>();
        if (start && t < *start) continue;
        if (end && t > *end) continue;
        sel.push_back(&row);
      }
      std::size_t from = 0, n = sel.size();
      // The same rule as for generated rows: skip to the last limit rows unless a start time was
      // given.
      if (!start && n > static_cast<std::size_t>(limit)) from = n - static_cast<std::size_t>(limit);
      for (std::size_t i = from; i < n && rows.size() < static_cast<std::size_t>(limit); ++i) rows.push_back(*sel[i]);
    }
    // A known symbol without data for this interval gives an empty list, not an error.
    return ok(rows);
  }
  auto price_of = [&](const std::string& sym) -> std::optional<double> {
    auto it = s.prices.find(sym);
    if (it == s.prices.end()) return std::nullopt;
    return it->second;
  };
  // Shared shape of the price endpoints: with a symbol the answer is one object, without it a list
  // over all symbols that have a price. make turns a symbol and its price into the Json.
  auto per_symbol = [&](auto make) {
    if (auto sym = P("symbol")) {
      auto p = price_of(*sym);
      if (!p) return err(-1121, "Invalid symbol.");
      return ok(make(*sym, *p));
    }
    Json list = Json::array();
    for (const auto& [sym, p] : s.prices) list.push_back(make(sym, p));
    return ok(list);
  };
  if (path == "/fapi/v1/premiumIndex") {
    // The next funding time is the next multiple of eight hours: at 30000000 it is (1 + 1) *
    // 28800000 = 57600000. Exactly on a multiple it gives the following one.
    return per_symbol([&](const std::string& sym, double p) {
      return Json{{"symbol", sym},        {"markPrice", num(p)},         {"indexPrice", num(p)},
                  {"estimatedSettlePrice", num(p)}, {"lastFundingRate", "0.00010000"},
                  {"interestRate", "0.00010000"},   {"nextFundingTime", (now / 28'800'000 + 1) * 28'800'000},
                  {"time", now}};
    });
  }
  if (path == "/fapi/v1/ticker/price" || path == "/fapi/v2/ticker/price" || path == "/api/v3/ticker/price") {
    const bool spot = path == "/api/v3/ticker/price";
    return per_symbol([&](const std::string& sym, double p) {
      Json j{{"symbol", sym}, {"price", num(p)}};
      if (!spot) j["time"] = now;
      return j;
    });
  }
  if (path == "/fapi/v1/ticker/24hr") {
    return per_symbol([&](const std::string& sym, double p) {
      // A ticker set by the test is returned unchanged; otherwise a flat one is made around the
      // current price.
      if (auto it = s.tickers.find(sym); it != s.tickers.end()) return it->second;
      return Json{{"symbol", sym},          {"priceChange", "0"},     {"priceChangePercent", "0.000"},
                  {"weightedAvgPrice", num(p)}, {"lastPrice", num(p)},  {"lastQty", "1"},
                  {"openPrice", num(p)},    {"highPrice", num(p * 1.01)}, {"lowPrice", num(p * 0.99)},
                  {"volume", "1000"},       {"quoteVolume", num(p * 1000)}, {"openTime", now - 86'400'000},
                  {"closeTime", now},       {"firstId", 1},           {"lastId", 1000},
                  {"count", 1000}};
    });
  }
  if (path == "/fapi/v1/openInterest") {
    auto sym = P("symbol");
    if (!sym) return mandatory("symbol");
    // Needs a price, so a symbol known just from the exchange info or klines is refused here.
    if (!price_of(*sym)) return err(-1121, "Invalid symbol.");
    auto it = s.open_interest.find(*sym);
    return ok(Json{{"openInterest", num(it == s.open_interest.end() ? 1000.0 : it->second)}, {"symbol", *sym}, {"time", now}});
  }
  // A spot book set by the test is sent whole, without a limit and without needing a price. If
  // there is none, control goes on to the computed book below.
  if (path == "/api/v3/depth") {
    auto sym = P("symbol");
    if (!sym) return mandatory("symbol");
    if (auto it = s.spot_books.find(*sym); it != s.spot_books.end()) {
      Json j = it->second;
      j["lastUpdateId"] = now;
      return ok(j);
    }
  }
  if (path == "/fapi/v1/depth" || path == "/api/v3/depth") {
    auto sym = P("symbol");
    if (!sym) return mandatory("symbol");
    auto p = price_of(*sym);
    if (!p) return err(-1121, "Invalid symbol.");
    // At most 20 levels a side are built below, whatever larger limit was asked for.
    int64_t limit = std::clamp<int64_t>(to_int(P("limit")).value_or(20), 1, 1000);
    Json bids = Json::array(), asks = Json::array();
    // Levels lie 0.01% of the price apart: at 100 the bids are 99.99, 99.98 and so on. The lower
    // bound keeps the step above zero for tiny prices.
    const double tick = std::max(*p * 0.0001, 1e-8);
    for (int64_t i = 0; i < std::min<int64_t>(limit, 20); ++i) {
      bids.push_back(Json::array({num(*p - tick * (i + 1)), num(1.0 + i)}));
      asks.push_back(Json::array({num(*p + tick * (i + 1)), num(1.0 + i)}));
    }
    Json j{{"lastUpdateId", now}, {"bids", bids}, {"asks", asks}};
    if (path == "/fapi/v1/depth") {
      j["E"] = now;
      j["T"] = now;
    }
    return ok(j);
  }

  // ---- user stream key ----
  if (path == "/fapi/v1/listenKey") {
    constexpr int64_t kValidity = 60 * 60'000;
    if (method == "POST") {
      // A second POST returns the key that is still active and merely extends it. A new one is
      // made after expiry or deletion, numbered by the count of keys issued so far.
      if (s.active_key().empty()) {
        s.listen_key = fmt::format("fakeListenKey{:04d}x{}", s.issued_keys.size() + 1, now);
        s.issued_keys.push_back(s.listen_key);
      }
      s.listen_key_expiry = now + kValidity;
      return ok(Json{{"listenKey", s.listen_key}});
    }
    if (method == "PUT") {
      const auto given = P("listenKey");
      // active_key() must be called first: it clears an expired key, so that the comparison after
      // it sees the true state. A PUT without the parameter extends the active key.
      if (s.active_key().empty() || (given && *given != s.listen_key))
        return err(-1125, "This listenKey does not exist.");
      s.listen_key_expiry = now + kValidity;
      return ok(Json{{"listenKey", s.listen_key}});
    }
    if (method == "DELETE") {
      // Clears the key without sending an event, unlike expire_listen_key with notify. Deleting
      // when there is no key succeeds too.
      s.listen_key.clear();
      return ok(Json::object());
    }
  }

  // ---- orders ----
  auto find_order = [&]() -> Json* {
    // A numeric orderId decides alone, even if it finds nothing. The client id is used just when
    // there is no such id, and then the newest order with it wins.
    auto id = to_int(P("orderId"));
    auto cid = P("origClientOrderId");
    if (id) {
      auto it = s.orders.find(*id);
      return it == s.orders.end() ? nullptr : &it->second;
    }
    if (cid)
      for (auto it = s.orders.rbegin(); it != s.orders.rend(); ++it)
        if (it->second["clientOrderId"] == *cid) return &it->second;
    return nullptr;
  };

  // All checks come before new_order, so a refused request uses up no order id and leaves no trace
  // in the state.
  if ((path == "/fapi/v1/order" || path == "/fapi/v1/order/test") && method == "POST") {
    auto sym = P("symbol"), side = P("side"), type = P("type");
    if (!sym) return mandatory("symbol");
    if (!side) return mandatory("side");
    if (!type) return mandatory("type");
    const std::string T = upper(*type), S = upper(*side);
    if (kConditional.count(T))
      return err(-4120, "Order type not supported for this endpoint. Please use the Algo Order API endpoints instead.");
    if (S != "BUY" && S != "SELL") return err(-1117, "Invalid side.");
    if (T != "MARKET" && T != "LIMIT") return err(-1116, "Invalid orderType.");
    if (!s.symbol_known(*sym)) return err(-1121, "Invalid symbol.");
    const std::string cid = P("newClientOrderId").value_or("");
    if (cid.size() > 36) return err(-4015, "Client order id is not valid.");
    // Whether a closed order's id counts as taken depends on set_reject_used_client_ids.
    if (!cid.empty() && s.client_id_in_use(cid)) return err(-4116, "ClientOrderId is duplicated.");
    auto qty = to_double(P("quantity"));
    if (!qty || *qty <= 0) return mandatory("quantity");
    double limit_price = 0;
    if (T == "LIMIT") {
      auto pr = to_double(P("price"));
      if (!pr || *pr <= 0) return mandatory("price");
      if (!P("timeInForce")) return mandatory("timeInForce");
      limit_price = *pr;
    }
    const bool reduce_only = truthy_text(P("reduceOnly"));
    double q = *qty;
    if (reduce_only) {
      // Looks with count first, so that asking about a symbol does not add a flat position to the
      // map.
      const double amt = s.positions.count(*sym) ? s.positions[*sym].amt : 0.0;
      const bool reduces = (S == "SELL" && amt > 0) || (S == "BUY" && amt < 0);
      if (!reduces) return err(-2022, "ReduceOnly Order is rejected.");
      // Trimmed to the position: a BUY of 1 against a short of 0.4 becomes an order for 0.4.
      q = std::min(q, std::fabs(amt));
    }
    // A known symbol may lack a price, and the fill below reads the price without a further check.
    if (T == "MARKET" && !price_of(*sym)) return err(-1121, "Invalid symbol.");
    // The test endpoint runs all of the checks above and stops here, before an order is created.
    if (path == "/fapi/v1/order/test") return ok(Json::object());
    Json o = s.new_order(*sym, S, T, q, limit_price, cid, reduce_only, false, 0, P("timeInForce").value_or(""),
                         P("workingType").value_or(""));
    if (T == "MARKET") o["timeInForce"] = "GTC";
    if (T == "MARKET" && s.fill_market) s.apply_fill(o, *price_of(*sym), q);
    const int64_t id = o["orderId"];
    // Stored after the fill, so the map and the answer show the same final order.
    s.orders[id] = o;
    // The outage check ran at the top of this request, so this answer still goes out normally and
    // the next request is the first to get 503.
    if (T == "MARKET" && !reduce_only && s.outage_after_entry_ms) {
      s.start_outage(*s.outage_after_entry_ms);
      s.outage_after_entry_ms.reset();
    }
    return ok(o);
  }
  if (path == "/fapi/v1/order" && method == "GET") {
    if (!P("symbol")) return mandatory("symbol");
    if (!P("orderId") && !P("origClientOrderId"))
      return err(-1102, "Param 'origClientOrderId' or 'orderId' must be sent, but both were empty/null!");
    Json* o = find_order();
    if (!o) return err(-2013, "Order does not exist.");
    return ok(*o);
  }
  if (path == "/fapi/v1/order" && method == "DELETE") {
    if (!P("symbol")) return mandatory("symbol");
    if (!P("orderId") && !P("origClientOrderId"))
      return err(-1102, "Param 'origClientOrderId' or 'orderId' must be sent, but both were empty/null!");
    Json* o = find_order();
    // An order that is already filled or cancelled gives the same error as an unknown one, so a
    // client cannot tell the two apart from this answer.
    if (!o || !State::is_open_status((*o)["status"])) return err(-2011, "Unknown order sent.");
    (*o)["status"] = "CANCELED";
    (*o)["updateTime"] = now;
    return ok(*o);
  }
  if (path == "/fapi/v1/openOrders" && method == "GET") {
    auto sym = P("symbol");
    Json list = Json::array();
    for (const auto& [id, o] : s.orders)
      if (State::is_open_status(o["status"]) && (!sym || o["symbol"] == *sym)) list.push_back(o);
    return ok(list);
  }
  if (path == "/fapi/v1/allOrders" && method == "GET") {
    auto sym = P("symbol");
    if (!sym) return mandatory("symbol");
    const auto lim = to_double(P("limit"));
    // An absent, malformed or smaller limit than 1 gives 500, and the largest is 1000.
    const std::size_t limit = lim && *lim >= 1 ? std::min<std::size_t>(static_cast<std::size_t>(*lim), 1000) : 500;
    // The most recent orders, oldest first.
    std::vector<const Json*> mine;
    for (const auto& [id, o] : s.orders)
      if (o["symbol"] == *sym) mine.push_back(&o);
    Json list = Json::array();
    // With 1200 orders and a limit of 500 the list starts at index 700, which drops the oldest.
    for (std::size_t i = mine.size() > limit ? mine.size() - limit : 0; i < mine.size(); ++i) list.push_back(*mine[i]);
    return ok(list);
  }
  // Reports success even when no order was open.
  if (path == "/fapi/v1/allOpenOrders" && method == "DELETE") {
    auto sym = P("symbol");
    if (!sym) return mandatory("symbol");
    for (auto& [id, o] : s.orders)
      if (State::is_open_status(o["status"]) && o["symbol"] == *sym) {
        o["status"] = "CANCELED";
        o["updateTime"] = now;
      }
    return ok(Json{{"code", 200}, {"msg", "The operation of cancel all open order is done."}});
  }

  // ---- account ----
  if (path == "/fapi/v2/positionRisk" || path == "/fapi/v3/positionRisk") {
    auto sym = P("symbol");
    Json list = Json::array();
    if (sym) {
      // A named symbol gets exactly one row, with zeros if it has no position.
      list.push_back(s.position_json(*sym));
    } else {
      // Includes positions that have been closed, with amount "0"; a client has to filter them.
      for (const auto& [k, p] : s.positions) list.push_back(s.position_json(k));
    }
    return ok(list);
  }
  if (path == "/fapi/v2/balance" || path == "/fapi/v3/balance") {
    Json list = Json::array();
    const double upnl = s.unrealized();
    for (const auto& [asset, bal] : s.balances) {
      // Unrealized profit belongs to USDT alone: a balance of 1000 with a loss of 50 shows 950
      // available, and other assets show their plain balance.
      const double u = asset == "USDT" ? upnl : 0.0;
      list.push_back(Json{{"accountAlias", "FakeAccount"}, {"asset", asset}, {"balance", num(bal)},
                          {"crossWalletBalance", num(bal)}, {"crossUnPnl", num(u)},
                          {"availableBalance", num(bal + u)}, {"maxWithdrawAmount", num(bal)},
                          {"marginAvailable", true}, {"updateTime", now}});
    }
    return ok(list);
  }
  if (path == "/fapi/v2/account" || path == "/fapi/v3/account") {
    const double upnl = s.unrealized();
    // Uses count so that reading does not create a USDT entry.
    const double wallet = s.balances.count("USDT") ? s.balances["USDT"] : 0.0;
    Json assets = Json::array();
    for (const auto& [asset, bal] : s.balances) {
      const double u = asset == "USDT" ? upnl : 0.0;
      assets.push_back(Json{{"asset", asset}, {"walletBalance", num(bal)}, {"unrealizedProfit", num(u)},
                            {"marginBalance", num(bal + u)}, {"availableBalance", num(bal + u)},
                            {"maxWithdrawAmount", num(bal)}, {"updateTime", now}});
    }
    Json pos = Json::array();
    for (const auto& [k, p] : s.positions) {
      // Reuses the positionRisk row, so both endpoints report the same figures for a position.
      Json pj = s.position_json(k);
      pos.push_back(Json{{"symbol", k}, {"positionAmt", pj["positionAmt"]}, {"entryPrice", pj["entryPrice"]},
                         {"unrealizedProfit", pj["unRealizedProfit"]}, {"leverage", "10"},
                         {"positionSide", "BOTH"}, {"notional", pj["notional"]}, {"updateTime", p.update}});
    }
    return ok(Json{{"totalWalletBalance", num(wallet)},
                   {"totalUnrealizedProfit", num(upnl)},
                   {"totalMarginBalance", num(wallet + upnl)},
                   {"availableBalance", num(wallet + upnl)},
                   {"maxWithdrawAmount", num(wallet)},
                   {"assets", assets},
                   {"positions", pos}});
  }
  if (path == "/fapi/v1/leverageBracket") {
    // Two fixed brackets, the same for any symbol. The 35 in the second makes the margin
    // continuous at 10000: 10000 * 0.0065 = 65, and 10000 * 0.01 - 35 = 65.
    auto make = [](const std::string& sym) {
      return Json{{"symbol", sym},
                  {"brackets", Json::array({Json{{"bracket", 1}, {"initialLeverage", 75}, {"notionalCap", 10000},
                                                 {"notionalFloor", 0}, {"maintMarginRatio", 0.0065}, {"cum", 0.0}},
                                            Json{{"bracket", 2}, {"initialLeverage", 50}, {"notionalCap", 50000},
                                                 {"notionalFloor", 10000}, {"maintMarginRatio", 0.01}, {"cum", 35.0}}})}};
    };
    Json list = Json::array();
    if (auto sym = P("symbol")) {
      list.push_back(make(*sym));
    } else {
      for (const auto& [sym, p] : s.prices) list.push_back(make(sym));
    }
    return ok(list);
  }
  if (path == "/fapi/v1/userTrades") {
    auto sym = P("symbol");
    if (!sym) return mandatory("symbol");
    auto oid = to_int(P("orderId"));
    auto start = to_int(P("startTime")), end = to_int(P("endTime"));
    // Applied at the end by removing from the front, so the newest matching trades are kept,
    // oldest first.
    int64_t limit = std::clamp<int64_t>(to_int(P("limit")).value_or(500), 1, 1000);
    Json list = Json::array();
    for (const auto& t : s.trades) {
      if (t["symbol"] != *sym) continue;
      if (oid && t["orderId"].get<int64_t>() != *oid) continue;
      const int64_t tt = t["time"];
      if (start && tt < *start) continue;
      if (end && tt > *end) continue;
      list.push_back(t);
    }
    while (list.size() > static_cast<std::size_t>(limit)) list.erase(list.begin());
    return ok(list);
  }

  // ---- algo orders ----
  auto find_algo = [&]() -> Json* {
    // Works as the lookup of plain orders does: the numeric id decides when present, otherwise the
    // newest order with the client id.
    auto id = to_int(P("algoId"));
    auto cid = P("clientAlgoId");
    if (id) {
      auto it = s.algos.find(*id);
      return it == s.algos.end() ? nullptr : &it->second;
    }
    if (cid)
      for (auto it = s.algos.rbegin(); it != s.algos.rend(); ++it)
        if (it->second["clientAlgoId"] == *cid) return &it->second;
    return nullptr;
  };
  if (path == "/fapi/v1/algoOrder" && method == "POST") {
    auto algo_type = P("algoType"), sym = P("symbol"), side = P("side"), type = P("type");
    if (!algo_type) return mandatory("algoType");
    if (upper(*algo_type) != "CONDITIONAL") return err(-1116, "Invalid algoType.");
    if (!sym) return mandatory("symbol");
    if (!side) return mandatory("side");
    if (!type) return mandatory("type");
    const std::string T = upper(*type), S = upper(*side);
    // The counterpart of the check on the plain endpoint: MARKET and LIMIT are refused here.
    if (!kConditional.count(T)) return err(-1116, "Invalid orderType.");
    if (S != "BUY" && S != "SELL") return err(-1117, "Invalid side.");
    if (!s.symbol_known(*sym)) return err(-1121, "Invalid symbol.");
    const std::string cid = P("clientAlgoId").value_or("");
    if (cid.size() > 36) return err(-4015, "Client order id is not valid.");
    if (!cid.empty() && s.client_id_in_use(cid)) return err(-4116, "ClientOrderId is duplicated.");
    auto trigger = to_double(P("triggerPrice"));
    // A trailing stop may come without a trigger price, which is then stored as "0".
    if (T != "TRAILING_STOP_MARKET" && (!trigger || *trigger <= 0)) return mandatory("triggerPrice");
    const bool close_position = truthy_text(P("closePosition"));
    auto qty = to_double(P("quantity"));
    // A close-position order needs no quantity, because trigger_algo_order takes the size from the
    // position.
    if (!close_position && (!qty || *qty <= 0)) return mandatory("quantity");
    if ((T == "STOP" || T == "TAKE_PROFIT") && !to_double(P("price"))) return mandatory("price");
    const bool reduce_only = truthy_text(P("reduceOnly"));
    const int64_t id = s.next_algo_id++;
    // Amounts are stored as text, since trigger_algo_order reads them back with stod. The order
    // then stays NEW until it is cancelled or a test triggers it or sets its status; price changes
    // do not touch it.
    Json a{{"algoId", id},
           {"clientAlgoId", cid.empty() ? fmt::format("fakeAlgo_{}", id) : cid},
           {"algoType", "CONDITIONAL"},
           {"orderType", T},
           {"symbol", *sym},
           {"side", S},
           {"positionSide", P("positionSide").value_or("BOTH")},
           {"timeInForce", P("timeInForce").value_or("GTC")},
           {"quantity", num(qty.value_or(0))},
           {"algoStatus", "NEW"},
           {"actualOrderId", ""},
           {"actualPrice", "0"},
           {"triggerPrice", num(trigger.value_or(0))},
           {"price", num(to_double(P("price")).value_or(0))},
           {"workingType", P("workingType").value_or("CONTRACT_PRICE")},
           {"priceMatch", "NONE"},
           {"closePosition", close_position},
           {"priceProtect", truthy_text(P("priceProtect"))},
           {"reduceOnly", reduce_only},
           {"activatePrice", P("activatePrice").value_or("")},
           {"callbackRate", P("callbackRate").value_or("")},
           {"createTime", now},
           {"updateTime", now},
           {"triggerTime", 0},
           {"goodTillDate", 0}};
    s.algos[id] = a;
    return ok(a);
  }
  if (path == "/fapi/v1/algoOrder" && method == "GET") {
    if (!P("algoId") && !P("clientAlgoId"))
      return err(-1102, "Param 'clientAlgoId' or 'algoId' must be sent, but both were empty/null!");
    Json* a = find_algo();
    if (!a) return err(-2013, "Order does not exist.");
    return ok(*a);
  }
  if (path == "/fapi/v1/algoOrder" && method == "DELETE") {
    if (!P("algoId") && !P("clientAlgoId"))
      return err(-1102, "Param 'clientAlgoId' or 'algoId' must be sent, but both were empty/null!");
    Json* a = find_algo();
    // Once triggered, an algo order can no longer be cancelled here; its child has to be cancelled
    // through the plain order endpoint.
    if (!a || (*a)["algoStatus"] != "NEW") return err(-2011, "Unknown order sent.");
    (*a)["algoStatus"] = "CANCELED";
    (*a)["updateTime"] = now;
    // Answers with a short confirmation and not with the order, and the code is text here, while
    // the cancel-all answers carry a number.
    return ok(Json{{"algoId", (*a)["algoId"]}, {"clientAlgoId", (*a)["clientAlgoId"]}, {"code", "200"}, {"msg", "success"}});
  }
  if (path == "/fapi/v1/openAlgoOrders" && method == "GET") {
    auto sym = P("symbol");
    auto aid = to_int(P("algoId"));
    Json list = Json::array();
    for (const auto& [id, a] : s.algos) {
      // Triggered, finished and cancelled orders drop out of this list but can still be read one
      // by one with a GET.
      if (a["algoStatus"] != "NEW") continue;
      if (sym && a["symbol"] != *sym) continue;
      if (aid && id != *aid) continue;
      list.push_back(a);
    }
    return ok(list);
  }
  if (path == "/fapi/v1/algoOpenOrders" && method == "DELETE") {
    auto sym = P("symbol");
    if (!sym) return mandatory("symbol");
    for (auto& [id, a] : s.algos)
      if (a["algoStatus"] == "NEW" && a["symbol"] == *sym) {
        a["algoStatus"] = "CANCELED";
        a["updateTime"] = now;
      }
    return ok(Json{{"code", 200}, {"msg", "The operation of cancel all open order is done."}});
  }

  // Reached by unknown paths and also by known paths with a method no branch handles. It still
  // goes through with_delay, so scripts apply to it as well.
  return with_delay(error_response(-5000, "Path " + path + ", Method " + method + " is invalid", 404));
}

}  // namespace qb::fakes
