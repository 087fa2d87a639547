#pragma once

// The parameter record: persisted groups, the numeric view derived from
// them, text/number conversions, view operations and the TOML file format.

#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

#include <mpreal.h>

#include "types.h"
#include "floatexp.h"
#include "complex.h"
#include "matrix.h"

// one formula phase: z := f(z) + c
struct phybrid1
{
  bool abs_x = false;
  bool abs_y = false;
  bool neg_x = false;
  bool neg_y = false;
  int power = 2;
};

bool operator==(const phybrid1 &a, const phybrid1 &b);
bool operator!=(const phybrid1 &a, const phybrid1 &b);

// the hybrid formula: phase n is per[n % per.size()]
struct phybrid
{
  std::vector<phybrid1> per = std::vector<phybrid1>(1);
};

bool operator==(const phybrid &a, const phybrid &b);
bool operator!=(const phybrid &a, const phybrid &b);

struct plocation
{
  std::string real = "0";
  std::string imag = "0";
  std::string zoom = "1";
};

struct preference
{
  std::string real = "0";
  std::string imag = "0";
  count_t period = 0;
};

struct pbailout
{
  count_t iterations = 1024;
  count_t maximum_reference_iterations = 1024;
  count_t maximum_perturb_iterations = 1024;
  double escape_radius = 625.0;
  double inscape_radius = 1.0 / 1024.0;
};

struct palgorithm
{
  bool lock_maximum_reference_iterations_to_period = false;
  bool reuse_reference = false;
  bool reuse_bilinear_approximation = false;
};

struct pimage
{
  int width = 1024;
  int height = 576;
  int subsampling = 1;
  int subframes = 1;
};

struct ptransform
{
  bool reflect = false;
  double rotate = 0.0;
  double stretch_angle = 0.0;
  double stretch_amount = 0.0;
  bool exponential_map = false;
};

struct prender
{
  std::string filename = "quellorax-3";
  bool zoom_out_sequence = false;
  double zoom_out_factor = 2.0;
  int start_frame = 0;
  int frame_count = 0;
  int prng_seed = 0; // never written to or read from a file
};

enum newton_action_t : int
{
  newton_action_period = 0,
  newton_action_center = 1,
  newton_action_zoom = 2,
  newton_action_transform = 3
};

struct pnewton
{
  int action = newton_action_transform;
  bool domain = false;
  bool absolute = false;
  float power = 0.5f;
  float factor = 4.0f;
};

struct popencl
{
  int platform = -1;
  int device = 0;
  int tile_width = 128;
  int tile_height = 128;
};

// the persisted groups, in file order
struct pparam
{
  phybrid formula;
  plocation location;
  preference reference;
  pbailout bailout;
  palgorithm algorithm;
  pimage image;
  ptransform transform;
  prender render;
  pnewton newton;
  popencl opencl;
};

// writer: only what differs from the defaults
std::ostream &operator<<(std::ostream &o, const pparam &p);
// reader: merges into p; throws toml::syntax_error on bad TOML
std::istream &operator>>(std::istream &i, pparam &p);

// a parameter file refused for a value outside its field's range
struct param_error : std::runtime_error
{
  using std::runtime_error::runtime_error;
};

struct param
{
  pparam p;
  complex<mpfr::mpreal> center;
  floatexp zoom;
  complex<mpfr::mpreal> reference;
  mat2<double> transform;
  std::string s_iterations;
  std::string s_maximum_reference_iterations;
  std::string s_maximum_perturb_iterations;
  std::string s_escape_radius;
  std::string s_inscape_radius;
  std::string s_period;

  param();

  std::string to_string() const;
  void from_string(const std::string &s);
  // a file that cannot be opened reads as an empty document; a file that is
  // refused (not a regular file, too large, nested too deep, a TOML error,
  // a value param_check or its field refuses) raises and changes nothing
  void load_toml(const std::string &filename);
  // replaces the file atomically; throws std::ios_base::failure on error,
  // leaving any previous file untouched
  void save_toml(const std::string &filename) const;
};

// empty when every value of the record can be rendered, else what is wrong
// (zoom, location and reference texts, image file name, bailout limits and
// radii, transform, zoom-out factor, formula powers)
std::string param_check(const param &par);

// true when the zoom and the pixel spacing it gives at this height are both
// positive and finite floatexp values
bool zoom_in_range(const floatexp &zoom, int height);

// why a zoom is refused: "location.zoom must be a positive decimal number
// within the range of the zoom"
extern const char *const location_zoom_problem;

// How much of a text the decimal number must take up:
enum decimal_rule
{
  // the whole text (blanks in front allowed); centre and reference texts
  decimal_whole,
  // the whole text but blanks and tabs behind it; the zoom text of a file
  decimal_whole_blanks_after,
  // its longest leading part, the rest ignored; the zoom text of the view and
  // the GUI's fields
  decimal_leading,
};

// Parses the decimal number that the rule asks for in s into x at x's
// precision, rounding to nearest, in the classic locale. False, x unchanged,
// when s holds none (an empty text, or a NUL under a whole rule, holds none).
// "nan" and "inf" are numbers here; callers that need a finite one check.
bool parse_decimal(mpfr::mpreal &x, const std::string &s, decimal_rule rule);

// The text form of the zoom: the shortest decimal that zoom_from_string reads
// back to the same floatexp, bit for bit, filled with zeros to at least 8
// significant digits, a mantissa in [1, 10) then "e" and the exponent
// ("1.0240000e3" for 2^10, "1.5000000e2000000" for the zoom of 1.5e2000000);
// "0.0000000e0" for either zero, "nan", "+inf" and "-inf".
std::string zoom_to_string(const floatexp &zoom);

// The zoom of a text: its leading decimal number rounded to 53 bits, then
// converted to floatexp; 0 when the text has none.
floatexp zoom_from_string(const std::string &s);

// The text of a finite v in printf's "%g" form with the fewest significant
// digits that read gives back as v bit for bit: the six-digit "%.6g" text
// wherever that does ("625", "0.5", "1e-10"), else more ("0.0009765625" for
// 1/1024), in the classic locale. read is the reader the text is meant for.
// A NaN or an infinity gives its "%.6g" text.
std::string float_to_string(double v, double (*read)(const std::string &));

// The value strtod reads from a text in the classic locale: the reader of the
// GUI's radius texts (0 when the text holds no number).
double read_strtod(const std::string &s);

// precision in bits for centre and reference at this zoom and height
mpfr_prec_t precision_for_zoom(const floatexp &zoom, int height);

// numbers -> texts
void restring_locs(param &par);
void restring_vals(param &par);
// texts -> numbers
void unstring_locs(param &par);
void unstring_vals(param &par);
// the view transform's matrix from its reflect, rotate and stretch values
mat2<double> matrix_from_group(const ptransform &t);

// view operations; window points (x, y) in [-1, 1], y downwards
void home(param &par);
void zoom(param &par, double x, double y, double g, bool fixed_click = true);
void zoom(param &par, const mat3 &T, const mat3 &T0);
complex<floatexp> get_delta_c(const param &par, double x, double y);
