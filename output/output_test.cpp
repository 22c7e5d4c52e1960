/*
 * Tests OutputFile against a fresh folder per test, driving open, write and commit directly or
 * through put, and dropping an unfinished run by destroying the object. Each test then checks what
 * the folder holds, what the target reads and, on POSIX systems, its inode, mode, group and
 * extended attributes. Together they pin down when the new content becomes visible, which open
 * errors leave nothing behind, when a file is replaced and when it is written in place, and how
 * links are followed.
 */
#include "output/output.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

#include "tests/e2e_support.h"

namespace mkzwtk {
namespace {

namespace fs = std::filesystem;

class OutputTest : public ::testing::Test {
protected:
    // The random suffix keeps concurrent test runs apart, so entries() sees only what this test
    // and OutputFile made; TearDown removes the folder with everything left in it.
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("mkzwtk_output." + std::to_string(std::random_device{}()));
        fs::create_directory(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Compared against exact lists, so any temporary or backup file left beside the target fails
    // the check.
    std::vector<std::string> entries() const { return e2e::sorted_names(dir_); }

    static std::string read(const std::string& file) { return e2e::read_file(file); }

    static void write(const std::string& file, const std::string& content) {
        e2e::write_file(file, content);
    }

    // The whole calling sequence; `content` is written in two pieces.
    static int put(const std::string& target, const std::string& content, OutputFile& file) {
        int error = file.open(target, content.size());
        // Splitting shows that write accumulates: "new image" (9 bytes) goes as 4 then 5 bytes.
        const std::size_t half = content.size() / 2;
        if (!error) error = file.write(content.data(), half);
        if (!error) error = file.write(content.data() + half, content.size() - half);
        if (!error) error = file.commit();
        return error;
    }

    fs::path dir_;
};

TEST_F(OutputTest, NewFileAppearsOnlyWhenCommitted) {
    OutputFile file;
    ASSERT_EQ(file.open(path("img"), 3), 0);
    ASSERT_EQ(file.write("new", 3), 0);
#if MKZWTK_HAVE_O_TMPFILE
    EXPECT_EQ(entries(), std::vector<std::string>{}) << "the unfinished file has a name";
#else
    // Without unnamed files: a temporary name, never the target's.
    ASSERT_EQ(entries().size(), 1u);
    // rfind at position 0 is a prefix test: the temporary name starts with ".img.".
    EXPECT_EQ(entries()[0].rfind(".img.", 0), 0u) << entries()[0];
#endif
    ASSERT_EQ(file.commit(), 0);
    EXPECT_EQ(read(path("img")), "new");
    EXPECT_EQ(entries(), std::vector<std::string>{"img"});
}

TEST_F(OutputTest, DiscardLeavesTheOldFileAndNothingElse) {
    write(path("img"), "old content");
    {
        OutputFile file;
        ASSERT_EQ(file.open(path("img"), 3), 0);
        ASSERT_EQ(file.write("ne", 2), 0);
    }  // discarded
    EXPECT_EQ(read(path("img")), "old content");
    EXPECT_EQ(entries(), std::vector<std::string>{"img"});
}

TEST_F(OutputTest, CommitBeforeEveryByteIsWrittenFails) {
    OutputFile file;
    ASSERT_EQ(file.open(path("img"), 3), 0);
    ASSERT_EQ(file.write("ne", 2), 0);
    // Only 2 of the 3 announced bytes arrived, so commit fails; it also drops the run, hence EBADF
    // next.
    EXPECT_EQ(file.commit(), EIO);
    EXPECT_EQ(file.commit(), EBADF) << "a failed commit leaves nothing to commit";
    EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_F(OutputTest, PathsThatCannotHoldTheFileAreRefusedUntouched) {
    fs::create_directory(path("folder"));
    // An empty name, a missing parent folder, and a folder named with and without a trailing
    // slash.
    const std::pair<std::string, int> cases[] = {
        {"", ENOENT}, {path("missing/img"), ENOENT}, {path("folder"), EISDIR},
        {path("folder/"), EISDIR}};
    for (const auto& [target, error] : cases) {
        SCOPED_TRACE(target);
        OutputFile file;
        EXPECT_EQ(file.open(target, 3), error);
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"folder"});
    EXPECT_TRUE(fs::is_empty(path("folder")));
}

#ifndef _WIN32
TEST_F(OutputTest, ReplacedFileKeepsModeAndExtendedAttributes) {
    write(path("img"), "old");
    ::chmod(path("img").c_str(), 0640);
    // ENOTSUP is tolerated so the mode check still runs on file systems without user attributes.
    const int attribute_error =
        ::setxattr(path("img").c_str(), "user.origin", "disk", 4, 0) == 0 ? 0 : errno;
    ASSERT_TRUE(attribute_error == 0 || attribute_error == ENOTSUP) << std::strerror(attribute_error);
    struct stat before {};
    ::stat(path("img").c_str(), &before);

    OutputFile file;
    ASSERT_EQ(put(path("img"), "new image", file), 0);
    EXPECT_FALSE(file.in_place());
    struct stat after {};
    ::stat(path("img").c_str(), &after);
    // A new inode proves the file was replaced rather than rewritten.
    EXPECT_NE(after.st_ino, before.st_ino) << "not replaced";
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(read(path("img")), "new image");
    EXPECT_EQ(entries(), std::vector<std::string>{"img"});
    // The mode is checked above either way; the attribute only where the file system keeps one.
    if (attribute_error) GTEST_SKIP() << "user extended attributes unsupported here";
    if (!MKZWTK_HAVE_XATTR) GTEST_SKIP() << "built without the extended attribute calls";
    char value[8] = {};
    EXPECT_EQ(::getxattr(path("img").c_str(), "user.origin", value, sizeof value), 4);
    EXPECT_STREQ(value, "disk");
}

TEST_F(OutputTest, ReplacedFileInASetgidFolderKeepsItsOwnGroup) {
    // A new file in a setgid folder takes the folder's group; the old file's is given back.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder another group";
    fs::create_directory(path("shared"));
    ASSERT_EQ(::chown(path("shared").c_str(), 0, 61012), 0);
    ASSERT_EQ(::chmod(path("shared").c_str(), 02775), 0);
    write(path("shared/img"), "old");
    // The old file's group differs from the folder's, so a new file that kept the inherited group
    // would fail the gid check below.
    ASSERT_EQ(::chown(path("shared/img").c_str(), 0, 0), 0);
    struct stat before {};
    ::stat(path("shared/img").c_str(), &before);

    OutputFile file;
    ASSERT_EQ(put(path("shared/img"), "new", file), 0);
    EXPECT_FALSE(file.in_place());
    struct stat after {};
    ::stat(path("shared/img").c_str(), &after);
    EXPECT_NE(after.st_ino, before.st_ino) << "written in place, not replaced";
    EXPECT_EQ(after.st_gid, 0u);
    EXPECT_EQ(read(path("shared/img")), "new");
}

TEST_F(OutputTest, HardLinkedFileIsWrittenInPlaceAndCutToLength) {
    write(path("img"), "a much longer old image");
    fs::create_hard_link(path("img"), path("other"));
    OutputFile file;
    // Two names force a write in place; "new" is shorter than the old 23 bytes, so the file must
    // also be cut to 3.
    ASSERT_EQ(put(path("img"), "new", file), 0);
    EXPECT_TRUE(file.in_place());
    EXPECT_EQ(read(path("img")), "new");
    EXPECT_EQ(read(path("other")), "new");
}

TEST_F(OutputTest, LinksLeadToTheFileTheyName) {
    fs::create_directory(path("sub"));
    write(path("sub/real"), "old");
    fs::create_symlink("real", path("sub/hop"));
    // A chain of two relative links, each resolved from its own folder: link to sub/hop to
    // sub/real.
    fs::create_symlink("sub/hop", path("link"));
    fs::create_symlink("sub/absent", path("dangling"));
    OutputFile file;
    ASSERT_EQ(put(path("link"), "new", file), 0);
    // A link that leads nowhere would have the new file made where no one checked: refused.
    EXPECT_EQ(put(path("dangling"), "made", file), output_link_leads_nowhere);
    EXPECT_EQ(read(path("sub/real")), "new");
    EXPECT_FALSE(fs::exists(path("sub/absent")));
    // Both links are still links, so the content went through them and no regular file took their
    // place.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path("link"))));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path("dangling"))));
}

TEST_F(OutputTest, DeviceIsWrittenAsItIs) {
    OutputFile file;
    // A character device is written as it is, never replaced by a regular file.
    ASSERT_EQ(put("/dev/null", "new", file), 0);
    EXPECT_TRUE(file.in_place());
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}
#endif

}  // namespace
}  // namespace mkzwtk
