/*
 * Reads one named section of a 64-bit ELF file without loading the file: the header, then the
 * whole section header table, then the section-name string table, then a search by name and a read
 * of the matching section's bytes. Every offset and size taken from the file is checked against
 * the file size before it is read. Each read goes through read_at, so a file that ends early makes
 * the call give nothing. The running executable is read through /proc/self/exe.
 */
#include "platform/embedded_resource.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vx::platform {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// pread leaves the file offset alone; the loop keeps reading until size bytes are in and returns
// false on an error or end of file.
bool read_at(int fd, void* out, std::size_t size, std::uint64_t offset) {
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::string> read_elf_section(const std::string& executable, std::string_view name,
                                            std::size_t max_bytes) {
  Fd fd(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  const auto file_size = static_cast<std::uint64_t>(st.st_size);

  Elf64_Ehdr header{};
  if (!read_at(fd.get(), &header, sizeof header, 0)) return std::nullopt;
  // e_shnum of 0 is refused here too, since any e_shstrndx is then at least e_shnum.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum) {
    return std::nullopt;
  }
  // E.g. 30 sections at offset 10000 end at 10000 + 30 * 64 = 11920, which must not pass the end
  // of the file.
  const std::uint64_t table_end = header.e_shoff + std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr);
  if (header.e_shoff > file_size || table_end > file_size) return std::nullopt;

  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!read_at(fd.get(), sections.data(), sections.size() * sizeof(Elf64_Shdr), header.e_shoff)) {
    return std::nullopt;
  }
  const Elf64_Shdr& names = sections[header.e_shstrndx];
  // Compares the size with the room left after the offset instead of adding them, so huge values
  // cannot wrap around.
  if (names.sh_offset > file_size || names.sh_size > file_size - names.sh_offset) return std::nullopt;
  std::string name_table(names.sh_size, '\0');
  if (!read_at(fd.get(), name_table.data(), name_table.size(), names.sh_offset)) return std::nullopt;

  for (const Elf64_Shdr& section : sections) {
    if (section.sh_name >= name_table.size()) continue;
    const char* section_name = name_table.c_str() + section.sh_name;
    // strnlen stops at the end of the table, so a name with no terminator cannot run past it.
    if (std::string_view(section_name, strnlen(section_name, name_table.size() - section.sh_name)) != name) {
      continue;
    }
    // The first section with the name decides: if it has no file bytes, is larger than max_bytes
    // or lies outside the file, the result is nothing even when a later section has the same name.
    if (section.sh_type == SHT_NOBITS || section.sh_size > max_bytes || section.sh_offset > file_size ||
        section.sh_size > file_size - section.sh_offset) {
      return std::nullopt;
    }
    std::string bytes(section.sh_size, '\0');
    if (!read_at(fd.get(), bytes.data(), bytes.size(), section.sh_offset)) return std::nullopt;
    return bytes;
  }
  return std::nullopt;
}

std::optional<std::string> read_embedded_resource(std::string_view name, std::size_t max_bytes) {
  return read_elf_section("/proc/self/exe", name, max_bytes);
}

}  // namespace vx::platform
