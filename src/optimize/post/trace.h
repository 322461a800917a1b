// The trace records of the post-optimiser.
#pragma once

#include "global/log.h"

#define POST_TRACE(...) \
  LOG_TRACE(::tarlen::IsTracing(::tarlen::DebugModule::kPostprocess), __VA_ARGS__)

#define POST_TRACE_START() POST_TRACE("Start of %s, %d\n", __func__, __LINE__)
