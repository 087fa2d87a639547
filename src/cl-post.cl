// quellorax-3 device program, epilogue: the rest of the iteration loop
// and the outputs of the per-pixel kernel
    // perturbation step
    }
    z2 = real_norm_complexdual(z);
    n += 1;
    m += 1;
    iters_ptb += 1;
    last_degree = next_degree;

    // rebase test
    if (! LIMITS || m >= config->ref_size[phase])
    {
      break;
    }
    rebase_check(config, ref, &phase, &m, n, &z, &z2, &Zz, &Zz2, &next_degree);
  }

  // outputs, kept in step with pixel_output in pixel.cpp
  bool escaped;
  float nf, t, dex, dey;
  // escaped, also when the escaping step overflowed and Zz is the value before it
  const bool escaping = ! bool_lt_real_real(Zz2, config->ER2);
#if HAVE_DOUBLE
  {
    const double Z1x = double_from_real(Zz.x.x);
    const double Z1y = double_from_real(Zz.y.x);
    const double Z12 = Z1x * Z1x + Z1y * Z1y;
    const double J00 = double_from_real(Zz.x.dx[0]);
    const double J01 = double_from_real(Zz.x.dx[1]);
    const double J10 = double_from_real(Zz.y.dx[0]);
    const double J11 = double_from_real(Zz.y.dx[1]);
    const double dCx = Z1x * J00 + Z1y * J10;
    const double dCy = Z1x * J01 + Z1y * J11;
    const double dC2 = dCx * dCx + dCy * dCy;
    const double a = Z12 * log(sqrt(Z12));
    double ddex = a * (dCx / dC2);
    double ddey = a * (-dCy / dC2);
    const double lnER2 = double_from_real(real_log_real(config->ER2));
    const double nfd = 1.0 - log(log(Z12) / lnER2) / log((double) last_degree);
    nf = (float) clamp(nfd, 0.0, 1.0);
    if (escaping && bool_lt_real_real(real_norm_complexdual(Zz), config->ER2))
    {
      // the escaped value's fraction is one less than the value before it
      nf = (float) clamp(nfd - 1.0, 0.0, 1.0);
    }
    t = (float) atan2(Z1y, Z1x) / 6.283185307179586f;
    t -= floor(t);
    // the plain estimate left the double range on the way: scale first
    if (escaping && ! (isfinite(a) && isfinite(dC2) && dC2 >= DBL_MIN && isfinite(ddex) && isfinite(ddey)))
    {
      double lnzz, ux, uy;
      if (scaled_distance(Zz, &ddex, &ddey, &lnzz, &ux, &uy))
      {
        saturate_direction(&ddex, &ddey);
        nf = (float) clamp(1.0 - log(lnzz / lnER2) / log((double) last_degree), 0.0, 1.0);
        t = (float) atan2(uy, ux) / 6.283185307179586f;
        t -= floor(t);
      }
    }
    escaped = escaping && isfinite(ddex) && isfinite(ddey);
    // beyond the float range: the largest float
    dex = escaped ? (float) clamp(ddex, -(double) FLT_MAX, (double) FLT_MAX) : 0.0f;
    dey = escaped ? (float) clamp(ddey, -(double) FLT_MAX, (double) FLT_MAX) : 0.0f;
  }
#else
  {
    struct complex Z1;
    Z1.x = Zz.x.x;
    Z1.y = Zz.y.x;
    struct mat2 J;
    J.a = Zz.x.dx[0];
    J.b = Zz.x.dx[1];
    J.c = Zz.y.dx[0];
    J.d = Zz.y.dx[1];
    const struct complex dC = complex_mul_complex_mat2(Z1, J);
    const real Z1norm = real_norm_complex(Z1);
    const struct complex de = complex_div_real_complex(real_mul_real_real(Z1norm, real_div2_real(real_log_real(Z1norm))), dC);
    dex = float_from_real(de.x);
    dey = float_from_real(de.y);
    const float lnER2 = float_from_real(real_log_real(config->ER2));
    const float nfd = 1.0f - log(float_from_real(real_log_real(Z1norm)) / lnER2) / log((float) last_degree);
    nf = clamp(nfd, 0.0f, 1.0f);
    if (escaping && bool_lt_real_real(Z1norm, config->ER2))
    {
      // the escaped value's fraction is one less than the value before it
      nf = clamp(nfd - 1.0f, 0.0f, 1.0f);
    }
    t = atan2(float_from_real(Z1.y), float_from_real(Z1.x)) / 6.283185307179586f;
    t -= floor(t);
#if NUMBER_TYPE == 1
    // squares of float that left the range on the way
    const float dC2 = float_from_real(real_norm_complex(dC));
    const bool plain = isfinite(dC2) && dC2 >= FLT_MIN && isfinite(float_from_real(Z1norm));
#else
    const bool plain = true;
#endif
    // the estimate (or its float form) left the range: scale first
    if (escaping && ! (plain && isfinite(dex) && isfinite(dey)))
    {
      float lnzz, ux, uy;
      if (scaled_distance(Zz, &dex, &dey, &lnzz, &ux, &uy))
      {
        saturate_direction(&dex, &dey);
        nf = clamp(1.0f - log(lnzz / lnER2) / log((float) last_degree), 0.0f, 1.0f);
        t = atan2(uy, ux) / 6.283185307179586f;
        t -= floor(t);
      }
    }
    escaped = escaping && isfinite(dex) && isfinite(dey);
  }
#endif
  if (! escaped)
  {
    n = config->Iterations;
    nf = 0.0f;
    t = 0.0f;
    dex = 0.0f;
    dey = 0.0f;
  }
  if (RGB)
  {
    const float nde = dex * dex + dey * dey;
    const float v = clamp(0.75f + 0.125f * 0.5f * log(16.0f * nde), 0.0f, 1.0f);
    const float w = v > 0.0f ? v : 0.0f;
    RGB[3 * k + 0] = w;
    RGB[3 * k + 1] = w;
    RGB[3 * k + 2] = w;
  }
  const ulong nn = n >= config->Iterations ? ~(ulong) 0 : (ulong) n + 1024UL;
  if (N0) N0[k] = (uint) nn;
  if (N1) N1[k] = (uint) (nn >> 32);
  if (NF) NF[k] = nf;
  if (T) T[k] = t;
  if (DEX) DEX[k] = dex;
  if (DEY) DEY[k] = dey;
}
