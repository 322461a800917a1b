#include "encoder/inst_encoder.h"

#include <bit>

#include "encoder/word_layouts.h"
#include "global/log.h"

#define ENCODER_TRACE(...) LOG_TRACE(IsModuleFlagSet(DebugModule::kNet2Asm), __VA_ARGS__)

namespace tarlen {
namespace {

constexpr uint32_t kOpcodeHighBit = 6;
constexpr uint32_t kCheckBit = 63;
constexpr uint32_t kMaxFieldBits = 32;

uint32_t LowHalf(uint64_t word) { return static_cast<uint32_t>(word); }
uint32_t HighHalf(uint64_t word) { return static_cast<uint32_t>(word >> 32); }

Status LabelGotoAddr(std::span<InstructionBase* const> insts) {
  for (InstructionBase* inst : insts) {
    if (!inst->IsJump()) continue;
    if (!inst->GetTarget())
      return LOG_FAILURE(kJumpWithoutTarget, "ERROR: goto or goto_con: destination is null\n");
    inst->SetTargetAddr(inst->GetTarget()->GetAddr());
  }
  return kOk;
}

// The detection instructions report the failure in a form of their own.
Status FailWithoutBuffer(const InstructionBase& inst) {
  LOG_ERROR("ERROR: SetField: null ptr\n");
  const Status status = RUN_FAILURE(kInvalidParameter);
  if (inst.As<SortInst>() || inst.As<NmsInst>() || inst.As<FilterInst>())
    return LOG_FAILURE(kFailure, "ERROR: %s:opcode\n", ClassName(inst.GetOpcode()));
  return RUN_FAILURE(status);
}

}  // namespace

Status InstEncoder::CodeInstSet(std::span<InstructionBase* const> insts) {
  RETURN_IF_FAILED(ResolveAddresses(insts, 1));
  m_word_index = 0;
  RETURN_IF_FAILED(CheckRoom(insts.size()));
  for (const InstructionBase* inst : insts) {
    const int position = static_cast<int>(m_word_index);
    ENCODER_TRACE("InstructionParse[%d]:current opcode is 0x%x\n", position,
                  static_cast<uint32_t>(inst->GetOpcode()));
    RETURN_IF_FAILED(Visit(*inst));
    ENCODER_TRACE("after: m_instruction_data[%d] is 0x%x, m_instruction_data[%d] is 0x%x\n",
                  2 * position, LowHalf(m_words[position]), 2 * position + 1,
                  HighHalf(m_words[position]));
  }
  return kOk;
}

Status InstEncoder::CodeInstSet(InstructionBase* first) {
  InstStream insts;
  for (InstructionBase* inst = first; inst; inst = inst->GetNext()) insts.push_back(inst);
  RETURN_IF_FAILED(ResolveAddresses(insts, kInstructionBytes));
  RETURN_IF_FAILED(CheckRoom(insts.size()));
  for (const InstructionBase* inst : insts) RETURN_IF_FAILED(Visit(*inst));
  return kOk;
}

Status InstEncoder::SetField(uint32_t value, uint32_t lo, uint32_t hi, uint64_t& out) {
  if (lo > hi || hi > kCheckBit || hi - lo >= kMaxFieldBits)
    return LOG_FAILURE(kIllegalBitRange, "ERROR: SetField: illegal bit pos [%d, %d]\n", lo, hi);
  // The check value is odd parity; the word holds its complement.
  if (lo == kCheckBit) value ^= 1;
  out = (value & ((uint64_t{2} << (hi - lo)) - 1)) << lo;
  return kOk;
}

Status InstEncoder::ResolveAddresses(std::span<InstructionBase* const> insts,
                                     uint32_t addr_step) const {
  for (uint32_t position = 0; position < insts.size(); ++position)
    insts[position]->SetAddr(m_base_addr + position * addr_step);
  return LabelGotoAddr(insts);
}

// A buffer that was never set is left to the first visit, which has its own messages for that.
Status InstEncoder::CheckRoom(size_t word_count) const {
  if (!m_words.data() || m_word_index + word_count <= m_words.size()) return kOk;
  return LOG_FAILURE(kInvalidParameter, "ERROR: instruction buffer is too small\n");
}

Status InstEncoder::Visit(const InstructionBase& inst) {
  std::optional<WordLayout> layout = GetWordLayout(inst);
  if (!layout) return LOG_FAILURE(kNotAnInstruction, "ERROR:visit:InstructionBase\n");
  if (!m_words.data()) return FailWithoutBuffer(inst);
  layout->insert(layout->begin(),
                 {"opcode", 0, kOpcodeHighBit, static_cast<uint32_t>(inst.GetOpcode())});

  constexpr char kWordTrace[] = "%s:Inst_64bit_buffer[0] (0x%x), Inst_64bit_buffer[1] (0x%x)\n";
  const char* name = ClassName(inst.GetOpcode());
  uint64_t word = 0;
  uint64_t placed = 0;
  for (const auto& [label, lo, hi, value] : *layout) {
    if (inst.As<GotoInst>() && lo > kOpcodeHighBit)
      ENCODER_TRACE("GotoInst:inst_addr_goto is 0x%x, inst_addr_current is 0x%x\n",
                    inst.GetTargetAddr(), inst.GetAddr());
    ENCODER_TRACE("%s:%s is 0x%x\n", name, label, value);
    RETURN_IF_FAILED(SetField(value, lo, hi, placed));
    word |= placed;
    ENCODER_TRACE(kWordTrace, name, LowHalf(word), HighHalf(word));
  }

  const int ones = std::popcount(word);
  const int check = 1 - ones % 2;
  ENCODER_TRACE("%s:bit_num is %d, check bit is %d\n", name, ones, check);
  RETURN_IF_FAILED(SetField(check, kCheckBit, kCheckBit, placed));
  word |= placed;
  ENCODER_TRACE(kWordTrace, name, LowHalf(word), HighHalf(word));
  m_words[m_word_index++] = word;
  return kOk;
}

Status EncodeProgram(std::span<InstructionBase* const> insts, ByteWriter& out) {
  std::vector<uint64_t> words(insts.size());
  InstEncoder encoder;
  encoder.SetInstructionBuffer(words);
  RETURN_IF_FAILED(encoder.CodeInstSet(insts));
  for (const uint64_t word : words) out.Put(kInstructionBytes, word);
  return kOk;
}

}  // namespace tarlen
