// The interactive front end: one SDL window with the image and ImGui panels
// over it, a state machine that renders pass after pass and runs Newton
// jobs on one background thread, navigation input, the panels, and the
// settings and persistence files.
#pragma once

#include <atomic>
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
class image_rgb;
class image_raw;

// ---------------------------------------------------------------- main loop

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

extern state_t state;
extern std::atomic<bool> quit;
extern std::atomic<bool> running;
extern std::atomic<bool> ended;
extern bool restart;
extern bool continue_subframe_rendering;
extern bool save;
extern int subframes_rendered;
extern std::vector<std::atomic<progress_t>> progress;
extern double duration;
extern std::atomic<int> needs_redraw;
extern int gui_busy;
extern bool start_newton;
extern std::atomic<bool> newton_running;
extern std::atomic<bool> newton_ended;
extern bool newton_ok;
extern complex<floatexp> newton_c;
extern floatexp newton_r;
extern std::atomic<progress_t> newton_progress[4];
extern bool persistence;
extern std::string persistence_path;
extern std::string gl_version;
extern int srgb_conversion;
extern int win_pixel_width;
extern int win_pixel_height;
extern image_rgb *rgb;
extern image_raw *raw;
extern display *dsp;

// for benchmarks: frames drawn, the longest time between two frames in
// microseconds (reset by storing 0), render passes completed
extern std::atomic<long> frames_drawn;
extern std::atomic<long> longest_frame_us;
extern std::atomic<int> passes_completed;

class gui_hooks : public hooks
{
public:
  ~gui_hooks() override;
  void tile(int platform, int device, int x, int y, int subframe, const struct tile *data) override;
};

// the interactive mode; persistence_str is null when persistence is off.
// 0 after the loop ends, 1 when SDL, the window or OpenGL cannot be set up
int gui(const char *progname, const char *persistence_str);
// one step of the state machine
void main1();
// stops the render pass and waits until it has ended
void STOP();
// new images at the drawable size times super / sub (rounded up)
void resize(coord_t super, coord_t sub);
// the OpenGL loader's callback
void *get_proc_address(void *user, const char *name);

// the file name for an image saved by Ctrl+S: stem.exr, or the first of
// stem-1.exr, stem-2.exr ... that does not exist yet
std::string next_free_image_name(const std::string &stem);

// ---------------------------------------------------------------- navigation

extern bool drag;
extern double drag_start_x, drag_start_y;
extern int mouse_x, mouse_y;
extern int mouse_action;
extern std::map<SDL_FingerID, std::pair<vec3, vec3>> fingers;
extern SDL_TouchID finger_device;
extern mat3 finger_transform;
extern mat3 finger_transform_started;
extern bool show_windows;
constexpr SDL_TouchID multitouch_device = 147;
extern SDL_FingerID multitouch_finger;
extern std::map<SDL_FingerID, std::pair<coord_t, coord_t>> multitouch_fingers;

void handle_event(SDL_Window *window, const SDL_Event &e, param &par);
bool want_capture(Uint32 type);
// true when the GUI library takes the event: a mouse press over a shown GUI
// window (or with a modal open), and the motion and release until that
// button is let go; a wheel notch over a GUI window; other events as
// want_capture says. A press on the image is the program's until released.
bool gui_takes(const SDL_Event &e);
bool matrix_ok(const mat3 &m);
void update_finger_transform();
void multitouch_move_finger(SDL_FingerID id, coord_t x, coord_t y);
SDL_FingerID multitouch_add_finger(coord_t x, coord_t y);
SDL_FingerID multitouch_remove_finger(coord_t &x, coord_t &y);
void display_background(SDL_Window *window, display &dsp);

// ---------------------------------------------------------------- settings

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
  window formula{ false, -1, -1, 225, 54 };
  window status{ false, -1, -1, 128, 160 };
  window location{ false, -1, -1, -1, 104 };
  window reference{ false, -1, -1, -1, 104 };
  window algorithm{ false, -1, -1, 235, 254 };
  window bailout{ false, -1, -1, 240, 123 };
  window transform{ false, -1, -1, 274, 146 };
  window information{ false, -1, -1, 442, 218 };
  window quality{ false, -1, -1, 218, 77 };
  window newton{ false, -1, -1, 384, 384 };
  window about{ false, -1, -1, 576, -1 };
};

// one line per field that differs from its default
std::ostream &operator<<(std::ostream &o, const windows &w);
// parses the whole stream as TOML (raising its syntax error before any
// field changes) and takes every field present with the right type
std::istream &operator>>(std::istream &i, windows &w);

extern windows window_state;

// smallest panel size taken from a settings file
constexpr int panel_min_width = 96;
constexpr int panel_min_height = 54;
// keeps the panels' positions and sizes from a settings file inside a
// display of width by height (values of 0 or less keep their meaning);
// the record no panel uses is left as read
void clamp_panels(windows &w, int width, int height);

enum user_event_codes
{
  code_persist = 1
};
constexpr Uint32 one_minute = 60000;

// the settings file: the preferences directory + "gui-settings.toml"
std::string gui_settings_path();
// reads window_state from the settings file; warns and keeps the defaults
// on any error
void load_gui_settings();
// saves the parameters and the settings file, when persistence is on
void persist_state();
Uint32 persistence_timer_callback(Uint32 interval, void *param);

// ---------------------------------------------------------------- panels

extern bool reset_unlocked;
extern bool newton_zoom_enabled;
extern bool newton_really_stop;

void display_gui(SDL_Window *window, display &dsp, param &par, bool newton_modal = false);
void display_set_window_dims(const window &w);
void display_get_window_dims(window &w);
void display_window_window();
void display_io_window(bool *open);
void display_status_window(bool *open);
void display_quality_window(bool *open);
void display_about_window(bool *open);
void display_location_window(param &par, bool *open);
void display_reference_window(param &par, bool *open);
void display_bailout_window(param &par, bool *open);
void display_algorithm_window(param &par, bool *open);
void display_formula_window(param &par, bool *open);
void display_transform_window(param &par, bool *open);
void display_newton_window(param &par, bool *open);
void display_newton_modal(bool &open);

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
