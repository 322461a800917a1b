// The planes of a map that an ROI layer's transfers bring into the two halves of the input buffer,
// one plane a load, each into lanes of the half's words of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "isa/visit.h"

namespace tarlen {

class PlaneLoads {
 public:
  struct Placed {
    uint32_t plane, destination, first_lane, lanes;
  };

  // Takes a load of `plane` into the buffer at `destination`. A load after a reporting one starts
  // a transfer, which fills its half afresh; the loads of a transfer all go to that half, and no
  // two of its planes share a lane of a word, nor is a plane loaded twice.
  void Take(const DataLoadInst& load, uint32_t destination, uint32_t plane) {
    const uint32_t half = destination & 1;
    if (m_transfer_done) {
      m_halves[half] = {};
      m_loading_half = half;
    }
    m_transfer_done = load.report_flag;
    EXPECT_EQ(half, m_loading_half) << "a load of a transfer into the other half";
    Half& into = m_halves[half];
    EXPECT_TRUE(into.planes.insert(plane).second) << "plane " << plane << " loaded twice";
    const uint32_t first_lane = load.mask_start.to_ulong();
    into.placed.push_back(
        {plane, destination, first_lane, static_cast<uint32_t>(load.mask.to_ulong())});
    for (uint32_t lane = first_lane; lane < first_lane + load.mask.to_ulong(); ++lane) {
      EXPECT_TRUE(into.lanes.insert({destination, lane}).second)
          << "plane " << plane << " into lane " << lane << " of " << destination
          << ", which another plane took";
    }
  }

  // The planes that the last transfer into the half brought.
  const std::set<uint32_t>& Planes(uint32_t half) const { return m_halves[half & 1].planes; }
  // Its loads, in order.
  const std::vector<Placed>& Loads(uint32_t half) const { return m_halves[half & 1].placed; }

  static std::set<uint32_t> Range(uint32_t first, uint32_t count) {
    std::set<uint32_t> planes;
    for (uint32_t plane = first; plane < first + count; ++plane) planes.insert(plane);
    return planes;
  }

 private:
  struct Half {
    std::set<uint32_t> planes;
    std::set<std::pair<uint32_t, uint32_t>> lanes;  // the destination and the lane
    std::vector<Placed> placed;
  };

  Half m_halves[2];
  uint32_t m_loading_half = 0;
  bool m_transfer_done = true;
};

// A pooling of a window: where it starts in the buffer, and the lanes that its mask names.
struct PoolingCall {
  uint32_t address, first_lane, lanes;
};

// The poolings of a window read, line by line from the window's first, the lanes that the
// transfer into their half filled: each one at least once, and where a pooling names its lanes,
// no other. A pooling that names none reads its line's sixteen.
inline void ExpectPooledAsLoaded(const std::vector<PlaneLoads::Placed>& loads,
                                 const std::vector<PoolingCall>& calls) {
  ASSERT_FALSE(loads.empty());
  ASSERT_FALSE(calls.empty());
  std::set<std::pair<uint32_t, uint32_t>> loaded, pooled;
  for (const PlaneLoads::Placed& load : loads) {
    for (uint32_t lane = load.first_lane; lane < load.first_lane + load.lanes; ++lane)
      loaded.insert({(load.destination - loads.front().destination) / 32, lane});
  }
  for (const PoolingCall& call : calls) {
    const uint32_t step = call.address - calls.front().address;
    ASSERT_EQ(step % 32, 0u) << "a pooling starts inside a line";
    const uint32_t line = step / 32;
    for (uint32_t k = 0; k < (call.lanes == 0 ? 16 : call.lanes); ++k) {
      const std::pair<uint32_t, uint32_t> lane{line, call.first_lane + k};
      pooled.insert(lane);
      if (call.lanes != 0) {
        EXPECT_TRUE(loaded.contains(lane))
            << "line " << line << " lane " << lane.second << " pooled but not loaded";
      }
    }
  }
  for (const auto& lane : loaded) {
    EXPECT_TRUE(pooled.contains(lane))
        << "line " << lane.first << " lane " << lane.second << " loaded but not pooled";
  }
}

}  // namespace tarlen
