/*
 * Gathers a node's shape and layout into a Tensor, from which SetSize multiplies the bytes of one
 * padded row by the number of rows. The result goes straight into the node's aligned size field,
 * which keeps its old value when SetSize fails.
 */
#include "quant/aligned_sizes.h"

#include "global/log.h"
#include "global/public_functions/ceil.h"

namespace tarlen {
namespace {

constexpr Status kBondedVector{0x8001D};
constexpr uint32_t kBondedChannels = 4;

bool StartsWithVector(const std::vector<Blob>& blobs) {
  return !blobs.empty() && blobs.front().Rank() == 2;
}

}  // namespace

Status AlignedSizes::SetInputSize(OpNode& node, DataBitMode mode) const {
  const Tensor input(node.m_input_channel, node.m_input_height, node.m_input_width,
                     StartsWithVector(node.m_input_blobs), node.m_bond_type);
  return SetSize(input, mode, node.m_aligned_input_data_size);
}

Status AlignedSizes::SetOutputSize(OpNode& node, DataBitMode mode) const {
  return SetSize(OutputOf(node), mode, node.m_aligned_output_data_size);
}

// Rotates the shape so that a row runs over the channels. A map of 16 channels, 10 rows and 20
// columns counts as 200 rows of 16 elements.
Status AlignedSizes::SetChannelLastOutputSize(OpNode& node, DataBitMode mode) const {
  const auto [channels, height, width, is_vector, bond_type] = OutputOf(node);
  return SetSize({height, width, channels, is_vector, bond_type}, mode,
                 node.m_aligned_output_data_size);
}

AlignedSizes::Tensor AlignedSizes::OutputOf(const OpNode& node) {
  const NodeList& consumers = node.m_next_nodes;
  // With no consumer to set a layout, the output counts as plain rows.
  return Tensor(node.m_output_channel, node.m_output_height, node.m_output_width,
                StartsWithVector(node.m_output_blobs),
                consumers.empty() ? BondType::kBond1 : consumers.front()->m_bond_type);
}

uint32_t AlignedSizes::RowBytes(uint32_t elements, DataBitMode mode) const {
  // Two half-byte elements share a byte, and an odd last one takes a whole byte: 5 elements need
  // 3.
  const uint32_t bytes =
      mode == DataBitMode::kHalfByte ? CeilDiv(elements, 2) : elements * BytesPerElement(mode);
  return CeilAlign(bytes, m_internal_stride);
}

Status AlignedSizes::SetSize(const Tensor& tensor, DataBitMode mode, uint32_t& size) const {
  const auto [channels, height, width, is_vector, bond_type] = tensor;
  const bool is_bonded = bond_type == BondType::kBond4;
  if (is_vector && is_bonded)
    return LOG_FAILURE(kBondedVector, "Output is 2-dimensional, bond type cannot be BOND_4.\n");

  if (is_vector) {
    size = RowBytes(channels, mode) * width * height;
  } else if (is_bonded) {
    // Four channels share a row, and a partial group takes a full one. With one-byte elements,
    // width 10, 6 channels and stride 16, a row is 40 bytes padded to 48, and each line of the map
    // has 2 of them.
    size = RowBytes(kBondedChannels * width, mode) * CeilDiv(channels, kBondedChannels) * height;
  } else {
    size = RowBytes(width, mode) * channels * height;
  }
  return kOk;
}

}  // namespace tarlen
