/*
 * Generates the instructions of a batch normalisation, which scales and shifts each channel's
 * plane with a factor and an addend of its own. Planes are cut into slices of whole rows, and
 * these alternate between the two halves of the input buffer, so that one slice loads while the
 * one before it is computed and stored. GenInstForBlock fills m_regs and runs the checks before
 * GenSlices walks the slices. GenSliceLoad and GenSliceStore work on whatever lengths, addresses
 * and coefficients GenSlices has last put into those registers.
 */
#include "instblocknode/activation/bn_block_node.h"

#include <algorithm>

namespace tarlen {

// A slice never crosses from one plane into the next. If kSlicePoints / width is 4, a height of 10
// gives slices of 4, 4 and 2 rows, so 3 channels make a count of 9. A height of 3 gives one slice
// of 3 rows for each plane. The width must be from 1 to kSlicePoints and the height at least 1, as
// `rows` is a divisor.
BnSlices BnSlices::Plan(uint32_t channels, uint32_t height, uint32_t width) {
  const uint32_t rows = std::min(kSlicePoints / width, height);
  const uint32_t rest = height % rows;
  return {.height = height,
          .rows = rows,
          .short_rows = rest == 0 ? rows : rest,
          .count = CeilDiv(height, rows) * channels};
}

Status BnBlockNode::GenInstForBlock() {
  RETURN_IF_FAILED(Analyse());
  Pulse(FLAG_REG_LAYRE_BEGIN);
  // The register set of the other vector layers, less the configuration register.
  const auto gprs = TakeGprs<14>();
  m_regs = {.load = {gprs[0], gprs[1], gprs[2], gprs[3], gprs[4]},
            .store = {gprs[5], gprs[7], gprs[8], gprs[9]},
            .store_carry = gprs[6],
            .vec_len = gprs[10],
            .addend = gprs[11],
            .factor = gprs[12],
            .vec_src = gprs[13]};
  RETURN_IF_FAILED(RunCheck());

  const OpNode& node = m_op_node;
  const uint32_t width = node.m_input_width;
  const uint32_t align = node.m_align_bytes;
  const uint32_t in_row_bytes = width * InputElementBytes();
  const uint32_t out_row_bytes = width * OutputElementBytes();
  LoadVpuIbdRow(in_row_bytes);
  LoadVpuDoutRow(RestUnits(out_row_bytes, align));
  // The offset stays 0 for the whole layer, because GenSliceLoad moves the low address word
  // instead.
  GenGprMoveInstImm(m_regs.load.ddr_high, 0);
  GenGprMoveInstImm(m_regs.load.ddr_offset, 0);
  if (node.m_bond_type != BondType::kBond1)
    return LOG_FAILURE(kBnBadLayout, "Layer[%s] not support bond type[%d].\n", GetName().c_str(),
                       static_cast<int>(node.m_bond_type));

  // Rows are passed with their padding: at an alignment of 32, a row of 30 bytes counts as 32.
  // Load and store lengths use these sizes, while vector lengths count only the real points.
  GenSlices(BnSlices::Plan(node.m_input_channel, node.m_input_height, width),
            static_cast<uint32_t>(CeilAlign(in_row_bytes, align)),
            static_cast<uint32_t>(CeilAlign(out_row_bytes, align)));

  Pulse(FLAG_REG_LAYER_END);
  SetDebugInfo();
  return kOk;
}

Status BnBlockNode::RunCheck() const {
  const OpNode& node = m_op_node;
  const auto channels = static_cast<size_t>(node.m_input_channel);
  if (!HasOneInputAndOutput())
    return LOG_FAILURE(kBnBadAddressCount, "the input/output number should be one.\n");
  if (node.m_bn.mean_data.size() != channels || node.m_bn.var_data.size() != channels)
    return LOG_FAILURE(kBnBadCoefficientCount, "the coff size should be the same as channels.\n");
  // A slice holds at least one whole row. For a wider row, BnSlices::Plan would get 0 rows and
  // divide by it.
  if (static_cast<uint32_t>(node.m_input_width) > kSlicePoints)
    return LOG_FAILURE(kBnTooWide, "the width size should not exceed column size.\n");
  return kOk;
}

// Unrolled: each slice loads the next one into the other half and then computes and stores its own.
void BnBlockNode::GenSlices(const BnSlices& slices, uint32_t in_row, uint32_t out_row) {
  const LoadRegs& load = m_regs.load;
  const StoreRegs& store = m_regs.store;
  const uint32_t width = m_op_node.m_input_width;
  const std::vector<int32_t>& factors = m_op_node.m_bn.quant_scale;
  const std::vector<int32_t>& addends = m_op_node.m_bn.quant_bias;

  const auto gen_slice_shape = [&](uint32_t rows) {
    GenGprMoveInstImmU(store.len, out_row * rows / kUnitBytes);
    GenGprMoveInstImmU(store.height, rows);
    GenGprMoveInstImmU(m_regs.vec_len, width * rows);
  };

  // The first slice is loaded ahead of the loop, and its arrival is awaited because the loop
  // computes at once. For 6 slices the loop then runs 5 times, loading slice i + 1 and storing
  // slice i, and the code after it stores the sixth.
  GenInputAddr(load.ddr_low, load.ddr_high);
  GenGprMoveInstImmU(load.ram_addr, 0);
  GenGprMoveInstImmU(load.len, in_row * slices.rows);
  GenGprMoveInstImmU(m_regs.vec_len, width * slices.rows);
  GenGprMoveInstImmU(store.len, out_row * slices.rows / kUnitBytes);
  GenGprMoveInstImmU(store.height, slices.rows);
  GenGprMoveInstImmU(store.width, width);
  GenSliceLoad();
  Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  // The row within its plane where the next load starts. It wraps to 0 when one slice holds the
  // whole plane.
  uint32_t load_row = slices.rows % slices.height;

  // vec_src names the half being computed and ram_addr the half being filled. They must always
  // differ, or a load would overwrite the points in use.
  GenGprMoveInstImmU(m_regs.vec_src, 0);
  GenGprMoveInstImmU(load.ram_addr, 1);
  GenOutputAddr(store.addr, m_regs.store_carry);
  GenGprMoveInstImm(m_regs.addend, addends[0]);
  GenGprMoveInstImm(m_regs.factor, factors[0]);
  bool pong = true;
  size_t next_channel = 1;
  uint32_t store_row = 0;

  for (uint32_t slice = 0; slice + 1 < slices.count; ++slice) {
    // The length register is both the size of the load and the step of the source address, so it
    // has to be short before GenSliceLoad and full again afterwards. Loads run one slice ahead of
    // stores, which is why the two rows are tracked apart.
    if (slices.IsShort(load_row)) {
      GenGprMoveInstImmU(load.len, in_row * slices.short_rows);
      GenSliceLoad();
      GenGprMoveInstImmU(load.len, in_row * slices.rows);
    } else {
      GenSliceLoad();
    }
    load_row = (load_row + slices.RowsAt(load_row)) % slices.height;

    const bool short_slice = slices.IsShort(store_row);
    const uint32_t rows = slices.RowsAt(store_row);
    if (short_slice) gen_slice_shape(rows);
    GenSliceStore(rows * out_row, /*last=*/false);
    // Both waits are needed before the halves swap: the next round computes from the half just
    // loaded and loads into the half just computed.
    Wait(LoadDoneFlag(pong));
    Wait(FLAG_REG_DOUT_DONE);

    store_row = (store_row + rows) % slices.height;
    // The plane is finished, so the next channel's coefficients go in. The very last slice is
    // handled after the loop, so next_channel is never used past the last channel.
    if (store_row == 0) {
      GenGprMoveInstImm(m_regs.addend, addends[next_channel]);
      GenGprMoveInstImm(m_regs.factor, factors[next_channel]);
      ++next_channel;
    }
    GenGprMoveInstImmU(m_regs.vec_src, pong);
    pong = !pong;
    GenGprMoveInstImmU(load.ram_addr, pong);
    // The next plane starts with a full slice again.
    if (short_slice) {
      gen_slice_shape(slices.rows);
      store_row = 0;
    }
  }

  const uint32_t rows = slices.RowsAt(store_row);
  if (slices.IsShort(store_row)) gen_slice_shape(rows);
  // There is nothing left to load, so only the store is awaited.
  GenSliceStore(rows * out_row, /*last=*/true);
  Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE);
}

