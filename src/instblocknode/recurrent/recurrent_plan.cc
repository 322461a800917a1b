/*
 * Checks a recurrent node and reduces it to the numbers that the emitters read: shapes, row
 * strides, addresses and the output format. PlanRecurrent copies the mode flags first, validates
 * dimensions, then resolves addresses and the input and output formats, and last derives the row
 * sizes that depend on them. Several cases leave a field at its default, so the plan passed in
 * should be a fresh one. IbdRowsOf and OutputUnitRow turn the finished numbers into table rows.
 */
#include "instblocknode/recurrent/recurrent_plan.h"

#include "global/log.h"
#include "instblocknode/framework/graph_queries.h"
#include "instblocknode/framework/input_buffer.h"
#include "opgraph/op_node.h"

namespace tarlen {
namespace {

// Float bounds are stored with 12 fractional bits.
constexpr float kFixedOneF = 4096.0f;

// The plan keeps the low 32 bits of its addresses; the initial cell state is the one address whose
// upper half is stored as well.
uint32_t Low(uint64_t addr) { return static_cast<uint32_t>(addr); }
uint32_t High(uint64_t addr) { return static_cast<uint32_t>(addr >> 32); }

// A 16-bit input needs 16-bit calculation, and 8-bit calculation takes 8 bits only from a network
// input.
Status PlanInputBytes(const OpNode& node, const RecurrentRules& rules, RecurrentPlan& plan) {
  // 32-bit input returns before the comparison with the calculation width, and an unknown mode
  // returns with input_bytes as it was.
  switch (node.m_data_bit_mode) {
    case DataBitMode::k16Bit:
      plan.input_bytes = 2;
      break;
    case DataBitMode::k32Bit:
      plan.input_bytes = kPointBytes;
      return kOk;
    case DataBitMode::k8Bit:
      plan.input_bytes = 1;
      break;
    default:
      return kOk;
  }
  // The message gives each mode as 0 for 8 bits and 1 for 16.
  const bool input16 = node.m_data_bit_mode == DataBitMode::k16Bit;
  const bool calc16 = node.m_calc_type == CalcType::k16Bit;
  // Equal widths pass. An 8-bit input under 16-bit calculation passes only if m_input_op is set,
  // and a 16-bit input under 8-bit calculation fails in every case, reported as modes 1 and 0.
  if (input16 == calc16 || (calc16 && node.m_input_op)) return kOk;
  return LOG_FAILURE(RecurrentStatus(rules, kRecurrentBitModeMismatch),
                     "ERROR: data bit mode(%d) does not match the calculate bit mode(%d).\n",
                     input16 ? 1 : 0, calc16 ? 1 : 0);
}

// A layer without a consumer is taken to keep its 32 bits.
void PlanOutputFormat(const OpNode& node, RecurrentPlan& plan) {
  // The first consumer alone decides the format; further ones are not looked at. Without a
  // consumer the delta stays 0 and consumer_is_fc stays false.
  DataBitMode mode = DataBitMode::k32Bit;
  if (!node.m_next_nodes.empty()) {
    const OpNode& consumer = *node.m_next_nodes.front();
    mode = consumer.m_data_bit_mode;
    plan.output_delta = consumer.m_data_delta;
    plan.consumer_is_fc = consumer.GetOpType() == OpType::kInnerProduct;
  }
  switch (mode) {
    case DataBitMode::k16Bit:
      plan.output_bytes = 2;
      plan.output_quant_mode = OUT_LINEAR32_TO_NONLINEAR16;
      break;
    case DataBitMode::k8Bit:
      // output_bytes is not set here: 8-bit output relies on the plan's default of 1.
      plan.output_quant_mode = OUT_LINEAR32_TO_NONLINEAR8;
      break;
    case DataBitMode::k32Bit:
      plan.output_bytes = kPointBytes;
      plan.output_quant_mode = OUT_NO_QUANT;
      break;
    default:
      break;
  }
}

// Inputs are expected in the order sequence, static input if there is one, initial hidden state,
// initial cell state. Outputs are the sequence, the final hidden state and the final cell state.
Status PlanAddresses(const OpNode& node, const RecurrentRules& rules, RecurrentPlan& plan) {
  const std::vector<uint64_t>& in = node.m_input_addrs;
  const std::vector<uint64_t>& out = node.m_output_addrs;
  const Status missing = RecurrentStatus(rules, kRecurrentMissingAddr);
  const int in_count = static_cast<int>(in.size()), out_count = static_cast<int>(out.size());
  if (in.empty() || out.empty())
    return LOG_FAILURE(missing, rules.missing_addr, in_count, out_count);
  plan.input_addr = Low(in[0]);
  plan.output_addr = Low(out[0]);
  plan.report = node.IsReported();

  // `next` is the index of the first state input: 1 without a static input, 2 with one.
  size_t next = 1;
  if (plan.static_input) {
    if (in.size() < 2) {
      return LOG_FAILURE(missing, rules.missing_static_addr, in_count, out_count);
    }
    plan.static_input_addr = Low(in[next++]);
  }
  if (!plan.expose_hidden) return kOk;
  // An RNN with a static input has next = 2 and one state input, so it needs at least 3 inputs and
  // 2 outputs. Checking both counts here covers each index used below.
  if (in.size() < next + rules.state_inputs || out.size() < rules.state_outputs)
    return LOG_FAILURE(missing, rules.missing_addr, in_count, out_count);
  plan.hidden_input_addr = Low(in[next]);
  plan.hidden_output_addr = Low(out[1]);
  if (rules.state_inputs > 1) {
    plan.cell_input_low = Low(in[next + 1]);
    plan.cell_input_high = High(in[next + 1]);
    plan.cell_output_addr = Low(out[2]);
  }
  return kOk;
}

}  // namespace

// The name is printed with %s, so a layer without one must be ruled out before any trace is
// written. The null test also comes first, which spares the lookup of the module's setting.
bool RecurrentRules::Traces() const {
  return trace_name != nullptr && IsTracing(DebugModule::kNet2Asm);
}

// Only the stored size follows the output's precision; the hidden row below always counts 4 bytes
// an element, whatever the consumer reads.
uint32_t RecurrentPlan::OutputStoreUnits() const {
  return AlignedUnits(hidden_dim * output_bytes, align);
}

uint32_t RecurrentPlan::HiddenStoreUnits() const {
  return AlignedUnits(hidden_dim * kPointBytes, align);
}

Status PlanRecurrent(const OpNode& node, const RecurrentRules& rules, RecurrentPlan& plan) {
  // These flags must be set before PlanAddresses, which uses them to decide how many addresses the
  // node has to supply.
  plan.expose_hidden = node.m_recurrent.expose_hidden;
  plan.static_input = node.m_recurrent.static_input;
  plan.batch_mode = node.IsBatchNode();
  if (node.m_calc_type > CalcType::k16Bit) {
    return LOG_FAILURE(RecurrentStatus(rules, kRecurrentBadCalcType),
                       "ERROR: calculate bit mode( %d ) error.\n",
                       static_cast<int>(node.m_calc_type));
  }

  const auto width = static_cast<uint32_t>(node.m_output_width);
  if (width > rules.max_dim) {
    return LOG_FAILURE(RecurrentStatus(rules, kRecurrentOutputTooWide), rules.output_too_wide,
                       static_cast<int>(width), static_cast<int>(rules.max_dim));
  }
  const RecurrentParams& shape = node.m_recurrent;
  // The three hidden dimensions are flattened into one vector, so 1 x 1 x 512 and 2 x 4 x 64 give
  // the same layer.
  const auto hidden = static_cast<uint32_t>(shape.hidden_h * shape.hidden_w * shape.hidden_c);
  const Status bad_hidden = RecurrentStatus(rules, kRecurrentHiddenTooWide);
  if (hidden > rules.max_dim) {
    return LOG_FAILURE(bad_hidden, rules.hidden_too_wide, static_cast<int>(hidden),
                       static_cast<int>(rules.max_dim));
  }
  // From here on the hidden size and the output width are the same number, and the code below uses
  // them interchangeably.
  if (hidden != width) {
    return LOG_FAILURE(bad_hidden, rules.hidden_not_output, static_cast<int>(hidden),
                       static_cast<int>(width));
  }
  plan.hidden_dim = hidden;

  RETURN_IF_FAILED(PlanAddresses(node, rules, plan));
  plan.extra_buffer_addr = node.m_extra_buffer_addr;
  LOG_TRACE(rules.Traces(), "%s::initialInputQuant function starts\n", rules.trace_name);
  RETURN_IF_FAILED(PlanInputBytes(node, rules, plan));
  LOG_TRACE(rules.Traces(), "%s::initialOutputQuant function starts\n", rules.trace_name);
  // The output format has to be known before the rest units and the output row size, both of which
  // multiply by output_bytes.
  PlanOutputFormat(node, plan);

  const uint32_t align = plan.align = static_cast<uint32_t>(node.m_align_bytes);
  plan.output_rest_units = RestUnits(width * plan.output_bytes, align);
  plan.hidden_rest_units = RestUnits(width * kPointBytes, align);
  plan.input_width = static_cast<uint32_t>(node.m_input_width);
  const auto input_size =
      static_cast<uint32_t>(node.m_input_width * node.m_input_channel * node.m_input_height);
  // Rows are padded to the alignment, and these padded sizes are the strides of all row addresses.
  // A width of 50 with 16-byte alignment takes 100 bytes rounded to 112 in 16-bit output, and 200
  // rounded to 208 as a 32-bit hidden row.
  plan.input_row_bytes = CeilAlign(input_size * plan.input_bytes, align);
  plan.hidden_row_bytes = CeilAlign(hidden * kPointBytes, align);
  plan.output_row_bytes = CeilAlign(width * plan.output_bytes, align);
  return kOk;
}

// `hidden` and `hidden_step` differ only in the width step, 0 against 1. `output` combines the
// 32-bit width of h with the stride of the output's own precision.
RecurrentIbdRows IbdRowsOf(const RecurrentPlan& plan) {
  const auto row = [](uint32_t din_width, uint32_t row_bytes, uint8_t step) {
    return IBDParaTableItem{
        .m_din_width = din_width, .m_align_bytes = UsedUnits(row_bytes), .m_width_step = step};
  };
  const uint32_t hidden_bytes = kPointBytes * plan.hidden_dim;
  return {
      .input = row(plan.input_width * plan.input_bytes, plan.input_row_bytes, 0),
      .hidden = row(hidden_bytes, plan.hidden_row_bytes, 0),
      .output = row(hidden_bytes, plan.output_row_bytes, 0),
      .hidden_step = row(hidden_bytes, plan.hidden_row_bytes, 1),
  };
}

// The rest units and beta are narrowed to 8 bits, so values above 255 would wrap. Bounds become
// fixed point by a factor of 4096 and are cut towards zero: 1.0 is stored as 4096.
DoutMivoParaTableItem OutputUnitRow(const OpNode& node, uint32_t c_addr_offset, uint32_t rest_units,
                                    float up_bound, float lower_bound, uint8_t range) {
  return {.m_dout_only_flag = 1,
          .m_dout_c_addr_offset = c_addr_offset,
          .m_rest_bytes = static_cast<uint8_t>(rest_units),
          .m_beta = static_cast<uint8_t>(node.m_dout_beta),
          .m_delta_a = node.m_dout_delta_a,
          .m_delta_b = node.m_dout_delta_b,
          .m_prelu_c = 0,
          .m_up_bound = static_cast<int32_t>(up_bound * kFixedOneF),
          .m_lower_bound = static_cast<int32_t>(lower_bound * kFixedOneF),
          .m_range = range};
}

}  // namespace tarlen
