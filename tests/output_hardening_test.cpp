// End-to-end tests of the output file against a hostile user and on unusual file systems: nothing
// outside the caller's reach changes, no image is lost on any path, and every target that writing
// the file directly accepts is written. Most cases need root (other users, mounts, kernel
// settings, file flags); each skips with the reason where the machine refuses, works only inside
// the test's own folder, and puts back whatever machine state it changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include "e2e_support.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

// Two users that exist for the kernel only: the owner of the images and folders under attack,
// and a third party. Each has a group of the same number.
constexpr int owner_id = 61000;
constexpr int other_id = 61001;

RunLimits as_user(int id) {
    return {.uid = id, .gid = id};
}

bool is_root() {
    return geteuid() == 0;
}

// Whether the tool can be started as user `id` (its binary may sit where that user cannot go).
bool tool_runs_as(int id, const std::string& cwd) {
    const ToolRun result = run_tool({}, cwd, as_user(id));
    return result.status != 126 && result.status != 127;
}

struct stat stat_of(const fs::path& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st;
}

void set_owner(const fs::path& path, int id) {
    ASSERT_EQ(lchown(path.c_str(), static_cast<uid_t>(id), static_cast<gid_t>(id)), 0)
        << path << ": " << std::strerror(errno);
}

void set_mode(const fs::path& path, mode_t mode) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path << ": " << std::strerror(errno);
}

// Every extended attribute of `path` (ACLs included), by name.
std::map<std::string, std::string> attributes_of(const fs::path& path) {
    std::map<std::string, std::string> attributes;
    std::string names(65536, '\0');
    const ssize_t length = llistxattr(path.c_str(), names.data(), names.size());
    if (length <= 0) return attributes;
    names.resize(static_cast<std::size_t>(length));
    for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
        const std::string name = names.c_str() + at;
        std::string value(65536, '\0');
        const ssize_t size = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        value.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
        attributes[name] = value;
    }
    return attributes;
}

// Mounts a tmpfs with `options` on `where`. Result: empty, or why the mount was refused.
std::string mount_tmpfs(const fs::path& where, const std::string& options) {
    if (mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        return std::strerror(errno);
    }
    return {};
}

// Sets or clears the append-only flag (chattr +a / -a) of `path`. Result: 0, or the errno.
int set_append_only(const fs::path& path, bool on) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int flags = 0;
    int error = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        error = errno;
    } else {
        flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
        if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) error = errno;
    }
    close(fd);
    return error;
}

// Starts a process that, as user `id`, watches `folder` and swaps every name that appears in it
// for a symbolic link to `victim`, until it is killed. Result: its process id once it watches,
// or -1.
pid_t start_swapper(const fs::path& folder, const fs::path& victim, int id) {
    const std::string folder_text = folder.string();
    const std::string victim_text = victim.string();
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        const int watch = inotify_init1(IN_CLOEXEC);
        if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(id)) != 0 ||
            setuid(static_cast<uid_t>(id)) != 0 || chdir(folder_text.c_str()) != 0 ||
            watch < 0 || inotify_add_watch(watch, ".", IN_CREATE) < 0) {
            _exit(1);
        }
        const char byte = 1;
        if (write(ready[1], &byte, 1) != 1) _exit(1);
        close(ready[1]);
        alignas(inotify_event) char events[4096];
        for (;;) {
            const ssize_t length = read(watch, events, sizeof events);
            if (length < 0 && errno == EINTR) continue;
            if (length <= 0) _exit(1);
            for (char* at = events; at < events + length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                struct stat st {};
                // The links it makes itself show up as new names too: leave those alone.
                if (event->len > 0 && lstat(event->name, &st) == 0 && !S_ISLNK(st.st_mode)) {
                    unlink(event->name);
                    if (symlink(victim_text.c_str(), event->name) != 0) _exit(1);
                }
                at += sizeof(inotify_event) + event->len;
            }
        }
    }
    close(ready[1]);
    char byte = 0;
    const bool watching = pid > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (pid > 0 && !watching) {
        kill(pid, SIGKILL);
        wait_tool(pid);
    }
    return watching ? pid : -1;
}

