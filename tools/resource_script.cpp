// Writes the tools' resources, as the host device serves them, into resource
// scripts for windres: one source for both bindings. Run on the build machine:
//   zrv_resource_script OUTDIR
// gives OUTDIR/zrvwatch.rc and OUTDIR/zrvcell.rc with their data files.
//
// Every resource goes in as raw bytes of its numeric or named type; strings go
// in as the platform's string blocks (16 counted strings each), and each icon
// gets the icon group that LoadIconW looks up.
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "shared/platform.h"
#include "shared/text.h"
#include "zrvcell/resources.h"
#include "zrvwatch/resources.h"

namespace {

using zrv::BYTE;
constexpr unsigned kGroupIcon = 14;

struct Writer {
  std::string dir, module;
  std::string rc;
  int files = 0;

  bool Put(const std::string& name, const std::string& type, const std::vector<BYTE>& bytes) {
    std::string file = dir + "/" + module + "_" + std::to_string(++files) + ".bin";
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
    rc += name + " " + type + " \"" + file + "\"\n";
    return true;
  }
};

void U16(std::vector<BYTE>& b, unsigned v) {
  b.push_back(static_cast<BYTE>(v));
  b.push_back(static_cast<BYTE>(v >> 8));
}

// The icon group for one icon image (a BITMAPINFOHEADER with both masks).
std::vector<BYTE> GroupIcon(std::span<const BYTE> image, unsigned id) {
  auto u32 = [&](std::size_t at) {
    return image.size() < at + 4 ? 0u
                                 : unsigned(image[at]) | unsigned(image[at + 1]) << 8 |
                                       unsigned(image[at + 2]) << 16 | unsigned(image[at + 3]) << 24;
  };
  unsigned bits = image.size() > 15 ? unsigned(image[14]) | unsigned(image[15]) << 8 : 0;
  std::vector<BYTE> g;
  U16(g, 0);
  U16(g, 1);  // icons
  U16(g, 1);  // one image
  g.push_back(static_cast<BYTE>(u32(4)));
  g.push_back(static_cast<BYTE>(u32(8) / 2));
  g.push_back(static_cast<BYTE>(bits < 8 ? 1u << bits : 0));
  g.push_back(0);
  U16(g, 1);
  U16(g, bits);
  U16(g, static_cast<unsigned>(image.size()));
  U16(g, static_cast<unsigned>(image.size() >> 16));
  U16(g, id);
  return g;
}

bool Write(const std::string& dir, const std::string& module, const zrv::ModuleResources& res) {
  Writer w{dir, module,
           "// Generated from " + module + "/resources.cpp; do not edit.\nLANGUAGE " +
               std::to_string(zrv::kResourceLanguage & 0x3FF) + ", " +
               std::to_string(zrv::kResourceLanguage >> 10) + "\n",
           0};
  std::map<unsigned, std::vector<std::u16string>> blocks;
  for (const auto& s : res.strings) {
    auto& block = blocks[s.id / 16 + 1];
    block.resize(16);
    block[s.id % 16] = std::u16string(s.text);
  }
  for (const auto& [block, texts] : blocks) {
    std::vector<BYTE> b;
    for (const auto& t : texts) {
      U16(b, static_cast<unsigned>(t.size()));
      for (char16_t c : t) U16(b, c);
    }
    if (!w.Put(std::to_string(block), std::to_string(zrv::RT_STRING), b)) return false;
  }
  for (const auto& d : res.data) {
    std::string name = d.name.empty() ? std::to_string(d.id) : zrv::ToUtf8(d.name);
    std::string type = d.type.empty() ? std::to_string(d.typeId) : zrv::ToUtf8(d.type);
    if (!w.Put(name, type, std::vector<BYTE>(d.data.begin(), d.data.end()))) return false;
    if (d.type.empty() && d.typeId == zrv::RT_ICON &&
        !w.Put(name, std::to_string(kGroupIcon), GroupIcon(d.data, d.id)))
      return false;
  }
  std::ofstream out(dir + "/" + module + ".rc");
  out << w.rc;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  if (!Write(argv[1], "zrvwatch", zrv::watch::Resources()) ||
      !Write(argv[1], "zrvcell", zrv::cell::Resources())) {
    std::fprintf(stderr, "%s: cannot write the resource scripts in %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
