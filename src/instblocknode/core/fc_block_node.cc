/*
 * Generates the instructions of a fully connected layer, either as a layer of its own or as a call
 * from inside a recurrent layer. The batch is cut into passes, the input of each pass into blocks,
 * and the weights of each block into loads that a compress index in the GPR RAM locates. Weight
 * loads alternate between two banks, so that one arrives while the one before is computed. When
 * the input takes several blocks, each block after the first stores its results apart and an
 * accumulation step adds them to the sums so far. The parts share state through the plan,
 * m_is_last_block and m_high_quant_bias, and through a numbered set of batch registers whose roles
 * change from step to step, so the order of the generated instructions matters.
 */
#include "instblocknode/core/fc_block_node.h"

#include <ostream>
#include <vector>

#include "global/public_functions/ceil.h"
#include "instblocknode/framework/gpr_ram.h"
#include "instblocknode/framework/inner_product_code.h"
#include "instblocknode/framework/input_buffer.h"

namespace tarlen {
namespace {

// One register for each field of LayerRegs, which GenInstForBlockFc fills by position; the two
// must change together.
constexpr uint32_t kLayerGprCount = 9;

// An index entry is the DDR address of a weight load and its length, a word each.
constexpr uint32_t kIndexRamLine = 0;

// A bias area counts 4 bytes an output, in lines of 64 bytes, and five bytes more; the weights
// behind it start on the next 256 bytes in DDR.
constexpr uint32_t kBiasBytes = 4;
constexpr uint32_t kBiasLineBytes = 64;
constexpr uint32_t kBiasExtraBytes = 5;
constexpr uint32_t kBiasSkipAlign = 256;

// The input of a batch item takes two address units; 16 items fill a group.
constexpr uint32_t kItemRamStep = 2;
constexpr uint32_t kItemGroup = 16;
constexpr uint32_t kLoadLineUnits = 32;

// The bytes of one full group of partial sums. The accumulation moves its source addresses on by
// this much for every full group.
constexpr uint32_t kPartialGroupBytes = kFcGroupOutputs * kPointBytes;

// Lookup-table bounds: 1.0 with 12 fractional bits.
constexpr int32_t kLutOne = 4096;
constexpr uint8_t kLutRange = 4;

// What a recurrent producer in batch mode leaves in the batch register.
constexpr uint32_t kRecurrentStreams = 16;

}  // namespace

// Settles the conversions at both ends of the layer: from the stored input to the calculation
// type, and from the result to what the first consumer reads. A combination that does not match is
// logged and construction goes on, with the mode in question left at its initial value.
FCBlockNode::FCBlockNode(OpNode& op_node, GPRManager& gprs, uint32_t max_batch_num)
    : OpBlockNode(op_node, gprs), m_plan(op_node, max_batch_num) {
  m_need_upload = op_node.IsReported();
  if (op_node.m_bond_type != BondType::kBond0 && op_node.m_bond_type != BondType::kBond1)
    LOG_ERROR("FC input bond error, bond = %d", static_cast<int>(op_node.m_bond_type));

  // A network input, or 32-bit data, is converted on the way in.
  const CalcType calc = op_node.m_calc_type;
  // Taken up front for the converting cases. The branches that need no conversion set it back to
  // 0.
  m_quant_delta_ibd = op_node.m_data_delta;
  if (op_node.m_input_op || op_node.m_data_bit_mode == DataBitMode::k32Bit) {
    switch (op_node.m_data_bit_mode) {
      case DataBitMode::k8Bit:
        if (calc == CalcType::k8Bit) {
          m_quant_mode_ibd = IN_LINEAR8_TO_NONLINEAR8;
        } else {
          LOG_ERROR("ERROR: input data bit is 8 bit, calc type should be 8 bit. Return = %d\n",
                    static_cast<int>(calc));
        }
        break;
      case DataBitMode::k16Bit:
        if (calc == CalcType::k16Bit) {
          // Data of 16 bits already has the calculation's format, so even a network input goes in
          // unconverted and its delta is dropped.
          m_quant_mode_ibd = IN_NO_QUANT;
          m_quant_delta_ibd = 0;
        } else {
          LOG_ERROR("ERROR: input data bit mode should not be 16 bit. Return = %d\n",
                    static_cast<int>(op_node.m_data_bit_mode));
        }
        break;
      case DataBitMode::k32Bit:
        if (calc == CalcType::k8Bit || calc == CalcType::k16Bit) {
          m_quant_mode_ibd =
              calc == CalcType::k8Bit ? IN_LINEAR32_TO_NONLINEAR8 : IN_LINEAR32_TO_NONLINEAR16;
        } else {
          LOG_ERROR("ERROR: calc type should be 8 bit or 16 bit. Return = %d\n",
                    static_cast<int>(calc));
        }
        break;
      default:
        break;
    }
  } else {
    // Data from another layer that is not 32-bit wide is taken as it lies, so no delta applies.
    m_quant_delta_ibd = 0;
  }

  // The first consumer decides how the result is stored.
  const OpNode* next = FirstConsumer();
  // Without a consumer the output mode and delta keep their initial values.
  if (!next) return;
  // Relies on the order of the enum: any mode that follows k32Bit is refused.
  if (next->m_data_bit_mode <= DataBitMode::k32Bit) {
    m_quant_mode_dout = StoreQuantMode(next->m_data_bit_mode);
    if (m_quant_mode_dout != OUT_NO_QUANT) m_quant_delta_dout = next->m_data_delta;
  } else {
    LOG_ERROR("ERROR: data bit mode set wrong. Return = %d\n",
              static_cast<int>(op_node.m_data_bit_mode));
  }
  // An element-wise consumer has several inputs, so the delta is looked up for the one that this
  // node feeds. If the lookup finds none, the delta chosen above stays. Any other consumer's own
  // delta is taken, even where the store does not convert.
  if (next->GetOpType() != OpType::kEltwise) {
    m_quant_delta_dout = next->m_data_delta;
  } else if (const std::optional<int32_t> delta = FindInputDelta(*next, op_node)) {
    m_quant_delta_dout = *delta;
  }
}

FCBlockNode::~FCBlockNode() = default;

void FCBlockNode::PrintInfo(std::ostream& os) const {
  const FcPlan& p = m_plan;
  os << "\n"
     << "FCBlockNode-----"
     << "\n";
  bool first = true;
  // The line break goes ahead of each entry but the first, so the final one is ended by the
  // std::endl at the bottom. `tight` picks between two bracket styles.
  const auto entry = [&](const char* label, auto value, bool tight = false) {
    if (!first) os << "\n";
    first = false;
    if (tight) {
      os << "[" << label << " : " << value << " ] ";
    } else {
      os << "[ " << label << " : " << value << " ]";
    }
  };
  entry("m_data_per_block", p.data_per_block, true);
  entry("m_last_data_per_block", p.last_data_per_block, true);
  entry("m_column_per_para", p.layout.column_per_para, true);
  entry("m_last_column_per_para", p.layout.last_column_per_para, true);
  entry("m_lb_column_per_para", p.layout.lb_column_per_para, true);
  entry("m_lb_last_column_per_para", p.layout.lb_last_column_per_para, true);
  entry("m_input_width", p.input_width, true);
  entry("m_input_height", p.input_height, true);
  entry("m_input_channel", p.input_channel, true);

  entry("m_is_vector", int{p.is_vector});
  entry("m_need_upload", int{m_need_upload});
  entry("m_calculate_type", static_cast<int32_t>(p.calc_type));
  entry("m_cal_type", int{p.is_16bit});
  entry("m_data_bit_mode", static_cast<int32_t>(p.data_bit_mode));
  entry("m_quant_mode_ibd", static_cast<int32_t>(m_quant_mode_ibd));
  entry("m_quant_delta_ibd", m_quant_delta_ibd);
  entry("m_quant_mode_dout", static_cast<int32_t>(m_quant_mode_dout));
  entry("m_quant_delta_dout", m_quant_delta_dout);
  entry("m_input_addr_high", m_input_addr_high);
  entry("m_input_addr_low", m_input_addr_low);
  entry("m_output_addr", m_output_addr);
  entry("m_output_channel", p.output_channel);
  entry("m_data_blocks", p.data_blocks);
  entry("m_ddr_offset", p.ddr_offset);

  // The middle column is a copy of the first.
  const auto columns = [&](const char* name, auto field) {
    for (const FcColumnId c : {kFcFirstBlock, kFcLastBlock}) {
      const std::string label = std::string(name) + "[" + std::to_string(c) + "]";
      entry(label.c_str(), p.columns[c].*field);
    }
  };
  columns("m_para_index_blocks", &FcColumn::para_index_blocks);
  columns("m_index_length", &FcColumn::index_length);
  columns("m_para_data_len", &FcColumn::para_data_len);
  columns("m_para_start_addr", &FcColumn::para_start_addr);
  columns("m_para_valid_addr", &FcColumn::para_valid_addr);
  columns("m_ip_read_data_len", &FcColumn::ip_read_data_len);
  columns("m_ip_data_len", &FcColumn::ip_data_len);
  columns("m_loop_para_load", &FcColumn::loop_para_load);
  columns("m_has_bias", &FcColumn::has_bias);
  columns("m_last_index_length", &FcColumn::last_index_length);
  columns("m_last_para_data_len", &FcColumn::last_para_data_len);
  columns("m_last_para_start_addr", &FcColumn::last_para_start_addr);
  columns("m_last_para_valid_addr", &FcColumn::last_para_valid_addr);
  columns("m_last_ip_data_len", &FcColumn::last_ip_data_len);
  columns("m_last_loop_para_load", &FcColumn::last_loop_para_load);
  columns("m_need_add_immed", &FcColumn::need_add_immed);
  // The `columns` helper prints a field as it is; the activation type goes out as a number, so it
  // needs a loop with a cast.
  for (const FcColumnId c : {kFcFirstBlock, kFcLastBlock}) {
    entry(("m_af_type[" + std::to_string(c) + "]").c_str(),
          static_cast<int32_t>(p.columns[c].af_type));
  }
  columns("m_af_a", &FcColumn::af_a);
  columns("m_data_ddr_length", &FcColumn::data_ddr_length);
  os << std::endl;
}

// ---- Entry points ----

Status FCBlockNode::GenInstForBlock() {
  // Only the first input and the first output address are used. A missing one ends the generation
  // before any instruction is issued.
  if (m_op_node.m_input_addrs.empty()) return LOG_FAILURE(kFcNoAddress, "old addr is not set\n");
  // The 64-bit input address is split into two words, since the address registers hold 32 bits
  // each. Of the output address only the low word is kept.
  m_input_addr_low = static_cast<uint32_t>(m_op_node.m_input_addrs[0]);
  m_input_addr_high = static_cast<uint32_t>(m_op_node.m_input_addrs[0] >> 32);
  if (m_op_node.m_output_addrs.empty()) return LOG_FAILURE(kFcNoAddress, "new addr is not set\n");
  m_output_addr = static_cast<uint32_t>(m_op_node.m_output_addrs[0]);

  // Held for the while, so that the layer's registers are numbered as in a recurrent layer's code.
  const ScopedGpr held = TakeGpr();
  // With is_call false the three register arguments are never read: addresses come from the
  // members and the batch size from REG_FLX_BATCH_NUM. The held register merely fills the places.
  RETURN_IF_FAILED(GenInstForBlockFc(held, held, held, /*is_call=*/false));
  return kOk;
}

// Runs the layer inside another layer's code. The arguments are numbers of registers that hold the
// input address, the output address and the batch size at run time. The registers are first copied
// to the GPR RAM, the layer body runs, and the copies are then moved back.
Status FCBlockNode::GenInstForBlockCall(GprId in_reg, GprId out_reg, GprId batch_reg) {
  m_is_recurrent_fc = true;
  // In a call the output address is known only at run time, so this member holds the register's
  // number. SetDebugInfo passes it on as the data address, together with the recurrent flag.
  m_output_addr = static_cast<uint32_t>(out_reg);
  // A register manager of its own serves the body for the length of the call. It knows nothing of
  // the registers in use outside, which is why the register file is copied out before the body
  // starts.
  m_call_gpr_manager = std::make_unique<GPRManager>();
  const auto [word, carry] = TakeGprs<2>();

  GenGprMoveInstImmU(word, gpr_ram::kSavedGprs);
  // Register n lands in slot kSavedGprs + n, register 5 in kSavedGprs + 5. The body depends on
  // this layout, as it looks up its arguments by register number.
  for (uint32_t gpr = 0; gpr < kGprCount; ++gpr) {
    GenGprMoveInst(word, GprId{gpr}, GPR_TO_GPR_RAM);
    GenSSAddInstImm(word, carry, word, 1);
  }
  RETURN_IF_FAILED(GenInstForBlockFc(in_reg, out_reg, batch_reg, /*is_call=*/true));

  // The cursor itself is restored on the way, to the value that it has at that step.
  GenGprMoveInstImmU(word, gpr_ram::kSavedGprs);
  for (uint32_t gpr = 0; gpr < kGprCount; ++gpr) {
    GenGprMoveInst(GprId{gpr}, word, GPR_RAM_TO_GPR);
    GenSSAddInstImm(word, carry, word, 1);
  }
  m_call_gpr_manager.reset();
  return kOk;
}

Status FCBlockNode::SliceBlock() {
  // Rows are handed on in the order the plan made them, and later table loads pick them by number:
  // input row 0 for the last block, 1 for the blocks before it, and 2 for the accumulation. The
  // status is returned only after the rows are added.
  const Status status = m_plan.SliceBlock(m_op_node);
  for (const IBDParaTableItem& row : m_plan.ibd_rows) AddIbdRow(row);
  for (const DoutMivoParaTableItem& row : m_plan.dout_rows) AddDoutRow(row);
  return status;
}

// Reads the plan, so SliceBlock must have run. Fails when the plan's next bit mode has no element
// size.
Status FCBlockNode::SetDebugInfo() {
  const std::optional<uint32_t> bytes = m_plan.NextElementBytes();
  if (!bytes) {
    return LOG_FAILURE(
        kFcBadNextBitMode, "data bit mode set wrong, Return = %d\n",
        // NOLINTNEXTLINE(bugprone-unchecked-optional-access): only a set mode has no element size
        static_cast<int>(*m_plan.next_bit_mode));
  }
  const uint32_t row_bytes = m_plan.output_channel * *bytes;
  DebugInfo& info = AddDebugInfo();
  info.m_data_width = *bytes;
  info.m_is_recurrent_fc = m_is_recurrent_fc;
  info.m_result_w = m_plan.outputs;
  info.m_result_h = 1;
  info.m_result_c = 1;
  info.m_new_data_addr = m_output_addr;
  info.m_report_flag = m_op_node.IsReported();
  // A reported result is padded to whole units, any other to the alignment of the plan.
  info.m_batch_flag = 1;
  info.m_row_ddr_size = m_op_node.IsReported() ? CeilAlign(row_bytes, kUnitBytes)
                                               : CeilAlign(row_bytes, m_plan.align);
  info.m_output_delta = m_quant_delta_dout;
  return kOk;
}

// ---- The layer ----

Status FCBlockNode::GenInstForBlockFc(GprId in_reg, GprId out_reg, GprId batch_reg, bool is_call) {
  // The plan comes first: the debug entry and all code below take their sizes from it.
  RETURN_IF_FAILED(SliceBlock());
  RETURN_IF_FAILED(SetDebugInfo());
  Pulse(FLAG_REG_LAYRE_BEGIN);

  const std::vector<ScopedGpr> gprs = TakeGprs(kLayerGprCount, WorkGprs());
  const LayerRegs k{gprs[0], gprs[1], gprs[2], gprs[3], gprs[4],
                    gprs[5], gprs[6], gprs[7], gprs[8]};
  if (is_call) {
    // The body may already have reused the caller's register, so the batch size is read from its
    // saved slot, not from the register.
    GenReadWord(k.items_left, k.scratch, gpr_ram::kSavedGprs + static_cast<uint32_t>(batch_reg));
  } else {
    GenGprMoveInst(k.items_left, REG_FLX_BATCH_NUM);
  }
  // k.in_high is lent out here as a work register, as it is for the carries of the address sums.
  // It gets its real value only just before GenBlocks.
  GenLaneMasks(*this, k.in_high, k.items_left, m_plan.is_16bit);

  GenPassAddresses(k, in_reg, out_reg, is_call);
  // The first pass leaves room for the 32-bit rows of a whole batch.
  const uint32_t partial_row = CeilAlign(kPointBytes * m_plan.output_channel, m_plan.align);
  GenSSAddInstImmU(k.partial_addr, k.in_high, k.out_addr, partial_row * m_plan.max_batch_num);
  GenGprMoveInstImm(k.passes_done, 0);

  // Each pass takes the smaller of the items left and batch_per_load.
  const uint32_t pass_items = m_plan.batch_per_load;
  // The pass loop. With 20 items and a batch_per_load of 16 it runs twice, for 16 items and then
  // for 4; it goes round again while items_left is above 0.
  const auto next_pass = Here();
  GenPassHead(*this, k.scratch, k.pass_items, k.items_left, k.in_high, pass_items);

  // Each pass needs all the weights again, and GenBlocks moves the index address on, so the
  // address is set anew at the head of every pass.
  GenCompressIndexMove(k.index_addr);
  GenGprMoveInstImmU(k.in_high, m_input_addr_high);
  GenBlocks(k);

  // GenBlocks has moved the input address on, so both bases are fetched afresh and the distance of
  // all passes done is added. After the first pass of 16 items the input starts 16 * ddr_offset
  // bytes past its base, and the output 16 * data_addr_offset past its own.
  GenPassAddresses(k, in_reg, out_reg, is_call);
  GenSSAddInstImm(k.passes_done, k.in_high, k.passes_done, 1);
  GenSSMulInstImm(k.scratch, k.in_high, k.passes_done, pass_items * m_plan.ddr_offset);
  GenSSAddInst(k.in_addr, k.in_high, k.in_addr, k.scratch);
  GenSSMulInstImm(k.scratch, k.in_high, k.passes_done, pass_items * m_plan.data_addr_offset);
  GenSSAddInst(k.out_addr, k.in_high, k.out_addr, k.scratch);
  // Later passes place their partial sums right behind the room for one pass of 32-bit rows,
  // counted from the new output address.
  GenSSAddInstImmU(k.partial_addr, k.in_high, k.out_addr, pass_items * partial_row);
  GenSSGtInstImm(k.in_high, k.items_left, 0);
  GenGotoConInst(k.in_high, next_pass);

  // A recurrent producer in batch mode counts its streams in the batch register.
  const OpNode* producer = m_op_node.m_prev_nodes.empty() ? nullptr : m_op_node.m_prev_nodes[0];
  // Divides a register value of 32 down to 2, for instance. It has to follow the passes, and only
  // the first input node is looked at.
  if (producer && producer->IsRecurrentOp() && producer->IsBatchNode())
    GenSSDivInstImm(REG_FLX_BATCH_NUM, k.scratch, REG_FLX_BATCH_NUM, kRecurrentStreams);

  GenEnginesRelease(*this);
  return kOk;
}

// In a call the reads use k.in_high as a work register, so the high word of the input address must
// be set after this, never before.
void FCBlockNode::GenPassAddresses(const LayerRegs& k, GprId in_reg, GprId out_reg, bool is_call) {
  if (is_call) {
    GenReadWord(k.in_addr, k.in_high, gpr_ram::kSavedGprs + static_cast<uint32_t>(in_reg));
    GenReadWord(k.out_addr, k.in_high, gpr_ram::kSavedGprs + static_cast<uint32_t>(out_reg));
  } else {
    GenGprMoveInstImmU(k.in_addr, m_input_addr_low);
    GenGprMoveInstImmU(k.out_addr, m_output_addr);
  }
}

// Middle blocks lie in the low 4 GB of DDR, so their high word is 0.
void FCBlockNode::GenBlocks(const LayerRegs& k) {
  const FcPlan& p = m_plan;
  // A single block is both first and last: it takes the last block's column and table row.
  if (!p.multi_block) return GenLastBlock(k);

  const FcColumn& first = p.columns[kFcFirstBlock];
  const FcColumn& middle = p.columns[kFcMiddleBlock];
  // GenGlobalPara, GenInstForNeedAdd and GenGroupSum read this flag to choose between partial sums
  // and the final format, so it must be right before a batch is generated.
  m_is_last_block = false;
  Fail(GenInstForDataBatch(k, kFcFirstBlock, /*ibd_row=*/1));
  GenSSAddInstImmU(k.in_addr, k.in_high, k.in_addr, first.data_ddr_length);
  GenSSAddInstImmU(k.index_addr, k.in_high, k.index_addr, first.IndexBytes(p.align));

  // With 5 blocks the middle code runs 3 times; with 2 it is left out. The counter sits in
  // k.scratch, which GenInstForDataBatch is not given and so leaves alone.
  if (p.data_blocks > 2) {
    GenGprMoveInstImmU(k.scratch, p.data_blocks - 2);
    const auto next_block = Here();
    // Set inside the loop, because the address sums at its foot leave their carry in this
    // register.
    GenGprMoveInstImm(k.in_high, 0);
    Fail(GenInstForDataBatch(k, kFcMiddleBlock, /*ibd_row=*/1));
    GenSSSubInstImm(k.scratch, k.in_high, k.scratch, 1);
    GenSSAddInstImmU(k.in_addr, k.in_high, k.in_addr, middle.data_ddr_length);
    GenSSAddInstImmU(k.index_addr, k.in_high, k.index_addr, middle.IndexBytes(p.align));
    GenGotoConInst(k.scratch, next_block);
  }
  // The carries above have overwritten the high word, and the last block needs the real one.
  GenGprMoveInstImmU(k.in_high, m_input_addr_high);
  GenLastBlock(k);
}

void FCBlockNode::GenLastBlock(const LayerRegs& k) {
  m_is_last_block = true;
  // Raised only around the last block, so the weight loads of the other blocks take the plain path
  // without a separate bias area.
  m_high_quant_bias = m_op_node.m_binary_ternary_weight && m_op_node.m_calc_type == CalcType::k8Bit;
  Fail(GenInstForDataBatch(k, kFcLastBlock, /*ibd_row=*/0));
  m_high_quant_bias = false;
  GenSSAddInstImmU(k.index_addr, k.in_high, k.index_addr,
                   m_plan.columns[kFcLastBlock].IndexBytes(m_plan.align));
}

// ---- One data batch ----

// Blocks after the first store their results apart from the sums so far, which the accumulation
// then adds them to, in place: the sums end at the output address.
Status FCBlockNode::GenInstForDataBatch(const LayerRegs& k, FcColumnId column, uint32_t ibd_row) {
  const FcColumn& c = m_plan.columns[column];
  // The registers belong to this call alone and are free again when it returns, so every block can
  // draw on the same supply.
  const std::vector<ScopedGpr> gprs = TakeGprs(kBatchRegCount, WorkGprs());
  BatchRegs b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = gprs[i];
  const GprId items = k.pass_items;

  // GenItemLoads counts this copy down. k.pass_items itself must survive, as the calculation, the
  // store and the accumulation all read it.
  GenGprMoveInst(b[10], items);
  RETURN_IF_FAILED(GenGlobalPara(b, ibd_row, c, k.in_addr, k.in_high,
                                 c.need_add_immed ? k.partial_addr : k.out_addr, items));

  // The first index block, and the first load of the block.
  GenGprMoveInstImm(b[kCond], kIndexRamLine);
  // A lone index block is also the last one, which may be shorter.
  GenGprMoveInstImmU(b[kReadCount],
                     c.para_index_blocks == 1 ? c.last_index_length : c.index_length);
  GenGprMoveInst(b[kIndexAddr], k.index_addr);
  GenGprLoadInst(b[kCond], b[kReadCount], b[kIndexAddr], b[kCursor], INTER_BASE_TYPE);
  GenSSAddInstImmU(b[kIndexAddr], b[kParaAddr], b[kIndexAddr], c.index_length);
  // The entries are read out of the GPR RAM next, so the index block has to be there in full.
  Wait(FLAG_REG_GPR_LOAD_DONE);

  GenGprMoveInstImm(b[kCursor], 0);
  GenNextEntry(b);
  GenGprMoveInstImm(b[kBank], 0);
  // When the only index block has a single load, its first load is also its last and covers
  // last_ip_data_len outputs. The size matters for the bias area ahead of the weights.
  const bool only_load = c.para_index_blocks == 1 && c.last_loop_para_load == 1;
  GenInstForHighQuantBias(b, c.has_bias, only_load ? c.last_ip_data_len : c.ip_data_len);
  // The first calculation needs both the input and the first weights. From here on a weight load
  // is always one ahead of the calculation.
  Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  Wait(FLAG_REG_PARA_LOAD_PING_DONE);

  // With 5 index blocks the first call loops 3 times, for blocks 1 to 3, and the second handles
  // block 4 and fetches block 5. GenLastIndexBlock and GenLastLoadCalc then finish block 5. With a
  // single index block only those last two run.
  if (c.para_index_blocks >= 3) GenIndexBlocks(b, c, items, /*is_last=*/false);
  if (c.para_index_blocks >= 2) GenIndexBlocks(b, c, items, /*is_last=*/true);
  GenLastIndexBlock(b, c, items);
  GenLastLoadCalc(b, c, items);
  // The store issued in GenGlobalPara must be complete before the accumulation reads the block's
  // results back from DDR.
  Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE);

