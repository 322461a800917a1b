#include "instblocknode/activation/scale_bias_block_node.h"

#include "instblocknode/framework/control.h"
#include "instblocknode/framework/slice_cursor.h"
#include "instblocknode/framework/vector_templates.h"
#include "isa/memory_units.h"

namespace tarlen {
namespace {

constexpr Status kInputLayer{0xB1902};
constexpr Status kFinalLayer{0xB1903};
constexpr Status kBadOutputCount{0xB1904};
constexpr Status kBadInputs{0xB1905};
constexpr Status kBadBond{0xB1906};
constexpr Status kUnsupported{0xB1907};
constexpr Status kBadAxis{0xB1908};
constexpr Status kBadShape{0xB1909};
constexpr Status kBadInputBits{0xB190A};
constexpr Status kBadNumAxes{0xB190B};
constexpr Status kBadOutputBits{0xB190C};

constexpr uint32_t kDataLane = 0;
constexpr uint32_t kParamLane = 1;
constexpr Mask4 kDataAndParam = PairMask(kDataLane, kParamLane);
constexpr uint32_t kFixedPointProduct = 1;  // the data mode of VV_EMUL
constexpr uint32_t kVectorIbdAlignUnits = 1024;

// How many values of a channel the GPR RAM holds at a time, and where.
struct ChannelBatch {
  uint32_t channels;
  uint32_t bytes;
  uint32_t scale_line, bias_line;
};
constexpr ChannelBatch kScaleAndBiasBatch{128, 512, 0, 32};
constexpr ChannelBatch kScaleBatch{256, 1024, 0, 64};
constexpr ChannelBatch kBiasBatch{256, 1024, 64, 0};

const char* KindName(bool is_scale) { return is_scale ? "Scale" : "Bias"; }

uint32_t BytesOf(DataBitMode mode) {
  return mode == DataBitMode::k8Bit ? 1 : mode == DataBitMode::k16Bit ? 2 : 4;
}

bool IsKnownMode(DataBitMode mode) {
  return mode == DataBitMode::k8Bit || mode == DataBitMode::k16Bit || mode == DataBitMode::k32Bit;
}

// A parameter word keeps the double value: a factor that the build folded, such as a BatchNorm's,
// would otherwise come out a step away from the layer table's word.
int32_t FixedPoint(double value) { return TruncateToInt32(value * kFixedOne); }

// address = base + c * plane + h * row, as the one statement emits it: each product before its
// addition, then the move of the sum. The partial results are given back after the move.
void AssignSliceAddress(GprVariable& address, const GprVariable& base, const GprVariable& c,
                        uint32_t plane, const GprVariable& h, uint32_t row) {
  const GprVariable planes = c * plane;
  const GprVariable first = base + planes;
  const GprVariable rows = h * row;
  address = first + rows;
}

}  // namespace

ScaleBiasGeometry ScaleBiasGeometry::Make(uint32_t width, uint32_t height, uint32_t in_bytes,
                                          uint32_t out_bytes, uint32_t align) {
  ScaleBiasGeometry g{};
  g.slice_rows = kSlicePoints / width;
  g.in_row_bytes = width * in_bytes;
  g.in_row_stride = CeilAlign(g.in_row_bytes, align);
  g.in_plane_stride = g.in_row_stride * height;
  g.out_row_bytes = width * out_bytes;
  g.out_row_stride = CeilAlign(g.out_row_bytes, align);
  g.out_plane_stride = g.out_row_stride * height;
  g.rest_units = RestUnits(g.out_row_bytes, align);
  return g;
}

ScaleBiasVectorPlan ScaleBiasVectorPlan::Make(uint32_t channels, uint32_t out_bytes,
                                              uint32_t align) {
  ScaleBiasVectorPlan plan{};
  plan.slice = kSlicePoints / align * align;
  const uint32_t slice_bytes = plan.slice * out_bytes;
  // Negative for a slice that ends inside a unit; the row keeps the low byte.
  plan.rest_units = slice_bytes / kUnitBytes - UsedUnits(slice_bytes);
  const uint32_t last_bytes = channels % plan.slice * out_bytes;
  plan.last_rest_units = CeilAlign(last_bytes, align) / kUnitBytes - UsedUnits(last_bytes);
  return plan;
}

Status ScaleBiasBlockNode::GenInstForBlock() {
  Pulse(FLAG_REG_LAYRE_BEGIN);
  const bool is_scale = GetOpType() == OpType::kScale;
  const int32_t axis = is_scale ? m_op_node.m_scale.axis : m_op_node.m_bias.axis;
  if (axis == 1 || axis == -3) {
    RETURN_IF_FAILED(RunChecks(/*from_batch_axis=*/false));
  } else if (axis == 0 || axis == -4) {
    RETURN_IF_FAILED(RunChecks(/*from_batch_axis=*/true));
  } else {
    return LOG_FAILURE(kUnsupported, "ERROR: Only support axis = 0/-4 or 1/-3 \n");
  }
  RETURN_IF_FAILED(SetUpQuantizationModes());

  GprVariable feature(*this), output(*this);
  if (m_op_node.m_input_addrs.empty() || m_op_node.m_output_addrs.empty())
    return LOG_FAILURE(kBadInputs, "Layer[%s] invalid input or output num:%d, %d\n",
                       GetName().c_str(), static_cast<int>(m_op_node.m_input_addrs.size()),
                       static_cast<int>(m_op_node.m_output_addrs.size()));
  m_align = m_op_node.m_align_bytes;
  m_scratch = TakeGpr();
  Control::SetSharedGpr(*this, m_scratch);

  AssignPictureInputAddr(feature, 0);
  AssignOutputAddr(output, m_scratch);

  if (m_mode != Mode::kVector)
    m_geometry = ScaleBiasGeometry::Make(m_in_w, m_in_h, m_in_bytes, m_out_bytes, m_align);
  switch (m_mode) {
    case Mode::kVector:
      RETURN_IF_FAILED(GenInstForVector(feature, output));
      break;
    case Mode::kPerChannel:
      RETURN_IF_FAILED(GenInstForPerChannel(feature, output));
      break;
    case Mode::kBothTensor:
      RETURN_IF_FAILED(GenInstForBothTensor(feature, output));
      break;
  }

  Pulse(FLAG_REG_LAYER_END);
  SetDebugInfo();
  m_scratch.Free();
  return kOk;
}

// Of two inputs, each moves on from picture to picture by what its own producer stores for one.
// The node's input size is that of its first input, the map; the second holds one set of factors
// or addends for each picture where an inner product gives them, say, and is smaller.
void ScaleBiasBlockNode::AssignPictureInputAddr(GprVariable& addr, size_t input) {
  const bool batched = IsInputBatched(input);
  const uint32_t picture_bytes =
      batched && m_online ? InputPictureBytes(input) : m_op_node.m_aligned_input_data_size;
  AssignBatchAddr(addr, m_scratch, batched, picture_bytes, InputAddr(input));
}

// ---- Checks ----

Status ScaleBiasBlockNode::RunChecks(bool from_batch_axis) {
  RETURN_IF_FAILED(RunChecksBase());
  RETURN_IF_FAILED(m_online ? OnlineChecks(from_batch_axis) : OfflineChecks(from_batch_axis));
  return kOk;
}

Status ScaleBiasBlockNode::RunChecksBase() {
  const OpNode& node = m_op_node;
  m_is_scale = GetOpType() == OpType::kScale;
  m_has_bias = !m_is_scale;
  if (node.m_input_op)
    return LOG_FAILURE(kInputLayer, " ERROR: %s block node cannot be first input layer.\n ",
                       KindName(m_is_scale));
  if (node.m_next_nodes.empty() && node.m_report_flag != ReportFlag::kToHost) {
    LOG_ERROR("We must report to the user when there is no next layer.\n");
    return LOG_FAILURE(kFinalLayer, "ERROR: %s block node cannot be a final output node.\n",
                       KindName(m_is_scale));
  }
  if (node.m_output_addrs.size() != 1)
    return LOG_FAILURE(kBadOutputCount, "ERROR: Incerrect Output Number of Features\n");
  if (node.m_prev_nodes.size() != 1 && node.m_prev_nodes.size() != 2)
    return LOG_FAILURE(kBadInputs, "ERROR: Incerrect Input Number of Features\n");
  m_online = node.m_prev_nodes.size() == 2;

  m_axis = m_is_scale ? node.m_scale.axis : node.m_bias.axis;
  m_num_axes = m_is_scale ? node.m_scale.num_axes : node.m_bias.num_axes;
  if (m_is_scale) m_has_bias = node.m_scale.bias_term;
  const bool vector = node.m_bond_type == BondType::kBond0;
  m_mode = vector ? Mode::kVector : Mode::kBothTensor;

  if (const OpNode* consumer = FirstConsumer(); consumer &&
                                                consumer->m_bond_type != BondType::kBond0 &&
                                                consumer->m_bond_type != BondType::kBond1)
    return LOG_FAILURE(kBadBond, "ERROR: Output Bond Type only supprts BOND_0 and BOND_1.\n");
  if (node.m_input_blobs.empty()) return LOG_FAILURE(kBadInputs, "ERROR: invalid input shape.\n");
  const Blob& input = node.m_input_blobs.front();
  m_in_c = input.Dim(1);
  m_in_h = input.Dim(2);
  m_in_w = input.Dim(3);
  return vector ? CheckVector(m_in_c, m_in_h, m_in_w, node.m_bond_type)
                : CheckTensor(m_in_c, m_in_h, m_in_w, node.m_bond_type);
}

Status ScaleBiasBlockNode::CheckVector(uint32_t c, uint32_t h, uint32_t w, BondType kind) const {
  if (h != 1 || w != 1)
    return LOG_FAILURE(kBadShape, "ERROR: Height and Width must be 1 when input is a vector \n");
  if (c == 0) return LOG_FAILURE(kBadShape, "ERROR: Shape cannot be empty.\n");
  if (kind != BondType::kBond0)
    return LOG_FAILURE(kBadBond, "ERROR: Input type data of FC vector must be BOND_0.\n");
  return kOk;
}

Status ScaleBiasBlockNode::CheckTensor(uint32_t c, uint32_t h, uint32_t w, BondType bond) const {
  if (c * h * w == 0) return LOG_FAILURE(kBadShape, "ERROR: Shape cannot be empty.\n");
  if (w > kSlicePoints)
    return LOG_FAILURE(kBadShape, "Layer[%s]'s input width[%d] should be less than %d.\n",
                       GetName().c_str(), w, kSlicePoints);
  if (bond != BondType::kBond1)
    return LOG_FAILURE(kBadBond, "Layer[%s]'s input type data of tensor must be BOND_1.\n",
                       GetName().c_str());
  return kOk;
}

// Offline parameters run along the channels, online ones from the batch axis.
Status ScaleBiasBlockNode::CheckAxis(bool from_batch_axis) const {
  if (m_axis < -4 || m_axis > 3) return LOG_FAILURE(kBadAxis, "ERROR: axis inputs wrong\n");
  const bool accepted = from_batch_axis ? m_axis == 0 || m_axis == -4 : m_axis == 1 || m_axis == -3;
  if (accepted) return kOk;
  return LOG_FAILURE(kUnsupported, from_batch_axis
                                       ? "ERROR: Only support axis = 0 at online mode\n"
                                       : "ERROR: Only support axis = 1 at offline mode\n");
}

Status ScaleBiasBlockNode::OfflineChecks(bool from_batch_axis) {
  RETURN_IF_FAILED(CheckAxis(from_batch_axis));
  const int32_t per_channel_axes = from_batch_axis ? 2 : 1;
  if (m_num_axes < -1 || m_num_axes > 3)
    return LOG_FAILURE(kBadNumAxes, from_batch_axis ? "ERROR: axes inputs wrong\n"
                                                    : "ERROR: axes inputs wrong.\n");
  if (m_num_axes == -1) {
    if (m_is_scale && m_has_bias && m_mode != Mode::kVector)
      return LOG_FAILURE(
          kUnsupported,
          from_batch_axis ? "ERROR: do not support bias_term is true when they are both tensor \n"
                          : "ERROR: do not support bias_term is true when they are both tensor\n");
  } else if (m_num_axes == per_channel_axes) {
    if (m_mode != Mode::kVector) m_mode = Mode::kPerChannel;
  } else {
    return LOG_FAILURE(kUnsupported,
                       from_batch_axis
                           ? "ERROR: Only support num_axes = 2 or -1 at offline mode\n"
                           : "ERROR: Only support axis = 1 when axes = -1 at offline mode\n");
  }
  return kOk;
}

Status ScaleBiasBlockNode::OnlineChecks(bool from_batch_axis) {
  RETURN_IF_FAILED(CheckAxis(from_batch_axis));
  const OpNode& node = m_op_node;
  if (node.m_input_blobs.size() < 2) {
    const size_t count = node.m_input_blobs.size();
    return from_batch_axis
               ? LOG_FAILURE(kBadShape, "ERROR: Layer[%s] invalid input shape:%d\n",
                             GetName().c_str(), static_cast<int>(count))
               : LOG_FAILURE(kBadShape, "ERROR: Layer[%s] invalid input shape size:%zu\n",
                             GetName().c_str(), count);
  }
  const Blob& param = node.m_input_blobs[1];
  const size_t first = from_batch_axis ? 1 : 0;
  const uint32_t param_c = param.Dim(first), param_h = param.Dim(first + 1),
                 param_w = param.Dim(first + 2);
  if (from_batch_axis && param.Rank() >= 1 && param.Dim(0) != 1)
    return LOG_FAILURE(kBadShape, "ERROR: Layer[%s] only support n = 1 of param \n",
                       GetName().c_str());
  if (param_c != m_in_c)
    return from_batch_axis
               ? LOG_FAILURE(kBadShape,
                             "ERROR: Layer[%s] channel of Feature NOT equal to channel of para \n",
                             GetName().c_str())
               : LOG_FAILURE(kBadShape,
                             "ERROR: Channel of Feature NOT equal to channel of para \n");

  if (m_mode == Mode::kVector) return CheckVector(param_c, param_h, param_w, param.m_bond_type);
  if (param.m_bond_type == BondType::kBond0) {
    m_mode = Mode::kPerChannel;
    return kOk;
  }
  if (param_h != m_in_h || param_w != m_in_w)
    return LOG_FAILURE(kBadShape,
                       "ERROR: size of Parameter must be the same as size of Feature, when both "
                       "are tensors \n");
  if (m_is_scale && m_has_bias)
    return LOG_FAILURE(kUnsupported,
                       "ERROR: do not support bias_term is true when they are both tensor \n");
  return kOk;
}

Status ScaleBiasBlockNode::SetUpQuantizationModes() {
  RETURN_IF_FAILED(SetQuantModeForVpu(m_quant));
  const OpNode& node = m_op_node;
  if (node.m_input_deltas.empty()) return LOG_FAILURE(kBadInputs, "ERROR:no delta\n");
  m_in_delta = node.m_input_deltas.front();
  if (!IsKnownMode(node.m_data_bit_mode))
    return LOG_FAILURE(kBadInputBits, "ERROR: input data bit mode( %d ) set wrong.\n",
                       static_cast<int>(node.m_data_bit_mode));
  m_in_bytes = BytesOf(node.m_data_bit_mode);
  // The parameter slices of these modes are loaded as the data are, and are 32-bit words.
  if (m_mode != Mode::kPerChannel && m_in_bytes != kWordBytes)
    return LOG_FAILURE(kBadInputBits, "ERROR: input data bit mode( %d ) set wrong.\n",
                       static_cast<int>(node.m_data_bit_mode));
  const OpNode* consumer = FirstConsumer();
  if (!consumer) return LOG_FAILURE(kBadOutputBits, "ERROR:unknown output bit mode\n");
  if (!IsKnownMode(consumer->m_data_bit_mode))
    return LOG_FAILURE(kBadOutputBits, "ERROR: output data bit mode( %d ) set wrong.\n",
                       static_cast<int>(consumer->m_data_bit_mode));
  m_out_bytes = BytesOf(consumer->m_data_bit_mode);
  return kOk;
}

// ---- Shared steps ----

void ScaleBiasBlockNode::AppendParamWords(std::span<const double> values) {
  for (const double value : values) m_para_vec.push_back(static_cast<uint32_t>(FixedPoint(value)));
  const uint32_t bytes = static_cast<uint32_t>(values.size()) * kWordBytes;
  m_para_vec.resize(m_para_vec.size() + (CeilAlign(bytes, m_align) - bytes) / kWordBytes, 0);
}

void ScaleBiasBlockNode::AssignParamAddr(GprVariable& addr) {
  GenAddrMove(addr, AddrKind::kParaWords);
}

void ScaleBiasBlockNode::GenIbdRow(uint32_t row_bytes, uint32_t align_units) {
  IBDParaTableItem row;
  row.m_din_width = row_bytes;
  row.m_align_bytes = align_units;
  row.m_width_step = 1;
  AddIbdRow(row);
  LoadTable(AddrKind::kIbdRow);
}

void ScaleBiasBlockNode::GenDoutRow(uint32_t rest_units) {
  AddDoutRow(DoutOnlyRow(rest_units & 0xFF));
  LoadTable(AddrKind::kDoutRow);
}

void ScaleBiasBlockNode::CalForVv(const GprVariable& len, const GprVariable& half, bool multiply) {
  GprVariable ibd(*this);
  ibd = half;
  if (multiply)
    GenVVEMulInst(len, ibd, kFixedPointProduct, kDataAndParam);
  else
    GenVVEAddInst(len, ibd, kDataAndParam);
}

// ---- Vector mode ----

// The halves alternate: one slice loads beside its parameters while the slice before is computed.
// With both factors and addends, half 0 takes the data and the factors, half 1 the products and
// the addends.
Status ScaleBiasBlockNode::GenInstForVector(GprVariable& feature, GprVariable& output) {
  const bool two_params = m_is_scale && m_has_bias;
  GprVariable param(*this), bias(*this);
  GprVariable& scale = param;
  if (m_online && m_op_node.m_input_addrs.size() < 2)
    return LOG_FAILURE(kBadInputs, "Layer[%s] invalid input number:%d\n", GetName().c_str(),
                       static_cast<int>(m_op_node.m_input_addrs.size()));
  SetUpVectorParams(param, bias);
  const ScaleBiasVectorPlan plan = ScaleBiasVectorPlan::Make(m_in_c, m_out_bytes, m_align);

  GenIbdRow(kSlicePoints, kVectorIbdAlignUnits);
  GenDoutRow(plan.rest_units);
  auto [ptr, origin_load, origin_store, len_load, len_store, half_load, half_store, more] =
      Variables<8>();
  ptr = 0;
  origin_load = 0;
  len_load = 0;
  half_load = 0;
  if (two_params) half_store = 1;
  NextVectorSlice(ptr, origin_load, len_load, origin_store, len_store);
  const auto gen_loads = [&](bool report_params) {
    LoadVecData(origin_load, feature, half_load, len_load, m_in_bytes, kDataLane, false, true);
    LoadVecData(origin_load, scale, half_load, len_load, kWordBytes, kParamLane, report_params,
                m_online);
  };
  const auto gen_bias_load = [&] {
    LoadVecData(origin_load, bias, half_store, len_load, kWordBytes, kParamLane, true, false);
  };
  gen_loads(!two_params);
  if (two_params) {
    gen_bias_load();
    Wait(FLAG_REG_DATA_LOAD_PONG_DONE);
  } else {
    WaitPingPongLoad(*this, half_load);
  }

  if (m_in_c > plan.slice) {
    // Holds its register from the first rest-bytes reset to the end of the loop.
    GprVariable zero(*this);
    Control loop(*this);
    loop.InitWhile();
    more.Rebind(m_in_c > ptr);
    loop.BeginWhile(more);
    if (two_params) {
      GenProductIntoOtherHalf(half_load, half_store, len_load);
      NextVectorSlice(ptr, origin_load, len_load, origin_store, len_store);
      gen_loads(true);
    } else {
      half_store = half_load;
      half_load = half_load == 0;
      NextVectorSlice(ptr, origin_load, len_load, origin_store, len_store);
      gen_loads(true);
    }
    zero = 0;
    GenConfigSetInst(zero, CONFIG_DOUT_REST_BYTE);
    SaveVecData(origin_store, len_store, output, false);
    CalForVv(len_store, half_store, !two_params && m_is_scale);
    if (two_params) {
      Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DATA_LOAD_PING_DONE);
      gen_bias_load();
      Wait(FLAG_REG_DATA_LOAD_PONG_DONE);
    } else {
      WaitPingPongLoad(*this, half_load);
      Wait(FLAG_REG_DOUT_DONE);
    }
    loop.EndWhile();
  }

