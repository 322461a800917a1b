/*
 * Generates the instructions that decode the boxes of RPN, SSD and YOLO heads and write them to
 * DDR as planes. GenInstForBlock drives it: Initial checks the node, takes the registers and sets
 * formats and addresses, and GenInstForAxis then works through the boxes slice by slice, handing
 * each to the decoder of the current mode. The decoders are built from the small vector steps at
 * the end, which pass values between the two halves of a staging buffer, four lanes to a half,
 * until a last step stores to DDR. The element sizes, plane addresses and slice plan are shared by
 * all of this and have to be set before the first slice.
 */
#include "instblocknode/detection/decode_bbox_block_node.h"

#include <algorithm>

#include "global/public_functions/ceil.h"
#include "instblocknode/framework/control.h"
#include "instblocknode/framework/gpr_ram.h"

namespace tarlen {
namespace {

// Values in the staging buffer take four bytes each, whatever the element size is in DDR.
constexpr uint32_t kLaneBytes = 4;
constexpr uint32_t kStoreUnit = 16;       // DATA_STORE counts its length in these
constexpr uint32_t kBankSrcStep = 1024;   // a second bank, in a vector instruction's source
constexpr uint32_t kBankDesStep = 16384;  // and in a load's destination
constexpr uint32_t kSigmoidRange = 4;     // of the sigmoid table, as V_LUT counts it

// ConfigNormalTable writes the same width and alignment to the configuration, so the full slices
// run with the values of this row.
constexpr IBDParaTableItem kIbdRow{.m_din_width = 65536, .m_align_bytes = 4096, .m_width_step = 1};

// A lane is four mask positions wide, so lane 2 starts at position 8. The 12 keeps the start
// within the four lanes: a lane number of 4 would wrap to lane 0.
LoadOptions LaneLoad(uint32_t lane) {
  return {
      .mask_start = (lane * 4) & 12, .mask = 4, .data_mode = VECTOR_512_MODE, .report_flag = true};
}

}  // namespace

// 10 boxes of 2 bytes at alignment 16 are 20 bytes, which round up to 32.
uint32_t DecodeBboxBlockNode::PlaneBytes(uint32_t boxes, uint32_t elem_bytes, uint32_t align) {
  return static_cast<uint32_t>(CeilAlign(static_cast<int32_t>(boxes * elem_bytes), align));
}

// An exact multiple of kSliceLen ends in a full slice, not an empty one; three boxes more than two
// slices give a count of 3 and a last length of 3. The box count must not be 0, because
// GenInstForAxis subtracts 1 from the unsigned slice count.
DecodeBboxBlockNode::SlicePlan DecodeBboxBlockNode::PlanSlices(uint32_t boxes) {
  const uint32_t rest = boxes % kSliceLen;
  return {.count = (boxes + kSliceLen - 1) / kSliceLen, .last_len = rest == 0 ? kSliceLen : rest};
}

// Counts four bytes for each value, whatever the output format. For 10 boxes at alignment 16 a
// plane is 48 bytes, and that is the result in the multi-class layout; otherwise five planes, or
// six with class ids, make 240 or 288. An alignment other than 16 is taken as 32.
uint32_t DecodeBboxBlockNode::OutputBytes(uint32_t boxes, uint32_t align, bool multi_class_layout,
                                          uint32_t use_class_id) {
  const uint32_t unit = align == 16 ? 16 : 32;
  if (multi_class_layout) return PlaneBytes(boxes, kLaneBytes, unit);
  return (boxes * kLaneBytes + unit - 1) / unit * unit * (use_class_id + 5);
}

// The slice plan needs the box count that Initial reads. DeInit may give the label register back
// before the zero fill, as the fill is unrolled and opens no Control block.
Status DecodeBboxBlockNode::GenInstForBlock() {
  Pulse(FLAG_REG_LAYRE_BEGIN);
  RETURN_IF_FAILED(Initial());
  m_slices = PlanSlices(m_box_num);
  GenInstForAxis();
  DeInit();
  GenInstForFillZeroBeforeConcat();
  Pulse(FLAG_REG_LAYER_END);
  return SetDebugInfo();
}

// The order matters in the second half. RunCheck refuses a node without consumers before InitQuant
// reads the first of them, and InitQuant sets the element sizes that CheckYoloFormats and
// SetPlaneAddrs work with.
Status DecodeBboxBlockNode::Initial() {
  const OpNode& node = m_op_node;
  m_decode_type = node.m_decbbox.calc_mode;

  // A YOLO head comes as one feature map; the others have their scores apart.
  const auto& producers = node.m_prev_nodes;
  const size_t inputs = IsYolo() ? 1 : 2;
  // The size is tested first, so that any_of never runs past the end of the producers.
  if (producers.size() < inputs ||
      std::ranges::any_of(producers.begin(), producers.begin() + inputs,
                          [](const OpNode* producer) { return producer->m_output_addrs.empty(); }))
    return LOG_FAILURE(kFailure, "ERROR:input addr err\n");
  m_input_addr = static_cast<uint32_t>(producers[0]->m_output_addrs.front());
  if (!IsYolo()) m_score_in_addr = static_cast<uint32_t>(producers[1]->m_output_addrs.front());
  if (node.m_output_addrs.empty()) return LOG_FAILURE(kFailure, "ERROR:output addr empty\n");
  m_output_addr = OutputAddr();

  const DetectionParams& detection = node.m_detection;
  m_align_bytes = static_cast<uint32_t>(node.m_align_bytes);
  m_box_num = static_cast<uint32_t>(node.m_input_width);
  m_class_num = static_cast<uint32_t>(detection.class_num);
  m_bbox_row_bytes = static_cast<uint32_t>(detection.result_line_size);
  // RPN and SSD move their sources by a plane of this length for each pass of the class loop. With
  // 100 anchors of 4 bytes at alignment 16, the score source moves 400 bytes a pass, and the
  // coordinate sources 1600 when the classes do not share locations.
  m_class_plane_len = static_cast<uint32_t>(node.m_decbbox.anchor_num);
  m_clip_bbox = node.m_decbbox.clip_bbox;
  m_multi_class_layout = detection.multi_class_output;
  m_share_location = node.m_decbbox.share_location;
  m_img_height = static_cast<uint32_t>(detection.image_height);
  m_img_width = static_cast<uint32_t>(detection.image_width);
  m_grid_height = static_cast<uint32_t>(detection.grid_height);
  m_grid_width = static_cast<uint32_t>(detection.grid_width);
  m_boxes_per_grid = static_cast<uint32_t>(detection.bboxes_per_grid);
  m_net = {.width = m_img_width, .height = m_img_height};
  m_share_variance = node.m_decbbox.share_variance;
  m_use_class_id = detection.use_class_id;

  if (m_decode_type == DecBboxCalcMode::kRpn) RETURN_IF_FAILED(CheckRpnShapes());
  // The SSD decoder indexes the shared variances by axis and by 2 + axis, so it reads entries 0 to
  // 3.
  if (m_share_variance && node.m_decbbox.variance.size() != 4)
    return LOG_FAILURE(kFailure, "variance number is error!\n");
  if (IsYolo()) RETURN_IF_FAILED(CheckYoloSizes());

  // The slice loop and the first-pass branch depend on this register, which is therefore held
  // until DeInit.
  m_control_gpr = TakeGpr();
  RETURN_IF_FAILED(GetStatus());
  Control::SetSharedGpr(*this, m_control_gpr);
  GenOutputLength();

  RETURN_IF_FAILED(RunCheck());
  InitQuant();
  RETURN_IF_FAILED(CheckYoloFormats());
  SetPlaneAddrs();

  LoadTable(AddrKind::kIbdRow, AddIbdRow(kIbdRow));
  LoadTable(AddrKind::kDoutRow, AddDoutRow(DoutOnlyRow(0)));
  if (!IsYolo()) return kOk;
  // These four are held across all slices, and only the YOLO modes take them.
  m_tables.bias_width = TakeGpr();
  m_tables.bias_height = TakeGpr();
  m_tables.column = TakeGpr();
  m_tables.row = TakeGpr();
  RETURN_IF_FAILED(GetStatus());
  GenBiasToInterBase();
  return kOk;
}

// The decoders divide by the grid, and YOLOv3 by the image; YOLOv2 and YOLOv3 read a width and a
// height for each anchor of a cell.
Status DecodeBboxBlockNode::CheckYoloSizes() const {
  if (m_grid_width == 0 || m_grid_height == 0)
    return LOG_FAILURE(kFailure, "ERROR:yolo grid size %ux%u is zero\n", m_grid_width,
                       m_grid_height);
  if (m_decode_type == DecBboxCalcMode::kYoloV1) return kOk;
  const size_t biases = m_op_node.m_decbbox.biases.size();
  // Each anchor of a cell needs two values, so 5 anchors need 10. The product is formed in size_t,
  // where a large anchor count does not wrap at 32 bits.
  if (biases < 2 * size_t{m_boxes_per_grid})
    return LOG_FAILURE(kFailure, "ERROR:yolo bias number %zu is less than %u\n", biases,
                       2 * m_boxes_per_grid);
  if (m_decode_type == DecBboxCalcMode::kYoloV3 && (m_img_width == 0 || m_img_height == 0))
    return LOG_FAILURE(kFailure, "ERROR:yolo image size %ux%u is zero\n", m_img_width,
                       m_img_height);
  return kOk;
}

// The softmax of YOLOv2 stores its class planes through the output format and reads them back
// through the input format, and the tables are 32-bit: both must be 32-bit for that to hold.
Status DecodeBboxBlockNode::CheckYoloFormats() const {
  // With one class or none the mode is accepted in any format.
  if (m_decode_type != DecBboxCalcMode::kYoloV2 || m_class_num <= 1) return kOk;
  if (m_in_elem_bytes == kLaneBytes && m_out_elem_bytes == kLaneBytes) return kOk;
  return LOG_FAILURE(kFailure, "ERROR:yolo v2 classes need 32-bit data, not %u and %u bytes\n",
                     m_in_elem_bytes, m_out_elem_bytes);
}

// Accepts, for example, deltas of 1x4x100 with scores of 2x1x100 when class_num is 2. Scores in
// vector form are read as 1x1xN, so they pass only with a class count of 1. Under a shared
// location the last condition holds for deltas of one channel.
Status DecodeBboxBlockNode::CheckRpnShapes() const {
  const auto& blobs = m_op_node.m_input_blobs;
  if (blobs.size() < 2) return LOG_FAILURE(kFailure, "decbbox input shape is error!\n");
  const Blob& deltas = blobs[0];
  const Blob& scores = blobs[1];
  const int32_t c0 = deltas.Dim(1), h0 = deltas.Dim(2), w0 = deltas.Dim(3);
  // A score blob built of two dimensions has the bond type of a vector.
  const bool vector_scores = scores.m_bond_type == BondType::kBond0;
  const int32_t c1 = vector_scores ? 1 : scores.Dim(1);
  const int32_t h1 = vector_scores ? 1 : scores.Dim(2);
  const int32_t w1 = vector_scores ? scores.Dim(1) : scores.Dim(3);
  const auto classes = static_cast<int32_t>(m_class_num);
  if (h0 == 4 && h1 == 1 && c1 == classes && w1 == w0 && (!m_share_location || c1 == c1 * c0))
    return kOk;
  return LOG_FAILURE(kFailure,
                     "decbbox input shape is error! \n[blob 0] delta input : %dx%dx%d ; \n[blob "
                     "1]score input : %dx%dx%d ; \nbond_type = %d\n",
                     c0, h0, w0, c1, h1, w1, static_cast<int32_t>(scores.m_bond_type));
}

// The box count of the list goes to the word that REG_FLX_LOOP_COUNT addresses, and the offset
// after this output to REG_FLX_PIC_CNT, which the box loop's end stores in word kBoxCount.
void DecodeBboxBlockNode::GenOutputLength() {
  auto [carry, base, count] = Variables<3>();
  count = static_cast<uint32_t>(m_op_node.m_output_width);
  GenGprMoveInst(REG_FLX_LOOP_COUNT, count, GPR_TO_GPR_RAM);
  base = gpr_ram::kBoxCount;
  GenGprMoveInst(REG_FLX_PIC_CNT, base, GPR_RAM_TO_GPR);
  // Adds to the offset just loaded, so the read of kBoxCount has to stay ahead of it. The step is
  // fixed when the code is generated and does not depend on what the boxes turn out to hold.
  GenSSAddInstImmU(
      REG_FLX_PIC_CNT, carry, REG_FLX_PIC_CNT,
      OutputBytes(m_box_num, m_align_bytes, m_multi_class_layout == 1, m_use_class_id));
}

// Only a missing consumer and a box count of 0 stop the generation. A wrong number of inputs, or
// use as the first layer, is logged and the work goes on.
Status DecodeBboxBlockNode::RunCheck() const {
  const OpNode& node = m_op_node;
  if (node.m_input_op) LOG_ERROR(" ERROR: bbox block node cannot be first input layer.\n ");
  if (node.m_next_nodes.empty())
    return LOG_FAILURE(kFailure, " ERROR: bbox block node cannot be last layer.\n ");
  const size_t inputs = IsYolo() ? 1 : 2;
  const char* const message = IsYolo() ? "ERROR: yolo should have one input layer"
                                       : "ERROR: bbox should have two input layer";
  if (node.m_prev_nodes.size() != inputs) LOG_ERROR("%s", message);
  if (node.m_input_addrs.size() != inputs) LOG_ERROR("%s", message);
  // A slice of no boxes would still decode a full one.
  if (m_box_num == 0) return LOG_FAILURE(kFailure, "ERROR: bbox anchor is zero!");
  return kOk;
}

void DecodeBboxBlockNode::InitQuant() {
  const OpNode& node = m_op_node;
  m_in_quant_delta = node.m_data_delta;
  if (node.m_data_bit_mode > DataBitMode::k32Bit) {
    LOG_ERROR(" ERROR:input data bit mode error!\n ");
  } else {
    m_in_elem_bytes = static_cast<uint32_t>(BytesPerElement(node.m_data_bit_mode));
    m_in_quant_mode = LoadQuantMode(node.m_data_bit_mode);
  }
  // The output is stored in the format that the first consumer reads. An element-wise consumer can
  // have a delta for each of its inputs, so the one that belongs to this node is looked up first,
  // with the layer's own delta as the fallback.
  const OpNode& consumer = *node.m_next_nodes.front();
  m_out_quant_delta = consumer.GetOpType() == OpType::kEltwise
                          ? FindInputDelta(consumer, node).value_or(consumer.m_data_delta)
                          : consumer.m_data_delta;
  if (consumer.m_data_bit_mode > DataBitMode::k32Bit) {
    LOG_ERROR(" ERROR:output data bit mode error!\n ");
  } else {
    m_out_elem_bytes = static_cast<uint32_t>(BytesPerElement(consumer.m_data_bit_mode));
    m_out_quant_mode = StoreQuantMode(consumer.m_data_bit_mode);
  }
}

// The YOLO planes are packed by box count, while the RPN and SSD planes follow the configured row
// size, which may leave a gap after the boxes.
uint32_t DecodeBboxBlockNode::OutPlaneBytes() const {
  return IsYolo() ? PlaneBytes(m_box_num, m_out_elem_bytes, m_align_bytes) : m_bbox_row_bytes;
}

// Plane k starts k plane sizes after the first, so with planes of 48 bytes plane 2 lies at 96. RPN
// and SSD read the centre deltas from planes 0 and 1 and the size deltas from 2 and 3, indexed by
// axis.
void DecodeBboxBlockNode::SetPlaneAddrs() {
  const uint32_t in_plane = PlaneBytes(m_box_num, m_in_elem_bytes, m_align_bytes);
  const uint32_t out_plane = OutPlaneBytes();
  for (uint32_t k = 0; k < 6; ++k) {
    m_in_planes[k] = m_input_addr + k * in_plane;
    m_out_planes[k] = m_output_addr + k * out_plane;
  }
}

// Only the full slices are looped over at run time. The last one is emitted separately, since its
// length and configuration may differ and it alone is marked as last.
void DecodeBboxBlockNode::GenInstForAxis() {
  ConfigNormalTable();
  auto [vector_len, block_idx, more] = Variables<3>();
  block_idx = 0;
  vector_len = kSliceLen;

  Control loop(*this);
  loop.InitWhile();
  // With 3 slices the condition is 2 > block_idx, so the body runs for 0 and 1 and leaves the
  // index at 2, which the code after the loop uses for the last slice. With 1 slice it is false at
  // once and the body is skipped.
  more.Rebind(IntConstant(m_slices.count - 1) > block_idx);
  loop.BeginWhile(more);
  for (uint32_t axis : {0u, 1u}) GenInstForBlockSliced(block_idx, vector_len, axis);
  GenInstForIdScoreSliced(block_idx, vector_len, false);
  block_idx = block_idx + 1;
  loop.EndWhile();

  // Has to follow the loop, because the full slices still need the normal configuration.
  ConfigLastTable();
  vector_len = m_slices.last_len;
  for (uint32_t axis : {0u, 1u}) GenInstForBlockSliced(block_idx, vector_len, axis);
  GenInstForIdScoreSliced(block_idx, vector_len, true);
}

// RPN, SSD and YOLOv2 decode their boxes on every pass of the box loop. The two modes that break
// out of the switch share the run-time test below it.
void DecodeBboxBlockNode::GenInstForBlockSliced(GprVariable& block_idx, GprVariable& vector_len,
                                                uint32_t axis) {
  using enum DecBboxCalcMode;
  switch (m_decode_type) {
    case kRpn:
      return GenInstForRpnSliced(block_idx, vector_len, axis);
    case kSsd:
      return GenInstForSsdSliced(block_idx, vector_len, axis);
    case kYoloV2:
      return GenInstForYoloSliced(block_idx, vector_len, axis);
    case kYoloV1:
    case kYoloV3:
      break;
  }
  // The boxes of every class come from the first pass of the box loop.
  auto [first_pass, pass] = Variables<2>();
  pass = REG_FLX_LOOP_COUNT;
  // True for pass 0 and false from pass 1 on. It is tested at run time because the same
  // instructions serve every pass.
  first_pass.Rebind(IntConstant(1) > pass);
  Control branch(*this);
  branch.If(first_pass);
  if (m_decode_type == kYoloV1) {
    GenInstForYoloV1Sliced(block_idx, vector_len, axis);
  } else {
    GenInstForYoloV3Sliced(block_idx, vector_len, axis);
  }
  branch.Endif();
}

// For RPN and SSD the last score store also reports, and its wait covers that second flag, so
// is_last must be true for the final slice only. YOLOv1 and YOLOv3 are not told which slice is
// last.
void DecodeBboxBlockNode::GenInstForIdScoreSliced(GprVariable& block_idx, GprVariable& vector_len,
                                                  bool is_last) {
  using enum DecBboxCalcMode;
  switch (m_decode_type) {
    case kRpn:
    case kSsd:
      if (m_use_class_id != 0) GenInstForId(block_idx, vector_len);
      return GenInstForScore(block_idx, vector_len, is_last);
    case kYoloV1:
      return GenInstForYoloV1IdScore(block_idx, vector_len);
    case kYoloV2:
      // The softmax stores its class planes before the score step, so these two calls cannot
      // change places.
      GenInstForYoloScoreSoftmax(block_idx, vector_len);
      return GenInstForYoloIdScore(block_idx, vector_len, is_last);
    case kYoloV3:
      return GenInstForYoloV3IdScore(block_idx, vector_len);
  }
}

void DecodeBboxBlockNode::DeInit() {
  m_tables.bias_width.Free();
  m_tables.bias_height.Free();
  m_tables.column.Free();
  m_tables.row.Free();
  m_control_gpr.Free();
}

// Zeroes the tail of the aligned block that ends each row, for a consumer that joins rows of the
// output width: a line of GPR RAM at a time.
void DecodeBboxBlockNode::GenInstForFillZeroBeforeConcat() {
  const auto width = static_cast<uint32_t>(m_op_node.m_input_width);
  const auto out_width = static_cast<uint32_t>(m_op_node.m_output_width);
  const auto out_height = static_cast<uint32_t>(m_op_node.m_output_height);
  // Rows as wide as the output have nothing to join and are left alone.
  if (width == out_width || (m_align_bytes != 16 && m_align_bytes != 32)) return;
  // For a width of 10 at alignment 32 a row has 40 bytes: rest is 8, the block starts at byte 32
  // and the first word to clear is 2. With a rest of 0 the block starts right behind the data and
  // is cleared whole.
  const uint32_t rest = width * kLaneBytes % m_align_bytes;
  const uint32_t block_start = width * kLaneBytes - rest;
  const uint32_t first_word = rest / kLaneBytes;

  GprVariable picture(*this, REG_FLX_LOOP_COUNT);
  auto [src, line, word, len, zero_high, zero] = Variables<6>();
  line = gpr_ram::LineOf(gpr_ram::kBoxHeaderLine);
  len = gpr_ram::kLineBytes;
  zero_high = 0;
  zero = 0;
  // Reads a line, clears its words from `first` on and writes it back, so the box data in front of
  // `first` survives. Both waits are needed: the load must be complete before words are
  // overwritten, and the store before the next row reuses the line. The box header words of GPR
  // RAM serve as scratch and lose their contents.
  const auto fill = [&](uint32_t row, uint32_t offset, uint32_t first) {
    src = picture * (out_height * out_width * kLaneBytes) + (block_start + m_output_addr) +
          out_width * row * kLaneBytes + offset;
    GenGprLoadInst(line, len, src, zero_high, static_cast<BaseType>(0));
    Wait(FLAG_REG_GPR_LOAD_DONE);
    for (uint32_t k = gpr_ram::kBoxHeaderLine + first; k < gpr_ram::kBoxHeaderLine + 4; ++k) {
      word = k;
      GenGprMoveInst(word, zero, GPR_TO_GPR_RAM);
    }
    GenGprStoreInst(src, len, line, false);
    Wait(FLAG_REG_GPR_STORE_DONE);
  };
  const auto fill_rows = [&](uint32_t offset, uint32_t first) {
    for (uint32_t row = 0; row < out_height; ++row) fill(row, offset, first);
  };
  // A 32-byte block has two lines. If the data ends in the first (width 10, word 2), words 2 and 3
  // are cleared there and then the whole second line. If it ends in the second (width 13, word 5),
  // only words 1 to 3 of that line are.
  if (m_align_bytes == 16) {
    fill_rows(0, first_word % 4);
  } else if (first_word < 4) {
    fill_rows(0, first_word);
    fill_rows(16, 0);
  } else {
    fill_rows(16, first_word % 4);
  }
}

Status DecodeBboxBlockNode::SetDebugInfo() {
  const OpNode& node = m_op_node;
  if (node.m_output_blobs.empty()) return LOG_FAILURE(kFailure, "ERROR:output shape empty\n");
  DebugInfo& info = AddDebugInfo();
  const Blob& output = node.m_output_blobs.front();
  // An output blob of fewer than four dimensions is recorded with a width of 1.
  info.m_result_w = output.Rank() >= 4 ? static_cast<uint32_t>(output.Width()) : 1;
  info.m_result_h = m_use_class_id + 5;
  info.m_result_c = 1;
  info.m_data_width = static_cast<uint8_t>(m_out_elem_bytes);
  info.m_m2m_flag = node.m_m2m_flag;
  info.m_batch_flag = 0;
  info.m_row_ddr_size = m_multi_class_layout != 1
                            ? PlaneBytes(info.m_result_w, m_out_elem_bytes, m_align_bytes)
                            : m_bbox_row_bytes;
  // Joined rows follow each other without padding, so this replaces the aligned size: an output
  // width of 100 at 4 bytes gives 400.
  if (node.m_input_width != node.m_output_width)
    info.m_row_ddr_size = static_cast<uint32_t>(node.m_output_width) * m_out_elem_bytes;
  info.m_multi_class_output = static_cast<uint8_t>(m_multi_class_layout);
  info.m_bond_flag = 0;
  return kOk;
}

// The width is in bytes, the other two values in units of 16 bytes.
void DecodeBboxBlockNode::GenSliceConfig(uint32_t din_width, uint32_t align_units,
                                         uint32_t rest_units) {
  auto [rest, din, align] = Variables<3>();
  din = din_width;
  align = align_units;
  rest = rest_units;
  GenConfigSetInst(din, CONFIG_IBD_DIN_WIDTH);
  GenConfigSetInst(align, CONFIG_IBD_ALIGN_BYTES);
  GenConfigSetInst(rest, CONFIG_DOUT_REST_BYTE);
}

void DecodeBboxBlockNode::ConfigNormalTable() {
  GenSliceConfig(kIbdRow.m_din_width, kIbdRow.m_align_bytes, 0);
}

// The last value is what the output alignment adds beyond 16-byte rounding. For 3 boxes of 4 bytes
// at alignment 32 the input is 12 bytes in 2 units, and the output takes 32 bytes where 16 would
// hold it, so the rest is 1. At alignment 16 the rest is 0.
void DecodeBboxBlockNode::ConfigLastTable() {
  const uint32_t len = m_slices.last_len;
  const uint32_t out_bytes = PlaneBytes(len, m_out_elem_bytes, m_align_bytes);
  GenSliceConfig(m_in_elem_bytes * len, PlaneBytes(len, m_in_elem_bytes, m_align_bytes) / 16,
                 (out_bytes - PlaneBytes(len, m_out_elem_bytes, 16)) / 16);
}

// ---- DDR staging and vector steps ----

void DecodeBboxBlockNode::WaitLoadDone(bool half) {
  // Half 1 is pong and half 0 is ping. The half passed here must be the one that the load fills.
  Wait(half ? FLAG_REG_DATA_LOAD_PONG_DONE : FLAG_REG_DATA_LOAD_PING_DONE);
}

// Runs one vector instruction from one half into a lane of the other. The store and the load are
// set up first, both in direct mode, so that the result flows back into the buffer without going
// through DDR; `emit` then issues the vector instruction itself. `half` names the half written,
// and the source is the opposite one.
void DecodeBboxBlockNode::GenChained(const GprVariable& len, uint32_t lane, bool half,
                                     InputBanks banks, const VectorEmit& emit, bool address_first) {
  {
    auto [load_len, des_addr] = Variables<2>();
    // Bank 1 and half 1 give 16385. `address_first` changes only which of the two variables takes
    // its register first, not the values.
    if (address_first) des_addr = banks.des * kBankDesStep + half;
    load_len = len * kLaneBytes;
    if (!address_first) des_addr = banks.des * kBankDesStep + half;

    auto [height, units] = Variables<2>();
    height = 1;
    // 10 boxes are 40 bytes, so 3 units.
    units = ((len * kLaneBytes + kStoreUnit) - 1) / kStoreUnit;
    // The first operand is where GenDdrStore passes its DDR address. The direct mode has no such
    // address, and the height register fills the place.
    GenDataStoreInst({height, units, height, len},
                     {.output_mode = OUT_M2M_DIRECT_MODE, .data_mode = VECTOR_512_MODE});
    height.Release();
    units.Release();

    GprVariable offset(*this);
    offset = 0;
    LoadOptions options = LaneLoad(lane);
    options.in_mode = IN_M2M_DIRECT_MODE;
    GenDataLoadInst({des_addr, load_len, offset, offset, offset}, options);
  }
  GprVariable src(*this);
  // The source half is the complement of the destination half, moved by 1024 for each bank.
  emit(src, banks.src * kBankSrcStep + (half ? 0 : 1));
  // Both ends of the path must be finished, or the next step could read a lane that is still being
  // filled.
  Wait(FLAG_REG_DOUT_DONE);
  WaitLoadDone(half);
}

// NOLINTNEXTLINE(readability-make-member-function-const): it emits through the variables
void DecodeBboxBlockNode::AssignStoreUnits(GprVariable& units, const GprVariable& len) {
  // Rounds up to the layer's alignment first and converts to 16-byte units after that: 10 boxes of
  // 4 bytes at alignment 32 are 64 bytes, so 4 units.
  units = (len * m_out_elem_bytes + m_align_bytes - 1) / m_align_bytes * m_align_bytes / kStoreUnit;
}

// Only sets the store up; the vector instruction that the caller issues next supplies the data. A
// caller that asks for the report has to wait for FLAG_REG_DOUT_DOUT_DONE too.
void DecodeBboxBlockNode::GenDdrStore(const GprVariable& ddr, const GprVariable& units,
                                      const GprVariable& height, const GprVariable& len,
                                      bool report) {
  GenDataStoreInst({ddr, units, height, len}, {.bond = 1,
                                               .quant_mode = m_out_quant_mode,
                                               .quant_delta = m_out_quant_delta,
                                               .data_mode = VECTOR_512_MODE,
                                               .report_flag = report});
}

// The counterpart of GenChained for results that leave the buffer. Note that `src_half` is the
// half read here, whereas GenChained takes the half written.
void DecodeBboxBlockNode::GenToDdr(const GprVariable& len, bool src_half, const GprVariable& ddr,
                                   bool report, const VectorEmit& emit) {
  {
    auto [units, height] = Variables<2>();
    height = 1;
    AssignStoreUnits(units, len);
    GenDdrStore(ddr, units, height, len, report);
  }
  GprVariable src(*this);
  emit(src, src_half);
  Wait(report ? Bits(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE) : Bits(FLAG_REG_DOUT_DONE));
}

// Loads a slice of one plane into a single lane and converts it from the input format. Without a
// high word the address is 32 bits wide: the high operand is then 0 and addr_mode stays off.
void DecodeBboxBlockNode::GenPlaneLoad(const GprVariable& src, const GprVariable* src_high,
                                       const GprVariable& len, bool half, uint32_t lane,
                                       bool inter_base) {
  GprVariable own_high(*this);
  if (!src_high) own_high = 0;
  auto [des_addr, offset, bytes] = Variables<3>();
  offset = 0;
  // The length is rounded up to the alignment, so a short last slice may read padding behind its
  // boxes.
  bytes = (len * m_in_elem_bytes + m_align_bytes - 1) / m_align_bytes * m_align_bytes;
  des_addr = static_cast<uint32_t>(half);
  LoadOptions options = LaneLoad(lane);
  options.in_mode = inter_base ? IN_INTER_BASE_MODE : IN_INTER_TEMP_MODE;
  options.quant_mode = m_in_quant_mode;
  options.quant_delta = m_in_quant_delta;
  options.addr_mode = src_high != nullptr;
  GenDataLoadInst({des_addr, bytes, src, src_high ? *src_high : own_high, offset}, options);
  WaitLoadDone(half);
}

void DecodeBboxBlockNode::LoadParaFromDdr(const GprVariable& src, const GprVariable& len, bool half,
                                          uint32_t lane, bool inter_base) {
  GenPlaneLoad(src, nullptr, len, half, lane, inter_base);
}

// The prior planes have 64-bit addresses, held as a low and a high register. They are read with
// the same element format and delta as the layer's input.
void DecodeBboxBlockNode::LoadPriorFromDdr(const GprVariable& src, const GprVariable& src_high,
                                           const GprVariable& len, bool half, uint32_t lane) {
  GenPlaneLoad(src, &src_high, len, half, lane, false);
}

// Turns a centre and half a size into two corners, the difference going to `diff` and the sum to
// `sum`. With mask 8 they are lane 2 minus lane 0 and lane 2 plus lane 0. Both operands must lie
// in the half named by `half`.
void DecodeBboxBlockNode::SaveParaToDdr(const GprVariable& len, bool half, uint32_t mask,
                                        const GprVariable& diff, const GprVariable& sum) {
  auto [units, height, src] = Variables<3>();
  height = 1;
  src = static_cast<uint32_t>(half);
  AssignStoreUnits(units, len);
  GenDdrStore(diff, units, height, len, false);
  GenVVESubInstDataMode(len, src, mask & 15, ESUB_LINEAR);
  // The first store must be finished before the second one is set up.
  Wait(FLAG_REG_DOUT_DONE);
  GenDdrStore(sum, units, height, len, false);
  GenVVEAddInst(len, src, mask & 15);
  Wait(FLAG_REG_DOUT_DONE);
}

// Computes a * x + b for each box, with a and b in fixed point of 12 fractional bits. The low two
// bits of the mask name the source lane. A factor of 0 fills the lane with b, which is how the
// clip places its bounds.
void DecodeBboxBlockNode::GenInstForEmad(const GprVariable& len, uint32_t mask, uint32_t lane,
                                         bool half, int32_t a, int32_t b, InputBanks banks) {
  auto [factor, addend] = Variables<2>();
  GenChained(len, lane, half, banks, [&](GprVariable& src, uint32_t value) {
    factor = a;
    addend = b;
    src = value;
    GenVSEmadInst(len, src, addend, factor, mask & 3, EMAD_M20_N12);
  });
}

// Takes operands that are already in registers, for values known only at run time, such as the
// class index of the current pass.
void DecodeBboxBlockNode::GenInstForEmad(const GprVariable& len, uint32_t mask, uint32_t lane,
                                         bool half, const GprVariable& a, const GprVariable& b,
                                         InputBanks banks) {
  GenChained(len, lane, half, banks, [&](GprVariable& src, uint32_t value) {
    src = value;
    GenVSEmadInst(len, src, b, a, mask & 3, EMAD_M20_N12);
  });
}

// A pair mask holds two lane numbers, one in the low two bits and one in the next two: 9 means
// lanes 1 and 2. The returned function keeps a reference to `len`, so it must not outlive the
// caller's variable.
DecodeBboxBlockNode::VectorEmit DecodeBboxBlockNode::PairEmit(PairOp op, const GprVariable& len,
                                                              uint32_t mask) {
  return [this, op, &len, mask](GprVariable& src, uint32_t value) {
    src = value;
    (this->*op)(len, src, mask & 15, false);
  };
}

// Subtracts the lane in the low bits from the lane in the high bits. RPN uses mask 4, lane 1 minus
// lane 0, to get hi + 1 - lo.
void DecodeBboxBlockNode::GenInstForEsub(const GprVariable& len, uint32_t mask, uint32_t lane,
                                         bool half) {
  GenChained(len, lane, half, {}, PairEmit(&DecodeBboxBlockNode::GenVVESubInst, len, mask));
}

void DecodeBboxBlockNode::GenInstForEaddM2M(const GprVariable& len, uint32_t mask, uint32_t lane,
                                            bool half) {
  GenChained(len, lane, half, {}, PairEmit(&DecodeBboxBlockNode::GenVVEAddInst, len, mask));
}

// Mask 9 multiplies lanes 1 and 2, which in RPN hold the size and the centre delta.
void DecodeBboxBlockNode::GenInstForEmulM2M(const GprVariable& len, uint32_t mask, uint32_t lane,
                                            bool half) {
  GenChained(len, lane, half, {}, [&](GprVariable& src, uint32_t value) {
    src = value;
    GenVVEMulInst(len, src, 1, mask & 15);
  });
}

// A plain copy across the halves. A pair step needs both operands in the same half, and this
// brings a lane over when they are not.
void DecodeBboxBlockNode::GenInstForVnopM2M(const GprVariable& len, uint32_t mask, uint32_t lane,
                                            bool half, InputBanks banks) {
  GenChained(len, lane, half, banks, [&](GprVariable& src, uint32_t value) {
    src = value;
    GenVNopInst(len, src, mask & 3);
  });
}

// Loads no table itself: the exponent table has to be in place, and the RPN and SSD decoders load
// it just before the call.
void DecodeBboxBlockNode::GenInstForVexp(const GprVariable& len, uint32_t mask, uint32_t lane,
                                         bool half) {
  GenChained(len, lane, half, {}, [&](GprVariable& src, uint32_t value) {
    src = value;
    GenVExpInst(len, src, mask & 3);
  });
}

void DecodeBboxBlockNode::GenInstForVdiv(const GprVariable& len, uint32_t mask, uint32_t lane,
                                         bool half, uint32_t scalar) {
  GprVariable dividend(*this);
  GenChained(len, lane, half, {}, [&](GprVariable& src, uint32_t value) {
    dividend = scalar;
    src = value;
    GenVDivInst(len, src, dividend, mask & 3);
  });
}

// The two limits, one and 0, are the values that a sigmoid approaches at its ends. The table
// itself must already be loaded.
void DecodeBboxBlockNode::GenInstForVlut(const GprVariable& len, uint32_t mask, uint32_t lane,
                                         bool half) {
  auto [upper, lower] = Variables<2>();
  GenChained(len, lane, half, {}, [&](GprVariable& src, uint32_t value) {
    src = value;
    upper = kOne;
    lower = 0;
    GenVLutInst(len, src, mask & 3, upper, lower, kSigmoidRange);
  });
}

void DecodeBboxBlockNode::GenInstForGtmM2M(const GprVariable& len, uint32_t mask, uint32_t lane,
                                           bool half) {
  GenChained(len, lane, half, {}, PairEmit(&DecodeBboxBlockNode::GenVVGtmInst, len, mask));
}

// Differs from the other pair steps only in that the destination address takes its register ahead
// of the load length.
void DecodeBboxBlockNode::GenInstForVeq(const GprVariable& len, uint32_t mask, uint32_t lane,
                                        bool half) {
  GenChained(len, lane, half, {}, PairEmit(&DecodeBboxBlockNode::GenVVEqInst, len, mask),
             /*address_first=*/true);
}

void DecodeBboxBlockNode::GenInstForXor(const GprVariable& len, uint32_t mask, uint32_t lane,
                                        bool half, InputBanks banks) {
  GenChained(len, lane, half, banks, PairEmit(&DecodeBboxBlockNode::GenVVXorInst, len, mask));
}

void DecodeBboxBlockNode::GenInstForLtm(const GprVariable& len, uint32_t mask, uint32_t lane,
                                        bool half) {
  GenChained(len, lane, half, {}, PairEmit(&DecodeBboxBlockNode::GenVVLtmInst, len, mask));
}

void DecodeBboxBlockNode::GenInstForGtmDdr(const GprVariable& len, bool half, uint32_t mask,
                                           const GprVariable& ddr) {
  GenToDdr(len, half, ddr, false, PairEmit(&DecodeBboxBlockNode::GenVVGtmInst, len, mask));
}

void DecodeBboxBlockNode::GenInstForEaddDdr(const GprVariable& len, bool half, uint32_t mask,
                                            const GprVariable& ddr) {
  GenToDdr(len, half, ddr, false, PairEmit(&DecodeBboxBlockNode::GenVVEAddInst, len, mask));
}

// Unlike the DDR steps around it, this one lets the caller ask for the report flag and then waits
// for it as well.
void DecodeBboxBlockNode::GenInstForEmulDdr(const GprVariable& len, bool half, uint32_t mask,
                                            const GprVariable& ddr, bool report) {
  GenToDdr(len, half, ddr, report, [&](GprVariable& src, uint32_t value) {
    src = value;
    GenVVEMulInst(len, src, 1, mask & 15);
  });
}

void DecodeBboxBlockNode::GenInstForVnopDdr(const GprVariable& len, bool half, uint32_t mask,
                                            const GprVariable& ddr, bool relu) {
  GenToDdr(len, half, ddr, false, [&](GprVariable& src, uint32_t value) {
    src = value;
    GenVNopInst(len, src, mask & 3, relu);
  });
}

// Here the source is the half opposite to `half`, as in the staging steps; the other DDR steps
// read the half that they are given.
void DecodeBboxBlockNode::GenInstForEmadDdr(const GprVariable& ddr, const GprVariable& len,
                                            uint32_t mask, bool half, const GprVariable& a,
                                            const GprVariable& b) {
  auto [factor, addend] = Variables<2>();
  GenToDdr(len, !half, ddr, false, [&](GprVariable& src, uint32_t value) {
    factor = a;
    addend = b;
    src = value;
    GenVSEmadInst(len, src, addend, factor, mask & 3, EMAD_M20_N12);
  });
}

// Stores max(min(x, high), low): with a range of 0 to 639, 700 becomes 639 and -5 becomes 0. It
// overwrites lane 3 of `half` and lanes 2 and 3 of the other half, but leaves lanes 0 and 1 of
// `half` alone, so GenCornerStore can clip both corners one after the other.
void DecodeBboxBlockNode::GenInstForClip(const GprVariable& len, bool half, uint32_t lane,
                                         uint32_t low, uint32_t high, const GprVariable& ddr) {
  // The shift puts the bound in fixed point: 639 becomes 2617344. The upper bound goes into the
  // half that holds x, the lower one into the other half, where the second comparison takes place.
  GenInstForEmad(len, 1, 3, half, 0, static_cast<int32_t>(high << 12));
  GenInstForEmad(len, 2, 3, !half, 0, static_cast<int32_t>(low << 12));
  // Mask lane + 12 pairs x with the upper bound in lane 3, and the smaller value goes to lane 2 of
  // the other half. Mask 14 then pairs that lane with the lower bound in lane 3.
  GenInstForLtm(len, lane + 12, 2, !half);
  GenInstForGtmDdr(len, !half, 14, ddr);
}

}  // namespace tarlen
