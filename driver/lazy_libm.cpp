// The C library's math functions, taken from libm at their first call.
//
// Mapping and relocating libm at every start cost a tenth of a CGI request
// for a page that does no math; almost none does (eval's sqrt and %x, the
// picture module's arcs, libfcgi's printf). The program links these in place of libm, so a
// start maps nothing more than the C library; the functions that run are
// libm's own, so every result is the same.

#include <dlfcn.h>
#include <gnu/lib-names.h>
#include <unistd.h>

#include <cstdlib>

namespace {

void* libm_function(const char* name) {
    static void* const handle = dlopen(LIBM_SO, RTLD_NOW | RTLD_LOCAL);
    void* f = handle ? dlsym(handle, name) : nullptr;
    if (f == nullptr) {
        static const char message[] = "vestra: cannot load the math library " LIBM_SO "\n";
        (void)!write(2, message, sizeof message - 1);
        abort();
    }
    return f;
}

template <typename F>
F libm(const char* name) {
    return reinterpret_cast<F>(libm_function(name));
}

}  // namespace

extern "C" {

double sqrt(double x) noexcept {
    static const auto f = libm<double (*)(double)>("sqrt");
    return f(x);
}

double fmod(double x, double y) noexcept {
    static const auto f = libm<double (*)(double, double)>("fmod");
    return f(x, y);
}

double sin(double x) noexcept {
    static const auto f = libm<double (*)(double)>("sin");
    return f(x);
}

double cos(double x) noexcept {
    static const auto f = libm<double (*)(double)>("cos");
    return f(x);
}

void sincos(double x, double* s, double* c) noexcept {
    static const auto f = libm<void (*)(double, double*, double*)>("sincos");
    f(x, s, c);
}

double atan2(double y, double x) noexcept {
    static const auto f = libm<double (*)(double, double)>("atan2");
    return f(y, x);
}

double frexp(double x, int* exponent) noexcept {
    static const auto f = libm<double (*)(double, int*)>("frexp");
    return f(x, exponent);
}

// std::from_chars's rounding-mode guard refers to these.
int fegetround() noexcept {
    static const auto f = libm<int (*)()>("fegetround");
    return f();
}

int fesetround(int mode) noexcept {
    static const auto f = libm<int (*)(int)>("fesetround");
    return f(mode);
}

}  // extern "C"
