#include "support/program_walker.h"

#include <bitset>
#include <deque>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "isa/visit.h"
#include "support/gpr_use.h"
#include "support/wait_discipline.h"

namespace tarlen {
namespace {

constexpr uint32_t kGprRamWords = WalkedAccelerator::kGprRamWords;
constexpr uint32_t kWordsPerLine = WalkedAccelerator::kWordsPerLine;
constexpr uint32_t kStoreUnitBytes = WalkedAccelerator::kStoreUnitBytes;
constexpr uint32_t kEngineCount = WalkedAccelerator::kEngines;
constexpr int64_t kFixedOne = WalkedAccelerator::kFixedOne;

constexpr FlagBits kLoadFlags =
    Bits(FLAG_REG_TABLE_LOAD_DONE, FLAG_REG_DATA_LOAD_PING_DONE, FLAG_REG_DATA_LOAD_PONG_DONE,
         FLAG_REG_PARA_LOAD_PING_DONE, FLAG_REG_PARA_LOAD_PONG_DONE, FLAG_REG_GPR_LOAD_DONE);

struct Fault {
  std::string what;
};

Word Combine(Word left, Word right, auto operation) {
  return left && right ? Word(operation(*left, *right)) : std::nullopt;
}

class Walker {
 public:
  Walker(std::span<InstructionBase* const> program, const WalkOptions& options)
      : m_program(program), m_options(options) {
    for (size_t i = 0; i < program.size(); ++i) m_positions[program[i]] = i;
    for (const auto& [gpr, value] : options.gprs) m_walk.gprs[gpr] = value;
    for (const auto& [word, value] : options.gpr_ram) m_walk.gpr_ram.at(word) = value;
    if (options.programs.empty()) {
      m_handed = kSharedGprs;
      for (const auto& [gpr, value] : options.gprs) m_handed.set(static_cast<uint32_t>(gpr));
      m_left = ~m_handed;
      return;
    }
    m_program_of.resize(program.size());
    for (size_t at = 0; at < options.programs.size(); ++at) {
      const size_t end =
          at + 1 < options.programs.size() ? options.programs[at + 1].position : program.size();
      for (size_t position = options.programs[at].position; position < end; ++position)
        m_program_of.at(position) = static_cast<uint32_t>(at);
    }
  }

  Walk Run() && {
    try {
      for (uint64_t& count = m_walk.instruction_count; m_next < m_program.size(); ++count) {
        m_position = m_next++;
        if (count == m_options.instruction_limit) throw Fault{"the program does not end"};
        const InstructionBase& inst = *m_program[m_position];
        FollowOwnership(inst);
        inst.Accept(*this);
      }
      FixEngineStore();
    } catch (const Fault& fault) {
      std::ostringstream text;
      text << fault.what << " at [" << m_position << "] ";
      m_program[m_position]->Print(text);
      m_walk.fault = text.str();
      m_walk.fault_position = m_position;
    }
    return std::move(m_walk);
  }

  // Jumps and flags.

  void Visit(const GotoInst& inst) { JumpTo(inst.target); }

  void Visit(const GotoConInst& inst) {
    const bool taken = inst.con_reg.is_flag
                           ? TestFlag(FlagRegisterId{inst.con_reg.number}) == inst.value_flag
                           : Known(Read(GprId{inst.con_reg.number}), "a branch") != 0;
    if (inst.con_reg.is_flag && FlagRegisterId{inst.con_reg.number} == FLAG_REG_GPR_LOAD_DONE &&
        TestFlag(FLAG_REG_GPR_LOAD_DONE))
      SeeGprLoad();
    if (taken) JumpTo(inst.target);
  }

  void Visit(const FlagSetInst& inst) {
    Issue();
    SetFlags(inst.bit_list, inst.value_flag);
    if ((inst.bit_list & Bits(FLAG_REG_MOVE_DONE)).any()) m_moves.SetMoveDone(inst.value_flag);
  }

