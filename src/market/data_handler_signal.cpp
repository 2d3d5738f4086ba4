// The live signal frame: one-minute candles, higher-timeframe bars joined on their start minute,
// indicators; and the timeframe aggregation.
#include "market/data_handler.hpp"
#include "market/data_handler_detail.hpp"
#include "platform/base/cfg.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qb {

namespace dh_detail {

namespace {

double read_window(const Json& node, const char* key, double fallback) {
  if (!node.is_object()) return fallback;
  auto it = node.find(key);
  if (it == node.end() || it->is_null()) return fallback;
  auto v = json_to_int(*it);
  return v ? static_cast<double>(*v) : 0.0;  // unreadable: the computation fails
}

}  // namespace

FrameParams read_frame_params(const Json& config, const Json& sp) {
  FrameParams p;
  const double sl_period = cfg_get_nonzero<double>(config, "sl_management.atr_period", 14);
  for (std::size_t i = 0; i < ATR_SUFFIXES.size(); ++i) {
    const std::string key = std::string("atr_period_") + ATR_SUFFIXES[i];
    p.atr_period[i] = cfg_get_nonzero<double>(sp, key, sl_period);
  }
  p.h1_ema_short = cfg_get<double>(sp, "h1_ema_short_period", 9);
  p.h1_ema_long = cfg_get<double>(sp, "h1_ema_long_period", 21);
  p.rsi_period_1h = cfg_get<double>(sp, "rsi_period_1h", 14);
  p.adx_period_1h = cfg_get<double>(sp, "adx_period_1h", 14);
  p.adx_period_m5 = cfg_get<double>(sp, "adx_period_m5", 14);
  p.h4_ema_short = cfg_get<double>(sp, "h4_ema_short_period", 9);
  p.h4_ema_long = cfg_get<double>(sp, "h4_ema_long_period", 21);
  p.impulse_lookback = read_window(sp, "impulse_feature_lookback", 5);
  const Json* ml = cfg_find(config, "ml_params");
  const Json empty = Json::object();
  p.rvol_period = read_window(ml ? *ml : empty, "rvol_period", 20);
  p.rtrades_period = read_window(ml ? *ml : empty, "rtrades_period", 20);
  return p;
}

int64_t parse_resample_code(const std::string& code, std::string& normalised) {
  auto all_digits = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
  };
  auto to_int = [](std::string_view s) { return std::stoll(std::string(s)); };
  normalised = code;
  if (code.size() > 1 && code[0] == 'm' && all_digits(std::string_view(code).substr(1))) {
    normalised = std::to_string(to_int(std::string_view(code).substr(1))) + "min";
    return to_int(std::string_view(code).substr(1));
  }
  if (code.size() > 1 && (code.back() == 'm' || code.back() == 't') &&
      all_digits(std::string_view(code).substr(0, code.size() - 1))) {
    const auto n = to_int(std::string_view(code).substr(0, code.size() - 1));
    normalised = std::to_string(n) + "min";
    return n;
  }
  if (code.size() > 1 && code[0] == 'h' && all_digits(std::string_view(code).substr(1))) {
    const auto n = to_int(std::string_view(code).substr(1));
    normalised = std::to_string(n) + "h";
    return n * 60;
  }
  // A duration: optional number and a unit.
  std::size_t p = 0;
  while (p < code.size() && std::isdigit(static_cast<unsigned char>(code[p]))) ++p;
  const int64_t n = p == 0 ? 1 : to_int(std::string_view(code).substr(0, p));
  const std::string unit = code.substr(p);
  int64_t minutes = -1;
  if (unit == "min" || unit == "t") minutes = n;
  else if (unit == "h") minutes = n * 60;
  else if (unit == "d") minutes = n * 1440;
  if (minutes <= 0) throw std::invalid_argument("Invalid frequency: " + code);
  return minutes;
}

const std::vector<frame::AggRule>& candle_agg_rules() {
  static const std::vector<frame::AggRule> rules = {{"open", frame::Agg::First}, {"high", frame::Agg::Max},
                                                    {"low", frame::Agg::Min},    {"close", frame::Agg::Last},
                                                    {"volume", frame::Agg::Sum}, {"n_trades", frame::Agg::Sum}};
  return rules;
}

bool is_candle_column(const std::string& c) {
  for (const char* b : BAR_COLUMNS)
    if (c == b) return true;
  return false;
}

}  // namespace dh_detail

