// summary_table: the summary rows of many marginals, computed by a pool of threads without the GIL.
//
// The inputs are read into plain arrays first (with the GIL); then every worker takes the next marginal
// from a shared counter, fits it (or uses the fit of a Marginal object) and writes its row into the result
// array. A worker allocates only its own fit's memory and shares nothing but the counter, so throughput
// grows with the threads. Results do not depend on the number of threads: each row is computed by the same
// code from the same input, and the error reported is that of the first failing marginal in input order
// (marginals after a failed one are skipped; those before it are always finished).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "marginal.hpp"

namespace vexil::marginal {

using bind::arg;
using bind::declare;
using bind::require;

namespace {

// One input marginal, prepared while the GIL is held. The converted arrays x and y keep their
// buffers alive while workers read them without the GIL.
struct Item {
  std::shared_ptr<const Fit> fit;  // a Marginal object's fit, or null: fit the table
  np::Array x, y;
  std::size_t n = 0;
  bool pair_error = false;         // not a pair of equal-length 1-d arrays
};

// The state of one summary_table run. The output pointers and vectors belong to summary_table.
// Worker i writes only slot i of values, dropped, modes, regions and errors, so those need no
// lock. Only next, done, first_failed and cancelled are shared between threads, and running under
// m.
struct Shared {
  const std::vector<Item>& items;
  const double *q, *levels;
  std::size_t nq, nl, ncols;
  bool multimodal, log_input, count_modes;
  double* values;
  std::int64_t* dropped;
  std::int64_t* modes;
  std::vector<std::vector<std::vector<core::Interval>>>& regions;
  std::vector<FitError>& errors;

  // next hands out each index exactly once. done counts the marginals that were attempted; skipped
  // ones are not counted. first_failed is SIZE_MAX while nothing has failed.
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::atomic<std::size_t> first_failed{SIZE_MAX};
  std::atomic<bool> cancelled{false};
  std::mutex m;
  std::condition_variable cv;
  std::size_t running = 0;

  // Stores the error, then lowers first_failed to the smaller index. compare_exchange_weak reloads
  // cur when it fails, and the loop ends once cur <= i. Example: cur = 7 and fail(3) sets 3; a
  // later fail(5) sees 3 and leaves it.
  void fail(std::size_t i, FitError e) {
    errors[i] = std::move(e);
    std::size_t cur = first_failed.load();
    while (i < cur && !first_failed.compare_exchange_weak(cur, i)) {
    }
  }

  void one(std::size_t i) {
    const Item& it = items[i];
    // own keeps a freshly built fit alive until its row has been written; for a Marginal item it
    // stays empty.
    std::shared_ptr<const Fit> own;
    const Fit* f = it.fit.get();
    if (f == nullptr) {
      // A malformed item becomes this marginal's error instead of raising at once, so the first
      // error in input order is still the one reported.
      if (it.pair_error) {
        fail(i, FitError{FitError::Kind::value, "expected a pair (x, y) of 1-dimensional arrays of the same length"});
        return;
      }
      FitError e;
      own = Fit::build(it.x.data, it.y.data, it.n, log_input, numerics(), e);
      if (!own) {
        fail(i, std::move(e));
        return;
      }
      f = own.get();
    }
    // Row i starts at values + i * ncols. regions has one slot per item only when multimodal is
    // set, so it is indexed only then.
    f->summary_row(q, nq, levels, nl, values + i * ncols, multimodal ? &regions[i] : nullptr);
    const Drops& d = f->drops();
    dropped[3 * i] = static_cast<std::int64_t>(d.nan);
    dropped[3 * i + 1] = static_cast<std::int64_t>(d.nonpositive);
    dropped[3 * i + 2] = static_cast<std::int64_t>(d.tiny);
    // The modes array is zero-filled, so without count_modes every entry stays 0.
    if (count_modes) modes[i] = static_cast<std::int64_t>(f->mode_count());
  }

