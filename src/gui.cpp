#include "gui.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <toml.hpp>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>

#include "atomic_file.h"
#include "engine.h"
#include "image_raw.h"
#include "image_rgb.h"
#include "newton.h"
#include "parallel.h"
#include "toml_input.h"
#include "version.h"

#include "display_gles.h"

#include "file_dialog.h"
#include "histogram.h"

#include <glad/gles2.h>

// ---------------------------------------------------------------- state

gui_loop_state gui_loop;
gui_newton_job gui_newton;
gui_view_images gui_view;

namespace
{

void log_error(const std::string &what, const std::string &file, const std::string &why)
{
  SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "%s\"%s\": %s", what.c_str(), file.c_str(), why.c_str());
}

} // namespace

// ---------------------------------------------------------------- hooks

gui_hooks::~gui_hooks()
{
}

void gui_hooks::tile(int platform, int device, int x, int y, int subframe, const struct tile *data)
{
  (void) platform;
  (void) device;
  if (gui_view.rgb)
  {
    gui_view.rgb->blit(x, y, data);
    gui_loop.needs_redraw.store(1);
  }
  if (gui_view.raw && subframe == 0)
  {
    gui_view.raw->blit(x, y, data);
  }
}

void *get_proc_address(void *user, const char *name)
{
  (void) user;
  return SDL_GL_GetProcAddress(name);
}

void STOP()
{
  gui_loop.running = false;
  while (! gui_loop.ended)
  {
    SDL_Delay(1);
  }
}

void resize(coord_t super, coord_t sub)
{
  const coord_t width = (gui_view.win_pixel_width * super + sub - 1) / sub;
  const coord_t height = (gui_view.win_pixel_height * super + sub - 1) / sub;
  delete gui_view.rgb;
  gui_view.rgb = nullptr;
  delete gui_view.raw;
  gui_view.raw = nullptr;
  gui_view.rgb = new image_rgb(width, height);
  gui_view.raw = new image_raw(width, height, (1 << Channel_DEX) | (1 << Channel_DEY));
  // a render covers only whole subsampled pixels: the rest stays unrendered
  gui_view.rgb->blit_width = gui_view.raw->blit_width = gui_view.win_pixel_width * super / sub;
  gui_view.rgb->blit_height = gui_view.raw->blit_height = gui_view.win_pixel_height * super / sub;
  gui_view.rgb->clear();
  gui_view.raw->clear();
  if (gui_view.dsp)
  {
    gui_view.dsp->resize(width, height);
  }
}

std::string next_free_image_name(const std::string &stem)
{
  struct stat st;
  std::string name = stem + ".exr";
  for (long k = 1; lstat(name.c_str(), &st) == 0; ++k)
  {
    name = stem + "-" + std::to_string(k) + ".exr";
  }
  return name;
}

namespace
{

// background jobs run below the GUI thread's priority, and so do the
// workers they start (Linux threads inherit it), so that the window stays
// responsive while every core renders
void lower_thread_priority()
{
  setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 10);
}

void render_pass(bool first, const wlookup &l, const param &copy, std::atomic<progress_t> *prog, std::atomic<bool> *run, std::atomic<bool> *end)
{
  lower_thread_priority();
  {
    gui_hooks h;
    render(l, copy, &h, first, prog, run);
  }
  end->store(true);
}

// the first pass: reference orbits, BLA tables and one subframe
void render_thread(wlookup l, param copy, std::atomic<progress_t> *prog, std::atomic<bool> *run, std::atomic<bool> *end)
{
  render_pass(true, l, copy, prog, run, end);
}

// a further pass: one more subframe over the stored orbits and tables
void render_subframe_thread(wlookup l, param copy, std::atomic<progress_t> *prog, std::atomic<bool> *run, std::atomic<bool> *end)
{
  render_pass(false, l, copy, prog, run, end);
}

const std::set<number_type> available_types{ nt_float, nt_double, nt_longdouble, nt_floatexp, nt_softfloat };

wlookup lookup_for(const param &p)
{
  count_t spacing = 0, precision = 0;
  get_required_precision(p, spacing, precision);
  return wisdom_lookup(wdom, available_types, spacing, precision);
}

param pass_copy()
{
  param copy = par;
  copy.p.image.subframes = 1;
  copy.p.render.prng_seed = par.p.render.prng_seed + gui_loop.subframes_rendered;
  return copy;
}

void join_bg()
{
  if (gui_loop.bg)
  {
    gui_loop.bg->join();
    delete gui_loop.bg;
    gui_loop.bg = nullptr;
  }
}

void redraw_check()
{
  if (gui_loop.needs_redraw.exchange(0) != 0)
  {
    gui_nav.finger_transform_started = mat3(1.0f);
    if (gui_view.dsp && gui_view.rgb)
    {
      gui_view.dsp->plot(*gui_view.rgb);
    }
  }
}

void pump_event(const SDL_Event &e)
{
  ImGui_ImplSDL2_ProcessEvent(&e);
  if (! gui_takes(e))
  {
    handle_event(gui_loop.window, e, par);
  }
}

void event_pump(bool busy)
{
  SDL_Event e;
  while (SDL_PollEvent(&e))
  {
    pump_event(e);
    if (busy)
    {
      gui_loop.gui_busy = 2;
    }
  }
}

void gui_frame(bool newton_modal = false)
{
  display_gui(gui_loop.window, *gui_view.dsp, par, newton_modal);
}

void save_image_now()
{
  const std::string name = next_free_image_name(par.p.render.filename);
  bool ok = false;
  std::string why = "the image could not be written";
  try
  {
    image_rgb out(*gui_view.rgb, true);
    ok = out.save_exr(name, hardware_threads(), par.to_string());
  }
  catch (const std::exception &ex)
  {
    why = ex.what();
  }
  if (! ok)
  {
    log_error("saving ", name, why);
  }
}

void idle_frame()
{
  redraw_check();
  gui_frame();
  if (gui_loop.save)
  {
    if (gui_view.rgb)
    {
      save_image_now();
    }
    gui_loop.save = false;
  }
  for (;;)
  {
    gui_loop.gui_busy = std::max(0, gui_loop.gui_busy - 1);
    SDL_Event e;
    if (gui_loop.gui_busy > 0)
    {
      if (! SDL_PollEvent(&e))
      {
        break;
      }
      pump_event(e);
      gui_loop.gui_busy = 2;
    }
    else
    {
      if (SDL_WaitEvent(&e))
      {
        pump_event(e);
        gui_loop.gui_busy = 2;
      }
      break;
    }
  }
}

// the stored orbits and tables can serve a further pass of this render
bool further_pass_possible()
{
  return gui_loop.subframes_rendered > 0 && nt_ref.load() == gui_loop.lookup.nt && nt_bla.load() == gui_loop.lookup.nt;
}

} // namespace

