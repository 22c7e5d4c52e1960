// End-to-end tests of the targets written in place rather than replaced: a hard-linked image, an
// image in a folder where the runner can make no new name, another user's image in a sticky
// folder, a bind-mounted file, a descriptor's path (/dev/fd/N). Each is written whole, keeps what
// it is, and concurrent runs leave one whole image. Most cases need root; each skips with the
// reason where the machine refuses, works only inside the test's own folder, and puts back
// whatever machine state it changed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e_support.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

TEST_F(PosixToolTest, ConcurrentRunsWritingInPlaceEachSucceedAndOneWholeImageRemains) {
    if (!is_root()) GTEST_SKIP() << "needs root to run the tool as another user";
    if (!tool_runs_as(owner_id, dir_.string())) {
        GTEST_SKIP() << "another user cannot start the tool from where it is built";
    }
    struct Case {
        const char* what;
        std::function<void()> setup;
        std::string target;
        std::vector<std::string> names;  // every name of the target
        RunLimits as;
    };
    const Case cases[] = {
        {"hard-linked image",
         [&] {
             fs::create_directory(path("linked"));
             write_file(path("linked/img"), "old image");
             fs::create_hard_link(path("linked/img"), path("linked/other"));
         },
         "linked/img", {"linked/img", "linked/other"}, {}},
        {"user's image in a folder where the user can make no new name",
         [&] {
             fs::create_directory(path("locked"));
             write_file(path("locked/img"), "old image");
             set_owner(path("locked/img"), owner_id);
             set_mode(path("locked"), 0555);
         },
         "locked/img", {"locked/img"}, as_user(owner_id)},
    };
    // Large images, largest first, so that the runs overlap and the later ones start while the
    // first is still writing.
    const int track_counts[] = {256, 192, 128, 64};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.setup();
        const fs::path folder = fs::path(path(c.target)).parent_path();
        const auto names_before = sorted_names(folder);
        std::vector<ToolRun> results(std::size(track_counts));
        std::vector<std::thread> runs;
        for (std::size_t i = 0; i < results.size(); ++i) {
            runs.emplace_back([&, i] {
                std::vector<std::string> codes = largest_disk_codes;
                codes[7] = std::to_string(track_counts[i]);
                results[i] = run_tool(with_path(c.target, codes), dir_.string(), c.as);
            });
        }
        for (auto& run : runs) run.join();
        for (const ToolRun& result : results) {
            EXPECT_EQ(result.status, 0) << result.out;
            EXPECT_EQ(result.err, "");
        }
        const std::string image = read_file(path(c.target));
        // Only the image of the run whose length the file has can match.
        bool whole = false;
        for (const int tracks : track_counts) {
            const std::size_t length = 1031 + static_cast<std::size_t>(tracks) * (4 * 51020 + 7);
            if (image.size() == length) {
                whole = image == expected_image(0x6D, 0x2B, 2, 51020, tracks);
            }
        }
        EXPECT_TRUE(whole) << "the path holds no complete image (" << image.size() << " bytes)";
        for (const std::string& name : c.names) {
            EXPECT_TRUE(read_file(path(name)) == image) << name << " holds another content";
        }
        EXPECT_EQ(sorted_names(folder), names_before);
    }
}

TEST_F(PosixToolTest, AnotherUsersWorldWritableImageInAStickyFolderIsWritten) {
    if (!is_root()) GTEST_SKIP() << "needs root to run the tool as another user";
    if (!tool_runs_as(other_id, dir_.string())) {
        GTEST_SKIP() << "another user cannot start the tool from where it is built";
    }
    // The image is another user's in a sticky folder: with fs.protected_regular on it counts as
    // planted and is refused, which a test of its own covers.
    const KernelSetting regular("fs/protected_regular", "0");
    if (!regular.pinned()) GTEST_SKIP() << "fs.protected_regular cannot be set here";
    // A third user may not rename over the image there, nor give a new file its owner: only
    // writing in place is left. Root may do either, as long as the image stays the owner's.
    for (const bool by_root : {false, true}) {
        SCOPED_TRACE(by_root ? "root writes it" : "a third user writes it");
        const fs::path sticky = dir_ / (by_root ? "sticky-root" : "sticky-other");
        fs::create_directory(sticky);
        set_mode(sticky, S_ISVTX | 0777);
        write_file(sticky / "img", "old image");
        set_owner(sticky / "img", owner_id);
        set_mode(sticky / "img", 0666);
        const struct stat before = stat_of(sticky / "img");

        const auto result = run_tool(small_run(sticky.filename() / "img"), dir_.string(),
                                     by_root ? RunLimits{} : as_user(other_id));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, small_summary + "Done\n");
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(read_file(sticky / "img") == small_image());
        const struct stat after = stat_of(sticky / "img");
        if (!by_root) {
            EXPECT_EQ(after.st_ino, before.st_ino) << "not written in place";
        }
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(sorted_names(sticky), std::vector<std::string>{"img"});
    }
}

