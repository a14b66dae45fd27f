#include <Common/Config/PreprocessedFile.h>

#include <Common/Exception.h>
#include <IO/WriteBufferFromFileDescriptor.h>

#include <Poco/Path.h>
#include <Poco/RandomStream.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace DB
{

namespace ErrorCodes
{
    extern const int CANNOT_OPEN_FILE;
    extern const int CANNOT_CLOSE_FILE;
    extern const int CANNOT_CREATE_DIRECTORY;
    extern const int CANNOT_LINK;
    extern const int CANNOT_STAT;
    extern const int FILE_DOESNT_EXIST;
}

namespace
{

/// As many as the kernel follows on one path.
constexpr size_t max_symbolic_links = 40;

/// A file's path split at its last "/".
struct PathParts
{
    /// Without a "/", rfind's npos + 1 is 0.
    explicit PathParts(const std::string & path)
        : dir_path(path.substr(0, path.rfind('/') + 1)), name(path.substr(dir_path.size())), dir_name(dir_path.empty() ? "." : dir_path)
    {
    }

    /// Up to and with the last "/"; empty when there is none.
    const std::string dir_path;
    const std::string name;
    /// The directory's path to open and to name in messages.
    const std::string dir_name;
};

/// A path that leads nowhere, as Poco::File::exists sees it, is a missing file.
int openErrorCode(int error)
{
    return error == ENOENT || error == ENOTDIR ? ErrorCodes::FILE_DOESNT_EXIST : ErrorCodes::CANNOT_OPEN_FILE;
}

struct stat statOf(int fd, const std::string & shown)
{
    struct stat result;
    if (::fstat(fd, &result) != 0)
        throwFromErrno("Cannot stat " + shown, ErrorCodes::CANNOT_STAT, errno);
    return result;
}

/// The uid that a user namespace other than the initial one shows the files of the users that it
/// does not map as.
uid_t overflowUid()
{
    uid_t overflow_uid = 0;
    if (!(std::ifstream("/proc/sys/kernel/overflowuid") >> overflow_uid))
        return 65534; /// The kernel's default.
    return overflow_uid;
}

/// The process's user namespace, as far as the trust in files goes.
struct UserNamespace
{
    /// The uid that the files of every user whom the namespace does not map show as; nullopt in
    /// the initial namespace, which maps every uid to itself.
    std::optional<uid_t> overflow_uid;
    /// False when /proc could not tell which namespace it is: it may be any but the initial one.
    bool known = true;
};

UserNamespace readUserNamespace()
{
    std::ifstream uid_map("/proc/self/uid_map");
    if (!uid_map.is_open())
    {
        /// A kernel built without user namespaces has no uid_map: every process is in the initial one.
        if (::access("/proc/self/uid_map", F_OK) != 0 && errno == ENOENT && ::access("/proc/self", F_OK) == 0)
            return {};
        return {overflowUid(), false};
    }
    const std::vector<std::string> fields{std::istream_iterator<std::string>(uid_map), std::istream_iterator<std::string>()};
    if (fields == std::vector<std::string>{"0", "0", "4294967295"})
        return {};
    return {overflowUid(), true};
}

/// Whose directories, links and copies may be used. Taken anew for every path: the process may
/// have changed its user or user namespace since the last one.
struct Owners
{
    /// Throws when the process runs as the overflow uid: no copy of its can be trusted.
    Owners();

    const uid_t euid = ::geteuid();
    const UserNamespace user_namespace = readUserNamespace();
};

Owners::Owners()
{
    if (euid != user_namespace.overflow_uid)
        return;
    const std::string uid = std::to_string(euid);
    if (user_namespace.known)
        throw Exception("The process runs as the overflow uid (" + uid + ") of its user namespace, as which the files of every user that "
            "the namespace does not map show, so its copy cannot be told from theirs; run it as another uid", ErrorCodes::CANNOT_OPEN_FILE);
    throw Exception("The process runs as uid " + uid + ", the overflow uid of a user namespace other than the initial one, and its user "
        "namespace could not be read from /proc, so its copy cannot be told from the files of the users that the namespace may not map; "
        "run it as another uid", ErrorCodes::CANNOT_OPEN_FILE);
}

/// `what` could be put in another's place, or its contents changed, by a user other than the
/// process's own and, when `root_trusted`, root.
void checkOwner(const Owners & owners, const struct stat & file_stat, const std::string & what, bool root_trusted = true)
{
    const std::string uid = std::to_string(file_stat.st_uid);
    /// Every user that the namespace does not map shows as this uid: whose it is, no one can tell.
    if (file_stat.st_uid == owners.user_namespace.overflow_uid)
        throw Exception(what + " belongs to a user that cannot be told apart from other users (uid " + uid + ")", ErrorCodes::CANNOT_OPEN_FILE);
    if (file_stat.st_uid != owners.euid && !(root_trusted && file_stat.st_uid == 0))
        throw Exception(what + " belongs to another user (uid " + uid + ")", ErrorCodes::CANNOT_OPEN_FILE);
}

/// Puts the components of `path` that name something before those already pending.
void prependComponents(std::deque<std::string> & pending, const std::string & path)
{
    std::vector<std::string> components;
    for (size_t begin = 0; begin < path.size();)
    {
        const size_t end = std::min(path.find('/', begin), path.size());
        if (end > begin && path.compare(begin, end - begin, ".") != 0)
            components.push_back(path.substr(begin, end - begin));
        begin = end + 1;
    }
    pending.insert(pending.begin(), components.begin(), components.end());
}

/// The target of the symbolic link that `link` is open on (O_PATH | O_NOFOLLOW).
std::string linkTarget(int link, const std::string & shown)
{
    std::string target(PATH_MAX, '\0');
    const ssize_t size = ::readlinkat(link, "", target.data(), target.size());
    if (size < 0)
        throwFromErrno("Cannot read symbolic link " + shown, ErrorCodes::CANNOT_OPEN_FILE, errno);
    if (static_cast<size_t>(size) == target.size())
        throwFromErrno("Cannot read symbolic link " + shown, ErrorCodes::CANNOT_OPEN_FILE, ENAMETOOLONG);
    target.resize(static_cast<size_t>(size));
    return target;
}

/// What the walk does with a directory that is not there.
enum class Missing
{
    fail,
    create,
};

/// Opens the directory `dir` (O_PATH) component by component from the root, as the kernel
/// resolves it, checking the owner of every directory and link on the way before it is used.
/// Missing::create makes a missing directory in the one checked before it, as mkdir -p would.
FileDescriptor openTrustedDirectory(const std::string & dir, const Owners & owners, Missing missing = Missing::fail)
{
    std::deque<std::string> pending;
    prependComponents(pending, dir);
    /// The current directory's path names no link, but its directories are on the way too.
    if (!dir.starts_with('/'))
        prependComponents(pending, Poco::Path::current());

    /// The directories of the path resolved so far, the root first; ".." goes back one.
    struct Level
    {
        FileDescriptor fd;
        /// Ends in "/".
        std::string path;
    };
    std::vector<Level> levels;
    levels.push_back({FileDescriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), "/"});
    if (levels.back().fd.get() == -1)
        throwFromErrno("Cannot open directory /", ErrorCodes::CANNOT_OPEN_FILE, errno);
    checkOwner(owners, statOf(levels.back().fd.get(), "/"), "Directory /");

    size_t links = 0;
    while (!pending.empty())
    {
        const std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == "..")
        {
            if (levels.size() > 1)
                levels.pop_back();
            continue;
        }

        const std::string shown = levels.back().path + name;
        const int parent = levels.back().fd.get();
        const auto open_entry = [&] { return ::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); };
        int entry_fd = open_entry();
        if (entry_fd == -1 && errno == ENOENT && missing == Missing::create)
        {
            /// As Poco::File::createDirectories: 0777 less the umask. One made meanwhile by
            /// someone else is checked like any other.
            if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST)
                throwFromErrno("Cannot create directory " + shown, ErrorCodes::CANNOT_CREATE_DIRECTORY, errno);
            entry_fd = open_entry();
        }
        FileDescriptor entry(entry_fd);
        if (entry.get() == -1)
        {
            const int error = errno;
            throwFromErrno("Cannot open directory " + shown, openErrorCode(error), error);
        }
        const struct stat entry_stat = statOf(entry.get(), shown);
        if (S_ISLNK(entry_stat.st_mode))
        {
            checkOwner(owners, entry_stat, "Symbolic link " + shown);
            if (++links > max_symbolic_links)
                throwFromErrno("Cannot open directory " + dir, ErrorCodes::CANNOT_OPEN_FILE, ELOOP);
            const std::string target = linkTarget(entry.get(), shown);
            while (target.starts_with('/') && levels.size() > 1)
                levels.pop_back();
            prependComponents(pending, target);
        }
        else if (S_ISDIR(entry_stat.st_mode))
        {
            checkOwner(owners, entry_stat, "Directory " + shown);
            levels.push_back({std::move(entry), shown + "/"});
        }
        else
            throwFromErrno("Cannot open directory " + shown, ErrorCodes::FILE_DOESNT_EXIST, ENOTDIR);
    }
    return std::move(levels.back().fd);
}

