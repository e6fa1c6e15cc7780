// A catalogue page served as a real CGI process, next to a bare C CGI hello,
// alternating the two in one run: a table file of N rows loaded with `load`,
// a `menu` calling a macro per row with four `item`s, an `eval` with a %.2f
// format and an `if`. Prints the time per request and its ratio to the hello
// at 1,000 and 100,000 rows, the cost per row and the peak memory.
//   catalogue_bench [--runs N] [--save DIR] VESTRA [VESTRA...]
// N requests of each at 1,000 rows (default 300), N/20 (at least 5) at
// 100,000. Several programs (two builds) are measured in the same rounds,
// side by side. With --save the catalogue responses of each program are
// written to DIR as NAME-1000.out and NAME-100000.out (NAME: the program's
// position, 1 for the first), so that builds can be compared byte for byte.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cgi_run.h"

namespace {

struct Total {
    std::vector<double> wall, cpu;
    long max_rss_kb = 0;
    void add(const Sample& s) {
        wall.push_back(s.wall_ms);
        cpu.push_back(s.cpu_ms);
        max_rss_kb = std::max(max_rss_kb, s.max_rss_kb);
    }
    // The mean with the slowest tenth left out: a run the scheduler
    // interrupted says nothing about the program.
    static double trimmed(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        size_t keep = v.size() - v.size() / 10;
        double sum = 0;
        for (size_t i = 0; i < keep; ++i) sum += v[i];
        return sum / static_cast<double>(keep);
    }
    double wall_ms() const { return trimmed(wall); }
    double cpu_ms() const { return trimmed(cpu); }
};


void write_text(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::fclose(f);
}

// The table file _NAME.txt with `rows` rows under a header line.
void write_table(const std::string& dir, const std::string& name, int rows) {
    std::string text = "id\tname\tprice\tqty\n";
    char line[128];
    for (int i = 0; i < rows; ++i) {
        std::snprintf(line, sizeof line,
                      "%d\tCatalogue item %06d with a description of some length\t%d.%02d\t%d\n",
                      i + 1, i + 1, 1 + i % 97, (i * 37) % 100, i % 7);
        text += line;
    }
    write_text(dir + "/_" + name + ".txt", text);
}

void write_page(const std::string& dir, const std::string& name) {
    write_text(dir + "/" + name + ".html",
               "@main\n"
               "<html><body><table>\n"
               "^load[named;" + name + ".txt]"
               "^menu[^macro[row;^item[id];^item[name];^item[price];^item[qty]]]\n"
               "</table></body></html>\n"
               "\n"
               "@row[id;name;price;qty]\n"
               "<tr><td>$id</td><td>$name</td><td>^eval[$price*$qty;%.2f]</td>"
               "<td>^if[^eval[$qty > 3];many;few]</td></tr>\n");
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 300;
    std::string save_dir;
    std::vector<std::string> programs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--save" && i + 1 < argc) {
            save_dir = argv[++i];
        } else {
            char resolved[4096];
            if (!realpath(arg.c_str(), resolved)) {
                std::perror(arg.c_str());
                return 2;
            }
            programs.push_back(resolved);
        }
    }
    if (programs.empty()) {
        std::fprintf(stderr, "usage: catalogue_bench [--runs N] [--save DIR] VESTRA [VESTRA...]\n");
        return 2;
    }
    const int big_runs = std::max(5, runs / 20);

    char tmpl[] = "/tmp/vestra-catalogue-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string c_src = dir + "/hello.c", c_bin = dir + "/hello";
    write_text(c_src, "#include <stdio.h>\nint main(void){fputs(\"Content-type: text/html\\n"
                      "Content-length: 6\\n\\nhello\\n\",stdout);return 0;}\n");
    if (std::system(("cc -O2 -o " + c_bin + " " + c_src).c_str()) != 0) return 1;
    write_table(dir, "small", 1000);
    write_table(dir, "big", 100000);
    write_page(dir, "small");
    write_page(dir, "big");
    write_text(dir + "/hello.html", "hello\n");

    for (size_t p = 0; p < programs.size() && !save_dir.empty(); ++p) {
        const std::string name = save_dir + "/" + std::to_string(p + 1);
        run_once(programs[p], dir, "small.html", name + "-1000.out");
        run_once(programs[p], dir, "big.html", name + "-100000.out");
    }

    // Warm the page cache and the loader's files first.
    for (int i = 0; i < 5; ++i) {
        run_once(c_bin, dir, "hello.html");
        for (const std::string& program : programs) {
            run_once(program, dir, "hello.html");
            run_once(program, dir, "small.html");
        }
    }
    for (const std::string& program : programs) run_once(program, dir, "big.html");

    struct Measured {
        Total one_line, small, big;
    };
    std::vector<Measured> measured(programs.size());
    Total hello, hello_big;
    for (int i = 0; i < runs; ++i) {
        hello.add(run_once(c_bin, dir, "hello.html"));
        for (size_t p = 0; p < programs.size(); ++p) {
            measured[p].one_line.add(run_once(programs[p], dir, "hello.html"));
            measured[p].small.add(run_once(programs[p], dir, "small.html"));
        }
    }
    for (int i = 0; i < big_runs; ++i) {
        hello_big.add(run_once(c_bin, dir, "hello.html"));
        for (size_t p = 0; p < programs.size(); ++p)
            measured[p].big.add(run_once(programs[p], dir, "big.html"));
    }

    std::printf("requests: %d of each at 1,000 rows, %d at 100,000, alternating "
                "(mean of the fastest 90%%)\n", runs, big_runs);
    std::printf("%-32s %10s %10s %9s %9s %9s\n", "", "wall ms", "cpu ms", "wall/C", "cpu/C",
                "peak MB");
    auto line = [&](const std::string& what, const Total& t) {
        std::printf("%-32s %10.3f %10.3f %9.2f %9.2f %9.1f\n", what.c_str(), t.wall_ms(),
                    t.cpu_ms(), t.wall_ms() / hello.wall_ms(), t.cpu_ms() / hello.cpu_ms(),
                    t.max_rss_kb / 1024.0);
    };
    line("bare C CGI hello", hello);
    for (size_t p = 0; p < programs.size(); ++p) {
        const Measured& m = measured[p];
        const std::string tag = programs.size() > 1 ? " [" + std::to_string(p + 1) + "]" : "";
        line("vestra one-line page" + tag, m.one_line);
        line("vestra catalogue 1,000" + tag, m.small);
        line("vestra catalogue 100,000" + tag, m.big);
    }
    for (size_t p = 0; p < programs.size(); ++p) {
        const Measured& m = measured[p];
        std::printf("cost per row%s: %.3f us wall, %.3f us cpu\n",
                    programs.size() > 1 ? (" [" + std::to_string(p + 1) + "]").c_str() : "",
                    (m.big.wall_ms() - m.small.wall_ms()) * 1e3 / 99000,
                    (m.big.cpu_ms() - m.small.cpu_ms()) * 1e3 / 99000);
    }
    for (size_t p = 0; p < programs.size() && programs.size() > 1; ++p)
        std::printf("[%zu] %s\n", p + 1, programs[p].c_str());
    std::printf("C hello during the 100,000-row runs: %.3f ms wall\n", hello_big.wall_ms());
    std::system(("rm -rf " + dir).c_str());
    return 0;
}
