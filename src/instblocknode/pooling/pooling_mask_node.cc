#include "instblocknode/pooling/pooling_mask_node.h"

namespace tarlen {
namespace {

constexpr Status kFirstLayer{0xB2E01};
constexpr Status kLastLayer{0xB2E02};
constexpr Status kNotOneInputAndOutput{0xB2E03};
constexpr Status kBonded{0xB2E04};
constexpr Status kOddWindow{0xB2E05};
constexpr Status kTooManyChannels{0xB2E06};
constexpr Status kEmptyShape{0xB2E07};

constexpr uint32_t kMaxChannels = 4096;
// A block's windows take at most 256 lines of 16 entries of the buffer.
constexpr uint32_t kBlockLineLimit = 512;
constexpr uint32_t kEntriesPerLine = 16;
// Four 32-bit columns an entry; a load advances by 2 an entry, a vector source by 2 a line.
constexpr uint32_t kColumnBytes = 4;
constexpr uint32_t kLoadEntryStep = 2;
constexpr uint32_t kSourceLineStep = 2;
constexpr uint32_t kDestLineStep = 32;
constexpr uint32_t kPositions = 4;
constexpr int32_t kOne = 4096;  // 1.0 in fixed point

// What the buffer's rows look like to the returning results.
constexpr uint32_t kM2MAlignUnits = 256;
constexpr uint32_t kM2MRowBytes = 4096;

}  // namespace

// ---- Planning ----

Status PoolingMaskNode::RunChecks() {
  const OpNode& node = m_op_node;
  if (node.m_input_op || node.m_prev_nodes.empty())
    return LOG_FAILURE(kFirstLayer, "PoolingMask block node cannot be first input layer.\n ");
  if (node.m_next_nodes.empty()) {
    if (node.m_report_flag != ReportFlag::kToHost)
      LOG_ERROR("We must report to the user when there is no next layer.\n");
    return LOG_FAILURE(kLastLayer, "PoolingMask block node cannot be a final output node.\n");
  }
  if (!HasOneInputAndOutput())
    return LOG_FAILURE(kNotOneInputAndOutput,
                       "PoolingMask allows only one input and one output.\n");
  const auto is_bonded = [](const OpNode& other) {
    return other.m_bond_type != BondType::kBond0 && other.m_bond_type != BondType::kBond1;
  };
  if (is_bonded(*node.m_next_nodes.front()))
    return LOG_FAILURE(kBonded, "PoolingMask cannot support Bond4 output type data.\n");
  if (is_bonded(*node.m_prev_nodes.front()))
    return LOG_FAILURE(kBonded, "PoolingMask cannot support Bond4 input type data.\n");

  m_width = node.m_input_width;
  m_channels = node.m_input_channel;
  m_height = node.m_input_height;
  if (m_height % 2 != 0 || m_channels % 2 != 0) {
    return LOG_FAILURE(
        kOddWindow,
        "The width and height of input feature map of PoolingMask layer must be even.\n");
  }
  if (m_width > kMaxChannels)
    return LOG_FAILURE(kTooManyChannels, "Number of Channels must less than %d \n", kMaxChannels);
  if (m_channels * m_width * m_height == 0)
    return LOG_FAILURE(kEmptyShape, "Shape cannot be empty.\n");
  return kOk;
}

void PoolingMaskNode::InitParameters() {
  m_input_bytes = BytesPerElement(m_op_node.m_data_bit_mode);
  m_load_quant_mode = LoadQuantMode(m_op_node.m_data_bit_mode);
  m_own_gpr = TakeGpr();

  const uint32_t align = m_op_node.m_align_bytes;
  m_lines_per_row = CeilDiv(m_width, kEntriesPerLine);
  m_rows_per_block = kBlockLineLimit / (2 * m_lines_per_row) * 2;
  m_input_row_bytes = m_width * m_input_bytes;
  m_input_row_stride = CeilAlign(m_input_row_bytes, align);
  m_input_plane_bytes = m_input_row_stride * m_height;
  m_output_row_bytes = m_width;
  m_output_row_stride = CeilAlign(m_output_row_bytes, align);
  m_output_plane_bytes = m_output_row_stride * (m_height / 2);
  m_mask_block_bytes = (m_height / 2) * (m_channels / 2) * m_output_row_stride;
  m_output_rest = m_output_row_stride / kUnitBytes - CeilDiv(m_output_row_bytes, kUnitBytes);
}

void PoolingMaskNode::SetDebugInfo() {
  DebugInfo& info = AddDebugInfo();
  info.m_result_w = m_width;
  info.m_result_h = m_height;
  info.m_result_c = m_channels;
  info.m_data_width = 1;
  info.m_m2m_flag = m_op_node.m_m2m_flag;
  info.m_row_ddr_size = m_output_row_stride;
}

// ---- The layer ----

Status PoolingMaskNode::GenInstForBlock() {
  if (const Status status = RunChecks(); status != kOk) return status;
  InitParameters();
  Pulse(FLAG_REG_LAYRE_BEGIN);
  Control::SetSharedGpr(*this, m_own_gpr);

  AddIbdRow({.m_din_width = m_input_row_bytes,
             .m_align_bytes = m_input_row_stride / kUnitBytes,
             .m_width_step = 1});
  LoadTable(AddrKind::kIbdRow);
  AddDoutRow(DoutOnlyRow(0));
  LoadTable(AddrKind::kDoutRow);

  auto [more, next_row, plane_pair] = Variables<3>();
  auto [load_row, load_plane, load_rows] = Variables<3>();
  auto [store_row, store_plane, store_rows] = Variables<3>();
  auto [load_half, store_half] = Variables<2>();
  Control loop(*this);
  const Block load{load_row, load_plane, load_rows, load_half};
  const Block store{store_row, store_plane, store_rows, store_half};
  const Pointers next{plane_pair, next_row};

  next_row = 0;
  plane_pair = 0;
  load_row = 0;
  load_plane = 0;
  load_rows = 0;
  load_half = 0;

  SetIbdTableDdr();
  GenUpdatePointers(next, load, store);
  GenLoadDataDdr(load);
  MWaitPingPongLoad(load_half);
  SetIbdTableM2M();
  SetDoutTableM2M();
  GenMaxNumPosition(load_rows, load_half);

  // The last block stays behind to be stored on its own, with the layer's report.
  loop.InitWhile();
  more = m_channels > plane_pair;
  loop.BeginWhile(more);
  store_half = load_half;
  load_half = load_half == 0;
  SetIbdTableDdr();
  GenUpdatePointers(next, load, store);
  SetDoutTableDdr();
  GenMixLoadSaveDdr(load, store);
  MWaitPingPongLoad(load_half);
  SetIbdTableM2M();
  SetDoutTableM2M();
  GenMaxNumPosition(load_rows, load_half);
  loop.EndWhile();

  SetDoutTableDdr();
  GenSaveDataDdr(load, /*report=*/true);
  Pulse(FLAG_REG_LAYER_END);
  SetDebugInfo();
  m_own_gpr.Free();
  return kOk;
}

void PoolingMaskNode::MWaitPingPongLoad(const GprVariable& half) {
  Control branch(*this);
  branch.If(half);
  Wait(FLAG_REG_DATA_LOAD_PONG_DONE);
  branch.Else();
  Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  branch.Endif();
}

void PoolingMaskNode::GenConfig(RegNumList config, uint32_t value) {
  GprVariable reg(*this);
  reg = value;
  GenConfigSetInst(reg, config);
}

// Loads from DDR see rows of the map; the results that return see one long row.
void PoolingMaskNode::SetIbdTableDdr() {
  auto [align_units, row_bytes] = Variables<2>();
  align_units = m_input_row_stride / kUnitBytes;
  row_bytes = m_input_row_bytes;
  GenConfigSetInst(align_units, CONFIG_IBD_ALIGN_BYTES);
  GenConfigSetInst(row_bytes, CONFIG_IBD_DIN_WIDTH);
}

void PoolingMaskNode::SetIbdTableM2M() {
  auto [align_units, row_bytes] = Variables<2>();
  align_units = kM2MAlignUnits;
  row_bytes = kM2MRowBytes;
  GenConfigSetInst(align_units, CONFIG_IBD_ALIGN_BYTES);
  GenConfigSetInst(row_bytes, CONFIG_IBD_DIN_WIDTH);
}

void PoolingMaskNode::SetDoutTableDdr() { GenConfig(CONFIG_DOUT_REST_BYTE, m_output_rest); }
void PoolingMaskNode::SetDoutTableM2M() { GenConfig(CONFIG_DOUT_REST_BYTE, 0); }

// ---- Block transfers ----

// A block takes as many rows of the pair of planes as fit; the last of a pair takes the rest, and
// the next block starts the next pair.
void PoolingMaskNode::GenUpdatePointers(Pointers next, const Block& load, const Block& store) {
  store.row = load.row;
  store.plane = load.plane;
  store.rows = load.rows;
  load.row = next.next_row;
  load.plane = next.plane_pair;
  next.next_row += m_rows_per_block;

  GprVariable more(*this);
  Control branch(*this);
  more = m_height > next.next_row;
  branch.If(more);
  load.rows = m_rows_per_block;
  branch.Else();
  load.rows = m_height - load.row;
  next.plane_pair += 2;
  next.next_row = 0;
  branch.Endif();
}

// Position k = 2a + b of every window lies in plane a and row b of it. Each load takes one row,
// every second row of the block, into one column of the row's entries.
void PoolingMaskNode::MLoadDataFromDdrDiffMask(uint32_t position, const Block& block) {
  auto [ram, high, low, len, offset, more, rows_left] = Variables<7>();
  Control loop(*this);
  offset = 0;
  len = m_input_row_stride;
  rows_left = block.rows / 2;
  ram = block.half;

  const uint32_t position_start =
      position % 2 * m_input_row_stride + position / 2 * m_input_plane_bytes + InputAddr();
  {
    // One statement: its partial results are given back together at its end.
    const GprVariable row_offset = block.row * m_input_row_stride;
    const GprVariable with_position = row_offset + position_start;
    const GprVariable plane_offset = block.plane * m_input_plane_bytes;
    low = with_position + plane_offset;
  }
  high = 0;
  const bool last = position + 1 == kPositions;
  if (last) rows_left -= 1;

  const auto gen_load = [&](bool report) {
    GenDataLoadInst({ram, len, low, high, offset},
                    {.mask_start = LaneField(position * kColumnBytes),
                     .mask = kColumnBytes,
                     .quant_mode = m_load_quant_mode,
                     .quant_delta = m_op_node.m_data_delta,
                     .data_mode = VECTOR_512_MODE,
                     .report_flag = report});
  };
  loop.InitWhile();
  more = rows_left > 0;
  loop.BeginWhile(more);
  gen_load(/*report=*/false);
  rows_left -= 1;
  ram += kLoadEntryStep * m_width;
  low += 2 * m_input_row_stride;
  loop.EndWhile();
  if (last) gen_load(/*report=*/true);
}

void PoolingMaskNode::GenLoadDataDdr(const Block& block) {
  for (uint32_t position = 0; position < kPositions; ++position)
    MLoadDataFromDdrDiffMask(position, block);
}

// The flags of column k go as bytes into mask block k: 1.0 times the flag, converted to 8 bits.
void PoolingMaskNode::MSaveDataToDdrDiffMask(uint32_t position, const Block& block, bool report) {
  auto [height, ddr, len, vector_len, width, ram, factor, addend] = Variables<8>();
  height = block.rows / 2;
  {
    // One statement, summed from the left: its partial results are given back at its end.
    const GprVariable plane_offset = block.plane * (m_output_plane_bytes / 2);
    const GprVariable with_base = plane_offset + OutputAddr();
    const GprVariable row_offset = block.row * (m_output_row_stride / 2);
    ddr = with_base + row_offset + position * m_mask_block_bytes;
  }
  len = height * (m_output_row_stride / kUnitBytes);
  vector_len = height * m_width;
  width = m_width;
  ram = block.half;

  if (position != 0) Wait(FLAG_REG_DOUT_DONE);
  GenDataStoreInst({.addr = ddr, .len = len, .height = height, .width = width},
                   {.bond = 1,
                    .quant_mode = OUT_LINEAR32_TO_NONLINEAR8,
                    .data_mode = VECTOR_512_MODE,
                    .report_flag = report,
                    .upload_flag = m_op_node.m_report_flag != ReportFlag::kNone});
  factor = kOne;
  addend = 0;
  GenVSEmadInst(vector_len, ram, addend, factor, position, EMAD_INT);
}

void PoolingMaskNode::GenSaveDataDdr(const Block& block, bool report) {
  for (uint32_t position = 0; position < kPositions; ++position)
    MSaveDataToDdrDiffMask(position, block, report && position + 1 == kPositions);
  Wait(FLAG_REG_DOUT_DONE);
  if (report) Wait(FLAG_REG_DOUT_DOUT_DONE);
}

// The store empties one half while the load fills the other.
void PoolingMaskNode::GenMixLoadSaveDdr(const Block& load, const Block& store) {
  for (uint32_t position = 0; position < kPositions; ++position) {
    MSaveDataToDdrDiffMask(position, store, /*report=*/false);
    MLoadDataFromDdrDiffMask(position, load);
  }
  Wait(FLAG_REG_DOUT_DONE);
}

// ---- The comparison ----

void PoolingMaskNode::GenStep(StepOp op, const Step& step) {
  // The stored length counts 16-byte units of 32-bit results. The comparisons copy it out of the
  // statement's result, which is given back with its partial results at the statement's end.
  GprVariable store_len(*this);
  if (op == StepOp::kGt || op == StepOp::kEq) {
    store_len = (step.len * kColumnBytes - 1) / kUnitBytes + 1;
  } else {
    store_len.Rebind((step.len * kColumnBytes - 1) / kUnitBytes + 1);
  }
  GprVariable load_len(*this);
  load_len = step.len * kColumnBytes;

  if (!step.no_first_wait) {
    MWaitPingPongLoad(step.first_bank);
    Wait(FLAG_REG_DOUT_DONE);
  }
  // The height of the store is free again before the load takes its offset.
  {
    GprVariable height(*this);
    height = 1;
    GenM2MStore({.addr = m_own_gpr, .len = store_len, .height = height, .width = step.len});
  }
  {
    GprVariable offset(*this);
    offset = 0;
    GenM2MLoad({step.des, load_len, m_own_gpr, m_own_gpr, offset}, step.column);
  }

  const GprId len = step.len, src = step.src;
  switch (op) {
    case StepOp::kNop:
      GenVNopInst(len, src, step.mask & 3);
      break;
    case StepOp::kNot:
      GenVNotInst(len, src, step.mask & 3);
      break;
    case StepOp::kAnd:
      GenVVAndInst(len, src, step.mask & 15);
      break;
    case StepOp::kOr:
      GenVVOrInst(len, src, step.mask & 15);
      break;
    case StepOp::kGt:
      GenVVGtInst(len, src, step.mask & 15);
      break;
    case StepOp::kEq:
      GenVVEqInst(len, src, step.mask & 15);
      break;
  }
  if (step.final_wait) {
    Wait(FLAG_REG_DOUT_DONE);
    MWaitPingPongLoad(step.final_bank);
  }
}

// Column k of region j of the other half first receives whether position (j + k + 1) mod 4 is
// greater than position j; g(j), the OR of the three, says that position j is not the maximum.
// The rest combines them so that column k of the block's own region 0 ends up with
// not g(k) and g(0) and ... and g(k - 1).
void PoolingMaskNode::GenMaxNumPosition(const GprVariable& rows, GprVariable& half) {
  auto [src, des, lines, region_len, len, src_half, des_half, half_rows] = Variables<8>();
  half_rows = rows / 2;
  lines = half_rows * m_lines_per_row;
  region_len = lines * (kEntriesPerLine * 2) / 2;

  const auto toggle = [&] {
    src_half = half;
    half = 1 - half;
    des_half = half;
  };
  toggle();
  len = region_len;
  src = src_half;

  GenPositionComparisons({.src = src, .des = des, .len = len, .bank = des_half}, lines);
  const auto set_at = [&](GprVariable& reg, uint32_t regions, uint32_t line_step,
                          const GprVariable& bank) {
    SetAtRegion(reg, lines, regions * line_step, bank);
  };
  const auto step = [&](StepOp op, uint32_t mask, uint32_t column, const GprVariable& first_bank,
                        bool final_wait = false) {
    GenStep(op, {.src = src,
                 .des = des,
                 .len = len,
                 .final_bank = des_half,
                 .first_bank = first_bank,
                 .mask = mask,
                 .column = column,
                 .final_wait = final_wait});
  };
  const auto toggle_all = [&](uint32_t regions) {
    toggle();
    src = src_half;
    des = des_half;
    SetRegionsLen(len, region_len, regions);
  };

  toggle_all(4);
  step(StepOp::kOr, 1, 0, src_half);
  step(StepOp::kNop, 2, 1, des_half);
  toggle_all(4);
  step(StepOp::kOr, 1, 0, src_half);
  toggle();
  SetRegionsLen(len, region_len, 4);
  src = src_half;
  des = des_half;
  step(StepOp::kNot, 0, 1, src_half);
  SetRegionsLen(len, region_len, 1);
  step(StepOp::kEq, 0, 0, des_half);
  SetRegionsLen(len, region_len, 3);
  set_at(des, 1, kDestLineStep, des_half);
  step(StepOp::kNop, 0, 0, des_half);
  des = des_half;
  step(StepOp::kNop, 0, 2, des_half);
  set_at(src, 1, kSourceLineStep, src_half);
  step(StepOp::kNop, 0, 3, des_half);
  toggle();
  SetRegionsLen(len, region_len, 2);
  src = src_half;
  des = des_half;
  step(StepOp::kAnd, 1, 0, src_half);
  SetRegionsLen(len, region_len, 1);
  set_at(src, 2, kSourceLineStep, src_half);
  step(StepOp::kAnd, 1, 1, des_half);
  set_at(src, 3, kSourceLineStep, src_half);
  step(StepOp::kAnd, 1, 2, des_half);
  src = src_half;
  step(StepOp::kAnd, 11, 3, des_half);
  toggle_all(1);
  step(StepOp::kAnd, 7, 2, src_half);
  step(StepOp::kAnd, 11, 3, des_half);
  step(StepOp::kNop, 0, 0, des_half);
  set_at(src, 1, kSourceLineStep, src_half);
  step(StepOp::kNop, 0, 1, des_half, /*final_wait=*/true);
}

// Each position is compared with the three others, one column of the window at a time.
void PoolingMaskNode::GenPositionComparisons(const ComparisonRegs& regs, const GprVariable& lines) {
  for (uint32_t k = 0; k < 3; ++k) {
    for (uint32_t j = 0; j < kPositions; ++j) {
      regs.des = lines * (kDestLineStep * j) + regs.bank;
      GenStep(StepOp::kGt, {.src = regs.src,
                            .des = regs.des,
                            .len = regs.len,
                            .final_bank = regs.bank,
                            .first_bank = regs.bank,
                            .mask = 4 * ((j + k + 1) % kPositions) + j,
                            .column = k,
                            .no_first_wait = k == 0 && j == 0});
    }
  }
}

// A length of `regions` regions.
void PoolingMaskNode::SetRegionsLen(GprVariable& len, const GprVariable& region_len,
                                    uint32_t regions) {
  if (regions == 1) {
    len = region_len;
  } else {
    len = region_len * regions;
  }
}

// Sets `reg` to `lines` times `line_steps`, plus the half.
void PoolingMaskNode::SetAtRegion(GprVariable& reg, const GprVariable& lines, uint32_t line_steps,
                                  const GprVariable& bank) {
  const GprVariable offset = lines * line_steps;
  reg = offset + bank;
}

}  // namespace tarlen
