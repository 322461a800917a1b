#include "isa/instructions.h"

#include "global/log.h"

namespace tarlen {

InstructionBase* InstructionBase::GetTarget() const {
  if (const auto* jump = As<GotoInst>()) return jump->target;
  if (const auto* jump = As<GotoConInst>()) return jump->target;
  return nullptr;
}

void InstructionBase::SetTarget(InstructionBase* target) {
  if (auto* jump = As<GotoInst>()) jump->target = target;
  if (auto* jump = As<GotoConInst>()) jump->target = target;
}

uint32_t InstructionBase::GetTargetAddr() const {
  if (const auto* jump = As<GotoInst>()) return jump->target_addr;
  if (const auto* jump = As<GotoConInst>()) return jump->target_addr;
  return 0;
}

void InstructionBase::SetTargetAddr(uint32_t addr) {
  if (auto* jump = As<GotoInst>()) jump->target_addr = addr;
  if (auto* jump = As<GotoConInst>()) jump->target_addr = addr;
}

void InstructionBase::SetImmediate(uint32_t value) {
  if (auto* move = As<GPRMoveInst>()) {
    move->src_addr = value;
    move->mode_flag = IMMED_TO_GPR;
  }
}

Status VLutFields::SetRange(uint32_t range) {
  constexpr uint32_t kMaxRange = 18;
  if (range > kMaxRange)
    return LOG_FAILURE(kFailure, "ERROR: range should be less then 19, now it is %d in %s:%d.\n",
                       range, "isa/vlut_inst", __LINE__);
  m_range = range;
  return kOk;
}

}  // namespace tarlen
