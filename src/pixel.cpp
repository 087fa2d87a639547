#include "pixel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "dual.h"
#include "hybrid.h"
#include "matrix.h"
#include "parallel.h"
#include "scaled_step.h"
#include "view.h"

// The subframe jitter (integer_hash to jitter) is kept in step with the
// device copy in cl-pre.cl.

uint32_t integer_hash(uint32_t a)
{
  a = (a + 0x7ed55d16u) + (a << 12);
  a = (a ^ 0xc761c23cu) ^ (a >> 19);
  a = (a + 0x165667b1u) + (a << 5);
  a = (a + 0xd3a2646cu) ^ (a << 9);
  a = (a + 0xfd7046c5u) + (a << 3);
  a = (a ^ 0xb55a4f09u) ^ (a >> 16);
  return a;
}

double radical_inverse(int64_t a, int64_t base)
{
  // the mirrored digits are accumulated modulo 2^64, so no index overflows
  uint64_t reversed = 0;
  double scale = 1.0;
  const double step = 1.0 / double(base);
  while (a != 0)
  {
    const int64_t next = a / base;
    const int64_t digit = a - base * next;
    reversed = reversed * uint64_t(base) + uint64_t(digit);
    scale *= step;
    a = next;
  }
  return std::min(double(int64_t(reversed)) * scale, 0.99999999999999989);
}

double wrap(double v)
{
  return v - std::floor(v);
}

double triangle(double a)
{
  const double b = 2 * a - 1;
  const double s = std::sqrt(std::abs(b));
  return b > 0 ? s - 1 : 1 - s;
}

void jitter(int64_t width, int64_t height, int64_t frame, int64_t i, int64_t j, int64_t k, double &x, double &y)
{
  // wrapping 64-bit index; only its low 32 bits feed the hash
  const uint64_t ix = (uint64_t(frame) * uint64_t(height) + uint64_t(j)) * uint64_t(width) + uint64_t(i);
  const double h = integer_hash(uint32_t(ix)) / 4294967296.0;
  x = triangle(wrap(radical_inverse(k, 2) + h));
  y = triangle(wrap(radical_inverse(k, 3) + h));
}

// ---------------------------------------------------------------------------
// per-pixel renderer

