# Sourced by format.sh and check-format.sh: the C++ files the style applies to.
format_files() {
  git ls-files -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' \
    'bench/*.cpp' 'bench/*.hpp' 'fuzz/*.cpp' 'fuzz/*.hpp' \
    ':!tests/architecture/fixture'  # laid out on purpose: the checker's test reads its lines
}
