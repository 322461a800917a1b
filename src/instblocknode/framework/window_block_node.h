// The base of the layers that slide a window over a feature map. It streams blocks of rows through
// the input buffer, or receives the whole map from the producer, and leaves the calculation of a
// block to the derived class.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "instblocknode/framework/op_block_node.h"
#include "instblocknode/framework/window_plan.h"

namespace tarlen {

// The low byte of a failure's code; the rest is the family's status base.
enum class WindowFailure : int32_t {
  kBadStride = 2,
  kBadBondType,
  kBadBitMode,
  kBadCalcType,
  kEmptyRow,
  kKernelTooLarge,
  kBadOutputBitMode,
};

// What differs from one kind of layer to the next without being geometry.
struct WindowFamily {
  Status StatusOf(WindowFailure failure) const {
    return Status{status_base + static_cast<int32_t>(failure)};
  }

  int32_t status_base;
  Status no_address;
  const char* bad_output_bit_mode_message;  // takes the mode
  bool hands_over;                          // offers its result to the consumer's buffer
  bool fifo_loop_steps_first;  // the loop of M2MDataLoad moves the address before it counts
  // Without ping-pong, the read cursor goes back to the block's start behind the last block's
  // load too, as behind every other.
  bool rewinds_after_last_load;
  const char* source_path;  // that a failure of the output unit's row names
};

struct WindowOutput {
  bool is_m2m = false;
  uint32_t m2m_plane_lanes = 1;  // the bytes of a plane's pixel in the consumer's buffer
  uint32_t row_bytes = 0;
  uint32_t row_pitch = 0;
  uint32_t plane_bytes = 0;
  uint32_t group_step = 0;  // from the result of one pass of the engines to that of the next
  StoreOptions store;       // of every store; `bond` is the channels in a plane
};

// Registers without a fixed role. An emitter that is handed some uses them from the front.
using WorkRegs = std::span<const GprId>;

struct WindowRegs {
  GprId in_addr;      // DDR, of the next load
  GprId in_base;      // DDR, of the block that is loaded next
  GprId ram_addr;     // of the next load; with a hand-over, in the consumer's half
  GprId blocks_left;  // middle blocks
  GprId out_addr;     // DDR, of the next store
  GprId out_base;     // DDR, of the next block's first output row
  GprId groups_left;  // load groups of the next block
  std::vector<GprId> work;
};

class WindowBlockNode : public OpBlockNode {
 public:
  Status IsM2M(BondType& bond) final;
  Status M2MSetIBDPara(IBDParaTableItem& row) final;
  // Works from the layout that M2MSetIBDPara has left.
  Status M2MDataLoad(const LoadRegs& regs, uint32_t count, bool last) override;

 protected:
  struct PlaneLoad {
    uint32_t planes;
    WorkRegs work;                // five of them
    bool report = false;          // it completes its block
    bool is_first_block = false;  // which carries the top pad
    // The block is loaded right before it is computed: the loads start at RAM address 0, and
    // nothing moves the cursors on behind the last of them.
    bool from_ram_start = false;
  };

  WindowBlockNode(OpNode& op_node, GPRManager& gprs, const WindowFamily& family)
      : OpBlockNode(op_node, gprs), m_family(family), m_offered_bond(op_node.m_bond_type) {}

  // Planning, in this order.

  // The bond type, bit mode and calculation type of the input must be ones that the engines take.
  Status CheckInputFormat() const;
  // Checks the node and fills m_window and m_input. It runs again for each question of the
  // producer, as the answer to IsM2M changes the layout.
  virtual Status AnalyseInputDataInfo() = 0;
  // Fills m_buffer, m_blocks and m_groups, and settles the hand-over with the consumer.
  Status SliceData();
  Status AnalyseOutputDataInfo();
  Status SetQuantMode();
  Status CheckAddresses() const;
  // A line for each load and each store of each block; the steps are those from one to the next.
  void TraceTransfers(uint32_t load_step, uint32_t stores, uint32_t store_step) const;
  void SetDebugInfo();

  Status CheckStrides(int32_t stride_w, int32_t stride_h) const;
  // The failures of SliceData: m_buffer is too small, or the top pad leaves the first block no
  // output row.
  virtual Status RefuseKernel() const;
  Status RefusePad() const;
  // The table row but for the kernel, the dilation and the rounds of a calculation.
  DoutMivoParaTableItem DoutRow() const;
  // The row of a window without dilation, which takes a round for each of its kernel's positions.
  DoutMivoParaTableItem UndilatedDoutRow(uint32_t kernel_w, uint32_t kernel_h) const;

  // The layer, in this order. They need m_regs, which the first fills; the registers stay taken
  // while `held` lives.
  Status TakeLayerRegs(uint32_t work_count, std::vector<ScopedGpr>& held);

