// What every double-precision forward shares. A forward, declared in "reference/forwards.h", is
//
//   Status ThingForward(ForwardContext& context, OpNode& node);
//
// that reads the arrays in its producers' `m_output_data` and fills those of its own node: one for
// each output, in n, c, h, w order, and empty while not computed. Most forwards take three steps
// from "reference/forward_steps.h" and "reference/activation.h":
//
//   ForwardIo io;
//   RETURN_IF_FAILED(OpenForward(node, {Needs::kData, "... layer error!\n"}, io));
//   kernel::Thing(io.input, io.output);
//   return SingleInstActivate(node);
//
// Kernels work on spans, know nothing of nodes, and keep their scratch arrays in local vectors.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "global/public_functions/for_overwrite_vector.h"
#include "global/status.h"
#include "global/switches.h"
#include "reference/math/convolve.h"
#include "reference/math/scratch.h"

namespace tarlen {

class OpNode;

// The calibration run as the forwards see it.
class ForwardContext {
 public:
  virtual ~ForwardContext() = default;

  // The recurrent forwards quantise the inner products that they are made of through these.
  virtual Status UpdateIo(std::span<OpNode* const> nodes) = 0;
  virtual Status WeightQuantization(OpNode& node) = 0;
  virtual Status BiasQuantization(OpNode& node) = 0;

  // The convolutions that go by tiles, each with the form that it takes in every pass, chosen on
  // its first, and the weights transformed for that form and packed while `m_hold_tile_weights`
  // holds them from pass to pass (else empty, and made again in each). They take 16 values for each
  // 9 weights, or 36 for the large tiles, so the forms chosen may take no more than
  // `m_tile_weight_room` values in all, held or not; a layer met once that is spent takes the
  // small tiles if they still fit, or else the column matrix.
  struct TiledWeights {
    TileForm form;
    PackedWeights weights;
  };
  std::map<const OpNode*, TiledWeights> m_tile_weights;
  size_t m_tile_weight_room = 0;
  // The room that the 5 x 5 layers, which go by the tiles of four 3 x 3 ones, may take in all: what
  // the 3 x 3 layers leave of the tiles' room and a little more (TileRoomsOf), drawn on apart, so
  // that theirs stay the forms that they took alone.
  size_t m_stacked_tile_room = 0;
  bool m_hold_tile_weights = true;

  // The weights of the convolutions by the column matrix, packed on their first pass where
  // `m_pack_weights` is set: the calibration runs more than one, and the plain weights are then
  // let go, so that the packed ones take their place.
  std::map<const OpNode*, PackedWeights> m_packed_weights;
  bool m_pack_weights = false;

  // The convolutions' column matrices and tiles and LRN's squares, kept from node to node and
  // from pass to pass.
  ScratchArrays m_scratch;

  // The rows of each ROI coordinate file read so far, by resolved path: picture, x1, y1, x2, y2.
  std::map<std::string, std::vector<std::array<float, 5>>> m_roi_files;

  // Sums in the plain order of the column matrix and of products by a vector of ones.
  bool m_plain_accumulation = g_plain_accumulation;

  // The producer whose array the running node's output takes and writes over, as the plan of the
  // maps hands it on (see SumMayWriteOver); else null.
  OpNode* m_written_over = nullptr;

  uint32_t m_calib_index = 0;                   // calibration inputs run so far
  uint32_t m_picture_count = 0;                 // calibration inputs in all
  bool m_dump_enabled = g_dump_flag;            // trace messages
  bool m_file_dump_switch = g_debug_file_flag;  // debug data files
};

using ForwardFunction = Status (*)(ForwardContext& context, OpNode& node);

}  // namespace tarlen
