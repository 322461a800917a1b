// A list of instructions, with one factory for each instruction form. A factory appends its
// instruction and returns it. Failures are collected, so no caller tests a status after an emit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "global/status.h"
#include "isa/instructions.h"

namespace tarlen {

inline constexpr Status kJumpTargetNotFound{0xB0009};

struct LoadRegs {
  GprId ram_addr, len, ddr_low, ddr_high, ddr_offset;
};

struct LoadOptions {
  InMode in_mode = IN_INTER_TEMP_MODE;
  Mask4 mask_start = 0;  // the first byte lane
  Mask4 mask = 0;        // the number of byte lanes
  InQuantizationMode quant_mode = IN_NO_QUANT;
  int32_t quant_delta = 0;
  DataMode data_mode = CONV_MODE;
  bool addr_mode = false;
  bool report_flag = false;
};

struct StoreRegs {
  GprId addr, len, height, width;
  GprId batch_num = REG_FLX_BATCH_NUM;
};

struct StoreOptions {
  uint32_t bond = 0;
  OutMode output_mode = OUT_INTER_TEMP_MODE;
  OutQuantizationMode quant_mode = OUT_NO_QUANT;
  int32_t quant_delta = 0;
  DataMode data_mode = CONV_MODE;
  bool para_flag = false;
  AfType af_type = NO_AF;
  bool report_flag = false;
  bool upload_flag = false;
};

// The byte lanes of a word that one pooling pass computes: `count` lanes from `start` on.
struct PoolLanes {
  Mask4 count = 0;
  Mask4 start = 0;
};

struct RoiPoolRegs {
  GprId ram_addr, len, kernel_w, kernel_h, rounds;
};

// Where a jump goes: an instruction, a place marked with InstEmitter::Here, or nowhere yet.
class JumpTarget {
 public:
  JumpTarget(InstructionBase* inst = nullptr) : m_inst(inst) {}

 private:
  friend class InstEmitter;

  InstructionBase* m_inst;
  std::optional<size_t> m_position;
};

class InstEmitter {
 public:
  using InstList = std::vector<std::unique_ptr<InstructionBase>>;

  InstEmitter();
  InstEmitter(const InstEmitter&) = delete;
  InstEmitter& operator=(const InstEmitter&) = delete;
  virtual ~InstEmitter();

  // Keeps the first failure; generation goes on.
  void Fail(Status status);
  Status GetStatus() const { return m_status; }
  // The status once the last instruction is in: a jump that has yet to land fails it too.
  Status Finish();

  const InstList& GetInstList() const { return m_inst_list; }
  void AppendInstList(InstStream& stream) const;
  // Null while the list is empty.
  InstructionBase* GetLastInst() const;

  InstructionBase* AddInst(std::unique_ptr<InstructionBase> inst);
  // For the finished list only, as it moves the places that Here has marked.
  InstructionBase* InsertInst(size_t position, std::unique_ptr<InstructionBase> inst);
  // Moves the instructions of `other` to the end of this list, with its failure if it has one.
  void TakeInsts(InstEmitter& other);

  // Marks the next instruction for a backward jump.
  JumpTarget Here() const;
  // Aims a forward jump at the next instruction. Null, for a jump that was left out, is ignored.
  void Land(InstructionBase* jump);

  // Appends an instruction of any class from its fields.
  template <typename T>
  InstructionBase* Emit(const typename T::Fields& fields);

  // Control and synchronisation. A jump made without a target gets one from Land or SetTarget.

  InstructionBase* GenGotoInst(JumpTarget target = {}) { return Aim(Emit<GotoInst>({}), target); }
  // Taken when the register is not zero.
  InstructionBase* GenGotoConInst(GprId condition, JumpTarget target = {}) {
    return Aim(Emit<GotoConInst>({condition}), target);
  }
  // Taken when the flag equals `value`.
  InstructionBase* GenGotoConInstFlag(FlagRegisterId flag, JumpTarget target, bool value) {
    return Aim(Emit<GotoConInst>({flag, nullptr, value}), target);
  }
  InstructionBase* GenFlagSetInst(bool value, FlagBits flags) {
    return Emit<FlagSetInst>({value, flags});
  }
  InstructionBase* GenFlagSetInstDebug(bool layer_debug, bool task_debug, bool instr_debug,
                                       bool value, FlagBits flags) {
    return Emit<FlagSetInst>({value, flags, layer_debug, task_debug, instr_debug});
  }
  InstructionBase* GenWaitUntilInst(bool clear, FlagBits flags) {
    return Emit<WaitUntilInst>({clear, flags});
  }
  InstructionBase* GenConfigSetInst(GprId src, RegNumList config) {
    return Emit<ConfigSetInst>({src, config});
  }
  InstructionBase* GenMatrixSetInst(bool engine_valid, int32_t engine, uint32_t bit_list) {
    return Emit<MatrixSetInst>({engine_valid, engine, bit_list});
  }

