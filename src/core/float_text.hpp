// Doubles as text: the shortest digits that read back as the same double, laid out as Python's repr(float)
// lays them out, so a table written with them reads back exactly and looks as Python would print it.
#pragma once

#include <cstddef>

namespace vexil::core {

// Room for the longest text write_repr writes ("-1.2345678901234567e-308"), with a margin.
inline constexpr std::size_t kReprMax = 32;

// Writes repr(v) to out (at least kReprMax chars, not terminated) and returns its length: "nan", "inf",
// "-inf"; otherwise the shortest round-trip digits, in positional notation with at least one digit after
// the point ("0.001", "2.0", "1234567890123456.0") when the decimal exponent e of the leading digit is in
// -4 <= e < 16, else in scientific notation with a signed exponent of at least two digits ("1e-05",
// "1.5e+16").
std::size_t write_repr(double v, char* out) noexcept;

}  // namespace vexil::core
