// Candle store: exchange filters, segmented history download, rate-limit gate, window loads.
#include "market/data_handler.hpp"

#include "market/data_handler_detail.hpp"
#include "platform/base/async.hpp"
#include "platform/base/files.hpp"
#include "platform/exchange/futures_client.hpp"
#include "platform/net/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <typeinfo>

namespace qb {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The order is the preference: the segment loader takes the first name the client offers. The name
// also decides the request's form, since names with "historical" in them get start_str and
// end_str, the others startTime and endTime, and the futures_ prefix raises the row limit.
constexpr const char* KLINE_OPS[] = {"futures_klines", "futures_historical_klines", "get_klines", "get_historical_klines",
                                     "klines"};

// The cast is needed because a floating-point duration doesn't convert to the clock's integer
// ticks by itself; 0.25 becomes 250 ms, and what is finer than a tick is cut off.
std::chrono::steady_clock::duration secs(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

// One bar of a timeframe code ("1m", "4h", "1d", "30s") in ms; one minute when it doesn't parse.
int64_t bar_ms(const std::string& tf) {
  std::size_t p = 0;
  while (p < tf.size() && std::isdigit(static_cast<unsigned char>(tf[p]))) ++p;
  // The code must be digits followed by exactly one unit letter. "4h" stops at p = 1 with size 2
  // and gives 4 * HOUR_MS; "h4" has no leading digit and "15min" has three letters left, so both
  // read as one minute.
  if (p == 0 || p + 1 != tf.size()) return frame::MINUTE_MS;
  const int64_t n = std::stoll(tf.substr(0, p));
  switch (tf[p]) {
    case 's': return n * 1000;
    case 'm': return n * frame::MINUTE_MS;
    case 'h': return n * frame::HOUR_MS;
    case 'd': return n * frame::DAY_MS;
    default: return frame::MINUTE_MS;
  }
}

// A UTC time as the log shows it; milliseconds, when there are any, as microseconds.
std::string utc_text(int64_t ms) {
  std::string t = frame::format_utc(ms, false);
  // The remainder of a negative number is negative in C++, so 1000 is added and the remainder
  // taken again: -1 ms gives 999, and 1500 ms gives 500, printed as ".500000".
  const int64_t frac = ((ms % 1000) + 1000) % 1000;
  if (frac) t += fmt::format(".{:03d}000", frac);
  return t + "+00:00";
}

// The dynamic type's name without its namespaces, for the log: boost::system::system_error becomes
// "system_error". When demangling fails the raw name is used. The demangler's buffer comes from
// malloc, hence the free, which also accepts null.
std::string type_name(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  char* dem = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = (status == 0 && dem) ? dem : mangled;
  std::free(dem);
  auto p = out.rfind("::");
  return p == std::string::npos ? out : out.substr(p + 2);
}

// The text is looked at first, so an exception of another type that carries the exchange's code or
// message counts too; the typed check then covers API errors whose text shows neither.
bool is_rate_limit(const std::exception& e) {
  const std::string w = e.what();
  if (w.find("-1003") != std::string::npos || w.find("Too many requests") != std::string::npos) return true;
  if (auto* api = dynamic_cast<const ExchangeApiError*>(&e))
    return api->code_or_zero() == -1003 || api->is_rate_limit_answer();
  return false;
}

// Missing client operation for candles.
struct NoKlinesApi : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A finite number, given as a number or as decimal text; null reads as 0.
double json_num(const Json& v) {
  // Prices and filter values come through here, so NaN and infinity are refused before they can
  // reach a frame or symbol_info.
  if (v.is_number()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) throw std::invalid_argument("bad number " + v.dump());
    return d;
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    std::size_t used = 0;
    double d = std::stod(s, &used);
    // std::stod stops at the first character it can't use and also reads "nan" and "inf". For
    // "1.5x" it uses 3 of 4 characters, so the length check rejects it. Text without a number, or
    // out of range, already throws inside stod.
    if (used != s.size() || !std::isfinite(d)) throw std::invalid_argument("bad number '" + s.substr(0, 100) + "'");
    return d;
  }
  if (v.is_null()) return 0.0;
  throw std::invalid_argument("bad number " + v.dump().substr(0, 100));
}

// A whole number of the row (time, count): out of range is a bad row.
int64_t json_int64(const Json& v, const char* what) {
  // A value that doesn't fit becomes an exception, which fails the whole segment attempt instead
  // of storing a wrapped time or count.
  if (auto i = checked_int<int64_t>(v)) return *i;
  throw std::invalid_argument(std::string("bad ") + what + " " + v.dump().substr(0, 100));
}

// Whether a mapping field counts as given: null, the number 0 and empty text don't, so the next
// key is tried. The text "0" does count.
bool set_value(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return true;
}

}  // namespace

namespace {

// Runs a coroutine function object kept in this frame, so its captures live as long as the call.
template <class F>
asio::awaitable<void> run_owned(F fn) {
  co_await fn();
}

}  // namespace

