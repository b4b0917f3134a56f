// The local disk's calls, on a scratch folder, the same on every platform:
// the records' folder and file, the rename that never replaces, the folder
// sync. No Qt.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "local_disk.h"

namespace fs = std::filesystem;
using namespace poverka::records;

namespace {

class LocalDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
        root_ = fs::temp_directory_path() / ("poverka-local-disk-" + std::to_string(tick));
        fs::create_directories(root_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    std::string Path(const char* name) const { return (root_ / name).string(); }
    static void Write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path root_;
};

TEST_F(LocalDisk, PrivateFolderWithItsParentsAndAgain) {
    const std::string folder = Path("a/b/c");
    ASSERT_EQ(MakePrivateFolder(folder), 0);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(MakePrivateFolder(folder + "/"), 0) << "an existing folder, a trailing separator";

    // A file where the folder should be is refused, and left alone.
    Write(Path("file"), "x");
    EXPECT_EQ(MakePrivateFolder(Path("file")), ENOTDIR);
    EXPECT_EQ(Read(Path("file")), "x");
    EXPECT_EQ(MakePrivateFolder(""), ENOENT);
}

TEST_F(LocalDisk, PrivateFileIsMadeOnceAndKeepsItsBytes) {
    const std::string file = Path("records.sqlite");
    ASSERT_EQ(MakePrivateFile(file), 0);
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(fs::file_size(file), 0u);
    Write(file, "SQLite format 3");
    ASSERT_EQ(MakePrivateFile(file), 0);
    EXPECT_EQ(Read(file), "SQLite format 3") << "an existing database is never truncated";
    EXPECT_NE(MakePrivateFile(Path("missing/records.sqlite")), 0);
}

TEST_F(LocalDisk, RenameNeverReplaces) {
    const std::string from = Path("new.sqlite"), to = Path("records.sqlite");
    Write(from, "new");
    Write(to, "old");
    EXPECT_EQ(RenameNoReplace(from, to), EEXIST);
    EXPECT_EQ(Read(from), "new");
    EXPECT_EQ(Read(to), "old");

    fs::remove(to);
    ASSERT_EQ(RenameNoReplace(from, to), 0);
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(Read(to), "new");
    EXPECT_EQ(RenameNoReplace(Path("gone"), Path("other")), ENOENT);
}

TEST_F(LocalDisk, SyncFolderAndTheLocalDisk) {
    EXPECT_EQ(SyncFolder(root_.string()), 0);
    EXPECT_EQ(SyncFolder(Path("missing")), ENOENT);
    // The scratch folder is on a local disk; so is a path not made yet.
    EXPECT_EQ(NetworkFileSystem(root_.string()), "");
    EXPECT_EQ(NetworkFileSystem(Path("not/yet")), "");
    EXPECT_FALSE(LoginName().empty());
    EXPECT_TRUE(DefaultRecordsPath().ends_with("records.sqlite")) << DefaultRecordsPath();
}

// A link in the folder's place is refused, not followed to what it names.
TEST_F(LocalDisk, LinkInTheFolderPlaceIsRefused) {
    fs::create_directories(Path("elsewhere"));
    std::error_code made;
    fs::create_directory_symlink(Path("elsewhere"), Path("link"), made);
    if (made) GTEST_SKIP() << "no symbolic links here: " << made.message();
    EXPECT_NE(MakePrivateFolder(Path("link")), 0);
}

}  // namespace
