# Tavrel: `make run` starts the app, `make test` runs every test, `make bench` the benchmarks.
# Each first installs whatever is missing (scripts/setup.sh), then builds.
SHELL := /bin/bash
BUILD_DIR := build
CMAKE_FLAGS ?=
PREFIX ?= $(HOME)/.local

.PHONY: setup build web cpp run run-web test bench install uninstall clean

setup:
	@bash scripts/setup.sh

# Only when the front end's sources or settings changed since the last build (scripts/build-web.sh).
web: setup
	@bash scripts/build-web.sh

cpp: setup web
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR)

build: web cpp

# Builds in its own order: the local cloud first, whose address and key the front end is built
# with, then the host that packs that front end (scripts/run.sh).
run: setup
	@BUILD_DIR=$(BUILD_DIR) CMAKE_FLAGS="$(CMAKE_FLAGS)" bash scripts/run.sh

# The same front end in a browser, served by Vite's development server (what a host built with
# -DTAVREL_DEV_SERVER=ON loads), against the local cloud as `make run` starts it.
run-web: setup
	@BUILD_DIR=$(BUILD_DIR) CMAKE_FLAGS="$(CMAKE_FLAGS)" bash scripts/run-web.sh

test: build
	@bash scripts/session.sh bash scripts/test-session.sh

bench: build
	@bash scripts/session.sh bash scripts/bench.sh

# The desktop program built as `make run` builds it (against the local cloud unless web/.env
# names a backend), the local cloud beside it, its menu entry and icons under PREFIX; uninstall
# removes what the last install put there (recorded in $(BUILD_DIR)/installed).
install: setup
	@BUILD_DIR=$(BUILD_DIR) CMAKE_FLAGS="$(CMAKE_FLAGS)" bash scripts/install.sh build $(BUILD_DIR)
	@bash scripts/install.sh install $(BUILD_DIR) "$(PREFIX)" $(BUILD_DIR)/installed

uninstall:
	@bash scripts/install.sh uninstall $(BUILD_DIR)/installed

clean:
	rm -rf $(BUILD_DIR) dist .dist-fingerprint
