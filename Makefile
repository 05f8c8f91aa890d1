# The README's two commands: `make run` and `make test`. Both do all set-up first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build bench setup-run setup-test configure clean

run: setup-run build
	./$(BUILD)/lumivander-k4

test: setup-test build
	scripts/run-tests $(BUILD)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

bench: setup-test configure
	cmake --build $(BUILD) -j$(JOBS) --target k4_benchmarks

configure:
	@if [ ! -f $(BUILD)/CMakeCache.txt ]; then cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null; fi

setup-run:
	@scripts/setup run

setup-test:
	@scripts/setup test

clean:
	rm -rf $(BUILD)
