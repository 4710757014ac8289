// The program's Windows resources (shell/windows/velmora.rc, compiled with
// the resource compiler into this test program as into velmora.exe), read
// back through the Win32 resource functions and compared with the script and
// the files it names, and velmora.exe's own compared with this program's.
// The build copies those beside the test, keeping their folders, so the
// script's relative names lead to them here too.

// The RT_* resource types as wide strings, as the W functions take them.
#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/paths.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

fs::path copied(const fs::path& relative) {
  const auto self = velmora::platform::executable_path();
  return self.has_value() ? self->parent_path() / "resources" / relative : fs::path();
}

const fs::path kScript = copied(fs::path("shell") / "windows" / "velmora.rc");

Bytes read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text(const fs::path& file) {
  const Bytes bytes = read_bytes(file);
  return std::string(bytes.begin(), bytes.end());
}

std::wstring widen(const std::string& text) {
  return std::wstring(text.begin(), text.end());  // the script's values are ASCII
}

// The windows.h names the script uses, with their values.
std::optional<std::uint32_t> symbol_value(const std::string& name) {
  static const std::map<std::string, std::uint32_t> kSymbols = {
      {"VS_FFI_FILEFLAGSMASK", VS_FFI_FILEFLAGSMASK},
      {"VOS_NT_WINDOWS32", VOS_NT_WINDOWS32},
      {"VFT_APP", VFT_APP},
      {"VFT2_UNKNOWN", VFT2_UNKNOWN},
      {"CREATEPROCESS_MANIFEST_RESOURCE_ID", 1},
  };
  if (const auto found = kSymbols.find(name); found != kSymbols.end())
    return found->second;
  try {
    std::size_t used = 0;
    const unsigned long value = std::stoul(name, &used, 0);
    // A trailing L marks a long constant.
    if (used == name.size() || (used + 1 == name.size() && name.back() == 'L'))
      return static_cast<std::uint32_t>(value);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// What the resource script says, read with a few patterns: enough for the
// statements this script uses.
struct Script {
  std::map<std::string, std::string> statements;               // FILEOS VOS_NT_WINDOWS32, ...
  std::map<std::string, std::vector<std::uint16_t>> versions;  // FILEVERSION 1,0,0,0
  std::string string_block;                                    // "040904b0"
  std::map<std::string, std::string> strings;                  // VALUE "Name", "text"
  std::vector<std::uint32_t> translation;                      // VALUE "Translation", ...
  std::uint32_t icon_id = 0;
  fs::path icon_file;
  std::string manifest_id;
  fs::path manifest_file;
};

Script read_script() {
  Script script;
  std::istringstream lines(read_text(kScript));
  const std::regex version(R"re(^\s*(FILEVERSION|PRODUCTVERSION)\s+(\d+),(\d+),(\d+),(\d+)\s*$)re");
  const std::regex statement(
      R"re(^\s*(FILEFLAGSMASK|FILEFLAGS|FILEOS|FILETYPE|FILESUBTYPE)\s+(\w+)\s*$)re");
  const std::regex block(R"re(^\s*BLOCK\s+"([0-9A-Fa-f]{8})"\s*$)re");
  const std::regex value(R"re(^\s*VALUE\s+"(\w+)",\s*"([^"]*)"\s*$)re");
  const std::regex translation(R"re(^\s*VALUE\s+"Translation",\s*(\w+),\s*(\w+)\s*$)re");
  const std::regex icon(R"re(^\s*(\d+)\s+ICON\s+"([^"]+)"\s*$)re");
  const std::regex manifest(R"re(^\s*(\w+)\s+RT_MANIFEST\s+"([^"]+)"\s*$)re");
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    std::smatch m;
    if (std::regex_match(line, m, version)) {
      script.versions[m[1]] = {
          static_cast<std::uint16_t>(std::stoi(m[2])), static_cast<std::uint16_t>(std::stoi(m[3])),
          static_cast<std::uint16_t>(std::stoi(m[4])), static_cast<std::uint16_t>(std::stoi(m[5]))};
    } else if (std::regex_match(line, m, statement)) {
      script.statements[m[1]] = m[2];
    } else if (std::regex_match(line, m, block)) {
      script.string_block = m[1];
    } else if (std::regex_match(line, m, translation)) {
      script.translation = {symbol_value(m[1]).value_or(0), symbol_value(m[2]).value_or(0)};
    } else if (std::regex_match(line, m, value)) {
      script.strings[m[1]] = m[2];
    } else if (std::regex_match(line, m, icon)) {
      script.icon_id = static_cast<std::uint32_t>(std::stoul(m[1]));
      script.icon_file = kScript.parent_path() / fs::path(m[2].str());
    } else if (std::regex_match(line, m, manifest)) {
      script.manifest_id = m[1];
      script.manifest_file = kScript.parent_path() / fs::path(m[2].str());
    }
  }
  return script;
}

// A resource of `module` (this program when null), as its bytes.
std::optional<Bytes> resource_of(HMODULE module, const wchar_t* name, const wchar_t* type) {
  const HRSRC found = FindResourceW(module, name, type);
  if (found == nullptr)
    return std::nullopt;
  const HGLOBAL loaded = LoadResource(module, found);
  const auto* data = static_cast<const std::uint8_t*>(LockResource(loaded));
  if (data == nullptr)
    return std::nullopt;
  return Bytes(data, data + SizeofResource(module, found));
}

std::optional<Bytes> own_resource(const wchar_t* name, const wchar_t* type) {
  return resource_of(nullptr, name, type);
}

std::uint32_t le16(const Bytes& b, std::size_t at) {
  return b.at(at) | (b.at(at + 1) << 8u);
}
std::uint32_t le32(const Bytes& b, std::size_t at) {
  return le16(b, at) | (le16(b, at + 2) << 16u);
}
std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b.at(at)} << 24u) | (std::uint32_t{b.at(at + 1)} << 16u) |
         (std::uint32_t{b.at(at + 2)} << 8u) | b.at(at + 3);
}

TEST(VersionResource, NumbersStringsAndTranslationAreTheScriptsAndTheProjectVersion) {
  const Script script = read_script();
  ASSERT_EQ(script.versions.size(), 2u) << "FILEVERSION and PRODUCTVERSION in " << kScript;
  ASSERT_FALSE(script.strings.empty());

  // The script keeps the version by hand; it must follow the project's.
  std::vector<std::uint16_t> project;
  std::istringstream parts(VELMORA_PROJECT_VERSION);
  for (std::string part; std::getline(parts, part, '.');)
    project.push_back(static_cast<std::uint16_t>(std::stoi(part)));
  project.resize(4, 0);
  EXPECT_EQ(script.versions.at("FILEVERSION"), project);
  EXPECT_EQ(script.versions.at("PRODUCTVERSION"), project);
  ASSERT_TRUE(script.strings.contains("FileVersion") && script.strings.contains("ProductVersion"));
  EXPECT_EQ(script.strings.at("FileVersion"), VELMORA_PROJECT_VERSION);
  EXPECT_EQ(script.strings.at("ProductVersion"), VELMORA_PROJECT_VERSION);

  const auto self = velmora::platform::executable_path();
  ASSERT_TRUE(self.has_value());
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(self->c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version resource in " << self->string();
  std::vector<std::uint8_t> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(self->c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  const auto& file = script.versions.at("FILEVERSION");
  const auto& product = script.versions.at("PRODUCTVERSION");
  EXPECT_EQ(fixed->dwFileVersionMS, (DWORD{file[0]} << 16) | file[1]);
  EXPECT_EQ(fixed->dwFileVersionLS, (DWORD{file[2]} << 16) | file[3]);
  EXPECT_EQ(fixed->dwProductVersionMS, (DWORD{product[0]} << 16) | product[1]);
  EXPECT_EQ(fixed->dwProductVersionLS, (DWORD{product[2]} << 16) | product[3]);
  const std::pair<const char*, DWORD> fields[] = {
      {"FILEFLAGSMASK", fixed->dwFileFlagsMask},
      {"FILEFLAGS", fixed->dwFileFlags},
      {"FILEOS", fixed->dwFileOS},
      {"FILETYPE", fixed->dwFileType},
      {"FILESUBTYPE", fixed->dwFileSubtype},
  };
  for (const auto& [name, stored] : fields) {
    ASSERT_TRUE(script.statements.contains(name)) << name;
    const auto expected = symbol_value(script.statements.at(name));
    ASSERT_TRUE(expected.has_value()) << name << " " << script.statements.at(name);
    EXPECT_EQ(stored, *expected) << name;
  }

  // The string block is the one the Translation entry points at.
  WORD* pair = nullptr;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&pair), &length));
  ASSERT_EQ(length, 2 * sizeof(WORD));
  EXPECT_EQ((std::vector<std::uint32_t>{pair[0], pair[1]}), script.translation);
  char block[9];
  std::snprintf(block, sizeof block, "%04x%04x", pair[0], pair[1]);
  EXPECT_EQ(script.string_block, block);

  for (const auto& [name, text] : script.strings) {
    const std::wstring query =
        L"\\StringFileInfo\\" + widen(script.string_block) + L"\\" + widen(name);
    wchar_t* stored = nullptr;
    ASSERT_TRUE(
        VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&stored), &length))
        << name;
    EXPECT_EQ(std::wstring(stored), widen(text)) << name;
  }
}

// The images of an .ico file: its directory entries and image bytes.
struct IconImage {
  std::uint32_t width, height, colours, planes, bits, bytes;
  Bytes data;
};

std::vector<IconImage> read_ico(const Bytes& file) {
  std::vector<IconImage> images;
  if (file.size() < 6 || le16(file, 0) != 0 || le16(file, 2) != 1)
    return images;
  for (std::uint32_t i = 0; i < le16(file, 4); ++i) {
    const std::size_t entry = 6 + 16 * std::size_t{i};
    const std::uint32_t size = le32(file, entry + 8);
    const std::uint32_t offset = le32(file, entry + 12);
    images.push_back({file.at(entry), file.at(entry + 1), file.at(entry + 2), le16(file, entry + 4),
                      le16(file, entry + 6), size,
                      Bytes(file.begin() + offset, file.begin() + offset + size)});
  }
  return images;
}

TEST(IconResource, GroupHoldsTheIcoFilesImagesInItsOrder) {
  const Script script = read_script();
  ASSERT_NE(script.icon_id, 0u) << "no ICON statement in " << kScript;
  // LoadIcon(instance, MAKEINTRESOURCE(32512)) is how the window finds it.
  EXPECT_EQ(script.icon_id, 32512u);
  const std::vector<IconImage> expected = read_ico(read_bytes(script.icon_file));
  ASSERT_FALSE(expected.empty()) << script.icon_file;

  const auto group = own_resource(MAKEINTRESOURCEW(script.icon_id), RT_GROUP_ICON);
  ASSERT_TRUE(group.has_value());
  // GRPICONDIR: reserved, type 1, count; then 14-byte entries ending in the image's id.
  ASSERT_GE(group->size(), 6u);
  EXPECT_EQ(le16(*group, 2), 1u);
  ASSERT_EQ(le16(*group, 4), expected.size());
  ASSERT_EQ(group->size(), 6 + 14 * expected.size());

  std::vector<std::uint32_t> sides;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("image " + std::to_string(i));
    const std::size_t entry = 6 + 14 * i;
    EXPECT_EQ(group->at(entry), expected[i].width);
    EXPECT_EQ(group->at(entry + 1), expected[i].height);
    EXPECT_EQ(group->at(entry + 2), expected[i].colours);
    EXPECT_EQ(le16(*group, entry + 4), expected[i].planes);
    EXPECT_EQ(le16(*group, entry + 6), expected[i].bits);
    EXPECT_EQ(le32(*group, entry + 8), expected[i].bytes);
    const auto image = own_resource(MAKEINTRESOURCEW(le16(*group, entry + 12)), RT_ICON);
    ASSERT_TRUE(image.has_value());
    EXPECT_TRUE(*image == expected[i].data) << "the image differs from the .ico's";
    // A PNG image's own size is what the entry claims (256 is written as 0).
    ASSERT_GE(image->size(), 24u);
    ASSERT_EQ(std::memcmp(image->data(), "\x89PNG\r\n\x1a\n", 8), 0);
    const std::uint32_t side = be32(*image, 16);
    EXPECT_EQ(side % 256, expected[i].width);
    EXPECT_EQ(be32(*image, 20), side);
    sides.push_back(side);
  }
  // The sizes Windows asks for at the usual display scales are all there.
  for (const std::uint32_t wanted : {16u, 24u, 32u, 48u, 64u, 256u}) {
    EXPECT_TRUE(std::set<std::uint32_t>(sides.begin(), sides.end()).contains(wanted)) << wanted;
  }

  // And the system reads the group as an icon.
  const HICON loaded = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(script.icon_id));
  EXPECT_NE(loaded, nullptr);
}

