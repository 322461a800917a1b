// Reads the layer records of a model file back against the layers that the program runs.
#pragma once

#include <span>
#include <string>

#include "instblocknode/driver/segment_program.h"
#include "support/model_reader.h"

namespace tarlen {

// Gives the first record, in the order of the segments and their layers, whose fields disagree
// with its layer: its instruction base must be a layer-begin pulse of that layer (of the part's
// own pulse, for a layer that runs in parts), its type the layer's (a recurrent layer's parts
// name the operation), its data width 1, 2 or 4 bytes, and for the layers that write for their
// first consumer that consumer's, its data address one of the layer's outputs (0 for a report, a
// register for a recurrent layer's fully connected step), its flags 0 or 1, its report flag set
// for a layer that reports with all ones and clear for one that does not report, its layer id the
// layer's place in its segment, and its bond flag that of the data that the layer leaves: where
// the layer stores through the output unit, the bond of its stores and of its consumer's reads,
// where it keeps the layout of its input (a no-op or a reduction), its own bond type, and 0 for
// every other layer. Empty when all agree.
std::string FindWrongLayerRecord(const ModelFile& model,
                                 std::span<const SegmentProgram* const> programs);

}  // namespace tarlen
