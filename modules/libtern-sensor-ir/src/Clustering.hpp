#pragma once

#include <span>
#include <utility>

namespace libtern::sensors::ir::detail {

/// The instruction-set variants of the clustering's partition pass. All give bit-identical
/// results; `Best` picks the fastest one this build and processor can run.
enum class ClusteringKernel { Best, Portable, Sse2, Avx2 };

/// Whether `kernel` can run here (`Best` and `Portable` always can).
bool clusteringKernelAvailable(ClusteringKernel kernel);

/// One-dimensional two-means clustering of `values` with exactly `iterations` rounds of
/// assignment and update, starting from the minimum and the maximum. A value at equal distance
/// from both centroids joins the high group; each group's sum is taken in list order from 0.0.
/// Returns (low centroid, high centroid); (0.0, 0.0) for no values.
std::pair<double, double> twoMeansClustering(int iterations, std::span<const double> values);

/// The same with a chosen partition variant, for tests and measurements; throws
/// std::invalid_argument when `kernel` is not available here.
std::pair<double, double> twoMeansClustering(int iterations, std::span<const double> values,
                                             ClusteringKernel kernel);

}  // namespace libtern::sensors::ir::detail
