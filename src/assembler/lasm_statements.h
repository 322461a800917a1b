// The statements of the assembly language: one table from mnemonic to the reader of its operands.
#pragma once

#include "assembler/lasm_lexer.h"
#include "assembler/lasm_parser.h"
#include "instblocknode/framework/inst_emitter.h"

namespace tarlen {

// Reads the operands of the statement whose mnemonic has just been read, and appends its one
// instruction to `insts`. A jump is added with no target, and recorded in `jumps`.
Status ReadStatement(InstOpCode opcode, LASMLexer& lexer, InstEmitter& insts, LasmJumps& jumps);

}  // namespace tarlen
