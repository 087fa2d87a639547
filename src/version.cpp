/*
 * Builds two texts for people to read: a list of compiler and library versions, and the licence
 * notices that go with them. The version text is put together afresh on each call from macros in
 * the included headers, plus zlib's own run-time answer and the OpenGL string the caller passes
 * in. The notices are string literals, tied to their headings by one table, and a loop over that
 * table joins them in order. The joined licence text is built on the first request and kept, so
 * later requests copy it.
 */
#include "version.h"

// mpreal.h must come before mpfr.h
#include <mpreal.h>
#include <mpfr.h>
#include <gmp.h>
#include <toml.hpp>
#include <zlib.h>
#include <OpenEXR/OpenEXRConfig.h>
#include <SDL2/SDL_version.h>
#include <glm/glm.hpp>
#include <glad/gles2.h>
#include <imgui.h>

// The pointer itself is not const, which gives it external linkage and matches the extern
// declaration in the header. Writing const after the star here alone would conflict with that
// declaration.
const char *quellorax_3_version_string = "1.2";

namespace
{

// Joins three numbers with dots and no padding, so 4, 2 and 1 give "4.2.1". The long parameters
// take the plain integer macros of the libraries and compilers without a cast at the call.
std::string dotted(long a, long b, long c)
{
  return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

// Picks one branch while compiling, from the macros the compiler predefines. The clang test has to
// come first, because clang defines __GNUC__ too and would otherwise be reported as gcc. The
// result has no line feed; version() adds it.
std::string compiler_line()
{
#if defined(__clang__)
  return "clang version " + dotted(__clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return "gcc version " + dotted(__GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#elif defined(_MSC_FULL_VER)
  // _MSC_VER packs major and minor into one number, and _MSC_FULL_VER puts a five-digit build
  // number after it. With 1930 and 193030705 the line reads 19.30.30705. A minor number below ten
  // is printed without its leading zero, so 1900 gives 19.0.
  return "msvc version " + dotted(_MSC_VER / 100, _MSC_VER % 100, _MSC_FULL_VER % 100000);
#else
  return "unknown compiler version unknown";
#endif
}

} // namespace

// Appends one piece after another to a local string, so the order of the statements is the order
// of the lines. The gl_version text is copied into the result, so the caller's buffer need only
// last until the return.
std::string version(const char *gl_version)
{
  std::string s;
  s += "quellorax-3 version ";
  s += quellorax_3_version_string;
  s += "\n";
  s += "\n";
  s += compiler_line() + "\n";
  // The numbers come from the header, so this names the GMP the program was compiled with. A
  // different shared library loaded at run time would not show here. The same holds for the other
  // lines built from macros.
  s += "gmp version " + dotted(__GNU_MP_VERSION, __GNU_MP_VERSION_MINOR, __GNU_MP_VERSION_PATCHLEVEL) + "\n";
  s += "mpfr version " + dotted(MPFR_VERSION_MAJOR, MPFR_VERSION_MINOR, MPFR_VERSION_PATCHLEVEL) + "\n";
  s += "mpfrc++ version " + dotted(MPREAL_VERSION_MAJOR, MPREAL_VERSION_MINOR, MPREAL_VERSION_PATCHLEVEL) + "\n";
  // the installed toml11 headers record no source revision
  s += "toml11 version " + dotted(TOML11_VERSION_MAJOR, TOML11_VERSION_MINOR, TOML11_VERSION_PATCH) + " (unknown)\n";
  // A call rather than a macro, so this reports the zlib library in use at run time. The
  // std::string at the start is needed because a literal and a char pointer cannot be added
  // together.
  s += std::string("zlib version ") + zlibVersion() + "\n";
  s += std::string("openexr version ") + OPENEXR_VERSION_STRING + "\n";
  s += "sdl2 version " + dotted(SDL_MAJOR_VERSION, SDL_MINOR_VERSION, SDL_PATCHLEVEL) + "\n";
  // no clew line: the OpenCL entry points come from the system's loader
  s += "glm version " + dotted(GLM_VERSION_MAJOR, GLM_VERSION_MINOR, GLM_VERSION_PATCH) + "." + std::to_string(GLM_VERSION_REVISION) + "\n";
  s += std::string("glad version ") + GLAD_GENERATOR_VERSION + "\n";
  // Debian's library records no source revision
  s += std::string("imgui version ") + IMGUI_VERSION + " (unknown)\n";
  // A fixed line, agreeing with the notice for imgui-filebrowser below; if that component is ever
  // built in, both have to change.
  s += "imgui-filebrowser version none (the program's own file dialog)\n";
  s += "\n";
  s += "opengl version ";
  // The conditional is evaluated before the append. Without it a null gl_version would be read as
  // a string, which is undefined. An empty string is not replaced by "unknown" and leaves the line
  // without a version.
  s += gl_version ? gl_version : "unknown";
  s += "\n";
  return s;
}

namespace
{

// Each notice is kept in its own literal (compilers limit the length of one
// literal); the leading line feed after the opening delimiter is dropped.

const char *const own_notice = R"QX(
quellorax-3 renders escape-time fractals at extreme magnification.
Copyright (C) 2026 the quellorax-3 authors

This program is free software: you can redistribute it and/or modify
it under the terms of the GNU General Public License as published by
the Free Software Foundation, either version 3 of the License, or
(at your option) any later version.

This program is distributed in the hope that it will be useful,
but WITHOUT ANY WARRANTY; without even the implied warranty of
MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.  See the
GNU General Public License for more details.

You should have received a copy of the GNU General Public License
along with this program.  If not, see <https://www.gnu.org/licenses/>.
)QX";

// The raw string keeps line breaks, quotes and indentation exactly as typed, so re-indenting the
// text here would alter the notice. The literal ends only at a closing parenthesis followed by QX
// and a quote, so the brackets and quotes inside need no escapes.
const char *const gmp_notice = R"QX(
Copyright 1991, 1993-1997, 1999-2016, 2020 Free Software Foundation, Inc.

This file is part of the GNU MP Library.

The GNU MP Library is free software; you can redistribute it and/or modify
it under the terms of either:

  * the GNU Lesser General Public License as published by the Free
    Software Foundation; either version 3 of the License, or (at your
    option) any later version.

or

  * the GNU General Public License as published by the Free Software
    Foundation; either version 2 of the License, or (at your option) any
    later version.

or both in parallel, as here.

The GNU MP Library is distributed in the hope that it will be useful, but
WITHOUT ANY WARRANTY; without even the implied warranty of MERCHANTABILITY
or FITNESS FOR A PARTICULAR PURPOSE.  See the GNU General Public License
for more details.

You should have received copies of the GNU General Public License and the
GNU Lesser General Public License along with the GNU MP Library.  If not,
see https://www.gnu.org/licenses/.
)QX";

const char *const mpfr_notice = R"QX(
Copyright 1999-2023 Free Software Foundation, Inc.
Contributed by the AriC and Caramba projects, INRIA.

This file is part of the GNU MPFR Library.

The GNU MPFR Library is free software; you can redistribute it and/or modify
it under the terms of the GNU Lesser General Public License as published by
the Free Software Foundation; either version 3 of the License, or (at your
option) any later version.

The GNU MPFR Library is distributed in the hope that it will be useful, but
WITHOUT ANY WARRANTY; without even the implied warranty of MERCHANTABILITY
or FITNESS FOR A PARTICULAR PURPOSE.  See the GNU Lesser General Public
License for more details.

You should have received a copy of the GNU Lesser General Public License
along with the GNU MPFR Library; see the file COPYING.LESSER.  If not, see
https://www.gnu.org/licenses/ or write to the Free Software Foundation, Inc.,
51 Franklin St, Fifth Floor, Boston, MA 02110-1301, USA.
)QX";

// Holds the contributor list and both licensing options as well as the GPL statement, since the
// block is shown whole.
const char *const mpfrcxx_notice = R"QX(
MPFR C++: Multi-precision floating point number class for C++.
Based on MPFR library:    http://mpfr.org

Project homepage:    http://www.holoborodko.com/pavel/mpfr
Contact e-mail:      pavel@holoborodko.com

Copyright (c) 2008-2022 Pavel Holoborodko

Contributors:
Dmitriy Gubanov, Konstantin Holoborodko, Brian Gladman,
Helmut Jarausch, Fokko Beekhof, Ulrich Mutze, Heinz van Saanen,
Pere Constans, Peter van Hoof, Gael Guennebaud, Tsai Chia Cheng,
Alexei Zubanov, Jauhien Piatlicki, Victor Berger, John Westwood,
Petr Aleksandrov, Orion Poplawski, Charles Karney, Arash Partow,
Rodney James, Jorge Leitao, Jerome Benoit, Michal Maly.

Licensing:
(A) MPFR C++ is under GNU General Public License ("GPL").

(B) Non-free licenses may also be purchased from the author, for users who
    do not want their programs protected by the GPL.

