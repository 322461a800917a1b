#include "netbuild/connection_checks.h"

#include <algorithm>
#include <span>
#include <unordered_set>

#include "netbuild/links.h"
#include "netbuild/status_codes.h"
#include "opgraph/walks.h"

namespace tarlen {
namespace {

using enum OpType;

bool NeedsFeatureMap(const OpNode& node) {
  return node.IsOneOf(kConvolution, kDeconvolution, kPoolingAve, kPoolingMax, kDepthwiseConv, kLRN,
                      kLSTM, kRNN, kSPPPooling, kMVN, kReduction, kROIPooling, kPSROI, kNormalize,
                      kPassthrough, kUpsample, kPermute, kMatMul);
}

// Any layer but a Custom or detection layer. A CReLU layer has been expanded by now.
bool IsOrdinaryLayer(const OpNode& node) {
  return node.GetOpType() <= kParameter && !node.IsOneOf(kCReLU);
}

bool ReadsOnlyInputs(const OpNode& node) { return node.IsOneOf(kLSTM, kRNN, kMatMul); }

// The accelerator takes each input of a recurrent layer as vectors, a form that only recurrent
// layers read: any other reader would take them for the map that the input declares. The two forms
// are the same bytes only for a single element.
bool IsSharedWithOtherLayers(const OpNode* input) {
  return input->m_output_blobs.front().Count() > 1 &&
         std::ranges::any_of(input->m_next_nodes,
                             [](const OpNode* reader) { return !reader->IsRecurrentOp(); });
}

bool CannotFollowProposal(const OpNode& node) {
  return IsOrdinaryLayer(node) && !node.IsRoiPoolingOp();
}

bool CannotFollowRoi(const OpNode& node) {
  return ReadsOnlyInputs(node) || node.IsRoiPoolingOp() || node.IsOneOf(kProposal);
}

struct ConnectionRule {
  OpType type;
  const char* label;
  bool (*refuses)(const OpNode& first_consumer);
};

constexpr ConnectionRule kConnectionRules[] = {
    {kInnerProduct, "INNERPRODUCT", NeedsFeatureMap},
    {kSPPPooling, "SPPPOOLING", NeedsFeatureMap},
    {kProposal, "PROPOSAL", CannotFollowProposal},
    {kROIPooling, "ROI/PSROI", CannotFollowRoi},
    {kPSROI, "ROI/PSROI", CannotFollowRoi},
    {kMatMul, "MATMUL", IsOrdinaryLayer},
    {kCustom, "CUSTOM", ReadsOnlyInputs},
};

Status CheckFirstConsumer(const OpNode& node) {
  if (node.m_next_nodes.empty()) return kOk;
  const OpNode& consumer = *node.m_next_nodes.front();
  for (const ConnectionRule& rule : kConnectionRules) {
    if (node.IsOneOf(rule.type) && rule.refuses(consumer))
      return LAYER_FAILURE(kConnectionError, consumer,
                           "error:%s cannot be followed by this layer!\n", rule.label);
  }
  return kOk;
}

// Every layer behind a recurrent one takes the recurrent output's second dimension, that of its
// streams, for its own: a Reshape that gives a map of three or four dimensions another second one
// would lose elements, or gain some, by that. A Reshape that only another Reshape reads is a view
// on the way to that one's shape, which alone counts.
bool ChangesTheStreams(const OpNode& reshape, int32_t streams) {
  if (reshape.m_output_blobs.empty()) return false;
  const Blob& top = reshape.m_output_blobs.front();
  if (top.Rank() < 3 || top.Channels() == streams) return false;
  return reshape.m_next_nodes.empty() ||
         !std::ranges::all_of(reshape.m_next_nodes,
                              [](const OpNode* next) { return next->IsOneOf(kReshape); });
}

// A recurrent output is laid out by time step, which only element-wise layers do not notice.
bool DependsOnLayout(const OpNode& node, int32_t streams) {
  switch (node.GetOpType()) {
    case kReshape:
      return node.m_reshape.axis == 1 || ChangesTheStreams(node, streams);
    case kFlatten:
      return node.m_flatten.axis == 1;
    case kConcat:
      return node.m_concat.axis_index != 2;
    case kMVN:
      return node.m_mvn.across_channels;
    default:
      return NeedsFeatureMap(node) ||
             node.IsOneOf(kBN, kScale, kBias, kSoftmax, kSplit, kSlice, kProposal, kCustom);
  }
}

// Collects the nodes behind a recurrent one that depend on its layout: of the consumers of each
// node on the way, the first such.
Status FindLstmNextNodes(const OpNode& recurrent, NodeList& found) {
  std::unordered_set<const OpNode*> visited;
  std::vector<std::span<OpNode* const>> pending = {recurrent.m_next_nodes};
  const int32_t streams = recurrent.m_output_blobs.front().Channels();
  while (!pending.empty()) {
    if (pending.back().empty()) {
      pending.pop_back();
      continue;
    }
    OpNode* node = pending.back().front();
    pending.back() = pending.back().subspan(1);
    if (node->IsOneOf(kInnerProduct) && recurrent.m_recurrent.expose_hidden)
      return LOG_FAILURE(kFailure,
                         "LSTM/RNN(expose hidden == true) followed by Fc Layer, Not Suppprt!\n");
    if (DependsOnLayout(*node, streams)) {
      found.push_back(node);
      pending.pop_back();
    } else if (visited.insert(node).second) {
      pending.emplace_back(node->m_next_nodes);
    }
  }
  return kOk;
}

Status CheckRecurrentConsumers(const OpNode& recurrent) {
  NodeList refused;
  RETURN_IF_FAILED(FindLstmNextNodes(recurrent, refused));
  for (const OpNode* node : refused) {
    const char* what = node->IsOneOf(kFlatten)    ? "Flatten layer if FlattenAxis = 1"
                       : !node->IsOneOf(kReshape) ? "this layer!"
                       : node->m_reshape.axis == 1
                           ? "Reshape layer if ReshapeAxis = 1"
                           : "Reshape layer if it changes dim 1, the streams";
    LOG_ERROR("layer name: [%s]. error:LSTM/RNN cannot be followed by %s\n",
              node->GetName().c_str(), what);
  }
  return refused.empty() ? kOk : kConnectionError;
}

// The layers behind a recurrent layer's steps run once a step, in the loop of the steps; those
// behind the final states run once, in a loop of their own. No layer can run in both, whether the
// steps and the states come from one recurrent layer or from two.
Status CheckStepAndStateReaders(const NodeList& nodes) {
  NodeList step_readers, state_readers;
  for (const Link& link : CollectLinks(nodes)) {
    if (link.producer->IsRecurrentOp())
      (link.top == 0 ? step_readers : state_readers).push_back(link.consumer);
  }
  if (step_readers.empty() || state_readers.empty()) return kOk;
  const NodeSet in_steps = DownstreamSet(step_readers);
  const NodeSet in_states = DownstreamSet(state_readers);
  for (const OpNode* node : nodes) {
    if (in_steps.contains(node) && in_states.contains(node))
      return LAYER_FAILURE(kConnectionError, *node,
                           "error:LSTM/RNN cannot be followed by a layer that reads both its "
                           "steps and a final state!\n");
  }
  return kOk;
}

}  // namespace

Status CheckConnections(const NodeList& nodes) {
  for (const OpNode* node : nodes) {
    if (!ReadsOnlyInputs(*node)) continue;
    auto layer = std::ranges::find_if_not(node->m_prev_nodes, IsInputNode);
    if (layer == node->m_prev_nodes.end() && node->IsRecurrentOp())
      layer = std::ranges::find_if(node->m_prev_nodes, IsSharedWithOtherLayers);
    if (layer != node->m_prev_nodes.end())
      return LAYER_FAILURE(kConnectionError, **layer,
                           "error:LSTM/RNN/MATMUL cannot following this layer!\n");
  }
  for (const OpNode* node : nodes) {
    RETURN_IF_FAILED(CheckFirstConsumer(*node));
    if (node->IsRecurrentOp()) RETURN_IF_FAILED(CheckRecurrentConsumers(*node));
  }
  return CheckStepAndStateReaders(nodes);
}

Status CheckSpiltInplace(const NodeList& nodes) {
  for (const OpNode* split : nodes) {
    const int top_count = static_cast<int>(split->m_output_blobs.size());
    if (!split->IsOneOf(kSplit) || top_count < 2) continue;
    for (int top = 0; top < top_count; ++top) {
      const std::string& name = split->m_output_names[top];
      for (const OpNode* reader : split->m_output_blobs[top].m_consumer_nodes) {
        if (reader->m_input_names.size() == 1 && reader->m_output_names == std::vector{name})
          return LOG_FAILURE(kUnsupportedLayerError,
                             "Split layer not support inplace when it's top number is more than "
                             "one.\nLayer[%s] has %d top and the top[%s] is inplace with "
                             "layer[%s], please make it not inplace.\n",
                             split->GetName().c_str(), top_count, name.c_str(),
                             reader->GetName().c_str());
      }
    }
  }
  return kOk;
}

}  // namespace tarlen
