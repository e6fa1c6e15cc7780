# make        builds build/vestra (optimised)
# make test   installs what is missing, builds the normal and the sanitizer
#             variants and runs every test
# make demo   builds and serves demo/site on http://127.0.0.1:$(PORT)/ (default 8080)
#             through Apache, with a private MariaDB
# make compare  vestra next to a C hello, php-cgi and php-fpm (bench/compare)
# make install  installs the program, its documents and the Apache snippet
#             (PREFIX, DESTDIR, SYSCONFDIR, STATEDIR, DOCROOT: see scripts/install.sh)

JOBS ?= $(shell nproc)
PORT ?= 8080
PREFIX ?= /usr/local
DESTDIR ?=
SYSCONFDIR ?= /etc
STATEDIR ?= /var/lib
DOCROOT ?= /var/www/html
.PHONY: all build asan test demo deps clean bench compare install

all: build

build:
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build -j $(JOBS)

asan:
	@cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Asan -DVESTRA_BENCH=OFF >/dev/null
	@cmake --build build-asan -j $(JOBS)

deps:
	@scripts/install-deps.sh

test: deps build asan
	cd build && ctest --output-on-failure -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

demo: deps build
	PORT=$(PORT) scripts/demo.sh

install: build
	PREFIX=$(PREFIX) DESTDIR=$(DESTDIR) SYSCONFDIR=$(SYSCONFDIR) STATEDIR=$(STATEDIR) \
	  DOCROOT=$(DOCROOT) scripts/install.sh

bench: build
	scripts/bench.sh

compare: build
	bench/compare build

clean:
	rm -rf build build-asan
