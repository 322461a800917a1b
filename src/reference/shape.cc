// The layers that move data without computing on it: Split, Concat, Slice, Flatten, Reshape and
// Permute.
#include <algorithm>

#include "global/log.h"
#include "opgraph/axes.h"
#include "reference/activation.h"
#include "reference/forward_steps.h"
#include "reference/forwards.h"
#include "reference/movement_kernels.h"

namespace tarlen {
namespace {

constexpr Status kSliceAxisError{0x80004};
constexpr Status kPermuteOrderError{0x80017};

constexpr ProducerGuard kSplitGuard{Needs::kData,
                                    "proposal or matmul layer is before split layer error!\n"};
constexpr ProducerGuard kConcatGuard{Needs::kData,
                                     "proposal or matmul layer is before concat layer error!\n"};
constexpr ProducerGuard kSliceGuard{Needs::kData,
                                    "proposal or matmul layer is before slice layer error!\n"};
constexpr ProducerGuard kFlattenGuard{Needs::kData,
                                      "proposal or matmul layer is before flatten layer error!\n"};
constexpr ProducerGuard kReshapeGuard{Needs::kData,
                                      "proposal or matmul layer is before reshape layer error!\n"};
// Stricter than the other guards here, which ask for Needs::kData: the message also rules out
// innerproduct and spp producers.
constexpr ProducerGuard kPermuteGuard{
    Needs::kFeatureMap,
    "innerproduct, spp, proposal or matmul layer is before permute layer error!\n"};

// The order that the optimiser inserts to transpose a map: the copy keeps the data as it is.
constexpr int32_t kInsertedOrder[] = {0, 3, 1, 2};

// Makes output `index` a copy of the first `count` values of `input`.
Status CopyToOutput(OpNode& node, ConstValues input, int64_t count, size_t index = 0) {
  // This allocation leaves the filling to its caller. The output must have its size before the
  // copy, which writes into node.m_output_data[index].
  RETURN_IF_FAILED(AllocateOutputForOverwrite(node, count, index));
  RETURN_IF_FAILED(RequireValues(input, count));
  CnnCopy(input, node.m_output_data[index]);
  return kOk;
}

// One producer and one output, whose blob gives the count copied.
Status CopyForward(OpNode& node, const ProducerGuard& guard) {
  // Exactly one output is required because its blob is indexed below without a further test.
  RETURN_IF_FAILED(BlobsCheck(node, 1, 1, 1, 1));
  RETURN_IF_FAILED(CheckFirstProducer(node, guard));
  ConstValues input;
  RETURN_IF_FAILED(FirstInput(node, input));
  RETURN_IF_FAILED(CopyToOutput(node, input, node.m_output_blobs[0].Count()));
  return SingleInstActivate(node);
}

// `outputs` is the number of entries the caller will index in both lists, so each must be at least
// that long; longer lists pass.
Status CheckOutputLists(const OpNode& node, size_t outputs) {
  if (node.m_output_blobs.size() >= outputs && node.m_output_data.size() >= outputs) return kOk;
  return LOG_FAILURE(kBlobCountError, "Layer [%s] has %zu output names but %zu output shapes.\n",
                     node.GetName().c_str(), outputs, node.m_output_blobs.size());
}

// The parts lie side by side along `axis` of the whole; the part along `axis` of each is given.
struct AxisLayout {
  // Splitting 2 x 6 x 4 x 5 along axis 1 gives outer 2, extent 6 and inner 4 * 5 = 20.
  size_t outer;   // product of the dimensions before the axis
  size_t inner;   // after it
  size_t extent;  // of the whole along the axis
};

size_t SumOf(std::span<const size_t> extents) {
  size_t sum = 0;
  for (const size_t extent : extents) sum += extent;
  return sum;
}

// Parts of 3 and 4 along an extent of 6 add up to 7 and fail. A sum below the extent passes, and
// ConcatForward zeroes the output for that case.
Status CheckExtents(const OpNode& node, const AxisLayout& layout, std::span<const size_t> parts) {
  const size_t sum = SumOf(parts);
  if (sum <= layout.extent) return kOk;
  return LOG_FAILURE(kShapeMismatch, "Layer[%s] parts of %zu along the axis exceed %zu.\n",
                     node.GetName().c_str(), sum, layout.extent);
}

}  // namespace

Status SplitForward(ForwardContext& /*context*/, OpNode& node) {
  RETURN_IF_FAILED(BlobsCheck(node, 1, 1, 1, kMaxBlobNum));
  RETURN_IF_FAILED(CheckFirstProducer(node, kSplitGuard));
  // The first blob's count serves all the outputs. Without a blob it is 0, so the copies are empty
  // rather than an error.
  const int64_t count = node.m_output_blobs.empty() ? 0 : node.m_output_blobs[0].Count();
  ConstValues input;
  RETURN_IF_FAILED(FirstInput(node, input));
  for (size_t index = 0; index < node.m_output_data.size(); ++index)
    RETURN_IF_FAILED(CopyToOutput(node, input, count, index));
  return kOk;
}

Status ConcatForward(ForwardContext& /*context*/, OpNode& node) {
  if (node.m_output_data.size() != 1 || node.m_output_blobs.size() != 1)
    return LOG_FAILURE(kBlobCountError, "Element-wise layer expects a single top blob.\n");
  RETURN_IF_FAILED(CheckProducers(node, kConcatGuard));
  const Blob& whole = node.m_output_blobs[0];
  RETURN_IF_FAILED(AllocateOutputForOverwrite(node, whole.Count()));
  const Values output = node.m_output_data[0];
  std::vector<Edge> edges;
  RETURN_IF_FAILED(InputEdges(node, edges));
  // Without any input the result is all zeros and counts as success. This return also lets the
  // code below use edges[0].
  if (edges.empty()) {
    CnnSet(0, output);
    return kOk;
  }
  // A single producer needs no axis arithmetic: its values fill the whole output, so it must
  // supply at least that many. This path returns before SingleInstActivate.
  if (node.m_prev_nodes.size() == 1) {
    RETURN_IF_FAILED(RequireValues(edges[0].data, std::ssize(output)));
    CnnCopy(edges[0].data, output);
    return kOk;
  }

  // The sizes on both sides of the axis come from the first input and are applied to all the
  // parts; only the extent along the axis is read from each input's own blob.
  const Blob& first = node.m_input_blobs[0];
  const int32_t axis = CanonicalAxis(node.m_concat.axis_index, first);
  const AxisLayout layout{size_t(DimProduct(first, 0, axis)),
                          size_t(DimProduct(first, axis + 1, first.Rank())),
                          size_t(whole.Dim(axis))};
  std::vector<size_t> extents;
  std::vector<ConstValues> parts;
  for (const Edge& edge : edges) {
    const size_t extent = edge.blob->Dim(CanonicalAxis(node.m_concat.axis_index, *edge.blob));
    // With outer 2, extent 3 and inner 20 a part has 120 values. Each part is cut to exactly this
    // count because the kernel is given only `outer` and the spans, and has to derive the run per
    // outer step from their lengths, here 120 / 2 = 60.
    const int64_t count = int64_t(layout.outer) * extent * layout.inner;
    RETURN_IF_FAILED(RequireValues(edge.data, count));
    extents.push_back(extent);
    parts.emplace_back(edge.data.first(count));
  }
  RETURN_IF_FAILED(CheckExtents(node, layout, extents));
  const size_t joined = layout.outer * layout.extent * layout.inner;
  // Must hold before the output is cut at `joined`, as first() and subspan() do not check their
  // bounds.
  RETURN_IF_FAILED(RequireValues(output, joined));
  // Parts that fall short of the whole leave the rest of it zero.
  if (SumOf(extents) < layout.extent) CnnSet(0, output.first(joined));
  // Values past the joined block are written by nobody else, and the allocation did not clear
  // them. The span is empty when the sizes agree.
  CnnSet(0, output.subspan(joined));
  kernel::Concat(layout.outer, parts, output.first(joined));
  return SingleInstActivate(node);
}

Status SliceForward(ForwardContext& /*context*/, OpNode& node) {
  RETURN_IF_FAILED(BlobsCheck(node, 1, 1, 1, kMaxBlobNum));
  RETURN_IF_FAILED(CheckFirstProducer(node, kSliceGuard));
  ConstValues input;
  RETURN_IF_FAILED(FirstInput(node, input));
  const size_t outputs = node.m_output_names.size();
  // At least one blob and one output are demanded even when no names are listed, since the plain
  // copy below reads blob 0.
  RETURN_IF_FAILED(CheckOutputLists(node, std::max<size_t>(outputs, 1)));
  // One output, or none named, takes the input unsliced. The axis is not looked at, so axis 0 is
  // refused only when there are several outputs.
  if (outputs <= 1) return CopyToOutput(node, input, node.m_output_blobs[0].Count());

  const Blob& whole = node.m_input_blobs[0];
  const int32_t axis = CanonicalAxis(node.m_slice.axis, whole);
  if (axis == 0) return LOG_FAILURE(kSliceAxisError, "slice axis should not be 0.\n");
  // The resolved axis is stored back in the node, so whoever reads m_slice.axis after this sees
  // the canonical index.
  node.m_slice.axis = axis;

  const AxisLayout layout{size_t(DimProduct(whole, 0, axis)),
                          size_t(DimProduct(whole, axis + 1, whole.Rank())),
                          size_t(whole.Dim(axis))};
  std::vector<size_t> extents;
  std::vector<Values> parts;
  for (size_t index = 0; index < outputs; ++index) {
    const Blob& part = node.m_output_blobs[index];
    RETURN_IF_FAILED(AllocateOutputForOverwrite(node, part.Count(), index));
    const size_t extent = part.Dim(axis);
    extents.push_back(extent);
    const Values output = node.m_output_data[index];
    // The smaller size keeps both cuts inside the output. With outer 2, extent 3 and inner 20 the
    // slice is 120 values; an output of 130 has its last 10 zeroed.
    const size_t written = std::min(output.size(), layout.outer * extent * layout.inner);
    CnnSet(0, output.subspan(written));
    parts.push_back(output.first(written));
  }
  // Done before the kernel runs, so that the parts together cannot ask for more than the input has
  // along the axis. On failure the outputs are already allocated.
  RETURN_IF_FAILED(CheckExtents(node, layout, extents));
  const int64_t count = int64_t(layout.outer) * layout.extent * layout.inner;
  RETURN_IF_FAILED(RequireValues(input, count));
  kernel::Slice(layout.outer, input.first(count), parts);
  return kOk;
}

// Flattening changes the dimensions and not the order of the values: 2 x 3 x 4 x 5 becomes 2 x 60,
// and both hold 120.
Status FlattenForward(ForwardContext& /*context*/, OpNode& node) {
  return CopyForward(node, kFlattenGuard);
}

Status ReshapeForward(ForwardContext& /*context*/, OpNode& node) {
  return CopyForward(node, kReshapeGuard);
}

Status PermuteForward(ForwardContext& /*context*/, OpNode& node) {
  RETURN_IF_FAILED(BlobsCheck(node, 1, 1, 1, 1));
  RETURN_IF_FAILED(CheckFirstProducer(node, kPermuteGuard));
  ConstValues input;
  RETURN_IF_FAILED(FirstInput(node, input));
  const Blob& shape = node.m_input_blobs[0];
  const std::vector<int32_t>& order = node.m_permute.order;
  // Both the flag and the order must match. A permutation by 0, 3, 1, 2 that is not marked as
  // inserted goes on to move the data.
  if (node.m_permute.inserted && std::ranges::equal(order, kInsertedOrder))
    return CopyToOutput(node, input, shape.Count());

  RETURN_IF_FAILED(AllocateOutputForOverwrite(node, shape.Count()));
  // Each entry is used as an axis of the input, so one outside the rank would index past its
  // dimensions.
  for (const int32_t axis : order) {
    if (axis < 0 || axis >= shape.Rank()) {
      return LOG_FAILURE(kPermuteOrderError,
                         "Layer[%s] Expect 0 <= order[%d] < input dimension[%d].\n",
                         node.GetName().c_str(), axis, shape.Rank());
    }
  }
  // Sorting a copy brings duplicates together and leaves `order` as the kernel needs it. 0, 2, 2,
  // 1 sorts to 0, 1, 2, 2 and fails; 0, 1, 2 on a rank 4 input fails by its length. In range,
  // distinct and of full length together make a permutation.
  std::vector<int32_t> sorted = order;
  std::ranges::sort(sorted);
  if (std::ssize(order) != shape.Rank() || std::ranges::adjacent_find(sorted) != sorted.end()) {
    return LOG_FAILURE(kPermuteOrderError, "Layer[%s] order is no permutation of %d axes.\n",
                       node.GetName().c_str(), shape.Rank());
  }
  RETURN_IF_FAILED(RequireValues(input, shape.Count()));
  kernel::Permute(shape.Shape(), order, input, node.m_output_data[0]);
  return SingleInstActivate(node);
}

}  // namespace tarlen
