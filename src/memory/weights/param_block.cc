/*
 * Fills, interleaves and checks the byte areas from which the layouts build their blocks.
 */
#include "memory/weights/param_block.h"

#include <cstring>

#include "global/log.h"

namespace tarlen {

ParamBytes AbsentWeights16(size_t bytes) {
  ParamBytes weights(bytes);
  // `bytes` must be even, as each step writes two.
  for (size_t i = 0; i < bytes; i += sizeof kAbsent16) StoreU16(&weights[i], kAbsent16);
  return weights;
}

void DealQuarters(std::span<const uint8_t> area, ParamBytes& block) {
  // The area must be whole lines. With 128 bytes a quarter is 32, and the first line takes 16
  // bytes each from offsets 0, 32, 64 and 96.
  const size_t quarter = area.size() / kParamColumns;
  block.resize(block.size() + area.size());
  // Taken after the resize, which may move the data.
  uint8_t* out = block.data() + block.size() - area.size();
  for (size_t offset = 0; offset < quarter; offset += kParamColumnBytes) {
    for (size_t column = 0; column < kParamColumns; ++column, out += kParamColumnBytes)
      std::memcpy(out, &area[column * quarter + offset], kParamColumnBytes);
  }
}

Status CheckBlockSize(const OpNode& node, size_t bytes) {
  if (bytes <= kParamRamBytes) return kOk;
  return LOG_FAILURE(kParamBlockTooLarge, "Layer[%s] para size is GT four ram size!\n",
                     node.GetName().c_str());
}

Status CheckParamCounts(const OpNode& node, size_t weights, size_t biases) {
  if (weights == 0) return LOG_FAILURE(kAllocationFailure, "Alloc failure:_size <= 0. \n");
  if (node.m_quant_weight.size() < weights || node.m_quant_bias.size() < biases)
    return LOG_FAILURE(kParamDataMissing, "null point error!\n");
  return kOk;
}

}  // namespace tarlen
