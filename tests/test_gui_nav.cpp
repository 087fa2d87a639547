// Navigation and Newton zooming in the interactive mode, end to end: the
// real program on a private Xvfb driven with xdotool; the persisted view is
// compared with an MPFR computation of the expected view.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mpreal.h>
#include <toml.hpp>

#include "gui_program.h"
#include "testutil.h"

using mpfr::mpreal;

// Wheel, keypad and mouse buttons move the view as the view operations
// compute it; the persisted decimal texts hold the result.
TEST(gui_nav, zooms_and_recentring_change_the_persisted_view)
{
  struct action { const char *name; int button; const char *key; double px, py, g; bool fixed; };
  const action actions[] = {
    { "wheel forward", 4, nullptr, 700, 200, 2, true },
    { "wheel back", 5, nullptr, 300, 420, 0.5, true },
    { "keypad 3", 0, "KP_3", 1024, 576, 2, true },
    { "keypad 5", 0, "KP_5", 512, 288, 2, true },
    { "keypad 0", 0, "KP_0", 512, 288, 0.5, true },
    { "middle click", 2, nullptr, 800, 100, 1, false },
    { "right click", 3, nullptr, 640, 500, 0.5, true },
    { "left click", 1, nullptr, 600, 450, 16, false },
  };
  for (const auto &a : actions)
  {
    temp_dir d;
    write_file(d / "p.toml", seed_view);
    const view before = read_view(d / "p.toml");
    gui_program g({ "-p", d / "p.toml" }, d.path);
    ASSERT_TRUE(g.wait_window()) << g.err();
    ASSERT_TRUE(g.wait_idle()) << g.err();
    if (a.key)
      g.key(a.key);
    else
      g.click(int(a.px), int(a.py), a.button);
    ASSERT_TRUE(g.wait_idle()) << a.name;
    EXPECT_EQ(g.close(), 0);
    const view after = read_view(d / "p.toml");
    const view want = zoomed(before, a.px, a.py, a.g, a.fixed);
    // the offset is a single-precision floatexp product; the texts carry
    // the centre's precision
    const mpreal tol = 2e-7 * (abs(want.x - before.x) + abs(want.y - before.y)) + 1e-12 / want.zoom;
    EXPECT_LT(abs(after.x - want.x), tol) << a.name << ": " << after.x << " for " << want.x;
    EXPECT_LT(abs(after.y - want.y), tol) << a.name << ": " << after.y << " for " << want.y;
    EXPECT_LT(abs(after.zoom / want.zoom - 1), 1e-6) << a.name << ": " << after.zoom;
  }
}

// Keypad + and - double and halve the iteration limits (Shift: the
// perturbation limit); Home resets the view.
TEST(gui_nav, keypad_limits_and_home)
{
  temp_dir d;
  write_file(d / "p.toml", std::string(seed_view) + "location.zoom = \"8\"\n");
  gui_program g({ "-p", d / "p.toml" }, d.path);
  ASSERT_TRUE(g.wait_window()) << g.err();
  ASSERT_TRUE(g.wait_idle()) << g.err();
  // 64 -> 128 -> 256 -> 512 -> 256; halving stops at 256
  for (const char *k : { "KP_Add", "KP_Add", "KP_Add", "KP_Subtract", "KP_Subtract", "shift+KP_Add" })
  {
    g.key(k);
    ASSERT_TRUE(g.wait_idle()) << k;
  }
  EXPECT_EQ(g.close(), 0);
  const toml::value p = toml::parse(d / "p.toml");
  EXPECT_EQ(toml::find<long long>(p, "bailout", "iterations"), 256);
  EXPECT_EQ(toml::find<long long>(p, "bailout", "maximum_reference_iterations"), 256);
  EXPECT_EQ(toml::find<long long>(p, "bailout", "maximum_perturb_iterations"), 2048);

  gui_program h({ "-p", d / "p.toml" }, d.path);
  ASSERT_TRUE(h.wait_window()) << h.err();
  ASSERT_TRUE(h.wait_idle()) << h.err();
  h.key("Home");
  ASSERT_TRUE(h.wait_idle());
  EXPECT_EQ(h.close(), 0);
  const view v = read_view(d / "p.toml");
  EXPECT_EQ(v.x, 0);
  EXPECT_EQ(v.y, 0);
  EXPECT_EQ(v.zoom, 1);
  EXPECT_EQ(toml::find(toml::parse(d / "p.toml"), "bailout").contains("iterations"), false);
}