TEST_F(PosixToolTest, NameSwappedForALinkWhileRootWritesChangesNothingOutside) {
    if (!is_root()) GTEST_SKIP() << "needs root: the run under attack is root's";
    // A folder of the user's own holding their setuid, world-writable image, and a file of
    // root's that the user wants to get at.
    const fs::path home = dir_ / "home";
    fs::create_directory(home);
    set_owner(home, owner_id);
    // Made outside and moved in, so that the swapper (which watches for new names) lets it be.
    const auto put_old_image = [this, &home] {
        write_file(path("staged"), "old image");
        set_owner(path("staged"), owner_id);
        set_mode(path("staged"), S_ISUID | 0777);
        fs::rename(path("staged"), home / "img");
    };
    put_old_image();
    write_file(path("victim"), "secret");
    set_mode(path("victim"), 0600);
    const struct stat before = stat_of(path("victim"));

    const pid_t swapper = start_swapper(home, path("victim"), owner_id);
    if (swapper < 0) GTEST_SKIP() << "cannot watch the folder as another user (inotify)";
    ScopeGuard stop_swapper([swapper] {
        kill(swapper, SIGKILL);
        wait_tool(swapper);
    });
    // The race is not won every time: each run either wrote the image under the name or
    // failed with its one line, never said "Done" over a name holding something else.
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // The largest image first (the longest write), then many short runs.
        const bool large = run == 0;
        put_old_image();
        const auto result =
            run_tool(with_path("home/img", large ? largest_disk_codes : small_codes),
                     dir_.string());
        const std::string& summary = large ? largest_disk_summary : small_summary;
        if (result.status == 0) {
            EXPECT_EQ(result.out, summary + "Done\n");
            EXPECT_TRUE(S_ISREG(stat_of(home / "img").st_mode)) << "Done, but img is no file";
            EXPECT_TRUE(read_file(home / "img") == (large ? largest_disk_image() : small_image()));
        } else {
            EXPECT_EQ(result.status, 13);
            EXPECT_EQ(result.out.rfind(summary + "Cannot write image file", 0), 0u) << result.out;
        }
        EXPECT_EQ(result.err, "");
    }

    const struct stat after = stat_of(path("victim"));
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_TRUE(read_file(path("victim")) == "secret");
}

TEST_F(PosixToolTest, ProtectedSymlinksRefuseAnotherUsersLinkInAStickyFolder) {
    if (!is_root()) GTEST_SKIP() << "needs root: the protection stops root";
    const KernelSetting symlinks("fs/protected_symlinks", "1");
    if (!symlinks.pinned()) GTEST_SKIP() << "fs.protected_symlinks cannot be set here";

    const fs::path sticky = dir_ / "sticky";
    fs::create_directory(sticky);
    set_mode(sticky, S_ISVTX | 0777);
    write_file(path("victim"), "secret");
    const fs::path link = sticky / "link";
    fs::create_symlink(path("victim"), link);
    set_owner(link, owner_id);
    // What `echo > link` meets: the kernel refuses to follow the link.
    const int fd = open(link.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        GTEST_SKIP() << "the kernel follows the link despite fs.protected_symlinks=1";
    }
    ASSERT_EQ(errno, EACCES);

    const auto result = run_tool(small_run("sticky/link"), dir_.string());
    EXPECT_EQ(result.status, 13);
    EXPECT_EQ(result.out, failure_output(small_summary, "sticky/link", "Permission denied"));
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(read_file(path("victim")) == "secret");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(sorted_names(sticky), std::vector<std::string>{"link"});
}

