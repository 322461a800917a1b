// A block of generated code with all that belongs to it: its registers, its rows of the parameter
// tables, its parameter words, and the moves that wait for an address in the model file. It also
// has the short instruction sequences that most layers share.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <vector>

#include "instblocknode/framework/gpr_manager.h"
#include "instblocknode/framework/input_buffer.h"
#include "instblocknode/framework/inst_emitter.h"
#include "isa/table_items.h"

namespace tarlen {

class OpNode;

// What a move loads the address of. Addresses are known only once the model file is laid out.
enum class AddrKind {
  kCompressIndex,
  kTanhTable,
  kSigmoidTable,
  kExpTable,
  kLogTable,
  kReciprocalTable,
  kIbdRow,
  kDoutRow,
  kParaWords,
};

struct AddrPatch {
  InstructionBase* move;
  AddrKind kind;
  uint32_t row = 0;                 // kIbdRow, kDoutRow: the index among the block's own rows
  const OpNode* op_node = nullptr;  // kCompressIndex: the node whose weights are meant
};

class InstBlockNode : public InstEmitter {
 public:
  // `gprs` must outlive the block.
  explicit InstBlockNode(GPRManager& gprs);
  ~InstBlockNode() override;

  GPRManager& GetGprManager() const { return m_gpr_manager; }
  const std::vector<IBDParaTableItem>& GetIbdTable() const { return m_ibd_table; }
  const std::vector<DoutMivoParaTableItem>& GetDoutTable() const { return m_dout_table; }
  const std::vector<uint32_t>& GetParaVec() const { return m_para_vec; }
  const std::vector<AddrPatch>& GetPatches() const { return m_patches; }

  // Take the lowest free registers. Running out fails the block.
  ScopedGpr TakeGpr();
  // For a register that no instruction names: running out is only logged.
  ScopedGpr TakeUnnamedGpr();
  std::vector<ScopedGpr> TakeGprs(uint32_t count);
  // From a manager other than the block's own, which must outlive the registers.
  std::vector<ScopedGpr> TakeGprs(uint32_t count, GPRManager& from);
  template <size_t Count>
  std::array<ScopedGpr, Count> TakeGprs() {
    std::array<ScopedGpr, Count> gprs;
    TakeInto(gprs.data(), Count, m_gpr_manager);
    return gprs;
  }

  // Each returns the index of the new row.
  uint32_t AddIbdRow(const IBDParaTableItem& row);
  uint32_t AddDoutRow(const DoutMivoParaTableItem& row);

  // Takes over the instructions, rows and patches of a block that has no parameter words.
  void Absorb(InstBlockNode& other);

  // A move of 0 that later receives the address. For the compress index see OpBlockNode.
  InstructionBase* GenAddrMove(GprId des, AddrKind kind, uint32_t row = 0);

  // Loads a table row or a lookup table: address move, length move, TABLE_LOAD, wait. The first
  // form takes two registers for the while.
  void LoadTable(AddrKind kind, uint32_t row = 0);
  void LoadTable(GprId addr, GprId len, AddrKind kind, uint32_t row = 0);
  void LoadTable(GprId addr, GprId len, AddrKind kind, uint32_t row, uint32_t bytes);
  // A row of the output unit's table with its engine part too.
  void LoadFullDoutRow(uint32_t row);
  // The same with the length moved first, and without the wait.
  void StartTableLoad(GprId addr, GprId len, AddrKind kind, uint32_t row = 0);

  // Waits until the flags are raised, and clears them.
  void Wait(FlagBits flags) { GenWaitUntilInst(true, flags); }
  void Wait(std::same_as<FlagRegisterId> auto... flags) { Wait(Bits(flags...)); }
  void ClearFlag(FlagRegisterId flag) { GenFlagSetInst(false, Bits(flag)); }
  // Raises the flag and lowers it again.
  void Pulse(FlagRegisterId flag);

  // Moves `value` into `via`, and from there into the configuration register.
  void GenConfig(RegNumList config, GprId via, uint32_t value);

  // Move the number of a GPR RAM word into `index`, then read or write that word.
  void GenReadWord(GprId des, GprId index, uint32_t word);
  void GenWriteWord(GprId index, uint32_t word, GprId src);

  // Advances a 64-bit address: low += step, then high += carry.
  void GenAdd64(GprId low, GprId high, GprId carry, GprId step);
  // The same, with the high word's own carry written to `high_sink`.
  void GenAdd64(GprId low, GprId high, GprId carry, GprId step, GprId high_sink);
  void GenAdd64(GprId low, GprId high, GprId carry, uint32_t step);

  // addr += picture index * picture_bytes, with the product in `offset`.
  void GenAddBatchOffset(GprId addr, GprId offset, GprId carry, uint32_t picture_bytes);

  // The way from the vector unit straight back into `slice` of the input buffer. Both stand before
  // the vector instruction that feeds them. The output unit may convert the results on the way.
  void GenM2MStore(const StoreRegs& regs, OutQuantizationMode quant_mode = OUT_NO_QUANT,
                   int32_t quant_delta = 0);
  void GenM2MLoad(const LoadRegs& regs, uint32_t slice, bool report = true);

  // Enables the first `valid` of `engines` engines, each for its own channel and for the first
  // `columns` output columns, and disables the rest.
  void GenMatrixValidInst(uint32_t engines, uint32_t valid, uint32_t columns);

  // Packs three values into one immediate, at bits 0, 5 and 1.
  void GenGprMoveInstSep(GprId des, uint32_t a, uint32_t b, uint32_t c);

 protected:
  void AddPatch(const AddrPatch& patch) { m_patches.push_back(patch); }

  // Words that the model file carries for this block, at the address of AddrKind::kParaWords.
  std::vector<uint32_t> m_para_vec;

 private:
  friend class Control;

  // The register that the labels of this block's Control objects overwrite.
  struct LabelRegister {
    GprId lent = kNoGpr;
    ScopedGpr own;
    uint32_t users = 0;
  };

  void TakeInto(ScopedGpr* gprs, uint32_t count, GPRManager& from);

  GPRManager& m_gpr_manager;
  std::vector<IBDParaTableItem> m_ibd_table;
  std::vector<DoutMivoParaTableItem> m_dout_table;
  std::vector<AddrPatch> m_patches;
  LabelRegister m_label_register;
};

// What TABLE_LOAD needs to know of a row or lookup-table kind.
TableType TableTypeOf(AddrKind kind);
uint32_t TableBytesOf(AddrKind kind);

}  // namespace tarlen
