// The accelerator computes the mask of a max pooling in a node of its own, from a copy of the
// pooling's input that has the channels last.

#include <algorithm>

#include "optimize/post/post_optimize.h"
#include "optimize/post/status_codes.h"

namespace tarlen {
namespace {

constexpr size_t kMaskTop = 1;

// Exactly two tops: the pooled data and, at kMaskTop, the mask. A pooling that has lost its second
// top no longer matches.
bool HasMaskTop(const OpNode& node) {
  return node.IsOneOf(OpType::kPoolingMax) && node.m_output_blobs.size() == 2;
}

void CopyPrecision(const OpNode& from, OpNode& to) {
  to.m_data_bit_mode = from.m_data_bit_mode;
  to.m_calc_type = from.m_calc_type;
  to.m_data_delta = from.m_data_delta;
}

// The mask node serves one Upsample, and the pooling loses its second top.
Status ProcessUpsamplingNodeWithPoolingMask(OpNode& pooling, OpNode& mask) {
  const Top old_mask = {&pooling, kMaskTop};
  // A reference, not a copy: the test below has to see the readers that are left once the Upsample
  // has been moved.
  const NodeList& readers = old_mask.GetBlob().m_consumer_nodes;
  const NodeList upsamples = Select(readers, OpType::kUpsample);
  if (upsamples.empty()) return LOG_FAILURE(kPoolingMaskError, "upsampling node is NULL!\n");

  OpNode& upsample = *upsamples.front();
  const size_t bottom = BottomReading(old_mask, upsample);
  MoveReader(upsample, bottom, {&mask});
  // The mask has its channels last, so the Upsample's input blob must take over that extent.
  RETURN_IF_FAILED(ReshapeBlob(OutputExtent(mask), upsample.m_input_blobs[bottom]));
  // Just one reader moves to the mask node, so any other would be left on a top that is about to
  // go.
  if (!readers.empty()) return RefuseBrokenLink(pooling, *readers.front());

  // HasMaskTop let in only poolings with two tops, so the last one is the mask. Blob and name go
  // together to keep the two lists in step.
  pooling.m_output_blobs.pop_back();
  pooling.m_output_names.pop_back();
  return kOk;
}

// The mask node marks the maximum among the four pixels of disjoint 2 x 2 windows, whatever
// window the pooling has.
Status CheckMaskWindow(const OpNode& pooling) {
  // Kernel and stride of 2 keep the windows disjoint: columns 0-1, then 2-3. Stride 1 would give
  // 0-1, then 1-2, which share column 1.
  const bool halves = pooling.m_kernel_h == 2 && pooling.m_kernel_w == 2 &&
                      pooling.m_stride_h == 2 && pooling.m_stride_w == 2 && pooling.m_pad_up == 0 &&
                      pooling.m_pad_left == 0;
  if (halves) return kOk;
  return LOG_FAILURE(kPoolingMaskError,
                     "layer name: [%s]. the mask of a max pooling needs kernel 2x2, stride 2 and "
                     "pad 0, not kernel %dx%d, stride %dx%d, pad %dx%d\n",
                     pooling.GetName().c_str(), pooling.m_kernel_h, pooling.m_kernel_w,
                     pooling.m_stride_h, pooling.m_stride_w, pooling.m_pad_up, pooling.m_pad_left);
}

}  // namespace

Status PostOptimize::SlicePoolingMask() {
  size_t count = 0;
  for (OpNode* pooling : Select(m_nodes, HasMaskTop)) {
    if (const Status status = CheckMaskWindow(*pooling); status != kOk) return status;
    const Top source = SourceOf(*pooling);
    const DataBitMode mode = source.GetBlob().m_consumer_nodes.front()->m_data_bit_mode;
    pooling->m_bond_type = BondType::kBond1;
    pooling->m_aligned_input_data_size =
        AlignedSize(ExtentOf(source.GetBlob()), mode, m_internal_stride);
    // A source that is read through a later top keeps the output size it had.
    if (source.index == 0)
      source.node->m_aligned_output_data_size = pooling->m_aligned_input_data_size;

    OpNode& permute = AddPermuteForPoolingMask(*pooling, count);
    // Permute and mask share a number, which moves on only after both are named; the first pair of
    // a segment gets 0.
    OpNode& mask = AddPoolingMaskNode(*pooling, permute, count++);
    ListBehind(*pooling, {&permute, &mask}, m_nodes);
    RETURN_IF_FAILED(ProcessUpsamplingNodeWithPoolingMask(*pooling, mask));
  }
  return kOk;
}

OpNode& PostOptimize::AddPermuteForPoolingMask(OpNode& pooling, size_t number) {
  const Top source = SourceOf(pooling);
  const Extent output = ChannelsLast(ExtentOf(source.GetBlob()));
  OpNode& permute =
      NewNode(NumberedName(source.node->GetName() + "_permute_mask", m_segment_index, number),
              OpType::kPermute);
  CopyPrecision(pooling, permute);
  // Output axis i takes input axis order[i]: 1 x 64 x 56 x 56 becomes 1 x 56 x 56 x 64.
  permute.m_permute.order = {0, 2, 3, 1};
  Connect(source, permute);
  AddTop(BlobOf(output), permute);
  // Both nodes read the same blob, so the pooling's size holds here too; SlicePoolingMask has to
  // set it before this call.
  permute.m_aligned_input_data_size = pooling.m_aligned_input_data_size;
  permute.m_aligned_output_data_size =
      AlignedSize(output, pooling.m_data_bit_mode, m_internal_stride);
  return permute;
}

OpNode& PostOptimize::AddPoolingMaskNode(const OpNode& pooling, OpNode& permute, size_t number) {
  const Extent extent = OutputExtent(permute);
  OpNode& mask =
      NewNode(NumberedName("pooling_mask", m_segment_index, number), OpType::kMaxPoolingMask);
  CopyPrecision(pooling, mask);
  Connect({&permute}, mask);
  AddTop(BlobOf(extent), mask);
  // Mask elements are 32 bits wide whatever precision was copied from the pooling, hence the
  // factor of 4 bytes.
  mask.m_output_data_size *= BytesPerElement(DataBitMode::k32Bit);
  mask.m_aligned_input_data_size = pooling.m_aligned_output_data_size;
  mask.m_aligned_output_data_size = AlignedSize(extent, DataBitMode::k32Bit, m_internal_stride);
  return mask;
}

}  // namespace tarlen