TEST_F(PosixToolTest, ProtectedRegularAndFifosRefuseFilesPlantedInAStickyFolder) {
    if (!is_root()) GTEST_SKIP() << "needs root: the protection stops root";
    struct Case {
        const char* setting;
        bool fifo;
    };
    for (const Case c : {Case{"protected_regular", false}, Case{"protected_fifos", true}}) {
        SCOPED_TRACE(c.setting);
        const KernelSetting setting(std::string("fs/") + c.setting, "1");
        if (!setting.pinned()) GTEST_SKIP() << "fs." << c.setting << " cannot be set here";

        // Another user plants the name in a sticky folder that everyone may write to.
        const fs::path sticky = dir_ / "sticky";
        fs::create_directory(sticky);
        set_mode(sticky, S_ISVTX | 0777);
        const fs::path planted = sticky / "img";
        if (c.fifo) {
            ASSERT_EQ(mkfifo(planted.c_str(), 0666), 0);
        } else {
            write_file(planted, "planted");
        }
        set_owner(planted, owner_id);
        // No reader is on the FIFO: a run that opened it for writing would wait for one until
        // the time limit ends it. The kernel refuses the open at once, and so must the run.
        const auto result = run_tool(small_run("sticky/img"), dir_.string(),
                                     {.wrapper = {"timeout", "-s", "KILL", "60"}});
        EXPECT_EQ(result.status, 13);
        EXPECT_EQ(result.out, failure_output(small_summary, "sticky/img", "Permission denied"));
        EXPECT_EQ(result.err, "");
        if (!c.fifo) {
            EXPECT_TRUE(read_file(planted) == "planted");
        }
        EXPECT_EQ(stat_of(planted).st_uid, static_cast<uid_t>(owner_id));
        EXPECT_EQ(sorted_names(sticky), std::vector<std::string>{"img"});
        fs::remove_all(sticky);
    }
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

TEST_F(PosixToolTest, AppendOnlyFolderTakesNewFilesAndAFailedRunLeavesNothing) {
    if (portable_output()) GTEST_SKIP() << "append-only folders are a Linux attribute the portable build cannot see";
    if (!is_root()) GTEST_SKIP() << "needs root to set the append-only flag";
    // The test's own file system if it has the flag; else a small ext4 of its own.
    const fs::path base = dir_ / "fs";
    fs::create_directory(base);
    std::optional<ScopeGuard> unmount_base;
    const int flag_error = set_append_only(base, true);
    set_append_only(base, false);
    if (flag_error == ENOTTY || flag_error == EOPNOTSUPP || flag_error == EINVAL) {
        const std::string refused =
            mount_new_file_system(path("ext4.fs"), 16 << 20, {"mkfs.ext4", "-q", "-F"}, base);
        if (!refused.empty()) GTEST_SKIP() << refused;
        unmount_base.emplace([base] { unmount(base); });
    } else if (flag_error != 0) {
        GTEST_SKIP() << "chattr +a refused: " << std::strerror(flag_error);
    }

    struct Case {
        const char* what;
        bool old_image;
        long file_size_limit;
        int status;
    };
    const Case cases[] = {
        {"new file", false, -1, 0},
        {"existing image", true, -1, 0},
        {"new file, run failing part way", false, 100'000, 13},
        {"existing image, run failing part way", true, 100'000, 13},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Nothing can leave an append-only folder, so each case gets its own.
        const fs::path folder = base / ("case" + std::to_string(++number));
        fs::create_directory(folder);
        if (c.old_image) write_file(folder / "img", "old image");
        ASSERT_EQ(set_append_only(folder, true), 0);
        ScopeGuard clear_flag([folder] { set_append_only(folder, false); });
        const std::string target = folder.lexically_relative(dir_) / "img";

        const auto result = run_tool(small_run(target), dir_.string(), {c.file_size_limit});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, "");
        if (c.status == 0) {
            EXPECT_EQ(result.out, small_summary + "Done\n");
            EXPECT_TRUE(read_file(folder / "img") == small_image());
        } else {
            EXPECT_EQ(result.out, failure_output(small_summary, target, "File too large"));
            if (c.old_image) {
                EXPECT_TRUE(read_file(folder / "img") == "old image");
            }
        }
        EXPECT_EQ(sorted_names(folder), c.old_image || c.status == 0 ? std::vector<std::string>{"img"}
                                                                 : std::vector<std::string>{});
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

TEST_F(PosixToolTest, LinkChainLongerThanPathMaxIsFollowedAsTheKernelDoes) {
    // Each link's text is well under PATH_MAX; joined, the two are longer than it.
    std::string dots;
    for (int i = 0; i < 1500; ++i) dots += "./";
    write_file(path("img"), "old image");
    fs::create_symlink(dots + "img", path("l1"));
    fs::create_symlink(dots + "l1", path("l0"));
    const int fd = open(path("l0").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "the kernel does not follow the chain: " << std::strerror(errno);
    close(fd);

    const auto result = run_tool(small_run("l0"), dir_.string());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, small_summary + "Done\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(read_file(path("img")) == small_image());
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path("l0"))));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path("l1"))));
    EXPECT_EQ(entries(), (std::vector<std::string>{"img", "l0", "l1"}));
}

