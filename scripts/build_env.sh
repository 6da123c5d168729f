# Sourced by the build scripts: what every configuration they make shares.
# cmake_build_options: the compiler cache and the linker, as CMake options.
#
# The compiler cache lives outside the tree (ccache's own folder, ~/.cache/ccache), so it
# outlives a clone. Paths inside the clone are hashed relative to its top and the build
# folder is left out of the hash, so a clean clone in another folder of this machine hits
# what the work tree's own build wrote. `ccache -C` clears it; CCACHE_DISABLE=1 builds
# without it.
cmake_build_options=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-30G}"
  cmake_build_options+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# lld links the many test programs in a fraction of the time of the default linker.
if command -v ld.lld >/dev/null 2>&1; then
  cmake_build_options+=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld
                        -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld)
fi
