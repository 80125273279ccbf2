// ejeval: evaluates a server-page script from the command line, in a fresh
// engine instance, the way a page's "<% %>" block would be evaluated (without
// the page functions, which need a request).
//
// Page authors use it to try a script or check its syntax before putting it
// in a page; the tests use it to run the engine as a user would.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "script/ej.h"

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int ARENA_SIZE = 61440;

const char usageText[] =
    "usage: ejeval [--check] [--script-steps N] [--var NAME=VALUE]... FILE\n"
    "\n"
    "Evaluates the script in FILE (\"-\" reads standard input) and prints its\n"
    "result and a line feed on standard output (exit status 0), or prints the\n"
    "engine's error text on standard error (exit status 1).\n"
    "\n"
    "  --var NAME=VALUE  sets a global variable before the evaluation\n"
    "  --check           only parses, with execution off: nothing is assigned\n"
    "                    or called; prints nothing on success\n"
    "  --script-steps N  the evaluation fails with \"Script ran too long\" after\n"
    "                    N steps (tokens read; default 12000000, about a second)\n";

[[noreturn]] void usage(const char *problem, const char *arg)
{
    std::fprintf(stderr, "ejeval: %s%s\n\n%s", problem, arg, usageText);
    std::exit(EXIT_USAGE);
}

// The whole file, or false with errno set.
bool readAll(int fd, std::string *out)
{
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        out->append(buf, static_cast<size_t>(n));
    }
}

struct preset_t {
    std::string name;
    std::string value;
};

} // namespace

int main(int argc, char **argv)
{
    bool check = false;
    const char *path = nullptr;
    std::vector<preset_t> presets;

    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "--check") == 0) {
            check = true;
        } else if (std::strcmp(arg, "--script-steps") == 0 ||
                   std::strncmp(arg, "--script-steps=", 15) == 0) {
            const char *n = arg[14] == '=' ? arg + 15 : (i + 1 < argc ? argv[++i] : nullptr);
            char *end = nullptr;
            errno = 0;
            long steps = n != nullptr ? std::strtol(n, &end, 10) : 0;
            if (n == nullptr || *n == '\0' || *end != '\0' || errno != 0 || steps < 1) {
                usage("--script-steps needs a number of at least 1, not ", n != nullptr ? n : "");
            }
            ejSetStepLimit(steps);
        } else if (std::strcmp(arg, "--var") == 0 || std::strncmp(arg, "--var=", 6) == 0) {
            const char *spec = arg[5] == '=' ? arg + 6 : (i + 1 < argc ? argv[++i] : nullptr);
            if (spec == nullptr) {
                usage("--var needs NAME=VALUE", "");
            }
            const char *eq = std::strchr(spec, '=');
            if (eq == nullptr || eq == spec) {
                usage("--var needs NAME=VALUE, not ", spec);
            }
            presets.push_back({std::string(spec, eq), std::string(eq + 1)});
        } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            std::fputs(usageText, stdout);
            return 0;
        } else if (arg[0] == '-' && arg[1] != '\0') {
            usage("unknown option ", arg);
        } else if (path != nullptr) {
            usage("one script only: ", arg);
        } else {
            path = arg;
        }
    }
    if (path == nullptr) {
        usage("no script given", "");
    }

    std::string script;
    int fd = std::strcmp(path, "-") == 0 ? 0 : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || !readAll(fd, &script)) {
        std::fprintf(stderr, "ejeval: %s: %s\n", path, std::strerror(errno));
        return EXIT_FAILED;
    }
    if (fd != 0) {
        close(fd);
    }
    if (script.find('\0') != std::string::npos) {
        std::fprintf(stderr, "ejeval: %s: the script contains a zero byte\n", path);
        return EXIT_FAILED;
    }

    bopen(nullptr, ARENA_SIZE, BA_HEAP_FALLBACK);
    int eid = ejOpenEngine(-1, -1);
    if (eid < 0) {
        std::fprintf(stderr, "ejeval: out of memory\n");
        return EXIT_FAILED;
    }
    for (const preset_t &p : presets) {
        ejSetGlobalVar(eid, p.name.c_str(), p.value.c_str());
    }

    char *emsg = nullptr;
    int status = 0;
    if (check) {
        if (ejCheck(eid, script.c_str(), &emsg) < 0) {
            status = EXIT_FAILED;
        }
    } else {
        const char *result = ejEval(eid, script.c_str(), &emsg);
        if (result != nullptr) {
            std::printf("%s\n", result);
        } else {
            status = EXIT_FAILED;
        }
    }
    if (status != 0) {
        std::fputs(emsg != nullptr ? emsg : "evaluation failed\n", stderr);
    }
    bfreeSafe(emsg);
    ejCloseEngine(eid);
    bclose();
    return status;
}
