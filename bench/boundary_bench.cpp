// Multipart decoding of a body with one long file field and a long
// boundary: the boundary search must stay linear in the body whatever the
// boundary. Each boundary shape is one that makes a naive or skip-table
// search compare most of the boundary at every position.
//   boundary_bench [MEGABYTES [BOUNDARY_BYTES]]   (default 20 and 8000)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver/state.h"
#include "web/request.h"

namespace {

struct Shape {
    const char* what;
    std::string boundary;
    char filler;
};

}  // namespace

int main(int argc, char** argv) {
    const size_t megabytes = argc > 1 ? strtoul(argv[1], nullptr, 10) : 20;
    const size_t m = argc > 2 ? strtoul(argv[2], nullptr, 10) : 8000;
    const size_t data_bytes = megabytes << 20;
    std::string random_boundary(m, 'x');
    unsigned seed = 12345;
    for (char& c : random_boundary) {
        seed = seed * 1103515245u + 12345u;
        c = "abcdefghijklmnopqrstuvwxyz0123456789"[(seed >> 16) % 36];
    }
    const Shape shapes[] = {
        {"a..ab..a (mismatch in the middle)", std::string(m / 2, 'a') + "b" + std::string(m - m / 2 - 1, 'a'), 'a'},
        {"a..aBa (mismatch next to the end)", std::string(m - 2, 'a') + "Ba", 'A'},
        {"ba..a (mismatch at the start)", "b" + std::string(m - 1, 'a'), 'a'},
        {"random letters over zeros", random_boundary, '\0'},
    };
    int failures = 0;
    double worst = 0;
    for (const Shape& s : shapes) {
        std::string body = "--" + s.boundary +
                           "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n";
        body.append(data_bytes, s.filler);
        body += "\r\n--" + s.boundary + "--\r\n";
        const std::string content_type = "multipart/form-data; boundary=" + s.boundary;
        form_fields_free();
        auto start = std::chrono::steady_clock::now();
        int status = decode_multipart(body, content_type);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        bool ok = status == 0 && g_state.form_fields.size() == 1 &&
                  g_state.form_fields[0].value.size() == data_bytes;
        if (!ok) ++failures;
        if (seconds > worst) worst = seconds;
        std::printf("%-36s %5.1f MB body, %zu-byte boundary: %7.3f s%s\n", s.what,
                    body.size() / 1048576.0, m, seconds, ok ? "" : "  DECODED WRONG");
    }
    std::printf("slowest: %.3f s\n", worst);
    return failures ? 1 : 0;
}
