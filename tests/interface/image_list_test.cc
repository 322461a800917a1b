/*
 * Runs InitForCompile on list files and checks what it fills into CalibrationInputs, what it
 * changes in the config and in the global alignment, and which lists it refuses. An image list is
 * expanded into its lines, whose extensions are checked, while a list of type 0 is kept as a path.
 */
#include "interface/image_list.h"

#include <gmock/gmock.h>

#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::ElementsAre;

TEST(ImageList, ASingleListIsTakenForImages) {
  const Workspace workspace;
  WriteFile("list", "a.jpg.txt\r\ndir/B.PNG\n");
  CompileConfig config{.imageList = {"list"}, .rgbOrder = "BGR", .internalStride = 32};
  CalibrationInputs inputs;
  ASSERT_EQ(InitForCompile(config, inputs), kOk);
  EXPECT_THAT(inputs.image_lists, ElementsAre(ElementsAre("a.jpg.txt", "dir/B.PNG")));
  EXPECT_EQ(inputs.image_count, 2u);
  EXPECT_EQ(inputs.rgb_order, RgbOrder{3});
  // The type was left empty: a single list gets type 1, whereas two lists without types are
  // refused in BadListsAreRefused.
  EXPECT_THAT(config.imageType, ElementsAre(1));
  EXPECT_EQ(g_internal_align_bytes, 32u);
}

TEST(ImageList, OnlyARecurrentNetworkMayHaveListsOfDifferentLengths) {
  const Workspace workspace;
  WriteFile("samples", "1,2\n\n3,4");
  WriteFile("list", "a.bmp\n");
  CompileConfig config{.imageList = {"samples", "list"}, .imageType = {0, 1}};
  CalibrationInputs inputs;
  EXPECT_EQ(InitForCompile(config, inputs), Status{0x20004});

  config.netType = kNetTypeRecurrent;
  // Reuses the inputs of the refused call, and exactly two lists are expected, so nothing left
  // from that call may be added to.
  ASSERT_EQ(InitForCompile(config, inputs), kOk);
  EXPECT_THAT(inputs.image_lists, ElementsAre(ElementsAre("samples"), ElementsAre("a.bmp")));
  EXPECT_EQ(inputs.image_count, 3u);
}

TEST(ImageList, BadListsAreRefused) {
  const struct {
    std::vector<std::string> paths;
    const char* content;
    int code;
    const char* message;
  } cases[] = {
      {{"list", "list"},
       "",
       0x20001,
       "image list[2] should be equal to the number of image type[0]"},
      {{"missing"}, "", -1, "Invalid file path[missing]"},
      {{"."}, "", 0x20002, "The image_list . is not a file"},
      {{"list"}, "a.png\n\nb.png", 0x2000C, "no extension.\nPlease check if there are some blank"},
      {{"list"}, "data.old/image", 0x2000C, "no extension.\n\n"},
      {{"list"}, "dir/image.Jpg", 0x2000C, "unsupported extension: .Jpg.\n"},
  };
  // A dot in a directory name, as in data.old/image, does not count as an extension. Upper case
  // passes, as dir/B.PNG shows above, but the mixed .Jpg does not. The hint about blank lines is
  // expected for the list that has one, and not for data.old/image.
  for (const auto& c : cases) {
    const Workspace workspace;
    WriteFile("list", c.content);
    CompileConfig config{.imageList = c.paths};
    CalibrationInputs inputs;
    EXPECT_EQ(InitForCompile(config, inputs), Status{c.code});
    EXPECT_THAT(workspace.Errors(), testing::HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace tarlen
