/*
 * Applies a channel's affine steps, a rectifier or a residual sum to n values and returns the
 * largest magnitude written, or just measures an array. Full blocks go first, with a running
 * maximum for each lane, then the remaining values one at a time, and last the lanes are folded
 * into one result. One family of loops keeps the maxima in an array of doubles, the other in four
 * Packets. An empty input gives 0, and NaN never becomes the maximum. Callers reach the loops
 * through the table kLoops.
 */
#include "measuring_loops_before.h"

#include "reference/math/hot/packet.h"

namespace tarlen::bench_before::TARLEN_CPU_LEVEL {
namespace {

// Four vectors' worth, as the library had: 8 lanes in the plain build, 16 at x86-64-v3, 32 at v4.
constexpr size_t kLanes = 4 * tarlen::TARLEN_CPU_LEVEL::kPacketLanes;

// The running maximum goes second: a comparison with NaN is false, so `current` survives a NaN
// candidate. On Packets the choice is made lane by lane.
template <typename T>
T Larger(T candidate, T current) {
  return candidate > current ? candidate : current;
}

template <typename T>
T Smaller(T candidate, T current) {
  return candidate < current ? candidate : current;
}

// With 8 lanes and n = 19, two blocks take 16 values and the tail loop the other 3.
template <typename Value>
double WriteMeasuring(size_t n, double* y, Value value) {
  double lanes[kLanes] = {};
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
#pragma GCC unroll 1
    for (size_t lane = 0; lane < kLanes; ++lane) {
      const double written = value(i + lane);
      y[i + lane] = written;
      lanes[lane] = Larger(__builtin_fabs(written), lanes[lane]);
    }
  }
  double largest = 0;
  for (; i < n; ++i) {
    const double written = value(i);
    y[i] = written;
    largest = Larger(__builtin_fabs(written), largest);
  }
  for (const double lane : lanes) largest = Larger(lane, largest);
  return largest;
}

// One of the two terms is zero for any number: with a slope of 0.5, 3 gives 3 + 0 and -4 gives 0 -
// 2. NaN fails both comparisons and comes out as 0 if the slope is finite.
double Rectified(double x, double slope) { return Larger(x, 0.0) + Smaller(x, 0.0) * slope; }

double ChannelStepsOf(size_t n, const ChannelSteps& steps, const double* x, double* y) {
  // Copied to locals, since a store through y could otherwise be taken to change the fields of
  // `steps`, which would be read again for each value.
  const double bias = steps.bias, factor = steps.factor, addend = steps.addend;
  if (!steps.rectify) {
    return WriteMeasuring(n, y, [=](size_t i) { return (x[i] + bias) * factor + addend; });
  }
  const double slope = steps.slope;
  return WriteMeasuring(
      n, y, [=](size_t i) { return Rectified((x[i] + bias) * factor + addend, slope); });
}

double AbsMax(size_t n, const double* x) {
  double lanes[kLanes] = {};
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
#pragma GCC unroll 1
    for (size_t lane = 0; lane < kLanes; ++lane)
      lanes[lane] = Larger(__builtin_fabs(x[i + lane]), lanes[lane]);
  }
  double largest = 0;
  for (; i < n; ++i) largest = Larger(__builtin_fabs(x[i]), largest);
  for (const double lane : lanes) largest = Larger(lane, largest);
  return largest;
}

using tarlen::TARLEN_CPU_LEVEL::kPacketLanes;
using tarlen::TARLEN_CPU_LEVEL::Load;
using tarlen::TARLEN_CPU_LEVEL::Packet;
using tarlen::TARLEN_CPU_LEVEL::Store;

template <typename Lanes>
Lanes Magnitude(Lanes x) {
  if constexpr (sizeof(Lanes) == sizeof(double)) {
    return __builtin_fabs(x);
  } else {
    using Bits [[gnu::vector_size(sizeof(Lanes))]] = int64_t;
    // Clears the sign bit of each lane. These casts between vectors of one size keep the bits and
    // do not convert the values.
    return reinterpret_cast<Lanes>(reinterpret_cast<Bits>(x) & INT64_MAX);
  }
}

template <typename Lanes>
Lanes RectifiedLanes(Lanes x, double slope) {
  const Lanes zero{};
  return Larger(x, zero) + Smaller(x, zero) * slope;
}

