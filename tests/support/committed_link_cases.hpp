#pragma once
// What a link standing at .updates/committed.json may lead to. Each is
// committed state that cannot be read, never an absent one: the updater
// context and the start-up reconciliation must both refuse it.

namespace velmora::test_support {

struct CommittedLinkCase {
  const char* name;
  const char* target;  // relative to .updates, where "real.json" exists
};

inline constexpr CommittedLinkCase kCommittedLinkCases[] = {
    {"a link to a file", "real.json"},
    {"a dangling link", "missing.json"},
    {"a link to itself", "committed.json"},
};

}  // namespace velmora::test_support
