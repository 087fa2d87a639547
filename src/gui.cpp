// The window and the main loop: start-up and shut-down, the state machine
// that runs render passes and the Newton job on a background thread, and
// the frame drawn between events when idle.
#include "gui_internal.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>

#include "batch.h"
#include "display_gles.h"
#include "engine.h"
#include "hybrid.h"
#include "image_raw.h"
#include "image_rgb.h"
#include "newton.h"
#include "parallel.h"

#include <glad/gles2.h>

// ---------------------------------------------------------------- state

gui_loop_state gui_loop;
// While the Newton thread runs it uses this object directly, so the main loop fills in the input
// before starting it and reads result and ok only after joining it.
gui_newton_job gui_newton;
gui_view_images gui_view;

namespace
{

// background jobs run below the GUI thread's priority, and so do the
// workers they start (Linux threads inherit it), so that the window stays
// responsive while every core renders
void lower_thread_priority()
{
  // On Linux, PRIO_PROCESS with a thread id changes that one thread. Passing the process id would
  // lower the GUI thread instead.
  setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 10);
}

// Shared body of both kinds of pass, run on the background thread. An exception leaving a thread
// function would end the process, so std::exception is caught here and its text handed over in
// pass_failure.
void render_pass(bool first, const wlookup &l, const param &copy, std::atomic<progress_t> *prog, std::atomic<bool> *run, std::atomic<bool> *end)
{
  lower_thread_priority();
  {
    // The inner block destroys the hooks and the local strings before the end flag is raised.
    gui_hooks h;
    std::string why;
    try
    {
      if (! render(l, copy, &h, first, prog, run))
      {
        // Device problems collected by the hooks give the more precise reason. The general text
        // stands in when none were recorded. A pass stopped on purpose may leave a message too,
        // which st_render_end ignores because running is false by then.
        why = h.problems.empty() ? "the render did not complete (see standard error)" : h.problems;
      }
    }
    catch (const std::exception &e)
    {
      why = e.what();
    }
    // A plain string without a lock: it is written before end is set, and the GUI thread reads it
    // after join_bg().
    gui_loop.pass_failure = why;
  }
  // Must stay the last step, since STOP() and the state machine take it to mean that the pass no
  // longer touches the images.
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

// The result depends on the reference as well as on the view, so st_render_start calls this again
// whenever it moves the reference.
wlookup lookup_for(const param &p)
{
  count_t spacing = 0, precision = 0;
  get_required_precision(p, spacing, precision);
  return wisdom_lookup(wdom, available_types, spacing, precision);
}

// Parameters for a single pass: one subframe, with the seed advanced by the passes already
// counted. With seed 7 and 3 subframes rendered, the next pass uses seed 10, so passes do not
// repeat the same seed.
param pass_copy()
{
  param copy = par;
  copy.p.image.subframes = 1;
  copy.p.render.prng_seed = par.p.render.prng_seed + gui_loop.subframes_rendered;
  return copy;
}

// Blocks until the background thread returns, and does nothing when there is none. Clearing the
// pointer lets gui() test it after the loop without joining twice.
void join_bg()
{
  if (gui_loop.bg)
  {
    gui_loop.bg->join();
    delete gui_loop.bg;
    gui_loop.bg = nullptr;
  }
}

// The exchange reads and clears the flag in one step. A tile that lands during plot() sets it
// again, so the next call plots once more and no update is lost.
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

// ImGui is shown the event first; the view's own handler gets it only when the GUI does not claim
// it.
void pump_event(const SDL_Event &e)
{
  ImGui_ImplSDL2_ProcessEvent(&e);
  if (! gui_takes(e))
  {
    handle_event(gui_loop.window, e, par);
  }
}

// Empties the queue without waiting. With busy set, an event also restarts the countdown that
// idle_frame() uses, so that frames follow it even if the render ends right away.
void event_pump(bool busy)
{
  SDL_Event e;
  while (SDL_PollEvent(&e))
  {
    pump_event(e);
    if (busy)
    {
      gui_loop.gui_busy = frames_after_events;
    }
  }
}

// Dereferences the display without a test: gui() creates it before the first main1() call.
void gui_frame(bool newton_modal = false)
{
  display_gui(gui_loop.window, *gui_view.dsp, par, newton_modal);
}

// Writes the current image under a name not yet taken. The default reason covers a failure that
// leaves why untouched; an exception leaves ok false, so both routes end in the same log entry and
// status message.
void save_image_now()
{
  const std::string name = next_free_image_name(par.p.render.filename);
  bool ok = false;
  std::string why = "the image could not be written";
  try
  {
    image_rgb out(*gui_view.rgb, true);
    ok = out.save_exr(name, hardware_threads(), par.to_string(), "", &why);
  }
  catch (const std::exception &ex)
  {
    why = ex.what();
  }
  if (! ok)
  {
    log_error("saving ", name, why);
    gui_status("saving \"" + name + "\": " + why);
  }
}

// Draws one frame, serves a pending save, then handles events. Called when no background job is
// running, so it may block for input without holding up a render.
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
    // Counts down the frames still to be drawn before sleeping. From 2 with no input, this call
    // leaves 1, polls and returns; the next call draws, reaches 0 and waits. An event sets the
    // count back to frames_after_events.
    gui_loop.gui_busy = std::max(0, gui_loop.gui_busy - 1);
    // a dialog that is opening needs frames to appear: no wait for input yet
    if (gui_loop.gui_busy == 0 && gui_dialog_opening())
    {
      gui_loop.gui_busy = 1;
    }
    SDL_Event e;
    if (gui_loop.gui_busy > 0)
    {
      if (! SDL_PollEvent(&e))
      {
        break;
      }
      pump_event(e);
      gui_loop.gui_busy = frames_after_events;
    }
    else
    {
      // Sleeps until input arrives, which keeps an idle window from using the processor. The event
      // is handled before the return, so the next frame shows its effect.
      if (SDL_WaitEvent(&e))
      {
        pump_event(e);
        gui_loop.gui_busy = frames_after_events;
      }
      break;
    }
  }
}

