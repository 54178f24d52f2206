#pragma once
// Reading /proc, the kernel's view of processes, through the file layer's
// bounded, regular-file-only, non-blocking reader. A process's files vanish
// when it ends, also between the open and the read (read() then fails with
// ESRCH): every failure to read is reported as nothing, never thrown.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

// The most read of one /proc file; /proc/stat on a machine with many CPUs and
// interrupts runs to tens of kilobytes.
inline constexpr std::size_t kProcFileLimit = 1 << 20;

// The whole file, or nothing when it cannot be opened or read (its process
// is gone) or is longer than `limit` bytes.
std::optional<std::string> read_proc_file(const std::filesystem::path& path, std::size_t limit = kProcFileLimit);

// "/proc/<pid>/stat" of a process.
std::filesystem::path proc_stat_path(long pid);

// Field `index` of a /proc/<pid>/stat line, counted from 1 as proc(5) does.
// The command name (field 2) is in parentheses and may itself hold spaces
// and parentheses, so the fields from 3 on are counted after its last ')'.
// Nothing when the line has no ')' or too few fields; fields 1 and 2 are not
// given.
std::optional<std::string_view> proc_stat_field(std::string_view stat, int index);

// `text` as an unsigned decimal number: digits only, no sign, no space.
std::optional<std::uint64_t> decimal_number(std::string_view text);

}  // namespace velmora::platform