namespace dh_detail {

// Positions of the array form: 0 open time, 1 to 4 open, high, low, close, 5 volume, 6 close time,
// 7 quote volume, 8 trades, 9 and 10 taker volumes, 11 a constant. convert_row reads 0 to 5 and 8,
// so those places must stay as they are.
Json mapping_row_to_array(const Json& m, int64_t bar) {
  // The first key with a set value wins, so the long name goes before the short one; null means
  // none of them was set.
  auto first = [&](std::initializer_list<const char*> keys) -> Json {
    for (const char* k : keys) {
      auto it = m.find(k);
      if (it != m.end() && set_value(*it)) return *it;
    }
    return nullptr;
  };
  Json t = first({"openTime", "t"});
  Json close_time = first({"closeTime"});
  // Without a close time it is open time plus one bar: 60000 with a one-minute bar gives 120000.
  // The comparison with max - bar comes before the addition, because signed overflow is undefined;
  // a time that fails it leaves the close time null.
  if (close_time.is_null() && !t.is_null())
    if (auto open = checked_int<int64_t>(t); open && *open <= std::numeric_limits<int64_t>::max() - bar)
      close_time = *open + bar;
  // Only volumes and counts fall back to 0. Time and prices are left null when missing, so that
  // convert_row can reject the row.
  auto or0 = [](Json v) { return v.is_null() ? Json(0) : v; };
  return Json::array({t, first({"open", "o"}), first({"high", "h"}), first({"low", "l"}), first({"close", "c"}),
                      or0(first({"volume", "v"})), close_time, or0(first({"quoteVolume", "q"})),
                      or0(first({"trades", "n"})), or0(first({"takerBaseVol", "V"})), or0(first({"takerQuoteVol", "Q"})),
                      "0"});
}

CandleRow convert_row(const Json& r) {
  if (!r.is_array() || r.size() < 6) throw std::invalid_argument("short candle row " + r.dump().substr(0, 200));
  // This check has to come before the conversions, because json_num reads null as 0 and a missing
  // price would turn into a candle at price 0. A null volume is let through and does read as 0.
  for (std::size_t k = 0; k < 5; ++k)
    if (r[k].is_null()) throw std::invalid_argument("candle row without time or price " + r.dump().substr(0, 200));
  CandleRow c;
  c.open_time = json_int64(r[0], "open time");
  c.open = json_num(r[1]);
  c.high = json_num(r[2]);
  c.low = json_num(r[3]);
  c.close = json_num(r[4]);
  c.volume = json_num(r[5]);
  // The trade count is optional: a row with fewer than nine fields, or null there, gets 0, while a
  // count that is present but unreadable still throws.
  c.n_trades = r.size() > 8 && !r[8].is_null() ? json_int64(r[8], "number of trades") : 0;
  return c;
}

}  // namespace dh_detail

namespace {

Frame rows_to_frame(const std::vector<CandleRow>& rows) {
  Frame f;
  for (const auto& c : CANDLE_COLUMNS) f.add(c);
  f.reserve(rows.size());
  for (const auto& r : rows) {
    // The values go in by position, so this order has to match CANDLE_COLUMNS. The trade count is
    // stored as a double, exact up to 2^53.
    const double v[6] = {r.open, r.high, r.low, r.close, r.volume, static_cast<double>(r.n_trades)};
    f.append_row(r.open_time, v);
  }
  return f;
}

// Rows of `b` after those of `a`, sorted by time, the later of equal times kept.
Frame concat_keep_last(const Frame& a, const Frame& b) {
  // The joined frame takes its columns from `a`. An empty `a` may have none, so `b` is copied
  // whole, with its own columns.
  if (a.empty()) {
    Frame out = b;
    out.sort_index_keep_last();
    return out;
  }
  Frame out = a;
  out.reserve(a.size() + b.size());
  std::vector<double> row(out.num_columns());
  for (std::size_t i = 0; i < b.size(); ++i) {
    for (std::size_t k = 0; k < out.num_columns(); ++k) {
      // Columns are matched by name, not position: one that `b` lacks is filled with NaN, and one
      // that only `b` has is dropped.
      const Column* c = b.find(out.columns()[k]);
      row[k] = c ? (*c)[i] : frame::NaN;
    }
    out.append_row(b.time_at(i), row);
  }
  // The rows of `b` were appended last, so for a time present in both frames the row of `b` stays.
  // load_one_symbol passes the download as `b`, which lets it replace cached candles.
  out.sort_index_keep_last();
  return out;
}

// Quoted names in brackets for the filter warning, such as ['PRICE_FILTER', 'LOT_SIZE']; an empty
// vector gives [].
std::string py_list(const std::vector<std::string>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += "'" + v[i] + "'";
  }
  return s + "]";
}

// Gives a semaphore slot back when the scope ends, also by exception or cancellation. Create it
// only after acquire() has returned, or it releases a slot that was not taken. Resetting `sem`
// disarms it, and the shared pointer keeps the semaphore alive until the release.
struct SlotGuard {
  std::shared_ptr<AsyncSemaphore> sem;
  ~SlotGuard() {
    if (sem) sem->release();
  }
};

}  // namespace

// ---- exchange filters ----