// the stored orbits and tables can serve a further pass of this render
bool further_pass_possible()
{
  // The count is zero until a first pass has completed for the current view, and both stored
  // number types must match the one chosen for it.
  return gui_loop.subframes_rendered > 0 && nt_ref.load() == gui_loop.lookup.nt && nt_bla.load() == gui_loop.lookup.nt;
}

// Tries a message box first, which SDL allows even before SDL_Init has succeeded. If no box can be
// shown, the text goes to standard error or to SDL's log.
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

// Element size for the memory check in st_render_start. The default branch counts nt_double,
// nt_floatexp and nt_softfloat alike as complex<double>.
std::size_t element_bytes(number_type nt)
{
  switch (nt)
  {
    case nt_float: return sizeof(complex<float>);
    case nt_longdouble: return sizeof(complex<long double>);
    default: return sizeof(complex<double>);
  }
}

// A program name of 0 is what vertex_fragment_shader() returns on failure, so one zero means the
// display cannot draw.
bool display_ok(const display_gles &d)
{
  return d.p_display != 0 && d.p_display_rectangle != 0 && d.p_display_circles != 0;
}

} // namespace

// Tells why a view cannot be rendered in this window, or returns an empty string. It works on a
// copy that gets the window's size, or 1024 by 576 while the window size is still unknown, so p
// itself is unchanged.
std::string gui_view_problem(const param &p)
{
  param q = p;
  q.p.image.width = gui_view.win_pixel_width > 0 ? gui_view.win_pixel_width : 1024;
  q.p.image.height = gui_view.win_pixel_height > 0 ? gui_view.win_pixel_height : 576;
  q.p.image.subsampling = std::min(std::max(q.p.image.subsampling, 1), 32);
  const std::string image = image_check(q);
  if (! image.empty())
  {
    return image;
  }
  // The number type is not chosen yet, so the check assumes the small complex<float>.
  // st_render_start repeats it with the chosen type, and may still reject a view that passes here.
  return reference_capacity_error(q, sizeof(complex<float>));
}

void gui_refuse(const std::string &what, const std::string &why)
{
  SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "refused %s: %s", what.c_str(), why.c_str());
  gui_status("refused " + what + ": " + why);
}

// A message opens the status window; an empty one clears the text and leaves the window as it is.
void gui_status(const std::string &message)
{
  gui_panels.status_message = message;
  if (! message.empty())
  {
    gui_settings.window_state.status.show = true;
  }
}

// The caller supplies the space before the quoted name: "saving ", "a.exr" and "disk full" give:
// saving "a.exr": disk full.
void log_error(const std::string &what, const std::string &file, const std::string &why)
{
  SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "%s\"%s\": %s", what.c_str(), file.c_str(), why.c_str());
}

// ---------------------------------------------------------------- hooks

gui_hooks::~gui_hooks()
{
}

// Receives finished tiles from render(). The redraw flag is set after the blit, so a GUI thread
// that sees it finds the pixels in place. The raw image takes only tiles of subframe 0.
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

// The lock keeps simultaneous reports from corrupting the string. Two failures read "A: x; B: y".
// render_pass() reads the text without the lock, after render() has returned.
void gui_hooks::device_failed(int platform, int device, const std::string &problem)
{
  const std::lock_guard<std::mutex> lock(problems_mutex);
  problems += (problems.empty() ? "" : "; ") + device_label(platform, device) + ": " + problem;
}

