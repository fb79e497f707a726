// The sibling libraries' folder set by vxeo_set_library_path: a relative folder is made
// absolute at the call, so that a later change of the working folder neither loses it
// nor has a library kept by the path answer for the folder the text names from there;
// a relative folder that cannot be made absolute is refused.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/engine/eo_services.h"

namespace {

std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool SameFolder(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Whether vxsync's smeo_updateblocks is found in the folder in use.
bool FindsVxsync() {
  int64_t handle = -2, address = -2;
  DMS_FINDCFUN("vxsync", "smeo_updateblocks", &handle, &address, 6, 17);
  return handle > 0 && address != 0;
}

// The working folder and the lookups' folder as the test found them, put back at its
// end; a scratch folder holding an empty folder of the name of the libraries' folder,
// so that the same relative text names another folder from there.
class LibraryPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vxeo_reset();
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    cwd_ = cwd;
    own_ = vxeo_library_path();
    ASSERT_EQ(own_[0], '/');
    ASSERT_TRUE(FindsVxsync()) << "in " << own_;
    char scratch[] = "/tmp/acp-library-path-XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    scratch_ = scratch;
    ASSERT_EQ(mkdir((scratch_ + "/" + NameOf(own_)).c_str(), 0700), 0);
  }
  void TearDown() override {
    EXPECT_EQ(chdir(cwd_.c_str()), 0);
    EXPECT_EQ(vxeo_set_library_path(nullptr), 0);
    EXPECT_EQ(std::string(vxeo_library_path()), own_);
    if (!scratch_.empty()) {
      rmdir((scratch_ + "/" + NameOf(own_)).c_str());
      rmdir(scratch_.c_str());
    }
    vxeo_reset();
  }
  std::string cwd_, own_, scratch_;
};

// A relative folder, however spelled, names the folder it named from the working
// folder of the call, after the working folder changes to one where the same text
// names an empty folder.
TEST_F(LibraryPathTest, ARelativeFolderIsTheOneItNamedWhenItWasSet) {
  const std::string parent = FolderOf(own_);
  const std::string name = NameOf(own_);
  struct Row {
    const char* what;
    std::string from, text;
  } rows[] = {
      {"its name, from its parent", parent, name},
      {"./ and its name, from its parent", parent, "./" + name},
      {"., from the folder itself", own_, "."},
      {"../ and its name, from the folder itself", own_, "../" + name},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(chdir(row.from.c_str()), 0);
    ASSERT_EQ(vxeo_set_library_path(row.text.c_str()), 0);
    ASSERT_EQ(chdir(scratch_.c_str()), 0);
    const std::string folder = vxeo_library_path();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder[0], '/') << folder;
    EXPECT_TRUE(SameFolder(folder, own_)) << folder;
    EXPECT_TRUE(FindsVxsync());
    EXPECT_EQ(vxeo_set_library_path(nullptr), 0);
  }
}

// The same relative text set again from another working folder names that folder's:
// the library kept from the first folder does not answer for it.
TEST_F(LibraryPathTest, TheSameTextFromAnotherWorkingFolderNamesThatFoldersLibraries) {
  const std::string name = NameOf(own_);
  ASSERT_EQ(chdir(FolderOf(own_).c_str()), 0);
  ASSERT_EQ(vxeo_set_library_path(name.c_str()), 0);
  EXPECT_TRUE(FindsVxsync());
  ASSERT_EQ(chdir(scratch_.c_str()), 0);
  ASSERT_EQ(vxeo_set_library_path(name.c_str()), 0);
  EXPECT_EQ(std::string(vxeo_library_path()), scratch_ + "/" + name);
  EXPECT_FALSE(FindsVxsync());
}

// With the working folder removed, a relative folder is refused and the folder in use
// stays; an absolute one, and the default, are set as ever.
TEST_F(LibraryPathTest, ARelativeFolderIsRefusedWhenTheWorkingFolderCannotBeRead) {
  const std::string gone = scratch_ + "/gone";
  ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
  ASSERT_EQ(chdir(gone.c_str()), 0);
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  char cwd[PATH_MAX];
  ASSERT_EQ(getcwd(cwd, sizeof cwd), nullptr);  // the working folder cannot be read
  const std::string other = scratch_ + "/" + NameOf(own_);
  ASSERT_EQ(vxeo_set_library_path(other.c_str()), 0);
  for (const char* text : {"lib", ".", "./lib", "../lib"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(vxeo_set_library_path(text), -1);
    EXPECT_EQ(std::string(vxeo_library_path()), other);
  }
  EXPECT_EQ(vxeo_set_library_path(own_.c_str()), 0);
  EXPECT_EQ(std::string(vxeo_library_path()), own_);
  EXPECT_TRUE(FindsVxsync());
  EXPECT_EQ(vxeo_set_library_path(other.c_str()), 0);
  EXPECT_EQ(vxeo_set_library_path(""), 0);
  EXPECT_EQ(std::string(vxeo_library_path()), own_);
}

}  // namespace
