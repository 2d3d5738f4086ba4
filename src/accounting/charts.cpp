#include "accounting/charts.hpp"

#include "accounting/statistics.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/files.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/frame/frame.hpp"
#include "platform/plot/plot.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

namespace fs = std::filesystem;

namespace qb {

ChartTime::ChartTime(double epoch_seconds) {
  if (std::isfinite(epoch_seconds)) value = from_epoch_seconds(epoch_seconds);
}

ChartTime::ChartTime(const std::string& text) : value(parse_utc_time(text)) {}

namespace {

std::shared_ptr<spdlog::logger> chart_log() { return get_logger("chart_generator"); }
std::shared_ptr<spdlog::logger> close_log() { return get_logger("close_chart"); }

const plot::Color UP = plot::Color::hex("#26A65B");
const plot::Color DOWN = plot::Color::hex("#E0393E");

struct CandleRow {
  int64_t t;  // open time, epoch ms
  double o, h, l, c, v;
};

std::string columns_repr(const frame::Frame& df, std::size_t n) {
  std::string out = "[";
  const auto& cols = df.columns();
  for (std::size_t i = 0; i < cols.size() && i < n; ++i) {
    if (i) out += ", ";
    out += text::py_repr(cols[i]);
  }
  return out + "]";
}

}  // namespace

std::string _tf_suffix(const std::string& tf) {
  if (tf.size() < 2) return {};
  const char u = tf.back();
  std::string n = tf.substr(0, tf.size() - 1);
  if (!std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  if (u == 'm') return "m" + n;
  if (u == 'h') return "h" + n;
  return {};
}

namespace {

std::string capitalise(const std::string& s) {
  std::string out = s;
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace

std::optional<CandleColumns> _select_candle_columns(const frame::Frame& df, const std::string& entry_tf) {
  const std::string hint = text::to_lower(text::trim(entry_tf));
  static const char* base[5] = {"open", "high", "low", "close", "volume"};
  auto all_present = [&](const std::string& suffix, bool cap) -> std::optional<CandleColumns> {
    std::string names[5];
    for (int i = 0; i < 5; ++i) {
      names[i] = (cap ? capitalise(base[i]) : std::string(base[i])) + suffix;
      if (!df.has(names[i])) return std::nullopt;
    }
    return CandleColumns{names[0], names[1], names[2], names[3], names[4], {}};
  };
  for (bool cap : {false, true}) {
    if (auto c = all_present("", cap)) {
      c->label = hint.empty() ? "unknown" : hint;
      return c;
    }
  }
  std::vector<std::string> suffixes;
  if (auto s = _tf_suffix(hint); !s.empty()) suffixes.push_back(s);
  for (const char* s : {"m1", "m3", "m5", "m15", "m30", "h1", "h2", "h4"}) suffixes.emplace_back(s);
  for (bool cap : {false, true}) {
    for (const auto& s : suffixes) {
      if (auto c = all_present("_" + s, cap)) {
        c->label = s;
        return c;
      }
    }
  }
  // Any letter case; volume optional.
  auto find_ci = [&](std::initializer_list<const char*> names) -> std::string {
    for (const char* n : names) {
      for (const auto& col : df.columns()) {
        if (text::to_lower(col) == n) return col;
      }
    }
    return {};
  };
  CandleColumns c{find_ci({"open"}), find_ci({"high"}), find_ci({"low"}), find_ci({"close"}),
                  find_ci({"volume", "vol", "quote_volume", "qav"}), {}};
  if (c.open.empty() || c.high.empty() || c.low.empty() || c.close.empty()) return std::nullopt;
  c.label = hint.empty() ? "auto" : hint;
  return c;
}

namespace {

std::optional<CandleColumns> select_close_columns(const frame::Frame& df) {
  std::map<std::string, std::string> by_lower;
  for (const auto& col : df.columns()) by_lower.emplace(text::to_lower(text::trim(col)), col);
  auto first = [&](std::initializer_list<const char*> names) -> std::string {
    for (const char* n : names) {
      auto it = by_lower.find(n);
      if (it != by_lower.end()) return it->second;
    }
    return {};
  };
  CandleColumns c{first({"open", "o", "open_m1", "open_1m", "open_m5", "open_5m"}),
                  first({"high", "h", "high_m1", "high_1m", "high_m5", "high_5m"}),
                  first({"low", "l", "low_m1", "low_1m", "low_m5", "low_5m"}),
                  first({"close", "c", "close_m1", "close_1m", "close_m5", "close_5m"}),
                  first({"volume", "vol", "volume_m1", "volume_1m", "volume_m5", "volume_5m", "quote_volume", "qav"}),
                  {}};
  if (c.open.empty() || c.high.empty() || c.low.empty() || c.close.empty()) return std::nullopt;
  return c;
}

// Rows with all four prices, the last of equal times, sorted by time.
std::vector<CandleRow> clean_candles(const frame::Frame& df, const CandleColumns& c) {
  const auto& o = df[c.open];
  const auto& h = df[c.high];
  const auto& l = df[c.low];
  const auto& cl = df[c.close];
  const frame::Column* v = c.volume.empty() ? nullptr : df.find(c.volume);
  std::map<int64_t, CandleRow> rows;
  for (std::size_t i = 0; i < df.size(); ++i) {
    if (std::isnan(o[i]) || std::isnan(h[i]) || std::isnan(l[i]) || std::isnan(cl[i])) continue;
    double vol = v && !std::isnan((*v)[i]) ? (*v)[i] : 0.0;
    rows[df.time_at(i)] = CandleRow{df.time_at(i), o[i], h[i], l[i], cl[i], vol};
  }
  std::vector<CandleRow> out;
  out.reserve(rows.size());
  for (auto& [t, r] : rows) out.push_back(r);
  return out;
}

int64_t to_ms(UtcTime t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

// The bar at that time, else the closest one.
std::size_t nearest_bar(const std::vector<CandleRow>& rows, std::size_t begin, std::size_t end, int64_t t) {
  auto it = std::lower_bound(rows.begin() + begin, rows.begin() + end, t,
                             [](const CandleRow& r, int64_t v) { return r.t < v; });
  std::size_t i = static_cast<std::size_t>(it - rows.begin());
  if (i >= end) return end - 1;
  if (rows[i].t == t || i == begin) return i;
  return (t - rows[i - 1].t) <= (rows[i].t - t) ? i - 1 : i;
}

std::size_t distinct_times(const std::vector<CandleRow>& rows, std::size_t a, std::size_t b) {
  std::set<int64_t> s;
  for (std::size_t i = a; i < b; ++i) s.insert(rows[i].t);
  return s.size();
}

}  // namespace

std::vector<PriceLine> _build_trade_hlines(std::optional<double> breakout, std::optional<double> entry,
                                           std::optional<double> sl, std::optional<double> tp) {
  std::vector<PriceLine> out;
  auto add = [&](const std::optional<double>& level, const char* colour) {
    if (!level || !std::isfinite(*level) || *level <= 0) return;
    for (const auto& h : out) {
      if (std::fabs(h.price - *level) <= 1e-9 * std::max({std::fabs(h.price), std::fabs(*level), 1.0})) return;
    }
    out.push_back({*level, colour});
  };
  add(breakout, "#4C78A8");
  add(entry, "#000000");
  add(sl, "#FF0000");
  add(tp, "#00AA00");
  return out;
}

std::pair<std::size_t, std::size_t> _entry_window(std::size_t n, std::size_t entry_bar, int min_window_bars) {
  const std::size_t before = static_cast<std::size_t>(std::max(40, min_window_bars / 2));
  const std::size_t after = static_cast<std::size_t>(std::max(20, min_window_bars / 2));
  return {entry_bar > before ? entry_bar - before : 0, std::min(n, entry_bar + after + 1)};
}

std::pair<std::size_t, std::size_t> _close_window(std::size_t n, std::size_t entry_bar, std::size_t exit_bar,
                                                  int min_window_bars, int right_pad_bars) {
  const long long left = static_cast<long long>(std::min(entry_bar, exit_bar));
  const long long right = static_cast<long long>(std::max(entry_bar, exit_bar));
  const long long width = right - left + 1;
  const long long extra = std::max<long long>(0, min_window_bars - width);
  const long long pad_left = std::max<long long>(40, extra / 2);
  const long long pad_right = std::max<long long>(right_pad_bars, extra - pad_left);
  return {static_cast<std::size_t>(std::max<long long>(0, left - pad_left)),
          static_cast<std::size_t>(std::min<long long>(static_cast<long long>(n), right + pad_right + 1))};
}

namespace {

std::vector<plot::HLine> hlines_of(const std::vector<PriceLine>& lines) {
  std::vector<plot::HLine> out;
  for (const auto& l : lines) out.push_back(plot::HLine{l.price, plot::Color::hex(l.colour), 1.0, plot::Dash::Dashed});
  return out;
}

// Price panel and volume panel (3 : 1) of the window; x of each bar from `xs`.
void add_candle_panels(plot::Figure& fig, const std::vector<CandleRow>& rows, std::size_t a, std::size_t b,
                       const std::vector<double>& xs, double width, plot::Axes*& price_out) {
  plot::Axes& price = fig.add_axes(3.0);
  plot::Axes& vol = fig.add_axes(1.0);
  price.ylabel = "Price";
  price.grid_dash = plot::Dash::Dotted;
  price.up = UP;
  price.down = DOWN;
  price.candle_width = width;
  vol.ylabel = "Volume";
  vol.y_from_zero = true;
  vol.grid_dash = plot::Dash::Dotted;
  vol.bar_width = width;
  for (std::size_t i = a; i < b; ++i) {
    const auto& r = rows[i];
    const double x = xs[i - a];
    price.candles.push_back({x, r.o, r.h, r.l, r.c});
    vol.bars.push_back({x, r.v, (r.c >= r.o ? UP : DOWN).with_alpha(0.75)});
  }
  price_out = &price;
}

void add_entry_mark(plot::Axes& ax, double x, double price) {
  ax.markers.push_back({x, price, plot::MarkerKind::Dot, 60, plot::Color::hex("#000000"), 1.5});
  ax.texts.push_back({x, price, "ENTRY", 9, plot::Color::hex("#333333"), 6, 8});
}

// Renders into memory and writes the file; false when nothing was produced.
bool safe_save_png(const plot::Figure& fig, const fs::path& path) {
  std::string png = fig.render_png();
  if (png.empty()) return false;
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path());
  atomic_write_file(path, png);
  std::error_code ec;
  return fs::exists(path, ec) && fs::file_size(path, ec) > 0;
}

}  // namespace

bool create_trade_chart(const std::string& mode, const std::string& symbol, const frame::Frame& df_history,
                        const std::string& side, const ChartTime& entry_time, double entry_price,
                        const TradeChartOptions& opt) {
  auto log = chart_log();
  try {
    if (df_history.empty()) {
      log->warn("[{}] Пустой df_history — нечего рисовать ({}).", symbol, mode);
      return false;
    }
    auto cols = _select_candle_columns(df_history, opt.entry_tf);
    if (!cols) {
      log->warn("[{}] Нет всех OHLC колонок ({}). Имеются: {} …", symbol, mode, columns_repr(df_history, 8));
      return false;
    }
    auto rows = clean_candles(df_history, *cols);
    if (rows.size() < 5) {
      log->warn("[{}] Слишком мало свечей после чистки ({}): {}", symbol, mode, rows.size());
      return false;
    }
    if (!entry_time.value) throw std::invalid_argument("entry time is not a date-time");
    const std::size_t ei = nearest_bar(rows, 0, rows.size(), to_ms(*entry_time.value));
    const auto [a, b] = _entry_window(rows.size(), ei, opt.min_window_bars);
    if (distinct_times(rows, a, b) < 5) {
      log->warn("[{}] Недостаточно уникальных баров для графика ({}).", symbol, mode);
      return false;
    }

    plot::Figure fig(TRADE_CHART_WIDTH_PX, TRADE_CHART_HEIGHT_PX, 110.0);
    std::vector<double> xs;
    plot::XAxis xa;
    xa.kind = plot::XAxis::Kind::Index;
    for (std::size_t i = a; i < b; ++i) {
      xs.push_back(static_cast<double>(i - a));
      xa.slot_times.push_back(static_cast<double>(rows[i].t) / 1000.0);
    }
    xa.xmin = -0.5;
    xa.xmax = static_cast<double>(b - a) - 0.5;
    fig.set_x_axis(xa);
    plot::Axes* price = nullptr;
    add_candle_panels(fig, rows, a, b, xs, 0.6, price);
    price->hlines = hlines_of(_build_trade_hlines(opt.breakout_level, entry_price, opt.sl_price, opt.tp_price));
    const std::size_t mark = nearest_bar(rows, a, b, to_ms(*entry_time.value));
    add_entry_mark(*price, static_cast<double>(mark - a), entry_price);
    fig.set_title(fmt::format("\n{} | {} Entry | TF: {}", symbol, text::to_upper(side), cols->label));

    if (!safe_save_png(fig, opt.output_path)) {
      log->error("[{}] PNG-файл не создан или пуст ({}).", symbol, opt.output_path.string());
      return false;
    }
    log->info("[{}] График ({}) успешно сохранён в {}", symbol, mode, opt.output_path.string());
    return true;
  } catch (const std::exception& e) {
    log->error("[{}] Ошибка при создании графика ({}): {}", symbol, mode, e.what());
    return false;
  }
}

bool create_close_chart(const std::string& symbol, const frame::Frame& df_history, const std::string& side,
                        const ChartTime& entry_time, const ChartTime& exit_time, double entry_price, double exit_price,
                        std::optional<double> sl_price, std::optional<double> tp_price,
                        std::optional<double> breakout_level, double pnl_net, const fs::path& output_path,
                        const CloseChartOptions& opt) {
  auto log = close_log();
  try {
    if (df_history.empty()) {
      log->warn("[CHART][{}] df_history is empty — nothing to plot (close).", symbol);
      return false;
    }
    auto cols = select_close_columns(df_history);
    if (!cols) {
      log->warn("[CHART][{}] Missing OHLC columns. Found: {}", symbol, columns_repr(df_history, 12));
      return false;
    }
    auto rows = clean_candles(df_history, *cols);
    if (rows.size() < 5) {
      log->warn("[CHART][{}] Not enough rows after cleaning (n={}).", symbol, rows.size());
      return false;
    }
    const std::size_t n = rows.size();
    const std::size_t entry_bar = entry_time.value ? nearest_bar(rows, 0, n, to_ms(*entry_time.value)) : 0;
    const std::size_t exit_bar = exit_time.value ? nearest_bar(rows, 0, n, to_ms(*exit_time.value)) : n - 1;
    auto [a, b] = _close_window(n, entry_bar, exit_bar, opt.min_window_bars, opt.right_pad_bars);
    if (distinct_times(rows, a, b) < 5) {
      const long long eb = static_cast<long long>(exit_bar);
      a = static_cast<std::size_t>(std::max<long long>(0, eb - std::max(50, opt.min_window_bars / 2)));
      b = static_cast<std::size_t>(std::min<long long>(static_cast<long long>(n),
                                                       eb + std::max(opt.right_pad_bars, opt.min_window_bars / 2) + 1));
      if (distinct_times(rows, a, b) < 5) {
        log->warn("[CHART][{}] Still not enough unique bars after fallback.", symbol);
        return false;
      }
    }

    // Time-proportional axis: gaps in the data stay visible.
    std::vector<double> xs;
    for (std::size_t i = a; i < b; ++i) xs.push_back(static_cast<double>(rows[i].t) / 1000.0);
    std::vector<double> gaps;
    for (std::size_t i = 1; i < xs.size(); ++i) gaps.push_back(xs[i] - xs[i - 1]);
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    const double spacing = gaps.empty() || gaps[gaps.size() / 2] <= 0 ? 60.0 : gaps[gaps.size() / 2];

    plot::Figure fig(TRADE_CHART_WIDTH_PX, TRADE_CHART_HEIGHT_PX, 110.0);
    plot::XAxis xa;
    xa.kind = plot::XAxis::Kind::Time;
    xa.xmin = xs.front() - spacing / 2;
    xa.xmax = xs.back() + spacing / 2;
    fig.set_x_axis(xa);
    plot::Axes* price = nullptr;
    add_candle_panels(fig, rows, a, b, xs, spacing * 0.6, price);
    price->hlines = hlines_of(_build_trade_hlines(breakout_level, entry_price, sl_price, tp_price));
    fig.set_title(fmt::format("\n{} | {} Close | PnL: {}{:.2f} USDT | bars={}", symbol, text::to_upper(side),
                              pnl_net >= 0 ? "+" : "", pnl_net, b - a));

    const std::size_t we = entry_time.value ? nearest_bar(rows, a, b, to_ms(*entry_time.value)) : a;
    const std::size_t wx = exit_time.value ? nearest_bar(rows, a, b, to_ms(*exit_time.value)) : b - 1;
    const double ex = xs[we - a], xx = xs[wx - a];
    if (opt.connect_entry_exit) {
      price->lines.push_back(plot::Line{{ex, xx}, {entry_price, exit_price},
                                        plot::Color::hex(pnl_net >= 0 ? "#888888" : "#AA8888"), 1.6,
                                        plot::Dash::Dashed, {}});
    }
    add_entry_mark(*price, ex, entry_price);
    std::string kind = text::to_lower(text::trim(opt.exit_kind));
    if (kind.empty()) kind = pnl_net >= 0 ? "tp" : "sl";
    plot::Color mark_colour;
    if (kind == "sl") {
      mark_colour = plot::Color::hex("#CC2233");
      price->markers.push_back({xx, exit_price, plot::MarkerKind::Cross, 140, mark_colour, 2.2});
    } else if (kind == "tp" || kind == "be") {
      mark_colour = plot::Color::hex("#11AA44");
      price->markers.push_back({xx, exit_price, plot::MarkerKind::Check, 170, mark_colour, 1.5});
    } else {
      mark_colour = plot::Color::hex(pnl_net >= 0 ? "#11AA44" : "#CC2233");
      price->markers.push_back({xx, exit_price, plot::MarkerKind::Dot, 110, mark_colour, 1.5});
    }
    price->texts.push_back({xx, exit_price, "EXIT", 9, mark_colour, 6, -12});

    if (output_path.empty()) {
      log->error("[CHART][{}] No output path for the close chart.", symbol);
      return false;
    }
    bool ok = false;
    try {
      ok = safe_save_png(fig, output_path);
    } catch (const std::exception& e) {
      log->error("[CHART][{}] Rendering failed: {}", symbol, e.what());
      return false;
    }
    std::error_code ec;
    ok = ok && fs::exists(output_path, ec) && fs::file_size(output_path, ec) >= 600;
    if (!ok) {
      log->error("[CHART][{}] PNG file not created or empty: {}", symbol, output_path.string());
      return false;
    }
    log->info("[{}] Close-график успешно сохранён в {}", symbol, output_path.string());
    return true;
  } catch (const std::exception& e) {
    log->error("[{}] Ошибка при создании close-графика: {}", symbol, e.what());
    return false;
  }
}

bool create_equity_curve_chart(const Json& points, const std::string& title, const fs::path& output_path,
                               const std::string& subtitle, double dpi) {
  auto log = chart_log();
  try {
    if (!points.is_array() || points.empty()) {
      log->warn("[EQUITY_CHART] Empty points — nothing to draw.");
      return false;
    }
    std::vector<double> xs, ys;
    for (const auto& p : points) {
      if (!p.is_object()) continue;
      auto t = json_to_utc_time(p.value("time", Json()));
      auto eq = json_to_double(p.value("equity", Json()));
      if (!t || !eq || !std::isfinite(*eq) || p.value("equity", Json()).is_boolean()) continue;
      xs.push_back(to_epoch_seconds(*t));
      ys.push_back(*eq);
    }
    if (xs.empty()) {
      log->warn("[EQUITY_CHART] No valid points after normalization.");
      return false;
    }
    std::vector<double> hw(ys.size());
    double run = ys[0];
    for (std::size_t i = 0; i < ys.size(); ++i) hw[i] = run = std::max(run, ys[i]);

    const double d = dpi > 0 ? dpi : 110.0;
    plot::Figure fig(static_cast<int>(std::lround(EQUITY_CHART_WIDTH_IN * d)),
                     static_cast<int>(std::lround(EQUITY_CHART_HEIGHT_IN * d)), d);
    plot::XAxis xa;
    xa.kind = plot::XAxis::Kind::Time;
    xa.slant_labels = true;
    auto [mn, mx] = std::minmax_element(xs.begin(), xs.end());
    xa.xmin = *mn;
    xa.xmax = *mx;
    if (!(xa.xmax > xa.xmin)) {
      xa.xmin -= 3600;
      xa.xmax += 3600;
    } else {
      const double m = (xa.xmax - xa.xmin) * 0.02;
      xa.xmin -= m;
      xa.xmax += m;
    }
    fig.set_x_axis(xa);
    plot::Axes& ax = fig.add_axes(1.0);
    ax.ylabel = "USD";
    ax.grid_dash = plot::Dash::Solid;
    ax.grid_alpha = 0.25;
    ax.legend = true;
    ax.lines.push_back(plot::Line{xs, ys, plot::Color::hex("#1F77B4"), 1.8, plot::Dash::Solid, "Equity"});
    ax.lines.push_back(plot::Line{xs, hw, plot::Color::hex("#FF7F0E").with_alpha(0.65), 1.0, plot::Dash::Dashed, "High-water"});
    std::string t = title.empty() ? "Equity curve" : title;
    if (!subtitle.empty()) t += "\n" + subtitle;
    fig.set_title(t);

    if (!safe_save_png(fig, output_path)) {
      log->error("[EQUITY_CHART] PNG-файл не создан или пуст ({}).", output_path.string());
      return false;
    }
    log->info("[EQUITY_CHART] График (equity) успешно сохранён в {}", output_path.string());
    return true;
  } catch (const std::exception& e) {
    log->error("[EQUITY_CHART] Failed to render equity curve chart. ({})", e.what());
    return false;
  }
}

bool create_backtest_equity_chart(const Json& points, const std::string& title, const fs::path& output_path,
                                  const std::string& subtitle, double dpi) {
  return create_equity_curve_chart(points, title, output_path, subtitle, dpi);
}

}  // namespace qb
