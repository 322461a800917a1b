// The machine's wait discipline, on short programs of loads, stores, reads and waits: when a half
// of the input buffer may be read, a store begin, and a half that a store drains be loaded again.
#include "support/wait_discipline.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace tarlen {
namespace {

// Runs a program of steps apart by blanks, and gives the position of the first that breaks the
// discipline, or -1: "L0" is a load into half 0 that reports and "l0" one that does not, "w0" a
// wait on half 0's flag, "d" one on the output unit's, "r0" a read of half 0, "s" a store and "x0"
// an instruction whose results a store takes from half 0; "e" is the program's end. "S" is a store
// that reports, "m" one into the FIFO, and "o" the wait on the output unit's flag and its
// write-out flag together.
int FirstFault(std::string_view program) {
  WaitDiscipline waits;
  const FlagBits half_flags[] = {Bits(FLAG_REG_DATA_LOAD_PING_DONE),
                                 Bits(FLAG_REG_DATA_LOAD_PONG_DONE)};
  int position = 0;
  for (size_t at = 0; at < program.size(); ++position) {
    const size_t end = std::min(program.find(' ', at), program.size());
    const std::string_view step = program.substr(at, end - at);
    at = end + 1;
    const uint32_t half = step.size() > 1 && step[1] == '1';
    const char* fault = nullptr;
    switch (step[0]) {
      case 'L':
      case 'l':
        fault = waits.LoadInto(half);
        waits.Load(half, step[0] == 'L');
        break;
      case 'w':
        waits.Wait(half_flags[half]);
        break;
      case 'd':
        waits.Wait(Bits(FLAG_REG_DOUT_DONE));
        break;
      case 'r':
        if (!waits.Ready(half)) fault = "read";
        break;
      case 's':
      case 'S':
      case 'm':
        fault = waits.Store();
        waits.WriteOut(step[0] != 'm', step[0] == 'S');
        break;
      case 'o': {
        const FlagBits both = Bits(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE);
        waits.Wait(both);
        fault = waits.WriteOutWait(both);
        break;
      }
      case 'x':
        waits.Drain(half);
        break;
      case 'e':
        fault = waits.End();
        break;
    }
    if (fault) return position;
  }
  return -1;
}

// A program and the position of its first fault, or -1.
struct Case {
  const char* program;
  int fault;
};

void ExpectFaults(std::initializer_list<Case> cases) {
  for (const auto& [program, fault] : cases) EXPECT_EQ(FirstFault(program), fault) << program;
}

TEST(WaitDiscipline, HalvesAreReadOnlyOnceTheirLoadsAreSeen) {
  ExpectFaults({
      {"L0 w0 r0", -1},
      {"L0 r0", 1},
      {"L1 w1 r1 r0", -1},  // a half that nothing loads is ready
      // The flag of one half tells nothing of a load into the other issued after it.
      {"L0 L1 w0 r1", 3},
      {"L1 w1 L0 L1 w0 r1", 5},
      // A transfer of several loads reports only on its last one, so one wait covers it.
      {"l0 l0 L0 w0 r0", -1},
      {"L0 l0 w0 r0", 3},
      // Loads are done in the order they are issued: a Scale of a vector loads its data and scales
      // into one half, its biases into the other, and waits for the other half's flag alone.
      {"l0 l0 L1 w1 r0 r1", -1},
      {"L1 L0 w0 r1", -1},
      // A wait returns once the oldest reported load that no wait has seen raises the flag.
      {"L0 L0 w0 r0", 3},
      {"L0 L0 w0 w0 r0", -1},
      {"L0 w0 L0 w0 r0", -1},
      {"L0 w0 L0 w1 r0", 4},
      {"L1 L0 w1 r0", 3},
  });
}

TEST(WaitDiscipline, TheOutputUnitTakesOneStoreAtATime) {
  ExpectFaults({
      {"s d s d e", -1},
      {"s s", 1},
      {"s w0 s", 2},
      {"s d s e", 3},  // the program ends with its last store unawaited
      // A half that a store drains is loaded again only once the store's end is awaited.
      {"s x0 d l0", -1},
      {"s x0 l0", 2},
      {"s x0 l1", -1},
      {"s x0 w0 L0", 3},
  });
}

// Stores write out in the order they are issued, and a wait on the write-out returns once the
// oldest reporting store that no wait has seen is in memory: the report rides on the last store.
TEST(WaitDiscipline, AWaitOnTheWriteOutSeesTheLastStore) {
  ExpectFaults({
      {"S o e", -1},
      {"s d s d S o e", -1},
      {"s d S d s o", 5},  // the report rides on the store before the last
      {"s d s o", 3},      // no store reports: the wait never returns
      {"S o o", 2},
      {"S d S d o o e", -1},
      {"S d S d o e", 5},  // the second report leaves the flag up for the next program
      {"S d m o e", -1},   // what goes to the FIFO is never written out
  });
}

TEST(WaitDiscipline, ATableRowIsUsedOnlyOnceItsLoadIsAwaited) {
  WaitDiscipline waits;
  waits.TableLoad(/*input_buffer_row=*/false);
  EXPECT_TRUE(waits.TableArriving());
  EXPECT_FALSE(waits.InputRowArriving());  // a load may go on while the output unit's row arrives
  waits.TableLoad(/*input_buffer_row=*/true);
  waits.Wait(Bits(FLAG_REG_DOUT_DONE, FLAG_REG_DATA_LOAD_PING_DONE));
  EXPECT_TRUE(waits.TableArriving());
  EXPECT_TRUE(waits.InputRowArriving());
  waits.Wait(Bits(FLAG_REG_TABLE_LOAD_DONE));
  EXPECT_FALSE(waits.TableArriving());
  EXPECT_FALSE(waits.InputRowArriving());
}

// The model of the machine asks after the load that filled a place: one issued after the load
// whose end a wait has seen may still be filling its places.
TEST(WaitDiscipline, ALoadIsSeenWithEveryLoadBeforeIt) {
  WaitDiscipline waits;
  const uint64_t first = waits.Load(0, false), reported = waits.Load(1, true);
  const uint64_t after = waits.Load(0, false);
  waits.Wait(Bits(FLAG_REG_DATA_LOAD_PONG_DONE));
  EXPECT_TRUE(waits.Seen(first));
  EXPECT_TRUE(waits.Seen(reported));
  EXPECT_FALSE(waits.Seen(after));
  EXPECT_FALSE(waits.Ready(0));
  EXPECT_TRUE(waits.Ready(1));
}

// The move flag stays up until it is taken down: a wait sees the first step after the last clear
// end, and a wait while the flag is up, as at the start of a run or after a wait that leaves it
// up, sees nothing.
TEST(WaitDiscipline, AWaitOnTheMoveFlagSeesTheFirstStepAfterAClear) {
  WaitDiscipline waits;
  const uint64_t before_any_clear = waits.MoveStep();
  waits.MoveDoneWait(/*clear=*/true);
  EXPECT_FALSE(waits.MoveSeen(before_any_clear));

  waits.SetMoveDone(false);
  const uint64_t first = waits.MoveStep(), second = waits.MoveStep();
  waits.MoveDoneWait(/*clear=*/false);
  EXPECT_TRUE(waits.MoveSeen(before_any_clear));
  EXPECT_TRUE(waits.MoveSeen(first));
  EXPECT_FALSE(waits.MoveSeen(second));

  const uint64_t third = waits.MoveStep();
  waits.MoveDoneWait(/*clear=*/true);
  EXPECT_FALSE(waits.MoveSeen(second));
  const uint64_t fourth = waits.MoveStep();
  waits.MoveDoneWait(/*clear=*/true);
  EXPECT_TRUE(waits.MoveSeen(third));
  EXPECT_TRUE(waits.MoveSeen(fourth));
}

}  // namespace
}  // namespace tarlen
