#pragma once
// Small file helpers shared by the platform layer.
//
// Whatever opens a file of the media or photo library goes through openRegularFile or readFile:
// a named pipe, socket, device or folder under a medium's name is refused at once instead of
// holding the reader in open() or read().

#include <functional>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace platform {

// Writes the bytes to `path` atomically: a temporary file in the same folder (`path` followed by
// ".tmp-" and six characters), fsync, rename. On failure nothing is left behind and the error
// (domain "file", an errno code) says why. The temporary file is locked (flock) until it has its
// name, so that a sweep by another process never takes it for one left by a crash.
Result<void> writeFileAtomically(const std::string& path, std::string_view bytes);
// Writes all of `bytes` to the descriptor, going on after interruptions. False, with errno set,
// when a write fails.
bool writeAll(int fd, std::string_view bytes);
// Moves `from` to `to` unless something (even a dangling link) already has that name: the
// error's code is EEXIST when it is taken. Uses the no-replace rename, else a hard link (which
// refuses a taken name too), else, on a file system with neither, a look before the rename.
Result<void> renameWithoutReplacing(const std::string& from, const std::string& to);
// Makes the files just created, renamed or removed in `folder` durable (an fsync of the folder).
void syncFolder(const std::string& folder);

// Reads a whole regular file; an error (naming the path) for anything else or when it cannot be
// read. Never waits for a writer: a named pipe is refused, not opened.
Result<std::string> readFile(const std::string& path);
// Opens a regular file for reading (following links) without waiting: the descriptor, or an
// error naming the path. The caller closes the descriptor.
Result<int> openRegularFile(const std::string& path);
// A name by which a library that opens files itself (FFmpeg) reaches exactly the file behind
// `fd`, even if its path was replaced meanwhile: /proc/self/fd/N, or `path` without /proc.
std::string pathOfDescriptor(int fd, const std::string& path);
// Creates the folder and its parents; true when it exists afterwards.
bool makeDirectories(const std::string& path);

// Removes the temporary files in `folder` (not below it) that a process killed while writing
// left behind: regular files whose name `isTemporary` accepts, untouched for `minimumAgeSeconds`
// and not locked by a live writer (see writeFileAtomically). Each removal is logged; the number
// removed is returned.
int removeStaleTemporaries(const std::string& folder,
                           const std::function<bool(std::string_view name)>& isTemporary,
                           double minimumAgeSeconds);
// Whether `name` is one of writeFileAtomically's temporary files: ".tmp-" and six characters at
// its end.
bool isAtomicWriteTemporary(std::string_view name);

// The text of `code` (an errno value) after `what`: "cannot open /x: Permission denied".
std::string errnoMessage(std::string_view what, int code);
// The error of a file operation: domain "file", `code` (an errno value) and errnoMessage.
Error fileError(std::string_view what, int code);

}  // namespace platform