void main1()
{
  const std::size_t n = par.p.formula.per.size();
  switch (gui_loop.state)
  {
    case st_start:
      if (gui_loop.quit)
      {
        gui_loop.state = st_quit;
        break;
      }
      gui_loop.progress = std::vector<std::atomic<progress_t>>(2 * n + 3);
      for (auto &q : gui_loop.progress)
      {
        q.store(0);
      }
      gui_loop.running = true;
      gui_loop.ended = false;
      gui_loop.restart = false;
      gui_loop.start_time = std::chrono::steady_clock::now();
      gui_loop.needs_redraw = 0;
      if (gui_view.rgb) gui_view.rgb->clear();
      if (gui_view.raw) gui_view.raw->clear();
      gui_loop.state = st_render_start;
      break;

    case st_render_start:
    {
      if (gui_loop.quit)
      {
        gui_loop.state = st_quit;
        break;
      }
      gui_loop.running = true;
      gui_loop.ended = false;
      gui_loop.subframes_rendered = 0;
      gui_loop.lookup = lookup_for(par);
      if (! reference_can_be_reused(gui_loop.lookup, par))
      {
        set_reference_to_image_center(par);
        gui_loop.lookup = lookup_for(par);
      }
      just_did_newton = false;
      gui_loop.bg_is_newton = false;
      gui_loop.bg = new std::thread(render_thread, gui_loop.lookup, pass_copy(), gui_loop.progress.data(), &gui_loop.running, &gui_loop.ended);
      gui_loop.state = st_render;
      break;
    }

    case st_subframe_start:
      if (gui_loop.quit)
      {
        gui_loop.state = st_quit;
        break;
      }
      if (! further_pass_possible())
      {
        // the first pass never finished its orbits and tables: start over
        gui_loop.state = st_start;
        break;
      }
      gui_loop.running = true;
      gui_loop.ended = false;
      gui_loop.bg_is_newton = false;
      gui_loop.bg = new std::thread(render_subframe_thread, gui_loop.lookup, pass_copy(), gui_loop.progress.data(), &gui_loop.running, &gui_loop.ended);
      gui_loop.state = st_render;
      break;

    case st_render:
      if (gui_loop.quit)
      {
        gui_loop.running = false;
        gui_loop.state = st_quit;
      }
      else if (gui_loop.restart)
      {
        gui_loop.running = false;
        if (gui_loop.ended)
        {
          gui_loop.state = st_render_end;
        }
      }
      else
      {
        gui_loop.duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - gui_loop.start_time).count();
        redraw_check();
        gui_frame();
        event_pump(true);
        if (gui_loop.ended)
        {
          gui_loop.state = st_render_end;
        }
      }
      break;

    case st_render_end:
      if (! gui_loop.ended)
      {
        break;
      }
      join_bg();
      gui_loop.state = st_idle;
      if (gui_loop.running)
      {
        gui_loop.passes_completed.fetch_add(1);
        gui_loop.subframes_rendered += 1;
        if (par.p.image.subframes <= 0 || gui_loop.subframes_rendered < par.p.image.subframes)
        {
          gui_loop.state = st_subframe_start;
        }
      }
      break;

    case st_idle:
      if (gui_loop.quit)
      {
        gui_loop.state = st_quit;
      }
      else if (gui_newton.start)
      {
        gui_loop.state = st_newton_start;
      }
      else if (gui_loop.restart)
      {
        gui_loop.state = st_start;
      }
      else if (gui_loop.continue_subframe_rendering)
      {
        gui_loop.continue_subframe_rendering = false;
        gui_loop.state = st_subframe_start;
      }
      else
      {
        idle_frame();
      }
      break;

    case st_quit:
      break;

    case st_newton_start:
    {
      gui_newton.running = true;
      gui_newton.ended = false;
      gui_newton.start = false;
      for (auto &q : gui_newton.progress)
      {
        q.store(0);
      }
      gui_newton.c.x = gui_newton.c.x - floatexp(mpfr::mpreal(par.reference.x - par.center.x));
      gui_newton.c.y = gui_newton.c.y - floatexp(mpfr::mpreal(par.reference.y - par.center.y));
      gui_newton.input = par;
      gui_loop.bg_is_newton = true;
      gui_loop.bg = new std::thread([]()
      {
        lower_thread_priority();
        newton_thread(gui_newton.result, gui_newton.ok, gui_newton.input, gui_newton.c, gui_newton.r, gui_newton.progress, &gui_newton.running, &gui_newton.ended);
      });
      gui_loop.state = st_newton;
      break;
    }

    case st_newton:
      if (gui_loop.quit)
      {
        // stopped and joined after the loop; its result is not adopted
        gui_loop.state = st_quit;
      }
      else if (! gui_newton.ended)
      {
        redraw_check();
        gui_frame(true);
        event_pump(false);
        gui_loop.gui_busy = 2;
      }
      else
      {
        gui_loop.state = st_newton_end;
      }
      break;

    case st_newton_end:
      join_bg();
      if (gui_newton.ok)
      {
        par = gui_newton.result;
        just_did_newton = true;
        gui_loop.state = st_start;
      }
      else
      {
        gui_loop.state = st_idle;
      }
      break;
  }
}

// ---------------------------------------------------------------- start-up

void gui_dialogs_create();
void gui_dialogs_delete();

