#include "layertable/entry_lines.h"

#include <cmath>

#include "global/log.h"
#include "layertable/quant_descriptors.h"

namespace tarlen {
namespace {

constexpr double kFixedScale = kFixedOne;
// Beyond this a product has no 64-bit integer.
constexpr double kInt64Limit = 0x1p63;

uint32_t Low32(std::span<const uint64_t> addresses, size_t index) {
  return index < addresses.size() ? static_cast<uint32_t>(addresses[index]) : 0;
}

// Casting NaN, infinity or a value out of range to an integer is undefined in C++, so these become
// 0 first.
int64_t Truncate(double product) {
  if (!std::isfinite(product) || std::fabs(product) >= kInt64Limit) return 0;
  return static_cast<int64_t>(product);
}

}  // namespace

uint32_t InputAddress(const OpNode& node, size_t index) { return Low32(node.m_input_addrs, index); }
uint32_t OutputAddress(const OpNode& node, size_t index) {
  return Low32(node.m_output_addrs, index);
}

// 1.3 gives 5324.8 and is stored as 5324; -1.3 gives -5324.
int64_t Q12(double value) { return Truncate(value * kFixedScale); }
int64_t Q12Single(float value) { return Truncate(value * static_cast<float>(kFixedScale)); }

void PutCommonLine1(const OpNode& node, ByteWriter& out) {
  out.U16(node.m_batch_num).U32(node.m_input_height, node.m_input_width, node.m_input_channel);
}

void PutBlobShape(const Blob& blob, ByteWriter& out) {
  out.U32(blob.Height(), blob.Width(), blob.Channels());
}

void PutCommonLine2(const OpNode& node, ByteWriter& out) {
  out.U32(node.m_output_height, node.m_output_width, node.m_output_channel);
  out.U16(node.m_data_delta, CalcOutDelta(node, node.m_next_nodes));
}

void PutInputModes(const OpNode& node, ByteWriter& out) {
  out.U8(node.m_data_bit_mode, node.m_bond_type, CalcInQuantType(node), 0);
}

void PutCommonLine3(const OpNode& node, ByteWriter& out) {
  out.U32(InputAddress(node));
  PutInputModes(node, out);
  out.U32(OutputAddress(node), 0);
}

void PutCommonLines23(const OpNode& node, ByteWriter& out) {
  PutCommonLine2(node, out);
  PutCommonLine3(node, out);
}

Status PutOutputDescriptor(const OpNode& node, std::span<OpNode* const> consumers,
                           ByteWriter& out) {
  uint32_t flag = 0;
  // The flag comes first because it fails on an empty list, for which front() would be undefined.
  // Bit mode and bond type are those of the first consumer alone, while flag and quantisation type
  // are worked out from the whole list.
  RETURN_IF_FAILED(CalcOutFlag(consumers, flag));
  const OpNode& next = *consumers.front();
  out.U8(next.m_data_bit_mode, next.m_bond_type, CalcOutQuantType(node, consumers), flag);
  return kOk;
}

Status PutOutputDescriptor(const OpNode& node, ByteWriter& out) {
  return PutOutputDescriptor(node, node.m_next_nodes, out);
}

}  // namespace tarlen
