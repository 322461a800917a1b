// Joins the generated code to the model file writer: the writer chooses the addresses, the
// generator puts them into its instructions, and the writer then encodes those.
#pragma once

#include "encoder/model_contents.h"
#include "global/compile_config.h"
#include "global/status.h"

namespace tarlen {

class InstGenerator;

// `model` brings what the other passes know: the size of the temporary buffer, the weights with
// their compress index, and for each generated segment its type, nodes and detection settings.
Status WriteModelFile(const CompileConfig& config, InstGenerator& generator, ModelContents model);

}  // namespace tarlen
