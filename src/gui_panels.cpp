// The frame and every panel over the image: the window list, Input/Output
// with its Load and Save dialogs, Status, Location, Reference, Bailout,
// Algorithm, Quality, About, Formula, Transform, Newton Zooming and the
// Newton progress modal, and the rules of their fields and buttons.
#include "gui_internal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <imgui.h>
#include <imgui_stdlib.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>

#include "engine.h"
#include "file_dialog.h"
#include "histogram.h"
#include "image_raw.h"
#include "image_rgb.h"
#include "toml_input.h"
#include "version.h"

#include <glad/gles2.h>

// Draws one interface frame at a time and turns widget input into changes of the shared parameters
// in par. display_gui runs the panels, which read and write gui_settings, gui_loop, gui_view and
// gui_panels directly. Edits that affect the picture mostly go through a checked copy of par,
// while simpler ones call STOP themselves, write the value and then set gui_loop.restart. Loading
// replaces par as a whole, after the file has passed its checks. The dialogs must be created
// before the Input/Output panel is first drawn, because that panel uses both pointers without
// testing them.
gui_panel_state gui_panels;

namespace
{

// An edit of the view made on a copy of the parameters: taken (after
// stopping the render, which then restarts) only when the edit accepts its
// input and the result can be rendered; otherwise the parameters stay as
// they are and the Status panel says why.
template <typename F> bool checked_edit(param &par, F edit)
{
  param q = par;
  if (! edit(q))
  {
    return false;
  }
  const std::string why = gui_view_problem(q);
  if (! why.empty())
  {
    gui_refuse("the edit", why);
    return false;
  }
  // Stopping comes after both checks, so a refused edit never interrupts the render, and before
  // the assignment, so par does not change under a running one.
  STOP();
  par = q;
  gui_loop.restart = true;
  return true;
}

// checked_edit for an edit that says why it refuses its input: edit
// returns the cause, empty when it takes the input
template <typename F> bool refusing_edit(param &par, F edit)
{
  std::string why;
  // The cause leaves the lambda through the captured why. When edit refuses, checked_edit returns
  // without a message and the cause is reported below; when gui_view_problem refuses, why is empty
  // and checked_edit has already reported it. Each refusal is therefore told once.
  const bool taken = checked_edit(par, [&](param &q)
  {
    why = edit(q);
    return why.empty();
  });
  if (! why.empty())
  {
    gui_refuse("the edit", why);
  }
  return taken;
}

// a finite decimal number that the whole text spells, as a file needs it
bool decimal_text(const std::string &s)
{
  // 53 bits are enough because the value is thrown away: only the spelling and finiteness matter
  // here, not the digits.
  mpfr::mpreal t(0, 53);
  return parse_decimal(t, s, decimal_whole) && mpfr_number_p(t.mpfr_srcptr());
}

// Opens a panel at its stored place and reads the place back. The stored size must be handed over
// before Begin, which consumes it, and can be read only after Begin has made the window current.
// The caller owes the matching ImGui::End.
void begin_panel(const char *title, window &w, bool *open)
{
  display_set_window_dims(w);
  ImGui::Begin(title, open);
  display_get_window_dims(w);
}

// a label, then a text field filling the rest of the row
bool text_row(const char *label, const char *id, std::string &text, ImGuiInputTextFlags chars)
{
  ImGui::TextUnformatted(label);
  ImGui::SameLine();
  ImGui::PushItemWidth(-1);
  // The text is edited in place on every keystroke, but the result is true only in the frame where
  // Enter is pressed. Callers therefore find the new text already in par and must put the old one
  // back if they refuse it.
  const bool enter = ImGui::InputText(id, &text, chars | ImGuiInputTextFlags_EnterReturnsTrue);
  ImGui::PopItemWidth();
  return enter;
}

// The format must take exactly one int, the percentage. It is cut, not rounded, so 0.999 shows 99
// and 100 appears only when the fraction reaches 1. A width of -1 fills the row.
void progress_bar(float fraction, const char *format, float width)
{
  char label[32];
  std::snprintf(label, 20, format, int(fraction * 100));
  ImGui::ProgressBar(fraction, ImVec2(width, 0), label);
}

// Averages the half-open range from begin to end. An empty range, or one reaching past the vector,
// gives 0, which also avoids a division by zero.
float mean_progress(std::size_t begin, std::size_t end)
{
  if (end <= begin || end > gui_loop.progress.size())
  {
    return 0;
  }
  float s = 0;
  for (std::size_t i = begin; i < end; ++i)
  {
    // Relaxed loads suffice because each entry is only displayed; nothing else is read on the
    // strength of its value.
    s += gui_loop.progress[i].load(std::memory_order_relaxed);
  }
  return s / float(end - begin);
}

// One row of the Bailout panel for an integer limit. The member pointers tie the text being typed
// to the number it stands for, so one loop can serve all rows. The part of a label after ## is not
// shown but keeps the widget ids distinct.
struct count_row
{
  const char *label, *down, *up, *field;
  std::string param::*text;
  count_t pbailout::*value;
};

// Like count_row, for a real value. lowest and highest limit only the - and + buttons; a typed
// number has to pass accept instead.
struct real_row
{
  const char *label, *down, *up, *field;
  std::string param::*text;
  double pbailout::*value;
  double lowest, highest;
  bool (*accept)(double);
};

// Leaves the cursor on the same line, so the field drawn next by the caller continues the row.
bool buttons_row(const char *label, const char *down, const char *up, bool &minus, bool &plus)
{
  ImGui::TextUnformatted(label);
  ImGui::SameLine();
  minus = ImGui::Button(down);
  ImGui::SameLine();
  plus = ImGui::Button(up);
  ImGui::SameLine();
  return minus || plus;
}

// "-", "0" and "+" buttons and a slider on one line; true on a change
bool step_slider(const char *down, const char *zero, const char *up, const char *slider, float &v,
                 float range, double (*step)(double, double))
{
  bool changed = false;
  if (ImGui::Button(down)) { v = float(step(v, -5)); changed = true; }
  ImGui::SameLine();
  if (ImGui::Button(zero)) { v = 0; changed = true; }
  ImGui::SameLine();
  if (ImGui::Button(up)) { v = float(step(v, 5)); changed = true; }
  ImGui::SameLine();
  ImGui::PushItemWidth(200);
  // The |= form evaluates the slider even when a button has already changed the value, so the
  // slider does not vanish for that frame.
  changed |= ImGui::SliderFloat(slider, &v, -range, range, "%.2f");
  ImGui::PopItemWidth();
  return changed;
}

// T is multiplied on the right of the current matrix. The order matters because matrix products do
// not commute in general.
void multiply_transform(param &par, const mat2<double> &T)
{
  checked_edit(par, [&](param &q)
  {
    q.transform = q.transform * T;
    unstring_vals(q);
    return true;
  });
}

// a combo of presets whose item 0 is "Custom" (the current value)
void preset_combo(const char *label, const char *custom_id, float &value, const float (&presets)[5], const char *const (&items)[6])
{
  int shown = 0;
  for (int i = 0; i < 5; ++i)
  {
    // Exact float comparison works because a chosen preset is copied unchanged from this same
    // array. A value matching none of them keeps item 0.
    if (value == presets[i])
    {
      shown = i + 1;
      break;
    }
  }
  // The test for shown above 0 keeps the choice of item 0 from reading presets[-1].
  if (ImGui::Combo(label, &shown, items, 6) && shown > 0)
  {
    value = presets[shown - 1];
  }
  if (shown == 0)
  {
    ImGui::SameLine();
    float v = value;
    // The field edits a copy, so an infinity or NaN is dropped without touching value.
    if (ImGui::InputFloat(custom_id, &v, 0, 0, "%.3f") && std::isfinite(v))
    {
      value = v;
    }
  }
}

} // namespace