    The non-free licenses are for users that wish to use MPFR C++ in
    their products but are unwilling to release their software
    under the GPL (which would require them to release source code
    and allow free redistribution).

    Such users can purchase an unlimited-use license from the author.
    Contact us for more details.

GNU General Public License ("GPL") copyright permissions statement:
**************************************************************************
This program is free software: you can redistribute it and/or modify
it under the terms of the GNU General Public License as published by
the Free Software Foundation, either version 3 of the License, or
(at your option) any later version.

This program is distributed in the hope that it will be useful,
but WITHOUT ANY WARRANTY; without even the implied warranty of
MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.  See the
GNU General Public License for more details.

You should have received a copy of the GNU General Public License
along with this program.  If not, see <http://www.gnu.org/licenses/>.
)QX";

const char *const toml11_notice = R"QX(
The MIT License (MIT)

Copyright (c) 2017 Toru Niina

Permission is hereby granted, free of charge, to any person obtaining a copy
of this software and associated documentation files (the "Software"), to deal
in the Software without restriction, including without limitation the rights
to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
copies of the Software, and to permit persons to whom the Software is
furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in
all copies or substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN
THE SOFTWARE.
)QX";

const char *const zlib_notice = R"QX(
Copyright (C) 1995-2022 Jean-loup Gailly and Mark Adler