  RETURN_IF_FAILED(GenInstForNeedAdd(c, b, /*sum_a_reg=*/k.out_addr,
                                     /*sum_b_reg=*/k.partial_addr, items));
  return kOk;
}

// The loads of the last index block but its last, each computing the one before it. The loop goes
// back to the cursor's step past the length word of the entry before.
void FCBlockNode::GenLastIndexBlock(const BatchRegs& b, const FcColumn& c, GprId batch_reg) {
  // Set here again because with a single index block GenIndexBlocks has not run.
  GenGprMoveInstImmU(b[kReadLen], c.para_data_len);
  GenGprMoveInstImmU(b[kCalcReadLen], c.ip_read_data_len);
  GenGprMoveInstImmU(b[kCalcLen], c.ip_data_len);

  const uint32_t loads = c.last_loop_para_load;
  const bool bias_areas = m_high_quant_bias && c.has_bias;
  // Issues the next load and computes the one that came in before it. The new load must be issued
  // first: the steps after it use b[kParaAddr] and b[kParaLen], which hold its address and length,
  // as work registers.
  const auto gen_load = [&](bool bias_flag, uint32_t outputs, bool in_loop) {
    GenSSAddInstImm(b[kCursor], b[kParaLen], b[kCursor], 1);
    LoopParaLoad(b, c.para_valid_addr, c.para_start_addr);
    if (bias_areas) {
      GenInstForHighQuantBias(b, true, outputs);
    } else {
      GenParaLoadInst(b[kBank], b[kParaLen], b[kParaAddr], 0, DW_MODE_64, true, INTER_BASE_TYPE);
    }
    // LoopParaLoad has just switched b[kBank] to the half being filled, so the other half is the
    // one ready to be read.
    GenSSXorInstImm(b[kCalcAddr], b[kBank], 1);
    GenReadBank(b, c.para_start_addr, b[kCalcAddr]);
    GenCompute(b, bias_flag, batch_reg);
    GenInstForParaRead(b, c.para_valid_addr, batch_reg);
    if (in_loop) GenSSSubInstImm(b[kLoadsLeft], b[kParaLen], b[kLoadsLeft], 1);
    GenParaLoadWait(*this, b[kBank], b[kParaLen]);
  };
  const auto gen_loop = [&](uint32_t count, bool bias_flag) {
    GenGprMoveInstImmU(b[kLoadsLeft], count);
    const auto next_load = Here();
    gen_load(bias_flag, c.ip_data_len, /*in_loop=*/true);
    GenGotoConInst(b[kLoadsLeft], next_load);
  };

  if (!bias_areas) {
    // The first load has been issued before, so `loads - 1` remain: 4 loads make 3 rounds. The
    // last load is left in the RAM for GenLastLoadCalc.
    if (loads > 1) gen_loop(loads - 1, c.has_bias);
    return;
  }
  // The bias area is sized by the number of outputs, and the last load has its own number, so that
  // load cannot share the loop. With 4 loads, 2 go through the loop and the final one is issued
  // apart.
  if (loads >= 3) gen_loop(loads - 2, true);
  if (loads >= 2) gen_load(true, c.last_ip_data_len, /*in_loop=*/false);
}

