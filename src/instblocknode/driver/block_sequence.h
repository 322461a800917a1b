// Turns a segment's op nodes into block nodes, and puts the control blocks between them.
#pragma once

#include <cstdint>

#include "instblocknode/driver/segment_program.h"

namespace tarlen {

inline constexpr Status kLayerWithoutBlockNode{0xB0002};
inline constexpr Status kNetTypeNotRecurrent{0xB0003};

struct BatchSettings {
  QarnNetType net_type = QarnNetType::kPlain;  // of the segment
  // What the configuration says the network is. Only a recurrent network gets the time steps of its
  // inputs through the import and the calibration: any other takes each step for a picture of its
  // own, and so never measures what the hidden state carries.
  QarnNetType configured_net_type = QarnNetType::kPlain;
  uint32_t batch_num = 1;
  uint32_t max_roi_frame_cnt = 0;
};

// Fills `program.blocks`, and links each block to those of its consumers.
Status Convert2InstBlockNode(const NodeList& nodes, const BatchSettings& settings,
                             SegmentProgram& program);

// Whether a map would have to outlive its batch loop although it has room for one picture only.
// Such a segment is right only when its pictures are taken one at a time.
bool LosesPicturesBetweenLoops(const NodeList& nodes);

}  // namespace tarlen
