/*
 * Prepares a node for its kernel: the counts and types of its neighbours are checked, its input
 * names are resolved to arrays in the producers, and its output arrays are sized. The checks come
 * first, since the later steps index lists whose lengths they establish. Inputs are views into the
 * producers' arrays, not copies. Failures are logged where they are found and handed up as a
 * Status, and may leave an output already resized.
 */
#include "reference/forward_steps.h"

#include <algorithm>
#include <optional>

#include "global/log.h"

namespace tarlen {
namespace {

// An output's blob, data and name share one index, so an index found in the names may be used on
// the other two lists only when all three are equally long.
bool OutputListsMatch(const OpNode& producer) {
  return producer.m_output_blobs.size() == producer.m_output_data.size() &&
         producer.m_output_names.size() == producer.m_output_data.size();
}

// The edge points into the producer's own lists, so it must not be used after they or the array
// are resized.
Edge EdgeFrom(OpNode& producer, size_t output) {
  return {&producer.m_output_blobs[output], producer.m_output_data[output], &producer};
}

// The links usually lead straight to the output. That spares a search by name, which is quadratic
// around the Slice and Concat of a convolution with many groups.
std::optional<Edge> LinkedEdge(const OpNode& node, size_t input) {
  if (input >= node.m_prev_nodes.size() || input >= node.m_input_blobs.size()) return std::nullopt;
  OpNode& producer = *node.m_prev_nodes[input];
  const size_t output = node.m_input_blobs[input].m_output_index;
  // A link is trusted only if the output it leads to bears the name that the node asks for.
  // Otherwise the caller falls back to the search by name.
  if (!OutputListsMatch(producer) || output >= producer.m_output_names.size() ||
      producer.m_output_names[output] != node.m_input_names[input])
    return std::nullopt;
  return EdgeFrom(producer, output);
}

// Appends the first output of that name among the producers, if there is one.
Status AppendEdgeByName(const OpNode& node, const std::string& name, std::vector<Edge>& edges) {
  // Finding nothing is no failure here: no edge is added, and CheckEdges notices the shortfall. A
  // producer with unequal lists does fail, even if a later one has the name.
  for (OpNode* producer : node.m_prev_nodes) {
    const std::vector<std::string>& names = producer->m_output_names;
    if (!OutputListsMatch(*producer)) {
      return LOG_FAILURE(
          kBlobCountError,
          "Layer [%s] output shape[%zu], output data[%zu] and output names[%zu] not match.\n",
          producer->GetName().c_str(), producer->m_output_blobs.size(),
          producer->m_output_data.size(), names.size());
    }
    if (const auto match = std::ranges::find(names, name); match != names.end()) {
      edges.push_back(EdgeFrom(*producer, match - names.begin()));
      break;
    }
  }
  return kOk;
}

Status CheckEdges(const OpNode& node, const std::vector<Edge>& edges) {
  const size_t names = node.m_input_names.size();
  if (edges.size() == names && names == node.m_input_blobs.size()) return kOk;
  return LOG_FAILURE(
      kBlobCountError,
      "Layer[%s] number of edges[%zu] expected should match the number of input names[%zu].\n",
      node.GetName().c_str(), edges.size(), names);
}

bool Provides(const OpNode& producer, Needs needs) {
  if (producer.IsOneOf(OpType::kProposal, OpType::kMatMul)) return false;
  return needs == Needs::kData || !producer.IsOneOf(OpType::kInnerProduct, OpType::kSPPPooling);
}

// The check guarantees the one output that index 0 refers to. `io.output` is taken after the
// allocation, because resizing may move the array and leave an earlier view dangling.
Status OpenForwardWith(Status (*allocate)(OpNode&, int64_t, size_t), OpNode& node,
                       const ProducerGuard& guard, ForwardIo& io) {
  RETURN_IF_FAILED(CheckSingleInput(node, guard));
  RETURN_IF_FAILED(allocate(node, node.m_output_blobs[0].Count(), 0));
  io.output = node.m_output_data[0];
  return FirstInput(node, io.input);
}

}  // namespace

// Both ranges include their ends. An output counts as soon as it has a slot in `m_output_data`,
// even if its array is still empty.
Status BlobsCheck(const OpNode& node, int32_t in_min, int32_t in_max, int32_t out_min,
                  int32_t out_max) {
  const auto inputs = static_cast<int32_t>(node.m_prev_nodes.size());
  const auto outputs = static_cast<int32_t>(node.m_output_data.size());
  if (in_min <= inputs && inputs <= in_max && out_min <= outputs && outputs <= out_max) return kOk;
  return LOG_FAILURE(kBlobCountError,
                     "layer %s blob num out of range. inNum: %d, inMin: %d, inMax: %d, outNum: %d, "
                     "outMin: %d, outMax: %d.",
                     node.GetName().c_str(), inputs, in_min, in_max, outputs, out_min, out_max);
}

Status CheckProducers(const OpNode& node, const ProducerGuard& guard) {
  for (const OpNode* producer : node.m_prev_nodes) {
    if (!Provides(*producer, guard.needs)) return LOG_FAILURE(guard.status, "%s", guard.message);
  }
  return kOk;
}

Status CheckFirstProducer(const OpNode& node, const ProducerGuard& guard) {
  if (node.m_prev_nodes.empty() || Provides(*node.m_prev_nodes.front(), guard.needs)) return kOk;
  return LOG_FAILURE(guard.status, "%s", guard.message);
}

Status CheckSingleInput(const OpNode& node, const ProducerGuard& guard) {
  RETURN_IF_FAILED(BlobsCheck(node, 1, 1, 1, 1));
  return CheckProducers(node, guard);
}

Status InputEdges(const OpNode& node, std::vector<Edge>& edges) {
  edges.clear();
  // Each name adds at most one edge, so equal counts at the end prove that edge i belongs to name
  // i. With names a, b, c and no producer of b, the edges are a and c: two for three names, which
  // fails.
  for (size_t input = 0; input < node.m_input_names.size(); ++input) {
    if (const std::optional<Edge> edge = LinkedEdge(node, input)) {
      edges.push_back(*edge);
    } else {
      RETURN_IF_FAILED(AppendEdgeByName(node, node.m_input_names[input], edges));
    }
  }
  RETURN_IF_FAILED(CheckEdges(node, edges));
  return kOk;
}

// All the inputs are resolved, so an unknown second name fails here too. An array that was not
// computed comes back empty with kOk, which is why callers go on to RequireValues.
Status FirstInput(const OpNode& node, ConstValues& input) {
  std::vector<Edge> edges;
  RETURN_IF_FAILED(InputEdges(node, edges));
  input = edges.empty() ? Values() : edges.front().data;
  return kOk;
}

Status RequireValues(ConstValues values, int64_t count) {
  // Tested before the length, so an empty array gives kNullArray whatever the count. A longer
  // array than needed passes: 5 values do for a count of 4, while 3 give kShapeMismatch.
  if (values.empty()) return LOG_FAILURE(kNullArray, "input null point error!\n");
  if (std::ssize(values) < count)
    return LOG_FAILURE(kShapeMismatch, "Input and output sizes mismatch.\n");
  return kOk;
}

Status CheckAllocationSize(int64_t count) {
  if (count >= 1 && count <= INT32_MAX) return kOk;
  return LOG_FAILURE(kAllocationFailure, "Alloc failure:_size <= 0. \n");
}

Status AllocateOutput(OpNode& node, int64_t count, size_t index) {
  RETURN_IF_FAILED(AllocateOutputForOverwrite(node, count, index));
  CnnSet(0, node.m_output_data[index]);
  return kOk;
}

// The caller must pass an `index` below the size of `m_output_data`, as it is not checked.
// Clearing first leaves resize no old values to carry over if the array has to grow.
Status AllocateOutputForOverwrite(OpNode& node, int64_t count, size_t index) {
  RETURN_IF_FAILED(CheckAllocationSize(count));
  OutputArray& output = node.m_output_data[index];
  output.clear();
  output.resize(count);
  MarkUnwritten(output);
  return kOk;
}

Status CheckNegativeNum(std::initializer_list<int64_t> factors, Status status) {
  int64_t product = 1;
  for (const int64_t factor : factors) {
    // Dividing the limit keeps the product from ever passing it, and the product stays at least 1,
    // so the division is valid. For {65536, 32768} the second step compares 32768 with 2147483647
    // / 65536 = 32767 and fails, as the product would be 2^31.
    if (factor < 1 || factor > INT32_MAX / product)
      return LOG_FAILURE(status, "data length is negative or greater than INT_MAX error!\n");
    product *= factor;
  }
  return kOk;
}

Status CheckLayer(const OpNode& node, bool holds, Status status, const char* problem) {
  if (holds) return kOk;
  return LOG_FAILURE(status, "layer name: [%s]. error: %s!\n", node.GetName().c_str(), problem);
}

Status AddBias(OpNode& node, size_t inner, Status status, const char* problem) {
  ConstValues bias;
  RETURN_IF_FAILED(BiasOf(node, status, problem, bias));
  if (bias.empty()) return kOk;
  const Values output = node.m_output_data[0];
  // The output is both source and target, so the kernel must have filled it before the bias is
  // added.
  ChannelAffine({}, bias, inner, output, output);
  return kOk;
}

Status BiasOf(const OpNode& node, Status status, const char* problem, ConstValues& bias) {
  bias = {};
  if (!node.m_has_bias) return kOk;
  const int32_t channels = node.m_output_channel;
  // The recorded count and the array's real length are separate facts, so both are checked before
  // the view is cut. The view stays valid only while `m_bias_data` is left alone.
  RETURN_IF_FAILED(CheckLayer(node, node.m_bias_count == channels, status, problem));
  RETURN_IF_FAILED(RequireValues(node.m_bias_data, channels));
  bias = ConstValues(node.m_bias_data).first(channels);
  return kOk;
}

void KeepOutputMagnitude(OpNode& node, double magnitude) {
  // Drops the magnitudes kept for all outputs before setting the first, so none survives from an
  // earlier pass. The node must have at least one output, and its values must not change
  // afterwards.
  node.m_output_magnitudes.assign(node.m_output_data.size(), std::nullopt);
  node.m_output_magnitudes.front() = magnitude;
}

Status OpenForward(OpNode& node, const ProducerGuard& guard, ForwardIo& io) {
  return OpenForwardWith(AllocateOutput, node, guard, io);
}

Status OpenElementwiseForward(OpNode& node, const ProducerGuard& guard, ForwardIo& io) {
  RETURN_IF_FAILED(OpenForwardWith(AllocateOutputForOverwrite, node, guard, io));
  // On failure the output already has its full length but holds unset values, so the forward must
  // stop there. A longer input is cut so that a kernel can walk both spans by one length: 12
  // values for an output of 10 give the first 10.
  RETURN_IF_FAILED(RequireValues(io.input, std::ssize(io.output)));
  io.input = io.input.first(io.output.size());
  return kOk;
}

}  // namespace tarlen
