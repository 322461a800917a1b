/*
 * Checks an upsampling layer, computes its strides and piece size, and emits the loads and stores
 * that the two programs are built from. The checks choose the feature and mask inputs, and the
 * quantization set-up must run before the plan because it sets the output element size. The plan
 * then drives everything else. A piece iterator in registers walks the map at run time: a load
 * fills the buffer from DDR, the vector unit leaves its results in the pong half, and a store
 * writes them out while the iterator may already hold the next piece. The loader and output tables
 * must match each transfer's line layout beforehand.
 */
#include "instblocknode/movement/upsampling_block_node.h"

#include <algorithm>

#include "instblocknode/framework/vector_templates.h"

namespace tarlen {
namespace {

constexpr Status kIsInput{0xB1C01};
constexpr Status kNoConsumer{0xB1C02};
constexpr Status kBadInputCount{0xB1C03};
constexpr Status kBadProducers{0xB1C04};
constexpr Status kBadBond{0xB1C05};
constexpr Status kEmptyFeatureMap{0xB1C06};
constexpr Status kEmptyMask{0xB1C07};
constexpr Status kTooWide{0xB1C08};
constexpr Status kShapesDiffer{0xB1C09};
constexpr Status kBadBitMode{0xB1C0B};

// The widest line still fits a half of the buffer: 16384 / 16 = 1024 groups, exactly kPieceGroups,
// so a piece holds at least one line. A wider line would give zero lines per piece and
// AdvancePiece would never move on.
constexpr uint32_t kMaxWidth = 16384;
constexpr uint32_t kGroupElements = 16;
constexpr uint32_t kPieceGroups = 1024;  // of 16 elements, in one half of the buffer
constexpr uint32_t kDarknetPieceLines = 64;
constexpr uint32_t kM2MLineUnits = 1024;
constexpr uint32_t kM2MLineBytes = 16384;
constexpr uint32_t kWorkElemBytes = 4;

uint32_t Up(uint32_t x, uint32_t y) { return static_cast<uint32_t>(CeilDiv(x, y)); }

uint32_t WidthOf(const OpNode& node) { return static_cast<uint32_t>(node.m_output_width); }
uint32_t ChannelOf(const OpNode& node) { return static_cast<uint32_t>(node.m_output_channel); }
uint32_t HeightOf(const OpNode& node) { return static_cast<uint32_t>(node.m_output_height); }
uint32_t CountOf(const OpNode& node) { return WidthOf(node) * ChannelOf(node) * HeightOf(node); }

// Anything other than the two plain bond types counts as Bond4, so a new enumerator would be
// refused until it is added here.
bool IsBond4(BondType bond) { return bond != BondType::kBond0 && bond != BondType::kBond1; }

}  // namespace

Status UpsamplingBlockNode::GenInstForBlock() {
  // The number of producers alone selects the program. A node with no producer also takes the
  // Segnet path, where the checks reject it.
  return m_op_node.m_prev_nodes.size() == 1 ? GenInstForBlockDarknet() : GenInstForBlockSegnet();
}

// This runs before the other checks because CheckBonds and the quantization set-up both read the
// first consumer, so an empty consumer list has to be refused first.
Status UpsamplingBlockNode::CheckEnds() const {
  if (m_op_node.m_input_op)
    return LOG_FAILURE(kIsInput, "Upsampling block node cannot be a first input layer.\n ");
  if (m_op_node.m_next_nodes.empty()) {
    // The layer is refused without a consumer whatever the report flag says; the flag only decides
    // whether the extra message is logged.
    if (m_op_node.m_report_flag != ReportFlag::kToHost)
      LOG_ERROR("We must report to the user when there is no next layer.\n");
    return LOG_FAILURE(kNoConsumer, "Upsampling block node cannot be a final output node.\n");
  }
  return kOk;
}

Status UpsamplingBlockNode::CheckBonds(size_t producers) const {
  const NodeList& prev = m_op_node.m_prev_nodes;
  if (IsBond4(FirstConsumer()->m_bond_type))
    return LOG_FAILURE(kBadBond, "Upsampling output cannot support Bond4 type data.\n");
  if (IsBond4(prev[0]->m_bond_type))
    return LOG_FAILURE(kBadBond, "Upsampling input cannot support Bond4 type data.\n %d",
                       static_cast<int>(prev[0]->m_bond_type));
  if (producers > 1 && IsBond4(prev[1]->m_bond_type))
    return LOG_FAILURE(kBadBond, "Upsampling cannot support Bond4 type data.\n %d",
                       static_cast<int>(prev[1]->m_bond_type));
  return kOk;
}

Status UpsamplingBlockNode::RunChecksSegnet() {
  RETURN_IF_FAILED(CheckEnds());
  const OpNode& node = m_op_node;
  if (node.m_input_addrs.size() != 2 || node.m_output_addrs.size() != 1 ||
      node.m_prev_nodes.size() < 2)
    return LOG_FAILURE(kBadInputCount,
                       "TWO inputs ( Mask and feature map ) and one ouput are needed for "
                       "Upsampling block.\n");
  const OpType first = node.m_prev_nodes[0]->GetOpType();
  const OpType second = node.m_prev_nodes[1]->GetOpType();
  // The two inputs may come in either order. The order found here also picks the addresses below,
  // so node and address of each input must keep using the same index.
  const bool mask_first = first == OpType::kMaxPoolingMask && second == OpType::kPermute;
  if (!mask_first && (first != OpType::kPermute || second != OpType::kMaxPoolingMask))
    return LOG_FAILURE(kBadProducers,
                       "OpType of Inputs must be PERMUTE and MAXPOOLINGMASK.\n %d %d",
                       static_cast<int>(first), static_cast<int>(second));
  RETURN_IF_FAILED(CheckBonds(2));

  const size_t feature = mask_first ? 1 : 0;
  m_feature_node = node.m_prev_nodes[feature];
  m_mask_node = node.m_prev_nodes[1 - feature];
  m_feature_addr = InputAddr(feature);
  m_mask_addr = InputAddr(1 - feature);
  if (CountOf(*m_feature_node) == 0)
    return LOG_FAILURE(kEmptyFeatureMap, "Shape of FeatureMap cannot be empty.\n");
  if (CountOf(*m_mask_node) == 0)
    return LOG_FAILURE(kEmptyMask, "Shape of Pooling Mask cannot be empty.\n");
  // Only the mask's width is tested against the limit; the equality test that follows extends the
  // limit to the feature map.
  if (WidthOf(*m_mask_node) > kMaxWidth)
    return LOG_FAILURE(kTooWide, "Number of Channle must less than %d.\n", kMaxWidth);
  if (WidthOf(*m_feature_node) != WidthOf(*m_mask_node))
    return LOG_FAILURE(kShapesDiffer, "Channel of FeatureMap and Mask tensor cannot be matched.\n");
  // Twice the channels and twice the height give four planes of the feature map's shape. With 3
  // channels of 5 lines, the mask has 6 x 10 = 60 lines, which is 4 planes of 15.
  if (ChannelOf(*m_mask_node) != 2 * ChannelOf(*m_feature_node) ||
      HeightOf(*m_mask_node) != 2 * HeightOf(*m_feature_node))
    return LOG_FAILURE(kShapesDiffer,
                       "Width and height of FeatureMap and Mask tensor cannot be matched.\n");
  return kOk;
}

// The mask node stays null here, and StartPieces relies on that to know that it must clear the
// piece count itself.
Status UpsamplingBlockNode::RunChecksDarknet() {
  RETURN_IF_FAILED(CheckEnds());
  const OpNode& node = m_op_node;
  if (!HasOneInputAndOutput() || node.m_prev_nodes.empty())
    return LOG_FAILURE(kBadInputCount,
                       "One inputs and one ouput are needed for Upsampling block.\n");
  RETURN_IF_FAILED(CheckBonds(1));
  m_feature_node = node.m_prev_nodes[0];
  m_feature_addr = InputAddr();
  if (CountOf(*m_feature_node) == 0)
    return LOG_FAILURE(kEmptyFeatureMap, "Shape of FeatureMap cannot be empty.\n");
  if (WidthOf(*m_feature_node) > kMaxWidth)
    return LOG_FAILURE(kTooWide, "Number of Channle must less than %d.\n", kMaxWidth);
  if (node.m_input_height * 2 != node.m_output_height ||
      node.m_input_channel * 2 != node.m_output_channel)
    return LOG_FAILURE(kShapesDiffer, "Input size do not match the Ouput size.\n");
  return kOk;
}

Status UpsamplingBlockNode::SetUpQuantizationModesDarkOrSegnet() {
  RETURN_IF_FAILED(SetQuantModeForVpu(m_quant));
  m_load_delta = m_feature_node->m_data_delta;
  const DataBitMode out_mode = FirstConsumer()->m_data_bit_mode;
  m_output_elem_bytes = BytesPerElement(out_mode);
  // A delta has no meaning without a conversion, so it is cleared on whichever side does not
  // convert.
  if (m_quant.in_mode == IN_NO_QUANT) m_load_delta = 0;
  if (m_quant.out_mode == OUT_NO_QUANT) m_quant.out_delta = 0;
  if (m_op_node.m_data_bit_mode > DataBitMode::k32Bit || out_mode > DataBitMode::k32Bit)
    return LOG_FAILURE(kBadBitMode, "Input or output data bit mode may not be correct.\n");
  return kOk;
}

Status UpsamplingBlockNode::InitParameters(bool segnet) {
  UpsamplingPlan& p = m_plan;
  p.width = WidthOf(*m_feature_node);
  p.height = HeightOf(*m_feature_node);
  p.channel = ChannelOf(*m_feature_node);
  // The register is held for the whole program: it serves the control flow, the output address
  // set-up and the label of the memory-to-memory transfers, and GenProgramEnd frees it.
  m_scratch = TakeGpr();

  const uint32_t feature_align = m_feature_node->m_align_bytes;
  const uint32_t output_align = m_op_node.m_align_bytes;
  p.groups_per_line = Up(p.width, kGroupElements);
  // Guards the division below; only a zero width gets here, since a partial group is rounded up to
  // a whole one.
  if (p.groups_per_line == 0)
    return LOG_FAILURE(kFailure, "lines one ram per channel[%d] should not be 0.\n", 0);
  // Rounds down so that a piece holds whole lines only. A width of 100 takes 7 groups, so 1024 / 7
  // gives 146 lines, which the program without a mask cuts to 64.
  p.lines_per_piece = kPieceGroups / p.groups_per_line;
  if (!segnet) p.lines_per_piece = std::min(p.lines_per_piece, kDarknetPieceLines);

  p.feature_line_bytes = p.width * InputElementBytes();
  p.feature_line_stride = CeilAlign(p.feature_line_bytes, feature_align);
  p.feature_channel_stride = p.feature_line_stride * p.height;
  if (segnet) {
    // The mask has one byte per element in DDR, whatever the element size of the feature map.
    p.mask_line_bytes = p.width;
    p.mask_line_stride = CeilAlign(p.mask_line_bytes, m_mask_node->m_align_bytes);
    // Mask strides use the feature map's height and channels, not the mask node's doubled ones,
    // because they step through one plane of the four.
    p.mask_channel_stride = p.mask_line_stride * p.height;
    p.mask_plane_stride = p.mask_channel_stride * p.channel;
  }
  p.output_line_bytes = p.width * m_output_elem_bytes;
  p.output_line_stride = CeilAlign(p.output_line_bytes, output_align);
  p.output_channel_stride = 2 * p.height * p.output_line_stride;
  // The padding units that the output unit must skip after each line to reach the next aligned
  // one.
  p.output_rest_units = p.output_line_stride / kUnitBytes - UsedUnits(p.output_line_bytes);
  return kOk;
}

void UpsamplingBlockNode::SetDebugInfo() {
  DebugInfo& info = AddDebugInfo();
  info.m_result_w = m_plan.width;
  info.m_result_h = 2 * m_plan.height;
  info.m_result_c = 2 * m_plan.channel;
  info.m_data_width = m_output_elem_bytes;
  info.m_m2m_flag = m_op_node.m_m2m_flag;
  info.m_row_ddr_size = CeilAlign(m_plan.width * m_output_elem_bytes, m_op_node.m_align_bytes);
  info.m_output_delta = m_quant.out_delta;
}

// The output unit's row first, then the input buffer's.
void UpsamplingBlockNode::InitTables() {
  LoadVpuDoutRow(/*rest_units=*/0);
  LoadVpuIbdRow(m_plan.output_line_bytes);
}

void UpsamplingBlockNode::SetIbdLines(uint32_t line_stride, uint32_t line_bytes) {
  GprVariable units(*this), bytes(*this);
  units = line_stride / kUnitBytes;
  bytes = line_bytes;
  GenConfigSetInst(units, CONFIG_IBD_ALIGN_BYTES);
  GenConfigSetInst(bytes, CONFIG_IBD_DIN_WIDTH);
}

// Products and copies lie packed in the buffer, so these settings replace the DDR line layout
// before a memory-to-memory load. The DDR settings must be restored before the next load from DDR.
void UpsamplingBlockNode::SetIbdTableM2M() {
  GprVariable units(*this), bytes(*this);
  units = kM2MLineUnits;
  bytes = kM2MLineBytes;
  GenConfigSetInst(units, CONFIG_IBD_ALIGN_BYTES);
  GenConfigSetInst(bytes, CONFIG_IBD_DIN_WIDTH);
}

void UpsamplingBlockNode::SetDoutRestUnits(uint32_t units) {
  GprVariable rest(*this);
  GenConfig(CONFIG_DOUT_REST_BYTE, rest, units);
}

// Decided while generating, not at run time: when true, the callers emit no loop over further
// pieces at all.
bool UpsamplingBlockNode::HasOnePiece() const {
  return m_plan.channel < 2 && m_plan.height <= m_plan.lines_per_piece;
}

// The pieces of a channel are `lines_per_piece` lines, and the last takes what is left.
void UpsamplingBlockNode::AdvancePiece(PieceIterator& pieces) {
  const uint32_t height = m_plan.height;
  pieces.store_line = pieces.load_line;
  pieces.store_channel = pieces.load_channel;
  pieces.store_count = pieces.load_count;
  pieces.load_line = pieces.next_line;
  pieces.load_channel = pieces.next_channel;
  pieces.next_line += m_plan.lines_per_piece;
  GprVariable more(*this);
  Control branch(*this);
  more.Rebind(height > pieces.next_line);
  branch.If(more);
  pieces.load_count = m_plan.lines_per_piece;
  branch.Else();
  pieces.load_count = height - pieces.load_line;
  pieces.next_channel += 1;
  pieces.next_line = 0;
  branch.Endif();
}

void UpsamplingBlockNode::GenLoadLines(const Piece& piece, std::optional<uint32_t> plane) {
  const UpsamplingPlan& p = m_plan;
  const bool feature = !plane;
  const uint32_t line_stride = feature ? p.feature_line_stride : p.mask_line_stride;
  auto [low, high, len, offset, ram, count, more] = Variables<7>();
  {
    const GprVariable line_offset = piece.line * line_stride;
    const GprVariable channel_offset =
        piece.channel * (feature ? p.feature_channel_stride : p.mask_channel_stride);
    const GprVariable channel_addr = channel_offset + (feature ? m_feature_addr : m_mask_addr);
    const GprVariable line_addr = channel_addr + line_offset;
    if (feature)
      low = line_addr;
    else
      low = line_addr + *plane * p.mask_plane_stride;
  }
  high = 0;
  len = line_stride;
  offset = 0;
  // One report covers a whole feature piece or a pair of mask planes. The even plane therefore
  // loads all its lines silently, and the odd plane keeps its last line for the reporting load, so
  // the even plane must be loaded first.
  const bool peel_last = feature || *plane % 2 == 1;
  if (feature) {
    ram = 0;
    count = piece.count - 1;
  } else {
    count = piece.count;
    if (peel_last) count -= 1;
    ram = 0;
  }

  const LoadRegs regs{ram, len, low, high, offset};
  // All loads start at the same buffer address and are kept apart by lanes: the feature map in the
  // first slice, the even plane in the next and the odd plane in the one after, where GenCalculate
  // expects them.
  const LoadOptions options{.mask_start = feature ? Mask4(0) : SliceLanes(*plane % 2 + 1),
                            .mask = kWorkElemBytes,
                            .quant_mode = feature ? m_quant.in_mode : IN_NONLINEAR8_TO_LINEAR32,
                            .quant_delta = feature ? m_load_delta : 0,
                            .data_mode = VECTOR_512_MODE};
  Control loop(*this);
  loop.InitWhile();
  // Tested before the first pass, because a piece of one line leaves nothing for the loop once its
  // last line is held back.
  more.Rebind(count > 0);
  loop.BeginWhile(more);
  GenDataLoadInst(regs, options);
  count -= 1;
  ram += p.groups_per_line * kLoadLineStep;
  low += line_stride;
  loop.EndWhile();
  if (!peel_last) return;
  LoadOptions reporting = options;
  reporting.report_flag = true;
  GenDataLoadInst(regs, reporting);
}

void UpsamplingBlockNode::GenSaveDataDdr(const Piece& piece, const GprVariable& out_addr,
                                         uint32_t first_row, uint32_t copies, bool last) {
  const UpsamplingPlan& p = m_plan;
  std::vector<GprVariable> columns;
  for (uint32_t copy = 0; copy < copies; ++copy) columns.emplace_back(*this);
  GprVariable more(*this);
  Control loop(*this);
  auto [len, width, height, ram, count] = Variables<5>();
  for (uint32_t copy = 0; copy < copies; copy += 2) {
    const GprVariable channel_offset = piece.channel * (2 * p.output_channel_stride);
    const GprVariable line_offset = piece.line * (2 * p.output_line_stride);
    const GprVariable row_addr = out_addr + (first_row + copy / 2) * p.output_channel_stride;
    const GprVariable line_addr = row_addr + line_offset;
    columns[copy] = line_addr + channel_offset;
    columns[copy + 1] = columns[copy] + p.output_line_stride;
  }
  len = p.output_line_stride / kUnitBytes;
  width = p.width;
  height = 1;
  // The results start at address 1, the destination used by the calculations, and each group
  // advances it by 2, so it stays in the pong half.
  ram = 1;
  count = piece.count;

  const StoreRegs regs{.addr = columns[0], .len = len, .height = height, .width = width};
  const StoreOptions options{.quant_mode = m_quant.out_mode,
                             .quant_delta = m_quant.out_delta,
                             .data_mode = VECTOR_512_MODE,
                             .upload_flag = m_op_node.IsReported()};
  // The store is issued before the vector instruction that feeds it the line.
  const auto gen_line = [&](const GprVariable& column, Mask2 mask, const StoreOptions& store) {
    StoreRegs line_regs = regs;
    line_regs.addr = column;
    GenDataStoreInst(line_regs, store);
    GenVNopInst(width, ram, mask);
  };
  for (uint32_t copy = 0; copy + 1 < copies; ++copy) {
    if (copy > 0) {
      ram = 1;
      count = piece.count;
    }
    loop.Do();
    count -= 1;
    // With two copies, mask 0 takes the first product and mask 1, used for the last copy, the
    // second. With four, the first three can share mask 0 because all the copies hold the same
    // values.
    gen_line(columns[copy], 0, options);
    // Skips two output lines, since the line between belongs to the other copy of the pair.
    columns[copy] += 2 * p.output_line_stride;
    ram += 2 * p.groups_per_line;
    more.Rebind(count > 0);
    Wait(FLAG_REG_DOUT_DONE);
    loop.While(more);
  }

  GprVariable& last_column = columns.back();
  ram = 1;
  count = piece.count;
  // The layer's very last line is held back so that it alone carries the report. The count may
  // then be zero, which is why this loop tests first while the loops above always run once.
  if (last) count -= 1;
  loop.InitWhile();
  more.Rebind(count > 0);
  loop.BeginWhile(more);
  gen_line(last_column, 1, options);
  last_column += 2 * p.output_line_stride;
  count -= 1;
  ram += 2 * p.groups_per_line;
  Wait(FLAG_REG_DOUT_DONE);
  loop.EndWhile();
  if (!last) return;
  StoreOptions reporting = options;
  reporting.bond = 1;
  reporting.report_flag = true;
  gen_line(last_column, 1, reporting);
  // The final store also waits for the second done flag, so the program does not reach the layer
  // end before it.
  Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE);
}

}  // namespace tarlen