// Attribute name -> value of every <assemblyIdentity> inside a <dependentAssembly>.
std::vector<std::map<std::string, std::string>> dependencies(const std::string& manifest) {
  std::vector<std::map<std::string, std::string>> result;
  const std::regex dependent(R"re(<dependentAssembly>([\s\S]*?)</dependentAssembly>)re");
  const std::regex identity(R"re(<assemblyIdentity([^>]*)/>)re");
  const std::regex attribute(R"re((\w+)="([^"]*)")re");
  for (std::sregex_iterator d(manifest.begin(), manifest.end(), dependent), end; d != end; ++d) {
    const std::string inner = (*d)[1];
    for (std::sregex_iterator i(inner.begin(), inner.end(), identity); i != end; ++i) {
      std::map<std::string, std::string> attributes;
      const std::string text = (*i)[1];
      for (std::sregex_iterator a(text.begin(), text.end(), attribute); a != end; ++a)
        attributes[(*a)[1]] = (*a)[2];
      result.push_back(attributes);
    }
  }
  return result;
}

TEST(ManifestResource, IsTheManifestFileAndBringsCommonControlsVersion6) {
  const Script script = read_script();
  ASSERT_FALSE(script.manifest_id.empty()) << "no RT_MANIFEST statement in " << kScript;
  const auto id = symbol_value(script.manifest_id);
  ASSERT_TRUE(id.has_value()) << script.manifest_id;
  // The id the loader reads an executable's manifest from.
  EXPECT_EQ(*id, 1u);

  const auto stored = own_resource(MAKEINTRESOURCEW(*id), RT_MANIFEST);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(*stored == read_bytes(script.manifest_file)) << script.manifest_file;

  const auto wanted = dependencies(std::string(stored->begin(), stored->end()));
  ASSERT_EQ(wanted.size(), 1u);
  const std::map<std::string, std::string> common_controls = {
      {"type", "win32"},
      {"name", "Microsoft.Windows.Common-Controls"},
      {"version", "6.0.0.0"},
      {"processorArchitecture", "*"},
      {"publicKeyToken", "6595b64144ccf1df"},
      {"language", "*"},
  };
  EXPECT_EQ(wanted[0], common_controls);

  // The loader honoured it: comctl32 comes from the side-by-side assembly of
  // version 6, not from the system folder's version 5. (Wine's two report the
  // same DllGetVersion, so the folder is what tells them apart.)
  const HMODULE controls = LoadLibraryW(L"comctl32.dll");
  ASSERT_NE(controls, nullptr);
  std::wstring path(MAX_PATH, L'\0');
  path.resize(GetModuleFileNameW(controls, path.data(), static_cast<DWORD>(path.size())));
  std::string lower;
  for (const wchar_t c : path) lower += static_cast<char>(std::tolower(c < 128 ? c : '?'));
  EXPECT_NE(lower.find("\\winsxs\\"), std::string::npos) << lower;
  EXPECT_NE(lower.find("microsoft.windows.common-controls_6595b64144ccf1df_6."), std::string::npos)
      << lower;

  // Per-monitor DPI awareness (version 2 where the system has it): sizes the
  // window gives in logical pixels are scaled by each monitor's DPI.
  const std::string text(stored->begin(), stored->end());
  EXPECT_NE(text.find(">PerMonitorV2</dpiAwareness>"), std::string::npos) << text;
  EXPECT_NE(text.find(">true/pm</dpiAware>"), std::string::npos) << text;
  EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()),
            DPI_AWARENESS_PER_MONITOR_AWARE);
}

