/*
 * Turns an assembly file into one list of tokens and then hands them out one by one. Each
 * non-empty line gets its own LineScanner, which picks a reader by the class of the character
 * under its column cursor and appends to the lexer's token list. A reader leaves the cursor on the
 * first character it did not use, where the next one starts. The first failure ends the reading,
 * before any dump is written. GetNextToken only walks the finished list, so the file must be read
 * first.
 */
#include "assembler/lasm_lexer.h"

#include <algorithm>
#include <fstream>
#include <limits>

#include "assembler/lasm_status.h"
#include "global/log.h"

namespace tarlen {
namespace {

// Classes are ASCII, whatever the host's locale says.
enum CharType { CHAR_BLANK, CHAR_LETTER, CHAR_DIGIT, CHAR_SIGN, CHAR_LINE_END, CHAR_INVALID };

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsWordChar(char c) { return IsLetter(c) || IsDigit(c); }
char ToUpper(char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }
char ToLower(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// The value of a hexadecimal digit, or -1.
int HexCharToValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "=" and "-" count as invalid here. An "=" is accepted only after a word, where GetKeyWordToken
// consumes it, and numbers have no sign. "\r" ends a line because std::getline removes only the
// "\n".
CharType GetCharType(char c) {
  if (c == ' ' || c == '\t') return CHAR_BLANK;
  if (IsDigit(c)) return CHAR_DIGIT;
  if (IsLetter(c)) return CHAR_LETTER;
  if (c == '$' || c == ',' || c == '/' || c == '@') return CHAR_SIGN;
  if (c == '\n' || c == '\r') return CHAR_LINE_END;
  return CHAR_INVALID;
}

// The match is exact, so the caller must pass the word in upper case. When nothing matches,
// `opcode` keeps its value.
bool FindOpCode(const std::string& word, InstOpCode& opcode) {
  const auto* info = std::ranges::find(kOpcodeTable, std::string_view(word), &OpcodeInfo::mnemonic);
  if (info == std::end(kOpcodeTable)) return false;
  opcode = info->opcode;
  return true;
}

// Reads the tokens of one line, appending them to the stream.
class LineScanner {
 public:
  // Line and token list are held by reference and must outlive the scanner.
  LineScanner(const std::string& line, uint32_t row, uint32_t dump_row,
              std::vector<LasmToken>& tokens)
      : m_line(line), m_row(row), m_dump_row(dump_row), m_tokens(tokens) {}

  // Every case must move the cursor or return, or this loop would never end.
  Status Scan() {
    while (m_col < m_line.size()) {
      const char c = m_line[m_col];
      switch (GetCharType(c)) {
        case CHAR_BLANK:
          ++m_col;
          break;
        case CHAR_DIGIT:
          RETURN_IF_FAILED(GetImmToken());
          break;
        case CHAR_LETTER:
          RETURN_IF_FAILED(GetKeyWordToken());
          break;
        case CHAR_SIGN:
          RETURN_IF_FAILED(GetSignToken());
          break;
        case CHAR_LINE_END:
          return kOk;
        case CHAR_INVALID:
          return LOG_FAILURE(kLasmFileError, "Parse LASM string error: %c, row: %d, col:%d.\n", c,
                             m_row + 1, m_col + 1);
      }
    }
    return kOk;
  }

 private:
  bool AtEnd() const { return m_col >= m_line.size(); }
  // Past the end this gives a null character, which is no blank, digit, letter or sign, so the
  // readers can look ahead without checking the length.
  char Peek(size_t ahead = 0) const {
    return m_col + ahead < m_line.size() ? m_line[m_col + ahead] : '\0';
  }
  void SkipBlank() {
    while (!AtEnd() && GetCharType(Peek()) == CHAR_BLANK) ++m_col;
  }

  // The reference points into the vector and holds only until the next token is added. Each reader
  // therefore adds at most one token and fills it before returning.
  LasmToken& AddToken(LasmTokenType type, uint32_t col) {
    return m_tokens.emplace_back(
        LasmToken{.m_type = type, .m_row = m_row, .m_col = col, .m_dump_row = m_dump_row});
  }

  Status GetImmToken() {
    LasmToken& token = AddToken(TOKEN_IMM, m_col);
    return GetImmValue(token.m_value);
  }

  // A mnemonic, or an attribute when an "=" follows the word.
  Status GetKeyWordToken() {
    const uint32_t start = m_col;
    std::string word;
    for (; !AtEnd() && IsWordChar(Peek()); ++m_col) word += ToUpper(Peek());
    SkipBlank();
    // Blanks are skipped before this test, so "MASK = 12" is an attribute just like "MASK=12".
    if (Peek() != '=') {
      LasmToken& token = AddToken(TOKEN_OPCODE, start);
      token.m_str = word;
      if (!FindOpCode(word, token.m_opcode))
        return LOG_FAILURE(kLasmWrongKind, "Instruction name error: %s", word.c_str());
      return kOk;
    }
    ++m_col;
    SkipBlank();
    const bool is_gpr = Peek() == '$';
    LasmToken& token = AddToken(is_gpr ? TOKEN_ATTR_GPR : TOKEN_ATTR_IMM, start);
    token.m_str = word;
    if (!is_gpr) return GetImmValue(token.m_value);
    ++m_col;
    // The number goes through a local, so for an attribute only m_gpr_id is set and m_value stays
    // 0. A plain "$n" sets both.
    uint32_t number = 0;
    RETURN_IF_FAILED(GetImmValue(number));
    return GetGprid(number, token);
  }

  Status GetSignToken() {
    const char sign = Peek();
    // The sign is passed before the token is added, so the column is the one after it: in "V_NOP
    // $9" the register is at column 7, not 6.
    ++m_col;
    switch (sign) {
      case '$': {
        LasmToken& token = AddToken(TOKEN_GPR, m_col);
        RETURN_IF_FAILED(GetImmValue(token.m_value));
        return GetGprid(token.m_value, token);
      }
      case ',':
        AddToken(TOKEN_COMMA, m_col).m_str.push_back(',');
        return kOk;
      case '/':
        if (Peek() == '/') m_col = static_cast<uint32_t>(m_line.size());
        return kOk;
      default:
        return GetLabelToken();
    }
  }

  // The first character after "@" belongs to the name, whatever it is.
  Status GetLabelToken() {
    if (AtEnd())
      return LOG_FAILURE(kLasmFileError, "A label name is needed at[%d, %d]\n", m_row, m_col);
    LasmToken& token = AddToken(TOKEN_LABEL, m_col);
    // Lower case makes "@Top" and "@top" the same label.
    token.m_str = ToLower(Peek());
    for (++m_col; !AtEnd() && IsWordChar(Peek()); ++m_col) token.m_str += ToLower(Peek());
    return kOk;
  }

  Status GetGprid(uint32_t number, LasmToken& token) const {
    if (number >= kGprCount)
      return LOG_FAILURE(kLasmGprRange, "GPR id error:%d at line:%d, col:%d", number, token.m_row,
                         token.m_col);
    token.m_gpr_id = GprId{number};
    return kOk;
  }

  // A number that ends the line is left as it was.
  Status GetImmValue(uint32_t& value) {
    SkipBlank();
    if (AtEnd()) return kOk;
    // The prefixes must be tried before the decimal form, which would read "0x12" as 0 and leave
    // "x12" behind as a word.
    if (Peek() == '0' && ToUpper(Peek(1)) == 'X') {
      m_col += 2;
      return GetDigits(16, value, "A hex value is needed at[%d, %d]\n");
    }
    if (Peek() == '0' && ToUpper(Peek(1)) == 'B') {
      m_col += 2;
      return GetDigits(2, value, "A binary value is needed at[%d, %d]\n");
    }
    return GetDigits(10, value, "A decimal value is needed at [%d, %d]\n");
  }

  // Hexadecimal and binary numbers wrap at 32 bits; a decimal one saturates at 64 bits first, and
  // keeps its low 32 bits.
  Status GetDigits(int base, uint32_t& value, const char* message) {
    // A digit too large for the base ends the number like any other character: in base 10, "12ab"
    // gives 12 and leaves the cursor on "a".
    const auto digit = [&] {
      const int v = HexCharToValue(Peek());
      return !AtEnd() && v >= 0 && v < base ? v : -1;
    };
    if (digit() < 0) return LOG_FAILURE(kLasmNumberExpected, message, m_row, m_col);
    constexpr uint64_t kSaturated = std::numeric_limits<int64_t>::max();
    uint64_t number = 0;
    for (int d; (d = digit()) >= 0; ++m_col) {
      // The cast drops high digits at each step: 0x123456789 becomes 0x23456789. The decimal
      // branch tests before it multiplies, so the 64-bit product can't overflow, and 4294967297
      // ends up as 1.
      if (base != 10)
        number = static_cast<uint32_t>(number * base + d);
      else
        number = number > (kSaturated - d) / 10 ? kSaturated : number * 10 + d;
    }
    value = static_cast<uint32_t>(number);
    return kOk;
  }

  const std::string& m_line;
  const uint32_t m_row, m_dump_row;
  std::vector<LasmToken>& m_tokens;
  uint32_t m_col = 0;
};

}  // namespace

// Tokens are appended to those already held, so each file needs a new lexer, as LASMParser::Parse
// makes.
Status LASMLexer::GenTokenFromLasmFile(const std::string& path) {
  std::ifstream file(path);
  if (!file) return LOG_FAILURE(kLasmFileError, "Open asm file error:%s", path.c_str());

  const bool traced = IsTracing(DebugModule::kLasm);
  uint32_t row = 0, dump_row = 0;
  for (std::string line; std::getline(file, line);) {
    if (line.empty()) continue;
    LOG_TRACE(traced, "lex::parser line:%s\n", line.c_str());
    const size_t before = m_tokens.size();
    RETURN_IF_FAILED(LineScanner(line, row++, dump_row, m_tokens).Scan());
    // Only lines that gave tokens advance the dump row. For a statement, an empty line, a comment
    // and a statement, m_row is 0 and 2 for the statements, while m_dump_row is 0 and 1.
    if (m_tokens.size() > before) ++dump_row;
  }
  if (m_tokens.empty()) return LOG_FAILURE(kLasmFileError, "NO ASM instruction.");
  m_cursor = 0;
  DumpTokens();
  return kOk;
}

// The pointer stays valid as long as no tokens are added, so the parser may hold a label while it
// reads on.
const LasmToken* LASMLexer::GetNextToken() {
  return m_cursor < m_tokens.size() ? &m_tokens[m_cursor++] : nullptr;
}

void LASMLexer::DumpTokens() const {
  std::ofstream dump("tokens.txt");
  for (size_t i = 0; i < m_tokens.size(); ++i) {
    const LasmToken& token = m_tokens[i];
    if (i == 0 || token.m_dump_row != m_tokens[i - 1].m_dump_row) {
      if (i > 0) dump << '\n' << std::flush;
      dump << token.m_dump_row;
    }
    // Registers print their id and the rest print m_value, as signed numbers: 0x80000001 appears
    // as -2147483647.
    const bool names_gpr = token.m_type == TOKEN_GPR || token.m_type == TOKEN_ATTR_GPR;
    dump << " <" << token.m_str << '-'
         << static_cast<int32_t>(names_gpr ? static_cast<uint32_t>(token.m_gpr_id) : token.m_value)
         << " > ";
  }
  dump << '\n' << std::flush;
}

}  // namespace tarlen
