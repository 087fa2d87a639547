# The device program's fixed texts (src/cl-pre.cl and src/cl-post.cl) are
# compiled into the library as byte arrays.
#
# This file is both the build fragment (included from CMakeLists.txt) and the
# script that the build runs (cmake -P) to write the generated sources.

if(CMAKE_SCRIPT_MODE_FILE)
  # ---- build-time step ----------------------------------------------------
  # inputs: QX_PRE, QX_POST (the two texts), QX_OUT_CPP, QX_OUT_H (outputs)
  set(body "")
  foreach(pair "quellorax_3_cl_pre;${QX_PRE}" "quellorax_3_cl_post;${QX_POST}")
    list(GET pair 0 name)
    list(GET pair 1 path)
    file(READ "${path}" hex HEX)
    string(LENGTH "${hex}" n)
    math(EXPR bytes "${n} / 2")
    # 0xNN, 0xNN, ... with 16 bytes a line
    string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])" "\\1\n" hex "${hex}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
    if(bytes EQUAL 0)
      set(hex "0")
    endif()
    string(APPEND body
      "const unsigned char ${name}[] =\n{\n${hex}\n};\n"
      "const std::size_t ${name}_len = ${bytes};\n\n")
  endforeach()
  # the formula phase limit, defined once in the device program's prologue
  file(STRINGS "${QX_PRE}" phases_define REGEX "^#define MAX_PHASES [0-9]+$")
  if(NOT phases_define MATCHES "^#define MAX_PHASES ([0-9]+)$")
    message(FATAL_ERROR "${QX_PRE} must define MAX_PHASES once")
  endif()
  set(max_phases "${CMAKE_MATCH_1}")
  file(WRITE "${QX_OUT_CPP}.tmp"
    "// generated at build time from src/cl-pre.cl and src/cl-post.cl\n"
    "#include \"opencl_kernel.h\"\n\n${body}")
  file(WRITE "${QX_OUT_H}.tmp"
    "// generated at build time: the device program's fixed texts\n"
    "#pragma once\n\n#include <cstddef>\n\n"
    "extern const unsigned char quellorax_3_cl_pre[];\n"
    "extern const std::size_t quellorax_3_cl_pre_len;\n"
    "extern const unsigned char quellorax_3_cl_post[];\n"
    "extern const std::size_t quellorax_3_cl_post_len;\n\n"
    "// MAX_PHASES of the prologue\n"
    "constexpr int quellorax_3_cl_max_phases = ${max_phases};\n")
  # configure_file leaves an unchanged output untouched
  configure_file("${QX_OUT_CPP}.tmp" "${QX_OUT_CPP}" COPYONLY)
  configure_file("${QX_OUT_H}.tmp" "${QX_OUT_H}" COPYONLY)
  file(REMOVE "${QX_OUT_CPP}.tmp" "${QX_OUT_H}.tmp")
  return()
endif()

# ---- build fragment ---------------------------------------------------------
set(QX_CL_PRE "${CMAKE_SOURCE_DIR}/src/cl-pre.cl")
set(QX_CL_POST "${CMAKE_SOURCE_DIR}/src/cl-post.cl")
set(QX_CL_CPP "${CMAKE_BINARY_DIR}/generated/opencl_kernel.cpp")
set(QX_CL_H "${CMAKE_BINARY_DIR}/generated/opencl_kernel.h")
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/generated")
add_custom_command(
  OUTPUT "${QX_CL_CPP}" "${QX_CL_H}"
  COMMAND "${CMAKE_COMMAND}"
    "-DQX_PRE=${QX_CL_PRE}"
    "-DQX_POST=${QX_CL_POST}"
    "-DQX_OUT_CPP=${QX_CL_CPP}"
    "-DQX_OUT_H=${QX_CL_H}"
    -P "${CMAKE_CURRENT_LIST_FILE}"
  DEPENDS "${QX_CL_PRE}" "${QX_CL_POST}" "${CMAKE_CURRENT_LIST_FILE}"
  COMMENT "Embedding the OpenCL device program texts"
  VERBATIM)
target_sources(quellorax PRIVATE "${QX_CL_CPP}" "${QX_CL_H}")
