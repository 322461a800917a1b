#include "quant/data_deltas.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ranges>

#include "global/log.h"
#include "reference/forward_steps.h"
#include "reference/forwards.h"
#include "reference/math/hot/hot_kernels.h"
#include "reference/op_classes.h"
#include "reference/quant_kernels.h"

namespace tarlen {
namespace {

constexpr int64_t kLargestWidenedDelta = 0xFFFFFFE;

bool IsConcatOrSlice(const OpNode* node) { return node->IsOneOf(OpType::kConcat, OpType::kSlice); }

bool HasConcatSliceNeighbour(const OpNode& node) {
  const auto calls_for_delta = [&](const OpNode* consumer) {
    if (!IsConvPoolFcOp(*consumer)) return IsConcatOrSlice(consumer);
    const NodeList& readers = consumer->m_next_nodes;
    return node.IsOneOf(OpType::kSlice) ||
           (readers.size() > 1 && readers.front()->IsOneOf(OpType::kConcat));
  };
  return std::ranges::any_of(node.m_next_nodes, calls_for_delta) ||
         std::ranges::any_of(node.m_prev_nodes, IsConcatOrSlice);
}

bool QuantizesInputs(const OpNode& node) {
  const bool joins_boxes = IsWidthConcat(node) && !node.m_prev_nodes.empty() &&
                           node.m_prev_nodes.front()->IsOneOf(OpType::kDecBbox);
  return !joins_boxes && (node.m_data_bit_mode != DataBitMode::k32Bit || ComputesOnCodes(node));
}

bool MeasuresWideInputs(const OpNode& node) {
  return node.m_data_bit_mode == DataBitMode::k32Bit && !node.IsOneOf(OpType::kDecBbox) &&
         HasConcatSliceNeighbour(node);
}

bool IsPoolingMask(const OpNode& node, size_t input) {
  return node.IsOneOf(OpType::kUpsample) && node.m_prev_nodes.size() == 2 &&
         input < node.m_input_names.size() &&
         node.m_input_names[input].find("_mask") != std::string::npos;
}

Values ValuesOf(const Edge& edge, const Blob& shape) {
  return edge.data.first(std::min<size_t>(shape.Count(), edge.data.size()));
}

// Where the producer keeps the magnitude of the edge's whole array, if the edge reads it whole.
std::optional<double>* KnownMagnitude(const Edge& edge, size_t measured) {
  OpNode& producer = *edge.node;
  if (measured != edge.data.size()) return nullptr;
  const auto output = std::ranges::find_if(producer.m_output_data, [&](const OutputArray& data) {
    return data.data() == edge.data.data() && data.size() == edge.data.size();
  });
  if (output == producer.m_output_data.end()) return nullptr;
  producer.m_output_magnitudes.resize(producer.m_output_data.size());
  return &producer.m_output_magnitudes[output - producer.m_output_data.begin()];
}

// An output that several layers read is measured once.
double MagnitudeOf(const Edge& edge, const Blob& shape) {
  const ConstValues values = ValuesOf(edge, shape);
  std::optional<double>* known = KnownMagnitude(edge, values.size());
  if (known == nullptr) return kernel::GetAbsMax(values);
  if (!*known) *known = kernel::GetAbsMax(values);
  return **known;
}

Status MeasureInput(const ForwardContext& context, OpNode& node, size_t input, const Edge& edge) {
  const char* name = node.GetName().c_str();
  const char* input_name = node.m_input_names[input].c_str();
  if (edge.data.empty())
    return LOG_FAILURE(kNullObject, "Layer[%s] get bootom[%s]'s' data failed", name, input_name);

  double magnitude = MagnitudeOf(edge, node.m_input_blobs[input]);
  if (magnitude == 0 && node.m_has_bias) magnitude = kernel::GetAbsMax(node.m_bias_data);
  int32_t delta = 0;
  RETURN_IF_FAILED(DeltaOfMagnitude(context, CodeFormatOf(node), magnitude, delta));
  LOG_TRACE(context.m_dump_enabled, "Layer[%s] input[%s] delta[%d],\n", name, input_name, delta);
  node.m_input_deltas[input] = std::max(node.m_input_deltas[input], delta);
  return kOk;
}

// A Concat needs one scale that fits all its inputs. A channel Slice of codes cannot change theirs.
void SetConcatSliceDelta(OpNode& node) {
  std::vector<int32_t>& deltas = node.m_input_deltas;
  if (node.IsOneOf(OpType::kConcat)) node.m_data_delta = std::ranges::max(deltas);

  const NodeList& producers = node.m_prev_nodes;
  for (size_t input = 0; input < std::min(producers.size(), deltas.size()); ++input) {
    const OpNode& producer = *producers[input];
    if (!producer.IsOneOf(OpType::kSlice) || producer.m_slice.axis != kChannelAxis ||
        producer.m_data_bit_mode == DataBitMode::k32Bit)
      continue;
    deltas[input] = producer.m_data_delta;
    if (producers.size() == 1) node.m_data_delta = producer.m_data_delta;
  }
}

// The arrays are quantised where they lie, so one whose producer has other readers is left exact.
Status InputQuantization(const OpNode& node, const std::vector<Edge>& edges) {
  for (size_t input = 0; input < edges.size(); ++input) {
    if (IsPoolingMask(node, input)) continue;
    const Edge& edge = edges[input];
    if (edge.data.empty()) return LOG_FAILURE(kNullObject, "Object %s cannot be NULL", "data");
    if (edge.node->m_next_nodes.size() != 1) continue;
    edge.node->m_output_magnitudes.clear();
    RETURN_IF_FAILED(kernel::NonlinearQuantization(CodeFormatOf(node), node.m_input_deltas[input],
                                                   ValuesOf(edge, *edge.blob)));
  }
  return kOk;
}

// The quantiser never decreases and each of its codes stands for one double, none of them -0, so
// the maxima of a window's codes are the codes of its maxima, and fewer. That fails for NaN, which
// the maxima pass over but which codes as zero, and for the start of a window where a code lies
// below it; nor would a mask of positions or an activation after the maxima follow. The output is
// at least as long as the quantiser's table, so that it takes the table's road, as the input does
// unless a pad makes it the shorter; the roads give the same bits.
bool CodesOfMaximaSuffice(const OpNode& node, const std::vector<Edge>& edges) {
  if (!node.IsOneOf(OpType::kPoolingMax) || node.m_af_type != ActivationType::kNone ||
      node.m_output_blobs.size() != 1 || node.m_output_data.size() != 1 || edges.size() != 1 ||
      node.m_input_deltas.size() != 1)
    return false;
  const Edge& edge = edges.front();
  if (edge.data.empty() || edge.node->m_next_nodes.size() != 1 || !EveryMaxWindowMeetsPicture(node))
    return false;

  // A word length without codes is left to the input's quantisation, which reports it.
  const CodeFormat format = CodeFormatOf(node);
  if (format.word_length != kCodes8.word_length && format.word_length != kCodes12.word_length)
    return false;
  int32_t max_index = 0;
  if (MaxDelta(format.word_length, max_index) != kOk ||
      node.m_output_blobs.front().Count() < max_index)
    return false;
  double lowest_code = -INFINITY;
  if (kernel::NonlinearQuantization(format, node.m_input_deltas.front(), Values(&lowest_code, 1)) !=
          kOk ||
      !(lowest_code >= kEmptyMaxWindow))
    return false;
  const ConstValues input = ValuesOf(edge, *edge.blob);
  return !Hot().has_nan(input.size(), input.data());
}

bool PermutesCodesToChannelLast(const OpNode& node) {
  return node.IsOneOf(OpType::kPermute) && node.IsPermute0231() &&
         node.m_data_bit_mode <= DataBitMode::k16Bit && !node.m_prev_nodes.empty();
}

void GiveConsumersDeltaOf(const ForwardContext& context, const OpNode& producer,
                          const OpNode& concat) {
  for (OpNode* consumer : producer.m_next_nodes) {
    LOG_TRACE(context.m_dump_enabled, "Layer[%s] update delta[%d] to concat[%s]'s delta[%d]\n",
              consumer->GetName().c_str(), consumer->m_data_delta, concat.GetName().c_str(),
              concat.m_data_delta);
    consumer->m_data_delta = concat.m_data_delta;
  }
}

}  // namespace

void InitDelta(OpNode& node) {
  if (node.m_input_deltas.empty())
    node.m_input_deltas.assign(node.m_input_blobs.size(), kDeltaNotSet);
}

Status SetUpDataDelta(const ForwardContext& context, OpNode& node, bool* quantizes_maxima) {
  if (quantizes_maxima != nullptr) *quantizes_maxima = false;
  const bool quantizes = QuantizesInputs(node);
  if (!quantizes && !MeasuresWideInputs(node)) return kOk;

  std::vector<Edge> edges;
  RETURN_IF_FAILED(InputEdges(node, edges));
  if (edges.empty()) return kOk;
  if (!node.m_delta_from_file) {
    for (size_t input = 0; input < edges.size(); ++input)
      RETURN_IF_FAILED(MeasureInput(context, node, input, edges[input]));
    SetDataDelta(node, node.m_input_deltas.front());
    SetConcatSliceDelta(node);
  }
  if (!quantizes && !node.m_delta_from_file) return kOk;
  if (quantizes_maxima != nullptr && CodesOfMaximaSuffice(node, edges)) {
    *quantizes_maxima = true;
    return kOk;
  }
  RETURN_IF_FAILED(InputQuantization(node, edges));
  return kOk;
}

Status QuantizeMaxima(OpNode& node) {
  node.m_output_magnitudes.clear();
  OutputArray& maxima = node.m_output_data.front();
  return kernel::NonlinearQuantization(
      CodeFormatOf(node), node.m_input_deltas.front(),
      Values(maxima).first(std::min<size_t>(node.m_output_blobs.front().Count(), maxima.size())));
}

void SetDataDelta(OpNode& node, int32_t delta) {
  const bool mask_is_first = IsPoolingMask(node, 0);
  const bool unpools = node.m_input_deltas.size() == 2 && mask_is_first != IsPoolingMask(node, 1);
  node.m_data_delta = unpools ? node.m_input_deltas[mask_is_first ? 1 : 0] : delta;
}

void AlignDeltaFracBits(OpNode& node) {
  if (node.m_quant_code_bits != kCodes8.word_length) return;
  node.m_data_delta *= kDeltaWidening;
  for (int32_t& delta : node.m_input_deltas) {
    if (std::abs(int64_t{delta}) <= kLargestWidenedDelta) delta *= kDeltaWidening;
  }
}

void UpdatePermuteDelta(const ForwardContext& context, const OpNode& node) {
  if (!PermutesCodesToChannelLast(node)) return;
  auto concats = node.m_next_nodes | std::views::filter([](const OpNode* consumer) {
                   return IsConcatAlong(*consumer, kChannelAxis);
                 });
  if (concats.empty()) return;

  const OpNode& concat = *concats.back();
  const OpNode& producer = *node.m_prev_nodes.front();
  GiveConsumersDeltaOf(context, producer, concat);
  if (PermutesCodesToChannelLast(producer))
    GiveConsumersDeltaOf(context, *producer.m_prev_nodes.front(), concat);

  for (const OpNode* other : concats) {
    if (other == &concat) continue;
    LOG_WARNING(
        "When permute order is 0231, next layer has more than one concat-c layer.\nIt may need add "
        "a 1x1 max pooling layer between permute[%s] and concat[%s] to avoid accuracy issues.\n",
        node.GetName().c_str(), concat.GetName().c_str());
  }
}

}  // namespace tarlen
