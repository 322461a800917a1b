/*
 * Cuts the weight matrix of an inner product by the sizes in the node's slicing and passes the
 * blocks to the sink, finishing one range of inputs before the next. LayOutFc checks the totals,
 * records the block counts, and stores the full ranges and then the last one. For each block,
 * areas are built as four quarters in sequence, which DealQuarters then interleaves into lines.
 * Area sizes must therefore be whole lines.
 */
#include "memory/weights/fc_layout.h"

#include "global/log.h"

namespace tarlen {
namespace {

constexpr size_t kBiasBytes = 4;

struct Range {
  size_t first, count;
};

// A size of 0 stands for a single block.
size_t CountBlocks(size_t total, size_t block) { return block ? CountGroups(total, block) : 1; }

class FcLayout {
 public:
  explicit FcLayout(const OpNode& node)
      : m_node(node), m_is_8bit(node.m_calc_type == CalcType::k8Bit) {
    // Behind a recurrent layer, each row is one time step.
    const bool per_row = !node.m_prev_nodes.empty() && node.m_prev_nodes.front()->IsRecurrentOp();
    m_inputs = per_row
                   ? node.m_input_width
                   : size_t{1} * node.m_input_channel * node.m_input_height * node.m_input_width;
    m_outputs = per_row ? node.m_output_width : node.m_output_channel;
  }

  size_t Inputs() const { return m_inputs; }
  size_t Outputs() const { return m_outputs; }

  // All blocks of outputs that belong to one block of inputs.
  Status StoreRow(Range inputs, size_t block_outputs, size_t last_outputs, bool with_bias,
                  const BlockSink& store) const {
    const size_t count = CountBlocks(m_outputs, block_outputs);
    for (size_t i = 0; i < count; ++i) {
      // The last block takes its size from the slicing: blocks of 64 with a last one of 36 give
      // {0, 64} and {64, 36}. A block size of 0 gives one block that starts at 0 and holds
      // `last_outputs`.
      const Range outputs{i * block_outputs, i + 1 < count ? block_outputs : last_outputs};
      // An empty block fails here. The range check after it holds the slicing against the layer's
      // shape, since the weight and bias readers below do not check their indices.
      RETURN_IF_FAILED(CheckParamCounts(m_node, outputs.count * inputs.count, 0));
      if (outputs.first + outputs.count > m_outputs || inputs.first + inputs.count > m_inputs)
        return LOG_FAILURE(kParamDataMissing, "null point error!\n");

      ParamBytes block;
      if (with_bias) DealQuarters(Biases(outputs), block);
      // Taken before the weights are appended, so it covers the biases with their padding, and is
      // 0 without biases.
      const size_t bias_bytes = block.size();
      DealQuarters(m_is_8bit ? Weights8(outputs, inputs) : Weights16(outputs, inputs), block);
      RETURN_IF_FAILED(CheckBlockSize(m_node, block.size()));
      RETURN_IF_FAILED(store(block, bias_bytes));
    }
    return kOk;
  }

 private:
  const uint16_t* RowStart(size_t output, Range inputs) const {
    // Plain weights lie output by output, transposed ones input by input. With 4 inputs and 3
    // outputs, the weight of output 1 and input 2 is at 1 * 4 + 2 = 6, or transposed at 1 + 2 * 3
    // = 7.
    return &m_node.m_quant_weight[output * (m_node.m_fc.transpose ? 1 : m_inputs) +
                                  inputs.first * InputStep()];
  }
  size_t InputStep() const { return m_node.m_fc.transpose ? m_outputs : 1; }

  // In 8 bit the outputs go to the four columns in turn; in 16 bit they follow one another.
  size_t OffsetOf(size_t output, size_t bytes_each, const ParamBytes& area) const {
    if (!m_is_8bit) return output * bytes_each;
    // In an area of 128 bytes with rows of 16, output 5 is the second row of the second quarter:
    // 32 + 16 = 48.
    return output % kParamColumns * (area.size() / kParamColumns) +
           output / kParamColumns * bytes_each;
  }

