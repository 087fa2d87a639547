// Navigation, Newton zooming, panel placement and the file dialogs of the
// interactive mode, end to end: the real program on a private Xvfb driven
// with xdotool; the persisted view is compared with an MPFR computation of
// the expected view.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mpreal.h>
#include <toml.hpp>

#include "gui_program.h"
#include "testutil.h"

using mpfr::mpreal;

namespace
{

const char *seed_view =
  "location.real = \"-0.5\"\n"
  "location.imag = \"0.25\"\n"
  "bailout.iterations = 64\n"
  "bailout.maximum_reference_iterations = 64\n"
  "image.subsampling = 16\n";

struct view
{
  mpreal x, y, zoom;
};

// the location of a persisted parameter file, read with MPFR at 256 bits
view read_view(const std::string &path)
{
  view v{ mpreal(0, 256), mpreal(0, 256), mpreal(1, 256) };
  const toml::value doc = toml::parse(path);
  if (! doc.contains("location")) return v;
  const auto &loc = toml::find(doc, "location");
  if (loc.contains("real")) v.x = mpreal(toml::find<std::string>(loc, "real"), 256);
  if (loc.contains("imag")) v.y = mpreal(toml::find<std::string>(loc, "imag"), 256);
  if (loc.contains("zoom")) v.zoom = mpreal(toml::find<std::string>(loc, "zoom"), 256);
  return v;
}

// the view zoomed by g about the window pixel (px, py) of a 1024 by 576
// window: the point's plane offset is (2 / zoom) (x w / h, -y) with x, y
// normalised to [-1, 1]; fixed keeps the point in place, otherwise it
// becomes the centre
view zoomed(const view &v, double px, double py, double g, bool fixed)
{
  const mpreal x = (mpreal(px, 256) - 512) / 512, y = (mpreal(py, 256) - 288) / 288;
  const mpreal u = fixed ? 2 * (1 - 1 / mpreal(g, 256)) : mpreal(2, 256);
  view r;
  r.x = v.x + u / v.zoom * x * 1024 / 576;
  r.y = v.y - u / v.zoom * y;
  r.zoom = v.zoom * g;
  return r;
}

std::string prefs(const temp_dir &d) { return d / "quellorax/quellorax-3"; }

void seed_settings(const temp_dir &d, const std::string &text)
{
  run_command("mkdir -p " + shell_quote(prefs(d)));
  write_file(prefs(d) + "/gui-settings.toml", text);
}

} // namespace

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
    // a region about the centre, radius 0.71 / zoom
    g.drag(512, 288, 1023, 575);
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

// Panels shown through a seeded settings file are placed as their records
// say (0 or less: centred; a size of 0 or less: the display minus 32), and
// the settings written back hold where they are.
TEST(gui_nav, seeded_panels_are_placed_by_their_records)
{
  struct placement { const char *seed; const char *want; };
  const placement cases[] = {
    { "window.about.show = true\n", "window.about.show = true\nwindow.about.x = 224\nwindow.about.y = 16\nwindow.about.h = 544\n" },
    { "window.io.show = true\nwindow.io.x = 0\nwindow.io.y = 300\n", "window.io.show = true\nwindow.io.x = 428\nwindow.io.y = 300\n" },
    { "window.quality.show = true\nwindow.quality.x = 40\nwindow.quality.y = 400\nwindow.quality.w = 300\n",
      "window.quality.show = true\nwindow.quality.x = 40\nwindow.quality.y = 400\nwindow.quality.w = 300\n" },
    { "window.information.w = 10\n", "window.information.w = 10\n" },
  };
  for (const auto &c : cases)
  {
    temp_dir d;
    write_file(d / "p.toml", seed_view);
    seed_settings(d, c.seed);
    gui_program g({ "-p", d / "p.toml" }, d.path);
    ASSERT_TRUE(g.wait_window()) << g.err();
    ASSERT_TRUE(g.wait_idle()) << g.err();
    EXPECT_EQ(g.close(), 0);
    EXPECT_EQ(read_file(prefs(d) + "/gui-settings.toml"), c.want) << c.seed;
  }
}