  void Visit(const MatrixSetInst& inst) {
    Issue();
    if (inst.engine < 0 || static_cast<uint32_t>(inst.engine) >= kEngineCount)
      throw Fault{"a matrix set of an engine that the machine does not have: " +
                  std::to_string(inst.engine)};
    m_engines[inst.engine] = inst.engine_valid;
  }

  void Visit(const WaitUntilInst& inst) {
    Issue();
    if ((inst.bit_list & kLoadFlags & ~m_walk.flags).any())
      throw Fault{"a load is awaited that was never issued"};
    if (inst.is_clear_flag) SetFlags(inst.bit_list, false);
    if ((inst.bit_list & Bits(FLAG_REG_MOVE_DONE)).any()) m_moves.MoveDoneWait(inst.is_clear_flag);
    if ((inst.bit_list & Bits(FLAG_REG_GPR_LOAD_DONE)).any()) SeeGprLoad();
  }

  // Registers and GPR RAM.

  void Visit(const GPRMoveInst& inst) {
    const GprId source{inst.src_addr.bits};
    switch (inst.mode_flag) {
      case IMMED_TO_GPR:
        Gpr(inst.des_addr) = inst.src_addr.bits;
        SetRounded(inst.des_addr, false);
        break;
      case GPR_TO_GPR:
        Gpr(inst.des_addr) = Read(source);
        SetRounded(inst.des_addr, Rounded(source));
        break;
      case GPR_RAM_TO_GPR: {
        const uint32_t index = Exact(source, "a GPR RAM index");
        Gpr(inst.des_addr) = Arrived(index);
        m_left[static_cast<uint32_t>(inst.des_addr)] = m_left_in_ram[index];
        SetRounded(inst.des_addr, m_rounded_in_ram[index]);
        break;
      }
      case GPR_TO_GPR_RAM: {
        const uint32_t index = Exact(inst.des_addr, "a GPR RAM index");
        Ram(index) = Read(source);
        m_left_in_ram[index] = Left(source);
        m_rounded_in_ram[index] = Rounded(source);
        break;
      }
    }
  }

  void Visit(const SSAddInst& inst) {
    const Word left = Read(inst.m_src_reg0), right = Value(inst.m_src_reg1);
    const auto carry = [](uint32_t a, uint32_t b) { return a + b < a; };
    SetResults(inst, Combine(left, right, std::plus()),
               inst.m_sign_flag ? std::nullopt : Combine(left, right, carry));
  }

  void Visit(const SSSubInst& inst) {
    const Word left = Read(inst.m_src_reg0), right = Value(inst.m_src_reg1);
    const bool no_borrow = Combine(left, right, std::greater_equal()) == 1u;
    SetResults(inst, Combine(left, right, std::minus()),
               no_borrow && !inst.m_sign_flag ? Word(0) : std::nullopt);
  }

  void Visit(const SSMulInst& inst) {
    const Word left = Read(inst.m_src_reg0), right = Value(inst.m_src_reg1);
    std::optional<int64_t> product;
    if (left == 0u || right == 0u) product = 0;
    if (left && right)
      product = int64_t{static_cast<int32_t>(*left)} * static_cast<int32_t>(*right);
    if (product && inst.m_data_mode == M20_N12) product = FixedPoint(*product);
    SetResults(inst, product ? Word(*product) : std::nullopt,
               product ? Word(*product >> 32) : std::nullopt);
  }

  void Visit(const SSDivInst& inst) {
    const Word left = Read(inst.m_src_reg0);
    Word right = Value(inst.m_src_reg1);
    if (right == 0u || left > uint32_t{INT32_MAX} || right > uint32_t{INT32_MAX}) right.reset();
    SetResults(inst, Combine(left, right, std::divides()), Combine(left, right, std::modulus()));
  }

