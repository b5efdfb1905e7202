#pragma once

#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace libtern::sensors::ir {
class IRSensor;
}  // namespace libtern::sensors::ir

namespace libtern::sensors::ir::detail {

/// The variants of the clustering's partition pass. All give bit-identical results; `Best`
/// picks the fastest one this build and processor can run.
///  - `Portable` adds each group's members one after another in list order.
///  - `ExactPortable`, `ExactAvx2` add in any order when that cannot change a sum: when every
///    value is a multiple of one power of two small enough that no sum of them is ever rounded
///    (readings, which are integers or single-precision values, nearly always are). Otherwise
///    they fall back to `Portable`. `ExactAvx2` returns with the upper halves of the vector
///    registers cleared, as every native entry point must (see `vectorUpperHalvesInUse`).
enum class ClusteringKernel { Best, Portable, ExactPortable, ExactAvx2 };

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

/// The same for values whose smallest and largest value are already known.
std::pair<double, double> twoMeansClustering(int iterations, std::span<const double> values,
                                             double smallest, double largest,
                                             ClusteringKernel kernel = ClusteringKernel::Best);

/// The same for single-precision values (each widened exactly), whose smallest and largest
/// value are already known.
std::pair<double, double> twoMeansClustering(int iterations, std::span<const float> values,
                                             double smallest, double largest,
                                             ClusteringKernel kernel = ClusteringKernel::Best);

/// Whether this processor reports which parts of the register state are in use (XGETBV with
/// ECX=1), so that `vectorUpperHalvesInUse` means something.
bool vectorStateReadable();

/// Whether the upper halves of the 256-bit vector registers are in use on the calling thread;
/// false when the state cannot be read. While they are, every SSE instruction without the VEX
/// prefix (the interpreter's float arithmetic, the C maths library) is slowed down.
bool vectorUpperHalvesInUse();

/// The smallest and largest of a set of readings, and whether all of them are finite (the
/// extremes mean something only then).
struct ReadingBounds {
  double smallest = 0.0;
  double largest = 0.0;
  bool finite = true;
};

/// The bounds of `values`, in one pass.
ReadingBounds boundsOf(std::span<const float> values);

/// The bounds of `values`, in one pass, and whether every one of them is a single-precision
/// number (converts to float and back unchanged).
ReadingBounds boundsOf(std::span<const double> values, bool& singles);

/// The bounds of two sets of readings together.
inline ReadingBounds combine(const ReadingBounds& a, const ReadingBounds& b) {
  return {a.smallest < b.smallest ? a.smallest : b.smallest,
          a.largest > b.largest ? a.largest : b.largest, a.finite && b.finite};
}

/// Readings made ready for calibration while they are converted from another form: `values`
/// views either `list` or `array` (storage left uninitialised until written). Doubles that are
/// all single-precision numbers need no conversion: `doubles` then views them where they are.
struct PreparedReadings {
  std::vector<float> list;
  std::unique_ptr<float[]> array;
  std::span<const float> values;
  std::span<const double> doubles;
  ReadingBounds bounds;
};

/// `IRSensor::calibrate` on readings whose bounds are already known.
bool calibrate(IRSensor& sensor, std::span<const float> values, const ReadingBounds& bounds);

/// The same on prepared readings.
bool calibrate(IRSensor& sensor, const PreparedReadings& readings);

}  // namespace libtern::sensors::ir::detail
