// A small ZIP writer for test fixtures. It writes every header field
// itself, so a test can state exactly the lie it wants an archive to tell:
// wrong CRCs or sizes, odd methods and flags, link attributes, huge sizes
// without huge data, names in any byte encoding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct ZipItem {
    std::string name;
    std::string data;
    uint16_t method = 8;                 // 0 stored, 8 deflate; others are written stored
    uint16_t flags = 0;                  // general-purpose bit flag
    uint32_t externalAttributes = 0;
    uint16_t madeBy = 20;                // version made by (host 0: MS-DOS)
    std::optional<uint32_t> crc;         // defaults to the CRC-32 of data
    std::optional<uint32_t> uncompressedSize;  // defaults to data.size()
    std::optional<std::string> payload;  // the entry's data as written, instead of data packed
};

inline ZipItem zipFile(std::string name, std::string data = "content") {
    ZipItem item;
    item.name = std::move(name);
    item.data = std::move(data);
    return item;
}

inline ZipItem zipDir(std::string name) {
    ZipItem item;
    item.name = std::move(name);
    item.method = 0;
    item.externalAttributes = 0x10;
    return item;
}

// The archive's bytes; more than 65535 entries get a ZIP64 end record.
std::string buildZip(const std::vector<ZipItem>& items);

void writeZip(const std::filesystem::path& path, const std::vector<ZipItem>& items);

uint32_t crc32Of(const std::string& data);
