# Front door: every target first makes sure the machine has what it needs.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORTHAVEL_WERROR=ON
FUZZ_BUILD ?= build-fuzz
# Per target: FUZZ_TIME seconds, or FUZZ_RUNS executions when that comes first; FUZZ_JOBS
# targets at once.
FUZZ_TIME ?= 180
FUZZ_RUNS ?=
FUZZ_JOBS ?= 4

.PHONY: all bootstrap configure build run test bench fuzz format clean

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

# Quiet: one progress line; on failure the compiler's words (the whole log is <build>/build.log).
build: configure
	@BUILD=$(BUILD) JOBS=$(JOBS) scripts/build

# A shorthand for scripts/run, on the same build as `make test` (make turns a failing
# status into its own 2; scripts/run passes it through).
run: configure
	@BUILD=$(BUILD) JOBS=$(JOBS) scripts/run $(ARGS)

# Quiet too: the failed tests' output, the summary and each skipped test with its reason.
test: build
	@BUILD=$(BUILD) JOBS=$(JOBS) scripts/test

bench: bootstrap
	@bench/run

fuzz: bootstrap
	@cmake -S fuzz -B $(FUZZ_BUILD) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DORTHAVEL_WERROR=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j$(JOBS)
	@fuzz/run $(FUZZ_BUILD)/bin --jobs $(FUZZ_JOBS) --time $(FUZZ_TIME) $(if $(FUZZ_RUNS),--runs $(FUZZ_RUNS)) $(TARGETS)

format:
	@clang-format -i $$(git ls-files '*.h' '*.cpp')

clean:
	@rm -rf $(BUILD) $(FUZZ_BUILD)
