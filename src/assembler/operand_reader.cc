#include "assembler/operand_reader.h"

#include <cstring>

namespace tarlen {

Status OperandReader::Next() {
  const bool first = m_token == nullptr;
  for (int tokens = first ? 1 : 2; tokens > 0; --tokens) {
    m_token = m_lexer.GetNextToken();
    if (!m_token) return LOG_FAILURE(kLasmSyntaxError, "Unexpect file or file error.");
    if (tokens == 2 && m_token->m_type != TOKEN_COMMA)
      return LOG_FAILURE(kLasmSyntaxError, "Error ocurr in line:%d, col:%d\n", m_token->m_row,
                         m_token->m_col);
  }
  return kOk;
}

// The hint that names what was expected is a trace record.
Status OperandReader::Expect(LasmTokenType type, const char* hint) const {
  if (m_token->m_type == type) return kOk;
  LOG_TRACE(g_trace_flag, "%s", hint);
  return LOG_FAILURE(kLasmWrongKind, "content: <%s> in line:%d, col:%d", m_token->m_str.c_str(),
                     m_token->m_row, m_token->m_col);
}

Status OperandReader::ExpectName(const char* name) const {
  if (m_token->m_str == name) return kOk;
  return LOG_FAILURE(kLasmSyntaxError, "Error ocurr <%s> in line:%d, col:%d\n",
                     m_token->m_str.c_str(), m_token->m_row, m_token->m_col);
}

Status OperandReader::Gpr(GprId& reg, const char* hint) {
  RETURN_IF_FAILED(Next());
  RETURN_IF_FAILED(Expect(TOKEN_GPR, hint));
  reg = m_token->m_gpr_id;
  return kOk;
}

Status OperandReader::Imm(uint32_t& value, const char* hint) {
  RETURN_IF_FAILED(Next());
  RETURN_IF_FAILED(Expect(TOKEN_IMM, hint));
  value = m_token->m_value;
  return kOk;
}

Status OperandReader::Flag(bool& flag, const char* hint) {
  uint32_t value = 0;
  RETURN_IF_FAILED(Imm(value, hint));
  return ToFlag(value, flag);
}

Status OperandReader::GprOrImm(Operand& source, const char* message) {
  RETURN_IF_FAILED(Next());
  if (m_token->m_type == TOKEN_GPR) {
    source = m_token->m_gpr_id;
  } else if (m_token->m_type == TOKEN_IMM) {
    source = m_token->m_value;
  } else {
    return LOG_FAILURE(kLasmValueRange, message, m_token->m_str.c_str(), m_token->m_row,
                       m_token->m_col);
  }
  return kOk;
}

Status OperandReader::Label(std::string& name) {
  RETURN_IF_FAILED(Next());
  RETURN_IF_FAILED(Expect(TOKEN_LABEL, kFlagHint));
  name = m_token->m_str;
  return kOk;
}

Status OperandReader::Attr(const char* name, uint32_t& value, const char* hint) {
  RETURN_IF_FAILED(Next());
  RETURN_IF_FAILED(Expect(TOKEN_ATTR_IMM, hint));
  RETURN_IF_FAILED(ExpectName(name));
  value = m_token->m_value;
  return kOk;
}

Status OperandReader::AttrGpr(const char* name, GprId& reg, const char* hint) {
  RETURN_IF_FAILED(Next());
  RETURN_IF_FAILED(Expect(TOKEN_ATTR_GPR, hint));
  RETURN_IF_FAILED(ExpectName(name));
  reg = m_token->m_gpr_id;
  return kOk;
}

Status OperandReader::AttrFlag(const char* name, bool& flag) {
  uint32_t value = 0;
  RETURN_IF_FAILED(Attr(name, value));
  return ToFlag(value, flag);
}

Status OperandReader::AttrGprOrImm(const char* name, Operand& source, const char* message) {
  RETURN_IF_FAILED(Next());
  RETURN_IF_FAILED(ExpectName(name));
  if (m_token->m_type == TOKEN_ATTR_GPR) {
    source = m_token->m_gpr_id;
  } else if (m_token->m_type == TOKEN_ATTR_IMM) {
    source = m_token->m_value;
  } else {
    return LOG_FAILURE(kLasmValueRange, message, m_token->m_str.c_str(), m_token->m_row,
                       m_token->m_col);
  }
  return kOk;
}

Status OperandReader::ToFlag(uint32_t value, bool& flag) const {
  if (value > 1) return LOG_FAILURE(kLasmValueRange, "Flag value error:%d", value);
  flag = value;
  return kOk;
}

}  // namespace tarlen