  GprVariable last_rest(*this);
  last_rest = plan.last_rest_units;
  GenConfigSetInst(last_rest, CONFIG_DOUT_REST_BYTE);
  if (two_params) GenProductIntoOtherHalf(half_load, half_store, len_load);
  SaveVecData(origin_load, len_load, output, true);
  CalForVv(len_load, two_params ? half_store : half_load, !two_params && m_is_scale);
  Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE);
  return kOk;
}

// The factors or addends come from the second input or from the parameter words; with both, the
// addends follow the factors.
void ScaleBiasBlockNode::SetUpVectorParams(GprVariable& param, GprVariable& bias) {
  if (m_online) {
    AssignPictureInputAddr(param, 1);
  } else {
    AppendParamWords(m_is_scale ? Factors() : Addends());
    AssignParamAddr(param);
  }
  if (m_is_scale && m_has_bias) {
    AppendParamWords(std::span(Addends()).first(std::min(Addends().size(), Factors().size())));
    AssignParamAddr(bias);
    if (!m_online) bias += CeilAlign(static_cast<uint32_t>(Factors().size()) * kWordBytes, m_align);
  }
}

// NOLINTNEXTLINE(readability-make-member-function-const): it emits through the variables
void ScaleBiasBlockNode::NextVectorSlice(GprVariable& ptr, GprVariable& origin_load,
                                         GprVariable& len_load, GprVariable& origin_store,
                                         GprVariable& len_store) {
  GenNextSlice({ptr, origin_load, len_load, origin_store, len_store},
               ScaleBiasVectorPlan::Make(m_in_c, m_out_bytes, m_align).slice, m_in_c);
}

