/*
 * Keeps the wait rules as counters and queues: issuing a step gives it a number, and a wait moves
 * a "seen" mark up to the step that must have raised the flag. Whether something is ready is then
 * a comparison of two numbers. Loads, write-outs and vector steps each have a numbering of their
 * own, while GPR stores need only a count. The caller must report steps and waits in program
 * order, and call End last.
 */
#include "support/wait_discipline.h"

#include <algorithm>

namespace tarlen {

uint64_t WaitDiscipline::Load(uint32_t half, bool report) {
  const uint32_t h = half & 1;
  m_issued[h] = ++m_loads;
  // Only reporting loads are queued, because only they can end a wait; the others are covered by a
  // later number.
  if (report) m_reported[h].push_back(m_loads);
  return m_loads;
}

const char* WaitDiscipline::LoadInto(uint32_t half) const {
  if (m_draining[half & 1])
    return "a load into a half that a store may still drain, before its end is awaited";
  return nullptr;
}

const char* WaitDiscipline::Store() {
  if (m_store_unawaited) return "a store begins before a wait has seen the one before it end";
  m_store_unawaited = true;
  ++m_stores;
  return nullptr;
}

void WaitDiscipline::Wait(FlagBits bits) {
  if ((bits & Bits(FLAG_REG_TABLE_LOAD_DONE)).any())
    m_table_arriving = m_input_row_arriving = false;
  if ((bits & Bits(FLAG_REG_DOUT_DONE)).any()) {
    m_store_unawaited = false;
    m_draining = {};
  }
  const FlagRegisterId flags[] = {FLAG_REG_DATA_LOAD_PING_DONE, FLAG_REG_DATA_LOAD_PONG_DONE};
  for (const uint32_t half : {0u, 1u}) {
    if ((bits & Bits(flags[half])).none() || m_reported[half].empty()) continue;
    // The mark must not go back. With load 1 reported into half 0 and load 2 into half 1, a wait
    // on half 1 sets it to 2, and a later wait on half 0 finds only 1.
    m_seen = std::max(m_seen, m_reported[half].front());
    m_reported[half].pop_front();
  }
}

const char* WaitDiscipline::GprStoreWait(FlagBits bits) {
  if ((bits & Bits(FLAG_REG_GPR_STORE_DONE)).none()) return nullptr;
  if (m_gpr_stores_unseen == 0)
    return "a wait for a GPR store that no store will end, which never returns";
  --m_gpr_stores_unseen;
  return nullptr;
}

void WaitDiscipline::WriteOut(bool into_memory, bool report) {
  ++m_written_stores;
  if (into_memory) m_last_into_memory = m_written_stores;
  if (report) m_reporting.push_back(m_written_stores);
}

const char* WaitDiscipline::WriteOutWait(FlagBits bits) {
  if ((bits & Bits(FLAG_REG_DOUT_DOUT_DONE)).none()) return nullptr;
  if (m_reporting.empty())
    return "a wait for the write-out that no reporting store will end, which never returns";
  m_written = std::max(m_written, m_reporting.front());
  m_reporting.pop_front();
  // While a reporting store is still queued, its own wait can cover the rest. If store 1 reports
  // and store 2 writes memory without reporting, the wait for 1 empties the queue with 2 > 1,
  // which is the fault.
  if (m_reporting.empty() && m_last_into_memory > m_written)
    return "a wait for the write-out sees a store before the last one, which it leaves unwritten";
  return nullptr;
}

const char* WaitDiscipline::End() const {
  if (m_store_unawaited) return "the program ends before a wait has seen its last store end";
  if (m_gpr_stores_unseen != 0)
    return "the program ends before a wait has seen a GPR store end: the host may read the memory "
           "it writes before it is there";
  if (!m_reporting.empty())
    return "a store reports that no wait for the write-out sees: its flag stays up, and the next "
           "wait for the write-out returns at once";
  return nullptr;
}

uint64_t WaitDiscipline::MoveStep() { return ++m_moves; }

void WaitDiscipline::SetMoveDone(bool up) {
  m_move_done_up = up;
  m_moves_at_clear = m_moves;
}

void WaitDiscipline::MoveDoneWait(bool clear) {
  if (!m_move_done_up) {
    // With 3 steps issued at the clear and steps 4 and 5 after it, the wait proves step 4 ended,
    // not 5. If the flag was already up, the wait proves nothing and the mark stays.
    const uint64_t raiser = m_moves_at_clear + 1;
    if (raiser <= m_moves) m_moves_seen = std::max(m_moves_seen, raiser);
  }
  if (clear)
    SetMoveDone(false);
  else
    m_move_done_up = true;
}

}  // namespace tarlen
