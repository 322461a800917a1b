// Plain loops for the compiler to vectorise. They call nothing of the standard library, whose
// inline functions would be shared with the other levels.
#include <type_traits>
#include <utility>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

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

// |x| of each lane, its sign bit cleared; NaN stays NaN.
template <typename Lanes>
Lanes Magnitude(Lanes x) {
  if constexpr (std::is_same_v<Lanes, double>) {
    return __builtin_fabs(x);
  } else {
    using Bits [[gnu::vector_size(sizeof(Lanes))]] = int64_t;
    return reinterpret_cast<Lanes>(reinterpret_cast<Bits>(x) & kMagnitudeMask);
  }
}

// The largest magnitude that is not NaN, or 0, of what visit(width, i) gives for each i: a double
// or a Packet, whichever `width` is, from index i on. A visit may write at the indices it is given.
// The running maxima stay in registers: held in an array of doubles, the compiler kept them in
// memory, and each packet waited for the store of the one before.
//
// For short runs, as the bands of a convolution measure a plane's 49 or 196 values at a time, what
// follows the last whole four packets counts: there the packets left go as packets, and the maxima
// are folded as a tree of vectors before lane by lane: with a value at a time and 16 lanes in a
// chain, runs of 49 values took half as long again. Loops over whole maps, where the tail is a
// few values of many thousands, keep the other form. Magnitudes that are not NaN have one maximum
// in whatever order they are taken, and no sign to tell apart.
template <bool kShortRuns = false, typename Visit>
double LargestMagnitude(size_t n, Visit visit) {
  Packet lanes[kPackets] = {};
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (size_t packet = 0; packet < kPackets; ++packet)
      lanes[packet] = Larger(Magnitude(visit(Packet{}, i + packet * kPacketLanes)), lanes[packet]);
  }
  double largest = 0;
  if constexpr (kShortRuns) {
    for (; i + kPacketLanes <= n; i += kPacketLanes)
      lanes[0] = Larger(Magnitude(visit(Packet{}, i)), lanes[0]);
    // A tree: folded in a loop, the runs of 49 values took half as long again.
    static_assert(kPackets == 4);
    const Packet folded = Larger(Larger(lanes[0], lanes[1]), Larger(lanes[2], lanes[3]));
    for (; i < n; ++i) largest = Larger(__builtin_fabs(visit(0.0, i)), largest);
    for (size_t lane = 0; lane < kPacketLanes; ++lane) largest = Larger(folded[lane], largest);
    return largest;
  }
  for (; i < n; ++i) largest = Larger(__builtin_fabs(visit(0.0, i)), largest);
  for (const Packet& packet : lanes) {
    for (size_t lane = 0; lane < kPacketLanes; ++lane) largest = Larger(packet[lane], largest);
  }
  return largest;
}

// y[i] = value(width, i), measured on the way. value reads its inputs at the indices it is given
// alone, so y may be one of them.
template <bool kShortRuns = false, typename Value>
double WriteMeasuring(size_t n, double* y, Value value) {
  return LargestMagnitude<kShortRuns>(n, [=](auto width, size_t i) {
    const auto written = value(width, i);
    Store(written, y + i);
    return written;
  });
}

// y[i] = step(x[i]), measured on the way.
template <bool kShortRuns = false, typename Step>
double MapMeasuring(size_t n, const double* x, double* y, Step step) {
  return WriteMeasuring<kShortRuns>(
      n, y, [=]<typename Lanes>(Lanes /*width*/, size_t i) { return step(Load<Lanes>(x + i)); });
}

template <typename Lanes>
Lanes Rectified(Lanes x, double slope) {
  const Lanes zero{};
  return Larger(x, zero) + Smaller(x, zero) * slope;
}

double LeakyRelu(size_t n, double slope, const double* x, double* y) {
  return MapMeasuring(n, x, y, [slope](auto value) { return Rectified(value, slope); });
}

// The residual sum of the common networks: (x * 1 + 0) + 1 * z differs from x + z only in a zero's
// sign or a NaN's payload, and the rectifier gives one value for both zeros and one for every NaN
// (it sees them only through max(v, 0) and min(v, 0), +0 for all of them). So it adds once, with
// the same bits.
double RectifiedAffineAxpy(size_t n, const AffineAxpy& factors, double slope, const double* x,
                           const double* z, double* y) {
  const double a = factors.a, b = factors.b, alpha = factors.alpha;
  if (a == 1 && b == 0 && alpha == 1) {
    return WriteMeasuring(n, y, [=]<typename Lanes>(Lanes /*width*/, size_t i) {
      return Rectified(Load<Lanes>(x + i) + Load<Lanes>(z + i), slope);
    });
  }
  return WriteMeasuring(n, y, [=]<typename Lanes>(Lanes /*width*/, size_t i) {
    return Rectified((Load<Lanes>(x + i) * a + b) + alpha * Load<Lanes>(z + i), slope);
  });
}

// The steps with the operations that are not flagged left out.
template <bool kBias, bool kFactor, bool kAddend>
double SomeChannelSteps(size_t n, const ChannelSteps& steps, const double* x, double* y) {
  const double bias = steps.bias, factor = steps.factor, addend = steps.addend;
  const auto affine = [=](auto value) {
    if constexpr (kBias) value = value + bias;
    if constexpr (kFactor) value = value * factor;
    if constexpr (kAddend) value = value + addend;
    return value;
  };
  // The bands of a convolution take the steps on each plane's part of the band, a short run. The
  // vectors after the last four take the operations that the values one at a time took; only where
  // a NaN meets a NaN step may they keep the other's payload or sign, as the compiler orders the
  // operands of each form apart. Neither a code nor a measure tells one NaN from another.
  constexpr bool kShortRuns = true;
  if (!steps.rectify) return MapMeasuring<kShortRuns>(n, x, y, affine);
  const double slope = steps.slope;
  return MapMeasuring<kShortRuns>(n, x, y,
                                  [=](auto value) { return Rectified(affine(value), slope); });
}

bool IsNegativeZero(double value) { return __builtin_bit_cast(int64_t, value) == INT64_MIN; }

