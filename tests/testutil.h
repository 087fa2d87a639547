// Helpers shared by the tests: files, scratch directories, shell commands,
// the exact values of the number types in MPFR, and one formula phase as
// an independent truth.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <mpreal.h>

#include "complex.h"
#include "dual.h"
#include "floatexp.h"
#include "param.h"
#include "softfloat.h"

// ---------------------------------------------------------------------------
// files and directories

// the whole file, byte for byte ("" when it cannot be read)
inline std::string read_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string &path, const std::string &text)
{
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline bool file_exists(const std::string &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// the names in a directory but . and .., sorted
inline std::vector<std::string> list_dir(const std::string &path)
{
  std::vector<std::string> names;
  if (DIR *d = opendir(path.c_str()))
  {
    while (dirent *e = readdir(d))
    {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------
// the shell

// s as one word for the shell
inline std::string shell_quote(const std::string &s)
{
  std::string q = "'";
  for (char c : s)
  {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// runs cmd in the shell and returns its standard output; its wait status
// goes to *status (-1 when it could not be started)
inline std::string run_command(const std::string &cmd, int *status = nullptr)
{
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (! p)
  {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  const int s = pclose(p);
  if (status) *status = s;
  return out;
}

// a fresh directory /tmp/<prefix>XXXXXX ("" when it cannot be made)
inline std::string make_temp_dir(const std::string &prefix)
{
  std::string tmpl = "/tmp/" + prefix + "XXXXXX";
  return mkdtemp(&tmpl[0]) ? tmpl : std::string();
}

// removes path with everything below it; true when that worked
inline bool remove_tree(const std::string &path)
{
  return std::system(("rm -rf " + shell_quote(path)).c_str()) == 0;
}

// a fresh directory, removed with its contents at the end of the scope
struct temp_dir
{
  std::string path; // "" when it could not be made

  explicit temp_dir(const std::string &prefix = "qx-test-") : path(make_temp_dir(prefix)) {}
  ~temp_dir()
  {
    if (! path.empty()) remove_tree(path);
  }
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;

  std::string operator/(const std::string &name) const { return path + "/" + name; }
  std::vector<std::string> entries() const { return list_dir(path); }
};

// ---------------------------------------------------------------------------
// child processes

// Waits up to seconds for the child pid to end, with its status; a child
// still running then is killed (false).
inline bool wait_child(pid_t pid, int &status, int seconds)
{
  for (int i = 0; i < seconds * 10; ++i)
  {
    if (waitpid(pid, &status, WNOHANG) == pid) return true;
    usleep(100000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return false;
}

// ---------------------------------------------------------------------------
// exact values in MPFR, at precision prec (wide enough for the type)

inline mpfr::mpreal exact(float v, mpfr_prec_t prec) { return mpfr::mpreal(double(v), prec); }
inline mpfr::mpreal exact(double v, mpfr_prec_t prec) { return mpfr::mpreal(v, prec); }
inline mpfr::mpreal exact(long double v, mpfr_prec_t prec) { return mpfr::mpreal(v, prec); }

inline mpfr::mpreal exact(const floatexp &v, mpfr_prec_t prec)
{
  mpfr::mpreal r(double(v.val), prec);
  mpfr_mul_2si(r.mpfr_ptr(), r.mpfr_srcptr(), v.exp, MPFR_RNDN);
  return r;
}

// a normal softfloat or zero
inline mpfr::mpreal exact(const softfloat &v, mpfr_prec_t prec)
{
  const std::uint32_t b = v.se & 0x7FFFFFFFu;
  if (b == 0) return mpfr::mpreal(0, prec);
  const mpfr::mpreal r = mpfr::ldexp(mpfr::mpreal((unsigned long) v.m, prec), int(std::int64_t(b) - 0x3FFFFFFF - 32));
  return (v.se >> 31) ? -r : r;
}

// ---------------------------------------------------------------------------
// one phase of a hybrid formula from its power and flags

inline phybrid1 formula_phase(int power, bool abs_x = false, bool abs_y = false, bool neg_x = false, bool neg_y = false)
{
  phybrid1 h;
  h.abs_x = abs_x;
  h.abs_y = abs_y;
  h.neg_x = neg_x;
  h.neg_y = neg_y;
  h.power = power;
  return h;
}

// ---------------------------------------------------------------------------
// one phase of a hybrid formula (fold, negate, power) evaluated plainly,
// independent of the engine; one is the value 1 in R (it sets the precision)

template <typename R> complex<R> phase_truth(const phybrid1 &h, complex<R> W, const R &one)
{
  if (h.abs_x && W.x < 0) W.x = -W.x;
  if (h.abs_y && W.y < 0) W.y = -W.y;
  if (h.neg_x) W.x = -W.x;
  if (h.neg_y) W.y = -W.y;
  complex<R> r(one, 0 * one);
  for (int k = 0; k < h.power; ++k) r = r * W;
  return r;
}

// ---------------------------------------------------------------------------
// the products of dual<4, T> (a b, s a, a s, sqr) against the element
// operations of their definitions, part by part; same(what, got, value,
// parts) reports a difference

template <typename T, typename Same>
void check_dual_products(const dual<4, T> &a, const dual<4, T> &b, const T &s, Same same)
{
  T w[4];
  for (int k = 0; k < 4; ++k) w[k] = a.dx[k] * b.x + a.x * b.dx[k];
  same("a b", a * b, a.x * b.x, w);
  for (int k = 0; k < 4; ++k) w[k] = s * a.dx[k];
  same("s a", s * a, s * a.x, w);
  for (int k = 0; k < 4; ++k) w[k] = a.dx[k] * s;
  same("a s", a * s, a.x * s, w);
  for (int k = 0; k < 4; ++k) w[k] = (2 * a.dx[k]) * a.x;
  same("sqr", sqr(a), sqr(a.x), w);
}
