/*
 * Logs and returns the refusals that the kinds of input share.
 */
#include "quant/input_data.h"

#include "global/log.h"
#include "opgraph/op_node.h"

namespace tarlen {

// Samples count from 0, so with 5 samples the index 5 is already refused. The caller makes the
// comparison; this only reports it.
Status RefuseSampleIndex(uint32_t sample, size_t sample_count) {
  constexpr Status kSampleOutOfRange{0x70005};
  return LOG_FAILURE(kSampleOutOfRange, "image index[%u] >= max count[%zu] error!\n", sample,
                     sample_count);
}

Status RefuseBatchSize(const std::string& path, size_t count, const OpNode& node, size_t expected) {
  return LOG_FAILURE(
      kInputSizeMismatch,
      "image_list[%s]'s size[%zu] is not equal to layer[%s]'s size[%zu](%d*%d*%d*%d)\n",
      path.c_str(), count, node.GetName().c_str(), expected, node.m_input_num, node.m_input_channel,
      node.m_input_height, node.m_input_width);
}

}  // namespace tarlen
