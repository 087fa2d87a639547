/*
 * Lists and normalises directories with std::filesystem and runs a modal ImGui file chooser on top
 * of that. display draws the state once a frame and passes clicks and buttons to the same public
 * actions a caller can use without a window. A confirmed name either enters a directory, which
 * lists again, or reaches choose, which stores the path and closes; the caller picks it up through
 * has_selected and resets it with clear_selected. Since a refresh replaces entries_, row indices
 * and references into it do not outlive one.
 */
#include "file_dialog.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include <imgui.h>
#include <imgui_stdlib.h>

namespace fs = std::filesystem;

namespace
{
  std::string lower(std::string s)
  {
    for (char &c : s) c = char(std::tolower((unsigned char) c));
    return s;
  }

  bool name_less(const dir_entry &a, const dir_entry &b)
  {
    const std::string la = lower(a.name), lb = lower(b.name);
    // Names differing only in case compare by their bytes, so the order is fixed: "A.txt" comes
    // before "a.txt".
    return la != lb ? la < lb : a.name < b.name;
  }

  fs::path normal(const fs::path &p)
  {
    std::error_code ec;
    fs::path q = p.empty() ? fs::current_path(ec) : fs::absolute(p, ec);
    if (ec) q = p;
    // Purely textual, so symbolic links are not resolved: "/a/link/.." ends up as "/a" wherever
    // link points.
    q = q.lexically_normal();
    // "/a/b/" has an empty last element
    if (q.has_relative_path() && q.filename().empty()) q = q.parent_path();
    return q;
  }
}

bool file_has_extension(const std::string &name, const std::vector<std::string> &extensions)
{
  if (extensions.empty()) return true;
  const std::string n = lower(name);
  for (const std::string &e : extensions)
  {
    const std::string x = lower(e);
    // The strict size test keeps a bare ".toml" from matching; "View.TOML" is compared from
    // position 4 and does match.
    if (n.size() > x.size() && n.compare(n.size() - x.size(), x.size(), x) == 0) return true;
  }
  return false;
}

bool list_directory(const std::string &dir, const std::vector<std::string> &extensions, std::vector<dir_entry> &entries, std::string &error)
{
  entries.clear();
  error.clear();
  const fs::path d = normal(dir);
  std::vector<dir_entry> dirs, files;
  std::error_code ec;
  for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec))
  {
    // A separate error code, so one entry that cannot be examined is skipped, while ec still ends
    // the loop for the directory itself.
    std::error_code sec;
    const fs::file_status st = it->status(sec);
    if (sec) continue;
    dir_entry e;
    e.name = it->path().filename().string();
    e.is_dir = fs::is_directory(st);
    if (e.is_dir)
      dirs.push_back(e);
    else if (file_has_extension(e.name, extensions))
      files.push_back(e);
  }
  if (d.has_relative_path()) entries.push_back({ "..", true });
  if (ec)
  {
    error = ec.message();
    return false;
  }
  std::sort(dirs.begin(), dirs.end(), name_less);
  std::sort(files.begin(), files.end(), name_less);
  entries.insert(entries.end(), dirs.begin(), dirs.end());
  entries.insert(entries.end(), files.begin(), files.end());
  return true;
}

