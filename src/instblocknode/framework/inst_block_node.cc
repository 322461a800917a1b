#include "instblocknode/framework/inst_block_node.h"

#include <algorithm>
#include <utility>

namespace tarlen {
namespace {

constexpr uint32_t kLookupTableBytes = 1024;

// A MATRIX_SET names the output columns in the high half of its bit list, and the engine in the
// low.
constexpr uint32_t kColumnBitsShift = 16;
constexpr uint32_t kMaxEngineColumns = 16;

}  // namespace

TableType TableTypeOf(AddrKind kind) {
  if (kind == AddrKind::kIbdRow) return IBD_TABLE;
  return kind == AddrKind::kDoutRow ? DOUT_MIVO_TABLE : AF_TABLE;
}

uint32_t TableBytesOf(AddrKind kind) {
  if (kind == AddrKind::kIbdRow) return kIbdRowBytes;
  return kind == AddrKind::kDoutRow ? kDoutOnlyRowBytes : kLookupTableBytes;
}

InstBlockNode::InstBlockNode(GPRManager& gprs) : m_gpr_manager(gprs) {}
InstBlockNode::~InstBlockNode() = default;

ScopedGpr InstBlockNode::TakeGpr() {
  GprId gpr = kNoGpr;
  const Status status = m_gpr_manager.GetGpr(gpr);
  Fail(status);
  return status == kOk ? ScopedGpr(m_gpr_manager, gpr) : ScopedGpr();
}

ScopedGpr InstBlockNode::TakeUnnamedGpr() {
  GprId gpr = kNoGpr;
  if (m_gpr_manager.GetGpr(gpr) != kOk) return {};
  return ScopedGpr(m_gpr_manager, gpr);
}

std::vector<ScopedGpr> InstBlockNode::TakeGprs(uint32_t count) {
  return TakeGprs(count, m_gpr_manager);
}

std::vector<ScopedGpr> InstBlockNode::TakeGprs(uint32_t count, GPRManager& from) {
  std::vector<ScopedGpr> gprs(count);
  TakeInto(gprs.data(), count, from);
  return gprs;
}

void InstBlockNode::TakeInto(ScopedGpr* gprs, uint32_t count, GPRManager& from) {
  std::vector<GprId> taken;
  Fail(from.GetGpr(taken, count));
  for (size_t i = 0; i < taken.size(); ++i) gprs[i] = ScopedGpr(from, taken[i]);
}

void InstBlockNode::GenMatrixValidInst(uint32_t engines, uint32_t valid, uint32_t columns) {
  const uint32_t column_bits = ((1u << std::min(columns, kMaxEngineColumns)) - 1)
                               << kColumnBitsShift;
  for (uint32_t engine = 0; engine < engines; ++engine) {
    const bool enabled = engine < valid;
    GenMatrixSetInst(enabled, engine, enabled ? column_bits | 1u << engine : 0);
  }
}

uint32_t InstBlockNode::AddIbdRow(const IBDParaTableItem& row) {
  m_ibd_table.push_back(row);
  return m_ibd_table.size() - 1;
}

uint32_t InstBlockNode::AddDoutRow(const DoutMivoParaTableItem& row) {
  m_dout_table.push_back(row);
  return m_dout_table.size() - 1;
}

void InstBlockNode::Absorb(InstBlockNode& other) {
  for (AddrPatch patch : std::exchange(other.m_patches, {})) {
    if (patch.kind == AddrKind::kIbdRow) patch.row += m_ibd_table.size();
    if (patch.kind == AddrKind::kDoutRow) patch.row += m_dout_table.size();
    AddPatch(patch);
  }
  for (const auto& row : std::exchange(other.m_ibd_table, {})) AddIbdRow(row);
  for (const auto& row : std::exchange(other.m_dout_table, {})) AddDoutRow(row);
  TakeInsts(other);
}

InstructionBase* InstBlockNode::GenAddrMove(GprId des, AddrKind kind, uint32_t row) {
  AddPatch({GenGprMoveInstImm(des, 0), kind, row});
  return GetLastInst();
}

void InstBlockNode::LoadTable(AddrKind kind, uint32_t row) {
  const auto [addr, len] = TakeGprs<2>();
  LoadTable(addr, len, kind, row);
}

void InstBlockNode::LoadTable(GprId addr, GprId len, AddrKind kind, uint32_t row) {
  LoadTable(addr, len, kind, row, TableBytesOf(kind));
}

void InstBlockNode::LoadTable(GprId addr, GprId len, AddrKind kind, uint32_t row, uint32_t bytes) {
  GenAddrMove(addr, kind, row);
  GenGprMoveInstImmU(len, bytes);
  GenTableLoadInst(TableTypeOf(kind), addr, len);
  Wait(FLAG_REG_TABLE_LOAD_DONE);
}

void InstBlockNode::LoadFullDoutRow(uint32_t row) {
  const auto [addr, len] = TakeGprs<2>();
  LoadTable(addr, len, AddrKind::kDoutRow, row, kFullDoutRowBytes);
}

void InstBlockNode::StartTableLoad(GprId addr, GprId len, AddrKind kind, uint32_t row) {
  GenGprMoveInstImmU(len, TableBytesOf(kind));
  GenAddrMove(addr, kind, row);
  GenTableLoadInst(TableTypeOf(kind), addr, len);
}

void InstBlockNode::Pulse(FlagRegisterId flag) {
  GenFlagSetInst(true, Bits(flag));
  ClearFlag(flag);
}

void InstBlockNode::GenConfig(RegNumList config, GprId via, uint32_t value) {
  GenGprMoveInstImmU(via, value);
  GenConfigSetInst(via, config);
}

void InstBlockNode::GenReadWord(GprId des, GprId index, uint32_t word) {
  GenGprMoveInstImmU(index, word);
  GenGprMoveInst(des, index, GPR_RAM_TO_GPR);
}

void InstBlockNode::GenWriteWord(GprId index, uint32_t word, GprId src) {
  GenGprMoveInstImmU(index, word);
  GenGprMoveInst(index, src, GPR_TO_GPR_RAM);
}

void InstBlockNode::GenAdd64(GprId low, GprId high, GprId carry, GprId step) {
  GenAdd64(low, high, carry, step, carry);
}

void InstBlockNode::GenAdd64(GprId low, GprId high, GprId carry, GprId step, GprId high_sink) {
  GenSSAddInst(low, carry, low, step);
  GenSSAddInst(high, high_sink, high, carry);
}

void InstBlockNode::GenAdd64(GprId low, GprId high, GprId carry, uint32_t step) {
  GenSSAddInstImmU(low, carry, low, step);
  GenSSAddInst(high, carry, high, carry);
}

void InstBlockNode::GenAddBatchOffset(GprId addr, GprId offset, GprId carry,
                                      uint32_t picture_bytes) {
  GenSSMulInstImm(offset, carry, REG_FLX_LOOP_COUNT, picture_bytes);
  GenSSAddInst(addr, carry, addr, offset);
}

void InstBlockNode::GenM2MStore(const StoreRegs& regs, OutQuantizationMode quant_mode,
                                int32_t quant_delta) {
  GenDataStoreInst(regs, {.output_mode = OUT_M2M_DIRECT_MODE,
                          .quant_mode = quant_mode,
                          .quant_delta = quant_delta,
                          .data_mode = VECTOR_512_MODE});
}

void InstBlockNode::GenM2MLoad(const LoadRegs& regs, uint32_t slice, bool report) {
  GenDataLoadInst(regs, {.in_mode = IN_M2M_DIRECT_MODE,
                         .mask_start = SliceLanes(slice),
                         .mask = kPointBytes,
                         .data_mode = VECTOR_512_MODE,
                         .report_flag = report});
}

void InstBlockNode::GenGprMoveInstSep(GprId des, uint32_t a, uint32_t b, uint32_t c) {
  GenGprMoveInstImmU(des, a + (b << 5) + (c << 1));
}

}  // namespace tarlen
