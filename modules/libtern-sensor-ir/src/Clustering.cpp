#include "Clustering.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

#if (defined(__x86_64__) || defined(_M_X64)) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#define LIBTERN_CLUSTERING_AVX2 1
#endif

namespace libtern::sensors::ir::detail {
namespace {

// Running state of one partition pass: each group's sum so far and the size of the low group.
struct Partition {
  double lowSum = 0.0;
  double highSum = 0.0;
  std::size_t lowCount = 0;
};

#ifdef LIBTERN_CLUSTERING_AVX2
bool hasAvx2() {
  static const bool supported = __builtin_cpu_supports("avx2") != 0;
  return supported;
}

// Every function that uses the 256-bit registers clears their upper halves before it returns or
// calls other code (_mm256_zeroupper). Left in use, they make every later SSE instruction
// without the VEX prefix in this thread (the interpreter's float arithmetic, the C maths
// library) pay for a merge with the upper halves: plain Python maths ran about five times
// slower after a calibration. The compiler's own insertion of the instruction missed exits of
// functions built for AVX2 through the target attribute, so it is written out.
#endif

// The exact variants rely on this: every value is an integer multiple of a power of two q,
// and n values of magnitude below 2^e have every partial sum below 2^(e + bit_width(n)). With
// q = 2^(e + bit_width(n) - 53), each such sum is an integer multiple of q below 2^53 q, which a
// double holds exactly. No addition is then ever rounded, so the sums may be taken in any order,
// in several accumulators at once, and the high group's sum is the total minus the low one's.
struct Quantum {
  double q = 0.0;      // the power of two every value must be a multiple of
  double scale = 0.0;  // 1 / q
};

// The quantum for values within [low, high]; false when there is none worth trying (infinite or
// extremely small or large values).
bool quantumFor(double low, double high, std::size_t count, Quantum& quantum) {
  const double largest = std::max(std::fabs(low), std::fabs(high));
  if (!std::isfinite(largest)) {
    return false;
  }
  int exponent = 0;
  std::frexp(largest, &exponent);  // largest < 2^exponent
  const int k = exponent + static_cast<int>(std::bit_width(count)) - 53;
  if (k < -1000 || k > 1000) {
    return false;
  }
  quantum = {std::ldexp(1.0, k), std::ldexp(1.0, -k)};
  return true;
}

// Whether v is an integer multiple of the quantum. Scaling by a power of two is exact unless it
// underflows; an underflowed product rounds to a value that does not scale back to v.
bool isMultiple(double v, const Quantum& quantum) {
  return std::nearbyint(v * quantum.scale) * quantum.q == v;
}

// Result of an exact partition pass: the low group's sum and size and, when the pass also
// checked the values, their total, whether all of them are multiples of the quantum and
// whether each one survived its copy into single precision unchanged.
struct ExactPartition {
  double lowSum = 0.0;
  std::size_t lowCount = 0;
  double total = 0.0;
  bool multiples = true;
  bool singles = true;
};

// One exact partition pass over `x` (doubles, or floats widened exactly). With Check it also
// takes the total and checks the quantum; with Copy it also writes every value in single
// precision to `copy`, so that later passes read half the memory when no value changes.
template <typename T, bool Check, bool Copy>
ExactPartition partitionExactPortable(const T* x, std::size_t count, double low, double high,
                                      const Quantum& quantum, float* copy) {
  // Four accumulators of each kind break the chain of dependent additions.
  double lowSums[4] = {0.0, 0.0, 0.0, 0.0};
  double totals[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t lowCounts[4] = {0, 0, 0, 0};
  bool multiples = true;
  bool singles = true;
  auto add = [&](std::size_t lane, std::size_t i) {
    const double v = x[i];
    const bool isLow = std::fabs(v - high) > std::fabs(v - low);
    const std::uint64_t lowMask = 0U - static_cast<std::uint64_t>(isLow);
    lowSums[lane] += std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) & lowMask);
    lowCounts[lane] += static_cast<std::size_t>(isLow);
    if constexpr (Check) {
      totals[lane] += v;
      multiples = multiples && isMultiple(v, quantum);
    }
    if constexpr (Copy) {
      // Only called with values within the single-precision range.
      copy[i] = static_cast<float>(v);
      singles = singles && static_cast<double>(copy[i]) == v;
    }
  };
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    for (std::size_t lane = 0; lane < 4; ++lane) {
      add(lane, i + lane);
    }
  }
  for (; i < count; ++i) {
    add(0, i);
  }
  return {(lowSums[0] + lowSums[1]) + (lowSums[2] + lowSums[3]),
          lowCounts[0] + lowCounts[1] + lowCounts[2] + lowCounts[3],
          (totals[0] + totals[1]) + (totals[2] + totals[3]), multiples, singles};
}

