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

std::optional<std::string> read_file_bytes(const std::string& path, bool lock) {
    if (path.empty()) return std::nullopt;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return std::nullopt;
    if (lock) ::flock(fd, LOCK_EX);
    // The size is taken once the lock is held: a writer that replaced the
    // file in between must not leave us reading a short or stale length.
    struct stat st;
    bool failed = ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode);
    std::string buf(failed ? 0 : static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < buf.size()) {
        ssize_t r = ::read(fd, buf.data() + got, buf.size() - got);
        if (r < 0 && errno == EINTR) continue;
        failed = r < 0;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    buf.resize(got);
    if (lock) ::flock(fd, LOCK_UN);
    ::close(fd);
    // A directory or a failed read is an unreadable file, not an empty one.
    if (failed) return std::nullopt;
    return buf;
}

bool read_file_lines(const std::string& path, bool drop_empty_lines, bool lock,
                     const std::function<void(std::string_view line, bool ended)>& take) {
    if (path.empty()) return false;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    if (lock) ::flock(fd, LOCK_EX);
    // As read_file_bytes: the size once the lock is held, a directory or a
    // failed read unreadable.
    struct stat st;
    bool failed = ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode);
    size_t left = failed ? 0 : static_cast<size_t>(st.st_size);
    // strip_comments line by line: carriage returns go wherever they are,
    // then a line starting with "#" goes, and an empty one when asked.
    std::string without_cr;
    auto line_of = [&](std::string_view line, bool ended) {
        if (std::memchr(line.data(), '\r', line.size()) != nullptr) {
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
        for (size_t nl; (nl = piece.find('\n')) != std::string_view::npos;
             piece.remove_prefix(nl + 1)) {
            if (pending.empty()) {
                line_of(piece.substr(0, nl), true);
            } else {
                pending.append(piece.substr(0, nl));
                line_of(pending, true);
                pending.clear();
            }
        }
        pending.append(piece);
    }
    if (lock) ::flock(fd, LOCK_UN);
    ::close(fd);
    if (failed) return false;
    if (!pending.empty()) line_of(pending, false);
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
    fd_ = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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

std::string errno_text(int err) {
    return std::string(std::strerror(err)) + "(#" + std::to_string(err) + ")";
}

std::string write_file(const std::string& path, std::string_view text, bool lock) {
    if (path.empty()) return "no filename specified";
    if (::access(path.c_str(), F_OK) != 0) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0666);
        if (fd >= 0) ::close(fd);
    }
    int fd = -1;
    if (::access(path.c_str(), R_OK | W_OK) != 0 || (fd = ::open(path.c_str(), O_RDWR)) < 0)
        return errno_text(errno);
    if (lock) ::flock(fd, LOCK_EX);
    size_t done = 0;
    int err = 0;
    while (done < text.size()) {
        ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w <= 0) {
            err = errno;
            break;
        }
        done += static_cast<size_t>(w);
    }
    if (::ftruncate(fd, static_cast<off_t>(done)) != 0 && err == 0) err = errno;
    if (lock) ::flock(fd, LOCK_UN);
    ::close(fd);
    // A short write would silently lose data: report it.
    return err ? errno_text(err) : std::string();
}

namespace {

// Writes all of text at the descriptor's position; 0 or the errno.
int write_all_errno(int fd, std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return w < 0 ? errno : EIO;
        done += static_cast<size_t>(w);
    }
    return 0;
}

}  // namespace

std::string update_file(const std::string& path, bool drop_empty_lines,
                        const std::function<bool(std::string&)>& change) {
    if (path.empty()) return "no filename specified";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0) return errno_text(errno);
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
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (fd < 0) return errno_text(errno);
    if (lock) ::flock(fd, LOCK_EX);
    int err = write_all_errno(fd, text);
    if (lock) ::flock(fd, LOCK_UN);
    ::close(fd);
    return err ? errno_text(err) : std::string();
}

std::string write_new_file(const std::string& path, std::string_view bytes, mode_t mode) {
    if (path.empty()) return "no filename specified";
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
    if (::unlink(path.c_str()) != 0) return errno_text(errno);
    return {};
}

int create_file(const std::string& path) {
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
}

bool write_all(int fd, std::string_view bytes) { return write_all_errno(fd, bytes) == 0; }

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
    cur.handle = ::opendir(cur.path.c_str());
    if (cur.handle == nullptr) return true;
    return dir_next(cur);
}

void dir_close(DirCursor& cur) {
    if (cur.handle) ::closedir(static_cast<DIR*>(cur.handle));
    cur.handle = nullptr;
}

pid_t run_command(const char* program, const char* arg0, const char* arg1, int* in, int* out,
                  int* err) {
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
        ::execl(program, arg0, arg1, static_cast<char*>(nullptr));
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
