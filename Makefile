# The README's two commands: `make run` and `make test`. Both do all set-up first.
BUILD ?= build
JOBS ?= $(shell nproc)
# What configure is given; `make test` and `make bench` add the tests.
CONFIGURE_ARGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: run test build bench fuzz gallery setup-run setup-test setup-fuzz configure configure-tests k4-configure clean

run: setup-run build
	./$(BUILD)/lumivander-k4

# run-tests builds first (and says how long each phase took).
test: setup-test configure-tests
	scripts/run-tests $(BUILD)

# Every screen as a PNG with an index page: $(BUILD)/test-output/gallery/index.html. The same
# file runs in `make test`, where the layout checks over those screens must pass.
gallery: setup-test configure-tests
	cmake --build $(BUILD) -j$(JOBS) --target k4-page-host
	@scripts/run-e2e --build $(BUILD) tests/e2e/gallery.test.mjs; rc=$$?; \
	  echo "[make] 全部界面：$(BUILD)/test-output/gallery/index.html"; exit $$rc

build: configure
	cmake --build $(BUILD) -j$(JOBS)

# The fuzz targets with clang in their own build folder; FUZZ_RUNS executions each.
FUZZ_RUNS ?= 1000000
fuzz: setup-fuzz
	scripts/fuzz $(FUZZ_RUNS)

bench: setup-test configure-tests
	cmake --build $(BUILD) -j$(JOBS) --target k4_benchmarks

# Configure runs again until it has once succeeded: its stamp is written only after a
# configure that worked, so a cache left behind by a failed one is never taken for a build
# tree. Its output is shown only when it failed, as CMake wrote it.
configure:
	@$(MAKE) --no-print-directory k4-configure K4_WANT=

configure-tests:
	@$(MAKE) --no-print-directory k4-configure K4_WANT=-DK4_TESTS=ON

k4-configure:
	@if [ ! -f $(BUILD)/.k4-configured ] || [ ! -f $(BUILD)/Makefile ] \
	    || { [ -n "$(K4_WANT)" ] && ! grep -q '^K4_TESTS:BOOL=ON$$' $(BUILD)/CMakeCache.txt; }; then \
	  rm -f $(BUILD)/.k4-configured; mkdir -p $(BUILD); \
	  if cmake -S . -B $(BUILD) $(CONFIGURE_ARGS) $(K4_WANT) >$(BUILD)/configure.log 2>&1; then \
	    touch $(BUILD)/.k4-configured; \
	  else \
	    cat $(BUILD)/configure.log >&2; echo "[make] 配置失败（完整输出见 $(BUILD)/configure.log），下次 make 会重新配置" >&2; exit 1; \
	  fi; \
	fi

setup-run:
	@scripts/setup run

setup-test:
	@scripts/setup test

setup-fuzz:
	@scripts/setup fuzz

clean:
	rm -rf $(BUILD)
