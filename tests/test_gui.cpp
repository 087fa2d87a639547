// The interactive mode end to end: the real program on a private Xvfb,
// driven with xdotool, its screen read from the framebuffer and its files
// checked afterwards.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>

#include "gui_program.h"
#include "testutil.h"

namespace
{

// sRGB encoding of a linear value, as a byte (truncated)
int srgb_byte(double c)
{
  c = std::min(std::max(c, 0.0), 1.0);
  const double s = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
  return int(std::min(std::max(255 * s, 0.0), 255.0));
}

struct rgb_file
{
  int width = 0, height = 0;
  std::vector<float> r, g, b; // top row first
};

bool read_rgb_exr(const std::string &path, rgb_file &f)
{
  try
  {
    Imf::InputFile in(path.c_str());
    const Imath::Box2i dw = in.header().dataWindow();
    f.width = dw.max.x - dw.min.x + 1;
    f.height = dw.max.y - dw.min.y + 1;
    const std::size_t n = std::size_t(f.width) * f.height;
    f.r.assign(n, 0);
    f.g.assign(n, 0);
    f.b.assign(n, 0);
    Imf::FrameBuffer fb;
    const std::size_t xs = sizeof(float), ys = sizeof(float) * f.width;
    char *base_r = reinterpret_cast<char *>(f.r.data()) - (dw.min.x * xs + dw.min.y * ys);
    char *base_g = reinterpret_cast<char *>(f.g.data()) - (dw.min.x * xs + dw.min.y * ys);
    char *base_b = reinterpret_cast<char *>(f.b.data()) - (dw.min.x * xs + dw.min.y * ys);
    fb.insert("R", Imf::Slice(Imf::FLOAT, base_r, xs, ys));
    fb.insert("G", Imf::Slice(Imf::FLOAT, base_g, xs, ys));
    fb.insert("B", Imf::Slice(Imf::FLOAT, base_b, xs, ys));
    in.setFrameBuffer(fb);
    in.readPixels(dw.min.y, dw.max.y);
    return true;
  }
  catch (...)
  {
    return false;
  }
}

// an asymmetric view, small (subsampling 8: 128 x 72 pixels) and quick
const char *view_toml =
  "location.real = \"-0.6\"\n"
  "location.imag = \"0.35\"\n"
  "location.zoom = \"1.7\"\n"
  "bailout.iterations = 200\n"
  "bailout.maximum_reference_iterations = 200\n"
  "image.subsampling = 8\n";

// a far view where every pixel escapes at once: a bright, even image
const char *bright_toml =
  "location.real = \"40\"\n"
  "location.zoom = \"1\"\n"
  "bailout.iterations = 64\n"
  "bailout.maximum_reference_iterations = 64\n"
  "image.subsampling = 16\n";

// mean of the three channels of a rectangle of the screen
double mean_level(const screen_shot &s, int x0, int y0, int x1, int y1)
{
  double sum = 0;
  long n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x, ++n)
      sum += (s.at(x, y)[0] + s.at(x, y)[1] + s.at(x, y)[2]) / 3.0;
  return n ? sum / n : 0;
}

std::string settings_path(const temp_dir &d)
{
  return prefs(d) + "/gui-settings.toml";
}

// the Status panel placed where status_bar reads it
const char *status_at_700_300 = "window.status.show = true\nwindow.status.x = 700\nwindow.status.y = 300\n";

// the fill of a progress bar of that panel (0 Ref, 1 BLA, 2 Sub, 3 Pix)
// from 0 to 1: the share of a row near its top in the bar colour; -1 when
// the bar is not there. The bars are the runs of rows whose pixel at the
// panel's left inner edge has a bar colour.
double status_bar(const screen_shot &s, int bar)
{
  auto near = [](const uint8_t *p, int r, int g, int b)
  {
    return std::abs(p[0] - r) <= 3 && std::abs(p[1] - g) <= 3 && std::abs(p[2] - b) <= 3;
  };
  auto in_bar = [&](int x, int y) { return near(s.at(x, y), 230, 179, 0) || near(s.at(x, y), 32, 50, 76); };
  int y = -1, runs = 0;
  for (int row = 300; row + 1 < s.height && y < 0; ++row)
  {
    if (in_bar(712, row) && ! in_bar(712, row - 1) && runs++ == bar) y = row + 1;
  }
  if (y < 0) return -1;
  int filled = 0, empty = 0;
  for (int x = 700; x < 860; ++x)
  {
    filled += near(s.at(x, y), 230, 179, 0);
    empty += near(s.at(x, y), 32, 50, 76);
  }
  return filled + empty > 50 ? double(filled) / double(filled + empty) : -1;
}

} // namespace

