// What the machine's flags let a program rely on, and so when it must wait. Each unit raises its
// flag when it is done: a load into half 0 of the input buffer raises FLAG_REG_DATA_LOAD_PING_DONE
// once it reports, one into half 1 FLAG_REG_DATA_LOAD_PONG_DONE, a table load
// FLAG_REG_TABLE_LOAD_DONE, and the output unit FLAG_REG_DOUT_DONE once a store has ended. A
// transfer of several loads reports only on its last one, so one wait covers it: loads are done
// in the order they are issued, into either half. The layers rely on that across halves too: a
// Scale of a vector loads its data and scales into one half and its biases into the other, and
// waits only for the other half's flag. A wait on a half's flag returns once the oldest reported
// load into that half that no wait has seen is done, and with it every load issued before it.
//
// The model of the machine, which knows the places that a load fills, asks whether the load that
// filled a place has been seen; the cheap check of every compiled program and the engines' own
// models, which know only halves, ask whether every load into a half has been.
#pragma once

#include <array>
#include <cstdint>
#include <deque>

#include "isa/registers.h"

namespace tarlen {

class WaitDiscipline {
 public:
  // Each function that names a fault gives null where the step is sound.

  // A load into `half` (0 or 1), numbered from 1 as issued. A load that the machine's description
  // places gives its number to the places it fills; one that it does not, such as an image load or
  // an engines' load, makes its whole half unready until it is seen.
  uint64_t Load(uint32_t half, bool report);
  // A load into a half that a store may still drain.
  const char* LoadInto(uint32_t half) const;
  // Whether a wait has seen the end of load `load`.
  bool Seen(uint64_t load) const { return load <= m_seen; }
  // Whether a wait has seen the end of every load into `half`.
  bool Ready(uint32_t half) const { return Seen(m_issued[half & 1]); }

  // An instruction whose results the output unit takes reads `half`: the half stays in use until
  // the store's end is awaited.
  void Drain(uint32_t half) { m_draining[half & 1] = true; }

  // The output unit takes one store at a time: the next begins once a wait has seen the flag that
  // the one before it raises when it ends.
  const char* Store();
  // Whether the last store's end is still to be awaited, and its number, counted from 1.
  bool StoreUnawaited() const { return m_store_unawaited; }
  uint64_t Stores() const { return m_stores; }

  // A unit's table row may be used only once the table load's end is awaited: a store needs both
  // units' rows, a load only the input buffer's.
  void TableLoad(bool input_buffer_row) {
    m_table_arriving = true;
    m_input_row_arriving = m_input_row_arriving || input_buffer_row;
  }
  bool TableArriving() const { return m_table_arriving; }
  bool InputRowArriving() const { return m_input_row_arriving; }

  // A wait for a flag that no load has raised never returns; the program walker refuses it.
  void Wait(FlagBits bits);

  // A GPR store takes its words out of the GPR RAM and into memory at a time of its own, and
  // raises FLAG_REG_GPR_STORE_DONE when it has. The stores end in the order they are issued with
  // one flag for all, which a clearing wait takes down: a wait sees the oldest store that no wait
  // has seen. A store that no wait sees leaves the flag up, so that the next wait for a store
  // returns before its own store has ended, and the host may read the report area before the store
  // is there. So every GPR store must be seen by a wait of its own before the program ends.
  void GprStore() { ++m_gpr_stores_unseen; }
  // A wait for FLAG_REG_GPR_STORE_DONE with no store left to see never returns.
  const char* GprStoreWait(FlagBits bits);

  // The output unit's write-out. FLAG_REG_DOUT_DONE says that a store has taken its results, not
  // that they are in memory: a store that reports raises FLAG_REG_DOUT_DOUT_DONE once what it
  // writes is there, and stores write out in the order they are issued. A wait on that flag
  // returns once the oldest reporting store that no wait has seen is written out, and with it
  // every store issued before it; a wait that no reporting store will end never returns. A wait on
  // the write-out is there to see the stores before it in memory: one that leaves the last of them
  // to no reporting store, because the report rode on a store before it, waits for too little.
  // The flag is one bit, which a clearing wait takes down: a report that no wait sees leaves it up,
  // and the next wait on it, in this program or the next, returns before its own store is
  // written out. So every reporting store must be seen by a wait before the program ends.
  // Call WriteOut after Store, and WriteOutWait beside Wait.
  void WriteOut(bool into_memory, bool report);
  const char* WriteOutWait(FlagBits bits);
  // What the program leaves unawaited when it ends.
  const char* End() const;

  // The vector unit and the transfers out of on-chip RAM raise FLAG_REG_MOVE_DONE when a step
  // ends, and the flag stays up until a FLAG_SET or a clearing wait takes it down; a wait for it
  // while it is up returns at once. The layers take it down between the steps they wait for and
  // rely on the steps before that being done, so a wait after a clear sees the first step issued
  // after it end, and with it every step before. The program runs again for every picture, so at
  // its start the flag is as the last run left it: up. A reduction leaves its result in a
  // register, which is not there before a wait has seen the step end.
  uint64_t MoveStep();  // numbered from 1 as issued
  bool MoveSeen(uint64_t step) const { return step <= m_moves_seen; }
  // FLAG_SET of the flag to `up`.
  void SetMoveDone(bool up);
  // A wait for FLAG_REG_MOVE_DONE; `clear` is the wait's clear option.
  void MoveDoneWait(bool clear);

 private:
  std::array<uint64_t, 2> m_issued{};
  uint64_t m_seen = 0;  // the last load whose end a wait has seen
  // Of each half, the reported loads that no wait has seen yet, oldest first.
  std::array<std::deque<uint64_t>, 2> m_reported;
  uint64_t m_loads = 0;
  std::array<bool, 2> m_draining{};
  bool m_store_unawaited = false;
  uint64_t m_stores = 0;
  bool m_table_arriving = false, m_input_row_arriving = false;
  uint64_t m_gpr_stores_unseen = 0;
  // Of the write-out, by the stores' numbers: the last store issued, the last into memory, the last
  // seen written out, and the reporting stores that no wait has seen, oldest first.
  uint64_t m_written_stores = 0, m_last_into_memory = 0, m_written = 0;
  std::deque<uint64_t> m_reporting;
  // Of the vector unit's steps: how many were issued, the last a wait has seen end, how many were
  // issued when the flag was last taken down, and whether it may be up with no step to wait for.
  uint64_t m_moves = 0, m_moves_seen = 0, m_moves_at_clear = 0;
  bool m_move_done_up = true;
};

}  // namespace tarlen
