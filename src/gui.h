// The interactive front end: one SDL window with the image and ImGui panels
// over it, a state machine that renders pass after pass and runs Newton
// jobs on one background thread, navigation input, the panels, and the
// settings and persistence files. gui.cpp holds the window and the main
// loop, gui_input.cpp the events and navigation, gui_settings.cpp the
// settings and persistence files, gui_panels.cpp the frame and the panels.
#pragma once

#include <atomic>
#include <chrono>
#include <iosfwd>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <SDL.h>

#include "types.h"
#include "param.h"
#include "program.h"
#include "render.h"
#include "wisdom.h"

class display;
class file_dialog;
class image_rgb;
class image_raw;

// the interactive mode; persistence_str is null when persistence is off.
// 0 after the loop ends, 1 when SDL, the window or OpenGL cannot be set up
int gui(const char *progname, const char *persistence_str);

// ---------------------------------------------------------------- state

enum state_t
{
  st_start,
  st_render_start,
  st_subframe_start,
  st_render,
  st_render_end,
  st_idle,
  st_quit,
  st_newton_start,
  st_newton,
  st_newton_end
};

// The GUI's state, one instance of each record: the main loop and its
// render passes, the Newton job, the window's images, navigation input,
// the panels, and the settings and persistence.

// the main loop's state machine and the render pass on the background thread
struct gui_loop_state
{
  state_t state = st_start;
  std::atomic<bool> quit{false};
  std::atomic<bool> running{false};
  std::atomic<bool> ended{true};
  bool restart = false;
  bool continue_subframe_rendering = false;
  // Ctrl+S: save the image when idle
  bool save = false;
  int subframes_rendered = 0;
  std::vector<std::atomic<progress_t>> progress;
  // seconds since the render started
  double duration = 0;
  std::atomic<int> needs_redraw{0};
  // frames to draw before waiting for an event
  int gui_busy = 2;
  // for benchmarks: frames drawn, the longest time between two frames in
  // microseconds (reset by storing 0), render passes completed
  std::atomic<long> frames_drawn{0};
  std::atomic<long> longest_frame_us{0};
  std::atomic<int> passes_completed{0};
  // why the last render failed (empty when it did not), shown in the
  // Status panel; the background pass leaves its cause in pass_failure,
  // read after it has ended
  std::string failure;
  std::string pass_failure;
  const char *program_name = "quellorax-3";
  SDL_Window *window = nullptr;
  // the background job, a render pass or the Newton job
  std::thread *bg = nullptr;
  bool bg_is_newton = false;
  wlookup lookup;
  std::chrono::steady_clock::time_point start_time;
  std::chrono::steady_clock::time_point last_swap;
};
extern gui_loop_state gui_loop;
// frames drawn after a batch of events: a click's press is seen in the
// first, its release in the second (where a button acts), and a panel it
// closes is gone only in the third
constexpr int frames_after_events = 3;

// the Newton job: its start request, flags, search disc, progress, its own
// copy of the parameters and its result
struct gui_newton_job
{
  bool start = false;
  std::atomic<bool> running{false};
  std::atomic<bool> ended{true};
  bool ok = false;
  complex<floatexp> c{ floatexp(0.0f), floatexp(0.0f) };
  floatexp r{ 1.0f };
  std::atomic<progress_t> progress[4]{};
  param input;
  param result;
};
extern gui_newton_job gui_newton;

// the window's drawable size and the images shown in it
struct gui_view_images
{
  std::string gl_version = "unknown";
  int srgb_conversion = 0;
  int win_pixel_width = 0;
  int win_pixel_height = 0;
  image_rgb *rgb = nullptr;
  image_raw *raw = nullptr;
  display *dsp = nullptr;
};
extern gui_view_images gui_view;

// mouse, wheel and touch input on the image, and its preview transform
struct gui_navigation
{
  bool drag = false;
  double drag_start_x = 0, drag_start_y = 0;
  int mouse_x = 0, mouse_y = 0;
  // mouse_x and mouse_y hold a position seen
  bool mouse_seen = false;
  // 0 navigates, 1 selects a Newton zoom
  int mouse_action = 0;
  // the mouse buttons held since a press that the program took, and since
  // one that the GUI library took
  Uint32 image_buttons = 0, gui_buttons = 0;
  std::map<SDL_FingerID, std::pair<vec3, vec3>> fingers;
  SDL_TouchID finger_device = 0;
  mat3 finger_transform{ 1.0f };
  mat3 finger_transform_started{ 1.0f };
  // the finger emulated by Ctrl+Shift and the mouse, and the fingers down
  SDL_FingerID multitouch_finger = 0;
  std::map<SDL_FingerID, std::pair<coord_t, coord_t>> multitouch_fingers;
};
extern gui_navigation gui_nav;
constexpr SDL_TouchID multitouch_device = 147;