// A parameter file saved through the Save dialog loads back through the
// Load dialog to the same view; the dialog asks before overwriting, and a
// load that fails keeps the view and says why.
TEST(gui_nav, dialog_save_and_load_round_trip)
{
  temp_dir d;
  const char *io = "window.io.show = true\nwindow.io.x = 300\nwindow.io.y = 20\n";
  const int save_x = 300 + 141, load_x = 300 + 97, button_y = 20 + 36;
  const int name_x = 300, name_y = 470; // the dialogs' file name field
  write_file(d / "p.toml", std::string(seed_view) + "location.zoom = \"3\"\n");
  write_file(d / "exists.toml", "x");
  write_file(d / "bad.toml", "location.real = [[\n");
  seed_settings(d, io);
  // opens a dialog, types a name (replacing what the field holds) and
  // confirms it
  auto choose = [&](gui_program &g, int button_x, const std::string &name)
  {
    g.click(button_x, button_y, 1);
    g.click(name_x, name_y, 1);
    g.key("ctrl+a");
    g.xdo("type " + name);
    g.key("Return");
  };
  {
    gui_program g({ "-p", d / "p.toml" }, d.path);
    ASSERT_TRUE(g.wait_window()) << g.err();
    ASSERT_TRUE(g.wait_idle()) << g.err();
    choose(g, save_x, "exists.toml");
    ASSERT_TRUE(g.wait_idle());
    EXPECT_EQ(read_file(d / "exists.toml"), "x");
    g.key("Escape");
    choose(g, save_x, "saved.toml");
    ASSERT_TRUE(wait_for(10, [&] { return file_exists(d / "saved.toml"); }));
    EXPECT_EQ(g.close(), 0);
  }
  const view saved = read_view(d / "saved.toml");
  EXPECT_EQ(saved.x, mpreal("-0.5"));
  EXPECT_LT(abs(saved.zoom - 3), 1e-6);
  write_file(d / "q.toml", "");
  seed_settings(d, io);
  {
    gui_program g({ "-p", d / "q.toml" }, d.path);
    ASSERT_TRUE(g.wait_window()) << g.err();
    ASSERT_TRUE(g.wait_idle()) << g.err();
    choose(g, load_x, "bad.toml");
    ASSERT_TRUE(wait_for(10, [&] { return g.err().find("loading \"") != std::string::npos; })) << g.err();
    choose(g, load_x, "saved.toml");
    ASSERT_TRUE(g.wait_idle());
    EXPECT_EQ(g.close(), 0);
  }
  const view back = read_view(d / "q.toml");
  EXPECT_EQ(back.x, saved.x);
  EXPECT_EQ(back.y, saved.y);
  EXPECT_EQ(back.zoom, saved.zoom);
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

// The Location panel: an unusable or empty text is refused (the view keeps
// its values, never NaN), a valid one is taken.
TEST(gui_nav, location_fields_refuse_unusable_texts)
{
  temp_dir d;
  write_file(d / "p.toml", std::string(seed_view) + "location.zoom = \"2\"\n");
  seed_settings(d, "window.location.show = true\nwindow.location.x = 300\nwindow.location.y = 300\nwindow.location.w = 400\n");
  gui_program g({ "-p", d / "p.toml" }, d.path);
  ASSERT_TRUE(g.wait_window()) << g.err();
  ASSERT_TRUE(g.wait_idle()) << g.err();
  struct { int row; const char *text; } edits[] = { { 0, "e" }, { 0, "" }, { 1, "" }, { 1, "-" }, { 2, "0.125" } };
  for (const auto &e : edits)
  {
    g.click(600, 300 + 36 + 23 * e.row, 1);
    g.key("ctrl+a");
    g.key("BackSpace");
    if (*e.text) g.xdo(std::string("type ") + e.text);
    g.key("Return");
    ASSERT_TRUE(g.wait_idle()) << e.text;
  }
  EXPECT_EQ(g.close(), 0);
  const std::string p = read_file(d / "p.toml");
  EXPECT_EQ(p.find("nan"), std::string::npos) << p;
  EXPECT_EQ(p.find("inf"), std::string::npos) << p;
  const view v = read_view(d / "p.toml");
  EXPECT_EQ(v.x, mpreal("-0.5", 256));
  EXPECT_EQ(v.y, mpreal("0.125", 256));
  EXPECT_LT(abs(v.zoom - 2), 1e-6);
}

// Auto Stretch (DE) on a view stretched by a factor of 2 measures the skew
// from the distance estimates and takes away much of it (here 100 becomes
// about 43).
TEST(gui_nav, auto_stretch_reduces_a_known_stretch)
{
  temp_dir d;
  write_file(d / "p.toml", "location.zoom = \"0.5\"\nbailout.iterations = 256\nbailout.maximum_reference_iterations = 256\n"
                           "image.subsampling = 4\ntransform.stretch_amount = 100.0\ntransform.stretch_angle = 30.0\n");
  seed_settings(d, "window.transform.show = true\nwindow.transform.x = 700\nwindow.transform.y = 400\n");
  gui_program g({ "-p", d / "p.toml" }, d.path);
  ASSERT_TRUE(g.wait_window()) << g.err();
  ASSERT_TRUE(g.wait_idle()) << g.err();
  g.click(700 + 70, 400 + 82, 1);
  ASSERT_TRUE(g.wait_idle());
  EXPECT_EQ(g.close(), 0);
  const toml::value p = toml::parse(d / "p.toml");
  const auto &t = toml::find(p, "transform");
  const double amount = t.contains("stretch_amount") ? toml::find<double>(t, "stretch_amount") : 0.0;
  EXPECT_LT(std::abs(amount), 60) << toml::format(t);
}