// velmora.exe carries the very resources this program was built with.
TEST(ProgramResources, VelmoraExeHasTheVersionIconGroupIconsAndManifestOfTheScript) {
  const auto self = velmora::platform::executable_path();
  ASSERT_TRUE(self.has_value());
  // The build lays velmora.exe out beside this test (program/).
  const fs::path program = self->parent_path() / "program" / VELMORA_PROGRAM_NAME;
  const HMODULE module = LoadLibraryExW(program.c_str(), nullptr,
                                        LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr) << program << ": " << GetLastError();
  const std::pair<const wchar_t*, const wchar_t*> kinds[] = {
      {MAKEINTRESOURCEW(1), RT_VERSION},
      {MAKEINTRESOURCEW(32512), RT_GROUP_ICON},
      {MAKEINTRESOURCEW(1), RT_MANIFEST},
  };
  for (const auto& [name, type] : kinds) {
    SCOPED_TRACE(reinterpret_cast<std::uintptr_t>(type));
    const auto ours = own_resource(name, type);
    const auto theirs = resource_of(module, name, type);
    ASSERT_TRUE(ours.has_value());
    ASSERT_TRUE(theirs.has_value());
    EXPECT_TRUE(*ours == *theirs);
  }
  // The group's images, by the ids the group names.
  const auto group = resource_of(module, MAKEINTRESOURCEW(32512), RT_GROUP_ICON);
  ASSERT_TRUE(group.has_value() && group->size() >= 6);
  for (std::size_t i = 0; i < le16(*group, 4); ++i) {
    const auto id = MAKEINTRESOURCEW(le16(*group, 6 + 14 * i + 12));
    const auto ours = own_resource(id, RT_ICON);
    const auto theirs = resource_of(module, id, RT_ICON);
    ASSERT_TRUE(ours.has_value() && theirs.has_value()) << "image " << i;
    EXPECT_TRUE(*ours == *theirs) << "image " << i;
  }
  FreeLibrary(module);
}

}  // namespace
