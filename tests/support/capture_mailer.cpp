// capture_mailer: the test stand-in for the mailer program (the Sendmail setting of the
// filter). Copy it into a test directory and name that copy in the configuration.
//
// Each run records its argument vector (one argument per line, the program path first) and
// its standard input in the directory that holds the copy, under a stem that no other run
// can have: "mail.<pid>.<n>", the first n whose input file can be created with O_EXCL (a
// pid that comes round again takes the next n, so no record is ever overwritten). A name
// that is unique only among the files that exist at the moment (mktemp's, say) is not
// enough: a later run that draws the name of an earlier, finished one writes over its
// record and still exits 0.
//   mail.<pid>.<n>.in    the message as read from standard input
//   mail.<pid>.<n>.args  the arguments, written as .capture.<pid>.<n>.args and renamed
//                        into place last: its presence means the run is complete
//   journal              one line per complete run ("mail.<pid>.<n> <input bytes>"),
//                        appended with O_APPEND, so that a test can tell a record that went
//                        missing from a run that never happened
// A run that cannot record (a failed create, read, write or rename) exits with 75
// (EX_TEMPFAIL): the filter then counts the submission as failed and logs it, instead of a
// run that exits 0 with nothing recorded. The program makes no child process unless the
// "fork" switch asks for some.
// Behaviour switches, files in the same directory:
//   exit_code  exit with this code (after recording)
//   no_read    exit at once without reading standard input (nothing is recorded)
//   hang       sleep this many seconds before reading (a slow mailer)
//   partial    read only this many bytes, record them, then die by SIGKILL (a mailer that
//              dies mid-read; the journal does not name the run)
//   signal     record the whole message, then end by this signal (TERM, KILL, INT, HUP or a
//              number)
//   fork       first start this many children that sleep 600 s, their pids appended to
//              "children" (a wrapper whose programs outlive it)
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int kCannotRecord = 75;

// The content of the switch file name in dir, or nothing when there is none.
bool read_switch(const std::string &dir, const char *name, std::string *value)
{
    const int fd = open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[64];
    const ssize_t n = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    value->assign(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    return true;
}

int exit_code(const std::string &dir)
{
    std::string value;
    return read_switch(dir, "exit_code", &value) ? std::atoi(value.c_str()) : 0;
}

bool write_all(int fd, const char *data, size_t length)
{
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// The signal a "signal" switch names: TERM, KILL, INT, HUP or a number.
int signal_named(const std::string &value)
{
    static const struct { const char *name; int number; } names[] = {
        {"TERM", SIGTERM}, {"KILL", SIGKILL}, {"INT", SIGINT}, {"HUP", SIGHUP}, {"ABRT", SIGABRT}, {"SEGV", SIGSEGV}};
    std::string name = value.substr(0, value.find_first_of(" \t\r\n"));
    for (const auto &n : names)
        if (name == n.name) return n.number;
    const int number = std::atoi(name.c_str());
    return number > 0 ? number : SIGTERM;
}

// Starts count children that sleep 600 s with the standard streams on /dev/null, and
// appends their pids to dir/children.
void start_sleepers(const std::string &dir, int count)
{
    std::string pids;
    for (int i = 0; i < count; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            const int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, STDIN_FILENO);
                dup2(null, STDOUT_FILENO);
                dup2(null, STDERR_FILENO);
            }
            execl("/bin/sleep", "sleep", "600", static_cast<char *>(nullptr));
            _exit(127);
        }
        if (child > 0) pids += std::to_string(child) + "\n";
    }
    const int fd = open((dir + "/children").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (write(fd, pids.data(), pids.size()) < 0) {
        }
        close(fd);
    }
}

[[noreturn]] void fail(const char *what, const std::string &name)
{
    std::fprintf(stderr, "capture_mailer: cannot %s %s: %s\n", what, name.c_str(), std::strerror(errno));
    std::exit(kCannotRecord);
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string self = argv[0];
    const size_t slash = self.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : self.substr(0, slash);

    std::string value;
    if (read_switch(dir, "no_read", &value)) return exit_code(dir);
    if (read_switch(dir, "fork", &value)) start_sleepers(dir, std::atoi(value.c_str()));
    if (read_switch(dir, "hang", &value)) {
        const double seconds = std::atof(value.c_str());
        timespec left{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
    long partial = -1;
    if (read_switch(dir, "partial", &value)) partial = std::atol(value.c_str());

    // Claim a stem of our own: the input file created with O_EXCL.
    const std::string pid = std::to_string(getpid());
    std::string stem;
    int input = -1;
    for (unsigned n = 0; input < 0; ++n) {
        stem = "mail." + pid + "." + std::to_string(n);
        input = open((dir + "/" + stem + ".in").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (input < 0 && errno != EEXIST) fail("create", dir + "/" + stem + ".in");
    }
    const std::string args_tmp = dir + "/.capture." + stem.substr(5) + ".args";
    const int args = open(args_tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (args < 0) fail("create", args_tmp);
    std::string lines;
    for (int i = 0; i < argc; ++i) {
        lines += argv[i];
        lines += '\n';
    }
    if (!write_all(args, lines.data(), lines.size()) || close(args) != 0) fail("write", args_tmp);

    // The input, whole (or its first bytes for "partial").
    size_t total = 0;
    char buffer[65536];
    for (;;) {
        size_t want = sizeof buffer;
        if (partial >= 0) want = std::min(want, static_cast<size_t>(partial) - total);
        if (want == 0) break;
        const ssize_t n = read(STDIN_FILENO, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("read", "standard input");
        if (n == 0) break;
        if (!write_all(input, buffer, static_cast<size_t>(n))) fail("write", dir + "/" + stem + ".in");
        total += static_cast<size_t>(n);
    }
    if (close(input) != 0) fail("write", dir + "/" + stem + ".in");
    if (rename(args_tmp.c_str(), (dir + "/" + stem + ".args").c_str()) != 0) fail("rename", args_tmp);
    if (partial >= 0) raise(SIGKILL);

    const std::string journal_path = dir + "/journal";
    const int journal = open(journal_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (journal < 0) fail("open", journal_path);
    const std::string line = stem + " " + std::to_string(total) + "\n";
    // One write of a short line with O_APPEND: concurrent runs never interleave theirs.
    if (!write_all(journal, line.data(), line.size()) || close(journal) != 0) fail("write", journal_path);
    if (read_switch(dir, "signal", &value)) {
        const int number = signal_named(value);
        signal(number, SIG_DFL);
        raise(number);
    }
    return exit_code(dir);
}
