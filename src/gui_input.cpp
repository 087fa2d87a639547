// Navigation input: which events the GUI library takes, mouse, wheel and
// keys on the image, touch fingers and their emulation with Ctrl+Shift and
// the mouse, and the preview of a zoom until its render arrives.
#include "gui_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "display.h"

// Sorts SDL events between the GUI library and the image, and turns the image's share into zooms,
// iteration changes and Newton requests. gui_takes decides the owner of an event, and handle_event
// passes one to the handler for its type. A handler that changes the view calls STOP(), edits the
// parameters and sets gui_loop.restart; mouse and finger zooms also move a preview transform,
// which display_background applies to the old image. Emulated fingers go back through SDL's queue
// as finger events, so they share the path of real touches. gui_nav carries the drag, fingers,
// held buttons and preview from one event to the next.
gui_navigation gui_nav;

namespace
{

// glm matrices are indexed by column first, so m[2] is the third column, which holds the shift of
// a 2D point (x, y, 1).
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

// The rightmost factor acts first: p goes to the origin, the scale is applied, and p goes back, so
// p stays where it is. With g = 2 and p = (100, 50), the point (110, 50) moves to (120, 50).
mat3 scale_about(float g, const vec2 &p)
{
  return translate(p) * scale(vec2(g, g)) * translate(-p);
}

// Multiplying on the left applies T after the earlier previews, so several zooms made before a new
// image arrives add up in the order they were made. T is in window points with y up.
void preview(const mat3 &T)
{
  gui_nav.finger_transform_started = T * gui_nav.finger_transform_started;
}

// Positions and moves are fractions of the window, as in SDL's own finger events. SDL copies the
// event into its queue, so the local f may go out of scope; handle_event acts on it only when it
// is taken from the queue later.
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

// Without Shift, the reference limit moves in step with the iteration count, and the range check
// looks at the iteration count alone. With Shift, only the perturbation limit changes. Values
// double only while below 2^48 and halve only while above 256.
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
  // Directions by key, from 1 to 9, with y pointing down as in the window: 7 gives (-1, -1), the
  // top left corner, and 5 gives the centre. The index relies on SDL numbering these keys in
  // sequence.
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
  // SDL's y runs down from 0 to 1, hence the flip: (0.25, 0.25) in an 800 by 600 window becomes
  // (200, 450). The third component 1 lets a 3 by 3 matrix shift the point.
  return vec3(f.x * float(w), (1.0f - f.y) * float(h), 1.0f);
}

void finger_moved(const SDL_TouchFingerEvent &f, int w, int h)
{
  auto it = gui_nav.fingers.find(f.fingerId);
  if (it == gui_nav.fingers.end())
  {
    it = gui_nav.fingers.emplace(f.fingerId, std::make_pair(vec3(0.0f), vec3(0.0f))).first;
  }
  // Only the current point changes here; the start point stays, so that update_finger_transform
  // sees the move and then takes it over as the new start.
  it->second.second = finger_point(f, w, h);
  update_finger_transform();
}

