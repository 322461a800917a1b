// The head of the model file: twelve lines on the model and its areas, then a block for each
// segment.
#pragma once

#include <span>

#include "encoder/body_layout.h"
#include "encoder/seq_head.h"

namespace tarlen {

// The head opens with the file's CRC, which is left 0 here.
inline constexpr size_t kCrcOffset = 0;

ByteWriter FormatTableHead(const ModelContents& model, std::span<const SeqHead> seq_heads,
                           const BodyLayout& layout);

}  // namespace tarlen
