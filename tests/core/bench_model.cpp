// Per-call times of the core model's main operations on marginals of 20, 75 and 500 points (a benchmark,
// built with the core tests but not run as one). Each time is the best of several rounds of thread CPU
// time, for the whole operation as a binding would run it: build the model, then query it.
//
// `bench_model --memory N` instead summarises one marginal of N table points (smoothed onto 15 N) and
// prints the process's peak resident memory, in all and per smoothed point. `bench_model --repeat OP K N`
// runs the operation whose name starts with OP on the K-point table N times and nothing else (for a
// profiler: perf record, valgrind --tool=callgrind).
//
// The extension module hands the model numpy's own exp and log loops (vectorised). This program has no
// numpy, so it passes the C library's vector exp and log (libmvec, AVX2 or AVX-512) where the processor has
// them, which cost about the same; their last bits differ from numpy's, which does not matter for timing.
#include <sys/resource.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/model.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
extern "C" __m512d _ZGVeN8v_exp(__m512d);
extern "C" __m512d _ZGVeN8v_log(__m512d);
extern "C" __m256d _ZGVdN4v_exp(__m256d);
extern "C" __m256d _ZGVdN4v_log(__m256d);
#define VEXIL_HAVE_MVEC 1
#endif

using namespace vexil::core;

namespace {

#ifdef VEXIL_HAVE_MVEC
template <__m512d (*F8)(__m512d), __m256d (*F4)(__m256d), double (*F1)(double)>
__attribute__((target("avx512f"))) void mvec512(const double* in, double* out, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm512_storeu_pd(out + i, F8(_mm512_loadu_pd(in + i)));
  for (; i < n; ++i) out[i] = F1(in[i]);
}
template <__m512d (*F8)(__m512d), __m256d (*F4)(__m256d), double (*F1)(double)>
__attribute__((target("avx2"))) void mvec256(const double* in, double* out, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) _mm256_storeu_pd(out + i, F4(_mm256_loadu_pd(in + i)));
  for (; i < n; ++i) out[i] = F1(in[i]);
}
double exp1(double v) { return std::exp(v); }
double log1(double v) { return std::log(v); }
#endif

struct Loops {
  VectorExp exp = nullptr;
  VectorLog log = nullptr;
  const char* name = "the C library's scalar exp and log";
};

Loops vector_loops() {
  Loops l;
#ifdef VEXIL_HAVE_MVEC
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) {
    l.exp = mvec512<_ZGVeN8v_exp, _ZGVdN4v_exp, exp1>;
    l.log = mvec512<_ZGVeN8v_log, _ZGVdN4v_log, log1>;
    l.name = "libmvec's AVX-512 exp and log";
  } else if (__builtin_cpu_supports("avx2")) {
    l.exp = mvec256<_ZGVeN8v_exp, _ZGVdN4v_exp, exp1>;
    l.log = mvec256<_ZGVeN8v_log, _ZGVdN4v_log, log1>;
    l.name = "libmvec's AVX2 exp and log";
  }
#endif
  return l;
}

double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Microseconds per call: the best of `rounds` rounds of about 5 ms each.
double best_us(const std::function<void()>& fn, int rounds = 15) {
  double t0 = thread_seconds();
  fn();
  const double once = std::max(thread_seconds() - t0, 1e-7);
  const int number = std::max(1, static_cast<int>(0.005 / once));
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    t0 = thread_seconds();
    for (int i = 0; i < number; ++i) fn();
    best = std::min(best, (thread_seconds() - t0) / number);
  }
  return best * 1e6;
}