  // A scalar instruction writes its result and its second one (a carry, a borrow, a high word, a
  // remainder) to two registers. Which of the two a register keeps when both are one is not
  // defined, so a program that names one register for both has a slip in it.
  template <typename T>
  void SetResults(const T& inst, Word result, Word second) {
    if (inst.m_des_reg0 == inst.m_des_reg1)
      throw Fault{"a scalar instruction names one register for both its results"};
    const bool rounded = std::exchange(m_product_rounded, false) || Rounded(inst.m_src_reg0) ||
                         Rounded(inst.m_src_reg1);
    Gpr(inst.m_des_reg1) = second;
    Gpr(inst.m_des_reg0) = result;
    SetRounded(inst.m_des_reg1, rounded);
    SetRounded(inst.m_des_reg0, rounded);
  }

  // Greater-than compares the words as signed numbers.
  void Visit(const SSGtInst& inst) {
    Compare(inst, std::greater<int32_t>());  // NOLINT(modernize-use-transparent-functors)
  }
  void Visit(const SSEqInst& inst) { Compare(inst, std::equal_to()); }
  void Visit(const SSAndInst& inst) { Logic(inst, std::bit_and()); }
  void Visit(const SSOrInst& inst) { Logic(inst, std::bit_or()); }
  void Visit(const SSXorInst& inst) { Logic(inst, std::bit_xor()); }
  void Visit(const SNotInst& inst) {
    Gpr(inst.m_des_reg) = Combine(Value(inst.m_src_reg), ~0u, std::bit_xor());
    SetRounded(inst.m_des_reg, Rounded(inst.m_src_reg));
  }

  // Transfers. A load is done as soon as it is issued.

  void Visit(const TableLoadInst& inst) {
    Issue();
    if (inst.type == DOUT_MIVO_TABLE) {
      const auto& plane_bytes = m_options.output_plane_bytes;
      m_plane_bytes = plane_bytes ? plane_bytes(Gpr(inst.src_ddr_addr)) : std::nullopt;
    }
    SetFlags(Bits(FLAG_REG_TABLE_LOAD_DONE), true);
  }

  void Visit(const DataLoadInst& inst) {
    Issue();
    if (inst.in_mode == IN_INTER_TEMP_MODE && !inst.addr_mode)
      Access(false, inst.src_ddr_addr0, inst.data_len);
    // The second source register carries the high word of the address. The temporary buffer and
    // the parameters lie within the 4 GiB that the low word reaches; only an address that the
    // runtime gives whole, in the address mode, may lie beyond.
    const bool from_memory =
        inst.in_mode == IN_INTER_TEMP_MODE || inst.in_mode == IN_INTER_BASE_MODE;
    if (from_memory && !inst.addr_mode &&
        Exact(inst.src_ddr_addr1, "the high word of an address") != 0) {
      throw Fault{inst.in_mode == IN_INTER_TEMP_MODE
                      ? "a load from the temporary buffer has an address past 4 GiB"
                      : "a load from the parameters has an address past 4 GiB"};
    }
    if (from_memory && inst.addr_mode)
      HostAccess(false, inst.src_ddr_addr0, inst.src_ddr_addr1, inst.data_len);
    if (inst.report_flag) ReportDataLoad(inst.des_ram_addr);
    m_last_poll.reset();
  }

  // Only the YUV modes read a second plane.
  void Visit(const ImageLoadInst& inst) {
    Issue();
    HostAccess(false, inst.m_src_ddr_addr_y_low_reg, inst.m_src_ddr_addr_y_high_reg,
               inst.m_data_len_reg);
    if (inst.m_mode <= YUV422_V_LOW) {
      HostAccess(false, inst.m_src_ddr_addr_uv_low_reg, inst.m_src_ddr_addr_uv_high_reg,
                 inst.m_data_len_reg);
    }
    if (inst.m_report_flag) ReportDataLoad(inst.m_des_ram_addr_reg);
  }

  void Visit(const ParaLoadInst& inst) {
    Issue();
    if (inst.base_type == INTER_TEMP_TYPE) Access(false, inst.src_ddr_addr, inst.data_len);
    if (inst.report_flag)
      ReportLoad(inst.des_ram_addr, FLAG_REG_PARA_LOAD_PING_DONE, FLAG_REG_PARA_LOAD_PONG_DONE);
  }