// The displayed pixels are the batch render's colours of the same view,
// encoded as sRGB: rows not flipped, columns not shifted; with 4 frames the
// window's passes (seeds 0 to 3) accumulate to the batch's 4 subframes.
TEST(gui, display_shows_the_batch_image)
{
  std::vector<float> one_frame;
  for (const char *frames : { "1", "4" })
  {
    temp_dir d;
    write_file(d / "view.toml", std::string(view_toml) + "render.filename = \"batch\"\nimage.subframes = " + frames + "\n");
    int status = 0;
    run_command("cd " + shell_quote(d.path) + " && XDG_DATA_HOME=" + shell_quote(d.path) + " " + QX_EXE +
                " -b -P -q view.toml >/dev/null 2>&1", &status);
    ASSERT_EQ(status, 0);
    rgb_file batch;
    ASSERT_TRUE(read_rgb_exr(d / "batch.exr", batch));
    ASSERT_EQ(batch.width, 128);
    ASSERT_EQ(batch.height, 72);
    if (one_frame.empty())
      one_frame = batch.r;
    else
    {
      // antialiasing changed the image: a single pass would not match
      int changed = 0;
      for (std::size_t k = 0; k < one_frame.size(); ++k) changed += std::abs(srgb_byte(one_frame[k]) - srgb_byte(batch.r[k])) > 2;
      EXPECT_GT(changed, 200);
    }

    gui_program g({ "-P", "view.toml" }, d.path);
    ASSERT_TRUE(g.wait_window()) << g.err();
    ASSERT_TRUE(g.wait_idle()) << g.err();
    const screen_shot s = g.screen();
    ASSERT_EQ(s.width, gui_width);
    ASSERT_EQ(s.height, gui_height);
    int compared = 0, differ = 0, distinct_rows = 0;
    for (int r = 0; r < batch.height; ++r)
    {
      for (int i = 0; i < batch.width; ++i)
      {
        const int X = 8 * i + 4, Y = 8 * r + 4;
        if (X < 220 && Y < 360) continue; // the main window
        const std::size_t k = std::size_t(r) * batch.width + i;
        const int want[3] = { srgb_byte(batch.r[k]), srgb_byte(batch.g[k]), srgb_byte(batch.b[k]) };
        for (int c = 0; c < 3; ++c)
        {
          ++compared;
          if (std::abs(int(s.at(X, Y)[c]) - want[c]) > 1 && ++differ < 10)
            ADD_FAILURE() << frames << " frames, pixel " << i << ", " << r << " channel " << c << ": " << int(s.at(X, Y)[c]) << " for " << want[c];
        }
      }
    }
    // the view is not symmetric top to bottom
    for (int r = 0; r < batch.height / 2; ++r)
    {
      int differ_flipped = 0;
      for (int i = 0; i < batch.width; ++i)
        differ_flipped += batch.r[std::size_t(r) * batch.width + i] != batch.r[std::size_t(batch.height - 1 - r) * batch.width + i];
      distinct_rows += differ_flipped > 8;
    }
    EXPECT_GT(distinct_rows, 10);
    EXPECT_GT(compared, 20000);
    EXPECT_EQ(differ, 0) << frames << " frames";
    EXPECT_EQ(g.close(), 0);
  }
}