// Reads a parameter file into a copy and replaces par only when nothing has gone wrong. The caller
// must have stopped the render and must set the restart itself, as display_io_window does.
bool gui_load(const std::string &file)
{
  param copy = par;
  std::string why;
  try
  {
    // a missing file would read as an empty document: here it is an error
    std::ifstream f(file, std::ios::in | std::ios::binary);
    if (! f.is_open())
    {
      // A stream need not set errno when opening fails, so a zero is reported as a missing file
      // rather than as success.
      why = std::strerror(errno ? errno : ENOENT);
    }
    else
    {
      f.close();
      std::string text;
      toml_read_file(file, text);
      // The raw text is checked before load_toml parses the file, and the resulting view
      // afterwards, so either check can refuse while par is still untouched.
      why = parameter_text_problem(text);
      if (why.empty())
      {
        copy.load_toml(file);
        why = gui_view_problem(copy);
      }
    }
  }
  catch (const std::exception &e)
  {
    why = e.what();
  }
  if (! why.empty())
  {
    log_error("loading ", file, why);
    gui_status(std::string("loading \"") + file + "\": " + why);
    return false;
  }
  par = copy;
  // The image keeps the size of the current window whatever the file says. These fields and the
  // clamped subsampling must be set before resize is called.
  par.p.image.width = gui_view.win_pixel_width;
  par.p.image.height = gui_view.win_pixel_height;
  par.p.image.subsampling = std::min(std::max(par.p.image.subsampling, 1), 32);
  resize(1, par.p.image.subsampling);
  // A message left by an earlier failure would otherwise stay in the Status panel after this
  // success.
  gui_panels.status_message.clear();
  return true;
}

// The ending chooses the format: a name ending in .exr gets the picture with the parameters as
// text, any other name gets the parameters alone. The comparison is case-sensitive, so .EXR counts
// as a parameter file.
bool gui_save(const std::string &file)
{
  const std::size_t n = file.size();
  std::string why;
  bool ok = false;
  try
  {
    // Without the length test, n - 4 would wrap around for a short name and compare would throw.
    if (n >= 4 && file.compare(n - 4, 4, ".exr") == 0)
    {
      image_rgb out(*gui_view.rgb, true);
      // A default cause is set first, so a failure has a message even if save_exr does not fill in
      // its own.
      why = "the image could not be written";
      ok = out.save_exr(file, 1, par.to_string(), "", &why);
    }
    else
    {
      par.save_toml(file);
      ok = true;
    }
  }
  catch (const std::exception &e)
  {
    why = e.what();
  }
  if (! ok)
  {
    log_error("saving ", file, why);
    gui_status(std::string("saving \"") + file + "\": " + why);
  }
  return ok;
}

