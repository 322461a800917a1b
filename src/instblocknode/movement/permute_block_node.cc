#include "instblocknode/movement/permute_block_node.h"

namespace tarlen {
namespace {

constexpr Status kBitModesDiffer{0xB1F01};
constexpr Status kUnsupported{0xB1F02};
constexpr Status kBadAddressCount{0xB1F03};
constexpr Status kBadBond{0xB1F04};
constexpr Status kBadShape{0xB1F05};

}  // namespace

Status PermuteBlockNode::GenInstForBlock() {
  Pulse(FLAG_REG_LAYRE_BEGIN);
  RETURN_IF_FAILED(RunChecks());
  GprVariable in_addr(*this), out_addr(*this);
  const bool is_0231 = m_op_node.IsPermute0231();
  if (is_0231) {
    RETURN_IF_FAILED(SetUpQuantizationModesVpu());
    InitParametersFor0231(in_addr, out_addr);
    GenInstForBlockFor0231(in_addr, out_addr);
  } else {
    RETURN_IF_FAILED(SetUpQuantizationModesMivo());
    RETURN_IF_FAILED(InitParametersFor0312(in_addr, out_addr));
    if (m_plan.whole_map)
      GenInstForBlockFor0312WholeMap(in_addr, out_addr);
    else
      GenInstForBlockFor0312Slice(in_addr, out_addr);
  }
  Pulse(FLAG_REG_LAYER_END);
  SetDebugInfo(is_0231);
  return kOk;
}

Status PermuteBlockNode::RunChecks() const {
  const OpNode& node = m_op_node;
  if (node.m_input_op)
    return LOG_FAILURE(kUnsupported,
                       "Permute block node does not support linear 8-bit input for now.\n");
  if (node.m_next_nodes.empty()) {
    if (node.m_report_flag != ReportFlag::kToHost)
      LOG_ERROR("We must report to the user when there is no next layer.\n");
    return LOG_FAILURE(kUnsupported, "Permute block node cannot be a final output node.\n");
  }
  if (node.m_output_addrs.size() != 1 || node.m_input_addrs.size() != 1)
    return LOG_FAILURE(kBadAddressCount, "Permute allows only one input and one output.\n");
  if (FirstConsumer()->m_bond_type != BondType::kBond1 || node.m_bond_type != BondType::kBond1)
    return LOG_FAILURE(kBadBond, "Permute only support BOND_1 data type .\n");
  if (!node.IsPermute0231() && !node.IsPermute0312())
    return LOG_FAILURE(kUnsupported,
                       "Permute can only support (0,1,2,3) -> (0,2,3,1) and (0,1,2,3) -> "
                       "(0,3,1,2)permutation order.\n");
  const auto channel = static_cast<uint32_t>(node.m_input_channel);
  const auto height = static_cast<uint32_t>(node.m_input_height);
  const auto width = static_cast<uint32_t>(node.m_input_width);
  if (channel * height * width == 0) return LOG_FAILURE(kBadShape, "Shape cannot be empty.\n");
  if (width > kPermuteMaxWidth)
    return LOG_FAILURE(kBadShape, "Layer[%s]'s intput width should not greater than %d.\n",
                       GetName().c_str(), kPermuteMaxWidth);
  return kOk;
}

// Order 0231 moves elements and never converts them.
Status PermuteBlockNode::SetUpQuantizationModesVpu() {
  const DataBitMode in = m_op_node.m_data_bit_mode;
  const DataBitMode out = FirstConsumer()->m_data_bit_mode;
  m_plan.in_elem_bytes = BytesPerElement(in);
  m_plan.out_elem_bytes = BytesPerElement(out);
  m_out_quant_delta = 0;
  if (in != out)
    return LOG_FAILURE(
        kBitModesDiffer,
        "Layer[%s] input data bit mode[%d] and output data bit mode[%d] must be the same.\n",
        GetName().c_str(), static_cast<int>(in), static_cast<int>(out));
  m_plan.work_elem_bytes = m_plan.in_elem_bytes;
  m_in_quant_mode = IN_NO_QUANT;
  m_in_quant_delta = 0;
  return kOk;
}

// Order 0312 loads without conversion, but narrows 32-bit input to what the engines compute in.
Status PermuteBlockNode::SetUpQuantizationModesMivo() {
  VpuQuant quant;
  RETURN_IF_FAILED(SetQuantModeForVpu(quant));
  m_out_quant_mode = quant.out_mode;
  m_out_quant_delta = quant.out_delta;
  m_in_quant_mode = IN_NO_QUANT;
  m_in_quant_delta = 0;
  switch (m_op_node.m_data_bit_mode) {
    case DataBitMode::k8Bit:
      m_plan.calc_mode = 0;
      m_plan.in_elem_bytes = m_plan.work_elem_bytes = 1;
      break;
    case DataBitMode::k16Bit:
      m_plan.calc_mode = 1;
      m_plan.in_elem_bytes = m_plan.work_elem_bytes = 2;
      break;
    default: {
      const bool narrow_to_8bit = m_op_node.m_calc_type == CalcType::k8Bit;
      m_plan.calc_mode = static_cast<uint32_t>(m_op_node.m_calc_type);
      m_plan.in_elem_bytes = 4;
      m_in_quant_delta = m_op_node.m_input_deltas.empty() ? 0 : m_op_node.m_input_deltas.front();
      m_plan.work_elem_bytes = narrow_to_8bit ? 1 : 2;
      m_in_quant_mode = narrow_to_8bit ? IN_LINEAR32_TO_NONLINEAR8 : IN_LINEAR32_TO_NONLINEAR16;
    }
  }
  m_plan.out_elem_bytes = BytesPerElement(FirstConsumer()->m_data_bit_mode);
  return kOk;
}

void PermuteBlockNode::SetDebugInfo(bool is_0231) {
  DebugInfo& info = AddDebugInfo();
  info.m_result_w = m_plan.out.width;
  info.m_result_h = m_plan.out.height;
  info.m_result_c = m_plan.out.channel;
  info.m_data_width = m_plan.out_elem_bytes;
  info.m_m2m_flag = m_op_node.m_m2m_flag;
  info.m_row_ddr_size = CeilAlign(m_plan.out.width * m_plan.out_elem_bytes, m_plan.out_align);
  info.m_batch_flag = !is_0231;
  info.m_output_delta = is_0231 ? FirstConsumer()->m_data_delta : m_out_quant_delta;
}

void PermuteBlockNode::InitIbdTableLoad() { LoadVpuIbdRow(m_plan.in_row_bytes); }

}  // namespace tarlen
