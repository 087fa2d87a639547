// Floats of the parameter record as texts: in parameter files (and so in the
// persistence file and image metadata) and in the GUI's radius fields. Each
// text must read back, through the program's own reader, to the same value
// bit for bit, and keep the six-digit text wherever that already does. An
// image's embedded record renders the same image again.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfStringAttribute.h>

#include <mpreal.h>

#include "exr_arrays.h"
#include "batch.h"
#include "gui.h"
#include "param.h"
#include "testutil.h"

namespace
{

bool same_bits(double a, double b)
{
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

bool same_bits(float a, float b)
{
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// the value of a key's line in the written text of p ("" when not written)
std::string written(const pparam &p, const std::string &key)
{
  std::ostringstream o;
  o << p;
  std::istringstream lines(o.str());
  for (std::string line; std::getline(lines, line);)
  {
    if (line.rfind(key + " = ", 0) == 0)
    {
      return line.substr(key.size() + 3);
    }
  }
  return "";
}

// what the parameter reader makes of a text for a double and a float key
double read_double(const std::string &text)
{
  pparam p;
  p.transform.rotate = NAN;
  std::istringstream i("transform.rotate = " + text + "\n");
  i >> p;
  return p.transform.rotate;
}

float read_float(const std::string &text)
{
  pparam p;
  p.newton.power = NAN;
  std::istringstream i("newton.power = " + text + "\n");
  i >> p;
  return p.newton.power;
}

std::string printed(double v, int n)
{
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.*g", n, v);
  return buf;
}

// today's six-digit file text: "%.6g", with ".0" when it looks like an integer
std::string six_digit_file_text(double v)
{
  std::string s = printed(v, 6);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// the significant digits of a decimal text, leading and trailing zeros dropped
std::string significant(const std::string &text)
{
  std::string d;
  for (char c : text.substr(0, text.find_first_of("eE")))
  {
    if (c >= '0' && c <= '9') d += c;
  }
  d.erase(0, d.find_first_not_of('0'));
  d.erase(d.find_last_not_of('0') + 1);
  return d;
}

// the shortest digits that read back to v (std::to_chars, correctly rounded)
std::string shortest(double v)
{
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  return significant(std::string(buf, r.ptr));
}

// true when some decimal of n significant digits reads back as v: the two
// n-digit decimals around v are the only ones that might
template <typename T, typename Read> bool n_digits_read_back(T v, int n, Read read)
{
  mpfr::mpreal x(double(v), 53);
  for (const mpfr_rnd_t r : { MPFR_RNDD, MPFR_RNDU })
  {
    mpfr_exp_t e10 = 0;
    char *digits = mpfr_get_str(nullptr, &e10, 10, size_t(n), x.mpfr_srcptr(), r);
    std::string d(digits);
    mpfr_free_str(digits);
    const bool negative = d[0] == '-';
    if (negative) d.erase(0, 1);
    const std::string text = std::string(negative ? "-" : "") + "0." + d + "e" + std::to_string(long(e10));
    if (same_bits(read(text), v)) return true;
  }
  return false;
}

// checks one double key's text of v against the reader
void check_double_text(double v, const std::string &text, const std::string &what)
{
  EXPECT_TRUE(same_bits(read_double(text), v)) << what << ": " << text << " reads back as " << printed(read_double(text), 17);
  EXPECT_NE(text.find_first_of(".eEn"), std::string::npos) << what << ": " << text;
  if (same_bits(read_double(six_digit_file_text(v)), v))
  {
    EXPECT_EQ(text, six_digit_file_text(v)) << what;
  }
  else
  {
    EXPECT_EQ(significant(text), shortest(v)) << what << ": " << text;
  }
}

} // namespace

// A table of floats and their texts in a parameter file, for double and for
// float fields: the six-digit text where it reads back, else the fewest
// digits that do; the reader is the truth.
TEST(saved_floats, file_texts_read_back_with_the_fewest_digits)
{
  struct row { double v; const char *text; };
  const row doubles[] = {
    // six digits read back: the text as it always was
    { 625.0, "625.0" }, { 2.0, "2.0" }, { 0.5, "0.5" }, { -2.5, "-2.5" }, { 1000.0, "1000.0" },
    { 123456.0, "123456.0" }, { 0.000976562, "0.000976562" }, { 1e-10, "1e-10" }, { 1e10, "1e+10" },
    { 1e22, "1e+22" }, { 0.1, "0.1" }, { 12.3457, "12.3457" }, { 5e-324, "4.94066e-324" }, { 1e-310, "1e-310" },
    // more digits needed
    { 0.123456789, "0.123456789" }, { 2.0000001, "2.0000001" }, { 1.0000002, "1.0000002" },
    { 1.0 / 1024, "0.0009765625" }, { -1.0 / 1024, "-0.0009765625" }, { -0.123456789, "-0.123456789" },
    { 12.3456789, "12.3456789" }, { 1.0 / 3, "0.3333333333333333" }, { 1.0 / 3 * 1e-5, "3.3333333333333333e-06" },
    { 0.00012345678, "0.00012345678" }, { 1234567.0, "1234567.0" }, { 123456789012.0, "123456789012.0" },
    { DBL_MIN, "2.2250738585072014e-308" }, { DBL_MAX, "1.7976931348623157e+308" },
    { -DBL_MAX, "-1.7976931348623157e+308" }, { 3 * DBL_TRUE_MIN, "1.4822e-323" },
    // powers of two whose nearest 16 digits fall outside their narrower
    // interval below; the 16 digits above them read back
    { std::ldexp(1.0, -1017), "7.120236347223045e-307" }, { std::ldexp(1.0, -24), "5.960464477539063e-08" },
    { std::ldexp(1.0, 89), "6.189700196426902e+26" },
  };
  for (const row &r : doubles)
  {
    // keys whose defaults (0) are in no row
    const std::pair<const char *, double ptransform::*> keys[] = {
      { "transform.rotate", &ptransform::rotate }, { "transform.stretch_angle", &ptransform::stretch_angle },
      { "transform.stretch_amount", &ptransform::stretch_amount } };
    for (const auto &k : keys)
    {
      const std::string key = k.first;
      pparam p;
      p.transform.*k.second = r.v;
      const std::string text = written(p, key);
      EXPECT_EQ(text, r.text) << key << " " << printed(r.v, 17);
      check_double_text(r.v, text, key + " " + printed(r.v, 17));
    }
  }

  // float fields read back as floats: the reader rounds the double it reads
  struct frow { float v; const char *text; };
  const frow floats[] = {
    { 0.1f, "0.1" }, { 0.75f, "0.75" }, { 8.0f, "8.0" }, { 16777216.0f, "16777216.0" }, { -3.5f, "-3.5" },
    { 1.0000002f, "1.0000002" }, { 0.123456789f, "0.12345679" }, { 1.0f / 3, "0.33333334" },
    { 1.0f / 1024, "0.0009765625" }, { 16777215.0f, "16777215.0" }, { FLT_TRUE_MIN, "1.4013e-45" },
    { FLT_MAX, "3.4028235e+38" }, { -FLT_MIN, "-1.1754944e-38" },
  };
  for (const frow &r : floats)
  {
    pparam p;
    p.newton.power = r.v;
    const std::string text = written(p, "newton.power");
    EXPECT_EQ(text, r.text) << printed(r.v, 9);
    EXPECT_TRUE(same_bits(read_float(text), r.v)) << text;
    const int digits = int(significant(text).size());
    if (text != six_digit_file_text(r.v))
    {
      EXPECT_FALSE(same_bits(read_float(six_digit_file_text(r.v)), r.v)) << text;
      EXPECT_FALSE(n_digits_read_back(r.v, digits - 1, read_float)) << text;
    }
    pparam q;
    q.newton.factor = r.v;
    EXPECT_EQ(written(q, "newton.factor"), r.text);
  }

  // NaN and infinities keep their TOML words
  for (const auto &c : std::vector<std::pair<double, const char *>>{ { NAN, "nan" }, { -NAN, "-nan" }, { INFINITY, "inf" }, { -INFINITY, "-inf" } })
  {
    pparam p;
    p.transform.stretch_angle = c.first;
    EXPECT_EQ(written(p, "transform.stretch_angle"), c.second);
  }
}

// Many doubles of every magnitude, random bit patterns, short decimals and
// powers of two, written and read back through the parameter file.
TEST(saved_floats, doubles_of_every_kind_read_back)
{
  std::vector<double> values;
  std::mt19937_64 rng(20270103);
  for (int i = 0; i < 600; ++i)
  {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof(v));
    if (std::isfinite(v)) values.push_back(v);
  }
  for (int i = 0; i < 600; ++i)
  {
    // decimals as a user types them: up to 9 digits, a point somewhere
    const long long m = (long long)(rng() % 1000000000ull) - 500000000;
    values.push_back(double(m) / std::pow(10.0, double(rng() % 12)));
  }
  for (int e = -1074; e <= 1023; e += 7)
  {
    values.push_back(std::ldexp(1.0, e));
  }
  for (double v : values)
  {
    if (v == 0) continue;
    pparam p;
    p.transform.stretch_amount = v;
    check_double_text(v, written(p, "transform.stretch_amount"), printed(v, 17));
  }
}

// The GUI's radius texts read back through the GUI's own parsers to the same
// radius, so pressing Enter in a field leaves it as it is; texts that read
// back at six digits are as they were.
TEST(saved_floats, gui_radius_texts_keep_their_values)
{
  struct row { double v; const char *text; };
  const row rows[] = {
    { 625.0, "625" }, { 2.0, "2" }, { 0.5, "0.5" }, { 0.000976562, "0.000976562" }, { 1e-10, "1e-10" },
    { 65536.0, "65536" }, { 1.0 / 1024, "0.0009765625" }, { 1.0 / 2048, "0.00048828125" },
    { 1.0 / 1048576, "9.5367431640625e-07" }, { 2.0000001, "2.0000001" }, { 1.0 / 3, "0.3333333333333333" },
    { 0.123456789, "0.123456789" }, { DBL_MAX, "1.7976931348623157e+308" }, { -0.125, "-0.125" },
  };
  for (const row &r : rows)
  {
    param par;
    par.p.bailout.escape_radius = r.v;
    par.p.bailout.inscape_radius = r.v;
    restring_vals(par);
    EXPECT_EQ(par.s_escape_radius, r.text);
    EXPECT_EQ(par.s_inscape_radius, r.text);
    if (std::strtod(printed(r.v, 6).c_str(), nullptr) == r.v)
    {
      EXPECT_EQ(par.s_escape_radius, printed(r.v, 6));
    }
    double field = 0;
    ASSERT_TRUE(parse_real_field(par.s_inscape_radius, field)) << r.text;
    EXPECT_TRUE(same_bits(field, r.v)) << r.text;
    // a view transform edit sends the radii through their texts
    par.p.bailout.escape_radius = par.p.bailout.inscape_radius = 0;
    unstring_vals(par);
    EXPECT_TRUE(same_bits(par.p.bailout.escape_radius, r.v)) << r.text;
    EXPECT_TRUE(same_bits(par.p.bailout.inscape_radius, r.v)) << r.text;
  }
  // a record from a file with the inscape radius 1/1024 keeps it over Home
  param par;
  par.from_string("bailout.inscape_radius = 0.0009765625\nbailout.escape_radius = 2.0000001\n");
  EXPECT_EQ(par.s_inscape_radius, "0.0009765625");
  home(par);
  EXPECT_EQ(par.p.bailout.inscape_radius, 1.0 / 1024);
  EXPECT_EQ(par.p.bailout.escape_radius, 2.0000001);
  EXPECT_EQ(written(par.p, "bailout.inscape_radius"), "");
  // a new record still starts from the six-digit inscape radius
  const param fresh;
  EXPECT_EQ(fresh.s_inscape_radius, "0.000976562");
  EXPECT_EQ(fresh.p.bailout.inscape_radius, 0.000976562);
}

namespace
{

int render_in(const std::string &dir, const std::string &file)
{
  int status = -1;
  run_command("cd " + shell_quote(dir) + " && HOME=" + shell_quote(dir) + " XDG_DATA_HOME=" + shell_quote(dir) + " " +
              shell_quote(QX_EXE) + " -q -P -b " + shell_quote(file) + " >out.txt 2>err.txt", &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const char *const float_view =
  "location.real = \"-0.7436438870371587\"\n"
  "location.imag = \"0.1318259042053119\"\n"
  "location.zoom = \"2e3\"\n"
  "bailout.iterations = 2000\n"
  "bailout.maximum_reference_iterations = 2000\n"
  "bailout.maximum_perturb_iterations = 2000\n"
  "bailout.escape_radius = 2.0000001\n"
  "image.width = 64\n"
  "image.height = 36\n"
  "opencl.tile_width = 32\n"
  "opencl.tile_height = 16\n"
  "transform.rotate = 0.123456789\n"
  "render.zoom_out_factor = 1.0000002\n"
  "render.filename = \"floats\"\n";

} // namespace

// A raw image rendered from a view with floats that need more than six
// digits, and the image rendered again from the parameter text embedded in
// it: the same text and every channel the same bit for bit.
TEST(saved_floats, embedded_record_renders_the_same_image)
{
  const temp_dir d("qx-floats-");
  ASSERT_FALSE(d.path.empty());
  write_file(d / "view.toml", float_view);
  ASSERT_EQ(render_in(d.path, "view.toml"), 0) << read_file(d / "err.txt");
  const exr_arrays first = read_arrays(d / "floats.exr");
  for (const char *line : { "transform.rotate = 0.123456789\n", "bailout.escape_radius = 2.0000001\n", "render.zoom_out_factor = 1.0000002\n" })
  {
    EXPECT_NE(first.metadata.find(line), std::string::npos) << first.metadata;
  }
  ASSERT_EQ(run_command("mkdir " + shell_quote(d / "again")), "");
  write_file(d / "again/record.toml", first.metadata);
  ASSERT_EQ(render_in(d / "again", "record.toml"), 0) << read_file(d / "again/err.txt");
  const exr_arrays second = read_arrays(d / "again/floats.exr");
  EXPECT_EQ(second.metadata, first.metadata);
  ASSERT_EQ(second.width, 64);
  ASSERT_EQ(second.height, 36);
  ASSERT_EQ(first.channel.size(), second.channel.size());
  EXPECT_GT(first.channel.size(), 3u) << "a raw image";
  for (const auto &c : first.channel)
  {
    const auto other = second.channel.find(c.first);
    ASSERT_NE(other, second.channel.end()) << c.first;
    EXPECT_TRUE(other->second == c.second) << "channel " << c.first;
  }
}

// A zoom-out sequence until zoomed out, with a factor just above 1, saved and
// loaded (as a file and as the text of an image) keeps its factor and stays a
// sequence that can be rendered.
TEST(saved_floats, zoom_out_sequence_keeps_its_factor)
{
  const temp_dir d("qx-floats-");
  ASSERT_FALSE(d.path.empty());
  param par;
  par.from_string(std::string(float_view) + "render.zoom_out_sequence = true\n");
  ASSERT_EQ(batch_check(par), "");
  par.save_toml(d / "saved.toml");
  param loaded;
  loaded.load_toml(d / "saved.toml");
  param text;
  text.from_string(par.to_string());
  for (const param *q : { &loaded, &text })
  {
    EXPECT_EQ(batch_check(*q), "");
    EXPECT_TRUE(same_bits(q->p.render.zoom_out_factor, 1.0000002));
    EXPECT_TRUE(same_bits(q->p.transform.rotate, 0.123456789));
    EXPECT_TRUE(same_bits(q->p.bailout.escape_radius, 2.0000001));
    EXPECT_EQ(q->to_string(), par.to_string());
  }
}