// Far outside the set every pixel escapes at its first step: batch mode,
// whose reference (the location) escapes at once, and the window, whose
// reference is 0 at this zoom unless no number type could then resolve
// the pixels (1e400), both show it white.
TEST(gui, far_exterior_views_match_the_batch)
{
  for (const char *re : { "1e5", "1e10", "1e400" })
  {
    temp_dir d;
    write_file(d / "view.toml", std::string("location.real = \"") + re + "\"\nimage.subsampling = 8\nrender.filename = \"batch\"\n");
    int status = 0;
    run_command("cd " + shell_quote(d.path) + " && XDG_DATA_HOME=" + shell_quote(d.path) + " " + QX_EXE +
                " -b -P -q view.toml >/dev/null 2>&1", &status);
    ASSERT_EQ(status, 0) << re;
    rgb_file batch;
    ASSERT_TRUE(read_rgb_exr(d / "batch.exr", batch)) << re;
    ASSERT_EQ(batch.width, 128);
    ASSERT_EQ(batch.height, 72);
    for (float v : batch.r) ASSERT_EQ(v, 1.0f) << re;

    gui_program g({ "-P", "view.toml" }, d.path);
    ASSERT_TRUE(g.wait_window()) << g.err();
    ASSERT_TRUE(g.wait_idle()) << g.err();
    const screen_shot s = g.screen();
    ASSERT_EQ(s.width, gui_width);
    ASSERT_EQ(s.height, gui_height);
    int differ = 0;
    for (int r = 0; r < batch.height; ++r)
    {
      for (int i = 0; i < batch.width; ++i)
      {
        const int X = 8 * i + 4, Y = 8 * r + 4;
        if (X < 220 && Y < 360) continue; // the main window
        for (int c = 0; c < 3; ++c) differ += std::abs(int(s.at(X, Y)[c]) - srgb_byte(1.0)) > 1;
      }
    }
    EXPECT_EQ(differ, 0) << re;
    EXPECT_EQ(g.close(), 0);
    EXPECT_EQ(g.err().find("rendering failed"), std::string::npos) << g.err();
  }
}

// Idle after the render: no processor time over two seconds.
TEST(gui, idle_uses_no_processor_time)
{
  temp_dir d;
  write_file(d / "view.toml", view_toml);
  gui_program g({ "-P", "view.toml" }, d.path);
  ASSERT_TRUE(g.wait_window()) << g.err();
  ASSERT_TRUE(g.wait_idle()) << g.err();
  const long long t0 = g.cpu_ticks();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long long t1 = g.cpu_ticks();
  EXPECT_LE(t1 - t0, 2);
  EXPECT_EQ(g.close(), 0);
}

// Closing the window saves the parameters (only non-default values) and
// the layout; the seeded settings are read and written back.
TEST(gui, close_saves_persistence_and_settings)
{
  temp_dir d;
  write_file(d / "p.toml", view_toml);
  seed_settings(d, "window.status.show = true\n");
  gui_program g({ "-p", d / "p.toml" }, d.path);
  ASSERT_TRUE(g.wait_window()) << g.err();
  ASSERT_TRUE(g.wait_idle()) << g.err();
  EXPECT_EQ(g.close(), 0);
  const std::string p = read_file(d / "p.toml");
  EXPECT_NE(p.find("program = \"quellorax-3\""), std::string::npos) << p;
  EXPECT_NE(p.find("bailout.iterations = 200"), std::string::npos) << p;
  EXPECT_NE(p.find("image.subsampling = 8"), std::string::npos) << p;
  for (const char *key : { "image.width", "image.height", "escape_radius", "[[formula]]", "algorithm.", "render.", "newton." })
    EXPECT_EQ(p.find(key), std::string::npos) << key << "\n" << p;
  param back;
  back.from_string(p);
  EXPECT_EQ(back.p.location.real, "-0.6");
  // the Status panel at its default size (128 by 160), centred
  const std::string s = read_file(settings_path(d));
  EXPECT_EQ(s, "window.status.show = true\nwindow.status.x = 448\nwindow.status.y = 208\n");
}

