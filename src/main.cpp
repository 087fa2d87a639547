/*
 * Parses the command line, settles which single mode runs and prepares the global state that mode
 * needs. Help, version and source export finish before wisdom is touched; the other modes first
 * load it into wdom. The batch and interactive modes then build par in layers, first the persisted
 * state and then the input files in order, so later files build on earlier ones. Helpers return
 * the process exit status, which main0 passes straight on.
 */
#include <getopt.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SDL.h>
#include <toml.hpp>

#include "atomic_file.h"
#include "batch.h"
#include "gui.h"
#include "param.h"
#include "program.h"
#include "source.h"
#include "version.h"
#include "wisdom.h"
#include "wisdom_benchmark.h"

// These stay empty until initialize_paths has run.
std::string default_source_path;
std::string default_persistence_path;
std::string default_wisdom_path;

static void initialize_paths()
{
  pref_path = "";
  // With no flags SDL starts no subsystem, so this works without a display. If it fails, or no
  // path is returned, pref_path stays empty and the two default files are looked for in the
  // working directory.
  if (SDL_Init(0) == 0)
  {
    char *p = SDL_GetPrefPath("quellorax", "quellorax-3");
    if (p)
    {
      pref_path = p;
      // The string belongs to the caller and has to go back to SDL's own allocator.
      SDL_free(p);
    }
    SDL_Quit();
  }
  default_source_path = source_filename;
  // SDL ends the path with a separator, so the file name can be appended directly.
  default_persistence_path = pref_path + "persistence.qx.toml";
  default_wisdom_path = pref_path + "wisdom.toml";
}

static int print_mode_error(const char *program)
{
  std::fprintf(stderr, "%s: error: exactly one mode of operation must be specified\n", program);
  return 1;
}

static int print_load_parameter_error(const char *program, const char *path)
{
  std::fprintf(stderr, "%s: error: could not load parameter file '%s'\n", program, path);
  return 1;
}

// why a failure happened, in lines after its error: the TOML library's
// located message as it stands, anything else as one line after
// "<program>: <kind>: "
static std::string cause_lines(const char *program, const char *kind, const std::exception &e)
{
  std::string why = e.what();
  if (dynamic_cast<const toml::exception *>(&e))
  {
    // The result ends in a newline on both paths, so callers can print it with fputs.
    if (why.empty() || why.back() != '\n') why += "\n";
    return why;
  }
  return std::string(program) + ": " + kind + ": " + why + "\n";
}

// why a parameter file was refused, after the parameter-file error
static void print_load_parameter_cause(const char *program, const std::exception &e)
{
  std::fputs(cause_lines(program, "error", e).c_str(), stderr);
}

static int print_help(const char *program)
{
  std::printf(
    "usage:\n"
    "  %s [mode] [flags ...] [inputfile [inputfile ...]]\n"
    "modes of operation:\n"
    "  -h, --help                print this message and exit\n"
    "  -V, --version             print version information and exit\n"
    "  -i, --interactive         interactive graphical user interface\n"
    "  -b, --batch               command line batch processing\n"
    "  -W, --generate-wisdom     generate initial hardware configuration\n"
    "  -B, --benchmark-wisdom    benchmark hardware for optimal efficiency\n"
    "  -S, --export-source       export this program's source code\n"
    "    default location: %s\n"
    "flags:\n"
    "  -v, --verbose             increase verbosity\n"
    "  -q, --quiet               decrease verbosity\n"
    "  -p, --persistence file    path to persist state\n"
    "    default location: %s\n"
    "  -P, --no-persistence      don't persist state\n"
    "  -w, --wisdom file         path to wisdom\n"
    "    default location: %s\n"
    "input files are merged in command line order\n",
    program, default_source_path.c_str(), default_persistence_path.c_str(), default_wisdom_path.c_str());
  return 0;
}

static int print_version()
{
  std::fputs(version().c_str(), stdout);
  return 0;
}

static int export_source(const char *program)
{
  std::string why;
  if (write_source(source_filename.c_str(), &why))
  {
    return 0;
  }
  std::fprintf(stderr, "%s: error: %s\n", program, why.c_str());
  return 1;
}

// why holds the lines that say why a wisdom file that exists was not read
// (a missing file is no fault: the defaults are for it)
static int load_wisdom(const char *program, const std::string &path, std::string &why)
{
  why.clear();
  try
  {
    bool success = false;
    // wdom is replaced even when success comes back false; main0 later decides whether to keep,
    // enumerate or reset it.
    wdom = wisdom_load(path, success);
    if (! success)
    {
      // The file is opened again only to learn from errno why it was not loaded. O_NONBLOCK keeps
      // a named pipe from hanging the program here. If this open succeeds, why stays empty.
      const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0)
      {
        ::close(fd);
      }
      else if (errno != ENOENT)
      {
        why = std::string(program) + ": warning: " + path + ": " + std::strerror(errno) + "\n";
      }
    }
    return success ? 0 : 1;
  }
  catch (const std::exception &e)
  {
    why = cause_lines(program, "warning", e);
    // The exception came before wdom was assigned, so it is set to the defaults rather than left
    // as it was.
    wisdom_default(wdom);
    return 1;
  }
  catch (...)
  {
    wisdom_default(wdom);
    return 1;
  }
}

