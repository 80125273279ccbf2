// ejeval: evaluates a server-page script from the command line, in a fresh
// engine instance, the way a page's "<% %>" block would be evaluated (without
// the page functions, which need a request).
//
// Page authors use it to try a script or check its syntax before putting it
// in a page; the tests use it to run the engine as a user would.

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "script/ej.h"

#ifndef EK_VERSION
#define EK_VERSION "unknown"
#endif

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int ARENA_SIZE = 61440;

const char usageText[] =
    "usage: ejeval [--check] [--script-steps N] [--script-memory BYTES]\n"
    "              [--var NAME=VALUE]... FILE\n"
    "       ejeval --help | --version\n"
    "\n"
    "Evaluates the script in FILE (\"-\" reads standard input) and prints its\n"
    "result and a line feed on standard output (exit status 0), or prints the\n"
    "engine's error text on standard error (exit status 1).\n"
    "\n"
    "  --var NAME=VALUE  sets a global variable before the evaluation\n"
    "  --check           only parses, with execution off: nothing is assigned\n"
    "                    or called; prints nothing on success. A server page\n"
    "                    (FILE ending in .asp) has each of its <% %> blocks\n"
    "                    checked, errors named by the page's line numbers\n"
    "  --script-steps N  the evaluation fails with \"Script ran too long\" after\n"
    "                    N steps (tokens read; default 12000000, about a second)\n"
    "  --script-memory BYTES\n"
    "                    the evaluation fails with \"Script used too much memory\"\n"
    "                    when its strings would need more than BYTES (default\n"
    "                    16777216, 16 MiB)\n";

[[noreturn]] void usage(const char *problem, const char *arg)
{
    std::fprintf(stderr, "ejeval: %s%s\nTry 'ejeval --help'\n", problem, arg);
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

// One script block of a server page, cut out the way the agent cuts it when
// it serves the page; line[k] is the page line of the block's line k + 1.
struct pageBlock_t {
    std::string text;
    std::vector<int> line;
};

int lineOf(const std::string &page, size_t pos)
{
    int n = 1;
    for (size_t i = 0; i < pos; i++)
        n += page[i] == '\n';
    return n;
}

// Case-insensitive word after white space; the position after it, or npos.
size_t matchWord(const std::string &s, size_t pos, const char *w)
{
    while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos])))
        pos++;
    for (size_t i = 0; w[i] != '\0'; i++, pos++) {
        if (pos >= s.size() || std::tolower(static_cast<unsigned char>(s[pos])) != w[i])
            return std::string::npos;
    }
    return pos;
}

// The blocks of a page; false with *badLine at an unterminated one.
bool cutBlocks(const std::string &page, std::vector<pageBlock_t> *blocks, int *badLine)
{
    size_t pos = 0;
    for (;;) {
        size_t start = page.find("<%", pos);
        if (start == std::string::npos)
            return true;
        size_t b = start + 2;
        while (b < page.size() && std::isspace(static_cast<unsigned char>(page[b])))
            b++;
        if (size_t attr = matchWord(page, b, "language"); attr != std::string::npos) {
            if (size_t script = matchWord(page, attr, "=javascript"); script != std::string::npos)
                b = script;
        }
        size_t end = page.find("%>", b);
        if (end == std::string::npos) {
            *badLine = lineOf(page, start);
            return false;
        }
        pos = end + 2;
        while (b < end && std::isspace(static_cast<unsigned char>(page[b])))
            b++;
        // A backslash before line ends joins the next line with one blank,
        // as the agent does; the line map keeps the page's numbering.
        pageBlock_t block;
        int line = lineOf(page, b);
        block.line.push_back(line);
        for (size_t i = b; i < end; i++) {
            char c = page[i];
            if (c == '\\' && i + 1 < end && (page[i + 1] == '\r' || page[i + 1] == '\n')) {
                block.text += ' ';
                while (i + 1 < end && (page[i + 1] == '\r' || page[i + 1] == '\n'))
                    line += page[++i] == '\n';
                continue;
            }
            block.text += c;
            if (c == '\n')
                block.line.push_back(++line);
        }
        if (!block.text.empty())
            blocks->push_back(block);
    }
}

