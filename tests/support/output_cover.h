// How often the stores of a layer write each element of its output map, laid out as its consumer
// reads it: each row of each channel one after the other, padded to the alignment.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/compile.h"
#include "support/program_walker.h"

namespace tarlen {

struct OutputMap {
  uint64_t address;
  uint32_t channels, height, width;
  uint32_t element_bytes, align;
};

// The first elements that the stores write other than once, as "channel, row, column: n times",
// one a line; empty when every element is written once.
std::string FindOutputNotWrittenOnce(std::span<const Transfer> transfers, const OutputMap& map);
// The same for the stores of the network's layer `name` in `walk`, into its first output in the
// width of its first consumer.
std::string FindOutputNotWrittenOnce(const CompiledNetwork& net, std::string_view name,
                                     const Walk& walk);

// Once the report nodes are in place, the compilation clears every layer's report flag, so no
// compiled layer but a report uploads. This generates the block of the layer `name` once more with
// its flag set, and gives its stores that keep their results in the accelerator's memory and whose
// upload flag is not `upload`, as "[position] instruction", one a line; a line of its own when the
// block issues no such store.
std::string FindReportedStoresNotUploading(const CompiledNetwork& net, std::string_view name,
                                           bool upload);

// Compiles `road` with the default settings and with batch 2, 16 bits and stride 32, walks its
// first segment with `options` and expects every element of the layer `name`'s output to be
// stored once.
void ExpectOutputStoredOnceOnBothRoads(const std::string& road, std::string_view name,
                                       const WalkOptions& options = {});

}  // namespace tarlen
