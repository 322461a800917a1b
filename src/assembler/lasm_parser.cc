/*
 * Drives the assembly of one file: the lexer cuts it into tokens, GenInstruction turns them into
 * instructions held by the emitter, and the jumps get their targets last. ReadStatement takes
 * operands from the same lexer, so after each statement the next token must start a new one.
 * Labels and jumps hold plain pointers to the emitter's instructions and are reset together with
 * it.
 */
#include "assembler/lasm_parser.h"

#include <fstream>
#include <sstream>

#include "assembler/lasm_statements.h"
#include "assembler/lasm_status.h"
#include "global/log.h"

namespace tarlen {

Status LASMParser::Parse(const std::string& path, InstStream& insts) {
  LOG_TRACE(IsModuleFlagSet(DebugModule::kLasm) && g_dump_flag, "begin parse lasm\n");
  m_lexer = std::make_unique<LASMLexer>();
  m_insts = std::make_unique<InstEmitter>();
  m_label_map.clear();
  m_jumps.clear();

  RETURN_IF_FAILED(m_lexer->GenTokenFromLasmFile(path));
  RETURN_IF_FAILED(GenInstruction());
  // Reached only when every statement and jump succeeded, so a failed parse leaves `insts`
  // untouched.
  m_insts->AppendInstList(insts);
  DumpInstructions();
  return kOk;
}

// A statement is an optional label, a mnemonic and the operands that the mnemonic reads itself.
Status LASMParser::GenInstruction() {
  const bool traced = IsTracing(DebugModule::kLasm);
  for (const LasmToken* token = m_lexer->GetNextToken(); token; token = m_lexer->GetNextToken()) {
    const LasmToken* label = nullptr;
    if (token->m_type == TOKEN_LABEL) {
      label = token;
      if (m_label_map.contains(label->m_str))
        return LOG_FAILURE(kLasmLabelTwice, "Lable error:%s, at[%d , %d]", label->m_str.c_str(),
                           label->m_row, label->m_col);
      token = m_lexer->GetNextToken();
      if (!token) return LOG_FAILURE(kLasmSyntaxError, "Unexpect file or file error.");
    }
    LOG_TRACE(traced, "parser::cur_token:%s\n", token->m_str.c_str());
    if (token->m_type != TOKEN_OPCODE)
      return LOG_FAILURE(kLasmSyntaxError, "Error ocurr in line:%d, col:%d\n", token->m_row,
                         token->m_col);
    RETURN_IF_FAILED(ReadStatement(token->m_opcode, *m_lexer, *m_insts, m_jumps));
    // The label is recorded after its statement is read, because only then is the last instruction
    // the one it names.
    if (label) m_label_map[label->m_str] = m_insts->GetLastInst();
  }
  // Waits until all labels are known, since a jump may name one further down.
  return ResolveGotoTargets();
}

Status LASMParser::ResolveGotoTargets() const {
  for (const auto& [jump, label] : m_jumps) {
    const auto target = m_label_map.find(label);
    if (target == m_label_map.end()) return kLasmJumpUnresolved;
    jump->SetTarget(target->second);
  }
  return kOk;
}

void LASMParser::DumpInstructions() const {
  const InstEmitter::InstList& list = m_insts->GetInstList();
  // Maps each instruction to its position, so a jump can print its target as a number: a jump to
  // the sixth instruction ends with "[ goto node id:5]".
  std::unordered_map<const InstructionBase*, size_t> numbers;
  for (size_t i = 0; i < list.size(); ++i) numbers[list[i].get()] = i;

  std::ostringstream text;
  for (size_t i = 0; i < list.size(); ++i) {
    text << '[' << i << "] ";
    list[i]->Print(text);
    if (!list[i]->IsJump()) continue;
    const auto target = numbers.find(list[i]->GetTarget());
    if (target == numbers.end())
      text << "[ goto error]\n";
    else
      text << "[ goto node id:" << target->second << "]\n";
  }
  std::ofstream("instruction.txt") << text.str();
}

}  // namespace tarlen
