#include "reference/movement_kernels.h"

#include <functional>
#include <numeric>
#include <vector>

#include "global/log.h"

namespace tarlen::kernel {
namespace {

// Calls visit(row of a part, its place in the whole) for every row of every part.
template <typename Part, typename Whole, typename Visit>
void ForEachPartRow(size_t outer, std::span<const Part> parts, Whole whole, Visit visit) {
  size_t offset = 0;
  for (const Part& part : parts) {
    const size_t length = part.size() / outer;
    for (size_t row = 0; row < outer; ++row)
      visit(Row(part, row, length), Row(whole, row, whole.size() / outer).subspan(offset, length));
    offset += length;
  }
}

// An axis of the output, and how far one step along it moves in the input.
struct Axis {
  size_t size;
  size_t input_step;
};

void Gather(std::span<const Axis> axes, ConstValues input, Values output) {
  const auto [size, step] = axes.front();
  if (axes.size() == 1) {
    for (size_t i = 0; i < size; ++i) output[i] = input[i * step];
    return;
  }
  for (size_t i = 0; i < size; ++i)
    Gather(axes.subspan(1), input.subspan(i * step), Row(output, i, output.size() / size));
}

size_t Product(std::span<const int32_t> dims) {
  return std::accumulate(dims.begin(), dims.end(), size_t{1}, std::multiplies());
}

}  // namespace

void Concat(size_t outer, std::span<const ConstValues> parts, Values whole) {
  ForEachPartRow(outer, parts, whole, CnnCopy);
}

void Slice(size_t outer, ConstValues whole, std::span<const Values> parts) {
  ForEachPartRow(outer, parts, whole, [](Values row, ConstValues place) { CnnCopy(place, row); });
}

void Permute(std::span<const int32_t> shape, std::span<const int32_t> order, ConstValues input,
             Values output) {
  const size_t count = Product(shape);
  if (count == 0) return;
  std::vector<Axis> axes{{.size = 1}};  // so that a scalar has an axis too
  for (const int32_t axis : order)
    axes.push_back({static_cast<size_t>(shape[axis]), Product(shape.subspan(axis + 1))});
  Gather(axes, input.first(count), output.first(count));
}

Status CopyToHost(ConstValues source, Values destination) {
  if (source.empty() || destination.empty())
    return LOG_FAILURE(Status{0x8F001}, "input null point error!\n");
  if (source.size() < destination.size()) {
    return LOG_FAILURE(kFailure, "ERROR: SAFE MEM FUNC FAILURE in line %d. Return = %d \n",
                       __LINE__, static_cast<int>(kFailure));
  }
  CnnCopy(source, destination);
  return kOk;
}

}  // namespace tarlen::kernel