bool valid_file_name(const std::string &name)
{
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::string join_path(const std::string &dir, const std::string &name)
{
  return normal(fs::path(dir) / name).string();
}

std::string normal_directory(const std::string &dir)
{
  return normal(dir).string();
}

bool create_directory(const std::string &dir, const std::string &name, std::string &error)
{
  error.clear();
  if (!valid_file_name(name))
  {
    error = "invalid name";
    return false;
  }
  std::error_code ec;
  const fs::path p = fs::path(normal(dir)) / name;
  if (fs::create_directory(p, ec)) return true;
  // create_directory returns false without an error when the directory is already there.
  error = ec ? ec.message() : "already exists";
  return false;
}

// ---------------------------------------------------------------------------

file_dialog::file_dialog(int flags)
  : flags_(flags)
  , dir_(normal_directory(""))
{
}

void file_dialog::set_title(const std::string &title)
{
  title_ = title;
}

void file_dialog::set_type_filters(const std::vector<std::string> &extensions)
{
  extensions_ = extensions;
  // An old index could lie beyond the new list, and display uses filter_ to index its items.
  filter_ = 0;
  if (open_) refresh();
}

void file_dialog::set_filter(int k)
{
  filter_ = k >= 0 && k <= int(extensions_.size()) ? k : 0;
  refresh();
}

std::vector<std::string> file_dialog::active_extensions() const
{
  // Filters count from 1: with { ".toml", ".exr" }, 2 gives ".exr" alone and 0 falls through to
  // both.
  if (filter_ > 0 && filter_ <= int(extensions_.size())) return { extensions_[filter_ - 1] };
  return extensions_;
}

void file_dialog::set_directory(const std::string &dir)
{
  dir_ = normal_directory(dir);
  clicked_ = -1;
  refresh();
}

void file_dialog::refresh()
{
  std::string error;
  // Success leaves message_ alone, so a caller that wants an old message gone has to clear it
  // before the call.
  if (!list_directory(dir_, active_extensions(), entries_, error))
    message_ = "cannot read " + dir_ + ": " + error;
  clicked_ = -1;
}

// An earlier selection and the name field survive reopening. The message is cleared before the
// refresh so that a read error from it stays visible. The popup itself is only requested here and
// opened by the next display.
void file_dialog::open()
{
  open_ = true;
  open_popup_ = true;
  frames_open_ = 0;
  opened_at_ = std::chrono::steady_clock::now();
  message_.clear();
  overwrite_path_.clear();
  new_dir_open_ = false;
  refresh();
}

bool file_dialog::opening() const
{
  // a few frames, and enough time for the background to dim (the GUI
  // library fades it in over 1/6 s); never long when nothing draws it
  const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened_at_).count();
  // After 0.3 s with one frame drawn this is still true, with three frames it is false; from 2 s
  // on it is false in any case.
  return open_ && since < 2 && (frames_open_ < 3 || since < 0.25);
}

// Ends only the dialog's own state and keeps any selection; the ImGui popup goes away in the next
// display, or at the end of the current one.
void file_dialog::close()
{
  open_ = false;
  overwrite_path_.clear();
  new_dir_open_ = false;
}

void file_dialog::clear_selected()
{
  has_selected_ = false;
  selected_.clear();
}

void file_dialog::choose(const std::string &path)
{
  selected_ = path;
  has_selected_ = true;
  close();
}

void file_dialog::click(const dir_entry &e)
{
  if (!e.is_dir) filename = e.name;
}

void file_dialog::activate(const dir_entry &e)
{
  if (e.is_dir)
  {
    message_.clear();
    set_directory(join_path(dir_, e.name));
  }
  else
  {
    filename = e.name;
    confirm();
  }
}

void file_dialog::confirm()
{
  message_.clear();
  if (filename.empty())
  {
    message_ = "no file name";
    return;
  }
  const std::string path = join_path(dir_, filename);
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  // Directories are tested before the name is validated, so "..", "sub/dir" or "/tmp" navigates
  // when it names a directory, although none of them is a valid file name.
  if (fs::is_directory(st))
  {
    filename.clear();
    set_directory(path);
    return;
  }
  if (!valid_file_name(filename))
  {
    message_ = "invalid file name";
    return;
  }
  if (fs::exists(st))
  {
    if (flags_ & confirm_overwrite)
      overwrite_path_ = path;
    else
      choose(path);
  }
  else if (flags_ & enter_new_filename)
    choose(path);
  else
    message_ = "no such file";
}

void file_dialog::answer_overwrite(bool overwrite)
{
  // Copied because the member is cleared next; a refusal leaves the dialog open with the name in
  // place.
  const std::string path = overwrite_path_;
  overwrite_path_.clear();
  if (overwrite && !path.empty()) choose(path);
}

bool file_dialog::make_directory(const std::string &name)
{
  std::string error;
  const bool ok = create_directory(dir_, name, error);
  refresh();
  message_ = ok ? "" : "cannot create " + name + ": " + error;
  return ok;
}

