// Benchmark-only helpers for bench_ir.py: the native two-means clustering timed without the
// Python boundary (each partition variant, and one with a data-dependent branch for comparison),
// and an empty bound method as the call-cost baseline.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include "../modules/libtern-sensor-ir/src/Clustering.hpp"

namespace py = pybind11;

namespace {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
// CPU time of the calling thread: on a shared machine the time a thread spends descheduled
// would otherwise land in whichever measurement it interrupts.
struct Clock {
  using time_point = std::chrono::nanoseconds;
  static time_point now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
};

std::span<const double> view(const Array& values) {
  return {values.data(), static_cast<std::size_t>(values.size())};
}

double nanosecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// Keeps a result alive so the timed loop cannot be dropped.
volatile double sink = 0.0;

/// The same clustering with an `if` choosing the group of every value.
std::pair<double, double> branchyClustering(int iterations, std::span<const double> x) {
  if (x.empty()) {
    return {0.0, 0.0};
  }
  const auto [minIt, maxIt] = std::minmax_element(x.begin(), x.end());
  double low = *minIt;
  double high = *maxIt;
  for (int iteration = 0; iteration < iterations; ++iteration) {
    double lowSum = 0.0;
    double highSum = 0.0;
    std::size_t lowCount = 0;
    std::size_t highCount = 0;
    for (const double v : x) {
      if (std::fabs(v - high) > std::fabs(v - low)) {
        lowSum += v;
        ++lowCount;
      } else {
        highSum += v;
        ++highCount;
      }
    }
    if (lowCount != 0) {
      low = lowSum / static_cast<double>(lowCount);
    }
    if (highCount != 0) {
      high = highSum / static_cast<double>(highCount);
    }
  }
  return {std::min(low, high), std::max(low, high)};
}

struct Empty {};

}  // namespace

PYBIND11_MODULE(_floor_ir, m) {
  m.doc() = "Benchmark helpers for the IR sensor clustering and call cost";

  m.def(
      "clustering_ns_per_value_iteration",
      [](const Array& values, int iterations, int repeats, const std::string& kernel) {
        using libtern::sensors::ir::detail::ClusteringKernel;
        const auto x = view(values);
        const bool branchy = kernel == "branchy";
        const ClusteringKernel chosen = kernel == "portable" ? ClusteringKernel::Portable
                                        : kernel == "exact-portable"
                                            ? ClusteringKernel::ExactPortable
                                            : ClusteringKernel::Best;
        std::pair<double, double> centroids;
        const auto start = Clock::now();
        for (int r = 0; r < repeats; ++r) {
          centroids = branchy
                          ? branchyClustering(iterations, x)
                          : libtern::sensors::ir::detail::twoMeansClustering(iterations, x, chosen);
        }
        const double ns = nanosecondsSince(start);
        sink = centroids.first + centroids.second;
        // The starting minimum and maximum take one pass of their own; it is counted as part of
        // the iterations' cost, which makes the figure slightly pessimistic.
        const double perValue =
            ns / (static_cast<double>(repeats) * static_cast<double>(x.size()) * iterations);
        return py::make_tuple(perValue, centroids.first, centroids.second);
      },
      py::arg("values"), py::arg("iterations"), py::arg("repeats"), py::arg("kernel") = "best");

  py::class_<Empty>(m, "Empty").def(py::init<>()).def("noop", [](Empty&) {});
}
