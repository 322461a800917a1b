// The runtime's side of an ROI layer in tests: the information block lies in DDR at kInfoAddr, and
// the GPR RAM words of the layer point at it.
#pragma once

#include <cstdint>
#include <vector>

#include "instblocknode/framework/gpr_ram.h"
#include "support/program_walker.h"

namespace tarlen {

inline constexpr uint32_t kInfoAddr = 0x2000'0000;

// Serves the block's words to the loads that read it; the block must outlive the walk.
inline WalkOptions HostOptions(const std::vector<uint32_t>& block, Polling polling) {
  return {.gpr_ram = {{gpr_ram::kRoiAddrs, kInfoAddr}, {gpr_ram::kRoiAddrs + 1, 0}},
          .load_word = [&block](const Step& load, Word address, uint32_t) -> Word {
            if (load.inst->As<GPRLoadInst>()->base_type != NO_BASE_TYPE || !address) return {};
            const uint32_t word = (*address - kInfoAddr) / 4;
            return word < block.size() ? Word(block[word]) : Word(0);
          },
          .polling = polling};
}

}  // namespace tarlen