namespace
{

void report_startup_error(const std::string &message, SDL_Window *parent, bool to_stderr)
{
  if (SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Quellorax 3", message.c_str(), parent) != 0)
  {
    if (to_stderr)
    {
      std::fprintf(stderr, "%s: %s\n", gui_loop.program_name, message.c_str());
    }
    else
    {
      SDL_LogCritical(SDL_LOG_CATEGORY_APPLICATION, "%s", message.c_str());
    }
  }
}

bool display_ok(const display_gles &d)
{
  return d.p_display != 0 && d.p_display_rectangle != 0 && d.p_display_circles != 0;
}

} // namespace

int gui(const char *progname, const char *persistence_str)
{
  gui_loop.program_name = progname ? progname : "quellorax-3";
  gui_settings.persistence = persistence_str != nullptr;
  if (persistence_str)
  {
    gui_settings.persistence_path = persistence_str;
  }
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_TIMER | SDL_INIT_GAMECONTROLLER) != 0)
  {
    report_startup_error(std::string("SDL_Init: ") + SDL_GetError(), nullptr, true);
    return 1;
  }
  {
    // without a display SDL falls back to a driver that shows nothing; such
    // a driver is used only when SDL_VIDEODRIVER asks for it
    const std::string driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
    const char *asked = SDL_getenv("SDL_VIDEODRIVER");
    if ((driver == "offscreen" || driver == "dummy" || driver == "evdev") && ! (asked && SDL_strcasestr(asked, driver.c_str())))
    {
      const char *x = SDL_getenv("DISPLAY");
      const std::string cause = x && *x ? std::string("the display '") + x + "' cannot be opened" : "DISPLAY is not set";
      SDL_Quit();
      std::fprintf(stderr, "%s: SDL_Init: no display to show the window on: %s (SDL_VIDEODRIVER=%s asks for a video driver without one)\n",
                   gui_loop.program_name, cause.c_str(), driver.c_str());
      return 1;
    }
  }
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
  gui_loop.window = SDL_CreateWindow("Quellorax 3", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 1024, 576, SDL_WINDOW_OPENGL);
  if (! gui_loop.window)
  {
    report_startup_error(std::string("SDL_CreateWindow: ") + SDL_GetError(), nullptr, false);
    SDL_Quit();
    return 1;
  }
  SDL_GLContext gl_context = SDL_GL_CreateContext(gui_loop.window);
  if (! gl_context)
  {
    report_startup_error(std::string("SDL_GL_CreateContext: ") + SDL_GetError(), gui_loop.window, false);
    SDL_DestroyWindow(gui_loop.window);
    gui_loop.window = nullptr;
    SDL_Quit();
    return 1;
  }
  auto fail_gl = [&](const std::string &message)
  {
    report_startup_error(message, gui_loop.window, false);
    SDL_GL_DeleteContext(gl_context);
    SDL_DestroyWindow(gui_loop.window);
    gui_loop.window = nullptr;
    SDL_Quit();
    return 1;
  };
  SDL_GL_MakeCurrent(gui_loop.window, gl_context);
  if (! gladLoadGLES2UserPtr(reinterpret_cast<GLADuserptrloadfunc>(get_proc_address), nullptr))
  {
    return fail_gl("gladLoadGLES2: the OpenGL ES 2.0 entry points could not be loaded");
  }
  if (const unsigned char *v = glGetString(GL_VERSION))
  {
    gui_view.gl_version = reinterpret_cast<const char *>(v);
  }
  SDL_GL_SetSwapInterval(1);
  SDL_GL_GetDrawableSize(gui_loop.window, &gui_view.win_pixel_width, &gui_view.win_pixel_height);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_BLEND);
  glClearColor(0.5f, 0.5f, 0.5f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGui::StyleColorsDark();
  ImGui::GetIO().IniFilename = nullptr;
  if (! ImGui_ImplSDL2_InitForOpenGL(gui_loop.window, gl_context))
  {
    ImGui::DestroyContext();
    return fail_gl("ImGui_ImplSDL2_InitForOpenGL failed");
  }
  if (! ImGui_ImplOpenGL3_Init("#version 130") || ! ImGui_ImplOpenGL3_CreateDeviceObjects())
  {
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext();
    return fail_gl("ImGui_ImplOpenGL3_Init: the GUI's OpenGL programs could not be built");
  }
  gui_dialogs_create();
  load_gui_settings();
  par.p.image.width = gui_view.win_pixel_width;
  par.p.image.height = gui_view.win_pixel_height;
  par.p.image.subsampling = std::min(std::max(par.p.image.subsampling, 1), 32);
  {
    display_gles *d = new display_gles();
    if (! display_ok(*d))
    {
      delete d;
      gui_dialogs_delete();
      ImGui_ImplOpenGL3_Shutdown();
      ImGui_ImplSDL2_Shutdown();
      ImGui::DestroyContext();
      return fail_gl("display_gles: the image display's OpenGL programs could not be built");
    }
    gui_view.dsp = d;
  }
  resize(1, par.p.image.subsampling);
  const SDL_TimerID timer = SDL_AddTimer(one_minute, persistence_timer_callback, nullptr);
  gui_loop.last_swap = std::chrono::steady_clock::now();

  while (! gui_loop.quit)
  {
    main1();
  }

  if (gui_loop.bg)
  {
    if (gui_loop.bg_is_newton)
    {
      gui_newton.running = false;
    }
    else
    {
      gui_loop.running = false;
    }
    join_bg();
  }
  if (timer)
  {
    SDL_RemoveTimer(timer);
  }
  gui_dialogs_delete();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplSDL2_Shutdown();
  ImGui::DestroyContext();
  SDL_GL_DeleteContext(gl_context);
  SDL_DestroyWindow(gui_loop.window);
  gui_loop.window = nullptr;
  SDL_Quit();
  return 0;
}

// ---------------------------------------------------------------- navigation

gui_navigation gui_nav;


namespace
{

mat3 translate(const vec2 &t)
{
  mat3 m(1.0f);
  m[2][0] = t.x;
  m[2][1] = t.y;
  return m;
}

mat3 scale(const vec2 &s)
{
  mat3 m(1.0f);
  m[0][0] = s.x;
  m[1][1] = s.y;
  return m;
}

mat3 scale_about(float g, const vec2 &p)
{
  return translate(p) * scale(vec2(g, g)) * translate(-p);
}

void preview(const mat3 &T)
{
  gui_nav.finger_transform_started = T * gui_nav.finger_transform_started;
}

void push_finger_event(Uint32 type, SDL_FingerID id, float x, float y, float dx, float dy, Uint32 timestamp)
{
  SDL_Event f;
  std::memset(&f, 0, sizeof(f));
  f.type = type;
  f.tfinger.timestamp = timestamp;
  f.tfinger.touchId = multitouch_device;
  f.tfinger.fingerId = id;
  f.tfinger.x = x;
  f.tfinger.y = y;
  f.tfinger.dx = dx;
  f.tfinger.dy = dy;
  f.tfinger.pressure = 0.5f;
  SDL_PushEvent(&f);
}

void keypad_iterations(param &par, bool up, bool shift)
{
  STOP();
  const count_t limit = count_t(1) << 48;
  pbailout &b = par.p.bailout;
  if (shift)
  {
    if (up ? b.maximum_perturb_iterations < limit : b.maximum_perturb_iterations > 256)
    {
      b.maximum_perturb_iterations = up ? b.maximum_perturb_iterations * 2 : b.maximum_perturb_iterations / 2;
    }
  }
  else if (up ? b.iterations < limit : b.iterations > 256)
  {
    b.iterations = up ? b.iterations * 2 : b.iterations / 2;
    b.maximum_reference_iterations = up ? b.maximum_reference_iterations * 2 : b.maximum_reference_iterations / 2;
  }
  restring_vals(par);
  gui_loop.restart = true;
}

void handle_key(const SDL_KeyboardEvent &k, param &par, bool shift, bool ctrl)
{
  static const double keypad[9][2] =
  { { -1, 1 }, { 0, 1 }, { 1, 1 }, { -1, 0 }, { 0, 0 }, { 1, 0 }, { -1, -1 }, { 0, -1 }, { 1, -1 } };
  const SDL_Keycode key = k.keysym.sym;
  switch (key)
  {
    case SDLK_ESCAPE: STOP(); break;
    case SDLK_F5: STOP(); gui_loop.restart = true; break;
    case SDLK_F10: gui_panels.show_windows = ! gui_panels.show_windows; break;
    case SDLK_HOME: STOP(); home(par); gui_loop.restart = true; break;
    case SDLK_KP_PLUS: keypad_iterations(par, true, shift); break;
    case SDLK_KP_MINUS: keypad_iterations(par, false, shift); break;
    case SDLK_KP_0: STOP(); zoom(par, 0, 0, 0.5); gui_loop.restart = true; break;
    case SDLK_KP_1: case SDLK_KP_2: case SDLK_KP_3:
    case SDLK_KP_4: case SDLK_KP_5: case SDLK_KP_6:
    case SDLK_KP_7: case SDLK_KP_8: case SDLK_KP_9:
    {
      const int i = int(key - SDLK_KP_1);
      STOP();
      zoom(par, keypad[i][0], keypad[i][1], 2);
      gui_loop.restart = true;
      break;
    }
    case SDLK_q: if (ctrl) gui_loop.quit = true; break;
    case SDLK_s: if (ctrl) gui_loop.save = true; break;
    default: break;
  }
}

// the finger's point in window pixels, y up
vec3 finger_point(const SDL_TouchFingerEvent &f, int w, int h)
{
  return vec3(f.x * float(w), (1.0f - f.y) * float(h), 1.0f);
}

void finger_moved(const SDL_TouchFingerEvent &f, int w, int h)
{
  auto it = gui_nav.fingers.find(f.fingerId);
  if (it == gui_nav.fingers.end())
  {
    it = gui_nav.fingers.emplace(f.fingerId, std::make_pair(vec3(0.0f), vec3(0.0f))).first;
  }
  it->second.second = finger_point(f, w, h);
  update_finger_transform();
}

} // namespace

