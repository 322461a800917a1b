/*
 * Generates the program that copies one input blob to the output address and also moves it out of
 * the input buffer bank by bank, with no format conversion. The sizes are fixed in a plan while
 * generating; the addresses, counters and the current buffer half live in registers shared by the
 * helpers. The first slice is loaded ahead, a loop overlaps each further load with the store and
 * move of the slice before it, and the last slice is stored and moved after the loop.
 */
#include "instblocknode/movement/nop_block_node.h"

#include "instblocknode/framework/control.h"
#include "instblocknode/framework/half_wait.h"
#include "isa/memory_units.h"

namespace tarlen {
namespace {

// A bank of an input-buffer half, the most that one DATA_TRANS moves.
constexpr uint32_t kBankBytes = 16384;
constexpr uint32_t kSliceBanks = 16;
constexpr uint32_t kSliceBytes = kSliceBanks * kBankBytes;

// Size of the last part of a cut: 40000 bytes in banks of 16384 leave 7232, while 32768 divide
// evenly and return a whole bank rather than 0.
uint32_t RestOrWhole(uint32_t bytes, uint32_t whole) {
  const uint32_t rest = bytes % whole;
  return rest ? rest : whole;
}

}  // namespace

// 600000 bytes give 3 slices of at most 262144. The last holds 75712 bytes, which take 5
// transfers, the final one of 10176 bytes.
NopPlan NopPlan::Cut(uint32_t total) {
  const uint32_t slices = CeilDiv(total, kSliceBytes);
  const uint32_t last = slices == 1 ? total : RestOrWhole(total, kSliceBytes);
  return {.slices = slices,
          .slice_bytes = slices == 1 ? total : kSliceBytes,
          .last_slice_bytes = last,
          .last_transfers = static_cast<uint32_t>(CeilDiv(last, kBankBytes)),
          .last_transfer_bytes = RestOrWhole(last, kBankBytes)};
}

// Also guarantees that a consumer exists, which SetDebugInfo relies on when it dereferences
// FirstConsumer() unchecked.
Status NopBlockNode::CheckBitMode() const {
  const OpNode* consumer = FirstConsumer();
  if (!consumer || consumer->m_data_bit_mode != m_op_node.m_data_bit_mode)
    return LOG_FAILURE(kNopBadBitMode,
                       "ERROR: BIT mode of input data must be same as output in Nop layer.\n");
  return kOk;
}

Status NopBlockNode::CheckAddresses() const {
  if (HasOneInputAndOutput()) return kOk;
  return LOG_FAILURE(kNopBadAddressCount,
                     "[%s]'s input[%ld]/output[%ld] shape input[%ld]/output[%ld] addr number "
                     "should be one.\n",
                     GetName().c_str(), m_op_node.m_input_blobs.size(),
                     m_op_node.m_output_blobs.size(), m_op_node.m_input_addrs.size(),
                     m_op_node.m_output_addrs.size());
}

NopBlockNode::CopyRegs::CopyRegs(InstBlockNode& owner)
    : load_ram(owner),
      load_len(owner),
      load_ddr(owner),
      load_high(owner),
      load_offset(owner),
      store_addr(owner),
      store_len(owner),
      store_height(owner),
      store_width(owner),
      trans_len(owner),
      trans_bank(owner),
      trans_ram(owner),
      ping_pong(owner),
      slices_left(owner),
      transfers_left(owner),
      condition(owner) {}

// Slice k loads into half k mod 2 while slice k - 1 is stored and moved out of the other half.
Status NopBlockNode::GenInstForBlock() {
  CopyRegs r(*this);
  const ScopedGpr scratch = TakeGpr();
  Control::SetSharedGpr(*this, scratch);
  Control branch(*this), slice_loop(*this), transfer_loop(*this);

  Pulse(FLAG_REG_LAYRE_BEGIN);
  RETURN_IF_FAILED(CheckBitMode());
  const NopPlan plan = NopPlan::Cut(m_op_node.m_aligned_input_data_size);
  LoadVpuIbdRow(kBankBytes);
  LoadVpuDoutRow(0);

  r.load_high = 0;
  r.load_offset = 0;
  RETURN_IF_FAILED(CheckAddresses());
  AssignInputAddr(r.load_ddr, scratch);
  AssignOutputAddr(r.store_addr, scratch);

  r.ping_pong = 0;
  r.load_ram = r.ping_pong;
  r.load_len = plan.slice_bytes;
  GenSliceLoad(r);
  // Moves on to the second slice now, because the loop starts with a load.
  r.load_ddr += r.load_len;
  // The first slice goes into half 0, so the ping flag alone is enough here; the loop has to pick
  // the flag by half.
  Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  // From here on `trans_ram` names the half that holds loaded data and `ping_pong` the half that
  // the next load may fill. The loop restores this at the end of each pass, and the code after it
  // depends on it.
  r.trans_ram = r.ping_pong;
  r.ping_pong = (r.ping_pong == 0);
  if (plan.slices > 1) GenFullSlices(plan, r, {slice_loop, branch, transfer_loop});

  r.store_len = plan.last_slice_bytes / kUnitBytes;
  r.store_width = plan.last_slice_bytes / kWordBytes;
  r.store_height = 1;
  // Only this last store reports; the stores in the loop pass false.
  GenSliceStore(r, /*report=*/true);
  r.trans_bank = 0;
  if (plan.last_transfers > 1) {
    r.trans_len = kBankBytes;
    // The helper moves the full banks and leaves `trans_bank` at the last one, which is moved
    // below with its own length. With 5 transfers it moves banks 0 to 3 and leaves 4.
    r.transfers_left = plan.last_transfers - 1;
    GenBankTransfers(r, transfer_loop);
  }
  r.trans_len = plan.last_transfer_bytes;
  GenBankTransfer(r);
  // The store and the final transfer run side by side, so both must finish before the layer end is
  // signalled.
  Wait(FLAG_REG_MOVE_DONE);
  Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE);
  Pulse(FLAG_REG_LAYER_END);
  SetDebugInfo();
  return kOk;
}

