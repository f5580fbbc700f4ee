// Files that the install writes whole: created new, so that nothing that
// stood at the name before (a hard link to a file elsewhere, say) is
// written through, and moved into place in one step, so that a reader sees
// the old file or the whole new one.
#pragma once

#include "entryPath.h"
#include "ownFile.h"
#include "owned.h"

#include <windows.h>

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

// A name beside the path that is this run's own (the process id and a
// counter): nothing an earlier run left there, not even a dangling link,
// which Windows code under Wine can neither see nor remove, can block it.
Path runOwnName(const Path& path);

// Removes what earlier runs, killed before they could, left of the
// temporaries that runOwnName gives for path (files only, never through a
// link). Only for a folder whose temporaries no other run writes now.
void removeLeftoverTemporaries(const Path& path);

// A new, empty file at the path for writing, shared with nobody, open with
// the right to delete it; an invalid handle when that fails. What stood at
// the name (a file of an earlier run, a link, a dangling link) gives way in
// one rename of a new file of this run's own onto the name, which replaces
// a link as a link: nothing is written through it, and nothing it points to
// is touched. A file that another process holds open cannot be replaced.
// Shared with nobody unless share says so.
Handle createNewFile(const Path& path, DWORD share = 0);

// A file of the run's own beside the path (runOwnName), open for reading
// and writing, shared with nobody, that goes when its handle closes, a
// killed run's included: what a run keeps only while it runs (an index, the
// ranges it fetched) is never left behind.
Handle createRunFile(const Path& beside);

// Frees a name where no folder stands for a folder or file to be made there:
// a file goes, and a link, a dangling one too, goes as a link through a new
// file of this run's own renamed onto it (createNewFile), so that what it
// points to stays. True when the name is free.
bool clearName(const Path& path);

// Marks the open file for deletion when its last handle closes.
bool deleteOnClose(HANDLE file);

// Writes every byte, in pieces the platform accepts: 0, or the platform's
// error of the write that failed. A write cut short is followed by one for
// the rest, so that a disk that fills up in the middle of a write is told
// by its error.
DWORD writeFully(HANDLE file, const void* bytes, size_t count);
bool writeAll(HANDLE file, const void* bytes, size_t count);

// Reads or writes at a position through an OVERLAPPED offset, which several
// threads may do on one handle at once (a file pointer set first would be
// each other's): the byte count moved, 0 on any failure.
size_t readAt(HANDLE file, uint64_t offset, void* buffer, size_t count);
size_t writeAt(HANDLE file, uint64_t offset, const void* buffer, size_t count);

// Closes the file and tells whether everything written reached it.
bool closeWritten(Handle& file);

// Writes the bytes over an existing plain file of its own (isOwnPlainFile)
// from its start and cuts it there: for when there is no room for a new one.
bool rewriteInPlace(const Path& path, const void* bytes, size_t count);

// Replaces the target by the file in one move (replace-existing,
// write-through).
bool moveIntoPlace(const Path& from, const Path& to);

// The path in the form that lifts the platform's 260-character limit
// ("\\?\C:\...", "\\?\UNC\server\share\..."), for the removals: a tree that the setup or an older
// version of it left behind is removed whatever its depth.
std::wstring longPath(const Path& path);

// Removes one file, one empty folder, or one link as a link; never goes
// into a folder. True when nothing stands at the path any more. A file is
// removed only through a handle that lies at the name itself (opensItself),
// and a link only through a handle that shows the link: where the platform
// resolves host links (Wine), such a link stays, and what it points to too.
bool removeEntry(const Path& path);

// Removes one file as removeEntry does, but never a folder: for names where
// only a file of the setup's own can stand. True when no file stands there.
bool removeFileEntry(const Path& path);

// Removes a folder with everything in it, never descending into a link
// (a junction or symbolic link inside goes as a link, and what it points
// to is left alone). True when the folder is gone.
bool removeTree(const Path& path);

// Whether a handle opened at the path lies somewhere else: a host link that
// Wine shows as a plain file, or a name beyond one. False when nothing can
// be opened there.
bool liesElsewhere(const Path& path);

// Whether the two texts name the same folder: their normal forms without a
// final separator, compared without regard to case, or the final paths of
// the folders where both exist (another drive letter for the same place,
// a short name, a link).
bool sameFolder(const Path& left, const Path& right);

// Whether anything stands at the path, a link as itself: only the
// platform's "not found" says no, so that an entry it cannot look at still
// counts as one in the way.
bool pathExists(const Path& path);

// Creates the folder and every missing one above it; a folder (or a link
// to one) that stands there already will do. When one cannot be made or a
// file stands in the way it raises std::runtime_error "cannot create
// folder <path>: <reason>": a file-system error with the platform's text,
// not a Failure, as the boundaries have always told them apart (a local
// failure, code 5, with the generic message).
void createDirectories(const Path& path);

// The file-system error createDirectories raises for a folder that cannot
// be made, with the platform's text for the error.
std::runtime_error folderFailure(const Path& path, DWORD error);

// Creates one folder below an existing one: true when it made it, false
// when a folder stood there; raises as createDirectories does.
bool createDirectory(const Path& path);

// Calls visit for every entry of the folder (a long path as longPath gives
// it) but "." and "..", without following into any of them.
void forEachChild(const std::wstring& folder,
                  const std::function<void(const WIN32_FIND_DATAW& found)>& visit);

// Raises Failure 5 "not enough disk space in <folder>: N bytes needed, M
// free" when the volume that holds the folder (or, while the folder does not
// exist yet, its nearest existing parent) has less room for this user than
// needed. Gives the bytes free; a volume that cannot be asked passes
// (UINT64_MAX).
uint64_t requireFreeSpace(const Path& folder, uint64_t needed);

// A write that failed for want of space is a local failure, whatever was
// being written: raises Failure 5 "not enough disk space in <folder>" when
// the error says so, and does nothing for any other error.
void requireDiskSpace(DWORD writeError, const Path& folder);
