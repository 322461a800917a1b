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

uint32_t RestOrWhole(uint32_t bytes, uint32_t whole) {
  const uint32_t rest = bytes % whole;
  return rest ? rest : whole;
}

}  // namespace

NopPlan NopPlan::Cut(uint32_t total) {
  const uint32_t slices = CeilDiv(total, kSliceBytes);
  const uint32_t last = slices == 1 ? total : RestOrWhole(total, kSliceBytes);
  return {.slices = slices,
          .slice_bytes = slices == 1 ? total : kSliceBytes,
          .last_slice_bytes = last,
          .last_transfers = static_cast<uint32_t>(CeilDiv(last, kBankBytes)),
          .last_transfer_bytes = RestOrWhole(last, kBankBytes)};
}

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

// Slice k loads into half k mod 2 while slice k - 1 is stored and moved out of the other half.
Status NopBlockNode::GenInstForBlock() {
  auto [load_ram, load_len, load_ddr, load_high, load_offset, store_addr, store_len, store_height,
        store_width, trans_len, trans_bank, trans_ram, ping_pong, slices_left, transfers_left,
        condition] = Variables<16>();
  const ScopedGpr scratch = TakeGpr();
  Control::SetSharedGpr(*this, scratch);
  Control branch(*this), slice_loop(*this), transfer_loop(*this);

  Pulse(FLAG_REG_LAYRE_BEGIN);
  RETURN_IF_FAILED(CheckBitMode());
  const NopPlan plan = NopPlan::Cut(m_op_node.m_aligned_input_data_size);
  LoadVpuIbdRow(kBankBytes);
  LoadVpuDoutRow(0);

  load_high = 0;
  load_offset = 0;
  RETURN_IF_FAILED(CheckAddresses());
  AssignInputAddr(load_ddr, scratch);
  AssignOutputAddr(store_addr, scratch);

  const bool upload = m_op_node.m_report_flag != ReportFlag::kNone;
  const auto load = [&] {
    GenDataLoadInst({load_ram, load_len, load_ddr, load_high, load_offset},
                    {.data_mode = VECTOR_128_MODE, .report_flag = true});
  };
  const auto store = [&](bool report) {
    GenDataStoreInst({store_addr, store_len, store_height, store_width},
                     {.data_mode = VECTOR_128_MODE, .report_flag = report, .upload_flag = upload});
  };
  const auto transfer = [&] {
    ClearFlag(FLAG_REG_MOVE_DONE);
    GenDataTransInst(trans_ram, trans_len, trans_bank);
  };
  const auto transfer_banks = [&] {
    transfer_loop.InitWhile();
    condition.Rebind(transfers_left > 0);
    transfer_loop.BeginWhile(condition);
    transfer();
    trans_bank += 1;
    transfers_left -= 1;
    Wait(FLAG_REG_MOVE_DONE);
    transfer_loop.EndWhile();
  };

  ping_pong = 0;
  load_ram = ping_pong;
  load_len = plan.slice_bytes;
  load();
  load_ddr += load_len;
  Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  trans_ram = ping_pong;
  ping_pong = (ping_pong == 0);

  if (plan.slices > 1) {
    load_len = plan.slice_bytes;
    store_len = plan.slice_bytes / kUnitBytes;
    store_width = plan.slice_bytes / kWordBytes;
    store_height = 1;
    trans_len = kBankBytes;
    slices_left = plan.slices - 1;
    slice_loop.InitWhile();
    condition.Rebind(slices_left > 0);
    slice_loop.BeginWhile(condition);
    condition.Rebind(slices_left == 1);
    branch.If(condition);
    load_len = plan.last_slice_bytes;
    branch.Endif();
    load_ram = ping_pong;
    load();
    load_ddr += load_len;
    store(false);
    store_addr += plan.slice_bytes / kUnitBytes * kUnitBytes;
    trans_bank = 0;
    transfers_left = kSliceBanks;
    transfer_banks();
    GenHalfWait(ping_pong, HalfPolarity::kSetMeansPong);
    Wait(FLAG_REG_DOUT_DONE);
    trans_ram = ping_pong;
    ping_pong = (ping_pong == 0);
    slices_left -= 1;
    slice_loop.EndWhile();
  }

  store_len = plan.last_slice_bytes / kUnitBytes;
  store_width = plan.last_slice_bytes / kWordBytes;
  store_height = 1;
  store(true);
  trans_bank = 0;
  if (plan.last_transfers > 1) {
    trans_len = kBankBytes;
    transfers_left = plan.last_transfers - 1;
    transfer_banks();
  }
  trans_len = plan.last_transfer_bytes;
  transfer();
  Wait(FLAG_REG_MOVE_DONE);
  Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE);
  Pulse(FLAG_REG_LAYER_END);
  SetDebugInfo();
  return kOk;
}

void NopBlockNode::SetDebugInfo() {
  const OpNode& consumer = *FirstConsumer();
  const auto mode = static_cast<uint32_t>(m_op_node.m_data_bit_mode);
  const bool vector = consumer.m_bond_type == BondType::kBond0;
  const uint32_t w = m_op_node.m_output_width, c = m_op_node.m_output_channel;

  DebugInfo& info = AddDebugInfo();
  info.m_data_width = static_cast<uint8_t>(1u << mode);
  info.m_result_w = vector ? c : w;
  info.m_result_h = m_op_node.m_output_height;
  info.m_result_c = vector ? w : c;
  info.m_row_ddr_size = CeilAlign(info.m_result_w << mode, m_op_node.m_align_bytes);
  info.m_bond_flag = m_op_node.m_bond_type == BondType::kBond4;
  info.m_output_delta = m_op_node.m_data_delta;
}

}  // namespace tarlen