  void Visit(const GPRLoadInst& inst) {
    const Step step = Issue();
    if (inst.base_type == INTER_TEMP_TYPE) Access(false, inst.src_ddr_addr_low, inst.data_len);
    if (inst.base_type == NO_BASE_TYPE)
      HostAccess(false, inst.src_ddr_addr_low, inst.src_ddr_addr_high, inst.data_len);
    const uint32_t first = Exact(inst.des_ram_addr, "a GPR RAM line") * kWordsPerLine;
    const uint32_t bytes = Exact(inst.data_len, "a length");
    std::bitset<kGprRamWords>& arriving = m_arriving.emplace_back();
    for (uint32_t offset = 0; offset < bytes; offset += sizeof(uint32_t)) {
      const uint32_t word = first + offset / sizeof(uint32_t);
      const Word address = Combine(Gpr(inst.src_ddr_addr_low), offset, std::plus());
      Ram(word) = m_options.load_word ? m_options.load_word(step, address, word) : std::nullopt;
      m_left_in_ram.reset(word);
      m_rounded_in_ram.reset(word);
      arriving.set(word);
    }
    SetFlags(Bits(FLAG_REG_GPR_LOAD_DONE), true);
  }

  void Visit(const DataStoreInst& inst) {
    Issue();
    if (inst.output_mode == OUT_INTER_TEMP_MODE && inst.upload_flag)
      Upload(inst.des_addr, inst.data_len, kStoreUnitBytes);
    if (inst.output_mode != OUT_INTER_TEMP_MODE || inst.upload_flag) return;
    // Each engine writes its output channel to a plane of its own, unless they are bonded into one.
    // The store only waits for the data: the engines that write are those that are on when the
    // calculation that feeds it starts.
    if (inst.data_mode == CONV_MODE && inst.m_bond == 1) {
      FixEngineStore();
      m_engine_store = Transfer{.position = m_position,
                                .is_store = true,
                                .address = Exact(inst.des_addr, "an address"),
                                .bytes = Exact(inst.data_len, "a length") * kStoreUnitBytes};
      m_engine_store_plane_bytes = m_plane_bytes;
      // Kept in its place among the transfers, in the order of issue.
      m_engine_store_index = m_walk.transfers.size();
      if (m_options.record) m_walk.transfers.push_back(*m_engine_store);
      return;
    }
    Access(true, inst.des_addr, inst.data_len, kStoreUnitBytes);
  }

  void Visit(const GPRStoreInst& inst) {
    Issue();
    if (!inst.upload_flag) Access(true, inst.des_addr, inst.data_len);
    if (inst.upload_flag) Upload(inst.des_addr, inst.data_len);
  }

  // Uploads write at their offset from the result address that these two registers hold.
  void Visit(const ConfigSetInst& inst) {
    FixEngineStore();
    Issue();
    if (inst.reg_num == CONFIG_RESULT_ADDR_LOW) m_result_low = Gpr(inst.src_addr_reg);
    if (inst.reg_num == CONFIG_RESULT_ADDR_HIGH) m_result_high = Gpr(inst.src_addr_reg);
  }

  // The units. Some leave a result in a register.

  template <typename T>
  void Visit(const T& inst) {
    FixEngineStore();
    const Step step = Issue();
    MoveStep(inst);
    const auto result = [&] {
      return m_options.unit_result ? m_options.unit_result(step) : std::nullopt;
    };
    if constexpr (requires { inst.m_des_reg; }) {
      Gpr(inst.m_des_reg) = result();
      SetRounded(inst.m_des_reg, false);
    }
    if constexpr (requires { inst.output_len_reg; }) {
      Gpr(inst.output_len_reg) = result();
      SetRounded(inst.output_len_reg, false);
    }
  }