namespace
{

template <typename T> inline T from_double(double d)
{
  return T(d);
}

template <typename T> inline T from_floatexp(const floatexp &f)
{
  return T(f);
}

template <typename T> inline double to_double(const T &x)
{
  return double(x);
}

template <typename T> inline bool finite(const T &x)
{
  using std::isfinite;
  return isfinite(x);
}

template <typename T> using pdual = dual<4, T>;
template <typename T> using pcomplex = complex<dual<4, T>>;

// s (a double) times the value and every derivative part of a, in the
// arithmetic of T; single-precision products are formed in double first
template <typename T> inline pdual<T> scale(double s, const pdual<T> &a)
{
  pdual<T> r;
  if constexpr (std::is_same<T, float>::value)
  {
    r.x = float(s * double(a.x));
    for (int p = 0; p < 4; ++p) r.dx[p] = float(s * double(a.dx[p]));
  }
  else
  {
    const T t(s);
    r.x = t * a.x;
    for (int p = 0; p < 4; ++p) r.dx[p] = t * a.dx[p];
  }
  return r;
}

// squared magnitude of the value parts
template <typename T> inline T value_norm(const pcomplex<T> &z)
{
  return sqr(z.x.x) + sqr(z.y.x);
}

// A trace of D^T D (D the derivative by the starting value) from which on
// the largest singular value surely exceeds the inscape radius IR: from 32
// IR^2 on it is at least the square root of half of that, 4 IR, less a few
// roundings. Zero when there is no such safe bound (IR not positive, or so
// small that the bound would lose precision in T).
template <typename T> inline T sure_outside_trace(double IR)
{
  const double bound = 32 * IR * IR;
  if (! (IR > 0) || ! (bound >= 1e-28) || ! (bound <= 1e28)) return T(0);
  return from_double<T>(bound);
}

// IR < sup(D), the largest singular value of D, without its square roots
// when the trace of D^T D reaches sure (a positive sure_outside_trace)
template <typename T> inline __attribute__((always_inline)) bool outside_inscape(const pcomplex<T> &Zz, const T &IR, const T &sure)
{
  const mat2<T> D(Zz.x.dx[2], Zz.x.dx[3], Zz.y.dx[2], Zz.y.dx[3]);
  // the trace of D^T D: its diagonal entries as the matrix product forms them
  const T &a = D.x[0][0], &b = D.x[0][1], &c = D.x[1][0], &d = D.x[1][1];
  if (T(0) < sure && sure <= (a * a + c * c) + (b * b + d * d)) return true;
  return IR < sup(D);
}

// the same with that trace given
template <typename T> inline bool outside_inscape(const pcomplex<T> &Zz, const T &IR, const T &sure, const T &trace)
{
  if (T(0) < sure && sure <= trace) return true;
  return IR < sup(mat2<T>(Zz.x.dx[2], Zz.x.dx[3], Zz.y.dx[2], Zz.y.dx[3]));
}

template <typename T> inline pdual<T> variable(const T &v, int part)
{
  pdual<T> r(v);
  for (int p = 0; p < 4; ++p) r.dx[p] = T(0);
  r.dx[part] = T(1);
  return r;
}

// binary exponent of a finite nonzero x (about log2 |x|); false otherwise
template <typename T> inline bool binary_exponent(const T &x, int64_t &e)
{
  if constexpr (std::is_same<T, floatexp>::value)
  {
    if (! (x.val != 0) || ! std::isfinite(x.val)) return false;
    e = int64_t(x.exp);
  }
  else if constexpr (std::is_same<T, softfloat>::value)
  {
    if (is_zero(x) || ! isfinite(x)) return false;
    e = int64_t(biased_exponent(x)) - int64_t(softfloat::EXPONENT_BIAS);
  }
  else
  {
    if (! (x != 0) || ! std::isfinite(x)) return false;
    e = std::ilogb(x);
  }
  return true;
}

// x times 2^-e, converted to double
template <typename T> inline double scaled_double(const T &x, int64_t e)
{
  if constexpr (std::is_same<T, floatexp>::value)
    return to_double(ldexp(x, exponent(-e)));
  else if constexpr (std::is_same<T, softfloat>::value)
    return to_double(ldexp(x, int32_t(-e)));
  else
    return to_double(std::ldexp(x, int(-e)));
}

// The directional distance estimate of an escaped value whose plain double
// form left the range: Z and J are scaled by powers of two in T before any
// square is formed. False when Z or J is not finite, or J is zero. Kept in
// step with scaled_distance in cl-pre.cl.
template <typename T> bool scaled_distance(const complex<dual<4, T>> &Zz, double &dex, double &dey, double &lnzz,
                                           double &Zx, double &Zy)
{
  const T *J[4] = { &Zz.x.dx[0], &Zz.x.dx[1], &Zz.y.dx[0], &Zz.y.dx[1] };
  const T *V[2] = { &Zz.x.x, &Zz.y.x };
  // the largest binary exponent of the values; false for a value that is
  // neither zero nor finite
  auto largest_exponent = [](const T *const *v, int count, int64_t &e, bool &have) -> bool
  {
    for (int i = 0; i < count; ++i)
    {
      int64_t x = 0;
      if (! binary_exponent(*v[i], x))
      {
        if (! (*v[i] == T(0))) return false;
        continue;
      }
      e = have ? std::max(e, x) : x;
      have = true;
    }
    return true;
  };
  int64_t ez = 0, ej = 0;
  bool have_z = false, have_j = false;
  if (! largest_exponent(V, 2, ez, have_z) || ! largest_exponent(J, 4, ej, have_j)) return false;
  if (! have_z || ! have_j) return false;
  const double ux = scaled_double(Zz.x.x, ez), uy = scaled_double(Zz.y.x, ez);
  const double j00 = scaled_double(*J[0], ej), j01 = scaled_double(*J[1], ej);
  const double j10 = scaled_double(*J[2], ej), j11 = scaled_double(*J[3], ej);
  double gx = ux * j00 + uy * j10, gy = ux * j01 + uy * j11;
  const double gs = std::max(std::abs(gx), std::abs(gy));
  if (! (gs > 0)) return false;
  gx /= gs;
  gy /= gs;
  const double uu = ux * ux + uy * uy;
  lnzz = std::log(uu) + 2 * double(ez) * 0.6931471805599453;
  // |Z|^2 ln|Z| / g with |Z|^2 = uu 2^(2 ez) and g = (gx, gy) gs 2^(ez + ej)
  const double an = uu * 0.5 * lnzz / gs;
  const double g2 = gx * gx + gy * gy;
  const int64_t shift = std::max<int64_t>(-4096, std::min<int64_t>(4096, ez - ej));
  dex = std::ldexp(an * gx / g2, int(shift));
  dey = std::ldexp(-an * gy / g2, int(shift));
  Zx = ux;
  Zy = uy;
  return true;
}

// the largest float for a value beyond the float range
inline float saturated_float(double v)
{
  const double m = std::numeric_limits<float>::max();
  return float(std::max(-m, std::min(m, v)));
}

} // namespace

