// Drives instruction generation, one segment at a time, and gathers what the model file needs of
// all segments. Row and group indexes count over the whole model.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "instblocknode/driver/segment_program.h"

namespace tarlen {

inline constexpr Status kAddrIndexOverflow{0xB0001};
inline constexpr Status kLayerBeginNotFound{0xB000E};

class InstGenerator {
 public:
  // `net_type` is the configured one, which a segment with a recurrent layer must share.
  InstGenerator(QarnNetType net_type, uint32_t batch_num, uint32_t max_roi_frame_cnt)
      : m_net_type(net_type), m_batch_num(batch_num), m_max_roi_frame_cnt(max_roi_frame_cnt) {}

  // Mode 1 makes the program wait for FLAG_REG_DEBUG behind every layer.
  void SetDebugMode(uint32_t mode) { m_debug_mode = mode; }

  // Generates the next segment, whose memory is planned.
  Status GenInst(QarnNetType net_type, const NodeList& nodes);
  // Makes the latest segment final: splits its long jumps and records where each layer starts.
  Status GotoOpt();

  // Once the model file is laid out, these write its addresses into the moves that wait for them.
  void UpdateInstAddr(AddrKind lookup_table, uint32_t addr);
  void UpdateCompressIndexAddr(uint32_t base);
  Status UpdateParaVec(std::span<const uint32_t> group_addrs);
  Status UpdateGlobalTableVec(AddrKind row_kind, std::span<const uint32_t> row_addrs);

  bool HasAddrMoves(AddrKind kind) const { return !m_patches[static_cast<int>(kind)].empty(); }
  const std::deque<SegmentProgram>& GetSegments() const { return m_segments; }
  const std::vector<IBDParaTableItem>& GetIbdTable() const { return m_ibd_table; }
  const std::vector<DoutMivoParaTableItem>& GetDoutTable() const { return m_dout_table; }
  const std::vector<std::vector<uint32_t>>& GetParaVec() const { return m_para_vec; }
  std::vector<DebugInfo> GetDebugInfo() const;

 private:
  Status GenInstFromBlockNode(SegmentProgram& program);
  void AppendTables(const OpBlockNode& block);
  size_t AppendPatches(const OpBlockNode& block, AddrKind kind, uint32_t first_index);
  void AppendParaVec(const OpBlockNode& block);
  void TraceRecords(const char* what, size_t count) const;
  Status UpdateIndexedAddrs(AddrKind kind, std::span<const uint32_t> addrs);
  std::vector<AddrPatch>& PatchesOf(AddrKind kind) { return m_patches[static_cast<int>(kind)]; }

  QarnNetType m_net_type;
  uint32_t m_batch_num;
  uint32_t m_max_roi_frame_cnt;
  uint32_t m_debug_mode = 0;
  bool m_trace = IsTracing(DebugModule::kCplInst);

  std::deque<SegmentProgram> m_segments;  // a deque, as the blocks refer to their segment
  std::vector<IBDParaTableItem> m_ibd_table;
  std::vector<DoutMivoParaTableItem> m_dout_table;
  std::vector<std::vector<uint32_t>> m_para_vec;
  std::vector<AddrPatch> m_patches[static_cast<int>(AddrKind::kParaWords) + 1];
};

}  // namespace tarlen