// what the panels show and remember between frames
struct gui_panel_state
{
  bool show_windows = true;
  bool reset_unlocked = false;
  bool newton_zoom_enabled = false;
  bool newton_really_stop = false;
  std::string about_text;
  // the last load or save failure, shown in the Status panel
  std::string status_message;
  file_dialog *load_dialog = nullptr;
  file_dialog *save_dialog = nullptr;
};
extern gui_panel_state gui_panels;

// a panel's record in the settings file: shown, its position and size (0
// or less: centred, or the display's size less 32 pixels); the default
// sizes show every widget at the default font
struct window
{
  bool show;
  int x;
  int y;
  int w;
  int h;
};

struct windows
{
  window io{ false, -1, -1, 167, 54 };
  window formula{ false, -1, -1, 344, 54 };
  window status{ false, -1, -1, 128, 160 };
  window location{ false, -1, -1, -1, 104 };
  window reference{ false, -1, -1, -1, 104 };
  window algorithm{ false, -1, -1, 235, 254 };
  window bailout{ false, -1, -1, 240, 146 };
  window transform{ false, -1, -1, 387, 169 };
  window information{ false, -1, -1, 442, 218 };
  window quality{ false, -1, -1, 218, 77 };
  window newton{ false, -1, -1, 384, 384 };
  window about{ false, -1, -1, 576, -1 };
};

// the panels' records and the persistence file
struct gui_settings_state
{
  windows window_state;
  bool persistence = true;
  std::string persistence_path = "persistence.qx.toml";
};
extern gui_settings_state gui_settings;

// why the view cannot be rendered in the window (at the window's size, or
// the default one before it exists): what batch mode refuses for one
// image, and a reference store too large for any number type; empty when
// it can
std::string gui_view_problem(const param &p);
// warns on standard error and in the Status panel that what was refused
void gui_refuse(const std::string &what, const std::string &why);
// the Status panel's message line, the panel shown so that it is seen
void gui_status(const std::string &message);
// why a file's text cannot be a parameter file (an OpenEXR image, a NUL
// byte, invalid UTF-8), or empty
std::string parameter_text_problem(const std::string &text);

// ---------------------------------------------------------------- navigation

// one event that the GUI library did not take
void handle_event(SDL_Window *window, const SDL_Event &e, param &par);
// finite, and not (nearly) singular
bool matrix_ok(const mat3 &m);
// the fingers' moves since the last update, joined to finger_transform
void update_finger_transform();
// the fingers emulated with Ctrl+Shift and the mouse: a new one, or the
// one within 16 pixels; the one nearest lifted (0 when none is down)
void multitouch_move_finger(SDL_FingerID id, coord_t x, coord_t y);
SDL_FingerID multitouch_add_finger(coord_t x, coord_t y);
SDL_FingerID multitouch_remove_finger(coord_t &x, coord_t &y);

// ---------------------------------------------------------------- settings

// one line per field that differs from its default
std::ostream &operator<<(std::ostream &o, const windows &w);
// parses the whole stream as TOML (raising its syntax error before any
// field changes) and takes every field present with the right type
std::istream &operator>>(std::istream &i, windows &w);

// keeps the panels' positions and sizes from a settings file inside a
// display of width by height (values of 0 or less keep their meaning);
// the record no panel uses is left as read
void clamp_panels(windows &w, int width, int height);

enum user_event_codes
{
  code_persist = 1
};
constexpr Uint32 one_minute = 60000;

Uint32 persistence_timer_callback(Uint32 interval, void *param);

// ---------------------------------------------------------------- panels

// the Load and Save dialogs' actions: a failed load keeps the current
// parameters; both log failures and show them in the Status panel
bool gui_load(const std::string &file);
bool gui_save(const std::string &file);

// the Status panel's time: "T: %dms" up to "T: %dd%02dh%02dm%02ds%03dms"
std::string format_duration(double seconds);

// Bailout panel rules: halving and doubling with their limits, and the
// text fields (leading white space, then the longest number)
count_t halve_count(count_t v, count_t lowest);
count_t double_count(count_t v, count_t highest);
bool parse_count_field(const std::string &s, count_t &v);
bool parse_real_field(const std::string &s, double &v);

// Location panel: the zoom and centre texts; false (and nothing changed)
// for a text without a usable finite number
bool parse_zoom_field(const std::string &s, floatexp &zoom);
bool parse_coordinate_field(const std::string &s, mpfr::mpreal &x);

// Formula panel edits on a copy of the phases
void formula_insert(std::vector<phybrid1> &f, std::size_t i);
void formula_remove(std::vector<phybrid1> &f, std::size_t i);

// rotation and stretch angle buttons: +-5 degrees, wrapping by 720 beyond
// +-360; stretch amount buttons clamp to +-1000
double angle_step(double angle, double step);
double amount_step(double amount, double step);
