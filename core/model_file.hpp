// Model and potential files: opening them without blocking, reading them, and
// showing their bytes (or their paths) in error messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zentravolix {

// A regular file open for reading. Anything else (a FIFO, a device, a
// directory, a socket) is refused without blocking: the path is opened
// non-blocking, then the open descriptor itself is examined, so nothing can
// replace the file between the test and the read. A FIFO opened in the
// ordinary way would wait for a writer, and a device such as /dev/zero would
// be read without end.
class ModelFile {
public:
    ModelFile() = default;
    ~ModelFile();
    ModelFile(const ModelFile&) = delete;
    ModelFile& operator=(const ModelFile&) = delete;

    // False when `path` cannot be opened (a NUL byte in it included) or does
    // not name a regular file; the file is then not open.
    bool open(const std::string& path);
    bool is_open() const { return fd_ >= 0; }

    // Up to `size` bytes from the current position: the count read, 0 at the
    // end of the file, -1 on a read error.
    std::ptrdiff_t read(char* out, std::size_t size);
    // Back to the start of the file; false on failure.
    bool rewind();
    // Appends everything from the current position to the end to `text`;
    // false on a read error. The file's size, taken when it was opened,
    // sizes the string once, so a whole file costs its size and no more.
    bool read_rest(std::string& text);

private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

// `bytes` as it is when it is valid UTF-8 without NUL bytes; otherwise every
// NUL byte and every byte from 0x80 on is written \xNN. Messages reach
// Python as UTF-8 text (a C string): a byte that breaks either would replace
// the error with a UnicodeDecodeError or cut its message short.
std::string escaped_bytes(std::string_view bytes);

}  // namespace zentravolix
