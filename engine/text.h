// Text, file and process routines shared by every module.
//
// A text is a std::string; the empty string is the null text, so "is set"
// means non-empty. Routines whose semantics pages can feel keep their
// classic names.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <type_traits>
#include <vector>
#include <sys/types.h>

struct stat;

// ---- queries ---------------------------------------------------------------

inline bool str_is_set(std::string_view s) { return !s.empty(); }

// True when the first occurrence of n in h is at its start.
bool str_starts(std::string_view h, std::string_view n);

// True when the FIRST occurrence of n in h ends exactly at h's end: "abab"
// does not end with "ab". An empty n gives false unless h is empty too.
bool str_ends(std::string_view h, std::string_view n);

// C atoi semantics (leading blanks, sign, digits; wraps like the C library).
int str_to_int(std::string_view s);

// Non-empty and every byte 0..9.
bool is_digits(std::string_view s);

// Cut at the first NUL byte: where outside text enters as a C string.
inline std::string_view cut_at_nul(std::string_view s) {
    size_t p = s.find('\0');
    return p == std::string_view::npos ? s : s.substr(0, p);
}

// Substring with pos clamped to the length and n to what remains.
std::string str_sub(std::string_view s, size_t pos, size_t n);

// Control bytes as escapes ("\n", "\r", "\t", "\x01"), every other byte
// as it is: text that must stay on one line of a log.
std::string control_escaped(std::string_view text);

// printf into a std::string.
std::string str_format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Upper-case ASCII letters in place (C locale).
void ascii_upper(std::string& s);

// ---- tokenizers -------------------------------------------------------------
//
// A cursor over a text that can also be "null" (exhausted), as the classic
// C tokenizers have it.
struct Cursor {
    std::string_view text;
    bool null = false;
    Cursor() = default;
    Cursor(std::string_view t) : text(t) {}
};

// Text up to the next c; the cursor moves past that c. With no c left the
// cursor becomes null and the rest is returned, except that an empty rest
// gives none: "a,,b" gives a, "", b; "a,b," gives a, b, then none.
bool str_next_field(Cursor& cur, char c, std::string_view& field);

// Returns the cursor's text up to c and moves past it; the last token is
// followed by a null cursor: "a," gives a, "", then none.
bool str_take(Cursor& cur, char c, std::string_view& token);

// Text after the last occurrence of sep (searched from the end), or none.
// s is cut before it (returned through head).
bool str_cut_last_str(std::string_view s, std::string_view sep, std::string_view& head,
                      std::string_view& tail);

// ---- files ------------------------------------------------------------------

// Removes carriage returns and lines whose first byte is '#' (with their
// newline); with drop_empty_lines, empty lines too. Works in place.
std::string& strip_comments(std::string& text, bool drop_empty_lines);

// Every routine here that takes a path passes it through file_access_error
// first; an operator that reaches a file in another way (open_file,
// stat_file, or a system call of its own) must do the same:
//  - WRITE (create or replace) is refused for a file named "_macro.cfg" or
//    "_vestra.cfg", also through a link: no page may turn data into code.
//  - With VESTRA_BASEDIR set (directories separated by ":"), a path that an
//    operator names is refused unless, with ".", ".." and links resolved, it
//    lies in one of them. Outside operator calls (the profile, the site
//    macros, the page itself) and for the program's own stores (relative
//    names without "..", such as "./cache/...") it does not apply.
// Returns 0 or the error number, EACCES ("Permission denied(#13)").
enum class FileUse { READ, WRITE, REMOVE };
int file_access_error(const std::string& path, FileUse use);
// open(2) and stat(2) behind that check (open adds O_CLOEXEC); -1 with
// errno EACCES when it refuses.
int open_file(const std::string& path, int flags, mode_t mode = 0);
int stat_file(const std::string& path, struct stat& st);

// Whole file after strip_comments; none when it does not exist, cannot be
// opened or is no regular file (a FIFO or a device is never opened for
// reading). An empty file is an empty text, not none. Text is cut at its
// first NUL byte; read_file_bytes keeps every byte and skips the cleaning.
// The read holds a shared lock (exclusive with `lock`), so it never sees a
// rewrite half done.
// On failure errno tells why.
std::optional<std::string> read_file(const std::string& path, bool drop_empty_lines, bool lock);
std::optional<std::string> read_file_bytes(const std::string& path, bool lock);

// The line callback of read_file_lines: it refers to the callable, which
// outlives the call, so a line costs one indirect call and nothing is
// allocated to hold it.
class LineTaker {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, LineTaker>)
    LineTaker(F&& take)  // not explicit: a lambda passes as it is
        : object_(const_cast<void*>(static_cast<const void*>(&take))),
          call_([](void* f, std::string_view line, bool ended) {
              (*static_cast<std::remove_reference_t<F>*>(f))(line, ended);
          }) {}
    void operator()(std::string_view line, bool ended) const { call_(object_, line, ended); }

