#include "instblocknode/activation/eltwise_block_node.h"

#include "global/switches.h"

namespace tarlen {
namespace {

constexpr Status kNotTwoInputs{0xB1B01};
constexpr Status kBadAddressCount{0xB1B02};
constexpr Status kBadCoefficients{0xB1B03};
constexpr Status kBadLayout{0xB1B04};
constexpr Status kInconsistentConsumer{0xB1B05};
constexpr Status kTooWide{0xB1B07};

// Room for two slices of each input.
constexpr uint32_t kBlockPoints = kIbdTotalPoints / 2;
constexpr uint32_t kSecondInputSlice = 2;

constexpr const char* kOperationNames[] = {"PRODUCT", "SUM", "MAX"};

const char* NameOf(EltwiseOperation operation) {
  const auto index = static_cast<size_t>(operation);
  return index < std::size(kOperationNames) ? kOperationNames[index] : "";
}

}  // namespace

EltwiseBlockNode::EltwiseBlockNode(OpNode& op_node, GPRManager& gprs)
    : VectorBlockNode(op_node, gprs), m_op{VectorOp::kPairSum} {
  m_op.relu = op_node.m_af_type != ActivationType::kNone;
  switch (op_node.m_eltwise.operation) {
    case EltwiseOperation::kProd:
      m_op.kind = VectorOp::kPairProduct;
      break;
    case EltwiseOperation::kSum:
      m_op.kind = VectorOp::kPairSum;
      break;
    case EltwiseOperation::kMax:
      m_op.kind = VectorOp::kPairMax;
      break;
  }
}

Status EltwiseBlockNode::GenInstForBlock() {
  const bool trace = IsTracing(DebugModule::kNet2Asm);
  const OpNode& node = m_op_node;
  LOG_TRACE(trace, "begin eltwise instruction generating....\n");
  RETURN_IF_FAILED(Analyse());
  RETURN_IF_FAILED(RunCheck());
  const auto working_regs = GetRegs();
  LOG_TRACE(trace, "input c: %d, input h: %d, input w: %d, bond type: %d\n", node.m_input_channel,
            node.m_input_height, node.m_input_width, static_cast<int>(node.m_bond_type));
  LOG_TRACE(trace, "eltwise calc operation %s\n", NameOf(node.m_eltwise.operation));

  Pulse(FLAG_REG_LAYRE_BEGIN);
  const auto input_addr_regs = TakeGprs<2>();
  m_input_addr_regs = {input_addr_regs[0], input_addr_regs[1]};
  GenOutputAddr(m_regs.store.addr, m_regs.store_carry);
  LoadVpuDoutRow(/*rest_units=*/0);
  if (!m_plain) GenGprMoveInstImm(m_regs.addend, 0);

  const uint32_t width = node.m_input_width;
  if (width > kBlockPoints)
    return LOG_FAILURE(kTooWide, "the width should be smaller than ibd total points.\n");
  const RowBlocks blocks = CutRows(kBlockPoints);
  LOG_TRACE(trace, "number of maps in ibd: %d, loop rounds: %d\n", blocks.rows, blocks.count);
  RETURN_IF_FAILED(
      PlanInputLines({.vector_element_bytes = InputElementBytes(),
                      .bad_layout = kBadLayout,
                      .bad_bond_message = "map bond 4 is not supported for reshape.\n"}));

  for (size_t input = 0; input < m_input_addr_regs.size(); ++input)
    GenInputAddr(m_input_addr_regs[input], m_regs.load.ddr_high, input);
  ResetLoadRegs();
  LoadVpuIbdRow(m_ibd_row_bytes);
  GenInputLoads(blocks.rows);
  WaitForLoad();
  SwapHalves();

  // Block k + 1 loads into one half while block k is computed and stored from the other.
  for (uint32_t next = 1; next < blocks.count; ++next) {
    if (!m_plain) GenCoefficientPass(blocks.rows);
    GenInputLoads(blocks.RowsOf(next));
    GenDataStoreForBlock(m_op, blocks.rows, /*report=*/false);
    WaitForPass();
    SwapHalves();
  }
  if (!m_plain) GenCoefficientPass(blocks.last_rows);
  RETURN_IF_FAILED(GenLastBlock(m_op, blocks.last_rows));

  Pulse(FLAG_REG_LAYER_END);
  SetDebugInfo();
  return kOk;
}

Status EltwiseBlockNode::RunCheck() {
  const OpNode& node = m_op_node;
  if (node.m_prev_nodes.size() != 2)
    return LOG_FAILURE(kNotTwoInputs, "the map add could only be performed on two nodes.\n");
  if (node.m_output_addrs.size() != 1 || node.m_input_addrs.size() != 2 ||
      node.m_input_deltas.size() != 2 || node.m_input_blobs.size() < 2)
    return LOG_FAILURE(kBadAddressCount,
                       "Layer[%s] the input number should be two while output one.\n",
                       GetName().c_str());

  const std::vector<double>& coeffs = node.m_eltwise.coeffs;
  if (coeffs.empty()) {
    m_plain = true;
  } else if (coeffs.size() == 2) {
    if (node.m_eltwise.operation != EltwiseOperation::kSum)
      return LOG_FAILURE(kBadCoefficients, "op %s with two input cofficients.\n",
                         NameOf(node.m_eltwise.operation));
    m_plain = coeffs[0] == 1.0 && coeffs[1] == 1.0;
  } else {
    return LOG_FAILURE(kBadCoefficients, "the input cofficient number can't be one.\n");
  }
  return kOk;
}

void EltwiseBlockNode::GenInputLoads(uint32_t rows) {
  for (uint32_t input = 0; input < m_input_addr_regs.size(); ++input) {
    const GprId addr = m_input_addr_regs[input];
    GenGprMoveInst(m_regs.load.ddr_low, addr);
    GenGprMoveInstImm(m_regs.load.ddr_offset, 1);
    m_input.Rewind();
    GenDataLoadForBlock(rows, m_op_node.m_input_deltas[input], input * kSecondInputSlice,
                        /*report=*/input == 1);
    GenGprMoveInst(addr, m_regs.load.ddr_low);
  }
}

// Scales each input in place, through the other half.
void EltwiseBlockNode::GenCoefficientPass(uint32_t rows) {
  const std::vector<double>& coeffs = m_op_node.m_eltwise.coeffs;
  for (uint32_t input = 0; input < coeffs.size(); ++input) {
    GenGprMoveInstFloat(m_regs.factor, static_cast<float>(coeffs[input]));
    const uint32_t slice = input * kSecondInputSlice;
    GenInstForM2M({VectorOp::kMultiplyAdd}, rows, slice, slice);
    WaitForPass();
  }
  SwapHalves();
}

bool EltwiseBlockNode::StoresVector(const VectorOp& /*op*/) {
  const bool as_vector = m_op_node.m_bond_type == BondType::kBond0;
  const OpNode* consumer = FirstConsumer();
  const BondType expected = as_vector ? BondType::kBond0 : BondType::kBond1;
  if (consumer && consumer->m_bond_type != expected) {
    Fail(LOG_FAILURE(kInconsistentConsumer,
                     as_vector
                         ? "the input data is a vector, inconsistent with next layer input.\n"
                         : "the input data is a tensor, inconsistent with next layer input.\n"));
  }
  return as_vector;
}

}  // namespace tarlen
