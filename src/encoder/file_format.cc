#include "encoder/file_format.h"

#include <fstream>

#include "global/public_functions/byte_writer.h"
#include "global/public_functions/ceil.h"
#include "global/public_functions/crc32.h"

namespace tarlen {

std::vector<Area> AlignMem(uint64_t& offset, std::span<const uint64_t> lengths) {
  WRITER_TRACE("AlignMem: ==============>Begin (Aligned)Addr[%lx]\n", offset);
  std::vector<Area> areas;
  for (const uint64_t length : lengths) {
    const uint64_t aligned_length = AlignUp(length, kLineBytes);
    const uint64_t next_burst = AlignUp(offset, kBurstBytes);
    if (offset + aligned_length > next_burst) offset = next_burst;
    areas.push_back({static_cast<uint32_t>(offset), static_cast<uint32_t>(length)});
    WRITER_TRACE("AlignMem: ==============>(Aligned)Addr[%lx]\n", offset);
    offset += aligned_length;
  }
  WRITER_TRACE("AlignMem: ==============>Final (Aligned)Addr[%lx]\n", offset);
  return areas;
}

uint32_t FileCrc(const Pieces& pieces) {
  uint32_t state = 0;
  for (const auto& piece : pieces) state = ~CalcCrc32(piece, state);
  return ~state;
}

Status WritePieces(const Pieces& pieces, const std::string& inst_name, bool append,
                   Status failure) {
  std::ofstream file(inst_name + ".zv",
                     std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  for (const auto& piece : pieces) WriteBufferToStream(file, piece);
  file.close();
  if (!file)
    return LOG_FAILURE(failure, "[instruction_name] %s invalid, create *.zv file failed.",
                       inst_name.c_str());
  return kOk;
}

}  // namespace tarlen