 private:
  // How a product of two words of 12 fraction bits is rounded back to one is the accelerator's
  // business; the walk knows it where it is exact or where its options take a side, and then
  // marks what is made of it (Exact).
  std::optional<int64_t> FixedPoint(int64_t product) {
    const int64_t below = product / kFixedOne - (product % kFixedOne < 0 ? 1 : 0);
    if (below * kFixedOne == product) return below;
    m_product_rounded = m_options.rounding != Rounding::kNone;
    switch (m_options.rounding) {
      case Rounding::kDown:
        return below;
      case Rounding::kUp:
        return below + 1;
      case Rounding::kNone:
        break;
    }
    return std::nullopt;
  }

  static uint32_t Known(Word word, const std::string& use) {
    if (!word) throw Fault{use + " depends on an unknown value"};
    return *word;
  }

  // The side that the walk takes in rounding a fixed-point product is its own choice, not the
  // accelerator's: a branch may follow it, since a program may branch on a value made of the data,
  // but an address, a length or an index made of it faults as an unknown one does.
  uint32_t Exact(GprId gpr, const std::string& use) {
    NotRounded(gpr, use);
    return Known(Gpr(gpr), use);
  }
  void NotRounded(GprId gpr, const std::string& use) const {
    if (Rounded(gpr)) throw Fault{use + " depends on a fixed-point product that the walk rounded"};
  }

  // What a unit makes of the registers it reads is the accelerator's own, so a product that the
  // walk rounded may reach none of them: not an address, a length, a RAM address or index, an
  // extent, a count of rounds, a kernel's size or a setting. A multiply-add of the vector unit
  // computes with the words of its two scalar operands as data, and the normalisations scale by
  // their means and roots so; its length and source it reads as any unit does, also where they
  // name the register of an operand.
  void TakesNoRoundedProduct(const InstructionBase& inst) const {
    const auto check = [&](GprId gpr) {
      if (Rounded(gpr))
        throw Fault{std::string(EnumName(gpr)) +
                    ", which a unit reads, depends on a fixed-point product that the walk rounded"};
    };
    if (const auto* emad = inst.As<VSEmadInst>()) {
      check(emad->m_data_len);
      check(emad->m_src_ram_addr);
      return;
    }
    // Reads() views the use's own array, so the use must outlive the loop.
    const GprUse use = GprUseOf(inst);
    for (const GprId gpr : use.Reads()) check(gpr);
  }

  bool Rounded(GprId gpr) const {
    const auto number = static_cast<uint32_t>(gpr);
    return number < kGprCount && m_rounded.test(number);
  }
  bool Rounded(const Operand& operand) const {
    return !operand.is_immediate && Rounded(GprId{operand.bits});
  }
  void SetRounded(GprId gpr, bool rounded) {
    if (static_cast<uint32_t>(gpr) < kGprCount) m_rounded[static_cast<uint32_t>(gpr)] = rounded;
  }

  // Where the walk enters a program from another, every register that the program is not handed
  // holds what another left, until the program writes it. The relays of far jumps belong to no
  // program.
  void FollowOwnership(const InstructionBase& inst) {
    if (!m_program_of.empty() && !inst.As<GotoInst>()) {
      const uint32_t program = m_program_of[m_position];
      if (program != m_current_program) {
        m_current_program = program;
        m_handed = m_options.programs[program].handed;
        m_left = ~m_handed;
      }
    }
    const GprUse use = GprUseOf(inst);
    for (const GprId gpr : use.Reads()) {
      if (Left(gpr)) {
        throw Fault{std::string(EnumName(gpr)) +
                    " is read before the layer's own program writes it, holding what another "
                    "layer left there"};
      }
    }
    for (const GprId gpr : use.Writes())
      if (static_cast<uint32_t>(gpr) < kGprCount) m_left.reset(static_cast<uint32_t>(gpr));
  }

  // Whether the register holds what another program left.
  bool Left(GprId gpr) const {
    const auto number = static_cast<uint32_t>(gpr);
    return number < kGprCount && m_left.test(number) && !m_handed.test(number);
  }

