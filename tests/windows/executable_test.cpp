// The shipped launcher as a file: a program of the graphical subsystem (no
// console window, no standard streams) that needs no DLL beyond those every
// Windows has, so that a publisher ships the one .exe.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "support/test_support.h"

namespace qz {
namespace {

// The parts of a PE image's headers that say how Windows starts it.
struct PeFacts {
  bool valid = false;
  std::uint16_t machine = 0;
  std::uint16_t subsystem = 0;
  std::vector<std::string> imported_dlls;
};

PeFacts read_pe(const std::string& image) {
  PeFacts facts;
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    if (at + 2 > image.size()) return 0;
    return static_cast<unsigned char>(image[at]) | static_cast<unsigned char>(image[at + 1]) << 8;
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t { return u16(at) | u16(at + 2) << 16; };
  if (image.size() < 0x40 || image.compare(0, 2, "MZ") != 0) return facts;
  std::size_t pe = u32(0x3C);
  if (pe + 24 > image.size() || image.compare(pe, 4, std::string("PE\0\0", 4)) != 0) return facts;
  facts.machine = static_cast<std::uint16_t>(u16(pe + 4));
  std::size_t sections = u16(pe + 6);
  std::size_t optional = pe + 24;
  std::size_t optional_size = u16(pe + 20);
  if (u16(optional) != 0x20B) return facts;  // PE32+, a 64-bit image
  facts.subsystem = static_cast<std::uint16_t>(u16(optional + 68));
  std::uint32_t import_rva = u32(optional + 112 + 8);

  auto file_offset = [&](std::uint32_t rva) -> std::size_t {
    for (std::size_t i = 0; i < sections; ++i) {
      std::size_t header = optional + optional_size + i * 40;
      std::uint32_t address = u32(header + 12);
      std::uint32_t size = std::max(u32(header + 8), u32(header + 16));
      if (rva >= address && rva < address + size) return rva - address + u32(header + 20);
    }
    return image.size();
  };
  for (std::size_t descriptor = file_offset(import_rva); descriptor + 20 <= image.size();
       descriptor += 20) {
    std::uint32_t name_rva = u32(descriptor + 12);
    if (name_rva == 0) break;
    std::size_t name = file_offset(name_rva);
    if (name >= image.size()) return facts;
    facts.imported_dlls.emplace_back(image.c_str() + name);
  }
  facts.valid = true;
  return facts;
}

TEST(WindowsExecutable, IsAGuiProgramNeedingOnlySystemDlls) {
  PeFacts facts = read_pe(test::read_file(QZ_PRODUCT_LAUNCHER));
  ASSERT_TRUE(facts.valid) << QZ_PRODUCT_LAUNCHER << " is no 64-bit PE image";
  EXPECT_EQ(facts.machine, 0x8664);  // x86-64
  EXPECT_EQ(facts.subsystem, 2);     // IMAGE_SUBSYSTEM_WINDOWS_GUI; 3 would be a console program
  // DLLs that are part of every Windows the launcher supports.
  const std::set<std::string> system = {
      "advapi32.dll", "bcrypt.dll", "crypt32.dll", "kernel32.dll", "msvcrt.dll",   "secur32.dll",
      "shell32.dll",  "user32.dll", "ws2_32.dll",  "iphlpapi.dll", "normaliz.dll", "wldap32.dll"};
  for (std::string dll : facts.imported_dlls) {
    std::transform(dll.begin(), dll.end(), dll.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_TRUE(system.contains(dll)) << "needs " << dll << ", which Windows does not bring";
  }
  EXPECT_FALSE(facts.imported_dlls.empty());
}

// Windows starts a game path over 260 characters, where it allows such
// paths at all, only for a program whose manifest says it is aware of them.
TEST(WindowsExecutable, ManifestDeclaresLongPathAwareness) {
  const std::string path = QZ_PRODUCT_LAUNCHER;
  HMODULE image = ::LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(image, nullptr) << path;
  HRSRC found = ::FindResourceA(image, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));
  std::string manifest;
  if (found != nullptr) {
    HGLOBAL loaded = ::LoadResource(image, found);
    const char* data = loaded ? static_cast<const char*>(::LockResource(loaded)) : nullptr;
    if (data != nullptr) manifest.assign(data, ::SizeofResource(image, found));
  }
  ::FreeLibrary(image);
  ASSERT_FALSE(manifest.empty()) << "no application manifest";
  EXPECT_NE(manifest.find("<longPathAware"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find(">true</longPathAware>"), std::string::npos) << manifest;
}

}  // namespace
}  // namespace qz
