#pragma once

#include <span>
#include <utility>

namespace libtern::sensors::ir::detail {

/// One-dimensional two-means clustering of `values` with exactly `iterations` rounds of
/// assignment and update, starting from the minimum and the maximum. A value at equal distance
/// from both centroids joins the high group; each group's sum is taken in list order from 0.0.
/// Returns (low centroid, high centroid); (0.0, 0.0) for no values.
std::pair<double, double> twoMeansClustering(int iterations, std::span<const double> values);

}  // namespace libtern::sensors::ir::detail