  Word& Gpr(GprId gpr) {
    if (static_cast<uint32_t>(gpr) >= kGprCount) throw Fault{"an operand names no register"};
    m_walk.named_gprs.set(static_cast<uint32_t>(gpr));
    return m_walk.gprs[gpr];
  }

  Word& Ram(uint32_t index) {
    if (index >= kGprRamWords) throw Fault{"an access leaves the GPR RAM"};
    return m_walk.gpr_ram[index];
  }

  // A GPR load fills its words at a time of its own, and the loads end in the order they were
  // issued with one flag for all: a wait for it, or a branch that has seen it, tells of the end of
  // the oldest load that none has told of yet. Only then are that load's words safe to read.
  Word& Arrived(uint32_t index) {
    Word& word = Ram(index);
    for (const auto& arriving : m_arriving) {
      if (arriving.test(index)) throw Fault{"a GPR RAM word is read before its load is awaited"};
    }
    return word;
  }

  void SeeGprLoad() {
    if (!m_arriving.empty()) m_arriving.pop_front();
  }

  Word Value(const Operand& operand) {
    return operand.is_immediate ? operand.bits : Read(GprId{operand.bits});
  }

  // A reduction's result is in its register only once a wait has seen the reduction end.
  Word& Read(GprId gpr) {
    Word& word = Gpr(gpr);
    if (const uint64_t step = m_reducing[static_cast<uint32_t>(gpr)];
        step && !m_moves.MoveSeen(step))
      throw Fault{"a register is read before a wait has seen the reduction that writes it end"};
    return word;
  }
  void ReadOperand(GprId gpr) { Read(gpr); }
  void ReadOperand(const Operand& operand) { Value(operand); }

  // The vector unit's steps and the transfers out of on-chip RAM raise the move flag; a reduction
  // leaves its result in a register.
  template <typename T>
  void MoveStep(const T& inst) {
    if constexpr (requires { inst.m_src_reg; }) ReadOperand(inst.m_src_reg);
    if constexpr (requires { inst.m_src_reg0; }) ReadOperand(inst.m_src_reg0);
    if constexpr (requires { inst.m_src_reg1; }) ReadOperand(inst.m_src_reg1);
    if constexpr (requires { T::kOpcode; }) {
      const auto opcode = static_cast<uint32_t>(T::kOpcode);
      const bool vector = (opcode >= static_cast<uint32_t>(InstOpCode::VV_EADD) &&
                           opcode <= static_cast<uint32_t>(InstOpCode::V_SQRT)) ||
                          (opcode >= static_cast<uint32_t>(InstOpCode::V_RELU) &&
                           opcode <= static_cast<uint32_t>(InstOpCode::V_LUT));
      if (!vector) return;
      const uint64_t step = m_moves.MoveStep();
      if constexpr (requires { inst.m_des_reg, inst.m_read_data_len; })
        m_reducing[static_cast<uint32_t>(inst.m_des_reg)] = step;
    }
  }

  Step Issue() {
    TakesNoRoundedProduct(*m_program[m_position]);
    const Step step{m_program[m_position], m_position, m_walk.gprs};
    if (m_options.record) m_walk.steps.push_back(step);
    if (m_options.on_step) m_options.on_step(step, m_walk.gpr_ram);
    return step;
  }

  void JumpTo(const InstructionBase* target) {
    const auto found = m_positions.find(target);
    if (found == m_positions.end()) throw Fault{"a jump leaves the program"};
    m_next = found->second;
  }

  void SetFlags(FlagBits flags, bool value) {
    m_walk.flags = value ? m_walk.flags | flags : m_walk.flags & ~flags;
    m_unknown_flags &= ~flags;
  }

