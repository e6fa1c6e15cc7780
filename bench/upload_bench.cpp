// Decoding of a large multipart upload the way a request reads it: the body
// comes from standard input (a temporary file), is read into one buffer and
// the file field is copied once. Prints the time and the peak memory.
//   upload_bench [MEGABYTES]   (default 50)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "driver/state.h"
#include "web/request.h"

namespace {

long peak_kb() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t megabytes = argc > 1 ? strtoul(argv[1], nullptr, 10) : 50;
    const size_t file_bytes = megabytes << 20;
    const std::string boundary = "----UploadBenchBoundary7MA4YWxkTrZu0gW";

    char path[] = "/tmp/upload_bench.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return perror("mkstemp"), 1;
    unlink(path);
    FILE* out = fdopen(fd, "w+");
    fprintf(out,
            "--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n",
            boundary.c_str());
    // Binary data with NUL bytes, CR LF and dashes, never the boundary.
    std::string chunk(1 << 16, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = "\0\r\n-ab\xc0z"[i % 8];
    for (size_t left = file_bytes; left > 0;) {
        size_t n = left < chunk.size() ? left : chunk.size();
        fwrite(chunk.data(), 1, n, out);
        left -= n;
    }
    fprintf(out, "\r\n--%s\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n--%s--\r\n",
            boundary.c_str(), boundary.c_str());
    fflush(out);
    const long body_bytes = ftell(out);
    lseek(fd, 0, SEEK_SET);
    dup2(fd, 0);

    g_state.cgi.content_type = "multipart/form-data; boundary=" + boundary;
    g_state.cgi.content_length = static_cast<int32_t>(body_bytes);
    const long before_kb = peak_kb();
    auto start = std::chrono::steady_clock::now();
    int status = read_request_body(BodyKind::MULTIPART);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const long after_kb = peak_kb();

    if (status != 0 || g_state.form_fields.size() != 2 ||
        g_state.form_fields[0].value.size() != file_bytes || g_state.form_fields[1].value != "hello") {
        fprintf(stderr, "decoding went wrong: status %d, %zu fields\n", status, g_state.form_fields.size());
        return 1;
    }
    const double body_mb = body_bytes / 1048576.0;
    printf("body %.1f MB decoded in %.1f ms\n", body_mb, ms);
    printf("peak memory %.1f MB (%.2f x the body; %.1f MB before decoding)\n", after_kb / 1024.0,
           after_kb / 1024.0 / body_mb, before_kb / 1024.0);
    return 0;
}
