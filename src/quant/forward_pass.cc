#include "quant/forward_pass.h"

#include <algorithm>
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
void FreeConsumedOutputs(const OpNode& node) {
  for (OpNode* producer : node.m_prev_nodes) {
    const NodeList& consumers = producer->m_next_nodes;
    if (!consumers.empty() &&
        std::ranges::all_of(consumers | std::views::reverse, &OpNode::m_calc_done))
      ReleaseOutputs(*producer);
  }
}

Status ForwardNode(ForwardContext& context, OpNode& node) {
  if (context.m_dump_enabled) TraceNode(node);
  RETURN_IF_FAILED(SetUpDataDelta(context, node));
  const ForwardFunction forward = FindForward(node.GetOpType());
  if (!forward) return LOG_FAILURE(kUnknownOpType, "Unrecognized operator type.\n");
  return forward(context, node);
}

}  // namespace

Status Forward(ForwardContext& context, const NodeList& nodes, bool dump) {
  for (OpNode* node : nodes) {
    node->m_calc_done = false;
    ReleaseOutputs(*node);
  }
  for (OpNode* node : nodes) {
    if (IsPassedOver(*node)) continue;
    RETURN_IF_FAILED(ForwardNode(context, *node));
    node->m_calc_done = true;
    FreeConsumedOutputs(*node);
    if (dump) RETURN_IF_FAILED(WriteLayerOutputDebugFile(*node, DebugOutputMode::kLinearHex));
  }
  return kOk;
}

}  // namespace tarlen
