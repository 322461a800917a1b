// Follows the loads of a window layer (a convolution or a pooling) into the two halves of the input
// buffer and its stores into the output. A model derives from it, checks the lanes of each load and
// holds each calculation against the rows of the half that it reads and the store before it.
#pragma once

#include <gtest/gtest.h>

#include <bitset>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "global/public_functions/ceil.h"
#include "isa/visit.h"
#include "opgraph/op_node.h"
#include "support/block_walk.h"
#include "support/program_walker.h"

namespace tarlen {

// `Model` derives from this class, brings in its Visit functions (`using WindowLayerModel::Visit`)
// and has `void Loaded(const DataLoadInst&, uint32_t channel, uint32_t top, uint32_t rows)`.
template <typename Model>
class WindowLayerModel {
 public:
  explicit WindowLayerModel(const OpNode& node) : m_node(node) {}

  // Expects each output row of each group of engines to be stored once, and one store to report.
  // Gives false when a check failed on the way.
  bool Run(const Walk& walk) {
    if (!ReplaySteps(walk, m_gprs, static_cast<Model&>(*this))) return false;
    EXPECT_EQ(m_stored.size(),
              CeilDiv(m_node.m_output_channel, Engines()) * m_node.m_output_height);
    EXPECT_EQ(m_reported_stores, 1);
    return true;
  }

  // A load after a reporting one starts its half afresh. Only the rows that come from the
  // temporary buffer are followed.
  void Visit(const DataLoadInst& load) {
    if (m_block_complete) m_halves[m_loading_half = Get(load.des_ram_addr) & 1].clear();
    m_block_complete = load.report_flag;
    if (load.in_mode != IN_INTER_TEMP_MODE) return;

    const uint32_t pitch = CeilAlign(m_node.m_input_width * Element(), m_node.m_align_bytes);
    const uint32_t first = (Get(load.src_ddr_addr0) - m_node.m_input_addrs.at(0)) / pitch;
    const uint32_t rows = Get(load.data_len) / pitch;
    const uint32_t channel = first / m_node.m_input_height, top = first % m_node.m_input_height;
    ASSERT_LE(top + rows, static_cast<uint32_t>(m_node.m_input_height));
    static_cast<Model&>(*this).Loaded(load, channel, top, rows);
  }

  // Each group of engines stores its rows a plane after the group before.
  void Visit(const DataStoreInst& store) {
    const uint32_t pitch =
        CeilAlign(m_node.m_output_width * WalkedAccelerator::kOutputBytes, m_node.m_align_bytes);
    const uint32_t first = (Get(store.des_addr) - m_node.m_output_addrs.at(0)) / pitch;
    m_group = first / (m_node.m_output_height * Engines());
    m_top = first % (m_node.m_output_height * Engines());
    m_rows = Get(store.data_h);
    ASSERT_LE(m_top + m_rows, m_node.m_output_height);
    EXPECT_EQ(Get(store.data_len) * WalkedAccelerator::kStoreUnitBytes, m_rows * pitch);
    for (int32_t row = m_top; row < m_top + m_rows; ++row)
      EXPECT_TRUE(m_stored.insert({m_group, row}).second);
    m_reported_stores += store.report_flag;
    m_block_tops.insert(m_top);
  }

  void Visit(const MatrixSetInst& set) { m_enabled[set.engine] = set.engine_valid; }

  void Visit(const auto& /*other*/) {}

 protected:
  uint32_t Get(GprId gpr) const { return m_gprs.Value(gpr); }
  uint32_t Engines() const {
    return m_node.m_calc_type == CalcType::k16Bit ? 1 : WalkedAccelerator::kEngines;
  }
  uint32_t Element() const { return m_node.m_data_bit_mode == DataBitMode::k16Bit ? 2 : 1; }
  // The engines that the last matrix settings left on.
  size_t EnabledEngines() const { return m_enabled.count(); }

  const OpNode& m_node;
  Registers m_gprs;

  std::map<uint32_t, std::vector<uint32_t>> m_halves[2];  // the rows of each channel
  uint32_t m_loading_half = 0;

  // Of the last store: its group of engines and its rows.
  uint32_t m_group = 0;
  int32_t m_top = 0, m_rows = 0;
  std::set<std::pair<uint32_t, int32_t>> m_stored;
  std::set<int32_t> m_block_tops;

 private:
  bool m_block_complete = true;
  std::bitset<WalkedAccelerator::kEngines> m_enabled;
  int m_reported_stores = 0;
};

}  // namespace tarlen