  // Runs marginals until none is left (or the run is cancelled); exceptions become the marginal's error.
  void work() {
    for (;;) {
      // A relaxed load is enough, because cancellation only needs to be seen at some next
      // iteration.
      if (cancelled.load(std::memory_order_relaxed)) break;
      const std::size_t i = next.fetch_add(1);
      if (i >= items.size()) break;
      // An index above the first failure so far is skipped and not counted in done. Indices below
      // it still run, so the smallest failing index wins whatever the scheduling.
      if (i > first_failed.load()) continue;  // after a failure only the marginals before it matter
      try {
        one(i);
      } catch (const std::bad_alloc&) {
        fail(i, FitError{FitError::Kind::memory, "out of memory"});
      } catch (const std::exception& e) {
        fail(i, FitError{FitError::Kind::value, std::string("internal error: ") + e.what()});
      }
      done.fetch_add(1);
    }
  }
};

// The values are copied into a vector that outlives the array. The negated comparison also rejects
// NaN. With closed false, 0 would be rejected too.
std::vector<double> levels_arg(PyObject* o, const char* what, bool closed) {
  np::Array a = np::as_contiguous_float(o);
  std::vector<double> v(a.data, a.data + a.size);
  for (double p : v)
    if (!(p >= 0.0 && p <= 1.0) || (!closed && p == 0.0))
      bind::raise_format(PyExc_ValueError, "%s must lie in [0, 1]; got %R", what, Ref(np::float64_scalar(p)).get());
  return v;
}

}  // namespace

Ref summary_table(Func&, PyObject* items_arg, PyObject* quantiles, PyObject* levels_obj, bool multimodal,
                  Int threads_arg, PyObject* progress, bool log_input, bool count_modes) {
  // Both calls pass closed = true, so 0 and 1 are accepted for quantiles and for HPD levels.
  const std::vector<double> q = levels_arg(quantiles, "quantile levels", true);
  const std::vector<double> levels = levels_arg(levels_obj, "HPD levels", true);
  // PySequence_Fast gives a list or tuple, so items can be fetched by index without further
  // errors.
  Ref seq = require(PySequence_Fast(items_arg, "summary_table() needs a sequence of marginals"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<Item> items(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* o = PySequence_Fast_GET_ITEM(seq.get(), i);
    Item& it = items[static_cast<std::size_t>(i)];
    // The Marginal's shared_ptr is copied, so its fit stays alive for the workers however the
    // Python object is used meanwhile.
    if (is_marginal(o)) {
      it.fit = reinterpret_cast<MarginalObject*>(o)->fit;
      continue;
    }
    if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2) {
      it.pair_error = true;
      continue;
    }
    // Conversion errors here raise at once, while the GIL is held; only the shape problems are
    // deferred to pair_error.
    it.x = np::as_contiguous_float(PyTuple_GET_ITEM(o, 0));
    it.y = np::as_contiguous_float(PyTuple_GET_ITEM(o, 1));
    it.pair_error = PyArray_NDIM(it.x.arr()) != 1 || PyArray_NDIM(it.y.arr()) != 1 || it.x.size != it.y.size;
    it.n = it.x.n();
  }
  // The 3 fixed columns are mean, sd and mode; each level adds two ends. Example: 3 quantiles and
  // 2 levels give 3 + 3 + 4 = 10 columns.
  const std::size_t ncols = 3 + q.size() + 2 * levels.size();
  npy_intp vdims[2] = {n, static_cast<npy_intp>(ncols)};
  // values is not initialised; dropped and modes are zero-filled.
  Ref values = require(PyArray_SimpleNew(2, vdims, NPY_DOUBLE));
  npy_intp ddims[2] = {n, 3};
  Ref dropped = require(PyArray_ZEROS(2, ddims, NPY_INT64, 0));
  npy_intp mdims[1] = {n};
  Ref modes = require(PyArray_ZEROS(1, mdims, NPY_INT64, 0));
  std::vector<std::vector<std::vector<core::Interval>>> regions(multimodal ? items.size() : 0);
  std::vector<FitError> errors(items.size());

  Shared sh{items,
            q.data(),
            levels.data(),
            q.size(),
            levels.size(),
            ncols,
            multimodal,
            log_input,
            count_modes,
            static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(values.get()))),
            static_cast<std::int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(dropped.get()))),
            static_cast<std::int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(modes.get()))),
            regions,
            errors};
  // threads is clamped to [1, 1024] and then to the number of items. The outer max keeps 1 for an
  // empty input, where min would give 0. Example: 8 threads for 3 items gives 3.
  const long long want = threads_arg.clamped(1, 1024);
  const std::size_t nthreads =
      std::max<std::size_t>(1, std::min<std::size_t>(static_cast<std::size_t>(want), items.size()));
  const bool report = progress != Py_None;

  // With the GIL, every 0.1 s: the progress callback and pending signals (Ctrl-C). A failure cancels the run.
  auto check_in = [&]() -> bool {
    if (report) {
      Ref done = require(PyLong_FromSize_t(sh.done.load()));
      // The callback's return value is discarded.
      if (PyObject* r = PyObject_CallOneArg(progress, done.get())) Py_DECREF(r);
      else return false;
    }
    return PyErr_CheckSignals() == 0;
  };
  bool ok = true;
  {
    // The GIL is released for the whole run; each check-in retakes it through WithGil.
    np::NoGil nogil;
    const auto period = std::chrono::milliseconds(100);
    // With one thread, the work runs on the calling thread with the same skip and error rules as
    // Shared::work. It checks in after an item once a period has passed, so one slow item delays
    // the check-in.
    if (nthreads == 1) {
      auto last = std::chrono::steady_clock::now();
      const std::size_t total = items.size();
      // A failed check-in ends this loop directly; no cancelled flag is needed here.
      while (sh.next.load() < total && ok) {
        const std::size_t i = sh.next.fetch_add(1);
        if (i > sh.first_failed.load()) continue;
        try {
          sh.one(i);
        } catch (const std::bad_alloc&) {
          sh.fail(i, FitError{FitError::Kind::memory, "out of memory"});
        } catch (const std::exception& e) {
          sh.fail(i, FitError{FitError::Kind::value, std::string("internal error: ") + e.what()});
        }
        sh.done.fetch_add(1);
        if (std::chrono::steady_clock::now() - last >= period) {
          np::WithGil gil(nogil);
          ok = check_in();
          last = std::chrono::steady_clock::now();
        }
      }
    } else {
      std::vector<std::thread> pool;
      pool.reserve(nthreads);
      // If starting a thread throws, the threads already running are cancelled and joined before
      // the exception leaves, so no thread outlives sh.
      try {
        for (std::size_t t = 0; t < nthreads; ++t)
          pool.emplace_back([&sh] {
            sh.work();
            std::lock_guard<std::mutex> lock(sh.m);
            --sh.running;
            sh.cv.notify_all();
          });
      } catch (...) {
        sh.cancelled = true;
        for (auto& th : pool) th.join();
        throw;
      }
      {
        std::lock_guard<std::mutex> lock(sh.m);
        // running is raised only after every thread has started. A worker that ends first
        // decrements it below zero, which wraps in size_t. Adding nthreads still leaves the
        // correct count, because unsigned arithmetic is modular.
        sh.running += nthreads;
      }
      for (;;) {
        bool finished;
        {
          std::unique_lock<std::mutex> lock(sh.m);
          // wait_for returns true as soon as running reaches 0, and false after a period without
          // that.
          finished = sh.cv.wait_for(lock, period, [&] { return sh.running == 0; });
        }
        if (finished) break;
        // After a failed check-in the callback is not called again. Workers stop at their next
        // index, and the loop keeps waiting until all of them have exited.
        if (ok) {
          np::WithGil gil(nogil);
          ok = check_in();
        }
        if (!ok) sh.cancelled = true;
      }
      for (auto& th : pool) th.join();
    }
  }
  // A failed check-in raises the Python error it left set.
  if (!ok) throw bind::PyError();
  // One more progress call after the run, so the callback also sees the final count.
  if (report && !check_in()) throw bind::PyError();

  Ref error = bind::none();
  const std::size_t failed = sh.first_failed.load();
  if (failed != SIZE_MAX) {
    const FitError& e = errors[failed];
    // N steals the new bool reference. The tuple is (index, is_memory_error, message).
    error = require(Py_BuildValue("(nNs)", static_cast<Py_ssize_t>(failed),
                                  PyBool_FromLong(e.kind == FitError::Kind::memory), e.message.c_str()));
  }
  Ref region_list = bind::none();
  // Regions are returned only when no marginal failed; otherwise None.
  if (multimodal && failed == SIZE_MAX) {
    region_list = require(PyList_New(n));
    for (std::size_t i = 0; i < items.size(); ++i) {
      Ref per_level = require(PyList_New(static_cast<Py_ssize_t>(regions[i].size())));
      for (std::size_t j = 0; j < regions[i].size(); ++j) {
        const auto& r = regions[i][j];
        Ref list = require(PyList_New(static_cast<Py_ssize_t>(r.size())));
        for (std::size_t k = 0; k < r.size(); ++k)
          PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k),
                          require(Py_BuildValue("(dd)", r[k].first, r[k].second)).release());
        PyList_SET_ITEM(per_level.get(), static_cast<Py_ssize_t>(j), list.release());
      }
      PyList_SET_ITEM(region_list.get(), static_cast<Py_ssize_t>(i), per_level.release());
    }
  }
  // PyTuple_Pack takes its own references to the five objects.
  return require(PyTuple_Pack(5, values.get(), dropped.get(), modes.get(), region_list.get(), error.get()));
}

extern constexpr FuncTable kSummaryTable = declare<summary_table>(
    "summary_table",
    "Summary rows of many marginals, spread over `threads` threads without the GIL.\n"
    "items: Marginal objects or (x, y) pairs of 1-d float arrays. Returns (values, dropped, modes, regions, error):\n"
    "values (n, 3 + len(quantiles) + 2 * len(levels)) float64 rows (mean, sd, quantiles, mode, HPD ends);\n"
    "dropped (n, 3) int64; modes (n,) int64 (zeros unless count_modes); regions (per marginal, per level, the "
    "intervals) when multimodal,\n"
    "else None; error None or (index, is_memory_error, message) of the first failing marginal.",
    {arg("items"), arg("quantiles", "ArrayLike"), arg("levels", "ArrayLike"), arg("multimodal", "bool"),
     arg("threads", "int"), arg("progress"), arg("log", "bool"), arg("count_modes", "bool")},
    "tuple");

}  // namespace vexil::marginal
