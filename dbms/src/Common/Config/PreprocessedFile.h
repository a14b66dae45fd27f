#pragma once

#include <Common/FileDescriptor.h>

#include <string>

namespace DB
{

/// The preprocessed copy on disk, written by the loader's save and read by its fall-back. The copy
/// holds every substituted secret, and the fall-back configures the process with whatever it
/// reads, so a file that another local user could read, write or put in its place must never be
/// used. Both therefore reach the copy's directory only through directories and symbolic links
/// that belong to the process's effective user or to root: every one on the path is checked from
/// the root down (a relative path from the current directory's absolute path), a link only before
/// it is followed, and each is held open while the next is looked up in it, so that what was
/// checked is what is used. At most 40 links are followed on one path. In a user namespace other
/// than the initial one, the overflow uid (/proc/sys/kernel/overflowuid) is trusted nowhere: every
/// user that the namespace does not map shows as it, so its files may be anyone's.
/// Any thread may call these; they share nothing.

/// Creates the directory `dir` and its missing ancestors, one at a time, each in a directory
/// checked as replaceFile checks the way, with the mode 0777 less the umask. Nothing is created
/// beyond a directory or link that fails the check. Throws as replaceFile does, and an
/// ErrnoException (CANNOT_CREATE_DIRECTORY) when a directory cannot be made.
void createDirectories(const std::string & dir);

/// Replaces the file `path` by one holding `contents`, readable and writable by its owner alone,
/// or leaves it as it was: the contents go to a new file beside it, which takes its place only
/// once written in full and synced. Throws DB::Exception (CANNOT_OPEN_FILE) naming the directory
/// or link on the way that cannot be trusted ("Directory <d> belongs to another user (uid <n>)",
/// "Symbolic link <l> belongs to another user (uid <n>)", and for the overflow uid "... belongs to
/// a user that cannot be told apart from other users (uid <n>)"), and an ErrnoException for a
/// failed system call.
void replaceFile(const std::string & path, const std::string & contents);

/// Opens the copy at `path` to be read in place of the processed document: only what replaceFile
/// leaves there, a regular file of the process's effective user (of root only for root) with one
/// link, that no group or other user may write, in a directory that replaceFile would write into.
/// It is opened without following a link at its last component and without waiting, so that a
/// FIFO is refused at once. Throws DB::Exception with the code FILE_DOESNT_EXIST when nothing is
/// there, or a directory on the way is missing or not a directory; else with CANNOT_OPEN_FILE (or
/// another code, for a failed system call) naming why it is refused: the reasons of replaceFile,
/// "File <path> is a symbolic link", "File <path> is not a regular file", "File <path> belongs to
/// another user (uid <n>)" (or to the overflow uid, as above), "File <path> has <n> links", "File
/// <path> may be written by other users (mode <four octal digits>)".
FileDescriptor openPreprocessedFile(const std::string & path);

}
