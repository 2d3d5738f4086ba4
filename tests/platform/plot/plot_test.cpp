#include "platform/plot/plot.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

// Fontconfig keeps its font caches until process exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using qb::plot::Color;

TEST(Plot, HexColours) {
  Color c = Color::hex("#4C78A8");
  EXPECT_NEAR(c.r, 0x4C / 255.0, 1e-12);
  EXPECT_NEAR(c.g, 0x78 / 255.0, 1e-12);
  EXPECT_NEAR(c.b, 0xA8 / 255.0, 1e-12);
  EXPECT_DOUBLE_EQ(c.a, 1.0);
  EXPECT_NEAR(Color::hex("#00000080").a, 128 / 255.0, 1e-12);
  for (const char* bad : {"", "4C78A8", "#12345", "#GG0000"}) EXPECT_THROW(Color::hex(bad), std::invalid_argument) << bad;
}

TEST(Plot, RendersPngOfFigureSizeWithCyrillicText) {
  qb::plot::Figure fig(640, 360, 110);
  qb::plot::XAxis x;
  x.xmin = 1'700'000'000;
  x.xmax = 1'700'003'600;
  fig.set_x_axis(x);
  fig.set_title("\nЭквити | тест");
  auto& ax = fig.add_axes(1);
  ax.ylabel = "Цена";
  ax.legend = true;
  ax.lines.push_back({{x.xmin, x.xmax}, {1, 2}, Color::hex("#1F77B4"), 1.8, qb::plot::Dash::Solid, "Линия"});
  ax.markers.push_back({x.xmin + 600, 1.5, qb::plot::MarkerKind::Check, 170, Color::hex("#11AA44"), 1.5});
  const std::string png = fig.render_png();
  EXPECT_EQ(qb::plot::png_size(png), std::make_pair(640, 360));
  EXPECT_FALSE(qb::plot::png_size("not a png"));
}

TEST(Plot, EmptyXRangeFails) {
  qb::plot::Figure fig(200, 100);
  fig.add_axes();
  qb::plot::XAxis x;
  x.xmin = x.xmax = 5;
  fig.set_x_axis(x);
  EXPECT_THROW(fig.render_png(), std::runtime_error);
}

}  // namespace