  // Data movement.

  InstructionBase* GenTableLoadInst(TableType type, GprId ddr_addr, GprId len) {
    return Emit<TableLoadInst>({type, ddr_addr, len});
  }
  InstructionBase* GenTableLoadInstAligned(TableType type, GprId ddr_addr, GprId len,
                                           GprId aligned_bytes, GprId addr_offset) {
    return Emit<TableLoadInst>({type, ddr_addr, len, aligned_bytes, addr_offset, true});
  }
  InstructionBase* GenDataLoadInst(const LoadRegs& regs, const LoadOptions& options);
  InstructionBase* GenDataStoreInst(const StoreRegs& regs, const StoreOptions& options);
  InstructionBase* GenParaLoadInst(GprId ram_addr, GprId len, GprId ddr_addr, int32_t engine,
                                   DWMode dw_mode, bool report, BaseType base) {
    return Emit<ParaLoadInst>({ram_addr, len, ddr_addr, engine, dw_mode, report, base});
  }
  InstructionBase* GenParaReadInst(GprId len, GprId ram_addr0, GprId ram_addr1,
                                   GprId valid_ram_addr, Mask4 mask, Mask4 mask_start,
                                   GprId kernel_rused_num, bool ram_mode) {
    return Emit<ParaReadInst>(
        {len, ram_addr0, ram_addr1, valid_ram_addr, mask, mask_start, kernel_rused_num, ram_mode});
  }
  // One plane. A YUV mode fails the node and gives null.
  InstructionBase* GenImageLoadInst(GprId ram_addr, GprId len, GprId ddr_low, GprId ddr_high,
                                    ImageMode mode, bool report);
  InstructionBase* GenImageLoadInstUv(GprId ram_addr, GprId len, GprId y_low, GprId y_high,
                                      GprId uv_low, GprId uv_high, ImageMode mode, bool report) {
    return Emit<ImageLoadInst>({ram_addr, len, y_low, y_high, uv_low, uv_high, mode, report});
  }
  InstructionBase* GenDataTransInst(GprId ram_addr, GprId len, GprId ram_id) {
    return Emit<DataTransInst>({ram_addr, len, ram_id});
  }
  InstructionBase* GenGprLoadInst(GprId ram_line, GprId len, GprId ddr_low, GprId ddr_high,
                                  BaseType base) {
    return Emit<GPRLoadInst>({ram_line, len, ddr_low, ddr_high, base});
  }
  InstructionBase* GenGprStoreInst(GprId ddr_addr, GprId len, GprId ram_addr, bool upload) {
    return Emit<GPRStoreInst>({ddr_addr, len, ram_addr, upload});
  }
  InstructionBase* GenGprMoveInst(GprId des, GprId src, MoveMode mode = GPR_TO_GPR) {
    return Emit<GPRMoveInst>({des, src, mode});
  }
  InstructionBase* GenGprMoveInstImm(GprId des, int32_t value) {
    return Emit<GPRMoveInst>({des, value});
  }
  InstructionBase* GenGprMoveInstImmU(GprId des, uint32_t value) {
    return Emit<GPRMoveInst>({des, value});
  }
  InstructionBase* GenGprMoveInstFloat(GprId des, float value) {
    return Emit<GPRMoveInst>({des, value});
  }

  // Calculation and detection.