// A bias or addend of -0 and a factor of 1 give back every value but a signalling NaN, which they
// quieten. So a convolution's bias without a batch norm, or a batch norm without a bias, leaves
// out those that do nothing: each road keeps at least one operation, which quietens as before.
double ChannelStepsOf(size_t n, const ChannelSteps& steps, const double* x, double* y) {
  const bool bias = !IsNegativeZero(steps.bias), factor = steps.factor != 1,
             addend = !IsNegativeZero(steps.addend);
  if (bias && !factor && !addend) return SomeChannelSteps<true, false, false>(n, steps, x, y);
  if (!bias && factor) return SomeChannelSteps<false, true, true>(n, steps, x, y);
  return SomeChannelSteps<true, true, true>(n, steps, x, y);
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

// A value in every lane, of a packet or of a double.
template <typename Lanes>
Lanes Splat(double value) {
  if constexpr (std::is_same_v<Lanes, double>) {
    return value;
  } else {
    return Broadcast(value);
  }
}

// Every even lane of the 2 * kPacketLanes - 1 values from a, of which b holds the last
// kPacketLanes, as a blend that keeps each lane where it was: the first half of the windows in the
// even lanes and the second half in the odd ones. No lane crosses a half of the vector.
template <size_t... Lane>
Packet EvenLanesBlended(Packet a, Packet b, std::index_sequence<Lane...> /*lanes*/) {
  return __builtin_shufflevector(a, b, (Lane % 2 == 0 ? Lane : kPacketLanes + Lane)...);
}

// The windows of a packet in their own order, from the order of EvenLanesBlended.
template <size_t... Window>
Packet InWindowOrder(Packet blended, std::index_sequence<Window...> /*windows*/) {
  constexpr size_t kHalf = kPacketLanes / 2;
  return __builtin_shufflevector(blended, blended,
                                 (Window < kHalf ? 2 * Window : 2 * (Window - kHalf) + 1)...);
}

// The values of a packet of windows at one of their offsets, or of one window where Lanes is
// double. At a stride of 2 a packet's windows come in the order of EvenLanesBlended: the maxima
// are taken lane by lane, and only their store puts them back in order.
template <typename Lanes, size_t Stride>
Lanes LoadWindows(const double* x, size_t stride) {
  if constexpr (std::is_same_v<Lanes, double>) {
    return *x;
  } else if constexpr (Stride == 2) {
    Packet first, last;
    __builtin_memcpy(&first, x, sizeof(first));
    __builtin_memcpy(&last, x + kPacketLanes - 1, sizeof(last));
    return EvenLanesBlended(first, last, std::make_index_sequence<kPacketLanes>());
  } else {
    return LoadEvery<Stride>(x, stride);
  }
}

// The maxima of windows as LoadWindows took them, in the windows' order.
template <typename Lanes, size_t Stride>
Lanes InOrder(Lanes maxima) {
  if constexpr (std::is_same_v<Lanes, double> || Stride != 2) {
    return maxima;
  } else {
    return InWindowOrder(maxima, std::make_index_sequence<kPacketLanes>());
  }
}

// The maximum of the window_columns neighbours of a packet of windows (or of one) in one row of x,
// from the windows' start.
// A Columns of 0 is known only when the loop runs; a known count unrolls the loop, whose exit
// the branch predictor missed when the columns were counted at run time.
template <typename Lanes, size_t Stride, size_t Columns>
Lanes MaxOfWindowRow(const PoolingWindows& windows, size_t stride, const double* x) {
  const size_t columns = Columns == 0 ? windows.window_columns : Columns;
  Lanes maximum = Splat<Lanes>(windows.start);
  for (size_t column = 0; column < columns; ++column)
    maximum = Larger(LoadWindows<Lanes, Stride>(x + column, stride), maximum);
  return maximum;
}

// A column of packets of windows (or of single windows) of three rows each, down `rows` rows of
// windows, which lie one or two rows of x apart. The maxima of the last three rows of x stay in
// registers, so that a row of x that two rows of windows share (each row at a stride of 1, one in
// two at 2) is taken once.
template <typename Lanes, size_t Stride, size_t Columns>
void MaxWindowsDownRows(const PoolingWindows& windows, size_t rows, size_t stride, const double* x,
                        double* y) {
  const size_t row_stride = windows.x_pitch / windows.row_pitch;
  const Lanes start = Splat<Lanes>(windows.start);
  const auto row_maximum = [&](size_t row) {
    return MaxOfWindowRow<Lanes, Stride, Columns>(windows, stride, x + row * windows.row_pitch);
  };
  Lanes first = row_maximum(0), second = row_maximum(1), third = row_maximum(2);
  for (size_t row = 0;;) {
    const Lanes maximum =
        InOrder<Lanes, Stride>(Larger(third, Larger(second, Larger(first, start))));
    __builtin_memcpy(y + row * windows.y_pitch, &maximum, sizeof(Lanes));
    if (++row == rows) return;
    const size_t top = row * row_stride;
    if (row_stride == 1) {
      first = second;
      second = third;
    } else {
      first = third;
      second = row_maximum(top + 1);
    }
    third = row_maximum(top + 2);
  }
}

// Windows of three rows, in bands of rows of windows whose rows of x stay in the first level of
// the cache while columns of packets go down them one after the other. A block narrower than a
// packet, at the picture's edges, goes down its columns one window at a time.
template <size_t Stride, size_t Columns>
void MaxWindowsOfThreeRows(const PoolingWindows& windows, const double* x, double* y) {
  constexpr size_t kBandRows = 8;
  const size_t n = windows.n, stride = Stride == 0 ? windows.stride : Stride;
  for (size_t band = 0; band < windows.rows; band += kBandRows) {
    const size_t rows = Smaller(kBandRows, windows.rows - band);
    const double* band_x = x + band * windows.x_pitch + windows.offsets[0];
    double* band_y = y + band * windows.y_pitch;
    if (n < kPacketLanes) {
      for (size_t i = 0; i < n; ++i)
        MaxWindowsDownRows<double, Stride, Columns>(windows, rows, stride, band_x + i * stride,
                                                    band_y + i);
      continue;
    }
    for (size_t i = 0; i < n; i += kPacketLanes) {
      const size_t start = Smaller(i, n - kPacketLanes);  // the last packet overlaps the one before
      MaxWindowsDownRows<Packet, Stride, Columns>(windows, rows, stride, band_x + start * stride,
                                                  band_y + start);
    }
  }
}

// Whether the rows of windows share rows of x that MaxWindowsOfThreeRows can take once. Columns of
// two windows, the plainest level's packets, went no faster that way, and some slower.
bool SharesRows(const PoolingWindows& windows) {
  const size_t pitch = windows.row_pitch;
  return kPacketLanes >= 4 && windows.window_rows == 3 && windows.rows > 1 &&
         (windows.x_pitch == pitch || windows.x_pitch == 2 * pitch);
}

// With a stride known here, the loads of a packet of windows become whole vectors and shuffles.
// Each window's maximum waits on the one before, so kPackets rows go at a time.
template <size_t Stride>
void MaxWindowsAt(const PoolingWindows& windows, const double* x, double* y) {
  if (SharesRows(windows)) {
    // Rows of three values (a 3 x 3 window) and of two (its columns at a pad of 1) are the common.
    switch (windows.window_columns) {
      case 3:
        return MaxWindowsOfThreeRows<Stride, 3>(windows, x, y);
      case 2:
        return MaxWindowsOfThreeRows<Stride, 2>(windows, x, y);
      default:
        return MaxWindowsOfThreeRows<Stride, 0>(windows, x, y);
    }
  }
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

template <size_t... Lane>
Packet EvensOf(Packet a, Packet b, std::index_sequence<Lane...> /*lanes*/) {
  return __builtin_shufflevector(a, b, (2 * Lane)...);
}

template <size_t... Lane>
Packet OddsOf(Packet a, Packet b, std::index_sequence<Lane...> /*lanes*/) {
  return __builtin_shufflevector(a, b, (2 * Lane + 1)...);
}

// Phases * kPacketLanes values of x dealt into a packet of each phase: a transpose in registers,
// by halves, so that four phases are the two phases of each of two.
template <size_t Phases>
void DealPacket(const double* x, double* y, size_t phase_stride) {
  constexpr auto kEachLane = std::make_index_sequence<kPacketLanes>();
  const Packet a = Load<Packet>(x), b = Load<Packet>(x + kPacketLanes);
  if constexpr (Phases == 2) {
    Store(EvensOf(a, b, kEachLane), y);
    Store(OddsOf(a, b, kEachLane), y + phase_stride);
  } else if constexpr (kPacketLanes == 4) {
    StoreColumnsOfFourByFour(a, b, Load<Packet>(x + 2 * kPacketLanes),
                             Load<Packet>(x + 3 * kPacketLanes), y, phase_stride);
  } else {
    const Packet c = Load<Packet>(x + 2 * kPacketLanes), d = Load<Packet>(x + 3 * kPacketLanes);
    const Packet evens_ab = EvensOf(a, b, kEachLane), evens_cd = EvensOf(c, d, kEachLane);
    const Packet odds_ab = OddsOf(a, b, kEachLane), odds_cd = OddsOf(c, d, kEachLane);
    Store(EvensOf(evens_ab, evens_cd, kEachLane), y);
    Store(EvensOf(odds_ab, odds_cd, kEachLane), y + phase_stride);
    Store(OddsOf(evens_ab, evens_cd, kEachLane), y + 2 * phase_stride);
    Store(OddsOf(odds_ab, odds_cd, kEachLane), y + 3 * phase_stride);
  }
}

// Phases of 2 and 4 take packets where all their values lie in the row, and single values at its
// ends; a phase count of 0 is known only when the loop runs, and takes single values throughout.
template <size_t Phases>
void DealPhasesOf(const PhaseRows& rows, const double* x, double* y) {
  const size_t phases = Phases == 0 ? rows.phases : Phases;
  const size_t columns = rows.columns, lead = rows.lead, end = lead + rows.width;
  const size_t first = Phases == 0 ? columns : Smaller((lead + phases - 1) / phases, columns);
  const size_t limit = Larger(Smaller(end / phases, columns), first);
  const bool packets = limit - first >= kPacketLanes;
  for (size_t row = 0; row < rows.rows; ++row, x += rows.x_pitch, y += rows.y_pitch) {
    const auto deal_column = [&](size_t j) {
      for (size_t p = 0; p < phases; ++p) {
        const size_t at = phases * j + p;
        y[p * rows.phase_stride + j] = at >= lead && at < end ? x[at - lead] : 0.0;
      }
    };
    for (size_t j = 0; j < first; ++j) deal_column(j);
    if constexpr (Phases != 0) {
      for (size_t j = first; packets && j < limit; j += kPacketLanes) {
        const size_t start = Smaller(j, limit - kPacketLanes);  // the last packet overlaps
        DealPacket<Phases>(x + phases * start - lead, y + start, rows.phase_stride);
      }
    }
    for (size_t j = packets ? limit : first; j < columns; ++j) deal_column(j);
  }
}

void DealPhases(const PhaseRows& rows, const double* x, double* y) {
  if (rows.phases == 2) return DealPhasesOf<2>(rows, x, y);
  if (rows.phases == 4) return DealPhasesOf<4>(rows, x, y);
  DealPhasesOf<0>(rows, x, y);
}

double AbsMax(size_t n, const double* x) {
  return LargestMagnitude(
      n, [=]<typename Lanes>(Lanes /*width*/, size_t i) { return Load<Lanes>(x + i); });
}

// Each packet of the chains is a mask of the lanes that met NaN, held in a register: an array of
// masks of pairs was kept in memory, and each pair waited for the store of the one before.
bool HasNan(size_t n, const double* x) {
  using Mask [[gnu::vector_size(sizeof(Packet))]] = int64_t;
  Mask met[kPackets] = {};
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (size_t packet = 0; packet < kPackets; ++packet) {
      const Packet value = Load<Packet>(x + i + packet * kPacketLanes);
      met[packet] |= value != value;
    }
  }
  Mask any{};
  for (const Mask& mask : met) any |= mask;
  bool found = false;
  for (size_t lane = 0; lane < kPacketLanes; ++lane) found = found || any[lane] != 0;
  for (; i < n; ++i) found = found || x[i] != x[i];
  return found;
}

double Square(size_t n, const double* x, double* y) {
  return LargestMagnitude(n, [=]<typename Lanes>(Lanes /*width*/, size_t i) {
    const Lanes value = Load<Lanes>(x + i);  // y may be x
    Store(value * value, y + i);
    return value;
  });
}

double SlideSum(size_t n, double factor, const double* x, const double* entering,
                const double* leaving, double* y) {
  const double minus_factor = -factor;
  return WriteMeasuring(n, y, [=]<typename Lanes>(Lanes /*width*/, size_t i) {
    return (Load<Lanes>(x + i) + factor * Load<Lanes>(entering + i)) +
           minus_factor * Load<Lanes>(leaving + i);
  });
}

// slide_sum over the squares of the planes that enter and leave, each rounded as `Square` rounds
// it, with the entering values measured beside the sums: each measure has its running maxima in
// registers.
double SlideSumOfSquares(size_t n, double factor, const double* x, const double* entering,
                         const double* leaving, double* y, double* entering_magnitude) {
  const double minus_factor = -factor;
  const auto sum = [=]<typename Lanes>(Lanes in, size_t i) {
    const Lanes out = Load<Lanes>(leaving + i);
    return (Load<Lanes>(x + i) + factor * (in * in)) + minus_factor * (out * out);
  };
  Packet sums[kPackets] = {}, ins[kPackets] = {};
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (size_t packet = 0; packet < kPackets; ++packet) {
      const size_t at = i + packet * kPacketLanes;
      const Packet in = Load<Packet>(entering + at);
      const Packet written = sum(in, at);
      Store(written, y + at);
      sums[packet] = Larger(Magnitude(written), sums[packet]);
      ins[packet] = Larger(Magnitude(in), ins[packet]);
    }
  }
  double largest_sum = 0, largest_in = 0;
  for (; i < n; ++i) {
    const double in = entering[i], written = sum(in, i);
    y[i] = written;
    largest_sum = Larger(__builtin_fabs(written), largest_sum);
    largest_in = Larger(__builtin_fabs(in), largest_in);
  }
  for (size_t packet = 0; packet < kPackets; ++packet) {
    for (size_t lane = 0; lane < kPacketLanes; ++lane) {
      largest_sum = Larger(sums[packet][lane], largest_sum);
      largest_in = Larger(ins[packet][lane], largest_in);
    }
  }
  *entering_magnitude = largest_in;
  return largest_sum;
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

// The C library's pow, called; an inline one would be shared with the other levels.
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
// Added to the bits of 2^k, the bits of 15/16 of half an ulp of the doubles in [2^k, 2^(k+1)), less
// 1/4096 of it.
constexpr int64_t kMidpointBoundOffset =
    __builtin_bit_cast(int64_t, 0x1p-53 * (15.0 / 16 - 1.0 / 4096)) -
    __builtin_bit_cast(int64_t, 1.0);
// The bits of the bases, plus kRangeShift, are at most kRangeTop (as signed integers) for the bases
// in [2^-100, 2^100] alone: the shift takes the bits of 2^-100 to the least integer, and those of
// every other double, NaN and the negative ones too, wrap around above those of 2^100.
constexpr uint64_t kLowestBits = __builtin_bit_cast(uint64_t, 0x1p-100);
constexpr uint64_t kSignBit = uint64_t{1} << 63;
constexpr int64_t kRangeShift = static_cast<int64_t>(kSignBit - kLowestBits);
constexpr int64_t kRangeTop =
    static_cast<int64_t>(kSignBit + (__builtin_bit_cast(uint64_t, 0x1p100) - kLowestBits));

// scale^-3/4 for K vectors of four values, correctly rounded where a lane of `sound` is set.
// From an estimate in single precision, within 9.2e-4 of the power whatever the processor's
// estimate (each of its two reciprocal square roots errs by less than 1.5 * 2^-12, and the power
// takes 3/2 of the first's error and the whole of the second's), one step of Newton's method in
// doubles takes a relative error t to -5/2 t^2 (1 + t + t^2/2 + t^3/10): below 2.2e-6. Then, with
// d = (1 - y^4 s^3) / 4 worked out in pairs of doubles, the power is y (1 + e)^-1/4 with e = -4d,
// which is y (1 + d + 5/2 d^2 + 15/2 d^3 + 195/8 d^4 + ...): with |d| < 3e-6 the terms left out are
// below 1e-25 of the power; d, rounded twice, errs by less than 7e-22 of the power, and so do the
// series' and the products' roundings; so the sum, before it is rounded once, lies within 2e-5 of
// an ulp of the power, far less than a thousandth. On bases within [2^-100, 2^100] the C library's
// pow errs by about 0.51 ulps (more over all its arguments), so it gives the nearest double to any
// result farther than 1/32 ulp from a midpoint between two: the lanes that come nearer (by a test
// with 1/4096 of half an ulp to spare), or have a power of two or a base out of that range, where
// the cubes would leave the doubles, are clear in `sound`; but for a base of 1, whose power is 1
// exactly, as pow(1, y) is by the C standard, and so the rounded sum. LRN's windows of zeros give
// it on k = 1, in googlenet about one value in 80. A library whose pow erred by more than
// 0.53 ulps there would make this level's bits differ from the plain build's. Each step is taken
// for all K vectors in turn, so that their chains of dependent operations overlap.
template <size_t K>
void InverseFourthOfCube(const __m256d (&s)[K], __m256d (&rounded)[K], __m256d (&sound)[K]) {
  const __m256d one = _mm256_set1_pd(1.0), quarter = _mm256_set1_pd(0.25);
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(INT64_MAX));
  // -s^3/4 and its lower half: the scaling by -1/4 is exact, and saves a product at each step.
  __m256d s3[K], s3_low[K], y[K];
  for (size_t k = 0; k < K; ++k) {
    const __m256d s2 = _mm256_mul_pd(s[k], s[k]), s2_low = _mm256_fmsub_pd(s[k], s[k], s2);
    const __m256d s_quarter = _mm256_mul_pd(s[k], _mm256_set1_pd(-0.25));
    s3[k] = _mm256_mul_pd(s2, s_quarter);
    s3_low[k] = _mm256_fmadd_pd(s2_low, s_quarter, _mm256_fmsub_pd(s2, s_quarter, s3[k]));
    // r^2 / sqrt(r) with r about s^-1/2.
    const __m128 r = _mm_rsqrt_ps(_mm256_cvtpd_ps(s[k]));
    y[k] = _mm256_cvtps_pd(_mm_mul_ps(_mm_mul_ps(r, r), _mm_rsqrt_ps(r)));
  }
  for (size_t k = 0; k < K; ++k) {
    const __m256d y2 = _mm256_mul_pd(y[k], y[k]);
    const __m256d d = _mm256_fmadd_pd(_mm256_mul_pd(y2, y2), s3[k], quarter);
    y[k] = _mm256_fmadd_pd(d, y[k], y[k]);
  }
  for (size_t k = 0; k < K; ++k) {
    // 1/4 - y^4 s^3 / 4: y^4 in a pair of doubles, its upper half multiplied and added in one
    // rounding, and the lower half's product and that of the cube's lower half added to that.
    const __m256d y2 = _mm256_mul_pd(y[k], y[k]), y2_low = _mm256_fmsub_pd(y[k], y[k], y2);
    const __m256d y4 = _mm256_mul_pd(y2, y2);
    const __m256d y4_low =
        _mm256_fmadd_pd(_mm256_add_pd(y2, y2), y2_low, _mm256_fmsub_pd(y2, y2, y4));
    const __m256d d = _mm256_add_pd(_mm256_fmadd_pd(y4, s3[k], quarter),
                                    _mm256_fmadd_pd(y4_low, s3[k], _mm256_mul_pd(y4, s3_low[k])));

    // The series in two halves, which are worked out side by side.
    const __m256d series =
        _mm256_fmadd_pd(_mm256_mul_pd(d, d),
                        _mm256_fmadd_pd(d, _mm256_set1_pd(195.0 / 8), _mm256_set1_pd(15.0 / 2)),
                        _mm256_fmadd_pd(d, _mm256_set1_pd(5.0 / 2), one));
    const __m256d step = _mm256_mul_pd(_mm256_mul_pd(d, y[k]), series);
    rounded[k] = _mm256_add_pd(y[k], step);
    const __m256d rest = _mm256_add_pd(_mm256_sub_pd(y[k], rounded[k]), step);

    // |rest| below 15/16 of half an ulp, less 1/4096 of it, compared as the bits of doubles; a
    // NaN's bits are larger than any bound's.
    const __m256i bits = _mm256_castpd_si256(rounded[k]);
    const __m256i exponent = _mm256_and_si256(bits, _mm256_set1_epi64x(kInfinityBits));
    const __m256i bound = _mm256_add_epi64(exponent, _mm256_set1_epi64x(kMidpointBoundOffset));
    const __m256i clear =
        _mm256_cmpgt_epi64(bound, _mm256_castpd_si256(_mm256_and_pd(rest, magnitude)));
    // A power of two, unless the base is 1.
    const __m256i power_of_two =
        _mm256_andnot_si256(_mm256_castpd_si256(_mm256_cmp_pd(s[k], one, _CMP_EQ_OQ)),
                            _mm256_cmpeq_epi64(bits, exponent));
    // The bases' bits from 2^-100 moved to the least integer, so that the range is one comparison.
    const __m256i out_of_range = _mm256_cmpgt_epi64(
        _mm256_add_epi64(_mm256_castpd_si256(s[k]), _mm256_set1_epi64x(kRangeShift)),
        _mm256_set1_epi64x(kRangeTop));
    sound[k] = _mm256_castsi256_pd(
        _mm256_andnot_si256(power_of_two, _mm256_andnot_si256(out_of_range, clear)));
  }
}

