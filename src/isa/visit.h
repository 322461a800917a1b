// Dispatch on an instruction's class. It stands apart from instructions.h because it instantiates
// every class, which the generators need not pay for.
#pragma once

#include "isa/instructions.h"

namespace tarlen {

// Besides the classes, a visitor takes `const InstructionBase&`, for an object without an opcode.
template <typename Visitor>
decltype(auto) InstructionBase::Accept(Visitor&& visitor) const {
  switch (m_opcode) {
#define TARLEN_VISIT(opcode, mnemonic, Class, Fields) \
  case InstOpCode::mnemonic:                          \
    return visitor.Visit(static_cast<const Class&>(*this));
    TARLEN_INSTRUCTIONS(TARLEN_VISIT)
#undef TARLEN_VISIT
  }
  return visitor.Visit(*this);
}

}  // namespace tarlen