// Ctrl+Q quits without saving; -P saves nothing but still reads the
// settings (a seeded About panel covers the bright image).
TEST(gui, no_saving_after_ctrl_q_or_with_no_persistence)
{
  {
    temp_dir d;
    write_file(d / "view.toml", bright_toml);
    gui_program g({ "-p", d / "p.toml", "view.toml" }, d.path);
    ASSERT_TRUE(g.wait_window()) << g.err();
    ASSERT_TRUE(g.wait_idle()) << g.err();
    g.key("ctrl+q");
    EXPECT_EQ(g.wait_exit(), 0);
    EXPECT_FALSE(file_exists(d / "p.toml"));
    EXPECT_FALSE(file_exists(settings_path(d)));
  }
  {
    temp_dir d;
    write_file(d / "view.toml", bright_toml);
    seed_settings(d, "window.about.show = true\n");
    gui_program g({ "-P", "view.toml" }, d.path);
    ASSERT_TRUE(g.wait_window()) << g.err();
    ASSERT_TRUE(g.wait_idle()) << g.err();
    const screen_shot s = g.screen();
    // About: 576 wide, the display height minus 32 high, centred
    EXPECT_LT(mean_level(s, 240, 100, 780, 500), 60);
    EXPECT_GT(mean_level(s, 850, 100, 1000, 500), 200);
    EXPECT_GT(mean_level(s, 240, 565, 780, 575), 200);
    EXPECT_EQ(g.close(), 0);
    EXPECT_EQ(read_file(settings_path(d)), "window.about.show = true\n");
    EXPECT_EQ(list_dir(d.path), (std::vector<std::string>{ "quellorax", "stderr.txt", "stdout.txt", "view.toml" }));
  }
}

// A settings file with a syntax error warns and leaves the default layout;
// values of the wrong type are ignored.
TEST(gui, bad_settings_warn_and_change_nothing)
{
  // an array long enough to keep the parser busy for minutes
  std::string long_array = "window.status.show = true\nx = [";
  for (int i = 0; i < 100000; ++i) long_array += "\"a\",";
  long_array += "]\n";
  struct { std::string text; const char *warning; } cases[] = {
    { "window.status.show = [[\n", "loading GUI settings: " },
    { "window.status.show = 1\nwindow.io.w = true\n", nullptr },
    { long_array, "loading GUI settings: more than 65536 values" },
  };
  for (const auto &c : cases)
  {
    temp_dir d;
    write_file(d / "p.toml", bright_toml);
    seed_settings(d, c.text);
    gui_program g({ "-p", d / "p.toml" }, d.path);
    ASSERT_TRUE(g.wait_window()) << g.err();
    ASSERT_TRUE(g.wait_idle()) << g.err();
    EXPECT_EQ(g.close(), 0);
    if (c.warning)
    {
      EXPECT_NE(g.err().find(c.warning), std::string::npos) << g.err();
    }
    EXPECT_EQ(read_file(settings_path(d)), "") << c.text.substr(0, 40);
  }
}

// Ctrl+S writes the colour image with the parameters; a second save takes
// the next free name instead of overwriting the first.
TEST(gui, ctrl_s_saves_exr_under_a_free_name)
{
  temp_dir d;
  write_file(d / "view.toml", std::string(view_toml) + "render.filename = \"shot\"\n");
  gui_program g({ "-P", "view.toml" }, d.path);
  ASSERT_TRUE(g.wait_window()) << g.err();
  ASSERT_TRUE(g.wait_idle()) << g.err();
  g.key("ctrl+s");
  ASSERT_TRUE(wait_for(10, [&] { return file_exists(d / "shot.exr"); }));
  g.key("ctrl+s");
  ASSERT_TRUE(wait_for(10, [&] { return file_exists(d / "shot-1.exr"); }));
  EXPECT_EQ(g.close(), 0);
  int status = 0;
  const std::string h = run_command("exrheader " + shell_quote(d / "shot.exr") + " 2>&1", &status);
  EXPECT_EQ(status, 0) << h;
  EXPECT_NE(h.find("(0 0) - (127 71)"), std::string::npos) << h;
  EXPECT_NE(h.find("location.real = \"-0.6\""), std::string::npos) << h;
  rgb_file a, b;
  ASSERT_TRUE(read_rgb_exr(d / "shot.exr", a));
  ASSERT_TRUE(read_rgb_exr(d / "shot-1.exr", b));
  EXPECT_EQ(a.width, 128);
  EXPECT_EQ(a.height, 72);
  EXPECT_EQ(a.r, b.r);
}

