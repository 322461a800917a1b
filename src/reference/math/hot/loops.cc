// Plain loops for the compiler to vectorise. They call nothing of the standard library, whose
// inline functions would be shared with the other levels.
#include <type_traits>
#include <utility>

#include "reference/math/hot/hot_kernels.h"
#include "reference/math/hot/packet.h"
#include "reference/math/hot/product.h"
#include "reference/math/hot/tiles.h"

namespace tarlen::TARLEN_CPU_LEVEL {
namespace {

// Running values are kept in this many registers, so that none waits for another.
constexpr size_t kPackets = 4;
constexpr size_t kLanes = kPackets * kPacketLanes;

constexpr int64_t kMagnitudeMask = INT64_MAX;
constexpr int64_t kInfinityBits = 0x7FF0'0000'0000'0000;

// Of numbers or of Packets, lane by lane. NaN is never larger, so it never replaces `current`.
template <typename T>
T Larger(T candidate, T current) {
  return candidate > current ? candidate : current;
}

template <typename T>
T Smaller(T candidate, T current) {
  return candidate < current ? candidate : current;
}

void Affine(size_t n, double a, double b, const double* x, double* y) {
  for (size_t i = 0; i < n; ++i) y[i] = x[i] * a + b;
}

void Axpy(size_t n, double alpha, const double* x, double* y) {
  for (size_t i = 0; i < n; ++i) y[i] += alpha * x[i];
}

void AffineThenAxpy(size_t n, const AffineAxpy& factors, const double* x, const double* z,
                    double* y) {
  const double a = factors.a, b = factors.b, alpha = factors.alpha;
  for (size_t i = 0; i < n; ++i) y[i] = (x[i] * a + b) + alpha * z[i];
}

// y[i] = step(x[i]), measured on the way: the largest magnitude of y that is not NaN, or 0.
template <typename Step>
double MapMeasuring(size_t n, const double* x, double* y, Step step) {
  double lanes[kLanes] = {};
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
#pragma GCC unroll 1
    for (size_t lane = 0; lane < kLanes; ++lane) {
      const double value = step(x[i + lane]);
      y[i + lane] = value;
      lanes[lane] = Larger(__builtin_fabs(value), lanes[lane]);
    }
  }
  double largest = 0;
  for (; i < n; ++i) {
    const double value = step(x[i]);
    y[i] = value;
    largest = Larger(__builtin_fabs(value), largest);
  }
  for (const double lane : lanes) largest = Larger(lane, largest);
  return largest;
}

double Rectified(double x, double slope) { return Larger(x, 0.0) + Smaller(x, 0.0) * slope; }

double LeakyRelu(size_t n, double slope, const double* x, double* y) {
  return MapMeasuring(n, x, y, [slope](double value) { return Rectified(value, slope); });
}

double ChannelStepsOf(size_t n, const ChannelSteps& steps, const double* x, double* y) {
  const double bias = steps.bias, factor = steps.factor, addend = steps.addend;
  if (!steps.rectify) {
    return MapMeasuring(n, x, y, [=](double value) { return (value + bias) * factor + addend; });
  }
  const double slope = steps.slope;
  return MapMeasuring(
      n, x, y, [=](double value) { return Rectified((value + bias) * factor + addend, slope); });
}

Packet Broadcast(double value) {
  double lanes[kPacketLanes];
  for (double& lane : lanes) lane = value;
  Packet packet;
  __builtin_memcpy(&packet, lanes, sizeof(packet));
  return packet;
}

// Every even lane of the 2 * kPacketLanes - 1 values from a, of which b holds the last
// kPacketLanes, so that nothing beyond them is read.
template <size_t... Lane>
Packet EvenLanes(Packet a, Packet b, std::index_sequence<Lane...> /*lanes*/) {
  return __builtin_shufflevector(a, b, (2 * Lane + (2 * Lane < kPacketLanes ? 0 : 1))...);
}

// x[lane * stride] for each lane. A stride of 0 is known only when the loop runs.
template <size_t Stride>
Packet LoadEvery(const double* x, size_t stride) {
  Packet lanes;
  if constexpr (Stride == 1) {
    __builtin_memcpy(&lanes, x, sizeof(lanes));
  } else if constexpr (Stride == 2) {
    Packet last;
    __builtin_memcpy(&lanes, x, sizeof(lanes));
    __builtin_memcpy(&last, x + kPacketLanes - 1, sizeof(last));
    lanes = EvenLanes(lanes, last, std::make_index_sequence<kPacketLanes>());
  } else {
    double values[kPacketLanes];
    for (size_t lane = 0; lane < kPacketLanes; ++lane) values[lane] = x[lane * stride];
    __builtin_memcpy(&lanes, values, sizeof(lanes));
  }
  return lanes;
}

// A packet of windows in each of Rows rows, whose maxima do not wait for each other.
template <size_t Stride, size_t Rows>
void MaxWindowsOfPackets(const PoolingWindows& windows, size_t stride, const double* x, double* y) {
  Packet maxima[Rows];
  for (Packet& packet : maxima) packet = Broadcast(windows.start);
  for (size_t k = 0; k < windows.offset_count; ++k) {
    for (size_t row = 0; row < Rows; ++row) {
      const double* values = x + row * windows.x_pitch + windows.offsets[k];
      maxima[row] = Larger(LoadEvery<Stride>(values, stride), maxima[row]);
    }
  }
  for (size_t row = 0; row < Rows; ++row)
    __builtin_memcpy(y + row * windows.y_pitch, &maxima[row], sizeof(Packet));
}

// One window in each of Rows rows.
template <size_t Rows>
void MaxWindowsOfRows(const PoolingWindows& windows, const double* x, double* y) {
  double maxima[Rows];
  for (double& maximum : maxima) maximum = windows.start;
  for (size_t k = 0; k < windows.offset_count; ++k) {
    for (size_t row = 0; row < Rows; ++row)
      maxima[row] = Larger(x[row * windows.x_pitch + windows.offsets[k]], maxima[row]);
  }
  for (size_t row = 0; row < Rows; ++row) y[row * windows.y_pitch] = maxima[row];
}

// Rows rows of windows, a packet of windows at a time in rows that are wide enough.
template <size_t Stride, size_t Rows>
void MaxWindowsOfRowBlock(const PoolingWindows& windows, const double* x, double* y) {
  const size_t n = windows.n, stride = Stride == 0 ? windows.stride : Stride;
  if (n < kPacketLanes) {
    for (size_t i = 0; i < n; ++i) MaxWindowsOfRows<Rows>(windows, x + i * stride, y + i);
    return;
  }
  for (size_t i = 0; i < n; i += kPacketLanes) {
    const size_t start = Smaller(i, n - kPacketLanes);  // the last packet overlaps the one before
    MaxWindowsOfPackets<Stride, Rows>(windows, stride, x + start * stride, y + start);
  }
}

// With a stride known here, the loads of a packet of windows become whole vectors and shuffles.
// Each window's maximum waits on the one before, so kPackets rows go at a time.
template <size_t Stride>
void MaxWindowsAt(const PoolingWindows& windows, const double* x, double* y) {
  size_t row = 0;
  for (; row + kPackets <= windows.rows; row += kPackets) {
    MaxWindowsOfRowBlock<Stride, kPackets>(windows, x + row * windows.x_pitch,
                                           y + row * windows.y_pitch);
  }
  for (; row < windows.rows; ++row)
    MaxWindowsOfRowBlock<Stride, 1>(windows, x + row * windows.x_pitch, y + row * windows.y_pitch);
}

// Calls run with the stride as a constant where it is 1 or 2, and as 0 for any other.
template <typename Run>
void WithKnownStride(size_t stride, Run run) {
  switch (stride) {
    case 1:
      return run(std::integral_constant<size_t, 1>());
    case 2:
      return run(std::integral_constant<size_t, 2>());
    default:
      return run(std::integral_constant<size_t, 0>());
  }
}

void MaxWindows(const PoolingWindows& windows, const double* x, double* y) {
  WithKnownStride(windows.stride,
                  [&](auto stride) { MaxWindowsAt<decltype(stride)::value>(windows, x, y); });
}

template <size_t Stride>
void TakeEveryAt(const StridedRows& rows, const double* x, double* y) {
  const size_t n = rows.n, stride = Stride == 0 ? rows.stride : Stride;
  for (size_t row = 0; row < rows.rows; ++row, x += rows.x_pitch, y += rows.y_pitch) {
    if (n < kPacketLanes) {
      for (size_t i = 0; i < n; ++i) y[i] = x[i * stride];
      continue;
    }
    for (size_t i = 0; i < n; i += kPacketLanes) {
      const size_t start = Smaller(i, n - kPacketLanes);  // the last packet overlaps the one before
      const Packet values = LoadEvery<Stride>(x + start * stride, stride);
      __builtin_memcpy(y + start, &values, sizeof(values));
    }
  }
}

void TakeEvery(const StridedRows& rows, const double* x, double* y) {
  WithKnownStride(rows.stride,
                  [&](auto stride) { TakeEveryAt<decltype(stride)::value>(rows, x, y); });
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

// Sums Count values of type Lanes, which is double or Packet.
template <typename Lanes, size_t Count>
void SumTapsOfBlock(const Tap* taps, size_t tap_count, const double* x, double* y) {
  // NOLINTNEXTLINE(bugprone-sizeof-expression): with Lanes a double, the width is 1 on purpose
  constexpr size_t kWidth = sizeof(Lanes) / sizeof(double);
  Lanes sums[Count] = {};
  for (const Tap* tap = taps; tap != taps + tap_count; ++tap) {
    for (size_t i = 0; i < Count; ++i) {
      Lanes values;
      __builtin_memcpy(&values, x + tap->offset + i * kWidth, sizeof(values));
      sums[i] += tap->weight * values;
    }
  }
  for (size_t i = 0; i < Count; ++i) __builtin_memcpy(y + i * kWidth, &sums[i], sizeof(Lanes));
}

void SumTaps(size_t n, const Tap* taps, size_t tap_count, const double* x, double* y) {
  if (n < kLanes) {
    for (size_t i = 0; i < n; ++i) SumTapsOfBlock<double, 1>(taps, tap_count, x + i, y + i);
    return;
  }
  for (size_t i = 0; i < n; i += kLanes) {
    const size_t start = Smaller(i, n - kLanes);  // the last block overlaps the one before
    SumTapsOfBlock<Packet, kPackets>(taps, tap_count, x + start, y + start);
  }
}

int64_t FindSlot(const StepTable& table, double x) {
  const auto bits = __builtin_bit_cast(int64_t, x);
  const int64_t magnitude = (bits & kMagnitudeMask) > kInfinityBits ? 0 : bits & kMagnitudeMask;
  const int64_t bucket =
      Smaller(Larger(magnitude >> table.bucket_shift, table.first_bucket), table.last_bucket);
  const int64_t negative_run = (bits >> 63) & (table.last_bucket - table.first_bucket + 1);
  const int64_t index = bucket - table.first_bucket + negative_run;
  return 2 * index + (magnitude >= table.steps[index]);
}

void LookUpSteps(size_t n, const StepTable& table, double* __restrict x,
                 uint16_t* __restrict codes) {
  if (!codes) {
    for (size_t i = 0; i < n; ++i) x[i] = table.values[FindSlot(table, x[i])];
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    const int64_t slot = FindSlot(table, x[i]);
    x[i] = table.values[slot];
    codes[i] = table.codes[slot];
  }
}

}  // namespace

extern constexpr HotKernels kKernels{
    .accumulate_product = AccumulateProduct,
    .accumulate_matrix_vector = AccumulateMatrixVector,
    .affine = Affine,
    .axpy = Axpy,
    .affine_axpy = AffineThenAxpy,
    .leaky_relu = LeakyRelu,
    .channel_steps = ChannelStepsOf,
    .max_windows = MaxWindows,
    .take_every = TakeEvery,
    .abs_max = AbsMax,
    .sum_taps = SumTaps,
    .transform_tiles = TransformTiles,
    .add_tile_outputs = AddTileOutputs,
    .transform_large_tiles = TransformLargeTiles,
    .add_large_tile_outputs = AddLargeTileOutputs,
    .look_up_steps = LookUpSteps,
};

}  // namespace tarlen::TARLEN_CPU_LEVEL
