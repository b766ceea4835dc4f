# stormtap: the two commands a newcomer needs.
#   make run    install what is missing, build, start on a live demo log
#   make test   install what is missing, build, check the style, run every test
BUILD      ?= build
GENERATOR  ?= Ninja
PORT       ?= 8080
RATE       ?= 20
DEMO_DIR   ?= demo
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: all setup build run test lint unit e2e browser sanitize node_modules clean fuzz fuzz-check package

all: build

setup:
	@bash scripts/setup.sh

$(BUILD)/build.ninja:
	@cmake -S . -B $(BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Release >/dev/null

build: setup $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS)

# Only what the demo runs: the server, the traffic generator and the page.
run: setup $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS) --target stormtap stormtap-loggen page
	@bash scripts/run-demo.sh $(BUILD) $(DEMO_DIR) $(PORT) $(RATE)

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

package: build
	@cmake --build $(BUILD) --target package

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
