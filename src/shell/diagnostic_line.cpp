/*
 * Writes one line to stderr in a single fwrite together with its newline, then flushes it at once.
 */
#include "shell/diagnostic_line.hpp"

#include <cstdio>
#include <string>

namespace velmora::shell {

void print_diagnostic_line(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

}  // namespace velmora::shell