// Loads the next slice and moves the source past it.
void BnBlockNode::GenSliceLoad() {
  const LoadRegs& load = m_regs.load;
  GenDataLoadInst(load, {.mask = kPointBytes,
                         .quant_mode = m_quant.in_mode,
                         .quant_delta = m_op_node.m_data_delta,
                         .data_mode = VECTOR_512_MODE,
                         .report_flag = true});
  GenSSAddInst(load.ddr_low, load.ddr_high, load.ddr_low, load.len);
}

// Stores the slice that the multiply-add after it computes.
void BnBlockNode::GenSliceStore(uint32_t bytes, bool last) {
  const StoreRegs& store = m_regs.store;
  GenDataStoreInst(store, {.bond = 1,
                           .quant_mode = m_quant.out_mode,
                           .quant_delta = m_quant.out_delta,
                           .data_mode = VECTOR_512_MODE,
                           .report_flag = last,
                           .upload_flag = m_op_node.IsReported()});
  // The step is an immediate taken from this slice's rows, so a short slice moves the address by
  // its own size. After the last slice no store follows.
  if (!last) GenSSAddInstImmU(store.addr, m_regs.store_carry, store.addr, bytes);
  GenVSEmadInst(m_regs.vec_len, m_regs.vec_src, m_regs.addend, m_regs.factor, 0, EMAD_M20_N12);
}

}  // namespace tarlen
