// How ROI pooling fits its input into the input buffer. Its windows are known only at run time, so
// the map is cut in one of two ways: into bands of rows with all channels, which overlap by half a
// band so that each small window lies within one band, or into slices of channels with all rows,
// for the windows that no band holds.
#pragma once

#include <cstdint>
#include <string>

#include "global/status.h"

namespace tarlen {

// The map as the engines see it, without what a negative pad crops.
struct RoiMap {
  uint32_t width, height, channels;
  uint32_t element_bytes;  // of the calculation
};

// The buffer words of a map position and of a row, and the operands that the table rows describe.
struct RoiLayout {
  uint32_t width_step = 1;
  uint32_t channel_groups = 1;
  uint32_t dout_width = 1;
  uint32_t pad_r_locate = 1;
  uint32_t w_ram_offset = 1;
  uint32_t h_ram_offset = 1;
  bool ping_pong = true;
};

struct RoiRowSlices {
  RoiLayout layout;
  uint32_t height = 0;             // rows of every band
  uint32_t last_overlap_rows = 0;  // that the last band shares with the one before it
  uint32_t count = 0;

  // Bands start half a band apart, and the last one ends with the map.
  uint32_t Step() const { return height / 2; }
  uint32_t LastStep() const { return height - last_overlap_rows; }
};

struct RoiChannelSlices {
  RoiLayout layout;
  uint32_t channels = 0;  // of every slice but the last
  uint32_t last_channels = 0;
  uint32_t count = 0;
};

// Where the output of a window lies: a row of all channels.
struct RoiOutputRow {
  uint32_t element_bytes;
  uint32_t align_bytes;
};

// Cuts `height` rows into bands of slices.height rows, each band starting half a band after the one
// before it, the last ending with the map. With ping-pong, a band takes half the buffer.
void CutIntoBands(uint32_t height, RoiRowSlices& slices);

// Both fail with the layer's message when the buffer cannot take a band of two rows, or a slice of
// channels that fills the output's alignment.
Status CutRowSlices(const std::string& name, const RoiMap& map, uint32_t untrimmed_width,
                    uint32_t engines, RoiRowSlices& slices);
Status CutChannelSlices(const std::string& name, const RoiMap& map, const RoiOutputRow& output,
                        RoiChannelSlices& slices);

}  // namespace tarlen
