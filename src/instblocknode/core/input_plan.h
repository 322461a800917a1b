// The numbers of a network input: how its picture is stored, and how it is cut into passes through
// the input buffer.
#pragma once

#include <cstdint>
#include <optional>

#include "global/status.h"
#include "instblocknode/framework/row_blocks.h"
#include "isa/modes.h"
#include "isa/table_items.h"
#include "opgraph/op_node.h"

namespace tarlen {

// An image type that IMAGE_LOAD reads, and turns into three channels.
struct ImageFormat {
  enum class Chroma { kPacked, kYuv420, kYuv422 };

  // Empty for feature maps and planar images.
  static std::optional<ImageFormat> Of(uint32_t image_type);

  bool IsYuv() const { return chroma != Chroma::kPacked; }

  ImageMode load_mode;
  Chroma chroma;
  uint32_t pixel_elements;  // in the first plane
};

struct InputPlan {
  static Status Make(const OpNode& node, uint32_t output_element_bytes, InputPlan& plan);

  bool is_vector = false;
  std::optional<ImageFormat> image;
  uint32_t entry_bytes = 0;  // of a picture in the runtime's list of addresses
  IBDParaTableItem ibd_row;

  // A pass holds whole rows; those of a vector are its elements.
  uint32_t pass_rows = 0;      // at most
  RowBlocks picture_passes{};  // over all channels at once
  RowBlocks plane_passes{};    // over one channel

  uint32_t output_row_bytes = 0;    // of a vector, all of it
  uint32_t output_plane_bytes = 0;  // of a vector, a full pass
};

// Whether the loaders can subtract the node's mean values, also with a hand-over to the consumer.
Status CheckMeanSubtraction(const OpNode& node, bool is_m2m);

}  // namespace tarlen