// The window shows mid-grey until samples arrive. Escape during the first
// pass's reference step cancels the render; a later
// request for more passes (the Quality panel's Frames "+") then starts the
// view afresh instead of rendering from missing orbits and tables.
TEST(gui, more_frames_after_a_cancelled_first_pass_render_afresh)
{
  temp_dir d;
  // a reference of three million iterations at 366 bits: seconds of work
  write_file(d / "view.toml",
             "location.real = \"-0.1\"\nlocation.imag = \"0.1\"\nlocation.zoom = \"1e100\"\n"
             "bailout.iterations = 3000000\nbailout.maximum_reference_iterations = 3000000\n"
             "bailout.maximum_perturb_iterations = 3000000\nimage.subsampling = 32\n");
  seed_settings(d, "window.quality.show = true\nwindow.quality.x = 600\nwindow.quality.y = 300\n");
  gui_program g({ "-P", "view.toml" }, d.path);
  ASSERT_TRUE(g.wait_window()) << g.err();
  // before any sample the image area is linear 0.5 written as it is
  EXPECT_TRUE(wait_for(10, [&]
  {
    const screen_shot s = g.screen();
    const double level = mean_level(s, 250, 100, 580, 560); // beside the panels
    return level > 126.5 && level < 128.5 && s.at(260, 110)[0] == s.at(570, 550)[2];
  }));
  g.key("Escape");
  ASSERT_TRUE(g.wait_idle(10)) << "Escape did not stop the reference";
  g.click(738, 359, 1); // Frames "+"
  // a fresh first pass: busy again with the reference for a while
  const long long t0 = g.cpu_ticks();
  EXPECT_TRUE(wait_for(60, [&] { return g.cpu_ticks() - t0 > 50; })) << "no fresh first pass";
  g.key("Escape");
  ASSERT_TRUE(g.wait_idle(10));
  EXPECT_EQ(g.close(), 0);
}

// Files that cannot be written only warn; the program closes normally, and
// a settings save that fails leaves what was there and no temporary file.
TEST(gui, unwritable_files_warn)
{
  {
    temp_dir d;
    write_file(d / "view.toml", bright_toml);
    gui_program g({ "-p", d / "missing/p.toml", "view.toml" }, d.path);
    ASSERT_TRUE(g.wait_window()) << g.err();
    ASSERT_TRUE(g.wait_idle()) << g.err();
    EXPECT_EQ(g.close(), 0);
    EXPECT_NE(g.err().find("saving persistence "), std::string::npos) << g.err();
    EXPECT_FALSE(file_exists(d / "missing"));
    EXPECT_EQ(read_file(settings_path(d)), "");
    EXPECT_TRUE(file_exists(settings_path(d)));
  }
  {
    temp_dir d;
    write_file(d / "view.toml", bright_toml);
    // a directory where the settings file should be: it cannot be replaced
    run_command("mkdir -p " + shell_quote(settings_path(d) + "/keep"));
    gui_program g({ "-p", d / "p.toml", "view.toml" }, d.path);
    ASSERT_TRUE(g.wait_window()) << g.err();
    ASSERT_TRUE(g.wait_idle()) << g.err();
    EXPECT_EQ(g.close(), 0);
    EXPECT_NE(g.err().find("saving GUI settings "), std::string::npos) << g.err();
    EXPECT_TRUE(file_exists(settings_path(d) + "/keep"));
    EXPECT_EQ(list_dir(prefs(d)), std::vector<std::string>{ "gui-settings.toml" });
    EXPECT_TRUE(file_exists(d / "p.toml"));
  }
  {
    // an image that cannot be saved (Ctrl+S) says why
    temp_dir d;
    write_file(d / "view.toml", std::string(bright_toml) + "render.filename = \"missing/x\"\n");
    gui_program g({ "-P", "view.toml" }, d.path);
    ASSERT_TRUE(g.wait_window()) << g.err();
    ASSERT_TRUE(g.wait_idle()) << g.err();
    g.key("ctrl+s");
    ASSERT_TRUE(wait_for(10, [&] { return g.err().find("saving \"") != std::string::npos; })) << g.err();
    EXPECT_NE(g.err().find("saving \"missing/x.exr\": missing/x.exr: No such file or directory\n"), std::string::npos) << g.err();
    EXPECT_TRUE(g.running());
    EXPECT_EQ(g.close(), 0);
    EXPECT_FALSE(file_exists(d / "missing"));
  }
}

