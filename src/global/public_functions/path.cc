/*
 * Works on paths as plain text where it can, and asks the system only to test, make or resolve
 * them. The functions that cut or join text mostly pass their result through one helper that
 * collapses runs of slashes. Making a chain of folders relies on that text handling to find each
 * parent.
 */
#include "global/public_functions/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "global/log.h"

namespace tarlen {
namespace {

std::string Collapsed(std::string path) {
  CollapseSlashes(path);
  return path;
}

}  // namespace

const char* FindLastSlash(const std::string& path) { return std::strrchr(path.c_str(), '/'); }

bool IsRootPath(const std::string& path) { return path == "/"; }

bool IsAbsolutePath(const std::string& path) { return path.starts_with('/'); }

bool EndsWithSlash(const std::string& path) { return path.ends_with('/'); }

void CollapseSlashes(std::string& path) {
  const auto both_slashes = [](char left, char right) { return left == '/' && right == '/'; };
  // std::unique keeps the first of neighbouring slashes, and erase drops the leftover tail.
  path.erase(std::unique(path.begin(), path.end(), both_slashes), path.end());
}

std::string GetBaseName(const std::string& path) {
  const char* slash = FindLastSlash(path);
  return slash ? slash + 1 : path;
}

std::string GetDirName(const std::string& path) {
  const char* slash = FindLastSlash(path);
  // The slash is kept, so the result can go straight to CreateDirs: "a//b" gives "a/".
  return slash ? Collapsed({path.c_str(), slash + 1}) : "./";
}

std::string StripTrailingSlash(const std::string& path) {
  return EndsWithSlash(path) ? Collapsed(path.substr(0, path.size() - 1)) : path;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : Collapsed(dir + '/' + name);
}

bool PathExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string GetCurrentDir() {
  char buffer[PATH_MAX + 1];
  return getcwd(buffer, sizeof buffer) ? Collapsed(buffer) : "";
}

bool MakeDir(const std::string& path) {
  // When mkdir fails because the folder is already there, perhaps just made by another process,
  // the second test still reports success.
  return mkdir(path.c_str(), S_IRWXU) == 0 || IsDirectory(path);
}

bool CreateDirs(const std::string& path) {
  if (!EndsWithSlash(path)) return false;
  if (IsDirectory(path)) return true;
  // "./" is its own parent, and is no directory to a process that may not search it.
  const std::string parent = GetDirName(StripTrailingSlash(path));
  // Parents come first: "a/b/" leads to "a/" and then to "./", where the recursion normally stops
  // because that folder exists.
  return parent != path && CreateDirs(parent) && MakeDir(path);
}

Status SafeRealPath(const std::string& path, std::string& resolved) {
  char buffer[PATH_MAX];
  // The buffer also needs room for the final null, hence a length equal to its size is refused.
  if (path.size() >= sizeof buffer) return kInvalidPath;
  if (!realpath(path.c_str(), buffer))
    return LOG_FAILURE(kInvalidPath, "Invalid file path[%s]\n", path.c_str());
  resolved = buffer;
  return kOk;
}

}  // namespace tarlen
