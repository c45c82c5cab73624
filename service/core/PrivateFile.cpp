/*
 * Creates files with mode 0600, tightens existing ones, and loads the key or makes it on first
 * use. The mode is set through an open descriptor, which is closed on success and on failure
 * alike. loadOrCreateKey ends in the same tighten and read steps whether the key was there, was
 * made here or came from another process.
 */
#include "service/core/PrivateFile.h"

#include "service/core/Crypto.h"
#include "service/core/Text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace breloportal
{
namespace
{
constexpr mode_t ownerOnly = S_IRUSR | S_IWUSR;
constexpr std::size_t keyHexChars = 64; // 32 random bytes

[[noreturn]] void failOn(const std::string& what, const std::string& path)
{
    throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// fchmod, not chmod: the descriptor is the file opened, even if the name is swapped meanwhile.
void tighten(int fd, const std::string& path)
{
    struct stat st
    {
    };
    if (fstat(fd, &st) != 0)
        failOn("cannot inspect", path);
    // Anything but exactly 0600 is changed: 0644 loses access for others, and 0400 gains owner
    // write.
    if ((st.st_mode & 0777) != ownerOnly && fchmod(fd, ownerOnly) != 0)
        failOn("cannot make private", path);
}
} // namespace

void makePrivateFile(const std::string& path)
{
    // The mode given to open applies only to a new file and is cut by the umask, so tighten still
    // has to run.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, ownerOnly);
    if (fd < 0)
        failOn("cannot create", path);
    try
    {
        tighten(fd, path);
    }
    catch (...)
    {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

void tightenIfPresent(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
    {
        if (errno == ENOENT)
            return;
        failOn("cannot open", path);
    }
    try
    {
        tighten(fd, path);
    }
    catch (...)
    {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

std::string loadOrCreateKey(const std::string& path)
{
    struct stat st
    {
    };
    // lstat looks at a symbolic link itself, so a dangling link counts as present and is then
    // refused by O_NOFOLLOW in tightenIfPresent.
    if (::lstat(path.c_str(), &st) != 0)
    {
        if (errno != ENOENT)
            failOn("cannot inspect", path);
        // Written whole under another name, then linked: a process starting at the same moment
        // sees either no key file or a complete one, and link() lets only one of them win.
        const auto draft = path + ".new-" + std::to_string(::getpid());
        const int fd = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, ownerOnly);
        if (fd < 0)
            failOn("cannot create", draft);
        const auto text = hex(randomBytes(keyHexChars / 2)) + "\n";
        const bool written = ::fchmod(fd, ownerOnly) == 0 &&
                             ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                             ::fsync(fd) == 0;
        ::close(fd);
        // EEXIST means another process linked its key first; this draft is dropped and that key is
        // read below.
        const bool linked = written && (::link(draft.c_str(), path.c_str()) == 0 || errno == EEXIST);
        const int linkErrno = errno;
        ::unlink(draft.c_str());
        // unlink may change errno, and failOn reports the reason from it.
        errno = linkErrno;
        if (!linked)
            failOn("cannot write", path);
    }
    tightenIfPresent(path);
    std::ifstream in(path);
    std::string key;
    if (!in || !std::getline(in, key))
        failOn("cannot read", path);
    // Only the first line counts, and surrounding blanks do not add to its length.
    key = trim(key);
    if (key.size() < 32)
        throw std::runtime_error("the code key in " + path + " is too short (at least 32 characters)");
    return key;
}
} // namespace breloportal