static int generate_wisdom(const char *program, const std::string &path)
{
  try
  {
    wdom = wisdom_enumerate(true);
    // A failed save that throws is reported in the same way as a failed enumeration.
    wisdom_save(wdom, path);
    return 0;
  }
  catch (const std::exception &e)
  {
    std::fprintf(stderr, "%s: error: could not generate wisdom file '%s'\n", program, path.c_str());
    std::fputs(cause_lines(program, "error", e).c_str(), stderr);
    return 1;
  }
  catch (...)
  {
    std::fprintf(stderr, "%s: error: could not generate wisdom file '%s'\n", program, path.c_str());
    return 1;
  }
}

static int benchmark_wisdom(const char *program, const std::string &path)
{
  // a wisdom that could not be saved is found out before the long benchmark
  const std::string unwritable = atomic_file_problem(path);
  if (! unwritable.empty())
  {
    std::fprintf(stderr, "%s: error: could not benchmark wisdom file '%s'\n", program, path.c_str());
    std::fprintf(stderr, "%s: error: %s\n", program, unwritable.c_str());
    return 1;
  }
  try
  {
    // The flag is const and true, so this mode offers no way to stop the benchmark through it.
    const std::atomic<bool> running(true);
    // The current wdom is the input as well as the result, so it must be loaded or enumerated
    // before this function is called.
    wdom = wisdom_benchmark(wdom, &running);
    wisdom_save(wdom, path);
    return 0;
  }
  catch (const std::exception &e)
  {
    std::fprintf(stderr, "%s: error: could not benchmark wisdom file '%s'\n", program, path.c_str());
    std::fputs(cause_lines(program, "error", e).c_str(), stderr);
    return 1;
  }
  catch (...)
  {
    std::fprintf(stderr, "%s: error: could not benchmark wisdom file '%s'\n", program, path.c_str());
    return 1;
  }
}

// an input file must exist and be readable; a missing one is an error
// why a parameter file cannot be read, or empty when it can
static std::string unreadable_file(const char *path)
{
  struct stat st;
  if (stat(path, &st) != 0)
  {
    return std::strerror(errno);
  }
  if (S_ISDIR(st.st_mode))
  {
    // Directories are refused explicitly because fopen in read mode can succeed on one, with the
    // error showing up only at the first read.
    return std::strerror(EISDIR);
  }
  // opening a pipe would block: the loader refuses it with its reason
  if (! S_ISREG(st.st_mode))
  {
    // An empty result means no objection, so the caller goes on to load_toml.
    return "";
  }
  // Opening the file tests the permissions, which stat does not; the handle is closed at once and
  // the loader opens the file for itself.
  std::FILE *f = std::fopen(path, "rb");
  if (! f)
  {
    return std::strerror(errno);
  }
  std::fclose(f);
  return "";
}

