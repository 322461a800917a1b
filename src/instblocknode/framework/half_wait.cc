/*
 * Emits a run-time branch that waits for the load-done flag of one half only, since the generator
 * can't know which half `half` will name.
 */
#include "instblocknode/framework/half_wait.h"

#include "instblocknode/framework/control.h"

namespace tarlen {

void GenHalfWait(const GprVariable& half, HalfPolarity polarity) {
  InstBlockNode& node = half.GetOwner();
  const bool set_means_ping = polarity == HalfPolarity::kSetMeansPing;
  Control branch(node);
  branch.If(half);
  node.Wait(set_means_ping ? FLAG_REG_DATA_LOAD_PING_DONE : FLAG_REG_DATA_LOAD_PONG_DONE);
  branch.Else();
  node.Wait(set_means_ping ? FLAG_REG_DATA_LOAD_PONG_DONE : FLAG_REG_DATA_LOAD_PING_DONE);
  branch.Endif();
}

}  // namespace tarlen
