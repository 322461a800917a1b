// The wait for the load that went into the half that a ping-pong variable names at run time.
#pragma once

#include "instblocknode/framework/gpr_variable.h"

namespace tarlen {

// Which half a non-zero `half` stands for. Some programs toggle the variable before they wait, so
// that a non-zero value means that the load just issued went into the ping half.
enum class HalfPolarity { kSetMeansPing, kSetMeansPong };

// An if-else on `half` with one wait in each branch, built on its own Control object.
void GenHalfWait(const GprVariable& half, HalfPolarity polarity);

}  // namespace tarlen