// The last load of the block, whose reads end the block's calculation.
void FCBlockNode::GenLastLoadCalc(const BatchRegs& b, const FcColumn& c, GprId batch_reg) {
  // No load follows, so the bank is not switched: b[kBank] still names the half with the last load
  // and is used directly. The lengths and addresses are the shorter load's own.
  GenGprMoveInstImmU(b[kReadLen], c.last_para_data_len);
  GenGprMoveInstImmU(b[kReadAddr0], c.last_para_start_addr);
  GenGprMoveInstImm(b[kReadAddr1], 0);
  GenGprMoveInstImmU(b[kValidAddr],
                     m_plan.is_16bit ? c.last_para_valid_addr : c.last_para_start_addr / 2);
  GenGprMoveInstImmU(b[kCalcLen], c.last_ip_data_len);
  GenGprMoveInst(b[kCalcAddr], b[kBank]);
  // The bank must be added before GenCompute, which sets b[kCalcAddr] to 0.
  GenSSAddInst(b[kReadAddr0], b[kParaLen], b[kReadAddr0], b[kCalcAddr]);
  GenCompute(b, c.has_bias, batch_reg);
  GenInstForParaRead(b, c.last_para_valid_addr, batch_reg);
}

// ---- Weight streaming ----

void FCBlockNode::GenNextEntry(const BatchRegs& b) {
  // Reads the address word and then the length word of an entry. b[kParaLen] takes the carry of
  // the step between them and is then overwritten by the length. For an entry at words 6 and 7 the
  // cursor ends on 7.
  GenGprMoveInst(b[kParaAddr], b[kCursor], GPR_RAM_TO_GPR);
  GenSSAddInstImm(b[kCursor], b[kParaLen], b[kCursor], 1);
  GenGprMoveInst(b[kParaLen], b[kCursor], GPR_RAM_TO_GPR);
}

