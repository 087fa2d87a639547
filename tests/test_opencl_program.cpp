// The device program's text: the per-phase code generated for a formula
// (expected texts written out by hand), the seams between the fixed texts
// and the generated block, the build options and the formulas refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opencl_program.h"

namespace
{

// Start of the generated block. The reference orbit is a flat array of real and imaginary parts,
// so m = 5 reads the entries 10 and 11 after the phase's start. W starts as Z + z and B as Z,
// which makes (x, y) equal to W - B; the folds have to keep that relation. X and Y hold the
// reference parts as they were before any fold.
const char *const head =
  "{\n"
  "  struct complex Z = { ref[config->ref_start[phase] + 2 * m], ref[config->ref_start[phase] + 2 * m + 1] };\n"
  "  real X = Z.x;\n"
  "  real Y = Z.y;\n"
  "  struct dual x = z.x;\n"
  "  struct dual y = z.y;\n"
  "  struct complexdual W = complexdual_add_complex_complexdual(Z, z);\n"
  "  struct complex B = Z;\n";

// Closes the switch and then the brace that head opened, so the generated block is balanced by
// itself.
const char *const tail =
  "  }\n"
  "}\n";

// P copies x and y, so this text has to follow the folds. S starts at zero, and the power body
// also uses that zero to set up Wi.
const char *const p_and_s =
  "      struct complexdual P = { x, y };\n"
  "      struct complexdual S = { { real_from_int(0), { real_from_int(0), real_from_int(0) } }, { real_from_int(0), { real_from_int(0), real_from_int(0) } } };\n";

// The new z is P * S + c. The first closing brace ends the scope of the case, which lets each
// phase declare its own Bn, Wi, P and S.
const char *const result =
  "      z = complexdual_add_complexdual_complexdual(complexdual_mul_complexdual_complexdual(P, S), c);\n"
  "    }\n"
  "    break;\n";

// the power-2 body without folds
const char *const square =
  "      struct complex Bn[2];\n"
  "      Bn[0].x = real_from_int(1); Bn[0].y = real_from_int(0);\n"
  "      Bn[1] = complex_mul_complex_complex(Bn[0], B);\n"
  "      struct complexdual Wi = S; Wi.x.x = real_from_int(1);\n"
  "      S = complexdual_add_complexdual_complexdual(S, complexdual_mul_complexdual_complex(Wi, Bn[1]));\n"
  "      Wi = complexdual_mul_complexdual_complexdual(Wi, W);\n"
  "      S = complexdual_add_complexdual_complexdual(S, complexdual_mul_complexdual_complex(Wi, Bn[0]));\n";

// Builds S = B^2 + W * B + W^2, so that P * S is W^3 - B^3 without subtracting two large cubes.
// With W = 3 and B = 2, P is 1 and S is 4 + 6 + 9 = 19, which is 27 - 8. Wi copies S while it is
// still zero and gets a real part of 1, the power 0 of W.
const char *const cube =
  "      struct complex Bn[3];\n"
  "      Bn[0].x = real_from_int(1); Bn[0].y = real_from_int(0);\n"
  "      Bn[1] = complex_mul_complex_complex(Bn[0], B);\n"
  "      Bn[2] = complex_mul_complex_complex(Bn[1], B);\n"
  "      struct complexdual Wi = S; Wi.x.x = real_from_int(1);\n"
  "      S = complexdual_add_complexdual_complexdual(S, complexdual_mul_complexdual_complex(Wi, Bn[2]));\n"
  "      Wi = complexdual_mul_complexdual_complexdual(Wi, W);\n"
  "      S = complexdual_add_complexdual_complexdual(S, complexdual_mul_complexdual_complex(Wi, Bn[1]));\n"
  "      Wi = complexdual_mul_complexdual_complexdual(Wi, W);\n"
  "      S = complexdual_add_complexdual_complexdual(S, complexdual_mul_complexdual_complex(Wi, Bn[0]));\n";

// With power 1 the sum is the single term 1, so the step reduces to z = P + c.
const char *const linear =
  "      struct complex Bn[1];\n"
  "      Bn[0].x = real_from_int(1); Bn[0].y = real_from_int(0);\n"
  "      struct complexdual Wi = S; Wi.x.x = real_from_int(1);\n"
  "      S = complexdual_add_complexdual_complexdual(S, complexdual_mul_complexdual_complex(Wi, Bn[0]));\n";

const char *const fold_x =
  "      x = dual_diffabs_real_dual(X, x);\n"
  "      W.x = dual_abs_dual(W.x);\n"
  "      B.x = real_abs_real(B.x);\n";
const char *const fold_y =
  "      y = dual_diffabs_real_dual(Y, y);\n"
  "      W.y = dual_abs_dual(W.y);\n"
  "      B.y = real_abs_real(B.y);\n";
// Flipping the sign of all three keeps x = W.x - B.x. After a fold this negates the absolute
// value, so the order of the two matters.
const char *const negate_x =
  "      x = dual_neg_dual(x);\n"
  "      W.x = dual_neg_dual(W.x);\n"
  "      B.x = real_neg_real(B.x);\n";
const char *const negate_y =
  "      y = dual_neg_dual(y);\n"
  "      W.y = dual_neg_dual(W.y);\n"
  "      B.y = real_neg_real(B.y);\n";

// The flags come in the order in which their code is generated: phase(3, true, false, false, true)
// folds x and negates y.
phybrid1 phase(int power, bool ax = false, bool ay = false, bool nx = false, bool ny = false)
{
  phybrid1 h;
  h.abs_x = ax;
  h.abs_y = ay;
  h.neg_x = nx;
  h.neg_y = ny;
  h.power = power;
  return h;
}

// Whole expected text for a formula of one phase. The modulus is written even here, where n % 1 is
// 0 for every n, and the folds stand before P is formed.
std::string one_phase(const std::string &folds, const std::string &power_body)
{
  return std::string(head) + "  switch (n % 1)\n  {\n  case 0:\n    {\n" + folds + p_and_s + power_body + result + tail;
}

// Splits at newlines and drops them. A final newline adds no empty last line, so the last element
// is the last real line; empty lines in between are kept, as in "a\n\nb", which gives three
// elements.
std::vector<std::string> lines(const std::string &s)
{
  std::vector<std::string> v;
  std::size_t start = 0;
  while (start < s.size())
  {
    const std::size_t end = s.find('\n', start);
    if (end == std::string::npos)
    {
      v.push_back(s.substr(start));
      break;
    }
    v.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return v;
}

std::string trim(const std::string &s)
{
  const std::size_t a = s.find_first_not_of(" \t");
  // A blank line has to leave here, because substr throws when its start is npos.
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

TEST(PerturbOpenCL, DefaultFormula)
{
  const phybrid f;
  EXPECT_EQ(hybrid_perturb_opencl(f.per), one_phase("", square));
}

TEST(PerturbOpenCL, PowerOneAddsOnlyOneTerm)
{
  EXPECT_EQ(hybrid_perturb_opencl({phase(1)}), one_phase("", linear));
}

TEST(PerturbOpenCL, FoldsAndNegationsInFlagOrder)
{
  struct flags_case
  {
    phybrid1 h;
    std::string folds;
  };
  // The last case sets all four flags and so fixes the full order: fold x, fold y, negate x,
  // negate y.
  const std::vector<flags_case> cases = {
    {phase(2, true), fold_x},
    {phase(2, false, true), fold_y},
    {phase(2, false, false, true), negate_x},
    {phase(2, false, false, false, true), negate_y},
    {phase(2, true, false, true), std::string(fold_x) + negate_x},
    {phase(2, true, true, true, true), std::string(fold_x) + fold_y + negate_x + negate_y},
  };
  for (const flags_case &fc : cases)
  {
    EXPECT_EQ(hybrid_perturb_opencl({fc.h}), one_phase(fc.folds, square))
      << fc.h.abs_x << fc.h.abs_y << fc.h.neg_x << fc.h.neg_y;
  }
}

TEST(PerturbOpenCL, ThreePhases)
{
  // Phases take turns by iteration: n = 4 gives 4 % 3 = 1 and runs the cube with its y fold. Each
  // phase differs in flags and power, so a mix-up between phases shows in the text.
  const std::string expected = std::string(head) +
    "  switch (n % 3)\n"
    "  {\n"
    "  case 0:\n"
    "    {\n" + p_and_s + square + result +
    "  case 1:\n"
    "    {\n" + fold_y + p_and_s + cube + result +
    "  case 2:\n"
    "    {\n" + negate_x + p_and_s + linear + result +
    tail;
  EXPECT_EQ(hybrid_perturb_opencl({phase(2), phase(3, false, true), phase(1, false, false, true)}), expected);
}

TEST(PerturbOpenCL, PowersOfZeroAndBelowDeclareNoArray)
{
  // the sum stays empty: the step is P * 0 + c, as on the CPU
  for (int p : {0, -1, -7})
  {
    // The fold flag is set to show that folds are still written when the power body is empty.
    const std::string text = hybrid_perturb_opencl({phase(p, true)});
    EXPECT_EQ(text, one_phase(fold_x, "")) << p;
    EXPECT_EQ(text.find("Bn["), std::string::npos) << p;
  }
}

TEST(PerturbOpenCL, HighPowerUnrollsEveryTerm)
{
  const std::string text = hybrid_perturb_opencl({phase(9)});
  EXPECT_NE(text.find("      struct complex Bn[9];\n"), std::string::npos);
  EXPECT_NE(text.find("      Bn[8] = complex_mul_complex_complex(Bn[7], B);\n"), std::string::npos);
  std::size_t adds = 0, muls = 0;
  for (const std::string &l : lines(text))
  {
    // rfind with position 0 tests for a prefix. The declarations of S and Wi begin with "struct"
    // and are not counted, which leaves 9 additions and the 8 products between them.
    if (l.rfind("      S = ", 0) == 0) ++adds;
    if (l.rfind("      Wi = ", 0) == 0) ++muls;
  }
  EXPECT_EQ(adds, 9u);
  EXPECT_EQ(muls, 8u);
}

// ---------------------------------------------------------------------------
// the fixed texts and the assembled program

TEST(OpenCLProgram, PrologueEndsAtTheOpenedStep)
{
  // The prologue has to stop just inside the step's opening brace, after a comment line, because
  // the generated block is appended directly to it. The final newline keeps the two texts from
  // sharing a line.
  const std::string &pre = opencl_source_pre();
  ASSERT_FALSE(pre.empty());
  ASSERT_EQ(pre.back(), '\n');
  const std::vector<std::string> l = lines(pre);
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(trim(l[l.size() - 1]), "{");
  EXPECT_EQ(trim(l[l.size() - 2]).rfind("//", 0), 0u) << l[l.size() - 2];
  EXPECT_EQ(pre.rfind("//", 0), 0u) << "starts with a comment header";
}

TEST(OpenCLProgram, EpilogueClosesTheStepAfterItsHeader)
{
  const std::vector<std::string> pre = lines(opencl_source_pre());
  const std::string &post = opencl_source_post();
  ASSERT_FALSE(post.empty());
  EXPECT_EQ(post.back(), '\n');
  const std::vector<std::string> l = lines(post);
  // Skips the epilogue's header until the comment line that ends the prologue comes up again; the
  // line after it has to close the step's brace.
  std::size_t i = 0;
  while (i < l.size() && trim(l[i]).rfind("//", 0) == 0 && trim(l[i]) != trim(pre[pre.size() - 2])) ++i;
  ASSERT_GT(i, 0u) << "a comment header first";
  ASSERT_LT(i + 1, l.size());
  EXPECT_EQ(trim(l[i]), trim(pre[pre.size() - 2])) << "the step's comment line again";
  EXPECT_EQ(trim(l[i + 1]), "}");
}

TEST(OpenCLProgram, AssemblyIsPrologueBlockEpilogue)
{
  phybrid f;
  f.per = {phase(2), phase(3, true, false, false, true)};
  const std::string src = opencl_program_source(f.per);
  EXPECT_EQ(src, opencl_source_pre() + hybrid_perturb_opencl(f.per) + opencl_source_post());
  EXPECT_EQ(src.c_str()[src.size()], '\0');
  // Building a string from c_str() stops at the first NUL, so equal sizes show that a reader of
  // the C string gets the whole program.
  EXPECT_EQ(std::string(src.c_str()).size(), src.size()) << "no NUL inside the text";
  // every brace the prologue opens the block and the epilogue close
  long depth = 0;
  // Counts characters in the raw text, so braces in comments and in every preprocessor branch
  // count too and have to balance. A negative depth means that something closes before it was
  // opened, which the final sum alone would miss.
  for (char ch : src)
  {
    if (ch == '{') ++depth;
    if (ch == '}') --depth;
    ASSERT_GE(depth, 0);
  }
  EXPECT_EQ(depth, 0);
}

TEST(OpenCLProgram, PrologueHandlesTheOptions)
{
  const std::string &pre = opencl_source_pre();
  // These are searched for literally, so a change of spacing or wording in the prologue needs the
  // same change here.
  const std::vector<std::string> needed = {
    "#pragma OPENCL FP_CONTRACT OFF",
    "#error \"NUMBER_TYPE not defined\"",
    "#define MAKE_CONSTANT_GLOBAL",
    "#error \"fp64 required\"",
    "#pragma OPENCL EXTENSION cl_khr_fp64 : enable",
    "#define MAX_PHASES 64",
    "#define MAX_LEVELS 64",
    "#error \"unsupported NUMBER_TYPE; can handle: 1 (float), 2 (double), 4 (floatexp), 5 (softfloat)\"",
    "__kernel void quellorax3",
  };
  for (const std::string &s : needed) EXPECT_NE(pre.find(s), std::string::npos) << s;
  // the pragma comes before any code
  EXPECT_LT(pre.find("#pragma OPENCL FP_CONTRACT OFF"), pre.find("typedef"));
}

TEST(OpenCLProgram, BuildOptions)
{
  EXPECT_EQ(opencl_build_options(nt_float, false), "-DNUMBER_TYPE=1 -DHAVE_DOUBLE=0");
  EXPECT_EQ(opencl_build_options(nt_float, true), "-DNUMBER_TYPE=1 -DHAVE_DOUBLE=1");
  EXPECT_EQ(opencl_build_options(nt_double, true), "-DNUMBER_TYPE=2 -DHAVE_DOUBLE=1");
  EXPECT_EQ(opencl_build_options(nt_floatexp, true), "-DNUMBER_TYPE=4 -DHAVE_DOUBLE=1");
  EXPECT_EQ(opencl_build_options(nt_softfloat, false), "-DNUMBER_TYPE=5 -DHAVE_DOUBLE=0");
}

TEST(OpenCLProgram, RefusesFormulasItCannotRepresent)
{
  // 64 phases is the limit and equals the prologue's MAX_PHASES. An empty result means the formula
  // is accepted.
  std::vector<phybrid1> per(64);
  EXPECT_EQ(opencl_formula_error(per), "");
  per.push_back(phybrid1());
  EXPECT_EQ(opencl_formula_error(per), "the OpenCL kernel supports at most 64 formula phases, not 65");
  EXPECT_EQ(opencl_formula_error({}), "the OpenCL kernel needs a formula of at least one phase");
  EXPECT_EQ(opencl_formula_error({phase(2), phase(opencl_max_power)}), "");
  // The message counts phases from 1, so the element at index 1 is phase 2.
  EXPECT_EQ(opencl_formula_error({phase(2), phase(opencl_max_power + 1)}),
            "the OpenCL kernel supports formula powers up to 256, not 257 (phase 2)");
  // Only large powers are refused: zero and negative ones pass, as their step is generated without
  // an array.
  EXPECT_EQ(opencl_formula_error({phase(0), phase(-5), phase(1)}), "");
}

} // namespace
