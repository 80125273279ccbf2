// umadmin: provisions users, groups and access limits in the web agent's
// data file ("umconfig.txt") from the command line, through the agent's own
// user model, so that an installation can be secured before its web
// interface is exposed.
//
// Each run loads the file, makes one change, and saves it. Passwords are
// read from standard input, never from the command line, where every local
// user could read them in the process list (init --password-file makes one
// and keeps it in a private file instead).
//
// A change is a read-modify-write of the file, so the save lock that every
// saver of the data directory takes is held from before the load to after
// the rename: two runs at once, or a run and the agent's Save, each keep
// the other's change. A running agent notices the new file within a second
// and takes it, unless it holds unsaved changes of its own; then it refuses
// to save them until its administrator loads the file again. A data file of
// which anything does not load is changed by no command but repair, which
// drops what does not load and keeps the old file.

#include <fcntl.h>
#include <getopt.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <algorithm>

#include "users/um.h"
#include "runtime/uoxa.h"

namespace {

constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int ARENA_SIZE = 61440;
constexpr int PASSWORD_MAX = 1024;
// Another run may hold the lock while it waits for a password at a terminal.
constexpr int LOCK_WAIT_MS = 30000;
bool saved = false;

const char usageText[] =
    "usage: umadmin [--data-dir DIR] COMMAND [ARGUMENTS]\n"
    "\n"
    "Works on DIR/umconfig.txt (DIR defaults to the current directory); the\n"
    "passwords in it are scrambled with the key in DIR/umconfig.key, made on\n"
    "first use. Use the directory the agent was given with --data-dir.\n"
    "\n"
    "commands:\n"
    "  list\n"
    "  add-group NAME --priv N --method N [--disabled] [--protected]\n"
    "  add-user NAME --group G [--disabled] [--protected]\n"
    "  passwd NAME\n"
    "  add-limit URL --method N [--group G] [--secure N]\n"
    "  delete-user NAME\n"
    "  delete-group NAME\n"
    "  delete-limit URL\n"
    "  init NAME [--password-file FILE] [--if-empty]\n"
    "  check\n"
    "  repair\n"
    "\n"
    "add-user and passwd read the password from standard input (asked twice\n"
    "on a terminal). --priv is a mask of READ 1, EXECUTE 2, ADMINISTRATE 4;\n"
    "--method is 0 no access, 1 full access, 2 Basic, 3 Digest.\n"
    "\n"
    "init provisions a new installation in one step: the group \"admin\" with\n"
    "every privilege and Digest access, the user NAME in it (password from\n"
    "standard input), and Digest access limits for that group on the\n"
    "management pages (/um/, /home.asp) and the user-management forms, and\n"
    "Digest limits without a group, for every user, on the password page\n"
    "(/um/password.asp) and its form (/goform/ChangePassword). It\n"
    "changes nothing when the data file already holds users, groups or limits.\n"
    "--password-file FILE takes the password from FILE, or, when there is no\n"
    "such file, makes a random one and writes it there (mode 0600) first;\n"
    "--if-empty makes an installation that is already provisioned a success\n"
    "(exit 0, nothing changed).\n"
    "\n"
    "Every command refuses a data file of which anything does not load. check\n"
    "lists each line that does not load (exit 1; 0 when all of it loads);\n"
    "repair writes the file without them, keeping the old one as\n"
    "umconfig.txt.bak.\n"
    "\n"
    "Each change is saved under the lock DIR/data.lock, which the agent's Save\n"
    "form takes too; a running agent takes the change within a second.\n";

// A usage error is one line and where to read more, not the whole text.
const char usageHint[] = "Try 'umadmin --help'\n";

[[noreturn]] void usage(const char *fmt = nullptr, const char *arg = nullptr)
{
    if (fmt != nullptr) {
        std::fprintf(stderr, "umadmin: ");
        std::fprintf(stderr, fmt, arg);
        std::fprintf(stderr, "\n");
    }
    std::fputs(usageHint, stderr);
    std::exit(EXIT_USAGE);
}

#ifndef EK_VERSION
#define EK_VERSION "unknown"
#endif

// Warnings of the database (a file that cannot be written, renamed or
// read) are what an operator needs to see; the rest is diagnostics.
void traceToStderr(int level, const char *msg)
{
    if (level <= 1)
        std::fputs(msg, stderr);
}

// Options after the command word.
struct Options {
    const char *group = nullptr;
    const char *passwordFile = nullptr;
    bool ifEmpty = false;
    long priv = -1;
    long method = -1;
    long secure = 0;
    bool disabled = false;
    bool protect = false;
};

long parseNumber(const char *text, long lo, long hi, const char *option)
{
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) {
        std::fprintf(stderr, "umadmin: %s takes a number from %ld to %ld\n", option, lo, hi);
        std::fputs(usageHint, stderr);
        std::exit(EXIT_USAGE);
    }
    return v;
}

