// Compiles a network of a few lines (see network_text.h) with seeded weights and calibration
// inputs, in a working directory of its own.
//
//   ExpectCompiles("Input data 1x3x8x8; Convolution conv num_output: 4 kernel_size: 3");
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "global/compile_config.h"
#include "instblocknode/driver/segment_program.h"
#include "support/model_reader.h"
#include "support/network.h"
#include "support/program_walker.h"
#include "support/workspace.h"

namespace tarlen {

class CompilerManager;
struct TableRowsAt;

// The net type and the ROI files follow from the layers.
struct CompileSettings {
  uint32_t batch_num = 1;
  uint32_t compile_mode = 0;
  uint32_t internal_stride = 16;
  uint32_t image_type = kImageTypeFeatureMap;  // of the network's own inputs
  uint32_t norm_type = 0;
  std::vector<uint32_t> norm_types;  // one for each input, in place of norm_type
  uint32_t max_roi_frame_cnt = 300;
  bool simulation = false;
  std::string config;  // further lines of the configuration file
  // Detection layers become accelerator nodes. The exported entry cannot do that.
  bool expand_detection = false;
  ImportDetectionOptions detection = {.image_type = kImageTypeFeatureMap};
};

// Writes "net.cfg" and the calibration inputs that it names into the working directory.
Network PrepareCompilation(std::string_view text, const CompileSettings& settings = {});

// Reads "net.cfg" in the working directory as the entry does, with the lines of `more` after the
// file's.
Status ReadConfigFile(CompileConfig& config, std::string_view more = "");

// Calls the exported entry on what PrepareCompilation has written.
bool CallEntry(const Network& network);

// What a host hands to the exported entry, in one folder: "net.cfg" with the files it names, the
// description as "net.prototxt" in text form and the weights as "net.caffemodel".
struct HostFolder {
  std::filesystem::path path;
  uint32_t batch_num;  // in place of the configuration's
};

// Whether a network's walk runs the model of the machine beside it too: strict, so that nothing is
// read that was never written, and each element is written once in a run of its layer. The model
// costs many times the walk, and the more so the more bytes the program's transfers move, so by
// default it runs on each segment whose walk moves at most kModelRunBudgetBytes (four in five of
// the tests' segments, for a thirtieth of what the model costs on all of them); a larger one runs
// the cheap checks alone unless its test asks for the model. A test that keeps the model off a
// network that it could afford says why.
enum class ModelRun { kWalkOnly, kWhereAffordable, kFull };
inline constexpr uint64_t kModelRunBudgetBytes = 1'000'000;

// A compilation whose passes stay alive, so that a test can look at the graph and the program.
class CompiledNetwork {
 public:
  explicit CompiledNetwork(std::string_view text, const CompileSettings& settings = {});
  // Compiles the folder's files as the entry does, in the folder, into this object's own file.
  // The entry's own output is the folder's business, so ExpectSound does not serve such an object.
  explicit CompiledNetwork(const HostFolder& folder);
  ~CompiledNetwork();

  // Expects that the compilation succeeded, that the exported entry writes the same bytes, that
  // the model reader takes them, and that every segment passes Walk with either kind of polling
  // and either side of the rounding, and where `run` says, RunOnModel.
  void ExpectSound(const WalkOptions& options = {},
                   ModelRun run = ModelRun::kWhereAffordable) const;
  // The pictures that ExpectSound walks: enough for a full batch and a short one, where the batch
  // is small; for a recurrent network without batch mode, one past a block of sequence lengths.
  uint32_t Pictures() const;
  // The batch that the compilation ran: an ROI network runs one picture at a time.
  uint32_t BatchNum() const { return m_settings.batch_num; }
  // The unit that rows of data are rounded up to.
  uint32_t InternalStride() const { return m_settings.internal_stride; }

  // WalkSegment, with loads from the model file served and held against its areas.
  Walk WalkSegment(size_t segment = 0, uint32_t pictures = 1, WalkOptions options = {}) const;

  // Where the table rows of the blocks of `segment` lie in the model file, and the words of its
  // parameters, for a model of the machine.
  TableRowsAt TableRows(size_t segment = 0) const;

  // Runs the model of the machine beside the walk of `segment`, strict; gives the first fault of
  // either. The walk rounds down where the options take no side.
  std::string RunOnModel(size_t segment, uint32_t pictures, WalkOptions options = {}) const;

  size_t SegmentCount() const;
  const SegmentProgram& Program(size_t segment = 0) const;
  // A node of the compiled graph. Throws when there is none.
  const OpNode& Node(std::string_view name) const;
  // The transfers of a walk of `segment` that the node's block issued.
  std::vector<Transfer> TransfersOf(std::string_view name, const Walk& walk,
                                    size_t segment = 0) const;
  // The same, a list for each run of the block, which begins with its layer's begin flag. A block
  // in a batch loop runs once a picture.
  std::vector<std::vector<Transfer>> RunsOf(std::string_view name, const Walk& walk,
                                            size_t segment = 0) const;

  Workspace workspace;
  Network network;
  Status status = kOk;
  std::string file;  // the model file or layer table

 private:
  CompileSettings m_settings;
  std::unique_ptr<ImportedNetwork> m_imported;
  std::unique_ptr<CompilerManager> m_compiler;
};

void ExpectCompiles(std::string_view text, const CompileSettings& settings = {},
                    ModelRun model = ModelRun::kWhereAffordable);

// Expects the compilation to fail with `status` and an error that contains `message`.
void ExpectRefused(std::string_view text, Status status, std::string_view message,
                   const CompileSettings& settings = {});

// Generates the block of `node` once more with block tracing on, and gives the records that the
// generation logged under `owner` ("LstmBlockNode" and the like), each from the name on. The
// working directory must be a Workspace's.
std::vector<std::string> BlockTrace(OpNode& node, std::string_view owner);

}  // namespace tarlen
