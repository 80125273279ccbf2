// Shared fixture of the table database and user model tests: a fresh
// allocator, a private product directory, captured traces, and helpers to
// read and write whole files byte for byte.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/uoxa.h"

// The data file of one user "operator" in the group "managers", that group,
// and an access limit on "/"; the password is "15".
inline const char workedExample[] = "TABLE=users\n"
                                    "ROW=0\n"
                                    "name=operator\n"
                                    "password=15\n"
                                    "group=managers\n"
                                    "prot=0\n"
                                    "disable=0\n"
                                    "TABLE=groups\n"
                                    "ROW=0\n"
                                    "name=managers\n"
                                    "priv=7\n"
                                    "method=3\n"
                                    "prot=0\n"
                                    "disable=0\n"
                                    "TABLE=access\n"
                                    "ROW=0\n"
                                    "name=/\n"
                                    "method=3\n"
                                    "secure=0\n"
                                    "group=managers\n";

struct Trace {
    int level;
    std::string text;
};

inline std::vector<Trace> gTraces;

inline void captureTrace(int level, const char *msg)
{
    gTraces.push_back({level, msg});
}

inline bool traced(const std::string &text)
{
    for (const Trace &t : gTraces) {
        if (t.text == text)
            return true;
    }
    return false;
}

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline bool fileExists(const std::string &path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

inline unsigned fileMode(const std::string &path)
{
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0)
        return 0;
    return sb.st_mode & 07777;
}

class ProductDirTest : public ::testing::Test {
protected:
    std::string dir;

    // The allocator and the product directory are set up by the caller of
    // this, after anything (dbOpen, umOpen) that resets the directory.
    void openAllocator()
    {
        ASSERT_EQ(bopen(nullptr, 61440, BA_HEAP_FALLBACK), 0);
        gTraces.clear();
        traceSetHandler(captureTrace);
    }

    void makeDir()
    {
        char tmpl[] = "/tmp/ekdb-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        basicSetProductDir(dir.c_str());
    }

    void removeDir()
    {
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }

    std::string path(const std::string &name) const { return dir + "/" + name; }
};
