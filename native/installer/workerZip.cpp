// The ZIP entry policy and the package's ZIP reader.
#include "workerZip.h"

#include "entryFailure.h"
#include "entryText.h"
#include "installation.h"

#include <minizip/unzip.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <set>
#include <string_view>

namespace {

constexpr uint64_t maxEntries = 100000;
constexpr uLong maxNameBytes = 32767;
// What the validation keeps grows with the names (each is kept as the
// entry's path and as its key): bounded, a package's checks stay within a
// few tens of MiB in a 32-bit process, whatever its central directory says.
constexpr uint64_t maxTotalNameBytes = 8u << 20;
// Without long-path support Windows takes paths of up to 259 characters,
// and creates folders of up to 247.
constexpr size_t maxPathLength = MAX_PATH - 1;
constexpr size_t maxFolderLength = MAX_PATH - 13;
constexpr uint64_t maxTotalSize = 2147483648ull;  // 2 GiB, itself allowed
constexpr uint64_t saturated = 0xFFFFFFFFu;
constexpr uint64_t localSignature = 0x04034B50;
const char* const localDiffers = "ZIP local header differs from central directory";

const std::set<std::wstring>& reservedNames() {
    static const std::set<std::wstring> names = [] {
        std::set<std::wstring> set{L"con", L"prn", L"aux", L"nul"};
        for (wchar_t digit = L'1'; digit <= L'9'; ++digit) {
            set.insert(std::wstring(L"com") + digit);
            set.insert(std::wstring(L"lpt") + digit);
        }
        // Windows also takes the superscript digits one to three as device
        // numbers: "COM\u00b9" opens a serial port.
        for (wchar_t digit : {L'\u00b9', L'\u00b2', L'\u00b3'}) {
            set.insert(std::wstring(L"com") + digit);
            set.insert(std::wstring(L"lpt") + digit);
        }
        return set;
    }();
    return names;
}

bool isSpecial(wchar_t c) {
    return c == L'<' || c == L'>' || c == L'"' || c == L'|' || c == L'?' || c == L'*';
}

// ---- minizip's file callbacks over the package handle -------------------------
//
// minizip asks for a stream and reads it sequentially; the stream here is the
// archive's Source, whose position turns each read into a positioned one.

voidpf ZCALLBACK sourceOpen(voidpf, const void* source, int) {
    return const_cast<void*>(source);
}

constexpr size_t readAhead = 65536;

// The window that holds the byte at the position, if any.
ZipArchive::Window* windowAt(ZipArchive::Source& source, uint64_t at) {
    for (size_t i = 0; i < 2; ++i) {
        ZipArchive::Window& window = source.windows[i];
        if (at >= window.start && at < window.start + window.length) {
            source.lastUsed = i;
            return &window;
        }
    }
    return nullptr;
}

// Every short read counts as an error: minizip's byte readers report the end
// of the file as success and would go on with made-up header values.
uLong ZCALLBACK sourceRead(voidpf, voidpf stream, void* buffer, uLong size) {
    auto* source = static_cast<ZipArchive::Source*>(stream);
    char* out = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < size) {
        const uint64_t at = source->position + done;
        if (ZipArchive::Window* window = windowAt(*source, at)) {
            const size_t offset = static_cast<size_t>(at - window->start);
            const size_t take = std::min<size_t>(size - done, window->length - offset);
            std::memcpy(out + done, window->bytes.data() + offset, take);
            done += take;
            continue;
        }
        // The file holds nothing before its base: minizip's search for the
        // end record reads a kilobyte at a time from the end, which may
        // reach below a short central directory, and finds no record in
        // zeros there.
        if (at < source->base) {
            const size_t take = static_cast<size_t>(std::min<uint64_t>(size - done, source->base - at));
            std::memset(out + done, 0, take);
            done += take;
            continue;
        }
        // The window used less recently moves here.
        source->lastUsed = 1 - source->lastUsed;
        ZipArchive::Window& window = source->windows[source->lastUsed];
        window.bytes.resize(readAhead);
        window.start = at;
        window.length = zipRead(source->file, at - source->base, window.bytes.data(), readAhead);
        if (window.length == 0) break;
    }
    if (done < size) source->failed = true;
    source->position += done;
    return static_cast<uLong>(done);
}

uLong ZCALLBACK sourceWrite(voidpf, voidpf, const void*, uLong) {
    return 0;  // the package is read-only
}

ZPOS64_T ZCALLBACK sourceTell(voidpf, voidpf stream) {
    return static_cast<ZipArchive::Source*>(stream)->position;
}

