// The power of LRN's scales as it was before the vector form took one step of Newton's method and
// a longer series: three steps from the estimate, and the noted lanes packed to the front. Built at
// each level of the instruction set, so that the benchmark holds the library's form against it.
#include "scale_by_power_before.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace tarlen::bench_before::TARLEN_CPU_LEVEL {
namespace {

[[maybe_unused]] constexpr int64_t kInfinityBits = 0x7FF0'0000'0000'0000;
[[maybe_unused]] constexpr int kMantissaBits = 52;

template <typename T>
T Larger(T candidate, T current) {
  return candidate > current ? candidate : current;
}

template <typename T>
T Smaller(T candidate, T current) {
  return candidate < current ? candidate : current;
}

double Power(double x, double y) { return __builtin_pow(x, y); }

double ScaleByPowerOfLibrary(size_t n, double beta, const double* scale, const double* x,
                             double* y) {
  double largest = 0;
  for (size_t i = 0; i < n; ++i) {
    y[i] = Power(scale[i], -beta) * x[i];
    largest = Larger(__builtin_fabs(y[i]), largest);
  }
  return largest;
}

#if defined(__AVX2__)
// For each mask of four lanes, the 32-bit lanes that pack the doubles of its lanes to the front,
// and the numbers of those lanes.
struct LanePacking {
  int32_t pairs[16][8];
  int32_t lanes[16][4];
};

constexpr LanePacking PackingOfLanes() {
  LanePacking packing{};
  for (int mask = 0; mask < 16; ++mask) {
    int taken = 0;
    for (int lane = 0; lane < 4; ++lane) {
      if (!(mask >> lane & 1)) continue;
      packing.pairs[mask][2 * taken] = 2 * lane;
      packing.pairs[mask][2 * taken + 1] = 2 * lane + 1;
      packing.lanes[mask][taken++] = lane;
    }
  }
  return packing;
}

constexpr LanePacking kLanePacking = PackingOfLanes();

// The lanes of x set in `mask`, first; the rest are of no account.
__m256d PackLanes(__m256d x, int mask) {
  const __m256i pairs =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLanePacking.pairs[mask]));
  return _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(x), pairs));
}

