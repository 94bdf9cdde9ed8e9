// The build tree's libraries find the build tree's programs and no
// installed data (the installed layout is checked by tests/python/test_install.py).
#include <gtest/gtest.h>

#include "common/install_dirs.h"
#include "common/paths.h"

namespace {

namespace paths = orvane::paths;

TEST(InstallDirs, BuildTreeProgramsAndData) {
  const std::string programs = orvane::install_dirs::program_dir();
  EXPECT_TRUE(paths::samefile(programs, std::string(ORVANE_BUILD_DIR) + "/bin")) << programs;
  EXPECT_EQ(orvane::install_dirs::data_dir(), "");
}

}  // namespace
