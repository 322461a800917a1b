// The decoders of YOLO heads, and the tables of grid cells and anchor sizes that they read.
//
// A YOLO feature map has a plane for each predicted quantity: t_x, t_y, t_w, t_h, the objectness
// and a score for each class, one element a box. Whatever the grid and anchor a box belongs to
// comes from the tables in the node's parameter words, which the slice loads beside its planes.
#include "global/public_functions/ceil.h"
#include "instblocknode/detection/decode_bbox_block_node.h"
#include "instblocknode/framework/control.h"
#include "instblocknode/framework/gpr_ram.h"

namespace tarlen {
namespace {

// The raw 1 of a comparison, times this, is 1.0.
constexpr int32_t kRawToFixed = 1 << 24;

uint32_t TableBytes(size_t entries, uint32_t align) {
  return DecodeBboxBlockNode::PlaneBytes(static_cast<uint32_t>(entries), 4, align);
}

void AppendTable(std::vector<uint32_t>& words, std::vector<uint32_t> table, uint32_t bytes) {
  table.resize(bytes / 4);
  words.insert(words.end(), table.begin(), table.end());
}

}  // namespace

// YOLOv1 and YOLOv2 number the boxes cell by cell, YOLOv3 anchor by anchor.
DecodeBboxBlockNode::YoloTables DecodeBboxBlockNode::PlanYoloTables(
    DecBboxCalcMode mode, uint32_t grid_width, uint32_t grid_height, uint32_t boxes_per_grid,
    std::span<const int32_t> biases, uint32_t align) {
  const bool by_anchor = mode == DecBboxCalcMode::kYoloV3;
  const uint32_t cells = grid_width * grid_height;
  std::vector<uint32_t> columns, rows, widths, heights;
  for (uint32_t box = 0; box < cells * boxes_per_grid; ++box) {
    const uint32_t cell = by_anchor ? box % cells : box / boxes_per_grid;
    const size_t anchor = by_anchor ? box / cells : box % boxes_per_grid;
    columns.push_back(cell % grid_width * kOne);
    rows.push_back(cell / grid_width * kOne);
    if (mode == DecBboxCalcMode::kYoloV1) continue;
    widths.push_back(static_cast<uint32_t>(biases[2 * anchor]));
    heights.push_back(static_cast<uint32_t>(biases[2 * anchor + 1]));
  }

  YoloTables tables{.index_bytes = TableBytes(columns.size(), align),
                    .anchor_bytes = TableBytes(widths.size(), align)};
  AppendTable(tables.words, std::move(columns), tables.index_bytes);
  AppendTable(tables.words, std::move(rows), tables.index_bytes);
  if (mode == DecBboxCalcMode::kYoloV1) return tables;
  AppendTable(tables.words, std::move(widths), tables.anchor_bytes);
  AppendTable(tables.words, std::move(heights), tables.anchor_bytes);
  return tables;
}

DecodeBboxBlockNode::YoloV3Factors DecodeBboxBlockNode::PlanYoloV3Axis(uint32_t axis, uint32_t grid,
                                                                       Extent net, Extent image) {
  // The network input scaled to the image's aspect, in the network's pixels.
  Extent fitted = net;
  if (static_cast<float>(net.height) / static_cast<float>(image.height) >
      static_cast<float>(net.width) / static_cast<float>(image.width)) {
    fitted.height = image.height * net.width / image.width;
  } else {
    fitted.width = image.width * net.height / image.height;
  }
  const uint32_t net_size = axis == 0 ? net.width : net.height;
  const uint32_t fitted_size = axis == 0 ? fitted.width : fitted.height;
  const uint32_t pixels = (axis == 0 ? image.width : image.height) << 12;
  const auto whole = static_cast<float>(net_size), part = static_cast<float>(fitted_size);
  return {
      .cell = static_cast<int32_t>(kOne / grid),
      .size = static_cast<int32_t>(kOne / net_size),
      .shift = static_cast<int32_t>((net_size - fitted_size) * 0.5 / net_size * -double{kOne}),
      .centre_scale = static_cast<int32_t>(static_cast<float>(pixels) / (part / whole)),
      .half_scale = static_cast<int32_t>(static_cast<float>(pixels) * (whole / part)) / 2,
  };
}

void DecodeBboxBlockNode::GenBiasToInterBase() {
  const YoloTables tables =
      PlanYoloTables(m_decode_type, m_grid_width, m_grid_height, m_boxes_per_grid,
                     m_op_node.m_decbbox.biases, m_align_bytes);
  m_para_vec.insert(m_para_vec.end(), tables.words.begin(), tables.words.end());

  GprVariable carry(*this);
  const auto point = [&](GprId table, uint32_t offset) {
    GenAddrMove(table, AddrKind::kParaWords);
    GenSSAddInstImm(table, carry, table, static_cast<int32_t>(offset));
  };
  GenAddrMove(m_tables.column, AddrKind::kParaWords);
  point(m_tables.row, tables.index_bytes);
  if (m_decode_type == DecBboxCalcMode::kYoloV1) return;
  point(m_tables.bias_width, 2 * tables.index_bytes);
  point(m_tables.bias_height, 2 * tables.index_bytes + tables.anchor_bytes);
}

DecodeBboxBlockNode::AxisAddrs DecodeBboxBlockNode::GenAxisAddrs(const GprVariable& block_idx,
                                                                 uint32_t axis) {
  using enum DecBboxCalcMode;
  AxisAddrs addrs{GprVariable(*this), GprVariable(*this), GprVariable(*this), GprVariable(*this),
                  GprVariable(*this), GprVariable(*this), GprVariable(*this)};
  GprVariable& offset = addrs.offset;
  const GprVariable cells(*this, axis == 0 ? m_tables.column : m_tables.row);
  const GprVariable anchors(*this, axis == 0 ? m_tables.bias_width : m_tables.bias_height);
  const auto sources = [&] { addrs.centre_src = offset + m_in_planes[axis]; };
  const auto sizes = [&] { addrs.size_src = offset + m_in_planes[2 + axis]; };
  const auto index = [&] { addrs.index = cells + offset; };
  const auto anchor = [&] { addrs.anchor = anchors + offset; };
  const auto des_min = [&] { addrs.des_min = offset + m_out_planes[kX1 + axis]; };
  const auto des_max = [&] { addrs.des_max = offset + m_out_planes[kX2 + axis]; };

  offset = block_idx * kSliceLen * m_in_elem_bytes;
  if (m_decode_type == kYoloV2) {
    sizes(), sources(), anchor(), index();
  } else {
    sources(), sizes(), index();
    if (m_decode_type == kYoloV3) anchor();
  }
  offset = block_idx * kSliceLen * m_out_elem_bytes;
  if (m_decode_type == kYoloV3) {
    des_max(), des_min();
  } else {
    des_min(), des_max();
  }
  return addrs;
}

void DecodeBboxBlockNode::GenSigmoidByDivision(const GprVariable& len, uint32_t lane, bool half) {
  GenInstForEmad(len, lane, lane, !half, -kOne, 0);
  LoadTable(AddrKind::kExpTable);
  GenInstForVexp(len, lane, lane, half);
  GenInstForEmad(len, lane, lane, !half, kOne, kOne);
  LoadTable(AddrKind::kReciprocalTable);
  GenInstForVdiv(len, lane, lane, half, kOne);
}

void DecodeBboxBlockNode::GenCentreAndSize(const GprVariable& len, const GprVariable& index,
                                           const GprVariable& size_src, const GprVariable& anchor,
                                           int32_t cell_factor, int32_t size_factor) {
  LoadParaFromDdr(index, len, true, 1, true);
  GenInstForEaddM2M(len, 1, 1, false);
  GenInstForEmad(len, 1, 2, true, cell_factor, 0);
  LoadParaFromDdr(size_src, len, true, 3, false);
  LoadTable(AddrKind::kExpTable);
  GenInstForVexp(len, 3, 2, false);
  LoadParaFromDdr(anchor, len, false, 3, true);
  GenInstForEmulM2M(len, 11, 0, true);
  GenInstForEmad(len, 0, 0, false, size_factor, 0);
}

// ---- YOLOv1 ----

// The centre is (t + cell) / grid of the image, and half the size t^2 / 2 of it; the network
// predicts square roots of the sizes.
void DecodeBboxBlockNode::GenInstForYoloV1Sliced(const GprVariable& block_idx,
                                                 const GprVariable& vector_len, uint32_t axis) {
  auto [centre_src, size_src, index, anchor, des_min, des_max, offset] =
      GenAxisAddrs(block_idx, axis);
  SetClipRange(axis);
  GenAddPassOffset(des_min, des_max);

  const uint32_t grid = axis == 0 ? m_grid_width : m_grid_height;
  const uint32_t pixels = (axis == 0 ? m_img_width : m_img_height) << 12;
  const GprVariable& len = vector_len;
  LoadParaFromDdr(centre_src, len, false, 0, false);
  LoadParaFromDdr(index, len, false, 1, true);
  GenInstForEaddM2M(len, 1, 1, true);
  GenInstForEmad(len, 1, 0, false, static_cast<int32_t>(kOne / grid), 0);
  GenInstForEmad(len, 0, 0, true, static_cast<int32_t>(pixels), 0);
  LoadParaFromDdr(size_src, len, true, 1, false);
  LoadParaFromDdr(size_src, len, true, 2, false);
  GenInstForEmulM2M(len, 6, 0, false);
  GenInstForEmad(len, 0, 1, true, static_cast<int32_t>(pixels >> 1), 0);
  // Half 1 now holds the centre in lane 0 and half the size in lane 1, for the block of each class.
  for (uint32_t c = 0; c < m_class_num; ++c) {
    GenCornerStore(len, true, 1, des_min, des_max);
    des_min += ClassBlockBytes();
    des_max += ClassBlockBytes();
  }
}

DecodeBboxBlockNode::PassPlanes DecodeBboxBlockNode::GenPassPlaneAddrs(
    const GprVariable& block_idx) {
  PassPlanes planes{GprVariable(*this), GprVariable(*this), GprVariable(*this), GprVariable(*this),
                    GprVariable(*this), GprVariable(*this), GprVariable(*this), GprVariable(*this)};
  GprVariable& offset = planes.slice_offset;
  offset = block_idx * kSliceLen * m_in_elem_bytes;
  // YOLOv1 names its class plane first, YOLOv3 its objectness.
  if (m_decode_type == DecBboxCalcMode::kYoloV1) {
    planes.class_score = offset + m_in_planes[kFirstClass];
    planes.objectness = offset + m_in_planes[kObjectness];
  } else {
    planes.objectness = offset + m_in_planes[kObjectness];
    planes.class_score = offset + m_in_planes[kFirstClass];
  }
  // The scratch takes its register before the class offset does.
  planes.scratch.Id();
  GenSSMulInstImm(planes.class_offset, planes.scratch, REG_FLX_LOOP_COUNT,
                  static_cast<int32_t>(PlaneBytes(m_box_num, m_in_elem_bytes, m_align_bytes)));
  GenSSAddInst(planes.class_score, planes.scratch, planes.class_score, planes.class_offset);
  GenReadWord(planes.pass_offset, planes.scratch, gpr_ram::kBoxCount);
  planes.score =
      block_idx * kSliceLen * m_out_elem_bytes + m_out_planes[kScore] + planes.pass_offset;
  planes.id = block_idx * kSliceLen * m_out_elem_bytes + m_out_planes[kId] + planes.pass_offset;
  return planes;
}

void DecodeBboxBlockNode::GenPassIdStore(const PassPlanes& planes, const GprVariable& len) {
  auto [factor, addend] = Variables<2>();
  factor = 0;
  GenSSMulInstImm(addend, planes.scratch, REG_FLX_LOOP_COUNT, kOne);
  GenInstForEmadDdr(planes.id, len, 0, false, factor, addend);
}

// The score is objectness times the class's probability, and never below 0.
void DecodeBboxBlockNode::GenInstForYoloV1IdScore(const GprVariable& block_idx,
                                                  const GprVariable& vector_len) {
  const PassPlanes planes = GenPassPlaneAddrs(block_idx);
  const GprVariable& len = vector_len;
  if (m_use_class_id != 0) GenPassIdStore(planes, len);
  LoadParaFromDdr(planes.objectness, len, false, 0, false);
  LoadParaFromDdr(planes.class_score, len, false, 1, false);
  GenInstForEmulM2M(len, 1, 0, true);
  GenInstForVnopDdr(len, true, 0, planes.score, /*relu=*/true);
}

// ---- YOLOv2 ----

// The centre is (sigmoid(t) + cell) / grid and the size exp(t) * anchor / grid, as fractions of the
// image; clipped boxes are in pixels.
void DecodeBboxBlockNode::GenInstForYoloSliced(const GprVariable& block_idx,
                                               const GprVariable& vector_len, uint32_t axis) {
  auto [centre_src, size_src, index, anchor, des_min, des_max, offset] =
      GenAxisAddrs(block_idx, axis);
  SetClipRange(axis);

  const auto cell = static_cast<int32_t>(kOne / (axis == 0 ? m_grid_width : m_grid_height));
  const auto pixels = static_cast<int32_t>((axis == 0 ? m_img_width : m_img_height) << 12);
  const GprVariable& len = vector_len;
  LoadParaFromDdr(centre_src, len, false, 0, false);
  LoadTable(AddrKind::kSigmoidTable);
  GenInstForVlut(len, 0, 0, true);
  GenCentreAndSize(len, index, size_src, anchor, cell, cell);
  GenInstForEmad(len, 0, 1, true, kHalf, 0);
  // Half 1 now holds the centre in lane 2 and half the size in lane 1.
  GenCornerStore(len, true, 9, des_min, des_max, pixels);
}

// Three rounds over the class planes: their maximum, their exponentials and the sum of those, and
// the exponentials divided by the sum. Each round ends in the half where the last class went.
void DecodeBboxBlockNode::GenInstForYoloScoreSoftmax(const GprVariable& block_idx,
                                                     const GprVariable& vector_len) {
  if (m_class_num <= 1) return;
  auto [offset, first_class, class_score] = Variables<3>();
  offset = block_idx * kSliceLen * m_in_elem_bytes;
  first_class = offset + m_in_planes[kFirstClass];
  class_score = first_class;
  const uint32_t class_bytes = PlaneBytes(m_box_num, m_in_elem_bytes, m_align_bytes);
  const auto next_class = [&] { class_score = class_score + class_bytes; };

  const GprVariable& len = vector_len;
  LoadParaFromDdr(class_score, len, false, 0, false);
  next_class();
  for (uint32_t c = 1; c < m_class_num; ++c) {
    const bool half = c & 1;
    LoadParaFromDdr(class_score, len, !half, 1, false);
    GenInstForGtmM2M(len, 1, 0, half);
    next_class();
  }
  // The maximum is in lane 0 of `max_half`; the sum grows in lane 0 of the other.
  const bool max_half = (m_class_num - 1) & 1;
  const bool sum_half = !max_half;

  class_score = first_class;
  GenInstForEmad(len, 0, 0, sum_half, 0, 0);
  for (uint32_t c = 0; c < m_class_num; ++c) {
    LoadParaFromDdr(class_score, len, max_half, 1, false);
    GenInstForEsub(len, 4, 1, sum_half);
    LoadTable(AddrKind::kExpTable);
    GenInstForVexp(len, 1, 2, max_half);
    GenInstForVnopDdr(len, max_half, 2, class_score, false);
    GenInstForVnopM2M(len, 0, 3, max_half);
    GenInstForEaddM2M(len, 11, 0, sum_half);
    next_class();
  }

  LoadTable(AddrKind::kReciprocalTable);
  GenInstForVdiv(len, 0, 1, max_half, kOne);
  class_score = first_class;
  for (uint32_t c = 0; c < m_class_num; ++c) {
    LoadParaFromDdr(class_score, len, max_half, 2, false);
    GenInstForEmulDdr(len, max_half, 9, class_score, false);
    next_class();
  }
}

// The id is the first class of the highest probability, and the score that probability times the
// sigmoid of the objectness. A single class has the probability 1.
void DecodeBboxBlockNode::GenInstForYoloIdScore(const GprVariable& block_idx,
                                                const GprVariable& vector_len, bool is_last) {
  auto [in_offset, class_score, objectness, out_offset, des_id, des_score] = Variables<6>();
  in_offset = block_idx * kSliceLen * m_in_elem_bytes;
  class_score = in_offset + m_in_planes[kFirstClass];
  objectness = in_offset + m_in_planes[kObjectness];
  out_offset = block_idx * kSliceLen * m_out_elem_bytes;
  des_id = out_offset + m_out_planes[kId];
  des_score = out_offset + m_out_planes[kScore];

  const GprVariable& len = vector_len;
  if (m_class_num <= 1) {
    if (m_use_class_id != 0) {
      GenInstForEmad(len, 0, 0, false, 0, 0);
      GenPlaneCopyStore(des_id, len, false);
    }
    LoadParaFromDdr(objectness, len, true, 0, false);
    LoadTable(AddrKind::kSigmoidTable);
    GenInstForVlut(len, 0, 0, false);
    GenPlaneCopyStore(des_score, len, is_last);
    return;
  }

  // The running id starts at class 0, in lane 3; lane 3 of the second bank of both halves holds
  // the raw 1 that a comparison is turned over with.
  LoadParaFromDdr(class_score, len, false, 1, false);
  GenInstForEmad(len, 0, 3, false, 0, 0);
  GenInstForEmad(len, 0, 3, false, 0, 1, {.src = 1, .des = 1});
  GenInstForEmad(len, 0, 3, true, 0, 1, {.src = 1, .des = 1});

  const uint32_t class_bytes = PlaneBytes(m_box_num, m_in_elem_bytes, m_align_bytes);
  bool half = false;  // where the maximum so far went
  for (uint32_t c = 1; c < m_class_num; ++c) {
    half = c & 1;
    const bool other = !half;
    class_score = class_score + class_bytes;
    LoadParaFromDdr(class_score, len, other, 2, false);
    GenInstForGtmM2M(len, 9, 1, half);
    GenInstForVnopM2M(len, 1, 0, other);
    // A class takes over only where it beats the maximum, so ties keep the first class.
    GenInstForVeq(len, 1, 2, half);
    GenInstForVnopM2M(len, 2, 2, other, {.src = 0, .des = 1});
    GenInstForXor(len, 11, 3, half, {.src = 1, .des = 0});
    GenInstForEmad(len, 2, 2, half, kRawToFixed, 0, {.src = 1, .des = 0});
    GenInstForEmad(len, 3, 0, other, kRawToFixed, 0);
    GenInstForVnopM2M(len, 0, 3, half);
    GenInstForVnopM2M(len, 3, 0, half);
    GenInstForEmulM2M(len, 2, 1, other);
    GenInstForEmad(len, 2, 0, half, 0, static_cast<int32_t>(c * kOne));
    GenInstForEmulM2M(len, 3, 2, other);
    // The plane has no room for ids without them.
    if (c + 1 < m_class_num) {
      GenInstForEaddM2M(len, 6, 3, half);
    } else if (m_use_class_id != 0) {
      GenInstForEaddDdr(len, other, 6, des_id);
    }
  }

  LoadParaFromDdr(objectness, len, !half, 0, false);
  LoadTable(AddrKind::kSigmoidTable);
  GenInstForVlut(len, 0, 0, half);
  GenInstForEmulDdr(len, half, 1, des_score, is_last);
}

// ---- YOLOv3 ----

// As YOLOv2, with sigmoids by division, sizes over the network input and anchors in pixels, and
// the network input fitted into the image. The corners go to the block of every class.
void DecodeBboxBlockNode::GenInstForYoloV3Sliced(const GprVariable& block_idx,
                                                 const GprVariable& vector_len, uint32_t axis) {
  auto [centre_src, size_src, index, anchor, des_min, des_max, offset] =
      GenAxisAddrs(block_idx, axis);
  SetClipRange(axis);
  GenAddPassOffset(des_min, des_max);

  const YoloV3Factors factors =
      PlanYoloV3Axis(axis, axis == 0 ? m_grid_width : m_grid_height, m_net,
                     {.width = m_img_width, .height = m_img_height});
  const GprVariable& len = vector_len;
  LoadParaFromDdr(centre_src, len, true, 0, false);
  GenSigmoidByDivision(len, 0, true);
  GenCentreAndSize(len, index, size_src, anchor, factors.cell, factors.size);
  GenInstForEmad(len, 2, 1, false, kOne, factors.shift);
  GenInstForEmad(len, 1, 0, true, factors.centre_scale, 0);
  GenInstForEmad(len, 0, 1, true, factors.half_scale, 0);

  // Half 1 now holds the centre in lane 0 and half the size in lane 1, in pixels.
  auto [count, more] = Variables<2>();
  count = 0;
  Control loop(*this);
  loop.InitWhile();
  more.Rebind(IntConstant(m_class_num) > count);
  loop.BeginWhile(more);
  more.Release();
  GenCornerStore(len, true, 1, des_min, des_max);
  des_min += ClassBlockBytes();
  des_max += ClassBlockBytes();
  count = count + 1;
  loop.EndWhile();
}

// Each class scores on its own: sigmoid(objectness) * sigmoid(class score).
void DecodeBboxBlockNode::GenInstForYoloV3IdScore(const GprVariable& block_idx,
                                                  const GprVariable& vector_len) {
  const PassPlanes planes = GenPassPlaneAddrs(block_idx);
  const GprVariable& len = vector_len;
  LoadParaFromDdr(planes.objectness, len, false, 0, false);
  GenSigmoidByDivision(len, 0, false);
  if (m_use_class_id != 0) GenPassIdStore(planes, len);
  LoadParaFromDdr(planes.class_score, len, false, 1, false);
  GenSigmoidByDivision(len, 1, false);
  GenInstForEmulDdr(len, false, 1, planes.score, false);
}

}  // namespace tarlen
