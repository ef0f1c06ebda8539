#include "core/model_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/checked.hpp"

namespace zentravolix {

namespace {

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        uint32_t min_code = 0;
        uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            min_code = 0x80;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            min_code = 0x800;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            min_code = 0x10000;
            code = c & 0x07;
        } else {
            return false;
        }
        if (s.size() - i <= extra) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (d & 0x3F);
        }
        if (code < min_code || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace

ModelFile::~ModelFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool ModelFile::open(const std::string& path) {
    if (fd_ >= 0 || path.find('\0') != std::string::npos) {
        return false;
    }
    // O_NONBLOCK makes opening a FIFO without a writer (or a line device)
    // return at once; O_NOCTTY keeps a terminal from becoming the process's
    // controlling terminal.
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    // Reads of a regular file do not block anyway; the flag is cleared so
    // that no file system can answer them with EAGAIN.
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    size_ = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
    return true;
}

std::ptrdiff_t ModelFile::read(char* out, std::size_t size) {
    if (fd_ < 0) {
        return -1;
    }
    for (;;) {
        const ssize_t got = ::read(fd_, out, size);
        if (got >= 0) {
            return got;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

bool ModelFile::rewind() { return fd_ >= 0 && ::lseek(fd_, 0, SEEK_SET) == 0; }

bool ModelFile::read_rest(std::string& text) {
    if (fd_ < 0) {
        return false;
    }
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    const uint64_t done = at > 0 ? static_cast<uint64_t>(at) : 0;
    // The text of a file larger than memory is refused with its size.
    const HeldKind held{"model file text", "bytes"};
    if (size_ > done) {
        // One byte more than the file holds: the read that finds the end
        // then needs no room of its own.
        const std::size_t want = text.size() + static_cast<std::size_t>(size_ - done) + 1;
        holding(held, static_cast<long double>(want), [&] { text.reserve(want); });
    }
    for (;;) {
        if (text.size() == text.capacity()) {
            // The file grew since it was opened: make room as it goes.
            const std::size_t grown = text.capacity() + (text.capacity() / 2) + 65536;
            holding(held, static_cast<long double>(grown), [&] { text.reserve(grown); });
        }
        const std::size_t old = text.size();
        const std::size_t room = text.capacity() - old;
        text.resize(text.capacity());
        const std::ptrdiff_t got = read(text.data() + old, room);
        text.resize(old + static_cast<std::size_t>(got > 0 ? got : 0));
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return true;
        }
    }
}

std::string escaped_bytes(std::string_view bytes) {
    if (bytes.find('\0') == std::string_view::npos && is_valid_utf8(bytes)) {
        return std::string(bytes);
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != 0 && c < 0x80) {
            out.push_back(ch);
        } else {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

}  // namespace zentravolix
