#pragma once

#include <cmath>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace libtern::sensors::ir {
class IRSensor;
}  // namespace libtern::sensors::ir

namespace libtern::sensors::ir::detail {

/// The variants of the clustering's partition pass. All give bit-identical results; `Best`
/// picks the fastest one this build and processor can run.
///  - `Portable`, `Sse2`, `Avx2` add each group's members one after another in list order.
///  - `ExactPortable`, `ExactAvx2` add in any order when that cannot change a sum: when every
///    value is a multiple of one power of two small enough that no sum of them is ever rounded
///    (readings, which are integers or single-precision values, nearly always are). Otherwise
///    they fall back to the in-order variant of the same instruction set.
enum class ClusteringKernel { Best, Portable, Sse2, Avx2, ExactPortable, ExactAvx2 };

/// Whether `kernel` can run here (`Best` and `Portable` always can).
bool clusteringKernelAvailable(ClusteringKernel kernel);

/// Whether the exact variants would add `values` in any order: every partial sum of them is
/// exactly representable, so its value does not depend on the order of the additions.
bool sumsAreExact(std::span<const double> values);

/// One-dimensional two-means clustering of `values` with exactly `iterations` rounds of
/// assignment and update, starting from the minimum and the maximum. A value at equal distance
/// from both centroids joins the high group; each group's sum is taken in list order from 0.0.
/// Returns (low centroid, high centroid); (0.0, 0.0) for no values.
std::pair<double, double> twoMeansClustering(int iterations, std::span<const double> values);

/// The same with a chosen partition variant, for tests and measurements; throws
/// std::invalid_argument when `kernel` is not available here.
std::pair<double, double> twoMeansClustering(int iterations, std::span<const double> values,
                                             ClusteringKernel kernel);

/// The same, for values whose smallest and largest value are already known.
std::pair<double, double> twoMeansClustering(int iterations, std::span<const double> values,
                                             double smallest, double largest);

/// Readings made ready for calibration in one pass: widened to 64 bits in order, with their
/// smallest and largest value (meaningful only when all are finite).
struct PreparedReadings {
  std::vector<double> values;
  double smallest = std::numeric_limits<double>::infinity();
  double largest = -std::numeric_limits<double>::infinity();
  bool finite = true;

  /// Appends one reading, already rounded to 32 bits.
  void add(float reading) {
    const double v = reading;
    finite = finite && std::isfinite(v);
    smallest = v < smallest ? v : smallest;
    largest = v > largest ? v : largest;
    values.push_back(v);
  }
};

/// `IRSensor::calibrate` on readings already prepared, for callers that prepare them while
/// converting them from another form (the Python binding's arrays).
bool calibrate(IRSensor& sensor, const PreparedReadings& readings);

}  // namespace libtern::sensors::ir::detail
