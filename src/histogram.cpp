/*
 * Measures how a view is stretched from its distance estimates and returns the matrix that cancels
 * it. A first pass gathers the mean and the mean complex square, and a second needs that mean for
 * the covariance. The direction comes from the square, the amount from the covariance.
 */
#include "histogram.h"

#include <cmath>
#include <complex>

mat2<double> unskew_de(const image_raw &img)
{
  if (!img.DEX || !img.DEY) return mat2<double>(1.0);
  const std::size_t n = std::size_t(img.width) * std::size_t(img.height);
  auto counts = [](double x, double y)
  {
    const double s = x * x + y * y;
    return 0 < s && s < 4;
  };
  // mean estimate and mean complex square
  double sx = 0, sy = 0, qx = 0, qy = 0, count = 0;
  for (std::size_t k = 0; k < n; ++k)
  {
    const double x = img.DEX[k], y = img.DEY[k];
    if (!counts(x, y)) continue;
    sx += x;
    sy += y;
    // Squaring makes opposite estimates agree: (1, 0) and (-1, 0) both add 1, where their plain
    // sum cancels.
    qx += x * x - y * y;
    qy += 2 * x * y;
    count += 1;
  }
  const double mx = sx / count, my = sy / count;
  const std::complex<double> q(qx / count, qy / count);
  // covariance
  double c00 = 0, c01 = 0, c11 = 0;
  for (std::size_t k = 0; k < n; ++k)
  {
    const double x = img.DEX[k], y = img.DEY[k];
    if (!counts(x, y)) continue;
    c00 += (x - mx) * (x - mx);
    c01 += (x - mx) * (y - my);
    c11 += (y - my) * (y - my);
  }
  const glm::dmat2 C(c00 / count, c01 / count, c01 / count, c11 / count);
  // direction of the skew: the square root halves the doubled angle
  const std::complex<double> r = std::sqrt(q);
  const double c = r.real() / std::abs(r), s = r.imag() / std::abs(r);
  const double stretch = std::sqrt(eigenvalue_ratio(C));
  const double a = 1 / stretch, b = stretch;
  // Scales by a along (c, s) and by b across it; c = 0, s = 1 gives diag(b, a).
  return mat2<double>(a * c * c + b * s * s, (b - a) * c * s, (b - a) * c * s, a * s * s + b * c * c);
}
