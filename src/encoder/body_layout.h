// Where each area of the model file's body lies. The generated code is patched with these offsets.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "encoder/file_format.h"
#include "encoder/lookup_tables.h"
#include "encoder/model_contents.h"

namespace tarlen {

inline constexpr Status kTmpBufUnaligned{0xB0002};
inline constexpr Status kTmpBufEmpty{0xB0003};
inline constexpr Status kBodyTooLarge{0xB0004};

struct BodyLayout {
  // In body order.
  Area para_file;
  Area compress_index;
  std::array<Area, kLookupTableCount> lookup_tables;
  std::vector<Area> inst_areas;  // one for each segment
  std::vector<Area> ibd_bins, dout_bins, uncompressed_paras;

  Area global;         // the IBD and Dout/Mivo bins together
  Area layer_records;  // they follow the body

  uint32_t BodySize() const { return layer_records.offset; }
};

Status ConverIbdDoutCalAdrr(const ModelContents& model, BodyLayout& layout);

}  // namespace tarlen