void file_dialog::display()
{
  const char *id = title_.c_str();
  // A closed dialog whose popup is still up goes on, to reach CloseCurrentPopup below.
  if (!open_ && !ImGui::IsPopupOpen(id)) return;
  if (open_ && (open_popup_ || !ImGui::IsPopupOpen(id)))
  {
    ImGui::OpenPopup(id);
    open_popup_ = false;
  }
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(size.x / 2, size.y / 2), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(600, 400), ImGuiCond_FirstUseEver);
  bool keep = true;
  // EndPopup may follow only a BeginPopupModal that returned true, hence the direct return.
  if (!ImGui::BeginPopupModal(id, &keep))
  {
    open_ = false;
    return;
  }
  if (frames_open_ < 3) ++frames_open_;
  if (open_)
  {
    ImGui::TextUnformatted(dir_.c_str());
    if (ImGui::Button("Up")) activate({ "..", true });
    if (flags_ & create_new_dir)
    {
      ImGui::SameLine();
      if (ImGui::Button("New Folder"))
      {
        new_dir_open_ = !new_dir_open_;
        new_dir_name_.clear();
      }
      if (new_dir_open_)
      {
        ImGui::SetNextItemWidth(200);
        const bool enter = ImGui::InputText("##NewFolderName", &new_dir_name_, ImGuiInputTextFlags_EnterReturnsTrue);
        ImGui::SameLine();
        // A failed creation keeps the row open with the typed name, so it can be corrected.
        if ((ImGui::Button("Create") || enter) && make_directory(new_dir_name_)) new_dir_open_ = false;
        ImGui::SameLine();
        if (ImGui::Button("Cancel##NewFolder")) new_dir_open_ = false;
      }
    }
    // the listing, then the name, filter and buttons
    const float footer = ImGui::GetFrameHeightWithSpacing() * (message_.empty() ? 1 : 2) + ImGui::GetStyle().ItemSpacing.y;
    // Clicks are only noted in the loop and acted on after it, because entering a directory
    // replaces entries_ while it is being walked.
    int activated = -1, clicked = -1;
    if (ImGui::BeginChild("##Entries", ImVec2(0, -footer), true))
    {
      for (int k = 0; k < int(entries_.size()); ++k)
      {
        const dir_entry &e = entries_[k];
        ImGui::PushID(k);
        if (ImGui::Selectable("", k == clicked_ || (!e.is_dir && e.name == filename), ImGuiSelectableFlags_AllowDoubleClick | ImGuiSelectableFlags_DontClosePopups))
        {
          clicked = k;
          if (ImGui::IsMouseDoubleClicked(0)) activated = k;
        }
        ImGui::SameLine();
        ImGui::TextUnformatted(e.is_dir ? "[D]" : "[F]");
        ImGui::SameLine();
        ImGui::TextUnformatted(e.name.c_str());
        ImGui::PopID();
      }
    }
    ImGui::EndChild();
    if (activated >= 0)
    {
      // A copy, since activate can relist, which would leave a reference into entries_ dangling.
      const dir_entry e = entries_[activated];
      activate(e);
    }
    else if (clicked >= 0)
    {
      click(entries_[clicked]);
      clicked_ = clicked;
    }
    if (!message_.empty()) ImGui::TextColored(ImVec4(1.0f, 0.4f, 0.4f, 1.0f), "%s", message_.c_str());
    if (asking_overwrite())
    {
      ImGui::Text("Overwrite \"%s\"?", fs::path(overwrite_path_).filename().string().c_str());
      ImGui::SameLine();
      if (ImGui::Button("Overwrite")) answer_overwrite(true);
      ImGui::SameLine();
      if (ImGui::Button("Cancel##Overwrite")) answer_overwrite(false);
    }
    else if (open_)
    {
      const float buttons = 150 + (extensions_.empty() ? 0 : 160);
      ImGui::SetNextItemWidth(std::max(100.0f, ImGui::GetContentRegionAvail().x - buttons));
      if (ImGui::InputText("##FileName", &filename, ImGuiInputTextFlags_EnterReturnsTrue)) confirm();
      if (!extensions_.empty())
      {
        std::string all;
        for (const std::string &e : extensions_) all += (all.empty() ? "*" : ", *") + e;
        // Items line up with filter_: 0 is the joined list, such as "*.toml, *.exr", and k is the
        // k-th extension.
        std::vector<std::string> items = { all };
        for (const std::string &e : extensions_) items.push_back("*" + e);
        ImGui::SameLine();
        ImGui::SetNextItemWidth(150);
        if (ImGui::BeginCombo("##Filter", items[filter_].c_str()))
        {
          for (int k = 0; k < int(items.size()); ++k)
            if (ImGui::Selectable(items[k].c_str(), k == filter_)) set_filter(k);
          ImGui::EndCombo();
        }
      }
      ImGui::SameLine();
      if (ImGui::Button("OK")) confirm();
      ImGui::SameLine();
      if (ImGui::Button("Cancel")) close();
    }
    if ((flags_ & close_on_escape) && ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows) && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape)))
      close();
  }
  if (!keep) close();
  // Must run between BeginPopupModal and EndPopup, which is why close leaves this step to display.
  if (!open_) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
}
