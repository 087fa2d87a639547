// Mouse input in the interactive mode, end to end: the real program on a
// private Xvfb driven with xdotool; the persisted view is compared with an
// MPFR computation of the expected view.
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <mpreal.h>

#include "gui_program.h"
#include "testutil.h"

using mpfr::mpreal;

namespace
{

void hold() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

// a press that comes with the movement to it, before a frame has seen the
// pointer there, as from a quick hand
void quick_press(gui_program &g, int x, int y)
{
  g.xdo("mousemove " + std::to_string(x) + " " + std::to_string(y) + " mousedown 1");
  hold();
}

void release(gui_program &g)
{
  g.xdo("mouseup 1");
  hold();
}

// a drag from (x0, y0) to (x1, y1) that starts with a quick press
void quick_drag(gui_program &g, int x0, int y0, int x1, int y1)
{
  quick_press(g, x0, y0);
  for (int k = 1; k <= 4; ++k)
    g.pointer(x0 + (x1 - x0) * k / 4, y0 + (y1 - y0) * k / 4);
  release(g);
}

void expect_view(const view &after, const view &want, const view &before, const std::string &what)
{
  const mpreal tol = 2e-7 * (abs(want.x - before.x) + abs(want.y - before.y)) + 1e-12 / want.zoom;
  EXPECT_LT(abs(after.x - want.x), tol) << what << ": " << after.x << " for " << want.x;
  EXPECT_LT(abs(after.y - want.y), tol) << what << ": " << after.y << " for " << want.y;
  EXPECT_LT(abs(after.zoom / want.zoom - 1), 1e-6) << what << ": " << after.zoom << " for " << want.zoom;
}

// the main panel's "Status" check box
constexpr int status_x = 16 + 17, status_y = 16 + 36 + 2 * 23;

} // namespace

// A click on a panel's widget arms no drag: the next drag on the image
// zooms from its own start, and a press on a panel released over the image
// zooms nothing. A drag begun on the image ends at its release, also over a
// panel. While passes render one after another the loop takes the events
// that came since the last frame together, before the panels have seen
// where the pointer went.
TEST(gui_input, panel_clicks_leave_image_drags_alone)
{
  struct action { const char *name; bool busy, panel_click; int x0, y0, x1, y1; bool zooms; };
  const action actions[] = {
    { "drag after a panel click", false, true, 700, 300, 700, 156, true },
    { "drag after a panel click, rendering", true, true, 700, 300, 700, 156, true },
    { "drag released over a panel", false, false, 700, 300, 100, 100, true },
    { "press on a panel released over the image, rendering", true, false, 100, 150, 700, 300, false },
  };
  for (const auto &a : actions)
  {
    temp_dir d;
    // passes without end keep the loop busy until Escape
    write_file(d / "p.toml", std::string(seed_view) + (a.busy ? "image.subframes = 1000000000\n" : ""));
    const view before = read_view(d / "p.toml");
    gui_program g({ "-p", d / "p.toml" }, d.path);
    ASSERT_TRUE(g.wait_window()) << g.err();
    if (! a.busy)
    {
      ASSERT_TRUE(g.wait_idle()) << g.err();
    }
    g.pointer(900, 500);
    if (a.panel_click)
    {
      quick_press(g, status_x, status_y);
      release(g);
      if (! a.busy)
      {
        ASSERT_TRUE(g.wait_idle()) << a.name;
      }
    }
    quick_drag(g, a.x0, a.y0, a.x1, a.y1);
    if (a.busy) g.key("Escape");
    ASSERT_TRUE(g.wait_idle()) << a.name;
    EXPECT_EQ(g.close(), 0);
    const double dx = (a.x1 - a.x0) / 512.0, dy = (a.y1 - a.y0) / 288.0;
    const double zoom = std::min(std::max(1 / std::hypot(dx, dy), 1.0 / 16), 16.0);
    const view after = read_view(d / "p.toml");
    if (a.zooms)
    {
      expect_view(after, zoomed(before, a.x0, a.y0, zoom, false), before, a.name);
    }
    else
    {
      EXPECT_EQ(after.x, before.x) << a.name;
      EXPECT_EQ(after.y, before.y) << a.name;
      EXPECT_EQ(after.zoom, before.zoom) << a.name;
    }
    if (a.panel_click)
    {
      EXPECT_NE(read_file(prefs(d) + "/gui-settings.toml").find("window.status.show = true"), std::string::npos);
    }
  }
}

