# The program carries its own source tree: at build time the tracked sources
# are packed into a 7z archive (LZMA, solid, one top folder) and embedded in
# the library as a byte array.
#
# This file is both the build fragment (included from CMakeLists.txt) and the
# script that the build runs (cmake -P) to produce the embedded archive.

if(CMAKE_SCRIPT_MODE_FILE)
  # ---- build-time step ----------------------------------------------------
  # inputs: QX_SRC (source dir), QX_WORK (scratch dir), QX_OUT (generated
  # .cpp), QX_TOP (top folder name), QX_7Z (7z program or empty), QX_GIT
  # (git program or empty)

  # the file list: what git tracks, else the known parts of the tree
  set(files "")
  set(have_list FALSE)
  if(QX_GIT AND EXISTS "${QX_SRC}/.git")
    execute_process(
      COMMAND "${QX_GIT}" -c core.quotepath=off ls-files
      WORKING_DIRECTORY "${QX_SRC}"
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET)
    if(rc EQUAL 0)
      string(REPLACE "\n" ";" files "${out}")
      set(have_list TRUE)
    endif()
  endif()
  if(NOT have_list)
    file(GLOB_RECURSE files RELATIVE "${QX_SRC}"
      "${QX_SRC}/src/*" "${QX_SRC}/tests/*" "${QX_SRC}/bench/*"
      "${QX_SRC}/cmake/*" "${QX_SRC}/examples/*" "${QX_SRC}/.ci/*")
    foreach(f CMakeLists.txt build.sh README.md .gitignore)
      if(EXISTS "${QX_SRC}/${f}")
        list(APPEND files "${f}")
      endif()
    endforeach()
  endif()
  set(kept "")
  foreach(f IN LISTS files)
    if(f STREQUAL "" OR f MATCHES "^build(-[^/]*)?/" OR IS_DIRECTORY "${QX_SRC}/${f}" OR NOT EXISTS "${QX_SRC}/${f}")
      continue()
    endif()
    list(APPEND kept "${f}")
  endforeach()
  list(SORT kept)
  list(REMOVE_DUPLICATES kept)

  # repack only when names or contents changed
  set(digest "${QX_TOP}\n${QX_7Z}\n")
  foreach(f IN LISTS kept)
    file(SHA256 "${QX_SRC}/${f}" h)
    string(APPEND digest "${f} ${h}\n")
  endforeach()
  string(SHA256 digest "${digest}")
  set(stamp "${QX_WORK}/source.sha256")
  if(EXISTS "${stamp}" AND EXISTS "${QX_OUT}")
    file(READ "${stamp}" old)
    if(old STREQUAL digest)
      return()
    endif()
  endif()

  set(archive "${QX_WORK}/source.7z")
  file(REMOVE "${archive}")
  set(bytes "0")
  if(QX_7Z)
    set(stage "${QX_WORK}/stage")
    file(REMOVE_RECURSE "${stage}")
    foreach(f IN LISTS kept)
      get_filename_component(d "${f}" DIRECTORY)
      file(COPY "${QX_SRC}/${f}" DESTINATION "${stage}/${QX_TOP}/${d}")
    endforeach()
    execute_process(
      COMMAND "${QX_7Z}" a -t7z -m0=lzma -mx=9 -ms=on -bd -y "${archive}" "${QX_TOP}"
      WORKING_DIRECTORY "${stage}"
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "packing the source archive failed:\n${out}\n${err}")
    endif()
    file(REMOVE_RECURSE "${stage}")
    file(READ "${archive}" hex HEX)
    string(LENGTH "${hex}" n)
    math(EXPR bytes "${n} / 2")
  else()
    message(WARNING "no 7z program: the embedded source archive is empty")
    set(hex "")
  endif()

  # 0xNN, 0xNN, ... with 16 bytes a line
  string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  if(bytes EQUAL 0)
    set(hex "0")
  endif()
  file(WRITE "${QX_OUT}.tmp"
    "// generated at build time: the program's source archive\n"
    "#include \"source.h\"\n\n"
    "const unsigned char quellorax_3_source_7z[] =\n{\n${hex}\n};\n\n"
    "const std::size_t quellorax_3_source_7z_len = ${bytes};\n")
  # configure_file leaves an unchanged output untouched
  configure_file("${QX_OUT}.tmp" "${QX_OUT}" COPYONLY)
  file(REMOVE "${QX_OUT}.tmp")
  file(WRITE "${stamp}" "${digest}")
  return()
endif()

# ---- build fragment ---------------------------------------------------------
find_program(QX_7Z_PROGRAM NAMES 7zz 7z 7za)
if(NOT QX_7Z_PROGRAM)
  message(WARNING "no 7z program (Debian: 7zip or p7zip-full): the source archive will be empty")
  set(QX_7Z_PROGRAM "")
endif()
find_package(Git QUIET)

# the archive's top folder follows the program's version text
set(QX_SOURCE_VERSION "1.2")
file(STRINGS "${CMAKE_SOURCE_DIR}/src/version.cpp" qx_version_line
  REGEX "quellorax_3_version_string = \"[^\"]*\"")
if(qx_version_line MATCHES "quellorax_3_version_string = \"([^\"]*)\"")
  set(QX_SOURCE_VERSION "${CMAKE_MATCH_1}")
endif()

set(QX_SOURCE_7Z_WORK "${CMAKE_BINARY_DIR}/source_7z")
set(QX_SOURCE_7Z_CPP "${CMAKE_BINARY_DIR}/generated/source_7z.cpp")
file(MAKE_DIRECTORY "${QX_SOURCE_7Z_WORK}" "${CMAKE_BINARY_DIR}/generated")
# runs on every build; the script repacks only when the sources changed
add_custom_target(quellorax_source_7z
  COMMAND "${CMAKE_COMMAND}"
    "-DQX_SRC=${CMAKE_SOURCE_DIR}"
    "-DQX_WORK=${QX_SOURCE_7Z_WORK}"
    "-DQX_OUT=${QX_SOURCE_7Z_CPP}"
    "-DQX_TOP=quellorax-3-${QX_SOURCE_VERSION}"
    "-DQX_7Z=${QX_7Z_PROGRAM}"
    "-DQX_GIT=${GIT_EXECUTABLE}"
    -P "${CMAKE_CURRENT_LIST_FILE}"
  BYPRODUCTS "${QX_SOURCE_7Z_CPP}"
  COMMENT "Checking the embedded source archive"
  VERBATIM)
target_sources(quellorax PRIVATE "${QX_SOURCE_7Z_CPP}")
add_dependencies(quellorax quellorax_source_7z)