template <typename T>
void pixel_output(const complex<dual<4, T>> &Zz, const T &Zz2, count_t n, int last_degree,
                  const T &ER2, count_t Iterations, tile *data, coord_t k)
{
  const double Zx = to_double(Zz.x.x), Zy = to_double(Zz.y.x);
  const double J00 = to_double(Zz.x.dx[0]), J01 = to_double(Zz.x.dx[1]);
  const double J10 = to_double(Zz.y.dx[0]), J11 = to_double(Zz.y.dx[1]);
  const double gx = Zx * J00 + Zy * J10;
  const double gy = Zx * J01 + Zy * J11;
  const double zz = Zx * Zx + Zy * Zy;
  const double a = zz * std::log(std::sqrt(zz));
  const double g2 = gx * gx + gy * gy;
  double dex = a * gx / g2;
  double dey = -a * gy / g2;
  const double nfd = 1 - std::log(std::log(zz) / std::log(to_double(ER2))) / std::log(double(last_degree));
  float nf = float(std::min(1.0, std::max(0.0, nfd)));
  if (! (Zz2 < ER2) && value_norm(Zz) < ER2)
  {
    // the escaping step overflowed T and Zz is the value before it: the
    // escaped value's fraction is one less than this one's
    nf = float(std::min(1.0, std::max(0.0, nfd - 1)));
  }
  float t = float(std::atan2(Zy, Zx)) / (2.0f * 3.141592653f);
  t = t - std::floor(t);
  // an escaped value whose estimate left the double range on the way
  if (! (Zz2 < ER2) && ! (std::isfinite(a) && std::isfinite(g2) && g2 >= std::numeric_limits<double>::min() &&
                          std::isfinite(dex) && std::isfinite(dey)))
  {
    double lnzz = 0, ux = 0, uy = 0;
    if (scaled_distance(Zz, dex, dey, lnzz, ux, uy))
    {
      // finite but possibly beyond the double range: keep the direction
      const double m = std::max(std::abs(dex), std::abs(dey));
      if (m > std::numeric_limits<double>::max())
      {
        dex = std::isinf(dex) ? std::copysign(1.0, dex) : 0.0;
        dey = std::isinf(dey) ? std::copysign(1.0, dey) : 0.0;
        dex *= std::numeric_limits<double>::max();
        dey *= std::numeric_limits<double>::max();
      }
      const double nfs = 1 - std::log(lnzz / std::log(to_double(ER2))) / std::log(double(last_degree));
      nf = float(std::min(1.0, std::max(0.0, nfs)));
      t = float(std::atan2(uy, ux)) / (2.0f * 3.141592653f);
      t = t - std::floor(t);
    }
  }
  if (Zz2 < ER2 || ! std::isfinite(dex) || ! std::isfinite(dey))
  {
    n = Iterations;
    nf = 0;
    t = 0;
    dex = 0;
    dey = 0;
  }
  if (data->RGB)
  {
    float v = 0.75f + 0.0625f * float(std::log(16.0 * (dex * dex + dey * dey)));
    if (v < 0.0f) v = 0.0f;
    if (v > 1.0f) v = 1.0f;
    data->RGB[3 * k + 0] = v;
    data->RGB[3 * k + 1] = v;
    data->RGB[3 * k + 2] = v;
  }
  uint64_t nn = uint64_t(n) + uint64_t(Nbias);
  if (n >= Iterations) nn = ~uint64_t(0);
  if (data->N0) data->N0[k] = uint32_t(nn);
  if (data->N1) data->N1[k] = uint32_t(nn >> 32);
  if (data->NF) data->NF[k] = nf;
  if (data->T) data->T[k] = t;
  if (data->DEX) data->DEX[k] = saturated_float(dex);
  if (data->DEY) data->DEY[k] = saturated_float(dey);
}

