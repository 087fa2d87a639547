#pragma once

// Safe replacement of a file: the new contents go to a temporary file in
// the target's directory, which is flushed and renamed over the target only
// once complete. A signal, a full disk or a second writer never leaves a
// partial file under the target's name, and the old file stays until the
// new one replaces it.
//
// The target is the file a symbolic link points to (the link stays); it
// must be absent or a regular file that may be written, never a directory,
// pipe or device. A replaced file keeps its permissions. A temporary is
// named ".<name>.qx3-<n>.tmp", n being the first number that no live
// writer of the same file holds, and is locked (flock) while it is
// written: every temporary left by a writer that died is removed by the
// next save of the same file, one that a live writer holds is left alone.

#include <cstddef>
#include <ios>
#include <string>
#include <system_error>

// a save that failed: an I/O failure whose message says what and why
struct atomic_file_error : std::ios_base::failure
{
  atomic_file_error(const std::string &why, int err)
  : std::ios_base::failure(why, std::error_code(err, std::generic_category())), why(why) {}
  const char *what() const noexcept override { return why.c_str(); }

private:
  std::string why;
};

class atomic_file
{
public:
  // resolves the target, removes stale temporaries and creates a fresh one;
  // throws atomic_file_error when path cannot be replaced. With replace
  // false, path must not exist (not even as a link), and commit never
  // replaces a file that appeared meanwhile.
  explicit atomic_file(const std::string &path, bool replace = true);
  // removes the temporary unless committed
  ~atomic_file();
  atomic_file(const atomic_file &) = delete;
  atomic_file &operator=(const atomic_file &) = delete;

  // the path as given, the file that is replaced, and the temporary
  const std::string &path() const { return path_; }
  const std::string &target() const { return target_; }
  const std::string &temporary() const { return temporary_; }
  // the temporary, open for writing (other writers may open it by name)
  int fd() const { return fd_; }

  // appends to the temporary; throws atomic_file_error
  void write(const void *data, std::size_t size);
  // flushes the temporary and renames it over the target; throws
  // atomic_file_error (the temporary is then removed)
  void commit();
  // removes the temporary; the target stays as it was
  void discard();

private:
  [[noreturn]] void fail(int err);

  std::string path_, target_, temporary_;
  bool replace_ = true;
  int fd_ = -1;
};

// replaces path by text; throws atomic_file_error
void atomic_write_file(const std::string &path, const std::string &text);

// empty when path can be replaced (checked by creating and removing a
// temporary beside its target), else the reason
std::string atomic_file_problem(const std::string &path);
