// End-to-end harness for the device kernel: the configuration record laid
// out by hand, the engine's reference orbits and BLA tables uploaded as
// they are stored, the kernel run tile by tile over an image, and the
// agreement of its outputs with the CPU renderer on the same view.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine.h"
#include "matrix.h"
#include "opencl_harness.h"
#include "opencl_program.h"
#include "pixel.h"
#include "pixel_views.h"

// one build per number type and formula in a test program
inline const cl_built &kernel_program(number_type nt, const std::vector<phybrid1> &per)
{
  static std::map<std::pair<int, std::string>, std::unique_ptr<cl_built>> built;
  const std::string gen = hybrid_perturb_opencl(per);
  std::unique_ptr<cl_built> &b = built[{int(nt), gen}];
  if (! b)
  {
    b.reset(new cl_built);
    cl_build(*b, opencl_program_source(per), opencl_build_options(nt, cl_harness::get().have_double));
  }
  return *b;
}

// the engine's stores of type T
template <typename T> struct stores;
template <> struct stores<float> { static auto &Z() { return Zf; } static auto &B() { return Bf; } };
template <> struct stores<double> { static auto &Z() { return Zd; } static auto &B() { return Bd; } };
template <> struct stores<floatexp> { static auto &Z() { return Zfe; } static auto &B() { return Bfe; } };
template <> struct stores<softfloat> { static auto &Z() { return Zsf; } static auto &B() { return Bsf; } };

// the device's configuration record in host memory, field for field
template <typename R> struct device_config
{
  int64_t size;
  int64_t number_type;
  int64_t height;
  int64_t width;
  int64_t tile_height;
  int64_t tile_width;
  int64_t subframes;
  int64_t frame;
  int64_t Iterations;
  R ER2;
  int64_t PerturbIterations;
  int64_t transform_exponential_map;
  mat2<R> transform_K;
  R pixel_spacing;
  R offset_x;
  R offset_y;
  int64_t number_of_phases;
  int64_t degree[64];
  int64_t ref_size[64];
  int64_t ref_start[64];
  int64_t bla_size[64];
  int64_t bla_levels[64];
  int64_t bla_start[64][64];
};

static_assert(sizeof(device_config<float>) == 35464, "float record");
static_assert(offsetof(device_config<float>, ER2) == 72, "float record");
static_assert(offsetof(device_config<float>, PerturbIterations) == 80, "float record");
static_assert(offsetof(device_config<float>, pixel_spacing) == 112, "float record");
static_assert(offsetof(device_config<float>, number_of_phases) == 128, "float record");
static_assert(offsetof(device_config<float>, bla_start) == 2696, "float record");
static_assert(sizeof(device_config<floatexp>) == 35488, "8-byte record");
static_assert(offsetof(device_config<floatexp>, pixel_spacing) == 128, "8-byte record");
static_assert(offsetof(device_config<floatexp>, number_of_phases) == 152, "8-byte record");
static_assert(offsetof(device_config<floatexp>, bla_start) == 2720, "8-byte record");
static_assert(sizeof(device_config<double>) == 35488 && sizeof(device_config<softfloat>) == 35488, "8-byte record");

template <typename T> struct kernel_number_type;
template <> struct kernel_number_type<float> { static constexpr number_type nt = nt_float; };
template <> struct kernel_number_type<double> { static constexpr number_type nt = nt_double; };
template <> struct kernel_number_type<floatexp> { static constexpr number_type nt = nt_floatexp; };
template <> struct kernel_number_type<softfloat> { static constexpr number_type nt = nt_softfloat; };

