#include "quant/forward_pass.h"

#include <algorithm>
#include <cmath>
#include <ranges>

#include "global/log.h"
#include "quant/bias_codes.h"
#include "quant/data_deltas.h"
#include "quant/debug_files.h"
#include "reference/forward_map.h"
#include "reference/node_data.h"

namespace tarlen {
namespace {

// No delta depends on their results: what reads them has calibration data of its own, or boxes.
bool IsPassedOver(const OpNode& node) {
  using enum OpType;
  return node.IsOneOf(kProposal, kCustom, kSort, kNMS, kFilterBox);
}

void TraceNode(const OpNode& node) {
  LOG_INFO("%s: forward.\n", node.GetName().c_str());
  for (size_t i = 0; i < node.m_input_names.size(); ++i)
    LOG_INFO("\tinput name[%zu][%s]\n", i, node.m_input_names[i].c_str());
  for (size_t i = 0; i < node.m_output_names.size(); ++i)
    LOG_INFO("\toutput name[%zu][%s]\n", i, node.m_output_names[i].c_str());
}

// The last consumer usually runs last. Asking it first keeps a thousand-way Slice linear.
void FreeConsumedOutputs(const OpNode& node, SpareArrays& spares) {
  for (OpNode* producer : node.m_prev_nodes) {
    const NodeList& consumers = producer->m_next_nodes;
    if (!consumers.empty() &&
        std::ranges::all_of(consumers | std::views::reverse, &OpNode::m_calc_done))
      spares.Keep(*producer);
  }
}

// Where arrays start as NaN, a NaN left in an output is most often a value that its forward did not
// write; a forward that computes a NaN (the logarithm of a negative value) is refused as well.
Status CheckWritten(const OpNode& node) {
  if (!g_fill_unwritten_with_nan) return kOk;
  for (size_t i = 0; i < node.m_output_data.size(); ++i) {
    if (std::ranges::any_of(node.m_output_data[i], [](double value) { return std::isnan(value); }))
      return LOG_FAILURE(kFailure,
                         "Layer[%s] left values of output %zu unwritten or not a number.\n",
                         node.GetName().c_str(), i);
  }
  return kOk;
}

Status ForwardNode(ForwardContext& context, OpNode& node) {
  if (context.m_dump_enabled) TraceNode(node);
  RETURN_IF_FAILED(SetUpDataDelta(context, node));
  const ForwardFunction forward = FindForward(node.GetOpType());
  if (!forward) return LOG_FAILURE(kUnknownOpType, "Unrecognized operator type.\n");
  node.m_output_magnitudes.clear();
  RETURN_IF_FAILED(forward(context, node));
  return CheckWritten(node);
}

}  // namespace

void SpareArrays::Keep(OpNode& node) {
  for (OutputArray& output : node.m_output_data) {
    if (output.capacity() > 0) m_by_capacity.emplace(output.capacity(), std::move(output));
    output = OutputArray();
  }
}

void SpareArrays::Lend(OpNode& node) {
  for (size_t i = 0; i < std::min(node.m_output_data.size(), node.m_output_blobs.size()); ++i) {
    OutputArray& output = node.m_output_data[i];
    const auto count = static_cast<size_t>(std::max(node.m_output_blobs[i].Count(), 0));
    if (output.capacity() > 0 || count == 0) continue;
    const auto spare = m_by_capacity.lower_bound(count);
    if (spare == m_by_capacity.end() || spare->first / 2 > count) continue;
    output = std::move(spare->second);
    output.clear();
    MarkUnwrittenRoom(output);
    m_by_capacity.erase(spare);
  }
}

Status Forward(ForwardContext& context, const NodeList& nodes, bool dump, SpareArrays& spares) {
  for (OpNode* node : nodes) {
    node->m_calc_done = false;
    spares.Keep(*node);
  }
  for (OpNode* node : nodes) {
    if (IsPassedOver(*node)) continue;
    spares.Lend(*node);
    RETURN_IF_FAILED(ForwardNode(context, *node));
    node->m_calc_done = true;
    FreeConsumedOutputs(*node, spares);
    if (dump) RETURN_IF_FAILED(WriteLayerOutputDebugFile(*node, DebugOutputMode::kLinearHex));
  }
  return kOk;
}

}  // namespace tarlen
