# The interactive front end: Dear ImGui (Debian's static library with the
# SDL2 and OpenGL 3 back ends) over SDL2.
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
target_link_libraries(quellorax PUBLIC PkgConfig::IMGUI ${CMAKE_DL_LIBS})
