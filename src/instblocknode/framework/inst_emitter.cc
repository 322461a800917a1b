#include "instblocknode/framework/inst_emitter.h"

#include <utility>

#include "global/log.h"

namespace tarlen {

// Instantiated here, once, so that the generators do not each compile every instruction class.
template <typename T>
InstructionBase* InstEmitter::Emit(const typename T::Fields& fields) {
  return AddInst(std::unique_ptr<InstructionBase>(new T(fields)));
}

#define TARLEN_EMIT(opcode, mnemonic, Class, Fields) \
  template InstructionBase* InstEmitter::Emit<Class>(const Fields&);
TARLEN_INSTRUCTIONS(TARLEN_EMIT)
#undef TARLEN_EMIT

InstEmitter::InstEmitter() = default;
InstEmitter::~InstEmitter() = default;

void InstEmitter::Fail(Status status) {
  if (m_status == kOk) m_status = status;
}

Status InstEmitter::Finish() {
  if (m_status == kOk && !m_landing_jumps.empty())
    Fail(LOG_FAILURE(kJumpTargetNotFound, "goto destination is not found.\n"));
  return m_status;
}

void InstEmitter::AppendInstList(InstStream& stream) const {
  for (const auto& inst : m_inst_list) stream.push_back(inst.get());
}

InstructionBase* InstEmitter::GetLastInst() const {
  return m_inst_list.empty() ? nullptr : m_inst_list.back().get();
}

InstructionBase* InstEmitter::AddInst(std::unique_ptr<InstructionBase> inst) {
  for (InstructionBase* jump : m_landing_jumps) jump->SetTarget(inst.get());
  m_landing_jumps.clear();
  return InsertInst(m_inst_list.size(), std::move(inst));
}

InstructionBase* InstEmitter::InsertInst(size_t position, std::unique_ptr<InstructionBase> inst) {
  if (position > 0) m_inst_list[position - 1]->SetNext(inst.get());
  inst->SetNext(position < m_inst_list.size() ? m_inst_list[position].get() : nullptr);
  return m_inst_list.insert(m_inst_list.begin() + position, std::move(inst))->get();
}

void InstEmitter::TakeInsts(InstEmitter& other) {
  for (auto& inst : std::exchange(other.m_inst_list, {})) AddInst(std::move(inst));
  for (InstructionBase* jump : std::exchange(other.m_landing_jumps, {})) Land(jump);
  Fail(other.m_status);
}

JumpTarget InstEmitter::Here() const {
  JumpTarget here;
  here.m_position = m_inst_list.size();
  return here;
}

void InstEmitter::Land(InstructionBase* jump) {
  if (jump) m_landing_jumps.push_back(jump);
}

InstructionBase* InstEmitter::Aim(InstructionBase* jump, const JumpTarget& target) const {
  jump->SetTarget(target.m_position ? m_inst_list[*target.m_position].get() : target.m_inst);
  return jump;
}

InstructionBase* InstEmitter::GenDataLoadInst(const LoadRegs& regs, const LoadOptions& options) {
  return Emit<DataLoadInst>({regs.ram_addr, regs.len, regs.ddr_low, regs.ddr_high, regs.ddr_offset,
                             options.in_mode, options.mask_start, options.mask, options.quant_mode,
                             options.quant_delta, options.data_mode, options.addr_mode,
                             options.report_flag});
}

InstructionBase* InstEmitter::GenDataStoreInst(const StoreRegs& regs, const StoreOptions& options) {
  return Emit<DataStoreInst>({regs.addr, regs.len, regs.height, regs.width, regs.batch_num,
                              options.bond, options.output_mode, options.quant_mode,
                              options.quant_delta, options.data_mode, options.para_flag,
                              options.af_type, options.report_flag, options.upload_flag});
}

InstructionBase* InstEmitter::GenImageLoadInst(GprId ram_addr, GprId len, GprId ddr_low,
                                               GprId ddr_high, ImageMode mode, bool report) {
  if (mode < RGB565_B_LOW) {
    Fail(RUN_FAILURE_IN_FILE(kFailure));
    return nullptr;
  }
  return GenImageLoadInstUv(ram_addr, len, ddr_low, ddr_high, REG_FLX_00, REG_FLX_00, mode, report);
}

InstructionBase* InstEmitter::GenVLutInst(GprId len, GprId src, Mask2 mask, GprId upper_bound,
                                          GprId lower_bound, uint32_t range, bool relu) {
  VLutFields fields{len, src, mask, upper_bound, lower_bound, relu};
  if (fields.SetRange(range) != kOk) {
    Fail(RUN_FAILURE_IN_FILE(kFailure));
    return nullptr;
  }
  return Emit<VLUTInst>(fields);
}

}  // namespace tarlen
