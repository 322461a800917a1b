/*
 * Splits a pixel's channel bytes into groups and chunks: the chunk size follows from layer kind,
 * element width and the consumer's plane bytes, and the chunk count and last chunk follow from
 * that size.
 */
#include "instblocknode/pooling/pool_plan.h"

#include "global/public_functions/ceil.h"
#include "instblocknode/framework/window_plan.h"

namespace tarlen {
namespace {

// A word of the input buffer holds this many bytes of a pixel.
constexpr uint32_t kInputWordBytes = kWordLanes;

uint32_t GroupsPerChunk(bool depthwise, bool is_16bit, uint32_t group_bytes,
                        uint32_t m2m_plane_lanes) {
  if (depthwise) {
    if (!is_16bit) return kInputWordBytes;
    // Two-byte groups fill one input word at half the count; with one-byte consumer planes the
    // full count makes a chunk span two words.
    return m2m_plane_lanes == 1 ? kInputWordBytes : kInputWordBytes / 2;
  }
  // A chunk's groups must fill whole loads of the consumer.
  if (m2m_plane_lanes != 0 && group_bytes > m2m_plane_lanes)
    return kInputWordBytes / m2m_plane_lanes;
  return kInputWordBytes / group_bytes;
}

}  // namespace

PoolChunks PoolChunks::Of(bool depthwise, bool is_16bit, uint32_t channels,
                          uint32_t m2m_plane_lanes) {
  const uint32_t element_bytes = is_16bit ? 2 : 1;
  const uint32_t channel_bytes = channels * element_bytes;
  const uint32_t group_bytes = (is_16bit ? 1 : kEngineCount) * element_bytes;
  const uint32_t groups = GroupsPerChunk(depthwise, is_16bit, group_bytes, m2m_plane_lanes);
  const auto count = static_cast<uint32_t>(CeilDiv(channel_bytes, groups * group_bytes));
  // With 10 channels of 16 bits and 8 groups a chunk, 20 bytes over 16 round up to 2 chunks, and
  // the last keeps 10 - 8 = 2 groups.
  return {.group_bytes = group_bytes,
          .groups = groups,
          .count = count,
          .last_groups =
              static_cast<uint32_t>(CeilDiv(channel_bytes, group_bytes)) - (count - 1) * groups};
}

}  // namespace tarlen