void ScaleBiasBlockNode::LoadVecData(const GprVariable& origin, const GprVariable& base,
                                     const GprVariable& half, const GprVariable& count,
                                     uint32_t element_bytes, uint32_t lane, bool report,
                                     bool temp) {
  auto [ibd, low, high, offset, len] = Variables<5>();
  ibd = half;
  low = base + origin * element_bytes;
  high = 0;
  offset = 0;
  len = count * m_in_bytes;
  GenLaneLoad({ibd, len, low, high, offset}, lane, report, temp);
}

// Data from the temporary buffer, or parameters from the model file, into one lane.
void ScaleBiasBlockNode::GenLaneLoad(const LoadRegs& regs, uint32_t lane, bool report, bool temp) {
  GenDataLoadInst(regs, {.in_mode = temp ? IN_INTER_TEMP_MODE : IN_INTER_BASE_MODE,
                         .mask_start = SliceLanes(lane),
                         .mask = kPointBytes,
                         .quant_mode = m_quant.in_mode,
                         .quant_delta = m_in_delta,
                         .data_mode = VECTOR_512_MODE,
                         .report_flag = report});
}

void ScaleBiasBlockNode::SaveVecData(const GprVariable& origin, const GprVariable& count,
                                     const GprVariable& base, bool last) {
  auto [addr, len, height] = Variables<3>();
  // One statement each: their partial results are given back together at its end.
  addr = base + origin * m_out_bytes;
  len = ((count * m_out_bytes - 1) / m_align + 1) * (m_align / kUnitBytes);
  height = 1;
  GenDataStoreInst({addr, len, height, count}, {.quant_mode = m_quant.out_mode,
                                                .quant_delta = m_quant.out_delta,
                                                .data_mode = VECTOR_512_MODE,
                                                .report_flag = last,
                                                .upload_flag = m_op_node.IsReported()});
}