#ifdef LIBTERN_CLUSTERING_AVX2
__attribute__((target("avx2"))) inline __m256d loadFour(const double* x) {
  return _mm256_loadu_pd(x);
}
__attribute__((target("avx2"))) inline __m256d loadFour(const float* x) {
  return _mm256_cvtps_pd(_mm_loadu_ps(x));
}

// Eight values per step in two independent sets of four-lane accumulators; the last few values
// go through the portable variant.
template <typename T, bool Check, bool Copy>
__attribute__((target("avx2"))) ExactPartition partitionExactAvx2(const T* x, std::size_t count,
                                                                  double low, double high,
                                                                  const Quantum& quantum,
                                                                  float* copy) {
  const __m256d lowCentroid = _mm256_set1_pd(low);
  const __m256d highCentroid = _mm256_set1_pd(high);
  const __m256d absMask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
  const __m256d q = _mm256_set1_pd(quantum.q);
  const __m256d scale = _mm256_set1_pd(quantum.scale);
  const __m256d allSet = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  __m256d lowSums[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
  __m256d totals[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
  __m256i lowCounts[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
  __m256d multiples = allSet;
  __m256d singles = allSet;
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    for (std::size_t half = 0; half < 2; ++half) {
      const __m256d quad = loadFour(x + i + 4 * half);
      const __m256d toHigh = _mm256_and_pd(_mm256_sub_pd(quad, highCentroid), absMask);
      const __m256d toLow = _mm256_and_pd(_mm256_sub_pd(quad, lowCentroid), absMask);
      const __m256d isLow = _mm256_cmp_pd(toHigh, toLow, _CMP_GT_OQ);
      lowSums[half] = _mm256_add_pd(lowSums[half], _mm256_and_pd(isLow, quad));
      lowCounts[half] = _mm256_sub_epi64(lowCounts[half], _mm256_castpd_si256(isLow));
      if constexpr (Check) {
        totals[half] = _mm256_add_pd(totals[half], quad);
        const __m256d scaled = _mm256_round_pd(_mm256_mul_pd(quad, scale),
                                               _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        multiples =
            _mm256_and_pd(multiples, _mm256_cmp_pd(_mm256_mul_pd(scaled, q), quad, _CMP_EQ_OQ));
      }
      if constexpr (Copy) {
        const __m128 single = _mm256_cvtpd_ps(quad);
        _mm_storeu_ps(copy + i + 4 * half, single);
        singles = _mm256_and_pd(singles, _mm256_cmp_pd(_mm256_cvtps_pd(single), quad, _CMP_EQ_OQ));
      }
    }
  }
  // Reduced to scalars, then the upper halves cleared before the portable code runs.
  alignas(32) double lanes[4];
  alignas(32) std::int64_t counts[4];
  _mm256_store_pd(lanes, _mm256_add_pd(lowSums[0], lowSums[1]));
  const double lowSum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  _mm256_store_si256(reinterpret_cast<__m256i*>(counts),
                     _mm256_add_epi64(lowCounts[0], lowCounts[1]));
  const auto lowCount = static_cast<std::size_t>(counts[0] + counts[1] + counts[2] + counts[3]);
  double total = 0.0;
  bool allMultiples = true;
  bool allSingles = true;
  if constexpr (Check) {
    _mm256_store_pd(lanes, _mm256_add_pd(totals[0], totals[1]));
    total = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    allMultiples = _mm256_movemask_pd(multiples) == 0xf;
  }
  if constexpr (Copy) {
    allSingles = _mm256_movemask_pd(singles) == 0xf;
  }
  _mm256_zeroupper();
  ExactPartition rest = partitionExactPortable<T, Check, Copy>(x + i, count - i, low, high, quantum,
                                                               Copy ? copy + i : nullptr);
  rest.lowSum += lowSum;
  rest.lowCount += lowCount;
  rest.total += total;
  rest.multiples = rest.multiples && allMultiples;
  rest.singles = rest.singles && allSingles;
  return rest;
}
#endif

// The in-order partition. Every value is added to both sums: as itself to its own group and as
// +0.0 to the other. Adding +0.0 leaves a sum unchanged (a sum that starts at +0.0 never becomes
// -0.0), so each group still sums exactly its members in list order, and the loop has no
// data-dependent branch to mispredict on mixed readings: the group is chosen by a bit mask.
Partition partitionPortable(std::span<const double> values, double low, double high) {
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
}

// Smallest and largest value. Four independent running pairs keep the pass short; std::min and
// std::max compile to plain min and max instructions, where std::minmax_element branches on
// every pair of values and mispredicts on mixed readings.
std::pair<double, double> bounds(std::span<const double> values) {
  double low[4];
  double high[4];
  std::fill(std::begin(low), std::end(low), values.front());
  std::fill(std::begin(high), std::end(high), values.front());
  std::size_t i = 0;
  for (; i + 4 <= values.size(); i += 4) {
    for (std::size_t lane = 0; lane < 4; ++lane) {
      low[lane] = std::min(low[lane], values[i + lane]);
      high[lane] = std::max(high[lane], values[i + lane]);
    }
  }
  for (; i < values.size(); ++i) {
    low[0] = std::min(low[0], values[i]);
    high[0] = std::max(high[0], values[i]);
  }
  return {std::min(std::min(low[0], low[1]), std::min(low[2], low[3])),
          std::max(std::max(high[0], high[1]), std::max(high[2], high[3]))};
}

#ifndef LIBTERN_CLUSTERING_AVX2
bool hasAvx2() { return false; }
#endif

ClusteringKernel resolve(ClusteringKernel kernel) {
  if (kernel == ClusteringKernel::Best) {
    return hasAvx2() ? ClusteringKernel::ExactAvx2 : ClusteringKernel::ExactPortable;
  }
  if (!clusteringKernelAvailable(kernel)) {
    throw std::invalid_argument("Clustering kernel not available on this processor");
  }
  return kernel;
}

bool isExact(ClusteringKernel kernel) {
  return kernel == ClusteringKernel::ExactPortable || kernel == ClusteringKernel::ExactAvx2;
}

template <typename T, bool Check, bool Copy>
ExactPartition partitionExact(const T* x, std::size_t count, double low, double high,
                              const Quantum& quantum, float* copy, ClusteringKernel kernel) {
#ifdef LIBTERN_CLUSTERING_AVX2
  if (kernel == ClusteringKernel::ExactAvx2) {
    return partitionExactAvx2<T, Check, Copy>(x, count, low, high, quantum, copy);
  }
#endif
  (void)kernel;
  return partitionExactPortable<T, Check, Copy>(x, count, low, high, quantum, copy);
}

// The clustering with every sum taken in list order, from the smallest and largest value of
// non-empty `values`.
std::pair<double, double> clusterInOrder(int iterations, std::span<const double> values, double low,
                                         double high) {
  for (int iteration = 0; iteration < iterations; ++iteration) {
    // Both centroids of the next round come from this round's partition.
    const Partition groups = partitionPortable(values, low, high);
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

std::pair<double, double> clusterInOrder(int iterations, std::span<const float> values, double low,
                                         double high) {
  const std::vector<double> widened(values.begin(), values.end());
  return clusterInOrder(iterations, widened, low, high);
}

// The clustering proper, from the smallest and largest value of non-empty `values`: exact sums
// when the kernel and the values allow them, otherwise sums in list order.
template <typename T>
std::pair<double, double> clusterWithin(int iterations, std::span<const T> values, double low,
                                        double high, ClusteringKernel kernel) {
  Quantum quantum;
  if (!isExact(kernel) || iterations <= 0 || !quantumFor(low, high, values.size(), quantum)) {
    return clusterInOrder(iterations, values, low, high);
  }
  const T* x = values.data();
  const std::size_t count = values.size();
  // Doubles within the single-precision range are copied in single precision in the first
  // pass; when every one of them survives that unchanged, the later passes read the copy.
  constexpr float kFloatMax = std::numeric_limits<float>::max();
  std::unique_ptr<float[]> copy;
  if (std::is_same_v<T, double> && iterations > 1 && std::fabs(low) <= kFloatMax &&
      std::fabs(high) <= kFloatMax) {
    copy.reset(new float[count]);
  }
  // The first pass also checks that the values allow exact sums and takes their total. If they
  // do not, nothing has been decided yet, and the clustering starts over in list order.
  const ExactPartition first =
      copy ? partitionExact<T, true, true>(x, count, low, high, quantum, copy.get(), kernel)
           : partitionExact<T, true, false>(x, count, low, high, quantum, nullptr, kernel);
  if (!first.multiples) {
    return clusterInOrder(iterations, values, low, high);
  }
  const double total = first.total;
  const bool readCopy = copy != nullptr && first.singles;
  ExactPartition groups = first;
  for (int iteration = 0; iteration < iterations; ++iteration) {
    if (iteration > 0) {
      // Both centroids of the next round come from this round's partition.
      groups = readCopy
                   ? partitionExact<float, false, false>(copy.get(), count, low, high, quantum,
                                                         nullptr, kernel)
                   : partitionExact<T, false, false>(x, count, low, high, quantum, nullptr, kernel);
    }
    const std::size_t highCount = count - groups.lowCount;
    if (groups.lowCount != 0) {
      low = groups.lowSum / static_cast<double>(groups.lowCount);
    }
    if (highCount != 0) {
      high = (total - groups.lowSum) / static_cast<double>(highCount);
    }
  }
  return {std::min(low, high), std::max(low, high)};
}

// The clustering of `values` between the given bounds; (0, 0) for no values. A kernel this
// processor lacks is refused even then.
template <typename T>
std::pair<double, double> clusterChecked(int iterations, std::span<const T> values, double smallest,
                                         double largest, ClusteringKernel kernel) {
  kernel = resolve(kernel);
  if (values.empty()) {
    return {0.0, 0.0};
  }
  return clusterWithin(iterations, values, smallest, largest, kernel);
}

}  // namespace

#ifdef LIBTERN_CLUSTERING_AVX2
bool vectorStateReadable() {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  // XGETBV needs the system to have enabled XSAVE; its ECX=1 form is listed in leaf 0xd.
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0 ||
      __get_cpuid_count(0xd, 1, &eax, &ebx, &ecx, &edx) == 0) {
    return false;
  }
  return (eax & (1U << 2)) != 0;
}

bool vectorUpperHalvesInUse() {
  static const bool readable = vectorStateReadable();
  if (!readable) {
    return false;
  }
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(1));
  // State component 2: the upper halves of the 256-bit registers.
  return ((static_cast<std::uint64_t>(high) << 32 | low) & (1U << 2)) != 0;
}
#else
bool vectorStateReadable() { return false; }
bool vectorUpperHalvesInUse() { return false; }
#endif

bool clusteringKernelAvailable(ClusteringKernel kernel) {
  switch (kernel) {
    case ClusteringKernel::ExactAvx2: return hasAvx2();
    default: return true;
  }
}

ReadingBounds boundsOf(std::span<const float> values) {
  if (values.empty()) {
    return {};
  }
  // Eight independent lanes that the compiler turns into vector minimum, maximum and compare
  // instructions. A value is finite when its magnitude is at most the largest float: NaN and
  // infinities fail that comparison.
  constexpr std::size_t kLanes = 8;
  constexpr float kFloatMax = std::numeric_limits<float>::max();
  float low[kLanes];
  float high[kLanes];
  int outside[kLanes] = {};
  std::fill(std::begin(low), std::end(low), values.front());
  std::fill(std::begin(high), std::end(high), values.front());
  const float* x = values.data();
  std::size_t i = 0;
  for (; i + kLanes <= values.size(); i += kLanes) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      const float v = x[i + lane];
      low[lane] = std::min(low[lane], v);
      high[lane] = std::max(high[lane], v);
      outside[lane] |= static_cast<int>(!(std::fabs(v) <= kFloatMax));
    }
  }
  for (; i < values.size(); ++i) {
    low[0] = std::min(low[0], x[i]);
    high[0] = std::max(high[0], x[i]);
    outside[0] |= static_cast<int>(!(std::fabs(x[i]) <= kFloatMax));
  }
  ReadingBounds bounds{low[0], high[0], true};
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    bounds.smallest = std::min(bounds.smallest, static_cast<double>(low[lane]));
    bounds.largest = std::max(bounds.largest, static_cast<double>(high[lane]));
    bounds.finite = bounds.finite && outside[lane] == 0;
  }
  return bounds;
}