TEST_F(PosixToolTest, ReplacingAnImageKeepsItsIdentity) {
    if (!is_root()) GTEST_SKIP() << "needs root to give images to other users";
    if (!tool_runs_as(other_id, dir_.string())) {
        GTEST_SKIP() << "another user cannot start the tool from where it is built";
    }
    struct Case {
        const char* what;
        mode_t folder_mode;
        mode_t mode;
        bool acl_and_attribute;
        bool hard_link;
        int runner;  // -1: root
    };
    const Case cases[] = {
        {"user's image with an ACL entry and a user attribute, root replaces it", 0755, 0640,
         true, false, -1},
        {"user's setuid and setgid image, root replaces it", 0755, S_ISUID | S_ISGID | 0755,
         false, false, -1},
        {"user's setuid and setgid image, a third user replaces it", 0777,
         S_ISUID | S_ISGID | 0777, false, false, other_id},
        {"hard-linked image", 0755, 0644, false, true, -1},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = dir_ / ("case" + std::to_string(++number));
        const fs::path img = folder / "img";
        fs::create_directory(folder);
        set_mode(folder, c.folder_mode);
        write_file(img, "old image");
        set_owner(img, owner_id);
        set_mode(img, c.mode);
        if (c.acl_and_attribute &&
            (!command_succeeds({"setfacl", "-m", "u:" + std::to_string(other_id) + ":rw", img}) ||
             !command_succeeds({"setfattr", "-n", "user.origin", "-v", "kept", img}))) {
            GTEST_SKIP() << "setfacl or setfattr refused here (no ACL or attribute support?)";
        }
        if (c.hard_link) fs::create_hard_link(img, folder / "other");
        const struct stat before = stat_of(img);
        const auto attributes_before = attributes_of(img);
        const auto names_before = sorted_names(folder);

        const auto result = run_tool(small_run(img.lexically_relative(dir_)), dir_.string(),
                                     c.runner < 0 ? RunLimits{} : as_user(c.runner));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, small_summary + "Done\n");
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(read_file(img) == small_image());
        const struct stat after = stat_of(img);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        if (c.runner < 0) {
            EXPECT_EQ(after.st_mode, before.st_mode);
        } else {
            // Written in place by someone else: the kernel may drop setuid and setgid, and
            // nothing else changes.
            EXPECT_EQ(after.st_mode & ~mode_t{S_ISUID | S_ISGID},
                      before.st_mode & ~mode_t{S_ISUID | S_ISGID});
        }
        EXPECT_EQ(attributes_of(img), attributes_before);
        if (c.hard_link) {
            EXPECT_EQ(after.st_nlink, 2u);
            EXPECT_TRUE(read_file(folder / "other") == small_image());
        }
        EXPECT_EQ(sorted_names(folder), names_before);
    }
}

// A private mount namespace for the run in which /proc/sys is an empty tmpfs: the kernel still
// applies its own settings, but the run cannot read them.
bool hide_kernel_settings() {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("none", "/proc/sys", "tmpfs", 0, nullptr) == 0;
}

// A shared sticky folder `name` in the test's folder, holding `files` (name, content) planted by
// the user owner_id.
fs::path plant_in_sticky_folder(const fs::path& dir, const std::string& name,
                                const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path sticky = dir / name;
    fs::create_directory(sticky);
    set_mode(sticky, S_ISVTX | 0777);
    for (const auto& [file, content] : files) {
        write_file(sticky / file, content);
        set_owner(sticky / file, owner_id);
    }
    return sticky;
}

