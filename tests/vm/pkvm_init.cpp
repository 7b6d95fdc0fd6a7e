// PID 1 of the test VM: mounts the kernel file systems, seeds the RNG, then
// walks the plan that the host runner put into the initramfs, one step at a
// time, and reports every step as a frame on the data serial port:
//
//   "@@pkvm\t<id>\t<status>\t<elapsed ns>\t<stdout length>\t<stderr length>\n"
//   followed by the stdout bytes and the stderr bytes.
//
// <status> is "exit N", "signal N", "timeout" or "errno N". Plan lines are
// tab-separated fields (the runner refuses tabs and newlines inside them):
//
//   insmod <id> <path> <params>      load a module with finit_module
//   env    <id> <NAME=VALUE>         set a variable for the later run steps
//   run    <id> <timeout s> <argv...>
//   read   <id> <path>               a file's bytes as stdout
//   write  <id> <path> <contents>    write a file in one piece; \n, \t and
//                                    \\ in <contents> stand for newline, tab
//                                    and backslash
//
// Statically linked, and kept away from the name-service functions, which
// a static glibc cannot offer.
#include <fcntl.h>
#include <linux/random.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kPlanPath = "/pkvm/plan";
constexpr const char* kSeedPath = "/pkvm/seed";
constexpr const char* kDataPort = "/dev/ttyS1";
constexpr const char* kStdoutPath = "/pkvm/step.stdout";
constexpr const char* kStderrPath = "/pkvm/step.stderr";

// Console messages of the init itself; the host shows them when a boot fails.
void say(const std::string& text) {
    std::string line = "pkvm-init: " + text + "\n";
    const ssize_t ignored = ::write(STDOUT_FILENO, line.data(), line.size());
    (void)ignored;
}

std::string errno_text(int err) { return std::string(std::strerror(err)) + " (errno " + std::to_string(err) + ")"; }

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool read_file(const char* path, std::string& out, int& err) {
    out.clear();
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return false;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

std::vector<std::string> split_tabs(std::string_view line) {
    std::vector<std::string> fields;
    for (;;) {
        const auto tab = line.find('\t');
        fields.emplace_back(line.substr(0, tab));
        if (tab == std::string_view::npos) break;
        line.remove_prefix(tab + 1);
    }
    return fields;
}

std::int64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct StepResult {
    std::string status;
    std::string out;
    std::string err;
};

void mount_kernel_filesystems() {
    struct Mount {
        const char* type;
        const char* target;
    };
    for (const Mount m : {Mount{"devtmpfs", "/dev"}, Mount{"proc", "/proc"}, Mount{"sysfs", "/sys"}}) {
        ::mkdir(m.target, 0755);
        if (::mount(m.type, m.target, m.type, 0, nullptr) != 0 && errno != EBUSY)
            say(std::string("mount ") + m.type + ": " + errno_text(errno));
    }
}

// The kernel started us without a console when the initramfs has no
// /dev/console; devtmpfs has one.
void attach_console() {
    const int fd = ::open("/dev/console", O_RDWR | O_NOCTTY);
    if (fd < 0) return;
    for (int target = 0; target <= 2; ++target) ::dup2(fd, target);
    if (fd > 2) ::close(fd);
}

// Under emulation the kernel's entropy arrives slowly and getrandom() blocks;
// the host hands over random bytes and we credit them.
void seed_rng() {
    std::string seed;
    int err = 0;
    if (!read_file(kSeedPath, seed, err) || seed.empty()) return;
    std::vector<std::uint8_t> buf(sizeof(rand_pool_info) + seed.size());
    auto* info = reinterpret_cast<rand_pool_info*>(buf.data());
    info->entropy_count = static_cast<int>(seed.size() * 8);
    info->buf_size = static_cast<int>(seed.size());
    std::memcpy(buf.data() + sizeof(rand_pool_info), seed.data(), seed.size());
    const int fd = ::open("/dev/urandom", O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    if (::ioctl(fd, RNDADDENTROPY, info) != 0) say("RNDADDENTROPY: " + errno_text(errno));
    ::close(fd);
}

// Raw mode: without it the tty layer turns every "\n" into "\r\n".
int open_data_port() {
    const int fd = ::open(kDataPort, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        say(std::string("open ") + kDataPort + ": " + errno_text(errno));
        return -1;
    }
    termios tio{};
    if (::tcgetattr(fd, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::cfsetospeed(&tio, B115200);
        ::tcsetattr(fd, TCSANOW, &tio);
    }
    return fd;
}

StepResult insmod(const std::string& path, const std::string& params) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {"errno " + std::to_string(errno), "", "open " + path + ": " + errno_text(errno) + "\n"};
    const long rc = ::syscall(SYS_finit_module, fd, params.c_str(), 0);
    const int err = errno;
    ::close(fd);
    if (rc != 0 && err != EEXIST)
        return {"errno " + std::to_string(err), "", "finit_module " + path + ": " + errno_text(err) + "\n"};
    return {"exit 0", "", ""};
}

StepResult read_step(const std::string& path) {
    StepResult r{"exit 0", "", ""};
    int err = 0;
    if (!read_file(path.c_str(), r.out, err)) {
        r.status = "errno " + std::to_string(err);
        r.err = "read " + path + ": " + errno_text(err) + "\n";
    }
    return r;
}

std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
    return out;
}

StepResult write_step(const std::string& path, const std::string& escaped) {
    const std::string contents = unescape(escaped);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return {"errno " + std::to_string(errno), "", "open " + path + ": " + errno_text(errno) + "\n"};
    const ssize_t n = ::write(fd, contents.data(), contents.size());
    const int err = errno;
    ::close(fd);
    if (n < 0) return {"errno " + std::to_string(err), "", "write " + path + ": " + errno_text(err) + "\n"};
    return {"exit 0", "", ""};
}

int open_capture(const char* path) { return ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); }