// Data times factors of one slice, through the output unit into lane 0 of the other half.
void ScaleBiasBlockNode::GenProductIntoOtherHalf(const GprVariable& src_half,
                                                 const GprVariable& dst_half,
                                                 const GprVariable& count) {
  GenM2MRoundTrip(*this, m_scratch, dst_half, count, kDataLane);
  GenVVEMulInst(count, src_half, kFixedPointProduct, kDataAndParam);
  Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DATA_LOAD_PONG_DONE);
}

// ---- The map modes ----

void ScaleBiasBlockNode::NextTensorSlice(const SliceRegs& slice, bool keep_row) {
  slice.origin_c = slice.ptr_c;
  slice.origin_h = slice.ptr_h;
  slice.ptr_h += m_geometry.slice_rows;
  GprVariable more(*this);
  more.Rebind(m_rows > slice.ptr_h);
  Control branch(*this);
  branch.If(more);
  slice.rows = m_geometry.slice_rows;
  branch.Else();
  slice.rows = m_rows - slice.origin_h;
  slice.ptr_c += 1;
  if (!keep_row) slice.ptr_h = 0;
  branch.Endif();
}

void ScaleBiasBlockNode::LoadTensorData(const SliceRegs& slice, const GprVariable& base,
                                        const GprVariable& half, uint32_t lane, bool report,
                                        bool temp) {
  auto [ibd, low, high, offset, len] = Variables<5>();
  ibd = half;
  AssignSliceAddress(low, base, slice.origin_c, m_geometry.in_plane_stride, slice.origin_h,
                     m_geometry.in_row_stride);
  high = 0;
  offset = 0;
  len = slice.rows * m_geometry.in_row_stride;
  GenLaneLoad({ibd, len, low, high, offset}, lane, report, temp);
}