// The two dialogs are owned through raw pointers until gui_dialogs_delete; calling this again
// without deleting them first would leak the old pair.
void gui_dialogs_create()
{
  const std::vector<std::string> types{ ".toml", ".exr" };
  gui_panels.load_dialog = new file_dialog(file_dialog::close_on_escape);
  gui_panels.load_dialog->set_title("Load...");
  gui_panels.load_dialog->set_type_filters(types);
  gui_panels.save_dialog = new file_dialog(file_dialog::close_on_escape | file_dialog::enter_new_filename |
                                file_dialog::create_new_dir | file_dialog::confirm_overwrite);
  gui_panels.save_dialog->set_title("Save...");
  gui_panels.save_dialog->set_type_filters(types);
}

bool gui_dialog_opening()
{
  // drawn only with the Input/Output panel
  const bool shown = gui_panels.show_windows && gui_settings.window_state.io.show;
  // The null tests allow this to be called before the dialogs are created and after they are
  // deleted.
  return shown && ((gui_panels.load_dialog && gui_panels.load_dialog->opening()) ||
                   (gui_panels.save_dialog && gui_panels.save_dialog->opening()));
}

// Resetting the pointers makes a second call harmless and lets gui_dialog_opening answer false
// afterwards.
void gui_dialogs_delete()
{
  delete gui_panels.load_dialog;
  gui_panels.load_dialog = nullptr;
  delete gui_panels.save_dialog;
  gui_panels.save_dialog = nullptr;
}

std::string format_duration(double seconds)
{
  // Rounding up means that any positive time shows at least 1ms.
  const double t = std::ceil(1000 * seconds);
  // NaN, infinities and negative times become 0; converting a non-finite double to an integer
  // would be undefined.
  const long long ms = std::isfinite(t) && t > 0 ? (long long) t : 0;
  const long long s = ms / 1000, m = s / 60, h = m / 60, d = h / 24;
  char buf[64];
  // The largest non-zero unit leads without padding and the smaller ones are zero-padded. For
  // example, 3661.5 seconds give ms = 3661500, s = 3661, m = 61 and h = 1, printed as "T:
  // 1h01m01s500ms".
  if (d > 0)
    std::snprintf(buf, sizeof(buf), "T: %lldd%02lldh%02lldm%02llds%03lldms", d, h % 24, m % 60, s % 60, ms % 1000);
  else if (h > 0)
    std::snprintf(buf, sizeof(buf), "T: %lldh%02lldm%02llds%03lldms", h, m % 60, s % 60, ms % 1000);
  else if (m > 0)
    std::snprintf(buf, sizeof(buf), "T: %lldm%02llds%03lldms", m, s % 60, ms % 1000);
  else if (s > 0)
    std::snprintf(buf, sizeof(buf), "T: %llds%03lldms", s, ms % 1000);
  else
    std::snprintf(buf, sizeof(buf), "T: %lldms", ms);
  return buf;
}

// Halving stops at lowest but never raises a value already under it. With lowest 64, 1000 gives
// 500, 100 gives 64 and 40 stays 40.
count_t halve_count(count_t v, count_t lowest)
{
  return std::max(v >> 1, std::min(v, lowest));
}

count_t double_count(count_t v, count_t highest)
{
  // Comparing with half the limit first avoids overflow in the multiplication. A value already
  // above highest comes down to it.
  return v > highest / 2 ? highest : v * 2;
}

// Reads a positive integer from the start of the text and ignores what follows it, so "12.7" gives
// 12. On refusal v keeps its value.
bool parse_count_field(const std::string &s, count_t &v)
{
  const char *p = s.c_str();
  char *end = nullptr;
  // strtoll sets errno on overflow but never clears it, so an old ERANGE would reject a good
  // number.
  errno = 0;
  const long long n = std::strtoll(p, &end, 10);
  if (end == p || errno == ERANGE || n <= 0)
  {
    return false;
  }
  v = count_t(n);
  return true;
}

bool parse_real_field(const std::string &s, double &v)
{
  const char *p = s.c_str();
  char *end = nullptr;
  errno = 0;
  const double d = std::strtod(p, &end);
  // "inf" and "nan" are valid input to strtod and raise no range error, so finiteness needs its
  // own test.
  if (end == p || errno == ERANGE || ! std::isfinite(d))
  {
    return false;
  }
  v = d;
  return true;
}

bool parse_zoom_field(const std::string &s, floatexp &zoom)
{
  mpfr::mpreal z(0, 53);
  // Spelling and sign are checked in MPFR first, whose exponent range is far wider than that of a
  // double, so a very deep zoom is not mistaken for an overflow.
  if (! parse_decimal(z, s, decimal_leading) || ! mpfr_number_p(z.mpfr_srcptr()) || mpfr_sgn(z.mpfr_srcptr()) <= 0)
  {
    return false;
  }
  const floatexp f = zoom_from_string(s);
  // The negated comparison also refuses NaN, which a plain f.val <= 0 would let through. Exponents
  // at the very limits are refused too.
  if (! (f.val > 0) || f.exp >= floatexp::EXP_MAX || f.exp <= floatexp::EXP_MIN)
  {
    return false;
  }
  zoom = f;
  return true;
}

bool parse_coordinate_field(const std::string &s, mpfr::mpreal &x)
{
  // The temporary takes the precision of x because assigning an mpreal also adopts the precision
  // of its source; a 53-bit one would cut the digits that a deep location needs.
  mpfr::mpreal t(0, x.get_prec());
  if (! parse_decimal(t, s, decimal_leading) || ! mpfr_number_p(t.mpfr_srcptr()))
  {
    return false;
  }
  x = t;
  return true;
}

