// Opening, cutting and reading a keys file.
#include "keys_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace miraveltoken::keystore::detail {
namespace {

// Where the line after the one that holds offset starts, or size.
off_t AfterLineEnd(int fd, off_t offset, off_t size) {
    char piece[4096];
    while (offset < size) {
        const ssize_t got = pread(fd, piece, sizeof piece, offset);
        if (got <= 0) {
            return size;  // what cannot be read here, the part before it reads and reports
        }
        if (const void* end = std::memchr(piece, '\n', static_cast<std::size_t>(got))) {
            return offset + (static_cast<const char*>(end) - piece) + 1;
        }
        offset += got;
    }
    return size;
}

bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

KeysFile::~KeysFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string KeysFile::open(const std::string& path) {
    // Not blocking: a FIFO without a writer would hold the process in open() until one came.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) {
        return path + ": cannot be opened: " + std::strerror(errno);
    }
    if (fstat(fd_, &opened_) != 0) {
        return path + ": cannot be read: " + std::strerror(errno);
    }
    // A pipe or a device has no size to cut into parts, nor a version to hold the reading to.
    if (!S_ISREG(opened_.st_mode)) {
        return path +
               ": is not a regular file (a FIFO, a device or a directory); write the keys into a "
               "file and name that";
    }
    return "";
}

std::vector<off_t> KeysFile::partStarts(std::size_t leastPart, std::size_t most) const {
    const off_t size = opened_.st_size;
    const off_t count =
        std::clamp<off_t>(size / static_cast<off_t>(std::max<std::size_t>(leastPart, 1)), 1,
                          static_cast<off_t>(std::max<std::size_t>(most, 1)));
    std::vector<off_t> starts{0};
    for (off_t i = 1; i < count; ++i) {
        const off_t start = AfterLineEnd(fd_, size / count * i, size);
        if (start > starts.back() && start < size) {
            starts.push_back(start);
        }
    }
    starts.push_back(size);
    return starts;
}

std::ptrdiff_t KeysFile::read(char* buffer, std::size_t capacity, off_t& at, off_t end) const {
    const auto wanted = static_cast<std::size_t>(std::min<off_t>(end - at, capacity));
    ssize_t got = 0;
    do {
        got = wanted == 0 ? 0 : pread(fd_, buffer, wanted, at);
    } while (got < 0 && errno == EINTR);
    at += std::max<ssize_t>(got, 0);
    return got;
}

bool KeysFile::unchanged() const {
    struct stat now {};
    return fstat(fd_, &now) == 0 && VersionOf(now) == VersionOf(opened_);
}

bool FileVersion::operator==(const FileVersion& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           SameTime(modified, other.modified) && SameTime(changed, other.changed);
}

FileVersion VersionOf(const struct stat& status) {
    return {status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

std::optional<FileVersion> VersionAt(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return VersionOf(status);
}

}  // namespace miraveltoken::keystore::detail
