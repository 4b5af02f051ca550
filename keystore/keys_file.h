// A keys file as a reading takes it: a regular file, opened without waiting on a writer, cut
// into parts that each start at a line's start and are read where they lie, and held to being one
// version from before its first byte is read until after its last.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace miraveltoken::keystore::detail {

// Which version of a file a path names: the same file, size and times are the same version.
struct FileVersion {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const FileVersion& other) const;
    bool operator!=(const FileVersion& other) const { return !(*this == other); }
};

FileVersion VersionOf(const struct stat& status);
// The version of the file at path, following links; nothing where there is none.
std::optional<FileVersion> VersionAt(const std::string& path);

class KeysFile {
  public:
    KeysFile() = default;
    ~KeysFile();
    KeysFile(const KeysFile&) = delete;
    KeysFile& operator=(const KeysFile&) = delete;

    // Opens the file at path; an empty string, or "PATH: why not".
    std::string open(const std::string& path);

    // Where each part starts, then the file's end: parts of at least leastPart bytes, most of
    // them at the most, each starting at a line's start.
    std::vector<off_t> partStarts(std::size_t leastPart, std::size_t most) const;
    // Reads up to capacity bytes from at, not past end, and moves at past them: the count of
    // bytes, 0 at end (or where the file ends before it), or -1 when it cannot read.
    std::ptrdiff_t read(char* buffer, std::size_t capacity, off_t& at, off_t end) const;

    // Whether the file is the version it was when opened: the same file, size and times.
    bool unchanged() const;
    // Whether every user of the machine can read it.
    bool readableByAll() const { return (opened_.st_mode & S_IROTH) != 0; }

  private:
    int fd_ = -1;
    struct stat opened_ {};
};

// What a reading says of a file that changed while it was read, after its path.
inline constexpr const char* kChangedWhileRead =
    ": changed while it was read: write the whole file beside this one, then rename it into "
    "place";

}  // namespace miraveltoken::keystore::detail
