// Process time of vestra serving a one-line page next to a minimal C CGI
// program, measured in one run, alternating the two.
//   startup_bench VESTRA [RUNS]

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "cgi_run.h"

// Compiles a tiny C program in a temporary directory, then runs it and the given program in turn
// on the same page, adding up the times of each in its own Sample. The page and the binary must
// both exist before the first run_once, which ends the benchmark if a program fails.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: startup_bench VESTRA [RUNS]\n");
        return 2;
    }
    char resolved[4096];
    // run_once changes directory before exec, so the path must be absolute.
    if (!realpath(argv[1], resolved)) return 2;
    std::string vestra = resolved;
    int runs = argc > 2 ? std::atoi(argv[2]) : 500;
    char tmpl[] = "/tmp/vestra-startup-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string c_src = dir + "/bare.c", c_bin = dir + "/bare";
    FILE* f = std::fopen(c_src.c_str(), "w");
    std::fputs("#include <stdio.h>\nint main(void){fputs(\"Content-type: text/html\\n"
               "Content-length: 6\\n\\nhello\\n\",stdout);return 0;}\n", f);
    // Closing flushes the source to disk before the compiler reads it.
    std::fclose(f);
    if (std::system(("cc -O2 -o " + c_bin + " " + c_src).c_str()) != 0) return 1;
    f = std::fopen((dir + "/page.html").c_str(), "w");
    std::fputs("hello\n", f);
    std::fclose(f);

    Sample v, c;
    for (int i = 0; i < runs; ++i) {
        Sample a = run_once(vestra, dir, "page.html"), b = run_once(c_bin, dir, "page.html");
        v.wall_ms += a.wall_ms, v.cpu_ms += a.cpu_ms;
        c.wall_ms += b.wall_ms, c.cpu_ms += b.cpu_ms;
    }
    std::printf("runs: %d each, alternating\n", runs);
    std::printf("vestra one-line page: %.3f ms wall, %.3f ms cpu per request\n", v.wall_ms / runs, v.cpu_ms / runs);
    std::printf("bare C CGI program:   %.3f ms wall, %.3f ms cpu per request\n", c.wall_ms / runs, c.cpu_ms / runs);
    // Both sums cover the same number of runs, so their quotient equals the ratio of the means.
    std::printf("ratio vestra/bare:    %.2f wall, %.2f cpu\n", v.wall_ms / c.wall_ms, v.cpu_ms / c.cpu_ms);
    std::system(("rm -rf " + dir).c_str());
    return 0;
}