// The first mouse events after start-up count: wheel notches with the
// pointer where it was when the window opened zoom about it, and a first
// drag zooms.
TEST(gui_input, first_events_after_start_count)
{
  {
    temp_dir d;
    write_file(d / "p.toml", seed_view);
    const view before = read_view(d / "p.toml");
    gui_program g({ "-p", d / "p.toml" }, d.path);
    ASSERT_TRUE(g.wait_window()) << g.err();
    ASSERT_TRUE(g.wait_idle()) << g.err();
    // Xvfb starts with the pointer in the middle of the screen
    const std::string at = g.xdo("getmouselocation --shell");
    ASSERT_NE(at.find("X=512\nY=288\n"), std::string::npos) << at;
    for (int k = 0; k < 3; ++k)
    {
      g.xdo("click 4");
      ASSERT_TRUE(g.wait_idle()) << k;
    }
    EXPECT_EQ(g.close(), 0);
    view want = before;
    for (int k = 0; k < 3; ++k)
      want = zoomed(want, 512, 288, 2, true);
    expect_view(read_view(d / "p.toml"), want, before, "three wheel notches");
  }
  {
    temp_dir d;
    write_file(d / "p.toml", seed_view);
    const view before = read_view(d / "p.toml");
    gui_program g({ "-p", d / "p.toml" }, d.path);
    ASSERT_TRUE(g.wait_window()) << g.err();
    ASSERT_TRUE(g.wait_idle()) << g.err();
    g.drag(700, 300, 700, 156);
    ASSERT_TRUE(g.wait_idle());
    EXPECT_EQ(g.close(), 0);
    expect_view(read_view(d / "p.toml"), zoomed(before, 700, 300, 2, false), before, "first drag");
  }
}

// A Newton selection searches the region drawn: a small one about a nucleus
// off the centre of a view whose reference point is not its centre (zoom
// below 1000 puts the reference at 0) lands on that nucleus.
TEST(gui_input, newton_selection_off_centre_lands_on_the_nucleus)
{
  const mpreal nx("-0.122561166876654", 256), ny("0.744861766619744", 256);
  temp_dir d;
  write_file(d / "p.toml", "location.real = \"-0.1\"\nlocation.imag = \"0.7\"\nlocation.zoom = \"4\"\nimage.subsampling = 16\n");
  seed_settings(d, "window.newton.show = true\nwindow.newton.x = 600\nwindow.newton.y = 380\nwindow.newton.h = 180\n");
  // the nucleus's window pixel: 576 pixels span 4 / zoom = 1 in both axes
  const int px = int(std::lround((512 + (nx + 0.1) * 576).toDouble()));
  const int py = int(std::lround((288 - (ny - 0.7) * 576).toDouble()));
  gui_program g({ "-p", d / "p.toml" }, d.path);
  ASSERT_TRUE(g.wait_window()) << g.err();
  ASSERT_TRUE(g.wait_idle()) << g.err();
  g.click(600 + 17, 380 + 36, 1); // Activate
  ASSERT_TRUE(g.wait_idle());
  // a region of radius 20 pixels (0.035) about the nucleus
  g.drag(px, py, px, py + 20);
  ASSERT_TRUE(g.wait_idle(60));
  EXPECT_EQ(g.close(), 0);
  const view v = read_view(d / "p.toml");
  // the centre keeps max(24, 24 + the exponent of the new zoom) bits
  const long e = std::max(0L, long(std::floor(std::log2(v.zoom.toDouble()))) + 1);
  const mpreal tol = mpfr::ldexp(mpreal(2, 256), -int(24 + e));
  EXPECT_LT(abs(v.x - nx), tol) << v.x;
  EXPECT_LT(abs(v.y - ny), tol) << v.y;
  EXPECT_NE(v.zoom, 4);
}

// A click whose press and release come in one batch, with nothing after
// it, shows its effect without a further event: here the Status panel's
// close button, whose panel is gone only in the frame after the click. The
// screen is read with the pointer left where it clicked, since moving it
// would draw a frame.
TEST(gui_input, a_quick_click_leaves_no_stale_frame)
{
  temp_dir d;
  write_file(d / "p.toml", "location.real = \"40\"\nbailout.iterations = 64\nbailout.maximum_reference_iterations = 64\nimage.subsampling = 16\n");
  run_command("mkdir -p " + shell_quote(prefs(d)));
  write_file(prefs(d) + "/gui-settings.toml", "window.status.show = true\n");
  gui_program g({ "-p", d / "p.toml" }, d.path);
  ASSERT_TRUE(g.wait_window()) << g.err();
  ASSERT_TRUE(g.wait_idle()) << g.err();
  // the close button of the centred 128 by 160 panel
  g.pointer(gui_width / 2 + 64 - 10, gui_height / 2 - 80 + 9);
  ASSERT_TRUE(g.wait_idle());
  auto centre = [&]
  {
    screen_shot s;
    EXPECT_TRUE(read_xwd(g.fb.path + "/Xvfb_screen0", s));
    double sum = 0;
    int n = 0;
    for (int y = 250; y < 330; ++y)
      for (int x = 470; x < 550; ++x, ++n)
        sum += (s.at(x, y)[0] + s.at(x, y)[1] + s.at(x, y)[2]) / 3.0;
    return n ? sum / n : 0.0;
  };
  ASSERT_LT(centre(), 160); // the panel over the bright image
  g.xdo("click 1");
  ASSERT_TRUE(g.wait_idle());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_GT(centre(), 200); // the panel is gone
  EXPECT_EQ(g.close(), 0);
  EXPECT_EQ(read_file(prefs(d) + "/gui-settings.toml").find("window.status.show = true"), std::string::npos);
}
