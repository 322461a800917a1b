// The windows of three rows of a max pooling as they went before: the values of a row of a window
// counted as the loop runs, and at a stride of 2 every other value gathered by a shuffle across
// the halves of the vector. Built at each level of the instruction set, so that the benchmark
// holds the library's kernel against it.
#include "max_windows_before.h"

#include <type_traits>
#include <utility>

#include "reference/math/hot/packet.h"

namespace tarlen::bench_before::TARLEN_CPU_LEVEL {
namespace {

using tarlen::TARLEN_CPU_LEVEL::kPacketLanes;
using tarlen::TARLEN_CPU_LEVEL::Packet;

// Works on doubles and on Packets, where the choice falls lane by lane. A comparison with NaN is
// false, so a NaN candidate is passed over and `current` stays; the running maximum therefore goes
// second.
template <typename T>
T Larger(T candidate, T current) {
  return candidate > current ? candidate : current;
}

size_t Smaller(size_t candidate, size_t current) {
  return candidate < current ? candidate : current;
}

template <typename Lanes>
Lanes Splat(double value) {
  if constexpr (std::is_same_v<Lanes, double>) {
    return value;
  } else {
    Packet packet;
    for (size_t lane = 0; lane < kPacketLanes; ++lane) packet[lane] = value;
    return packet;
  }
}

// `b` begins at the last value of `a`, so its odd lanes hold the next even values. With 4 lanes,
// `a` is x[0..3] and `b` is x[3..6]: the indices 0, 2, 5, 7 take x[0], x[2], x[4], x[6].
template <size_t... Lane>
Packet EvenLanes(Packet a, Packet b, std::index_sequence<Lane...> /*lanes*/) {
  return __builtin_shufflevector(a, b, (2 * Lane + (2 * Lane < kPacketLanes ? 0 : 1))...);
}

template <size_t Stride>
Packet LoadEvery(const double* x, size_t stride) {
  Packet lanes;
  if constexpr (Stride == 1) {
    __builtin_memcpy(&lanes, x, sizeof(lanes));
  } else if constexpr (Stride == 2) {
    Packet last;
    __builtin_memcpy(&lanes, x, sizeof(lanes));
    // Starting one value early ends the read at x[2 * kPacketLanes - 2], the last value wanted,
    // and not one beyond it.
    __builtin_memcpy(&last, x + kPacketLanes - 1, sizeof(last));
    lanes = EvenLanes(lanes, last, std::make_index_sequence<kPacketLanes>());
  } else {
    double values[kPacketLanes];
    for (size_t lane = 0; lane < kPacketLanes; ++lane) values[lane] = x[lane * stride];
    __builtin_memcpy(&lanes, values, sizeof(lanes));
  }
  return lanes;
}

template <typename Lanes, size_t Stride>
Lanes LoadWindows(const double* x, size_t stride) {
  if constexpr (std::is_same_v<Lanes, double>) {
    return *x;
  } else {
    return LoadEvery<Stride>(x, stride);
  }
}

template <typename Lanes, size_t Stride>
Lanes MaxOfWindowRow(const PoolingWindows& windows, size_t stride, const double* x) {
  Lanes maximum = Splat<Lanes>(windows.start);
  for (size_t column = 0; column < windows.window_columns; ++column)
    maximum = Larger(LoadWindows<Lanes, Stride>(x + column, stride), maximum);
  return maximum;
}

// Goes down `rows` windows, at least one, and keeps the maxima of three rows of x, so that a row
// shared by neighbouring windows is gone through once.
template <typename Lanes, size_t Stride>
void MaxWindowsDownRows(const PoolingWindows& windows, size_t rows, size_t stride, const double* x,
                        double* y) {
  const size_t row_stride = windows.x_pitch / windows.row_pitch;
  const Lanes start = Splat<Lanes>(windows.start);
  const auto row_maximum = [&](size_t row) {
    return MaxOfWindowRow<Lanes, Stride>(windows, stride, x + row * windows.row_pitch);
  };
  Lanes first = row_maximum(0), second = row_maximum(1), third = row_maximum(2);
  for (size_t row = 0;;) {
    const Lanes maximum = Larger(third, Larger(second, Larger(first, start)));
    __builtin_memcpy(y + row * windows.y_pitch, &maximum, sizeof(Lanes));
    // Leaves before loading rows for a window past the last.
    if (++row == rows) return;
    const size_t top = row * row_stride;
    if (row_stride == 1) {
      first = second;
      second = third;
    } else {
      // At a row stride of 2 the previous window's third row, 2 * (row - 1) + 2, is this window's
      // top row. A wider stride would break this.
      first = third;
      second = row_maximum(top + 1);
    }
    third = row_maximum(top + 2);
  }
}

// A Stride of 0 means that the stride is read from `windows` as the code runs. Bands start afresh:
// 20 rows go as 8, 8 and 4.
template <size_t Stride>
void MaxWindowsOfThreeRows(const PoolingWindows& windows, const double* x, double* y) {
  constexpr size_t kBandRows = 8;
  const size_t n = windows.n, stride = Stride == 0 ? windows.stride : Stride;
  for (size_t band = 0; band < windows.rows; band += kBandRows) {
    const size_t rows = Smaller(kBandRows, windows.rows - band);
    const double* band_x = x + band * windows.x_pitch + windows.offsets[0];
    double* band_y = y + band * windows.y_pitch;
    if (n < kPacketLanes) {
      for (size_t i = 0; i < n; ++i)
        MaxWindowsDownRows<double, Stride>(windows, rows, stride, band_x + i * stride, band_y + i);
      continue;
    }
    for (size_t i = 0; i < n; i += kPacketLanes) {
      // The last vector steps back to end at n, over columns already written: n = 10 with 4 lanes
      // starts at 0, 4 and 6, and columns 6 and 7 are written twice.
      const size_t start = Smaller(i, n - kPacketLanes);
      MaxWindowsDownRows<Packet, Stride>(windows, rows, stride, band_x + start * stride,
                                         band_y + start);
    }
  }
}

void MaxWindowsBefore(const PoolingWindows& windows, const double* x, double* y) {
  switch (windows.stride) {
    case 1:
      return MaxWindowsOfThreeRows<1>(windows, x, y);
    case 2:
      return MaxWindowsOfThreeRows<2>(windows, x, y);
    default:
      return MaxWindowsOfThreeRows<0>(windows, x, y);
  }
}

}  // namespace

// `extern` gives the constant external linkage, which a const at namespace scope lacks by default.
extern const MaxWindowsBeforeFn kMaxWindows = MaxWindowsBefore;

}  // namespace tarlen::bench_before::TARLEN_CPU_LEVEL