// A Newton zoom from a region selected by a drag (Newton Zooming panel,
// Activate ticked) lands on the period-3 nucleus inside it.
TEST(gui_nav, newton_zoom_lands_on_the_nucleus)
{
  struct nucleus { const char *real, *imag; double x, y; };
  const nucleus cases[] = {
    { "-1.75", "0", -1.754877666246693, 0 },
    { "-0.12", "0.74", -0.122561166876654, 0.744861766619744 },
  };
  for (const auto &c : cases)
  {
    temp_dir d;
    write_file(d / "p.toml", std::string("location.real = \"") + c.real + "\"\nlocation.imag = \"" + c.imag +
               "\"\nlocation.zoom = \"4\"\nimage.subsampling = 16\n");
    // the Newton Zooming panel, with Activate its first widget
    seed_settings(d, "window.newton.show = true\nwindow.newton.x = 600\nwindow.newton.y = 380\nwindow.newton.h = 180\n");
    gui_program g({ "-p", d / "p.toml" }, d.path);
    ASSERT_TRUE(g.wait_window()) << g.err();
    ASSERT_TRUE(g.wait_idle()) << g.err();
    g.click(600 + 17, 380 + 36, 1);
    ASSERT_TRUE(g.wait_idle());
    // a region about the centre drawn with radius 40 pixels: 0.28 / zoom
    g.drag(512, 288, 512, 328);
    ASSERT_TRUE(g.wait_idle(60));
    EXPECT_EQ(g.close(), 0);
    const view v = read_view(d / "p.toml");
    // the centre keeps max(24, 24 + the exponent of the new zoom) bits
    const long e = std::max(0L, long(std::floor(std::log2(v.zoom.toDouble()))) + 1);
    const mpreal tol = mpfr::ldexp(mpreal(2, 256), -int(24 + e));
    EXPECT_LT(abs(v.x - c.x), tol) << c.real << ": " << v.x;
    EXPECT_LT(abs(v.y - c.y), tol) << c.imag << ": " << v.y;
    EXPECT_NE(v.zoom, 4);
    EXPECT_NE(read_file(prefs(d) + "/gui-settings.toml").find("window.newton.show = true"), std::string::npos);
  }
}



// Ctrl+Shift with the mouse emulates a finger: dragging it and lifting it
// (Ctrl+Shift+right click) pans the view with the finger's movement.
TEST(gui_nav, emulated_touch_pans_the_view)
{
  temp_dir d;
  write_file(d / "p.toml", seed_view);
  const view before = read_view(d / "p.toml");
  gui_program g({ "-p", d / "p.toml" }, d.path);
  ASSERT_TRUE(g.wait_window()) << g.err();
  ASSERT_TRUE(g.wait_idle()) << g.err();
  g.pointer(600, 300);
  g.xdo("keydown ctrl+shift");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  g.xdo("mousedown 1");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int k = 1; k <= 4; ++k)
    g.pointer(600 + 25 * k, 300 + 10 * k);
  g.xdo("mouseup 1");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  g.xdo("mousedown 3");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  g.xdo("mouseup 3");
  g.xdo("keyup ctrl+shift");
  ASSERT_TRUE(g.wait_idle());
  EXPECT_EQ(g.close(), 0);
  // the image moved 100 pixels right and 40 down: the centre moves the
  // other way by the plane distance of that
  const view after = read_view(d / "p.toml");
  const mpreal want_x = before.x - mpreal(2, 256) * 100 / 512 * 1024 / 576;
  const mpreal want_y = before.y + mpreal(2, 256) * 40 / 288;
  EXPECT_LT(abs(after.x - want_x), 1e-5) << after.x << " for " << want_x;
  EXPECT_LT(abs(after.y - want_y), 1e-5) << after.y << " for " << want_y;
  EXPECT_LT(abs(after.zoom - 1), 1e-5) << after.zoom;
}


