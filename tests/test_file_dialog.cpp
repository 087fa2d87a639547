// The GUI's file dialog: listing, filtering, paths and directory creation
// on a scratch tree, the dialog's choices without a window, and a few
// frames of the real dialog under Xvfb.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>

#include "display_gles.h"
#include "file_dialog.h"
#include "image_rgb.h"

#include "gl_window.h"
#include "testutil.h"

namespace
{
  const std::vector<std::string> toml_exr = { ".toml", ".exr" };

  // names of the entries, directories marked with a trailing '/'
  std::vector<std::string> names(const std::vector<dir_entry> &entries)
  {
    std::vector<std::string> n;
    for (const dir_entry &e : entries) n.push_back(e.name + (e.is_dir ? "/" : ""));
    return n;
  }

  // a tree of directories and files of several kinds
  struct tree : temp_dir
  {
    tree() : temp_dir("qx-dialog-")
    {
      for (const char *d : { "beta", "Alpha", "zeta.toml" })
        mkdir((*this / d).c_str(), 0755);
      for (const char *f : { "b.toml", "A.EXR", "c.txt", "d.exr", "e.toml.bak", "noext", "Alpha/inner.toml", ".hidden.toml" })
        write_file(*this / f, "x");
      symlink((*this / "beta").c_str(), (*this / "link").c_str());
      symlink((*this / "missing").c_str(), (*this / "broken.toml").c_str());
    }
  };
}

TEST(FileDialogFs, Extensions)
{
  struct { const char *name; bool want; } cases[] = {
    { "a.toml", true }, { "a.exr", true }, { "A.TOML", true }, { "x.Exr", true },
    { "a.toml.bak", false }, { "atoml", false }, { ".toml", false }, { "a.tom", false }, { "", false },
    { "dir.exr.toml", true },
  };
  for (const auto &c : cases)
    EXPECT_EQ(file_has_extension(c.name, toml_exr), c.want) << c.name;
  EXPECT_TRUE(file_has_extension("anything", {}));
  EXPECT_FALSE(file_has_extension("a.toml", { ".exr" }));
}

TEST(FileDialogFs, ValidNames)
{
  struct { std::string name; bool want; } cases[] = {
    { "a.toml", true }, { "new folder", true }, { ".hidden", true }, { "...", true },
    { "", false }, { ".", false }, { "..", false }, { "a/b", false }, { "/abs", false },
    { std::string("a\0b", 3), false },
  };
  for (const auto &c : cases)
    EXPECT_EQ(valid_file_name(c.name), c.want) << c.name;
}

TEST(FileDialogFs, JoinAndNormalise)
{
  struct { const char *dir, *name, *want; } cases[] = {
    { "/a/b", "c", "/a/b/c" },
    { "/a/b/", "c", "/a/b/c" },
    { "/a/b", "..", "/a" },
    { "/a", "..", "/" },
    { "/", "..", "/" },
    { "/a", "./b/../c", "/a/c" },
    { "/a", "/x/y", "/x/y" },
    { "//a//b", "c/", "/a/b/c" },
  };
  for (const auto &c : cases)
    EXPECT_EQ(join_path(c.dir, c.name), c.want) << c.dir << " + " << c.name;
  char buf[4096];
  ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
  EXPECT_EQ(normal_directory(""), std::string(buf));
  EXPECT_EQ(normal_directory("x/.."), std::string(buf));
  EXPECT_EQ(normal_directory("/a/b/"), "/a/b");
  EXPECT_EQ(normal_directory("/"), "/");
}

TEST(FileDialogFs, ListsDirectoriesFirstAndFiltersFiles)
{
  tree t;
  ASSERT_FALSE(t.path.empty());
  std::vector<dir_entry> e;
  std::string error;
  ASSERT_TRUE(list_directory(t.path, toml_exr, e, error)) << error;
  EXPECT_EQ(error, "");
  // the broken link cannot be examined; a directory named like a file shows
  EXPECT_EQ(names(e), (std::vector<std::string>{ "../", "Alpha/", "beta/", "link/", "zeta.toml/", ".hidden.toml", "A.EXR", "b.toml", "d.exr" }));
  ASSERT_TRUE(list_directory(t.path + "/", { ".exr" }, e, error));
  EXPECT_EQ(names(e), (std::vector<std::string>{ "../", "Alpha/", "beta/", "link/", "zeta.toml/", "A.EXR", "d.exr" }));
  ASSERT_TRUE(list_directory(t / "beta", toml_exr, e, error));
  EXPECT_EQ(names(e), (std::vector<std::string>{ "../" }));
  // the root has no parent entry
  ASSERT_TRUE(list_directory("/", toml_exr, e, error));
  ASSERT_FALSE(e.empty());
  EXPECT_NE(e[0].name, "..");
  // a directory that cannot be read keeps the way out
  EXPECT_FALSE(list_directory(t / "missing", toml_exr, e, error));
  EXPECT_NE(error, "");
  EXPECT_EQ(names(e), (std::vector<std::string>{ "../" }));
  EXPECT_FALSE(list_directory(t / "b.toml", toml_exr, e, error));
}

