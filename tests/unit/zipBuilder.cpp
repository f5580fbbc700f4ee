/*
 * Builds ZIP packages in memory for tests, including ones whose headers do not match their data.
 * Local headers with their payloads go straight to the output while the central directory grows
 * beside them, and is appended after the last entry, followed by the end records. Both headers of
 * an entry get the same values, taken from the data unless the item overrides them. Nothing is
 * checked for consistency, so a test can declare what it likes.
 */
#include "zipBuilder.h"

#include "testSupport.h"

#include <zlib.h>

#include <stdexcept>

namespace {

// Low byte first, as ZIP stores its numbers: 0x21 becomes 21 00. Bits above the lower 16 are
// dropped.
void put16(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void put32(std::string& out, uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

void put64(std::string& out, uint64_t value) {
    put32(out, static_cast<uint32_t>(value));
    put32(out, static_cast<uint32_t>(value >> 32));
}

std::string rawDeflate(const std::string& data) {
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // Room for the whole stream, so that a single call with Z_FINISH can complete it.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 16, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    // Released before the result is checked, so that the throw below does not leak the stream's
    // state.
    deflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

}  // namespace

uint32_t crc32Of(const std::string& data) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string buildZip(const std::vector<ZipItem>& items) {
    std::string out;
    std::string directory;
    for (const ZipItem& item : items) {
        // A given payload wins over the method; otherwise method 8 compresses and other methods
        // copy the data as it is.
        const std::string payload =
            item.payload ? *item.payload : item.method == 8 ? rawDeflate(item.data) : item.data;
        // Computed from the data and not from the payload, so replacing the payload leaves the
        // declared CRC-32 as it was.
        const uint32_t crc = item.crc.value_or(crc32Of(item.data));
        const uint32_t size = item.uncompressedSize.value_or(static_cast<uint32_t>(item.data.size()));
        // Taken before the header is appended, as the central record must point at its first byte;
        // the first entry gets 0.
        const uint32_t offset = static_cast<uint32_t>(out.size());

        out += "PK\x03\x04";
        put16(out, 20);
        put16(out, item.flags);
        put16(out, item.method);
        put16(out, 0);       // time
        put16(out, 0x21);    // date: 1980-01-01
        put32(out, crc);
        put32(out, static_cast<uint32_t>(payload.size()));
        put32(out, size);
        put16(out, static_cast<uint32_t>(item.name.size()));
        put16(out, 0);
        out += item.name;
        out += payload;

        directory += "PK\x01\x02";
        put16(directory, item.madeBy);
        put16(directory, 20);
        put16(directory, item.flags);
        put16(directory, item.method);
        put16(directory, 0);
        put16(directory, 0x21);
        put32(directory, crc);
        put32(directory, static_cast<uint32_t>(payload.size()));
        put32(directory, size);
        put16(directory, static_cast<uint32_t>(item.name.size()));
        put16(directory, 0);  // extra
        put16(directory, 0);  // comment
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        put32(directory, item.externalAttributes);
        put32(directory, offset);
        directory += item.name;
    }

    const uint64_t directoryOffset = out.size();
    out += directory;
    const uint64_t count = items.size();
    // 65535 entries still use the short form alone; from 65536 on the 16-bit count cannot hold the
    // number and the ZIP64 records are added.
    if (count > 0xFFFF) {
        const uint64_t zip64End = out.size();
        out += "PK\x06\x06";
        // The bytes that follow this field in the record: 2 + 2 + 4 + 4 + 4 * 8 = 44.
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, count);
        put64(out, count);
        put64(out, directory.size());
        put64(out, directoryOffset);
        out += "PK\x06\x07";
        put32(out, 0);
        // Lets a reader find the ZIP64 record, so its position was noted before the record was
        // written.
        put64(out, zip64End);
        put32(out, 1);
    }
    const uint32_t shortCount = count > 0xFFFF ? 0xFFFF : static_cast<uint32_t>(count);
    out += "PK\x05\x06";
    put16(out, 0);
    put16(out, 0);
    put16(out, shortCount);
    put16(out, shortCount);
    put32(out, static_cast<uint32_t>(directory.size()));
    // Saturated together with the count, which sends a reader to the ZIP64 record for both; the
    // directory size above keeps its real value.
    put32(out, count > 0xFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(directoryOffset));
    put16(out, 0);
    return out;
}

void writeZip(const std::filesystem::path& path, const std::vector<ZipItem>& items) {
    writeBytes(path, buildZip(items));
}
