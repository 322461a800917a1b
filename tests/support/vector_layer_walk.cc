/*
 * Replays a walked program on strings instead of numbers, so that a test can read the formula
 * behind each stored slice; it also checks that transfers are contiguous and builds the layer
 * chains. MakeLayerChain gives each node the same kInputAddr and kOutputAddr, the two addresses
 * from which BackToBackEnds starts counting. Both readers take a finished Walk and share no state.
 */
#include "support/vector_layer_walk.h"

#include <gmock/gmock.h>

#include <utility>

#include "instblocknode/framework/input_buffer.h"
#include "support/node_wiring.h"

namespace tarlen {
namespace {

std::string Fixed(uint32_t word) { return std::to_string(static_cast<int32_t>(word)); }

}  // namespace

std::vector<std::string> StoredSlices(const Walk& walk) {
  std::string buffer[2][kSliceCount];
  std::vector<std::string> stored;
  // Set by a load in neither of the two modes named below: the slot that takes the next vector
  // result in place of the output list. put clears it as it uses it, so the result after that is
  // appended to `stored` again.
  std::string* pass_result = nullptr;
  int loads = 0, para_loads = 0;
  for (const Step& step : walk.steps) {
    // Only the lowest bit of the register's value picks the half, so values 0, 1, 2, 3 alternate
    // between the two.
    const auto slice = [&](GprId half, uint32_t index) -> std::string& {
      return buffer[step.gprs.Value(half) & 1][index];
    };
    const auto put = [&](const std::string& result) {
      (pass_result ? *std::exchange(pass_result, nullptr) : stored.emplace_back()) = result;
    };
    const auto one = [&](const std::string& name, GprId half, Mask2 mask) {
      put(name + "(" + slice(half, mask.to_ulong()) + ")");
    };
    const auto two = [&](const std::string& name, GprId half, Mask4 mask) {
      const uint32_t bits = mask.to_ulong();
      // The high two mask bits pick the first operand's slice and the low two the second's: mask
      // 0b0110 reads slices 1 and 2.
      put(name + "(" + slice(half, bits >> 2) + ", " + slice(half, bits & 3) + ")");
    };
    if (const auto* load = step.inst->As<DataLoadInst>()) {
      std::string& into = slice(load->des_ram_addr, load->mask_start.to_ulong() / 4);
      if (load->in_mode == IN_INTER_TEMP_MODE)
        into = "x" + std::to_string(loads++);
      else if (load->in_mode == IN_INTER_BASE_MODE)
        into = "p" + std::to_string(para_loads++);
      else
        pass_result = &into;
    }
    if (const auto* v = step.inst->As<VSEmadInst>()) {
      const Operand factor = v->m_src_reg1;
      // An immediate operand's bits are the factor itself; otherwise they are the number of the
      // register that holds it.
      const std::string factor_text = factor.is_immediate
                                          ? std::to_string(static_cast<int32_t>(factor.bits))
                                          : Fixed(step.gprs.Value(GprId{factor.bits}));
      one("mad" + factor_text + "," + Fixed(step.gprs.Value(v->m_src_reg0)), v->m_src_ram_addr,
          v->m_mask);
    }
    if (const auto* v = step.inst->As<VReluInst>())
      one("relu" + std::to_string(static_cast<int32_t>(v->m_src_reg.bits)), v->m_src_ram_addr,
          v->m_mask);
    if (const auto* v = step.inst->As<VNOPInst>()) one("nop", v->m_src_ram_addr_reg, v->m_mask);
    if (const auto* v = step.inst->As<VEXPInst>()) one("exp", v->m_src_ram_addr_reg, v->m_mask);
    if (const auto* v = step.inst->As<VLOGInst>()) one("log", v->m_src_ram_addr_reg, v->m_mask);
    if (const auto* v = step.inst->As<VSQRTInst>()) one("sqrt", v->m_src_ram_addr_reg, v->m_mask);
    if (const auto* v = step.inst->As<VDIVInst>())
      one("div" + Fixed(step.gprs.Value(v->m_src_reg)), v->m_src_ram_addr_reg, v->m_mask);
    if (const auto* v = step.inst->As<VLUTInst>())
      one("lut" + Fixed(step.gprs.Value(v->m_lower_bound_reg)), v->m_src_ram_addr, v->m_mask);
    if (const auto* v = step.inst->As<VVLTMInst>()) two("min", v->m_src_ram_addr_reg, v->m_mask);
    if (const auto* v = step.inst->As<VVGTMInst>()) two("max", v->m_src_ram_addr_reg, v->m_mask);
    if (const auto* v = step.inst->As<VVEMulInst>()) two("mul", v->m_src_ram_addr_reg, v->m_mask);
    if (const auto* v = step.inst->As<VVEAddInst>()) two("sum", v->m_src_ram_addr_reg, v->m_mask);
  }
  return stored;
}

std::pair<uint32_t, uint32_t> BackToBackEnds(const Walk& walk) {
  uint32_t load_end = kInputAddr, store_end = kOutputAddr;
  for (const Transfer& transfer : walk.transfers) {
    uint32_t& end = transfer.is_store ? store_end : load_end;
    EXPECT_EQ(transfer.address, end) << "at " << transfer.position;
    // Follows the actual transfer even after a mismatch, so one gap gives one failure and not one
    // for each transfer behind it. A load of 0x40 bytes at 0x1000 makes 0x1040 the next address
    // expected.
    end = transfer.address + transfer.bytes;
  }
  return {load_end, store_end};
}

void MakeLayerChain(std::deque<OpNode>& nodes, int length, OpType type, int32_t c, int32_t h,
                    int32_t w) {
  nodes.clear();
  for (int id = 0; id < length; ++id) {
    OpNode& node = AddNodeOfShape(nodes, "layer", type, {c, h, w});
    node.m_id = id;
    node.m_input_addrs = {kInputAddr};
    node.m_output_addrs = {kOutputAddr};
    if (id > 0) FeedInto(nodes[id - 1], node);
  }
  // Needs a `length` of at least 1, as back() has no node to give on an empty deque.
  nodes.back().m_report_flag = ReportFlag::kToHost;
}

}  // namespace tarlen
