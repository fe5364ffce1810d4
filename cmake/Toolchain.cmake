# Fast rebuilds: ccache for compiles, mold for links, when the machine has them.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Checkouts share cached objects: the base folder turns the checkout's absolute paths on the
  # command line into relative ones, and the build folder stays out of the hash (the prefix maps
  # below keep it out of the debug information too). The precompiled headers need the pch
  # sloppiness, or ccache refuses every compile that uses them.
  set(_ccache env
      CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_ccache})
  set(CMAKE_C_COMPILER_LAUNCHER ${_ccache})
endif()
find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()
# Debug information and __FILE__ name files relative to the checkout ("./build", "../src/..."),
# so objects don't depend on where the checkout lives; gdb finds sources when started from the
# checkout (or with `directory <checkout>`).
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.)
add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
# Debian's Qt is built with -fPIC requirements for reduce_relocations.
add_compile_definitions(QT_NO_KEYWORDS QT_USE_QSTRINGBUILDER)