#ifdef LIBTERN_CLUSTERING_AVX2
// The bounds of the first whole groups of four of `x`, and whether each of those values is
// finite and converts to float and back unchanged (vector conversions have no C++ range rules
// and no dependency from one value to the next). Returns how many values it covered.
static __attribute__((target("avx2"))) std::size_t boundsAvx2(const double* x, std::size_t count,
                                                              double& low, double& high,
                                                              bool& singles) {
  __m256d lows = _mm256_set1_pd(x[0]);
  __m256d highs = lows;
  __m256d same = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  const __m256d absMask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
  const __m256d floatMax = _mm256_set1_pd(std::numeric_limits<float>::max());
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256d quad = _mm256_loadu_pd(x + i);
    lows = _mm256_min_pd(lows, quad);
    highs = _mm256_max_pd(highs, quad);
    const __m256d back = _mm256_cvtps_pd(_mm256_cvtpd_ps(quad));
    same = _mm256_and_pd(same, _mm256_cmp_pd(back, quad, _CMP_EQ_OQ));
    // Infinities convert unchanged but are not readings.
    same = _mm256_and_pd(same, _mm256_cmp_pd(_mm256_and_pd(quad, absMask), floatMax, _CMP_LE_OQ));
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, lows);
  low = std::min(std::min(lanes[0], lanes[1]), std::min(lanes[2], lanes[3]));
  _mm256_store_pd(lanes, highs);
  high = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
  singles = _mm256_movemask_pd(same) == 0xf;
  _mm256_zeroupper();
  return i;
}
#endif

