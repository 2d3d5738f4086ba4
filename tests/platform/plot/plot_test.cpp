#include "platform/plot/plot.hpp"

#include <cairo/cairo.h>
#include <gtest/gtest.h>

#include <memory>
#include <string_view>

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

// Pixels of a PNG that are clearly pure blue (the colour of the texts below).
int blue_pixels(const std::string& png) {
  struct Reader {
    std::string_view rest;
  } reader{png};
  auto read = [](void* closure, unsigned char* data, unsigned int length) {
    auto* r = static_cast<Reader*>(closure);
    if (r->rest.size() < length) return CAIRO_STATUS_READ_ERROR;
    std::copy_n(r->rest.data(), length, data);
    r->rest.remove_prefix(length);
    return CAIRO_STATUS_SUCCESS;
  };
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> img(
      cairo_image_surface_create_from_png_stream(read, &reader), cairo_surface_destroy);
  if (cairo_surface_status(img.get()) != CAIRO_STATUS_SUCCESS) return -1;
  const int w = cairo_image_surface_get_width(img.get()), h = cairo_image_surface_get_height(img.get());
  const int stride = cairo_image_surface_get_stride(img.get());
  const unsigned char* data = cairo_image_surface_get_data(img.get());
  int n = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const auto* p = reinterpret_cast<const uint32_t*>(data + y * stride) + x;
      const int r = (*p >> 16) & 0xFF, g = (*p >> 8) & 0xFF, b = *p & 0xFF;
      if (b - std::max(r, g) > 100) ++n;
    }
  }
  return n;
}

std::string picture_with_text(double x, double y, double dx_pt, double dy_pt) {
  qb::plot::Figure fig(400, 200, 110);
  qb::plot::XAxis xa;
  xa.xmin = 0;
  xa.xmax = 10;
  fig.set_x_axis(xa);
  auto& ax = fig.add_axes(1);
  ax.ymin = 0;
  ax.ymax = 10;
  ax.texts.push_back({x, y, "EXIT", 9, Color::hex("#0000FF"), dx_pt, dy_pt});
  return fig.render_png();
}

// A label whose offset would put it past the picture's edge (a mark on the last candle) is drawn
// whole on the other side of its point.
TEST(Plot, TextsStayWholeInsideThePicture) {
  const int whole = blue_pixels(picture_with_text(5, 5, 6, -12));
  ASSERT_GT(whole, 20);
  struct Case {
    const char* where;
    double x, y, dx, dy;
  };
  const Case cases[] = {
      {"last candle, label to the right", 10, 5, 6, -12},
      {"first candle, label far to the left", 0, 5, -60, 8},
      {"top, label above", 5, 10, 6, 40},
      {"bottom, label below", 5, 0, 6, -40},
  };
  for (const auto& c : cases) {
    const int n = blue_pixels(picture_with_text(c.x, c.y, c.dx, c.dy));
    EXPECT_NEAR(n, whole, whole * 0.15) << c.where;
  }
}

}  // namespace
