// kill-point-probe: reaches the test hook points named on its command line,
// in order, each given as "point" or "point@detail". Before each it writes
// "reaching <argument>" to standard output, and "end" after the last, so a
// test sees which reach ended it. Its kill point comes from the environment.

#include <unistd.h>

#include <string>
#include <string_view>

#include "platform/basics/test_hooks.hpp"

namespace {

void say(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(1, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const auto at = argument.find('@');
    say("reaching " + std::string(argument));
    VELMORA_HOOK(argument.substr(0, at), at == std::string_view::npos ? std::string_view{} : argument.substr(at + 1));
  }
  say("end");
  return 0;
}
