#include <gmock/gmock.h>

#include <cstdio>
#include <functional>
#include <string>

#include "support/compile.h"
#include "support/segment_walk.h"
#include "tarlen/tarlen.h"

namespace tarlen {
namespace {

using testing::ElementsAre;
using testing::FieldsAre;
using testing::HasSubstr;

constexpr const char* kClassifier =
    "Input data 1x3x16x16; Convolution conv num_output: 8 kernel_size: 3; ReLU relu inplace;"
    "InnerProduct scores num_output: 10";

// What the nodes built so far can compile.
constexpr const char* kConvolution =
    "Input data 1x3x16x16; Convolution conv num_output: 8 kernel_size: 3; ReLU relu inplace;"
    "Convolution last num_output: 5 kernel_size: 1";

TEST(CompileRoad, ModelFileNamesTheInputsAndOutputs) {
  const CompiledNetwork net(kClassifier, {.batch_num = 4, .image_type = 1, .norm_type = 2});
  net.ExpectSound();
  const ModelFile::Segment segment = ModelFile(net.file).segments.at(0);
  EXPECT_THAT(segment.inputs, ElementsAre(FieldsAre(16, 16, 3, 0x10000, "data", testing::_)));
  EXPECT_THAT(segment.reports, ElementsAre(FieldsAre(1, 1, 10, 0, "scores", 0)));
  EXPECT_THAT(net.workspace.Errors(), testing::Not(HasSubstr("single batch mode")));
}

// A map that a layer reads behind an inner product has room for one picture, so the network takes
// its pictures one at a time, and says so.
TEST(CompileRoad, AMapReadBehindAWholeBatchLayerTakesOnePictureAtATime) {
  const CompiledNetwork net(
      "Input data 1x3x8x8; Convolution a num_output: 4 kernel_size: 1;"
      "Convolution c a num_output: 4 kernel_size: 1; InnerProduct fc c num_output: 256;"
      "Reshape r fc 0x4x8x8; Eltwise e a r",
      {.batch_num = 4});
  net.ExpectSound();
  EXPECT_THAT(net.workspace.Errors(), HasSubstr("force to single batch mode"));

  // Of two pictures, the sum reads the map of the first before the second is written over it.
  const OpNode& map = net.Node("a");
  const OpNode& sum = net.Node("e");
  const std::vector<const OpNode*> owner = NodeOfEachPosition(net.Program());
  uint32_t writes_before_read = 0;
  for (const Transfer& transfer : net.WalkSegment(0, 2).transfers) {
    if (transfer.address < map.m_output_addrs[0] ||
        transfer.address >= map.m_output_addrs[0] + map.m_output_mem_size)
      continue;
    if (owner[transfer.position] == &sum && !transfer.is_store) break;
    writes_before_read += owner[transfer.position] == &map && transfer.is_store;
  }
  EXPECT_EQ(writes_before_read, 1u);
}

TEST(CompileRoad, HostLayerCutsTheNetworkIntoSegments) {
  const CompiledNetwork net(
      "Input data 1x3x8x8; Convolution a num_output: 4 kernel_size: 1; ReLU relu_cpu;"
      "Convolution b num_output: 4 kernel_size: 1");
  net.ExpectSound();
  EXPECT_EQ(net.SegmentCount(), 2u);
  EXPECT_THAT(ReadFile("RUNTIME.txt"), testing::ContainsRegex("VOP.*COP.*VOP"));
}

// The writer's trace names where each area of the body begins, as the reader finds it.
TEST(CompileRoad, WriterTracesTheOffsetOfEveryArea) {
  const Workspace workspace;
  g_trace_flag = true;
  g_module_flags.set(static_cast<size_t>(DebugModule::kAsm2Table));
  const CompiledNetwork net(
      "Input data 1x3x8x8; Convolution a num_output: 4 kernel_size: 1; ReLU relu_cpu;"
      "Convolution b num_output: 4 kernel_size: 1");
  ASSERT_EQ(net.status, kOk) << net.workspace.Errors();
  const ModelFile model(net.file);
  ASSERT_EQ(model.segments.size(), 2u);
  const std::string log = net.workspace.DebugLog();
  const auto expect_line = [&log](const std::string& text, uint32_t offset) {
    char line[96];
    std::snprintf(line, sizeof line, "ConverIbdDoutCalAdrr: ==============>%s[0x%x]", text.c_str(),
                  offset);
    EXPECT_THAT(log, HasSubstr(line));
  };
  expect_line("Para File", model.weights.offset);
  expect_line("CompressIndex", model.compress_index.offset);
  const char* const tables[] = {"Sigmod", "Tanh", "ExpLog", "Rec"};
  for (size_t i = 0; i < std::size(tables); ++i)
    expect_line(tables[i], model.lookup_tables[i].offset);
  for (size_t i = 0; i < model.segments.size(); ++i)
    expect_line("INSTAddr[" + std::to_string(i) + "]", model.segments[i].insts.offset);
  const auto expect_length = [&log](const std::string& text, uint32_t length) {
    char line[96];
    std::snprintf(line, sizeof line, "%s Length[0x%x(%u)]", text.c_str(), length, length);
    EXPECT_THAT(log, HasSubstr(line));
  };
  expect_length("Para File", model.weights.length);
  for (size_t i = 0; i < std::size(tables); ++i)
    expect_length(tables[i], model.lookup_tables[i].length);
}

TEST(CompileRoad, AnotherCompilationInBetweenChangesNoByte) {
  const std::string first = CompiledNetwork(kConvolution).file;
  ExpectCompiles("Input data 1x2x9x9; Convolution other num_output: 70 kernel_size: 3 pad: 1",
                 {.batch_num = 3, .compile_mode = 1, .internal_stride = 32});
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(CompiledNetwork(kConvolution).file == first);
}

// The lists agree with one another, which is all that reading them checks; only the number of
// input layers shows that one is too many.
TEST(CompileRoad, CalibrationListsMustMatchTheInputLayers) {
  ExpectRefused(kConvolution, Status{0x20001},
                "image_type[2]/image_list[2]/mean_file[1]/norm_type[1] must be equal to the number "
                "of input layer[1]",
                {.config = "[image_list] input0.txt\n[image_type] 0\n"});
}

TEST(CompileRoad, ReaderNoticesDamage) {
  const std::string file = CompiledNetwork(kConvolution).file;
  ASSERT_NO_THROW(ModelFile{file});
  EXPECT_ANY_THROW(ModelFile{file.substr(0, file.size() - 1)});
  std::string flipped = file;
  flipped[file.size() / 2] ^= 1;
  EXPECT_ANY_THROW(ModelFile{flipped});
}

TEST(CompileRoad, FileThatCannotBeWrittenInFullGivesFalse) {
  const Workspace workspace;
  const Network network = PrepareCompilation(kConvolution);
  std::filesystem::create_symlink("/dev/full", "inst.zv");
  EXPECT_FALSE(CallEntry(network));
  EXPECT_THAT(workspace.Errors(),
              HasSubstr("[instruction_name] inst invalid, create *.zv file failed."));
}

// The batch that a compiled program runs: one more than the largest loop count at which a layer
// begins, in a walk of more pictures than the batch.
uint32_t WalkedBatch(const CompiledNetwork& net) {
  const Walk walk = net.WalkSegment(0, 6);
  EXPECT_EQ(walk.fault, "");
  uint32_t batch = 0;
  for (const uint32_t count : LoopCountsAtLayerBegins(walk)) batch = std::max(batch, count + 1);
  return batch;
}

// A network runs the batch that it is given, unless a join meets branches of which only some pass
// through a layer of the whole batch, or a layer would read a map that an earlier batch loop left
// behind for another picture, or a layer of a batch loop would read through a Split or a channel
// Slice a map that holds every picture for a layer that takes them at once, where it would read
// the first picture in every pass: then it takes its pictures one at a time.
TEST(CompileRoad, ANetworkThatCannotRunABatchTakesOnePictureAtATime) {
  const std::pair<const char*, uint32_t> cases[] = {
      {kClassifier, 4},
      {"Input data 1x4x4x4; Convolution a num_output: 4 kernel_size: 1;"
       "Convolution b a num_output: 4 kernel_size: 1; InnerProduct fc b num_output: 64;"
       "Flatten flat a; Eltwise sum flat fc",
       1},
      {"Input data 1x8x1x1; Slice s -> p q slice_point: 4; InnerProduct f1 p num_output: 4;"
       "InnerProduct f2 num_output: 4; Convolution a q num_output: 4 kernel_size: 1;"
       "Flatten fa a; Concat j f2 fa",
       1},
      {"Input data 1x8x6x6; InnerProduct f data num_output: 16; Split s data -> a b; ReLU r a;"
       "Sigmoid q b",
       1},
      {"Input data 1x8x6x6; Convolution c num_output: 8 kernel_size: 1;"
       "InnerProduct f c num_output: 16; Slice s c -> a b axis: 1; ReLU r a; Sigmoid q b",
       1},
      {"Input data 1x8x6x6; InnerProduct f data num_output: 16; Split s data -> a b;"
       "Slice t a -> c d axis: 1; ReLU r c; Sigmoid q d; TanH h b",
       1},
      // The readers of the view take the whole batch, or the source holds one picture.
      {"Input data 1x8x6x6; Split s data -> a b; InnerProduct f a num_output: 16;"
       "InnerProduct g b num_output: 16",
       4},
      {"Input data 1x8x6x6; Convolution c num_output: 8 kernel_size: 1; Split s c -> a b;"
       "ReLU r a; Sigmoid q b; InnerProduct f q num_output: 16",
       4},
  };
  for (const auto& [text, batch] : cases) {
    SCOPED_TRACE(text);
    const CompiledNetwork net(text, {.batch_num = 4});
    ASSERT_EQ(net.status, kOk) << net.workspace.Errors();
    EXPECT_EQ(WalkedBatch(net), batch);
  }
}

// A map that an inner product reads too lies picture after picture, and each pass of the batch
// loop reads its own picture of it: the layers that read the map as windows, also where they hand
// their results on through the FIFO, and a height slice, which copies it by bytes.
TEST(CompileRoad, EachPassOfTheLoopReadsItsOwnPictureOfAMapThatAnInnerProductReads) {
  constexpr const char* kMap =
      "Input data 1x4x6x6; Convolution c data num_output: 4 kernel_size: 1;"
      "InnerProduct f c num_output: 8;";
  constexpr const char* kReaders[] = {
      "Convolution d c num_output: 4 kernel_size: 3 pad: 1",
      "Pooling d c pool: MAX kernel_size: 2 stride: 2",
      "DepthwiseConv d c num_output: 4 kernel_size: 3 pad: 1",
      "Pooling d c pool: MAX kernel_size: 2 stride: 2; Convolution e d num_output: 4 kernel_size: "
      "1",
      "Convolution d c num_output: 4 kernel_size: 3 pad: 1;"
      "Pooling e d pool: MAX kernel_size: 2 stride: 2",
      "Slice s c -> p q axis: 2 slice_point: 2",
  };
  for (const char* reader : kReaders) {
    for (const uint32_t batch : {2u, 4u}) {
      SCOPED_TRACE(testing::Message() << reader << ", batch " << batch);
      const CompiledNetwork net(std::string(kMap) + reader, {.batch_num = batch});
      ASSERT_EQ(net.status, kOk) << net.workspace.Errors();
      EXPECT_EQ(WalkedBatch(net), batch);
      EXPECT_EQ(net.RunOnModel(0, net.Pictures()), "");
    }
  }
}

// A map that a batch loop reads, one picture in each pass, although it was written before the loop
// began, stays where it is until the loop is over, whoever wrote it: a layer of the first pass must
// not be placed on it. So for the result of the inner product that opened the loop, also where a
// layer of the loop reads it through another, and the join that feeds the next inner product
// would otherwise give back the batch layers before it; for an inner product that a second one
// reads before the loop, and for the input that an earlier loop wrote, where a join reads each
// beside another map that it gives back first.
TEST(CompileRoad, EveryMapThatALaterPassOfALoopReadsLastsThroughTheLoop) {
  constexpr const char* kNetworks[] = {
      "Input data 1x32; InnerProduct f data num_output: 16; Concat j data f axis: 1;"
      "InnerProduct g j num_output: 4; Reshape r j 0x6x1x8; Concat w r r axis: 2",
      "Input data 1x32; InnerProduct f data num_output: 16; Reshape v f 0x16;"
      "Concat j data v axis: 1; InnerProduct g j num_output: 4; Reshape r j 0x6x1x8;"
      "Concat w r r axis: 2",
      "Input data 1x32; InnerProduct f data num_output: 16; InnerProduct f2 f num_output: 16;"
      "Eltwise j f f2; InnerProduct g j num_output: 4; Reshape r j 0x4x1x4; Concat w r r axis: 2",
      "Input data 1x32; InnerProduct f data num_output: 16; InnerProduct f2 f num_output: 16;"
      "InnerProduct f3 f2 num_output: 16; Eltwise j f f3; InnerProduct g j num_output: 4;"
      "Reshape r j 0x4x1x4; Concat w r r axis: 2",
      "Input data 1x32; InnerProduct f data num_output: 16; InnerProduct f2 f num_output: 16;"
      "Eltwise j f2 f; InnerProduct g j num_output: 4; Reshape r j 0x4x1x4; Concat w r r axis: 2",
      "Input data 1x64; InnerProduct f1 data num_output: 64; Reshape rs2 f1 0x8x4x2;"
      "Eltwise e5 data data f1; ReLU lrn6 rs2; InnerProduct f7 e5 num_output: 8",
      "Input data 1x64; InnerProduct f1 data num_output: 64; Eltwise e data f1; ReLU r f1;"
      "InnerProduct f2 e num_output: 8",
      "Input data 1x64; InnerProduct f1 data num_output: 64; Eltwise e f1 data; ReLU r data;"
      "InnerProduct f2 e num_output: 8",
  };
  for (const char* text : kNetworks) {
    for (const uint32_t batch : {2u, 4u}) {
      SCOPED_TRACE(testing::Message() << text << ", batch " << batch);
      const CompiledNetwork net(text, {.batch_num = batch});
      ASSERT_EQ(net.status, kOk) << net.workspace.Errors();
      EXPECT_EQ(WalkedBatch(net), batch);
      EXPECT_EQ(net.RunOnModel(0, net.Pictures()), "");
    }
  }
}

constexpr const char* kRoiPooling =
    "Input data 1x3x8x8; Convolution conv num_output: 4 kernel_size: 3 pad: 1; Proposal boxes;"
    "ROIPooling roi conv boxes pooled_h: 2 pooled_w: 2";

namespace fs = std::filesystem;

// The entry with the configuration named by its absolute path, so that it need not be in the
// working directory. Gives the text on standard output.
std::string CallEntryFrom(const fs::path& directory, const Network& network, bool& compiled) {
  testing::internal::CaptureStdout();
  compiled = GenerateModelBinary(
      (directory / "net.cfg").c_str(), network.description.data(), network.description.size(),
      reinterpret_cast<const uint8_t*>(network.weights.data()), network.weights.size());
  return testing::internal::GetCapturedStdout();
}

// A working directory that is gone, with the configuration naming the inputs where they are.
void LeaveForAGoneDirectory() {
  const fs::path directory = fs::current_path();
  std::string config;
  std::istringstream lines(ReadFile("net.cfg"));
  for (std::string line; std::getline(lines, line); config += line + '\n') {
    if (line.starts_with("[image_list] ") || line.starts_with("[mean_file] mean"))
      line.insert(line.find(' ') + 1, directory.string() + '/');
  }
  WriteFile("net.cfg", config);
  fs::create_directory("gone");
  fs::current_path("gone");
  fs::remove(directory / "gone");
}

// Each fault makes the compilation fail with its message; once it is mended, the next compilation
// in the process gives the bytes that the first one gave.
TEST(CompileRoad, FaultsOfTheSurroundingsGiveFalseAndLeaveNoTrace) {
  const CompileSettings images = {.image_type = 1, .norm_type = 2};
  const CompileSettings feature_maps = {};
  const auto truncate = [](const char* path) { fs::resize_file(path, fs::file_size(path) / 2); };
  const struct {
    const char* fault;
    CompileSettings settings;
    std::function<void()> make;
    const char* message;
    const char* network = kConvolution;
  } cases[] = {
      {"model file on a full disk", feature_maps,
       [] { fs::create_symlink("/dev/full", "inst.zv"); },
       "[instruction_name] inst invalid, create *.zv file failed."},
      {"a folder where the model file goes", feature_maps, [] { fs::create_directory("inst.zv"); },
       "[instruction_name] inst invalid, create *.zv file failed."},
      // Records go to the debug log first: without it, the sink can only say so.
      {"working folder gone", feature_maps, LeaveForAGoneDirectory,
       "Open file \"tarlen_debug.log\" Error"},
      {"feature map missing", feature_maps, [] { fs::remove("input0.txt"); },
       "Invalid file path[input0.txt]"},
      {"feature map cut short", feature_maps, [&] { truncate("input0.txt"); },
       "image_list[input0.txt]'s size"},
      {"image missing", images, [] { fs::remove("input0.txt.ppm"); },
       "image file input0.txt.ppm decode ERROR"},
      {"image cut short", images, [&] { truncate("input0.txt.ppm"); },
       "image file input0.txt.ppm decode ERROR"},
      {"mean file missing", images, [] { fs::remove("mean_input0.txt"); },
       "read mean file mean_input0.txt failure!"},
      {"mean file cut short", images, [&] { truncate("mean_input0.txt"); },
       "channels in mean file is not equal to input image channels!"},
      {"ROI file missing", feature_maps, [] { fs::remove("rois0.txt"); },
       "rois0.txt is not a file!", kRoiPooling},
      {"ROI file cut short", feature_maps, [&] { truncate("rois0.txt"); },
       "roi coordinate data should be seperated by space!", kRoiPooling},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const Workspace workspace;
    const fs::path directory = fs::current_path();
    const Network network = PrepareCompilation(c.network, c.settings);
    bool compiled = false;
    CallEntryFrom(directory, network, compiled);
    ASSERT_TRUE(compiled) << workspace.Errors();
    const std::string first = ReadFile("inst.zv");
    fs::remove("inst.zv");

    c.make();
    EXPECT_THAT(CallEntryFrom(directory, network, compiled), HasSubstr(c.message));
    EXPECT_FALSE(compiled);

    fs::current_path(directory);
    fs::remove_all("inst.zv");
    PrepareCompilation(c.network, c.settings);
    CallEntryFrom(directory, network, compiled);
    EXPECT_TRUE(compiled);
    EXPECT_TRUE(ReadFile("inst.zv") == first) << "the failure changed the next compilation";
  }
}

}  // namespace
}  // namespace tarlen
