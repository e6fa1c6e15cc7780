// The result cache: ^cache[key;body] keeps the expansion of a body in a file
// below ./cache/ and serves it from there on later requests.
//
// Entries are written to a temporary file and renamed into place, and read
// with the size taken from the opened file after the lock: a reader then
// sees either no entry or a whole one, never the empty file of a writer
// that has created it but not yet filled it.

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/escape.h"
#include "engine/expand.h"
#include "engine/text.h"

namespace {

/*
** Letters, digits, "_" and "/" stay, a space becomes "~", any other byte
** "-XX". "." is always encoded, so no key leaves the cache directory; "/"
** makes subdirectories.
*/
std::string cache_file_name(std::string_view key) {
    std::string path = "./cache/";
    for (char c : key) {
        unsigned char u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' ||
            u == '/') {
            path.push_back(c);
        } else if (u == ' ') {
            path.push_back('~');
        } else {
            path += str_format("-%02X", u);
        }
    }
    return path + "_";
}


// Missing directories of the path, from the left; existing ones fail quietly.
void make_directories(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), 0775);
}

// Errors are ignored: the page still gets the expanded body.
void write_entry(const std::string& path, std::string_view text) {
    make_directories(path);
    std::string temp = path + ".XXXXXX";  // "." never occurs in an entry name
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return;
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);  // as an entry created by open() would be
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    bool complete = done == text.size();
    if (::close(fd) != 0) complete = false;
    if (!complete || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

/*
** ^cache[key;body]: the stored text of the key, or the expanded body, which
** is then stored. ^cache[key] removes the entry. Further arguments are
** ignored.
*/
void op_cache(Args& a, std::string& out) {
    std::string key;
    {
        with_escape_mode none(MODE_NONE);
        key = expand(a[0]);
    }
    std::string path = cache_file_name(key);
    if (a.argc == 1) {
        remove_file(path);
        return;
    }
    if (std::optional<std::string> stored = read_file(path, false, true)) {
        out += *stored;
        return;
    }
    const size_t start = out.size();
    expand_into(a[1], out);
    write_entry(path, std::string_view(out).substr(start));
}

const OperatorEntry OPERATORS[] = {
    {"cache", op_cache, 0, UNEXPANDED | FILES},
};

}  // namespace

void register_cache() { register_operators(OPERATORS); }