// Puts a duplicate in front of entry i, leaving two equal neighbours at i and i + 1. An index past
// the end is ignored.
void formula_insert(std::vector<phybrid1> &f, std::size_t i)
{
  if (i < f.size())
  {
    const phybrid1 copy = f[i];
    f.insert(f.begin() + std::ptrdiff_t(i), copy);
  }
}

// The last remaining entry is never removed, so a formula that has entries cannot become empty.
void formula_remove(std::vector<phybrid1> &f, std::size_t i)
{
  if (f.size() > 1 && i < f.size())
  {
    f.erase(f.begin() + std::ptrdiff_t(i));
  }
}

// Wraps by two full turns, which keeps the direction and stays within -360 to 360: 358 + 5 = 363
// becomes -357. One correction is enough for the steps of 5 used here.
double angle_step(double angle, double step)
{
  angle += step;
  if (angle < -360)
  {
    angle += 720;
  }
  if (angle > 360)
  {
    angle -= 720;
  }
  return angle;
}

double amount_step(double amount, double step)
{
  // The limits match the range of the Stretch Amount slider.
  return std::min(std::max(amount + step, -1000.0), 1000.0);
}

// A stored size or position that is not positive counts as unset: the size becomes the display
// less 32 and the position centres it. On a display 1280 wide this gives width 1248 and x = 16.
// FirstUseEver lets a placement that ImGui already remembers win.
void display_set_window_dims(const window &w)
{
  const ImVec2 D = ImGui::GetIO().DisplaySize;
  const int width = w.w > 0 ? w.w : int(D.x - 32);
  const int height = w.h > 0 ? w.h : int(D.y - 32);
  const int x = w.x > 0 ? w.x : int((D.x - width) / 2);
  const int y = w.y > 0 ? w.y : int((D.y - height) / 2);
  ImGui::SetNextWindowPos(ImVec2(float(x), float(y)), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSize(ImVec2(float(width), float(height)), ImGuiCond_FirstUseEver);
}

// Must be called between Begin and End of the panel, since it asks for the current window. Called
// each frame, it makes the settings follow the user's moves.
void display_get_window_dims(window &w)
{
  const ImVec2 p = ImGui::GetWindowPos();
  const ImVec2 s = ImGui::GetWindowSize();
  w.x = int(p.x);
  w.y = int(p.y);
  w.w = int(s.x);
  w.h = int(s.y);
}

void display_window_window()
{
  ImGui::SetNextWindowPos(ImVec2(16, 16), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSize(ImVec2(177, 324), ImGuiCond_FirstUseEver);
  ImGui::Begin("Quellorax 3");
  // These are the same flags that the panels receive as their open pointers, so closing a panel
  // with its own button also unticks its box here.
  windows &w = gui_settings.window_state;
  ImGui::Checkbox("Input/Ouput", &w.io.show);
  ImGui::Checkbox("Formula", &w.formula.show);
  ImGui::Checkbox("Status", &w.status.show);
  ImGui::Checkbox("Location", &w.location.show);
  ImGui::Checkbox("Reference", &w.reference.show);
  ImGui::Checkbox("Bailout", &w.bailout.show);
  ImGui::Checkbox("Transform", &w.transform.show);
  ImGui::Checkbox("Algorithm", &w.algorithm.show);
  ImGui::Checkbox("Quality", &w.quality.show);
  ImGui::Checkbox("Newton Zooming", &w.newton.show);
  ImGui::Checkbox("About", &w.about.show);
  ImGui::TextUnformatted("Press F10 to toggle all");
  ImGui::End();
}

void display_io_window(bool *open)
{
  begin_panel("Input/Ouput", gui_settings.window_state.io, open);
  ImGui::Checkbox("##ResetUnlocked", &gui_panels.reset_unlocked);
  ImGui::SameLine();
  // The button is tested first so that it is drawn even when locked. The click counts only with
  // the box ticked, and the box is cleared after one use.
  if (ImGui::Button("Home") && gui_panels.reset_unlocked)
  {
    STOP();
    gui_panels.reset_unlocked = false;
    home(par);
    gui_loop.restart = true;
  }
  ImGui::SameLine();
  if (ImGui::Button("Load"))
  {
    gui_panels.load_dialog->open();
  }
  ImGui::SameLine();
  if (ImGui::Button("Save"))
  {
    gui_panels.save_dialog->open();
  }
  ImGui::End();
  // The dialogs are drawn after End so that they do not become part of the panel, and are asked
  // for a selection only after being drawn.
  gui_panels.load_dialog->display();
  gui_panels.save_dialog->display();
  if (gui_panels.load_dialog->has_selected())
  {
    const std::string file = gui_panels.load_dialog->get_selected();
    // gui_load replaces par and resizes, so the render has to be stopped first.
    STOP();
    if (gui_load(file))
    {
      gui_loop.restart = true;
    }
    // Cleared on failure as well; a selection left in place would be loaded again in the next
    // frame.
    gui_panels.load_dialog->clear_selected();
  }
  if (gui_panels.save_dialog->has_selected())
  {
    gui_save(gui_panels.save_dialog->get_selected());
    gui_panels.save_dialog->clear_selected();
  }
}

void display_status_window(bool *open)
{
  begin_panel("Status", gui_settings.window_state.status, open);
  // The progress vector holds n entries for Ref, n for BLA and three more, of which the middle one
  // is Pix. A size of 7 gives n = 2: 0 and 1 are Ref, 2 and 3 BLA, 5 Pix. The size test keeps the
  // unsigned subtraction from wrapping.
  const std::size_t n = gui_loop.progress.size() >= 3 ? (gui_loop.progress.size() - 3) / 2 : 0;
  // The order of the tests matters: a failure is shown whatever the running flag says, and a
  // finished image counts as Completed only while running is set.
  if (! gui_loop.failure.empty())
    ImGui::TextWrapped("Failed: %s", gui_loop.failure.c_str());
  else if (! gui_loop.running)
    ImGui::TextUnformatted("Cancelled");
  else if (par.p.image.subframes > 0 && gui_loop.subframes_rendered >= par.p.image.subframes)
    ImGui::TextUnformatted("Completed");
  else
    ImGui::TextUnformatted("Working...");
  progress_bar(mean_progress(0, n), "Ref: %3d%%", -1);
  progress_bar(mean_progress(n, 2 * n), "BLA: %3d%%", -1);
  // With no subframe target there is no real fraction, so the bar creeps towards full: 1 subframe
  // shows 50%, 3 show 75%.
  const float sub = par.p.image.subframes > 0
    ? float(gui_loop.subframes_rendered) / float(par.p.image.subframes)
    : float(gui_loop.subframes_rendered) / float(gui_loop.subframes_rendered + 1);
  progress_bar(sub, "Sub: %3d%%", -1);
  progress_bar(gui_loop.progress.size() > 2 * n + 1 ? gui_loop.progress[2 * n + 1].load(std::memory_order_relaxed) : 0.0f, "Pix: %3d%%", -1);
  ImGui::TextUnformatted(format_duration(gui_loop.duration).c_str());
  if (! gui_panels.status_message.empty())
  {
    // Passed as an argument, not as the format, because a message may contain percent signs from a
    // file name.
    ImGui::TextWrapped("%s", gui_panels.status_message.c_str());
  }
  ImGui::End();
}

void display_location_window(param &par, bool *open)
{
  begin_panel("Location", gui_settings.window_state.location, open);
  if (text_row("Zoom", "##Zoom", par.p.location.zoom, ImGuiInputTextFlags_CharsScientific))
  {
    if (! refusing_edit(par, [](param &q)
        {
          floatexp z;
          if (! parse_zoom_field(q.p.location.zoom, z) || ! zoom_in_range(z, q.p.image.height))
          {
            return std::string(location_zoom_problem);
          }
          q.zoom = z;
          // Done on the copy, so the text that comes back with an accepted edit already matches
          // the new zoom.
          restring_vals(q);
          return std::string();
        }))
    {
      // The field has already overwritten the text in par; after a refusal it is rebuilt from the
      // zoom still in force.
      restring_vals(par);
    }
  }
  // Real and Imag: the text into its part of the centre, at its precision
  using part = mpfr::mpreal complex<mpfr::mpreal>::*;
  // Each row pairs a text member with its coordinate, and key names the parameter in the refusal
  // message.
  const struct { const char *label, *id, *key; std::string plocation::*text; part coordinate; } rows[] =
  {
    { "Real", "##Real", "location.real", &plocation::real, &complex<mpfr::mpreal>::x },
    { "Imag", "##Imag", "location.imag", &plocation::imag, &complex<mpfr::mpreal>::y },
  };
  for (const auto &r : rows)
  {
    if (text_row(r.label, r.id, par.p.location.*r.text, ImGuiInputTextFlags_CharsScientific))
    {
      if (! refusing_edit(par, [&](param &q)
          {
            if (! parse_coordinate_field(q.p.location.*r.text, q.center.*r.coordinate))
            {
              return std::string(r.key) + " must be a decimal number";
            }
            restring_locs(q);
            return std::string();
          }))
      {
        restring_locs(par);
      }
    }
  }
  ImGui::End();
}

void display_reference_window(param &par, bool *open)
{
  begin_panel("Reference", gui_settings.window_state.reference, open);
  if (text_row("Period", "##Period", par.s_period, ImGuiInputTextFlags_CharsDecimal))
  {
    // The typed period is already in par.s_period and so comes along in the copy, where
    // unstring_vals reads it.
    checked_edit(par, [](param &q) { unstring_vals(q); return true; });
  }
  // Both results are stored before being tested; calling text_row inside the || would skip drawing
  // the second field whenever the first returned true.
  const bool re = text_row("Real", "##Real", par.p.reference.real, ImGuiInputTextFlags_CharsScientific);
  const bool im = text_row("Imag", "##Imag", par.p.reference.imag, ImGuiInputTextFlags_CharsScientific);
  if (re || im)
  {
    // the whole text must be the number, as unstring_locs reads it
    if (! refusing_edit(par, [](param &q)
        {
          // Both texts are checked even if Enter was pressed in only one, because unstring_locs
          // takes them together.
          if (! decimal_text(q.p.reference.real)) return std::string("reference.real must be a decimal number");
          if (! decimal_text(q.p.reference.imag)) return std::string("reference.imag must be a decimal number");
          unstring_locs(q);
          return std::string();
        }))
    {
      restring_locs(par);
    }
  }
  ImGui::End();
}

void display_bailout_window(param &par, bool *open)
{
  static const count_row counts[] =
  {
    { "Iterations   ", "-##IterationsDown", "+##IterationsUp", "##Iterations", &param::s_iterations, &pbailout::iterations },
    { "Max Ref Iters", "-##MaxRefItersDown", "+##MaxRefItersUp", "##MaxRefIters", &param::s_maximum_reference_iterations, &pbailout::maximum_reference_iterations },
    { "Max Ptb Iters", "-##MaxPtbItersDown", "+##MaxPtbItersUp", "##MaxPtbIters", &param::s_maximum_perturb_iterations, &pbailout::maximum_perturb_iterations },
  };
  static const real_row reals[] =
  {
    { "Escape Radius", "-##EscapeRadiusDown", "+##EscapeRadiusUp", "##EscapeRadius", &param::s_escape_radius, &pbailout::escape_radius, 2.0, 65536.0, [](double v) { return v >= 2; } },
    { "Inscape Radius", "-##InscapeRadiusDown", "+##InscapeRadiusUp", "##InscapeRadius", &param::s_inscape_radius, &pbailout::inscape_radius, 1.0 / 1048576.0, 1.0, [](double v) { return v <= 1; } },
  };
  begin_panel("Bailout", gui_settings.window_state.bailout, open);
  // This reference stays valid through checked_edit, which assigns into par instead of replacing
  // the object.
  pbailout &b = par.p.bailout;
  for (const auto &r : counts)
  {
    bool minus = false, plus = false;
    if (buttons_row(r.label, r.down, r.up, minus, plus))
    {
      const count_t v = minus ? halve_count(b.*(r.value), 64) : double_count(b.*(r.value), count_t(1) << 60);
      checked_edit(par, [&](param &q) { q.p.bailout.*(r.value) = v; restring_vals(q); return true; });
    }
    ImGui::PushItemWidth(-1);
    if (ImGui::InputText(r.field, &(par.*(r.text)), ImGuiInputTextFlags_CharsDecimal | ImGuiInputTextFlags_EnterReturnsTrue))
    {
      count_t v = 0;
      if (parse_count_field(par.*(r.text), v))
      {
        checked_edit(par, [&](param &q) { q.p.bailout.*(r.value) = v; return true; });
      }
      // Runs whether or not the number was taken, so a refused text goes back to the current
      // value.
      restring_vals(par);
    }
    ImGui::PopItemWidth();
  }
  for (const auto &r : reals)
  {
    bool minus = false, plus = false;
    if (buttons_row(r.label, r.down, r.up, minus, plus))
    {
      STOP();
      // Halving stops at lowest and doubling at highest, but a value already outside is not pulled
      // in. An escape radius of 3 goes down to 2, not 1.5; one typed as 100000 stays there on +,
      // unlike double_count, which would lower it.
      b.*(r.value) = minus ? std::max(b.*(r.value) / 2, std::min(b.*(r.value), r.lowest)) : std::min(b.*(r.value) * 2, std::max(b.*(r.value), r.highest));
      restring_vals(par);
      gui_loop.restart = true;
    }
    ImGui::PushItemWidth(-1);
    if (ImGui::InputText(r.field, &(par.*(r.text)), ImGuiInputTextFlags_CharsScientific | ImGuiInputTextFlags_EnterReturnsTrue))
    {
      double v = 0;
      if (parse_real_field(par.*(r.text), v) && r.accept(v))
      {
        STOP();
        b.*(r.value) = v;
        gui_loop.restart = true;
      }
      restring_vals(par);
    }
    ImGui::PopItemWidth();
  }
  ImGui::End();
}

void display_algorithm_window(param &par, bool *open)
{
  begin_panel("Algorithm", gui_settings.window_state.algorithm, open);
  palgorithm &a = par.p.algorithm;
  const struct { const char *label; bool palgorithm::*field; } boxes[] =
  {
    { "Lock Max Ref Iters to Period", &palgorithm::lock_maximum_reference_iterations_to_period },
    { "Reuse Reference", &palgorithm::reuse_reference },
    { "Reuse Bilinear Approximation", &palgorithm::reuse_bilinear_approximation },
  };
  for (const auto &box : boxes)
  {
    // The checkbox writes through its pointer at once, so it gets a copy and the real field
    // changes only after STOP.
    bool v = a.*(box.field);
    if (ImGui::Checkbox(box.label, &v))
    {
      STOP();
      a.*(box.field) = v;
      gui_loop.restart = true;
    }
  }
  ImGui::Text("Ref Number Type: %s", nt_string[nt_ref.load()]);
  ImGui::Text("BLA Number Type: %s", nt_string[nt_bla.load()]);
  ImGui::End();
}

void display_quality_window(bool *open)
{
  begin_panel("Quality", gui_settings.window_state.quality, open);
  int sub = par.p.image.subsampling;
  if (ImGui::InputInt("Sub", &sub, 1, 100))
  {
    STOP();
    par.p.image.subsampling = std::min(std::max(sub, 1), 32);
    resize(1, par.p.image.subsampling);
    gui_loop.restart = true;
  }
  int frames = par.p.image.subframes;
  if (ImGui::InputInt("Frames", &frames, 1, 100))
  {
    // A higher target, or 0 for no limit, continues the existing subframes instead of restarting;
    // lowering it sets no flag. The comparison needs the old target and so must come before the
    // assignment.
    if (frames <= 0 || frames > par.p.image.subframes)
    {
      gui_loop.continue_subframe_rendering = true;
    }
    par.p.image.subframes = std::min(std::max(frames, 0), 65536);
  }
  ImGui::End();
}

void display_about_window(bool *open)
{
  begin_panel("About", gui_settings.window_state.about, open);
  // Built at the first showing and then kept, so the GL version must be known by that time.
  if (gui_panels.about_text.empty())
  {
    gui_panels.about_text = version(gui_view.gl_version.c_str()) + "\n\n\n\n" + license();
  }
  ImGui::TextUnformatted(gui_panels.about_text.c_str());
  ImGui::End();
}

void display_formula_window(param &par, bool *open)
{
  begin_panel("Formula", gui_settings.window_state.formula, open);
  // Edits go to a copy, so the render is stopped only if something changed.
  std::vector<phybrid1> f = par.p.formula.per;
  const std::size_t k = f.size();
  bool changed = false;
  // k is the length at the start of the frame, so an inserted row does not extend the loop; the
  // second test is needed because a removal shortens f.
  for (std::size_t i = 0; i < k && i < f.size(); ++i)
  {
    // Every row uses the same labels, so the index is needed to keep their widget ids apart.
    ImGui::PushID(int(i));
    changed |= ImGui::Checkbox("|X|", &f[i].abs_x);
    ImGui::SameLine();
    changed |= ImGui::Checkbox("|Y|", &f[i].abs_y);
    ImGui::SameLine();
    changed |= ImGui::Checkbox("-X", &f[i].neg_x);
    ImGui::SameLine();
    changed |= ImGui::Checkbox("-Y", &f[i].neg_y);
    ImGui::SameLine();
    ImGui::PushItemWidth(100);
    int power = f[i].power;
    if (ImGui::InputInt("P", &power, 1, 5))
    {
      f[i].power = std::max(power, 2);
      changed = true;
    }
    ImGui::PopItemWidth();
    ImGui::SameLine();
    const bool plus = ImGui::Button("+");
    bool minus = false;
    if (k > 1)
    {
      ImGui::SameLine();
      minus = ImGui::Button("-");
    }
    ImGui::PopID();
    // The vector is changed only after the row's widgets are done with f[i], since inserting may
    // move its storage.
    if (plus)
    {
      formula_insert(f, i);
      changed = true;
    }
    else if (minus)
    {
      formula_remove(f, i);
      changed = true;
    }
  }
  if (changed)
  {
    STOP();
    par.p.formula.per = f;
    gui_loop.restart = true;
  }
  ImGui::End();
}

void display_transform_window(param &par, bool *open)
{
  begin_panel("Transform", gui_settings.window_state.transform, open);
  ptransform &t = par.p.transform;
  bool reflect = t.reflect;
  if (ImGui::Checkbox("Reflect", &reflect))
  {
    // Flipping one axis is its own inverse, so the same matrix serves for ticking and unticking
    // the box.
    multiply_transform(par, mat2<double>(1.0, 0.0, 0.0, -1.0));
  }
  float rotate = float(t.rotate);
  if (step_slider("-##RotateDown", "0##RotateZero", "+##RotateUp", "Rotate", rotate, 360, angle_step))
  {
    // Only the difference from the current angle is applied, because the matrix already contains
    // the rest. Going from 30 to 35 degrees multiplies by a turn of 5 degrees, about 0.087
    // radians.
    const float a = float((rotate - t.rotate) * 2 * 3.14159265358979 / 360);
    const double c = std::cos(a), s = std::sin(a);
    multiply_transform(par, mat2<double>(c, -s, s, c));
  }
  if (ImGui::Button("Auto Stretch (DE)") && gui_loop.subframes_rendered > 0 && gui_view.raw)
  {
    // Stopped before the raw image is read, so that it does not change while unskew_de measures
    // it.
    STOP();
    const mat2<double> T = unskew_de(*gui_view.raw);
    const double d = determinant(T);
    // A zero or non-finite determinant means a matrix that cannot be inverted, which would
    // collapse the view.
    if (std::isfinite(d) && d != 0)
    {
      multiply_transform(par, T);
    }
  }
  float amount = float(t.stretch_amount);
  if (step_slider("-##AmountDown", "0##AmountZero", "+##AmountUp", "Stretch Amount", amount, 1000, amount_step))
  {
    checked_edit(par, [&](param &q) { q.p.transform.stretch_amount = amount; restring_vals(q); return true; });
  }
  float angle = float(t.stretch_angle);
  if (step_slider("-##AngleDown", "0##AngleZero", "+##AngleUp", "Stretch Angle", angle, 360, angle_step))
  {
    checked_edit(par, [&](param &q) { q.p.transform.stretch_angle = angle; restring_vals(q); return true; });
  }
  bool expmap = t.exponential_map;
  if (ImGui::Checkbox("Exponential Map", &expmap))
  {
    checked_edit(par, [&](param &q) { q.p.transform.exponential_map = expmap; restring_vals(q); return true; });
  }
  ImGui::End();
}

void display_newton_window(param &par, bool *open)
{
  begin_panel("Newton Zooming", gui_settings.window_state.newton, open);
  ImGui::Checkbox("Activate", &gui_panels.newton_zoom_enabled);
  // Set on each draw of this panel; while the panel is hidden the last value stays in force.
  gui_nav.mouse_action = gui_panels.newton_zoom_enabled ? 1 : 0;
  static const char *const actions[] = { "Period", "Center", "Zoom", "Transform" };
  // The stored action may be out of range and is used as an index into four items, so a clamped
  // copy is shown; par changes only when the user picks one.
  int action = std::min(std::max(par.p.newton.action, 0), 3);
  if (ImGui::Combo("Action", &action, actions, 4))
  {
    par.p.newton.action = action;
  }
  static const char *const modes[] = { "Relative", "Absolute" };
  int mode = par.p.newton.absolute ? 1 : 0;
  if (ImGui::Combo("Zoom Mode", &mode, modes, 2))
  {
    par.p.newton.absolute = mode == 1;
  }
  static const float powers[5] = { 0.5f, 0.75f, 0.875f, 0.9375f, 1.0f };
  static const char *const power_items[6] = { "Custom", "0.5 (2x)", "0.75 (4x)", "0.875 (8x)", "0.9375 (16x)", "1.0 (Minibrot)" };
  preset_combo("Power", "##PowerCustom", par.p.newton.power, powers, power_items);
  static const float factors[5] = { 10.0f, 4.0f, 1.0f, 0.25f, 0.1f };
  static const char *const factor_items[6] = { "Custom", "10/1 (zoomed out)", "4/1", "1/1 (actual size)", "1/4", "1/10 (zoomed in)" };
  preset_combo("Factor", "##FactorCustom", par.p.newton.factor, factors, factor_items);
  ImGui::End();
}

// Shows the progress of a Newton run and offers to stop it. open is cleared here, but display_gui
// passes its own by-value parameter, so the change does not reach that function's caller.
void display_newton_modal(bool &open)
{
  const char *title = "Newton Zooming Progress";
  if (open)
  {
    ImGui::OpenPopup(title);
  }
  const ImVec2 D = ImGui::GetIO().DisplaySize;
  // Centred only when it appears, so the user can move it afterwards.
  ImGui::SetNextWindowPos(ImVec2(D.x / 2, D.y / 2), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  if (ImGui::BeginPopupModal(title, nullptr, ImGuiWindowFlags_AlwaysAutoResize))
  {
    const int action = par.p.newton.action;
    // The stages add up: Period shows one bar, Center three, and Zoom and Transform all four.
    if (action >= 0)
    {
      progress_bar(gui_newton.progress[0].load(), "Period: %d%%", 200);
    }
    if (action >= 1)
    {
      progress_bar(gui_newton.progress[1].load(), "Steps: %d%%", 200);
      progress_bar(gui_newton.progress[2].load(), "Center: %d%%", 200);
    }
    if (action >= 2)
    {
      progress_bar(gui_newton.progress[3].load(), "Size: %d%%", 200);
    }
    ImGui::Checkbox("##ReallyStop", &gui_panels.newton_really_stop);
    ImGui::SameLine();
    if (ImGui::Button("Stop") && gui_panels.newton_really_stop)
    {
      // Stop only lowers the running flag; the popup stays until ended is set.
      gui_newton.running = false;
    }
    if (gui_newton.ended)
    {
      open = false;
      ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
  }
}

void display_gui(SDL_Window *window, display &dsp, param &par, bool newton_modal)
{
  // Taken in pixels, not window units, which differ on high-density displays. The viewport below
  // and gui_load both rely on these sizes.
  SDL_GL_GetDrawableSize(window, &gui_view.win_pixel_width, &gui_view.win_pixel_height);
  // Both backends must start their frame before ImGui::NewFrame, which uses the display size and
  // input they supply.
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplSDL2_NewFrame();
  ImGui::NewFrame();
  if (gui_panels.show_windows)
  {
    windows &w = gui_settings.window_state;
    display_window_window();
    if (w.io.show) display_io_window(&w.io.show);
    if (w.status.show) display_status_window(&w.status.show);
    if (w.formula.show) display_formula_window(par, &w.formula.show);
    if (w.location.show) display_location_window(par, &w.location.show);
    if (w.reference.show) display_reference_window(par, &w.reference.show);
    if (w.bailout.show) display_bailout_window(par, &w.bailout.show);
    if (w.transform.show) display_transform_window(par, &w.transform.show);
    if (w.algorithm.show) display_algorithm_window(par, &w.algorithm.show);
    if (w.quality.show) display_quality_window(&w.quality.show);
    if (w.newton.show) display_newton_window(par, &w.newton.show);
    if (w.about.show) display_about_window(&w.about.show);
  }
  // Outside the test above, so hiding the panels does not hide a running Newton search.
  display_newton_modal(newton_modal);
  ImGui::Render();
  glViewport(0, 0, gui_view.win_pixel_width, gui_view.win_pixel_height);
  glClearColor(0.5f, 0.5f, 0.5f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  // The image is drawn before the ImGui data, so the panels end up on top of it.
  display_background(window, dsp);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  SDL_GL_SwapWindow(window);
  // without vertical sync, keep to about 60 frames a second
  const auto frame = std::chrono::microseconds(16000);
  const auto now = std::chrono::steady_clock::now();
  // If 10 ms have passed since the last swap, this sleeps for the remaining 6 ms; a slower frame
  // does not sleep at all.
  if (now - gui_loop.last_swap < frame)
  {
    std::this_thread::sleep_for(frame - (now - gui_loop.last_swap));
  }
  // Read again after the sleep, so the recorded frame time includes the wait and the next frame is
  // measured from here.
  const auto swapped = std::chrono::steady_clock::now();
  const long us = long(std::chrono::duration_cast<std::chrono::microseconds>(swapped - gui_loop.last_swap).count());
  if (us > gui_loop.longest_frame_us.load())
  {
    gui_loop.longest_frame_us.store(us);
  }
  gui_loop.frames_drawn.fetch_add(1);
  gui_loop.last_swap = swapped;
}
