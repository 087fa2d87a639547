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

  // outputs
  bool escaped;
  float nf, t, dex, dey;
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
    const double ddex = a * (dCx / dC2);
    const double ddey = a * (-dCy / dC2);
    nf = (float) clamp(1.0 - log(log(Z12) / double_from_real(real_log_real(config->ER2))) / log((double) last_degree), 0.0, 1.0);
    t = (float) atan2(Z1y, Z1x) / 6.283185307179586f;
    t -= floor(t);
    escaped = ! (Z12 < double_from_real(config->ER2)) && isfinite(ddex) && isfinite(ddey);
    dex = (float) ddex;
    dey = (float) ddey;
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
    nf = clamp(1.0f - log(float_from_real(real_log_real(Z1norm)) / float_from_real(real_log_real(config->ER2))) / log((float) last_degree), 0.0f, 1.0f);
    t = atan2(float_from_real(Z1.y), float_from_real(Z1.x)) / 6.283185307179586f;
    t -= floor(t);
    escaped = ! bool_lt_real_real(Z1norm, config->ER2) && isfinite(dex) && isfinite(dey);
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
