// The GUI's pure parts: the Status panel's time, the Bailout and Location
// field rules, formula edits, angle and stretch buttons, the settings file
// format, emulated touch fingers and gesture transforms.
#include <cmath>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <toml.hpp>

#include "gui.h"
#include "gui_internal.h"
#include "program.h"

namespace
{

// The offsets go into m[2], the part that a vec3's third component multiplies, so for a point (px,
// py, 1) the product m * point is (px + x, py + y, 1).
mat3 translation(float x, float y)
{
  mat3 m(1.0f);
  m[2][0] = x;
  m[2][1] = y;
  return m;
}

// The tolerance is absolute and applies to each element, so it has to suit the largest entries,
// here translations in pixels. The indices in the message tell which element is off.
void expect_near(const mat3 &a, const mat3 &b, float tol)
{
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      EXPECT_NEAR(a[i][j], b[i][j], tol) << i << "," << j;
}

} // namespace

TEST(gui_parts, status_time)
{
  // Part milliseconds round up, not to nearest: 0.0004 s is 0.4 ms and shows as 1ms. Units below
  // the largest one shown are padded with zeros, so 3600 keeps its 00m00s000ms. 90061.001 is 86400
  // + 3600 + 60 + 1.001, one of each unit. Negative and NaN times count as 0.
  struct { double s; const char *text; } cases[] = {
    { 0, "T: 0ms" },
    { 0.0004, "T: 1ms" },
    { 0.999, "T: 999ms" },
    { 1.5, "T: 1s500ms" },
    { 61.0005, "T: 1m01s001ms" },
    { 3600, "T: 1h00m00s000ms" },
    { 90061.001, "T: 1d01h01m01s001ms" },
    { -1, "T: 0ms" },
    { std::nan(""), "T: 0ms" },
  };
  for (const auto &c : cases) EXPECT_EQ(format_duration(c.s), c.text) << c.s;
}

