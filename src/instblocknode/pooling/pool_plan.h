// How the channels of a pooling or depthwise layer pass through the engines within one block of
// rows: in groups that one calculation covers, and in chunks of groups that one loop pass computes.
#pragma once

#include <cstdint>

namespace tarlen {

struct PoolChunks {
  // `m2m_plane_lanes` is the bytes of a plane's pixel in the consumer's buffer, or 0 when the
  // result goes to DDR.
  static PoolChunks Of(bool depthwise, bool is_16bit, uint32_t channels, uint32_t m2m_plane_lanes);

  uint32_t group_bytes;  // of a pixel
  uint32_t groups;       // in every chunk but the last
  uint32_t count;
  uint32_t last_groups;
};

}  // namespace tarlen