asio::awaitable<void> DataHandler::initialize_symbol_info(std::vector<std::string> symbols, bool keep_client_open) {
  // The request is skipped only when all the symbols are known; a single unknown one loads the
  // list again and refreshes the others asked for as well.
  if (!symbol_info.empty()) {
    bool all = true;
    for (const auto& s : symbols)
      if (!symbol_info.count(s)) all = false;
    if (all) co_return;
  }
  logger->info("Загрузка symbol_info для {} символов...", symbols.size());
  std::shared_ptr<FuturesClient> client;
  if (client_provider) client = co_await client_provider();
  // Without a client the method ends quietly and symbol_info stays as it was, so callers have to
  // check the map for their symbols.
  if (!client) co_return;
  try {
    if (!client->has_operation("futures_exchange_info")) {
      logger->error("[SYMBOL_INFO] futures_exchange_info is not callable: {} ({})", "None", "NoneType");
    } else {
      const Json answer = co_await client->futures_exchange_info();
      const Json& body = unwrap_answer(answer, {"data", "result", "rows", "items"});
      const Json* list = nullptr;
      if (body.is_object() && body.contains("symbols") && body["symbols"].is_array())
        list = &body["symbols"];
      else if (body.is_array())
        list = &body;
      if (!list) {
        logger->error("[SYMBOL_INFO] futures_exchange_info invalid type after unwrap: {}",
                      body.is_object() ? "dict" : body.type_name());
      } else {
        // The pointers lead into the exchange's answer and hold only inside this block; what goes
        // into symbol_info is copied out as numbers. If a symbol is listed twice, the later entry
        // wins.
        std::map<std::string, const Json*> by_symbol;
        for (const auto& s : *list)
          if (s.is_object() && s.contains("symbol") && s["symbol"].is_string())
            by_symbol[dh_detail::upper(s["symbol"].get<std::string>())] = &s;
        for (const auto& raw : symbols) {
          const std::string sym = dh_detail::upper(dh_detail::trim(raw));
          if (sym.empty()) continue;
          auto it = by_symbol.find(sym);
          if (it == by_symbol.end()) {
            logger->warn("[{}] нет в futures_exchange_info — возможно, неликвидный/нефьючерсный тикер.", sym);
            continue;
          }
          const Json& info = *it->second;
          std::map<std::string, const Json*> filters;
          std::vector<std::string> filter_types;
          if (info.contains("filters") && info["filters"].is_array())
            for (const auto& f : info["filters"])
              if (f.is_object() && f.contains("filterType") && f["filterType"].is_string()) {
                filters[f["filterType"].get<std::string>()] = &f;
                filter_types.push_back(f["filterType"].get<std::string>());
              }
          // A missing filter or key reads as 0. For tick and step that leads to the rejection
          // below, while a minimum quantity of 0 is accepted.
          auto size_of = [&](const char* filter, const char* key) {
            auto f = filters.find(filter);
            if (f == filters.end() || !f->second->contains(key)) return 0.0;
            return json_num((*f->second)[key]);
          };
          double tick = 0, step = 0, min_qty = 0;
          try {
            tick = size_of("PRICE_FILTER", "tickSize");
            step = size_of("LOT_SIZE", "stepSize");
            min_qty = size_of("LOT_SIZE", "minQty");
          } catch (const std::exception&) {
            // One unreadable number clears all three, so values read before the failure are not
            // used and the symbol is rejected below.
            tick = step = min_qty = 0;
          }
          // Both sizes must be positive. A rejected symbol is skipped without being erased, so an
          // entry from an earlier load stays in place.
          if (!(tick > 0) || !(step > 0)) {
            if (filter_types.size() > 10) filter_types.resize(10);
            logger->warn("[{}] Некорректные фильтры: tickSize={} stepSize={} (filters keys={})", sym,
                         frame::format_number(tick), frame::format_number(step), py_list(filter_types));
            continue;
          }
          // Two kinds of absence are kept apart: a missing or null precision is 0, whereas one
          // that is present but no valid int gives an empty optional and the symbol is skipped.
          auto int_of = [&](const char* key) -> std::optional<int> {
            auto p = info.find(key);
            if (p == info.end() || p->is_null()) return 0;
            return checked_int<int>(*p);
          };
          const auto price_prec = int_of("pricePrecision"), qty_prec = int_of("quantityPrecision");
          if (!price_prec || !qty_prec) {
            logger->warn("[{}] Некорректные точности: pricePrecision={} quantityPrecision={}", sym,
                         info.value("pricePrecision", Json()).dump().substr(0, 50),
                         info.value("quantityPrecision", Json()).dump().substr(0, 50));
            continue;
          }
          symbol_info[sym] = SymbolFilters{tick, step, min_qty, *price_prec, *qty_prec};
        }
      }
    }
  } catch (const boost::system::system_error& e) {
    // Cancellation has to reach the caller. Other failures are logged and end the load, with the
    // symbols stored so far kept.
    if (e.code() == asio::error::operation_aborted) throw;
    logger->error("Не удалось загрузить exchange_info: {}", e.what());
  } catch (const std::exception& e) {
    logger->error("Не удалось загрузить exchange_info: {}", e.what());
  }
  // This also runs after a logged failure. initialize_data passes keep_client_open = true because
  // it goes on to download.
  if (!keep_client_open && close_client) {
    try {
      co_await close_client();
    } catch (const std::exception&) {
    }
  }
}

