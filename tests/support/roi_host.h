// The runtime's side of an ROI layer in tests: the information block lies in DDR at kInfoAddr, with
// kInfoAddrHigh as the high word of its address, and the GPR RAM words of the layer point at it. It
// lies across a boundary of 4 GB, so that each address on the way through it must carry into its
// high word.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <compare>
#include <cstdint>
#include <map>
#include <numeric>
#include <ostream>
#include <span>
#include <vector>

#include "instblocknode/framework/gpr_ram.h"
#include "instblocknode/pooling/roi_frame_block_node.h"
#include "support/block_walk.h"
#include "support/machine_model.h"
#include "support/program_walker.h"
#include "support/workspace.h"

namespace tarlen {

// Both ROI nodes take their layer's 17 registers and then their 10 temporaries, all at once.
inline constexpr uint32_t kRoiTakenGprs = 17 + 10;

// A test of an ROI node: in its own working directory, and at its end the registers that the walks
// of its programs named, gathered in `m_named`, are the ones that the node takes.
class RoiNodeTest : public testing::Test {
 protected:
  void TearDown() override {
    const char* fault = TakenRegistersFault(m_named, kRoiTakenGprs);
    EXPECT_EQ(fault ? fault : "", std::string()) << m_named;
  }

  std::bitset<kGprCount> m_named;

 private:
  Workspace m_workspace;
};

inline constexpr uint32_t kInfoAddr = 0xFFFF'FE00;
inline constexpr uint32_t kInfoAddrHigh = 3;
inline constexpr uint64_t kInfoAreaBytes = uint64_t{1} << 31;  // that the runtime gives the block
inline constexpr uint32_t kFirstFactor = 1000;

// The ROIs of a picture as the host lists them: those that the map's whole height serves, and
// those of each band of rows.
struct RoiLists {
  uint32_t whole_map;
  std::vector<uint32_t> banded;