// The vectors of a run write every lane; the vectors with lanes that the library's pow must give
// are noted whole, with their bases and factors, which y may overwrite, and mended after the run.
// So no branch waits on the rare lanes, which come in about one vector of four.
class PowerRun {
 public:
  static constexpr size_t kBlock = 4;
  static constexpr size_t kLength = 256;

  explicit PowerRun(double* y) : m_y(y) {}

  // y = scale^-3/4 * x for K vectors from `at`, an offset into the run.
  template <size_t K>
  void Add(size_t at, const double* scale, const double* x) {
    __m256d bases[K], factors[K], powers[K], sound[K];
    for (size_t k = 0; k < K; ++k) {
      bases[k] = _mm256_loadu_pd(scale + at + k * kBlock);  // y may be the same array, and x too
      factors[k] = _mm256_loadu_pd(x + at + k * kBlock);
    }
    InverseFourthOfCube(bases, powers, sound);
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(INT64_MAX));
    for (size_t k = 0; k < K; ++k) {
      const __m256d values = _mm256_mul_pd(powers[k], factors[k]);
      _mm256_storeu_pd(m_y + at + k * kBlock, values);
      // The maximum takes its second operand where either is NaN, so NaN never replaces it.
      m_largest =
          _mm256_max_pd(_mm256_and_pd(sound[k], _mm256_and_pd(values, magnitude)), m_largest);
      const int unsound = _mm256_movemask_pd(sound[k]) ^ kAllLanes;
      _mm256_storeu_pd(m_bases + m_noted * kBlock, bases[k]);
      _mm256_storeu_pd(m_factors + m_noted * kBlock, factors[k]);
      m_noted_at[m_noted] = static_cast<int32_t>(at + k * kBlock);
      m_unsound[m_noted] = static_cast<uint8_t>(unsound);
      m_noted += unsound != 0;
    }
  }

  // The largest magnitude of the run's values that is not NaN, or 0, with the noted lanes mended.
  double Finish(double beta) {
    double largest = 0;
    for (size_t k = 0; k < m_noted; ++k) {
      // Mostly one lane, so that the loop's end is foreseen.
      for (unsigned lanes = m_unsound[k]; lanes != 0; lanes &= lanes - 1) {
        const size_t lane = __builtin_ctz(lanes);
        const double value =
            Power(m_bases[k * kBlock + lane], -beta) * m_factors[k * kBlock + lane];
        m_y[m_noted_at[k] + lane] = value;
        largest = Larger(__builtin_fabs(value), largest);
      }
    }
    double lanes[kBlock];
    _mm256_storeu_pd(lanes, m_largest);
    for (const double lane : lanes) largest = Larger(lane, largest);
    return largest;
  }

 private:
  static constexpr int kAllLanes = (1 << kBlock) - 1;

  double* m_y;
  __m256d m_largest = _mm256_setzero_pd();
  size_t m_noted = 0;
  double m_bases[kLength];
  double m_factors[kLength];
  int32_t m_noted_at[kLength / kBlock];
  uint8_t m_unsound[kLength / kBlock];
};