// A skewed, unevenly tabulated marginal of k points (a gamma-like density), as the Python benchmarks use.
void marginal(std::mt19937_64& g, std::size_t k, std::vector<double>& x, std::vector<double>& y) {
  std::uniform_real_distribution<double> U(0.0, 1.0);
  x.resize(k);
  y.resize(k);
  for (double& v : x) v = 0.05 + 0.95 * U(g);
  std::sort(x.begin(), x.end());
  const double scale = 8.0 + 7.0 * U(g), shape = 2.0 + 4.0 * U(g), amp = 0.5 + 1.5 * U(g);
  for (std::size_t i = 0; i < k; ++i) {
    x[i] = std::pow(x[i], 1.5) * scale;
    y[i] = std::pow(x[i], shape - 1.0) * std::exp(-x[i]) * amp;
  }
}

volatile double g_sink = 0.0;
void sink(double v) { g_sink = g_sink + v; }
void check(Status s, const char* what) {
  if (s != Status::ok) {
    std::fprintf(stderr, "%s failed: %s\n", what, status_message(s));
    std::exit(1);
  }
}

}  // namespace

int memory(std::size_t k) {
  const Loops loops = vector_loops();
  Numerics num;
  num.exp = loops.exp;
  num.log = loops.log;
  std::mt19937_64 g(7);
  std::vector<double> x, y;
  marginal(g, k, x, y);
  rusage before;
  getrusage(RUSAGE_SELF, &before);
  Model m;
  const Smoothing smooth;
  const double t0 = thread_seconds();
  check(build_model(x.data(), y.data(), x.size(), num, &smooth, m), "build");
  Summary z;
  check(m.summary(z), "summary");
  const double seconds = thread_seconds() - t0;
  rusage after;
  getrusage(RUSAGE_SELF, &after);
  const double peak = static_cast<double>(after.ru_maxrss) * 1024.0;  // kilobytes on Linux
  const double points = static_cast<double>(m.grid_x().size());
  std::printf(
      "summary of a %zu-point table (%.0f smoothed points): %.1f s, peak resident memory %.2f GB "
      "(%.1f bytes per smoothed point; %.2f GB before the build); mean %.6g, mode %.6g\n",
      k, points, seconds, peak / 1e9, peak / points, static_cast<double>(before.ru_maxrss) * 1024.0 / 1e9, z.mean,
      z.mode);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--memory") == 0) return memory(std::strtoull(argv[2], nullptr, 10));
  const Loops loops = vector_loops();
  Numerics num;
  num.exp = loops.exp;
  num.log = loops.log;
  std::printf("core model, one thread; exp and log: %s\n", loops.name);
  std::printf("%-44s %8s %8s %8s\n", "operation (build + query), us per call", "20", "75", "500");
  std::mt19937_64 g(2024);
  std::vector<std::vector<double>> xs, ys;
  for (std::size_t k : {20, 75, 500}) {
    xs.emplace_back();
    ys.emplace_back();
    marginal(g, k, xs.back(), ys.back());
  }
  const Smoothing smooth;
  std::vector<double> u(1000), pts(200), probs(200), out(2048), grid(2048);
  std::uniform_real_distribution<double> U(0.0, 1.0);
  for (double& v : u) v = U(g);
  for (std::size_t i = 0; i < 200; ++i) probs[i] = 0.001 + 0.998 * static_cast<double>(i) / 199.0;

  struct Op {
    const char* name;
    std::function<void(const std::vector<double>&, const std::vector<double>&)> run;
  };
  auto build = [&](const std::vector<double>& x, const std::vector<double>& y, Model& m, Stage until) {
    check(build_model(x.data(), y.data(), x.size(), num, &smooth, m, until), "build");
  };
  const std::vector<Op> ops = {
      {"smoothing",
       [&](auto& x, auto& y) {
         Model m;
         build(x, y, m, Stage::smoothed);
         sink(m.grid_y()[0]);
       }},
      {"build (smoothing + log-density spline)",
       [&](auto& x, auto& y) {
         Model m;
         build(x, y, m, Stage::log_density);
       }},
      {"expectation of 2 moments",
       [&](auto& x, auto& y) {
         Model m;
         build(x, y, m, Stage::smoothed);
         double r[2];
         check(m.moments(r), "moments");
         sink(r[0]);
       }},
      {"density at 200 points",
       [&](auto& x, auto& y) {
         Model m;
         build(x, y, m, Stage::log_density);
         const double lo = m.lo(), step = (m.hi() - lo) / 199.0;
         for (std::size_t i = 0; i < 200; ++i) pts[i] = lo + static_cast<double>(i) * step;
         m.density(pts.data(), 200, false, out.data());
         sink(out[7]);
       }},
      {"grid CDF + 200 probabilities",
       [&](auto& x, auto& y) {
         Model m;
         build(x, y, m, Stage::log_density);
         const GridDistribution* F = nullptr;
         check(m.default_distribution(F), "distribution");
         F->probability(pts.data(), 200, out.data());
         sink(out[7]);
       }},
      {"200 quantiles",
       [&](auto& x, auto& y) {
         Model m;
         build(x, y, m, Stage::log_density);
         const QuantileFunction* q = nullptr;
         check(m.default_quantile_function(q), "quantiles");
         q->quantiles(probs.data(), 200, out.data());
         sink(out[7]);
       }},
      {"1000 quantiles of unsorted uniforms",
       [&](auto& x, auto& y) {
         Model m;
         build(x, y, m, Stage::log_density);
         const QuantileFunction* q = nullptr;
         check(m.default_quantile_function(q), "quantiles");
         std::vector<double> r(1000);
         q->quantiles(u.data(), 1000, r.data());
         sink(r[7]);
       }},
      {"HPD at 2 levels",
       [&](auto& x, auto& y) {
         Model m;
         build(x, y, m, Stage::log_density);
         const double p[2] = {0.5, 0.95};
         double r[4];
         check(m.hpd(p, 2, r), "hpd");
         sink(r[0]);
       }},
      {"mode",
       [&](auto& x, auto& y) {
         Model m;
         build(x, y, m, Stage::log_density);
         double r = 0.0;
         check(m.mode(r), "mode");
         sink(r);
       }},
      {"summary",
       [&](auto& x, auto& y) {
         Model m;
         build(x, y, m, Stage::log_density);
         Summary z;
         check(m.summary(z), "summary");
         sink(z.mode);
       }},
      {"raw-table spline + 2048 sorted evaluations",
       [&](auto& x, auto& y) {
         Model m;
         check(build_model(x.data(), y.data(), x.size(), num, nullptr, m), "spline");
         const double lo = m.lo(), step = (m.hi() - lo) / 2047.0;
         for (std::size_t i = 0; i < 2048; ++i) grid[i] = lo + static_cast<double>(i) * step;
         m.spline(grid.data(), 2048, out.data());
         sink(out[9]);
       }},
  };
  if (argc == 5 && std::strcmp(argv[1], "--repeat") == 0) {
    const std::size_t k = std::strtoull(argv[3], nullptr, 10);
    const long rounds = std::strtol(argv[4], nullptr, 10);
    std::vector<double> x, y;
    std::mt19937_64 gk(2024 + k);
    marginal(gk, k, x, y);
    for (const Op& op : ops) {
      if (std::strncmp(op.name, argv[2], std::strlen(argv[2])) != 0) continue;
      for (long r = 0; r < rounds; ++r) op.run(x, y);
      std::printf("%s on %zu points, %ld times\n", op.name, k, rounds);
      return 0;
    }
    std::fprintf(stderr, "no operation named %s...\n", argv[2]);
    return 2;
  }
  double summary75 = 0.0;
  for (const Op& op : ops) {
    std::printf("%-44s", op.name);
    for (std::size_t s = 0; s < xs.size(); ++s) {
      const double t = best_us([&] { op.run(xs[s], ys[s]); });
      if (s == 1 && std::strcmp(op.name, "summary") == 0) summary75 = t;
      std::printf(" %8.1f", t);
    }
    std::printf("\n");
  }
  std::printf("summary of a 75-point table: %.1f us in the core\n", summary75);
  return 0;
}
