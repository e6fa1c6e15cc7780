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

// Whole file after strip_comments; none when it does not exist or cannot be
// opened. An empty file is an empty text, not none. Text is cut at its first
// NUL byte; read_file_bytes keeps every byte and skips the cleaning.
std::optional<std::string> read_file(const std::string& path, bool drop_empty_lines, bool lock);
std::optional<std::string> read_file_bytes(const std::string& path, bool lock);
// The text read_file gives, handed over a line at a time as the file is
// read, without ever holding it whole: `take(line, ended)` for each line,
// ended telling whether it had its line feed (only the last one can lack
// it). False when the file cannot be read; lines may have been handed over
// by then, and the caller throws away what it made of them.
bool read_file_lines(const std::string& path, bool drop_empty_lines, bool lock,
                     const std::function<void(std::string_view line, bool ended)>& take);

// Rewrites the file in place (other holders see the new content). Returns
// an empty string on success, else an error text such as
// "No such file or directory(#2)".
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

// Starts program with argv {arg0, arg1} (arg1 may be null). For each
// non-null descriptor pointer a pipe is made: *in is for writing to the
// child, *out and *err for reading from it. Returns the pid or 0.
pid_t run_command(const char* program, const char* arg0, const char* arg1, int* in, int* out,
                  int* err);
// Exit status as a signed 8-bit value; -2 when ended by a signal.
int wait_command(pid_t pid);
