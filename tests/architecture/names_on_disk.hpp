#pragma once
// The rule that every name on disk is spelt once, in the layout header:
// the names are read from that header's string constants, and every other
// source file is searched for a string literal that spells one of them as a
// path: a literal that is such a name (or has it as a path component) when
// the name could be nothing but a file name (it holds a dot, a dash or a
// slash), and any literal that is a name and is joined into a path with `/`.
// A bare word used otherwise ("old" as a record's field) is no file name.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace velmora::architecture {

// The string constants of the layout header (`= "name";`).
Result<std::set<std::string>> read_layout_names(const std::filesystem::path& layout_header);

// Every literal of one line of code that spells a name, as the names it spells.
std::vector<std::string> names_spelt(std::string_view line, const std::set<std::string>& names);

// Every place under src_root, but the layout header itself, that spells a
// name, one readable line each ("src/a/b.cpp:3: ..."), in a stable order.
std::vector<std::string> check_names_on_disk(const std::set<std::string>& names, const std::filesystem::path& src_root,
                                             const std::filesystem::path& layout_header);

}  // namespace velmora::architecture