  bool TestFlag(FlagRegisterId flag) {
    if (flag == FLAG_REG_DATA_LOAD_VALID) return true;
    if (flag == FLAG_REG_KERNEL_RELOAD_DONE || flag == FLAG_REG_MIVO_CAL_DONE) {
      // A slow engine is done at last when the program has nothing left to do but ask again.
      const bool idle = std::exchange(m_last_poll, m_position) == m_position;
      return idle || m_options.polling == Polling::kEngineDoneFirst;
    }
    if ((m_unknown_flags & Bits(flag)).any()) Known(std::nullopt, "a branch");
    return (m_walk.flags & Bits(flag)).any();
  }

  void Compare(const CompareFields& inst, auto holds) {
    const Word result = Combine(Read(inst.m_src_reg0), Value(inst.m_src_reg1), holds);
    if (!inst.m_des_reg.is_flag) {
      Gpr(GprId{inst.m_des_reg.number}) = result;
      SetRounded(GprId{inst.m_des_reg.number},
                 Rounded(inst.m_src_reg0) || Rounded(inst.m_src_reg1));
      return;
    }
    const FlagBits flag = Bits(FlagRegisterId{inst.m_des_reg.number});
    SetFlags(flag, result == 1u);
    if (!result) m_unknown_flags |= flag;
  }

  void Logic(const LogicFields& inst, auto operation) {
    Gpr(inst.m_des_reg) = Combine(Read(inst.m_src_reg0), Value(inst.m_src_reg1), operation);
    SetRounded(inst.m_des_reg, Rounded(inst.m_src_reg0) || Rounded(inst.m_src_reg1));
  }

  // Bit 0 of a RAM address selects the half, and each half has its own flag.
  void ReportLoad(GprId ram_addr, FlagRegisterId ping, FlagRegisterId pong) {
    SetFlags(Bits(Exact(ram_addr, "a RAM address") & 1 ? pong : ping), true);
  }

  void ReportDataLoad(GprId ram_addr) {
    ReportLoad(ram_addr, FLAG_REG_DATA_LOAD_PING_DONE, FLAG_REG_DATA_LOAD_PONG_DONE);
  }

  // The planes reach to that of the last engine that is on.
  uint32_t EnginesInUse() const {
    uint32_t engines = 1;
    for (uint32_t engine = 0; engine < kEngineCount; ++engine) {
      if (m_engines[engine]) engines = engine + 1;
    }
    return engines;
  }

  void Access(bool is_store, GprId address, GprId length, uint32_t unit_bytes = 1) {
    Record({.position = m_position,
            .is_store = is_store,
            .address = Exact(address, "an address"),
            .bytes = Exact(length, "a length") * unit_bytes});
  }

  void HostAccess(bool is_store, GprId low, GprId high, GprId length) {
    if (!m_options.is_host_area) return;
    const uint64_t address =
        Exact(low, "an address") + (uint64_t{Exact(high, "the high word of an address")} << 32);
    RecordHost({m_position, is_store, address, Exact(length, "a length")});
  }

  // The output unit adds the offset to the whole result address.
  void Upload(GprId offset, GprId length, uint32_t unit_bytes = 1) {
    if (!m_options.is_host_area) return;
    const uint64_t base =
        Known(m_result_low, "a result address") +
        (uint64_t{Known(m_result_high, "the high word of a result address")} << 32);
    RecordHost({m_position, true, base + Exact(offset, "an offset"),
                Exact(length, "a length") * unit_bytes});
  }

  void RecordHost(const HostTransfer& transfer) {
    if (m_options.record) m_walk.host_transfers.push_back(transfer);
    if (!m_options.is_host_area(transfer)) {
      std::ostringstream text;
      text << "a " << (transfer.is_store ? "store" : "load") << " of " << transfer.bytes
           << " bytes at host address 0x" << std::hex << transfer.address
           << " lies outside the areas that the runtime gave";
      throw Fault{text.str()};
    }
  }

