#include "core/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace vexil::core {

std::size_t write_repr(double v, char* out) noexcept {
  char* p = out;
  if (std::isnan(v)) {
    std::memcpy(p, "nan", 3);
    return 3;
  }
  if (std::signbit(v)) *p++ = '-';
  if (std::isinf(v)) {
    std::memcpy(p, "inf", 3);
    return static_cast<std::size_t>(p + 3 - out);
  }
  // std::to_chars without a precision gives the shortest digits that read back as v (the nearest such when
  // several are as short: the same digits as Python's repr); in scientific form they come as
  // d[.ddd]e±XX, from which the digits and the exponent are taken and laid out again.
  char sci[kReprMax];
  const auto r = std::to_chars(sci, sci + sizeof sci, std::fabs(v), std::chars_format::scientific);
  char digits[20];
  std::size_t n = 0;
  const char* s = sci;
  for (; *s != 'e'; ++s)
    if (*s != '.') digits[n++] = *s;
  int e = 0;
  std::from_chars(s + (s[1] == '+' ? 2 : 1), r.ptr, e);
  if (-4 <= e && e < 16) {
    const int point = e + 1;  // digits before the decimal point
    if (point <= 0) {
      *p++ = '0';
      *p++ = '.';
      for (int k = 0; k < -point; ++k) *p++ = '0';
      std::memcpy(p, digits, n);
      p += n;
    } else if (static_cast<std::size_t>(point) < n) {
      std::memcpy(p, digits, static_cast<std::size_t>(point));
      p += point;
      *p++ = '.';
      std::memcpy(p, digits + point, n - static_cast<std::size_t>(point));
      p += n - static_cast<std::size_t>(point);
    } else {
      std::memcpy(p, digits, n);
      p += n;
      for (std::size_t k = n; k < static_cast<std::size_t>(point); ++k) *p++ = '0';
      *p++ = '.';
      *p++ = '0';
    }
  } else {
    *p++ = digits[0];
    if (n > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, n - 1);
      p += n - 1;
    }
    *p++ = 'e';
    *p++ = e < 0 ? '-' : '+';
    const int a = e < 0 ? -e : e;
    if (a < 10) *p++ = '0';
    p = std::to_chars(p, out + kReprMax, a).ptr;
  }
  return static_cast<std::size_t>(p - out);
}

}  // namespace vexil::core