// Which options each command takes.
enum : unsigned {
    O_GROUP = 1,
    O_PRIV = 2,
    O_METHOD = 4,
    O_SECURE = 8,
    O_DISABLED = 16,
    O_PROTECTED = 32,
    O_PASSWORD_FILE = 64,
    O_IF_EMPTY = 128,
};

// How a command takes the data file: loaded whole (every command that
// changes or shows it), or as check and repair look at damage themselves.
enum class Load { Whole, Check, Repair };

struct Command {
    const char *name;
    unsigned options;
    unsigned required;
    int (*run)(const char *name, const Options &opts);
    bool takesName;
    Load load;
    bool asksPassword = false;
};

// ---- Output -----------------------------------------------------------------

// The outcome of a command, one line: done on standard output (exit 0),
// refused on standard error (exit 1) as "umadmin: cannot ...: why".
__attribute__((format(printf, 1, 2))) int ok(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::printf("\n");
    return 0;
}

__attribute__((format(printf, 1, 2))) int refuse(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::fputs("umadmin: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "\n");
    return EXIT_REFUSED;
}

int commit()
{
    if (umCommit(nullptr) != 0)
        return refuse("cannot save the user configuration %s/%s: %s", basicGetProductDir(),
                      UM_DEFAULT_FILE, std::strerror(dbSaveError()));
    saved = true;
    return 0;
}

// ---- Passwords --------------------------------------------------------------

// Reads one line into buf without its line end; false at end of input or
// when the line is too long.
bool readLine(char *buf, int size)
{
    if (std::fgets(buf, size, stdin) == nullptr)
        return false;
    std::size_t len = std::strlen(buf);
    if (len > 0 && buf[len - 1] == '\n')
        buf[--len] = '\0';
    else if (!std::feof(stdin))
        return false;
    if (len > 0 && buf[len - 1] == '\r')
        buf[--len] = '\0';
    return true;
}

bool readSecret(const char *prompt, char *buf, int size)
{
    if (!isatty(STDIN_FILENO))
        return readLine(buf, size);
    // Echo goes off before the prompt shows, so nothing typed after it is
    // echoed or flushed away.
    termios saved;
    bool echoOff = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (echoOff) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::fputs(prompt, stderr);
    bool got = readLine(buf, size);
    if (echoOff)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
    return got;
}

// A command that asks for a password runs twice: first without the lock,
// up to the question, so that no other writer waits while someone types;
// then under the lock with the answer given.
enum class Asking { NO, NOW, ANSWERED } asking = Asking::NO;
char givenPassword[PASSWORD_MAX];

// The new password in buf; on a terminal it is asked for twice. Prints the
// refusal and returns false when there is none or the two differ.
bool readPasswordNow(char *buf, int size);

bool readPassword(char *buf, int size)
{
    if (asking == Asking::ANSWERED) {
        std::snprintf(buf, static_cast<std::size_t>(size), "%s", givenPassword);
        return true;
    }
    if (asking == Asking::NOW) {
        // The first run ends here, without a message, when it got one.
        if (readPasswordNow(givenPassword, sizeof givenPassword))
            asking = Asking::ANSWERED;
        return false;
    }
    return readPasswordNow(buf, size);
}

bool readPasswordNow(char *buf, int size)
{
    if (!readSecret("Password: ", buf, size)) {
        refuse("no password given");
        return false;
    }
    if (!isatty(STDIN_FILENO))
        return true;
    char again[PASSWORD_MAX];
    bool same = readSecret("Confirm password: ", again, sizeof again) &&
                std::strcmp(buf, again) == 0;
    explicit_bzero(again, sizeof again);
    if (!same)
        refuse("the two passwords differ");
    return same;
}

// The check umAddUser makes: a password can be scrambled and read back only
// when it has no white space or control characters.
bool validPassword(const char *pass)
{
    if (*pass == '\0')
        return false;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(pass); *p; p++) {
        if (*p <= ' ' || *p == 0x7F)
            return false;
    }
    return true;
}