double ScaleByPower(size_t n, double beta, const double* scale, const double* x, double* y) {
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
double ScaleByPower(size_t n, double beta, const double* scale, const double* x, double* y) {
  return ScaleByPowerOfLibrary(n, beta, scale, x, y);
}
#endif

#if defined(__AVX2__)
// The lanes' registers and their blends.
__m256i Load(const void* at) { return _mm256_loadu_si256(static_cast<const __m256i*>(at)); }
void Store(__m256i values, void* at) { _mm256_storeu_si256(static_cast<__m256i*>(at), values); }
// The blend takes the second where bit 31 of the mask is set. GCC turns the intrinsic into a choice
// by the mask's sign, and then makes the whole mask by a comparison before each blend, so for it
// the blend is written as the instruction itself. Clang keeps the intrinsic as the one instruction,
// and given the instruction it would store the second to the stack to read it from there.
__m256i Blend(__m256i first, __m256i second, __m256i mask) {
#if defined(__clang__)
  return _mm256_castps_si256(_mm256_blendv_ps(
      _mm256_castsi256_ps(first), _mm256_castsi256_ps(second), _mm256_castsi256_ps(mask)));
#else
  __m256i blended;
  asm("vblendvps %3, %2, %1, %0" : "=x"(blended) : "x"(first), "xm"(second), "x"(mask));
  return blended;
#endif
}
// table[index % 16] of eight entries a register, with bit 3 of the index in bit 31 of `upper`.
__m256i Select16(const __m256i (&table)[2], __m256i index, __m256i upper) {
  return Blend(_mm256_permutevar8x32_epi32(table[0], index),
               _mm256_permutevar8x32_epi32(table[1], index), upper);
}
// table[index % 32].
__m256i Select32(const __m256i (&table)[4], __m256i index) {
  const __m256i low = Select16({table[0], table[1]}, index, _mm256_slli_epi32(index, 28));
  const __m256i high = Select16({table[2], table[3]}, index, _mm256_slli_epi32(index, 28));
  return Blend(low, high, _mm256_slli_epi32(index, 27));
}
// A constant that the compiler cannot see through: it stays in a register or on the stack, where
// it would otherwise build it again from an immediate in each pass of a loop that holds more
// constants than there are registers.
template <typename Vector>
Vector Opaque(Vector value) {
  asm("" : "+x"(value));
  return value;
}

// Eight 32-bit lanes, the count of borders below a value worked out from the 20 bits of mantissa in
// its high word: the count is the integer part of t = 16 log2(1 + (mantissa + 1/2) / 2^20) + 1/2,
// which is the exponent of the float 2^t = (1 + (mantissa + 1/2) / 2^20)^16 sqrt(2). The base is
// a float exactly, made from the mantissa's bits; four squarings and the product by sqrt(2) round
// 2^t by at most 17 * 2^-24 of itself (the product is by 2 sqrt(2), which moves the exponent
// alone). A value whose 2^t lies within kBandUlps ulps of a power of two takes the table. The band
// takes in every word that holds a border: from the middle of a word to its ends t moves by at
// most 1.1e-5, and at each of the 16 borders of an octave the float of its word lies at most 104
// ulps from a power of two; 138 of the 2^20 words fall in the band.
class LogCodeLanes {
 public:
  // Vectors converted at once: the steps of one vector wait on each other, and the processor takes
  // those of the others meanwhile.
  static constexpr size_t kInFlight = 4;

  explicit LogCodeLanes(const LogCodes& log_codes)
      : m_low{Load(&log_codes.octave->magnitude_low[0]), Load(&log_codes.octave->magnitude_low[8])},
        m_zero_positive(_mm256_set1_epi32(static_cast<int32_t>(log_codes.zero_high[0]))),
        m_zero_negative(_mm256_set1_epi32(static_cast<int32_t>(log_codes.zero_high[1]))),
        m_lowest_positive(_mm256_set1_epi32(log_codes.delta + kSumOfOne)),
        m_lowest_negative(_mm256_set1_epi32(log_codes.delta + kSumOfOne + 1)),
        m_highest(_mm256_set1_epi32(log_codes.delta + kSumOfOne + log_codes.max_index)),
        m_sign_bit(_mm256_set1_epi32(log_codes.sign_bit)),
        m_zero_code(log_codes.sign_bit),
        m_magnitude_mask(Opaque(_mm256_set1_epi32(INT32_MAX))),
        m_mantissa_mask(Opaque(_mm256_set1_epi32(kMantissaMask))),
        m_finite_limit(Opaque(_mm256_set1_epi32((kInfinityBits >> 32) - 1))),
        m_octave_mask(Opaque(_mm256_set1_epi32(~(LogCodeOctave::kCodes - 1)))),
        m_half_word(Opaque(_mm256_set1_epi32(kHalfWord))),
        m_root_eight(Opaque(_mm256_set1_ps(kRootTwo * (1 << kCountOffsetExponent)))),
        m_band(Opaque(_mm256_set1_epi32(kBandUlps << kFloatExponentBits))),
        m_zero_sum(Opaque(_mm256_set1_epi32(kCountOffset))) {
    // The high words of the magnitudes are added to the sum shifted to a high word's exponent: so
    // each has its exponent of 1 taken out, and what the sum's place in the octave and its offset
    // add in the shift taken off (modulo 2^32). The zero sum's words come to 0.
    alignas(32) uint32_t words[LogCodeOctave::kCodes];
    for (uint32_t k = 0; k < LogCodeOctave::kCodes; ++k) {
      words[k] = (log_codes.octave->magnitude_high[k] & kMantissaMask) - (k << kCodeExponentShift) -
                 (uint32_t{kCountOffset} << kCodeExponentShift);
    }
    m_mantissa_high[0] = Load(&words[0]);
    m_mantissa_high[1] = Load(&words[8]);
  }

  // Codes and values of x[0] to x[8 K - 1]; false, with nothing stored, where one of them takes
  // the table. The lanes hold each eight values in the order 0, 1, 4, 5, 2, 3, 6, 7, which the two
  // halves of a register give and take without crossing between them.
  template <size_t K>
  bool Convert(double* x, uint16_t* codes) const {
    __m256i high[K], magnitude[K], zero_threshold[K], power[K], doubtful[K];
    for (size_t k = 0; k < K; ++k) {
      high[k] = _mm256_castps_si256(_mm256_shuffle_ps(
          _mm256_loadu_ps(reinterpret_cast<const float*>(x + 8 * k)),
          _mm256_loadu_ps(reinterpret_cast<const float*>(x + 8 * k + 4)), _MM_SHUFFLE(3, 1, 3, 1)));
    }
    // A high word of 0 is +0 or a positive subnormal, far below any threshold of zero that a table
    // allows: whole runs of them (a ReLU's output, planes that hold nothing) give +0 and its code.
    __m256i any_high = high[0];
    for (size_t k = 1; k < K; ++k) any_high = _mm256_or_si256(any_high, high[k]);
    if (_mm256_testz_si256(any_high, any_high)) {
      for (size_t k = 0; k < 2 * K; ++k) Store(_mm256_setzero_si256(), x + 4 * k);
      if (codes) {
        for (size_t k = 0; k < K; ++k)
          _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + 8 * k),
                           _mm_set1_epi16(static_cast<int16_t>(m_zero_code)));
      }
      return true;
    }
    for (size_t k = 0; k < K; ++k) {
      magnitude[k] = _mm256_and_si256(high[k], m_magnitude_mask);
      zero_threshold[k] = Blend(m_zero_positive, m_zero_negative, high[k]);
      power[k] = PowerOfT(_mm256_and_si256(high[k], m_mantissa_mask));
    }
    for (size_t k = 0; k < K; ++k) {
      // The mantissa at the top of a lane: a small magnitude lies near a power of two, either way
      // (and half way, whose magnitude stays negative, is taken for doubtful too).
      const __m256i near_border = _mm256_cmpgt_epi32(
          m_band, _mm256_abs_epi32(_mm256_slli_epi32(power[k], kFloatExponentBits)));
      doubtful[k] =
          _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi32(magnitude[k], zero_threshold[k]),
                                          _mm256_cmpgt_epi32(magnitude[k], m_finite_limit)),
                          near_border);
    }
    for (size_t k = 1; k < K; ++k) doubtful[0] = _mm256_or_si256(doubtful[0], doubtful[k]);
    if (!_mm256_testz_si256(doubtful[0], doubtful[0])) return false;
    for (size_t k = 0; k < K; ++k) {
      // The count of borders plus kCountOffset, a whole number of octaves.
      const __m256i in_octave = _mm256_srli_epi32(power[k], kFloatMantissaBits);

      // The code's exponent and place in the octave, with the exponent biased as in a double.
      const __m256i sum = _mm256_add_epi32(
          _mm256_and_si256(_mm256_srli_epi32(magnitude[k], kCodeExponentShift), m_octave_mask),
          in_octave);
      const __m256i code_sum = _mm256_min_epi32(
          _mm256_max_epi32(sum, Blend(m_lowest_positive, m_lowest_negative, high[k])), m_highest);
      const __m256i zero = _mm256_cmpgt_epi32(zero_threshold[k], magnitude[k]);
      // Zero takes the sum of the offset alone, whose magnitude words both come to 0, and no sign.
      // The sign is ORed in apart, which takes a shift fewer.
      const __m256i zero_or_sum = Blend(code_sum, m_zero_sum, zero);
      const __m256i sign =
          _mm256_andnot_si256(zero, _mm256_andnot_si256(m_magnitude_mask, high[k]));
      const __m256i upper = _mm256_slli_epi32(zero_or_sum, 28);
      const __m256i value_high =
          _mm256_or_si256(_mm256_add_epi32(Select16(m_mantissa_high, zero_or_sum, upper),
                                           _mm256_slli_epi32(zero_or_sum, kCodeExponentShift)),
                          sign);
      const __m256i value_low = Select16(m_low, zero_or_sum, upper);
      Store(_mm256_unpacklo_epi32(value_low, value_high), x + 8 * k);
      Store(_mm256_unpackhi_epi32(value_low, value_high), x + 8 * k + 4);
      if (codes) {
        const __m256i index = _mm256_sub_epi32(code_sum, m_lowest_positive);
        const __m256i signed_index =
            _mm256_or_si256(index, _mm256_and_si256(_mm256_srai_epi32(high[k], 31), m_sign_bit));
        const __m256i code = _mm256_blendv_epi8(signed_index, m_sign_bit, zero);
        const __m128i packed =
            _mm_packus_epi32(_mm256_castsi256_si128(code), _mm256_extracti128_si256(code, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + 8 * k),
                         _mm_shuffle_epi32(packed, _MM_SHUFFLE(3, 1, 2, 0)));
      }
    }
    return true;
  }

 private:
  static constexpr int32_t kMantissaMask = (1 << LogCodeOctave::kExponentShift) - 1;
  // A sum shifted by this much has its exponent where a high word has it.
  static constexpr int kCodeExponentShift =
      LogCodeOctave::kExponentShift - LogCodeOctave::kFracBits;
  static constexpr int32_t kBiasedOne = LogCodeOctave::kExponentBias << LogCodeOctave::kFracBits;
  // The count comes out of a float's exponent with its bias of 127 and this much more, so that
  // the offset is a whole number of octaves (8) and leaves the place in the octave as it is. The
  // sums carry it, within their 15 bits.
  static constexpr int kCountOffsetExponent = 1;
  static constexpr int32_t kCountOffset = 127 + kCountOffsetExponent;
  static constexpr int32_t kSumOfOne = kBiasedOne + kCountOffset;
  // Of a float: the bits of its mantissa, and those of 1.
  static constexpr int kFloatMantissaBits = 23;
  static constexpr int kFloatExponentBits = 9;  // with the sign
  static constexpr int32_t kFloatOne = 0x3F80'0000;
  static_assert(kCountOffset % LogCodeOctave::kCodes == 0);
  // The mantissa's 20 bits go to the top of a float's 23, with the half below them.
  static constexpr int kWordToFloat = kFloatMantissaBits - LogCodeOctave::kExponentShift;
  static constexpr int32_t kHalfWord = kFloatOne | 1 << (kWordToFloat - 1);
  static constexpr float kRootTwo = 0x1.6a09e6p+0f;
  // About five times the largest distance from a power of two of 2^t at a word that holds a border.
  static constexpr int32_t kBandUlps = 512;

  // The bits of the float 2^t, from the 20 bits of a high word's mantissa.
  __m256i PowerOfT(__m256i mantissa) const {
    const __m256 base = _mm256_castsi256_ps(
        _mm256_or_si256(_mm256_slli_epi32(mantissa, kWordToFloat), m_half_word));
    const __m256 square = _mm256_mul_ps(base, base);
    const __m256 fourth = _mm256_mul_ps(square, square);
    const __m256 eighth = _mm256_mul_ps(fourth, fourth);
    return _mm256_castps_si256(_mm256_mul_ps(_mm256_mul_ps(eighth, eighth), m_root_eight));
  }

  __m256i m_mantissa_high[2];
  __m256i m_low[2];
  __m256i m_zero_positive;
  __m256i m_zero_negative;
  __m256i m_lowest_positive;
  __m256i m_lowest_negative;
  __m256i m_highest;
  __m256i m_sign_bit;
  uint16_t m_zero_code;  // the sign bit alone
  __m256i m_magnitude_mask;
  __m256i m_mantissa_mask;
  __m256i m_finite_limit;
  __m256i m_octave_mask;
  __m256i m_half_word;
  __m256 m_root_eight;  // 2 sqrt(2)
  __m256i m_band;
  __m256i m_zero_sum;
};