void ScaleBiasBlockNode::SaveTensorData(const SliceRegs& slice, const GprVariable& base,
                                        bool last) {
  auto [addr, len, width] = Variables<3>();
  AssignSliceAddress(addr, base, slice.origin_c, m_geometry.out_plane_stride, slice.origin_h,
                     m_geometry.out_row_stride);
  len = slice.rows * (m_geometry.out_row_stride / kUnitBytes);
  width = m_in_w;
  GenDataStoreInst({addr, len, slice.rows, width}, {.bond = 1,
                                                    .quant_mode = m_quant.out_mode,
                                                    .quant_delta = m_quant.out_delta,
                                                    .data_mode = VECTOR_512_MODE,
                                                    .report_flag = last,
                                                    .upload_flag = m_op_node.IsReported()});
}

// The values of a channel wait in two registers, moved from the GPR RAM, which takes them in
// batches; one multiply-add applies them to a slice.
Status ScaleBiasBlockNode::GenInstForPerChannel(GprVariable& feature, GprVariable& output) {
  GprVariable scale_addr(*this), bias_addr(*this);
  if (m_is_scale) m_has_bias = m_has_bias || m_op_node.m_scale.bias_term;
  const auto bias_count = static_cast<uint32_t>(Addends().size());
  if (m_online) {
    if (m_op_node.m_input_addrs.size() < 2)
      return LOG_FAILURE(kBadInputs, "ERROR:invalid input number:%d\n",
                         static_cast<int>(m_op_node.m_input_addrs.size()));
    if (!m_is_scale) {
      AssignPictureInputAddr(bias_addr, 1);
    } else {
      AssignPictureInputAddr(scale_addr, 1);
      if (m_has_bias) {
        AppendParamWords(Addends());
        AssignParamAddr(bias_addr);
      }
    }
  } else {
    if (m_is_scale) {
      AppendParamWords(Factors());
      AssignParamAddr(scale_addr);
    }
    if (m_has_bias) {
      AppendParamWords(Addends());
      AssignParamAddr(bias_addr);
      if (m_is_scale && bias_count > 0) bias_addr += CeilAlign(bias_count * kWordBytes, m_align);
    }
  }
  m_rows = m_in_h;

  GenIbdRow(m_geometry.in_row_bytes, m_geometry.in_row_stride / kUnitBytes);
  GenDoutRow(m_geometry.rest_units);
  auto [ptr_c, origin_c, ptr_h, origin_h, rows, half, more, index, scale, bias, need] =
      Variables<11>();
  const SliceRegs slice{ptr_c, ptr_h, origin_c, origin_h, rows};
  ptr_c = 0;
  ptr_h = 0;
  origin_c = 0;
  origin_h = 0;
  rows = 0;
  half = 0;
  index = 0;
  scale = 1.0f;
  bias = 0.0f;
  need = static_cast<int32_t>(m_is_scale) + static_cast<int32_t>(m_has_bias);

  const auto gen_emad = [&] {
    GprVariable len(*this);
    len = rows * m_in_w;
    GenVSEmadInst(len, half, bias, scale, 0, EMAD_M20_N12);
  };
  UpdateChannelValues(scale_addr, bias_addr, slice, index, scale, bias, need);
  LoadTensorData(slice, feature, half, kDataLane, true, true);
  WaitPingPongLoad(*this, half);
  {
    Control loop(*this);
    loop.InitWhile();
    more.Rebind(m_in_c > ptr_c);
    loop.BeginWhile(more);
    SaveTensorData(slice, output, false);
    gen_emad();
    half = 1 - half;
    UpdateChannelValues(scale_addr, bias_addr, slice, index, scale, bias, need);
    LoadTensorData(slice, feature, half, kDataLane, true, true);
    WaitPingPongLoad(*this, half);
    Wait(FLAG_REG_DOUT_DONE);
    loop.EndWhile();
  }
  SaveTensorData(slice, output, true);
  gen_emad();
  Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE);
  return kOk;
}