bool want_capture(Uint32 type)
{
  const ImGuiIO &io = ImGui::GetIO();
  switch (type)
  {
    case SDL_MOUSEMOTION: case SDL_MOUSEBUTTONDOWN: case SDL_MOUSEBUTTONUP: case SDL_MOUSEWHEEL:
    case SDL_FINGERDOWN: case SDL_FINGERUP: case SDL_FINGERMOTION:
      return io.WantCaptureMouse;
    case SDL_KEYDOWN: case SDL_KEYUP:
      return io.WantCaptureKeyboard;
    default:
      return false;
  }
}

namespace
{

// a shown GUI window or an open modal popup at the window point (x, y), as
// the GUI library's windows stand now (its capture flags are a frame late)
bool gui_at(float x, float y)
{
  const ImGuiContext *g = ImGui::GetCurrentContext();
  if (! g) return false;
  if (ImGui::GetTopMostPopupModal()) return true;
  const ImVec2 p(x, y);
  for (const ImGuiWindow *win : g->Windows)
  {
    if (! win->Active || win->Hidden || (win->Flags & ImGuiWindowFlags_NoMouseInputs)) continue;
    ImRect r = win->OuterRectClipped;
    // a resizable window's border can be grabbed a little outside it
    if (! (win->Flags & (ImGuiWindowFlags_ChildWindow | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize)))
      r.Expand(4.0f);
    if (r.Contains(p)) return true;
  }
  return false;
}

// the pointer position of a wheel event
void wheel_position(const SDL_MouseWheelEvent &w, int &x, int &y)
{
#if SDL_VERSION_ATLEAST(2, 26, 0)
  x = w.mouseX;
  y = w.mouseY;
#else
  (void) w;
  SDL_GetMouseState(&x, &y);
#endif
}

} // namespace

bool gui_takes(const SDL_Event &e)
{
  switch (e.type)
  {
    case SDL_MOUSEBUTTONDOWN:
    {
      if (e.button.which == SDL_TOUCH_MOUSEID) break;
      const bool gui = gui_at(e.button.x, e.button.y);
      (gui ? gui_nav.gui_buttons : gui_nav.image_buttons) |= SDL_BUTTON(e.button.button);
      if (gui && e.button.button == SDL_BUTTON_LEFT)
      {
        // a drag left by a release with Ctrl+Shift held ends here
        gui_nav.drag = false;
      }
      return gui;
    }
    case SDL_MOUSEBUTTONUP:
    {
      if (e.button.which == SDL_TOUCH_MOUSEID) break;
      const Uint32 b = SDL_BUTTON(e.button.button);
      const bool image = (gui_nav.image_buttons & b) != 0;
      gui_nav.image_buttons &= ~b;
      gui_nav.gui_buttons &= ~b;
      return ! image;
    }
    case SDL_MOUSEMOTION:
      if (e.motion.which == SDL_TOUCH_MOUSEID) break;
      if (gui_nav.image_buttons != 0) return false;
      if (gui_nav.gui_buttons != 0) return true;
      return gui_at(e.motion.x, e.motion.y);
    case SDL_MOUSEWHEEL:
    {
      if (e.wheel.which == SDL_TOUCH_MOUSEID) break;
      int x = 0, y = 0;
      wheel_position(e.wheel, x, y);
      return gui_at(x, y);
    }
    default:
      break;
  }
  return want_capture(e.type);
}

bool matrix_ok(const mat3 &m)
{
  for (int i = 0; i < 3; ++i)
  {
    for (int j = 0; j < 3; ++j)
    {
      if (! std::isfinite(m[i][j]))
      {
        return false;
      }
    }
  }
  const float d = glm::determinant(m);
  return std::isfinite(d) && std::abs(d) >= 1e-6f;
}

void update_finger_transform()
{
  mat3 T(1.0f);
  std::vector<std::pair<vec3, vec3>> f;
  for (const auto &e : gui_nav.fingers)
  {
    f.push_back(std::make_pair(e.second.first / e.second.first.z, e.second.second / e.second.second.z));
  }
  if (f.size() == 1)
  {
    const vec3 d = f[0].second - f[0].first;
    T = translate(vec2(d.x, d.y));
  }
  else if (f.size() == 2)
  {
    const vec2 p1(f[0].first), q1(f[0].second), p2(f[1].first), q2(f[1].second);
    const vec2 dp = p1 - p2, dq = q1 - q2;
    const vec2 mp = (p1 + p2) / 2.0f, mq = (q1 + q2) / 2.0f;
    const float t = std::atan2(dq.y, dq.x) - std::atan2(dp.y, dp.x);
    const float s = glm::length(dq) / glm::length(dp);
    mat3 R(1.0f);
    R[0][0] = std::cos(t);
    R[0][1] = std::sin(t);
    R[1][0] = -std::sin(t);
    R[1][1] = std::cos(t);
    T = translate(mq) * scale(vec2(s, s)) * R * translate(-mp);
  }
  else if (f.size() >= 3)
  {
    const mat3 S(f[0].first, f[1].first, f[2].first);
    const mat3 E(f[0].second, f[1].second, f[2].second);
    // start points (nearly) in a line, a triangle of under half a square
    // pixel, give no usable transform: a huge one that may pass the check
    if (std::abs(glm::determinant(S)) >= 1.0f)
    {
      T = E * glm::inverse(S);
    }
    else
    {
      T = mat3(0.0f);
    }
  }
  if (matrix_ok(T))
  {
    gui_nav.finger_transform = T * gui_nav.finger_transform;
  }
  for (auto &e : gui_nav.fingers)
  {
    e.second.first = e.second.second;
  }
}

void multitouch_move_finger(SDL_FingerID id, coord_t x, coord_t y)
{
  gui_nav.multitouch_fingers[id] = std::make_pair(x, y);
}

SDL_FingerID multitouch_add_finger(coord_t x, coord_t y)
{
  bool found = false;
  float best = 0;
  SDL_FingerID nearest = 0;
  for (const auto &e : gui_nav.multitouch_fingers)
  {
    const float dx = float(e.second.first - x), dy = float(e.second.second - y);
    const float d = dx * dx + dy * dy;
    if (! found || d < best)
    {
      found = true;
      best = d;
      nearest = e.first;
    }
  }
  if (found && best <= 16.0f * 16.0f)
  {
    return nearest;
  }
  // the lowest id above 0 not in use (0 means none)
  SDL_FingerID id = 1;
  for (const auto &e : gui_nav.multitouch_fingers)
  {
    if (e.first < id)
    {
      continue;
    }
    if (e.first != id)
    {
      break;
    }
    ++id;
  }
  gui_nav.multitouch_fingers[id] = std::make_pair(x, y);
  return id;
}

SDL_FingerID multitouch_remove_finger(coord_t &x, coord_t &y)
{
  bool found = false;
  float best = 0;
  auto nearest = gui_nav.multitouch_fingers.end();
  for (auto it = gui_nav.multitouch_fingers.begin(); it != gui_nav.multitouch_fingers.end(); ++it)
  {
    const float dx = float(it->second.first - x), dy = float(it->second.second - y);
    const float d = dx * dx + dy * dy;
    if (! found || d < best)
    {
      found = true;
      best = d;
      nearest = it;
    }
  }
  if (! found)
  {
    return 0;
  }
  const SDL_FingerID id = nearest->first;
  x = nearest->second.first;
  y = nearest->second.second;
  gui_nav.multitouch_fingers.erase(nearest);
  return id;
}