// Eight 32-bit lanes, the count of borders below a value taken from its bucket.
class LogCodeBucketLanes {
 public:
  explicit LogCodeBucketLanes(const LogCodes& log_codes)
      : m_buckets{Load(&log_codes.octave->buckets[0]), Load(&log_codes.octave->buckets[8]),
                  Load(&log_codes.octave->buckets[16]), Load(&log_codes.octave->buckets[24])},
        m_high{Load(&log_codes.octave->magnitude_high[0]),
               Load(&log_codes.octave->magnitude_high[8])},
        m_low{Load(&log_codes.octave->magnitude_low[0]), Load(&log_codes.octave->magnitude_low[8])},
        m_delta(_mm256_set1_epi32(log_codes.delta)),
        m_max_index(_mm256_set1_epi32(log_codes.max_index)),
        m_zero_positive(_mm256_set1_epi32(static_cast<int32_t>(log_codes.zero_high[0]))),
        m_zero_negative(_mm256_set1_epi32(static_cast<int32_t>(log_codes.zero_high[1]))),
        m_sign_bit(_mm256_set1_epi32(log_codes.sign_bit)) {}

  static constexpr size_t kInFlight = 1;

  // Codes and values of x[0] to x[7]; false, with nothing stored, where one of them takes the
  // table.
  template <size_t K>
  bool Convert(double* x, uint16_t* codes) const {
    static_assert(K == 1);
    const __m256i first = Load(x), second = Load(x + 4);
    // The high words in the order of the values.
    const __m256i high = _mm256_permute4x64_epi64(
        _mm256_castps_si256(_mm256_shuffle_ps(
            _mm256_castsi256_ps(first), _mm256_castsi256_ps(second), _MM_SHUFFLE(3, 1, 3, 1))),
        _MM_SHUFFLE(3, 1, 2, 0));
    const __m256i negative = _mm256_srai_epi32(high, 31);
    const __m256i magnitude = _mm256_and_si256(high, _mm256_set1_epi32(INT32_MAX));
    const __m256i zero_threshold = _mm256_blendv_epi8(m_zero_positive, m_zero_negative, negative);

    const __m256i bucket =
        _mm256_srli_epi32(magnitude, LogCodeOctave::kBucketShift);  // with the exponent above
    const __m256i entry = Select32(m_buckets, bucket);
    const __m256i rest = _mm256_and_si256(magnitude, _mm256_set1_epi32(LogCodeOctave::kRestMask));
    const __m256i border = _mm256_and_si256(entry, _mm256_set1_epi32(LogCodeOctave::kNoBorder));
    const __m256i uncertain = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi32(rest, border),
                        _mm256_cmpeq_epi32(magnitude, zero_threshold)),
        _mm256_cmpgt_epi32(magnitude, _mm256_set1_epi32((kInfinityBits >> 32) - 1)));
    if (!_mm256_testz_si256(uncertain, uncertain)) return false;

    // rest > border is -1 where the value lies above its bucket's border.
    const __m256i in_octave = _mm256_sub_epi32(_mm256_srli_epi32(entry, LogCodeOctave::kCountShift),
                                               _mm256_cmpgt_epi32(rest, border));
    const __m256i sum = _mm256_add_epi32(
        _mm256_slli_epi32(_mm256_srli_epi32(magnitude, LogCodeOctave::kExponentShift),
                          LogCodeOctave::kFracBits),
        _mm256_sub_epi32(in_octave, _mm256_set1_epi32(LogCodeOctave::kExponentBias
                                                      << LogCodeOctave::kFracBits)));
    const __m256i lowest = _mm256_srli_epi32(high, 31);
    const __m256i index =
        _mm256_min_epi32(_mm256_max_epi32(_mm256_sub_epi32(sum, m_delta), lowest), m_max_index);
    const __m256i zero = _mm256_cmpgt_epi32(zero_threshold, magnitude);

    const __m256i code_sum = _mm256_add_epi32(index, m_delta);
    const __m256i code_in_octave =
        _mm256_and_si256(code_sum, _mm256_set1_epi32(LogCodeOctave::kCodes - 1));
    const __m256i exponent = _mm256_slli_epi32(
        _mm256_srai_epi32(code_sum, LogCodeOctave::kFracBits), LogCodeOctave::kExponentShift);
    const __m256i value_high = _mm256_andnot_si256(
        zero, _mm256_or_si256(_mm256_add_epi32(Select16(m_high, code_in_octave,
                                                        _mm256_slli_epi32(code_in_octave, 28)),
                                               exponent),
                              _mm256_slli_epi32(lowest, 31)));
    const __m256i value_low = _mm256_andnot_si256(
        zero, Select16(m_low, code_in_octave, _mm256_slli_epi32(code_in_octave, 28)));
    const __m256i lower = _mm256_unpacklo_epi32(value_low, value_high);
    const __m256i upper = _mm256_unpackhi_epi32(value_low, value_high);
    Store(_mm256_permute2x128_si256(lower, upper, 0x20), x);
    Store(_mm256_permute2x128_si256(lower, upper, 0x31), x + 4);
    if (codes) {
      const __m256i signed_index = _mm256_or_si256(index, _mm256_and_si256(negative, m_sign_bit));
      const __m256i code = _mm256_blendv_epi8(signed_index, m_sign_bit, zero);
      const __m128i packed =
          _mm_packus_epi32(_mm256_castsi256_si128(code), _mm256_extracti128_si256(code, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(codes), packed);
    }
    return true;
  }

 private:
  __m256i m_buckets[4];
  __m256i m_high[2];
  __m256i m_low[2];
  __m256i m_delta;
  __m256i m_max_index;
  __m256i m_zero_positive;
  __m256i m_zero_negative;
  __m256i m_sign_bit;
};