  uint32_t Total() const { return whole_map + std::accumulate(banded.begin(), banded.end(), 0u); }
};

// What the list at header word 3 holds: for ROI pooling, the index of each proposal, by which the
// layer behind places it; for position-sensitive ROI pooling, the factor of each row of sums.
enum class RoiTail { kProposalIndices, kRowFactors };

// The information block, with `bins` records an ROI: one for each pooled output position. Records
// tell their place in the lists by their width. Factors are told by their value.
inline std::vector<uint32_t> InfoBlock(const RoiLists& rois, uint32_t bins, uint32_t header_bytes,
                                       RoiTail tail) {
  std::vector<uint32_t> block(header_bytes / roi_info::kWordBytes);
  block[roi_info::kRoiCount] = rois.Total();
  block[roi_info::kWholeMapRecords] = rois.whole_map * bins;
  for (size_t band = 0; band < rois.banded.size(); ++band)
    block[roi_info::kBandRecords + band] = rois.banded[band] * bins;
  uint32_t record = 0;
  const auto add_records = [&](uint32_t count) {
    for (uint32_t i = 0; i < count; ++i, ++record)
      block.insert(block.end(), {2 * (record % 5), record + 1, 1 + record % 3, 0});
  };
  add_records(rois.whole_map * bins);
  block[roi_info::kBandListOffset] = block.size() * roi_info::kWordBytes;
  add_records((rois.Total() - rois.whole_map) * bins);
  block[roi_info::kFactorListOffset] = block.size() * roi_info::kWordBytes;
  if (tail == RoiTail::kProposalIndices) {
    for (uint32_t proposal = 0; proposal < rois.Total(); ++proposal) block.push_back(proposal);
  } else {
    for (uint32_t row = 0; row < rois.Total() * bins; ++row) block.push_back(kFirstFactor + row);
  }
  return block;
}

// Serves the block's words to the loads that read it, by their whole address, high word and all;
// the block must outlive the walk, and a load beside it gets words that nothing defines. The
// runtime hands the block's address to a task in its picture links, which the task's first block
// copies into the layer's GPR RAM words; a block walked alone finds it there already.
inline WalkOptions HostOptions(const std::vector<uint32_t>& block, Polling polling) {
  const std::map<uint32_t, uint32_t> address_words = {{gpr_ram::kRoiAddrs, kInfoAddr},
                                                      {gpr_ram::kRoiAddrs + 1, kInfoAddrHigh}};
  return {.gpr_ram = address_words,
          .load_word = [&block, address_words](const Step& load, Word address,
                                               uint32_t ram_word) -> Word {
            const auto base = load.inst->As<GPRLoadInst>()->base_type;
            if (base == PIC_LINK_BASE && address_words.contains(ram_word))
              return address_words.at(ram_word);
            if (base != NO_BASE_TYPE || !address) return {};
            const auto& fields = *load.inst->As<GPRLoadInst>();
            const Word low = load.gprs[fields.src_ddr_addr_low];
            const Word high = load.gprs[fields.src_ddr_addr_high];
            if (!low || !high) return {};
            // The word's address is that of the load's start and its place in the load, which
            // carries into the high word where the low one wraps.
            const uint64_t at = (uint64_t{*high} + (*address < *low)) << 32 | *address;
            const uint64_t start = uint64_t{kInfoAddrHigh} << 32 | kInfoAddr;
            if (at < start || (at - start) / 4 >= block.size()) return {};
            return Word(block[(at - start) / 4]);
          },
          .is_host_area =
              [](const HostTransfer& transfer) {
                const uint64_t start = uint64_t{kInfoAddrHigh} << 32 | kInfoAddr;
                return transfer.address >= start && transfer.End() <= start + kInfoAreaBytes;
              },
          .polling = polling};
}

// Walks an ROI layer's block on the model of the machine, which faults a read of what nothing
// wrote, with the layer's input map in memory (`values` in channel, row, column order, or zeros)
// and the information block served to its loads.
inline Walk WalkOnMachine(Machine& machine, InstBlockNode& block, const MapInMemory& input,
                          const std::vector<uint32_t>& info, std::span<const double> values = {}) {
  machine.strict = true;
  const std::vector<double> zeros(values.empty() ? input.Count() : 0);
  PutMap(machine, input, values.empty() ? std::span<const double>(zeros) : values);
  WalkOptions options = HostOptions(info, Polling::kEngineDoneFirst);
  machine.Attach(options);
  Walk walk = WalkBlock(block, options);
  machine.Finish();
  return walk;
}

// A window of the map that a record names: its first column and row, its width and height.
struct RoiWindow {
  uint32_t x, y, w, h;
  auto operator<=>(const RoiWindow&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const RoiWindow& w) {
  return os << w.w << 'x' << w.h << " at " << w.x << ", " << w.y;
}

// An element of a map by its channel, row and column.
inline uint64_t MapElement(uint64_t channel, uint64_t row, uint64_t column) {
  return channel << 32 | row << 16 | column;
}

// What an engine step of the model of the machine read of `input`: each cell by the element that
// its load brought it from, sorted, and the window that holds them all.
struct PooledCells {
  RoiWindow window;
  std::vector<uint64_t> elements;
};

inline PooledCells CellsOf(const EngineStep& step, const MapInMemory& input) {
  const uint32_t element_bytes = BytesOf(input.format);
  PooledCells pooled{.window = {~0u, ~0u, 0, 0}};
  uint32_t right = 0, bottom = 0;
  for (const uint64_t address : step.cells) {
    const uint64_t offset = address - input.address;
    const auto channel = static_cast<uint32_t>(offset / input.plane_pitch);
    const auto row = static_cast<uint32_t>(offset % input.plane_pitch / input.row_pitch);
    const auto column = static_cast<uint32_t>(offset % input.row_pitch / element_bytes);
    pooled.elements.push_back(MapElement(channel, row, column));
    pooled.window.x = std::min(pooled.window.x, column);
    pooled.window.y = std::min(pooled.window.y, row);
    right = std::max(right, column);
    bottom = std::max(bottom, row);
  }
  pooled.window.w = right - pooled.window.x + 1;
  pooled.window.h = bottom - pooled.window.y + 1;
  std::ranges::sort(pooled.elements);
  return pooled;
}

// The elements of `channels` within a window, sorted.
inline std::vector<uint64_t> WindowElements(const RoiWindow& w,
                                            const std::vector<uint32_t>& channels) {
  std::vector<uint64_t> elements;
  for (const uint32_t c : channels)
    for (uint32_t y = w.y; y < w.y + w.h; ++y)
      for (uint32_t x = w.x; x < w.x + w.w; ++x) elements.push_back(MapElement(c, y, x));
  std::ranges::sort(elements);
  return elements;
}

}  // namespace tarlen