namespace
{

// the plane offset of the window point (x, y) from the view centre: twice
// get_delta_c, as zoom moves the centre to that point
complex<floatexp> plane_offset(const param &par, double x, double y)
{
  return 2 * get_delta_c(par, x, y);
}

// the window's size in points and the modifier keys, for one event
struct event_view
{
  int w, h;
  double hw, hh;
  bool shift, ctrl;
  // Ctrl+Shift: the mouse emulates touch fingers
  bool emulate;
};

void handle_quit()
{
  STOP();
  gui_loop.quit = true;
  persist_state();
}

void handle_mouse_motion(const SDL_MouseMotionEvent &m, const event_view &v)
{
  if (m.which == SDL_TOUCH_MOUSEID)
  {
    return;
  }
  if (v.emulate)
  {
    if ((m.state & SDL_BUTTON_LMASK) && gui_nav.multitouch_finger != 0)
    {
      multitouch_move_finger(gui_nav.multitouch_finger, m.x, m.y);
      push_finger_event(SDL_FINGERMOTION, gui_nav.multitouch_finger, float(m.x) / v.w, float(m.y) / v.h,
                        float(m.xrel) / v.w, float(m.yrel) / v.h, m.timestamp);
    }
  }
  else
  {
    gui_nav.mouse_x = m.x;
    gui_nav.mouse_y = m.y;
    gui_nav.mouse_seen = true;
  }
}

// left and right buttons with Ctrl+Shift: put an emulated finger down, or
// lift the one nearest
void emulated_finger_button(const SDL_MouseButtonEvent &b, const event_view &v)
{
  const int x = b.x, y = b.y;
  if (b.button == SDL_BUTTON_LEFT)
  {
    gui_nav.multitouch_finger = multitouch_add_finger(x, y);
    push_finger_event(SDL_FINGERDOWN, gui_nav.multitouch_finger, float(x) / v.w, float(y) / v.h, 0, 0, b.timestamp);
  }
  else if (b.button == SDL_BUTTON_RIGHT)
  {
    coord_t fx = x, fy = y;
    gui_nav.multitouch_finger = multitouch_remove_finger(fx, fy);
    if (gui_nav.multitouch_finger != 0)
    {
      push_finger_event(SDL_FINGERUP, gui_nav.multitouch_finger, float(fx) / v.w, float(fy) / v.h, 0, 0, b.timestamp);
    }
  }
}

void handle_mouse_down(const SDL_MouseButtonEvent &b, param &par, const event_view &v)
{
  if (b.which == SDL_TOUCH_MOUSEID)
  {
    return;
  }
  if (v.emulate)
  {
    emulated_finger_button(b, v);
    return;
  }
  const int x = b.x, y = b.y, h = v.h;
  const double hw = v.hw, hh = v.hh;
  const double cx = (x - hw) / hw, cy = (y - hh) / hh;
  if (b.button == SDL_BUTTON_LEFT)
  {
    gui_nav.drag = true;
    gui_nav.drag_start_x = x;
    gui_nav.drag_start_y = y;
  }
  else if (b.button == SDL_BUTTON_RIGHT)
  {
    if (gui_nav.drag)
    {
      gui_nav.drag = false;
    }
    else
    {
      STOP();
      zoom(par, cx, cy, 0.5);
      preview(scale_about(0.5f, vec2(x, h - y)));
      gui_loop.restart = true;
    }
  }
  else if (b.button == SDL_BUTTON_MIDDLE)
  {
    STOP();
    zoom(par, cx, cy, 1, false);
    preview(translate(-vec2(x - hw, (h - y) - hh)));
    gui_loop.restart = true;
  }
}

// the end of a left drag: a zoom to the circle drawn, or a Newton zoom
// started from it
void handle_mouse_up(const SDL_MouseButtonEvent &b, param &par, const event_view &v)
{
  if (b.which == SDL_TOUCH_MOUSEID || v.emulate)
  {
    return;
  }
  if (b.button != SDL_BUTTON_LEFT || ! gui_nav.drag)
  {
    return;
  }
  const int h = v.h;
  const double hw = v.hw, hh = v.hh;
  const double sx = gui_nav.drag_start_x, sy = gui_nav.drag_start_y;
  const double dx = (b.x - sx) / hw, dy = (b.y - sy) / hh;
  const double d = std::min(std::max(1 / std::hypot(dx, dy), 1.0 / 16), 16.0);
  const double cx = (sx - hw) / hw, cy = (sy - hh) / hh;
  gui_nav.drag = false;
  STOP();
  if (gui_nav.mouse_action == 0)
  {
    zoom(par, cx, cy, d, false);
    preview(translate(-vec2(sx - hw, (h - sy) - hh)));
    preview(scale_about(float(d), vec2(hw, hh)));
    gui_loop.restart = true;
  }
  else
  {
    // the selection drawn: centred on the drag start, its radius
    // 1 / d (the drag length within the clamp) in half window heights
    gui_newton.c = plane_offset(par, cx, cy);
    gui_newton.r = floatexp(2 / d) / par.zoom;
    gui_newton.start = true;
  }
}

void handle_wheel(const SDL_MouseWheelEvent &wh, param &par, const event_view &v)
{
  if (wh.which == SDL_TOUCH_MOUSEID || wh.y == 0)
  {
    return;
  }
  const double g = wh.y > 0 ? 2 : 0.5;
  int mx = gui_nav.mouse_x, my = gui_nav.mouse_y;
  if (! gui_nav.mouse_seen)
  {
    wheel_position(wh, mx, my);
  }
  const double cx = (mx - v.hw) / v.hw, cy = (my - v.hh) / v.hh;
  STOP();
  zoom(par, cx, cy, g);
  preview(scale_about(float(g), vec2(mx, v.h - my)));
  gui_loop.restart = true;
}

void handle_finger_down(const SDL_TouchFingerEvent &f, param &par, const event_view &v)
{
  if (gui_nav.mouse_action == 0)
  {
    if (gui_nav.fingers.empty())
    {
      gui_nav.finger_device = f.touchId;
    }
    if (f.touchId == gui_nav.finger_device)
    {
      const vec3 p = finger_point(f, v.w, v.h);
      gui_nav.fingers[f.fingerId] = std::make_pair(p, p);
      update_finger_transform();
    }
  }
  else
  {
    STOP();
    gui_newton.c = plane_offset(par, (f.x - 0.5) * 2, (f.y - 0.5) * 2);
    gui_newton.r = floatexp(0.1) / par.zoom;
    gui_newton.start = true;
  }
}

// a finger of the gesture that is down
bool known_finger(const SDL_TouchFingerEvent &f)
{
  return f.touchId == gui_nav.finger_device && gui_nav.fingers.count(f.fingerId);
}

// the last finger lifted ends the gesture: its transform becomes a zoom
void handle_finger_up(const SDL_TouchFingerEvent &f, param &par, const event_view &v)
{
  if (! known_finger(f))
  {
    return;
  }
  finger_moved(f, v.w, v.h);
  gui_nav.fingers.erase(f.fingerId);
  if (gui_nav.fingers.empty())
  {
    STOP();
    const mat3 S = scale(vec2(v.hw, v.hh)) * translate(vec2(1, 1));
    const mat3 T = glm::inverse(glm::inverse(S) * gui_nav.finger_transform * S);
    if (matrix_ok(T) && matrix_ok(gui_nav.finger_transform))
    {
      zoom(par, T, gui_nav.finger_transform);
      gui_nav.finger_transform_started = gui_nav.finger_transform * gui_nav.finger_transform_started;
      gui_loop.restart = true;
    }
    gui_nav.finger_transform = mat3(1.0f);
  }
}

void handle_finger_motion(const SDL_TouchFingerEvent &f, const event_view &v)
{
  if (known_finger(f))
  {
    finger_moved(f, v.w, v.h);
  }
}

void handle_user_event(const SDL_UserEvent &u)
{
  if (u.code == code_persist)
  {
    persist_state();
  }
}

} // namespace

