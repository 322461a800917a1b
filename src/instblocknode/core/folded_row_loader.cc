#include "instblocknode/core/folded_row_loader.h"

namespace tarlen {
namespace {

// The RAM address just past a half.
constexpr int32_t kHalfEnd = kHalfWords * kLoadLineStep;

}  // namespace

FoldedRowLoader::FoldedRowLoader(InstBlockNode& node, const WindowRegs& regs, WorkRegs work,
                                 const InputLayout& input, const LoadOptions& options,
                                 const FoldedRows& rows)
    : m_node(node),
      m_regs(regs),
      m_input(input),
      m_options(options),
      m_rows(rows),
      m_ram(work[0]),
      m_rows_left(work[1]),
      m_source(work[2]),
      m_zero(work[3]),
      m_len(work[4]) {}

void FoldedRowLoader::Generate(uint32_t planes, bool report) {
  m_node.GenGprMoveInstImmU(m_len, m_input.row_pitch);
  for (uint32_t plane = 0; plane < planes; ++plane) {
    m_node.GenGprMoveInst(m_ram, m_regs.ram_addr);
    GenPlane(plane * m_rows.fold * m_input.lane_step, report && plane + 1 == planes);
    m_node.GenSSAndInstImm(m_ram, m_ram, 1);
    m_node.GenSSAddInstImmU(m_regs.in_addr, m_zero, m_regs.in_addr, m_input.plane_bytes);
  }
  m_node.GenGprMoveInst(m_regs.ram_addr, m_ram);
}

void FoldedRowLoader::GenPlane(uint32_t first_lane, bool report) {
  const uint32_t extent = m_rows.pad_rows + m_rows.rows;
  uint32_t folded_rows = CeilDiv(extent, m_rows.fold);
  const uint32_t filled = GetLastBlock(extent, m_rows.fold);
  const uint32_t last_map_rows = folded_rows == 1 ? m_rows.rows : filled;

  m_lane = first_lane;
  if (m_rows.is_first_block) m_node.GenGprMoveInstImm(m_zero, 0);
  for (uint32_t row = 0; row < m_rows.pad_rows; ++row) GenPadRow();
  m_node.GenGprMoveInst(m_source, m_regs.in_addr);

  if (m_rows.is_first_block && folded_rows > 1) {
    GenRestOfFoldedRow(m_rows.fold - m_rows.pad_rows);
    m_lane = first_lane;
    --folded_rows;
  }
  if (folded_rows > 1) {
    GenWholeFoldedRowLoop(folded_rows - 1);
    m_lane = first_lane;
  }

  for (uint32_t row = 1; row <= last_map_rows; ++row)
    GenMapRow(report && filled == m_rows.fold && row == last_map_rows);
  for (uint32_t row = filled + 1; row <= m_rows.fold; ++row)
    GenPadRow(report && row == m_rows.fold);
}

void FoldedRowLoader::GenWholeFoldedRowLoop(uint32_t count) {
  m_node.GenGprMoveInstImmU(m_rows_left, count);
  auto* next_row = m_node.GenGprMoveInstImm(m_zero, 0);
  GenRestOfFoldedRow(m_rows.fold);

  // At the end of the ping half, go on at the start of the pong half.
  const GprId wrapped = m_zero;
  m_node.GenSSAndInstImm(wrapped, m_ram, kHalfEnd);
  m_node.GenSSGtInstImm(wrapped, wrapped, 0);
  m_node.GenSSAndInstImm(m_ram, m_ram, kHalfEnd - 1);
  m_node.GenSSAddInst(m_ram, m_zero, m_ram, wrapped);

  m_node.GenSSSubInstImm(m_rows_left, m_zero, m_rows_left, 1);
  m_node.GenGotoConInst(m_rows_left, next_row);
}

void FoldedRowLoader::GenRestOfFoldedRow(uint32_t rows) {
  for (uint32_t row = 0; row < rows; ++row) {
    m_node.GenGprMoveInstImm(m_zero, 0);
    GenMapRow();
  }
  m_node.GenSSAddInstImmU(m_ram, m_zero, m_ram, kLoadLineStep * m_input.h_ram_offset);
}

void FoldedRowLoader::GenMapRow(bool report) {
  GenLoad(IN_INTER_TEMP_MODE, report);
  m_node.GenSSAddInstImmU(m_source, m_zero, m_source, m_input.row_pitch);
}

void FoldedRowLoader::GenPadRow(bool report) {
  m_node.GenAddrMove(m_source, AddrKind::kParaWords);
  GenLoad(IN_INTER_BASE_MODE, report);
}

void FoldedRowLoader::GenLoad(InMode source, bool report) {
  m_options.in_mode = source;
  m_options.mask_start = m_lane;
  m_options.report_flag = report;
  m_node.GenDataLoadInst({m_ram, m_len, m_source, m_zero, m_zero}, m_options);
  m_lane += m_input.lane_step;
}

}  // namespace tarlen
