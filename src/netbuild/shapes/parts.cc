// The layers whose inputs or outputs each have a shape of their own.

#include <algorithm>
#include <span>

#include "netbuild/data_shape.h"
#include "netbuild/shapes/layer_shapes.h"
#include "netbuild/status_codes.h"

namespace tarlen {
namespace {

// The longest joined axis that the ordinary form of the Concat block handles.
constexpr int32_t kMaxConcatExtent = 16384;

// An Extract layer that reaches to the end of the axis has nothing behind it to discard.
Status DropEmptyExtractTail(int32_t extent, OpNode& node) {
  // The points must not be empty here, since the last one is read straight away.
  std::vector<int32_t>& points = node.m_slice.points;
  if (points.back() > extent)
    return LAYER_FAILURE(kSliceError, node,
                         "error:slice_point[%zu]:%d should be <= bottomSliceAxis:%d\n",
                         points.size() - 1, points.back(), extent);
  if (points.back() == extent) {
    // The point and its output go together, so that CutAtPoints still finds one output more than
    // points. With an extent of 10, points {4, 10} and three outputs become {4} and two outputs. A
    // lone point of 10 leaves the list empty, and CalcShapeSlice then goes on to CutEvenly.
    points.pop_back();
    node.m_output_names.pop_back();
    node.m_output_blobs.pop_back();
    node.m_output_data.resize(node.m_output_blobs.size());
  }
  return kOk;
}

// Turns the cut positions into part sizes, by taking each point's distance from the one before: an
// extent of 10 with points {3, 7} gives 3, 4 and 3.
Status CutAtPoints(const OpNode& node, int32_t extent, Dims& sizes) {
  const std::vector<int32_t>& points = node.m_slice.points;
  if (points.size() + 1 != node.m_output_blobs.size())
    return LAYER_FAILURE(kSliceError, node, "error:slice point vec is not equal to top size.\n");
  if (std::ssize(node.m_output_blobs) > extent)
    return LAYER_FAILURE(kSliceError, node, "error:top size should be LE bottomSliceAxis.\n");

  int32_t previous = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    // Since previous starts at 0, this refuses a first point of 0 as well as repeated or falling
    // points. Together with the upper bound below it keeps each part at least 1 long.
    if (points[i] <= previous)
      return LAYER_FAILURE(kSliceError, node,
                           "error:slice_point[%zu] should be greater than prev.\n", i);
    if (points[i] >= extent)
      return LAYER_FAILURE(kSliceError, node,
                           "error:slice_point[%zu]:%d should be less than bottomSliceAxis:%d!\n", i,
                           points[i], extent);
    sizes.push_back(points[i] - previous);
    previous = points[i];
  }
  sizes.push_back(extent - previous);
  return kOk;
}

// Without points the outputs share the axis equally: an extent of 12 over three outputs gives 4
// each, while 13 is refused rather than rounded.
Status CutEvenly(const OpNode& node, int32_t extent, Dims& sizes) {
  const auto parts = static_cast<int32_t>(node.m_output_blobs.size());
  if (extent % parts != 0)
    return LAYER_FAILURE(
        kSliceError, node,
        "error:bottomSliceAxis divide opNode->outputShape.size(),result is not 0.\n");
  sizes.assign(parts, extent / parts);
  return kOk;
}

Status ResolveConcatAxis(OpNode& node) {
  ConcatParams& concat = node.m_concat;
  const Blob& first = node.m_input_blobs.front();
  if (concat.concat_dim < 0)
    return LAYER_FAILURE(kConcatError, node, "error:axis num is negative error!\n");
  // A concat_dim equal to the channel axis counts as not given, and axis decides instead. Another
  // concat_dim wins over axis.
  const int32_t axis =
      concat.concat_dim == kChannelAxis ? CanonicalAxis(concat.axis, first) : concat.concat_dim;
  if (axis >= first.Rank())
    return LAYER_FAILURE(kConcatError, node, "error: concat axis out of range!\n");
  if (axis < kChannelAxis)
    return LAYER_FAILURE(kConcatError, node, "error: axis [%d] out of range!\n", axis);
  // Both fields get the resolved axis. JoinInputShapes and the giant test read axis_index, so this
  // must run before them.
  concat.axis = axis;
  concat.axis_index = axis;
  return kOk;
}

// Adds up the inputs along the joined axis: {1, 3, 8, 8} and {1, 5, 8, 8} joined at axis 1 give
// {1, 8, 8, 8}. A single input passes through with its own shape.
Status JoinInputShapes(const OpNode& node, Dims& dims) {
  const int32_t axis = node.m_concat.axis_index;
  dims = node.m_input_blobs.front().Shape();
  int64_t count = node.m_input_blobs.front().Count();
  for (const Blob& part : std::span(node.m_input_blobs).subspan(1)) {
    // The ranks must agree before the part is indexed by an axis that was checked against the
    // first input alone.
    if (part.Shape().size() != dims.size())
      return LAYER_FAILURE(kConcatError, node, "error:All inputs must have the same axes!\n");
    // The copy takes over the running extent on the joined axis, so the comparison is about the
    // other axes only.
    Dims joined = part.Shape();
    joined[axis] = dims[axis];
    if (joined != dims)
      return LAYER_FAILURE(kConcatError, node,
                           "error:All inputs must have the same shape, except at concat_axis!\n");
    dims[axis] = Saturate(int64_t{dims[axis]} + part.Dim(axis));
    count += part.Count();
  }
  // The sum is kept in 64 bits and does not wrap, so a total that is too large for the 32-bit
  // counts shows up here as a changed value.
  if (count != Saturate(count))
    return LAYER_FAILURE(kConcatError, node,
                         "error: bottom_count_sum is not equal to output data size !\n");
  return kOk;
}

}  // namespace

