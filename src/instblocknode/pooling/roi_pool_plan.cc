#include "instblocknode/pooling/roi_pool_plan.h"

#include <algorithm>

#include "global/log.h"
#include "global/public_functions/ceil.h"
#include "instblocknode/framework/window_plan.h"

namespace tarlen {
namespace {

constexpr Status kSliceError{0xB1E06};

constexpr uint32_t kBufferWords = 2 * kHalfWords;
// What the output unit writes of a row at a time.
constexpr uint32_t kDoutColumns = 16;
// The output unit's buffer, as the refusal of a too large slice gives it.
constexpr uint32_t kDoutBufferBytes = 32768;

}  // namespace

Status CutRowSlices(const std::string& name, const RoiMap& map, uint32_t untrimmed_width,
                    uint32_t engines, RoiRowSlices& slices) {
  RoiLayout& layout = slices.layout;
  layout.width_step = untrimmed_width;
  layout.channel_groups = CeilDiv(map.channels, kWordLanes * engines) * engines;
  layout.dout_width = std::min<uint32_t>(CeilDiv(map.channels, engines), kDoutColumns);
  layout.pad_r_locate = map.width * layout.dout_width;
  layout.w_ram_offset = CeilDiv(layout.channel_groups * map.element_bytes, kWordLanes);
  layout.h_ram_offset = CeilDiv(layout.pad_r_locate, layout.width_step * kWordLanes) *
                        layout.width_step * layout.w_ram_offset;
  if (layout.h_ram_offset == 0) {
    return LOG_FAILURE(kSliceError,
                       "input data size value are not correct, m_din_h_ram_offset == 0");
  }

  uint32_t rows = kBufferWords / layout.h_ram_offset;
  slices.height = rows;
  if (rows <= 1) {
    return LOG_FAILURE(kSliceError,
                       "Layer[%s] input data too large! c = %d, h = %d, w = %d.\nfloor(%d / "
                       "(ALIGN16(w) * (ALIGN16(ALIGN16(c)/16)/16))) = %d should not less than 2.",
                       name.c_str(), map.channels, map.height, map.width,
                       kBufferWords / map.element_bytes, rows);
  }
  CutIntoBands(map.height, slices);
  return kOk;
}

void CutIntoBands(uint32_t height, RoiRowSlices& slices) {
  RoiLayout& layout = slices.layout;
  uint32_t rows = slices.height;
  const uint32_t half = kHalfWords / layout.h_ram_offset;
  if (layout.ping_pong && rows < height && half > 1) {
    rows = slices.height = half;
  } else {
    layout.ping_pong = false;
  }

  if (rows > height) {
    slices.height = height;
    slices.count = 1;
    return;
  }
  const uint32_t rest = height - rows, step = rows / 2;
  const uint32_t odd_rows = rest % step;
  slices.last_overlap_rows = rows - (odd_rows != 0 ? odd_rows : step);
  slices.count = CeilDiv(rest, step) + 1;
}

Status CutChannelSlices(const std::string& name, const RoiMap& map, const RoiOutputRow& output,
                        RoiChannelSlices& slices) {
  RoiLayout& layout = slices.layout;
  layout.channel_groups = map.channels;
  layout.pad_r_locate = map.width;

  const uint32_t word_columns = CeilDiv(map.width, kWordLanes);
  const auto channels_in = [&](uint32_t words) {
    return words / (map.height * word_columns) * kWordLanes / map.element_bytes;
  };
  // A slice fills whole aligned pieces of an output row.
  const uint32_t align = output.align_bytes / output.element_bytes;
  uint32_t fitting = channels_in(kBufferWords);
  if (fitting < map.channels) {
    if (output.align_bytes > fitting * output.element_bytes) {
      return LOG_FAILURE(kSliceError,
                         "Layer[%s] input data too large! c = %d, h = %d, w = %d.\nALIGN16(h) * "
                         "ALIGN16(w) should less than %d.",
                         name.c_str(), map.channels, map.height, map.width,
                         kDoutBufferBytes / map.element_bytes / (output.align_bytes / kWordLanes));
    }
    const uint32_t half = channels_in(kHalfWords);
    if (layout.ping_pong &&
        (map.channels <= half || output.align_bytes <= output.element_bytes * half)) {
      fitting = half;
    } else {
      layout.ping_pong = false;
    }
  }
  if (fitting >= map.channels) layout.ping_pong = false;

  if (fitting >= map.channels && fitting < align) {
    // All channels fit, though fewer than the alignment asks: they are one slice.
    slices.channels = slices.last_channels = map.channels;
    slices.count = 1;
  } else {
    slices.channels = fitting / align * align;
    slices.count = CeilDiv(map.channels, slices.channels);
    slices.last_channels = GetLastBlock(map.channels, slices.channels);
    if (slices.count == 1) slices.channels = slices.last_channels;
  }
  layout.w_ram_offset = CeilDiv(slices.channels * map.element_bytes, kWordLanes);
  layout.h_ram_offset = word_columns * layout.w_ram_offset;
  return kOk;
}

}  // namespace tarlen