// Leaves the cursor on the length word; the caller moves it on before the next entry.
void FCBlockNode::LoopParaLoad(const BatchRegs& b, uint32_t valid_addr, uint32_t start_addr) {
  // Fetches the next entry, resets the read addresses and switches banks. The caller must issue
  // the load before anything else uses b[kParaLen]; GenReadBank, for one, puts a carry there.
  GenNextEntry(b);
  GenReadAddrReset(b, valid_addr, start_addr);
  GenSSXorInstImm(b[kBank], b[kBank], 1);
}

void FCBlockNode::GenReadAddrReset(const BatchRegs& b, uint32_t valid_addr, uint32_t start_addr) {
  GenGprMoveInstImm(b[kReadAddr1], 0);
  // In 8 bits the valid address is half the start address, so a start of 64 gives 32; in 16 bits
  // the plan supplies it.
  GenGprMoveInstImmU(b[kValidAddr], m_plan.is_16bit ? valid_addr : start_addr >> 1);
}

// The reads take the load in the half that `bank` names.
void FCBlockNode::GenReadBank(const BatchRegs& b, uint32_t start_addr, GprId bank) {
  GenGprMoveInstImmU(b[kReadAddr0], start_addr);
  // The banks lie one address apart: a start address of 10 is read at 10 for bank 0 and at 11 for
  // bank 1.
  GenSSAddInst(b[kReadAddr0], b[kParaLen], b[kReadAddr0], bank);
}

