/*
 * Stacks three layers inside one temporary folder: a FUSE child process that serves disk.img and
 * control, a loop device over that image, and an ext4 mounted from the device. start() builds them
 * from the bottom up and stop() takes them down from the top. fusePid_, fuseMounted_, loop_ and
 * mounted_ record which layers exist, so a half-built drive is undone as far as it got. Commands
 * and counts pass through the control file, and the object keeps no counters of its own.
 * powerCut() and remount() replace the upper two layers while the FUSE process and its image stay.
 */
#include "peers/slow_drive_linux.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace sw::peers {
namespace fs = std::filesystem;

namespace {

#ifdef STASHWELL_SLOWFLUSH_FS
constexpr const char* fuseProgram = STASHWELL_SLOWFLUSH_FS;
#else
constexpr const char* fuseProgram = "";
#endif

// A system tool by name: sbin, which a test's PATH may leave out, then PATH.
std::string tool(const std::string& name) {
    // The first executable hit wins, so a losetup in /usr/sbin is taken before one in /bin. An
    // empty result means none was found, which unavailable() turns into its message.
    for (const char* d : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string p = d + name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

// status stays -1 when the pipe or the spawn failed or a signal ended the program; otherwise it is
// the exit code.
struct Ran {
    int status = -1;
    std::string out;  // standard output and error
};

// Runs a program that ends, with an argument vector, and gives its status and output.
Ran run(const std::vector<std::string>& args) {
    Ran r;
    int fds[2];
    // Both pipe ends close on exec, while the copies that dup2 puts on 1 and 2 stay open in the
    // child. The parent closes its own write end after the spawn, or the read loop would never see
    // the end of the output.
    if (::pipe2(fds, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    // No PATH search happens here: argv[0] must be a path, which is why callers pass tool(...).
    // The error comes back as the return value, not in errno.
    int e = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (e == 0) {
        char buf[4096];
        ssize_t n;
        // The pipe is drained before the child is waited for: a child with more output than the
        // pipe holds would block in its write and never exit.
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) r.out.append(buf, size_t(n));
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    } else {
        r.out = std::strerror(e);
    }
    ::close(fds[0]);
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r;
}

// Joins the arguments with spaces, so {"e2fsck", "-f"} with status 8 reads "e2fsck -f: exit 8: "
// and then the program's output.
Error ranError(const std::vector<std::string>& args, const Ran& r) {
    std::string cmd;
    for (auto& a : args) cmd += (cmd.empty() ? "" : " ") + a;
    return errorf("{}: exit {}: {}", cmd, r.status, r.out);
}

// Polls every 10 ms and reaps the child. ECHILD counts as ended too, since there is nothing left
// to wait for. The time limit is tested after the poll, so even a zero limit looks once.
bool waitExit(int pid, std::chrono::milliseconds within) {
    auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
        int st;
        pid_t w = ::waitpid(pid, &st, WNOHANG);
        if (w == pid || (w < 0 && errno == ECHILD)) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

std::string SlowDrive::machineLacks() {
    if (::geteuid() != 0) return "a loop device and a FUSE mount need root";
    // Opening the node proves more than its presence would: without a driver behind it the open
    // fails, and errno gives the reason.
    int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return fmt::format("/dev/fuse: {}", std::strerror(errno));
    ::close(fd);
    if (::access("/dev/loop-control", R_OK | W_OK) != 0)
        return fmt::format("/dev/loop-control: {}", std::strerror(errno));
    return "";
}

std::string SlowDrive::unavailable() {
    // The machine is asked first, so a message about the build or a tool appears only where root
    // and the devices are in order.
    if (auto why = machineLacks(); !why.empty()) return why;
    if (!*fuseProgram) return "built without libfuse3 (libfuse3-dev), so the slow-flush drive is missing";
    for (const char* t : {"losetup", "mkfs.ext4", "e2fsck"})
        if (tool(t).empty()) return fmt::format("{} is missing (util-linux, e2fsprogs)", t);
    return "";
}

// Every failure return after the object exists runs its destructor, and with it stop(). The error
// text is built before that, so d->log() can still read the folder that stop() removes.
Result<std::unique_ptr<SlowDrive>> SlowDrive::start(const Options& opt) {
    if (auto why = unavailable(); !why.empty()) return fail(why);
    std::unique_ptr<SlowDrive> d(new SlowDrive);
    d->opt_ = opt;
    std::string tmpl = (fs::temp_directory_path() / "sw-slowdrive-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in tmpl. work_ is set only afterwards, so a
    // failure here leaves stop() no folder to remove.
    if (!::mkdtemp(tmpl.data())) return fail(errorf("mkdtemp: {}", std::strerror(errno)));
    d->work_ = tmpl;
    fs::create_directory(d->work_ / "fuse");
    fs::create_directory(d->work_ / "drive");

    // -f keeps the program in the foreground, so the spawned pid stays that of the serving
    // process, which the waits and signals rely on. A flush sleeps in the thread that serves it,
    // so reads and writes need other threads meanwhile.
    std::vector<std::string> args = {fuseProgram,
                                     "--backing",
                                     (d->work_ / "backing.img").string(),
                                     "--size",
                                     std::to_string(opt.sizeBytes),
                                     "--flush-ms",
                                     std::to_string(opt.flushMs),
                                     "-f",
                                     "-o",
                                     "max_threads=64",
                                     (d->work_ / "fuse").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string logFile = (d->work_ / "log").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // File actions run in the order they were added: descriptor 1 must be the log before 2 is
    // copied from it.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid;
    int e = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (e != 0) return fail(errorf("{}: {}", fuseProgram, std::strerror(e)));
    d->fusePid_ = pid;

    // Mounted once the control file answers.
    const fs::path controlFile = d->work_ / "fuse" / "control";
    for (int i = 0;; i++) {
        struct stat st;
        if (::stat(controlFile.c_str(), &st) == 0) break;
        int status;
        // The child is reaped here, so its pid is forgotten: stop() must not signal a number the
        // system may have given to another process.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            d->fusePid_ = -1;
            return fail(errorf("slowflush_fs ended before mounting:\n{}", d->log()));
        }
        // 500 rounds of 10 ms make the 5 s. fusePid_ is still set, so stop() ends the hanging
        // program.
        if (i == 500) return fail(errorf("slowflush_fs did not mount within 5 s:\n{}", d->log()));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    d->fuseMounted_ = true;

    const std::string image = (d->work_ / "fuse" / "disk.img").string();
    // --show prints the device that -f picked, such as /dev/loop0. run() has cut the trailing
    // newline, so the output can serve as a device path as it is.
    auto loop = run({tool("losetup"), "-f", "--show", image});
    if (loop.status != 0 || loop.out.empty()) return fail(ranError({"losetup", "-f", "--show", image}, loop));
    d->loop_ = loop.out;
    // Inode tables and journal written in full now, so no background initialisation adds
    // writes and flushes to what the tests count.
    std::vector<std::string> mkfs = {tool("mkfs.ext4"), "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0"};
    if (!opt.journal) mkfs.insert(mkfs.end(), {"-O", "^has_journal"});
    // A journal far larger than what a test logs (mkfs gives 256 MB 8 MB, about what the flush
    // count logs): it never fills, so no checkpoint moves its tail with flushes of its own at
    // whatever moment the machine's writeback happens to clean the old blocks.
    if (opt.journal) mkfs.insert(mkfs.end(), {"-J", fmt::format("size={}", opt.sizeBytes / 4 >> 20)});
    // The journal size is in megabytes, and the division binds before the shift: the default
    // 268435456 bytes / 4 = 67108864, and >> 20 gives 64.
    mkfs.push_back(d->loop_);
    if (auto r = run(mkfs); r.status != 0) return fail(ranError(mkfs, r));
    if (auto s = d->mountDrive(); !s) return fail(s.error());
    // Last, so that the flushes mkfs.ext4 and the mount caused are not counted as a test's.
    if (auto s = d->resetCount(); !s) return fail(s.error());
    return d;
}

SlowDrive::~SlowDrive() { stop(); }

// The order is fixed: the loop device holds disk.img open and would keep the FUSE mount busy, and
// the folder may be removed only once nothing is mounted below it. Each step clears its member, so
// a second call does nothing.
void SlowDrive::stop() {
    detach();
    if (fuseMounted_) {
        const std::string at = (work_ / "fuse").string();
        if (::umount2(at.c_str(), 0) != 0) ::umount2(at.c_str(), MNT_DETACH);
        fuseMounted_ = false;
    }
    if (fusePid_ > 0) {
        // Unmounted, the FUSE program ends by itself; one that hangs is ended.
        if (!waitExit(fusePid_, std::chrono::seconds(5))) {
            ::kill(fusePid_, SIGTERM);
            if (!waitExit(fusePid_, std::chrono::seconds(2))) {
                ::kill(fusePid_, SIGKILL);
                waitExit(fusePid_, std::chrono::seconds(5));
            }
        }
        fusePid_ = -1;
    }
    if (!work_.empty()) {
        // The error_code form does not throw on a file system error, which matters because the
        // destructor comes through here.
        std::error_code ec;
        fs::remove_all(work_, ec);
        work_.clear();
    }
}

// Leaves the FUSE program and the image alone. It may be called when nothing is attached, as
// remount() does after powerCut().
void SlowDrive::detach() {
    if (mounted_) {
        // A file still open in the folder keeps ext4 busy: then it goes lazily, and the loop
        // device with it once the last file is closed.
        if (::umount2(folder().c_str(), 0) != 0) ::umount2(folder().c_str(), MNT_DETACH);
        mounted_ = false;
    }
    if (!loop_.empty()) {
        run({tool("losetup"), "-d", loop_});
        loop_.clear();
    }
}

// Needs detach() first, since loop_ is overwritten. No mkfs here: the image keeps what the drive
// held. If a later step fails, loop_ stays set and the next detach() releases the device.
Status SlowDrive::attach() {
    const std::string image = (work_ / "fuse" / "disk.img").string();
    auto loop = run({tool("losetup"), "-f", "--show", image});
    if (loop.status != 0 || loop.out.empty()) return fail(ranError({"losetup", "-f", "--show", image}, loop));
    loop_ = loop.out;
    if (!opt_.journal) {
        // Without a journal, a drive cut off while in use is checked before it is mounted
        // again, as the system does at boot: ext4 itself would stumble over what the cut left.
        // 1 and 2 say the check mended something.
        const std::vector<std::string> check = {tool("e2fsck"), "-f", "-y", loop_};
        if (auto r = run(check); r.status > 2) return fail(ranError(check, r));
    }
    return mountDrive();
}

Status SlowDrive::mountDrive() {
    // No timed journal commits: the flushes counted are the ones the writes asked for.
    if (::mount(loop_.c_str(), folder().c_str(), "ext4", 0, opt_.journal ? "commit=3600" : "") != 0)
        return fail(errorf("mount {} on {}: {}", loop_, folder(), std::strerror(errno)));
    // Set only after a successful mount, so detach() does not unmount a folder that holds no ext4.
    mounted_ = true;
    return {};
}

// Sends the command in a single write, because the FUSE program parses each write by itself. The
// file is opened for direct I/O there, so the command has been carried out when write returns, and
// one it does not understand comes back as EINVAL.
Status SlowDrive::control(const std::string& command) const {
    const std::string p = (work_ / "fuse" / "control").string();
    int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return fail(errorf("{}: {}", p, std::strerror(errno)));
    std::string line = command + "\n";
    ssize_t n = ::write(fd, line.data(), line.size());
    // Saved before close, which may change errno.
    int e = errno;
    ::close(fd);
    if (n != ssize_t(line.size())) return fail(errorf("{} <- {}: {}", p, command, std::strerror(e)));
    return {};
}

// The program composes its report anew for each read. The four short lines fit into the first 256
// bytes, so the values belong to one moment.
std::string SlowDrive::report() const {
    const std::string p = (work_ / "fuse" / "control").string();
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    ::close(fd);
    return out;
}

// Reads pairs of name and number: from "flushes 12" and "failed 1", the name "failed" gives 1. An
// unreadable control file or an unknown name gives -1, so dead() is then false. Each call takes a
// new report, so two counts may come from different moments.
int64_t SlowDrive::field(const std::string& name) const {
    std::istringstream in(report());
    std::string key;
    int64_t v;
    while (in >> key >> v)
        if (key == name) return v;
    return -1;
}

int64_t SlowDrive::flushes() const { return field("flushes"); }
int64_t SlowDrive::failedFlushes() const { return field("failed"); }
bool SlowDrive::dead() const { return field("dead") == 1; }
Status SlowDrive::resetCount() { return control("reset"); }
Status SlowDrive::setFlushMs(int ms) { return control(fmt::format("flush-ms {}", ms)); }
Status SlowDrive::failNextFlushes(int n) { return control(fmt::format("fail {}", n)); }
// The drive compares its running count with k for equality: after 5 flushes a k of 5 is already
// past, and 6 hits the next one. A k of 0 arms nothing.
Status SlowDrive::cutAtFlush(int64_t k, uint64_t seed) { return control(fmt::format("cut-at {} {}", k, seed)); }

// The cut comes before the unmount: ext4 writes out and flushes what it still holds when it goes,
// and only a dead drive drops that.
Status SlowDrive::powerCut() {
    if (auto s = control("cut"); !s) return s;
    detach();
    return {};
}

// The old ext4 goes while a cut drive is still dead; revived first, the drive would take in its
// last writes. The counts are not reset, so flushes made by the new mount add to them.
Status SlowDrive::remount() {
    detach();
    if (auto s = control("revive"); !s) return s;
    return attach();
}

std::string SlowDrive::log() const {
    std::ifstream f(work_ / "log");
    return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace sw::peers
