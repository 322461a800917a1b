// The layers that give their one input other dimensions. The batch axis stays as it is.

#include <algorithm>
#include <optional>
#include <span>

#include "netbuild/data_shape.h"
#include "netbuild/shapes/layer_shapes.h"
#include "netbuild/status_codes.h"

namespace tarlen {
namespace {

constexpr Status kReshapeError{0x4000C};
constexpr Status kFlattenError{0x40018};
constexpr Status kPassThroughError{0x4002A};

// The two special entries of a Reshape's dimensions.
constexpr int32_t kCopiedDim = 0;
constexpr int32_t kInferredDim = -1;

// An empty list gives 1. Saturating at each step keeps the running product within 32 bits, so the
// next 64-bit multiplication cannot overflow.
int32_t Product(std::span<const int32_t> dims) {
  int32_t product = 1;
  for (const int32_t dim : dims) product = Saturate(int64_t{product} * dim);
  return product;
}

// The axes from `start` up to, but without, `end`.
struct AxisRange {
  int32_t start;
  int32_t end;
};

// The replacement may be longer or shorter than the range, so the rank can change: {2, 3, 4, 5}
// with axes 1 up to 3 replaced by {12} becomes {2, 12, 5}. An empty range inserts, and an empty
// replacement removes.
Dims ReplaceAxes(const Dims& dims, AxisRange range, const Dims& replacement) {
  Dims result(dims.begin(), dims.begin() + range.start);
  result.insert(result.end(), replacement.begin(), replacement.end());
  result.insert(result.end(), dims.begin() + range.end, dims.end());
  return result;
}

Status GetRehapeStartAndEndAxis(OpNode& node, AxisRange& range) {
  ReshapeParams& reshape = node.m_reshape;
  const int32_t rank = node.m_input_blobs.front().Rank();
  // There is one more starting place than there are axes. For a rank of 4, -5 gives 0 and -1 gives
  // 4. For a shorter input -5 passes this test and is refused below, once the rank has been added.
  if (reshape.axis < -5 || reshape.axis > kWidthAxis)
    return LAYER_FAILURE(kReshapeError, node, "error: input start axis [%d] out of range!\n",
                         reshape.axis);
  // -1 stands for the place behind the last axis.
  const int32_t start = reshape.axis < 0 ? reshape.axis + rank + 1 : reshape.axis;
  if (start < 0)
    return LAYER_FAILURE(kReshapeError, node, "error: axis [%d] out of range!\n", reshape.axis);
  if (start > rank) return LAYER_FAILURE(kReshapeError, node, "error: axis out of range !\n");
  // With a start of 0 the first new entry lands on the batch axis. It may copy that axis or be 1,
  // but it may not be inferred.
  if (start == 0 && !reshape.dims.empty() && reshape.dims[0] != kCopiedDim && reshape.dims[0] != 1)
    return LAYER_FAILURE(kReshapeError, node, "error: reshape only support C/H/W, not N!\n");
  reshape.axis = start;

  if (reshape.num_axes < -1)
    return LAYER_FAILURE(kReshapeError, node, "error: num_axes out of range !\n");
  if (reshape.num_axes > rank - start)
    return LAYER_FAILURE(kReshapeError, node,
                         "error: end_axis = axis + num_axes is out of range !\n");
  // A num_axes of -1 takes all axes from the start to the end, and 0 takes none, so that the new
  // dimensions are inserted. For a rank of 4, axis 1 with num_axes 2 gives the axes from 1 up to
  // 3.
  range = {start, reshape.num_axes == -1 ? rank : start + reshape.num_axes};
  return kOk;
}

// Gives nothing when a copied dimension has no source, or no inferred one fits.
std::optional<Dims> ReshapeTopShape(const Blob& input, AxisRange range, const Dims& new_dims) {
  // Input {2, 3, 4, 5} with its axes from 1 on replaced by {0, -1} first becomes {2, 0, -1}. The 0
  // copies the 3, and the -1 turns into 120 / 6 = 20, which gives {2, 3, 20}.
  Dims top = ReplaceAxes(input.Shape(), range, new_dims);
  int32_t* inferred = nullptr;
  // Just the new entries are looked at. The pointer into top stays valid, since the vector is not
  // resized from here on. One pointer is enough because CalcShapeReshape has refused a second -1.
  for (size_t axis = range.start; axis < range.start + new_dims.size(); ++axis) {
    if (top[axis] == kInferredDim) inferred = &top[axis];
    if (top[axis] != kCopiedDim) continue;
    // A 0 copies the input axis at the same index in the output, and a longer output may have no
    // such axis.
    if (axis >= input.Shape().size()) return std::nullopt;
    top[axis] = input.Dim(axis);
  }
  if (!inferred) return top;

  *inferred = 1;
  // The inferred entry is 1 at this point, so the product counts the other dimensions alone. It
  // may be 0 when an input dimension is, hence the test ahead of the remainder.
  const int32_t explicit_count = Product(top);
  if (explicit_count == 0 || input.Count() % explicit_count != 0) return std::nullopt;
  *inferred = input.Count() / explicit_count;
  return top;
}

}  // namespace

Status CalcShapeUpsample(OpNode& node) {
  // The 64-bit factor makes the doubling happen in 64 bits, before Saturate brings it back.
  constexpr int64_t kFactor = 2;  // whatever the layer asks for
  return SetOutputShape(
      {node.m_input_num, node.m_input_channel, Saturate(kFactor * node.m_input_height),
       Saturate(kFactor * node.m_input_width)},
      node);
}

Status CalcShapePermute(OpNode& node) {
  Dims dims;
  // Each entry names the input axis that moves to its place: {1, 3, 4, 5} with the order {0, 2, 3,
  // 1} gives {1, 4, 5, 3}.
  for (const int32_t axis : node.m_permute.order)
    dims.push_back(node.m_input_blobs.front().Dim(axis));
  return SetOutputShape(dims, node);
}

Status CalcShapePassThrough(OpNode& node) {
  const auto [num_output, block_height, block_width] = node.m_pass_through;
  // Blocks of pixels move into the channels, so no value may be lost: 64 channels of 26 by 26 with
  // 2 by 2 blocks need a num_output of 256 and give 13 by 13. The signs are tested first because
  // the remainders divide by the block sizes.
  if (num_output <= 0 || block_height <= 0 || block_width <= 0 ||
      node.m_input_height % block_height != 0 || node.m_input_width % block_width != 0 ||
      num_output != Product(Dims{node.m_input_channel, block_height, block_width}))
    return LAYER_FAILURE(kPassThroughError, node,
                         "error: param of passthrough layer is illegal!\n");
  return SetOutputShape({node.m_input_num, num_output, node.m_input_height / block_height,
                         node.m_input_width / block_width},
                        node);
}

Status CalcShapeFlatten(const ShapeSettings& settings, OpNode& node) {
  const Blob& input = node.m_input_blobs.front();
  const auto [lower, higher] = std::minmax({node.m_flatten.axis, node.m_flatten.end_axis});
  if (lower < -4 || higher > kWidthAxis)
    return LAYER_FAILURE(kFlattenError, node, "error:axis/end_axis out of [-4,3]!\n");
  const int32_t first = CanonicalAxis(node.m_flatten.axis, input);
  const int32_t last = CanonicalAxis(node.m_flatten.end_axis, input);
  if (first < 0 || last < 0)
    return LAYER_FAILURE(kFlattenError, node, "error: axis out of range!\n");
  // An axis of 3 is within the declared range but lies outside an input of rank 2, and it is
  // stopped here.
  if (first > last || last >= input.Rank())
    return LAYER_FAILURE(kFlattenError, node,
                         "error:flatten start axis is greater than end_axis or end_axis is greater "
                         "than num axis!\n");
  if (first == last && settings.verbose) LOG_WARNING("warning:flatten end_axis == start axis.\n");

  node.m_flatten.axis = first;
  // The last axis is included, hence the + 1: {2, 3, 4, 5} flattened from 1 to 3 gives {2, 60}.
  // With equal axes the shape stays the same.
  const int32_t size = Product(std::span(input.Shape()).subspan(first, last + 1 - first));
  return SetOutputShape(ReplaceAxes(input.Shape(), {first, last + 1}, {size}), node);
}

Status CalcShapeReduction(OpNode& node) {
  const Blob& input = node.m_input_blobs.front();
  if (input.Rank() <= 2)
    return LAYER_FAILURE(kReductionError, node, "error: input dimension not support!\n");
  const int32_t axis = CanonicalAxis(node.m_reduction.axis, input);
  if (axis < kHeightAxis || axis > kWidthAxis || axis >= input.Rank())
    return LAYER_FAILURE(kReductionError, node, "error: axis [%d] out of range!\n",
                         node.m_reduction.axis);
  node.m_reduction.axis = axis;
  // Every axis from the chosen one on disappears instead of becoming 1: {2, 3, 4, 5} reduced from
  // axis 2 gives {2, 3}.
  return SetOutputShape(ReplaceAxes(input.Shape(), {axis, input.Rank()}, {}), node);
}

Status CalcShapeReshape(OpNode& node) {
  if (std::ranges::count(node.m_reshape.dims, kInferredDim) > 1)
    return LAYER_FAILURE(
        kReshapeError, node,
        "error: new shape contains multiple -1 dims; at most a single (1) value of "
        "-1 may be specified !\n");
  AxisRange range{};
  RETURN_IF_FAILED(GetRehapeStartAndEndAxis(node, range));

  const Blob& input = node.m_input_blobs.front();
  const std::optional<Dims> top = ReshapeTopShape(input, range, node.m_reshape.dims);
  if (!top)
    return LAYER_FAILURE(
        kReshapeError, node,
        "error: new shape contains a 0, but there was no corresponding bottom axis "
        "to copy !\n");
  // Without a -1 nothing has compared the sizes yet: {2, 13} for an input of {2, 3, 4} holds 26
  // values instead of 24 and is refused.
  if (Product(*top) != input.Count())
    return LAYER_FAILURE(kReshapeError, node,
                         "error: input data shape(%d) is not equal to output data shape(%d)!\n",
                         input.Count(), Product(*top));
  // From here on dims holds the whole output shape, including the axes outside the range, with no
  // 0 or -1 entry left to resolve.
  node.m_reshape.dims = *top;
  return SetOutputShape(*top, node);
}

}  // namespace tarlen
