/*
 * Generates a reshape by checking the new shape and then running the inherited row pipeline with a
 * vector operation that changes no element. RunCheck fills the geometry that the later width test
 * reads, so it has to come first.
 */
#include "instblocknode/movement/reshape_block_node.h"

namespace tarlen {
namespace {

constexpr Status kBadInputLayout{0xB2701};
constexpr Status kBadRank{0xB2702};
constexpr Status kBadConsumerBond{0xB2705};
constexpr Status kSizeChanged{0xB2706};
constexpr Status kBadAddressCount{0xB2707};
constexpr Status kTooWide{0xB2709};

}  // namespace

Status ReshapeBlockNode::GenInstForBlock() {
  RETURN_IF_FAILED(Analyse());
  const auto working_regs = GetRegs();
  Geometry geometry;
  RETURN_IF_FAILED(RunCheck(geometry));

  Pulse(FLAG_REG_LAYRE_BEGIN);
  GenOutputAddr(m_regs.store.addr, m_regs.store_carry);
  LoadVpuDoutRow(/*rest_units=*/0);

  // The limit applies only when `m_m2m_flag` is clear, and a width equal to kIbdTotalPoints still
  // passes.
  if (!m_op_node.m_m2m_flag && geometry.width > kIbdTotalPoints)
    return LOG_FAILURE(kTooWide, "Layer[%s] width[%d] should be smaller than ibd ram[%d]\n",
                       GetName().c_str(), geometry.width, kIbdTotalPoints);
  const InputRules rules{.vector_element_bytes = InputElementBytes(),
                         .too_wide = kTooWide,
                         .bad_layout = kBadInputLayout,
                         .bad_bond_message = "map bond 4 is not supported for reshape.\n"};
  RETURN_IF_FAILED(GenRowPipeline(rules, {VectorOp::kNop}));

  Pulse(FLAG_REG_LAYER_END);
  SetDebugInfo();
  return kOk;
}

Status ReshapeBlockNode::RunCheck(Geometry& geometry) const {
  const std::vector<int32_t>& dims = m_op_node.m_reshape.dims;
  if (dims.size() < 2 || dims.size() > 4)
    return LOG_FAILURE(kBadRank, "reshape dimensions incorrect.\n");
  // The batch dimension is dropped and missing dimensions count as 1: {1, 512, 7} becomes 512 x 7
  // x 1 in kBond1, while {1, 4096} becomes a vector of 4096 channels in kBond0.
  geometry = {.channel = static_cast<uint32_t>(dims[1]),
              .height = dims.size() > 2 ? static_cast<uint32_t>(dims[2]) : 1,
              .width = dims.size() > 3 ? static_cast<uint32_t>(dims[3]) : 1,
              .bond = dims.size() == 2 ? BondType::kBond0 : BondType::kBond1};

  if (!m_op_node.m_next_nodes.empty() && !CheckNextBondType(m_op_node, geometry.bond))
    return LOG_FAILURE(kBadConsumerBond, "the next bond type should be %d while blob size is %d.\n",
                       static_cast<int>(geometry.bond), static_cast<int>(dims.size()));
  // Only the element count has to match: an input of 64 x 7 x 7 may become 3136 channels, but not
  // 3000.
  if (m_op_node.m_input_data_size != geometry.channel * geometry.height * geometry.width)
    return LOG_FAILURE(kSizeChanged, "reshape can not change data size.\n");
  if (!HasOneInputAndOutput())
    return LOG_FAILURE(kBadAddressCount, "the input/output number should be one.\n");
  return kOk;
}

}  // namespace tarlen
