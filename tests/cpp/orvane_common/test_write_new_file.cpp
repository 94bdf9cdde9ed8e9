// files::write_new_file makes a file that did not exist, and nothing else:
// whatever already has the name stays exactly as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/errors.h"
#include "common/files.h"
#include "temp_dir.h"

namespace {


namespace fs = std::filesystem;

TEST(WriteNewFile, CreatesWithTheModeGiven) {
  TempDir t;
  // Fixes the umask so that the modes below don't depend on the caller's: 022 clears the write
  // bits of group and others, which leaves 0600 as it is and turns 0666 into 0644.
  const mode_t mask = ::umask(022);
  // The length is given because the data starts with a NUL; built from the literal alone, the
  // string would be empty and the content check would prove nothing.
  orvane::files::write_new_file(t.str("secret"), std::string("\0k", 2), 0600, /*sync=*/true);
  orvane::files::write_new_file(t.str("plain"), "p");
  ::umask(mask);
  EXPECT_EQ(orvane::files::read_file(t.str("secret")), std::string("\0k", 2));
  struct stat st {};
  ASSERT_EQ(::stat(t.str("secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(t.str("plain").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(WriteNewFile, WhateverHasTheNameStays) {
  TempDir t;
  orvane::files::write_file(t.str("target"), "precious");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> put;
    std::function<void(const std::string&)> unchanged;
  };
  const Case cases[] = {
      {"file", [](const std::string& p) { orvane::files::write_file(p, "old"); },
       [](const std::string& p) { EXPECT_EQ(orvane::files::read_file(p), "old"); }},
      {"link", [&](const std::string& p) { fs::create_symlink(t.str("target"), p); },
       [&](const std::string& p) {
         EXPECT_TRUE(fs::is_symlink(p));
         // A write that followed the link would leave the link in place and show up here, in its
         // target.
         EXPECT_EQ(orvane::files::read_file(t.str("target")), "precious");
       }},
      {"dangling", [&](const std::string& p) { fs::create_symlink(t.str("nowhere"), p); },
       [&](const std::string& p) {
         EXPECT_TRUE(fs::is_symlink(p));
         // A dangling link looks absent to a check that follows links; creating through it would
         // make "nowhere".
         EXPECT_FALSE(fs::exists(t.str("nowhere")));
       }},
      {"folder", [](const std::string& p) { fs::create_directory(p); },
       [](const std::string& p) { EXPECT_TRUE(fs::is_empty(p)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name is also the file name, and the cases share one folder, so names must differ
    // from one another and from "target" and "nowhere".
    const std::string p = t.str(c.name);
    c.put(p);
    try {
      orvane::files::write_new_file(p, "new");
      ADD_FAILURE() << "replaced";
    } catch (const orvane::FileExistsError& e) {
      EXPECT_EQ(std::string(e.what()), "[Errno 17] File exists: '" + p + "'");
    }
    // Runs after the refusal has been caught, so it sees what the failed call left behind.
    c.unchanged(p);
  }
}

TEST(WriteNewFile, AFailedCreationLeavesNothing) {
  TempDir t;
  EXPECT_THROW(orvane::files::write_new_file(t.str("missing/k"), "x"), orvane::FileNotFoundError);
  // An empty folder shows that the absent parent "missing" was not created on the way either.
  EXPECT_TRUE(fs::is_empty(t.path));
}

}  // namespace
