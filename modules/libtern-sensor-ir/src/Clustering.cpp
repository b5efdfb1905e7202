#include "Clustering.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace libtern::sensors::ir::detail {

std::pair<double, double> twoMeansClustering(int iterations, std::span<const double> values) {
  if (values.empty()) {
    return {0.0, 0.0};
  }
  const auto [minIt, maxIt] = std::minmax_element(values.begin(), values.end());
  double low = *minIt;
  double high = *maxIt;
  const std::size_t total = values.size();

  for (int iteration = 0; iteration < iterations; ++iteration) {
    double lowSum = 0.0;
    double highSum = 0.0;
    std::size_t lowCount = 0;
    // Every value is added to both sums, as itself to its own group and as 0.0 to the other.
    // Adding 0.0 leaves a sum unchanged, so each group still sums its members in list order,
    // and the loop has no data-dependent branch to mispredict on mixed readings.
    for (const double v : values) {
      const bool toLow = std::fabs(v - high) > std::fabs(v - low);
      lowSum += toLow ? v : 0.0;
      highSum += toLow ? 0.0 : v;
      lowCount += toLow ? 1U : 0U;
    }
    const std::size_t highCount = total - lowCount;
    // Both centroids of the next round come from this round's partition.
    if (lowCount != 0) {
      low = lowSum / static_cast<double>(lowCount);
    }
    if (highCount != 0) {
      high = highSum / static_cast<double>(highCount);
    }
  }
  return {std::min(low, high), std::max(low, high)};
}

}  // namespace libtern::sensors::ir::detail