void FCBlockNode::GenCompute(const BatchRegs& b, bool has_bias, GprId batch_reg) {
  // b[kCalcAddr] often carries a bank number between steps. This clears it, so a bank kept there
  // must have been used before the call.
  GenGprMoveInstImm(b[kCalcAddr], 0);
  GenIPCalcInst(b[kCalcAddr], b[kCalcReadLen], b[kCalcLen], batch_reg, m_plan.is_16bit, has_bias,
                /*mode=*/true);
}

// The reads overwrite the condition, read count, weight address and weight length registers. The
// index entry held there must therefore be used up, that is, its load issued, before this runs.
// b[kCalcLen] must hold the number of outputs of the load being read.
void FCBlockNode::GenInstForParaRead(const BatchRegs& b, uint32_t valid_addr, GprId batch_reg) {
  GenKernelReads(*this,
                 {.cond = b[kCond],
                  .reads = b[kReadCount],
                  .quotient = b[kParaAddr],
                  .rest = b[kParaLen],
                  .len = b[kReadLen],
                  .addr0 = b[kReadAddr0],
                  .addr1 = b[kReadAddr1],
                  .valid = b[kValidAddr],
                  .outputs = b[kCalcLen],
                  .rounds = b[kKernelRounds],
                  .reads_left = b[kReadsLeft],
                  .batch = batch_reg},
                 {.is_16bit = m_plan.is_16bit, .valid_addr = valid_addr});
}

// With binary or ternary weights in 8 bit the bias of a load comes ahead of its weights, and has a
// load of its own.
void FCBlockNode::GenInstForHighQuantBias(const BatchRegs& b, bool has_bias, uint32_t outputs) {
  const GprId bank = b[kBank], len = b[kParaLen], addr = b[kParaAddr];
  if (!(m_high_quant_bias && has_bias)) {
    // Without a bias area the whole entry is one load.
    GenParaLoadInst(bank, len, addr, 0, DW_MODE_64, true, INTER_BASE_TYPE);
    return;
  }
  const GprId bias = b[kCond];
  // For 100 outputs the bias takes 400 bytes, hence 7 lines and 448 + 5 = 453 bytes. The weights
  // then start 512 bytes into the entry.
  const uint32_t rows = CeilDiv(kBiasBytes * outputs, kBiasLineBytes);
  const uint32_t bias_len = kBiasLineBytes * rows + kBiasExtraBytes;
  const uint32_t skip = CeilAlign(bias_len, kBiasSkipAlign);
  GenGprMoveInstImmU(bias, bias_len);
  GenParaLoadInst(bank, bias, addr, 0, DW_MODE_64, false, INTER_BASE_TYPE);
  // The entry's length covers bias and weights together, so the skipped part is taken off before
  // the weights are loaded with what remains.
  GenSSSubInstImmU(len, bias, len, skip);
  GenSSAddInstImmU(addr, bias, addr, skip);
  // The weights go behind the bias rows of the same bank. Rows of one bank are two addresses
  // apart, so 7 rows in bank 1 put the weights at 15. The sum leaves its carry in b[kReadCount],
  // and b[kCond] is overwritten too, so callers set both again before using them.
  GenSSAddInstImmU(bias, b[kReadCount], bank, 2 * rows);
  GenParaLoadInst(bias, len, addr, 0, DW_MODE_64, true, INTER_BASE_TYPE);
}