Status CalcShapeSlice(OpNode& node) {
  SliceParams& slice = node.m_slice;
  const Blob& input = node.m_input_blobs.front();
  const int32_t axis =
      slice.slice_dim == kChannelAxis ? CanonicalAxis(slice.axis, input) : slice.slice_dim;
  if (axis >= input.Rank())
    return LAYER_FAILURE(kSliceError, node, "error: slice axis out of range.\n");
  if (axis < kChannelAxis)
    return LAYER_FAILURE(kSliceError, node, "error:slice layer only support c/h/w direction.\n");
  // The resolved axis replaces both declared forms, so that later readers of either field find the
  // same non-negative number.
  slice.axis = axis;
  slice.slice_dim = axis;

  const int32_t extent = input.Dim(axis);
  // This must come before the cutting, because CutAtPoints refuses a point equal to the extent.
  if (slice.is_extract) RETURN_IF_FAILED(DropEmptyExtractTail(extent, node));
  Dims sizes;
  RETURN_IF_FAILED(slice.points.empty() ? CutEvenly(node, extent, sizes)
                                        : CutAtPoints(node, extent, sizes));
  Dims dims = input.Shape();
  // There is one size for each output: CutAtPoints compares the counts, and CutEvenly makes its
  // list from the number of outputs. The other axes keep the input's dimensions.
  for (size_t top = 0; top < sizes.size(); ++top) {
    dims[axis] = sizes[top];
    node.m_output_blobs[top] = Blob(dims);
  }
  SetOutputDataShape(node);
  return kOk;
}

Status CalcShapeConcat(OpNode& node) {
  RETURN_IF_FAILED(ResolveConcatAxis(node));
  Dims dims;
  RETURN_IF_FAILED(JoinInputShapes(node, dims));
  RETURN_IF_FAILED(SetOutputShape(dims, node));

  const auto decodes_boxes = [](const OpNode* part) { return part->IsOneOf(OpType::kDecBbox); };
  // An extent of 16384 still takes the ordinary form, and 16385 does not. A part that comes from a
  // kDecBbox node makes the Concat giant at whatever length.
  node.m_concat.giant = dims[node.m_concat.axis_index] > kMaxConcatExtent ||
                        std::ranges::any_of(node.m_prev_nodes, decodes_boxes);
  // The input fields describe all parts together.
  node.m_input_channel = node.m_output_channel;
  node.m_input_height = node.m_output_height;
  node.m_input_width = node.m_output_width;
  return kOk;
}

// The layer declares its own output shapes and the inputs are not consulted. There must be a
// declared shape for each output, as both lists are walked with one index.
Status CalcShapeCustom(OpNode& node) {
  for (size_t top = 0; top < node.m_output_blobs.size(); ++top)
    RETURN_IF_FAILED(GenDataShape(node.m_custom.output_shapes[top], node.m_output_blobs[top]));
  SetOutputDataShape(node);
  return kOk;
}

}  // namespace tarlen