using namespace dh_detail;

Json DataHandler::_get_strategy_params(const Json* config) const {
  const Json& cfg = config ? *config : *config_;
  const Json* node = cfg_find(cfg, "strategies_config.pivot_breakout");
  if (!node || !node->is_object()) return Json::object();
  auto it = node->find("active_tf");
  if (it == node->end()) return *node;
  auto tf = json_to_string(*it);
  if (tf) {
    auto child = node->find(*tf);
    if (child != node->end() && child->is_object()) return *child;
  }
  return Json::object();
}

std::optional<Frame> DataHandler::_aggregate_to_timeframe(const Frame& df_m1, const std::string& timeframe) {
  if (df_m1.empty()) return std::nullopt;
  const std::string code = lower(trim(timeframe));
  if (code.empty()) {
    logger->error("Пустой алиас таймфрейма для ресемплинга.");
    return std::nullopt;
  }
  std::string normalised = code;
  try {
    const int64_t minutes = parse_resample_code(code, normalised);
    if (df_m1.index_is_sorted_unique())
      return frame::resample(df_m1, minutes * frame::MINUTE_MS, candle_agg_rules());
    Frame sorted = df_m1;
    sorted.sort_index_keep_last();
    return frame::resample(sorted, minutes * frame::MINUTE_MS, candle_agg_rules());
  } catch (const std::exception& e) {
    logger->error("Ошибка при агрегации данных в {} -> '{}': {}", timeframe, normalised, e.what());
    return std::nullopt;
  }
}

