/*
 * Checks the path helpers, first on strings alone and then on real files and folders in a
 * workspace.
 */
#include "global/public_functions/path.h"

#include <gmock/gmock.h>

#include "support/workspace.h"

namespace tarlen {
namespace {

TEST(Path, IsTakenApart) {
  const struct {
    std::string path, dir, base, stripped;
  } cases[] = {
      {"file.txt", "./", "file.txt", "file.txt"},
      {"/file.txt", "/", "file.txt", "/file.txt"},
      {"a//b///c", "a/b/", "c", "a//b///c"},
      {"//dir/", "/dir/", "", "/dir"},
      {"/", "/", "", ""},
      {"", "./", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(GetDirName(c.path), c.dir);
    EXPECT_EQ(GetBaseName(c.path), c.base);
    EXPECT_EQ(StripTrailingSlash(c.path), c.stripped);
    // The expected folder answers both questions: it starts with a slash just for absolute paths,
    // and only the root has the folder / and no base name.
    EXPECT_EQ(IsAbsolutePath(c.path), c.dir[0] == '/');
    EXPECT_EQ(IsRootPath(c.path), c.dir == "/" && c.base.empty());
  }
}

TEST(Path, IsJoinedWithOneSlash) {
  EXPECT_EQ(JoinPath("out", "w.float"), "out/w.float");
  EXPECT_EQ(JoinPath("a//b/", "c"), "a/b/c");
  EXPECT_EQ(JoinPath("/", "c"), "/c");
  EXPECT_EQ(JoinPath("", "a//b"), "a//b");
}

TEST(Path, FoldersAreMadeForTheirOwnerAlone) {
  const Workspace workspace;
  WriteFile("file", "");
  EXPECT_FALSE(MakeDir("file"));
  EXPECT_FALSE(MakeDir("a/b"));
  EXPECT_FALSE(CreateDirs("file/a/"));
  // Without a slash at the end the call is refused before anything is made, which the check for a
  // confirms.
  EXPECT_FALSE(CreateDirs("a/b/c"));
  EXPECT_FALSE(PathExists("a"));

  EXPECT_TRUE(CreateDirs("a//b/c//"));
  // A folder that already exists counts as success, while the plain file above did not.
  EXPECT_TRUE(MakeDir("a/b/c"));
  EXPECT_EQ(std::filesystem::status("a/b/c").permissions(), std::filesystem::perms::owner_all);
}

TEST(Path, IsResolvedOrRefused) {
  const Workspace workspace;
  WriteFile("file", "");
  std::string resolved;
  EXPECT_EQ(SafeRealPath(".//file", resolved), kOk);
  EXPECT_EQ(resolved, GetCurrentDir() + "/file");

  // A name of 4096 characters is refused without a log entry, so this comes before the missing
  // file, which does log.
  EXPECT_EQ(SafeRealPath(std::string(4096, 'x'), resolved), Status{-1});
  EXPECT_EQ(workspace.Errors(), "");
  EXPECT_EQ(SafeRealPath("missing", resolved), Status{-1});
  EXPECT_THAT(workspace.Errors(), testing::HasSubstr("Invalid file path[missing]\n"));
}

}  // namespace
}  // namespace tarlen