template <typename T>
std::string hybrid_render_problem(const param &par, const std::vector<std::vector<complex<T>>> &Zp,
                                  const std::vector<blasR2<T>> &bla, const tile *data)
{
  // every phase's orbit and table, and entry 0 of orbit 0
  const count_t P = count_t(par.p.formula.per.size());
  if (P < 1) return "the formula has no phases";
  if (count_t(Zp.size()) < P) return "the reference orbits do not cover every formula phase";
  if (count_t(bla.size()) < P) return "the BLA tables do not cover every formula phase";
  if (Zp[0].empty()) return "the reference orbit of phase 0 is empty";
  if (! data) return "no tile record";
  if (! rendered_size(par).ok) return "image subsampling below 1";
  return "";
}

namespace
{

// phase n of the formula as given
struct formula_phases
{
  const std::vector<phybrid1> &per;
  const phybrid1 &operator()(count_t n) const { return per[std::size_t(n % count_t(per.size()))]; }
};

// the one phase of a single-phase formula, as a fixed_phase
template <typename Phase> struct one_phase
{
  Phase H;
  const Phase &operator()(count_t) const { return H; }
};

// floatexp with the plain power-2 phase: BLA and single steps on scaled
// float significands where their checks hold
template <typename T, typename Phases>
constexpr bool scaled_loop = std::is_same<T, floatexp>::value && std::is_same<Phases, one_phase<fixed_phase<2, false>>>::value;

// The renderer of one tile for the phases given by phase_of(n); every kind
// of phases gets its own copy of the loop.
template <typename T, typename Phases>
bool render_tile(const Phases &phase_of, coord_t frame, coord_t x0, coord_t y0, coord_t x1, coord_t y1,
                 coord_t subframe, tile *data, const param &par, const std::vector<std::vector<complex<T>>> &Zp,
                 const std::vector<blasR2<T>> &bla, const std::atomic<bool> *running, render_stats *stats)
{
  const std::vector<phybrid1> &per = par.p.formula.per;
  const count_t P = count_t(per.size());
  if (! hybrid_render_problem(par, Zp, bla, data).empty())
    return false;
  // an orbit that ends after entry 0 (the reference escaped at once) is
  // followed with its entry 1 too, so that pixels start and rebase on it
  std::vector<std::vector<complex<T>>> extended(Zp.size());
  std::vector<const std::vector<complex<T>> *> orbits(Zp.size());
  for (count_t p = 0; p < P; ++p)
  {
    const std::vector<complex<T>> &Z = Zp[std::size_t(p)];
    orbits[std::size_t(p)] = &Z;
    if (Z.size() == 1)
    {
      extended[std::size_t(p)] = { Z[0], hybrid_reference_entry1<T>(par.p.formula, p, par.reference) };
      orbits[std::size_t(p)] = &extended[std::size_t(p)];
    }
  }
  const view_size size = rendered_size(par);
  // never write outside the tile record's arrays
  x1 = std::min(x1, x0 + std::max<coord_t>(0, data->width));
  y1 = std::min(y1, y0 + std::max<coord_t>(0, data->height));
  const coord_t width = size.width;
  const coord_t height = size.height;
  const count_t Iterations = par.p.bailout.iterations;
  const count_t PerturbIterations = par.p.bailout.maximum_perturb_iterations;
  const T ER2 = from_double<T>(par.p.bailout.escape_radius * par.p.bailout.escape_radius);
  const T IR = from_double<T>(par.p.bailout.inscape_radius);
  const T sure_outside = sure_outside_trace<T>(par.p.bailout.inscape_radius);
  const T pixel_spacing = from_floatexp<T>(::pixel_spacing(par));
  const mat2<T> K = view_transform<T>(par);
  const complex<T> offset = convert<T>(pixel_offset(par));
  const bool expmap = par.p.transform.exponential_map;
  const double half_width = width / 2.0, half_height = height / 2.0;
  const double R = 0.5 * std::hypot(double(width), double(height));
  const double kr = -0.6931471805599453 / double(height);
  const double kt = 6.283185307179586 / double(width);
  const T one(1);
  // the stop flag is read every 1024 single steps, or before and after
  // every step where a step costs a high power in products (and within
  // such a step, by hybrid_perturb)
  int max_power = 0;
  for (const phybrid1 &h : per) max_power = std::max(max_power, h.power);
  const bool long_steps = max_power > 16;
  const count_t poll_mask = long_steps ? 0 : 1023;
  bool scaled = false;
  if constexpr (scaled_loop<T, Phases>) scaled = scaled_step::usable();

  render_stats st;
  for (coord_t j = y0; j < y1; ++j)
  {
    if (! keep_running(running)) break;
    for (coord_t i = x0; i < x1; ++i)
    {
      if (! keep_running(running)) break;
      const coord_t k = (j - y0) * data->width + (i - x0);

      // sample point
      double di = 0, dj = 0;
      jitter(width, height, frame, i, j, subframe, di, dj);
      pdual<T> u = variable<T>(from_double<T>(double(i) + 0.5 + di), 0);
      pdual<T> v = variable<T>(from_double<T>(double(j) + 0.5 + dj), 1);

      // plane mapping
      if (! expmap)
      {
        u = u - from_double<T>(half_width);
        v = v - from_double<T>(half_height);
      }
      else
      {
        const pdual<T> r = exp(scale(kr, v));
        const pdual<T> th = scale(kt, u);
        u = scale(R, r) * cos(th);
        v = scale(R, r) * sin(th);
      }

      // parameter difference from the reference
      pcomplex<T> cc;
      cc.x = u * pixel_spacing;
      cc.y = v * pixel_spacing;
      pcomplex<T> c = K * cc;
      c.x.x = c.x.x + offset.x;
      c.y.x = c.y.x + offset.y;

      // starting state
      count_t phase = 0, m = 1, n = 1, iters_ptb = 1;
      int next_degree = 2, last_degree = 2;
      complex<T> Z = (*orbits[0])[1];
      pcomplex<T> z = c;
      z.x.dx[2] = one;
      z.y.dx[3] = one;
      T z2 = value_norm(z);
      pcomplex<T> Zz = Z + z;
      T Zz2 = value_norm(Zz);
      bool outside = outside_inscape(Zz, IR, sure_outside); // IR < the start derivative
      const std::vector<complex<T>> *orbit = orbits[0];
      count_t orbit_len = count_t(orbit->size());

      auto running_ok = [&]() -> bool
      {
        return n < Iterations && Zz2 < ER2 && outside && iters_ptb < PerturbIterations;
      };
      auto rebase = [&]()
      {
        z = Zz;
        phase = (phase + m) % P;
        m = 0;
        orbit = orbits[std::size_t(phase)];
        orbit_len = count_t(orbit->size());
        ++st.rebases;
      };
      auto rebase_check = [&]()
      {
        Z = (*orbit)[std::size_t(m)];
        const pcomplex<T> W = Z + z;
        const T W2 = value_norm(W);
        if (! (W2 < ER2) && ! (finite(W.x.x) && finite(W.y.x) && finite(W.x.dx[0]) && finite(W.x.dx[1]) &&
                               finite(W.y.dx[0]) && finite(W.y.dx[1])))
        {
          // the escaping step overflowed T (value or derivatives by the
          // pixel): escaped here, with the outputs of the last finite value
          Zz2 = W2;
          return;
        }
        Zz = W;
        Zz2 = W2;
        outside = outside_inscape(Zz, IR, sure_outside);
        next_degree = phase_of(n).power;
        if (Zz2 < T(next_degree) * z2 || m + 1 == orbit_len) rebase();
      };
      // the same after a scaled step, whose finite results it is given
      auto rebase_check_scaled = [&](const complex<T> &W, const T &W2, const T &trace)
      {
        Z = (*orbit)[std::size_t(m)];
        Zz = z;
        Zz.x.x = W.x;
        Zz.y.x = W.y;
        Zz2 = W2;
        outside = outside_inscape(Zz, IR, sure_outside, trace);
        next_degree = phase_of(n).power;
        if (Zz2 < T(next_degree) * z2 || m + 1 == orbit_len) rebase();
      };
      // an orbit of two entries (the reference escaped at once) starts at
      // its last entry
      if (m + 1 == orbit_len) rebase();

      while (running_ok())
      {
        if (const blaR2<T> *b = bla[std::size_t(phase)].lookup(m, z2))
        {
          if constexpr (scaled_loop<T, Phases>)
          {
            scaled_step::result r;
            if (scaled && m + b->l < orbit_len &&
                scaled_step::bla2(b->A, b->B, (*orbit)[std::size_t(m + b->l)], c, z, r))
            {
              z = r.z;
              z2 = r.z2;
              n += b->l;
              m += b->l;
              ++st.bla_steps;
              st.bla_iterations += b->l;
              if (! running_ok()) break;
              rebase_check_scaled(r.W, r.W2, r.trace);
              continue;
            }
          }
          // BLA step
          z = b->A * z + b->B * c;
          z2 = value_norm(z);
          n += b->l;
          m += b->l;
          ++st.bla_steps;
          st.bla_iterations += b->l;
        }
        else
        {
          // single perturbation step
          if (! (m < orbit_len)) break;
          // a stop request ends a long pixel too (a relaxed load: an acquire
          // here costs the long double loop its registers)
          if ((iters_ptb & poll_mask) == 0 && running && ! running->load(std::memory_order_relaxed))
          {
            if (stats) *stats += st;
            return false;
          }
          if constexpr (scaled_loop<T, Phases>)
          {
            scaled_step::result r;
            if (scaled && m + 1 < orbit_len &&
                scaled_step::perturb2((*orbit)[std::size_t(m)], (*orbit)[std::size_t(m + 1)], c, z, r))
            {
              next_degree = phase_of(n).power;
              z = r.z;
              z2 = r.z2;
              ++n;
              ++m;
              last_degree = next_degree;
              ++iters_ptb;
              ++st.single_steps;
              if (! running_ok()) break;
              rebase_check_scaled(r.W, r.W2, r.trace);
              continue;
            }
          }
          const auto &H = phase_of(n);
          next_degree = H.power;
          z = hybrid_perturb(H, (*orbit)[std::size_t(m)], c, z, running);
          // a step that was stopped has no result
          if (long_steps && running && ! running->load(std::memory_order_relaxed))
          {
            if (stats) *stats += st;
            return false;
          }
          z2 = value_norm(z);
          ++n;
          ++m;
          last_degree = next_degree;
          ++iters_ptb;
          ++st.single_steps;
        }
        if (! running_ok() || ! (m < orbit_len)) break;
        rebase_check();
      }

      pixel_output(Zz, Zz2, n, last_degree, ER2, Iterations, data, k);
      ++st.pixels;
      st.iterations += n;
    }
  }
  if (stats) *stats += st;
  return keep_running(running);
}

// the tile rendered with phase H fixed as Phase
template <typename T, typename Phase, typename... Args>
bool render_one_phase(const phybrid1 &H, Args &&... args)
{
  return render_tile<T>(one_phase<Phase>{ Phase(H) }, std::forward<Args>(args)...);
}

} // namespace