// The index blocks but the last. Each pass of the load loop issues a load and computes the one
// before it; the next index block arrives while the last two loads of this one are computed.
// Before the last index block (`is_last`) this runs once, and brings in the last one.
void FCBlockNode::GenIndexBlocks(const BatchRegs& b, const FcColumn& c, GprId batch_reg,
                                 bool is_last) {
  const auto gen_read_reset = [&] { GenReadAddrReset(b, c.para_valid_addr, c.para_start_addr); };
  // Points the reads at the half that is not being filled. It uses b[kParaLen] for the carry, so
  // it may only follow the issue of the load.
  const auto gen_other_bank = [&] {
    GenSSXorInstImm(b[kCalcAddr], b[kBank], 1);
    GenReadBank(b, c.para_start_addr, b[kCalcAddr]);
  };
  const auto gen_read = [&] { GenInstForParaRead(b, c.para_valid_addr, batch_reg); };

  // The first index block is already in and the last two are dealt with elsewhere, so
  // `para_index_blocks - 2` rounds remain.
  if (!is_last) GenGprMoveInstImmU(b[kIndexBlocksLeft], c.para_index_blocks - 2);
  GenGprMoveInstImmU(b[kReadLen], c.para_data_len);
  GenGprMoveInstImmU(b[kCalcReadLen], c.ip_read_data_len);
  GenGprMoveInstImmU(b[kCalcLen], c.ip_data_len);
  const auto next_index_block = Here();
  // With 8 loads in a block, the first is already under way, the loop issues loads 2 to 7, and the
  // eighth follows after it. The loop tests at its foot, so it needs a count of at least 1, that
  // is, 3 loads or more in a block.
  GenGprMoveInstImmU(b[kLoadsLeft], c.loop_para_load - 2);

  const auto next_load = Here();
  // The cursor rests on the length word of the entry before; this takes it to the next address
  // word.
  GenSSAddInstImm(b[kCursor], b[kParaLen], b[kCursor], 1);
  if (is_last) {
    LoopParaLoad(b, c.para_valid_addr, c.para_start_addr);
  } else {
    gen_read_reset();
    GenNextEntry(b);
    GenSSXorInstImm(b[kBank], b[kBank], 1);
  }
  GenInstForHighQuantBias(b, c.has_bias, c.ip_data_len);
  GenCompute(b, c.has_bias, batch_reg);
  gen_other_bank();
  gen_read();
  if (is_last) GenSSSubInstImm(b[kLoadsLeft], b[kParaLen], b[kLoadsLeft], 1);
  // The load just issued must have arrived before the next round computes it and fills the half
  // that this round has read.
  GenParaLoadWait(*this, b[kBank], b[kParaLen]);
  if (!is_last) GenSSSubInstImm(b[kLoadsLeft], b[kParaLen], b[kLoadsLeft], 1);
  GenGotoConInst(b[kLoadsLeft], next_load);

  // The last load of this index block. Once its entry is in registers, the index block in the GPR
  // RAM is used up and can be overwritten by the next one.
  GenSSAddInstImm(b[kCursor], b[kParaLen], b[kCursor], 1);
  GenNextEntry(b);
  GenSSXorInstImm(b[kBank], b[kBank], 1);
  GenInstForHighQuantBias(b, c.has_bias, c.ip_data_len);

  // This is the length of the block about to be fetched, not of the one being worked on, so the
  // shorter length applies when the last block is next.
  const uint32_t index_bytes = is_last ? c.last_index_length : c.index_length;
  GenGprMoveInstImm(b[kCond], kIndexRamLine);
  GenGprMoveInstImmU(b[kReadCount], index_bytes);
  GenGprLoadInst(b[kCond], b[kReadCount], b[kIndexAddr], b[kParaLen], INTER_BASE_TYPE);
  // Before the last index block there is nothing further to point to, so the address stays.
  if (!is_last) GenSSAddInstImmU(b[kIndexAddr], b[kParaAddr], b[kIndexAddr], index_bytes);

  if (is_last) gen_read_reset();
  // Computes the last load but one while the last load and the next index block arrive.
  GenCompute(b, c.has_bias, batch_reg);
  gen_other_bank();
  if (!is_last) gen_read_reset();
  gen_read();
  // The entry read below comes from the new index block, and the calculation below needs the last
  // load of the old one. Both must be in.
  Wait(FLAG_REG_GPR_LOAD_DONE);
  GenParaLoadWait(*this, b[kBank], b[kParaLen]);

  // The first load of the block just fetched.
  const bool only_load = is_last && c.last_loop_para_load == 1;
  GenGprMoveInstImm(b[kCursor], 0);
  GenNextEntry(b);
  // Keeps the half that holds the old block's last load before the banks are switched. That load
  // is computed below while the new block's first load fills the other half.
  GenGprMoveInst(b[kCalcAddr], b[kBank]);
  GenSSXorInstImm(b[kBank], b[kBank], 1);
  // If the last index block has one load only, its first load is already the short one.
  GenInstForHighQuantBias(b, c.has_bias, only_load ? c.last_ip_data_len : c.ip_data_len);
  if (is_last) gen_read_reset();
  GenReadBank(b, c.para_start_addr, b[kCalcAddr]);
  GenCompute(b, c.has_bias, batch_reg);
  if (!is_last) gen_read_reset();
  gen_read();
  GenParaLoadWait(*this, b[kBank], b[kParaLen]);

  if (is_last) return;
  // The next round finds the state that the first one started from: a new index block in the GPR
  // RAM, its first load in the parameter RAM, and the cursor on that entry's length word.
  GenSSSubInstImm(b[kIndexBlocksLeft], b[kParaLen], b[kIndexBlocksLeft], 1);
  GenGotoConInst(b[kIndexBlocksLeft], next_index_block);
}

// ---- Tables, input loads and the accumulation ----

std::optional<uint32_t> FCBlockNode::ResultUnits(uint32_t outputs, bool partial) const {
  // Partial sums have a fixed size per output, while final results take the consumer's element
  // size. Empty when the consumer's bit mode has no size.
  const std::optional<uint32_t> bytes = partial ? kPointBytes : m_plan.NextElementBytes();
  if (!bytes) return std::nullopt;
  return AlignedUnits(outputs * *bytes, m_plan.align);
}

// Loads the block's table rows and its input, and issues the store of the block's results.
Status FCBlockNode::GenGlobalPara(const BatchRegs& b, uint32_t ibd_row, const FcColumn& c,
                                  GprId in_low, GprId in_high, GprId out_reg, GprId batch_reg) {
  // The low batch registers serve several purposes in turn here: table loads, then input loads,
  // then the operands of the store. Each use sets them afresh.
  const GprId len = b[0], addr = b[1];
  StartTableLoad(addr, len, AddrKind::kIbdRow, ibd_row);
  Wait(FLAG_REG_TABLE_LOAD_DONE);
  // The result is final only when this one block is the whole input. A last block whose results
  // still have to be added stores partial sums as well.
  const bool partial = c.need_add_immed || !m_is_last_block;
  // Row 0 is used when the activation follows directly on the calculation. Where sums are to be
  // added first, the activation has to wait for the accumulation, and row 1 is used.
  StartTableLoad(addr, len, AddrKind::kDoutRow, !c.need_add_immed && c.af_type != NO_AF ? 0 : 1);
  if (c.af_type == BN_SIG_TANH) {
    // Each table load waits for the one before it. The last one started is awaited further down,
    // just before the store.
    Wait(FLAG_REG_TABLE_LOAD_DONE);
    StartTableLoad(addr, len,
                   m_op_node.m_af_type == ActivationType::kTanH ? AddrKind::kTanhTable
                                                                : AddrKind::kSigmoidTable);
  }
  GenItemLoads(b, c, in_low, in_high);

  // The next node's bit mode is examined for partial sums too.
  const std::optional<uint32_t> final_units = ResultUnits(m_plan.output_channel, false);
  const std::optional<uint32_t> units =
      partial ? ResultUnits(m_plan.output_channel, true) : final_units;
  if (!final_units || !units) {
    return LOG_FAILURE(kFcBadNextBitMode, "ERROR: data bit mode set wrong. Return = %d\n",
                       static_cast<int>(m_op_node.m_data_bit_mode));
  }
  const GprId out = b[0], out_len = b[1], height = b[2], width = b[3];
  GenGprMoveInst(out, out_reg);
  GenGprMoveInstImmU(out_len, *units);
  GenGprMoveInstImm(height, 1);
  GenGprMoveInstImmU(width, m_plan.output_channel);
  Wait(FLAG_REG_TABLE_LOAD_DONE);

  // The settings for partial sums: no conversion and batch norm only, so that the values can still
  // be added. A final result gets its conversion, activation and upload below.
  StoreOptions store{.bond = 1,
                     .output_mode = OUT_INTER_TEMP_MODE,
                     .quant_mode = OUT_NO_QUANT,
                     .data_mode = FC_MODE,
                     .af_type = ONLY_BATCH_NORM,
                     .report_flag = true};
  if (!partial) {
    store.quant_mode = m_quant_mode_dout;
    store.quant_delta = m_quant_delta_dout;
    store.af_type = c.af_type;
    store.upload_flag = m_need_upload;
  }
  // The store is issued ahead of the calculation that feeds it. GenInstForDataBatch waits for its
  // end after the last load.
  GenDataStoreInst({out, out_len, height, width, batch_reg}, store);
  return kOk;
}

