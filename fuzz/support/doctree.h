// For the fuzz targets that drive a server: a fresh directory under /tmp
// holding one document, "a.txt" ("hello\n"), served by the default handler
// as the default page. The directory, with whatever a target adds to it,
// goes with the process.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "http/webs.h"

inline const char *fuzzServeDocumentTree(const char *name)
{
    static std::string dir;
    std::string pattern = std::string("/tmp/") + name + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        abort();
    dir = pattern;
    atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    });
    if (FILE *f = fopen((dir + "/a.txt").c_str(), "w"); f != nullptr) {
        fputs("hello\n", f);
        fclose(f);
    }
    websSetDefaultDir(dir.c_str());
    websSetDefaultPage("a.txt");
    return dir.c_str();
}
