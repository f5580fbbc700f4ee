// Checks the resources linked into the built TarnwickSetup.exe, read back
// the way Windows reads them.
#include <gtest/gtest.h>

#include <windows.h>
#include <zlib.h>

#include "owned.h"

#include <string>
#include <vector>

#if !defined(TARNWICK_SETUP_EXE) || !defined(TARNWICK_UNINSTALL_EXE)
#error "TARNWICK_SETUP_EXE and TARNWICK_UNINSTALL_EXE must name the built programs"
#endif

namespace {

// Maps the program as data, so none of its code runs and its imports are not loaded. The handle is
// null when loading failed, which each test asserts before using it.
struct Module {
    HMODULE handle = LoadLibraryExW(TARNWICK_SETUP_EXE, nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ~Module() {
        if (handle) FreeLibrary(handle);
    }
};

// Returns a copy, as LockResource points into the module's own mapping. A missing resource and one
// that cannot be loaded both give an empty string.
std::string resourceBytes(HMODULE module, LPCWSTR name, LPCWSTR type) {
    HRSRC found = FindResourceW(module, name, type);
    if (!found) return {};
    HGLOBAL loaded = LoadResource(module, found);
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (!data) return {};
    return std::string(static_cast<const char*>(data), SizeofResource(module, found));
}

#pragma pack(push, 2)
struct GroupIconHeader {
    WORD reserved;
    WORD type;
    WORD count;
};
// With 2-byte packing an entry takes 14 bytes, as in the resource; default alignment would pad it
// to 16 and shift every entry after the first.
struct GroupIconEntry {
    BYTE width;
    BYTE height;
    BYTE colors;
    BYTE reserved;
    WORD planes;
    WORD bitCount;
    DWORD bytes;
    // Resource number of the RT_ICON that holds this image's bytes.
    WORD id;
};
#pragma pack(pop)

TEST(SetupResources, IconGroupHasSevenTrueColourImages) {
    Module module;
    ASSERT_NE(module.handle, nullptr) << GetLastError();
    const std::string group = resourceBytes(module.handle, MAKEINTRESOURCEW(1), RT_GROUP_ICON);
    ASSERT_GE(group.size(), sizeof(GroupIconHeader));
    const auto* header = reinterpret_cast<const GroupIconHeader*>(group.data());
    ASSERT_EQ(header->count, 7);
    // For seven images that is 6 + 7 * 14 = 104 bytes. The exact size is asserted before the
    // entries are read, so the loop stays within the group.
    ASSERT_EQ(group.size(), sizeof(GroupIconHeader) + 7 * sizeof(GroupIconEntry));
    const auto* entries = reinterpret_cast<const GroupIconEntry*>(header + 1);
    std::vector<int> sizes;
    for (int i = 0; i < header->count; ++i) {
        const GroupIconEntry& entry = entries[i];
        EXPECT_EQ(entry.bitCount, 32);
        EXPECT_EQ(entry.width, entry.height);
        // The width is a single byte, which cannot hold 256; the format writes 0 for it.
        sizes.push_back(entry.width == 0 ? 256 : entry.width);
        const std::string image =
            resourceBytes(module.handle, MAKEINTRESOURCEW(entry.id), RT_ICON);
        EXPECT_EQ(image.size(), entry.bytes);
    }
    EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));

    // Windows can pick and draw an image of each size from the group.
    for (int size : {16, 32, 48, 256}) {
        // Loaded without LR_SHARED, so each icon belongs to the test and is destroyed below.
        HANDLE icon = LoadImageW(module.handle, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0);
        EXPECT_NE(icon, nullptr) << size;
        if (icon) DestroyIcon(static_cast<HICON>(icon));
    }
}

TEST(SetupResources, ManifestAsksForNoElevationAndCommonControls6) {
    Module module;
    ASSERT_NE(module.handle, nullptr);
    const std::string manifest =
        resourceBytes(module.handle, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_FALSE(manifest.empty());
    // These are plain text searches: the quotes and spacing of the embedded manifest count, not
    // just its meaning.
    for (const char* needle :
         {"name=\"Tarnwick.Setup\"", "version=\"1.0.3.0\"", "processorArchitecture=\"x86\"",
          "level=\"asInvoker\"", "uiAccess=\"false\"", "Microsoft.Windows.Common-Controls",
          "version=\"6.0.0.0\"", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", ">true</dpiAware>",
          ">PerMonitorV2, System</dpiAwareness>"})
        EXPECT_NE(manifest.find(needle), std::string::npos) << needle;
}

TEST(SetupResources, UninstallerIsTheBuiltOneDeflated) {
    Module module;
    ASSERT_NE(module.handle, nullptr);
    const std::string packed = resourceBytes(module.handle, MAKEINTRESOURCEW(101), RT_RCDATA);
    ASSERT_FALSE(packed.empty());

    Handle built(CreateFileW(TARNWICK_UNINSTALL_EXE, GENERIC_READ, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(built) << GetLastError();
    std::string expected(GetFileSize(built.get(), nullptr), '\0');
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(built.get(), expected.data(), static_cast<DWORD>(expected.size()), &read,
                         nullptr));
    ASSERT_EQ(read, expected.size());
    // Smaller than the file it carries, and exactly that file again.
    EXPECT_LT(packed.size(), expected.size());
    // One byte of spare room lets a result one byte too long unpack and then fail the comparison;
    // a longer one makes uncompress fail instead of returning Z_OK.
    std::string unpacked(expected.size() + 1, '\0');
    // Holds the room on the way in and the unpacked length on the way out, to which the string is
    // cut before comparing.
    uLongf size = static_cast<uLongf>(unpacked.size());
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(unpacked.data()), &size,
                         reinterpret_cast<const Bytef*>(packed.data()),
                         static_cast<uLong>(packed.size())),
              Z_OK);
    unpacked.resize(size);
    EXPECT_EQ(unpacked, expected);
}

// Looks the key up in the string table 040904B0, US English in Unicode. A missing or empty value
// gives an empty string, so it fails the comparison in the caller.
std::wstring versionString(const std::vector<BYTE>& block, const wchar_t* key) {
    const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), query.c_str(), &value, &length) || length == 0) return {};
    return std::wstring(static_cast<const wchar_t*>(value));
}

TEST(SetupResources, VersionBlock) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(TARNWICK_SETUP_EXE, &ignored);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(TARNWICK_SETUP_EXE, 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The root query gives a pointer into block, so fixed is valid only as long as block is.
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // MAKELONG takes the low word first: (0, 1) is 1.0 and (0, 3) is 3.0, together 1.0.3.0.
    EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(0, 1));
    EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(0, 3));
    EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(0, 1));
    EXPECT_EQ(fixed->dwProductVersionLS, MAKELONG(0, 3));

    // The version appears here again as text, stored apart from the numbers above, so a version
    // change has to reach both.
    const std::pair<const wchar_t*, const wchar_t*> strings[] = {
        {L"ProductName", L"Tarnwick Launcher"},
        {L"FileDescription", L"Tarnwick Launcher online installer"},
        {L"InternalName", L"TarnwickSetup"},
        {L"OriginalFilename", L"TarnwickSetup.exe"},
        {L"CompanyName", L"Tarnwick"},
        {L"FileVersion", L"1.0.3.0"},
        {L"ProductVersion", L"1.0.3.0"},
    };
    for (const auto& [key, expected] : strings) EXPECT_EQ(versionString(block, key), expected) << key;
}

}  // namespace
