// The Nop layer, which the optimiser puts beside layers that generate nothing: a byte-for-byte copy
// of one map to another address, in slices that take the halves of the input buffer in turn.
#pragma once

#include <cstdint>

#include "instblocknode/framework/control.h"
#include "instblocknode/framework/op_block_node.h"

namespace tarlen {

inline constexpr Status kNopBadAddressCount{0xB2F01};
inline constexpr Status kNopBadBitMode{0xB2F02};

// How the copy cuts `total` bytes: slices of up to sixteen banks of the input buffer, each moved to
// the output unit one bank at a time.
struct NopPlan {
  static NopPlan Cut(uint32_t total);

  uint32_t slices;
  uint32_t slice_bytes;  // of every slice but the last
  uint32_t last_slice_bytes;
  uint32_t last_transfers;  // of the last slice
  uint32_t last_transfer_bytes;
};

class NopBlockNode final : public OpBlockNode {
 public:
  using OpBlockNode::OpBlockNode;

 private:
  Status GenInstForBlock() override;
  Status CheckBitMode() const;
  Status CheckAddresses() const;

  // The registers of the copy: where a slice loads from and stores to, and its moves between.
  struct CopyRegs {
    explicit CopyRegs(InstBlockNode& owner);
    GprVariable load_ram, load_len, load_ddr, load_high, load_offset;
    GprVariable store_addr, store_len, store_height, store_width;
    GprVariable trans_len, trans_bank, trans_ram;
    GprVariable ping_pong, slices_left, transfers_left, condition;
  };
  struct SliceLoops {
    Control& slice;
    Control& branch;
    Control& transfer;
  };
  void GenFullSlices(const NopPlan& plan, CopyRegs& r, const SliceLoops& loops);
  void GenSliceLoad(CopyRegs& r);
  void GenSliceStore(CopyRegs& r, bool report);
  void GenBankTransfer(CopyRegs& r);
  void GenBankTransfers(CopyRegs& r, Control& loop);
  void SetDebugInfo();
};

}  // namespace tarlen
