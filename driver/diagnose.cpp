// Error lines for page authors on standard error.

#include "driver/diagnose.h"

#include <cstdio>
#include <optional>

#include "driver/state.h"
#include "engine/text.h"

namespace {

constexpr int MAX_REPORTS = 20;

// The raw line of a file that holds line k of its text as read: comment
// lines ("#" first) were dropped by the reader, so they are counted back.
int raw_line(const std::string& file, int k) {
    // A file that can no longer be read leaves k as it is, so the report still names a line,
    // though dropped comment lines are not counted back.
    std::optional<std::string> raw = read_file_bytes(file, false);
    if (!raw) return k;
    int kept = 0, line = 0;
    size_t pos = 0;
    while (pos <= raw->size()) {
        ++line;
        size_t nl = raw->find('\n', pos);
        if (pos >= raw->size() || (*raw)[pos] != '#') {
            if (++kept == k) return line;
        }
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return k;
}

}  // namespace

// The frame keeps pointers, not copies, so the text must also outlive the scope. Scopes must end
// in reverse order, since the destructor pops whichever frame is last.
SourceScope::SourceScope(std::string_view text, const std::string* file, int first_line) {
    g_state.diag.frames.push_back({text.data(), text.size(), file, first_line});
}
SourceScope::~SourceScope() { g_state.diag.frames.pop_back(); }

CallScope::CallScope(const char* at) : saved_(g_state.diag.call_at) { g_state.diag.call_at = at; }
CallScope::~CallScope() { g_state.diag.call_at = saved_; }

bool locate_source(const char* at, const std::string*& file, int& line) {
    const auto& frames = g_state.diag.frames;
    if (frames.empty()) return false;
    for (auto it = frames.rbegin(); at != nullptr && it != frames.rend(); ++it) {
        // The end itself counts as inside, so an error at the very end of a text is still placed.
        if (at < it->begin || at > it->begin + it->size) continue;
        file = it->file;
        line = it->line;
        for (const char* p = it->begin; p < at; ++p) line += *p == '\n';
        return true;
    }
    // Text made on the way (a copy, an expanded argument): the innermost
    // source is the best guess.
    file = frames.back().file;
    line = frames.back().line;
    return true;
}

void report_page_error(const char* at, std::string_view text) {
    RequestState::Diagnostics& d = g_state.diag;
    if (d.reported > MAX_REPORTS) return;
    // Errors 1 to 20 find the counter at 0 to 19. The 21st finds 20, writes the closing line and
    // leaves 21, which silences the rest.
    if (d.reported++ == MAX_REPORTS) {
        std::fprintf(stderr, "vestra: ... more errors in %s\n", control_escaped(g_state.request_uri).c_str());
        return;
    }
    const std::string* file = nullptr;
    int line = 0;
    std::string where = "(unknown)";
    if (locate_source(at != nullptr ? at : d.call_at, file, line) && file != nullptr)
        where = *file + ":" + std::to_string(raw_line(*file, line));
    std::fprintf(stderr, "vestra: %s: %s (request %s)\n", control_escaped(where).c_str(),
                 control_escaped(text).c_str(), control_escaped(g_state.request_uri).c_str());
}

// The page gets the text even when the report is suppressed by the limit.
void page_error(std::string& out, std::string_view text) {
    out += text;
    report_page_error(nullptr, text);
}

// A later definition replaces the earlier origin. Only the pointer to the file name is stored, so
// the name must live as long as the entry.
void set_macro_origin(std::string_view name, const std::string* file, int line) {
    auto& origins = g_state.diag.origins;
    auto it = origins.find(name);
    if (it != origins.end()) it->second = {file, line};
    else origins.emplace(std::string(name), RequestState::Diagnostics::Origin{file, line});
}

bool macro_origin(std::string_view name, const std::string*& file, int& line) {
    auto& origins = g_state.diag.origins;
    auto it = origins.find(name);
    if (it == origins.end()) return false;
    file = it->second.file;
    line = it->second.line;
    return true;
}

// Each string has its own allocation, so pointers handed out earlier stay valid when the vector
// grows.
const std::string* keep_file_name(std::string_view name) {
    auto& files = g_state.diag.files;
    for (const auto& f : files)
        if (*f == name) return f.get();
    files.push_back(std::make_unique<std::string>(name));
    return files.back().get();
}
