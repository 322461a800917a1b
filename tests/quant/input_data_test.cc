/*
 * Feeds small image, mean and feature-map files to ImageInputData and SequenceInputData, and
 * checks the values or the status code that Prepare returns. The fixture's constructor writes the
 * common files, and tests add their own beside them. Input() shapes the one shared node, Prepare
 * reads its shape and fills m_values, and the test compares that flat array, ordered by sample,
 * then channel, row and column.
 */
#include <opencv2/imgcodecs.hpp>

#include "proto/caffe.pb.h"
#include "quant/calibration.h"
#include "quant/image_input.h"
#include "quant/sequence_input.h"

namespace tarlen {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using enum NormType;

// The data is not held against the shape, so a test can also build a blob with too few values for
// its planes.
std::string MeanBlob(int channels, int width, const std::vector<float>& data) {
  caffe::BlobProto blob;
  blob.set_channels(channels);
  blob.set_height(1);
  blob.set_width(width);
  blob.mutable_data()->Add(data.begin(), data.end());
  return blob.SerializeAsString();
}

class InputDataTest : public testing::Test, public Workspace {
 protected:
  InputDataTest() {
    cv::imwrite("colour.png", cv::Mat(20, 12, CV_8UC3, cv::Scalar(10, 20, 200)));
    cv::imwrite("alpha.png", cv::Mat(8, 8, CV_8UC4, cv::Scalar(10, 20, 200, 99)));
    cv::imwrite("grey.png", cv::Mat(8, 8, CV_8UC1, cv::Scalar(70)));
    // Both mean files stand for the means 1, 2.5 and 3. The text is read despite the leading
    // space, the stray x and the carriage return; the planes of the blob average to (0 + 2) / 2,
    // (2 + 3) / 2 and (3 + 3) / 2.
    WriteFile("mean.txt", "1\n 2.5x\r\n3");
    WriteFile("mean.bin", MeanBlob(3, 2, {0, 2, 2, 3, 3, 3}));
    WriteFile("point.bin", MeanBlob(3, 1, {4, 6, 8}));  // a plane of one value is a mean image too
  }

  // Changes the shared node in place, so a later use of m_node alone keeps the shape of the last
  // call.
  const OpNode& Input(int32_t channels, int32_t height, int32_t width) {
    m_node.m_input_channel = channels;
    m_node.m_input_height = height;
    m_node.m_input_width = width;
    return m_node;
  }

