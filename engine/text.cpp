// Text, file and process routines.

#include "engine/text.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "driver/state.h"

extern char** environ;

bool str_starts(std::string_view h, std::string_view n) {
    return h.find(n) == 0;
}

bool str_ends(std::string_view h, std::string_view n) {
    size_t p = h.find(n);
    if (p == std::string_view::npos) return false;
    if (n.empty()) return h.empty();
    return p + n.size() == h.size();
}

int str_to_int(std::string_view s) {
    // atoi, which is strtol(s, nullptr, 10) made an int: C blanks, a sign,
    // digits; past the long range the nearest long. from_chars reads the
    // digits without the copy that a C string needed.
    s = cut_at_nul(s);
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    if (i < s.size() && s[i] == '+' && (i + 1 == s.size() || s[i + 1] != '-')) ++i;
    const char* begin = s.data() + i;
    long value = 0;
    const std::from_chars_result r = std::from_chars(begin, s.data() + s.size(), value);
    if (r.ec == std::errc::result_out_of_range) value = *begin == '-' ? LONG_MIN : LONG_MAX;
    return static_cast<int>(value);
}

bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string str_sub(std::string_view s, size_t pos, size_t n) {
    if (pos > s.size()) pos = s.size();
    return std::string(s.substr(pos, n));
}

std::string str_format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int len = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out;
    if (len > 0) {
        out.resize(static_cast<size_t>(len));
        std::vsnprintf(out.data(), out.size() + 1, fmt, ap2);
    }
    va_end(ap2);
    return out;
}

void ascii_upper(std::string& s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

bool str_next_field(Cursor& cur, char c, std::string_view& field) {
    if (cur.null) return false;
    size_t p = cur.text.find(c);
    if (p == std::string_view::npos) {
        cur.null = true;
        if (cur.text.empty()) return false;
        field = cur.text;
        cur.text = {};
        return true;
    }
    field = cur.text.substr(0, p);
    cur.text.remove_prefix(p + 1);
    return true;
}

bool str_take(Cursor& cur, char c, std::string_view& token) {
    if (cur.null) return false;
    size_t p = cur.text.find(c);
    if (p == std::string_view::npos) {
        token = cur.text;
        cur.text = {};
        cur.null = true;
        return true;
    }
    token = cur.text.substr(0, p);
    cur.text.remove_prefix(p + 1);
    return true;
}

bool str_cut_last_str(std::string_view s, std::string_view sep, std::string_view& head,
                      std::string_view& tail) {
    size_t p = s.rfind(sep);
    if (sep.empty() || p == std::string_view::npos) {
        head = s;
        return false;
    }
    head = s.substr(0, p);
    tail = s.substr(p + sep.size());
    return true;
}

std::string& strip_comments(std::string& text, bool drop_empty_lines) {
    char* const s = text.data();
    const size_t n = text.size();
    size_t w = 0;
    if (std::memchr(s, '\r', n) == nullptr) {
        // Line by line: a line starting with "#" goes with its line feed, an
        // empty one loses its line feed when asked; the rest moves up whole.
        for (size_t r = 0; r < n;) {
            const char* nl = static_cast<const char*>(std::memchr(s + r, '\n', n - r));
            const size_t end = nl ? static_cast<size_t>(nl - s) : n;
            const size_t next = nl ? end + 1 : n;
            if (s[r] == '#' || (drop_empty_lines && end == r)) {
                r = next;
                continue;
            }
            if (w != r) std::memmove(s + w, s + r, next - r);
            w += next - r;
            r = next;
        }
        text.resize(w);
        return text;
    }
    // CR bytes go wherever they are, so a line's start is only known byte by byte.
    bool at_line_start = true, in_comment = false;
    for (size_t r = 0; r < n; ++r) {
        char c = s[r];
        if (c == '\r') continue;
        if (c == '\n') {
            if (!drop_empty_lines) at_line_start = false;
            if (!at_line_start && !in_comment) s[w++] = c;
            in_comment = false;
            at_line_start = true;
            continue;
        }
        if (c == '#' && at_line_start) in_comment = true;
        at_line_start = false;
        if (!in_comment) s[w++] = c;
    }
    text.resize(w);
    return text;
}

namespace {

// The name after the last "/" (trailing slashes ignored).
std::string_view last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string parent_of(const std::string& real) {
    size_t slash = real.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : real.substr(0, slash);
}

// The path with ".", ".." and symbolic links resolved, also where its last
// components do not exist yet (a file about to be made): what exists is
// resolved by the system, the rest is taken as written, and a dangling
// link counts as where it points.
std::optional<std::string> real_location(const std::string& path, int depth = 0) {
    if (path.empty() || depth > 40) return std::nullopt;
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) != nullptr) return std::string(buf);
    if (errno != ENOENT) return std::nullopt;
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    std::optional<std::string> parent = real_location(dir, depth + 1);
    if (!parent) return std::nullopt;
    if (name == "." || name.empty()) return parent;
    if (name == "..") return parent_of(*parent);
    std::string joined = (*parent == "/" ? std::string() : *parent) + "/" + name;
    ssize_t n = ::readlink(joined.c_str(), buf, sizeof buf - 1);
    if (n < 0) return joined;
    std::string target(buf, static_cast<size_t>(n));
    return real_location(target[0] == '/' ? target : *parent + "/" + target, depth + 1);
}