  void GenActivationTableLoad();
  // Completes the row, adds it and starts its load, which the next but one step awaits.
  Status GenDoutRowLoad(DoutMivoParaTableItem row);
  void GenOutputBase();
  // Either the one block that the producer has delivered, or else the other two.
  void GenReceivedBlock();
  void GenInputSetUp();
  void GenRowBlocks();
  void GenLayerEnd();

  // What the derived class adds to it.

  // Computes m_block and, with ping-pong and unless it is the last, loads m_load_rows rows.
  virtual void GenBlock(bool last) = 0;
  // Stands before each block.
  virtual void GenEngineSetUp() {}
  // Loads m_block without ping-pong.
  virtual void GenUnbufferedLoad(bool is_first_block);
  virtual void GenPlaneLoads(const PlaneLoad& load);

  // The parts of a block.

  // Planes of m_load_rows rows; nothing when there are no rows.
  void GenInputLoad(const PlaneLoad& load);
  // A load from DDR into the lanes of one plane, from `lane` on.
  LoadOptions LaneLoad(uint32_t lane, bool report = false) const;

  // With ping-pong, the next block's first group is requested before the calculation, its last
  // group behind it, and the others in between, whenever the loader is free.
  bool PrefetchesInGroups(bool last) const { return !last && m_groups.count > 1; }
  void GenPrefetchStart();
  // Stops early when `engine_done` is raised; without it, loads all but the last group. The caller
  // must append an instruction.
  void GenPrefetchPoll(WorkRegs work, std::optional<FlagRegisterId> engine_done);
  // Waits, with `also`, for the half that the loads do not go into.
  void GenWaitForPrefetchedBlock(FlagBits also = {});
  // Waits for the flags of the half that ram_addr lies in.
  void GenWaitByHalf(FlagBits ping, FlagBits pong);
  // Sets `des` to the RAM address of the block that is computed.
  void GenBlockRamAddr(GprId des);

  // W2 on: the operands of a store and of a calculation, and the loads that go between them.
  WorkRegs TransferRegs() const { return WorkRegs(m_regs.work).subspan(2); }

  // The lengths of a store into work[0] to work[2], and the store.
  void GenBlockStore(WorkRegs work, bool report);
  // A calculation of the block from the RAM address in W1, on `lanes` lanes from `lane`, which
  // moves on. Once a word's lanes are taken, W1 moves to the next word of the half.
  void GenPoolCalc(uint32_t& lane, uint32_t lanes, PoolMode mode);
  // What follows the calculation of a group of channels, whose store stands before it.
  struct GroupEnd {
    bool last_block;
    bool in_loop = false;  // more groups follow in a run-time loop
    // Otherwise: whether the prefetch poll may stop once the engines are done, and whether the
    // last group of the next block is loaded behind the poll.
    bool polls_engine = false;
    bool loads_rest = false;
    bool report = false;  // the store ends the layer
    uint32_t out_step = 0;
  };
  // Waits for the store and moves on to the next group's output; with ping-pong it loads the next
  // block's groups meanwhile, whenever the loader is free.
  void GenGroupEnd(const GroupEnd& end);
  // Enables the engines of the first `valid` channels of a group.
  using InstBlockNode::GenMatrixValidInst;
  void GenMatrixValidInst(uint32_t valid);
  // The passes of an engine over one output plane of the block.
  uint32_t BlockTiles() const;
  // The bits of a MATRIX_SET that enable the output columns.
  uint32_t ColumnMask() const;

  // The producer's side of a hand-over; the loads borrow four work registers.
  void GenConsumerRamAddr();
  void GenHandOver(WorkRegs work, uint32_t planes, bool last);
  void GenWaitForHandOver();

  const WindowFamily& m_family;
  Window m_window;
  InputLayout m_input{};
  InQuantizationMode m_quant_mode_ibd = IN_NO_QUANT;
  BlockBuffer m_buffer{};
  RowSchedule m_blocks{};
  LoadGroups m_groups{};
  WindowOutput m_output;
  WindowRegs m_regs{};

  // The block for which code is being written, and the rows of the load in progress.
  BlockRows m_block;
  uint8_t m_block_pad_up = 0;
  uint32_t m_load_rows = 0;

 private:
  Status CheckRowWords() const;
  Status OfferHandOver();
  bool ReceivedInPong() const { return m_op_node.m_m2m_flag && !m_op_node.GetM2MPingFlag(); }

  void GenPictureOffset(GprId addr, uint32_t picture_bytes);
  void GenRowLoadStart(AddrKind kind, uint32_t row, uint32_t bytes);
  void EnterBlock(const BlockRows& rows, int32_t pad_up);
  void GenAdvance(GprId addr, uint32_t bytes);
  void GenSwapHalves();
  void GenPrepareNextLoad();
  void GenBlockBeforeMiddle();
  void GenBlockBeforeLast();

  BondType m_offered_bond;  // the node's own, from before any producer changed it
};

}  // namespace tarlen
