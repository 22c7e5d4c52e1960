// End-to-end tests of the output file where the machine runs short: a full disk, no inode left,
// too little memory, a folder that lets no name go (append-only). The run fails with one line and
// status 13, or succeeds where the target still takes the image; the old image is never lost and
// nothing is left behind. Most cases need root (mounts, file flags); each skips with the reason
// where the machine refuses, works only inside the test's own folder, and puts back whatever
// machine state it changed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <linux/fs.h>
#include <sys/mount.h>
#include <unistd.h>

#include "e2e_support.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

// Mounts a tmpfs with `options` on `where`. Result: empty, or why the mount was refused.
std::string mount_tmpfs(const fs::path& where, const std::string& options) {
    if (mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        return std::strerror(errno);
    }
    return {};
}

TEST_F(PosixToolTest, FullDiskOrNoInodeLeftFailsWithTheOldImageIntact) {
    if (!is_root()) GTEST_SKIP() << "needs root to mount a small tmpfs";
    struct Case {
        const char* what;
        const char* options;
        std::size_t old_size;  // 0: no old image
        bool fits;
    };
    // The new image is 601,191 bytes. Where no new inode is left it would still fit in place
    // of the old one: the old image must stay all the same.
    const Case cases[] = {
        {"new file, disk too small", "size=256k", 0, false},
        {"old image smaller than the new, no room for both", "size=640k", 100'000, false},
        {"old image larger than the new, no room for both", "size=1m", 800'000, false},
        {"no inode left, the new image would fit in place", "size=4m,nr_inodes=2", 100'000, false},
        {"no inode left, the new image would not fit", "size=256k,nr_inodes=2", 100'000, false},
        {"room for both", "size=2m", 800'000, true},
    };
    const fs::path disk = dir_ / "disk";
    fs::create_directory(disk);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string refused = mount_tmpfs(disk, c.options);
        if (!refused.empty()) GTEST_SKIP() << "mount -t tmpfs refused: " << refused;
        ScopeGuard unmount_disk([&] { unmount(disk); });
        // Bytes the image never holds, so any overwrite shows.
        std::string old_image(c.old_size, '\0');
        for (std::size_t i = 0; i < old_image.size(); ++i) {
            old_image[i] = static_cast<char>('a' + i % 23);
        }
        if (c.old_size > 0) write_file(disk / "img", old_image);

        const auto result = run_tool(small_run("disk/img"), dir_.string());
        if (c.fits) {
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.out, small_summary + "Done\n");
            EXPECT_TRUE(read_file(disk / "img") == small_image());
        } else {
            EXPECT_EQ(result.status, 13);
            EXPECT_EQ(result.out,
                      failure_output(small_summary, "disk/img", "No space left on device"));
            if (c.old_size > 0) {
                EXPECT_TRUE(read_file(disk / "img") == old_image);
            }
        }
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(sorted_names(disk), c.old_size > 0 || c.fits ? std::vector<std::string>{"img"}
                                                           : std::vector<std::string>{});
    }
}

// An append-only folder takes new names and lets none go. Linux's build sees the flag and makes
// files with no name: new images are made, existing ones written in place (their backup in
// /var/tmp), and a failed run leaves nothing. The portable build cannot see it and first names
// the file ".img.XXXXXX": a name it then cannot remove, which it must not pass over in silence.
TEST_F(PosixToolTest, AppendOnlyFolderTakesNewFilesAndNoRunHidesANameLeftThere) {
    if (!is_root()) GTEST_SKIP() << "needs root to set the append-only flag";
    // The test's own file system if it has the flag; else a small ext4 of its own.
    const fs::path base = dir_ / "fs";
    fs::create_directory(base);
    std::optional<ScopeGuard> unmount_base;
    const int flag_error = change_flags(base, FS_APPEND_FL, true);
    change_flags(base, FS_APPEND_FL, false);
    if (flag_error == ENOTTY || flag_error == EOPNOTSUPP || flag_error == EINVAL) {
        const std::string refused =
            mount_new_file_system(path("ext4.fs"), 16 << 20, {"mkfs.ext4", "-q", "-F"}, base);
        if (!refused.empty()) GTEST_SKIP() << refused;
        unmount_base.emplace([base] { unmount(base); });
    } else if (flag_error != 0) {
        GTEST_SKIP() << "chattr +a refused: " << std::strerror(flag_error);
    }

    struct Expected {
        int status;
        const char* reason;  // of the failure
        const char* img;     // what the path holds: "new", "old", or null for no file
        bool temporary_left;  // ".img.XXXXXX" stays, holding the whole new image
    };
    struct Case {
        const char* what;
        bool old_image;
        long file_size_limit;
        Expected linux_build;
        Expected portable;
    };
    const char* name_left =
        "the folder would not let a temporary name of the run go: it stays beside the file (an "
        "append-only folder?)";
    // A run that would pass its file size limit fails before it makes anything.
    const Case cases[] = {
        {"new file", false, -1, {0, "", "new", false}, {13, name_left, "new", true}},
        {"existing image", true, -1, {0, "", "new", false}, {13, name_left, "old", true}},
        {"new file, over the file size limit", false, 100'000,
         {13, "File too large", nullptr, false}, {13, "File too large", nullptr, false}},
        {"existing image, over the file size limit", true, 100'000,
         {13, "File too large", "old", false}, {13, "File too large", "old", false}},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Expected& e = portable_output() ? c.portable : c.linux_build;
        // Nothing can leave an append-only folder, so each case gets its own.
        const fs::path folder = base / ("case" + std::to_string(++number));
        fs::create_directory(folder);
        if (c.old_image) write_file(folder / "img", "old image");
        ASSERT_EQ(change_flags(folder, FS_APPEND_FL, true), 0);
        ScopeGuard clear_flag([folder] { change_flags(folder, FS_APPEND_FL, false); });
        const std::string target = folder.lexically_relative(dir_) / "img";

        const auto result = run_tool(small_run(target), dir_.string(),
                                     {.file_size_limit = c.file_size_limit});
        EXPECT_EQ(result.status, e.status);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, e.status == 0 ? small_summary + "Done\n"
                                            : failure_output(small_summary, target, e.reason));
        if (e.img == nullptr) {
            EXPECT_FALSE(fs::exists(folder / "img"));
        } else {
            EXPECT_TRUE(read_file(folder / "img") ==
                        (std::string(e.img) == "new" ? small_image() : "old image"));
        }
        std::vector<std::string> names = sorted_names(folder);
        std::vector<std::string> expected;
        if (e.img != nullptr) expected.push_back("img");
        if (e.temporary_left) {
            // ".img.XXXXXX", sorted before "img".
            ASSERT_FALSE(names.empty());
            const std::string temporary = names.front();
            EXPECT_EQ(temporary.rfind(".img.", 0), 0u) << temporary;
            EXPECT_EQ(temporary.size(), 11u) << temporary;
            EXPECT_TRUE(read_file(folder / temporary) == small_image()) << temporary;
            expected.insert(expected.begin(), temporary);
        }
        EXPECT_EQ(names, expected);
    }
}

TEST_F(PosixToolTest, RunningOutOfMemoryFailsWithStatus13AndLosesNothing) {
    // The least address space in which the tool gets as far as opening the file for the largest
    // image, found by trying; one page less is then too little for it. The trial runs may not
    // write (file size limit 0), so they end quickly whatever the limit.
    const fs::path trials = dir_ / "trials";
    fs::create_directory(trials);
    auto reaches_the_file = [&](long limit) {
        const auto result = run_tool(with_path("trials/img", largest_disk_codes), dir_.string(),
                                     {.file_size_limit = 0, .address_space_limit = limit});
        for (const auto& name : sorted_names(trials)) fs::remove(trials / name);
        return result.out == failure_output(largest_disk_summary, "trials/img", "File too large");
    };
    const long page = sysconf(_SC_PAGESIZE);
    long enough = 256L << 20;
    if (!reaches_the_file(enough)) {
        GTEST_SKIP() << "the tool does not start within 256 MiB of address space "
                        "(a sanitizer build reserves far more)";
    }
    long too_little = 0;
    while (enough - too_little > page) {
        const long middle = (too_little + enough) / 2 / page * page;
        (reaches_the_file(middle) ? enough : too_little) = middle;
    }

    // Where memory runs out before the file is reached, the run says so in one line, after the
    // summary if that was printed; it never aborts.
    const std::string failure = "Cannot write image file \"img\": Cannot allocate memory\n";
    for (const bool old_image : {true, false}) {
        SCOPED_TRACE(old_image ? "old image" : "new file");
        if (old_image) write_file(path("img"), "old image");
        const auto result = run_tool(with_path("img", largest_disk_codes), dir_.string(),
                                     {.address_space_limit = too_little});
        if (result.status == 127) {
            GTEST_SKIP() << "the tool cannot even be loaded one page below what it needs";
        }
        EXPECT_EQ(result.status, 13);
        EXPECT_TRUE(result.out == failure || result.out == largest_disk_summary + failure)
            << result.out;
        EXPECT_EQ(result.err, "");
        if (old_image) {
            EXPECT_TRUE(read_file(path("img")) == "old image");
        }
        EXPECT_EQ(entries(), (old_image ? std::vector<std::string>{"img", "trials"}
                                        : std::vector<std::string>{"trials"}));
        for (const auto& name : entries()) {
            if (name != "trials") fs::remove(path(name));
        }
    }
}

}  // namespace
