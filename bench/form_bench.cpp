// A page that walks every form field, ^config[formelements] and ^form of
// each name, served by the program for a POST of 25,000 to 100,000 fields.
// The time per field must stay flat as the form grows.
//   form_bench [VESTRA [FIELDS]]   (default: the build's vestra and 100000)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Builds a POST body of numbered fields, runs the program on it as a CGI child process and
// compares the page it returns with the expected text. main writes the page into a temporary
// directory, then has serve time a quarter, half and all of the largest field count. serve and the
// child exchange data through the files body and out in that directory, which each call
// overwrites, so the calls must run one after another.
bool write_file(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    std::fwrite(text.data(), 1, text.size(), f);
    return std::fclose(f) == 0;
}

std::string read_file(const std::string& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return out;
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return out;
}

// Seconds the program took for the page, or -1 when its output is wrong.
double serve(const std::string& vestra, const std::string& dir, int fields) {
    // expected holds the values with nothing between them, as the page prints them: three fields
    // send field0=v0&field1=v1&field2=v2 and must come back as v0v1v2.
    std::string body, expected;
    for (int i = 0; i < fields; ++i) {
        if (i) body += '&';
        body += "field" + std::to_string(i) + "=v" + std::to_string(i);
        expected += "v" + std::to_string(i);
    }
    if (!write_file(dir + "/body", body)) return -1;
    // The time covers fork, exec, the reading of the form and the whole response. Building the
    // body and checking the output stay outside it.
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        // This must come before the opens, which name body and out relative to dir.
        if (chdir(dir.c_str()) != 0) _exit(127);
        int in = open("body", O_RDONLY), out = open("out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        std::string page = "PATH_TRANSLATED=" + dir + "/page.html";
        std::string length = "CONTENT_LENGTH=" + std::to_string(body.size());
        char* env[] = {const_cast<char*>("REQUEST_URI=/page.html"), page.data(), length.data(),
                       const_cast<char*>("REQUEST_METHOD=POST"),
                       const_cast<char*>("CONTENT_TYPE=application/x-www-form-urlencoded"), nullptr};
        execle(vestra.c_str(), vestra.c_str(), static_cast<char*>(nullptr), env);
        // Reached only when execle fails. _exit skips the flush of stdio buffers inherited from
        // the parent, which would land in out; the status 127 makes serve return -1.
        _exit(127);
    }
    int status;
    waitpid(pid, &status, 0);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string out = read_file(dir + "/out");
    // The first empty line ends the response headers; everything after it must match to the byte.
    size_t blank = out.find("\n\n");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || blank == std::string::npos ||
        out.substr(blank + 2) != expected)
        return -1;
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    // The build puts the program one directory above the benchmarks.
    std::string program = argc > 1 ? argv[1] : "";
    if (program.empty()) {
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return 2;
        // readlink writes no terminating zero, so the length comes from n.
        program.assign(self, static_cast<size_t>(n));
        // /b/bench/form_bench gives /b/bench/../vestra, which realpath below turns into /b/vestra.
        program = program.substr(0, program.rfind('/')) + "/../vestra";
    }
    char resolved[4096];
    // The child changes directory before exec, so a relative program path would no longer lead to
    // the program.
    if (!realpath(program.c_str(), resolved)) {
        std::fprintf(stderr, "usage: form_bench [VESTRA [FIELDS]]\n");
        return 2;
    }
    const int largest = argc > 2 ? std::atoi(argv[2]) : 100000;
    char tmpl[] = "/tmp/vestra-form-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    if (!write_file(dir + "/page.html", "^config[formelements]^menu[^form[^item[0]]]")) return 1;
    double first = 0, last = 0;
    for (int fields : {largest / 4, largest / 2, largest}) {
        double seconds = serve(resolved, dir, fields);
        if (seconds < 0) {
            std::fprintf(stderr, "%d fields: wrong response\n", fields);
            return 1;
        }
        double per_field = seconds / fields * 1e6;
        // first keeps the cost at the smallest size, so a final ratio near 1 means the time per
        // field stayed flat.
        if (first == 0) first = per_field;
        last = per_field;
        std::printf("%7d fields: %7.3f s, %6.2f us per field\n", fields, seconds, per_field);
    }
    std::printf("largest/smallest per field: %.2f\n", last / first);
    std::system(("rm -rf " + dir).c_str());
    return 0;
}
