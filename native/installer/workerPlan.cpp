// The plan of one install.
#include "workerPlan.h"

// Builds the plan of a full install from an archive and answers questions about plans: which files
// pass through staging, how many come a given way, how many bytes they hold. The comparison here
// covers digestLength bytes, so a shortened digest of 16 bytes is matched by its prefix.
bool sameContent(const IndexFacts& index, const Digest& sha256) {
    return std::memcmp(index.sha256.data(), sha256.data(), index.digestLength) == 0;
}

InstallPlan planFromArchive(const ZipArchive& archive, std::vector<ZipEntry> entries) {
    InstallPlan plan;
    plan.files.reserve(entries.size());
    for (ZipEntry& entry : entries) {
        // Worked out before the entry is moved from: inside the braces below, the move would come
        // first.
        const uint64_t offset = localHeaderAt(archive, entry);
        plan.files.push_back(
            PlannedFile{std::move(entry), offset, IndexFacts{}, FileWay::package, {}, -1});
    }
    return plan;
}

// The pointers lead into plan.files, so the plan must outlive them and its vector must not grow
// meanwhile.
std::vector<const PlannedFile*> stagedFiles(const InstallPlan& plan) {
    std::vector<const PlannedFile*> files;
    for (const PlannedFile& file : plan.files)
        if (file.way != FileWay::unchanged) files.push_back(&file);
    return files;
}

size_t countOf(const InstallPlan& plan, FileWay way) {
    size_t count = 0;
    for (const PlannedFile& file : plan.files) count += file.way == way ? 1 : 0;
    return count;
}

uint64_t stagedBytes(const InstallPlan& plan) {
    uint64_t bytes = 0;
    for (const PlannedFile& file : plan.files)
        if (file.way != FileWay::unchanged) bytes += file.entry.size;
    return bytes;
}

std::vector<ZipEntry> entriesOf(const std::vector<const PlannedFile*>& files) {
    std::vector<ZipEntry> entries;
    entries.reserve(files.size());
    for (const PlannedFile* file : files) entries.push_back(file->entry);
    return entries;
}

std::vector<ZipEntry> entriesOf(const InstallPlan& plan) {
    std::vector<ZipEntry> entries;
    entries.reserve(plan.files.size());
    for (const PlannedFile& file : plan.files) entries.push_back(file.entry);
    return entries;
}