long ZCALLBACK sourceSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* source = static_cast<ZipArchive::Source*>(stream);
    uint64_t base = 0;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; source->lastPlaced = offset; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = source->position; break;
    case ZLIB_FILEFUNC_SEEK_END: base = source->size; break;
    default: return -1;
    }
    const uint64_t target = base + offset;
    if (target < base || target > source->size) return -1;
    source->position = target;
    return 0;
}

int ZCALLBACK sourceClose(voidpf, voidpf) {
    return 0;  // the worker owns and closes the handle
}

int ZCALLBACK sourceError(voidpf, voidpf stream) {
    return static_cast<ZipArchive::Source*>(stream)->failed ? 1 : 0;
}

unzFile readerOf(ZipArchive& archive) {
    return static_cast<unzFile>(archive.reader);
}

}  // namespace

std::wstring safeRelPath(const std::string& name) {
    require(!name.empty(), codeIntegrity, "empty ZIP name");
    std::string copy = name;
    for (char& c : copy)
        if (c == '\\') c = '/';
    require(copy.front() != '/' && copy.find(':') == std::string::npos &&
                copy.find('\0') == std::string::npos,
            codeIntegrity, "unsafe ZIP path");

    std::wstring result;
    size_t start = 0;
    while (start <= copy.size()) {
        size_t end = copy.find('/', start);
        if (end == std::string::npos) end = copy.size();
        const std::string component = copy.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".") continue;

        require(component != ".." && component.back() != '.' && component.back() != ' ',
                codeIntegrity, "unsafe ZIP component");
        const std::wstring wide = utf16(component);
        for (wchar_t c : wide)
            require(!isSpecial(c), codeIntegrity, "Windows special character in ZIP path");
        // Blanks before the extension do not hide a device: "con .txt" is CON.
        std::wstring stem = lower(wide.substr(0, wide.find(L'.')));
        stem.erase(stem.find_last_not_of(L' ') + 1);
        require(reservedNames().count(stem) == 0, codeIntegrity, "Windows reserved name in ZIP");

        if (!result.empty()) result += L'\\';
        result += wide;
    }
    require(!result.empty(), codeIntegrity, "empty ZIP path");
    return result;
}

size_t zipRead(void* opaque, uint64_t offset, void* buffer, size_t count) {
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(static_cast<HANDLE>(opaque), position, nullptr, FILE_BEGIN)) return 0;
    DWORD read = 0;
    if (!ReadFile(static_cast<HANDLE>(opaque), buffer, static_cast<DWORD>(count), &read, nullptr))
        return 0;
    return read;
}

size_t zipWrite(void* opaque, uint64_t offset, const void* buffer, size_t count) {
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(static_cast<HANDLE>(opaque), position, nullptr, FILE_BEGIN)) return 0;
    DWORD written = 0;
    if (!WriteFile(static_cast<HANDLE>(opaque), buffer, static_cast<DWORD>(count), &written,
                   nullptr))
        return 0;
    return written;
}

