# Fast rebuilds: ccache for compiles, mold for links, when the machine has them.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Checkouts share cached objects: the base folder turns the checkout's absolute paths on the
  # command line into relative ones, and the build folder stays out of the hash (the prefix maps
  # below keep it out of the debug information too). pch_defines: a precompiled header's macros
  # are in its own hash, which its users hash in turn.
  set(_ccache env
      CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=time_macros,include_file_mtime,include_file_ctime,pch_defines
      ${CCACHE_PROGRAM})
endif()
# Every compile and link adds its CPU time to a log that scripts/build sums up after a build. The
# launcher stands before ccache, so it stays off the command line that ccache hashes.
set(TALLISK_CPU_LOG ${CMAKE_BINARY_DIR}/cpu-times.log)
set(CMAKE_CXX_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/cpu-timer ${TALLISK_CPU_LOG} compile ${_ccache})
set(CMAKE_C_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/cpu-timer ${TALLISK_CPU_LOG} compile ${_ccache})
set(CMAKE_CXX_LINKER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/cpu-timer ${TALLISK_CPU_LOG} link)
find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()
# Debug information and __FILE__ name files relative to the checkout ("./build", "../src/..."),
# so objects don't depend on where the checkout lives; gdb finds sources when started from the
# checkout (or with `directory <checkout>`).
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.)
# Line tables only (backtraces, breakpoints by line): full debug information describes every type
# of Qt, the standard library and the JSON type in every object and cost a third of each compile.
# -DTALLISK_FULL_DEBUG_INFO=ON gives gdb the variables back.
option(TALLISK_FULL_DEBUG_INFO "Full debug information" OFF)
if(NOT TALLISK_FULL_DEBUG_INFO)
  add_compile_options($<$<CONFIG:RelWithDebInfo,Debug>:-g1>)
endif()
add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
# Debian's Qt is built with -fPIC requirements for reduce_relocations.
add_compile_definitions(QT_NO_KEYWORDS QT_USE_QSTRINGBUILDER)