namespace {

bool has_value(const Column* c) {
  if (!c) return false;
  for (double v : *c)
    if (!std::isnan(v)) return true;
  return false;
}

bool any_nan(const double* x, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  __m128d a = _mm_setzero_pd(), b = _mm_setzero_pd();
  for (; i + 4 <= n; i += 4) {
    const __m128d u = _mm_loadu_pd(x + i), v = _mm_loadu_pd(x + i + 2);
    a = _mm_or_pd(a, _mm_cmpunord_pd(u, u));
    b = _mm_or_pd(b, _mm_cmpunord_pd(v, v));
  }
  if (_mm_movemask_pd(_mm_or_pd(a, b))) return true;
#endif
  for (; i < n; ++i)
    if (std::isnan(x[i])) return true;
  return false;
}

// Final fill of one column: forward fill, then `fill` where no value came before.
void finish(double* x, std::size_t n, double fill) {
  std::size_t i = 0;
  for (; i < n && std::isnan(x[i]); ++i) x[i] = fill;
  if (i == n || !any_nan(x + i, n - i)) return;
  double last = x[i];
  for (; i < n; ++i) {
    if (std::isnan(x[i]))
      x[i] = last;
    else
      last = x[i];
  }
}

// Scratch rows reused by the builds of one thread: work rows, and the rows a new column is
// computed in before it is copied out (cheaper than zeroing the column and writing it again).
double* scratch(std::size_t n) {
  thread_local std::vector<double> buf;
  if (buf.size() < n) buf.resize(n);
  return buf.data();
}

double* out_scratch(std::size_t n) {
  thread_local std::vector<double> buf;
  if (buf.size() < n) buf.resize(n);
  return buf.data();
}

// Threads of one frame build by default: up to 4, by the hardware.
int default_frame_threads() {
  static const int n = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  return n;
}

// The frame builds' own helper threads (not the default worker pool, whose jobs may block for long):
// one fewer than the default thread count, so that only a few threads keep scratch rows.
boost::asio::thread_pool& frame_pool() {
  static boost::asio::thread_pool pool(static_cast<std::size_t>(std::max(1, default_frame_threads() - 1)));
  return pool;
}

// Runs task(0) .. task(n - 1) on the calling thread and on up to threads - 1 helper threads, and
// returns when all have run. The caller takes tasks as well, so a busy pool only makes
// it slower. The first error of a task is thrown again here.
void run_tasks(std::size_t n, int threads, const std::function<void(std::size_t)>& task) {
  const std::size_t helpers = threads > 1 && n > 1 ? std::min(static_cast<std::size_t>(threads - 1), n - 1) : 0;
  if (helpers == 0) {
    for (std::size_t i = 0; i < n; ++i) task(i);
    return;
  }
  struct Shared {
    std::size_t n = 0;
    const std::function<void(std::size_t)>* task = nullptr;
    std::atomic<std::size_t> next{0};
    std::mutex m;
    std::condition_variable cv;
    std::atomic<std::size_t> done{0};
    std::exception_ptr error;
  };
  auto sh = std::make_shared<Shared>();
  sh->n = n;
  sh->task = &task;
  // A helper that starts after the last task was taken touches only the shared counters.
  auto work = [sh] {
    std::size_t ran = 0;
    std::exception_ptr error;
    for (std::size_t i; (i = sh->next.fetch_add(1)) < sh->n; ++ran) {
      try {
        (*sh->task)(i);
      } catch (...) {
        if (!error) error = std::current_exception();
      }
    }
    if (ran == 0) return;
    std::lock_guard lock(sh->m);
    if (error && !sh->error) sh->error = error;
    if (sh->done.fetch_add(ran) + ran == sh->n) sh->cv.notify_all();
  };
  for (std::size_t h = 0; h < helpers; ++h) boost::asio::post(frame_pool(), work);
  work();
  // The last tasks are short (the longest go first): yield a while before sleeping on them.
  for (int spin = 0; spin < 200 && sh->done.load() != n; ++spin) std::this_thread::yield();
  std::unique_lock lock(sh->m);
  sh->cv.wait(lock, [&] { return sh->done.load() == sh->n; });
  if (sh->error) std::rethrow_exception(sh->error);
}

// o[k] = x[k] / (o[k] / wd), an infinite quotient 1.0 (two rows at a time where the compiler
// would leave the divisions scalar; the same IEEE quotients).
QB_VECTOR_CLONES void window_quotients(const double* x, double* o, std::size_t m, double wd) {
  std::size_t k = 0;
#if defined(__SSE2__)
  const __m128d w = _mm_set1_pd(wd), inf = _mm_set1_pd(INFINITY), one = _mm_set1_pd(1.0);
  const __m128d abs_mask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
  for (; k + 2 <= m; k += 2) {
    const __m128d q = _mm_div_pd(_mm_loadu_pd(x + k), _mm_div_pd(_mm_loadu_pd(o + k), w));
    const __m128d is_inf = _mm_cmpeq_pd(_mm_and_pd(q, abs_mask), inf);
    _mm_storeu_pd(o + k, _mm_or_pd(_mm_and_pd(is_inf, one), _mm_andnot_pd(is_inf, q)));
  }
#endif
  for (; k < m; ++k) {
    const double q = x[k] / (o[k] / wd);
    o[k] = std::fabs(q) == INFINITY ? 1.0 : q;
  }
}

// v / (mean of the last w rows of v), the full window of present values required, an infinite
// quotient 1.0, missing rows NaN. The window sums are those of frame::rolling_mean (block prefix
// and suffix sums), so the values are the same.
void rolling_ratio(const double* v, std::size_t n, std::size_t w, double* out) {
  if (n < w) {
    std::fill(out, out + n, frame::NaN);
    return;
  }
  const double wd = static_cast<double>(w);
  auto quotient = [](double x, double mean) {
    const double q = x / mean;
    return std::fabs(q) == INFINITY ? 1.0 : q;
  };
  std::size_t p0 = 0;
  while (p0 < n && std::isnan(v[p0])) ++p0;
  const bool clean = !any_nan(v + p0, n - p0);  // missing values only before p0
  // Block prefix sums in out, block suffix sums in the scratch rows; a missing value adds 0.
  // Four blocks at a time, so their sums run side by side.
  double* suf = scratch(n);
  auto four_blocks = [&](std::size_t b0, auto val) {
    double *p0 = out + b0, *p1 = p0 + w, *p2 = p1 + w, *p3 = p2 + w;
    const double *x0 = v + b0, *x1 = x0 + w, *x2 = x1 + w, *x3 = x2 + w;
    p0[0] = val(x0[0]), p1[0] = val(x1[0]), p2[0] = val(x2[0]), p3[0] = val(x3[0]);
    for (std::size_t k = 1; k < w; ++k) {
      p0[k] = p0[k - 1] + val(x0[k]);
      p1[k] = p1[k - 1] + val(x1[k]);
      p2[k] = p2[k - 1] + val(x2[k]);
      p3[k] = p3[k - 1] + val(x3[k]);
    }
    double *s0 = suf + b0, *s1 = s0 + w, *s2 = s1 + w, *s3 = s2 + w;
    s0[w - 1] = val(x0[w - 1]), s1[w - 1] = val(x1[w - 1]), s2[w - 1] = val(x2[w - 1]), s3[w - 1] = val(x3[w - 1]);
    for (std::size_t k = w - 1; k-- > 0;) {
      s0[k] = val(x0[k]) + s0[k + 1];
      s1[k] = val(x1[k]) + s1[k + 1];
      s2[k] = val(x2[k]) + s2[k + 1];
      s3[k] = val(x3[k]) + s3[k + 1];
    }
  };
  auto checked = [](double x) { return std::isnan(x) ? 0.0 : x; };
  auto plain = [](double x) { return x; };
  std::size_t b0 = 0;
  for (; b0 + 4 * w <= n; b0 += 4 * w) {
    if (clean && b0 >= p0)
      four_blocks(b0, plain);
    else
      four_blocks(b0, checked);
  }
  for (; b0 < n; b0 += w) {
    const std::size_t len = std::min(n - b0, w);
    double* pre = out + b0;
    const double* x = v + b0;
    pre[0] = checked(x[0]);
    for (std::size_t k = 1; k < len; ++k) pre[k] = pre[k - 1] + checked(x[k]);
    if (len == w) {
      double* sf = suf + b0;
      sf[w - 1] = checked(x[w - 1]);
      for (std::size_t k = w - 1; k-- > 0;) sf[k] = checked(x[k]) + sf[k + 1];
    }
  }
  if (clean) {
    // Window [i + 1 - w, i]: the suffix of the block before plus the prefix of this one, or the
    // whole block when it ends at i. Full windows start at row p0 + w - 1.
    for (b0 = w; b0 < n; b0 += w) {
      const std::size_t m = std::min(n - b0, w - 1);
      double* o = out + b0;
      const double* sf = suf + b0 - w + 1;
      for (std::size_t k = 0; k < m; ++k) o[k] = sf[k] + o[k];
    }
    const std::size_t first = std::min(n, p0 + w - 1);
    window_quotients(v + first, out + first, n - first, wd);
    std::fill(out, out + first, frame::NaN);
    return;
  }
  std::size_t cnt = 0;
  for (std::size_t i = 0; i < n; ++i) {
    cnt += std::isnan(v[i]) ? 0 : 1;
    if (i >= w) cnt -= std::isnan(v[i - w]) ? 0 : 1;
    const std::size_t k = i % w;
    out[i] = cnt >= w ? quotient(v[i], (k == w - 1 ? out[i] : suf[i + 1 - w] + out[i]) / wd) : frame::NaN;
  }
}

}  // namespace

