# Shared by the tools/arm64 scripts (sourced, from the repository root).
# Expects $root (the arm64 root from tools/arm64/provision) and $out (a build
# folder under build/arm64).

log() { echo "arm64: $*" >&2; }
qemu=$(command -v qemu-aarch64 || command -v qemu-aarch64-static)
host_venv=.venv

# An interpreter command for the host: the arm64 python3.14 under qemu. With
# -0 the guest sees the wrapper's own path as argv[0], so sys.executable is
# the wrapper and a test that starts `sys.executable` starts it again under
# qemu; in a venv, that path also leads Python to the venv's pyvenv.cfg.
make_wrapper() { # <path>
  rm -f "$1"
  cat > "$1" <<EOS
#!/bin/sh
exec "$qemu" -L "$root" -0 "\$0" "$root/usr/bin/python3.14" "\$@"
EOS
  chmod +x "$1"
}

# Cross-builds the extension and the test hooks (vornide._testing, which the
# wheel leaves out) into $out/ext.
build_ext() {
  [ -x "$host_venv/bin/cmake" ] || tools/setup >&2 # the host venv brings cmake, ninja and pip
  mkdir -p "$out/bin"
  make_wrapper "$out/bin/python3.14"
  log "cross-building the extension (CMake, aarch64-linux-gnu-g++)"
  PATH="$PWD/$host_venv/bin:$PATH" cmake -S . -B "$out/ext" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/tools/arm64/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DVORNIDE_WERROR=ON -DVORNIDE_TESTING=ON -DPython_EXECUTABLE="$out/bin/python3.14" \
    -DPython_INCLUDE_DIR="$root/usr/include/python3.14" >"$out/cmake.log" \
    || { cat "$out/cmake.log" >&2; return 1; }
  PATH="$PWD/$host_venv/bin:$PATH" cmake --build "$out/ext" >&2
}

# An arm64 venv at <path> whose interpreter runs under qemu.
make_venv() { # <path> [venv options...]
  local venv=$1
  shift
  if [ ! -f "$venv/pyvenv.cfg" ]; then
    log "creating the arm64 venv $venv"
    "$out/bin/python3.14" -m venv "$@" "$venv"
    # The interpreter sees the root as / (qemu -L), so its home is /usr/bin.
    sed -i 's#^home = .*#home = /usr/bin#' "$venv/pyvenv.cfg"
  fi
  # The venv's interpreter links become wrappers of their own (argv[0]
  # inside the venv is what makes Python use it).
  rm -f "$venv/bin/python" "$venv/bin/python3" "$venv/bin/python3.14"
  make_wrapper "$venv/bin/python"
  ln -s python "$venv/bin/python3"
  ln -s python "$venv/bin/python3.14"
}