TEST(FileDialogFs, CreatesDirectories)
{
  tree t;
  std::string error;
  EXPECT_TRUE(create_directory(t.path, "new dir", error)) << error;
  struct stat st;
  ASSERT_EQ(stat((t / "new dir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(create_directory(t.path, "new dir", error));
  EXPECT_EQ(error, "already exists");
  EXPECT_FALSE(create_directory(t.path, "b.toml", error));
  for (const char *bad : { "", ".", "..", "x/y" })
  {
    EXPECT_FALSE(create_directory(t.path, bad, error)) << bad;
    EXPECT_EQ(error, "invalid name");
  }
  EXPECT_FALSE(create_directory(t / "missing", "x", error));
  EXPECT_NE(error, "");
  EXPECT_FALSE(file_exists(t / "missing"));
}

// ---------------------------------------------------------------------------
// the dialog's choices, without a window

TEST(FileDialog, SaveDialogTypesNamesAndAsksBeforeOverwriting)
{
  tree t;
  file_dialog d(file_dialog::close_on_escape | file_dialog::enter_new_filename | file_dialog::create_new_dir | file_dialog::confirm_overwrite);
  d.set_title("Save...");
  d.set_type_filters(toml_exr);
  d.set_directory(t.path);
  d.open();
  EXPECT_TRUE(d.is_open());
  EXPECT_EQ(names(d.entries()).size(), 9u);
  // into a directory and back out
  d.activate({ "Alpha", true });
  EXPECT_EQ(d.directory(), t / "Alpha");
  EXPECT_EQ(names(d.entries()), (std::vector<std::string>{ "../", "inner.toml" }));
  d.activate(d.entries()[0]);
  EXPECT_EQ(d.directory(), t.path);
  // a typed directory name enters it
  d.filename = "beta";
  d.confirm();
  EXPECT_EQ(d.directory(), t / "beta");
  EXPECT_EQ(d.filename, "");
  d.filename = "..";
  d.confirm();
  EXPECT_EQ(d.directory(), t.path);
  // refused names
  for (const char *bad : { "", "x/y.toml", "missing/y.toml" })
  {
    d.filename = bad;
    d.confirm();
    EXPECT_FALSE(d.has_selected()) << bad;
    EXPECT_NE(d.message(), "") << bad;
    EXPECT_TRUE(d.is_open());
  }
  // an existing file: asked, declined, asked, accepted
  d.click({ "b.toml", false });
  EXPECT_EQ(d.filename, "b.toml");
  d.confirm();
  EXPECT_TRUE(d.asking_overwrite());
  EXPECT_FALSE(d.has_selected());
  d.answer_overwrite(false);
  EXPECT_FALSE(d.asking_overwrite());
  EXPECT_FALSE(d.has_selected());
  EXPECT_TRUE(d.is_open());
  d.activate({ "b.toml", false });
  EXPECT_TRUE(d.asking_overwrite());
  d.answer_overwrite(true);
  EXPECT_TRUE(d.has_selected());
  EXPECT_EQ(d.get_selected(), t / "b.toml");
  EXPECT_FALSE(d.is_open());
  d.clear_selected();
  EXPECT_FALSE(d.has_selected());
  // a new name, any extension, in a new directory
  d.open();
  EXPECT_TRUE(d.make_directory("made"));
  EXPECT_FALSE(d.make_directory("made"));
  EXPECT_NE(d.message(), "");
  d.activate({ "made", true });
  d.filename = "image.txt";
  d.confirm();
  ASSERT_TRUE(d.has_selected());
  EXPECT_EQ(d.get_selected(), t / "made/image.txt");
  EXPECT_FALSE(file_exists(t / "made/image.txt")); // choosing writes nothing
}

TEST(FileDialog, LoadDialogChoosesExistingFilesOnly)
{
  tree t;
  file_dialog d(file_dialog::close_on_escape);
  d.set_title("Load...");
  d.set_type_filters(toml_exr);
  d.set_directory(t.path);
  d.open();
  d.filename = "new.toml";
  d.confirm();
  EXPECT_FALSE(d.has_selected());
  EXPECT_EQ(d.message(), "no such file");
  EXPECT_FALSE(file_exists(t / "new.toml"));
  // the filter narrows the listing
  d.set_filter(2);
  EXPECT_EQ(names(d.entries()), (std::vector<std::string>{ "../", "Alpha/", "beta/", "link/", "zeta.toml/", "A.EXR", "d.exr" }));
  d.set_filter(0);
  EXPECT_EQ(names(d.entries()).size(), 9u);
  // an existing file is chosen at once
  d.activate({ "d.exr", false });
  ASSERT_TRUE(d.has_selected());
  EXPECT_EQ(d.get_selected(), t / "d.exr");
  EXPECT_FALSE(d.is_open());
  // cancelling chooses nothing
  d.clear_selected();
  d.open();
  d.close();
  EXPECT_FALSE(d.has_selected());
}

// ---------------------------------------------------------------------------
// a few real frames

namespace
{
  struct gui
  {
    gl_window g;
    bool ok = false;
    gui() : g(640, 480)
    {
      if (!g.ok) return;
      IMGUI_CHECKVERSION();
      ImGui::CreateContext();
      ImGui::GetIO().IniFilename = nullptr;
      ImGui::StyleColorsDark();
      ok = ImGui_ImplSDL2_InitForOpenGL(g.window, g.context) && ImGui_ImplOpenGL3_Init("#version 130");
    }
    ~gui()
    {
      if (ok)
      {
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplSDL2_Shutdown();
      }
      if (ImGui::GetCurrentContext()) ImGui::DestroyContext();
    }
    // whether the dialog's window was open at the end of the last frame
    bool popup_open = false;
    // the mouse as the next frames see it (x, y from the top left), when set
    bool mouse_set = false;
    ImVec2 mouse;
    bool button = false;
    // one frame: the dialog over the image
    void frame(display_gles &dsp, file_dialog &d)
    {
      ImGui_ImplOpenGL3_NewFrame();
      ImGui_ImplSDL2_NewFrame();
      if (mouse_set)
      {
        ImGui::GetIO().MousePos = mouse;
        ImGui::GetIO().MouseDown[0] = button;
      }
      ImGui::NewFrame();
      d.display();
      popup_open = ImGui::IsPopupOpen(d.title().c_str());
      ImGui::Render();
      dsp.draw(640, 480, mat3(1.0f));
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    }
    // a click (two frames down, two up) at (x, y)
    void click(display_gles &dsp, file_dialog &d, float x, float y)
    {
      mouse_set = true;
      mouse = ImVec2(x, y);
      for (bool b : { true, true, false, false })
      {
        button = b;
        frame(dsp, d);
      }
    }
    void key(SDL_Scancode sc, bool down)
    {
      SDL_Event e = {};
      e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
      e.key.keysym.scancode = sc;
      e.key.keysym.sym = SDL_GetKeyFromScancode(sc);
      ImGui_ImplSDL2_ProcessEvent(&e);
    }
  };
}

TEST(FileDialogGUI, ShowsOverTheImageAndClosesOnEscape)
{
  gui u;
  ASSERT_TRUE(u.g.ok) << u.g.error;
  ASSERT_TRUE(u.ok);
  tree t;
  testing::internal::CaptureStderr();
  display_gles dsp;
  dsp.resize(640, 480);
  image_rgb img(640, 480);
  for (coord_t k = 0; k < 640 * 480; ++k)
  {
    img.RGBA[4 * k + 0] = 1;
    img.RGBA[4 * k + 1] = 0.5f;
    img.RGBA[4 * k + 2] = 0;
    img.RGBA[4 * k + 3] = 1;
  }
  dsp.plot(img);
  file_dialog d(file_dialog::close_on_escape | file_dialog::enter_new_filename | file_dialog::create_new_dir | file_dialog::confirm_overwrite);
  d.set_title("Save...");
  d.set_type_filters(toml_exr);
  d.set_directory(t.path);
  d.open();
  for (int k = 0; k < 3; ++k) u.frame(dsp, d);
  EXPECT_TRUE(d.is_open());
  EXPECT_TRUE(u.popup_open);
  // the rows of the listing, 17 pixels apart: "..", "Alpha", "beta", ...
  // a click on a file names it, a double click on a directory enters it
  u.click(dsp, d, 100, 121 + 7 * 17);
  EXPECT_EQ(d.filename, "b.toml");
  u.click(dsp, d, 100, 121 + 17);
  u.click(dsp, d, 100, 121 + 17);
  EXPECT_EQ(d.directory(), t / "Alpha");
  u.click(dsp, d, 100, 121);
  u.click(dsp, d, 100, 121);
  EXPECT_EQ(d.directory(), t.path);
  u.mouse_set = false;
  // the modal dims the image around it
  std::vector<uint8_t> px(4);
  glReadPixels(2, 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  EXPECT_LT(px[0], 254);
  // Escape, held over a few frames
  u.key(SDL_SCANCODE_ESCAPE, true);
  for (int k = 0; k < 2; ++k) u.frame(dsp, d);
  u.key(SDL_SCANCODE_ESCAPE, false);
  u.frame(dsp, d);
  EXPECT_FALSE(d.is_open());
  EXPECT_FALSE(d.has_selected());
  u.frame(dsp, d);
  EXPECT_FALSE(u.popup_open);
  // the image is shown as before, undisturbed by the GUI library's drawing
  glReadPixels(2, 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  EXPECT_EQ(px[0], 254);
  EXPECT_EQ(px[1], 187);
  EXPECT_EQ(px[2], 0);
  // reopened, it shows again
  d.open();
  for (int k = 0; k < 2; ++k) u.frame(dsp, d);
  EXPECT_TRUE(u.popup_open);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
