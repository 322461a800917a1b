// The report of boxes: a header with the number of valid values of each class, then class after
// class its lines, one pitch apart whatever their length. Inside the box loop each pass writes one
// class. A report by lines has no header.

#include "instblocknode/core/report/report_block_node.h"
#include "instblocknode/framework/control.h"

namespace tarlen {
namespace {

constexpr uint32_t kSliceBytes = kSlicePoints * kPointBytes;
constexpr uint32_t kHeaderAlign = 32;

void GenSkipHeader(GprVariable& offset, const GprVariable& header_bytes, GprVariable& aligned) {
  aligned = (header_bytes + kHeaderAlign - 1) / kHeaderAlign * kHeaderAlign;
  offset = offset + aligned;
}

}  // namespace

void ReportBlockNode::GenInstForBboxReport() {
  {
    auto [row_bytes, row_units, step] = Variables<3>();
    row_bytes = kSliceBytes;
    row_units = kSliceBytes / kUnitBytes;
    step = 1;
    GenConfigSetInst(row_bytes, CONFIG_IBD_DIN_WIDTH);
    GenConfigSetInst(row_units, CONFIG_IBD_ALIGN_BYTES);
    GenConfigSetInst(step, CONFIG_IBD_W_STEP);
  }

  auto [input_addr, offset, base_low, base_high, scratch] = Variables<5>();
  input_addr.Id();
  AssignInputAddr(input_addr, IsInputBatched() ? scratch.Id() : kNoGpr);
  offset = 0;
  scratch = AddrWord();
  GenGprMoveInst(base_low, scratch, GPR_RAM_TO_GPR);
  base_high.Id();
  GenGprMoveInst(base_high, scratch + 1, GPR_RAM_TO_GPR);
  GenConfigSetInst(base_low, CONFIG_RESULT_ADDR_LOW);
  GenConfigSetInst(base_high, CONFIG_RESULT_ADDR_HIGH);

  if (!m_plan.by_lines)
    IsInBoxLoop() ? GenLengthHeaderWord(offset, base_low, base_high) : GenLengthHeader(offset);
  if (IsInBoxLoop()) {
    auto [word, earlier_boxes] = Variables<2>();
    word = gpr_ram::kBoxCount;
    GenGprMoveInst(earlier_boxes, word, GPR_RAM_TO_GPR);
    input_addr = input_addr + earlier_boxes;
    input_addr = (input_addr + m_plan.align - 1) / m_plan.align * m_plan.align;
  }
  IsInBoxLoop() ? GenLinesOfThisClass(input_addr, offset)
                : GenLinesOfAllClasses(input_addr, offset);
  if (!m_plan.by_lines) return;

  GenSSAddInst(base_low, scratch, base_low, offset);
  base_high = scratch + base_high;
  scratch = AddrWord();
  GenGprMoveInst(scratch, base_low, GPR_TO_GPR_RAM);
  GenGprMoveInst(scratch + 1, base_high, GPR_TO_GPR_RAM);
}

// The lengths stand at the start of the GPR RAM.
void ReportBlockNode::GenLengthHeader(GprVariable& offset) {
  auto [bytes, line, aligned] = Variables<3>();
  bytes = m_plan.channels * sizeof(uint32_t);
  line = 0;
  GenGprStoreInst(offset, bytes, line, true);
  Wait(FLAG_REG_GPR_STORE_DONE);
  GenSkipHeader(offset, bytes, aligned);
}

// The GPR RAM moves whole lines, so the line with this pass's word is read, changed and written.
void ReportBlockNode::GenLengthHeaderWord(GprVariable& offset, GprVariable& base_low,
                                          GprVariable& base_high) {
  const GprVariable pass(*this, REG_FLX_LOOP_COUNT);
  auto [line, line_bytes, a, b, length, bytes, aligned, pitch] = Variables<8>();
  line = gpr_ram::LineOf(gpr_ram::kBoxHeaderLine);
  line_bytes = gpr_ram::kLineBytes;
  b = pass * sizeof(uint32_t);
  GenSSAddInst(base_low, a, base_low, b);
  base_high = a + base_high;
  base_low = base_low / gpr_ram::kLineBytes * gpr_ram::kLineBytes;
  GenGprLoadInst(line, line_bytes, base_low, base_high, NO_BASE_TYPE);
  Wait(FLAG_REG_GPR_LOAD_DONE);

  a = pass + 0;
  GenGprMoveInst(length, a, GPR_RAM_TO_GPR);
  GenSSDivInstImm(a, b, pass, gpr_ram::kLineWords);
  b = b + gpr_ram::kBoxHeaderLine;
  GenGprMoveInst(b, length, GPR_TO_GPR_RAM);
  bytes = gpr_ram::kLineBytes;
  b = offset + a * gpr_ram::kLineBytes;
  GenGprStoreInst(b, bytes, line, true);
  Wait(FLAG_REG_GPR_STORE_DONE);

  bytes = m_plan.channels * sizeof(uint32_t);
  GenSkipHeader(offset, bytes, aligned);
  a = PitchWord();
  GenGprMoveInst(pitch, a, GPR_RAM_TO_GPR);
  offset = offset + pitch * pass * m_plan.height;
}

void ReportBlockNode::GenLinesOfThisClass(GprVariable& input_addr, GprVariable& offset) {
  if (m_plan.channels == 0) {
    return Fail(LOG_FAILURE(
        kFailure, "ERROR: RUN FAILURE in line %d. m_inputChannel can not equal to 0\n", __LINE__));
  }
  Control lines(*this);
  auto [line, word, length, more_lines, is_last] = Variables<5>();
  line = 0;
  if (m_plan.channels == 1)
    word = 0;
  else
    word = GprVariable(*this, REG_FLX_LOOP_COUNT) + 0;
  GenGprMoveInst(length, word, GPR_RAM_TO_GPR);
  word.Release();

  lines.InitWhile();
  more_lines = m_plan.height > line;
  lines.BeginWhile(more_lines);
  is_last = line == m_plan.height - 1;
  GenInstForBboxOneLine(input_addr, length, offset, is_last);
  line += 1;
  lines.EndWhile();
}

void ReportBlockNode::GenLinesOfAllClasses(GprVariable& input_addr, GprVariable& offset) {
  Control lines(*this), classes(*this);
  auto [line, word, class_count, class_index, more_classes, length, more_lines, is_last] =
      Variables<8>();
  line = 0;
  if (LinesHaveFixedLength()) {
    class_count = m_plan.channels;
  } else {
    word = gpr_ram::kLastFilledBoxPass;
    GenGprMoveInst(class_count, word, GPR_RAM_TO_GPR);
    word.Release();
  }

  class_index = 0;
  classes.InitWhile();
  more_classes = class_count > class_index;
  classes.BeginWhile(more_classes);
  if (LinesHaveFixedLength()) {
    length = m_plan.width;
  } else {
    word = class_index + 0;
    GenGprMoveInst(length, word, GPR_RAM_TO_GPR);
    word.Release();
  }

  lines.InitWhile();
  more_lines = m_plan.height > line;
  lines.BeginWhile(more_lines);
  {
    const GprVariable is_last_line = line == m_plan.height - 1;
    const GprVariable is_last_class = class_count - 1 == class_index;
    GenSSAndInst(is_last, is_last_class, is_last_line);
  }
  GenInstForBboxOneLine(input_addr, length, offset, is_last);
  line += 1;
  lines.EndWhile();

  line = 0;
  class_index += 1;
  classes.EndWhile();
}

void ReportBlockNode::GenInstForBboxOneLine(GprVariable& input_addr, const GprVariable& length,
                                            GprVariable& offset, const GprVariable& is_last) {
  Control branch(*this);
  auto [scratch, is_empty, pitch] = Variables<3>();
  scratch = 0;
  is_empty = length == 0;
  branch.If(is_empty);
  input_addr = input_addr + InputLineBytes();
  branch.Else();
  GenLineCopy(input_addr, length, offset, is_last, scratch);
  branch.Endif();

  scratch = PitchWord();
  GenGprMoveInst(pitch, scratch, GPR_RAM_TO_GPR);
  offset = offset + pitch;
  branch.If(is_last);
  scratch = gpr_ram::kBoxLinePitch;
  GenGprMoveInst(scratch, pitch, GPR_TO_GPR_RAM);
  branch.Endif();
}

// Full slices, then a last one of 1 to 16384 values, all through the ping half.
void ReportBlockNode::GenLineCopy(GprVariable& input_addr, const GprVariable& length,
                                  const GprVariable& offset, const GprVariable& is_last,
                                  const GprVariable& zero) {
  Control control(*this);

  auto [full_slices, last_length, condition, bytes, rows, units, store_addr, slice_length, slice] =
      Variables<9>();
  const auto load = [&](GprId load_bytes) {
    GenDataLoadInst({zero, load_bytes, input_addr, zero, zero}, kLoad);
    Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  };
  const auto store = [&](const StoreRegs& regs, bool last) {
    GenDataStoreInst(regs,
                     {.data_mode = VECTOR_512_MODE, .report_flag = last, .upload_flag = true});
    GenVNopInst(regs.width, zero, 0);
    Wait(last ? Bits(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE) : Bits(FLAG_REG_DOUT_DONE));
  };

  full_slices.Id();
  GenSSDivInstImm(full_slices, last_length, length, kSlicePoints);
  condition = last_length == 0;
  control.If(condition);
  full_slices -= 1;
  last_length = kSlicePoints;
  control.Endif();
  condition.Release();

  bytes = kSliceBytes;
  rows = 1;
  units = (bytes + (kUnitBytes - 1)) / kUnitBytes;
  GenConfigSetInst(zero, CONFIG_DOUT_REST_BYTE);
  store_addr = offset;
  slice_length = kSlicePoints;

  slice = 0;
  control.InitWhile();
  condition = full_slices > slice;
  control.BeginWhile(condition);
  load(bytes);
  store({store_addr, units, rows, slice_length}, false);
  slice += 1;
  input_addr = input_addr + kSliceBytes;
  store_addr = store_addr + kSliceBytes;
  control.EndWhile();
  condition.Release();
  slice.Release();

  bytes = last_length * kPointBytes;
  units = (bytes + (kUnitBytes - 1)) / kUnitBytes;
  {
    const ScopedGpr rest = TakeGpr();
    GenConfig(CONFIG_DOUT_REST_BYTE, rest, 0);
  }
  load(bytes);
  control.If(is_last);
  store({store_addr, units, rows, last_length}, true);
  control.Else();
  store({store_addr, units, rows, last_length}, false);
  control.Endif();

  input_addr = input_addr - full_slices * kSlicePoints * kPointBytes + InputLineBytes();
}

// The rows of a wide tensor; the lengths of box lines are in GPR RAM.
bool ReportBlockNode::LinesHaveFixedLength() const {
  return m_plan.by_lines && !m_op_node.m_prev_nodes.empty() && !ReadsDecodedBoxes();
}

uint32_t ReportBlockNode::InputLineBytes() const {
  return LinesHaveFixedLength() ? CeilAlign(m_plan.width * kPointBytes, m_plan.align)
                                : m_op_node.m_detection.result_line_size;
}

}  // namespace tarlen
