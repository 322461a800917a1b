/*
 * Interprets the steps of one LRN block in the order of the segment's walk, with a symbolic value
 * in each RAM lane instead of a number. Loads from DDR put in x of a channel, the vector
 * instructions turn it into squares, sums, a power and a result, and each outcome either returns
 * to the RAM or is checked and counted as a store. Where an outcome goes is set by earlier steps:
 * a store gives the mode and address, then an M2M load gives the RAM lane if it returns there. The
 * first fault ends the interpretation.
 */
#include "instblocknode/normalization/lrn_lanes.h"

#include <algorithm>
#include <optional>
#include <tuple>

#include "instblocknode/normalization/lrn_block_node.h"
#include "support/segment_walk.h"

namespace tarlen {
namespace {

// For example, x of channel 3 becomes scaled x of channel 3, then a sum with squares {3: 1}; a
// result has both a channel and squares.
struct Value {
  enum Kind { kNone, kX, kScaledX, kSum, kNonLinearSum, kPower, kNonLinearX, kResult } kind = kNone;
  int channel = -1;            // of x and its forms, and of a result
  std::map<int, int> squares;  // of a sum and its forms, and of a result: count per channel
  // How many times k was added, not its value; a finished result must have it once.
  int k = 0;

  bool operator==(const Value&) const = default;
};

// Bank, RAM line and lane.
using Place = std::tuple<uint32_t, uint32_t, uint32_t>;

class Lanes {
 public:
  Lanes(const LrnPlan& plan, LrnStores& out) : m_plan(plan), m_out(out) {}

  void Run(const Step& step) {
    if (!m_out.fault.empty()) return;
    const InstructionBase& inst = *step.inst;
    if (const auto* load = inst.As<DataLoadInst>()) return Load(*load, step.gprs);
    if (const auto* store = inst.As<DataStoreInst>()) {
      m_store = static_cast<const DataStoreFields&>(*store);
      m_store_addr = step.gprs[store->des_addr].value_or(0);
      // A destination left by a load before this store must not serve the results that follow it.
      m_m2m_des.reset();
      return;
    }
    if (const auto* add = inst.As<VVEAddInst>()) {
      Value sum = AsSum(Pair(add->m_src_ram_addr_reg, add->m_mask, step.gprs, 0));
      const Value right = AsSum(Pair(add->m_src_ram_addr_reg, add->m_mask, step.gprs, 1));
      for (const auto& [c, n] : right.squares) sum.squares[c] += n;
      sum.k += right.k;
      return Result(sum);
    }
    if (const auto* sub = inst.As<VVESubInst>()) {
      const Value left = Pair(sub->m_src_ram_addr_reg, sub->m_mask, step.gprs, 0);
      const Value right = Pair(sub->m_src_ram_addr_reg, sub->m_mask, step.gprs, 1);
      if (sub->m_data_mode == ESUB_NON_LINEAR) {
        if (left.kind != Value::kNonLinearX || right.kind != Value::kPower)
          return Fail("non-linear subtraction of other than x and a power");
        return Result({Value::kResult, left.channel, right.squares, right.k});
      }
      Value diff = AsSum(left);
      for (const auto& [c, n] : AsSum(right).squares) diff.squares[c] -= n;
      diff.k -= right.k;
      // A channel that cancels must leave the map, or the comparison with the window would fail:
      // {1: 1, 2: 1} less {1: 1} has to equal {2: 1}.
      std::erase_if(diff.squares, [](const auto& entry) { return entry.second == 0; });
      return Result(diff);
    }
    if (const auto* mul = inst.As<VVEMulInst>()) {
      const Value left = Pair(mul->m_src_ram_addr_reg, mul->m_mask, step.gprs, 0);
      const Value right = Pair(mul->m_src_ram_addr_reg, mul->m_mask, step.gprs, 1);
      // Both operands must be the same channel's scaled x, since the product is recorded as one
      // square of that channel.
      if (left.kind != Value::kScaledX || !(left == right))
        return Fail("a product other than a square of scaled x");
      return Result({Value::kSum, -1, {{left.channel, 1}}, 0});
    }
    if (const auto* nop = inst.As<VNOPInst>()) {
      Value value = One(nop->m_src_ram_addr_reg, nop->m_mask, step.gprs);
      // The conversion is set in the preceding store and not in the instruction itself; without it
      // the value passes through unchanged.
      if (m_store.quant_mode == OUT_LINEAR32_TO_NON32_M4_N7) {
        if (value.kind == Value::kX && m_store.quant_delta == m_plan.input_delta) {
          value.kind = Value::kNonLinearX;
        } else if (value.kind == Value::kSum && m_store.quant_delta == m_plan.scale_delta) {
          value.kind = Value::kNonLinearSum;
        } else {
          return Fail("a conversion with the wrong delta");
        }
      }
      return Result(value);
    }
    if (const auto* emad = inst.As<VSEmadInst>()) return MultiplyAdd(*emad, step.gprs);
  }

 private:
  void Fail(const std::string& what) {
    if (m_out.fault.empty()) m_out.fault = what;
  }

  static Place LoadPlace(uint32_t addr, uint32_t lane) { return {addr & 1, addr >> 5, lane}; }
  static Place VectorPlace(uint32_t addr, uint32_t lane) { return {addr & 1, addr >> 1, lane}; }

