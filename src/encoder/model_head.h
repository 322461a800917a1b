// The head of the model file: twelve lines on the model and its areas, then a block for each
// segment.
#pragma once

#include <span>

#include "encoder/body_layout.h"
#include "encoder/seq_head.h"

namespace tarlen {

// The head opens with the file's CRC, which is left 0 here.
inline constexpr size_t kCrcOffset = 0;

enum class Architecture : uint8_t { kBase = 1, kWithDetectionUnits = 2 };

// The 32 bytes that name the accelerator and this build: the arch number, the architecture, the
// compiler's version and the build stamp.
void PutVersionLines(uint32_t arch_num, Architecture architecture, ByteWriter& out);

ByteWriter FormatTableHead(const ModelContents& model, std::span<const SeqHead> seq_heads,
                           const BodyLayout& layout);

}  // namespace tarlen