ReadingBounds boundsOf(std::span<const double> values, bool& singles) {
  singles = true;
  if (values.empty()) {
    return {};
  }
#ifdef LIBTERN_CLUSTERING_AVX2
  if (hasAvx2() && values.size() >= 4) {
    ReadingBounds bounds;
    const std::size_t covered =
        boundsAvx2(values.data(), values.size(), bounds.smallest, bounds.largest, singles);
    if (covered < values.size()) {
      bool restSingles = true;
      const ReadingBounds rest = boundsOf(values.subspan(covered), restSingles);
      bounds = combine(bounds, rest);
      singles = singles && restSingles;
    }
    bounds.finite = singles;
    return bounds;
  }
#endif
  constexpr std::size_t kLanes = 4;
  double low[kLanes];
  double high[kLanes];
  int other[kLanes] = {};
  std::fill(std::begin(low), std::end(low), values.front());
  std::fill(std::begin(high), std::end(high), values.front());
  const double* x = values.data();
  // Read from the bits, without converting (a conversion to float and back is a chain of
  // dependent instructions, several times slower): a double is a normal single-precision number
  // when its exponent is within the float range and its 29 lowest mantissa bits are zero. Zero
  // counts too; NaN, infinities and values that would be subnormal floats do not.
  auto notSingle = [](double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    const std::uint64_t exponent = (bits >> 52) & 0x7ffU;
    const bool zero = (bits << 1) == 0;
    const bool inRange = exponent - 897U <= 1150U - 897U;
    return !(zero || (inRange && (bits & 0x1fffffffU) == 0));
  };
  std::size_t i = 0;
  for (; i + kLanes <= values.size(); i += kLanes) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      const double v = x[i + lane];
      low[lane] = std::min(low[lane], v);
      high[lane] = std::max(high[lane], v);
      other[lane] |= static_cast<int>(notSingle(v));
    }
  }
  for (; i < values.size(); ++i) {
    low[0] = std::min(low[0], x[i]);
    high[0] = std::max(high[0], x[i]);
    other[0] |= static_cast<int>(notSingle(x[i]));
  }
  ReadingBounds bounds{low[0], high[0], true};
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    bounds.smallest = std::min(bounds.smallest, low[lane]);
    bounds.largest = std::max(bounds.largest, high[lane]);
    singles = singles && other[lane] == 0;
  }
  // Single-precision numbers are finite by the test above; otherwise the caller converts.
  bounds.finite = singles;
  return bounds;
}

