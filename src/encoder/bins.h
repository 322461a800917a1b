// The packed forms of the table rows, which the accelerator reads, and of the layer records, which
// the runtime reads. Each converter starts on a line boundary, and cuts values to their fields.
#pragma once

#include <cstdint>

#include "global/public_functions/byte_writer.h"
#include "isa/table_items.h"
#include "opgraph/debug_info.h"

namespace tarlen {

inline constexpr uint32_t kIbdBinBytes = 16;
inline constexpr uint32_t kLayerRecordBytes = 48;
// A row of output settings alone, or followed by the window and stride settings.
inline constexpr uint32_t kDoutOnlyBinBytes = 32;
inline constexpr uint32_t kDoutMivoBinBytes = 128;

inline uint32_t DoutMivoBinBytes(const DoutMivoParaTableItem& row) {
  return row.m_dout_only_flag ? kDoutOnlyBinBytes : kDoutMivoBinBytes;
}

void ConvertIBD2Bin(const IBDParaTableItem& row, ByteWriter& out);
void ConvertDoutMivo2Bin(const DoutMivoParaTableItem& row, ByteWriter& out);
void ConvertDebugInfo2Bin(const DebugInfo& info, ByteWriter& out);

}  // namespace tarlen
