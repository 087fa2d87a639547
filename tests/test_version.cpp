/*
 * Checks the texts returned by version() and license() against values put together here from
 * library macros, run-time calls and fixed tables. The version tests rebuild the expected lines,
 * compare them as a whole with the function's result, and then compare what the program prints for
 * -V with the same function. The licence tests cut the text into headings and notices by counting
 * empty lines, then look up each notice by its position. The helpers report a broken layout as a
 * non-fatal failure, so they still return a result while the calling test is marked as failed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <mpreal.h>
#include <gmp.h>
#include <toml.hpp>
#include <zlib.h>
#include <OpenEXR/OpenEXRConfig.h>
#include <SDL2/SDL_version.h>
#include <glm/glm.hpp>
#include <glad/gles2.h>
#include <imgui.h>

#include "testutil.h"
#include "version.h"

namespace
{

// The line feeds are dropped and empty lines are kept: "a\n\nb\n" gives "a", "" and "b", and an
// empty text gives no lines at all.
std::vector<std::string> split_lines(const std::string &s)
{
  // every line ends with a line feed; a missing final one is an error
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < s.size())
  {
    auto end = s.find('\n', start);
    if (end == std::string::npos)
    {
      // The fatal gtest macros need a function returning void, so the failure is only recorded
      // here and the unfinished rest is kept as a last line.
      ADD_FAILURE() << "text does not end with a line feed";
      lines.push_back(s.substr(start));
      break;
    }
    lines.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// the versions as the libraries report them at run time where they can
std::vector<std::string> expected_version_lines()
{
  // SDL_GetVersion reports the library that is linked at run time, which can differ from the
  // version in the headers.
  SDL_version sdl;
  SDL_GetVersion(&sdl);
  // Clang defines __GNUC__ as well, so it has to be tested first. For gcc, a __VERSION__ without a
  // space makes find return npos, and substr then keeps the whole string.
  std::string compiler;
#if defined(__clang__)
  compiler = "clang version " + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." + std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
  // __VERSION__ begins with major.minor.patch for gcc
  compiler = std::string("gcc version ") + std::string(__VERSION__).substr(0, std::string(__VERSION__).find(' '));
#endif
  // The text after the last space is the bare number, so "GLM: version a.b.c.d" becomes "a.b.c.d"
  // below.
  std::string glm_message = GLM_VERSION_MESSAGE; // "GLM: version a.b.c.d"
  // The order counts, because the lists are compared element by element. The OpenGL line is left
  // out since it depends on the argument; each case appends its own after the final empty line.
  return {
    "quellorax-3 version 1.2",
    "",
    compiler,
    std::string("gmp version ") + gmp_version,
    std::string("mpfr version ") + mpfr_get_version(),
    std::string("mpfrc++ version ") + MPREAL_VERSION_STRING,
    "toml11 version " + std::to_string(TOML11_VERSION_MAJOR) + "." + std::to_string(TOML11_VERSION_MINOR) + "." + std::to_string(TOML11_VERSION_PATCH) + " (unknown)",
    std::string("zlib version ") + zlibVersion(),
    "openexr version " + std::to_string(OPENEXR_VERSION_MAJOR) + "." + std::to_string(OPENEXR_VERSION_MINOR) + "." + std::to_string(OPENEXR_VERSION_PATCH) + OPENEXR_VERSION_EXTRA,
    "sdl2 version " + std::to_string(sdl.major) + "." + std::to_string(sdl.minor) + "." + std::to_string(sdl.patch),
    "glm version " + glm_message.substr(glm_message.rfind(' ') + 1),
    std::string("glad version ") + GLAD_GENERATOR_VERSION,
    std::string("imgui version ") + IMGUI_VERSION + " (unknown)",
    "imgui-filebrowser version none (the program's own file dialog)",
    "",
  };
}

} // namespace

TEST(Version, LinesMatchTheLibraries)
{
  auto expected = expected_version_lines();
  // A null gl stands for calling version() without an argument. An empty string is a different
  // case: it is printed as given, so the line ends in a space instead of "unknown".
  struct { const char *gl; std::string last; } cases[] =
  {
    { nullptr, "opengl version unknown" },
    { "OpenGL ES 3.2 Mesa 22.3.6", "opengl version OpenGL ES 3.2 Mesa 22.3.6" },
    { "", "opengl version " },
  };
  for (const auto &c : cases)
  {
    auto lines = split_lines(c.gl ? version(c.gl) : version());
    // Each case extends a fresh copy; appending to the shared list would carry one case's last
    // line into the next.
    auto want = expected;
    want.push_back(c.last);
    EXPECT_EQ(lines, want) << "gl_version " << (c.gl ? c.gl : "(null)");
  }
  EXPECT_EQ(std::string(quellorax_3_version_string), "1.2");
}

TEST(Version, ProgramPrintsItOnStandardOutput)
{
  // Starting at -1 makes the check for 0 fail if no exit status is ever stored.
  int status = -1;
  // Standard error is thrown away, so the version text has to arrive on standard output, byte for
  // byte. Comparing with version() without an argument means that no OpenGL version is known at
  // this point.
  const std::string out = run_command(shell_quote(QX_EXE) + " -V 2>/dev/null", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, version());
}

namespace
{

struct parsed_section
{
  std::string heading;
  std::vector<std::string> notice;
};

// Cut the licence text into sections: heading, two empty lines, the notice
// (no empty line at either end, never four empty lines in a row), four empty
// lines.
std::vector<parsed_section> parse_license(const std::string &text)
{
  // Index i walks over the lines once, and each pass of the loop below consumes one whole section
  // including its trailing gap.
  auto lines = split_lines(text);
  std::vector<parsed_section> out;
  size_t i = 0;
  while (i < lines.size())
  {
    parsed_section s;
    s.heading = lines[i++];
    EXPECT_FALSE(s.heading.empty()) << "section " << out.size();
    for (int k = 0; k < 2; ++k, ++i)
    {
      EXPECT_LT(i, lines.size());
      if (i < lines.size())
      {
        EXPECT_EQ(lines[i], "") << s.heading;
      }
    }
    // the notice runs up to the first run of four empty lines
    size_t end = i;
    // Shorter runs of empty lines stay inside the notice. Checking end + 3 first keeps all four
    // reads in range: with 10 lines of which the last four are empty, the loop stops at 6, because
    // 6 + 3 is still below 10.
    while (end < lines.size() && !(end + 3 < lines.size() && lines[end].empty() && lines[end + 1].empty() && lines[end + 2].empty() && lines[end + 3].empty()))
      ++end;
    EXPECT_LT(end, lines.size()) << s.heading << ": no four empty lines after it";
    s.notice.assign(lines.begin() + i, lines.begin() + std::min(end, lines.size()));
    EXPECT_FALSE(s.notice.empty()) << s.heading;
    // Calling front() or back() on an empty vector is undefined, so the edges are looked at only
    // when there is a notice.
    if (!s.notice.empty())
    {
      EXPECT_FALSE(s.notice.front().empty()) << s.heading;
      EXPECT_FALSE(s.notice.back().empty()) << s.heading;
    }
    // Skips the four empty lines. If no such run was found, end equals the number of lines and
    // this puts i past it, which ends the outer loop.
    i = end + 4;
    // the next heading follows directly: exactly four empty lines
    if (i < lines.size())
    {
      EXPECT_FALSE(lines[i].empty()) << "more than four empty lines after " << s.heading;
    }
    out.push_back(s);
  }
  return out;
}

// Puts the line feeds back, so that a phrase reaching over a line break, such as the one with
// "or\n(at your option)", can be found with a plain search.
std::string joined(const std::vector<std::string> &lines)
{
  std::string s;
  for (const auto &l : lines)
    s += l + "\n";
  return s;
}

} // namespace

TEST(License, SectionsInOrderWithTheirLayout)
{
  const std::string text = license();
  // The heading has 19 characters; with its own line feed and the two empty lines that makes 22.
  EXPECT_EQ(text.substr(0, 22), "quellorax-3 license\n\n\n");
  // The first of the five line feeds ends the last notice line, and the other four are the empty
  // lines that close every section, the last one included.
  EXPECT_EQ(text.substr(text.size() - 5), "\n\n\n\n\n");
  auto sections = parse_license(text);
  std::vector<std::string> headings;
  for (const auto &s : sections)
    headings.push_back(s.heading);
  const std::vector<std::string> want =
  {
    "quellorax-3 license", "gmp license", "mpfr license", "mpfrc++ license",
    "toml11 license", "zlib license", "openexr license", "sdl2 license",
    "clew license", "glm licence", "glad license", "imgui license",
    "imgui-filebrowser license",
  };
  EXPECT_EQ(headings, want);
  // A second call has to give the same text, so the first one may not use anything up.
  EXPECT_EQ(license(), text);
}

TEST(License, NoticesNameRightsHoldersAndGrants)
{
  auto sections = parse_license(license());
  // The table below indexes sections 0 to 12 directly, so a wrong count must stop the test here.
  ASSERT_EQ(sections.size(), 13u);
  // heading index, the package whose copyright file publishes the notice
  // (empty: the program itself or a library this build does not link), and
  // phrases the notice must hold; each phrase naming a rights holder must
  // also appear in the published copyright file
  struct { size_t index; const char *doc; std::vector<const char *> holders; std::vector<const char *> phrases; } cases[] =
  {
    { 0, "", {}, { "Copyright (C) 2026 the quellorax-3 authors", "either version 3 of the License, or\n(at your option) any later version.", "WITHOUT ANY WARRANTY" } },
    { 1, "libgmp10", { "Free Software Foundation, Inc." }, { "GNU Lesser General Public License", "either version 2 of the License", "WITHOUT ANY WARRANTY" } },
    { 2, "libmpfr6", { "Free Software Foundation, Inc." }, { "GNU Lesser General Public License", "version 3", "WITHOUT ANY WARRANTY" } },
    { 3, "libmpfrc++-dev", { "Pavel Holoborodko" }, { "GNU General Public License", "WITHOUT ANY WARRANTY" } },
    { 4, "libtoml11-dev", { "Toru Niina" }, { "Permission is hereby granted, free of charge", "THE SOFTWARE IS PROVIDED \"AS IS\"" } },
    { 5, "zlib1g", { "Jean-loup Gailly", "Mark Adler" }, { "This software is provided 'as-is'", "3. This notice may not be removed or altered from any source distribution." } },
    { 6, "libopenexr-dev", { "Industrial Light & Magic, a division of Lucas Digital Ltd. LLC", "Academy Software Foundation", "Contributors to the OpenEXR Project" }, { "Redistribution and use in source and binary forms", "EVEN IF ADVISED OF THE POSSIBILITY OF SUCH DAMAGE." } },
    { 7, "libsdl2-dev", { "Sam Lantinga" }, { "This software is provided 'as-is'", "3. This notice may not be removed or altered from any source distribution." } },
    { 8, "", {}, { "This build does not include clew" } },
    { 9, "libglm-dev", { "G-Truc Creation" }, { "Permission is hereby granted, free of charge", "THE SOFTWARE IS PROVIDED \"AS IS\"" } },
    { 10, "python3-glad", { "David Herberth" }, { "Permission is hereby granted, free of charge", "The Khronos Group Inc.", "Apache License, Version 2.0" } },
    { 11, "libimgui-dev", { "Omar Cornut" }, { "Permission is hereby granted, free of charge", "THE SOFTWARE IS PROVIDED \"AS IS\"" } },
    { 12, "", {}, { "This build does not include imgui-filebrowser: its file dialogs are the program's own." } },
  };
  for (const auto &c : cases)
  {
    const auto &s = sections[c.index];
    std::string notice = joined(s.notice);
    for (const char *p : c.phrases)
      EXPECT_NE(notice.find(p), std::string::npos) << s.heading << ": " << p;
    // Stays empty for sections without a package name, and the comparison with the published file
    // is then skipped; the notice itself is still searched.
    std::string published;
    if (*c.doc)
      published = read_file(std::string("/usr/share/doc/") + c.doc + "/copyright");
    for (const char *h : c.holders)
    {
      EXPECT_NE(notice.find(h), std::string::npos) << s.heading << ": " << h;
      if (!published.empty())
      {
        EXPECT_NE(published.find(h), std::string::npos) << c.doc << ": " << h;
      }
    }
    // a section for a library that is not linked is one line
    if (c.holders.empty() && c.index != 0)
    {
      EXPECT_EQ(s.notice.size(), 1u) << s.heading;
    }
  }
}