// The run holds no copy of the kernel's rules: what it may open is the kernel's answer, whether
// or not the run could read the settings behind it.
TEST_F(PosixToolTest, PlantedFileIsJudgedByTheKernelWhateverTheRunCanRead) {
    if (!is_root()) GTEST_SKIP() << "needs root: the protection stops root";
    for (const char* value : {"0", "1"}) {
        SCOPED_TRACE(std::string("kernel settings hidden by a tmpfs over /proc/sys, "
                                 "fs.protected_regular=") + value);
        const KernelSetting regular("fs/protected_regular", value);
        if (!regular.pinned()) GTEST_SKIP() << "fs.protected_regular cannot be set here";
        const fs::path sticky = plant_in_sticky_folder(dir_, "hidden", {{"x.img", "planted"}});
        const auto result = run_tool(small_run("hidden/x.img"), dir_.string(),
                                     {.before_exec = hide_kernel_settings});
        if (result.status == 124) {
            GTEST_SKIP() << "a private mount namespace with a tmpfs over /proc/sys is refused";
        }
        if (std::string(value) == "0") {
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.out, small_summary + "Done\n");
            EXPECT_TRUE(read_file(sticky / "x.img") == small_image());
        } else {
            EXPECT_EQ(result.status, 13);
            EXPECT_EQ(result.out,
                      failure_output(small_summary, "hidden/x.img", "Permission denied"));
            EXPECT_TRUE(read_file(sticky / "x.img") == "planted");
            EXPECT_EQ(stat_of(sticky / "x.img").st_uid, static_cast<uid_t>(owner_id));
        }
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(sorted_names(sticky), std::vector<std::string>{"x.img"});
        fs::remove_all(sticky);
    }
    {
        SCOPED_TRACE("too few descriptors to read the settings");
        // The kernel refuses the file; a run short of descriptors must never take it as 0.
        const KernelSetting regular("fs/protected_regular", "1");
        if (!regular.pinned()) GTEST_SKIP() << "fs.protected_regular cannot be set here";
        const fs::path sticky =
            plant_in_sticky_folder(dir_, "few", {{"x.img", "planted"}, {"h.img", "planted"}});
        fs::create_hard_link(sticky / "h.img", sticky / "h.other");
        const auto names_before = sorted_names(sticky);
        for (const std::string name : {"x.img", "h.img"}) {
            for (long limit = 4; limit <= 10; ++limit) {
                SCOPED_TRACE(name + " with " + std::to_string(limit) + " descriptors");
                const auto result = run_tool(small_run("few/" + name), dir_.string(),
                                             {.open_files_limit = limit});
                EXPECT_NE(result.status, 0);
                EXPECT_EQ(result.out.find("Done"), std::string::npos) << result.out;
                EXPECT_TRUE(read_file(sticky / name) == "planted");
                EXPECT_EQ(sorted_names(sticky), names_before);
            }
        }
    }
}

TEST_F(PosixToolTest, FilesSwappedByTheirOwnerWhileRootLooksAreNeverWritten) {
    if (!is_root()) GTEST_SKIP() << "needs root: the run under attack is root's";
    const KernelSetting regular("fs/protected_regular", "1");
    if (!regular.pinned()) GTEST_SKIP() << "fs.protected_regular cannot be set here";
    const fs::path sticky =
        plant_in_sticky_folder(dir_, "sticky", {{"x.img", "x content"}, {"y", "y content"}});

    // The owner swaps the two names as fast as it can, so that every lookup of the path by the
    // run may find another file than the one before.
    const std::string folder = sticky.string();
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t swapper = fork();
    if (swapper == 0) {
        close(ready[0]);
        if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(owner_id)) != 0 ||
            setuid(static_cast<uid_t>(owner_id)) != 0 || chdir(folder.c_str()) != 0) {
            _exit(1);
        }
        for (bool told = false;; told = true) {
            if (renameat2(AT_FDCWD, "x.img", AT_FDCWD, "y", RENAME_EXCHANGE) != 0) _exit(2);
            if (!told) {
                const char byte = 1;
                if (write(ready[1], &byte, 1) != 1) _exit(1);
                close(ready[1]);
            }
        }
    }
    ASSERT_GT(swapper, 0);
    close(ready[1]);
    char byte = 0;
    const bool swapping = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    ScopeGuard stop_swapper([swapper] {
        kill(swapper, SIGKILL);
        wait_tool(swapper);
    });
    if (!swapping) GTEST_SKIP() << "renameat2(RENAME_EXCHANGE) refused here";

    int done = 0;
    int other_outcome = 0;
    std::string first_other;
    for (int run = 0; run < 200; ++run) {
        const auto result = run_tool(small_run("sticky/x.img"), dir_.string());
        if (result.out.find("Done") != std::string::npos) ++done;
        // Refused as planted; a run that found the path changing every time gives up instead.
        if (result.status != 13 ||
            (result.out != failure_output(small_summary, "sticky/x.img", "Permission denied") &&
             result.out != failure_output(small_summary, "sticky/x.img",
                                          "Resource temporarily unavailable"))) {
            if (other_outcome++ == 0) first_other = std::to_string(result.status) + ": " + result.out;
        }
    }
    kill(swapper, SIGKILL);
    EXPECT_EQ(wait_tool(swapper), 128 + SIGKILL) << "the swapper stopped swapping";
    EXPECT_EQ(done, 0) << "runs that wrote a planted file";
    EXPECT_EQ(other_outcome, 0) << "first: " << first_other;
    EXPECT_EQ(sorted_names(sticky), (std::vector<std::string>{"x.img", "y"}));
    std::vector<std::string> contents = {read_file(sticky / "x.img"), read_file(sticky / "y")};
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"x content", "y content"}));
    EXPECT_EQ(stat_of(sticky / "x.img").st_uid, static_cast<uid_t>(owner_id));
    EXPECT_EQ(stat_of(sticky / "y").st_uid, static_cast<uid_t>(owner_id));
}

