// Cuts assembly source into tokens. Line ends mean nothing to the statements, so the tokens of the
// whole file form one stream; each token keeps its place for messages and for the token dump.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "global/status.h"
#include "isa/opcodes.h"
#include "isa/registers.h"

namespace tarlen {

enum LasmTokenType : uint32_t {
  TOKEN_NONE,
  TOKEN_OPCODE,    // a mnemonic
  TOKEN_ATTR_GPR,  // NAME=$n
  TOKEN_ATTR_IMM,  // NAME=number
  TOKEN_GPR,       // $n
  TOKEN_IMM,       // a number
  TOKEN_LABEL,     // @name
  TOKEN_COMMA,
};

struct LasmToken {
  LasmTokenType m_type = TOKEN_NONE;
  // A mnemonic or attribute name in upper case, a label name in lower case, or ",".
  std::string m_str;
  uint32_t m_value = 0;  // of a number or a value attribute, and the register as written
  // The line among the non-empty lines of the file, and the column in it, both from 0.
  uint32_t m_row = 0, m_col = 0;
  InstOpCode m_opcode{};
  GprId m_gpr_id{};
  uint32_t m_dump_row = 0;  // the line of "tokens.txt": lines without tokens have none
};

class LASMLexer {
 public:
  // Reads the file and writes "tokens.txt" into the working directory.
  Status GenTokenFromLasmFile(const std::string& path);

  // The next token of the stream, or null after the last.
  const LasmToken* GetNextToken();

  const std::vector<LasmToken>& GetTokens() const { return m_tokens; }

 private:
  void DumpTokens() const;

  std::vector<LasmToken> m_tokens;
  size_t m_cursor = 0;
};

}  // namespace tarlen
