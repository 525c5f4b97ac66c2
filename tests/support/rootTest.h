#pragma once
// A case that needs root (network namespaces, tunnels, services run as other
// users) in a test program where others do not: written ROOT_TEST or
// ROOT_TEST_F instead of TEST or TEST_F, it gets the CTest label "root"
// (cmake/rootLabels.cmake reads these lines), so that `ctest -LE root` is a run
// without privileges and a renamed case keeps its label.
#include <gtest/gtest.h>

#define ROOT_TEST(suite, name) TEST(suite, name)
#define ROOT_TEST_F(suite, name) TEST_F(suite, name)
