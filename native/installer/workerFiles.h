// Files that the install writes whole: created new, so that nothing that
// stood at the name before (a hard link to a file elsewhere, say) is
// written through, and moved into place in one step, so that a reader sees
// the old file or the whole new one.
#pragma once

#include "entryPath.h"
#include "owned.h"

#include <windows.h>

#include <cstddef>
#include <functional>
#include <string>

// Removes what stands at the path (a link goes as a link) and creates a new,
// empty file there for writing, shared with nobody unless share says so; an
// invalid handle when that fails.
Handle createNewFile(const Path& path, DWORD share = 0);

// Writes every byte, in pieces the platform accepts: 0, or the platform's
// error of the write that failed. A write cut short is followed by one for
// the rest, so that a disk that fills up in the middle of a write is told
// by its error.
DWORD writeFully(HANDLE file, const void* bytes, size_t count);
bool writeAll(HANDLE file, const void* bytes, size_t count);

// Closes the file and tells whether everything written reached it.
bool closeWritten(Handle& file);

// Writes the bytes over an existing plain file of its own (one link, no
// reparse point) from its start and cuts it there: for when there is no
// room for a new one.
bool rewriteInPlace(const Path& path, const void* bytes, size_t count);

// Replaces the target by the file in one move (replace-existing,
// write-through).
bool moveIntoPlace(const Path& from, const Path& to);

// The path in the form that lifts the platform's 260-character limit
// ("\\?\C:\..."), for the removals: a tree that the setup or an older
// version of it left behind is removed whatever its depth.
std::wstring longPath(const Path& path);

// Removes one file, one empty folder, or one link as a link; never goes
// into a folder. True when nothing stands at the path any more. A link is
// removed only through a handle that shows the link itself: where the
// platform resolves host links (Wine), such a link stays.
bool removeEntry(const Path& path);

// Removes a folder with everything in it, never descending into a link
// (a junction or symbolic link inside goes as a link, and what it points
// to is left alone). True when the folder is gone.
bool removeTree(const Path& path);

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