/// A name for a temporary file that no other user can foresee and take first. Its length does not
/// depend on the name of the file it replaces, which may take a directory entry's full length.
std::string temporaryName()
{
    static constexpr char letters[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::array<unsigned char, 12> random{};
    Poco::RandomInputStream().read(reinterpret_cast<char *>(random.data()), random.size());
    std::string name = ".tmp-";
    for (const unsigned char byte : random)
        name += letters[byte % (sizeof(letters) - 1)];
    return name;
}

}

void createDirectories(const std::string & dir)
{
    openTrustedDirectory(dir, Owners(), Missing::create);
}

/// A cut copy would fail to load exactly when it is needed, after the coordination service failed.
void replaceFile(const std::string & path, const std::string & contents)
{
    const PathParts parts(path);
    const FileDescriptor dir = openTrustedDirectory(parts.dir_name, Owners());

    const std::string temporary_name = temporaryName();
    const std::string temporary_path = parts.dir_path + temporary_name;
    /// O_EXCL: a file or a link already there is never written through.
    int fd = ::openat(dir.get(), temporary_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd == -1)
        throwFromErrno("Cannot open file " + temporary_path, ErrorCodes::CANNOT_OPEN_FILE, errno);
    try
    {
        /// The umask may have taken away the owner's rights; no other user ever had any.
        if (::fchmod(fd, 0600) != 0)
            throwFromErrno("Cannot set the mode of file " + temporary_path, ErrorCodes::CANNOT_OPEN_FILE, errno);

        {
            WriteBufferFromFileDescriptor out(fd);
            out.write(contents.data(), contents.size());
            out.sync();
        }

        /// The descriptor is released even when close fails.
        const int closed = ::close(fd);
        fd = -1;
        if (closed != 0)
            throwFromErrno("Cannot close file " + temporary_path, ErrorCodes::CANNOT_CLOSE_FILE, errno);

        if (::renameat(dir.get(), temporary_name.c_str(), dir.get(), parts.name.c_str()) != 0)
            throwFromErrno("Cannot rename file " + temporary_path + " to " + path, ErrorCodes::CANNOT_LINK, errno);
    }
    catch (...)
    {
        if (fd != -1)
            ::close(fd);
        ::unlinkat(dir.get(), temporary_name.c_str(), 0);
        throw;
    }
}

