// Reads the operands of one statement from the token stream. Operands are positional and all
// required: registers, then numbers, then attributes NAME=value in a fixed order, with a comma
// before every operand but the first. Each reader logs what it refuses.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <type_traits>

#include "assembler/lasm_lexer.h"
#include "assembler/lasm_status.h"
#include "global/log.h"
#include "isa/named_enum.h"
#include "isa/operands.h"

namespace tarlen {

inline constexpr char kGprHint[] = "Need one GPR value.\n";
inline constexpr char kImmHint[] = "Need one IMM value.\n";
inline constexpr char kFlagHint[] = "Need one flag value.\n";
inline constexpr char kAttrHint[] = "Need one attribute valeu\n";

class OperandReader {
 public:
  explicit OperandReader(LASMLexer& lexer) : m_lexer(lexer) {}

  Status Gpr(GprId& reg, const char* hint = kGprHint);
  template <std::same_as<GprId>... Regs>
  Status Gprs(Regs&... regs) {
    Status status = kOk;
    ((status = status == kOk ? Gpr(regs) : status), ...);
    return status;
  }
  Status Imm(uint32_t& value, const char* hint = kImmHint);
  // A number that must be 0 or 1.
  Status Flag(bool& flag, const char* hint = kImmHint);
  template <size_t Width>
  Status Mask(std::bitset<Width>& mask) {
    uint32_t value = 0;
    RETURN_IF_FAILED(Imm(value));
    return ToMask(value, mask);
  }
  // A register, or a number in its place; `message` refuses anything else.
  Status GprOrImm(Operand& source, const char* message);
  Status Label(std::string& name);

  // Attributes. The lexer has put their names in upper case, so the source may write any case.
  Status Attr(const char* name, uint32_t& value, const char* hint = kAttrHint);
  Status AttrGpr(const char* name, GprId& reg, const char* hint = kAttrHint);
  Status AttrFlag(const char* name, bool& flag);
  template <size_t Width>
  Status AttrMask(const char* name, std::bitset<Width>& mask) {
    uint32_t value = 0;
    RETURN_IF_FAILED(Attr(name, value));
    return ToMask(value, mask);
  }
  // A register or a number; the name is checked before the kind.
  Status AttrGprOrImm(const char* name, Operand& source, const char* message);
  // An attribute that names one value of an enumeration, up to `last`.
  template <typename Value, typename Last>
  Status AttrKeyword(const char* name, Last last, const char* message, Value& value) {
    uint32_t number = 0;
    RETURN_IF_FAILED(Attr(name, number));
    return Keyword(number, last, message, value);
  }

  Status ToFlag(uint32_t value, bool& flag) const;
  template <size_t Width>
  Status ToMask(uint32_t value, std::bitset<Width>& mask) const {
    if (value >> Width)
      return LOG_FAILURE(kLasmMaskRange, "Mask value:%d at line:%d, col:%d", value, Token().m_row,
                         Token().m_col);
    mask = value;
    return kOk;
  }
  // Takes the values from 0 to `last` that the enumeration names; for a plain number, all of them.
  // `last` is an enumerator of the field's own type, or a number.
  template <typename Value, typename Last>
  static Status Keyword(uint32_t number, Last last, const char* message, Value& value) {
    static_assert(std::is_same_v<Last, Value> || std::is_integral_v<Last>);
    bool named = number <= static_cast<uint32_t>(last);
    if constexpr (std::is_enum_v<Value>) named = named && !EnumName(Value{number}).empty();
    if (!named) return LOG_FAILURE(kLasmValueRange, message, number);
    value = static_cast<Value>(number);
    return kOk;
  }

  // The operand read last.
  const LasmToken& Token() const { return *m_token; }

 private:
  // The next operand, after its comma.
  Status Next();
  Status Expect(LasmTokenType type, const char* hint) const;
  Status ExpectName(const char* name) const;

  LASMLexer& m_lexer;
  const LasmToken* m_token = nullptr;
};

}  // namespace tarlen
