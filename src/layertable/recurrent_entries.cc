// The entries of LSTM and RNN layers. A recurrent layer is computed by fully connected sub-nodes,
// one per weight matrix (and per gate of an LSTM); the entry describes each of them, and the
// parameter block holds their weights and biases.
#include <array>

#include "global/log.h"
#include "layertable/entry_writers.h"
#include "layertable/quant_descriptors.h"

namespace tarlen {
namespace {

// What the fields of a missing sub-node, input or output hold.
constexpr uint32_t kAbsent8 = 0xFF;
constexpr uint32_t kAbsent16 = 0xFFFF;
constexpr uint32_t kAbsent32 = 0xFFFFFFFF;

// The recurrent result is stored in rows.
constexpr uint32_t kRecurrentOutputBond = 1;

// The fixed descriptor of an LSTM's cell state input.
constexpr std::array<uint32_t, 4> kCellStateInput = {2, 0, 7, 1};

// An LSTM has four sub-nodes per weight blob, one per gate; the table lists the gates as input,
// forget, cell input, output.
constexpr size_t kLstmGates = 4;
constexpr std::array<size_t, kLstmGates> kGateOrder = {0, 1, 3, 2};
constexpr size_t kLstmInputWays = 0, kLstmHiddenWays = 4, kLstmStaticWays = 8;
// The sub-nodes in the order of the entry's triples and descriptors: per gate its input, hidden and
// static sub-node.
constexpr std::array<size_t, 12> kLstmListing = {0, 4, 8, 1, 5, 9, 3, 7, 11, 2, 6, 10};

// The dim at `axis`, 1 beyond the blob.
uint32_t DimOf(const std::vector<Blob>& blobs, size_t index, size_t axis) {
  return index < blobs.size() ? blobs[index].Dim(axis) : 1;
}

// The flags and sub-nodes of a recurrent node, as the entry sees them.
struct Recurrent {
  const OpNode& node;
  bool exposed;
  bool has_static;
  uint32_t unit;  // bytes of one weight

  // The sub-node at `index`, or null for a static sub-node of a layer without a static input.
  const OpNode* Way(size_t index, bool is_static = false) const {
    if (is_static && !has_static) return nullptr;
    return node.m_recurrent_sub_nodes[index].get();
  }

  uint32_t WeightBytes(const OpNode* way) const { return way ? unit * way->m_weight_count : 0; }

