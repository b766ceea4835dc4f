# stormtap: the two commands a newcomer needs.
#   make run      install what running needs, build the server, start on a live demo log
#   make test     install what the tests need, build everything, check the style, run every test
#   make package  install what packaging needs, build the Debian package
# Each has a build directory of its own, so one never reconfigures another's:
# $(BUILD) holds everything (tests and benchmarks), $(RUN_BUILD) the server and
# the demo generator, $(PACKAGE_BUILD) only what the package holds.
BUILD      ?= build
RUN_BUILD  ?= build-run
PACKAGE_BUILD ?= build-package
GENERATOR  ?= Ninja
PORT       ?= 8080
RATE       ?= 20
DEMO_DIR   ?= demo
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 60
CONFIGURE  = cmake -S . -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Release
LEAN       = -DSTORMTAP_TESTS=OFF -DSTORMTAP_BENCH=OFF

.PHONY: all setup setup-run setup-package build run test lint unit e2e browser sanitize node_modules clean fuzz fuzz-check package

all: build

setup:
	@bash scripts/setup.sh

setup-run:
	@bash scripts/setup.sh run

setup-package:
	@bash scripts/setup.sh package

$(BUILD)/build.ninja:
	@echo "== configuring $(BUILD): everything, tests and benchmarks included"
	@$(CONFIGURE) -B $(BUILD)

$(RUN_BUILD)/build.ninja:
	@echo "== configuring $(RUN_BUILD): the server and the demo generator"
	@$(CONFIGURE) -B $(RUN_BUILD) $(LEAN)

$(PACKAGE_BUILD)/build.ninja:
	@echo "== configuring $(PACKAGE_BUILD): what the package holds"
	@$(CONFIGURE) -B $(PACKAGE_BUILD) $(LEAN) -DSTORMTAP_TOOLS=OFF

build: setup $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS)

# Only what the demo runs: the server (with its page) and the traffic generator.
run: setup-run $(RUN_BUILD)/build.ninja
	@echo "== building stormtap and stormtap-loggen in $(RUN_BUILD)"
	@cmake --build $(RUN_BUILD) -j $(JOBS) --target stormtap stormtap-loggen
	@bash scripts/run-demo.sh $(RUN_BUILD) $(DEMO_DIR) $(PORT) $(RATE)

node_modules: package-lock.json
	@npm ci --no-audit --no-fund --loglevel=error
	@touch node_modules

unit: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

e2e: build node_modules
	@STORMTAP_BIN=$(abspath $(BUILD))/stormtap STORMTAP_BUILD=$(abspath $(BUILD)) node --test --test-concurrency=1 tests/e2e/

browser: build node_modules
	@STORMTAP_BIN=$(abspath $(BUILD))/stormtap STORMTAP_BUILD=$(abspath $(BUILD)) node --test --test-concurrency=1 tests/browser/

lint: build
	@bash scripts/lint.sh $(BUILD)

sanitize: setup
	@bash scripts/sanitize.sh

fuzz: setup
	@bash scripts/fuzz.sh run $(FUZZ_SECONDS)

fuzz-check: setup
	@bash scripts/fuzz.sh check

# Each step says how long it took, so a slow one shows.
test: build node_modules
	@for step in lint unit e2e browser sanitize fuzz-check; do \
	  start=$$(date +%s); \
	  $(MAKE) --no-print-directory $$step || exit 1; \
	  echo "== make $$step took $$(( $$(date +%s) - start )) s"; \
	done

# The program, its manual page and unit: no tests, benchmarks or tools.
package: setup-package $(PACKAGE_BUILD)/build.ninja
	@echo "== building the package in $(PACKAGE_BUILD)"
	@cmake --build $(PACKAGE_BUILD) -j $(JOBS) --target package

clean:
	rm -rf $(BUILD) $(RUN_BUILD) $(PACKAGE_BUILD) build-asan build-tsan build-fuzz
