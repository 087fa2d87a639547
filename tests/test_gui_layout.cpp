// The panels at their default sizes show every widget: drawn without a
// window (the GUI library needs no display to lay out a frame), each panel
// at its default record has nothing to scroll to.
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "gui.h"
#include "engine.h"
#include "gui_internal.h"

namespace
{

// The title must match the ImGui window name exactly, because the test finds the drawn panel by
// that name and a mismatch yields a null window.
struct panel_case
{
  const char *title;
  // A pointer to member, so a case names which record to read and the test applies it to a fresh
  // default set.
  window windows::*record;
  void (*show)(bool *open);
};

// Lays out one frame holding a single panel. It ends with EndFrame rather than Render because only
// the layout is examined, and DeltaTime must be positive for ImGui to accept successive frames.
void frame(void (*show)(bool *open), bool &open)
{
  ImGuiIO &io = ImGui::GetIO();
  io.DisplaySize = ImVec2(1024, 576);
  io.DeltaTime = 1.0f / 60;
  ImGui::NewFrame();
  show(&open);
  ImGui::EndFrame();
}

} // namespace

TEST(gui_layout, default_panels_show_every_widget)
{
  const panel_case cases[] = {
    { "Input/Ouput", &windows::io, [](bool *o) { display_io_window(o); } },
    { "Formula", &windows::formula, [](bool *o) { display_formula_window(par, o); } },
    { "Status", &windows::status, [](bool *o) { display_status_window(o); } },
    { "Location", &windows::location, [](bool *o) { display_location_window(par, o); } },
    { "Reference", &windows::reference, [](bool *o) { display_reference_window(par, o); } },
    { "Algorithm", &windows::algorithm, [](bool *o) { display_algorithm_window(par, o); } },
    { "Bailout", &windows::bailout, [](bool *o) { display_bailout_window(par, o); } },
    { "Transform", &windows::transform, [](bool *o) { display_transform_window(par, o); } },
    { "Quality", &windows::quality, [](bool *o) { display_quality_window(o); } },
    { "Newton Zooming", &windows::newton, [](bool *o) { display_newton_window(par, o); } },
  };
  ImGui::CreateContext();
  // With no ini file, sizes saved by an earlier run cannot replace the defaults.
  ImGui::GetIO().IniFilename = nullptr;
  unsigned char *pixels = nullptr;
  int w = 0, h = 0;
  // Asking for the pixels builds the font atlas, which layout needs for text sizes and no renderer
  // backend builds here; the pixels themselves go unused.
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  gui_dialogs_create();
  par = param();
  // the longest number type names
  nt_ref = nt_longdouble;
  nt_bla = nt_longdouble;
  for (const panel_case &c : cases)
  {
    gui_settings.window_state = windows();
    bool open = true;
    // ImGui derives a window's content size and scroll range from the preceding frame's layout, so
    // the values after a single frame are not settled.
    for (int k = 0; k < 3; ++k)
    {
      frame(c.show, open);
    }
    ImGuiWindow *win = ImGui::FindWindowByName(c.title);
    ASSERT_NE(win, nullptr) << c.title;
    const windows defaults;
    const window &d = defaults.*(c.record);
    // A default of zero or less states no size to compare; the scroll checks below still apply.
    if (d.w > 0)
    {
      EXPECT_EQ(int(win->Size.x), d.w) << c.title;
    }
    if (d.h > 0)
    {
      EXPECT_EQ(int(win->Size.y), d.h) << c.title;
    }
    // content beyond the window would need a scroll
    EXPECT_EQ(win->ScrollMax.x, 0.0f) << c.title << ": " << win->ContentSize.x << " wide in " << win->Size.x;
    EXPECT_EQ(win->ScrollMax.y, 0.0f) << c.title << ": " << win->ContentSize.y << " high in " << win->Size.y;
  }
  gui_dialogs_delete();
  ImGui::DestroyContext();
  gui_settings.window_state = windows();
}
