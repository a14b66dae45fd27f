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
/// checked is what is used. At most 40 links are followed on one path.
///
/// In a user namespace other than the initial one, the files of every user that the namespace
/// does not map show as its overflow uid (/proc/sys/kernel/overflowuid, 65534 when that cannot be
/// read), so a file of that uid may be anyone's:
/// - a process that runs as another uid trusts no directory, link or file of the overflow uid;
/// - a process that runs as the overflow uid cannot tell its own files from anyone's: all three
///   functions refuse at once, before anything is made or opened, with a reason that says so:
///   "The process runs as the overflow uid (<n>) of its user namespace, ...; run it as another
///   uid".
/// The namespace is read from /proc/self/uid_map, anew for each call: the initial namespace maps
/// every uid to itself. A kernel built without user namespaces has no such file while /proc is
/// there, and its processes are all in the initial one. When /proc cannot be read, the namespace
/// is taken as one other than the initial one, with the overflow uid 65534; a process that runs
/// as 65534 is then refused with a reason that says that its user namespace could not be read.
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
/// a user that cannot be told apart from other users (uid <n>)"), or the process that runs as the
/// overflow uid (above), and an ErrnoException for a failed system call.
void replaceFile(const std::string & path, const std::string & contents);

/// Opens the copy at `path` to be read in place of the processed document: only what replaceFile
/// leaves there, a regular file of the process's effective user (of root only for root) with no
/// other link, that no group or other user may write, in a directory that replaceFile would write
/// into. A copy that a save replaces while it is opened is the whole earlier copy, left without a
/// link, and is read.
/// It is opened without following a link at its last component and without waiting, so that a
/// FIFO is refused at once. Throws DB::Exception with the code FILE_DOESNT_EXIST when nothing is
/// there, or a directory on the way is missing or not a directory; else with CANNOT_OPEN_FILE (or
/// another code, for a failed system call) naming why it is refused: the reasons of replaceFile,
/// "File <path> is a symbolic link", "File <path> is not a regular file", "File <path> belongs to
/// another user (uid <n>)" (or to the overflow uid, as above), "File <path> has <n> links", "File
/// <path> may be written by other users (mode <four octal digits>)".
FileDescriptor openPreprocessedFile(const std::string & path);

}
