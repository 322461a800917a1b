/*
 * Exercises the parser directly, with messages held in memory and with files on disk. It covers
 * the schema's byte format, the status codes for unusable files, the search for a layer's weights
 * by name, the match between region layers and options, and the text dump of weights. Tests that
 * change messages or options import again and compare the new status, while the Workspace supplies
 * the folder and the collected error text.
 */
#include "import/proto2net.h"

#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "global/public_functions/path.h"
#include "proto/caffe.pb.h"
#include "support/network.h"
#include "support/network_text.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using namespace std::string_literals;

// Holds both messages so that a test can alter them between imports.
struct Messages {
  explicit Messages(std::string_view text, const ImportSettings& settings = {}) {
    const Network network = MakeNetwork(text, settings);
    description.ParseFromString(network.description);
    weights.ParseFromString(network.weights);
  }

  Status Import(const ImportOptions& options = {}) {
    // Each call uses a new parser, so nothing from an earlier import can affect the next one.
    return Proto2Net().ParseModelFromMessage(&description, &weights, options, {});
  }

  caffe::NetParameter description;
  caffe::NetParameter weights;
};

// The dump is written in the background.
std::string AwaitFile(const std::string& path) {
  // Polls for up to 1000 * 10 ms, about ten seconds. After that the caller gets whatever is there,
  // so a missing dump fails the comparison instead of hanging the test.
  for (int tries = 0; tries < 1000 && ReadFile(path).empty(); ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ReadFile(path);
}

// The s suffix keeps the whole literal; without it the string would end at its first zero byte.
// Writing the message back must give the same bytes, so the field numbers and the packed form hold
// in both directions.
TEST(Schema, ParsesHandWrittenBytes) {
  // Field 100 holds a name (1), a packed blob (7, 5), and roi_pooling_param (8266711) with
  // pooled_w.
  const std::string bytes =
      "\xA2\x06\x12"
      "\x0A\x01x"
      "\x3A\x06\x2A\x04\x00\x00\xC0\x3F"
      "\xBA\xBD\xC4\x1F\x02\x10\x07"s;
  caffe::NetParameter net;
  ASSERT_TRUE(net.ParseFromString(bytes));
  EXPECT_EQ(net.layer(0).name(), "x");
  EXPECT_THAT(net.layer(0).blobs(0).data(), ElementsAre(1.5));
  EXPECT_EQ(net.layer(0).roi_pooling_param().pooled_w(), 7U);
  EXPECT_EQ(net.SerializeAsString(), bytes);
}

TEST(Proto2Net, ImportsFilesAndWarnsOnlyThen) {
  const std::string text = "Input data 1x2x4x4; Scale gain; Upsample up scale: 3";
  const Workspace workspace;
  // The scale of 3 would deserve a warning, yet an import from memory must stay silent. This has
  // to run before the import from files, which adds the warning to the same error text.
  EXPECT_EQ(Messages(text).Import(), kOk);
  EXPECT_THAT(workspace.Errors(), Not(HasSubstr("warning")));

  const Network network = MakeNetwork(text);
  WriteFile("net.prototxt", ToPrototxt(text));
  WriteFile("net.caffemodel", network.weights);
  Proto2Net parser;
  ASSERT_EQ(parser.ParseModel("net.prototxt", "net.caffemodel", {}, {}), kOk);
  EXPECT_EQ(parser.GetNodeList()[0]->m_scale.data[1], network.blobs.at("gain")[0][1]);
  EXPECT_THAT(workspace.Errors(), HasSubstr("[up]. warning: upsample only support scale=2!"));
}

TEST(Proto2Net, RefusesMissingAndBrokenFiles) {
  const Workspace workspace;
  const std::string text = "Input data 1x2; InnerProduct fc_hp num_output: 2";
  WriteFile("good", ToPrototxt(text));
  WriteFile("bad", "layer { colour: 1 }");
  // The first 30 bytes of real weights, so the message breaks off.
  WriteFile("cut", MakeNetwork(text).weights.substr(0, 30));
  const auto check = [](const char* description, const char* weights, bool description_only) {
    return Proto2Net().CheckParser(description, weights, description_only);
  };
  // Weights may be missing only if the description alone is wanted. The marker in fc_hp is no
  // obstacle, though CheckParser is given no compile mode.
  EXPECT_EQ(check("good", nullptr, true), kOk);
  EXPECT_EQ(check("good", nullptr, false), Status{0x40001});
  EXPECT_EQ(check(nullptr, "cut", true), Status{0x40001});
  EXPECT_EQ(check("none", nullptr, true), kInvalidPath);
  EXPECT_EQ(check("bad", nullptr, true), Status{0x40002});
  // A folder exists as a path but cannot be parsed, so it gives the code of a broken description
  // and not kInvalidPath.
  EXPECT_EQ(check(".", nullptr, true), Status{0x40002});
  EXPECT_EQ(check("good", "cut", false), Status{0x40003});
}

TEST(Proto2Net, TakesTheFirstWeightsOfANameFromOneListOnly) {
  const Workspace workspace;
  Messages net("Input data 1x2; Bias b");
  net.weights.add_layer()->set_name("b");  // without blobs
  EXPECT_EQ(net.Import(), kOk);

  // Moves the entry without blobs ahead of the full one. The first entry named b decides, so the
  // import now fails although usable weights follow.
  net.weights.mutable_layer()->SwapElements(1, 2);
  EXPECT_EQ(net.Import(), Status{0x40020});
  EXPECT_THAT(workspace.Errors(), HasSubstr("[b]. error: blob is empty!"));

  Messages both("Input data 1x2; Bias b", {.old_form_weights = true});
  // A single entry in the newer list is enough for the older list, which holds b, to be passed
  // over.
  both.weights.add_layer()->set_name("other");
  EXPECT_EQ(both.Import(), Status{0x40020});
  EXPECT_THAT(workspace.Errors(), HasSubstr("[b]. error: model file is not match"));
  // Without weights to look up, the same messages import well.
  EXPECT_EQ(both.Import({.description_only = true}), kOk);
}

TEST(Proto2Net, RoiLayersMustMatchTheConfiguration) {
  const auto roi = QarnNetType::kRoi;
  // One region layer needs the kRoi type, a batch value other than 256 and exactly one coordinate
  // file. Each row breaks one of these; the last two give no file and two files.
  const std::pair<ImportOptions, std::string> rows[] = {
      {{.roi_coordinate_files = {"a"}}, "only support 'netType=1'"},
      {{.roi_coordinate_files = {"a"}, .batch_value = 256, .net_type = roi}, "batch_256"},
      {{.net_type = roi}, "file num does not match"},
      {{.roi_coordinate_files = {"a", "b"}, .net_type = roi}, "number[2] should be equal"}};
  for (const auto& [options, message] : rows) {
    const Workspace workspace;
    Messages net("Input data 1x2x8x8; ROIPooling r data data pooled_h: 2 pooled_w: 2");
    ExpectRefused(workspace, Status{0x4000D}, message, [&] { return net.Import(options); });
  }
}

// The slash in a/fc becomes an underscore in the file name, and numbers are written with six
// significant digits. The blob of the Softmax is dumped too, without a weight or bias ending.
TEST(WeightDump, WritesAFileForEachBlobWhenSwitchedOn) {
  for (const bool old_form : {false, true}) {
    const Workspace workspace;
    Messages net(
        "Input data 1x2; InnerProduct a/fc num_output: 1 = [0.1234567, 1e-7] [-2];"
        "Softmax odd = [3]",
        {.old_form_weights = old_form});
    ASSERT_EQ(net.Import(), kOk);
    EXPECT_FALSE(PathExists("tarlen_param"));

    // The second pass again expects no folder at first, so it relies on the new Workspace to start
    // with this flag off.
    g_debug_file_flag = true;
    ASSERT_EQ(net.Import(), kOk);
    EXPECT_EQ(AwaitFile("tarlen_param/a_fc_blob0_weight.float"), "0.123457\n1e-07\n");
    EXPECT_EQ(AwaitFile("tarlen_param/a_fc_blob1_bias.float"), "-2\n");
    EXPECT_EQ(AwaitFile("tarlen_param/odd_blob0.float"), "3\n");
  }
}

TEST(WeightDump, FailsWhenAFileIsInTheFoldersPlace) {
  const Workspace workspace;
  Messages net("Input data 1x2; Bias b");
  // A plain file under this name keeps the folder from being created, and that must fail the whole
  // import, not just the dump.
  WriteFile("tarlen_param", "");
  g_debug_file_flag = true;
  EXPECT_EQ(net.Import(), Status{0x40001});
}

}  // namespace
}  // namespace tarlen
