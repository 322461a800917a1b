// The map of the GPR RAM: the words in which the task's control code leaves what the runtime told
// it, and in which blocks keep state from one pass to the next. Words below these are scratch.
#pragma once

#include <cstdint>

#include "isa/memory_units.h"

namespace tarlen::gpr_ram {

// A GPR_LOAD counts its destination in lines, and moves whole lines.
using tarlen::kLineBytes;
using tarlen::kLineWords;
constexpr uint32_t LineOf(uint32_t word) { return word / kLineWords; }

// One word for each input or report.
inline constexpr uint32_t kInputPitches = 256;   // bytes of a row, or of a whole vector
inline constexpr uint32_t kReportPitches = 288;  // likewise
inline constexpr uint32_t kPictureLinks = 320;   // where the input's next picture entry lies

// One 64-bit address, low word first, for each ROI layer or report.
inline constexpr uint32_t kRoiAddrs = 352;  // of a recurrent segment: its sequence lengths
inline constexpr uint32_t kReportAddrs = 384;

// Registers put aside while a box loop or a called block runs.
inline constexpr uint32_t kSavedGprs = 448;

// The box loop and the detection nodes.
inline constexpr uint32_t kVarLengthCount = 29;
inline constexpr uint32_t kBoxCount = 480;
inline constexpr uint32_t kBoxLinePitch = 481;       // of the report that ran last
inline constexpr uint32_t kLastFilledBoxPass = 482;  // counted from 1
inline constexpr uint32_t kDetectionInfo = 484;
inline constexpr uint32_t kDetectionInfoBytes = 48;
inline constexpr uint32_t kBoxTableAddr = 492;  // 64 bits; the table has a word for each pass
inline constexpr uint32_t kBoxHeaderLine =
    496;  // a line of a box report's header, while it changes

// The input of a recurrent segment, in the same place: a block of lengths for several pictures.
inline constexpr uint32_t kSequenceBlock = 480;
inline constexpr uint32_t kSequenceBlockBytes = 80;
inline constexpr uint32_t kSequenceBlockPictures = 16;
inline constexpr uint32_t kLongestSequence = 480;
inline constexpr uint32_t kSequenceCount = 481;
inline constexpr uint32_t kTotalSequenceSteps = 482;
inline constexpr uint32_t kSequenceLengths = 484;  // a word for each picture

// Batches that the task has completed.
inline constexpr uint32_t kBatchesDone = 500;

}  // namespace tarlen::gpr_ram
