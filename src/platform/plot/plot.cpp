#include "platform/plot/plot.hpp"

#include <cairo.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace qb::plot {

Color Color::hex(std::string_view s) {
  if (s.empty() || s[0] != '#' || (s.size() != 7 && s.size() != 9)) throw std::invalid_argument("bad colour");
  auto byte = [&](std::size_t i) {
    int v = 0;
    for (std::size_t k = i; k < i + 2; ++k) {
      char c = s[k];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) throw std::invalid_argument("bad colour");
      v = v * 16 + d;
    }
    return v / 255.0;
  };
  return {byte(1), byte(3), byte(5), s.size() == 9 ? byte(7) : 1.0};
}

std::optional<std::pair<int, int>> png_size(std::string_view b) {
  static const char sig[] = "\x89PNG\r\n\x1a\n";
  if (b.size() < 24 || b.substr(0, 8) != std::string_view(sig, 8) || b.substr(12, 4) != "IHDR") return std::nullopt;
  auto be32 = [&](std::size_t i) {
    return (int(static_cast<unsigned char>(b[i])) << 24) | (int(static_cast<unsigned char>(b[i + 1])) << 16) |
           (int(static_cast<unsigned char>(b[i + 2])) << 8) | int(static_cast<unsigned char>(b[i + 3]));
  };
  return std::make_pair(be32(16), be32(20));
}

Figure::Figure(int width_px, int height_px, double dpi) : width_(width_px), height_(height_px), dpi_(dpi) {}

Axes& Figure::add_axes(double height_ratio) {
  axes_.emplace_back();
  axes_.back().height_ratio = height_ratio;
  return axes_.back();
}