private:
    void* object_;
    void (*call_)(void*, std::string_view, bool);
};

// The text read_file gives, handed over a line at a time as the file is
// read, without ever holding it whole: `take(line, ended)` for each line,
// ended telling whether it had its line feed (only the last one can lack
// it). False when the file cannot be read; lines may have been handed over
// by then, and the caller throws away what it made of them.
bool read_file_lines(const std::string& path, bool drop_empty_lines, bool lock, LineTaker take);

// Replaces the file's content by text. An existing file is rewritten in
// place (other holders see the new content) under an exclusive lock, which
// every writer takes whatever `lock` says; a new one is written beside and
// renamed into place, so it appears whole. Returns an empty string on
// success, else an error text such as "No such file or directory(#2)"; a
// FIFO or a device gives "Invalid argument(#22)".
std::string write_file(const std::string& path, std::string_view text, bool lock);
std::string remove_file(const std::string& path);

// stat() of the file; false when it cannot be examined.
bool file_stat(const std::string& path, struct stat& st);
// The process may read the file (access with read permission).
bool file_readable(const std::string& path);

// A file read from its start in pieces, for readers that scan a file
// rather than hold it whole.
class FileReader {
public:
    FileReader() = default;
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // False when the file cannot be opened for reading.
    bool open(const std::string& path);
    // The next byte, or -1 at the end (a read error ends the file too).
    int get() {
        if (pos_ == len_ && !fill()) return -1;
        return buf_[pos_++];
    }
    // Up to n bytes into to; fewer only at the end of the file.
    size_t read(unsigned char* to, size_t n);

private:
    bool fill();
    int fd_ = -1;
    size_t pos_ = 0, len_ = 0;
    unsigned char buf_[8192];
};

// Read-modify-write under the file's exclusive lock, held from before the
// read until after the write, so that concurrent updates never lose one
// another. The file is created if missing. `change` gets the text as
// read_file gives it and edits it in place; returning false leaves the file
// as it was. Returns an empty string, or the error text when the file cannot
// be opened, read or written (`change` is then not called, or its text is
// lost). Nothing else may lock the file inside `change`: the lock is held.
std::string update_file(const std::string& path, bool drop_empty_lines,
                        const std::function<bool(std::string&)>& change);

// Appends the bytes in one write (O_APPEND), creating the file if missing.
std::string append_file(const std::string& path, std::string_view text, bool lock);

// Creates a file that must not exist yet, whole or not at all: it is written
// beside under a temporary name and linked into place, so a concurrent
// reader never sees it half written and a concurrent creator never replaces
// it. Fails with "File exists(#17)" when the path exists.
std::string write_new_file(const std::string& path, std::string_view bytes, mode_t mode);

// Opens a file for writing from its start, created or emptied as fopen's
// "wb" does; the descriptor, or -1 with errno set.
int create_file(const std::string& path);
// Writes every byte to fd, retrying short and interrupted writes; false on
// an error (errno set).
bool write_all(int fd, std::string_view bytes);

// strerror(errno) + "(#" + errno + ")".
std::string errno_text(int err);

// Creates the directory named by every part of path before a "/" (mode
// 0775 before the file-creation mask); existing ones and failures are left
// to the write that follows.
void make_parent_dirs(const std::string& path);

// Creates the file empty when it is missing, then under one exclusive lock
// reads it and replaces its content by change(old content). Returns 0, or
// REWRITE_NO_ACCESS when the file is not both readable and writable,
// REWRITE_NO_OPEN when it cannot be opened (errno tells why).
enum : int { REWRITE_NO_ACCESS = 1, REWRITE_NO_OPEN = 2 };
int rewrite_file_locked(const std::string& path,
                        const std::function<std::string(std::string_view)>& change);

// Directory listing in the order the system delivers it, "." and ".."
// included. dir_open and dir_next return true when there is no entry.
struct DirCursor {
    std::string name;
    std::string path;
    void* handle = nullptr;
};
bool dir_open(const std::string& path, DirCursor& cur);
bool dir_next(DirCursor& cur);
void dir_close(DirCursor& cur);

// What a child gets besides its arguments: a working directory (empty: ours)
// and changes to the environment it inherits, "NAME=VALUE" to set, "NAME"
// to remove. Both apply in the child only.
struct ChildSetup {
    std::string directory;
    std::vector<std::string> environment;
};

// Starts program with argv {arg0, arg1} (arg1 may be null). For each
// non-null descriptor pointer a pipe is made: *in is for writing to the
// child, *out and *err for reading from it. Returns the pid or 0. No child
// inherits HTTP_PROXY: under CGI it is a visitor's Proxy header, which
// HTTP clients would take for their proxy setting. A working directory
// that cannot be entered fails like the exec, with -errno.
pid_t run_command(const char* program, const char* arg0, const char* arg1, int* in, int* out,
                  int* err, const ChildSetup* setup = nullptr);
// Exit status as a signed 8-bit value; -2 when ended by a signal.
int wait_command(pid_t pid);
