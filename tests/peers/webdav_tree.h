// Folder trees served by the real WebDAV servers in tests and benchmarks, and what the file
// system says about them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "mirror/object.h"

namespace sw::yadisk::testing {

// A fresh temporary folder readable by everyone (Apache may serve as "nobody"), removed with
// the object.
class TreeDir {
public:
    TreeDir();
    ~TreeDir();
    TreeDir(const TreeDir&) = delete;
    TreeDir& operator=(const TreeDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Names that need escaping (spaces, "%", "+", "#", "?", Cyrillic, an emoji), deep nesting,
// empty folders, a 0-byte file, a file of a few MiB and `many` small files in folders of 100.
void makeTestTree(const std::filesystem::path& root, int many);

// `files` small files spread evenly over `folders` folders, ten folders per parent.
void makeBenchTree(const std::filesystem::path& root, int files, int folders);

// Every regular file below root as the source should list it: the key relative to root,
// the size and the modification time in whole seconds (what WebDAV dates carry).
std::vector<mirror::Object> filesOf(const std::filesystem::path& root);

// The whole content of a file.
std::string contentOf(const std::filesystem::path& file);

}  // namespace sw::yadisk::testing