  InstructionBase* GenConvCalcInst(GprId ram_addr, GprId len, GprId h_extent, uint8_t pad_up,
                                   uint8_t pad_left, bool calc_type, bool deconv) {
    return Emit<ConvCalcInst>({ram_addr, len, h_extent, pad_up, pad_left, calc_type, deconv});
  }
  InstructionBase* GenPoolCalcInst(GprId ram_addr, GprId len, GprId h_extent, uint8_t pad_up,
                                   uint8_t pad_left, PoolLanes lanes, bool calc_type,
                                   PoolMode mode) {
    return Emit<PoolCalcInst>(
        {ram_addr, len, h_extent, pad_up, pad_left, lanes.count, lanes.start, calc_type, mode});
  }
  InstructionBase* GenIPCalcInst(GprId ram_addr, GprId read_len, GprId len, GprId batch_num,
                                 uint8_t cal_type, bool bias, bool mode) {
    return Emit<IPCalcInst>({ram_addr, read_len, len, batch_num, cal_type, bias, mode});
  }
  InstructionBase* GenROIPoolCalcInst(const RoiPoolRegs& regs, PoolLanes lanes, bool calc_type,
                                      PoolMode mode, bool transpose) {
    return Emit<ROIPoolCalcInst>({regs.ram_addr, regs.len, regs.kernel_w, regs.kernel_h,
                                  regs.rounds, lanes.count, lanes.start, calc_type, mode,
                                  transpose});
  }
  InstructionBase* GenSortInst(GprId ddr_addr, GprId buffer_addr, GprId len, GprId top_num,
                               bool small_mode, bool low_score_mode) {
    return Emit<SortInst>({ddr_addr, buffer_addr, len, top_num, small_mode, low_score_mode});
  }
  InstructionBase* GenNmsInst(GprId ddr_addr, GprId buffer_addr, GprId len, GprId output_len,
                              bool small_mode, bool low_score_mode) {
    return Emit<NmsInst>({ddr_addr, buffer_addr, len, output_len, small_mode, low_score_mode});
  }
  InstructionBase* GenFilterInst(GprId ddr_addr, GprId len, GprId output_len, bool small_mode,
                                 bool low_score_mode) {
    return Emit<FilterInst>({ddr_addr, len, output_len, small_mode, low_score_mode});
  }

  // Scalar arithmetic. A float immediate is stored with 12 fractional bits.

  InstructionBase* GenSSAddInst(GprId des, GprId carry, GprId left, GprId right,
                                bool sign = false) {
    return Emit<SSAddInst>({des, carry, left, right, sign});
  }
  InstructionBase* GenSSAddInstImm(GprId des, GprId carry, GprId left, int32_t right,
                                   bool sign = false) {
    return Emit<SSAddInst>({des, carry, left, right, sign});
  }
  InstructionBase* GenSSAddInstImmU(GprId des, GprId carry, GprId left, uint32_t right,
                                    bool sign = false) {
    return Emit<SSAddInst>({des, carry, left, right, sign});
  }
  InstructionBase* GenSSAddInstFloat(GprId des, GprId carry, GprId left, float right,
                                     bool sign = false) {
    return Emit<SSAddInst>({des, carry, left, right, sign});
  }
  InstructionBase* GenSSSubInst(GprId des, GprId carry, GprId left, GprId right,
                                bool sign = false) {
    return Emit<SSSubInst>({des, carry, left, right, sign});
  }
  InstructionBase* GenSSSubInstImm(GprId des, GprId carry, GprId left, int32_t right,
                                   bool sign = false) {
    return Emit<SSSubInst>({des, carry, left, right, sign});
  }
  InstructionBase* GenSSSubInstImmU(GprId des, GprId carry, GprId left, uint32_t right,
                                    bool sign = false) {
    return Emit<SSSubInst>({des, carry, left, right, sign});
  }
  InstructionBase* GenSSSubInstFloat(GprId des, GprId carry, GprId left, float right,
                                     bool sign = false) {
    return Emit<SSSubInst>({des, carry, left, right, sign});
  }
  InstructionBase* GenSSMulInst(GprId low, GprId high, GprId left, GprId right,
                                MulDataMode mode = INT_S32) {
    return Emit<SSMulInst>({low, high, left, right, mode});
  }
  InstructionBase* GenSSMulInstImm(GprId low, GprId high, GprId left, int32_t right,
                                   MulDataMode mode = INT_S32) {
    return Emit<SSMulInst>({low, high, left, right, mode});
  }
  InstructionBase* GenSSMulInstFloat(GprId low, GprId high, GprId left, float right,
                                     MulDataMode mode = INT_S32) {
    return Emit<SSMulInst>({low, high, left, right, mode});
  }
  InstructionBase* GenSSDivInst(GprId quotient, GprId remainder, GprId left, GprId right) {
    return Emit<SSDivInst>({quotient, remainder, left, right});
  }
  InstructionBase* GenSSDivInstImm(GprId quotient, GprId remainder, GprId left, int32_t right) {
    return Emit<SSDivInst>({quotient, remainder, left, right});
  }
  InstructionBase* GenSSDivInstFloat(GprId quotient, GprId remainder, GprId left, float right) {
    return Emit<SSDivInst>({quotient, remainder, left, right});
  }

  // Scalar comparisons, into a register or a flag, and bit operations.

