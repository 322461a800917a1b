#include "instblocknode/activation/log_block_node.h"

#include <cmath>

namespace tarlen {
namespace {

constexpr Status kBadLayout{0xB0F01};
constexpr Status kBadBase{0xB0F05};
constexpr Status kBadAddressCount{0xB0F06};
constexpr Status kTooWide{0xB0F08};

constexpr InputRules kInputRules{.too_wide = kTooWide,
                                 .bad_layout = kBadLayout,
                                 .bad_bond_message = "bond type not supported for exp.\n"};

constexpr double kNaturalBase = -1.0;

}  // namespace

Status LogBlockNode::GenInstForBlock() {
  RETURN_IF_FAILED(Analyse());
  const auto working_regs = GetRegs();
  Pulse(FLAG_REG_LAYRE_BEGIN);
  LoadTable(AddrKind::kLogTable);
  RETURN_IF_FAILED(RunCheck());

  GenOutputAddr(m_regs.store.addr, m_regs.store_carry);
  const double base = m_op_node.m_log.base;
  const auto factor = static_cast<float>(base == kNaturalBase ? 1.0 : 1.0 / std::log(base));
  LoadVpuDoutRow(/*rest_units=*/0);

  const auto gen_passes = [this, factor](uint32_t rows) { GenLogPasses(rows, factor); };
  RETURN_IF_FAILED(GenRowPipeline(kInputRules, {VectorOp::kMultiplyAdd}, gen_passes));

  Pulse(FLAG_REG_LAYER_END);
  SetDebugInfo();
  return kOk;
}

Status LogBlockNode::RunCheck() const {
  if (!HasOneInputAndOutput())
    return LOG_FAILURE(kBadAddressCount, "the input/output number should be one.\n");
  if (m_op_node.m_log.base <= 0.0 && m_op_node.m_log.base != kNaturalBase)
    return LOG_FAILURE(kBadBase, "log base should be a positive number.\n");
  return kOk;
}

// Leaves the coefficients of the last multiply-add, which stores the result or hands it over.
void LogBlockNode::GenLogPasses(uint32_t rows, float factor) {
  const ExpLogParams& params = m_op_node.m_log;
  GenGprMoveInstFloat(m_regs.addend, static_cast<float>(params.shift));
  GenGprMoveInstFloat(m_regs.factor, static_cast<float>(params.scale));
  GenPass({VectorOp::kMultiplyAdd}, rows);
  GenPass({VectorOp::kLog}, rows);

  GenGprMoveInstImm(m_regs.addend, 0);
  GenGprMoveInstFloat(m_regs.factor, factor);
}

}  // namespace tarlen
