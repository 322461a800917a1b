#include "support/gpr_use.h"

#include <initializer_list>

#include "isa/visit.h"

namespace tarlen {
namespace {

class UseOf {
 public:
  // Jumps, flags, waits and the matrix set name no register.
  void Visit(const InstructionBase& /*inst*/) {}
  void Visit(const GotoInst& /*inst*/) {}
  void Visit(const FlagSetInst& /*inst*/) {}
  void Visit(const MatrixSetInst& /*inst*/) {}
  void Visit(const WaitUntilInst& /*inst*/) {}

  void Visit(const GotoConInst& inst) {
    if (!inst.con_reg.is_flag) Read({GprId{inst.con_reg.number}});
  }

  // The long form of a table load names two more registers, the aligned size and an offset. An
  // output-unit row takes both; what an input-buffer row makes of the offset is not fixed, and the
  // network input names one there that it never wrote.
  void Visit(const TableLoadInst& inst) {
    Read({inst.src_ddr_addr, inst.data_len});
    if (inst.mode) Read({inst.aligned_bytes});
    if (inst.mode && inst.type != IBD_TABLE) Read({inst.data_m_addr_offset});
  }
  // A load from the FIFO or from the output unit straight into the input buffer, and a store into
  // either, have no address in memory: the generators name a loop counter, a carry or a constant
  // there as readily as an address.
  void Visit(const DataLoadInst& inst) {
    Read({inst.des_ram_addr, inst.data_len});
    if (inst.in_mode == IN_INTER_TEMP_MODE || inst.in_mode == IN_INTER_BASE_MODE)
      Read({inst.src_ddr_addr0, inst.src_ddr_addr1, inst.ddr_addr_offset});
  }
  void Visit(const DataStoreInst& inst) {
    Read({inst.data_len, inst.data_h, inst.data_w, inst.batch_num});
    if (inst.output_mode == OUT_INTER_TEMP_MODE) Read({inst.des_addr});
  }
  void Visit(const ParaLoadInst& inst) {
    Read({inst.des_ram_addr, inst.data_len, inst.src_ddr_addr});
  }
  void Visit(const ParaReadInst& inst) {
    Read({inst.data_len, inst.src_ram_addr0, inst.src_ram_addr1, inst.valid_ram_addr,
          inst.kernel_rused_num});
  }
  // A load of no base takes a whole address. What a load from a base makes of the high word is not
  // fixed: the network input names one there that it never wrote, the fully connected layer one
  // that holds a length.
  void Visit(const GPRLoadInst& inst) {
    Read({inst.des_ram_addr, inst.data_len, inst.src_ddr_addr_low});
    if (inst.base_type == NO_BASE_TYPE) Read({inst.src_ddr_addr_high});
  }
  void Visit(const GPRStoreInst& inst) { Read({inst.des_addr, inst.data_len, inst.src_ram_addr}); }
  // Only the YUV modes read a second plane.
  void Visit(const ImageLoadInst& inst) {
    Read({inst.m_des_ram_addr_reg, inst.m_data_len_reg, inst.m_src_ddr_addr_y_low_reg,
          inst.m_src_ddr_addr_y_high_reg});
    if (inst.m_mode <= YUV422_V_LOW)
      Read({inst.m_src_ddr_addr_uv_low_reg, inst.m_src_ddr_addr_uv_high_reg});
  }
  void Visit(const DataTransInst& inst) {
    Read({inst.m_src_ram_addr_reg, inst.m_data_len_reg, inst.m_ram_id_reg});
  }

  // In the GPR RAM modes the register that holds the word's index is read.
  void Visit(const GPRMoveInst& inst) {
    const GprId source{inst.src_addr.bits};
    switch (inst.mode_flag) {
      case IMMED_TO_GPR:
        break;
      case GPR_TO_GPR:
      case GPR_RAM_TO_GPR:
        Read({source});
        break;
      case GPR_TO_GPR_RAM:
        Read({inst.des_addr});
        return;
    }
    Write({inst.des_addr});
  }
  void Visit(const ConfigSetInst& inst) { Read({inst.src_addr_reg}); }

