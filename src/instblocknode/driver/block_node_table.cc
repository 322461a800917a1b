#include "instblocknode/driver/block_node_table.h"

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

std::unique_ptr<OpBlockNode> MakeBlockNode(OpNode& node, GPRManager& gprs, uint32_t fc_batch_num) {
  using enum OpType;
  using std::make_unique;
  if (WorksInPlace(node)) return make_unique<OpBlockNode>(node, gprs);

  switch (node.GetOpType()) {
    // Core layers.
    case kPreprocess:
      return make_unique<ListBlockNode>(node, gprs);
    case kConvolution:
    case kDeconvolution:
      return make_unique<ConvBlockNode>(node, gprs);
    case kInnerProduct:
      return make_unique<FCBlockNode>(node, gprs, fc_batch_num);
    case kReportop:
      return make_unique<ReportBlockNode>(node, gprs);

    // Pooling.
    case kPoolingAve:
    case kPoolingMax:
    case kDepthwiseConv:
      return make_unique<PoolBlockNode>(node, gprs);
    case kPassthrough:
      return make_unique<PassThroughBlockNode>(node, gprs);
    case kROIPooling:
      return make_unique<ROIPoolBlockNode>(node, gprs);
    case kMaxPoolingMask:
      return make_unique<PoolingMaskNode>(node, gprs);
    case kPSROI:
      return make_unique<PSROIPoolingBlockNode>(node, gprs);

    // Activations and element-wise layers.
    case kReLUAF:
    case kSigmoidAF:
    case kTanHAF:
    case kAbsAF:
    case kPReLUAF:
    case kELU:
    case kBNLL:
      return make_unique<AFBlockNode>(node, gprs);
    case kLog:
      return make_unique<LogBlockNode>(node, gprs);
    case kPower:
      return make_unique<PowerBlockNode>(node, gprs);
    case kBN:
      return make_unique<BnBlockNode>(node, gprs);
    case kExp:
      return make_unique<ExpBlockNode>(node, gprs);
    case kSoftmax:
      return make_unique<SoftmaxBlockNode>(node, gprs);
    case kThreshold:
      return make_unique<ThresholdBlockNode>(node, gprs);
    case kEltwise:
      return make_unique<EltwiseBlockNode>(node, gprs);
    case kScale:
    case kBias:
      return make_unique<ScaleBiasBlockNode>(node, gprs);

    // Normalisation.
    case kLRN:
      return make_unique<LrnBlockNode>(node, gprs);
    case kNormalize:
      return make_unique<NormBlockNode>(node, gprs);
    case kMVN:
      return make_unique<MvnBlockNode>(node, gprs);

    // Recurrent and matrix layers.
    case kLSTM:
      return make_unique<LstmBlockNode>(node, gprs);
    case kRNN:
      return make_unique<RnnBlockNode>(node, gprs);
    case kMatMul:
      return make_unique<MatrixBlockNode>(node, gprs);

      // Data movement.
    case kPermute:
      return make_unique<PermuteBlockNode>(node, gprs);
    case kReduction:
      return make_unique<ReductionBlockNode>(node, gprs);
    case kReshape:
      return make_unique<ReshapeBlockNode>(node, gprs);
    case kUpsample:
      return make_unique<UpsamplingBlockNode>(node, gprs);
    case kConcat:
      return make_unique<ConcatBlockNode>(node, gprs);
    case kNop:
      return make_unique<NopBlockNode>(node, gprs);
    case kSlice:
      return make_unique<SliceBlockNode>(node, gprs);

      // Detection.
    case kDecBbox:
      return make_unique<DecodeBboxBlockNode>(node, gprs);
    case kSort:
      return make_unique<SortBlockNode>(node, gprs);
    case kNMS:
      return make_unique<NmsBlockNode>(node, gprs);
    case kFilterBox:
      return make_unique<FilterBlockNode>(node, gprs);

    default:
      return nullptr;
  }
}

}  // namespace tarlen