TEST_F(PosixToolTest, LinkOnAMountThatFollowsNoLinksIsRefusedAsTheKernelRefusesIt) {
    if (!is_root()) GTEST_SKIP() << "needs root to mount a tmpfs";
    const fs::path mounted = dir_ / "mnt";
    fs::create_directory(mounted);
    if (mount("tmpfs", mounted.c_str(), "tmpfs", MS_NOSYMFOLLOW, "size=1m") != 0) {
        GTEST_SKIP() << "mount -o nosymfollow refused: " << std::strerror(errno);
    }
    ScopeGuard unmount_it([mounted] { unmount(mounted); });
    write_file(path("victim"), "secret");
    fs::create_symlink(path("victim"), mounted / "link");
    // What `echo > mnt/link` meets: the kernel will not follow the link.
    const int fd = open((mounted / "link").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        GTEST_SKIP() << "the kernel follows links on a nosymfollow mount";
    }

    const auto result = run_tool(small_run("mnt/link"), dir_.string());
    EXPECT_EQ(result.status, 13);
    EXPECT_EQ(result.out,
              failure_output(small_summary, "mnt/link", "Too many levels of symbolic links"));
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(read_file(path("victim")) == "secret");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(mounted / "link")));
    EXPECT_EQ(sorted_names(mounted), std::vector<std::string>{"link"});
}

TEST_F(PosixToolTest, ReadLeaseHeldElsewhereIsWaitedForAsEchoWaits) {
    write_file(path("img"), "old image");
    // Another process holds a read lease (as a file server does for its clients), and lets it
    // go a moment after it is told that someone opens the file for writing.
    const std::string img = path("img");
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        sigset_t breaking;
        sigemptyset(&breaking);
        sigaddset(&breaking, SIGIO);
        sigprocmask(SIG_BLOCK, &breaking, nullptr);
        const int fd = open(img.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || fcntl(fd, F_SETLEASE, F_RDLCK) != 0) _exit(2);
        const char byte = 1;
        if (write(ready[1], &byte, 1) != 1) _exit(1);
        close(ready[1]);
        const timespec patience{120, 0};
        if (sigtimedwait(&breaking, nullptr, &patience) != SIGIO) _exit(3);
        const timespec moment{0, 200'000'000};
        nanosleep(&moment, nullptr);
        if (fcntl(fd, F_SETLEASE, F_UNLCK) != 0) _exit(4);
        close(fd);
        _exit(0);
    }
    ASSERT_GT(holder, 0);
    close(ready[1]);
    char byte = 0;
    const bool leased = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!leased) {
        wait_tool(holder);
        GTEST_SKIP() << "fcntl(F_SETLEASE) refused here";
    }

    const auto result = run_tool(small_run("img"), dir_.string());
    EXPECT_EQ(wait_tool(holder), 0) << "the lease holder was never told to let go";
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, small_summary + "Done\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(read_file(path("img")) == small_image());
    EXPECT_EQ(entries(), std::vector<std::string>{"img"});
}

// The file flags (chattr) of `path`, or -1 with errno set.
int flags_of(const fs::path& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    int flags = 0;
    const int asked = ioctl(fd, FS_IOC_GETFLAGS, &flags);
    const int error = errno;
    close(fd);
    errno = error;
    return asked == 0 ? flags : -1;
}

