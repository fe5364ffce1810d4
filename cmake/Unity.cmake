# Unity compiles: the sources of a target are compiled a batch at a time, so the headers that
# nearly every file includes (Qt, the standard library, the JSON type, the async runtime) are
# parsed and their templates instantiated once per batch instead of once per file. A batch holds
# the files of one folder (folders with few files join their parent's batch), so a new file moves
# only its own folder's batches. The batch files name their members relative to the checkout,
# which keeps them shareable in the compile cache between clones.
#
# Names that two files of a batch both define at file scope clash; they are given distinct names
# rather than excluded. -DTALLISK_UNITY=OFF compiles every file on its own.
option(TALLISK_UNITY "Compile sources in batches" ON)
# Renamed when the size went from 24 to 40, so that build folders configured before take 40 too.
set(TALLISK_UNITY_SOURCES 40 CACHE STRING "Most source files in one batch")
# A folder with fewer files than this shares its parent folder's batches.
set(TALLISK_UNITY_MIN_FOLDER 10)

# The screens and their glue (src/app, src/plugins, src/plugin_system) and the services, tools and
# the turn's engine wait on the user, the network and Qt: they compile with -Og and small functions
# inlined, which costs a quarter less than -O1 (and -O1 a quarter to a third less than -O2). The
# folders whose loops a benchmark times (the chat view, the editor, the model client and its
# stream, the sync tables and the local database) keep -O1: at -Og the chat view's frames took up
# to twice as long. The parsers and rule engines of src/utils keep the build's level. Sibling calls
# stay on: a coroutine hands over to the one it resumes by a tail call, and without it a stream of
# events that complete at once nests one stack frame per event (a 10 MB model stream overflowed
# the stack).
set(TALLISK_LIGHT_FOLDERS "^src/(app|plugins|plugin_system|services|tools|query_engine|tasks|memdir|keybindings|platform)(/|$)")
set(TALLISK_TIMED_FOLDERS "^src/(app/dodedov_chat|app/coding/editor|services/api|services/sync|platform)(/|$)")
set(TALLISK_LIGHT_OPTIONS)
set(TALLISK_TIMED_OPTIONS)
if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
  set(TALLISK_LIGHT_OPTIONS -Og -finline-small-functions -foptimize-sibling-calls)
  set(TALLISK_TIMED_OPTIONS -O1 -finline-small-functions -foptimize-sibling-calls)
endif()

# Sets the light options on a batch of the application's library whose folder is a light one
# (test code compiles unoptimised, see tests/CMakeLists.txt).
function(tallisk_optimise_for source folder)
  if(NOT target STREQUAL "tallisk_app" OR NOT TALLISK_LIGHT_OPTIONS OR NOT folder MATCHES "${TALLISK_LIGHT_FOLDERS}")
    return()
  endif()
  set(options ${TALLISK_LIGHT_OPTIONS})
  if(folder MATCHES "${TALLISK_TIMED_FOLDERS}")
    set(options ${TALLISK_TIMED_OPTIONS})
  endif()
  set_source_files_properties("${source}" TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS "${options}")
endfunction()

# Counts the files (paths relative to the checkout) under each folder, its subfolders' files
# included, into the variables <prefix>_<folder with "_" for "/">. A macro: the counts land in the
# caller's scope.
macro(tallisk_count_by_folder prefix)
  foreach(_rel ${ARGN})
    get_filename_component(_d "${_rel}" DIRECTORY)
    while(NOT _d STREQUAL "")
      string(REPLACE "/" "_" _var "${_d}")
      if(NOT DEFINED ${prefix}_${_var})
        set(${prefix}_${_var} 0)
      endif()
      math(EXPR ${prefix}_${_var} "${${prefix}_${_var}} + 1")
      get_filename_component(_d "${_d}" DIRECTORY)
    endwhile()
  endforeach()
endmacro()

# The folder whose group the files of <folder> join: the nearest of it and its parents that holds
# at least <min> counted files, or the top folder.
function(tallisk_group_folder out folder prefix min)
  set(key "${folder}")
  while(key MATCHES "/")
    string(REPLACE "/" "_" var "${key}")
    if(DEFINED ${prefix}_${var} AND ${prefix}_${var} GREATER_EQUAL min)
      break()
    endif()
    get_filename_component(key "${key}" DIRECTORY)
  endwhile()
  set(${out} "${key}" PARENT_SCOPE)
endfunction()

function(tallisk_unity target)
  if(NOT TALLISK_UNITY)
    return()
  endif()
  get_target_property(all ${target} SOURCES)
  get_target_property(target_dir ${target} SOURCE_DIR)
  set(members)
  foreach(f IN LISTS all)
    if(NOT f MATCHES "\\.cpp$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${f}")
      set(f "${target_dir}/${f}")
    endif()
    # Generated files and files outside the checkout compile on their own.
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${f}")
    if(rel MATCHES "^\\.\\./" OR f MATCHES "^${CMAKE_BINARY_DIR}/")
      continue()
    endif()
    # A file with flags of its own (a define naming the build folder, say) keeps its own compile.
    get_source_file_property(defs "${f}" COMPILE_DEFINITIONS)
    get_source_file_property(opts "${f}" COMPILE_OPTIONS)
    if(defs OR opts)
      continue()
    endif()
    list(APPEND members "${rel}")
  endforeach()
  list(SORT members)
  # Folders big enough for batches of their own; the files of the others join their parent's.
  tallisk_count_by_folder(_n ${members})
  set(keys)
  foreach(rel IN LISTS members)
    get_filename_component(d "${rel}" DIRECTORY)
    tallisk_group_folder(key "${d}" _n ${TALLISK_UNITY_MIN_FOLDER})
    string(REPLACE "/" "_" kvar "${key}")
    list(APPEND _files_${kvar} "${rel}")
    list(APPEND keys "${key}")
  endforeach()
  list(REMOVE_DUPLICATES keys)
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/unity/${target}")
  set(batches)
  foreach(key IN LISTS keys)
    string(REPLACE "/" "_" kvar "${key}")
    set(files ${_files_${kvar}})
    list(LENGTH files n)
    if(n LESS 2)
      continue()
    endif()
    math(EXPR count "(${n} + ${TALLISK_UNITY_SOURCES} - 1) / ${TALLISK_UNITY_SOURCES}")
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      math(EXPR from "${i} * ${n} / ${count}")
      math(EXPR to "(${i} + 1) * ${n} / ${count}")
      set(text "// Generated: one compile for these sources.\n")
      set(abs_members)
      set(j ${from})
      while(j LESS to)
        list(GET files ${j} rel)
        string(APPEND text "#include \"${rel}\"\n")
        list(APPEND abs_members "${PROJECT_SOURCE_DIR}/${rel}")
        math(EXPR j "${j} + 1")
      endwhile()
      set(batch "${out_dir}/${kvar}_${i}.cpp")
      # Rewritten only when its members change, so a configure run does not recompile.
      file(CONFIGURE OUTPUT "${batch}" CONTENT "${text}" @ONLY)
      tallisk_optimise_for("${batch}" "${key}")
      set_source_files_properties(${abs_members} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
      list(APPEND batches "${batch}")
    endforeach()
  endforeach()
  target_sources(${target} PRIVATE ${batches})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  # Inside a batch every member counts as included from the batch file, so gcc would warn about
  # anonymous types in members' class templates.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()
