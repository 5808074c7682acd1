// The native tests' entry point: doctest's own main (options: --help; a failure makes the exit status 1).
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