void ScaleBiasBlockNode::UpdateChannelValues(GprVariable& scale_addr, GprVariable& bias_addr,
                                             const SliceRegs& slice, GprVariable& index,
                                             GprVariable& scale, GprVariable& bias,
                                             GprVariable& need) {
  const ChannelBatch batch = !m_is_scale  ? kBiasBatch
                             : m_has_bias ? kScaleAndBiasBatch
                                          : kScaleBatch;
  const BaseType param_base = m_online ? INTER_TEMP_TYPE : INTER_BASE_TYPE;
  if (m_is_scale)
    LoadChannelValue(scale_addr, slice.ptr_c, index, scale, need, batch.scale_line, param_base);
  if (m_has_bias)
    LoadChannelValue(bias_addr, slice.ptr_c, index, bias, need, batch.bias_line,
                     m_is_scale ? INTER_BASE_TYPE : param_base);
  NextTensorSlice(slice, /*keep_row=*/false);

  GprVariable condition(*this);
  Control branch(*this);
  condition.Rebind((slice.ptr_c == slice.origin_c) == 0);
  branch.If(condition);
  index += 1;
  need = static_cast<int32_t>(m_has_bias) + static_cast<int32_t>(m_is_scale);
  branch.Endif();
  condition.Rebind(1 - (batch.channels > index));
  branch.If(condition);
  index = 0;
  branch.Endif();
}

