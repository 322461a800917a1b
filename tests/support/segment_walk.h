// Walks the whole program of a segment as one task, standing in for the accelerator's runtime.
#pragma once

#include "instblocknode/driver/segment_program.h"
#include "support/program_walker.h"

namespace tarlen {

// Each block's code walks as a program of its own (WalkOptions::programs), handed the shared
// registers, and the control blocks the driver's loop register too. Beyond the walker's own faults:
// a layer that writes outside its outputs or reads outside those and its inputs, a register that
// was not given back, a task that does not report its end, and a store that uploads although it
// belongs neither to a report nor to a reported layer, and a load or an upload at a whole address
// that lies outside every area that the runtime gave.
//
// The runtime gives tightly packed inputs and reports, each picture, report area and block of
// run-time information just below a 4 GiB boundary of its own, 8 GiB from the next, so that a
// carry into the high word that a program drops shows. Where `options.load_word` has a word, it
// takes the place of the runtime's, and `options.is_host_area` may admit further areas.
Walk WalkSegment(const SegmentProgram& program, uint32_t pictures, WalkOptions options = {});

// For each instruction of the stream, the op node whose block holds it.
std::vector<const OpNode*> NodeOfEachPosition(const SegmentProgram& program);

}  // namespace tarlen