// ---- rate-limit gate ----

asio::awaitable<void> DataHandler::rate_limit_pause(std::optional<double> retry_after_sec) {
  // With a wait time from the exchange only this task sleeps, one second longer than told (3 s
  // becomes 4 s), and the shared gate stays up for the others.
  if (retry_after_sec && *retry_after_sec > 0) {
    const double s = *retry_after_sec;
    logger->warn("⛔ RATE LIMIT! Биржа просит подождать {:.1f}s — ждём.", s);
    co_await clock_.sleep(secs(s + 1.0));
    co_return;
  }
  // A task that queued behind another's pause only retries once that pause is over.
  const uint64_t gen = rate_limit_generation_;
  // The generation is read before queueing for the lock. Say two tasks both read 7: the first
  // lowers the gate, sleeps and leaves 8 behind; the second then gets the lock, sees 7 against 8
  // and returns at once instead of adding another 65 s.
  co_await rate_limit_lock_->acquire();
  SlotGuard lock{rate_limit_lock_};
  if (api_go_ && gen == rate_limit_generation_) {
    logger->critical("🔥 RATE LIMIT! Опускаю общий шлагбаум на 65 сек.");
    // Segment loads poll this flag before each attempt, so lowering it holds back new requests;
    // those already past the check go on.
    api_go_ = false;
    try {
      co_await clock_.sleep(65s);
    } catch (...) {
      // A cancelled pause must raise the gate too, or the other downloads would sit at it until
      // their 180 s wait runs out. The new generation lets tasks queued on the lock go back to
      // retrying.
      api_go_ = true;
      ++rate_limit_generation_;
      throw;
    }
    logger->info("✅ Шлагбаум поднят, продолжаем.");
    api_go_ = true;
    ++rate_limit_generation_;
  }
}

// ---- one segment ----