// Moves the value of the current channel into `value` once per channel, after loading its batch
// into the GPR RAM at the batch's first channel.
void ScaleBiasBlockNode::LoadChannelValue(const GprVariable& addr, const GprVariable& ptr_c,
                                          const GprVariable& index, GprVariable& value,
                                          GprVariable& need, uint32_t line, BaseType base_type) {
  const ChannelBatch batch = !m_is_scale  ? kBiasBatch
                             : m_has_bias ? kScaleAndBiasBatch
                                          : kScaleBatch;
  const uint32_t batch_len = CeilAlign(batch.bytes, m_align);
  const uint32_t last_batch_len = CeilAlign(m_in_c % batch.channels * kWordBytes, m_align);
  GprVariable condition(*this);
  Control outer(*this), inner(*this);
  condition.Rebind(need > 0);
  outer.If(condition);
  need -= 1;
  condition.Rebind(index == 0);
  inner.If(condition);
  {
    GprVariable des(*this);
    des = line;
    auto [low, high, len, end] = Variables<4>();
    low = addr + ptr_c * kWordBytes;
    high = 0;
    len = batch_len;
    end = ptr_c + batch.channels;
    GprVariable past(*this);
    past.Rebind(end > m_in_c);
    Control last(*this);
    last.If(past);
    len = last_batch_len;
    last.Endif();
    GenGprLoadInst(des, len, low, high, base_type);
    Wait(FLAG_REG_GPR_LOAD_DONE);
  }
  inner.Endif();
  GprVariable word(*this);
  word = index + kLineWords * line;
  GenGprMoveInst(value, word, GPR_RAM_TO_GPR);
  outer.Endif();
}