// The library's measuring loop: four vectors of maxima in registers.
template <typename Step>
double MapMeasuringInRegisters(size_t n, const double* x, double* y, Step step) {
  // Each of the four vectors has its own maximum, so a comparison need not wait for that of the
  // vector just before it.
  constexpr size_t kPackets = 4;
  Packet lanes[kPackets] = {};
  size_t i = 0;
  for (; i + kPackets * kPacketLanes <= n; i += kPackets * kPacketLanes) {
    for (size_t packet = 0; packet < kPackets; ++packet) {
      const Packet written = step(Load<Packet>(x + i + packet * kPacketLanes));
      Store(written, y + i + packet * kPacketLanes);
      lanes[packet] = Larger(Magnitude(written), lanes[packet]);
    }
  }
  double largest = 0;
  for (; i < n; ++i) {
    const double written = step(x[i]);
    y[i] = written;
    largest = Larger(__builtin_fabs(written), largest);
  }
  for (const Packet& packet : lanes) {
    for (size_t lane = 0; lane < kPacketLanes; ++lane) largest = Larger(packet[lane], largest);
  }
  return largest;
}

double EveryChannelStep(size_t n, const ChannelSteps& steps, const double* x, double* y) {
  const double bias = steps.bias, factor = steps.factor, addend = steps.addend;
  if (!steps.rectify) {
    // `auto` lets one lambda serve the Packets of the blocks and the doubles of the tail.
    return MapMeasuringInRegisters(n, x, y,
                                   [=](auto value) { return (value + bias) * factor + addend; });
  }
  const double slope = steps.slope;
  return MapMeasuringInRegisters(
      n, x, y, [=](auto value) { return RectifiedLanes((value + bias) * factor + addend, slope); });
}

// A flag that is false drops its operation altogether, so the caller must have found that operand
// to be neutral.
template <bool kBias, bool kFactor, bool kAddend>
double SomeChannelSteps(size_t n, const ChannelSteps& steps, const double* x, double* y) {
  const double bias = steps.bias, factor = steps.factor, addend = steps.addend;
  const auto affine = [=](auto value) {
    if constexpr (kBias) value = value + bias;
    if constexpr (kFactor) value = value * factor;
    if constexpr (kAddend) value = value + addend;
    return value;
  };
  if (!steps.rectify) return MapMeasuringInRegisters(n, x, y, affine);
  const double slope = steps.slope;
  return MapMeasuringInRegisters(n, x, y,
                                 [=](auto value) { return RectifiedLanes(affine(value), slope); });
}

// -0.0 is the addend that changes no value: -0.0 + 0.0 is 0.0, so adding 0.0 would turn a negative
// zero positive and cannot be left out.
bool IsNegativeZero(double value) { return __builtin_bit_cast(int64_t, value) == INT64_MIN; }

double ChannelStepsFoldedByLanes(size_t n, const ChannelSteps& steps, const double* x, double* y) {
  const bool bias = !IsNegativeZero(steps.bias), factor = steps.factor != 1,
             addend = !IsNegativeZero(steps.addend);
  if (bias && !factor && !addend) return SomeChannelSteps<true, false, false>(n, steps, x, y);
  // The addend is added here even if neutral, which does no harm. Mixtures without a form of their
  // own, such as a bias of 0.5 with a factor of 2, fall to the full form below.
  if (!bias && factor) return SomeChannelSteps<false, true, true>(n, steps, x, y);
  return SomeChannelSteps<true, true, true>(n, steps, x, y);
}

double RectifiedAffineAxpy(size_t n, const AffineAxpy& factors, double slope, const double* x,
                           const double* z, double* y) {
  const double a = factors.a, b = factors.b, alpha = factors.alpha;
  constexpr size_t kPackets = 4;
  Packet lanes[kPackets] = {};
  size_t i = 0;
  for (; i + kPackets * kPacketLanes <= n; i += kPackets * kPacketLanes) {
    for (size_t packet = 0; packet < kPackets; ++packet) {
      const size_t at = i + packet * kPacketLanes;
      // Grouped as in the tail loop, since another grouping could round differently. With x = 2, a
      // = 3, b = 1, alpha = 0.5, z = -20 and a slope of 0.5, 7 - 10 = -3 becomes -1.5.
      const Packet written =
          RectifiedLanes((Load<Packet>(x + at) * a + b) + alpha * Load<Packet>(z + at), slope);
      Store(written, y + at);
      lanes[packet] = Larger(Magnitude(written), lanes[packet]);
    }
  }
  double largest = 0;
  for (; i < n; ++i) {
    const double written = Rectified((x[i] * a + b) + alpha * z[i], slope);
    y[i] = written;
    largest = Larger(__builtin_fabs(written), largest);
  }
  for (const Packet& packet : lanes) {
    for (size_t lane = 0; lane < kPacketLanes; ++lane) largest = Larger(packet[lane], largest);
  }
  return largest;
}

}  // namespace

extern const MeasuringLoopsBefore kLoops{.abs_max = AbsMax,
                                         .channel_steps = ChannelStepsOf,
                                         .every_channel_step = EveryChannelStep,
                                         .channel_steps_folded_by_lanes = ChannelStepsFoldedByLanes,
                                         .rectified_affine_axpy = RectifiedAffineAxpy};

}  // namespace tarlen::bench_before::TARLEN_CPU_LEVEL
