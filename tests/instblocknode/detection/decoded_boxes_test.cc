// Runs the vector steps of a compiled DecBbox layer over chosen inputs, with exact arithmetic, and
// holds the boxes, scores and ids it stores against the decoding formulas.
#include <gmock/gmock.h>

#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

#include "detection_networks.h"
#include "support/segment_walk.h"
#include "vector_machine.h"

namespace tarlen {
namespace {

constexpr double kFixed = 4096;

double Sigmoid(double x) { return 1 / (1 + std::exp(-x)); }

// Walks the program of the network and runs the steps of its DecBbox layer on `machine`; the fault
// of the walk or of the machine, if any.
std::string RunDecoder(const CompiledNetwork& net, VectorMachine& machine,
                       const WalkOptions& options) {
  const OpNode& node = net.Node("p_decbbox_0");
  const Walk walk = net.WalkSegment(0, 1, options);
  const std::vector<const OpNode*> owners = NodeOfEachPosition(net.Program());
  for (const Step& step : walk.steps) {
    if (owners[step.position] == &node) machine.Run(step);
  }
  return walk.fault.empty() ? machine.fault : walk.fault;
}

// What one class block holds for a box: x1, y1, x2, y2, score and id.
using Record = std::array<double, 6>;

// How the planes of the class blocks lie: `planes` of them a class, each of `boxes` words. In one
// row of all classes a plane holds that of every class, and each class starts a plane further.
struct Blocks {
  uint32_t boxes;
  uint32_t planes = 6;
  bool one_row = false;
  uint32_t classes = 1;  // in one row
};

// Holds the blocks of the first `count` classes at `output` against `expected` of a class and a
// box.
void ExpectBlocks(const VectorMachine& machine, uint32_t output, uint32_t count,
                  const Blocks& blocks,
                  const std::function<Record(uint32_t c, uint32_t i)>& expected) {
  const uint32_t plane_bytes = 4 * blocks.boxes;
  const uint32_t field_bytes = blocks.one_row ? blocks.classes * plane_bytes : plane_bytes;
  const uint32_t class_bytes = blocks.one_row ? plane_bytes : blocks.planes * plane_bytes;
  for (uint32_t c = 0; c < count; ++c) {
    for (uint32_t i = 0; i < blocks.boxes; ++i) {
      const Record record = expected(c, i);
      for (uint32_t field = 0; field < blocks.planes; ++field) {
        const uint32_t address = output + c * class_bytes + field * field_bytes + 4 * i;
        ASSERT_TRUE(machine.ddr.contains(address)) << "class " << c << " box " << i;
        ASSERT_NEAR(machine.ddr.at(address), record[field], 1e-9)
            << "class " << c << " box " << i << " field " << field;
      }
    }
  }
}

// The heads of Yolo(), of two anchors a cell, in the image of DetectionSettings(). A grid size
// that does not divide 4096 gives the factor of its truncated quotient.
constexpr uint32_t kWidth = 64, kHeight = 32, kAnchors = 2;

struct Grid {
  uint32_t width = 4, height = 2;