  ParamBytes Biases(Range outputs) const {
    // The padding behind the last bias stays zero, unlike that of the weights.
    ParamBytes area(AlignUp(outputs.count * kBiasBytes, kParamLineBytes));
    for (size_t o = 0; o < outputs.count; ++o)
      StoreU32(&area[OffsetOf(o, kBiasBytes, area)], m_node.m_quant_bias[outputs.first + o]);
    return area;
  }

  ParamBytes Weights8(Range outputs, Range inputs) const {
    const size_t row_bytes = AlignUp(inputs.count, kParamColumnBytes), step = InputStep();
    // Rounding the outputs up to four gives each quarter whole rows. Five outputs of 20 inputs
    // make rows of 32 bytes and an area of 256, where output 4 starts at 32.
    ParamBytes area(AlignUp(outputs.count, kParamColumns) * row_bytes, kAbsent8);
    for (size_t o = 0; o < outputs.count; ++o) {
      const uint16_t* codes = RowStart(outputs.first + o, inputs);
      uint8_t* row = &area[OffsetOf(o, row_bytes, area)];
      for (size_t i = 0; i < inputs.count; ++i) row[i] = codes[i * step];
    }
    return area;
  }

  ParamBytes Weights16(Range outputs, Range inputs) const {
    const size_t row_bytes = AlignUp(inputs.count * sizeof(uint16_t), kParamColumnBytes);
    const size_t step = InputStep();
    // Only the total is rounded to a line here, so a row may run on from one column into the next.
    // Five rows of 32 bytes make 192, a quarter is 48, and output 1 at 32 spans the first two.
    ParamBytes area = AbsentWeights16(AlignUp(outputs.count * row_bytes, kParamLineBytes));
    for (size_t o = 0; o < outputs.count; ++o) {
      const uint16_t* codes = RowStart(outputs.first + o, inputs);
      uint8_t* row = &area[OffsetOf(o, row_bytes, area)];
      for (size_t i = 0; i < inputs.count; ++i)
        StoreU16(row + i * sizeof(uint16_t), codes[i * step]);
    }
    return area;
  }

  const OpNode& m_node;
  bool m_is_8bit;
  size_t m_inputs, m_outputs;
};

}  // namespace

Status LayOutFc(OpNode& node, const BlockSink& store) {
  // The weight sub-nodes of a recurrent layer lose their producers after calibration.
  const bool sub_node = node.m_recurrent.para_type != kNotRecurrentSubNode;
  if (node.m_prev_nodes.empty() && !sub_node)
    return LOG_FAILURE(kParamListEmpty, "vector is empty!\n");
  const FcLayout layout(node);
  const size_t outputs = layout.Outputs();
  RETURN_IF_FAILED(
      CheckParamCounts(node, layout.Inputs() * outputs, node.m_has_bias ? outputs : 0));

  FcSlicing& cut = node.m_fc.slicing;
  const size_t block_inputs = cut.data_per_block;
  // The last range is kept apart because it has its own cut and the biases. With 1000 inputs in
  // blocks of 400 there are two full ranges, and the tail starts at 800.
  const size_t full_rows = CountBlocks(layout.Inputs(), block_inputs) - 1;
  const size_t tail_blocks = CountBlocks(outputs, cut.lb_column_per_para);
  // Without full ranges the tail's count takes the place of the main one, and the tail count is 0.
  cut.out_block_num = full_rows > 0 ? CountBlocks(outputs, cut.column_per_para) : tail_blocks;
  cut.tail_out_block_num = full_rows > 0 ? tail_blocks : 0;

  for (size_t row = 0; row < full_rows; ++row) {
    RETURN_IF_FAILED(layout.StoreRow({row * block_inputs, block_inputs}, cut.column_per_para,
                                     cut.last_column_per_para, false, store));
  }
  const Range tail{full_rows * block_inputs, static_cast<size_t>(cut.last_data_per_block)};
  return layout.StoreRow(tail, cut.lb_column_per_para, cut.lb_last_column_per_para, node.m_has_bias,
                         store);
}

}  // namespace tarlen