TEST_F(PosixToolTest, BindMountedFileIsWrittenInPlace) {
    if (!is_root()) GTEST_SKIP() << "needs root to bind-mount a file";
    write_file(path("source"), "old image");
    write_file(path("img"), "");
    if (mount(path("source").c_str(), path("img").c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "mount --bind refused: " << std::strerror(errno);
    }
    ScopeGuard unmount_img([this] { unmount(path("img")); });

    const auto result = run_tool(small_run("img"), dir_.string());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, small_summary + "Done\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(read_file(path("img")) == small_image());
    EXPECT_TRUE(read_file(path("source")) == small_image());
    EXPECT_EQ(entries(), (std::vector<std::string>{"img", "source"}));
}

// Writes the small image to `target` with the file open on `fd` as the tool's descriptor 3.
// Result: the run, and what that file holds afterwards.
std::pair<ToolRun, std::string> run_into_file_descriptor(const std::string& target, int fd,
                                                         const std::string& cwd) {
    const auto result = run_tool(small_run(target), cwd, {.fd3 = fd});
    std::string content(small_image().size() + 1, '\0');
    const ssize_t length = pread(fd, content.data(), content.size(), 0);
    content.resize(length < 0 ? 0 : static_cast<std::size_t>(length));
    return {result, content};
}

TEST_F(PosixToolTest, DescriptorPathsWriteWhatTheDescriptorIs) {
    if (portable_output()) GTEST_SKIP() << "the portable build cannot tell descriptor links";
    // A run that wrote the whole image into the descriptor's file, and left `names` (and only
    // them) in the test's folder, which is then emptied for the next case.
    const auto expect_written = [&](const ToolRun& result, const std::string& content,
                                    const std::vector<std::string>& names) {
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, small_summary + "Done\n");
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(content == small_image()) << content.size() << " bytes received";
        EXPECT_EQ(entries(), names);
        for (const auto& name : entries()) fs::remove(path(name));
    };
    for (const std::string target : {"/dev/fd/3", "/proc/self/fd/3"}) {
        SCOPED_TRACE(target);
        {
            SCOPED_TRACE("pipe");
            int ends[2];
            ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
            std::string received;
            std::thread reader([&] {
                char buffer[65536];
                ssize_t n;
                while ((n = read(ends[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
                    if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
                }
            });
            const auto result = run_tool(small_run(target), dir_.string(), {.fd3 = ends[1]});
            close(ends[1]);
            reader.join();
            close(ends[0]);
            expect_written(result, received, {});
        }
        {
            SCOPED_TRACE("deleted file");
            const int fd = open(path("gone.img").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, "old image", 9), 9);
            fs::remove(path("gone.img"));
            const auto [result, content] = run_into_file_descriptor(target, fd, dir_.string());
            close(fd);
            expect_written(result, content, {});
        }
        {
            // The caller holds the file open: the image goes into that file, not a new one.
            SCOPED_TRACE("named file");
            write_file(path("held.img"), "old image, longer than nothing");
            const int fd = open(path("held.img").c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            const auto inode = stat_of(path("held.img")).st_ino;
            const auto [result, content] = run_into_file_descriptor(target, fd, dir_.string());
            close(fd);
            EXPECT_EQ(stat_of(path("held.img")).st_ino, inode);
            expect_written(result, content, {"held.img"});
        }
        {
            SCOPED_TRACE("pipe whose reader is gone");
            int ends[2];
            ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
            close(ends[0]);
            const auto result = run_tool(small_run(target), dir_.string(), {.fd3 = ends[1]});
            close(ends[1]);
            EXPECT_EQ(result.status, 13);
            EXPECT_EQ(result.out, failure_output(small_summary, target, "Broken pipe"));
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(entries(), std::vector<std::string>{});
        }
    }
}

}  // namespace