  void Visit(const ConvCalcInst& inst) { Calculation(inst); }
  void Visit(const PoolCalcInst& inst) { Calculation(inst); }
  void Visit(const IPCalcInst& inst) {
    Read({inst.m_src_ram_addr_reg, inst.m_read_data_len_reg, inst.m_data_len_reg,
          inst.m_batch_num_reg});
  }
  void Visit(const ROIPoolCalcInst& inst) {
    Read({inst.m_src_ram_addr_reg, inst.m_data_len_reg, inst.m_kernel_w_reg, inst.m_kernel_h_reg,
          inst.m_calc_round_num_reg});
  }
  void Visit(const SortInst& inst) {
    Read({inst.src_ddr_addr_reg, inst.buf_ddr_addr_reg, inst.data_len_reg, inst.top_num_reg});
  }
  // NMS and the filter leave the number of boxes that they keep in a register.
  void Visit(const NmsInst& inst) {
    Read({inst.src_ddr_addr_reg, inst.buf_ddr_addr_reg, inst.data_len_reg});
    Write({inst.output_len_reg});
  }
  void Visit(const FilterInst& inst) {
    Read({inst.src_ddr_addr_reg, inst.data_len_reg});
    Write({inst.output_len_reg});
  }

  // The vector unit.
  template <typename T>
  requires requires(const T& inst) { inst.m_data_len_reg; }
  void Visit(const T& inst) {
    Read({inst.m_data_len_reg, inst.m_src_ram_addr_reg});
    if constexpr (requires { inst.m_src_reg; }) Read({inst.m_src_reg});
  }
  // A reduction leaves its result in a register.
  template <typename Mask>
  void Reduction(const ReductionFieldsWith<Mask>& inst) {
    Read({inst.m_read_data_len, inst.m_src_ram_addr});
    Write({inst.m_des_reg});
  }
  void Visit(const VSumInst& inst) { Reduction(inst); }
  void Visit(const VMaxInst& inst) { Reduction(inst); }
  void Visit(const VMinInst& inst) { Reduction(inst); }
  void Visit(const VVMulInst& inst) { Reduction(inst); }
  void Visit(const VReluInst& inst) {
    Read({inst.m_data_len, inst.m_src_ram_addr});
    Read(inst.m_src_reg);
  }
  void Visit(const VSEmadInst& inst) {
    Read({inst.m_data_len, inst.m_src_ram_addr, inst.m_src_reg0});
    Read(inst.m_src_reg1);
  }
  void Visit(const VLUTInst& inst) {
    Read({inst.m_data_len, inst.m_src_ram_addr, inst.m_upper_bound_reg, inst.m_lower_bound_reg});
  }

  // The scalar unit: two results of the arithmetic, one of the comparisons and the logic.
  template <typename T>
  requires requires(const T& inst) { inst.m_des_reg1; }
  void Visit(const T& inst) {
    Read({inst.m_src_reg0});
    Read(inst.m_src_reg1);
    Write({inst.m_des_reg0, inst.m_des_reg1});
  }
  void Visit(const SSGtInst& inst) { Comparison(inst); }
  void Visit(const SSEqInst& inst) {
    const GprId self = inst.m_src_reg0;
    const bool label = !inst.m_des_reg.is_flag && GprId{inst.m_des_reg.number} == self &&
                       !inst.m_src_reg1.is_immediate && GprId{inst.m_src_reg1.bits} == self;
    if (label) return Write({self});
    Comparison(inst);
  }
  template <typename T>
  requires requires(const T& inst) { inst.m_src_reg0, inst.m_des_reg; }
  void Visit(const T& inst) {
    Read({inst.m_src_reg0});
    Read(inst.m_src_reg1);
    Write({inst.m_des_reg});
  }
  void Visit(const SNotInst& inst) {
    Read(inst.m_src_reg);
    Write({inst.m_des_reg});
  }

  GprUse m_use;

 private:
  template <typename T>
  void Calculation(const T& inst) {
    Read({inst.m_src_ram_addr_reg, inst.m_data_len_reg, inst.m_data_h_extent_reg});
  }
  void Comparison(const CompareFields& inst) {
    Read({inst.m_src_reg0});
    Read(inst.m_src_reg1);
    if (!inst.m_des_reg.is_flag) Write({GprId{inst.m_des_reg.number}});
  }

  void Read(const Operand& operand) {
    if (!operand.is_immediate) Read({GprId{operand.bits}});
  }
  void Read(std::initializer_list<GprId> gprs) {
    for (const GprId gpr : gprs) m_use.reads.at(m_use.read_count++) = gpr;
  }
  void Write(std::initializer_list<GprId> gprs) {
    for (const GprId gpr : gprs) m_use.writes.at(m_use.write_count++) = gpr;
  }
};

}  // namespace

GprUse GprUseOf(const InstructionBase& inst) {
  UseOf use;
  inst.Accept(use);
  return use.m_use;
}

}  // namespace tarlen