static int main0(int argc, char **argv)
{
  // A program can be started with an empty argument list, in which case a fixed name is used in
  // messages.
  const char *program = argc > 0 && argv[0] ? argv[0] : "quellorax-3";
  // This has to come before the options are acted on, because the help text and the fallbacks
  // below use the default paths.
  initialize_paths();
  bool help = false, version_mode = false, interactive = false, batch_mode = false;
  bool generate = false, benchmark = false, source = false;
  // Messages are printed while this is above 0, so one -q silences them and -q -v brings them
  // back.
  int verbosity = 1;
  std::string wisdom_path;
  std::string persistence_path;
  bool persistence = true;
  static const struct option long_options[] =
  {
    { "version", no_argument, nullptr, 'V' },
    { "help", no_argument, nullptr, 'h' },
    { "verbose", no_argument, nullptr, 'v' },
    { "quiet", no_argument, nullptr, 'q' },
    { "interactive", no_argument, nullptr, 'i' },
    { "batch", no_argument, nullptr, 'b' },
    { "persistence", required_argument, nullptr, 'p' },
    { "no-persistence", no_argument, nullptr, 'P' },
    { "wisdom", required_argument, nullptr, 'w' },
    { "generate-wisdom", no_argument, nullptr, 'W' },
    { "benchmark-wisdom", no_argument, nullptr, 'B' },
    { "export-source", no_argument, nullptr, 'S' },
    { nullptr, 0, nullptr, 0 }
  };
  optind = 1;
  int opt;
  while ((opt = getopt_long(argc, argv, "Vhvqibp:Pw:WBS", long_options, nullptr)) != -1)
  {
    switch (opt)
    {
      case 'V': version_mode = true; break;
      case 'h': help = true; break;
      case 'v': ++verbosity; break;
      case 'q': --verbosity; break;
      case 'i': interactive = true; break;
      case 'b': batch_mode = true; break;
      // The later option wins: -P -p file persists to the file, while -p file -P does not persist.
      case 'p': persistence = true; persistence_path = optarg; break;
      case 'P': persistence = false; break;
      case 'w': wisdom_path = optarg; break;
      case 'W': generate = true; break;
      case 'B': benchmark = true; break;
      case 'S': source = true; break;
      default: break;
    }
  }
  // Each flag adds 0 or 1, so -b -i gives 2 and is refused, but repeating -b still gives 1.
  const int modes = help + version_mode + interactive + batch_mode + generate + benchmark + source;
  if (modes == 0)
  {
    interactive = true;
  }
  else if (modes > 1)
  {
    return print_mode_error(program);
  }
  if (wisdom_path.empty())
  {
    wisdom_path = default_wisdom_path;
  }
  if (persistence && persistence_path.empty())
  {
    persistence_path = default_persistence_path;
  }
  if (help)
  {
    return print_help(program);
  }
  if (version_mode)
  {
    return print_version();
  }
  if (source)
  {
    return export_source(program);
  }
  // the system's OpenCL loader is linked: nothing to load here
  std::string wisdom_cause;
  // This also runs before generation and benchmarking, so those modes may first print a warning
  // about the file they are about to create.
  const int wisdom_result = load_wisdom(program, wisdom_path, wisdom_cause);
  if (verbosity > 0)
  {
    if (wisdom_result == 0)
    {
      std::printf("loaded wisdom %s\n", wisdom_path.c_str());
    }
    else
    {
      std::printf("%s: warning: could not load wisdom %s\n", program, wisdom_path.c_str());
      std::fputs(wisdom_cause.c_str(), stdout);
    }
    std::fflush(stdout);
  }
  if (generate)
  {
    return generate_wisdom(program, wisdom_path);
  }
  if (benchmark)
  {
    // without a wisdom file, benchmark what the enumeration finds
    if (wisdom_result != 0 && wdom.hardware.empty() && wdom.type.empty())
    {
      // Enumeration runs only when the failed load left both members empty; anything load_wisdom
      // did put there is benchmarked as it is.
      wdom = wisdom_enumerate(true);
    }
    return benchmark_wisdom(program, wisdom_path);
  }
  if (wisdom_result != 0)
  {
    std::fprintf(stderr, "%s: warning: generate/benchmark wisdom for optimal results\n", program);
    std::fprintf(stderr, "%s: warning: using default values\n", program);
    // A load that failed without an exception has not set the defaults yet.
    wisdom_default(wdom);
  }
  if (persistence)
  {
    try
    {
      // Persistence is optional: failing to load it gives at most a warning and startup continues,
      // whereas an input file that fails to load ends the program with status 1.
      par.load_toml(persistence_path);
      if (verbosity > 0)
      {
        std::fprintf(stderr, "loaded persistence %s\n", persistence_path.c_str());
      }
      // the interactive mode starts from a view it can render
      const std::string why = batch_mode ? "" : gui_view_problem(par);
      if (! why.empty())
      {
        gui_refuse("persistence " + persistence_path, why);
        // The refused view is dropped as a whole, so the input files are merged onto fresh
        // defaults.
        par = param();
      }
    }
    catch (const std::exception &e)
    {
      if (verbosity > 0)
      {
        std::fprintf(stderr, "%s: warning: failed to load persistnce %s\n", program, persistence_path.c_str());
        std::fputs(cause_lines(program, "warning", e).c_str(), stderr);
      }
    }
    catch (...)
    {
      if (verbosity > 0)
      {
        std::fprintf(stderr, "%s: warning: failed to load persistnce %s\n", program, persistence_path.c_str());
      }
    }
  }
  // getopt_long moves the non-option arguments to the end, so from optind on there are just input
  // files, even if some were given before a flag.
  for (int i = optind; i < argc; ++i)
  {
    const std::string unreadable = unreadable_file(argv[i]);
    if (! unreadable.empty())
    {
      print_load_parameter_error(program, argv[i]);
      std::fprintf(stderr, "%s: error: %s\n", program, unreadable.c_str());
      return 1;
    }
    try
    {
      // Loading into a copy keeps par intact if the file is refused. With files a, b and c where
      // the view of b is refused, c is merged onto the result of a.
      param next = par;
      next.load_toml(argv[i]);
      const std::string why = batch_mode ? "" : gui_view_problem(next);
      if (! why.empty())
      {
        gui_refuse(std::string("\"") + argv[i] + "\"", why);
        // A view that cannot be shown skips this file only; the remaining ones are still loaded.
        continue;
      }
      par = next;
    }
    catch (const std::exception &e)
    {
      print_load_parameter_error(program, argv[i]);
      print_load_parameter_cause(program, e);
      return 1;
    }
    catch (...)
    {
      return print_load_parameter_error(program, argv[i]);
    }
  }
  if (batch_mode)
  {
    return batch(verbosity, par, program);
  }
  // A null path tells gui that state is not to be persisted.
  return gui(program, persistence ? persistence_path.c_str() : nullptr);
}

int main(int argc, char **argv)
{
  return main0(argc, argv);
}
