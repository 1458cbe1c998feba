/*
 * Runs a real program from a test with its standard output and standard error on one pipe, and
 * never waits without a limit. ChildProcess gathers the output through readSome. waitForOutput
 * reads in short slices until a text appears. finish drains the pipe and then reaps the process,
 * killing it at the deadline. runCommand is start followed by finish. linesOf splits the gathered
 * output into lines.
 */
#pragma once
// Starting the real binaries from tests, always with a bounded wait.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace tarnix::testing {

struct CommandResult {
    int exitCode = -1;   // -1 when killed after the time limit
    std::string output;  // standard output and standard error together
};

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { stop(); }

    // Starts the program with its output going to a pipe read by readSome/finish.
    bool start(const std::vector<std::string>& args, const std::string& workingFolder = {}) {
        int fds[2];
        // O_CLOEXEC keeps the pipe ends out of other children. dup2 clears that flag on
        // descriptors 1 and 2, so the program still writes to the pipe.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        pid_ = ::fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            // Exit codes 126 (chdir failed) and 127 (execv failed) reach the test through finish
            // like any other exit code. execv takes args[0] as a path and does not search PATH.
            if (!workingFolder.empty() && ::chdir(workingFolder.c_str()) != 0) ::_exit(126);
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = fds[0];
        return true;
    }

    // Reads what is available within `timeout`; false on end of output.
    bool readSome(std::chrono::milliseconds timeout) {
        if (out_ < 0) return false;
        pollfd p{out_, POLLIN, 0};
        // A poll time-out counts as "nothing yet" and gives true. Only end of output or a failed
        // read gives false and closes the pipe.
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return true;
        char buffer[65536];
        ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n <= 0) {
            ::close(out_);
            out_ = -1;
            return false;
        }
        output_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    // Waits until the output contains `text` or the time is up.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (output_.find(text) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            // Reads in slices of at most 100 ms. After end of output the text is checked once
            // more, because the last read may have brought it.
            if (!readSome(std::min(left, std::chrono::milliseconds(100))) && output_.find(text) == std::string::npos)
                return false;
        }
        return true;
    }

    // Waits for the end of the process (killing it after `limit`) and gives its exit code.
    int finish(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (out_ >= 0 && std::chrono::steady_clock::now() < deadline) readSome(std::chrono::milliseconds(50));
        return reap(deadline);
    }

    void signal(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }

    void stop() {
        // The destructor calls this too, so a test that never calls finish leaves no running
        // child.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (out_ >= 0) {
            ::close(out_);
            out_ = -1;
        }
    }

    const std::string& output() const { return output_; }
    pid_t pid() const { return pid_; }

private:
    int reap(std::chrono::steady_clock::time_point deadline) {
        // After the process has been reaped, a further call returns the stored code.
        if (pid_ <= 0) return exit_;
        int status = 0;
        for (;;) {
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            // Polls every 10 ms. At the deadline the child is killed and reaped, and -1 is
            // reported.
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
                exit_ = -1;
                return exit_;
            }
            ::usleep(10000);
        }
        pid_ = -1;
        // A death by signal also gives -1, the same as a kill at the time limit.
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int exit_ = -1;
    std::string output_;
};

inline CommandResult runCommand(const std::vector<std::string>& args, const std::string& workingFolder = {},
                                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    ChildProcess child;
    CommandResult result;
    if (!child.start(args, workingFolder)) return result;
    result.exitCode = child.finish(limit);
    result.output = child.output();
    return result;
}

// The lines of a program's output, without their line feeds.
inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream s(text);
    for (std::string line; std::getline(s, line);) out.push_back(line);
    return out;
}

}  // namespace tarnix::testing
