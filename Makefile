# make run  : install what is missing, build the program alone, start Perlix
# make test : install what is missing, build everything, run the tests
# make bench, make sim-load : the round-trip and the simulator-load benches (make benches builds them all)
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# The built programs, started by path whether BUILD_DIR is relative or absolute.
BIN = $(abspath $(BUILD_DIR))

.PHONY: all deps configure build run test bench sim-load benches clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then cmake -S . -B $(BUILD_DIR) -G Ninja; fi

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target perlix
	$(BIN)/perlix

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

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
