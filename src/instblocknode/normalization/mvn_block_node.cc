/*
 * Emits the instructions that normalise each group in two walks over its slices: the C++ control
 * flow runs at generation time, while values in GprVariable registers change at run time. The plan
 * is filled first, because the tables and the later steps read it. The first walk gathers a sum in
 * mean and a mean of squares in var. MComputeRoot turns them into the true mean and the reciprocal
 * of the deviation, and the second walk applies both on the way to DDR. Intermediate vectors
 * return through lane 3 of a bank, so the slices in lanes 0 to 2 stay intact for the second walk.
 */
#include "instblocknode/normalization/mvn_block_node.h"

#include <algorithm>
#include <cmath>

#include "global/public_functions/ceil.h"
#include "instblocknode/framework/control.h"
#include "instblocknode/framework/input_buffer.h"

namespace tarlen {
namespace {

// Loaded slices sit in lanes 0 to 2 of a bank; lane 3 receives the results of the steps that go
// through the output unit and back.
constexpr uint32_t kResultLane = 3;
constexpr uint32_t kLastSliceLane = 2;
// Two lane numbers as base-4 digits: 4 * 3 + 3 = 15 takes both operands of a product from the
// result lane.
constexpr uint32_t kResultPair = 4 * kResultLane + kResultLane;
// Sums and products of N^(-1/8) eight times divide by N.
constexpr int kRootSteps = 8;
// The results of the square-root table, scaled by this, are roots.
constexpr float kRootCorrection = 0.603748083f;
constexpr float kEpsilon = 0x1p-12f;
// Divided by a value with 12 fraction bits, its reciprocal with 12 fraction bits.
constexpr int32_t kReciprocalDividend = 16777216;
// 1.0 with 12 fraction bits, the factor that leaves x unscaled when only the mean is subtracted.
constexpr int32_t kUnitFixed12 = 4096;
// In a looped group slices 0 to 4 keep their places between the walks, so only an index above 4 is
// loaded again.
constexpr uint32_t kReloadAfterSlice = 4;

}  // namespace

Status MvnBlockNode::GenInstForBlock() {
  Pulse(FLAG_REG_LAYRE_BEGIN);
  RETURN_IF_FAILED(MInitParameters());
  MSetTables();
  RETURN_IF_FAILED(GetStatus());

  GprVariable mean(*this), var(*this), remainder(*this), slice_size(*this), ping_pong(*this),
      ddr_in(*this), ddr_out(*this);
  // Taken before the first Control object and held until the last group is done, since the
  // branches and the memory-to-memory transfers of the helpers below use it.
  m_scratch_gpr = TakeGpr();
  RETURN_IF_FAILED(GetStatus());
  Control::SetSharedGpr(*this, m_scratch_gpr);
  AssignInputAddr(ddr_in, m_scratch_gpr);
  AssignOutputAddr(ddr_out, m_scratch_gpr);

  const MvnSlices& slices = m_plan.slices;
  for (uint32_t group = 0; group < m_plan.groups; ++group) {
    // The registers are shared by all groups and still hold the previous group's results, so the
    // sums restart at 0.
    mean = 0;
    var = 0;
    slice_size = slices.slice_size;
    ping_pong = 0;
    remainder = slices.remainder;
    RETURN_IF_FAILED(MWalkSlices(slice_size, remainder, ping_pong, [&](const SlicePlace& place) {
      MAccumulationForMeanVar(place, mean, var, ddr_in);
    }));
    // When this is skipped, mean stays a raw sum of scaled values and MComputeMvnOutput does the
    // division.
    if (m_plan.normalize_variance) MComputeRoot(mean, var, ping_pong);
    RETURN_IF_FAILED(MWalkSlices(slice_size, remainder, ping_pong, [&](const SlicePlace& place) {
      MComputeMvnOutput(place, mean, var, ddr_in, ddr_out);
    }));
    if (!m_plan.across_channels) {
      ddr_in += m_plan.InputPlaneBytes();
      ddr_out += m_plan.OutputPlaneBytes();
    }
    RETURN_IF_FAILED(GetStatus());
  }
  m_scratch_gpr.Free();
  Pulse(FLAG_REG_LAYER_END);
  MSetDebugInfo();
  return kOk;
}

Status MvnBlockNode::MInitParameters() {
  RETURN_IF_FAILED(PlanMvn(m_op_node, m_plan));
  RETURN_IF_FAILED(SetQuantModeForVpu(m_quant));
  return kOk;
}

void MvnBlockNode::MSetTables() {
  AddIbdRow(VpuIbdRow(m_plan.input_row_bytes, m_plan.align));
  MGenTableLoad(AddrKind::kIbdRow);
  AddDoutRow(DoutOnlyRow(m_plan.OutputRestBytes()));
  MGenTableLoad(AddrKind::kDoutRow);
}

// The length is moved before the address.
void MvnBlockNode::MGenTableLoad(AddrKind kind) {
  GprVariable addr(*this), len(*this);
  // C++ leaves the evaluation order of call arguments open; converting the operands in separate
  // statements fixes it.
  const GprId len_gpr = len;
  const GprId addr_gpr = addr;
  StartTableLoad(addr_gpr, len_gpr, kind);
  Wait(FLAG_REG_TABLE_LOAD_DONE);
}

void MvnBlockNode::MSetDebugInfo() {
  DebugInfo& info = AddDebugInfo();
  info.m_data_width = static_cast<uint8_t>(m_plan.output_bytes);
  info.m_result_w = m_plan.width;
  info.m_result_h = m_plan.height;
  info.m_result_c = m_op_node.m_input_channel;
  // back() has an element here: PlanMvn fails a node without output addresses before this point.
  info.m_new_data_addr = static_cast<uint32_t>(m_op_node.m_output_addrs.back());
  const OpNode* consumer = FirstConsumer();
  info.m_m2m_flag = consumer && consumer->m_m2m_flag;
  info.m_row_ddr_size =
      static_cast<uint32_t>(CeilAlign(m_plan.width * m_plan.output_bytes, m_plan.align));
  info.m_output_delta = m_quant.out_delta;
}

// ---- Transfers and vector steps ----

void MvnBlockNode::MWaitPingPongLoad(const GprVariable& bank) {
  // The bank is known only at run time, so both waits are emitted and the branch runs one: pong
  // for bank 1, ping for bank 0.
  Control branch(*this);
  branch.If(bank);
  Wait(FLAG_REG_DATA_LOAD_PONG_DONE);
  branch.Else();
  Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  branch.Endif();
}

void MvnBlockNode::MLoadTensorData(const GprVariable& length, const GprVariable& bank,
                                   const GprVariable& index, uint32_t lane,
                                   const GprVariable& ddr_base) {
  GprVariable low(*this), high(*this), len(*this), offset(*this), ram(*this);
  ram = bank;
  // The offset uses the full slice size even for a short last slice, because the slices before it
  // are all full. With 163 rows a slice and a stride of 112 bytes, slice 2 starts 2 * 112 * 163 =
  // 36512 bytes past the base.
  low = ddr_base + (index * m_plan.input_row_stride) * (m_plan.slices.slice_size / m_plan.width);
  high = 0u;
  offset = 0u;
  len = (length / m_plan.width) * m_plan.input_row_stride;
  GenDataLoadInst({ram, len, low, high, offset}, {.mask_start = SliceLanes(lane),
                                                  .mask = kPointBytes,
                                                  .quant_mode = m_quant.in_mode,
                                                  .quant_delta = m_plan.input_delta,
                                                  .data_mode = VECTOR_512_MODE,
                                                  .report_flag = true});
  // Waiting here lets callers read the lane as soon as this returns.
  MWaitPingPongLoad(bank);
}

// Only issues the load. The vector step that feeds it comes later, so the caller must wait for the
// bank after that step.
void MvnBlockNode::MDataLoadM2M(const GprVariable& bank, const GprVariable& length, uint32_t lane) {
  GprVariable offset(*this), len(*this);
  offset = 0u;
  len = length * kPointBytes;
  GenM2MLoad({bank, len, m_scratch_gpr, m_scratch_gpr, offset}, lane);
}

// The result's length in whole units, rounded up at run time.
void MvnBlockNode::MDataStoreM2M(const GprVariable& length) {
  GprVariable height(*this), len(*this), partial(*this);
  height = 1u;
  // Integer division drops a partial unit, so a nonzero rest adds one.
  partial = (length * kPointBytes) % kUnitBytes;
  Control branch(*this);
  branch.If(partial);
  len = (length * kPointBytes) / kUnitBytes + 1;
  branch.Else();
  len = (length * kPointBytes) / kUnitBytes;
  branch.Endif();
  GenM2MStore({m_scratch_gpr, len, height, length});
}

// Squares lane 3 of src_bank into lane 3 of des_bank. The store and the load are issued before the
// product that supplies their data, and the waits follow in the same direction, output first and
// then the bank.
void MvnBlockNode::MMyVveMulInst(const GprVariable& src_bank, const GprVariable& des_bank,
                                 const GprVariable& length) {
  MDataStoreM2M(length);
  MDataLoadM2M(des_bank, length, kResultLane);
  GenVVEMulInst(length, src_bank, /*data_mode=*/1, Mask4(kResultPair));
  Wait(FLAG_REG_DOUT_DONE);
  MWaitPingPongLoad(des_bank);
}

void MvnBlockNode::MMyVsEmadInst(const GprVariable& src_bank, const GprVariable& m2m_bank,
                                 const GprVariable& length, uint32_t lane,
                                 const GprVariable& factor, const GprVariable& addend,
                                 const OutputSlice* output) {
  // Shared by both routes, each of which must describe its destination before the step produces
  // data.
  const auto emad = [&] {
    GenVSEmadInst(length, src_bank, addend, factor, Mask2(lane & 3), EMAD_M20_N12);
    Wait(FLAG_REG_DOUT_DONE);
  };
  if (!output) {
    MDataStoreM2M(length);
    MDataLoadM2M(m2m_bank, length, kResultLane);
    emad();
    MWaitPingPongLoad(m2m_bank);
    return;
  }

  GprVariable ddr(*this), ddr_len(*this), width(*this), height(*this);
  const uint32_t out_width = m_plan.output_width;
  // The same slice arithmetic as in MLoadTensorData, with the output's width and stride; the
  // length below counts units, not bytes.
  ddr = output->ddr_base +
        (output->index * m_plan.output_row_stride) * (m_plan.slices.slice_size / out_width);
  ddr_len = (length / out_width) * (m_plan.output_row_stride / kUnitBytes);
  height = length / out_width;
  width = out_width;
  GenDataStoreInst({ddr, ddr_len, height, width}, {.bond = 1,
                                                   .quant_mode = m_quant.out_mode,
                                                   .quant_delta = m_quant.out_delta,
                                                   .data_mode = VECTOR_512_MODE,
                                                   .report_flag = output->last,
                                                   .upload_flag = m_op_node.IsReported()});
  emad();
  // Only the last slice of a group raises the report flag, so only it may wait for this
  // completion; a wait after another slice would have no report of its own.
  if (output->last) Wait(FLAG_REG_DOUT_DOUT_DONE);
}

// ---- The slice schedule ----

Status MvnBlockNode::MWalkSlices(const GprVariable& slice_size, const GprVariable& remainder,
                                 const GprVariable& ping_pong, const PlaceBody& body) {
  const MvnSlices& slices = m_plan.slices;
  GprVariable index(*this), more(*this), rounds(*this), other_bank(*this);
  index = 0;
  more = 0;
  rounds = 0;
  other_bank = 1 - ping_pong;
  Control loop(*this);

  // Position p is in bank p mod 2 and lane p / 2, the lanes of a bank filling up in turn.
  const auto place = [&](uint32_t p, const GprVariable& length, bool last) {
    // Position 4 falls in the starting bank and position 5 in the other one, both in lane 2.
    body({p % 2 ? other_bank : ping_pong, std::min(p / 2, kLastSliceLane), length, index, last});
    if (!last) index += 1;
  };
  if (!slices.Looped()) {
    if (slices.full > kMvnResidentSlices) return RUN_FAILURE(kMvnBadSchedule);
    // loads counts the remainder too. With 3 full slices and a remainder it is 4, so no full slice
    // is marked last and position 3 is; without a remainder the final full slice gets the mark.
    for (uint32_t p = 0; p < slices.full; ++p) place(p, slice_size, p + 1 == slices.loads);
    if (!slices.no_remainder) place(slices.full, remainder, true);
    return kOk;
  }

  // The first five stay in RAM; the rest take turns in the last lane of the other bank.
  for (uint32_t p = 0; p + 1 < kMvnResidentSlices; ++p) place(p, slice_size, false);
  // Five slices come before the loop and one after it. For 9 loads that is 5 + 3 + 1, and for 7,
  // the fewest that loop, one round.
  rounds = static_cast<int32_t>(slices.loads - kMvnResidentSlices);
  loop.InitWhile();
  more.Rebind(rounds > 0);
  loop.BeginWhile(more);
  place(kMvnResidentSlices - 1, slice_size, false);
  rounds -= 1;
  loop.EndWhile();
  // Kept out of the loop because its length may differ and its last flag must be true.
  place(kMvnResidentSlices - 1, slices.no_remainder ? slice_size : remainder, true);
  return kOk;
}

// Adds one slice to the running totals: mean gains the sum of a * x, and var gains the sum of (a *
// x)^2 already divided by N.
void MvnBlockNode::MAccumulationForMeanVar(const SlicePlace& place, GprVariable& mean,
                                           GprVariable& var, const GprVariable& ddr_in) {
  GprVariable addend(*this), sum(*this), unused(*this), scale(*this), other_bank(*this);
  unused = 0;
  scale = m_plan.input_scale;
  other_bank = 1 - place.bank;
  MLoadTensorData(place.length, place.bank, place.index, place.lane, ddr_in);
  addend = 0;
  MMyVsEmadInst(place.bank, other_bank, place.length, place.lane, scale, addend, nullptr);
  // Cleared before the sum starts, so that the wait sees this sum finish and not an earlier move.
  ClearFlag(FLAG_REG_MOVE_DONE);
  GenVSumInst(sum, place.length, other_bank, Mask2(kResultLane));
  Wait(FLAG_REG_MOVE_DONE);
  mean += sum;
  if (!m_plan.normalize_variance) return;

  GprVariable squares(*this), root_factor(*this), zero(*this);
  zero = 0;
  // With 12 fraction bits 1/N vanishes for large N, while its eighth root survives. For N = 65536,
  // 1/N is 2^-16, below the smallest step 2^-12, but the factor is 0.25, and 0.25^8 is 2^-16.
  root_factor = static_cast<float>(1.0 / static_cast<double>(m_plan.slices.root8));
  // The scaled values lie in lane 3 of the other bank, so their squares go to lane 3 of this one.
  MMyVveMulInst(other_bank, place.bank, place.length);
  ClearFlag(FLAG_REG_MOVE_DONE);
  GenVSumInst(squares, place.length, place.bank, Mask2(kResultLane));
  Wait(FLAG_REG_MOVE_DONE);
  for (int i = 0; i < kRootSteps; ++i) GenSSMulInst(squares, zero, squares, root_factor, M20_N12);
  var += squares;
}

// ---- Root and output ----

void MvnBlockNode::MComputeRoot(GprVariable& mean, GprVariable& var, const GprVariable& ping_pong) {
  GprVariable root(*this), one(*this), zero(*this), other_bank(*this), root_factor(*this),
      correction(*this), mean_square(*this), epsilon(*this), positive(*this);
  const float scale = m_plan.input_scale;
  one = 1;
  zero = 0;
  root = 0.0f;
  other_bank = 1 - ping_pong;
  root_factor = 1.0f / m_plan.slices.root8;
  correction = kRootCorrection;
  epsilon = kEpsilon;
  for (int i = 0; i < kRootSteps; ++i) GenSSMulInst(mean, zero, mean, root_factor, M20_N12);
  // Squared before the scale is taken out of mean, because var still carries a^2 and the two are
  // subtracted.
  GenSSMulInst(mean_square, zero, mean, mean, M20_N12);
  GenSSMulInstFloat(mean, zero, mean, 1.0f / scale, M20_N12);
  positive.Rebind(var > mean_square);

  // Emitted in both branches, so var ends as a reciprocal either way. A root of 2.0 is held as
  // 8192; with epsilon it is 8193, and 16777216 / 8193 gives 2047, just under 0.5. Epsilon also
  // keeps the divisor from being 0.
  const auto reciprocal = [&] {
    root += epsilon;
    root = kReciprocalDividend / root;
    var = root;
  };
  Control branch(*this);
  branch.If(positive);
  var -= mean_square;
  // Takes out one of the two factors a; the other leaves as sqrt(a) after the root. With a = 4 and
  // sigma = 3, var is 144, then 36, its root 6, and 6 / 2 = 3.
  GenSSMulInstFloat(var, zero, var, 1.0f / scale, M20_N12);
  // The register stood in the second operand of the products above, where MComputeMvnOutput passes
  // its carry, so it is set again before serving as a factor.
  zero = 0;
  // Multiplying by 0 discards what lane 0 holds, which leaves the scalar var as a one-element
  // vector for the root step.
  MMyVsEmadInst(ping_pong, other_bank, one, 0, zero, var, nullptr);
  LoadTable(AddrKind::kExpTable);
  MDataStoreM2M(one);
  MDataLoadM2M(ping_pong, one, kResultLane);
  GenVSqrtInst(one, other_bank, Mask2(kResultLane));
  Wait(FLAG_REG_DOUT_DONE);
  MWaitPingPongLoad(ping_pong);
  MMyVsEmadInst(ping_pong, other_bank, one, kResultLane, correction, zero, nullptr);
  ClearFlag(FLAG_REG_MOVE_DONE);
  // A sum over one element brings the root back from vector RAM into a register.
  GenVSumInst(root, one, other_bank, Mask2(kResultLane));
  Wait(FLAG_REG_MOVE_DONE);
  GenSSMulInstFloat(root, zero, root, 1.0f / std::sqrt(scale), M20_N12);
  reciprocal();
  // A variance of 0 or less leaves the root at 0: the factor is 1 / epsilon.
  branch.Else();
  reciprocal();
  branch.Endif();
}

// Writes x * factor + offset for one slice, with x as loaded and not multiplied by a, so the mean
// must be free of a as well.
void MvnBlockNode::MComputeMvnOutput(const SlicePlace& place, const GprVariable& mean,
                                     const GprVariable& var, const GprVariable& ddr_in,
                                     const GprVariable& ddr_out) {
  GprVariable carry(*this), other_bank(*this), looped(*this), after_resident(*this),
      resident(*this), reload(*this);
  other_bank = 1 - place.bank;
  resident = kReloadAfterSlice;
  looped = m_plan.slices.Looped() ? 1 : 0;
  // The product of the two 0-or-1 values acts as a logical and. When all slices fit, slice 5 is
  // resident too and must not count as overwritten.
  after_resident.Rebind(place.index > resident);
  reload.Rebind(looped * after_resident);
  Control branch(*this);
  branch.If(reload);
  MLoadTensorData(place.length, place.bank, place.index, place.lane, ddr_in);
  branch.Endif();

  const OutputSlice output{place.index, place.last, ddr_out};
  const float scale = m_plan.input_scale;
  if (!m_plan.normalize_variance) {
    GprVariable zero(*this), root_factor(*this), neg_mean(*this), one(*this);
    zero = 0;
    root_factor = 1.0f / m_plan.slices.root8;
    // The first of the eight multiplications also copies mean, which must stay unchanged for the
    // group's other slices; the loop does the remaining seven.
    GenSSMulInst(neg_mean, zero, mean, root_factor, M20_N12);
    for (int i = 1; i < kRootSteps; ++i)
      GenSSMulInst(neg_mean, zero, neg_mean, root_factor, M20_N12);
    GenSSMulInstFloat(neg_mean, carry, neg_mean, 1.0f / scale, M20_N12);
    GenSSSubInst(neg_mean, zero, zero, neg_mean, /*sign=*/true);
    one = kUnitFixed12;
    MMyVsEmadInst(place.bank, other_bank, place.length, place.lane, one, neg_mean, &output);
    return;
  }

  // Operands that meet at a factory call take their registers from the last to the first, as the
  // vector steps' do: the carry before the offset.
  GprVariable offset(*this), factor(*this), zero(*this);
  const GprId carry_gpr = carry;
  const GprId offset_gpr = offset;
  // var holds the reciprocal here, so (x - mean) * var becomes x * var - mean * var. For x = 5,
  // mean = 3 and var = 0.5 the offset is -1.5 and the result 2.5 - 1.5 = 1.
  GenSSMulInst(offset_gpr, carry_gpr, mean, var, M20_N12);
  zero = 0;
  GenSSSubInst(offset, carry, zero, offset, /*sign=*/true);
  factor = var;
  MMyVsEmadInst(place.bank, other_bank, place.length, place.lane, factor, offset, &output);
}

}  // namespace tarlen
