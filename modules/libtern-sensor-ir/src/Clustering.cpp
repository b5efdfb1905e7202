#include "Clustering.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#define LIBTERN_CLUSTERING_SSE2 1
#endif

namespace libtern::sensors::ir::detail {
namespace {

struct Partition {
  double lowSum = 0.0;
  double highSum = 0.0;
  std::size_t lowCount = 0;
};

// Every value is added to both sums: as itself to its own group and as +0.0 to the other.
// Adding +0.0 leaves a sum unchanged (a sum that starts at +0.0 never becomes -0.0), so each
// group still sums exactly its members in list order, and the loop has no data-dependent branch
// to mispredict on mixed readings. The group is chosen by a bit mask, never by a jump.
Partition partition(std::span<const double> values, double low, double high) {
#ifdef LIBTERN_CLUSTERING_SSE2
  // The two sums share one register, low sum in the lower lane and high sum in the upper one,
  // so one addition per value serves both groups. Two values per step share the distance
  // tests; the earlier value is added first.
  const __m128d lowCentroid = _mm_set1_pd(low);
  const __m128d highCentroid = _mm_set1_pd(high);
  const __m128d absMask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
  __m128d sums = _mm_setzero_pd();
  __m128i lowCount = _mm_setzero_si128();
  const double* x = values.data();
  const std::size_t count = values.size();
  std::size_t i = 0;
  for (; i + 2 <= count; i += 2) {
    const __m128d pair = _mm_loadu_pd(x + i);
    const __m128d toHigh = _mm_and_pd(_mm_sub_pd(pair, highCentroid), absMask);
    const __m128d toLow = _mm_and_pd(_mm_sub_pd(pair, lowCentroid), absMask);
    const __m128d isLow = _mm_cmpgt_pd(toHigh, toLow);
    const __m128d lowParts = _mm_and_pd(isLow, pair);
    const __m128d highParts = _mm_andnot_pd(isLow, pair);
    sums = _mm_add_pd(sums, _mm_unpacklo_pd(lowParts, highParts));
    sums = _mm_add_pd(sums, _mm_unpackhi_pd(lowParts, highParts));
    lowCount = _mm_sub_epi64(lowCount, _mm_castpd_si128(isLow));
  }
  if (i < count) {
    // Scalar forms only, so the unused upper lane cannot count as a low value.
    const __m128d last = _mm_load_sd(x + i);
    const __m128d toHigh = _mm_and_pd(_mm_sub_sd(last, highCentroid), absMask);
    const __m128d toLow = _mm_and_pd(_mm_sub_sd(last, lowCentroid), absMask);
    const __m128d isLow = _mm_cmpgt_sd(toHigh, toLow);
    sums = _mm_add_pd(sums, _mm_unpacklo_pd(_mm_and_pd(isLow, last), _mm_andnot_pd(isLow, last)));
    lowCount = _mm_sub_epi64(lowCount, _mm_castpd_si128(isLow));
  }
  const auto lanes =
      static_cast<std::uint64_t>(_mm_cvtsi128_si64(lowCount)) +
      static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(lowCount, lowCount)));
  return {_mm_cvtsd_f64(sums), _mm_cvtsd_f64(_mm_unpackhi_pd(sums, sums)),
          static_cast<std::size_t>(lanes)};
#else
  Partition result;
  for (const double v : values) {
    const bool isLow = std::fabs(v - high) > std::fabs(v - low);
    const std::uint64_t lowMask = 0U - static_cast<std::uint64_t>(isLow);
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    result.lowSum += std::bit_cast<double>(bits & lowMask);
    result.highSum += std::bit_cast<double>(bits & ~lowMask);
    result.lowCount += static_cast<std::size_t>(isLow);
  }
  return result;
#endif
}

}  // namespace

std::pair<double, double> twoMeansClustering(int iterations, std::span<const double> values) {
  if (values.empty()) {
    return {0.0, 0.0};
  }
  const auto [minIt, maxIt] = std::minmax_element(values.begin(), values.end());
  double low = *minIt;
  double high = *maxIt;

  for (int iteration = 0; iteration < iterations; ++iteration) {
    // Both centroids of the next round come from this round's partition.
    const Partition groups = partition(values, low, high);
    const std::size_t highCount = values.size() - groups.lowCount;
    if (groups.lowCount != 0) {
      low = groups.lowSum / static_cast<double>(groups.lowCount);
    }
    if (highCount != 0) {
      high = groups.highSum / static_cast<double>(highCount);
    }
  }
  return {std::min(low, high), std::max(low, high)};
}

}  // namespace libtern::sensors::ir::detail