// Every slice but the last: the next one loads while this one is stored and moved out.
void NopBlockNode::GenFullSlices(const NopPlan& plan, CopyRegs& r, const SliceLoops& loops) {
  r.load_len = plan.slice_bytes;
  r.store_len = plan.slice_bytes / kUnitBytes;
  r.store_width = plan.slice_bytes / kWordBytes;
  r.store_height = 1;
  r.trans_len = kBankBytes;
  // One pass per slice after the first: with 3 slices, pass one loads the second slice and stores
  // the first, pass two loads the third and stores the second.
  r.slices_left = plan.slices - 1;
  loops.slice.InitWhile();
  r.condition.Rebind(r.slices_left > 0);
  loops.slice.BeginWhile(r.condition);
  // In the final pass the slice being loaded is the last one, which may be shorter. The store and
  // move lengths stay whole, as they belong to the slice before it.
  r.condition.Rebind(r.slices_left == 1);
  loops.branch.If(r.condition);
  r.load_len = plan.last_slice_bytes;
  loops.branch.Endif();
  r.load_ram = r.ping_pong;
  GenSliceLoad(r);
  r.load_ddr += r.load_len;
  GenSliceStore(r, /*report=*/false);
  // Advances by the bytes that `store_len` covers in whole units, so consecutive stores join
  // without a gap.
  r.store_addr += plan.slice_bytes / kUnitBytes * kUnitBytes;
  r.trans_bank = 0;
  r.transfers_left = kSliceBanks;
  GenBankTransfers(r, loops.transfer);
  // The new slice must be complete in its half, and the old one stored, before the roles of the
  // halves are swapped; otherwise the next pass would overwrite or read data still in use.
  GenHalfWait(r.ping_pong, HalfPolarity::kSetMeansPong);
  Wait(FLAG_REG_DOUT_DONE);
  r.trans_ram = r.ping_pong;
  r.ping_pong = (r.ping_pong == 0);
  r.slices_left -= 1;
  loops.slice.EndWhile();
}

void NopBlockNode::GenSliceLoad(CopyRegs& r) {
  GenDataLoadInst({r.load_ram, r.load_len, r.load_ddr, r.load_high, r.load_offset},
                  {.data_mode = VECTOR_128_MODE, .report_flag = true});
}

void NopBlockNode::GenSliceStore(CopyRegs& r, bool report) {
  const bool upload = m_op_node.m_report_flag != ReportFlag::kNone;
  GenDataStoreInst({r.store_addr, r.store_len, r.store_height, r.store_width},
                   {.data_mode = VECTOR_128_MODE, .report_flag = report, .upload_flag = upload});
}

void NopBlockNode::GenBankTransfer(CopyRegs& r) {
  // Cleared before the transfer is issued, so that the following wait cannot be satisfied by the
  // flag of an earlier transfer.
  ClearFlag(FLAG_REG_MOVE_DONE);
  GenDataTransInst(r.trans_ram, r.trans_len, r.trans_bank);
}

// Moves `r.transfers_left` banks from `r.trans_bank` on, one after the other.
void NopBlockNode::GenBankTransfers(CopyRegs& r, Control& loop) {
  loop.InitWhile();
  r.condition.Rebind(r.transfers_left > 0);
  loop.BeginWhile(r.condition);
  GenBankTransfer(r);
  r.trans_bank += 1;
  r.transfers_left -= 1;
  // Each transfer finishes before the next pass clears the flag and issues another.
  Wait(FLAG_REG_MOVE_DONE);
  loop.EndWhile();
}

void NopBlockNode::SetDebugInfo() {
  const OpNode& consumer = *FirstConsumer();
  const auto mode = static_cast<uint32_t>(m_op_node.m_data_bit_mode);
  const bool vector = consumer.m_bond_type == BondType::kBond0;
  const uint32_t w = m_op_node.m_output_width, c = m_op_node.m_output_channel;

  DebugInfo& info = AddDebugInfo();
  info.m_data_width = static_cast<uint8_t>(1u << mode);
  // For a kBond0 consumer the width and the channels trade places, and the row size below follows
  // the swapped width.
  info.m_result_w = vector ? c : w;
  info.m_result_h = m_op_node.m_output_height;
  info.m_result_c = vector ? w : c;
  info.m_row_ddr_size = CeilAlign(info.m_result_w << mode, m_op_node.m_align_bytes);
  info.m_bond_flag = m_op_node.m_bond_type == BondType::kBond4;
  info.m_output_delta = m_op_node.m_data_delta;
}

}  // namespace tarlen