// Adds `flags` to those of `path`. Result: 0, or the errno.
int add_flags(const fs::path& path, int flags) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    int now = 0;
    int error = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &now) != 0) {
        error = errno;
    } else {
        now |= flags;
        if (ioctl(fd, FS_IOC_SETFLAGS, &now) != 0) error = errno;
    }
    close(fd);
    return error;
}

// Replaces `folder`/img, which has the file flags `flags`, and checks that the new file has them.
void check_flags_carried(const fs::path& dir, const fs::path& folder, int flags) {
    const fs::path img = folder / "img";
    const auto inode = stat_of(img).st_ino;
    const auto result = run_tool(small_run(img.lexically_relative(dir)), dir.string());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, small_summary + "Done\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(read_file(img) == small_image());
    // A new file, not the old one written over: the flags were carried, not kept.
    EXPECT_NE(stat_of(img).st_ino, inode);
    EXPECT_EQ(flags_of(img) & flags, flags) << std::hex << flags_of(img);
    EXPECT_EQ(sorted_names(folder), std::vector<std::string>{"img"});
}

TEST_F(PosixToolTest, ReplacedImageKeepsItsFileFlags) {
    if (portable_output()) GTEST_SKIP() << "file flags are Linux interfaces the portable build leaves out";
    {
        SCOPED_TRACE("no dump, no atime updates, synchronous writes");
        const fs::path folder = dir_ / "flags";
        fs::create_directory(folder);
        write_file(folder / "img", "old image");
        constexpr int flags = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL;
        if (const int error = add_flags(folder / "img", flags)) {
            GTEST_SKIP() << "chattr +dAS refused here: " << std::strerror(error);
        }
        if (flags_of(folder / "img") == -1 || (flags_of(folder / "img") & flags) != flags) {
            GTEST_SKIP() << "the file system does not keep +dAS";
        }
        check_flags_carried(dir_, folder, flags);
    }
    {
        // No copy-on-write matters for images on btrfs, and can only be set on an empty file.
        SCOPED_TRACE("no copy-on-write on btrfs");
        if (!is_root()) GTEST_SKIP() << "needs root to mount a btrfs";
        const fs::path folder = dir_ / "btrfs";
        const std::string refused =
            mount_new_file_system(path("btrfs.fs"), 128 << 20, {"mkfs.btrfs", "-q"}, folder);
        if (!refused.empty()) GTEST_SKIP() << refused;
        ScopeGuard unmount_it([folder] { unmount(folder); });
        write_file(folder / "img", "");
        ASSERT_EQ(add_flags(folder / "img", FS_NOCOW_FL), 0);
        write_file(folder / "img", "old image");
        ASSERT_EQ(flags_of(folder / "img") & FS_NOCOW_FL, FS_NOCOW_FL);
        check_flags_carried(dir_, folder, FS_NOCOW_FL);
    }
}

TEST_F(PosixToolTest, ReplacedImageTakesNoAccessListFromItsFolder) {
    const fs::path folder = dir_ / "shared";
    fs::create_directory(folder);
    write_file(folder / "img", "old image");
    set_mode(folder / "img", 0640);
    // Set after the image was made, so only a new file in the folder inherits the entry.
    if (!command_succeeds({"setfacl", "-d", "-m", "u:" + std::to_string(owner_id) + ":rw",
                           folder.string()})) {
        GTEST_SKIP() << "setfacl -d refused here (acl tools missing, or no ACL support)";
    }
    write_file(folder / "probe", "");
    const bool inherits = attributes_of(folder / "probe").count("system.posix_acl_access") == 1;
    fs::remove(folder / "probe");
    if (!inherits) GTEST_SKIP() << "new files do not inherit the folder's default ACL here";
    const struct stat before = stat_of(folder / "img");
    const auto attributes_before = attributes_of(folder / "img");
    ASSERT_EQ(attributes_before.count("system.posix_acl_access"), 0u);

    const auto result = run_tool(small_run("shared/img"), dir_.string());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, small_summary + "Done\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(read_file(folder / "img") == small_image());
    const struct stat after = stat_of(folder / "img");
    EXPECT_NE(after.st_ino, before.st_ino) << "not replaced: the case shows nothing";
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(attributes_of(folder / "img"), attributes_before);
    EXPECT_EQ(sorted_names(folder), std::vector<std::string>{"img"});
}

}  // namespace