// The directories of VESTRA_BASEDIR, resolved; none when it is not set. The
// setting is read at each use, so what the profile sets counts.
std::optional<std::vector<std::string>> base_directories() {
    const char* setting = std::getenv("VESTRA_BASEDIR");
    if (setting == nullptr || *setting == '\0') return std::nullopt;
    std::vector<std::string> dirs;
    Cursor cur(setting);
    std::string_view entry;
    char buf[PATH_MAX];
    // A directory that does not exist admits nothing; with none left,
    // nothing is admitted.
    while (str_take(cur, ':', entry))
        if (!entry.empty() && ::realpath(std::string(entry).c_str(), buf) != nullptr)
            dirs.emplace_back(buf);
    return dirs;
}

bool inside(const std::string& real, const std::string& dir) {
    if (real.compare(0, dir.size(), dir) != 0) return false;
    return real.size() == dir.size() || dir == "/" || real[dir.size()] == '/';
}

// The program's own stores below its working directory (the result cache,
// the chat files) are named by the program, never by a page: pages name
// files below DOCUMENT_ROOT or the page's directory, which are absolute.
bool own_store(std::string_view path) {
    if (path.empty() || path[0] == '/') return false;
    for (size_t pos = 0; pos <= path.size();) {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(pos, end - pos) == "..") return false;
        pos = end + 1;
    }
    return true;
}

}  // namespace

int file_access_error(const std::string& path, FileUse use) {
    if (use == FileUse::WRITE) {
        // Macro files are code: no page may make or replace one, also not
        // through a link that leads to one.
        auto is_macro_file = [](std::string_view name) {
            return name == "_macro.cfg" || name == "_vestra.cfg";
        };
        if (is_macro_file(last_component(path))) return EACCES;
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            std::optional<std::string> real = real_location(path);
            if (real && is_macro_file(last_component(*real))) return EACCES;
        }
    }
    // The confinement is for what operators reach: the profile, the site
    // macros and the page itself are read before any operator runs.
    if (g_state.call_depth == 0 || own_store(path)) return 0;
    std::optional<std::vector<std::string>> dirs = base_directories();
    if (!dirs) return 0;
    std::optional<std::string> real = real_location(path);
    if (real)
        for (const std::string& dir : *dirs)
            if (inside(*real, dir)) return 0;
    return EACCES;
}