// scale^-3/4 for K vectors of four values, correctly rounded where a lane of `unsound` is clear.
// From an estimate in single precision, to some 11 bits, three steps of Newton's method in doubles
// come within a few ulps, whatever the processor's estimate, and one more in pairs of doubles
// lands within far less than a thousandth of an ulp; the sum is then rounded once. On bases within
// [2^-100, 2^100] the C library's pow errs by about 0.51 ulps (more over all its arguments), so it
// gives the nearest double to any result farther than 1/32 ulp from a midpoint between two: the
// lanes that come nearer, or have a power of two or a base out of that range, where the cubes would
// leave the doubles, are set in `unsound`. A library whose pow erred by more than 0.53 ulps there
// would make this level's bits differ from the plain build's. Each step is taken for all K vectors
// in turn, so that their chains of dependent operations overlap.
template <size_t K>
void InverseFourthOfCube(const __m256d (&s)[K], __m256d (&rounded)[K], __m256d (&unsound)[K]) {
  const __m256d one = _mm256_set1_pd(1.0), minus_quarter = _mm256_set1_pd(-0.25);
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(INT64_MAX));
  __m256d s3[K], s3_low[K], y[K];
  for (size_t k = 0; k < K; ++k) {
    const __m256d s2 = _mm256_mul_pd(s[k], s[k]), s2_low = _mm256_fmsub_pd(s[k], s[k], s2);
    s3[k] = _mm256_mul_pd(s2, s[k]);
    s3_low[k] = _mm256_fmadd_pd(s2_low, s[k], _mm256_fmsub_pd(s2, s[k], s3[k]));
    // r^2 / sqrt(r) with r about s^-1/2, to some 11 bits.
    const __m128 r = _mm_rsqrt_ps(_mm256_cvtpd_ps(s[k]));
    y[k] = _mm256_cvtps_pd(_mm_mul_ps(_mm_mul_ps(r, r), _mm_rsqrt_ps(r)));
  }
  // Each step squares the relative error: some 1e-5, 1e-10, and then the rounding's.
  for (int step = 0; step < 3; ++step) {
    for (size_t k = 0; k < K; ++k) {
      const __m256d y2 = _mm256_mul_pd(y[k], y[k]);
      const __m256d e = _mm256_fmsub_pd(_mm256_mul_pd(y2, y2), s3[k], one);
      y[k] = _mm256_fmadd_pd(_mm256_mul_pd(minus_quarter, e), y[k], y[k]);
    }
  }
  for (size_t k = 0; k < K; ++k) {
    // y^4 s^3 - 1, each product exact to the last bits of its lower half.
    const __m256d y2 = _mm256_mul_pd(y[k], y[k]), y2_low = _mm256_fmsub_pd(y[k], y[k], y2);
    const __m256d y4 = _mm256_mul_pd(y2, y2);
    const __m256d y4_low =
        _mm256_fmadd_pd(_mm256_add_pd(y2, y2), y2_low, _mm256_fmsub_pd(y2, y2, y4));
    const __m256d product = _mm256_mul_pd(y4, s3[k]);
    const __m256d product_low =
        _mm256_add_pd(_mm256_fmsub_pd(y4, s3[k], product),
                      _mm256_fmadd_pd(y4, s3_low[k], _mm256_mul_pd(y4_low, s3[k])));
    const __m256d error = _mm256_add_pd(_mm256_sub_pd(product, one), product_low);

    // (1 + error)^-1/4 is 1 - error / 4 to well within the bits that matter.
    const __m256d step = _mm256_mul_pd(_mm256_mul_pd(minus_quarter, error), y[k]);
    rounded[k] = _mm256_add_pd(y[k], step);
    const __m256d rest = _mm256_add_pd(_mm256_sub_pd(y[k], rounded[k]), step);

    const __m256i bits = _mm256_castpd_si256(rounded[k]);
    const __m256i exponent = _mm256_and_si256(bits, _mm256_set1_epi64x(kInfinityBits));
    const __m256d half_ulp = _mm256_castsi256_pd(_mm256_sub_epi64(
        exponent, _mm256_set1_epi64x(int64_t{kMantissaBits + 1} << kMantissaBits)));
    const __m256d off_midpoint =
        _mm256_and_pd(_mm256_sub_pd(_mm256_and_pd(rest, magnitude), half_ulp), magnitude);
    const __m256d clear =
        _mm256_cmp_pd(off_midpoint, _mm256_mul_pd(half_ulp, _mm256_set1_pd(1.0 / 16)), _CMP_GT_OQ);
    const __m256i mantissa =
        _mm256_and_si256(bits, _mm256_set1_epi64x((int64_t{1} << kMantissaBits) - 1));
    const __m256d power_of_two =
        _mm256_castsi256_pd(_mm256_cmpeq_epi64(mantissa, _mm256_setzero_si256()));
    const __m256d in_range =
        _mm256_and_pd(_mm256_cmp_pd(s[k], _mm256_set1_pd(0x1p-100), _CMP_GE_OQ),
                      _mm256_cmp_pd(s[k], _mm256_set1_pd(0x1p100), _CMP_LE_OQ));
    const __m256d sound = _mm256_andnot_pd(power_of_two, _mm256_and_pd(in_range, clear));
    unsound[k] = _mm256_xor_pd(sound, _mm256_castsi256_pd(_mm256_set1_epi64x(-1)));
  }
}

// The vectors of a run write every lane; the lanes that the library's pow must give are noted,
// with their base and factor, which y may overwrite, and mended after the run. So no branch waits
// on the rare lanes, which come in about one vector of four.
class PowerRun {
 public:
  static constexpr size_t kBlock = 4;
  static constexpr size_t kLength = 256;