TEST(gui_parts, bailout_buttons_and_fields)
{
  const count_t top = count_t(1) << 60;
  // Halving stops at the floor of 64 (100 gives 64, not 50), but a count already below the floor
  // stays as it is: 10 is not raised. Doubling stops at top, also when the count starts beyond it:
  // 2^62 comes down to 2^60. Halving has no upper limit, so 2^62 gives 2^61.
  struct { count_t v; count_t half, twice; } buttons[] = {
    { 1024, 512, 2048 },
    { 100, 64, 200 },
    { 64, 64, 128 },
    { 10, 10, 20 },
    { count_t(1) << 59, count_t(1) << 58, top },
    { (count_t(1) << 59) + 1, count_t(1) << 58, top },
    { top, count_t(1) << 59, top },
    { count_t(1) << 62, count_t(1) << 61, top },
  };
  for (const auto &b : buttons)
  {
    EXPECT_EQ(halve_count(b.v, 64), b.half) << b.v;
    EXPECT_EQ(double_count(b.v, top), b.twice) << b.v;
  }
  // Leading blanks are skipped and reading stops at the first character that is not a digit, so
  // "25x" is 25. A count must be at least 1, and twenty nines exceed 64 bits, which is refused and
  // not cut to the largest count.
  struct { const char *text; bool ok; count_t v; } counts[] = {
    { "25x", true, 25 }, { "  12", true, 12 }, { "4096", true, 4096 },
    { "0", false, 0 }, { "-5", false, 0 }, { "abc", false, 0 }, { "", false, 0 },
    { "99999999999999999999", false, 0 },
  };
  for (const auto &c : counts)
  {
    // A count that parses is at least 1, so -1 still standing afterwards proves that a refused
    // text left the target alone.
    count_t v = -1;
    EXPECT_EQ(parse_count_field(c.text, v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.v : -1) << c.text;
  }
  // "inf" and "nan" are refused although the C library's number parsing accepts them, and "1e999"
  // because it overflows a double. "e" has no digits to read.
  struct { const char *text; bool ok; double v; } reals[] = {
    { "1e3", true, 1000 }, { "1.5", true, 1.5 }, { " 2x", true, 2 },
    { "", false, 0 }, { "e", false, 0 }, { "inf", false, 0 }, { "nan", false, 0 }, { "1e999", false, 0 },
  };
  for (const auto &c : reals)
  {
    double v = -1;
    EXPECT_EQ(parse_real_field(c.text, v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.v : -1) << c.text;
  }
}

// an empty or unusable Zoom, Real or Imag text never makes the view NaN or
// infinite: it is refused and the value kept
TEST(gui_parts, location_fields_refuse_unusable_texts)
{
  // A zoom must be finite and above 0. Exponents beyond the range are refused at both ends, so a
  // tiny zoom does not turn into 0.
  struct { const char *text; bool ok; double zoom; } zooms[] = {
    { "1e5", true, 1e5 }, { "2.5", true, 2.5 }, { "3x", true, 3 },
    { "", false, 0 }, { "abc", false, 0 }, { "0", false, 0 }, { "-4", false, 0 },
    { "nan", false, 0 }, { "inf", false, 0 }, { "1e999999999999", false, 0 }, { "1e-999999999999", false, 0 },
  };
  for (const auto &c : zooms)
  {
    // 7 is none of the accepted values, so finding it again shows that the refusal kept the old
    // zoom.
    floatexp z(7.0f);
    EXPECT_EQ(parse_zoom_field(c.text, z), c.ok) << c.text;
    EXPECT_EQ(double(z), c.ok ? c.zoom : 7.0) << c.text;
  }
  // Unlike a zoom, a coordinate may be negative. For refused texts the value column repeats the
  // 0.75 that x starts with.
  struct { const char *text; bool ok; const char *value; } coords[] = {
    { "0.5", true, "0.5" }, { "-1.25e-3", true, "-1.25e-3" }, { "1.5junk", true, "1.5" },
    { "", false, "0.75" }, { "x", false, "0.75" }, { "nan", false, "0.75" }, { "-inf", false, "0.75" },
  };
  for (const auto &c : coords)
  {
    // -1.25e-3 has no exact binary form, so the comparison at 200 bits holds only if the text is
    // read at the precision of the target. Going through a double would lose digits and fail here.
    mpfr::mpreal x("0.75", 200);
    EXPECT_EQ(parse_coordinate_field(c.text, x), c.ok) << c.text;
    EXPECT_EQ(x, mpfr::mpreal(c.value, 200)) << c.text;
    EXPECT_EQ(x.get_prec(), 200);
  }
}

TEST(gui_parts, formula_edits)
{
  // The three phases differ from each other, so the comparisons below show which one was removed
  // or copied, not just how many are left.
  phybrid1 a, b, c;
  b.abs_x = true;
  c.power = 3;
  std::vector<phybrid1> f{ a, b, c };
  formula_remove(f, 0);
  EXPECT_EQ(f, (std::vector<phybrid1>{ b, c }));
  // Inserting at an index duplicates the phase there: index 1 of { b, c } gives { b, c, c }.
  formula_insert(f, 1);
  EXPECT_EQ(f, (std::vector<phybrid1>{ b, c, c }));
  std::vector<phybrid1> one{ b };
  // The last remaining phase cannot be removed, so a formula keeps at least one.
  formula_remove(one, 0);
  EXPECT_EQ(one, std::vector<phybrid1>{ b });
  formula_insert(one, 0);
  EXPECT_EQ(one, (std::vector<phybrid1>{ b, b }));
  // An index past the end changes nothing.
  formula_insert(one, 5);
  EXPECT_EQ(one.size(), 2u);
}

TEST(gui_parts, angle_and_stretch_buttons)
{
  // Both start from v + step. An angle beyond 360 either way wraps by two full turns: 358 + 5 =
  // 363 becomes 363 - 720 = -357, while 360 itself stays. An amount is clamped to 1000 either way:
  // -998 - 5 = -1003 becomes -1000, where the angle gives -1003 + 720 = -283.
  struct { double v, step, angle, amount; } cases[] = {
    { 358, 5, -357, 363 },
    { -358, -5, 357, -363 },
    { 0, 5, 5, 5 },
    { 360, 0, 360, 360 },
    { -998, -5, -283, -1000 },
    { 998, 5, 283, 1000 },
  };
  for (const auto &c : cases)
  {
    EXPECT_EQ(angle_step(c.v, c.step), c.angle) << c.v;
    EXPECT_EQ(amount_step(c.v, c.step), c.amount) << c.v;
  }
}

TEST(gui_parts, settings_file_format)
{
  // Fields that hold their defaults are not written, so untouched records give an empty file.
  std::ostringstream empty;
  empty << windows();
  EXPECT_EQ(empty.str(), "");

  windows w;
  w.status.show = true;
  w.status.x = 40;
  w.status.y = -3;
  w.information.h = 100;
  w.about.w = 576; // the default
  std::ostringstream o;
  o << w;
  EXPECT_EQ(o.str(), "window.status.show = true\nwindow.status.x = 40\nwindow.status.y = -3\nwindow.information.h = 100\n");
  // The round trip is compared as text: what was read must write the same lines again, which also
  // shows that no default turned into a set value.
  windows back;
  std::istringstream i(o.str());
  i >> back;
  std::ostringstream again;
  again << back;
  EXPECT_EQ(again.str(), o.str());

  // wrong types are ignored; other keys too
  windows typed;
  // show is given an integer and io.x a boolean, and both keep their defaults, while io.y beside
  // them is still taken. A [window.about] table header works like the dotted keys.
  std::istringstream t("window.status.show = 1\nwindow.io.x = true\nwindow.io.y = 5\nother = 1\n[window.about]\nshow = true\n");
  t >> typed;
  EXPECT_FALSE(typed.status.show);
  EXPECT_EQ(typed.io.x, -1);
  EXPECT_EQ(typed.io.y, 5);
  EXPECT_TRUE(typed.about.show);

  // a syntax error raises before anything changes
  windows kept;
  // A value that is not the default shows that a failed read neither resets the records nor fills
  // them in part: the first line of the bad text is valid, yet io.x stays -1.
  kept.newton.w = 7;
  std::istringstream bad("window.io.x = 3\nwindow.io.y = [[\n");
  EXPECT_THROW(bad >> kept, toml::syntax_error);
  EXPECT_EQ(kept.io.x, -1);
  EXPECT_EQ(kept.newton.w, 7);

  // nesting too deep for the parser is refused before parsing
  std::istringstream deep("window.io.x = " + std::string(100000, '[') + std::string(100000, ']') + "\n");
  // The exception type differs from the syntax error above, which shows that the depth check
  // raised it and not the parser.
  EXPECT_THROW(deep >> kept, std::ios_base::failure);
  EXPECT_EQ(kept.io.x, -1);
}

TEST(gui_parts, emulated_fingers)
{
  // The fingers live in the global gui_nav, so the ids below are right only when starting from an
  // empty map.
  gui_nav.multitouch_fingers.clear();
  EXPECT_EQ(multitouch_add_finger(100, 100), 1);
  EXPECT_EQ(multitouch_add_finger(300, 100), 2);
  // (110, 110) is about 14.1 pixels from finger 1, so its id comes back and no finger is added.
  EXPECT_EQ(multitouch_add_finger(110, 110), 1); // within 16 pixels: picked, not moved
  EXPECT_EQ(gui_nav.multitouch_fingers[1], (std::make_pair(coord_t(100), coord_t(100))));
  // Moving an id that does not exist creates it. That leaves a gap at 3, which the next new finger
  // fills, since the lowest free id is taken.
  multitouch_move_finger(4, 500, 500);
  EXPECT_EQ(multitouch_add_finger(700, 100), 3); // ids 1, 2, 4 in use
  coord_t x = 0, y = 0;
  // x and y carry the search point in and the removed finger's position out. From (0, 0) finger 1
  // is about 141 pixels away and finger 2 about 316.
  EXPECT_EQ(multitouch_remove_finger(x, y), 1); // the nearest, however far
  EXPECT_EQ(x, 100);
  EXPECT_EQ(y, 100);
  EXPECT_EQ(multitouch_add_finger(900, 500), 1); // 2, 3, 4 in use: never 0
  gui_nav.multitouch_fingers.clear();
  x = 5;
  y = 6;
  // 0 means that there was nothing to remove, which is why no finger may have that id. The
  // coordinates are then left as they were.
  EXPECT_EQ(multitouch_remove_finger(x, y), 0);
  EXPECT_EQ(x, 5);
  EXPECT_EQ(y, 6);
}

TEST(gui_parts, gesture_transforms)
{
  EXPECT_TRUE(matrix_ok(mat3(1.0f)));
  mat3 m(1.0f);
  // The determinant is now 1e-7: not zero, but too close to it for a usable inverse in float.
  m[1][1] = 1e-7f;
  EXPECT_FALSE(matrix_ok(m));
  m = mat3(1.0f);
  // The rest of the matrix is still the identity, so the bad value sits in the translation alone.
  m[2][0] = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(matrix_ok(m));
  m[2][0] = std::nanf("");
  EXPECT_FALSE(matrix_ok(m));

  // one finger: a translation
  gui_nav.fingers.clear();
  gui_nav.finger_transform = mat3(1.0f);
  // Each finger holds its start point and its current point. The update works out the step from
  // the first to the second, here (15 - 10, 10 - 20) = (5, -10), and adds it to finger_transform.
  gui_nav.fingers[7] = std::make_pair(vec3(10, 20, 1), vec3(15, 10, 1));
  update_finger_transform();
  expect_near(gui_nav.finger_transform, translation(5, -10), 1e-5f);
  // The start point moves up to the current one, so that the next update does not apply the same
  // step again.
  EXPECT_EQ(gui_nav.fingers[7].first, vec3(15, 10, 1));

  // two fingers turned by 90 degrees about their midpoint (100, 100)
  gui_nav.fingers.clear();
  gui_nav.finger_transform = mat3(1.0f);
  gui_nav.fingers[1] = std::make_pair(vec3(90, 100, 1), vec3(100, 90, 1));
  gui_nav.fingers[2] = std::make_pair(vec3(110, 100, 1), vec3(100, 110, 1));
  update_finger_transform();
  // Seen from the midpoint, (-10, 0) goes to (0, -10) and (10, 0) to (0, 10). The point 20 to the
  // right therefore lands 20 further along y, at (100, 120).
  const vec3 p = gui_nav.finger_transform * vec3(120, 100, 1);
  EXPECT_NEAR(p.x, 100, 1e-3);
  EXPECT_NEAR(p.y, 120, 1e-3);

  // three fingers in a line: a singular step is dropped
  gui_nav.fingers.clear();
  // This is the quarter turn from above, not the identity, so a dropped step that reset the
  // transform would show.
  const mat3 before = gui_nav.finger_transform;
  gui_nav.fingers[1] = std::make_pair(vec3(0, 0, 1), vec3(1, 1, 1));
  gui_nav.fingers[2] = std::make_pair(vec3(1, 1, 1), vec3(2, 2, 1));
  gui_nav.fingers[3] = std::make_pair(vec3(2, 2, 1), vec3(3, 3, 1));
  update_finger_transform();
  EXPECT_EQ(gui_nav.finger_transform, before);
  // The start points advance even when the step is dropped; otherwise the lost movement would come
  // back in a later step.
  EXPECT_EQ(gui_nav.fingers[3].first, vec3(3, 3, 1));
  // window pixels: start points a hair off a line, moved off it
  gui_nav.fingers.clear();
  // By hand, the start triangle has a cross product of about -0.01 square pixels and the end
  // triangle 12000. A test for an exact zero would let this step through and stretch areas about a
  // million times, so the check must allow for the size of the coordinates.
  gui_nav.fingers[1] = std::make_pair(vec3(100.1f, 100, 1), vec3(100, 100, 1));
  gui_nav.fingers[2] = std::make_pair(vec3(300, 300, 1), vec3(300, 300, 1));
  gui_nav.fingers[3] = std::make_pair(vec3(500, 500.1f, 1), vec3(500, 560, 1));
  update_finger_transform();
  EXPECT_EQ(gui_nav.finger_transform, before);
  gui_nav.fingers.clear();
  gui_nav.finger_transform = mat3(1.0f);
}

TEST(gui_parts, persistence_timer_pushes_a_save_request)
{
  ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
  // Events queued by SDL_Init would otherwise be polled first, in place of the one under test.
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  // SDL takes the return value as the next interval, and 0 would stop the timer, so returning the
  // interval keeps it running. SDL may run the callback on a thread of its own, hence an event for
  // the main loop instead of saving right there.
  EXPECT_EQ(persistence_timer_callback(one_minute, nullptr), one_minute);
  SDL_Event e;
  ASSERT_EQ(SDL_PollEvent(&e), 1);
  EXPECT_EQ(e.type, Uint32(SDL_USEREVENT));
  EXPECT_EQ(e.user.code, code_persist);
  EXPECT_EQ(e.user.data1, nullptr);
  SDL_Quit();
}

namespace
{

SDL_Event finger_event(Uint32 type, SDL_TouchID touch, SDL_FingerID id, float x, float y)
{
  // SDL_Event is a union, so it is zeroed first to give the fields not set here a known value.
  // SDL's touch coordinates run from 0 to 1 across the window.
  SDL_Event e;
  std::memset(&e, 0, sizeof(e));
  e.type = type;
  e.tfinger.touchId = touch;
  e.tfinger.fingerId = id;
  e.tfinger.x = x;
  e.tfinger.y = y;
  return e;
}

SDL_Event key_event(SDL_Keycode key)
{
  SDL_Event e;
  std::memset(&e, 0, sizeof(e));
  e.type = SDL_KEYDOWN;
  // keysym.mod stays 0 from the memset, so the event carries no Ctrl, Shift or Alt.
  e.key.keysym.sym = key;
  return e;
}

// handle_event without a window (a 1 by 1 window then) and without a render
struct events : ::testing::Test
{
  void SetUp() override
  {
    // handle_event works on globals that outlive a test, so those that the tests read are reset
    // here. The view par, the window records and show_windows are not among them: a test that
    // relies on these must set them itself. If SDL_Init fails, the test body is skipped.
    ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
    gui_settings.persistence = false;
    gui_loop.restart = false;
    gui_loop.quit = false;
    gui_nav.fingers.clear();
    gui_nav.finger_transform = mat3(1.0f);
    gui_nav.finger_transform_started = mat3(1.0f);
    gui_nav.mouse_action = 0;
    gui_nav.drag = false;
  }
  void TearDown() override { SDL_Quit(); }
};

} // namespace

// a finger that was never seen going down, or of another device, is ignored
TEST_F(events, unknown_fingers_are_ignored)
{
  param p;
  handle_event(nullptr, finger_event(SDL_FINGERMOTION, 5, 9, 0.5f, 0.5f), p);
  handle_event(nullptr, finger_event(SDL_FINGERUP, 5, 9, 0.5f, 0.5f), p);
  EXPECT_TRUE(gui_nav.fingers.empty());
  EXPECT_FALSE(gui_loop.restart);
  // The first finger down decides the device: while a finger of device 5 is held, neither a press
  // nor a release from device 6 changes the map.
  handle_event(nullptr, finger_event(SDL_FINGERDOWN, 5, 1, 0.25f, 0.5f), p);
  handle_event(nullptr, finger_event(SDL_FINGERDOWN, 6, 2, 0.75f, 0.5f), p); // another device
  EXPECT_EQ(gui_nav.fingers.size(), 1u);
  handle_event(nullptr, finger_event(SDL_FINGERUP, 6, 2, 0.75f, 0.5f), p);
  EXPECT_EQ(gui_nav.fingers.size(), 1u);
  EXPECT_FALSE(gui_loop.restart);
}

// two fingers moved apart to twice their distance zoom by 2 about their
// midpoint; three fingers in a line make a singular step that is dropped
TEST_F(events, pinch_zooms_and_singular_steps_are_dropped)
{
  param p;
  // The fingers start 0.2 apart and end 0.4 apart. Each motion event is a step of its own: 0.2 to
  // 0.3 scales by 1.5, then 0.3 to 0.4 by 4/3, together 2. The midpoint of each single step
  // differs, but combined they leave 0.5 fixed, so the centre stays at 0.
  handle_event(nullptr, finger_event(SDL_FINGERDOWN, 5, 1, 0.4f, 0.5f), p);
  handle_event(nullptr, finger_event(SDL_FINGERDOWN, 5, 2, 0.6f, 0.5f), p);
  handle_event(nullptr, finger_event(SDL_FINGERMOTION, 5, 1, 0.3f, 0.5f), p);
  handle_event(nullptr, finger_event(SDL_FINGERMOTION, 5, 2, 0.7f, 0.5f), p);
  handle_event(nullptr, finger_event(SDL_FINGERUP, 5, 1, 0.3f, 0.5f), p);
  handle_event(nullptr, finger_event(SDL_FINGERUP, 5, 2, 0.7f, 0.5f), p);
  EXPECT_TRUE(gui_loop.restart);
  EXPECT_NEAR(double(p.zoom), 2.0, 1e-5);
  EXPECT_NEAR(p.center.x.toDouble(), 0.0, 1e-6);
  EXPECT_NEAR(p.center.y.toDouble(), 0.0, 1e-6);

  gui_loop.restart = false;
  param q;
  // Both fingers of the pinch were released above, so these three are the only ones held. They lie
  // on the diagonal, and the third moves along it, which leaves no triangle to work out a
  // transform from.
  handle_event(nullptr, finger_event(SDL_FINGERDOWN, 5, 1, 0.1f, 0.1f), q);
  handle_event(nullptr, finger_event(SDL_FINGERDOWN, 5, 2, 0.2f, 0.2f), q);
  handle_event(nullptr, finger_event(SDL_FINGERDOWN, 5, 3, 0.3f, 0.3f), q);
  const mat3 before = gui_nav.finger_transform;
  handle_event(nullptr, finger_event(SDL_FINGERMOTION, 5, 3, 0.4f, 0.4f), q); // still in a line
  EXPECT_EQ(gui_nav.finger_transform, before);
}

TEST_F(events, keys)
{
  param p;
  // The limit for the keys is 2^48. Plus at the limit leaves the counts alone but still asks for a
  // new render.
  const count_t top = count_t(1) << 48;
  p.p.bailout.iterations = top;
  p.p.bailout.maximum_reference_iterations = top;
  handle_event(nullptr, key_event(SDLK_KP_PLUS), p);
  EXPECT_EQ(p.p.bailout.iterations, top); // at the limit: unchanged
  EXPECT_TRUE(gui_loop.restart);
  gui_loop.restart = false;
  handle_event(nullptr, key_event(SDLK_KP_MINUS), p);
  EXPECT_EQ(p.p.bailout.iterations, top / 2);
  EXPECT_EQ(p.p.bailout.maximum_reference_iterations, top / 2);
  // The text copy of the count must follow the number, or the two would disagree after a key
  // press.
  EXPECT_EQ(p.s_iterations, std::to_string(top / 2));
  gui_loop.restart = false;
  handle_event(nullptr, key_event(SDLK_ESCAPE), p);
  EXPECT_FALSE(gui_loop.restart);
  handle_event(nullptr, key_event(SDLK_F5), p);
  EXPECT_TRUE(gui_loop.restart);
  // The fixture does not reset show_windows, so its value is kept here and put back after the
  // check.
  const bool shown = gui_panels.show_windows;
  handle_event(nullptr, key_event(SDLK_F10), p);
  EXPECT_NE(gui_panels.show_windows, shown);
  gui_panels.show_windows = shown;
  // KP_5 doubles the zoom from 1 to 2, and KP_0 brings it back to 1.
  handle_event(nullptr, key_event(SDLK_KP_5), p);
  EXPECT_NEAR(double(p.zoom), 2.0, 1e-6);
  handle_event(nullptr, key_event(SDLK_KP_0), p);
  EXPECT_NEAR(double(p.zoom), 1.0, 1e-6);
  handle_event(nullptr, key_event(SDLK_q), p); // without Ctrl
  EXPECT_FALSE(gui_loop.quit);
  SDL_Event e;
  std::memset(&e, 0, sizeof(e));
  e.type = SDL_QUIT;
  handle_event(nullptr, e, p);
  EXPECT_TRUE(gui_loop.quit);
  gui_loop.quit = false;
}

// mouse events that SDL makes from touches are not handled twice; a right
// click during a drag cancels it
TEST_F(events, mouse)
{
  param p;
  SDL_Event e;
  std::memset(&e, 0, sizeof(e));
  e.type = SDL_MOUSEBUTTONDOWN;
  // SDL marks mouse events made from touches with this id. The same touch also arrives as finger
  // events, so taking both would move the view twice.
  e.button.which = SDL_TOUCH_MOUSEID;
  e.button.button = SDL_BUTTON_LEFT;
  handle_event(nullptr, e, p);
  EXPECT_FALSE(gui_nav.drag);
  e.button.which = 0;
  handle_event(nullptr, e, p);
  EXPECT_TRUE(gui_nav.drag);
  e.button.button = SDL_BUTTON_RIGHT;
  handle_event(nullptr, e, p);
  EXPECT_FALSE(gui_nav.drag);
  EXPECT_FALSE(gui_loop.restart);
  // Compared exactly: a cancelled drag must not touch the view at all, not even by rounding.
  EXPECT_EQ(double(p.zoom), 1.0);
}

// a load that fails (missing file, syntax error, refused value) keeps the
// current parameters; one that succeeds merges the file
TEST_F(events, failed_loads_keep_the_view)
{
  const std::string dir = "/tmp/qx-gui-load-" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string bad = dir + "/bad.toml", refused = dir + "/refused.toml", good = dir + "/good.toml";
  // The three failures differ in stage: a file that cannot be opened, one that does not parse, and
  // one that parses but holds a zoom that is not allowed.
  std::ofstream(bad) << "location.real = [[\n";
  std::ofstream(refused) << "location.zoom = \"0\"\n";
  std::ofstream(good) << "location.imag = \"0.5\"\n";
  par = param();
  par.p.location.real = "-1.25";
  par.p.reference.period = 7;
  // The location is held both as text and as numbers. This brings the numbers in line with the
  // text just set, so the view is consistent before the loads.
  unstring_locs(par);
  for (const std::string &f : { dir + "/missing.toml", bad, refused })
  {
    EXPECT_FALSE(gui_load(f)) << f;
    EXPECT_EQ(par.p.location.real, "-1.25") << f;
    EXPECT_EQ(par.p.reference.period, 7) << f;
  }
  // The good file sets the imaginary part alone, so the real part of -1.25 must survive the load.
  EXPECT_TRUE(gui_load(good));
  EXPECT_EQ(par.center.y, mpfr::mpreal("0.5"));
  EXPECT_EQ(par.p.location.real, "-1.25");
  par = param();
  std::system(("rm -rf " + dir).c_str());
}

// files that are not parameter text, and views that load but cannot be
// rendered as one image, are refused with their cause in the Status panel,
// which opens; the view stays
TEST_F(events, loads_refuse_what_cannot_be_shown)
{
  const std::string dir = "/tmp/qx-gui-refuse-" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  struct file_case
  {
    const char *name;
    std::string text;
    const char *cause;
  };
  // The first three are refused as text, before their values matter. The last two are valid TOML
  // and fail on the view they describe.
  const file_case cases[] = {
    { "image.exr", std::string("\x76\x2f\x31\x01\x02\x00\x00\x00" "channels\0chlist\0\x37", 29), "not a parameter file" },
    { "nul.toml", std::string("location.real = \"1\"\n\0\n", 22), "not a parameter file" },
    { "latin1.toml", "location.real = \"\xe9\"\n", "not a parameter file" },
    { "tile.toml", "opencl.tile_width = 0\n", "opencl.tile_width must be at least 1" },
    { "ref.toml", "bailout.maximum_reference_iterations = 4000000000000\n", "is too large to allocate" },
  };
  par = param();
  par.p.location.real = "-1.25";
  unstring_locs(par);
  for (const file_case &c : cases)
  {
    const std::string f = dir + "/" + c.name;
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before gui_load reads it.
    std::ofstream(f, std::ios::binary) << c.text;
    // Cleared for each case, so that the message and the opened panel can come only from this
    // load.
    gui_settings.window_state.status.show = false;
    gui_panels.status_message.clear();
    EXPECT_FALSE(gui_load(f)) << c.name;
    EXPECT_EQ(par.p.location.real, "-1.25") << c.name;
    // Compared with a fresh param: the refused values must not stay behind in the current view.
    EXPECT_EQ(par.p.opencl.tile_width, param().p.opencl.tile_width) << c.name;
    EXPECT_EQ(par.p.bailout.maximum_reference_iterations, param().p.bailout.maximum_reference_iterations) << c.name;
    const std::string &m = gui_panels.status_message;
    EXPECT_NE(m.find(c.cause), std::string::npos) << c.name << ": " << m;
    EXPECT_NE(m.find(f), std::string::npos) << m;
    EXPECT_TRUE(gui_settings.window_state.status.show) << c.name;
    // the message is text: none of the file's bytes
    for (const char ch : m)
    {
      EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << c.name << ": " << int((unsigned char) ch);
    }
  }
  // An empty result means no problem. Characters beyond ASCII are fine as long as they are valid
  // UTF-8, while a lead byte without its continuation byte, as in the last check, is not.
  EXPECT_EQ(parameter_text_problem("a = \"\xc3\xa9\"\n"), "");
  EXPECT_NE(parameter_text_problem("\xed\xa0\x80"), ""); // a surrogate
  EXPECT_NE(parameter_text_problem("\xc3"), "");
  gui_settings.window_state = windows();
  gui_panels.status_message.clear();
  par = param();
  std::system(("rm -rf " + dir).c_str());
}

// a view that cannot be rendered is never written to the persistence file
TEST_F(events, unrenderable_views_are_not_persisted)
{
  const std::string dir = "/tmp/qx-gui-persist-" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // pref_path is a global, so it is pointed at the test's own directory and put back at the end.
  const std::string saved_pref = pref_path;
  pref_path = dir + "/";
  gui_settings.persistence = true;
  gui_settings.persistence_path = dir + "/p.toml";
  par = param();
  par.p.opencl.tile_width = 0;
  persist_state();
  EXPECT_FALSE(std::ifstream(dir + "/p.toml").is_open());
  // Each case starts from default parameters, so one unusable value at a time is what stops the
  // write.
  par = param();
  par.p.bailout.maximum_reference_iterations = 4000000000000;
  persist_state();
  EXPECT_FALSE(std::ifstream(dir + "/p.toml").is_open());
  par = param();
  // The counterpart to the two cases above: with the same paths a usable view is written, so the
  // missing file there came from the refusal and not from the setup.
  par.p.bailout.iterations = 1234;
  persist_state();
  std::ifstream in(dir + "/p.toml");
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_NE(s.str().find("1234"), std::string::npos) << s.str();
  gui_settings.persistence = false;
  pref_path = saved_pref;
  par = param();
  std::system(("rm -rf " + dir).c_str());
}
