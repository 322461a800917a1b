// What an LSTM and an RNN layer have in common. Every matrix product of a time step runs as the
// code of a fully connected sub-node, for all streams at once, into a slot of the layer's extra
// buffer; the vector unit then combines the products one stream at a time, with each result routed
// through the output unit straight back into the input buffer.
//
// A slot of the extra buffer holds a 32-bit row for each stream. The runtime leaves in the GPR RAM
// the number of steps, how many streams keep their final states, and each stream's length.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "instblocknode/framework/op_block_node.h"
#include "instblocknode/recurrent/recurrent_plan.h"

namespace tarlen {

// The weight products of the recurrent layers, one sub-node each.
enum RecurentMode : uint32_t {
  LSTM_W_XC_I,
  LSTM_W_XC_F,
  LSTM_W_XC_O,
  LSTM_W_XC_G,
  LSTM_W_HC_I,
  LSTM_W_HC_F,
  LSTM_W_HC_O,
  LSTM_W_HC_G,
  LSTM_W_XC_STATIC_I,
  LSTM_W_XC_STATIC_F,
  LSTM_W_XC_STATIC_O,
  LSTM_W_XC_STATIC_G,
  RNN_W_XH,
  RNN_W_XH_STATIC,
  RNN_W_HH,
  RNN_W_HO,
};

// A vector in the input buffer: depth, slice and half. An operation that writes half p reads the
// other half.
struct VecPos {
  uint32_t depth, width;
  bool pong;
};

// The vector operations of the gate arithmetic.
enum class GateOp { kSigmoid, kTanh, kMul, kAdd, kCopy };

class RecurrentBlockNode : public OpBlockNode {
 public:
  const RecurrentPlan& GetPlan() const { return m_plan; }

  // Call it before the block generates: the layer then begins with `batch_num` in the batch
  // register, whatever a layer before it left there.
  void GenInstForResetBatchNum(uint32_t batch_num);

  // The registers of the layer, in the order in which a layer takes them.
  enum class Reg { kStepsLeft, kSteps, kStream, kInputAddr, kOutputAddr, kSpare, kWork };

 protected:
  RecurrentBlockNode(OpNode& op_node, GPRManager& gprs, const RecurrentRules& rules,
                     std::span<const Reg> take_order)
      : OpBlockNode(op_node, gprs), m_rules(rules), m_take_order(take_order) {}

  Status GenInstForBlock() final;

  // The layer's own part of the frame.
  virtual void AddIbdRows(const RecurrentIbdRows& rows) = 0;
  virtual Status GenStaticProducts() = 0;
  virtual Status GenSteps() = 0;

  // One matrix product for all streams, from the DDR address in g0 to the one in g1, which the
  // caller has computed with g2 as the scratch register.
  Status GenFcBatch(OpNode& sub_node);

  // g(des) = N * (slot * row) + extra buffer: the start of a slot.
  void GenSlotStart(GprId des, GprId carry, uint32_t slot);
  // g(des) = (N - J - 1) * row_bytes: the offset of the current stream's row.
  void GenStreamRowOffset(GprId des, GprId carry, uint32_t row_bytes);
  // g(des) = N * (S - L) * row_bytes + base: the rows of the current step.
  void GenStepRows(GprId des, GprId carry, uint32_t row_bytes, uint32_t base);

  // The current stream's row of a slot, or, with no slot, its initial cell state, into `pos`.
  void GenLoadVector(const std::optional<uint32_t>& slot, VecPos pos);
  // One vector operation on vectors of `dim` elements, whose result takes `layer_type` in its
  // record.
  void GenGateOp(GateOp op, uint32_t dim, uint32_t src_depth, uint32_t src0, uint32_t src1,
                 VecPos des);

  // Table rows and the lookup table of the step code.
  void LoadStepTables();
  void LoadLookupTable(AddrKind table);

  // The stream loop: its head, whose body begins with the decrement of J, and its tail.
  void GenStreamLoopHead();
  void GenStreamLoopTail();

  // Leaves g0 holding t + 1 and g1 the current stream's length, with two jumps that are taken when
  // the stream keeps no final state at this step. Both jumps are returned for landing.
  std::array<InstructionBase*, 2> GenFinalStateTest();

  // Stores a vector of H elements from the input buffer: `units` from g1, the address from g0.
  struct RowStore {
    uint32_t units;
    OutQuantizationMode quant_mode = OUT_NO_QUANT;
    int32_t quant_delta = 0;
    bool report = false;
    bool upload = false;
  };
  void GenRowStore(const RowStore& store);
  // Sends the vector at `src_addr` through the output unit to the store.
  void GenStoreVector(GprId len, GprId src, uint32_t src_addr, Mask2 mask);

  // L -= 1, and a jump taken when no step is left.
  InstructionBase* GenStepEnd();

  void AddDebugRecord(uint8_t layer_type);

  GprId G(size_t index) const { return m_work[index]; }
  GprId StepsLeft() const { return m_steps_left; }
  GprId Steps() const { return m_steps; }
  GprId Stream() const { return m_stream; }
  GprId OutputAddrReg() const { return m_output_addr; }

  const RecurrentRules& m_rules;
  RecurrentPlan m_plan;

 private:
  Status Initial();
  void TakeRegisters();

  std::span<const Reg> m_take_order;
  ScopedGpr m_steps_left, m_steps, m_stream, m_input_addr, m_output_addr;
  std::array<ScopedGpr, 2> m_spares;
  std::array<ScopedGpr, 6> m_work;
  InstructionBase* m_stream_loop_guard = nullptr;
  InstructionBase* m_stream_loop_body = nullptr;
};

}  // namespace tarlen
