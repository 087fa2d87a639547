// The panels of the interactive mode end to end: placement from the
// settings file, the Load and Save dialogs, the Location fields and Auto
// Stretch, on the real program under a private Xvfb driven with xdotool.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mpreal.h>
#include <toml.hpp>

#include "gui_program.h"
#include "testutil.h"

using mpfr::mpreal;

// Panels shown through a seeded settings file are placed as their records
// say (0 or less: centred; a size of 0 or less: the display minus 32), and
// the settings written back hold where they are.
TEST(gui_panels, seeded_panels_are_placed_by_their_records)
{
  struct placement { const char *seed; const char *want; };
  const placement cases[] = {
    { "window.about.show = true\n", "window.about.show = true\nwindow.about.x = 224\nwindow.about.y = 16\nwindow.about.h = 544\n" },
    { "window.io.show = true\nwindow.io.x = 0\nwindow.io.y = 300\n", "window.io.show = true\nwindow.io.x = 428\nwindow.io.y = 300\n" },
    { "window.quality.show = true\nwindow.quality.x = 40\nwindow.quality.y = 400\nwindow.quality.w = 300\n",
      "window.quality.show = true\nwindow.quality.x = 40\nwindow.quality.y = 400\nwindow.quality.w = 300\n" },
    { "window.information.w = 10\n", "window.information.w = 10\n" },
    // geometry beyond the window is kept inside it
    { "window.status.show = true\nwindow.status.x = 2147483647\nwindow.status.y = 2147483647\n"
      "window.status.w = 2147483647\nwindow.status.h = 2147483647\n",
      "window.status.show = true\nwindow.status.x = 0\nwindow.status.y = 0\nwindow.status.w = 1024\nwindow.status.h = 576\n" },
    { "window.quality.show = true\nwindow.quality.x = 5000\nwindow.quality.y = 5000\nwindow.quality.w = 300\nwindow.quality.h = 100\n",
      "window.quality.show = true\nwindow.quality.x = 724\nwindow.quality.y = 476\nwindow.quality.w = 300\nwindow.quality.h = 100\n" },
    // a small size stays as saved
    { "window.bailout.show = true\nwindow.bailout.x = 100\nwindow.bailout.y = 100\nwindow.bailout.w = 60\nwindow.bailout.h = 40\n",
      "window.bailout.show = true\nwindow.bailout.x = 100\nwindow.bailout.y = 100\nwindow.bailout.w = 60\nwindow.bailout.h = 40\n" },
    // sizes of 0 or less: the display minus 32, the position moved inside
    { "window.quality.show = true\nwindow.quality.x = 100\nwindow.quality.y = 100\nwindow.quality.w = 0\nwindow.quality.h = -5\n",
      "window.quality.show = true\nwindow.quality.x = 32\nwindow.quality.y = 32\nwindow.quality.w = 992\nwindow.quality.h = 544\n" },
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
TEST(gui_panels, dialog_save_and_load_round_trip)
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

// The Location panel: an unusable or empty text is refused (the view keeps
// its values, never NaN), a valid one is taken.
TEST(gui_panels, location_fields_refuse_unusable_texts)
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
TEST(gui_panels, auto_stretch_reduces_a_known_stretch)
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

// The Bailout panel's Max Ref Iters field: a limit whose reference store
// cannot be allocated is refused with its cause (the view keeps its value),
// one that can is taken.
TEST(gui_panels, bailout_refuses_a_reference_store_too_large)
{
  temp_dir d;
  write_file(d / "p.toml", seed_view);
  seed_settings(d, "window.bailout.show = true\nwindow.bailout.x = 40\nwindow.bailout.y = 40\n");
  gui_program g({ "-p", d / "p.toml" }, d.path);
  ASSERT_TRUE(g.wait_window()) << g.err();
  ASSERT_TRUE(g.wait_idle()) << g.err();
  for (const char *text : { "4000000000000", "300" })
  {
    // the field beside the row's buttons, clear of the Status panel that opens
    g.click(240, 40 + 36 + 23, 1);
    g.key("ctrl+a");
    g.key("BackSpace");
    g.xdo(std::string("type ") + text);
    g.key("Return");
    ASSERT_TRUE(g.wait_idle()) << text;
  }
  EXPECT_EQ(g.close(), 0);
  EXPECT_NE(g.err().find("refused the edit: reference orbit capacity 4000000000000 is too large to allocate"), std::string::npos) << g.err();
  const std::string p = read_file(d / "p.toml");
  EXPECT_EQ(p.find("4000000000000"), std::string::npos) << p;
  EXPECT_NE(p.find("bailout.maximum_reference_iterations = 300\n"), std::string::npos) << p;
  EXPECT_NE(read_file(prefs(d) + "/gui-settings.toml").find("window.status.show = true"), std::string::npos);
}

// The Bailout panel's radius fields show texts that read back to the same
// radii: Enter in each field leaves an escape radius of 2.0000001 and an
// inscape radius of 1/1024 as they are.
TEST(gui_panels, bailout_radius_fields_keep_their_values)
{
  temp_dir d;
  write_file(d / "p.toml", std::string(seed_view) + "bailout.escape_radius = 2.0000001\nbailout.inscape_radius = 0.0009765625\n");
  seed_settings(d, "window.bailout.show = true\nwindow.bailout.x = 40\nwindow.bailout.y = 40\n");
  gui_program g({ "-p", d / "p.toml" }, d.path);
  ASSERT_TRUE(g.wait_window()) << g.err();
  ASSERT_TRUE(g.wait_idle()) << g.err();
  // the Escape Radius and Inscape Radius rows, below the three counts
  for (int row : { 3, 4 })
  {
    g.click(240, 40 + 36 + 23 * row, 1);
    g.key("Return");
    ASSERT_TRUE(g.wait_idle()) << row;
  }
  EXPECT_EQ(g.close(), 0);
  const std::string p = read_file(d / "p.toml");
  EXPECT_NE(p.find("bailout.escape_radius = 2.0000001\n"), std::string::npos) << p;
  // 1/1024 is the default: not written
  EXPECT_EQ(p.find("bailout.inscape_radius"), std::string::npos) << p;
}

namespace
{

// the "refused ..." lines on standard error, in order
std::vector<std::string> refusals(const std::string &err)
{
  std::vector<std::string> lines;
  std::size_t at = 0;
  while ((at = err.find("refused ", at)) != std::string::npos)
  {
    const std::size_t end = err.find('\n', at);
    lines.push_back(err.substr(at, end - at));
    at = end;
  }
  return lines;
}

} // namespace

// Location and Reference texts that do not parse, and zooms beyond the
// range, are refused with their cause on standard error and in the Status
// panel, which opens; the texts show the view's values again, and a valid
// text after them is taken.
TEST(gui_panels, location_and_reference_refusals_say_why)
{
  temp_dir d;
  write_file(d / "p.toml", std::string(seed_view) + "location.zoom = \"2\"\n");
  seed_settings(d, "window.location.show = true\nwindow.location.x = 300\nwindow.location.y = 300\nwindow.location.w = 400\n"
                   "window.location.h = 120\n"
                   "window.reference.show = true\nwindow.reference.x = 300\nwindow.reference.y = 150\nwindow.reference.w = 400\n"
                   "window.reference.h = 120\n"
                   "window.status.x = 720\nwindow.status.y = 20\nwindow.status.w = 290\nwindow.status.h = 250\n");
  gui_program g({ "-p", d / "p.toml" }, d.path);
  ASSERT_TRUE(g.wait_window()) << g.err();
  ASSERT_TRUE(g.wait_idle()) << g.err();
  const std::string zoom = "refused the edit: location.zoom must be a positive decimal number within the range of the zoom";
  const struct { int panel_y, row; const char *text, *refusal; } edits[] = {
    { 300, 0, "1e3000000", zoom.c_str() },
    { 300, 0, "e", zoom.c_str() },
    { 300, 0, "-0", zoom.c_str() },
    { 300, 1, "-", "refused the edit: location.real must be a decimal number" },
    { 300, 2, ".e", "refused the edit: location.imag must be a decimal number" },
    { 150, 1, "1e5e", "refused the edit: reference.real must be a decimal number" },
    { 150, 2, "+", "refused the edit: reference.imag must be a decimal number" },
    { 300, 2, "0.125", nullptr },
  };
  std::vector<std::string> want;
  for (const auto &e : edits)
  {
    g.click(600, e.panel_y + 36 + 23 * e.row, 1);
    g.key("ctrl+a");
    g.key("BackSpace");
    g.xdo(std::string("type ") + e.text);
    g.key("Return");
    ASSERT_TRUE(g.wait_idle()) << e.text;
    if (e.refusal) want.push_back(e.refusal);
    EXPECT_EQ(refusals(g.err()), want) << e.text << "\n" << g.err();
  }
  EXPECT_EQ(g.close(), 0);
  const std::string p = read_file(d / "p.toml");
  for (const char *t : { "1e3000000", "\"e\"", "\"-\"", ".e", "1e5e", "\"+\"", "nan", "inf" })
  {
    EXPECT_EQ(p.find(t), std::string::npos) << t << "\n" << p;
  }
  const view v = read_view(d / "p.toml");
  EXPECT_EQ(v.x, mpreal("-0.5", 256));
  EXPECT_EQ(v.y, mpreal("0.125", 256));
  EXPECT_LT(abs(v.zoom - 2), 1e-6);
  EXPECT_NE(read_file(prefs(d) + "/gui-settings.toml").find("window.status.show = true"), std::string::npos);
}

// A click on Load shows the dialog at once, without any further input: the
// screen changes where the dialog opens while nothing else happens. The
// pointer's move to the button and the click reach the program in one
// batch (sent while it is stopped), so that the press and the release are
// seen only in the frames after the batch.
TEST(gui_panels, load_dialog_opens_without_another_event)
{
  temp_dir d;
  write_file(d / "p.toml", seed_view);
  seed_settings(d, "window.io.show = true\nwindow.io.x = 300\nwindow.io.y = 20\nwindow.io.w = 300\nwindow.io.h = 60\n");
  gui_program g({ "-p", d / "p.toml" }, d.path);
  ASSERT_TRUE(g.wait_window()) << g.err();
  const int load_x = 300 + 97, load_y = 20 + 36;
  g.pointer(600, 500);
  ASSERT_TRUE(g.wait_idle()) << g.err();
  // the screen as it is, the pointer left where it is
  auto shot = [&]
  {
    screen_shot s;
    read_xwd(g.fb.path + "/Xvfb_screen0", s);
    return s;
  };
  const screen_shot before = shot();
  ASSERT_EQ(before.width, gui_width);
  // the dialog (600 by 400, centred) covers most of this block of the image
  auto changed = [&](const screen_shot &s)
  {
    int n = 0, all = 0;
    for (int y = 120; y < 460; y += 4)
      for (int x = 240; x < 780; x += 4, ++all)
        for (int c = 0; c < 3; ++c)
          if (std::abs(int(s.at(x, y)[c]) - int(before.at(x, y)[c])) > 8) { ++n; break; }
    return 2 * n > all;
  };
  ASSERT_FALSE(changed(before));
  ASSERT_EQ(kill(g.pid, SIGSTOP), 0);
  g.xdo("mousemove " + std::to_string(load_x) + " " + std::to_string(load_y) + " click 1");
  // the server has delivered the events once it answers another client
  g.xdo("getmouselocation");
  ASSERT_EQ(kill(g.pid, SIGCONT), 0);
  auto shown = [&] { const screen_shot s = shot(); return s.width == gui_width && changed(s); };
  EXPECT_TRUE(wait_for(10, shown));
  // and then the program waits for input again, using no processor time
  EXPECT_TRUE(g.wait_idle());
  // the click was taken: it shows after a further event in any case
  g.pointer(load_x + 1, load_y + 1);
  EXPECT_TRUE(wait_for(10, shown));
  EXPECT_EQ(g.close(), 0);
}

// The Formula panel's power field takes any power from 2 up (here 300,
// which renders on the CPU) and sets what is below 2 to 2.
TEST(gui_panels, formula_power_takes_high_powers)
{
  struct power_case { const char *typed; int want; };
  const power_case cases[] = { { "300", 300 }, { "1", 2 } };
  for (const power_case &c : cases)
  {
    temp_dir d;
    write_file(d / "p.toml", seed_view);
    seed_settings(d, "window.formula.show = true\nwindow.formula.x = 400\nwindow.formula.y = 40\n");
    gui_program g({ "-p", d / "p.toml" }, d.path);
    ASSERT_TRUE(g.wait_window()) << g.err();
    ASSERT_TRUE(g.wait_idle()) << g.err();
    // the first phase's P field
    g.click(625, 76, 1);
    g.key("ctrl+a");
    g.key("BackSpace");
    g.xdo(std::string("type ") + c.typed);
    g.key("Return");
    ASSERT_TRUE(g.wait_idle()) << c.typed;
    EXPECT_EQ(g.close(), 0);
    const toml::value p = toml::parse(d / "p.toml");
    int power = 2;
    if (p.contains("formula"))
    {
      const auto &f = toml::find(p, "formula").as_array();
      ASSERT_EQ(f.size(), 1u);
      power = toml::find<int>(f[0], "power");
    }
    EXPECT_EQ(power, c.want) << c.typed << "\n" << read_file(d / "p.toml");
  }
}