asio::awaitable<std::pair<std::vector<CandleRow>, std::string>> DataHandler::_fetch_historical_klines_segment(
    std::shared_ptr<FuturesClient> client, std::string symbol, std::string interval, int64_t start_ms, int64_t end_ms,
    int retries) {
  // The second part of the result steers the caller: "ok" has rows, "empty" means the window holds
  // no candles and can be passed over, "error" means nothing is known and the window must be asked
  // for again.
  if (start_ms >= end_ms) co_return std::pair{std::vector<CandleRow>{}, std::string("empty")};
  if (retries <= 0) retries = 4;
  const int64_t bar = bar_ms(interval);
  for (int attempt = 1; attempt <= retries; ++attempt) {
    // The gate: wait while it is down, at most 180 s.
    const auto gate_deadline = clock_.monotonic() + 180s;
    while (!api_go_ && clock_.monotonic() < gate_deadline) co_await clock_.sleep(100ms);

    // The handlers only note what went wrong, because co_await isn't allowed inside a catch block.
    // The pauses follow after the try, when the slot guard is gone, so a waiting task doesn't
    // occupy a request slot.
    enum class Failure { none, missing_api, rate_limit, pause6, pause10 } failure = Failure::none;
    std::optional<double> retry_after;
    try {
      // A local copy of the pointer, so that acquire and release work on the same semaphore even
      // if the member is replaced meanwhile.
      auto sem = semaphore;
      co_await sem->acquire();
      SlotGuard slot{sem};
      const double delay = random_request_delay();
      logger->debug("[{}] Слот занят, пауза {:.2f}s перед запросом сегмента.", symbol, delay);
      // The random delay is slept with the slot held, so it spaces out the requests going through
      // each slot instead of just shifting their start.
      co_await clock_.sleep(secs(delay));
      const char* op = nullptr;
      for (const char* name : KLINE_OPS)
        if (client->has_operation(name)) {
          op = name;
          break;
        }
      if (!op) throw NoKlinesApi("Client has no futures_klines/get_klines/futures_historical_klines/get_historical_klines/klines");
      const std::string name = op;
      Json params = Json::object();
      params["symbol"] = symbol;
      params["interval"] = interval;
      // The historical operations take their times as text under other names; the rest get numbers
      // in ms.
      if (name == "futures_historical_klines" || name == "get_historical_klines") {
        params["start_str"] = std::to_string(start_ms);
        params["end_str"] = std::to_string(end_ms);
      } else {
        params["startTime"] = start_ms;
        params["endTime"] = end_ms;
      }
      // Both limits exceed the 990 bars that _fetch_and_cache_history asks for at once, so a
      // segment from there fits into one answer.
      params["limit"] = name.rfind("futures_", 0) == 0 ? 1500 : 1000;
      Json answer = co_await client->call(name, std::move(params));
      // The guard is disarmed before the release by hand, otherwise its destructor would release a
      // second time. Releasing here lets another request start while this answer is parsed.
      slot.sem.reset();
      sem->release();
      const Json& rows = unwrap_answer(answer, {"data", "result", "rows", "items"});
      if (rows.is_null() || rows.empty()) co_return std::pair{std::vector<CandleRow>{}, std::string("empty")};
      // Anything but a row list is a broken answer, not a segment without candles.
      if (!rows.is_array()) throw std::invalid_argument("unexpected klines answer " + rows.dump().substr(0, 200));
      std::vector<CandleRow> out;
      out.reserve(rows.size());
      for (const auto& r : rows) {
        // One bad row throws and fails the attempt, so a segment is returned whole or not at all.
        out.push_back(dh_detail::convert_row(r.is_object() ? dh_detail::mapping_row_to_array(r, bar) : r));
        // The caller moves its cursor by the latest open time it receives, so a row past the
        // window would make it skip candles that were not loaded. Both ends of the window are
        // allowed.
        if (out.back().open_time < start_ms || out.back().open_time > end_ms)
          throw std::invalid_argument("candle row outside the requested window " + r.dump().substr(0, 200));
      }
      co_return std::pair{std::move(out), std::string("ok")};
    } catch (const NoKlinesApi& e) {
      logger->error("[{}] Клиент не поддерживает klines API: {}", symbol, e.what());
      failure = Failure::missing_api;
    } catch (const ExchangeApiError& e) {
      // A rate limit isn't a plain API error: it goes to rate_limit_pause, with the exchange's
      // wait time if there is one, instead of the fixed 6 s.
      if (is_rate_limit(e)) {
        failure = Failure::rate_limit;
        retry_after = e.retry_after_sec;
      } else {
        logger->warn("[{}] Попытка {}/{}: Ошибка API (code={}): {}. Пауза 6с.", symbol, attempt, retries,
                     e.code_or_zero(), e.message.empty() ? e.what() : e.message);
        failure = Failure::pause6;
      }
    } catch (const net::NetError& e) {
      logger->warn("[{}] Попытка {}/{}: Сетевая ошибка {}. Пауза 10с.", symbol, attempt, retries,
                   e.is_timeout() ? "TimeoutError" : "ConnectionError");
      failure = Failure::pause10;
    } catch (const boost::system::system_error& e) {
      // An aborted operation means this download was cancelled, so it must not be retried like
      // other system errors.
      if (e.code() == asio::error::operation_aborted) throw;
      logger->warn("[{}] Попытка {}/{}: Ошибка {}: {}. Пауза 6с.", symbol, attempt, retries, type_name(e), e.what());
      failure = Failure::pause6;
    } catch (const std::exception& e) {
      // Recognised by its text alone, such a failure has no wait time, so it takes the shared 65 s
      // pause.
      if (is_rate_limit(e)) {
        failure = Failure::rate_limit;
      } else {
        logger->warn("[{}] Попытка {}/{}: Ошибка {}: {}. Пауза 6с.", symbol, attempt, retries, type_name(e), e.what());
        failure = Failure::pause6;
      }
    }
    // Retrying can't give the client a missing operation, so this failure leaves the loop at once.
    // The other kinds pause even after the last attempt: four plain API errors cost 4 * 6 = 24 s
    // before "error" is returned.
    if (failure == Failure::missing_api) break;
    if (failure == Failure::rate_limit) co_await rate_limit_pause(retry_after);
    if (failure == Failure::pause6) co_await clock_.sleep(6s);
    if (failure == Failure::pause10) co_await clock_.sleep(10s);
  }
  logger->error("[{}] Не удалось загрузить сегмент после {} попыток.", symbol, retries);
  co_return std::pair{std::vector<CandleRow>{}, std::string("error")};
}

// ---- segmented download ----

