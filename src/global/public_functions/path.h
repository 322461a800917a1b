// Paths in POSIX form: tests on them, taking them apart and joining them, making folders, and
// resolving the name of an input file.
#pragma once

#include <string>

#include "global/status.h"

namespace tarlen {

inline constexpr Status kInvalidPath{-1};

// The last "/" of the path, or null.
const char* FindLastSlash(const std::string& path);
bool IsRootPath(const std::string& path);
bool IsAbsolutePath(const std::string& path);
bool EndsWithSlash(const std::string& path);

// Replaces every run of "/" by one.
void CollapseSlashes(std::string& path);
// The text behind the last "/".
std::string GetBaseName(const std::string& path);
// The text up to and including the last "/", or "./".
std::string GetDirName(const std::string& path);
std::string StripTrailingSlash(const std::string& path);
std::string JoinPath(const std::string& dir, const std::string& name);

bool PathExists(const std::string& path);
bool IsDirectory(const std::string& path);
// Empty when the working directory cannot be told.
std::string GetCurrentDir();

// Makes one folder, for its owner alone. True when the folder is there afterwards.
bool MakeDir(const std::string& path);
// The same for a folder and its missing parents. The path must end with "/".
bool CreateDirs(const std::string& path);

// Gives the absolute canonical path of an existing file, or kInvalidPath. A path that is too long
// for the system fails without a message.
Status SafeRealPath(const std::string& path, std::string& resolved);

}  // namespace tarlen
