// The page's files, embedded in the program (page/, made into page_files.cpp
// by embed.cmake): the console serves these and nothing else.
#pragma once

#include <string_view>

namespace zrv::device::console {

struct PageFile {
  std::string_view path;  // as requested: "/", "/console.js", ...
  std::string_view type;  // its Content-Type
  std::string_view body;
};

// The file of `path`, or nullptr.
const PageFile* FindPageFile(std::string_view path);

}  // namespace zrv::device::console