asio::awaitable<Frame> DataHandler::_fetch_and_cache_history(std::shared_ptr<FuturesClient> client, std::string symbol,
                                                             int64_t start_ms, int64_t end_ms, std::string timeframe) {
  if (start_ms >= end_ms) co_return Frame{};
  const int64_t bar = bar_ms(timeframe);
  // A segment covers 990 bars; for "1m" that is 59,400,000 ms, or 16.5 hours.
  const int64_t seg_len = 990 * bar;
  const int retries = history_segment_retries > 0 ? history_segment_retries : 4;
  // This is a second layer of retries: each segment call makes up to `retries` attempts itself,
  // and a segment that still fails is asked for again up to this many times.
  const int error_limit = history_segment_error_retries > 0 ? history_segment_error_retries : 8;
  std::vector<CandleRow> all;
  int64_t cursor = start_ms;
  int errors = 0;
  // The iteration cap also counts repeated segments, so the loop ends even if the cursor stops
  // advancing.
  for (int iter = 0; iter < 100000 && cursor < end_ms; ++iter) {
    // The window's end is inclusive, so one ms is taken off to keep the next segment's first
    // candle out. From cursor 0 with "1m" it is 0 to 59,399,999, which holds 990 open times.
    const int64_t seg_end = std::min(end_ms, cursor + seg_len - 1);
    std::pair<std::vector<CandleRow>, std::string> res;
    try {
      res = co_await _fetch_historical_klines_segment(client, symbol, timeframe, cursor, seg_end, retries);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      logger->error("[DL_FAIL] {} {}: {}", symbol, timeframe, e.what());
      break;
    } catch (const std::exception& e) {
      logger->error("[DL_FAIL] {} {}: {}", symbol, timeframe, e.what());
      break;
    }
    if (res.second == "error") {
      ++errors;
      if (errors <= error_limit) {
        // The pause grows by 5 s per failure in a row, up to 60 s. With the default limit of 8 the
        // pauses are 5, 10, ... 40 s, 180 s in all, and the ninth failure stops the symbol.
        const int pause = std::min(60, 5 * errors);
        logger->warn("[{}] Ошибка загрузки сегмента {} {} -> {} (повтор {}/{}, пауза {}s).", symbol, timeframe,
                     utc_text(cursor), utc_text(seg_end), errors, error_limit, pause);
        co_await clock_.sleep(std::chrono::seconds(pause));
        // The cursor is left where it is, so the same segment is requested again.
        continue;
      }
      logger->error("[{}] Сегмент {} не получен после {} повторов. Останавливаю загрузку символа, чтобы не строить дырявую историю.",
                    symbol, utc_text(cursor), error_limit);
      // Stopping keeps the candles loaded before the failed segment; they are still stored and
      // returned below. Moving on instead would leave a hole in the middle of the series.
      break;
    }
    // The count covers failures in a row, so an answered segment, even an empty one, gives the
    // next its full number of repeats.
    errors = 0;
    if (res.second == "empty" || res.first.empty()) {
      cursor = seg_end + 1;
      continue;
    }
    // The latest open time is searched for, because the order of the rows isn't relied on.
    int64_t last = res.first.front().open_time;
    for (auto& r : res.first) {
      last = std::max(last, r.open_time);
      all.push_back(r);
    }
    const int64_t next = last + 1;
    // The download resumes just after the last candle received, not at the segment's end, so a
    // short answer loses nothing: after 600000 the cursor is 600001, and the next one-minute
    // candle is 660000. The other branch guarantees progress.
    cursor = next > cursor ? next : cursor + bar;
  }
  // Only closed candles are history: the forming one (its close time not passed yet) is left out.
  const int64_t now = clock_.now_ms();
  // At 12:00:30 the one-minute candle of 11:59 stays and that of 12:00 goes; one that closes
  // exactly now stays. A forming candle in the cache would not be corrected later, since the next
  // load starts one bar after the last cached one.
  std::erase_if(all, [&](const CandleRow& r) { return r.open_time > now - bar; });
  if (all.empty()) co_return Frame{};
  Frame f = rows_to_frame(all);
  f.sort_index_keep_last();
  // This stores the downloaded part alone; load_one_symbol then replaces it with the cache and the
  // download joined. An empty download returns earlier and leaves the stored frame untouched.
  put_frame(symbol, timeframe, f);
  co_return f;
}

// Replaces the symbol's whole frame, without merging. One-minute frames have a map of their own,
// the rest are kept by timeframe first. The frame is taken by value, so a caller moves it in or
// pays for a copy.
void DataHandler::put_frame(const std::string& symbol, const std::string& timeframe, Frame f) {
  f.name = symbol;
  if (timeframe == "1m")
    symbol_data_m1[symbol] = std::move(f);
  else
    symbol_data_by_tf[timeframe][symbol] = std::move(f);
}

// ---- window loads ----

asio::awaitable<Frame> DataHandler::load_one_symbol(std::shared_ptr<FuturesClient> client, std::string symbol,
                                                    std::string timeframe, int64_t start_ms, int64_t end_ms,
                                                    std::size_t total) {
  const int64_t bar = bar_ms(timeframe);
  Frame cache;
  const auto path = cache_path(symbol, timeframe);
  const std::string file_name = path ? path->filename().string() : symbol + "_" + timeframe + ".csv";
  // Without a path the symbol has no cache file: nothing is read or saved, and the whole window is
  // downloaded.
  if (path) {
    try {
      std::optional<Frame> c;
      if (cache_executor) {
        const std::filesystem::path file = *path;
        c = co_await run_blocking_on(*cache_executor, [this, &file] { return read_cache(file); });
      } else {
        c = read_cache(*path);
      }
      if (c) cache = std::move(*c);
    } catch (const std::exception& e) {
      logger->warn("[{}] Ошибка чтения кэша {}: {}", symbol, file_name, e.what());
      // An unreadable file doesn't fail the load: it is handed to quarantine_file, and the empty
      // cache makes the download cover the whole window.
      quarantine_file(*path);
      cache = Frame{};
    }
  }
  int64_t start = start_ms;
  if (!cache.empty()) {
    const int64_t last = cache.index().back();
    start = std::max(start_ms, last + bar);
    // Fresh means that the last cached candle opened at most two bars before the window's end. For
    // "1m" and an end of 12:00:00, a last candle of 11:58 is a hit, while 11:57 leads to a
    // download from 11:58.
    if (end_ms - last <= 2 * bar) {
      logger->info("[CACHE_HIT] {} {}: уже свежо до {} — пропускаю загрузку.", symbol, timeframe, frame::format_utc(last));
      if (cache_executor) {
        // The store's copy is made off the loop.
        auto copy_cache = [&cache] { return Frame(cache); };
        Frame kept = co_await run_blocking_on(*cache_executor, std::move(copy_cache));
        put_frame(symbol, timeframe, std::move(kept));
      } else {
        put_frame(symbol, timeframe, cache);
      }
      ++progress_done_;
      logger->info("[PROGRESS] {}/{} готово — {} (cache).", progress_done_, total, symbol);
      co_return cache;
    }
  }
  logger->info("[DL_START] {} {}: {} -> {}", symbol, timeframe, utc_text(start), utc_text(end_ms));
  Frame result;
  Frame fresh = co_await _fetch_and_cache_history(client, symbol, start, end_ms, timeframe);
  if (!fresh.empty()) {
    Frame stored;
    // The lambda works on this coroutine's locals by reference, which holds because the coroutine
    // waits for it. Joining, writing and copying run on cache_executor if there is one, so large
    // frames don't stall the event loop.
    auto join_and_save = [this, &cache, &fresh, &path, &result, &stored, &symbol] {
      result = concat_keep_last(cache, fresh);
      if (path) {
        try {
          write_cache(*path, result);
        } catch (const std::exception& e) {
          // A failed save costs only the file; the joined frame is still stored and returned.
          logger->warn("[{}] Не удалось сохранить кэш: {}", symbol, e.what());
        }
      }
      stored = result;
    };
    if (cache_executor)
      co_await run_blocking_on(*cache_executor, join_and_save);
    else
      join_and_save();
    // The store's maps are changed here rather than in the lambda, which may run on another
    // thread.
    put_frame(symbol, timeframe, std::move(stored));
  } else if (!cache.empty()) {
    // With nothing new the cached candles serve as the result, and the file isn't rewritten.
    put_frame(symbol, timeframe, cache);
    result = std::move(cache);
  }
  ++progress_done_;
  logger->info("[PROGRESS] {}/{} готово — {} ({})", progress_done_, total, symbol, result.empty() ? "empty" : "ok");
  co_return result;
}

