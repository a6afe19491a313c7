// A stand-in for the sing-box engine that honours its command lines, exit
// codes, output forms and controller API, so that the client really connects
// and carries traffic in tests.
//
//   velinor-fake-singbox check -c FILE   exit 1 with a "FATAL[0000] ..." line
//                                        for a document the engine refuses
//   velinor-fake-singbox run -c FILE     mixed inbound (HTTP CONNECT,
//                                        absolute-form HTTP, SOCKS5) to
//                                        loopback destinations, the controller
//                                        on external_controller; SIGTERM ends
//                                        it with exit code 0
//
// VELINOR_FAKE_SINGBOX_RECORD names a file that gets one JSON line per call:
// {"args", "cwd", "env" (the three ENABLE_DEPRECATED_* values or null), "pid"};
// "<that file>.controller" one per controller answer written whole:
// {"method", "path", "status"}; "<that file>.held" the pid of each run that
// never opens its controller, never ends by itself and prints no fatal line,
// once its lines are written (the client's start-up wait gives up on it).
// VELINOR_FAKE_SINGBOX_SCRIPT names a scenario:
//   {"check": {"exitCode", "stdout", "stderr", "sleepMs", "goFile"},
//    "runs": [{"lines": [{"afterMs" | "atStart", "whenFile", "stream", "text" | "base64", "repeat"}],
//              "controller": {"/path": {"status", "body", "contentType", "silent"}},
//              "listenController": true, "exitAfterMs" | "exitWhenFile", "exitCode", "ignoreTerm",
//              "now", "nowFile", "delays": {"<tag>": value}, "connections": [...],
//              "delayReplies": {"<decoded url>": {"status", "body" | "bodyBase64",
//                                                 "contentType", "silent"}}}]}
// The n-th run takes runs[n] before its call is recorded; the last one repeats
// (counted in "<script>.runs").
// A check with "goFile" answers only once that file exists; a run with
// "exitWhenFile" exits once that file exists and its lines are written, and a
// line with "whenFile" comes afterMs after that file appears: a test holds the
// engine at a point of its choosing instead of guessing how long the client
// needs. A line with "atStart" is written before the engine's own start-up
// lines (its inbounds, its controller). Each entry of "lines" is one write,
// flushed; its text need not end in a line feed, so two entries on two files
// write one line in two parts. "now" names the member every group reports in
// use; while the file "nowFile" names holds a tag, a group reports that one,
// so a test switches the member when it likes. Without either, a latency
// group (urltest) reports the first member, in its order, whose server
// accepts a TCP connection on loopback (tried at each query, each within
// 200 ms), else its first member; a selector its first member.
#include "../go_file.h"
#include "config_check.h"
#include "engine_run.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace {

using nlohmann::json;

const char *const kEngineVariables[] = {"ENABLE_DEPRECATED_LEGACY_DNS_FAKEIP_OPTIONS",
                                        "ENABLE_DEPRECATED_LEGACY_DNS_SERVERS",
                                        "ENABLE_DEPRECATED_MISSING_DOMAIN_RESOLVER"};

void appendLine(const char *path, const std::string &line)
{
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0)
        return;
    const std::string out = line + '\n';
    [[maybe_unused]] const ssize_t written = ::write(fd, out.data(), out.size());
    ::close(fd);
}

void record(int argc, char **argv)
{
    const char *path = std::getenv("VELINOR_FAKE_SINGBOX_RECORD");
    if (!path || !*path)
        return;
    json call = {{"args", json::array()}, {"cwd", ""}, {"env", json::object()}, {"pid", long(getpid())}};
    for (int i = 1; i < argc; ++i)
        call["args"].push_back(argv[i]);
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd))
        call["cwd"] = cwd;
    for (const char *name : kEngineVariables) {
        const char *value = std::getenv(name);
        call["env"][name] = value ? json(value) : json(nullptr);
    }
    appendLine(path, call.dump());
}

std::string readText(const std::string &path, bool &ok)
{
    std::ifstream in(path, std::ios::binary);
    ok = bool(in);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

json loadScript()
{
    const char *path = std::getenv("VELINOR_FAKE_SINGBOX_SCRIPT");
    if (!path || !*path)
        return json::object();
    bool ok = false;
    const json script = json::parse(readText(path, ok), nullptr, false);
    return script.is_object() ? script : json::object();
}

// Takes the next run number under a lock, so that overlapping runs count once each.
int nextRunIndex()
{
    const char *script = std::getenv("VELINOR_FAKE_SINGBOX_SCRIPT");
    if (!script || !*script)
        return 0;
    const std::string path = std::string(script) + ".runs";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0)
        return 0;
    ::flock(fd, LOCK_EX);
    char buffer[32] = {};
    const ssize_t size = ::read(fd, buffer, sizeof buffer - 1);
    const int index = size > 0 ? std::atoi(buffer) : 0;
    const std::string next = std::to_string(index + 1);
    ::lseek(fd, 0, SEEK_SET);
    [[maybe_unused]] const int truncated = ::ftruncate(fd, 0);
    [[maybe_unused]] const ssize_t written = ::write(fd, next.data(), next.size());
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return index;
}

void print(FILE *stream, const std::string &text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

int usage()
{
    print(stderr, "usage: sing-box check|run -c FILE\n");
    return 2;
}

// The scenario's entry for this run, its number taken.
json scriptedRun(const json &script)
{
    const auto runs = script.find("runs");
    if (runs == script.end() || !runs->is_array() || runs->empty())
        return json::object();
    const size_t index = size_t(nextRunIndex());
    const json &run = (*runs)[std::min(index, runs->size() - 1)];
    return run.is_object() ? run : json::object();
}

} // namespace

int main(int argc, char **argv)
{
    const json script = loadScript();
    const bool isRun = argc >= 4 && std::string(argv[1]) == "run" && std::string(argv[2]) == "-c";
    // A run takes its entry before the call is recorded: once a test sees the
    // call, a newer run cannot take that entry, however soon this one ends.
    const json run = isRun ? scriptedRun(script) : json::object();
    record(argc, argv);
    if (argc < 4 || std::string(argv[2]) != "-c")
        return usage();
    const std::string command = argv[1];
    const std::string path = argv[3];

    if (command == "check") {
        if (const auto check = script.find("check"); check != script.end() && check->is_object()) {
            const int sleepMs = check->value("sleepMs", 0);
            if (sleepMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
            // Held until the test creates the file (a guard of two minutes),
            // or ends without it: its folder gone, or the test process.
            go_file::wait(check->value("goFile", std::string()), 12000);
            print(stdout, check->value("stdout", std::string()));
            print(stderr, check->value("stderr", std::string()));
            return check->value("exitCode", 0);
        }
        bool ok = false;
        const std::string text = readText(path, ok);
        if (!ok) {
            print(stderr, "FATAL[0000] read config at " + path + ": open " + path + ": no such file or directory\n");
            return 1;
        }
        if (const auto error = fake_singbox::checkConfigText(text, path)) {
            print(stderr, "FATAL[0000] " + *error + "\n");
            return 1;
        }
        return 0;
    }

    if (command == "run") {
        bool ok = false;
        const std::string text = readText(path, ok);
        if (!ok) {
            print(stderr, "FATAL[0000] read config at " + path + ": open " + path + ": no such file or directory\n");
            return 1;
        }
        if (const auto error = fake_singbox::checkConfigText(text, path)) {
            print(stderr, "FATAL[0000] " + *error + "\n");
            return 1;
        }
        return fake_singbox::runEngine(argc, argv, json::parse(text), run);
    }
    return usage();
}