namespace {

// minizip cannot open an archive whose end record starts at offset 0, which
// is exactly what an archive without entries is.
bool isEmptyArchive(HANDLE file, uint64_t size) {
    unsigned char record[22];
    if (size < sizeof record || size > sizeof record + 0xFFFF) return false;
    if (zipRead(file, 0, record, sizeof record) != sizeof record) return false;
    auto field = [&](size_t at) { return record[at] | record[at + 1] << 8; };
    return std::memcmp(record, "PK\x05\x06", 4) == 0 && field(8) == 0 && field(10) == 0 &&
           static_cast<uint64_t>(field(20)) == size - sizeof record;
}

// Targets compare as the file system compares names: without regard to
// case, as lower() folds them (ASCII, most of any name, without the call).
wchar_t folded(wchar_t c) {
    if (c < 0x80) return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c;
    return static_cast<wchar_t>(std::towlower(c));
}

int compareFolded(std::wstring_view a, std::wstring_view b) {
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        const wchar_t x = folded(a[i]);
        const wchar_t y = folded(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

// Refuses two entries with one target, and a target that is another's
// ".old" backup name: the swap keeps the previous copy of each target as
// target + ".old" and deletes those backups at the end, so a package file
// of that name would be lost. The entries are sorted through indices into
// them rather than copied into a set: with the most entries a package may
// have, a set of folded copies was the largest thing in the setup's memory.
void requireDistinctTargets(const std::vector<ZipEntry>& entries) {
    std::vector<uint32_t> order(entries.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto before = [&](uint32_t a, uint32_t b) {
        return compareFolded(entries[a].path, entries[b].path) < 0;
    };
    std::sort(order.begin(), order.end(), before);
    for (size_t i = 1; i < order.size(); ++i)
        require(compareFolded(entries[order[i - 1]].path, entries[order[i]].path) != 0,
                codeIntegrity, "duplicate ZIP target");
    for (const ZipEntry& entry : entries) {
        const std::wstring_view path = entry.path;
        if (path.size() <= 4 || compareFolded(path.substr(path.size() - 4), L".old") != 0) continue;
        const std::wstring_view backedUp = path.substr(0, path.size() - 4);
        const auto found = std::lower_bound(
            order.begin(), order.end(), backedUp,
            [&](uint32_t a, std::wstring_view b) { return compareFolded(entries[a].path, b) < 0; });
        require(found == order.end() || compareFolded(entries[*found].path, backedUp) != 0,
                codeIntegrity, "duplicate ZIP target");
    }
}

}  // namespace

namespace {

uint64_t fileSize(HANDLE file) {
    LARGE_INTEGER size;
    requireWindows(GetFileSizeEx(file, &size) != FALSE, codeIntegrity, "invalid ZIP archive");
    return static_cast<uint64_t>(size.QuadPart);
}

}  // namespace

ZipArchive::ZipArchive(HANDLE package) : ZipArchive(package, 0, fileSize(package)) {}

ZipArchive::ZipArchive(HANDLE file, uint64_t base, uint64_t size)
    : source{file, base, 0, size, false, {}, 0, 0} {
    zlib_filefunc64_def functions{};
    functions.zopen64_file = sourceOpen;
    functions.zread_file = sourceRead;
    functions.zwrite_file = sourceWrite;
    functions.ztell64_file = sourceTell;
    functions.zseek64_file = sourceSeek;
    functions.zclose_file = sourceClose;
    functions.zerror_file = sourceError;
    functions.opaque = nullptr;
    reader = unzOpen2_64(&source, &functions);
    if (reader == nullptr && base == 0 && isEmptyArchive(file, source.size)) {
        empty = true;
        return;
    }
    require(reader != nullptr, codeIntegrity, "invalid ZIP archive");
    // minizip opens an archive at its first central record, found where the
    // archive says plus the bytes before it: what the offsets do not count.
    const uint64_t stated = unzGetOffset64(static_cast<unzFile>(reader));
    byteBefore = source.lastPlaced >= stated ? source.lastPlaced - stated : 0;
}

ZipArchive::~ZipArchive() {
    if (reader != nullptr) unzClose(static_cast<unzFile>(reader));
}

namespace {

// Reads of the archive's file at the package's own offsets.
bool readAt(const ZipArchive& archive, uint64_t at, void* buffer, size_t count) {
    const ZipArchive::Source& source = archive.source;
    return at >= source.base && (count == 0 || zipRead(source.file, at - source.base, buffer,
                                                       count) == count);
}

// The local header's offset of an entry as minizip reads it from the
// central record: a saturated offset comes from the ZIP64 record, after
// the saturated sizes, and minizip does not step past the rest of that
// record. The unpacking then starts where minizip and the publisher's tool
// find the entry.
uint64_t recordedLocalOffset(const ZipArchive& archive, uint64_t index,
                             const unz_file_info64& info) {
    const uint64_t at = archive.positions[index].directoryOffset + archive.byteBefore;
    unsigned char header[46];
    require(readAt(archive, at, header, sizeof header), codeIntegrity, "invalid ZIP entry");
    uint64_t offset = readLittle(header + 42, 4);
    uint64_t size = readLittle(header + 24, 4);
    uint64_t compressed = readLittle(header + 20, 4);
    uint64_t cursor = at + sizeof header + info.size_filename;
    const uint64_t extraEnd = cursor + info.size_file_extra;
    const auto next = [&](size_t count) {
        unsigned char bytes[8];
        require(readAt(archive, cursor, bytes, count), codeIntegrity, "invalid ZIP entry");
        cursor += count;
        return readLittle(bytes, count);
    };
    for (uint64_t record = cursor; offset == saturated && record < extraEnd;) {
        cursor = record;
        const uint64_t id = next(2);
        const uint64_t length = next(2);
        if (id == 1) {
            if (size == saturated) size = next(8);
            if (compressed == saturated) compressed = next(8);
            offset = next(8);
        }
        record += 4 + length;
    }
    return offset;
}

}  // namespace

void requireEntryCount(uint64_t count) {
    require(count >= 1 && count <= maxEntries, codeIntegrity, "invalid ZIP entry count");
}

void admitEntry(ZipPolicy& policy, uint32_t index, const CentralFacts& facts) {
    const std::string& name = facts.name;
    require(name.size() >= 1 && name.size() <= maxNameBytes, codeIntegrity,
            "invalid ZIP name length");
    policy.nameBytes += name.size();
    require(policy.nameBytes <= maxTotalNameBytes, codeIntegrity, "ZIP names exceed 8 MiB in all");

    const std::wstring path = safeRelPath(name);

    const bool directory = name.back() == '/' || (facts.external & 0x10) != 0;
    if (directory) return;

    require((facts.flags & 0x41) == 0 && (facts.method == 0 || facts.method == Z_DEFLATED),
            codeIntegrity, "unsupported ZIP encryption or method");
    require((facts.external & 0x400) == 0 && (facts.external >> 28) != 0xA, codeIntegrity,
            "ZIP contains symlink/reparse point");
    require(maxTotalSize - policy.total >= facts.size, codeIntegrity, "ZIP expands beyond 2 GiB");

    const std::wstring key = lower(path);
    if (key == lower(launcherFileName)) policy.launcherFound = true;
    // The setup's own names in the install directory: the staging folder
    // is deleted after the swap and the lock, journal and result files
    // belong to the run, so a package file there would be lost or break the run.
    // Staging folders that a run had to set aside are named
    // ".setup-staging-N", so the whole prefix is the setup's.
    const std::wstring top = key.substr(0, key.find(L'\\'));
    require(top != L".setup-staging" && top.rfind(L".setup-staging-", 0) != 0 &&
                key != L".setup.lock" && key != L".setup-journal" &&
                key != L".setup-result.ini",
            codeIntegrity, "unsafe ZIP path");

    const EntryBytes central{facts.localOffset, facts.method, facts.crc, facts.compressedSize,
                             static_cast<uint32_t>(name.size())};
    policy.entries.push_back(ZipEntry{index, path, facts.size, central});
    policy.total += facts.size;
}

std::vector<ZipEntry> finishPolicy(ZipPolicy& policy) {
    requireDistinctTargets(policy.entries);
    require(policy.launcherFound, codeIntegrity, "launcher executable missing from ZIP");
    return std::move(policy.entries);
}

std::vector<ZipEntry> validateZip(ZipArchive& archive) {
    require(!archive.empty, codeIntegrity, "invalid ZIP entry count");
    unzFile reader = readerOf(archive);
    unz_global_info64 global{};
    require(unzGetGlobalInfo64(reader, &global) == UNZ_OK, codeIntegrity, "invalid ZIP entry count");
    const uint64_t count = global.number_entry;
    requireEntryCount(count);

    archive.positions.assign(count, ZipArchive::EntryPosition{0, 0});
    ZipPolicy policy;
    for (uint64_t index = 0; index < count; ++index) {
        const int moved = index == 0 ? unzGoToFirstFile(reader) : unzGoToNextFile(reader);
        require(moved == UNZ_OK, codeIntegrity, "invalid ZIP entry");
        unz64_file_pos position{};
        require(unzGetFilePos64(reader, &position) == UNZ_OK, codeIntegrity, "invalid ZIP entry");
        archive.positions[index] = {position.pos_in_zip_directory, position.num_of_file};

        unz_file_info64 info{};
        require(unzGetCurrentFileInfo64(reader, &info, nullptr, 0, nullptr, 0, nullptr, 0) == UNZ_OK,
                codeIntegrity, "invalid ZIP entry");
        require(info.size_filename >= 1 && info.size_filename <= maxNameBytes, codeIntegrity,
                "invalid ZIP name length");
        CentralFacts facts;
        facts.name.assign(info.size_filename, '\0');
        require(unzGetCurrentFileInfo64(reader, nullptr, facts.name.data(), info.size_filename,
                                        nullptr, 0, nullptr, 0) == UNZ_OK,
                codeIntegrity, "invalid ZIP entry");
        facts.flags = static_cast<uint32_t>(info.flag);
        facts.method = static_cast<uint32_t>(info.compression_method);
        facts.external = static_cast<uint32_t>(info.external_fa);
        facts.crc = static_cast<uint32_t>(info.crc);
        facts.compressedSize = info.compressed_size;
        facts.size = info.uncompressed_size;
        // Read only where the policy keeps the entry: a file's, found the
        // way minizip finds it.
        const bool directory = facts.name.back() == '/' || (facts.external & 0x10) != 0;
        if (!directory) facts.localOffset = recordedLocalOffset(archive, index, info);
        admitEntry(policy, static_cast<uint32_t>(index), facts);
    }
    return finishPolicy(policy);
}

void checkPathLengths(const std::vector<ZipEntry>& entries, const Path& installDir) {
    // The staged file is the longest path the install creates for an entry,
    // and its folder the longest folder.
    const size_t staging = (installDir / L".setup-staging").native().size() + 1;
    for (const ZipEntry& entry : entries) {
        const size_t folder = entry.path.rfind(L'\\');
        require(staging + entry.path.size() <= maxPathLength &&
                    (folder == std::wstring::npos || staging + folder <= maxFolderLength),
                codeIntegrity, "ZIP path exceeds the 260-character Windows path limit");
    }
}

uint64_t readLittle(const unsigned char* bytes, size_t count) {
    uint64_t value = 0;
    for (size_t i = count; i > 0; --i) value = value << 8 | bytes[i - 1];
    return value;
}

bool readZip64Extra(const unsigned char* extra, size_t length,
                    std::initializer_list<uint64_t*> saturatedInOrder, const char* message) {
    for (size_t at = 0; at < length;) {
        require(at + 4 <= length, codeIntegrity, message);
        const uint64_t id = readLittle(extra + at, 2);
        const size_t size = static_cast<size_t>(readLittle(extra + at + 2, 2));
        require(at + 4 + size <= length, codeIntegrity, message);
        if (id == 1) {
            size_t field = at + 4;
            for (uint64_t* value : saturatedInOrder) {
                if (*value != saturated) continue;
                require(field + 8 <= at + 4 + size, codeIntegrity, message);
                *value = readLittle(extra + field, 8);
                field += 8;
            }
            return true;
        }
        at += 4 + size;
    }
    return false;
}


ZipRecord centralRecord(ZipArchive& archive, uint64_t index) {
    require(index < archive.positions.size(), codeIntegrity, "invalid ZIP entry");
    const uint64_t at = archive.positions[index].directoryOffset + archive.byteBefore;
    unsigned char header[46];
    require(readAt(archive, at, header, sizeof header) && readLittle(header, 4) == 0x02014B50,
            codeIntegrity, "invalid ZIP entry");
    ZipRecord record;
    record.method = static_cast<uint32_t>(readLittle(header + 10, 2));
    record.crc = static_cast<uint32_t>(readLittle(header + 16, 4));
    record.compressedSize = readLittle(header + 20, 4);
    record.size = readLittle(header + 24, 4);
    record.localOffset = readLittle(header + 42, 4);
    const size_t nameLength = static_cast<size_t>(readLittle(header + 28, 2));
    const size_t extraLength = static_cast<size_t>(readLittle(header + 30, 2));
    std::vector<unsigned char> rest(nameLength + extraLength);
    require(readAt(archive, at + sizeof header, rest.data(), rest.size()), codeIntegrity,
            "invalid ZIP entry");
    record.name.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(nameLength));
    readZip64Extra(rest.data() + nameLength, extraLength,
                   {&record.size, &record.compressedSize, &record.localOffset},
                   "invalid ZIP entry");
    return record;
}

size_t localHeaderRest(const unsigned char* fixed) {
    return static_cast<size_t>(readLittle(fixed + 26, 2) + readLittle(fixed + 28, 2));
}

void checkLocalHeader(const unsigned char* fixed, const unsigned char* extra,
                      const ZipEntry& entry) {
    const EntryBytes& central = entry.central;
    const auto agree = [](bool condition) { require(condition, codeIntegrity, localDiffers); };
    agree(readLittle(fixed, 4) == localSignature);
    agree(readLittle(fixed + 8, 2) == central.method);
    agree(readLittle(fixed + 26, 2) == central.nameLength);
    uint64_t crc = readLittle(fixed + 14, 4);
    uint64_t compressed = readLittle(fixed + 18, 4);
    uint64_t size = readLittle(fixed + 22, 4);
    // Saturated sizes come from the local ZIP64 field; without one they are
    // not stated, as they are not with a data descriptor that follows the
    // data (those the header leaves at zero).
    const bool zip64 =
        (size == saturated || compressed == saturated) &&
        readZip64Extra(extra, static_cast<size_t>(readLittle(fixed + 28, 2)), {&size, &compressed},
                       localDiffers);
    const bool described = (readLittle(fixed + 6, 2) & 8) != 0;
    const auto stated = [&](uint64_t value, bool wide) {
        return !(described && value == 0) && !(wide && !zip64 && value == saturated);
    };
    agree(!stated(crc, false) || crc == central.crc);
    agree(!stated(compressed, true) || compressed == central.compressedSize);
    agree(!stated(size, true) || size == entry.size);
}

uint64_t localHeaderAt(const ZipArchive& archive, const ZipEntry& entry) {
    return archive.byteBefore + entry.central.localOffset;
}
