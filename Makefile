# The two commands a contributor needs: `make run` and `make test`.
# Every target first makes sure the Debian packages are installed.
JOBS ?= $(shell nproc)
CMAKE_BUILD = cmake --build

.PHONY: run test tsan bench fuzz format tidy clean bootstrap package windows-configure windows windows-installer windows-test

bootstrap:
	@scripts/bootstrap

build/release/build.ninja: CMakeLists.txt CMakePresets.json
	cmake --preset release

build/asan/build.ninja: CMakeLists.txt CMakePresets.json
	cmake --preset asan

build/tsan/build.ninja: CMakeLists.txt CMakePresets.json
	cmake --preset tsan

# The Debian package of the optimised build: tulvex, tulvex-desktop, the page files, the
# launcher and the icon (build/release/tulvex_VERSION_ARCH.deb).
package: bootstrap build/release/build.ninja
	$(CMAKE_BUILD) build/release -j $(JOBS) --target package

# The Windows build (build/windows): tulvex.exe, tulvex-desktop.exe and the audio reader for
# 64-bit Windows, cross-built with MinGW-w64. scripts/windows-deps builds the libraries once
# from Debian's source packages into ~/.cache/tulvex/mingw and prints where; the build is
# configured again whenever that place changes.
WINDOWS_PROGRAMS = tulvex tulvex-desktop tulvex-audio-reader
windows-configure: bootstrap
	@prefix="$$(scripts/windows-deps | tail -n1)" && \
	if [ ! -f build/windows/build.ninja ] || \
	    ! grep -qx "TULVEX_MINGW_PREFIX:[A-Z]*=$$prefix" build/windows/CMakeCache.txt; then \
	  cmake --preset windows --fresh -DTULVEX_MINGW_PREFIX:PATH="$$prefix"; \
	fi

windows: windows-configure
	$(CMAKE_BUILD) build/windows -j $(JOBS) --target $(WINDOWS_PROGRAMS)

# The installer, build/windows/Tulvex-Setup-VERSION.exe (NSIS): a per-user install.
windows-installer: windows-configure
	$(CMAKE_BUILD) build/windows -j $(JOBS) --target windows_installer

# The Windows build's tests, run under Wine, and the installer installed, run and uninstalled
# in a Wine prefix of its own; the last step of `make test`.
windows-test: windows-configure
	$(CMAKE_BUILD) build/windows -j $(JOBS)
	cd build/windows && ctest --output-on-failure -j $(JOBS)

# Builds the optimised program and starts the service on the demo library, with a simulated
# DJ playing into it (`make run ARGS=serve` runs it on your own library, `make run ARGS="probe
# serato house"` runs another command).
ARGS ?= serve --demo
run: bootstrap build/release/build.ninja
	$(CMAKE_BUILD) build/release -j $(JOBS) --target tulvex
	./build/release/src/app/tulvex $(ARGS)

# Test executables whose code shares state between threads (CTest label "threads").
TSAN_TARGETS = platform_tests trackmodel_tests engine_tests service_tests demo_tests live_tests online_tests desktop_tests

# Builds everything under AddressSanitizer + UndefinedBehaviorSanitizer and runs every test,
# then runs the tests of code that shares state between threads under ThreadSanitizer, then
# the Windows build's tests under Wine.
test: bootstrap build/asan/build.ninja build/tsan/build.ninja
	$(CMAKE_BUILD) build/asan -j $(JOBS)
	cd build/asan && ctest --output-on-failure -j $(JOBS)
	$(CMAKE_BUILD) build/tsan -j $(JOBS) --target $(TSAN_TARGETS)
	cd build/tsan && ctest --output-on-failure -j $(JOBS) -L threads
	$(MAKE) windows-test

# Every test under ThreadSanitizer.
tsan: bootstrap build/tsan/build.ninja
	$(CMAKE_BUILD) build/tsan -j $(JOBS)
	cd build/tsan && ctest --output-on-failure -j $(JOBS)

# Benchmarks on the optimised build; each prints its figures.
bench: bootstrap build/release/build.ninja
	$(CMAKE_BUILD) build/release -j $(JOBS)
	@for b in build/release/bench/tulvex_bench_*; do echo "== $$b"; $$b; done

# Builds the libFuzzer targets and runs each for FUZZ_SECONDS (60); FUZZ_TARGETS picks some.
fuzz:
	@scripts/bootstrap
	scripts/fuzz

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

tidy: build/asan/build.ninja
	clang-tidy -p build/asan $$(git ls-files 'src/*.cpp')

clean:
	rm -rf build