  uint32_t OutputDelta(size_t output) const {
    return CalcOutDelta(node, node.m_output_blobs[output].m_consumer_nodes);
  }
};

// A layer exposes its states as inputs behind the sequence; a static input comes between.
Recurrent RecurrentOf(const OpNode& node, size_t exposed_states) {
  const bool exposed = node.m_recurrent.expose_hidden;
  const size_t names = node.m_input_names.size();
  return {.node = node,
          .exposed = exposed,
          .has_static = names > 1 + (exposed ? exposed_states : 0),
          .unit = GetCalcUnitSize(node.m_calc_type)};
}

void PutSliceTriple(const OpNode* way, ByteWriter& out) {
  if (!way) {
    out.U16(kAbsent16, kAbsent16, kAbsent16);
    return;
  }
  const FcSlicing& slicing = way->m_fc.slicing;
  out.U16(slicing.data_per_block, slicing.last_data_per_block, way->m_batch_num);
}

void PutWayInput(const OpNode* way, ByteWriter& out) {
  if (!way) {
    out.U8(kAbsent8, kAbsent8, kAbsent8, kAbsent8);
    return;
  }
  PutInputModes(*way, out);
}

void PutWayDescriptor(const OpNode* way, ByteWriter& out) {
  if (!way) {
    out.U8(0, kAbsent8, kAbsent8, kAbsent8).U32(kAbsent32, kAbsent32);
    return;
  }
  out.U8(0, way->m_has_bias, 0, way->m_dout_beta).U32(way->m_dout_delta_a, way->m_dout_delta_b);
}

// Where an exposed state goes: the descriptor of output `output` and its address.
Status PutExposedOutput(const Recurrent& layer, size_t output, ByteWriter& out) {
  if (!layer.exposed) {
    out.U8(kAbsent8, kAbsent8, kAbsent8, kAbsent8).U32(kAbsent32);
    return kOk;
  }
  RETURN_IF_FAILED(
      PutOutputDescriptor(layer.node, layer.node.m_output_blobs[output].m_consumer_nodes, out));
  out.U32(OutputAddress(layer.node, output));
  return kOk;
}

// The sequence output: the first consumer's data bit mode, a row layout, and the quantisation of
// output 0.
Status PutSequenceOutput(const Recurrent& layer, ByteWriter& out) {
  const OpNode& node = layer.node;
  uint32_t flag = 0;
  RETURN_IF_FAILED(CalcOutFlag(node.m_next_nodes, flag));
  out.U8(node.m_next_nodes.front()->m_data_bit_mode, kRecurrentOutputBond,
         CalcOutQuantType(node, node.m_output_blobs.front().m_consumer_nodes), flag);
  return kOk;
}

Status PutWeights(const OpNode* way, uint32_t unit, ByteWriter& out) {
  return way ? PutWeightCodes(*way, unit, out) : kOk;
}

// The conditions that the blob checks name, by the number of exposed states.
constexpr const char* kMoreOutputsThan[] = {"curNode.outputShape.size() > 0",
                                            "curNode.outputShape.size() > 1",
                                            "curNode.outputShape.size() > 2"};
constexpr const char* kOutputRead[] = {"curNode.outputShape[0]->next.size() > 0",
                                       "curNode.outputShape[1]->next.size() > 0",
                                       "curNode.outputShape[2]->next.size() > 0"};

// The checks of the blobs and sub-nodes that an entry reads: the sequence input, and the outputs
// that an exposed layer hands its states to, or else the sequence output.
Status CheckRecurrentBlobs(const Recurrent& layer, size_t exposed_states, size_t ways) {
  const OpNode& node = layer.node;
  if (node.m_input_blobs.empty())
    return LOG_FAILURE(kFailure, "Check [%s] failed. \n", "curNode.inputShape.size() > 0");
  const size_t last_output = layer.exposed ? exposed_states : 0;
  if (node.m_output_blobs.size() <= last_output)
    return LOG_FAILURE(kFailure, "Check [%s] failed. \n", kMoreOutputsThan[last_output]);
  for (size_t output = layer.exposed ? 1 : 0; output <= last_output; ++output)
    if (node.m_output_blobs[output].m_consumer_nodes.empty())
      return LOG_FAILURE(kFailure, "Check [%s] failed. \n", kOutputRead[output]);
  if (node.m_recurrent_sub_nodes.size() < ways)
    return LOG_FAILURE(kFailure, "Check [%s] failed. \n",
                       "curOpNode.m_recurrentNode.size() > itHo");
  return kOk;
}

// ---- RNN: input to hidden (with the hidden bias), static input to hidden, hidden to hidden,
// hidden to output (with the output bias). ----

constexpr size_t kRnnExposedStates = 1;

struct RnnWays {
  const OpNode *input, *static_input, *hidden, *output;
};

RnnWays RnnWaysOf(const Recurrent& layer) {
  const size_t s = layer.has_static;
  return {layer.Way(0), layer.Way(1, true), layer.Way(s + 1), layer.Way(s + 2)};
}

uint32_t RnnBlockBytes(const Recurrent& layer, const RnnWays& ways) {
  return layer.WeightBytes(ways.input) + layer.WeightBytes(ways.hidden) +
         layer.WeightBytes(ways.static_input) + kCodeBytes * ways.input->m_bias_count +
         layer.WeightBytes(ways.output) + kCodeBytes * ways.output->m_bias_count;
}

// The input, hidden and static weights share the input's bias; the output has its own.
Status PutRnnBlock(const Recurrent& layer, const RnnWays& ways, ByteWriter& params) {
  RETURN_IF_FAILED(PutWeights(ways.input, layer.unit, params));
  RETURN_IF_FAILED(PutWeights(ways.hidden, layer.unit, params));
  RETURN_IF_FAILED(PutWeights(ways.static_input, layer.unit, params));
  RETURN_IF_FAILED(PutBiasCodes(*ways.input, params));
  RETURN_IF_FAILED(PutWeights(ways.output, layer.unit, params));
  return PutBiasCodes(*ways.output, params);
}

// ---- LSTM ----

constexpr size_t kLstmExposedStates = 2;

const OpNode* LstmWay(const Recurrent& layer, size_t index) {
  return layer.Way(index, index >= kLstmStaticWays);
}

uint32_t LstmBlockBytes(const Recurrent& layer) {
  uint32_t bytes = 0;
  for (size_t gate = 0; gate < kLstmGates; ++gate) {
    const OpNode& input = *layer.Way(kLstmInputWays + gate);
    bytes += layer.WeightBytes(&input) + kCodeBytes * input.m_bias_count +
             layer.WeightBytes(layer.Way(kLstmHiddenWays + gate)) +
             layer.WeightBytes(LstmWay(layer, kLstmStaticWays + gate));
  }
  return bytes;
}

size_t LstmWayCount(const Recurrent& layer) {
  return layer.has_static ? kLstmListing.size() : kLstmStaticWays;
}

// Gate by gate, in the table's gate order: the input, hidden and static weights, then the bias.
Status PutLstmBlock(const Recurrent& layer, ByteWriter& params) {
  for (const size_t gate : kGateOrder) {
    const OpNode& gate_input = *layer.Way(kLstmInputWays + gate);
    RETURN_IF_FAILED(PutWeightCodes(gate_input, layer.unit, params));
    RETURN_IF_FAILED(PutWeights(layer.Way(kLstmHiddenWays + gate), layer.unit, params));
    RETURN_IF_FAILED(PutWeights(LstmWay(layer, kLstmStaticWays + gate), layer.unit, params));
    RETURN_IF_FAILED(PutBiasCodes(gate_input, params));
  }
  return kOk;
}

}  // namespace

Status RnnParamSize(const OpNode& node, uint32_t& bytes) {
  const Recurrent layer = RecurrentOf(node, kRnnExposedStates);
  if (node.m_recurrent_sub_nodes.size() < 3u + layer.has_static)
    return LOG_FAILURE(kFailure, "Check [%s] failed. \n",
                       "curOpNode.m_recurrentNode.size() > itHo");
  bytes += RnnBlockBytes(layer, RnnWaysOf(layer));
  return kOk;
}

Status LstmParamSize(const OpNode& node, uint32_t& bytes) {
  const Recurrent layer = RecurrentOf(node, kLstmExposedStates);
  if (node.m_recurrent_sub_nodes.size() < LstmWayCount(layer))
    return LOG_FAILURE(kFailure, "Check [%s] failed. \n",
                       "curOpNode.m_recurrentNode.size() > itHo");
  bytes += LstmBlockBytes(layer);
  return kOk;
}

Status WriteRNNTable(const EntryContext& context) {
  const OpNode& node = context.node;
  const Recurrent layer = RecurrentOf(node, kRnnExposedStates);
  const uint32_t s = layer.has_static, e = layer.exposed;
  RETURN_IF_FAILED(CheckRecurrentBlobs(layer, kRnnExposedStates, 3 + s));
  // The output flag fails for a layer without consumers.
  RETURN_IF_FAILED(CheckNextLayer(node));
  const RnnWays ways = RnnWaysOf(layer);
  const auto data_delta = [](const OpNode* way) { return way ? way->m_data_delta : kAbsent16; };

  ByteWriter& out = context.entry;
  out.U8(OpType::kRNN, e, s, 0);
  out.U32(DimOf(node.m_input_blobs, 0, 1), s ? DimOf(node.m_input_blobs, 1, 1) : 0,
          DimOf(node.m_output_blobs, 0, 3));
  out.U16(data_delta(ways.input), data_delta(ways.static_input), data_delta(ways.hidden),
          data_delta(ways.output));
  out.U16(e ? layer.OutputDelta(1) : kAbsent16, CalcOutDelta(node, node.m_next_nodes));
  for (const OpNode* way : {ways.input, ways.static_input, ways.hidden, ways.output})
    PutSliceTriple(way, out);

  PutWayInput(ways.input, out);
  out.U32(InputAddress(node, 0));
  PutWayInput(ways.hidden, out);
  out.U32(e ? InputAddress(node, s + 1) : kAbsent32);
  PutWayInput(ways.static_input, out);
  out.U32(s ? InputAddress(node, 1) : kAbsent32);
  RETURN_IF_FAILED(PutSequenceOutput(layer, out));
  out.U32(OutputAddress(node), 0);
  RETURN_IF_FAILED(PutExposedOutput(layer, 1, out));

  out.U32(0);
  for (const OpNode* way : {ways.input, ways.hidden, ways.static_input, ways.output})
    PutWayDescriptor(way, out);
  out.U32(context.ParamOffset(), RnnBlockBytes(layer, ways), layer.WeightBytes(ways.input));
  out.U32(layer.WeightBytes(ways.hidden), layer.WeightBytes(ways.static_input),
          kCodeBytes * ways.input->m_bias_count, layer.WeightBytes(ways.output));
  out.U32(kCodeBytes * ways.output->m_bias_count, node.m_id, 0, 0);

  RETURN_IF_FAILED(PutRnnBlock(layer, ways, context.params));
  context.EndBlock();
  return kOk;
}

Status WriteLSTMTable(const EntryContext& context) {
  const OpNode& node = context.node;
  const Recurrent layer = RecurrentOf(node, kLstmExposedStates);
  const uint32_t s = layer.has_static, e = layer.exposed;
  RETURN_IF_FAILED(CheckNextLayer(node));
  RETURN_IF_FAILED(CheckRecurrentBlobs(layer, kLstmExposedStates, LstmWayCount(layer)));

  ByteWriter& out = context.entry;
  const uint32_t output_dim = DimOf(node.m_output_blobs, 0, 3);
  out.U8(OpType::kLSTM, e, s, 0);
  out.U32(DimOf(node.m_input_blobs, 0, 1), s ? DimOf(node.m_input_blobs, 1, 1) : 0, output_dim);
  out.U32(output_dim, output_dim);
  for (const size_t first : {kLstmInputWays, kLstmHiddenWays, kLstmStaticWays})
    for (const size_t gate : kGateOrder) {
      const OpNode* way = LstmWay(layer, first + gate);
      out.U16(way ? way->m_data_delta : 0);
    }
  out.U16(layer.OutputDelta(0), e ? layer.OutputDelta(1) : kAbsent16,
          e ? layer.OutputDelta(2) : kAbsent16, 0);
  out.U32(0, 0);
  for (const size_t index : kLstmListing) PutSliceTriple(LstmWay(layer, index), out);

  if (e)
    out.U8(kCellStateInput[0], kCellStateInput[1], kCellStateInput[2], kCellStateInput[3]);
  else
    out.U8(kAbsent8, kAbsent8, kAbsent8, kAbsent8);
  out.U32(e ? InputAddress(node, s + 2) : kAbsent32);
  PutWayInput(LstmWay(layer, kLstmInputWays), out);
  out.U32(InputAddress(node, 0));
  PutWayInput(LstmWay(layer, kLstmHiddenWays), out);
  out.U32(e ? InputAddress(node, s + 1) : kAbsent32);
  PutWayInput(LstmWay(layer, kLstmStaticWays), out);
  out.U32(s ? InputAddress(node, 1) : kAbsent32);
  RETURN_IF_FAILED(PutSequenceOutput(layer, out));
  out.U32(OutputAddress(node), 0);
  RETURN_IF_FAILED(PutExposedOutput(layer, 1, out));
  out.U32(0);
  RETURN_IF_FAILED(PutExposedOutput(layer, 2, out));
  out.U32(0, 0);

  for (const size_t index : kLstmListing) PutWayDescriptor(LstmWay(layer, index), out);
  out.U32(context.ParamOffset(), LstmBlockBytes(layer));
  // The gates split every weight blob evenly, so the sizes of gate 0 hold for each.
  const OpNode& input = *layer.Way(kLstmInputWays);
  for (size_t gate = 0; gate < kLstmGates; ++gate)
    out.U32(layer.WeightBytes(&input), layer.WeightBytes(layer.Way(kLstmHiddenWays)),
            layer.WeightBytes(LstmWay(layer, kLstmStaticWays)), kCodeBytes * input.m_bias_count);
  out.U32(node.m_id, 0);

  RETURN_IF_FAILED(PutLstmBlock(layer, context.params));
  context.EndBlock();
  return kOk;
}

}  // namespace tarlen
