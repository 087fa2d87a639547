#pragma once

// Numbers in files and texts use the classic conventions (a point as the
// decimal separator, no grouping) whatever locale the process runs in.

#include <locale.h>

// Switches the calling thread to the "C" locale for the C library (printf,
// strtod, MPFR's decimal point, the TOML library's number formatting) for the
// lifetime of the object. Guards nest.
class c_numeric_locale
{
public:
  c_numeric_locale()
  {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    if (c != locale_t(0))
    {
      old = uselocale(c);
      active = true;
    }
  }
  ~c_numeric_locale()
  {
    if (active)
    {
      uselocale(old);
    }
  }
  c_numeric_locale(const c_numeric_locale &) = delete;
  c_numeric_locale &operator=(const c_numeric_locale &) = delete;

private:
  locale_t old = locale_t(0);
  bool active = false;
};
