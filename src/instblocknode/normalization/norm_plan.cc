/*
 * Checks a Normalize layer and derives the numbers that its instruction generator works with,
 * without emitting any instruction. PlanNorm validates the node, fills in addresses, fixed-point
 * factors and conversions, and ends with SliceForNorm, which chooses between slices of rows and
 * slices of positions. NormIbdRows then describes the resulting slices as table rows, so it needs
 * a plan that was completed successfully. GroupNorm is shared with the generator, which calls it
 * again for the size of the slice at hand.
 */
#include "instblocknode/normalization/norm_plan.h"

#include "global/log.h"
#include "global/public_functions/ceil.h"
#include "instblocknode/framework/graph_queries.h"
#include "instblocknode/framework/input_buffer.h"
#include "instblocknode/framework/op_block_node.h"
#include "reference/quant_kernels.h"

namespace tarlen {
namespace {

// At 16384 channels a position takes 1024 tiles, so a group still holds exactly one position; more
// channels would bring `per_group` in GroupNorm down to zero.
constexpr uint32_t kMaxNormSide = 16384;
// Equal to the four groups together: 4 * 1024 positions * 16 channels * 4 bytes = 262144.
constexpr uint32_t kRowSliceBytes = 0x40000;
constexpr double kFixed12 = 4096.0;

InQuantizationMode InputQuant(const OpNode& node) {
  // An 8-bit input gets the linear conversion only when m_input_op is set; otherwise it takes the
  // general choice below.
  if (node.m_data_bit_mode == DataBitMode::k8Bit && node.m_input_op) return IN_LINEAR8_TO_LINEAR32;
  return node.m_data_bit_mode > DataBitMode::k32Bit ? IN_NO_QUANT
                                                    : LoadQuantMode(node.m_data_bit_mode);
}

uint32_t ElementBytes(DataBitMode mode) {
  // Modes past k32Bit count as one byte an element, and BytesPerElement is not asked about them.
  return mode > DataBitMode::k32Bit ? 1 : BytesPerElement(mode);
}

// One word a channel. A shared scale is repeated for every channel, and the words fill whole
// rows of the alignment.
std::vector<uint32_t> ScaleWords(const OpNode& node, uint32_t align) {
  // A scale of 20.0 becomes 20 * 4096 = 81920. A single shared value grows to 1 + C - 1 = C words.
  // At 16-byte alignment, 18 channels take 72 bytes, are rounded up to 80 and so get two zero
  // words.
  std::vector<uint32_t> words;
  words.reserve(node.m_norm.scale.size());
  for (const double value : node.m_norm.scale)
    words.push_back(static_cast<uint32_t>(SaturateToWord(value * kFixed12)));
  if (node.m_norm.channel_shared && !words.empty())
    words.resize(words.size() + node.m_input_channel - 1, words.front());
  const uint32_t bytes = kPointBytes * words.size();
  const uint32_t padding = CeilAlign(bytes, align) - bytes;
  if (padding > kPointBytes - 1) words.resize(words.size() + padding / kPointBytes, 0);
  return words;
}

}  // namespace

NormGroups GroupNorm(uint32_t channels, uint32_t points) {
  // With 512 channels a position takes 32 tiles and a group holds 1024 / 32 = 32 positions; 100
  // points then make 4 groups, the last with 100 - 3 * 32 = 4. `points` must not be zero, or the
  // size of the last group would wrap around.
  NormGroups groups{.per_group = kNormGroupPoints / CeilDiv(channels, kNormChannelTile)};
  groups.count = CeilDiv(points, groups.per_group);
  groups.last = points - (groups.count - 1) * groups.per_group;
  return groups;
}

Status SliceForNorm(uint32_t width, uint32_t height, uint32_t channels, NormSlices& slices) {
  if (width > kMaxNormSide)
    return LOG_FAILURE(
        kNormBadDimension,
        "ERROR: Input dimension error, input_width(%d) should be less than 16384!.\n", width);
  if (channels > kMaxNormSide)
    return LOG_FAILURE(
        kNormBadDimension,
        "ERROR: Input dimension error, input_channel(%d) should be less than 16384!.\n", channels);
  slices = {.points = width * height};
  if (!NormalizeReadsPositions(width, channels)) {
    // A tile of 16 positions by 16 channels at 4 bytes is 1024 bytes, so kNormGroupPoints serves
    // as a byte count here. A width of 38 with 512 channels gives 3 * 32 * 1024 = 98304 bytes a
    // row.
    const uint32_t row_bytes =
        CeilDiv(width, kNormChannelTile) * CeilDiv(channels, kNormChannelTile) * kNormGroupPoints;
    slices.positions = slices.last_positions = width;
    slices.rows = slices.last_rows = height;
    // The product is taken in 64 bits so that a tall map cannot wrap below the limit.
    if (uint64_t{row_bytes} * height > kRowSliceBytes) {
      slices.multi_height = true;
      // Rounded down to whole rows: 262144 / 98304 gives 2, so 38 rows make 19 slices. One row has
      // to fit in the limit here, since a result of zero would be a divisor in the next line.
      slices.rows = kRowSliceBytes / row_bytes;
      slices.height_slices = CeilDiv(height, slices.rows);
      slices.last_rows = height - (slices.height_slices - 1) * slices.rows;
    }
    return kOk;
  }
  slices.by_position = slices.multi_position = slices.multi_height = true;
  // Four full groups a slice: 128 positions with 512 channels. A map of 38 * 38 = 1444 points then
  // takes 12 slices, the last with 1444 - 11 * 128 = 36.
  slices.positions = kNormGroups * GroupNorm(channels, 1).per_group;
  slices.position_slices = CeilDiv(slices.points, slices.positions);
  slices.last_positions = slices.points - (slices.position_slices - 1) * slices.positions;
  // Replaces the value set above: a map that fits in one slice needs no loop.
  slices.multi_position = slices.position_slices > 1;
  slices.height_slices = height;
  slices.rows = slices.last_rows = 1;
  return kOk;
}

uint32_t NormPlan::ChannelTiles() const { return CeilDiv(channels, kNormChannelTile); }

uint32_t NormPlan::SlicePoints(bool last_position, bool last_height) const {
  const uint32_t positions = last_position ? slices.last_positions : slices.positions;
  // A slice of positions already counts points across rows, so the row count plays no part in it.
  if (slices.by_position) return positions;
  return positions * (last_height ? slices.last_rows : slices.rows);
}

// The plan is filled in between the checks, so after a failure it is only partly set and must not
// be used.
Status PlanNorm(const OpNode& node, NormPlan& plan) {
  if (node.m_bond_type == BondType::kBond0 || node.m_bond_type == BondType::kBond4)
    return LOG_FAILURE(kNormNotATensor,
                       "Layer[%s] input shape[%d] is invalid, only support tensor.\n",
                       node.GetName().c_str(), static_cast<int>(node.m_bond_type));
  if (node.m_input_width <= 0 || node.m_input_height <= 0 || node.m_input_channel <= 0)
    return LOG_FAILURE(kNormBadDimension,
                       "ERROR: Layer[%s] input dimension error, input_width(%d), "
                       "input_height(%d), input_channel(%d).\n",
                       node.GetName().c_str(), node.m_input_width, node.m_input_height,
                       node.m_input_channel);
  plan.width = node.m_input_width;
  plan.height = node.m_input_height;
  plan.channels = node.m_input_channel;
  const size_t producers = node.m_prev_nodes.size();
  const size_t consumers = node.m_next_nodes.size();
  // Exactly one consumer is required because the output conversion is taken from it further down.
  if (producers != 1 || consumers != 1)
    return LOG_FAILURE(kNormBadLinks,
                       "ERROR: Layer[%s] input number and output number should be 1, Input "
                       "number(%d), output number(%d).\n",
                       node.GetName().c_str(), static_cast<int>(producers),
                       static_cast<int>(consumers));
  if (node.m_input_addrs.size() != producers || node.m_output_addrs.size() != consumers)
    return LOG_FAILURE(kNormBadAddrs,
                       "ERROR: Layer[%s] input addr number(should be %d) and output addr "
                       "number(should be %d) error.\n",
                       node.GetName().c_str(), 1, 1);
  plan.input_addr = static_cast<uint32_t>(node.m_input_addrs.front());
  plan.output_addr = static_cast<uint32_t>(node.m_output_addrs.front());
  plan.reported = node.IsReported();
  if (node.m_norm.across_spatial)
    return LOG_FAILURE(kNormAcrossSpatial,
                       "ERROR: Layer[%s] para of across spatial (should be false) error.\n",
                       node.GetName().c_str());
  // With 12 fraction bits, 1.0 is stored as 4096.
  plan.sqrt_a = SaturateToWord(node.m_norm.sqrt_a * kFixed12);
  plan.extra_buffer_addr = node.m_extra_buffer_addr;
  plan.align = node.m_align_bytes;
  plan.scale_words = ScaleWords(node, plan.align);
  if (node.m_calc_type != CalcType::kNone)
    return LOG_FAILURE(kNormNot32Bit, "ERROR: Calulation mode should be 32bit.\n");
  plan.input_delta = node.m_data_delta;

  const bool trace = IsTracing(DebugModule::kNet2Asm);
  LOG_TRACE(trace, "NormBlockNode::initialInputQuant function starts\n");
  plan.input_bytes = ElementBytes(node.m_data_bit_mode);
  plan.input_quant = InputQuant(node);
  LOG_TRACE(trace, "NormBlockNode::initialOutputQuant function starts\n");
  // The output is written in the format in which the next layer reads its input.
  const OpNode& consumer = *node.m_next_nodes.front();
  plan.output_bit_mode = consumer.m_data_bit_mode;
  // An elementwise consumer can have a delta for each of its inputs, so the one for this node is
  // looked up first, with the consumer's own as the fallback.
  plan.output_delta = consumer.GetOpType() == OpType::kEltwise
                          ? FindInputDelta(consumer, node).value_or(consumer.m_data_delta)
                          : consumer.m_data_delta;
  plan.output_bytes = ElementBytes(plan.output_bit_mode);
  plan.output_quant = plan.output_bit_mode > DataBitMode::k32Bit
                          ? OUT_NO_QUANT
                          : StoreQuantMode(plan.output_bit_mode);
  return SliceForNorm(plan.width, plan.height, plan.channels, plan.slices);
}

std::vector<IBDParaTableItem> NormIbdRows(const NormPlan& plan) {
  const uint32_t align = plan.align;
  const auto vector_row = [&](uint32_t bytes) {
    return IBDParaTableItem{
        .m_din_width = bytes, .m_align_bytes = AlignedUnits(bytes, align), .m_width_step = 1};
  };
  const auto packed_row = [](uint32_t bytes) {
    return IBDParaTableItem{
        .m_din_width = bytes, .m_align_bytes = UsedUnits(bytes), .m_width_step = 1};
  };
  IBDParaTableItem map_row = vector_row(plan.width * plan.input_bytes);
  map_row.m_din_w_ram_offset = UsedUnits(plan.channels * plan.input_bytes);
  // A row of the map takes one step for every 16 positions or part of them, as GenInstForPermute
  // walks it: a width of 38 takes 3.
  map_row.m_din_h_ram_offset = CeilDiv(plan.width, kNormChannelTile) * map_row.m_din_w_ram_offset;
  const NormSlices& s = plan.slices;
  // The order is fixed, as the generator picks rows by index. Rows 4 to 6 hold the sums of a slice
  // that is not last in position, one that is last in position only, and the final one.
  return {map_row,
          map_row,
          packed_row(plan.channels * kPointBytes),
          packed_row(plan.channels * kPointBytes),
          vector_row(s.positions * kPointBytes),
          vector_row(s.last_positions * s.rows * kPointBytes),
          vector_row(s.last_positions * s.last_rows * kPointBytes),
          vector_row(plan.channels * kPointBytes),
          vector_row(plan.channels * plan.input_bytes)};
}

}  // namespace tarlen
