// Linked into every test program: values that no code writes read as NaN there, so that a forward
// that leaves part of an output unwritten fails its test.
#include "global/switches.h"

namespace {

[[maybe_unused]] const bool kFillUnwritten = (tarlen::g_fill_unwritten_with_nan = true);

}  // namespace
