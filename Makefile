# The two commands an operator needs: `make run` and `make test`.
# Everything else here is a step of one of them.

SHELL := /bin/bash
JOBS ?= $(shell nproc)

# Let ccache share results between checkouts in different folders (CI clones anew).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_MAXSIZE ?= 5G

.PHONY: all deps build run test clean

all: build

deps:
	@scripts/install-deps
	@if [ -x scripts/install-node-deps ]; then scripts/install-node-deps; fi

build: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

# Starts the server in the working directory; it writes vorlane-server.toml with
# commented defaults on first start and keeps its data in ./data.
run: build
	./build/release/vorlane-server $(ARGS)

test: deps
	cmake --preset test
	cmake --build --preset test -j $(JOBS)
	ctest --preset test -j $(JOBS)

clean:
	rm -rf build