  explicit PowerRun(double* y) : m_y(y) {}

  // y = scale^-3/4 * x for K vectors from `at`, an offset into the run.
  template <size_t K>
  void Add(size_t at, const double* scale, const double* x) {
    __m256d bases[K], factors[K], powers[K], unsound[K];
    for (size_t k = 0; k < K; ++k) {
      bases[k] = _mm256_loadu_pd(scale + at + k * kBlock);  // y may be the same array, and x too
      factors[k] = _mm256_loadu_pd(x + at + k * kBlock);
    }
    InverseFourthOfCube(bases, powers, unsound);
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(INT64_MAX));
    for (size_t k = 0; k < K; ++k) {
      const __m256d values = _mm256_mul_pd(powers[k], factors[k]);
      _mm256_storeu_pd(m_y + at + k * kBlock, values);
      // The maximum takes its second operand where either is NaN, so NaN never replaces it.
      m_largest =
          _mm256_max_pd(_mm256_andnot_pd(unsound[k], _mm256_and_pd(values, magnitude)), m_largest);
      const int mask = _mm256_movemask_pd(unsound[k]);
      _mm256_storeu_pd(m_bases + m_noted, PackLanes(bases[k], mask));
      _mm256_storeu_pd(m_factors + m_noted, PackLanes(factors[k], mask));
      const __m128i lanes =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLanePacking.lanes[mask]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(m_lanes + m_noted),
                       _mm_add_epi32(lanes, _mm_set1_epi32(static_cast<int32_t>(at + k * kBlock))));
      m_noted += __builtin_popcount(mask);
    }
  }

  // The largest magnitude of the run's values that is not NaN, or 0, with the noted lanes mended.
  double Finish(double beta) {
    double largest = 0;
    for (size_t k = 0; k < m_noted; ++k) {
      const double value = Power(m_bases[k], -beta) * m_factors[k];
      m_y[m_lanes[k]] = value;
      largest = Larger(__builtin_fabs(value), largest);
    }
    double lanes[kBlock];
    _mm256_storeu_pd(lanes, m_largest);
    for (const double lane : lanes) largest = Larger(lane, largest);
    return largest;
  }

 private:
  double* m_y;
  __m256d m_largest = _mm256_setzero_pd();
  size_t m_noted = 0;
  double m_bases[kLength + kBlock];
  double m_factors[kLength + kBlock];
  int32_t m_lanes[kLength + kBlock];
};

double ScaleByPowerBefore(size_t n, double beta, const double* scale, const double* x, double* y) {
  constexpr size_t kBlock = PowerRun::kBlock, kWays = 4;
  if (beta != 0.75) return ScaleByPowerOfLibrary(n, beta, scale, x, y);
  double largest = 0;
  size_t i = 0;
  while (i + kBlock <= n) {
    const size_t length = Smaller(PowerRun::kLength, (n - i) / kBlock * kBlock);
    PowerRun run(y + i);
    size_t at = 0;
    for (; at + kWays * kBlock <= length; at += kWays * kBlock)
      run.Add<kWays>(at, scale + i, x + i);
    for (; at < length; at += kBlock) run.Add<1>(at, scale + i, x + i);
    largest = Larger(run.Finish(beta), largest);
    i += length;
  }
  return Larger(ScaleByPowerOfLibrary(n - i, beta, scale + i, x + i, y + i), largest);
}
#else
double ScaleByPowerBefore(size_t n, double beta, const double* scale, const double* x, double* y) {
  return ScaleByPowerOfLibrary(n, beta, scale, x, y);
}
#endif

}  // namespace

extern const ScaleByPowerBeforeFn kScaleByPower = ScaleByPowerBefore;

}  // namespace tarlen::bench_before::TARLEN_CPU_LEVEL