bool haveKey()
{
    if (umLoadPasswordKey() == 0)
        return true;
    refuse("cannot read or create the password key file %s/%s",
           basicGetProductDir(), UM_KEY_FILE);
    return false;
}

// ---- Commands -----------------------------------------------------------------

int cmdList(const char *, const Options &)
{
    for (char *g = umGetFirstGroup(); g != nullptr; g = umGetNextGroup(g))
        std::printf("group\t%s\tpriv=%d\tmethod=%d\tprot=%d\tdisable=%d\n", g,
                    umGetGroupPrivilege(g), umGetGroupAccessMethod(g), umGetGroupProtected(g),
                    !umGetGroupEnabled(g));
    for (char *u = umGetFirstUser(); u != nullptr; u = umGetNextUser(u)) {
        const char *group = umGetUserGroup(u);
        std::printf("user\t%s\tgroup=%s\tprot=%d\tdisable=%d\n", u, group ? group : "",
                    umGetUserProtected(u), !umGetUserEnabled(u));
    }
    for (char *a = umGetFirstAccessLimit(); a != nullptr; a = umGetNextAccessLimit(a)) {
        const char *group = umGetAccessLimitGroup(a);
        std::printf("limit\t%s\tmethod=%d\tsecure=%d\tgroup=%s\n", a, umGetAccessLimitMethod(a),
                    umGetAccessLimitSecure(a), group ? group : "");
    }
    return 0;
}

int cmdAddGroup(const char *name, const Options &o)
{
    int rc = umAddGroup(name, static_cast<short>(o.priv), static_cast<accessMeth_t>(o.method),
                        o.protect, o.disabled);
    switch (rc) {
    case UMR_OK:
        break;
    case UMR_EXISTS:
        return refuse("cannot add group \"%s\": it already exists", name);
    case UMR_BAD_NAME:
        return refuse("cannot add group \"%s\": invalid group name", name);
    default:
        return refuse("cannot add group \"%s\": the record could not be written", name);
    }
    if (int c = commit(); c != 0)
        return c;
    return ok("added group \"%s\"", name);
}

int cmdAddUser(const char *name, const Options &o)
{
    // Refusals that need no password come before it is asked for.
    if (umUserExists(name))
        return refuse("cannot add user \"%s\": it already exists", name);
    if (!umGroupExists(o.group))
        return refuse("cannot add user \"%s\": no such group", name);
    if (!haveKey())
        return EXIT_REFUSED;
    char pass[PASSWORD_MAX];
    if (!readPassword(pass, sizeof pass))
        return EXIT_REFUSED;
    int rc = umAddUser(name, pass, o.group, o.protect, o.disabled);
    explicit_bzero(pass, sizeof pass);
    switch (rc) {
    case UMR_OK:
        break;
    case UMR_BAD_NAME:
        return refuse("cannot add user \"%s\": invalid user name", name);
    case UMR_BAD_PASSWORD:
        return refuse("cannot add user \"%s\": invalid password", name);
    case UMR_EXISTS:
        return refuse("cannot add user \"%s\": it already exists", name);
    case UMR_NOT_FOUND:
        return refuse("cannot add user \"%s\": no such group", name);
    default:
        return refuse("cannot add user \"%s\": the record could not be written", name);
    }
    if (int c = commit(); c != 0)
        return c;
    return ok("added user \"%s\"", name);
}