// the record for par and the stored orbits and tables of type T
template <typename T>
device_config<T> make_device_config(const param &par, coord_t tile_width, coord_t tile_height,
                                    const std::vector<std::vector<complex<T>>> &Z, const std::vector<blasR2<T>> &B)
{
  device_config<T> c;
  std::memset(&c, 0, sizeof(c));
  const coord_t height = par.p.image.height / par.p.image.subsampling;
  c.size = sizeof(c);
  c.number_type = kernel_number_type<T>::nt;
  c.height = height;
  c.width = par.p.image.width / par.p.image.subsampling;
  c.tile_height = tile_height;
  c.tile_width = tile_width;
  c.subframes = par.p.image.subframes;
  c.frame = 0;
  c.Iterations = par.p.bailout.iterations;
  c.ER2 = T(par.p.bailout.escape_radius * par.p.bailout.escape_radius);
  c.PerturbIterations = par.p.bailout.maximum_perturb_iterations;
  c.transform_exponential_map = par.p.transform.exponential_map;
  c.transform_K = mat2<T>(T(par.transform.x[0][0]), T(par.transform.x[0][1]), T(par.transform.x[1][0]), T(par.transform.x[1][1]));
  c.pixel_spacing = T(floatexp(4) / par.zoom / floatexp(double(height)));
  c.offset_x = convert<T>(par.center.x - par.reference.x);
  c.offset_y = convert<T>(par.center.y - par.reference.y);
  c.number_of_phases = int64_t(par.p.formula.per.size());
  int64_t reals = 0, records = 0;
  for (std::size_t p = 0; p < par.p.formula.per.size() && p < 64; ++p)
  {
    c.degree[p] = par.p.formula.per[p].power;
    c.ref_size[p] = p < Z.size() ? int64_t(Z[p].size()) : 0;
    c.ref_start[p] = reals;
    reals += 2 * c.ref_size[p];
    if (p < B.size())
    {
      c.bla_size[p] = B[p].M;
      c.bla_levels[p] = B[p].L;
      for (std::size_t l = 0; l < B[p].b.size() && l < 64; ++l)
      {
        c.bla_start[p][l] = records;
        records += int64_t(B[p].b[l].size());
      }
    }
  }
  return c;
}

// the reference buffer: every phase's orbit, one after the other
template <typename T> std::vector<complex<T>> reference_buffer(const std::vector<std::vector<complex<T>>> &Z)
{
  std::vector<complex<T>> r;
  for (const auto &orbit : Z) r.insert(r.end(), orbit.begin(), orbit.end());
  return r;
}

// the BLA buffer: every phase's levels, one after the other
template <typename T> std::vector<blaR2<T>> bla_buffer(const std::vector<blasR2<T>> &B)
{
  std::vector<blaR2<T>> r;
  for (const auto &table : B)
    for (const auto &level : table.b) r.insert(r.end(), level.begin(), level.end());
  return r;
}

// one whole image of outputs
struct image_outputs
{
  coord_t width, height;
  std::vector<float> RGB, NF, T, DEX, DEY;
  std::vector<uint32_t> N0, N1;

  image_outputs(coord_t w, coord_t h)
    : width(w), height(h), RGB(3 * std::size_t(w * h), -1.0f), NF(std::size_t(w * h), -1.0f), T(std::size_t(w * h), -1.0f),
      DEX(std::size_t(w * h), -1.0f), DEY(std::size_t(w * h), -1.0f), N0(std::size_t(w * h), 7u), N1(std::size_t(w * h), 7u)
  {
  }
  bool escaped(std::size_t k) const { return ! (N0[k] == 0xFFFFFFFFu && N1[k] == 0xFFFFFFFFu); }
  uint64_t count(std::size_t k) const { return (uint64_t(N1[k]) << 32) | N0[k]; }
};

// the CPU renderer over the whole image, as one tile
template <typename T>
bool cpu_render(const param &par, coord_t subframe, const std::vector<std::vector<complex<T>>> &Z,
                const std::vector<blasR2<T>> &B, image_outputs &out)
{
  tile t;
  t.width = out.width;
  t.height = out.height;
  t.RGB = out.RGB.data();
  t.N0 = out.N0.data();
  t.N1 = out.N1.data();
  t.NF = out.NF.data();
  t.T = out.T.data();
  t.DEX = out.DEX.data();
  t.DEY = out.DEY.data();
  std::atomic<bool> running{true};
  return hybrid_render<T>(0, 0, 0, out.width, out.height, subframe, &t, par, Z, B, &running);
}

