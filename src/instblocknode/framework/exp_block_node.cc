/*
 * Computes base^(scale * x + shift) as a power of e, so one exponential table serves every base.
 * The logarithm of the base is folded into the two coefficients at generation time; the program
 * then runs a multiply-add pass for the exponent and an exponential operation on the result.
 */
#include "instblocknode/framework/exp_block_node.h"

#include <cmath>

namespace tarlen {
namespace {

constexpr Status kBadLayout{0xB0E01};
constexpr Status kBadBase{0xB0E05};
constexpr Status kBadAddressCount{0xB0E06};
constexpr Status kTooWide{0xB0E08};

constexpr InputRules kInputRules{.too_wide = kTooWide,
                                 .bad_layout = kBadLayout,
                                 .bad_bond_message = "bond type not supported for exp.\n"};

constexpr double kNaturalBase = -1.0;

}  // namespace

Status ExpBlockNode::GenInstForBlock() {
  RETURN_IF_FAILED(Analyse());
  // Checked before the coefficients are made, because GenCoefficients takes the logarithm of the
  // base.
  RETURN_IF_FAILED(RunCheck());
  const auto working_regs = GetRegs();

  Pulse(FLAG_REG_LAYRE_BEGIN);
  LoadTable(AddrKind::kExpTable);
  GenOutputAddr(m_regs.store.addr, m_regs.store_carry);
  GenCoefficients();
  LoadVpuDoutRow(/*rest_units=*/0);

  const auto gen_exponent = [this](uint32_t rows) { GenPass({VectorOp::kMultiplyAdd}, rows); };
  RETURN_IF_FAILED(GenRowPipeline(kInputRules, {VectorOp::kExp}, gen_exponent));

  Pulse(FLAG_REG_LAYER_END);
  SetDebugInfo();
  return kOk;
}

Status ExpBlockNode::RunCheck() const {
  if (!HasOneInputAndOutput())
    return LOG_FAILURE(kBadAddressCount, "the input/output number should be one.\n");
  if (m_op_node.m_exp.base <= 0.0 && m_op_node.m_exp.base != kNaturalBase)
    return LOG_FAILURE(kBadBase, "exp base should be a positive number.\n");
  return kOk;
}

void ExpBlockNode::GenCoefficients() {
  const ExpLogParams& params = m_op_node.m_exp;
  // For base 2, scale 3 and shift 1 the factor is about 2.079 and the addend 0.693. An input of 1
  // then gives e^2.773, which is 16, or 2^4.
  const double log_base = params.base == kNaturalBase ? 1.0 : std::log(params.base);
  GenGprMoveInstFloat(m_regs.addend, static_cast<float>(log_base * params.shift));
  GenGprMoveInstFloat(m_regs.factor, static_cast<float>(log_base * params.scale));
}

}  // namespace tarlen
