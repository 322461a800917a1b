/*
 * Generates the instructions that turn each input element into a flag, 1.0 or 0, by comparing it
 * with one constant. The checks and bit widths come first, because the slice plan is computed from
 * them; the plan then fixes how much is loaded, compared and stored at a time. The two buffer
 * halves have fixed roles: half 0 holds the input slice with the constant beside it, and half 1
 * receives the flags. GenRoad runs this as a pipeline in which a slice cursor tells the load and
 * the store which part each works on, and waits between the steps keep one from overwriting what
 * another still reads.
 */
#include "instblocknode/activation/threshold_block_node.h"

#include "instblocknode/framework/control.h"
#include "instblocknode/framework/vector_templates.h"

namespace tarlen {
namespace {

constexpr Status kInputLayer{0xB1301};
constexpr Status kLastLayer{0xB1302};
constexpr Status kBadOutputCount{0xB1303};
constexpr Status kBadInputCount{0xB1304};
constexpr Status kBadBond{0xB1305};
constexpr Status kBadShape{0xB1307};
constexpr Status kBadBitMode{0xB1308};

constexpr uint32_t kRamLines = 1024;
constexpr uint32_t kVectorIbdAlignUnits = 1024;
// Data and threshold lie side by side in half 0, so a single comparison can take both as operands.
// The flags go to the data lane of half 1, which leaves the threshold intact for the next slice.
constexpr uint32_t kSliceLane = 0;
constexpr uint32_t kThresholdLane = 1;
// VV_GT of the slice over the threshold.
constexpr Mask4 kSliceOverThreshold = PairMask(kSliceLane, kThresholdLane);

// An unsupported mode gives nullopt, which SetUpQuantizationModes turns into kBadBitMode before a
// size is computed from it.
std::optional<uint32_t> BytesOf(DataBitMode mode) {
  switch (mode) {
    case DataBitMode::k8Bit:
      return 1;
    case DataBitMode::k16Bit:
      return 2;
    case DataBitMode::k32Bit:
      return 4;
    default:
      return std::nullopt;
  }
}

// AlignedUnits counts in units, so the product brings the result back to bytes.
uint32_t AlignUp(uint32_t bytes, uint32_t align) { return AlignedUnits(bytes, align) * kUnitBytes; }

}  // namespace

ThresholdPlan ThresholdPlan::ForVector(uint32_t channels, uint32_t out_bytes, uint32_t align) {
  ThresholdPlan plan{};
  // Rounding down to a multiple of align makes every full slice end on an aligned boundary, so the
  // next one starts aligned and a full slice leaves no rest. align must not exceed kSlicePoints,
  // or the slice would be 0 and the remainder below undefined.
  plan.slice = plan.slice_points = kSlicePoints / align * align;
  plan.limit = channels;
  plan.rest_units = RestUnits(plan.slice * out_bytes, align);
  // The remainder is taken before the multiplication: 2500 channels in slices of 1024 leave 452
  // elements, and those times out_bytes are the bytes of the last slice.
  plan.last_rest_units = RestUnits(channels % plan.slice * out_bytes, align);
  return plan;
}

ThresholdPlan ThresholdPlan::ForRows(uint32_t rows, uint32_t width, uint32_t in_bytes,
                                     uint32_t out_bytes, uint32_t align) {
  ThresholdPlan plan{};
  // A row takes whole RAM lines, so a slice is the number of rows that fit into kRamLines. A row
  // of 3 lines gives 1024 / 3 = 341 rows, and one line stays unused.
  plan.slice = kRamLines / static_cast<uint32_t>(CeilDiv(width, kPointsPerRamLine));
  plan.slice_points = plan.slice * width;
  plan.limit = rows;
  plan.in_row_bytes = width * in_bytes;
  plan.in_row_pitch = AlignUp(plan.in_row_bytes, align);
  plan.out_row_pitch = AlignUp(width * out_bytes, align);
  plan.rest_units = RestUnits(width * out_bytes, align);
  return plan;
}

Status ThresholdBlockNode::GenInstForBlock() {
  // The checks must pass first: they establish that there is a consumer, which both the bit widths
  // and the choice of road below ask for.
  RETURN_IF_FAILED(RunChecks());
  RETURN_IF_FAILED(SetUpQuantizationModes());
  const OpNode& node = m_op_node;
  const uint32_t c = node.m_input_channel, h = node.m_input_height, w = node.m_input_width;
  // A 1 x 1 map whose consumer takes kBond1 is not treated as a vector; it goes the way of rows,
  // each one element wide.
  m_vector = w == 1 && h == 1 && FirstConsumer()->m_bond_type == BondType::kBond0;
  m_control = TakeGpr();
  const uint32_t align = node.m_align_bytes;
  m_plan = m_vector ? ThresholdPlan::ForVector(c, m_out_bytes, align)
                    : ThresholdPlan::ForRows(c * h, w, m_in_bytes, m_out_bytes, align);

  Pulse(FLAG_REG_LAYRE_BEGIN);
  Control::SetSharedGpr(*this, m_control);
  GprVariable input(*this), output(*this);
  // For batched data the address is the loop count times the size of a picture, plus the base,
  // computed at run time. Otherwise it is the plain base.
  const auto gen_addr = [this](GprVariable& addr, bool batched, uint32_t picture_bytes,
                               uint32_t base) {
    if (!batched) return addr = base, void();
    GenSSMulInstImm(addr, m_control, REG_FLX_LOOP_COUNT, picture_bytes);
    addr += base;
  };
  gen_addr(input, IsInputBatched(), node.m_aligned_input_data_size, InputAddr());
  gen_addr(output, IsOutputBatched(), node.m_aligned_output_data_size, OutputAddr());

  AddDoutRow(DoutOnlyRow(0));
  LoadTable(AddrKind::kDoutRow);
  IBDParaTableItem ibd_row;
  ibd_row.m_din_width = kSlicePoints;
  ibd_row.m_align_bytes = kVectorIbdAlignUnits;
  ibd_row.m_width_step = 1;
  AddIbdRow(ibd_row);
  LoadTable(AddrKind::kIbdRow);

  GenRoad(input, output);

  Pulse(FLAG_REG_LAYER_END);
  SetDebugInfo();
  m_control.Free();
  return kOk;
}

Status ThresholdBlockNode::RunChecks() const {
  const OpNode& node = m_op_node;
  if (node.m_input_op)
    return LOG_FAILURE(kInputLayer, " ERROR: Threshold block node cannot be first input layer.\n ");
  if (node.m_next_nodes.empty()) {
    // Generation fails with or without a report to the host; the flag decides only whether the
    // extra message is logged.
    if (node.m_report_flag != ReportFlag::kToHost)
      LOG_ERROR("We must report to the user when there is no next layer.\n");
    return LOG_FAILURE(kLastLayer, "ERROR: Threshold block node cannot be the last output node.\n");
  }
  if (node.m_prev_nodes.size() != 1)
    return LOG_FAILURE(kBadInputCount, "ERROR: Incerrect Output Number of Features\n");
  if (node.m_output_addrs.size() != 1)
    return LOG_FAILURE(kBadOutputCount, "ERROR: Incerrect Output Number of Features\n");
  const auto is_row_or_vector = [](BondType bond) {
    return bond == BondType::kBond0 || bond == BondType::kBond1;
  };
  if (!is_row_or_vector(node.m_next_nodes.front()->m_bond_type))
    return LOG_FAILURE(kBadBond, "ERROR: Output Bond Type only supprts BOND_0 and BOND_1.\n");
  if (!is_row_or_vector(node.m_bond_type))
    return LOG_FAILURE(kBadBond, "ERROR: Input Bond Type only supprts BOND_0 and BOND_1.\n");
  const uint32_t w = node.m_input_width;
  // A row is not split between slices, so its width is bounded by the points of one slice. A width
  // of exactly kSlicePoints passes.
  if (w > kSlicePoints)
    return LOG_FAILURE(kBadShape, "Layer[%s]'s input width[%d] should be less than %d.\n",
                       GetName().c_str(), w, kSlicePoints);
  if (node.m_input_channel * node.m_input_height * w == 0)
    return LOG_FAILURE(kBadShape, "ERROR: Input Size cannot be 0.\n");
  return kOk;
}

Status ThresholdBlockNode::SetUpQuantizationModes() {
  const OpNode& node = m_op_node;
  // A missing delta is logged but does not stop generation; m_in_delta then keeps its initial 0.
  if (node.m_input_deltas.empty())
    LOG_ERROR("ERROR:no delta\n");
  else
    m_in_delta = node.m_input_deltas.front();
  const auto in_bytes = BytesOf(node.m_data_bit_mode);
  if (!in_bytes)
    return LOG_FAILURE(kBadBitMode, "ERROR: input data bit mode( %d ) set wrong.\n",
                       static_cast<int>(node.m_data_bit_mode));
  m_in_bytes = *in_bytes;
  // The output has no mode of its own here: it is written in the width that the first consumer
  // reads.
  const DataBitMode out_mode = FirstConsumer()->m_data_bit_mode;
  const auto out_bytes = BytesOf(out_mode);
  if (!out_bytes)
    return LOG_FAILURE(kBadBitMode, "ERROR: output data bit mode( %d ) set wrong.\n",
                       static_cast<int>(out_mode));
  m_out_bytes = *out_bytes;
  return SetQuantModeForVpu(m_quant);
}

// The value has to pass through a register, which is held only until the configuration instruction
// has been generated.
void ThresholdBlockNode::GenConfig(RegNumList config, uint32_t value) {
  GprVariable tmp(*this);
  tmp = value;
  GenConfigSetInst(tmp, config);
}

// Column 0 of half 1, times 0 plus the threshold, into column 1 of half 0.
void ThresholdBlockNode::InitThreshold() {
  // What the source column holds does not matter, because it is multiplied by 0.
  GprVariable zero(*this), threshold(*this);
  threshold = static_cast<float>(m_op_node.m_threshold.threshold);
  zero = 0;
  GprVariable src(*this), dst(*this), len(*this);
  src = 1;
  dst = 0;
  // The length of a full slice, so that a shorter last slice also finds a threshold beside each of
  // its points.
  len = m_plan.slice_points;
  GenM2MRoundTrip(*this, m_control, dst, len, kThresholdLane);
  GenVSEmadInst(len, src, threshold, zero, kSliceLane, EMAD_M20_N12);
  // The round trip ends as a load into half 0, hence the ping flag; GenCompare writes half 1 and
  // waits for pong. Changing a destination half means changing the wait with it.
  Wait(FLAG_REG_DATA_LOAD_PING_DONE, FLAG_REG_DOUT_DONE);
}

void ThresholdBlockNode::GenCompare(const GprVariable& src, const GprVariable& dst,
                                    const GprVariable& len) {
  // The way back into the buffer is set up before the comparison that feeds it.
  GenM2MRoundTrip(*this, m_control, dst, len, kSliceLane);
  GenVVGtInst(len, src, kSliceOverThreshold);
  Wait(FLAG_REG_DOUT_DONE);
  Wait(FLAG_REG_DATA_LOAD_PONG_DONE);
}

void ThresholdBlockNode::GenLoad(const SliceCursor& cursor, const GprVariable& half,
                                 const GprVariable& base) {
  auto [ibd, low, high, len, offset] = Variables<5>();
  ibd = half;
  // One statement each: their partial results are given back together at its end.
  if (m_vector) {
    low = base + cursor.load_origin * m_in_bytes;
    high = 0;
    // Rounds the bytes up to whole units. The length must be at least 1 element, since 0 - 1 would
    // wrap around in unsigned arithmetic.
    len = ((cursor.load_len * m_in_bytes - 1) / kUnitBytes + 1) * kUnitBytes;
    offset = 0;
  } else {
    low = base + cursor.load_origin * m_plan.in_row_pitch;
    high = 0;
    offset = 0;
    len = cursor.load_len * m_plan.in_row_pitch;
  }
  GenDataLoadInst({ibd, len, low, high, offset}, {.mask = kPointBytes,
                                                  .quant_mode = m_quant.in_mode,
                                                  .quant_delta = m_in_delta,
                                                  .data_mode = VECTOR_512_MODE,
                                                  .report_flag = true});
}

// Scales the flags to 0 or 1.0 on their way out.
void ThresholdBlockNode::GenStore(const SliceCursor& cursor, const GprVariable& half, bool report,
                                  const GprVariable& base) {
  const uint32_t align = m_op_node.m_align_bytes;
  const uint32_t width = m_op_node.m_input_width;
  auto [addr, len, shape, one, zero, src, count] = Variables<7>();
  if (m_vector) {
    addr = base + cursor.store_origin * m_out_bytes;
    // Bytes rounded up to align, then counted in units. With an align of 64 and units of 32 bytes,
    // 100 elements of 2 bytes are 200 bytes, so 4 aligned pieces or 8 units.
    len = ((cursor.store_len * m_out_bytes - 1) / align + 1) * (align / kUnitBytes);
  } else {
    addr = base + cursor.store_origin * m_plan.out_row_pitch;
    len = cursor.store_len * (m_plan.out_row_pitch / kUnitBytes);
    shape = width;
  }
  one = kFixedOne;
  zero = 0;
  if (m_vector) shape = 1;
  src = half;
  if (!m_vector) count = cursor.store_len * width;
  // The last two registers are the number of rows and the elements of a row. A vector is one row
  // of store_len elements, so shape holds the row count there and the row width for a map.
  const StoreRegs regs = m_vector ? StoreRegs{addr, len, shape, cursor.store_len}
                                  : StoreRegs{addr, len, cursor.store_len, shape};
  GenDataStoreInst(regs, {.bond = !m_vector,
                          .quant_mode = m_quant.out_mode,
                          .quant_delta = m_quant.out_delta,
                          .data_mode = VECTOR_512_MODE,
                          .report_flag = report,
                          .upload_flag = m_op_node.IsReported()});
  // Flag times one plus zero. It follows the store instruction because the store takes its data
  // from this calculation; the wait then lets the caller reuse the source half.
  GenVSEmadInst(m_vector ? cursor.store_len : count, src, zero, one, 0, EMAD_INT);
  Wait(FLAG_REG_DOUT_DONE);
}

// Slice k + 1 loads while slice k is stored; the halves keep their roles throughout.
void ThresholdBlockNode::GenRoad(const GprVariable& input, const GprVariable& output) {
  // The threshold has to be in half 0 before the first comparison, and is not built again for
  // later slices.
  InitThreshold();
  if (m_vector) {
    GenConfig(CONFIG_IBD_ALIGN_BYTES, kVectorIbdAlignUnits);
    GenConfig(CONFIG_IBD_DIN_WIDTH, kSlicePoints);
  } else {
    GenConfig(CONFIG_IBD_ALIGN_BYTES, m_plan.in_row_pitch / kUnitBytes);
    GenConfig(CONFIG_IBD_DIN_WIDTH, m_plan.in_row_bytes);
  }
  // For a map this one setting serves all stores, since each row has the same rest. A vector sets
  // the register again before each store.
  GenConfig(CONFIG_DOUT_REST_BYTE, m_plan.rest_units);

  auto [next, load_origin, load_len, store_origin, store_len, load_half, store_half, src, dst,
        more] = Variables<10>();
  GprVariable points(*this);
  next = 0;
  load_origin = 0;
  load_len = 0;
  src = 0;
  dst = 1;
  load_half = 0;
  store_half = 1;
  const SliceCursor cursor{next, load_origin, load_len, store_origin, store_len};
  const auto gen_step_and_load = [&] {
    GenNextSlice(cursor, m_plan.slice, m_plan.limit);
    if (!m_vector) points = load_len * m_op_node.m_input_width;
    GenLoad(cursor, load_half, input);
    Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  };
  // The cursor counts rows for a map, while the comparison counts points, so the row count is
  // multiplied by the width first.
  const auto gen_compare = [&] { GenCompare(src, dst, m_vector ? load_len : points); };

  gen_step_and_load();
  gen_compare();
  // Decided while generating: input that fits into one slice gets no loop at all. With a limit of
  // 2500 and slices of 1024, slice 0 is loaded before the loop, two passes load slices 1 and 2
  // while storing 0 and 1, and slice 2 is stored after the loop.
  if (m_plan.slice < m_plan.limit) {
    // Holds its register from the first rest-bytes reset to the end of the loop.
    GprVariable zero(*this);
    Control loop(*this);
    loop.InitWhile();
    // The condition stands between InitWhile and BeginWhile so that it is evaluated anew on each
    // pass.
    more.Rebind(m_plan.limit > next);
    loop.BeginWhile(more);
    GenNextSlice(cursor, m_plan.slice, m_plan.limit);
    // Recomputed for each slice, because the last one may have fewer rows.
    if (!m_vector) points = load_len * m_op_node.m_input_width;
    GenLoad(cursor, load_half, input);
    if (m_vector) {
      // The slices stored inside the loop are full ones, which end on an aligned boundary and have
      // no rest.
      zero = 0;
      GenConfigSetInst(zero, CONFIG_DOUT_REST_BYTE);
    }
    GenStore(cursor, store_half, /*report=*/false, output);
    Wait(FLAG_REG_DATA_LOAD_PING_DONE);
    // Overwrites the flags in half 1, so it must come after GenStore has waited for their way out,
    // and after the new slice has arrived in half 0.
    gen_compare();
    loop.EndWhile();
  }
  // Holds its register to the end of the road.
  GprVariable last_rest(*this);
  if (m_vector) {
    last_rest = m_plan.last_rest_units;
    GenConfigSetInst(last_rest, CONFIG_DOUT_REST_BYTE);
  }
  // Nothing is left to load; this step passes the slice loaded last on to the store side of the
  // cursor.
  GenNextSlice(cursor, m_plan.slice, m_plan.limit);
  GenStore(cursor, store_half, /*report=*/true, output);
  // Pairs with the report flag of the last store, the only one that asks for it.
  Wait(FLAG_REG_DOUT_DOUT_DONE);
}

void ThresholdBlockNode::SetDebugInfo() {
  DebugInfo& info = AddDebugInfo();
  info.m_result_w = m_op_node.m_input_width;
  info.m_result_h = m_op_node.m_input_height;
  info.m_result_c = m_op_node.m_input_channel;
  info.m_data_width = m_out_bytes;
  info.m_m2m_flag = m_op_node.m_m2m_flag;
  info.m_row_ddr_size =
      m_vector ? kPointBytes
               : AlignUp(m_op_node.m_input_width * m_out_bytes, m_op_node.m_align_bytes);
  info.m_output_delta = m_quant.out_delta;
}

}  // namespace tarlen
