// Fails when the page authors' reference and the operator registry disagree:
//   operators_check DOCS_DIR
// Every registered operator needs an entry, a "### " heading in one of the
// DOCS_DIR/*.md files that names it as ^name. An entry for an operator that
// is not registered must say "(not built yet)" in its heading, and one that
// says so must not be registered: once its module is built, the mark goes
// and its examples run.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "engine/expand.h"

namespace {

struct Entry {
    std::string file;
    int line = 0;
    bool not_built = false;
};

bool name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// The ^names of each operator heading.
std::map<std::string, Entry> read_entries(const std::filesystem::path& dir) {
    std::map<std::string, Entry> entries;
    std::vector<std::filesystem::path> files;
    for (const auto& f : std::filesystem::directory_iterator(dir))
        if (f.path().extension() == ".md") files.push_back(f.path());
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        std::ifstream in(path);
        std::string line;
        bool fenced = false;
        for (int number = 1; std::getline(in, line); ++number) {
            if (line.rfind("```", 0) == 0) fenced = !fenced;
            if (fenced || line.rfind("### ", 0) != 0) continue;
            const bool not_built = line.find("(not built yet)") != std::string::npos;
            for (size_t at = line.find('^'); at != std::string::npos; at = line.find('^', at + 1)) {
                size_t end = at + 1;
                while (end < line.size() && name_byte(line[end])) ++end;
                if (end == at + 1) continue;
                std::string name = line.substr(at + 1, end - at - 1);
                if (entries.count(name))
                    std::printf("note: ^%s has a second entry at %s:%d\n", name.c_str(),
                                path.filename().c_str(), number);
                else
                    entries[name] = {path.filename().string(), number, not_built};
            }
        }
    }
    return entries;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: operators_check DOCS_DIR\n");
        return 2;
    }
    const std::map<std::string, Entry> entries = read_entries(argv[1]);
    register_modules();
    std::set<std::string> registered;
    int failures = 0;
    for_each_operator([&](const OperatorEntry& op) {
        registered.insert(op.name);
        auto it = entries.find(op.name);
        if (it == entries.end()) {
            std::printf("FAIL ^%s is registered but the reference has no entry (a \"### ^%s\" heading)\n",
                        op.name, op.name);
            ++failures;
        } else if (it->second.not_built) {
            std::printf("FAIL ^%s is built now: drop \"(not built yet)\" from its heading at %s:%d and "
                        "make its examples run\n",
                        op.name, it->second.file.c_str(), it->second.line);
            ++failures;
        }
    });
    int pending = 0;
    for (const auto& [name, entry] : entries) {
        if (registered.count(name)) continue;
        if (entry.not_built) {
            ++pending;
            continue;
        }
        std::printf("FAIL ^%s has an entry at %s:%d but no such operator is registered\n", name.c_str(),
                    entry.file.c_str(), entry.line);
        ++failures;
    }
    std::printf("%zu operators registered, %zu entries, %d not built yet, %d failures\n",
                registered.size(), entries.size(), pending, failures);
    return failures == 0 && !registered.empty() ? 0 : 1;
}