  InstructionBase* GenSSEqInst(GprId des, GprId left, GprId right) {
    return Emit<SSEqInst>({des, left, right});
  }
  InstructionBase* GenSSEqInstImm(GprId des, GprId left, int32_t right) {
    return Emit<SSEqInst>({des, left, right});
  }
  InstructionBase* GenSSEqInstFloat(GprId des, GprId left, float right) {
    return Emit<SSEqInst>({des, left, right});
  }
  InstructionBase* GenSSEqInstToFlag(FlagRegisterId des, GprId left, GprId right) {
    return Emit<SSEqInst>({des, left, right});
  }
  InstructionBase* GenSSEqInstImmToFlag(FlagRegisterId des, GprId left, int32_t right) {
    return Emit<SSEqInst>({des, left, right});
  }
  InstructionBase* GenSSEqInstFloatToFlag(FlagRegisterId des, GprId left, float right) {
    return Emit<SSEqInst>({des, left, right});
  }
  InstructionBase* GenSSGtInst(GprId des, GprId left, GprId right) {
    return Emit<SSGtInst>({des, left, right});
  }
  InstructionBase* GenSSGtInstImm(GprId des, GprId left, int32_t right) {
    return Emit<SSGtInst>({des, left, right});
  }
  InstructionBase* GenSSGtInstFloat(GprId des, GprId left, float right) {
    return Emit<SSGtInst>({des, left, right});
  }
  InstructionBase* GenSSGtInstToFlag(FlagRegisterId des, GprId left, GprId right) {
    return Emit<SSGtInst>({des, left, right});
  }
  InstructionBase* GenSSGtInstImmToFlag(FlagRegisterId des, GprId left, int32_t right) {
    return Emit<SSGtInst>({des, left, right});
  }
  InstructionBase* GenSSGtInstFloatToFlag(FlagRegisterId des, GprId left, float right) {
    return Emit<SSGtInst>({des, left, right});
  }
  InstructionBase* GenSSAndInst(GprId des, GprId left, GprId right) {
    return Emit<SSAndInst>({des, left, right});
  }
  InstructionBase* GenSSAndInstImm(GprId des, GprId left, int32_t right) {
    return Emit<SSAndInst>({des, left, right});
  }
  InstructionBase* GenSSOrInst(GprId des, GprId left, GprId right) {
    return Emit<SSOrInst>({des, left, right});
  }
  InstructionBase* GenSSOrInstImm(GprId des, GprId left, int32_t right) {
    return Emit<SSOrInst>({des, left, right});
  }
  InstructionBase* GenSSXorInst(GprId des, GprId left, GprId right) {
    return Emit<SSXorInst>({des, left, right});
  }
  InstructionBase* GenSSXorInstImm(GprId des, GprId left, int32_t right) {
    return Emit<SSXorInst>({des, left, right});
  }
  InstructionBase* GenSNotInst(GprId des, GprId src) { return Emit<SNotInst>({des, src}); }
  InstructionBase* GenSNotInstImm(GprId des, int32_t value) { return Emit<SNotInst>({des, value}); }

  // Vector operations on the one slice that `mask` names.