// Vectors of eight values by `Lanes`, each by the table where the lanes leave it, and the rest by
// the table.
template <typename Lanes>
void LookUpLogCodesBy(size_t n, const LogCodes& log_codes, double* x, uint16_t* codes) {
  constexpr size_t kBlock = 8;
  const Lanes lanes(log_codes);
  size_t i = 0;
  const auto convert = [&](size_t at) {
    if (!lanes.template Convert<1>(x + at, codes ? codes + at : nullptr))
      LookUpSteps(kBlock, log_codes.table, x + at, codes ? codes + at : nullptr);
  };
  if constexpr (Lanes::kInFlight > 1) {
    for (; i + Lanes::kInFlight * kBlock <= n; i += Lanes::kInFlight * kBlock) {
      if (lanes.template Convert<Lanes::kInFlight>(x + i, codes ? codes + i : nullptr)) continue;
      for (size_t k = 0; k < Lanes::kInFlight; ++k) convert(i + k * kBlock);
    }
  }
  for (; i + kBlock <= n; i += kBlock) convert(i);
  LookUpSteps(n - i, log_codes.table, x + i, codes ? codes + i : nullptr);
}

void LookUpLogCodes(size_t n, const LogCodes& log_codes, double* x, uint16_t* codes) {
  LookUpLogCodesBy<LogCodeLanes>(n, log_codes, x, codes);
}