namespace dh_detail {

// Indicator columns of a signal frame whose candle and bar columns are in place and forward
// filled; the indicator columns come out with their final fill. Each column is built apart from
// the frame (on `threads` threads) and they are set in a fixed order when all are done.
void add_indicators(SignalFrame& f, const FrameParams& p, spdlog::logger& log, int threads) {
  const std::size_t n = f.size();
  auto window = [](double v) {
    if (!(v >= 1.0)) throw std::invalid_argument("window must be at least 1");
    return static_cast<std::size_t>(v);
  };
  auto span = [](double v) {
    if (!(v >= 1.0)) throw std::invalid_argument("span must be at least 1");
    return frame::span_alpha(v);
  };
  auto data = [&](const std::string& name) -> const double* {
    const Column* c = f.find(name);
    return c ? c->data() : nullptr;
  };
  // Runs a kernel into `dst`, then gives it its final fill.
  auto column = [n](Column& dst, double fill_value, auto&& kernel) {
    dst.resize(n);
    kernel(dst.data());
    finish(dst.data(), n, fill_value);
  };

  // One output column each (an empty name: only a failure to log), in the order they are set.
  struct Out {
    std::string name;
    const char* what;
    Column col;
    bool done = false;
    bool failed = false;
    std::string error;
  };
  std::deque<Out> outs;  // stable addresses for the jobs
  std::vector<std::function<void()>> jobs;  // the longest ones first
  auto out = [&](std::string name, const char* what) -> Out& {
    outs.push_back(Out{std::move(name), what, {}, false, false, {}});
    return outs.back();
  };
  // A job whose failure leaves its column out. The column's rows are taken here, on the calling
  // thread, so that the frame's memory comes from one allocator arena whichever thread fills it.
  auto guarded = [n](Out& o, auto fn) {
    o.col.reserve(n);
    return [&o, fn]() mutable {
      try {
        fn(o.col);
        o.done = true;
      } catch (const std::exception& e) {
        o.failed = true;
        o.error = e.what();
      }
    };
  };

  // atr_m5 keeps its missing rows until impulse_strength has read it: both in one job.
  Out* atr_m5 = nullptr;
  const double *h5 = nullptr, *l5 = nullptr, *c5 = nullptr;
  double atr_m5_period = 0;
  for (std::size_t i = 0; i < ATR_SUFFIXES.size(); ++i) {
    const std::string s = ATR_SUFFIXES[i];
    const double *h = data("high_" + s), *l = data("low_" + s), *c = data("close_" + s);
    if (!h || !l || !c) continue;
    Out& o = out("atr_" + s, "atr");
    const double period = p.atr_period[i];
    if (s == "m5") {
      atr_m5 = &o, h5 = h, l5 = l, c5 = c, atr_m5_period = period;
      continue;
    }
    jobs.push_back(guarded(o, [=](Column& d) { column(d, 0.0, [&](double* w) { atr_rows(h, l, c, n, period, w); }); }));
  }
  auto ema_pair = [&](const char* tf, double s_short, double s_long) {
    const Column* close = f.find(std::string("close_") + tf);
    if (!has_value(close)) return false;
    const double* c = close->data();
    double a_short = 0, a_long = 0;
    try {
      a_short = span(s_short), a_long = span(s_long);
    } catch (const std::exception& e) {
      Out& o = out("", "ema");
      o.failed = true;
      o.error = e.what();
      return true;
    }
    jobs.push_back(guarded(out(std::string(tf) + "_ema_short", "ema"),
                           [=](Column& d) { column(d, 0.0, [&](double* o) { ema_rows(c, n, a_short, o); }); }));
    jobs.push_back(guarded(out(std::string(tf) + "_ema_long", "ema"),
                           [=](Column& d) { column(d, 0.0, [&](double* o) { ema_rows(c, n, a_long, o); }); }));
    return true;
  };
  if (ema_pair("h1", p.h1_ema_short, p.h1_ema_long)) {
    const double* c = data("close_h1");
    const double rsi_period = p.rsi_period_1h;
    jobs.push_back(guarded(out("rsi_1h", "rsi_1h"), [=](Column& d) {
      column(d, 50.0, [&](double* o) { rsi_rows(c, n, rsi_period, o); });
    }));
    if (f.has("high_h1") && f.has("low_h1")) {
      const double *h = data("high_h1"), *l = data("low_h1");
      const double period = p.adx_period_1h;
      jobs.insert(jobs.begin(), guarded(out("adx_1h", "adx_1h"), [=](Column& d) {
        column(d, 0.0, [&](double* o) { adx_rows(h, l, c, n, period, o); });
      }));
    }
  }
  if (f.has("high_m5") && f.has("low_m5") && f.has("close_m5")) {
    const double *h = data("high_m5"), *l = data("low_m5"), *c = data("close_m5");
    const double period = p.adx_period_m5;
    jobs.insert(jobs.begin(), guarded(out("adx_m5", "adx_m5"), [=](Column& d) {
      column(d, 0.0, [&](double* o) { adx_rows(h, l, c, n, period, o); });
    }));
  }
  ema_pair("h4", p.h4_ema_short, p.h4_ema_long);
  Out* impulse = nullptr;
  const double *close_m5 = data("close_m5"), *open_m5 = data("open_m5"), *given_atr_m5 = data("atr_m5");
  if (close_m5 && open_m5 && (atr_m5 || given_atr_m5)) impulse = &out("impulse_strength", "impulse_strength");
  if (atr_m5) atr_m5->col.reserve(n);
  if (impulse) impulse->col.reserve(n);
  if (atr_m5 || impulse) {
    jobs.insert(jobs.begin(), [&, h5, l5, c5, atr_m5_period, atr_m5, impulse, close_m5, open_m5, given_atr_m5] {
      const double* a = given_atr_m5;
      if (atr_m5) {
        try {
          atr_m5->col.resize(n);
          atr_rows(h5, l5, c5, n, atr_m5_period, atr_m5->col.data());
          atr_m5->done = true;
          a = atr_m5->col.data();
        } catch (const std::exception& e) {
          atr_m5->failed = true;
          atr_m5->error = e.what();
        }
      }
      if (impulse && a) {
        try {
          const std::size_t L = window(p.impulse_lookback);
          const double *c = close_m5, *o = open_m5;
          double* mx = out_scratch(n);
          // Largest body of the last L rows, missing bodies skipped.
          double* body = scratch(n);
          for (std::size_t i = 0; i < n; ++i) body[i] = std::fabs(c[i] - o[i]);
          std::size_t b0 = 0;
          while (b0 < n && std::isnan(body[b0])) ++b0;
          if (!any_nan(body + b0, n - b0) && L <= 64) {
            std::fill(mx, mx + b0, frame::NaN);
            for (std::size_t i = b0; i < n && i < b0 + L; ++i) {
              double m = body[b0];
              for (std::size_t j = b0 + 1; j <= i; ++j) m = body[j] > m ? body[j] : m;
              mx[i] = m;
            }
            if (n > b0 + L) {
              std::copy(body + b0 + L, body + n, mx + b0 + L);
              for (std::size_t k = 1; k < L; ++k)
                for (std::size_t i = b0 + L; i < n; ++i) mx[i] = body[i - k] > mx[i] ? body[i - k] : mx[i];
            }
          } else {
            Column bc(body, body + n);
            const Column r = frame::rolling_max(bc, L, 1);
            std::copy(r.begin(), r.end(), mx);
          }
          for (std::size_t i = 0; i < n; ++i) {
            const double q = mx[i] / a[i];
            mx[i] = std::fabs(q) == INFINITY ? frame::NaN : q;
          }
          finish(mx, n, 0.0);
          impulse->col.assign(mx, mx + n);
          impulse->done = true;
        } catch (const std::exception& e) {
          impulse->failed = true;
          impulse->error = e.what();
        }
      }
      if (atr_m5 && atr_m5->done) finish(atr_m5->col.data(), n, 0.0);
    });
  }
  if (const double* c = data("close_m1")) {
    for (std::size_t k : {std::size_t{60}, std::size_t{1440}}) {
      Out& o = out(k == 60 ? "hourly_pct_change" : "daily_pct_change", "");
      o.col.reserve(n);
      jobs.push_back([&o, &column, c, k, n] {
        column(o.col, 0.0, [&](double* w) {
          for (std::size_t i = 0; i < n; ++i) w[i] = i >= k ? (c[i] / c[i - k] - 1.0) * 100.0 : frame::NaN;
        });
        o.done = true;
      });
    }
  }
  for (const char* kind : {"volume", "n_trades"}) {
    const bool vol = std::string_view(kind) == "volume";
    for (const char* s : ATR_SUFFIXES) {
      const double* v = data(std::string(kind) + "_" + s);
      if (!v) continue;
      const double period = vol ? p.rvol_period : p.rtrades_period;
      jobs.push_back(guarded(out(std::string(vol ? "rvol_" : "rtrades_") + s, kind), [=](Column& d) {
        const std::size_t w = window(period);
        column(d, 0.0, [&](double* o) { rolling_ratio(v, n, w, o); });
      }));
    }
  }

  run_tasks(jobs.size(), threads, [&](std::size_t i) { jobs[i](); });
  for (Out& o : outs) {
    if (o.failed)
      log.debug("signal frame: {} skipped: {}", o.what, o.error);
    else if (o.done && !o.name.empty())
      f.set(o.name, std::move(o.col));
  }
}

}  // namespace dh_detail