  InstructionBase* GenVNopInst(GprId len, GprId src, Mask2 mask, bool relu = false) {
    return Emit<VNOPInst>({len, src, mask, relu});
  }
  InstructionBase* GenVNotInst(GprId len, GprId src, Mask2 mask, bool relu = false) {
    return Emit<VNOTInst>({len, src, mask, relu});
  }
  InstructionBase* GenVLogInst(GprId len, GprId src, Mask2 mask, bool relu = false) {
    return Emit<VLOGInst>({len, src, mask, relu});
  }
  InstructionBase* GenVExpInst(GprId len, GprId src, Mask2 mask, bool relu = false,
                               bool bit_mode = false) {
    return Emit<VEXPInst>({len, src, mask, relu, bit_mode});
  }
  InstructionBase* GenVSqrtInst(GprId len, GprId src, Mask2 mask, bool relu = false,
                                bool bit_mode = false) {
    return Emit<VSQRTInst>({len, src, mask, relu, bit_mode});
  }
  InstructionBase* GenVDivInst(GprId len, GprId src, GprId dividend, Mask2 mask,
                               bool relu = false) {
    return Emit<VDIVInst>({len, src, dividend, mask, relu});
  }
  InstructionBase* GenVReluInst(GprId len, GprId src, Mask2 mask, GprId slope) {
    return Emit<VReluInst>({len, src, mask, slope});
  }
  InstructionBase* GenVReluInstImm(GprId len, GprId src, Mask2 mask, int32_t slope) {
    return Emit<VReluInst>({len, src, mask, slope});
  }
  InstructionBase* GenVReluInstFloat(GprId len, GprId src, Mask2 mask, float slope) {
    return Emit<VReluInst>({len, src, mask, slope});
  }
  InstructionBase* GenVSEmadInst(GprId len, GprId src, GprId addend, GprId factor, Mask2 mask,
                                 EmadDataMode mode, bool relu = false) {
    return Emit<VSEmadInst>({len, src, addend, factor, mask, mode, relu});
  }
  InstructionBase* GenVSEmadInstImm(GprId len, GprId src, GprId addend, int32_t factor, Mask2 mask,
                                    EmadDataMode mode, bool relu = false) {
    return Emit<VSEmadInst>({len, src, addend, factor, mask, mode, relu});
  }
  InstructionBase* GenVSEmadInstFloat(GprId len, GprId src, GprId addend, float factor, Mask2 mask,
                                      EmadDataMode mode, bool relu = false) {
    return Emit<VSEmadInst>({len, src, addend, factor, mask, mode, relu});
  }
  // A range above 18 fails the node and gives null.
  InstructionBase* GenVLutInst(GprId len, GprId src, Mask2 mask, GprId upper_bound,
                               GprId lower_bound, uint32_t range, bool relu = false);
  InstructionBase* GenVMaxInst(GprId des, GprId len, GprId src, Mask2 mask) {
    return Emit<VMaxInst>({des, len, src, mask});
  }
  InstructionBase* GenVMinInst(GprId des, GprId len, GprId src, Mask2 mask) {
    return Emit<VMinInst>({des, len, src, mask});
  }
  InstructionBase* GenVSumInst(GprId des, GprId len, GprId src, Mask2 mask) {
    return Emit<VSumInst>({des, len, src, mask});
  }

  // Vector operations on the two slices that `mask` names; see PairMask.

  InstructionBase* GenVVEAddInst(GprId len, GprId src, Mask4 mask, bool relu = false) {
    return Emit<VVEAddInst>({len, src, mask, relu});
  }
  InstructionBase* GenVVGtmInst(GprId len, GprId src, Mask4 mask, bool relu = false) {
    return Emit<VVGTMInst>({len, src, mask, relu});
  }
  InstructionBase* GenVVLtmInst(GprId len, GprId src, Mask4 mask, bool relu = false) {
    return Emit<VVLTMInst>({len, src, mask, relu});
  }
  InstructionBase* GenVVGtInst(GprId len, GprId src, Mask4 mask, bool relu = false) {
    return Emit<VVGTInst>({len, src, mask, relu});
  }
  InstructionBase* GenVVEqInst(GprId len, GprId src, Mask4 mask, bool relu = false) {
    return Emit<VVEQInst>({len, src, mask, relu});
  }
  InstructionBase* GenVVAndInst(GprId len, GprId src, Mask4 mask, bool relu = false) {
    return Emit<VVAndInst>({len, src, mask, relu});
  }
  InstructionBase* GenVVOrInst(GprId len, GprId src, Mask4 mask, bool relu = false) {
    return Emit<VVORInst>({len, src, mask, relu});
  }
  InstructionBase* GenVVXorInst(GprId len, GprId src, Mask4 mask, bool relu = false) {
    return Emit<VVXORInst>({len, src, mask, relu});
  }
  InstructionBase* GenVVESubInst(GprId len, GprId src, Mask4 mask, bool relu = false) {
    return Emit<VVESubInst>({len, src, mask, ESUB_LINEAR, relu});
  }
  InstructionBase* GenVVESubInstDataMode(GprId len, GprId src, Mask4 mask, SubDataMode mode,
                                         bool relu = false) {
    return Emit<VVESubInst>({len, src, mask, mode, relu});
  }
  InstructionBase* GenVVEMulInst(GprId len, GprId src, uint32_t data_mode, Mask4 mask,
                                 bool relu = false) {
    return Emit<VVEMulInst>({len, src, data_mode, mask, relu});
  }
  InstructionBase* GenVVMulInst(GprId des, GprId len, GprId src, Mask4 mask) {
    return Emit<VVMulInst>({des, len, src, mask});
  }

 private:
  InstructionBase* Aim(InstructionBase* jump, const JumpTarget& target) const;

  InstList m_inst_list;
  InstStream m_landing_jumps;
  Status m_status = kOk;
};

}  // namespace tarlen