int open_file(const std::string& path, int flags, mode_t mode) {
    bool writing = (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
    if (int err = file_access_error(path, writing ? FileUse::WRITE : FileUse::READ)) {
        errno = err;
        return -1;
    }
    return ::open(path.c_str(), flags | O_CLOEXEC, mode);
}

int stat_file(const std::string& path, struct stat& st) {
    if (int err = file_access_error(path, FileUse::READ)) {
        errno = err;
        return -1;
    }
    return ::stat(path.c_str(), &st);
}

namespace {

// Opens a file for reading the one way every reader here does: through the
// file gate, regular files only (checked before anything could block, so a
// FIFO or device beside the page is unreadable rather than a read that never
// ends, and again once open), under a shared lock, or the exclusive one with
// `lock` (a writer holds the exclusive lock while it rewrites, so what is
// read is the whole old text or the whole new). st describes the open file,
// taken once the lock is held. -1 with errno on failure: EISDIR for a
// directory, EINVAL for another file that is no regular one.
int open_for_reading(const std::string& path, bool lock, struct stat& st) {
    auto not_regular = [&st] {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    };
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    if (stat_file(path, st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) return not_regular();
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    ::flock(fd, lock ? LOCK_EX : LOCK_SH);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // replaced since the stat
        const int err = errno;
        const bool regular = S_ISREG(st.st_mode);
        ::close(fd);
        if (!regular) return not_regular();
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace

std::optional<std::string> read_file_bytes(const std::string& path, bool lock) {
    struct stat st;
    int fd = open_for_reading(path, lock, st);
    if (fd < 0) return std::nullopt;
    std::string buf(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    int err = 0;
    while (got < buf.size()) {
        ssize_t r = ::read(fd, buf.data() + got, buf.size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) err = errno;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    buf.resize(got);
    ::close(fd);  // lets go of the lock too
    // A failed read is an unreadable file, not an empty one.
    if (err) {
        errno = err;
        return std::nullopt;
    }
    return buf;
}

bool read_file_lines(const std::string& path, bool drop_empty_lines, bool lock, LineTaker take) {
    struct stat st;
    int fd = open_for_reading(path, lock, st);
    if (fd < 0) return false;
    bool failed = false;
    size_t left = failed ? 0 : static_cast<size_t>(st.st_size);
    // strip_comments line by line: carriage returns go wherever they are,
    // then a line starting with "#" goes, and an empty one when asked.
    std::string without_cr;
    // Most files have no carriage return at all: a piece without one spares
    // its lines the search (a line begun in an earlier piece is searched).
    auto line_of = [&](std::string_view line, bool ended, bool may_have_cr) {
        if (may_have_cr && std::memchr(line.data(), '\r', line.size()) != nullptr) {
            without_cr.assign(line);
            std::erase(without_cr, '\r');
            line = without_cr;
        }
        if (!line.empty() && line[0] == '#') return;
        if (line.empty() && (drop_empty_lines || !ended)) return;
        take(line, ended);
    };
    std::string pending;  // a line begun in an earlier piece
    bool cut = false;     // past a NUL byte: the text has ended, the file is read on
    char buffer[1 << 16];
    while (left > 0) {
        ssize_t r = ::read(fd, buffer, std::min(left, sizeof buffer));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) failed = true;
        if (r <= 0) break;
        left -= static_cast<size_t>(r);
        if (cut) continue;
        std::string_view piece(buffer, static_cast<size_t>(r));
        if (const void* nul = std::memchr(piece.data(), '\0', piece.size())) {
            piece = piece.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - buffer));
            cut = true;
        }
        const bool crs = std::memchr(piece.data(), '\r', piece.size()) != nullptr;
        for (size_t nl; (nl = piece.find('\n')) != std::string_view::npos;
             piece.remove_prefix(nl + 1)) {
            if (pending.empty()) {
                line_of(piece.substr(0, nl), true, crs);
            } else {
                pending.append(piece.substr(0, nl));
                line_of(pending, true, true);
                pending.clear();
            }
        }
        pending.append(piece);
    }
    ::close(fd);  // lets go of the lock too
    if (failed) return false;
    if (!pending.empty()) line_of(pending, false, true);
    return true;
}

std::optional<std::string> read_file(const std::string& path, bool drop_empty_lines, bool lock) {
    std::optional<std::string> buf = read_file_bytes(path, lock);
    if (!buf) return buf;
    size_t nul = buf->find('\0');
    if (nul != std::string::npos) buf->resize(nul);
    strip_comments(*buf, drop_empty_lines);
    return buf;
}

bool file_stat(const std::string& path, struct stat& st) {
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool file_readable(const std::string& path) {
    return !path.empty() && ::access(path.c_str(), R_OK) == 0;
}

FileReader::~FileReader() {
    if (fd_ >= 0) ::close(fd_);
}

bool FileReader::open(const std::string& path) {
    if (fd_ >= 0) ::close(fd_);
    pos_ = len_ = 0;
    struct stat st;
    fd_ = open_for_reading(path, false, st);
    return fd_ >= 0;
}

bool FileReader::fill() {
    if (fd_ < 0) return false;
    ssize_t r;
    do r = ::read(fd_, buf_, sizeof buf_);
    while (r < 0 && errno == EINTR);
    pos_ = 0;
    len_ = r > 0 ? static_cast<size_t>(r) : 0;
    return len_ > 0;
}

size_t FileReader::read(unsigned char* to, size_t n) {
    size_t done = 0;
    while (done < n) {
        if (pos_ == len_ && !fill()) break;
        size_t k = std::min(n - done, len_ - pos_);
        std::memcpy(to + done, buf_ + pos_, k);
        pos_ += k;
        done += k;
    }
    return done;
}

std::string control_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) out += str_format("\\x%02x", c);
        else out.push_back(static_cast<char>(c));
    }
    return out;
}

std::string errno_text(int err) {
    return std::string(std::strerror(err)) + "(#" + std::to_string(err) + ")";
}

namespace {

// 0 or the error of the first failing write.
int write_all_errno(int fd, std::string_view text) {
    for (size_t done = 0; done < text.size();) {
        ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return w < 0 ? errno : EIO;
        done += static_cast<size_t>(w);
    }
    return 0;
}

// A new file appears whole: written beside it under a hidden name and
// renamed into place, so no reader ever finds it empty or half-written.
std::string create_whole(const std::string& path, std::string_view text) {
    size_t slash = path.rfind('/');
    std::string temp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
                       ".vestra-new.XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return errno_text(errno);
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);  // as a file made by open() would be
    int err = write_all_errno(fd, text);
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) ::unlink(temp.c_str());
    return err ? errno_text(err) : std::string();
}

}  // namespace