void handle_event(SDL_Window *window, const SDL_Event &e, param &par)
{
  event_view v;
  v.w = 1;
  v.h = 1;
  SDL_GetWindowSize(window, &v.w, &v.h);
  v.w = std::max(v.w, 1);
  v.h = std::max(v.h, 1);
  v.hw = v.w / 2.0;
  v.hh = v.h / 2.0;
  const SDL_Keymod mod = SDL_GetModState();
  v.shift = (mod & KMOD_SHIFT) != 0;
  v.ctrl = (mod & KMOD_CTRL) != 0;
  v.emulate = v.shift && v.ctrl;
  switch (e.type)
  {
    case SDL_QUIT: handle_quit(); break;
    case SDL_MOUSEMOTION: handle_mouse_motion(e.motion, v); break;
    case SDL_MOUSEBUTTONDOWN: handle_mouse_down(e.button, par, v); break;
    case SDL_MOUSEBUTTONUP: handle_mouse_up(e.button, par, v); break;
    case SDL_MOUSEWHEEL: handle_wheel(e.wheel, par, v); break;
    case SDL_FINGERDOWN: handle_finger_down(e.tfinger, par, v); break;
    case SDL_FINGERUP: handle_finger_up(e.tfinger, par, v); break;
    case SDL_FINGERMOTION: handle_finger_motion(e.tfinger, v); break;
    case SDL_KEYDOWN: handle_key(e.key, par, v.shift, v.ctrl); break;
    case SDL_USEREVENT: handle_user_event(e.user); break;
    default: break;
  }
}

void display_background(SDL_Window *window, display &dsp)
{
  int w = 1, h = 1, dw = 1, dh = 1;
  SDL_GetWindowSize(window, &w, &h);
  SDL_GL_GetDrawableSize(window, &dw, &dh);
  w = std::max(w, 1);
  h = std::max(h, 1);
  const double hw = w / 2.0, hh = h / 2.0;
  dsp.draw(dw, dh, gui_nav.finger_transform * gui_nav.finger_transform_started, gui_view.srgb_conversion);
  if (gui_nav.drag)
  {
    const float cx = float((gui_nav.drag_start_x - hw) / hw), cy = float((gui_nav.drag_start_y - hh) / hh);
    const float r = float(std::hypot((gui_nav.mouse_x - gui_nav.drag_start_x) / hw, (gui_nav.mouse_y - gui_nav.drag_start_y) / hh));
    dsp.draw_rectangle(dw, dh, cx - r, cy - r, cx + r, cy + r, gui_view.srgb_conversion);
  }
  if (! gui_nav.fingers.empty())
  {
    std::vector<glm::vec4> circles;
    for (const auto &f : gui_nav.fingers)
    {
      const vec3 p = f.second.second / f.second.second.z;
      circles.push_back(glm::vec4(float((p.x - hw) / hw), float((p.y - hh) / hh), 0.01f, 0.01f * float(w) / float(h)));
    }
    dsp.draw_circles(dw, dh, circles, gui_view.srgb_conversion);
  }
}

// ---------------------------------------------------------------- settings

gui_settings_state gui_settings;

namespace
{

struct window_field_names
{
  const char *name;
  ::window windows::*record;
};

const window_field_names window_records[] =
{
  { "io", &windows::io },
  { "formula", &windows::formula },
  { "status", &windows::status },
  { "location", &windows::location },
  { "reference", &windows::reference },
  { "algorithm", &windows::algorithm },
  { "bailout", &windows::bailout },
  { "transform", &windows::transform },
  { "information", &windows::information },
  { "quality", &windows::quality },
  { "newton", &windows::newton },
  { "about", &windows::about },
};

struct int_field
{
  const char *name;
  int window::*field;
};

const int_field int_fields[] = { { "x", &window::x }, { "y", &window::y }, { "w", &window::w }, { "h", &window::h } };

const toml::value *find_key(const toml::value &t, const char *key)
{
  if (! t.is_table())
  {
    return nullptr;
  }
  const auto &tab = t.as_table();
  const auto it = tab.find(key);
  return it == tab.end() ? nullptr : &it->second;
}

std::string settings_text(const windows &w)
{
  std::ostringstream o;
  o.imbue(std::locale::classic());
  o << w;
  return o.str();
}

} // namespace

std::ostream &operator<<(std::ostream &o, const windows &w)
{
  const windows d;
  for (const auto &r : window_records)
  {
    const window &a = w.*(r.record);
    const window &b = d.*(r.record);
    if (a.show != b.show)
    {
      o << "window." << r.name << ".show = " << std::setw(70) << toml::value(a.show) << "\n";
    }
    for (const auto &f : int_fields)
    {
      if (a.*(f.field) != b.*(f.field))
      {
        o << "window." << r.name << "." << f.name << " = " << std::setw(70) << toml::value(toml::integer(a.*(f.field))) << "\n";
      }
    }
  }
  return o;
}

std::istream &operator>>(std::istream &i, windows &w)
{
  std::ostringstream all;
  all << i.rdbuf();
  const std::string text = all.str();
  toml_check_depth(text);
  std::istringstream in(text);
  const toml::value doc = toml::parse(in, "unknown file");
  const toml::value *top = find_key(doc, "window");
  if (! top)
  {
    return i;
  }
  for (const auto &r : window_records)
  {
    const toml::value *rec = find_key(*top, r.name);
    if (! rec)
    {
      continue;
    }
    window &a = w.*(r.record);
    if (const toml::value *v = find_key(*rec, "show"))
    {
      if (v->is_boolean())
      {
        a.show = v->as_boolean();
      }
    }
    for (const auto &f : int_fields)
    {
      if (const toml::value *v = find_key(*rec, f.name))
      {
        if (v->is_integer())
        {
          const auto n = v->as_integer();
          if (n >= INT32_MIN && n <= INT32_MAX)
          {
            a.*(f.field) = int(n);
          }
        }
      }
    }
  }
  return i;
}

std::string gui_settings_path()
{
  return pref_path + "gui-settings.toml";
}

void clamp_panels(windows &ws, int width, int height)
{
  for (const auto &r : window_records)
  {
    if (r.record == &windows::information)
    {
      continue;
    }
    window &a = ws.*(r.record);
    if (a.w > 0) a.w = std::max(std::min(a.w, width), std::min(panel_min_width, width));
    if (a.h > 0) a.h = std::max(std::min(a.h, height), std::min(panel_min_height, height));
    // a position that would leave the panel partly outside moves it in
    const int w = a.w > 0 ? a.w : width - 32, h = a.h > 0 ? a.h : height - 32;
    if (a.x > 0) a.x = std::min(a.x, std::max(width - w, 0));
    if (a.y > 0) a.y = std::min(a.y, std::max(height - h, 0));
  }
}