// The items of the pass go into the input buffer two units apart, in groups of 16 that each take
// 32 units for every line of an item. The last item reports.
void FCBlockNode::GenItemLoads(const BatchRegs& b, const FcColumn& c, GprId in_low, GprId in_high) {
  // The caller must have put the number of items, at least 1, in b[10]. It is used up here.
  const GprId ram_addr = b[0], len = b[1], ddr_low = b[2], ddr_high = b[3], group_left = b[4];
  const GprId offset = b[5], items_left = b[10], last_group = b[11], cond = b[15];
  const LoadRegs regs{ram_addr, len, ddr_low, ddr_high, offset};
  const LoadOptions load{.in_mode = IN_INTER_TEMP_MODE,
                         .quant_mode = m_quant_mode_ibd,
                         .quant_delta = m_quant_delta_ibd,
                         .data_mode = FC_MODE};
  // Sixteen items advance the address by 32 units, one line. With ip_read_data_len 4 the gap is
  // 96, so that the next group starts 128 units on, past all 4 lines.
  const uint32_t gap = kLoadLineUnits * (c.ip_read_data_len - 1);

  GenGprMoveInstImmU(len, c.data_ddr_length);
  GenGprMoveInst(ddr_low, in_low);
  GenGprMoveInst(ddr_high, in_high);
  GenGprMoveInstImm(offset, 0);
  GenGprMoveInstImm(ram_addr, 0);

  const auto next_group = Here();
  // At least one item is always left at the head of the loop, and exactly one leads to the tail.
  // For 20 items, 16 are loaded, then the gap is skipped over, then 3, then the last one. For 17
  // the second round goes straight to the tail.
  GenSSEqInstImm(cond, items_left, 1);
  auto* tail = GenGotoConInst(cond);
  // The group starts out as a full one that is not the last. With 16 items or fewer left these
  // values are replaced: all but one item are loaded here, and the one kept back goes to the tail.
  GenSSGtInstImm(cond, items_left, kItemGroup);
  GenGprMoveInstImmU(group_left, kItemGroup);
  GenGprMoveInstImm(last_group, 0);
  auto* split = GenGotoConInst(cond);
  GenSSSubInstImm(group_left, cond, items_left, 1);
  GenGprMoveInstImm(last_group, 1);
  Land(split);
  GenSSSubInst(items_left, cond, items_left, group_left);

  const auto next_item = Here();
  GenDataLoadInst(regs, load);
  GenSSSubInstImm(group_left, offset, group_left, 1);
  GenSSAddInstImm(ram_addr, offset, ram_addr, kItemRamStep);
  GenSSAddInstImmU(ddr_low, offset, ddr_low, m_plan.ddr_offset);
  GenGotoConInst(group_left, next_item);
  // The item kept back belongs to the same group, so the last group must not be followed by the
  // gap.
  GenSSEqInstImm(cond, last_group, 1);
  auto* no_gap = GenGotoConInst(cond);
  GenSSAddInstImmU(ram_addr, offset, ram_addr, gap);
  Land(no_gap);
  GenGotoInst(next_group);

  Land(tail);
  // One report, from the last item, stands for all the loads. GenInstForDataBatch waits for it
  // before the first calculation.
  LoadOptions last = load;
  last.report_flag = true;
  GenDataLoadInst(regs, last);
}

// Adds the block's results B to the sums so far A, item by item and in groups of 16384 outputs,
// and stores the sums over A. With an activation the sums pass through the vector unit once more.
Status FCBlockNode::GenInstForNeedAdd(const FcColumn& c, const BatchRegs& b, GprId sum_a_reg,
                                      GprId sum_b_reg, GprId batch_reg) {
  // Relies on the order of the enum: activation types above ONLY_BATCH_NORM need the second trip
  // through the vector unit.
  const bool with_af = c.af_type > ONLY_BATCH_NORM;
  if (!c.need_add_immed) return kOk;

  const GprId len = b[0], addr = b[1];
  StartTableLoad(addr, len, AddrKind::kIbdRow, 2);
  Wait(FLAG_REG_TABLE_LOAD_DONE);
  StartTableLoad(addr, len, AddrKind::kDoutRow, with_af || m_is_last_block ? 2 : 1);
  Wait(FLAG_REG_TABLE_LOAD_DONE);

  const GprId sum_a = b[2], sum_b = b[5], items_left = b[11], groups_left = b[12], out = b[13];
  const GprId carry = b[10];
  GenGprMoveInst(sum_a, sum_a_reg);
  GenGprMoveInst(sum_b, sum_b_reg);
  // The output starts where the sums so far start, so the new sums overwrite them. GenGroupSum
  // loads a group's operands before it stores over them.
  GenGprMoveInst(out, sum_a_reg);
  GenGprMoveInst(items_left, batch_reg);

  const auto next_item = Here();
  GenSSSubInstImm(items_left, carry, items_left, 1);
  // Covers the full groups only; the remainder always goes through the call below. For 40000
  // outputs that is 2 groups of 16384 and a last one of 7232.
  if (m_plan.output_group_num > 1) {
    GenGprMoveInstImmU(groups_left, m_plan.output_group_num - 1);
    GenGprMoveInstImm(b[4], 0);
    // Each full group's store, addition and activation leave other values in B0, B1 and B3, so
    // these loads' registers are set again at the head of every group, not once before the first.
    const auto next_group = Here();
    GenGprMoveInstImm(b[0], 0);
    GenGprMoveInstImmU(b[1], CeilAlign(kPartialGroupBytes, m_plan.align));
    GenGprMoveInstImm(b[3], 0);
    GenSSSubInstImm(groups_left, carry, groups_left, 1);
    RETURN_IF_FAILED(GenGroupSum(b, kFcGroupOutputs, /*last_group=*/false, with_af, c.af_a));
    GenGotoConInst(groups_left, next_group);
  }
  RETURN_IF_FAILED(
      GenGroupSum(b, m_plan.last_group_output_channel, /*last_group=*/true, with_af, c.af_a));
  GenGotoConInst(items_left, next_item);
  return kOk;
}

// The two halves of the group's partial sums, side by side in the lanes; the last group loads
// them from the start of the buffer and moves the sources past them.
void FCBlockNode::GenPartialSumLoads(const BatchRegs& b, uint32_t sum_bytes, bool last_group) {
  // For a full group the caller has set the buffer address, length and zero registers. For the
  // last group they are set here, with that group's own length.
  const GprId ram_addr = b[0], len = b[1], sum_a = b[2], zero = b[3], offset = b[4], sum_b = b[5];
  const GprId carry = b[10];
  if (last_group) {
    GenGprMoveInstImm(ram_addr, 0);
    GenGprMoveInstImmU(len, sum_bytes);
    GenGprMoveInstImm(zero, 0);
    GenGprMoveInstImm(offset, 0);
  }
  const LoadOptions operand{.mask = 4, .data_mode = VECTOR_512_MODE};
  // Sums A take the first lanes and B those from 4 on, so both can share one buffer address. Only
  // the second load reports, and the wait for it covers the pair.
  GenDataLoadInst({ram_addr, len, sum_a, zero, offset}, operand);
  LoadOptions second = operand;
  second.mask_start = 4;
  second.report_flag = true;
  GenDataLoadInst({ram_addr, len, sum_b, zero, offset}, second);
  if (last_group) {
    // Takes both sources to the next item's row, over the alignment padding as well. For a full
    // group GenGroupSum does this itself.
    GenSSAddInst(sum_a, carry, sum_a, len);
    GenSSAddInst(sum_b, carry, sum_b, len);
  }
}

