/*
 * Builds the OpenCL C source for a formula from a fixed prologue, a generated braced block and a
 * fixed epilogue, joined in that order. The block switches on n modulo the number of phases and
 * holds one case per phase. It uses ref, config, phase, m, n, z and c without declaring them, so
 * the surrounding text must have them in scope. Generation does no checking: opencl_formula_error
 * has to pass first, since an empty formula would emit n % 0.
 */
#include "opencl_program.h"

#include "opencl_kernel.h"

const std::string &opencl_source_pre()
{
  // The length is passed explicitly, so the array needs no closing NUL; the static copies it once,
  // on the first call.
  static const std::string text(reinterpret_cast<const char *>(quellorax_3_cl_pre), quellorax_3_cl_pre_len);
  return text;
}

const std::string &opencl_source_post()
{
  static const std::string text(reinterpret_cast<const char *>(quellorax_3_cl_post), quellorax_3_cl_post_len);
  return text;
}

namespace
{

void fold_lines(std::string &s, const char *part)
{
  const std::string p(part);
  s += "      " + p + " = dual_diffabs_real_dual(" + (p == "x" ? "X" : "Y") + ", " + p + ");\n";
  s += "      W." + p + " = dual_abs_dual(W." + p + ");\n";
  s += "      B." + p + " = real_abs_real(B." + p + ");\n";
}

void negate_lines(std::string &s, const char *part)
{
  const std::string p(part);
  s += "      " + p + " = dual_neg_dual(" + p + ");\n";
  s += "      W." + p + " = dual_neg_dual(W." + p + ");\n";
  s += "      B." + p + " = real_neg_real(B." + p + ");\n";
}

} // namespace

// Advances the delta without subtracting two nearly equal powers: with B the folded reference and
// W the folded full value, W^p - B^p is P times the sum of W^i * B^(p-1-i). For p = 2 the emitted
// sum is B + W.
std::string hybrid_perturb_opencl(const std::vector<phybrid1> &per)
{
  const std::string P = std::to_string(per.size());
  std::string s;
  s += "{\n";
  s += "  struct complex Z = { ref[config->ref_start[phase] + 2 * m], ref[config->ref_start[phase] + 2 * m + 1] };\n";
  s += "  real X = Z.x;\n";
  s += "  real Y = Z.y;\n";
  s += "  struct dual x = z.x;\n";
  s += "  struct dual y = z.y;\n";
  s += "  struct complexdual W = complexdual_add_complex_complexdual(Z, z);\n";
  s += "  struct complex B = Z;\n";
  s += "  switch (n % " + P + ")\n";
  s += "  {\n";
  for (std::size_t k = 0; k < per.size(); ++k)
  {
    const phybrid1 &h = per[k];
    s += "  case " + std::to_string(k) + ":\n";
    s += "    {\n";
    // Folds go before negations: X and Y keep the untouched reference, so the diffabs line fits
    // only while x and y are not yet negated.
    if (h.abs_x) fold_lines(s, "x");
    if (h.abs_y) fold_lines(s, "y");
    if (h.neg_x) negate_lines(s, "x");
    if (h.neg_y) negate_lines(s, "y");
    s += "      struct complexdual P = { x, y };\n";
    s += "      struct complexdual S = { { real_from_int(0), { real_from_int(0), real_from_int(0) } }, { real_from_int(0), { real_from_int(0), real_from_int(0) } } };\n";
    // a power of 0 or below leaves the sum empty: the step gives P * 0 + c,
    // as on the CPU, with no array of non-positive size
    const int p = h.power;
    if (p > 0)
    {
      s += "      struct complex Bn[" + std::to_string(p) + "];\n";
      s += "      Bn[0].x = real_from_int(1); Bn[0].y = real_from_int(0);\n";
      for (int i = 1; i < p; ++i)
      {
        s += "      Bn[" + std::to_string(i) + "] = complex_mul_complex_complex(Bn[" + std::to_string(i - 1) + "], B);\n";
      }
      // S is still zero here, so Wi becomes the number 1, that is W^0.
      s += "      struct complexdual Wi = S; Wi.x.x = real_from_int(1);\n";
      for (int i = 0; i < p; ++i)
      {
        s += "      S = complexdual_add_complexdual_complexdual(S, complexdual_mul_complexdual_complex(Wi, Bn[" + std::to_string(p - 1 - i) + "]));\n";
        if (i + 1 < p)
        {
          s += "      Wi = complexdual_mul_complexdual_complexdual(Wi, W);\n";
        }
      }
    }
    s += "      z = complexdual_add_complexdual_complexdual(complexdual_mul_complexdual_complexdual(P, S), c);\n";
    s += "    }\n";
    s += "    break;\n";
  }
  s += "  }\n";
  s += "}\n";
  return s;
}

std::string opencl_formula_error(const std::vector<phybrid1> &per)
{
  if (per.empty())
  {
    return "the OpenCL kernel needs a formula of at least one phase";
  }
  if (per.size() > std::size_t(opencl_max_phases))
  {
    return "the OpenCL kernel supports at most " + std::to_string(opencl_max_phases) + " formula phases, not " + std::to_string(per.size());
  }
  for (std::size_t k = 0; k < per.size(); ++k)
  {
    if (per[k].power > opencl_max_power)
    {
      return "the OpenCL kernel supports formula powers up to " + std::to_string(opencl_max_power) + ", not " +
             std::to_string(per[k].power) + " (phase " + std::to_string(k + 1) + ")";
    }
  }
  return "";
}

std::string opencl_program_source(const std::vector<phybrid1> &per)
{
  return opencl_source_pre() + hybrid_perturb_opencl(per) + opencl_source_post();
}

// The device text sees only the enum's integer, so renumbering number_type changes the macro.
std::string opencl_build_options(number_type nt, bool have_double)
{
  return "-DNUMBER_TYPE=" + std::to_string(int(nt)) + " -DHAVE_DOUBLE=" + (have_double ? "1" : "0");
}
