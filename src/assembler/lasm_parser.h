// Assembles a source file of statements into instructions, one instruction a statement, and aims
// the jumps at their labels. The grammar of the statements is in lasm_statements.cc.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "assembler/lasm_lexer.h"
#include "instblocknode/framework/inst_emitter.h"

namespace tarlen {

// A jump and the label that it names, in source order.
using LasmJumps = std::vector<std::pair<InstructionBase*, std::string>>;

class LASMParser {
 public:
  // Fills `insts` in source order and writes "instruction.txt" into the working directory. The
  // instructions belong to the parser and live until the next call.
  Status Parse(const std::string& path, InstStream& insts);

 private:
  Status GenInstruction();
  Status ResolveGotoTargets() const;
  void DumpInstructions() const;

  std::unique_ptr<LASMLexer> m_lexer;
  std::unique_ptr<InstEmitter> m_insts;
  std::unordered_map<std::string, InstructionBase*> m_label_map;
  LasmJumps m_jumps;
};

}  // namespace tarlen
