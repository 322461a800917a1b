#include "instblocknode/driver/block_node_table.h"

#include <algorithm>
#include <iterator>

#include "instblocknode/activation/af_block_node.h"
#include "instblocknode/activation/bn_block_node.h"
#include "instblocknode/activation/eltwise_block_node.h"
#include "instblocknode/activation/log_block_node.h"
#include "instblocknode/activation/power_block_node.h"
#include "instblocknode/activation/scale_bias_block_node.h"
#include "instblocknode/activation/softmax_block_node.h"
#include "instblocknode/activation/threshold_block_node.h"
#include "instblocknode/core/conv_block_node.h"
#include "instblocknode/core/fc_block_node.h"
#include "instblocknode/core/list_block_node.h"
#include "instblocknode/core/report/report_block_node.h"
#include "instblocknode/detection/decode_bbox_block_node.h"
#include "instblocknode/detection/filter_block_node.h"
#include "instblocknode/detection/nms_block_node.h"
#include "instblocknode/detection/sort_block_node.h"
#include "instblocknode/framework/exp_block_node.h"
#include "instblocknode/movement/concat_block_node.h"
#include "instblocknode/movement/nop_block_node.h"
#include "instblocknode/movement/permute_block_node.h"
#include "instblocknode/movement/reduction_block_node.h"
#include "instblocknode/movement/reshape_block_node.h"
#include "instblocknode/movement/slice_block_node.h"
#include "instblocknode/movement/upsampling_block_node.h"
#include "instblocknode/normalization/lrn_block_node.h"
#include "instblocknode/normalization/mvn_block_node.h"
#include "instblocknode/normalization/norm_block_node.h"
#include "instblocknode/pooling/pass_through_block_node.h"
#include "instblocknode/pooling/pool_block_node.h"
#include "instblocknode/pooling/pooling_mask_node.h"
#include "instblocknode/pooling/ps_roi_pooling_block_node.h"
#include "instblocknode/pooling/roi_pool_block_node.h"
#include "instblocknode/recurrent/lstm_block_node.h"
#include "instblocknode/recurrent/matrix_block_node.h"
#include "instblocknode/recurrent/rnn_block_node.h"
#include "opgraph/axes.h"

namespace tarlen {

bool WorksInPlace(const OpNode& node) {
  const OpType type = node.GetOpType();
  return type == OpType::kSplit || (type == OpType::kSlice && node.m_slice.axis == kChannelAxis) ||
         (type == OpType::kConcat && node.m_concat.axis_index == kChannelAxis);
}

namespace {

using Factory = std::unique_ptr<OpBlockNode> (*)(OpNode& node, GPRManager& gprs,
                                                 uint32_t fc_batch_num);

template <typename BlockNode>
std::unique_ptr<OpBlockNode> Make(OpNode& node, GPRManager& gprs, uint32_t /*fc_batch_num*/) {
  return std::make_unique<BlockNode>(node, gprs);
}

std::unique_ptr<OpBlockNode> MakeFc(OpNode& node, GPRManager& gprs, uint32_t fc_batch_num) {
  return std::make_unique<FCBlockNode>(node, gprs, fc_batch_num);
}

struct BlockNodeKind {
  OpType type;
  Factory make;
};

constexpr BlockNodeKind kBlockNodeKinds[] = {
    // Core layers.
    {OpType::kPreprocess, Make<ListBlockNode>},
    {OpType::kConvolution, Make<ConvBlockNode>},
    {OpType::kDeconvolution, Make<ConvBlockNode>},
    {OpType::kInnerProduct, MakeFc},
    {OpType::kReportop, Make<ReportBlockNode>},

    // Pooling.
    {OpType::kPoolingAve, Make<PoolBlockNode>},
    {OpType::kPoolingMax, Make<PoolBlockNode>},
    {OpType::kDepthwiseConv, Make<PoolBlockNode>},
    {OpType::kPassthrough, Make<PassThroughBlockNode>},
    {OpType::kROIPooling, Make<ROIPoolBlockNode>},
    {OpType::kMaxPoolingMask, Make<PoolingMaskNode>},
    {OpType::kPSROI, Make<PSROIPoolingBlockNode>},

    // Activations and element-wise layers.
    {OpType::kReLUAF, Make<AFBlockNode>},
    {OpType::kSigmoidAF, Make<AFBlockNode>},
    {OpType::kTanHAF, Make<AFBlockNode>},
    {OpType::kAbsAF, Make<AFBlockNode>},
    {OpType::kPReLUAF, Make<AFBlockNode>},
    {OpType::kELU, Make<AFBlockNode>},
    {OpType::kBNLL, Make<AFBlockNode>},
    {OpType::kLog, Make<LogBlockNode>},
    {OpType::kPower, Make<PowerBlockNode>},
    {OpType::kBN, Make<BnBlockNode>},
    {OpType::kExp, Make<ExpBlockNode>},
    {OpType::kSoftmax, Make<SoftmaxBlockNode>},
    {OpType::kThreshold, Make<ThresholdBlockNode>},
    {OpType::kEltwise, Make<EltwiseBlockNode>},
    {OpType::kScale, Make<ScaleBiasBlockNode>},
    {OpType::kBias, Make<ScaleBiasBlockNode>},

    // Normalisation.
    {OpType::kLRN, Make<LrnBlockNode>},
    {OpType::kNormalize, Make<NormBlockNode>},
    {OpType::kMVN, Make<MvnBlockNode>},

    // Recurrent and matrix layers.
    {OpType::kLSTM, Make<LstmBlockNode>},
    {OpType::kRNN, Make<RnnBlockNode>},
    {OpType::kMatMul, Make<MatrixBlockNode>},

    // Data movement.
    {OpType::kPermute, Make<PermuteBlockNode>},
    {OpType::kReduction, Make<ReductionBlockNode>},
    {OpType::kReshape, Make<ReshapeBlockNode>},
    {OpType::kUpsample, Make<UpsamplingBlockNode>},
    {OpType::kConcat, Make<ConcatBlockNode>},
    {OpType::kNop, Make<NopBlockNode>},
    {OpType::kSlice, Make<SliceBlockNode>},

    // Detection.
    {OpType::kDecBbox, Make<DecodeBboxBlockNode>},
    {OpType::kSort, Make<SortBlockNode>},
    {OpType::kNMS, Make<NmsBlockNode>},
    {OpType::kFilterBox, Make<FilterBlockNode>},
};

}  // namespace

std::unique_ptr<OpBlockNode> MakeBlockNode(OpNode& node, GPRManager& gprs, uint32_t fc_batch_num) {
  if (WorksInPlace(node)) return std::make_unique<OpBlockNode>(node, gprs);
  const auto* kind = std::ranges::find(kBlockNodeKinds, node.GetOpType(), &BlockNodeKind::type);
  if (kind == std::end(kBlockNodeKinds)) return nullptr;
  return kind->make(node, gprs, fc_batch_num);
}

}  // namespace tarlen
