/*
 * Reads the machine's physical memory once and formats the message that refuses a grid too large
 * for it.
 */
#include "core/memory_guard.hpp"

#include <unistd.h>

#include <cstdio>

namespace vexil::core {

double physical_memory() {
  // Computed on the first call and cached; 0.0 when either sysconf query fails or returns a
  // non-positive value, which turns the memory check off.
  static const double bytes = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long size = sysconf(_SC_PAGESIZE);
    return (pages > 0 && size > 0) ? static_cast<double>(pages) * static_cast<double>(size) : 0.0;
  }();
  return bytes;
}

std::string memory_message(const GridRequest& r) {
  char buf[256];
  // Decimal gigabytes: 96e9 bytes prints as 96.0 GB.
  const double gb = 1e9;
  std::snprintf(buf, sizeof buf, "the %s of %.0f points would need %.1f GB, more than this machine's %.1f GB of memory",
                r.grid, r.points, r.bytes / gb, r.available / gb);
  return buf;
}

}  // namespace vexil::core
