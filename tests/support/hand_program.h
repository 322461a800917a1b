// Programs built by hand for the model of the machine, one instruction at a time, without a walk of
// the program: each instruction is a step whose registers hold what the program has set so far.
#pragma once

#include <concepts>
#include <memory>
#include <utility>
#include <vector>

#include "isa/instructions.h"
#include "isa/registers.h"
#include "support/program_walker.h"

namespace tarlen {

class HandProgram {
 protected:
  void Add(std::unique_ptr<InstructionBase> inst) {
    m_walk.steps.push_back({inst.get(), m_walk.steps.size(), m_gprs});
    m_insts.push_back(std::move(inst));
  }
  void Wait(std::same_as<FlagRegisterId> auto... flags) {
    Add(std::make_unique<WaitUntilInst>(WaitUntilFields{true, Bits(flags...)}));
  }

  Registers m_gprs{};  // as the steps added next see them
  Walk m_walk;

 private:
  std::vector<std::unique_ptr<InstructionBase>> m_insts;
};

}  // namespace tarlen
