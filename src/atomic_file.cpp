#include "atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const char temp_tag[] = ".qx3-";
const char temp_suffix[] = ".tmp";
// concurrent saves of one file
constexpr int max_slots = 1000;
// the part of a long file name kept in its temporary's name
constexpr std::size_t temp_name_part = 200;
// symbolic links followed before giving up
constexpr int max_links = 40;

[[noreturn]] void error(const std::string &why, int err)
{
  throw atomic_file_error(why, err);
}

[[noreturn]] void system_error(const std::string &path, int err)
{
  error(path + ": " + std::strerror(err), err);
}

// the directory part of p including its final slash, or empty
std::string directory_of(const std::string &p)
{
  const std::size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

std::string name_of(const std::string &p)
{
  const std::size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// the regular file or absent name that path stands for, following links
std::string resolve(const std::string &path)
{
  std::string p = path;
  for (int links = 0;; ++links)
  {
    const std::string name = name_of(p);
    if (name.empty() || name == "." || name == "..")
    {
      error("'" + path + "' is not a regular file", EISDIR);
    }
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0)
    {
      if (errno == ENOENT)
      {
        return p; // created; a missing directory shows when it is
      }
      system_error(path, errno);
    }
    if (S_ISLNK(st.st_mode))
    {
      if (links >= max_links)
      {
        system_error(path, ELOOP);
      }
      std::string link(std::size_t(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
      for (;;)
      {
        const ssize_t n = ::readlink(p.c_str(), &link[0], link.size());
        if (n < 0)
        {
          system_error(path, errno);
        }
        if (std::size_t(n) < link.size())
        {
          link.resize(std::size_t(n));
          break;
        }
        link.resize(link.size() * 2);
      }
      p = link.size() > 0 && link[0] == '/' ? link : directory_of(p) + link;
      continue;
    }
    if (! S_ISREG(st.st_mode))
    {
      error("'" + path + "' is not a regular file", S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    }
    // a file that may not be written is not replaced either
    if (::access(p.c_str(), W_OK) != 0)
    {
      system_error(path, errno);
    }
    return p;
  }
}

// path itself, which must not exist yet
std::string absent(const std::string &path)
{
  const std::string name = name_of(path);
  if (name.empty() || name == "." || name == "..")
  {
    error("'" + path + "' is not a regular file", EISDIR);
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0)
  {
    system_error(path, EEXIST);
  }
  if (errno != ENOENT)
  {
    system_error(path, errno);
  }
  return path;
}

// renames from to to unless to exists
int rename_new(const std::string &from, const std::string &to)
{
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
  {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS)
  {
    return -1;
  }
  // a file system without the flag: a new link fails as well when to exists
  if (::link(from.c_str(), to.c_str()) != 0)
  {
    return -1;
  }
  ::unlink(from.c_str());
  return 0;
}

// the start of every temporary name of target
std::string temp_prefix(const std::string &target)
{
  return directory_of(target) + "." + name_of(target).substr(0, temp_name_part) + temp_tag;
}

std::string slot_name(const std::string &prefix, int slot)
{
  return prefix + std::to_string(slot) + temp_suffix;
}

bool same_file(const struct stat &a, const struct stat &b)
{
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// removes the temporary tmp when its writer is gone: a live writer holds
// the lock on its temporary until it is renamed or removed. True when the
// name is free now.
bool remove_if_stale(const std::string &tmp)
{
  int fd = ::open(tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == EACCES)
  {
    // the mode of a write-only target
    fd = ::open(tmp.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0)
  {
    return errno == ENOENT;
  }
  bool freed = false;
  struct stat held, named;
  if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      ::lstat(tmp.c_str(), &named) == 0 && same_file(held, named))
  {
    freed = ::unlink(tmp.c_str()) == 0;
  }
  ::close(fd);
  return freed;
}

// true when name is a temporary name of the file whose temporaries start
// with base: the number as slot_name writes it
bool is_slot_name(const std::string &name, const std::string &base)
{
  const std::size_t tail = sizeof(temp_suffix) - 1;
  if (name.size() <= base.size() + tail || name.compare(0, base.size(), base) != 0 ||
      name.compare(name.size() - tail, tail, temp_suffix) != 0)
  {
    return false;
  }
  const std::string digits = name.substr(base.size(), name.size() - base.size() - tail);
  if (digits.size() > 1 && digits[0] == '0')
  {
    return false;
  }
  for (const char c : digits)
  {
    if (c < '0' || c > '9')
    {
      return false;
    }
  }
  return true;
}

// removes every temporary of the file with the temporary prefix whose
// writer is gone, except own
void remove_stale_temporaries(const std::string &prefix, const std::string &own)
{
  const std::string dir = directory_of(prefix), base = name_of(prefix);
  DIR *d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (! d)
  {
    return;
  }
  std::vector<std::string> stale;
  while (const struct dirent *e = ::readdir(d))
  {
    const std::string name = e->d_name;
    if (is_slot_name(name, base) && dir + name != own)
    {
      stale.push_back(dir + name);
    }
  }
  ::closedir(d);
  for (const std::string &tmp : stale)
  {
    remove_if_stale(tmp);
  }
}

} // namespace

atomic_file::atomic_file(const std::string &path, bool replace)
: path_(path)
, target_(replace ? resolve(path) : absent(path))
, replace_(replace)
{
  const std::string prefix = temp_prefix(target_);
  // private until it gets the mode of the file it replaces; a new file
  // gets the usual mode (umask applied)
  struct stat st;
  const bool existing = ::stat(target_.c_str(), &st) == 0;
  // the first slot that no live writer holds; a dead writer's temporary
  // there is removed first
  int slot = 0;
  for (int attempt = 0; slot < max_slots && attempt < 4 * max_slots && fd_ < 0; ++attempt)
  {
    const std::string tmp = slot_name(prefix, slot);
    const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, existing ? 0600 : 0666);
    if (fd < 0)
    {
      if (errno != EEXIST)
      {
        system_error(path, errno);
      }
      if (! remove_if_stale(tmp))
      {
        ++slot;
      }
      continue;
    }
    // held until the rename; a file system without locks goes without
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    {
      // another save took it for a dead writer's and removes it
      ::close(fd);
      continue;
    }
    struct stat held, named;
    if (::fstat(fd, &held) != 0 || held.st_nlink == 0 || ::lstat(tmp.c_str(), &named) != 0 || ! same_file(held, named))
    {
      ::close(fd);
      continue;
    }
    fd_ = fd;
    temporary_ = tmp;
  }
  if (fd_ < 0)
  {
    system_error(path, EEXIST);
  }
  // every other temporary of this file whose writer is gone
  remove_stale_temporaries(prefix, temporary_);
  if (existing)
  {
    // keep the owner where that is allowed, and the permissions
    if (::fchown(fd_, st.st_uid, st.st_gid) != 0)
    {
    }
    if (::fchmod(fd_, st.st_mode & 07777) != 0)
    {
      fail(errno);
    }
  }
}

atomic_file::~atomic_file()
{
  discard();
}

void atomic_file::fail(int err)
{
  discard();
  system_error(path_, err);
}

void atomic_file::write(const void *data, std::size_t size)
{
  const char *p = static_cast<const char *>(data);
  while (size > 0)
  {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0 && errno == EINTR)
    {
      continue;
    }
    if (n <= 0)
    {
      fail(n < 0 ? errno : EIO);
    }
    p += n;
    size -= std::size_t(n);
  }
}

void atomic_file::commit()
{
  if (fd_ < 0)
  {
    system_error(path_, EBADF);
  }
  if (::fsync(fd_) != 0)
  {
    fail(errno);
  }
  // renamed while still locked, so no other save takes it for stale
  if ((replace_ ? std::rename(temporary_.c_str(), target_.c_str()) : rename_new(temporary_, target_)) != 0)
  {
    fail(errno);
  }
  // the data is on disk already: a late close error changes nothing
  ::close(fd_);
  fd_ = -1;
  const std::string dir = directory_of(target_);
  const int d = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0)
  {
    ::fsync(d);
    ::close(d);
  }
}

void atomic_file::discard()
{
  if (fd_ >= 0)
  {
    // removed before the lock goes with the close
    ::unlink(temporary_.c_str());
    ::close(fd_);
    fd_ = -1;
  }
}

void atomic_write_file(const std::string &path, const std::string &text)
{
  atomic_file f(path);
  f.write(text.data(), text.size());
  f.commit();
}

std::string atomic_file_problem(const std::string &path)
{
  try
  {
    atomic_file f(path);
    f.discard();
    return "";
  }
  catch (const atomic_file_error &e)
  {
    return e.what();
  }
}