std::string write_file(const std::string& path, std::string_view text, bool lock) {
    (void)lock;  // every rewrite holds the exclusive lock that readers wait for
    if (path.empty()) return "no filename specified";
    if (int err = file_access_error(path, FileUse::WRITE)) return errno_text(err);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return create_whole(path, text);
    if (::access(path.c_str(), F_OK) != 0) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0) ::close(fd);
    }
    int fd = -1;
    if (::access(path.c_str(), R_OK | W_OK) != 0 ||
        (fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0)
        return errno_text(errno);
    // A FIFO or a device is no file to rewrite (a FIFO would block the
    // writer once full).
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return errno_text(EINVAL);
    }
    // The existing file is rewritten in place (its links, owner and mode
    // stay) under the exclusive lock, which readers wait for; concurrent
    // writers take turns, so each leaves a whole file.
    ::flock(fd, LOCK_EX);
    int err = write_all_errno(fd, text);
    off_t length = err ? ::lseek(fd, 0, SEEK_CUR) : static_cast<off_t>(text.size());
    if (::ftruncate(fd, length < 0 ? 0 : length) != 0 && err == 0) err = errno;
    ::flock(fd, LOCK_UN);
    ::close(fd);
    // A short write would silently lose data: report it.
    return err ? errno_text(err) : std::string();
}


std::string update_file(const std::string& path, bool drop_empty_lines,
                        const std::function<bool(std::string&)>& change) {
    if (path.empty()) return "no filename specified";
    int fd = open_file(path, O_RDWR | O_CREAT | O_NONBLOCK, 0666);
    if (fd < 0) return errno_text(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // a FIFO would never end
        ::close(fd);
        return errno_text(EINVAL);
    }
    ::flock(fd, LOCK_EX);
    std::string text;
    int err = 0;
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) err = errno;
        if (r <= 0) break;
        text.append(buf, static_cast<size_t>(r));
    }
    if (err == 0) {
        size_t nul = text.find('\0');
        if (nul != std::string::npos) text.resize(nul);
        strip_comments(text, drop_empty_lines);
        if (change(text)) {
            if (::lseek(fd, 0, SEEK_SET) != 0) err = errno;
            if (err == 0) err = write_all_errno(fd, text);
            if (err == 0 && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) err = errno;
        }
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return err ? errno_text(err) : std::string();
}

std::string append_file(const std::string& path, std::string_view text, bool lock) {
    if (path.empty()) return "no filename specified";
    int fd = open_file(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0666);
    if (fd < 0) return errno_text(errno);
    if (lock) ::flock(fd, LOCK_EX);
    int err = write_all_errno(fd, text);
    if (lock) ::flock(fd, LOCK_UN);
    ::close(fd);
    return err ? errno_text(err) : std::string();
}

std::string write_new_file(const std::string& path, std::string_view bytes, mode_t mode) {
    if (path.empty()) return "no filename specified";
    if (int err = file_access_error(path, FileUse::WRITE)) return errno_text(err);
    std::string temp = path + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return errno_text(errno);
    int err = ::fchmod(fd, mode) != 0 ? errno : write_all_errno(fd, bytes);
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::link(temp.c_str(), path.c_str()) != 0) err = errno;
    ::unlink(temp.c_str());
    return err ? errno_text(err) : std::string();
}

std::string remove_file(const std::string& path) {
    if (path.empty()) return "no filename specified";
    if (int err = file_access_error(path, FileUse::REMOVE)) return errno_text(err);
    if (::unlink(path.c_str()) != 0) return errno_text(errno);
    return {};
}

int create_file(const std::string& path) {
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    return open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
}

bool write_all(int fd, std::string_view bytes) { return write_all_errno(fd, bytes) == 0; }