  OpNode m_node{"in/put", OpType::kPreprocess};
  OutputArray m_values;
};

TEST_F(InputDataTest, ImagesBecomeNormalisedPlanes) {
  // Means are subtracted after the channels are put in order, and before scaling: blue 10 gives
  // (10 - 1) * 2 = 18, while in RGB order the first mean meets red, 200 - 1 = 199. The scale
  // counts only in the modes named for it, so kNone with 0.5 leaves 10. The number of planes sets
  // the input's channels; with one, colour turns to grey whatever the order asked for.
  const struct {
    std::string image;
    ProcessParam param;
    std::vector<double> planes;
  } cases[] = {
      {"colour.png", {kNone, "", 0.5}, {10, 20, 200}},
      {"colour.png", {.rgb_order = RgbOrder::kRgb}, {200, 20, 10}},
      {"alpha.png", {.rgb_order = RgbOrder::kRgb}, {200, 20, 10}},
      {"alpha.png", {.rgb_order = RgbOrder::kBgr}, {10, 20, 200}},
      {"grey.png", {}, {70, 70, 70}},
      {"grey.png", {}, {70}},
      {"colour.png", {.rgb_order = RgbOrder::kRgb}, {73}},  // 0.114 B + 0.587 G + 0.299 R
      {"alpha.png", {}, {73}},
      {"colour.png", {kMeanImage, "mean.bin", 0.5}, {9, 17.5, 197}},
      {"colour.png", {kMeanImage, "point.bin", 0.5}, {6, 14, 192}},
      {"colour.png", {kChannelMeans, "mean.txt", 0.5, RgbOrder::kRgb}, {199, 17.5, 7}},
      {"colour.png", {kScale, "mean.txt", 0.5}, {5, 10, 100}},
      {"colour.png", {kMeanImageAndScale, "mean.bin", 2}, {18, 35, 394}},
      {"colour.png", {kChannelMeansAndScale, "mean.txt", 2}, {18, 35, 394}},
  };
  // Every image is resized to the input's planes.
  constexpr int32_t kHeight = 8, kWidth = 10;
  for (const auto& [image, param, planes] : cases) {
    std::vector<double> expected;
    // The images are of one colour, so resizing cannot change a value and each plane is 80 equal
    // numbers.
    for (const double value : planes)
      expected.insert(expected.end(), size_t{kHeight} * kWidth, value);
    ASSERT_EQ(ImageInputData({&image, 1}, param)
                  .Prepare(Input(planes.size(), kHeight, kWidth), 0, m_values),
              kOk);
    EXPECT_THAT(m_values, ElementsAreArray(expected))
        << image << " " << static_cast<int>(param.norm_type);
  }
}

TEST_F(InputDataTest, ImagesKeepTheirRowsAndTheirOrder) {
  std::string ramp;
  // Each pixel has its own value, and the picture already has the input's 8 rows of 10, so a
  // swapped or flipped axis would show. Appending by character keeps the zero byte that a C string
  // would end at.
  for (char value = 0; value < 80; ++value) ramp += value;
  WriteFile("ramp.pgm", "P5 10 8 255\n" + ramp);
  const std::string paths[] = {"ramp.pgm", "grey.png"};
  ImageInputData input(paths, {});
  ASSERT_EQ(input.Prepare(Input(1, 8, 10), kAllSamples, m_values), kOk);
  std::vector<double> expected(ramp.begin(), ramp.end());
  expected.insert(expected.end(), 80, 70);
  EXPECT_THAT(m_values, ElementsAreArray(expected));
  // Two paths allow the indices 0 and 1 only.
  EXPECT_EQ(input.Prepare(m_node, 2, m_values), Status{0x70005});
}

TEST_F(InputDataTest, RefusesUnusableImagesAndMeans) {
  cv::imwrite("deep.png", cv::Mat(8, 8, CV_16UC1, cv::Scalar(700)));
  WriteFile("cut.png", ReadFile("colour.png").substr(0, 50));
  WriteFile("huge.pgm", "P5 2000000 2000000 255\n");
  WriteFile("empty", "");
  WriteFile("long.txt", "1\n2\n3\n\n");
  WriteFile("cut.bin", ReadFile("mean.bin").substr(0, 12));
  WriteFile("short.bin", MeanBlob(3, 2, {1, 2, 3}));
  // An empty file parses as a valid protobuf message without fields, so it gets another code than
  // the truncated blob. The short blob parses too, but has 3 values for 3 * 1 * 2 places. In
  // long.txt the empty fourth line counts as one mean too many for 3 channels.
  const struct {
    std::string image;
    ProcessParam param;
    int32_t code;
  } cases[] = {
      {"missing.png", {}, 0x50005},
      {"empty", {}, 0x50005},
      {"cut.png", {}, 0x50005},
      {"huge.pgm", {}, 0x50005},
      {"deep.png", {}, 0x50005},
      {"grey.png", {NormType{6}}, 0x50006},
      {"grey.png", {kMeanImage, "missing"}, -1},
      {"grey.png", {kMeanImage, "cut.bin"}, 0x50002},
      {"grey.png", {kMeanImage, "empty"}, 0x50003},
      {"grey.png", {kMeanImage, "short.bin"}, 0x50009},
      {"grey.png", {kChannelMeans, "missing"}, 0x50007},
      {"grey.png", {kChannelMeans, "long.txt"}, 0x50008},
  };
  for (const auto& [image, param, code] : cases) {
    EXPECT_EQ(ImageInputData({&image, 1}, param).Prepare(Input(3, 8, 8), 0, m_values), Status{code})
        << image << " " << param.mean_file;
  }

  const std::string paths[] = {"grey.png"};
  EXPECT_EQ(ImageInputData({}, {}).Prepare(Input(3, 8, 8), 0, m_values), Status{0x50001});
  EXPECT_EQ(ImageInputData(paths, {}).Prepare(Input(2, 8, 8), 0, m_values), kFailure);
  // A side of 7 and one of 4097 are refused with the same code; 8 is accepted by the tests above.
  EXPECT_EQ(ImageInputData(paths, {}).Prepare(Input(1, 7, 8), 0, m_values), Status{0x80065});
  EXPECT_EQ(ImageInputData(paths, {}).Prepare(Input(1, 8, 4097), 0, m_values), Status{0x80065});
}

TEST_F(InputDataTest, FeatureMapsAreReadALineAtATime) {
  // A line with a comma is split at commas alone: in the second, " 2 9" gives just 2 and the empty
  // field gives nothing. Without commas, spaces separate and a run of them counts once, but a
  // space at the start yields a first value of 0, as the last line shows.
  WriteFile("map", "1,2.5,-3e1\n1, 2 9,,3,\r\n4  5 6 \n 7 8\n");
  SequenceInputData input("map", kNetTypePlain);
  const Samples expected = {{1, 2.5, -30}, {1, 2, 3}, {4, 5, 6}, {0, 7, 8}};
  for (uint32_t sample = 0; sample < expected.size(); ++sample) {
    ASSERT_EQ(input.Prepare(Input(3, 1, 1), sample, m_values), kOk);
    EXPECT_THAT(m_values, ElementsAreArray(expected[sample]));
  }
  EXPECT_EQ(input.Prepare(m_node, 4, m_values), Status{0x70005});
  EXPECT_THAT(Errors(), HasSubstr("image index[4] >= max count[4] error!"));
}

// A file with Windows line ends holds the same samples: read with its carriage returns, each line's
// trailing comma would be followed by one more value, 0, and no one-value sample would fit.
TEST_F(InputDataTest, WindowsLineEndsGiveTheSameSamples) {
  WriteFile("map", "5,\r\n-6,\r\n");
  SequenceInputData input("map", kNetTypePlain);
  ASSERT_EQ(input.Prepare(Input(1, 1, 1), kAllSamples, m_values), kOk);
  EXPECT_THAT(m_values, ElementsAre(5, -6));
}

TEST_F(InputDataTest, RefusesFeatureMapsThatDoNotFit) {
  // A plain net expects one sample per line, so two lines need 2 * 2 * 1 * 1 = 4 values and "3,"
  // leaves only 3. A recurrent net counts a single sample whatever the lines, so 4 values do not
  // fit its 2.
  const struct {
    const char* text;
    uint32_t net_type;
    int32_t code;
    const char* message;
  } cases[] = {
      {"1 2\n\n3 4\n", kNetTypePlain, 0x70003, "symbol should be space or comma"},
      {"1 2\n3,\n", kNetTypePlain, 0x70004,
       "size[3] is not equal to layer[in/put]'s size[2*2*1*1]"},
      {"1 2\n3 4\n", kNetTypeRecurrent, 0x70004, "layer[in/put]'s size[2](1*2*1*1)"},
      {"", kNetTypePlain, 2, "Alloc failure:_size <= 0."},
  };
  for (const auto& [text, net_type, code, message] : cases) {
    WriteFile("map", text);
    ExpectRefused(*this, Status{code}, message, [&] {
      return SequenceInputData("map", net_type).Prepare(Input(2, 1, 1), kAllSamples, m_values);
    });
  }
  EXPECT_EQ(SequenceInputData("missing", 0).Prepare(m_node, 0, m_values), Status{0x70002});
}

TEST_F(InputDataTest, DumpsFeatureMapsAsWords) {
  g_debug_file_flag = true;
  WriteFile("map", "0.5 -1\n");
  for (const SampleIndex sample : {SampleIndex(0), kAllSamples}) {
    ASSERT_EQ(SequenceInputData("map", 0).Prepare(Input(2, 1, 1), sample, m_values), kOk);
    // Words are the values times 4096, lowest byte first: 0.5 is 0x00000800 and -1 is 0xFFFFF000.
    // The slash in the node's name becomes an underscore in the file's.
    EXPECT_THAT(ReadFile(sample ? "in_put_img_0_U32.bin" : "in_put_U32.bin"),
                ElementsAre(0, 8, 0, 0, 0, '\xF0', '\xFF', '\xFF'));
  }
  // Only the name differs from the run that just passed, so its 120 characters are what is
  // refused.
  m_node.SetName(std::string(120, 'x'));
  EXPECT_EQ(SequenceInputData("map", 0).Prepare(m_node, kAllSamples, m_values), Status{-1});
}

}  // namespace
}  // namespace tarlen