bool sumsAreExact(std::span<const double> values) {
  if (values.empty()) {
    return true;
  }
  const auto [low, high] = bounds(values);
  Quantum quantum;
  return quantumFor(low, high, values.size(), quantum) &&
         std::all_of(values.begin(), values.end(),
                     [&](double v) { return isMultiple(v, quantum); });
}

std::pair<double, double> twoMeansClustering(int iterations, std::span<const double> values) {
  return twoMeansClustering(iterations, values, ClusteringKernel::Best);
}

std::pair<double, double> twoMeansClustering(int iterations, std::span<const double> values,
                                             ClusteringKernel kernel) {
  // `bounds` reads the first value: none to read for no values.
  const auto [smallest, largest] = values.empty() ? std::pair(0.0, 0.0) : bounds(values);
  return clusterChecked(iterations, values, smallest, largest, kernel);
}

std::pair<double, double> twoMeansClustering(int iterations, std::span<const double> values,
                                             double smallest, double largest,
                                             ClusteringKernel kernel) {
  return clusterChecked(iterations, values, smallest, largest, kernel);
}

std::pair<double, double> twoMeansClustering(int iterations, std::span<const float> values,
                                             double smallest, double largest,
                                             ClusteringKernel kernel) {
  return clusterChecked(iterations, values, smallest, largest, kernel);
}

}  // namespace libtern::sensors::ir::detail