  Value At(const Place& place) {
    const auto found = m_ram.find(place);
    if (found == m_ram.end()) {
      Fail("read of an empty lane " + std::to_string(std::get<0>(place)) + " " +
           std::to_string(std::get<1>(place)) + " " + std::to_string(std::get<2>(place)));
      return {};
    }
    return found->second;
  }
  Value Pair(GprId src, const Mask4& mask, const Registers& gprs, int which) {
    const uint32_t bits = mask.to_ulong();
    // The upper two mask bits choose the left operand's lane and the lower two the right's: 0111
    // reads lanes 1 and 3.
    return At(VectorPlace(gprs[src].value_or(0), which == 0 ? bits >> 2 : bits & 3));
  }
  Value One(GprId src, const Mask2& mask, const Registers& gprs) {
    return At(VectorPlace(gprs[src].value_or(0), mask.to_ulong()));
  }
  Value AsSum(const Value& value) {
    if (value.kind != Value::kSum) Fail("arithmetic on other than a sum");
    return value;
  }

  void Load(const DataLoadInst& load, const Registers& gprs) {
    const uint32_t lane = load.mask_start.to_ulong() / 4;
    const uint32_t des = gprs[load.des_ram_addr].value_or(0);
    if (load.in_mode == IN_M2M_DIRECT_MODE || load.in_mode == IN_M2M_FIFO_MODE) {
      m_m2m_des = LoadPlace(des, lane);
      return;
    }
    const uint32_t from = gprs[load.src_ddr_addr0].value_or(0) - m_plan.input_addr;
    // Only the channel is kept, from the plane that the address falls in; the position within the
    // plane is dropped.
    m_ram[LoadPlace(des, lane)] = {Value::kX, static_cast<int>(from / m_plan.InputPlaneBytes())};
  }

  void MultiplyAdd(const VSEmadInst& emad, const Registers& gprs) {
    Value value = One(emad.m_src_ram_addr, emad.m_mask, gprs);
    const Word factor = emad.m_src_reg1.is_immediate ? Word(emad.m_src_reg1.bits)
                                                     : gprs[GprId(emad.m_src_reg1.bits)];
    const Word addend = gprs[emad.m_src_reg0];
    if (emad.m_data_mode == EMAD_A_N20_X_N12 && value.kind == Value::kX &&
        factor == m_plan.alpha_fixed && addend == 0u) {
      value.kind = Value::kScaledX;
    } else if (emad.m_data_mode == EMAD_M20_N12 && value.kind == Value::kSum && factor == 4096u &&
               addend == static_cast<uint32_t>(m_plan.k_fixed)) {
      ++value.k;
    } else if (emad.m_data_mode == EMAD_NON_LINEAR && value.kind == Value::kNonLinearSum &&
               factor == m_plan.beta_code && addend == 0u) {
      value.kind = Value::kPower;
    } else {
      return Fail("a multiply-add that is none of x * sqrt(alpha / n), S + k and S^beta");
    }
    Result(value);
  }

  void Result(const Value& value) {
    if (m_store.output_mode != OUT_INTER_TEMP_MODE) {
      if (!m_m2m_des) return Fail("a result without a load to take it");
      m_ram[*m_m2m_des] = value;
      // Each M2M load takes one result, so a second result without a load of its own is a fault.
      m_m2m_des.reset();
      return;
    }
    if (value.kind != Value::kResult) return Fail("a store of other than a result");
    const uint32_t from = m_store_addr - m_plan.output_addr;
    // With planes of 480 bytes, a store 1000 bytes into the output is channel 2, offset 40.
    const uint32_t channel = from / m_plan.OutputPlaneBytes();
    if (value.channel != static_cast<int>(channel)) return Fail("x of another channel");
    const int half = static_cast<int>(m_plan.local_size) / 2;
    std::map<int, int> window;
    // The window is clipped at the first and last channels: with 6 channels and a local size of 5,
    // channel 0 has 0 to 2 and channel 5 has 3 to 5.
    for (int c = std::max(0, value.channel - half);
         c <= std::min(static_cast<int>(m_plan.channels) - 1, value.channel + half); ++c)
      window[c] = 1;
    if (value.squares != window || value.k != 1)
      return Fail("channel " + std::to_string(channel) + ": not the power of its window");
    // Repeated stores to one slice only raise its count here; they are no fault, so the caller has
    // to compare the counts.
    ++m_out.count[{channel, from % m_plan.OutputPlaneBytes()}];
  }

  const LrnPlan& m_plan;
  LrnStores& m_out;
  std::map<Place, Value> m_ram;
  DataStoreFields m_store;
  uint32_t m_store_addr = 0;
  std::optional<Place> m_m2m_des;
};

}  // namespace

LrnStores RunLrnLanes(const CompiledNetwork& net, std::string_view name) {
  LrnStores out;
  const SegmentProgram& program = net.Program();
  const LrnBlockNode* block = nullptr;
  for (const auto& candidate : program.blocks) {
    if (candidate->GetName() == name) block = dynamic_cast<const LrnBlockNode*>(candidate.get());
  }
  if (!block) return {.fault = "no LRN block"};
  const Walk walk = net.WalkSegment();
  if (!walk.fault.empty()) return {.fault = walk.fault};
  const std::vector<const OpNode*> nodes = NodeOfEachPosition(program);
  Lanes lanes(block->GetPlan(), out);
  for (const Step& step : walk.steps) {
    // The walk covers the whole segment, so steps of other nodes are passed over.
    if (nodes[step.position]->GetName() == name) lanes.Run(step);
  }
  return out;
}

}  // namespace tarlen
