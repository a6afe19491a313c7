// A stand-in for netstat.exe. It appends how it was called, {"args": [...],
// "pid": <its pid>}, as one JSON line to the file named by FAKE_NETSTAT_RECORD,
// then answers from the scenario file named by FAKE_NETSTAT_SCENARIO:
//   {"stdout": "...", "exitCode": 0, "delayMs": 0, "goFile": ""}
// waiting delayMs, and until the file goFile exists (or its folder or the
// caller is gone), before it prints. It uses nothing of Qt, so that it starts
// in a few milliseconds and fits a scaled time limit.
#include "../go_file.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

int main(int argc, char **argv)
{
    using nlohmann::json;
    json call = {{"args", json::array()}, {"pid", long(getpid())}};
    for (int i = 1; i < argc; ++i)
        call["args"].push_back(argv[i]);
    if (const char *record = std::getenv("FAKE_NETSTAT_RECORD")) {
        std::ofstream out(record, std::ios::app);
        out << call.dump() << '\n';
    }

    json scenario = json::object();
    if (const char *path = std::getenv("FAKE_NETSTAT_SCENARIO")) {
        std::ifstream in(path);
        scenario = json::parse(in, nullptr, false);
        if (!scenario.is_object())
            scenario = json::object();
    }
    const int delayMs = scenario.value("delayMs", 0);
    if (delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    go_file::wait(scenario.value("goFile", std::string()));
    const std::string out = scenario.value("stdout", std::string());
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return scenario.value("exitCode", 0);
}