// a shown GUI window or an open modal popup at the window point (x, y), as
// the GUI library's windows stand now (its capture flags are a frame late)
bool gui_at(float x, float y)
{
  const ImGuiContext *g = ImGui::GetCurrentContext();
  if (! g) return false;
  // An open modal claims the whole window, even points outside its own rectangle.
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
  // SDL also makes mouse events out of touches. They are dropped here and in the other mouse
  // handlers, because the same touch arrives as a finger event and would act twice.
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
    // The call replaces fx and fy with the lifted finger's stored position, so the finger goes up
    // where it was and not at the mouse, which may be far away.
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
  // The view's coordinates run from -1 to 1 with y down: a click at (600, 150) in an 800 by 600
  // window gives (0.5, -0.5).
  const double cx = (x - hw) / hw, cy = (y - hh) / hh;
  if (b.button == SDL_BUTTON_LEFT)
  {
    gui_nav.drag = true;
    gui_nav.drag_start_x = x;
    gui_nav.drag_start_y = y;
  }
  else if (b.button == SDL_BUTTON_RIGHT)
  {
    // A right press during a left drag only cancels the drag; the left release that follows then
    // finds no drag and does nothing.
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
    // Brings the clicked point to the window centre: for (600, 150) in an 800 by 600 window the
    // shift is (-200, -150), which takes (600, 450), y up, to (400, 300).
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
  // The zoom factor is the inverse of the drag length, so the drawn radius grows to fill the view:
  // 100 points sideways in a window 800 wide is 0.25, a zoom of 4. A release without any move
  // divides by zero, and the infinite result is clamped to 16.
  const double d = std::min(std::max(1 / std::hypot(dx, dy), 1.0 / 16), 16.0);
  const double cx = (sx - hw) / hw, cy = (sy - hh) / hh;
  gui_nav.drag = false;
  STOP();
  if (gui_nav.mouse_action == 0)
  {
    zoom(par, cx, cy, d, false);
    // The order matters: the drag's start first goes to the centre, and then the image is scaled
    // about the centre.
    preview(translate(-vec2(sx - hw, (h - sy) - hh)));
    preview(scale_about(float(d), vec2(hw, hh)));
    gui_loop.restart = true;
  }
  else
  {
    // the selection drawn: centred on the drag start, its radius
    // 1 / d (the drag length within the clamp) in half window heights
    gui_newton.c = plane_offset(par, cx, cy);
    // A larger d means a smaller disc: with d = 4 and a zoom of 100 the radius is 0.005. The
    // centre set above is an offset from the view centre, not an absolute position.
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
  // Each event zooms by one step, whatever the size of wh.y; purely horizontal scrolling has y = 0
  // and has already returned.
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
    // The first finger of a gesture fixes its device; fingers on other devices are ignored until
    // all of the gesture's fingers are up.
    if (gui_nav.fingers.empty())
    {
      gui_nav.finger_device = f.touchId;
    }
    if (f.touchId == gui_nav.finger_device)
    {
      const vec3 p = finger_point(f, v.w, v.h);
      // Start and current point are equal, so a new finger adds no movement of its own and the
      // image does not jump when it lands.
      gui_nav.fingers[f.fingerId] = std::make_pair(p, p);
      update_finger_transform();
    }
  }
  else
  {
    // In Newton mode a touch starts the job at once, with a fixed radius of 0.1 / zoom around the
    // touched point. The finger is not recorded, so its motion and release are ignored.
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
  // The release may carry a last move, which must be counted while the finger is still in the map.
  finger_moved(f, v.w, v.h);
  gui_nav.fingers.erase(f.fingerId);
  if (gui_nav.fingers.empty())
  {
    STOP();
    // S takes view coordinates from -1 to 1 to window points: (-1, -1) goes to (0, 0) and (1, 1)
    // to (w, h).
    const mat3 S = scale(vec2(v.hw, v.hh)) * translate(vec2(1, 1));
    // The gesture in view coordinates, inverted, because it moves the image while T moves the
    // view: fingers that spread the image to twice its size give a T that scales by 0.5.
    const mat3 T = glm::inverse(glm::inverse(S) * gui_nav.finger_transform * S);
    // Every step passed the check on its own, but their product can still fail: two steps that
    // each shrink to 0.01 have determinants of 1e-4 and together 1e-8.
    if (matrix_ok(T) && matrix_ok(gui_nav.finger_transform))
    {
      zoom(par, T, gui_nav.finger_transform);
      // The finished gesture joins the preview, so the old image stays where the fingers left it.
      // The reset below also runs for a refused gesture, whose movement then disappears from the
      // display.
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

// These flags date from the library's last frame. gui_takes uses them for keys, fingers and mouse
// events made from touches, and looks at the windows themselves for real mouse presses, motion and
// wheel.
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

// Records and clears held buttons as it answers, so it has to see each press and release, and once
// only. SDL_BUTTON gives one bit per button: left (1) and right (4) held together make 5, and
// releasing right leaves 1.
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
      // The release follows the press and not the pointer: a drag begun on the image and let go
      // over a panel still ends on the image. A release with no recorded press goes to the GUI
      // library.
      const bool image = (gui_nav.image_buttons & b) != 0;
      gui_nav.image_buttons &= ~b;
      gui_nav.gui_buttons &= ~b;
      return ! image;
    }
    case SDL_MOUSEMOTION:
      if (e.motion.which == SDL_TOUCH_MOUSEID) break;
      // Buttons held on the image win over those held on a panel, so a running drag keeps getting
      // motion while it crosses one.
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
  // A uniform scale s has the determinant s * s, so one below about 0.001 is refused. The absolute
  // value lets mirrored transforms through.
  const float d = glm::determinant(m);
  return std::isfinite(d) && std::abs(d) >= 1e-6f;
}

void update_finger_transform()
{
  mat3 T(1.0f);
  std::vector<std::pair<vec3, vec3>> f;
  for (const auto &e : gui_nav.fingers)
  {
    // The map is ordered by finger id, so the pairs come in a stable order; with more than three
    // fingers, only the three lowest ids count.
    f.push_back(std::make_pair(e.second.first / e.second.first.z, e.second.second / e.second.second.z));
  }
  if (f.size() == 1)
  {
    const vec3 d = f[0].second - f[0].first;
    T = translate(vec2(d.x, d.y));
  }
  else if (f.size() == 2)
  {
    // Two fingers give a turn, a uniform scale and a shift that takes midpoint to midpoint. From
    // (100, 100), (200, 100) to (100, 100), (100, 300), the angle is -90 - 180 = -270 degrees, the
    // same as +90, and the scale is 200 / 100 = 2. Two equal start points divide by zero, and
    // matrix_ok refuses the result.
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
      // Solves T * S = E, whose columns are the points, so each start point lands exactly on its
      // current one; this allows shear and uneven scaling as well.
      T = E * glm::inverse(S);
    }
    else
    {
      // A zero matrix has determinant 0, so the check below drops this step.
      T = mat3(0.0f);
    }
  }
  if (matrix_ok(T))
  {
    gui_nav.finger_transform = T * gui_nav.finger_transform;
  }
  // The current points become the starts even when the step was refused. The next update then
  // measures only new movement, and no move is counted twice when fingers join or leave.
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
  // Compares squared distances: a finger off by (10, 12) gives 244, within 256, and is picked up
  // again; (12, 12) gives 288 and makes a new one. The picked finger's stored position stays as it
  // was.
  if (found && best <= 16.0f * 16.0f)
  {
    return nearest;
  }
  // the lowest id above 0 not in use (0 means none)
  SDL_FingerID id = 1;
  // The keys come in ascending order, so the first gap ends the search: with 1, 2 and 4 in use, id
  // reaches 3, meets 4 and stops.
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

// Takes the nearest finger at any distance. With none down it returns 0 and leaves x and y as they
// were.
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

void handle_event(SDL_Window *window, const SDL_Event &e, param &par)
{
  event_view v;
  v.w = 1;
  v.h = 1;
  SDL_GetWindowSize(window, &v.w, &v.h);
  // A size of at least 1 keeps the handlers' divisions by the window size and its half away from
  // zero.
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
  // The window size is in points, the unit of mouse positions, while the drawable size is in
  // pixels and can be larger on high-density displays.
  SDL_GL_GetDrawableSize(window, &dw, &dh);
  w = std::max(w, 1);
  h = std::max(h, 1);
  const double hw = w / 2.0, hh = h / 2.0;
  dsp.draw(dw, dh, gui_nav.finger_transform * gui_nav.finger_transform_started, gui_view.srgb_conversion);
  if (gui_nav.drag)
  {
    const float cx = float((gui_nav.drag_start_x - hw) / hw), cy = float((gui_nav.drag_start_y - hh) / hh);
    // The same length as in handle_mouse_up, so within the zoom limits the rectangle shows what
    // will fill the window: r = 0.25 covers a quarter of its width and height, for a zoom of 4.
    const float r = float(std::hypot((gui_nav.mouse_x - gui_nav.drag_start_x) / hw, (gui_nav.mouse_y - gui_nav.drag_start_y) / hh));
    dsp.draw_rectangle(dw, dh, cx - r, cy - r, cx + r, cy + r, gui_view.srgb_conversion);
  }
  if (! gui_nav.fingers.empty())
  {
    std::vector<glm::vec4> circles;
    for (const auto &f : gui_nav.fingers)
    {
      const vec3 p = f.second.second / f.second.second.z;
      // The vertical radius is stretched by w / h so that the mark looks round: at 800 by 600,
      // 0.01 * 400 and 0.0133 * 300 are both 4 points.
      circles.push_back(glm::vec4(float((p.x - hw) / hw), float((p.y - hh) / hh), 0.01f, 0.01f * float(w) / float(h)));
    }
    dsp.draw_circles(dw, dh, circles, gui_view.srgb_conversion);
  }
}