namespace {

// Forward-filled copy of a column, into `c`.
void ffilled(const Column& src, Column& c) {
  c.assign(src.begin(), src.end());
  if (any_nan(c.data(), c.size())) frame::ffill(c);
}

// Values of bins [starts[k], starts[k + 1]) of x by one rule (not a sum); missing values are
// skipped.
void agg_bins(const double* x, const std::size_t* starts, std::size_t nb, frame::Agg how, double* out) {
  switch (how) {
    case frame::Agg::First:
      for (std::size_t k = 0; k < nb; ++k) {
        double r = frame::NaN;
        for (std::size_t i = starts[k]; i < starts[k + 1]; ++i)
          if (!std::isnan(x[i])) {
            r = x[i];
            break;
          }
        out[k] = r;
      }
      return;
    case frame::Agg::Last:
      for (std::size_t k = 0; k < nb; ++k) {
        double r = frame::NaN;
        for (std::size_t i = starts[k + 1]; i-- > starts[k];)
          if (!std::isnan(x[i])) {
            r = x[i];
            break;
          }
        out[k] = r;
      }
      return;
    default: {
      const bool max = how == frame::Agg::Max;
      for (std::size_t k = 0; k < nb; ++k) {
        double r = frame::NaN;
        for (std::size_t i = starts[k]; i < starts[k + 1]; ++i) {
          const double v = x[i];
          if (std::isnan(v)) continue;
          if (std::isnan(r) || (max ? v > r : v < r)) r = v;
        }
        out[k] = r;
      }
      return;
    }
  }
}

// Bins of one timeframe over the minute rows.
struct Bars {
  int64_t width = 0;
  std::vector<int64_t> label;      // bin start
  std::vector<std::size_t> start;  // first row of each bin, then the row count
  std::vector<Column> agg;         // by the present candle columns
};

// Bins of `width` from the rows of a sorted index.
void bins_from_rows(const std::vector<int64_t>& idx, Bars& b) {
  const int64_t origin = frame::floor_to_day(idx.front());
  int64_t hi = 0;
  for (std::size_t i = 0; i < idx.size(); ++i) {
    if (i > 0 && idx[i] < hi) continue;
    const int64_t e = frame::bin_edge(idx[i], origin, b.width, frame::Side::Left);
    hi = e + b.width;
    b.label.push_back(e);
    b.start.push_back(i);
  }
  b.start.push_back(idx.size());
}

// Bins of a wider timeframe grouping the bins of `fine` (the width is a multiple of fine's).
// `parts` gets the first fine bin of each coarse bin.
void bins_from_bins(const Bars& fine, int64_t origin, Bars& b, std::vector<std::size_t>& parts) {
  int64_t hi = 0;
  for (std::size_t k = 0; k < fine.label.size(); ++k) {
    if (k > 0 && fine.label[k] < hi) continue;
    const int64_t e = frame::bin_edge(fine.label[k], origin, b.width, frame::Side::Left);
    hi = e + b.width;
    b.label.push_back(e);
    b.start.push_back(fine.start[k]);
    parts.push_back(k);
  }
  b.start.push_back(fine.start.back());
  parts.push_back(fine.label.size());
}

// Forward-filled minute column of one bar value, into `out`: a bar's value lands on the row of
// its start minute (when present) and is carried on.
void broadcast(const Bars& b, std::size_t u, const std::vector<int64_t>& idx, Column& out) {
  out.resize(idx.size());
  double* p = out.data();
  const double* agg = b.agg[u].data();
  double carry = frame::NaN;
  for (std::size_t k = 0; k < b.label.size(); ++k) {
    const std::size_t s = b.start[k], e = b.start[k + 1];
    const double v = agg[k];
    if (idx[s] == b.label[k] && !std::isnan(v)) carry = v;
    for (std::size_t i = s; i < e; ++i) p[i] = carry;
  }
}

// Threads of one frame build.
int frame_threads(int setting) { return setting > 0 ? setting : default_frame_threads(); }

}  // namespace

