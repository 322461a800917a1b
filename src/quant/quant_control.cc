/*
 * Drives the calibration from bit modes to finished codes. InferenceForward first sets the nodes'
 * sizes and quantizes the weights, then PreprocessAndForward feeds the samples through RunPass,
 * whose forward run raises the deltas. The biases and the merged bn and scale parameters are
 * quantized after the last pass, and then the doubles are released. Inputs are matched by
 * position: entry i of m_inputs, of the config's lists and of the input nodes belong together.
 */
#include "quant/quant_control.h"

#include "global/log.h"
#include "quant/bias_codes.h"
#include "quant/bit_modes.h"
#include "quant/data_deltas.h"
#include "quant/debug_files.h"
#include "quant/feeding.h"
#include "quant/forward_pass.h"
#include "quant/image_input.h"
#include "quant/sequence_input.h"
#include "quant/vopa_param.h"
#include "quant/weight_codes.h"
#include "reference/forwards.h"
#include "reference/node_data.h"
#include "reference/op_classes.h"
#include "reference/output_unit_words.h"

namespace tarlen {
namespace {

constexpr Status kEmptyNodeList{0x80002};

std::unique_ptr<InputData> OpenInput(const CompileConfig& config, const ImageLists& lists,
                                     RgbOrder rgb_order, size_t input) {
  if (config.imageType[input] == kImageTypeFeatureMap)
    return std::make_unique<SequenceInputData>(config.imageList[input], config.netType);
  // A number outside NormType passes this cast and is refused later, when ReadMeans finds no case
  // for it.
  return std::make_unique<ImageInputData>(
      lists[input], ProcessParam{.norm_type = static_cast<NormType>(config.normType[input]),
                                 .mean_file = config.meanFile[input],
                                 .data_scale = config.dataScale,
                                 .rgb_order = rgb_order});
}

// 16-bit data holds 12-bit codes. A node keeps them when its input is widened further.
void WidenCodesToData(OpNode& node) {
  if (node.m_data_bit_mode != DataBitMode::k16Bit) return;
  node.m_quant_code_bits = kCodes12.word_length;
  node.m_quant_code_param = kCodes12.frac_bits;
}

}  // namespace

QuantControl::QuantControl(const CompileConfig& config, const ImageLists& lists, RgbOrder rgb_order)
    : m_config(config) {
  for (size_t input = 0; input < lists.size(); ++input)
    m_inputs.push_back(OpenInput(config, lists, rgb_order, input));
}

Status QuantControl::InferenceForward(const NodeList& nodes, const NodeList& input_nodes,
                                      uint32_t count) {
  LOG_TRACE(m_dump_enabled,
            "====================== inference and quantization======================\n");
  if (nodes.empty() || input_nodes.empty())
    return LOG_FAILURE(kEmptyNodeList, "Input node/data lists cannot be empty.\n");
  // Bit modes, aligned deltas and released data concern the input nodes too, while weights and
  // biases go by `nodes` alone.
  NodeList all = input_nodes;
  all.insert(all.end(), nodes.begin(), nodes.end());

  for (OpNode* node : nodes) WidenCodesToData(*node);
  RETURN_IF_FAILED(UpdateIo(all));
  RETURN_IF_FAILED(QuantizeAllWeights(nodes));

  for (OpNode* node : nodes) InitDelta(*node);
  if (!m_config.vopaParamFile.empty())
    RETURN_IF_FAILED(UpdateVopaParamByLayer(*this, nodes, m_config.vopaParamFile));
  m_picture_count = count;
  // Set before the passes, because PreprocessAndForward weighs the planned arrays against
  // m_tile_weight_room to decide whether to hold tile weights.
  const TileRooms rooms = TileRoomsOf(nodes);
  m_tile_weight_room = rooms.three_by_three;
  m_stacked_tile_room = rooms.stacked;
  RETURN_IF_FAILED(PreprocessAndForward(nodes, input_nodes));
  m_tile_weights.clear();
  m_packed_weights.clear();
  m_scratch.Release();

  // The passes raise the deltas, so this waits for the last of them. The order below matters:
  // biases are quantized before the deltas are aligned, bn and scale parameters after, and both
  // before ReleaseNodeData drops the doubles.
  RETURN_IF_FAILED(DoBiasQuant(nodes));
  for (OpNode* node : all) AlignDeltaFracBits(*node);
  RETURN_IF_FAILED(DoBnScaleQuant(nodes));
  for (OpNode* node : all) ReleaseNodeData(*node);
  for (const OpNode* node : nodes) UpdatePermuteDelta(*this, *node);

  if (m_dump_enabled) RETURN_IF_FAILED(CreateVopaParam(nodes));
  LOG_TRACE(m_dump_enabled,
            "==================== inference and quantization complete =================\n");
  return kOk;
}

// This and the two overrides below tie the free functions to this run's config, so that code
// holding only a ForwardContext can repeat a step.
Status QuantControl::UpdateIo(std::span<OpNode* const> nodes) {
  return SetBitModesAndSizes(nodes, m_config.internalStride);
}

Status QuantControl::WeightQuantization(OpNode& node) {
  return QuantizeWeights(*this, node, m_config.sparseRate);
}

Status QuantControl::BiasQuantization(OpNode& node) { return QuantizeBias(*this, node); }

Status QuantControl::QuantizeAllWeights(const NodeList& nodes) {
  for (OpNode* node : nodes) {
    // Comes after UpdateIo, so it also covers a node that is 16-bit only since then, and before
    // the skip below, so that nodes without weights to quantize get their code widths as well.
    WidenCodesToData(*node);
    if (!IsConvFcOp(*node)) continue;
    RETURN_IF_FAILED(WeightQuantization(*node));
    LOG_TRACE(m_dump_enabled, "%s: weight quantization, delta[%d]\n", node->GetName().c_str(),
              node->m_weight_delta);
  }
  return kOk;
}

Status QuantControl::PreprocessAndForward(const NodeList& nodes, const NodeList& input_nodes) {
  const Feeding feeding = ChooseFeeding(nodes, input_nodes, m_config.netType);
  MapArrays arrays;
  if (feeding == Feeding::kBatch) {
    if (m_config.netType != kNetTypeRecurrent)
      RETURN_IF_FAILED(CheckBatchSize(nodes, input_nodes, m_picture_count));
    arrays.Plan(input_nodes, nodes);
    m_hold_tile_weights = false;  // no pass follows that could take them
    return RunPass(nodes, input_nodes, kAllSamples, arrays);
  }

  if (feeding == Feeding::kPerSample) {
    for (OpNode* node : nodes) RETURN_IF_FAILED(SetImgNum(*node));
    for (OpNode* node : input_nodes) RETURN_IF_FAILED(SetImgNum(*node));
  }
  arrays.Plan(input_nodes, nodes);
  // Where the maps' arrays take more than the tile weights' room, held tile weights would wait
  // beside them through every pass: the tile weights are then made again in each. That costs
  // a pose network over a large picture one percent of its time. A single pass holds none.
  m_hold_tile_weights = m_picture_count > 1 && arrays.PlannedValues() <= m_tile_weight_room;
  m_pack_weights = m_picture_count > 1;
  // The counter is a member because other steps read it during a pass, as DataPreprocess does to
  // collect the means. A count of 0 runs no pass. Nothing here sets it back, so one object serves
  // one calibration.
  for (; m_calib_index < m_picture_count; ++m_calib_index) {
    LOG_TRACE(m_dump_enabled, "data preprocess.\n");
    RETURN_IF_FAILED(RunPass(nodes, input_nodes, m_calib_index, arrays));
  }
  return kOk;
}

Status QuantControl::RunPass(const NodeList& nodes, const NodeList& input_nodes, SampleIndex sample,
                             MapArrays& arrays) {
  // Both comparisons are on an optional: kAllSamples is the empty one and equals no number. With 5
  // samples, pass 4 is the last and the only one that can dump.
  const bool is_last_pass = sample == kAllSamples || sample == m_picture_count - 1;
  const bool dump = m_file_dump_switch && is_last_pass;
  for (size_t input = 0; input < input_nodes.size(); ++input) {
    OpNode& node = *input_nodes[input];
    arrays.Lend(node);  // the array of the sample before, once its readers have run
    RETURN_IF_FAILED(DataPreprocess(input, node, sample));
    if (dump) RETURN_IF_FAILED(WriteLayerOutputDebugFile(node, DebugOutputMode::kLinearHex));
  }
  return Forward(*this, nodes, dump, arrays);
}

Status QuantControl::DataPreprocess(size_t input, OpNode& node, SampleIndex sample) {
  OutputArray& values = node.m_output_data.front();
  node.m_output_magnitudes.clear();
  RETURN_IF_FAILED(m_inputs[input]->Prepare(node, sample, values));
  // Only the first pass collects, so the list gets one entry for each input, in their order. It
  // has to follow Prepare, which reads the means.
  if (m_calib_index == 0) m_round_mean_datas.push_back(m_inputs[input]->RoundMeanData());

  // A batch may hold more samples than the input's shape has room for, but not fewer.
  const size_t count = node.m_output_blobs.front().Count();
  // If Count() is 1920, ten images of 3x8x8, then 12 images (2304 values) are cut to ten and 8
  // images (1536 values) are refused.
  if (values.size() < count)
    return RefuseBatchSize(m_config.imageList[input], values.size(), node, count);
  values.resize(count);
  return kOk;
}

Status QuantControl::DoBiasQuant(const NodeList& nodes) {
  for (OpNode* node : nodes) {
    if (ComputesOnCodes(*node)) RETURN_IF_FAILED(BiasQuantization(*node));
  }
  return kOk;
}

Status QuantControl::DoBnScaleQuant(const NodeList& nodes) {
  for (OpNode* node : nodes) {
    // One merged layer of the two is enough to need this step.
    if (node->IsOneOf(OpType::kConvolution, OpType::kDeconvolution) &&
        (node->m_bn.merged || node->m_scale.merged))
      RETURN_IF_FAILED(BnScaleParaQuant(*this, *node));
  }
  return kOk;
}

}  // namespace tarlen