// Adapts SDL's lookup to the loader signature of glad, which passes a user pointer that is not
// needed here.
void *get_proc_address(void *user, const char *name)
{
  (void) user;
  return SDL_GL_GetProcAddress(name);
}

// Asks the render pass to stop and waits until it has; the thread is not joined here, which is
// left to st_render_end. A render state that sets ended to false must therefore start a thread or
// set it back, or this loop would not finish. The Newton job has its own flags and is not
// affected.
void STOP()
{
  gui_loop.running = false;
  while (! gui_loop.ended)
  {
    SDL_Delay(1);
  }
}

// Replaces both image buffers, whose old contents are lost. No render pass may be running, because
// tile() writes through these pointers.
void resize(coord_t super, coord_t sub)
{
  // Rounds up so that a partial pixel at the edge still gets a place. For a width of 1024 with
  // super 1 and sub 3 this gives 1026 / 3 = 342, while blit_width below rounds down to 341.
  const coord_t width = (gui_view.win_pixel_width * super + sub - 1) / sub;
  const coord_t height = (gui_view.win_pixel_height * super + sub - 1) / sub;
  delete gui_view.rgb;
  // Cleared before the allocation, so an exception from new leaves a null pointer, which the other
  // users test for, and not a dangling one.
  gui_view.rgb = nullptr;
  delete gui_view.raw;
  gui_view.raw = nullptr;
  gui_view.rgb = new image_rgb(width, height);
  // The mask keeps just the DEX and DEY channels in the raw image.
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

// Tries stem.exr, stem-1.exr, stem-2.exr and so on. lstat() does not follow links, so a dangling
// symbolic link counts as taken. A missing directory makes the first name look free, and the save
// itself then fails.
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

// ---------------------------------------------------------------- main loop

void main1()
{
  const std::size_t n = par.p.formula.per.size();
  // One call performs one step of the current state, and a new state takes effect on the next
  // call. gui() repeats this until quit is set.
  switch (gui_loop.state)
  {
    case st_start:
      if (gui_loop.quit)
      {
        gui_loop.state = st_quit;
        break;
      }
      // Two slots for each entry of per plus three more: 2 entries give 7. This frees the old
      // slots, to which a render thread holds a pointer, so the state is entered only with no
      // thread running.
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
      gui_loop.failure.clear();
      // The images are cleared for a new view here, but not in st_subframe_start, where further
      // passes add their tiles to the existing image.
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
      // A stored reference that still suits the view is kept. Otherwise it moves to the image
      // centre, and the lookup is repeated because the needed precision has changed.
      if (! reference_can_be_reused(gui_loop.lookup, par))
      {
        set_reference_to_image_center(par);
        gui_loop.lookup = lookup_for(par);
        // a centre so far outside that no number type resolves its pixels
        // from a reference at 0 is rendered from itself, as batch mode does
        if ((gui_loop.lookup.nt == nt_none || gui_loop.lookup.device.empty()) && par.zoom < floatexp(1000))
        {
          par.reference.x = par.center.x;
          par.reference.y = par.center.y;
          gui_loop.lookup = lookup_for(par);
        }
      }
      just_did_newton = false;
      // The capacity check runs only once a usable type is known, since it needs the element size
      // of that type.
      gui_loop.failure = gui_loop.lookup.nt == nt_none || gui_loop.lookup.device.empty()
        ? "no number type in the wisdom suits this view"
        : reference_capacity_error(par, element_bytes(gui_loop.lookup.nt));
      if (! gui_loop.failure.empty())
      {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "rendering failed: %s", gui_loop.failure.c_str());
        gui_settings.window_state.status.show = true;
        // No thread was started, so the flag cleared above has to be raised again, or STOP() would
        // wait forever.
        gui_loop.ended = true;
        gui_loop.state = st_idle;
        break;
      }
      gui_loop.bg_is_newton = false;
      gui_loop.pass_failure.clear();
      // std::thread stores its own copies of the lookup and the parameters, so events may change
      // par during the pass. The progress slots and the two flags are shared through pointers.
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
      // Set again because an earlier STOP() may have left it false, which would halt the new pass
      // at once.
      gui_loop.running = true;
      gui_loop.ended = false;
      gui_loop.bg_is_newton = false;
      gui_loop.pass_failure.clear();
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
        // The restart request stays set while the pass winds down. st_render_end then leads to
        // st_idle, which goes on to st_start, where the request is cleared.
        gui_loop.running = false;
        if (gui_loop.ended)
        {
          gui_loop.state = st_render_end;
        }
      }
      else
      {
        // Measured from st_start, so it covers all passes for this view and not just the current
        // one.
        gui_loop.duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - gui_loop.start_time).count();
        redraw_check();
        gui_frame();
        event_pump(true);
        // Tested after the events, because a handler may have called STOP() and so ended the pass.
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
      // If running is still true, the pass ended by itself. A stopped pass is joined but neither
      // reported as a failure nor counted.
      if (gui_loop.running && ! gui_loop.pass_failure.empty())
      {
        gui_loop.failure = gui_loop.pass_failure;
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "rendering failed: %s", gui_loop.failure.c_str());
        gui_settings.window_state.status.show = true;
      }
      else if (gui_loop.running)
      {
        gui_loop.passes_completed.fetch_add(1);
        gui_loop.subframes_rendered += 1;
        // Zero or less means passes without end. With 4 requested, the counts 1 to 3 start another
        // pass and 4 leaves the loop idle.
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
      // Turns an offset from the view centre into one from the reference. With centre 2, reference
      // 5 and offset 1, the result is 1 - (5 - 2) = -2, which is the same point 3. The two close
      // coordinates are subtracted in high precision before rounding to floatexp.
      gui_newton.c.x = gui_newton.c.x - floatexp(mpfr::mpreal(par.reference.x - par.center.x));
      gui_newton.c.y = gui_newton.c.y - floatexp(mpfr::mpreal(par.reference.y - par.center.y));
      gui_newton.input = par;
      // Tells gui() which running flag to clear if the window is closed during the job.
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
        // Keeps the countdown full, so the first idle calls after the job draw frames without
        // waiting for input.
        gui_loop.gui_busy = frames_after_events;
      }
      else
      {
        gui_loop.state = st_newton_end;
      }
      break;

    case st_newton_end:
      join_bg();
      // The result is checked before it replaces par, so a refused view leaves the current one as
      // it was.
      if (gui_newton.ok && ! gui_view_problem(gui_newton.result).empty())
      {
        gui_refuse("the Newton zoom's view", gui_view_problem(gui_newton.result));
        gui_loop.state = st_idle;
      }
      else if (gui_newton.ok)
      {
        par = gui_newton.result;
        // Holds until the next st_render_start, which clears it once the reference has been
        // settled.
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
    // Matching part of the variable accepts a list such as "x11,dummy" and ignores case.
    if ((driver == "offscreen" || driver == "dummy" || driver == "evdev") && ! (asked && SDL_strcasestr(asked, driver.c_str())))
    {
      const char *x = SDL_getenv("DISPLAY");
      const std::string cause = x && *x ? std::string("the display '") + x + "' cannot be opened" : "DISPLAY is not set";
      // The driver name was copied into a std::string beforehand, so it can still be printed after
      // SDL shuts down.
      SDL_Quit();
      std::fprintf(stderr, "%s: SDL_Init: no display to show the window on: %s (SDL_VIDEODRIVER=%s asks for a video driver without one)\n",
                   gui_loop.program_name, cause.c_str(), driver.c_str());
      return 1;
    }
  }
  // These attributes apply to windows and contexts created later, so they come before
  // SDL_CreateWindow.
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
  // Common exit for failures once the context exists. It returns 1 for the caller to pass on.
  // ImGui must be shut down before calling it, since its OpenGL objects need the context that is
  // deleted here.
  auto fail_gl = [&](const std::string &message)
  {
    report_startup_error(message, gui_loop.window, false);
    SDL_GL_DeleteContext(gl_context);
    SDL_DestroyWindow(gui_loop.window);
    gui_loop.window = nullptr;
    SDL_Quit();
    return 1;
  };
  // The context has to be current before glad loads entry points and before any gl call.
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
  // Keeps ImGui from writing its own imgui.ini file.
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
  if (! gui_panels.status_message.empty())
  {
    // a refusal at start-up
    gui_settings.window_state.status.show = true;
  }
  par.p.image.width = gui_view.win_pixel_width;
  par.p.image.height = gui_view.win_pixel_height;
  // Limited to 1 to 32, so 0 becomes 1 and 50 becomes 32. resize() divides by this value.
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
  // Comes after the display is stored, so that it is given the image size too.
  resize(1, par.p.image.subsampling);
  const SDL_TimerID timer = SDL_AddTimer(one_minute, persistence_timer_callback, nullptr);
  gui_loop.last_swap = std::chrono::steady_clock::now();

  while (! gui_loop.quit)
  {
    main1();
  }

  // Quit may be set by an event during a pass, in which case the loop ends with the thread still
  // at work. It must be stopped and joined before the teardown, because it uses the global state
  // and images.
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
  // SDL_AddTimer returns 0 on failure, in which case there is nothing to remove.
  if (timer)
  {
    SDL_RemoveTimer(timer);
  }
  // Teardown runs in the reverse order of start-up: the ImGui backends release their OpenGL
  // objects while the context still exists.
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
