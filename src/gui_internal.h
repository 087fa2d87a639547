// What the GUI's four files share beyond gui.h: the main loop's steps,
// navigation's event filter and preview, the settings file, the frame and
// its panels.
#pragma once

#include <mutex>
#include <string>

#include <SDL.h>

#include "gui.h"
#include "param.h"
#include "render.h"

class display;
struct tile;

// ---------------------------------------------------------------- main loop

class gui_hooks : public hooks
{
public:
  ~gui_hooks() override;
  void tile(int platform, int device, int x, int y, int subframe, const struct tile *data) override;
  void device_failed(int platform, int device, const std::string &problem) override;
  // the devices' failures, "; " between them (reported by their workers)
  std::mutex problems_mutex;
  std::string problems;
};

// one step of the state machine
void main1();
// stops the render pass and waits until it has ended
void STOP();
// new images at the drawable size times super / sub (rounded up)
void resize(coord_t super, coord_t sub);
// the OpenGL loader's callback
void *get_proc_address(void *user, const char *name);
// logs what failed: what"file": why
void log_error(const std::string &what, const std::string &file, const std::string &why);

// the file name for an image saved by Ctrl+S: stem.exr, or the first of
// stem-1.exr, stem-2.exr ... that does not exist yet
std::string next_free_image_name(const std::string &stem);

// ---------------------------------------------------------------- navigation

bool want_capture(Uint32 type);
// true when the GUI library takes the event: a mouse press over a shown GUI
// window (or with a modal open), and the motion and release until that
// button is let go; a wheel notch over a GUI window; other events as
// want_capture says. A press on the image is the program's until released.
bool gui_takes(const SDL_Event &e);
// the image under its preview transform, the drag circle and the fingers
void display_background(SDL_Window *window, display &dsp);

// ---------------------------------------------------------------- settings

// the settings file: the preferences directory + "gui-settings.toml"
std::string gui_settings_path();
// reads window_state from the settings file; warns and keeps the defaults
// on any error
void load_gui_settings();
// saves the parameters and the settings file, when persistence is on
void persist_state();

// ---------------------------------------------------------------- panels

// one frame: the panels over the image, drawn and swapped
void display_gui(SDL_Window *window, display &dsp, param &par, bool newton_modal = false);
void gui_dialogs_create();
void gui_dialogs_delete();
// a file dialog has just been opened and needs more frames to appear
bool gui_dialog_opening();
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
