// The plugin file check before loading; main thread.
#include "host/elfcheck.h"

#include <cstdint>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ox {

namespace {

#if defined(__x86_64__)
constexpr int kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr int kMachine = EM_AARCH64;
#elif defined(__arm__)
constexpr int kMachine = EM_ARM;
#elif defined(__i386__)
constexpr int kMachine = EM_386;
#else
constexpr int kMachine = -1; // not checked
#endif
// A plugin is mapped into this process, so it must share the core's own word size and byte order.
constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kData =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// True when [offset, offset + length) lies inside a file of size bytes.
bool Inside(uint64_t offset, uint64_t length, uint64_t size) {
    // Subtracting only after the first test keeps the arithmetic from wrapping: with size 200,
    // offset 100 and length 2^64 - 50, the sum would wrap to 50 and pass, while here length is
    // compared with 100 and fails.
    return offset <= size && length <= size - offset;
}

bool ReadAt(int fd, void* buffer, size_t length, off_t offset) {
    return pread(fd, buffer, length, offset) == static_cast<ssize_t>(length);
}

// Sets reason only when it returns false; the caller keeps ownership of fd.
bool Check(int fd, std::string& reason) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return true;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    ElfW(Ehdr) header;
    const ssize_t got = pread(fd, &header, sizeof header, 0);
    // A failed read gives -1 and stops here too, before memcmp could look at bytes that were never
    // filled in.
    if (got < SELFMAG || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        return reason = "not an ELF object", false;
    if (got != static_cast<ssize_t>(sizeof header))
        return reason = "truncated ELF header", false;
    // Must precede the tests below, because the header fields after e_ident are laid out
    // differently for the other word size.
    if (header.e_ident[EI_CLASS] != kClass || header.e_ident[EI_DATA] != kData ||
        (kMachine >= 0 && header.e_machine != kMachine))
        return reason = "an ELF object for another machine or word size", false;
    // The exact entry size lets the loop step by sizeof segment. In a 64-bit file, 9 entries of 56
    // bytes at offset 64 need 568 bytes.
    if (header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum == 0 ||
        !Inside(header.e_phoff, uint64_t{header.e_phnum} * sizeof(ElfW(Phdr)), size))
        return reason = "truncated or damaged program headers", false;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        ElfW(Phdr) segment;
        if (!ReadAt(fd, &segment, sizeof segment,
                    static_cast<off_t>(header.e_phoff + i * sizeof segment)))
            return reason = "truncated program headers", false;
        // Uses p_filesz, not p_memsz: the excess in memory, such as .bss, is zero-filled and has
        // no bytes in the file.
        if ((segment.p_type == PT_LOAD || segment.p_type == PT_DYNAMIC) &&
            !Inside(segment.p_offset, segment.p_filesz, size))
            return reason = "truncated: a segment lies beyond the end of the file", false;
    }
    return true;
}

} // namespace

bool IsCompleteSharedObject(const std::filesystem::path& path, std::string& reason) {
    // O_NONBLOCK keeps a FIFO with this name from blocking the open until a writer appears.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return true;
    const bool complete = Check(fd, reason);
    close(fd);
    return complete;
}

} // namespace ox