// Sends the sum from the vector unit back into the input buffer, so that the activation can take
// it as an operand. The sum is put at buffer address 1, as the operands are at 0. The store is
// issued before the addition that feeds it, which GenGroupSum adds afterwards.
void FCBlockNode::GenSumRoundTrip(const BatchRegs& b, uint32_t outputs, uint32_t sum_bytes,
                                  bool last_group) {
  const GprId ram_addr = b[0], len = b[1], zero = b[3], offset = b[4], units = b[6];
  // The last group moves just the bytes of its outputs, without the padding that its DDR row has.
  const uint32_t m2m_bytes = last_group ? kPointBytes * outputs : sum_bytes;
  const uint32_t m2m_units =
      last_group ? CeilDiv(kPointBytes * outputs, kUnitBytes) : sum_bytes / kUnitBytes;
  GenGprMoveInstImm(ram_addr, 1);
  GenGprMoveInstImmU(len, outputs);
  GenGprMoveInstImmU(units, m2m_units);
  GenDataStoreInst({zero, units, ram_addr, len},
                   {.bond = 1, .output_mode = OUT_M2M_DIRECT_MODE, .data_mode = VECTOR_512_MODE});
  GenGprMoveInstImm(ram_addr, 1);
  GenGprMoveInstImmU(len, m2m_bytes);
  GenGprMoveInstImm(units, 0);
  GenGprMoveInstImm(zero, 0);
  GenGprMoveInstImm(offset, 0);
  // The operand loads must have finished before this load is issued. The arrival of the sum itself
  // is awaited in GenGroupSum, on the other load flag.
  Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  GenDataLoadInst({ram_addr, len, units, zero, offset}, {.in_mode = IN_M2M_DIRECT_MODE,
                                                         .mask = 4,
                                                         .data_mode = VECTOR_512_MODE,
                                                         .report_flag = true});
}

// Adds one group of outputs and stores the sum. Without an activation this is a load, a store and
// an addition. With one, the sum makes a round trip through the input buffer before the activation
// and the final store. Afterwards the sources and the output address point to the next group, or
// after the last group to the next item.
Status FCBlockNode::GenGroupSum(const BatchRegs& b, uint32_t outputs, bool last_group, bool with_af,
                                int32_t af_a) {
  const GprId ram_addr = b[0], len = b[1], sum_a = b[2], zero = b[3], sum_b = b[5];
  const GprId units = b[6], carry = b[10], out = b[13];
  const uint32_t align = m_plan.align;
  const uint32_t sum_bytes =
      last_group ? CeilAlign(kPointBytes * outputs, align) : CeilAlign(kPartialGroupBytes, align);

  GenPartialSumLoads(b, sum_bytes, last_group);

  const std::optional<uint32_t> result_units = ResultUnits(outputs, !m_is_last_block);
  if (!result_units) {
    if (with_af) {
      return LOG_FAILURE(kFcBadNextBitMode, "ERROR: data bit mode set wrong. Return = %d\n",
                         static_cast<int>(m_op_node.m_data_bit_mode));
    }
    return LOG_FAILURE(kFcBadNextBitMode,
                       last_group ? "ERROR: FC data bit mode is wrong. Return = %d.\n"
                                  : "ERROR: data bit mode set wrong. Return = %d.\n",
                       static_cast<int>(m_op_node.m_data_bit_mode));
  }
  StoreOptions store{.bond = 1, .data_mode = VECTOR_512_MODE};
  // Only the last block's sums take the consumer's format. Sums of earlier blocks are added to
  // again, so they stay unconverted.
  if (m_is_last_block) {
    store.quant_mode = m_quant_mode_dout;
    store.quant_delta = m_quant_delta_dout;
  }
  // Here ram_addr and len serve as the height and width of the result. They are set on every use,
  // since the steps before leave other values in them.
  const auto gen_result_store = [&](bool report, bool upload) {
    GenGprMoveInstImm(ram_addr, 1);
    GenGprMoveInstImmU(len, outputs);
    GenGprMoveInstImmU(units, *result_units);
    StoreOptions result = store;
    result.report_flag = report;
    result.upload_flag = upload;
    GenDataStoreInst({out, units, ram_addr, len}, result);
  };
  // The store that takes the sum must have been issued before this. `done` names the flags to wait
  // for and has to match what that store, or the round trip, raises.
  const auto gen_add = [&](FlagBits done) {
    GenGprMoveInstImmU(zero, outputs);
    GenGprMoveInstImm(ram_addr, 0);
    GenVVEAddInst(zero, ram_addr, 1);
    Wait(done);
  };
  // The step follows the size of the stored result, not that of the sums. One-byte results move
  // the output more slowly than the 32-bit sources, so it falls behind them and overwrites only
  // sums already read.
  const uint32_t out_step = kUnitBytes * *result_units;

  if (!with_af) {
    const bool upload = last_group && m_is_last_block && m_need_upload;
    // Only the last group's store reports, so only there does the wait below include
    // FLAG_REG_DOUT_DOUT_DONE.
    gen_result_store(last_group, upload);
    if (last_group) GenSSAddInstImmU(out, carry, out, out_step);
    Wait(FLAG_REG_DATA_LOAD_PING_DONE);
    gen_add(last_group ? Bits(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE)
                       : Bits(FLAG_REG_DOUT_DONE));
    if (!last_group) {
      GenSSAddInstImmU(sum_a, carry, sum_a, kPartialGroupBytes);
      GenSSAddInstImmU(sum_b, carry, sum_b, kPartialGroupBytes);
      GenSSAddInstImmU(out, carry, out, out_step);
    }
    return kOk;
  }

  // The sum goes back into the input buffer, and through the vector unit with the activation.
  GenSumRoundTrip(b, outputs, sum_bytes, last_group);
  // Waits until the sum has left the vector unit and is back in the input buffer, where the
  // activation will read it.
  gen_add(Bits(FLAG_REG_DOUT_DONE, FLAG_REG_DATA_LOAD_PONG_DONE));
  // In the last block each group's store reports, and uploads if asked to; in earlier blocks only
  // the last group's reports. The waits below follow the same rule.
  gen_result_store(m_is_last_block || last_group, m_is_last_block && m_need_upload);
  if (last_group) GenSSAddInstImmU(out, carry, out, out_step);
  // The arguments of GenAfInst, which it finds in b[0] and b[1]: the number of outputs, and buffer
  // address 1, where the round trip put the sum.
  GenGprMoveInstImmU(ram_addr, outputs);
  GenGprMoveInstImm(len, 1);
  RETURN_IF_FAILED(GenAfInst(b, af_a));

  if (!last_group) {
    // In the last input block a full group's store reports as well. Its flag is taken down here:
    // left up, it would let the last group's wait return before that group's data is out.
    if (m_is_last_block) {
      Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE);
    } else {
      Wait(FLAG_REG_DOUT_DONE);
    }
    GenSSAddInstImmU(sum_a, carry, sum_a, kPartialGroupBytes);
    GenSSAddInstImmU(sum_b, carry, sum_b, kPartialGroupBytes);
    GenSSAddInstImmU(out, carry, out, out_step);
  } else {
    Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE);
  }
  return kOk;
}

// The activation of the op node, on the sums in the vector unit.
Status FCBlockNode::GenAfInst(const BatchRegs& b, int32_t af_a) {
  // b[0] and b[1] must hold the length and the source address. The two table bounds overwrite b[6]
  // and b[3], the latter being the zero register of the partial sum loads.
  const GprId len = b[0], src = b[1], upper = b[6], lower = b[3];
  switch (m_op_node.m_af_type) {
    case ActivationType::kNone:
      return kOk;
    case ActivationType::kReLU:
    case ActivationType::kPReLU:
    case ActivationType::kAbs:
      // One instruction serves all three types; af_a from the plan is what it receives to tell
      // them apart.
      GenVReluInstImm(len, src, 0, af_a);
      return kOk;
    case ActivationType::kSigmoid:
    case ActivationType::kTanH:
      // The bounds are 4096 and -4096 for tanh, that is 1.0 and -1.0, and 4096 and 0 for sigmoid.
      GenGprMoveInstImm(upper, kLutOne);
      GenGprMoveInstImm(lower, m_op_node.m_af_type == ActivationType::kTanH ? -kLutOne : 0);
      GenVLutInst(len, src, 0, upper, lower, kLutRange);
      return kOk;
    default:
      return LOG_FAILURE(kFcBadActivation, "Active function type is not correct! return = %d",
                         static_cast<int>(m_op_node.m_af_type));
  }
}

}  // namespace tarlen