int cmdPasswd(const char *name, const Options &)
{
    if (!umUserExists(name))
        return refuse("cannot change the password of \"%s\": no such user", name);
    if (!haveKey())
        return EXIT_REFUSED;
    char pass[PASSWORD_MAX];
    if (!readPassword(pass, sizeof pass))
        return EXIT_REFUSED;
    // umSetUserPassword stores what it is given; one that could not be read
    // back would lock the user out.
    int rc = validPassword(pass) ? umSetUserPassword(name, pass) : UMR_BAD_PASSWORD;
    explicit_bzero(pass, sizeof pass);
    if (rc == UMR_BAD_PASSWORD)
        return refuse("cannot change the password of \"%s\": invalid password", name);
    if (rc != UMR_OK)
        return refuse("cannot change the password of \"%s\": the record could not be written", name);
    if (int c = commit(); c != 0)
        return c;
    return ok("changed the password of \"%s\"", name);
}

int cmdAddLimit(const char *url, const Options &o)
{
    if (*url == '\0')
        return refuse("cannot add an access limit: no URL given");
    // The model takes any group name; a mistyped one would lock everybody out.
    if (o.group != nullptr && *o.group != '\0' && !umGroupExists(o.group))
        return refuse("cannot add the access limit for [%s]: no such group \"%s\"", url, o.group);
    int rc = umAddAccessLimit(url, static_cast<accessMeth_t>(o.method),
                              static_cast<short>(o.secure), o.group != nullptr ? o.group : "");
    if (rc == UMR_EXISTS)
        return refuse("cannot add the access limit for [%s]: it already exists", url);
    if (rc != UMR_OK)
        return refuse("cannot add the access limit for [%s]: invalid URL", url);
    if (int c = commit(); c != 0)
        return c;
    return ok("added the access limit for [%s]", url);
}

int cmdDeleteUser(const char *name, const Options &)
{
    int rc = umDeleteUser(name);
    if (rc == UMR_PROTECTED)
        return refuse("cannot delete user \"%s\": it is delete-protected", name);
    if (rc == UMR_NOT_FOUND)
        return refuse("cannot delete user \"%s\": no such user", name);
    if (rc != UMR_OK)
        return refuse("cannot delete user \"%s\"", name);
    if (int c = commit(); c != 0)
        return c;
    return ok("deleted user \"%s\"", name);
}

int cmdDeleteGroup(const char *name, const Options &)
{
    int rc = umDeleteGroup(name);
    if (rc == UMR_IN_USE)
        return refuse("cannot delete group \"%s\": it is in use", name);
    if (rc == UMR_PROTECTED)
        return refuse("cannot delete group \"%s\": it is delete-protected", name);
    if (rc == UMR_NOT_FOUND)
        return refuse("cannot delete group \"%s\": no such group", name);
    if (rc != UMR_OK)
        return refuse("cannot delete group \"%s\"", name);
    if (int c = commit(); c != 0)
        return c;
    return ok("deleted group \"%s\"", name);
}

int cmdDeleteLimit(const char *url, const Options &)
{
    if (umDeleteAccessLimit(url) != UMR_OK)
        return refuse("cannot delete the access limit for [%s]: there is none", url);
    if (int c = commit(); c != 0)
        return c;
    return ok("deleted the access limit for [%s]", url);
}

// What init protects: the management pages and every user-management form.
constexpr const char *INIT_GROUP = "admin";
constexpr const char *initLimits[] = {
    "/um/",
    "/home.asp",
    "/goform/AddUser",
    "/goform/DeleteUser",
    "/goform/DisplayUser",
    "/goform/AddGroup",
    "/goform/DeleteGroup",
    "/goform/AddAccessLimit",
    "/goform/DeleteAccessLimit",
    "/goform/SaveUserManagement",
    "/goform/LoadUserManagement",
    "/goform/SetUserEnabled",
    "/goform/SetUserGroup",
    "/goform/ResetPassword",
};
// What every user may use, whatever their group: their own password's page
// and form (limits without a group; the more specific name wins over /um/).
constexpr const char *initUserLimits[] = {
    "/um/password.asp",
    "/goform/ChangePassword",
};
constexpr std::size_t INIT_LIMIT_COUNT =
    sizeof initLimits / sizeof initLimits[0] + sizeof initUserLimits / sizeof initUserLimits[0];

