#include "core/mode_count.hpp"

#include <algorithm>

namespace vexil::core {

std::size_t count_modes(const double* y, std::size_t n, double relative_drop) {
  if (n == 0) return 0;
  const double top = *std::max_element(y, y + n);
  const double drop = relative_drop * top;
  std::size_t modes = 0;
  bool seeking_peak = true;
  double peak = y[0], valley = y[0];
  for (std::size_t i = 1; i < n; ++i) {
    const double v = y[i];
    if (seeking_peak) {
      peak = std::max(peak, v);
      if (v < peak - drop) {  // fell far enough below the peak: it was a mode
        ++modes;
        seeking_peak = false;
        valley = v;
      }
    } else {
      valley = std::min(valley, v);
      if (v > valley + drop) {  // rose far enough above the valley: look for the next peak
        seeking_peak = true;
        peak = v;
      }
    }
  }
  // A peak still being climbed at the end of the table (or a density that never fell) is a mode too.
  if (seeking_peak) ++modes;
  return modes;
}

}  // namespace vexil::core