  // The store of the engines waiting for its calculation gets a plane for each engine now on.
  void FixEngineStore() {
    if (!m_engine_store) return;
    Transfer transfer = *m_engine_store;
    m_engine_store.reset();
    transfer.planes = EnginesInUse();
    if (transfer.planes > 1)
      transfer.plane_bytes = Known(m_engine_store_plane_bytes, "the distance of a store's planes");
    if (m_options.record) m_walk.transfers[m_engine_store_index] = transfer;
    Check(transfer);
  }

  void Record(const Transfer& transfer) {
    if (m_options.record) m_walk.transfers.push_back(transfer);
    Check(transfer);
  }

  void Check(const Transfer& transfer) {
    if (m_options.is_planned && !m_options.is_planned(transfer)) {
      throw Fault{"a transfer of " + std::to_string(transfer.End() - transfer.address) +
                  " bytes from address " + std::to_string(transfer.address) +
                  " on leaves its planned memory"};
    }
  }

  std::span<InstructionBase* const> m_program;
  const WalkOptions& m_options;
  std::unordered_map<const InstructionBase*, size_t> m_positions;
  size_t m_position = 0;
  size_t m_next = 0;
  FlagBits m_unknown_flags;
  std::deque<std::bitset<kGprRamWords>> m_arriving;  // the words of each GPR load no wait has seen
  WaitDiscipline m_moves;                            // of the move flag
  std::array<uint64_t, kGprCount> m_reducing{};      // the last reduction into each register
  std::optional<size_t> m_last_poll;
  std::bitset<kEngineCount> m_engines;     // that the matrix set has switched on
  Word m_plane_bytes;                      // of the output unit's row
  Word m_result_low, m_result_high;        // the result address of uploads
  std::optional<Transfer> m_engine_store;  // issued, its calculation not yet
  Word m_engine_store_plane_bytes;
  size_t m_engine_store_index = 0;
  // The program of each position, where the options give programs, and the one being walked.
  std::vector<uint32_t> m_program_of;
  uint32_t m_current_program = UINT32_MAX;
  std::bitset<kGprCount> m_handed;  // to the program being walked
  std::bitset<kGprCount> m_left;    // the registers that hold another program's value
  // The words of the GPR RAM that hold such a value, saved there.
  std::bitset<kGprRamWords> m_left_in_ram;
  // The registers and GPR RAM words that hold a value made of a product that the walk rounded to
  // the side of its options, and whether the product just computed was one.
  std::bitset<kGprCount> m_rounded;
  std::bitset<kGprRamWords> m_rounded_in_ram;
  bool m_product_rounded = false;
  Walk m_walk;
};

}  // namespace

uint32_t Registers::Value(GprId gpr) const {
  const Word& word = (*this)[gpr];
  if (!word) throw std::logic_error("the walk does not know " + std::string(EnumName(gpr)));
  return *word;
}

Walk WalkProgram(std::span<InstructionBase* const> program, const WalkOptions& options) {
  return Walker(program, options).Run();
}

const char* TakenRegistersFault(const std::bitset<kGprCount>& named, uint32_t taken) {
  constexpr auto kFlexible = static_cast<uint32_t>(REG_FLX_LOOP_COUNT);
  uint32_t first_unnamed = 0;
  while (first_unnamed < kFlexible && named.test(first_unnamed)) ++first_unnamed;
  for (uint32_t gpr = first_unnamed; gpr < kFlexible; ++gpr) {
    if (named.test(gpr)) return "a register below one that the program names is never named";
  }
  return first_unnamed > taken ? "the program names more registers than the node takes" : nullptr;
}

std::vector<uint32_t> LoopCountsAtLayerBegins(const Walk& walk) {
  std::vector<uint32_t> counts;
  for (const Step& step : walk.StepsOf<FlagSetInst>()) {
    const auto& set = *step.inst->As<FlagSetInst>();
    if (set.value_flag && set.bit_list == Bits(FLAG_REG_LAYRE_BEGIN))
      counts.push_back(step.gprs.Value(REG_FLX_LOOP_COUNT));
  }
  return counts;
}

}  // namespace tarlen