FileDescriptor openPreprocessedFile(const std::string & path)
{
    const PathParts parts(path);
    const Owners owners;
    const FileDescriptor dir = openTrustedDirectory(parts.dir_name, owners);

    /// O_NONBLOCK: opening a FIFO would wait for a writer.
    FileDescriptor file(::openat(dir.get(), parts.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() == -1)
    {
        const int error = errno;
        if (error == ELOOP)
            throw Exception("File " + path + " is a symbolic link", ErrorCodes::CANNOT_OPEN_FILE);
        throwFromErrno("Cannot open file " + path, openErrorCode(error), error);
    }
    const struct stat file_stat = statOf(file.get(), path);
    if (!S_ISREG(file_stat.st_mode))
        throw Exception("File " + path + " is not a regular file", ErrorCodes::CANNOT_OPEN_FILE);
    /// replaceFile writes as the effective user, and only such a file: one of root's, another
    /// name of a file, or a file that others may write holds what someone else may have put there.
    /// No name at all is a whole earlier copy, whose name a save's rename took after the open.
    checkOwner(owners, file_stat, "File " + path, /* root_trusted = */ false);
    if (file_stat.st_nlink > 1)
        throw Exception("File " + path + " has " + std::to_string(file_stat.st_nlink) + " links", ErrorCodes::CANNOT_OPEN_FILE);
    if (file_stat.st_mode & (S_IWGRP | S_IWOTH))
    {
        std::array<char, 8> mode{};
        std::snprintf(mode.data(), mode.size(), "%04o", static_cast<unsigned>(file_stat.st_mode & 07777));
        throw Exception("File " + path + " may be written by other users (mode " + mode.data() + ")", ErrorCodes::CANNOT_OPEN_FILE);
    }
    return file;
}

}