  uint32_t Boxes() const { return width * height * kAnchors; }
};

double CellFactor(uint32_t grid) { return std::floor(kFixed / grid) / kFixed; }

// Quarters from -1 to 1, in a pattern of its own for each plane, with ties between classes.
double InputValue(uint32_t plane, uint32_t box) {
  return static_cast<double>((box * (plane % 5 + 3) + plane) % 9) / 4 - 1;
}

struct Box {
  uint32_t column, row, anchor;
};

Box BoxOf(DecBboxCalcMode mode, const Grid& grid, uint32_t box) {
  const uint32_t cells = grid.width * grid.height;
  if (mode == DecBboxCalcMode::kYoloV3)
    return {box % cells % grid.width, box % cells / grid.width, box / cells};
  return {box / kAnchors % grid.width, box / kAnchors / grid.width, box % kAnchors};
}

double Clamp(double value, double size, bool clip) {
  return clip ? std::clamp(value, 0.0, size - 1) : value;
}

Record Expected(DecBboxCalcMode mode, const Grid& grid, uint32_t classes, uint32_t c, uint32_t i,
                bool clip, const std::vector<double>& anchors) {
  const auto t = [&](uint32_t plane) { return InputValue(plane, i); };
  const Box box = BoxOf(mode, grid, i);
  const double cell_x = CellFactor(grid.width), cell_y = CellFactor(grid.height);
  double cx, cy, half_w, half_h, score, id = c;
  if (mode == DecBboxCalcMode::kYoloV1) {
    cx = (t(0) + box.column) * cell_x * kWidth;
    cy = (t(1) + box.row) * cell_y * kHeight;
    half_w = t(2) * t(2) * kWidth / 2;
    half_h = t(3) * t(3) * kHeight / 2;
    score = std::max(0.0, t(4) * t(5 + c));
  } else {
    const bool v2 = mode == DecBboxCalcMode::kYoloV2;
    // YOLOv2 sizes anchors in cells and keeps fractions of the image; YOLOv3 works in pixels.
    const double scale_x = v2 ? cell_x : 1.0 / kWidth;
    const double scale_y = v2 ? cell_y : 1.0 / kHeight;
    cx = (Sigmoid(t(0)) + box.column) * cell_x;
    cy = (Sigmoid(t(1)) + box.row) * cell_y;
    half_w = std::exp(t(2)) * anchors[size_t{2} * box.anchor] * scale_x / 2;
    half_h = std::exp(t(3)) * anchors[size_t{2} * box.anchor + 1] * scale_y / 2;
    if (!v2 || clip) {
      cx *= kWidth, half_w *= kWidth, cy *= kHeight, half_h *= kHeight;
    }
    score = Sigmoid(t(4)) * Sigmoid(t(5 + c));
    if (v2) {
      double top = t(5), sum = 0;
      id = 0;
      for (uint32_t k = 1; k < classes; ++k) {
        if (t(5 + k) > top) top = t(5 + k), id = k;
      }
      for (uint32_t k = 0; k < classes; ++k) sum += std::exp(t(5 + k) - top);
      score = Sigmoid(t(4)) / sum;
    }
  }
  return {Clamp(cx - half_w, kWidth, clip),
          Clamp(cy - half_h, kHeight, clip),
          Clamp(cx + half_w, kWidth, clip),
          Clamp(cy + half_h, kHeight, clip),
          score,
          id};
}

// Where the decoder reads its input `index` from.
uint32_t InputAddress(const OpNode& node, size_t index) {
  return static_cast<uint32_t>(node.m_prev_nodes[index]->m_output_addrs[0]);
}

// Fills `planes` planes of one element a box from `address` on with value(plane, box).
void FillPlanes(VectorMachine& machine, uint32_t address, uint32_t planes, uint32_t boxes,
                const std::function<double(uint32_t, uint32_t)>& value) {
  const uint32_t plane_bytes = 4 * boxes;
  for (uint32_t plane = 0; plane < planes; ++plane) {
    for (uint32_t i = 0; i < boxes; ++i)
      machine.ddr[address + plane * plane_bytes + 4 * i] = value(plane, i);
  }
}

TEST(DecodedBoxes, YoloHeadsStoreTheBoxesScoresAndIdsOfTheirFormulas) {
  using enum DecBboxCalcMode;
  const std::string kV2 = "calc_mode: 2 bias: [1, 1.5, 2, 0.5]",
                    kV3 = "calc_mode: 3 bias: [8, 12, 16, 4]";
  const struct {
    const char* name;
    DecBboxCalcMode mode;
    uint32_t classes;
    std::string decode;
    std::vector<double> anchors;
    bool clip = true;
    Grid grid = {};
  } rows[] = {
      {"yolo v1", kYoloV1, 2, "calc_mode: 1", {}},
      {"yolo v1 unclipped", kYoloV1, 2, "calc_mode: 1 clip_bbox: false", {}, false},
      {"yolo v2", kYoloV2, 3, kV2, {1, 1.5, 2, 0.5}},
      {"yolo v2 unclipped",
       kYoloV2,
       2,
       "calc_mode: 2 clip_bbox: false bias: [1, 1.5, 2, 0.5]",
       {1, 1.5, 2, 0.5},
       false},
      {"yolo v2 of one class", kYoloV2, 1, kV2, {1, 1.5, 2, 0.5}},
      {"yolo v3", kYoloV3, 2, kV3, {8, 12, 16, 4}},
      {"yolo v3 unclipped",
       kYoloV3,
       2,
       "calc_mode: 3 clip_bbox: false bias: [8, 12, 16, 4]",
       {8, 12, 16, 4},
       false},
      // 8448 boxes: a slice of 8192 in the loop, and the rest after it.
      {"yolo v1 in slices", kYoloV1, 2, "calc_mode: 1", {}, true, {128, 33}},
      {"yolo v2 in slices", kYoloV2, 2, kV2, {1, 1.5, 2, 0.5}, true, {128, 33}},
      {"yolo v3 in slices", kYoloV3, 2, kV3, {8, 12, 16, 4}, true, {128, 33}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const uint32_t boxes = row.grid.Boxes();
    const CompiledNetwork net(
        Yolo(row.decode, static_cast<int>(row.classes), static_cast<int>(row.grid.width),
             static_cast<int>(row.grid.height)),
        DetectionSettings(true));
    ASSERT_EQ(net.status, kOk) << net.workspace.Errors();
    const OpNode& node = net.Node("p_decbbox_0");
    const ModelFile model(net.file);
    VectorMachine machine(model, boxes);
    FillPlanes(machine, InputAddress(node, 0), 5 + row.classes, boxes, InputValue);

    ASSERT_EQ(RunDecoder(net, machine, DetectionWalk()), "");

    // YOLOv2 decodes every box once, with its best class; the others once for each class.
    const uint32_t blocks = row.mode == kYoloV2 ? 1 : row.classes;
    ExpectBlocks(machine, static_cast<uint32_t>(node.m_output_addrs[0]), blocks, {boxes},
                 [&](uint32_t c, uint32_t i) {
                   return Expected(row.mode, row.grid, row.classes, c, i, row.clip, row.anchors);
                 });
  }
}

// The prior boxes of an SSD head, eight planes of one element a box: x1, y1, x2, y2 and the
// variances of dx, dy, dw and dh. The host tells their address and plane size in GPR RAM.
constexpr uint32_t kPriorBlock = 0x4000000;
constexpr uint32_t kPriorAddrLowWord = 488, kPriorAddrHighWord = 489, kPriorPlaneWord = 490;

double PriorValue(uint32_t plane, uint32_t box) {
  switch (plane) {
    case 0:  // x1
      return box % 7 * 9.5;
    case 1:  // y1
      return box % 5 * 6.25;
    case 2:
      return PriorValue(0, box) + 4 + box % 3 * 1.5;
    case 3:
      return PriorValue(1, box) + 3 + box % 4;
    default:  // eighths, a pattern for each variance
      return (1 + (box + plane) % 4) / 8.0;
  }
}

// DetectionWalk(), with the host's words on the prior boxes.
WalkOptions PriorWalk(uint32_t plane_bytes) {
  WalkOptions options = DetectionWalk();
  options.gpr_ram = {
      {kPriorAddrLowWord, kPriorBlock}, {kPriorAddrHighWord, 0}, {kPriorPlaneWord, plane_bytes}};
  options.load_word = [words = options.gpr_ram](const Step&, Word, uint32_t ram_word) -> Word {
    const auto found = words.find(ram_word);
    if (found == words.end()) return std::nullopt;
    return found->second;
  };
  // The eight planes of the priors: x1 y1 x2 y2 and the variances.
  options.is_host_area = [plane_bytes](const HostTransfer& transfer) {
    return transfer.address >= kPriorBlock && transfer.End() <= kPriorBlock + 8 * plane_bytes;
  };
  return options;
}

// The planes that a head with prior boxes reads: its deltas, a score plane for each class, and the
// priors with what goes with them.
struct PriorHeadPlanes {
  uint32_t deltas, classes, priors;
};

// Fills the deltas and the scores where the decoder's two inputs are, and the priors where the
// host keeps them.
void FillPriorHeadInputs(VectorMachine& machine, const OpNode& node, uint32_t boxes,
                         const PriorHeadPlanes& planes) {
  FillPlanes(machine, InputAddress(node, 0), planes.deltas, boxes, InputValue);
  FillPlanes(machine, InputAddress(node, 1), planes.classes, boxes,
             [](uint32_t c, uint32_t i) { return InputValue(10 + c, i); });
  FillPlanes(machine, kPriorBlock, planes.priors, boxes, PriorValue);
}

// What one class block holds for a box of an SSD head: the prior moved and scaled by the deltas,
// each times its variance, the score of its class and the class index.
Record ExpectedSsd(uint32_t c, uint32_t i, bool clip, const std::optional<Record>& variances) {
  const auto delta = [&](uint32_t plane) { return InputValue(plane, i); };
  const auto variance = [&](uint32_t k) {
    return variances ? (*variances)[k] : PriorValue(4 + k, i);
  };
  Record record{};
  for (uint32_t axis = 0; axis < 2; ++axis) {
    const double lo = PriorValue(axis, i), hi = PriorValue(2 + axis, i);
    const double size = hi - lo;
    const double centre = variance(axis) * delta(axis) * size + (lo + hi) / 2;
    const double half = std::exp(variance(2 + axis) * delta(2 + axis)) * size / 2;
    const double extent = axis == 0 ? kWidth : kHeight;
    record[axis] = Clamp(centre - half, extent, clip);
    record[2 + axis] = Clamp(centre + half, extent, clip);
  }
  record[4] = InputValue(10 + c, i);
  record[5] = c;
  return record;
}

TEST(DecodedBoxes, SsdHeadsStoreTheirPriorsMovedByTheDeltas) {
  constexpr uint32_t kClasses = 2;
  const struct {
    const char* name;
    uint32_t boxes;
    std::string decode;
    bool clip = true;
    std::optional<Record> variances = std::nullopt;  // of every box, else the prior's
  } rows[] = {
      {"own variances", 16, ""},
      {"own variances unclipped", 16, "clip_bbox: false", false},
      {"shared variances", 16, "share_variance: true variance: [0.25, 0.5, 0.125, 1]", true,
       Record{0.25, 0.5, 0.125, 1}},
      {"shared variances unclipped", 16,
       "clip_bbox: false share_variance: true variance: [0.25, 0.5, 0.125, 1]", false,
       Record{0.25, 0.5, 0.125, 1}},
      // A slice of 8192 in the loop, and the rest after it.
      {"in slices", 8448, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const uint32_t boxes = row.boxes, plane_bytes = 4 * boxes;
    const std::string n = std::to_string(boxes), classes = std::to_string(kClasses);
    const CompiledNetwork net(
        Chain("Input deltas 1x1x4x" + n + "; Input scores 1x" + classes + "x1x" + n + "; ",
              "DetectionOutput p deltas scores | num_anchors: " + n + " num_classes: " + classes +
                  " num_coords: 4 ",
              "calc_mode: 4 share_location: true " + row.decode),
        DetectionSettings(true));
    ASSERT_EQ(net.status, kOk) << net.workspace.Errors();
    const OpNode& node = net.Node("p_decbbox_0");
    const ModelFile model(net.file);
    VectorMachine machine(model, boxes);
    FillPriorHeadInputs(machine, node, boxes, {.deltas = 4, .classes = kClasses, .priors = 8});

    ASSERT_EQ(RunDecoder(net, machine, PriorWalk(plane_bytes)), "");
    ExpectBlocks(
        machine, static_cast<uint32_t>(node.m_output_addrs[0]), kClasses, {boxes},
        [&](uint32_t c, uint32_t i) { return ExpectedSsd(c, i, row.clip, row.variances); });
  }
}

// One axis of an RPN box: the prior's size counts both corners, the centre moves by d times the
// size and the size scales by exp(s).
std::pair<double, double> RpnAxis(double lo, double hi, double d, double s, double extent,
                                  bool clip) {
  const double size = hi + 1 - lo, centre = lo + size / 2 + d * size;
  const double half = std::exp(s) * size / 2;
  return {Clamp(centre - half, extent, clip), Clamp(centre + half, extent, clip)};
}

TEST(DecodedBoxes, RpnHeadsStoreTheirPriorsMovedByTheDeltasOfEachClass) {
  constexpr uint32_t kClasses = 2;
  const struct {
    const char* name;
    uint32_t boxes = 16;
    bool clip = true;
    bool class_ids = true;
    bool one_row = false;  // for a sort of all classes
  } rows[] = {
      {"rpn"},
      {"unclipped", 16, false},
      {"without ids", 16, true, false},
      {"of one row", 16, true, true, true},
      // A slice of 8192 in the loop, and the rest after it.
      {"in slices", 8200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const uint32_t boxes = row.boxes, plane_bytes = 4 * boxes;
    const std::string n = std::to_string(boxes);
    const CompiledNetwork net(
        "Input deltas 1x2x4x" + n + "; Input scores 1x2x1x" + n +
            "; Proposal p deltas scores | num_anchors: " + n + " num_classes: 2 num_coords: 4 " +
            Out(row.clip ? "calc_mode: 0" : "calc_mode: 0 clip_bbox: false") +
            Out(row.one_row ? "param_type: Sort top_k: 8 multi_class_sorting: true"
                            : "param_type: Sort top_k: 8") +
            Out("param_type: Nms top_k: 6") +
            Out("param_type: FilterBox top_k: 4 top: 'boxes_report'"),
        DetectionSettings(row.class_ids));
    ASSERT_EQ(net.status, kOk) << net.workspace.Errors();
    const OpNode& node = net.Node("p_decbbox_0");
    const ModelFile model(net.file);
    VectorMachine machine(model, boxes);
    FillPriorHeadInputs(machine, node, boxes,
                        {.deltas = 4 * kClasses, .classes = kClasses, .priors = 4});
    ASSERT_EQ(RunDecoder(net, machine, PriorWalk(plane_bytes)), "");

    const Blocks blocks{.boxes = boxes,
                        .planes = row.class_ids ? 6u : 5u,
                        .one_row = row.one_row,
                        .classes = kClasses};
    const auto output = static_cast<uint32_t>(node.m_output_addrs[0]);
    ExpectBlocks(machine, output, kClasses, blocks, [&](uint32_t c, uint32_t i) {
      const auto delta = [&](uint32_t k) { return InputValue(4 * c + k, i); };
      const auto [x1, x2] =
          RpnAxis(PriorValue(0, i), PriorValue(2, i), delta(0), delta(2), kWidth, row.clip);
      const auto [y1, y2] =
          RpnAxis(PriorValue(1, i), PriorValue(3, i), delta(1), delta(3), kHeight, row.clip);
      return Record{x1, y1, x2, y2, InputValue(10 + c, i), static_cast<double>(c)};
    });
    // Nothing is stored behind the planes of the last class.
    const auto after = machine.ddr.lower_bound(output + blocks.planes * kClasses * plane_bytes);
    EXPECT_EQ(after->first, kPriorBlock);
  }
}

}  // namespace
}  // namespace tarlen
