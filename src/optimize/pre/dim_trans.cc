// Some layers work with the channels innermost, so a Permute 0312 stands beside them. Until the
// post-optimiser gives those layers their transposed shapes, it only copies.

#include "opgraph/axes.h"
#include "optimize/graph_edits.h"
#include "optimize/pre/pre_optimize.h"

namespace tarlen {
namespace {

// A Softmax over fewer channels than this is computed lane by lane, without a Permute.
constexpr int32_t kTransposedSoftmaxChannels = 16;

bool IsSoftmaxOver(int32_t axis, const OpNode& node) {
  return node.IsOneOf(OpType::kSoftmax) && node.m_softmax.axis == axis;
}

bool IsChannelSoftmaxOfMap(const OpNode& node) {
  return IsSoftmaxOver(kChannelAxis, node) &&
         (node.m_output_height != 1 || node.m_output_width != 1);
}

}  // namespace

void PreOptimize::OptimizeDimTrans() {
  size_t count = 0;
  for (OpNode* node : NodeList(m_nodes)) {
    if (node->m_cpu_flag) continue;
    if (IsChannelSoftmaxOfMap(*node) && node->m_input_channel > 1 &&
        node->m_output_channel < kTransposedSoftmaxChannels) {
      node->m_softmax.dim_trans = true;
    } else if (IsChannelSoftmaxOfMap(*node) || node->IsRoiPoolingOp() ||
               node->IsOneOf(OpType::kNormalize, OpType::kUpsample)) {
      const Extent output = OutputExtent(*node);
      OpNode& permute = NewDimTransPermute(*node, output, count++);
      SetReportFlag(node->m_report_flag, permute);
      SetReportFlag(ReportFlag::kNone, *node);
      InsertBehind({node}, BlobOf(ChannelsLast(output)), permute);
      ListBehind(*node, {&permute}, m_nodes);
    } else if (IsSoftmaxOver(kHeightAxis, *node)) {
      const Extent input = InputExtent(*node);
      OpNode& permute = NewDimTransPermute(*node, {input.w, input.c, input.h}, count++);
      InsertOnEdge(*node, 0, BlobOf(input), permute);
      ListBefore(*node, {&permute}, m_nodes);
    }
  }
}

OpNode& PreOptimize::NewDimTransPermute(const OpNode& node, Extent output, size_t number) {
  OpNode& permute = NewNode(NumberedName(node.GetName() + "_permute", number), OpType::kPermute);
  permute.m_permute = {.order = {0, 3, 1, 2}, .inserted = true};
  permute.m_data_bit_mode = DataBitMode::k8Bit;
  permute.m_calc_type = CalcType::k8Bit;
  permute.m_batch_num = kBatchModeNum;
  permute.m_net_id = node.m_net_id;
  AddTop(BlobOf(output), permute);
  return permute;
}

}  // namespace tarlen
