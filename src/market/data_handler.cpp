// Candle store: construction, cache files and live ingest.
#include "market/data_handler.hpp"

#include "market/data_handler_detail.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/files.hpp"
#include "platform/base/log.hpp"
#include "runtime/runtime_paths.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace qb {

namespace asio = boost::asio;

// The order matters: update_data_from_kline fills its row array by position in this list, so a
// change here needs the same change there.
const std::vector<std::string> CANDLE_COLUMNS = {"open", "high", "low", "close", "volume", "n_trades"};

struct DataHandler::Impl {
  // Seeded from the system for each store, so the request pauses differ between runs.
  std::mt19937_64 rng{std::random_device{}()};
  bool rate_limit_locked = false;
  std::deque<std::shared_ptr<asio::steady_timer>> rate_limit_waiters;
};

// ---- AsyncSemaphore ----

asio::awaitable<void> AsyncSemaphore::acquire() {
  // A free slot is taken directly only when nobody is queued; otherwise a newcomer could overtake
  // coroutines that were waiting first.
  if (free_ > 0 && waiters_.empty()) {
    --free_;
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  // The timer is set never to fire and serves as a wake-up signal: release() ends the wait by
  // cancelling it.
  auto t = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  waiters_.push_back(t);
  try {
    co_await t->async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    // Both a hand-over and a real cancellation arrive as operation_aborted. release() moves the
    // expiry to min before cancelling, so an expiry still at max means the coroutine itself was
    // cancelled: it holds no slot and must leave the queue.
    if (t->expiry() == asio::steady_timer::time_point::max()) {  // cancelled while waiting
      std::erase(waiters_, std::static_pointer_cast<void>(t));
      throw;
    }
  }
  // Woken by release(): the slot was handed over.
}

// Passes the slot straight to the first waiter without raising free_: with one slot held by A
// while B waits, A's release leaves free_ at 0 and B owns the slot. The count rises only when no
// one is waiting. Each completed acquire() needs exactly one release().
void AsyncSemaphore::release() {
  while (!waiters_.empty()) {
    auto t = std::static_pointer_cast<asio::steady_timer>(waiters_.front());
    waiters_.pop_front();
    if (t->expiry() == asio::steady_timer::time_point::max()) {
      // Must precede cancel(), since the woken coroutine tells a hand-over by this changed expiry.
      t->expires_at(asio::steady_timer::time_point::min());
      t->cancel();
      return;
    }
  }
  ++free_;
}

// ---- SymbolFilters ----

Json SymbolFilters::to_json() const {
  return Json{{"tickSize", tickSize},
              {"stepSize", stepSize},
              {"minQty", minQty},
              {"pricePrecision", pricePrecision},
              {"quantityPrecision", quantityPrecision}};
}

// ---- construction ----

DataHandler::DataHandler(const Json& config, std::shared_ptr<spdlog::logger> lg, Clock& clock,
                         std::optional<std::filesystem::path> cache_dir_override)
    : logger(lg ? std::move(lg) : get_logger("core.data_handler")),
      config_(&config),
      clock_(clock),
      impl_(std::make_unique<Impl>()) {
  required_history_days_live = cfg_get<int>(config, "data_handler_required_history_days", 35);
  // At least one slot, whatever the configuration says; otherwise no download could start.
  semaphore = std::make_shared<AsyncSemaphore>(std::max(1, cfg_get<int>(config, "data_handler_max_api_concurrency", 3)));
  cache_dir = cache_dir_override ? *cache_dir_override : runtime_folder(RuntimeFolder::historical_data);
  // The error_code form does not throw on a file system error: the store still works in memory,
  // and the failure is only logged.
  std::error_code ec;
  std::filesystem::create_directories(cache_dir, ec);
  if (ec) logger->warn("Не удалось создать папку кэша {}: {}", cache_dir.string(), ec.message());
}

// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares that type.
DataHandler::~DataHandler() = default;

// An installed request_delay replaces the random pause entirely, which makes the timing
// predictable.
double DataHandler::random_request_delay() {
  if (request_delay) return request_delay();
  return std::uniform_real_distribution<double>(0.8, 2.5)(impl_->rng);
}

namespace dh_detail {

std::string upper(std::string_view s) {
  std::string o(s);
  // The cast to unsigned char is needed because toupper is undefined for negative char values; the
  // same holds in lower() and trim().
  for (char& c : o) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return o;
}

std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Whole numbers lose their decimal point, so 5.0 gives "5", while 0.5 goes through format_number.
// The 1e15 limit keeps the cast well inside the range of long long.
std::string num_text(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  return frame::format_number(v);
}

}  // namespace dh_detail

Frame& DataHandler::_ensure_datetime_index(Frame& f) const {
  // The check comes first so that a frame already in order, the usual case for live candles, is
  // not sorted again.
  if (!f.index_is_sorted_unique()) f.sort_index_keep_last();
  return f;
}

// ---- cache files ----

namespace {

// ASCII capitals and digits only, which also keeps dots and path separators out of the cache file
// name.
bool valid_symbol(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Unlike a symbol, a timeframe may have lower-case letters, as in "1m".
bool valid_tf(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

std::optional<std::filesystem::path> DataHandler::cache_path(const std::string& symbol, const std::string& timeframe) const {
  if (!valid_symbol(symbol) || !valid_tf(timeframe)) return std::nullopt;
  // For example, "BTCUSDT" and "1m" give BTCUSDT_1m.csv.
  return cache_dir / (symbol + "_" + timeframe + ".csv");
}

std::optional<Frame> DataHandler::read_cache(const std::filesystem::path& path) const {
  std::error_code ec;
  // A file system error during this check also reads as a missing file; only a file that exists
  // but can't be read throws.
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  auto text = read_file(path);
  if (!text) throw std::runtime_error("cannot read the file");
  return read_cache_text(*text);
}

Frame DataHandler::read_cache_text(std::string_view text) {
  if (text.empty()) throw std::runtime_error("empty file");
  // A cut in the middle of the last number would still parse, as a wrong value, so the final line
  // end is the proof that the row is whole.
  if (text.back() != '\n') throw std::runtime_error("truncated file (no line end after the last row)");
  frame::CsvReadOptions opt;
  opt.unique_index = true;
  Frame raw = frame::from_csv(text, opt);
  // The result is rebuilt on the file's times with the store's columns only, in store order; other
  // columns in the file are dropped.
  Frame f(raw.index());
  for (const auto& c : CANDLE_COLUMNS) {
    const Column* src = raw.find(c);
    if (!src) {
      // A file without trade counts is still accepted, with 0 in each row; any other column must
      // be there.
      if (c == "n_trades") {
        f.add(c, 0.0);
        continue;
      }
      throw std::runtime_error("no column '" + c + "'");
    }
    Column col = *src;
    for (std::size_t i = 0; i < col.size(); ++i) {
      if (std::isnan(col[i])) {
        // A gap in volume or trade count becomes 0, but a missing price rejects the whole file,
        // because no neutral price exists.
        if (c == "n_trades" || c == "volume") {
          col[i] = 0.0;
          continue;
        }
        throw std::runtime_error("missing " + c + " at " + frame::format_utc(f.time_at(i)));
      }
      if (!std::isfinite(col[i]) || (c == "n_trades" && !checked_int<int64_t>(col[i])))
        throw std::runtime_error("bad " + c + " at " + frame::format_utc(f.time_at(i)) + ": " +
                                 frame::format_number(col[i]));
    }
    if (c == "n_trades")
      for (double& v : col) v = std::trunc(v) + 0.0;  // -0 is 0
    f.set(c, std::move(col));
  }
  return f;
}

void DataHandler::write_cache(const std::filesystem::path& path, const Frame& f) const {
  // The text is complete before the write begins, so an error while formatting leaves the existing
  // file as it was.
  atomic_write_file(path, frame::to_csv(f, {"open_time", {"n_trades"}}));
}

// ---- live ingest ----

namespace {

// Null, false, 0, and empty text, lists or mappings. The text "0" is not falsy, and on_kline has
// to allow for that.
bool falsy(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// Lower-case key, else (missing or zero) the upper-case key; null when neither.
const Json* pick(const Json& k, const char* lower, const char* upper) {
  // {"v": 0, "V": 7} gives 7, while {"v": 0} alone gives the 0. A lower-case null is returned too
  // when there is no upper-case value, so a non-null pointer may still lead to a JSON null.
  auto it = k.find(lower);
  if (it != k.end() && !falsy(*it)) return &*it;
  auto up = k.find(upper);
  if (up != k.end() && !up->is_null()) return &*up;
  if (it != k.end()) return &*it;
  return nullptr;
}

// Sort key for batches: the item's own time first, then the one inside its "k" mapping, and 0 when
// neither gives a usable number. Items with 0 sort ahead of normal times, and on_kline decides
// whether to drop them.
int64_t open_time_of(const Json& item) {
  if (!item.is_object()) return 0;
  auto read = [](const Json& m) -> int64_t {
    for (const char* key : {"t", "T"}) {
      auto it = m.find(key);
      if (it == m.end() || !it->is_number()) continue;
      if (auto t = checked_int<int64_t>(*it); t && *t != 0) return *t;
    }
    return 0;
  };
  if (int64_t t = read(item)) return t;
  auto k = item.find("k");
  if (k != item.end() && k->is_object()) return read(*k);
  return 0;
}

double to_double(const Json& v, const char* key) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    std::size_t used = 0;
    double d = std::stod(s, &used);
    // stod stops at the first character it can't use, so "12abc" would pass as 12 without this
    // check.
    if (used != s.size()) throw std::invalid_argument(std::string("could not convert '") + key + "': " + s);
    return d;
  }
  throw std::invalid_argument(std::string("could not convert '") + key + "': " + v.dump());
}

// Goes through double, which is exact up to 2^53; millisecond times of about 1.7e12 are far below
// that.
int64_t to_int64(const Json& v, const char* key) {
  if (auto i = checked_int<int64_t>(to_double(v, key))) return *i;
  throw std::invalid_argument(std::string("could not convert '") + key + "': out of range");
}

}  // namespace

void DataHandler::on_kline_batch(const std::string& symbol, const std::vector<Json>& klines) {
  try {
    std::vector<std::pair<int64_t, const Json*>> order;
    order.reserve(klines.size());
    for (const auto& k : klines) order.emplace_back(open_time_of(k), &k);
    // In time order, new candles can be appended instead of inserted one by one in the middle. The
    // sort is stable, so of two candles with the same time the later in the list is stored last
    // and wins.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // on_kline handles its own errors, so one bad candle does not stop the rest of the batch.
    for (const auto& [t, k] : order) on_kline(symbol, *k);
  } catch (const std::exception& e) {
    logger->debug("[{}] ingest_kline_batch error: {}", symbol, e.what());
  }
}

void DataHandler::on_kline_batch(const std::string& symbol, const std::vector<KlineEvent>& klines) {
  try {
    std::vector<const KlineEvent*> order;
    order.reserve(klines.size());
    for (const auto& k : klines) order.push_back(&k);
    // Sorts pointers, so the caller's events are neither copied nor reordered.
    std::stable_sort(order.begin(), order.end(), [](const KlineEvent* a, const KlineEvent* b) { return a->t < b->t; });
    for (const KlineEvent* k : order) on_kline(symbol, *k);
  } catch (const std::exception& e) {
    logger->debug("[{}] ingest_kline_batch error: {}", symbol, e.what());
  }
}

void DataHandler::on_kline(const std::string& symbol, const Json& item) {
  std::string sym = symbol;
  try {
    if (!item.is_object()) {
      logger->debug("[{}] ingest_kline: not a mapping, dropped", symbol);
      return;
    }
    // A stream event wraps the candle in "k", while a bare candle is used as it is.
    const Json& k = (item.contains("k") && item["k"].is_object()) ? item["k"] : item;
    // The symbol inside the message is used only when the caller gave none.
    if (sym.empty()) {
      for (const char* key : {"s", "S", "symbol"}) {
        auto it = k.find(key);
        if (it != k.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
          sym = it->get<std::string>();
          break;
        }
      }
    }
    KlineEvent e;
    e.s = sym;
    const Json* t = pick(k, "t", "T");
    if (!t || falsy(*t)) {
      logger->debug("[{}] ingest_kline: no open time, dropped", sym);
      return;
    }
    // Makes sure that the four price lookups below can't return null, as they are dereferenced
    // without a test.
    for (const char* f : {"o", "h", "l", "c"}) {
      const char up[2] = {static_cast<char>(std::toupper(static_cast<unsigned char>(f[0]))), 0};
      if (!pick(k, f, up)) {
        logger->debug("[{}] ingest_kline: no '{}' field, dropped", sym, f);
        return;
      }
    }
    // Values that don't parse are reported as an error together with the raw data; the outer
    // handler logs whatever else goes wrong at debug level.
    try {
      e.t = to_int64(*t, "t");
      e.o = to_double(*pick(k, "o", "O"), "o");
      e.h = to_double(*pick(k, "h", "H"), "h");
      e.l = to_double(*pick(k, "l", "L"), "l");
      e.c = to_double(*pick(k, "c", "C"), "c");
      const Json* v = pick(k, "v", "V");
      e.v = v ? to_double(*v, "v") : 0.0;
      const Json* n = pick(k, "n", "N");
      e.n = n && !n->is_null() ? to_int64(*n, "n") : 0;
      auto x = k.find("x");
      // Without an "x" field the candle counts as still open, so the default setting drops it
      // later.
      e.x = x != k.end() && !falsy(*x);
    } catch (const std::exception& err) {
      logger->error("[{}] Ошибка парсинга kline: {}. Данные: {}", sym, err.what(), k.dump());
      return;
    }
    // The text "0" gets past the falsy test above and becomes zero only after parsing.
    if (e.t == 0) return;
    update_data_from_kline(sym, e);
  } catch (const std::exception& err) {
    logger->debug("[{}] ingest_kline error: {}", sym, err.what());
  }
}

void DataHandler::on_kline(const std::string& symbol, const KlineEvent& kline) {
  try {
    if (kline.t == 0) {
      logger->debug("[{}] ingest_kline: no open time, dropped", symbol.empty() ? kline.s : symbol);
      return;
    }
    update_data_from_kline(symbol.empty() ? kline.s : symbol, kline);
  } catch (const std::exception& err) {
    logger->debug("[{}] ingest_kline error: {}", symbol, err.what());
  }
}

void DataHandler::update_data_from_kline(const std::string& symbol, const KlineEvent& k) {
  try {
    // By default only closed candles are stored; with the setting off, an open candle is written
    // and then overwritten by each update with the same open time.
    if (cfg_get<bool>(*config_, "websocket_settings.only_closed_candles", true) && !k.x) return;
    // stod accepts "nan" and "inf", so parsed values still need this test. It runs before the map
    // lookup, so a bad candle doesn't create an empty frame for its symbol.
    for (double v : {k.o, k.h, k.l, k.c, k.v})
      if (!std::isfinite(v)) {
        logger->error("[{}] Ошибка парсинга kline: {}. Данные: {}", symbol, "non-finite value", k.to_json().dump());
        return;
      }
    Frame& f = symbol_data_m1[symbol];
    if (f.num_columns() == 0)
      for (const auto& c : CANDLE_COLUMNS) f.add(c);
    // The binary search below needs ascending, unique times, and a frame put into the map from
    // elsewhere may lack them.
    _ensure_datetime_index(f);
    const double row[6] = {k.o, k.h, k.l, k.c, k.v, static_cast<double>(k.n)};
    // Known columns are kept and others dropped; a missing price or volume column is filled with
    // NaN, a missing trade count with 0.
    if (f.num_columns() != 6 || f.columns() != CANDLE_COLUMNS) {
      // A frame loaded with other columns: bring it to the store's shape.
      Frame g(f.index());
      for (const auto& c : CANDLE_COLUMNS) {
        const Column* src = f.find(c);
        g.set(c, src ? *src : Column(f.size(), c == "n_trades" ? 0.0 : frame::NaN));
      }
      f = std::move(g);
    }
    // First row not earlier than the candle. With rows at 60000 and 180000, a candle at 180000
    // gives 1 and overwrites that row, 240000 gives 2 (the size) and is appended, and 120000 gives
    // 1 and is inserted between them.
    const std::size_t pos = f.lower_bound(k.t);
    if (pos < f.size() && f.time_at(pos) == k.t) {
      for (std::size_t c = 0; c < 6; ++c) f.at(c)[pos] = row[c];
    } else if (pos == f.size()) {
      f.append_row(k.t, row);
    } else {
      Frame g(std::vector<int64_t>{});
      // A late candle rebuilds the frame: the time and each column's value go in at the same
      // position, so that rows stay aligned. This copies all rows, unlike the append above.
      std::vector<int64_t> idx = f.index();
      idx.insert(idx.begin() + static_cast<std::ptrdiff_t>(pos), k.t);
      Frame h(std::move(idx));
      for (std::size_t c = 0; c < 6; ++c) {
        Column col = f.at(c);
        col.insert(col.begin() + static_cast<std::ptrdiff_t>(pos), row[c]);
        h.set(CANDLE_COLUMNS[c], std::move(col));
      }
      f = std::move(h);
    }
    // 35 days make 50400 rows. Trimming waits until there are more than 50600 and then cuts back
    // to 50400, so the copy happens about once in 200 new candles instead of for each one. The
    // limit counts rows, so with gaps in the data the kept span is longer than 35 days.
    const std::size_t R = static_cast<std::size_t>(std::max(0, required_history_days_live)) * 1440;
    if (f.size() > R + 200) f = f.tail(R);
    logger->debug("[{}] Обновлены данные M1. Свечей: {}, last={} (closed={})", symbol, f.size(),
                  frame::format_utc(f.index().back()), k.x ? "True" : "False");
  } catch (const std::exception& e) {
    logger->error("[{}] Неожиданная ошибка в update_data_from_kline: {}", symbol, e.what());
  }
}

}  // namespace qb