// Data and parameters share each half, in lanes 0 and 1, and one pair instruction combines them.
Status ScaleBiasBlockNode::GenInstForBothTensor(GprVariable& feature, GprVariable& output) {
  m_rows = m_in_c * m_in_h;
  GprVariable param(*this);
  if (m_online) {
    if (m_op_node.m_input_addrs.size() < 2)
      return LOG_FAILURE(kBadInputs, "ERROR:invalid input number:%d\n",
                         static_cast<int>(m_op_node.m_input_addrs.size()));
    AssignPictureInputAddr(param, 1);
  } else {
    // Anything short of one value an element would be read past its end.
    const std::vector<double>& values = m_is_scale ? Factors() : Addends();
    if (values.size() < size_t{m_in_c} * m_in_h * m_in_w || values.size() % m_in_w != 0)
      return LOG_FAILURE(kBadShape,
                         "ERROR: size of Parameter must be the same as size of Feature, when both "
                         "are tensors \n");
    for (size_t row = 0; row < values.size(); row += m_in_w)
      AppendParamWords(std::span(values).subspan(row, m_in_w));
    AssignParamAddr(param);
  }

  GenIbdRow(m_geometry.in_row_bytes, m_geometry.in_row_stride / kUnitBytes);
  GenDoutRow(m_geometry.rest_units);
  auto [ptr_c, ptr_h, origin_c, origin_h, rows, half, more, len] = Variables<8>();
  const SliceRegs slice{ptr_c, ptr_h, origin_c, origin_h, rows};
  ptr_c = 0;
  ptr_h = 0;
  origin_c = 0;
  origin_h = 0;
  rows = 0;
  half = 0;
  const auto gen_loads = [&] {
    NextTensorSlice(slice, /*keep_row=*/true);
    LoadTensorData(slice, feature, half, kDataLane, false, true);
    LoadTensorData(slice, param, half, kParamLane, true, m_online);
    WaitPingPongLoad(*this, half);
  };
  // Parameters from the model file come in rows of their own alignment.
  const auto gen_ibd_config = [&] {
    if (m_online) return;
    GprVariable value(*this);
    value = m_geometry.in_row_stride / kUnitBytes;
    GenConfigSetInst(value, CONFIG_IBD_ALIGN_BYTES);
    value = m_geometry.in_row_bytes;
    GenConfigSetInst(value, CONFIG_IBD_DIN_WIDTH);
  };
  gen_loads();
  gen_ibd_config();
  if (m_rows > m_geometry.slice_rows) {
    Control loop(*this);
    loop.InitWhile();
    more.Rebind(m_rows > ptr_h);
    loop.BeginWhile(more);
    SaveTensorData(slice, output, false);
    len = rows * m_in_w;
    CalForVv(len, half, m_is_scale);
    half = half == 0;
    gen_loads();
    Wait(FLAG_REG_DOUT_DONE);
    gen_ibd_config();
    loop.EndWhile();
  }
  SaveTensorData(slice, output, true);
  len = rows * m_in_w;
  CalForVv(len, half, m_is_scale);
  Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE);
  return kOk;
}

void ScaleBiasBlockNode::SetDebugInfo() {
  DebugInfo& info = AddDebugInfo();
  const bool vector = m_mode == Mode::kVector;
  info.m_result_w = vector ? m_in_c : m_in_w;
  info.m_result_h = vector ? 1 : m_in_h;
  info.m_result_c = vector ? 1 : m_in_c;
  info.m_row_ddr_size =
      CeilAlign(vector ? m_in_c * m_out_bytes : m_geometry.out_row_bytes, m_align);
  info.m_data_width = m_out_bytes;
  info.m_m2m_flag = m_op_node.m_m2m_flag;
  info.m_output_delta = m_quant.out_delta;
}

}  // namespace tarlen
