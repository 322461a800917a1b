// The block node of one op node, and the base of every layer's generator. On its own it emits
// nothing, which suits the layers that work in place.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "global/log.h"
#include "instblocknode/framework/gpr_variable.h"
#include "instblocknode/framework/graph_queries.h"
#include "instblocknode/framework/inst_block_node.h"
#include "opgraph/op_node.h"

namespace tarlen {

// How the vector unit converts a layer's input to 32 bits, and its result for the consumer.
struct VpuQuant {
  InQuantizationMode in_mode = IN_NO_QUANT;
  OutQuantizationMode out_mode = OUT_NO_QUANT;
  int32_t out_delta = 0;
};

// The conversions between elements of this width and 32 linear bits.
InQuantizationMode LoadQuantMode(DataBitMode mode);
OutQuantizationMode StoreQuantMode(DataBitMode mode);

// The table rows of a layer that needs only a row width, and only rest bytes.
IBDParaTableItem VpuIbdRow(uint32_t row_bytes, uint32_t align);
DoutMivoParaTableItem DoutOnlyRow(uint32_t rest_units);
// The range of the output unit's activation table, as every layer here sets it.
inline constexpr uint8_t kActivationTableRange = 4;

// The output unit's scaling of the node's results: its output deltas and PReLU slope, bounded to
// [lower_bound, 1]. The caller adds the row's geometry.
DoutMivoParaTableItem ScaledDoutRow(const OpNode& node, float lower_bound = -1.0f);
// The store row of a layer whose output planes, `height` rows of `row_bytes` each aligned to
// `align`, follow one another: scaled by the node's output deltas, with both bounds at one.
DoutMivoParaTableItem PlaneDoutRow(const OpNode& node, uint32_t height, uint32_t row_bytes,
                                   uint32_t align);

class OpBlockNode : public InstBlockNode {
 public:
  OpBlockNode(OpNode& op_node, GPRManager& gprs) : InstBlockNode(gprs), m_op_node(op_node) {}

  OpNode& GetOpNode() const { return m_op_node; }
  const std::string& GetName() const { return m_op_node.GetName(); }
  OpType GetOpType() const { return m_op_node.GetOpType(); }

  // Links the block of the next consumer; they stand in the order of the op node's next nodes.
  void AddNextBlockNode(OpBlockNode& next) { m_next_block_nodes.push_back(&next); }

  // Runs GenInstForBlock, and also reports what failed along the way.
  Status Generate();

  virtual void PrintInfo(std::ostream& /*os*/) const {}

  // A producer may write its result straight into its consumer's input buffer, memory to memory.
  // It proposes a layout in `bond`; the consumer records its answer in its op node's m_m2m_flag and
  // may change `bond`. If it accepts, the producer asks for the table row that describes the
  // buffer, and lends registers for the `count` loads that fill it.
  virtual Status IsM2M(BondType& /*bond*/) { return kOk; }
  virtual Status M2MSetIBDPara(IBDParaTableItem& /*row*/) { return kOk; }
  virtual Status M2MDataLoad(const LoadRegs& /*regs*/, uint32_t /*count*/, bool /*last*/) {
    return kOk;
  }

  // Whether the producer may load this node's other input while it finishes, and that load.
  virtual bool IsEltwisePingPong(int32_t /*prev_op_id*/) const { return false; }
  virtual Status EltwisePingPongLoad(const LoadRegs& /*regs*/) { return kOk; }

 protected:
  // Appends the layer's code. It returns the failures of its own checks only.
  virtual Status GenInstForBlock() { return kOk; }

  // auto [rows, addr] = Variables<2>();
  template <size_t Count>
  std::array<GprVariable, Count> Variables() {
    return [this]<size_t... Index>(std::index_sequence<Index...>) {
      return std::array{(void(Index), GprVariable(*this))...};
    }
    (std::make_index_sequence<Count>());
  }

  // Null without a consumer. The first decides the format of the result, the last the hand-over.
  OpNode* FirstConsumer() const;
  OpBlockNode* LastNextBlockNode() const;

  // False where the blob does not exist.
  bool IsInputBatched(size_t input = 0) const;
  bool IsOutputBatched(size_t output = 0) const;
  // The bytes from one picture of a batched input to the next: what its producer stores for one.
  uint32_t InputPictureBytes(size_t input) const;

  // The low words of the planned addresses; 0 where there is none.
  uint32_t InputAddr(size_t input = 0) const;
  uint32_t OutputAddr(size_t output = 0) const;
  bool HasOneInputAndOutput() const;

  // The bytes of an element as this node reads it, and as its first consumer does (4 without one).
  uint32_t InputElementBytes() const;
  uint32_t OutputElementBytes() const;

  Status SetQuantModeForVpu(VpuQuant& quant) const;

  // Points `addr` at the current picture: SS_MUL and SS_ADD for batched data, else one move.
  void GenBatchAddr(GprId addr, GprId carry, bool batched, uint32_t picture_bytes, uint32_t base);
  void GenInputAddr(GprId addr, GprId carry, size_t input = 0);
  void GenOutputAddr(GprId addr, GprId carry);
  // The same with `addr += base` for the addition, which has a scratch register of its own.
  void AssignInputAddr(GprVariable& addr, GprId high);
  void AssignOutputAddr(GprVariable& addr, GprId high);

  // A move of 0 that later receives the address of this node's entries in the compress index.
  InstructionBase* GenCompressIndexMove(GprId des);

  // Add a VpuIbdRow or a DoutOnlyRow and load it.
  void LoadVpuIbdRow(uint32_t row_bytes);
  void LoadVpuDoutRow(uint32_t rest_units);

  // The producer's side of a hand-over: loads the consumer's table row; and has the consumer write
  // its loads, which then run as part of this block.
  void SetConvLoadParam();
  void SetConvLoadParam(GprId addr, GprId len);
  void GenConsumerLoads(const LoadRegs& regs, uint32_t count, bool last);

  // Loads `planes` planes into the input buffer, `word_planes` to a word: `gen_word(count,
  // last_word)` emits the loads of one word. Every word but the last comes from one loop, which
  // moves `ram` a load line on each time; `ram` stays on the last word's line.
  void GenPlaneWords(uint32_t planes, uint32_t word_planes, GprId ram, GprId words_left,
                     GprId carry,
                     const std::function<void(uint32_t count, bool last_word)>& gen_word);

  // Appends a record with the layer type, the first output address and the report flag filled in.
  DebugInfo& AddDebugInfo();

  // The address of a map of which each picture of a batch has `picture_bytes` from `base` on.
  void AssignBatchAddr(GprVariable& addr, GprId high, bool batched, uint32_t picture_bytes,
                       uint32_t base);

  OpNode& m_op_node;
  std::vector<OpBlockNode*> m_next_block_nodes;
};

}  // namespace tarlen