asio::awaitable<std::vector<std::string>> DataHandler::initialize_data(std::vector<std::string> symbols,
                                                                       std::string timeframe,
                                                                       std::optional<std::string> start_date_str,
                                                                       std::optional<std::string> end_date_str) {
  api_go_ = true;
  logger->info("Инициализация данных для {} символов...", symbols.size());
  try {
    // A failure here doesn't end the run, because symbols with a cache file can be loaded without
    // exchange filters.
    co_await initialize_symbol_info(symbols, true);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    logger->warn("Не удалось предварительно инициализировать symbol_info: {}", e.what());
  } catch (const std::exception& e) {
    logger->warn("Не удалось предварительно инициализировать symbol_info: {}", e.what());
  }
  std::vector<std::string> kept;
  for (const auto& s : symbols) {
    const auto path = cache_path(s, timeframe);
    std::error_code ec;
    // The error_code form of exists() doesn't throw; a path that can't be checked counts as no
    // cache.
    const bool has_cache = path && std::filesystem::exists(*path, ec);
    if (!path) {
      logger->warn("[{}] Недопустимое имя символа — пропуск.", s);
      continue;
    }
    if (symbol_info.count(s) || has_cache)
      kept.push_back(s);
    else
      logger->warn("[{}] Нет в exchange_info и нет кэша -> пропуск символа.", s);
  }
  if (kept.empty()) {
    logger->warn("[ABORT] Нет валидных символов для загрузки (все отсутствуют на бирже и без кэша).");
    co_return std::vector<std::string>{};
  }
  int64_t start_ms = 0, end_ms = 0;
  // Both dates given: that window; a date that doesn't read is an error, never the live window.
  const bool dated = start_date_str && !start_date_str->empty() && end_date_str && !end_date_str->empty();
  std::optional<int64_t> sd, ed;
  // Both dates are parsed before either is judged, and a bad one throws before a client is
  // requested or a task started.
  if (dated) {
    sd = frame::parse_utc(dh_detail::trim(*start_date_str));
    ed = frame::parse_utc(dh_detail::trim(*end_date_str));
    if (!sd) throw std::invalid_argument("bad start date '" + *start_date_str + "'");
    if (!ed) throw std::invalid_argument("bad end date '" + *end_date_str + "'");
  }
  if (sd && ed) {
    // The window opens 35 days before the start day and closes at 23:59:59 of the end day: for
    // 2024-03-10 as both dates it runs from 2024-02-04 00:00:00 to 2024-03-10 23:59:59.
    start_ms = frame::floor_to_day(*sd) - 35 * frame::DAY_MS;
    end_ms = frame::floor_to_day(*ed) + frame::DAY_MS - 1000;
  } else {
    end_ms = clock_.now_ms();
    // The day count is widened to 64 bits before the multiplication; 30 days are already
    // 2,592,000,000 ms, more than a 32-bit int holds.
    start_ms = end_ms - static_cast<int64_t>(required_history_days_live) * frame::DAY_MS;
  }
  logger->info("Создание задач на загрузку для {} символов...", kept.size());
  std::shared_ptr<FuturesClient> client;
  if (client_provider) client = co_await client_provider();
  if (!client) {
    logger->error("Не удалось получить Binance client.");
    co_return std::vector<std::string>{};
  }

  auto ex = co_await asio::this_coro::executor;
  // Downloads that exceed the time limit go on after this call returns and still report here, so
  // the state is held by shared pointer and not on this coroutine's frame.
  struct Shared {
    explicit Shared(asio::any_io_executor ex) : wake(std::move(ex)) {}
    std::deque<std::pair<std::string, std::optional<Frame>>> finished;  // nullopt frame: the task failed
    asio::steady_timer wake;  // cancelled when a task finishes
    void done(const std::string& s, std::optional<Frame> f) {
      finished.emplace_back(s, std::move(f));
      // The entry is queued before the timer is cancelled, so the woken loop finds it.
      wake.cancel();
    }
  };
  auto shared = std::make_shared<Shared>(ex);
  progress_done_ = 0;
  // One task per symbol; a caller cancelled while it waits cancels the downloads too.
  std::vector<TaskHandle> tasks;
  for (const auto& s : kept) {
    // Each way out of this task calls done() once, so the loop below can count on one entry per
    // symbol. Everything but the store itself is captured by value, because the task may outlive
    // this call; the store must therefore outlive the task.
    auto download = [this, client, s, timeframe, start_ms, end_ms, total = kept.size(), shared]() -> asio::awaitable<void> {
      try {
        Frame f = co_await load_one_symbol(client, s, timeframe, start_ms, end_ms, total);
        shared->done(s, std::move(f));
      } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) {
          shared->done(s, std::nullopt);
          throw;
        }
        logger->error("[DL_FAIL] Ошибка задачи: {}", e.what());
        shared->done(s, std::nullopt);
      } catch (const std::exception& e) {
        logger->error("[DL_FAIL] Ошибка задачи: {}", e.what());
        shared->done(s, std::nullopt);
      }
    };
    tasks.push_back(spawn_task(ex, run_owned(std::move(download)), "history_download"));
  }
  std::vector<std::string> result;
  std::exception_ptr failure;
  try {
    // One round per symbol, ended by a finished task or by a timeout. The limit applies to each
    // round, not to the whole: three symbols at 60 s can take 180 s. A timeout uses up a round, so
    // a symbol finishing after the last one is missing from the result.
    for (std::size_t waits = 0; waits < kept.size(); ++waits) {
      const double limit = history_download_timeout_sec;
      // A limit of 0 or less means no bound; the deadline is then not looked at.
      const auto deadline = clock_.monotonic() + secs(limit > 0 ? limit : 0);
      bool timed_out = false;
      // The bound runs on the store's clock; the loop wakes when a task finishes and looks at the
      // clock at least every 50 ms.
      while (shared->finished.empty()) {
        if (limit > 0 && clock_.monotonic() >= deadline) {
          timed_out = true;
          break;
        }
        shared->wake.expires_after(50ms);
        boost::system::error_code ec;
        co_await shared->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // The timer's error is redirected into `ec` because being cancelled is its normal wake-up.
        // That hides a cancellation of this coroutine as well, so the state is asked for
        // explicitly.
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
      }
      if (timed_out) {
        logger->error("[TIMEOUT] Одна из задач загрузки превысила лимит {}s — продолжаю остальные.",
                      dh_detail::num_text(limit));
        continue;
      }
      auto [sym, f] = std::move(shared->finished.front());
      shared->finished.pop_front();
      // Results come in the order the tasks finish, not that of `symbols`; failed and empty
      // downloads are left out.
      if (f && !f->empty()) result.push_back(sym);
    }
  } catch (...) {
    // The exception is kept for later, because the cleanup has to co_await and a catch block
    // doesn't allow that.
    failure = std::current_exception();
  }
  if (failure) {
    // The downloads use this store: they end before the caller may destroy it.
    for (auto& t : tasks) t.cancel();
    // After a cancellation the next co_await would throw at once, so the state is reset first;
    // otherwise the waits below would not happen. All tasks are cancelled before the first wait,
    // so they wind down together.
    co_await asio::this_coro::reset_cancellation_state();
    for (auto& t : tasks) co_await t.wait();
    std::rethrow_exception(failure);
  }
  // Tasks past their limit keep running and still fill the store; their handles are kept so that
  // stop_background_downloads can end them.
  for (auto& t : tasks)
    if (!t.done()) background_downloads_.push_back(std::move(t));
  logger->info("Все задачи по загрузке данных завершены.");
  co_return result;
}

asio::awaitable<void> DataHandler::stop_background_downloads() {
  // The list is taken out before the first suspension, so handles added during the waits aren't
  // touched and background_downloads() no longer counts these. The tasks use this store, so wait
  // for this call before destroying it.
  auto tasks = std::move(background_downloads_);
  background_downloads_.clear();
  for (auto& t : tasks) t.cancel();
  for (auto& t : tasks) co_await t.wait();
}

std::size_t DataHandler::background_downloads() const {
  std::size_t n = 0;
  // Handles of finished tasks can still be in the list, so its size would be too high; only those
  // not done are counted.
  for (const auto& t : background_downloads_) n += t.done() ? 0 : 1;
  return n;
}

}  // namespace qb
