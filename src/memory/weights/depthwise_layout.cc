/*
 * Arranges the quantised biases and weights of a depthwise layer as one block and hands it to the
 * sink. The entry point checks the counts first, because both layouts index the node's arrays
 * without further checks, and then picks the 8-bit or the 16-bit arrangement. Each of these
 * refuses a block over the RAM size before it allocates, fills the block with the absent code and
 * scatters the values channel by channel.
 */
#include "memory/weights/depthwise_layout.h"

#include "global/log.h"

namespace tarlen {
namespace {

constexpr size_t kBiasBytes = 4;

// Groups of 64 channels, which go to the four columns in turn.
Status LayOut8Bit(const OpNode& node, size_t channels, size_t taps, const BlockSink& store) {
  constexpr size_t kGroup = 64;
  constexpr size_t kBiasLines = 4;
  const size_t group_bytes = (kBiasLines + taps) * kParamLineBytes;
  const size_t bytes = CountGroups(channels, kGroup) * group_bytes;
  if (bytes > kParamRamBytes) {
    return LOG_FAILURE(
        kParamBlockTooLarge,
        "Layer[%s]'s parasize > para ramsize!\ninput channel = %zu, kernel_height = %d, kernel "
        "width = %d,\nalign64(input_channel) * ( 4 + kernel_height * kernel_width) = %zu should "
        "not greater than %zu.",
        node.GetName().c_str(), channels, node.m_kernel_h, node.m_kernel_w, bytes, kParamRamBytes);
  }

  // Channels missing from the last group keep this fill, in their bias bytes as well.
  ParamBytes block(bytes, kAbsent8);
  for (size_t channel = 0; channel < channels; ++channel) {
    // With 9 taps a group takes 13 lines, 832 bytes. Channel 70 is then in group 1, column 2, lane
    // 1: its column starts at 864, its bias at 868 and its first weight at 1121.
    uint8_t* column =
        &block[channel / kGroup * group_bytes + channel % kParamColumns * kParamColumnBytes];
    const size_t lane = channel % kGroup / kParamColumns;
    StoreU32(column + lane / 4 * kParamLineBytes + lane % 4 * kBiasBytes,
             node.m_quant_bias[channel]);
    for (size_t tap = 0; tap < taps; ++tap)
      column[(kBiasLines + tap) * kParamLineBytes + lane] =
          node.m_quant_weight[channel * taps + tap];
  }
  // The biases recur at the head of each group, so no leading bias size is reported.
  return store(block, 0);
}

// Groups of 8 channels, all in the first column.
Status LayOut16Bit(const OpNode& node, size_t channels, size_t taps, const BlockSink& store) {
  constexpr size_t kGroup = 8;
  constexpr size_t kBiasLines = 2;
  constexpr uint32_t kAbsentBias = 0x8000'8000;
  const size_t group_bytes = (kBiasLines + taps) * kParamLineBytes;
  const size_t bytes = CountGroups(channels, kGroup) * group_bytes;
  if (bytes > kParamRamBytes) {
    return LOG_FAILURE(kParamBlockTooLarge,
                       "Layer[%s]'s para size > param ram size!\nc[%zu], h[%d], w[%d] ,\nalign8(c) "
                       "* 8 ( 2 + h * w) = %zu should not greater than %zu.",
                       node.GetName().c_str(), channels, node.m_kernel_h, node.m_kernel_w, bytes,
                       kParamRamBytes);
  }

  ParamBytes block(bytes, kAbsent8);
  // Runs on to the end of the last group, because the byte fill would read as 0x8080 in a 16-bit
  // lane and not as kAbsent16. With 10 channels, lanes 2 to 7 of the second group get the absent
  // values.
  for (size_t channel = 0; channel < AlignUp(channels, kGroup); ++channel) {
    const bool exists = channel < channels;
    uint8_t* column = &block[channel / kGroup * group_bytes];
    const size_t lane = channel % kGroup;
    StoreU32(column + lane / 4 * kParamLineBytes + lane % 4 * kBiasBytes,
             exists ? node.m_quant_bias[channel] : kAbsentBias);
    for (size_t tap = 0; tap < taps; ++tap) {
      StoreU16(column + (kBiasLines + tap) * kParamLineBytes + lane * sizeof(uint16_t),
               exists ? node.m_quant_weight[channel * taps + tap] : kAbsent16);
    }
  }
  return store(block, 0);
}

}  // namespace

Status LayOutDepthwise(const OpNode& node, const BlockSink& store) {
  const size_t channels = node.m_input_channel;
  const size_t taps = size_t{1} * node.m_kernel_h * node.m_kernel_w;
  // Also refuses a layer without channels or taps, whose weight count is 0.
  RETURN_IF_FAILED(CheckParamCounts(node, channels * taps, channels));
  return node.m_calc_type == CalcType::k8Bit ? LayOut8Bit(node, channels, taps, store)
                                             : LayOut16Bit(node, channels, taps, store);
}

}  // namespace tarlen