// The kernel over every tile of the image, each tile copied into out
// (the part inside the image). The tile buffers start with out's first
// element values, so a fresh image_outputs shows what the kernel skipped.
// raw false passes null raw channels. cfg_edit may change the record
// before the upload.
template <typename T, typename Edit>
cl_int device_render(const cl_built &program, const param &par, coord_t tile_width, coord_t tile_height, coord_t subframe,
                     const std::vector<std::vector<complex<T>>> &Z, const std::vector<blasR2<T>> &B, image_outputs &out,
                     bool raw, Edit cfg_edit)
{
  device_config<T> cfg = make_device_config<T>(par, tile_width, tile_height, Z, B);
  cfg_edit(cfg);
  const std::vector<complex<T>> ref = reference_buffer(Z);
  const std::vector<blaR2<T>> bla = bla_buffer(B);
  cl_buffer dcfg(&cfg, sizeof(cfg)), dref(ref), dbla(bla);
  const std::size_t n = std::size_t(tile_width * tile_height);
  // the image's fill values, so that elements the kernel skips stay as they were
  const std::vector<float> fill3(3 * n, out.RGB.empty() ? 0.0f : out.RGB[0]), fill(n, out.NF.empty() ? 0.0f : out.NF[0]);
  const std::vector<uint32_t> fillN(n, out.N0.empty() ? 0u : out.N0[0]);
  cl_buffer dRGB(fill3), dN0(fillN), dN1(fillN), dNF(fill), dT(fill), dDEX(fill), dDEY(fill);
  const coord_t tiles_x = (out.width + tile_width - 1) / tile_width, tiles_y = (out.height + tile_height - 1) / tile_height;
  for (coord_t ty = 0; ty < tiles_y; ++ty)
    for (coord_t tx = 0; tx < tiles_x; ++tx)
    {
      const int64_t y0 = ty * tile_height, x0 = tx * tile_width, sf = subframe;
      std::vector<cl_arg> args = {dcfg, dref, dbla, dRGB};
      if (raw) args.insert(args.end(), {dN0, dN1, dNF, dT, dDEX, dDEY});
      else args.insert(args.end(), {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
      args.insert(args.end(), {&y0, &x0, &sf});
      const cl_int e = cl_run(program, "quellorax3", args, std::size_t(tile_height), std::size_t(tile_width));
      if (e != CL_SUCCESS) return e;
      const std::vector<float> RGB = dRGB.read<float>(3 * n), NF = dNF.read<float>(n), Tt = dT.read<float>(n),
                               DEX = dDEX.read<float>(n), DEY = dDEY.read<float>(n);
      const std::vector<uint32_t> N0 = dN0.read<uint32_t>(n), N1 = dN1.read<uint32_t>(n);
      for (coord_t j = 0; j < tile_height && y0 + j < out.height; ++j)
        for (coord_t i = 0; i < tile_width && x0 + i < out.width; ++i)
        {
          const std::size_t k = std::size_t(j * tile_width + i), o = std::size_t((y0 + j) * out.width + x0 + i);
          for (int c = 0; c < 3; ++c) out.RGB[3 * o + c] = RGB[3 * k + c];
          if (! raw) continue;
          out.N0[o] = N0[k];
          out.N1[o] = N1[k];
          out.NF[o] = NF[k];
          out.T[o] = Tt[k];
          out.DEX[o] = DEX[k];
          out.DEY[o] = DEY[k];
        }
    }
  return CL_SUCCESS;
}

template <typename T>
cl_int device_render(const cl_built &program, const param &par, coord_t tile_width, coord_t tile_height, coord_t subframe,
                     const std::vector<std::vector<complex<T>>> &Z, const std::vector<blasR2<T>> &B, image_outputs &out)
{
  return device_render<T>(program, par, tile_width, tile_height, subframe, Z, B, out, true, [](device_config<T> &) { });
}

// how far two renders of one image agree
struct agreement
{
  std::size_t pixels = 0;
  double escaped = 0;      // fraction with the same escaped / not escaped
  double iterations = 0;   // fraction with the same stored count
  std::size_t both_escaped = 0;
  double de_close = 1;     // of those, fraction whose distance estimates lie within 1%
  double grey_close = 1;   // fraction of all pixels whose grey levels lie within 1/64

  std::string text() const
  {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%zu pixels: escaped agree %.4f, counts agree %.4f, DE within 1%% %.4f of %zu, grey within 1/64 %.4f",
                  pixels, escaped, iterations, de_close, both_escaped, grey_close);
    return buf;
  }
};

inline agreement compare_outputs(const image_outputs &a, const image_outputs &b)
{
  agreement g;
  g.pixels = a.N0.size();
  std::size_t esc = 0, its = 0, de = 0, grey = 0;
  for (std::size_t k = 0; k < g.pixels; ++k)
  {
    esc += a.escaped(k) == b.escaped(k);
    its += a.count(k) == b.count(k);
    grey += std::fabs(a.RGB[3 * k] - b.RGB[3 * k]) <= 1.0f / 64;
    if (a.escaped(k) && b.escaped(k))
    {
      ++g.both_escaped;
      const double da = std::hypot(double(a.DEX[k]), double(a.DEY[k])), db = std::hypot(double(b.DEX[k]), double(b.DEY[k]));
      de += std::fabs(da - db) <= 0.01 * std::max(da, db);
    }
  }
  g.escaped = double(esc) / double(g.pixels);
  g.iterations = double(its) / double(g.pixels);
  g.grey_close = double(grey) / double(g.pixels);
  g.de_close = g.both_escaped ? double(de) / double(g.both_escaped) : 1;
  return g;
}
