// Whether the loads into each half of the input buffer have been awaited: a calculation may read a
// half only after a wait on the half's flag has seen its last transfer end.
#pragma once

#include "isa/visit.h"

namespace tarlen {

class AwaitedHalves {
 public:
  // A load raises the half's flag when it reports, which ends its transfer; until a wait on the
  // flag has seen that, the half is still being loaded.
  void Load(const DataLoadInst& load, uint32_t destination) {
    const uint32_t half = destination & 1;
    m_pending[half] = true;
    m_reported[half] = load.report_flag;
  }

  void Wait(const WaitUntilInst& wait) {
    const FlagRegisterId flags[] = {FLAG_REG_DATA_LOAD_PING_DONE, FLAG_REG_DATA_LOAD_PONG_DONE};
    for (uint32_t half = 0; half < 2; ++half) {
      if ((wait.bit_list & Bits(flags[half])).any() && m_reported[half]) m_pending[half] = false;
    }
  }

  bool Ready(uint32_t half) const { return !m_pending[half & 1]; }

 private:
  bool m_pending[2] = {};
  bool m_reported[2] = {};
};

}  // namespace tarlen