void LookUpLogCodesByBuckets(size_t n, const LogCodes& log_codes, double* x, uint16_t* codes) {
  LookUpLogCodesBy<LogCodeBucketLanes>(n, log_codes, x, codes);
}
#else
void LookUpLogCodes(size_t n, const LogCodes& log_codes, double* x, uint16_t* codes) {
  LookUpSteps(n, log_codes.table, x, codes);
}

void LookUpLogCodesByBuckets(size_t n, const LogCodes& log_codes, double* x, uint16_t* codes) {
  LookUpSteps(n, log_codes.table, x, codes);
}
#endif

}  // namespace

extern constexpr HotKernels kKernels{
    .accumulate_product = AccumulateProduct,
    .pack_weights = PackWeights,
    .accumulate_matrix_vector = AccumulateMatrixVector,
    .affine = Affine,
    .axpy = Axpy,
    .affine_axpy = AffineThenAxpy,
    .rectified_affine_axpy = RectifiedAffineAxpy,
    .leaky_relu = LeakyRelu,
    .channel_steps = ChannelStepsOf,
    .max_windows = MaxWindows,
    .take_every = TakeEvery,
    .deal_phases = DealPhases,
    .abs_max = AbsMax,
    .has_nan = HasNan,
    .square = Square,
    .slide_sum = SlideSum,
    .slide_sum_of_squares = SlideSumOfSquares,
    .sum_taps = SumTaps,
    .transform_tiles = TransformTiles,
    .write_tile_outputs = WriteTileOutputs,
    .transform_large_tiles = TransformLargeTiles,
    .write_large_tile_outputs = WriteLargeTileOutputs,
    .look_up_steps = LookUpSteps,
    .scale_by_power = ScaleByPower,
    .look_up_log_codes = LookUpLogCodes,
    .look_up_log_codes_by_buckets = LookUpLogCodesByBuckets,
};

}  // namespace tarlen::TARLEN_CPU_LEVEL