// The engine's error text with its block line ("At line N") turned into
// the page's line.
std::string pageError(const char *emsg, const pageBlock_t &block)
{
    std::string text = emsg != nullptr ? emsg : "syntax error\n";
    size_t at = text.find("At line ");
    if (at != std::string::npos) {
        size_t digits = at + 8;
        size_t stop = digits;
        while (stop < text.size() && std::isdigit(static_cast<unsigned char>(text[stop])))
            stop++;
        int n = std::atoi(text.c_str() + digits);
        if (n >= 1 && static_cast<size_t>(n) <= block.line.size())
            text.replace(digits, stop - digits, std::to_string(block.line[n - 1]));
    }
    return text;
}

bool endsWith(const char *s, const char *suffix)
{
    size_t n = std::strlen(s), m = std::strlen(suffix);
    return n >= m && std::strcmp(s + n - m, suffix) == 0;
}

// --check of a server page: every block, each in an instance of its own, as
// an instance counts its lines across evaluations (and a check assigns
// nothing a later block could see).
int checkPage(const char *path, const std::string &page)
{
    std::vector<pageBlock_t> blocks;
    int badLine = 0;
    if (!cutBlocks(page, &blocks, &badLine)) {
        std::fprintf(stderr, "%s:%d: unterminated script block (no %%>)\n", path, badLine);
        return EXIT_FAILED;
    }
    int status = 0;
    for (const pageBlock_t &block : blocks) {
        char *emsg = nullptr;
        int eid = ejOpenEngine(-1, -1);
        if (eid < 0) {
            std::fprintf(stderr, "ejeval: out of memory\n");
            return EXIT_FAILED;
        }
        if (ejCheck(eid, block.text.c_str(), &emsg) < 0) {
            std::fprintf(stderr, "%s:%d: %s", path, block.line[0], pageError(emsg, block).c_str());
            status = EXIT_FAILED;
        }
        bfreeSafe(emsg);
        ejCloseEngine(eid);
    }
    return status;
}

// The value of option name at argv[*i], given as "NAME VALUE" (then *i
// moves on to it; a missing one is "") or "NAME=VALUE"; null when argv[*i]
// is another option.
const char *optionValue(const char *name, int argc, char **argv, int *i)
{
    const char *arg = argv[*i];
    size_t len = std::strlen(name);
    if (std::strncmp(arg, name, len) != 0) {
        return nullptr;
    }
    if (arg[len] == '=') {
        return arg + len + 1;
    }
    if (arg[len] != '\0') {
        return nullptr;
    }
    return *i + 1 < argc ? argv[++*i] : "";
}

// The value of a count option: a decimal number of at least 1.
long countOption(const char *name, const char *value)
{
    char *end = nullptr;
    errno = 0;
    long n = std::strtol(value, &end, 10);
    if (*value == '\0' || *end != '\0' || errno != 0 || n < 1) {
        std::string problem = std::string(name) + " needs a number of at least 1, not ";
        usage(problem.c_str(), value);
    }
    return n;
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
        } else if (const char *n = optionValue("--script-steps", argc, argv, &i); n != nullptr) {
            ejSetStepLimit(countOption("--script-steps", n));
        } else if (const char *n = optionValue("--script-memory", argc, argv, &i); n != nullptr) {
            ejSetMemoryLimit(countOption("--script-memory", n));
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
        } else if (std::strcmp(arg, "--version") == 0) {
            std::printf("ejeval %s\n", EK_VERSION);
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
    if (check && endsWith(path, ".asp")) {
        int rc = checkPage(path, script);
        ejCloseEngine(eid);
        bclose();
        return rc;
    }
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
