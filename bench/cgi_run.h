// One request of a program started as a web server starts a CGI program,
// with its wall time, processor time and peak memory: shared by the
// benchmarks that compare vestra with a bare C program.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

struct Sample {
    double wall_ms = 0, cpu_ms = 0;
    long max_rss_kb = 0;
};

// Runs program for dir/page in dir; its response goes to save (or nowhere).
// A program that fails ends the benchmark.
inline Sample run_once(const std::string& program, const std::string& dir, const std::string& page,
                const std::string& save = {}) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        int out = save.empty() ? open("/dev/null", O_WRONLY)
                               : open(save.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        std::string uri = "REQUEST_URI=/" + page;
        std::string path = "PATH_TRANSLATED=" + dir + "/" + page;
        char* env[] = {uri.data(), path.data(), const_cast<char*>("GATEWAY_INTERFACE=CGI/1.1"),
                       const_cast<char*>("REQUEST_METHOD=GET"), nullptr};
        execle(program.c_str(), program.c_str(), static_cast<char*>(nullptr), env);
        _exit(127);
    }
    int status;
    struct rusage ru;
    wait4(pid, &status, 0, &ru);
    Sample s;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    s.wall_ms = std::chrono::duration<double, std::milli>(elapsed).count();
    s.cpu_ms = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
               (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
    s.max_rss_kb = ru.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed on %s\n", program.c_str(), page.c_str());
        std::exit(1);
    }
    return s;
}
