#pragma once
// A small plotting layer on cairo: stacked panels sharing one x axis, candles, bars, lines,
// horizontal levels, markers, text, a time axis, a legend and DejaVu text; PNG output without a screen.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::plot {

struct Color {
  double r = 0, g = 0, b = 0, a = 1;
  // "#RRGGBB" or "#RRGGBBAA"; throws std::invalid_argument otherwise.
  static Color hex(std::string_view s);
  Color with_alpha(double alpha) const { return {r, g, b, alpha}; }
};

enum class Dash { Solid, Dashed, Dotted };
enum class MarkerKind { Dot, Cross, Check };

struct Candle {
  double x = 0;
  double open = 0, high = 0, low = 0, close = 0;
};

struct Bar {
  double x = 0;
  double height = 0;
  Color color;
};

struct Line {
  std::vector<double> x, y;
  Color color;
  double width_pt = 1.5;
  Dash dash = Dash::Solid;
  std::string label;  // shown in the legend when not empty
};

struct HLine {
  double y = 0;
  Color color;
  double width_pt = 1.0;
  Dash dash = Dash::Dashed;
};

// `size` is the marker area in points squared (as scatter plots give it).
struct Marker {
  double x = 0, y = 0;
  MarkerKind kind = MarkerKind::Dot;
  double size = 60;
  Color color;
  double line_width_pt = 1.5;
};

// Text placed at a data point, shifted by an offset in points (positive dy is up). Where the shift
// would put it past the picture's edge it goes to the other side of the point; it is always drawn
// whole inside the picture.
struct Text {
  double x = 0, y = 0;
  std::string text;
  double size_pt = 9;
  Color color;
  double dx_pt = 0, dy_pt = 0;
};

struct Axes {
  double height_ratio = 1.0;
  std::optional<double> ymin, ymax;  // auto from the data when missing
  double y_margin = 0.05;            // auto range padding as a fraction of the span
  bool y_from_zero = false;          // auto range starts at 0 (volume panels)
  std::string ylabel;
  bool grid = true;
  Dash grid_dash = Dash::Dotted;
  double grid_alpha = 0.6;
  bool legend = false;

  std::vector<Candle> candles;
  double candle_width = 0.6;  // in x units
  Color up = Color::hex("#26A69A");
  Color down = Color::hex("#EF5350");
  std::vector<Bar> bars;
  double bar_width = 0.6;
  std::vector<Line> lines;
  std::vector<HLine> hlines;
  std::vector<Marker> markers;
  std::vector<Text> texts;
};

// How x values are labelled: as epoch seconds, or as slots 0..n-1 whose times are given.
struct XAxis {
  enum class Kind { Time, Index } kind = Kind::Time;
  std::vector<double> slot_times;  // Index: epoch seconds of each slot
  double xmin = 0, xmax = 1;
  bool slant_labels = false;
};

class Figure {
 public:
  Figure(int width_px, int height_px, double dpi = 110.0);

  // The reference stays valid while the figure lives.
  Axes& add_axes(double height_ratio = 1.0);
  void set_title(std::string title) { title_ = std::move(title); }  // lines split at '\n'
  void set_x_axis(XAxis x) { x_ = std::move(x); }

  int width() const { return width_; }
  int height() const { return height_; }

  // PNG bytes; throws std::runtime_error when rendering fails.
  std::string render_png() const;

 private:
  int width_, height_;
  double dpi_;
  std::string title_;
  XAxis x_;
  std::deque<Axes> axes_;
};

// Width and height of a PNG from its header; nullopt when the bytes are not a PNG.
std::optional<std::pair<int, int>> png_size(std::string_view bytes);

}  // namespace qb::plot