void load_gui_settings()
{
  try
  {
    std::string text;
    windows w;
    if (toml_read_file(gui_settings_path(), text))
    {
      std::istringstream in(text);
      in >> w;
    }
    int width = 0, height = 0;
    if (gui_loop.window) SDL_GetWindowSize(gui_loop.window, &width, &height);
    if (width > 0 && height > 0) clamp_panels(w, width, height);
    gui_settings.window_state = w;
  }
  catch (const std::exception &e)
  {
    SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "loading GUI settings: %s", e.what());
    gui_settings.window_state = windows();
  }
}

void persist_state()
{
  if (! gui_settings.persistence)
  {
    return;
  }
  try
  {
    par.save_toml(gui_settings.persistence_path);
  }
  catch (const std::exception &e)
  {
    SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "saving persistence %s", e.what());
  }
  try
  {
    atomic_write_file(gui_settings_path(), settings_text(gui_settings.window_state));
  }
  catch (const std::exception &e)
  {
    SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "saving GUI settings %s", e.what());
  }
}

Uint32 persistence_timer_callback(Uint32 interval, void *param)
{
  (void) param;
  SDL_Event e;
  std::memset(&e, 0, sizeof(e));
  e.type = SDL_USEREVENT;
  e.user.code = code_persist;
  e.user.data1 = nullptr;
  e.user.data2 = nullptr;
  SDL_PushEvent(&e);
  return interval;
}

// ---------------------------------------------------------------- panels

gui_panel_state gui_panels;


namespace
{


} // namespace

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
      why = std::strerror(errno ? errno : ENOENT);
    }
    else
    {
      f.close();
      copy.load_toml(file);
    }
  }
  catch (const std::exception &e)
  {
    why = e.what();
  }
  if (! why.empty())
  {
    log_error("loading ", file, why);
    gui_panels.status_message = std::string("loading \"") + file + "\": " + why;
    return false;
  }
  par = copy;
  par.p.image.width = gui_view.win_pixel_width;
  par.p.image.height = gui_view.win_pixel_height;
  par.p.image.subsampling = std::min(std::max(par.p.image.subsampling, 1), 32);
  resize(1, par.p.image.subsampling);
  gui_panels.status_message.clear();
  return true;
}

bool gui_save(const std::string &file)
{
  const std::size_t n = file.size();
  std::string why;
  bool ok = false;
  try
  {
    if (n >= 4 && file.compare(n - 4, 4, ".exr") == 0)
    {
      image_rgb out(*gui_view.rgb, true);
      ok = out.save_exr(file, 1, par.to_string());
      why = "the image could not be written";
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
    gui_panels.status_message = std::string("saving \"") + file + "\": " + why;
  }
  return ok;
}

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
  const std::string why = param_check(q);
  if (! why.empty())
  {
    SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "refused: %s", why.c_str());
    gui_panels.status_message = "refused: " + why;
    return false;
  }
  STOP();
  par = q;
  gui_loop.restart = true;
  return true;
}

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
  const bool enter = ImGui::InputText(id, &text, chars | ImGuiInputTextFlags_EnterReturnsTrue);
  ImGui::PopItemWidth();
  return enter;
}

void progress_bar(float fraction, const char *format, float width)
{
  char label[32];
  std::snprintf(label, 20, format, int(fraction * 100));
  ImGui::ProgressBar(fraction, ImVec2(width, 0), label);
}

float mean_progress(std::size_t begin, std::size_t end)
{
  if (end <= begin || end > gui_loop.progress.size())
  {
    return 0;
  }
  float s = 0;
  for (std::size_t i = begin; i < end; ++i)
  {
    s += gui_loop.progress[i].load(std::memory_order_relaxed);
  }
  return s / float(end - begin);
}

} // namespace

namespace
{


} // namespace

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

void gui_dialogs_delete()
{
  delete gui_panels.load_dialog;
  gui_panels.load_dialog = nullptr;
  delete gui_panels.save_dialog;
  gui_panels.save_dialog = nullptr;
}

std::string format_duration(double seconds)
{
  const double t = std::ceil(1000 * seconds);
  const long long ms = std::isfinite(t) && t > 0 ? (long long) t : 0;
  const long long s = ms / 1000, m = s / 60, h = m / 60, d = h / 24;
  char buf[64];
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

count_t halve_count(count_t v, count_t lowest)
{
  return std::max(v >> 1, std::min(v, lowest));
}

count_t double_count(count_t v, count_t highest)
{
  return v > highest / 2 ? highest : v * 2;
}

bool parse_count_field(const std::string &s, count_t &v)
{
  const char *p = s.c_str();
  char *end = nullptr;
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
  char *end = nullptr;
  mpfr_strtofr(z.mpfr_ptr(), s.c_str(), &end, 10, MPFR_RNDN);
  if (end == s.c_str() || ! mpfr_number_p(z.mpfr_srcptr()) || mpfr_sgn(z.mpfr_srcptr()) <= 0)
  {
    return false;
  }
  const floatexp f(z);
  if (! (f.val > 0) || f.exp >= floatexp::EXP_MAX || f.exp <= floatexp::EXP_MIN)
  {
    return false;
  }
  zoom = f;
  return true;
}

bool parse_coordinate_field(const std::string &s, mpfr::mpreal &x)
{
  mpfr::mpreal t(0, x.get_prec());
  char *end = nullptr;
  mpfr_strtofr(t.mpfr_ptr(), s.c_str(), &end, 10, MPFR_RNDN);
  if (end == s.c_str() || ! mpfr_number_p(t.mpfr_srcptr()))
  {
    return false;
  }
  mpfr_set(x.mpfr_ptr(), t.mpfr_srcptr(), MPFR_RNDN);
  return true;
}

void formula_insert(std::vector<phybrid1> &f, std::size_t i)
{
  if (i < f.size())
  {
    const phybrid1 copy = f[i];
    f.insert(f.begin() + std::ptrdiff_t(i), copy);
  }
}

void formula_remove(std::vector<phybrid1> &f, std::size_t i)
{
  if (f.size() > 1 && i < f.size())
  {
    f.erase(f.begin() + std::ptrdiff_t(i));
  }
}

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
  return std::min(std::max(amount + step, -1000.0), 1000.0);
}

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
  gui_panels.load_dialog->display();
  gui_panels.save_dialog->display();
  if (gui_panels.load_dialog->has_selected())
  {
    const std::string file = gui_panels.load_dialog->get_selected();
    STOP();
    if (gui_load(file))
    {
      gui_loop.restart = true;
    }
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
  const std::size_t n = gui_loop.progress.size() >= 3 ? (gui_loop.progress.size() - 3) / 2 : 0;
  if (! gui_loop.running)
    ImGui::TextUnformatted("Cancelled");
  else if (par.p.image.subframes > 0 && gui_loop.subframes_rendered >= par.p.image.subframes)
    ImGui::TextUnformatted("Completed");
  else
    ImGui::TextUnformatted("Working...");
  progress_bar(mean_progress(0, n), "Ref: %3d%%", -1);
  progress_bar(mean_progress(n, 2 * n), "BLA: %3d%%", -1);
  const float sub = par.p.image.subframes > 0
    ? float(gui_loop.subframes_rendered) / float(par.p.image.subframes)
    : float(gui_loop.subframes_rendered) / float(gui_loop.subframes_rendered + 1);
  progress_bar(sub, "Sub: %3d%%", -1);
  progress_bar(gui_loop.progress.size() > 2 * n + 1 ? gui_loop.progress[2 * n + 1].load(std::memory_order_relaxed) : 0.0f, "Pix: %3d%%", -1);
  ImGui::TextUnformatted(format_duration(gui_loop.duration).c_str());
  if (! gui_panels.status_message.empty())
  {
    ImGui::TextWrapped("%s", gui_panels.status_message.c_str());
  }
  ImGui::End();
}

