// Space to depth: output channel (i * block_width + j) * C + c is the sub-grid of input channel c
// that starts at row i and column j. Only the first image is reordered.
#include "global/log.h"
#include "reference/activation.h"
#include "reference/forward_steps.h"
#include "reference/forwards.h"
#include "reference/movement_kernels.h"

namespace tarlen {
namespace {

constexpr Status kPassThroughError{0x80025};
constexpr uint32_t kMaxBlockSize = 255;

constexpr ProducerGuard kPassThroughGuard{
    Needs::kFeatureMap,
    "innerproduct, spp, proposal or matmul layer is before pass through layer error!\n"};

// A negative size arrives here as a huge unsigned number and fails the upper limit. The range
// tests come first because the remainders below divide by the block sizes.
Status PasseThroughCheckBlock(uint32_t height, uint32_t width, uint32_t block_h, uint32_t block_w) {
  if (block_h < 1 || block_h > kMaxBlockSize)
    return LOG_FAILURE(kPassThroughError, "block_height(%u)  should be [1, 255].\n", block_h);
  if (block_w < 1 || block_w > kMaxBlockSize)
    return LOG_FAILURE(kPassThroughError, "block_width(%u)  should be [1, 255].\n", block_w);
  if (height % block_h != 0) {
    return LOG_FAILURE(kPassThroughError,
                       "block_height(%u) should be divided by input_height(%u).\n", block_h,
                       height);
  }
  if (width % block_w != 0) {
    return LOG_FAILURE(kPassThroughError,
                       "block_width(%u)  should be divided by input_width(%u).\n", block_w, width);
  }
  return kOk;
}

}  // namespace

Status PassThroughForward(ForwardContext& /*context*/, OpNode& node) {
  ForwardIo io;
  RETURN_IF_FAILED(OpenForward(node, kPassThroughGuard, io));
  const auto [num_output, block_h, block_w] = node.m_pass_through;
  const int32_t channels = node.m_input_channel;
  const int32_t height = node.m_input_height;
  const int32_t width = node.m_input_width;
  // Each input channel splits into one sub-grid per cell of the block: 3 channels with a 2 x 2
  // block need a num_output of 12.
  const uint32_t expected = static_cast<uint32_t>(block_w) * block_h * channels;
  if (static_cast<uint32_t>(num_output) != expected) {
    return LOG_FAILURE(kPassThroughError,
                       "num_output(%u) in pass through layer check fail, expect(%u).\n", num_output,
                       expected);
  }
  // Must pass before the shape below divides by the block sizes and relies on there being no
  // remainder.
  RETURN_IF_FAILED(PasseThroughCheckBlock(height, width, block_h, block_w));
  const int64_t count = int64_t{channels} * height * width;
  RETURN_IF_FAILED(RequireValues(io.input, count));
  RETURN_IF_FAILED(RequireValues(io.output, count));

  // A 3 x 4 x 6 image with 2 x 2 blocks is read as {3, 2, 2, 3, 2} and leaves as {2, 2, 3, 2, 3}.
  // The value at channel 1, row 3, column 2 has block offsets 1 and 0, so it goes to channel (1 *
  // 2 + 0) * 3 + 1 = 7, row 1, column 1.
  const int32_t shape[] = {channels, height / block_h, block_h, width / block_w, block_w};
  constexpr int32_t kBlockOffsetsFirst[] = {2, 4, 0, 1, 3};
  kernel::Permute(shape, kBlockOffsetsFirst, io.input, io.output);
  return SingleInstActivate(node);
}

}  // namespace tarlen
