// Stands in for an Xray executable: takes "run -config stdin:", drops the
// "quic" sniffer that Debian's v2ray 4.34 does not know, and replaces itself
// with v2ray reading the changed configuration on its standard input.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

// Every failure has its own exit code: 2 for wrong arguments, 3 for unusable input, 4 when the new
// standard input cannot be set up and 5 when v2ray cannot be started. On success nothing returns
// from here, and the caller sees v2ray's own output and exit code under the same process id.
int main(int argc, char **argv)
{
    if (argc != 4 || std::strcmp(argv[1], "run") != 0 || std::strcmp(argv[2], "-config") != 0
        || std::strcmp(argv[3], "stdin:") != 0) {
        std::fprintf(stderr, "usage: %s run -config stdin:\n", argv[0]);
        return 2;
    }
    const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    // With exceptions turned off, a syntax error gives a discarded value, which the next check
    // catches. The ordered type keeps the keys in their input order.
    nlohmann::ordered_json config = nlohmann::ordered_json::parse(text, nullptr, false);
    if (config.is_discarded() || !config.is_object()) {
        std::fprintf(stderr, "configuration is no JSON object\n");
        return 3;
    }
    // Each level is tested before it is indexed, because indexing a non-const object with an
    // absent key would add that key to the configuration.
    if (config.contains("inbounds") && config["inbounds"].is_array()) {
        for (auto &inbound : config["inbounds"]) {
            if (!inbound.is_object() || !inbound.contains("sniffing") || !inbound["sniffing"].is_object())
                continue;
            auto &sniffing = inbound["sniffing"];
            if (!sniffing.contains("destOverride") || !sniffing["destOverride"].is_array())
                continue;
            nlohmann::ordered_json kept = nlohmann::ordered_json::array();
            for (const auto &protocol : sniffing["destOverride"])
                if (protocol != "quic")
                    kept.push_back(protocol);
            sniffing["destOverride"] = kept;
        }
    }
    const std::string changed = config.dump();

    const int fd = memfd_create("velinor-xray-config", 0);
    // Writing leaves the offset at the end of the file and dup2 shares that offset, so without the
    // rewind v2ray would read an empty configuration.
    if (fd < 0 || write(fd, changed.data(), changed.size()) != ssize_t(changed.size()) || lseek(fd, 0, SEEK_SET) != 0
        || dup2(fd, STDIN_FILENO) < 0) {
        std::perror("config");
        return 4;
    }
    close(fd);
    char v2ray[] = "v2ray";
    char configFlag[] = "-config";
    char stdinName[] = "stdin:";
    char *const arguments[] = {v2ray, configFlag, stdinName, nullptr};
    execvp(v2ray, arguments);
    // Reached only when execvp fails, since a successful call replaces this program.
    std::perror("v2ray");
    return 5;
}
