// The settings file (the panels' positions, sizes and visibility), the
// persistence of the parameters, and the timer that saves both.
#include "gui_internal.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <istream>
#include <locale>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <toml.hpp>

#include "atomic_file.h"
#include "toml_input.h"

// Keeps the panel layout between runs as TOML text, read back over default values and fitted to
// the current window size. load_gui_settings fills gui_settings.window_state, which persist_state
// writes out along with the parameters. The timer callback saves nothing itself but queues an
// event carrying code_persist. A std::exception from loading or saving is logged and goes no
// further.
gui_settings_state gui_settings;

namespace
{

struct window_field_names
{
  const char *name;
  ::window windows::*record;
};

// Writing, reading and clamping all loop over this table, so a panel left out of it gets none of
// the three. The strings are keys in the settings file.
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

std::string settings_text(const windows &w)
{
  std::ostringstream o;
  o.imbue(std::locale::classic());
  o << w;
  return o.str();
}

} // namespace

// Writes only what differs from a default-constructed windows, so an untouched layout gives empty
// text and a moved panel a line keyed like window.io.x. The dotted keys parse back into the nested
// tables that operator>> walks.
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

// Overlays the document on w: a key that is absent or of the wrong type leaves its field alone, so
// the caller supplies the defaults.
std::istream &operator>>(std::istream &i, windows &w)
{
  std::ostringstream all;
  all << i.rdbuf();
  const std::string text = all.str();
  toml_check_depth(text);
  std::istringstream in(text);
  const toml::value doc = toml::parse(in, "unknown file");
  const toml::value *top = toml_find(doc, "window");
  if (! top)
  {
    return i;
  }
  for (const auto &r : window_records)
  {
    const toml::value *rec = toml_find(*top, r.name);
    if (! rec)
    {
      continue;
    }
    window &a = w.*(r.record);
    if (const toml::value *v = toml_find(*rec, "show"))
    {
      if (v->is_boolean())
      {
        a.show = v->as_boolean();
      }
    }
    for (const auto &f : int_fields)
    {
      if (const toml::value *v = toml_find(*rec, f.name))
      {
        if (v->is_integer())
        {
          const auto n = v->as_integer();
          // TOML integers have 64 bits; 3000000000 does not fit an int, so it is skipped and the
          // old value stays.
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

std::string parameter_text_problem(const std::string &text)
{
  const std::size_t n = text.size();
  if (n >= 4 && text.compare(0, 4, "\x76\x2f\x31\x01") == 0)
  {
    return "not a parameter file (an OpenEXR image)";
  }
  for (std::size_t i = 0; i < n;)
  {
    const unsigned char c = (unsigned char) text[i];
    if (c == 0)
    {
      return "not a parameter file (it holds a NUL byte)";
    }
    // the length of a well-formed UTF-8 sequence, 0 when it is not one
    std::size_t k = c < 0x80 ? 1 : c >= 0xc2 && c < 0xe0 ? 2 : c >= 0xe0 && c < 0xf0 ? 3 : c >= 0xf0 && c < 0xf5 ? 4 : 0;
    // Lead bytes 80 to c1 and f5 upwards gave k = 0. The second test catches a sequence cut off by
    // the end of the text and keeps the reads at i + 1 and i + j in range.
    if (k == 0 || i + k > n)
    {
      return "not a parameter file (it is not UTF-8 text)";
    }
    const unsigned char c1 = k > 1 ? (unsigned char) text[i + 1] : 0x80;
    // After e0 or f0 a low second byte would be an overlong form, after ed a high one a surrogate,
    // and after f4 a high one a value above U+10FFFF.
    if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 >= 0xa0) || (c == 0xf0 && c1 < 0x90) || (c == 0xf4 && c1 >= 0x90))
    {
      return "not a parameter file (it is not UTF-8 text)";
    }
    for (std::size_t j = 1; j < k; ++j)
    {
      if (((unsigned char) text[i + j] & 0xc0) != 0x80)
      {
        return "not a parameter file (it is not UTF-8 text)";
      }
    }
    i += k;
  }
  return "";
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
    // Sizes shrink first because the position limits depend on them. A size of 0 or less stays as
    // it is and counts as the window less 32, so such a panel starts at 32 at most.
    if (a.w > 0) a.w = std::min(a.w, width);
    if (a.h > 0) a.h = std::min(a.h, height);
    // a position that would leave the panel partly outside moves it in
    const int w = a.w > 0 ? a.w : width - 32, h = a.h > 0 ? a.h : height - 32;
    // In a window 800 wide, a panel 300 wide at x = 700 moves to 500; zero and negative positions
    // are kept.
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
    // Without a window both sizes stay 0 and the layout is taken unclamped.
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

// The two saves have separate try blocks, so a failure with the parameters does not cost the
// layout.
void persist_state()
{
  if (! gui_settings.persistence)
  {
    return;
  }
  try
  {
    // a view that cannot be rendered would make every later start fail
    const std::string why = gui_loop.failure.empty() ? gui_view_problem(par) : gui_loop.failure;
    if (why.empty())
    {
      par.save_toml(gui_settings.persistence_path);
    }
    else
    {
      SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "not saving persistence %s: %s", gui_settings.persistence_path.c_str(), why.c_str());
    }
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

// SDL runs timer callbacks on a separate thread, so this only pushes an event, which SDL permits
// from there. Returning the interval rearms the timer; 0 would cancel it.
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
