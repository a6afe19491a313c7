// Replays inputs through a fuzz target without libFuzzer: the tests' build
// links each target of fuzz/ with this main, and CTest runs it over the seeds
// fuzz/seeds.py writes for it (the tests' literals and fixtures, the kept
// findings), so that an input that breaks a property the target checks fails
// the tests.
//
//   <target>_replay PATH...     files, or folders whose files run in name order
//
// The inputs run in a worker process, one after another. An input that fails
// (the target aborts, an exception escapes, a crash, more than
// kInputLimitSeconds) ends the worker: it is named with the start of its
// bytes, and a new worker goes on with the next input, so that one run names
// every failing input. Exits 1 when any failed.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

// As scripts/fuzz.sh gives libFuzzer, with room for an unoptimised build on a
// busy machine.
constexpr unsigned kInputLimitSeconds = 60;
constexpr size_t kPreviewBytes = 120;

std::vector<std::string> inputsOf(const std::vector<std::string> &paths)
{
    namespace fs = std::filesystem;
    std::vector<std::string> inputs;
    for (const std::string &path : paths) {
        if (!fs::is_directory(path)) {
            inputs.push_back(path);
            continue;
        }
        std::vector<std::string> files;
        for (const fs::directory_entry &entry : fs::directory_iterator(path))
            if (entry.is_regular_file())
                files.push_back(entry.path().string());
        std::sort(files.begin(), files.end());
        inputs.insert(inputs.end(), files.begin(), files.end());
    }
    return inputs;
}

bool readFile(const std::string &path, std::vector<uint8_t> &data)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    data.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

// The start of an input, printable bytes as they are and the others escaped.
std::string preview(const std::string &path)
{
    std::vector<uint8_t> data;
    if (!readFile(path, data))
        return "(unreadable)";
    std::string text;
    for (size_t i = 0; i < data.size() && i < kPreviewBytes; ++i) {
        const uint8_t byte = data[i];
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            text += char(byte);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        }
    }
    if (data.size() > kPreviewBytes)
        text += "...";
    return text;
}

bool tell(int progress, const std::string &line)
{
    const std::string text = line + "\n";
    return write(progress, text.data(), text.size()) == ssize_t(text.size());
}

// Runs the inputs from `first` on, writing each one's index to `progress`
// before it runs, and "end" after the last.
int work(char *program, const std::vector<std::string> &inputs, size_t first, int progress)
{
    // What the target's set-up keeps (an application object) lives on.
    static int argc = 1;
    static char *args[] = {program, nullptr};
    static char **argv = args;
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    std::vector<uint8_t> data;
    for (size_t i = first; i < inputs.size(); ++i) {
        if (!tell(progress, std::to_string(i)))
            return 2;
        if (!readFile(inputs[i], data)) {
            std::fprintf(stderr, "replay: cannot read %s\n", inputs[i].c_str());
            return 2;
        }
        alarm(kInputLimitSeconds);
        LLVMFuzzerTestOneInput(data.data(), data.size());
        alarm(0);
    }
    return tell(progress, "end") ? 0 : 2;
}

// How a worker ended: the index of the input it began last (none when it
// began none), whether it got past the last input, its wait status.
struct WorkerEnd {
    long last = -1;
    bool completed = false;
    int status = 0;
};

WorkerEnd runWorker(char **argv, size_t first)
{
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        std::perror("replay: pipe");
        std::exit(2);
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("replay: fork");
        std::exit(2);
    }
    if (pid == 0) {
        close(pipeEnds[0]);
        const std::string fd = std::to_string(pipeEnds[1]);
        const std::string from = std::to_string(first);
        std::vector<char *> args{argv[0], const_cast<char *>("--worker"), const_cast<char *>(fd.c_str()),
                                 const_cast<char *>(from.c_str())};
        for (char **arg = argv + 1; *arg; ++arg)
            args.push_back(*arg);
        args.push_back(nullptr);
        execv("/proc/self/exe", args.data());
        std::perror("replay: exec");
        _exit(2);
    }
    close(pipeEnds[1]);
    WorkerEnd end;
    std::string pending;
    char buffer[256];
    for (;;) {
        const ssize_t got = read(pipeEnds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        pending.append(buffer, size_t(got));
        for (size_t newline; (newline = pending.find('\n')) != std::string::npos; pending.erase(0, newline + 1)) {
            const std::string line = pending.substr(0, newline);
            if (line == "end")
                end.completed = true;
            else
                end.last = std::stol(line);
        }
    }
    close(pipeEnds[0]);
    while (waitpid(pid, &end.status, 0) < 0 && errno == EINTR) {
    }
    return end;
}

std::string howItEnded(int status)
{
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        if (signal == SIGALRM)
            return "ran past " + std::to_string(kInputLimitSeconds) + " s";
        return std::string("signal ") + strsignal(signal);
    }
    return "exit " + std::to_string(WEXITSTATUS(status));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 4 && std::strcmp(argv[1], "--worker") == 0) {
        const int progress = std::atoi(argv[2]);
        const size_t first = size_t(std::strtoull(argv[3], nullptr, 10));
        std::vector<std::string> paths(argv + 4, argv + argc);
        return work(argv[0], inputsOf(paths), first, progress);
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH...\n", argv[0]);
        return 2;
    }
    const std::vector<std::string> inputs = inputsOf(std::vector<std::string>(argv + 1, argv + argc));
    if (inputs.empty()) {
        std::fprintf(stderr, "replay: no input to replay\n");
        return 2;
    }
    std::vector<std::string> failed;
    for (size_t first = 0; first < inputs.size();) {
        const WorkerEnd end = runWorker(argv, first);
        if (end.completed) {
            if (!WIFEXITED(end.status) || WEXITSTATUS(end.status) != 0) {
                std::fprintf(stderr, "replay: FAILED (%s) at the end, after the last input\n",
                             howItEnded(end.status).c_str());
                failed.push_back("(the end of the run)");
            }
            break;
        }
        if (end.last < long(first)) {
            std::fprintf(stderr, "replay: the worker ended (%s) before its first input\n", howItEnded(end.status).c_str());
            return 2;
        }
        const std::string &input = inputs[size_t(end.last)];
        std::fprintf(stderr, "replay: FAILED (%s): %s\n  input: %s\n", howItEnded(end.status).c_str(), input.c_str(),
                     preview(input).c_str());
        failed.push_back(input);
        first = size_t(end.last) + 1;
    }
    std::printf("replay: %zu inputs, %zu failed\n", inputs.size(), failed.size());
    for (const std::string &input : failed)
        std::printf("  failed: %s\n", input.c_str());
    return failed.empty() ? 0 : 1;
}
