// The atomic writer, the same on every platform: the whole new content or
// the old file, never a temporary file left behind, never over an existing
// file when asked for a new one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "atomic_file.h"

namespace fs = std::filesystem;
using poverka::journal::WriteFileAtomically;
using poverka::journal::WriteNewFileAtomically;
using poverka::journal::FailNewFileFolderSyncForTests;
using poverka::journal::RemoveFileDurably;

namespace {

class AtomicFile : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
        root_ = fs::temp_directory_path() / ("poverka-atomic-" + std::to_string(tick));
        fs::create_directories(root_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    std::string Path(const char* name) const { return (root_ / name).string(); }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The names in the folder: no temporary file may stay.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root_))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path root_;
};

TEST_F(AtomicFile, WritesAndReplacesWholeFiles) {
    const std::string path = Path("report.txt");
    // Bytes as they are: CR LF, a NUL, UTF-8, and more than one write's worth.
    const std::string first = std::string("ОТЧЕТ\r\n\0x", 12) + std::string(3 << 20, 'a');
    ASSERT_EQ(WriteFileAtomically(path, first), 0);
    EXPECT_EQ(Read(path), first);
    ASSERT_EQ(WriteFileAtomically(path, "short"), 0);
    EXPECT_EQ(Read(path), "short") << "the old, longer content is gone whole";
    ASSERT_EQ(WriteFileAtomically(path, ""), 0);
    EXPECT_EQ(Read(path), "");
    EXPECT_EQ(Names(), std::vector<std::string>{"report.txt"});
}

TEST_F(AtomicFile, NewFileNeverReplaces) {
    const std::string path = Path("export.xml");
    ASSERT_EQ(WriteNewFileAtomically(path, "first"), 0);
    EXPECT_EQ(WriteNewFileAtomically(path, "second"), EEXIST);
    EXPECT_EQ(Read(path), "first");
    EXPECT_EQ(Names(), std::vector<std::string>{"export.xml"});
}

TEST_F(AtomicFile, FailuresLeaveNothingBehind) {
    EXPECT_EQ(WriteFileAtomically(Path("missing/report.txt"), "x"), ENOENT);
    EXPECT_EQ(WriteNewFileAtomically(Path("missing/report.txt"), "x"), ENOENT);
    // A folder in the file's place stays a folder.
    fs::create_directory(Path("folder"));
    EXPECT_NE(WriteFileAtomically(Path("folder"), "x"), 0);
    EXPECT_NE(WriteNewFileAtomically(Path("folder"), "x"), 0);
    EXPECT_TRUE(fs::is_directory(Path("folder")));
    EXPECT_EQ(WriteFileAtomically(root_.string() + "/", "x"), EISDIR);
    EXPECT_EQ(Names(), std::vector<std::string>{"folder"});
}

// A new file whose folder would not sync after the rename is not left: the
// error means no file.
TEST_F(AtomicFile, NewFileWhoseFolderSyncFailsIsRemoved) {
    FailNewFileFolderSyncForTests(EIO);
    EXPECT_EQ(WriteNewFileAtomically(Path("export.xml"), "x"), EIO);
    FailNewFileFolderSyncForTests(0);
    EXPECT_EQ(Names(), std::vector<std::string>{});
    ASSERT_EQ(WriteNewFileAtomically(Path("export.xml"), "x"), 0);
    EXPECT_EQ(RemoveFileDurably(Path("export.xml")), 0);
    EXPECT_EQ(RemoveFileDurably(Path("export.xml")), 0);
    EXPECT_EQ(Names(), std::vector<std::string>{});
}

}  // namespace
