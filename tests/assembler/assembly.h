// Assembles source text in the working directory, and the program that holds every statement.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "assembler/lasm_parser.h"

namespace tarlen {

struct Assembly {
  LASMParser parser;  // owns the instructions
  InstStream insts;
  Status status = kOk;
};

// Writes `source` to "program.lasm" and parses it.
std::unique_ptr<Assembly> Assemble(std::string_view source);

// One statement, and the instruction that it gives by the language's rules.
struct StatementCase {
  std::string source;
  std::shared_ptr<InstructionBase> expected;
};

// Every mnemonic, both forms of each statement with a register-or-number operand, and a forward
// and a backward jump: the first statement is labelled @top and the last @end.
const std::vector<StatementCase>& AllStatements();
std::string AllStatementsSource();

}  // namespace tarlen