// With a subsampling that does not divide the window, the columns and rows
// beyond the rendered image show as not yet rendered (sRGB mid-grey), never
// black, which would read as the set's interior.
TEST(gui, columns_beyond_a_subsampled_image_are_grey)
{
  for (const char *sub : { "3", "7" })
  {
    temp_dir d;
    std::string view = bright_toml;
    view.replace(view.find("image.subsampling = 16"), 22, std::string("image.subsampling = ") + sub);
    write_file(d / "view.toml", view);
    gui_program g({ "-P", "view.toml" }, d.path);
    ASSERT_TRUE(g.wait_window()) << g.err();
    ASSERT_TRUE(g.wait_idle()) << g.err();
    const screen_shot s = g.screen();
    ASSERT_EQ(s.width, gui_width);
    const int n = std::atoi(sub);
    // the image of W by H pixels spans the window; the render fills its
    // first rw columns and rh rows (row 0 at the bottom of the window)
    const int W = (gui_width + n - 1) / n, H = (gui_height + n - 1) / n;
    const int rw = gui_width / n, rh = gui_height / n;
    const int x0 = int(std::ceil(double(rw) * gui_width / W));
    const int y1 = int(std::floor(double(H - rh) * gui_height / H)) - 1;
    ASSERT_LT(x0, gui_width);
    // the rendered part is bright up to the grey columns
    EXPECT_GT(mean_level(s, x0 - 8, gui_height / 2, x0 - 2, gui_height / 2 + 8), 200);
    for (int y = 0; y < gui_height; y += 7)
    {
      for (int x = x0; x < gui_width; ++x)
      {
        for (int c = 0; c < 3; ++c)
          ASSERT_NEAR(int(s.at(x, y)[c]), 187, 1) << sub << ": column " << x << " row " << y;
      }
    }
    for (int y = 0; y < y1; ++y)
    {
      for (int x = 300; x < gui_width; x += 5)
      {
        for (int c = 0; c < 3; ++c)
          ASSERT_NEAR(int(s.at(x, y)[c]), 187, 1) << sub << ": column " << x << " row " << y;
      }
    }
    EXPECT_EQ(g.close(), 0);
  }
}

// A view that batch mode would refuse as one image, named on the command
// line or found in the persistence file, is refused with its cause: the
// window shows the view before it, the Status panel opens, and the refused
// values never reach the persistence file.
TEST(gui, unrenderable_views_are_refused_and_not_persisted)
{
  struct bad_case
  {
    const char *value, *cause;
  };
  const bad_case cases[] = {
    { "opencl.tile_width = 0\n", "opencl.tile_width must be at least 1" },
    { "bailout.maximum_reference_iterations = 4000000000000\n", "is too large to allocate" },
  };
  for (const bad_case &c : cases)
  {
    {
      temp_dir d;
      write_file(d / "p.toml", bright_toml);
      write_file(d / "bad.toml", c.value);
      gui_program g({ "-p", d / "p.toml", "bad.toml" }, d.path);
      ASSERT_TRUE(g.wait_window()) << g.err();
      ASSERT_TRUE(g.wait_idle()) << g.err();
      EXPECT_GT(mean_level(g.screen(), 850, 100, 1000, 500), 200) << c.value;
      EXPECT_EQ(g.close(), 0);
      EXPECT_NE(g.err().find("refused \"bad.toml\": "), std::string::npos) << g.err();
      EXPECT_NE(g.err().find(c.cause), std::string::npos) << g.err();
      const std::string saved = read_file(d / "p.toml");
      EXPECT_NE(saved.find("\"40\""), std::string::npos) << saved;
      EXPECT_EQ(saved.find(std::string(c.value, std::strlen(c.value) - 1)), std::string::npos) << saved;
      EXPECT_NE(read_file(settings_path(d)).find("window.status.show = true"), std::string::npos);
    }
    {
      temp_dir d;
      write_file(d / "p.toml", std::string("location.real = \"40\"\nimage.subsampling = 16\n") + c.value);
      gui_program g({ "-p", d / "p.toml" }, d.path);
      ASSERT_TRUE(g.wait_window()) << g.err();
      ASSERT_TRUE(g.wait_idle()) << g.err();
      EXPECT_EQ(g.close(), 0);
      EXPECT_NE(g.err().find("refused persistence "), std::string::npos) << g.err();
      EXPECT_EQ(read_file(d / "p.toml").find(std::string(c.value, std::strlen(c.value) - 1)), std::string::npos) << read_file(d / "p.toml");
    }
  }
}

