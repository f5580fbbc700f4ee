// A binary patch of an update applied: one zstd frame made with the
// installed file as its reference, its bytes read from the ranges fetched
// of its patch file, the result proven before it is staged.
#pragma once

#include "entryPath.h"
#include "workerPlan.h"
#include "workerUnpack.h"

#include <cstdint>
#include <stdexcept>

// What a patch may take of the 32-bit process's address space: its
// reference and its result are mapped whole, beside everything else the
// setup holds. A patch of larger files is not used (the entry comes by
// range instead).
constexpr uint64_t patchAddressBudget = 768ull << 20;
// The largest window a patch's frame may ask for: 1 GiB, which covers any
// reference and result within the budget.
constexpr int patchWindowLogMax = 30;

bool patchFits(uint64_t sourceSize, uint64_t targetSize);

// The patch cannot give the entry: its bytes, its reference or its result
// is not what the index says, or its frame passes the decoder's bounds. No
// staged file is left; the entry comes by range instead.
struct PatchUnusable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Applies the file's chosen patch, whose bytes lie in bytes at the offer's
// offset, with the installed file at reference as its reference, into the
// entry's staged file (whose folder stands): the patch's digest, and the
// result's size, CRC-32 and digest proven against the index. Raises
// PatchUnusable as said, and Failure 5 when the staged file cannot be made
// or written.
void applyPatchStaged(PackageBytes& bytes, const PlannedFile& file, const Path& reference,
                      const Path& staging, Unpacker& unpacker);
