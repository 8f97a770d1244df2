# make run  : install what is missing, build the program alone, start Perlix
# make test : install what is missing, build everything, run the tests
# make test-sanitize : the tests again in a Debug build that stops at a memory fault or undefined
#                      behaviour (AddressSanitizer and UndefinedBehaviorSanitizer), in build-sanitize
# make bench, make sim-load : the round-trip and the simulator-load benches (make benches builds them all)
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
# Options of a new build dir's first configure.
CMAKE_ARGS ?=
JOBS ?= $(shell nproc)
# The built programs, started by path whether BUILD_DIR is relative or absolute.
BIN = $(abspath $(BUILD_DIR))

.PHONY: all deps configure build run test test-sanitize bench sim-load benches clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_ARGS); fi

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target perlix
	$(BIN)/perlix

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test-sanitize:
	@$(MAKE) --no-print-directory test BUILD_DIR=$(SANITIZE_DIR) \
		CMAKE_ARGS="-DCMAKE_BUILD_TYPE=Debug -DPERLIX_SANITIZE=ON"

bench: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target modbus_roundtrip
	$(BIN)/modbus_roundtrip

benches: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target benches

sim-load: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target sim_load
	$(BIN)/sim_load

clean:
	rm -rf $(BUILD_DIR)