template <typename T>
bool hybrid_render(coord_t frame, coord_t x0, coord_t y0, coord_t x1, coord_t y1, coord_t subframe,
                   tile *data, const param &par, const std::vector<std::vector<complex<T>>> &Zp,
                   const std::vector<blasR2<T>> &bla, const std::atomic<bool> *running,
                   render_stats *stats)
{
  // the common single-phase formulas get their own loops
  const std::vector<phybrid1> &per = par.p.formula.per;
  if (per.size() == 1)
  {
    const phybrid1 &H = per[0];
#define QX_FIXED_PHASE(POWER, FOLDS) \
    if (fixed_phase<POWER, FOLDS>::fits(H)) \
      return render_one_phase<T, fixed_phase<POWER, FOLDS>>(H, frame, x0, y0, x1, y1, subframe, data, par, Zp, bla, \
                                                            running, stats);
    QX_FIXED_PHASE(2, false)
    QX_FIXED_PHASE(2, true)
    QX_FIXED_PHASE(3, false)
    QX_FIXED_PHASE(3, true)
    QX_FIXED_PHASE(4, false)
    QX_FIXED_PHASE(4, true)
#undef QX_FIXED_PHASE
  }
  return render_tile<T>(formula_phases{ per }, frame, x0, y0, x1, y1, subframe, data, par, Zp, bla, running, stats);
}

#define QX_PIXEL_INSTANCES(T) \
  template std::string hybrid_render_problem<T>(const param &, const std::vector<std::vector<complex<T>>> &, \
    const std::vector<blasR2<T>> &, const tile *); \
  template void pixel_output<T>(const complex<dual<4, T>> &, const T &, count_t, int, const T &, count_t, tile *, coord_t); \
  template bool hybrid_render<T>(coord_t, coord_t, coord_t, coord_t, coord_t, coord_t, tile *, const param &, \
    const std::vector<std::vector<complex<T>>> &, const std::vector<blasR2<T>> &, const std::atomic<bool> *, render_stats *);

QX_FOR_EACH_NUMBER_TYPE(QX_PIXEL_INSTANCES)
