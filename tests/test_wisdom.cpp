/*
 * Checks how number types and devices are recorded, chosen for a view, and carried through TOML
 * text and files. Results are mostly flattened to one string by the describe overloads, so a
 * single comparison covers names, numbers, order and the absence of extra entries. Lookup tests
 * feed two binary exponents, either literal or worked out by view_exponents, to wisdom_lookup and
 * compare the type and devices it picks. Reader tests go through from_text, while file tests use
 * the WisdomFile fixture, whose private directory also lets them see stray files. Bad content is
 * expected to throw; a missing file is instead reported through a flag.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mpreal.h>
#include <toml.hpp>

#include "testutil.h"
#include "wisdom.h"

namespace
{

// Permitting all five types leaves the choice to the limits and speeds in the wisdom. Tests that
// restrict the choice pass a smaller set.
const std::set<number_type> all_types = { nt_float, nt_double, nt_longdouble, nt_floatexp, nt_softfloat };

// Gives one line per group, then one per type, such as "group cpu0: [cpu0 -1 0]". Entries appear
// in iteration order, so expected strings depend on that order too. Speeds print with the stream's
// default six significant digits, so nearly equal speeds can look the same here.
std::string describe(const wisdom &w)
{
  std::ostringstream o;
  for (const auto &g : w.hardware)
  {
    o << "group " << g.first << ":";
    for (const auto &h : g.second)
      o << " [" << h.name << " " << h.platform << " " << h.device << "]";
    o << "\n";
  }
  for (const auto &t : w.type)
  {
    o << "type " << t.first << " " << t.second.mantissa << " " << t.second.exponent << ":";
    for (const auto &d : t.second.device)
      o << " [" << d.platform << " " << d.device << " " << d.speed << "]";
    o << "\n";
  }
  return o.str();
}

std::string describe(const wlookup &l)
{
  std::ostringstream o;
  // The range test keeps an unexpected type value from indexing outside nt_string; it prints "?"
  // and the comparison fails readably. A lookup that found nothing prints "none 0 0 0:" with no
  // space after the colon, since each device brings its own leading space.
  o << (l.nt >= nt_none && l.nt <= nt_softfloat ? nt_string[l.nt] : "?") << " " << l.mantissa << " " << l.exponent << " " << l.speed << ":";
  for (const auto &d : l.device)
    o << " [" << d.platform << " " << d.device << " " << d.speed << "]";
  return o.str();
}

// Malformed text leaves by exception from the extraction, so a caller either gets a complete
// wisdom or nothing.
wisdom from_text(const std::string &text)
{
  std::istringstream in(text);
  wisdom w;
  in >> w;
  return w;
}

// The two exponents of a view, computed here in MPFR: the pixel spacing
// 4 / (zoom * height) and the largest of the reference offset in pixels and
// the image diagonal, each as the binary exponent e with 2^(e-1) <= v < 2^e.
void view_exponents(const char *zoom, int width, int height, const char *offset, count_t &spacing_exp, count_t &precision_exp)
{
  using mpfr::mpreal;
  // Zoom and offset come as decimal text and stay in MPFR throughout, because a zoom such as
  // 1e2600000 is far beyond the range of a double.
  const mpfr_prec_t bits = 256;
  mpreal z(zoom, bits);
  mpreal spacing = mpreal(4, bits) / (z * mpreal(height, bits));
  mpreal off(offset, bits);
  mpreal pixels = abs(off) / spacing;
  // The diagonal sets a floor: with offset 0 the pixel distance is 0, yet the image itself still
  // needs enough mantissa to tell its pixels apart.
  mpreal diagonal = sqrt(mpreal(width, bits) * width + mpreal(height, bits) * height);
  mpreal precision = pixels > diagonal ? pixels : diagonal;
  // A spacing below one half has a negative exponent, and the lookup takes its size. At zoom 1 and
  // height 576 the spacing is 4/576, about 0.0069, which lies between 2^-8 and 2^-7, so e is -7
  // and 7 is returned.
  spacing_exp = std::abs(count_t(mpfr_get_exp(spacing.mpfr_srcptr())));
  precision_exp = mpfr_get_exp(precision.mpfr_srcptr());
}

// Gives each test a fresh directory, so comparing the full listing with the expected names reveals
// leftovers from a save without interference from other tests.
class WisdomFile : public ::testing::Test
{
protected:
  std::string dir;
  void SetUp() override
  {
    dir = make_temp_dir("qx-wisdom-");
    // A fatal failure in SetUp makes googletest skip the test body, so no test builds paths from
    // an empty directory name.
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override
  {
    ASSERT_TRUE(remove_tree(dir));
  }
};

} // namespace

TEST(Wisdom, NamesMapBackToNumberTypes)
{
  // Walks the name table by index, so the order of nt_string must match the numeric values of
  // number_type. A type added after index 5 is not covered until this bound grows.
  for (int i = 0; i <= 5; ++i)
    EXPECT_EQ(nt_from_string(nt_string[i]), number_type(i)) << nt_string[i];
  // Near misses in case, spacing and spelling must all give nt_none: the match is exact, with no
  // trimming.
  for (const char *s : { "", "Float", "long  double", "longdouble", "double ", " double", "floatexp2", "quad" })
    EXPECT_EQ(nt_from_string(s), nt_none) << "'" << s << "'";
}

TEST(Wisdom, DefaultIsTheCpuRendererWithBuiltinTypes)
{
  wisdom w;
  // A group present beforehand must be gone afterwards: wisdom_default replaces the contents
  // rather than adding to them, or "junk" would show up in the description.
  w.hardware["junk"] = {};
  wisdom_default(w);
  // long double bits from the language's own description of the type
  const int ld_mantissa = std::numeric_limits<long double>::digits;
  // Turns the largest exponent into a field width including the sign. With max_exponent 16384,
  // log2 is 14 and the width 15; by the same rule a double's 1024 gives 11.
  const int ld_exponent = int(std::lround(std::log2(double(std::numeric_limits<long double>::max_exponent)))) + 1;
  std::ostringstream want;
  // Type names stand in alphabetical order, not by speed, because that is the order in which
  // describe meets them.
  want << "group cpu0: [cpu0 -1 0]\n"
       << "type double 53 11: [-1 0 100]\n"
       << "type float 24 8: [-1 0 110]\n"
       << "type floatexp 24 24: [-1 0 30]\n"
       << "type long double " << ld_mantissa << " " << ld_exponent << ": [-1 0 10]\n"
       << "type softfloat 32 31: [-1 0 20]\n";
  EXPECT_EQ(describe(w), want.str());
#if defined(__x86_64__)
  // Literal values back up the derived ones, so a mistake in the derivation above cannot go
  // unnoticed on this platform.
  EXPECT_EQ(w.type["long double"].mantissa, 64);
  EXPECT_EQ(w.type["long double"].exponent, 15);
#endif
}

TEST(Wisdom, DefaultLookupFollowsTheZoom)
{
  wisdom w;
  wisdom_default(w);
  // The winner is the fastest type whose limits hold both exponents. At zoom 1e32 the spacing
  // exponent is 113, past float's 111, so double takes over. At zoom 1 with offset 100000 the
  // reference lies 14.4 million pixels away, exponent 24, one more than float's 23.
  struct { const char *zoom; const char *offset; const char *want; } cases[] =
  {
    { "1", "0", "float 24 8 110: [-1 0 110]" },
    { "1e20", "0", "float 24 8 110: [-1 0 110]" },
    { "1e32", "0", "double 53 11 100: [-1 0 100]" },
    { "1e300", "0", "double 53 11 100: [-1 0 100]" },
    { "1e302", "0", "floatexp 24 24 30: [-1 0 30]" },
    { "1e4000", "0", "floatexp 24 24 30: [-1 0 30]" },
    { "1e2600000", "0", "softfloat 32 31 20: [-1 0 20]" },
    // a reference far from the centre needs more mantissa than float has
    { "1", "100000", "double 53 11 100: [-1 0 100]" },
    { "1e10", "1e-1", "double 53 11 100: [-1 0 100]" },
    // ... or more than double has: long double is the only one with enough
    { "1e10", "1e6", "long double 64 15 10: [-1 0 10]" },
    { "1e10", "1e12", "none 0 0 0:" },
  };
  for (const auto &c : cases)
  {
    count_t se = 0, pe = 0;
    view_exponents(c.zoom, 1024, 576, c.offset, se, pe);
    EXPECT_EQ(describe(wisdom_lookup(w, all_types, se, pe)), c.want) << "zoom " << c.zoom << " offset " << c.offset << " exponents " << se << " " << pe;
  }
  // a new record's view: zoom 1 at 1024 by 576 gives exponents 7 and 11
  count_t se = 0, pe = 0;
  // Pins view_exponents itself to known numbers; the diagonal is about 1175 pixels, between 2^10
  // and 2^11, hence 11. Other tests use 7 and 11 as literals for this view.
  view_exponents("1", 1024, 576, "0", se, pe);
  EXPECT_EQ(se, 7);
  EXPECT_EQ(pe, 11);
  // far beyond every exponent range
  EXPECT_EQ(describe(wisdom_lookup(w, all_types, count_t(1) << 31, 11)), "none 0 0 0:");
  // The largest count_t shows that the limit test must not wrap around: an overflowing sum could
  // turn negative and let every type qualify.
  EXPECT_EQ(describe(wisdom_lookup(w, all_types, std::numeric_limits<count_t>::max(), 11)), "none 0 0 0:");
  // without the fast types the next best is taken
  EXPECT_EQ(describe(wisdom_lookup(w, { nt_longdouble, nt_softfloat }, 7, 11)), "softfloat 32 31 20: [-1 0 20]");
  // Finding nothing is an ordinary result, not an error: an empty set of permitted types and a
  // wisdom without entries both return nt_none, zeros and no devices.
  EXPECT_EQ(describe(wisdom_lookup(w, {}, 7, 11)), "none 0 0 0:");
  EXPECT_EQ(describe(wisdom_lookup(wisdom(), all_types, 7, 11)), "none 0 0 0:");
}

TEST(Wisdom, OneTypeInAFileForcesItUpToItsLimits)
{
  // largest spacing exponent and precision each built-in type allows
  struct { const char *name; int mantissa, exponent; count_t max_spacing, max_precision; } cases[] =
  {
    { "float", 24, 8, 111, 23 },
    { "double", 53, 11, 1007, 52 },
    { "long double", 64, 15, 16367, 63 },
    { "floatexp", 24, 24, (count_t(1) << 23) - 17, 23 },
    { "softfloat", 32, 31, (count_t(1) << 30) - 17, 31 },
  };
  for (const auto &c : cases)
  {
    std::ostringstream text;
    // The type name is written as a quoted key because "long double" contains a space, which a
    // bare TOML key cannot hold.
    text << "[hardware]\ncpu0 = [ { name = \"cpu0\", platform = -1, device = 0 } ]\n"
         << "[type.\"" << c.name << "\"]\nmantissa = " << c.mantissa << "\nexponent = " << c.exponent << "\n"
         << "device = [ { platform = -1, device = 0, speed = 1.5 } ]\n";
    const wisdom w = from_text(text.str());
    const number_type nt = nt_from_string(c.name);
    // Both limits are inclusive: for float, 111 with 23 passes, while 112 with 11 and 7 with 24
    // each fail on one limit alone. With a single type in the text there is no fallback, so a
    // failure must come back as nt_none.
    struct { count_t spacing, precision; bool ok; } probes[] =
    {
      { 7, 11, true },
      { c.max_spacing, c.max_precision, true },
      { c.max_spacing + 1, 11, false },
      { 7, c.max_precision + 1, false },
    };
    for (const auto &p : probes)
    {
      const wlookup l = wisdom_lookup(w, all_types, p.spacing, p.precision);
      EXPECT_EQ(l.nt, p.ok ? nt : nt_none) << c.name << " " << p.spacing << " " << p.precision;
      if (p.ok)
      {
        EXPECT_EQ(describe(l), std::string(c.name) + " " + std::to_string(c.mantissa) + " " + std::to_string(c.exponent) + " 1.5: [-1 0 1.5]");
      }
    }
  }
}

TEST(Wisdom, LookupChoosesDevicesAndTypes)
{
  // A group contributes only its best device, and a type's speed is the sum over groups. Two
  // devices of 10 and 20 in one group therefore give 20, while 10 and 300 in separate groups give
  // 310. Rows about exclusion give the unusable entry the higher speed where there is a rival, so
  // it would win if it were let in.
  struct { const char *what; const char *toml; const char *want; } cases[] =
  {
    {
      "the faster device of a group wins, whatever the order",
      "hardware.cpu0 = [ { name = 'a', platform = -1, device = 0 }, { name = 'b', platform = 0, device = 0 } ]\n"
      "type.float = { mantissa = 24, exponent = 8, device = [ { platform = -1, device = 0, speed = 10.0 }, { platform = 0, device = 0, speed = 20.0 } ] }\n",
      "float 24 8 20: [0 0 20]",
    },
    {
      "the same, devices listed the other way round",
      "hardware.cpu0 = [ { name = 'b', platform = 0, device = 0 }, { name = 'a', platform = -1, device = 0 } ]\n"
      "type.float = { mantissa = 24, exponent = 8, device = [ { platform = 0, device = 0, speed = 20.0 }, { platform = -1, device = 0, speed = 10.0 } ] }\n",
      "float 24 8 20: [0 0 20]",
    },
    {
      "among equal speeds the device matched last wins",
      "hardware.cpu0 = [ { name = 'a', platform = -1, device = 0 }, { name = 'b', platform = 0, device = 0 } ]\n"
      "type.float = { mantissa = 24, exponent = 8, device = [ { platform = -1, device = 0, speed = 20.0 }, { platform = 0, device = 0, speed = 20.0 } ] }\n",
      "float 24 8 20: [0 0 20]",
    },
    {
      "each group adds its best device, in group-name order",
      "hardware.gpu0 = [ { name = 'g', platform = 0, device = 1 } ]\n"
      "hardware.cpu0 = [ { name = 'c', platform = -1, device = 0 } ]\n"
      "type.float = { mantissa = 24, exponent = 8, device = [ { platform = 0, device = 1, speed = 300.0 }, { platform = -1, device = 0, speed = 10.0 } ] }\n",
      "float 24 8 310: [-1 0 10] [0 1 300]",
    },
    {
      "equal totals: the earlier name wins",
      "hardware.cpu0 = [ { name = 'c', platform = -1, device = 0 } ]\n"
      "type.float = { mantissa = 24, exponent = 8, device = [ { platform = -1, device = 0, speed = 50.0 } ] }\n"
      "type.double = { mantissa = 53, exponent = 11, device = [ { platform = -1, device = 0, speed = 50.0 } ] }\n",
      "double 53 11 50: [-1 0 50]",
    },
    {
      "a blank device (-1) is never chosen, so its type is no candidate",
      "hardware.cpu0 = [ { name = 'c', platform = -1, device = 0 } ]\n"
      "type.float = { mantissa = 24, exponent = 8, device = [ { platform = -1, device = 0, speed = -1.0 } ] }\n"
      "type.softfloat = { mantissa = 32, exponent = 31, device = [ { platform = -1, device = 0, speed = 0.5 } ] }\n",
      "softfloat 32 31 0.5: [-1 0 0.5]",
    },
    {
      "a zero speed is never chosen either",
      "hardware.cpu0 = [ { name = 'c', platform = -1, device = 0 } ]\n"
      "type.float = { mantissa = 24, exponent = 8, device = [ { platform = -1, device = 0, speed = 0.0 } ] }\n",
      "none 0 0 0:",
    },
    {
      "a device that no group holds is never chosen",
      "hardware.cpu0 = [ { name = 'c', platform = -1, device = 0 } ]\n"
      "type.float = { mantissa = 24, exponent = 8, device = [ { platform = 3, device = 0, speed = 900.0 } ] }\n"
      "type.double = { mantissa = 53, exponent = 11, device = [ { platform = -1, device = 0, speed = 1.0 } ] }\n",
      "double 53 11 1: [-1 0 1]",
    },
    {
      "a type name that is not a number type never qualifies",
      "hardware.cpu0 = [ { name = 'c', platform = -1, device = 0 } ]\n"
      "type.quad = { mantissa = 113, exponent = 15, device = [ { platform = -1, device = 0, speed = 900.0 } ] }\n"
      "type.none = { mantissa = 113, exponent = 15, device = [ { platform = -1, device = 0, speed = 900.0 } ] }\n",
      "none 0 0 0:",
    },
    {
      "an exponent beyond a 64-bit shift never qualifies",
      "hardware.cpu0 = [ { name = 'c', platform = -1, device = 0 } ]\n"
      "type.float = { mantissa = 24, exponent = 63, device = [ { platform = -1, device = 0, speed = 900.0 } ] }\n"
      "type.floatexp = { mantissa = 24, exponent = -1, device = [ { platform = -1, device = 0, speed = 900.0 } ] }\n"
      "type.softfloat = { mantissa = 32, exponent = 62, device = [ { platform = -1, device = 0, speed = 1.0 } ] }\n",
      "softfloat 32 62 1: [-1 0 1]",
    },
    {
      "no hardware at all",
      "hardware = {}\n"
      "type.float = { mantissa = 24, exponent = 8, device = [ { platform = -1, device = 0, speed = 1.0 } ] }\n",
      "none 0 0 0:",
    },
  };
  for (const auto &c : cases)
  {
    const wisdom w = from_text(c.toml);
    // Exponents 7 and 11 fit every built-in type, so limits do not disturb the rows about speed
    // and grouping.
    EXPECT_EQ(describe(wisdom_lookup(w, all_types, 7, 11)), c.want) << c.what;
  }
}

TEST(Wisdom, ReaderRejectsWrongStructure)
{
  const std::string good_hw = "[hardware]\ncpu0 = [ { name = 'c', platform = -1, device = 0 } ]\n";
  // Ends inside [type.float], so text appended after it belongs to that table; a top-level key has
  // to go before good_hw instead.
  const std::string good_ty = "[type.float]\nmantissa = 24\nexponent = 8\ndevice = [ { platform = -1, device = 0, speed = 1.0 } ]\n";
  // Each rejected row departs from the accepted text in one respect. The mantissa 4294967320 is
  // 2^32 + 24: cut down to 32 bits it would become a believable 24, so the reader has to check the
  // range before narrowing.
  struct { const char *what; std::string text; bool ok; } cases[] =
  {
    { "complete", good_hw + good_ty, true },
    { "unknown keys are ignored", "comment = 'x'\n" + good_hw + good_ty + "extra = 1\n", true },
    { "no type table", good_hw, false },
    { "no hardware table", good_ty, false },
    { "integer speed", good_hw + "[type.float]\nmantissa = 24\nexponent = 8\ndevice = [ { platform = -1, device = 0, speed = 1 } ]\n", false },
    { "float mantissa", good_hw + "[type.float]\nmantissa = 24.0\nexponent = 8\ndevice = []\n", false },
    { "entry without name", "[hardware]\ncpu0 = [ { platform = -1, device = 0 } ]\n" + good_ty, false },
    { "device without speed", good_hw + "[type.float]\nmantissa = 24\nexponent = 8\ndevice = [ { platform = -1, device = 0 } ]\n", false },
    { "group that is not an array", "[hardware]\ncpu0 = { name = 'c', platform = -1, device = 0 }\n" + good_ty, false },
    { "integer beyond int", good_hw + "[type.float]\nmantissa = 4294967320\nexponent = 8\ndevice = []\n", false },
    { "syntax error", good_hw + good_ty + "[[[\n", false },
  };
  for (const auto &c : cases)
  {
    if (c.ok)
    {
      EXPECT_NO_THROW(from_text(c.text)) << c.what;
    }
    else
    {
      EXPECT_ANY_THROW(from_text(c.text)) << c.what;
    }
  }
}

TEST_F(WisdomFile, SaveAndLoadRoundTrip)
{
  wisdom w;
  w.hardware["gpu0"] = { whardware{ "Some GPU (Some Platform)", 0, 0 } };
  w.hardware["cpu0"] = { whardware{ "cpu0", -1, 0 } };
  // Embedded quotes make the writer escape the name; unescaped, they would end the TOML string
  // early.
  w.hardware["other0"] = { whardware{ "a \"quoted\" name", 1, 2 }, whardware{ "second", 1, 3 } };
  // The speed 110 has no fractional part but must still be written as a float, since the reader
  // refuses an integer speed.
  w.type["float"] = wtype{ 24, 8, { wdevice{ 0, 0, 12345.678901234567 }, wdevice{ -1, 0, 110 } } };
  w.type["long double"] = wtype{ 64, 15, { wdevice{ -1, 0, -1 } } };
  // An empty device list and a name that is no number type must both survive: storage keeps them,
  // even though a lookup would never choose them.
  w.type["softfloat"] = wtype{ 32, 31, {} };
  w.type["custom"] = wtype{ 7, 3, { wdevice{ 1, 3, 1e-300 } } };
  const std::string name = dir + "/wisdom.toml";
  wisdom_save(w, name);
  bool ok = false;
  const wisdom r = wisdom_load(name, ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(describe(r), describe(w));
  // Compared directly because describe rounds to six digits and would accept 12345.7. Exact
  // equality requires the writer to print enough digits to recover the same double.
  EXPECT_EQ(r.type.at("float").device.at(0).speed, 12345.678901234567);
  EXPECT_EQ(r.type.at("custom").device.at(0).speed, 1e-300);

  // every speed is a TOML float in the file, every other number an integer
  const toml::value v = toml::parse(name);
  for (const auto &t : toml::find(v, "type").as_table())
  {
    EXPECT_TRUE(toml::find(t.second, "mantissa").is_integer());
    EXPECT_TRUE(toml::find(t.second, "exponent").is_integer());
    for (const auto &d : toml::find(t.second, "device").as_array())
    {
      EXPECT_TRUE(toml::find(d, "speed").is_floating()) << t.first;
      EXPECT_TRUE(toml::find(d, "platform").is_integer());
    }
  }
  // only the file itself is left in the directory
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{ "wisdom.toml" });

  // saving again replaces the file
  wisdom d;
  wisdom_default(d);
  wisdom_save(d, name);
  EXPECT_EQ(describe(wisdom_load(name, ok)), describe(d));
  EXPECT_TRUE(ok);
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{ "wisdom.toml" });
}

TEST_F(WisdomFile, LoadFailures)
{
  // Starts as true so that the check below proves wisdom_load clears it. Only the absent file is
  // reported this way; the malformed ones that follow throw.
  bool ok = true;
  wisdom w = wisdom_load(dir + "/missing.toml", ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(w.hardware.empty());
  EXPECT_TRUE(w.type.empty());

  const std::string name = dir + "/bad.toml";
  write_file(name, "[hardware]\ncpu0 = [ { name = 'c', platform = -1, device = 0 } ]\n");
  EXPECT_ANY_THROW(wisdom_load(name, ok));
  write_file(name, "[hardware]\n[type.float]\nmantissa = 24\nexponent = 8\ndevice = [ { platform = -1, device = 0, speed = 100 } ]\n");
  EXPECT_ANY_THROW(wisdom_load(name, ok));
  // refused before parsing: deep nesting, a long dotted key, anything but a
  // regular file (a pipe would block)
  std::string deep = "[hardware]\ncpu0 = ";
  // The brackets are never closed, so the text is also a syntax error; the message expected below
  // shows that the depth check comes first.
  for (int i = 0; i < 6000; ++i) deep += "[";
  std::string key = "x";
  for (int i = 0; i < 100000; ++i) key += ".x";
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  struct { std::string file, why; } refused[] = {
    { name, "arrays or inline tables nested more than 128 deep" },
    { name, "a dotted key of more than 128 parts" },
    { dir + "/fifo", "'" + dir + "/fifo' is not a regular file" },
    { dir, "'" + dir + "' is not a regular file" },
  };
  write_file(name, deep);
  for (const auto &r : refused)
  {
    // The first two rows share one file name. The nested text is written before the loop and
    // replaced here when the second row comes up, so these two rows must keep their positions.
    if (r.why == refused[1].why) write_file(name, key + " = 1\n");
    try
    {
      wisdom_load(r.file, ok);
      // Reached only if the load returned normally; the failure is recorded and the remaining rows
      // still run.
      ADD_FAILURE() << r.why;
    }
    catch (const std::exception &e)
    {
      // The whole message is compared, so an exception from the parser or from another check does
      // not count as the intended refusal.
      EXPECT_EQ(std::string(e.what()), r.why);
    }
  }
}

TEST_F(WisdomFile, FailedSaveKeepsTheOldFile)
{
  const std::string name = dir + "/wisdom.toml";
  wisdom old;
  wisdom_default(old);
  wisdom_save(old, name);
  const std::string before = read_file(name);
  // Guards the later comparisons: if both reads gave an empty string, they would agree without
  // proving anything.
  ASSERT_FALSE(before.empty());

  // a bigger wisdom saved under a file size limit too small for it
  wisdom big;
  // The fifty device names alone take 790 bytes, well over the 256 allowed below, so the write
  // cannot fit.
  for (int i = 0; i < 50; ++i)
    big.hardware["other" + std::to_string(i)] = { whardware{ "device number " + std::to_string(i), 1, i } };
  // The size limit applies to a whole process and the hard limit is lowered too, so it is set in a
  // child and the test program keeps its own.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0)
  {
    // By default this signal kills the process. Ignored, it lets the oversized write fail with an
    // error that wisdom_save has to turn into an exception.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = { 256, 256 };
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
      _exit(4);
    try
    {
      wisdom_save(big, name);
    }
    catch (const std::exception &)
    {
      // Exit code 0 means the save threw, 1 that it returned as if it had worked, and 4 that the
      // limit could not be set. _exit leaves at once, so the child neither flushes output buffers
      // copied from the parent nor goes on to TearDown and deletes the shared directory.
      _exit(0);
    }
    _exit(1);
  }
  int status = 0;
  // Waiting also makes sure the child has finished with the directory before its contents are
  // compared.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed save raised no error";
  EXPECT_EQ(read_file(name), before);
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{ "wisdom.toml" });

  // a target that is a directory, and one in a directory that does not exist
  const std::string sub = dir + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  EXPECT_ANY_THROW(wisdom_save(old, sub));
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces. Both this listing and the one of sub must be clear of partly written files.
  EXPECT_EQ(list_dir(dir), (std::vector<std::string>{ "sub", "wisdom.toml" }));
  EXPECT_TRUE(list_dir(sub).empty());
  EXPECT_ANY_THROW(wisdom_save(old, dir + "/missing/wisdom.toml"));
  EXPECT_EQ(read_file(name), before);
}

TEST(Wisdom, AnyTomlLayoutReads)
{
  // array-of-tables sections instead of inline tables, keys in another order
  const std::string text =
    "[type.double]\nexponent = 11\nmantissa = 53\n"
    "[[type.double.device]]\nspeed = 2.5\ndevice = 0\nplatform = -1\n"
    "[[hardware.cpu0]]\ndevice = 0\nplatform = -1\nname = 'cpu0'\n";
  // Declared outside the macro because the assignment inside ASSERT_NO_THROW runs in a scope of
  // its own, and w is needed afterwards.
  wisdom w;
  ASSERT_NO_THROW(w = from_text(text));
  // Groups come first and fields stand in fixed order although the text has types first and keys
  // shuffled: the reader finds values by key, not by position.
  EXPECT_EQ(describe(w), "group cpu0: [cpu0 -1 0]\ntype double 53 11: [-1 0 2.5]\n");
}