StepResult run_step(const std::vector<std::string>& argv, int timeout_s) {
    const int out_fd = open_capture(kStdoutPath);
    const int err_fd = open_capture(kStderrPath);
    if (out_fd < 0 || err_fd < 0) return {"errno " + std::to_string(errno), "", "capture files: " + errno_text(errno)};

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // SIGCHLD stays blocked in the init so that sigtimedwait can wait for it.
    const pid_t pid = ::fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::setpgid(0, 0);
        const int in_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(in_fd, STDIN_FILENO);
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        ::execv(args[0], args.data());
        const std::string msg = "exec " + argv[0] + ": " + errno_text(errno) + "\n";
        write_all(STDERR_FILENO, msg);
        ::_exit(127);
    }
    StepResult r;
    if (pid < 0) {
        r.status = "errno " + std::to_string(errno);
    } else {
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(timeout_s) * 1'000'000'000;
        int wstatus = 0;
        bool done = false;
        while (!done) {
            const pid_t w = ::waitpid(pid, &wstatus, WNOHANG);
            if (w == pid) {
                done = true;
                break;
            }
            const std::int64_t left = deadline - now_ns();
            if (left <= 0) break;
            timespec ts{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
            ::sigtimedwait(&chld, nullptr, &ts);
        }
        if (!done) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wstatus, 0);
            r.status = "timeout";
        } else if (WIFEXITED(wstatus)) {
            r.status = "exit " + std::to_string(WEXITSTATUS(wstatus));
        } else {
            r.status = "signal " + std::to_string(WTERMSIG(wstatus));
        }
    }
    ::close(out_fd);
    ::close(err_fd);
    int err = 0;
    read_file(kStdoutPath, r.out, err);
    read_file(kStderrPath, r.err, err);
    // Orphans of the step end up as our children.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return r;
}

StepResult run_line(const std::vector<std::string>& f) {
    const std::string& kind = f[0];
    if (kind == "insmod" && f.size() == 4) return insmod(f[2], f[3]);
    if (kind == "read" && f.size() == 3) return read_step(f[2]);
    if (kind == "write" && f.size() == 4) return write_step(f[2], f[3]);
    if (kind == "env" && f.size() == 3) {
        const auto eq = f[2].find('=');
        if (eq == std::string::npos) return {"errno " + std::to_string(EINVAL), "", "env needs NAME=VALUE\n"};
        ::setenv(f[2].substr(0, eq).c_str(), f[2].substr(eq + 1).c_str(), 1);
        return {"exit 0", "", ""};
    }
    if (kind == "run" && f.size() >= 4) {
        const int timeout_s = std::atoi(f[2].c_str());
        return run_step(std::vector<std::string>(f.begin() + 3, f.end()), timeout_s > 0 ? timeout_s : 30);
    }
    return {"errno " + std::to_string(EINVAL), "", "unknown plan line: " + kind + "\n"};
}

void emit(int port, const std::string& id, const StepResult& r, std::int64_t elapsed) {
    std::string frame = "@@pkvm\t" + id + "\t" + r.status + "\t" + std::to_string(elapsed) + "\t" +
                        std::to_string(r.out.size()) + "\t" + std::to_string(r.err.size()) + "\n";
    frame += r.out;
    frame += r.err;
    write_all(port, frame);
}

[[noreturn]] void power_off(int port) {
    if (port >= 0) ::tcdrain(port);
    ::sync();
    ::reboot(RB_POWER_OFF);
    // qemu runs with -no-reboot: a reboot ends it as well.
    ::reboot(RB_AUTOBOOT);
    for (;;) ::pause();
}

}  // namespace

int main() {
    mount_kernel_filesystems();
    attach_console();
    seed_rng();
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);

    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &chld, nullptr);

    const int port = open_data_port();
    if (port < 0) power_off(-1);

    timespec up{};
    ::clock_gettime(CLOCK_BOOTTIME, &up);
    emit(port, "boot", {"exit 0", std::to_string(up.tv_sec * 1'000'000'000LL + up.tv_nsec), ""}, 0);

    std::string plan;
    int err = 0;
    if (!read_file(kPlanPath, plan, err)) {
        emit(port, "plan", {"errno " + std::to_string(err), "", "no plan: " + errno_text(err) + "\n"}, 0);
        power_off(port);
    }
    std::string_view rest = plan;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.empty()) continue;
        const auto fields = split_tabs(line);
        if (fields.size() < 2) continue;
        const std::int64_t start = now_ns();
        const StepResult r = run_line(fields);
        emit(port, fields[1], r, now_ns() - start);
    }
    emit(port, "end", {"exit 0", "", ""}, 0);
    power_off(port);
}
