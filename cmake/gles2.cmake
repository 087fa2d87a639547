# The OpenGL ES 2.0 loader of the image display, generated at build time by
# glad (reproducibly, from the Khronos registry that glad carries), with the
# sRGB extensions and GL_OES_standard_derivatives. The entry points are
# resolved at run time through SDL's GL procedure lookup.
find_program(QX_GLAD_PROGRAM glad)
if(NOT QX_GLAD_PROGRAM)
  message(FATAL_ERROR "the glad loader generator is needed (Debian: python3-glad)")
endif()
set(QX_GLES2_DIR "${CMAKE_BINARY_DIR}/generated")
set(QX_GLES2_EXTENSIONS "GL_EXT_sRGB,GL_EXT_sRGB_write_control,GL_OES_standard_derivatives")
set(QX_GLES2_OUTPUTS
  "${QX_GLES2_DIR}/include/glad/gles2.h"
  "${QX_GLES2_DIR}/include/KHR/khrplatform.h"
  "${QX_GLES2_DIR}/src/gles2.c")
add_custom_command(
  OUTPUT ${QX_GLES2_OUTPUTS}
  COMMAND "${QX_GLAD_PROGRAM}" --quiet --reproducible --api gles2=2.0
    --extensions "${QX_GLES2_EXTENSIONS}" --out-path "${QX_GLES2_DIR}" c
  DEPENDS "${CMAKE_CURRENT_LIST_FILE}"
  COMMENT "Generating the OpenGL ES 2 loader"
  VERBATIM)
target_sources(quellorax PRIVATE ${QX_GLES2_OUTPUTS})
target_include_directories(quellorax PUBLIC "${QX_GLES2_DIR}/include")
