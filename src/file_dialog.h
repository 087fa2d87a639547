// The GUI's own file dialog: a modal ImGui window that lists a directory
// (directories first, files filtered by extension), changes directory, and
// optionally creates directories and takes a typed file name.
#pragma once

#include <chrono>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// file-system side, usable without a window

struct dir_entry
{
  std::string name; // ".." for the parent
  bool is_dir = false;
};

// true when name ends with one of the extensions (each with its dot, e.g.
// ".toml"), ignoring case; every name matches an empty list
bool file_has_extension(const std::string &name, const std::vector<std::string> &extensions);

// the entries of a directory: ".." first (unless dir is the root), then the
// directories, then the files with one of the extensions, each group sorted
// by name. Entries that cannot be examined are left out. False with a
// reason in error when the directory cannot be read (the list then holds
// only "..").
bool list_directory(const std::string &dir, const std::vector<std::string> &extensions, std::vector<dir_entry> &entries, std::string &error);

// a name that can be created in a directory: not empty, not "." or "..",
// without '/' or NUL
bool valid_file_name(const std::string &name);

// dir/name made absolute and normal ("a/b/.." is "a", no trailing '/')
std::string join_path(const std::string &dir, const std::string &name);

// dir made absolute and normal
std::string normal_directory(const std::string &dir);

// creates the directory dir/name; false with a reason in error when the
// name is invalid or the directory cannot be created (or already exists)
bool create_directory(const std::string &dir, const std::string &name, std::string &error);

// ---------------------------------------------------------------------------
// the dialog

class file_dialog
{
public:
  enum
  {
    close_on_escape = 1,    // Escape closes the dialog
    enter_new_filename = 2, // a file name can be typed
    create_new_dir = 4,     // a directory can be created
    confirm_overwrite = 8,  // choosing an existing file asks first
  };

  // starts in the working directory
  explicit file_dialog(int flags = 0);

  void set_title(const std::string &title);
  const std::string &title() const { return title_; }
  // extensions with their dots, e.g. { ".toml", ".exr" }; empty shows all
  void set_type_filters(const std::vector<std::string> &extensions);
  void set_directory(const std::string &dir);
  const std::string &directory() const { return dir_; }

  void open();
  void close();
  bool is_open() const { return open_; }
  // just opened: the window needs more frames to appear (the GUI library
  // hides a popup in its first frame) and to dim the view behind it, so
  // the GUI draws frames until this is false instead of waiting for input
  bool opening() const;

  // draws the dialog while it is open; call once a frame
  void display();

  bool has_selected() const { return has_selected_; }
  // the chosen file's absolute path
  const std::string &get_selected() const { return selected_; }
  void clear_selected();

  // the dialog's actions, as its widgets call them

  // re-reads the directory
  void refresh();
  // the listing of the chosen filter
  const std::vector<dir_entry> &entries() const { return entries_; }
  // a single click: a file's name goes to the name field
  void click(const dir_entry &e);
  // a double click: enters a directory, chooses a file
  void activate(const dir_entry &e);
  // the name field's text
  std::string filename;
  // OK: a directory name enters it, an acceptable file name chooses it
  void confirm();
  // the answer to the overwrite question
  void answer_overwrite(bool overwrite);
  bool asking_overwrite() const { return !overwrite_path_.empty(); }
  // creates a directory in the current one and lists it
  bool make_directory(const std::string &name);
  // what went wrong last, shown in the dialog ("" when nothing)
  const std::string &message() const { return message_; }
  // the filter: 0 all the extensions, k the k-th alone; lists again
  void set_filter(int k);
  int filter() const { return filter_; }

private:
  int flags_;
  std::string title_;
  std::vector<std::string> extensions_;
  std::string dir_;
  std::vector<dir_entry> entries_;
  std::string message_;
  bool open_ = false;
  bool open_popup_ = false;
  // frames drawn since open(), and when it was called
  int frames_open_ = 0;
  std::chrono::steady_clock::time_point opened_at_;
  bool has_selected_ = false;
  std::string selected_;
  std::string overwrite_path_;
  std::string new_dir_name_;
  bool new_dir_open_ = false;
  int filter_ = 0;
  int clicked_ = -1;

  void choose(const std::string &path);
  std::vector<std::string> active_extensions() const;
};