// A render that fails (here on an OpenCL device that does not exist, the
// only device of the wisdom) says so with its cause in the Status panel,
// which opens, instead of "Completed"; the view is not persisted.
TEST(gui, a_failed_render_shows_its_cause)
{
  temp_dir d;
  write_file(d / "view.toml", bright_toml);
  write_file(d / "w.toml", "[type]\n[type.float]\nexponent = 8\nmantissa = 24\n[[type.float.device]]\n"
                           "platform = 7\ndevice = 9\nspeed = 1.0\n[hardware]\n[[hardware.gpu]]\n"
                           "name = \"gpu\"\nplatform = 7\ndevice = 9\n");
  gui_program g({ "-p", d / "p.toml", "-w", d / "w.toml", "view.toml" }, d.path);
  ASSERT_TRUE(g.wait_window()) << g.err();
  ASSERT_TRUE(g.wait_idle()) << g.err();
  EXPECT_EQ(g.close(), 0);
  EXPECT_NE(g.err().find("rendering failed: OpenCL device 7.9: platform 7 does not exist"), std::string::npos) << g.err();
  EXPECT_FALSE(file_exists(d / "p.toml"));
  EXPECT_NE(read_file(settings_path(d)).find("window.status.show = true"), std::string::npos);
}

// A render of power 2147483647 ends at once on Escape or a close request in
// every stage: the reference orbit, the BLA tables, the pixels (a single
// step has 2147483647 terms: the full render would take days). Each stage is
// seen running in the Status panel's bars before the request; the process
// then ends within a limit that is generous for a stop and nothing like a
// render's time. For the BLA stage the program runs on one processor and in
// softfloat, so that a table of two million entries takes seconds.
TEST(gui, huge_power_stops_in_every_stage)
{
  const std::string power = "[[formula]]\npower = 2147483647\n";
  const std::string softfloat_wisdom =
    "[type]\n[type.softfloat]\nexponent = 31\nmantissa = 32\n[[type.softfloat.device]]\n"
    "platform = -1\ndevice = 0\nspeed = 1.0\n[hardware]\n[[hardware.cpu]]\n"
    "name = \"cpu\"\nplatform = -1\ndevice = 0\n";
  enum stage { reference_stage, bla_stage, pixel_stage };
  struct stop_case
  {
    const char *name;
    stage when;
    std::string view;
    bool softfloat_one_cpu, escape;
  };
  const stop_case cases[] = {
    // two million steps of squarings at 10000 bits
    { "reference", reference_stage,
      "location.real = \"0.5\"\nlocation.imag = \"0.5\"\nlocation.zoom = \"1e3000\"\n"
      "bailout.maximum_reference_iterations = 2000000\nimage.subsampling = 16\n", false, false },
    { "bla", bla_stage, "bailout.maximum_reference_iterations = 2000000\nimage.subsampling = 16\n", true, false },
    { "pixels", pixel_stage, seed_view, false, false },
    { "pixels, Escape", pixel_stage, seed_view, false, true },
  };
  for (const stop_case &c : cases)
  {
    SCOPED_TRACE(c.name);
    temp_dir d;
    write_file(d / "view.toml", c.view + power);
    write_file(d / "w.toml", softfloat_wisdom);
    seed_settings(d, status_at_700_300);
    std::vector<std::string> args = { "-p", d / "p.toml" };
    if (c.softfloat_one_cpu) args.insert(args.end(), { "-w", d / "w.toml" });
    args.push_back("view.toml");
    gui_program g(args, d.path, c.softfloat_one_cpu);
    ASSERT_TRUE(g.wait_window()) << g.err();
    double ref = -1, bla = -1;
    const bool seen = wait_for(120, [&]
    {
      const screen_shot s = g.screen();
      ref = status_bar(s, 0);
      bla = status_bar(s, 1);
      switch (c.when)
      {
        case reference_stage: return ref > 0 && ref < 1 && bla == 0;
        case bla_stage: return ref == 1 && bla > 0 && bla < 1;
        case pixel_stage: return ref == 1 && bla == 1;
      }
      return false;
    });
    ASSERT_TRUE(seen) << "Ref " << ref << ", BLA " << bla << "\n" << g.err();
    if (c.escape)
    {
      g.key("Escape");
      EXPECT_TRUE(g.wait_idle(30)) << "Escape did not stop the render";
    }
    EXPECT_EQ(g.close(30), 0) << g.err();
  }
}