This software is provided 'as-is', without any express or implied
warranty.  In no event will the authors be held liable for any damages
arising from the use of this software.

Permission is granted to anyone to use this software for any purpose,
including commercial applications, and to alter it and redistribute it
freely, subject to the following restrictions:

1. The origin of this software must not be misrepresented; you must not
   claim that you wrote the original software. If you use this software
   in a product, an acknowledgment in the product documentation would be
   appreciated but is not required.
2. Altered source versions must be plainly marked as such, and must not be
   misrepresented as being the original software.
3. This notice may not be removed or altered from any source distribution.

Jean-loup Gailly        Mark Adler
jloup@gzip.org          madler@alumni.caltech.edu
)QX";

const char *const openexr_notice = R"QX(
Copyright (c) 2002-2018 Industrial Light & Magic, a division of Lucas Digital Ltd. LLC
Copyright (c) 2019 Academy Software Foundation
Copyright (c) 2020 Contributors to the OpenEXR Project

All rights reserved.

Redistribution and use in source and binary forms, with or without
modification, are permitted provided that the following conditions are
met:
*       Redistributions of source code must retain the above copyright
notice, this list of conditions and the following disclaimer.
*       Redistributions in binary form must reproduce the above
copyright notice, this list of conditions and the following disclaimer
in the documentation and/or other materials provided with the
distribution.
*       Neither the name of Industrial Light & Magic nor the names of
its contributors may be used to endorse or promote products derived
from this software without specific prior written permission.

THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS AND CONTRIBUTORS
"AS IS" AND ANY EXPRESS OR IMPLIED WARRANTIES, INCLUDING, BUT NOT
LIMITED TO, THE IMPLIED WARRANTIES OF MERCHANTABILITY AND FITNESS FOR
A PARTICULAR PURPOSE ARE DISCLAIMED. IN NO EVENT SHALL THE COPYRIGHT
OWNER OR CONTRIBUTORS BE LIABLE FOR ANY DIRECT, INDIRECT, INCIDENTAL,
SPECIAL, EXEMPLARY, OR CONSEQUENTIAL DAMAGES (INCLUDING, BUT NOT
LIMITED TO, PROCUREMENT OF SUBSTITUTE GOODS OR SERVICES; LOSS OF USE,
DATA, OR PROFITS; OR BUSINESS INTERRUPTION) HOWEVER CAUSED AND ON ANY
THEORY OF LIABILITY, WHETHER IN CONTRACT, STRICT LIABILITY, OR TORT
(INCLUDING NEGLIGENCE OR OTHERWISE) ARISING IN ANY WAY OUT OF THE USE
OF THIS SOFTWARE, EVEN IF ADVISED OF THE POSSIBILITY OF SUCH DAMAGE.

OpenEXR uses Imath, which is published under the same terms:
Copyright (c) 2005 Industrial Light & Magic, a division of Lucas Digital Ltd. LLC
Copyright (c) 2020 Academy Software Foundation
Copyright (c) 2020 Contributors to the OpenEXR Project
)QX";

const char *const sdl2_notice = R"QX(
Simple DirectMedia Layer
Copyright (C) 1997-2023 Sam Lantinga <slouken@libsdl.org>

This software is provided 'as-is', without any express or implied
warranty.  In no event will the authors be held liable for any damages
arising from the use of this software.

Permission is granted to anyone to use this software for any purpose,
including commercial applications, and to alter it and redistribute it
freely, subject to the following restrictions:

1. The origin of this software must not be misrepresented; you must not
   claim that you wrote the original software. If you use this software
   in a product, an acknowledgment in the product documentation would be
   appreciated but is not required.
2. Altered source versions must be plainly marked as such, and must not be
   misrepresented as being the original software.
3. This notice may not be removed or altered from any source distribution.
)QX";

