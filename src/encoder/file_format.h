// What the model file and the assembled program file share: the rule that places their areas.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "global/log.h"
#include "isa/memory_units.h"

#define WRITER_TRACE(...) LOG_TRACE(IsModuleFlagSet(DebugModule::kAsm2Table), __VA_ARGS__)

namespace tarlen {

inline constexpr Status kFileNotWritten{0xB0001};

// The accelerator reads DDR in lines, and a short read must stay within one burst.
inline constexpr uint32_t kBurstBytes = 256;

struct Area {
  uint32_t offset = 0;  // from the first byte of the body
  uint32_t length = 0;  // without padding
};

// Places one area for each length, from `offset` on, and moves `offset` past them. An area fills
// whole lines, and moves to the start of the next burst if it would cross it.
std::vector<Area> AlignMem(uint64_t& offset, std::span<const uint64_t> lengths);

// The pieces of one output file, in file order.
using Pieces = std::vector<std::span<const uint8_t>>;

// The CRC of the pieces as one stream, with the register starting at 0, not at all ones.
uint32_t FileCrc(const Pieces& pieces);

// Writes `inst_name` + ".zv"; with `append`, behind what the file already holds. A file that cannot
// be created or written in full gives `failure`.
Status WritePieces(const Pieces& pieces, const std::string& inst_name, bool append, Status failure);

}  // namespace tarlen