namespace {

constexpr const char* FONT = "DejaVu Sans";

std::mutex& render_mutex() {
  static std::mutex m;
  return m;
}

struct Rect {
  double x, y, w, h;
};

void set_color(cairo_t* cr, const Color& c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

void set_dash(cairo_t* cr, Dash d, double lw_px) {
  if (d == Dash::Solid) {
    cairo_set_dash(cr, nullptr, 0, 0);
  } else if (d == Dash::Dashed) {
    double p[2] = {3.7 * lw_px, 1.6 * lw_px};
    cairo_set_dash(cr, p, 2, 0);
  } else {
    double p[2] = {1.0 * lw_px, 1.65 * lw_px};
    cairo_set_dash(cr, p, 2, 0);
  }
}

void set_font(cairo_t* cr, double px, bool bold = false) {
  cairo_select_font_face(cr, FONT, CAIRO_FONT_SLANT_NORMAL, bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, px);
}

double text_width(cairo_t* cr, const std::string& s) {
  cairo_text_extents_t e;
  cairo_text_extents(cr, s.c_str(), &e);
  return e.x_advance;
}

// Draws text with its anchor at (x, y): ha 0 left, 0.5 centre, 1 right; va 0 top, 0.5 middle, 1 baseline-ish bottom.
void draw_text(cairo_t* cr, const std::string& s, double x, double y, double ha, double va) {
  cairo_font_extents_t fe;
  cairo_font_extents(cr, &fe);
  double w = text_width(cr, s);
  double h = fe.ascent + fe.descent;
  cairo_move_to(cr, x - ha * w, y - va * h + fe.ascent);
  cairo_show_text(cr, s.c_str());
}

bool has_glyph(cairo_t* cr, const std::string& s) {
  cairo_scaled_font_t* sf = cairo_get_scaled_font(cr);
  cairo_glyph_t* glyphs = nullptr;
  int n = 0;
  if (cairo_scaled_font_text_to_glyphs(sf, 0, 0, s.c_str(), -1, &glyphs, &n, nullptr, nullptr, nullptr) !=
      CAIRO_STATUS_SUCCESS)
    return false;
  bool ok = n > 0;
  for (int i = 0; i < n; ++i) {
    if (glyphs[i].index == 0) ok = false;
  }
  cairo_glyph_free(glyphs);
  return ok;
}

double nice_step(double span, int target) {
  if (!(span > 0) || !std::isfinite(span)) return 1.0;
  double raw = span / std::max(1, target);
  double mag = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    if (m * mag >= raw) return m * mag;
  }
  return 10.0 * mag;
}

std::string y_label_text(double v, double step) {
  int dec = 0;
  if (step < 1.0) dec = static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
  if (std::fmod(step * std::pow(10.0, dec), 1.0) > 1e-6) ++dec;  // 2.5, 0.25, ...
  dec = std::clamp(dec, 0, 10);
  if (std::fabs(v) < step * 1e-6) v = 0.0;
  return fmt::format("{:.{}f}", v, dec);
}

std::string time_label(double epoch_s, bool with_time, bool with_year) {
  using namespace std::chrono;
  auto tp = sys_seconds(seconds(static_cast<long long>(std::floor(epoch_s))));
  auto dp = floor<days>(tp);
  year_month_day ymd{dp};
  hh_mm_ss hms{tp - dp};
  if (!with_time) return fmt::format("{:04d}-{:02d}-{:02d}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
  if (with_year)
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                       hms.hours().count(), hms.minutes().count());
  return fmt::format("{:02d}-{:02d} {:02d}:{:02d}", unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count());
}

struct Tick {
  double x;
  std::string label;
};

std::vector<Tick> x_ticks(const XAxis& ax, double avail_px, cairo_t* cr) {
  std::vector<Tick> out;
  const double span = ax.xmax - ax.xmin;
  if (!(span > 0)) return out;
  const double label_w = text_width(cr, "00-00 00:00") + 24;
  const int max_ticks = std::max(2, static_cast<int>(avail_px / (ax.slant_labels ? label_w * 0.6 : label_w)));
  if (ax.kind == XAxis::Kind::Index) {
    const auto& t = ax.slot_times;
    if (t.empty()) return out;
    double step = 1;
    for (double s : {1.0, 2.0, 5.0, 10.0, 15.0, 20.0, 25.0, 50.0, 100.0, 200.0, 500.0, 1000.0, 2000.0, 5000.0}) {
      step = s;
      if (span / s <= max_ticks) break;
    }
    for (double x = std::ceil(ax.xmin / step) * step; x <= ax.xmax + 1e-9; x += step) {
      auto i = static_cast<long long>(std::llround(x));
      if (i < 0 || i >= static_cast<long long>(t.size())) continue;
      out.push_back({x, time_label(t[static_cast<std::size_t>(i)], true, false)});
    }
    return out;
  }
  static const double steps[] = {60,    120,   300,    600,    900,    1800,   3600,    7200,    10800,
                                 21600, 43200, 86400,  172800, 345600, 604800, 1209600, 2592000, 7776000,
                                 15552000, 31536000};
  double step = steps[std::size(steps) - 1];
  for (double s : steps) {
    if (span / s <= max_ticks) {
      step = s;
      break;
    }
  }
  const bool with_time = step < 86400;
  const bool with_year = !with_time || span > 300 * 86400.0;
  for (double x = std::ceil(ax.xmin / step) * step; x <= ax.xmax + 1e-9; x += step)
    out.push_back({x, time_label(x, with_time, with_year && with_time)});
  return out;
}

struct YRange {
  double lo, hi;
};

YRange y_range(const Axes& a) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  auto take = [&](double v) {
    if (std::isfinite(v)) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  };
  for (const auto& c : a.candles) {
    take(c.low);
    take(c.high);
  }
  for (const auto& b : a.bars) take(b.height);
  for (const auto& l : a.lines)
    for (double v : l.y) take(v);
  for (const auto& h : a.hlines) take(h.y);
  for (const auto& m : a.markers) take(m.y);
  if (a.y_from_zero) take(0.0);
  if (!std::isfinite(lo)) {
    lo = 0;
    hi = 1;
  }
  if (hi - lo <= std::max(std::fabs(hi), 1.0) * 1e-12) {
    double d = std::max(std::fabs(hi) * 0.01, 1e-9);
    lo -= d;
    hi += d;
  }
  double pad = (hi - lo) * a.y_margin;
  YRange r{a.y_from_zero ? std::min(lo, 0.0) : lo - pad, hi + pad};
  if (a.ymin) r.lo = *a.ymin;
  if (a.ymax) r.hi = *a.ymax;
  return r;
}

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::string Figure::render_png() const {
  std::lock_guard lk(render_mutex());  // font and surface setup is kept to one rendering at a time
  if (width_ <= 0 || height_ <= 0) throw std::runtime_error("figure has no size");
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, width_, height_), cairo_surface_destroy);
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cairo surface failed");
  std::unique_ptr<cairo_t, decltype(&cairo_destroy)> ctx(cairo_create(surface.get()), cairo_destroy);
  cairo_t* cr = ctx.get();
  const double pt = dpi_ / 72.0;

  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);

  // Layout: title on top, y labels left, x labels under the last panel.
  const double pad = 8 * pt;
  const double tick_px = 9 * pt, label_px = 10 * pt, title_px = 12 * pt;
  std::vector<std::string> title_lines;
  {
    std::size_t pos = 0;
    while (true) {
      auto nl = title_.find('\n', pos);
      title_lines.push_back(title_.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
  }
  const double title_h = title_.empty() ? 0.0 : title_lines.size() * title_px * 1.25;

  std::vector<YRange> ranges;
  std::vector<double> ysteps;
  double tick_w = 0;
  set_font(cr, tick_px);
  for (const auto& a : axes_) {
    YRange r = y_range(a);
    double step = nice_step(r.hi - r.lo, 6);
    ranges.push_back(r);
    ysteps.push_back(step);
    for (double v = std::ceil(r.lo / step) * step; v <= r.hi; v += step) tick_w = std::max(tick_w, text_width(cr, y_label_text(v, step)));
  }
  bool any_ylabel = std::any_of(axes_.begin(), axes_.end(), [](const Axes& a) { return !a.ylabel.empty(); });
  const double left = pad + (any_ylabel ? label_px * 1.4 : 0) + tick_w + 4 * pt + 3.5 * pt;
  const double right = width_ - 14 * pt;
  const double top = pad + title_h + 4 * pt;
  const double xlabel_h = x_.slant_labels ? text_width(cr, "0000-00-00 00:00") * 0.5 + tick_px * 1.4 : tick_px * 1.6;
  const double bottom = height_ - pad - xlabel_h - 3.5 * pt;
  const double gap = 6 * pt;
  if (right - left < 20 || bottom - top < 20) throw std::runtime_error("figure too small for its content");

  double ratio_sum = 0;
  for (const auto& a : axes_) ratio_sum += a.height_ratio;
  if (ratio_sum <= 0) ratio_sum = 1;
  const double avail_h = bottom - top - gap * (axes_.size() > 1 ? axes_.size() - 1 : 0);

  // Title.
  if (!title_.empty()) {
    set_font(cr, title_px);
    cairo_set_source_rgb(cr, 0, 0, 0);
    double y = pad;
    for (const auto& line : title_lines) {
      if (!line.empty()) draw_text(cr, line, (left + right) / 2, y, 0.5, 0.0);
      y += title_px * 1.25;
    }
  }

  const double xspan = x_.xmax - x_.xmin;
  if (!(xspan > 0)) throw std::runtime_error("empty x range");
  set_font(cr, tick_px);
  const auto xt = x_ticks(x_, right - left, cr);

  double y0 = top;
  for (std::size_t ai = 0; ai < axes_.size(); ++ai) {
    const Axes& a = axes_[ai];
    const YRange r = ranges[ai];
    const Rect box{left, y0, right - left, avail_h * a.height_ratio / ratio_sum};
    y0 += box.h + gap;
    auto px = [&](double x) { return box.x + (x - x_.xmin) / xspan * box.w; };
    auto py = [&](double y) { return box.y + box.h - (y - r.lo) / (r.hi - r.lo) * box.h; };
    const double xunit = box.w / xspan;

    // Grid.
    cairo_save(cr);
    cairo_rectangle(cr, box.x, box.y, box.w, box.h);
    cairo_clip(cr);
    if (a.grid) {
      cairo_set_line_width(cr, 0.8 * pt);
      set_dash(cr, a.grid_dash, 0.8 * pt);
      cairo_set_source_rgba(cr, 0.69, 0.69, 0.69, a.grid_alpha);
      for (const auto& t : xt) {
        cairo_move_to(cr, px(t.x), box.y);
        cairo_line_to(cr, px(t.x), box.y + box.h);
      }
      for (double v = std::ceil(r.lo / ysteps[ai]) * ysteps[ai]; v <= r.hi; v += ysteps[ai]) {
        cairo_move_to(cr, box.x, py(v));
        cairo_line_to(cr, box.x + box.w, py(v));
      }
      cairo_stroke(cr);
    }
    // Bars (volume).
    cairo_set_dash(cr, nullptr, 0, 0);
    for (const auto& b : a.bars) {
      if (!std::isfinite(b.height)) continue;
      double w = std::max(1.0, a.bar_width * xunit);
      set_color(cr, b.color);
      double ytop = py(std::max(b.height, 0.0)), ybase = py(std::max(r.lo, 0.0));
      cairo_rectangle(cr, px(b.x) - w / 2, ytop, w, std::max(ybase - ytop, 0.5));
      cairo_fill(cr);
    }
    // Levels.
    for (const auto& h : a.hlines) {
      double lw = h.width_pt * pt;
      cairo_set_line_width(cr, lw);
      set_dash(cr, h.dash, lw);
      set_color(cr, h.color);
      cairo_move_to(cr, box.x, py(h.y));
      cairo_line_to(cr, box.x + box.w, py(h.y));
      cairo_stroke(cr);
    }
    // Candles.
    cairo_set_dash(cr, nullptr, 0, 0);
    for (const auto& c : a.candles) {
      const Color& col = c.close >= c.open ? a.up : a.down;
      set_color(cr, col);
      cairo_set_line_width(cr, std::max(1.0, 0.8 * pt));
      double cx = std::round(px(c.x)) + 0.5;
      cairo_move_to(cr, cx, py(c.high));
      cairo_line_to(cr, cx, py(c.low));
      cairo_stroke(cr);
      double w = std::max(1.0, a.candle_width * xunit);
      double y1 = py(std::max(c.open, c.close)), y2 = py(std::min(c.open, c.close));
      cairo_rectangle(cr, px(c.x) - w / 2, y1, w, std::max(y2 - y1, 1.0));
      cairo_fill(cr);
    }
    // Lines.
    for (const auto& l : a.lines) {
      double lw = l.width_pt * pt;
      cairo_set_line_width(cr, lw);
      set_dash(cr, l.dash, lw);
      set_color(cr, l.color);
      cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
      bool pen = false;
      for (std::size_t i = 0; i < std::min(l.x.size(), l.y.size()); ++i) {
        if (!std::isfinite(l.x[i]) || !std::isfinite(l.y[i])) {
          pen = false;
          continue;
        }
        if (pen) cairo_line_to(cr, px(l.x[i]), py(l.y[i]));
        else cairo_move_to(cr, px(l.x[i]), py(l.y[i]));
        pen = true;
      }
      cairo_stroke(cr);
    }
    cairo_restore(cr);

    // Markers and texts (not clipped to the panel).
    cairo_set_dash(cr, nullptr, 0, 0);
    for (const auto& m : a.markers) {
      const double r_px = std::sqrt(std::max(m.size, 0.0)) / 2 * pt;
      const double mx = px(m.x), my = py(m.y);
      set_color(cr, m.color);
      bool drawn = false;
      if (m.kind == MarkerKind::Check) {
        set_font(cr, std::sqrt(std::max(m.size, 0.0)) * pt * 2.0);
        if (has_glyph(cr, "✓")) {
          draw_text(cr, "✓", mx, my, 0.5, 0.5);
          drawn = true;
        }
      }
      if (!drawn && m.kind == MarkerKind::Cross) {
        cairo_set_line_width(cr, m.line_width_pt * pt);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
        cairo_move_to(cr, mx - r_px, my - r_px);
        cairo_line_to(cr, mx + r_px, my + r_px);
        cairo_move_to(cr, mx - r_px, my + r_px);
        cairo_line_to(cr, mx + r_px, my - r_px);
        cairo_stroke(cr);
        drawn = true;
      }
      if (!drawn) {
        double rr = m.kind == MarkerKind::Check ? std::sqrt(110.0) / 2 * pt : r_px;
        cairo_arc(cr, mx, my, rr, 0, 2 * M_PI);
        cairo_fill(cr);
      }
    }
    for (const auto& t : a.texts) {
      set_font(cr, t.size_pt * pt);
      set_color(cr, t.color);
      // A text that would run past the picture's edge goes to the other side of its point
      // (a mark on the last candle), and stays within the picture in any case.
      cairo_font_extents_t fe;
      cairo_font_extents(cr, &fe);
      const double w = text_width(cr, t.text), h = fe.ascent + fe.descent, edge = 1.0;
      const double x0 = px(t.x), y0 = py(t.y);
      double x = x0 + t.dx_pt * pt;
      if (x + w > width_ - edge || x < edge) {
        const double mirrored = t.dx_pt >= 0 ? x0 - t.dx_pt * pt - w : x0 - t.dx_pt * pt;
        if (mirrored >= edge && mirrored + w <= width_ - edge) x = mirrored;
      }
      x = std::clamp(x, edge, std::max(edge, width_ - edge - w));
      double y = y0 - t.dy_pt * pt;
      if (y - h / 2 < edge || y + h / 2 > height_ - edge) {
        const double mirrored = y0 + t.dy_pt * pt;
        if (mirrored - h / 2 >= edge && mirrored + h / 2 <= height_ - edge) y = mirrored;
      }
      y = std::clamp(y, edge + h / 2, std::max(edge + h / 2, height_ - edge - h / 2));
      draw_text(cr, t.text, x, y, 0.0, 0.5);
    }

    // Frame, ticks, labels.
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 0.8 * pt);
    cairo_rectangle(cr, box.x, box.y, box.w, box.h);
    cairo_stroke(cr);
    set_font(cr, tick_px);
    for (double v = std::ceil(r.lo / ysteps[ai]) * ysteps[ai]; v <= r.hi; v += ysteps[ai]) {
      cairo_move_to(cr, box.x, py(v));
      cairo_line_to(cr, box.x - 3.5 * pt, py(v));
      cairo_stroke(cr);
      draw_text(cr, y_label_text(v, ysteps[ai]), box.x - 5 * pt, py(v), 1.0, 0.5);
    }
    if (!a.ylabel.empty()) {
      set_font(cr, label_px);
      cairo_save(cr);
      cairo_translate(cr, pad + label_px * 0.5, box.y + box.h / 2);
      cairo_rotate(cr, -M_PI / 2);
      draw_text(cr, a.ylabel, 0, 0, 0.5, 0.5);
      cairo_restore(cr);
    }
    set_font(cr, tick_px);
    const bool last = ai + 1 == axes_.size();
    for (const auto& t : xt) {
      cairo_move_to(cr, px(t.x), box.y + box.h);
      cairo_line_to(cr, px(t.x), box.y + box.h + 3.5 * pt);
      cairo_stroke(cr);
      if (!last) continue;
      if (x_.slant_labels) {
        cairo_save(cr);
        cairo_translate(cr, px(t.x), box.y + box.h + 5 * pt);
        cairo_rotate(cr, -M_PI / 6);
        draw_text(cr, t.label, 0, 0, 1.0, 0.0);
        cairo_restore(cr);
      } else {
        const double half = text_width(cr, t.label) / 2;
        if (px(t.x) - half < 1 || px(t.x) + half > width_ - 1) continue;  // would be cut at the edge
        draw_text(cr, t.label, px(t.x), box.y + box.h + 5 * pt, 0.5, 0.0);
      }
    }

    // Legend where it covers the fewest line points.
    if (a.legend) {
      std::vector<const Line*> entries;
      for (const auto& l : a.lines)
        if (!l.label.empty()) entries.push_back(&l);
      if (!entries.empty()) {
        set_font(cr, tick_px);
        double tw = 0;
        for (auto* l : entries) tw = std::max(tw, text_width(cr, l->label));
        const double row_h = tick_px * 1.5, sw = 20 * pt;
        const double lw_box = sw + tw + 14 * pt, lh_box = row_h * entries.size() + 6 * pt;
        const double m = 6 * pt;
        std::vector<std::pair<double, double>> spots = {
            {box.x + box.w - lw_box - m, box.y + m}, {box.x + m, box.y + m},
            {box.x + m, box.y + box.h - lh_box - m}, {box.x + box.w - lw_box - m, box.y + box.h - lh_box - m},
            {box.x + (box.w - lw_box) / 2, box.y + m}, {box.x + (box.w - lw_box) / 2, box.y + box.h - lh_box - m}};
        std::size_t best = 0;
        long best_score = std::numeric_limits<long>::max();
        for (std::size_t si = 0; si < spots.size(); ++si) {
          long score = 0;
          const auto [sx, sy] = spots[si];
          for (const auto& l : a.lines) {
            for (std::size_t i = 0; i < std::min(l.x.size(), l.y.size()); ++i) {
              double qx = px(l.x[i]), qy = py(l.y[i]);
              if (qx >= sx && qx <= sx + lw_box && qy >= sy && qy <= sy + lh_box) ++score;
            }
          }
          if (score < best_score) {
            best_score = score;
            best = si;
          }
        }
        const auto [sx, sy] = spots[best];
        cairo_set_source_rgba(cr, 1, 1, 1, 0.8);
        cairo_rectangle(cr, sx, sy, lw_box, lh_box);
        cairo_fill_preserve(cr);
        cairo_set_source_rgba(cr, 0.8, 0.8, 0.8, 1);
        cairo_set_line_width(cr, 0.8 * pt);
        cairo_stroke(cr);
        double ry = sy + 3 * pt + row_h / 2;
        for (auto* l : entries) {
          double lw = l->width_pt * pt;
          cairo_set_line_width(cr, lw);
          set_dash(cr, l->dash, lw);
          set_color(cr, l->color);
          cairo_move_to(cr, sx + 5 * pt, ry);
          cairo_line_to(cr, sx + 5 * pt + sw, ry);
          cairo_stroke(cr);
          cairo_set_dash(cr, nullptr, 0, 0);
          cairo_set_source_rgb(cr, 0, 0, 0);
          draw_text(cr, l->label, sx + 9 * pt + sw, ry, 0.0, 0.5);
          ry += row_h;
        }
      }
    }
  }

  cairo_surface_flush(surface.get());
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) throw std::runtime_error(std::string("cairo: ") + cairo_status_to_string(cairo_status(cr)));
  std::string png;
  auto st = cairo_surface_write_to_png_stream(surface.get(), append_png, &png);
  if (st != CAIRO_STATUS_SUCCESS) throw std::runtime_error(std::string("PNG encoding failed: ") + cairo_status_to_string(st));
  return png;
}

}  // namespace qb::plot