const Frame* DataHandler::_signal_source(const std::string& symbol, const Frame* df_m1_override, Frame& sorted) {
  const Frame* src = df_m1_override;
  if (!src) {
    auto it = symbol_data_m1.find(symbol);
    if (it != symbol_data_m1.end()) src = &it->second;
  }
  if (!src || src->empty()) {
    logger->warn("Нет исходных M1 данных для {} в get_full_history_for_signal", symbol);
    return nullptr;
  }
  if (src->index_is_sorted_unique()) return src;
  if (src == df_m1_override) {
    sorted = *src;
    return &_ensure_datetime_index(sorted);
  }
  return &_ensure_datetime_index(symbol_data_m1[symbol]);
}

std::optional<SignalFrame> DataHandler::get_full_history_for_signal(const std::string& symbol, const Frame* df_m1_override,
                                                                    const Json* config_override) {
  Frame sorted;
  const Frame* src = _signal_source(symbol, df_m1_override, sorted);
  if (!src) return std::nullopt;
  const Frame& m1 = *src;
  const auto& idx = m1.index();
  const std::size_t n = m1.size();

  const int threads = frame_threads(signal_frame_threads);

  // Higher-timeframe bars: the 5-minute bins from the rows, each wider one grouping the bins of
  // the one before it (first, last, max and min carry over; sums are taken over the rows so they
  // add in row order).
  const auto& rules = candle_agg_rules();
  std::vector<const frame::AggRule*> used;
  std::vector<const double*> x;
  for (const auto& r : rules)
    if (const Column* c = m1.find(r.column)) {
      used.push_back(&r);
      x.push_back(c->data());
    }
  const int64_t origin = frame::floor_to_day(idx.front());
  constexpr std::size_t NT = HIGHER_TFS.size();
  std::array<Bars, NT> bars;
  std::array<std::vector<std::size_t>, NT> parts;  // first finer bin of each bin
  for (std::size_t t = 0; t < NT; ++t) {
    Bars& b = bars[t];
    b.width = HIGHER_TFS[t].minutes * frame::MINUTE_MS;
    if (t == 0)
      bins_from_rows(idx, b);
    else
      bins_from_bins(bars[t - 1], origin, b, parts[t]);
    for (std::size_t u = 0; u < used.size(); ++u) b.agg.emplace_back(b.label.size());
  }
  // Tasks: the bars of one candle column in every timeframe with their minute columns, and the
  // copies of the minute columns. The frame's columns are allocated here, on the calling thread,
  // so that their memory comes from one allocator arena whichever thread fills them.
  const std::size_t nu = used.size(), nm = m1.num_columns();
  std::vector<Column> bar_cols(NT * nu), m1_cols(nm);
  for (Column& c : bar_cols) c.reserve(n);
  for (Column& c : m1_cols) c.reserve(n);
  run_tasks(nu + nm, threads, [&](std::size_t u) {
    if (u >= nu) {
      ffilled(m1.at(u - nu), m1_cols[u - nu]);
      return;
    }
    const frame::Agg how = used[u]->agg;
    if (how == frame::Agg::Sum) {
      // All timeframes in one pass over the rows: each bin adds its rows in order from 0.
      std::array<double, NT> acc{};
      std::array<std::size_t, NT> bin{}, next{};
      for (std::size_t t = 0; t < NT; ++t) next[t] = bars[t].start[1];
      const double* v = x[u];
      for (std::size_t i = 0; i < n; ++i) {
        const double add = std::isnan(v[i]) ? 0.0 : v[i];
        for (std::size_t t = 0; t < NT; ++t) {
          if (i == next[t]) {
            bars[t].agg[u][bin[t]] = acc[t];
            acc[t] = 0.0;
            next[t] = bars[t].start[++bin[t] + 1];
          }
          acc[t] += add;
        }
      }
      for (std::size_t t = 0; t < NT; ++t) bars[t].agg[u][bin[t]] = acc[t];
    } else {
      agg_bins(x[u], bars[0].start.data(), bars[0].label.size(), how, bars[0].agg[u].data());
      for (std::size_t t = 1; t < NT; ++t)
        agg_bins(bars[t - 1].agg[u].data(), parts[t].data(), bars[t].label.size(), how, bars[t].agg[u].data());
    }
    for (std::size_t t = 0; t < NT; ++t) broadcast(bars[t], u, idx, bar_cols[t * nu + u]);
  });

  SignalFrame f(idx);
  f.name = symbol;
  for (std::size_t k = 0; k < nm; ++k) {
    const std::string& c = m1.columns()[k];
    f.set(is_candle_column(c) ? c + "_m1" : c, std::move(m1_cols[k]));
  }
  for (std::size_t t = 0; t < NT; ++t) {
    Bars& b = bars[t];
    const std::string suffix = std::string("_") + HIGHER_TFS[t].key;
    for (std::size_t u = 0; u < nu; ++u) f.set(used[u]->column + suffix, std::move(bar_cols[t * nu + u]));
    Frame agg(b.label);
    agg.name = m1.name;
    for (std::size_t u = 0; u < nu; ++u) agg.set(used[u]->column, std::move(b.agg[u]));
    symbol_data_by_tf[HIGHER_TFS[t].key][symbol] = std::move(agg);
  }

  const Json& cfg = config_override ? *config_override : *config_;
  add_indicators(f, read_frame_params(cfg, _get_strategy_params(&cfg)), *logger, threads);
  // Every column is forward filled by now: only leading gaps are left.
  for (std::size_t k = 0; k < f.num_columns(); ++k) {
    Column& c = f.at(k);
    const double fill = f.columns()[k] == "rsi_1h" ? 50.0 : 0.0;
    for (std::size_t i = 0; i < n && std::isnan(c[i]); ++i) c[i] = fill;
  }
  return f;
}

}  // namespace qb