// A new random password: letters and digits, taken without bias.
bool makePassword(char *buf, int size)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr int LENGTH = 24; // about 143 bits
    if (size <= LENGTH)
        return false;
    int n = 0;
    while (n < LENGTH) {
        unsigned char bytes[64];
        if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
            return false;
        for (unsigned char b : bytes) {
            if (b < 248 && n < LENGTH) // 248 = 4 * 62
                buf[n++] = alphabet[b % 62];
        }
    }
    buf[n] = '\0';
    explicit_bzero(buf + n, static_cast<std::size_t>(size - n));
    return true;
}

// The password of init --password-file: the file's first line when the
// file is there; else a new one, written there (mode 0600, never replaced)
// before it is used, so it is never lost to a save that failed.
bool passwordFromFile(const char *file, char *buf, int size)
{
    int fd = open(file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        ssize_t n = read(fd, buf, static_cast<std::size_t>(size - 1));
        close(fd);
        buf[n > 0 ? n : 0] = '\0';
        buf[std::strcspn(buf, "\r\n")] = '\0';
        if (n > 0 && validPassword(buf))
            return true;
        explicit_bzero(buf, static_cast<std::size_t>(size));
        refuse("cannot use the password file %s: it holds no valid password", file);
        return false;
    }
    if (errno != ENOENT) {
        refuse("cannot read the password file %s: %s", file, std::strerror(errno));
        return false;
    }
    if (!makePassword(buf, size)) {
        refuse("cannot make a password: no random source");
        return false;
    }
    fd = open(file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool written = fd >= 0 && fchmod(fd, 0600) == 0;
    if (written) {
        std::size_t len = std::strlen(buf);
        buf[len] = '\n';
        written = write(fd, buf, len + 1) == static_cast<ssize_t>(len + 1) && fsync(fd) == 0;
        buf[len] = '\0';
    }
    int saved = errno;
    if (fd >= 0 && close(fd) != 0)
        written = false;
    if (!written) {
        if (fd >= 0)
            unlink(file);
        explicit_bzero(buf, static_cast<std::size_t>(size));
        refuse("cannot write the password file %s: %s", file, std::strerror(saved));
    }
    return written;
}

int cmdInit(const char *name, const Options &o)
{
    if (umGetFirstUser() != nullptr || umGetFirstGroup() != nullptr ||
        umGetFirstAccessLimit() != nullptr) {
        // Said at every start of the unit, so the journal always names it.
        if (o.ifEmpty && o.passwordFile != nullptr && access(o.passwordFile, F_OK) == 0)
            return ok("The user configuration is not empty; init changes nothing (the first "
                      "administrator's password is in %s).", o.passwordFile);
        if (o.ifEmpty)
            return ok("The user configuration is not empty; init changes nothing.");
        return refuse("ERROR: The user configuration is not empty; init changes nothing.");
    }
    if (!haveKey())
        return EXIT_REFUSED;
    char pass[PASSWORD_MAX];
    bool got = o.passwordFile != nullptr ? passwordFromFile(o.passwordFile, pass, sizeof pass)
                                         : readPassword(pass, sizeof pass);
    if (!got)
        return EXIT_REFUSED;
    int rc = umAddGroup(INIT_GROUP, PRIVILEGE_READ | PRIVILEGE_EXECUTE | PRIVILEGE_ADMINISTRATE,
                        AM_DIGEST, 1, 0);
    if (rc == UMR_OK)
        rc = umAddUser(name, pass, INIT_GROUP, 1, 0);
    explicit_bzero(pass, sizeof pass);
    if (rc == UMR_BAD_NAME)
        return refuse("Unable to add user, \"%s\".  %s", name, "Invalid user name.");
    if (rc == UMR_BAD_PASSWORD)
        return refuse("Unable to add user, \"%s\".  %s", name, "Invalid password.");
    for (const char *url : initLimits) {
        if (rc == UMR_OK)
            rc = umAddAccessLimit(url, AM_DIGEST, 0, INIT_GROUP);
    }
    for (const char *url : initUserLimits) {
        if (rc == UMR_OK)
            rc = umAddAccessLimit(url, AM_DIGEST, 0, "");
    }
    if (rc != UMR_OK)
        return refuse("ERROR: Unable to provision the user configuration.");
    if (int c = commit(); c != 0)
        return c;
    if (o.passwordFile != nullptr)
        return ok("Administrator \"%s\" in group \"%s\" with Digest access limits on %zu URLs "
                  "was provisioned; the password is in %s (mode 0600).", name, INIT_GROUP,
                  INIT_LIMIT_COUNT, o.passwordFile);
    return ok("Administrator \"%s\" in group \"%s\" with Digest access limits on %zu URLs was "
              "provisioned.", name, INIT_GROUP, INIT_LIMIT_COUNT);
}

// ---- Damage -------------------------------------------------------------------

// What the checked load of the data file reported, in line order.
struct Problem {
    int line;
    std::string reason;
};
std::vector<Problem> problems;
bool dataMissing = false; // no data file at all: a fresh installation

void collectProblem(void *, int line, const char *reason)
{
    problems.push_back({line, reason});
}

void sortProblems()
{
    std::stable_sort(problems.begin(), problems.end(),
                     [](const Problem &a, const Problem &b) { return a.line < b.line; });
}

std::string dataPath()
{
    return std::string(basicGetProductDir()) + "/" + UM_DEFAULT_FILE;
}

void listProblems(FILE *out)
{
    for (const Problem &p : problems)
        std::fprintf(out, "umadmin: %s: line %d: %s\n", dataPath().c_str(), p.line,
                     p.reason.c_str());
}

int countRows(char *(*first)(), char *(*next)(const char *))
{
    int n = 0;
    for (char *e = first(); e != nullptr; e = next(e))
        n++;
    return n;
}

int cmdCheck(const char *, const Options &)
{
    if (dataMissing)
        return ok("%s: there is no data file yet; nothing to check", dataPath().c_str());
    if (problems.empty())
        return ok("%s loads whole: %d users, %d groups, %d access limits", dataPath().c_str(),
                  countRows(umGetFirstUser, umGetNextUser),
                  countRows(umGetFirstGroup, umGetNextGroup),
                  countRows(umGetFirstAccessLimit, umGetNextAccessLimit));
    listProblems(stderr);
    if (problems.front().line == 0)
        return refuse("%s cannot be read; repair cannot help: put it right or move it aside",
                      dataPath().c_str());
    return refuse("%s does not load whole (%zu problem%s); umadmin repair writes it without "
                  "what does not load and keeps the old file as %s.bak", dataPath().c_str(),
                  problems.size(), problems.size() == 1 ? "" : "s", dataPath().c_str());
}

int cmdRepair(const char *, const Options &)
{
    if (dataMissing)
        return ok("%s: there is no data file yet; nothing to repair", dataPath().c_str());
    if (problems.empty())
        return ok("%s loads whole; nothing to repair", dataPath().c_str());
    if (problems.front().line == 0) {
        listProblems(stderr);
        return refuse("cannot repair %s: it cannot be read; put it right or move it aside",
                      dataPath().c_str());
    }
    for (const Problem &p : problems)
        std::printf("left out line %d: %s\n", p.line, p.reason.c_str());
    if (int c = commit(); c != 0)
        return c;
    return ok("repaired %s (%zu problem%s left out); the old file is kept as %s.bak",
              dataPath().c_str(), problems.size(), problems.size() == 1 ? "" : "s",
              dataPath().c_str());
}

constexpr Command commands[] = {
    {"list", 0, 0, cmdList, false, Load::Whole},
    {"add-group", O_PRIV | O_METHOD | O_DISABLED | O_PROTECTED, O_PRIV | O_METHOD, cmdAddGroup,
     true, Load::Whole},
    {"add-user", O_GROUP | O_DISABLED | O_PROTECTED, O_GROUP, cmdAddUser, true, Load::Whole, true},
    {"passwd", 0, 0, cmdPasswd, true, Load::Whole, true},
    {"add-limit", O_METHOD | O_GROUP | O_SECURE, O_METHOD, cmdAddLimit, true, Load::Whole},
    {"delete-user", 0, 0, cmdDeleteUser, true, Load::Whole},
    {"delete-group", 0, 0, cmdDeleteGroup, true, Load::Whole},
    {"delete-limit", 0, 0, cmdDeleteLimit, true, Load::Whole},
    {"init", O_PASSWORD_FILE | O_IF_EMPTY, 0, cmdInit, true, Load::Whole, true},
    {"check", 0, 0, cmdCheck, false, Load::Check},
    {"repair", 0, 0, cmdRepair, false, Load::Repair},
};

const Command *findCommand(const char *name)
{
    for (const Command &c : commands) {
        if (std::strcmp(c.name, name) == 0)
            return &c;
    }
    return nullptr;
}

// Loads the data file, which only check and repair may find damaged: no
// command changes or shows less than the file holds. A missing file is an
// empty model.
bool loadModel(Load how)
{
    char *path = dbProductPath(UM_DEFAULT_FILE);
    if (path == nullptr) {
        refuse("cannot load the user configuration: data directory name too long");
        return false;
    }
    bfree(path);
    problems.clear(); // a command that asks for a password loads twice
    int rc = how == Load::Repair ? umRestoreChecked(UM_DEFAULT_FILE, collectProblem, nullptr)
                                 : umReload(UM_DEFAULT_FILE, collectProblem, nullptr);
    sortProblems();
    dataMissing = rc == DBL_MISSING;
    if (rc != DBL_DAMAGED || how != Load::Whole)
        return true;
    const Problem &first = problems.front();
    if (first.line == 0)
        refuse("cannot load the user configuration %s: %s", dataPath().c_str(),
               first.reason.c_str());
    else
        refuse("cannot load the user configuration %s: line %d did not load: %s; umadmin check "
               "lists every such line, umadmin repair drops them (keeping the old file as %s.bak)",
               dataPath().c_str(), first.line, first.reason.c_str(), UM_DEFAULT_FILE);
    return false;
}

// Users stored without their key file: no command may go on, since the
// first one that needs the key would make a new one and garble every stored
// password.
bool keyLost()
{
    if (!umPasswordKeyLost())
        return false;
    refuse("cannot use %s/%s: it holds users but its password key file %s/%s is missing; "
           "restore the key file beside it.",
           basicGetProductDir(), UM_DEFAULT_FILE, basicGetProductDir(), UM_KEY_FILE);
    return true;
}

// A data directory that is missing, not a directory or unreadable would
// read as an empty configuration (and "list" would say nothing): refused
// before any command looks at it.
bool dataDirUsable(const char *dir)
{
    struct stat st;
    if (stat(dir, &st) != 0)
        return refuse("cannot use the data directory %s: %s", dir, std::strerror(errno)), false;
    if (!S_ISDIR(st.st_mode))
        return refuse("cannot use the data directory %s: not a directory", dir), false;
    if (access(dir, R_OK | X_OK) != 0)
        return refuse("cannot read the data directory %s: %s", dir, std::strerror(errno)), false;
    return true;
}

int run(int argc, char **argv)
{
    const char *dataDir = nullptr;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (std::strcmp(argv[i], "--data-dir") == 0 && i + 1 < argc)
            dataDir = argv[++i];
        else if (std::strncmp(argv[i], "--data-dir=", 11) == 0)
            dataDir = argv[i] + 11;
        else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(usageText, stdout);
            std::exit(0);
        } else if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("umadmin %s\n", EK_VERSION);
            std::exit(0);
        }
        else
            usage("unknown option: %s", argv[i]);
    }
    if (i >= argc)
        usage("no command given");
    const Command *cmd = findCommand(argv[i]);
    if (cmd == nullptr)
        usage("unknown command: %s", argv[i]);
    i++;

    const char *name = nullptr;
    if (cmd->takesName) {
        if (i >= argc)
            usage("%s needs a name", cmd->name);
        name = argv[i++];
    }

    static const option longOptions[] = {
        {"group", required_argument, nullptr, O_GROUP},
        {"priv", required_argument, nullptr, O_PRIV},
        {"method", required_argument, nullptr, O_METHOD},
        {"secure", required_argument, nullptr, O_SECURE},
        {"disabled", no_argument, nullptr, O_DISABLED},
        {"protected", no_argument, nullptr, O_PROTECTED},
        {"password-file", required_argument, nullptr, O_PASSWORD_FILE},
        {"if-empty", no_argument, nullptr, O_IF_EMPTY},
        {nullptr, 0, nullptr, 0},
    };
    Options opts;
    unsigned given = 0;
    // getopt_long scans argv from optind; the command word and name are
    // already consumed.
    optind = i;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "+", longOptions, nullptr)) != -1) {
        unsigned bit = static_cast<unsigned>(c);
        if (c == '?' || c == ':' || (cmd->options & bit) == 0)
            usage("%s: unknown or incomplete option", cmd->name);
        given |= bit;
        switch (bit) {
        case O_GROUP:
            opts.group = optarg;
            break;
        case O_PRIV:
            opts.priv = parseNumber(optarg, 0, 7, "--priv");
            break;
        case O_METHOD:
            opts.method = parseNumber(optarg, AM_NONE, AM_DIGEST, "--method");
            break;
        case O_SECURE:
            opts.secure = parseNumber(optarg, SHRT_MIN, SHRT_MAX, "--secure");
            break;
        case O_DISABLED:
            opts.disabled = true;
            break;
        case O_PROTECTED:
            opts.protect = true;
            break;
        case O_PASSWORD_FILE:
            opts.passwordFile = optarg;
            break;
        case O_IF_EMPTY:
            opts.ifEmpty = true;
            break;
        }
    }
    if (optind < argc)
        usage("unexpected argument: %s", argv[optind]);
    for (const option *o = longOptions; o->name != nullptr; o++) {
        if ((cmd->required & static_cast<unsigned>(o->val)) != 0 &&
            (given & static_cast<unsigned>(o->val)) == 0) {
            std::fprintf(stderr, "umadmin: %s needs --%s\n", cmd->name, o->name);
            usage();
        }
    }

    if (!dataDirUsable(dataDir != nullptr ? dataDir : "."))
        return EXIT_REFUSED;
    bopen(nullptr, ARENA_SIZE, BA_HEAP_FALLBACK);
    traceSetHandler(traceToStderr);
    umOpen();
    // Opening the model resets the product directory.
    if (dataDir != nullptr)
        basicSetProductDir(dataDir);
    int rc = EXIT_REFUSED;
    bool go = true;
    // A password taken from a file needs no question: one run, locked.
    if (cmd->asksPassword && opts.passwordFile == nullptr) {
        // The refusals that need no password, then the question, unlocked.
        asking = Asking::NOW;
        go = loadModel(cmd->load) && !keyLost() && cmd->run(name, opts) != 0 &&
             asking == Asking::ANSWERED;
        // The key is read again under the lock, as another run may have
        // just made the file.
        umClearPasswordKey();
    }
    // Every command but list may save what it loads, so the lock comes first.
    bool locked = false;
    if (go && cmd->run != cmdList) {
        locked = dbLockData(LOCK_WAIT_MS) == 0;
        if (!locked)
            refuse("cannot lock the user configuration %s/%s: %s", basicGetProductDir(),
                   DB_LOCK_FILE,
                   errno == EWOULDBLOCK ? "another program kept it locked for 30 s"
                                        : std::strerror(errno));
        go = locked;
    }
    if (go && loadModel(cmd->load))
        rc = cmd->load != Load::Check && keyLost() ? EXIT_REFUSED : cmd->run(name, opts);
    if (locked)
        dbUnlockData();
    explicit_bzero(givenPassword, sizeof givenPassword);
    if (rc == 0 && saved)
        std::printf("A running agent takes the change within a second.\n");
    umClose();
    bclose();
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    return run(argc, argv);
}