// A statement instead of a licence. It keeps the clew heading in the licence text with an
// explanation under it, and must be replaced by the real notice if clew is ever compiled in.
const char *const clew_notice = R"QX(
This build does not include clew: it links the system's OpenCL loader.
)QX";

const char *const glm_notice = R"QX(
OpenGL Mathematics (GLM)
Copyright (c) 2005-2015 G-Truc Creation <https://www.g-truc.net>

Permission is hereby granted, free of charge, to any person obtaining a copy
of this software and associated documentation files (the "Software"), to deal
in the Software without restriction, including without limitation the rights
to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
copies of the Software, and to permit persons to whom the Software is
furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in
all copies or substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN
THE SOFTWARE.
)QX";

// Covers three things in one literal: the glad generator, the loader it writes, and the Khronos
// registry the loader is generated from. The table has a single glad entry, so all three must stay
// in this text.
const char *const glad_notice = R"QX(
The MIT License (MIT)

Copyright (c) 2013-2022 David Herberth

Permission is hereby granted, free of charge, to any person obtaining a copy of
this software and associated documentation files (the "Software"), to deal in
the Software without restriction, including without limitation the rights to
use, copy, modify, merge, publish, distribute, sublicense, and/or sell copies of
the Software, and to permit persons to whom the Software is furnished to do so,
subject to the following conditions:

The above copyright notice and this permission notice shall be included in all
copies or substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS
FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR
COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER LIABILITY, WHETHER
IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT OF OR IN
CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.

The OpenGL ES 2 loader generated by glad is licensed (WTFPL OR CC0-1.0) AND
Apache-2.0; the Khronos registry it is generated from is

Copyright 2013-2022 The Khronos Group Inc.

Licensed under the Apache License, Version 2.0 (the "License");
you may not use this file except in compliance with the License.
You may obtain a copy of the License at

    https://www.apache.org/licenses/LICENSE-2.0

Unless required by applicable law or agreed to in writing, software
distributed under the License is distributed on an "AS IS" BASIS,
WITHOUT WARRANTIES OR CONDITIONS OF ANY KIND, either express or implied.
See the License for the specific language governing permissions and
limitations under the License.
)QX";

const char *const imgui_notice = R"QX(
The MIT License (MIT)

Copyright (c) 2014-2021 Omar Cornut

Permission is hereby granted, free of charge, to any person obtaining a copy
of this software and associated documentation files (the "Software"), to deal
in the Software without restriction, including without limitation the rights
to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
copies of the Software, and to permit persons to whom the Software is
furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in all
copies or substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE
SOFTWARE.
)QX";

// Like the clew text, this explains an absence so that the heading is not left with nothing under
// it.
const char *const imgui_filebrowser_notice = R"QX(
This build does not include imgui-filebrowser: its file dialogs are the program's own.
)QX";

// Ties a heading to its notice. Both members point to string literals, which last as long as the
// program, so nothing here is owned or freed.
struct section
{
  const char *heading;
  // Must not be null and must begin with one character that may be lost, because build_license()
  // starts reading at the second. A literal opened on the same line as its text would lose its
  // first letter.
  const char *notice;
};

// The order here is the order in the licence text, with the program's own notice first. The array
// takes its size from the entries and the loop visits them all, so a new notice needs only a row
// here.
const section sections[] =
{
  { "quellorax-3 license", own_notice },
  { "gmp license", gmp_notice },
  { "mpfr license", mpfr_notice },
  { "mpfrc++ license", mpfrcxx_notice },
  { "toml11 license", toml11_notice },
  { "zlib license", zlib_notice },
  { "openexr license", openexr_notice },
  { "sdl2 license", sdl2_notice },
  { "clew license", clew_notice },
  { "glm licence", glm_notice },
  { "glad license", glad_notice },
  { "imgui license", imgui_notice },
  { "imgui-filebrowser license", imgui_filebrowser_notice },
};

// Adds heading, gap, notice and gap for each section in turn. The gap is also added after the last
// one, so the text ends in blank lines.
std::string build_license()
{
  std::string s;
  for (const auto &sec : sections)
  {
    s += sec.heading;
    // One line feed ends the heading and the other two make two blank lines.
    s += "\n\n\n";
    s += sec.notice + 1; // skip the line feed after the delimiter
    // The notice already ends with a line feed, so all four of these show as blank lines.
    s += "\n\n\n\n";
  }
  return s;
}

} // namespace

// Returns a copy, so a caller may change its string without touching the stored text.
std::string license()
{
  // A function-local static is built once, on the first call, and the language makes other threads
  // that arrive meanwhile wait for it. If the build throws, for lack of memory, the next call
  // tries again.
  static const std::string text = build_license();
  return text;
}
