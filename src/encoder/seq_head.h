// The records from which the runtime learns how to feed a segment, collect its results and drive
// its ROI pooling layers.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "encoder/model_contents.h"
#include "global/public_functions/byte_writer.h"
#include "global/status.h"

namespace tarlen {

inline constexpr Status kBadInputCount{0xB0008};
inline constexpr Status kBadReportCount{0xB0009};
inline constexpr Status kBadRoiCount{0xB000A};
inline constexpr Status kRoiNetTypeMismatch{0xB000B};
inline constexpr Status kTooManySegments{0xB000F};

// The limits of the model file and of the layer table alike: 32 segments, as the simulator's
// segments share its 32 box-decoding records, and 16 ROI pooling layers in a segment.
inline constexpr size_t kMaxSegments = 32;
inline constexpr size_t kMaxRoiNodes = 16;

// One record for each node of the segment, back to back.
struct SeqHead {
  ByteWriter input_records, report_records, roi_records;

  uint32_t RecordBytes() const {
    return input_records.Size() + report_records.Size() + roi_records.Size();
  }
};

// A name field: the first of `names`, cut to 31 characters with the warning (which takes the
// length, the name, the field size and the cut name), then zeros. No name gives an empty field.
inline constexpr int kNameBytes = 32;
void PutName(std::span<const std::string> names, const char* too_long_warning, ByteWriter& out);

// Whether a report node hands its data over transposed, as a recurrent layer leaves it; the report
// records of the model file and of the layer table both say so.
bool HandsOverTransposed(const OpNode& node);

// What the ROI records of the model file and of the layer table say of a pooling layer: whether it
// computes in 16 bits, and whether it pools position-sensitive scores.
bool IsHighPrecision(const OpNode& node);
bool IsPositionSensitive(const OpNode& node);

// Call it after instruction generation, which leaves the slicing of the ROI layers in their nodes.
Status BuildSeqHeads(std::span<const ModelSegment> segments, std::vector<SeqHead>& heads);

}  // namespace tarlen