void make_parent_dirs(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string dir = path.substr(0, slash);
        if (file_access_error(dir, FileUse::WRITE) == 0) ::mkdir(dir.c_str(), 0775);
    }
}

int rewrite_file_locked(const std::string& path,
                        const std::function<std::string(std::string_view)>& change) {
    if (int e = file_access_error(path, FileUse::WRITE)) {
        errno = e;
        return REWRITE_NO_ACCESS;
    }
    if (::access(path.c_str(), F_OK) != 0) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0666);
        if (fd >= 0) ::close(fd);
    }
    if (::access(path.c_str(), R_OK | W_OK) != 0) return REWRITE_NO_ACCESS;
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) return REWRITE_NO_OPEN;
    // A FIFO or a device would block the request or never end.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return REWRITE_NO_OPEN;
    }
    ::flock(fd, LOCK_EX);
    std::string old;
    char buf[4096];
    for (off_t at = 0;;) {
        ssize_t r = ::pread(fd, buf, sizeof buf, at);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        old.append(buf, static_cast<size_t>(r));
        at += r;
    }
    const std::string text = change(old);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    // Cut after what was written: a longer old content leaves nothing behind.
    int cut = ::ftruncate(fd, static_cast<off_t>(done));
    (void)cut;  // nothing to report: the count went out as far as it could
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return 0;
}

bool dir_next(DirCursor& cur) {
    if (cur.handle == nullptr) return true;
    struct dirent* e = ::readdir(static_cast<DIR*>(cur.handle));
    if (e == nullptr) return true;
    cur.name.assign(e->d_name, strnlen(e->d_name, 999));
    return false;
}

bool dir_open(const std::string& path, DirCursor& cur) {
    cur.path = path.substr(0, 999);
    cur.name.clear();
    cur.handle = file_access_error(cur.path, FileUse::READ) ? nullptr : ::opendir(cur.path.c_str());
    if (cur.handle == nullptr) return true;
    return dir_next(cur);
}

void dir_close(DirCursor& cur) {
    if (cur.handle) ::closedir(static_cast<DIR*>(cur.handle));
    cur.handle = nullptr;
}

namespace {

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

pid_t run_command(const char* program, const char* arg0, const char* arg1, int* in, int* out,
                  int* err, const ChildSetup* setup) {
    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    int* wanted[3] = {in, out, err};
    auto close_all = [&] {
        for (auto& p : pipes)
            for (int& fd : p)
                if (fd >= 0) {
                    ::close(fd);
                    fd = -1;
                }
    };
    for (int i = 0; i < 3; ++i) {
        if (wanted[i] && ::pipe(pipes[i]) != 0) {
            int e = errno;
            close_all();
            errno = e;
            return 0;
        }
    }
    // Built before the fork: the child only calls what is safe there.
    std::vector<std::string> env_texts;
    auto changed = [&](std::string_view entry) {
        std::string_view name = env_name(entry);
        if (name == "HTTP_PROXY") return true;
        if (setup)
            for (const std::string& c : setup->environment)
                if (env_name(c) == name) return true;
        return false;
    };
    for (char** e = environ; e && *e; ++e)
        if (!changed(*e)) env_texts.emplace_back(*e);
    if (setup)
        for (const std::string& c : setup->environment)
            if (c.find('=') != std::string::npos) env_texts.push_back(c);
    std::vector<char*> envp;
    for (std::string& t : env_texts) envp.push_back(t.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(arg0), const_cast<char*>(arg1), nullptr};
    const char* directory = setup && !setup->directory.empty() ? setup->directory.c_str() : nullptr;

    std::fflush(stdout);  // what we wrote must precede what the child writes there
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        close_all();
        errno = e;
        return 0;
    }
    if (pid == 0) {
        if (in) ::dup2(pipes[0][0], 0);
        if (out) ::dup2(pipes[1][1], 1);
        if (err) ::dup2(pipes[2][1], 2);
        close_all();
        ::signal(SIGCHLD, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);  // a FastCGI worker ignores it
        if (directory == nullptr || ::chdir(directory) == 0) ::execve(program, argv, envp.data());
        ::_exit(-errno);
    }
    if (in) {
        ::close(pipes[0][0]);
        *in = pipes[0][1];
    }
    if (out) {
        ::close(pipes[1][1]);
        *out = pipes[1][0];
    }
    if (err) {
        ::close(pipes[2][1]);
        *err = pipes[2][0];
    }
    return pid;
}

int wait_command(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -2;
    }
    if (WIFSIGNALED(status)) return -2;
    return static_cast<signed char>(WEXITSTATUS(status));
}