void display_location_window(param &par, bool *open)
{
  begin_panel("Location", gui_settings.window_state.location, open);
  if (text_row("Zoom", "##Zoom", par.p.location.zoom, ImGuiInputTextFlags_CharsScientific))
  {
    if (! checked_edit(par, [](param &q)
        {
          floatexp z;
          if (! parse_zoom_field(q.p.location.zoom, z)) return false;
          q.zoom = z;
          restring_vals(q);
          return true;
        }))
    {
      restring_vals(par);
    }
  }
  if (text_row("Real", "##Real", par.p.location.real, ImGuiInputTextFlags_CharsScientific))
  {
    if (! checked_edit(par, [](param &q) { return parse_coordinate_field(q.p.location.real, q.center.x) && (restring_locs(q), true); }))
    {
      restring_locs(par);
    }
  }
  if (text_row("Imag", "##Imag", par.p.location.imag, ImGuiInputTextFlags_CharsScientific))
  {
    if (! checked_edit(par, [](param &q) { return parse_coordinate_field(q.p.location.imag, q.center.y) && (restring_locs(q), true); }))
    {
      restring_locs(par);
    }
  }
  ImGui::End();
}

void display_reference_window(param &par, bool *open)
{
  begin_panel("Reference", gui_settings.window_state.reference, open);
  if (text_row("Period", "##Period", par.s_period, ImGuiInputTextFlags_CharsDecimal))
  {
    checked_edit(par, [](param &q) { unstring_vals(q); return true; });
  }
  const bool re = text_row("Real", "##Real", par.p.reference.real, ImGuiInputTextFlags_CharsScientific);
  const bool im = text_row("Imag", "##Imag", par.p.reference.imag, ImGuiInputTextFlags_CharsScientific);
  if (re || im)
  {
    checked_edit(par, [](param &q) { unstring_locs(q); return true; });
  }
  ImGui::End();
}

namespace
{

struct count_row
{
  const char *label, *down, *up, *field;
  std::string param::*text;
  count_t pbailout::*value;
};

struct real_row
{
  const char *label, *down, *up, *field;
  std::string param::*text;
  double pbailout::*value;
  double lowest, highest;
  bool (*accept)(double);
};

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

} // namespace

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
  pbailout &b = par.p.bailout;
  for (const auto &r : counts)
  {
    bool minus = false, plus = false;
    if (buttons_row(r.label, r.down, r.up, minus, plus))
    {
      STOP();
      b.*(r.value) = minus ? halve_count(b.*(r.value), 64) : double_count(b.*(r.value), count_t(1) << 60);
      restring_vals(par);
      gui_loop.restart = true;
    }
    ImGui::PushItemWidth(-1);
    if (ImGui::InputText(r.field, &(par.*(r.text)), ImGuiInputTextFlags_CharsDecimal | ImGuiInputTextFlags_EnterReturnsTrue))
    {
      count_t v = 0;
      if (parse_count_field(par.*(r.text), v))
      {
        STOP();
        b.*(r.value) = v;
        gui_loop.restart = true;
      }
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
  std::vector<phybrid1> f = par.p.formula.per;
  const std::size_t k = f.size();
  bool changed = false;
  for (std::size_t i = 0; i < k && i < f.size(); ++i)
  {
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
      f[i].power = std::min(std::max(power, 2), formula_max_power);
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

namespace
{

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
  changed |= ImGui::SliderFloat(slider, &v, -range, range, "%.2f");
  ImGui::PopItemWidth();
  return changed;
}

void multiply_transform(param &par, const mat2<double> &T)
{
  checked_edit(par, [&](param &q)
  {
    q.transform = q.transform * T;
    unstring_vals(q);
    return true;
  });
}

} // namespace

void display_transform_window(param &par, bool *open)
{
  begin_panel("Transform", gui_settings.window_state.transform, open);
  ptransform &t = par.p.transform;
  bool reflect = t.reflect;
  if (ImGui::Checkbox("Reflect", &reflect))
  {
    multiply_transform(par, mat2<double>(1.0, 0.0, 0.0, -1.0));
  }
  float rotate = float(t.rotate);
  if (step_slider("-##RotateDown", "0##RotateZero", "+##RotateUp", "Rotate", rotate, 360, angle_step))
  {
    const float a = float((rotate - t.rotate) * 2 * 3.14159265358979 / 360);
    const double c = std::cos(a), s = std::sin(a);
    multiply_transform(par, mat2<double>(c, -s, s, c));
  }
  if (ImGui::Button("Auto Stretch (DE)") && gui_loop.subframes_rendered > 0 && gui_view.raw)
  {
    STOP();
    const mat2<double> T = unskew_de(*gui_view.raw);
    const double d = determinant(T);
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

namespace
{

// a combo of presets whose item 0 is "Custom" (the current value)
void preset_combo(const char *label, const char *custom_id, float &value, const float (&presets)[5], const char *const (&items)[6])
{
  int shown = 0;
  for (int i = 0; i < 5; ++i)
  {
    if (value == presets[i])
    {
      shown = i + 1;
      break;
    }
  }
  if (ImGui::Combo(label, &shown, items, 6) && shown > 0)
  {
    value = presets[shown - 1];
  }
  if (shown == 0)
  {
    ImGui::SameLine();
    float v = value;
    if (ImGui::InputFloat(custom_id, &v, 0, 0, "%.3f") && std::isfinite(v))
    {
      value = v;
    }
  }
}

} // namespace

void display_newton_window(param &par, bool *open)
{
  begin_panel("Newton Zooming", gui_settings.window_state.newton, open);
  ImGui::Checkbox("Activate", &gui_panels.newton_zoom_enabled);
  gui_nav.mouse_action = gui_panels.newton_zoom_enabled ? 1 : 0;
  static const char *const actions[] = { "Period", "Center", "Zoom", "Transform" };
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

void display_newton_modal(bool &open)
{
  const char *title = "Newton Zooming Progress";
  if (open)
  {
    ImGui::OpenPopup(title);
  }
  const ImVec2 D = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(D.x / 2, D.y / 2), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  if (ImGui::BeginPopupModal(title, nullptr, ImGuiWindowFlags_AlwaysAutoResize))
  {
    const int action = par.p.newton.action;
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
  SDL_GL_GetDrawableSize(window, &gui_view.win_pixel_width, &gui_view.win_pixel_height);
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
  display_newton_modal(newton_modal);
  ImGui::Render();
  glViewport(0, 0, gui_view.win_pixel_width, gui_view.win_pixel_height);
  glClearColor(0.5f, 0.5f, 0.5f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  display_background(window, dsp);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  SDL_GL_SwapWindow(window);
  // without vertical sync, keep to about 60 frames a second
  const auto frame = std::chrono::microseconds(16000);
  const auto now = std::chrono::steady_clock::now();
  if (now - gui_loop.last_swap < frame)
  {
    std::this_thread::sleep_for(frame - (now - gui_loop.last_swap));
  }
  const auto swapped = std::chrono::steady_clock::now();
  const long us = long(std::chrono::duration_cast<std::chrono::microseconds>(swapped - gui_loop.last_swap).count());
  if (us > gui_loop.longest_frame_us.load())
  {
    gui_loop.longest_frame_us.store(us);
  }
  gui_loop.frames_drawn.fetch_add(1);
  gui_loop.last_swap = swapped;
}
